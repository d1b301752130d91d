// The rasterizer with the real command processor and guest memory of the runtime's memory
// manager: its registrations, the entry points' routing, submission upkeep, DMA with GDS, and the
// guest-memory interface. Run with KQ_READBACK_LINEAR=1, so that linear images the GPU writes are
// queued for write-back.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "guest_thread.h"
#include "label_spy.h"
#include "rasterizer_fixture.h"
#include "shim/core/signal_dispatch.h"
#include "shim/kq_stats.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/texture_cache/texture_cache.h"

namespace rasterizer_test {

using namespace RasterizerTest;
using AmdGpu::DataSelect;
using AmdGpu::DmaDataDst;
using AmdGpu::DmaDataSrc;
using AmdGpu::InterruptSelect;
using AmdGpu::TestSupport::Pm4Builder;
using KqTest::OnGuestThread;
using Op = AmdGpu::PM4ItOpcode;
using VideoCore::ImageFlagBits;
using VideoCore::ImageId;
using VideoCore::ObtainBufferFlags;
using VideoCore::TextureCache;

// Looks an image up the way a draw or dispatch binding would, with a single descriptor serving
// both calls. The view takes the surface's own pixel format, so no format conversion is involved.
// The binding type matters to the callers: after a Storage lookup the tests expect one queued
// download, while Texture stands for a plain read. Each caller runs it on the GPU thread.
ImageId FindImage(TextureCache& cache, VAddr address, TextureCache::BindingType type) {
    TextureCache::ImageDesc desc{.info = LinearSurface(address), .type = type};
    desc.view_info.format = desc.info.pixel_format;
    const ImageId id = cache.FindImage(desc);
    cache.FindTexture(id, desc);
    return id;
}

// Reads through the guest address as a host pointer, so the address must be mapped. It does not
// synchronise with the GPU: a test has to wait for the work, and for GPU-written ranges call
// ReadMemory, before it trusts the value.
u32 Word(VAddr address) {
    u32 value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), 4);
    return value;
}

using Rasterizer = RasterizerFixture;

// One mapping is made before Build and one after it, so both ways of learning about guest memory
// are covered: the announcement of existing ranges and the notification of new ones.
TEST_F(Rasterizer, MappedRangesFollowTheGuestsMapsAndUnmaps) {
    const VAddr early = MapFlexible(kFixedBase, 2 * kPage);
    auto& r = Build();
    EXPECT_EQ(Core::MemoryManager::Instance()->GetRasterizer(), &r);
    EXPECT_TRUE(r.IsMapped(early, 2 * kPage)) << "mappings made before are announced";
    EXPECT_FALSE(r.IsMapped(early, 0)) << "an empty range is not mapped";
    // The range starts inside the mapping but ends one page past it; partial cover must not count.
    EXPECT_FALSE(r.IsMapped(early + kPage, 2 * kPage));

    const VAddr adjacent = MapFlexible(kFixedBase + 2 * kPage, kPage);
    EXPECT_TRUE(r.IsMapped(early + kPage, 2 * kPage)) << "adjacent mappings join";
    // The size is chosen so that early + size is 2^64 + 1, which wraps to 1. A check that compared
    // only the wrapped end would see an end below the start and could accept it.
    EXPECT_FALSE(r.IsMapped(early, ~u64{0} - early + 2)) << "a range that wraps is not mapped";
    // The end would be 2^64 - 9 + 64, which wraps to 55.
    r.MapMemory(~u64{0} - 8, 64);
    EXPECT_FALSE(r.IsMapped(~u64{0} - 8, 4)) << "an overflowing range is not added";

    // Only the first page of the joined three-page range goes, so the range has to be split: page
    // 0 is no longer mapped while pages 1 and 2 still are.
    ASSERT_EQ(guest_kernel_munmap(reinterpret_cast<void*>(early), kPage), 0);
    EXPECT_FALSE(r.IsMapped(early, kPage));
    EXPECT_TRUE(r.IsMapped(early + kPage, kPage + kPage));
    EXPECT_FALSE(r.InvalidateMemory(early, 8, false)) << "unmapped: nothing to invalidate";
    EXPECT_TRUE(r.InvalidateMemory(adjacent, 8, false));
}

// Submits one command buffer that touches each kind of entry point, then compares the recorded
// call names with the packet order. The calls split into two parts: the first six come from the
// packets, the rest from the end of the submission.
TEST_F(Rasterizer, TheCommandProcessorReachesTheEntryPointsInPacketOrder) {
    const VAddr base = MapGuest(0, MiB, 0x5A5A);
    auto& r = Build();
    const VAddr fill = base + 0x1000, src = base + 0x2000, dst = base + 0x3000, fence = base + 0x4000;
    // The counters are shared and keep running, so the test compares differences with these
    // starting values.
    const u64 draws = KqStats::draws.load(), dispatches = KqStats::dispatches.load();
    Pm4Builder dcb;
    dcb.SetBase(base + 0x5000)
        .DrawIndexAuto(3)
        .Packet(Op::DrawIndirect, {0, 4, 5, 0})
        .DispatchDirect(1, 1, 1)
        .DmaData(DmaDataSrc::Data, DmaDataDst::Memory, 0xA5A5A5A5, fill, 64)
        .DmaData(DmaDataSrc::Memory, DmaDataDst::Memory, src, dst, 64)
        .EventWriteEop(fence, DataSelect::Data32Low, InterruptSelect::None, 0x1234);
    Submit(dcb, base + 0x80000);
    ASSERT_TRUE(r.WaitForCall("Flush")) << "the end of the frame flushes";

    const std::vector<std::string> calls = r.Calls();
    // The clamp to calls.size() keeps the iterators valid when fewer than six calls were recorded;
    // the comparison then fails with a readable list instead of reading past the end.
    const std::vector<std::string> packets(calls.begin(), calls.begin() + std::min<size_t>(calls.size(), 6));
    EXPECT_EQ(packets, (std::vector<std::string>{"Draw", "DrawIndirect", "DispatchDirect", "FillBuffer", "CopyBuffer",
                                                  "OnFence"}));
    const std::vector<std::string> end(calls.begin() + std::min<size_t>(calls.size(), 6), calls.end());
    EXPECT_EQ(end, (std::vector<std::string>{"OnSubmit", "Flush"})) << "the end of the guest's submission";
    // Two draw entry points were called, but the counter is expected to move by one only.
    EXPECT_EQ(KqStats::draws.load() - draws, 1u);
    EXPECT_EQ(KqStats::dispatches.load() - dispatches, 1u);
    // Sixteen words are the 64 bytes of each transfer; the last one checked is at offset 60.
    for (u32 i = 0; i < 16; ++i) {
        ASSERT_EQ(Word(fill + 4 * i), 0xA5A5A5A5u) << i;
        ASSERT_EQ(Word(dst + 4 * i), Word(src + 4 * i)) << i;
    }
    EXPECT_EQ(Word(fence), 0x1234u);
}

TEST_F(Rasterizer, FlushReturnsTheTickBeforeItsSubmission) {
    auto& r = Build();
    Vulkan::Scheduler& scheduler = device->scheduler;
    OnGpuThread([&] {
        // The tick has to be read before Flush, since Flush moves the scheduler on. If the current
        // tick is 7, Flush returns 7 and the scheduler then records 8; waiting on 7 is valid
        // because that buffer has been submitted.
        const u64 before = scheduler.CurrentTick();
        const u64 flushed = r.Flush();
        EXPECT_EQ(flushed, before);
        EXPECT_EQ(scheduler.CurrentTick(), before + 1) << "the next buffer records the next tick";
        scheduler.Wait(flushed);
        EXPECT_TRUE(scheduler.IsFree(flushed));
    });
}

// Fills the rasterizer's binding state by hand, without a real draw, and follows it through
// ResetBindings into the runtime's barrier tracking and then through a submission.
TEST_F(Rasterizer, BindingsAreDeclaredOnResetAndBatchedBarriersGoWithTheSubmission) {
    const VAddr base = MapGuest(0, MiB, 0x1F1F);
    auto& r = Build();
    Vulkan::Runtime& runtime = device->runtime;
    OnGpuThread([&] {
        const ImageId id = FindImage(r.GetTextureCache(), base + 0x10000, TextureCache::BindingType::Texture);
        VideoCore::Image& image = r.GetTextureCache().GetImage(id);
        image.binding.is_bound = 1;
        const auto [buffer, offset] = r.GetBufferCache().ObtainBuffer(base, 4096, ObtainBufferFlags::IsWritten);
        // Finishing first moves the work of the lookups out of the way, so the epoch read next is
        // a steady base and the buffer range starts with no recorded access. The assertion below
        // confirms that starting point.
        r.Finish();
        const u64 epoch = runtime.AccessEpoch();
        ASSERT_FALSE(runtime.IsBufferAccessed(*buffer, offset, 4096, true));

        r.bound_images.push_back(id);
        r.bound_buffers.push_back({buffer, offset, 4096, vk::AccessFlagBits2::eShaderWrite});
        r.needs_barrier = true;
        // Passing true gives the compute shader as the pending source stage, which is checked
        // below.
        r.ResetBindings(true);
        EXPECT_TRUE(r.bound_images.empty());
        EXPECT_TRUE(r.bound_buffers.empty());
        EXPECT_FALSE(r.needs_barrier);
        EXPECT_EQ(image.binding.is_bound, 0u);
        EXPECT_TRUE(runtime.IsBufferAccessed(*buffer, offset, 4096, false)) << "the write is declared";
        EXPECT_EQ(runtime.PendingSourceStage(), vk::PipelineStageFlagBits2::eComputeShader);

        // The submit hook records the batch before the submission.
        r.Flush();
        EXPECT_FALSE(runtime.IsBufferAccessed(*buffer, offset, 4096, false));
        EXPECT_EQ(runtime.AccessEpoch(), epoch + 1);
    });
}

// A guest that sees the fence value may read the image at once, so the write-back has to come
// first. The test destroys the guest copy, submits only a fence packet and checks the image word
// as soon as the fence arrives.
TEST_F(Rasterizer, AQueuedLinearImageIsInGuestMemoryBeforeTheFenceLands) {
    const VAddr base = MapGuest(0, MiB, 0x3C3C);
    auto& r = Build();
    const VAddr image_at = base + 0x10000, fence = base + 0x4000;
    const u32 word = Word(image_at + 64);
    OnGpuThread([&] {
        FindImage(r.GetTextureCache(), image_at, TextureCache::BindingType::Storage);
        // Finish completes the GPU work but leaves the download queued; the later fence has to
        // trigger it.
        r.Finish();
        EXPECT_EQ(r.GetTextureCache().NumQueuedDownloads(), 1u);
    });
    // Guest memory loses the bytes behind the cache's back; only the write-back restores them.
    const u32 zero = 0;
    Core::MemoryManager::Instance()->TryWriteBacking(image_at + 64, &zero, 4);
    // Clearing the fence makes sure that the value 0x77 seen by the loop comes from this
    // submission and not from the initial contents.
    Core::MemoryManager::Instance()->TryWriteBacking(fence, &zero, 4);

    Pm4Builder dcb;
    dcb.EventWriteEop(fence, DataSelect::Data32Low, InterruptSelect::None, 0x77);
    Submit(dcb, base + 0x80000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    // The command thread writes the fence while this thread polls, hence the atomic load. The
    // deadline turns a lost fence into a failed assertion instead of a hang.
    while (std::atomic_ref<const u32>{*reinterpret_cast<const u32*>(fence)}.load() != 0x77 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(Word(fence), 0x77u);
    EXPECT_EQ(Word(image_at + 64), word) << "written back before the fence value";
    // The fence can land before the command thread is done with the submission, so the queue is
    // inspected only once it is idle.
    WaitIdle();
    EXPECT_EQ(r.GetTextureCache().NumQueuedDownloads(), 0u);
}

// Ranges are mapped at three moments: before the first rasterizer, during its life, and while none
// exists. The second one must know of ranges that it was never notified about.
TEST_F(Rasterizer, ASecondRasterizerAfterTheFirstHasEveryRegistrationToItself) {
    const VAddr a = MapGuest(0, 64 * KiB, 1);
    Build();
    const VAddr code = MapGuest(MiB, 64 * KiB, 2);
    rasterizer.reset();
    EXPECT_EQ(Core::MemoryManager::Instance()->GetRasterizer(), nullptr);

    // Without a rasterizer the command processor skips draws and the hooks reach no one.
    const VAddr b = MapGuest(2 * MiB, 64 * KiB, 3);
    const u64 draws = KqStats::draws.load();
    Submit(Pm4Builder{}.DrawIndexAuto(3), code);
    WaitIdle();
    EXPECT_EQ(KqStats::draws.load(), draws);

    auto& second = Build();
    EXPECT_TRUE(second.IsMapped(a, 64 * KiB));
    EXPECT_TRUE(second.IsMapped(b, 64 * KiB));
    Submit(Pm4Builder{}.DrawIndexAuto(3), code + 0x1000);
    ASSERT_TRUE(second.WaitForCall("Flush"));
    EXPECT_EQ(KqStats::draws.load(), draws + 1);
    // Exactly one draw and one end of submission: the packet skipped earlier must not be replayed.
    EXPECT_EQ(second.Calls(), (std::vector<std::string>{"Draw", "OnSubmit", "Flush"}));
    // The runtime's image access hook and the scheduler's submit hook are the second's: both run.
    OnGpuThread([&] {
        FindImage(second.GetTextureCache(), a, TextureCache::BindingType::Texture);
        second.Finish();
    });
}

// The thread id is captured on the command thread itself, then compared from the test thread,
// which must be told apart from it by both the direct query and the id query.
TEST_F(Rasterizer, OnlyTheCommandThreadIsTheGpuSide) {
    auto& r = Build();
    EXPECT_FALSE(r.IsGpuSideThread());
    bool on_gpu = false;
    u32 tid = 0;
    OnGpuThread([&] {
        on_gpu = r.IsGpuSideThread();
        tid = static_cast<u32>(gettid());
    });
    EXPECT_TRUE(on_gpu);
    EXPECT_EQ(r.GetGpuCommandProcessorThreadId(), tid);
    EXPECT_TRUE(r.IsGpuSideThreadId(tid));
    EXPECT_FALSE(r.IsGpuSideThreadId(static_cast<u32>(gettid())));
    EXPECT_FALSE(r.ReadMemory(kFixedBase + 64 * MiB, 8, false)) << "not mapped";
}

TEST_F(Rasterizer, AWriteFaultOutsideTheMappedRangesGoesOnToTheNextHandler) {
    auto& r = Build();
    EXPECT_FALSE(r.OnWriteFault(kFixedBase + 64 * MiB, false));

    // The handler is a lambda without captures, so it reaches the page and the counter through
    // statics. The counter is atomic because the fault is handled on the guest thread, not on the
    // test's thread.
    static void* page = nullptr;
    static std::atomic<u32> claimed{0};
    page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    ASSERT_TRUE(Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
        [](void*, void* address) {
            // Addresses outside this one page are declined, so unrelated faults stay with the
            // other handlers.
            if (address < page || address >= static_cast<u8*>(page) + 4096) {
                return false;
            }
            claimed.fetch_add(1);
            // Making the page writable before returning true lets the faulting store run again and
            // succeed. That is why the page ends up holding 5 and the handler is entered only
            // once.
            return mprotect(page, 4096, PROT_READ | PROT_WRITE) == 0;
        },
        900));
    OnGuestThread([] { *static_cast<volatile u32*>(page) = 5; });
    EXPECT_EQ(claimed.load(), 1u);
    EXPECT_EQ(*static_cast<u32*>(page), 5u);
    munmap(page, 4096);
}

// Runs identical transfers on two ranges with identical contents. They differ only in cache state:
// one is merely cached, the other is marked as written by the GPU. The final bytes must not depend
// on that state.
TEST_F(Rasterizer, FillsAndCopiesOnTheCpuAndOnTheGpuLeaveTheSameGuestBytes) {
    constexpr u64 size = 64 * KiB;
    const VAddr cpu = MapGuest(0, size, 0x77);
    const VAddr gpu = MapGuest(MiB, size, 0x77);
    const VAddr code = MapGuest(2 * MiB, size, 0);
    // The copies' source lies in another arena page (1 GiB on lavapipe): the validation layer
    // takes two ranges of one sparse buffer for overlapping memory.
    const VAddr source = MapGuest(u64{1} << 30, size, 0x1357);
    auto& r = Build();
    VideoCore::BufferCache& buffers = r.GetBufferCache();
    ImageId image_id{};
    OnGpuThread([&] {
        buffers.ObtainBuffer(cpu, size, ObtainBufferFlags::IgnoreStreamBuffer);
        buffers.ObtainBuffer(gpu, size, ObtainBufferFlags::IsWritten | ObtainBufferFlags::IgnoreStreamBuffer);
        // The image starts at the first filled address, so the fill of 0x1000 to 0x5000 overlaps
        // it and must mark it dirty.
        image_id = FindImage(r.GetTextureCache(), cpu + 0x1000, TextureCache::BindingType::Texture);
        r.Finish();
    });
    // These are the conditions that set the two ranges apart; without them both could go the same
    // way and the comparison would prove little.
    ASSERT_FALSE(buffers.IsRegionCpuModified(cpu, size));
    ASSERT_FALSE(buffers.IsRegionGpuModified(cpu, size));
    ASSERT_TRUE(buffers.IsRegionGpuModified(gpu, size));

    // The same transfers on both ranges: [0x1000, 0x5000) filled, [0x8000, 0xA000) copied in, and a
    // fill of the copy's middle.
    const auto transfers = [source](VAddr at) {
        // Order matters here: the copy covers 0x8000 to 0xA000 and the last fill overwrites 0x8800
        // to 0x8900 within it. If the copy ran last, the word at 0x8800 would hold source data
        // instead of 0x01020304.
        return Pm4Builder{}
            .DmaData(DmaDataSrc::Data, DmaDataDst::Memory, 0xDEADBEEF, at + 0x1000, 0x4000)
            .DmaData(DmaDataSrc::Memory, DmaDataDst::Memory, source + 0x100, at + 0x8000, 0x2000)
            .DmaData(DmaDataSrc::Data, DmaDataDst::Memory, 0x01020304, at + 0x8800, 0x100);
    };
    Pm4Builder dcb = transfers(cpu);
    const Pm4Builder gpu_side = transfers(gpu);
    // Both packet streams go into one submission, the first range's packets ahead of the second's.
    dcb.words.insert(dcb.words.end(), gpu_side.words.begin(), gpu_side.words.end());
    Submit(dcb, code);
    ASSERT_TRUE(r.WaitForCall("Flush"));

    EXPECT_TRUE(buffers.IsRegionCpuModified(cpu + 0x1000, 0x4000)) << "the buffer cache was told";
    EXPECT_TRUE(buffers.IsRegionCpuModified(cpu + 0x8000, 0x2000));
    const VideoCore::Image& image = r.GetTextureCache().GetImage(image_id);
    EXPECT_TRUE(True(image.flags & ImageFlagBits::Dirty)) << "the texture cache was told";
    // The results for this range are in the GPU's buffer, so they have to be fetched into guest
    // memory before the bytes are compared.
    OnGpuThread([&] { r.ReadMemory(gpu, size, true); });
    EXPECT_EQ(Word(cpu + 0x1000), 0xDEADBEEFu);
    EXPECT_EQ(Word(cpu + 0x8000), Word(source + 0x100));
    EXPECT_EQ(Word(cpu + 0x8800), 0x01020304u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(cpu), reinterpret_cast<const void*>(gpu), size), 0);
}

TEST_F(Rasterizer, CpuTransfersDropWhatFallsOutsideGuestMappings) {
    const VAddr base = MapGuest(0, 64 * KiB, 0x31);
    auto& r = Build();
    const VAddr end = base + 64 * KiB;
    OnGpuThread([&] {
        // The fill starts 4 KiB before the end of the mapping and runs 12 KiB past it. The mapped
        // part has to be written and the rest dropped, without a fault.
        r.FillBuffer(end - 4 * KiB, 16 * KiB, 0xCAFEF00D, false);
        r.CopyBuffer(base, end + 8 * KiB, 256, false, false); // the source is not mapped: zeros
    });
    EXPECT_EQ(Word(end - 4), 0xCAFEF00Du) << "the mapped part is filled";
    EXPECT_EQ(Word(end - 4 * KiB), 0xCAFEF00Du);
    EXPECT_EQ(Word(base), 0u);
    // Offset 252 is the last word of the 256-byte copy, so the zeros reach its whole length.
    EXPECT_EQ(Word(base + 252), 0u);
    EXPECT_FALSE(r.IsMapped(end, 4)) << "and nothing was mapped past the end";
}

TEST_F(Rasterizer, GdsFillsAreReadBackAndOffsetsOutsideGdsAreRefused) {
    const VAddr base = MapGuest(0, 64 * KiB, 0x99);
    auto& r = Build();
    const u64 gds_size = r.GetBufferCache().GetGdsBuffer().SizeBytes();
    ASSERT_GE(gds_size, 0x100u);
    OnGpuThread([&] {
        // Sixteen bytes from 0x40 are the words at 0x40, 0x44, 0x48 and 0x4C; the first and last
        // are read back. The second fill covers the very last word of GDS, which must still be
        // accepted.
        r.FillBuffer(0x40, 16, 0x11223344, true);
        r.FillBuffer(gds_size - 4, 4, 0x55667788, true);
        r.Finish();
        EXPECT_EQ(r.ReadDataFromGds(0x40), 0x11223344u);
        EXPECT_EQ(r.ReadDataFromGds(0x4C), 0x11223344u);
        EXPECT_EQ(r.ReadDataFromGds(static_cast<u32>(gds_size - 4)), 0x55667788u);

        // Past the end: nothing is filled, read or copied.
        r.FillBuffer(gds_size - 4, 8, 0x99999999, true);
        // Offset plus size is 0x100000000, which becomes 0 in 32 bits, so the bounds check must
        // not wrap.
        r.FillBuffer(0xFFFFFFFC, 4, 0x99999999, true);
        r.CopyBuffer(gds_size, base, 16, true, false);
        r.Finish();
        EXPECT_EQ(r.ReadDataFromGds(static_cast<u32>(gds_size - 4)), 0x55667788u);
        EXPECT_EQ(r.ReadDataFromGds(static_cast<u32>(gds_size)), 0u);
        EXPECT_EQ(r.ReadDataFromGds(0xFFFFFFFF), 0u);

        // GDS into guest memory and back.
        r.CopyBuffer(base + 0x100, 0x40, 16, false, true);
        r.CopyBuffer(0x80, base + 0x200, 8, true, false);
        r.Finish();
        // Fetches the GPU's copy result into guest memory, so that the Word checks here and after
        // the lambda see it.
        r.ReadMemory(base, 64 * KiB, true);
        EXPECT_EQ(r.ReadDataFromGds(0x80), Word(base + 0x200));
    });
    EXPECT_EQ(Word(base + 0x100), 0x11223344u);
    EXPECT_EQ(Word(base + 0x10C), 0x11223344u);
}

// The first fill has a misaligned address and the second a size that is no multiple of four. Both
// would touch the word at base + 4, so that single word shows whether either of them ran. The
// third repeats the misaligned address as a GDS offset.
TEST_F(Rasterizer, AMisalignedFillIsSkipped) {
    const VAddr base = MapGuest(0, 64 * KiB, 0x42);
    auto& r = Build();
    const u32 before = Word(base + 4);
    OnGpuThread([&] {
        r.FillBuffer(base + 2, 8, 0xFFFFFFFF, false);
        r.FillBuffer(base + 4, 6, 0xFFFFFFFF, false);
        r.FillBuffer(base + 2, 8, 0xFFFFFFFF, true);
    });
    EXPECT_EQ(Word(base + 4), before);
}

TEST_F(Rasterizer, AFillAtACMaskAddressMarksEverySlicePending) {
    const VAddr base = MapGuest(0, MiB, 0x24);
    auto& r = Build();
    TextureCache& cache = r.GetTextureCache();
    const VAddr cmask = base + 0x40000;
    OnGpuThread([&] {
        const ImageId owner = FindImage(cache, base, TextureCache::BindingType::Texture);
        // The metadata has to be registered before the fill, since the fill is recognised by its
        // address. The owner's uid is stored along with its id.
        cache.RegisterMeta(cmask, {VideoCore::MetaType::CMask, owner, cache.GetImage(owner).image_uid, 1, 0});
        r.FillBuffer(cmask, 256, 0, false);
        const auto meta = cache.FindMeta(cmask);
        ASSERT_TRUE(meta.has_value());
        // The value -1 has every bit set, one for each possible slice.
        EXPECT_EQ(meta->clear_mask, -1);
    });
    EXPECT_EQ(Word(cmask), 0u) << "and the fill itself is done";
}

// Calls OnSubmit directly, with no fence packet involved, so the end of a submission alone has to
// drain the queue. The guest word is zeroed first and checked right after the call, which means
// the write-back must be complete by then and not just started.
TEST_F(Rasterizer, AnEndOfSubmissionWritesTheQueuedImagesBack) {
    const VAddr base = MapGuest(0, MiB, 0x5151);
    auto& r = Build();
    const VAddr image_at = base + 0x20000;
    const u32 word = Word(image_at + 128);
    OnGpuThread([&] {
        FindImage(r.GetTextureCache(), image_at, TextureCache::BindingType::Storage);
        r.Finish();
    });
    const u32 zero = 0;
    Core::MemoryManager::Instance()->TryWriteBacking(image_at + 128, &zero, 4);
    OnGpuThread([&] { r.OnSubmit(); });
    EXPECT_EQ(Word(image_at + 128), word);
    EXPECT_EQ(r.GetTextureCache().NumQueuedDownloads(), 0u);
}

// Covers a begin, a coloured insert and an end, with both values of the flag. Finish submits the
// recorded commands before the label list is inspected.
TEST_F(RasterizerWithLabelLayer, WithoutMarkersNoLabelIsRecorded) {
    auto& r = Build();
    ASSERT_FALSE(r.HostMarkersEnabled());
    OnGpuThread([&] {
        r.ScopeMarkerBegin("Frame", false);
        r.ScopedMarkerInsertColor("Hit", 0xFF00FF00, true);
        r.ScopeMarkerEnd(false);
        r.Finish();
    });
    EXPECT_TRUE(Labels().empty());
}

} // namespace rasterizer_test
