// A command buffer filled with a poison word, so that the words a builder must not write are seen
// to keep their contents.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/types.h"
#include "shim/core/kernel.h"

namespace GnmTest {

/// Stands for a word the builder leaves alone.
inline constexpr u32 P = 0xDEADBEEF;

inline bool Neo() {
    return Libraries::Kernel::sceKernelIsNeoMode();
}

struct PoisonedBuffer {
    static constexpr u32 Capacity = 320;
    std::array<u32, Capacity> words;
    PoisonedBuffer() { words.fill(P); }
    u32* data() { return words.data(); }
    bool Untouched() const {
        return std::all_of(words.begin(), words.end(), [](u32 w) { return w == P; });
    }
    /// The first `n` words, followed by a check that nothing after them was written.
    std::vector<u32> Written(size_t n) const {
        EXPECT_TRUE(std::all_of(words.begin() + n, words.end(), [](u32 w) { return w == P; }))
            << "a word past the reservation was written";
        return {words.begin(), words.begin() + n};
    }
};

inline std::string Hex(const std::vector<u32>& words) {
    return fmt::format("{:08X}", fmt::join(words, " "));
}

} // namespace GnmTest
