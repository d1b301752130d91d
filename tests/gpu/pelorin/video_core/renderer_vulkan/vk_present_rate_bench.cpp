// The presenter's cost per presented frame: one unchanged 640x360 display buffer re-presented
// as fast as the presenter allows in a 1280x720 window (FSR 1 on, RCAS off, overlay on), against
// vkcube's frame time in a window of the same size on the same driver, measured in the same run;
// then the same without FSR 1 (bilinear) and without the overlay, for what each pass costs.
// vkcube runs twice with different frame counts; the difference removes its start-up.
#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <vector>

#include "bench_main.h"
#include "shim/dellmast_settings.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "bench_needs.h"
#include "present_setup.h"

extern char** environ;

namespace vk_present_rate_bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr u32 WindowWidth = 1280, WindowHeight = 720;
constexpr u32 BufferWidth = 640, BufferHeight = 360;

/// Seconds vkcube takes for `frames` frames in a window of the bench's size, or a negative value
/// when it cannot run.
double VkcubeSeconds(int frames) {
    const std::string count = std::to_string(frames);
    const std::string width = std::to_string(WindowWidth);
    const std::string height = std::to_string(WindowHeight);
    std::vector<char*> argv{const_cast<char*>("vkcube"),        const_cast<char*>("--c"),
                            const_cast<char*>(count.c_str()),   const_cast<char*>("--width"),
                            const_cast<char*>(width.c_str()),   const_cast<char*>("--height"),
                            const_cast<char*>(height.c_str()),  nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "vkcube", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1.0;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1.0;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Milliseconds per vkcube frame: the best of three differences between a long and a short run.
double VkcubeFrameMs() {
    constexpr int Short = 60, Long = 360;
    double best = -1.0;
    for (int i = 0; i < 3; ++i) {
        const double a = VkcubeSeconds(Short);
        const double b = VkcubeSeconds(Long);
        if (a < 0 || b < 0) {
            return -1.0;
        }
        const double ms = (b - a) * 1000.0 / (Long - Short);
        best = best < 0 ? ms : std::min(best, ms);
    }
    return best;
}

} // namespace

KQ_BENCH_MAIN(vk_present_rate_bench) {
    KqBench::NeedDisplay();
    KqBench::NeedVulkan();
    constexpr int Frames = 120, Warmup = 20;
    PresentSetup::StartRuntime();
    KqSettings::Get().fsr1 = true;
    KqSettings::Get().sharpen = false;
    KqSettings::Get().show_fps = true;
    KqSettings::Get().frame_gen = KqSettings::FrameGenOff;
    Frontend::WindowSDL window{WindowWidth, WindowHeight, "Quenrow present rate bench"};
    auto presenter = std::make_unique<Vulkan::Presenter>(window, nullptr);

    const std::optional<PresentSetup::DisplayBuffer> buffer = PresentSetup::MapDisplayBuffer(BufferWidth, BufferHeight, 0xFF336699u);
    if (!buffer) {
        std::printf("present rate bench: cannot map guest memory\n");
        return 1;
    }
    const Libraries::VideoOut::BufferAttributeGroup& group = buffer->group;
    const VAddr address = buffer->address;
    presenter->RegisterVideoOutSurface(group, address);

    // The whole path first, then without one pass at a time: the differences are what each pass
    // costs per frame.
    struct Config {
        const char* name;
        bool fsr;
        bool overlay;
    };
    constexpr std::array<Config, 3> configs{{
        {"FSR 1 and overlay (the measured path)", true, true},
        {"bilinear instead of FSR 1, overlay", false, true},
        {"FSR 1, no overlay", true, false},
    }};
    std::array<double, configs.size()> config_ms{};
    for (size_t c = 0; c < configs.size(); ++c) {
        KqSettings::Get().fsr1 = configs[c].fsr;
        KqSettings::Get().show_fps = configs[c].overlay;
        std::vector<double> prepare_ms, present_ms;
        Clock::time_point first{};
        for (int i = 0; i < Frames + Warmup; ++i) {
            if (i == Warmup) {
                first = Clock::now();
            }
            const auto start = Clock::now();
            Vulkan::Frame* const frame = presenter->PrepareFrame(group, address);
            const auto prepared = Clock::now();
            presenter->Present(frame, false, true);
            if (i >= Warmup) {
                prepare_ms.push_back(std::chrono::duration<double, std::milli>(prepared - start).count());
                present_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - prepared).count());
            }
        }
        config_ms[c] = std::chrono::duration<double, std::milli>(Clock::now() - first).count() / Frames;
        std::sort(prepare_ms.begin(), prepare_ms.end());
        std::sort(present_ms.begin(), present_ms.end());
        std::printf("presenter, %s: %.2f ms per presented frame (%.1f FPS); median PrepareFrame %.2f ms, Present "
                    "%.2f ms\n",
                    configs[c].name, config_ms[c], 1000.0 / config_ms[c], prepare_ms[prepare_ms.size() / 2],
                    present_ms[present_ms.size() / 2]);
    }
    presenter.reset();
    const double frame_ms = config_ms[0];
    std::printf("presenter passes: FSR 1 over bilinear %.2f ms, overlay %.2f ms, the rest %.2f ms per frame\n",
                config_ms[0] - config_ms[1], config_ms[0] - config_ms[2],
                config_ms[0] - (config_ms[0] - config_ms[1]) - (config_ms[0] - config_ms[2]));

    const double cube_ms = VkcubeFrameMs();
    if (cube_ms <= 0) {
        std::printf("present rate: vkcube did not run; presenter %.2f ms per frame, no ratio\n", frame_ms);
        return 0;
    }
    std::printf("present rate: presenter %.2f ms per frame, vkcube %.2f ms: %.1fx vkcube's frame time (goal <= 2x)\n",
                frame_ms, cube_ms, frame_ms / cube_ms);
    return 0;
}

} // namespace vk_present_rate_bench
