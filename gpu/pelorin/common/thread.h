// Host thread names and priorities, precise sleeps and the frame-pacing timer.
#pragma once

#include <chrono>
#include <pthread.h>
#include <string>

#include "common/types.h"

namespace Common {

enum class ThreadPriority : u32 {
    Low = 0,
    Normal = 1,
    High = 2,
    VeryHigh = 3,
    Critical = 4,
};

/// Does nothing on this host; kept for the present thread's call.
void SetCurrentThreadRealtime(std::chrono::nanoseconds period);

/// Sets the calling thread's scheduling priority (its nice value: Low 5, Normal 0, High -5,
/// VeryHigh -10, Critical -15). Raising it needs CAP_SYS_NICE; returns false when the host refused.
bool SetCurrentThreadPriority(ThreadPriority priority);

/// Names the calling thread (UTF-8). The kernel keeps at most 15 bytes (cut at a character
/// boundary); the full name is kept for GetCurrentThreadName.
void SetCurrentThreadName(const char* name);

/// Names another thread; only the kernel's 15-byte form is kept.
void SetThreadName(pthread_t thread, const char* name);

/// The calling thread's full name as last set by SetCurrentThreadName, else the kernel's name,
/// else "<unknown name>".
std::string GetCurrentThreadName();

/// One kernel sleep until `deadline` on the steady clock (absolute, without timer slack); with
/// `interruptible` a signal ends it early. True when the deadline was reached.
bool SleepUntil(std::chrono::steady_clock::time_point deadline, bool interruptible = false);

/// Sleeps until `deadline` on the steady clock: a kernel sleep to 0.5 ms before it, then a spin.
/// Returns the steady-clock time at return, never before the deadline.
std::chrono::steady_clock::time_point PreciseSleepUntil(std::chrono::steady_clock::time_point deadline);

/// One sleep of `duration`. With `interruptible`, a signal ends it early. Stores the time still left
/// (0 or below when the sleep completed) in `remaining` if given; returns true when it completed.
bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining = nullptr,
                   bool interruptible = false);

/// Paces a loop to a target period. Call Start at the top of each period and End at its bottom:
/// Start sleeps off what the previous periods still owe, so a short period is made up by the next
/// Start and a long one is paid back by later ones. Belongs to one thread.
class AccurateTimer {
public:
    explicit AccurateTimer(std::chrono::nanoseconds target_interval);

    void Start();
    void End();

    std::chrono::nanoseconds GetTotalWait() const {
        return total_wait;
    }

private:
    std::chrono::nanoseconds target_interval{};
    std::chrono::nanoseconds total_wait{};
    std::chrono::steady_clock::time_point start_time{};
};

} // namespace Common
