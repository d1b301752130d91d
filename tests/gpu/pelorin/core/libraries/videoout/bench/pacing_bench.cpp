// The video-out driver's pacing: how far the measured vblank periods stray from 1 / KQ_VBLANK_HZ
// (the present thread's own process-time stamps of consecutive vblanks), and how long a flip
// takes to reach the presenter's job on the swap thread (a spinning thread stamps the flip when
// the flip counter moves; the presenter stamps the job). Prints ratios to the vblank period.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "core/libraries/videoout/driver.h"
#include "shim/core/emulator_settings.h"
#include "../recording_presenter.h"
#include "video_core/amdgpu/liverpool.h"

namespace pacing_bench {

namespace {

using Clock = std::chrono::steady_clock;
using Libraries::VideoOut::BufferAttribute;

// Takes a copy, so sorting leaves the caller's order alone. With 300 values, p50 reads index 150
// and p99 index 297; the clamp matters at 100 percent, where 300 becomes 299. The vector must not
// be empty, or size() - 1 wraps.
double Percentile(std::vector<double> values, u32 percent) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() * percent / 100, values.size() - 1)];
}

} // namespace

KQ_BENCH_MAIN(videoout_pacing_bench) {
    constexpr u32 Periods = 300;
    constexpr u32 Flips = 100;
    AmdGpu::Liverpool gpu{AmdGpu::Liverpool::Options{.start_thread = false}};
    VideoOutTest::RecordingPresenter presenter;
    std::atomic<u64> presents{0};
    std::atomic<s64> present_ns{0};
    // Stores the stamp before raising the counter, so a thread that sees the new count also sees
    // its stamp. Presents without a game frame are left out, since they answer no flip. The
    // observer is set before the driver that uses the presenter is built.
    presenter.observer = [&](const VideoOutTest::RecordingPresenter::Call& call) {
        if (call.kind == VideoOutTest::RecordingPresenter::Call::Kind::Present && call.game_frame) {
            present_ns.store(Clock::now().time_since_epoch().count());
            presents.fetch_add(1);
        }
    };
    Libraries::VideoOut::VideoOutDriver driver{1920, 1080, presenter, gpu};
    auto* port = driver.GetPort(Libraries::VideoOut::MainPortHandle);
    driver.Open(nullptr);
    // The buffers lie 0x80'0000 bytes apart, or 8,388,608, which leaves room for a 1920 x 1080
    // frame of 4 bytes a pixel (8,294,400).
    const VAddr buffers[] = {0x10'0000'0000ull, 0x10'0080'0000ull};
    const BufferAttribute attribute{.pixel_format = Libraries::VideoOut::PixelFormat::A8R8G8B8Srgb,
                                    .tiling_mode = Libraries::VideoOut::TilingMode::Tile,
                                    .aspect_ratio = 0,
                                    .width = 1920,
                                    .height = 1080,
                                    .pitch_in_pixel = 1920,
                                    .option = 0,
                                    .reserved0 = 0,
                                    .reserved1 = 0};
    driver.RegisterBuffers(port, 0, buffers, 2, &attribute);

    // In microseconds, the unit of the driver's process-time stamps; 60 Hz would give 16,666.7.
    const double period_us = 1e6 / EmulatorSettingsImpl::GetVblankFrequency();
    std::vector<double> errors_us;
    {
        std::unique_lock lock{port->vo_mutex};
        u64 count = port->vblank_status.count;
        u64 stamp = port->vblank_status.process_time;
        while (errors_us.size() < Periods) {
            port->vblank_cv.wait(lock, [&] { return port->vblank_status.count != count; });
            const u64 now_count = port->vblank_status.count;
            const u64 now_stamp = port->vblank_status.process_time;
            // If this thread wakes late and the count goes from 10 to 12, the gap covers two
            // periods and would look like a huge error. Such a sample is dropped, and the loop
            // runs on until it has 300 good ones.
            if (now_count == count + 1) {
                errors_us.push_back(std::abs(static_cast<double>(now_stamp - stamp) - period_us));
            }
            count = now_count;
            stamp = now_stamp;
        }
    }

    std::vector<double> latencies_us;
    for (u32 i = 0; i < Flips; ++i) {
        // Both counters are read before the flip is submitted. Read afterwards, they might already
        // include it, and the loops below would wait for a change that never comes.
        const u64 flips_before = kqgpu_flips.load();
        const u64 presents_before = presents.load();
        driver.SubmitFlip(port, static_cast<s32>(i % 2), i, true);
        // Spins without yielding, so that the stamp is taken as soon as the counter moves.
        while (kqgpu_flips.load() == flips_before) {
        }
        const s64 flipped = Clock::now().time_since_epoch().count();
        // Yielding costs no accuracy here, because the presenter has stamped its own time. Waiting
        // for the job also keeps one flip in flight at a time.
        while (presents.load() == presents_before) {
            std::this_thread::yield();
        }
        // The difference is signed, so a job stamped before this thread noticed the flip gives a
        // small negative latency and not a huge one.
        latencies_us.push_back(static_cast<double>(present_ns.load() - flipped) / 1e3);
    }

    const double p50 = Percentile(errors_us, 50);
    const double p99 = Percentile(errors_us, 99);
    std::printf("vblank %u Hz: period error p50 %.1f us (%.4f of the period), p99 %.1f us (%.4f)\n",
                EmulatorSettingsImpl::GetVblankFrequency(), p50, p50 / period_us, p99, p99 / period_us);
    const double l50 = Percentile(latencies_us, 50);
    const double l99 = Percentile(latencies_us, 99);
    std::printf("flip to presenter job: p50 %.1f us (%.4f of the period), p99 %.1f us (%.4f)\n", l50, l50 / period_us,
                l99, l99 / period_us);
    return 0;
}

} // namespace pacing_bench
