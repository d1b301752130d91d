// The texture cache on lavapipe with validation, over guest memory mapped by the runtime's memory
// manager with real page protection: the page table against a brute-force scan, the lookup memo,
// uploads detiled as the CPU reference detiles, write watchers lifted page by page, hashed
// refreshes, write-back tiled as the CPU reference tiles, and removal.
#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guest_thread.h"
#include "shim/kq_stats.h"
#include "texture_cache_fixture.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace texture_cache_test {

using namespace TextureCacheTest;
using KqTest::OnGuestThread;
using AmdGpu::TileMode;
using Flags = TextureCache::DownloadMemoryFlags;

bool Has(const Image& image, ImageFlagBits bit) {
    return VideoCore::True(image.flags & bit);
}

/// The guest bytes of `info`, detiled by the CPU reference, level 0 in rows of its pitch.
std::vector<u8> ReferenceLevel0(const ImageInfo& info) {
    std::vector<u8> tiled(info.guest_size);
    Core::MemoryManager::Instance()->CopySparseMemory(info.guest_address, tiled.data(), tiled.size());
    // A linear surface is already in row order, so cutting the copy down to the size of level 0 is
    // enough.
    if (!info.props.is_tiled) {
        tiled.resize(info.mips_layout[0].size);
        return tiled;
    }
    // The reference detiles the whole chain into a buffer of guest_size bytes; the resize then
    // keeps the leading bytes, which are level 0.
    std::vector<u8> linear(info.guest_size);
    GcnReference::Detile(GcnReference::Describe(info), tiled, linear);
    linear.resize(info.mips_layout[0].size);
    return linear;
}

/// Whether the texels inside the extent of level 0 agree.
::testing::AssertionResult SameTexels(const ImageInfo& info, const std::vector<u8>& a, const std::vector<u8>& b) {
    // Rows are pitch texels apart but only width texels are compared, because the padding holds
    // nothing the image must reproduce. With width 100, pitch 128 and 4 bytes a texel, rows start
    // 512 bytes apart and 400 bytes of each are checked.
    const u32 bpe = info.num_bits / 8;
    const u32 pitch = info.mips_layout[0].pitch;
    for (u32 y = 0; y < info.size.height; ++y) {
        const u64 row = u64{y} * pitch * bpe;
        if (std::memcmp(a.data() + row, b.data() + row, u64{info.size.width} * bpe) != 0) {
            return ::testing::AssertionFailure() << "row " << y << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

// Copies through the memory manager instead of dereferencing the address. The value starts at 0,
// so the result is defined even if no byte is copied.
u32 ReadGuest32(VAddr address) {
    u32 value = 0;
    Core::MemoryManager::Instance()->CopySparseMemory(address, reinterpret_cast<u8*>(&value), 4);
    return value;
}

// Follows one tiled image through upload, guest write and second upload. Byte and pipeline counts
// are taken as differences from a starting value, because both counters may already be above zero
// when the test begins.
TEST_F(GuestTextureTest, ACpuWriteFaultsAndTheNextUpdateUploadsTheDetiledBytes) {
    const ImageInfo probe = ColorSurface(TileMode::Thin2DThin, 128, 64, 1, 0);
    const VAddr base = MapGuest(0, 1 * MiB, 0x1234);
    const ImageInfo info = ColorSurface(TileMode::Thin2DThin, 128, 64, 1, base);
    // Guards the premise: a linear surface would need no detiler and the pipeline count below
    // would prove nothing.
    ASSERT_TRUE(probe.props.is_tiled);
    auto& tiles = cache->GetTileManager();
    const size_t pipelines = tiles.NumPipelines();

    const ImageId id = Find(info);
    ASSERT_TRUE(id);
    Image& image = cache->GetImage(id);
    const u64 uploaded = KqStats::image_upload_bytes.load();
    cache->UpdateImage(id);
    EXPECT_EQ(KqStats::image_upload_bytes.load() - uploaded, info.guest_size);
    EXPECT_TRUE(SameTexels(info, world->ReadLevel(image, 0), ReferenceLevel0(info)));
    EXPECT_EQ(tiles.NumPipelines(), pipelines + 1) << "one detiler for the key";
    // Read-only protection on the image's pages is how the cache learns of guest writes: the next
    // store faults and is reported to it.
    EXPECT_EQ(Perms(base), "r--s") << "the image's pages are watched";
    EXPECT_TRUE(cache->IsUpToDate(id));

    // The write faults on the writing thread into the cache: the image is dirty and unwatched.
    const VAddr written = base + 0x1230;
    // The store runs on a guest thread and is volatile, so the compiler has to perform it. Offset
    // 0x1230 lies inside the image, which holds 128 * 64 * 4 = 0x8000 bytes of texels.
    OnGuestThread([&] { *reinterpret_cast<volatile u32*>(written) = 0xC0FFEE11; });
    ASSERT_FALSE(world->rasterizer.Calls().empty());
    EXPECT_EQ(world->rasterizer.Calls().back().address, written);
    EXPECT_TRUE(Has(image, ImageFlagBits::CpuDirty));
    // The fault that marks the image dirty also takes its watchers away, so further writes run at
    // full speed until the next UpdateImage.
    EXPECT_TRUE(image.IsUntracked());
    EXPECT_FALSE(cache->IsUpToDate(id));

    cache->UpdateImage(id);
    // The counter now stands two full uploads above its start: the single changed word makes the
    // cache upload all guest_size bytes of this one-level image again.
    EXPECT_EQ(KqStats::image_upload_bytes.load() - uploaded, 2 * u64{info.guest_size});
    EXPECT_TRUE(SameTexels(info, world->ReadLevel(image, 0), ReferenceLevel0(info)));
    EXPECT_EQ(tiles.NumPipelines(), pipelines + 1) << "the detiler is reused";
    EXPECT_FALSE(Has(image, ImageFlagBits::Dirty));
}

// Writes that share a page with an image but miss its bytes must not make it dirty. The cache
// gives up the watched pages at the ends one at a time and falls back on comparing contents when
// none is left.
TEST_F(GuestTextureTest, WritesBesideAnImageLiftItsWatchersPageByPage) {
    const VAddr base = MapGuest(0x100000, 0x40000, 7);
    // 64x40 texels of 4 bytes: 10 KiB from 0x100 on, so its last page is shared with data after it.
    const ImageInfo info = LinearSurface(64, 40, 1, base + 0x100);
    ASSERT_EQ(info.guest_size, 0x2800u);
    const ImageId id = Find(info);
    cache->UpdateImage(id);
    Image& image = cache->GetImage(id);
    const VAddr end = base + 0x2900;

    // The image ends at 0x100 + 0x2800 = 0x2900, so offset 0x2904 is just past it but on the page
    // at 0x2000, which holds the image's last 0x900 bytes.
    OnGuestThread([&] { *reinterpret_cast<volatile u32*>(end + 4) = 1; });
    EXPECT_EQ(image.track_addr_end, base + 0x2000) << "only the last page is unwatched";
    EXPECT_FALSE(Has(image, ImageFlagBits::Dirty));
    EXPECT_EQ(Perms(base + 0x2000), "rw-s");
    EXPECT_EQ(Perms(base + 0x1000), "r--s");

    // Offset 0x80 comes before the image's start at 0x100 yet on its first page. After this only
    // the page at 0x1000 is still watched, and it lies wholly inside the image.
    OnGuestThread([&] { *reinterpret_cast<volatile u32*>(base + 0x80) = 2; });
    EXPECT_EQ(image.track_addr, base + 0x1000) << "and the first";
    EXPECT_FALSE(Has(image, ImageFlagBits::Dirty));
    EXPECT_EQ(Perms(base), "rw-s");

    // An image of two pages: once both ends are lifted nothing is watched and the image may be
    // dirty; its bytes did not change, so the refresh uploads nothing.
    const ImageInfo small = LinearSurface(64, 16, 1, base + 0x10100);
    ASSERT_EQ(small.guest_size, 0x1000u);
    const ImageId small_id = Find(small);
    cache->UpdateImage(small_id);
    Image& two_pages = cache->GetImage(small_id);
    OnGuestThread([&] { *reinterpret_cast<volatile u32*>(base + 0x10000) = 3; });
    EXPECT_FALSE(Has(two_pages, ImageFlagBits::Dirty));
    // Four bytes past the end, on the second page. With this watcher lifted the cache could no
    // longer see a write to the image, which is why it has to be marked as possibly dirty.
    OnGuestThread([&] { *reinterpret_cast<volatile u32*>(base + 0x11104) = 4; });
    EXPECT_TRUE(Has(two_pages, ImageFlagBits::MaybeCpuDirty));
    EXPECT_FALSE(Has(two_pages, ImageFlagBits::CpuDirty));
    EXPECT_TRUE(two_pages.IsUntracked());
    // Taken after the first upload of the small image, so that any byte counted from here on comes
    // from the refresh.
    const u64 uploaded = KqStats::image_upload_bytes.load();
    cache->UpdateImage(small_id);
    EXPECT_EQ(KqStats::image_upload_bytes.load(), uploaded) << "unchanged bytes are not uploaded";
    EXPECT_FALSE(Has(two_pages, ImageFlagBits::Dirty));
    EXPECT_EQ(Perms(base + 0x10000), "r--s") << "watched again";
}

// A refresh must not overwrite rendered levels with old guest data, so it picks out the levels
// whose guest bytes changed. A multisampled image is not uploaded at all and simply stays dirty.
TEST_F(GuestTextureTest, AGpuModifiedImageTakesOnlyChangedLevelsAndMultisampledImagesAreNeverRefreshed) {
    const VAddr base = MapGuest(0x200000, 0x100000, 11);
    const ImageInfo info = LinearSurface(64, 64, 3, base);
    const ImageId id = Find(info);
    cache->UpdateImage(id);
    Image& image = cache->GetImage(id);
    // The flag is set by hand because the test clears the image directly through the runtime, not
    // through a target bound by the cache.
    image.flags |= ImageFlagBits::GpuModified;
    // The GPU renders into every level.
    vk::ClearColorValue color{};
    color.setUint32({9u, 9u, 9u, 9u});
    const vk::ClearValue cleared{color};
    // The range covers three levels of one layer, which gives the whole chain contents that differ
    // from guest memory.
    world->runtime.ClearImage(image, {.base = {0, 0}, .extent = {3, 1}}, cleared);
    const std::vector<u8> rendered0 = world->ReadLevel(image, 0);

    // The guest changes level 2 only.
    const VAddr level2 = base + info.mips_layout[2].offset;
    // The fault marks the whole image dirty, not a level. Only the comparison made by UpdateImage
    // can tell that level 2 alone has changed.
    OnGuestThread([&] { *reinterpret_cast<volatile u32*>(level2) = 0xABCD0123; });
    EXPECT_TRUE(Has(image, ImageFlagBits::CpuDirty));
    cache->UpdateImage(id);
    EXPECT_EQ(world->ReadLevel(image, 0), rendered0) << "an unchanged level keeps what the GPU wrote";
    u32 texel = 0;
    std::memcpy(&texel, world->ReadLevel(image, 2).data(), 4);
    EXPECT_EQ(texel, 0xABCD0123u);

    ImageInfo ms = ColorSurface(TileMode::Thin2DThin, 64, 64, 1, base + 0x80000);
    ms = GcnReference::MakeSurface({TileMode::Thin2DThin, 32, 64, 64, 1, 1, 1, 4});
    ms.pixel_format = vk::Format::eR8G8B8A8Unorm;
    ms.guest_address = base + 0x80000;
    // Placed 0x80000 past the start, well clear of the mipmapped image, so the two do not overlap
    // in the page table.
    const ImageId ms_id = Find(ms, TextureCache::BindingType::RenderTarget);
    const u64 uploaded = KqStats::image_upload_bytes.load();
    cache->UpdateImage(ms_id);
    EXPECT_EQ(KqStats::image_upload_bytes.load(), uploaded);
    EXPECT_TRUE(Has(cache->GetImage(ms_id), ImageFlagBits::Dirty));
}

// Each image takes 64 * 32 * 4 = 0x2000 bytes. Unmapping 0x1000 to 0x5000 cuts the second half off
// the first image and the first half off the second, and a partial overlap is enough to remove
// both.
TEST_F(GuestTextureTest, UnmappingFreesImagesThatOnlyPartlyOverlap) {
    const VAddr base = MapGuest(0x400000, 0x10000, 3);
    const ImageId a = Find(LinearSurface(64, 32, 1, base));
    const ImageId b = Find(LinearSurface(64, 32, 1, base + 0x4000));
    cache->UpdateImage(a);
    cache->UpdateImage(b);
    const u64 generation = cache->RegistryGeneration();
    cache->UnmapMemory(base + 0x1000, 0x4000);
    // Each of the two removals moves the generation on by one, which is how holders of remembered
    // lookups can notice that the registry changed.
    EXPECT_EQ(cache->RegistryGeneration(), generation + 2);
    EXPECT_FALSE(cache->FindImageFromRange(base, 0x2000, false));
    EXPECT_FALSE(cache->FindImageFromRange(base + 0x4000, 0x2000, false));
    // These two pages belong to the images but lie outside the unmapped range, so writable
    // protection here shows that the watchers of the whole image were lifted.
    EXPECT_EQ(Perms(base), "rw-s") << "their watchers went with them";
    EXPECT_EQ(Perms(base + 0x5000), "rw-s");
}

// The tiled guest bytes of level 0 inside the extent, as the CPU reference lays them out.
std::vector<std::pair<u64, u32>> ExtentElements(const ImageInfo& info) {
    const GcnReference::Layout layout = GcnReference::Describe(info);
    std::vector<std::pair<u64, u32>> out;
    for (u32 y = 0; y < info.size.height; ++y) {
        for (u32 x = 0; x < info.size.width; ++x) {
            // The value is a placeholder for the caller to fill in. Elements follow in row order,
            // so index 5 is texel (5, 0) and the last is the bottom right corner.
            out.emplace_back(GcnReference::TiledOffset(layout, x, y, 0, 0), 0);
        }
    }
    return out;
}

// Records the guest value of each texel, clears guest memory and asks for a write-back, once for
// each way of running it. Only texels inside the extent are compared, as padding need not survive.
// Two further rounds check that outdated write-backs are dropped.
TEST_F(GuestTextureTest, AGpuWrittenImageIsWrittenBackAsTheReferenceTilesIt) {
    const VAddr base = MapGuest(0x800000, 0x100000, 0x5150);
    const ImageInfo info = ColorSurface(TileMode::Thin2DThin, 128, 64, 1, base);
    const ImageId id = Find(info, TextureCache::BindingType::RenderTarget);
    cache->UpdateImage(id);
    world->Settle(); // the upload has read guest memory before the test rewrites it
    Image& image = cache->GetImage(id);
    image.flags |= ImageFlagBits::GpuModified;
    // The expected values must be read before the first clearing, while guest memory still holds
    // the bytes that were uploaded.
    auto elements = ExtentElements(info);
    for (auto& [offset, value] : elements) {
        value = ReadGuest32(base + offset);
    }
    Core::MemoryManager* const memory = Core::MemoryManager::Instance();
    const std::vector<u8> zeros(info.guest_size);
    // A failed ASSERT_EQ returns from this lambda only, so one bad texel ends that check without a
    // message for each of the others and the later rounds still run.
    const auto check = [&](const char* what) {
        for (const auto& [offset, value] : elements) {
            ASSERT_EQ(ReadGuest32(base + offset), value) << what << " at " << offset;
        }
    };

    memory->TryWriteBacking(base, zeros.data(), zeros.size());
    // Marks the range in the buffer cache first, so that DiscardBufferCache has something to
    // discard.
    world->buffers->MarkRegionAsGpuModified(base, info.guest_size);
    const size_t pipelines = cache->GetTileManager().NumPipelines();
    // With Sync the bytes have to be in guest memory when the call returns, so the check follows
    // without Settle.
    cache->DownloadImageMemory(id, Flags::Sync | Flags::DiscardBufferCache);
    check("sync");
    const size_t with_tiler = cache->GetTileManager().NumPipelines();
    // An upper bound rather than an exact count, which leaves room for a tiler that already
    // exists.
    EXPECT_LE(with_tiler, pipelines + 1) << "one tiler for the key";
    EXPECT_FALSE(world->buffers->IsRegionGpuModified(base, info.guest_size)) << "the buffer cache forgot the range";

    // Deferred: guest memory changes only once the tick is done.
    memory->TryWriteBacking(base, zeros.data(), zeros.size());
    cache->DownloadImageMemory(id, Flags::None);
    EXPECT_EQ(ReadGuest32(base + elements[5].first), 0u);
    world->Settle();
    check("deferred");

    // On the priority thread.
    memory->TryWriteBacking(base, zeros.data(), zeros.size());
    cache->DownloadImageMemory(id, Flags::Priority);
    // The write-back can only complete once its commands are submitted, so the test flushes before
    // it starts polling.
    world->scheduler.Flush();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    // Waits for the last texel to arrive. The deadline turns a write-back that never comes into a
    // failed check instead of a hang.
    while (ReadGuest32(base + elements.back().first) != elements.back().second &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    check("priority");

    // A guest write into the image after a deferred write-back was queued wins.
    cache->UpdateImage(id); // watched again
    memory->TryWriteBacking(base, zeros.data(), zeros.size());
    cache->DownloadImageMemory(id, Flags::None);
    // The store hits a watched page and makes the image dirty while the write-back is still
    // pending. Applying it afterwards would replace newer guest data with older pixels.
    OnGuestThread([&] { *reinterpret_cast<volatile u32*>(base + elements[3].first) = 0x600D; });
    world->Settle();
    EXPECT_EQ(ReadGuest32(base + elements[3].first), 0x600Du);
    // Texel 7 was not touched by the guest, so its zero shows that the write-back is dropped as a
    // whole and not merged around the written word.
    EXPECT_EQ(ReadGuest32(base + elements[7].first), 0u) << "the stale write-back was dropped";
    EXPECT_EQ(cache->GetTileManager().NumPipelines(), with_tiler) << "every write-back reused it";

    // Nor does one for an image that was freed meanwhile.
    cache->GetImage(id).flags = ImageFlagBits::Registered | ImageFlagBits::GpuModified;
    memory->TryWriteBacking(base, zeros.data(), zeros.size());
    cache->DownloadImageMemory(id, Flags::None);
    // The image goes away between queuing and completion, so the completion has to notice that its
    // image is gone before it writes.
    cache->UnmapMemory(base, info.guest_size);
    world->Settle();
    EXPECT_EQ(ReadGuest32(base + elements[7].first), 0u);
}

// Takes a linear image up and back down again. Both directions must be plain copies, so the tile
// manager has as many pipelines at the end as at the start.
TEST_F(GuestTextureTest, UntiledSurfacesNeedNoTilingProgram) {
    const VAddr base = MapGuest(0xA00000, 0x40000, 0x77);
    const ImageInfo info = LinearSurface(64, 64, 1, base);
    const size_t pipelines = cache->GetTileManager().NumPipelines();
    const ImageId id = Find(info);
    cache->UpdateImage(id);
    Image& image = cache->GetImage(id);
    EXPECT_TRUE(SameTexels(info, world->ReadLevel(image, 0), ReferenceLevel0(info)));
    image.flags |= ImageFlagBits::GpuModified;
    // Keeps the first word from before the clearing; reading it again after a Sync write-back
    // shows that the bytes came from the image.
    const u32 first = ReadGuest32(base);
    const std::vector<u8> zeros(info.guest_size);
    Core::MemoryManager::Instance()->TryWriteBacking(base, zeros.data(), zeros.size());
    cache->DownloadImageMemory(id, Flags::Sync);
    EXPECT_EQ(ReadGuest32(base), first);
    EXPECT_EQ(cache->GetTileManager().NumPipelines(), pipelines);
}

// Counts page table walks to tell a remembered answer from a fresh search, then turns the
// shortcuts off and expects the same ids and views from the longer way.
TEST_F(GuestTextureTest, TheMemoAnswersRepeatedRequestsWithoutAPageWalk) {
    const VAddr base = MapGuest(0xC00000, 0x80000, 5);
    const ImageInfo info = LinearSurface(64, 64, 1, base);
    const ImageId id = Find(info);
    const u64 walks = cache->PageWalks();
    EXPECT_EQ(Find(info), id);
    EXPECT_EQ(cache->PageWalks(), walks) << "a repeated request is a memo hit";

    // Another registration changes the generation; a plain entry still hits.
    const ImageId other = Find(LinearSurface(64, 64, 1, base + 0x40000));
    EXPECT_NE(other, id);
    const u64 walks2 = cache->PageWalks();
    EXPECT_EQ(Find(info), id);
    EXPECT_EQ(cache->PageWalks(), walks2);

    // The plain paths give the same answers.
    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptFindImageCache) |
                                      AmdGpu::ToggleBit(AmdGpu::OptUpdateImageFastPath) |
                                      AmdGpu::ToggleBit(AmdGpu::OptTextureViewMemo);
    const u64 walks3 = cache->PageWalks();
    EXPECT_EQ(Find(info), id);
    EXPECT_GT(cache->PageWalks(), walks3) << "bit 7 walks the page table";
    // The memo belongs to the caller. It starts without an image id, and a null id afterwards
    // shows that FindTexture did not fill it.
    TextureCache::ViewMemo memo{};
    TextureCache::ImageDesc view_desc{.info = info};
    view_desc.view_info.format = info.pixel_format;
    const vk::ImageView plain = *cache->FindTexture(id, view_desc, &memo).image_view;
    EXPECT_FALSE(memo.image_id) << "bit 33 leaves the memo alone";
    // Has to come before the next calls, because a memo can be filled and used only with the
    // shortcut enabled again.
    runtime_disabled_optimizations = saved_toggles;
    EXPECT_EQ(*cache->FindTexture(id, view_desc, &memo).image_view, plain);
    EXPECT_EQ(memo.image_id, id);
    EXPECT_EQ(*cache->FindTexture(id, view_desc, &memo).image_view, plain) << "a memo hit";

    // exact_fmt is part of the key; a compatible format beside it makes a second image.
    ImageInfo unorm = info;
    unorm.pixel_format = vk::Format::eR8G8B8A8Unorm;
    TextureCache::ImageDesc desc{.info = unorm};
    // Without exact_fmt a compatible format is served by the image already there. The strict
    // request for the same address and size below must create another one.
    EXPECT_EQ(cache->FindImage(desc, false), id);
    TextureCache::ImageDesc exact{.info = unorm};
    const ImageId second = cache->FindImage(exact, true);
    EXPECT_NE(second, id);
}

// Covers addresses the cache must turn away, and one it must correct: bits below the alignment of
// a linear-general target select a slice and are not part of the address.
TEST_F(GuestTextureTest, GuestValuesThatNameNoImageGiveANullId) {
    const VAddr base = MapGuest(0xE00000, 0x40000, 9);
    ImageInfo info = LinearSurface(64, 16, 1, 0);
    EXPECT_FALSE(Find(info)) << "address 0";
    info.guest_address = base + 0x40;
    EXPECT_FALSE(Find(info)) << "an unaligned surface";

    // A linear-general target lies at its aligned base; the slice goes into the view.
    ImageInfo target = LinearSurface(64, 16, 1, base + 0x1000 + 2);
    target.tile_mode = TileMode::DisplayLinearGeneral;
    // Four layers make the slice taken from the address, 2, a valid one.
    target.resources.layers = 4;
    TextureCache::ImageDesc desc{.info = target, .type = TextureCache::BindingType::RenderTarget};
    const ImageId id = cache->FindImage(desc);
    ASSERT_TRUE(id);
    EXPECT_EQ(cache->GetImage(id).info.guest_address, base + 0x1000);
    // FindImage changes the descriptor it is given: the 2 cut from base + 0x1002 comes back as the
    // base layer of the view, so callers must build the view from the descriptor after the call.
    EXPECT_EQ(desc.view_info.range.base.layer, 2);
}

TEST_F(GuestTextureTest, FindImageFromRangeTakesTheImageThatBeginsThere) {
    const VAddr base = MapGuest(0x1000000, 0x40000, 1);
    const ImageId a = Find(LinearSurface(64, 64, 1, base));
    // The image has 64 * 64 * 4 = 16384 bytes, so the size asked for does not match and the start
    // address alone decides.
    EXPECT_EQ(cache->FindImageFromRange(base, 12345, false), a) << "the only image, whatever its size";
    EXPECT_FALSE(cache->FindImageFromRange(base, 12345, true)) << "not written by the GPU";
    cache->GetImage(a).flags = ImageFlagBits::Registered | ImageFlagBits::GpuModified;
    EXPECT_EQ(cache->FindImageFromRange(base, 12345, true), a);
    // The address is inside the image, but the search looks for a start address, not for an
    // overlap.
    EXPECT_FALSE(cache->FindImageFromRange(base + 0x100, 16, false)) << "images that begin elsewhere do not count";
}

// The page table against a brute-force scan of the registered ranges: each overlapping image once,
// ordered by its first overlapping page and then by registration.
TEST_F(GuestTextureTest, ThePageTableAgreesWithABruteForceScan) {
    std::mt19937_64 rng{20261214};
    const VAddr window = Window + 0x40000000;
    struct Entry {
        ImageId id;
        VAddr begin;
        u64 size;
        u64 order;
    };
    std::vector<Entry> live;
    u64 order = 0;
    const auto add = [&] {
        ImageInfo info{};
        info.pixel_format = vk::Format::eUndefined; // bookkeeping only: no host image
        // Starts are multiples of 256 bytes within 16 MiB. With 300 images in so small a window
        // many share pages, which puts the order within a page to the test.
        info.guest_address = window + (rng() % (16 * MiB)) / 256 * 256;
        // About one image in four may reach 2 MiB and so span several pages; the rest stay within
        // 64 KiB. The added 1 rules out an empty range.
        info.guest_size = static_cast<u32>(1 + rng() % (rng() % 4 == 0 ? 2 * MiB : 64 * KiB));
        const ImageId id = cache->InsertImage(info);
        cache->RegisterImage(id);
        live.push_back({id, info.guest_address, info.guest_size, order++});
    };
    for (int i = 0; i < 300; ++i) {
        add();
    }
    std::scoped_lock lock{cache->GetMutex()};
    for (int round = 0; round < 600; ++round) {
        // A removal every third round makes 200 in all, so at least 100 of the 300 images remain
        // to be found up to the last round.
        if (round % 3 == 0 && !live.empty()) {
            const size_t victim = rng() % live.size();
            cache->FreeImage(live[victim].id);
            live.erase(live.begin() + static_cast<long>(victim));
        }
        const VAddr begin = window + rng() % (18 * MiB);
        const u64 size = 1 + rng() % (rng() % 2 ? 4 * MiB : 8 * KiB);
        std::vector<std::pair<std::pair<u64, u64>, ImageId>> expected;
        for (const Entry& e : live) {
            // Both ranges are half open: an image that ends exactly where the region begins does
            // not overlap it.
            if (e.begin < begin + size && begin < e.begin + e.size) {
                // Pages are 1 << 18 bytes, 256 KiB. The walk meets an image on the first page it
                // shares with the region: one that begins on page 0 is met on page 2 if the region
                // begins there.
                const u64 page = std::max(e.begin >> 18, begin >> 18);
                expected.push_back({{page, e.order}, e.id});
            }
        }
        // Sorts by page and then by registration. The order numbers are unique, so the id never
        // decides.
        std::sort(expected.begin(), expected.end());
        std::vector<ImageId> seen;
        cache->ForEachImageInRegion(begin, size, [&](ImageId id, Image&) { seen.push_back(id); });
        // Comparing the counts first catches an image reported once for each page it spans, and
        // keeps the loop below inside both vectors.
        ASSERT_EQ(seen.size(), expected.size()) << "round " << round;
        for (size_t i = 0; i < seen.size(); ++i) {
            ASSERT_EQ(seen[i], expected[i].second) << "round " << round << " position " << i;
        }
    }
    for (const Entry& e : live) {
        cache->FreeImage(e.id);
    }
}

// A depth target may bring a separate stencil plane and a metadata record. The stencil image is
// found by address and linked to the depth image that used it last, and the metadata is removed
// together with its owner.
TEST_F(GuestTextureTest, DepthTargetsShareTheirStencilImageAndOwnTheirMetadata) {
    const VAddr base = MapGuest(0x1400000, 0x100000, 2);
    ImageInfo depth = ColorSurface(TileMode::Depth2DThin64, 64, 64, 1, base);
    depth.pixel_format = vk::Format::eD32Sfloat;
    depth.props.is_depth = 1;
    depth.stencil_addr = base; // the same address as the depth plane: no stencil image
    depth.stencil_size = 0x1000;
    depth.meta_info.htile_addr = base + 0x80000;
    TextureCache::ImageDesc desc{.info = depth, .type = TextureCache::BindingType::DepthTarget};
    desc.view_info.format = depth.pixel_format;
    const ImageId first = cache->FindImage(desc);
    // Read after FindImage, which registers the depth image itself, so that only a stencil image
    // could move it.
    const u64 generation = cache->RegistryGeneration();
    cache->FindDepthTarget(first, desc);
    EXPECT_EQ(cache->RegistryGeneration(), generation) << "no stencil image";
    const auto htile = cache->FindMeta(base + 0x80000);
    ASSERT_TRUE(htile);
    EXPECT_EQ(htile->type, VideoCore::MetaType::HTile);
    EXPECT_EQ(htile->owner_id, first);

    // Two depth targets with one stencil plane share its image.
    desc.info.stencil_addr = base + 0x40000;
    cache->FindDepthTarget(first, desc);
    const ImageId stencil = cache->FindImageFromRange(base + 0x40000, 0x1000, false);
    ASSERT_TRUE(stencil);
    EXPECT_EQ(cache->GetImage(stencil).depth_id, first);
    // The copy keeps the metadata address as well, so both targets name the same record and
    // binding the second one takes over its ownership.
    ImageInfo other_depth = depth;
    other_depth.guest_address = base + 0x20000;
    other_depth.stencil_addr = base + 0x40000;
    TextureCache::ImageDesc other{.info = other_depth, .type = TextureCache::BindingType::DepthTarget};
    other.view_info.format = depth.pixel_format;
    const ImageId second = cache->FindImage(other);
    const u64 before = cache->RegistryGeneration();
    cache->FindDepthTarget(second, other);
    EXPECT_EQ(cache->RegistryGeneration(), before) << "the stencil image is reused";
    EXPECT_EQ(cache->GetImage(stencil).depth_id, second);

    // The record now belongs to the second target, and goes with it.
    EXPECT_EQ(cache->FindMeta(base + 0x80000)->owner_id, second);
    // Removes the first depth image, which is no longer the owner, so the record has to stay.
    cache->UnmapMemory(base, 0x20000);
    EXPECT_TRUE(cache->FindMeta(base + 0x80000));
    // One page at the start of the second image is enough to free it. The record's own address is
    // not in the unmapped range, so it can only disappear through its owner.
    cache->UnmapMemory(base + 0x20000, 0x1000);
    EXPECT_FALSE(cache->FindMeta(base + 0x80000));
}

// Uses the surface of the write-back test with alt_tile set. Even a Sync write-back must leave the
// cleared guest memory as it is.
TEST_F(GuestTextureTest, AlternateTilingIsNeverTiledIntoGuestMemory) {
    const VAddr base = MapGuest(0x1800000, 0x100000, 0xA17);
    ImageInfo info = ColorSurface(TileMode::Thin2DThin, 128, 64, 1, base);
    info.alt_tile = true;
    const ImageId id = Find(info, TextureCache::BindingType::RenderTarget);
    cache->UpdateImage(id);
    world->Settle();
    cache->GetImage(id).flags = ImageFlagBits::Registered | ImageFlagBits::GpuModified;
    const std::vector<u8> zeros(info.guest_size);
    Core::MemoryManager::Instance()->TryWriteBacking(base, zeros.data(), zeros.size());
    cache->DownloadImageMemory(id, Flags::Sync);
    EXPECT_EQ(ReadGuest32(base), 0u);
    EXPECT_EQ(world->link.FindImageFromRange(base, info.guest_size, true), nullptr)
        << "the buffer cache never copies it either";
    // The cache itself still finds the image, so the null from the link above is a refusal and not
    // a failed lookup.
    EXPECT_EQ(cache->FindImageFromRange(base, info.guest_size, true), id);
}

// Holds the cache mutex on this thread while another calls UpdateImage, once with the early return
// enabled and once without it.
TEST_F(GuestTextureTest, OnlyTheSlowPathOfUpdateImageWaitsForTheCacheLock) {
    const VAddr base = MapGuest(0x1C00000, 0x40000, 4);
    const ImageId id = Find(LinearSurface(64, 64, 1, base));
    cache->UpdateImage(id);
    ASSERT_TRUE(cache->IsUpToDate(id));
    const auto update_while_locked = [&](bool expect_wait) {
        std::unique_lock lock{cache->GetMutex()};
        std::atomic<bool> done{false};
        std::thread updater{[&] {
            cache->UpdateImage(id);
            done = true;
        }};
        if (expect_wait) {
            // A wait can only be shown by time passing: if the updater did not need the lock, it
            // would be expected to finish well within 100 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
            EXPECT_FALSE(done.load()) << "the plain path takes the lock";
        } else {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
            while (!done.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
            EXPECT_TRUE(done.load()) << "an image up to date needs no lock";
        }
        // The lock must be released before the join, or an updater waiting for it would never end
        // and this thread would wait for it forever.
        lock.unlock();
        updater.join();
    };
    update_while_locked(false);
    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptUpdateImageFastPath);
    update_while_locked(true);
    EXPECT_TRUE(cache->IsUpToDate(id)) << "with the same result";
}

} // namespace texture_cache_test
