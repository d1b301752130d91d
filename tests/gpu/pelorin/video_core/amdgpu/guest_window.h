// Guest memory at the fixed base, mapped through the runtime as the guest's own, for benchmarks that
// measure what the product pays to read it.
#pragma once

#include <cstdio>

#include "common/types.h"
#include "runtime_memory.h"

namespace GuestWindow {

inline constexpr VAddr Base = 0x2000000000;

/// Maps `size` bytes at `Base`; 0 (reported) when it cannot.
inline VAddr Map(u64 size) {
    runtime_memory_reserve();
    void* at = reinterpret_cast<void*>(Base);
    if (guest_kernel_map_flexible_memory(&at, size, 3, kMapFixed) != 0) {
        std::fprintf(stderr, "cannot map guest memory\n");
        return 0;
    }
    return reinterpret_cast<VAddr>(at);
}

} // namespace GuestWindow
