// The present step's clock work against a clock of the test's own: sleeps and yields move it, so
// every time point is exact.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shim/dellmast_settings.h"
#include "video_core/renderer_vulkan/vk_frame_pacing.h"

namespace vk_frame_pacing_test {

using namespace std::chrono_literals;
using Vulkan::FramePacing;

// Runs FramePacing on a hand-driven clock: the fixture's now is what the pacer reads, a sleep
// moves it to the target and a yield moves it 10 us, so no real time passes. RunGameFrames plays a
// steady game by noting a frame, charging the present time and updating the limit. The tests then
// judge the pacer by its return values, by the clock, by the values it publishes in KqSettings and
// by the lines it prints. Those settings outlive a test, so the constructor resets the two that
// would carry a cap or count over.
class PacingTest : public testing::Test {
protected:
    PacingTest()
        : pacing{FramePacing::Timing{
              .now = [this] { return now; },
              .sleep_until =
                  [this](FramePacing::TimePoint t) {
                      // A sleep towards a time already past must not turn the clock back;
                      // otherwise it lands exactly on t, with no overshoot.
                      now = std::max(now, t);
                      ++sleeps;
                  },
              .yield = [this] { now += 10us; },
          }} {
        KqSettings::Values& settings = KqSettings::Get();
        settings.frame_gen_flip_limit = 0;
        settings.frame_gen_now = 0;
    }

    // Milliseconds from start, which a test may move to the beginning of the frame it is
    // measuring.
    double SinceStart(FramePacing::TimePoint t) const {
        return std::chrono::duration<double, std::milli>(t - start).count();
    }

    /// One game frame every `interval` for `seconds`, each presented in `present`.
    void RunGameFrames(double seconds, FramePacing::Clock::duration interval, const FramePacing::Display& display,
                       std::vector<u32>& limits, FramePacing::Clock::duration present = 1ms) {
        const auto end = now + std::chrono::duration_cast<FramePacing::Clock::duration>(
                                   std::chrono::duration<double>(seconds));
        while (now < end) {
            pacing.NoteGameFrame(now);
            // Taken before the present time is added, so the game rate stays at interval whatever
            // presenting costs. present must not exceed interval, or the clock would step back at
            // the end of the pass.
            const auto frame_start = now;
            now += present;
            pacing.UpdateFrameGenLimit(true, std::chrono::duration<double, std::milli>(present).count(), display);
            // Records changes only: {0, 1, 2, 3} therefore means three single raises with no drop
            // between them, however many frames ran.
            if (limits.empty() || limits.back() != pacing.FrameGenLimit()) {
                limits.push_back(pacing.FrameGenLimit());
            }
            now = frame_start + interval;
        }
    }

    // Members are initialised in this order, so the clock has its value before start copies it and
    // before pacing, whose callbacks read it. Starting 1000 s after the epoch makes an interval
    // measured from a default time point far too long to be a game frame.
    FramePacing::TimePoint now = FramePacing::TimePoint{} + 1000s;
    FramePacing::TimePoint start = now;
    int sleeps = 0;
    FramePacing pacing;
};

TEST_F(PacingTest, InBetweenPicturesAreSpreadOverTheGameInterval) {
    struct Case {
        u32 generated;
        std::vector<double> at; // the in-between pictures, then the frame's own
    };
    // The interval is divided by the generated pictures plus the frame's own: 33.3 / 4 = 8.325 ms
    // for three, 33.3 / 2 = 16.65 ms for one.
    const Case cases[] = {
        {3, {0.0, 8.325, 16.65, 24.975}},
        {1, {0.0, 16.65}},
    };
    for (const Case& c : cases) {
        start = now;
        std::vector<double> at;
        const u32 shown = pacing.PresentInBetween(
            start, 33.3, c.generated, [] { return true; }, [&](u32) { at.push_back(SinceStart(now)); });
        // PresentInBetween returns when the frame's own picture is due, so the time after the call
        // is the last entry: three generated pictures give four times.
        at.push_back(SinceStart(now));
        EXPECT_EQ(shown, c.generated);
        EXPECT_LE(pacing.LastPlacementError(), 10us) << "each picture at its place";
        ASSERT_EQ(at.size(), c.at.size());
        for (std::size_t i = 0; i < at.size(); ++i) {
            // The yield step of the test clock is the only slack.
            EXPECT_NEAR(at[i], c.at[i], 0.011) << c.generated << " pictures, #" << i;
        }
        now += 100ms;
    }
}

TEST_F(PacingTest, NoFreeFrameSkipsTheInBetweenPictures) {
    int presented = 0;
    EXPECT_EQ(pacing.PresentInBetween(now, 33.3, 3, [] { return false; }, [&](u32) { ++presented; }), 0u);
    EXPECT_EQ(presented, 0);
    EXPECT_EQ(now, start) << "nor is the frame held back";
    // The queue empties after the first picture: the rest are dropped and nothing waits.
    int calls = 0;
    // The callback is true on its first call alone. The first picture is due at once, so the clock
    // must still read start after the other two are dropped.
    EXPECT_EQ(pacing.PresentInBetween(now, 33.3, 3, [&] { return calls++ == 0; }, [&](u32) { ++presented; }), 1u);
    EXPECT_EQ(presented, 1);
    EXPECT_EQ(now, start);
}

TEST_F(PacingTest, WaitsSleepToTheMarginThenYield) {
    // One sleep covers the bulk of the wait and 10 us yields the rest, so the overshoot stays
    // below two yield steps.
    pacing.WaitUntil(now + 10ms);
    EXPECT_EQ(sleeps, 1);
    EXPECT_GE(now, start + 10ms);
    EXPECT_LT(now, start + 10ms + 20us);
    const auto mark = now;
    pacing.WaitUntil(now + 1ms); // within the margin: yields only
    EXPECT_EQ(sleeps, 1);
    EXPECT_GE(now, mark + 1ms);
}

TEST_F(PacingTest, GameFrameIntervalFollowsPlausibleIntervalsOnly) {
    pacing.NoteGameFrame(now); // the first frame: the interval since the epoch is ignored
    EXPECT_DOUBLE_EQ(pacing.GameFrameMs(), 16.7);
    now += 150ms;
    pacing.NoteGameFrame(now);
    EXPECT_DOUBLE_EQ(pacing.GameFrameMs(), 16.7) << "a hitch";
    // Measured from the hitch frame: a rejected interval still moves the reference, or this one
    // would count as 170 ms and be rejected too. The result fits a tenth of the new interval
    // blended in: 16.7 + 0.1 * (20 - 16.7) = 17.03.
    now += 20ms;
    pacing.NoteGameFrame(now);
    EXPECT_NEAR(pacing.GameFrameMs(), 17.03, 1e-9);
    now += 1ms;
    pacing.NoteGameFrame(now);
    EXPECT_NEAR(pacing.GameFrameMs(), 17.03, 1e-9) << "1 ms is not a game frame";
}

TEST_F(PacingTest, FittingAFastDisplayRaisesTheLimitOneStepPerTwoWindows) {
    std::vector<u32> limits;
    const std::string out = [&] {
        testing::internal::CaptureStdout();
        // At 30 FPS three generated pictures plus the game's own need 120 Hz, which 144 Hz can
        // show. The 8.5 s are long enough for all three raises.
        RunGameFrames(8.5, 33333us, {.hz = 144, .fifo = false, .fit_display = true, .wanted_count = 3}, limits);
        return testing::internal::GetCapturedStdout();
    }();
    EXPECT_EQ(limits, (std::vector<u32>{0, 1, 2, 3}));
    EXPECT_NE(out.find("Frame generation: 1 generated per game frame (display 144 Hz, game 30 FPS)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Frame generation: 3 generated per game frame"), std::string::npos) << out;
    EXPECT_EQ(KqSettings::Get().frame_gen_now.load(), 3);
    EXPECT_EQ(KqSettings::Get().frame_gen_display_hz.load(), 144);
}

TEST_F(PacingTest, ADisplayWithoutRoomStaysAtZero) {
    std::vector<u32> limits;
    // At 60 FPS on 60 Hz even one generated picture would need 120 Hz, so the limit never leaves
    // 0.
    RunGameFrames(6.5, 16667us, {.hz = 60, .fifo = false, .fit_display = true, .wanted_count = 3}, limits);
    EXPECT_EQ(limits, (std::vector<u32>{0}));
}

TEST_F(PacingTest, WithoutFittingTheLimitIsThree) {
    std::vector<u32> limits;
    RunGameFrames(2, 16667us, {.hz = 60, .fifo = false, .fit_display = false, .wanted_count = 1}, limits);
    // Three from the first update on, although wanted_count is 1: without fitting, neither the
    // display rate nor the wanted count lowers the limit.
    EXPECT_EQ(limits, (std::vector<u32>{3}));
    EXPECT_EQ(KqSettings::Get().frame_gen_flip_limit.load(), 0);
    pacing.UpdateFrameGenLimit(false, 1.0, {.hz = 60, .fifo = false, .fit_display = false, .wanted_count = 1});
    EXPECT_EQ(pacing.FrameGenLimit(), 0u) << "off";
    EXPECT_EQ(KqSettings::Get().frame_gen_now.load(), 0);
}

TEST_F(PacingTest, FifoCapsTheGameSoItsFramesAndTheGeneratedOnesFit) {
    std::vector<u32> limits;
    testing::internal::CaptureStdout();
    RunGameFrames(2, 16667us, {.hz = 60, .fifo = true, .fit_display = true, .wanted_count = 1}, limits);
    const std::string out = testing::internal::GetCapturedStdout();
    // 60 Hz shared by one game frame and one generated frame leaves 60 / (1 + 1) = 30 FPS for the
    // game.
    EXPECT_EQ(KqSettings::Get().frame_gen_flip_limit.load(), 30);
    const std::string line = "Frame generation: V-Sync (FIFO) at 60 Hz: the game is capped at 30 FPS so its frames "
                             "and the generated ones fit\n";
    const std::size_t first = out.find(line);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << "printed once";
}

TEST_F(PacingTest, SlowPresentsPauseGenerationForLongerEachTime) {
    // Every present takes 1.2 times the interval: present_busy passes 0.97 at the 16th sample.
    const FramePacing::Display display{.hz = 60, .fifo = false, .fit_display = false, .wanted_count = 1};
    const double interval = pacing.GameFrameMs();
    int frames = 0;
    testing::internal::CaptureStdout();
    // The second condition forces a first update, since a limit of 0 before it would not mean a
    // pause.
    while (pacing.FrameGenLimit() != 0 || frames == 0) {
        pacing.UpdateFrameGenLimit(true, interval * 1.2, display);
        ++frames;
        ASSERT_LT(frames, 100);
    }
    std::string out = testing::internal::GetCapturedStdout();
    // Fits a tenth of each sample blended in from zero, 1.2 * (1 - 0.9^n): 0.953 after 15 samples,
    // 0.978 after 16.
    EXPECT_EQ(frames, 16);
    EXPECT_NE(out.find("Frame generation: paused for 5 s, presenting does not keep up (20.0 of 16.7 ms per game "
                       "frame; FIFO present mode or a slower display?)\n"),
              std::string::npos)
        << out;

    // Pauses that follow each other within a minute double up to 120 s.
    std::vector<int> holds;
    for (int pause = 0; pause < 6; ++pause) {
        // Wait out the pause, then generation resumes and slow presents pause it again.
        testing::internal::CaptureStdout();
        // 200 steps of 1 s outlast the longest pause of 120 s and the 16 or so samples that bring
        // on the next one.
        for (int i = 0; i < 200 && holds.size() == static_cast<std::size_t>(pause); ++i) {
            now += 1s;
            pacing.UpdateFrameGenLimit(true, interval * 1.2, display);
            // The capture is restarted at each step so that out holds one update's output; sscanf
            // matches from the start of the string and would miss a line behind earlier text.
            out = testing::internal::GetCapturedStdout();
            testing::internal::CaptureStdout();
            int hold = 0;
            if (std::sscanf(out.c_str(), "Frame generation: paused for %d s", &hold) == 1) {
                holds.push_back(hold);
            }
        }
        testing::internal::GetCapturedStdout();
    }
    // The first pause of 5 s came before this loop. An 80 s pause is still followed by a longer
    // one, so the minute counts from a pause's end, not its start; 160 is cut to 120.
    EXPECT_EQ(holds, (std::vector<int>{10, 20, 40, 80, 120, 120}));
    // A minute without a pause starts again at 5 s.
    now += 200s;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 40; ++i) {
        now += 1s;
        pacing.UpdateFrameGenLimit(true, interval * 1.2, display);
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("paused for 5 s"), std::string::npos) << out;
}

} // namespace vk_frame_pacing_test
