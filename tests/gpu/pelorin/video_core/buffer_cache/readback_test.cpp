// Readbacks on lavapipe with guest memory of the runtime's memory manager, real page protection and
// real guest faults, wired through a rasterizer double that does what the rasterizer does with a
// fault (invalidate and widen a write, read back a read) and through a running command processor's
// command queue. A compute shader writes arena ranges bound for writing. The cases run once per
// readback mode (KQ_READBACKS 0, 1 and 2, offload on and off, the per-flip readback copy-only or
// off), each in a process started with its settings, and each case checks what its mode promises.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_cache_fixture.h"
#include "guest_world_fixture.h"
#include "guest_thread.h"
#include "memory_fixture.h"
#include "probe_fault.h"
#include "runtime.h"
#include "sanitizer.h"
#include "shim/core/emulator_settings.h"
#include "shim/kq_stats.h"
#include "shim/kqgpu_host.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "write_words_cs.h"

namespace readback_test {

using namespace BufferCacheTest;
using KqTest::OnGuestThread;

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;
constexpr u64 GiB = 1024 * MiB;
constexpr u64 Window = BufferCache::ReadbackWindowSize;

// Each case works in an arena page of its own (1 GiB on lavapipe).
constexpr VAddr Page(u64 index) {
    return index * GiB;
}

bool Offloaded() {
    return EmulatorSettingsImpl::IsReadbackOffload();
}

// KQ_ASYNC_READBACK: '2' copies to staging without writing guest memory, '0' switches it off.
bool AsyncReadbackIs(char first) {
    const char* value = std::getenv("KQ_ASYNC_READBACK");
    return value != nullptr && value[0] == first;
}
bool FlipWritesBack() {
    return !AsyncReadbackIs('2') && !AsyncReadbackIs('0');
}

/// The buffer cache world with a command processor running its own thread, which the rasterizer
/// double names as the GPU-side thread.
class ReadbackWorld {
public:
    ReadbackWorld() : gpu{std::make_unique<AmdGpu::Liverpool>()}, world{std::make_unique<World>(gpu.get())} {
        KqTest::FaultDouble& rasterizer = world->rasterizer;
        gpu->SendCommand<true>([&rasterizer] { rasterizer.gpu_thread = std::this_thread::get_id(); });
        world->drain = [this] { gpu->SendCommand<true>([] {}); };
        rasterizer.on_write = [this](VAddr address) {
            const bool gpu_side = world->rasterizer.IsGpuSideThread();
            world->cache->InvalidateMemory(address, 8, gpu_side);
            world->cache->ExtendWriteFault(address);
        };
        rasterizer.on_read = [this](VAddr address, u64 size) {
            world->cache->ReadMemory(address, size, false, false, world->rasterizer.IsGpuSideThread());
        };
        const vk::Device device = world->instance.GetDevice();
        const vk::PushConstantRange push{.stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = 16};
        layout = Vulkan::Check(device.createPipelineLayoutUnique({.pushConstantRangeCount = 1, .pPushConstantRanges = &push}));
        const vk::ShaderModule module = Vulkan::CompileSPV(write_words_cs, device);
        auto [result, made] = device.createComputePipelineUnique(
            {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
                 .layout = *layout});
        device.destroyShaderModule(module);
        EXPECT_EQ(result, vk::Result::eSuccess);
        pipeline = std::move(made);
    }

    ~ReadbackWorld() {
        pipeline.reset();
        layout.reset();
        world->drain = nullptr;
        gpu.reset(); // its thread stops before the cache it posts to goes
        world.reset();
    }

    /// A shader writes value + i to word i of [address, address + 4 count), bound for writing.
    void ShaderWrite(VAddr address, u32 count, u32 value) {
        const auto [arena, offset] = world->cache->ObtainBuffer(address, count * 4, ObtainBufferFlags::IsWritten);
        struct {
            u64 address;
            u32 count;
            u32 value;
        } constants{arena->BufferDeviceAddress() + offset, count, value};
        world->runtime.FlushBarriers();
        const vk::CommandBuffer cmdbuf = world->scheduler.CommandBuffer();
        const vk::MemoryBarrier2 all{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                     .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                     .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                     .dstAccessMask = vk::AccessFlagBits2::eMemoryRead |
                                                      vk::AccessFlagBits2::eMemoryWrite};
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &all});
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmdbuf.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(constants), &constants);
        cmdbuf.dispatch((count + 63) / 64, 1, 1);
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &all});
    }

    /// The command processor's thread runs nothing else until `release` is set.
    void HoldCommandProcessor(const std::atomic<bool>& release) {
        gpu->SendCommand<false>([&release] {
            while (!release.load()) {
                std::this_thread::yield();
            }
        });
    }

    /// Submits, then waits until every priority operation deferred so far has run. With
    /// `on_gpu_thread` the submission is made on the command processor's thread, for tests whose
    /// other threads make it record at the same time.
    void WaitPriorityOperations(bool on_gpu_thread = false) {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        const auto submit = [&] {
            world->scheduler.DeferPriorityOperation([ran] { ran->store(true); });
            world->scheduler.Flush();
        };
        if (on_gpu_thread) {
            gpu->SendCommand<true>(submit);
        } else {
            submit();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        while (!ran->load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        ASSERT_TRUE(ran->load()) << "the priority thread never ran";
    }

    std::unique_ptr<AmdGpu::Liverpool> gpu;
    std::unique_ptr<World> world;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

ReadbackWorld& TheReadbackWorld() {
    return OneForTheRun<ReadbackWorld>();
}

/// Guest memory with the runtime's fault handling: guest-thread accesses to protected pages fault
/// into the page manager and the double.
class ReadbackTest : public GuestWorldTest {
protected:
    World& TheTestWorld() override {
        return *TheReadbackWorld().world;
    }
    void SetUp() override {
        GuestWorldTest::SetUp();
        if (world != nullptr) {
            rb = &TheReadbackWorld();
            cache = world->cache.get();
            cache->TakeFrameWritten();
        }
    }

    VAddr MapTracked(u64 page, u64 size, u8 fill) {
        const VAddr base = MapFlexible(kFixedBase + Page(page), size);
        std::memset(reinterpret_cast<void*>(base), fill, size);
        world->pages->OnGpuMap(base, size);
        return base;
    }

    static u32 GuestRead(VAddr address) {
        u32 value = 0;
        OnGuestThread([&] { value = *reinterpret_cast<volatile const u32*>(address); });
        return value;
    }
    static void GuestWrite(VAddr address, u32 value) {
        OnGuestThread([&] { *reinterpret_cast<volatile u32*>(address) = value; });
    }

    ReadbackWorld* rb = nullptr;
    BufferCache* cache = nullptr;
};

TEST_F(ReadbackTest, GuestAccessesToShaderWrittenPagesSeeWhatTheModeReadsBack) {
    const u32 mode = cache->ReadbacksMode();
    const VAddr base = MapTracked(2, 2 * MiB, 0x11);
    rb->ShaderWrite(base + 0x1000, 1024, 0xA000); // one page
    const VAddr small = base + Window + 0x10000; // 256 bytes in another window, for the per-flip readback
    rb->ShaderWrite(small, 64, 0xB000);
    world->Settle();

    // Only precise readbacks watch reads.
    EXPECT_EQ(GuestRead(base + 0x1000), mode == 2 ? 0xA000u : 0x11111111u);
    // A write in modes 1 and 2 reads the page back first: the neighbours are the GPU's.
    GuestWrite(base + 0x1800, 0xFEED);
    EXPECT_EQ(GuestRead(base + 0x1800), 0xFEEDu);
    EXPECT_EQ(GuestRead(base + 0x1804), mode == 0 ? 0x11111111u : 0xA000u + 0x201u);
    EXPECT_TRUE(cache->IsRegionCpuModified(base + 0x1800, 4)) << "the written range belongs to the CPU";
    EXPECT_EQ(cache->IsRegionGpuModified(base + 0x1000, 4096), mode == 0);

    // Mode 0 hears of the GPU's writes only at the next flip, and not over the CPU's own.
    cache->AsyncReadbackFrame();
    rb->WaitPriorityOperations();
    const bool delivered = mode == 0 && FlipWritesBack();
    // (In mode 2 the read itself faults and reads the window back.)
    EXPECT_EQ(GuestRead(small), delivered || mode == 2 ? 0xB000u : 0x11111111u);
    EXPECT_EQ(GuestRead(small + 0xFC), delivered || mode == 2 ? 0xB000u + 63 : 0x11111111u);
    EXPECT_EQ(GuestRead(base + 0x1800), 0xFEEDu) << "the CPU's newer bytes win";
    if (mode == 0) {
        EXPECT_EQ(GuestRead(base + 0x1804), 0x11111111u);
    }
}

TEST_F(ReadbackTest, AReadOfAPageWhoseBytesAlreadyCameBackCompletes) {
    if (cache->ReadbacksMode() != 2) {
        GTEST_SKIP() << "reads fault only with precise readbacks";
    }
    const VAddr base = MapTracked(3, 64 * KiB, 0x22);
    cache->ObtainBuffer(base, 64 * KiB, ObtainBufferFlags::IgnoreStreamBuffer);
    world->Settle();
    // GPU-modified pages none of whose bytes are left in the cache's ranges (an image's edge pages
    // that were read back): the read must end their state, not fault forever.
    cache->GetMemoryTracker().MarkRegionAsGpuModified(base + 0x2000, 4096);
    EXPECT_EQ(GuestRead(base + 0x2010), 0x22222222u);
    EXPECT_FALSE(cache->IsRegionGpuModified(base, 64 * KiB));
    GuestWrite(base + 0x2010, 5);
    EXPECT_EQ(GuestRead(base + 0x2010), 5u);
}

TEST_F(ReadbackTest, TwoThreadsFaultingInOneWindowShareOneCopyAndBothSeeTheData) {
    if (cache->ReadbacksMode() == 0) {
        GTEST_SKIP() << "no readback on access in mode 0";
    }
    const VAddr base = MapTracked(4, 2 * MiB, 0x33);
    const VAddr window = base + Window;
    rb->ShaderWrite(window, Window / 4, 0x100000);
    world->Settle();

    // Hold the command processor so both faults are likely in flight at once; the outcome must
    // not depend on it.
    std::atomic<bool> release{false};
    rb->HoldCommandProcessor(release);
    const u32 submits = g_queue.submits.load();
    std::thread first{[&] {
        ASSERT_TRUE(runtime_fault_thread_init());
        *reinterpret_cast<volatile u32*>(window + 0x1000) = 1;
    }};
    std::thread second{[&] {
        ASSERT_TRUE(runtime_fault_thread_init());
        *reinterpret_cast<volatile u32*>(window + 0x70000) = 2;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    release = true;
    first.join();
    second.join();
    EXPECT_EQ(g_queue.submits.load() - submits, 1u) << "one GPU copy for the window";
    EXPECT_EQ(GuestRead(window + 0x1000), 1u);
    EXPECT_EQ(GuestRead(window + 0x70000), 2u);
    EXPECT_EQ(GuestRead(window + 0x1004), 0x100000u + 0x401);
    EXPECT_EQ(GuestRead(window + 0x70004), 0x100000u + 0x1C001);
    EXPECT_EQ(GuestRead(window + Window - 4), 0x100000u + Window / 4 - 1);
    EXPECT_FALSE(cache->IsRegionGpuModified(window, Window));
    EXPECT_TRUE(cache->IsRegionCpuModified(window + 0x1000, 4));
    EXPECT_TRUE(cache->IsRegionCpuModified(window + 0x70000, 4));
}

TEST_F(ReadbackTest, AnOffloadedReadbackServesItsWindowAndOnlyIt) {
    if (cache->ReadbacksMode() == 0 || !Offloaded()) {
        GTEST_SKIP() << "offloaded readbacks only";
    }
    const VAddr base = MapTracked(5, 2 * MiB, 0x44);
    const VAddr window = base + Window;
    for (const VAddr at : {window - 256, window, window + Window - 256, window + Window}) {
        rb->ShaderWrite(at, 64, static_cast<u32>(at - base));
    }
    world->Settle();

    // A range that ends past its window is left to the synchronous path.
    const u32 submits = g_queue.submits.load();
    EXPECT_FALSE(cache->OffloadReadback(window + Window - 2, 4, false));
    EXPECT_EQ(g_queue.submits.load(), submits);

    // A 4-byte read 0x123 into the window reads back that window.
    bool served = false;
    OnGuestThread([&] { served = cache->OffloadReadback(window + 0x123, 4, false); });
    EXPECT_TRUE(served);
    EXPECT_FALSE(cache->IsRegionGpuModified(window, Window));
    EXPECT_TRUE(cache->IsRegionGpuModified(window - 256, 256));
    EXPECT_TRUE(cache->IsRegionGpuModified(window + Window, 256));
    EXPECT_FALSE(cache->IsReadbackPending(window, Window));
    EXPECT_EQ(GuestRead(window), static_cast<u32>(Window));
    EXPECT_EQ(GuestRead(window + Window - 4), static_cast<u32>(2 * Window - 256 + 63));
    if (cache->ReadbacksMode() == 1) {
        EXPECT_EQ(GuestRead(window - 4), 0x44444444u) << "the window before was not read back";
    }
}

// The copy is recorded, then a shader writes the window again before the guest thread ends the
// readback: the pages stay GPU-modified, and the bytes the copy carried go back to the cache's
// ranges at the next claim, so the next readback copies them again.
TEST_F(ReadbackTest, AShaderWriteAfterTheCopyWasRecordedKeepsTheWindowTheGpus) {
    if (cache->ReadbacksMode() == 0 || !Offloaded()) {
        GTEST_SKIP() << "offloaded readbacks only";
    }
    const VAddr base = MapTracked(6, Window, 0x55);
    rb->ShaderWrite(base + 0x100, 64, 0xC000);
    world->Settle();

    BufferCache::Readback first{.window = base};
    cache->RecordReadback(first);
    ASSERT_EQ(first.copies.size(), 1u);
    EXPECT_TRUE(cache->IsReadbackPending(base + Window - 1, 1));
    rb->ShaderWrite(base + 0x40000, 64, 0xD000);
    world->Settle();
    cache->FinishReadback(first);
    EXPECT_TRUE(cache->IsRegionGpuModified(base + 0x100, 4)) << "written again: not unmarked";
    EXPECT_FALSE(cache->IsReadbackPending(base, Window));

    BufferCache::Readback second{.window = base};
    cache->RecordReadback(second);
    ASSERT_EQ(second.copies.size(), 2u);
    const u64 arena_base = second.arena_base;
    EXPECT_EQ(second.copies[0].srcOffset, base + 0x100 - arena_base) << "returned to the cache's ranges";
    EXPECT_EQ(second.copies[1].srcOffset, base + 0x40000 - arena_base);
    world->scheduler.Wait(second.tick);
    cache->FinishReadback(second);
    EXPECT_FALSE(cache->IsRegionGpuModified(base, Window));
    EXPECT_EQ(GuestRead(base + 0x100), 0xC000u);
    EXPECT_EQ(GuestRead(base + 0x40000 + 4), 0xD001u);
}

// The GPU writes the window again while the first copy is on its way (a command the command
// processor runs right after recording it): the first attempt cannot end the window's GPU state,
// the second copies again and does. A round in which the write came too late to interfere (the
// first attempt then succeeds) is tried again.
TEST_F(ReadbackTest, AReadbackOverwrittenMeanwhileIsTriedOnceMore) {
    if (cache->ReadbacksMode() == 0 || !Offloaded()) {
        GTEST_SKIP() << "offloaded readbacks only";
    }
    const VAddr base = MapTracked(10, 8 * Window, 0x99);
    bool retried = false;
    for (u32 round = 0; round < 8 && !retried; ++round) {
        const VAddr window = base + round * Window;
        rb->ShaderWrite(window, 64, 0x1000 * round);
        world->Settle();
        std::atomic<bool> release{false};
        rb->HoldCommandProcessor(release);
        const u32 submits = g_queue.submits.load();
        bool served = false;
        std::thread reader{[&] { served = cache->OffloadReadback(window + 0x10, 4, false); }};
        std::this_thread::sleep_for(std::chrono::milliseconds{200}); // the reader's copy is queued
        rb->gpu->SendCommand<false>([&] { rb->ShaderWrite(window + 0x1000, 16, 0xAB00); });
        release = true;
        reader.join();
        EXPECT_TRUE(served);
        retried = g_queue.submits.load() - submits == 2; // one copy per attempt
        world->Settle();
        EXPECT_FALSE(cache->IsRegionGpuModified(window, 4096)) << round;
        if (retried) {
            EXPECT_FALSE(cache->IsRegionGpuModified(window, Window)) << "the second copy took the new write too";
            EXPECT_EQ(GuestRead(window + 0x10), 0x1000 * round + 4);
            EXPECT_EQ(GuestRead(window + 0x1004), 0xAB01u);
        }
    }
    EXPECT_TRUE(retried) << "no round saw the write land between copy and completion";
}

// KQ_FAULT_WINDOW unset: 256 KiB. A guest memset over clean tracked pages faults once per window.
TEST_F(ReadbackTest, AGuestMemsetOverTrackedPagesFaultsOncePerWindow) {
    constexpr u64 size = 2 * MiB;
    const VAddr base = MapTracked(7, size, 0x66);
    cache->ObtainBuffer(base, size, ObtainBufferFlags::IgnoreStreamBuffer);
    world->Settle();
    const size_t calls = world->rasterizer.Calls().size();
    OnGuestThread([&] { std::memset(reinterpret_cast<void*>(base), 7, size); });
    EXPECT_EQ(world->rasterizer.Calls().size() - calls, size / (256 * KiB));
    EXPECT_TRUE(cache->IsRegionCpuModified(base + size - 4096, 4096));
}

// The per-flip readback: touching ranges merge, and over the 8 MiB budget the smaller ranges win
// (all equal here: the first 128 in address order).
TEST_F(ReadbackTest, TheFlipReadsBackSmallRangesWithinItsBudget) {
    if (cache->ReadbacksMode() != 0) {
        GTEST_SKIP() << "the per-flip readback serves mode 0";
    }
    constexpr u64 ranges = 200;
    constexpr u64 stride = 128 * KiB;
    const VAddr base = MapTracked(8, ranges * stride, 0x77);
    const u64 small_before = KqStats::async_ranges[1].load();
    const u64 bytes_before = KqStats::async_bytes.load();
    rb->ShaderWrite(base + 0x100, 64, 0xE000);
    rb->ShaderWrite(base + 0x200, 64, 0xE040);
    cache->AsyncReadbackFrame();
    rb->WaitPriorityOperations();
    const bool off = AsyncReadbackIs('0');
    EXPECT_EQ(KqStats::async_ranges[1].load() - small_before, off ? 0u : 1u) << "[0x100, 0x300) in one piece";
    EXPECT_EQ(KqStats::async_bytes.load() - bytes_before, off ? 0u : 0x200u);
    EXPECT_EQ(GuestRead(base + 0x100), FlipWritesBack() ? 0xE000u : 0x77777777u);
    EXPECT_EQ(GuestRead(base + 0x2FC), FlipWritesBack() ? 0xE07Fu : 0x77777777u);
    EXPECT_EQ(GuestRead(base + 0x300), 0x77777777u);

    for (u64 i = 0; i < ranges; ++i) {
        const auto [arena, offset] =
            cache->ObtainBuffer(base + i * stride, static_cast<u32>(64 * KiB), ObtainBufferFlags::IsWritten);
        world->runtime.FillBuffer(*arena, offset, 64 * KiB, static_cast<u32>(0xF000 + i));
    }
    testing::internal::CaptureStdout();
    cache->AsyncReadbackFrame();
    const std::string out = testing::internal::GetCapturedStdout();
    rb->WaitPriorityOperations();
    EXPECT_EQ(out, off ? "" : "Async readback: 72 ranges over the 8 MiB frame budget skipped (12 MiB written)\n");
    for (const u64 i : {u64{0}, u64{127}, u64{128}, u64{199}}) {
        const bool delivered = i < 128 && FlipWritesBack();
        EXPECT_EQ(GuestRead(base + i * stride + 64 * KiB - 4), delivered ? 0xF000u + i : 0x77777777u) << i;
    }
}

// A guest thread keeps writing a word of a range the GPU writes every frame: a flip's write-back
// never lands over a value the guest wrote after the range was bound (it would go backwards).
TEST_F(ReadbackTest, AGuestWriterRacingTheFlipsKeepsItsBytes) {
    if (cache->ReadbacksMode() != 0 || !FlipWritesBack()) {
        GTEST_SKIP() << "the per-flip write-back serves mode 0";
    }
    const VAddr base = MapTracked(9, 64 * KiB, 0);
    const VAddr counter = base + 0x80;
    std::atomic<bool> stop{false};
    std::atomic<u32> regressions{0};
    std::atomic<u32> written{0};
    std::thread writer{[&] {
        ASSERT_TRUE(runtime_fault_thread_init());
        auto* word = reinterpret_cast<volatile u32*>(counter);
        for (u32 value = 1; !stop.load(); ++value) {
            *word = value;
            if (*word < value) {
                regressions.fetch_add(1);
            }
            written = value;
        }
    }};
    for (int frame = 0; frame < 40; ++frame) {
        rb->ShaderWrite(base, 16, 0x10000); // words 0..15; the counter (word 32) is only bound
        cache->ObtainBuffer(base, 256, ObtainBufferFlags::IsWritten);
        cache->AsyncReadbackFrame();
        rb->WaitPriorityOperations();
    }
    stop = true;
    writer.join();
    EXPECT_GT(written.load(), 0u);
    EXPECT_EQ(regressions.load(), 0u) << "a flip wrote an older value over the guest's";
    EXPECT_EQ(GuestRead(counter), written.load());
}

// Outside guest memory (so also under the thread sanitizer): threads read back and invalidate
// while the command processor records their copies and, in mode 0, the priority thread writes
// frames back. Guest memory is not there to be written; the state must still come out right.
class ReadbackThreads : public testing::Test {
protected:
    ReadbackThreads() : rb{TheReadbackWorld()}, cache{*rb.world->cache} {
        cache.TakeFrameWritten();
    }
    ~ReadbackThreads() override {
        rb.world->Settle();
    }
    ReadbackWorld& rb;
    BufferCache& cache;
};

TEST_F(ReadbackThreads, FaultingThreadsTheCommandProcessorAndThePriorityThreadShareTheCache) {
    const VAddr base = Page(20);
    constexpr u32 windows = 4;
    for (u32 w = 0; w < windows; ++w) {
        rb.ShaderWrite(base + w * Window, 1024, w);
    }
    rb.world->Settle();
    const bool reads_back = cache.ReadbacksMode() != 0;
    std::vector<std::thread> threads;
    for (u32 t = 0; t < 2 * windows; ++t) {
        threads.emplace_back([&, t] {
            const VAddr address = base + (t % windows) * Window + (t / windows) * 0x800;
            for (int round = 0; round < 20; ++round) {
                if (t % 2 == 0) {
                    cache.ReadMemory(address, 4, false, false, false);
                } else {
                    cache.InvalidateMemory(address, 8, false);
                }
                (void)cache.IsReadbackPending(address, 4);
            }
        });
    }
    if (!reads_back) {
        // Meanwhile the flips: the recording thread binds and reads back, the priority thread
        // writes back under the regions' locks. The recording thread is the one the readbacks run on:
        // in the runtime both are the command processor's thread, so that is where they run here.
        for (int frame = 0; frame < 10; ++frame) {
            rb.gpu->SendCommand<true>([&] {
                rb.ShaderWrite(base + windows * Window, 64, frame);
                cache.AsyncReadbackFrame();
            });
            rb.WaitPriorityOperations(true);
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (u32 t = 0; t < 2 * windows; ++t) {
        const VAddr address = base + (t % windows) * Window + (t / windows) * 0x800;
        if (t % 2 == 1) {
            EXPECT_TRUE(cache.IsRegionCpuModified(address, 8)) << t;
        }
    }
    if (reads_back) {
        EXPECT_FALSE(cache.IsRegionGpuModified(base, windows * Window)) << "every window was read back";
    }
    EXPECT_FALSE(cache.IsReadbackPending(base, windows * Window));
}

} // namespace readback_test
