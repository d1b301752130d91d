// Frame generation: the in-between frames the presenter shows between two game frames. The
// temporal upscaler captures the inputs while the frame renders (depth, motion, jitter, camera and
// the picture before the UI); the presenter generates from the finished frame through the FSR 3.1.6
// frame-generation context or DLSS Frame Generation, with the UI composed onto FSR 3.1's frame.
// Failures fall back DLSS -> FSR 3.1 -> off, with a line, a reason text in the settings and a new
// `frame_gen` value. Nothing here submits work.
#pragma once

#include <array>
#include <chrono>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

struct FfxVkFsr3_3_1_6FrameGenerationContext;

namespace Vulkan {

class Instance;
class Scheduler;

/// The camera handed to frame generation with its captured inputs.
struct FrameGenCamera {
    float near_plane = 0;
    float far_plane = 0;
    float vertical_fov = 0;
    bool has_matrices = false;
    std::array<float, 16> view_to_clip{};
    std::array<float, 16> clip_to_prev_clip{};
    std::array<float, 16> prev_clip_to_clip{};
};

/// Threads: `Wanted` and `WantedCount` from any thread (they read the settings); everything else on
/// the thread that records into the draw scheduler.
class FrameGenerator {
public:
    /// One generated frame's target: R8G8B8A8_UNORM, at least the output size, owned by the caller.
    struct Output {
        vk::Image image{};
        vk::ImageView view{};
    };

    /// What a test puts in place of the generator: while installed, it answers every call.
    struct Double {
        virtual ~Double() = default;
        virtual u32 WantedCount() = 0;
        virtual vk::ImageView Hudless(vk::Format format, vk::Extent2D& size) = 0;
        virtual u32 Generate(vk::CommandBuffer cmdbuf, vk::Image frame, vk::ImageView frame_view,
                             vk::Image hudless, vk::ImageView hudless_view, u32 width, u32 height,
                             std::span<const Output> outputs) = 0;
        virtual void Skip() {}
        virtual void Release() {}
        /// The capture of this frame's inputs: the motion view the caller fills, or null.
        virtual vk::ImageView BeginCapture(vk::CommandBuffer, vk::ImageView, u32, u32) {
            return {};
        }
        virtual void EndCapture(vk::CommandBuffer, std::array<float, 2>, bool, const FrameGenCamera&) {}
        virtual void CaptureHudless(vk::CommandBuffer, vk::Image, vk::Format, u32, u32) {}
    };
    /// Installs (or clears with null) the double used by every generator. Before the presenter.
    static void SetDoubleForTests(Double* d);

    static constexpr u32 MaxGenerated = 3;
    /// How colour, hudless and output images are described to both providers.
    static constexpr vk::Format ColorFormat = vk::Format::eR8G8B8A8Unorm;

    FrameGenerator(const Instance& instance, Scheduler& scheduler);
    ~FrameGenerator();
    FrameGenerator(const FrameGenerator&) = delete;
    FrameGenerator& operator=(const FrameGenerator&) = delete;

    /// Whether frame generation is switched on (`frame_gen` not 0).
    bool Wanted() const;
    /// Generated pictures per game frame wanted, 0 to 3.
    u32 WantedCount() const;
    /// The picture before the UI of this frame in a view of `format`'s sRGB choice, or null.
    vk::ImageView Hudless(vk::Format format, vk::Extent2D& size);
    /// Records generation into `cmdbuf` from `frame` (and the hudless frame when both handles are
    /// given), all in the general layout. The outputs written are left in the general layout, visible
    /// to transfer reads. Returns how many it wrote.
    u32 Generate(vk::CommandBuffer cmdbuf, vk::Image frame, vk::ImageView frame_view, vk::ImageUsageFlags usage,
                 vk::Image hudless, vk::ImageView hudless_view, u32 width, u32 height,
                 std::span<const Output> outputs);
    /// A frame without generation.
    void Skip();
    /// Frame generation switched off: frees everything but the pipelines.
    void Release();

    /// Copies `depth` (general layout, w x h) into the depth input and returns the view of the motion
    /// input the caller fills; null when frame generation is off or an argument is null or 0.
    vk::ImageView BeginCapture(vk::CommandBuffer cmdbuf, vk::ImageView depth, u32 width, u32 height);
    /// The motion input image (null before the first capture).
    vk::Image MotionImage() const {
        return motion_image.image;
    }
    /// Ends the capture; `motion_valid` false restarts the history.
    void EndCapture(vk::CommandBuffer cmdbuf, std::array<float, 2> jitter, bool motion_valid,
                    FrameGenCamera camera);
    /// Copies the picture before the UI from `image` (transfer-source layout), once per frame and
    /// only after `EndCapture`.
    void CaptureHudless(vk::CommandBuffer cmdbuf, vk::Image image, vk::Format format, u32 width, u32 height);

    /// The FSR 3.1.6 context in use (null while none), for tests that inspect its frames.
    FfxVkFsr3_3_1_6FrameGenerationContext* Fsr3ContextForTests() const {
        return fsr3;
    }

private:
    using Camera = FrameGenCamera;
    struct Pending {
        u64 frame_id = 0;
        u64 tick = 0;
    };
    struct HudlessView {
        vk::Format format{};
        vk::UniqueImageView view;
    };

    void CreatePipeline();
    void EnsureInputs(u32 width, u32 height);
    void DumpIfRequested(vk::CommandBuffer cmdbuf, vk::Image image, u32 width, u32 height, const char* name);
    void ComposeUi(vk::CommandBuffer cmdbuf, vk::ImageView color_view, vk::ImageView hudless_view,
                   const Output& output, u32 width, u32 height);
    u32 GenerateFsr3(vk::CommandBuffer cmdbuf, vk::Image color, vk::ImageUsageFlags usage, u32 width, u32 height,
                     const Output& output, float frame_ms);
    u32 GenerateDlss(vk::CommandBuffer cmdbuf, vk::Image color, vk::ImageView color_view, vk::Image hudless,
                     vk::ImageView hudless_view, u32 width, u32 height, std::span<const Output> outputs, u32 count);
    void Fail(int provider, const char* reason);
    void RetireFsr3();
    void DestroyFsr3();
    void DestroyInputs();
    void DestroyHudless();

    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::UniqueImage depth_image;
    VideoCore::UniqueImage motion_image;
    vk::UniqueImageView depth_view;
    vk::UniqueImageView motion_view;
    u32 input_width = 0;
    u32 input_height = 0;
    vk::UniqueDescriptorSetLayout desc_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline pipeline;
    vk::UniqueDescriptorSetLayout ui_desc_layout;
    vk::UniquePipelineLayout ui_pipeline_layout;
    vk::UniquePipeline ui_pipeline;
    VideoCore::UniqueImage hudless_image;
    vk::Format hudless_format{};
    u32 hudless_width = 0;
    u32 hudless_height = 0;
    std::vector<HudlessView> hudless_views;
    bool hudless_captured = false;
    bool captured = false;
    std::array<float, 2> capture_jitter{};
    Camera capture_camera{.near_plane = 0.1f, .far_plane = 10000.0f, .vertical_fov = 1.0f};
    bool reset = true;
    int last_provider = 0;
    bool last_hudless = false;
    u32 hudless_changes = 0;
    bool depth_inverted = false;
    std::chrono::steady_clock::time_point last_generate{};
    FfxVkFsr3_3_1_6FrameGenerationContext* fsr3 = nullptr;
    u32 fsr3_width = 0;
    u32 fsr3_height = 0;
    u32 fsr3_render_width = 0;
    u32 fsr3_render_height = 0;
    u64 fsr3_frame_id = 0;
    std::vector<Pending> fsr3_pending; // oldest first; keeps its capacity, so steady frames allocate nothing
};

} // namespace Vulkan
