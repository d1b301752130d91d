// Counts the program's heap allocations through a replacement of the global operator new: include
// it in exactly one source file of a benchmark or test executable, and read `g_allocations` (and
// `g_large_allocations`, those of 1 MiB or more; with `g_signal_stack_armed`,
// `g_signal_stack_allocations`, those made on a signal stack). Tests that share an executable include
// allocation_counts.h instead and list allocation_counter_fixture.cpp, which the group links once.
#pragma once

#include <csignal>
#include <cstdlib>
#include <new>

#include "allocation_counts.h"

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (g_signal_stack_armed.load(std::memory_order_relaxed)) {
        stack_t stack{};
        if (sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_ONSTACK) != 0) {
            g_signal_stack_allocations.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (size >= (std::size_t{1} << 20)) {
        g_large_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc{};
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
