// The freeze monitor's flip count is the video-out driver's: the bridge hands it over with the
// fault hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "core/libraries/videoout/driver.h"
#include "probe_freeze.h"
#include "shim/kqgpu_host.h"

namespace {

TEST(FlipCount, TheFreezeMonitorLogsTheDriversFlipCountAndReportsWhenItStops) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            setenv("KQ_FLIP_LOG", "1", 1);
            install_freeze_sampler();
            kqgpu_flips.store(2500); // past the count after which a standstill is a freeze
            KqGpuInstallFaultHooks();
            std::thread{freeze_monitor}.detach();
            // The monitor logs at its first poll; a generous wait for a loaded machine.
            std::this_thread::sleep_for(std::chrono::seconds{5});
            std::fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0), "Flips: 2500 after 0 s(.|\n)*Freeze: no frame for");
}

} // namespace
