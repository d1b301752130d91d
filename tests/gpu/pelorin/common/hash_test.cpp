// HashCombine against values computed outside the program (Python, exact 64-bit integers), the
// last one wrapping in every term.
#include <gtest/gtest.h>

#include "common/hash.h"

namespace hash_test {

TEST(HashCombine, MatchesTheStoredFormula) {
    struct Case {
        u64 seed, hash, expected;
    };
    constexpr Case cases[]{
        {0x1234, 0, 0x9f5aa8e8},
        {0xdeadbeefcafef00d, 2, 0x377466704316c8b6},
        {~u64{0}, ~u64{0}, 0xefffffff61c89648},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HashCombine(c.seed, c.hash), c.expected) << std::hex << c.seed << " " << c.hash;
    }
    static_assert(HashCombine(0x1234, 0) == 0x9f5aa8e8, "usable in constant expressions");
}

} // namespace hash_test
