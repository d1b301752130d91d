// Scene g of the scene guest program (a game's 1920x1080 frame: textured scene, camera pan, moving
// object, UI) through the real executable on this machine's Vulkan driver, in each upscaler mode of
// the scene's tests (scene_upscale.cpp), without the validation layers: the time a frame takes
// against the upscaler off. Each mode runs with 4 and with 20 frames, twice each; the difference of
// the faster run of each over the 16 frames between them leaves start-up and exit out. One line
// each: milliseconds a frame, and the ratio to off (above 1: slower).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_main.h"
#include "bench_needs.h"
#include "kq_test_paths.h"
#include "scene_upscale.h"

namespace scene_upscale_bench {

namespace {

using Clock = std::chrono::steady_clock;

/// The folder the runs go to, in the build tree.
std::string Root() {
    const std::string root = std::string(KQ_BINARY_DIR) + "/bench/scene_upscale";
    std::filesystem::create_directories(root);
    return root;
}

/// Seconds a run of `frames` frames of `mode` takes, or a negative value when it fails.
double RunSeconds(const SceneUpscale::Mode& mode, int frames) {
    const auto start = Clock::now();
    const SceneRun::Run run =
        SceneUpscale::RunMode(KQ_SCENE_BOOT, mode, frames,
                              {{"KQ_VK_VALIDATION", "0"}, {"KQ_VK_VALIDATION_SYNC", "0"}}, Root());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (run.result.status != 0) {
        std::printf("scene g %s, %d frames: status %d\n%s%s\n", mode.name, frames, run.result.status,
                    run.result.out.c_str(), run.result.err.c_str());
        return -1.0;
    }
    return seconds;
}

} // namespace

KQ_BENCH_MAIN(scene_upscale_bench) {
    KqBench::NeedDisplay();
    KqBench::NeedVulkan();
    constexpr int Short = 4, Long = 20, Runs = 2;
    double off_ms = 0.0;
    bool failed = false;
    for (const SceneUpscale::Mode& mode : SceneUpscale::Modes()) {
        double short_run = 1e9, long_run = 1e9;
        for (int run = 0; run < Runs; ++run) {
            short_run = std::min(short_run, RunSeconds(mode, Short));
            long_run = std::min(long_run, RunSeconds(mode, Long));
        }
        if (short_run < 0.0 || long_run < 0.0) {
            failed = true;
            continue;
        }
        const double ms = (long_run - short_run) * 1000.0 / (Long - Short);
        if (std::string(mode.name) == "off") {
            off_ms = ms;
        }
        std::printf("scene g %-14s %ux%u: %7.1f ms a frame, %.2f of off\n", mode.name, mode.width, mode.height, ms,
                    off_ms > 0.0 ? ms / off_ms : 0.0);
        std::fflush(stdout);
    }
    return failed ? 1 : 0;
}

} // namespace scene_upscale_bench
