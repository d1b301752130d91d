// Kernel time exports, called through the handlers the import binder gives the game.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>
#include <x86intrin.h>

#include "bound.h"
#include "runtime_errno.h"
#include "runtime_time.h"

namespace time_test {

using ClockFn = int32_t (*)(uint32_t, GuestTimespec*);
using CounterFn = uint64_t (*)();
using SleepFn = int (*)(const GuestTimespec*, GuestTimespec*);
using ZoneFn = int32_t (*)(GuestTimezone*);
using TimeOfDayFn = int (*)(GuestTimeval*, GuestTimezone*);

// The low byte, 0x16, is 22, the same error number the POSIX-style exports leave in runtime_errno.
// The cast turns the code into the negative int32_t the sceKernel handlers return, so the
// comparisons below are between equal types.
constexpr int32_t kEinvalCode = static_cast<int32_t>(0x80020016u);

// Whole nanoseconds in a signed 64-bit value, so readings can be subtracted and ordered directly;
// {1 s, 500 ns} becomes 1'000'000'500.
int64_t Ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1'000'000'000 + ts.tv_nsec;
}

int64_t Ns(const GuestTimespec& ts) {
    return ts.sec * 1'000'000'000 + ts.nsec;
}

// Each handler call is bracketed by two host readings of the clock it should be using. A guest id
// wired to another clock falls outside the bracket, since realtime, monotonic and CPU time have
// very different values.
TEST(Clocks, EveryIdReadsItsHostClock) {
    const auto sce = Bound<ClockFn>("sceKernelClockGettime");
    const auto posix = Bound<ClockFn>("clock_gettime");
    struct Case {
        uint32_t id;
        clockid_t host; // read before and after: the guest's reading lies between
    };
    // Id 13 is left out because it drops the fraction: its reading would fall below `before`. It
    // has its own test, and the ids missing between these appear among the invalid ones.
    const Case cases[] = {
        {0, CLOCK_REALTIME},   {2, CLOCK_PROCESS_CPUTIME_ID}, {4, CLOCK_MONOTONIC},          {5, CLOCK_MONOTONIC},
        {7, CLOCK_MONOTONIC},  {8, CLOCK_MONOTONIC},          {9, CLOCK_REALTIME},           {10, CLOCK_REALTIME},
        {11, CLOCK_MONOTONIC}, {12, CLOCK_MONOTONIC},         {14, CLOCK_THREAD_CPUTIME_ID}, {15, CLOCK_PROCESS_CPUTIME_ID},
        {16, CLOCK_MONOTONIC}, {17, CLOCK_MONOTONIC},         {18, CLOCK_MONOTONIC},         {19, CLOCK_MONOTONIC},
    };
    for (const Case& c : cases) {
        for (const ClockFn read : {sce, posix}) {
            // Starts out of range, so a handler that returns 0 without writing fails the nsec
            // check.
            GuestTimespec ts{-1, -1};
            // Both host readings must be made on the thread that calls the handler, because id 14
            // is compared with that thread's own CPU time.
            const int64_t before = Ns(c.host);
            ASSERT_EQ(read(c.id, &ts), 0) << "clock " << c.id;
            const int64_t after = Ns(c.host);
            EXPECT_GE(ts.nsec, 0);
            EXPECT_LT(ts.nsec, 1'000'000'000);
            EXPECT_LE(before, Ns(ts)) << "clock " << c.id;
            EXPECT_LE(Ns(ts), after) << "clock " << c.id;
        }
    }
}

TEST(Clocks, SecondsClockHasNoFraction) {
    GuestTimespec ts{-1, -1};
    const time_t before = std::time(nullptr);
    ASSERT_EQ(Bound<ClockFn>("clock_gettime")(13, &ts), 0);
    const time_t after = std::time(nullptr);
    EXPECT_EQ(ts.nsec, 0);
    // The coarse clock may trail the precise one by a scheduler tick.
    EXPECT_GE(ts.sec, before - 1);
    EXPECT_LE(ts.sec, after);
}

// The two families report the same failure differently: the sceKernel call returns the error code
// itself, while the POSIX-style calls return -1 and put 22 in runtime_errno.
TEST(Clocks, InvalidIdsAndNullOutputFail) {
    const auto sce = Bound<ClockFn>("sceKernelClockGettime");
    const auto posix = Bound<ClockFn>("clock_gettime");
    const auto getres = Bound<ClockFn>("clock_getres");
    // The holes in the valid range, then the first ids past its end, then the largest unsigned
    // value, which is -1 if an implementation treats the id as signed.
    for (uint32_t id : {1u, 3u, 6u, 20u, 21u, 0xFFFFFFFFu}) {
        // One structure is passed to all three calls; finding both sevens afterwards shows that no
        // failing call wrote to it.
        GuestTimespec ts{7, 7};
        EXPECT_EQ(sce(id, &ts), kEinvalCode) << id;
        *runtime_errno() = 0;
        EXPECT_EQ(posix(id, &ts), -1) << id;
        EXPECT_EQ(*runtime_errno(), 22);
        *runtime_errno() = 0;
        // The errno was cleared again just before this, otherwise the 22 left by clock_gettime
        // would satisfy the check for clock_getres.
        EXPECT_EQ(getres(id, &ts), -1) << id;
        EXPECT_EQ(*runtime_errno(), 22);
        EXPECT_EQ(ts.sec, 7);
        EXPECT_EQ(ts.nsec, 7);
    }
    // Ids 0 and 4 are valid, so the null output is the only reason these two calls can fail.
    EXPECT_EQ(sce(0, nullptr), kEinvalCode);
    *runtime_errno() = 0;
    EXPECT_EQ(posix(4, nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 22);
}

TEST(Clocks, Resolution) {
    const auto getres = Bound<ClockFn>("clock_getres");
    for (uint32_t id : {0u, 2u, 4u, 9u, 14u, 19u}) {
        GuestTimespec ts{-1, -1};
        ASSERT_EQ(getres(id, &ts), 0) << id;
        EXPECT_EQ(ts.sec, 0) << id;
        EXPECT_GT(ts.nsec, 0) << id;
        EXPECT_LE(ts.nsec, 1'000'000) << id;
    }
    // The seconds clock resolves whole seconds.
    GuestTimespec seconds{-1, -1};
    ASSERT_EQ(getres(13, &seconds), 0);
    EXPECT_EQ(seconds.sec, 1);
    EXPECT_EQ(seconds.nsec, 0);
    // Unlike clock_gettime, clock_getres accepts a null output for a valid id and reports success.
    EXPECT_EQ(getres(4, nullptr), 0);
}

TEST(ProcessTime, MicrosecondsAndNanosecondsAgree) {
    const auto micro = Bound<CounterFn>("sceKernelGetProcessTime");
    const auto nano = Bound<CounterFn>("sceKernelGetProcessTimeCounter");
    // A frequency of one billion makes a counter tick one nanosecond, which is what allows the
    // division by 1000 in the loop.
    EXPECT_EQ(Bound<CounterFn>("sceKernelGetProcessTimeCounterFrequency")(), 1'000'000'000u);
    uint64_t last = 0;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t before = nano();
        const uint64_t us = micro();
        const uint64_t after = nano();
        // Truncation keeps the order of the three readings. With 5'999 ns before, 6 us, and 6'002
        // ns after, the checks are 5 <= 6 and 6 <= 6.
        EXPECT_LE(before / 1000, us);
        EXPECT_LE(us, after / 1000);
        // Equality is allowed because several rounds can fall within the same microsecond.
        EXPECT_GE(us, last);
        last = us;
    }
    // Counted from the start of this test process.
    EXPECT_LT(last, 600'000'000u);
    EXPECT_EQ(runtime_process_time_us() / 1000, micro() / 1000);
}

// A reading of the monotonic clock with the counter taken around it, from the tightest of a few.
std::pair<int64_t, uint64_t> TscAtNow() {
    std::pair<int64_t, uint64_t> best{};
    // The largest possible width, so the first sample is accepted and `best` is filled.
    uint64_t width = ~uint64_t{0};
    for (int i = 0; i < 32; ++i) {
        const uint64_t a = __rdtsc();
        const int64_t ns = Ns(CLOCK_MONOTONIC);
        const uint64_t b = __rdtsc();
        // A sample interrupted between the two counter reads is wide and says little about when
        // the clock was read; the narrowest one bounds the error best.
        if (b - a < width) {
            width = b - a;
            // The midpoint is off by at most half the width: counters 1000 and 1060 give 1030,
            // within 30 ticks of the clock reading.
            best = {ns, a + (b - a) / 2};
        }
    }
    return best;
}

TEST(Tsc, FrequencyAgreesWithTheMonotonicClock) {
    const auto read = Bound<CounterFn>("sceKernelReadTsc");
    const uint64_t hz = Bound<CounterFn>("sceKernelGetTscFrequency")();
    EXPECT_EQ(runtime_tsc_frequency(), hz); // measured once

    // The order of these five steps matters: the handler's readings lie inside the two host
    // samples, which is what the last two bounds of the test rely on.
    const auto start = TscAtNow();
    const uint64_t first = read();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const uint64_t second = read();
    const auto end = TscAtNow();
    // Ticks per nanosecond scaled to a second: 750'000'000 ticks over 250'000'000 ns give 3e9 Hz.
    // The reported frequency may differ from this by one percent.
    const double measured = double(end.second - start.second) * 1e9 / double(end.first - start.first);
    EXPECT_NEAR(double(hz), measured, measured / 100);
    EXPECT_GT(second, first);
    EXPECT_GE(first, start.second);
    EXPECT_LE(second, end.second);
}

// The counter the game reads is taken between two load fences, so a reading is not moved before
// the loads that precede it nor after the ones that follow: the bound handler holds LFENCE, RDTSC,
// LFENCE as one run of instructions near its start.
TEST(Tsc, ReadIsFencedOnBothSides) {
    const auto read = Bound<CounterFn>("sceKernelReadTsc");
    // Reads the handler's machine code through its function pointer, so the address bound for the
    // game must be that of the routine itself and not of a jump to it.
    const auto* code = reinterpret_cast<const uint8_t*>(read);
    constexpr uint8_t kFencedRead[] = {0x0F, 0xAE, 0xE8, 0x0F, 0x31, 0x0F, 0xAE, 0xE8};
    // The whole eight-byte run must lie in the first 64 bytes, so it can start at offset 56 at the
    // latest. std::search returns `end` when it finds nothing.
    const uint8_t* end = code + 64;
    EXPECT_NE(std::search(code, end, std::begin(kFencedRead), std::end(kFencedRead)), end);
    const uint64_t first = read();
    EXPECT_LT(first, read());
}

// Written from a signal handler and read by the test, hence atomic. It keeps counting across all
// the sleeps of a test.
std::atomic<int> interruptions{0};
void CountSignal(int) {
    interruptions.fetch_add(1, std::memory_order_relaxed);
}

// Runs `sleep` while another thread keeps interrupting it with a signal; the time it took.
int64_t SleepUnderSignals(const std::function<void()>& sleep) {
    struct sigaction action {};
    action.sa_handler = CountSignal; // no SA_RESTART: host sleeps see EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    // Must be installed before the interrupter starts, since the default action of SIGUSR1 ends
    // the process.
    sigaction(SIGUSR1, &action, &previous);
    std::atomic<bool> done{false};
    // Taken here, on the thread that will sleep; inside the lambda pthread_self would name the
    // interrupter.
    const pthread_t sleeper = pthread_self();
    std::thread interrupter([&] {
        while (!done.load()) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    const int64_t start = Ns(CLOCK_MONOTONIC);
    sleep();
    const int64_t elapsed = Ns(CLOCK_MONOTONIC) - start;
    done = true;
    // Joined before the old action is restored, so no signal is sent once CountSignal is no longer
    // installed.
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    return elapsed;
}

// A sleep cut short by a signal has to be continued for the time left. Each call must report
// success and last at least as long as requested, though signals arrive about every 300
// microseconds.
TEST(Sleeps, NeverReturnEarlyEvenWhenInterrupted) {
    const auto kernel_usleep = Bound<int32_t (*)(uint32_t)>("sceKernelUsleep");
    const auto usleep = Bound<int (*)(uint32_t)>("usleep");
    const auto sleep = Bound<uint32_t (*)(uint32_t)>("sleep");
    const auto nanosleep = Bound<SleepFn>("nanosleep");
    const auto kernel_nanosleep = Bound<SleepFn>("sceKernelNanosleep");
    struct Case {
        const char* what;
        int64_t ns;
        std::function<int()> call;
        bool zeroes_rem;
    };
    // Captured by reference in the table below, so it must outlive the cases, and each round can
    // reset it.
    GuestTimespec rem{5, 5};
    const GuestTimespec four_ms{0, 4'000'000};
    // One nanosecond over a millisecond: an implementation that truncates the request to
    // microseconds would return too early.
    const GuestTimespec one_and_a_bit{0, 1'000'001};
    const Case cases[] = {
        {"sceKernelUsleep", 3'000'000, [&] { return kernel_usleep(3000); }, false},
        {"usleep", 2'500'000, [&] { return usleep(2500); }, false},
        {"sleep", 1'000'000'000, [&] { return static_cast<int>(sleep(1)); }, false},
        {"nanosleep", 4'000'000, [&] { return nanosleep(&four_ms, &rem); }, true},
        {"sceKernelNanosleep", 1'000'001, [&] { return kernel_nanosleep(&one_and_a_bit, &rem); }, true},
        {"nanosleep without rem", 4'000'000, [&] { return nanosleep(&four_ms, nullptr); }, false},
    };
    interruptions = 0;
    for (const Case& c : cases) {
        // Reset for each case, otherwise the zeros left by one nanosleep would hide a later one
        // that never writes the remainder.
        rem = {5, 5};
        int result = -1;
        const int64_t elapsed = SleepUnderSignals([&] { result = c.call(); });
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_GE(elapsed, c.ns) << c.what;
        if (c.zeroes_rem) {
            EXPECT_EQ(rem.sec, 0) << c.what;
            EXPECT_EQ(rem.nsec, 0) << c.what;
        }
    }
    EXPECT_GT(interruptions.load(), 100); // the one-second sleep alone was interrupted often
    EXPECT_EQ(kernel_usleep(0), 0);
    EXPECT_EQ(sleep(0), 0u);
}

TEST(Sleeps, InvalidRequestsFail) {
    const auto nanosleep = Bound<SleepFn>("nanosleep");
    const auto kernel_nanosleep = Bound<SleepFn>("sceKernelNanosleep");
    // A nanosecond part one past its maximum, a negative one, negative seconds, and the smallest
    // seconds value, which would overflow if it were converted to nanoseconds before being
    // checked.
    const GuestTimespec bad[] = {{0, 1'000'000'000}, {0, -1}, {-1, 0}, {INT64_MIN, 0}};
    for (const GuestTimespec& rq : bad) {
        GuestTimespec rem{5, 5};
        *runtime_errno() = 0;
        EXPECT_EQ(nanosleep(&rq, &rem), -1) << rq.sec << " " << rq.nsec;
        EXPECT_EQ(*runtime_errno(), 22);
        *runtime_errno() = 0;
        EXPECT_EQ(kernel_nanosleep(&rq, &rem), kEinvalCode);
        // The sceKernel variant leaves 22 in runtime_errno as well as returning its own code.
        EXPECT_EQ(*runtime_errno(), 22);
        EXPECT_EQ(rem.sec, 5); // untouched
    }
    *runtime_errno() = 0;
    EXPECT_EQ(nanosleep(nullptr, nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 22);
    EXPECT_EQ(kernel_nanosleep(nullptr, nullptr), kEinvalCode);
}

TEST(TimeZone, MinutesWestOfTheHostZone) {
    const auto kernel_zone = Bound<ZoneFn>("sceKernelGettimezone");
    const auto kernel_row = Bound<TimeOfDayFn>("gettimeofday");
    const auto libkernel = Bound<TimeOfDayFn>("gettimeofday", "I#J");
    struct Case {
        const char* tz;
        int32_t west; // INT32_MIN: whatever the host says now (daylight saving included)
    };
    // POSIX zone strings count hours west of UTC as positive, the same sign as minuteswest. So
    // "IST-5:30" lies east and gives -(5 * 60 + 30) = -330.
    const Case cases[] = {
        {"UTC0", 0},
        {"CET-1", -60},
        {"IST-5:30", -330},
        {"<-0530>5:30", 330},
        {"<+0545>-5:45", -345},
        {"<-000130>0:01:30", 1}, // 90 s west: truncated toward zero
        {"<+000130>-0:01:30", -1},
        {"CET-1CEST,M3.5.0,M10.5.0/3", INT32_MIN},
        {"EST5EDT,M3.2.0,M11.1.0", INT32_MIN},
    };
    for (const Case& c : cases) {
        ScopedTimeZone zone(c.tz);
        int32_t west = c.west;
        if (west == INT32_MIN) {
            const time_t now = std::time(nullptr);
            tm local{};
            localtime_r(&now, &local);
            // tm_gmtoff counts seconds east of UTC, hence the minus sign: 7200 in Central European
            // summer gives -120.
            west = static_cast<int32_t>(-local.tm_gmtoff / 60);
        }
        // No zone in the table yields 99, so a field that was never written is noticed.
        GuestTimezone tz{99, 99};
        ASSERT_EQ(kernel_zone(&tz), 0);
        EXPECT_EQ(tz.minuteswest, west) << c.tz;
        // Stays 0 even while daylight saving is in force; the extra hour shows up in minuteswest
        // instead.
        EXPECT_EQ(tz.dsttime, 0);
        for (const TimeOfDayFn gettimeofday : {kernel_row, libkernel}) {
            tz = {99, 99};
            ASSERT_EQ(gettimeofday(nullptr, &tz), 0);
            EXPECT_EQ(tz.minuteswest, west) << c.tz;
            EXPECT_EQ(tz.dsttime, 0);
        }
    }
    EXPECT_EQ(kernel_zone(nullptr), kEinvalCode);
}

TEST(TimeOfDay, AgreesWithTheHost) {
    const auto libkernel = Bound<TimeOfDayFn>("gettimeofday", "I#J");
    EXPECT_EQ(libkernel, Bound<TimeOfDayFn>("gettimeofday")); // one routine behind both imports
    EXPECT_EQ(runtime_time_resolve(KQ_IMPORT("gettimeofday", "I#J")), reinterpret_cast<uint64_t>(libkernel));
    // The same function name with a different suffix resolves to 0, so the suffix takes part in
    // the lookup.
    EXPECT_EQ(runtime_time_resolve(KQ_IMPORT("gettimeofday", "p#J")), 0u);
    const auto kernel = Bound<int32_t (*)(GuestTimeval*)>("sceKernelGettimeofday");
    const auto time = Bound<int64_t (*)(int64_t*)>("time");

    GuestTimeval values[2] = {{-1, -1}, {-1, -1}};
    // Truncated to microseconds like the guest's value, so a reading in the same microsecond still
    // compares as equal.
    const int64_t before_us = Ns(CLOCK_REALTIME) / 1000;
    ASSERT_EQ(libkernel(&values[0], nullptr), 0);
    ASSERT_EQ(kernel(&values[1]), 0);
    const int64_t after_us = Ns(CLOCK_REALTIME) / 1000;
    for (const GuestTimeval& v : values) {
        EXPECT_GE(v.usec, 0);
        EXPECT_LT(v.usec, 1'000'000);
        EXPECT_LE(before_us, v.sec * 1'000'000 + v.usec);
        EXPECT_LE(v.sec * 1'000'000 + v.usec, after_us);
    }
    // gettimeofday accepts null for both outputs, whereas sceKernelGettimeofday rejects a null
    // output with the error code.
    EXPECT_EQ(libkernel(nullptr, nullptr), 0);
    EXPECT_EQ(kernel(nullptr), kEinvalCode);

    int64_t out = -1;
    const int64_t before = std::time(nullptr);
    const int64_t now = time(&out);
    EXPECT_EQ(out, now);
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::time(nullptr));
    // The pointer is optional: with null the time is still returned.
    EXPECT_GE(time(nullptr), now);
}

} // namespace time_test
