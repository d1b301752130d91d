// The coherence owner over the memory tracker and a page manager whose host protection is a
// recording stand-in (so the cases also run under the thread sanitizer): what it says must be
// uploaded, copied from an image or read back, for buffers and images alike.
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../page_manager/fault_double.h"
#include "video_core/buffer_cache/memory_coherence.h"
#include "video_core/page_manager.h"

namespace memory_coherence_test {

using Core::MemoryPermission;
using KqTest::FaultDouble;
using VideoCore::ImageKey;
using VideoCore::MemoryCoherence;
using VideoCore::PageManager;
using VideoCore::PageOp;
using Range = std::pair<VAddr, u64>;
using Bytes = std::pair<VAddr, VAddr>;

constexpr u64 kPage = 4096;
constexpr u64 kRegion = u64{16} << 20;
constexpr VAddr kBase = 0x7100000000;

std::atomic<u64> g_protect_calls{0};
std::atomic<bool> g_refuse_protection{false};

bool RecordingProtect(VAddr, u64, MemoryPermission) {
    g_protect_calls.fetch_add(1, std::memory_order_relaxed);
    return !g_refuse_protection.load(std::memory_order_relaxed);
}

struct Owned {
    explicit Owned(u32 readbacks_mode)
        : pages{&rasterizer, RecordingProtect}, coherence{pages, readbacks_mode, true} {
        rasterizer.mapped_start = kBase;
        rasterizer.mapped_end = kBase + 2 * kRegion;
        pages.OnGpuMap(kBase, 2 * kRegion);
    }

    /// The upload runs of a GPU access; `read_backs` collects what the owner asks to read back first.
    std::vector<Range> Upload(VAddr address, u64 size, bool is_written = false) {
        std::vector<Range> runs;
        coherence.ForEachUpload(
            address, size, is_written, [&](VAddr a, u64 s) { runs.emplace_back(a, s); },
            [&](VAddr a, u64 s) { read_backs.emplace_back(a, s); });
        return runs;
    }

    /// The images SyncImages asks to copy into the arena.
    std::vector<std::pair<ImageKey, Bytes>> Sync(VAddr address, u64 size) {
        std::vector<std::pair<ImageKey, Bytes>> synced;
        coherence.SyncImages(address, size,
                             [&](ImageKey key, VAddr begin, VAddr end) { synced.push_back({key, {begin, end}}); });
        return synced;
    }

    /// The arena byte ranges a readback of the range copies.
    std::vector<Bytes> Readback(VAddr address, u64 size) {
        std::vector<Bytes> bytes;
        coherence.CollectReadback(address, size, [&](VAddr begin, VAddr end) { bytes.emplace_back(begin, end); });
        return bytes;
    }

    /// Notes the image's writes; its partly covered pages are uploaded as the buffer cache does.
    void NoteImage(ImageKey key, VAddr address, u64 size) {
        coherence.NoteImageWrite(
            key, address, size,
            [&](ImageKey other, VAddr begin, VAddr end) { displaced.push_back({other, {begin, end}}); },
            [&](VAddr begin, u64 bytes) {
                edges.emplace_back(begin, bytes);
                for (const VAddr page : {begin & ~(kPage - 1), (begin + bytes - 1) & ~(kPage - 1)}) {
                    Upload(page, kPage);
                }
            });
    }

    FaultDouble rasterizer;
    PageManager pages;
    MemoryCoherence coherence;
    std::vector<Range> read_backs;
    std::vector<std::pair<ImageKey, Bytes>> displaced;
    std::vector<Range> edges;
};

constexpr ImageKey kImageA{3, 100};
constexpr ImageKey kImageB{4, 101};

TEST(MemoryCoherence, PagesWhoseProtectionFailedAreUploadedAgainAndReadBackFirstWhenTheGpuWroteThem) {
    Owned t{1};
    g_refuse_protection = true;
    EXPECT_EQ(t.Upload(kBase, 2 * kPage), (std::vector<Range>{{kBase, 2 * kPage}}));
    EXPECT_EQ(t.pages.ProtectFailures(), 1u);
    EXPECT_EQ(t.pages.UnprotectedRanges(kBase, kRegion), (std::vector<Bytes>{{kBase, kBase + 2 * kPage}}));
    // Guest writes to those pages would not fault, so they count as written.
    EXPECT_TRUE(t.coherence.IsRegionCpuModified(kBase + kPage, kPage));
    EXPECT_FALSE(t.coherence.Tracker().IsRegionCpuModified(kBase + kPage, kPage)) << "the page bits say clean";

    g_refuse_protection = false;
    EXPECT_EQ(t.Upload(kBase, 2 * kPage), (std::vector<Range>{{kBase, 2 * kPage}}));
    EXPECT_FALSE(t.pages.HasUnprotectedPages()) << "protected now";
    EXPECT_TRUE(t.Upload(kBase, 2 * kPage).empty());
    EXPECT_EQ(t.pages.GetPageState(kBase).num_write_watchers, 1);
    EXPECT_TRUE(t.read_backs.empty()) << "nothing the GPU wrote was there";

    // A page the GPU writes whose protection failed: its GPU bytes come back before the page is
    // uploaded again, instead of being overwritten by the guest's older copy.
    g_refuse_protection = true;
    EXPECT_EQ(t.Upload(kBase + 4 * kPage, kPage, true), (std::vector<Range>{{kBase + 4 * kPage, kPage}}));
    g_refuse_protection = false;
    t.coherence.NoteBufferWrite(kBase + 4 * kPage + 16, 64);
    EXPECT_EQ(t.Upload(kBase + 4 * kPage, kPage), (std::vector<Range>{{kBase + 4 * kPage, kPage}}));
    EXPECT_EQ(t.read_backs, (std::vector<Range>{{kBase + 4 * kPage, kPage}}));
    EXPECT_FALSE(t.pages.HasUnprotectedPages());

    // A page whose permission does not change is still protected again: another client's watcher
    // on a page left unprotected.
    g_refuse_protection = true;
    t.pages.UpdatePageWatchers(kBase + 8 * kPage, kPage, PageOp::Track);
    g_refuse_protection = false;
    const u64 calls = g_protect_calls.load();
    t.pages.UpdatePageWatchers(kBase + 8 * kPage, kPage, PageOp::Track);
    EXPECT_EQ(g_protect_calls.load() - calls, 1u);
    EXPECT_FALSE(t.pages.HasUnprotectedPages());
}

TEST(MemoryCoherence, AnImageTheGpuWritesHoldsItsBytesUntilABufferAccessOrReadbackNeedsThem) {
    Owned t{2};
    const VAddr image = kBase + 3 * kPage + 256; // from inside one page to inside another
    const u64 size = 2 * kPage;
    t.Upload(kBase, 8 * kPage);
    t.NoteImage(kImageA, image, size);
    EXPECT_TRUE(t.coherence.HoldsImage(kImageA));
    EXPECT_TRUE(t.coherence.IsRegionGpuModified(image, 1)) << "a guest access must read it back first";
    EXPECT_EQ(t.pages.GetPageState(image).num_read_watchers, 1) << "in the precise mode reads fault too";
    EXPECT_FALSE(t.coherence.InvalidateForCpuWrite(image + size - 8, 8)) << "a guest write reads back first";

    const u64 generation = t.coherence.HoldingsGeneration();
    t.NoteImage(kImageA, image, size);
    EXPECT_EQ(t.coherence.HoldingsGeneration(), generation) << "noting the same holding changes nothing";

    EXPECT_TRUE(t.Sync(kBase, kPage).empty()) << "a page the image does not touch";
    EXPECT_EQ(t.Sync(image + size - 1, 1), (std::vector<std::pair<ImageKey, Bytes>>{{kImageA, {image, image + size}}}))
        << "a buffer access anywhere in the image copies all of it into the arena";
    EXPECT_FALSE(t.coherence.HoldsImage(kImageA));
    EXPECT_NE(t.coherence.HoldingsGeneration(), generation);
    EXPECT_TRUE(t.Sync(image, size).empty()) << "once";
    // Its bytes are the arena's now: a readback of its pages copies exactly them.
    EXPECT_EQ(t.Readback(kBase, 8 * kPage), (std::vector<Bytes>{{image, image + size}}));
}

// An image over pages the arena never took up: the pages it covers in part are uploaded first
// (they keep guest bytes around it), the ones inside become the image's whatever guest memory
// holds; in the precise mode all of them then fault on reads too.
TEST(MemoryCoherence, AnImageOverPagesTheArenaNeverTookUpTakesThemWhole) {
    Owned t{2};
    t.Upload(kBase, kPage); // the region exists: its other pages are CPU-modified
    const VAddr image = kBase + 10 * kPage + 512;
    const u64 size = 3 * kPage;
    ASSERT_TRUE(t.coherence.IsRegionCpuModified(kBase + 11 * kPage, kPage));
    t.NoteImage(kImageA, image, size);
    EXPECT_EQ(t.edges, (std::vector<Range>{{image, size}}));
    for (u64 page = 10; page <= 13; ++page) {
        SCOPED_TRACE(page);
        EXPECT_FALSE(t.coherence.IsRegionCpuModified(kBase + page * kPage, kPage));
        EXPECT_TRUE(t.coherence.IsRegionGpuModified(kBase + page * kPage, kPage));
        EXPECT_EQ(t.pages.GetPageState(kBase + page * kPage).num_write_watchers, 1);
        EXPECT_EQ(t.pages.GetPageState(kBase + page * kPage).num_read_watchers, 1);
    }
    EXPECT_TRUE(t.coherence.IsRegionCpuModified(kBase + 14 * kPage, kPage)) << "past the image";
    t.edges.clear();
    t.NoteImage(kImageA, image, size);
    EXPECT_TRUE(t.edges.empty()) << "the same holding again asks for nothing";
}

TEST(MemoryCoherence, AnotherImageOverTheRangeIsCopiedOutFirstAndAnUnmappedImageLeavesNothing) {
    Owned t{1};
    t.NoteImage(kImageA, kBase, 4 * kPage);
    t.NoteImage(kImageB, kBase + 2 * kPage, 4 * kPage);
    EXPECT_EQ(t.displaced, (std::vector<std::pair<ImageKey, Bytes>>{{kImageA, {kBase, kBase + 4 * kPage}}}));
    EXPECT_FALSE(t.coherence.HoldsImage(kImageA));
    EXPECT_TRUE(t.coherence.HoldsImage(kImageB));
    t.coherence.ForgetImage(kImageB);
    EXPECT_FALSE(t.coherence.HoldsImage(kImageB));
    EXPECT_TRUE(t.Sync(kBase, 16 * kPage).empty());
}

// Readback mode 0: a guest write's bytes win on every page it touches, images included; modes 1
// and 2: the guest write waits for a readback of GPU bytes, but pages without any go ahead.
TEST(MemoryCoherence, GuestWritesOverGpuBytesByReadbackMode) {
    for (const u32 mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        Owned t{mode};
        t.Upload(kBase, 16 * kPage, true);
        t.coherence.NoteBufferWrite(kBase, 16 * kPage);
        t.NoteImage(kImageA, kBase + 32 * kPage, 2 * kPage);
        t.Upload(kBase + 20 * kPage, kPage);
        EXPECT_TRUE(t.coherence.InvalidateForCpuWrite(kBase + 20 * kPage, 8)) << "a page without GPU bytes";
        EXPECT_TRUE(t.coherence.IsRegionCpuModified(kBase + 20 * kPage, kPage));
        EXPECT_EQ(t.coherence.InvalidateForCpuWrite(kBase + 4 * kPage + 4, 8), mode == 0);
        EXPECT_EQ(t.coherence.InvalidateForCpuWrite(kBase + 33 * kPage, 8), mode == 0);
        EXPECT_EQ(t.coherence.HoldsImage(kImageA), mode != 0);
        EXPECT_EQ(t.coherence.IsRegionCpuModified(kBase + 4 * kPage, kPage), mode == 0);
    }
}

// The write-fault handler's quick path: only pages the GPU holds nothing of, and no allocation or
// lock but the region's and the pages'.
TEST(MemoryCoherence, TheQuickWriteFaultTakesCleanPagesAndLeavesGpuPagesToTheFullPath) {
    Owned t{1};
    // Few pages at a time: the thread sanitizer follows at most 64 locks held at once.
    t.Upload(kBase, 8 * kPage);
    t.Upload(kBase + 40 * kPage, kPage, true);
    t.coherence.NoteBufferWrite(kBase + 40 * kPage, 16);
    EXPECT_TRUE(t.coherence.TryQuickWriteFault(kBase + 5 * kPage + 100));
    EXPECT_TRUE(t.coherence.IsRegionCpuModified(kBase + 5 * kPage, kPage));
    EXPECT_EQ(t.pages.GetPageState(kBase + 5 * kPage).num_write_watchers, 0);
    // The 256 KiB window around it opened too, except the page the GPU wrote.
    EXPECT_TRUE(t.coherence.IsRegionCpuModified(kBase + 7 * kPage, kPage));
    EXPECT_EQ(t.pages.GetPageState(kBase + 7 * kPage).num_write_watchers, 0);
    EXPECT_FALSE(t.coherence.IsRegionCpuModified(kBase + 40 * kPage, kPage));
    EXPECT_FALSE(t.coherence.TryQuickWriteFault(kBase + 40 * kPage + 8)) << "the GPU's bytes come back first";
    EXPECT_FALSE(t.coherence.IsRegionCpuModified(kBase + 40 * kPage, kPage));
    EXPECT_FALSE(t.coherence.TryQuickWriteFault(kBase + 5 * kPage)) << "already CPU-modified: not the tracker's fault";
}

} // namespace memory_coherence_test
