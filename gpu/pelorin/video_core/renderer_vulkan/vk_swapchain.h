// The swapchain on the game window's surface: format, present mode, image count and extent, the
// image views, and the two rings of binary semaphores around every acquired image.
//
// Threads: no lock of its own. The owner (the presenter) serialises every call: construction and
// destruction with the presenter, `SetHDR`, `AcquireNextImage`, `Present` and `Recreate` on the
// present thread. `Present` does not take `Scheduler::submit_mutex`; the caller holds it around the
// call. Every recreation (and `SetHDR`) waits for the device to go idle before it destroys anything,
// taking `Scheduler::submit_mutex` for the wait, while other threads submit: the caller must not
// hold it then.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Frontend {
class WindowSDL;
}

namespace Vulkan {

class Instance;

/// The swapchain's format and colour space whenever HDR10 output is on.
inline constexpr vk::SurfaceFormatKHR SURFACE_FORMAT_HDR{
    .format = vk::Format::eA2B10G10R10UnormPack32,
    .colorSpace = vk::ColorSpaceKHR::eHdr10St2084EXT,
};

struct SurfaceFormatChoice {
    vk::SurfaceFormatKHR format;
    bool supports_hdr;
};

/// The SDR format from the surface's list (in the driver's order, the first 8-bit RGBA or BGRA
/// UNORM entry; R8G8B8A8_UNORM for a list that starts with UNDEFINED), and whether the exact
/// HDR10 pair is offered and allowed. A list without such a format stops the process.
SurfaceFormatChoice ChooseSurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats, bool hdr_allowed);

/// The present mode named by `requested` ("Fifo", "Immediate" or "Mailbox", case-sensitive; any
/// other name logs an error and means Mailbox), or FIFO when the surface lacks it.
vk::PresentModeKHR ChoosePresentMode(std::string_view requested, std::span<const vk::PresentModeKHR> available);

struct SurfaceProperties {
    vk::Extent2D extent;
    u32 image_count;
    vk::SurfaceTransformFlagBitsKHR transform;
    vk::CompositeAlphaFlagBitsKHR composite_alpha;
};

/// What a swapchain of the requested size gets on a surface with these capabilities: the current
/// extent, or the request clamped to the limits when the surface lets the swapchain decide; one
/// image above the minimum (two with frame generation), capped by a maximum that is not 0;
/// identity transform and opaque alpha when supported.
SurfaceProperties ChooseSurfaceProperties(const vk::SurfaceCapabilitiesKHR& capabilities, u32 width, u32 height,
                                          bool frame_generation);

class Swapchain {
public:
    /// Creates the window's surface, chooses format and present mode (`KQ_PRESENT_MODE`, read
    /// here only) and creates the first swapchain at the window's size (none while it is 0).
    Swapchain(const Instance& instance, const Frontend::WindowSDL& window);
    ~Swapchain();

    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    /// Builds a new swapchain of the requested size; the previous one is destroyed first. A zero
    /// width or height (a minimised window) changes nothing and returns false.
    bool Create(u32 width, u32 height);
    /// Logs "Recreate the swapchain: ..." and creates; false (and no line) for a zero size.
    bool Recreate(u32 width, u32 height);

    /// Acquires the next image into `image_index`. False when the caller must recreate first: the
    /// driver said so, or an earlier call did (then nothing is acquired). A suboptimal image is
    /// still acquired and returned as usable, so that it is presented and its semaphore consumed;
    /// the recreation comes at the next acquisition. A lost device reports and stops.
    bool AcquireNextImage();
    /// Presents the acquired image, waiting on its present-ready semaphore, and advances
    /// `frame_index`. False when the caller must recreate.
    bool Present();

    /// Switches HDR10 output and recreates at the last requested size (nothing when unchanged).
    void SetHDR(bool hdr);

    vk::SurfaceKHR GetSurface() const {
        return surface;
    }
    vk::SwapchainKHR GetHandle() const {
        return swapchain;
    }
    /// The SDR format, even while HDR is on.
    vk::SurfaceFormatKHR GetSurfaceFormat() const {
        return surface_format;
    }
    vk::PresentModeKHR GetPresentMode() const {
        return present_mode;
    }
    vk::Image Image() const {
        return images[image_index];
    }
    vk::ImageView ImageView() const {
        return images_view[image_index];
    }
    u32 GetWidth() const {
        return width;
    }
    u32 GetHeight() const {
        return height;
    }
    vk::Extent2D GetExtent() const {
        return extent;
    }
    u32 GetImageCount() const {
        return image_count;
    }
    u32 GetFrameIndex() const {
        return frame_index;
    }
    u32 GetImageIndex() const {
        return image_index;
    }
    /// Acquired and present-ready semaphores there are (2n+2 and n for n images).
    std::size_t AcquiredSemaphoreCount() const {
        return image_acquired.size();
    }
    std::size_t PresentReadySemaphoreCount() const {
        return present_ready.size();
    }
    vk::Semaphore GetImageAcquiredSemaphore() const {
        return image_acquired[frame_index];
    }
    vk::Semaphore GetPresentReadySemaphore() const {
        return present_ready[image_index];
    }
    bool HasHDR() const {
        return supports_hdr;
    }
    bool GetHDR() const {
        return needs_hdr;
    }
    bool NeedsRecreation() const {
        return needs_recreation;
    }
    bool WaitsForDisplay() const {
        return present_mode == vk::PresentModeKHR::eFifo || present_mode == vk::PresentModeKHR::eFifoRelaxed;
    }

private:
    void FindPresentFormat();
    void FindPresentMode();
    void SetSurfaceProperties();
    void SetupImages();
    void RefreshSemaphores();
    void Destroy();

    const Instance& instance;
    const Frontend::WindowSDL& window;
    vk::SwapchainKHR swapchain{};
    vk::SurfaceKHR surface{};
    vk::SurfaceFormatKHR surface_format{};
    vk::PresentModeKHR present_mode = vk::PresentModeKHR::eFifo;
    vk::Extent2D extent{};
    vk::SurfaceTransformFlagBitsKHR transform = vk::SurfaceTransformFlagBitsKHR::eIdentity;
    vk::CompositeAlphaFlagBitsKHR composite_alpha = vk::CompositeAlphaFlagBitsKHR::eOpaque;
    std::vector<vk::Image> images;
    std::vector<vk::ImageView> images_view;
    std::vector<vk::Semaphore> image_acquired;
    std::vector<vk::Semaphore> present_ready;
    u32 width = 0;
    u32 height = 0;
    u32 image_count = 0;
    u32 image_index = 0;
    u32 frame_index = 0;
    bool needs_recreation = true;
    bool needs_hdr = false;
    bool supports_hdr = false;
};

} // namespace Vulkan
