// Page watchers of the guest address space turned into host page protection, and the faults that
// protection raises turned back into calls on the rasterizer.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/page_state.h"

namespace VideoCore {

class GuestFaultInterface;

/// Every 4 KiB page of the 40-bit guest space has write watchers (the page is read-only while it
/// has any) and at most one read watcher (with a write watcher beside it: no access). Pages get
/// state in 16 MiB blocks when a range is GPU-mapped (`OnGpuMap`) or tracked while not wholly
/// GPU-mapped; watcher updates skip pages without state. Direct memory the guest maps more than
/// once is protected alike in every mapping, as the watchers of all its mappings together allow,
/// so a guest access through any of them faults when one of them watches it.
///
/// Threads: any. Every update locks the mutex of each page it visits in increasing address order
/// and holds them all until its protection calls are done, so overlapping updates serialise and
/// cannot deadlock each other. Callers may hold their own locks (the memory tracker's region lock
/// comes first); no callback into a cache happens from an update.
class PageManager {
public:
    static constexpr u64 PAGE_BITS = 12;
    static constexpr u64 PAGE_SIZE = u64{1} << PAGE_BITS;
    static constexpr u64 ADDRESS_BITS = 40;
    static constexpr u64 NUM_ADDRESS_PAGES = u64{1} << (ADDRESS_BITS - PAGE_BITS);

    /// Host protection of a guest range; false when it could not be changed.
    using ProtectFunc = bool (*)(VAddr address, u64 size, Core::MemoryPermission perms);

    /// Protects through the runtime's memory manager (`Core::AddressSpace::Protect`) and registers
    /// `GuestFaultSignalHandler` with `Core::SignalDispatch` at priority 0. `rasterizer` becomes the
    /// handler's target for the rest of the process, or until this page manager is destroyed.
    explicit PageManager(GuestFaultInterface* rasterizer);
    /// The same with another host protection (tests and benchmarks); registers no handler.
    PageManager(GuestFaultInterface* rasterizer, ProtectFunc protect);
    /// Host protections and the handler registration stay; the handler stops claiming faults.
    ~PageManager();

    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    static constexpr VAddr GetPageAddr(VAddr address) {
        return address & ~(PAGE_SIZE - 1);
    }
    static constexpr VAddr GetNextPageAddr(VAddr address) {
        return (address + PAGE_SIZE) & ~(PAGE_SIZE - 1);
    }
    static constexpr u64 GetPageSize() {
        return PAGE_SIZE;
    }

    /// Gives the pages of the range state (watcher counts and locks). A range that shows direct
    /// memory mapped elsewhere too takes the protection the other mapping's watchers ask for.
    void OnGpuMap(VAddr address, u64 size);
    /// Nothing changes: counts, state and protection of an unmapped range stay.
    void OnGpuUnmap(VAddr address, u64 size);

    /// One write watcher more (`Track`) or less (`Untrack`) on every page touching
    /// [addr, addr + size). A range not wholly GPU-mapped is tracked too, after a warning.
    /// Removing a watcher that is not there, or a 65536th one, stops the process.
    void UpdatePageWatchers(VAddr addr, u64 size, PageOp op) const;

    /// The memory tracker's form: `base_addr` is a 16 MiB region, `bounds` its first and last page
    /// to visit (word and page in word), and bit i of word w of each mask says whether page
    /// w × 64 + i gets the write or the read operation. Never gives pages state. A read watcher on
    /// a page without a write watcher stops the process.
    void UpdatePageWatchersForRegion(VAddr base_addr, const Bounds& bounds, const RegionBits& write_mask,
                                     const RegionBits& read_mask, PageOp write_op, PageOp read_op) const;

    /// The watchers of the page holding `address` (zero when it has no state). Takes its lock.
    PageState GetPageState(VAddr address) const;

    /// Protection changes that could not be made. Their pages are never taken as protected: a
    /// later update over them protects them again even when their watchers keep their permission,
    /// and `UnprotectedRanges` names those that should be protected but are not, so that their
    /// owner can treat them as written.
    u64 ProtectFailures() const;
    /// One atomic load: false in the common case that every protection is in force.
    bool HasUnprotectedPages() const;
    /// The ranges of such pages overlapping [address, address + size), cut to it, in increasing
    /// order.
    std::vector<std::pair<VAddr, VAddr>> UnprotectedRanges(VAddr address, u64 size) const;

    /// How long the handler waits for a fault's service while the faulting thread holds a lock
    /// the command processor can need (the memory lock, an event queue's or a video-out port's
    /// mutex), which no runtime code does: past it the fault is left to the runtime's fatal
    /// report, after one "GPU: a guest ... fault at ... was not served within ... ms while its
    /// thread holds ..." line.
    static constexpr u64 DefaultLockedFaultMs = 20'000;
    void SetLockedFaultTimeout(u64 milliseconds);

    /// The access-violation handler. A guest write to a page only the memory tracker watches is
    /// served at once by the rasterizer's `TryQuickWriteFault`; any other fault of a guest thread
    /// is handed to a worker thread ("kq:Fault0", ...) while the handler waits on a futex (within
    /// the bound above when the thread holds such a lock), so the handler itself allocates nothing
    /// and takes no lock but page and region locks. Lock order: page locks (and region locks before
    /// them), then the memory lock, which protecting pages takes; so a thread holding the memory
    /// lock gets no quick path and its handler takes no page lock (only in a child forked after
    /// construction, which has no workers, does the handler serve such a fault itself). The worker
    /// forwards write faults to the rasterizer's `OnWriteFault` and read faults to its
    /// `ReadMemory`, at the faulting address and at every other mapping of the same direct memory
    /// whose watchers forbid the access (runtime_memory_direct_views). A GPU-side thread's fault is
    /// served in its own handler. Claims the fault (the instruction is retried) when the
    /// rasterizer reports the range GPU-mapped, or when the page carried this manager's watchers
    /// and they are gone once the rasterizer returned. Leaves every fault alone while the thread
    /// has a recovery point armed (`runtime_fault_recover`).
    static bool GuestFaultSignalHandler(void* context, void* fault_address);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace VideoCore
