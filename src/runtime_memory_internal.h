// Internal pieces of the memory manager shared by its units (the core with the table, the lock and
// the hook queue; start-up; guest exports; services of the GPU library) and its tests; not for
// other callers.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <sys/mman.h>
#include <vector>

#include "runtime_memory.h"
#include "runtime_sanitizer.h"

// The host call that changes page protections for guest mprotect and GPU page protection. Tests
// replace it to make the host refuse; read with a relaxed load at each change.
using HostProtect = int (*)(void* address, size_t size, int prot);
extern std::atomic<HostProtect> runtime_memory_host_protect;

namespace guest_memory {

constexpr uint64_t kPage = kGuestPageSize;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kMainStart = 0x1000000000;
#if KQ_THREAD_SANITIZER
// The thread sanitizer keeps 0x8000000000 and up for itself: its builds end the main range there.
constexpr uint64_t kMainEnd = 0x8000000000;
#else
constexpr uint64_t kMainEnd = 0xFC00000000;
#endif
constexpr uint64_t kSecondStart = 0x400000000;
constexpr uint64_t kSecondEnd = 0x800000000;
constexpr uint64_t kLowStart = 0x800000000;
constexpr uint64_t kLowEnd = 0x1000000000;
constexpr uint64_t kLowGap = 0x10000;
constexpr uint64_t kFlexibleSection = 0x40000000; // flexible pages behind the direct memory
constexpr uint64_t kFlexibleBudget = 0x1C000000;
constexpr uint64_t kFlexPages = 65536;
constexpr size_t kBlockSlots = 4096;
constexpr int kProtValid = 0x37;
constexpr int kMaxDirectType = 10;
constexpr uint64_t kDefaultDirectMiB = 5056;
constexpr uint64_t kNeoDirectMiB = 5568;
constexpr uint64_t kMaxDirectMiB = 16384;
constexpr uint64_t kLowMapCount = 1048576; // below this vm.max_map_count is reported at start-up
constexpr uint64_t kCacheOffBit = 1;

// Host protection bits of the memory manager: read 1, write 2, execute 4.
constexpr int kHostRead = 1, kHostWrite = 2, kHostExec = 4;

enum Kind : int { KIND_GAP = 0, KIND_RESERVED = 1, KIND_DIRECT = 2, KIND_FLEXIBLE = 3 };
enum HookKind : int { HOOK_MAP = 0, HOOK_UNMAP = 1, HOOK_INVALIDATE = 2 };

struct Vma {
    uint64_t start, end;
    int kind;
    int prot;
    int type;
    uint64_t phys;
};

struct Block {
    uint64_t start, size;
    int type;
    int used;
};

struct PendingHook {
    int kind;
    uint64_t address, size;
};

// ---- State (defined in the core; changed only under the write side of the lock) ----

extern std::vector<Vma> vmas;
extern std::array<Block, kBlockSlots> blocks;
extern std::array<uint64_t, kFlexPages / 64> flex_bitmap;
extern uint64_t flexible_bytes;
extern uint64_t live_bytes;
extern uint64_t low_next;
extern bool reserved;
extern bool second_reserved;

// Guest physical memory: the file, the backing view and which 16 KiB pages hold storage.
extern int pool_fd;
extern uint8_t* backing_base;
extern uint64_t pool_bytes;
extern std::vector<uint64_t> committed;

extern size_t allocations, maps, flexible_maps, protects;
extern std::atomic<size_t> queries;
extern std::atomic<uint64_t> protect_failures;
// Set once direct memory was mapped at two guest ranges at the same time (never cleared).
extern std::atomic<bool> direct_aliases;

extern std::deque<PendingHook> pending;
extern std::atomic<size_t> pending_count;
// Set under the write side while one thread delivers notices; that thread drains the queue,
// including what other threads add meanwhile, before it clears the flag. Waited on by munmap.
extern std::atomic<bool> delivering;
extern thread_local bool delivering_here;
extern std::atomic<GpuRange> hook_map;
extern std::atomic<GpuRange> hook_unmap;
extern std::atomic<GpuRange> hook_invalidate;

// ---- The lock ----

// Odd exactly while a writer holds the lock; per-thread cache rows are valid for one even value.
extern std::atomic<uint64_t> table_generation;

void write_lock();
void write_unlock();
void read_lock();
// Whether the calling thread holds the lock (either side). A thread-local read.
bool lock_held();
void read_unlock();

struct WriteGuard {
    WriteGuard() { write_lock(); }
    ~WriteGuard() { write_unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
};

struct ReadGuard {
    ReadGuard() { read_lock(); }
    ~ReadGuard() { read_unlock(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
};

// ---- Small helpers ----

constexpr bool Aligned(uint64_t v, uint64_t a) {
    return (v & (a - 1)) == 0;
}

// Rounds up to a power-of-two alignment; false on overflow.
inline bool AlignUp(uint64_t v, uint64_t a, uint64_t& out) {
    if (v > UINT64_MAX - (a - 1)) {
        return false;
    }
    out = (v + a - 1) & ~(a - 1);
    return true;
}

constexpr bool PowerOfTwo(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

constexpr bool Mapped(const Vma& v) {
    return v.kind != KIND_RESERVED;
}

// A direct mapping outside [start, end) that shows part of the direct memory [phys, phys + size),
// or null. Under the lock.
const Vma* OtherDirectView(uint64_t start, uint64_t end, uint64_t phys, uint64_t size);

// PS4 protection to host bits: any write bit gives read-write (with CPU execute, all three); else
// CPU execute gives execute-read; else any read bit gives read-only.
inline int HostBits(int prot) {
    if (prot & (kProtCpuWrite | kProtGpuWrite)) {
        return kHostRead | kHostWrite | ((prot & kProtCpuExec) ? kHostExec : 0);
    }
    if (prot & kProtCpuExec) {
        return kHostRead | kHostExec;
    }
    return (prot & (kProtCpuRead | kProtGpuRead)) ? kHostRead : 0;
}

// Host bits to mmap protection: write implies read; execute alone stays execute only.
inline int MmapProt(int bits) {
    int p = PROT_NONE;
    if (bits & kHostExec) {
        p |= PROT_EXEC;
        if (bits & (kHostRead | kHostWrite)) p |= PROT_READ;
    } else if (bits & (kHostRead | kHostWrite)) {
        p |= PROT_READ;
    }
    if (bits & kHostWrite) p |= PROT_WRITE;
    return p;
}

// ---- Shared helpers (core) ----

uint64_t MaxMapCount();
// Prints a "STOP: " line for a failed host change (and the mapping limit on ENOMEM); ends with 21.
[[noreturn]] void win_fail(const char* what, uint64_t address, uint64_t size);
void CountProtectFailure();
// Index of the first area that ends after `address` (vmas.size() when none). Under the lock.
inline size_t FirstEndingAfter(uint64_t address) {
    return static_cast<size_t>(
        std::upper_bound(vmas.begin(), vmas.end(), address, [](uint64_t a, const Vma& v) { return a < v.end; }) -
        vmas.begin());
}
uint64_t DirectSize();
// Creates guest physical memory and its backing view on first need.
bool pool();
// Returns the storage of [phys, phys + size) to the host; the range reads as zeros afterwards.
void Decommit(uint64_t phys, uint64_t size);

// ---- Hook notices (core) ----

void Queue(int kind, uint64_t address, uint64_t size);
// Makes this thread the one that delivers notices; false when another thread is delivering and
// `wait` is not set (that thread delivers what this one queued).
bool claim_delivery(bool wait);
// Runs the queued notices one at a time outside the table lock, on the delivering thread; with
// `release`, gives up delivery once the queue is empty.
void deliver(bool release);
// Delivers the queue unless this thread holds the table lock or is already delivering, or another
// thread is delivering (it drains what this thread queued).
void flush_hooks();

// ---- Table changes (core; write side held) ----

int32_t place(uint64_t* inout, uint64_t size, int prot, int flags, uint64_t alignment, int kind, int type,
              uint64_t phys);
int32_t unmap_locked(uint64_t start, uint64_t size);
int32_t protect_locked(uint64_t start, uint64_t size, int prot, int type);
const Block* BlockAt(uint64_t offset);
// Whether every byte of [offset, offset + size) lies in allocated direct memory.
bool Covered(uint64_t offset, uint64_t size);
int32_t map_direct_locked(uint64_t* inout, uint64_t size, int prot, int flags, int64_t offset, uint64_t alignment);
int32_t map_flexible_locked(uint64_t* inout, uint64_t size, int prot, int flags);

} // namespace guest_memory
