// The temporal upscaler's Torquen resolve path: motion rebuilt from the game's own TAA buffers and
// g-buffer, the scene reconstructed in place of the game's TAA resolve, or kept for the game's
// composite draw into a larger display buffer and reconstructed at its read; with frame
// generation's inputs taken from the same pass.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "shim/dellmast_settings.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_upscaler_barriers.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

using namespace UpscalerBarriers;

// Detection is told of each draw passed in, with a flag that is true only while a resolve is kept
// for the composite and the target is a display buffer. The pending test comes first, so the
// display buffer lookup is skipped on draws that cannot be the awaited composite.
void TemporalUpscaler::OnTqDraw(VAddr color_address) {
    const bool display = detection.KeptTqResolve().pending && color_address != 0 &&
                         FrameCapture::IsDisplayBuffer(color_address);
    detection.OnTqDraw(color_address, display);
}

// Detection decides whether this draw is the one to take the HUD-less picture at; it is also told
// whether frame generation wants it, so the capture happens only on its yes.
void TemporalUpscaler::OnTqDisplayDraw(Common::SlotId display) {
    if (detection.OnTqDisplayDraw(display, FrameGenWanted())) {
        CaptureHudless(display);
    }
}

// Reads the buffers and views that RunTorquen stored in `tq`, so it may run only after they are
// set for the current frame. It runs up to twice a frame with different `motion` targets: the
// upscaler's own motion image, then the frame generator's.
void TemporalUpscaler::RecordTqMotion(vk::CommandBuffer cmdbuf, vk::ImageView motion, u32 w, u32 h) {
    const UpscalerPasses::TqMotion inputs{.buffers = tq.inputs.buffers,
                                          .dword_offsets = tq.inputs.dword_offsets,
                                          .object_ids = tq.ids_view,
                                          .depth = tq.depth_view};
    passes.RecordTqMotion(cmdbuf, inputs, motion, w, h, config.Jitter());
}

// Runs at the game's TAA resolve. It rebuilds motion, feeds frame generation, then either keeps
// the scene for RunTqComposite (late) or reconstructs it at its own size and merges it back into
// the scene colour. True means one of those two happened; each false return comes before the
// merge, so the scene colour has not been overwritten.
bool TemporalUpscaler::RunTorquen(const TqInputs& inputs) {
    // When set, this callable replaces the whole path, including the detection updates and history
    // handling below.
    if (run_torquen) {
        return run_torquen(inputs);
    }
    const int upscaler = KqSettings::Get().upscaler.load(std::memory_order_relaxed);
    if (!detection.OnTqResolve({.active = Active(),
                                .taa = upscaler == KqSettings::UpscalerTaa,
                                .chosen = UpscalerConfig::Chosen(upscaler),
                                .failed = config.Failed(),
                                .display_width = FrameCapture::display_width.load(std::memory_order_relaxed),
                                .display_height = FrameCapture::display_height.load(std::memory_order_relaxed)})) {
        return false;
    }
    // The game sizes its buffers; the motion pass reads the first two at fixed words.
    if (inputs.buffers[0].size / 4 < u64{inputs.dword_offsets[0]} + TqFrameWords ||
        inputs.buffers[1].size / 4 < u64{inputs.dword_offsets[1]} + TqCameraWords || !inputs.buffers[2].buffer) {
        static bool printed = false;
        // The message appears once per process, but the history restart below happens on each such
        // frame, because a skipped frame leaves the history without its predecessor.
        if (!std::exchange(printed, true)) {
            std::printf("Upscaler (Torquen): the resolve's buffers are too small (frame %llu words, camera %llu "
                        "words)\n",
                        static_cast<unsigned long long>(inputs.buffers[0].size / 4 - inputs.dword_offsets[0]),
                        static_cast<unsigned long long>(inputs.buffers[1].size / 4 - inputs.dword_offsets[1]));
            std::fflush(stdout);
        }
        detection.RestartHistory();
        return false;
    }

    // One size for the three targets, and a colour target the merge can write.
    VideoCore::Image& depth = texture_cache.GetImage(detection.TqDepth());
    VideoCore::Image& ids = texture_cache.GetImage(detection.TqObjectIds());
    VideoCore::Image& color = texture_cache.GetImage(detection.TqColor());
    // The colour target sets the size that depth and object ids must match exactly, since the
    // motion pass runs over all of them with one w x h. The storage usage is needed because the
    // merge writes the colour from a compute shader.
    const u32 w = color.info.size.width;
    const u32 h = color.info.size.height;
    if (depth.info.size.width != w || depth.info.size.height != h || ids.info.size.width != w ||
        ids.info.size.height != h || !(color.usage_flags & vk::ImageUsageFlagBits::eStorage)) {
        static bool printed = false;
        if (!std::exchange(printed, true)) {
            std::printf("Upscaler (Torquen): scene targets do not match (%ux%u)\n", w, h);
            std::fflush(stdout);
        }
        return false;
    }

    // Sizes, resources, pipelines and the field of view.
    detection.OnTqScene(w, h);
    // Late means the output is larger than the scene and is made at the composite draw. With a
    // 1920x1080 scene and a 3840x2160 output, late gives ow x oh = 3840x2160; otherwise it stays
    // 1920x1080 and the pass only reconstructs at the same size.
    const bool late = detection.TqUpscaling(w, h);
    const u32 ow = late ? detection.TqOutput()[0] : w;
    const u32 oh = late ? detection.TqOutput()[1] : h;
    // A failure is recorded in `config`, which is handed to detection at the next resolve and also
    // stops RunTqComposite.
    if (!EnsureResources(w, h, ow, oh, true)) {
        config.Fail();
        return false;
    }
    CreateTqPipelines();
    // Turns the tangent of the half angle into the full angle in radians; fabs drops the sign of a
    // flipped projection. A tangent of 0.57735 gives 2 * 0.5236 = 1.0472, which is 60 degrees.
    // Values outside 0.1 to 3.0 fall back to that same angle: a tangent of 0 gives 0, an infinite
    // one gives about 3.14, and NaN fails both comparisons.
    const float fov = 2.0f * std::atan(std::fabs(inputs.tan_half_fov_y));
    tq.vertical_fov = fov > 0.1f && fov < 3.0f ? fov : 1.0472f;
    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        profiler->Mark(0x5550'5451'0000'0001ull, [] { return "upscaler Run (Torquen)"; });
    }

    // Views and layouts.
    tq.inputs = inputs;
    tq.depth_view = CachedView(depth, depth.info.pixel_format, vk::ImageAspectFlagBits::eDepth);
    const vk::ImageView color_view = CachedView(color, color.info.pixel_format, vk::ImageAspectFlagBits::eColor);
    tq.ids_view = CachedView(ids, ids.info.pixel_format, vk::ImageAspectFlagBits::eColor);
    // Compute dispatches are not allowed inside a rendering scope, so it is closed before the
    // transitions and passes are recorded.
    scheduler.EndRendering();
    for (VideoCore::Image* image : {&depth, &ids, &color}) {
        runtime.Transit(*image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
    }
    runtime.FlushBarriers();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    // The undefined old layout lets the driver discard last frame's contents, which is acceptable
    // because these images are written anew. The output gets read and write access in all stages
    // because the back ends differ in how they use it.
    const std::array<vk::ImageMemoryBarrier2, 3> fresh{
        ImageBarrier(passes.MotionImage(), vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                     vk::ImageLayout::eUndefined, general),
        ImageBarrier(
            passes.OutputImage(), vk::PipelineStageFlagBits2::eNone, {}, vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite, vk::ImageLayout::eUndefined, general),
        ImageBarrier(passes.DepthCopyImage(), vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                     vk::ImageLayout::eUndefined, general),
    };
    Barriers(cmdbuf, fresh);

    // The motion pass.
    RecordTqMotion(cmdbuf, passes.MotionView(), w, h);
    // Makes the motion and depth copy visible to all stages, as their readers vary: the chosen
    // back end, the frame generator, or a reconstruction recorded later at the composite.
    const std::array<vk::ImageMemoryBarrier2, 2> motion_done{
        ImageBarrier(passes.MotionImage(), vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead, general, general),
        ImageBarrier(passes.DepthCopyImage(), vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead, general, general),
    };
    Barriers(cmdbuf, motion_done);

    // Frame time and frame generation.
    bool paused = false;
    // The clock is advanced here once per resolve, and the late path carries the value along
    // instead of asking again. After a pause the history no longer fits the picture, so it is
    // restarted before HistoryReset is read for the capture below.
    const float frame_ms = frame_clock.Next(&paused);
    if (paused) {
        detection.RestartHistory();
    }
    detection.OnTqFrameGenInputs();
    // Frame generation's inputs are taken at the resolve even when the reconstruction itself waits
    // for the composite, since the game's buffers and views are at hand now.
    if (FrameGenWanted()) {
        CaptureTqFrameGen(cmdbuf, w, h, detection.HistoryReset());
    }

    // The scan trigger.
    static const std::string scan_trigger = [] {
        const char* value = std::getenv("KQ_TQ_UPSCALE_SCAN");
        return std::string{value != nullptr ? value : ""};
    }();
    // The trigger is looked at only when upscaling late with no scan under way, because the
    // conditions are tested in this order.
    if (late && detection.TqScanIdle() && TakeTrigger(scan_trigger, "scan")) {
        detection.StartTqScan(w, h);
    }

    // Kept for the composite, or reconstructed in place.
    if (late) {
        // Jitter and frame time are stored with the kept scene so that the later reconstruction
        // uses the values this scene was rendered with, even if `config` has moved on by then.
        detection.KeepTqForComposite(config.Jitter(), frame_ms);
        return true;
    }
    // DispatchTq receives bare image handles, so the formats and usages the back ends need travel
    // through `tq` and must be set before the call.
    tq.color_format = color.info.pixel_format;
    tq.color_usage = color.usage_flags;
    tq.depth_format = depth.info.pixel_format;
    tq.depth_usage = depth.usage_flags;
    // Taken before the dispatch and reported to detection only once that succeeds, so a failed
    // frame does not count as reconstructed.
    const int backend = Backend();
    if (!DispatchTq(cmdbuf, color.GetImage(), color_view, depth.GetImage(), tq.depth_view, w, h, w, h, frame_ms,
                    config.Jitter())) {
        return false;
    }
    detection.OnReconstructed(backend);
    // Sharpening comes before the barrier and merge, so the game's colour receives the sharpened
    // picture.
    ExtraSharpen(cmdbuf, false, w, h);
    const std::array<vk::ImageMemoryBarrier2, 1> output_done{
        ImageBarrier(passes.OutputImage(), vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead, general, general)};
    Barriers(cmdbuf, output_done);
    // The colour was made readable for the reconstruction; the merge also writes it, so it needs a
    // second transition that adds write access and waits for those reads.
    runtime.Transit(color, general, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
    runtime.FlushBarriers();
    // Only the presence of the variable counts, not its value, and it is read once. Mode 1 shows
    // the motion as colours, mode 0 writes the picture.
    static const bool debug_motion = std::getenv("KQ_TQ_DEBUG_MOTION") != nullptr;
    RecordTqMerge(scheduler.CommandBuffer(), passes.OutputView(), color_view, passes.MotionView(), w, h,
                  debug_motion ? 1 : 0);
    // Makes the merge's writes visible to later compute reads and leaves the tracked state
    // matching what was recorded.
    runtime.Transit(color, general, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);
    runtime.FlushBarriers();
    // The merge wrote through a view in the upscaler's own pass, so the image is marked here as
    // changed by the GPU.
    color.flags |= VideoCore::ImageFlagBits::GpuModified;
    return true;
}

// Records one reconstruction with the first back end that applies: FSR 4, then DLSS, then FSR 3.
// `frame_jitter` belongs to the scene being reconstructed and may differ from the current one, so
// it replaces the jitter in `config` for the duration of the call.
bool TemporalUpscaler::DispatchTq(vk::CommandBuffer cmdbuf, vk::Image color, vk::ImageView color_view, vk::Image depth,
                                  vk::ImageView depth_view, u32 w, u32 h, u32 ow, u32 oh, float frame_ms,
                                  std::array<float, 2> frame_jitter) {
    detection.CountTqReconstruction();
    const std::array<float, 2> kept = config.Jitter();
    config.SetJitter(frame_jitter);
    // Each return goes through this lambda to put the previous jitter back. Its argument is
    // evaluated first, so the back end records with `frame_jitter` and the restore follows, on
    // success and failure alike.
    const auto result = [&](bool ok) {
        config.SetJitter(kept);
        return ok;
    };
    if (UseFsr4()) {
        return result(backends.RecordFsr4(cmdbuf, {color, color_view, w, h},
                                          {depth, depth_view, w, h, vk::ImageAspectFlagBits::eDepth}, w, h, ow, oh,
                                          frame_ms, Fsr4SceneOf(false)));
    }
    if (UseDlss()) {
        return result(backends.RecordDlss(
            cmdbuf, {color, color_view, tq.color_format, vk::ImageAspectFlagBits::eColor, w, h},
            {depth, depth_view, tq.depth_format, vk::ImageAspectFlagBits::eDepth, w, h}, w, h, ow, oh, frame_ms, true));
    }
    const Input color_in{color, tq.color_format, tq.color_usage};
    const Input depth_in{depth, tq.depth_format, tq.depth_usage};
    FfxVkPortableUpscaleDispatchInfo info = Fsr3Dispatch(cmdbuf, color_in, depth_in, w, h, ow, oh, frame_ms, false);
    const KqSettings::Values& settings = KqSettings::Get();
    const bool negated = AmdGpu::OptimizationDisabled(AmdGpu::OptNegatedJitter);
    // The sign flips when exactly one of the setting and the toggle is on. With both off or both
    // on it is 1; with one on, a jitter of (0.25, -0.125) is passed as (-0.25, 0.125).
    const float sign = settings.fsr4_invert_jitter.load(std::memory_order_relaxed) != negated ? -1.0f : 1.0f;
    info.jitterOffset = {frame_jitter[0] * sign, frame_jitter[1] * sign};
    info.cameraNear = tq.near_plane;
    info.cameraFar = 1000000.0f;
    info.cameraVerticalFovRadians = tq.vertical_fov;
    static bool printed = false;
    return result(
        backends.RecordFsr3(info, "dispatch (Torquen)", "Upscaler (Torquen): FSR 3 dispatch failed\n", printed));
}

// Second half of the late path: reconstructs the scene kept by RunTorquen when the game scales it
// into the display buffer. It relies on the motion image and field of view left by that call and
// does not run the motion pass again. The result stays in the output image, readable by all
// stages; on false that image must not be used for this frame.
bool TemporalUpscaler::RunTqComposite(Common::SlotId color_id) {
    VideoCore::Image& image = texture_cache.GetImage(color_id);
    const FrameDetection::TqLate& late = detection.KeptTqResolve();
    const std::array<u32, 2> output = detection.TqOutput();
    // The working images may have been rebuilt, or the output size changed, since the resolve. The
    // colour must have the render size and the images the current output size, or the kept motion
    // would not belong to this picture. The history restarts because this frame goes without a
    // reconstruction.
    if (!passes.Ready() || image.info.size.width != passes.Width() || image.info.size.height != passes.Height() ||
        passes.OutWidth() != output[0] || passes.OutHeight() != output[1] || !late.depth || config.Failed()) {
        detection.RestartHistory();
        return false;
    }
    VideoCore::Image& depth = texture_cache.GetImage(late.depth);
    if (depth.info.size.width != passes.Width() || depth.info.size.height != passes.Height()) {
        detection.RestartHistory();
        return false;
    }
    const vk::ImageView color_view = CachedView(image, image.info.pixel_format, vk::ImageAspectFlagBits::eColor);
    const vk::ImageView depth_view = CachedView(depth, depth.info.pixel_format, vk::ImageAspectFlagBits::eDepth);
    scheduler.EndRendering();
    for (VideoCore::Image* target : {&depth, &image}) {
        runtime.Transit(*target, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
    }
    runtime.FlushBarriers();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    // Only the output is discarded here. The motion image must not pass through an undefined
    // layout again, or the motion recorded at the resolve could be lost. The source stage makes
    // this wait for earlier work on the output.
    const std::array<vk::ImageMemoryBarrier2, 1> fresh{
        ImageBarrier(passes.OutputImage(), vk::PipelineStageFlagBits2::eAllCommands, {},
                     vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite, vk::ImageLayout::eUndefined,
                     general)};
    Barriers(cmdbuf, fresh);
    tq.color_format = image.info.pixel_format;
    tq.color_usage = image.usage_flags;
    tq.depth_format = depth.info.pixel_format;
    tq.depth_usage = depth.usage_flags;
    const int backend = Backend();
    if (!DispatchTq(cmdbuf, image.GetImage(), color_view, depth.GetImage(), depth_view, passes.Width(), passes.Height(),
                    passes.OutWidth(), passes.OutHeight(), late.frame_ms, late.jitter)) {
        detection.RestartHistory();
        return false;
    }
    detection.OnReconstructed(backend);
    ExtraSharpen(cmdbuf, false, passes.OutWidth(), passes.OutHeight());
    // No merge follows on this path: the output itself is read next, so it is opened to reads in
    // all stages. Transfer writes are covered besides shader writes.
    const std::array<vk::ImageMemoryBarrier2, 1> done{
        ImageBarrier(passes.OutputImage(), vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eTransferWrite,
                     vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead, general, general)};
    Barriers(cmdbuf, done);
    static bool printed = false;
    if (!std::exchange(printed, true)) {
        std::printf("Upscaler (Torquen): scene %ux%u upscaled to %ux%u where the game scales it into the display "
                    "buffer\n",
                    passes.Width(), passes.Height(), passes.OutWidth(), passes.OutHeight());
        std::fflush(stdout);
    }
    return true;
}

// Gives the frame generator depth, motion and camera between BeginCapture and EndCapture. A null
// view from BeginCapture means there is no motion target to fill, so the capture is dropped
// without calling EndCapture.
void TemporalUpscaler::CaptureTqFrameGen(vk::CommandBuffer cmdbuf, u32 w, u32 h, bool history_reset) {
    const vk::ImageView motion = frame_generator->BeginCapture(cmdbuf, passes.DepthCopyView(), w, h);
    if (!motion) {
        return;
    }
    // The generator hands out a view of its motion image: the motion pass writes it a second time
    // (and the depth copy the same values again).
    RecordTqMotion(cmdbuf, motion, w, h);
    // A global memory barrier is used because only a view of the generator's motion image is held
    // here, not the image; it also covers the depth copy written again by the same pass.
    const vk::MemoryBarrier2 written{
        .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead,
    };
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &written});
    // The far plane here is 3000, separate from the 1000000 given to FSR 3 in DispatchTq; near
    // plane and field of view are the same values in both.
    const FrameGenCamera camera{.near_plane = tq.near_plane, .far_plane = 3000.0f, .vertical_fov = tq.vertical_fov};
    // The reset flag is passed inverted: true tells the generator that this frame continues the
    // previous one.
    frame_generator->EndCapture(cmdbuf, {0.0f, 0.0f}, !history_reset, camera);
}

} // namespace Vulkan
