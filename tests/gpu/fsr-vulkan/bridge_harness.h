// Plain Vulkan helpers for the FSR 3.1.5 bridge tests on lavapipe: host-visible buffers, sampled
// images the test fills, and one command buffer recorded, submitted and waited for at a time.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include <vulkan/vulkan.h>

#include "fsr_vk_device.h"

namespace FsrBridgeTest {

// Wraps the raw Vulkan calls a bridge test needs to put data on the GPU, run one batch of commands
// and look at the result. A test typically creates its buffers and images, records between Begin
// and Submit with ImageBarrier and CopyToBuffer, and reads the bytes back through a HostBuffer
// once Submit has returned. The wrappers hold a reference to the shared device, so it must outlive
// them. Return codes of the Vulkan calls are not looked at here.
inline uint32_t MemoryType(VkPhysicalDevice physical, uint32_t bits, VkMemoryPropertyFlags flags) {
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(physical, &properties);
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        // A type qualifies only if the resource allows it and it has all the requested flags, not
        // just one of them. With bits 0b1010, for example, only types 1 and 3 are considered, and
        // the lower index wins.
        if ((bits & (1u << i)) != 0 && (properties.memoryTypes[i].propertyFlags & flags) == flags) {
            return i;
        }
    }
    return 0;
}

/// A host-visible, coherent buffer, mapped for its whole life.
struct HostBuffer {
    // The order is fixed by Vulkan: the memory requirements come from the created buffer, and the
    // memory must be bound before the GPU uses the buffer.
    HostBuffer(FsrVkTest::Device& device_, VkDeviceSize size_, VkBufferUsageFlags usage) : device{device_}, size{size_} {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = size;
        info.usage = usage;
        vkCreateBuffer(device.device, &info, nullptr, &buffer);
        VkMemoryRequirements requirements{};
        vkGetBufferMemoryRequirements(device.device, buffer, &requirements);
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex =
            MemoryType(device.physical, requirements.memoryTypeBits,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        vkAllocateMemory(device.device, &allocate, nullptr, &memory);
        vkBindBufferMemory(device.device, buffer, memory, 0);
        vkMapMemory(device.device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        // Clears the size asked for, not the possibly larger allocation, so bytes the GPU never
        // wrote read as zero.
        std::memset(mapped, 0, size);
    }
    ~HostBuffer() {
        // Freeing the memory also ends the mapping, so no separate unmap is needed. The GPU must
        // be done with the buffer by now.
        vkDestroyBuffer(device.device, buffer, nullptr);
        vkFreeMemory(device.device, memory, nullptr);
    }
    // A copy would destroy the same handles a second time.
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    // Count is in elements of T but offset is in bytes: Read<uint32_t>(4, 16) copies bytes 16 to
    // 31. The range is not checked against size, and T must be trivially copyable. Call it after
    // Submit, when the GPU's writes are finished.
    template <typename T>
    std::vector<T> Read(size_t count, size_t offset = 0) const {
        std::vector<T> out(count);
        std::memcpy(out.data(), static_cast<const char*>(mapped) + offset, count * sizeof(T));
        return out;
    }

    FsrVkTest::Device& device;
    VkDeviceSize size;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
};

/// One primary command buffer of the device's pool.
struct Commands {
    explicit Commands(FsrVkTest::Device& device_) : device{device_} {
        VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocate.commandPool = device.pool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        vkAllocateCommandBuffers(device.device, &allocate, &cmd);
    }
    ~Commands() { vkFreeCommandBuffers(device.device, device.pool, 1, &cmd); }

    void Begin() {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        // One-time use means each recording is submitted once; submitting again takes a new Begin.
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd, &begin);
    }
    /// Ends, submits and waits until the device is idle.
    void Submit() {
        vkEndCommandBuffer(cmd);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        vkQueueSubmit(device.queue, 1, &submit, VK_NULL_HANDLE);
        // Waiting for the queue stands in for a fence: afterwards the command buffer is no longer
        // pending and may be freed.
        vkQueueWaitIdle(device.queue);
    }

    FsrVkTest::Device& device;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
};

// Moves the first mips levels, in all array layers, of a colour image from one layout to another;
// the default takes all levels, while 1 touches level 0 alone. The from layout must be the image's
// current one, or UNDEFINED when its contents may be lost.
inline void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                         VkAccessFlags srcAccess, VkAccessFlags dstAccess, VkPipelineStageFlags srcStage,
                         VkPipelineStageFlags dstStage, uint32_t mips = VK_REMAINING_MIP_LEVELS) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = srcAccess;
    barrier.dstAccessMask = dstAccess;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // Ignored on both sides, so no ownership passes between queue families.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, mips, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdPipelineBarrier(cmd, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

/// A 2D RGBA8 image of the test's own, in device memory.
struct TestImage {
    // The image starts in the UNDEFINED layout, so it needs an ImageBarrier before its first use.
    // The usage must include one that permits a view, because a view is made unconditionally.
    TestImage(FsrVkTest::Device& device_, uint32_t width_, uint32_t height_, uint32_t mips_, VkImageUsageFlags usage,
              uint32_t layers = 1)
        : device{device_}, width{width_}, height{height_}, mips{mips_} {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {width, height, 1};
        info.mipLevels = mips;
        info.arrayLayers = layers;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        vkCreateImage(device.device, &info, nullptr, &image);
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(device.device, image, &requirements);
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex =
            MemoryType(device.physical, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        vkAllocateMemory(device.device, &allocate, nullptr, &memory);
        vkBindImageMemory(device.device, image, memory, 0);
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = image;
        // More than one layer gives an array view, which a shader must declare as an array
        // texture.
        view_info.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = info.format;
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, mips, 0, layers};
        vkCreateImageView(device.device, &view_info, nullptr, &view);
    }
    ~TestImage() {
        // The view goes before the image it refers to, and the memory after the image bound to it.
        vkDestroyImageView(device.device, view, nullptr);
        vkDestroyImage(device.device, image, nullptr);
        vkFreeMemory(device.device, memory, nullptr);
    }
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    FsrVkTest::Device& device;
    uint32_t width;
    uint32_t height;
    uint32_t mips;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

/// Records a copy of mip 0, layer 0 of an image in TRANSFER_SRC_OPTIMAL into a buffer at offset 0.
inline void CopyToBuffer(VkCommandBuffer cmd, VkImage image, uint32_t width, uint32_t height, VkBuffer buffer) {
    // The zeroed row length and image height mean tightly packed rows. For RGBA8, pixel (x, y)
    // lands at byte (y * width + x) * 4, and a 64x64 image needs a buffer of 16384 bytes.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
}

using FsrVkTest::Joined;

} // namespace FsrBridgeTest
