// The temporal upscaler: reconstructs the game's scene, rendered at the raster size with a
// sub-pixel jitter, at the output size. This unit holds the object that the rasterizer's hooks
// reach: the frame cycle (`OnFrameStart`), the scene targets of a frame, the reconstruction at the
// game's trigger with its back ends (TAA, FSR 3.1, FSR 4, DLSS) and the merge into the game's
// target, the reconstruction at the start of the UI phase when the output is not 1920x1080, the
// image-view cache and the captures for frame generation. Its jobs live in units of their own:
// settings and sizes (vk_upscaler_config.h), working images and passes (vk_upscaler_passes.h), the
// UI at the output size (vk_upscaler_ui.h), frame dumps (vk_upscaler_dumps.h), and the two game
// paths, Halvaris's display path (vk_upscaler_halvaris.cpp) and Torquen's resolve
// (vk_upscaler_torquen.cpp), members of this class over state of their own.
//
// Threads: construction, destruction and every hook run on the thread that records draws for the
// rasterizer (the GPU command thread, or "kq:DrawRec" while the draw pipe is on); the object has no
// lock for that state. `DisplayOverride` and `UpscaleHvDisplay` run where frames are prepared: the
// display table is locked (vk_upscaler_ui.h), and `UpscaleHvDisplay` uses the recording state, so it
// asserts that no draw is being recorded meanwhile. Settings are written on other threads and read
// one atomic field at a time; a change is taken at the next `OnFrameStart`. `SetFrameGenerator` is
// called by the presenter's constructor and destructor.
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
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/upscaler_sizes.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_fsr4_upscaler.h"
#include "video_core/renderer_vulkan/vk_upscaler_config.h"
#include "video_core/renderer_vulkan/vk_upscaler_dumps.h"
#include "video_core/renderer_vulkan/vk_upscaler_passes.h"
#include "video_core/renderer_vulkan/vk_upscaler_ui.h"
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
    /// Vertex programs of the game's UI draws.
    static constexpr std::array<u64, 10> UiHashes{0x09957251, 0x24042a9b, 0x34e8a281, 0x44072322, 0x81d336ce,
                                                  0x9951d199, 0xa334a845, 0xa400228b, 0xbb4d5f8c, 0xe94b5b06};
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
    int Backend() const;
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
    static UiSides SideBars(u32 source_width, u32 ui_width, bool no_scene_depth, u32 canvas_width) {
        if (!no_scene_depth || canvas_width <= 1920) {
            return {};
        }
        const double side = (1.0 - 1920.0 / static_cast<double>(canvas_width)) * 0.5;
        return {static_cast<s32>(std::lround(source_width * side)), static_cast<s32>(std::lround(ui_width * side))};
    }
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
        return done_this_frame;
    }
    /// The jitter the scene draws of this frame are offset by: none once the frame's
    /// reconstruction ran.
    std::array<float, 2> Jitter() const {
        return done_this_frame ? std::array<float, 2>{} : config.Jitter();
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
    /// An input image of a reconstruction, as FSR 3.1 is told of it.
    struct Input {
        vk::Image image{};
        vk::Format format{};
        vk::ImageUsageFlags usage{};
    };
    /// The FSR 3.1 description of one reconstruction of `color` and `depth` (w x h) into the output
    /// image (ow x oh) or `output`; `mask`: the reactive mask is used. Counts the frame.
    FfxVkPortableUpscaleDispatchInfo Fsr3Dispatch(vk::CommandBuffer cmdbuf, const Input& color, const Input& depth,
                                                  u32 w, u32 h, u32 ow, u32 oh, float frame_ms, bool mask,
                                                  const Input* output = nullptr);
    /// Records that description through the context, which checks it against its own create
    /// description; false (with the configuration failed and its line printed) when it is refused
    /// or cannot be recorded. `output` replaces the output image (the scaled path writes the UI image).
    bool RecordFsr3(vk::CommandBuffer cmdbuf, const Input& color, const Input& depth, u32 w, u32 h, u32 ow, u32 oh,
                    float frame_ms, bool mask, const Input* output = nullptr);
    /// Writes the output image (ow x oh) into the game's scene colour through `color_view` (general
    /// layout, compute reads and writes); `mask`: a reactive mask was used this frame.
    void RecordMerge(vk::CommandBuffer cmdbuf, vk::ImageView color_view, u32 ow, u32 oh, bool mask);
    /// The merge pass's mode: 1 shows the reactive mask, 2 the motion, 0 the picture.
    static u32 MergeMode(bool mask);

    /// One FSR 4 reconstruction of `color` and `depth` (w x h) into the output image (ow x oh); on a
    /// failure for good the upscaler falls back to FSR 3.1 for the rest of the run.
    bool RecordFsr4(vk::CommandBuffer cmdbuf, const Fsr4Upscaler::Image& color, const Fsr4Upscaler::Image& depth, u32 w,
                    u32 h, u32 ow, u32 oh, float frame_ms);
    /// One DLSS reconstruction; (re)creates the feature for these sizes first. Any failure falls
    /// back to FSR 3.1 for the rest of the run.
    bool RecordDlss(vk::CommandBuffer cmdbuf, const Dlss::Resource& color, const Dlss::Resource& depth, u32 w, u32 h,
                    u32 ow, u32 oh, float frame_ms, bool hdr);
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
    static const char* PublishedProblem(const char* text);

    /// A 2D view of level 0 and layer 0 of `image`, kept in one of six slots; the least recently
    /// used slot is taken on a miss and its old view destroyed after the GPU work of its tick.
    vk::ImageView CachedView(const VideoCore::Image& image, vk::Format format, vk::ImageAspectFlags aspect);

    /// Snapshot of the scene colour before its first blended draw of the frame.
    void OnBlendedSceneDraw();
    /// The reactive mask at the first full-screen composite after the snapshot.
    void OnSceneComposite();
    /// Records the reactive-mask pass against `color`; true when recorded.
    bool RecordReactive(vk::ImageView color);

    /// Before every compute dispatch: the trigger program reconstructs the scene, once per frame.
    void OnDispatch(u64 hash);
    /// Records one reconstruction of the scene colour and merges it into that image.
    void Run();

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
        if (config.ScaledSession()) {
            return w >= config.RenderWidth() && w < config.RenderWidth() + 8 && h >= config.RenderHeight() &&
                   h < config.RenderHeight() + 8;
        }
        return w == 1920 && h == 1080;
    }
    /// `RedirectSampled` may replace this image's view.
    bool RedirectsSampled(Common::SlotId image) const {
        return ui.RedirectsRead(image) || TqComposites(image);
    }
    Redirection RedirectState() const {
        return ui.State(done_this_frame);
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
        hv.velocity = velocity;
    }
    /// Torquen's TAA resolve: rebuilds motion from the game's buffers and reconstructs in place of
    /// the resolve, or keeps it for the composite draw when the display buffer is larger. True when
    /// taken over; the game's dispatch is recorded after it either way. Asks the double installed
    /// by `SetRunTorquenForTests` instead when there is one.
    bool RunTorquen(const TqInputs& inputs);
    /// A scene of w x h is reconstructed late, at the display size.
    bool TqUpscaling(u32 w, u32 h) const {
        return config.TqMode() && tq.out_width != 0 && (w < tq.out_width || h < tq.out_height);
    }
    Common::SlotId TqDepth() const {
        return tq.depth;
    }
    bool TqLatePending() const {
        return tq.late.pending;
    }
    /// The first colour target of a draw: an RGBA8 target of the scene depth's size is the LDR target.
    void OnColorTarget(Common::SlotId color);
    /// Torquen's g-buffer pass: its depth and the target carrying object ids.
    void OnTqGBuffer(Common::SlotId depth, Common::SlotId object_ids);
    /// Torquen's scene colour: a B10G11R11 target drawn on the g-buffer depth.
    void OnTqSceneColor(Common::SlotId color);
    /// The scene colour: an RGBA16F target of a draw on the camera's depth.
    void OnSceneColor(Common::SlotId color);
    /// A sampled image is the scene the composite draw reads after a late resolve.
    bool TqComposites(Common::SlotId image) const;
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
    /// `KQ_HV_OUTPUT_RES` into `display`. Swaps the shared per-frame state around `Run` and records
    /// into the draw scheduler: the caller (frame preparation) must hold the recording, that is the
    /// draw pipe idle or the caller its recording thread (`may_record`); asserted.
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

    // Seams for tests: a function called before every dispatch's own handling, one that takes
    // Torquen's resolves over, and the clock of the frame time (null: the steady clock).
    void SetOnDispatchForTests(std::function<void(u64)> hook) {
        on_dispatch = std::move(hook);
    }
    void SetRunTorquenForTests(std::function<bool(const TqInputs&)> hook) {
        run_torquen = std::move(hook);
    }
    void SetClockForTests(std::chrono::steady_clock::time_point (*clock)()) {
        clock_for_tests = clock;
    }

private:
    /// One slot of the image-view cache.
    struct ViewEntry {
        vk::Image image{};
        u64 uid = 0;
        vk::Format format{};
        vk::ImageAspectFlags aspect{};
        vk::ImageView view{};
        u64 last_use = 0;
    };
    /// The size of the scene colour image and what the reactive passes render and output.
    struct ReactiveSizes {
        u32 render_width, render_height, output_width, output_height;
        bool hdr;
        bool reduced;
    };
    /// Halvaris's display path (vk_upscaler_halvaris.cpp).
    struct HvState {
        Common::SlotId velocity{};
        bool final_upsample = false;
        bool final_ready = false;
        vk::Format display_view_format{};
        bool display_pending = false;
        Common::SlotId display_depth{};
        Common::SlotId display_velocity{};
        std::array<float, 2> display_jitter{};
        u32 display_width = 0;
        /// `KQ_HV_UPSCALE_TRACE`: scene-colour lines left to print.
        u32 trace_left = 0;
        bool skip_printed = false;
        bool motion_printed = false;
    };
    /// A Torquen resolve kept for the game's composite draw into the display buffer.
    struct TqLate {
        bool pending = false;
        /// The draw being recorded writes a display buffer while `pending`.
        bool composite = false;
        /// The composite reconstruction was attempted, and whether it succeeded.
        bool done = false;
        bool ok = false;
        Common::SlotId depth{};
        std::array<float, 2> jitter{};
        float frame_ms = 16.6f;
    };
    /// Torquen's resolve path (vk_upscaler_torquen.cpp).
    struct TqState {
        Common::SlotId depth{};
        Common::SlotId object_ids{};
        Common::SlotId color{};
        float near_plane = 0.02f;
        float vertical_fov = 1.0472f;
        u32 out_width = 0;
        u32 out_height = 0;
        u32 scene_width = 0;
        u32 scene_height = 0;
        bool jitter_due = false;
        bool reset_per_draw = false;
        u32 scan_left = 0;
        u32 resets = 0;
        u32 dispatches = 0;
        TqLate late;
        bool fg_ready = false;
        u32 fg_display_draws = 0;
        /// The resolve being taken over: its buffers, the g-buffer views, the targets' formats and usage.
        TqInputs inputs{};
        vk::ImageView ids_view{};
        vk::ImageView depth_view{};
        vk::Format color_format{};
        vk::Format depth_format{};
        vk::ImageUsageFlags color_usage{};
        vk::ImageUsageFlags depth_usage{};
    };

    ReactiveSizes SizesOf(const VideoCore::Image& color) const;
    /// The dump batches of a reconstruction at the UI trigger: `color` and `depth` as read (w x h),
    /// motion, output (ow x oh), the TAA history pair with diagnostics, the object motion.
    void DumpReconstruction(vk::CommandBuffer cmdbuf, int frame, vk::Image color, vk::Image depth, u32 w, u32 h,
                            u32 ow, u32 oh, bool taa);
    /// Milliseconds since the previous frame; `paused` is set for the first frame and after a pause.
    float NextFrameMs(bool* paused = nullptr);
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
    /// Clears the frame's Torquen and Halvaris targets (part of `OnFrameStart`).
    void OnGameFrameStart();

    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::TextureCache& texture_cache;
    Runtime& runtime;
    CameraMotion& camera_motion;
    SceneTargets& scene_targets;

    UpscalerConfig config;
    UpscalerPasses passes;
    UpscalerUi ui;
    FrameDumps dumps;
    std::unique_ptr<Fsr4Upscaler> fsr4;
    /// The last FSR 4 problem text shown (its published copy), or null.
    const char* fsr4_problem_shown = nullptr;

    // The frame.
    bool done_this_frame = false;
    bool dispatched_last_frame = false;
    /// The back end of the last reconstruction recorded (`Backend`).
    int dispatched_backend = 0;
    bool reset = true;
    u64 frame_id = 0;
    std::chrono::steady_clock::time_point last_frame{};
    Common::SlotId scene_color{};
    Common::SlotId ldr_target{};
    bool frame_gen_captured = false;
    bool hudless_pending = false;
    FrameGenerator* frame_generator = nullptr;

    HvState hv;
    TqState tq;

    std::array<ViewEntry, 6> view_cache{};
    u64 view_uses = 0;
    /// Views the cache made, and evicted views its deferred operations destroyed (for tests).
    u32 views_created = 0;
    std::shared_ptr<std::atomic<u32>> views_destroyed = std::make_shared<std::atomic<u32>>(0);

    std::function<bool()> may_record;
    std::function<void(u64)> on_dispatch;
    std::function<bool(const TqInputs&)> run_torquen;
    std::chrono::steady_clock::time_point (*clock_for_tests)() = nullptr;

    friend struct UpscalerTestSeams;
};

} // namespace Vulkan
