// Clearing small fixed-size records with plain stores. For a few hundred bytes GCC turns memset
// into a string instruction whose start-up costs more than the stores themselves; records that a
// hot path clears on every use take this instead.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

#include <emmintrin.h>

namespace Common {

namespace Detail {
template <std::size_t... I>
inline void ZeroBlocks(std::byte* at, std::index_sequence<I...>) {
    (_mm_storeu_si128(reinterpret_cast<__m128i*>(at + I * 16), _mm_setzero_si128()), ...);
}
} // namespace Detail

/// Sets the `Size` bytes at `at` to zero, padding and all, as memset would.
template <std::size_t Size>
inline void ZeroBytes(void* at) {
    auto* const bytes = static_cast<std::byte*>(at);
    Detail::ZeroBlocks(bytes, std::make_index_sequence<Size / 16>{});
    if constexpr (Size % 16 != 0) {
        std::memset(bytes + Size / 16 * 16, 0, Size % 16);
    }
}

} // namespace Common
