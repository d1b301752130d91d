// Guest address space: what the loader and start-up use of it.
#pragma once

#include <cstddef>
#include <cstdint>

// Reserves the guest address ranges once; later calls do nothing.
void runtime_memory_reserve();

// Read-write (or as `prot` says: bit 0 read, bit 1 write, bit 2 execute) memory of at least `size`
// bytes in the low window [0x8_0000_0000, 0x10_0000_0000), rounded up to 16 KiB; null when the
// window is exhausted or the host refuses. Each call, successful or not, moves the window's cursor
// past the size asked plus 64 KiB.
void* runtime_low_map(uint64_t size, int prot);
