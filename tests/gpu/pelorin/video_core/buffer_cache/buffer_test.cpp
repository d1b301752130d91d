/*
 * Exercises buffer creation, memory choice and streaming against a live Vulkan device. The early
 * cases compare the per-type tables with expected rows, then push bytes through buffers of each
 * type that gets memory and compare what comes back. The middle cases work on UniqueBuffer
 * directly to see what the allocator handed out: nothing for sparse, dedicated memory for
 * addressed buffers, and the outcome at and past a heap's budget. The stream cases follow the
 * offsets that Reserve, Map and Copy return, and hold GPU ticks open to see which of them a wrap
 * waits for.
 */
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shim/common/stop_capture.h"
#include "shim/kq_stats.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "gpu/pelorin/video_core/renderer_vulkan/vk_memory_test_util.h"

namespace {

using VideoCore::Buffer;
using VideoCore::MemoryType;
using VideoCore::StreamBuffer;
using VideoCore::UniqueBuffer;

// Index into KqStats::site_waits of the counter the wrap case reads. That case compares
// differences from a saved value, because the counter may already have been raised by earlier
// stream buffers.
constexpr size_t kStreamSite = 4;

class BufferTest : public VkTest::GpuTest {};

// The last row casts 5, which none of the named rows covers, and pins the fallback: it gets the
// name "Invalid" and otherwise the same usage, flags and preferred properties as Sparse.
TEST_F(BufferTest, TheTypeTableNamesAndAllocatesEachType) {
    const struct {
        MemoryType type;
        const char* name;
        VmaMemoryUsage usage;
        VmaAllocationCreateFlags flags;
        VkMemoryPropertyFlags preferred;
    } rows[] = {
        {MemoryType::DeviceLocal, "DeviceLocal", VmaMemoryUsage(8), 0, 0},
        {MemoryType::HostUncached, "HostUncached", VmaMemoryUsage(9), 0x404, VK_MEMORY_PROPERTY_HOST_COHERENT_BIT},
        {MemoryType::HostCached, "HostCached", VmaMemoryUsage(9), 0x804, VK_MEMORY_PROPERTY_HOST_COHERENT_BIT},
        {MemoryType::Stream, "Stream", VmaMemoryUsage(8), 0x404, VK_MEMORY_PROPERTY_HOST_COHERENT_BIT},
        {MemoryType::Sparse, "Sparse", VmaMemoryUsage(0), 0, VK_MEMORY_PROPERTY_HOST_COHERENT_BIT},
        {MemoryType(5), "Invalid", VmaMemoryUsage(0), 0, VK_MEMORY_PROPERTY_HOST_COHERENT_BIT},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(VideoCore::BufferTypeName(row.type), row.name);
        EXPECT_EQ(VideoCore::MemoryUsageVma(row.type), row.usage) << row.name;
        EXPECT_EQ(VideoCore::MemoryUsageVmaFlags(row.type), row.flags) << row.name;
        EXPECT_EQ(VideoCore::MemoryUsagePreferredVmaFlags(row.type), row.preferred) << row.name;
    }
}

// Every type with memory: an address, a name, a host view exactly for the host types, and bytes
// that survive GPU copies through all of them.
TEST_F(BufferTest, EveryMemoryTypeHasAnAddressANameAndCarriesBytesThroughTheGpu) {
    constexpr u64 kSize = 64 * 1024;
    VkTest::ObjectNames names;
    Buffer upload{instance, 0, kSize, MemoryType::HostUncached, "upload"};
    Buffer device_local{instance, 0x10000, kSize, MemoryType::DeviceLocal};
    Buffer stream{instance, 0, kSize, MemoryType::Stream, "stream"};
    // Twice the size of the others, so that both copy paths can land side by side and be compared
    // separately.
    Buffer readback{instance, 0, 2 * kSize, MemoryType::HostCached, "readback"};

    EXPECT_EQ(names.Of(upload.Handle()), "upload");
    // A buffer made without a name is labelled from its address and size in hex; 64 KiB is
    // 0x10000, hence the same number twice.
    EXPECT_EQ(names.Of(device_local.Handle()), "Buffer 0x10000:0x10000");
    EXPECT_EQ(names.Of(stream.Handle()), "stream");
    EXPECT_EQ(names.Of(readback.Handle()), "readback");
    for (const Buffer* buffer : {&upload, &device_local, &stream, &readback}) {
        EXPECT_NE(buffer->BufferDeviceAddress(), 0u) << VideoCore::BufferTypeName(buffer->Type());
        EXPECT_EQ(buffer->MappedData().empty(), buffer->Type() == MemoryType::DeviceLocal)
            << VideoCore::BufferTypeName(buffer->Type());
    }
    EXPECT_TRUE(upload.IsCoherent()) << "lavapipe's memory is coherent";

    std::vector<u8> first(kSize);
    std::vector<u8> second(kSize);
    // The patterns start 1, 8, 15 and 5, 18, 31, so a swapped or misplaced half fails the
    // comparison.
    for (u64 i = 0; i < kSize; ++i) {
        first[i] = static_cast<u8>(i * 7 + 1);
        second[i] = static_cast<u8>(i * 13 + 5);
    }
    std::memcpy(upload.MappedData().data(), first.data(), kSize);
    std::memcpy(stream.MappedData().data(), second.data(), kSize);
    // Host writes to non-coherent memory reach the device only after a flush, so both sources are
    // flushed before the copies are submitted.
    upload.Flush(0, kSize);
    stream.Flush(0, kSize);
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    cmdbuf.copyBuffer(upload.Handle(), device_local.Handle(), vk::BufferCopy{0, 0, kSize});
    // The next copy reads what the previous one wrote. Without a barrier between them the GPU
    // could read device_local before its bytes arrive.
    VkTest::TransferBarrier(cmdbuf);
    cmdbuf.copyBuffer(device_local.Handle(), readback.Handle(), vk::BufferCopy{0, 0, kSize});
    // Source offset 0, destination offset kSize: the stream bytes fill the upper half of readback
    // and do not overlap the copy before it, so those two need no barrier between them.
    cmdbuf.copyBuffer(stream.Handle(), readback.Handle(), vk::BufferCopy{0, kSize, kSize});
    VkTest::HostReadBarrier(cmdbuf);
    scheduler.Finish();
    // Comes after the GPU work has finished and before the mapped bytes are read; on non-coherent
    // cached memory the CPU could otherwise see stale cache lines.
    readback.Invalidate(0, 2 * kSize);
    EXPECT_EQ(std::memcmp(readback.MappedData().data(), first.data(), kSize), 0);
    EXPECT_EQ(std::memcmp(readback.MappedData().data() + kSize, second.data(), kSize), 0);
}

TEST_F(BufferTest, ASparseBufferGetsNoMemoryAndIsDestroyedDirectly) {
    if (!instance.GetPhysicalDevice().getFeatures().sparseResidencyBuffer) {
        GTEST_SKIP() << "the device has no sparse buffers";
    }
    VkTest::DestroyCounter destroys;
    // Taken before the sparse buffer exists, so an unchanged count inside the scope shows that
    // creating it allocated nothing.
    const u64 allocations = VkTest::AllocationCount(instance.GetAllocator());
    {
        Buffer sparse{instance, 0, 16 << 20, MemoryType::Sparse, "sparse"};
        EXPECT_EQ(VkTest::AllocationCount(instance.GetAllocator()), allocations);
        EXPECT_TRUE(sparse.MappedData().empty());
        EXPECT_NE(sparse.BufferDeviceAddress(), 0u);
    }
    EXPECT_EQ(destroys.Count(), 1) << "vkDestroyBuffer, not the allocator";

    UniqueBuffer unique{instance.GetDevice(), instance.GetAllocator()};
    vk::BufferCreateInfo ci{.size = 1 << 20, .usage = vk::BufferUsageFlagBits::eTransferDst};
    unique.Create(ci, MemoryType::Sparse, nullptr);
    // Create writes the sparse flags back into the caller's create info, which is why they can be
    // checked here.
    EXPECT_EQ(ci.flags, vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency);
    EXPECT_EQ(unique.allocation, nullptr);
    // No address because the usage lacks eShaderDeviceAddress, not because the buffer is sparse:
    // the sparse Buffer above has one.
    EXPECT_EQ(unique.bda_addr, 0u);
    unique.Destroy();
    EXPECT_EQ(destroys.Count(), 2);
    EXPECT_FALSE(unique.buffer);
}

TEST_F(BufferTest, OnlyDeviceAddressBuffersGetAnAddressAndDedicatedMemory) {
    // Makes a 4 KiB host buffer and returns it by value, leaving the allocator's placement in
    // info. All three results stay alive together, so their memory can be compared.
    const auto create = [&](vk::BufferUsageFlags usage, VmaAllocationInfo& info) {
        UniqueBuffer buffer{instance.GetDevice(), instance.GetAllocator()};
        vk::BufferCreateInfo ci{.size = 4096, .usage = usage};
        buffer.Create(ci, MemoryType::HostUncached, &info);
        return buffer;
    };
    VmaAllocationInfo plain_a{};
    VmaAllocationInfo plain_b{};
    VmaAllocationInfo addressed{};
    UniqueBuffer a = create(vk::BufferUsageFlagBits::eTransferDst, plain_a);
    UniqueBuffer b = create(vk::BufferUsageFlagBits::eTransferDst, plain_b);
    UniqueBuffer c = create(vk::BufferUsageFlagBits::eTransferDst | vk::BufferUsageFlagBits::eShaderDeviceAddress,
                            addressed);
    EXPECT_EQ(a.bda_addr, 0u);
    EXPECT_NE(c.bda_addr, 0u);
    EXPECT_EQ(plain_a.deviceMemory, plain_b.deviceMemory) << "small plain buffers share a block";
    EXPECT_NE(addressed.deviceMemory, plain_a.deviceMemory);
    EXPECT_EQ(addressed.offset, 0u);
    EXPECT_EQ(addressed.size, 4096u) << "memory of its own";

    // Moving hands the buffer over once.
    UniqueBuffer moved = std::move(c);
    EXPECT_FALSE(c.buffer);
    EXPECT_NE(moved.bda_addr, 0u);
}

TEST_F(BufferTest, AnOverBudgetBufferIsNotedOnceAndMadePastTheBudget) {
    // A heap capped at 64 MiB: the budget is 80 % of it.
    VkTest::CappedAllocator capped{instance, u64{64} << 20};
    testing::internal::CaptureStdout();
    UniqueBuffer first{instance.GetDevice(), capped.allocator};
    UniqueBuffer second{instance.GetDevice(), capped.allocator};
    vk::BufferCreateInfo big{.size = u64{56} << 20, .usage = vk::BufferUsageFlagBits::eShaderDeviceAddress};
    vk::BufferCreateInfo small{.size = u64{4} << 20, .usage = vk::BufferUsageFlagBits::eShaderDeviceAddress};
    first.Create(big, MemoryType::HostUncached, nullptr);
    second.Create(small, MemoryType::HostUncached, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string note = "GPU: video memory full: buffer memory allocated past the driver's budget";
    EXPECT_NE(out.find(note), std::string::npos) << out;
    // The first and last occurrence coincide only if the note appears a single time, even though
    // two creations went over budget.
    EXPECT_EQ(out.find(note), out.rfind(note)) << "printed once";
    EXPECT_NE(first.allocation, nullptr);
    EXPECT_NE(second.allocation, nullptr);

    // Past the cap itself the allocation fails for good.
    UniqueBuffer third{instance.GetDevice(), capped.allocator};
    vk::BufferCreateInfo past_cap{.size = u64{8} << 20, .usage = vk::BufferUsageFlagBits::eShaderDeviceAddress};
    // The first two buffers still hold 60 MiB, so 8 more would make 68 and exceed the 64 MiB cap.
    // This failure stops the program, so it runs inside CaptureStop, which returns the log to
    // check.
    const auto stop = Kq::Test::CaptureStop([&] { third.Create(past_cap, MemoryType::HostUncached, nullptr); });
    EXPECT_TRUE(stop.stopped);
    EXPECT_NE(stop.log.find("Failed allocating buffer with error ErrorOutOfDeviceMemory"), std::string::npos)
        << stop.log;
}

// A stream buffer whose memory counts as non-coherent, with a 64-byte atom.
class NonCoherentStreamBuffer : public StreamBuffer {
public:
    using StreamBuffer::StreamBuffer;
    // Overrides what the device reported, so that atom rounding can be tested on coherent memory.
    // Call it before the first reservation, or earlier offsets will not be atom-aligned.
    void TreatAsNonCoherent() {
        is_coherent = false;
        non_coherent_atom_size = 64;
    }
};

TEST_F(BufferTest, StreamRequestsFitExactlyAndAlignToAnyValue) {
    StreamBuffer stream{instance, scheduler, MemoryType::Stream, 4096};
    EXPECT_EQ(stream.Reserve(16), 0u);
    // The offset stands at 16, so 4096 bytes no longer fit behind it and the request starts again
    // at 0.
    EXPECT_EQ(stream.Reserve(4096), 0u) << "the whole buffer, after a wrap";
    EXPECT_EQ(stream.Reserve(4097, 0, false), std::nullopt);
    EXPECT_EQ(stream.Reserve(4097, 0, true), std::nullopt) << "too large even when waiting";
    EXPECT_EQ(stream.Reserve(10), 0u) << "after another wrap";
    EXPECT_EQ(stream.Reserve(10), 10u) << "no alignment asked: none applied";
    // The offset is 20 and the next multiple of 12 is 24. Rounding with a power-of-two mask would
    // give (20 + 11) & ~11 = 20, which is not a multiple of 12.
    EXPECT_EQ(stream.Reserve(5, 12), 24u) << "12 is not a power of two";

    NonCoherentStreamBuffer odd{instance, scheduler, MemoryType::Stream, 4096};
    odd.TreatAsNonCoherent();
    const auto [data, first] = odd.Map(10);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(first, 0u);
    std::memset(data, 0xAB, 10);
    odd.Commit();
    EXPECT_EQ(odd.Reserve(1, 12), 192u) << "lcm of 12 and the atom of 64, after 10 bytes rounded to 64";
    EXPECT_EQ(odd.Reserve(1), 256u) << "192 + one atom";
    EXPECT_EQ(odd.Copy("abc", 3), 320u);
    EXPECT_EQ(std::memcmp(odd.MappedData().data() + 320, "abc", 3), 0);
    scheduler.Finish();
}

// A wrap waits, in order, only for the previous pass's watches below the request's end. The GPU
// ticks are held busy by submissions that wait on semaphores the test signals.
TEST_F(BufferTest, AWrapWaitsOnlyForTheWatchesBelowTheRequest) {
    Vulkan::Semaphore first_gate{instance};
    Vulkan::Semaphore second_gate{instance};
    // Submits the current tick so that it cannot complete until the gate reaches 1. Reservations
    // made before the call therefore stay busy for as long as the test wants.
    const auto flush_held_by = [&](Vulkan::Semaphore& gate) {
        Vulkan::SubmitInfo info;
        info.AddWait(gate.Handle(), 1);
        scheduler.Flush(info);
    };
    StreamBuffer stream{instance, scheduler, MemoryType::Stream, 4096};
    const u64 t1 = scheduler.CurrentTick();
    EXPECT_EQ(stream.Reserve(256), 0u);
    EXPECT_EQ(stream.Reserve(256), 256u); // same tick: one watch up to 512
    EXPECT_EQ(stream.LastTick(), t1);
    flush_held_by(first_gate);
    EXPECT_EQ(stream.Reserve(512), 512u); // watch up to 1024
    flush_held_by(first_gate);
    const u64 t3 = scheduler.CurrentTick();
    EXPECT_EQ(stream.Reserve(2048), 1024u); // watch up to 3072
    flush_held_by(second_gate);

    const u64 waits = KqStats::site_waits[kStreamSite].load();
    // The offset is 3072 and 2048 more would pass 4096, so the request wraps to 0. Its range needs
    // the watch up to 512, whose tick the first gate holds, and without permission to wait it
    // gives up.
    EXPECT_EQ(stream.Reserve(2048, 0, false), std::nullopt) << "the first watch is busy";
    EXPECT_EQ(KqStats::site_waits[kStreamSite].load(), waits) << "nothing waited for";

    // Must come before the waiting request below, which would otherwise block forever on ticks
    // nobody releases.
    HostSignal(first_gate, 1);
    // Had the wrap been undone, 3072 + 1024 = 4096 would still fit and the result would be 3072
    // instead of 0.
    EXPECT_EQ(stream.Reserve(1024), 0u) << "resumed from the wrap the failed request made";
    EXPECT_EQ(KqStats::site_waits[kStreamSite].load(), waits + 2) << "the two watches below 1 KiB";
    EXPECT_FALSE(scheduler.IsFree(t3)) << "the watch above 1 KiB was not waited for";
    // Bytes 1024 to 1536 lie under the watch up to 3072, still held by the second gate. The
    // refusal leaves the offset at 1024, where the retry below succeeds.
    EXPECT_EQ(stream.Reserve(512, 0, false), std::nullopt) << "the next bytes need the busy watch";

    HostSignal(second_gate, 1);
    EXPECT_EQ(stream.Reserve(512), 1024u);
    EXPECT_EQ(KqStats::site_waits[kStreamSite].load(), waits + 3);
    scheduler.Finish();
}

// Reserve reports an oversized request with nullopt, but Copy has no such result and stops the
// program. The 512 bytes asked for appear in the log as 0x200.
TEST_F(BufferTest, ACopyLargerThanTheStreamBufferStops) {
    StreamBuffer stream{instance, scheduler, MemoryType::Stream, 256};
    std::vector<u8> bytes(512);
    const auto stop = Kq::Test::CaptureStop([&] { stream.Copy(bytes.data(), bytes.size()); });
    EXPECT_TRUE(stop.stopped);
    EXPECT_NE(stop.log.find("Failed to copy 0x200 bytes"), std::string::npos) << stop.log;
}

} // namespace
