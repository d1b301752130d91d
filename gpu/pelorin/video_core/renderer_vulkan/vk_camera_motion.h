// The game's camera, reconstructed once per frame from its own shader constants, and the compute
// pass that turns the depth buffer and the cameras of this and the previous frame into per-pixel
// motion vectors (object motion taking over where it covers the surface).
//
// Threads: every call comes from the rasterizer's recording path (the GPU command thread, or the
// draw-recording thread when the draw pipe is on) or from frame preparation on the GPU command
// thread, which never runs while draws are recorded. No locks.
#pragma once

#include <array>
#include <memory>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_camera_blocks.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
class Buffer;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class ObjectMotion;
class Runtime;
class Scheduler;

/// 3x4 float matrices stored row by row, transforming column vectors; 4x4 ones row-major.
namespace CameraMath {
/// `a` after `b`: the transform that applies `b` first.
Matrix3x4 Multiply(const Matrix3x4& a, const Matrix3x4& b);
Matrix4 Multiply4(const Matrix4& a, const Matrix4& b);
} // namespace CameraMath

class CameraMotion {
public:
    /// View space has z > 0 in front; `proj` = (P0, P1, A, B): ndc = (P0 x / z, P1 y / z),
    /// depth = A + B / z.
    struct Camera {
        CameraMath::Matrix3x4 view{};
        CameraMath::Matrix3x4 inv_view{}; ///< Its fourth column is the camera position.
        std::array<float, 4> proj{};
        bool valid = false;
    };

    /// The push constants of the motion pass, a GPU interface.
    struct Constants {
        std::array<float, 12> reproject; ///< This frame's view space to the previous frame's.
        std::array<float, 4> proj;
        std::array<float, 4> prev_proj;
        std::array<float, 2> size;
        std::array<float, 2> jitter;
        std::array<float, 2> previous_jitter;
        u32 mode; ///< 1 when the object-motion image is valid.
    };
    static_assert(sizeof(Constants) == 108);

    /// The overlay's colour history: one packed RGBA8 value per pixel up to 3840x2160.
    static constexpr u32 OverlayMaxPixels = 3840 * 2160;
    static constexpr u64 OverlayHistoryBytes = u64{OverlayMaxPixels} * 4;

    /// Reads `KQ_DEBUG_MOTION` and `KQ_UPSCALER`; builds the motion pipeline unless `KQ_UPSCALER`
    /// is "none", and the debug overlay's when `KQ_DEBUG_MOTION` starts with '1'.
    CameraMotion(const Instance& instance, Scheduler& scheduler, VideoCore::TextureCache& texture_cache,
                 Runtime& runtime);
    ~CameraMotion();
    CameraMotion(const CameraMotion&) = delete;
    CameraMotion& operator=(const CameraMotion&) = delete;

    /// The object-motion source; set once after construction, may be disabled.
    void SetObjectMotion(ObjectMotion* source) {
        object_motion = source;
    }
    /// The object-motion image's view when object motion is set and on; else null.
    vk::ImageView ObjectMotionView() const;
    /// The object-motion image when object motion is set and on, has exactly this size and was
    /// written this frame; else null.
    vk::Image ObjectMotionImage(u32 width, u32 height) const;
    /// Whether the display pass keeps the scene depth (Halvaris mode).
    void KeepDepth(bool keep) {
        keep_depth = keep;
    }

    /// An 864-byte constant block of a g-buffer draw; `block` is guest memory, 216 floats.
    void OnConstants(const float* block);
    /// A 128- to 4096-byte constant block of a Halvaris scene draw (at least 32 floats). True when
    /// it holds a camera, even when a camera was already taken this frame.
    bool OnHvConstants(const float* block);
    void OnGBufferPass(Common::SlotId depth) {
        depth_id = depth;
    }
    /// Ends the camera's frame: a frame without an accepted block leaves both cameras invalid.
    /// With the debug overlay on and both cameras valid, paints the motion into `color` first.
    void OnDisplayPass(Common::SlotId color);
    /// At each frame start: the previous jitter takes the current one.
    void SetJitter(const std::array<float, 2>& value) {
        previous_jitter = jitter;
        jitter = value;
    }
    void InvalidateHistory() {
        current.valid = false;
        previous.valid = false;
    }

    bool Enabled() const {
        return debug_overlay || for_upscaler;
    }
    bool Ready() const {
        return current.valid && previous.valid && static_cast<bool>(depth_id);
    }
    Common::SlotId Depth() const {
        return depth_id;
    }
    Common::SlotId ExchangeDisplayDepth(Common::SlotId id) {
        const Common::SlotId old = depth_id;
        depth_id = id;
        return old;
    }
    std::array<u32, 2> RenderSize() const {
        return render_size;
    }
    /// Radians.
    float VerticalFov() const;
    float Near() const;
    /// The far plane of the current projection, or `fallback` for an infinite or implausible one.
    float FarPlane(float fallback) const;
    /// Row-vector 4x4 clip-space transforms for frame generation; false (outputs untouched) unless
    /// both cameras are valid with non-zero P0, P1 and B.
    bool ClipTransforms(CameraMath::Matrix4& view_to_clip, CameraMath::Matrix4& clip_to_prev_clip,
                        CameraMath::Matrix4& prev_clip_to_clip) const;
    /// { current proj, previous proj, the row giving a point's previous view-space z }.
    std::array<std::array<float, 4>, 3> TaaDepthParameters() const;

    /// The motion pass constants for a `width` x `height` target.
    Constants MotionConstants(u32 width, u32 height, u32 mode) const;
    /// Records the motion pass. The caller has the depth image in GENERAL readable by compute and
    /// the motion image (R16G16_SFLOAT) in GENERAL writable by compute, and orders later reads.
    void RecordMotion(vk::CommandBuffer cmdbuf, vk::ImageView depth, vk::ImageView motion, u32 width, u32 height);

    /// The debug overlay over the display image `color` (texture-cache id), recorded into the
    /// draw scheduler; skipped (with one line per run) for images it cannot use.
    void Overlay(Common::SlotId color);
    /// The overlay's view mode from `runtime_disabled_optimizations`: the OptMotionOverlay bits
    /// give 1 to 4 (the lowest set bit wins), none gives 0.
    static u32 OverlayMode(u64 mask);
    enum class OverlaySkip { None, Format, Size };
    /// What the overlay needs to know of its two images.
    struct OverlayImages {
        vk::Format depth;
        bool depth_sampled;
        u32 depth_width;
        u32 depth_height;
        vk::Format color;
        bool color_storage;
        u32 width;
        u32 height;
    };
    /// Whether the overlay can draw over these images: a sampled D32 depth, an R8G8B8A8 Unorm colour
    /// image with storage usage of the same size, and no more pixels than its history holds.
    static OverlaySkip OverlayCheck(const OverlayImages& images);
    /// Records the overlay pass (and prints the camera on every 200th call). The caller has the
    /// depth image in GENERAL readable by compute and the colour image (rgba8, at most
    /// `OverlayMaxPixels`) in GENERAL readable and writable by it.
    void RecordOverlay(vk::CommandBuffer cmdbuf, vk::ImageView depth, vk::Format depth_format, vk::ImageView color,
                       u32 width, u32 height, u32 mode);
    /// Calls of the overlay so far; every 200th prints the camera.
    u64 OverlayCalls() const {
        return overlay_calls;
    }

    const Camera& Current() const {
        return current;
    }
    const Camera& Previous() const {
        return previous;
    }

    bool debug_overlay = false;
    bool for_upscaler = true;

private:
    const Instance& instance;
    // The debug overlay's; the motion pass records into the caller's command buffer.
    Scheduler& scheduler;
    VideoCore::TextureCache& texture_cache;
    Runtime& runtime;
    vk::UniqueDescriptorSetLayout motion_desc_layout;
    vk::UniquePipelineLayout motion_pipeline_layout;
    vk::UniquePipeline motion_pipeline;
    ObjectMotion* object_motion = nullptr;
    Camera current;
    Camera previous;
    bool frame_has_camera = false;
    bool keep_depth = false;
    std::array<float, 2> jitter{};
    std::array<float, 2> previous_jitter{};
    std::array<u32, 2> render_size{};
    Common::SlotId depth_id{};
    struct OverlayWork {
        Constants constants;
        vk::ImageView depth;
        vk::ImageView color;
        vk::Buffer previous;
        vk::Buffer next;
        u32 width;
        u32 height;
    };
    /// The constants and history buffers of one overlay call; flips `frame_index`.
    OverlayWork PrepareOverlay(vk::ImageView depth, vk::Format depth_format, vk::ImageView color, u32 width,
                               u32 height, u32 mode);
    static void RecordOverlayWork(vk::CommandBuffer cmdbuf, vk::Pipeline pipeline, vk::PipelineLayout layout,
                                  const OverlayWork& work);
    void CreateMotion();
    void CreateOverlay();

    vk::UniqueDescriptorSetLayout desc_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline overlay_pipeline;
    std::array<std::unique_ptr<VideoCore::Buffer>, 2> frames;
    u32 frame_index = 0;
    u64 overlay_calls = 0;
};

} // namespace Vulkan
