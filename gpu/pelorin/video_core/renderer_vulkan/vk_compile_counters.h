// Process-wide shader-compile and pipeline-creation counters: the shader compiler and the pipeline
// cache add to them, the video-out driver's frame statistics read them (and reset them when it
// prints). Atomic additions from the compiling thread, reads and exchanges from any other.
#pragma once

#include <atomic>
#include <chrono>

#include "common/types.h"

namespace Vulkan {

/// Compilations and pipeline creations, and their total steady-clock nanoseconds. Each is counted
/// also when it ends by an exception.
inline std::atomic<u32> g_kq_compiles{0};
inline std::atomic<u64> g_kq_compile_ns{0};

/// Adds the elapsed time and one count to the compile counters when it goes out of scope, also
/// while an exception passes.
class CompileTimer {
public:
    CompileTimer() : start{std::chrono::steady_clock::now()} {}
    ~CompileTimer() {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        g_kq_compile_ns.fetch_add(static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                                  std::memory_order_relaxed);
        g_kq_compiles.fetch_add(1, std::memory_order_relaxed);
    }
    CompileTimer(const CompileTimer&) = delete;
    CompileTimer& operator=(const CompileTimer&) = delete;

private:
    std::chrono::steady_clock::time_point start;
};

} // namespace Vulkan
