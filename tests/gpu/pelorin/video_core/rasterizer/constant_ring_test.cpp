// The constant ring on lavapipe: allocation never straddles the end, and space of the previous lap
// is reused only once the GPU passed the ticks stamped for it.
#include <cstring>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace constant_ring_test {

using Vulkan::ConstantRing;
constexpr u64 MiB = u64{1} << 20;

class ConstantRingTest : public testing::Test {
protected:
    ConstantRingTest() : instance{-1, false}, scheduler{instance, true}, ring{instance, scheduler} {}
    ~ConstantRingTest() override {
        scheduler.Finish();
    }

    Vulkan::Instance instance;
    Vulkan::Scheduler scheduler;
    ConstantRing ring;
};

TEST_F(ConstantRingTest, AllocationsAreAlignedAndLieInTheMapping) {
    EXPECT_EQ(ring.Allocate(12, 16), 0u);
    EXPECT_EQ(ring.Allocate(4, 256), 256u);
    EXPECT_EQ(ring.Position(), 260u);
    std::memset(ring.Data(256), 0xAB, 4);
    ring.Flush(256, 4);
    EXPECT_EQ(ring.Data(256 + ConstantRing::Size), ring.Data(256)) << "a position's place is modulo the ring";
    EXPECT_FALSE(ring.Allocate(ConstantRing::Size + 1, 1).has_value());
}

TEST_F(ConstantRingTest, TheNextLapIsReusedOnlyAfterTheGpuPassedItsStamps) {
    ASSERT_EQ(ring.Allocate(16 * MiB, 1), 0u);
    ring.Stamp(16 * MiB);
    scheduler.Flush();
    ASSERT_EQ(ring.Allocate(16 * MiB - 8, 1), 16 * MiB);
    ring.Stamp(32 * MiB - 8); // a new tick: the first tick's stamp is entered
    EXPECT_EQ(ring.Position(), 32 * MiB - 8);

    // The tick still being recorded owns the rest of the lap: nothing retires past its stamp.
    const u64 recording = scheduler.CurrentTick();
    ring.Publish(32 * MiB - 8, recording);
    scheduler.Wait(recording - 1); // the first tick
    EXPECT_EQ(ring.Allocate(16, 1), 32 * MiB) << "16 bytes at 32 MiB - 8 start the next lap";
    EXPECT_EQ(ring.Retired(), 16 * MiB);

    EXPECT_FALSE(ring.Allocate(16 * MiB, 1).has_value()) << "it would reach into the unfinished tick's space";
    EXPECT_EQ(ring.Position(), 32 * MiB + 16);
    scheduler.Finish();
    EXPECT_EQ(ring.Allocate(16 * MiB, 1), 32 * MiB + 16);
    EXPECT_EQ(ring.Retired(), 32 * MiB - 8);
}

TEST_F(ConstantRingTest, OnlyNewEndsAreStampedAndAtMostAFullRingOfThem) {
    scheduler.Finish(); // tick 1 is done
    for (u64 i = 1; i <= ConstantRing::MaxStamps + 1; ++i) {
        ring.Publish(i * 64, 1);
        ring.Publish(i * 64, 1); // the same end again: not entered
    }
    ring.Retire();
    EXPECT_EQ(ring.Retired(), ConstantRing::MaxStamps * 64) << "the stamp past a full ring was dropped";
    ring.Publish((ConstantRing::MaxStamps + 2) * 64, 1);
    ring.Retire();
    EXPECT_EQ(ring.Retired(), (ConstantRing::MaxStamps + 2) * 64) << "room again once retired";
}

} // namespace constant_ring_test
