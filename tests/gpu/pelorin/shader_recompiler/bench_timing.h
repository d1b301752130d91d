// Timing of the recompiler's benchmarks: the mean time of one call over many.
#pragma once

#include <chrono>

#include "common/types.h"

namespace Shader::Bench {

template <typename Fn>
double NsPerCall(u32 iterations, Fn&& fn) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (u32 i = 0; i < iterations; ++i) {
        fn(i);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

/// Written by the measured calls so the compiler keeps them.
inline volatile u32 g_sink;

} // namespace Shader::Bench
