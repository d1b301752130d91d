// Buffers written by the builders, run by the command processor.
#include <cstdlib>
#include <functional>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "builder_fixture.h"
#include "poisoned_buffer.h"
#include "core/libraries/videoout/video_out.h"

namespace round_trip_test {

using namespace Libraries::GnmDriver;
using AmdGpu::TestSupport::Pm4Builder;

class BuilderRoundTrip : public GnmTest::BuilderFixture {};

// The builders fill one stream that then runs as a whole, so the expected strings follow emission
// order. Their offsets are the builders' hex arguments in decimal: 0x10 is 16, 0x20 is 32, 0x30 is
// 48 and 0x40 is 64. The stride is 16 bytes for the four argument dwords of a draw without indices
// and 20 for the five of an indexed one.
TEST_F(BuilderRoundTrip, DrawsAndDispatchesReachTheRasterizerWithTheBuildersParameters) {
    BindRasterizer();
    u32 dims[3] = {};
    u32 initiator = 0;
    // The recorded string for a direct dispatch carries no dimensions, so the callback copies them
    // from the compute registers while the dispatch is being handled.
    raster.on_dispatch = [&] {
        dims[0] = gpu->GetCsRegs().dim_x;
        dims[1] = gpu->GetCsRegs().dim_y;
        dims[2] = gpu->GetCsRegs().dim_z;
        initiator = gpu->GetCsRegs().dispatch_initiator;
    };
    Emit(7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    Emit(9, [](u32* b, u32 n) { return sceGnmDrawIndexOffset(b, n, 4, 6, 0); });
    // The base has to precede the indirect packets: they carry just an offset, and the calls they
    // cause report this address beside it.
    stream.SetBase(Scratch(0));
    Emit(9, [](u32* b, u32 n) { return sceGnmDrawIndirect(b, n, 0x10, 2, 1, 2, 0); });
    Emit(11, [](u32* b, u32 n) { return sceGnmDrawIndexIndirectMulti(b, n, 0x20, 5, 4, 3, 0, 0); });
    Emit(16, [this](u32* b, u32 n) { return sceGnmDrawIndirectCountMulti(b, n, 0x30, 7, Scratch(8), 6, 0, 4, 0); });
    Emit(9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 8, 4, 2, 0); });
    Emit(7, [](u32* b, u32 n) { return sceGnmDispatchIndirect(b, n, 0x40, 0); });
    ASSERT_TRUE(Run(stream));
    const std::string args = fmt::format("args={:#x}", Scratch(0));
    const std::vector<std::string> expected = {
        "Draw indexed=false offset=0",
        "Draw indexed=true offset=4",
        // Vertex stage 2: user-data registers 0x4C + 1 and 0x4C + 2.
        "DrawIndirect indexed=false " + args + " offset=16 stride=16 max=1 count_addr=0x0 sgprs=77,78",
        // Export stage 4: 0xCC + 3, no instance register.
        "DrawIndirect indexed=true " + args + " offset=32 stride=20 max=5 count_addr=0x0 sgprs=207,0",
        // Local stage 6: 0x14C + 4.
        fmt::format("DrawIndirect indexed=false {} offset=48 stride=16 max=7 count_addr={:#x} sgprs=0,336", args,
                    Scratch(8)),
        "DispatchDirect",
        "DispatchIndirect " + args.substr(5) + " offset=64 size=12",
    };
    EXPECT_EQ(raster.Calls(), expected);
    // Two direct draws set this count, first 3 and then 6, and the indirect draws that follow
    // leave it alone.
    EXPECT_EQ(gpu->GetRegs().num_indices, 6u);
    EXPECT_EQ(dims[0], 8u);
    EXPECT_EQ(dims[1], 4u);
    EXPECT_EQ(dims[2], 2u);
    EXPECT_EQ(initiator, 1u);
}

// The push, colour and pop markers show up around the draw in the recorded calls, while the set
// marker and the ding-dong marker yield no call.
TEST_F(BuilderRoundTrip, MarkerTextsAndColoursReachTheRasterizer) {
    Emit(9, [](u32* b, u32 n) { return sceGnmInsertPushMarker(b, n, "frame"); });
    Emit(10, [](u32* b, u32 n) { return sceGnmInsertPushColorMarker(b, n, "tint", 0xFF00FF00); });
    Emit(9, [](u32* b, u32 n) { return sceGnmInsertSetMarker(b, n, "skipped"); });
    Emit(7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    Emit(6, [](u32* b, u32 n) { return sceGnmInsertPopMarker(b, n); });
    Emit(4, [](u32* b, u32 n) { return sceGnmInsertDingDongMarker(b, n); });
    // The variable is set just while marked is constructed, so the setting does not carry over to
    // processors built later. With start_thread false, the queue is worked off by RunQueuedWork on
    // the test's own thread.
    setenv("KQ_VK_MARKERS", "1", 1);
    AmdGpu::Liverpool marked{AmdGpu::Liverpool::Options{.start_thread = false}};
    unsetenv("KQ_VK_MARKERS");
    marked.BindRasterizer(&raster);
    marked.SubmitGfx(Guest(stream.Span()), {});
    ASSERT_TRUE(marked.RunQueuedWork(100));
    const std::vector<std::string> expected = {
        "MarkerBegin 'frame' guest=true",
        "MarkerColor 'tint' 0xff00ff00 guest=true",
        "Draw indexed=false offset=0",
        "MarkerEnd guest=true",
    };
    // The label is the packet's 2n text bytes; the builder pads the text with NULs.
    auto calls = raster.Calls();
    for (auto& call : calls) {
        std::erase(call, '\0');
    }
    EXPECT_EQ(calls, expected);
}

// A register's index is its packet offset plus 0x2C00 for shader registers or 0xA000 for context
// registers: offset 0x48 lands at 0x2C48 and 0x1B1 at 0xA1B1. The default state runs first so that
// the setters' values are the ones left standing.
TEST_F(BuilderRoundTrip, SettersAndDefaultStateLoadTheRegisterFile) {
    constexpr u32 vs[] = {0x5678, 0, 0x0300FFFF, 0x3333, 0x11, 0x22, 0x33};
    constexpr u32 ps[] = {0x9ABC, 0, 0xAA, 0xBB, 4, 5, 6, 7, 8, 9, 0x10, 0xF};
    // This builder answers 256 on success where the others answer 0, so the lambda maps that one
    // value to 0 and everything else to a failure.
    Emit(256, [](u32* b, u32 n) { return sceGnmDrawInitDefaultHardwareState350(b, n) == 256 ? 0 : -1; });
    Emit(29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs, 0); });
    Emit(40, [&](u32* b, u32 n) { return sceGnmUpdatePsShader(b, n, ps); });
    Emit(3, [](u32* b, u32 n) { return sceGnmSetVgtControl(b, n, 0x1F, 0, 0); });
    ASSERT_TRUE(Run(stream));
    const auto& r = gpu->GetRegs().reg_array;
    EXPECT_EQ(r[0x2C48], 0x5678u);
    EXPECT_EQ(r[0x2C4A], 0x0300FFFFu);
    EXPECT_EQ(r[0xA1B1], 0x11u) << "the vertex setter's context write";
    EXPECT_EQ(r[0x2C08], 0x9ABCu);
    // ps[4] is 4, so a context write that did take effect would leave 4 here instead of 0.
    EXPECT_EQ(r[0xA1C4], 0u) << "the Update form's context writes are skipped";
    EXPECT_EQ(r[0xA2DE], 0x1E9u) << "the default state";
    EXPECT_EQ(r[0xA102], 0u);
    if (GnmTest::Neo()) {
        EXPECT_EQ(r[0xC258], 0x006D001Fu) << "the Neo VGT control";
    } else {
        EXPECT_EQ(r[0xA2AA], 0x1Fu) << "the VGT control";
    }
}

TEST_F(BuilderRoundTrip, WaitFlipDoneHoldsTheStreamUntilTheBuffersLabelIsZero) {
    // Puts the port's labels into scratch memory. The wait and wake hooks do nothing because the
    // test changes the label itself between two passes.
    class Labels final : public AmdGpu::VoPortLabels {
    public:
        explicit Labels(VAddr at) : at{at} {}
        VAddr LabelsAddress() const override { return at; }
        void WaitVoLabel(const std::function<bool()>& done) override {}
        void Wake() override {}
        VAddr at;
    } port{Scratch(16)};
    // The command processor polls the label as plain guest memory here.
    Libraries::VideoOut::SetPortForTests(&port);
    BindRasterizer();
    // The labels start at Scratch(16), so buffer 2 has its label two elements further on, at
    // scratch[18].
    scratch[16 + 2] = 1; // buffer 2 is still queued for a flip
    Emit(7, [](u32* b, u32 n) { return sceGnmInsertWaitFlipDone(b, n, 1, 2); });
    Emit(7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    Submit(stream);
    EXPECT_FALSE(Continue(20)) << "the stream waits on the label";
    EXPECT_TRUE(raster.Calls("Draw").empty());
    // Nothing is submitted again: the same stream resumes from its wait once the label reads zero,
    // and the draw queued behind it runs.
    scratch[16 + 2] = 0;
    EXPECT_TRUE(Continue(100));
    EXPECT_EQ(raster.Calls("Draw").size(), 1u);
    // port is a local object, so its registration has to end before the test returns. The checks
    // above are EXPECTs, which do not leave the test early.
    Libraries::VideoOut::SetPortForTests(nullptr);
}

} // namespace round_trip_test
