#include "video_core/page_manager.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/icl/interval_set.hpp>

#include "common/multi_level_page_table.h"
#include "common/signal_context.h"
#include "common/small_vector.h"
#include "runtime_gpu_services.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/memory.h"
#include "shim/core/signal_dispatch.h"
#include "shim/kq_stats.h"
#include "video_core/guest_fault_interface.h"

namespace VideoCore {

namespace {

using Core::MemoryPermission;

struct PageTraits {
    using Entry = PageState;
    static constexpr size_t ADDRESS_SPACE_BITS = PageManager::ADDRESS_BITS;
    static constexpr size_t L1_BITS = 16;
    static constexpr size_t PAGE_BITS = PageManager::PAGE_BITS;
};

struct MutexTraits {
    using Entry = std::mutex;
    static constexpr size_t ADDRESS_SPACE_BITS = PageManager::ADDRESS_BITS;
    static constexpr size_t L1_BITS = 16;
    static constexpr size_t PAGE_BITS = PageManager::PAGE_BITS;
};

using PageTable = Common::MultiLevelPageTable<PageTraits>;
using LockTable = Common::MultiLevelPageTable<MutexTraits>;

constexpr u64 PAGES_PER_ARRAY = PageTable::NUM_L1_ENTRIES;
constexpr VAddr ADDRESS_END = VAddr{1} << PageManager::ADDRESS_BITS;

// The old permission of a page whose host protection is not known to match its watchers: it never
// equals a new one, so the walk protects the page again.
constexpr auto UNKNOWN_PERMS = static_cast<MemoryPermission>(0xFF);

constexpr bool HasWrite(MemoryPermission perms) {
    return (static_cast<u32>(perms) & static_cast<u32>(MemoryPermission::Write)) != 0;
}

} // namespace

struct PageManager::Impl {
    explicit Impl(GuestFaultInterface* rasterizer_) : rasterizer{rasterizer_} {
        active.store(this, std::memory_order_release);
    }

    virtual ~Impl() {
        Impl* self = this;
        active.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    virtual void OnMap(VAddr address, u64 size) {
        if (size == 0 || address >= ADDRESS_END) {
            return;
        }
        EnsurePages(address >> PAGE_BITS, (std::min(address + size, ADDRESS_END) - 1) >> PAGE_BITS);
    }

    virtual void OnUnmap(VAddr, u64) {}

    /// Host protection of the range; false when it was not changed.
    virtual bool Protect(VAddr address, u64 size, MemoryPermission perms) = 0;

    void EnsurePages(u64 first_page, u64 last_page) {
        // Locks first: a page whose state a walk can find always has its mutex.
        locks.reserve(first_page, last_page);
        cached_pages.reserve(first_page, last_page);
    }

    void UpdatePageWatchers(VAddr addr, u64 size, PageOp op) {
        const u64 first_page = addr >> PAGE_BITS;
        const u64 end_page = std::min((addr + size + PAGE_SIZE - 1) >> PAGE_BITS, NUM_ADDRESS_PAGES);
        if (first_page >= end_page) {
            return;
        }
        const VAddr start = first_page << PAGE_BITS;
        const VAddr end = end_page << PAGE_BITS;
        if (rasterizer == nullptr || !rasterizer->IsMapped(start, end - start)) {
            LOG_WARNING(Render, "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.", start, end);
            EnsurePages(first_page, end_page - 1);
        }
        Walk(first_page, end_page, [op](u64, PageState& state) { return state.Update(op, true, PageOp::None, false); });
    }

    void UpdatePageWatchersForRegion(VAddr base_addr, const Bounds& bounds, const RegionBits& write_mask,
                                     const RegionBits& read_mask, PageOp write_op, PageOp read_op) {
        const u64 start = bounds.start_word * PAGES_PER_WORD + bounds.start_page % PAGES_PER_WORD;
        const u64 end = bounds.end_word * PAGES_PER_WORD + bounds.end_page % PAGES_PER_WORD;
        if (start > end) {
            return;
        }
        const u64 base_page = base_addr >> PAGE_BITS;
        Walk(base_page + start, base_page + end + 1, [&](u64 page, PageState& state) {
            const u64 i = page - base_page;
            const bool update_write = write_op != PageOp::None && write_mask.GetPage(i);
            const bool update_read = read_op != PageOp::None && read_mask.GetPage(i);
            return state.Update(write_op, update_write, read_op, update_read);
        });
    }

    /// Visits pages [first_page, end_page) that have state, in increasing order, locking each and
    /// holding every lock until the merged protection calls are done. `update(page, state)` gives
    /// the page's permission after the change.
    template <typename Update>
    void Walk(u64 first_page, u64 end_page, Update&& update) {
        // Locked pages come in runs of whole or partial arrays: pages without state are skipped by
        // the array, so the runs say exactly which mutexes to release.
        SmallVector<std::pair<u64, u64>, 2> locked;
        auto protect = [this](VAddr address, u64 size, MemoryPermission perms) { ProtectRun(address, size, perms); };
        ProtectRunMerger merger{protect};
        const bool check_unprotected = has_unprotected.load(std::memory_order_acquire);
        for (u64 page = first_page; page < end_page;) {
            const u64 array_end = std::min((page / PAGES_PER_ARRAY + 1) * PAGES_PER_ARRAY, end_page);
            PageState* state = cached_pages.Find(page);
            if (state == nullptr) {
                page = array_end;
                continue;
            }
            std::mutex* mutex = &locks[page];
            locked.emplace_back(page, array_end);
            for (; page < array_end; ++page, ++state, ++mutex) {
                mutex->lock();
                MemoryPermission old_perms = state->Perms();
                if (check_unprotected && IsUnprotected(page)) {
                    old_perms = UNKNOWN_PERMS;
                }
                merger.Visit(page, old_perms, update(page, *state));
            }
        }
        merger.Finish();
        for (const auto& [begin, end] : locked) {
            std::mutex* mutex = &locks[begin];
            for (u64 page = begin; page < end; ++page, ++mutex) {
                mutex->unlock();
            }
        }
    }

    // Called with the page locks of the run held.
    void ProtectRun(VAddr address, u64 size, MemoryPermission perms) {
        ASSERT_MSG(perms != MemoryPermission::Write,
                   "Attempted to protect region as write-only which is not a valid permission");
        const auto range = boost::icl::discrete_interval<VAddr>::right_open(address, address + size);
        if (Protect(address, size, perms)) {
            if (has_unprotected.load(std::memory_order_acquire)) {
                std::scoped_lock lock{unprotected_mutex};
                unprotected.subtract(range);
                has_unprotected.store(!unprotected.empty(), std::memory_order_release);
            }
            return;
        }
        // The pages keep whatever protection they had: record them so that nothing takes them as
        // protected, and their next update protects them again.
        protect_failures.fetch_add(1, std::memory_order_relaxed);
        if (!failure_logged.exchange(true, std::memory_order_relaxed)) {
            LOG_ERROR(Render, "Could not protect {:#x} - {:#x} as {}: its pages are taken as unprotected", address,
                      address + size, HasWrite(perms) ? "read-write" : "read-only or no-access");
        }
        std::scoped_lock lock{unprotected_mutex};
        unprotected.add(range);
        has_unprotected.store(true, std::memory_order_release);
    }

    bool IsUnprotected(u64 page) const {
        std::scoped_lock lock{unprotected_mutex};
        return boost::icl::contains(unprotected, page << PAGE_BITS);
    }

    /// Whether the page holding `address` has watchers that forbid the access.
    bool Forbids(VAddr address, bool is_write) const {
        const u64 page = address >> PAGE_BITS;
        const PageState* state = cached_pages.Find(page);
        if (state == nullptr) {
            return false;
        }
        std::scoped_lock lock{locks[page]};
        return state->num_read_watchers != 0 || (is_write && state->num_write_watchers != 0);
    }

    static bool GuestFaultSignalHandler(void* context, void* fault_address) {
        // A thread with a recovery point armed (a draw-preparation worker walking resource tables
        // under the program lock) gives up on the read instead: a readback posted from here could
        // wait for the command thread, which may be waiting for that lock.
        if (runtime_fault_recover != nullptr) {
            return false;
        }
        Impl* const impl = active.load(std::memory_order_acquire);
        GuestFaultInterface* const target = impl ? impl->rasterizer : nullptr;
        if (target == nullptr) {
            return false;
        }
        const auto address = reinterpret_cast<VAddr>(fault_address);
        const bool assume_locks = target->IsGpuSideThread();
        if (assume_locks) {
            KqStats::gpu_signal_faults.fetch_add(1, std::memory_order_relaxed);
        }
        const bool is_write = Common::IsWriteError(context);
        const bool watched = impl->Forbids(address, is_write);
        bool handled;
        if (is_write) {
            const KqStats::ScopedTimer timer{KqStats::t_write_faults};
            handled = target->OnWriteFault(address, assume_locks);
        } else {
            KqStats::read_faults.fetch_add(1, std::memory_order_relaxed);
            const u64 size = std::min<u64>(8, GetNextPageAddr(address) - address);
            const KqStats::ScopedTimer timer{KqStats::t_read_faults};
            handled = target->ReadMemory(address, size, assume_locks);
        }
        // A page with our watchers is ours even outside the rasterizer's mapped set; the retry is
        // sound once its watchers are gone (else it would fault forever: let the fault go on).
        return handled || (watched && !impl->Forbids(address, is_write));
    }

    /// The page manager the fault handler reads; the last one built.
    static inline std::atomic<Impl*> active{nullptr};

    GuestFaultInterface* const rasterizer;
    PageTable cached_pages;
    LockTable locks;

    std::atomic<u64> protect_failures{0};
    std::atomic<bool> failure_logged{false};
    std::atomic<bool> has_unprotected{false};
    mutable std::mutex unprotected_mutex; // after any page lock
    boost::icl::interval_set<VAddr> unprotected;
};

namespace {

// Host protection through the runtime's memory manager, with the fault handler registered.
class SignalImpl final : public PageManager::Impl {
public:
    explicit SignalImpl(GuestFaultInterface* rasterizer) : Impl{rasterizer} {
        // Priority 0 puts it ahead of every other handler; a second page manager finds it there.
        Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
            &PageManager::GuestFaultSignalHandler, 0);
    }

    bool Protect(VAddr address, u64 size, MemoryPermission perms) override {
        return Core::MemoryManager::Instance()->impl.Protect(address, size, perms);
    }
};

class FuncImpl final : public PageManager::Impl {
public:
    FuncImpl(GuestFaultInterface* rasterizer, PageManager::ProtectFunc protect_) : Impl{rasterizer}, protect{protect_} {}

    bool Protect(VAddr address, u64 size, MemoryPermission perms) override {
        return protect(address, size, perms);
    }

private:
    PageManager::ProtectFunc protect;
};

} // namespace

PageManager::PageManager(GuestFaultInterface* rasterizer) : impl{std::make_unique<SignalImpl>(rasterizer)} {}

PageManager::PageManager(GuestFaultInterface* rasterizer, ProtectFunc protect)
    : impl{std::make_unique<FuncImpl>(rasterizer, protect)} {}

PageManager::~PageManager() = default;

void PageManager::OnGpuMap(VAddr address, u64 size) {
    impl->OnMap(address, size);
}

void PageManager::OnGpuUnmap(VAddr address, u64 size) {
    impl->OnUnmap(address, size);
}

void PageManager::UpdatePageWatchers(VAddr addr, u64 size, PageOp op) const {
    impl->UpdatePageWatchers(addr, size, op);
}

void PageManager::UpdatePageWatchersForRegion(VAddr base_addr, const Bounds& bounds, const RegionBits& write_mask,
                                              const RegionBits& read_mask, PageOp write_op, PageOp read_op) const {
    impl->UpdatePageWatchersForRegion(base_addr, bounds, write_mask, read_mask, write_op, read_op);
}

PageState PageManager::GetPageState(VAddr address) const {
    const u64 page = address >> PAGE_BITS;
    const PageState* state = impl->cached_pages.Find(page);
    if (state == nullptr) {
        return {};
    }
    std::scoped_lock lock{impl->locks[page]};
    return *state;
}

u64 PageManager::ProtectFailures() const {
    return impl->protect_failures.load(std::memory_order_relaxed);
}

bool PageManager::HasUnprotectedPages() const {
    return impl->has_unprotected.load(std::memory_order_acquire);
}

std::vector<std::pair<VAddr, VAddr>> PageManager::UnprotectedRanges(VAddr address, u64 size) const {
    std::vector<std::pair<VAddr, VAddr>> ranges;
    if (size == 0 || !HasUnprotectedPages()) {
        return ranges;
    }
    const VAddr end = address + size < address ? ~VAddr{0} : address + size;
    std::scoped_lock lock{impl->unprotected_mutex};
    const auto [first, last] =
        impl->unprotected.equal_range(boost::icl::discrete_interval<VAddr>::right_open(address, end));
    for (auto it = first; it != last; ++it) {
        ranges.emplace_back(std::max(it->lower(), address), std::min(it->upper(), end));
    }
    return ranges;
}

bool PageManager::GuestFaultSignalHandler(void* context, void* fault_address) {
    return Impl::GuestFaultSignalHandler(context, fault_address);
}

} // namespace VideoCore
