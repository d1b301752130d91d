/*
 * Checks a container that hands out ids for stored objects, its id type, and a move-only function
 * wrapper. Slots are given out lowest first and reused after an erase, while ids and addresses
 * hold as chunks are added. Running out of room ends the process, so those cases run as death
 * tests in a child process and match the exit code and message.
 */
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <vector>

#include "common/slot_vector.h"
#include "common/unique_function.h"

namespace slot_vector_test {

struct Counted {
    explicit Counted(int v) : value{v} {
        ++live;
    }
    ~Counted() {
        --live;
    }
    int value;
    // Brings the object to 64 bytes, so that fewer of them fill a chunk.
    char padding[60];
    static inline int live = 0;
};

TEST(SlotVector, IdsAndAddressesStayStableAcrossChunks) {
    {
        Common::SlotVector<Counted> slots{4};
        const u32 per_chunk = Common::SlotVector<Counted>::CHUNK_SIZE / sizeof(Counted);
        std::vector<std::pair<Common::SlotId, Counted*>> held;
        for (u32 i = 0; i < per_chunk + 10; ++i) { // crosses into the second chunk
            const auto id = slots.insert(static_cast<int>(i));
            EXPECT_EQ(id.index, i); // lowest first
            held.emplace_back(id, &slots[id]);
        }
        // Capacity counts whole chunks, although only ten slots of the second are in use.
        EXPECT_EQ(slots.Capacity(), 2 * per_chunk);
        for (const auto& [id, address] : held) {
            ASSERT_EQ(&slots[id], address);
            ASSERT_EQ(slots[id].value, static_cast<int>(id.index));
        }
        slots.erase(held[3].first);
        slots.erase(held[7].first);
        EXPECT_FALSE(slots.is_stored(held[3].first));
        // Freed slots come back last in, first out: 3 was erased before 7, so 7 returns first.
        EXPECT_EQ(slots.insert(100).index, 7u); // the freed slot is the next one handed out
        EXPECT_EQ(slots.insert(101).index, 3u);
        EXPECT_EQ(Counted::live, static_cast<int>(per_chunk + 10));
        EXPECT_EQ(slots.Size(), per_chunk + 10);
    }
    EXPECT_EQ(Counted::live, 0); // destruction destroys what is stored
}

struct Big {
    char bytes[1024 * 1024];
};

TEST(SlotVector, StopsWhenFull) {
    EXPECT_EXIT(
        {
            Common::SlotVector<Big> slots{1};
            (void)slots.insert();
            (void)slots.insert();
            (void)slots.insert(); // a chunk holds two
        },
        ::testing::ExitedWithCode(23), "<Critical> slot_vector.h:[0-9]+ AddChunk: Assertion Failed!\nRun out of space\n");
}

TEST(SlotVector, FixedCapacityOnTheHeap) {
    Common::SlotVector<int> queues;
    queues.reserve(64);
    for (u32 i = 0; i < 64; ++i) {
        ASSERT_EQ(queues.insert(static_cast<int>(i)).index, i);
    }
    queues.erase(Common::SlotId{5});
    // Refills the only free slot, so the insert below would be the 65th of 64.
    EXPECT_EQ(queues.insert(5).index, 5u);
    EXPECT_EXIT((void)queues.insert(64), ::testing::ExitedWithCode(23), "Run out of space");
}

TEST(SlotId, DefaultIsInvalid) {
    EXPECT_FALSE(Common::SlotId{});
    // Index 0 is a valid id; only 0xFFFFFFFF marks an invalid one.
    EXPECT_TRUE(Common::SlotId{0});
    EXPECT_EQ(Common::SlotId{}.index, 0xFFFFFFFFu);
}

TEST(UniqueFunction, HoldsMoveOnlyCallablesAndDestroysThem) {
    auto owned = std::make_shared<int>(0);
    // Watches the captured object without owning it, which shows when the wrapper destroys its
    // callable.
    std::weak_ptr<int> watch = owned;
    // The captured unique_ptr makes the lambda move-only, so a wrapper that copies its callable,
    // like std::function, would not compile.
    Common::UniqueFunction<int, int&, int> fn{[p = std::make_unique<std::shared_ptr<int>>(std::move(owned))](int& out, int add) {
        out += add + **p;
        return out;
    }};
    int value = 1;
    EXPECT_EQ(fn(value, 2), 3);
    EXPECT_EQ(value, 3);
    Common::UniqueFunction<int, int&, int> moved = std::move(fn);
    EXPECT_FALSE(fn);
    EXPECT_TRUE(moved);
    // The int& argument reaches the caller's variable, so value goes from 1 to 3 in the first call
    // and to 4 here.
    EXPECT_EQ(moved(value, 1), 4);
    EXPECT_FALSE(watch.expired());
    // Assigning an empty wrapper destroys the callable, and with it the last owner of the integer.
    moved = {};
    EXPECT_TRUE(watch.expired());
    Common::UniqueFunction<void> empty;
    EXPECT_FALSE(empty);
}

} // namespace slot_vector_test
