/*
 * Measures the game's frame interval, places generated pictures inside it and decides after each
 * game frame how many the next ones may have. Intervals between presents feed one smoothed value,
 * which then serves as the base for the published frame rate and for judging whether presenting
 * keeps up. The limit is the result of three stages in a fixed order: what the display has room
 * for, an override when that does not apply, and a pause that beats both. All clock reads and
 * waits go through the injected timing functions.
 */
#include "video_core/renderer_vulkan/vk_frame_pacing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <sched.h>

#include "common/thread.h"
#include "shim/dellmast_settings.h"

namespace Vulkan {

namespace {

double Ms(FramePacing::Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

bool FpsLogOn() {
    // Read once per process, so a later change of the variable has no effect.
    static const bool on = [] {
        const char* value = std::getenv("KQ_FPS_LOG");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

} // namespace

FramePacing::FramePacing()
    : FramePacing(Timing{
          .now = [] { return Clock::now(); },
          .sleep_until = [](TimePoint t) { Common::SleepUntil(t); },
          .yield = [] { sched_yield(); },
      }) {}

FramePacing::FramePacing(Timing timing_) : timing{std::move(timing_)} {}

void FramePacing::WaitUntil(TimePoint t) const {
    // For a target 10 ms ahead this sleeps 8.5 ms and yields for the rest, which absorbs a late
    // wake-up. A target already past returns at once.
    if (t - timing.now() > SleepMargin) {
        timing.sleep_until(t - SleepMargin);
    }
    while (timing.now() < t) {
        timing.yield();
    }
}

void FramePacing::NoteGameFrame(TimePoint start) {
    const double ms = Ms(start - last_game_present);
    // Outliers, such as the first call or a pause, stay out of the average, yet the reference time
    // below still moves, so the next frame measures a normal interval again. A 26.7 ms sample
    // turns an average of 16.7 into 17.7.
    if (ms > 1.0 && ms < 100.0) {
        const double old = game_frame_ms.load(std::memory_order_relaxed);
        game_frame_ms.store(old + (ms - old) * 0.1, std::memory_order_relaxed);
    }
    last_game_present = start;
}

u32 FramePacing::PresentInBetween(TimePoint start, double interval_ms, u32 generated,
                                  const std::function<bool()>& frames_free,
                                  const std::function<void(u32)>& present) {
    last_placement_error = {};
    if (generated == 0 || !frames_free()) {
        return 0;
    }
    // With 30 ms and two generated pictures the step is 10 ms: pictures at 0 and 10 ms, the game's
    // own at 20 ms.
    const auto step = std::chrono::nanoseconds{static_cast<s64>(interval_ms / (generated + 1) * 1e6)};
    u32 shown = 0;
    for (u32 i = 0; i < generated; ++i) {
        if (i > 0) {
            if (!frames_free()) {
                break;
            }
            WaitUntil(start + step * i);
        }
        // Taken before present(i), so the time spent presenting does not count as lateness.
        last_placement_error = std::max(last_placement_error, timing.now() - (start + step * i));
        present(i);
        shown = i + 1;
    }
    if (frames_free()) {
        // Counts from the pictures shown, not those asked for, so an early stop leaves no hole
        // where the dropped ones would have been.
        WaitUntil(start + step * shown);
    }
    return shown;
}

void FramePacing::UpdateFrameGenLimit(bool wanted, double present_ms, const Display& display) {
    KqSettings::Values& settings = KqSettings::Get();
    const double interval = game_frame_ms.load(std::memory_order_relaxed);
    settings.game_fps.store(static_cast<float>(1000.0 / interval));
    if (!wanted) {
        frame_gen_limit.store(0, std::memory_order_relaxed);
        settings.frame_gen_now.store(0);
        settings.frame_gen_flip_limit.store(0);
        present_busy = 0.0;
        return;
    }
    const u32 hz = display.hz;
    const TimePoint now = timing.now();
    const u32 before = frame_gen_limit.load(std::memory_order_relaxed);
    u32 limit = before;

    ++limit_frames;
    const double window_s = Ms(now - limit_window) / 1000.0;
    if (window_s >= 1.0) {
        const u32 frames = limit_frames;
        limit_window = now;
        limit_frames = 0;
        // A longer window (after a pause) only restarts the measurement.
        if (window_s < 2.0) {
            // At 120 Hz, 40 game frames in one second give 3: room for the game's frame and two
            // generated ones.
            const double ratio = window_s * hz / frames; // display refreshes per game frame
            // Lowering is immediate, raising needs two windows in a row, so the limit does not
            // flicker at a boundary. With a limit of 2, a ratio of 2.5 is below 2.7 and drops it
            // to 1; going back needs 2.85 twice.
            if (before > 0 && ratio < (before + 1) * 0.9) {
                while (limit > 0 && (limit + 1) * 0.9 > ratio) {
                    --limit;
                }
                limit_up_seconds = 0;
            } else if (before <= 2 && ratio >= (before + 2) * 0.95) {
                if (++limit_up_seconds == 2) {
                    limit = before + 1;
                    limit_up_seconds = 0;
                }
            } else {
                limit_up_seconds = 0;
            }
        }
    }
    // The measured limit applies only when fitting the display without waiting for vblank.
    if (!display.fit_display || display.fifo) {
        limit = 3;
    }

    // The 1.2 cap keeps one long present from causing a pause: from zero, even presents at the cap
    // need 16 frames to pass 0.97.
    present_busy += (std::min(1.2, present_ms / interval) - present_busy) * 0.1;
    if (before != 0 && present_busy > 0.97) {
        // A pause that begins within a minute of the previous one's end lasts twice as long, up to
        // 120 s.
        const int hold = now - frame_gen_hold_until > std::chrono::seconds{60}
                             ? 5
                             : std::min(2 * frame_gen_hold_seconds, 120);
        frame_gen_hold_seconds = hold;
        frame_gen_hold_until = now + std::chrono::seconds{hold};
        std::printf("Frame generation: paused for %d s, presenting does not keep up (%.1f of %.1f ms per game "
                    "frame; FIFO present mode or a slower display?)\n",
                    hold, present_ms, interval);
        std::fflush(stdout);
        present_busy = 0.0;
    }
    // Must come after the override to 3 above, or a pause would have no effect there.
    if (now < frame_gen_hold_until) {
        limit = 0;
    }
    if (limit != before && display.fit_display) {
        std::printf("Frame generation: %u generated per game frame (display %u Hz, game %.0f FPS)\n", limit, hz,
                    1000.0 / interval);
        std::fflush(stdout);
    }

    if (display.fifo && limit != 0 && display.wanted_count != 0) {
        const u32 count = std::min(limit, display.wanted_count);
        // At 60 Hz with one generated picture the game may flip 30 times a second, leaving every
        // second refresh for the generated one.
        const int flip_limit = static_cast<int>(hz / (count + 1));
        if (settings.frame_gen_flip_limit.exchange(flip_limit) != flip_limit && count + 1 <= hz) {
            std::printf("Frame generation: V-Sync (FIFO) at %u Hz: the game is capped at %d FPS so its frames and "
                        "the generated ones fit\n",
                        hz, flip_limit);
            std::fflush(stdout);
        }
    } else {
        settings.frame_gen_flip_limit.store(0);
    }

    frame_gen_limit.store(limit, std::memory_order_relaxed);
    settings.frame_gen_now.store(static_cast<int>(limit));
    settings.frame_gen_display_hz.store(static_cast<int>(hz));
}

void FramePacing::NotePacingLine(TimePoint start, TimePoint presented_generated, u32 made, u32 shown) {
    if (!FpsLogOn()) {
        return;
    }
    if (!log_started) {
        log_started = true;
        log_window = start;
    }
    ++log_frames;
    log_made += made;
    log_shown += shown;
    const TimePoint end = timing.now();
    // Both times end here: the first covers the whole present step, the second only what follows
    // the generated pictures.
    log_busy_ms += Ms(end - start);
    log_present_ms += Ms(end - presented_generated);
    const double elapsed = Ms(end - log_window) / 1000.0;
    if (elapsed >= 5.0) {
        std::printf("Frame generation pacing: %.1f game frames/s, %u generated, %u shown, Present %.2f ms/frame "
                    "(last image %.2f ms), interval %.2f ms\n",
                    log_frames / elapsed, log_made, log_shown, log_busy_ms / log_frames, log_present_ms / log_frames,
                    GameFrameMs());
        std::fflush(stdout);
        log_window = end;
        log_frames = log_made = log_shown = 0;
        log_busy_ms = log_present_ms = 0.0;
    }
}

} // namespace Vulkan
