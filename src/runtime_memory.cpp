// Guest address space and memory manager, and the memory services of the GPU library.
//
// The host state follows from the table of guest mappings alone: a mapped area is a MAP_SHARED
// view of the guest-memory file at its physical offset with the area's host protection (or less,
// while the GPU library tracks pages); every other byte of the reserved ranges is PROT_NONE
// anonymous memory. mmap(MAP_FIXED) replaces any part of a range atomically, so no placeholder
// bookkeeping is needed beside the table, and the range never becomes free for other host
// allocations.
#include "runtime_memory.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "compat_win.h"
#include "runtime.h"
#include "runtime_kernel.h"
#include "runtime_memory_internal.h"
#include "runtime_status.h"
#include "shim/kq_stats.h"

std::atomic<uint64_t> runtime_disabled_optimizations{0};
std::atomic<HostProtect> runtime_memory_host_protect{::mprotect};

namespace {

constexpr uint64_t kPage = kGuestPageSize;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kMainStart = 0x1000000000;
constexpr uint64_t kMainEnd = 0xFC00000000;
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

struct CachedRegion {
    uint64_t generation, start, end;
    int kind;
};

// ---- State (changed only under the write side of `lock`) ----

std::vector<Vma> vmas;
std::array<Block, kBlockSlots> blocks{};
std::array<uint64_t, kFlexPages / 64> flex_bitmap{};
uint64_t flexible_bytes = 0;
uint64_t live_bytes = 0;
uint64_t low_next = kLowStart;
bool reserved = false;
bool second_reserved = false;

// Guest physical memory: the file, the backing view and which 16 KiB pages hold storage.
int pool_fd = -1;
uint8_t* backing_base = nullptr;
uint64_t pool_bytes = 0;
std::vector<uint64_t> committed;

size_t allocations = 0, maps = 0, flexible_maps = 0, protects = 0;
std::atomic<size_t> queries{0};
std::atomic<uint64_t> protect_failures{0};

std::deque<PendingHook> pending;
std::atomic<size_t> pending_count{0};
// Set under the write side while one thread delivers notices; that thread drains the queue,
// including what other threads add meanwhile, before it clears the flag. Waited on by munmap.
std::atomic<bool> delivering{false};
thread_local bool delivering_here = false;
std::atomic<GpuRange> hook_map{nullptr};
std::atomic<GpuRange> hook_unmap{nullptr};
std::atomic<GpuRange> hook_invalidate{nullptr};
std::once_flag watcher_started;

// ---- The lock ----

// Writers are preferred, so a stream of GPU-side readers cannot starve the game's map calls; the
// per-thread read depth keeps a nested read from queueing behind a waiting writer.
pthread_rwlock_t lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
thread_local uint32_t exclusive_depth = 0;
thread_local uint32_t shared_depth = 0;
// Odd exactly while a writer holds the lock; per-thread cache rows are valid for one even value.
std::atomic<uint64_t> table_generation{0};

thread_local CachedRegion region_cache[8];
thread_local uint32_t region_cache_next = 0;

[[noreturn]] void Stop(const char* line) {
    std::fputs(line, stderr);
    std::fflush(nullptr);
    _exit(kStatusStop);
}

void write_lock() {
    if (exclusive_depth++ == 0) {
        if (shared_depth != 0) {
            Stop("STOP: guest memory lock taken for writing under its read side\n");
        }
        pthread_rwlock_wrlock(&lock);
        table_generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

void write_unlock() {
    if (--exclusive_depth == 0) {
        table_generation.fetch_add(1, std::memory_order_release);
        pthread_rwlock_unlock(&lock);
    }
}

void read_lock() {
    if (exclusive_depth == 0 && shared_depth++ == 0) {
        pthread_rwlock_rdlock(&lock);
    }
}

void read_unlock() {
    if (exclusive_depth == 0 && --shared_depth == 0) {
        pthread_rwlock_unlock(&lock);
    }
}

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
bool AlignUp(uint64_t v, uint64_t a, uint64_t& out) {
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

uint64_t MaxMapCount() {
    uint64_t value = 0;
    if (std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
        unsigned long long v = 0;
        if (std::fscanf(f, "%llu", &v) == 1) {
            value = v;
        }
        std::fclose(f);
    }
    return value;
}

[[noreturn]] void win_fail(const char* what, uint64_t address, uint64_t size) {
    const int error = errno;
    if (error == ENOMEM) {
        std::fprintf(stderr, "Runtime: the host's mapping limit may be reached (vm.max_map_count=%llu)\n",
                     static_cast<unsigned long long>(MaxMapCount()));
    }
    std::fprintf(stderr, "STOP: %s failed at %p (+0x%llx), error %lu\n", what, reinterpret_cast<void*>(address),
                 static_cast<unsigned long long>(size), static_cast<unsigned long>(error));
    std::fflush(nullptr);
    _exit(kStatusStop);
}

// PS4 protection to host bits: any write bit gives read-write (with CPU execute, all three); else
// CPU execute gives execute-read; else any read bit gives read-only.
int HostBits(int prot) {
    if (prot & (kProtCpuWrite | kProtGpuWrite)) {
        return kHostRead | kHostWrite | ((prot & kProtCpuExec) ? kHostExec : 0);
    }
    if (prot & kProtCpuExec) {
        return kHostRead | kHostExec;
    }
    return (prot & (kProtCpuRead | kProtGpuRead)) ? kHostRead : 0;
}

// Host bits to mmap protection: write implies read; execute alone stays execute only.
int MmapProt(int bits) {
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

void CountProtectFailure() {
    protect_failures.fetch_add(1, std::memory_order_relaxed);
    KqStats::protect_failures.fetch_add(1, std::memory_order_relaxed);
}

// ---- The table ----

// Index of the first area that ends after `address` (vmas.size() when none).
size_t FirstEndingAfter(uint64_t address) {
    return static_cast<size_t>(
        std::upper_bound(vmas.begin(), vmas.end(), address, [](uint64_t a, const Vma& v) { return a < v.end; }) -
        vmas.begin());
}

// Splits the area that contains `a` strictly inside into two. Capacity is reserved by the caller.
void split_at(uint64_t a) {
    const size_t i = FirstEndingAfter(a);
    if (i == vmas.size() || vmas[i].start >= a) {
        return;
    }
    Vma second = vmas[i];
    second.start = a;
    if (Mapped(second)) {
        second.phys += a - vmas[i].start;
    }
    vmas[i].end = a;
    vmas.insert(vmas.begin() + static_cast<std::ptrdiff_t>(i) + 1, second);
}

// Room for the two splits and the insertion one change may make, taken before the host changes so
// that nothing after them can fail.
bool ReserveRows() {
    try {
        if (vmas.capacity() < vmas.size() + 3) {
            vmas.reserve(std::max<size_t>({256, 2 * vmas.capacity(), vmas.size() + 3}));
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// ---- Guest physical memory ----

bool PageCommitted(uint64_t page) {
    return (committed[page / 64] >> (page % 64)) & 1;
}

// Gives the file storage for [phys, phys + size), so running out fails here and not with SIGBUS
// at a later guest access.
void Commit(uint64_t phys, uint64_t size) {
    const uint64_t last = (phys + size) / kPage;
    for (uint64_t p = phys / kPage; p < last;) {
        if (PageCommitted(p)) {
            ++p;
            continue;
        }
        uint64_t q = p;
        while (q < last && !PageCommitted(q)) {
            ++q;
        }
        if (fallocate(pool_fd, 0, static_cast<off_t>(p * kPage), static_cast<off_t>((q - p) * kPage)) != 0) {
            const int error = errno;
            std::fprintf(stderr, "Runtime: cannot commit %llu MiB more guest memory (error %lu): the host is out of "
                                 "memory; close other programs or add swap\n",
                         static_cast<unsigned long long>((q - p) * kPage / kMiB), static_cast<unsigned long>(error));
            errno = error;
            win_fail("committing guest memory", phys, size);
        }
        for (uint64_t k = p; k < q; ++k) {
            committed[k / 64] |= uint64_t{1} << (k % 64);
        }
        p = q;
    }
}

// Returns the storage of [phys, phys + size) to the host; the range reads as zeros afterwards.
void Decommit(uint64_t phys, uint64_t size) {
    if (size == 0) {
        return;
    }
    if (fallocate(pool_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(phys),
                  static_cast<off_t>(size)) != 0) {
        std::memset(backing_base + phys, 0, size);
        return;
    }
    for (uint64_t k = phys / kPage; k < (phys + size) / kPage; ++k) {
        committed[k / 64] &= ~(uint64_t{1} << (k % 64));
    }
}

uint64_t DirectSize() {
    static const uint64_t size = runtime_memory_direct_size_for(std::getenv("KQ_DMEM_MB"), runtime_neo_mode() != 0);
    return size;
}

// Creates guest physical memory and its backing view on first need.
bool pool() {
    if (pool_fd >= 0) {
        return true;
    }
    const uint64_t bytes = DirectSize() + kFlexibleSection;
    const int fd = memfd_create("quenrow-guest-memory", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        std::fprintf(stderr, "Runtime: cannot create %llu MiB of guest memory (error %lu)\n",
                     static_cast<unsigned long long>(bytes / kMiB), static_cast<unsigned long>(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (view == MAP_FAILED) {
        std::fprintf(stderr, "Runtime: cannot map %llu MiB of guest memory (error %lu)\n",
                     static_cast<unsigned long long>(bytes / kMiB), static_cast<unsigned long>(errno));
        close(fd);
        return false;
    }
    try {
        committed.assign((bytes / kPage + 63) / 64, 0);
    } catch (const std::bad_alloc&) {
        munmap(view, bytes);
        close(fd);
        return false;
    }
    backing_base = static_cast<uint8_t*>(view);
    pool_bytes = bytes;
    pool_fd = fd;
    return true;
}

// ---- Host views ----

bool InReservation(uint64_t address, uint64_t size) {
    auto inside = [&](uint64_t lo, uint64_t hi) { return address >= lo && address < hi && size <= hi - address; };
    return (reserved && inside(kMainStart, kMainEnd)) || (second_reserved && inside(kSecondStart, kSecondEnd));
}

void view_map(uint64_t address, uint64_t size, uint64_t phys, int prot) {
    Commit(phys, size);
    void* p = mmap(reinterpret_cast<void*>(address), size, MmapProt(HostBits(prot)), MAP_SHARED | MAP_FIXED, pool_fd,
                   static_cast<off_t>(phys));
    if (p == MAP_FAILED) {
        win_fail("mapping a guest view", address, size);
    }
}

// Puts the inaccessible reservation back over [address, address + size).
void view_unmap(uint64_t address, uint64_t size) {
    void* p = mmap(reinterpret_cast<void*>(address), size, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) {
        win_fail("unmapping a guest view", address, size);
    }
}

// Gives every mapped part of [a, b) the host protection `bits_of(area)`; -1 at the first failure
// (errno set), else 0. Gaps and reserved ranges are skipped.
template <typename BitsOf>
int protect_parts(uint64_t a, uint64_t b, BitsOf bits_of) {
    for (size_t i = FirstEndingAfter(a); i < vmas.size() && vmas[i].start < b; ++i) {
        const Vma& v = vmas[i];
        if (!Mapped(v)) {
            continue;
        }
        const uint64_t from = std::max(a, v.start), to = std::min(b, v.end);
        if (runtime_memory_host_protect.load(std::memory_order_relaxed)(reinterpret_cast<void*>(from), to - from,
                                                                        MmapProt(bits_of(v))) != 0) {
            return -1;
        }
    }
    return 0;
}

// ---- Hook notices ----

void Queue(int kind, uint64_t address, uint64_t size) {
    try {
        pending.push_back({kind, address, size});
    } catch (const std::bad_alloc&) {
        Stop("STOP: GPU hook queue overflow\n");
    }
    pending_count.store(pending.size(), std::memory_order_relaxed);
}

void QueueIfHooked(int kind, uint64_t address, uint64_t size) {
    const std::atomic<GpuRange>& hook = kind == HOOK_MAP ? hook_map : kind == HOOK_UNMAP ? hook_unmap : hook_invalidate;
    if (hook.load(std::memory_order_relaxed) != nullptr) {
        Queue(kind, address, size);
    }
}

// Unmap notices for the mapped parts of [a, b).
void QueueUnmaps(uint64_t a, uint64_t b) {
    if (hook_unmap.load(std::memory_order_relaxed) == nullptr) {
        return;
    }
    for (size_t i = FirstEndingAfter(a); i < vmas.size() && vmas[i].start < b; ++i) {
        if (Mapped(vmas[i])) {
            const uint64_t from = std::max(a, vmas[i].start), to = std::min(b, vmas[i].end);
            Queue(HOOK_UNMAP, from, to - from);
        }
    }
}

// Makes this thread the one that delivers notices; false when another thread is delivering and
// `wait` is not set (that thread delivers what this one queued).
bool claim_delivery(bool wait) {
    for (;;) {
        {
            WriteGuard guard;
            if (!delivering.load(std::memory_order_relaxed)) {
                delivering.store(true, std::memory_order_relaxed);
                delivering_here = true;
                return true;
            }
        }
        if (!wait) {
            return false;
        }
        delivering.wait(true, std::memory_order_acquire);
    }
}

// Runs the queued notices one at a time, each outside the table lock, on the delivering thread.
// With `release`, gives up delivery once the queue is empty.
void deliver(bool release) {
    for (;;) {
        PendingHook notice{};
        GpuRange hook = nullptr;
        {
            WriteGuard guard;
            if (pending.empty()) {
                if (release) {
                    delivering_here = false;
                    delivering.store(false, std::memory_order_release);
                }
                break;
            }
            notice = pending.front();
            pending.pop_front();
            pending_count.store(pending.size(), std::memory_order_relaxed);
            hook = (notice.kind == HOOK_MAP ? hook_map : notice.kind == HOOK_UNMAP ? hook_unmap : hook_invalidate)
                       .load(std::memory_order_relaxed);
        }
        if (hook != nullptr) {
            hook(notice.address, notice.size);
        }
    }
    if (release) {
        delivering.notify_all();
    }
}

// Delivers the queue unless this thread holds the table lock (its outermost release flushes) or is
// already delivering (a hook's own changes wait for the loop around it), or another thread is
// delivering (it drains what this thread queued).
void flush_hooks() {
    if (exclusive_depth != 0 || shared_depth != 0 || delivering_here ||
        pending_count.load(std::memory_order_relaxed) == 0) {
        return;
    }
    if (claim_delivery(false)) {
        deliver(true);
    }
}

// ---- Table changes (write side held) ----

void flex_free(uint64_t phys, uint64_t size) {
    const uint64_t first = (phys - DirectSize()) / kPage;
    for (uint64_t p = first; p < first + size / kPage; ++p) {
        flex_bitmap[p / 64] &= ~(uint64_t{1} << (p % 64));
    }
    Decommit(phys, size);
}

// Removes the areas inside [start, end), splitting those that cross its ends. Rows reserved.
void drop_range(uint64_t start, uint64_t end) {
    split_at(start);
    split_at(end);
    size_t i = FirstEndingAfter(start);
    size_t j = i;
    while (j < vmas.size() && vmas[j].end <= end) {
        if (vmas[j].kind == KIND_FLEXIBLE) {
            const uint64_t size = vmas[j].end - vmas[j].start;
            flexible_bytes -= size;
            flex_free(vmas[j].phys, size);
        }
        ++j;
    }
    vmas.erase(vmas.begin() + static_cast<std::ptrdiff_t>(i), vmas.begin() + static_cast<std::ptrdiff_t>(j));
}

int32_t place(uint64_t* inout, uint64_t size, int prot, int flags, uint64_t alignment, int kind, int type,
              uint64_t phys) {
    uint64_t address = 0;
    if (flags & kMapFixed) {
        address = *inout;
        if (address == 0 || !Aligned(address, kPage)) {
            return kGuestEinval;
        }
        if (flags & kMapNoOverwrite) {
            const uint64_t end = size > UINT64_MAX - address ? UINT64_MAX : address + size;
            for (size_t i = FirstEndingAfter(address); i < vmas.size() && vmas[i].start < end; ++i) {
                if (Mapped(vmas[i])) {
                    return kGuestEnomem;
                }
            }
        }
        if (!InReservation(address, size)) {
            errno = EINVAL;
            win_fail("guest range outside the reservation", address, size);
        }
    } else {
        uint64_t c = 0;
        if (!AlignUp(*inout > kMainStart ? *inout : kMainStart, alignment, c)) {
            return kGuestEnomem;
        }
        for (size_t i = FirstEndingAfter(c); i < vmas.size(); ++i) {
            if (c >= kMainEnd || size > kMainEnd - c) {
                break;
            }
            if (vmas[i].end <= c) {
                continue;
            }
            if (c + size <= vmas[i].start) {
                break;
            }
            if (!AlignUp(vmas[i].end, alignment, c)) {
                return kGuestEnomem;
            }
        }
        if (c == 0 || c >= kMainEnd || size > kMainEnd - c) {
            return kGuestEnomem;
        }
        address = c;
    }
    if (!ReserveRows()) {
        return kGuestEnomem;
    }
    const uint64_t end = address + size;
    // The areas this map replaces leave the GPU library's caches first.
    QueueUnmaps(address, end);
    if (kind == KIND_RESERVED) {
        for (size_t i = FirstEndingAfter(address); i < vmas.size() && vmas[i].start < end; ++i) {
            if (Mapped(vmas[i])) {
                view_unmap(std::max(address, vmas[i].start), std::min(end, vmas[i].end) - std::max(address, vmas[i].start));
            }
        }
    } else {
        view_map(address, size, phys, prot);
    }
    drop_range(address, end);
    const Vma row{address, end, kind, prot, type, phys};
    vmas.insert(vmas.begin() + static_cast<std::ptrdiff_t>(FirstEndingAfter(address)), row);
    if (kind != KIND_RESERVED) {
        if (kind == KIND_FLEXIBLE) {
            flexible_bytes += size;
        }
        QueueIfHooked(HOOK_MAP, address, size);
    }
    *inout = address;
    return 0;
}

int32_t unmap_locked(uint64_t start, uint64_t size) {
    uint64_t end = 0;
    if (!Aligned(start, kPage) || size == 0 || size > UINT64_MAX - start || !AlignUp(start + size, kPage, end)) {
        return kGuestEinval;
    }
    if (!ReserveRows()) {
        return kGuestEnomem;
    }
    QueueUnmaps(start, end);
    for (size_t i = FirstEndingAfter(start); i < vmas.size() && vmas[i].start < end; ++i) {
        if (Mapped(vmas[i])) {
            const uint64_t from = std::max(start, vmas[i].start), to = std::min(end, vmas[i].end);
            view_unmap(from, to - from);
        }
    }
    drop_range(start, end);
    return 0;
}

int32_t protect_locked(uint64_t start, uint64_t size, int prot, int type) {
    if (prot & ~kProtValid) {
        return kGuestEinval;
    }
    const uint64_t address = start & ~(kPage - 1);
    uint64_t end = 0;
    if (size > UINT64_MAX - start || !AlignUp(start + size, kPage, end)) {
        return kGuestEinval;
    }
    for (uint64_t at = address; at < end;) {
        const size_t i = FirstEndingAfter(at);
        if (i == vmas.size() || vmas[i].start > at || !Mapped(vmas[i])) {
            return kGuestEinval;
        }
        at = vmas[i].end;
    }
    if (!ReserveRows()) {
        return kGuestEnomem;
    }
    const int bits = HostBits(prot);
    if (protect_parts(address, end, [&](const Vma&) { return bits; }) != 0) {
        CountProtectFailure();
        // Parts may have changed: put back what the table says, and let the GPU library forget any
        // page it was tracking there.
        protect_parts(address, end, [](const Vma& v) { return HostBits(v.prot); });
        QueueIfHooked(HOOK_INVALIDATE, address, end - address);
        return kGuestEinval;
    }
    split_at(address);
    split_at(end);
    for (size_t i = FirstEndingAfter(address); i < vmas.size() && vmas[i].start < end; ++i) {
        vmas[i].prot = prot;
        if (type >= 0) {
            vmas[i].type = type;
        }
    }
    if (end != address) {
        QueueIfHooked(HOOK_INVALIDATE, address, end - address);
    }
    ++protects;
    return 0;
}

const Block* BlockAt(uint64_t offset) {
    for (const Block& b : blocks) {
        if (b.used && offset >= b.start && offset - b.start < b.size) {
            return &b;
        }
    }
    return nullptr;
}

// Whether every byte of [offset, offset + size) lies in allocated direct memory.
bool Covered(uint64_t offset, uint64_t size) {
    if (offset > DirectSize() || size > DirectSize() - offset) {
        return false;
    }
    for (uint64_t at = offset; at < offset + size;) {
        const Block* b = BlockAt(at);
        if (b == nullptr) {
            return false;
        }
        at = b->start + b->size;
    }
    return true;
}

int32_t map_direct_locked(uint64_t* inout, uint64_t size, int prot, int flags, int64_t offset, uint64_t alignment) {
    if (inout == nullptr || offset < 0) {
        return kGuestEinval;
    }
    if (alignment == 0) {
        alignment = kPage;
    }
    const uint64_t phys = static_cast<uint64_t>(offset);
    if (!Aligned(phys, kPage) || !Aligned(size, kPage) || size == 0 || alignment < kPage ||
        alignment > DirectSize() || !PowerOfTwo(alignment) || (prot & ~kProtValid) != 0 || !Covered(phys, size)) {
        return kGuestEinval;
    }
    const int32_t r = place(inout, size, prot, flags, alignment, KIND_DIRECT, BlockAt(phys)->type, phys);
    if (r == 0) {
        ++maps;
    }
    return r;
}

// First run of `count` free flexible pages from page 0, or -1.
int64_t FindFreePages(uint64_t count) {
    uint64_t run = 0;
    for (uint64_t p = 0; p < kFlexPages; ++p) {
        if (p % 64 == 0 && flex_bitmap[p / 64] == ~uint64_t{0}) {
            run = 0;
            p += 63;
            continue;
        }
        if ((flex_bitmap[p / 64] >> (p % 64)) & 1) {
            run = 0;
        } else if (++run == count) {
            return static_cast<int64_t>(p + 1 - count);
        }
    }
    return -1;
}

void MarkPages(uint64_t first, uint64_t count, bool used) {
    for (uint64_t p = first; p < first + count; ++p) {
        if (used) {
            flex_bitmap[p / 64] |= uint64_t{1} << (p % 64);
        } else {
            flex_bitmap[p / 64] &= ~(uint64_t{1} << (p % 64));
        }
    }
}

int32_t map_flexible_locked(uint64_t* inout, uint64_t size, int prot, int flags) {
    if ((prot & ~kProtValid) != 0 || !Aligned(size, kPage) || size == 0 || inout == nullptr) {
        return kGuestEinval;
    }
    if (size > kFlexibleBudget - flexible_bytes) {
        return kGuestEnomem;
    }
    if (!pool()) {
        return kGuestEnomem;
    }
    const uint64_t count = size / kPage;
    const int64_t first = FindFreePages(count);
    if (first < 0) {
        return kGuestEnomem;
    }
    MarkPages(static_cast<uint64_t>(first), count, true);
    const uint64_t phys = DirectSize() + static_cast<uint64_t>(first) * kPage;
    const int32_t r = place(inout, size, prot, flags, kPage, KIND_FLEXIBLE, 0, phys);
    if (r != 0) {
        MarkPages(static_cast<uint64_t>(first), count, false);
        return r;
    }
    ++flexible_maps;
    return 0;
}

uint64_t* AddressSlot(void** inout) {
    return reinterpret_cast<uint64_t*>(inout);
}

// ---- Region cache ----

const CachedRegion* cached_region(uint64_t address) {
    if (runtime_disabled_optimizations.load(std::memory_order_relaxed) & kCacheOffBit) {
        return nullptr;
    }
    const uint64_t generation = table_generation.load(std::memory_order_acquire);
    if (generation & 1) {
        return nullptr;
    }
    for (const CachedRegion& row : region_cache) {
        if (row.generation == generation && row.end != 0 && address >= row.start && address < row.end) {
            return &row;
        }
    }
    return nullptr;
}

void StoreRegion(uint64_t start, uint64_t end, int kind) {
    const uint64_t generation = table_generation.load(std::memory_order_acquire);
    if (generation & 1) {
        return;
    }
    region_cache[region_cache_next++ % 8] = {generation, start, end, kind};
}

void toggle_watcher(std::string path) {
    bool first = true;
    uint64_t last = 0;
    for (;;) {
        uint64_t value = 0;
        if (std::FILE* f = std::fopen(path.c_str(), "r")) {
            unsigned long long v = 0;
            if (std::fscanf(f, "%llu", &v) == 1) {
                value = v;
            }
            std::fclose(f);
        }
        if (first || value != last) {
            runtime_disabled_optimizations.store(value, std::memory_order_relaxed);
            std::printf("Runtime: disabled optimizations mask=%llu\n", static_cast<unsigned long long>(value));
            std::fflush(stdout);
            first = false;
            last = value;
        }
        compat_sleep_ns(250'000'000);
    }
}

const char* KindName(int kind) {
    return kind == KIND_DIRECT ? "direct" : kind == KIND_FLEXIBLE ? "flexible" : "reserved";
}

} // namespace

// ---- Start-up and the loader ----

uint64_t runtime_memory_direct_size_for(const char* dmem_mb, bool neo) {
    const uint64_t base = neo ? kNeoDirectMiB : kDefaultDirectMiB;
    uint64_t mib = base;
    if (dmem_mb != nullptr && *dmem_mb >= '0' && *dmem_mb <= '9') {
        char* rest = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(dmem_mb, &rest, 10);
        if (errno == 0 && *rest == '\0' && v > base && v <= kMaxDirectMiB) {
            mib = v;
        }
    }
    return mib * kMiB;
}

void runtime_memory_reserve() {
    WriteGuard guard;
    if (reserved) {
        return;
    }
    auto reserve = [](uint64_t start, uint64_t end) {
        void* want = reinterpret_cast<void*>(start);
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

// ---- Guest exports ----

uint64_t guest_kernel_get_direct_memory_size() {
    return DirectSize();
}

int32_t guest_kernel_allocate_direct_memory(int64_t low, int64_t high, uint64_t size, uint64_t alignment, int32_t type,
                                            int64_t* out) {
    if (alignment == 0) {
        alignment = kPage;
    }
    const uint64_t direct = DirectSize();
    if (alignment < kPage || !Aligned(size, kPage) || size == 0 || low < 0 || high < 0 || out == nullptr ||
        alignment > direct || type > kMaxDirectType || !PowerOfTwo(alignment)) {
        return kGuestEinval;
    }
    const uint64_t begin = static_cast<uint64_t>(low);
    const uint64_t end = std::min(static_cast<uint64_t>(high), direct);
    if (end <= begin || end - begin < size) {
        return kGuestEagain;
    }
    uint64_t c = 0;
    {
        WriteGuard guard;
        if (!pool()) {
            return kGuestEnomem;
        }
        Block* slot = nullptr;
        for (Block& b : blocks) {
            if (!b.used) {
                slot = &b;
                break;
            }
        }
        if (slot == nullptr) {
            return kGuestEagain;
        }
        AlignUp(begin, alignment, c);
        for (bool moved = true; moved;) {
            if (c > end || size > end - c) {
                return kGuestEagain;
            }
            moved = false;
            for (const Block& b : blocks) {
                if (b.used && c < b.start + b.size && b.start < c + size) {
                    AlignUp(b.start + b.size, alignment, c);
                    moved = true;
                    break;
                }
            }
        }
        *slot = {c, size, type, 1};
        ++allocations;
        live_bytes += size;
    }
    *out = static_cast<int64_t>(c);
    std::printf("Runtime: direct allocation offset=0x%llx, size=%llu bytes, type=%d\n",
                static_cast<unsigned long long>(c), static_cast<unsigned long long>(size), type);
    return 0;
}

int32_t guest_kernel_map_direct_memory(void** inout, uint64_t size, int32_t prot, int32_t flags, int64_t offset,
                                       uint64_t alignment) {
    int32_t r = 0;
    {
        WriteGuard guard;
        r = map_direct_locked(AddressSlot(inout), size, prot, flags, offset, alignment);
    }
    flush_hooks();
    if (r == 0) {
        std::printf("Runtime: mapped direct memory %p, size=%llu, prot=0x%x\n", *inout,
                    static_cast<unsigned long long>(size), static_cast<unsigned>(prot));
    }
    return r;
}

int32_t guest_kernel_map_named_direct_memory(void** inout, uint64_t size, int32_t prot, int32_t flags,
                                             int64_t offset, uint64_t alignment, const char*) {
    return guest_kernel_map_direct_memory(inout, size, prot, flags, offset, alignment);
}

int32_t guest_kernel_release_direct_memory(int64_t offset, uint64_t size) {
    const uint64_t phys = static_cast<uint64_t>(offset);
    if (!Aligned(phys, kPage) || !Aligned(size, kPage)) {
        return kGuestEinval;
    }
    if (size == 0) {
        return 0;
    }
    {
        WriteGuard guard;
        if (offset < 0 || !Covered(phys, size)) {
            return kGuestEinval;
        }
        const uint64_t end = phys + size;
        // A block reaching past both ends keeps its front part and needs a slot for its back part.
        Block* spare = nullptr;
        const Block* straddling = BlockAt(phys);
        if (straddling != nullptr && straddling->start < phys && straddling->start + straddling->size > end) {
            for (Block& b : blocks) {
                if (!b.used) {
                    spare = &b;
                    break;
                }
            }
            if (spare == nullptr) {
                return kGuestEnomem;
            }
        }
        // The guest ranges that show any part of the released memory.
        std::vector<std::pair<uint64_t, uint64_t>> views;
        try {
            for (const Vma& v : vmas) {
                const uint64_t length = v.end - v.start;
                if (v.kind == KIND_DIRECT && v.phys < end && phys < v.phys + length) {
                    const uint64_t from = std::max(phys, v.phys), to = std::min(end, v.phys + length);
                    views.emplace_back(v.start + (from - v.phys), to - from);
                }
            }
        } catch (const std::bad_alloc&) {
            return kGuestEnomem;
        }
        for (const auto& [address, length] : views) {
            if (const int32_t r = unmap_locked(address, length); r != 0) {
                return r;
            }
        }
        for (Block& b : blocks) {
            if (!b.used || b.start >= end || b.start + b.size <= phys) {
                continue;
            }
            const uint64_t b_end = b.start + b.size;
            if (b_end > end) {
                Block back{end, b_end - end, b.type, 1};
                if (b.start < phys) {
                    b.size = phys - b.start;
                    *spare = back;
                } else {
                    b = back;
                }
            } else if (b.start < phys) {
                b.size = phys - b.start;
            } else {
                b.used = 0;
            }
        }
        live_bytes -= size;
        Decommit(phys, size);
    }
    flush_hooks();
    return 0;
}

int32_t guest_kernel_munmap(void* address, uint64_t size) {
    const uint64_t start = reinterpret_cast<uint64_t>(address);
    const GpuRange hook = hook_unmap.load(std::memory_order_acquire);
    if (hook == nullptr || delivering_here || !Aligned(start, kPage) || size == 0 || size > UINT64_MAX - (kPage - 1)) {
        int32_t r = 0;
        {
            WriteGuard guard;
            r = unmap_locked(start, size);
        }
        flush_hooks();
        return r;
    }
    // The hook hears of the range while it is still mapped, after every earlier notice.
    const uint64_t length = (size + kPage - 1) & ~(kPage - 1);
    claim_delivery(true);
    deliver(false);
    hook(start, length);
    int32_t r = 0;
    {
        WriteGuard guard;
        // What unmapping queues repeats the call above, unless another thread changed the range
        // since: then its notices go out, in order, after that thread's.
        const size_t queued = pending.size();
        const bool changed = std::any_of(pending.begin(), pending.end(), [&](const PendingHook& n) {
            return n.address < start + length && start < n.address + n.size;
        });
        r = unmap_locked(start, size);
        if (!changed) {
            pending.resize(queued);
            pending_count.store(queued, std::memory_order_relaxed);
        }
    }
    deliver(true);
    return r;
}

int32_t guest_kernel_map_flexible_memory(void** inout, uint64_t size, int32_t prot, int32_t flags) {
    int32_t r = 0;
    uint64_t in_use = 0;
    {
        WriteGuard guard;
        r = map_flexible_locked(AddressSlot(inout), size, prot, flags);
        in_use = flexible_bytes;
    }
    flush_hooks();
    if (r == 0) {
        std::printf("Runtime: mapped flexible memory %p, size=%llu, prot=0x%x\n", *inout,
                    static_cast<unsigned long long>(size), static_cast<unsigned>(prot));
    } else {
        std::fprintf(stderr, "Runtime: flexible map of %llu bytes failed (0x%x), in use=%llu\n",
                     static_cast<unsigned long long>(size), static_cast<unsigned>(r),
                     static_cast<unsigned long long>(in_use));
    }
    return r;
}

int32_t guest_kernel_map_named_flexible_memory(void** inout, uint64_t size, int32_t prot, int32_t flags, const char*) {
    return guest_kernel_map_flexible_memory(inout, size, prot, flags);
}

int32_t guest_kernel_reserve_virtual_range(void** inout, uint64_t size, int32_t flags, uint64_t alignment) {
    if (alignment == 0) {
        alignment = kPage;
    }
    if (!Aligned(size, kPage) || size == 0 || inout == nullptr || alignment < kPage || alignment > DirectSize() ||
        !PowerOfTwo(alignment)) {
        return kGuestEinval;
    }
    uint64_t* slot = AddressSlot(inout);
    {
        WriteGuard guard;
        if (flags & kMapFixed) {
            const uint64_t address = *slot;
            const uint64_t end = size > UINT64_MAX - address ? UINT64_MAX : address + size;
            const size_t i = FirstEndingAfter(address);
            if (i < vmas.size() && vmas[i].start < end) {
                return kGuestEnomem;
            }
        }
        if (const int32_t r = place(slot, size, 0, flags, alignment, KIND_RESERVED, 0, 0); r != 0) {
            return r;
        }
    }
    std::printf("Runtime: reserved virtual range %p, size=%llu\n", *inout, static_cast<unsigned long long>(size));
    return 0;
}

int32_t guest_kernel_available_flexible_memory_size(uint64_t* out) {
    if (out == nullptr) {
        return kGuestEinval;
    }
    ReadGuard guard;
    *out = kFlexibleBudget - flexible_bytes;
    return 0;
}

int32_t guest_kernel_mprotect(const void* address, uint64_t size, int32_t prot) {
    int32_t r = 0;
    {
        WriteGuard guard;
        r = protect_locked(reinterpret_cast<uint64_t>(address), size, prot, -1);
    }
    flush_hooks();
    return r;
}

int32_t guest_kernel_query_memory_protection(void* address, void** start, void** end, uint32_t* prot) {
    const uint64_t at = reinterpret_cast<uint64_t>(address);
    ReadGuard guard;
    size_t i = FirstEndingAfter(at);
    if (i == vmas.size() || vmas[i].start > at || !Mapped(vmas[i])) {
        return kGuestEacces;
    }
    const int p = vmas[i].prot;
    size_t first = i, last = i;
    while (first > 0 && vmas[first - 1].end == vmas[first].start && Mapped(vmas[first - 1]) &&
           vmas[first - 1].prot == p) {
        --first;
    }
    while (last + 1 < vmas.size() && vmas[last + 1].start == vmas[last].end && Mapped(vmas[last + 1]) &&
           vmas[last + 1].prot == p) {
        ++last;
    }
    if (start != nullptr) *start = reinterpret_cast<void*>(vmas[first].start);
    if (end != nullptr) *end = reinterpret_cast<void*>(vmas[last].end);
    if (prot != nullptr) *prot = static_cast<uint32_t>(p);
    queries.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int32_t guest_kernel_virtual_query(const void* address, int32_t flags, VirtualQueryInfo* info, uint64_t info_size) {
    if (info == nullptr || info_size != sizeof(VirtualQueryInfo)) {
        return kGuestEinval;
    }
    const uint64_t at = reinterpret_cast<uint64_t>(address);
    ReadGuard guard;
    const size_t i = FirstEndingAfter(at);
    if (i == vmas.size() || (at < vmas[i].start && (flags & 1) == 0)) {
        return kGuestEacces;
    }
    const Vma& v = vmas[i];
    std::memset(info, 0, sizeof(*info));
    info->start = v.start;
    info->end = v.end;
    info->offset = v.kind == KIND_DIRECT ? v.phys : 0;
    info->protection = v.prot;
    info->memory_type = v.type;
    info->flags = (v.kind == KIND_FLEXIBLE ? kQueryFlexible : 0) | (v.kind == KIND_DIRECT ? kQueryDirect : 0) |
                  (Mapped(v) ? kQueryMapped : 0);
    std::strncpy(info->name, KindName(v.kind), sizeof(info->name) - 1);
    queries.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int32_t guest_kernel_get_direct_memory_type(int64_t offset, int32_t* type, int64_t* start, int64_t* end) {
    ReadGuard guard;
    const Block* b = offset < 0 ? nullptr : BlockAt(static_cast<uint64_t>(offset));
    if (b == nullptr) {
        return kGuestEacces;
    }
    if (type != nullptr) *type = b->type;
    if (start != nullptr) *start = static_cast<int64_t>(b->start);
    if (end != nullptr) *end = static_cast<int64_t>(b->start + b->size);
    return 0;
}

int32_t guest_kernel_batch_map2(BatchEntry* entries, int32_t count, int32_t* processed, int32_t flags) {
    if (entries == nullptr || count < 0) {
        return kGuestEinval;
    }
    int32_t r = 0;
    int32_t done = 0;
    {
        WriteGuard guard;
        for (; done < count; ++done) {
            BatchEntry& e = entries[done];
            const int prot = static_cast<uint8_t>(e.prot);
            switch (e.operation) {
            case kBatchMapDirect:
                r = map_direct_locked(&e.start, e.length, prot, flags, static_cast<int64_t>(e.offset), 0);
                break;
            case kBatchUnmap:
                r = unmap_locked(e.start, e.length);
                break;
            case kBatchProtect:
                r = protect_locked(e.start, e.length, prot, -1);
                break;
            case kBatchMapFlexible:
                r = map_flexible_locked(&e.start, e.length, prot, flags);
                break;
            case kBatchProtectType:
                r = protect_locked(e.start, e.length, prot, e.type);
                break;
            default:
                r = kGuestEinval;
                break;
            }
            if (r != 0) {
                break;
            }
        }
    }
    if (processed != nullptr) {
        *processed = done;
    }
    flush_hooks();
    return r;
}

int32_t guest_kernel_batch_map(BatchEntry* entries, int32_t count, int32_t* processed) {
    return guest_kernel_batch_map2(entries, count, processed, kMapFixed);
}

// ---- Services of the GPU library ----

void runtime_memory_set_gpu_hooks(GpuRange map, GpuRange unmap, GpuRange invalidate) {
    if (const char* path = std::getenv("KQ_TOGGLE_FILE")) {
        std::call_once(watcher_started, [&] { std::thread(toggle_watcher, std::string(path)).detach(); });
    }
    {
        WriteGuard guard;
        hook_map.store(map, std::memory_order_release);
        hook_unmap.store(unmap, std::memory_order_release);
        hook_invalidate.store(invalidate, std::memory_order_release);
        if (map != nullptr) {
            for (const Vma& v : vmas) {
                if (Mapped(v)) {
                    Queue(HOOK_MAP, v.start, v.end - v.start);
                }
            }
        }
    }
    flush_hooks();
}

int runtime_memory_write_backing(uint64_t address, const void* data, uint64_t size) {
    const auto* from = static_cast<const uint8_t*>(data);
    ReadGuard guard;
    while (size != 0) {
        const size_t i = FirstEndingAfter(address);
        if (i == vmas.size() || vmas[i].start > address || !Mapped(vmas[i])) {
            return 0;
        }
        const uint64_t n = std::min(size, vmas[i].end - address);
        std::memcpy(backing_base + vmas[i].phys + (address - vmas[i].start), from, n);
        from += n;
        address += n;
        size -= n;
    }
    return 1;
}

void runtime_memory_read_backing(uint64_t address, void* data, uint64_t size) {
    auto* to = static_cast<uint8_t*>(data);
    ReadGuard guard;
    size_t i = FirstEndingAfter(address);
    while (size != 0) {
        if (i == vmas.size()) {
            std::memset(to, 0, size);
            return;
        }
        const Vma& v = vmas[i];
        if (address < v.start) {
            const uint64_t n = std::min(size, v.start - address);
            std::memset(to, 0, n);
            to += n;
            address += n;
            size -= n;
            continue;
        }
        const uint64_t n = std::min(size, v.end - address);
        if (Mapped(v)) {
            std::memcpy(to, backing_base + v.phys + (address - v.start), n);
        } else {
            std::memset(to, 0, n);
        }
        to += n;
        address += n;
        size -= n;
        ++i;
    }
}

int runtime_memory_load_backing(uint64_t address, uint32_t size, uint64_t* out) {
    if ((size != 4 && size != 8) || address % size != 0) {
        return 0;
    }
    ReadGuard guard;
    const size_t i = FirstEndingAfter(address);
    // Mappings are page-aligned, so an aligned word lies inside one.
    if (i == vmas.size() || vmas[i].start > address || !Mapped(vmas[i])) {
        return 0;
    }
    const uint8_t* at = backing_base + vmas[i].phys + (address - vmas[i].start);
    *out = size == 4 ? __atomic_load_n(reinterpret_cast<const uint32_t*>(at), __ATOMIC_ACQUIRE)
                     : __atomic_load_n(reinterpret_cast<const uint64_t*>(at), __ATOMIC_ACQUIRE);
    return 1;
}

uint64_t runtime_memory_clamp(uint64_t address, uint64_t size) {
    if (const CachedRegion* row = cached_region(address); row != nullptr && row->kind >= KIND_DIRECT &&
                                                          row->end - address >= size) {
        return size;
    }
    ReadGuard guard;
    size_t i = FirstEndingAfter(address);
    if (i == vmas.size() || vmas[i].start > address) {
        return 0;
    }
    StoreRegion(vmas[i].start, vmas[i].end, vmas[i].kind);
    if (!Mapped(vmas[i])) {
        return 0;
    }
    uint64_t reach = vmas[i].end;
    while (reach - address < size && i + 1 < vmas.size() && vmas[i + 1].start == reach && Mapped(vmas[i + 1])) {
        reach = vmas[++i].end;
    }
    return std::min(reach - address, size);
}

int runtime_memory_region(uint64_t address, uint64_t* start, uint64_t* end, int* mapped) {
    uint64_t s = 0, e = 0;
    int kind = KIND_GAP;
    if (const CachedRegion* row = cached_region(address)) {
        s = row->start;
        e = row->end;
        kind = row->kind;
    } else {
        ReadGuard guard;
        const size_t i = FirstEndingAfter(address);
        if (i == vmas.size()) {
            return 0;
        }
        if (vmas[i].start <= address) {
            s = vmas[i].start;
            e = vmas[i].end;
            kind = vmas[i].kind;
        } else {
            s = i == 0 ? 0 : vmas[i - 1].end;
            e = vmas[i].start;
        }
        StoreRegion(s, e, kind);
    }
    if (start != nullptr) *start = s;
    if (end != nullptr) *end = e;
    if (mapped != nullptr) *mapped = kind >= KIND_DIRECT ? 1 : 0;
    return 1;
}

int runtime_memory_is_mapped(uint64_t address, uint64_t size) {
    if (size == 0) {
        return 1;
    }
    if (size > UINT64_MAX - address) {
        return 0;
    }
    if (const CachedRegion* row = cached_region(address); row != nullptr && row->kind >= KIND_DIRECT &&
                                                          row->end - address >= size) {
        return 1;
    }
    ReadGuard guard;
    for (uint64_t at = address; at < address + size;) {
        const size_t i = FirstEndingAfter(at);
        if (i == vmas.size() || vmas[i].start > at || !Mapped(vmas[i])) {
            return 0;
        }
        at = vmas[i].end;
    }
    return 1;
}

int runtime_memory_gpu_protect(uint64_t address, uint64_t size, bool read, bool write) {
    static const uint64_t host_page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    if (size == 0 || size > UINT64_MAX - address) {
        return 1;
    }
    const uint64_t a = address & ~(host_page - 1);
    uint64_t b = 0;
    if (!AlignUp(address + size, host_page, b)) {
        b = UINT64_MAX & ~(host_page - 1);
    }
    int ok = 1;
    ReadGuard guard;
    for (size_t i = FirstEndingAfter(a); i < vmas.size() && vmas[i].start < b; ++i) {
        const Vma& v = vmas[i];
        if (!Mapped(v)) {
            continue;
        }
        const int own = HostBits(v.prot);
        const int bits = write ? own : read ? own & ~kHostWrite : own & kHostExec;
        const uint64_t from = std::max(a, v.start), to = std::min(b, v.end);
        if (runtime_memory_host_protect.load(std::memory_order_relaxed)(reinterpret_cast<void*>(from), to - from,
                                                                        MmapProt(bits)) != 0) {
            const int error = errno;
            CountProtectFailure();
            const uint64_t failures = protect_failures.load(std::memory_order_relaxed);
            // Every failure is counted; the first few and then every 1024th are reported.
            if (failures <= 8 || failures % 1024 == 0) {
                std::fprintf(stderr,
                             "Runtime: GPU page protection of %p (+0x%llx) failed (error %d); %llu failures so far, "
                             "vm.max_map_count=%llu\n",
                             reinterpret_cast<void*>(from), static_cast<unsigned long long>(to - from), error,
                             static_cast<unsigned long long>(failures), static_cast<unsigned long long>(MaxMapCount()));
            }
            ok = 0;
        }
    }
    return ok;
}

uint64_t runtime_memory_protect_failures() {
    return protect_failures.load(std::memory_order_relaxed);
}

// ---- Resolver ----

namespace {

const RuntimeExport kExports[] = {
    {"sceKernelGetDirectMemorySize", guest_kernel_get_direct_memory_size},
    {"sceKernelAllocateDirectMemory", guest_kernel_allocate_direct_memory},
    {"sceKernelMapDirectMemory", guest_kernel_map_direct_memory},
    {"sceKernelMapNamedDirectMemory", guest_kernel_map_named_direct_memory},
    {"sceKernelReleaseDirectMemory", guest_kernel_release_direct_memory},
    {"sceKernelMunmap", guest_kernel_munmap},
    {"munmap", guest_kernel_munmap},
    {"sceKernelMapFlexibleMemory", guest_kernel_map_flexible_memory},
    {"sceKernelMapNamedFlexibleMemory", guest_kernel_map_named_flexible_memory},
    {"sceKernelReleaseFlexibleMemory", guest_kernel_munmap},
    {"sceKernelReserveVirtualRange", guest_kernel_reserve_virtual_range},
    {"sceKernelAvailableFlexibleMemorySize", guest_kernel_available_flexible_memory_size},
    {"sceKernelMprotect", guest_kernel_mprotect},
    {"sceKernelQueryMemoryProtection", guest_kernel_query_memory_protection},
    {"sceKernelVirtualQuery", guest_kernel_virtual_query},
    {"sceKernelGetDirectMemoryType", guest_kernel_get_direct_memory_type},
    {"sceKernelBatchMap", guest_kernel_batch_map},
    {"sceKernelBatchMap2", guest_kernel_batch_map2},
};

} // namespace

uint64_t runtime_memory_resolve(const char* name) {
    static const RuntimeImport kByName[] = {
        {KQ_IMPORT("sceKernelGetDirectMemorySize", "p#J"), reinterpret_cast<const void*>(guest_kernel_get_direct_memory_size)},
        {KQ_IMPORT("sceKernelAllocateDirectMemory", "p#J"), reinterpret_cast<const void*>(guest_kernel_allocate_direct_memory)},
        {KQ_IMPORT("sceKernelMapDirectMemory", "p#J"), reinterpret_cast<const void*>(guest_kernel_map_direct_memory)},
        {KQ_IMPORT("sceKernelReleaseDirectMemory", "p#J"), reinterpret_cast<const void*>(guest_kernel_release_direct_memory)},
        {KQ_IMPORT("sceKernelMunmap", "p#J"), reinterpret_cast<const void*>(guest_kernel_munmap)},
    };
    for (const RuntimeImport& row : kByName) {
        if (std::strcmp(row.name, name) == 0) {
            return reinterpret_cast<uint64_t>(row.function);
        }
    }
    return runtime_lookup(kExports, name);
}
