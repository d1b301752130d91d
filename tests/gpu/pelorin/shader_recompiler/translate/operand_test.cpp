// Operand reads and writes, run through the IR evaluator: constants, input and output modifiers,
// half selection, packed lanes, 64-bit forms and write order.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "translate_fixture.h"

namespace Shader::Gcn::Test {
namespace operand_test {

// Checks how operands are read and written by emitting small pieces of code and running them on a
// simulated wave. A typical test seeds registers in f.wave, takes the translator from f.Aim(),
// feeds a GetSrc-style read into a SetDst-style write, and looks at the destination only after
// f.Run(), since the earlier calls just emit. Vector registers are seeded alike in all lanes, so
// looking at this one lane is enough. The death tests never reach a run: they expect the emitting
// call itself to exit with code 23 and a message.
constexpr u32 Lane = 5;

InstOperand Vgpr(u32 reg) {
    return {.field = OperandField::VectorGPR, .code = reg};
}
InstOperand Sgpr(u32 reg) {
    return {.field = OperandField::ScalarGPR, .code = reg};
}
// For integer constants the code is the encoded source number, so 129 reads as 1 and 193 as -1.
// For a literal it is the value itself. The other fields used here leave it at 0.
InstOperand Field(OperandField field, u32 code = 0) {
    return {.field = field, .code = code};
}
InstOperand Modified(InstOperand operand, bool abs, bool neg) {
    operand.input_modifier.abs = abs;
    operand.input_modifier.neg = neg;
    return operand;
}
u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}
// The half's bits sit in the low 16 bits with zeros above, so two results can be joined with a
// shift and an OR. Half(1.0f) is 0x3C00.
u32 Half(f32 value) {
    return std::bit_cast<u16>(static_cast<_Float16>(value));
}

// One 32-bit read. as_float picks the type the operand is read and written back as; expected holds
// the raw register bits in both cases.
struct ReadCase {
    const char* name;
    InstOperand operand;
    bool as_float;
    u32 expected;
};

// The wave every read case starts from.
void Seed(Wave& wave) {
    wave.SetVgprAllLanes(1, Bits(1.0f));
    wave.SetVgprAllLanes(2, Bits(-2.0f));
    wave.sgpr[3] = 0x12345678;
    // The two dwords differ, here and in exec, so a read that took the wrong half would show.
    wave.vcc = 0xCAFEF00D'DEADBEEF;
    wave.m0 = 0x77;
    wave.scc = true;
    // The low dword sets bits 4 to 7, which keeps lane 5, the one the tests look at, active.
    // Vector writes reach active lanes only, so a new mask has to keep that bit.
    wave.exec = 0xAAAA0000'000000F0;
}

// The type asked for changes how bits are interpreted, not the bits themselves: integer constant 1
// read as a float stays 0x00000001 instead of becoming 1.0, and 0.5 read as an integer stays
// 0x3F000000.
TEST(TranslatorOperands, ThirtyTwoBitReadsGiveTheHardwareBitPatterns) {
    // The modifier rows marked integer show that abs and neg work on the float sign bit even then:
    // negating 1.0 gives 0xBF800000, where an integer negation of 0x3F800000 would give
    // 0xC0800000.
    const ReadCase cases[] = {
        {"int 1 as float is the smallest denormal", Field(OperandField::SignedConstIntPos, 129), true, 1},
        {"int 64", Field(OperandField::SignedConstIntPos, 192), false, 64},
        {"int -1", Field(OperandField::SignedConstIntNeg, 193), false, 0xFFFFFFFF},
        {"int -16", Field(OperandField::SignedConstIntNeg, 208), false, static_cast<u32>(-16)},
        {"zero", Field(OperandField::ConstZero), true, 0},
        {"-4.0", Field(OperandField::ConstFloatNeg_4_0), true, Bits(-4.0f)},
        {"0.5 read as integer", Field(OperandField::ConstFloatPos_0_5), false, 0x3F000000},
        {"1/(2 pi)", Field(OperandField::Inv2Pi), true, 0x3E22F983},
        {"literal", Field(OperandField::LiteralConst, 0xDEADBEEF), false, 0xDEADBEEF},
        {"sgpr", Sgpr(3), false, 0x12345678},
        {"vcc lo", Field(OperandField::VccLo), false, 0xDEADBEEF},
        {"vcc hi as float", Field(OperandField::VccHi), true, 0xCAFEF00D},
        {"m0", Field(OperandField::M0), false, 0x77},
        {"exec lo", Field(OperandField::ExecLo), false, 0xF0},
        {"exec hi", Field(OperandField::ExecHi), false, 0xAAAA0000},
        {"scc", Field(OperandField::Scc), false, 1},
        {"abs then neg, integer", Modified(Vgpr(1), true, true), false, Bits(-1.0f)},
        {"abs, integer", Modified(Vgpr(2), true, false), false, Bits(2.0f)},
        {"neg, integer", Modified(Vgpr(2), false, true), false, Bits(2.0f)},
        {"abs then neg, float", Modified(Vgpr(2), true, true), true, Bits(-2.0f)},
        {"neg, float", Modified(Vgpr(1), false, true), true, Bits(-1.0f)},
        {"neg of a constant", Modified(Field(OperandField::ConstFloatPos_2_0), false, true), true, Bits(-2.0f)},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps code emitted and registers written by one row out of
        // the next.
        TranslateFixture f;
        Seed(f.wave);
        Translator& t = f.Aim();
        if (c.as_float) {
            t.SetDst(Vgpr(10), t.GetSrc<IR::F32>(c.operand));
        } else {
            t.SetDst(Vgpr(10), t.GetSrc<IR::U32>(c.operand));
        }
        f.Run();
        EXPECT_EQ(f.wave.vgpr[10][Lane], c.expected);
    }
}

// A 32-bit read of an SDWA or DPP operand stops while emitting, for either type, so no run is
// needed.
TEST(TranslatorOperandsDeathTest, ThirtyTwoBitSdwaAndDppReadsStop) {
    struct Case {
        OperandField field;
        bool as_float;
        const char* message;
    };
    const Case cases[] = {
        {OperandField::Sdwa, false, "unhandled SDWA"},
        {OperandField::Sdwa, true, "unhandled SDWA"},
        {OperandField::Dpp, false, "unhandled DPP"},
        {OperandField::Dpp, true, "unhandled DPP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // EXPECT_EXIT runs the statement in a child process. Building the fixture inside the
        // lambda puts all of the work there, and the loop goes on in the parent after the child
        // exits.
        const auto read = [&] {
            TranslateFixture f;
            Translator& t = f.Aim();
            if (c.as_float) {
                t.GetSrc<IR::F32>(Field(c.field));
            } else {
                t.GetSrc<IR::U32>(Field(c.field));
            }
        };
        EXPECT_EXIT(read(), testing::ExitedWithCode(23), c.message);
    }
}

TEST(TranslatorOperands, OutputMultiplierComesBeforeTheClamp) {
    struct Case {
        f32 value;
        f32 multiplier;
        bool clamp;
        bool dx10_clamp;
        f32 expected;
    };
    // Rows where both steps act tell the order apart: 3.0 x 0.5 is 1.5 and clamps to 1.0, while
    // clamping first would leave 0.5. The last row expects a NaN to become 0 under dx10_clamp.
    const Case cases[] = {
        {0.8f, 2.0f, true, false, 1.0f},   // clamping first would give 1.6
        {3.0f, 0.5f, true, false, 1.0f},
        {-1.0f, 4.0f, true, true, 0.0f},
        {0.25f, 4.0f, false, false, 1.0f},
        {0.3f, 0.0f, true, false, 0.3f},   // 0.0 means no multiplier
        {std::numeric_limits<f32>::quiet_NaN(), 0.0f, true, true, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " x " << c.multiplier << " clamp " << c.clamp << " dx10 "
                                        << c.dx10_clamp);
        TranslateFixture f;
        // Has to be set before the write is emitted, because the choice of clamp instruction
        // depends on it.
        f.runtime_info.props.dx10_clamp = c.dx10_clamp;
        f.wave.SetVgprAllLanes(1, Bits(c.value));
        Translator& t = f.Aim();
        InstOperand dst = Vgpr(10);
        dst.output_modifier = {.clamp = c.clamp, .multiplier = c.multiplier};
        t.SetDst(dst, t.GetSrc<IR::F32>(Vgpr(1)));
        f.Run();
        // Compared as floats rather than bits, so a negative zero would also match an expected
        // 0.0.
        EXPECT_EQ(std::bit_cast<f32>(f.wave.vgpr[10][Lane]), c.expected);
    }
}

// Looks at the emitted instructions without running them, since for ordinary numbers both clamps
// give the same result and the opcode alone tells which was chosen.
TEST(TranslatorOperands, ClampEmitsSaturateOnlyWithDx10Clamp) {
    for (const bool dx10 : {false, true}) {
        TranslateFixture f;
        f.runtime_info.props.dx10_clamp = dx10;
        Translator& t = f.Aim();
        InstOperand dst = Vgpr(10);
        dst.output_modifier.clamp = true;
        t.SetDst(dst, t.GetSrc<IR::F32>(Vgpr(1)));
        std::vector<IR::Opcode> ops;
        for (const IR::Inst& inst : *f.block) {
            ops.push_back(inst.GetOpcode());
        }
        const IR::Opcode clamp = dx10 ? IR::Opcode::FPSaturate32 : IR::Opcode::FPClamp32;
        EXPECT_NE(std::find(ops.begin(), ops.end(), clamp), ops.end()) << "dx10_clamp " << dx10;
    }
}

// On a source, op_sel picks the high half when set and the low half otherwise; on a destination it
// picks the half to write, and the other half must survive.
TEST(TranslatorOperands, SixteenBitHalvesFollowOpSel) {
    TranslateFixture f;
    f.wave.SetVgprAllLanes(1, (Half(1.5f) << 16) | Half(-2.0f));
    // The high half has its top bit set and the low half does not, so sign extension changes only
    // the first: 0x8001 becomes 0xFFFF8001, while 0x7FFE stays as it is.
    f.wave.SetVgprAllLanes(2, 0x8001'7FFE);
    f.wave.SetVgprAllLanes(20, 0x1234'ABCD);
    f.wave.SetVgprAllLanes(21, 0x1234'ABCD);
    f.wave.SetVgprAllLanes(22, 0x1234'ABCD);
    Translator& t = f.Aim();
    InstOperand hi1 = Vgpr(1);
    hi1.op_sel.op_sel = true;
    InstOperand hi2 = Vgpr(2);
    hi2.op_sel.op_sel = true;
    // The half is widened on reading, which is why the result is checked as a 32-bit float.
    t.SetDst(Vgpr(10), t.GetSrc16<IR::F32>(hi1));
    t.SetDst(Vgpr(11), t.GetSrc16<IR::F32>(Modified(Vgpr(1), true, false)));
    t.SetDst(Vgpr(12), t.GetSrc16<IR::U32, false>(hi2));
    t.SetDst(Vgpr(13), t.GetSrc16<IR::U32, true>(hi2));
    t.SetDst(Vgpr(14), t.GetSrc16<IR::U32, true>(Vgpr(2)));
    InstOperand dst_hi = Vgpr(20);
    dst_hi.op_sel.op_sel = true;
    // The 32-bit 1.0 is narrowed to 0x3C00 and placed in the high half, giving 0x3C00ABCD.
    t.SetDst16<false>(dst_hi, t.GetSrc<IR::F32>(Field(OperandField::ConstFloatPos_1_0)));
    InstOperand dst_clamped = Vgpr(21);
    dst_clamped.output_modifier.clamp = true;
    // Both writes land in the low half of v21, so the check after the run sees only the second.
    // The 0x1234 above shows that neither touched the high half.
    t.SetDst16<true>(dst_clamped, t.GetSrc<IR::U32>(Field(OperandField::LiteralConst, 40000)));
    t.SetDst16<false>(dst_clamped, t.GetSrc<IR::U32>(Field(OperandField::LiteralConst, 70000)));
    t.SetDst16<false>(Vgpr(22), t.GetSrc<IR::U32>(Field(OperandField::LiteralConst, 0x5555)));
    f.Run();
    EXPECT_EQ(std::bit_cast<f32>(f.wave.vgpr[10][Lane]), 1.5f);
    EXPECT_EQ(std::bit_cast<f32>(f.wave.vgpr[11][Lane]), 2.0f);
    EXPECT_EQ(f.wave.vgpr[12][Lane], 0x8001u);
    EXPECT_EQ(f.wave.vgpr[13][Lane], 0xFFFF'8001u);
    EXPECT_EQ(f.wave.vgpr[14][Lane], 0x7FFEu);
    EXPECT_EQ(f.wave.vgpr[20][Lane], (Half(1.0f) << 16) | 0xABCDu) << "the low half keeps its bits";
    EXPECT_EQ(f.wave.vgpr[21][Lane], 0x1234'FFFFu) << "70000 is clamped to 0xFFFF after 32767 was written";
    EXPECT_EQ(f.wave.vgpr[22][Lane], 0x1234'5555u);
}

TEST(TranslatorOperands, PackedLanesTakeSelectorsAndNegHi) {
    TranslateFixture f;
    f.wave.SetVgprAllLanes(1, 0x0005'0003);
    f.wave.SetVgprAllLanes(2, (Half(3.0f) << 16) | Half(0.5f));
    Translator& t = f.Aim();
    // A float constant fills only the low half of its 32 bits. With op_sel_hi set the high lane
    // reads the upper half, which is zero, so the result is 0x00003C00.
    InstOperand one = Field(OperandField::ConstFloatPos_1_0);
    one.op_sel.op_sel_hi = true;
    t.SetDstPk<IR::F32, false>(Vgpr(10), t.GetSrcPk<IR::F32, false>(one));
    // op_sel chooses the half for the low lane and op_sel_hi the half for the high lane, so these
    // settings swap 5 and 3. neg_hi then negates the high lane after selection: -3 is 0xFFFD,
    // giving 0xFFFD0005.
    InstOperand swapped = Vgpr(1);
    swapped.op_sel = {.op_sel = true, .op_sel_hi = false};
    swapped.input_modifier.neg_hi = true;
    t.SetDstPk<IR::U32, false>(Vgpr(11), t.GetSrcPk<IR::U32, false>(swapped));
    // neg without neg_hi reaches the low lane alone. Had it negated the high lane too, -3.0 would
    // clamp to 0 and the whole result would be zero.
    InstOperand floats = Vgpr(2);
    floats.op_sel = {.op_sel = false, .op_sel_hi = true};
    floats.input_modifier.neg = true;
    InstOperand clamped = Vgpr(12);
    clamped.output_modifier.clamp = true;
    t.SetDstPk<IR::F32, false>(clamped, t.GetSrcPk<IR::F32, false>(floats));
    f.Run();
    EXPECT_EQ(f.wave.vgpr[10][Lane], Half(1.0f)) << "the high lane is 0.0";
    EXPECT_EQ(f.wave.vgpr[11][Lane], 0xFFFD'0005u);
    EXPECT_EQ(f.wave.vgpr[12][Lane], Half(1.0f) << 16) << "-0.5 clamps to 0, 3.0 to 1";
}

// Here op_sel_hi decides between a 16-bit half and the full 32-bit register, and op_sel then says
// which half.
TEST(TranslatorOperands, MixedPrecisionReadsHalvesOnlyWithOpSelHi) {
    TranslateFixture f;
    f.wave.SetVgprAllLanes(1, (Half(-1.25f) << 16) | Half(4.0f));
    Translator& t = f.Aim();
    InstOperand hi = Vgpr(1);
    hi.op_sel = {.op_sel = true, .op_sel_hi = true};
    hi.input_modifier.neg_hi = true; // absolute value here
    t.SetDst(Vgpr(10), t.GetSrcMix(hi));
    InstOperand lo = Vgpr(1);
    // op_sel stays clear, so the low half, 4.0, is read, widened and negated.
    lo.op_sel.op_sel_hi = true;
    lo.input_modifier.neg = true;
    t.SetDst(Vgpr(11), t.GetSrcMix(lo));
    // With op_sel_hi clear the register is taken as one 32-bit float, so both packed halves come
    // through bit for bit.
    t.SetDst(Vgpr(12), t.GetSrcMix(Vgpr(1)));
    f.Run();
    EXPECT_EQ(std::bit_cast<f32>(f.wave.vgpr[10][Lane]), 1.25f);
    EXPECT_EQ(std::bit_cast<f32>(f.wave.vgpr[11][Lane]), -4.0f);
    EXPECT_EQ(f.wave.vgpr[12][Lane], (Half(-1.25f) << 16) | Half(4.0f));
}

// A 64-bit operand names the lower register of a pair, which holds the low dword. A literal has
// only 32 bits, so the type decides their place: 0x3FF00000 read as a double becomes the high
// dword and gives 1.0, while an integer read puts the literal in the low dword.
TEST(TranslatorOperands, SixtyFourBitReadsAndWrites) {
    struct Case {
        const char* name;
        InstOperand operand;
        bool as_float;
        u64 expected;
    };
    const Case cases[] = {
        {"literal as double is the high dword", Field(OperandField::LiteralConst, 0x3FF00000), true,
         std::bit_cast<u64>(1.0)},
        {"literal as integer is zero-extended", Field(OperandField::LiteralConst, 0x80000000), false, 0x80000000},
        {"-1 sign-extends", Field(OperandField::SignedConstIntNeg, 193), false, ~u64{0}},
        {"integer 1 as double is its bit pattern", Field(OperandField::SignedConstIntPos, 129), true, 1},
        {"0.5 as double", Field(OperandField::ConstFloatPos_0_5), true, std::bit_cast<u64>(0.5)},
        {"-4.0 read as integer", Field(OperandField::ConstFloatNeg_4_0), false, std::bit_cast<u64>(-4.0)},
        {"sgpr pair", Sgpr(4), false, 0x11111111'22222222},
        {"vcc", Field(OperandField::VccLo), false, 0xCAFEF00D'DEADBEEF},
        {"exec", Field(OperandField::ExecLo), false, 0xAAAA0000'000000F0},
        {"abs then neg of a pair, integer", Modified(Sgpr(6), true, true), false, 0xBFF00000'00000001},
        {"neg of a double", Modified(Sgpr(6), false, true), true, 0xBFF00000'00000001},
        {"abs of a double", Modified(Sgpr(8), true, false), true, std::bit_cast<u64>(2.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TranslateFixture f;
        Seed(f.wave);
        f.wave.sgpr[4] = 0x22222222;
        f.wave.sgpr[5] = 0x11111111;
        // The pair s6 and s7 is 1.0 with its lowest bit set. That bit must survive abs and neg,
        // which change only the sign in the high dword.
        f.wave.sgpr[6] = 0x00000001;
        f.wave.sgpr[7] = 0x3FF00000;
        f.wave.sgpr[8] = 0;
        // With s8 at zero this pair is the double -2.0.
        f.wave.sgpr[9] = 0xC0000000;
        Translator& t = f.Aim();
        if (c.as_float) {
            t.SetDst64(Sgpr(20), t.GetSrc64<IR::F64>(c.operand));
        } else {
            t.SetDst64(Sgpr(20), t.GetSrc64<IR::U64>(c.operand));
        }
        f.Run();
        EXPECT_EQ(f.wave.sgpr[20] | (u64{f.wave.sgpr[21]} << 32), c.expected);
        // The order in which the two halves are written is checked as well as their value.
        EXPECT_EQ(f.wave.sgpr_writes, (std::vector<u32>{21, 20})) << "high before low";
    }
}

TEST(TranslatorOperands, SixtyFourBitDestinations) {
    TranslateFixture f;
    f.wave.sgpr[4] = 0x0000FFFF;
    f.wave.sgpr[5] = 0x80000000;
    f.wave.SetVgprAllLanes(1, 0);
    // The high dword; with v1 at zero the pair is the double.
    f.wave.SetVgprAllLanes(2, 0x40040000); // 2.5
    Translator& t = f.Aim();
    t.SetDst64(Field(OperandField::VccLo), t.GetSrc64<IR::U64>(Sgpr(4)));
    InstOperand clamped = Vgpr(10);
    // 2.5 x 0.5 is 1.25, which clamps to 1.0. Clamping before the multiplier would give 0.5
    // instead.
    clamped.output_modifier = {.clamp = true, .multiplier = 0.5f};
    t.SetDst64(clamped, t.GetSrc64<IR::F64>(Vgpr(1)));
    t.SetDst64(Vgpr(12), t.GetSrc64<IR::F64>(Vgpr(1)));
    // Emitted last, so the vector writes above still run under the mask the wave started with.
    t.SetDst64(Field(OperandField::ExecLo), t.GetSrc64<IR::U64>(Sgpr(4)));
    f.Run();
    EXPECT_EQ(f.wave.vcc, 0x80000000'0000FFFFu);
    EXPECT_EQ(f.wave.vgpr[10][Lane] | (u64{f.wave.vgpr[11][Lane]} << 32), std::bit_cast<u64>(1.0));
    EXPECT_EQ(f.wave.vgpr[12][Lane] | (u64{f.wave.vgpr[13][Lane]} << 32), std::bit_cast<u64>(2.5));
    EXPECT_EQ(f.wave.vgpr_writes, (std::vector<u32>{11, 10, 13, 12}));
    EXPECT_EQ(f.wave.exec, 0x80000000'0000FFFFu);
}

// Most of these operands are accepted elsewhere in another form: scc reads as an integer but not
// as a float, 1/(2 pi) reads as a 32-bit float but not as a 64-bit integer, and exec can be
// written as a pair but not as a single dword.
TEST(TranslatorOperandsDeathTest, OperandsAWidthDoesNotTakeStop) {
    const auto stops = [](auto&& access) {
        TranslateFixture f;
        access(f.Aim());
    };
    EXPECT_EXIT(stops([](Translator& t) { (void)t.GetSrc<IR::F32>(Field(OperandField::Scc)); }),
                testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(stops([](Translator& t) { (void)t.GetSrc<IR::U32>(Field(OperandField::VccZ)); }),
                testing::ExitedWithCode(23), "Unexpected operand: 251");
    EXPECT_EXIT(stops([](Translator& t) { (void)t.GetSrc64<IR::U64>(Field(OperandField::Inv2Pi)); }),
                testing::ExitedWithCode(23), "Unexpected operand: 248");
    // The value is an immediate, so no source read is involved and the stop can come only from the
    // destination.
    EXPECT_EXIT(stops([](Translator& t) { t.SetDst(Field(OperandField::ExecLo), IR::IREmitter::Imm32(1u)); }),
                testing::ExitedWithCode(23), "Unknown field 126");
    EXPECT_EXIT(stops([](Translator& t) { t.SetDst16<false>(Field(OperandField::M0), IR::IREmitter::Imm32(1u)); }),
                testing::ExitedWithCode(23), "Unexpected operand: 124");
}

// Unlike the 32-bit read, which exits, the 16-bit read of an SDWA operand lets translation
// continue with the value 0.
TEST(TranslatorOperands, SixteenBitSdwaReadsLogAndGiveZero) {
    TranslateFixture f;
    // Starts with all bits set, so a zero after the run must come from the write.
    f.wave.SetVgprAllLanes(10, 0xFFFFFFFF);
    Translator& t = f.Aim();
    t.SetDst(Vgpr(10), t.GetSrc16<IR::U32>(Field(OperandField::Sdwa)));
    f.Run();
    EXPECT_EQ(f.wave.vgpr[10][Lane], 0u);
}

} // namespace operand_test
} // namespace Shader::Gcn::Test
