// The check and the checked copy behind every guest pointer a library takes: the game's mappings,
// its loaded modules' segments and the host memory the runtime handed it.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "probe_fault.h"
#include "runtime_memory_internal.h"
#include "runtime_status.h"

using namespace guest_memory;

namespace {

struct ModuleSegment {
    uint64_t start, end;
    int bits;
};

// Written under the write side of the table lock, read under the read side.
std::vector<ModuleSegment> module_segments;

bool Overlaps(uint64_t a, uint64_t b, uint64_t lo, uint64_t hi) {
    return a < hi && lo < b;
}

// Whether [a, b) touches the ranges the table manages (what it reserved at start-up).
bool InTableRanges(uint64_t a, uint64_t b) {
    return (reserved && Overlaps(a, b, kMainStart, kMainEnd)) ||
           (second_reserved && Overlaps(a, b, kSecondStart, kSecondEnd));
}

bool Allows(int bits, int access) {
    return (bits & access) == access;
}

// Read side held. Every byte of [a, b) in mappings whose own protection allows `access`.
bool MappingsAllow(uint64_t a, uint64_t b, int access) {
    for (uint64_t at = a; at < b;) {
        const size_t i = FirstEndingAfter(at);
        if (i == vmas.size() || vmas[i].start > at || !Mapped(vmas[i]) || !Allows(HostBits(vmas[i].prot), access)) {
            return false;
        }
        at = vmas[i].end;
    }
    return true;
}

// Read side held. Every byte of [a, b) in module segments that allow `access` (segments may overlap).
bool SegmentsAllow(uint64_t a, uint64_t b, int access) {
    for (uint64_t at = a; at < b;) {
        uint64_t reach = at;
        for (const ModuleSegment& s : module_segments) {
            if (s.start <= at && at < s.end && Allows(s.bits, access)) {
                reach = std::max(reach, s.end);
            }
        }
        if (reach == at) {
            return false;
        }
        at = reach;
    }
    return true;
}

// Read side held. `mapping_access` is what mappings must allow, `access` what module segments must.
int Classify(uint64_t address, uint64_t size, int access, int mapping_access) {
    if (size == 0) {
        return kGuestRangeGuest;
    }
    if (size > UINT64_MAX - address) {
        return kGuestRangeBad;
    }
    const uint64_t end = address + size;
    if (InTableRanges(address, end)) {
        return MappingsAllow(address, end, mapping_access) ? kGuestRangeGuest : kGuestRangeBad;
    }
    for (const ModuleSegment& s : module_segments) {
        if (Overlaps(address, end, s.start, s.end)) {
            return SegmentsAllow(address, end, access) ? kGuestRangeGuest : kGuestRangeBad;
        }
    }
    return kGuestRangeHost;
}

// Host memory through the kernel, which reports a bad page as EFAULT instead of a signal.
bool KernelCopy(void* local, uint64_t remote, uint64_t size, bool out) {
    auto* at = static_cast<uint8_t*>(local);
    while (size != 0) {
        const iovec mine{at, static_cast<size_t>(size)};
        const iovec theirs{reinterpret_cast<void*>(remote), static_cast<size_t>(size)};
        const ssize_t n = out ? process_vm_writev(getpid(), &mine, 1, &theirs, 1, 0)
                              : process_vm_readv(getpid(), &mine, 1, &theirs, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        remote += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

// Read side held; the range was classified as guest memory. Mapping parts through the backing
// view, module parts in place. Returns whether a mapping was written.
bool GuestCopy(uint8_t* local, uint64_t address, uint64_t size, bool out) {
    const uint64_t end = address + size;
    if (!InTableRanges(address, end)) {
        if (out) {
            std::memcpy(reinterpret_cast<void*>(address), local, size);
        } else {
            std::memcpy(local, reinterpret_cast<const void*>(address), size);
        }
        return false;
    }
    for (uint64_t at = address; at < end;) {
        const Vma& v = vmas[FirstEndingAfter(at)];
        const uint64_t n = std::min(end, v.end) - at;
        uint8_t* backing = backing_base + v.phys + (at - v.start);
        if (out) {
            std::memcpy(backing, local + (at - address), n);
        } else {
            std::memcpy(local + (at - address), backing, n);
        }
        at += n;
    }
    return out;
}

int Copy(uint8_t* local, uint64_t address, uint64_t size, int how, bool out) {
    const int access = out ? kGuestAccessWrite : kGuestAccessRead;
    // On the game's behalf the range is made ready first: the GPU side reads back what it wrote
    // there, so the copy neither reads stale bytes nor has its own bytes overwritten by a later
    // readback. A device copy is the GPU side's own and needs nothing.
    if ((how & kGuestCopyAsDevice) == 0 && runtime_guest_touch(reinterpret_cast<const void*>(address), size, access) == 0) {
        return 0;
    }
    int found = kGuestRangeBad;
    bool wrote_mapping = false;
    {
        ReadGuard guard;
        found = Classify(address, size, access, (how & kGuestCopyAsDevice) != 0 ? 0 : access);
        if (found == kGuestRangeGuest && size != 0) {
            wrote_mapping = GuestCopy(local, address, size, out);
        }
    }
    if (wrote_mapping && hook_invalidate.load(std::memory_order_relaxed) != nullptr) {
        {
            WriteGuard guard;
            Queue(HOOK_INVALIDATE, address, size);
        }
        flush_hooks();
    }
    if (found == kGuestRangeHost) {
        return (how & kGuestCopyHostMemory) != 0 && KernelCopy(local, address, size, out) ? 1 : 0;
    }
    return found == kGuestRangeGuest ? 1 : 0;
}

// The host page: the GPU side protects and serves guest memory at this size.
constexpr uintptr_t kHostPage = 4096;

// One access in each host page of [start, end), from its first byte on: a read, or an atomic OR
// with 0, a write that changes nothing (a concurrent writer of the same byte keeps its value) yet
// faults like any write. A fault the GPU side does not serve (the range was unmapped meanwhile)
// resumes here: false.
[[gnu::noinline]] bool TouchPages(uintptr_t start, uintptr_t end, bool write) {
    kq_jmp_buf point;
    if (kq_setjmp(&point) != 0) {
        return false;
    }
    runtime_touch_recover = &point;
    for (uintptr_t at = start; at < end; at = (at & ~(kHostPage - 1)) + kHostPage) {
        if (write) {
            __asm__ volatile("lock orb $0, (%0)" : : "r"(at) : "memory");
        } else {
            (void)*reinterpret_cast<const volatile uint8_t*>(at);
        }
    }
    runtime_touch_recover = nullptr;
    return true;
}

// The GPU library's count of the locks its command processor's own paths take.
std::atomic<uint32_t (*)()> lock_count{nullptr};

[[noreturn]] void Stop(const char* line) {
    std::fputs(line, stderr);
    std::fflush(nullptr);
    _exit(kStatusStop);
}

} // namespace

void runtime_memory_register_module(uint64_t address, uint64_t size, int prot) {
    if (size == 0 || size > UINT64_MAX - address) {
        return;
    }
    WriteGuard guard;
    module_segments.push_back({address, address + size, prot & (kHostRead | kHostWrite | kHostExec)});
}

int runtime_guest_range(uint64_t address, uint64_t size, int access) {
    ReadGuard guard;
    return Classify(address, size, access, access);
}

int runtime_guest_copy_in(void* data, uint64_t address, uint64_t size, int how) {
    return Copy(static_cast<uint8_t*>(data), address, size, how, false);
}

int runtime_guest_copy_out(uint64_t address, const void* data, uint64_t size, int how) {
    return Copy(static_cast<uint8_t*>(const_cast<void*>(data)), address, size, how, true);
}

uint32_t runtime_guest_locks_held() {
    const auto count = lock_count.load(std::memory_order_acquire);
    return count != nullptr ? count() : 0;
}

void runtime_guest_set_lock_count(uint32_t (*count)()) {
    lock_count.store(count, std::memory_order_release);
}

int runtime_guest_touch(const void* address, uint64_t size, int access) {
    if (size == 0) {
        return 1;
    }
    if (lock_held()) {
        Stop("STOP: guest memory touched under the memory lock\n");
    }
    if (runtime_guest_locks_held() != 0) {
        Stop("STOP: guest memory touched under an interrupt handler's mutex\n");
    }
    const auto start = reinterpret_cast<uint64_t>(address);
    switch (runtime_guest_range(start, size, access)) {
    case kGuestRangeGuest:
        return TouchPages(start, start + size, access == kGuestAccessWrite) ? 1 : 0;
    case kGuestRangeHost:
        return 1;
    default:
        return 0;
    }
}
