/*
 * Turns a surface's formats, modes and limits into a swapchain and drives the acquire and present
 * cycle on it. Format and present mode are chosen once, in the constructor; extent, image count,
 * transform and alpha are queried again whenever Create rebuilds, which replaces images, views and
 * semaphores together. AcquireNextImage signals the semaphore picked by `frame_index`, Present
 * waits on the one picked by `image_index`, and only Present advances `frame_index`. Both note a
 * stale swapchain in `needs_recreation`, which stays set until Create runs with a real size.
 */
#include "video_core/renderer_vulkan/vk_swapchain.h"

#include <algorithm>
#include <limits>

#include "shim/common/assert.h"
#include "shim/core/emulator_settings.h"
#include "shim/dellmast_settings.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

// Works on the list alone; FindPresentFormat does the query and stores the result. The HDR answer
// is settled first, so it is also returned when the SDR format comes from the UNDEFINED case.
SurfaceFormatChoice ChooseSurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats, bool hdr_allowed) {
    SurfaceFormatChoice choice{};
    choice.supports_hdr = hdr_allowed && std::find(formats.begin(), formats.end(), SURFACE_FORMAT_HDR) != formats.end();
    // A list led by UNDEFINED means the surface has no preference, so a pair may be picked freely.
    // The emptiness test has to come first, because `front()` of an empty span is undefined
    // behaviour.
    if (!formats.empty() && formats.front().format == vk::Format::eUndefined) {
        choice.format = {vk::Format::eR8G8B8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};
        return choice;
    }
    const auto it = std::find_if(formats.begin(), formats.end(), [](const vk::SurfaceFormatKHR& entry) {
        return entry.format == vk::Format::eB8G8R8A8Unorm || entry.format == vk::Format::eR8G8B8A8Unorm;
    });
    // An empty list ends here too, since the search then returns `end()` at once.
    if (it == formats.end()) {
        UNREACHABLE_MSG("Unable to find required swapchain format!");
    }
    // The whole entry is taken, not just its format: Vulkan wants a format and colour space that
    // the surface offers as a pair.
    choice.format = *it;
    return choice;
}

vk::PresentModeKHR ChoosePresentMode(std::string_view requested, std::span<const vk::PresentModeKHR> available) {
    // Preset, so that an unknown name ends up here as well. "fifo" in lower case matches no
    // branch: it logs the error, asks for Mailbox, and gets FIFO only if Mailbox is not in
    // `available`.
    vk::PresentModeKHR mode = vk::PresentModeKHR::eMailbox;
    if (requested == "Fifo") {
        mode = vk::PresentModeKHR::eFifo;
    } else if (requested == "Immediate") {
        mode = vk::PresentModeKHR::eImmediate;
    } else if (requested != "Mailbox") {
        LOG_ERROR(Render_Vulkan, "Unknown present mode {}, defaulting to Mailbox.", requested);
    }
    if (std::find(available.begin(), available.end(), mode) == available.end()) {
        LOG_WARNING(Render, "Requested present mode {} is not supported, falling back to {}.", vk::to_string(mode),
                    vk::to_string(vk::PresentModeKHR::eFifo));
        // FIFO is the one mode Vulkan requires a presentable surface to support, so it needs no
        // search of its own.
        mode = vk::PresentModeKHR::eFifo;
    }
    return mode;
}

SurfaceProperties ChooseSurfaceProperties(const vk::SurfaceCapabilitiesKHR& capabilities, u32 width, u32 height,
                                          bool frame_generation) {
    SurfaceProperties props{};
    // A surface with a fixed size wins over the request, so the extent can differ from the `width`
    // and `height` the swapchain remembers.
    props.extent = capabilities.currentExtent;
    if (capabilities.currentExtent.width == std::numeric_limits<u32>::max()) {
        // The surface takes its size from the swapchain: limit first, then raise, so that a
        // driver with min above max still gets a size it accepts as a minimum.
        props.extent.width = std::max(std::min(width, capabilities.maxImageExtent.width),
                                      capabilities.minImageExtent.width);
        props.extent.height = std::max(std::min(height, capabilities.maxImageExtent.height),
                                       capabilities.minImageExtent.height);
    }
    // With a minimum of 2 and frame generation on this asks for 4 images; a maximum of 3 cuts that
    // to 3, while a maximum of 0 means no limit and leaves 4.
    props.image_count = capabilities.minImageCount + (frame_generation ? 2 : 1);
    if (capabilities.maxImageCount != 0) {
        props.image_count = std::min(props.image_count, capabilities.maxImageCount);
    }
    props.transform = (capabilities.supportedTransforms & vk::SurfaceTransformFlagBitsKHR::eIdentity)
                          ? vk::SurfaceTransformFlagBitsKHR::eIdentity
                          : capabilities.currentTransform;
    props.composite_alpha = (capabilities.supportedCompositeAlpha & vk::CompositeAlphaFlagBitsKHR::eOpaque)
                                ? vk::CompositeAlphaFlagBitsKHR::eOpaque
                                : vk::CompositeAlphaFlagBitsKHR::eInherit;
    return props;
}

// The surface comes first because both queries take it, and Create needs the format and mode they
// store. For a window of size 0 Create returns early: `swapchain` stays null and
// `needs_recreation` keeps its initial true, so AcquireNextImage refuses until a later Create
// succeeds.
Swapchain::Swapchain(const Instance& instance_, const Frontend::WindowSDL& window_)
    : instance{instance_}, window{window_} {
    surface = CreateSurface(instance.GetInstance(), window);
    FindPresentFormat();
    FindPresentMode();
    Create(static_cast<u32>(window.GetWidth()), static_cast<u32>(window.GetHeight()));
}

Swapchain::~Swapchain() {
    // Vulkan requires the swapchain to be gone before its surface is destroyed.
    Destroy();
    instance.GetInstance().destroySurfaceKHR(surface);
}

bool Swapchain::Create(u32 width_, u32 height_) {
    if (width_ == 0 || height_ == 0) {
        // No swapchain can have a zero extent; the old one (if any) stays until a real size comes.
        return false;
    }
    // Kept even when the surface dictates another extent, as SetHDR recreates with these values.
    width = width_;
    height = height_;
    needs_recreation = false;
    // The old swapchain goes before the new one is made, which is why `oldSwapchain` below is
    // null: a surface cannot serve two swapchains that are both in use.
    Destroy();
    SetSurfaceProperties();

    const vk::SurfaceFormatKHR format = needs_hdr ? SURFACE_FORMAT_HDR : surface_format;
    // Full-screen exclusive mode is a Win32 surface feature: the instance never offers it here,
    // so there is nothing to chain and the window system decides.
    const u32 queue_family = instance.GetPresentQueueFamilyIndex();
    // `image_count` is only a minimum here; the driver may create more, and SetupImages then
    // stores the real number. With exclusive sharing Vulkan ignores the queue family fields.
    const vk::SwapchainCreateInfoKHR swapchain_ci{
        .surface = surface,
        .minImageCount = image_count,
        .imageFormat = format.format,
        .imageColorSpace = format.colorSpace,
        .imageExtent = extent,
        .imageArrayLayers = 1,
        .imageUsage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                      vk::ImageUsageFlagBits::eColorAttachment,
        .imageSharingMode = vk::SharingMode::eExclusive,
        .queueFamilyIndexCount = 1,
        .pQueueFamilyIndices = &queue_family,
        .preTransform = transform,
        .compositeAlpha = composite_alpha,
        .presentMode = present_mode,
        .clipped = true,
        .oldSwapchain = nullptr,
    };
    auto [result, handle] = instance.GetDevice().createSwapchainKHR(swapchain_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain: {}", vk::to_string(result));
    swapchain = handle;

    // This order matters: RefreshSemaphores sizes its vectors from the `image_count` that
    // SetupImages has just corrected.
    SetupImages();
    RefreshSemaphores();
    return true;
}

bool Swapchain::Recreate(u32 width_, u32 height_) {
    if (width_ == 0 || height_ == 0) {
        return false;
    }
    LOG_DEBUG(Render_Vulkan, "Recreate the swapchain: width={} height={} HDR={}", width_, height_, needs_hdr);
    return Create(width_, height_);
}

bool Swapchain::AcquireNextImage() {
    if (!swapchain || needs_recreation) {
        // Acquiring now would hand out an image the caller never presents, leaving a pending
        // signal on a semaphore that the recreation destroys.
        return false;
    }
    // Waits without a timeout and passes no fence, so the semaphore alone tells when the image may
    // be written. Rendering into the image has to wait on GetImageAcquiredSemaphore before Present
    // moves `frame_index` on.
    const vk::Result result = instance.GetDevice().acquireNextImageKHR(
        swapchain, std::numeric_limits<u64>::max(), image_acquired[frame_index], nullptr, &image_index);
    switch (result) {
    case vk::Result::eSuccess:
        return true;
    case vk::Result::eSuboptimalKHR:
        // Acquired: it must be presented so that its semaphore is consumed before a recreation.
        needs_recreation = true;
        return true;
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorSurfaceLostKHR:
    case vk::Result::eErrorUnknown:
        // No image was acquired and the semaphore was not signalled. `frame_index` stays where it
        // is.
        needs_recreation = true;
        return false;
    case vk::Result::eErrorDeviceLost:
        // Reported before the fall through, because the default case stops the process.
        instance.ReportDeviceLost("swapchain acquire"); // the breadcrumb report
        [[fallthrough]];
    default:
        LOG_CRITICAL(Render_Vulkan, "Swapchain acquire returned unknown result {}", vk::to_string(result));
        UNREACHABLE();
    }
}

bool Swapchain::Present() {
    // This semaphore belongs to the image, not to the frame. An image can only be acquired again
    // after its earlier presentation, so its semaphore has been waited on by then; one picked by
    // `frame_index` would give no such assurance.
    const vk::Semaphore wait = present_ready[image_index];
    const vk::PresentInfoKHR present_info{
        .waitSemaphoreCount = 1,
        .pWaitSemaphores = &wait,
        .swapchainCount = 1,
        .pSwapchains = &swapchain,
        .pImageIndices = &image_index,
    };
    const vk::Result result = instance.GetPresentQueue().presentKHR(present_info);
    switch (result) {
    case vk::Result::eSuccess:
        break;
    case vk::Result::eSuboptimalKHR:
    case vk::Result::eErrorOutOfDateKHR:
        // A stale swapchain is a normal event, for example after a resize, and only asks for a
        // rebuild; other failures stop in the assertion.
        needs_recreation = true;
        break;
    default:
        ASSERT_MSG(false, "Swapchain presentation failed: {}", vk::to_string(result));
    }
    // With 3 images there are 8 acquire semaphores, so the index runs from 0 to 7 and then returns
    // to 0.
    frame_index = (frame_index + 1) % static_cast<u32>(image_acquired.size());
    // Also false after a successful presentation when the acquisition had reported the image as
    // suboptimal.
    return !needs_recreation;
}

void Swapchain::SetHDR(bool hdr) {
    if (hdr == needs_hdr) {
        return;
    }
    Scheduler::WaitDeviceIdle(instance.GetDevice(), "HDR change");
    // Set before Recreate, since Create picks the swapchain format and SetupImages the view format
    // from it.
    needs_hdr = hdr;
    Recreate(width, height);
}

void Swapchain::FindPresentFormat() {
    const vk::PhysicalDevice physical = instance.GetPhysicalDevice();
    std::vector<vk::SurfaceFormatKHR> formats;
    vk::Result result;
    // Asks for the count, then for the entries. If the list grew in between, the second call
    // returns eIncomplete and both are repeated; if it shrank, the second resize drops the unused
    // tail. A failed count query leaves the loop and ends in the assertion.
    do {
        u32 count = 0;
        result = physical.getSurfaceFormatsKHR(surface, &count, nullptr);
        if (result != vk::Result::eSuccess) {
            break;
        }
        formats.resize(count);
        result = physical.getSurfaceFormatsKHR(surface, &count, formats.data());
        formats.resize(count);
    } while (result == vk::Result::eIncomplete);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface formats: {}", vk::to_string(result));

    const SurfaceFormatChoice choice = ChooseSurfaceFormat(formats, EmulatorSettingsImpl::IsHdrAllowed());
    surface_format = choice.format;
    supports_hdr = choice.supports_hdr;
}

void Swapchain::FindPresentMode() {
    auto [result, modes] = instance.GetPhysicalDevice().getSurfacePresentModesKHR(surface);
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render, "Failed to query available present modes, falling back to Fifo as guaranteed supported "
                          "option.");
        // A failed query is not fatal here, unlike the format query, because FIFO can be used
        // without seeing the list.
        present_mode = vk::PresentModeKHR::eFifo;
        return;
    }
    present_mode = ChoosePresentMode(EmulatorSettingsImpl::GetPresentMode(), modes);
}

void Swapchain::SetSurfaceProperties() {
    auto [result, capabilities] = instance.GetPhysicalDevice().getSurfaceCapabilitiesKHR(surface);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface capabilities: {}", vk::to_string(result));
    // The frame generation setting is read at each rebuild, so a change alters the image count
    // only when the swapchain is next created.
    const SurfaceProperties props =
        ChooseSurfaceProperties(capabilities, width, height, KqSettings::Get().frame_gen.load() != 0);
    extent = props.extent;
    image_count = props.image_count;
    transform = props.transform;
    composite_alpha = props.composite_alpha;
}

void Swapchain::SetupImages() {
    const vk::Device device = instance.GetDevice();
    auto [result, new_images] = device.getSwapchainImagesKHR(swapchain);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain images: {}", vk::to_string(result));
    // The images belong to the swapchain and vanish with it; only the views made below are
    // destroyed by Destroy.
    images = std::move(new_images);
    image_count = static_cast<u32>(images.size());
    images_view.resize(image_count);

    // Must be the format Create gave the swapchain, or the views would not match their images.
    const vk::Format view_format = needs_hdr ? SURFACE_FORMAT_HDR.format : surface_format.format;
    for (u32 i = 0; i < image_count; ++i) {
        if (images_view[i]) {
            device.destroyImageView(images_view[i]);
        }
        const vk::ImageViewCreateInfo view_ci{
            .image = images[i],
            .viewType = vk::ImageViewType::e2D,
            .format = view_format,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
        auto [view_result, view] = device.createImageView(view_ci);
        ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to create image view: {}", vk::to_string(view_result));
        images_view[i] = view;
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, images[i], "Swapchain Image {}", i);
        SetObjectName(device, images_view[i], "Swapchain ImageView {}", i);
    }
}

void Swapchain::RefreshSemaphores() {
    const vk::Device device = instance.GetDevice();
    // Sized above the image count because an acquire semaphore is chosen before the image is
    // known: 3 images give 8 of these and 3 present semaphores.
    image_acquired.resize(2 * image_count + 2);
    present_ready.resize(image_count);
    frame_index = 0;
    for (vk::Semaphore& semaphore : image_acquired) {
        auto [result, handle] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image acquired semaphore: {}",
                   vk::to_string(result));
        semaphore = handle;
    }
    for (vk::Semaphore& semaphore : present_ready) {
        auto [result, handle] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create present ready semaphore: {}",
                   vk::to_string(result));
        semaphore = handle;
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, image_acquired[i], "Swapchain Semaphore: image_acquired {}", i);
        SetObjectName(device, present_ready[i], "Swapchain Semaphore: present_ready {}", i);
    }
}

void Swapchain::Destroy() {
    const vk::Device device = instance.GetDevice();
    // Views, swapchain and semaphores may still be used by submitted work, so the wait must
    // precede the first destroy call.
    Scheduler::WaitDeviceIdle(device, "swapchain rebuild");
    for (const vk::ImageView view : images_view) {
        device.destroyImageView(view);
    }
    images_view.clear();
    if (swapchain) {
        device.destroySwapchainKHR(swapchain);
        // Null makes a second Destroy skip this step and AcquireNextImage refuse. With empty
        // vectors and a null handle the whole method does nothing but wait, as on the first
        // Create.
        swapchain = nullptr;
    }
    for (const vk::Semaphore semaphore : image_acquired) {
        device.destroySemaphore(semaphore);
    }
    for (const vk::Semaphore semaphore : present_ready) {
        device.destroySemaphore(semaphore);
    }
    image_acquired.clear();
    present_ready.clear();
}

} // namespace Vulkan
