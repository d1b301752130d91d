#include <gtest/gtest.h>

#include "core/platform/platform.h"
#include "liverpool_fixture.h"
#include "video_core/amdgpu/register_packets.h"

namespace AmdGpu {
namespace {

using TestSupport::Pm4Builder;
using Op = PM4ItOpcode;

class ComputeQueue : public TestSupport::LiverpoolFixture {
protected:
    static constexpr u32 RingDwords = 64;

    ComputeQueue() {
        ring = reinterpret_cast<u32*>(arena.base + 4096);
        read_ptr = reinterpret_cast<u32*>(&scratch[63]);
        AscQueueInfo info{};
        info.map_addr = reinterpret_cast<VAddr>(ring);
        info.read_addr = read_ptr;
        info.ring_size_dw = RingDwords;
        info.pipe_id = 3;
        EXPECT_EQ(gpu->AscQueues().insert(info).index, 0u);
    }
    /// Writes `words` into the ring at `offset` and rings the doorbell for them, as the GPU driver
    /// does: one submission per contiguous stretch.
    void Ring(u32 offset, std::span<const u32> words) {
        std::copy(words.begin(), words.end(), ring + offset);
        gpu->SubmitAsc(1, {ring + offset, words.size()});
    }

    u32* ring;
    u32* read_ptr;
};

TEST_F(ComputeQueue, APacketCutByTheBatchEndRunsWhenTheNextBatchCompletesIt) {
    BindRasterizer();
    Pm4Builder batch;
    batch.SetShReg(0x240, {11}).DispatchDirect(4, 5, 6);
    // The first batch ends two dwords into the dispatch; the next starts after a wrap.
    const auto words = batch.Span();
    const u32 first = static_cast<u32>(words.size()) - 3;
    *read_ptr = RingDwords - first;
    Ring(RingDwords - first, words.first(first));
    ASSERT_TRUE(Continue());
    EXPECT_EQ(*read_ptr, 0u); // advanced to the end of the batch (wrapped)
    EXPECT_TRUE(raster.Calls("Dispatch").empty());
    Ring(0, words.subspan(first));
    ASSERT_TRUE(Continue());
    EXPECT_EQ(raster.Calls("Dispatch"), std::vector<std::string>{"DispatchDirect"});
    EXPECT_EQ(*read_ptr, 3u);
    gpu->SendCommand<false>([] {}); // no-op: run on the next pass
    ASSERT_TRUE(Continue());
}

TEST_F(ComputeQueue, ACopyOfDispatchDimensionsBecomesAnIndirectDispatch) {
    BindRasterizer();
    const VAddr source = Scratch(20);
    for (const u32 bytes : {12u, 16u}) {
        // The dispatch sits 7 dwords after the DMA; its dimensions start one dword after its header.
        const VAddr target = reinterpret_cast<VAddr>(ring + 7 + 1);
        Pm4Builder batch;
        batch.DmaData(DmaDataSrc::Memory, DmaDataDst::Memory, source, target, bytes).DispatchDirect(1, 1, 1);
        *read_ptr = 0;
        Ring(0, batch.Span());
        ASSERT_TRUE(Continue());
    }
    // A destination at the top of the address space is an ordinary copy (nothing wraps into the batch).
    Pm4Builder wrapping;
    wrapping.DmaData(DmaDataSrc::Memory, DmaDataDst::Memory, source, ~u64{0} - 3, 12);
    Ring(0, wrapping.Span());
    ASSERT_TRUE(Continue());
    const auto calls = raster.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3], fmt::format("CopyBuffer dst=0xfffffffffffffffc src={:#x} bytes=12 dst_gds=false src_gds=false",
                                    source));
    EXPECT_EQ(calls[0], fmt::format("DispatchIndirect {:#x} offset=0 size=12", source));
    EXPECT_EQ(calls[1], fmt::format("CopyBuffer dst={:#x} src={:#x} bytes=16 dst_gds=false src_gds=false",
                                    reinterpret_cast<VAddr>(ring + 8), source));
    EXPECT_EQ(calls[2], "DispatchDirect");
}

TEST_F(ComputeQueue, ShRegistersGoToTheQueueBlockOrTheGraphicsFileWithASaltedHash) {
    BindRasterizer();
    u32 user_data0 = 0;
    raster.on_dispatch = [&] { user_data0 = gpu->GetCsRegs().user_data[0]; };
    Pm4Builder batch;
    batch.SetShReg(0x240, {0xAB}).SetShReg(0x00C, {0xCD}).DispatchDirect(1, 1, 1);
    Ring(0, batch.Span());
    ASSERT_TRUE(Continue());
    EXPECT_EQ(gpu->GetRegs().reg_array[0x2C0C], 0xCDu);
    EXPECT_EQ(gpu->GetRegs().reg_array[0x2E40], 0u);
    const auto graphics_packet = batch.Span().subspan(3, 3);
    EXPECT_EQ(gpu->GetRegChecksum(), FoldRegisterHash(0xA5C0A5C0A5C0ull, graphics_packet));
    EXPECT_EQ(user_data0, 0xABu); // the dispatch saw its own queue's block
    EXPECT_EQ(gpu->GetRegs().cs_program.user_data[0], 0u);
}

TEST_F(ComputeQueue, ReleaseMemWritesItsFenceAndRaisesThePipesInterrupt) {
    int raised = 0;
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    irq->Register(Platform::InterruptId::Compute3RelMem, [&](Platform::InterruptId) { ++raised; }, this);
    const VAddr fence = Scratch(5);
    Pm4Builder batch;
    batch.Packet(Op::ReleaseMem, {0x28, (2u << 29) | (2u << 24), static_cast<u32>(fence),
                                  static_cast<u32>(fence >> 32), 0x89ABCDEF, 0x01234567});
    Ring(0, batch.Span());
    ASSERT_TRUE(Continue());
    EXPECT_EQ(scratch[5], 0x01234567'89ABCDEFull);
    EXPECT_EQ(raised, 1);
    irq->Unregister(Platform::InterruptId::Compute3RelMem, this);
}

TEST_F(ComputeQueue, UnmappedQueuesAndUnknownOpcodes) {
    gpu->SubmitAsc(2, std::span<const u32>{ring, 2}); // slot 1 was never mapped: dropped
    ASSERT_TRUE(Continue());
    Pm4Builder batch;
    batch.Packet(Op::DrawIndexAuto, {1, 2});
    Ring(0, batch.Span());
    EXPECT_EXIT(Continue(), ::testing::ExitedWithCode(23), "Unknown PM4 type 3 opcode 0x2d with count 2");
}

} // namespace
} // namespace AmdGpu
