/*
 * Checks the register file from two sides: that named fields overlay the right bits of the raw
 * register array, and that ApplyGraphicsRegisterPacket turns packets into register writes, dirty
 * blocks and a running hash. The packet tests share a fixture whose registers start at zero and
 * whose hash and dirty set build up over the Apply calls of one test. Guard words behind the
 * registers reveal writes that run off the end. Expected hashes come from the one-dword fold step,
 * and in one case from a fixed number.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu {
namespace regs_test {

using Op = PM4ItOpcode;

// The header's count field is one less than the payload size: SetContextReg with the payload 5, 1,
// 2 starts with 0xC0026900.
std::vector<u32> Packet(Op op, std::vector<u32> payload) {
    std::vector<u32> p{PM4Type3Raw(op, static_cast<u32>(payload.size()))};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A register file with guard words after it, so that a write past its end shows.
struct GuardedRegs {
    // Must stay the first member, so that a write past the last register lands in `guard`.
    Regs regs;
    std::array<u32, 0x10000> guard;
};

class RegisterPackets : public ::testing::Test {
protected:
    RegisterPackets() : file{std::make_unique<GuardedRegs>()} {
        // With registers and guard both zero, a nonzero word found later was written by a packet.
        std::memset(static_cast<void*>(file.get()), 0, sizeof(GuardedRegs));
    }
    void Apply(const std::vector<u32>& packet) { ApplyGraphicsRegisterPacket(file->regs, packet, hash, &dirty); }
    Regs& regs() { return file->regs; }
    bool GuardIntact() const {
        for (const u32 g : file->guard) {
            if (g != 0) {
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<GuardedRegs> file;
    u64 hash = 0;
    RegDirty dirty;
};

TEST(RegisterOverlay, NamedFieldsReadTheirRegisterBits) {
    auto regs = std::make_unique<Regs>();
    regs->reg_array.fill(0);
    auto& r = regs->reg_array;

    // Values are chosen with bits at the edges of their fields, so that a field that is shifted or
    // has the wrong width reads back differently.
    r[0xA31C] = 3u << 11 | 10u << 2;               // target 0 info: comp_swap, format
    // Each colour target takes 15 registers, so target 7 has its base at 0xA318 + 105 = 0xA381.
    r[0xA318 + 15 * 7] = 0x1234;                   // target 7 base
    r[0x2C08] = 0x00ABCDEF;                        // ps program address lo
    r[0x2C09] = 0x12;                              // address bits 32..39
    r[0x2E13] = 0x1FFu << 15 | 5u << 7;             // compute settings dword 19: lds_dwords, tgid_enable
    r[0xA00C] = 0xFFFF8000;                        // screen scissor top-left: x -32768, y -1
    r[0xA080] = 0xFFFE0003;                        // window offset x 3, y -2
    r[0xA090] = 0x80000000 | 7u << 16 | 5;         // generic scissor
    r[0xA010] = 3;                                 // depth z_info.format
    r[0xA1F9] = 0xAB;
    // The high part is in the lower-numbered register: 0xAB from 0xA1F9 goes above 0xCDEF0123 from
    // 0xA1FA, giving 0xABCDEF0123.
    r[0xA1FA] = 0xCDEF0123;
    r[0xA1B6] = 0xFFFFFFC5;                        // num_interp: bits 0..5 only

    EXPECT_EQ(regs->color_buffers[0].info.comp_swap.Value(), SwapMode::AlternateReverse);
    EXPECT_EQ(regs->color_buffers[0].info.format.Value(), DataFormat::Format8_8_8_8);
    EXPECT_EQ(regs->color_buffers[7].base_address, 0x1234u);
    // The registers hold the address in 256-byte units, hence the shift: 0x12 above 0x00ABCDEF,
    // times 256.
    EXPECT_EQ(regs->ps_program.Address(), 0x1200ABCDEFull << 8);
    EXPECT_EQ(regs->cs_program.settings.lds_dwords.Value(), 0x1FFu);
    EXPECT_EQ(regs->cs_program.settings.tgid_enable.Value(), 5u);
    EXPECT_EQ(regs->screen_scissor.top_left_x.Value(), -32768);
    EXPECT_EQ(regs->screen_scissor.top_left_y.Value(), -1);
    EXPECT_EQ(regs->window_offset.window_x_offset.Value(), 3);
    EXPECT_EQ(regs->window_offset.window_y_offset.Value(), -2);
    EXPECT_EQ(regs->generic_scissor.top_left_x.Value(), 5u);
    EXPECT_EQ(regs->generic_scissor.top_left_y.Value(), 7u);
    EXPECT_EQ(regs->generic_scissor.window_offset_disable.Value(), 1u);
    EXPECT_EQ(regs->depth_buffer.z_info.format.Value(), ZFormat::Z32Float);
    EXPECT_EQ(regs->index_base_address.Address(), 0xABCDEF0123ull);
    EXPECT_EQ(regs->num_interp.Value(), 5u);
}

TEST(RegisterOverlay, CompatibleWithWholeStructureCopies) {
    // Whole-structure copies depend on this; a member with its own copy constructor or destructor
    // would stop the build here.
    static_assert(std::is_trivially_copyable_v<Regs>);
    static_assert(std::is_trivially_copyable_v<ComputeProgram>);
    ComputeProgram cs{};
    cs.dim_x = 7;
    const ComputeProgram copy = cs;
    EXPECT_EQ(copy.dim_x, 7u);
}

TEST_F(RegisterPackets, ClearStateBringsThePowerOnDefaultsAndMarksEverything) {
    regs().reg_array[0x2C10] = 42; // wiped by the reset
    Apply(Packet(Op::ClearState, {0}));

    // Lists just the registers with a nonzero default; a register missing here is expected to be
    // zero, among them 0x2C10, which was set to 42 above.
    const std::vector<std::pair<u32, u32>> expected_nonzero = [] {
        std::vector<std::pair<u32, u32>> v = {
            {0xA081, 0x80000000}, {0xA082, 0x40004000}, {0xA083, 0xDEADBEEF}, {0xA085, 0x40004000},
            {0xA087, 0x40004000}, {0xA089, 0x40004000}, {0xA08B, 0x40004000}, {0xA08C, 0xAA99AAAA},
            {0xA08E, 0xDEADBEEF}, {0xA08F, 0xDEADBEEF}, {0xA090, 0x80000000}, {0xA091, 0x40004000},
            {0xA0D4, 0x2A00161A}, {0xA00D, 0x40004000}, {0xA1B6, 2},          {0xA204, 0x00090000},
            {0xA205, 4},          {0xA295, 0x100},      {0xA296, 0x80},       {0xA297, 2},
            {0xA2AA, 0x1000},     {0xA2F7, 0x1000},     {0xA2F9, 5},          {0xA2FA, 0x3F800000},
            {0xA2FB, 0x3F800000}, {0xA2FC, 0x3F800000}, {0xA2FD, 0x3F800000}, {0xA316, 0xE},
            {0xA317, 0x10},
        };
        for (u32 i = 0; i < 16; ++i) {
            // Two registers for each of 16 viewports. The depth range pairs start at 0xA0B4 with
            // zmin, which stays zero, so zmax is at the odd offsets and holds 0x3F800000, the bits
            // of 1.0f.
            v.push_back({0xA094 + 2 * i, 0x80000000});
            v.push_back({0xA095 + 2 * i, 0x40004000});
            v.push_back({0xA0B5 + 2 * i, 0x3F800000});
        }
        return v;
    }();
    std::vector<u32> want(NumRegs, 0);
    for (const auto& [reg, value] : expected_nonzero) {
        want[reg] = value;
    }
    for (u32 reg = 0; reg < NumRegs; ++reg) {
        // An assertion that ends the test at the first mismatch, as a wrong reset could otherwise
        // report thousands of registers.
        ASSERT_EQ(regs().reg_array[reg], want[reg]) << std::hex << "register 0x" << reg;
    }
    EXPECT_FLOAT_EQ(regs().viewport_depths[15].zmax, 1.0f);
    EXPECT_EQ(regs().color_target_mask.raw, 0xDEADBEEFu);
    EXPECT_TRUE(dirty.blocks.all());
    EXPECT_TRUE(dirty.reset);
}

TEST_F(RegisterPackets, SetPacketsWriteFromTheirSpaceBaseAndMarkEveryTouchedBlock) {
    struct Case {
        Op op;
        u32 base;
    };
    for (const Case c : {Case{Op::SetConfigReg, 0x2000}, Case{Op::SetShReg, 0x2C00}, Case{Op::SetContextReg, 0xA000},
                         Case{Op::SetUconfigReg, 0xC000}}) {
        // A fresh set for each space: the fixture's own would still hold the blocks of the earlier
        // cases and spoil the count.
        RegDirty d;
        // Offset 0x1E with three values straddles two 32-register blocks.
        ApplyGraphicsRegisterPacket(regs(), Packet(c.op, {0x1E, 11, 22, 33}), hash, &d);
        EXPECT_EQ(regs().reg_array[c.base + 0x1E], 11u);
        EXPECT_EQ(regs().reg_array[c.base + 0x20], 33u);
        EXPECT_EQ(regs().reg_array[c.base + 0x21], 0u);
        // The bases are multiples of 32, so offsets 0x1E and 0x1F fall in one block and 0x20 in
        // the next. For context registers these are blocks 0x500 and 0x501.
        EXPECT_EQ(d.blocks.count(), 2u);
        EXPECT_TRUE(d.blocks.test((c.base + 0x1E) / 32));
        EXPECT_TRUE(d.blocks.test((c.base + 0x20) / 32));
        EXPECT_FALSE(d.reset);
    }
}

TEST_F(RegisterPackets, EmptySetPacketIsHashedButMarksNothing) {
    // The payload is the offset alone, so there are zero values to write, yet header and offset
    // still enter the hash.
    const auto packet = Packet(Op::SetContextReg, {0x10});
    Apply(packet);
    EXPECT_EQ(hash, FoldRegisterHash(FoldRegisterHash(0, packet[0]), packet[1]));
    EXPECT_TRUE(dirty.blocks.none());
}

TEST_F(RegisterPackets, ComputeBlockShPacketChangesNoRegisterButTheHash) {
    // Offset 0x210 is register 0x2E10, among the compute program's registers. The graphics path
    // leaves those alone, but the packet still has to alter the hash.
    const auto packet = Packet(Op::SetShReg, {0x210, 5, 6});
    Apply(packet);
    for (u32 reg = 0x2C00; reg < 0x3000; ++reg) {
        ASSERT_EQ(regs().reg_array[reg], 0u);
    }
    EXPECT_TRUE(dirty.blocks.none());
    EXPECT_EQ(hash, FoldRegisterHash(0, packet));
    EXPECT_NE(hash, 0u);
}

TEST_F(RegisterPackets, EventWriteOnlyStreamOutFlushCounts) {
    // Event 7 leaves both the hash and the register untouched; event 31 sets the done bit in
    // register 0xC03F, marks its block and enters the hash.
    Apply(Packet(Op::EventWrite, {7}));
    EXPECT_EQ(hash, 0u);
    EXPECT_EQ(regs().reg_array[0xC03F], 0u);
    Apply(Packet(Op::EventWrite, {31}));
    EXPECT_EQ(regs().cp_strmout_cntl.offset_update_done.Value(), 1u);
    EXPECT_TRUE(dirty.blocks.test(0xC03F / 32));
    EXPECT_NE(hash, 0u);
}

TEST_F(RegisterPackets, DrawAndIndexPacketsSetTheirRegisters) {
    regs().reg_array[0xA1F9] = 0xFFFFFF00;
    Apply(Packet(Op::IndexBase, {0x1000, 0x1234}));
    EXPECT_EQ(regs().reg_array[0xA1F9], 0xFFFFFF34u); // only the low byte changes
    EXPECT_EQ(regs().index_base_address.base_addr_lo, 0x1000u);

    // Payload order: maximum index size, address low, address high, index count, initiator. The
    // high dword 0x56 replaces the 0x34 left by IndexBase.
    Apply(Packet(Op::DrawIndex2, {100, 0x2000, 0x56, 36, 0x11}));
    EXPECT_EQ(regs().max_index_size, 100u);
    EXPECT_EQ(regs().index_base_address.Address(), 0x5600002000ull);
    EXPECT_EQ(regs().num_indices, 36u);
    EXPECT_EQ(regs().draw_initiator, 0x11u);

    // Here the index count is the third dword, 12; the second, 8, is the start offset.
    Apply(Packet(Op::DrawIndexOffset2, {200, 8, 12, 0x22}));
    EXPECT_EQ(regs().max_index_size, 200u);
    EXPECT_EQ(regs().num_indices, 12u);
    EXPECT_EQ(regs().draw_initiator, 0x22u);

    Apply(Packet(Op::DrawIndexAuto, {3, 0x2}));
    Apply(Packet(Op::NumInstances, {4}));
    Apply(Packet(Op::IndexType, {1}));
    EXPECT_EQ(regs().num_indices, 3u);
    EXPECT_EQ(regs().num_instances.num_instances, 4u);
    EXPECT_EQ(regs().index_buffer_type.index_type.Value(), IndexType::Index32);
    // `dirty` has gathered the marks of the packets above. The five registers lie in three blocks,
    // as 0xA29E and 0xA29F share one and so do 0xC24C and 0xC24D.
    for (const u32 reg : {0xA1F9u, 0xA29Eu, 0xC24Cu, 0xC24Du, 0xA29Fu}) {
        EXPECT_TRUE(dirty.blocks.test(reg / 32)) << std::hex << reg;
    }
}

TEST_F(RegisterPackets, HashFoldsEveryDwordOfEachRegisterPacketInOrder) {
    constexpr u32 w = 0xC0016900;
    constexpr u64 product = u64{w} * 0x9E3779B97F4A7C15ull;
    // Spells out one step from a hash of zero: multiply by the constant, then mix the high bits
    // down with a shift by 29. Together with the fixed value at the end, this catches a change to
    // the fold itself, which comparing two folds with each other would miss.
    EXPECT_EQ(FoldRegisterHash(0, w), product ^ (product >> 29));

    const auto a = Packet(Op::SetContextReg, {0x5, 1, 2});
    const auto b = Packet(Op::SetShReg, {0x8, 3});
    Apply(a);
    Apply(Packet(Op::Nop, {0})); // not register-relevant
    Apply(b);
    // Folded by hand over c0026900 5 1 2 c0017600 8 3.
    EXPECT_EQ(hash, 0x8EE85A46E2989985ull);
}

TEST_F(RegisterPackets, HashOverManyDwordsIsTheOneDwordStepRepeated) {
    // The register sets fold in several ways (copied with their writes, a clipped rest alone,
    // lengths around the four-dword steps): each must equal the one-dword step in order.
    const auto by_step = [](u64 h, std::span<const u32> words) {
        for (const u32 w : words) {
            h = FoldRegisterHash(h, w);
        }
        return h;
    };
    // 23 is five steps of four dwords and a rest of three, so the lengths 0 to 23 meet each
    // remainder several times.
    std::vector<u32> words(23);
    for (u32 i = 0; i < words.size(); ++i) {
        // Distinct values, so that a dword skipped or taken out of order changes the hash.
        words[i] = 0x9E3779B9u * (i + 1);
    }
    for (size_t n = 0; n <= words.size(); ++n) {
        const std::span<const u32> part{words.data(), n};
        EXPECT_EQ(FoldRegisterHash(0x1234567, part), by_step(0x1234567, part)) << n;
    }
    struct Case {
        Op op;
        u32 offset;
        u32 values;
    };
    // Written in full, with every remainder of four; clipped at the file's end; the compute block
    // (nothing written here); past the end (nothing written).
    for (const Case c : {Case{Op::SetContextReg, 0x10, 1}, Case{Op::SetContextReg, 0x10, 2},
                         Case{Op::SetShReg, 0x48, 3}, Case{Op::SetShReg, 0x48, 4}, Case{Op::SetConfigReg, 0x20, 17},
                         Case{Op::SetUconfigReg, 0xFFD, 9}, Case{Op::SetShReg, 0x240, 6},
                         Case{Op::SetContextReg, 0x3000, 5}}) {
        std::vector<u32> payload{c.offset};
        payload.insert(payload.end(), words.begin(), words.begin() + c.values);
        const auto packet = Packet(c.op, payload);
        // The hash runs on from case to case, so the cases after the first also show that a fold
        // continues from a nonzero state.
        const u64 before = hash;
        Apply(packet);
        EXPECT_EQ(hash, by_step(before, packet)) << static_cast<u32>(c.op) << " " << c.values;
    }
    // The Uconfig case starts at 0xCFFD, so of its nine values three fit, at 0xCFFD, 0xCFFE and
    // 0xCFFF, and the last register holds the third. The six clipped values were still hashed.
    EXPECT_EQ(regs().reg_array[NumRegs - 1], words[2]);
    EXPECT_TRUE(GuardIntact());
}

TEST_F(RegisterPackets, ALongRegisterSetMarksEveryBlockItSpans) {
    // Context registers 0x1F..0x82: blocks of 0xA01F to 0xA082, the first and last partly.
    Apply(Packet(Op::SetContextReg, [] {
        std::vector<u32> p{0x1F};
        // One dword for the offset and 100 for the registers 0x1F to 0x82; resize keeps the offset
        // and fills the rest with 7.
        p.resize(1 + 0x82 - 0x1F + 1, 7);
        return p;
    }()));
    for (u32 block = 0; block < RegDirty::NumBlocks; ++block) {
        // Compares each block in both directions, so a missing mark and a surplus one both fail.
        // The marked range is 0x500 to 0x504: the first block has one register written, the last
        // three.
        EXPECT_EQ(dirty.blocks.test(block), block >= 0xA01F / 32 && block <= 0xA082 / 32) << block;
    }
    EXPECT_EQ(regs().reg_array[0xA082], 7u);
    EXPECT_EQ(regs().reg_array[0xA083], 0u);
}

TEST_F(RegisterPackets, MalformedOrTruncatedPacketsHaveNoEffect) {
    // count 0x3FFF would wrap to no payload and a register count of -1.
    std::vector<u32> wrapped{(3u << 30) | (0x3FFFu << 16) | (u32(Op::SetContextReg) << 8), 0x10, 1, 2};
    Apply(wrapped);
    // A packet that says it is longer than what the stream holds.
    auto truncated = Packet(Op::SetContextReg, {0x10, 1, 2, 3});
    // The header announces four payload dwords and two are left, the offset and the value 1. That
    // value is not written either: a packet is taken whole or not at all, and the hash stays zero.
    truncated.resize(3);
    Apply(truncated);
    EXPECT_EQ(hash, 0u);
    EXPECT_TRUE(dirty.blocks.none());
    EXPECT_EQ(regs().reg_array[0xA010], 0u);
}

TEST_F(RegisterPackets, WritesPastTheRegisterFileAreClipped) {
    // Uconfig 0xC000 + 0xFFF is the last register; the next two values would fall outside.
    Apply(Packet(Op::SetUconfigReg, {0xFFF, 1, 2, 3}));
    EXPECT_EQ(regs().reg_array[NumRegs - 1], 1u);
    // Starts past the end: nothing written.
    Apply(Packet(Op::SetConfigReg, {0xFFFF, 9, 9}));
    Apply(Packet(Op::SetContextReg, {0x3000, 9}));
    EXPECT_TRUE(GuardIntact());
    // A clipped write still marks the block of the registers that it did reach.
    EXPECT_TRUE(dirty.blocks.test(RegDirty::NumBlocks - 1));
}

} // namespace regs_test
} // namespace AmdGpu
