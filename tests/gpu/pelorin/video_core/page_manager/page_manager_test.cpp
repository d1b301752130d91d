// The page manager over guest memory mapped by the runtime's memory manager: the protections it
// sets (as /proc/self/maps shows them), the protection calls it merges, and guest accesses on
// other threads that fault into its handler through the runtime's SIGSEGV path.
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "fault_double.h"
#include "guest_thread.h"
#include "memory_fixture.h"
#include "probe_fault.h"
#include "common/command_processor_lock.h"
#include "runtime.h"
#include "runtime_memory_internal.h"
#include "sanitizer.h"
#include "shim/core/memory.h"
#include "shim/kq_stats.h"
#include "shim/kqgpu_host.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"

namespace page_manager_test {

using Core::MemoryPermission;
using KqTest::FaultDouble;
using KqTest::OnGuestThread;
using VideoCore::Bounds;
using VideoCore::PageManager;
using VideoCore::PageOp;
using VideoCore::RegionBits;

constexpr u64 kHostPage = PageManager::PAGE_SIZE;

// Bounds and masks of the region form for the region pages in `pages` (word 0 only).
struct RegionPages {
    Bounds bounds{};
    RegionBits mask;

    RegionPages(u64 first, u64 last, std::initializer_list<u64> pages) : bounds{0, first, 0, last} {
        for (const u64 page : pages) {
            mask.SetBits(0, u64{1} << page);
        }
    }
};

class PageManagerMemory : public GuestMemory {
protected:
    void SetUp() override {
        GuestMemory::SetUp();
        if (IsSkipped()) {
            return;
        }
        base = MapFlexible(kFixedBase, kSize);
        rasterizer.mapped_start = base;
        rasterizer.mapped_end = base + kSize;
        pages = std::make_unique<PageManager>(&rasterizer);
        pages->OnGpuMap(base, kSize);
    }

    void TearDown() override {
        runtime_gpu_enabled.store(false);
        pages.reset();
        GuestMemory::TearDown();
    }

    // The runtime's fault path with the GPU library's handlers first, as at start-up.
    static void InstallFaultPath() {
        runtime_install_fault_handlers();
        runtime_gpu_enabled.store(true);
        KqGpuInstallFaultHooks();
    }

    u32& Word(u64 offset) const {
        return *reinterpret_cast<u32*>(base + offset);
    }

    static constexpr u64 kSize = 4 * kPage; // 16 host pages

    FaultDouble rasterizer;
    std::unique_ptr<PageManager> pages;
    VAddr base = 0;
};

TEST_F(PageManagerMemory, TrackingTwiceNeedsTwoUntracksAndOnlyTheEdgesProtect) {
    const u64 calls = KqStats::protect_calls.load();
    pages->UpdatePageWatchers(base, 3 * kHostPage, PageOp::Track);
    EXPECT_EQ(KqStats::protect_calls.load() - calls, 1u);
    EXPECT_EQ(Perms(base), "r--s");
    EXPECT_EQ(Perms(base + 2 * kHostPage), "r--s");
    EXPECT_EQ(Perms(base + 3 * kHostPage), "rw-s");

    pages->UpdatePageWatchers(base, 3 * kHostPage, PageOp::Track);
    pages->UpdatePageWatchers(base, 3 * kHostPage, PageOp::Untrack);
    EXPECT_EQ(KqStats::protect_calls.load() - calls, 1u) << "a second track and the first untrack change nothing";
    EXPECT_EQ(Perms(base + kHostPage), "r--s");
    EXPECT_EQ(pages->GetPageState(base + kHostPage).num_write_watchers, 1);

    pages->UpdatePageWatchers(base, 3 * kHostPage, PageOp::Untrack);
    EXPECT_EQ(KqStats::protect_calls.load() - calls, 2u);
    EXPECT_EQ(Perms(base + kHostPage), "rw-s");
}

TEST_F(PageManagerMemory, APageWatchedInTheMiddleJoinsTheRun) {
    // Page 2 already has a watcher of another client: pages 1 to 3 become read-only in one call.
    pages->UpdatePageWatchers(base + 2 * kHostPage, kHostPage, PageOp::Track);
    const u64 calls = KqStats::protect_calls.load();
    const u64 protected_pages = KqStats::protect_pages.load();
    pages->UpdatePageWatchers(base + kHostPage, 3 * kHostPage, PageOp::Track);
    EXPECT_EQ(KqStats::protect_calls.load() - calls, 1u);
    EXPECT_EQ(KqStats::protect_pages.load() - protected_pages, 3u);
    EXPECT_EQ(Perms(base), "rw-s");
    for (u64 page = 1; page <= 3; ++page) {
        EXPECT_EQ(Perms(base + page * kHostPage), "r--s") << page;
    }
    EXPECT_EQ(Perms(base + 4 * kHostPage), "rw-s");

    // The region form: pages 5 and 7 tracked through the masks, page 6 already read-only.
    pages->UpdatePageWatchers(base + 6 * kHostPage, kHostPage, PageOp::Track);
    const RegionPages region{5, 7, {5, 7}};
    const u64 before = KqStats::protect_calls.load();
    pages->UpdatePageWatchersForRegion(base, region.bounds, region.mask, RegionBits{}, PageOp::Track, PageOp::None);
    EXPECT_EQ(KqStats::protect_calls.load() - before, 1u);
    EXPECT_EQ(Perms(base + 5 * kHostPage), "r--s");
    EXPECT_EQ(Perms(base + 7 * kHostPage), "r--s");
    EXPECT_EQ(pages->GetPageState(base + 6 * kHostPage).num_write_watchers, 1) << "page 6 was not in the mask";
}

TEST_F(PageManagerMemory, AReadWatcherBesideAWriteWatcherTakesAllAccess) {
    const RegionPages region{0, 1, {0, 1}};
    pages->UpdatePageWatchersForRegion(base, region.bounds, region.mask, region.mask, PageOp::Track, PageOp::Track);
    EXPECT_EQ(Perms(base), "---s");
    EXPECT_EQ(Perms(base + kHostPage), "---s");
    pages->UpdatePageWatchersForRegion(base, region.bounds, region.mask, region.mask, PageOp::None, PageOp::Untrack);
    EXPECT_EQ(Perms(base), "r--s");
}

TEST_F(PageManagerMemory, HundredsOfWatchersOnOnePage) {
    // One watcher per small image on the page, as the texture cache adds them.
    for (int i = 0; i < 300; ++i) {
        pages->UpdatePageWatchers(base + 16 * i % kHostPage, 16, PageOp::Track);
    }
    EXPECT_EQ(pages->GetPageState(base).num_write_watchers, 300);
    for (int i = 0; i < 299; ++i) {
        pages->UpdatePageWatchers(base, 1, PageOp::Untrack);
    }
    EXPECT_EQ(Perms(base), "r--s");
    pages->UpdatePageWatchers(base, 1, PageOp::Untrack);
    EXPECT_EQ(Perms(base), "rw-s");
}

TEST_F(PageManagerMemory, EveryPageTouchingTheRangeIsVisited) {
    struct Case {
        u64 offset;
        u64 size;
        std::vector<u16> watchers; // of pages 0 to 2
    };
    const Case cases[] = {
        {0, 0, {0, 0, 0}},                         // aligned and empty: no page
        {kHostPage + 5, 0, {0, 1, 0}},             // empty but inside a page: that page
        {kHostPage + 5, 1, {0, 1, 0}},             // one byte
        {kHostPage - 1, 2, {1, 1, 0}},             // two bytes across a boundary
        {0, 2 * kHostPage + 1, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << " +" << c.size);
        pages->UpdatePageWatchers(base + c.offset, c.size, PageOp::Track);
        for (u64 page = 0; page < c.watchers.size(); ++page) {
            EXPECT_EQ(pages->GetPageState(base + page * kHostPage).num_write_watchers, c.watchers[page]) << page;
        }
        pages->UpdatePageWatchers(base + c.offset, c.size, PageOp::Untrack);
    }
}

TEST_F(PageManagerMemory, UnmappingForTheGpuKeepsWatchersAndProtection) {
    pages->UpdatePageWatchers(base, kHostPage, PageOp::Track);
    pages->OnGpuUnmap(base, kSize);
    EXPECT_EQ(pages->GetPageState(base).num_write_watchers, 1);
    EXPECT_EQ(Perms(base), "r--s");
}

TEST_F(PageManagerMemory, PagesWithoutStateAreSkipped) {
    // Beyond the GPU-mapped 16 MiB block (which OnGpuMap gave state) and outside the double's
    // mapped range: the region form never gives state, so nothing changes there.
    const VAddr far = MapFlexible(kFixedBase + (u64{64} << 20), kPage);
    const RegionPages region{0, 1, {0, 1}};
    const u64 calls = KqStats::protect_calls.load();
    pages->UpdatePageWatchersForRegion(far, region.bounds, region.mask, RegionBits{}, PageOp::Track, PageOp::None);
    EXPECT_EQ(KqStats::protect_calls.load(), calls);
    EXPECT_EQ(pages->GetPageState(far).num_write_watchers, 0);
    EXPECT_EQ(Perms(far), "rw-s");
    // The plain form tracks it anyway (after a warning) and gives the block state.
    pages->UpdatePageWatchers(far, kHostPage, PageOp::Track);
    EXPECT_EQ(pages->GetPageState(far).num_write_watchers, 1);
    EXPECT_EQ(Perms(far), "r--s");
}

TEST_F(PageManagerMemory, GuestWritesAndReadsFaultIntoTheRasterizerAndComplete) {
    InstallFaultPath();
    const VAddr page = base + 3 * kHostPage;
    rasterizer.on_write = [&](VAddr address) {
        pages->UpdatePageWatchers(PageManager::GetPageAddr(address), kHostPage, PageOp::Untrack);
    };
    const RegionPages read_page{3, 3, {3}};
    rasterizer.on_read = [&](VAddr, u64) {
        pages->UpdatePageWatchersForRegion(base, read_page.bounds, read_page.mask, read_page.mask, PageOp::None,
                                           PageOp::Untrack);
    };
    Word(3 * kHostPage + 4092) = 0x11223344;
    Word(3 * kHostPage + 100) = 0x55667788;

    pages->UpdatePageWatchers(page, kHostPage, PageOp::Track);
    OnGuestThread([&] { *reinterpret_cast<volatile u32*>(page + 8) = 7; });
    EXPECT_EQ(Word(3 * kHostPage + 8), 7u);
    EXPECT_EQ(Perms(page), "rw-s");

    // A read watcher (with the write watcher it needs): reads fault, at most 8 bytes up to the
    // page's end are asked for, and the read completes once the read watcher is gone.
    u16 half = 0;
    u32 word = 0;
    pages->UpdatePageWatchersForRegion(base, read_page.bounds, read_page.mask, read_page.mask, PageOp::Track,
                                       PageOp::Track);
    OnGuestThread([&] { half = *reinterpret_cast<volatile u16*>(page + 4094); });
    pages->UpdatePageWatchersForRegion(base, read_page.bounds, read_page.mask, read_page.mask, PageOp::None,
                                       PageOp::Track);
    OnGuestThread([&] { word = *reinterpret_cast<volatile u32*>(page + 100); });
    EXPECT_EQ(half, 0x1122);
    EXPECT_EQ(word, 0x55667788u);
    EXPECT_EQ(Perms(page), "r--s") << "the write watcher stays";

    const std::vector<FaultDouble::Call> expected = {
        {true, page + 8, 8, false}, {false, page + 4094, 2, false}, {false, page + 100, 8, false}};
    EXPECT_EQ(rasterizer.Calls(), expected);
}

TEST_F(PageManagerMemory, AWatchedPageOutsideTheGpuMappedSetStillTakesTheWrite) {
    InstallFaultPath();
    rasterizer.mapped_end = base + kHostPage; // the rest is not GPU-mapped
    const VAddr page = base + 5 * kHostPage;
    pages->UpdatePageWatchers(page, kHostPage, PageOp::Track);
    rasterizer.on_write = [&](VAddr address) {
        pages->UpdatePageWatchers(PageManager::GetPageAddr(address), kHostPage, PageOp::Untrack);
    };
    OnGuestThread([&] { *reinterpret_cast<volatile u32*>(page + 16) = 9; });
    EXPECT_EQ(Word(5 * kHostPage + 16), 9u);
    ASSERT_EQ(rasterizer.Calls().size(), 1u);
    EXPECT_EQ(Perms(page), "rw-s");
}

// The whole write-tracking loop on real memory: an upload walk protects the pages it reports, a
// guest write after it faults through the runtime into the tracker, and the next walk reports the
// written page again; nothing the guest wrote while the page was clean is missed.
TEST_F(PageManagerMemory, AGuestWriteAfterAnUploadIsReportedByTheNextOne) {
    InstallFaultPath();
    const auto tracker = std::make_unique<VideoCore::MemoryTracker>(*pages, 1, true);
    rasterizer.on_write = [&](VAddr address) { tracker->MarkRegionAsCpuModified(address, 8); };
    const auto upload = [&] {
        std::vector<std::pair<VAddr, u64>> ranges;
        tracker->ForEachUploadRange(base, 4 * kHostPage, false, [&](VAddr a, u64 s) { ranges.emplace_back(a, s); });
        return ranges;
    };
    EXPECT_EQ(upload(), (std::vector<std::pair<VAddr, u64>>{{base, 4 * kHostPage}}));
    EXPECT_EQ(Perms(base), "r--s");
    EXPECT_TRUE(upload().empty());

    OnGuestThread([&] { *reinterpret_cast<volatile u32*>(base + 2 * kHostPage + 12) = 5; });
    EXPECT_EQ(Word(2 * kHostPage + 12), 5u);
    EXPECT_EQ(Perms(base + 2 * kHostPage), "rw-s");
    EXPECT_EQ(Perms(base + kHostPage), "r--s");
    EXPECT_EQ(upload(), (std::vector<std::pair<VAddr, u64>>{{base + 2 * kHostPage, kHostPage}}));
    EXPECT_EQ(Perms(base + 2 * kHostPage), "r--s");
}

// A guest thread that holds the memory lock or an event queue's mutex while it faults (which no
// runtime code does) is still served when the service needs neither. Both run in the
// thread-sanitizer tree too: under the memory lock the handler takes no page lock itself (the
// quick path would, and the service's protection takes the memory lock under page locks), so the
// sanitizer sees one order only.
class PageManagerLockedFault : public PageManagerMemory {
protected:
    void FaultUnderALockIsServed(bool memory_lock) {
        InstallFaultPath();
        const VAddr page = base + 6 * kHostPage;
        rasterizer.on_write = [&](VAddr address) {
            pages->UpdatePageWatchers(PageManager::GetPageAddr(address), kHostPage, PageOp::Untrack);
        };
        Common::CommandProcessorMutex queue_mutex;
        pages->UpdatePageWatchers(page, kHostPage, PageOp::Track);
        OnGuestThread([&] {
            if (memory_lock) {
                guest_memory::read_lock();
            } else {
                queue_mutex.lock();
            }
            *reinterpret_cast<volatile u32*>(page + 4) = memory_lock ? 1 : 2;
            if (memory_lock) {
                guest_memory::read_unlock();
            } else {
                queue_mutex.unlock();
            }
        });
        EXPECT_EQ(Word(6 * kHostPage + 4), memory_lock ? 1u : 2u);
        EXPECT_EQ(rasterizer.Calls().size(), 1u);
    }
};

TEST_F(PageManagerLockedFault, UnderTheMemoryLockIsServedWhenNothingWaitsForIt) {
    FaultUnderALockIsServed(true);
}

TEST_F(PageManagerLockedFault, UnderAnEventQueueMutexIsServedWhenNothingWaitsForIt) {
    FaultUnderALockIsServed(false);
}

using PageManagerMemoryDeathTest = PageManagerMemory;

// The same fault while the service waits for what waits for that lock (the command processor
// reading guest memory, or raising an interrupt into that queue): a report, not a hang.
TEST_F(PageManagerMemoryDeathTest, AFaultWhoseServiceWaitsForTheLockItsThreadHoldsEndsInTheReport) {
    KQ_SKIP_UNDER_TSAN("a death test forks the process");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const VAddr page = base + 7 * kHostPage;
    for (const bool memory_lock : {true, false}) {
        Common::CommandProcessorMutex queue_mutex;
        EXPECT_EXIT(
            {
                // The fault workers of a page manager made in this process.
                pages.reset();
                PageManager own{&rasterizer};
                own.OnGpuMap(base, kSize);
                own.SetLockedFaultTimeout(300);
                InstallFaultPath();
                rasterizer.on_write = [&](VAddr) {
                    if (memory_lock) {
                        guest_memory::write_lock();
                    } else {
                        queue_mutex.lock();
                    }
                };
                own.UpdatePageWatchers(page, kHostPage, PageOp::Track);
                OnGuestThread([&] {
                    if (memory_lock) {
                        guest_memory::read_lock();
                    } else {
                        queue_mutex.lock();
                    }
                    *reinterpret_cast<volatile u32*>(page) = 1;
                });
            },
            testing::ExitedWithCode(3),
            memory_lock ? "GPU: a guest write fault at 0x[0-9a-f]+ was not served within 300 ms while its thread "
                          "holds the memory lock, which the command processor can need.*Fault: write access"
                        : "holds an interrupt handler's mutex, which the command processor can need.*Fault: write access");
    }
}

// The runtime's touch asks the GPU side how many of those mutexes its thread holds: under one it
// stops, where a touch could wait for a service that waits for that mutex.
TEST_F(PageManagerMemoryDeathTest, ATouchUnderAnInterruptHandlersMutexStops) {
    KQ_SKIP_UNDER_TSAN("a death test forks the process");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    InstallFaultPath();
    ASSERT_EQ(runtime_guest_touch(reinterpret_cast<void*>(base), 8, kGuestAccessWrite), 1);
    EXPECT_EXIT(
        {
            Common::CommandProcessorMutex queue_mutex;
            queue_mutex.lock();
            runtime_guest_touch(reinterpret_cast<void*>(base), 8, kGuestAccessWrite);
        },
        testing::ExitedWithCode(21), "STOP: guest memory touched under an interrupt handler's mutex");
}

TEST_F(PageManagerMemoryDeathTest, FaultsThatAreNotTheCachesReachTheFatalReport) {
    const VAddr page = base + 2 * kHostPage;
    // No rasterizer: nothing is claimed.
    EXPECT_EXIT(
        {
            InstallFaultPath();
            pages.reset();
            PageManager alone{nullptr};
            alone.UpdatePageWatchers(page, kHostPage, PageOp::Track);
            *reinterpret_cast<volatile u32*>(page) = 1;
        },
        testing::ExitedWithCode(3), "Fault: write access to 0x[0-9a-f]+");
    // A page protected by someone else, outside the GPU-mapped set.
    EXPECT_EXIT(
        {
            InstallFaultPath();
            rasterizer.mapped_end = base;
            Core::MemoryManager::Instance()->impl.Protect(page, kHostPage, MemoryPermission::Read);
            *reinterpret_cast<volatile u32*>(page) = 1;
        },
        testing::ExitedWithCode(3), "Fault: write access to 0x[0-9a-f]+");
    // A watched page outside the GPU-mapped set whose watchers the rasterizer leaves in place: the
    // retry would fault forever, so the fault goes on to the report.
    EXPECT_EXIT(
        {
            InstallFaultPath();
            rasterizer.mapped_end = base;
            pages->UpdatePageWatchers(page, kHostPage, PageOp::Track);
            *reinterpret_cast<volatile u32*>(page) = 1;
        },
        testing::ExitedWithCode(3), "Fault: write access to 0x[0-9a-f]+");
    EXPECT_EQ(Perms(page), "rw-s") << "the children's protections stay theirs";
}

// Broken invariants of the page manager's callers, with a protection that always succeeds.
bool Protected(VAddr, u64, MemoryPermission) {
    return true;
}

TEST(PageManagerDeathTest, BrokenWatcherInvariantsStopTheProcess) {
    FaultDouble rasterizer;
    constexpr VAddr kBase = 0x7000000000;
    rasterizer.mapped_start = kBase;
    rasterizer.mapped_end = kBase + (u64{16} << 20);
    PageManager pages{&rasterizer, Protected};
    pages.OnGpuMap(kBase, u64{16} << 20);
    const RegionPages page0{0, 0, {0}};

    EXPECT_EXIT(pages.UpdatePageWatchers(kBase, 1, PageOp::Untrack), testing::ExitedWithCode(23),
                "Not enough watchers");
    EXPECT_EXIT(
        {
            pages.UpdatePageWatchersForRegion(kBase, page0.bounds, page0.mask, page0.mask, PageOp::Track,
                                              PageOp::Track);
            pages.UpdatePageWatchersForRegion(kBase, page0.bounds, page0.mask, page0.mask, PageOp::None,
                                              PageOp::Track);
        },
        testing::ExitedWithCode(23), "Too many watchers");
    EXPECT_EXIT(pages.UpdatePageWatchersForRegion(kBase, page0.bounds, page0.mask, page0.mask, PageOp::None,
                                                  PageOp::Track),
                testing::ExitedWithCode(23), "Attempted to protect region as write-only which is not a valid permission");
}

} // namespace page_manager_test
