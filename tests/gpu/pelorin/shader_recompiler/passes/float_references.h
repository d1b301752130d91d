// Host references for the float lowering tests: the binary64-to-binary32 conversion the lowering
// promises, the exact widening, the class of a float, and the sweeps of values they are run on.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "common/types.h"

namespace Shader::IR::Test {

/// The host's conversion rounded toward zero; magnitudes of 2^128 and above become infinite, and
/// a NaN keeps its sign and top 23 mantissa bits, made quiet when those are all zero.
inline u32 NarrowReference(u64 bits) {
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
inline u64 WidenReference(u32 bits) {
    const f32 value = std::bit_cast<f32>(bits);
    if (std::isnan(value)) {
        return (u64{bits & 0x8000'0000u} << 32) | (u64{0x7FF} << 52) | (u64{bits & 0x7F'FFFFu} << 29);
    }
    return std::bit_cast<u64>(static_cast<f64>(value));
}

/// The class bit of `bits` from the host's classification.
inline u32 ClassBit(u32 bits) {
    const bool negative = (bits >> 31) != 0;
    switch (std::fpclassify(std::bit_cast<f32>(bits))) {
    case FP_NAN:
        return (bits & 0x40'0000u) != 0 ? 1u << 1 : 1u << 0;
    case FP_INFINITE:
        return negative ? 1u << 2 : 1u << 9;
    case FP_NORMAL:
        return negative ? 1u << 3 : 1u << 8;
    case FP_SUBNORMAL:
        return negative ? 1u << 4 : 1u << 7;
    default:
        return negative ? 1u << 5 : 1u << 6;
    }
}

/// Zeros, denormals, normals, infinities, quiet and signalling NaNs of both signs.
inline const std::vector<u32> SpecialFloats{
    0x0000'0000, 0x8000'0000,                                                     // zeros
    0x0000'0001, 0x807F'FFFF, 0x007F'FFFF, 0x8000'0001,                           // denormals
    0x0080'0000, 0x8080'0000, 0x3FC0'0000, 0xBFC0'0000, 0x7F7F'FFFF, 0xFF7F'FFFF, // normals
    0x7F80'0000, 0xFF80'0000,                                                     // infinities
    0x7FC0'0000, 0xFFC0'0001, 0x7FFF'FFFF,                                        // quiet NaNs
    0x7F80'0001, 0x7FBF'FFFF, 0xFF80'0001,                                        // signalling NaNs
};

/// Signed zeros, denormals, 1.0, infinities, NaNs with high and with only low mantissa bits, the
/// edges of the float range, and random doubles around and beyond it.
inline std::vector<u64> DoubleSweep(int random_count) {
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
    for (int i = 0; i < random_count; ++i) {
        // Exponents around the whole float range and beyond, random mantissas and signs.
        const u64 exponent = 1023 - 160 + rng() % 310;
        values.push_back((rng() & (u64{1} << 63)) | (exponent << 52) | (rng() & 0xF'FFFF'FFFF'FFFF));
        values.push_back(rng());
    }
    return values;
}

/// Every exponent with a few mantissas and both signs, then random floats and denormals.
inline std::vector<u32> FloatSweep(int random_count) {
    std::vector<u32> values;
    std::mt19937 rng{32};
    for (u32 exponent = 0; exponent < 256; ++exponent) {
        for (const u32 mantissa : {0u, 1u, 2u, 3u, 7u, 8u, 0x40'0000u, 0x3F'FFFFu, 0x7F'FFFFu, 0x12'3456u}) {
            for (const u32 sign : {0u, 0x8000'0000u}) {
                values.push_back(sign | (exponent << 23) | mantissa);
            }
        }
    }
    for (int i = 0; i < random_count; ++i) {
        values.push_back(rng());
        values.push_back(rng() & 0x807F'FFFFu); // denormals
    }
    return values;
}

} // namespace Shader::IR::Test
