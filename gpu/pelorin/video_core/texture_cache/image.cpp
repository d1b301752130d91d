#include "video_core/texture_cache/image.h"

#include <utility>

#include "shim/common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {

UniqueImage::UniqueImage(vk::Device device_, VmaAllocator allocator_) : device{device_}, allocator{allocator_} {}

UniqueImage::~UniqueImage() {
    Destroy();
}

UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : device{other.device}, allocator{other.allocator}, allocation{std::exchange(other.allocation, nullptr)},
      image{std::exchange(other.image, nullptr)}, image_ci{other.image_ci},
      size_bytes{std::exchange(other.size_bytes, 0)} {}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        Destroy();
        device = other.device;
        allocator = other.allocator;
        allocation = std::exchange(other.allocation, nullptr);
        image = std::exchange(other.image, nullptr);
        image_ci = other.image_ci;
        size_bytes = std::exchange(other.size_bytes, 0);
    }
    return *this;
}

void UniqueImage::Create(const vk::ImageCreateInfo& info) {
    const bool created = TryCreate(info);
    ASSERT_MSG(created, "Failed allocating image with error {}", vk::to_string(vk::Result::eErrorOutOfDeviceMemory));
}

bool UniqueImage::TryCreate(const vk::ImageCreateInfo& info) {
    Destroy();
    image_ci = info;
    const VkImageCreateInfo& raw_ci = static_cast<const VkImageCreateInfo&>(image_ci);
    VmaAllocationCreateInfo alloc_ci{
        .flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
    };
    VkImage raw_image = VK_NULL_HANDLE;
    VmaAllocationInfo alloc_info{};
    VkResult result = vmaCreateImage(allocator, &raw_ci, &alloc_ci, &raw_image, &allocation, &alloc_info);
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        // Past the budget once: the driver may still find room.
        alloc_ci.flags &= ~VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        result = vmaCreateImage(allocator, &raw_ci, &alloc_ci, &raw_image, &allocation, &alloc_info);
        if (result == VK_SUCCESS) {
            Vulkan::NoteOverBudget("image");
        }
    }
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        allocation = nullptr;
        return false;
    }
    ASSERT_MSG(result == VK_SUCCESS, "Failed allocating image with error {}",
               vk::to_string(static_cast<vk::Result>(result)));
    image = vk::Image{raw_image};
    size_bytes = alloc_info.size;
    return true;
}

void UniqueImage::Destroy() {
    if (image) {
        vmaDestroyImage(allocator, static_cast<VkImage>(image), allocation);
    }
    image = nullptr;
    allocation = nullptr;
    size_bytes = 0;
}

} // namespace VideoCore
