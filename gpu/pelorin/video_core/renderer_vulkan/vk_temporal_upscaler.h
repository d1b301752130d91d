// The temporal upscaler: reconstructs the game's scene, rendered at the raster size with a
// sub-pixel jitter, at the output size. This unit holds the object that the rasterizer's hooks
// reach: it hands each hook's event to the frame detection (upscaler_frame_detection.h), which says
// what is recorded there, and records it: the reconstruction at the game's trigger and its merge
// into the game's target, the reconstruction or plain scaling at the start of the UI phase when the
// output is not 1920x1080, the reactive mask's snapshot and mask, and the captures for frame
// generation. Its other jobs live in units of their own: settings and sizes (vk_upscaler_config.h),
// the back ends (vk_upscaler_backends.h), working images and passes (vk_upscaler_passes.h), the UI
// at the output size (vk_upscaler_ui.h), the image views (vk_upscaler_views.h), frame dumps
// (vk_upscaler_dumps.h), the frame time (upscaler_frame_clock.h), and the two game paths, Halvaris's
// display path (vk_upscaler_halvaris.cpp) and Torquen's resolve (vk_upscaler_torquen.cpp), which
// record for this object over state of their own.
//
// Threads: construction, destruction and every hook run on the thread that records draws for the
// rasterizer (the GPU command thread, or "kq:DrawRec" while the draw pipe is on); the object has no
// lock for that state. `RedirectsSampled`, and `RedirectSampled` for an image it does not claim, may
// also run on the texture-binding helper thread while the recording thread binds the same draw: they
// only read then. `DisplayOverride` and `UpscaleHvDisplay` run where frames are prepared: the
// display table is locked (vk_upscaler_ui.h), and `UpscaleHvDisplay` uses the recording state, so it
// asserts that no draw is being recorded meanwhile. Settings are written on other threads and read
// one atomic field at a time; a change is taken at the next `OnFrameStart`. `SetFrameGenerator` is
// called by the presenter's constructor and destructor. Nothing calls back into the rasterizer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "ffx_vk_portable.h"
// The rasterizer reaches the camera and object motion, the DLSS bridge and FSR 4 through this header.
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/upscaler_frame_clock.h"
#include "video_core/renderer_vulkan/upscaler_frame_detection.h"
#include "video_core/renderer_vulkan/upscaler_sizes.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_fsr4_upscaler.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_upscaler_backends.h"
#include "video_core/renderer_vulkan/vk_upscaler_config.h"
#include "video_core/renderer_vulkan/vk_upscaler_dumps.h"
#include "video_core/renderer_vulkan/vk_upscaler_passes.h"
#include "video_core/renderer_vulkan/vk_upscaler_ui.h"
#include "video_core/renderer_vulkan/vk_upscaler_views.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
class Image;
class TextureCache;
struct ImageViewInfo;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;
class SceneTargets;
class CameraMotion;
class FrameGenerator;

class TemporalUpscaler {
public:
    using Display = UpscalerUi::Display;
    using Target = UpscalerUi::Target;
    using Redirection = UpscalerUi::Redirection;
    using Input = UpscalerBackends::Input;
    /// Vertex programs of the game's UI draws.
    static constexpr std::array<u64, 10> UiHashes = FrameDetection::UiHashes;
    // The Torquen resolve replacement: the game's TAA buffers as host buffer ranges.
    using TqBuffer = UpscalerPasses::TqBuffer;
    struct TqInputs {
        std::array<TqBuffer, 3> buffers{};
        std::array<u32, 3> dword_offsets{};
        float tan_half_fov_y = 0.0f;
    };
    /// Words of the per-frame and camera data the motion pass reads past their offsets.
    static constexpr u32 TqFrameWords = 96;
    static constexpr u32 TqCameraWords = 120;

    /// Reads the environment and the device's capabilities; creates no image or pipeline.
    TemporalUpscaler(const Instance& instance, Scheduler& scheduler, VideoCore::TextureCache& texture_cache,
                     Runtime& runtime, CameraMotion& camera_motion, SceneTargets& scene_targets);
    /// Waits for the GPU when resources exist, then destroys them.
    ~TemporalUpscaler();

    TemporalUpscaler(const TemporalUpscaler&) = delete;
    TemporalUpscaler& operator=(const TemporalUpscaler&) = delete;

    /// Torquen's TAA resolve programs.
    static bool IsTqTaa(u64 hash) {
        return hash == 0x403f86d4 || hash == 0x430587e6 || hash == 0xfdd72cf1;
    }

    // Predicates, asked per draw: member fields and one atomic read per setting.
    bool Enabled() const {
        return config.Enabled();
    }
    bool HvMode() const {
        return config.HvMode();
    }
    bool TqMode() const {
        return config.TqMode();
    }
    bool Active() const {
        return config.Active();
    }
    bool UseFsr4() const {
        return config.UseFsr4();
    }
    bool UseDlss() const {
        return config.UseDlss();
    }
    /// The back end a reconstruction recorded now runs (a `KqSettings::Upscaler`): TAA, FSR 4 or
    /// FSR 4.1.1 and DLSS when they can run, else FSR 3.1.
    int Backend() const {
        return backends.Backend();
    }
    /// The reactive mask is made only for FSR 3.1.
    bool ReactiveOn() const {
        return config.ReactiveOn();
    }
    bool Scaled() const {
        return config.Scaled();
    }
    /// Columns of black bars at each side of the UI image when the picture has no scene depth: the
    /// part of a canvas wider than 1920 outside the middle, in source and destination pixels.
    struct UiSides {
        s32 source = 0;
        s32 destination = 0;
    };
    static UiSides SideBars(u32 source_width, u32 ui_width, bool no_scene_depth, u32 canvas_width);
    /// Passes whose attachments are proxied scene images render at the raster size.
    bool RasterScaling() const;
    /// `image` is a scene image the proxies take at a reduced raster size.
    bool ReducedScene(const VideoCore::Image& image) const;
    /// The size a scene of w x h renders at.
    std::array<u32, 2> SceneSize(u32 w, u32 h) const;
    /// The texture LOD bias of the game's g-buffer draws: log2(raster / output) for a scene rendered
    /// below the output size (`reduced_pass`: the draw's pass renders into the scene proxies; in the
    /// Torquen mode and a scaled session the game's own size decides), else 0.
    float SceneMipBias(bool reduced_pass) const;
    /// The reconstruction of this frame ran (or was due): later draws render at full size.
    bool DoneThisFrame() const {
        return detection.Done();
    }
    /// The jitter the scene draws of this frame are offset by: none once the frame's
    /// reconstruction ran.
    std::array<float, 2> Jitter() const {
        return detection.Done() ? std::array<float, 2>{} : config.Jitter();
    }

    /// Starts an upscaler frame: applies live changes, the raster size and the next jitter. True
    /// when the history must restart.
    bool OnFrameStart();

    /// Makes the working images for render size w x h and output ow x oh (hdr: the colour input is
    /// the HDR scene colour) for the chosen back end; a rebuild restarts the history. False (with
    /// its line printed) when they cannot be made.
    bool EnsureResources(u32 w, u32 h, u32 ow, u32 oh, bool hdr);
    /// One TAA run at the output size into the output image (and the next history); the colour
    /// and depth views must be in the general layout.
    void RecordTaa(vk::CommandBuffer cmdbuf, vk::ImageView color, vk::ImageView depth);
    /// Sharpens the output image, or with `ldr` the UI image (w x h, general layout), by the
    /// setting `sharpness` - 1.
    void ExtraSharpen(vk::CommandBuffer cmdbuf, bool ldr, u32 w, u32 h);
    /// The FSR 3.1 description of one reconstruction of `color` and `depth` (w x h) into the output
    /// image (ow x oh) or `output`; `mask`: the reactive mask is used. Counts the frame.
    FfxVkPortableUpscaleDispatchInfo Fsr3Dispatch(vk::CommandBuffer cmdbuf, const Input& color, const Input& depth,
                                                  u32 w, u32 h, u32 ow, u32 oh, float frame_ms, bool mask,
                                                  const Input* output = nullptr) {
        return backends.Fsr3Dispatch(cmdbuf, color, depth, w, h, ow, oh, frame_ms, mask, output);
    }
    /// Records that description through the context, which checks it against its own create
    /// description; false (with the configuration failed and its line printed) when it is refused
    /// or cannot be recorded. `output` replaces the output image (the scaled path writes the UI image).
    bool RecordFsr3(vk::CommandBuffer cmdbuf, const Input& color, const Input& depth, u32 w, u32 h, u32 ow, u32 oh,
                    float frame_ms, bool mask, const Input* output = nullptr) {
        return backends.RecordFsr3(cmdbuf, color, depth, w, h, ow, oh, frame_ms, mask, output);
    }
    /// Writes the output image (ow x oh) into the game's scene colour through `color_view` (general
    /// layout, compute reads and writes); `mask`: a reactive mask was used this frame.
    void RecordMerge(vk::CommandBuffer cmdbuf, vk::ImageView color_view, u32 ow, u32 oh, bool mask);
    /// The merge pass's mode: 1 shows the reactive mask, 2 the motion, 0 the picture.
    static u32 MergeMode(bool mask) {
        return UpscalerBackends::MergeMode(mask);
    }
    /// Makes the game-path passes once: Torquen's motion and merge, the Halvaris velocity pass.
    void CreateTqPipelines();
    /// Hands this frame's depth, motion and camera to the frame generator.
    void CaptureFrameGen();
    /// Hands the picture before the UI (an 8-bit RGBA or BGRA target) to the frame generator.
    void CaptureHudless(Common::SlotId color);
    /// The same from the UI image, in the UI phase.
    void CaptureHudlessUi();
    /// The text published for an FSR 4 problem: one per distinct reason, kept for the run and never
    /// rewritten, so the menu may read it on any thread.
    static const char* PublishedProblem(const char* text) {
        return UpscalerBackends::PublishedProblem(text);
    }

    /// A 2D view of level 0 and layer 0 of `image` from the view cache (vk_upscaler_views.h).
    vk::ImageView CachedView(const VideoCore::Image& image, vk::Format format, vk::ImageAspectFlags aspect) {
        return views.Get(image, format, aspect);
    }

    /// Snapshot of the scene colour before its first blended draw of the frame.
    void OnBlendedSceneDraw();
    /// The reactive mask at the first full-screen composite after the snapshot.
    void OnSceneComposite();
    /// Records the reactive-mask pass against `color`; true when recorded (a snapshot of this frame
    /// exists and the mask is on).
    bool RecordReactive(vk::ImageView color);

    /// Before every compute dispatch: the trigger program reconstructs the scene, once per frame.
    void OnDispatch(u64 hash);
    /// Records one reconstruction of the scene colour and merges it into that image.
    void Run() {
        Run(RunInputs{.color = detection.SceneColor(), .velocity = detection.HvVelocity()});
    }
    /// Does what a trigger of the frame detection decided: the frame-generation capture, then the
    /// reconstruction.
    void Follow(const FrameDetection::Trigger& trigger) {
        if (trigger.capture_frame_gen) {
            CaptureFrameGen();
        }
        if (trigger.reconstruct) {
            Run();
        }
    }

    /// Before every draw with one colour target: recognises the start of the UI phase and keeps the
    /// UI depth current.
    void OnDraw(u64 vs_hash, Common::SlotId color, Common::SlotId depth, bool native_viewport);
    /// The scene reconstructed at the output size into the UI image; enters the UI phase on success.
    void RunScaled();
    /// The finished picture `color_id` scaled linearly into the UI image; enters the UI phase.
    void RunUiOnly(Common::SlotId color_id, Common::SlotId depth_id);
    /// Whether the first colour attachment `color` is replaced by `target`.
    bool RedirectColor(Common::SlotId color, const VideoCore::ImageViewInfo& view_info, Target& target) {
        return ui.RedirectColor(color, view_info, target);
    }
    /// Whether the depth attachment `depth` is replaced by `target`.
    bool RedirectDepth(Common::SlotId depth, Target& target) {
        return ui.RedirectDepth(depth, target);
    }
    /// Whether a sampled image's `view` and `layout` were replaced.
    bool RedirectSampled(Common::SlotId image, const VideoCore::ImageViewInfo& info, vk::ImageView& view,
                         vk::ImageLayout& layout);
    /// A colour target of w x h is the game's render target at its current size.
    bool RenderTarget(u32 w, u32 h) const {
        return FrameDetection::RenderTarget(w, h, config.ScaledSession(), config.RenderWidth(), config.RenderHeight());
    }
    /// `RedirectSampled` may replace this image's view.
    bool RedirectsSampled(Common::SlotId image) const {
        return ui.RedirectsRead(image) || TqComposites(image);
    }
    Redirection RedirectState() const {
        return ui.State(detection.Done());
    }

    /// Before every draw while a late Torquen resolve waits: notes whether the draw writes a
    /// display buffer (`color_address` 0: no colour target).
    void OnTqDraw(VAddr color_address);
    /// At a draw into a display buffer, before the new frame starts: the second such draw after a
    /// resolve hands the picture before the UI to frame generation.
    void OnTqDisplayDraw(Common::SlotId display);
    /// Halvaris's display (tonemap) draw: reconstructs the scene colour before it, or keeps the
    /// inputs for `UpscaleHvDisplay` when `KQ_HV_OUTPUT_RES` asks for more than the scene.
    void OnHvDisplayDraw();
    /// Halvaris's velocity target of this frame's scene pass.
    void OnHvVelocity(Common::SlotId velocity) {
        detection.OnHvVelocity(velocity);
    }
    /// Torquen's TAA resolve: rebuilds motion from the game's buffers and reconstructs in place of
    /// the resolve, or keeps it for the composite draw when the display buffer is larger. True when
    /// taken over; the game's dispatch is recorded after it either way. Asks the double installed
    /// by `SetRunTorquenForTests` instead when there is one.
    bool RunTorquen(const TqInputs& inputs);
    /// A scene of w x h is reconstructed late, at the display size.
    bool TqUpscaling(u32 w, u32 h) const {
        return detection.TqUpscaling(w, h);
    }
    Common::SlotId TqDepth() const {
        return detection.TqDepth();
    }
    bool TqLatePending() const {
        return detection.KeptTqResolve().pending;
    }
    /// The first colour target of a draw: an RGBA8 target of the scene depth's size is the LDR target.
    void OnColorTarget(Common::SlotId color);
    /// Torquen's g-buffer pass: its depth and the target carrying object ids.
    void OnTqGBuffer(Common::SlotId depth, Common::SlotId object_ids) {
        detection.OnTqGBuffer(depth, object_ids);
    }
    /// Torquen's scene colour: a B10G11R11 target drawn on the g-buffer depth.
    void OnTqSceneColor(Common::SlotId color) {
        detection.OnTqSceneColor(color);
    }
    /// The scene colour: an RGBA16F target of a draw on the camera's depth.
    void OnSceneColor(Common::SlotId color);
    /// A sampled image is the scene the composite draw reads after a late resolve.
    bool TqComposites(Common::SlotId image) const {
        return detection.TqComposites(image);
    }
    /// A cached R16G16B16A16_SFLOAT view of the output image with `mapping`.
    vk::ImageView TqOutputView(vk::ComponentMapping mapping) {
        return passes.OutputViewWith(mapping);
    }
    /// Records Torquen's merge of `upscaled` into `scene` (storage, general layout), w x h; `mode`
    /// 1 writes the motion of `motion` as colours.
    void RecordTqMerge(vk::CommandBuffer cmdbuf, vk::ImageView upscaled, vk::ImageView scene, vk::ImageView motion,
                       u32 w, u32 h, u32 mode) {
        passes.RecordTqMerge(cmdbuf, upscaled, scene, motion, w, h, mode);
    }
    /// True when an output-size picture replaces the buffer at `address`. With
    /// `KQ_PRESENT_DUMP_TRIGGER` armed it also records a dump of that picture into the draw
    /// scheduler, which its caller must be free to record into.
    bool DisplayOverride(VAddr address, Display& display);
    /// True when the display picture of texture-cache image `image_id`, read through `view_format`
    /// (the presenter's view of it; undefined: the image's own format), was reconstructed to
    /// `KQ_HV_OUTPUT_RES` into `display`. Swaps the camera's depth and the jitter around `Run` and
    /// records into the draw scheduler: the caller (frame preparation) must hold the recording, that
    /// is the draw pipe idle or the caller its recording thread (`may_record`); asserted.
    bool UpscaleHvDisplay(Common::SlotId image_id, Display& display, vk::Format view_format = vk::Format::eUndefined);
    /// Installed by the rasterizer: whether the calling thread may record into the draw scheduler
    /// now. Unset: always.
    void SetMayRecord(std::function<bool()> check) {
        may_record = std::move(check);
    }

    void SetFrameGenerator(FrameGenerator* generator) {
        frame_generator = generator;
    }
    FrameGenerator* GetFrameGenerator() const {
        return frame_generator;
    }

    /// The upscaler's parts as tests and benchmarks read them: the frame detection's decisions, the
    /// settings and sizes, the working images, the UI images and the view cache, read-only; the
    /// camera of Torquen's last taken resolve; and the frame dumps, which a test polls into a known
    /// phase of their trigger.
    struct Parts {
        const FrameDetection& frame;
        const UpscalerConfig& config;
        const UpscalerPasses& passes;
        const UpscalerUi& ui;
        const ImageViewCache& views;
        float tq_near_plane;
        float tq_vertical_fov;
        FrameDumps& dumps;
    };
    Parts PartsForTests() {
        return {detection, config, passes, ui, views, tq.near_plane, tq.vertical_fov, dumps};
    }

    // Seams for tests: a function called before every dispatch's own handling, one that takes
    // Torquen's resolves over, and the clock of the frame time (null: the steady clock).
    void SetOnDispatchForTests(std::function<void(u64)> hook) {
        on_dispatch = std::move(hook);
    }
    void SetRunTorquenForTests(std::function<bool(const TqInputs&)> hook) {
        run_torquen = std::move(hook);
    }
    void SetClockForTests(FrameClock::Now clock) {
        frame_clock.SetNow(clock);
    }

private:
    /// The frame detection's image facts, from the texture cache.
    class CacheImages final : public FrameDetection::Images {
    public:
        explicit CacheImages(VideoCore::TextureCache& texture_cache) : texture_cache{texture_cache} {}
        FrameDetection::Image Describe(Common::SlotId id) const override;

    private:
        VideoCore::TextureCache& texture_cache;
    };
    /// What one reconstruction reads: the scene colour, Halvaris's velocity target and, for the
    /// display reconstruction, the finished picture read through `view_format`.
    struct RunInputs {
        Common::SlotId color{};
        Common::SlotId velocity{};
        bool final_upsample = false;
        vk::Format view_format{};
    };
    /// The size of the scene colour image and what the reactive passes render and output.
    struct ReactiveSizes {
        u32 render_width, render_height, output_width, output_height;
        bool hdr;
        bool reduced;
    };
    /// What Torquen's resolve path records with (vk_upscaler_torquen.cpp): the camera of the last
    /// taken resolve, and the resolve being taken over with its views, formats and usage.
    struct TqState {
        float near_plane = 0.02f;
        float vertical_fov = 1.0472f;
        TqInputs inputs{};
        vk::ImageView ids_view{};
        vk::ImageView depth_view{};
        vk::Format color_format{};
        vk::Format depth_format{};
        vk::ImageUsageFlags color_usage{};
        vk::ImageUsageFlags depth_usage{};
    };

    /// One reconstruction of `inputs`; true when it was recorded (a display reconstruction's
    /// result stays in the output image).
    bool Run(const RunInputs& inputs);
    ReactiveSizes SizesOf(const VideoCore::Image& color) const;
    /// How FSR 4 is set up now: the Torquen mode and the display reconstruction take the preset from
    /// the scale, Torquen its own camera.
    UpscalerBackends::Fsr4Scene Fsr4SceneOf(bool final_upsample) const;
    /// The dump batches of a reconstruction at the UI trigger: `color` and `depth` as read (w x h),
    /// motion, output (ow x oh), the TAA history pair with diagnostics, the object motion.
    void DumpReconstruction(vk::CommandBuffer cmdbuf, int frame, vk::Image color, vk::Image depth, u32 w, u32 h,
                            u32 ow, u32 oh, bool taa);
    /// One Torquen reconstruction of `color`/`depth` (w x h) into the output image (ow x oh) with
    /// `frame_jitter` in place of this frame's jitter.
    bool DispatchTq(vk::CommandBuffer cmdbuf, vk::Image color, vk::ImageView color_view, vk::Image depth,
                    vk::ImageView depth_view, u32 w, u32 h, u32 ow, u32 oh, float frame_ms,
                    std::array<float, 2> frame_jitter);
    /// The late reconstruction at the composite read of `color_id`.
    bool RunTqComposite(Common::SlotId color_id);
    /// Torquen's motion pass over the resolve's inputs into `motion` (and the depth copy), w x h.
    void RecordTqMotion(vk::CommandBuffer cmdbuf, vk::ImageView motion, u32 w, u32 h);
    /// Hands the resolve's depth copy and motion to frame generation.
    void CaptureTqFrameGen(vk::CommandBuffer cmdbuf, u32 w, u32 h, bool history_reset);
    bool FrameGenWanted() const;

    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::TextureCache& texture_cache;
    Runtime& runtime;
    CameraMotion& camera_motion;
    SceneTargets& scene_targets;

    CacheImages cache_images;
    UpscalerConfig config;
    FrameDetection detection;
    UpscalerPasses passes;
    UpscalerBackends backends;
    UpscalerUi ui;
    ImageViewCache views;
    FrameDumps dumps;
    FrameClock frame_clock;
    FrameGenerator* frame_generator = nullptr;
    TqState tq;
    /// Halvaris's lines printed once per upscaler: a scene it skipped, motion from the velocity target.
    bool hv_skip_printed = false;
    bool hv_motion_printed = false;

    std::function<bool()> may_record;
    std::function<void(u64)> on_dispatch;
    std::function<bool(const TqInputs&)> run_torquen;
};

} // namespace Vulkan
