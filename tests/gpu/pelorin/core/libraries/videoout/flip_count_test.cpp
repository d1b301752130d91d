// The freeze monitor's flip count is the video-out driver's: the bridge hands it over with the
// fault hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "core/libraries/videoout/driver.h"
#include "probe_freeze.h"
#include "shim/kqgpu_host.h"

namespace {

// The freeze monitor's report samples every thread, this one too: its signal cuts these sleeps
// short (within a minute however loaded the machine); the report is out a moment later.
void SleepUntilSampled() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    timespec nap{1, 0};
    while (nanosleep(&nap, nullptr) == 0 && std::chrono::steady_clock::now() < deadline) {
    }
    std::this_thread::sleep_for(std::chrono::seconds{1});
}

TEST(FlipCount, TheFreezeMonitorLogsTheDriversFlipCountAndReportsWhenItStops) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            setenv("KQ_FLIP_LOG", "1", 1);
            install_freeze_sampler();
            kqgpu_flips.store(2500); // past the count after which a standstill is a freeze
            KqGpuInstallFaultHooks();
            std::thread{freeze_monitor}.detach();
            // The monitor logs at its first poll and reports the standstill 1.5 s later.
            SleepUntilSampled();
            std::fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0), "Flips: 2500 after 0 s(.|\n)*Freeze: no frame for");
}

} // namespace
