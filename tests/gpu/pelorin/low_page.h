// One read-write 4 KiB page below 2^40, where a descriptor's 40-bit base address and the page
// manager's guest range reach it.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>

#include "common/types.h"

namespace KqTest {

struct LowPage {
    LowPage() {
        for (uintptr_t at = 0x40000000; at < 0x8000000000 && data == nullptr; at += 0x10000000) {
            void* const p = mmap(reinterpret_cast<void*>(at), 4096, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p != MAP_FAILED) {
                data = static_cast<u32*>(p);
            }
        }
    }
    ~LowPage() {
        munmap(data, 4096);
    }
    LowPage(const LowPage&) = delete;
    LowPage& operator=(const LowPage&) = delete;

    VAddr Address() const {
        return reinterpret_cast<VAddr>(data);
    }
    void Protect(int prot) const {
        ASSERT_EQ(mprotect(data, 4096, prot), 0);
    }

    /// Null when no place below 2^40 was free.
    u32* data = nullptr;
};

} // namespace KqTest
