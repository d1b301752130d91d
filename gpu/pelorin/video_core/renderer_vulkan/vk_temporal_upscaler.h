// The temporal upscaler: reconstructs the game's scene, rendered at the raster size with a
// sub-pixel jitter, at the output size. This unit holds the object's settings and sizes (which
// back end runs, the raster size of the scene proxies, the jitter sequence), its working images
// and its own passes: TAA, sharpening and the reactive mask for FSR 3.1; the reconstruction at the
// game's trigger with its back ends (TAA, FSR 3.1, FSR 4, DLSS) and the merge into the game's
// target; when the output is not 1920x1080, the UI drawn at the output size into host images
// that replace the display buffers; Halvaris's display path (before the tonemap, or on the finished
// display picture at present time); Torquen's resolve (motion from the game's own buffers,
// reconstruction in place or at the composite read); and the raw frame dumps (`DumpFrame`,
// `DumpImages`).
//
// Threads: construction, destruction and every hook run on the thread that records draws for the
// rasterizer (the GPU command thread, or "kq:DrawRec" while the draw pipe is on); the object has no
// lock for that state. `displays` is also read by `DisplayOverride` where frames are prepared:
// both sides hold `display_mutex`. `UpscaleHvDisplay` runs there too and uses the recording state:
// it asserts that no draw is being recorded meanwhile. Settings are written on other threads and read here one atomic field at a
// time; a change is taken at the next `OnFrameStart`. The opaque snapshot and the reactive pass go
// through `Scheduler::Record` with every value captured, so they may replay on the recorder thread.
// `SetFrameGenerator` is called by the presenter's constructor and destructor.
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
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/upscaler_sizes.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_fsr4_upscaler.h"
#include "video_core/texture_cache/image.h"

struct FfxVkPortableUpscaleContext;
struct FfxVkPortableUpscaleDispatchInfo;

namespace VideoCore {
class Image;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;
class SceneTargets;
class CameraMotion;
class FrameGenerator;

/// One image of a frame dump, in the general layout when the copy executes.
struct DumpImage {
    vk::Image image{};
    u32 width = 0;
    u32 height = 0;
    /// One texel of the copied aspect.
    u32 bytes_per_pixel = 0;
    const char* name = "";
    /// The pixel-format tag of the file name.
    const char* format = "";
    vk::ImageAspectFlagBits aspect = vk::ImageAspectFlagBits::eColor;
};

/// The number to dump the current reconstruction under, or -1. `KQ_DUMP_TRIGGER` (read once)
/// names a trigger file, looked for only at every 30th call while no sequence runs; when it is
/// taken, the next `KQ_DUMP_FRAMES` calls (read then; unset 8, below 2 one) return 0, 1, ...
/// The thread that records the reconstructions; its state is not locked.
int DumpFrame();

/// Records into `cmd` a copy of each image into host memory and queues with `scheduler` the writing
/// of "<dump folder>/f<frame>_<name>_<w>x<h>_<format>.raw" once the GPU has finished, each file
/// exactly w x h x bytes-per-pixel bytes. The dump folder (`DumpDirectory`) is fixed at the first
/// call and not created; a file that cannot be written is lost without a message. The recording
/// thread of `scheduler`.
void DumpImages(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd, int frame,
                std::span<const DumpImage> images);


class TemporalUpscaler {
public:
    /// A picture that replaces a display buffer at present time; not owned.
    struct Display {
        vk::Image image{};
        vk::Format format{};
        u32 width{};
        u32 height{};
    };
    /// One slot of the image-view cache.
    struct ViewEntry {
        vk::Image image{};
        u64 uid = 0;
        vk::Format format{};
        vk::ImageAspectFlags aspect{};
        vk::ImageView view{};
        u64 last_use = 0;
    };
    /// One cached view of a host image.
    struct MirrorView {
        vk::Format format{};
        vk::ComponentMapping mapping{};
        vk::UniqueImageView view;
    };
    /// The output-size host image that replaces one video-out display buffer.
    struct DisplayImage {
        VideoCore::UniqueImage image;
        std::vector<MirrorView> views;
        vk::Format format{};
        u32 width = 0;
        u32 height = 0;
        /// The last display pass of this buffer was redirected into `image`.
        bool valid = false;
    };
    /// The attachment that replaces a guest render target.
    struct Target {
        vk::ImageView view{};
        vk::ImageLayout layout{};
        u32 width = 0;
        u32 height = 0;
        /// The UI image or UI depth: the draw may use canvas coordinates.
        bool native_ui = false;
    };
    /// The redirection state a render pass depends on, compared whole.
    struct Redirection {
        bool ui_phase = false;
        bool display_redirect = false;
        bool done_this_frame = false;
        u32 ui_color = 0;
        u32 ui_depth = 0;
        bool operator==(const Redirection&) const = default;
    };
    /// Vertex programs of the game's UI draws.
    static constexpr std::array<u64, 10> UiHashes{0x09957251, 0x24042a9b, 0x34e8a281, 0x44072322, 0x81d336ce,
                                                  0x9951d199, 0xa334a845, 0xa400228b, 0xbb4d5f8c, 0xe94b5b06};
    // The Torquen resolve replacement: the game's TAA buffers as host buffer ranges.
    struct TqBuffer {
        vk::Buffer buffer{};
        u64 offset = 0;
        u64 size = 0;
    };
    struct TqInputs {
        std::array<TqBuffer, 3> buffers{};
        std::array<u32, 3> dword_offsets{};
        float tan_half_fov_y = 0.0f;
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
    /// Words of the per-frame and camera data the motion pass reads past their offsets.
    static constexpr u32 TqFrameWords = 96;
    static constexpr u32 TqCameraWords = 120;

    /// Reads the environment and the device's capabilities; creates no image or pipeline.
    TemporalUpscaler(const Instance& instance, Scheduler& scheduler, VideoCore::TextureCache& texture_cache,
                     Runtime& runtime, CameraMotion& camera_motion, SceneTargets& scene_targets);
    /// Waits for the GPU when resources exist, then destroys the FSR 3.1 context and the rest.
    ~TemporalUpscaler();

    TemporalUpscaler(const TemporalUpscaler&) = delete;
    TemporalUpscaler& operator=(const TemporalUpscaler&) = delete;

    /// Torquen's TAA resolve programs.
    static bool IsTqTaa(u64 hash) {
        return hash == 0x403f86d4 || hash == 0x430587e6 || hash == 0xfdd72cf1;
    }

    // Predicates, asked per draw: member fields and one atomic read per setting.
    bool Enabled() const {
        return enabled;
    }
    bool HvMode() const {
        return hv_mode;
    }
    bool TqMode() const {
        return tq_mode;
    }
    bool Active() const;
    bool UseFsr4() const;
    bool UseDlss() const;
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
    /// The reactive mask is made only for FSR 3.1.
    bool ReactiveOn() const;
    bool Scaled() const;
    bool RasterScaling() const;
    bool ReducedScene(const VideoCore::Image& image) const;
    std::array<u32, 2> SceneSize(u32 w, u32 h) const;
    float SceneMipBias() const;
    std::array<float, 2> Jitter() const {
        return done_this_frame ? std::array<float, 2>{} : std::array<float, 2>{jitter[0], jitter[1]};
    }

    /// Starts an upscaler frame: applies live changes, the raster size and the next jitter. True
    /// when the history must restart.
    bool OnFrameStart();

    /// Makes the working images for render size w x h and output ow x oh (hdr: the colour input is
    /// the HDR scene colour); rebuilt, after the GPU is idle, only when one of the seven values
    /// changed. False (with its line printed) when they cannot be made.
    bool EnsureResources(u32 w, u32 h, u32 ow, u32 oh, bool hdr);
    /// Makes every pass's pipeline once; nothing after the first time.
    void CreatePipelines();
    /// One TAA run at the output size into `output_image` (and the next history); the colour and
    /// depth views must be in the general layout.
    void RecordTaa(vk::CommandBuffer cmdbuf, vk::ImageView color, vk::ImageView depth);
    /// Sharpens `target` (general layout; `output_image` unless ldr) by the setting `sharpness` - 1.
    void ExtraSharpen(vk::CommandBuffer cmdbuf, vk::Image target, bool ldr, u32 w, u32 h);
    /// An input image of a reconstruction, as FSR 3.1 is told of it.
    struct Input {
        vk::Image image{};
        vk::Format format{};
        vk::ImageUsageFlags usage{};
    };
    /// The FSR 3.1 description of one reconstruction of `color` and `depth` (w x h) into
    /// `output_image` (ow x oh); `mask`: the reactive mask is used. Counts the frame.
    FfxVkPortableUpscaleDispatchInfo Fsr3Dispatch(vk::CommandBuffer cmdbuf, const Input& color, const Input& depth,
                                                  u32 w, u32 h, u32 ow, u32 oh, float frame_ms, bool mask,
                                                  const Input* output = nullptr);
    /// Validates and records that description through the context; false (with `failed` set and
    /// its line printed) when it is refused or cannot be recorded.
    /// `output` replaces `output_image` (the scaled path writes the UI image).
    bool RecordFsr3(vk::CommandBuffer cmdbuf, const Input& color, const Input& depth, u32 w, u32 h, u32 ow, u32 oh,
                    float frame_ms, bool mask, const Input* output = nullptr);
    /// Writes `output_image` (ow x oh) into the game's scene colour through `color_view` (general
    /// layout, compute reads and writes); `mask`: a reactive mask was used this frame.
    void RecordMerge(vk::CommandBuffer cmdbuf, vk::ImageView color_view, u32 ow, u32 oh, bool mask);
    /// The merge pass's mode: 1 shows the reactive mask, 2 the motion, 0 the picture.
    static u32 MergeMode(bool mask);

    /// One FSR 4 reconstruction of `color` and `depth` (w x h) into `output_image` (ow x oh); on a
    /// failure for good the upscaler falls back to FSR 3.1 for the rest of the run.
    bool RecordFsr4(vk::CommandBuffer cmdbuf, const Fsr4Upscaler::Image& color, const Fsr4Upscaler::Image& depth, u32 w,
                    u32 h, u32 ow, u32 oh, float frame_ms);
    /// One DLSS reconstruction; (re)creates the feature for these sizes first. Any failure falls
    /// back to FSR 3.1 for the rest of the run.
    bool RecordDlss(vk::CommandBuffer cmdbuf, const Dlss::Resource& color, const Dlss::Resource& depth, u32 w, u32 h,
                    u32 ow, u32 oh, float frame_ms, bool hdr);
    /// Makes the game-path passes once: Torquen's motion and merge, the Halvaris velocity pass.
    void CreateTqPipelines();
    /// The velocity pass: `motion_view` (w x h) from the game's velocity target `velocity`, both
    /// in the general layout.
    void RecordHvMotion(vk::CommandBuffer cmdbuf, vk::ImageView velocity, u32 w, u32 h);
    /// Hands this frame's depth, motion and camera to the frame generator.
    void CaptureFrameGen();
    /// Hands the picture before the UI (an 8-bit RGBA or BGRA target) to the frame generator.
    void CaptureHudless(Common::SlotId color);
    /// The same from the UI image, in the UI phase.
    void CaptureHudlessUi();
    /// Prints "Upscaler: <what> invalid:" with the name of every set issue bit.
    static void PrintIssues(const char* what, u64 issues);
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
    /// Calls `on_dispatch` first when a test installed it.
    void OnDispatch(u64 hash);
    std::function<void(u64)> on_dispatch;
    /// Records one reconstruction of `scene_color` and merges it into that image.
    void Run();

    /// Before every draw with one colour target: recognises the start of the UI phase and keeps the
    /// UI depth current.
    void OnDraw(u64 vs_hash, Common::SlotId color, Common::SlotId depth, bool native_viewport);
    /// (Re)creates the UI colour and depth images when a size or format changed.
    void EnsureUiResources(u32 w, u32 h, vk::Format color, vk::Format depth);
    /// The UI depth for game depth target `depth_id`: its copy when the device can blit it, else the
    /// far plane.
    void PrepareUiDepth(Common::SlotId depth_id);
    /// The scene reconstructed at the output size into the UI image; enters the UI phase on success.
    void RunScaled();
    /// The finished picture `color_id` scaled linearly into the UI image; enters the UI phase.
    void RunUiOnly(Common::SlotId color_id, Common::SlotId depth_id);
    /// Whether the first colour attachment `color` is replaced by `target`.
    bool RedirectColor(Common::SlotId color, const VideoCore::ImageViewInfo& view_info, Target& target);
    /// Whether the depth attachment `depth` is replaced by `target`.
    bool RedirectDepth(Common::SlotId depth, Target& target);
    /// Whether a sampled image's `view` and `layout` were replaced.
    bool RedirectSampled(Common::SlotId image, const VideoCore::ImageViewInfo& info, vk::ImageView& view,
                         vk::ImageLayout& layout);
    /// A cached view of `image` from `views`.
    vk::ImageView Mirror(vk::Image image, std::vector<MirrorView>& views, vk::Format format,
                         vk::ComponentMapping mapping);
    /// A colour target of w x h is the game's render target at its current size.
    bool RenderTarget(u32 w, u32 h) const {
        if (scaled_session) {
            return w >= render_width && w < render_width + 8 && h >= render_height && h < render_height + 8;
        }
        return w == 1920 && h == 1080;
    }
    /// `RedirectSampled` may replace this image's view.
    bool RedirectsSampled(Common::SlotId image) const {
        return (display_redirect && image == ui_color) || TqComposites(image);
    }
    Redirection RedirectState() const {
        return {ui_phase, display_redirect, done_this_frame, ui_color.index, ui_depth.index};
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
    /// Torquen's TAA resolve: rebuilds motion from the game's buffers and reconstructs in place of
    /// the resolve, or keeps it for the composite draw when the display buffer is larger. True when
    /// taken over; the game's dispatch is recorded after it either way. Asks `run_torquen` instead
    /// when a test installed it.
    bool RunTorquen(const TqInputs& inputs);
    std::function<bool(const TqInputs&)> run_torquen;
    /// One Torquen reconstruction of `color`/`depth` (w x h) into `output_image` (ow x oh) with
    /// `frame_jitter` in place of this frame's jitter.
    bool DispatchTq(vk::CommandBuffer cmdbuf, vk::Image color, vk::ImageView color_view, vk::Image depth,
                    vk::ImageView depth_view, u32 w, u32 h, u32 ow, u32 oh, float frame_ms,
                    std::array<float, 2> frame_jitter);
    /// The late reconstruction at the composite read of `color_id`.
    bool RunTqComposite(Common::SlotId color_id);
    /// A cached R16G16B16A16_SFLOAT view of `output_image` with `mapping`.
    vk::ImageView TqOutputView(vk::ComponentMapping mapping);
    /// Hands the resolve's depth copy and motion to frame generation.
    void CaptureTqFrameGen(vk::CommandBuffer cmdbuf, u32 w, u32 h, bool history_reset);
    /// Milliseconds since the previous frame; `paused` is set for the first frame and after a pause.
    float NextFrameMs(bool* paused = nullptr);
    /// Records the merge of `upscaled` into `scene` (storage, general layout), w x h; `mode` 1
    /// writes the motion of `motion` as colours.
    void RecordTqMerge(vk::CommandBuffer cmdbuf, vk::ImageView upscaled, vk::ImageView scene, vk::ImageView motion,
                       u32 w, u32 h, u32 mode);
    /// A scene of w x h is reconstructed late, at the display size.
    bool TqUpscaling(u32 w, u32 h) const {
        return tq_mode && tq_out_width != 0 && (w < tq_out_width || h < tq_out_height);
    }
    Common::SlotId TqDepth() const {
        return tq_depth;
    }
    bool TqLatePending() const {
        return tq_late.pending;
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
    std::function<bool()> may_record;

    void SetFrameGenerator(FrameGenerator* generator) {
        frame_generator = generator;
    }
    FrameGenerator* GetFrameGenerator() const {
        return frame_generator;
    }

    /// Counts of resource rebuilds and of the GPU waits they took (for tests and benchmarks).
    u32 resource_builds = 0;
    u32 resource_waits = 0;

    std::array<ViewEntry, 6> view_cache{};
    u64 view_uses = 0;
    /// Views the cache made, and evicted views its deferred operations destroyed (for tests).
    u32 views_created = 0;
    std::shared_ptr<std::atomic<u32>> views_destroyed = std::make_shared<std::atomic<u32>>(0);
    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::TextureCache& texture_cache;
    Runtime& runtime;
    CameraMotion& camera_motion;
    SceneTargets& scene_targets;
    int applied_preset = 0;
    int applied_upscaler = 0;
    bool dispatched_last_frame = false;
    bool last_active = false;
    bool last_jitter = false;
    bool enabled = true;
    bool failed = false;
    FrameGenerator* frame_generator = nullptr;
    bool frame_gen_captured = false;
    bool hudless_pending = false;
    u64 trigger_hash = 0x9a9cf8a9;
    bool hv_mode = false;
    u32 hv_output_width = 0;
    u32 hv_output_height = 0;
    bool hv_final_upsample = false;
    bool hv_final_ready = false;
    vk::Format hv_display_view_format{};
    bool hv_display_pending = false;
    Common::SlotId hv_display_depth{};
    Common::SlotId hv_display_velocity{};
    float hv_display_jitter[2]{};
    u32 hv_display_width = 0;
    Common::SlotId hv_velocity{};
    bool tq_mode = false;
    Common::SlotId tq_depth{};
    Common::SlotId tq_object_ids{};
    Common::SlotId tq_color{};
    float tq_near = 0.02f;
    float tq_vertical_fov = 1.0472f;
    u32 tq_out_width = 0;
    u32 tq_out_height = 0;
    u32 tq_scene_width = 0;
    u32 tq_scene_height = 0;
    bool tq_jitter_due = false;
    u32 tq_scan_left = 0;
    u32 tq_resets = 0;
    u32 tq_dispatches = 0;
    TqLate tq_late;
    std::vector<MirrorView> tq_output_views;
    vk::UniqueDescriptorSetLayout tq_motion_desc_layout;
    vk::UniquePipelineLayout tq_motion_pipeline_layout;
    vk::UniquePipeline tq_motion_pipeline;
    vk::UniqueDescriptorSetLayout tq_merge_desc_layout;
    vk::UniquePipelineLayout tq_merge_pipeline_layout;
    vk::UniquePipeline tq_merge_pipeline;
    Common::SlotId scene_color{};
    bool done_this_frame = false;
    u32 preset_file_frames = 0;
    int applied_output = -1;
    bool snapshot_taken = false;
    bool opaque_valid = false;
    bool mask_ready = false;
    float jitter[2]{};
    u32 jitter_index = 0;
    bool reset = true;
    u64 frame_id = 0;
    std::chrono::steady_clock::time_point last_frame{};
    /// Tests set a clock of their own for the frame time (null: the steady clock).
    std::chrono::steady_clock::time_point (*clock_for_tests)() = nullptr;
    u32 width = 0;
    u32 height = 0;
    u32 out_width = 0;
    u32 out_height = 0;
    bool context_hdr = true;
    u32 target_width = 1920;
    u32 target_height = 1080;
    u64 ui_trigger_vs = 0x34e8a281;
    Common::SlotId ldr_target{};
    Common::SlotId ui_color{};
    Common::SlotId ui_depth{};
    bool ui_phase = false;
    bool display_redirect = false;
    bool ui_read_barrier = false;
    VideoCore::UniqueImage ui_image;
    VideoCore::UniqueImage ui_depth_image;
    std::vector<MirrorView> ui_views;
    std::mutex display_mutex;
    std::unordered_map<u64, DisplayImage> displays;
    /// UI images made, and host buffers made (for tests).
    u32 ui_builds = 0;
    u32 display_builds = 0;
    vk::UniqueImageView ui_depth_view;
    bool depth_blit = false;
    bool scaled_session = false;
    u32 ui_width = 0;
    u32 ui_height = 0;
    u32 render_width = 1920;
    u32 render_height = 1080;
    vk::Format ui_format{};
    vk::Format ui_depth_format{};
    FfxVkPortableUpscaleContext* context = nullptr;
    bool resources_ready = false;
    bool resources_fsr4 = false;
    bool resources_taa = false;
    std::unique_ptr<Fsr4Upscaler> fsr4;
    bool fsr4_failed = false;
    bool dlss_failed = false;
    VideoCore::UniqueImage motion_image;
    VideoCore::UniqueImage output_image;
    vk::UniqueImageView motion_view;
    VideoCore::UniqueImage depth_copy_image;
    vk::UniqueImageView depth_copy_view;
    bool fg_ready = false;
    u32 fg_display_draws = 0;
    vk::UniqueImageView output_view;
    VideoCore::UniqueImage opaque_image;
    VideoCore::UniqueImage reactive_image;
    vk::UniqueImageView opaque_view;
    vk::UniqueImageView reactive_view;
    vk::UniqueDescriptorSetLayout reactive_desc_layout;
    vk::UniquePipelineLayout reactive_pipeline_layout;
    vk::UniquePipeline reactive_pipeline;
    vk::UniqueDescriptorSetLayout merge_desc_layout;
    vk::UniquePipelineLayout merge_pipeline_layout;
    vk::UniquePipeline merge_pipeline;
    std::array<VideoCore::UniqueImage, 2> taa_history;
    std::array<vk::UniqueImageView, 2> taa_history_views;
    u32 taa_next = 0;
    vk::UniqueSampler taa_sampler;
    vk::UniqueDescriptorSetLayout taa_desc_layout;
    vk::UniquePipelineLayout taa_pipeline_layout;
    vk::UniquePipeline taa_pipeline;
    vk::UniqueDescriptorSetLayout taa_sharpen_desc_layout;
    vk::UniquePipelineLayout taa_sharpen_pipeline_layout;
    vk::UniquePipeline taa_sharpen_pipeline;
    vk::UniquePipeline taa_sharpen_ldr_pipeline;
    VideoCore::UniqueImage extra_sharpen_image;
    vk::UniqueImageView extra_sharpen_view;
    u32 extra_sharpen_width = 0;
    u32 extra_sharpen_height = 0;
    vk::UniqueImageView ui_storage_view;
    vk::UniqueDescriptorSetLayout hv_motion_desc_layout;
    vk::UniquePipelineLayout hv_motion_pipeline_layout;
    vk::UniquePipeline hv_motion_pipeline;
    /// The last FSR 4 problem text shown (its published copy), or null.
    const char* fsr4_problem_shown = nullptr;

private:
    // Read once, at construction: the preset file's path, Torquen's jitter scale and reset rule.
    std::string preset_file;
    float tq_jitter_scale = 1.0f;
    bool tq_reset_per_draw = false;
    /// `KQ_HV_UPSCALE_TRACE`: scene-colour lines left to print.
    u32 hv_trace_left = 0;
    bool hv_skip_printed = false;
    bool hv_motion_printed = false;

    /// The size of the scene colour image and what the reactive passes render and output.
    struct ReactiveSizes {
        u32 render_width, render_height, output_width, output_height;
        bool hdr;
        bool reduced;
    };
    ReactiveSizes SizesOf(const VideoCore::Image& color) const;
    /// The dump batches of a reconstruction at the UI trigger: `color` and `depth` as read (w x h),
    /// motion, output (ow x oh), the TAA history pair with diagnostics, the object motion.
    void DumpReconstruction(vk::CommandBuffer cmdbuf, int frame, vk::Image color, vk::Image depth, u32 w, u32 h,
                            u32 ow, u32 oh, bool taa);
    /// Torquen's motion pass over `tq_inputs` into `motion` (and the depth copy), w x h.
    void RecordTqMotion(vk::CommandBuffer cmdbuf, vk::ImageView motion, u32 w, u32 h);
    /// The resolve being taken over: its buffers, the g-buffer views, the targets' formats and usage.
    TqInputs tq_inputs{};
    vk::ImageView tq_ids_view{};
    vk::ImageView tq_depth_view{};
    vk::Format tq_color_format{};
    vk::Format tq_depth_format{};
    vk::ImageUsageFlags tq_color_usage{};
    vk::ImageUsageFlags tq_depth_usage{};
    /// The UI image's barrier to colour-attachment use after `stage`/`access`.
    void UiToAttachment(vk::CommandBuffer cmdbuf, vk::PipelineStageFlags2 stage, vk::AccessFlags2 access);
    /// Image of `format` and `usage` with its colour view, named `name`.
    void MakeImage(VideoCore::UniqueImage& image, vk::UniqueImageView& view, vk::Format format, u32 w, u32 h,
                   vk::ImageUsageFlags usage, const char* name);
    /// Tells whether upscaler `u` with INT8 support would run FSR 4, DLSS or neither.
    bool Fsr4Runs(int u) const;
    bool DlssRuns(int u) const;
};

} // namespace Vulkan
