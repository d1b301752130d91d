/*
 * Names and prioritises host threads and sleeps on the steady clock, using Linux calls. The
 * sleeping functions rest on SleepUntil, which takes an absolute deadline: one adds a final spin
 * for precision, another reports the time left, and the timer turns its running balance into a
 * deadline. The timer expects Start and End to alternate, since End measures from the time Start
 * stored.
 */
#include "common/thread.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <immintrin.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Common {
namespace {

using Clock = std::chrono::steady_clock;

// libstdc++'s steady clock is CLOCK_MONOTONIC, so its time points are the kernel's absolute times.
static_assert(Clock::is_steady);

// A time at or before the clock's epoch becomes zero, since a negative timespec would be rejected;
// an absolute sleep until zero returns at once.
timespec ToTimespec(Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns <= 0) {
        return {};
    }
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

constexpr size_t kKernelNameMax = 15;

// The longest prefix of `name` of at most 15 bytes that does not split a UTF-8 sequence.
std::string KernelName(const char* name) {
    std::string out{name};
    if (out.size() <= kKernelNameMax) {
        return out;
    }
    size_t cut = kKernelNameMax;
    // out[cut] is the first byte dropped; a continuation byte there means the cut splits a
    // character. With 14 ASCII letters and a two-byte character, cut goes from 15 to 14.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    out.resize(cut);
    return out;
}

thread_local std::string t_thread_name;

} // namespace

bool SleepUntil(Clock::time_point deadline, bool interruptible) {
    // The kernel may defer a sleeping thread's wake-up by its timer slack (50 us by default) to
    // batch wake-ups; pacing threads want their deadlines, so drop it once per thread.
    thread_local const bool slack_dropped = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)slack_dropped;
    const timespec ts = ToTimespec(deadline);
    while (true) {
        const int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (result == 0) {
            return true;
        }
        // clock_nanosleep returns the error itself rather than setting errno. The deadline is
        // absolute, so retrying after a signal does not lengthen the sleep.
        if (result != EINTR || interruptible) {
            return false;
        }
    }
}

void SetCurrentThreadRealtime(std::chrono::nanoseconds) {}

bool SetCurrentThreadPriority(ThreadPriority priority) {
    int nice_value = 0;
    switch (priority) {
    case ThreadPriority::Low:
        nice_value = 5;
        break;
    case ThreadPriority::High:
        nice_value = -5;
        break;
    case ThreadPriority::VeryHigh:
        nice_value = -10;
        break;
    case ThreadPriority::Critical:
        nice_value = -15;
        break;
    case ThreadPriority::Normal:
    default:
        break;
    }
    // On Linux the nice value of a thread id applies to that thread alone.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_value) == 0;
}

void SetCurrentThreadName(const char* name) {
    if (!name) {
        return;
    }
    t_thread_name = name;
    pthread_setname_np(pthread_self(), KernelName(name).c_str());
}

void SetThreadName(pthread_t thread, const char* name) {
    if (!name) {
        return;
    }
    // t_thread_name belongs to the calling thread, so the full name cannot be stored for the other
    // one.
    pthread_setname_np(thread, KernelName(name).c_str());
}

std::string GetCurrentThreadName() {
    if (!t_thread_name.empty()) {
        return t_thread_name;
    }
    char buffer[kKernelNameMax + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) == 0 && buffer[0] != '\0') {
        return buffer;
    }
    return "<unknown name>";
}

Clock::time_point PreciseSleepUntil(Clock::time_point deadline) {
    constexpr auto kSpinWindow = std::chrono::microseconds(500);
    auto now = Clock::now();
    // A deadline already inside the window is reached by spinning alone.
    if (deadline - now > kSpinWindow) {
        SleepUntil(deadline - kSpinWindow, false);
    }
    while ((now = Clock::now()) < deadline) {
        _mm_pause();
    }
    return now;
}

bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining, bool interruptible) {
    const auto deadline = Clock::now() + duration;
    const bool completed = SleepUntil(deadline, interruptible);
    if (remaining) {
        *remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    }
    return completed;
}

AccurateTimer::AccurateTimer(std::chrono::nanoseconds target_interval_) : target_interval{target_interval_} {}

void AccurateTimer::Start() {
    const auto begin = Clock::now();
    if (total_wait.count() > 0) {
        SleepUntil(begin + total_wait, false);
    }
    start_time = Clock::now();
    // Subtracts the time really slept, so oversleeping carries over: with 6 ms owed and 6.2 ms
    // slept, -0.2 ms stays and shortens the next wait.
    total_wait -= std::chrono::duration_cast<std::chrono::nanoseconds>(start_time - begin);
}

void AccurateTimer::End() {
    const auto now = Clock::now();
    // With a 16 ms target, 10 ms of work adds 6 ms to the balance and 20 ms takes 4 ms off.
    total_wait += std::chrono::duration_cast<std::chrono::nanoseconds>(start_time + target_interval - now);
}

} // namespace Common
