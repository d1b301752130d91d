// What the page manager asks of the rasterizer when a guest access faults on a watched page. The
// rasterizer implements it; tests use a double.
#pragma once

#include "common/types.h"

namespace VideoCore {

/// The page manager serves a guest thread's fault on a worker thread that the faulting thread
/// waits for (its signal handler only hands the fault over), except TryQuickWriteFault, which runs
/// inside the handler. A GPU-side thread's fault is served inside its own handler, with the caches'
/// locks it holds (`assume_locks`). No call may fault on a guest page the GPU library protects
/// (guest memory goes through the backing).
class GuestFaultInterface {
public:
    virtual ~GuestFaultInterface() = default;

    /// True when [address, address + size) is non-empty and lies wholly inside the GPU-mapped
    /// guest ranges. Any thread; takes only the rasterizer's shared lock of that set.
    virtual bool IsMapped(VAddr address, u64 size) const = 0;

    /// True on the GPU command thread and on threads that marked themselves GPU-side.
    virtual bool IsGpuSideThread() const = 0;

    /// A guest write faulted at `address` on a page that only the memory tracker watches: when the
    /// GPU did not write that page, mark it CPU-modified (which lifts its write watcher), widen the
    /// fault window and return true; false leaves the fault to OnWriteFault. Called inside the
    /// faulting guest thread's SIGSEGV handler: it must allocate nothing and take no lock but the
    /// memory tracker's region locks and the page manager's page locks, which no thread holds
    /// while it touches guest pages. The default serves nothing.
    virtual bool TryQuickWriteFault(VAddr address) {
        static_cast<void>(address);
        return false;
    }

    /// A guest write faulted at `address`: invalidate the 8 bytes there in the caches (which lifts
    /// the write watchers of its page) and widen the fault window. Must act on any page that
    /// carries the page manager's watchers, GPU-mapped or not. Returns whether the range was
    /// GPU-mapped; the faulting instruction is retried when it was, or when the page's watchers
    /// are gone afterwards.
    virtual bool OnWriteFault(VAddr address, bool assume_locks) = 0;

    /// A guest read faulted at `address` (`size` ≤ 8, not crossing the page): read the GPU data of
    /// the range back into guest memory, which lifts the page's read watcher. Returns whether the
    /// range was GPU-mapped.
    virtual bool ReadMemory(VAddr address, u64 size, bool assume_locks) = 0;
};

} // namespace VideoCore
