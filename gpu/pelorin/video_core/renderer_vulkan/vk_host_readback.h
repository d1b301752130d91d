// Host memory the GPU copies into for the CPU to read: frame and texture dumps, GPU markers.
#pragma once

#include <cstddef>

#include "video_core/renderer_vulkan/vk_common.h"

typedef struct VmaAllocator_T* VmaAllocator;
typedef struct VmaAllocation_T* VmaAllocation;

namespace Vulkan {

/// A transfer-destination buffer in host memory, mapped for its whole life.
struct HostReadback {
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    void* mapped = nullptr;
};

/// Makes one of `size` bytes whose memory also has the `required` properties. False, with nothing
/// made, when the allocator has no such memory or cannot map it.
bool CreateHostReadback(VmaAllocator allocator, std::size_t size, HostReadback& out,
                        VkMemoryPropertyFlags required = 0);

} // namespace Vulkan
