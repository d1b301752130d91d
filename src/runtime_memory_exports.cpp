// The guest's memory exports (System V functions returning 0 or the console's kernel codes) and
// their resolver.
#include "runtime_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

#include "runtime_export.h"
#include "runtime_gpu_services.h"
#include "runtime_memory_internal.h"

using namespace guest_memory;

namespace {

// The exports read and write the game's memory only outside the lock, each range made ready first
// (runtime_guest_touch): a fault taken under the lock would wait for the GPU side's service, which
// waits for the command processor, which can wait for the lock.

// Reads an in-out address slot before the lock: false (EFAULT) when the game's memory refuses it.
bool LoadSlot(void** inout, uint64_t& value) {
    // Touched for writing although it is only read here, because the chosen address goes back into
    // the same slot once the mapping is made; a slot the game cannot write is refused before
    // anything is mapped.
    if (runtime_guest_touch(inout, sizeof(*inout), kGuestAccessWrite) == 0) {
        return false;
    }
    value = reinterpret_cast<uint64_t>(*inout);
    return true;
}

// One output of an export: `size` bytes for the game's `out` (null: not asked for), from `value`.
struct Output {
    void* out;
    const void* value;
    size_t size;
};

// Makes every output ready for writing: false (EFAULT) when the game's memory refuses one.
bool Writable(std::initializer_list<Output> outputs) {
    for (const Output& o : outputs) {
        // A null `out` is skipped, not refused, so an output the game did not ask for does not
        // fail the call.
        if (o.out != nullptr && runtime_guest_touch(o.out, o.size, kGuestAccessWrite) == 0) {
            return false;
        }
    }
    return true;
}

// Stores the outputs after the lock, all of them checked before any is written: false (EFAULT),
// with nothing written, when one is refused.
bool StoreAll(std::initializer_list<Output> outputs) {
    if (!Writable(outputs)) {
        return false;
    }
    for (const Output& o : outputs) {
        if (o.out != nullptr) {
            std::memcpy(o.out, o.value, o.size);
        }
    }
    return true;
}

// The one-output form of StoreAll, for values whose guest layout is exactly T. A null `out`
// succeeds and writes nothing.
template <typename T>
bool Store(T* out, const T& value) {
    return StoreAll({{out, &value, sizeof(T)}});
}

// A kind that is neither direct nor flexible is named "reserved".
const char* KindName(int kind) {
    return kind == KIND_DIRECT ? "direct" : kind == KIND_FLEXIBLE ? "flexible" : "reserved";
}

} // namespace

// ---- Guest exports ----

uint64_t guest_kernel_get_direct_memory_size() {
    return DirectSize();
}

// First fit: takes the lowest aligned offset in [low, high) where `size` bytes overlap no used
// block. Bad arguments give EINVAL; a window without room, or a full block table, gives EAGAIN.
// Only bookkeeping changes here: the game maps the returned offset in a separate call.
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
    // `high` may lie beyond the direct memory and is cut to its size. Both bounds were checked for
    // a negative sign first, so the casts to unsigned keep their values.
    const uint64_t end = std::min(static_cast<uint64_t>(high), direct);
    if (end <= begin || end - begin < size) {
        return kGuestEagain;
    }
    // Checked before anything is allocated for it.
    if (runtime_guest_touch(out, sizeof(*out), kGuestAccessWrite) == 0) {
        return kGuestEfault;
    }
    uint64_t c = 0;
    {
        WriteGuard guard;
        if (!pool()) {
            return kGuestEnomem;
        }
        // A free slot is looked for before the search for an offset, so a full table fails with
        // nothing changed.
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
        // AlignUp's result needs no check here or below: `begin`, the ends of the blocks and the
        // alignment are all at most the direct-memory size, far from the top of 64 bits.
        AlignUp(begin, alignment, c);
        // The blocks are in no order of address, so each move past one restarts the scan. With
        // alignment 0x10000 and a used block [0, 0x14000), c goes from 0 to 0x20000, and every
        // block is tested again there. The loop ends because c only grows, until it fits or leaves
        // the window.
        for (bool moved = true; moved;) {
            // Testing c > end first keeps end - c from wrapping when aligning has carried c past
            // the window.
            if (c > end || size > end - c) {
                return kGuestEagain;
            }
            moved = false;
            for (const Block& b : blocks) {
                // Both ranges are half-open: a block that ends exactly at c, or starts exactly at
                // c + size, is no overlap, so allocations may touch.
                if (b.used && c < b.start + b.size && b.start < c + size) {
                    AlignUp(b.start + b.size, alignment, c);
                    moved = true;
                    break;
                }
            }
        }
        *slot = {c, size, type, 1};
        ++allocations;
        // guest_kernel_release_direct_memory takes released bytes off this sum again.
        live_bytes += size;
    }
    if (!Store(out, static_cast<int64_t>(c))) {
        return kGuestEfault;
    }
    std::printf("Runtime: direct allocation offset=0x%llx, size=%llu bytes, type=%d\n",
                static_cast<unsigned long long>(c), static_cast<unsigned long long>(size), type);
    return 0;
}

// Reads the address slot, maps under the write lock, delivers the notices, and only then stores
// the placed address. A null `inout` is passed on as null, so that map_direct_locked decides the
// result.
int32_t guest_kernel_map_direct_memory(void** inout, uint64_t size, int32_t prot, int32_t flags, int64_t offset,
                                       uint64_t alignment) {
    uint64_t address = 0;
    if (inout != nullptr && !LoadSlot(inout, address)) {
        return kGuestEfault;
    }
    int32_t r = 0;
    {
        WriteGuard guard;
        r = map_direct_locked(inout != nullptr ? &address : nullptr, size, prot, flags, offset, alignment);
    }
    // Outside the guard's scope, because hooks must not run under the lock, and called whatever
    // `r` is, so that anything queued still goes out.
    flush_hooks();
    if (r == 0) {
        if (!Store(inout, reinterpret_cast<void*>(address))) {
            return kGuestEfault;
        }
        std::printf("Runtime: mapped direct memory %p, size=%llu, prot=0x%x\n", reinterpret_cast<void*>(address),
                    static_cast<unsigned long long>(size), static_cast<unsigned>(prot));
    }
    return r;
}

// The name is dropped: guest_kernel_virtual_query reports the name of the area's kind instead.
int32_t guest_kernel_map_named_direct_memory(void** inout, uint64_t size, int32_t prot, int32_t flags,
                                             int64_t offset, uint64_t alignment, const char*) {
    return guest_kernel_map_direct_memory(inout, size, prot, flags, offset, alignment);
}

// Unmaps every guest view of the range, cuts the range out of the blocks, then gives the memory
// back. The spare slot and the list of views are obtained before the first change, so running out
// of either returns ENOMEM with the state untouched.
int32_t guest_kernel_release_direct_memory(int64_t offset, uint64_t size) {
    const uint64_t phys = static_cast<uint64_t>(offset);
    if (!Aligned(phys, kPage) || !Aligned(size, kPage)) {
        return kGuestEinval;
    }
    // An aligned call of size zero succeeds before the offset's sign or its allocation is looked
    // at.
    if (size == 0) {
        return 0;
    }
    {
        WriteGuard guard;
        // The sign is tested first, so a negative offset does not reach Covered as a huge unsigned
        // one.
        if (offset < 0 || !Covered(phys, size)) {
            return kGuestEinval;
        }
        const uint64_t end = phys + size;
        // A block reaching past both ends keeps its front part and needs a slot for its back part.
        Block* spare = nullptr;
        // Used blocks do not overlap, so at most one can reach past both ends, and one spare slot
        // is enough.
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
        // The views are gathered first because unmapping changes `vmas`, which must not happen
        // while it is being walked. The same physical memory can be mapped at several guest
        // addresses, and each mapping adds its own entry.
        try {
            for (const Vma& v : vmas) {
                const uint64_t length = v.end - v.start;
                if (v.kind == KIND_DIRECT && v.phys < end && phys < v.phys + length) {
                    // Clips the area to the released part and carries it over to guest addresses.
                    // An area at 0x1000000000 showing physical [0x8000, 0x18000), with [0xC000,
                    // 0x10000) released, gives the view 0x1000004000 of length 0x4000.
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
        // Each touched block loses its overlap with [phys, end): it is split, cut at the front,
        // cut at the back, or freed. The spare slot filled on the way may be visited later in this
        // loop, but it starts at `end` and is skipped.
        for (Block& b : blocks) {
            if (!b.used || b.start >= end || b.start + b.size <= phys) {
                continue;
            }
            const uint64_t b_end = b.start + b.size;
            if (b_end > end) {
                // Releasing [0x10000, 0x20000) from a block [0, 0x30000) leaves [0, 0x10000) in
                // its own slot and puts [0x20000, 0x30000) into the spare one. The back part keeps
                // the block's type.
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
        // Subtracting all of `size` is right only when the whole range was allocated, which is why
        // Covered is asked before any change.
        live_bytes -= size;
        // Last, when the views are unmapped, and still under the write lock: cached reads on the
        // GPU side notice a decommit only through the table generation that a writer changes.
        Decommit(phys, size);
    }
    flush_hooks();
    return 0;
}

// Has two paths. The plain one unmaps and then delivers the notices; it serves when no unmap hook
// is set, during a delivery, and for arguments that cannot be rounded to whole pages, which
// unmap_locked judges unchanged. The other calls the hook itself, before the range goes away.
int32_t guest_kernel_munmap(void* address, uint64_t size) {
    const uint64_t start = reinterpret_cast<uint64_t>(address);
    const GpuRange hook = hook_unmap.load(std::memory_order_acquire);
    // The last test keeps the rounding below from wrapping past the top of 64 bits.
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
    // The order matters: claim the delivery, send the earlier notices, call the hook, unmap, send
    // what is left. No path returns between the claim and the closing deliver(true), and a new
    // exit must not break that pairing.
    claim_delivery(true);
    deliver(false);
    hook(start, length);
    int32_t r = 0;
    {
        WriteGuard guard;
        // What unmapping queues repeats the call above, unless another thread changed the range
        // since: then its notices go out, in order, after that thread's.
        const size_t queued = pending.size();
        // The earlier notices were delivered just before the hook call, so one that overlaps the
        // range here was queued by another thread since then.
        const bool changed = std::any_of(pending.begin(), pending.end(), [&](const PendingHook& n) {
            return n.address < start + length && start < n.address + n.size;
        });
        r = unmap_locked(start, size);
        if (!changed) {
            // Only the tail that unmap_locked added is dropped; notices queued earlier for other
            // ranges stay. pending_count is kept apart from the vector and has to be set to match.
            pending.resize(queued);
            pending_count.store(queued, std::memory_order_relaxed);
        }
    }
    deliver(true);
    return r;
}

int32_t guest_kernel_map_flexible_memory(void** inout, uint64_t size, int32_t prot, int32_t flags) {
    uint64_t address = 0;
    if (inout != nullptr && !LoadSlot(inout, address)) {
        return kGuestEfault;
    }
    int32_t r = 0;
    uint64_t in_use = 0;
    {
        WriteGuard guard;
        r = map_flexible_locked(inout != nullptr ? &address : nullptr, size, prot, flags);
        // Copied under the lock, so that the failure line below shows the use this very call met.
        in_use = flexible_bytes;
    }
    flush_hooks();
    if (r == 0) {
        if (!Store(inout, reinterpret_cast<void*>(address))) {
            return kGuestEfault;
        }
        std::printf("Runtime: mapped flexible memory %p, size=%llu, prot=0x%x\n", reinterpret_cast<void*>(address),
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

// Claims address space without memory behind it. With kMapFixed the range must be wholly free: any
// area in it, even a reserved one, gives ENOMEM.
int32_t guest_kernel_reserve_virtual_range(void** inout, uint64_t size, int32_t flags, uint64_t alignment) {
    if (alignment == 0) {
        alignment = kPage;
    }
    if (!Aligned(size, kPage) || size == 0 || inout == nullptr || alignment < kPage || alignment > DirectSize() ||
        !PowerOfTwo(alignment)) {
        return kGuestEinval;
    }
    uint64_t address = 0;
    if (!LoadSlot(inout, address)) {
        return kGuestEfault;
    }
    {
        WriteGuard guard;
        if (flags & kMapFixed) {
            // The end stops at the top of 64 bits instead of wrapping, since a wrapped end would
            // hide an overlap.
            const uint64_t end = size > UINT64_MAX - address ? UINT64_MAX : address + size;
            // The areas are sorted by address, so the first one ending after `address` is the only
            // one whose start needs testing.
            const size_t i = FirstEndingAfter(address);
            if (i < vmas.size() && vmas[i].start < end) {
                return kGuestEnomem;
            }
        }
        if (const int32_t r = place(&address, size, 0, flags, alignment, KIND_RESERVED, 0, 0); r != 0) {
            return r;
        }
    }
    if (!Store(inout, reinterpret_cast<void*>(address))) {
        return kGuestEfault;
    }
    std::printf("Runtime: reserved virtual range %p, size=%llu\n", reinterpret_cast<void*>(address),
                static_cast<unsigned long long>(size));
    return 0;
}

int32_t guest_kernel_available_flexible_memory_size(uint64_t* out) {
    if (out == nullptr) {
        return kGuestEinval;
    }
    uint64_t available = 0;
    {
        ReadGuard guard;
        // Relies on flexible_bytes staying within the budget; the difference is unsigned and would
        // wrap otherwise.
        available = kFlexibleBudget - flexible_bytes;
    }
    return Store(out, available) ? 0 : kGuestEfault;
}

int32_t guest_kernel_mprotect(const void* address, uint64_t size, int32_t prot) {
    int32_t r = 0;
    {
        WriteGuard guard;
        // The -1 stands where kBatchProtectType passes a memory type: this call gives none.
        r = protect_locked(reinterpret_cast<uint64_t>(address), size, prot, -1);
    }
    flush_hooks();
    return r;
}

// Reports the widest run around the address with one protection, not just the area that holds it.
// Free and reserved addresses give EACCES.
int32_t guest_kernel_query_memory_protection(void* address, void** start, void** end, uint32_t* prot) {
    const uint64_t at = reinterpret_cast<uint64_t>(address);
    uint64_t from = 0, to = 0;
    int p = 0;
    {
        ReadGuard guard;
        size_t i = FirstEndingAfter(at);
        if (i == vmas.size() || vmas[i].start > at || !Mapped(vmas[i])) {
            return kGuestEacces;
        }
        p = vmas[i].prot;
        size_t first = i, last = i;
        // Neighbours join the run when they touch it, are mapped and have the same protection.
        // Kind and memory type are not compared, so a direct area and a flexible one next to it
        // can be reported as one range.
        while (first > 0 && vmas[first - 1].end == vmas[first].start && Mapped(vmas[first - 1]) &&
               vmas[first - 1].prot == p) {
            --first;
        }
        while (last + 1 < vmas.size() && vmas[last + 1].start == vmas[last].end && Mapped(vmas[last + 1]) &&
               vmas[last + 1].prot == p) {
            ++last;
        }
        from = vmas[first].start;
        to = vmas[last].end;
    }
    // Counts only queries that found something. It is a plain statistic that orders nothing, hence
    // relaxed.
    queries.fetch_add(1, std::memory_order_relaxed);
    const auto start_value = reinterpret_cast<void*>(from);
    const auto end_value = reinterpret_cast<void*>(to);
    const auto prot_value = static_cast<uint32_t>(p);
    const bool stored = StoreAll({{start, &start_value, sizeof(start_value)},
                                  {end, &end_value, sizeof(end_value)},
                                  {prot, &prot_value, sizeof(prot_value)}});
    return stored ? 0 : kGuestEfault;
}

// Describes a single area, without joining equal neighbours as
// guest_kernel_query_memory_protection does. The size must match the structure exactly. The answer
// is built in a local copy under the lock and stored after it.
int32_t guest_kernel_virtual_query(const void* address, int32_t flags, VirtualQueryInfo* info, uint64_t info_size) {
    if (info == nullptr || info_size != sizeof(VirtualQueryInfo)) {
        return kGuestEinval;
    }
    const uint64_t at = reinterpret_cast<uint64_t>(address);
    VirtualQueryInfo found{};
    {
        ReadGuard guard;
        const size_t i = FirstEndingAfter(at);
        // Bit 0 of `flags` lets an address in a gap find the next area above it; without the bit a
        // gap gives EACCES. Above the last area there is nothing to find either way.
        if (i == vmas.size() || (at < vmas[i].start && (flags & 1) == 0)) {
            return kGuestEacces;
        }
        const Vma& v = vmas[i];
        found.start = v.start;
        found.end = v.end;
        found.offset = v.kind == KIND_DIRECT ? v.phys : 0;
        found.protection = v.prot;
        found.memory_type = v.type;
        found.flags = (v.kind == KIND_FLEXIBLE ? kQueryFlexible : 0) | (v.kind == KIND_DIRECT ? kQueryDirect : 0) |
                      (Mapped(v) ? kQueryMapped : 0);
        // `found` starts zeroed and the last byte is left alone, so the name is always terminated.
        std::strncpy(found.name, KindName(v.kind), sizeof(found.name) - 1);
    }
    queries.fetch_add(1, std::memory_order_relaxed);
    return Store(info, found) ? 0 : kGuestEfault;
}

int32_t guest_kernel_get_direct_memory_type(int64_t offset, int32_t* type, int64_t* start, int64_t* end) {
    Block found{};
    {
        ReadGuard guard;
        const Block* b = offset < 0 ? nullptr : BlockAt(static_cast<uint64_t>(offset));
        if (b == nullptr) {
            return kGuestEacces;
        }
        // Copied, because the block's slot may be changed or reused as soon as the lock is
        // released.
        found = *b;
    }
    const auto type_value = static_cast<int32_t>(found.type);
    const auto start_value = static_cast<int64_t>(found.start);
    const auto end_value = static_cast<int64_t>(found.start + found.size);
    const bool stored = StoreAll({{type, &type_value, sizeof(type_value)},
                                  {start, &start_value, sizeof(start_value)},
                                  {end, &end_value, sizeof(end_value)}});
    return stored ? 0 : kGuestEfault;
}

// Carries out the entries in order under one write lock, so no other thread can change the
// mappings between two of them. It stops at the first failure and keeps what was done: if the
// second of three entries fails, `processed` gets 1, entry 0 gets its address back, and the
// second's error is returned.
int32_t guest_kernel_batch_map2(BatchEntry* entries, int32_t count, int32_t* processed, int32_t flags) {
    if (entries == nullptr || count < 0) {
        return kGuestEinval;
    }
    // `count` is not negative and fits 31 bits, so the product with 32 bytes cannot overflow.
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(BatchEntry);
    if (runtime_guest_touch(entries, bytes, kGuestAccessWrite) == 0) {
        return kGuestEfault;
    }
    std::vector<BatchEntry> local;
    try {
        // The entries are copied because the game's array must not be touched under the lock.
        local.assign(entries, entries + count);
    } catch (const std::bad_alloc&) {
        return kGuestEnomem;
    }
    int32_t r = 0;
    int32_t done = 0;
    {
        WriteGuard guard;
        for (; done < count; ++done) {
            BatchEntry& e = local[static_cast<size_t>(done)];
            // Goes through uint8_t to keep the sign from spreading: a byte 0xF2 stays 0xF2 and
            // does not become 0xFFFFFFF2.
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
                // The type keeps its sign, so -1 makes this the same as kBatchProtect.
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
    flush_hooks();
    // The placed addresses of the entries carried out go back to the game's array.
    if (!Writable({{entries, nullptr, bytes}, {processed, nullptr, sizeof(*processed)}})) {
        return kGuestEfault;
    }
    for (int32_t i = 0; i < done; ++i) {
        entries[i].start = local[static_cast<size_t>(i)].start;
    }
    if (processed != nullptr) {
        *processed = done;
    }
    return r;
}

// With kMapFixed, the map entries name their exact addresses.
int32_t guest_kernel_batch_map(BatchEntry* entries, int32_t count, int32_t* processed) {
    return guest_kernel_batch_map2(entries, count, processed, kMapFixed);
}

// ---- Resolver ----

namespace {

// Three names lead to guest_kernel_munmap: releasing flexible memory is an ordinary unmapping,
// with no separate bookkeeping here.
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
    return runtime_lookup(kExports, name);
}
