// The temporal upscaler's Halvaris display path: the scene reconstructed at the game's display
// (tonemap) draw, before the tonemap; or, when `KQ_HV_OUTPUT_RES` asks for more than the scene, the
// inputs kept at that draw and the finished display picture reconstructed at present time.
#include <cstdio>
#include <utility>

#include "shim/common/assert.h"
#include "shim/dellmast_settings.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

void TemporalUpscaler::OnHvDisplayDraw() {
    Follow(detection.OnHvDisplayDraw({.failed = config.Failed(),
                                      .output_width = config.HvOutputWidth(),
                                      .output_height = config.HvOutputHeight(),
                                      .frame_gen_wanted = FrameGenWanted(),
                                      .camera_ready = camera_motion.Ready(),
                                      .camera_depth = camera_motion.Depth(),
                                      .jitter = config.Jitter(),
                                      .active = Active()}));
}

bool TemporalUpscaler::UpscaleHvDisplay(Common::SlotId image_id, Display& display, vk::Format view_format) {
    if (!config.HvMode() || config.HvOutputWidth() == 0 || !image_id || !Active() || !detection.HvDisplayPending()) {
        return false;
    }
    // The camera's depth and the jitter are swapped and the draw scheduler recorded into: no draw
    // may be recorded meanwhile.
    ASSERT_MSG(!may_record || may_record(), "Halvaris display reconstruction while draws are being recorded");
    detection.TakeHvDisplay();
    const VideoCore::Image& image = texture_cache.GetImage(image_id);
    if ((image.info.size.width >= config.HvOutputWidth() && image.info.size.height >= config.HvOutputHeight()) ||
        KqSettings::Get().upscaler.load(std::memory_order_relaxed) == KqSettings::UpscalerTaa) {
        return false;
    }
    const FrameDetection::HvDisplay& kept = detection.KeptHvDisplay();
    const Common::SlotId saved_depth = camera_motion.ExchangeDisplayDepth(kept.depth);
    if (!camera_motion.Ready()) {
        camera_motion.ExchangeDisplayDepth(saved_depth);
        return false;
    }
    const std::array<float, 2> saved_jitter = config.Jitter();
    config.SetJitter(kept.jitter);
    const bool ran =
        Run({.color = image_id, .velocity = kept.velocity, .final_upsample = true, .view_format = view_format});
    config.SetJitter(saved_jitter);
    camera_motion.ExchangeDisplayDepth(saved_depth);
    if (!ran) {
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
