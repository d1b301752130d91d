#include "common/number_utils.h"

#include <bit>
#include <cmath>

namespace NumberUtils {
namespace {

// Small unsigned floats share the half-float exponent bias (15) and have no sign bit.
f32 SmallUnsignedFloat(u32 exponent, u32 mantissa, u32 mantissa_bits) {
    if (exponent == 31) {
        return std::bit_cast<f32>(0x7F800000u + mantissa);
    }
    const f32 scale = static_cast<f32>(1u << mantissa_bits);
    if (exponent == 0) {
        return std::ldexp(static_cast<f32>(mantissa) / scale, -14);
    }
    return std::ldexp(1.0f + static_cast<f32>(mantissa) / scale, static_cast<int>(exponent) - 15);
}

} // namespace

f32 Uf11ToF32(u16 value) {
    return SmallUnsignedFloat((value >> 6) & 0x1F, value & 0x3F, 6);
}

f32 Uf10ToF32(u16 value) {
    return SmallUnsignedFloat((value >> 5) & 0x1F, value & 0x1F, 5);
}

f32 Uf16ToF32(u16 value) {
    const u32 sign = static_cast<u32>(value & 0x8000u) << 16;
    const u32 exponent = (value >> 10) & 0x1F;
    u32 mantissa = value & 0x3FFu;
    if (exponent == 0x1F) {
        // Infinity, or a NaN whose payload moves to the top of the float mantissa. A signalling NaN
        // comes out quiet, as the conversion instruction delivers it.
        const u32 quiet = mantissa != 0 ? 0x00400000u : 0;
        return std::bit_cast<f32>(sign | 0x7F800000u | quiet | (mantissa << 13));
    }
    if (exponent == 0) {
        if (mantissa == 0) {
            return std::bit_cast<f32>(sign);
        }
        // Denormal half: normalise; every half denormal is a normal float.
        int shift = 0;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            ++shift;
        }
        mantissa &= 0x3FFu;
        const u32 float_exponent = static_cast<u32>(127 - 15 + 1 - shift);
        return std::bit_cast<f32>(sign | (float_exponent << 23) | (mantissa << 13));
    }
    return std::bit_cast<f32>(sign | ((exponent + 127 - 15) << 23) | (mantissa << 13));
}

// Each division is a multiplication by the rounded float reciprocal of the divisor.
f32 U2ToUnorm(u8 value) {
    return static_cast<f32>(value & 0x3u) * (1.0f / 3.0f);
}
f32 U4ToUnorm(u8 value) {
    return static_cast<f32>(value & 0xFu) * (1.0f / 15.0f);
}
f32 U5ToUnorm(u8 value) {
    return static_cast<f32>(value & 0x1Fu) * (1.0f / 31.0f);
}
f32 U6ToUnorm(u8 value) {
    return static_cast<f32>(value & 0x3Fu) * (1.0f / 63.0f);
}
f32 U8ToUnorm(u8 value) {
    return static_cast<f32>(value) * (1.0f / 255.0f);
}
f32 U10ToUnorm(u16 value) {
    return static_cast<f32>(value & 0x3FFu) * (1.0f / 1023.0f);
}
f32 U16ToUnorm(u16 value) {
    return static_cast<f32>(value) * (1.0f / 65535.0f);
}

f32 S2ToSnorm(s8 value) {
    return static_cast<f32>(value);
}
f32 S4ToSnorm(s8 value) {
    return static_cast<f32>(value) * (1.0f / 7.0f);
}
f32 S5ToSnorm(s8 value) {
    return static_cast<f32>(value) * (1.0f / 15.0f);
}
f32 S6ToSnorm(s8 value) {
    return static_cast<f32>(value) * (1.0f / 31.0f);
}
f32 S8ToSnorm(s8 value) {
    return static_cast<f32>(value) * (1.0f / 127.0f);
}
f32 S10ToSnorm(s16 value) {
    return static_cast<f32>(value) * (1.0f / 511.0f);
}
f32 S16ToSnorm(s16 value) {
    return static_cast<f32>(value) * (1.0f / 32767.0f);
}

} // namespace NumberUtils
