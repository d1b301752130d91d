// One-shot command buffers, images and read-backs on the lavapipe test device, for the v07 tests.
#pragma once

#include <cstring>
#include <vector>

#include <vulkan/vulkan.h>

#include "fsr_vk_device.h"

namespace Fsr4V07Test {

// Records work into throwaway command buffers and runs it to completion before returning, so
// callers need no fences or semaphores. Upload and Read each build a host-visible staging buffer,
// record a copy between layout transitions, submit, wait and free the buffer. Tests can record
// their own work between Begin and Submit, using Transition for barriers. Images belong to the
// caller, who releases them with Destroy while the device still exists.
class Gpu {
public:
    // Only a reference is kept and its handles are read at each call, so CreateDevice may run
    // after this constructor but must run before any other use.
    explicit Gpu(FsrVkTest::Device& device) : dev(device) {}

    // The returned buffer is already recording. Hand it to Submit or Discard exactly once, since
    // those are what free it.
    VkCommandBuffer Begin() {
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        info.commandPool = dev.pool;
        info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        info.commandBufferCount = 1;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        vkAllocateCommandBuffers(dev.device, &info, &cmd);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd, &begin);
        return cmd;
    }

    /// Ends, submits and waits for `cmd`, then frees it.
    VkResult Submit(VkCommandBuffer cmd) {
        vkEndCommandBuffer(cmd);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        VkResult result = vkQueueSubmit(dev.queue, 1, &submit, VK_NULL_HANDLE);
        if (result == VK_SUCCESS) {
            // A command buffer must not be freed while the queue may still be executing it, so the
            // wait has to come before the free below. It also lets callers release staging memory
            // as soon as Submit returns.
            result = vkQueueWaitIdle(dev.queue);
        }
        vkFreeCommandBuffers(dev.device, dev.pool, 1, &cmd);
        return result;
    }

    /// Ends and frees `cmd` without submitting it.
    void Discard(VkCommandBuffer cmd) {
        vkEndCommandBuffer(cmd);
        vkFreeCommandBuffers(dev.device, dev.pool, 1, &cmd);
    }

    // Plain handles without a destructor: copies refer to the same Vulkan objects, so only one of
    // them may be passed to Destroy. The size is kept because Upload and Read need it for their
    // copy regions.
    struct Image {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        uint32_t width = 0;
        uint32_t height = 0;
    };

    Image MakeImage(VkFormat format, uint32_t width, uint32_t height) {
        Image out;
        out.width = width;
        out.height = height;
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Covers both roles in a compute pass, sampled input and storage output, plus the
        // transfers made by Upload and Read. The initial layout is left at zero, which is
        // VK_IMAGE_LAYOUT_UNDEFINED, so the first use needs a transition.
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                     VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        vkCreateImage(dev.device, &info, nullptr, &out.image);
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(dev.device, out.image, &requirements);
        out.memory = Allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        // Memory must be bound before the view is created; Vulkan does not allow a view of an
        // unbound image.
        vkBindImageMemory(dev.device, out.image, out.memory, 0);
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = out.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCreateImageView(dev.device, &view, nullptr, &out.view);
        return out;
    }

    void Destroy(Image& image) {
        vkDestroyImageView(dev.device, image.view, nullptr);
        vkDestroyImage(dev.device, image.image, nullptr);
        vkFreeMemory(dev.device, image.memory, nullptr);
        // Clearing the handles makes a second Destroy of this object harmless, as Vulkan ignores
        // null handles in destroy and free calls.
        image = Image{};
    }

    /// Uploads `texels` (bytes of the whole image) and leaves it in `layout` for compute reads.
    void Upload(const Image& image, const void* texels, size_t size, VkImageLayout layout) {
        Buffer staging = MakeBuffer(size);
        std::memcpy(staging.map, texels, size);
        VkCommandBuffer cmd = Begin();
        // An undefined old layout lets the driver drop the previous contents, which is fine
        // because the copy overwrites the whole image. There is no earlier access to wait for,
        // hence the zero mask.
        Transition(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        // Row length and image height stay zero, meaning tightly packed rows. `size` must
        // therefore be width * height * bytes per texel: a 4x2 image with 4-byte texels needs 32.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {image.width, image.height, 1};
        vkCmdCopyBufferToImage(cmd, staging.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        // Makes the copied texels visible to shader reads in later compute work, which the caller
        // may submit separately.
        Transition(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        Submit(cmd);
        DestroyBuffer(staging);
    }

    /// Reads the whole image back; it must be in `layout`, written by compute.
    std::vector<uint8_t> Read(const Image& image, size_t size, VkImageLayout layout) {
        Buffer staging = MakeBuffer(size);
        VkCommandBuffer cmd = Begin();
        // Waits for compute shader writes and makes them available to the copy. Naming the layout
        // the image is really in also keeps its contents through the transition.
        Transition(cmd, image.image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {image.width, image.height, 1};
        vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging.buffer, 1, &region);
        // Puts the image back in the caller's layout, so a read-back does not change what later
        // passes have to expect.
        Transition(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout, VK_ACCESS_TRANSFER_READ_BIT, 0,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        // Waiting for the queue alone does not make device writes visible to the CPU; this barrier
        // does so before the memcpy from the mapped staging buffer.
        VkMemoryBarrier host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, nullptr,
                             0, nullptr);
        Submit(cmd);
        std::vector<uint8_t> bytes(size);
        std::memcpy(bytes.data(), staging.map, size);
        DestroyBuffer(staging);
        return bytes;
    }

    // Covers one colour mip and one layer, which is all that MakeImage creates. The ignored queue
    // families mean that no ownership transfer takes place.
    static void Transition(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                           VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src_stage,
                           VkPipelineStageFlags dst_stage) {
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcAccessMask = src_access;
        barrier.dstAccessMask = dst_access;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    }

private:
    struct Buffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        // Stays mapped from MakeBuffer until DestroyBuffer unmaps it.
        void* map = nullptr;
    };

    VkDeviceMemory Allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted) {
        VkPhysicalDeviceMemoryProperties properties{};
        vkGetPhysicalDeviceMemoryProperties(dev.physical, &properties);
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        info.allocationSize = requirements.size;
        for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
            // A type must be allowed by the resource and have all the wanted flags; extra flags
            // don't matter. With memoryTypeBits 0b101, types 0 and 2 are candidates and type 1 is
            // skipped whatever its flags. The first match wins.
            if ((requirements.memoryTypeBits & (1u << i)) != 0 &&
                (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
                info.memoryTypeIndex = i;
                break;
            }
        }
        VkDeviceMemory memory = VK_NULL_HANDLE;
        vkAllocateMemory(dev.device, &info, nullptr, &memory);
        return memory;
    }

    Buffer MakeBuffer(size_t size) {
        Buffer out;
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = size;
        // Both directions are enabled so that one helper serves Upload, as copy source, and Read,
        // as copy destination.
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        vkCreateBuffer(dev.device, &info, nullptr, &out.buffer);
        VkMemoryRequirements requirements{};
        vkGetBufferMemoryRequirements(dev.device, out.buffer, &requirements);
        // Coherent memory lets the memcpy calls work without flushing or invalidating mapped
        // ranges.
        out.memory = Allocate(requirements, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        vkBindBufferMemory(dev.device, out.buffer, out.memory, 0);
        vkMapMemory(dev.device, out.memory, 0, VK_WHOLE_SIZE, 0, &out.map);
        return out;
    }

    // Unlike Destroy, this leaves the handles as they are, so the buffer must not be used or
    // destroyed again afterwards.
    void DestroyBuffer(Buffer& buffer) {
        vkUnmapMemory(dev.device, buffer.memory);
        vkDestroyBuffer(dev.device, buffer.buffer, nullptr);
        vkFreeMemory(dev.device, buffer.memory, nullptr);
    }

    FsrVkTest::Device& dev;
};

} // namespace Fsr4V07Test
