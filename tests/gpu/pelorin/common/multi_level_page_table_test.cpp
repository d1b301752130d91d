/*
 * Checks a two-level table from page numbers to entries, in which reserve fills whole slots with
 * arrays and a lookup finds only what was reserved. The tests fix the geometry first, then which
 * slots a range fills, that entries outlive a second reserve, and that many arrays stay apart; the
 * last one races threads on a single slot. Here operator[] is used only on reserved pages, while
 * Find is also asked about pages without an entry and then gives null.
 */
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/multi_level_page_table.h"

namespace multi_level_page_table_test {

struct Counts {
    u8 a;
    u8 b;
};

struct CountTraits {
    using Entry = Counts;
    static constexpr size_t ADDRESS_SPACE_BITS = 40;
    // Sixteen bits pick the top slot, which leaves 40 - 16 - 12 = 12 bits, or 4096 entries, for
    // the array behind it.
    static constexpr size_t L1_BITS = 16;
    static constexpr size_t PAGE_BITS = 12;
};

// A std::mutex can be neither copied nor moved, so this instance only works if entries are
// constructed in place and stay there.
struct MutexTraits {
    using Entry = std::mutex;
    static constexpr size_t ADDRESS_SPACE_BITS = 40;
    static constexpr size_t L1_BITS = 16;
    static constexpr size_t PAGE_BITS = 12;
};

using Table = Common::MultiLevelPageTable<CountTraits>;
constexpr u64 kSlotPages = 4096; // one array: 16 MiB of 4 KiB pages

TEST(MultiLevelPageTable, GeometryCoversFortyBitsIn16MiBArrays) {
    EXPECT_EQ(Table::NUM_L1_ENTRIES, kSlotPages);
    EXPECT_EQ(Table::NUM_TOP_SLOTS, 65536u);
    EXPECT_EQ(Table::NUM_PAGES, u64{1} << 28);
}

struct ReserveCase {
    const char* name;
    u64 first;
    // Inclusive: first == last reserves one page, and last < first is the empty range.
    u64 last;
    std::vector<u64> present; // pages expected to have entries
    std::vector<u64> absent;
};

TEST(MultiLevelPageTable, ReserveFillsExactlyTheSlotsTouched) {
    const std::vector<ReserveCase> cases = {
        {"one page fills its whole slot", 5, 5, {0, 5, kSlotPages - 1}, {kSlotPages}},
        {"a range crossing a slot boundary fills both", kSlotPages - 1, kSlotPages, {0, 2 * kSlotPages - 1},
         {2 * kSlotPages}},
        {"a range ending at a slot's first page fills it", 3 * kSlotPages - 1, 3 * kSlotPages,
         {2 * kSlotPages, 3 * kSlotPages}, {kSlotPages, 4 * kSlotPages}},
        {"the last slot", Table::NUM_PAGES - 1, Table::NUM_PAGES - 1, {Table::NUM_PAGES - kSlotPages},
         {Table::NUM_PAGES - kSlotPages - 1}},
        {"pages past the table are ignored", Table::NUM_PAGES - 1, Table::NUM_PAGES + 10, {Table::NUM_PAGES - 1},
         {Table::NUM_PAGES, Table::NUM_PAGES + 10}},
        {"a reversed range fills nothing", 10, 9, {}, {9, 10}},
    };
    for (const ReserveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table for each case, so that slots filled by an earlier one cannot hide a
        // failure.
        Table table;
        table.reserve(c.first, c.last);
        for (const u64 page : c.present) {
            const Counts* const entry = table.Find(page);
            ASSERT_NE(entry, nullptr) << page;
            EXPECT_EQ(entry, &table[page]);
            EXPECT_EQ(entry->a, 0);
            EXPECT_EQ(entry->b, 0);
        }
        for (const u64 page : c.absent) {
            // Null covers both an unfilled slot and a page number at or past NUM_PAGES.
            EXPECT_EQ(table.Find(page), nullptr) << page;
        }
    }
}

TEST(MultiLevelPageTable, ReservingAgainKeepsEntriesAndNeighboursAreDistinct) {
    Table table;
    table.reserve(0, 0);
    table[7].a = 3;
    table[8].b = 9;
    // Covers slot 0, which is already filled, and slot 1, which is new; replacing the array of
    // slot 0 would lose the 3 and the 9.
    table.reserve(0, 2 * kSlotPages - 1);
    EXPECT_EQ(table[7].a, 3);
    EXPECT_EQ(table[7].b, 0);
    EXPECT_EQ(table[8].a, 0);
    EXPECT_EQ(table[8].b, 9);
    EXPECT_EQ(&table[kSlotPages + 7] - &table[kSlotPages], 7);
    EXPECT_NE(&table[kSlotPages + 7], &table[7]);
}

TEST(MultiLevelPageTable, MoreArraysThanOneChunkStayDistinctAndUsable) {
    Common::MultiLevelPageTable<MutexTraits> table;
    constexpr u64 kSlots = 70; // past the first pooled chunk
    table.reserve(0, kSlots * kSlotPages - 1);
    std::set<std::mutex*> arrays;
    for (u64 slot = 0; slot < kSlots; ++slot) {
        std::mutex& m = table[slot * kSlotPages + kSlotPages - 1];
        ASSERT_TRUE(m.try_lock()) << slot;
        m.unlock();
        // The set drops duplicates, so a size of 70 at the end means that no two slots share an
        // array.
        arrays.insert(&table[slot * kSlotPages]);
    }
    EXPECT_EQ(arrays.size(), kSlots);
}

// Every thread must end up with the same array: a second one would drop entries already in use.
TEST(MultiLevelPageTable, ConcurrentReservationsOfOneSlotAgreeOnOneArray) {
    for (int round = 0; round < 20; ++round) {
        Table table;
        constexpr int kThreads = 4;
        std::vector<Counts*> seen(kThreads);
        // Holds the threads back until all four have arrived, so that their reservations overlap.
        std::latch start{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                // The ranges differ in their start, 100 to 103, but all lie in slot 0.
                table.reserve(100 + t, 200);
                // Each thread writes its own element of a vector sized beforehand, and the
                // elements are read after the joins, so no lock is needed.
                seen[t] = table.Find(0);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_NE(seen[t], nullptr);
            EXPECT_EQ(seen[t], seen[0]);
        }
    }
}

} // namespace multi_level_page_table_test
