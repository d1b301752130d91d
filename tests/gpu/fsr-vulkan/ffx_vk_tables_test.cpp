// The Vulkan core's record tables without a device: the slot table and deferred destruction by
// frame, each under both storages (fixed in the table, growable on the heap) and both lockings (none,
// a mutex of the table's own), and the mutex kind from several threads at once.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ffx_vk_frame_retirement.h"
#include "ffx_vk_slot_table.h"

namespace FfxVkTablesTest {

using FfxVkResources::Fixed;
using FfxVkResources::FrameRetirement;
using FfxVkResources::Growable;
using FfxVkResources::Hold;
using FfxVkResources::NoLock;
using FfxVkResources::OwnedMutex;
using FfxVkResources::SlotTable;

// Checks the slot table and the frame retirement list with small integer records, whose values
// show which record was kept, moved or destroyed. The typed tests run the same body for each
// pairing in Configs; Config hides whether a record is held by value or through a pointer, and
// CountingLock shows whether a callback ran under the lock. The plain tests cover what belongs to
// one storage, such as refusal when full or stable addresses, and the use of one table from
// several threads.
struct Record {
    int value = 0;
};

// A lock that counts how often it is held, to see which caller functions run under it.
struct CountingLock {
    // Static, so a test can read it without access to the lock inside the table. It is shared by
    // all tables and is not atomic, so it suits single-threaded tests only. It is back at 0
    // whenever each lock has been matched by an unlock.
    static inline int held = 0;
    void lock() {
        ++held;
    }
    void unlock() {
        --held;
    }
};

// Pairs a storage with a lock and gives the tests one way to make and read a record under either
// storage.
template <typename StoragePolicy, typename LockPolicy>
struct Config {
    using Storage = StoragePolicy;
    using Lock = LockPolicy;
    using Owned = typename Storage::template Owned<Record>;

    // Writes through Storage::Address because the owned type differs: Fixed holds the Record
    // itself, Growable a unique_ptr to it.
    static Owned Make(int value) {
        Owned owned = Storage::template Make<Record>();
        Storage::Address(owned)->value = value;
        return owned;
    }
    static int Value(Owned& owned) {
        return Storage::Address(owned)->value;
    }
};

using Configs = ::testing::Types<Config<Fixed<8>, NoLock>, Config<Fixed<8>, OwnedMutex>, Config<Growable, NoLock>,
                                 Config<Growable, OwnedMutex>, Config<Fixed<8>, CountingLock>,
                                 Config<Growable, CountingLock>>;

template <typename C>
class SlotTableTest : public ::testing::Test {
protected:
    using Table = SlotTable<Record, typename C::Storage, typename C::Lock>;
    using Owned = typename C::Owned;
    Table table;
};
TYPED_TEST_SUITE(SlotTableTest, Configs);

TYPED_TEST(SlotTableTest, AnEmptiedSlotIsTakenAgainBeforeANewOne) {
    auto& table = this->table;
    // Fills slots 0, 1 and 2 with 10, 11 and 12; Add returns the slot it used.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(table.Add(TypeParam::Make(10 + static_cast<int>(i))), i);
    }
    typename TestFixture::Owned out{};
    ASSERT_TRUE(table.Take(1, out));
    EXPECT_EQ(TypeParam::Value(out), 11);
    // An emptied slot still lies below End, but Get returns null for it and Find passes it by.
    EXPECT_EQ(table.Get(1), nullptr);
    EXPECT_EQ(table.Find([](const Record& r) { return r.value == 11; }), TestFixture::Table::kNoSlot);

    EXPECT_EQ(table.Add(TypeParam::Make(13)), 1u);
    ASSERT_NE(table.Get(1), nullptr);
    EXPECT_EQ(table.Get(1)->value, 13);
    // Still 3, because the new record went into slot 1 instead of extending the table.
    EXPECT_EQ(table.End(), 3u);
    EXPECT_EQ(table.Find([](const Record& r) { return r.value == 12; }), 2u);
    // A slot at or past End gives null, so callers need no range check of their own before Get.
    EXPECT_EQ(table.Get(3), nullptr);
}

TYPED_TEST(SlotTableTest, TakeRefusesAnEmptySlotOrARecordOtherThanTheOneExpected) {
    auto& table = this->table;
    table.Add(TypeParam::Make(1));
    // A record that is not in the table, so its address can match no slot.
    const Record other{};
    typename TestFixture::Owned out = TypeParam::Make(99);
    // Slot 4 was never used. Both refusals must leave `out` alone, which the 99 put there
    // beforehand shows.
    EXPECT_FALSE(table.Take(4, out));
    EXPECT_FALSE(table.Take(0, out, &other));
    EXPECT_EQ(TypeParam::Value(out), 99);
    ASSERT_NE(table.Get(0), nullptr);
    // The expected pointer is the slot's own record, so this Take goes through.
    EXPECT_TRUE(table.Take(0, out, table.Get(0)));
    EXPECT_EQ(TypeParam::Value(out), 1);
    EXPECT_FALSE(table.Take(0, out));
}

TYPED_TEST(SlotTableTest, CompactDropsWhatItIsToldAndRenumbersTheRestInOrder) {
    auto& table = this->table;
    for (int value = 0; value < 6; ++value) {
        table.Add(TypeParam::Make(value));
    }
    typename TestFixture::Owned out{};
    // Leaves a gap in the middle, so Compact has to deal with an empty slot as well as with
    // dropped records.
    ASSERT_TRUE(table.Take(2, out));
    std::vector<int> dropped;
    uint32_t remap[6];
    // The callback returns true to drop a record. `remap` receives one entry for each old slot, so
    // it must have room for End() entries, here 6.
    table.Compact(
        [&](Record& r) {
            if (r.value % 2 == 0) {
                return false;
            }
            dropped.push_back(r.value);
            return true;
        },
        remap);
    constexpr uint32_t none = TestFixture::Table::kNoSlot;
    // Slot 2 was already empty, and 1, 3 and 5 are dropped as odd. Value 0 stays in slot 0 and
    // value 4 moves from slot 4 to slot 1; the other entries become kNoSlot. Anyone holding old
    // slot numbers has to translate them through this array.
    EXPECT_EQ(std::vector<uint32_t>(remap, remap + 6), (std::vector<uint32_t>{0, none, none, none, 1, none}));
    EXPECT_EQ(dropped, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(table.End(), 2u);
    EXPECT_EQ(table.Get(0)->value, 0);
    EXPECT_EQ(table.Get(1)->value, 4);
    EXPECT_EQ(table.Get(2), nullptr);
    // No gap is left after compaction, so the next record goes to the end.
    EXPECT_EQ(table.Add(TypeParam::Make(6)), 2u);
}

TYPED_TEST(SlotTableTest, ClearHandsEveryRecordOverInSlotOrder) {
    auto& table = this->table;
    for (int value = 0; value < 3; ++value) {
        table.Add(TypeParam::Make(value));
    }
    typename TestFixture::Owned out{};
    // Empties the middle slot, so Clear must skip it and hand over only 0 and 2.
    ASSERT_TRUE(table.Take(1, out));
    std::vector<int> seen;
    // Starts at -1, so the value 1 expected below also proves that the visitor ran.
    int held_while_visiting = -1;
    table.ForEach([&](uint32_t, Record&) { held_while_visiting = CountingLock::held; });
    std::vector<int> held_while_destroying;
    table.Clear([&](typename TestFixture::Owned& owned) {
        seen.push_back(TypeParam::Value(owned));
        held_while_destroying.push_back(CountingLock::held);
    });
    EXPECT_EQ(seen, (std::vector<int>{0, 2}));
    EXPECT_EQ(table.End(), 0u);
    EXPECT_EQ(table.Get(0), nullptr);
    // Only this lock changes the counter; under the other locks it would stay 0 and prove nothing.
    if constexpr (std::is_same_v<typename TypeParam::Lock, CountingLock>) {
        // The visitor runs under the table's lock, the destroy function after it.
        EXPECT_EQ(held_while_visiting, 1);
        EXPECT_EQ(held_while_destroying, (std::vector<int>{0, 0}));
    }
}

TEST(SlotTableFixed, AFullTableRefusesAndLeavesTheRecordWithTheCaller) {
    SlotTable<Record, Fixed<2>> table;
    EXPECT_EQ(table.Add(Record{1}), 0u);
    EXPECT_FALSE(table.Full());
    EXPECT_EQ(table.Add(Record{2}), 1u);
    EXPECT_TRUE(table.Full());
    Record third{3};
    // Add takes an rvalue but must not consume it on refusal: the same record is added again
    // below, once a slot is free.
    EXPECT_EQ(table.Add(std::move(third)), (SlotTable<Record, Fixed<2>>::kNoSlot));
    EXPECT_EQ(third.value, 3);
    Record out{};
    ASSERT_TRUE(table.Take(0, out));
    // Fullness depends on free slots, not on End: slot 1 is still in use, yet emptying slot 0
    // makes room.
    EXPECT_FALSE(table.Full());
    EXPECT_EQ(table.Add(std::move(third)), 0u);
    EXPECT_EQ(table.Get(0)->value, 3);
}

TEST(SlotTableGrowable, ARecordKeepsItsAddressWhileTheTableGrows) {
    SlotTable<Record, Growable> table;
    table.Add(std::make_unique<Record>(Record{7}));
    const Record* first = table.Get(0);
    // Adds enough records to force the table's own storage to grow several times. Each record has
    // its own heap allocation, so pointers obtained from Get stay valid until the record is taken
    // out.
    for (int i = 0; i < 1000; ++i) {
        table.Add(std::make_unique<Record>(Record{i}));
    }
    EXPECT_EQ(table.Get(0), first);
    EXPECT_EQ(table.Find([first](const Record& r) { return &r == first; }), 0u);
}

template <typename C>
class FrameRetirementTest : public ::testing::Test {
protected:
    using Retirement = FrameRetirement<Record, typename C::Storage, typename C::Lock>;
    using Owned = typename C::Owned;

    /// Retires up to `completed` and returns the values destroyed, in order.
    std::vector<int> Retire(uint64_t completed) {
        std::vector<int> destroyed;
        // The callback gets the owning object, so the value is noted while the record still
        // exists.
        retirement.Retire(completed, [&](Owned& owned) { destroyed.push_back(C::Value(owned)); });
        return destroyed;
    }
    // Values still held, in list order, including those without a frame.
    std::vector<int> Held() {
        std::vector<int> held;
        retirement.ForEach([&](Record& r, Hold&) { held.push_back(r.value); });
        return held;
    }

    Retirement retirement;
};
TYPED_TEST_SUITE(FrameRetirementTest, Configs);

TYPED_TEST(FrameRetirementTest, RetiringAFrameDestroysWhatItAndEarlierFramesHeldInTheOrderAdded) {
    auto& retirement = this->retirement;
    ASSERT_NE(retirement.Add(TypeParam::Make(30), Hold::ForFrame(3)), nullptr);
    retirement.Add(TypeParam::Make(10), Hold::ForFrame(1));
    retirement.Add(TypeParam::Make(0), Hold::Unassigned());
    retirement.Add(TypeParam::Make(20), Hold::ForFrame(2));
    retirement.Add(TypeParam::Make(11), Hold::ForFrame(1));
    EXPECT_EQ(this->Retire(0), std::vector<int>{});
    // The order is that of adding, not of frames: sorted by frame it would be 10, 11, 20. Value 30
    // was added first but waits for frame 3.
    EXPECT_EQ(this->Retire(2), (std::vector<int>{10, 20, 11}));
    EXPECT_EQ(this->Held(), (std::vector<int>{30, 0}));
    // Even the largest frame number leaves the unassigned record behind; only an assignment or
    // Clear lets it go.
    EXPECT_EQ(this->Retire(~uint64_t{0}), std::vector<int>{30});
    EXPECT_EQ(retirement.Count(), 1u);
    std::vector<int> cleared;
    retirement.Clear([&](typename TestFixture::Owned& owned) { cleared.push_back(TypeParam::Value(owned)); });
    EXPECT_EQ(cleared, std::vector<int>{0});
    EXPECT_EQ(retirement.Count(), 0u);
}

TYPED_TEST(FrameRetirementTest, AnUnassignedRecordGoesWithTheFrameItIsGiven) {
    auto& retirement = this->retirement;
    retirement.Add(TypeParam::Make(1), Hold::Unassigned());
    retirement.Add(TypeParam::Make(2), Hold::Unassigned());
    EXPECT_EQ(this->Retire(100), std::vector<int>{});
    // Gives frame 7 to record 1 only; record 2 stays unassigned and is picked up by the next call.
    retirement.Assign(7, [](const Record& r) { return r.value == 1; });
    // An assigned record keeps its frame: a later assignment passes it by.
    retirement.Assign(9, [](const Record&) { return true; });
    EXPECT_EQ(this->Retire(6), std::vector<int>{});
    // Record 1 goes at 7 although the second Assign matched it as well, and record 2 follows at 9.
    EXPECT_EQ(this->Retire(7), std::vector<int>{1});
    EXPECT_EQ(this->Retire(9), std::vector<int>{2});
    retirement.Add(TypeParam::Make(3), Hold::Unassigned());
    // ForEach passes the hold by reference, so a visitor can set the frame directly. Frame 4 is
    // lower than the 9 already retired, which is allowed: the record goes with the next Retire
    // that reaches 4.
    retirement.ForEach([](Record&, Hold& hold) { hold = Hold::ForFrame(4); });
    Record* found = retirement.Find([](const Record& r) { return r.value == 3; });
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(retirement.Find([](const Record& r) { return r.value == 1; }), nullptr);
    EXPECT_EQ(this->Retire(4), std::vector<int>{3});
}

TYPED_TEST(FrameRetirementTest, DestroyRunsAfterTheLockAndMayHoldANewRecord) {
    auto& retirement = this->retirement;
    retirement.Add(TypeParam::Make(1), Hold::ForFrame(1));
    retirement.Add(TypeParam::Make(2), Hold::ForFrame(2));
    std::vector<int> held_while_destroying;
    // With a mutex held here, the Add would deadlock.
    retirement.Retire(1, [&](typename TestFixture::Owned&) {
        held_while_destroying.push_back(CountingLock::held);
        // Adds to the same list from inside the destroy function, so Retire must already have
        // finished with the list before calling it.
        retirement.Add(TypeParam::Make(5), Hold::ForFrame(5));
    });
    // Record 1 is gone, 2 waits for its frame, and the record added during destruction follows it.
    EXPECT_EQ(this->Held(), (std::vector<int>{2, 5}));
    if constexpr (std::is_same_v<typename TypeParam::Lock, CountingLock>) {
        EXPECT_EQ(held_while_destroying, std::vector<int>{0});
    }
    EXPECT_EQ(this->Retire(5), (std::vector<int>{2, 5}));
}

TEST(FrameRetirementFixed, AFullListRefusesAndLeavesTheRecordWithTheCaller) {
    FrameRetirement<Record, Fixed<2>> retirement;
    retirement.Add(Record{1}, Hold::ForFrame(1));
    // Unassigned, so it keeps its place through the Retire below, and the room for the third
    // record can only come from the first.
    retirement.Add(Record{2}, Hold::Unassigned());
    EXPECT_TRUE(retirement.Full());
    Record third{3};
    EXPECT_EQ(retirement.Add(std::move(third), Hold::ForFrame(1)), nullptr);
    EXPECT_EQ(third.value, 3);
    std::vector<int> destroyed;
    retirement.Retire(1, [&](Record& r) { destroyed.push_back(r.value); });
    EXPECT_EQ(destroyed, std::vector<int>{1});
    EXPECT_FALSE(retirement.Full());
    ASSERT_NE(retirement.Add(std::move(third), Hold::ForFrame(1)), nullptr);
}

TEST(SlotTableThreads, EachThreadFindsItsOwnRecordAndEmptiedSlotsAreReused) {
    SlotTable<Record, Growable, OwnedMutex> table;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Unique over all threads: thread 1 in round 5 uses 2005. Finding another value in
                // the slot means two threads were given the same one.
                const int value = t * kRounds + round;
                const uint32_t slot = table.Add(std::make_unique<Record>(Record{value}));
                // The pointer is read after Get has released the lock. That holds because only
                // this thread takes this slot and growth does not move records.
                const Record* record = table.Get(slot);
                if (record == nullptr || record->value != value) {
                    ++wrong;
                }
                std::unique_ptr<Record> out;
                // Passing `record` makes Take refuse if the slot has come to hold a different
                // record.
                if (!table.Take(slot, out, record) || out->value != value) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // At most one record per thread was held at once, and the lowest empty slot is taken first.
    EXPECT_LE(table.End(), static_cast<uint32_t>(kThreads));
    // The predicate accepts any record, so kNoSlot means that each one added was taken out again.
    EXPECT_EQ(table.Find([](const Record&) { return true; }), (SlotTable<Record, Growable, OwnedMutex>::kNoSlot));
}

TEST(FrameRetirementThreads, EveryRecordIsDestroyedOnceWhileThreadsAddAndRetireAtOnce) {
    FrameRetirement<Record, Growable, OwnedMutex> retirement;
    constexpr int kThreads = 3;
    constexpr int kRounds = 2000;
    // One counter per record, indexed by its value. It is sized up front because atomics cannot be
    // moved when a vector grows.
    std::vector<std::atomic<int>> destroyed(kThreads * kRounds);
    std::atomic<uint64_t> frame{1};
    // A record destroyed twice would show as 2 and a lost one as 0.
    auto destroy = [&](std::unique_ptr<Record>& record) { ++destroyed[static_cast<size_t>(record->value)]; };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // The frame may be retired between the load and the Add. Such a record is not
                // lost, because a later Retire takes everything at or below its frame.
                retirement.Add(std::make_unique<Record>(Record{t * kRounds + round}), Hold::ForFrame(frame.load()));
            }
        });
    }
    std::thread retiring{[&] {
        for (int round = 0; round < kRounds; ++round) {
            // fetch_add returns the old number, so this retires frame n while the adding threads
            // move on to n + 1.
            retirement.Retire(frame.fetch_add(1), destroy);
        }
    }};
    for (std::thread& thread : threads) {
        thread.join();
    }
    retiring.join();
    // Runs after all threads have joined, so nothing can be added behind it. It collects records
    // that came in late or carry the frame after the last one retired.
    retirement.Retire(~uint64_t{0}, destroy);
    EXPECT_EQ(retirement.Count(), 0u);
    EXPECT_TRUE(std::all_of(destroyed.begin(), destroyed.end(), [](const std::atomic<int>& n) { return n == 1; }));
}

} // namespace FfxVkTablesTest
