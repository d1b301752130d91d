/*
 * Checks the driver's packet builders word by word, and a few calls that answer or write directly.
 * ExpectGolden runs each builder on a fresh poisoned buffer and compares the result with the
 * expected words, while ExpectRefused demands an error and an unchanged buffer. The tests that
 * need a command processor share a fixture that installs one without its thread. Packets are built
 * here but not executed.
 */
#include <cstdlib>
#include <functional>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "runtime_gpu_services.h"
#include "poisoned_buffer.h"
#include "core/libraries/gnmdriver/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "video_core/amdgpu/liverpool.h"

namespace markers_test {

using namespace Libraries::GnmDriver;
using GnmTest::P;
using GnmTest::PoisonedBuffer;

struct Golden {
    const char* what;
    std::function<s32(u32*)> build;
    // The length is part of the expectation, since nothing may be written after it. P stands where
    // the builder must leave a word inside its reservation as it was.
    std::vector<u32> words;
    std::vector<u32> neo_words; // when Neo mode writes another form
};

// An empty neo_words means both modes write the same form. Words are compared as hex text so that
// a mismatch prints readably. A builder that fails ends this helper at once, so the cases after it
// are not run.
void ExpectGolden(const std::vector<Golden>& cases) {
    for (const auto& c : cases) {
        PoisonedBuffer buf;
        ASSERT_EQ(c.build(buf.data()), 0) << c.what;
        const auto& expected = GnmTest::Neo() && !c.neo_words.empty() ? c.neo_words : c.words;
        EXPECT_EQ(GnmTest::Hex(buf.Written(expected.size())), GnmTest::Hex(expected)) << c.what;
    }
}

// A refusal must come before the first write, so a caller's buffer never holds half a packet.
// Cases that pass a null buffer ignore the poisoned one, and for them the -1 is the real check.
void ExpectRefused(const std::vector<std::pair<const char*, std::function<s32(u32*)>>>& cases) {
    for (const auto& [what, build] : cases) {
        PoisonedBuffer buf;
        EXPECT_EQ(build(buf.data()), -1) << what;
        EXPECT_TRUE(buf.Untouched()) << what;
    }
}

TEST(Markers, PackTheirTextIntoAnExactNop) {
    // A type-3 header holds the number of body dwords less one, so 0xC0041000 is a NOP of 4 + 2 =
    // 6 dwords, the size passed in. Text is packed little-endian, "abc" giving 0x00636261, and the
    // rest is zeroed. In the colour case the text starts at byte 8 and the colour 14 bytes later,
    // at byte 22. That is the middle of a dword, so 0xAABBCCDD is split into 0xCCDD0000 and
    // 0x0000AABB.
    ExpectGolden({
        {"push abc", [](u32* b) { return sceGnmInsertPushMarker(b, 6, "abc"); },
         {0xC0041000, 0x68750001, 0x00636261, 0, 0, 0}},
        {"push empty", [](u32* b) { return sceGnmInsertPushMarker(b, 6, ""); }, {0xC0041000, 0x68750001, 0, 0, 0, 0}},
        {"set, 9 bytes", [](u32* b) { return sceGnmInsertSetMarker(b, 10, "abcdefghi"); },
         {0xC0081000, 0x68750003, 0x64636261, 0x68676665, 0x69, 0, 0, 0, 0, 0}},
        // The colour sits right after the 2n label bytes, where the command processor reads it.
        {"colour abc", [](u32* b) { return sceGnmInsertPushColorMarker(b, 9, "abc", 0xAABBCCDD); },
         {0xC0071000, 0x6875000E, 0x00636261, 0, 0, 0xCCDD0000, 0x0000AABB, 0, 0}},
        {"pop", [](u32* b) { return sceGnmInsertPopMarker(b, 6); }, {0xC0041000, 0x68750002, 0, 0, 0, 0}},
        {"ding-dong", [](u32* b) { return sceGnmInsertDingDongMarker(b, 4); }, {0xC0021000, 0, 0, 0}},
    });
    // The size must match exactly: "abc" needs 6 dwords, and both 5 and 7 are refused.
    ExpectRefused({
        {"push abc size 5", [](u32* b) { return sceGnmInsertPushMarker(b, 5, "abc"); }},
        {"push abc size 7", [](u32* b) { return sceGnmInsertPushMarker(b, 7, "abc"); }},
        {"push null text", [](u32* b) { return sceGnmInsertPushMarker(b, 6, nullptr); }},
        {"set null buffer", [](u32*) { return sceGnmInsertSetMarker(nullptr, 6, "abc"); }},
        {"colour abc size 6", [](u32* b) { return sceGnmInsertPushColorMarker(b, 6, "abc", 1); }},
        {"pop size 5", [](u32* b) { return sceGnmInsertPopMarker(b, 5); }},
        {"ding-dong null", [](u32*) { return sceGnmInsertDingDongMarker(nullptr, 4); }},
    });
    EXPECT_EQ(sceGnmInsertSetColorMarker(), 0);
    EXPECT_EQ(sceGnmInsertThreadTraceMarker(), 0);
}

TEST(Waits, ComputeWaitsPollRegistersOrMemoryBetweenFillers) {
    // Each wait sits between a 4-dword and a 3-dword NOP whose unused words stay unwritten: 4 + 7
    // + 3 = 14 for an address wait and 4 + 3 + 3 = 10 for a semaphore. Polling memory adds 0x10 to
    // the compare function. In the high memory case function 0xB is cut to 3, giving 0x13, and
    // address 0x123456787 loses its two low bits and is split into 0x23456784 and 1. Semaphore
    // flag 1 sets bit 20 of the last word.
    ExpectGolden({
        {"register 0x2000", [](u32* b) { return sceGnmComputeWaitOnAddress(b, 14, 0x2000, 0xFF, 3, 5); },
         {0xC0021000, 0, P, P, 0xC0053C00, 3, 0x2000, 0, 5, 0xFF, 10, 0xC0011000, 0, P}},
        {"memory 0x20000000", [](u32* b) { return sceGnmComputeWaitOnAddress(b, 14, 0x20000000, 1, 4, 0); },
         {0xC0021000, 0, P, P, 0xC0053C00, 0x14, 0x20000000, 0, 0, 1, 10, 0xC0011000, 0, P}},
        {"high memory, function masked",
         [](u32* b) { return sceGnmComputeWaitOnAddress(b, 14, 0x1'2345'6787, ~0u, 0xB, 9); },
         {0xC0021000, 0, P, P, 0xC0053C00, 0x13, 0x23456784, 1, 9, ~0u, 10, 0xC0011000, 0, P}},
        {"semaphore wait", [](u32* b) { return sceGnmComputeWaitSemaphore(b, 10, 0x1'0000'0100, 0); },
         {0xC0021000, 0, P, P, 0xC0013900, 0x100, 0xE0000001, 0xC0011000, 0, P}},
        {"semaphore wait, flag 1", [](u32* b) { return sceGnmComputeWaitSemaphore(b, 10, 0x1'0000'0100, 1); },
         {0xC0021000, 0, P, P, 0xC0013900, 0x100, 0xE0100001, 0xC0011000, 0, P}},
    });
    ExpectRefused({
        {"wait size 13", [](u32* b) { return sceGnmComputeWaitOnAddress(b, 13, 0x2000, 1, 3, 0); }},
        {"wait null", [](u32*) { return sceGnmComputeWaitOnAddress(nullptr, 14, 0x2000, 1, 3, 0); }},
        {"semaphore size 11", [](u32* b) { return sceGnmComputeWaitSemaphore(b, 11, 0x100, 0); }},
    });
}

TEST(VgtControls, WriteTheContextRegisterOrTheNeoUserConfigRegister) {
    // The base form holds the group size with the partial wave flag at bit 16, so 0x3F with the
    // flag is 0x1003F; the switch flag leaves no trace there. The Neo form also shows the switch
    // flag, which sets bit 20 when on and bit 19 when off: 0x0075003F against 0x006D003F. Reset
    // differs too, with group 0xFF in base mode but 0x7F with partial waves on Neo.
    ExpectGolden({
        {"switch on end of packet", [](u32* b) { return sceGnmSetVgtControl(b, 3, 0x3F, 1, 1); },
         {0xC0016900, 0x2AA, 0x1003F},
         {0xC0017900, 0x40000258, 0x0075003F}},
        {"partial waves without the switch", [](u32* b) { return sceGnmSetVgtControl(b, 3, 0x3F, 1, 0); },
         {0xC0016900, 0x2AA, 0x1003F},
         {0xC0017900, 0x40000258, 0x006D003F}},
        {"largest group", [](u32* b) { return sceGnmSetVgtControl(b, 3, 255, 0, 1); },
         {0xC0016900, 0x2AA, 0xFF},
         {0xC0017900, 0x40000258, 0x007400FF}},
        {"reset", [](u32* b) { return sceGnmResetVgtControl(b, 3); },
         {0xC0016900, 0x2AA, 0xFF},
         {0xC0017900, 0x40000258, 0x006D007F}},
    });
    // Group sizes end at 255 and both flags take 0 or 1. Larger values are refused, not masked.
    ExpectRefused({
        {"group 256", [](u32* b) { return sceGnmSetVgtControl(b, 3, 256, 0, 0); }},
        {"partial mode 2", [](u32* b) { return sceGnmSetVgtControl(b, 3, 1, 2, 0); }},
        {"switch mode 2", [](u32* b) { return sceGnmSetVgtControl(b, 3, 1, 0, 2); }},
        {"size 4", [](u32* b) { return sceGnmSetVgtControl(b, 4, 1, 0, 0); }},
        {"reset size 2", [](u32* b) { return sceGnmResetVgtControl(b, 2); }},
    });
}

/// A video-out port for the command processor: only its label area.
class FakePort final : public AmdGpu::VoPortLabels {
public:
    VAddr LabelsAddress() const override { return 0x1'0000'0100; }
    // Nothing here runs the wait packet, so the two waiting hooks can stay empty.
    void WaitVoLabel(const std::function<bool()>& done) override {}
    void Wake() override {}
};

class WithCommandProcessor : public ::testing::Test {
protected:
    // The driver keeps a bare pointer to gpu. The destructor body clears it before the member is
    // destroyed, so the driver is not left pointing at a dead object.
    WithCommandProcessor() { SetCommandProcessorForTests(&gpu); }
    ~WithCommandProcessor() override { SetCommandProcessorForTests(nullptr); }
    AmdGpu::Liverpool gpu{AmdGpu::Liverpool::Options{.start_thread = false}};
    FakePort port;
};

TEST_F(WithCommandProcessor, WaitFlipDonePollsTheBuffersLabelUntilItIsZero) {
    Libraries::VideoOut::SetPortForTests(&port);
    // Labels are 8 bytes apart, so buffer 3 lies at 0x100000100 + 3 * 8 = 0x100000118, written as
    // 0x118 and 1. Control 0x13 polls memory for equality with the reference 0 under a full mask.
    ExpectGolden({
        {"buffer 3", [](u32* b) { return sceGnmInsertWaitFlipDone(b, 7, 1, 3); },
         {0xC0053C00, 0x13, 0x118, 1, 0, 0xFFFFFFFF, 10}},
    });
    ExpectRefused({{"size 6", [](u32* b) { return sceGnmInsertWaitFlipDone(b, 6, 1, 0); }}});
    // The failure ends the process, so the call runs in a child process and this test goes on
    // afterwards. Handle 2 has no port here; below, handle 1 fails the same way once the port is
    // removed.
    EXPECT_EXIT(sceGnmInsertWaitFlipDone(PoisonedBuffer{}.data(), 7, 2, 0), testing::ExitedWithCode(23),
                "sceVideoOutGetBufferLabelAddress call failed");
    Libraries::VideoOut::SetPortForTests(nullptr);
    EXPECT_EXIT(sceGnmInsertWaitFlipDone(PoisonedBuffer{}.data(), 7, 1, 0), testing::ExitedWithCode(23),
                "sceVideoOutGetBufferLabelAddress call failed");
}

TEST_F(WithCommandProcessor, GsRingSizesGoStraightIntoTheRegisterFile) {
    // Sizes of 0x300000 and 0x900000 are refused, as is one off the 0x100000 step. The accepted
    // row has to stay last, because the check after the loop relies on the value it leaves.
    const std::vector<std::tuple<u32, u32, s32>> cases = {
        {0x480000, 0x400000, 0x08000000}, // not a multiple of 0x100000
        {0x400000, 0x900000, 0x08000000},
        {0x300000, 0x400000, 0x08000000},
        {0x400000, 0x800000, 0},
    };
    for (const auto [esgs, gsvs, answer] : cases) {
        // Both registers start at 1, so a refused call that wrote either of them would show.
        // Accepted sizes are stored in units of 256 bytes: 0x400000 becomes 0x4000.
        gpu.GetRegs().vgt_esgs_ring_size = 1;
        gpu.GetRegs().vgt_gsvs_ring_size = 1;
        EXPECT_EQ(sceGnmSetGsRingSizes(esgs, gsvs), answer) << std::hex << esgs << " " << gsvs;
        EXPECT_EQ(gpu.GetRegs().vgt_esgs_ring_size, answer == 0 ? esgs >> 8 : 1u);
        EXPECT_EQ(gpu.GetRegs().vgt_gsvs_ring_size, answer == 0 ? gsvs >> 8 : 1u);
    }
    SetCommandProcessorForTests(nullptr);
    EXPECT_EQ(sceGnmSetGsRingSizes(0x500000, 0x600000), 0) << "no command processor yet";
    // Still the value from the last accepted row. The call without a command processor succeeds
    // but writes no register; otherwise this would be 0x5000.
    EXPECT_EQ(gpu.GetRegs().vgt_esgs_ring_size, 0x4000u);
}

TEST(GpuQueries, TessellationRingCuMaskAndMipStatistics) {
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
    EXPECT_EQ(sceGnmLogicalCuMaskToPhysicalCuMask(0, 0x3F3F), 0x3F3F);

    // Below 2^40, as the GPU needs it.
    auto* buffer = static_cast<u8*>(runtime_low_map(0x2000, 3));
    ASSERT_NE(buffer, nullptr);
    // A null, misaligned or too high address gives one error and a bad size another. The largest
    // size, 0x1840, still fits the 0x2000-byte mapping with room for the byte checked after it.
    const std::vector<std::tuple<void*, u32, u32>> cases = {
        {nullptr, 0x1040, 0x80000001},
        {buffer + 32, 0x1040, 0x80000001},
        {reinterpret_cast<void*>(u64{1} << 40), 0x1040, 0x80000001},
        {buffer, 0x1000, 0x80000002},
        {buffer, 0x1041, 0x80000002},
        {buffer, 0x1840, 0},
        {buffer, 0x1040, 0},
    };
    for (const auto [out, size, answer] : cases) {
        // Refilled for each case, so that the zeroes found below must come from this call.
        std::memset(buffer, 0xFF, 0x2000);
        EXPECT_EQ(static_cast<u32>(sceGnmSetupMipStatsReport(out, size, 1, 2, 0)), answer) << std::hex << size;
        if (answer != 0) {
            EXPECT_EQ(buffer[0], 0xFF) << "nothing written";
            continue;
        }
        u32 header;
        std::memcpy(&header, buffer, 4);
        EXPECT_EQ(header, 0x40u);
        EXPECT_TRUE(std::all_of(buffer + 4, buffer + size, [](u8 b) { return b == 0; }));
        EXPECT_EQ(buffer[size], 0xFF) << "nothing past the buffer";
    }
}

} // namespace markers_test
