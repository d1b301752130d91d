// Small packed number formats to 32-bit floats.
#pragma once

#include "common/types.h"

namespace NumberUtils {

/// Unsigned 11-bit float: 5-bit exponent (bits 6-10), 6-bit mantissa; higher bits ignored.
f32 Uf11ToF32(u16 value);
/// Unsigned 10-bit float: 5-bit exponent (bits 5-9), 5-bit mantissa; higher bits ignored.
f32 Uf10ToF32(u16 value);
/// IEEE 754 binary16 to binary32, exact (denormals, infinities, NaN payloads kept).
f32 Uf16ToF32(u16 value);

/// value / (2^n - 1) of the low n bits' field, for the unsigned normalised formats.
f32 U2ToUnorm(u8 value);
f32 U4ToUnorm(u8 value);
f32 U5ToUnorm(u8 value);
f32 U6ToUnorm(u8 value);
f32 U8ToUnorm(u8 value);
f32 U10ToUnorm(u16 value);
f32 U16ToUnorm(u16 value);

/// value / (2^(n-1) - 1) of an already sign-extended field; the most negative value is not
/// clamped. S2ToSnorm returns the value itself (the divisor is 1).
f32 S2ToSnorm(s8 value);
f32 S4ToSnorm(s8 value);
f32 S5ToSnorm(s8 value);
f32 S6ToSnorm(s8 value);
f32 S8ToSnorm(s8 value);
f32 S10ToSnorm(s16 value);
f32 S16ToSnorm(s16 value);

} // namespace NumberUtils
