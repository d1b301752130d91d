// Small recording helpers of the temporal upscaler's units and the frame generator: a colour image
// barrier of level 0 and layer 0, one pipeline barrier of several, a storage-image descriptor write,
// and the usages of the upscaler's images.
#pragma once

#include <span>

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::UpscalerBarriers {

// Shorthand for recording image barriers and storage-image writes. ImageBarrier fills one barrier,
// and Barriers sends a group of them in a single command; nothing here keeps state or tracks
// layouts, so the caller must know the present layout of each image.
inline constexpr vk::ImageUsageFlags kTransferSrc = vk::ImageUsageFlagBits::eTransferSrc;
inline constexpr vk::ImageUsageFlags kTransferDst = vk::ImageUsageFlagBits::eTransferDst;
inline constexpr vk::ImageUsageFlags kSampled = vk::ImageUsageFlagBits::eSampled;
inline constexpr vk::ImageUsageFlags kStorage = vk::ImageUsageFlagBits::eStorage;
// The numbers are first level, level count, first layer and layer count. The aspect is colour, so
// a depth image needs its own range.
inline constexpr vk::ImageSubresourceRange kColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// Both queue families are ignored, so no ownership moves between queues. `old_layout` must be the
// image's real layout, or undefined when its contents may be lost.
inline vk::ImageMemoryBarrier2 ImageBarrier(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                            vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                            vk::AccessFlags2 dst_access, vk::ImageLayout old_layout,
                                            vk::ImageLayout new_layout) {
    return {.srcStageMask = src_stage,
            .srcAccessMask = src_access,
            .dstStageMask = dst_stage,
            .dstAccessMask = dst_access,
            .oldLayout = old_layout,
            .newLayout = new_layout,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = image,
            .subresourceRange = kColorRange};
}

// Either span may be empty, which gives a count of 0. The arrays are read during the call and may
// be temporaries.
inline void Barriers(vk::CommandBuffer cmdbuf, std::span<const vk::ImageMemoryBarrier2> images,
                     std::span<const vk::MemoryBarrier2> memory = {}) {
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = static_cast<u32>(memory.size()),
                             .pMemoryBarriers = memory.data(),
                             .imageMemoryBarrierCount = static_cast<u32>(images.size()),
                             .pImageMemoryBarriers = images.data()});
}

// The destination set stays null for the caller to fill in, unless the write is pushed. `info` is
// kept as a pointer and must live until the write is used.
inline vk::WriteDescriptorSet StorageWrite(u32 binding, const vk::DescriptorImageInfo* info) {
    return {.dstBinding = binding,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageImage,
            .pImageInfo = info};
}

} // namespace Vulkan::UpscalerBarriers
