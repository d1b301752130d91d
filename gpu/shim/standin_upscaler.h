// STAND-IN: the least of the temporal upscaler's display hand-over and of frame generation that
// the presenter calls, until the upscaling and frame-generation subsystems land and replace this
// unit. The upscaler never holds a replacement picture; frame generation is never wanted unless a
// test installs a double.
#pragma once

#include <span>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;
class FrameGenerator;

/// The temporal upscaler as the presenter reaches it (through the rasterizer).
/// Threads: the presenter's constructor and destructor (`SetFrameGenerator`) and frame preparation.
class TemporalUpscaler {
public:
    /// A picture that replaces a display buffer at present time; not owned.
    struct Display {
        vk::Image image{};
        vk::Format format{};
        u32 width{};
        u32 height{};
    };

    void SetFrameGenerator(FrameGenerator* generator) {
        frame_generator = generator;
    }
    FrameGenerator* GetFrameGenerator() const {
        return frame_generator;
    }
    /// True when an output-size picture replaces the buffer at `address`; never here.
    bool DisplayOverride(VAddr address, Display& display);
    /// True when the display picture of texture-cache image `image_id` was reconstructed; never here.
    bool UpscaleHvDisplay(Common::SlotId image_id, Display& display);

private:
    FrameGenerator* frame_generator = nullptr;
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
};

} // namespace Vulkan
