/*
 * Checks the flat map used by the motion gate against std::unordered_map, then pins down its edge
 * cases. A long random run applies the same operations to both maps and compares results and sizes
 * after each step; shorter tests cover growth, clearing when the generation counter is at its
 * maximum, and the exact hash chain.
 */
#include <random>
#include <unordered_map>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/motion_flat_map.h"

namespace motion_flat_map_test {

using Vulkan::Motion::GateHash;
using Vulkan::Motion::GateKey;
using Map = Vulkan::Motion::FlatMap<GateKey, u64, GateHash>;

struct StdHash {
    std::size_t operator()(const GateKey& key) const {
        return GateHash{}(key);
    }
};
using Reference = std::unordered_map<GateKey, u64, StdHash>;

// Distinct n give distinct keys, because n % 7 and n / 7 together determine n; the other fields
// only add variety.
GateKey KeyOf(u32 n) {
    return {0x1000ull + n % 7, 0x2000ull + n % 5, 0x3000ull + n % 3, n % 11, 1, 0, n / 7};
}

TEST(MotionFlatMap, AgreesWithAStandardMapOverRandomOperations) {
    std::mt19937 rng{12345};
    Map maps[2];
    Reference refs[2];
    for (int step = 0; step < 200000; ++step) {
        const u32 which = rng() & 1;
        Map& map = maps[which];
        Reference& ref = refs[which];
        const u32 op = rng() % 100;
        const GateKey key = KeyOf(rng() % 300);
        // Out of 100 draws, 55 insert, 42 look up, 2 clear and 1 swaps the two pairs.
        if (op < 55) {
            const auto [slot, inserted] = map.Insert(key);
            const auto [it, ref_inserted] = ref.try_emplace(key, 0);
            ASSERT_EQ(inserted, ref_inserted) << step;
            // For a new key the reference holds 0, so this also requires a fresh slot to start at
            // zero.
            ASSERT_EQ(slot->value, it->second) << step;
            slot->value = it->second = rng();
        } else if (op < 97) {
            const u64* found = map.find(key);
            const auto it = ref.find(key);
            ASSERT_EQ(found != nullptr, it != ref.end()) << step;
            if (found) {
                ASSERT_EQ(*found, it->second) << step;
            }
        } else if (op < 99) {
            map.clear();
            ref.clear();
        } else {
            maps[0].swap(maps[1]);
            refs[0].swap(refs[1]);
        }
        ASSERT_EQ(map.Size(), ref.size()) << step;
    }
}

TEST(MotionFlatMap, KeysDifferingOnlyInOccurrenceAreDistinct) {
    Map map;
    GateKey a{1, 2, 3, 4, 5, 6, 0};
    GateKey b = a;
    b.occurrence = 1;
    map.Insert(a).first->value = 10;
    EXPECT_TRUE(map.Insert(b).second);
    EXPECT_EQ(*map.find(a), 10u);
    EXPECT_EQ(*map.find(b), 0u);
}

TEST(MotionFlatMap, GrowsAtTheThirtyThirdEntryKeepingEveryValue) {
    Map map;
    for (u32 i = 0; i < 32; ++i) {
        map.Insert(KeyOf(i)).first->value = i * 3 + 1;
    }
    EXPECT_EQ(map.SlotCount(), 64u);
    // With 64 slots the table holds 32 entries, half its size; one more doubles it, and the old
    // entries must survive the move.
    map.Insert(KeyOf(32)).first->value = 97;
    EXPECT_EQ(map.SlotCount(), 128u);
    EXPECT_EQ(map.Size(), 33u);
    for (u32 i = 0; i < 32; ++i) {
        ASSERT_NE(map.find(KeyOf(i)), nullptr) << i;
        EXPECT_EQ(*map.find(KeyOf(i)), i * 3 + 1) << i;
    }
}

TEST(MotionFlatMap, ClearAtTheLastGenerationSweepsEverySlot) {
    Map map;
    for (u32 i = 0; i < 20; ++i) {
        map.Insert(KeyOf(i)).first->value = 5;
    }
    // At the largest 32-bit value the counter cannot simply go up by one. Clearing has to restart
    // it at 1 without letting old entries match again.
    map.SetGenerationForTests(0xFFFFFFFFu);
    ASSERT_NE(map.find(KeyOf(3)), nullptr);
    map.clear();
    EXPECT_EQ(map.Generation(), 1u);
    EXPECT_EQ(map.Size(), 0u);
    for (u32 i = 0; i < 20; ++i) {
        EXPECT_EQ(map.find(KeyOf(i)), nullptr) << i;
    }
    const auto [slot, inserted] = map.Insert(KeyOf(3));
    EXPECT_TRUE(inserted);
    // The slot may be one that held 5 before the clear, so the value must be reset on insert.
    EXPECT_EQ(slot->value, 0u);
}

TEST(MotionFlatMap, GateHashChainsEveryFieldInOrder) {
    // The chain by hand for a key with a single non-zero field at the end.
    const GateKey key{0, 0, 0, 0, 0, 0, 1};
    // Even zero fields change h through the added constant, so a field's position affects the
    // result.
    u64 h = 0;
    for (int field = 0; field < 7; ++field) {
        const u64 v = field == 6 ? 1 : 0;
        h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    EXPECT_EQ(GateHash{}(key), h);
    EXPECT_NE(GateHash{}(GateKey{1, 0, 0, 0, 0, 0, 0}), GateHash{}(GateKey{0, 1, 0, 0, 0, 0, 0}));
}

} // namespace motion_flat_map_test
