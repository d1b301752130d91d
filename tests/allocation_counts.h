// The heap allocation counts of allocation_counter.h, for the sources that read them.
#pragma once

#include <atomic>
#include <cstddef>

inline std::atomic<std::size_t> g_allocations{0};
inline std::atomic<std::size_t> g_large_allocations{0};
// While armed, the allocations made on a thread's alternate signal stack (inside a signal handler
// such as the fault handler) are counted here too.
inline std::atomic<bool> g_signal_stack_armed{false};
inline std::atomic<std::size_t> g_signal_stack_allocations{0};
