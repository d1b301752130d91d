/*
 * Hands out Vulkan device memory for buffers and images, either as ranges cut from larger blocks
 * or as dedicated memory. A request passes from an entry point to Allocate, which ranks the memory
 * types and tries them in AllocateInType until one succeeds; Free returns a range to its block and
 * may give the block back to the driver. Blocks, heap statistics and mapping state are shared, so
 * the methods that use them expect the caller to hold the lock. Resources must be destroyed before
 * their memory is freed, and allocations freed before the allocator is destroyed.
 */
#include "kqvma/kqvma.h"
#include "kqvma/kqvma_detail.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace {

// 64 MiB, used when the creator names no block size.
constexpr VkDeviceSize kDefaultBlockSize = 64ull << 20;
// Heaps of up to 1 GiB get blocks of at most about an eighth of their size, so that one block does
// not claim a large share of a small heap.
constexpr VkDeviceSize kSmallHeapLimit = 1ull << 30;

// Uses division, so the alignment need not be a power of two; 0 and 1 both mean no alignment. For
// 100 and 64: (100 + 63) / 64 * 64 = 128.
VkDeviceSize AlignUp(VkDeviceSize value, VkDeviceSize alignment) {
    return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

// Entry points loaded by vmaCreateAllocator, which also scans this struct as a plain array of
// pointers to find missing ones. It may therefore hold nothing but function pointers, and each new
// member needs its own load line there.
struct Functions {
    PFN_vkGetPhysicalDeviceProperties GetPhysicalDeviceProperties;
    PFN_vkGetPhysicalDeviceMemoryProperties GetPhysicalDeviceMemoryProperties;
    PFN_vkGetPhysicalDeviceMemoryProperties2 GetPhysicalDeviceMemoryProperties2;
    PFN_vkAllocateMemory AllocateMemory;
    PFN_vkFreeMemory FreeMemory;
    PFN_vkMapMemory MapMemory;
    PFN_vkUnmapMemory UnmapMemory;
    PFN_vkFlushMappedMemoryRanges FlushMappedMemoryRanges;
    PFN_vkInvalidateMappedMemoryRanges InvalidateMappedMemoryRanges;
    PFN_vkBindBufferMemory BindBufferMemory;
    PFN_vkBindImageMemory BindImageMemory;
    PFN_vkGetBufferMemoryRequirements2 GetBufferMemoryRequirements2;
    PFN_vkGetImageMemoryRequirements2 GetImageMemoryRequirements2;
    PFN_vkCreateBuffer CreateBuffer;
    PFN_vkDestroyBuffer DestroyBuffer;
    PFN_vkCreateImage CreateImage;
    PFN_vkDestroyImage DestroyImage;
};

// Buffers and linearly laid out images never share a block with optimally tiled images, so the
// device's buffer-image granularity never has to be honoured inside a block.
enum class ResourceKind : int { Linear = 0, Optimal = 1 };

struct Block;

} // namespace

// The record behind a VmaAllocation handle. AllocateInType creates it and Free deletes it. For
// dedicated memory the offset stays 0 and the record stands for the whole memory object; otherwise
// the memory belongs to the block, which must outlive the record.
struct VmaAllocation_T {
    Block* block = nullptr; // null: dedicated memory
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    // The size really reserved, which can exceed the requested one: in non-coherent memory it is
    // rounded up to whole atoms. Free hands exactly this size back, so it must not change.
    VkDeviceSize size = 0;
    uint32_t memory_type = 0;
    // Counts vmaMapMemory calls not yet matched by vmaUnmapMemory. A mapping made at creation is
    // not counted here but marked by `persistent`.
    uint32_t map_count = 0;
    bool persistent = false;
    void* dedicated_mapping = nullptr;
    void* user_data = nullptr;
};

namespace {

// One VkDeviceMemory that serves many allocations. Free space is kept both by offset (to merge
// neighbours) and by size (best fit).
struct Block {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    uint32_t memory_type = 0;
    ResourceKind kind = ResourceKind::Linear;
    void* mapping = nullptr; // mapped once on first need, unmapped when the block is freed
    // Raised by TryAllocate and lowered by VmaAllocator_T::Free, not by AddFree, which also runs
    // for leftovers and for the first range of a new block.
    uint32_t allocations = 0;
    // Both containers describe the same ranges and must change together. No two free ranges touch,
    // since AddFree merges neighbours, so a fully free block holds exactly one range.
    std::map<VkDeviceSize, VkDeviceSize> free_by_offset;
    std::set<std::pair<VkDeviceSize, VkDeviceSize>> free_by_size; // (size, offset)

    // Inserts a range and joins it with free neighbours on either side. With (0, 64) and (128, 64)
    // free, adding (64, 64) first absorbs the right one to give length 128, then the left one to
    // give (0, 192). The range must not overlap one that is already free.
    void AddFree(VkDeviceSize offset, VkDeviceSize length) {
        if (length == 0) {
            return;
        }
        auto next = free_by_offset.lower_bound(offset);
        if (next != free_by_offset.end() && offset + length == next->first) {
            length += next->second;
            // The size entry goes first, because its key is read from the map entry that the next
            // statement erases.
            free_by_size.erase({next->second, next->first});
            // erase returns the following element, so `next` stays valid and the step back to the
            // left neighbour below still works.
            next = free_by_offset.erase(next);
        }
        if (next != free_by_offset.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == offset) {
                free_by_size.erase({prev->second, prev->first});
                offset = prev->first;
                length += prev->second;
                free_by_offset.erase(prev);
            }
        }
        free_by_offset.emplace(offset, length);
        free_by_size.emplace(length, offset);
    }

    // Best fit: the smallest free range that holds the request at its alignment.
    bool TryAllocate(VkDeviceSize length, VkDeviceSize alignment, VkDeviceSize& out_offset) {
        // Starts at the first range of at least `length` and walks upwards, since alignment can
        // make a range too small. For 100 bytes at alignment 64, a range of 110 at offset 32 fails
        // (64 + 100 > 142), while one of 200 at 32 fits at 64.
        for (auto it = free_by_size.lower_bound({length, 0}); it != free_by_size.end(); ++it) {
            // Copies the pair, so both values remain usable after the set entry is erased.
            const auto [range_size, range_offset] = *it;
            const VkDeviceSize aligned = AlignUp(range_offset, alignment);
            if (aligned + length > range_offset + range_size) {
                continue;
            }
            free_by_size.erase(it);
            free_by_offset.erase(range_offset);
            // Whatever lies before and after the aligned range becomes free again. In the example
            // of 200 bytes at 32, taking 64 to 164 leaves 32 bytes at 32 and 68 bytes at 164. A
            // leftover of 0 is ignored by AddFree.
            AddFree(range_offset, aligned - range_offset);
            AddFree(aligned + length, range_offset + range_size - (aligned + length));
            out_offset = aligned;
            ++allocations;
            return true;
        }
        return false;
    }

    bool Empty() const {
        return allocations == 0;
    }
};

// Running totals for one heap, kept by AllocateMemory, AllocateInType and Free. The block figures
// count dedicated memory as well as shared blocks; the allocation figures count what was handed
// out, so the difference in bytes is unused space inside blocks.
struct HeapStats {
    uint32_t block_count = 0;
    uint32_t allocation_count = 0;
    VkDeviceSize block_bytes = 0;
    VkDeviceSize allocation_bytes = 0;
};

// What the entry points pass down. At most one of the two handles is set, as Vulkan demands for a
// dedicated allocation; both are null when the caller gave bare requirements.
struct Request {
    VkMemoryRequirements requirements;
    bool dedicated_wanted;
    VkBuffer dedicated_buffer;
    VkImage dedicated_image;
    ResourceKind kind;
};

} // namespace

// The state behind a VmaAllocator handle. Everything down to block_size is set once at creation
// and may be read without the lock; stats, blocks and the mapping fields of blocks and allocations
// change later and need it.
struct VmaAllocator_T {
    VmaAllocatorCreateFlags flags = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    const VkAllocationCallbacks* callbacks = nullptr;
    Functions fn{};
    VkPhysicalDeviceMemoryProperties memory{};
    // At least 1, because FlushRange divides by it.
    VkDeviceSize non_coherent_atom = 1;
    // The caller's limit in bytes, or VK_WHOLE_SIZE (all bits set) when none was given, which then
    // loses each comparison with the real heap size.
    std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> heap_limit{};
    std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> block_size{};
    std::array<HeapStats, VK_MAX_MEMORY_HEAPS> stats{};
    // Per memory type and resource kind, the blocks in creation order.
    std::array<std::array<std::vector<std::unique_ptr<Block>>, 2>, VK_MAX_MEMORY_TYPES> blocks;
    std::mutex mutex;

    // The caller must keep the returned object for as long as it needs the protection. With
    // external synchronisation it owns no mutex and does nothing. The mutex is not recursive, so
    // the internal methods must not call this again.
    std::unique_lock<std::mutex> Lock() {
        if (flags & VMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT) {
            return std::unique_lock<std::mutex>{};
        }
        return std::unique_lock<std::mutex>{mutex};
    }

    uint32_t HeapOf(uint32_t type) const {
        return memory.memoryTypes[type].heapIndex;
    }
    VkMemoryPropertyFlags TypeFlags(uint32_t type) const {
        return memory.memoryTypes[type].propertyFlags;
    }
    // Memory the CPU can map but whose writes and reads need explicit flushes and invalidations.
    // Such allocations are laid out in whole atoms.
    bool IsNonCoherent(uint32_t type) const {
        const auto props = TypeFlags(type);
        return (props & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) && !(props & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    }

    void Budgets(VmaBudget* out);
    std::vector<uint32_t> RankTypes(uint32_t type_bits, const VmaAllocationCreateInfo& info) const;
    VkResult AllocateMemory(const VkMemoryAllocateInfo& base, VkDeviceMemory* memory,
                            const void* dedicated_next);
    VkResult Allocate(const Request& request, const VmaAllocationCreateInfo& info, VmaAllocation* out);
    VkResult AllocateInType(uint32_t type, const Request& request, const VmaAllocationCreateInfo& info,
                            VmaAllocation* out);
    void Free(VmaAllocation allocation);
    void* MapBlockOrDedicated(VmaAllocation allocation, VkResult* result);
    void Fill(VmaAllocation allocation, VmaAllocationInfo* info) const;
};


// Writes one entry per heap of the device, so `out` must have room for memoryHeapCount of them.
// Needs the lock, as it reads the running totals.
void VmaAllocator_T::Budgets(VmaBudget* out) {
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget_props{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    // The budget structure may be chained only when the device has the extension enabled, which
    // the creator declares with this flag.
    const bool from_driver = (flags & VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT) &&
                             fn.GetPhysicalDeviceMemoryProperties2 != nullptr;
    if (from_driver) {
        VkPhysicalDeviceMemoryProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2,
                                                 &budget_props};
        fn.GetPhysicalDeviceMemoryProperties2(physical_device, &props2);
    }
    for (uint32_t heap = 0; heap < memory.memoryHeapCount; ++heap) {
        const HeapStats& s = stats[heap];
        VmaBudget& b = out[heap];
        b.statistics = {s.block_count, s.allocation_count, s.block_bytes, s.allocation_bytes};
        const VkDeviceSize size = std::min(memory.memoryHeaps[heap].size, heap_limit[heap]);
        // The driver's usage covers more than this allocator's own memory. Without it, usage is
        // what was allocated here and the budget is 80 percent of the usable heap: for 1000 bytes,
        // 1000 / 10 * 8 = 800. Dividing first keeps the product from overflowing.
        if (from_driver) {
            b.usage = budget_props.heapUsage[heap];
            b.budget = std::min(budget_props.heapBudget[heap], size);
        } else {
            b.usage = s.block_bytes;
            b.budget = size / 10 * 8;
        }
    }
}

std::vector<uint32_t> VmaAllocator_T::RankTypes(uint32_t type_bits, const VmaAllocationCreateInfo& info) const {
    return kqvma::Detail::RankMemoryTypes(memory, type_bits, info,
                                          (flags & VMA_ALLOCATOR_CREATE_AMD_DEVICE_COHERENT_MEMORY_BIT) != 0);
}

namespace kqvma::Detail {

namespace {

/// What a request asks of a memory type's properties.
struct Wants {
    uint32_t type_bits;
    VkMemoryPropertyFlags required;
    VkMemoryPropertyFlags preferred;
    VkMemoryPropertyFlags avoided;
    /// Memory with special rules, used only when asked for.
    VkMemoryPropertyFlags special;
};

// Translates usage and access flags into property masks. Usage AUTO with sequential writes
// requires host-visible, prefers device-local and avoids cached memory. AUTO with random access
// requires host-visible, prefers cached and avoids device-local. For a usage outside the three
// AUTO values, only the caller's own required and preferred flags count.
Wants WantsOf(uint32_t type_bits, const VmaAllocationCreateInfo& info, bool amd_device_coherent) {
    VkMemoryPropertyFlags required = info.requiredFlags;
    VkMemoryPropertyFlags preferred = info.preferredFlags;
    VkMemoryPropertyFlags avoided = 0;
    const bool random = info.flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    const bool sequential = info.flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    // Asking for a mapping counts as host access, so an AUTO request with the mapped bit cannot
    // end in memory that is impossible to map.
    const bool host_access = random || sequential || (info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT);
    switch (info.usage) {
    case VMA_MEMORY_USAGE_AUTO:
    case VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE:
    case VMA_MEMORY_USAGE_AUTO_PREFER_HOST:
        if (host_access) {
            required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        }
        if (random) {
            preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        } else if (sequential) {
            // Write-combined memory is the better target for streamed writes.
            avoided |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        }
        if (info.usage == VMA_MEMORY_USAGE_AUTO_PREFER_HOST ||
            (info.usage == VMA_MEMORY_USAGE_AUTO && random)) {
            avoided |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        } else {
            preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        }
        break;
    default:
        break;
    }
    // AMD's device-coherent and uncached memory only for an allocator made for it.
    const VkMemoryPropertyFlags amd = amd_device_coherent ? 0 : (0x40 /* device coherent */ | 0x80 /* uncached */);
    // A property the caller requires is taken out of the mask, so requiring lazily allocated
    // memory makes it available. Merely preferring it does not.
    const VkMemoryPropertyFlags special =
        (VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT | amd) & ~required;
    // 0 means no restriction by the caller, not that no type is allowed.
    if (info.memoryTypeBits != 0) {
        type_bits &= info.memoryTypeBits;
    }
    return {type_bits, required, preferred, avoided, special};
}

/// The cost of a type for the request (lower is better), or -1 when it does not suit.
int CostOf(const Wants& wants, uint32_t type, VkMemoryPropertyFlags props) {
    if (!(wants.type_bits & (1u << type)) || (props & wants.required) != wants.required || (props & wants.special)) {
        return -1;
    }
    // One point for each preferred property that is missing and each avoided one that is present.
    // When device-local is preferred and cached avoided, a host-visible cached type costs 1 + 1 =
    // 2, and a device-local uncached one costs 0.
    return std::popcount(wants.preferred & ~props) + std::popcount(wants.avoided & props);
}

} // namespace

std::vector<uint32_t> RankMemoryTypes(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits,
                                      const VmaAllocationCreateInfo& info, bool amd_device_coherent) {
    const Wants wants = WantsOf(type_bits, info, amd_device_coherent);
    std::vector<std::pair<int, uint32_t>> candidates;
    for (uint32_t type = 0; type < memory.memoryTypeCount; ++type) {
        const int cost = CostOf(wants, type, memory.memoryTypes[type].propertyFlags);
        if (cost >= 0) {
            candidates.emplace_back(cost, type);
        }
    }
    // Stable, so types of equal cost keep the device's own order, lower index first.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint32_t> ranked;
    for (const auto& [cost, type] : candidates) {
        ranked.push_back(type);
    }
    return ranked;
}

// Gives the same type that RankMemoryTypes would put first, without building a list. The strict
// comparison lets the lower index win a tie, and VK_MAX_MEMORY_TYPES, which is no valid index,
// means that nothing suits.
uint32_t BestMemoryType(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits,
                        const VmaAllocationCreateInfo& info, bool amd_device_coherent) {
    const Wants wants = WantsOf(type_bits, info, amd_device_coherent);
    uint32_t best = VK_MAX_MEMORY_TYPES;
    int best_cost = 0;
    for (uint32_t type = 0; type < memory.memoryTypeCount; ++type) {
        const int cost = CostOf(wants, type, memory.memoryTypes[type].propertyFlags);
        if (cost >= 0 && (best == VK_MAX_MEMORY_TYPES || cost < best_cost)) {
            best = type;
            best_cost = cost;
        }
    }
    return best;
}

// Converts a range relative to an allocation into one relative to its memory object, widened to
// whole atoms. With memory offset 256, allocation size 256, offset 70, size 20 and atom 64, the
// end is 90, the result begins at 256 + 64 = 320 and stops at 256 + 128 = 384, giving {320, 64}. A
// length of 0 means there is nothing to do.
std::pair<VkDeviceSize, VkDeviceSize> FlushRange(VkDeviceSize memory_offset, VkDeviceSize allocation_size,
                                                 VkDeviceSize offset, VkDeviceSize size, VkDeviceSize atom) {
    if (offset >= allocation_size) {
        return {memory_offset, 0};
    }
    const VkDeviceSize end = size == VK_WHOLE_SIZE ? allocation_size : std::min(allocation_size, offset + size);
    if (end <= offset) {
        return {memory_offset, 0};
    }
    // Rounding inside the allocation gives an aligned memory offset only because `memory_offset`
    // is itself a multiple of the atom, which AllocateInType ensures for non-coherent types.
    const VkDeviceSize begin = memory_offset + offset / atom * atom;
    // The rounded end is cut at the end of the allocation so that the range cannot reach into a
    // neighbour.
    const VkDeviceSize last = std::min(memory_offset + AlignUp(end, atom), memory_offset + allocation_size);
    return {begin, last - begin};
}

} // namespace kqvma::Detail

// Both shared blocks and dedicated memory are obtained here, so this is where the heap limit is
// enforced and the block totals grow. Free lowers the same totals. On failure they are unchanged.
VkResult VmaAllocator_T::AllocateMemory(const VkMemoryAllocateInfo& base, VkDeviceMemory* out,
                                        const void* dedicated_next) {
    VkMemoryAllocateInfo info = base;
    VkMemoryAllocateFlagsInfo flags_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    info.pNext = dedicated_next;
    // Memory for buffers whose device address is queried must be allocated with this flag, so it
    // is set on all memory of such an allocator. The dedicated structure, if there is one, is then
    // chained behind the flags instead of directly.
    if (flags & VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT) {
        flags_info.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        flags_info.pNext = dedicated_next;
        info.pNext = &flags_info;
    }
    const uint32_t heap = HeapOf(info.memoryTypeIndex);
    // Reaching the limit exactly is allowed. With 224 MiB taken and a limit of 256 MiB, another 32
    // MiB passes and a 64 MiB block is refused before the driver is asked.
    if (stats[heap].block_bytes + info.allocationSize > heap_limit[heap]) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const VkResult result = fn.AllocateMemory(device, &info, callbacks, out);
    if (result == VK_SUCCESS) {
        stats[heap].block_count++;
        stats[heap].block_bytes += info.allocationSize;
    }
    return result;
}

// Tries one memory type, either with dedicated memory or with a range from a block, opening a new
// block when no existing one has room. `*out` is written only on success, which lets Allocate go
// on to the next type after a failure.
VkResult VmaAllocator_T::AllocateInType(uint32_t type, const Request& request,
                                        const VmaAllocationCreateInfo& info, VmaAllocation* out) {
    const uint32_t heap = HeapOf(type);
    const bool non_coherent = IsNonCoherent(type);
    // In non-coherent memory both start and size become multiples of the atom, so that flushing
    // one allocation never touches the bytes of another. With an atom of 64, a 100-byte request
    // takes 128.
    const VkDeviceSize alignment = std::max(request.requirements.alignment, non_coherent ? non_coherent_atom : 1);
    const VkDeviceSize size = non_coherent ? AlignUp(request.requirements.size, non_coherent_atom)
                                           : request.requirements.size;
    const bool within_budget = info.flags & VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    // Anything above half a block gets its own memory, as it would leave much of a block hard to
    // use. With 64 MiB blocks, 40 MiB is dedicated and exactly 32 MiB still goes into a block.
    const bool dedicated = request.dedicated_wanted || size > block_size[heap] / 2;

    // Asked only where new device memory would be taken; a range from an existing block adds
    // nothing to the usage. It compares the full size of the new memory, so a small request can
    // fail because a whole block would not fit.
    auto fits_budget = [&](VkDeviceSize extra) {
        if (!within_budget) {
            return true;
        }
        VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
        Budgets(budgets);
        return budgets[heap].usage + extra <= budgets[heap].budget;
    };

    // Owned here until the end, so the early returns below release the record. Nothing has been
    // counted for it by then either.
    auto allocation = std::make_unique<VmaAllocation_T>();
    allocation->memory_type = type;
    allocation->size = size;
    allocation->user_data = info.pUserData;

    if (dedicated) {
        // Dedicated memory means a new device allocation each time, so a request that forbids
        // those has to fail on this path.
        if ((info.flags & VMA_ALLOCATION_CREATE_NEVER_ALLOCATE_BIT) || !fits_budget(size)) {
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        VkMemoryDedicatedAllocateInfo dedicated_info{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
        dedicated_info.buffer = request.dedicated_buffer;
        dedicated_info.image = request.dedicated_image;
        // The dedicated structure must name the buffer or image. Bare requirements have neither,
        // and get a separate memory object without it.
        const bool has_resource = request.dedicated_buffer != VK_NULL_HANDLE || request.dedicated_image != VK_NULL_HANDLE;
        const VkMemoryAllocateInfo alloc_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, size, type};
        const VkResult result = AllocateMemory(alloc_info, &allocation->memory, has_resource ? &dedicated_info : nullptr);
        if (result != VK_SUCCESS) {
            return result;
        }
    } else {
        auto& pool = blocks[type][static_cast<int>(request.kind)];
        VkDeviceSize offset = 0;
        Block* chosen = nullptr;
        // Takes the first block with room in creation order; best fit applies within a block, not
        // across them. A successful TryAllocate has already reserved the range.
        for (auto& block : pool) {
            if (block->TryAllocate(size, alignment, offset)) {
                chosen = block.get();
                break;
            }
        }
        if (chosen == nullptr) {
            // Existing blocks have been searched by now, so a request that forbids new memory can
            // still succeed above but not from here on.
            if ((info.flags & VMA_ALLOCATION_CREATE_NEVER_ALLOCATE_BIT) || !fits_budget(block_size[heap])) {
                return VK_ERROR_OUT_OF_DEVICE_MEMORY;
            }
            auto block = std::make_unique<Block>();
            block->size = block_size[heap];
            block->memory_type = type;
            block->kind = request.kind;
            const VkMemoryAllocateInfo alloc_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, block->size, type};
            const VkResult result = AllocateMemory(alloc_info, &block->memory, nullptr);
            if (result != VK_SUCCESS) {
                return result;
            }
            block->AddFree(0, block->size);
            // Cannot fail: the block is one free range at offset 0, which satisfies any alignment,
            // and the size is at most half the block.
            block->TryAllocate(size, alignment, offset);
            chosen = block.get();
            // Moving the owning pointer does not move the Block itself, so `chosen` and the
            // pointers held by allocations stay valid, also when the vector grows.
            pool.push_back(std::move(block));
        }
        allocation->block = chosen;
        allocation->memory = chosen->memory;
        allocation->offset = offset;
    }

    // Counted before the mapping attempt, because a failed mapping is undone by Free, which
    // subtracts these figures again.
    stats[heap].allocation_count++;
    stats[heap].allocation_bytes += size;
    if (info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) {
        VkResult map_result = VK_SUCCESS;
        if (MapBlockOrDedicated(allocation.get(), &map_result) == nullptr) {
            // Also returns the range or the dedicated memory. Allocate then tries the next memory
            // type with the mapping error as its last result.
            Free(allocation.release());
            return map_result;
        }
        allocation->persistent = true;
    }
    *out = allocation.release();
    return VK_SUCCESS;
}

// Walks the suitable types from best to worst, so a full heap falls back to a less fitting one.
// Custom pools and empty requests are refused. If nothing works, the error of the last type tried
// is returned, not that of the best one.
VkResult VmaAllocator_T::Allocate(const Request& request, const VmaAllocationCreateInfo& info, VmaAllocation* out) {
    if (info.pool != nullptr || request.requirements.size == 0) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const std::vector<uint32_t> types = RankTypes(request.requirements.memoryTypeBits, info);
    if (types.empty()) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    VkResult last = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    for (const uint32_t type : types) {
        last = AllocateInType(type, request, info, out);
        if (last == VK_SUCCESS) {
            return VK_SUCCESS;
        }
    }
    return last;
}

// Gives back the memory and deletes the record, so the handle is dead afterwards. Outstanding
// mappings of dedicated memory end here too, whatever the map count says.
void VmaAllocator_T::Free(VmaAllocation allocation) {
    const uint32_t heap = HeapOf(allocation->memory_type);
    stats[heap].allocation_count--;
    stats[heap].allocation_bytes -= allocation->size;
    auto release_memory = [&](VkDeviceMemory mem, VkDeviceSize size) {
        fn.FreeMemory(device, mem, callbacks);
        stats[heap].block_count--;
        stats[heap].block_bytes -= size;
    };
    if (Block* block = allocation->block) {
        block->AddFree(allocation->offset, allocation->size);
        block->allocations--;
        if (block->Empty()) {
            // One empty block per pool stays for the next request; further ones go back.
            auto& pool = blocks[block->memory_type][static_cast<int>(block->kind)];
            // The block just emptied is part of this count, so more than 1 means another empty one
            // exists already. Keeping one avoids a driver allocation each time a single resource
            // is freed and created again.
            const auto empties = std::count_if(pool.begin(), pool.end(), [](const auto& b) { return b->Empty(); });
            if (empties > 1) {
                if (block->mapping != nullptr) {
                    fn.UnmapMemory(device, block->memory);
                }
                release_memory(block->memory, block->size);
                // Comes last because erasing destroys the Block, whose mapping, memory and size
                // are read by the lines above.
                pool.erase(std::find_if(pool.begin(), pool.end(), [block](const auto& b) { return b.get() == block; }));
            }
        }
    } else {
        if (allocation->dedicated_mapping != nullptr) {
            fn.UnmapMemory(device, allocation->memory);
        }
        release_memory(allocation->memory, allocation->size);
    }
    delete allocation;
}

// Gives the address of the allocation's first byte, mapping the whole memory object if that has
// not happened yet. Vulkan forbids mapping an object twice, so the allocations of a block share
// one mapping. The count and the persistent mark are left to the caller. On failure it returns
// null and `result` tells why.
void* VmaAllocator_T::MapBlockOrDedicated(VmaAllocation allocation, VkResult* result) {
    *result = VK_SUCCESS;
    if (!(TypeFlags(allocation->memory_type) & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
        *result = VK_ERROR_MEMORY_MAP_FAILED;
        return nullptr;
    }
    if (Block* block = allocation->block) {
        if (block->mapping == nullptr) {
            *result = fn.MapMemory(device, block->memory, 0, VK_WHOLE_SIZE, 0, &block->mapping);
            if (*result != VK_SUCCESS) {
                // Put back to null so that a later call tries again instead of using whatever the
                // failed call left there.
                block->mapping = nullptr;
                return nullptr;
            }
        }
        // With a block mapped at address B, an allocation at offset 4096 gets B + 4096.
        return static_cast<char*>(block->mapping) + allocation->offset;
    }
    if (allocation->dedicated_mapping == nullptr) {
        *result = fn.MapMemory(device, allocation->memory, 0, VK_WHOLE_SIZE, 0, &allocation->dedicated_mapping);
        if (*result != VK_SUCCESS) {
            allocation->dedicated_mapping = nullptr;
            return nullptr;
        }
    }
    return allocation->dedicated_mapping;
}

// Needs the lock because it reads mapping state that other threads may change.
void VmaAllocator_T::Fill(VmaAllocation allocation, VmaAllocationInfo* info) const {
    info->memoryType = allocation->memory_type;
    info->deviceMemory = allocation->memory;
    info->offset = allocation->offset;
    info->size = allocation->size;
    info->pMappedData = nullptr;
    // A block can be mapped on behalf of another allocation, so its pointer is reported only when
    // this one was mapped itself. Otherwise callers would see an address they never asked for.
    if (allocation->persistent || allocation->map_count > 0) {
        info->pMappedData = allocation->block != nullptr
                                ? static_cast<char*>(allocation->block->mapping) + allocation->offset
                                : allocation->dedicated_mapping;
    }
    info->pUserData = allocation->user_data;
    info->pName = nullptr;
}

extern "C" {

// Checks the arguments, loads the entry points and fixes limit and block size for each heap. No
// Vulkan object is created, so a failure after the first check needs only the unique_ptr to clean
// up, and `*out` is written on success alone. The instance and device stay the caller's and must
// outlive the allocator.
VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* ci, VmaAllocator* out) {
    if (ci == nullptr || out == nullptr || ci->pVulkanFunctions == nullptr ||
        ci->pVulkanFunctions->vkGetInstanceProcAddr == nullptr ||
        ci->pVulkanFunctions->vkGetDeviceProcAddr == nullptr || ci->pDeviceMemoryCallbacks != nullptr ||
        ci->pTypeExternalMemoryHandleTypes != nullptr || ci->device == VK_NULL_HANDLE ||
        ci->physicalDevice == VK_NULL_HANDLE || ci->instance == VK_NULL_HANDLE) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    auto a = std::make_unique<VmaAllocator_T>();
    a->flags = ci->flags;
    a->instance = ci->instance;
    a->physical_device = ci->physicalDevice;
    a->device = ci->device;
    a->callbacks = ci->pAllocationCallbacks;

    const auto gipa = ci->pVulkanFunctions->vkGetInstanceProcAddr;
    const auto gdpa = ci->pVulkanFunctions->vkGetDeviceProcAddr;
// Pastes the name three times: KQVMA_DEVICE(MapMemory) asks for "vkMapMemory", casts it to
// PFN_vkMapMemory and stores it in fn.MapMemory. The member names of Functions must therefore
// match the Vulkan names without the prefix.
#define KQVMA_INSTANCE(name) a->fn.name = reinterpret_cast<PFN_vk##name>(gipa(a->instance, "vk" #name))
#define KQVMA_DEVICE(name) a->fn.name = reinterpret_cast<PFN_vk##name>(gdpa(a->device, "vk" #name))
    KQVMA_INSTANCE(GetPhysicalDeviceProperties);
    KQVMA_INSTANCE(GetPhysicalDeviceMemoryProperties);
    KQVMA_INSTANCE(GetPhysicalDeviceMemoryProperties2);
    KQVMA_DEVICE(AllocateMemory);
    KQVMA_DEVICE(FreeMemory);
    KQVMA_DEVICE(MapMemory);
    KQVMA_DEVICE(UnmapMemory);
    KQVMA_DEVICE(FlushMappedMemoryRanges);
    KQVMA_DEVICE(InvalidateMappedMemoryRanges);
    KQVMA_DEVICE(BindBufferMemory);
    KQVMA_DEVICE(BindImageMemory);
    KQVMA_DEVICE(GetBufferMemoryRequirements2);
    KQVMA_DEVICE(GetImageMemoryRequirements2);
    KQVMA_DEVICE(CreateBuffer);
    KQVMA_DEVICE(DestroyBuffer);
    KQVMA_DEVICE(CreateImage);
    KQVMA_DEVICE(DestroyImage);
#undef KQVMA_INSTANCE
#undef KQVMA_DEVICE
    // Treats the struct as an array and fails if any entry is missing, so the rest of the code can
    // call through it without null checks.
    const void* const* table = reinterpret_cast<const void* const*>(&a->fn);
    for (size_t i = 0; i < sizeof(Functions) / sizeof(void*); ++i) {
        if (table[i] == nullptr) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
    }

    VkPhysicalDeviceProperties props{};
    a->fn.GetPhysicalDeviceProperties(a->physical_device, &props);
    a->non_coherent_atom = std::max<VkDeviceSize>(props.limits.nonCoherentAtomSize, 1);
    a->fn.GetPhysicalDeviceMemoryProperties(a->physical_device, &a->memory);
    for (uint32_t heap = 0; heap < a->memory.memoryHeapCount; ++heap) {
        // A given limit array must have an entry for each heap of the device; VK_WHOLE_SIZE in an
        // entry leaves that heap unlimited.
        const VkDeviceSize limit = ci->pHeapSizeLimit != nullptr ? ci->pHeapSizeLimit[heap] : VK_WHOLE_SIZE;
        a->heap_limit[heap] = limit;
        const VkDeviceSize size = std::min(a->memory.memoryHeaps[heap].size, limit);
        VkDeviceSize block = ci->preferredLargeHeapBlockSize != 0 ? ci->preferredLargeHeapBlockSize : kDefaultBlockSize;
        // With the default block size, a 256 MiB heap gets 256 / 8 = 32 MiB blocks. A 1 GiB heap
        // would allow 128 MiB and so stays at 64 MiB, as does an 8 GiB one. A limit set by the
        // caller counts as the heap size here.
        if (size <= kSmallHeapLimit) {
            block = std::min(block, AlignUp(size / 8, 4096));
        }
        // Keeps the block size at 4096 or more even when a tiny limit drives the value above down
        // to 0.
        a->block_size[heap] = std::max<VkDeviceSize>(block, 4096);
    }
    *out = a.release();
    return VK_SUCCESS;
}

// Releases the blocks still in the pools, among them the empty ones that Free holds back. It takes
// no lock, as the mutex goes with the object, so no other thread may use the allocator any more.
void vmaDestroyAllocator(VmaAllocator allocator) {
    if (allocator == nullptr) {
        return;
    }
    for (auto& per_type : allocator->blocks) {
        for (auto& pool : per_type) {
            for (auto& block : pool) {
                if (block->mapping != nullptr) {
                    allocator->fn.UnmapMemory(allocator->device, block->memory);
                }
                allocator->fn.FreeMemory(allocator->device, block->memory, allocator->callbacks);
            }
        }
    }
    delete allocator;
}

void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* budgets) {
    auto lock = allocator->Lock();
    allocator->Budgets(budgets);
}

// Needs no allocator, only the memory properties and the flags one would be created with, so a
// type can be chosen beforehand. `*index` is left untouched when no type suits.
VkResult kqvmaFindMemoryTypeIndexForProperties(const VkPhysicalDeviceMemoryProperties* memory,
                                               VmaAllocatorCreateFlags allocator_flags, uint32_t type_bits,
                                               const VmaAllocationCreateInfo* info, uint32_t* index) {
    const uint32_t best = kqvma::Detail::BestMemoryType(
        *memory, type_bits, *info, (allocator_flags & VMA_ALLOCATOR_CREATE_AMD_DEVICE_COHERENT_MEMORY_BIT) != 0);
    if (best == VK_MAX_MEMORY_TYPES) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    *index = best;
    return VK_SUCCESS;
}

VkResult vmaFindMemoryTypeIndex(VmaAllocator allocator, uint32_t type_bits, const VmaAllocationCreateInfo* info,
                                uint32_t* index) {
    return kqvmaFindMemoryTypeIndexForProperties(&allocator->memory, allocator->flags, type_bits, info, index);
}

// Bare requirements name no resource, so the memory comes from the linear pools and nothing is
// bound to it here.
VkResult vmaAllocateMemory(VmaAllocator allocator, const VkMemoryRequirements* requirements,
                           const VmaAllocationCreateInfo* info, VmaAllocation* allocation,
                           VmaAllocationInfo* allocation_info) {
    const Request request{*requirements, (info->flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) != 0,
                          VK_NULL_HANDLE, VK_NULL_HANDLE, ResourceKind::Linear};
    auto lock = allocator->Lock();
    const VkResult result = allocator->Allocate(request, *info, allocation);
    // Filled under the same lock as the allocation, so the reported state is consistent.
    if (result == VK_SUCCESS && allocation_info != nullptr) {
        allocator->Fill(*allocation, allocation_info);
    }
    return result;
}

void vmaFreeMemory(VmaAllocator allocator, VmaAllocation allocation) {
    if (allocation == nullptr) {
        return;
    }
    auto lock = allocator->Lock();
    allocator->Free(allocation);
}

// Creates the buffer, asks for its requirements, allocates and binds, in that order because each
// step needs the one before. If any step fails, the earlier ones are undone and both output
// handles are null.
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* buffer_ci,
                         const VmaAllocationCreateInfo* info, VkBuffer* buffer, VmaAllocation* allocation,
                         VmaAllocationInfo* allocation_info) {
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    VkResult result = allocator->fn.CreateBuffer(allocator->device, buffer_ci, allocator->callbacks, buffer);
    if (result != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        return result;
    }
    // Chained into the query so that the driver can state whether it needs or prefers separate
    // memory for this buffer. Either answer is followed.
    VkMemoryDedicatedRequirements dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
    VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dedicated};
    const VkBufferMemoryRequirementsInfo2 req_info{VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2, nullptr, *buffer};
    allocator->fn.GetBufferMemoryRequirements2(allocator->device, &req_info, &requirements);
    const bool want_dedicated = (info->flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) ||
                                dedicated.requiresDedicatedAllocation || dedicated.prefersDedicatedAllocation;
    const Request request{requirements.memoryRequirements, want_dedicated, *buffer, VK_NULL_HANDLE,
                          ResourceKind::Linear};
    {
        auto lock = allocator->Lock();
        result = allocator->Allocate(request, *info, allocation);
        if (result == VK_SUCCESS) {
            result = allocator->fn.BindBufferMemory(allocator->device, *buffer, (*allocation)->memory,
                                                    (*allocation)->offset);
            if (result != VK_SUCCESS) {
                // Calls the internal Free, since vmaFreeMemory would lock the mutex a second time.
                allocator->Free(*allocation);
            } else if (allocation_info != nullptr) {
                allocator->Fill(*allocation, allocation_info);
            }
        }
    }
    if (result != VK_SUCCESS) {
        allocator->fn.DestroyBuffer(allocator->device, *buffer, allocator->callbacks);
        *buffer = VK_NULL_HANDLE;
        *allocation = nullptr;
    }
    return result;
}

// The buffer goes before the memory it is bound to. Either handle may be null, so a half-built
// pair can be passed.
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation) {
    if (buffer != VK_NULL_HANDLE) {
        allocator->fn.DestroyBuffer(allocator->device, buffer, allocator->callbacks);
    }
    vmaFreeMemory(allocator, allocation);
}

// Follows the same steps and undo rules as vmaCreateBuffer, with the tiling deciding which pools
// serve the image.
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* image_ci,
                        const VmaAllocationCreateInfo* info, VkImage* image, VmaAllocation* allocation,
                        VmaAllocationInfo* allocation_info) {
    *image = VK_NULL_HANDLE;
    *allocation = nullptr;
    VkResult result = allocator->fn.CreateImage(allocator->device, image_ci, allocator->callbacks, image);
    if (result != VK_SUCCESS) {
        *image = VK_NULL_HANDLE;
        return result;
    }
    VkMemoryDedicatedRequirements dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
    VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dedicated};
    const VkImageMemoryRequirementsInfo2 req_info{VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, nullptr, *image};
    allocator->fn.GetImageMemoryRequirements2(allocator->device, &req_info, &requirements);
    const bool want_dedicated = (info->flags & VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT) ||
                                dedicated.requiresDedicatedAllocation || dedicated.prefersDedicatedAllocation;
    // Any tiling other than linear is kept apart from buffers.
    const ResourceKind kind =
        image_ci->tiling == VK_IMAGE_TILING_LINEAR ? ResourceKind::Linear : ResourceKind::Optimal;
    const Request request{requirements.memoryRequirements, want_dedicated, VK_NULL_HANDLE, *image, kind};
    {
        auto lock = allocator->Lock();
        result = allocator->Allocate(request, *info, allocation);
        if (result == VK_SUCCESS) {
            result = allocator->fn.BindImageMemory(allocator->device, *image, (*allocation)->memory,
                                                   (*allocation)->offset);
            if (result != VK_SUCCESS) {
                // The lock is held here, so the internal Free is used. The image is destroyed
                // further down, once the lock is released.
                allocator->Free(*allocation);
            } else if (allocation_info != nullptr) {
                allocator->Fill(*allocation, allocation_info);
            }
        }
    }
    if (result != VK_SUCCESS) {
        allocator->fn.DestroyImage(allocator->device, *image, allocator->callbacks);
        *image = VK_NULL_HANDLE;
        *allocation = nullptr;
    }
    return result;
}

void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation) {
    if (image != VK_NULL_HANDLE) {
        allocator->fn.DestroyImage(allocator->device, image, allocator->callbacks);
    }
    vmaFreeMemory(allocator, allocation);
}

void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* info) {
    auto lock = allocator->Lock();
    allocator->Fill(allocation, info);
}

// Works without the lock, because an allocation never changes its memory type and the properties
// are fixed at creation.
void vmaGetAllocationMemoryProperties(VmaAllocator allocator, VmaAllocation allocation, VkMemoryPropertyFlags* flags) {
    *flags = allocator->TypeFlags(allocation->memory_type);
}

// Each success must be matched by one vmaUnmapMemory. Repeated calls return the same address, also
// for an allocation mapped at creation. A failure does not raise the count, and memory that is not
// host-visible gives VK_ERROR_MEMORY_MAP_FAILED.
VkResult vmaMapMemory(VmaAllocator allocator, VmaAllocation allocation, void** data) {
    auto lock = allocator->Lock();
    VkResult result = VK_SUCCESS;
    void* pointer = allocator->MapBlockOrDedicated(allocation, &result);
    if (pointer == nullptr) {
        *data = nullptr;
        return result;
    }
    allocation->map_count++;
    *data = pointer;
    return VK_SUCCESS;
}

void vmaUnmapMemory(VmaAllocator allocator, VmaAllocation allocation) {
    auto lock = allocator->Lock();
    // A surplus unmap is ignored; without this test the unsigned count would wrap. For an
    // allocation mapped at creation, the mapping survives a count of 0.
    if (allocation->map_count == 0) {
        return;
    }
    // Block mappings stay for the block's life (a memory object is mapped at most once);
    // a dedicated mapping goes when its last user is done.
    if (--allocation->map_count == 0 && !allocation->persistent && allocation->block == nullptr &&
        allocation->dedicated_mapping != nullptr) {
        allocator->fn.UnmapMemory(allocator->device, allocation->memory);
        allocation->dedicated_mapping = nullptr;
    }
}

// Common path of flush and invalidate. Coherent memory, and memory the CPU cannot map, succeed at
// once without a driver call. `offset` counts from the start of the allocation, and VK_WHOLE_SIZE
// reaches to its end. Vulkan requires the memory to be mapped while this runs.
static VkResult FlushOrInvalidate(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                                  VkDeviceSize size, bool flush) {
    if (!allocator->IsNonCoherent(allocation->memory_type)) {
        return VK_SUCCESS;
    }
    // Non-coherent allocations start and end on atom boundaries, so whole atoms stay inside them.
    const auto [begin, length] = kqvma::Detail::FlushRange(allocation->offset, allocation->size, offset, size,
                                                           allocator->non_coherent_atom);
    // Happens for an offset at or past the end or for a size of 0, neither of which is treated as
    // an error.
    if (length == 0) {
        return VK_SUCCESS;
    }
    const VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, allocation->memory, begin, length};
    return flush ? allocator->fn.FlushMappedMemoryRanges(allocator->device, 1, &range)
                 : allocator->fn.InvalidateMappedMemoryRanges(allocator->device, 1, &range);
}

// Makes CPU writes in the range visible to the device, so it belongs after the writes and before
// the work that reads them is submitted.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset, VkDeviceSize size) {
    return FlushOrInvalidate(allocator, allocation, offset, size, true);
}

// Makes device writes visible to the CPU, so it belongs after that work has finished and before
// the CPU reads the range.
VkResult vmaInvalidateAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                                 VkDeviceSize size) {
    return FlushOrInvalidate(allocator, allocation, offset, size, false);
}

} // extern "C"
