// The one kind of barrier the host passes record: a whole single-level colour image moving
// between layouts and uses (synchronization2).
#pragma once

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::HostPasses {

// Describes a layout change and memory dependency for mip level 0 and layer 0 of a colour image.
// ColorBarrier returns the description, so several can be batched into one command, and
// RecordColorBarrier records a single one.
inline constexpr vk::ImageSubresourceRange kColorSubresource{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// The image must really be in `old_layout`, or the caller passes undefined and gives up its
// contents. The queue family fields keep their equal defaults, so no ownership transfer takes
// place.
inline vk::ImageMemoryBarrier2 ColorBarrier(vk::Image image, vk::ImageLayout old_layout, vk::ImageLayout new_layout,
                                            vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                                            vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    return {
        .srcStageMask = src_stage,
        .srcAccessMask = src_access,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
        .oldLayout = old_layout,
        .newLayout = new_layout,
        .image = image,
        .subresourceRange = kColorSubresource,
    };
}

/// Records one such barrier on its own.
inline void RecordColorBarrier(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout old_layout,
                               vk::ImageLayout new_layout, vk::PipelineStageFlags2 src_stage,
                               vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                               vk::AccessFlags2 dst_access) {
    // A named variable, because the dependency info holds a pointer to it during the call.
    const vk::ImageMemoryBarrier2 barrier =
        ColorBarrier(image, old_layout, new_layout, src_stage, src_access, dst_stage, dst_access);
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

} // namespace Vulkan::HostPasses
