// Memory services of the GPU library: hooks, backing copies, range queries with their per-thread
// cache, GPU page protection and the optimisation toggle file.
#include "runtime_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "compat_win.h"
#include "runtime_memory_internal.h"

using namespace guest_memory;

namespace {

// One area or gap as seen at one table generation. A row is never cleared when the table changes;
// it just stops matching. An `end` of 0 marks a row not filled yet.
struct CachedRegion {
    uint64_t generation, start, end;
    int kind;
    uint64_t phys; // of `start`, for a mapped area
};

// Each thread has its own eight rows, replaced in turn, so reading and filling them needs no lock.
thread_local CachedRegion region_cache[8];
thread_local uint32_t region_cache_next = 0;


std::once_flag watcher_started;

// ---- Region cache ----

// The table generation this thread's rows may answer for now; odd (no row's) while a writer holds
// the lock or the cache is switched off.
uint64_t CacheGeneration() {
    // The switch stops only lookups: StoreRegion reads the table's own generation and goes on
    // filling rows.
    if (runtime_disabled_optimizations.load(std::memory_order_relaxed) & kCacheOffBit) {
        return 1;
    }
    return table_generation.load(std::memory_order_acquire);
}

// Takes the generation as an argument so that ReadPiecesCached can hold all its pieces to one
// generation and compare that again at the end.
const CachedRegion* CachedRow(uint64_t generation, uint64_t address) {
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

const CachedRegion* cached_region(uint64_t address) {
    return CachedRow(CacheGeneration(), address);
}

// Under the lock.
void StoreRegion(uint64_t start, uint64_t end, int kind, uint64_t phys = 0) {
    const uint64_t generation = table_generation.load(std::memory_order_acquire);
    // An odd generation means this thread is reading inside its own write lock; the table may
    // still change, so nothing is remembered.
    if (generation & 1) {
        return;
    }
    // An area already held is not stored twice, which would push other areas out of the eight
    // rows.
    for (const CachedRegion& row : region_cache) {
        if (row.generation == generation && row.start == start && row.end == end) {
            return;
        }
    }
    region_cache[region_cache_next++ % 8] = {generation, start, end, kind, phys};
}

// A gathered read without the lock, from this thread's cached areas, seqlock-style: false (the
// outputs may be partly written) when a piece is outside them or a writer took the lock meanwhile,
// and the caller reads again under the lock.
bool ReadPiecesCached(const RuntimeMemoryPiece* pieces, uint64_t count) {
    const uint64_t generation = CacheGeneration();
    if (generation & 1) {
        return false;
    }
    for (uint64_t p = 0; p < count; ++p) {
        const RuntimeMemoryPiece& piece = pieces[p];
        if (piece.size == 0) {
            continue;
        }
        const CachedRegion* found = CachedRow(generation, piece.address);
        // A kind below KIND_DIRECT has no memory to copy from. The row contains the address, so
        // the subtraction cannot wrap, and a piece reaching past the row's end is left to the
        // locked path.
        if (found == nullptr || found->kind < KIND_DIRECT || found->end - piece.address < piece.size) {
            return false;
        }
        if (piece.out != nullptr) {
            std::memcpy(piece.out, backing_base + found->phys + (piece.address - found->start), piece.size);
        }
    }
    // The copies stand only if no writer changed the table (or decommitted) while they ran.
    std::atomic_thread_fence(std::memory_order_acquire);
    // The fence keeps this second load from moving ahead of the copies; the same generation before
    // and after means no writer came in between.
    return table_generation.load(std::memory_order_relaxed) == generation;
}

// Polls the file for as long as the process runs. A missing or unreadable file, or one without a
// number, counts as mask 0, so deleting it clears every bit. The first round stores and prints its
// value even when it is 0.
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
        // A quarter of a second, so a change takes effect within about that time.
        compat_sleep_ns(250'000'000);
    }
}

} // namespace

// ---- Services of the GPU library ----

void runtime_memory_set_gpu_hooks(GpuRange map, GpuRange unmap, GpuRange invalidate) {
    if (const char* path = std::getenv("KQ_TOGGLE_FILE")) {
        // Hooks may be set repeatedly, but only one watcher starts. It is detached and gets its
        // own copy of the path.
        std::call_once(watcher_started, [&] { std::thread(toggle_watcher, std::string(path)).detach(); });
    }
    {
        WriteGuard guard;
        hook_map.store(map, std::memory_order_release);
        hook_unmap.store(unmap, std::memory_order_release);
        hook_invalidate.store(invalidate, std::memory_order_release);
        // A newly set map hook also hears of everything mapped before it. Storing the hooks and
        // queueing these areas under one write lock means no mapping can slip in between and be
        // missed or announced twice.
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

// Copies through the backing view area by area, looking up each stretch again. It returns 0 at the
// first address without memory; the bytes before that address are already written by then.
int runtime_memory_write_backing(uint64_t address, const void* data, uint64_t size) {
    const auto* from = static_cast<const uint8_t*>(data);
    ReadGuard guard;
    while (size != 0) {
        const size_t i = FirstEndingAfter(address);
        if (i == vmas.size() || vmas[i].start > address || !Mapped(vmas[i])) {
            return 0;
        }
        // A write of 0x3000 bytes that starts 0x1000 before the end of an area takes 0x1000 here
        // and the other 0x2000 from the next area, whose physical offset may be unrelated.
        const uint64_t n = std::min(size, vmas[i].end - address);
        std::memcpy(backing_base + vmas[i].phys + (address - vmas[i].start), from, n);
        from += n;
        address += n;
        size -= n;
    }
    return 1;
}

// Unlike the write, this cannot fail: gaps, reserved areas and everything above the last area read
// as zeros.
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
            // Goes round with the same index: either nothing is left to read, or the address now
            // equals the start of this area.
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
        // Stepping on is enough, since the copy either reached the area's end or finished the
        // read. The gap test above covers a next area that does not touch this one.
        ++i;
    }
}

// Tries the cached areas without the lock and otherwise starts over from the first piece under it,
// overwriting whatever the first try left. Returns 0 if any byte is unmapped; earlier pieces may
// be filled by then.
int runtime_memory_read_pieces(const RuntimeMemoryPiece* pieces, uint64_t count) {
    if (ReadPiecesCached(pieces, count)) {
        return 1;
    }
    ReadGuard guard;
    // The table's size stands for "no area yet", which makes the first piece look its area up.
    size_t i = vmas.size();
    for (uint64_t p = 0; p < count; ++p) {
        const RuntimeMemoryPiece& piece = pieces[p];
        if (piece.size > UINT64_MAX - piece.address) {
            return 0;
        }
        auto* to = static_cast<uint8_t*>(piece.out);
        uint64_t address = piece.address;
        uint64_t size = piece.size;
        while (size != 0) {
            // Pieces read together mostly lie in one area: the last one is tried first.
            if (i == vmas.size() || vmas[i].start > address || vmas[i].end <= address) {
                i = FirstEndingAfter(address);
            }
            if (i == vmas.size() || vmas[i].start > address || !Mapped(vmas[i])) {
                return 0;
            }
            const uint64_t n = std::min(size, vmas[i].end - address);
            // A piece with a null `out` only checks that its range is mapped.
            if (to != nullptr) {
                std::memcpy(to, backing_base + vmas[i].phys + (address - vmas[i].start), n);
                to += n;
            }
            if (n == piece.size) { // the next read of a piece in this area can go without the lock
                StoreRegion(vmas[i].start, vmas[i].end, vmas[i].kind, vmas[i].phys);
            }
            address += n;
            size -= n;
        }
    }
    return 1;
}

// Reads an aligned word of 4 or 8 bytes in one atomic step; a 4-byte value is zero-extended into
// `out`. The acquire pairs with the release in runtime_memory_store_backing, so a reader that sees
// the stored value also sees what was written before it.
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

int runtime_memory_store_backing(uint64_t address, uint32_t size, uint64_t value) {
    if ((size != 4 && size != 8) || address % size != 0) {
        return 0;
    }
    ReadGuard guard;
    const size_t i = FirstEndingAfter(address);
    if (i == vmas.size() || vmas[i].start > address || !Mapped(vmas[i])) {
        return 0;
    }
    uint8_t* at = backing_base + vmas[i].phys + (address - vmas[i].start);
    if (size == 4) {
        // Only the low 32 bits of `value` are stored for a 4-byte word.
        __atomic_store_n(reinterpret_cast<uint32_t*>(at), static_cast<uint32_t>(value), __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(reinterpret_cast<uint64_t*>(at), value, __ATOMIC_RELEASE);
    }
    return 1;
}

// Returns how many of the `size` bytes from `address` on are mapped without a break, 0 if the
// first is not. If mapped areas of 0x4000 and 0x8000 bytes follow each other from the address, a
// size of 0x10000 gives 0xC000.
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
    StoreRegion(vmas[i].start, vmas[i].end, vmas[i].kind, vmas[i].phys);
    if (!Mapped(vmas[i])) {
        return 0;
    }
    uint64_t reach = vmas[i].end;
    // Crosses into the next area only if it touches and is mapped, and stops once `size` is
    // reached.
    while (reach - address < size && i + 1 < vmas.size() && vmas[i + 1].start == reach && Mapped(vmas[i + 1])) {
        reach = vmas[++i].end;
    }
    return std::min(reach - address, size);
}

// Finds the area around the address, or the gap if there is none, and reports gaps and reserved
// areas as not mapped. Above the last area it returns 0 and leaves the outputs alone.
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
        uint64_t phys = 0;
        if (vmas[i].start <= address) {
            s = vmas[i].start;
            e = vmas[i].end;
            kind = vmas[i].kind;
            phys = vmas[i].phys;
        } else {
            // A gap runs from the end of the area before, or 0 if there is none, to the start of
            // the next. It is cached like an area, with a kind that the mapped tests refuse.
            s = i == 0 ? 0 : vmas[i - 1].end;
            e = vmas[i].start;
        }
        StoreRegion(s, e, kind, phys);
    }
    if (start != nullptr) *start = s;
    if (end != nullptr) *end = e;
    if (mapped != nullptr) *mapped = kind >= KIND_DIRECT ? 1 : 0;
    return 1;
}

// True when no byte of the range lies in a gap or a reserved area; an empty range counts as
// mapped, one that wraps does not.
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
        // Jumps from area to area, so the cost grows with the number of areas and not with the
        // size.
        at = vmas[i].end;
    }
    return 1;
}

int runtime_memory_gpu_protect(uint64_t address, uint64_t size, bool read, bool write) {
    static const uint64_t host_page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    if (size == 0 || size > UINT64_MAX - address) {
        return 1;
    }
    // Widened to whole host pages, as protection applies to nothing smaller. With 4 KiB pages,
    // 0x1000 bytes at 0x1000001800 become [0x1000001000, 0x1000003000).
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
        // The GPU side can only take rights away from the guest's own: `write` restores them all,
        // `read` alone drops writing, and neither leaves at most execution. A page the guest made
        // read-only stays so even with `write` set.
        const int bits = write ? own : read ? own & ~kHostWrite : own & kHostExec;
        const uint64_t from = std::max(a, v.start), to = std::min(b, v.end);
        if (runtime_memory_host_protect.load(std::memory_order_relaxed)(reinterpret_cast<void*>(from), to - from,
                                                                        MmapProt(bits)) != 0) {
            // Saved at once, because the calls that follow may change errno.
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
            // The remaining areas are still handled after a failure; the result only tells that at
            // least one failed.
            ok = 0;
        }
    }
    return ok;
}

uint64_t runtime_memory_protect_failures() {
    return protect_failures.load(std::memory_order_relaxed);
}


int runtime_memory_lock_held() {
    return lock_held() ? 1 : 0;
}

int runtime_memory_has_direct_aliases() {
    return direct_aliases.load(std::memory_order_relaxed) ? 1 : 0;
}

// Lists other guest addresses that show the same direct memory as the range. Every direct area in
// the range is compared with the whole table, so the flag is tested first to return early while no
// aliases exist.
int runtime_memory_direct_views(uint64_t address, uint64_t size, RuntimeMemoryView* views, int max) {
    if (size == 0 || max <= 0 || size > UINT64_MAX - address || !direct_aliases.load(std::memory_order_relaxed)) {
        return 0;
    }
    const uint64_t end = address + size;
    int count = 0;
    ReadGuard guard;
    for (size_t i = FirstEndingAfter(address); i < vmas.size() && vmas[i].start < end; ++i) {
        const Vma& v = vmas[i];
        if (v.kind != KIND_DIRECT) {
            continue;
        }
        const uint64_t from = std::max(address, v.start), to = std::min(end, v.end);
        const uint64_t phys = v.phys + (from - v.start);
        const uint64_t phys_end = phys + (to - from);
        for (size_t j = 0; j < vmas.size(); ++j) {
            const Vma& o = vmas[j];
            if (j == i || o.kind != KIND_DIRECT) {
                continue;
            }
            // The overlap is computed in physical offsets. If the range shows [0x10000, 0x18000)
            // and another area shows [0x14000, 0x1C000), they share [0x14000, 0x18000): the view
            // is 0x4000 into the range, at the start of the other area, 0x4000 long.
            const uint64_t shared = std::max(phys, o.phys);
            const uint64_t shared_end = std::min(phys_end, o.phys + (o.end - o.start));
            if (shared >= shared_end) {
                continue;
            }
            // A result equal to `max` can therefore mean that there are more views than were
            // listed.
            if (count == max) {
                return count;
            }
            views[count++] = {from - address + (shared - phys), o.start + (shared - o.phys), shared_end - shared};
        }
    }
    return count;
}
