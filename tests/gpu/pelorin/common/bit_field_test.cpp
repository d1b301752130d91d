/*
 * Lays `BitField` members over a raw word in a union, so that writing `raw` and reading a field,
 * or the reverse, shows exactly which bits the field covers. A second, separate test compares
 * `CountBits` with `std::popcount`.
 */
#include <bit>

#include <gtest/gtest.h>

#include "common/bit_count.h"
#include "common/bit_field.h"

namespace bit_field_test {

enum class Format : u32 { A = 0, B = 5, C = 7 };

union Reg32 {
    u32 raw;
    BitField<0, 4, u32> low;
    BitField<4, 1, bool> flag;
    BitField<8, 3, Format> format;
    BitField<12, 4, s32> signed_nibble;
    // Overlaps high_flag: bit 31 is also the top bit of this field, so writing one changes the
    // other.
    BitField<28, 4, u32> top;
    BitField<31, 1, bool> high_flag;
};
static_assert(sizeof(Reg32) == 4);

union Reg64 {
    u64 raw;
    BitField<30, 10, u32> straddle; // crosses the 32-bit boundary
    BitField<40, 24, u64> high;
    BitField<0, 64, u64> all;
};
static_assert(sizeof(Reg64) == 8);

TEST(BitField, ExtractsEveryKindOfField) {
    Reg32 r{};
    r.raw = 0xF000A5F3;
    EXPECT_EQ(r.low.Value(), 3u);
    EXPECT_TRUE(r.flag.Value());
    EXPECT_EQ(r.format.Value(), Format::B);
    EXPECT_EQ(r.signed_nibble.Value(), -6); // 0xA sign-extended
    EXPECT_EQ(r.top.Value(), 0xFu);
    EXPECT_TRUE(r.high_flag.Value());
}

TEST(BitField, AssignsOnlyItsOwnBits) {
    Reg32 r{};
    r.raw = 0xFFFFFFFF;
    r.signed_nibble = -3;
    // -3 is 0xD in four bits, so bits 12 to 15 go from F to D and the rest stay set.
    EXPECT_EQ(r.raw, 0xFFFFDFFFu);
    r.flag = false;
    r.format = Format::A;
    r.low = 0x1F; // too wide: cut to the field
    // Clearing bit 4 turns the low byte from FF to EF. Clearing bits 8 to 10 turns the nibble
    // above it from F to 8, as bit 11 belongs to no field.
    EXPECT_EQ(r.raw, 0xFFFFD8EFu);
    r.high_flag = false;
    EXPECT_EQ(r.raw, 0x7FFFD8EFu);

    Reg64 q{};
    q.raw = 0;
    q.straddle = 0x3FF;
    q.high = 0xABCDEF;
    // straddle fills bits 30 to 39, which is 0xFFC0000000, and high starts right above it at bit
    // 40.
    EXPECT_EQ(q.raw, 0xABCDEFFFC0000000ull);
    EXPECT_EQ(q.straddle.Value(), 0x3FFu);
    q.all = 0x0123456789ABCDEFull;
    EXPECT_EQ(q.raw, 0x0123456789ABCDEFull);
}

TEST(BitCount, CountsAsStdPopcountDoes) {
    static_assert(Common::CountBits(0xF0F0u) == 8);
    for (const u32 value : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x55555555u, 0xAAAAAAAAu, 0x7Fu, 0x12345678u,
                            0xFEDCBA98u, 0x00FF00FFu, 0x80000001u}) {
        EXPECT_EQ(Common::CountBits(value), static_cast<u32>(std::popcount(value))) << std::hex << value;
    }
    for (u32 bit = 0; bit < 32; ++bit) {
        EXPECT_EQ(Common::CountBits(u32{1} << bit), 1u) << bit;
        EXPECT_EQ(Common::CountBits(~(u32{1} << bit)), 31u) << bit;
    }
}

} // namespace bit_field_test
