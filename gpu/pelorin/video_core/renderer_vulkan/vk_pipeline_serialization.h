// The pipeline cache's records in the on-disk store (Storage::DataBase): what the program cache
// asks of it and hands to it. Any thread; the store queues its writes to its own IO thread.
#pragma once

#include <vector>

#include "common/types.h"

namespace Vulkan {

/// Whether the store holds the metadata record "{:#018x}" of a permutation hash; false for every
/// hash while the store is not open.
bool IsShaderMetaStored(u64 perm_hash);

/// Queues a permutation's SPIR-V words as the record "{:#018x}_{}" (program hash, permutation
/// index); nothing while the store is not open.
void RegisterShaderBinary(std::vector<u32>&& spirv, u64 pgm_hash, u64 perm_idx);

} // namespace Vulkan
