// The temporal upscaler's Halvaris display path: the scene reconstructed at the game's display
// (tonemap) draw, before the tonemap; or, when `KQ_HV_OUTPUT_RES` asks for more than the scene, the
// inputs kept at that draw and the finished display picture reconstructed at present time.
#include <cstdio>
#include <utility>

#include "shim/common/assert.h"
#include "shim/dellmast_settings.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

void TemporalUpscaler::OnHvDisplayDraw() {
    if (!config.HvMode() || done_this_frame || config.Failed()) {
        return;
    }
    if (config.HvOutputWidth() != 0 && !scene_color) {
        return;
    }
    done_this_frame = true;
    if (frame_generator != nullptr && frame_generator->Wanted() && !frame_gen_captured) {
        frame_gen_captured = true;
        CaptureFrameGen();
    }
    if (config.HvOutputWidth() != 0) {
        const VideoCore::Image& color = texture_cache.GetImage(scene_color);
        if (color.info.size.width < config.HvOutputWidth() || color.info.size.height < config.HvOutputHeight()) {
            // Reconstructed at present time, from the finished display picture.
            hv.display_pending = camera_motion.Ready();
            hv.display_depth = camera_motion.Depth();
            hv.display_velocity = hv.velocity;
            hv.display_jitter = config.Jitter();
            hv.display_width = color.info.size.width;
            return;
        }
    }
    if (scene_color && camera_motion.Ready() && Active()) {
        static bool printed = false;
        if (!std::exchange(printed, true)) {
            std::printf("Upscaler (Halvaris): upscaling the scene before the tonemap\n");
            std::fflush(stdout);
        }
        Run();
        return;
    }
    if (Active()) {
        static bool printed = false;
        if (!std::exchange(printed, true)) {
            std::printf("Upscaler (Halvaris): frame without %s\n",
                        scene_color ? "camera or scene depth" : "scene color");
            std::fflush(stdout);
        }
    }
    reset = true;
}

bool TemporalUpscaler::UpscaleHvDisplay(Common::SlotId image_id, Display& display, vk::Format view_format) {
    if (!config.HvMode() || config.HvOutputWidth() == 0 || !image_id || !Active() || !hv.display_pending) {
        return false;
    }
    // The shared per-frame state is swapped and the draw scheduler recorded into: no draw may be
    // recorded meanwhile.
    ASSERT_MSG(!may_record || may_record(), "Halvaris display reconstruction while draws are being recorded");
    hv.display_pending = false;
    const VideoCore::Image& image = texture_cache.GetImage(image_id);
    if ((image.info.size.width >= config.HvOutputWidth() && image.info.size.height >= config.HvOutputHeight()) ||
        KqSettings::Get().upscaler.load(std::memory_order_relaxed) == KqSettings::UpscalerTaa) {
        return false;
    }
    const Common::SlotId saved_depth = camera_motion.ExchangeDisplayDepth(hv.display_depth);
    if (!camera_motion.Ready()) {
        camera_motion.ExchangeDisplayDepth(saved_depth);
        return false;
    }
    const Common::SlotId saved_color = scene_color;
    const Common::SlotId saved_velocity = hv.velocity;
    const std::array<float, 2> saved_jitter = config.Jitter();
    scene_color = image_id;
    hv.velocity = hv.display_velocity;
    config.SetJitter(hv.display_jitter);
    hv.final_upsample = true;
    hv.final_ready = false;
    hv.display_view_format = view_format;
    Run();
    hv.final_upsample = false;
    scene_color = saved_color;
    hv.velocity = saved_velocity;
    config.SetJitter(saved_jitter);
    camera_motion.ExchangeDisplayDepth(saved_depth);
    if (!hv.final_ready) {
        return false;
    }
    display = {passes.OutputImage(), vk::Format::eR16G16B16A16Sfloat, config.HvOutputWidth(),
               config.HvOutputHeight()};
    static bool printed = false;
    if (!std::exchange(printed, true)) {
        std::printf("Upscaler (Halvaris): temporal display reconstruction %ux%u -> %ux%u\n", image.info.size.width,
                    image.info.size.height, config.HvOutputWidth(), config.HvOutputHeight());
        std::fflush(stdout);
    }
    return true;
}

} // namespace Vulkan
