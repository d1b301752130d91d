// STAND-IN: the least of frame generation, until its back end lands and replaces this unit: frame
// generation is never wanted unless a test installs a double.
#pragma once

#include <unordered_map>
#include <unordered_set>
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <span>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_dlss.h"

namespace VideoCore {
class Image;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;
class SceneTargets;
class FrameGenerator;
class CameraMotion;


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

/// Frame generation as the presenter uses it. Threads: preparation (GPU command thread) and the
/// present step read `Wanted`/`WantedCount`; everything else runs in preparation.
class FrameGenerator {
public:
    struct Output {
        vk::Image image{};
        vk::ImageView view{};
    };

    /// What a test puts in place of the generator: it is asked instead of the settings.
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

    FrameGenerator(const Instance& instance, Scheduler& scheduler);

    /// Whether frame generation is switched on: never without a double.
    bool Wanted() const;
    /// Generated pictures per game frame wanted, 0 to 3.
    u32 WantedCount() const;
    /// The picture before the UI of this frame, or null.
    vk::ImageView Hudless(vk::Format format, vk::Extent2D& size);
    /// Records generation into `cmdbuf`; the outputs are left in GENERAL. Returns how many it filled.
    u32 Generate(vk::CommandBuffer cmdbuf, vk::Image frame, vk::ImageView frame_view, vk::ImageUsageFlags usage,
                 vk::Image hudless, vk::ImageView hudless_view, u32 width, u32 height,
                 std::span<const Output> outputs);
    void Skip();
    void Release();

    /// Starts the capture of this frame's inputs from `depth` (w x h): the view of the motion image
    /// the caller fills, or null when frame generation is off or an argument is 0.
    vk::ImageView BeginCapture(vk::CommandBuffer cmdbuf, vk::ImageView depth, u32 width, u32 height);
    /// Ends the capture; `motion_valid` false restarts the history.
    void EndCapture(vk::CommandBuffer cmdbuf, std::array<float, 2> jitter, bool motion_valid,
                    const FrameGenCamera& camera);
    /// Copies the picture before the UI from `image` (transfer-source layout).
    void CaptureHudless(vk::CommandBuffer cmdbuf, vk::Image image, vk::Format format, u32 width, u32 height);
};

} // namespace Vulkan
