#include "common/slot_vector.h"

#include <sys/mman.h>

namespace Common {

void* ReserveMemoryPages(std::size_t size) {
    void* const base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_MSG(base != MAP_FAILED, "Failed to reserve {} bytes of address space", size);
    return base;
}

void CommitMemoryPages(void* address, std::size_t size) {
    // Mapping over the range (rather than mprotect) leaves no doubt that the pages come back zeroed.
    void* const result =
        mmap(address, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ASSERT_MSG(result == address, "Failed to commit {} bytes at {}", size, address);
}

void ReleaseMemoryPages(void* base, std::size_t size) {
    if (!base) {
        return;
    }
    ASSERT_MSG(munmap(base, size) == 0, "Failed to release {} bytes at {}", size, base);
}

} // namespace Common
