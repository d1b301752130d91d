// The present step's clock work: the averaged game-frame interval, the placement of in-between
// pictures over it, the limit on generated pictures per game frame (with its pauses and the FIFO
// flip cap) and the optional pacing line.
//
// Threads: the present thread only, except `GameFrameMs` and `FrameGenLimit`, which preparation
// reads from the GPU command thread (atomics). The clock is injected so that tests can drive it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "common/types.h"

namespace Vulkan {

class FramePacing {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    /// The time source and the two ways of passing time; defaults are the steady clock, the
    /// common absolute sleep (`Common::SleepUntil`) and `sched_yield`.
    struct Timing {
        std::function<TimePoint()> now;
        std::function<void(TimePoint)> sleep_until;
        std::function<void()> yield;
    };
    /// What the limit depends on besides the clock, read by the caller at each game frame.
    struct Display {
        u32 hz;            // the display refresh rate
        bool fifo;         // the present mode waits for vertical blank
        bool fit_display;  // the `frame_gen_fit_display` setting
        u32 wanted_count;  // generated pictures per game frame the settings want
    };

    /// Remaining time below which a wait yields instead of sleeping.
    static constexpr Clock::duration SleepMargin = std::chrono::microseconds{1500};

    FramePacing();
    explicit FramePacing(Timing timing);

    /// Replaces the time source and the ways of passing time; tests only, before the first present.
    void SetTimingForTests(Timing timing_) {
        timing = std::move(timing_);
    }

    TimePoint Now() const {
        return timing.now();
    }
    /// Sleeps to `SleepMargin` before `t`, then yields until it has come.
    void WaitUntil(TimePoint t) const;

    /// A game frame's present started at `start`: follows the interval since the previous one with
    /// weight 0.1 when it lies strictly between 1 and 100 ms.
    void NoteGameFrame(TimePoint start);
    double GameFrameMs() const {
        return game_frame_ms.load(std::memory_order_relaxed);
    }
    u32 FrameGenLimit() const {
        return frame_gen_limit.load(std::memory_order_relaxed);
    }

    /// Shows `generated` in-between pictures spread evenly over `interval_ms` from `start`:
    /// `present(i)` at start + step × i, stopping before a later picture when `frames_free` says
    /// no frame is free for preparation, then waits for the own picture's place while one is.
    /// Returns how many were shown. Nothing happens when none is free at the start.
    u32 PresentInBetween(TimePoint start, double interval_ms, u32 generated, const std::function<bool()>& frames_free,
                         const std::function<void(u32)>& present);
    /// How late the latest in-between picture of the last `PresentInBetween` was handed over.
    Clock::duration LastPlacementError() const {
        return last_placement_error;
    }

    /// After a presented game frame: adapts the generated-picture limit, pauses generation when
    /// presenting takes the whole interval, and publishes the settings record's `game_fps`,
    /// `frame_gen_now`, `frame_gen_display_hz` and `frame_gen_flip_limit`. Prints the pause, the
    /// limit change (when fitting the display) and the FIFO cap change on standard output.
    void UpdateFrameGenLimit(bool wanted, double present_ms, const Display& display);

    /// With `KQ_FPS_LOG`: counts one presented game frame and prints the pacing line every 5 s.
    void NotePacingLine(TimePoint start, TimePoint presented_generated, u32 made, u32 shown);

private:
    Timing timing;
    TimePoint last_game_present{};
    std::atomic<double> game_frame_ms{16.7};
    std::atomic<u32> frame_gen_limit{0};
    double present_busy = 0.0;
    int frame_gen_hold_seconds = 5;
    TimePoint frame_gen_hold_until{};
    TimePoint limit_window{};
    u32 limit_frames = 0;
    u32 limit_up_seconds = 0;
    Clock::duration last_placement_error{};

    // The pacing line.
    bool log_started = false;
    TimePoint log_window{};
    u32 log_frames = 0, log_made = 0, log_shown = 0;
    double log_busy_ms = 0.0, log_present_ms = 0.0;
};

} // namespace Vulkan
