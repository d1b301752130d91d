// Internal pieces of the memory manager shared by its units and its tests; not for other callers.
#pragma once

#include <atomic>
#include <cstddef>

// The host call that changes page protections for guest mprotect and GPU page protection. Tests
// replace it to make the host refuse; read with a relaxed load at each change.
using HostProtect = int (*)(void* address, size_t size, int prot);
extern std::atomic<HostProtect> runtime_memory_host_protect;
