/*
 * Exercises a staging buffer pool on a real Vulkan device and checks where each request is served
 * from: shared ring blocks, or dedicated buffers for large and deferred requests. A test builds a
 * pool on the fixture's instance and scheduler, requests memory and compares block and buffer
 * counts. scheduler.Finish() is the step that makes used memory idle, as a request made before it
 * finds earlier memory still busy. Deferred requests also stay held until FreeDeferred, so their
 * reuse needs both steps. TickFrame counts frames towards giving idle memory back.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/pelorin/video_core/renderer_vulkan/vk_memory_test_util.h"
#include "gpu/shim/common/stop_capture.h"
#include "shim/kq_stats.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace vk_staging_buffer_pool_test {

using VideoCore::MemoryType;
using Vulkan::StagingBufferPool;
using Vulkan::StagingBufferRef;

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;
// Index into KqStats::site_waits of the counter that must not move while requests find the blocks
// busy.
constexpr size_t kStreamSite = 4;

// Supplies pools with a chosen keep limit. The limit travels through a process-wide environment
// variable, so it is set just before construction and removed after, or it would leak into later
// pools.
class StagingPoolTest : public VkTest::GpuTest {
protected:
    /// A pool built with KQ_STAGING_KEEP_MB set to `keep_mb` (null: unset).
    std::unique_ptr<StagingBufferPool> MakePool(const char* keep_mb = nullptr) {
        if (keep_mb != nullptr) {
            setenv("KQ_STAGING_KEEP_MB", keep_mb, 1);
        } else {
            // A value inherited from the environment would otherwise replace the default limit the
            // tests expect.
            unsetenv("KQ_STAGING_KEEP_MB");
        }
        // The variable is unset on the next line, so it counts only if the pool reads it while
        // being constructed.
        auto pool = std::make_unique<StagingBufferPool>(instance, scheduler);
        unsetenv("KQ_STAGING_KEEP_MB");
        return pool;
    }
};

// True for an empty span as well, so a caller has to pass a nonzero size for the check to mean
// anything.
bool AllZero(std::span<const u8> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](u8 byte) { return byte == 0; });
}

TEST_F(StagingPoolTest, UploadsStartInEightZeroFilledBlocks) {
    auto pool = MakePool();
    EXPECT_EQ(pool->RingBlockCount(MemoryType::HostUncached), 8u);
    EXPECT_EQ(pool->RingBlockCount(MemoryType::DeviceLocal), 0u);
    EXPECT_EQ(pool->RingBlockCount(MemoryType::HostCached), 0u);
    // A limit on what trimming leaves, not an initial size: the upload ring starts with 8 blocks
    // although 32 may be kept.
    EXPECT_EQ(pool->KeepBlocks(), 32u);
    // Asking for a whole block makes the zero check below cover all bytes of that block.
    const StagingBufferRef ref = pool->Request(StagingBufferPool::BLOCK_SIZE, MemoryType::HostUncached);
    EXPECT_EQ(ref.offset, 0u);
    EXPECT_TRUE(AllZero({ref.mapped, ref.size}));
}

// Which memory serves which request: rings up to a block, dedicated buffers past it, rounded and
// reused within the slack.
TEST_F(StagingPoolTest, RequestsGoToRingsOrToDedicatedBuffersBySize) {
    auto pool = MakePool();
    const StagingBufferRef block = pool->Request(16 * MiB, MemoryType::DeviceLocal);
    EXPECT_EQ(block.buffer->SizeBytes(), StagingBufferPool::BLOCK_SIZE);
    EXPECT_EQ(pool->RingBlockCount(MemoryType::DeviceLocal), 1u);
    EXPECT_EQ(pool->LargeBufferCount(MemoryType::DeviceLocal), 0u);
    // One byte past a block leaves the ring. The buffer is rounded up to 20 MiB, the next multiple
    // of 4 MiB.
    const StagingBufferRef large = pool->Request(16 * MiB + 1, MemoryType::DeviceLocal);
    EXPECT_EQ(large.buffer->SizeBytes(), 20 * MiB);
    EXPECT_EQ(pool->RingBlockCount(MemoryType::DeviceLocal), 1u);
    EXPECT_EQ(pool->LargeBufferCount(MemoryType::DeviceLocal), 1u);

    // Order matters: the first row creates the 20 MiB buffer the next two reuse. A buffer may
    // exceed the request by a quarter: 16.5 MiB * 1.25 = 20.625 MiB admits 20 MiB, while 12 MiB *
    // 1.25 = 15 MiB does not, so the last row gets its own.
    const struct {
        u64 size;
        u64 buffer_size;
        bool reused; // the 17 MiB request's buffer
    } cases[] = {
        {17 * MiB, 20 * MiB, true},
        {20 * MiB, 20 * MiB, true},
        {16 * MiB + MiB / 2, 20 * MiB, true}, // accepts up to 20.625 MiB
        {12 * MiB, 12 * MiB, false},          // accepts up to 15 MiB only
    };
    // Deferred, so that the sizes a block could hold are served by dedicated buffers too.
    VideoCore::Buffer* first = nullptr;
    for (const auto& c : cases) {
        const StagingBufferRef ref = pool->Request(c.size, MemoryType::HostCached, 0, true);
        // The first row compares its buffer with itself; later rows compare against that one.
        first = first ? first : ref.buffer;
        EXPECT_EQ(ref.size, c.size);
        EXPECT_EQ(ref.offset, 0u);
        EXPECT_NE(ref.mapped, nullptr);
        EXPECT_EQ(ref.buffer->SizeBytes(), c.buffer_size) << c.size;
        EXPECT_EQ(ref.buffer == first, c.reused) << c.size;
        // Freeing ends the hold and Finish ends the GPU's use. With either left out, the next row
        // could not reuse the buffer.
        pool->FreeDeferred(ref);
        scheduler.Finish(); // the GPU is done with it
    }
    EXPECT_EQ(pool->LargeBufferCount(MemoryType::HostCached), 2u);
    EXPECT_EQ(pool->RingBlockCount(MemoryType::HostCached), 0u);
}

TEST_F(StagingPoolTest, ABusyDedicatedBufferIsReusedOnlyUnsynchronized) {
    auto pool = MakePool();
    const StagingBufferRef first = pool->Request(17 * MiB, MemoryType::DeviceLocal);
    const StagingBufferRef busy = pool->Request(17 * MiB, MemoryType::DeviceLocal);
    EXPECT_NE(busy.buffer, first.buffer) << "the GPU may still use the first";
    // The last two arguments are deferred and unsynchronized. Unsynchronized skips the wait for
    // idle memory, so either busy buffer may come back and no third one is made.
    const StagingBufferRef unsynchronized = pool->Request(17 * MiB, MemoryType::DeviceLocal, 0, false, true);
    EXPECT_TRUE(unsynchronized.buffer == first.buffer || unsynchronized.buffer == busy.buffer);
    EXPECT_EQ(pool->LargeBufferCount(MemoryType::DeviceLocal), 2u);
    EXPECT_EQ(first.mapped, nullptr) << "device-local memory is not mapped";
}

TEST_F(StagingPoolTest, DeferredAllocationsAreHeldUntilFreedOnce) {
    auto pool = MakePool();
    const StagingBufferRef held = pool->Request(4 * KiB, MemoryType::HostCached, 256, true);
    // The buffer is larger than the request, while ref.size stays at the requested 4 KiB.
    EXPECT_EQ(held.buffer->SizeBytes(), 64 * KiB);
    EXPECT_EQ(held.offset, 0u);
    EXPECT_EQ(held.size, 4 * KiB);
    scheduler.Finish();
    const StagingBufferRef other = pool->Request(4 * KiB, MemoryType::HostCached, 0, true);
    EXPECT_NE(other.buffer, held.buffer) << "held, even with the GPU done";

    // Freed from another thread, as a readback's completion does.
    std::thread{[&] { pool->FreeDeferred(held); }}.join();
    scheduler.Finish();
    // The other buffer is still held, so the freed one is the sole candidate, and its 64 KiB has
    // room for 8 KiB.
    const StagingBufferRef again = pool->Request(8 * KiB, MemoryType::HostCached, 0, true);
    EXPECT_EQ(again.buffer, held.buffer);

    pool->FreeDeferred(again);
    // The first free ended the hold, so the same reference no longer names a held allocation.
    const auto twice = Kq::Test::CaptureStop([&] { pool->FreeDeferred(again); });
    EXPECT_TRUE(twice.stopped);
    EXPECT_NE(twice.log.find("FreeDeferred on an allocation that is not held"), std::string::npos) << twice.log;

    // Not deferred and below a block, so it comes from the ring and was never held; freeing it
    // must stop too.
    const StagingBufferRef ring = pool->Request(4 * KiB, MemoryType::HostCached);
    const auto not_large = Kq::Test::CaptureStop([&] { pool->FreeDeferred(ring); });
    EXPECT_TRUE(not_large.stopped);
    pool->FreeDeferred(other);
}

TEST_F(StagingPoolTest, ADeferredRequestOfNoBytesStillGetsABuffer) {
    auto pool = MakePool();
    const StagingBufferRef ref = pool->Request(0, MemoryType::HostUncached, 0, true);
    EXPECT_EQ(ref.buffer->SizeBytes(), 64 * KiB);
    pool->FreeDeferred(ref);
}

// Requests never wait for the GPU: with every block busy a new one is made, also for requests
// that may overlap the GPU's use, and two live requests never share bytes.
TEST_F(StagingPoolTest, RequestsWhileEveryBlockIsBusyGetFreshDisjointMemory) {
    auto pool = MakePool();
    const u64 waits = KqStats::site_waits[kStreamSite].load();
    // Two 12 MiB requests do not fit one 16 MiB block, so each takes its own: 3 requests in 2
    // passes give the 6 blocks expected below. Unsynchronized requests get no exception here.
    for (const bool unsynchronized : {false, true}) {
        std::vector<StagingBufferRef> refs;
        for (int i = 0; i < 3; ++i) {
            refs.push_back(pool->Request(12 * MiB, MemoryType::HostCached, 0, false, unsynchronized));
            // A different byte per request (0x40, 0x41, 0x42) lets the check below see a later
            // request writing over an earlier one.
            std::memset(refs.back().mapped, 0x40 + i, refs.back().size);
        }
        for (size_t i = 0; i < refs.size(); ++i) {
            for (size_t j = i + 1; j < refs.size(); ++j) {
                // Ranges are half-open, so one that starts exactly where another ends counts as
                // disjoint.
                const bool disjoint = refs[i].buffer != refs[j].buffer ||
                                      refs[i].offset + refs[i].size <= refs[j].offset ||
                                      refs[j].offset + refs[j].size <= refs[i].offset;
                EXPECT_TRUE(disjoint) << "requests " << i << " and " << j;
            }
            const std::span<const u8> bytes{refs[i].mapped, refs[i].size};
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [&](u8 b) { return b == 0x40 + i; }))
                << "request " << i << " was overwritten";
        }
    }
    EXPECT_EQ(pool->RingBlockCount(MemoryType::HostCached), 6u);
    EXPECT_EQ(KqStats::site_waits[kStreamSite].load(), waits) << "nothing waited for the GPU";

    // Once the GPU is done, the blocks serve again without growing the ring.
    scheduler.Finish();
    for (int i = 0; i < 6; ++i) {
        pool->Request(12 * MiB, MemoryType::HostCached);
    }
    EXPECT_EQ(pool->RingBlockCount(MemoryType::HostCached), 6u);
}

// Bytes written through the pool reach the GPU, and the GPU's writes come back through it.
TEST_F(StagingPoolTest, StagedBytesRoundTripThroughADeviceBuffer) {
    auto pool = MakePool();
    constexpr u64 kSize = 3 * MiB + 12;
    VideoCore::Buffer device_local{instance, 0, kSize, MemoryType::DeviceLocal, "target"};
    // Below a block, so the upload sits in the ring and its offset must go into the copy; the
    // deferred readback gets a dedicated buffer. One round trip thus covers both kinds of memory.
    const StagingBufferRef upload = pool->Request(kSize, MemoryType::HostUncached, 16);
    const StagingBufferRef readback = pool->Request(kSize, MemoryType::HostCached, 0, true);
    std::vector<u8> pattern(kSize);
    for (u64 i = 0; i < kSize; ++i) {
        // Takes bits 13 to 20 of the product, so the bytes start 0, 187, 119. A copy from a wrong
        // offset would not match, as it could with a constant fill.
        pattern[i] = static_cast<u8>((i * 2654435761u) >> 13);
    }
    std::memcpy(upload.mapped, pattern.data(), kSize);
    // Makes the host's writes visible to the device even where the memory is not coherent, so it
    // has to come before the submission.
    upload.Flush();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    cmdbuf.copyBuffer(upload.buffer->Handle(), device_local.Handle(), vk::BufferCopy{upload.offset, 0, kSize});
    // The second copy reads what the first writes; without a barrier the GPU may run them
    // overlapped.
    VkTest::TransferBarrier(cmdbuf);
    cmdbuf.copyBuffer(device_local.Handle(), readback.buffer->Handle(), vk::BufferCopy{0, readback.offset, kSize});
    // Waiting for the GPU does not by itself make its writes visible to host reads; this barrier
    // does.
    VkTest::HostReadBarrier(cmdbuf);
    scheduler.Finish();
    // Must follow Finish: invalidating earlier could leave stale bytes in the host's cache.
    readback.Invalidate();
    EXPECT_EQ(std::memcmp(readback.mapped, pattern.data(), kSize), 0);
    pool->FreeDeferred(readback);
}

TEST_F(StagingPoolTest, IdleMemoryGoesBackAfter3000FramesDownToTheKeptBlocks) {
    // The limit in MiB becomes 16 MiB blocks: "48" keeps 48 / 16 = 3. Unset allows 32, so all 8
    // initial blocks stay.
    const struct {
        const char* keep_mb;
        size_t kept_uploads;
    } cases[] = {{"0", 0}, {nullptr, 8}, {"48", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep_mb ? c.keep_mb : "default");
        auto pool = MakePool(c.keep_mb);
        pool->Request(MiB, MemoryType::DeviceLocal);
        pool->FreeDeferred(pool->Request(MiB, MemoryType::HostCached, 0, true));
        pool->Request(17 * MiB, MemoryType::HostUncached);
        // Busy memory is not trimmed, so the GPU's work has to be done before the frames are
        // counted.
        scheduler.Finish();
        // One frame short of 3000, where nothing may be gone yet; the single TickFrame after the
        // checks crosses the limit.
        for (int frame = 0; frame < 2999; ++frame) {
            pool->TickFrame();
        }
        EXPECT_EQ(pool->RingBlockCount(MemoryType::HostUncached), 8u);
        EXPECT_EQ(pool->RingBlockCount(MemoryType::DeviceLocal), 1u);
        EXPECT_EQ(pool->LargeBufferCount(MemoryType::HostCached), 1u);
        EXPECT_EQ(pool->LargeBufferCount(MemoryType::HostUncached), 1u);
        pool->TickFrame();
        EXPECT_EQ(pool->RingBlockCount(MemoryType::HostUncached), c.kept_uploads);
        // The limit applies to each memory type separately, so the lone device-local block stays
        // whenever at least one may be kept.
        EXPECT_EQ(pool->RingBlockCount(MemoryType::DeviceLocal), std::min<size_t>(1, c.kept_uploads));
        // Dedicated buffers are outside the keep limit and go under all three settings.
        EXPECT_EQ(pool->LargeBufferCount(MemoryType::HostCached), 0u);
        EXPECT_EQ(pool->LargeBufferCount(MemoryType::HostUncached), 0u);
        // What is left still serves.
        const StagingBufferRef ref = pool->Request(MiB, MemoryType::HostUncached);
        // With "0" the ring was emptied, so this request had to make a block again.
        EXPECT_NE(ref.mapped, nullptr);
    }
}

TEST_F(StagingPoolTest, HeldAndBusyMemoryIsNotTrimmed) {
    auto pool = MakePool("0");
    const StagingBufferRef held = pool->Request(MiB, MemoryType::HostCached, 0, true);
    for (int frame = 0; frame < 3000; ++frame) {
        pool->TickFrame();
    }
    EXPECT_EQ(pool->LargeBufferCount(MemoryType::HostCached), 1u) << "still held";
    // The first 3000 frames removed the idle initial blocks, so this request makes the one block
    // counted below. No Finish follows, which keeps it busy.
    pool->Request(MiB, MemoryType::HostUncached); // a block busy with the current tick
    for (int frame = 0; frame < 3000; ++frame) {
        pool->TickFrame();
    }
    EXPECT_EQ(pool->RingBlockCount(MemoryType::HostUncached), 1u) << "the busy block stays";
    pool->FreeDeferred(held);
}

// Large requests and frees from several threads at once, with the frame ticking.
TEST_F(StagingPoolTest, DeferredRequestsAndFreesFromSeveralThreads) {
    auto pool = MakePool("0");
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    std::atomic<int> overlaps{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Threads ask for 64, 80, 96 and 112 KiB. Odd rounds are unsynchronized and may
                // take a buffer just freed by another thread, but never one still held.
                const StagingBufferRef ref =
                    pool->Request((64 + 16 * t) * KiB, MemoryType::HostUncached, 0, true, round % 2 == 1);
                // A held buffer belongs to this thread alone.
                std::memset(ref.mapped, t + 1, ref.size);
                // Gives other threads a chance to write between this thread's fill and its check,
                // where a shared buffer would show.
                std::this_thread::yield();
                const bool intact = std::all_of(ref.mapped, ref.mapped + ref.size, [&](u8 b) { return b == t + 1; });
                overlaps.fetch_add(intact ? 0 : 1);
                pool->FreeDeferred(ref);
            }
        });
    }
    // 200 frames stay far below the 3000 of idle trimming; they run TickFrame beside the requests
    // and frees.
    for (int frame = 0; frame < 200; ++frame) {
        pool->TickFrame();
    }
    // The threads use the pool and the counter by reference, so they must end before the result is
    // read and the pool destroyed.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
}

} // namespace vk_staging_buffer_pool_test
