// Process-wide shader-compile and pipeline-creation counters: the pipeline cache adds to them, the
// video-out driver's frame statistics read them (and reset them when it prints). Atomic additions
// from the compiling thread, reads and exchanges from any other.
#pragma once

#include <atomic>

#include "common/types.h"

namespace Vulkan {

/// Compilations and pipeline creations, and their total steady-clock nanoseconds. Each is counted
/// also when it ends by an exception.
inline std::atomic<u32> g_kq_compiles{0};
inline std::atomic<u64> g_kq_compile_ns{0};

} // namespace Vulkan
