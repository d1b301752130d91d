// What the snippets cannot show for the vector ALU: the class test against the host's own
// classification for every mask, both half-precision conversion paths, and the stops.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "gpu/pelorin/shader_recompiler/decode_words.h"
#include "shader_recompiler/ir/float_class.h"
#include "translate_fixture.h"

namespace Shader::Gcn::Test {
namespace vector_alu_test {

// llvm-mc -arch=amdgcn -mcpu=bonaire encodings.
constexpr u32 VCvtF16F32 = 0x7E021500;   // v_cvt_f16_f32 v1, v0
// The source is v3 rather than v1, so the widening has an input of its own and does not depend on
// the narrowing before it.
constexpr u32 VCvtF32F16 = 0x7E041703;   // v_cvt_f32_f16 v2, v3
constexpr u32 VCvtOffVgpr = 0x7E021D00;  // v_cvt_off_f32_i4 v1, v0

/// The class bit of `bits` from the host's classification.
u32 HostClass(u32 bits) {
    const f32 value = std::bit_cast<f32>(bits);
    // signbit also sees the sign of -0.0 and of NaNs, which a comparison with zero would miss.
    const bool negative = std::signbit(value);
    switch (std::fpclassify(value)) {
    case FP_NAN:
        // The top mantissa bit tells quiet from signalling: 0x7FC00000 has it and is class 1,
        // 0x7FA00000 lacks it and is class 0. The sign plays no part for NaNs.
        return (bits & 0x00400000) != 0 ? 1u : 0u;
    case FP_INFINITE:
        // Classes 2 to 9 run from minus to plus infinity, so the two signs of a kind add up to 11:
        // 2 and 9 here, 5 and 6 for the zeros.
        return negative ? 2u : 9u;
    case FP_NORMAL:
        return negative ? 3u : 8u;
    case FP_SUBNORMAL:
        return negative ? 4u : 7u;
    default:
        return negative ? 5u : 6u;
    }
}

TEST(FloatClass, EveryMaskMatchesTheHostsClassification) {
    // The values sit on both sides of the class borders: 0x807FFFFF is the negative subnormal of
    // largest magnitude, 0x80800000 the negative normal of smallest.
    const std::vector<u32> values{0x7FA00000, 0x7F800001, 0xFFBFFFFF, 0x7FC00000, 0xFFC00001, 0xFF800000, 0x7F800000,
                                  0xBF800000, 0xFF7FFFFF, 0x80800000, 0x807FFFFF, 0x80000001, 0x80000000, 0x00000000,
                                  0x00000001, 0x007FFFFF, 0x00800000, 0x3F800000, 0x7F7FFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
    for (u32 mask = 0; mask < 0x400; ++mask) {
        SCOPED_TRACE(mask);
        TranslateFixture f;
        IR::IREmitter ir{*f.block};
        const IR::F32 value{ir.GetVectorReg<IR::F32>(IR::VectorReg::V0)};
        // The mask goes in with a copy of itself in bits 10 to 19, so 0x3 becomes 0xC03; the
        // expectation below uses bits 0 to 9 alone.
        const IR::U1 hit = IR::FloatClassTest(ir, value, mask | (mask << 10));
        ir.SetVectorReg(IR::VectorReg::V1, IR::U32{ir.Select(hit, ir.Imm32(1u), ir.Imm32(0u))});
        for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
            f.wave.vgpr[0][lane] = values[lane % values.size()];
        }
        f.Run();
        for (u32 lane = 0; lane < values.size(); ++lane) {
            // For example 0xBF800000 is -1.0, class 3, so it hits exactly when bit 3 (0x8) of the
            // mask is set.
            EXPECT_EQ(f.wave.vgpr[1][lane], (mask >> HostClass(values[lane])) & 1) << std::hex << values[lane];
        }
    }
}

TEST(VectorAlu, HalfConversionsGiveTheSameBitsWithAndWithoutHostHalves) {
    struct Case {
        u32 f32_bits;
        // Serves as the expected result of the narrowing and as the input of the widening.
        // 0x3F801000 is 1 + 2^-11, halfway between 0x3C00 and 0x3C01, and goes to the even 0x3C00;
        // 0x3F803000 lies halfway between 0x3C01 and 0x3C02 and goes up.
        u32 half;
    };
    // F16C's conversions are the reference: round to nearest even, the half zero-extended.
    const std::vector<Case> cases{{0x3F800000, 0x3C00}, {0xC0200000, 0xC100}, {0x477FE000, 0x7BFF},
                                  {0x80000000, 0x8000}, {0x3F801000, 0x3C00}, {0x3F803000, 0x3C02}};
    for (const bool host_halves : {false, true}) {
        SCOPED_TRACE(host_halves);
        TranslateFixture f;
        f.profile.support_float16 = host_halves;
        Translator translator{f.info, f.runtime_info, f.profile};
        translator.Translate(f.block, 0, IR::Condition::True, DecodeWords({VCvtF16F32, VCvtF32F16}));
        ASSERT_FALSE(f.info.translation_failed);
        for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
            const Case& c = cases[lane % cases.size()];
            f.wave.vgpr[0][lane] = c.f32_bits;
            f.wave.vgpr[3][lane] = 0xABCD0000 | c.half; // the high half is ignored
        }
        f.Run();
        for (u32 lane = 0; lane < cases.size(); ++lane) {
            EXPECT_EQ(f.wave.vgpr[1][lane], cases[lane].half) << lane;
            // Any half fits a float exactly, so no rounding enters here. The result need not equal
            // f32_bits: 0x3C00 widens to 0x3F800000, not back to 0x3F801000.
            const f32 widened = static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(cases[lane].half)));
            EXPECT_EQ(f.wave.vgpr[2][lane], std::bit_cast<u32>(widened)) << lane;
        }
    }
}

TEST(VectorAluDeathTest, OffsetConversionOfARegisterStops) {
    const auto translate = [] {
        TranslateFixture f;
        Translator translator{f.info, f.runtime_info, f.profile};
        // The operand is v0, a register, and Translate itself stops on it.
        translator.Translate(f.block, 0, IR::Condition::True, DecodeWords({VCvtOffVgpr}));
    };
    EXPECT_EXIT(translate(), testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace vector_alu_test
} // namespace Shader::Gcn::Test
