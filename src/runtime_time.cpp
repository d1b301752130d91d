#include "runtime_time.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "compat_win.h"
#include "runtime_export.h"
#include "runtime_errno.h"
#include "runtime_status.h"

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

// The host clock behind each guest clock id; ids 1, 3 and 6 are not clocks.
struct ClockMapping {
    bool valid;
    clockid_t host;
    bool whole_seconds;
};
constexpr ClockMapping kClocks[] = {
    {true, CLOCK_REALTIME, false},           // 0
    {false, 0, false},                       // 1
    {true, CLOCK_PROCESS_CPUTIME_ID, false}, // 2
    {false, 0, false},                       // 3
    {true, CLOCK_MONOTONIC, false},          // 4
    {true, CLOCK_MONOTONIC, false},          // 5
    {false, 0, false},                       // 6
    {true, CLOCK_MONOTONIC, false},          // 7
    {true, CLOCK_MONOTONIC, false},          // 8
    {true, CLOCK_REALTIME, false},           // 9
    {true, CLOCK_REALTIME, false},           // 10
    {true, CLOCK_MONOTONIC, false},          // 11
    {true, CLOCK_MONOTONIC, false},          // 12
    {true, CLOCK_REALTIME_COARSE, true},     // 13: whole seconds
    {true, CLOCK_THREAD_CPUTIME_ID, false},  // 14
    {true, CLOCK_PROCESS_CPUTIME_ID, false}, // 15
    {true, CLOCK_MONOTONIC, false},          // 16
    {true, CLOCK_MONOTONIC, false},          // 17
    {true, CLOCK_MONOTONIC, false},          // 18
    {true, CLOCK_MONOTONIC, false},          // 19
};
constexpr uint32_t kClockCount = sizeof(kClocks) / sizeof(kClocks[0]);

const ClockMapping* FindClock(uint32_t id) {
    return id < kClockCount && kClocks[id].valid ? &kClocks[id] : nullptr;
}

// Reads guest clock `id` into `ts`: 0 or a host errno.
int ClockRead(uint32_t id, GuestTimespec* ts) {
    const ClockMapping* clock = FindClock(id);
    if (ts == nullptr || clock == nullptr) {
        return EINVAL;
    }
    timespec now{};
    if (clock_gettime(clock->host, &now) != 0) {
        return errno;
    }
    ts->sec = now.tv_sec;
    ts->nsec = clock->whole_seconds ? 0 : now.tv_nsec;
    return 0;
}

timespec process_start{};

// Taken before main and before any other constructor that might read the process time.
__attribute__((constructor(101))) void remember_start() {
    clock_gettime(CLOCK_MONOTONIC, &process_start);
}

std::atomic<uint64_t> tsc_hz{0};

// One simultaneous reading of the monotonic clock and the time-stamp counter: the counter at the
// middle of the clock read, from the tightest of a few bracketed attempts, so that a preemption
// during one attempt does not skew the measurement.
struct TscSample {
    int64_t ns;
    uint64_t tsc;
};
TscSample SampleTsc() {
    TscSample best{};
    uint64_t best_width = ~uint64_t{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        timespec now{};
        const uint64_t before = runtime_read_tsc();
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t after = runtime_read_tsc();
        if (after - before < best_width) {
            best_width = after - before;
            best = {now.tv_sec * kNsPerSecond + now.tv_nsec, before + (after - before) / 2};
        }
    }
    return best;
}

uint64_t MeasureTsc() {
    const TscSample start = SampleTsc();
    compat_sleep_ns(20'000'000);
    const TscSample end = SampleTsc();
    const int64_t elapsed = end.ns - start.ns;
    const unsigned __int128 ticks = end.tsc - start.tsc;
    return static_cast<uint64_t>(ticks * kNsPerSecond / static_cast<uint64_t>(elapsed > 0 ? elapsed : 1));
}

// A sleep request in nanoseconds, saturated: the longest request still has a representable
// deadline.
uint64_t RequestNs(int64_t sec, int64_t nsec) {
    constexpr uint64_t kLongest = uint64_t{1} << 62;
    const auto s = static_cast<uint64_t>(sec);
    if (s >= kLongest / kNsPerSecond) {
        return kLongest;
    }
    return s * kNsPerSecond + static_cast<uint64_t>(nsec);
}

// 0 when the request is valid, else EINVAL.
int CheckSleepRequest(const GuestTimespec* rq) {
    if (rq == nullptr || static_cast<uint64_t>(rq->nsec) > 999'999'999u || rq->sec < 0) {
        return EINVAL;
    }
    return 0;
}

void SleepFor(const GuestTimespec* rq, GuestTimespec* rem) {
    compat_sleep_ns(RequestNs(rq->sec, rq->nsec));
    // Host sleeps are never cut short, so nothing remains.
    if (rem != nullptr) {
        rem->sec = 0;
        rem->nsec = 0;
    }
}

void FillZone(GuestTimezone* zone, int64_t t) {
    zone->minuteswest = runtime_minutes_west(t);
    zone->dsttime = 0;
}

} // namespace

uint64_t runtime_process_time_counter() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>((now.tv_sec - process_start.tv_sec) * kNsPerSecond +
                                 (now.tv_nsec - process_start.tv_nsec));
}

uint64_t runtime_process_time_us() {
    // From the nanosecond count, so the two process times agree to the microsecond.
    return runtime_process_time_counter() / 1000;
}

uint64_t runtime_tsc_frequency() {
    uint64_t hz = tsc_hz.load(std::memory_order_relaxed);
    if (hz == 0) {
        hz = MeasureTsc();
        tsc_hz.store(hz, std::memory_order_relaxed);
    }
    return hz;
}

int32_t runtime_minutes_west(int64_t t) {
    return -(compat_utc_offset(static_cast<time_t>(t)) / 60);
}

int32_t guest_kernel_clock_gettime(uint32_t id, GuestTimespec* ts) {
    const int error = ClockRead(id, ts);
    return error == 0 ? 0 : runtime_kernel_code(runtime_guest_errno(error));
}

int guest_clock_gettime(uint32_t id, GuestTimespec* ts) {
    const int error = ClockRead(id, ts);
    return error == 0 ? 0 : runtime_fail_errno(runtime_guest_errno(error));
}

int guest_clock_getres(uint32_t id, GuestTimespec* ts) {
    const ClockMapping* clock = FindClock(id);
    if (clock == nullptr) {
        return runtime_fail_errno(kErrnoEinval);
    }
    timespec res{};
    if (clock->whole_seconds) {
        res.tv_sec = 1; // the clock reports whole seconds only
    } else if (clock_getres(clock->host, &res) != 0) {
        return runtime_fail_errno(runtime_guest_errno(errno));
    }
    if (ts != nullptr) {
        ts->sec = res.tv_sec;
        ts->nsec = res.tv_nsec;
    }
    return 0;
}

uint64_t guest_kernel_get_process_time() {
    return runtime_process_time_us();
}

uint64_t guest_kernel_get_process_time_counter() {
    return runtime_process_time_counter();
}

uint64_t guest_kernel_get_process_time_counter_frequency() {
    return kNsPerSecond;
}

uint64_t runtime_read_tsc() {
    // One asm block: the fences cannot be moved away from the read or merged with other code.
    uint32_t low = 0, high = 0;
    asm volatile("lfence\n\trdtsc\n\tlfence" : "=a"(low), "=d"(high) : : "memory");
    return (uint64_t{high} << 32) | low;
}

uint64_t guest_kernel_get_tsc_frequency() {
    return runtime_tsc_frequency();
}

int32_t guest_kernel_usleep(uint32_t microseconds) {
    compat_sleep_ns(uint64_t{microseconds} * 1000);
    return 0;
}

int guest_usleep(uint32_t microseconds) {
    compat_sleep_ns(uint64_t{microseconds} * 1000);
    return 0;
}

uint32_t guest_sleep(uint32_t seconds) {
    compat_sleep_ns(uint64_t{seconds} * kNsPerSecond);
    return 0;
}

int guest_nanosleep(const GuestTimespec* rq, GuestTimespec* rem) {
    if (CheckSleepRequest(rq) != 0) {
        return runtime_fail_errno(kErrnoEinval);
    }
    SleepFor(rq, rem);
    return 0;
}

int32_t guest_kernel_nanosleep(const GuestTimespec* rq, GuestTimespec* rem) {
    if (CheckSleepRequest(rq) != 0) {
        *runtime_errno() = kErrnoEinval;
        return runtime_kernel_code(kErrnoEinval);
    }
    SleepFor(rq, rem);
    return 0;
}

int32_t guest_kernel_gettimezone(GuestTimezone* tz) {
    if (tz == nullptr) {
        return runtime_kernel_code(kErrnoEinval);
    }
    FillZone(tz, std::time(nullptr));
    return 0;
}

int guest_gettimeofday(GuestTimeval* value, GuestTimezone* zone) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        std::perror("STOP: host gettimeofday failed");
        std::fflush(stdout);
        _exit(kStatusStop);
    }
    if (zone != nullptr) {
        FillZone(zone, now.tv_sec);
    }
    if (value != nullptr) {
        value->sec = now.tv_sec;
        value->usec = now.tv_nsec / 1000;
    }
    return 0;
}

int32_t guest_kernel_gettimeofday(GuestTimeval* tv) {
    if (tv == nullptr) {
        return runtime_kernel_code(kErrnoEinval);
    }
    guest_gettimeofday(tv, nullptr);
    return 0;
}

int64_t guest_time(int64_t* out) {
    const int64_t now = std::time(nullptr);
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

uint64_t runtime_time_resolve(const char* name) {
    // libkernel's gettimeofday, answered before the kernel table.
    static const RuntimeExport kExports[] = {
        {"gettimeofday", guest_gettimeofday, "I#J"},
    };
    return runtime_lookup(kExports, name);
}
