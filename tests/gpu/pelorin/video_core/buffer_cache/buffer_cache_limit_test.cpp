// The buffer cache under KQ_ARENA_LIMIT_MB=1 (set for this binary by CTest) and KQ_BUFFER_STATS=1:
// past the limit, with lavapipe's single heap leaving no other heap to try, its reserve serves and
// says so once per quarter it fills; past the reserve the memory-full line and the stop follow. The
// lookup statistics are reported at the 4096th lookup once 5 seconds have passed.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "shim/kq_stats.h"

#include <gtest/gtest.h>

#include "buffer_cache_fixture.h"

namespace buffer_cache_limit_test {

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

// The first lookups of the process: the report's window starts with the first one.
TEST_F(WorldTest, LookupStatisticsAreReportedAtThe4096thLookupAfterFiveSeconds) {
    // Read once, at the first lookup of the process, which this is.
    setenv("KQ_BUFFER_STATS", "1", 1);
    constexpr VAddr hot = 0x1040000000;   // the hot window, in 1 MiB regions
    constexpr VAddr coarse = 0x2000000000; // elsewhere, in 256 MiB regions
    const auto lookup = [&](VAddr address) { cache.ObtainBuffer(address, 16384, ObtainBufferFlags::None); };
    lookup(hot);
    std::this_thread::sleep_for(std::chrono::milliseconds{5100});
    // Reuse distances 1, 2 and 17 frames; uses within a frame count nothing.
    KqStats::gpu_frames.fetch_add(1);
    lookup(hot);
    KqStats::gpu_frames.fetch_add(2);
    lookup(hot + 16384);
    KqStats::gpu_frames.fetch_add(17);
    lookup(coarse);
    testing::internal::CaptureStdout();
    for (int call = 5; call < 4096; ++call) {
        lookup(hot);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the 4095th lookup reports nothing";
    testing::internal::CaptureStdout();
    lookup(hot);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("Buffer stats (")) << out;
    EXPECT_NE(out.find("s, per second): region, stream copies/bytes, arena bindings, re-uploaded bytes\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): 1 1 0 0 0 0 1\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("  0x2000000000:        0 copies     0.00 MB"), std::string::npos) << out;
    EXPECT_NE(out.find("  0x1040000000: "), std::string::npos) << "64 MiB of copies pass 1 MB per second" << out;

    // The window starts again: 4096 more lookups say nothing unless they took 5 seconds.
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    for (int call = 0; call < 4096; ++call) {
        lookup(hot);
    }
    const std::string again = testing::internal::GetCapturedStdout();
    if (std::chrono::steady_clock::now() - start < std::chrono::seconds{5}) {
        EXPECT_EQ(again, "");
    }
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

} // namespace buffer_cache_limit_test
