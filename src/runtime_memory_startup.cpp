// Start-up of the memory manager: the guest address ranges, the low window for the loader, the
// direct-memory size and the counters report.
#include "runtime_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>

#include "runtime_memory_internal.h"

using namespace guest_memory;

// ---- Start-up and the loader ----

uint64_t runtime_memory_direct_size_for(const char* dmem_mb, bool neo) {
    const uint64_t base = neo ? kNeoDirectMiB : kDefaultDirectMiB;
    uint64_t mib = base;
    // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge value,
    // so the text has to start with a digit.
    if (dmem_mb != nullptr && *dmem_mb >= '0' && *dmem_mb <= '9') {
        char* rest = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(dmem_mb, &rest, 10);
        // The setting can only raise the size: with a base of 5056, "6144" gives 6144 MiB, while
        // "4096", "6144M" and "20000" all leave 5056.
        if (errno == 0 && *rest == '\0' && v > base && v <= kMaxDirectMiB) {
            mib = v;
        }
    }
    return mib * kMiB;
}

// Repeated calls return early under the write lock. The main range is mandatory and its failure
// ends the process; the second is optional, with the outcome kept in second_reserved.
void runtime_memory_reserve() {
    WriteGuard guard;
    if (reserved) {
        return;
    }
    auto reserve = [](uint64_t start, uint64_t end) {
        void* want = reinterpret_cast<void*>(start);
        // PROT_NONE with MAP_NORESERVE claims addresses without committing storage, and
        // MAP_FIXED_NOREPLACE fails instead of replacing a mapping already there.
        void* p = mmap(want, end - start, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                       -1, 0);
        if (p != MAP_FAILED && p != want) { // a kernel without MAP_FIXED_NOREPLACE takes it as a hint
            munmap(p, end - start);
            errno = EEXIST;
            return false;
        }
        return p != MAP_FAILED;
    };
    if (!reserve(kMainStart, kMainEnd)) {
        win_fail("reserving the PS4 address range", kMainStart, kMainEnd - kMainStart);
    }
    reserved = true;
    second_reserved = reserve(kSecondStart, kSecondEnd);
    // Only spares later reallocations; without it the table grows on demand, so running out of
    // memory here is ignored.
    try {
        vmas.reserve(256);
    } catch (const std::bad_alloc&) {
    }
    const uint64_t limit = MaxMapCount();
    if (limit != 0 && limit < kLowMapCount) {
        std::printf("Runtime: vm.max_map_count is %llu; GPU page tracking may run out of host mappings "
                    "(raise it with: sysctl vm.max_map_count=%llu)\n",
                    static_cast<unsigned long long>(limit), static_cast<unsigned long long>(kLowMapCount));
    }
}

void* runtime_low_map(uint64_t size, int prot) {
    WriteGuard guard;
    uint64_t rounded = 0;
    if (!AlignUp(size, kPage, rounded)) {
        return nullptr;
    }
    const uint64_t at = low_next;
    // Moves on before the mapping is tried, so a failed mmap is not retried at the same address.
    // From 0x800000000, a 0x8000-byte request leaves low_next at 0x800018000, gap included. The
    // first comparison keeps the sum from overflowing.
    low_next = rounded > kLowEnd ? kLowEnd : std::min(kLowEnd, at + rounded + kLowGap);
    if (rounded == 0 || at >= kLowEnd || rounded > kLowEnd - at) {
        return nullptr;
    }
    void* want = reinterpret_cast<void*>(at);
    void* p = mmap(want, rounded, MmapProt(prot & 7), MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    if (p != want) {
        munmap(p, rounded);
        return nullptr;
    }
    return p;
}

void runtime_memory_report() {
    size_t count = 0;
    {
        // Held so that the plain counters and the table size belong to one state; protect_failures
        // is atomic and is read after release.
        ReadGuard guard;
        count = vmas.size();
        std::printf("Runtime: direct memory allocations=%zu, maps=%zu, live=%llu, budget=%llu\n", allocations, maps,
                    static_cast<unsigned long long>(live_bytes), static_cast<unsigned long long>(DirectSize()));
        std::printf("Runtime: flexible maps=%zu, in use=%llu, protects=%zu, queries=%zu, regions=%zu\n", flexible_maps,
                    static_cast<unsigned long long>(flexible_bytes), protects, queries.load(), count);
    }
    if (const uint64_t failures = protect_failures.load(std::memory_order_relaxed)) {
        std::printf("Runtime: page protection failures=%llu\n", static_cast<unsigned long long>(failures));
    }
}

