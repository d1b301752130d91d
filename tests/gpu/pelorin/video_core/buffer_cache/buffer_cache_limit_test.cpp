// The buffer cache under KQ_ARENA_LIMIT_MB=1 (set for this binary by CTest): past the limit, with
// lavapipe's single heap leaving no other heap to try, its reserve serves and says so once per
// quarter it fills; past the reserve the memory-full line and the stop follow.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "buffer_cache_fixture.h"

namespace {

using namespace BufferCacheTest;

constexpr u64 MiB = u64{1} << 20;
constexpr u64 BlockShift = 14;

void MakeResident(BufferCache& cache, VAddr address, u64 size) {
    const u64 first = address >> BlockShift;
    const u64 last = (address + size - 1) >> BlockShift;
    cache.EnsureResident(cache.GetArena(first, last), first, last);
}

std::string ReserveLine(u64 used, u64 reserve) {
    return "GPU: video memory full: game memory from its reserve (" + std::to_string(used >> 20) + " of " +
           std::to_string(reserve >> 20) + " MiB used)\n";
}

TEST_F(WorldTest, PastTheLimitTheReserveServesAndSaysEachQuarter) {
    ASSERT_STREQ(std::getenv("KQ_ARENA_LIMIT_MB"), "1");
    ASSERT_EQ(cache.GetSparsePageShift(), BlockShift);
    const u64 reserve = cache.ArenaReserveBytes();
    ASSERT_GE(reserve, 64 * MiB) << "lavapipe is not an integrated GPU: its heap gives the cache a reserve";
    const VAddr base = u64{1} << 30;

    cache.GetArena(base >> BlockShift, base >> BlockShift); // its line is not the reserve's
    testing::internal::CaptureStdout();
    MakeResident(cache, base, MiB);
    EXPECT_EQ(cache.ArenaReserveUsedBytes(), 0u) << "within the limit the memory is the cache's own";
    MakeResident(cache, base + MiB, 16 * MiB);
    EXPECT_EQ(cache.ArenaReserveUsedBytes(), 16 * MiB);
    MakeResident(cache, base + 17 * MiB, reserve / 4);
    MakeResident(cache, base + 17 * MiB + reserve / 4, MiB);
    MakeResident(cache, base, 17 * MiB); // already resident: nothing
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, ReserveLine(16 * MiB, reserve) + ReserveLine(16 * MiB + reserve / 4, reserve));
    EXPECT_EQ(cache.ArenaReserveUsedBytes(), 17 * MiB + reserve / 4);
    EXPECT_EQ(cache.ArenaBackedBytes(), 18 * MiB + reserve / 4);
}

using WorldDeathTest = WorldTest;

TEST_F(WorldDeathTest, PastTheReserveTheMemoryFullLineAndTheStopFollow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const u64 reserve = cache.ArenaReserveBytes();
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            MakeResident(cache, u64{2} << 30, MiB);
            MakeResident(cache, (u64{2} << 30) + MiB, reserve + 16 * MiB);
        },
        "GPU: video memory full: no room for " + std::to_string((reserve >> 20) + 16) +
            " MiB of game memory.*vk::Result=ErrorOutOfDeviceMemory");
}

} // namespace
