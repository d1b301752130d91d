// Guest address space and memory manager: the table of guest mappings, its lock, guest physical
// memory, the host views and the queue of GPU notices. Start-up, the guest exports and the GPU
// library's services live in their own units.
//
// The host state follows from the table of guest mappings alone: a mapped area is a MAP_SHARED
// view of the guest-memory file at its physical offset with the area's host protection (or less,
// while the GPU library tracks pages); every other byte of the reserved ranges is PROT_NONE
// anonymous memory. mmap(MAP_FIXED) replaces any part of a range atomically, so no placeholder
// bookkeeping is needed beside the table, and the range never becomes free for other host
// allocations.
#include "runtime_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "runtime_kernel.h"
#include "runtime_memory_internal.h"
#include "runtime_status.h"

std::atomic<uint64_t> runtime_disabled_optimizations{0};
std::atomic<HostProtect> runtime_memory_host_protect{::mprotect};

namespace guest_memory {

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
std::atomic<bool> direct_aliases{false};

std::deque<PendingHook> pending;
std::atomic<size_t> pending_count{0};
// Set under the write side while one thread delivers notices; that thread drains the queue,
// including what other threads add meanwhile, before it clears the flag. Waited on by munmap.
std::atomic<bool> delivering{false};
thread_local bool delivering_here = false;
std::atomic<GpuRange> hook_map{nullptr};
std::atomic<GpuRange> hook_unmap{nullptr};
std::atomic<GpuRange> hook_invalidate{nullptr};

// ---- The lock ----

// Writers are preferred, so a stream of GPU-side readers cannot starve the game's map calls; the
// per-thread read depth keeps a nested read from queueing behind a waiting writer.
pthread_rwlock_t lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
namespace {
thread_local uint32_t exclusive_depth = 0;
thread_local uint32_t shared_depth = 0;
} // namespace
// Odd exactly while a writer holds the lock; per-thread cache rows are valid for one even value.
std::atomic<uint64_t> table_generation{0};

namespace {

[[noreturn]] void Stop(const char* line) {
    std::fputs(line, stderr);
    std::fflush(nullptr);
    _exit(kStatusStop);
}

} // namespace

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

bool lock_held() {
    return exclusive_depth != 0 || shared_depth != 0;
}

// ---- Small helpers ----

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

void CountProtectFailure() {
    protect_failures.fetch_add(1, std::memory_order_relaxed);
}

// ---- The table ----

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

void NoteDirectAliases(uint64_t address, uint64_t size, uint64_t phys);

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
        NoteDirectAliases(*inout, size, phys);
    }
    return r;
}

const Vma* OtherDirectView(uint64_t start, uint64_t end, uint64_t phys, uint64_t size) {
    for (const Vma& v : vmas) {
        if (v.kind == KIND_DIRECT && (v.end <= start || v.start >= end) && v.phys < phys + size &&
            phys < v.phys + (v.end - v.start)) {
            return &v;
        }
    }
    return nullptr;
}

// The GPU watches guest accesses by protecting guest pages, and memory mapped twice is reached
// through either range: from now on the GPU side asks for the other views of what it protects
// (runtime_memory_direct_views) and protects them alike.
void NoteDirectAliases(uint64_t address, uint64_t size, uint64_t phys) {
    if (OtherDirectView(address, address + size, phys, size) != nullptr) {
        direct_aliases.store(true, std::memory_order_relaxed);
    }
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

} // namespace guest_memory
