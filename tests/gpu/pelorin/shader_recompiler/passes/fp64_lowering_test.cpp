// Double precision lowered to single precision: every double operation's single form, and the
// two layout conversions run on the wave evaluator against the host's own conversions (binary64
// to binary32 rounded toward zero, infinite from 2^128; binary32 to binary64 exact).
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../translate/ir_evaluator.h"
#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR::Test {
namespace {

using Optimization::LowerFp64ToFp32;

/// The host's conversion rounded toward zero; magnitudes of 2^128 and above become infinite, and
/// a NaN keeps its sign and top 23 mantissa bits, made quiet when those are all zero.
u32 NarrowReference(u64 bits) {
    const f64 value = std::bit_cast<f64>(bits);
    if (std::isnan(value)) {
        const u32 sign = static_cast<u32>(bits >> 32) & 0x8000'0000u;
        const u32 top = static_cast<u32>(bits >> 29) & 0x7F'FFFFu;
        return sign | 0x7F80'0000u | (top == 0 ? 0x40'0000u : top);
    }
    if (std::fabs(value) >= 0x1p128) {
        return std::bit_cast<u32>(std::copysign(INFINITY, static_cast<f32>(value)));
    }
    // Rounded to nearest, then one step toward zero when that went outwards: the comparison is
    // exact, since every float is a double.
    f32 narrowed = static_cast<f32>(value);
    if (std::fabs(static_cast<f64>(narrowed)) > std::fabs(value)) {
        narrowed = std::nextafter(narrowed, 0.0f);
    }
    return std::bit_cast<u32>(narrowed);
}

/// The host's exact conversion; a NaN keeps its payload bits (the host would quiet it).
u64 WidenReference(u32 bits) {
    const f32 value = std::bit_cast<f32>(bits);
    if (std::isnan(value)) {
        return (u64{bits & 0x8000'0000u} << 32) | (u64{0x7FF} << 52) | (u64{bits & 0x7F'FFFFu} << 29);
    }
    return std::bit_cast<u64>(static_cast<f64>(value));
}

class Fp64Lowering : public PassFixture {
protected:
    /// Builds block 0 with `build`, lowers it and checks that no double is left.
    void BuildAndLower(const std::function<void(IREmitter&)>& build) {
        MakeBlocks(1);
        IREmitter ir = At(0);
        build(ir);
        Finish();
        EXPECT_TRUE(LowerFp64ToFp32(program));
        EXPECT_TRUE(VerifyProgram(program));
        for (const Inst& inst : *B(0)) {
            const Opcode op = inst.GetOpcode();
            ASSERT_NE(TypeOf(op), Type::F64) << NameOf(op);
            for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                ASSERT_NE(inst.Arg(i).Type(), Type::F64) << NameOf(op) << " operand " << i;
            }
        }
    }

    /// Runs block 0 with VGPR `reg` + k holding inputs[k] lane by lane, in waves of 64, and
    /// returns VGPR `out` + k of each lane.
    std::vector<std::vector<u32>> Run(const std::vector<std::vector<u32>>& inputs, u32 out, u32 outputs) {
        std::vector<std::vector<u32>> results(outputs);
        const std::size_t count = inputs.front().size();
        for (std::size_t base = 0; base < count; base += WaveSize) {
            Wave wave;
            for (std::size_t k = 0; k < inputs.size(); ++k) {
                for (u32 lane = 0; lane < WaveSize; ++lane) {
                    wave.vgpr[k][lane] = inputs[k][std::min(base + lane, count - 1)];
                }
            }
            Evaluator{wave}.Run(*B(0));
            for (u32 k = 0; k < outputs; ++k) {
                for (u32 lane = 0; lane < WaveSize && base + lane < count; ++lane) {
                    results[k].push_back(wave.vgpr[out + k][lane]);
                }
            }
        }
        return results;
    }
};

std::vector<u64> DoubleSweep() {
    std::vector<u64> values{
        0x0000000000000000, 0x8000000000000000, // signed zeros
        0x0000000000000001, 0x800FFFFFFFFFFFFF, // binary64 denormals
        0x3FF0000000000000, 0xBFF0000000000000, // +-1.0
        0x7FF0000000000000, 0xFFF0000000000000, // infinities
        0x7FF8000000000000, 0xFFF4000000000000, // NaNs with high mantissa bits
        0x7FF0000000000001, 0xFFF0000010000000, // NaNs with only low mantissa bits
        std::bit_cast<u64>(1e-50), std::bit_cast<u64>(-1e-50), std::bit_cast<u64>(1e300),
        std::bit_cast<u64>(-1e300), std::bit_cast<u64>(static_cast<f64>(FLT_MAX)),
        std::bit_cast<u64>(std::nextafter(static_cast<f64>(FLT_MAX), 1e300)), std::bit_cast<u64>(0x1p128),
        std::bit_cast<u64>(std::nextafter(0x1p128, 0.0)), std::bit_cast<u64>(static_cast<f64>(FLT_MIN)),
        std::bit_cast<u64>(static_cast<f64>(FLT_MIN) * 0.75), std::bit_cast<u64>(0x1p-149),
        std::bit_cast<u64>(0x1p-149 * 1.5), std::bit_cast<u64>(0x1p-150), std::bit_cast<u64>(-0x1p-149 * 0.99),
        std::bit_cast<u64>(3.14159265358979), std::bit_cast<u64>(-2.5e-40),
    };
    std::mt19937_64 rng{64};
    for (int i = 0; i < 4000; ++i) {
        // Exponents around the whole float range and beyond, random mantissas and signs.
        const u64 exponent = 1023 - 160 + rng() % 310;
        values.push_back((rng() & (u64{1} << 63)) | (exponent << 52) | (rng() & 0xF'FFFF'FFFF'FFFF));
    }
    for (int i = 0; i < 1000; ++i) {
        values.push_back(rng());
    }
    return values;
}

TEST_F(Fp64Lowering, DoublesNarrowAsTheHostTruncatesThemWithinTheFloatRange) {
    BuildAndLower([](IREmitter& ir) {
        const F64 value = ir.PackDouble2x32(ir.CompositeConstruct(ir.GetVectorReg(VectorReg::V0),
                                                                  ir.GetVectorReg(VectorReg::V1)));
        ir.SetVectorReg(VectorReg::V2, F32{ir.FPConvert(32, value)});
    });
    const std::vector<u64> values = DoubleSweep();
    std::vector<u32> lo;
    std::vector<u32> hi;
    for (const u64 bits : values) {
        lo.push_back(static_cast<u32>(bits));
        hi.push_back(static_cast<u32>(bits >> 32));
    }
    const auto out = Run({lo, hi}, 2, 1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(out[0][i], NarrowReference(values[i])) << std::hex << "double 0x" << values[i];
    }
    // The edge cases by value.
    EXPECT_EQ(NarrowReference(0x3FF0000000000000), 0x3F80'0000u);
    EXPECT_EQ(NarrowReference(0xFFF0000000000000), 0xFF80'0000u);
    EXPECT_EQ(out[0][10], 0x7FC0'0000u); // only low mantissa bits: still a NaN
}

std::vector<u32> FloatSweep() {
    std::vector<u32> values;
    std::mt19937 rng{32};
    for (u32 exponent = 0; exponent < 256; ++exponent) {
        for (const u32 mantissa : {0u, 1u, 2u, 3u, 7u, 8u, 0x40'0000u, 0x3F'FFFFu, 0x7F'FFFFu, 0x12'3456u}) {
            for (const u32 sign : {0u, 0x8000'0000u}) {
                values.push_back(sign | (exponent << 23) | mantissa);
            }
        }
    }
    for (int i = 0; i < 20000; ++i) {
        values.push_back(rng());
        values.push_back(rng() & 0x807F'FFFFu); // denormals
    }
    return values;
}

TEST_F(Fp64Lowering, FloatsWidenExactlyAndSurviveTheRoundTrip) {
    BuildAndLower([](IREmitter& ir) {
        const F32 value = ir.BitCast<F32>(ir.GetVectorReg(VectorReg::V0));
        const Value pair = ir.UnpackDouble2x32(F64{ir.FPConvert(64, value)});
        ir.SetVectorReg(VectorReg::V1, U32{ir.CompositeExtract(pair, 0)});
        ir.SetVectorReg(VectorReg::V2, U32{ir.CompositeExtract(pair, 1)});
        const F64 back = ir.PackDouble2x32(pair);
        ir.SetVectorReg(VectorReg::V3, ir.BitCast<U32>(F32{ir.FPConvert(32, back)}));
    });
    const std::vector<u32> values = FloatSweep();
    const auto out = Run({values}, 1, 3);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const u64 widened = (u64{out[1][i]} << 32) | out[0][i];
        ASSERT_EQ(widened, WidenReference(values[i])) << std::hex << "float 0x" << values[i];
        ASSERT_EQ(out[2][i], values[i]) << std::hex << "float 0x" << values[i];
    }
    EXPECT_EQ(WidenReference(0x3F80'0000u), 0x3FF0'0000'0000'0000u);
}

struct DoubleOp {
    const char* name;
    std::function<Value(IREmitter&, const F64&)> build;
    Opcode lowered;
};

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
    BuildAndLower([](IREmitter& ir) {
        const F32 x = ir.BitCast<F32>(ir.GetVectorReg(VectorReg::V0));
        const F64 wide = F64{ir.FPConvert(64, x)};
        ir.SetVectorReg(VectorReg::V1, F32{ir.FPConvert(32, ir.FPMul(wide, ir.Imm64(2.0)))});
    });
    const std::string dump = Dump();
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

} // namespace
} // namespace Shader::IR::Test
