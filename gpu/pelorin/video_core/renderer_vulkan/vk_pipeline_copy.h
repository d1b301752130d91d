// Fixed-size copies of the records a pipeline-key refresh takes from its memos, in 32-byte moves
// where the processor has them (a few hundred bytes copied on every refresh), the compare of the
// resource-table words a program's search memo holds, and the chunked compares of register words
// and key bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

namespace Vulkan {

/// Whether the processor has 32-byte integer vectors; asked once.
inline const bool HasWideVectors = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

/// Copies `Size` bytes in 32-byte moves, the last one overlapping the one before.
template <std::size_t Size>
[[gnu::target("avx2")]] void CopyWide(void* to, const void* from) {
    static_assert(Size >= 32);
    auto* const out = static_cast<std::byte*>(to);
    const auto* const in = static_cast<const std::byte*>(from);
#pragma GCC unroll 16
    for (std::size_t i = 0; i + 32 <= Size; i += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    }
    if constexpr (Size % 32 != 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + Size - 32),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + Size - 32)));
    }
}

/// memcpy of a few hundred bytes, in 32-byte moves where the processor has them.
template <std::size_t Size>
[[gnu::always_inline]] inline void CopyBytes(void* to, const void* from) {
    if (HasWideVectors) {
        CopyWide<Size>(to, from);
    } else {
        std::memcpy(to, from, Size);
    }
}

/// Whether `count` 32-bit words at `a` and `b` are equal: a memcmp of the few words a program's
/// resource table holds, without the library call.
[[gnu::always_inline]] inline bool SameWords(const std::uint32_t* a, const std::uint32_t* b, std::size_t count) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(x, y)) != 0xFFFF) {
            return false;
        }
    }
    for (; i < count; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

/// Sixteen and thirty-two bytes, for comparisons that gather their differences instead of
/// branching on each word.
using Chunk16 = std::uint64_t __attribute__((vector_size(16)));
using Chunk32 = std::uint64_t __attribute__((vector_size(32)));

template <typename Chunk>
[[gnu::always_inline]] inline void XorChunk(Chunk& difference, const std::uint32_t* a, const std::uint32_t* b) {
    Chunk x, y;
    std::memcpy(&x, a, sizeof(x));
    std::memcpy(&y, b, sizeof(y));
    difference |= x ^ y;
}

/// Adds the bits in which `Count` words at `a` and at `b` differ to `difference`, or for a run
/// shorter than a chunk to `words` (compared in halves or words). A run that is not a whole number
/// of chunks ends with a chunk overlapping the one before.
template <typename Chunk, std::uint32_t Count>
[[gnu::always_inline]] inline void AddRangeDifference(Chunk& difference, std::uint64_t& words, const std::uint32_t* a,
                                                     const std::uint32_t* b) {
    static_assert(Count > 0);
    constexpr std::uint32_t Words = sizeof(Chunk) / 4;
    if constexpr (Count >= Words) {
#pragma GCC unroll 32
        for (std::uint32_t i = 0; i + Words <= Count; i += Words) {
            XorChunk(difference, a + i, b + i);
        }
        if constexpr (Count % Words != 0) {
            XorChunk(difference, a + Count - Words, b + Count - Words);
        }
    } else if constexpr (Words > 4 && Count >= 4) {
        Chunk16 half{};
        AddRangeDifference<Chunk16, Count>(half, words, a, b);
        words |= half[0] | half[1];
    } else {
        if constexpr (Count >= 2) {
            std::uint64_t x, y;
            std::memcpy(&x, a, 8);
            std::memcpy(&y, b, 8);
            words |= x ^ y;
        }
        if constexpr (Count % 2 != 0) {
            words |= a[Count - 1] ^ b[Count - 1];
        }
    }
}

} // namespace Vulkan
