/*
 * Replays the default-state packet sequences into a register file and compares the result with
 * tables of expected values, for the plain and the Neo forms. Mismatches does the replay and
 * reports wrong values as well as registers that changed without being listed. The tables are
 * built up by Merge, each generation from an earlier one. Later tests call the library functions
 * that copy these sequences into a caller's buffer, and check the returned size, the refusal of
 * wrong sizes and the filler packet that pads the slot.
 */
#include <map>
#include <memory>
#include <span>

#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "poisoned_buffer.h"
#include "video_core/amdgpu/register_packets.h"

namespace default_state_test {

using namespace Libraries::GnmDriver;
using GnmTest::PoisonedBuffer;
using RegValues = std::map<u32, u32>;

constexpr u32 NumInstancesReg = 0xC24D;

/// Runs the packets of `words` through the register-packet handling (compute shader registers,
/// which the graphics side leaves to the compute queue, are stored here) and describes every
/// register that differs from `expected`, or that changed without being expected. The packets
/// must tile `words` exactly.
std::string Mismatches(std::span<const u32> words, const std::map<u32, u32>& expected) {
    // One register file receives the packets; the other keeps the defaults, so that unexpected
    // changes can be found by comparing the two.
    auto regs = std::make_unique<AmdGpu::Regs>();
    auto cleared = std::make_unique<AmdGpu::Regs>();
    regs->SetDefaults();
    cleared->SetDefaults();
    u64 checksum = 0;
    size_t at = 0;
    while (at < words.size()) {
        const AmdGpu::PM4Type3Header header{words[at]};
        EXPECT_EQ(header.type, 3u) << "at dword " << at;
        // Clipped to what is left, so a packet with too large a count is reported by the check
        // below instead of being read past the end.
        const auto packet = words.subspan(at, std::min<size_t>(header.NumWords(), words.size() - at));
        EXPECT_EQ(packet.size(), header.NumWords()) << "packet at dword " << at << " runs past the run";
        // A packet of a single dword has no register offset, so 0 stands in for it.
        const u32 offset = packet.size() > 1 ? packet[1] & 0xFFFF : 0;
        // Compute registers begin at offset 0x200 from 0x2C00. Register 0x2E16, for example,
        // arrives as offset 0x216, and its values are copied from the third dword on.
        if (header.opcode == AmdGpu::PM4ItOpcode::SetShReg && offset >= 0x200) {
            std::copy(packet.begin() + 2, packet.end(), regs->reg_array.begin() + 0x2C00 + offset);
        } else {
            AmdGpu::ApplyGraphicsRegisterPacket(*regs, packet, checksum, nullptr);
        }
        at += packet.size();
    }
    std::string out;
    // Listed registers are checked even where the expected value equals the default.
    for (auto [r, v] : expected) {
        if (regs->reg_array[r] != v) {
            out += fmt::format("{:04X} is {:08X}, not {:08X}; ", r, regs->reg_array[r], v);
        }
    }
    // Everything not listed must still hold its default. A sequence that writes a default value to
    // an unlisted register therefore goes unnoticed.
    for (u32 r = 0; r < AmdGpu::NumRegs; ++r) {
        if (regs->reg_array[r] != cleared->reg_array[r] && !expected.contains(r)) {
            out += fmt::format("{:04X} set to {:08X}; ", r, regs->reg_array[r]);
        }
    }
    return out;
}

// Entries of `more` win over those of `base`, which is taken by value so the shared tables stay
// unchanged.
RegValues Merge(RegValues base, const RegValues& more) {
    for (auto [r, v] : more) {
        base[r] = v;
    }
    return base;
}

// The register values each sequence leaves, row by row as the console's tables give them.
const RegValues ContextRows5To19 = {
    {0xA2F9, 0x2D},       {0xA282, 8},          {0xA280, 0x00080008}, {0xA281, 0xFFFF0000},
    {0xA204, 0},          {0xA206, 0x43F},      {0xA083, 0xFFFF},     {0xA317, 0x10},
    {0xA2FA, 0x3F800000}, {0xA2FC, 0x3F800000}, {0xA2FB, 0x3F800000}, {0xA2FD, 0x3F800000},
    {0xA202, 0x00CC0010}, {0xA30E, 0xFFFFFFFF}, {0xA30F, 0xFFFFFFFF},
};
const RegValues ContextRows27To38 = {
    {0xA1B1, 2}, {0xA101, 0}, {0xA100, 0xFFFFFFFF}, {0xA103, 0},     {0xA284, 0},     {0xA290, 0},
    {0xA2AE, 0}, {0xA292, 0}, {0xA293, 0x06000000}, {0xA2F8, 0},     {0xA2DE, 0x1E9}, {0xA295, 0x100},
    {0xA296, 0x100}, {0xA297, 4},
};
const RegValues NeoRegs = {
    {0x2E19, 0xFFFFFFFF}, {0x2E1A, 0xFFFFFFFF}, {0xA0EB, 0xFF00FF00}, {0xA0EC, 0xFF00}, {0xC258, 0x006D007F},
};
// These tables are built from one another, and objects in one source file are initialized from top
// to bottom, so each has to stay below the tables it uses.
const RegValues Init = Merge(Merge(ContextRows5To19, ContextRows27To38),
                             {{0x2E16, 0xFFFFFFFF}, {0x2E17, 0xFFFFFFFF}, {0x2E15, 0}, {NumInstancesReg, 1},
                              {0x2C07, 0x1FF}, {0x2C46, 0x1FF}, {0x2C87, 0x1FF}, {0x2CC7, 0x1FF}, {0x2D07, 0},
                              {0x2D47, 0x1FF}, {0xC200, 0xE0000000}});
const RegValues Init175 = Merge(Init, {{0xA293, 0x06020000}});
const RegValues Init200 = Merge(Init175, {{0x2C07, 0x1701FF}, {0x2C46, 0x1701FD}, {0x2C87, 0x1701FF},
                                          {0x2CC7, 0x1701FD}, {0x2D07, 0x17}, {0x2D47, 0x1701FD}, {0x2C47, 0x1C}});
const RegValues Init350 = Merge(Init200, {{0xA102, 0}, {0xA2AA, 0xFF}});
const RegValues Init200Neo = Merge(Init200, NeoRegs);
// Built on the Neo table for 200 rather than on Init350, so 0xA2AA is not expected here; NeoRegs
// already brings 0xC258.
const RegValues Init350Neo = Merge(Init200Neo, {{0xA102, 0}});
const RegValues Ctx = {{NumInstancesReg, 1}, {0xA102, 0}, {0xA202, 0x00CC0010}};
const RegValues CtxNeo = Merge(Ctx, {{0xA0EB, 0xFF00FF00}, {0xA0EC, 0xFF00}});
const RegValues Ctx400 = Merge(Merge(ContextRows5To19, ContextRows27To38),
                               {{NumInstancesReg, 1}, {0xA102, 0}, {0xA293, 0x06020000}, {0xA2AA, 0xFF}});
// Neo GPUs take the VGT control in its user-config register instead.
const RegValues Ctx400Neo = [] {
    RegValues r = Merge(Ctx400, {{0xA0EB, 0xFF00FF00}, {0xA0EC, 0xFF00}, {0xC258, 0x006D007F}});
    // Merge can only add or replace, so the entry inherited from Ctx400 has to be erased;
    // otherwise Mismatches would demand 0xFF in that register.
    r.erase(0xA2AA);
    return r;
}();

TEST(DefaultState, SequencesLeaveTheirRegisterValuesForEveryGenerationAndNeoForm) {
    // Each row gives the sequence, its length in dwords and the registers it leaves. The empty
    // table for ClearStateSequence means that every register must still read as its default
    // afterwards.
    const std::vector<std::tuple<const char*, std::span<const u32>, size_t, RegValues>> cases = {
        {"InitSequence", InitSequence, 117, Init},
        {"InitSequence175", InitSequence175, 117, Init175},
        {"InitSequence200", InitSequence200, 120, Init200},
        {"InitSequence200Neo", InitSequence200Neo, 133, Init200Neo},
        {"InitSequence350", InitSequence350, 126, Init350},
        {"InitSequence350Neo", InitSequence350Neo, 136, Init350Neo},
        {"ClearStateSequence", ClearStateSequence, 12, {}},
    };
    for (const auto& [what, words, size, expected] : cases) {
        EXPECT_EQ(words.size(), size) << what;
        EXPECT_EQ(Mismatches(words, expected), "") << what;
    }
    // The context sequences end in a filler covering their slot: run them in the slot.
    const std::vector<std::tuple<const char*, std::span<const u32>, size_t, u32, RegValues>> slots = {
        {"CtxInitSequence", CtxInitSequence, 15, 32, Ctx},
        {"CtxInitSequenceNeo", CtxInitSequenceNeo, 19, 32, CtxNeo},
        {"CtxInitSequence400", CtxInitSequence400, 98, 256, Ctx400},
        {"CtxInitSequence400Neo", CtxInitSequence400Neo, 102, 256, Ctx400Neo},
    };
    for (const auto& [what, words, size, slot, expected] : slots) {
        EXPECT_EQ(words.size(), size) << what;
        // The rest of the slot holds poison, which the replay steps over as filler payload.
        // Replaying the bare sequence would fail, as its last packet runs past the end.
        std::vector<u32> buffer(slot, GnmTest::P);
        std::copy(words.begin(), words.end(), buffer.begin());
        EXPECT_EQ(Mismatches(buffer, expected), "") << what;
    }
}

TEST(DefaultState, HardwareStateCallsWriteTheirSequenceAfterTheClearStatePreamble) {
    const bool neo = GnmTest::Neo();
    // The last column is the number of dwords copied after the 12 of the clear-state preamble. It
    // is two less than the sequence's own length: 117 becomes 115, and 136 becomes 134.
    const std::vector<std::tuple<const char*, s32 (*)(u32*, u32), RegValues, u32>> cases = {
        {"DrawInitDefaultHardwareState", sceGnmDrawInitDefaultHardwareState, Init, 115},
        {"DrawInitDefaultHardwareState175", sceGnmDrawInitDefaultHardwareState175, Init175, 115},
        {"DrawInitDefaultHardwareState200", sceGnmDrawInitDefaultHardwareState200, neo ? Init200Neo : Init200,
         neo ? 131u : 118u},
        {"DrawInitDefaultHardwareState350", sceGnmDrawInitDefaultHardwareState350, neo ? Init350Neo : Init350,
         neo ? 134u : 124u},
    };
    for (const auto& [what, call, expected, copied] : cases) {
        PoisonedBuffer small;
        // One dword too few is refused with 0 and no write, whereas a larger buffer, such as the
        // 300 below, is accepted and still yields 256.
        EXPECT_EQ(call(small.data(), 255), 0) << what;
        EXPECT_TRUE(small.Untouched()) << what;

        PoisonedBuffer buf;
        ASSERT_EQ(call(buf.data(), 300), 256) << what;
        const auto written = buf.Written(256);
        EXPECT_TRUE(std::equal(ClearStateSequence.begin(), ClearStateSequence.end(), written.begin())) << what;
        // A type-3 header stores the packet's length minus two in bits 16 and up. With 115 dwords
        // copied, the filler spans 256 - 12 - 115 = 129 dwords, so its count is 127 and its header
        // 0xC07F1000.
        EXPECT_EQ(written[12 + copied], 0xC0001000u | ((256 - 12 - copied - 2) << 16)) << what << " filler";
        EXPECT_EQ(written[13 + copied], 0u) << what;
        EXPECT_EQ(written[14 + copied], GnmTest::P) << what << ": the filler's payload is the guest's";
        EXPECT_EQ(Mismatches(written, expected), "") << what;
    }
}

TEST(DefaultState, ContextStateCallsTakeExactlyTheirSlot) {
    const bool neo = GnmTest::Neo();
    struct Case {
        const char* what;
        s32 (*call)(u32*, u32);
        u32 slot;
        std::span<const u32> sequence;
    };
    const std::vector<Case> cases = {
        {"DrawInitToDefaultContextState", sceGnmDrawInitToDefaultContextState, 32,
         neo ? std::span<const u32>{CtxInitSequenceNeo} : std::span<const u32>{CtxInitSequence}},
        {"DrawInitToDefaultContextState400", sceGnmDrawInitToDefaultContextState400, 256,
         neo ? std::span<const u32>{CtxInitSequence400Neo} : std::span<const u32>{CtxInitSequence400}},
    };
    for (const auto& c : cases) {
        // Unlike the hardware-state calls, these take one exact size. One less, one more and the
        // other call's slot size are all refused with 0.
        for (const u32 wrong : {c.slot - 1, c.slot + 1, c.slot == 32 ? 256u : 32u}) {
            PoisonedBuffer buf;
            EXPECT_EQ(c.call(buf.data(), wrong), 0) << c.what << " size " << wrong;
            EXPECT_TRUE(buf.Untouched()) << c.what;
        }
        PoisonedBuffer buf;
        ASSERT_EQ(c.call(buf.data(), c.slot), static_cast<s32>(c.slot)) << c.what;
        const auto written = buf.Written(c.sequence.size());
        EXPECT_TRUE(std::equal(c.sequence.begin(), c.sequence.end(), written.begin())) << c.what;
        EXPECT_EQ(written.back(), 0u) << c.what << " ends with the filler's first payload dword";
    }
}

TEST(DefaultState, InternalPairSwitchesToTheLargeSlotAtSdk4) {
    // The first two values lie on either side of the switch at 0x4000000. A version of 0 counts as
    // old and gets the small slot.
    for (const auto [sdk, slot] : {std::pair{0x3FFFFFFu, 32u}, std::pair{0x4000000u, 256u}, std::pair{0u, 32u}}) {
        // This is a global of the library, so it is set back to 0 after the loop to keep the last
        // value from reaching other tests. The checks in the loop do not abort the test, so that
        // reset is always reached.
        sdk_version = sdk;
        EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), slot) << std::hex << sdk;
        PoisonedBuffer buf;
        EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buf.data(), slot), static_cast<s32>(slot));
        EXPECT_EQ(buf.words[0], 0xC0012800u) << "starts with ContextControl";
        PoisonedBuffer other;
        EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(other.data(), slot == 32 ? 256 : 32), 0);
        EXPECT_TRUE(other.Untouched());
    }
    sdk_version = 0;
}

TEST(DefaultState, ComputeDefaultStateSetsTheComputeLimitsAndFillsTo256) {
    const bool neo = GnmTest::Neo();
    PoisonedBuffer small;
    EXPECT_EQ(sceGnmDispatchInitDefaultHardwareState(small.data(), 255), 0);
    EXPECT_TRUE(small.Untouched());

    PoisonedBuffer buf;
    ASSERT_EQ(sceGnmDispatchInitDefaultHardwareState(buf.data(), 256), 256);
    // The Neo form has six more dwords ahead of the filler. The filler's count follows from its
    // position: 256 - 16 - 2 is 0xEE, and 256 - 22 - 2 is 0xE8.
    const u32 filler_at = neo ? 22 : 16;
    const auto written = buf.Written(filler_at + 2);
    EXPECT_EQ(written[0], 0xC0017602u) << "compute shader type";
    EXPECT_EQ(written[filler_at], neo ? 0xC0E81000u : 0xC0EE1000u);
    // The seven dwords just before the filler, which are 9 to 15, or 15 to 21 on Neo. The header's
    // count of 5 gives the same length of 7.
    const std::vector<u32> acquire(written.begin() + filler_at - 7, written.begin() + filler_at);
    EXPECT_EQ(acquire, (std::vector<u32>{0xC0055800, 0x28000000, 0, 0, 0, 0, 10}));
    RegValues expected = {{0x2E16, 0xFFFFFFFF}, {0x2E17, 0xFFFFFFFF}, {0x2E15, 0x170}};
    if (neo) {
        expected = Merge(expected, {{0x2E19, 0xFFFFFFFF}, {0x2E1A, 0xFFFFFFFF}});
    }
    // The whole slot is replayed, so the filler has to end exactly at dword 256 and no other
    // packet may change a register.
    std::vector<u32> run(buf.words.begin(), buf.words.begin() + 256);
    EXPECT_EQ(Mismatches(run, expected), "");
}

} // namespace default_state_test
