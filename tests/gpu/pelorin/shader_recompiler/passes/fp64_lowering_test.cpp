// Double precision lowered to single precision: every double operation's single form, and the
// two layout conversions run on the wave evaluator against the host's own conversions (binary64
// to binary32 rounded toward zero, infinite from 2^128; binary32 to binary64 exact).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../translate/ir_evaluator.h"
#include "float_references.h"
#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Test {
namespace fp64_lowering_test {

using Optimization::LowerFp64ToFp32;

// The tests here work in two steps whose order matters: BuildAndLower leaves the lowered code in
// block 0 of `program`, and Run then executes that block on chosen register contents. Tests that
// check just opcodes or the dump stop after the first step.
class Fp64Lowering : public PassFixture {
protected:
    /// Builds block 0 with `build`, lowers it and checks that no double is left.
    void BuildAndLower(const std::function<void(IREmitter&)>& build) {
        MakeBlocks(1);
        IREmitter ir = At(0);
        build(ir);
        Finish();
        // The pass returns whether it changed the program, so `build` has to emit at least one
        // double operation; a program without any would fail here.
        EXPECT_TRUE(LowerFp64ToFp32(program));
        EXPECT_TRUE(VerifyProgram(program));
        for (const Inst& inst : *B(0)) {
            const Opcode op = inst.GetOpcode();
            // Result type and operand types are both checked, which also catches a 64-bit
            // immediate left behind in a lowered instruction. A failing ASSERT_NE returns from
            // this helper alone, so the calling test still goes on.
            ASSERT_NE(TypeOf(op), Type::F64) << NameOf(op);
            for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                ASSERT_NE(inst.Arg(i).Type(), Type::F64) << NameOf(op) << " operand " << i;
            }
        }
    }

    /// Runs block 0 with VGPR `reg` + k holding inputs[k] lane by lane, in waves of 64, and
    /// returns VGPR `out` + k of each lane.
    std::vector<std::vector<u32>> Run(const std::vector<std::vector<u32>>& inputs, u32 out, u32 outputs) {
        // inputs[k] lands in VGPR k, so callers pick `out` past the input registers. `inputs` must
        // hold at least one list, and the length of the first is taken for the others too.
        std::vector<std::vector<u32>> results(outputs);
        const std::size_t count = inputs.front().size();
        for (std::size_t base = 0; base < count; base += WaveSize) {
            Wave wave;
            for (std::size_t k = 0; k < inputs.size(); ++k) {
                for (u32 lane = 0; lane < WaveSize; ++lane) {
                    // The last wave is padded by repeating the final input. With the 5028 doubles
                    // of the narrowing test, 78 waves take 4992 and the 79th has 36 left, so its
                    // lanes 36 to 63 repeat index 5027.
                    wave.vgpr[k][lane] = inputs[k][std::min(base + lane, count - 1)];
                }
            }
            Evaluator{wave}.Run(*B(0));
            for (u32 k = 0; k < outputs; ++k) {
                // The second bound drops the padded lanes, so a result list ends up with as many
                // entries as there are inputs, and index i means the same value in both.
                for (u32 lane = 0; lane < WaveSize && base + lane < count; ++lane) {
                    results[k].push_back(wave.vgpr[out + k][lane]);
                }
            }
        }
        return results;
    }
};

TEST_F(Fp64Lowering, DoublesNarrowAsTheHostTruncatesThemWithinTheFloatRange) {
    BuildAndLower([](IREmitter& ir) {
        // V0 supplies the low word and V1 the high word, which is the order of {lo, hi} handed to
        // Run below; V2 is the single output.
        const F64 value = ir.PackDouble2x32(ir.CompositeConstruct(ir.GetVectorReg(VectorReg::V0),
                                                                  ir.GetVectorReg(VectorReg::V1)));
        ir.SetVectorReg(VectorReg::V2, F32{ir.FPConvert(32, value)});
    });
    const std::vector<u64> values = DoubleSweep(2500);
    std::vector<u32> lo;
    std::vector<u32> hi;
    for (const u64 bits : values) {
        lo.push_back(static_cast<u32>(bits));
        hi.push_back(static_cast<u32>(bits >> 32));
    }
    const auto out = Run({lo, hi}, 2, 1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Compared as bit patterns: a float comparison would accept +0 for -0 and would reject two
        // identical NaNs.
        ASSERT_EQ(out[0][i], NarrowReference(values[i])) << std::hex << "double 0x" << values[i];
    }
    // The edge cases by value.
    EXPECT_EQ(NarrowReference(0x3FF0000000000000), 0x3F80'0000u);
    EXPECT_EQ(NarrowReference(0xFFF0000000000000), 0xFF80'0000u);
    // Index 10 of DoubleSweep is 0x7FF0000000000001. Its top 23 mantissa bits are zero, so plain
    // truncation would give 0x7F800000, an infinity; setting 0x400000 keeps it a NaN. The index
    // depends on the order of the list there.
    EXPECT_EQ(out[0][10], 0x7FC0'0000u); // only low mantissa bits: still a NaN
}

TEST_F(Fp64Lowering, FloatsWidenExactlyAndSurviveTheRoundTrip) {
    BuildAndLower([](IREmitter& ir) {
        const F32 value = ir.BitCast<F32>(ir.GetVectorReg(VectorReg::V0));
        // The widened value is split into words so that its bits can be checked, then rebuilt from
        // the same words and narrowed, which covers both directions in one run.
        const Value pair = ir.UnpackDouble2x32(F64{ir.FPConvert(64, value)});
        ir.SetVectorReg(VectorReg::V1, U32{ir.CompositeExtract(pair, 0)});
        ir.SetVectorReg(VectorReg::V2, U32{ir.CompositeExtract(pair, 1)});
        const F64 back = ir.PackDouble2x32(pair);
        ir.SetVectorReg(VectorReg::V3, ir.BitCast<U32>(F32{ir.FPConvert(32, back)}));
    });
    const std::vector<u32> values = FloatSweep(20000);
    // V1 and V2 receive the low and high words, V3 the narrowed value. The sweep has 256 * 10 * 2
    // + 2 * 20000 = 45120 floats, which fill 705 waves without padding.
    const auto out = Run({values}, 1, 3);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const u64 widened = (u64{out[1][i]} << 32) | out[0][i];
        ASSERT_EQ(widened, WidenReference(values[i])) << std::hex << "float 0x" << values[i];
        // Narrowing must restore the input bit for bit, signalling NaNs included: 0x7F800001
        // widens to 0x7FF0000020000000, whose top 23 mantissa bits are 1 again, so no quiet bit is
        // added.
        ASSERT_EQ(out[2][i], values[i]) << std::hex << "float 0x" << values[i];
    }
    EXPECT_EQ(WidenReference(0x3F80'0000u), 0x3FF0'0000'0000'0000u);
}

// One row of the table below: `build` emits an operation, usually on the double it is handed, and
// returns the result; `lowered` is the opcode that same instruction must carry after the pass.
struct DoubleOp {
    const char* name;
    std::function<Value(IREmitter&, const F64&)> build;
    Opcode lowered;
};

// Comparisons built without a last argument are ordered and those given false are unordered, so
// both opcodes of a comparison are covered. Immediates such as the 0.5 of "add" are checked by the
// operand scan in BuildAndLower.
TEST_F(Fp64Lowering, EveryDoubleOperationTakesItsSingleFormWithNarrowedImmediates) {
    const std::vector<DoubleOp> ops{
        {"abs", [](IREmitter& ir, const F64& d) -> Value { return ir.FPAbs(d); }, Opcode::FPAbs32},
        {"add", [](IREmitter& ir, const F64& d) -> Value { return ir.FPAdd(d, ir.Imm64(0.5)); }, Opcode::FPAdd32},
        {"fma", [](IREmitter& ir, const F64& d) -> Value { return ir.FPFma(d, d, ir.Imm64(2.0)); }, Opcode::FPFma32},
        {"max", [](IREmitter& ir, const F64& d) -> Value { return ir.FPMax(d, ir.Imm64(1.0)); }, Opcode::FPMax32},
        {"min", [](IREmitter& ir, const F64& d) -> Value { return ir.FPMin(d, ir.Imm64(1.0)); }, Opcode::FPMin32},
        {"mul", [](IREmitter& ir, const F64& d) -> Value { return ir.FPMul(d, d); }, Opcode::FPMul32},
        {"div", [](IREmitter& ir, const F64& d) -> Value { return ir.FPDiv(d, ir.Imm64(3.0)); }, Opcode::FPDiv32},
        {"neg", [](IREmitter& ir, const F64& d) -> Value { return ir.FPNeg(d); }, Opcode::FPNeg32},
        {"recip", [](IREmitter& ir, const F64& d) -> Value { return ir.FPRecip(d); }, Opcode::FPRecip32},
        {"rsq", [](IREmitter& ir, const F64& d) -> Value { return ir.FPRecipSqrt(d); }, Opcode::FPRecipSqrt32},
        {"saturate", [](IREmitter& ir, const F64& d) -> Value { return ir.FPSaturate(d); }, Opcode::FPSaturate32},
        {"clamp", [](IREmitter& ir, const F64& d) -> Value { return ir.FPClamp(d, ir.Imm64(0.0), ir.Imm64(4.0)); },
         Opcode::FPClamp32},
        {"round", [](IREmitter& ir, const F64& d) -> Value { return ir.FPRoundEven(d); }, Opcode::FPRoundEven32},
        {"floor", [](IREmitter& ir, const F64& d) -> Value { return ir.FPFloor(d); }, Opcode::FPFloor32},
        {"ceil", [](IREmitter& ir, const F64& d) -> Value { return ir.FPCeil(d); }, Opcode::FPCeil32},
        {"trunc", [](IREmitter& ir, const F64& d) -> Value { return ir.FPTrunc(d); }, Opcode::FPTrunc32},
        {"fract", [](IREmitter& ir, const F64& d) -> Value { return ir.FPFract(d); }, Opcode::FPFract32},
        {"frexp sig", [](IREmitter& ir, const F64& d) -> Value { return ir.FPFrexpSig(d); }, Opcode::FPFrexpSig32},
        {"frexp exp", [](IREmitter& ir, const F64& d) -> Value { return ir.FPFrexpExp(d); }, Opcode::FPFrexpExp32},
        {"is nan", [](IREmitter& ir, const F64& d) -> Value { return ir.FPIsNan(d); }, Opcode::FPIsNan32},
        {"is inf", [](IREmitter& ir, const F64& d) -> Value { return ir.FPIsInf(d); }, Opcode::FPIsInf32},
        {"ord eq", [](IREmitter& ir, const F64& d) -> Value { return ir.FPEqual(d, ir.Imm64(1.0)); },
         Opcode::FPOrdEqual32},
        {"unord eq", [](IREmitter& ir, const F64& d) -> Value { return ir.FPEqual(d, d, false); },
         Opcode::FPUnordEqual32},
        {"ord ne", [](IREmitter& ir, const F64& d) -> Value { return ir.FPNotEqual(d, d); }, Opcode::FPOrdNotEqual32},
        {"unord ne", [](IREmitter& ir, const F64& d) -> Value { return ir.FPNotEqual(d, d, false); },
         Opcode::FPUnordNotEqual32},
        {"ord lt", [](IREmitter& ir, const F64& d) -> Value { return ir.FPLessThan(d, d); }, Opcode::FPOrdLessThan32},
        {"unord lt", [](IREmitter& ir, const F64& d) -> Value { return ir.FPLessThan(d, d, false); },
         Opcode::FPUnordLessThan32},
        {"ord gt", [](IREmitter& ir, const F64& d) -> Value { return ir.FPGreaterThan(d, d); },
         Opcode::FPOrdGreaterThan32},
        {"unord gt", [](IREmitter& ir, const F64& d) -> Value { return ir.FPGreaterThan(d, d, false); },
         Opcode::FPUnordGreaterThan32},
        {"ord le", [](IREmitter& ir, const F64& d) -> Value { return ir.FPLessThanEqual(d, d); },
         Opcode::FPOrdLessThanEqual32},
        {"unord le", [](IREmitter& ir, const F64& d) -> Value { return ir.FPLessThanEqual(d, d, false); },
         Opcode::FPUnordLessThanEqual32},
        {"ord ge", [](IREmitter& ir, const F64& d) -> Value { return ir.FPGreaterThanEqual(d, d); },
         Opcode::FPOrdGreaterThanEqual32},
        {"unord ge", [](IREmitter& ir, const F64& d) -> Value { return ir.FPGreaterThanEqual(d, d, false); },
         Opcode::FPUnordGreaterThanEqual32},
        {"to s32", [](IREmitter& ir, const F64& d) -> Value { return ir.ConvertFToS(32, d); }, Opcode::ConvertS32F32},
        {"from s32", [](IREmitter& ir, const F64&) -> Value {
             // The integer comes from V2 because V0 and V1 hold the two words of the double that
             // the loop below builds for every row.
             return ir.ConvertSToF(64, 32, ir.GetVectorReg(VectorReg::V2));
         },
         Opcode::ConvertF32S32},
        {"from u32", [](IREmitter& ir, const F64&) -> Value {
             return ir.ConvertUToF(64, 32, ir.GetVectorReg(VectorReg::V2));
         },
         Opcode::ConvertF32U32},
    };
    for (const DoubleOp& op : ops) {
        SCOPED_TRACE(op.name);
        program = Program{};
        Inst* built = nullptr;
        BuildAndLower([&](IREmitter& ir) {
            const F64 d = ir.PackDouble2x32(ir.CompositeConstruct(ir.GetVectorReg(VectorReg::V0),
                                                                  ir.GetVectorReg(VectorReg::V1)));
            const Value result = op.build(ir, d);
            // The pointer is kept across the pass, so the opcode check relies on the lowering
            // rewriting the existing instruction in place. A pass that put a new instruction
            // beside it would leave `built` with its old opcode.
            built = result.TryInst();
            // Keeps the result alive whatever its type.
            ir.SetVectorReg(VectorReg::V3, U32{ir.Imm32(0u)});
            (void)result;
        });
        ASSERT_NE(built, nullptr);
        EXPECT_EQ(built->GetOpcode(), op.lowered);
    }
}

TEST_F(Fp64Lowering, ConversionsBetweenTheWidthsDisappear) {
    // Once doubles are held in single precision, both conversions reduce to their operand: x feeds
    // the multiplication directly and 2.0 becomes a 32-bit immediate.
    BuildAndLower([](IREmitter& ir) {
        const F32 x = ir.BitCast<F32>(ir.GetVectorReg(VectorReg::V0));
        const F64 wide = F64{ir.FPConvert(64, x)};
        ir.SetVectorReg(VectorReg::V1, F32{ir.FPConvert(32, ir.FPMul(wide, ir.Imm64(2.0)))});
    });
    const std::string dump = Dump();
    // The value numbers are part of the match, so a change in the instructions ahead of the
    // multiplication can shift them and the strings must follow.
    EXPECT_NE(dump.find("%4     = FPMul32 %3, #2"), std::string::npos) << dump;
    EXPECT_NE(dump.find("%5     = BitCastU32F32 %4"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("Convert"), std::string::npos) << dump;
}

TEST_F(Fp64Lowering, ProgramsWithoutDoublesAreLeftAlone) {
    MakeBlocks(1);
    IREmitter ir = At(0);
    ir.SetVectorReg(VectorReg::V1, ir.FPAdd(ir.BitCast<F32>(ir.GetVectorReg(VectorReg::V0)), ir.Imm32(1.0f)));
    Finish();
    const std::string before = Dump();
    EXPECT_FALSE(LowerFp64ToFp32(program));
    EXPECT_EQ(Dump(), before);
}

} // namespace fp64_lowering_test
} // namespace Shader::IR::Test
