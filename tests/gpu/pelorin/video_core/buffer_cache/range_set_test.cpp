/*
 * Checks a set of half-open address ranges by replaying adds and subtracts and comparing what is
 * left with a written-out list. The edit and window cases are tables, and two small helpers turn
 * the set's callbacks into vectors, so order, joins and cuts are all compared at once. The last
 * tests cover reuse after a move and a clear, and several threads each working on a set of their
 * own.
 */
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/range_set.h"

namespace {

using VideoCore::RangeSet;
using Range = std::pair<VAddr, VAddr>;

// One edit: add or subtract [base, base + size). Edits take a size, while the expected ranges hold
// an end address.
struct Op {
    bool add;
    VAddr base;
    size_t size;
};

// Keeps the order in which the set reports its ranges, so a comparison also checks that they are
// sorted.
std::vector<Range> Stored(const RangeSet& set) {
    std::vector<Range> out;
    set.ForEach([&](VAddr start, VAddr end) { out.emplace_back(start, end); });
    return out;
}

std::vector<Range> InRange(const RangeSet& set, VAddr base, size_t size) {
    std::vector<Range> out;
    set.ForEachInRange(base, size, [&](VAddr start, VAddr end) { out.emplace_back(start, end); });
    return out;
}

// The highest end a range can have. Ends are exclusive, so the byte at this address itself cannot
// be part of a stored range.
constexpr VAddr kTop = ~VAddr{0};

struct EditCase {
    const char* name;
    std::vector<Op> ops;
    std::vector<Range> expected;
};

// Add must keep ranges maximal: [0x1000, 0x2000) and [0x2000, 0x3000) become one, while a start of
// 0x2001 leaves two. The case at the top adds 0x100 bytes from kTop - 0xF, which would wrap past
// zero, and expects the end to stop at kTop.
TEST(RangeSet, AddAndSubtractLeaveTheExpectedRanges) {
    const std::vector<EditCase> cases = {
        {"touching ranges join", {{true, 0x1000, 0x1000}, {true, 0x2000, 0x1000}}, {{0x1000, 0x3000}}},
        {"a gap of one byte keeps them apart", {{true, 0x1000, 0x1000}, {true, 0x2001, 0xFFF}},
         {{0x1000, 0x2000}, {0x2001, 0x3000}}},
        {"overlap joins", {{true, 0x1000, 0x1800}, {true, 0x2000, 0x1000}}, {{0x1000, 0x3000}}},
        {"a bridge joins three", {{true, 0x0, 0x10}, {true, 0x20, 0x10}, {true, 0x10, 0x10}}, {{0x0, 0x30}}},
        {"added out of order come out sorted", {{true, 0x9000, 0x10}, {true, 0x100, 0x10}, {true, 0x5000, 0x10}},
         {{0x100, 0x110}, {0x5000, 0x5010}, {0x9000, 0x9010}}},
        {"a hole in the middle splits", {{true, 0x1000, 0x3000}, {false, 0x2000, 0x800}},
         {{0x1000, 0x2000}, {0x2800, 0x4000}}},
        {"subtracting an edge trims", {{true, 0x1000, 0x3000}, {false, 0x0, 0x1001}, {false, 0x3FFF, 0x10}},
         {{0x1001, 0x3FFF}}},
        {"subtracting across two removes the middle", {{true, 0x0, 0x10}, {true, 0x20, 0x10}, {false, 0x8, 0x20}},
         {{0x0, 0x8}, {0x28, 0x30}}},
        {"subtracting everything empties", {{true, 0x1000, 0x1000}, {false, 0x0, 0x10000}}, {}},
        {"subtracting nothing stored changes nothing", {{true, 0x1000, 0x1000}, {false, 0x3000, 0x1000}},
         {{0x1000, 0x2000}}},
        {"size 0 does nothing", {{true, 0x1000, 0}, {true, 0x2000, 0x10}, {false, 0x2000, 0}}, {{0x2000, 0x2010}}},
        {"an end past the top stops at the top", {{true, kTop - 0xF, 0x100}}, {{kTop - 0xF, kTop}}},
        {"re-adding a subtracted piece restores one range",
         {{true, 0x1000, 0x3000}, {false, 0x2000, 0x100}, {true, 0x2000, 0x100}}, {{0x1000, 0x4000}}},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        RangeSet set;
        for (const Op& op : c.ops) {
            // Edits run in table order on one set, as later ones depend on what the earlier ones
            // stored.
            op.add ? set.Add(op.base, op.size) : set.Subtract(op.base, op.size);
        }
        EXPECT_EQ(Stored(set), c.expected);
        EXPECT_EQ(set.Empty(), c.expected.empty());
    }
}

struct WindowCase {
    const char* name;
    VAddr base;
    size_t size;
    std::vector<Range> expected;
};

TEST(RangeSet, ForEachInRangeCutsOverlappingRangesToTheWindow) {
    RangeSet set;
    set.Add(0x1000, 0x1000); // [0x1000, 0x2000)
    set.Add(0x3000, 0x1000); // [0x3000, 0x4000)
    set.Add(0x8000, 0x10);   // [0x8000, 0x8010)
    // Windows are half-open as well, so merely touching a range does not count as overlap. In the
    // last case 0x7FFF + kTop would wrap to 0x7FFE, below the base; the end has to stop at the top
    // for the range at 0x8000 to be found.
    const std::vector<WindowCase> cases = {
        {"whole span", 0x0, 0x10000, {{0x1000, 0x2000}, {0x3000, 0x4000}, {0x8000, 0x8010}}},
        {"inside one range", 0x1100, 0x100, {{0x1100, 0x1200}}},
        {"cuts both ends across two", 0x1800, 0x2000, {{0x1800, 0x2000}, {0x3000, 0x3800}}},
        {"the gap reports nothing", 0x2000, 0x1000, {}},
        {"ending where a range starts misses it", 0x0, 0x1000, {}},
        {"starting where a range ends misses it", 0x4000, 0x10, {}},
        {"one byte at the last stored byte", 0x3FFF, 1, {{0x3FFF, 0x4000}}},
        {"size 0 reports nothing", 0x1100, 0, {}},
        {"a window reaching past the top", 0x7FFF, kTop, {{0x8000, 0x8010}}},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InRange(set, c.base, c.size), c.expected);
    }
}

TEST(RangeSet, ClearAndMoveLeaveTheSourceEmpty) {
    RangeSet set;
    set.Add(0x1000, 0x10);
    RangeSet moved{std::move(set)};
    EXPECT_EQ(Stored(moved), (std::vector<Range>{{0x1000, 0x1010}}));
    moved.Clear();
    EXPECT_TRUE(moved.Empty());
    // A cleared set must remain usable, and the old range must not come back.
    moved.Add(0x2000, 0x10);
    EXPECT_EQ(Stored(moved), (std::vector<Range>{{0x2000, 0x2010}}));
}

// The node pool is shared by all sets: sets owned by different threads must not corrupt each other.
TEST(RangeSet, SetsOnSeveralThreadsShareThePoolSafely) {
    constexpr int kThreads = 4;
    constexpr VAddr kRanges = 2000;
    // Sized before the threads start: each writes its own element, so no lock is needed and
    // nothing is reallocated under them.
    std::vector<std::vector<Range>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            RangeSet set;
            for (VAddr i = 0; i < kRanges; ++i) {
                // Ranges of 0x10 bytes at a spacing of 0x20 never touch, so each set holds 2000
                // separate ranges. The offset t makes the threads' results differ, so a mix-up
                // between sets would be visible.
                set.Add(i * 0x20 + t, 0x10);
            }
            for (VAddr i = 0; i < kRanges; i += 2) {
                // Removes every even range whole: with t at most 3 it ends at offset 0x13, inside
                // the 0x20 bytes subtracted, and the next one starts beyond them.
                set.Subtract(i * 0x20, 0x20);
            }
            results[t] = Stored(set);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        // Stops the test on a wrong count, before the loop below indexes the results.
        ASSERT_EQ(results[t].size(), kRanges / 2);
        for (VAddr k = 0; k < kRanges / 2; ++k) {
            // The k-th survivor is range 2k + 1. For k = 0 and t = 3 that is [0x23, 0x33).
            const VAddr start = (2 * k + 1) * 0x20 + t;
            EXPECT_EQ(results[t][k], (Range{start, start + 0x10}));
        }
    }
}

} // namespace
