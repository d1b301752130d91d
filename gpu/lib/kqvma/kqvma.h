// kqvma: the renderer's device-memory allocator. Its interface follows the one the renderer was
// designed against: allocators, allocations, memory-type choice by intended use, sub-allocation
// of small requests from large blocks, dedicated memory for large ones, persistent mapping,
// flush/invalidate of non-coherent memory and per-heap budgets.
//
// Thread safety: every function may be called from any thread; an allocator locks itself unless
// it was created with VMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT.
#pragma once

#include <vulkan/vulkan_core.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VmaAllocator_T* VmaAllocator;
typedef struct VmaAllocation_T* VmaAllocation;

typedef enum VmaAllocatorCreateFlagBits {
    VMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT = 0x00000001,
    /// Budgets and usage come from VK_EXT_memory_budget (the device must have it enabled);
    /// without it a heap's budget is 80% of its size and its usage is this allocator's memory.
    VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT = 0x00000008,
    /// AMD's device-coherent and device-uncached memory types may be chosen (the device must have
    /// the deviceCoherentMemory feature enabled); without it they never are.
    VMA_ALLOCATOR_CREATE_AMD_DEVICE_COHERENT_MEMORY_BIT = 0x00000010,
    /// Every memory object is allocated with VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT.
    VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT = 0x00000020,
} VmaAllocatorCreateFlagBits;
typedef VkFlags VmaAllocatorCreateFlags;

typedef enum VmaMemoryUsage {
    /// Only requiredFlags and preferredFlags decide.
    VMA_MEMORY_USAGE_UNKNOWN = 0,
    VMA_MEMORY_USAGE_AUTO = 7,
    VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE = 8,
    VMA_MEMORY_USAGE_AUTO_PREFER_HOST = 9,
} VmaMemoryUsage;

typedef enum VmaAllocationCreateFlagBits {
    /// Own VkDeviceMemory, never shared with another allocation.
    VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT = 0x00000001,
    /// Only existing blocks may serve the request.
    VMA_ALLOCATION_CREATE_NEVER_ALLOCATE_BIT = 0x00000002,
    /// Mapped for the whole life of the allocation (VmaAllocationInfo::pMappedData).
    VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x00000004,
    /// Fails with VK_ERROR_OUT_OF_DEVICE_MEMORY instead of exceeding a heap's budget.
    VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT = 0x00000100,
    VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x00000400,
    VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x00000800,
} VmaAllocationCreateFlagBits;
typedef VkFlags VmaAllocationCreateFlags;

typedef struct VmaVulkanFunctions {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr;
} VmaVulkanFunctions;

typedef struct VmaAllocatorCreateInfo {
    VmaAllocatorCreateFlags flags;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    /// Size of the blocks small requests are placed in; 0 for the default (64 MiB, or an eighth
    /// of a heap smaller than 1 GiB).
    VkDeviceSize preferredLargeHeapBlockSize;
    const VkAllocationCallbacks* pAllocationCallbacks;
    /// Not supported; must be null.
    const void* pDeviceMemoryCallbacks;
    /// Optional per-heap caps (VK_WHOLE_SIZE = none): a heap never holds more than its cap.
    const VkDeviceSize* pHeapSizeLimit;
    /// Required: the two loader entry points; everything else is fetched through them.
    const VmaVulkanFunctions* pVulkanFunctions;
    VkInstance instance;
    uint32_t vulkanApiVersion;
    /// Not supported; must be null.
    const VkExternalMemoryHandleTypeFlagsKHR* pTypeExternalMemoryHandleTypes;
} VmaAllocatorCreateInfo;

typedef struct VmaAllocationCreateInfo {
    VmaAllocationCreateFlags flags;
    VmaMemoryUsage usage;
    VkMemoryPropertyFlags requiredFlags;
    VkMemoryPropertyFlags preferredFlags;
    /// Further restricts the memory types (0 = no restriction).
    uint32_t memoryTypeBits;
    void* pool;
    void* pUserData;
    float priority;
} VmaAllocationCreateInfo;

typedef struct VmaAllocationInfo {
    uint32_t memoryType;
    VkDeviceMemory deviceMemory;
    VkDeviceSize offset;
    VkDeviceSize size;
    /// Host address of the allocation while it is mapped, else null.
    void* pMappedData;
    void* pUserData;
    const char* pName;
} VmaAllocationInfo;

typedef struct VmaStatistics {
    uint32_t blockCount;
    uint32_t allocationCount;
    VkDeviceSize blockBytes;
    VkDeviceSize allocationBytes;
} VmaStatistics;

typedef struct VmaBudget {
    VmaStatistics statistics;
    VkDeviceSize usage;
    VkDeviceSize budget;
} VmaBudget;

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* pCreateInfo, VmaAllocator* pAllocator);
/// Every allocation must have been freed before.
void vmaDestroyAllocator(VmaAllocator allocator);

/// Fills one VmaBudget per memory heap of the device.
void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* pBudgets);

/// The best memory type among `memoryTypeBits` for the intended use.
VkResult vmaFindMemoryTypeIndex(VmaAllocator allocator, uint32_t memoryTypeBits,
                                const VmaAllocationCreateInfo* pAllocationCreateInfo,
                                uint32_t* pMemoryTypeIndex);
/// The same choice for a device known only by its memory properties, as an allocator made with
/// `allocatorFlags` would make it: for code handed a device, not an allocator, that allocates its
/// own memory. VK_ERROR_FEATURE_NOT_PRESENT when no type suits. Allocates nothing; any thread.
VkResult kqvmaFindMemoryTypeIndexForProperties(const VkPhysicalDeviceMemoryProperties* pMemoryProperties,
                                               VmaAllocatorCreateFlags allocatorFlags, uint32_t memoryTypeBits,
                                               const VmaAllocationCreateInfo* pAllocationCreateInfo,
                                               uint32_t* pMemoryTypeIndex);

VkResult vmaAllocateMemory(VmaAllocator allocator, const VkMemoryRequirements* pVkMemoryRequirements,
                           const VmaAllocationCreateInfo* pCreateInfo, VmaAllocation* pAllocation,
                           VmaAllocationInfo* pAllocationInfo);
void vmaFreeMemory(VmaAllocator allocator, VmaAllocation allocation);

/// Creates the buffer, allocates its memory and binds it. On failure nothing is left behind.
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* pBufferCreateInfo,
                         const VmaAllocationCreateInfo* pAllocationCreateInfo, VkBuffer* pBuffer,
                         VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo);
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);

VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* pImageCreateInfo,
                        const VmaAllocationCreateInfo* pAllocationCreateInfo, VkImage* pImage,
                        VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);

void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation,
                          VmaAllocationInfo* pAllocationInfo);
void vmaGetAllocationMemoryProperties(VmaAllocator allocator, VmaAllocation allocation,
                                      VkMemoryPropertyFlags* pFlags);

/// Maps the allocation (counted; each map needs one unmap). Host-visible memory only.
VkResult vmaMapMemory(VmaAllocator allocator, VmaAllocation allocation, void** ppData);
void vmaUnmapMemory(VmaAllocator allocator, VmaAllocation allocation);

/// Flush or invalidate [offset, offset + size) of the allocation (size VK_WHOLE_SIZE = to its
/// end). Does nothing on host-coherent memory.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size);
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation,
                                 VkDeviceSize offset, VkDeviceSize size);

#ifdef __cplusplus
}
#endif
