// The input of the dispatch programs (llc_dispatch_programs.h): the same pseudo-random words for
// the tests and the benchmark, so that a reference computed for one holds for the other.
#pragma once

#include <vector>

#include "common/types.h"

namespace LlcDispatchTest {

/// `count` words of a xorshift sequence from a fixed seed.
inline std::vector<u32> InputWords(u32 count) {
    std::vector<u32> words(count);
    u32 state = 0x2545F491u;
    for (u32& word : words) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        word = state;
    }
    return words;
}

} // namespace LlcDispatchTest
