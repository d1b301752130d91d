/*
 * Builds short PM4 streams, runs them through the command processor and checks what fences and
 * waits leave behind. Results show up in scratch memory, in the notes and drop counter of the fake
 * guest memory, in the interrupt count and in the calls the fake rasterizer records. Tests that
 * need a rasterizer bind it before running the stream. With a draw pipe set, fence writes can stay
 * queued, and waits are then answered from the pending record or by draining the pipe. Two plain
 * tests check clock scaling and the wait comparison without running a stream.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/platform/platform.h"
#include "liverpool_fixture.h"
#include "shim/kq_stats.h"

namespace AmdGpu {
namespace fences_test {

using TestSupport::Pm4Builder;
using Op = PM4ItOpcode;
using Function = PM4CmdWaitRegMem::Function;

// Counts end-of-pipe interrupts in `eops` for the length of one test.
class Fences : public TestSupport::LiverpoolFixture {
protected:
    Fences() {
        // The handler captures `this`, and the same pointer is the key that the destructor
        // unregisters. Without that, the controller would keep a callback into a destroyed
        // fixture.
        Common::Singleton<Platform::IrqController>::Instance()->Register(
            Platform::InterruptId::GfxEop, [this](Platform::InterruptId) { ++eops; }, this);
    }
    ~Fences() override {
        Common::Singleton<Platform::IrqController>::Instance()->Unregister(Platform::InterruptId::GfxEop, this);
    }
    int eops = 0;
};

TEST_F(Fences, EndOfPipeWritesItsValueAndRaisesTheInterruptItAsksFor) {
    struct Case {
        DataSelect data_sel;
        InterruptSelect int_sel;
        u64 expected; // in scratch[1], which starts all ones
        int interrupts;
    };
    const Case cases[] = {
        {DataSelect::Data32Low, InterruptSelect::IrqWhenWriteConfirm, 0xFFFFFFFF'89ABCDEFull, 1},
        {DataSelect::Data64, InterruptSelect::None, 0x01234567'89ABCDEFull, 0},
        {DataSelect::None, InterruptSelect::IrqOnly, ~u64{0}, 1},
    };
    for (const auto& c : cases) {
        // All ones make an untouched half visible: Data32Low must leave the upper 0xFFFFFFFF in
        // place, and DataSelect::None must leave all 64 bits.
        scratch[1] = ~u64{0};
        eops = 0;
        Pm4Builder dcb;
        dcb.EventWriteEop(Scratch(1), c.data_sel, c.int_sel, 0x01234567'89ABCDEFull);
        ASSERT_TRUE(Run(dcb));
        EXPECT_EQ(scratch[1], c.expected) << static_cast<u32>(c.data_sel);
        EXPECT_EQ(eops, c.interrupts) << static_cast<u32>(c.data_sel);
        // The neighbouring slots must stay zero, which catches a write that is too wide or
        // misplaced.
        EXPECT_EQ(scratch[0], 0u);
        EXPECT_EQ(scratch[2], 0u);
    }
    const auto notes = memory.Notes();
    // Three fences give two notes, because the DataSelect::None case writes no memory. The first
    // note is the four-byte Data32Low write.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].source, WriteSource::Fence);
    EXPECT_EQ(notes[0].size, 4u);
}

TEST_F(Fences, ClockFencesWriteEightBytesThatGrow) {
    Pm4Builder dcb;
    // Slots 0 and 2 take one clock and slots 1 and 3 the other. Each is compared only with its own
    // kind, since the two clocks need not agree, and equality is allowed because two readings may
    // fall in the same tick.
    dcb.EventWriteEop(Scratch(0), DataSelect::GpuClock64, InterruptSelect::None, 0)
        .EventWriteEop(Scratch(1), DataSelect::PerfCounter, InterruptSelect::None, 0)
        .EventWriteEop(Scratch(2), DataSelect::GpuClock64, InterruptSelect::None, 0)
        .EventWriteEop(Scratch(3), DataSelect::PerfCounter, InterruptSelect::None, 0);
    ASSERT_TRUE(Run(dcb));
    EXPECT_GT(scratch[0], 0u);
    EXPECT_GE(scratch[2], scratch[0]);
    EXPECT_GE(scratch[3], scratch[1]);
    EXPECT_GT(scratch[1], 0u);
}

TEST(GpuClock, PerfCounterScalesTheTimeStampCounterWithoutOverflow) {
    // One second of counts at any frequency is one second of GPU clocks.
    EXPECT_EQ(Liverpool::ScaleToGpuClock(3'000'000'000ull, 3'000'000'000ull, 800'000'000ull), 800'000'000ull);
    // 1.5e9 counts at 1 GHz are 1.5 seconds, and 1.5 times 911 MHz is 1,366,500,000.
    EXPECT_EQ(Liverpool::ScaleToGpuClock(1'500'000'000ull, 1'000'000'000ull, 911'000'000ull), 1'366'500'000ull);
    // A day of a 3 GHz counter times 800 MHz would overflow 64 bits if multiplied first.
    const u64 day = 86400ull * 3'000'000'000ull;
    EXPECT_EQ(Liverpool::ScaleToGpuClock(day, 3'000'000'000ull, 800'000'000ull), 86400ull * 800'000'000ull);
    EXPECT_EQ(Liverpool::GpuCoreClockFrequency(), 800'000'000ull); // KQ_NEO is not "1" here
}

TEST_F(Fences, IrqOnlyWithADataWriteStops) {
    Pm4Builder dcb;
    dcb.EventWriteEop(Scratch(0), DataSelect::Data64, InterruptSelect::IrqOnly, 1);
    // EXPECT_EXIT runs the stream in a child process, so the stop with code 23 does not end the
    // test program.
    EXPECT_EXIT(Run(dcb), ::testing::ExitedWithCode(23), "IrqOnly end-of-pipe fence with a data write");
}

TEST_F(Fences, WritesThatNoMappingHoldsAreDroppedNotStored) {
    Pm4Builder dcb;
    dcb.EventWriteEop(0x1000, DataSelect::Data32Low, InterruptSelect::IrqWhenWriteConfirm, 5)
        .WriteData(0x2000, {1, 2})
        .EventWriteEos(0x3000, 2, 7);
    BindRasterizer();
    ASSERT_TRUE(Run(dcb));
    // One drop per packet: the two-dword WriteData counts once, not once per dword.
    EXPECT_EQ(memory.Dropped(), 3u);
    EXPECT_EQ(eops, 1); // the interrupt is still raised
}

TEST_F(Fences, EndOfShaderFencesWriteDataOrTheGdsDword) {
    BindRasterizer();
    scratch[0] = ~u64{0};
    Pm4Builder dcb;
    // The first fence writes its immediate 0x1234, the second a dword that the rasterizer reads
    // from GDS.
    dcb.EventWriteEos(Scratch(0), 2, 0x1234).EventWriteEos(Scratch(1), 1, 5u | (1u << 16));
    // The counter is shared by the whole process, so the test compares against a value taken just
    // before the run.
    const u64 gds_waits = KqStats::site_waits[0].load();
    ASSERT_TRUE(Run(dcb));
    EXPECT_EQ(KqStats::site_waits[0].load(), gds_waits + 1); // the GDS read is a counted wait site
    // The fence is four bytes wide, so the upper half keeps its ones.
    EXPECT_EQ(scratch[0], 0xFFFFFFFF'00001234ull);
    EXPECT_EQ(static_cast<u32>(scratch[1]), 0xC0FFEE05u);
    EXPECT_EQ(raster.Calls("Finish").size(), 1u);
}

TEST_F(Fences, QueuedFencesAnswerWaitsOnTheirBytesUntilPerformed) {
    BindRasterizer();
    raster.draw_pipe = true;
    raster.drain_runs_queued = false; // the recording thread has not taken the fence yet
    const VAddr a = Scratch(4);
    Pm4Builder dcb;
    // The two halves differ, so a lookup that ignored the offset into the write would give the
    // wait at `a + 4` the wrong dword.
    dcb.EventWriteEop(a, DataSelect::Data64, InterruptSelect::None, 0x22222222'11111111ull)
        .WaitRegMem(a, 3, 0x11111111)     // low dword of the queued fence
        .WaitRegMem(a + 4, 3, 0x22222222) // high dword
        .DrawIndexAuto(1);
    ASSERT_TRUE(Run(dcb));
    // No drain carries 0x3C, so both waits passed on the pending value alone while memory still
    // held zero.
    EXPECT_TRUE(std::find(raster.drains.begin(), raster.drains.end(), 0x3Cu) == raster.drains.end());
    EXPECT_EQ(scratch[4], 0u); // not performed yet

    u32 value = 0;
    EXPECT_TRUE(gpu->PendingFenceValue(a + 4, value));
    EXPECT_EQ(value, 0x22222222u);
    EXPECT_FALSE(gpu->PendingFenceValue(a + 6, value)); // straddles the end of the write
    // Poll addresses near the top of the address space must not wrap into a match.
    EXPECT_FALSE(gpu->PendingFenceValue(~u64{0} - 1, value));
    // Performing the queued task stores the value and also retires its pending record.
    raster.RunQueued();
    EXPECT_EQ(scratch[4], 0x22222222'11111111ull);
    EXPECT_FALSE(gpu->PendingFenceValue(a, value)); // consumed: guest memory holds it now
}

TEST_F(Fences, DataWritesOverEightBytesAreNotRecordedAndWaitTheOrdinaryWay) {
    BindRasterizer();
    raster.draw_pipe = true;
    Pm4Builder dcb;
    // Three dwords are 12 bytes, over the eight that a pending record covers, so the wait cannot
    // be answered early.
    dcb.WriteData(Scratch(8), {7, 8, 9}).WaitRegMem(Scratch(8), 3, 7);
    ASSERT_TRUE(Run(dcb));
    u32 value = 0;
    EXPECT_FALSE(gpu->PendingFenceValue(Scratch(8), value));
    // The wait drained the pipe to see the write land.
    EXPECT_TRUE(std::find(raster.drains.begin(), raster.drains.end(), 0x3Cu) != raster.drains.end());
    EXPECT_EQ(static_cast<u32>(scratch[8]), 7u);
    const auto notes = memory.Notes();
    ASSERT_GE(notes.size(), 2u);
    // The intent is noted ahead of the write itself, and the order of these two notes is part of
    // what is checked.
    EXPECT_EQ(notes[0].source, WriteSource::WriteDataIntent);
    EXPECT_EQ(notes[1].source, WriteSource::WriteData);
}

TEST_F(Fences, RegisterWaitsReadTheFileAndNeverPastIt) {
    Pm4Builder dcb;
    // ClearState has to come first: it loads the default values that the first register wait
    // compares with.
    dcb.Packet(Op::ClearState, {0})
        .Packet(Op::WaitRegMem, {3, 0xA0D4, 0, 0x2A00161A, 0xFFFFFFFF, 1}) // a default register: passes
        .Packet(Op::WaitRegMem, {3, 0xFFFF, 0, 1, 0xFFFFFFFF, 1})          // no such register: not waited on
        .EventWriteEop(Scratch(0), DataSelect::Data32Low, InterruptSelect::None, 9);
    ASSERT_TRUE(Run(dcb));
    // The fence follows both waits in the stream, so its value shows that neither of them held the
    // queue.
    EXPECT_EQ(scratch[0], 9u);
}

TEST(WaitRegMemCompare, EveryFunctionAgainstTheMaskedValue) {
    struct Case {
        Function function;
        u32 value;
        bool expected;
    };
    // The mask 0xFF is applied to the value before comparing with 5. So 0x104 becomes 4 and is
    // less than 5, although the raw value is larger, and 0xF05 becomes 5 and is equal.
    const Case cases[] = {
        {Function::Always, 0, true},           {Function::LessThan, 0x104, true},
        {Function::LessThan, 0x105, false},    {Function::LessThanEqual, 0x205, true},
        {Function::Equal, 0xF05, true},        {Function::Equal, 0x006, false},
        {Function::NotEqual, 0x006, true},     {Function::GreaterThanEqual, 0x005, true},
        {Function::GreaterThan, 0x005, false}, {Function::GreaterThan, 0x0FF, true},
    };
    for (const auto& c : cases) {
        PM4CmdWaitRegMem wait{};
        wait.raw1 = static_cast<u32>(c.function);
        wait.ref = 5;
        wait.mask = 0xFF;
        EXPECT_EQ(wait.TestValue(c.value), c.expected) << static_cast<u32>(c.function) << " " << c.value;
    }
    PM4CmdWaitRegMem reserved{};
    // 7 is no defined function. It must stop the process instead of returning a result that a wait
    // would act on.
    reserved.raw1 = 7;
    EXPECT_EXIT(reserved.TestValue(0), ::testing::ExitedWithCode(23), "Reserved WAIT_REG_MEM function");
}

} // namespace fences_test
} // namespace AmdGpu
