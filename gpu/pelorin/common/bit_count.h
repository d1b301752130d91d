// Set bits of a word without a library call: std::popcount becomes a call into libgcc when the
// build may not assume the popcnt instruction.
#pragma once

#include <bit>

#include "common/types.h"

namespace Common {

constexpr u32 CountBits(u32 value) {
#ifdef __POPCNT__
    return static_cast<u32>(std::popcount(value));
#else
    value = value - ((value >> 1) & 0x55555555u);
    value = (value & 0x33333333u) + ((value >> 2) & 0x33333333u);
    value = (value + (value >> 4)) & 0x0F0F0F0Fu;
    return (value * 0x01010101u) >> 24;
#endif
}

/// Whether exactly one bit is set (std::has_single_bit counts them, with the same library call).
constexpr bool SingleBit(u32 value) {
    return value != 0 && (value & (value - 1)) == 0;
}

} // namespace Common
