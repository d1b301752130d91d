// The CPU-modified and GPU-modified bits of one 16 MiB guest region, kept in step with the page
// manager's watchers.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>

#include "common/types.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/page_manager.h"

namespace VideoCore {

/// A clean page (CPU bit clear) carries one write watcher of the tracker, so the next guest write
/// faults; a CPU-modified page carries none. In readbacks mode 2 a GPU-modified page also carries
/// one read watcher. Offsets are relative to the region's first byte; a range never crosses the
/// region's end.
///
/// Threads: any. State changes and walks take `mutex` for their whole duration (the `locked` =
/// false forms run under a lock the caller took through `Lock`), including the page manager call
/// and the walk's callback: lock order region, then pages. `HasEffect`, `IsRegionModified` and
/// `GpuWriteSeq` read without the lock; their answer may be stale, and the locked operations
/// derive everything again under it.
class RegionManager {
public:
    RegionManager(PageManager* tracker, VAddr cpu_addr, u32 readbacks_mode, bool readback_offload)
        : tracker{tracker}, cpu_addr{cpu_addr}, readbacks_mode{readbacks_mode}, readback_offload{readback_offload} {
        cpu.Fill(true);
        for (auto& seq : gpu_write_seq) {
            seq.store(0, std::memory_order_relaxed);
        }
    }

    RegionManager(const RegionManager&) = delete;
    RegionManager& operator=(const RegionManager&) = delete;

    void SetCpuAddress(VAddr address) {
        cpu_addr = address;
    }
    VAddr GetCpuAddr() const {
        return cpu_addr;
    }

    void Lock() {
        mutex.lock();
    }
    void Unlock() {
        mutex.unlock();
    }

    /// Whether a page touching the range has its `type` bit. No lock.
    template <Type type>
    bool IsRegionModified(u64 offset, u64 size) const {
        static_assert(type != Type::None);
        return size != 0 && AnyPage(Bits<type>(), GetBounds(offset, size), true);
    }

    /// Applies `cpu_op` and `gpu_op` to the pages of the range; the watchers change before the
    /// bits. A GPU `Set` counts one write on every word of the range.
    template <StateOp cpu_op, StateOp gpu_op, bool locked>
    void ChangeRegionState(u64 offset, u64 size) {
        if (size == 0) {
            return;
        }
        const Bounds bounds = GetBounds(offset, size);
        if (!HasEffect<cpu_op, gpu_op, Type::None>(bounds)) {
            return;
        }
        std::unique_lock lock{mutex, std::defer_lock};
        if constexpr (locked) {
            lock.lock();
        }
        WatcherChange change;
        IterateWords(bounds, [&](u64 word, u64 mask) { change.Collect<cpu_op, gpu_op>(*this, word, mask); });
        UpdateWatchers<cpu_op, gpu_op>(change);
        IterateWords(bounds, [&](u64 word, u64 mask) { Apply<cpu_op, gpu_op>(word, mask); });
    }

    /// func(address, size) for each run of consecutive pages with the `type` bit, as they were
    /// before this call, in increasing order (whole pages, not cut to the range); then changes the
    /// watchers and applies the operations to every page of the range. The callback runs under the
    /// region's lock before anything changes and must not call into this region. The caller copies
    /// the reported pages after the walk returned, when their write watchers are in place, so a
    /// guest write during the copy faults and marks its page again.
    template <Type type, StateOp cpu_op, StateOp gpu_op, bool locked, typename Func>
    void ForEachModifiedRange(u64 offset, u64 size, Func&& func) {
        static_assert(type != Type::None);
        if (size == 0) {
            return;
        }
        const Bounds bounds = GetBounds(offset, size);
        if (!HasEffect<cpu_op, gpu_op, type>(bounds)) {
            return;
        }
        std::unique_lock lock{mutex, std::defer_lock};
        if constexpr (locked) {
            lock.lock();
        }
        WatcherChange change;
        u64 run_start = 0;
        u64 run_end = 0; // 0: no pending run
        const auto report = [&] {
            if (run_end != 0) {
                func(cpu_addr + run_start * BYTES_PER_PAGE, (run_end - run_start) * BYTES_PER_PAGE);
            }
        };
        IterateWords(bounds, [&](u64 word, u64 mask) {
            change.Collect<cpu_op, gpu_op>(*this, word, mask);
            u64 bits = Bits<type>()[word] & mask;
            while (bits != 0) {
                const int bit = std::countr_zero(bits);
                const int length = std::countr_one(bits >> bit);
                const u64 page = word * PAGES_PER_WORD + static_cast<u64>(bit);
                if (page != run_end) {
                    report();
                    run_start = page;
                }
                run_end = page + static_cast<u64>(length);
                bits = bit + length >= 64 ? 0 : bits & (~u64{0} << (bit + length));
            }
        });
        report();
        UpdateWatchers<cpu_op, gpu_op>(change);
        IterateWords(bounds, [&](u64 word, u64 mask) { Apply<cpu_op, gpu_op>(word, mask); });
    }

    /// A guest write fault widened to a window: the pages of the range that are neither CPU- nor
    /// GPU-modified lose their write watcher and become CPU-modified. GPU-modified pages keep their
    /// state, so a later upload does not overwrite their GPU data.
    void ExtendWriteFault(u64 offset, u64 size) {
        if (size == 0) {
            return;
        }
        const Bounds bounds = GetBounds(offset, size);
        if (!HasEffect<StateOp::Set, StateOp::None, Type::None>(bounds)) {
            return;
        }
        std::scoped_lock lock{mutex};
        WatcherChange change;
        IterateWords(bounds, [&](u64 word, u64 mask) { change.Add(change.write_mask, word, mask & ~cpu[word] & ~gpu[word]); });
        if (change.any) {
            tracker->UpdatePageWatchersForRegion(cpu_addr, change.bounds, change.write_mask, change.read_mask,
                                                 PageOp::Untrack, PageOp::None);
        }
        IterateWords(bounds, [&](u64 word, u64 mask) { cpu.SetBits(word, change.write_mask[word]); });
    }

    /// The GPU writes counted on the words of the range since the region was created. No lock.
    u64 GpuWriteSeq(u64 offset, u64 size) const {
        if (size == 0) {
            return 0;
        }
        // A range past the region's end (a caller's fault) counts only the region's own words.
        const u64 last_word = std::min((offset + size - 1) / BYTES_PER_WORD, NUM_REGION_WORDS - 1);
        u64 sum = 0;
        for (u64 word = offset / BYTES_PER_WORD; word <= last_word; ++word) {
            sum += gpu_write_seq[word].load(std::memory_order_relaxed);
        }
        return sum;
    }

private:
    /// The pages whose watchers an operation changes, and the first and last of them (word and
    /// page in word, as the page manager's region form takes them).
    struct WatcherChange {
        RegionBits write_mask;
        RegionBits read_mask;
        Bounds bounds{NUM_REGION_WORDS - 1, PAGES_PER_WORD - 1, 0, 0};
        bool any = false;

        void Add(RegionBits& target, u64 word, u64 pages) {
            if (pages == 0) {
                return;
            }
            target.SetBits(word, pages);
            const u64 first = word * PAGES_PER_WORD + static_cast<u64>(std::countr_zero(pages));
            const u64 last = word * PAGES_PER_WORD + 63 - static_cast<u64>(std::countl_zero(pages));
            if (!any || first < bounds.start_word * PAGES_PER_WORD + bounds.start_page) {
                bounds.start_word = first / PAGES_PER_WORD;
                bounds.start_page = first % PAGES_PER_WORD;
            }
            if (!any || last > bounds.end_word * PAGES_PER_WORD + bounds.end_page) {
                bounds.end_word = last / PAGES_PER_WORD;
                bounds.end_page = last % PAGES_PER_WORD;
            }
            any = true;
        }

        // Read watchers exist only in readbacks mode 2; elsewhere GPU bit changes touch no watcher.
        template <StateOp cpu_op, StateOp gpu_op>
        void Collect(const RegionManager& region, u64 word, u64 mask) {
            Add(write_mask, word, Changing<cpu_op>(region.cpu[word], mask));
            if (region.readbacks_mode == PRECISE_READBACKS) {
                Add(read_mask, word, Changing<gpu_op>(region.gpu[word], mask));
            }
        }
    };

    static constexpr u32 PRECISE_READBACKS = 2;

    template <StateOp op>
    static u64 Changing(u64 bits, u64 mask) {
        if constexpr (op == StateOp::Set) {
            return mask & ~bits;
        } else if constexpr (op == StateOp::Clear) {
            return mask & bits;
        } else {
            return 0;
        }
    }

    template <StateOp op>
    static constexpr PageOp WatcherOp(bool set_adds) {
        if constexpr (op == StateOp::None) {
            return PageOp::None;
        } else {
            return (op == StateOp::Set) == set_adds ? PageOp::Track : PageOp::Untrack;
        }
    }

    template <Type type>
    const RegionBits& Bits() const {
        return type == Type::CPU ? cpu : gpu;
    }

    /// Whether a page of the range has its bit set (`want_set`) or clear; interior words through
    /// one summary test.
    static bool AnyPage(const RegionBits& bits, const Bounds& bounds, bool want_set) {
        const auto [start_mask, end_mask] = GetMasks(bounds);
        const auto test = [&](u64 word, u64 mask) { return ((want_set ? bits[word] : ~bits[word]) & mask) != 0; };
        if (bounds.start_word == bounds.end_word) {
            return test(bounds.start_word, start_mask & end_mask);
        }
        if (test(bounds.start_word, start_mask) || test(bounds.end_word, end_mask)) {
            return true;
        }
        const u64 interior = ((u64{1} << bounds.end_word) - 1) & ~((u64{2} << bounds.start_word) - 1);
        return ((want_set ? bits.SetSummary() : bits.ClearSummary()) & interior) != 0;
    }

    /// The lock-free early exit: whether the operation would change a bit, or the walk report a
    /// page. A GPU `Set` with readback offload always runs, since it must count the writes.
    template <StateOp cpu_op, StateOp gpu_op, Type type>
    bool HasEffect(const Bounds& bounds) const {
        if constexpr (gpu_op == StateOp::Set) {
            if (readback_offload) {
                return true;
            }
        }
        if constexpr (type != Type::None) {
            if (AnyPage(Bits<type>(), bounds, true)) {
                return true;
            }
        }
        if constexpr (cpu_op != StateOp::None) {
            if (AnyPage(cpu, bounds, cpu_op == StateOp::Clear)) {
                return true;
            }
        }
        if constexpr (gpu_op != StateOp::None) {
            if (AnyPage(gpu, bounds, gpu_op == StateOp::Clear)) {
                return true;
            }
        }
        return false;
    }

    template <StateOp cpu_op, StateOp gpu_op>
    void UpdateWatchers(const WatcherChange& change) {
        if (!change.any) {
            return;
        }
        // CPU-modified pages lose their write watcher; clean ones get it back. GPU-modified pages
        // carry a read watcher (mode 2 only, where `change` holds read pages at all).
        constexpr PageOp write_op = WatcherOp<cpu_op>(false);
        constexpr PageOp read_op = WatcherOp<gpu_op>(true);
        tracker->UpdatePageWatchersForRegion(cpu_addr, change.bounds, change.write_mask, change.read_mask, write_op,
                                             read_op);
    }

    template <StateOp cpu_op, StateOp gpu_op>
    void Apply(u64 word, u64 mask) {
        if constexpr (cpu_op == StateOp::Set) {
            cpu.SetBits(word, mask);
        } else if constexpr (cpu_op == StateOp::Clear) {
            cpu.ClearBits(word, mask);
        }
        if constexpr (gpu_op == StateOp::Set) {
            gpu.SetBits(word, mask);
            gpu_write_seq[word].fetch_add(1, std::memory_order_relaxed);
        } else if constexpr (gpu_op == StateOp::Clear) {
            gpu.ClearBits(word, mask);
        }
    }

    PageManager* tracker;
    VAddr cpu_addr;
    u32 readbacks_mode;
    bool readback_offload;
    RegionBits cpu;
    RegionBits gpu;
    std::mutex mutex;
    std::array<std::atomic<u64>, NUM_REGION_WORDS> gpu_write_seq;
};

} // namespace VideoCore
