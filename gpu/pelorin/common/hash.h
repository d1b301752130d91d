// Hash helpers shared by the caches.
#pragma once

#include "common/types.h"

/// Mixes `hash` into `seed`: seed XOR (hash + 0x9E3779B9 + (seed << 12) + (seed >> 4)), in
/// wrapping unsigned 64-bit arithmetic. Names shader permutations and compute keys, which the
/// pipeline cache stores on disk: the formula is part of that format.
[[nodiscard]] constexpr u64 HashCombine(u64 seed, u64 hash) {
    return seed ^ (hash + 0x9E3779B9ull + (seed << 12) + (seed >> 4));
}
