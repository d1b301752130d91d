/*
 * Creates a mapped transfer-destination buffer through VMA and hands it over only once creation
 * and mapping have both succeeded, so a failure leaves `out` as it was.
 */
#include "video_core/renderer_vulkan/vk_host_readback.h"

#include "kqvma/kqvma.h"

namespace Vulkan {

bool CreateHostReadback(VmaAllocator allocator, std::size_t size, HostReadback& out, VkMemoryPropertyFlags required) {
    const VkBufferCreateInfo buffer_ci{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = size,
        .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
    const VmaAllocationCreateInfo alloc_ci{
        .flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
        .requiredFlags = required,
    };
    HostReadback made;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(allocator, &buffer_ci, &alloc_ci, &made.buffer, &made.allocation, &info) != VK_SUCCESS) {
        return false;
    }
    // Creation can succeed without a mapping, so the buffer is destroyed here; otherwise nobody
    // would hold the handles needed to free it.
    if (info.pMappedData == nullptr) {
        vmaDestroyBuffer(allocator, made.buffer, made.allocation);
        return false;
    }
    made.mapped = info.pMappedData;
    out = made;
    return true;
}

} // namespace Vulkan
