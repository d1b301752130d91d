// The write number conversions against the translator's read conversions, on the wave evaluator:
// writing what a read gave restores the stored bits, over every value the read gives exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "shader_recompiler/ir/write_conversion.h"
#include "translate_fixture.h"

namespace Shader::Gcn::Test {
namespace write_conversion_test {

using AmdGpu::NumberConversion;

/// Runs write(read(x)) (or write(x) alone) in v1 from the bits in v0, 64 values a round.
std::vector<u32> RoundTrip(NumberConversion conversion, const std::vector<u32>& stored, bool read_first = true) {
    std::vector<u32> results;
    // Each round emits the conversion into a new fixture's block. With 4,097 stored values that
    // makes 65 rounds, the last with a single value of its own. An empty input runs no round, so
    // size() - 1 below is never taken of zero.
    for (size_t first = 0; first < stored.size(); first += IR::Test::WaveSize) {
        TranslateFixture f;
        IR::IREmitter ir{*f.block};
        const IR::F32 in = ir.GetVectorReg<IR::F32>(IR::VectorReg::V0);
        const IR::F32 read = read_first ? ApplyReadNumberConversion(ir, in, conversion) : in;
        ir.SetVectorReg(IR::VectorReg::V1, IR::ApplyWriteNumberConversion(ir, read, conversion));
        for (u32 lane = 0; lane < IR::Test::WaveSize; ++lane) {
            // Lanes past the end repeat the last value to fill the wave; the loop after the run
            // leaves them out of the results.
            f.wave.vgpr[0][lane] = stored[std::min(first + lane, stored.size() - 1)];
        }
        f.Run();
        for (u32 lane = 0; lane < IR::Test::WaveSize && first + lane < stored.size(); ++lane) {
            results.push_back(f.wave.vgpr[1][lane]);
        }
    }
    return results;
}

TEST(WriteConversion, UndoesTheReadConversionOverItsExactValues) {
    struct Case {
        NumberConversion conversion;
        std::vector<u32> stored;
    };
    std::vector<u32> uints, sints, snorm8, snorm16, unorm_floats;
    for (u32 i = 0; i <= 4096; ++i) {
        uints.push_back(i * 4096); // up to 2^24: exact as floats
        // Multiples of 4,096 from -2^23 to 2^23, held as two's complement bits: i = 0 gives
        // 0xFF800000.
        sints.push_back(static_cast<u32>(static_cast<s32>(i * 4096) - (1 << 23)));
        // Dividing by a power of two keeps each quotient exact, from 0.0 to 1.0 inclusive.
        unorm_floats.push_back(std::bit_cast<u32>(static_cast<f32>(i) / 4096.0f));
    }
    for (s32 b = -128; b < 128; ++b) {
        // Sign-extended to the whole dword: -128 is stored as 0xFFFFFF80, so the write has to
        // restore the upper bits too.
        snorm8.push_back(static_cast<u32>(b));
    }
    // The step of 7 samples the 16-bit range with 9,363 values, from -32768 to 32766.
    for (s32 b = -32768; b < 32768; b += 7) {
        snorm16.push_back(static_cast<u32>(b));
    }
    const Case cases[] = {
        {NumberConversion::None, unorm_floats},
        {NumberConversion::UintToUscaled, uints},
        {NumberConversion::SintToSscaled, sints},
        {NumberConversion::UnormToUbnorm, unorm_floats},
        {NumberConversion::Sint8ToSnormNz, snorm8},
        {NumberConversion::Sint16ToSnormNz, snorm16},
        {NumberConversion::Uint32ToUnorm, uints},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.conversion));
        EXPECT_EQ(RoundTrip(c.conversion, c.stored), c.stored);
    }
}

TEST(WriteConversion, OutOfRangeValuesClampAndFullScaleSaturates) {
    const auto bits = [](f32 v) { return std::bit_cast<u32>(v); };
    // 0xFFFFFFFF has no exact f32 (the nearest is 2^32), so 1.0 at full scale has to saturate to
    // the largest u32. 2.0 ends at the same value and -1.0 at zero.
    EXPECT_EQ(RoundTrip(NumberConversion::Uint32ToUnorm, {bits(1.0f), bits(2.0f), bits(-1.0f)}, false),
              (std::vector<u32>{0xFFFFFFFFu, 0xFFFFFFFFu, 0u}));
    // Both ends of the signed byte are reached: -1.0 gives -128, not -127. Inputs of 5.0 and -5.0
    // end at the same two codes.
    EXPECT_EQ(RoundTrip(NumberConversion::Sint8ToSnormNz, {bits(1.0f), bits(-1.0f), bits(5.0f), bits(-5.0f)}, false),
              (std::vector<u32>{127u, static_cast<u32>(-128), 127u, static_cast<u32>(-128)}));
}

TEST(WriteConversion, TheVectorFormConvertsEachComponentAndNoneIsTheValueItself) {
    TranslateFixture f;
    IR::IREmitter ir{*f.block};
    const IR::Value vector = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(-1.0f), ir.Imm32(0.5f));
    // None has to hand back the very same instruction, hence the comparison of Inst pointers and
    // not of computed values.
    EXPECT_EQ(IR::ApplyWriteNumberConversionVec4(ir, vector, NumberConversion::None).Inst(), vector.Inst());
    const IR::Value converted = IR::ApplyWriteNumberConversionVec4(ir, vector, NumberConversion::UnormToUbnorm);
    for (u32 i = 0; i < 4; ++i) {
        ir.SetVectorReg(RegAdd(IR::VectorReg::V0, static_cast<int>(i)), IR::F32{ir.CompositeExtract(converted, i)});
    }
    f.Run();
    // The write maps x to (x + 1) / 2, so -1.0 becomes 0.0 and 0.5 becomes 0.75.
    const f32 expected[] = {0.5f, 1.0f, 0.0f, 0.75f};
    for (u32 i = 0; i < 4; ++i) {
        // The inputs are immediates, the same in every lane, so lane 0 is enough.
        EXPECT_EQ(f.wave.vgpr[i][0], std::bit_cast<u32>(expected[i])) << i;
    }
}

TEST(WriteConversionDeathTest, SrgbHasNoWriteForm) {
    const auto convert = [] {
        TranslateFixture f;
        IR::IREmitter ir{*f.block};
        (void)IR::ApplyWriteNumberConversion(ir, ir.Imm32(0.5f), NumberConversion::SrgbToNorm);
    };
    EXPECT_EXIT(convert(), testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace write_conversion_test
} // namespace Shader::Gcn::Test
