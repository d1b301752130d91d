#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "core/platform/platform.h"
#include "liverpool_fixture.h"
#include "video_core/amdgpu/dcb_stats.h"
#include "video_core/amdgpu/register_packets.h"

namespace AmdGpu {
namespace interpreter_test {

using TestSupport::Pm4Builder;
using Op = PM4ItOpcode;

class GraphicsInterpreter : public TestSupport::LiverpoolFixture {};

TEST_F(GraphicsInterpreter, HandsDrawsDispatchesAndTransfersToTheRasterizerInPacketOrder) {
    BindRasterizer();
    Pm4Builder dcb;
    dcb.SetBase(0x7000)
        .DrawIndex2(3)
        .Packet(Op::DrawIndirect, {16, 4, 5, 0})
        .DrawIndexAuto(6)
        .DispatchDirect(2, 3, 4)
        .DmaData(DmaDataSrc::Data, DmaDataDst::Memory, 0xAB, Scratch(0), 8)
        .DmaData(DmaDataSrc::Memory, DmaDataDst::Gds, Scratch(2), 0x40, 16)
        .DrawIndexOffset2(7, 9);
    ASSERT_TRUE(Run(dcb));
    const std::vector<std::string> expected = {
        "Draw indexed=true offset=0",
        "DrawIndirect indexed=false args=0x7000 offset=16 stride=16 max=1 count_addr=0x0 sgprs=4,5",
        "Draw indexed=false offset=0",
        "DispatchDirect",
        fmt::format("FillBuffer {:#x} bytes=8 value=0xab gds=false", Scratch(0)),
        fmt::format("CopyBuffer dst=0x40 src={:#x} bytes=16 dst_gds=true src_gds=false", Scratch(2)),
        "Draw indexed=true offset=7",
    };
    // Without a preparation stage there is no sequence number: nothing is retired.
    EXPECT_EQ(raster.Calls(), expected);
    EXPECT_EQ(gpu->GetCsRegs().dim_y, 3u);
}

/// A preparation stage that records its calls and hands out one prepared draw per direct draw.
class RecordingPreparation final : public DrawPreparation {
public:
    std::shared_ptr<Vulkan::PreparedSubmission> Build(std::span<const u32> dcb) override {
        calls.push_back(fmt::format("Build {}", dcb.size()));
        return nullptr;
    }
    void Enqueue(u64 seq, std::shared_ptr<Vulkan::PreparedSubmission>) override {
        calls.push_back(fmt::format("Enqueue {}", seq));
    }
    void BeginSubmission(u64 seq, const Regs& regs, u64 checksum) override {
        calls.push_back(fmt::format("Begin {} {:#x}", seq, checksum));
        next = 0;
    }
    void EndSubmission() override { calls.push_back("End"); }
    const Vulkan::PreparedDraw* NextDraw() override {
        return reinterpret_cast<const Vulkan::PreparedDraw*>(&slots[next++ % slots.size()]);
    }
    std::vector<std::string> calls;
    std::array<u64, 4> slots{};
    u32 next = 0;
};

TEST_F(GraphicsInterpreter, SubmissionsWithAPreparationStageAreNumberedAndDrawTheirPreparedDraws) {
    BindRasterizer();
    RecordingPreparation prep;
    raster.prep = &prep;
    Pm4Builder first;
    first.SetContextReg(0x10, {1}).DrawIndex2(3).DrawIndexAuto(1);
    Pm4Builder second;
    second.DrawIndexOffset2(2, 5);
    Submit(first);
    Submit(second);
    ASSERT_TRUE(Continue());
    // Every packet of the first buffer is register-relevant, so the hash the second one starts
    // from folds all of its dwords.
    const u64 checksum_after_first = FoldRegisterHash(0, first.Span());
    EXPECT_EQ(prep.calls, (std::vector<std::string>{"Build 12", "Enqueue 0", "Build 5", "Enqueue 1", "Begin 0 0x0",
                                                     "End", fmt::format("Begin 1 {:#x}", checksum_after_first),
                                                     "End"}));
    const auto draws = raster.Calls("Draw");
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(draws[0], fmt::format("Draw indexed=true offset=0 prepared={}", fmt::ptr(&prep.slots[0])));
    EXPECT_EQ(draws[1], fmt::format("Draw indexed=false offset=0 prepared={}", fmt::ptr(&prep.slots[1])));
    EXPECT_EQ(draws[2], fmt::format("Draw indexed=true offset=2 prepared={}", fmt::ptr(&prep.slots[0])));
    EXPECT_EQ(raster.Calls("RetireSubmission").size(), 2u);
}

TEST_F(GraphicsInterpreter, IndirectDrawsPassTheirArgumentsAndIndexedFormsSetTheIndexCount) {
    BindRasterizer();
    Pm4Builder dcb;
    dcb.SetBase(0x1'0000'2000)
        .Packet(Op::IndexBufferSize, {99})
        .Packet(Op::DrawIndexIndirect, {20, 1, 2, 0})
        .Packet(Op::DrawIndirectMulti, {32, 3, 4, 5, 24, 0})
        .Packet(Op::DrawIndexIndirectMulti, {0, 0, 0, 6, 28, 0})
        .Packet(Op::DrawIndirectCountMulti, {8, 1, 1, 0, 4, 0x500, 0, 40, 0})
        .Packet(Op::DrawIndexIndirectCountMulti, {8, 1, 1, 0, 4, 0x600, 0, 40, 0}) // count address not enabled
        .Packet(Op::DrawIndexIndirectCountMulti, {8, 1, 1, 1u << 30, 4, 0x600, 0, 40, 0});
    ASSERT_TRUE(Run(dcb));
    EXPECT_EQ(raster.Calls("DrawIndirect"),
              (std::vector<std::string>{
                  "DrawIndirect indexed=true args=0x100002000 offset=20 stride=20 max=1 count_addr=0x0 sgprs=1,2",
                  "DrawIndirect indexed=false args=0x100002000 offset=32 stride=24 max=5 count_addr=0x0 sgprs=3,4",
                  "DrawIndirect indexed=true args=0x100002000 offset=0 stride=28 max=6 count_addr=0x0 sgprs=0,0",
                  "DrawIndirect indexed=false args=0x100002000 offset=8 stride=40 max=4 count_addr=0x500 sgprs=1,1",
                  "DrawIndirect indexed=true args=0x100002000 offset=8 stride=40 max=4 count_addr=0x0 sgprs=1,1",
                  "DrawIndirect indexed=true args=0x100002000 offset=8 stride=40 max=4 count_addr=0x600 sgprs=1,1",
              }));
    EXPECT_EQ(gpu->GetRegs().max_index_size, 99u);
}

TEST_F(GraphicsInterpreter, IndexedIndirectDrawSetsTheIndexCountEvenWithoutARasterizer) {
    Pm4Builder dcb;
    dcb.Packet(Op::IndexBufferSize, {42}).Packet(Op::DrawIndexIndirect, {0, 0, 0, 0});
    ASSERT_TRUE(Run(dcb));
    EXPECT_EQ(gpu->GetRegs().max_index_size, 42u);
    EXPECT_EQ(gpu->GetIndexBufferNumIndices(), 42u);
}

TEST_F(GraphicsInterpreter, CondExecSkipsExactlyItsCountOfDwordsWhenTheFlagIsZero) {
    BindRasterizer();
    scratch[0] = 0;
    scratch[1] = 1;
    Pm4Builder dcb;
    // Skips the 6 dwords of a DRAW_INDEX_2 and the 3 of a DRAW_INDEX_AUTO: 9 dwords, whatever they hold.
    dcb.CondExec(Scratch(0), 9).DrawIndex2(1).DrawIndexAuto(2).DrawIndexAuto(3);
    dcb.CondExec(Scratch(1), 3).DrawIndexAuto(4);
    dcb.CondExec(Scratch(0), 1000).DrawIndexAuto(5); // runs past the end: the buffer just ends
    ASSERT_TRUE(Run(dcb));
    EXPECT_EQ(raster.Calls("Draw"), (std::vector<std::string>{"Draw indexed=false offset=0",
                                                              "Draw indexed=false offset=0"}));
    EXPECT_EQ(gpu->GetRegs().num_indices, 4u);
}

TEST_F(GraphicsInterpreter, MalformedHeadersDropTheRestOfTheBufferWithoutReadingPastIt) {
    BindRasterizer();
    struct Case {
        const char* what;
        std::vector<u32> tail;
    };
    const std::vector<Case> cases = {
        {"type 0 header", {0x00010000, 0, 0}},
        {"count 0x3FFF", {PM4Type3Raw(Op::DrawIndexAuto, 0x4000)}},
        {"packet longer than the buffer", {PM4Type3Raw(Op::DrawIndexAuto, 2), 7}},
    };
    for (const auto& c : cases) {
        Pm4Builder dcb;
        dcb.DrawIndexAuto(1).Raw({0x80000000}); // a type-2 filler is skipped
        dcb.words.insert(dcb.words.end(), c.tail.begin(), c.tail.end());
        const auto before = raster.Calls("Draw").size();
        ASSERT_TRUE(Run(dcb)) << c.what;
        EXPECT_EQ(raster.Calls("Draw").size(), before + 1) << c.what;
        EXPECT_EQ(gpu->GetRegs().num_indices, 1u) << c.what; // the cut packet touched no register
    }
}

TEST_F(GraphicsInterpreter, MarkerPayloadsStayInsideTheirPacket) {
    BindRasterizer();
    auto push = [](const char* text, u32 dwords) {
        std::vector<u32> payload(dwords + 1, 0);
        payload[0] = static_cast<u32>(PM4CmdNop::PayloadType::DebugColorMarkerPush);
        std::memcpy(payload.data() + 1, text, std::min<size_t>(std::strlen(text), dwords * 4));
        return payload;
    };
    auto good = push("abcd", 2);
    good.push_back(0xFF00FF00); // count 3: label of 6 bytes, colour at byte 14 (inside)
    good[2] = 0;
    Pm4Builder dcb;
    dcb.Packet(Op::Nop, good);
    dcb.Packet(Op::Nop, push("xy", 1)); // count 1: the colour would lie past the packet
    {
        // With guest markers off nothing is recorded.
        ASSERT_TRUE(Run(dcb));
        EXPECT_TRUE(raster.Calls("Marker").empty());
    }
    setenv("KQ_VK_MARKERS", "1", 1);
    Liverpool marked{Liverpool::Options{.start_thread = false}};
    unsetenv("KQ_VK_MARKERS");
    marked.BindRasterizer(&raster);
    marked.SubmitGfx(Guest(dcb.Span()), {});
    ASSERT_TRUE(marked.RunQueuedWork(100));
    ASSERT_EQ(raster.Calls("Marker").size(), 1u);
    using namespace std::string_literals;
    EXPECT_EQ(raster.Calls("Marker")[0], "MarkerColor 'abcd\0\0' 0xff000000 guest=true"s); // all 2 x 3 label bytes
}

TEST_F(GraphicsInterpreter, TargetHintsAreReadFromTheStreamAfterTheSetUpSequence) {
    Pm4Builder dcb;
    // Depth target set-up: 9 values at 0x010, the hint NOP at dword 22 and its extent after it.
    dcb.SetContextReg(0x010, {0, 0, 0, 0, 0, 0, 0, 0});
    dcb.Packet(Op::Nop, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); // dwords 10..21
    dcb.Raw({NopHintHeader, 0x02D00500});
    // Colour target 2: 11 values at its base, then the hint right after the packet.
    dcb.SetContextReg(0x318 + 30, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    dcb.Raw({NopHintHeader, 0x04380780});
    ASSERT_TRUE(Run(dcb));
    EXPECT_EQ(gpu->GetLastDbExtent().width, 0x500);
    EXPECT_EQ(gpu->GetLastDbExtent().height, 0x2D0);
    EXPECT_EQ(gpu->GetLastCbExtent(2).raw, 0x04380780u);
    EXPECT_EQ(gpu->GetRegs().color_buffers[2].base_address, 1u);
}

TEST_F(GraphicsInterpreter, AHintMissingAtTheBufferEndStopsInsteadOfReadingPastIt) {
    Pm4Builder dcb;
    dcb.SetContextReg(0x318, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}); // the buffer ends here
    EXPECT_EXIT(Run(dcb), ::testing::ExitedWithCode(23), "NOP hint is missing in CB setup sequence");
}

TEST_F(GraphicsInterpreter, ComputeBlockWritesAreClippedToTheBlock) {
    Pm4Builder dcb;
    dcb.SetShReg(0x240, {7, 8});                   // user data 0 and 1 of the compute block
    dcb.SetShReg(0x24E, {1, 2, 3, 4});             // runs past dword 79: clipped
    dcb.SetShReg(0x250, {9});                      // starts past the block: nothing
    ASSERT_TRUE(Run(dcb));
    const auto& cs = gpu->GetCsRegs();
    EXPECT_EQ(cs.user_data[0], 7u);
    EXPECT_EQ(cs.user_data[14], 1u);
    EXPECT_EQ(cs.user_data[15], 2u);
    EXPECT_EQ(gpu->GetRegs().reg_array[0x2E40], 0u); // the graphics file keeps its compute registers
    std::vector<u32> too_many(82, 0);
    too_many[0] = 0x200;
    Pm4Builder bad;
    bad.Packet(Op::SetShReg, too_many);
    EXPECT_EXIT(Run(bad), ::testing::ExitedWithCode(23), "Too many values");
}

TEST_F(GraphicsInterpreter, IndirectBuffersNestAndWaitTogether) {
    BindRasterizer();
    Pm4Builder ib;
    ib.DrawIndexAuto(1).MemSemaphore(Scratch(0), false).DrawIndexAuto(2);
    Pm4Builder dcb;
    dcb.IndirectBuffer(Place(ib.Span())).DrawIndexAuto(3);
    EXPECT_FALSE(Run(dcb, 50)); // the nested wait holds the parent too
    EXPECT_EQ(raster.Calls("Draw").size(), 1u);
    scratch[0] = 2;
    ASSERT_TRUE(Continue());
    EXPECT_EQ(raster.Calls("Draw").size(), 3u);
    EXPECT_EQ(gpu->GetRegs().num_indices, 3u); // nested draws ran before the parent's last one
    EXPECT_EQ(scratch[0], 1u);            // the wait took one count
}

TEST_F(GraphicsInterpreter, AnIndirectBufferUnmappedWhileItsTaskWaitsIsNeverReadInPlace) {
    // The indirect buffer sits on its own host page, unmapped for real while the task waits: a
    // read in place would fault.
    BindRasterizer();
    struct Case {
        const char* what;
        bool wait_inside; // the wait is in the indirect buffer (else before it, in the parent)
        size_t draws;     // after the semaphore is signalled
    };
    const Case cases[] = {
        {"unmapped before the packet is reached: skipped", false, 1},
        {"unmapped while the nested buffer waits: runs from its copy", true, 3},
    };
    for (const auto& c : cases) {
        const size_t before = raster.Calls("Draw").size();
        scratch[0] = 0;
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        Pm4Builder ib;
        if (c.wait_inside) {
            ib.DrawIndexAuto(1).MemSemaphore(Scratch(0), false);
        }
        ib.DrawIndexAuto(2);
        std::copy(ib.words.begin(), ib.words.end(), static_cast<u32*>(page));
        memory.Map(page, 4096);
        Pm4Builder dcb;
        if (!c.wait_inside) {
            dcb.MemSemaphore(Scratch(0), false);
        }
        dcb.IndirectBuffer({static_cast<const u32*>(page), ib.Size()}).DrawIndexAuto(3);

        EXPECT_FALSE(Run(dcb, 50)) << c.what;
        memory.Unmap(page);
        munmap(page, 4096);
        scratch[0] = 1;
        ASSERT_TRUE(Continue()) << c.what;
        EXPECT_EQ(raster.Calls("Draw").size() - before, c.draws) << c.what;
        EXPECT_EQ(gpu->GetRegs().num_indices, 3u) << c.what;
    }
}

TEST_F(GraphicsInterpreter, IndirectBuffersThatCannotBeReadOrNestTooDeepAreDropped) {
    BindRasterizer();
    Pm4Builder dcb;
    dcb.Packet(Op::IndirectBuffer, {0x1000, 0, 16}).DrawIndexAuto(1);
    ASSERT_TRUE(Run(dcb));
    EXPECT_EQ(raster.Calls("Draw").size(), 1u);

    // A buffer that draws and calls itself ends at the nesting limit: one draw per level.
    std::vector<u32> self(7);
    memory.Map(self.data(), self.size() * 4);
    const VAddr address = reinterpret_cast<VAddr>(self.data());
    self = {PM4Type3Raw(Op::DrawIndexAuto, 2), 1, 2, PM4Type3Raw(Op::IndirectBuffer, 3), static_cast<u32>(address),
            static_cast<u32>(address >> 32), 7};
    gpu->SubmitGfx(self, {});
    EXPECT_TRUE(Continue());
    // The draw before, then one per level: the submitted buffer and 7 nested ones.
    EXPECT_EQ(raster.Calls("Draw").size(), 1u + Liverpool::MaxIndirectDepth);
}

TEST_F(GraphicsInterpreter, RewindWaitsForTheValidBitInTheGuestsOwnCopy) {
    // The task runs a private copy of the buffer: the guest's later write must still be seen.
    BindRasterizer();
    Pm4Builder dcb;
    dcb.Packet(Op::Rewind, {0}).DrawIndexAuto(1);
    const auto guest = Guest(dcb.Span());
    gpu->SubmitGfx(guest, {});
    EXPECT_FALSE(gpu->RunQueuedWork(20));
    EXPECT_TRUE(raster.Calls("Draw").empty());
    std::atomic_ref<u32>{const_cast<u32&>(guest[1])}.store(1u << 31, std::memory_order_release);
    ASSERT_TRUE(Continue());
    EXPECT_EQ(raster.Calls("Draw").size(), 1u);
}

TEST_F(GraphicsInterpreter, PixelCounterDumpsWriteOneValuePerCounterPair) {
    Pm4Builder dcb;
    const u32 event = 57 | (1u << 8); // PixelPipeStatDump, ZpassDone
    dcb.Packet(Op::EventWrite, {event, static_cast<u32>(Scratch(0)), static_cast<u32>(Scratch(0) >> 32)});
    dcb.Packet(Op::EventWrite, {event, static_cast<u32>(Scratch(32)), static_cast<u32>(Scratch(32) >> 32)});
    ASSERT_TRUE(Run(dcb));
    for (u32 pair = 0; pair < 8; ++pair) {
        EXPECT_EQ(scratch[2 * pair], u64{1} << 63) << pair;
        EXPECT_EQ(scratch[2 * pair + 1], 0u) << pair;
        EXPECT_EQ(scratch[32 + 2 * pair], (u64{1} << 63) | 0x2FFFFFF) << pair;
    }
}

TEST_F(GraphicsInterpreter, EventWritesAreLoggedWithTheirNames) {
    // The log level is read once per process: each case runs in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("KQ_GPU_LOG", "debug", 1);
    const struct {
        u32 event; // type | index << 8
        const char* line;
    } cases[] = {
        {57 | (1u << 8), "event_type = PixelPipeStatDump, event_index = ZpassDone"},
        {9 | (4u << 8), "event_type = 9, event_index = CsVsPsPartialFlush"}, // 9 has no name
    };
    for (const auto& c : cases) {
        Pm4Builder dcb;
        dcb.Packet(Op::EventWrite, {c.event, static_cast<u32>(Scratch(0)), static_cast<u32>(Scratch(0) >> 32)});
        EXPECT_EXIT(
            {
                Run(dcb);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), std::string{"Encountered EventWrite: "} + c.line);
    }
    unsetenv("KQ_GPU_LOG");
}

TEST_F(GraphicsInterpreter, PatchedFlipRaisesTheFlipInterruptInOrder) {
    int flips = 0;
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    irq->Register(Platform::InterruptId::GfxFlip, [&](Platform::InterruptId) { ++flips; }, this);
    Pm4Builder dcb;
    dcb.Nop({static_cast<u32>(PM4CmdNop::PayloadType::PatchedFlip), 0});
    ASSERT_TRUE(Run(dcb)); // no rasterizer: at once
    EXPECT_EQ(flips, 1);
    BindRasterizer();
    raster.draw_pipe = true;
    raster.drain_runs_queued = false;
    ASSERT_TRUE(Run(dcb));
    EXPECT_EQ(flips, 1); // queued behind the draws
    raster.RunQueued();
    EXPECT_EQ(flips, 2);
    EXPECT_EQ(raster.Calls("AsyncReadbackFrame").size(), 1u);
    irq->Unregister(Platform::InterruptId::GfxFlip, this);
}

TEST_F(GraphicsInterpreter, ConstantEngineRunsAheadUntilItsCounterWait) {
    // The constant engine increments its counter once, then waits for the draw engine to be at
    // most threshold - 1 behind.
    for (const u32 threshold : {2u, 1u}) {
        Pm4Builder ccb;
        ccb.Packet(Op::IncrementCeCounter, {0})
            .Packet(Op::WaitOnDeCounterDiff, {threshold})
            .Packet(Op::WriteConstRam, {0x10, 0xAAAA})
            .Packet(Op::DumpConstRam, {0x10, 1, static_cast<u32>(Scratch(0)), static_cast<u32>(Scratch(0) >> 32)});
        Pm4Builder dcb;
        dcb.Packet(Op::WaitOnCeCounter, {0});
        scratch[0] = 0;
        Submit(dcb, ccb);
        ASSERT_TRUE(Continue());
        if (threshold == 2) {
            EXPECT_EQ(scratch[0], 0xAAAAu); // ran to its end ahead of the draw engine
        } else {
            // Threshold 1 holds it until the draw engine increments; this buffer never does, so
            // the constant engine is dropped at the end instead of being resumed forever.
            EXPECT_EQ(scratch[0], 0u);
        }
    }
    Pm4Builder ccb;
    ccb.Packet(Op::IncrementCeCounter, {0})
        .Packet(Op::WaitOnDeCounterDiff, {1})
        .Packet(Op::WriteConstRam, {0x10, 0xBBBB})
        .Packet(Op::DumpConstRam, {0x10, 1, static_cast<u32>(Scratch(0)), static_cast<u32>(Scratch(0) >> 32)});
    Pm4Builder dcb;
    dcb.Packet(Op::IncrementDeCounter, {0});
    Submit(dcb, ccb);
    ASSERT_TRUE(Continue());
    EXPECT_EQ(scratch[0], 0xBBBBu);
}

} // namespace interpreter_test
} // namespace AmdGpu

namespace AmdGpu {
namespace interpreter_test {

TEST(DcbStatistics, PreScanCountsDrawsAndRegisterWritesBeforeTheFirstDraw) {
    TestSupport::Pm4Builder dcb;
    dcb.Packet(PM4ItOpcode::ClearState, {0})
        .SetContextReg(0x10, {1, 2, 3})
        .SetShReg(0x8, {4, 5})
        .Raw({0x80000000})
        .DrawIndexAuto(3)
        .SetContextReg(0x10, {1}) // after the first draw: not counted
        .DispatchDirect(1, 1, 1)
        .Packet(PM4ItOpcode::IndirectBuffer, {0, 0, 0})
        .Raw({0x00010000})        // a type-0 header ends the scan
        .DrawIndexAuto(3);
    const DcbCounts counts = ScanCommandBuffer(dcb.Span());
    EXPECT_EQ(counts.dwords, dcb.Size());
    EXPECT_EQ(counts.draws, 1u);
    EXPECT_EQ(counts.dispatches, 1u);
    EXPECT_EQ(counts.ibs, 1u);
    EXPECT_TRUE(counts.clear_first);
    EXPECT_EQ(counts.ctx_before, 3u);
    EXPECT_EQ(counts.sh_before, 2u);
}

} // namespace interpreter_test
} // namespace AmdGpu
