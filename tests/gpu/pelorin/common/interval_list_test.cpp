// The sorted interval list: union of plain ranges (against a bitmap), overlap queries on half-open
// ranges, and the replace-and-join rule for elements that carry data.
#include <bitset>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/interval_list.h"

namespace interval_list_test {

std::vector<Interval> Entries(const IntervalList<Interval>& list) {
    return {list.begin(), list.end()};
}

struct AddCase {
    const char* name;
    std::vector<Interval> added;
    std::vector<Interval> expected;
};

TEST(IntervalListTest, AddUnitesOverlappingAndTouchingRanges) {
    const std::vector<AddCase> cases = {
        {"empty range ignored", {{5, 5}, {7, 3}}, {}},
        {"disjoint stay apart, sorted", {{20, 30}, {0, 10}}, {{0, 10}, {20, 30}}},
        {"touching on the left joins", {{10, 20}, {0, 10}}, {{0, 20}}},
        {"touching on the right joins", {{0, 10}, {10, 20}}, {{0, 20}}},
        {"contained changes nothing", {{0, 100}, {10, 20}}, {{0, 100}}},
        {"covering swallows several", {{0, 5}, {10, 15}, {20, 25}, {2, 22}}, {{0, 25}}},
        {"bridging a gap joins both", {{0, 10}, {20, 30}, {10, 20}}, {{0, 30}}},
        {"one short of touching stays apart", {{0, 10}, {11, 20}}, {{0, 10}, {11, 20}}},
        {"unrelated neighbours untouched", {{0, 5}, {40, 50}, {20, 30}, {25, 35}}, {{0, 5}, {20, 35}, {40, 50}}},
    };
    for (const AddCase& c : cases) {
        IntervalList<Interval> list;
        for (const Interval& range : c.added) {
            list.Add(range);
        }
        EXPECT_EQ(Entries(list), c.expected) << c.name;
    }
}

TEST(IntervalListTest, OverlapsIsHalfOpen) {
    IntervalList<Interval> list;
    list.Add({16, 32});
    list.Add({64, 80});
    struct Query {
        u64 start, end;
        bool overlaps;
    };
    const Query queries[] = {
        {0, 16, false}, {32, 64, false}, {15, 17, true}, {31, 32, true}, {0, 100, true},
        {80, 90, false}, {79, 80, true}, {20, 20, false}, {40, 30, false},
    };
    for (const Query& q : queries) {
        EXPECT_EQ(list.Overlaps(q.start, q.end), q.overlaps) << q.start << ".." << q.end;
    }
    EXPECT_EQ(list.FirstEndingAbove(32)->start, 64u);
    EXPECT_EQ(list.FirstEndingAbove(80), list.end());
    list.Clear();
    EXPECT_TRUE(list.Empty());
    EXPECT_FALSE(list.Overlaps(0, 100));
}

// Random ranges against a bitmap of covered bytes: the list is always the bitmap's runs, and every
// overlap query agrees with it.
TEST(IntervalListTest, RandomAddsMatchABitmap) {
    constexpr u64 Span = 512;
    std::mt19937 random{1234};
    for (int round = 0; round < 50; ++round) {
        IntervalList<Interval> list;
        std::bitset<Span> covered;
        for (int add = 0; add < 40; ++add) {
            const u64 start = random() % Span;
            const u64 end = std::min<u64>(Span, start + random() % 48);
            list.Add({start, end});
            for (u64 i = start; i < end; ++i) {
                covered.set(i);
            }
        }
        std::vector<Interval> runs;
        for (u64 i = 0; i < Span;) {
            if (!covered.test(i)) {
                ++i;
                continue;
            }
            const u64 start = i;
            while (i < Span && covered.test(i)) {
                ++i;
            }
            runs.push_back({start, i});
        }
        ASSERT_EQ(Entries(list), runs) << "round " << round;
        for (int query = 0; query < 100; ++query) {
            const u64 start = random() % Span;
            const u64 end = std::min<u64>(Span, start + 1 + random() % 32);
            bool any = false;
            for (u64 i = start; i < end; ++i) {
                any = any || covered.test(i);
            }
            ASSERT_EQ(list.Overlaps(start, end), any) << start << ".." << end;
        }
    }
}

// An element with data: memory `memory` from block `offset` backs [start, end). Joined only when
// the next continues the same memory.
struct Backing {
    Interval base;
    int memory = 0;
    u64 offset = 0;

    u64 Start() const {
        return base.start;
    }
    u64 End() const {
        return base.end;
    }
    Backing SubRange(u64 start, u64 end) const {
        return {{start, end}, memory, offset + (start - base.start)};
    }
    bool CanMergeWith(const Backing& next) const {
        return next.base.start == base.end && next.memory == memory && next.offset == offset + (base.end - base.start);
    }
    void ExtendTo(u64 end) {
        base.end = end;
    }
    bool operator==(const Backing&) const = default;
};

TEST(IntervalListTest, ElementsWithDataAreCutAtTheEdgesAndJoinedOnlyWhenTheyContinue) {
    IntervalList<Backing> list;
    list.Add({{0, 10}, 1, 0});
    list.Add({{10, 20}, 1, 10}); // continues memory 1
    list.Add({{20, 30}, 2, 0});  // touches, other memory
    ASSERT_EQ(list.Size(), 2u);
    EXPECT_EQ(list[0], (Backing{{0, 20}, 1, 0}));
    EXPECT_EQ(list[1], (Backing{{20, 30}, 2, 0}));

    // Replaces the middle of the first and the start of the second, cutting both.
    list.Add({{5, 25}, 3, 100});
    ASSERT_EQ(list.Size(), 3u);
    EXPECT_EQ(list[0], (Backing{{0, 5}, 1, 0}));
    EXPECT_EQ(list[1], (Backing{{5, 25}, 3, 100}));
    EXPECT_EQ(list[2], (Backing{{25, 30}, 2, 5}));

    // Inside one entry: both cut pieces keep their memory offsets.
    list.Add({{2, 3}, 4, 0});
    ASSERT_EQ(list.Size(), 5u);
    EXPECT_EQ(list[0], (Backing{{0, 2}, 1, 0}));
    EXPECT_EQ(list[1], (Backing{{2, 3}, 4, 0}));
    EXPECT_EQ(list[2], (Backing{{3, 5}, 1, 3}));

    // Putting the original memory back joins the three pieces into one again.
    list.Add({{2, 3}, 1, 2});
    ASSERT_EQ(list.Size(), 3u);
    EXPECT_EQ(list[0], (Backing{{0, 5}, 1, 0}));
}

} // namespace interval_list_test
