// STAND-IN until the guest memory manager lands: that unit defines these functions and this file
// is deleted. Only the loader's low window exists here; no guest ranges are reserved.
#include <mutex>
#include <sys/mman.h>

#include "runtime_memory.h"

namespace {

constexpr uint64_t kLowStart = 0x800000000;
constexpr uint64_t kLowEnd = 0x1000000000;
constexpr uint64_t kLowGranule = 0x4000;
constexpr uint64_t kLowGap = 0x10000;

std::mutex low_lock;
uint64_t low_next = kLowStart;

} // namespace

void runtime_memory_reserve() {}

void* runtime_low_map(uint64_t size, int prot) {
    size = (size + kLowGranule - 1) / kLowGranule * kLowGranule;
    std::lock_guard lock(low_lock);
    const uint64_t at = low_next;
    low_next += size + kLowGap;
    if (size == 0 || at + size > kLowEnd) {
        return nullptr;
    }
    int host = PROT_NONE;
    if (prot & 1) host |= PROT_READ;
    if (prot & 2) host |= PROT_READ | PROT_WRITE;
    if (prot & 4) host |= PROT_EXEC;
    void* want = reinterpret_cast<void*>(at);
    void* p = mmap(want, size, host, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    if (p != want) { // a kernel without MAP_FIXED_NOREPLACE takes it as a hint
        munmap(p, size);
        return nullptr;
    }
    return p;
}
