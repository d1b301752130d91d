// Shared pieces of the fault tests: a guest window of made-up guest code and the process's fault
// handlers, installed once above a handler of the test's own.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/mman.h>

#include "probe_boot.h"
#include "probe_fault.h"

// Reserves a guest window and makes it the fault units' guest window, as the loader does; its first 64 KiB are readable, writable and
// executable.
class FakeGuestWindow {
public:
    static constexpr size_t kUsable = 0x10000;

    FakeGuestWindow() {
        base = static_cast<uint8_t*>(
            mmap(nullptr, kMaxImageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        mprotect(base, kUsable, PROT_READ | PROT_WRITE | PROT_EXEC);
        set_guest_window(base, kMaxImageSize);
    }
    ~FakeGuestWindow() {
        set_guest_window(nullptr, 0);
        munmap(base, kMaxImageSize);
    }
    FakeGuestWindow(const FakeGuestWindow&) = delete;
    FakeGuestWindow& operator=(const FakeGuestWindow&) = delete;

    uint8_t* At(uint64_t offset) const { return base + offset; }

private:
    uint8_t* base;
};
