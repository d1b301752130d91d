/*
 * Checks the conversions of packed number formats to 32-bit floats. Half floats are compared over
 * all 65536 inputs with the processor's own F16C instruction, after a CPUID check that skips the
 * test where it is missing. The 11-bit and 10-bit floats and the normalised integers are compared
 * with chosen values instead.
 */
#include <bit>
#include <cpuid.h>
#include <gtest/gtest.h>
#include <immintrin.h>

#include "common/number_utils.h"

namespace number_utils_test {

bool HasF16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}

// The attribute enables F16C for this function alone; it may run only after HasF16c has returned
// true, or the instruction faults.
__attribute__((target("f16c"))) u32 HardwareHalfToFloat(u16 h) {
    // Results are compared as bits because a NaN never equals itself and its payload would go
    // unchecked.
    return std::bit_cast<u32>(_cvtsh_ss(h));
}

TEST(NumberUtils, HalfToFloatMatchesTheF16cInstructionForEveryInput) {
    if (!HasF16c()) {
        GTEST_SKIP() << "processor has no F16C";
    }
    int mismatches = 0;
    // The counter is wider than the input: a u16 could never exceed 0xFFFF and the loop would not
    // end.
    for (u32 h = 0; h <= 0xFFFF; ++h) {
        const u32 expected = HardwareHalfToFloat(static_cast<u16>(h));
        const u32 got = std::bit_cast<u32>(NumberUtils::Uf16ToF32(static_cast<u16>(h)));
        // Counts each mismatch but prints only the first eight.
        if (got != expected && ++mismatches <= 8) {
            ADD_FAILURE() << std::hex << "half 0x" << h << ": got 0x" << got << ", F16C gives 0x" << expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Both formats have a 5-bit exponent with bias 15, above 6 mantissa bits in the 11-bit one and 5
// in the 10-bit one. So 0x3C0 is 15 << 6, or 1.0, and input 1 is the denormal 2^-14 / 64 = 2^-20,
// or 2^-14 / 32 = 2^-19 with 5 bits.
TEST(NumberUtils, SmallFloats) {
    struct Case {
        f32 (*fn)(u16);
        u16 in;
        u32 bits;
    };
    const Case cases[] = {
        {NumberUtils::Uf11ToF32, 0x7C0, 0x7F800000},         // +infinity
        {NumberUtils::Uf11ToF32, 0x7C5, 0x7F800005},         // NaN, payload in the low bits
        {NumberUtils::Uf11ToF32, 0x3C0, std::bit_cast<u32>(1.0f)},
        {NumberUtils::Uf11ToF32, 0xFBC0, std::bit_cast<u32>(1.0f)}, // bits above 10 ignored
        {NumberUtils::Uf11ToF32, 0x3E0, std::bit_cast<u32>(1.5f)},
        {NumberUtils::Uf11ToF32, 1, 0x35800000},             // 2^-20
        {NumberUtils::Uf11ToF32, 0x7BF, std::bit_cast<u32>(65024.0f)}, // largest finite
        {NumberUtils::Uf10ToF32, 0x1E0, std::bit_cast<u32>(1.0f)},
        {NumberUtils::Uf10ToF32, 0x3E0, 0x7F800000},
        {NumberUtils::Uf10ToF32, 1, 0x36000000},             // 2^-19
        {NumberUtils::Uf10ToF32, 0x1F0, std::bit_cast<u32>(1.5f)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::bit_cast<u32>(c.fn(c.in)), c.bits) << std::hex << "input 0x" << c.in;
    }
}

TEST(NumberUtils, NormalisedIntegers) {
    EXPECT_EQ(NumberUtils::U8ToUnorm(255), 1.0f);
    EXPECT_EQ(NumberUtils::U8ToUnorm(0), 0.0f);
    EXPECT_EQ(NumberUtils::U2ToUnorm(0xFF), 1.0f); // low 2 bits only
    EXPECT_EQ(NumberUtils::U4ToUnorm(15), 1.0f);
    EXPECT_EQ(NumberUtils::U5ToUnorm(31), 1.0f);
    EXPECT_EQ(NumberUtils::U6ToUnorm(63), 1.0f);
    EXPECT_EQ(NumberUtils::U10ToUnorm(0xFFFF), 1.0f);
    EXPECT_EQ(NumberUtils::U16ToUnorm(65535), 1.0f);
    EXPECT_EQ(NumberUtils::S8ToSnorm(-127), -1.0f);
    EXPECT_EQ(NumberUtils::S8ToSnorm(127), 1.0f);
    EXPECT_NEAR(NumberUtils::S8ToSnorm(-128), -1.00787f, 1e-5f); // not clamped
    // The divisor for n bits is 2^(n-1) - 1, which is 1 here, so the lowest value gives -2 / 1.
    EXPECT_EQ(NumberUtils::S2ToSnorm(-2), -2.0f);
    EXPECT_EQ(NumberUtils::S4ToSnorm(7), 1.0f);
    EXPECT_EQ(NumberUtils::S5ToSnorm(-15), -1.0f);
    EXPECT_EQ(NumberUtils::S6ToSnorm(31), 1.0f);
    EXPECT_EQ(NumberUtils::S10ToSnorm(-511), -1.0f);
    EXPECT_EQ(NumberUtils::S16ToSnorm(32767), 1.0f);
}

} // namespace number_utils_test
