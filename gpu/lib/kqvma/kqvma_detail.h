// The allocator's decisions as pure functions, so they can be checked on any memory layout.
#pragma once

#include <utility>
#include <vector>

#include "kqvma/kqvma.h"

namespace kqvma::Detail {

/// The memory types among `type_bits` that suit the request, best first; `amd_device_coherent`:
/// AMD's device-coherent and uncached types may be taken.
std::vector<uint32_t> RankMemoryTypes(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits,
                                      const VmaAllocationCreateInfo& info, bool amd_device_coherent = false);
/// The first of those, without allocating; VK_MAX_MEMORY_TYPES when none suits.
uint32_t BestMemoryType(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits,
                        const VmaAllocationCreateInfo& info, bool amd_device_coherent = false);

/// The range {offset in the memory object, size} to flush or invalidate for bytes
/// [offset, offset + size) of an allocation at `memory_offset` of `allocation_size` bytes, widened
/// to whole non-coherent atoms and kept inside the allocation. Size 0 when nothing is covered.
std::pair<VkDeviceSize, VkDeviceSize> FlushRange(VkDeviceSize memory_offset, VkDeviceSize allocation_size,
                                                 VkDeviceSize offset, VkDeviceSize size, VkDeviceSize atom);

} // namespace kqvma::Detail
