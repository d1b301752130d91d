// The buffer cache on lavapipe with validation: lookups between the stream buffer and the arenas,
// uploads through every copy path, arenas and their merges, sparse binds that travel with the next
// submission, the texel-buffer image path against a texture-cache double, the fault manager's
// scans, and guest memory mapped by the runtime's memory manager read by a shader through the
// device-address page table, with real page protection and real write faults.
#include <array>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_cache_fixture.h"
#include "guest_world_fixture.h"
#include "guest_thread.h"
#include "memory_fixture.h"
#include "probe_fault.h"
#include "read_by_address_cs.h"
#include "runtime.h"
#include "sanitizer.h"
#include "shim/core/memory.h"
#include "shim/kq_stats.h"
#include "shim/kqgpu_host.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_address_log.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace {

using namespace BufferCacheTest;
using KqTest::OnGuestThread;
using VideoCore::UploadPath;

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;
constexpr u64 GiB = 1024 * MiB;

// Each test uses guest addresses of its own arena page (1 GiB pages on lavapipe), so that the one
// cache of the binary gives each a fresh start.
constexpr VAddr Page(u64 index) {
    // The result is the first byte of an arena page, so an address just below Page(8) belongs to
    // Page(7). The merge test relies on that to build a range that crosses two arenas.
    return index * GiB;
}

// Takes toggle indices, not masks: AmdGpu::ToggleBit turns an index into its bit and the bits are
// joined here. A set bit switches an optimization off, so an empty list gives 0 and disables
// nothing.
u64 ToggleBits(std::initializer_list<u32> bits) {
    u64 mask = 0;
    for (const u32 bit : bits) {
        mask |= AmdGpu::ToggleBit(bit);
    }
    return mask;
}

TEST_F(WorldTest, LavapipeGivesOneGibibyteArenasAndSixteenKibibyteBlocks) {
    // maxBufferSize 4 GiB - 1: two 2 GiB pages would exceed it; a 4 KiB sparse alignment gives the
    // smallest block.
    EXPECT_EQ(world.instance.GetMaxBufferSize(), 4 * GiB - 1);
    EXPECT_EQ(cache.GetArenaPageSize(), GiB);
    // A shift of 14 means 16 KiB blocks. The tests turn guest addresses into block numbers with
    // this shift, and their expected numbers hold for this value alone.
    EXPECT_EQ(cache.GetSparsePageShift(), 14u);
    // One 8-byte entry per block: a 2^40-byte address space in 16 KiB blocks has 2^26 blocks, and
    // 2^26 * 8 bytes is 512 MiB.
    EXPECT_EQ(cache.GetBdaPageTableBuffer().SizeBytes(), 512 * MiB);
    // One bit per block: 2^26 bits are 2^23 bytes, or 8 MiB.
    EXPECT_EQ(cache.GetFaultBuffer().SizeBytes(), 8 * MiB);
    // With maintenance6 a null handle may be bound as the index buffer, so the cache needs a
    // buffer of its own for that purpose just on devices without the extension.
    EXPECT_EQ(cache.GetNullIndexBuffer() != nullptr, !world.instance.IsMaintenance6Supported());
    EXPECT_EQ(cache.GetGdsBuffer().SizeBytes(), 64 * KiB);
}

// On a CPU device the device-address page table is the process's own zero pages imported as
// device memory, never filled: a block that was never resident reads zero, and one made resident
// reads its arena address, the same through a GPU copy and in the pages.
TEST_F(WorldTest, OnLavapipeThePageTableIsImportedZeroPagesThatGetEntriesAsBlocksBecomeResident) {
    // Both conditions are asserted because the dynamic cast below can succeed only where the table
    // was imported from host pages. On another device the rest of the test would have nothing to
    // look at.
    ASSERT_TRUE(world.instance.IsHostPointerImportSupported());
    ASSERT_EQ(world.instance.GetPhysicalDevice().getProperties().deviceType, vk::PhysicalDeviceType::eCpu);
    const Buffer& table_buffer = cache.GetBdaPageTableBuffer();
    const auto* table = dynamic_cast<const VideoCore::HostImportedBuffer*>(&table_buffer);
    ASSERT_NE(table, nullptr) << "the table is the DeviceLocal buffer of other devices";
    EXPECT_EQ(table->Type(), MemoryType::DeviceLocal);
    EXPECT_TRUE(table->MappedData().empty()) << "written by staging copies only";
    ASSERT_EQ(table->HostPages().size(), 512 * MiB);
    EXPECT_NE(table->BufferDeviceAddress(), 0u);

    constexpr u64 BlockShift = 14;
    // Block 5 of arena page 17. A 1 GiB page holds 65536 blocks, so first is 17 * 65536 + 5 =
    // 1114117, and its table entry starts at byte 1114117 * 8 = 8912936.
    const VAddr base = Page(17) + 5 * 16 * KiB;
    const u64 first = base >> BlockShift;
    // Reads four entries starting one block before first, so the two blocks made resident later
    // are seen with an untouched neighbour on either side. The same bytes are fetched by a GPU
    // copy and through the host pointer, and compared before the GPU's view is returned.
    const auto entries = [&] {
        const std::vector<u8> bytes = world.Read(table_buffer, (first - 1) * 8, 4 * 8);
        std::array<u64, 4> gpu{};
        std::memcpy(gpu.data(), bytes.data(), bytes.size());
        std::array<u64, 4> host{};
        std::memcpy(host.data(), table->HostPages().data() + (first - 1) * 8, host.size() * 8);
        EXPECT_EQ(gpu, host) << "the GPU and the pages see one memory";
        return gpu;
    };
    EXPECT_EQ(entries(), (std::array<u64, 4>{})) << "never-resident blocks, with no fill";
    // Far from anything a test made resident: the last blocks of the address space.
    const u64 last_entry_offset = table->SizeBytes() - 8;
    // Two 32-bit words make up the single 64-bit entry of the last block, number 2^26 - 1.
    EXPECT_EQ(world.ReadWords(table_buffer, last_entry_offset, 2), (std::vector<u32>{0, 0}));

    const Buffer* arena = cache.GetArena(first, first + 1);
    // The last block is inclusive: first and first + 1 name two blocks, which is why two entries
    // are filled in below.
    cache.EnsureResident(arena, first, first + 1);
    // The entries arrive by staging copies, and the lambda also reads the pages through a plain
    // pointer that waits for nothing. The recorded copies must therefore be finished before it
    // runs again.
    world.Settle();
    // An entry holds the device address of its block's first byte: the arena's own address plus
    // the distance of the block from the arena's guest start. With the arena starting at Page(17)
    // that distance is 5 * 16 KiB = 0x14000.
    const u64 expected = arena->BufferDeviceAddress() + (base - arena->CpuAddr());
    EXPECT_EQ(entries(), (std::array<u64, 4>{0, expected, expected + 16 * KiB, 0}));
}

// One lookup and where its answer must come from. The offsets lie 64 KiB apart and no size reaches
// the next one, so a page marked as GPU-written for one case can't change the outcome of another.
struct LookupCase {
    const char* name;
    u64 offset;       // in the test's arena page
    u32 size;
    ObtainBufferFlags flags;
    bool gpu_written; // the page was written by the GPU before
    // True if the range must be copied into the stream buffer, false if it must be a place in an
    // arena.
    bool stream;
};

TEST_F(WorldTest, SmallReadOnlyRangesComeFromTheStreamBufferAndTheRestFromArenas) {
    const VAddr base = Page(3);
    const LookupCase cases[] = {
        {"16 KiB read-only", 0x10000, 16384, ObtainBufferFlags::None, false, true},
        {"one byte more", 0x20000, 16385, ObtainBufferFlags::None, false, false},
        {"16 KiB that may not stream", 0x30000, 16384, ObtainBufferFlags::IgnoreStreamBuffer, false, false},
        {"256 bytes over a GPU-written page", 0x40000, 256, ObtainBufferFlags::None, true, false},
        {"nothing", 0x50000, 0, ObtainBufferFlags::None, false, true},
        {"a written range", 0x60000, 64, ObtainBufferFlags::IsWritten, false, false},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        const VAddr address = base + c.offset;
        if (c.gpu_written) {
            // Obtaining the range as written makes its page GPU-modified. The newest bytes are
            // then in the arena, and a copy streamed from guest memory would be stale, so even 256
            // read-only bytes must come from the arena.
            cache.ObtainBuffer(address, 4096, ObtainBufferFlags::IsWritten);
        }
        const auto [buffer, offset] = cache.ObtainBuffer(address, c.size, c.flags);
        if (c.stream) {
            EXPECT_EQ(buffer, &cache.GetStreamBuffer());
            // The position in the stream buffer depends on what was streamed before, so just its
            // alignment can be checked here. An arena offset is fixed by the guest address and is
            // compared exactly below.
            EXPECT_EQ(offset % world.instance.UniformMinAlignment(), 0u);
        } else {
            ASSERT_NE(buffer, &cache.GetStreamBuffer());
            // The arena starts at the 1 GiB boundary below the address, which makes the offset
            // within it equal to the case's offset within the page.
            EXPECT_EQ(buffer->CpuAddr(), base);
            EXPECT_EQ(offset, c.offset);
        }
    }
}

TEST_F(WorldTest, WrittenRangesUpToSixtyFourKibibytesAreKeptForTheFrameReadback) {
    const VAddr base = Page(4);
    // The cache is shared by the tests of the binary, so ranges that earlier tests wrote are taken
    // out and dropped first. Without this the exact comparison below would depend on the order of
    // the tests.
    cache.TakeFrameWritten();
    cache.ObtainBuffer(base, 64 * KiB, ObtainBufferFlags::IsWritten);
    // One byte over the limit: this range must be missing from the list taken next, though it is
    // still tracked as GPU-modified.
    cache.ObtainBuffer(base + MiB, 64 * KiB + 1, ObtainBufferFlags::IsWritten);
    EXPECT_EQ(cache.TakeFrameWritten(), (std::vector<std::pair<VAddr, u64>>{{base, 64 * KiB}}));
    EXPECT_EQ(world.textures.maybe_dirty.size(), 2u) << "both may leave images older than guest memory";
    // The byte at 64 KiB is the last one of the larger range and lies alone in its 17th page of 4
    // KiB. Being left out of the frame readback must not cut the tracked range short.
    EXPECT_TRUE(cache.GetMemoryTracker().IsRegionGpuModified(base + MiB + 64 * KiB, 1));
}

TEST(UploadPlan, GroupsOfAboutOneMebibyteAndThePathsBesideThem) {
    struct Case {
        u64 total;
        size_t count;
        bool pool_off;
        UploadPath path;
    };
    // The rows sit on both sides of the limits. With the pool, 1 MiB - 1 stays with small copies
    // and 1 MiB goes to groups, even as a single copy. Without it, 2 MiB in two copies is enough
    // for the parallel loop, while 1.5 MiB in four copies, or 3 MiB in one copy, stays serial.
    const Case cases[] = {
        {MiB - 1, 4, false, UploadPath::SmallCopies},  {MiB, 1, false, UploadPath::PoolGroups},
        {3 * MiB, 4, false, UploadPath::PoolGroups},   {3 * MiB, 4, true, UploadPath::ParallelLoop},
        {3 * MiB / 2, 4, true, UploadPath::Serial},    {3 * MiB, 1, true, UploadPath::Serial},
        {2 * MiB, 2, true, UploadPath::ParallelLoop},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BufferCache::ChooseUploadPath(c.total, c.count, c.pool_off), c.path)
            << c.total << " bytes in " << c.count << (c.pool_off ? " without" : " with") << " the pool";
    }
    // Runs the grouping over copies that differ in size alone and collects what the callback
    // receives. The pairs are half-open index ranges: {0, 2} covers copies 0 and 1.
    const auto groups = [](std::vector<u64> sizes) {
        std::vector<vk::BufferCopy> copies;
        for (const u64 size : sizes) {
            copies.push_back({0, 0, size});
        }
        std::vector<std::pair<size_t, size_t>> result;
        BufferCache::ForEachUploadGroup(copies, [&](size_t first, size_t last) { result.emplace_back(first, last); });
        return result;
    };
    using Groups = std::vector<std::pair<size_t, size_t>>;
    // Two copies of 768 KiB add up to 1536 KiB, which passes the limit and closes the group, so
    // four copies fall into two pairs.
    EXPECT_EQ(groups({768 * KiB, 768 * KiB, 768 * KiB, 768 * KiB}), (Groups{{0, 2}, {2, 4}}));
    EXPECT_EQ(groups({MiB, 1, 1}), (Groups{{0, 1}, {1, 3}})) << "a group closes once it passes 1 MiB - 1";
    // A sum of exactly 1 MiB - 1 has reached the limit but not passed it, so the group stays open
    // and takes the next byte too.
    EXPECT_EQ(groups({MiB - 1, 1}), (Groups{{0, 2}}));
    // With no copies the callback isn't called, not even for an empty group.
    EXPECT_EQ(groups({}), Groups{});
}

// Arena bytes left by an upload are the guest's, whichever copy path carried them. Unmapped guest
// memory reads as zero, so an arena range filled with a marker first must come back all zero.
TEST_F(WorldTest, EveryUploadPathLandsTheGuestBytesBeforeTheCopy) {
    struct Case {
        const char* name;
        u64 run_size; // four CPU-modified runs of this size, 4 KiB apart
        u64 toggles;
    };
    // The sizes follow the limits of the upload plan above. Four runs of 16 KiB are 64 KiB and
    // count as small; four of 768 KiB are 3 MiB and split into two groups of two; four of 384 KiB
    // are 1.5 MiB, which without the pool is too little for the parallel loop.
    const Case cases[] = {
        {"small copies on the recorder", 16 * KiB, 0},
        {"small copies on the pool", 16 * KiB, ToggleBits({AmdGpu::OptRecordedHostCopies})},
        {"two pool groups", 768 * KiB, 0},
        {"serial", 384 * KiB, ToggleBits({AmdGpu::OptCopyPoolUploads})},
        {"parallel loop", 768 * KiB, ToggleBits({AmdGpu::OptCopyPoolUploads})},
    };
    VAddr base = Page(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 span = 4 * (c.run_size + 4 * KiB);
        // This first lookup makes the range resident and takes care of pages not uploaded yet.
        // After it, the runs marked below are the only pages left for the measured upload to
        // carry.
        const auto [arena, offset] = cache.ObtainBuffer(base, static_cast<u32>(span), ObtainBufferFlags::IgnoreStreamBuffer);
        // The marker is recorded before the second lookup records its copies. If an upload path
        // got ahead of it, or skipped a run, 0xA5 would be left where zeros are expected.
        world.runtime.FillBuffer(*arena, offset, span, 0xA5A5A5A5);
        for (u64 run = 0; run < 4; ++run) {
            cache.GetMemoryTracker().MarkRegionAsCpuModified(base + run * (c.run_size + 4 * KiB), c.run_size);
        }
        // The toggles apply to the measured lookup alone. They are restored right after it, so
        // that reading the arena back and preparing the next case run under the saved settings.
        runtime_disabled_optimizations = saved_toggles | c.toggles;
        const u64 uploaded = KqStats::buffer_upload_bytes.load();
        cache.ObtainBuffer(base, static_cast<u32>(span), ObtainBufferFlags::IgnoreStreamBuffer);
        runtime_disabled_optimizations = saved_toggles;
        // The counter grows by the marked runs and not by the span: the 4 KiB gaps between them
        // are clean and must not be counted, let alone copied.
        EXPECT_EQ(KqStats::buffer_upload_bytes.load() - uploaded, 4 * c.run_size);
        const std::vector<u8> bytes = world.Read(*arena, offset, span);
        for (u64 run = 0; run < 4; ++run) {
            const u64 at = run * (c.run_size + 4 * KiB);
            EXPECT_EQ(std::count(bytes.begin() + at, bytes.begin() + at + c.run_size, 0), c.run_size) << run;
            EXPECT_EQ(bytes[at + c.run_size], 0xA5) << "the clean page between runs is not copied";
        }
        // The largest span is 4 * (768 + 4) KiB, about 3 MiB, so a step of 16 MiB gives the next
        // case pages that no earlier case has touched.
        base += 16 * MiB;
    }
}

TEST_F(WorldTest, SparseBindsTravelWithTheNextSubmissionWhichWaitsForThem) {
    const VAddr base = Page(6);
    cache.ObtainBuffer(base, 64 * KiB, ObtainBufferFlags::IgnoreStreamBuffer);
    // The buffer's device address is that of the arena's start. Since base is the first byte of
    // its arena page, this address stands for base itself, and gpu + 0x100 for base + 0x100.
    const u64 gpu = cache.ObtainBuffer(base, 1, ObtainBufferFlags::IgnoreStreamBuffer).first->BufferDeviceAddress();
    EXPECT_NE(cache.DescribeGpuAddress(gpu).find(", its bind not submitted yet"), std::string::npos);
    // The queue's counters run on across tests, so this test compares differences against a value
    // taken just before its own flush.
    const u32 binds = g_queue.bind_calls.load();
    world.scheduler.Flush();
    EXPECT_EQ(g_queue.bind_calls.load() - binds, 1u) << "one vkQueueBindSparse per submission";
    // The 64 KiB take four neighbouring blocks, which are bound as one range and not as four.
    EXPECT_EQ(g_queue.last_bind_ranges.load(), 1u);
    EXPECT_EQ(g_queue.last_waits.load(), 1u) << "the command buffer waits for the binds";
    const std::string described = cache.DescribeGpuAddress(gpu + 0x100);
    EXPECT_TRUE(described.starts_with(fmt::format("buffer cache: guest address {:#x} in arena ", base + 0x100)))
        << described;
    // For Page(6) the block number is 6 * 65536 = 393216; the extra 0x100 bytes do not reach the
    // next block.
    EXPECT_TRUE(described.ends_with(fmt::format("; block {} resident", (base + 0x100) >> 14))) << described;
    // The device-loss report's address lookup names the arena and asks the cache.
    testing::internal::CaptureStdout();
    // The lookup prints to standard output, which is why the output is captured around it. The
    // cache's sentence must appear in the report word for word, indented and on a line of its own.
    Vulkan::Breadcrumbs::AddressLog::Describe(gpu + 0x100, 0);
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_NE(report.find(fmt::format(" (guest {:#x}) (", base)), std::string::npos) << report;
    EXPECT_NE(report.find("    " + described + "\n"), std::string::npos) << report;

    world.scheduler.Flush();
    EXPECT_EQ(g_queue.last_waits.load(), 0u) << "no pending binds: no extra wait";
    EXPECT_EQ(g_queue.bind_calls.load() - binds, 1u);

    // Blocks already resident need nothing: no memory, no bind, no page-table write.
    const u64 backed = cache.ArenaBackedBytes();
    // The last block is inclusive, hence the - 1: 64 KiB end in block 393219. Without it the call
    // would name block 393220, which is not resident, and the unchanged totals below would no
    // longer hold.
    cache.EnsureResident(cache.ObtainBuffer(base, 1, ObtainBufferFlags::IgnoreStreamBuffer).first, base >> 14,
                         (base + 64 * KiB - 1) >> 14);
    EXPECT_EQ(cache.ArenaBackedBytes(), backed);
    world.scheduler.Flush();
    EXPECT_EQ(g_queue.bind_calls.load() - binds, 1u);
    const std::string nowhere = cache.DescribeGpuAddress(0x10);
    EXPECT_TRUE(nowhere.starts_with("buffer cache: not in any of its ") && nowhere.ends_with(" arenas")) << nowhere;
}

TEST_F(WorldTest, AMergedArenaKeepsTheFirstArenasBytesThroughItsRebinds) {
    const VAddr boundary = Page(8);
    // The first range lies wholly in the arena page below the boundary, so the lookup creates an
    // ordinary 1 GiB arena for Page(7).
    const VAddr first = boundary - 64 * KiB;
    testing::internal::CaptureStdout();
    const auto [old_arena, old_offset] = cache.ObtainBuffer(first, 32 * KiB, ObtainBufferFlags::IgnoreStreamBuffer);
    std::vector<u8> pattern(32 * KiB);
    // The byte counter wraps after 255, so the pattern repeats with a period of 256 bytes. It
    // differs from the zeros that unmapped guest memory would give if the range were uploaded
    // again.
    std::iota(pattern.begin(), pattern.end(), u8{7});
    world.Write(*old_arena, old_offset, pattern);
    // Finishes the write before the merge begins. From here on the pattern exists in the old
    // arena's memory alone, and guest memory can't supply it a second time.
    world.Settle();

    // Reaches 16 KiB to either side of the boundary and so needs both arena pages. It starts 16
    // KiB after the pattern ends, so a correct pattern in the merged arena comes from the merge
    // and not from this lookup's own upload.
    const auto [merged, merged_offset] =
        cache.ObtainBuffer(boundary - 16 * KiB, 32 * KiB, ObtainBufferFlags::IgnoreStreamBuffer);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(merged, old_arena);
    EXPECT_EQ(merged->CpuAddr(), Page(7));
    EXPECT_EQ(merged->SizeBytes(), 2 * GiB);
    EXPECT_NE(out.find(fmt::format("guest {:#x}..{:#x} at GPU", Page(7), Page(8))), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("guest {:#x}..{:#x} at GPU", Page(7), Page(9))), std::string::npos) << out;
    EXPECT_NE(out.find(" (two arenas merged)\n"), std::string::npos) << out;

    // Offsets change with the arena's start: in the merged arena, which begins at Page(7), the
    // pattern lies at 1 GiB - 64 KiB.
    EXPECT_EQ(world.Read(*merged, first - Page(7), pattern.size()), pattern);
    // The replaced arena still answers to its old device address, so a fault reported at an
    // address taken before the merge can be traced to its guest memory.
    EXPECT_NE(cache.DescribeGpuAddress(old_arena->BufferDeviceAddress() + old_offset).find(" (replaced by a merged arena)"),
              std::string::npos);
    EXPECT_EQ(cache.DescribeGpuAddress(merged->BufferDeviceAddress() + merged_offset).find("replaced"),
              std::string::npos);
}

TEST_F(WorldTest, ArenasPastTheSparseAddressSpaceAreNamedOnce) {
    testing::internal::CaptureStdout();
    // The warning is given once for the life of the cache, and other tests may already have pushed
    // it past the limit. In that case the loop below does nothing and no new line may appear.
    const bool passed_before = cache.ArenaAddressSpaceBytes() > world.instance.SparseAddressSpaceSize();
    // Each turn touches a single byte of a new arena page. That is enough to reserve a whole arena
    // of address space while backing very little of it with memory.
    for (u64 page = 20; cache.ArenaAddressSpaceBytes() <= world.instance.SparseAddressSpaceSize(); ++page) {
        cache.ObtainBuffer(Page(page), 1, ObtainBufferFlags::IgnoreStreamBuffer);
    }
    // One more arena beyond the limit, to see that the warning isn't repeated.
    cache.ObtainBuffer(Page(40), 1, ObtainBufferFlags::IgnoreStreamBuffer);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "more than the device's " +
                             std::to_string(world.instance.SparseAddressSpaceSize() >> 20) + " MiB\n";
    EXPECT_EQ(out.find(line) != std::string::npos, !passed_before) << out;
    // Equal first and last positions mean at most one occurrence. The comparison also holds when
    // the line is absent, since both searches then return npos.
    EXPECT_EQ(out.find(line), out.rfind(line)) << "said once";
}

TEST_F(WorldTest, RangesPastTheAddressSpaceAreCutToIt) {
    const VAddr end = u64{1} << 40;
    // Just the first 16 KiB of the 64 KiB lie below 2^40. The lookup is served from the last arena
    // page, whose start is 2^40 - 1 GiB, and that gives the offset checked below.
    const auto [arena, offset] = cache.ObtainBuffer(end - 16 * KiB, 64 * KiB, ObtainBufferFlags::IgnoreStreamBuffer);
    EXPECT_EQ(arena->CpuAddr() + arena->SizeBytes(), end);
    EXPECT_EQ(offset, GiB - 16 * KiB);
    // The flag asks for an arena, but this range begins past the end of the address space, so the
    // stream buffer is the answer in spite of it.
    const auto [beyond, beyond_offset] = cache.ObtainBuffer(end + 4096, 64, ObtainBufferFlags::IgnoreStreamBuffer);
    EXPECT_EQ(beyond, &cache.GetStreamBuffer()) << "nothing past 2^40 can live in an arena";
}

// Metadata fills by sample count, the tiled mips that fit in the arena, and the miss cache.
TEST_F(WorldTest, TexelBuffersOverImagesAndMetadataAreFilledFromThem) {
    const VAddr base = Page(9) + 4 * MiB;
    struct MetaCase {
        VideoCore::MetaType type;
        u32 samples;
        u32 value;
    };
    // The value depends on the kind of metadata and, for CMask, on the sample count. Three samples
    // have no value of their own and must give zero.
    const MetaCase metas[] = {
        {VideoCore::MetaType::CMask, 1, 0xFFFFFFFF}, {VideoCore::MetaType::CMask, 2, 0xDDDDDDDD},
        {VideoCore::MetaType::CMask, 4, 0xEEEEEEEE}, {VideoCore::MetaType::CMask, 8, 0xFFFFFFFF},
        {VideoCore::MetaType::CMask, 3, 0},          {VideoCore::MetaType::HTile, 1, 15},
    };
    for (size_t i = 0; i < std::size(metas); ++i) {
        const VAddr address = base + i * 64 * KiB;
        // Registers the address with the texture-cache double as metadata. The addresses are 64
        // KiB apart, so the 1 KiB filled for one case doesn't reach the next.
        world.textures.metas[address] = {metas[i].type, metas[i].samples};
        const auto [arena, offset] = cache.ObtainBuffer(address, 1024, ObtainBufferFlags::IsTexelBuffer |
                                                                           ObtainBufferFlags::IgnoreStreamBuffer);
        const std::vector<u32> words = world.ReadWords(*arena, offset, 256);
        EXPECT_EQ(std::count(words.begin(), words.end(), metas[i].value), 256) << i;
    }
    EXPECT_EQ(world.textures.finds, 0u) << "metadata answers before any image search";

    // No image: the answer is remembered until the registry changes.
    const VAddr plain = base + 2 * MiB;
    const auto texel = ObtainBufferFlags::IsTexelBuffer | ObtainBufferFlags::IgnoreStreamBuffer;
    cache.ObtainBuffer(plain, 4096, texel);
    cache.ObtainBuffer(plain, 4096, texel);
    // Two equal lookups cost one search, because the second is answered by the remembered miss.
    EXPECT_EQ(world.textures.finds, 1u);
    runtime_disabled_optimizations = saved_toggles | AmdGpu::ToggleBit(AmdGpu::OptImageMissCache);
    cache.ObtainBuffer(plain, 4096, texel);
    EXPECT_EQ(world.textures.finds, 2u) << "the miss cache switched off";
    runtime_disabled_optimizations = saved_toggles;
    // A changed generation stands for a changed set of images. A remembered miss may then be
    // wrong, so the next lookup has to search again.
    ++world.textures.generation;
    cache.ObtainBuffer(plain, 4096, texel);
    EXPECT_EQ(world.textures.finds, 3u);

    // A three-mip image at the end of an arena whose last mip lies past the arena's end.
    Common::SlotVector<VideoCore::ImageView> views{1};
    VideoCore::ImageInfo info;
    info.type = AmdGpu::ImageType::Color2D;
    info.size = {64, 64, 1};
    info.resources = {3, 1};
    // Mips 0 and 1 take 64 KiB + 16 KiB = 80 KiB and end exactly at the arena's end. Mip 2 starts
    // at offset 80 KiB, which is already in Page(10), so two copies are expected and not three.
    const VAddr image_address = Page(10) - 80 * KiB;
    info.guest_address = image_address;
    info.mips_layout[0] = {64 * KiB, 64, 64, 0};
    info.mips_layout[1] = {16 * KiB, 32, 32, static_cast<u32>(64 * KiB)};
    info.mips_layout[2] = {4 * KiB, 16, 16, static_cast<u32>(80 * KiB)};
    VideoCore::Image image{world.instance, world.runtime, views, info};
    world.textures.image = &image;
    const auto [arena, offset] = cache.ObtainBuffer(image_address, static_cast<u32>(80 * KiB), texel);
    ASSERT_EQ(world.textures.tiled.size(), 2u);
    // The arena offset of the image is handed over separately, while the copies' own offsets count
    // from the image's start. That is why mip 1 has a bufferOffset of 64 KiB wherever the image
    // lies.
    EXPECT_EQ(world.textures.tiled_offset, offset);
    EXPECT_EQ(world.textures.tiled[1].bufferOffset, 64 * KiB);
    EXPECT_EQ(world.textures.tiled[1].imageExtent, (vk::Extent3D{32, 32, 1}));
    EXPECT_EQ(world.textures.tiled[1].imageSubresource.mipLevel, 1u);
    EXPECT_EQ(world.textures.touches, 1u);

    // A texel buffer that starts inside the image is served from the guest's bytes.
    world.textures.tiled.clear();
    // The start is 256 bytes past the image's address, so the tiled path can't serve it and no
    // copy may be recorded.
    cache.ObtainBuffer(image_address + 256, 4096, texel);
    EXPECT_TRUE(world.textures.tiled.empty());
    // The double holds a pointer to an image on this test's stack, so it must be cleared before
    // the image goes out of scope.
    world.textures.image = nullptr;
}

// Sets the fault-buffer bits of the given sparse pages (on top of what is there: the buffer is
// clear between scans).
void SetFaultBits(World& world, VideoCore::Buffer& fault_buffer, std::span<const u64> pages) {
    // The list must be non-empty and ascending, because its first and last pages decide which
    // words are written. Whole words are replaced, including those between listed pages. Pages 5,
    // 6 and 9 all fall in word 0 and give 0x20 + 0x40 + 0x200 = 0x260.
    const u64 first_word = pages.front() / 32;
    const u64 last_word = pages.back() / 32;
    std::vector<u32> words(last_word - first_word + 1);
    for (const u64 page : pages) {
        words[page / 32 - first_word] |= 1u << (page % 32);
    }
    world.Write(fault_buffer, first_word * 4,
                std::span{reinterpret_cast<const u8*>(words.data()), words.size() * sizeof(u32)});
}

TEST_F(WorldTest, AScanObtainsEachRunOfMissedPagesOnce) {
    auto& faults = cache.GetFaultManager();
    // Pages 5 and 6 are neighbours and must be obtained as one run; page 9 stands apart and forms
    // a second run.
    const std::array<u64, 3> pages{5, 6, 9};
    SetFaultBits(world, cache.GetFaultBuffer(), pages);
    faults.ProcessFaultBuffer();
    world.Settle();
    EXPECT_EQ(faults.LastFaultCount(), 3u);
    std::vector<std::pair<VAddr, VAddr>> runs;
    faults.LastFaultRanges().ForEach([&](VAddr start, VAddr end) { runs.emplace_back(start, end); });
    EXPECT_EQ(runs, (std::vector<std::pair<VAddr, VAddr>>{{5 * 16 * KiB, 7 * 16 * KiB}, {9 * 16 * KiB, 10 * 16 * KiB}}));
    // Blocks 4, 7, 8 and 10 border on the runs or lie between them. They must stay out, which
    // shows that the scan does not round its ranges outwards.
    for (u64 block = 4; block <= 10; ++block) {
        EXPECT_EQ(cache.IsBlockResident(block), block == 5 || block == 6 || block == 9) << block;
    }
    const std::vector<u64> table =
        [&] {
            const std::vector<u8> bytes = world.Read(cache.GetBdaPageTableBuffer(), 9 * 8, 8);
            std::vector<u64> entries(1);
            std::memcpy(entries.data(), bytes.data(), 8);
            return entries;
        }();
    // A read-only range of 16 KiB is small enough for the stream buffer in an ordinary lookup. The
    // scan has to avoid that, since a shader reading by address finds just what has a page-table
    // entry.
    EXPECT_NE(table[0], 0u) << "a single missed page is made resident, not streamed";

    // Nothing set: the next scan obtains nothing.
    faults.ProcessFaultBuffer();
    world.Settle();
    // The bits set above are gone although nothing but the first scan ran in between, so scanning
    // also clears what it has read.
    EXPECT_EQ(faults.LastFaultCount(), 0u);
    EXPECT_TRUE(faults.LastFaultRanges().Empty());
}

TEST_F(WorldTest, AScanKeepsTheFirstThousandTwentyThreePagesAndClearsEveryBit) {
    auto& faults = cache.GetFaultManager();
    std::vector<u64> pages(1500);
    // Starts at page 2048, the first bit of word 64, and runs on without gaps to page 3547.
    std::iota(pages.begin(), pages.end(), u64{32 * 64});
    SetFaultBits(world, cache.GetFaultBuffer(), pages);
    faults.ProcessFaultBuffer();
    world.Settle();
    // The count may go beyond what the scan can list: 1500 pages are missed and 1023 are obtained.
    // It therefore can't be used as the number of pages made resident.
    EXPECT_GE(faults.LastFaultCount(), 1024u);
    u64 obtained = 0;
    faults.LastFaultRanges().ForEach([&](VAddr start, VAddr end) {
        obtained += (end - start) / (16 * KiB);
        EXPECT_GE(start, pages.front() * 16 * KiB);
        EXPECT_LE(end, (pages.back() + 1) * 16 * KiB);
    });
    EXPECT_EQ(obtained, 1023u);
    // Page 2048 has its bit at byte 2048 / 8 = 256. Reading 1500 / 32 + 1 = 47 words covers 1504
    // bits, enough for the 1500 that were set, including those that found no room in the list.
    const std::vector<u32> words = world.ReadWords(cache.GetFaultBuffer(), pages.front() / 8, 1500 / 32 + 1);
    EXPECT_EQ(std::count(words.begin(), words.end(), 0u), static_cast<long>(words.size()));
}

// Shaders that read guest memory by address: every resident range is brought up to date at once,
// and the next end of a submission scans the fault buffer; a submission without such shaders does not.
TEST_F(WorldTest, DirectMemoryAccessSyncsResidentRangesAndScansAtTheNextTick) {
    auto& faults = cache.GetFaultManager();
    const VAddr base = Page(12);
    cache.ObtainBuffer(base, 64 * KiB, ObtainBufferFlags::IgnoreStreamBuffer);
    // Resident blocks of earlier lookups may hold pages never uploaded: a first pass takes them.
    cache.SynchronizeDmaBuffers();
    // Uses up the scan that the synchronisation above has asked for. Otherwise the next tick would
    // still scan, and the check that no scan takes place would fail.
    cache.TickFrame();
    world.Settle();
    // The first block after the 64 KiB that were obtained, so it belongs to the same arena but is
    // not resident yet.
    const u64 missed_page = (base + 64 * KiB) >> 14;
    const std::array<u64, 1> pages{missed_page};
    SetFaultBits(world, cache.GetFaultBuffer(), pages);
    world.Settle();

    cache.TickFrame();
    world.Settle();
    EXPECT_FALSE(cache.IsBlockResident(missed_page)) << "no direct access since the last tick: no scan";

    cache.GetMemoryTracker().MarkRegionAsCpuModified(base + 8 * KiB, 4 * KiB);
    const u64 uploaded = KqStats::buffer_upload_bytes.load();
    // Does two things the test relies on: it uploads the one page marked above, and it makes the
    // next TickFrame scan the fault buffer. The bit set earlier is still waiting there, as the
    // tick in between left it alone.
    cache.SynchronizeDmaBuffers();
    EXPECT_EQ(KqStats::buffer_upload_bytes.load() - uploaded, 4 * KiB);
    cache.TickFrame();
    world.Settle();
    EXPECT_TRUE(cache.IsBlockResident(missed_page));
    EXPECT_EQ(faults.LastFaultCount(), 1u);
}

// Eight scans in flight, the first held on the GPU by a semaphore only the host signals: the
// ninth must wait for it, and only then reuses its area.
TEST_F(WorldTest, TheNinthScanWaitsForTheFirst) {
    auto& faults = cache.GetFaultManager();
    // Earlier scans must have completed, so that the eight started below are the ones that fill
    // all areas.
    world.Settle();
    Vulkan::Semaphore blocker{world.instance};
    faults.ProcessFaultBuffer();
    Vulkan::SubmitInfo held{};
    // The submission holding the first scan can't start until the semaphore reaches 1, and nothing
    // but the helper thread below brings it there.
    held.AddWait(blocker.Handle(), 1);
    world.scheduler.Flush(held);
    // Seven more scans after the held one make eight. A flush after each puts them in submissions
    // of their own.
    for (int scan = 1; scan < 8; ++scan) {
        faults.ProcessFaultBuffer();
        world.scheduler.Flush();
    }
    std::atomic<bool> signalled{false};
    std::jthread release{[&] {
        // The pause gives the main thread time to reach the ninth scan. The flag is set before the
        // semaphore is signalled, so a scan that really waited can't return and find it still
        // false.
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
        signalled = true;
        ASSERT_EQ(world.instance.GetDevice().signalSemaphore({.semaphore = blocker.Handle(), .value = 1}),
                  vk::Result::eSuccess);
    }};
    const u64 waits = KqStats::site_waits[3].load();
    faults.ProcessFaultBuffer();
    EXPECT_TRUE(signalled.load()) << "the ninth scan returned before the first one's tick completed";
    EXPECT_EQ(KqStats::site_waits[3].load() - waits, 1u);
    // The thread uses the semaphore, and so does the held submission. Joining and then settling
    // ends both uses before the semaphore is destroyed.
    release.join();
    world.Settle();
}

// A new fault buffer holds no stale bits: the first scan of a new manager obtains nothing. The
// buffer is small enough that the driver may hand it memory a buffer full of ones just gave back.
TEST_F(WorldTest, AFreshFaultManagerObtainsNothingAtItsFirstScan) {
    // 2^19 pages at one bit each make a fault buffer of 64 KiB, far below the 8 MiB of the cache's
    // own.
    constexpr u64 pages = u64{1} << 19;
    {
        // The inner scope matters: this buffer has to be destroyed before the new manager
        // allocates, or its memory could not be handed on. Settling first makes sure that the fill
        // has run and that the GPU is done with the buffer.
        Buffer dirty{world.instance, 0, pages / 8, MemoryType::DeviceLocal, "dirty"};
        world.runtime.FillBuffer(dirty, 0, VK_WHOLE_SIZE, 0xFFFFFFFF);
        world.Settle();
    }
    VideoCore::FaultManager fresh{world.instance, world.scheduler, cache, cache.GetSparsePageShift(), pages};
    fresh.ProcessFaultBuffer();
    world.Settle();
    EXPECT_EQ(fresh.LastFaultCount(), 0u);
    EXPECT_TRUE(fresh.LastFaultRanges().Empty());
}

using WorldDeathTest = WorldTest;

TEST_F(WorldDeathTest, AFailedSparseBindStopsWithItsResultAndCount) {
    // In this style the child process starts the binary afresh and runs the test from its
    // beginning, instead of continuing from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so the failing bind result set there doesn't reach the
    // parent's queue. The lookup just queues the bind; the flush carries it out and meets the
    // error. Its 64 bytes need one block, hence the count of 1.
    EXPECT_DEATH(
        {
            g_queue.bind_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
            cache.ObtainBuffer(Page(11), 64, ObtainBufferFlags::IgnoreStreamBuffer);
            world.scheduler.Flush();
        },
        "Sparse binding of 1 ranges failed: vk::Result=ErrorOutOfDeviceMemory");
}

// Guest memory of the runtime's memory manager, protected by the page manager and read by a
// shader through the device-address page table.
class GuestBufferTest : public GuestWorldTest {
protected:
    World& TheTestWorld() override {
        return TheWorld();
    }

    // The words at [guest, guest + 4 count) as a compute shader reads them by address.
    std::vector<u32> ReadByAddress(VAddr guest, u32 count) {
        // Goes through the page table and asks the cache for nothing, so the range must be
        // resident and up to date beforehand. A block without an entry yields 0xDEADBEEF instead
        // of guest data.
        const vk::Device device = world->instance.GetDevice();
        Buffer results{world->instance, 0, count * 4u, MemoryType::HostCached, "read by address"};
        // The size is that of the constants struct below: three 64-bit addresses and two 32-bit
        // numbers, 24 + 8 = 32 bytes. The struct's order and size have to stay in step with the
        // shader.
        const vk::PushConstantRange push{.stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = 32};
        const vk::UniquePipelineLayout layout =
            Vulkan::Check(device.createPipelineLayoutUnique({.pushConstantRangeCount = 1, .pPushConstantRanges = &push}));
        const vk::ShaderModule module = Vulkan::CompileSPV(read_by_address_cs, device);
        auto [result, pipeline] = device.createComputePipelineUnique(
            {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
                 .layout = *layout});
        // A shader module is needed only while the pipeline is being created, so it can go right
        // away, before the result is looked at.
        device.destroyShaderModule(module);
        EXPECT_EQ(result, vk::Result::eSuccess);
        struct {
            u64 page_table;
            u64 guest;
            u64 results;
            u32 block_shift;
            u32 count;
        } constants{world->cache->GetBdaPageTableBuffer().BufferDeviceAddress(), guest, results.BufferDeviceAddress(),
                    world->cache->GetSparsePageShift(), count};
        // Barriers the runtime has held back must be recorded ahead of the commands added by hand
        // below, which the runtime doesn't know about.
        world->runtime.FlushBarriers();
        const vk::CommandBuffer cmdbuf = world->scheduler.CommandBuffer();
        // Uploads and page-table updates recorded earlier in the command buffer are memory writes.
        // Without this barrier the shader could read an arena or a table entry before its write
        // has become visible.
        const vk::MemoryBarrier2 before{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                        .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                        .dstAccessMask = vk::AccessFlagBits2::eShaderRead};
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &before});
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmdbuf.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants), &constants);
        // Rounds up to groups of 64 words: 16384 words take 256 groups, and a single word still
        // takes one.
        cmdbuf.dispatch((count + 63) / 64, 1, 1);
        // The pipeline, its layout and the result buffer are locals of this function, so the GPU
        // must have finished with them before it returns, besides having written the results.
        world->scheduler.Finish();
        // The results lie in cached host memory, which may not be coherent with the GPU's writes
        // until it is invalidated.
        results.Invalidate(0, count * 4u);
        std::vector<u32> words(count);
        std::memcpy(words.data(), results.MappedData().data(), count * 4u);
        return words;
    }
};

TEST_F(GuestBufferTest, AShaderSeesTheGuestsBytesUploadedOncePerCpuChange) {
    constexpr u64 size = 64 * KiB;
    const VAddr base = MapFlexible(kFixedBase + Page(2), size);
    // Tells the page manager about the mapping before the first lookup, so that it can protect
    // these pages once they have been uploaded.
    world->pages->OnGpuMap(base, size);
    auto* words = reinterpret_cast<u32*>(base);
    for (u32 i = 0; i < size / 4; ++i) {
        // The factor is odd, so the products differ for all indices even after wrapping at 2^32. A
        // page or word landing in the wrong place would therefore show up. Word 0 is 0.
        words[i] = i * 2654435761u;
    }
    const u32 count = size / 4;

    const u64 before = KqStats::buffer_upload_bytes.load();
    world->cache->ObtainBuffer(base, size, ObtainBufferFlags::IgnoreStreamBuffer);
    EXPECT_EQ(KqStats::buffer_upload_bytes.load() - before, size);
    std::vector<u32> seen = ReadByAddress(base, count);
    for (u32 i = 0; i < count; ++i) {
        ASSERT_EQ(seen[i], i * 2654435761u) << i;
    }
    // The write permission is gone from the shared mapping, and this is what turns the next guest
    // write into a fault the tracker can see.
    EXPECT_EQ(Perms(base), "r--s") << "uploaded pages are watched";

    world->cache->ObtainBuffer(base, size, ObtainBufferFlags::IgnoreStreamBuffer);
    EXPECT_EQ(KqStats::buffer_upload_bytes.load() - before, size) << "unchanged pages are not uploaded again";

    // A guest write faults into the tracker; the next use uploads that page alone.
    OnGuestThread([&] { *reinterpret_cast<volatile u32*>(base + 5 * 4096 + 12) = 0xC0FFEE; });
    EXPECT_EQ(world->rasterizer.Calls().back().address, base + 5 * 4096 + 12);
    world->cache->ObtainBuffer(base, size, ObtainBufferFlags::IgnoreStreamBuffer);
    EXPECT_EQ(KqStats::buffer_upload_bytes.load() - before, size + 4096);
    seen = ReadByAddress(base, count);
    // Byte 5 * 4096 + 12 = 20492 is word 5123. Word 0 is checked as well, to see that the upload
    // of one page left the others as they were.
    EXPECT_EQ(seen[(5 * 4096 + 12) / 4], 0xC0FFEEu);
    EXPECT_EQ(seen[0], 0u);

    // A shader's view of a block the cache never made resident is an empty page-table entry.
    EXPECT_EQ(ReadByAddress(base + 4 * GiB, 1)[0], 0xDEADBEEFu);
}

TEST_F(GuestBufferTest, StreamCopiesAndImageStagingCarryTheGuestsBytes) {
    constexpr u64 size = 3 * MiB;
    const VAddr base = MapFlexible(kFixedBase + Page(3), size);
    for (u64 i = 0; i < size; ++i) {
        // A byte's value follows from its distance to base, so the lambda below can work out what
        // to expect for any sub-range. At base + 100 it is 703 modulo 256, which is 0xBF.
        reinterpret_cast<u8*>(base)[i] = static_cast<u8>(i * 7 + 3);
    }
    const auto expect_bytes = [&](std::pair<const Buffer*, u64> where, VAddr address, u64 bytes) {
        const std::vector<u8> data = world->Read(*where.first, where.second, bytes);
        for (u64 i = 0; i < bytes; ++i) {
            ASSERT_EQ(data[i], static_cast<u8>((address - base + i) * 7 + 3)) << i;
        }
    };
    // The same lookup with the default settings and with either of two optimizations switched off.
    // Each way must deliver the same bytes, from a start that isn't aligned, and still out of the
    // stream buffer.
    for (const u64 toggles : {u64{0}, ToggleBits({AmdGpu::OptStreamReserve}), ToggleBits({AmdGpu::OptRecordedHostCopies})}) {
        runtime_disabled_optimizations = toggles;
        expect_bytes(world->cache->ObtainBuffer(base + 100, 4096, ObtainBufferFlags::None), base + 100, 4096);
        EXPECT_EQ(world->cache->ObtainBuffer(base + 100, 4096, ObtainBufferFlags::None).first,
                  &world->cache->GetStreamBuffer());
    }
    for (const u64 toggles : {u64{0}, ToggleBits({AmdGpu::OptCopyPoolUploads})}) {
        runtime_disabled_optimizations = toggles;
        expect_bytes(world->cache->ObtainBufferForImage(base + 64, 64 * KiB), base + 64, 64 * KiB);
        // Nearly 3 MiB, well above the 1 MiB limit of the upload plan, where the 64 KiB request
        // before it is far below. With and without the pool this covers large and small staging
        // copies.
        expect_bytes(world->cache->ObtainBufferForImage(base, size - 64), base, size - 64);
    }
    runtime_disabled_optimizations = 0;
}

} // namespace

TEST(FaultWindow, TheEnvironmentValueIsKibibytesRoundedToAPowerOfTwoUpToOneMebibyte) {
    // Values are KiB: 100 rounds up to 128 and 513 to 1024, while 5000 is held at 1 MiB. Zero
    // gives the smallest window, one 4 KiB page. An unset variable and one that isn't a number
    // both fall back to 256 KiB.
    const struct {
        const char* value;
        u64 window;
    } cases[] = {
        {nullptr, 256 * KiB}, {"100", 128 * KiB}, {"0", 4 * KiB},  {"4", 4 * KiB},
        {"5", 8 * KiB},       {"513", MiB},       {"5000", MiB},   {"junk", 256 * KiB},
    };
    for (const auto& c : cases) {
        // Streaming a null char pointer is not allowed, so the unset case needs a text of its own
        // in the message.
        EXPECT_EQ(BufferCache::FaultWindowBytes(c.value), c.window) << (c.value ? c.value : "unset");
    }
}

TEST_F(GuestBufferTest, AWriteFaultOpensItsWholeWindowExceptGpuModifiedPages) {
    constexpr u64 size = MiB;
    const VAddr base = MapFlexible(kFixedBase + Page(6), size);
    world->pages->OnGpuMap(base, size);
    BufferCache& cache = *world->cache;
    cache.ObtainBuffer(base, size, ObtainBufferFlags::IgnoreStreamBuffer);
    ASSERT_FALSE(cache.IsRegionCpuModified(base, size)) << "uploaded pages are clean";

    // A GPU copy marks one page of the coming window.
    world->textures.maybe_dirty.clear();
    const VAddr gpu_page = base + 0x50000;
    cache.MarkRegionAsGpuModified(gpu_page, 4096);
    EXPECT_EQ(world->textures.maybe_dirty, (std::vector<std::pair<VAddr, u64>>{{gpu_page, 4096}}));
    EXPECT_TRUE(cache.IsRegionGpuModified(gpu_page + 100, 1));
    EXPECT_FALSE(cache.IsRegionGpuModified(gpu_page + 4096, 4096));
    // An empty range is not GPU-modified, even when it starts on a page that is.
    EXPECT_FALSE(cache.IsRegionGpuModified(gpu_page, 0));

    // With the toggle set the fault stays a single page.
    const VAddr fault = base + 0x45678;
    const u64 saved = runtime_disabled_optimizations.load();
    runtime_disabled_optimizations = ToggleBits({16});
    // The write itself marks its own page through the fault. The call that follows would open the
    // rest of the window, but with the toggle set it must leave the next page clean.
    OnGuestThread([&] { *reinterpret_cast<volatile u32*>(fault) = 1; });
    cache.ExtendWriteFault(fault);
    runtime_disabled_optimizations = saved;
    EXPECT_TRUE(cache.IsRegionCpuModified(fault, 1));
    EXPECT_FALSE(cache.IsRegionCpuModified(fault + 4096, 1));

    // The default window is 256 KiB, aligned: [0x40000, 0x80000) of the map.
    cache.ExtendWriteFault(fault);
    // Walks the 64 pages of the window. 63 of them must now belong to the CPU; the one written by
    // the GPU is left out, because giving it up would lose the newest bytes.
    for (u64 offset = 0x40000; offset < 0x80000; offset += 4096) {
        if (base + offset == gpu_page) {
            EXPECT_FALSE(cache.IsRegionCpuModified(gpu_page, 4096)) << "GPU data is not given up";
            EXPECT_TRUE(cache.IsRegionGpuModified(gpu_page, 4096));
            continue;
        }
        ASSERT_TRUE(cache.IsRegionCpuModified(base + offset, 1)) << std::hex << offset;
    }
    EXPECT_FALSE(cache.IsRegionCpuModified(base + 0x3F000, 4096));
    EXPECT_FALSE(cache.IsRegionCpuModified(base + 0x80000, 4096));

    // The rest of the window takes writes without faulting; the page past it still faults.
    const size_t calls = world->rasterizer.Calls().size();
    // Covers the second half of the window, 0x60000 to 0x80000, and so keeps clear of the
    // GPU-modified page at 0x50000. The number of recorded faults must not change.
    OnGuestThread([&] { std::memset(reinterpret_cast<void*>(base + 0x60000), 7, 0x20000); });
    EXPECT_EQ(world->rasterizer.Calls().size(), calls);
    OnGuestThread([&] { *reinterpret_cast<volatile u32*>(base + 0x80000) = 2; });
    EXPECT_EQ(world->rasterizer.Calls().size(), calls + 1);

    // Unmarking hands the page back to the CPU and leaves the cache's ranges.
    cache.UnmarkRegionAsGpuModified(gpu_page, 4096, true);
    EXPECT_FALSE(cache.IsRegionGpuModified(gpu_page, 4096));
    EXPECT_TRUE(cache.IsRegionCpuModified(gpu_page, 4096));
}

TEST_F(WorldTest, FaultsInRegionsTheTrackerNeverMadeChangeNothing) {
    const VAddr address = Page(200) + 0x12345678;
    cache.ExtendWriteFault(address);
    // Clears the low 18 bits to get the start of the 256 KiB window around the address, here
    // offset 0x12340000 of the arena page, and checks the window as a whole.
    EXPECT_FALSE(cache.IsRegionCpuModified(address & ~u64{0x3FFFF}, 256 * KiB));
    EXPECT_FALSE(cache.IsRegionGpuModified(address & ~u64{0x3FFFF}, 256 * KiB));
}

TEST_F(GuestBufferTest, DownloadsBringTheGpusBytesBackAndEndTheGpuModifiedState) {
    constexpr u64 size = 64 * KiB;
    const VAddr base = MapFlexible(kFixedBase + Page(13), size);
    world->pages->OnGpuMap(base, size);
    std::memset(reinterpret_cast<void*>(base), 0x11, size);
    BufferCache& cache = *world->cache;
    // The second pass uses another byte value, so leftovers of the first can't pass for its
    // result.
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async);
        // The GPU writes [0x1010, 0x3010) of the range; only those bytes come back.
        const auto [arena, offset] = cache.ObtainBuffer(base + 0x1010, 0x2000, ObtainBufferFlags::IsWritten);
        ASSERT_TRUE(cache.IsRegionGpuModified(base + 0x1000, 1));
        const std::vector<u8> gpu(0x2000, async ? 0xB2 : 0xA1);
        world->Write(*arena, offset, gpu);
        cache.DownloadMemory(arena, base, size, true, async);
        // An asynchronous download has merely been recorded when the call returns. The guest's
        // bytes can be checked once the GPU work has been settled.
        if (async) {
            world->Settle();
        }
        const auto* bytes = reinterpret_cast<const u8*>(base);
        EXPECT_EQ(bytes[0x100F], 0x11);
        EXPECT_EQ(bytes[0x1010], gpu[0]);
        EXPECT_EQ(bytes[0x300F], gpu[0]);
        EXPECT_EQ(bytes[0x3010], 0x11);
        EXPECT_FALSE(cache.IsRegionGpuModified(base, size));
        EXPECT_TRUE(cache.IsRegionCpuModified(base + 0x2000, 1)) << "a write download leaves the range to the CPU";
        // Puts the old contents back for the next pass, so that the bytes just outside the written
        // range can be told from downloaded ones again.
        std::memset(reinterpret_cast<void*>(base), 0x11, size);
    }

    // Pages GPU-modified with no bytes left to copy still stop being GPU-modified.
    cache.GetMemoryTracker().MarkRegionAsGpuModified(base + 0x8000, 4096);
    const auto [arena, offset] = cache.ObtainBuffer(base, size, ObtainBufferFlags::IgnoreStreamBuffer);
    (void)offset;
    // The page was marked through the tracker directly, so the cache has no written bytes on
    // record for it. The download must clear the state all the same, or each later access would
    // find the page GPU-modified again.
    cache.DownloadMemory(arena, base + 0x8000, 4096, false, false);
    EXPECT_FALSE(cache.IsRegionGpuModified(base + 0x8000, 4096));
}

namespace {

// The GPU writes `value` over [address, address + size) of a written binding, as a shader would.
void GpuWrites(World& world, VAddr address, u32 size, u8 value) {
    const auto [arena, offset] = world.cache->ObtainBuffer(address, size, ObtainBufferFlags::IsWritten);
    world.Write(*arena, offset, std::vector<u8>(size, value));
}

// Looks at guest memory with plain loads and doesn't go through the cache, so it shows what has
// actually been written back.
bool AllBytes(VAddr address, u64 size, u8 value) {
    const auto* bytes = reinterpret_cast<const u8*>(address);
    return std::all_of(bytes, bytes + size, [value](u8 b) { return b == value; });
}

} // namespace

// Without a command processor thread the readbacks run on the calling thread (the relaxed mode of
// an unset KQ_READBACKS).
TEST_F(GuestBufferTest, InvalidatingMemoryReadsTheGpusDataBackOnlyWhereItHasSome) {
    BufferCache& cache = *world->cache;
    // The expectations below depend on this mode, so a different setting in the environment stops
    // the test here.
    ASSERT_EQ(cache.ReadbacksMode(), 1u);
    constexpr u64 size = MiB;
    const VAddr base = MapFlexible(kFixedBase + Page(14), size);
    world->pages->OnGpuMap(base, size);
    std::memset(reinterpret_cast<void*>(base), 0x11, size);
    GpuWrites(*world, base + 0x10, 0x100, 0xA1);
    world->Settle();

    // A range of another window with no GPU-modified page is only handed to the CPU.
    cache.InvalidateMemory(base + 0x80000, 8, false);
    EXPECT_TRUE(cache.IsRegionCpuModified(base + 0x80000, 8));
    EXPECT_TRUE(AllBytes(base + 0x10, 0x100, 0x11));
    EXPECT_TRUE(cache.IsRegionGpuModified(base, 1));

    // The write touches 8 bytes inside the GPU's 0x100. All 0x100 must come back, since the page
    // stops being GPU-modified and the rest would otherwise be lost.
    cache.InvalidateMemory(base + 0x20, 8, false);
    EXPECT_TRUE(AllBytes(base + 0x10, 0x100, 0xA1)) << "the GPU's bytes land before the CPU writes";
    EXPECT_TRUE(AllBytes(base, 0x10, 0x11));
    EXPECT_FALSE(cache.IsRegionGpuModified(base, 4096));
    EXPECT_TRUE(cache.IsRegionCpuModified(base + 0x20, 8));
    cache.InvalidateMemory(base, 0, false);
}

TEST_F(GuestBufferTest, AReadTakesBackTheWholeFiveHundredTwelveKibibyteWindowAroundIt) {
    BufferCache& cache = *world->cache;
    constexpr u64 size = 2 * MiB;
    constexpr u64 window = 512 * KiB;
    const VAddr base = MapFlexible(kFixedBase + Page(15), size);
    world->pages->OnGpuMap(base, size);
    std::memset(reinterpret_cast<void*>(base), 0x11, size);
    const VAddr w = base + window;
    // Four pieces of 64 bytes: the last before the window, its first, its last, and the first
    // after it. Together they pin both edges of the window to the byte.
    const std::array<VAddr, 4> written{w - 64, w, w + window - 64, w + window};
    for (const VAddr at : written) {
        GpuWrites(*world, at, 64, 0xB7);
    }
    world->Settle();

    cache.ReadMemory(w + 0x123, 4, false, false, false);
    EXPECT_TRUE(AllBytes(w, 64, 0xB7));
    EXPECT_TRUE(AllBytes(w + window - 64, 64, 0xB7));
    EXPECT_TRUE(AllBytes(w - 64, 64, 0x11)) << "the window before stays the GPU's";
    EXPECT_TRUE(AllBytes(w + window, 64, 0x11)) << "the window after stays the GPU's";
    EXPECT_FALSE(cache.IsRegionGpuModified(w, window));
    EXPECT_TRUE(cache.IsRegionGpuModified(w - 64, 64));
    EXPECT_TRUE(cache.IsRegionGpuModified(w + window, 64));
    EXPECT_FALSE(cache.IsRegionCpuModified(w + 0x123, 4)) << "a read leaves the page clean";

    // A range past its window reads up to its own end.
    cache.ReadMemory(w + window - 4, 72, true, false, false);
    EXPECT_TRUE(AllBytes(w + window, 64, 0xB7));
    EXPECT_TRUE(cache.IsRegionCpuModified(w + window, 64));
}

TEST_F(GuestBufferTest, EdgePagesOfAnImageComeBackAndNeverStayGpuModified) {
    BufferCache& cache = *world->cache;
    constexpr u64 size = 64 * KiB;
    const VAddr base = MapFlexible(kFixedBase + Page(16), size);
    world->pages->OnGpuMap(base, size);
    std::memset(reinterpret_cast<void*>(base), 0x11, size);
    // The GPU's bytes fill 0x1000 to 0x4000, while the image takes 0x1100 to 0x3100. That leaves
    // 0x100 bytes in front and 0xF00 behind which share a page with the image but don't belong to
    // it.
    GpuWrites(*world, base + 0x1000, 0x3000, 0xC3);
    world->Settle();

    Common::SlotVector<VideoCore::ImageView> views{1};
    VideoCore::ImageInfo info;
    info.type = AmdGpu::ImageType::Color2D;
    info.size = {16, 16, 1};
    info.resources = {1, 1};
    info.guest_address = base + 0x1100;
    info.guest_size = 0x2000;
    info.mips_layout[0] = {0x2000, 16, 16, 0};
    VideoCore::Image image{world->instance, world->runtime, views, info};
    image.info.guest_address = base + 0x1100;
    image.info.guest_size = 0x2000;
    cache.ReadEdgeImagePages(image);
    world->Settle();
    EXPECT_TRUE(AllBytes(base + 0x1000, 0x100, 0xC3)) << "head";
    EXPECT_TRUE(AllBytes(base + 0x3100, 0xF00, 0xC3)) << "tail";
    EXPECT_TRUE(AllBytes(base + 0x1100, 0x2000, 0x11)) << "the image's own bytes are its to write";

    // The head page is still GPU-modified but its bytes left the cache's ranges: the next
    // readback ends that state instead of finding nothing to do forever.
    ASSERT_TRUE(cache.IsRegionGpuModified(base + 0x1000, 1));
    cache.ReadMemory(base + 0x1000, 4, false, false, false);
    EXPECT_FALSE(cache.IsRegionGpuModified(base, size));
}

TEST(ReadbackTrace, NamesEachNewRangeOnceAndTheTenMostFrequentEveryTwoThousand) {
    VideoCore::ReadbackTrace trace;
    testing::internal::CaptureStdout();
    trace.Note(0x10000, 4, false);
    trace.Note(0x10000, 4, true);
    trace.Note(0x20000, 8, true);
    std::string lines = testing::internal::GetCapturedStdout();
    // The second note has the same address as the first and prints nothing, though it is a write:
    // a range is named once, with the kind of access seen first.
    EXPECT_EQ(lines, "Readback: read 0x10000 +0x4\nReadback: write 0x20000 +0x8\n");

    testing::internal::CaptureStdout();
    // Together with the two notes above this makes 1000 for 0x10000. The next loop brings 0x20000
    // to 500, and ten new ranges of 50 add the last 500, so the very last note is number 2000 and
    // sets off the summary.
    for (int i = 2; i < 1000; ++i) {
        trace.Note(0x10000, 4, false);
    }
    for (int i = 1; i < 500; ++i) {
        trace.Note(0x20000, 8, false);
    }
    for (u64 k = 0; k < 10; ++k) {
        for (int i = 0; i < 50; ++i) {
            trace.Note(0x30000 + k * 0x1000, 16, false);
        }
    }
    lines = testing::internal::GetCapturedStdout();
    // Ten lines for the ten new ranges and one for the summary.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 11) << lines;
    EXPECT_NE(lines.find("Readback: read 0x39000 +0x10\n"), std::string::npos) << lines;
    // Among equal counts the higher address comes first. Two places go to the frequent ranges and
    // eight are left for the ten with 50 each, so 0x31000 and 0x30000 drop out.
    const std::string top = "Readback counts after 2000: 0x10000=1000 0x20000=500 0x39000=50 0x38000=50 0x37000=50 "
                            "0x36000=50 0x35000=50 0x34000=50 0x33000=50 0x32000=50\n";
    EXPECT_TRUE(lines.ends_with(top)) << lines;
}
