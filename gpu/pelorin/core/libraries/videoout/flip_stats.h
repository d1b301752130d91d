// Per-flip diagnostics of the present thread: the hitch detector, or, with KQ_FRAME_STATS, the
// frame statistics over the process-wide KqStats counters. Every object belongs to the present
// thread; the counters it reads are atomics that other threads add to.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/types.h"

namespace Libraries::VideoOut {

/// Reports frames much slower than the usual one, with what the GPU side did meanwhile. The usual
/// frame time is the median of the last `Window` frames, every frame counted (a hitch too), so it
/// follows what the device really keeps: a device that draws every frame in 150 ms reports only
/// the frames far slower than that.
class HitchDetector {
public:
    static constexpr u32 MaxLines = 200;
    static constexpr std::size_t Window = 31;

    struct Counters {
        u64 compiles = 0;
        u64 compile_ns = 0;
        u64 images = 0;
        u64 upload_bytes = 0;
    };
    /// The compile, image and upload counters now.
    static Counters Read();

    /// One frame of `frame_ms` with the counters `now`: prints a hitch line on standard output
    /// and returns true for a frame of 50 ms or more and at least 3x the usual one (at most
    /// MaxLines times), then counts the frame into the usual frame time. The first frame has no
    /// usual one to compare with and only starts the record.
    bool OnFrame(double frame_ms, const Counters& now);
    /// Takes `now` as the counters of the previous frame, without a frame time.
    void Restart(const Counters& now) { previous = now; }
    /// The median of the frames recorded (the lower of the middle two for an even count); 0
    /// before the first.
    double Usual() const;
    u32 Lines() const { return lines; }

private:
    std::array<double, Window> recent{}; // a ring of the last frame times
    std::size_t recorded = 0;            // frames recorded, at most Window
    std::size_t next = 0;                // the ring's slot for the next frame
    u32 lines = 0;
    Counters previous{};
};

/// The frame-pacing figures of a list of flip intervals (ms).
struct PacingSummary {
    double median;
    double stddev;
    double min;
    double p1;
    double p99;
    u32 slow; // intervals above 1.5x the median
};
/// None for two intervals or fewer.
std::optional<PacingSummary> SummarisePacing(std::vector<double> intervals);

class FlipStats {
public:
    using Clock = std::chrono::steady_clock;

    /// Reads KQ_FRAME_STATS ('1', 't' or 'y': statistics, else the hitch detector).
    FlipStats();

    /// One flip at `now`. The first flip only starts the clock.
    void OnFlip(Clock::time_point now = Clock::now());

private:
    void FrameStatistics(Clock::time_point now, double frame_ms);
    void PrintWindow(Clock::time_point now);

    const bool statistics;
    std::optional<Clock::time_point> previous_flip;
    HitchDetector hitch;

    // Frame statistics.
    Clock::time_point window_start;
    u32 window_frames = 0;
    double worst = 0;
    std::vector<double> intervals;
    u64 previous_gpu_time = 0;
    std::vector<u64> previous; // the counters of the statistics lines at the previous flip
    u64 window_draws = 0;      // draws and GPU-thread time at the window's previous print
    u64 window_gpu_us = 0;
};

} // namespace Libraries::VideoOut
