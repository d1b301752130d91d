// The draw history and the index-range cache on plain CPU data: draw pairing by occurrence, the
// two halves of the positions buffer, the vertex budget, generation wrap, the constant-buffer rule,
// and the reuse, rescan and pruning of index ranges.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "video_core/renderer_vulkan/motion_history.h"

namespace MotionHistoryTest {

using Vulkan::Motion::BufferRole;
using Vulkan::Motion::ClassifyBuffer;
using Vulkan::Motion::Draw;
using Vulkan::Motion::History;
using Vulkan::Motion::IndexRangeCache;
using Vulkan::Motion::VertexRange;

// Drives the history and the cache by hand, with no device or guest memory behind them. Prepare
// gives a draw a store entry in the current frame's half and, when the previous frame's table
// holds the same key, the load entry written there. NextFrame swaps the two tables, so a store and
// its matching load have exactly one NextFrame between them. Entry 0 stands for none, which is why
// stores begin at 1. The index-range tests pass frame numbers themselves and serve reads from a
// byte vector. The capacity is per half, in vertices.
constexpr u32 Capacity = 4194304;

// Two calls with the same arguments give equal draws, which pair by occurrence alone. The count
// serves as both index count and vertex count, so count times instances is what a draw takes from
// the budget.
Draw DrawOf(u64 shader, u32 first = 0, u32 count = 30, u32 instances = 1) {
    return {.shader = shader,
            .geometry = 0xABCD,
            .indices = 0x1000,
            .topology = 0x77,
            .index_count = count,
            .instances = instances,
            .first_instance = 0,
            .vertices = {first, count}};
}

TEST(MotionHistory, TheHashIsTheCombineStepOverTheTenFieldsInOrder) {
    // Written out independently of the header: seed ^= v + G + (seed << 6) + (seed >> 2).
    const auto step = [](u64 seed, u64 v) { return seed ^ (v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)); };
    // Each field holds its own position, so a skipped or swapped field changes the result. The
    // vertex range counts as two fields, and the occurrence comes last.
    const History::Key key{.draw = {.shader = 1,
                                    .geometry = 2,
                                    .indices = 3,
                                    .topology = 4,
                                    .index_count = 5,
                                    .instances = 6,
                                    .first_instance = 7,
                                    .vertices = {8, 9}},
                           .occurrence = 10};
    // From a zero seed the shifts add nothing, so the first step yields 1 + G; later steps depend
    // on the order of the values.
    u64 expected = 0;
    for (u64 v = 1; v <= 10; ++v) {
        expected = step(expected, v);
    }
    EXPECT_EQ(History::Hash{}(key), expected);
    History::Key other = key;
    // The occurrence has to count in both hash and equality, or repeats of one draw in a frame
    // would share a single entry.
    other.occurrence = 11;
    EXPECT_NE(History::Hash{}(other), expected);
    EXPECT_FALSE(other == key);
}

TEST(MotionHistory, StoresStartAtOneOnEvenFramesAndPastTheCapacityOnOddOnes) {
    History history{Capacity};
    const History::Allocation a = history.Prepare(DrawOf(1, 5, 30));
    EXPECT_EQ(a, (History::Allocation{.store = 1, .load = 0, .vertices = 30, .instances = 1, .first_vertex = 5}));
    const History::Allocation b = history.Prepare(DrawOf(2, 0, 10, 3));
    EXPECT_EQ(b.store, 31u) << "after the first draw's 30 vertices";
    // The budget counts vertices times instances: 30 * 1 + 10 * 3 = 60. The reserved entry 0 is
    // not included.
    EXPECT_EQ(history.used, 60u);
    history.NextFrame();
    const History::Allocation c = history.Prepare(DrawOf(1, 5, 30));
    // The odd half begins one past the even half's last entry: 1 + 4194304 = 4194305. This frame's
    // stores therefore leave last frame's entries intact for loading.
    EXPECT_EQ(c.store, 4194305u);
    EXPECT_EQ(c.load, 1u) << "the same draw stored at entry 1 last frame";
    const History::Allocation d = history.Prepare(DrawOf(2, 0, 10, 3));
    EXPECT_EQ(d.store, 4194305u + 30);
    EXPECT_EQ(d.load, 31u);
    history.NextFrame();
    // Frame 2 writes to the even half again and loads from the odd one, where frame 1 put this
    // draw.
    EXPECT_EQ(history.Prepare(DrawOf(1, 5, 30)).load, 4194305u);
    // The counters run on across NextFrame: two unmatched draws in frame 0, two loaded in frame 1
    // and one in frame 2.
    EXPECT_EQ(history.stats.draws, 5u);
    EXPECT_EQ(history.stats.loaded, 3u);
    EXPECT_EQ(history.stats.unmatched, 2u);
    EXPECT_EQ(history.stats.stored, 5u);
}

TEST(MotionHistory, EqualDrawsPairByOccurrenceWithThePreviousFrame) {
    History history{Capacity};
    // The two equal draws become occurrences 0 and 1 and store at 1 and 31. Without the occurrence
    // the second would take over the first one's entry.
    const u32 first = history.Prepare(DrawOf(9)).store;
    const u32 second = history.Prepare(DrawOf(9)).store;
    EXPECT_NE(first, second);
    history.NextFrame();
    EXPECT_EQ(history.Prepare(DrawOf(9)).load, first);
    EXPECT_EQ(history.Prepare(DrawOf(9)).load, second);
    const u64 unmatched = history.stats.unmatched;
    EXPECT_EQ(history.Prepare(DrawOf(9)).load, 0u) << "the previous frame had only two";
    EXPECT_EQ(history.stats.unmatched, unmatched + 1);
}

TEST(MotionHistory, ImpossibleDrawsAreInvalidAndGetNothing) {
    struct Case {
        const char* name;
        Draw draw;
    };
    Draw no_instances = DrawOf(3);
    no_instances.instances = 0;
    // The last vertex is 0x7FFFFFF0 + 0x11 - 1 = 0x80000000, one too many; a count of 0x10 ends
    // exactly at 0x7FFFFFFF and is accepted below.
    Draw past_the_signed_range = DrawOf(3, 0x7FFFFFF0, 0x11);
    Draw instances_overflow = DrawOf(3, 0, 3, 2);
    // The second instance would be number 0xFFFFFFFF + 1, which does not fit in 32 bits.
    instances_overflow.first_instance = 0xFFFFFFFF;
    const std::array<Case, 4> cases{{
        {"zero instances", no_instances},
        {"empty range", DrawOf(3, 10, 0)},
        {"last vertex past 2^31 - 1", past_the_signed_range},
        {"instance offset overflow", instances_overflow},
    }};
    History history{Capacity};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 invalid = history.stats.invalid;
        EXPECT_EQ(history.Prepare(c.draw), History::Allocation{});
        EXPECT_EQ(history.stats.invalid, invalid + 1);
    }
    // Rejection comes before any vertices are reserved, so invalid draws cost the frame no budget.
    EXPECT_EQ(history.used, 0u);
    // The largest range that still fits.
    EXPECT_NE(history.Prepare(DrawOf(3, 0x7FFFFFF0, 0x10)).store, 0u);
}

TEST(MotionHistory, AnExhaustedDrawStoresNothingButKeepsItsLoad) {
    History history{1000};
    EXPECT_EQ(history.Prepare(DrawOf(1, 0, 600)).store, 1u);
    history.NextFrame();
    // This draw goes first to use up half of frame 1's budget; frame 1's half starts at 1000 + 1.
    EXPECT_EQ(history.Prepare(DrawOf(2, 0, 500)).store, 1001u);
    const History::Allocation a = history.Prepare(DrawOf(1, 0, 600));
    EXPECT_EQ(a.store, 0u) << "500 vertices left, 600 asked";
    // The load comes from last frame's table and does not depend on room in this frame's half.
    EXPECT_EQ(a.load, 1u);
    EXPECT_EQ(a.vertices, 600u);
    EXPECT_EQ(history.stats.exhausted, 1u);
    EXPECT_EQ(history.used, 500u);
    // The exhausted draw left no store, so the next frame finds nothing to load for it.
    history.NextFrame();
    EXPECT_EQ(history.Prepare(DrawOf(1, 0, 600)).load, 0u);
}

TEST(MotionHistory, NextFrameTwiceForgetsEverything) {
    History history{Capacity};
    for (u64 shader = 0; shader < 5; ++shader) {
        history.Prepare(DrawOf(shader));
    }
    // The gate tables swap along with the draw tables: after one NextFrame this entry would be in
    // gate_previous, and the second one drops it.
    history.gate_current.Insert({.shader = 1}).first->value = 5;
    history.NextFrame();
    history.NextFrame();
    for (u64 shader = 0; shader < 5; ++shader) {
        EXPECT_EQ(history.Prepare(DrawOf(shader)).load, 0u);
    }
    EXPECT_EQ(history.gate_previous.find({.shader = 1}), nullptr);
    EXPECT_EQ(history.frame, 2u);
}

TEST(MotionHistory, AGenerationWrapAcrossNextFrameRevivesNoStaleSlot) {
    History history{Capacity};
    // Table A holds draws 0..19 at generation 1; two frame ends bring it back as `current`,
    // cleared to generation 2, with those slots stale.
    for (u64 shader = 0; shader < 20; ++shader) {
        history.Prepare(DrawOf(shader));
    }
    history.NextFrame();
    history.NextFrame();
    // Clearing a table raises its generation and leaves old slots in place, to be told apart by
    // their older number. The rest of the test builds on this count, hence the assert.
    ASSERT_EQ(history.current.Generation(), 2u);
    history.Prepare(DrawOf(50));
    // Table A reaches the last generation; draw 50 stays live in it.
    history.current.SetGenerationForTests(0xFFFFFFFF);
    history.NextFrame();
    history.Prepare(DrawOf(60));
    // Now A comes back as `current` and its generation wraps: a wrap to 1 that kept the old slot
    // generations would make draws 0..19 live again.
    history.NextFrame();
    // One past 0xFFFFFFFF skips 0 and gives 1, the very generation draws 0 to 19 were written
    // with. The number alone can no longer mark them stale, so the wrap has to reset the slots
    // themselves.
    EXPECT_EQ(history.current.Generation(), 1u);
    EXPECT_EQ(history.current.Size(), 0u);
    for (u64 shader = 0; shader < 20; ++shader) {
        EXPECT_EQ(history.current.find({DrawOf(shader), 0}), nullptr) << shader;
    }
    EXPECT_EQ(history.current.find({DrawOf(50), 0}), nullptr);
    // Draw 60 went into the other table, which the wrap must leave untouched.
    EXPECT_NE(history.previous.find({DrawOf(60), 0}), nullptr);
    // A wrapped table is as good as new.
    const u32 store = history.Prepare(DrawOf(7)).store;
    ASSERT_NE(store, 0u);
    EXPECT_EQ(*history.current.find({DrawOf(7), 0}), store);
}

TEST(MotionHistory, GrowingKeepsEveryEntry) {
    History history{Capacity};
    std::vector<u32> stores;
    for (u64 shader = 0; shader < 1000; ++shader) {
        // Three vertices per draw give the stores 1, 4, 7 and so on up to 2998. All differ, so an
        // entry mixed up while the table grows shows as a wrong load.
        stores.push_back(history.Prepare(DrawOf(shader, 0, 3)).store);
    }
    EXPECT_GE(history.current.SlotCount(), 2048u);
    history.NextFrame();
    for (u64 shader = 0; shader < 1000; ++shader) {
        ASSERT_EQ(history.Prepare(DrawOf(shader, 0, 3)).load, stores[shader]) << shader;
    }
    EXPECT_EQ(history.stats.unmatched, 1000u);
    EXPECT_EQ(history.stats.loaded, 1000u);
}

TEST(MotionClassifyBuffer, NamesTheTransformBuffersBySize) {
    struct Case {
        u32 size;
        BufferRole role;
    };
    // Accepted sizes are multiples of 16: 96 to 624 are small skeletons and 640 to 16384 full
    // ones. The cases sit on both edges; 100 lies inside the small range but is no multiple, and
    // 864 is an exception inside the large one.
    const std::array<Case, 10> cases{{
        {864, BufferRole::Other},
        {640, BufferRole::Skeleton},
        {656, BufferRole::Skeleton},
        {16384, BufferRole::Skeleton},
        {16400, BufferRole::Other},
        {96, BufferRole::SmallSkeleton},
        {624, BufferRole::SmallSkeleton},
        {100, BufferRole::Other},
        {48, BufferRole::Other},
        {0, BufferRole::Other},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyBuffer(c.size), c.role) << c.size;
    }
}

class MotionIndexRanges : public ::testing::Test {
protected:
    // The callback stands in for guest memory and runs only when the cache scans. It also pins the
    // read pattern: chunks of 16384 bytes, then the remainder.
    IndexRangeCache::Result Lookup(const IndexRangeCache::Key& key, u64 frame) {
        return cache.Lookup(key, frame, [this, &key](u64 offset, u8* out, u64 size) {
            ASSERT_LE(offset + size, bytes.size());
            // Widening the count to 64 bits keeps the byte total from wrapping for large counts.
            ASSERT_EQ(size, std::min<u64>(16384, u64{key.count} * key.index_size - offset));
            std::memcpy(out, bytes.data() + offset, size);
        });
    }
    template <typename T>
    void Put(std::initializer_list<T> indices) {
        bytes.resize(indices.size() * sizeof(T));
        std::memcpy(bytes.data(), indices.begin(), bytes.size());
    }

    IndexRangeCache cache;
    std::vector<u8> bytes;
};

TEST_F(MotionIndexRanges, TheRangeSpansTheSmallestToTheLargestIndexPlusTheBaseVertex) {
    struct Case {
        const char* name;
        std::vector<u16> indices;
        s32 base_vertex;
        bool restart;
        VertexRange expected;
    };
    // A range is the first vertex and a count: indices 3 to 9 give {3, 9 - 3 + 1} = {3, 7}. A base
    // of -5 moves the smallest index 3 to -2, and a range starting below zero becomes empty as a
    // whole instead of being clipped.
    const std::vector<Case> cases{
        {"plain", {7, 3, 9, 5}, 0, false, {3, 7}},
        {"based", {7, 3, 9, 5}, 100, false, {103, 7}},
        {"restart skipped", {0xFFFF, 4, 0xFFFF, 6}, 0, true, {4, 3}},
        {"restart counted without restart", {0xFFFF, 4, 0xFFFF, 6}, 0, false, {4, 0xFFFF - 4 + 1}},
        {"all restart: empty", {0xFFFF, 0xFFFF, 0xFFFF}, 0, true, {0, 0}},
        {"base -5 with smallest 3: empty", {3, 8}, -5, false, {0, 0}},
        {"base -3 with smallest 3", {3, 8}, -3, false, {0, 6}},
        {"no indices: empty", {}, 0, false, {0, 0}},
    };
    u64 address = 0x10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes.resize(c.indices.size() * 2);
        std::memcpy(bytes.data(), c.indices.data(), bytes.size());
        // A fresh address per case makes a new key; with a repeated key at frame 0 the cache would
        // return an earlier case's result.
        const IndexRangeCache::Key key{.address = address++,
                                       .count = static_cast<u32>(c.indices.size()),
                                       .index_size = 2,
                                       .base_vertex = c.base_vertex,
                                       .restart = c.restart};
        const IndexRangeCache::Result result = Lookup(key, 0);
        EXPECT_EQ(result.range, c.expected);
        // The hash covers the raw index bytes, restart indices included, even where the range is
        // empty. The base vertex plays no part in it.
        EXPECT_EQ(result.topology, XXH3_64bits(bytes.data(), bytes.size()));
    }
    // 32-bit indices: the restart index is 0xFFFFFFFF, and the top of the range stops at 2^31 - 1.
    Put<u32>({0x10, 0xFFFFFFFF, 0x20});
    EXPECT_EQ(Lookup({.address = 1, .count = 3, .index_size = 4, .restart = true}, 0).range, (VertexRange{0x10, 0x11}));
    // The largest index lands on 0x7FFFFFDF + 0x20 = 0x7FFFFFFF, the last vertex allowed. The next
    // lookup's base is one higher, which empties the range.
    EXPECT_EQ(Lookup({.address = 2, .count = 3, .index_size = 4, .base_vertex = 0x7FFFFFDF, .restart = true}, 0).range,
              (VertexRange{0x7FFFFFEF, 0x11}));
    EXPECT_EQ(Lookup({.address = 3, .count = 3, .index_size = 4, .base_vertex = 0x7FFFFFE0, .restart = true}, 0).range,
              (VertexRange{}));
}

TEST_F(MotionIndexRanges, ALargeBufferIsScannedInChunksAndHashedWhole) {
    std::vector<u32> indices(10000);
    for (u32 i = 0; i < indices.size(); ++i) {
        // 7919 and 9000 share no factor, so the first 9000 steps reach every remainder once: the
        // indices cover 500 to 9499 in scattered order, with the extremes not tied to the ends of
        // the buffer.
        indices[i] = 500 + (i * 7919) % 9000;
    }
    bytes.resize(indices.size() * 4);
    std::memcpy(bytes.data(), indices.data(), bytes.size());
    const IndexRangeCache::Result result = Lookup({.address = 8, .count = 10000, .index_size = 4}, 0);
    EXPECT_EQ(result.range, (VertexRange{500, 9000}));
    // The 40000 bytes arrive as 16384, 16384 and 7232, yet the hash must equal that of one pass
    // over them all.
    EXPECT_EQ(result.topology, XXH3_64bits(bytes.data(), bytes.size()));
}

TEST_F(MotionIndexRanges, AScanIsReusedThrough31FramesAndRedoneAtThe32nd) {
    const IndexRangeCache::Key key{.address = 0x4000, .count = 3, .index_size = 2};
    Put<u16>({1, 2, 3});
    const u64 scanned_at = 10;
    const IndexRangeCache::Result first = Lookup(key, scanned_at);
    EXPECT_EQ(first.range, (VertexRange{1, 3}));
    // The bytes change under an unchanged key, so an old range in the lookups below proves that no
    // scan took place.
    Put<u16>({4, 5, 9});
    for (u64 frame = scanned_at; frame <= scanned_at + 31; ++frame) {
        EXPECT_EQ(Lookup(key, frame).range, first.range) << frame;
    }
    EXPECT_EQ(cache.stats.hits, 32u);
    EXPECT_EQ(cache.stats.scans, 1u);
    EXPECT_EQ(cache.stats.stale, 0u);
    // Frame 42 is 32 frames after the scan at frame 10. The hits in between did not renew its age,
    // so a key looked up every frame still gets rescanned.
    const IndexRangeCache::Result again = Lookup(key, scanned_at + 32);
    EXPECT_EQ(again.range, (VertexRange{4, 6}));
    EXPECT_NE(again.topology, first.topology);
    EXPECT_EQ(cache.stats.scans, 2u);
    // Stale counts rescans that found something different from the cached result.
    EXPECT_EQ(cache.stats.stale, 1u);
    // An unchanged rescan is not stale.
    Lookup(key, scanned_at + 64);
    EXPECT_EQ(cache.stats.scans, 3u);
    EXPECT_EQ(cache.stats.stale, 1u);
}

TEST_F(MotionIndexRanges, EntriesUnusedFor601FramesGoAtTheNextMultipleOf600) {
    Put<u16>({0, 1, 2});
    const IndexRangeCache::Key old_key{.address = 0x100, .count = 3};
    const IndexRangeCache::Key recent_key{.address = 0x200, .count = 3};
    Lookup(old_key, 599);
    Lookup(recent_key, 600);
    cache.Prune(1199);
    EXPECT_EQ(cache.entries.size(), 2u) << "not a multiple of 600";
    cache.Prune(1200);
    EXPECT_EQ(cache.entries.count(old_key), 0u) << "unused for 601 frames";
    EXPECT_EQ(cache.entries.count(recent_key), 1u) << "unused for exactly 600 frames";
    // Age is checked only at multiples of 600, so an entry can outlive the limit: this one, last
    // used at frame 600, survived 1200 and goes after 1200 unused frames.
    cache.Prune(1800);
    EXPECT_TRUE(cache.entries.empty());
}

TEST(MotionIndexRangeKey, TheHashFollowsTheThreeSteps) {
    const IndexRangeCache::Key key{.address = 0x12345678, .count = 77, .index_size = 4, .base_vertex = -2, .restart = true};
    constexpr u64 G = 0x9e3779b97f4a7c15ull;
    u64 h = 0x12345678ull * G;
    // The base vertex enters as its unsigned 32-bit pattern, -2 being 0xFFFFFFFE. Sign extension
    // to 64 bits would disturb the count in the upper half.
    h = h ^ ((77ull << 32) + 0xFFFFFFFEull + (h << 6) + (h >> 2));
    // Restart takes the lowest bit and the index size sits above it: 1 + 2 * 4 = 9.
    h = h ^ ((h << 6) + (1 + 2 * 4) + (h >> 2));
    EXPECT_EQ(IndexRangeCache::KeyHash{}(key), h);
}

} // namespace MotionHistoryTest
