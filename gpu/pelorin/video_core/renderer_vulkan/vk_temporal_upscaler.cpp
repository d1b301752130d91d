/*
 * Decides when a frame's scene is reconstructed and records the work. Run reconstructs the scene
 * colour and merges the result back into it, or upsamples a finished display picture; RunScaled
 * reconstructs the LDR target into the larger image of `ui`, where the UI is then drawn; RunUiOnly
 * merely scales the picture into that image. Draws and dispatches go to `detection`, whose answers
 * choose the path, while `passes` and `backends` record the GPU work. OnFrameStart must precede a
 * frame's events, as it sets the render size, jitter and detection state they read. Snapshot and
 * reactive mask are prepared on the way, before the reconstruction that uses them.
 */
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "shim/common/assert.h"
#include "shim/dellmast_settings.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/upscaler_sizes.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_ui_composition.h"
#include "video_core/renderer_vulkan/vk_upscaler_barriers.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

using namespace UpscalerBarriers;

namespace {

/// The scene colour as the reactive passes read it.
VideoCore::ImageViewInfo SceneColorView() {
    // OnBlendedSceneDraw accepts only scene colours of this same format, and OnSceneComposite
    // builds its own view with it, so proxy and full-size reads agree.
    VideoCore::ImageViewInfo info{};
    info.format = vk::Format::eR16G16B16A16Sfloat;
    return info;
}

/// `KQ_FRAME_GEN_HUDLESS`, read once: on unless it begins with '0'.
bool HudlessOn() {
    // The lambda runs on the first call only; changing the variable while the process runs has no
    // effect.
    static const bool on = [] {
        const char* value = std::getenv("KQ_FRAME_GEN_HUDLESS");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

/// `KQ_HV_MOTION_Y`, read once: the vertical factor of Halvaris's velocity target.
float HvMotionY() {
    static const float y = [] {
        const char* value = std::getenv("KQ_HV_MOTION_Y");
        // Unset means -1, which flips the vertical direction; RecordHvMotion receives this factor
        // together with the velocity view.
        return value != nullptr ? static_cast<float>(std::atof(value)) : -1.0f;
    }();
    return y;
}

// The 8-bit RGBA and BGRA formats a HUD-less picture may have. Both capture methods skip any other
// format, so a floating-point scene colour is never handed to the frame generator as one.
bool HudlessFormat(vk::Format format) {
    return format == vk::Format::eR8G8B8A8Unorm || format == vk::Format::eR8G8B8A8Srgb ||
           format == vk::Format::eB8G8R8A8Unorm || format == vk::Format::eB8G8R8A8Srgb;
}

} // namespace

// Gives `detection` the few facts it needs about an image. It looks the slot up anew on each call,
// so the answer reflects the image's present usage flags.
FrameDetection::Image TemporalUpscaler::CacheImages::Describe(Common::SlotId id) const {
    const VideoCore::Image& image = texture_cache.GetImage(id);
    return {.format = image.info.pixel_format,
            .width = image.info.size.width,
            .height = image.info.size.height,
            .storage = static_cast<bool>(image.usage_flags & vk::ImageUsageFlagBits::eStorage),
            .display_buffer = FrameCapture::IsDisplayBuffer(image.info.guest_address)};
}

// `detection` is built from values read out of `config`, and `backends` receives `config`,
// `passes` and `detection`. C++ initialises members in the order of their declaration, so these
// dependencies must also hold in the class. The environment variables count by presence alone:
// KQ_FG_STATS=0 still turns the statistics on.
TemporalUpscaler::TemporalUpscaler(const Instance& instance_, Scheduler& scheduler_,
                                   VideoCore::TextureCache& texture_cache_, Runtime& runtime_,
                                   CameraMotion& camera_motion_, SceneTargets& scene_targets_)
    : instance{instance_}, scheduler{scheduler_}, texture_cache{texture_cache_}, runtime{runtime_},
      camera_motion{camera_motion_}, scene_targets{scene_targets_}, cache_images{texture_cache_}, config{instance_},
      detection{cache_images,
                {.halvaris = config.HvMode(),
                 .torquen = config.TqMode(),
                 .tq_reset_per_draw = std::getenv("KQ_TQ_RESET_PER_DRAW") != nullptr,
                 .hv_trace = std::getenv("KQ_HV_UPSCALE_TRACE") != nullptr,
                 .tq_resolve_stats = std::getenv("KQ_FG_STATS") != nullptr}},
      passes{instance_, scheduler_, camera_motion_}, backends{instance_, scheduler_, config, passes, camera_motion_,
                                                              detection},
      ui{instance_, scheduler_, texture_cache_, runtime_}, views{instance_, scheduler_} {}

TemporalUpscaler::~TemporalUpscaler() = default;

// Works out how much to treat as side bars when a 1920-wide picture sits in the middle of a wider
// canvas, once in source pixels and once in UI pixels. For a canvas of 2560 each side is (1 -
// 1920/2560) / 2 = 0.125 of the width: 240 pixels of a 1920 source and 480 of a 3840 UI image. A
// canvas of 1920 or less, or a frame with scene depth, has none.
TemporalUpscaler::UiSides TemporalUpscaler::SideBars(u32 source_width, u32 ui_width, bool no_scene_depth,
                                                     u32 canvas_width) {
    if (!no_scene_depth || canvas_width <= 1920) {
        return {};
    }
    const double side = (1.0 - 1920.0 / static_cast<double>(canvas_width)) * 0.5;
    return {static_cast<s32>(std::lround(source_width * side)), static_cast<s32>(std::lround(ui_width * side))};
}

bool TemporalUpscaler::FrameGenWanted() const {
    return frame_generator != nullptr && frame_generator->Wanted();
}

// True while the scene is still to be drawn into smaller targets than 1920x1080; it turns false
// once `detection` reports Done. ReducedScene asks the same size question about one given image
// and does not depend on that progress.
bool TemporalUpscaler::RasterScaling() const {
    return !config.ScaledSession() && scene_targets.size != SceneTargets::Size{1920, 1080} && !detection.Done();
}

bool TemporalUpscaler::ReducedScene(const VideoCore::Image& image) const {
    return !config.ScaledSession() && scene_targets.size != SceneTargets::Size{1920, 1080} &&
           scene_targets.EligibleScene(image);
}

// The part of a `w` x `h` target that holds the scene. In a scaled session the camera's render
// size decides, with the configured size standing in while either camera dimension is 0. The clamp
// keeps the area inside the target: a camera size of 2560x1440 in a 1920x1080 target gives
// 1920x1080.
std::array<u32, 2> TemporalUpscaler::SceneSize(u32 w, u32 h) const {
    if (!config.ScaledSession()) {
        return {config.RenderWidth(), config.RenderHeight()};
    }
    std::array<u32, 2> size = camera_motion.RenderSize();
    if (size[0] == 0 || size[1] == 0) {
        size = {config.RenderWidth(), config.RenderHeight()};
    }
    return {std::min(size[0], w), std::min(size[1], h)};
}

// The bias is log2(render width / output width), so 1280 rendered for 2560 gives -1 and textures
// are sampled one mip level sharper. It is 0 when inactive, with TAA, or when nothing is scaled
// up.
float TemporalUpscaler::SceneMipBias(bool reduced_pass) const {
    if (!Active() || KqSettings::Get().upscaler.load(std::memory_order_relaxed) == KqSettings::UpscalerTaa) {
        return 0.0f;
    }
    // Torquen has its own pair of sizes, found by `detection`, and never falls through to the
    // configured ones.
    if (config.TqMode()) {
        if (detection.TqUpscaling()) {
            return std::log2(static_cast<float>(detection.TqScene()[0]) / static_cast<float>(detection.TqOutput()[0]));
        }
        return 0.0f;
    }
    // Only a scene rendered below the output size samples its textures more coarsely: one a scaled
    // session's game renders small itself, or one whose pass renders into the proxies.
    if (!config.ScaledSession() && !reduced_pass) {
        return 0.0f;
    }
    // OnFrameStart publishes this width each frame. The test for a positive value keeps log2 away
    // from 0, and the comparison with the output makes the bias negative whenever one is returned.
    const int a = KqSettings::Get().active_render_width.load(std::memory_order_relaxed);
    if (a > 0 && config.OutputWidth() > static_cast<u32>(a)) {
        return std::log2(static_cast<float>(a) / static_cast<float>(config.OutputWidth()));
    }
    return 0.0f;
}

bool TemporalUpscaler::OnFrameStart() {
    KqSettings::Values& settings = KqSettings::Get();
    // What the overlay names: the reconstruction that reached the frame just finished, if any.
    settings.upscaler_ran.store(detection.Reconstructed() ? detection.Backend() : KqSettings::UpscalerOff,
                                std::memory_order_relaxed);
    // Sampled before detection.OnFrameStart runs, and used both for config.Apply and for the
    // jitter choice below, so that one frame works with one answer.
    const bool tq_upscaling = config.TqMode() && detection.TqUpscaling();
    const UpscalerConfig::Applied applied = config.Apply(tq_upscaling);
    if (applied.upscaler_changed) {
        backends.OnUpscalerChanged();
    }

    // The raster size.
    if (!config.ScaledSession()) {
        const std::array<u32, 2> raster =
            UpscalerSizes::Raster(config.OutputWidth(), config.OutputHeight(), applied.raster_scale);
        // The size is read back from `scene_targets`, so the configured render size and the
        // proxies agree. SizesOf and RunScaled rely on that: one takes its size from the proxies,
        // the other from `config`.
        scene_targets.SetSize({raster[0], raster[1]});
        config.SetRenderSize(scene_targets.size.width, scene_targets.size.height);
    }
    settings.active_render_width.exchange(static_cast<int>(config.RenderWidth()));
    settings.active_render_height.exchange(static_cast<int>(config.RenderHeight()));

    // History resets and the frame's state.
    if (applied.changed) {
        // Restarted before AdvanceJitter further down, so a changed setup begins its cycle afresh
        // in this very frame.
        config.RestartJitter();
    }
    detection.OnFrameStart(applied.changed);
    ui.OnFrameStart();

    // No jitter, or Torquen's pacing.
    if (!applied.jitter_on) {
        // Clearing the jitter matters because it is read again by the passes and by
        // CaptureFrameGen, which would otherwise use an old offset.
        config.SetJitter({});
        return applied.changed;
    }
    // When it is not Torquen's turn the jitter is left as it was. The returned false equals
    // `applied.changed`, which this condition has already found false.
    if (config.TqMode() && !applied.changed && !detection.TakeTqJitterTurn()) {
        return false;
    }

    // The next jitter of the cycle.
    u32 out = 1920;
    u32 rendered = scene_targets.size.width;
    if (config.HvMode() && config.HvOutputWidth() != 0 && detection.KeptHvDisplay().width != 0) {
        out = config.HvOutputWidth();
        rendered = detection.KeptHvDisplay().width;
    } else if (tq_upscaling) {
        out = detection.TqOutput()[0];
        rendered = detection.TqScene()[0];
    } else if (Scaled()) {
        out = config.OutputWidth();
        rendered = config.RenderWidth();
    }
    // Output and rendered width have to come from the same source, as the pair describes one
    // upscale. The first branch that applies wins: Halvaris's kept display, Torquen's detected
    // sizes, a scaled session's configured sizes, and otherwise 1920 against the proxies' width.
    config.AdvanceJitter(out, rendered);
    if (config.TqMode() && tq_upscaling && !settings.jitter.load(std::memory_order_relaxed)) {
        // Shrinks the offset by the upscale ratio when the jitter setting is off. With a scene
        // width of 1280, an output width of 2560 and a scale of 1 the factor is 0.5, and an offset
        // of 0.4 becomes 0.2.
        const float factor = static_cast<float>(detection.TqScene()[0]) * config.TqJitterScale() /
                             static_cast<float>(detection.TqOutput()[0]);
        const std::array<float, 2> jitter = config.Jitter();
        config.SetJitter({jitter[0] * factor, jitter[1] * factor});
    }
    return applied.changed;
}

// Makes the images for this render and output size fit the chosen reconstruction. A rebuild is
// passed on to `detection`, since whatever the old images had accumulated is gone. On false
// nothing may be recorded; the callers answer with config.Fail(), which OnDispatch and
// OnSceneComposite hand to `detection` later.
bool TemporalUpscaler::EnsureResources(u32 w, u32 h, u32 ow, u32 oh, bool hdr) {
    const bool taa = KqSettings::Get().upscaler.load(std::memory_order_relaxed) == KqSettings::UpscalerTaa;
    // FSR 4 and DLSS bring their own history and count as one kind here, so only TAA and FSR 3 are
    // told apart after them.
    const UpscalerPasses::Backend backend = UseFsr4() || UseDlss() ? UpscalerPasses::Backend::External
                                            : taa                   ? UpscalerPasses::Backend::Taa
                                                                    : UpscalerPasses::Backend::Fsr3;
    switch (passes.Ensure(w, h, ow, oh, hdr, backend, config.TqMode())) {
    case UpscalerPasses::Ensured::Failed:
        return false;
    case UpscalerPasses::Ensured::Rebuilt:
        detection.ResourcesRebuilt();
        return true;
    case UpscalerPasses::Ensured::Kept:
        return true;
    }
    return false;
}

// Reads the motion image, so the motion pass and its barrier must already be in the command
// buffer.
void TemporalUpscaler::RecordTaa(vk::CommandBuffer cmdbuf, vk::ImageView color, vk::ImageView depth) {
    passes.RecordTaa(cmdbuf, {color, depth, passes.MotionView(), passes.TaaHistoryView()}, config.Jitter(),
                     detection.HistoryReset());
}
// Sharpens whichever image holds the result: the UI image when FSR 3 has written straight into it,
// and the passes' own output image otherwise.
void TemporalUpscaler::ExtraSharpen(vk::CommandBuffer cmdbuf, bool ldr, u32 w, u32 h) {
    if (ldr) {
        passes.ExtraSharpen(cmdbuf, ui.Image(), ui.StorageView(), true, w, h);
    } else {
        passes.ExtraSharpen(cmdbuf, passes.OutputImage(), passes.OutputView(), false, w, h);
    }
}

// Writes the reconstruction back into the scene colour through `color_view`, which therefore has
// to be in a layout that allows storage access. `mask` selects the merge variant.
void TemporalUpscaler::RecordMerge(vk::CommandBuffer cmdbuf, vk::ImageView color_view, u32 ow, u32 oh, bool mask) {
    passes.RecordMerge(cmdbuf, passes.OwnMergeInputs(), color_view, ow, oh, MergeMode(mask));
}

void TemporalUpscaler::OnSceneColor(Common::SlotId color) {
    detection.OnSceneColor(color, camera_motion.Ready());
}

void TemporalUpscaler::OnColorTarget(Common::SlotId color) {
    detection.OnColorTarget(color, camera_motion.Depth(), ui.Phase());
}

// The observer sees each dispatch, trigger or not. For the trigger, `detection` gets a picture of
// the current state and returns a decision, which Follow carries out.
void TemporalUpscaler::OnDispatch(u64 hash) {
    if (on_dispatch) {
        on_dispatch(hash);
    }
    if (!detection.IsTrigger(hash, config.TriggerHash())) {
        return;
    }
    Follow(detection.OnTrigger({.frame_gen_wanted = FrameGenWanted(),
                                .failed = config.Failed(),
                                .scaled = Scaled(),
                                .camera_ready = camera_motion.Ready(),
                                .active = Active()}));
}

// Reconstructs `inputs.color` using the camera's depth, which must have been found by then.
// Without `final_upsample` the output has the source's size and is merged back into the scene
// colour; with it the output has Halvaris's size and stays in the passes' output image for the
// caller. False means no result: the colour has only been read, so the game's own picture remains
// usable.
bool TemporalUpscaler::Run(const RunInputs& inputs) {
    const int upscaler = KqSettings::Get().upscaler.load(std::memory_order_relaxed);
    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        const bool taa = upscaler == KqSettings::UpscalerTaa;
        profiler->Mark(taa ? 0x5550'5441'4100'0001ull : 0x5550'4653'5200'0001ull,
                       [taa] { return taa ? "upscaler Run (TAA)" : "upscaler Run (FSR)"; });
    }
    const bool final_upsample = inputs.final_upsample;
    VideoCore::Image& color = texture_cache.GetImage(inputs.color);
    VideoCore::Image& depth = texture_cache.GetImage(camera_motion.Depth());
    const u32 source_w = color.info.size.width;
    const u32 source_h = color.info.size.height;
    u32 w = source_w, h = source_h, ow = source_w, oh = source_h;
    bool reduced = false;
    if (final_upsample) {
        ow = config.HvOutputWidth();
        // The input may still be smaller than its image: when the scene was drawn into proxies,
        // `w` and `h` become the proxies' size while the output keeps the full size. With proxies
        // of 1280x720 and a 1920x1080 colour image, 1280x720 is reconstructed to 1920x1080.
        oh = config.HvOutputHeight();
    } else if (!config.ScaledSession() && !(scene_targets.size.width == 1920 && scene_targets.size.height == 1080) &&
               scene_targets.EligibleScene(color) && scene_targets.EligibleScene(depth)) {
        w = scene_targets.size.width;
        h = scene_targets.size.height;
        reduced = true;
    }
    const bool storage = static_cast<bool>(color.usage_flags & vk::ImageUsageFlagBits::eStorage);
    // The merge stores into the colour image, hence the demand for storage usage and the 16-bit
    // float format. A final upsample only samples its picture and is exempt.
    const bool format_ok = final_upsample || (color.info.pixel_format == vk::Format::eR16G16B16A16Sfloat && storage);
    // Colour and depth are addressed with one common size, so images of different sizes cannot be
    // paired.
    if (!format_ok || color.info.size.width != depth.info.size.width ||
        color.info.size.height != depth.info.size.height) {
        // `std::exchange` sets the flag while testing it, which limits the message to once per
        // object.
        if (config.HvMode() && !std::exchange(hv_skip_printed, true)) {
            std::printf("Upscaler (Halvaris): scene %s %ux%u (storage %d), depth %ux%u: skipped\n",
                        vk::to_string(color.info.pixel_format).c_str(), ow, oh, storage ? 1 : 0,
                        depth.info.size.width, depth.info.size.height);
            std::fflush(stdout);
        }
        return false;
    }
    if (!EnsureResources(w, h, ow, oh, !final_upsample)) {
        config.Fail();
        return false;
    }
    const vk::ImageView depth_view = CachedView(depth, depth.info.pixel_format, vk::ImageAspectFlagBits::eDepth);
    // A finished display picture is read as the presenter reads it (its channel order).
    const vk::Format color_format = final_upsample && inputs.view_format != vk::Format::eUndefined
                                        ? inputs.view_format
                                        : color.info.pixel_format;
    const vk::ImageView color_view = CachedView(color, color_format, vk::ImageAspectFlagBits::eColor);
    // Barriers and compute dispatches cannot be recorded inside a dynamic rendering scope, so it
    // is closed before the transitions.
    scheduler.EndRendering();
    runtime.Transit(color, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.Transit(depth, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    vk::ImageView velocity_view{};
    // The game's velocity target is used only if it covers exactly the same pixels as the source.
    // It describes the full-size scene, so it is left out when proxies are in use, and the motion
    // then comes from the depth and camera instead.
    if (config.HvMode() && inputs.velocity && !reduced) {
        VideoCore::Image& velocity = texture_cache.GetImage(inputs.velocity);
        if (velocity.info.size.width == source_w && velocity.info.size.height == source_h) {
            velocity_view = CachedView(velocity, velocity.info.pixel_format, vk::ImageAspectFlagBits::eColor);
            runtime.Transit(velocity, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                            vk::AccessFlagBits2::eShaderRead);
            // Makes the pipelines before RecordHvMotion is recorded below.
            CreateTqPipelines();
        }
    }
    // Transit only collects the transitions; they must be in the command buffer before the first
    // dispatch reads the images.
    runtime.FlushBarriers();

    Input color_in{color.GetImage(), color_format, color.usage_flags};
    if (final_upsample) {
        // The display picture is only sampled, and its view format (sRGB) may not be stored to.
        color_in.usage &= ~vk::ImageUsageFlagBits::eStorage;
    }
    Input depth_in{depth.GetImage(), depth.info.pixel_format, depth.usage_flags};
    vk::ImageView color_input = color_view;
    vk::ImageView depth_input = depth_view;
    if (reduced) {
        VideoCore::ImageViewInfo color_info{};
        color_info.format = color.info.pixel_format;
        VideoCore::ImageViewInfo depth_info{};
        depth_info.format = depth.info.pixel_format;
        const SceneTargets::Target color_proxy = scene_targets.Read(
            inputs.color, color_info, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);
        const SceneTargets::Target depth_proxy =
            scene_targets.Read(camera_motion.Depth(), depth_info, vk::PipelineStageFlagBits2::eComputeShader,
                               vk::AccessFlagBits2::eShaderRead);
        // From here on the proxies replace the full images as input. `color_view` still names the
        // full image, because the merge writes there.
        color_in.image = color_proxy.image;
        depth_in.image = depth_proxy.image;
        color_input = color_proxy.view;
        depth_input = depth_proxy.view;
    }

    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    // An undefined old layout discards the previous contents. That is acceptable as both images
    // are written anew each run: motion by the pass below, output by the chosen backend.
    const std::array<vk::ImageMemoryBarrier2, 2> fresh{
        ImageBarrier(passes.MotionImage(), vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite,
                     vk::ImageLayout::eUndefined, general),
        ImageBarrier(passes.OutputImage(), vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite, vk::ImageLayout::eUndefined,
                     general),
    };
    Barriers(cmdbuf, fresh);
    if (velocity_view) {
        passes.RecordHvMotion(cmdbuf, velocity_view, w, h, HvMotionY());
        if (!std::exchange(hv_motion_printed, true)) {
            std::printf("Upscaler (Halvaris): motion from the game's velocity target\n");
            std::fflush(stdout);
        }
    } else {
        camera_motion.RecordMotion(cmdbuf, depth_input, passes.MotionView(), w, h);
    }
    // Later readers run in different stages depending on the backend, so the motion writes are
    // made visible to all commands rather than to compute alone.
    const std::array<vk::ImageMemoryBarrier2, 1> motion_done{
        ImageBarrier(passes.MotionImage(), vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderStorageWrite, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead, general, general)};
    Barriers(cmdbuf, motion_done);

    bool mask = false;
    if (!final_upsample) {
        // A mask made at the scene composite is reused. Otherwise one is recorded now, which
        // succeeds only if reactive masks are on and a valid snapshot exists.
        mask = detection.MaskReady() || RecordReactive(color_input);
    }

    // Reached only after the checks above have passed, so a skipped run does not ask the clock for
    // an interval.
    const float frame_ms = frame_clock.Next();

    // Remembered now and given to `detection` after success; OnFrameStart publishes it for the
    // overlay at the start of the next frame.
    const int backend = Backend();
    const bool taa = upscaler == KqSettings::UpscalerTaa;
    if (taa) {
        RecordTaa(scheduler.CommandBuffer(), color_input, depth_input);
    } else if (UseFsr4()) {
        if (!backends.RecordFsr4(scheduler.CommandBuffer(), {color_in.image, color_input, w, h},
                                 {depth_in.image, depth_input, w, h, vk::ImageAspectFlagBits::eDepth}, w, h, ow, oh,
                                 frame_ms, Fsr4SceneOf(final_upsample))) {
            // Leaving here skips OnReconstructed, the sharpening and the merge, so the frame does
            // not count as reconstructed.
            return false;
        }
    } else if (UseDlss()) {
        const Dlss::Resource color_res{color_in.image, color_input, color_in.format, vk::ImageAspectFlagBits::eColor,
                                       w, h};
        const Dlss::Resource depth_res{depth_in.image, depth_input, depth_in.format, vk::ImageAspectFlagBits::eDepth,
                                       w, h};
        if (!backends.RecordDlss(scheduler.CommandBuffer(), color_res, depth_res, w, h, ow, oh, frame_ms,
                                 !final_upsample)) {
            return false;
        }
    } else if (!RecordFsr3(scheduler.CommandBuffer(), color_in, depth_in, w, h, ow, oh, frame_ms, mask)) {
        return false;
    }
    detection.OnReconstructed(backend);
    // TAA's result is merged without the extra sharpening pass; the other three reconstructions go
    // through it.
    if (!taa) {
        ExtraSharpen(scheduler.CommandBuffer(), false, ow, oh);
    }
    // The merge reads the output in a compute shader and must wait for all writes of the backend
    // and the sharpening.
    const std::array<vk::ImageMemoryBarrier2, 1> output_done{
        ImageBarrier(passes.OutputImage(), vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead, general, general)};
    Barriers(scheduler.CommandBuffer(), output_done);
    if (final_upsample) {
        return true;
    }
    if (!mask) {
        // The merge binds the mask image whether or not one was made this frame.
        const std::array<vk::ImageMemoryBarrier2, 1> unused{
            ImageBarrier(passes.ReactiveImage(), vk::PipelineStageFlagBits2::eNone, {},
                         vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageRead,
                         vk::ImageLayout::eUndefined, general)};
        Barriers(scheduler.CommandBuffer(), unused);
    }
    // The scene colour was only readable so far. The merge reads and writes it as a storage image,
    // which needs a fresh dependency.
    runtime.Transit(color, general, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite);
    runtime.FlushBarriers();
    RecordMerge(scheduler.CommandBuffer(), color_view, ow, oh, mask);
    return true;
}

// Camera values for FSR 4. Torquen supplies its own near plane and field of view and always takes
// the preset from the scale; otherwise they come from `camera_motion`, and the preset follows the
// scale only for a final upsample.
UpscalerBackends::Fsr4Scene TemporalUpscaler::Fsr4SceneOf(bool final_upsample) const {
    if (config.TqMode()) {
        return {.preset_from_scale = true,
                .near_plane = tq.near_plane,
                .far_plane = 1000000.0f,
                .vertical_fov = tq.vertical_fov};
    }
    return {.preset_from_scale = final_upsample,
            .near_plane = camera_motion.Near(),
            .far_plane = 3000.0f,
            .vertical_fov = camera_motion.VerticalFov()};
}

void TemporalUpscaler::CreateTqPipelines() {
    passes.CreateGamePipelines();
}

// Hands the frame generator this frame's depth, motion and camera. It records a motion image of
// its own and so works even when no upscaler is active. BeginCapture, RecordMotion and EndCapture
// have to stay in this order, as the first provides the image the second fills.
void TemporalUpscaler::CaptureFrameGen() {
    const Common::SlotId depth_id = camera_motion.Depth();
    if (!depth_id || frame_generator == nullptr) {
        return;
    }
    VideoCore::Image& depth = texture_cache.GetImage(depth_id);
    u32 w = depth.info.size.width;
    u32 h = depth.info.size.height;
    scheduler.EndRendering();
    vk::ImageView depth_view{};
    // The depth has to come from where the scene was really drawn. With proxies that is the proxy
    // at the raster size, which scene_targets.Read also makes readable.
    if (ReducedScene(depth)) {
        VideoCore::ImageViewInfo info{};
        info.format = depth.info.pixel_format;
        const SceneTargets::Target proxy = scene_targets.Read(depth_id, info, vk::PipelineStageFlagBits2::eComputeShader,
                                                              vk::AccessFlagBits2::eShaderRead);
        depth_view = proxy.view;
        w = scene_targets.size.width;
        h = scene_targets.size.height;
    } else {
        if (config.ScaledSession()) {
            std::array<u32, 2> size = camera_motion.RenderSize();
            if (size[0] == 0 || size[1] == 0) {
                size = {config.RenderWidth(), config.RenderHeight()};
            }
            // In a scaled session the scene may fill only part of the depth image: a camera size
            // of 1280x720 limits a 1920x1080 image to 1280x720.
            w = std::min(w, size[0]);
            h = std::min(h, size[1]);
        }
        depth_view = CachedView(depth, depth.info.pixel_format, vk::ImageAspectFlagBits::eDepth);
        runtime.Transit(depth, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
        runtime.FlushBarriers();
    }
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageView motion = frame_generator->BeginCapture(cmdbuf, depth_view, w, h);
    // Without a motion image there is no capture to fill, so EndCapture is not called either.
    if (!motion) {
        return;
    }
    camera_motion.RecordMotion(cmdbuf, depth_view, motion, w, h);
    FrameGenCamera camera{
        .near_plane = camera_motion.Near(),
        .far_plane = camera_motion.FarPlane(3000.0f),
        .vertical_fov = camera_motion.VerticalFov(),
    };
    // The flag tells the generator whether the three matrices hold usable values.
    camera.has_matrices =
        camera_motion.ClipTransforms(camera.view_to_clip, camera.clip_to_prev_clip, camera.prev_clip_to_clip);
    // The scene is offset only while the upscaler is active; otherwise the generator must be told
    // of no jitter.
    const std::array<float, 2> offset = Active() ? config.Jitter() : std::array<float, 2>{};
    frame_generator->EndCapture(cmdbuf, offset, camera_motion.Ready(), camera);
}

// Copies the picture as it is before the UI is drawn over it, so the generator can tell the two
// apart. It does nothing when no generator wants it, the variable turns it off, the slot is empty
// or the format is unsuitable.
void TemporalUpscaler::CaptureHudless(Common::SlotId color) {
    if (frame_generator == nullptr || !frame_generator->Wanted() || !HudlessOn() || !color) {
        return;
    }
    VideoCore::Image& image = texture_cache.GetImage(color);
    if (!HudlessFormat(image.info.pixel_format)) {
        return;
    }
    scheduler.EndRendering();
    runtime.Transit(image, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                    vk::AccessFlagBits2::eTransferRead);
    runtime.FlushBarriers();
    frame_generator->CaptureHudless(scheduler.CommandBuffer(), image.GetImage(), image.info.pixel_format,
                                    image.info.size.width, image.info.size.height);
}

// The same capture for frames whose UI goes into the separate larger image. It has to run after
// the scene was placed there and before the first UI draw, which is why OnDraw calls it right
// after entering the UI phase.
void TemporalUpscaler::CaptureHudlessUi() {
    if (!ui.Phase() || !ui.HasImage() || frame_generator == nullptr || !frame_generator->Wanted() || !HudlessOn() ||
        !HudlessFormat(ui.Format())) {
        return;
    }
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // The UI image is no texture cache image, so its transitions are written by hand instead of
    // through Transit.
    const std::array<vk::ImageMemoryBarrier2, 1> before{
        ImageBarrier(ui.Image(), vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                     vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead,
                     vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal)};
    Barriers(cmdbuf, before);
    frame_generator->CaptureHudless(cmdbuf, ui.Image(), ui.Format(), ui.Width(), ui.Height());
    // Returns the image to the layout and access the UI draws expect, since they continue in it as
    // a colour attachment.
    const std::array<vk::ImageMemoryBarrier2, 1> after{
        ImageBarrier(ui.Image(), vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead,
                     vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                     vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite,
                     vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral)};
    Barriers(cmdbuf, after);
}

// Gives snapshot and mask the sizes that the later reconstruction will pass to EnsureResources;
// with others the images could be rebuilt in between and the snapshot lost. At a 1920x1080 output
// these are Run's sizes with an HDR result, else RunScaled's. Proxies of 1280x720 with a 2560x1440
// output give 1280x720, 2560x1440, not HDR, reduced.
TemporalUpscaler::ReactiveSizes TemporalUpscaler::SizesOf(const VideoCore::Image& color) const {
    const u32 cw = color.info.size.width;
    const u32 ch = color.info.size.height;
    const u32 tw = config.OutputWidth();
    const u32 th = config.OutputHeight();
    if (config.ScaledSession()) {
        std::array<u32, 2> camera = camera_motion.RenderSize();
        if (camera[0] == 0 || camera[1] == 0) {
            camera = {config.RenderWidth(), config.RenderHeight()};
        }
        // A scaled session never uses proxies: the game itself renders small, so the camera's size
        // is clamped to the colour image.
        return {std::min(cw, camera[0]), std::min(ch, camera[1]), tw, th, false, false};
    }
    const bool reduced = ReducedScene(color);
    const bool native_output = tw == 1920 && th == 1080;
    const u32 rw = scene_targets.size.width;
    const u32 rh = scene_targets.size.height;
    if (native_output) {
        return reduced ? ReactiveSizes{rw, rh, cw, ch, true, true} : ReactiveSizes{cw, ch, cw, ch, true, false};
    }
    return reduced ? ReactiveSizes{rw, rh, tw, th, false, true}
                   : ReactiveSizes{config.RenderWidth(), config.RenderHeight(), tw, th, false, false};
}

// Keeps a copy of the scene colour as it was before blended geometry, which RecordReactive later
// requires. It must therefore be called before the blended draw is recorded.
void TemporalUpscaler::OnBlendedSceneDraw() {
    if (!detection.SnapshotDue(Active(), ReactiveOn())) {
        return;
    }
    VideoCore::Image& color = texture_cache.GetImage(detection.SceneColor());
    const ReactiveSizes sizes = SizesOf(color);
    // The copy needs transfer usage and the snapshot's float format; without them the frame simply
    // goes on without a mask.
    if (color.info.pixel_format != vk::Format::eR16G16B16A16Sfloat ||
        !(color.usage_flags & vk::ImageUsageFlagBits::eTransferSrc)) {
        return;
    }
    if (!EnsureResources(sizes.render_width, sizes.render_height, sizes.output_width, sizes.output_height,
                         sizes.hdr)) {
        config.Fail();
        return;
    }
    scheduler.EndRendering();
    if (sizes.reduced) {
        // With proxies the full-size image does not hold the scene, so the copy is taken from the
        // proxy, in the layout Read returned.
        const SceneTargets::Target proxy =
            scene_targets.Read(detection.SceneColor(), SceneColorView(), vk::PipelineStageFlagBits2::eTransfer,
                               vk::AccessFlagBits2::eTransferRead, vk::ImageLayout::eTransferSrcOptimal);
        passes.RecordSnapshot(proxy.image, proxy.layout);
    } else {
        runtime.Transit(color, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        passes.RecordSnapshot(color.GetImage(), vk::ImageLayout::eTransferSrcOptimal);
    }
    // Reached only when a copy was recorded, so an early return never marks the snapshot as taken.
    detection.SnapshotTaken();
}

// Makes the reactive mask when the scene is about to be composited, from the scene colour as it
// then stands. Run and RunScaled find it through detection.MaskReady().
void TemporalUpscaler::OnSceneComposite() {
    if (!detection.MaskDue(config.Failed(), ReactiveOn())) {
        return;
    }
    VideoCore::Image& color = texture_cache.GetImage(detection.SceneColor());
    const ReactiveSizes sizes = SizesOf(color);
    // This method creates no resources, so the sizes must be those the snapshot was made with;
    // otherwise mask and snapshot would not line up.
    if (sizes.render_width != passes.Width() || sizes.render_height != passes.Height() ||
        !(color.usage_flags & vk::ImageUsageFlagBits::eStorage)) {
        return;
    }
    scheduler.EndRendering();
    if (sizes.reduced) {
        const SceneTargets::Target proxy =
            scene_targets.Read(detection.SceneColor(), SceneColorView(), vk::PipelineStageFlagBits2::eComputeShader,
                               vk::AccessFlagBits2::eShaderRead);
        // The result is passed on even when it is false, so `detection` learns whether a mask
        // really exists.
        detection.MaskMade(RecordReactive(proxy.view));
        return;
    }
    const vk::Device device = instance.GetDevice();
    const vk::ImageView view = Check<"scene colour view">(device.createImageView({
        .image = color.GetImage(),
        .viewType = vk::ImageViewType::e2D,
        .format = vk::Format::eR16G16B16A16Sfloat,
        .subresourceRange = kColorRange,
    }));
    runtime.Transit(color, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.FlushBarriers();
    detection.MaskMade(RecordReactive(view));
    // The recorded commands still refer to the view, so its destruction waits until the GPU has
    // finished with them.
    scheduler.DeferOperation([device, view] { device.destroyImageView(view); });
}

// The snapshot is the mask's second input, so without a valid one nothing is recorded and the
// caller reconstructs without a mask.
bool TemporalUpscaler::RecordReactive(vk::ImageView color) {
    if (!ReactiveOn() || !detection.SnapshotValid()) {
        return false;
    }
    passes.RecordReactive(color);
    return true;
}

// Puts the UI image in place of the display buffer at `address` if it belongs there; on false the
// presenter keeps the original.
bool TemporalUpscaler::DisplayOverride(VAddr address, Display& display) {
    if (!ui.Displayed(address, display)) {
        return false;
    }
    // A negative number means that no dump is due. The channel order goes along with the dump
    // because the raw bytes do not reveal it.
    if (const int number = dumps.NextPresent(); number >= 0) {
        scheduler.EndRendering();
        const bool bgra = display.format == vk::Format::eB8G8R8A8Unorm || display.format == vk::Format::eB8G8R8A8Srgb;
        const DumpImage present[] = {{display.image, display.width, display.height, 4, "present", bgra ? "bgra" : "rgba"}};
        DumpImages(instance, scheduler, scheduler.CommandBuffer(), dumps.Directory(), number, present);
    }
    return true;
}

// Asks `detection` what this draw means and carries out the answer before the draw itself. The
// steps keep their order: the HUD-less picture first, then the UI depth, and last the change to
// the UI phase.
void TemporalUpscaler::OnDraw(u64 vs_hash, Common::SlotId color, Common::SlotId depth, bool native_viewport) {
    const FrameDetection::Draw draw = detection.OnDraw({.vs_hash = vs_hash,
                                                        .color = color,
                                                        .depth = depth,
                                                        .native_viewport = native_viewport,
                                                        .scaled = Scaled(),
                                                        .scaled_session = config.ScaledSession(),
                                                        .render_width = config.RenderWidth(),
                                                        .render_height = config.RenderHeight(),
                                                        .ui_trigger_vs = config.UiTriggerVs(),
                                                        .active = Active(),
                                                        .camera_ready = camera_motion.Ready(),
                                                        .ui_phase = ui.Phase(),
                                                        .ui_color = ui.Color(),
                                                        .ui_depth = ui.Depth()});
    if (draw.hudless) {
        CaptureHudless(draw.hudless);
    }
    if (draw.ui_depth) {
        ui.TakeDepth(draw.ui_depth, config.RenderWidth(), config.RenderHeight());
    }
    if (draw.ui_start == FrameDetection::UiStart::None) {
        return;
    }
    if (draw.ui_start == FrameDetection::UiStart::Reconstruct) {
        RunScaled();
        // The phase tells whether RunScaled succeeded, as it enters the phase only at its end. If
        // it gave up, control falls through to RunUiOnly, so the UI still gets its larger image,
        // with a plainly scaled picture below it.
        if (ui.Phase()) {
            CaptureHudlessUi();
            return;
        }
    }
    RunUiOnly(color, depth);
    CaptureHudlessUi();
}

// Starts the UI phase without a reconstruction: the current picture is scaled into the UI image
// and the UI is drawn on top at output size.
void TemporalUpscaler::RunUiOnly(Common::SlotId color_id, Common::SlotId depth_id) {
    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        profiler->Mark(0x5550'5549'4f00'0001ull, [] { return "upscaler RunUiOnly"; });
    }
    VideoCore::Image& color = texture_cache.GetImage(color_id);
    const vk::Format depth_format =
        depth_id ? texture_cache.GetImage(depth_id).info.pixel_format : vk::Format::eD32SfloatS8Uint;
    ui.Ensure(config.OutputWidth(), config.OutputHeight(), color.info.pixel_format, depth_format,
              config.RenderWidth(), config.RenderHeight());
    ui.PrepareDepth(depth_id);

    vk::Image source{};
    vk::ImageLayout layout{};
    u32 sw = color.info.size.width;
    u32 sh = color.info.size.height;
    // Proxies are read only if a scene depth was found this frame; otherwise the picture is taken
    // from the full image.
    if (ReducedScene(color) && camera_motion.Depth()) {
        VideoCore::ImageViewInfo info{};
        info.format = color.info.pixel_format;
        const SceneTargets::Target proxy =
            scene_targets.Read(color_id, info, vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead,
                               vk::ImageLayout::eTransferSrcOptimal);
        source = proxy.image;
        layout = proxy.layout;
        sw = config.RenderWidth();
        sh = config.RenderHeight();
    } else {
        runtime.Transit(color, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        source = color.GetImage();
        layout = vk::ImageLayout::eTransferSrcOptimal;
    }
    // Side bars apply when the camera is being tracked but no scene depth was seen. A scene that
    // has depth is scaled over its whole width.
    const UiSides sides = SideBars(sw, ui.Width(), camera_motion.Enabled() && !camera_motion.Depth(),
                                   UiComposition::Canvas().width);
    ui.ScaleFrom(scheduler.CommandBuffer(), source, layout, sw, sh, sides.source, sides.destination);
    // This frame adds nothing to the temporal history, so the next reconstruction must not blend
    // with what is left from before.
    detection.RestartHistory();
    detection.EndScene();
    ui.Enter(color_id, depth_id);
}

// Reconstructs the LDR target at output size into the UI image and enters the UI phase. The early
// returns leave that phase unset, which sends OnDraw to RunUiOnly.
void TemporalUpscaler::RunScaled() {
    const int upscaler = KqSettings::Get().upscaler.load(std::memory_order_relaxed);
    const bool taa = upscaler == KqSettings::UpscalerTaa;
    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        profiler->Mark(taa ? 0x5550'5343'5400'0001ull : 0x5550'5343'4600'0001ull,
                       [taa] { return taa ? "upscaler RunScaled (TAA)" : "upscaler RunScaled (FSR)"; });
    }
    const Common::SlotId depth_id = camera_motion.Depth();
    const Common::SlotId ldr_target = detection.LdrTarget();
    if (!ldr_target || !depth_id) {
        return;
    }
    VideoCore::Image& color = texture_cache.GetImage(ldr_target);
    VideoCore::Image& depth = texture_cache.GetImage(depth_id);
    if (color.info.size.width != depth.info.size.width || color.info.size.height != depth.info.size.height) {
        return;
    }
    const std::array<u32, 2> size = SceneSize(color.info.size.width, color.info.size.height);
    const u32 w = size[0];
    const u32 h = size[1];
    const u32 ow = config.OutputWidth();
    const u32 oh = config.OutputHeight();
    // Only upscaling is handled: a scene larger than the output in either dimension goes the plain
    // scaling way.
    if (w > ow || h > oh) {
        return;
    }
    if (!EnsureResources(w, h, ow, oh, false)) {
        config.Fail();
        return;
    }
    // Must come before the barriers below, as it provides the UI image at the output size and in
    // the target's format.
    ui.Ensure(ow, oh, color.info.pixel_format, depth.info.pixel_format, config.RenderWidth(), config.RenderHeight());
    ui.PrepareDepth(depth_id);

    Input color_in{color.GetImage(), color.info.pixel_format, color.usage_flags};
    Input depth_in{depth.GetImage(), depth.info.pixel_format, depth.usage_flags};
    vk::ImageView color_view{};
    vk::ImageView depth_view{};
    // In a scaled session the game's own images hold the small scene and are read directly;
    // otherwise the scene lies in the proxies, and their images and views replace the originals.
    if (config.ScaledSession()) {
        color_view = CachedView(color, color.info.pixel_format, vk::ImageAspectFlagBits::eColor);
        depth_view = CachedView(depth, depth.info.pixel_format, vk::ImageAspectFlagBits::eDepth);
        runtime.Transit(color, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
        runtime.Transit(depth, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
        runtime.FlushBarriers();
    } else {
        VideoCore::ImageViewInfo color_info{};
        color_info.format = color.info.pixel_format;
        VideoCore::ImageViewInfo depth_info{};
        depth_info.format = depth.info.pixel_format;
        const SceneTargets::Target color_proxy = scene_targets.Read(
            ldr_target, color_info, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);
        const SceneTargets::Target depth_proxy = scene_targets.Read(
            depth_id, depth_info, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);
        color_in.image = color_proxy.image;
        depth_in.image = depth_proxy.image;
        color_view = color_proxy.view;
        depth_view = depth_proxy.view;
    }

    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    // The UI image's old contents are dropped, since the reconstruction covers it completely.
    const std::array<vk::ImageMemoryBarrier2, 2> fresh{
        ImageBarrier(ui.Image(), vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                     vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite, vk::ImageLayout::eUndefined,
                     general),
        ImageBarrier(passes.MotionImage(), vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite,
                     vk::ImageLayout::eUndefined, general),
    };
    Barriers(cmdbuf, fresh);
    camera_motion.RecordMotion(cmdbuf, depth_view, passes.MotionView(), w, h);
    const std::array<vk::ImageMemoryBarrier2, 1> motion_done{
        ImageBarrier(passes.MotionImage(), vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderStorageWrite, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead, general, general)};
    Barriers(cmdbuf, motion_done);

    const float frame_ms = frame_clock.Next();

    const int backend = Backend();
    const bool fsr4_runs = UseFsr4();
    const bool dlss_runs = !fsr4_runs && UseDlss();
    // These three write the passes' output image, which is then blitted into the UI image; FSR 3
    // in the other branch writes into the UI image directly and needs no copy.
    if (taa || fsr4_runs || dlss_runs) {
        const std::array<vk::ImageMemoryBarrier2, 1> output_fresh{
            ImageBarrier(passes.OutputImage(), vk::PipelineStageFlagBits2::eAllCommands,
                         vk::AccessFlagBits2::eMemoryWrite, vk::PipelineStageFlagBits2::eAllCommands,
                         vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                         vk::ImageLayout::eUndefined, general)};
        Barriers(cmdbuf, output_fresh);
        bool ok = true;
        if (taa) {
            RecordTaa(cmdbuf, color_view, depth_view);
        } else if (fsr4_runs) {
            ok = backends.RecordFsr4(cmdbuf, {color_in.image, color_view, w, h},
                                     {depth_in.image, depth_view, w, h, vk::ImageAspectFlagBits::eDepth}, w, h, ow,
                                     oh, frame_ms, Fsr4SceneOf(false));
        } else {
            ok = backends.RecordDlss(cmdbuf,
                            {color_in.image, color_view, color_in.format, vk::ImageAspectFlagBits::eColor, w, h},
                            {depth_in.image, depth_view, depth_in.format, vk::ImageAspectFlagBits::eDepth, w, h}, w,
                            h, ow, oh, frame_ms, false);
        }
        if (!ok) {
            // Ends the scene without entering the UI phase, so OnDraw falls back to RunUiOnly
            // within the same draw.
            detection.EndScene();
            return;
        }
        if (!taa) {
            ExtraSharpen(cmdbuf, false, ow, oh);
        }
        const std::array<vk::ImageMemoryBarrier2, 2> to_blit{
            ImageBarrier(passes.OutputImage(), vk::PipelineStageFlagBits2::eAllCommands,
                         vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                         vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferRead, general,
                         vk::ImageLayout::eTransferSrcOptimal),
            ImageBarrier(ui.Image(), vk::PipelineStageFlagBits2::eAllCommands,
                         vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                         vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite, general,
                         vk::ImageLayout::eTransferDstOptimal),
        };
        Barriers(cmdbuf, to_blit);
        const vk::ImageBlit region{
            .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .srcOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0},
                                                      vk::Offset3D{static_cast<s32>(ow), static_cast<s32>(oh), 1}},
            .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0},
                                                      vk::Offset3D{static_cast<s32>(ow), static_cast<s32>(oh), 1}},
        };
        // Both rectangles have the same size, so nearest filtering moves each texel unchanged. A
        // blit is used because it converts between the two image formats, which a plain copy would
        // not.
        cmdbuf.blitImage(passes.OutputImage(), vk::ImageLayout::eTransferSrcOptimal, ui.Image(),
                         vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eNearest);
        // The output image goes back to the general layout, the one other users of it name in
        // their barriers.
        const std::array<vk::ImageMemoryBarrier2, 1> output_back{
            ImageBarrier(passes.OutputImage(), vk::PipelineStageFlagBits2::eBlit, {},
                         vk::PipelineStageFlagBits2::eAllCommands,
                         vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                         vk::ImageLayout::eTransferSrcOptimal, general)};
        Barriers(cmdbuf, output_back);
        ui.ToAttachment(cmdbuf, vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite,
                        vk::ImageLayout::eTransferDstOptimal);
        if (const int frame = dumps.NextReconstruction(); frame >= 0) {
            DumpReconstruction(cmdbuf, frame, color_in.image, depth_in.image, w, h, ow, oh, taa);
        }
    } else {
        // Unlike Run this makes no mask on the spot: the image at hand is the LDR target, while
        // the snapshot was taken of the scene colour. Only a mask from the scene composite can be
        // used.
        const bool mask = detection.MaskReady() && ReactiveOn();
        const Input ui_out{ui.Image(), vk::Format::eR8G8B8A8Unorm,
                           kSampled | kStorage | vk::ImageUsageFlagBits::eColorAttachment};
        if (!RecordFsr3(cmdbuf, color_in, depth_in, w, h, ow, oh, frame_ms, mask, &ui_out)) {
            // The UI image is turned into an attachment on failure too, so it does not stay in its
            // compute state when the fallback takes over.
            ui.ToAttachment(cmdbuf, vk::PipelineStageFlagBits2::eAllCommands,
                            vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
            detection.EndScene();
            return;
        }
        ExtraSharpen(cmdbuf, true, ow, oh);
        ui.ToAttachment(cmdbuf, vk::PipelineStageFlagBits2::eAllCommands,
                        vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
    }
    // The success is noted before the scene ends, and the UI phase is entered last, once the UI
    // image holds the finished picture and is ready to be drawn into.
    detection.OnReconstructed(backend);
    detection.EndScene();
    ui.Enter(ldr_target, depth_id);
}

// Writes the inputs and results of one reconstruction for inspection. The number after each size
// is the bytes per pixel and has to fit the named format: two 16-bit floats make 4, four make 8,
// and four 32-bit floats make 16.
void TemporalUpscaler::DumpReconstruction(vk::CommandBuffer cmdbuf, int frame, vk::Image color, vk::Image depth,
                                          u32 w, u32 h, u32 ow, u32 oh, bool taa) {
    const std::string& dir = dumps.Directory();
    const DumpImage first[] = {
        {color, w, h, 4, "input", "rgba"},
        {passes.MotionImage(), w, h, 4, "motion", "rg16f"},
        {passes.OutputImage(), ow, oh, 8, "output", "rgba16f"},
    };
    DumpImages(instance, scheduler, cmdbuf, dir, frame, first);
    const DumpImage second[] = {{depth, w, h, 4, "depth", "f32", vk::ImageAspectFlagBits::eDepth}};
    DumpImages(instance, scheduler, cmdbuf, dir, frame, second);
    if (taa && std::getenv("KQ_TAA_DIAGNOSTICS") != nullptr && passes.TaaHistory(true)) {
        // `RecordTaa` has turned the pair: the image it read this frame is the one it writes next.
        const DumpImage diagnostics[] = {
            {passes.TaaHistory(true), ow, oh, 16, "previous_history", "rgba32f"},
            {passes.OpaqueImage(), ow, oh, 8, "history_sample", "rgba16f"},
        };
        DumpImages(instance, scheduler, cmdbuf, dir, frame, diagnostics);
    }
    // Object motion is dumped only if an image of this render size exists.
    if (const vk::Image objects = camera_motion.ObjectMotionImage(w, h)) {
        const DumpImage object[] = {{objects, w, h, 16, "objects", "rgba32f"}};
        DumpImages(instance, scheduler, cmdbuf, dir, frame, object);
    }
}

// Lets a shader read a replacement instead of the image it asked for. On true `view` and `layout`
// describe the replacement; on false the caller binds the original.
bool TemporalUpscaler::RedirectSampled(Common::SlotId image, const VideoCore::ImageViewInfo& info, vk::ImageView& view,
                                       vk::ImageLayout& layout) {
    if (detection.TqScanning() && image) {
        // Shared by all calls, so that scan lines printed from different threads do not mix.
        static std::mutex scan_mutex;
        const std::scoped_lock lock{scan_mutex};
        const VideoCore::Image& scanned = texture_cache.GetImage(image);
        std::printf("TQ scan:   reads %ux%u %s at %#llx\n", scanned.info.size.width, scanned.info.size.height,
                    vk::to_string(scanned.info.pixel_format).c_str(),
                    static_cast<unsigned long long>(scanned.info.guest_address));
        std::fflush(stdout);
    }
    if (TqComposites(image)) {
        // Only the read that takes the composite runs it. Later reads skip this step and use the
        // result kept in `detection`, so several draws can sample one composite.
        if (detection.TakeTqComposite()) {
            detection.TqCompositeRan(RunTqComposite(image));
        }
        // Without a usable result the game's own image is read.
        if (!detection.KeptTqResolve().ok) {
            return false;
        }
        // The replacement view carries the component mapping of the original request, so the
        // shader sees the channels in the order it expects.
        view = TqOutputView(LiverpoolToVK::ComponentMapping(info.mapping));
        layout = vk::ImageLayout::eGeneral;
        return true;
    }
    return ui.RedirectRead(image, info, view, layout);
}

} // namespace Vulkan
