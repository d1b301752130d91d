#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

#include "shim/kq_stats.h"

namespace kq_stats_test {

// The switch is fixed before main: each case starts a fresh process (threadsafe death tests
// re-execute the binary) with the variable already set. Exit status: bit 0 the switch, bit 1
// whether a scoped timer counted.
[[noreturn]] void ExitWithSwitch() {
    {
        KqStats::ScopedTimer timer{KqStats::t_refresh};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool counted = KqStats::t_refresh.load() >= 1'000'000u;
    std::exit((KqStats::enabled ? 1 : 0) | (counted ? 2 : 0));
}

TEST(KqStats, SwitchFollowsTheFirstCharacterAtStart) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Case {
        const char* value;
        int enabled;
    };
    for (const Case c : {Case{"1", 3}, Case{"1yes", 3}, Case{"0", 0}, Case{"t", 0}, Case{"", 0}, Case{nullptr, 0}}) {
        if (c.value) {
            setenv("KQ_FRAME_STATS", c.value, 1);
        } else {
            unsetenv("KQ_FRAME_STATS");
        }
        EXPECT_EXIT(ExitWithSwitch(), ::testing::ExitedWithCode(c.enabled), "") << (c.value ? c.value : "(unset)");
    }
    unsetenv("KQ_FRAME_STATS");
    ::testing::FLAGS_gtest_death_test_style = "fast";
}

} // namespace kq_stats_test
