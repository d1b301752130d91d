// Per-page CPU-modified and GPU-modified state of the whole guest address space, in 16 MiB regions
// created on first use.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/region_manager.h"

namespace VideoCore {

/// The page bits of the coherence owner (MemoryCoherence): which pages must be uploaded
/// (CPU-modified) and which read back (GPU-modified), with the page manager's watchers in step so
/// that the next relevant guest access faults. A region that was never created reports nothing
/// modified; a created one starts with every page CPU-modified. All addresses are guest addresses;
/// a size of 0 does nothing. Pages whose protection failed are the owner's concern: the tracker
/// takes every page as protected as its watchers say.
///
/// Threads: any; every operation takes the lock of each region it changes in turn, in increasing
/// address order, never two at once. Lookups of regions take no lock. Callbacks (`func`,
/// `on_flush`) are described at each operation.
class MemoryTracker {
public:
    static constexpr u64 MAX_CPU_PAGE_BITS = 40;
    static constexpr u64 NUM_HIGH_PAGES = u64{1} << (MAX_CPU_PAGE_BITS - HIGHER_PAGE_BITS);
    static constexpr size_t MANAGER_POOL_SIZE = 32;

    /// Readbacks mode and offload from the environment (`EmulatorSettingsImpl`).
    explicit MemoryTracker(PageManager& tracker);
    /// Readbacks mode 0 (off), 1 (relaxed) or 2 (precise: GPU-modified pages get a read watcher);
    /// `readback_offload` makes every GPU mark count its writes.
    MemoryTracker(PageManager& tracker, u32 readbacks_mode, bool readback_offload);

    ~MemoryTracker();

    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    /// Whether a page touching the range is CPU-modified. No lock.
    bool IsRegionCpuModified(VAddr cpu_addr, u64 size) {
        return IteratePages<false>(cpu_addr, size, [](RegionManager* manager, u64 offset, u64 length) {
            return manager->IsRegionModified<Type::CPU>(offset, length);
        });
    }

    /// Whether a page touching the range is GPU-modified. No lock.
    bool IsRegionGpuModified(VAddr cpu_addr, u64 size) {
        return IteratePages<false>(cpu_addr, size, [](RegionManager* manager, u64 offset, u64 length) {
            return manager->IsRegionModified<Type::GPU>(offset, length);
        });
    }

    void MarkRegionAsCpuModified(VAddr cpu_addr, u64 size) {
        IteratePages<false>(cpu_addr, size, [](RegionManager* manager, u64 offset, u64 length) {
            manager->ChangeRegionState<StateOp::Set, StateOp::None, true>(offset, length);
        });
    }

    /// Creates missing regions.
    void MarkRegionAsGpuModified(VAddr cpu_addr, u64 size) {
        IteratePages<true>(cpu_addr, size, [](RegionManager* manager, u64 offset, u64 length) {
            manager->ChangeRegionState<StateOp::None, StateOp::Set, true>(offset, length);
        });
    }

    /// Every page of the range becomes GPU-modified and stops being CPU-modified: the GPU writes
    /// all of the guest bytes there (an image over whole pages; the caller made the pages it covers
    /// in part clean first). Creates missing regions.
    void MarkRegionAsGpuOwned(VAddr cpu_addr, u64 size) {
        IteratePages<true>(cpu_addr, size, [](RegionManager* manager, u64 offset, u64 length) {
            manager->ChangeRegionState<StateOp::Clear, StateOp::Set, true>(offset, length);
        });
    }

    /// The pages stop being GPU-modified; with `is_write` (the CPU is about to overwrite them) they
    /// also become CPU-modified.
    void UnmarkRegionAsGpuModified(VAddr cpu_addr, u64 size, bool is_write) {
        IteratePages<false>(cpu_addr, size, [is_write](RegionManager* manager, u64 offset, u64 length) {
            if (is_write) {
                manager->ChangeRegionState<StateOp::Set, StateOp::Clear, true>(offset, length);
            } else {
                manager->ChangeRegionState<StateOp::None, StateOp::Clear, true>(offset, length);
            }
        });
    }

    /// The GPU writes counted on the range's 256 KiB words; 0 without a region. The range lies in
    /// one region. No lock.
    u64 GpuWriteSeq(VAddr cpu_addr, u64 size) const {
        const RegionManager* manager = Find(cpu_addr);
        return manager ? manager->GpuWriteSeq(cpu_addr & HIGHER_PAGE_MASK, size) : 0;
    }

    /// Ends a readback whose copy was recorded when the range's write counts summed to
    /// `write_seq`: when no GPU write touched its words since, the pages stop being GPU-modified.
    /// Returns whether they did (true without a region). The range lies in one region.
    bool TryUnmarkRegionAsGpuModified(VAddr cpu_addr, u64 size, u64 write_seq) {
        RegionManager* manager = Find(cpu_addr);
        if (manager == nullptr) {
            return true;
        }
        const u64 offset = cpu_addr & HIGHER_PAGE_MASK;
        const RegionLock lock{*manager};
        if (manager->GpuWriteSeq(offset, size) != write_seq) {
            return false;
        }
        manager->ChangeRegionState<StateOp::None, StateOp::Clear, false>(offset, size);
        return true;
    }

    /// A guest write fault widened to a window (see `RegionManager::ExtendWriteFault`).
    void ExtendWriteFault(VAddr cpu_addr, u64 size) {
        IteratePages<false>(cpu_addr, size, [](RegionManager* manager, u64 offset, u64 length) {
            manager->ExtendWriteFault(offset, length);
        });
    }

    /// The guest CPU is about to write the range: each region part without GPU-modified pages
    /// becomes CPU-modified; a part with some is left as it is, and `on_flush()` is then called
    /// once, after every part and outside every region lock (the caller reads the range back).
    template <typename Func>
    void InvalidateRegion(VAddr cpu_addr, u64 size, Func&& on_flush) {
        bool should_flush = false;
        IteratePages<false>(cpu_addr, size, [&should_flush](RegionManager* manager, u64 offset, u64 length) {
            const RegionLock lock{*manager};
            if (manager->IsRegionModified<Type::GPU>(offset, length)) {
                should_flush = true;
                return;
            }
            manager->ChangeRegionState<StateOp::Set, StateOp::None, false>(offset, length);
        });
        if (should_flush) {
            on_flush();
        }
    }

    /// func(address, size) for each run of CPU-modified pages, which then get their write watcher
    /// back and become clean; with `is_written` every page of the range also becomes
    /// GPU-modified. Creates missing regions. `func` runs under the region's lock, before the
    /// watchers and bits change, and must not call into the tracker; copy the reported pages after
    /// this returns, when their write watchers are in place, so a guest write during the copy
    /// faults and marks them again.
    template <typename Func>
    void ForEachUploadRange(VAddr cpu_addr, u64 size, bool is_written, Func&& func) {
        IteratePages<true>(cpu_addr, size, [&](RegionManager* manager, u64 offset, u64 length) {
            if (is_written) {
                manager->ForEachModifiedRange<Type::CPU, StateOp::Clear, StateOp::Set, true>(offset, length, func);
            } else {
                manager->ForEachModifiedRange<Type::CPU, StateOp::Clear, StateOp::None, true>(offset, length, func);
            }
        });
    }

    /// func(address, size) for each run of GPU-modified pages; nothing changes (`clear` must be
    /// false). Same callback rules as `ForEachUploadRange`.
    template <bool clear, typename Func>
    void ForEachDownloadRange(VAddr cpu_addr, u64 size, Func&& func) {
        static_assert(!clear, "downloads leave the GPU bits as they are");
        IteratePages<false>(cpu_addr, size, [&](RegionManager* manager, u64 offset, u64 length) {
            manager->ForEachModifiedRange<Type::GPU, StateOp::None, StateOp::None, true>(offset, length, func);
        });
    }

    /// func(address, size) for each region part of the range without a CPU-modified page, under
    /// that region's lock: a guest write to the part faults and marks it only once func returned,
    /// so the guest's bytes land after whatever func writes. func must not call into the tracker.
    template <typename Func>
    void ForEachPartNotCpuModified(VAddr cpu_addr, u64 size, Func&& func) {
        IteratePages<false>(cpu_addr, size, [&](RegionManager* manager, u64 offset, u64 length) {
            const RegionLock lock{*manager};
            if (!manager->IsRegionModified<Type::CPU>(offset, length)) {
                func(manager->GetCpuAddr() + offset, length);
            }
        });
    }

private:
    /// Managers are built 32 at a time in place and never move.
    struct ManagerBlock {
        ManagerBlock(PageManager* tracker, u32 readbacks_mode, bool readback_offload);
        std::array<RegionManager, MANAGER_POOL_SIZE> managers;
    };

    class RegionLock {
    public:
        explicit RegionLock(RegionManager& manager) : manager{manager} {
            manager.Lock();
        }
        ~RegionLock() {
            manager.Unlock();
        }
        RegionLock(const RegionLock&) = delete;
        RegionLock& operator=(const RegionLock&) = delete;

    private:
        RegionManager& manager;
    };

    RegionManager* Find(VAddr cpu_addr) const {
        const u64 index = cpu_addr >> HIGHER_PAGE_BITS;
        return index < NUM_HIGH_PAGES ? top_tier[index].load(std::memory_order_acquire) : nullptr;
    }

    /// func(manager, offset, length) for each region part of the range in increasing order,
    /// creating missing regions or skipping their parts. A func returning bool stops the walk with
    /// true.
    template <bool create_region_on_fail, typename Func>
    bool IteratePages(VAddr cpu_address, u64 size, Func&& func) {
        using Result = std::invoke_result_t<Func, RegionManager*, u64, u64>;
        VAddr address = cpu_address;
        u64 remaining = size;
        while (remaining != 0) {
            const u64 index = address >> HIGHER_PAGE_BITS;
            if (index >= NUM_HIGH_PAGES) {
                break;
            }
            const u64 offset = address & HIGHER_PAGE_MASK;
            const u64 length = std::min(remaining, HIGHER_PAGE_SIZE - offset);
            RegionManager* manager = top_tier[index].load(std::memory_order_acquire);
            if (manager == nullptr && create_region_on_fail) {
                manager = CreateRegion(index);
            }
            if (manager != nullptr) {
                if constexpr (std::is_same_v<Result, bool>) {
                    if (func(manager, offset, length)) {
                        return true;
                    }
                } else {
                    func(manager, offset, length);
                }
            }
            address += length;
            remaining -= length;
        }
        return false;
    }

    /// The region of `page_index`, created with every page CPU-modified unless another thread
    /// created it first. Managers are never given back, so a region never moves.
    RegionManager* CreateRegion(u64 page_index);

    PageManager* tracker;
    const u32 readbacks_mode;
    const bool readback_offload;
    std::deque<ManagerBlock> manager_pool;        // guarded by create_mutex
    std::vector<RegionManager*> free_managers;     // guarded by create_mutex
    std::mutex create_mutex;
    std::array<std::atomic<RegionManager*>, NUM_HIGH_PAGES> top_tier{};
};

} // namespace VideoCore
