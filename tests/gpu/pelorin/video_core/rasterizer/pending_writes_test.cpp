// Guest writes queued on the draw pipe: merging, the consumed position and lazy pruning.
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_pending_writes.h"

namespace pending_writes_test {

using Vulkan::PendingWrites;

TEST(PendingWrites, WritesThatTouchOrOverlapMergeAndTakeTheNewerPosition) {
    PendingWrites writes;
    writes.Note(0x1000, 0x100, 5);
    writes.Note(0x1100, 0x10, 7); // begins where the first ends
    writes.Note(0x0FF0, 0x20, 8); // overlaps its start
    writes.Note(0x2000, 0, 9);    // empty: nothing
    writes.Note(0x3000, 8, 9);
    ASSERT_EQ(writes.Entries().size(), 2u);
    EXPECT_EQ(writes.Entries()[0].begin, 0x0FF0u);
    EXPECT_EQ(writes.Entries()[0].end, 0x1110u);
    EXPECT_EQ(writes.Entries()[0].position, 8u);
    EXPECT_EQ(writes.Entries()[1].begin, 0x3000u);

    EXPECT_TRUE(writes.Overlaps(0x1108, 4, 0));
    EXPECT_FALSE(writes.Overlaps(0x1110, 4, 0)) << "ends are exclusive";
    EXPECT_FALSE(writes.Overlaps(0x2000, 0x1000, 0)) << "between the entries";
    EXPECT_FALSE(writes.Overlaps(0x3008, 4, 0)) << "past the last";
}

TEST(PendingWrites, AConsumedWriteNoLongerOverlapsEvenBeforeItIsPruned) {
    PendingWrites writes;
    writes.Note(0x1000, 0x100, 5);
    writes.Note(0x5000, 0x100, 9);
    EXPECT_TRUE(writes.Overlaps(0x1000, 4, 4));
    EXPECT_FALSE(writes.Overlaps(0x1000, 4, 5)) << "the recording thread passed its position";
    EXPECT_EQ(writes.Entries().size(), 2u) << "not pruned yet";
    EXPECT_TRUE(writes.Overlaps(0x5000, 4, 5));

    // Every 64th query that passes the bounds prunes what was consumed.
    for (int i = 0; i < 64; ++i) {
        writes.Overlaps(0x1000, 4, 5);
    }
    ASSERT_EQ(writes.Entries().size(), 1u);
    EXPECT_EQ(writes.Entries()[0].begin, 0x5000u);
    EXPECT_TRUE(writes.Overlaps(0x5000, 4, 5));
    for (int i = 0; i < 64; ++i) {
        writes.Overlaps(0x5000, 4, 9);
    }
    EXPECT_TRUE(writes.Entries().empty());
    EXPECT_FALSE(writes.Overlaps(0x5000, 4, 0));
}

} // namespace pending_writes_test
