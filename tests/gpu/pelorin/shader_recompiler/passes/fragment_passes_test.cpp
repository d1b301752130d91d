// The fragment-only passes: clip-distance injection (where the discards go, which input they
// read, which programs are left alone) and the interpolated-integer fix (which truncations are
// scaled, the report line and its limit of 32 per process).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "pass_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR::Test {
namespace fragment_passes_test {

using Optimization::InterpolatedIntegerPass;

// Ties `program` to an Info and a RuntimeInfo of the same stage. Clip-distance injection takes the
// runtime info as an argument, while the integer fix gets the program alone.
class FragmentPasses : public PassFixture {
protected:
    // The defaults give the fragment tests their stage, and VertexPasses passes its own. The value
    // 0xDEADBEEF is what the report lines later print as 00000000deadbeef.
    explicit FragmentPasses(HwStage hw = HwStage::Fragment, SwStage sw = SwStage::Fragment)
        : info{hw, sw, ShaderParams{user_data, code, 0xDEADBEEF}} {
        runtime_info.Initialize(hw, sw);
        // Just a pointer into this fixture. Assigning a new Program{} drops it, so tests that do
        // so have to set it again before running a pass.
        program.info = &info;
    }

    /// Prologue, two register writes, and a read of input 0.
    void BuildProgram() {
        // The order matters to the expected dump: the prologue comes first, and the write of V0 is
        // the one instruction that stays ahead of the injected discards.
        MakeBlocks(1);
        IREmitter ir = At(0);
        ir.Prologue();
        ir.SetVectorReg(VectorReg::V0, ir.Imm32(1u));
        ir.SetVectorReg(VectorReg::V1, ir.Imm32(2u));
        ir.SetVectorReg(VectorReg::V2, ir.GetAttribute(Attribute::Param0, 1));
        Finish();
    }

    /// Runs the fix and counts the programs it patched, since the report limit is per process.
    std::string RunFix() {
        ::testing::internal::CaptureStdout();
        const bool patched = InterpolatedIntegerPass(program);
        std::string out = ::testing::internal::GetCapturedStdout();
        // Programs patched after the limit are counted too, so this can exceed 32; the
        // expectations compare it with 32 instead of subtracting blindly.
        reports_before += patched ? 1 : 0;
        return out;
    }

    // Static, because the limit outlives a single test: gtest makes a new fixture for each test,
    // and a plain member would restart at 0 while the pass keeps its count.
    static inline u32 reports_before = 0;
    // `user_data` and `code` are declared ahead of `info` so that they are already initialized
    // when the constructor passes them to it.
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 1> code{};
    Info info;
    RuntimeInfo runtime_info;
};

TEST_F(FragmentPasses, ClipDistancesDiscardAfterTheFirstInstructionBehindThePrologue) {
    BuildProgram();
    // With inputs 0 to 2 taken, the clip distances are read from the next one, Param3, and the
    // count grows to 4.
    runtime_info.hw.fs.num_inputs = 3;
    runtime_info.hw.fs.clip_distance_emulation = 1;
    EXPECT_TRUE(InjectClipDistanceAttributes(program, runtime_info));
    EXPECT_TRUE(VerifyProgram(program));
    EXPECT_EQ(runtime_info.hw.fs.num_inputs, 4u);
    // The four components of Param3 are tested one by one, and a negative one discards the
    // fragment. The comparison is the ordered one, so a NaN distance does not discard.
    EXPECT_EQ(Dump(), "Block $0 predecessors []\n"
                      "         Prologue\n"
                      "         SetVectorRegister VGPR0, #1\n"
                      "%2     = GetAttribute Param3, #0, #0 (uses: 1)\n"
                      "%3     = FPOrdLessThan32 %2, #0 (uses: 1)\n"
                      "         DiscardCond %3\n"
                      "%4     = GetAttribute Param3, #1, #0 (uses: 1)\n"
                      "%5     = FPOrdLessThan32 %4, #0 (uses: 1)\n"
                      "         DiscardCond %5\n"
                      "%6     = GetAttribute Param3, #2, #0 (uses: 1)\n"
                      "%7     = FPOrdLessThan32 %6, #0 (uses: 1)\n"
                      "         DiscardCond %7\n"
                      "%8     = GetAttribute Param3, #3, #0 (uses: 1)\n"
                      "%9     = FPOrdLessThan32 %8, #0 (uses: 1)\n"
                      "         DiscardCond %9\n"
                      "         SetVectorRegister VGPR1, #2\n"
                      "%10    = GetAttribute Param0, #1, #0 (uses: 1)\n"
                      "%11    = BitCastU32F32 %10 (uses: 1)\n"
                      "         SetVectorRegister VGPR2, %11\n\n");
}

TEST_F(FragmentPasses, FragmentProgramWithoutEmulationIsLeftAlone) {
    BuildProgram();
    // A nonzero count makes an unwanted increment visible as 4.
    runtime_info.hw.fs.num_inputs = 3;
    const std::string before = Dump();
    EXPECT_FALSE(InjectClipDistanceAttributes(program, runtime_info));
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(runtime_info.hw.fs.num_inputs, 3u);
}

TEST_F(FragmentPasses, FragmentProgramWithoutPrologueStops) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    ir.SetVectorReg(VectorReg::V0, ir.Imm32(1u));
    Finish();
    // Emulation has to be on, since without it the pass returns before a missing prologue matters.
    // EXPECT_DEATH runs the call in a child process and matches the message it prints.
    runtime_info.hw.fs.clip_distance_emulation = 1;
    EXPECT_DEATH(InjectClipDistanceAttributes(program, runtime_info), "without a prologue");
}

class VertexPasses : public FragmentPasses {
protected:
    VertexPasses() : FragmentPasses{HwStage::Vertex, SwStage::Vertex} {}
};

TEST_F(VertexPasses, ClipDistanceInjectionNeverTouchesAVertexProgram) {
    BuildProgram();
    // Taken before the pass so that the byte comparison at the end can reveal a write to any
    // field, not just the input count.
    const RuntimeInfo untouched = runtime_info;
    const std::string before = Dump();
    EXPECT_FALSE(InjectClipDistanceAttributes(program, runtime_info));
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(std::memcmp(&untouched, &runtime_info, sizeof(RuntimeInfo)), 0);
}

struct Truncation {
    const char* name;
    Opcode op;
};

TEST_F(FragmentPasses, EveryTruncationOfAnInterpolatedInputIsScaledFirst) {
    const std::vector<Truncation> truncations{{"floor", Opcode::FPFloor32},
                                              {"trunc", Opcode::FPTrunc32},
                                              {"to s32", Opcode::ConvertS32F32},
                                              {"to u32", Opcode::ConvertU32F32}};
    for (const Truncation& t : truncations) {
        SCOPED_TRACE(t.name);
        program = Program{};
        program.info = &info;
        MakeBlocks(1);
        IREmitter ir = At(0);
        const F32 input = ir.GetAttribute(Attribute::Param5, 2);
        const F32 position = ir.GetAttribute(Attribute::FragCoord, 0);
        // The same opcode is appended twice, on an interpolated parameter and on the fragment
        // position, so one run shows both what is scaled and what must stay as it is.
        Inst* const patched = B(0)->AppendNewInst(t.op, {input});
        Inst* const untouched = B(0)->AppendNewInst(t.op, {position});
        // U32F32 accepts either result type, which the table needs: floor and trunc yield floats,
        // the two conversions integers.
        ir.SetVectorReg(VectorReg::V0, U32F32{Value{patched}});
        ir.SetVectorReg(VectorReg::V1, U32F32{Value{untouched}});
        Finish();
        // Read before RunFix, which raises the counter when the program is patched.
        const u32 earlier = reports_before;
        const std::string out = RunFix();
        EXPECT_TRUE(VerifyProgram(program));
        const Inst* const product = patched->Arg(0).TryInst();
        ASSERT_NE(product, nullptr);
        EXPECT_EQ(product->GetOpcode(), Opcode::FPMul32);
        EXPECT_EQ(product->Arg(0), input);
        // 0x3F800080 is 1 + 128 / 2^23, or 1 + 2^-16. An input that lands just under an integer is
        // lifted over it: 2.99999 becomes about 3.00004 and truncates to 3 instead of 2.
        EXPECT_EQ(std::bit_cast<u32>(product->Arg(1).F32()), 0x3F80'0080u);
        EXPECT_EQ(untouched->Arg(0), position);
        EXPECT_EQ(out, earlier < 32 ? "Shader: interpolated integer fix, 1 truncations in 00000000deadbeef\n" : "");
    }
}

TEST_F(FragmentPasses, OnlyTheFirst32PatchedProgramsOfTheProcessAreReported) {
    u32 lines = 0;
    const u32 earlier = reports_before;
    // Forty rounds pass the limit of 32 even when this test runs first or alone in the process.
    for (u32 round = 0; round < 40; ++round) {
        program = Program{};
        program.info = &info;
        MakeBlocks(1);
        IREmitter ir = At(0);
        // Param0 and Param31 are the ends of the parameter range used here. Two truncations in one
        // program still give a single report line, with a count of 2.
        ir.SetVectorReg(VectorReg::V0, ir.FPTrunc(ir.GetAttribute(Attribute::Param0)));
        ir.SetVectorReg(VectorReg::V1, ir.FPFloor(ir.GetAttribute(Attribute::Param31)));
        Finish();
        const std::string out = RunFix();
        // Both truncations got their product.
        EXPECT_EQ(std::count_if(B(0)->begin(), B(0)->end(),
                                [](const Inst& inst) { return inst.GetOpcode() == Opcode::FPMul32; }),
                  2);
        if (!out.empty()) {
            EXPECT_EQ(out, "Shader: interpolated integer fix, 2 truncations in 00000000deadbeef\n");
            ++lines;
        }
        if (round == 39) {
            EXPECT_TRUE(out.empty()); // the 33rd and later programs are patched silently
        }
    }
    // Reports used up by earlier tests are subtracted, so the test does not depend on run order:
    // after the four programs of the previous test, 28 lines remain.
    EXPECT_EQ(lines, earlier < 32 ? 32 - earlier : 0);
}

TEST_F(FragmentPasses, ProgramWithoutInterpolatedTruncationsIsNeitherChangedNorReported) {
    BuildProgram();
    const std::string before = Dump();
    ::testing::internal::CaptureStdout();
    // Called directly rather than through RunFix: no patch is expected, so there is nothing to add
    // to `reports_before`.
    EXPECT_FALSE(InterpolatedIntegerPass(program));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Dump(), before);
}

} // namespace fragment_passes_test
} // namespace Shader::IR::Test
