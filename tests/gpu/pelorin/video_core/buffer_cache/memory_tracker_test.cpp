// The memory tracker's page bits and the page manager watchers it keeps in step with them, read back
// from the page manager. Host protection is a recording stand-in here, so the tests also run under
// the thread sanitizer; the page manager's own tests use real protection.
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <ucontext.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../page_manager/fault_double.h"
#include "sanitizer.h"
#include "shim/kq_stats.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"

namespace memory_tracker_test {

using Core::MemoryPermission;
using KqTest::FaultDouble;
using VideoCore::MemoryTracker;
using VideoCore::PageManager;
using VideoCore::PageOp;
using Range = std::pair<VAddr, u64>;

constexpr u64 kPage = 4096;
// 16 MiB hold 4096 pages, so page numbers 4095 and 4096 lie on either side of the boundary between
// region 0 and region 1.
constexpr u64 kRegion = u64{16} << 20;
constexpr VAddr kBase = 0x7000000000; // a region boundary below 2^40

// The count runs on across the tests of one process, so a test has to compare it with a reading of
// its own taken earlier.
std::atomic<u64> g_protect_calls{0};
std::atomic<bool> g_refuse_protection{false};

// Ignores the range and the permission and changes no real protection; it counts the call and
// reports success unless refusal is switched on. Since no page is ever really protected, the tests
// below offer their faults through OfferFault instead of touching guest memory.
bool RecordingProtect(VAddr, u64, MemoryPermission) {
    g_protect_calls.fetch_add(1, std::memory_order_relaxed);
    return !g_refuse_protection.load(std::memory_order_relaxed);
}

// A page manager with two GPU-mapped regions at kBase and the tracker over it.
struct Tracked {
    explicit Tracked(u32 readbacks_mode, bool readback_offload = true)
        : pages{&rasterizer, RecordingProtect}, tracker{pages, readbacks_mode, readback_offload} {
        // The bounds given to the rasterizer double and the GPU mapping cover the same 32 MiB,
        // pages 0 to 8191.
        rasterizer.mapped_start = kBase;
        rasterizer.mapped_end = kBase + 2 * kRegion;
        pages.OnGpuMap(kBase, 2 * kRegion);
    }

    // Asks the page manager, not the tracker, so comparing this count with the tracker's bits sets
    // two separate records against each other.
    u16 Writes(u64 page) const {
        return pages.GetPageState(kBase + page * kPage).num_write_watchers;
    }
    u8 Reads(u64 page) const {
        return pages.GetPageState(kBase + page * kPage).num_read_watchers;
    }

    // Returns what the walk reported, but the walk also changes state: the pages become clean and
    // gain a write watcher, and with is_written they become GPU-modified too. Several tests call
    // it for that effect alone and drop the result.
    std::vector<Range> Upload(u64 first_page, u64 num_pages, bool is_written) {
        std::vector<Range> ranges;
        tracker.ForEachUploadRange(kBase + first_page * kPage, num_pages * kPage, is_written,
                                   [&](VAddr address, u64 size) { ranges.emplace_back(address, size); });
        return ranges;
    }

    // Members are built in this order: the page manager takes the rasterizer's address and the
    // tracker takes the page manager, so each must be declared after the one it uses. Destruction
    // then runs the other way round.
    FaultDouble rasterizer;
    PageManager pages;
    MemoryTracker tracker;
};

std::unique_ptr<Tracked> Make(u32 readbacks_mode, bool readback_offload = true) {
    return std::make_unique<Tracked>(readbacks_mode, readback_offload);
}

// The second value is a size in bytes, not an end address, to match what the walks pass to their
// callbacks.
Range Pages(u64 first_page, u64 num_pages) {
    return {kBase + first_page * kPage, num_pages * kPage};
}

// The steps are cumulative: each starts from the state the one before it left, so moving or
// dropping one changes what the later rows must expect. The same table serves all three modes,
// because the page bits and write watchers do not depend on the mode, while read watchers do.
TEST(MemoryTracker, EveryTransitionLeavesTheWatchersItShould) {
    // Pages 0 to 3 through the state table; `gpu_reads` says which pages are GPU-modified (and so
    // carry a read watcher in the precise mode 2) after each step.
    struct Step {
        const char* what;
        // A plain function pointer, so the step lambdas cannot capture anything and reach the
        // tracker through their argument.
        void (*run)(Tracked&);
        // Expected write watchers of pages 0 to 3. A 0 also says that the page must be
        // CPU-modified.
        std::vector<u16> writes;
        std::vector<u8> gpu;
    };
    const auto page = [](u64 p) { return kBase + p * kPage; };
    // The two kinds of GPU unmark differ in their last argument. With false, page 2 keeps its
    // write watcher and stays clean; with true, it loses the watcher and becomes CPU-modified, so
    // its entry in writes goes from 1 to 0.
    const std::vector<Step> steps = {
        {"first upload walk: clean, write watchers", [](Tracked& t) { t.Upload(0, 4, false); }, {1, 1, 1, 1}, {0, 0, 0, 0}},
        {"CPU mark", [](Tracked& t) { t.tracker.MarkRegionAsCpuModified(kBase + kPage, kPage); }, {1, 0, 1, 1}, {0, 0, 0, 0}},
        {"GPU mark", [](Tracked& t) { t.tracker.MarkRegionAsGpuModified(kBase + 2 * kPage, kPage); }, {1, 0, 1, 1}, {0, 0, 1, 0}},
        {"GPU unmark", [](Tracked& t) { t.tracker.UnmarkRegionAsGpuModified(kBase + 2 * kPage, kPage, false); }, {1, 0, 1, 1}, {0, 0, 0, 0}},
        {"GPU mark again", [](Tracked& t) { t.tracker.MarkRegionAsGpuModified(kBase + 2 * kPage, kPage); }, {1, 0, 1, 1}, {0, 0, 1, 0}},
        {"GPU unmark for a CPU write", [](Tracked& t) { t.tracker.UnmarkRegionAsGpuModified(kBase + 2 * kPage, kPage, true); }, {1, 0, 0, 1}, {0, 0, 0, 0}},
        {"upload walk, written", [](Tracked& t) { t.Upload(0, 4, true); }, {1, 1, 1, 1}, {1, 1, 1, 1}},
        {"readback done", [](Tracked& t) {
             // The count is read right before the unmark with no GPU mark in between, so the
             // attempt has to succeed.
             const u64 seq = t.tracker.GpuWriteSeq(kBase, 4 * kPage);
             EXPECT_TRUE(t.tracker.TryUnmarkRegionAsGpuModified(kBase, 4 * kPage, seq)); }, {1, 1, 1, 1}, {0, 0, 0, 0}},
        {"invalidation without GPU data", [](Tracked& t) { t.tracker.InvalidateRegion(kBase, kPage, [] { ADD_FAILURE(); }); }, {0, 1, 1, 1}, {0, 0, 0, 0}},
        {"write fault window", [](Tracked& t) { t.tracker.ExtendWriteFault(kBase, 4 * kPage); }, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const u32 mode : {0u, 1u, 2u}) {
        // A fresh tracker for each mode, since the first step relies on pages that no walk has
        // visited.
        const auto t = Make(mode);
        for (const Step& step : steps) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ": " << step.what);
            step.run(*t);
            for (u64 p = 0; p < 4; ++p) {
                EXPECT_EQ(t->Writes(p), step.writes[p]) << "page " << p;
                // Modes 0 and 1 must show no read watcher even on pages whose GPU bit is set.
                EXPECT_EQ(t->Reads(p), mode == 2 ? step.gpu[p] : 0) << "page " << p;
                // The rule behind the whole table: a page has a write watcher exactly when it is
                // not CPU-modified. A clean page without one would let a guest write go unnoticed.
                EXPECT_EQ(t->tracker.IsRegionCpuModified(page(p), kPage), step.writes[p] == 0) << "page " << p;
                EXPECT_EQ(t->tracker.IsRegionGpuModified(page(p), kPage), step.gpu[p] == 1) << "page " << p;
            }
        }
    }
}

TEST(MemoryTracker, UploadWalksReportRunsOfWholePages) {
    // Walks of 256 pages hold 256 page locks at once.
    KQ_SKIP_UNDER_TSAN("the sanitizer's deadlock detector tracks at most 64 locks held by one thread");
    const auto t = Make(1);
    EXPECT_EQ(t->Upload(0, 4, false), (std::vector<Range>{Pages(0, 4)})) << "a fresh range is all CPU-modified";
    // Read after the first walk has added its watchers, so any further protection call would come
    // from the repeated walk.
    const u64 calls = g_protect_calls.load();
    EXPECT_TRUE(t->Upload(0, 4, false).empty());
    EXPECT_EQ(g_protect_calls.load(), calls) << "nothing changes the second time";

    // Pages 60-63 of word 0 and 0-3 of word 1 meet across the word boundary: one range.
    t->Upload(0, 256, false);
    // Marks pages 60 to 67. A word covers 64 pages, so the run takes the last four of one word and
    // the first four of the next.
    t->tracker.MarkRegionAsCpuModified(kBase + 60 * kPage, 8 * kPage);
    t->tracker.MarkRegionAsCpuModified(kBase + 130 * kPage, kPage);
    // The walk over all 256 pages just before the marks left them clean, so nothing but the two
    // marked runs may be reported.
    EXPECT_EQ(t->Upload(0, 256, false), (std::vector<Range>{Pages(60, 8), Pages(130, 1)}));

    // A walk over [0x1800, 0x2800) reports the two whole pages it touches.
    t->tracker.MarkRegionAsCpuModified(kBase + 0x1000, 0x2000);
    std::vector<Range> ranges;
    t->tracker.ForEachUploadRange(kBase + 0x1800, 0x1000, false,
                                  [&](VAddr address, u64 size) { ranges.emplace_back(address, size); });
    // The reported size is 0x2000 although 0x1000 was asked for: the start is rounded down to
    // 0x1000 and the end, 0x2800, up to 0x3000.
    EXPECT_EQ(ranges, (std::vector<Range>{{kBase + 0x1000, 0x2000}}));

    // A range across two regions: each region's part is walked, both created.
    t->tracker.MarkRegionAsCpuModified(kBase + kRegion - kPage, kPage);
    // The two pages are adjacent, yet they come back as two ranges: runs join across words but not
    // across regions. Page 4096 is reported without a mark because its region is created by this
    // walk and starts CPU-modified.
    EXPECT_EQ(t->Upload(4095, 2, false), (std::vector<Range>{Pages(4095, 1), Pages(4096, 1)}));
}

TEST(MemoryTracker, DownloadWalksReportGpuModifiedRunsAndChangeNothing) {
    const auto t = Make(2);
    t->Upload(0, 48, true);
    // Clearing pages 8 to 15 cuts the run of 48 in two: 8 pages from page 0 and 32 pages from page
    // 16.
    t->tracker.UnmarkRegionAsGpuModified(kBase + 8 * kPage, 8 * kPage, false);
    std::vector<Range> ranges;
    t->tracker.ForEachDownloadRange<false>(kBase, 48 * kPage, [&](VAddr a, u64 s) { ranges.emplace_back(a, s); });
    EXPECT_EQ(ranges, (std::vector<Range>{Pages(0, 8), Pages(16, 32)}));
    // The walk leaves both the GPU bit and, in mode 2, the read watcher in place; the data still
    // counts as not read back.
    EXPECT_TRUE(t->tracker.IsRegionGpuModified(kBase, kPage));
    EXPECT_EQ(t->Reads(0), 1);
}

TEST(MemoryTracker, WrittenUploadsCountGpuWritesAsTheOffloadModeSays) {
    for (const bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "offload on" : "offload off");
        const auto t = Make(1, offload);
        t->Upload(0, 4, false);
        const u64 seq0 = t->tracker.GpuWriteSeq(kBase, 4 * kPage);
        // The earlier walk left the pages clean, so there is nothing to upload, but a written walk
        // must still mark them.
        EXPECT_TRUE(t->Upload(0, 4, true).empty()) << "no CPU-modified page to report";
        EXPECT_TRUE(t->tracker.IsRegionGpuModified(kBase, 4 * kPage)) << "still marked GPU-modified";
        const u64 seq1 = t->tracker.GpuWriteSeq(kBase, 4 * kPage);
        // Four pages marked by one walk raise the count by one, not by four, as they share a word.
        EXPECT_EQ(seq1, seq0 + 1);
        t->Upload(0, 4, true);
        EXPECT_EQ(t->tracker.GpuWriteSeq(kBase, 4 * kPage), offload ? seq1 + 1 : seq1)
            << "already GPU-modified: counted only with offload";

        // A later mark of another page of the same 256 KiB word after the counts were taken.
        const u64 seq = t->tracker.GpuWriteSeq(kBase, kPage);
        // Page 3 shares its count with page 0. With offload, this mark makes the count taken for
        // page 0 out of date, so the unmark is refused although page 0 itself was not written
        // again; a readback in flight must not clear a newer write. Without offload the unmark
        // goes through.
        t->tracker.MarkRegionAsGpuModified(kBase + 3 * kPage, kPage);
        EXPECT_EQ(t->tracker.TryUnmarkRegionAsGpuModified(kBase, kPage, seq), !offload);
        EXPECT_EQ(t->tracker.IsRegionGpuModified(kBase, kPage), offload);
    }
}

TEST(MemoryTracker, WriteFaultWindowsLeaveGpuModifiedPagesProtected) {
    const auto t = Make(2);
    t->Upload(0, 8, false);
    t->tracker.MarkRegionAsGpuModified(kBase + 3 * kPage, kPage);
    // The window spans all eight pages. Seven lose their write watcher and become CPU-modified;
    // page 3 keeps both of its watchers because it holds GPU data.
    t->tracker.ExtendWriteFault(kBase, 8 * kPage);
    for (u64 p = 0; p < 8; ++p) {
        EXPECT_EQ(t->Writes(p), p == 3 ? 1 : 0) << p;
        EXPECT_EQ(t->Reads(p), p == 3 ? 1 : 0) << p;
    }
    EXPECT_FALSE(t->tracker.IsRegionCpuModified(kBase + 3 * kPage, kPage)) << "its GPU data is not overwritten";
}

TEST(MemoryTracker, InvalidationFlushesOnceAfterEveryRegion) {
    // [last 2 pages of region 0, first 2 pages of region 1); one of the two holds GPU data.
    for (const bool gpu_in_first : {false, true}) {
        SCOPED_TRACE(gpu_in_first ? "GPU data in the first region" : "GPU data in the second region");
        const auto t = Make(1);
        t->Upload(4094, 4, false);
        // The GPU data sits on an outer page, 4094 or 4097, so each region's part also has a
        // neighbour page without GPU data.
        const VAddr gpu_page = kBase + (gpu_in_first ? 4094 : 4097) * kPage;
        const VAddr clean_page = kBase + (gpu_in_first ? 4097 : 4094) * kPage;
        const VAddr clean_part = gpu_in_first ? kBase + kRegion : kBase + kRegion - 2 * kPage;
        t->tracker.MarkRegionAsGpuModified(gpu_page, kPage);
        int flushes = 0;
        t->tracker.InvalidateRegion(kBase + 4094 * kPage, 4 * kPage, [&] {
            ++flushes;
            // Runs inside the flush callback, so it proves the order: the region without GPU data
            // is already marked when the flush starts, even if it comes second in the range.
            EXPECT_TRUE(t->tracker.IsRegionCpuModified(clean_page, kPage)) << "the clean part changed first";
        });
        EXPECT_EQ(flushes, 1);
        // Covers both pages of the region with GPU data: from 4094 in one case, from 4097 - 1 =
        // 4096 in the other. The neighbour page stays clean too, so the choice is made for a
        // region's whole part, not page by page.
        EXPECT_FALSE(t->tracker.IsRegionCpuModified(gpu_page - (gpu_in_first ? 0 : kPage), 2 * kPage))
            << "the part holding GPU data is left as it was";
        EXPECT_TRUE(t->tracker.IsRegionCpuModified(clean_part, 2 * kPage));
    }
}

TEST(MemoryTracker, ARegionNeverCreatedReportsNothing) {
    const auto t = Make(1);
    // Outside the two mapped regions, and no walk ever visits it, so the tracker has no region
    // there.
    const VAddr other = kBase + 5 * kRegion;
    EXPECT_FALSE(t->tracker.IsRegionCpuModified(other, kRegion));
    EXPECT_FALSE(t->tracker.IsRegionGpuModified(other, kRegion));
    EXPECT_EQ(t->tracker.GpuWriteSeq(other, kPage), 0u);
    // The count 7 does not match the 0 reported above, yet the call succeeds: without a region
    // there is no GPU data left to clear.
    EXPECT_TRUE(t->tracker.TryUnmarkRegionAsGpuModified(other, kPage, 7));
    std::vector<Range> ranges;
    t->tracker.ForEachDownloadRange<false>(other, kRegion, [&](VAddr a, u64 s) { ranges.emplace_back(a, s); });
    t->tracker.MarkRegionAsCpuModified(other, kRegion);
    t->tracker.InvalidateRegion(other, kRegion, [] { ADD_FAILURE(); });
    EXPECT_TRUE(ranges.empty());
    EXPECT_FALSE(t->tracker.IsRegionCpuModified(other, kRegion)) << "marks skip missing regions";

    t->Upload(0, 4, false);
    EXPECT_FALSE(t->tracker.IsRegionCpuModified(kBase, 4 * kPage));
    EXPECT_TRUE(t->tracker.IsRegionCpuModified(kBase + 4 * kPage, kPage)) << "a new region starts CPU-modified";
    EXPECT_FALSE(t->tracker.IsRegionCpuModified(kBase, 0)) << "an empty range";
}

// Faults offered straight to the handler, with the context a write or read fault gives.
bool OfferFault(VAddr address, bool write) {
    ucontext_t context{};
    // Bit 1 of the x86 page fault error code is set for a write and clear for a read.
    context.uc_mcontext.gregs[REG_ERR] = write ? 2 : 0;
    return PageManager::GuestFaultSignalHandler(&context, reinterpret_cast<void*>(address));
}

TEST(MemoryTracker, FaultsOnGpuSideThreadsAssumeTheirLocks) {
    const auto t = Make(1);
    t->Upload(0, 2, false);
    t->rasterizer.on_write = [&](VAddr address) { t->tracker.MarkRegionAsCpuModified(address, 8); };
    // These counters are global to the process, so the test compares differences.
    const u64 gpu_faults = KqStats::gpu_signal_faults.load();
    const u64 read_faults = KqStats::read_faults.load();
    std::thread gpu{[&] {
        // Must be set before the fault is offered, or the thread would not be recognised as the
        // GPU's.
        t->rasterizer.gpu_thread = std::this_thread::get_id();
        EXPECT_TRUE(OfferFault(kBase + kPage + 4, true));
    }};
    gpu.join();
    EXPECT_TRUE(OfferFault(kBase + 8, false));
    // The write offered on the GPU thread comes first because that thread is joined before the
    // read is offered here.
    const std::vector<FaultDouble::Call> expected = {{true, kBase + kPage + 4, 8, true}, {false, kBase + 8, 8, false}};
    EXPECT_EQ(t->rasterizer.Calls(), expected);
    EXPECT_EQ(KqStats::gpu_signal_faults.load() - gpu_faults, 1u);
    EXPECT_EQ(KqStats::read_faults.load() - read_faults, 1u);
    EXPECT_TRUE(t->tracker.IsRegionCpuModified(kBase + kPage, kPage));
    EXPECT_FALSE(t->tracker.IsRegionCpuModified(kBase, kPage));
}

// Marks, walks, fault windows, invalidations, faults and another client's watchers over the same
// pages at once. Under the thread sanitizer: no race and no lock-order inversion (region lock
// before page locks); everywhere: the watchers agree with the bits afterwards.
TEST(MemoryTracker, ConcurrentUsersKeepWatchersAndBitsInStep) {
    const auto t = Make(1);
    constexpr u64 kPages = 192; // across words; the last 64 in the second region
    constexpr VAddr kStart = kBase + kRegion - 128 * kPage;
    constexpr int kRounds = 2000;
    t->rasterizer.on_write = [&](VAddr address) {
        t->tracker.InvalidateRegion(address, 8, [&] { t->tracker.UnmarkRegionAsGpuModified(address, 8, true); });
        // From the last page, 191, the window reaches pages 192 to 194; they are outside the
        // checked range but still mapped.
        t->tracker.ExtendWriteFault(PageManager::GetPageAddr(address), 4 * kPage);
    };
    const auto random_range = [](std::mt19937& rng) {
        const u64 first = rng() % kPages;
        // At least one page and at most 24, cut at the end of the range: a first page of 190
        // allows 2 pages at most. The limit also keeps one walk far below the sanitizer's 64
        // locks.
        const u64 count = 1 + rng() % std::min<u64>(24, kPages - first);
        return Range{kStart + first * kPage, count * kPage};
    };
    using Worker = void (*)(Tracked&, std::mt19937&, Range);
    const Worker workers[] = {
        [](Tracked& t, std::mt19937&, Range r) { t.tracker.MarkRegionAsCpuModified(r.first, r.second); },
        [](Tracked& t, std::mt19937& rng, Range r) {
            t.tracker.ForEachUploadRange(r.first, r.second, rng() & 1, [](VAddr, u64) {});
        },
        [](Tracked& t, std::mt19937& rng, Range r) {
            if (rng() & 1) {
                t.tracker.MarkRegionAsGpuModified(r.first, r.second);
            } else {
                const VAddr page = PageManager::GetPageAddr(r.first);
                const u64 seq = t.tracker.GpuWriteSeq(page, kPage);
                // Another worker may mark the page after the count was read; a refusal is then a
                // valid outcome, so the result is ignored.
                t.tracker.TryUnmarkRegionAsGpuModified(page, kPage, seq);
            }
            t.tracker.ForEachDownloadRange<false>(r.first, r.second, [](VAddr, u64) {});
        },
        [](Tracked& t, std::mt19937&, Range r) { t.tracker.ExtendWriteFault(r.first, r.second); },
        [](Tracked&, std::mt19937&, Range r) { OfferFault(r.first + 8, true); },
        [](Tracked& t, std::mt19937&, Range r) {
            // Each Track is paired with an Untrack of the same range, so this client adds nothing
            // to the final counts.
            t.pages.UpdatePageWatchers(r.first, r.second, PageOp::Track);
            t.pages.UpdatePageWatchers(r.first, r.second, PageOp::Untrack);
        },
    };
    std::vector<std::thread> threads;
    for (size_t w = 0; w < std::size(workers); ++w) {
        // The index is captured by value because the loop changes it while earlier threads are
        // still running.
        threads.emplace_back([&, w] {
            // Fixed seeds give each worker the same ranges on every run; the interleaving still
            // varies.
            std::mt19937 rng{static_cast<u32>(w + 1)};
            for (int i = 0; i < kRounds; ++i) {
                workers[w](*t, rng, random_range(rng));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (u64 p = 0; p < kPages; ++p) {
        const VAddr page = kStart + p * kPage;
        const bool cpu = t->tracker.IsRegionCpuModified(page, kPage);
        // With the other client's watchers gone, just the tracker's own remains: 1 on a clean
        // page, 0 on a CPU-modified one. A lost or doubled update would show up here.
        ASSERT_EQ(t->pages.GetPageState(page).num_write_watchers, cpu ? 0 : 1) << "page " << p;
    }
}

} // namespace memory_tracker_test
