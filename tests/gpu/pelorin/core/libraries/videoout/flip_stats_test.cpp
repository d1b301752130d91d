// The per-flip diagnostics, fed frame times directly.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <cstdlib>
#include <ctime>

#include "core/libraries/videoout/flip_stats.h"
#include "shim/kq_stats.h"

namespace {

using Libraries::VideoOut::FlipStats;
using Libraries::VideoOut::HitchDetector;
using Libraries::VideoOut::SummarisePacing;

size_t CountLines(const std::string& text, const std::string& prefix) {
    size_t n = 0;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        ++n;
    }
    return n;
}

TEST(HitchDetector, SlowFramesAreReportedWithWhatHappenedSinceTheLastFlipAndStopAt200) {
    HitchDetector hitch;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(hitch.OnFrame(400, {})) << "the first frame has no usual one to compare with";
    for (int i = 0; i < 30; ++i) {
        EXPECT_FALSE(hitch.OnFrame(16, {}));
    }
    EXPECT_DOUBLE_EQ(hitch.Usual(), 16.0);
    EXPECT_FALSE(hitch.OnFrame(49.9, {})) << "below 50 ms";
    hitch.Restart({});
    // 3 compiles of 40 ms, 2 images and 1.5 MB since the previous flip.
    EXPECT_TRUE(hitch.OnFrame(120, {.compiles = 3, .compile_ns = 40'000'000, .images = 2, .upload_bytes = 1'500'000}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Hitch: 120 ms frame (usual 16.0 ms): 3 shader compiles (40 ms), 2 new images, 1.5 MB uploaded\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(hitch.OnFrame(90, {.compiles = 4, .compile_ns = 50'000'000, .images = 2, .upload_bytes = 1'500'000}));
    const std::string second = testing::internal::GetCapturedStdout();
    EXPECT_NE(second.find("ms): 1 shader compiles (10 ms), 0 new images, 0.0 MB uploaded\n"), std::string::npos)
        << second;

    // One 400 ms frame in eleven keeps the usual at 16 ms: every one is reported, up to 200 lines.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 300 * 11; ++i) {
        hitch.OnFrame(i % 11 == 10 ? 400 : 16, {});
    }
    const std::string many = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountLines(many, "Hitch: 400 ms frame (usual 16.0 ms)"), HitchDetector::MaxLines - 2);
    EXPECT_EQ(hitch.Lines(), HitchDetector::MaxLines);
}

// On a slow device (lavapipe draws a frame in about 150 ms) only the real hitches are reported,
// and the usual frame time follows the device when it speeds up or slows down.
TEST(HitchDetector, TheUsualFrameTimeIsTheMedianOfWhatTheDeviceKeeps) {
    HitchDetector hitch;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 300; ++i) {
        const double ms = i == 100 || i == 180 || i == 250 ? 600.0 : 150.0 + (i * 7) % 21 - 10;
        hitch.OnFrame(ms, {});
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountLines(out, "Hitch: "), 3u) << out;
    EXPECT_EQ(CountLines(out, "Hitch: 600 ms frame (usual 1"), 3u) << out;
    EXPECT_GE(hitch.Usual(), 140.0);
    EXPECT_LE(hitch.Usual(), 160.0);

    // Faster now: once most of the last 31 frames are 16 ms, they are the usual frame, and a 60 ms
    // frame is a hitch again. Frames of 300 ms, as long as every frame is one, are not.
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < HitchDetector::Window / 2 + 1; ++i) {
        EXPECT_FALSE(hitch.OnFrame(16, {}));
    }
    EXPECT_DOUBLE_EQ(hitch.Usual(), 16.0);
    EXPECT_TRUE(hitch.OnFrame(60, {}));
    for (int i = 0; i < 300; ++i) {
        hitch.OnFrame(300, {});
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountLines(out, "Hitch: "), HitchDetector::Window / 2 + 2) << "the 60 ms frame, then 300 ms ones "
                                                                           "until they are the usual";
    EXPECT_DOUBLE_EQ(hitch.Usual(), 300.0);
}

TEST(FramePacing, SummaryOfTheIntervalsAndNoneForTwoOrFewer) {
    EXPECT_FALSE(SummarisePacing({}).has_value());
    EXPECT_FALSE(SummarisePacing({16, 17}).has_value());
    // 200 intervals: 196 of 16 ms, one of 8, three of 40. Sorted: 8, 16 x196, 40 x3.
    std::vector<double> intervals(196, 16.0);
    intervals.insert(intervals.begin() + 50, 8.0);
    intervals.insert(intervals.end(), {40.0, 40.0, 40.0});
    const auto summary = SummarisePacing(intervals);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->median, 16.0);
    EXPECT_EQ(summary->min, 8.0);
    EXPECT_EQ(summary->p1, 16.0) << "element 200 / 100 = 2";
    EXPECT_EQ(summary->p99, 40.0) << "element 198";
    EXPECT_EQ(summary->slow, 3u);
    double sum = 0, squares = 0;
    for (double v : intervals) {
        sum += v;
        squares += v * v;
    }
    const double mean = sum / 200;
    EXPECT_NEAR(summary->stddev, std::sqrt(squares / 200 - mean * mean), 1e-9);
    EXPECT_EQ(SummarisePacing({5, 5, 5})->stddev, 0.0) << "rounding never makes the root of a negative";
}

TEST(FrameStatistics, AStallIsDetailedAndEveryFiveSecondsTheWindowIsSummarised) {
    setenv("KQ_FRAME_STATS", "1", 1);
    FlipStats stats;
    unsetenv("KQ_FRAME_STATS");
    // The stall lines need the GPU thread's CPU clock; this thread's stands in.
    KqStats::gpu_thread_clock.store(CLOCK_THREAD_CPUTIME_ID);
    using namespace std::chrono_literals;
    auto now = FlipStats::Clock::time_point{} + 1000s;
    stats.OnFlip(now);
    testing::internal::CaptureStdout();
    // 16 ms frames with one of 50 ms, 10 draws each: the window closes at the 311th interval,
    // 5010 ms after the first flip.
    for (int i = 1; i <= 320; ++i) {
        KqStats::draws.fetch_add(10);
        now += i == 100 ? 50ms : 16ms;
        stats.OnFlip(now);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    KqStats::gpu_thread_clock.store(-1);
    EXPECT_EQ(CountLines(out, "Stall: "), 1u) << out;
    EXPECT_NE(out.find("Stall: 50.0 ms frame; GPU thread on CPU "), std::string::npos) << out;
    EXPECT_NE(out.find("       10 draws, 0 dispatches"), std::string::npos) << out;
    EXPECT_EQ(CountLines(out, "Frame stats: "), 1u);
    EXPECT_NE(out.find("Frame stats: 62.1 FPS, worst frame 50.0 ms"), std::string::npos) << out;
    EXPECT_NE(out.find(", 10 draws/frame,"), std::string::npos) << out;
    EXPECT_NE(out.find("GPU waits by site (ms/s, count/frame): eos-gds 0.0 0.0,"), std::string::npos);
    EXPECT_NE(out.find("Frame pacing: median 16.00 ms,"), std::string::npos) << out;
    EXPECT_NE(out.find("min 16.00 ms, p1 16.00 ms, p99 16.00 ms, 1 frames over 1.5x median\n"), std::string::npos)
        << out;
    EXPECT_EQ(CountLines(out, "Hitch: "), 0u) << "no hitch lines with statistics on";
}

} // namespace
