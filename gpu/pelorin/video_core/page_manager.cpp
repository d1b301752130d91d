#include "video_core/page_manager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include <unistd.h>

#include <boost/icl/interval_set.hpp>

#include "common/command_processor_lock.h"
#include "common/multi_level_page_table.h"
#include "common/signal_context.h"
#include "common/small_vector.h"
#include "runtime_gpu_services.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/memory.h"
#include "shim/core/signal_dispatch.h"
#include "shim/kq_stats.h"
#include "video_core/fault_hand_off.h"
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

constexpr MemoryPermission Both(MemoryPermission a, MemoryPermission b) {
    return static_cast<MemoryPermission>(static_cast<u32>(a) & static_cast<u32>(b));
}

// Other mappings of one protected run looked at, at most; more share the last one's fate (they
// keep the protection they had), which no caller's memory layout comes near.
constexpr int MaxViews = 16;

// Set while this thread runs the fault handler's quick path: a protection that fails there is
// recorded without allocating, and reported later by a thread outside a handler.
thread_local bool in_signal_handler = false;

// Protection failures met inside a fault handler, waiting to be taken into the unprotected set.
struct DeferredFailures {
    static constexpr u32 Capacity = 64;
    std::array<std::atomic<VAddr>, Capacity> starts{};
    std::array<std::atomic<VAddr>, Capacity> ends{};
    std::atomic<u32> count{0};
};

} // namespace

struct PageManager::Impl {
    explicit Impl(GuestFaultInterface* rasterizer_) : rasterizer{rasterizer_} {
        active.store(this, std::memory_order_release);
    }

    virtual ~Impl() {
        Deactivate();
    }

    /// The fault handler stops reaching this page manager.
    void Deactivate() {
        Impl* self = this;
        active.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    virtual void OnMap(VAddr address, u64 size) {
        if (size == 0 || address >= ADDRESS_END) {
            return;
        }
        const VAddr end = std::min(address + size, ADDRESS_END);
        EnsurePages(address >> PAGE_BITS, (end - 1) >> PAGE_BITS);
        // A new mapping of memory already mapped elsewhere takes the protection the other
        // mapping's watchers ask for.
        std::array<RuntimeMemoryView, MaxViews> views;
        const int count = runtime_memory_direct_views(address, end - address, views.data(), MaxViews);
        for (int i = 0; i < count; ++i) {
            ReprotectRange(address + views[i].offset, views[i].size);
        }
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

    /// Protects the pages of the range again as their watchers (and those of the memory's other
    /// mappings) say, whatever protection they have now.
    void ReprotectRange(VAddr address, u64 size) {
        if (size == 0) {
            return;
        }
        const u64 first_page = address >> PAGE_BITS;
        const u64 end_page = std::min((address + size + PAGE_SIZE - 1) >> PAGE_BITS, NUM_ADDRESS_PAGES);
        Walk(first_page, end_page, [](u64, PageState& state) { return state.Perms(); }, true);
    }

    /// Visits pages [first_page, end_page) that have state, in increasing order, locking each and
    /// holding every lock until the merged protection calls are done. `update(page, state)` gives
    /// the page's permission after the change. With `force` every visited page is protected,
    /// changed or not.
    template <typename Update>
    void Walk(u64 first_page, u64 end_page, Update&& update, bool force = false) {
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
                if (force || (check_unprotected && IsUnprotected(page))) {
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

    // Called with the page locks of the run held. Memory mapped more than once is protected in
    // every mapping alike: each page as the watchers of all its mappings together allow.
    void ProtectRun(VAddr address, u64 size, MemoryPermission perms) {
        ASSERT_MSG(perms != MemoryPermission::Write,
                   "Attempted to protect region as write-only which is not a valid permission");
        if (runtime_memory_has_direct_aliases() == 0) {
            ProtectOne(address, size, perms);
            return;
        }
        // One alias run at a time: each reads the other mappings' counts after every earlier run
        // changed its own, so the last protection of a page sees all its mappings' watchers.
        std::scoped_lock lock{alias_mutex};
        std::array<RuntimeMemoryView, MaxViews> views;
        const int count = runtime_memory_direct_views(address, size, views.data(), MaxViews);
        if (count == 0) {
            ProtectOne(address, size, perms);
            return;
        }
        const auto combined = [&](u64 offset) {
            MemoryPermission result = perms;
            for (int i = 0; i < count; ++i) {
                if (offset >= views[i].offset && offset - views[i].offset < views[i].size) {
                    result = Both(result, PermsAt(views[i].view + (offset - views[i].offset)));
                }
            }
            return result;
        };
        const auto protect_everywhere = [&](u64 begin, u64 end, MemoryPermission run_perms) {
            ProtectOne(address + begin, end - begin, run_perms);
            for (int i = 0; i < count; ++i) {
                const u64 from = std::max(begin, views[i].offset);
                const u64 to = std::min(end, views[i].offset + views[i].size);
                if (from < to) {
                    ProtectOne(views[i].view + (from - views[i].offset), to - from, run_perms);
                }
            }
        };
        u64 run_begin = 0;
        MemoryPermission run_perms = combined(0);
        for (u64 offset = PAGE_SIZE; offset < size; offset += PAGE_SIZE) {
            const MemoryPermission page_perms = combined(offset);
            if (page_perms != run_perms) {
                protect_everywhere(run_begin, offset, run_perms);
                run_begin = offset;
                run_perms = page_perms;
            }
        }
        protect_everywhere(run_begin, size, run_perms);
    }

    /// What the watchers of the page holding `address` allow, read without its lock.
    MemoryPermission PermsAt(VAddr address) const {
        const PageState* state = cached_pages.Find(address >> PAGE_BITS);
        return state != nullptr ? state->LoadPerms() : MemoryPermission::ReadWrite;
    }

    void ProtectOne(VAddr address, u64 size, MemoryPermission perms) {
        if (Protect(address, size, perms)) {
            if (has_unprotected.load(std::memory_order_acquire)) {
                TakeDeferredFailures();
                std::scoped_lock lock{unprotected_mutex};
                unprotected.subtract(boost::icl::discrete_interval<VAddr>::right_open(address, address + size));
                has_unprotected.store(!unprotected.empty(), std::memory_order_release);
            }
            return;
        }
        // The pages keep whatever protection they had: record them so that nothing takes them as
        // protected, and their next update protects them again.
        protect_failures.fetch_add(1, std::memory_order_relaxed);
        if (in_signal_handler) {
            // No allocation here: the range waits in a fixed table (the last slot takes the rest).
            const u32 slot = std::min(deferred.count.load(std::memory_order_relaxed), DeferredFailures::Capacity - 1);
            const VAddr start = deferred.starts[slot].load(std::memory_order_relaxed);
            const VAddr end = deferred.ends[slot].load(std::memory_order_relaxed);
            const bool extend = slot == DeferredFailures::Capacity - 1 && start != end;
            deferred.starts[slot].store(extend ? std::min(start, address) : address, std::memory_order_relaxed);
            deferred.ends[slot].store(extend ? std::max(end, address + size) : address + size,
                                      std::memory_order_relaxed);
            deferred.count.store(std::min(slot + 1, DeferredFailures::Capacity), std::memory_order_release);
            has_unprotected.store(true, std::memory_order_release);
            return;
        }
        if (!failure_logged.exchange(true, std::memory_order_relaxed)) {
            LOG_ERROR(Render, "Could not protect {:#x} - {:#x} as {}: its pages are taken as unprotected", address,
                      address + size, HasWrite(perms) ? "read-write" : "read-only or no-access");
        }
        TakeDeferredFailures();
        std::scoped_lock lock{unprotected_mutex};
        unprotected.add(boost::icl::discrete_interval<VAddr>::right_open(address, address + size));
        has_unprotected.store(true, std::memory_order_release);
    }

    /// Moves the failures recorded inside fault handlers into the unprotected set. Not inside a
    /// handler; the failures' page locks are held by whoever recorded them, so a protection of
    /// the same pages cannot run at once: taking them here, under any page lock, is in order.
    void TakeDeferredFailures() {
        if (in_signal_handler || deferred.count.load(std::memory_order_acquire) == 0) {
            return;
        }
        std::scoped_lock lock{unprotected_mutex};
        const u32 count = deferred.count.exchange(0, std::memory_order_acq_rel);
        for (u32 i = 0; i < count; ++i) {
            const VAddr start = deferred.starts[i].exchange(0, std::memory_order_relaxed);
            const VAddr end = deferred.ends[i].exchange(0, std::memory_order_relaxed);
            if (start < end) {
                unprotected.add(boost::icl::discrete_interval<VAddr>::right_open(start, end));
            }
        }
        if (count != 0 && !failure_logged.exchange(true, std::memory_order_relaxed)) {
            LOG_ERROR(Render, "Could not protect guest pages inside a fault handler: they are taken as unprotected");
        }
    }

    bool IsUnprotected(u64 page) {
        TakeDeferredFailures();
        const VAddr address = page << PAGE_BITS;
        for (u32 i = 0, count = deferred.count.load(std::memory_order_acquire); i < count; ++i) {
            if (address >= deferred.starts[i].load(std::memory_order_relaxed) &&
                address < deferred.ends[i].load(std::memory_order_relaxed)) {
                return true;
            }
        }
        std::scoped_lock lock{unprotected_mutex};
        return boost::icl::contains(unprotected, address);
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
        const bool is_write = Common::IsWriteError(context);
        const u64 size = is_write ? 8 : std::min<u64>(8, GetNextPageAddr(address) - address);
        if (target->IsGpuSideThread()) {
            // GPU-side threads reach guest memory through the backing and fault only by mistake;
            // they hold the caches' locks, so the fault is served here, where they stand.
            KqStats::gpu_signal_faults.fetch_add(1, std::memory_order_relaxed);
            return impl->Serve(address, size, is_write, true);
        }
        const bool memory_lock = runtime_memory_lock_held() != 0;
        const bool workers = impl->hand_off && impl->hand_off->HasWorkers();
        // The quick path takes the region and page locks, which are held while pages are protected
        // through the memory lock: under that lock the fault goes to a worker instead (the order
        // is page locks, then the memory lock).
        if (is_write && !(memory_lock && workers) && impl->QuickWrite(address)) {
            return true;
        }
        if (workers) {
            // The service may wait for the command processor, which can need the memory lock and
            // its interrupt handlers' mutexes (event queues, video-out ports). Runtime code touches
            // guest memory with none of them held; a fault under one (a fault of that rule) gets a
            // bounded service, then the report.
            const char* const held = memory_lock                                 ? "the memory lock"
                                     : Common::held_command_processor_locks != 0 ? "an interrupt handler's mutex"
                                                                                 : nullptr;
            if (held == nullptr) {
                return impl->hand_off->Run(address, size, is_write);
            }
            const u64 timeout_ms = impl->locked_fault_ms.load(std::memory_order_relaxed);
            const int served = impl->hand_off->RunWithin(address, size, is_write, timeout_ms);
            if (served < 0) {
                ReportLockedFault(address, is_write, held, timeout_ms);
            }
            return served == 1;
        }
        return impl->Serve(address, size, is_write, false);
    }

    /// One line on standard error before the fatal report, from inside the handler (no
    /// allocation, no stdio).
    static void ReportLockedFault(VAddr address, bool is_write, const char* held, u64 timeout_ms) {
        char line[256];
        size_t n = 0;
        const auto put = [&](const char* text) {
            for (; *text != '\0' && n < sizeof(line); ++text) {
                line[n++] = *text;
            }
        };
        const auto put_number = [&](u64 value, u32 base) {
            char digits[20];
            int count = 0;
            do {
                digits[count++] = "0123456789abcdef"[value % base];
                value /= base;
            } while (value != 0);
            while (count > 0 && n < sizeof(line)) {
                line[n++] = digits[--count];
            }
        };
        put("GPU: a guest ");
        put(is_write ? "write" : "read");
        put(" fault at 0x");
        put_number(address, 16);
        put(" was not served within ");
        put_number(timeout_ms, 10);
        put(" ms while its thread holds ");
        put(held);
        put(", which the command processor can need\n");
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, n);
    }

    /// A guest write to a page that only the memory tracker watches, for bytes the GPU did not
    /// write: served inside the handler by the rasterizer's quick path, with the page and region
    /// locks only and no allocation. False sends the fault to the full path.
    bool QuickWrite(VAddr address) {
        const u64 page = address >> PAGE_BITS;
        const PageState* const state = cached_pages.Find(page);
        if (state == nullptr) {
            return false;
        }
        PageState seen;
        {
            std::scoped_lock lock{locks[page]};
            seen = *state;
        }
        if (seen.num_read_watchers != 0 || seen.num_write_watchers != 1) {
            return false;
        }
        const KqStats::ScopedTimer timer{KqStats::t_write_faults};
        in_signal_handler = true;
        const bool served = rasterizer->TryQuickWriteFault(address);
        in_signal_handler = false;
        return served;
    }

    /// The full path of a fault, outside the handler's own thread (or on a GPU-side thread): the
    /// rasterizer serves the access at the faulting address and at every other mapping of the
    /// same memory whose watchers forbid it. True when the access is to be retried.
    bool Serve(VAddr address, u64 size, bool is_write, bool assume_locks) {
        const bool watched = Forbids(address, is_write);
        bool handled = false;
        bool view_watched = false;
        std::array<RuntimeMemoryView, MaxViews> views;
        const VAddr page = GetPageAddr(address);
        const int count = runtime_memory_direct_views(page, PAGE_SIZE, views.data(), MaxViews);
        const auto other = [&](int i) { return views[i].view + (address - page - views[i].offset); };
        for (int i = 0; i < count; ++i) {
            if (address - page >= views[i].offset && address - page - views[i].offset < views[i].size &&
                Forbids(other(i), is_write)) {
                view_watched = true;
                handled = ServeAt(other(i), size, is_write, assume_locks) || handled;
            }
        }
        if (watched || !view_watched) {
            handled = ServeAt(address, size, is_write, assume_locks) || handled;
        }
        bool forbidden = Forbids(address, is_write);
        for (int i = 0; i < count && !forbidden; ++i) {
            forbidden = address - page >= views[i].offset && address - page - views[i].offset < views[i].size &&
                        Forbids(other(i), is_write);
        }
        if (count != 0 && !forbidden) {
            // Another mapping's watchers may have left this page protected: the retry must pass.
            ReprotectRange(page, PAGE_SIZE);
        }
        // A page with our watchers is ours even outside the rasterizer's mapped set; the retry is
        // sound once its watchers are gone (else it would fault forever: let the fault go on).
        return handled || ((watched || view_watched) && !forbidden);
    }

    bool ServeAt(VAddr address, u64 size, bool is_write, bool assume_locks) {
        if (is_write) {
            const KqStats::ScopedTimer timer{KqStats::t_write_faults};
            return rasterizer->OnWriteFault(address, assume_locks);
        }
        KqStats::read_faults.fetch_add(1, std::memory_order_relaxed);
        const KqStats::ScopedTimer timer{KqStats::t_read_faults};
        return rasterizer->ReadMemory(address, size, assume_locks);
    }

    static bool ServeHandedOff(void* context, VAddr address, u64 size, bool is_write) {
        return static_cast<Impl*>(context)->Serve(address, size, is_write, false);
    }

    /// The page manager the fault handler reads; the last one built.
    static inline std::atomic<Impl*> active{nullptr};

    GuestFaultInterface* const rasterizer;
    PageTable cached_pages;
    LockTable locks;

    std::atomic<u64> protect_failures{0};
    std::atomic<bool> failure_logged{false};
    std::atomic<bool> has_unprotected{false};
    mutable std::mutex unprotected_mutex; // after any page lock and `alias_mutex`
    boost::icl::interval_set<VAddr> unprotected;
    DeferredFailures deferred;
    std::mutex alias_mutex; // after any page lock
    /// The workers that serve guest faults the handler hands over; only with the fault handler.
    std::unique_ptr<FaultHandOff> hand_off;
    /// The bound on a fault's service while its thread holds a lock the command processor can need.
    std::atomic<u64> locked_fault_ms{PageManager::DefaultLockedFaultMs};
};

namespace {

// Host protection through the runtime's memory manager, with the fault handler registered.
class SignalImpl final : public PageManager::Impl {
public:
    explicit SignalImpl(GuestFaultInterface* rasterizer) : Impl{rasterizer} {
        hand_off = std::make_unique<FaultHandOff>(&Impl::ServeHandedOff, this);
        // Priority 0 puts it ahead of every other handler; a second page manager finds it there.
        Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
            &PageManager::GuestFaultSignalHandler, 0);
    }

    ~SignalImpl() override {
        Deactivate();
        hand_off.reset();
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

void PageManager::SetLockedFaultTimeout(u64 milliseconds) {
    impl->locked_fault_ms.store(milliseconds, std::memory_order_relaxed);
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
    impl->TakeDeferredFailures();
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
