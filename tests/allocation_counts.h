// The heap allocation counts of allocation_counter.h, for the sources that read them.
#pragma once

#include <atomic>
#include <cstddef>

inline std::atomic<std::size_t> g_allocations{0};
inline std::atomic<std::size_t> g_large_allocations{0};
