// Event-queue wake-ups against the bare primitives they are built on: the trigger-to-wake round trip
// of user events against a condition-variable ping-pong, and the overshoot of a small HR timer
// against clock_nanosleep for the same interval.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <time.h>

#include "bench_main.h"
#include "core/libraries/kernel/equeue.h"
#include "shim/core/kernel.h"
#include "shim/core/symbols_resolver.h"

namespace equeue_bench {

namespace {

using namespace Libraries::Kernel;
using Clock = std::chrono::steady_clock;

// One round trip holds two wake-ups, so both ping-pong functions divide the elapsed time by 2 *
// 20000 = 40000.
constexpr int RoundTrips = 20000;
constexpr int Timers = 300;
// Half a millisecond. equeue_test shows that a 1 ms HR timer is still kept as a small timer and a
// 1.2 ms one is not, so raising this past 1 ms would measure a different path.
constexpr long TimerNs = 500'000;

// The NID must be registered before the lookup, so the benchmark body calls RegisterEventQueue
// first. F has to match the export's real signature, because the cast gives the compiler nothing
// to check.
template <typename F>
F* Export(const char* nid) {
    return reinterpret_cast<F*>(Core::Loader::SymbolsResolver{}.Lookup(nid));
}

using CreateFn = s32(OrbisKernelEqueue*, const char*);
using AddUserFn = s32(OrbisKernelEqueue, int);
using TriggerFn = s32(OrbisKernelEqueue, int, void*);
using WaitFn = s32(OrbisKernelEqueue, OrbisKernelEvent*, int, int*, OrbisKernelUseconds*);
using AddHrFn = s32(OrbisKernelEqueue, int, OrbisKernelTimespec*, void*);

// Nanoseconds per one-way wake-up through two event queues.
double QueuePingPong() {
    // The exports are resolved once, ahead of the clock, so that symbol lookups stay out of the
    // measured loop.
    auto create = Export<CreateFn>("D0OdFMjp46I");
    auto add_edge = Export<AddUserFn>("WDszmSbWuDk");
    auto trigger = Export<TriggerFn>("F6e0kwo4cnk");
    auto wait = Export<WaitFn>("fzyMKs9kim0");
    OrbisKernelEqueue ping = 0, pong = 0;
    create(&ping, "ping");
    create(&pong, "pong");
    // Edge events report once per trigger. A plain user event stays triggered after its report, so
    // later waits would return at once and no wake-up would be timed.
    add_edge(ping, 1);
    add_edge(pong, 1);
    std::thread echo([&] {
        OrbisKernelEvent ev;
        int out = 0;
        for (int i = 0; i < RoundTrips; ++i) {
            wait(ping, &ev, 1, &out, nullptr);
            trigger(pong, 1, nullptr);
        }
    });
    const auto start = Clock::now();
    OrbisKernelEvent ev;
    int out = 0;
    // The next ping is sent after the previous pong has arrived, so at most one trigger is
    // outstanding per queue. Triggers therefore cannot merge, and both loops run the same 20000
    // rounds.
    for (int i = 0; i < RoundTrips; ++i) {
        trigger(ping, 1, nullptr);
        wait(pong, &ev, 1, &out, nullptr);
    }
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    echo.join();
    return elapsed.count() / (2.0 * RoundTrips);
}

// The same alternation as QueuePingPong. The two flags, guarded by the mutex, carry the signal: a
// notify sent before the other side waits is not lost, and a spurious wake-up goes back to sleep.
double CondVarPingPong() {
    std::mutex mutex;
    std::condition_variable ping_cv, pong_cv;
    bool ping = false, pong = false;
    std::thread echo([&] {
        for (int i = 0; i < RoundTrips; ++i) {
            std::unique_lock lock{mutex};
            ping_cv.wait(lock, [&] { return ping; });
            ping = false;
            pong = true;
            pong_cv.notify_one();
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < RoundTrips; ++i) {
        std::unique_lock lock{mutex};
        ping = true;
        ping_cv.notify_one();
        pong_cv.wait(lock, [&] { return pong; });
        pong = false;
    }
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    echo.join();
    return elapsed.count() / (2.0 * RoundTrips);
}

// Mean nanoseconds past the due time at which a small HR timer is reported.
double SmallTimerOvershoot() {
    auto create = Export<CreateFn>("D0OdFMjp46I");
    auto add_hr = Export<AddHrFn>("R74tt43xP6k");
    auto wait = Export<WaitFn>("fzyMKs9kim0");
    OrbisKernelEqueue eq = 0;
    create(&eq, "timers");
    double total = 0;
    for (int i = 0; i < Timers; ++i) {
        // The timer is one-shot and its report removes it, so each round adds it afresh under the
        // same id.
        OrbisKernelTimespec ts{0, TimerNs};
        const auto start = Clock::now();
        add_hr(eq, 1, &ts, nullptr);
        OrbisKernelEvent ev;
        int out = 0;
        // 100 ms, 200 times the interval, so a timer that goes unreported cannot block the
        // benchmark.
        OrbisKernelUseconds timo = 100'000;
        wait(eq, &ev, 1, &out, &timo);
        // The clock starts before the timer is added, so the cost of adding it counts as
        // overshoot: 560,000 ns elapsed adds 60,000.
        total += std::chrono::duration<double, std::nano>(Clock::now() - start).count() - TimerNs;
    }
    return total / Timers;
}

double NanosleepOvershoot() {
    double total = 0;
    for (int i = 0; i < Timers; ++i) {
        const timespec ts{0, TimerNs};
        const auto start = Clock::now();
        // Flags of 0 make this a relative sleep, matching the relative interval given to the HR
        // timer.
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
        total += std::chrono::duration<double, std::nano>(Clock::now() - start).count() - TimerNs;
    }
    return total / Timers;
}

} // namespace

KQ_BENCH_MAIN(equeue_bench) {
    Core::Loader::SymbolsResolver symbols;
    RegisterEventQueue(&symbols);
    StartKernelService();
    const double queue = QueuePingPong();
    const double condvar = CondVarPingPong();
    std::printf("user event trigger-to-wake: %.0f ns; condition variable: %.0f ns; ratio %.2f\n", queue, condvar,
                queue / condvar);
    const double small = SmallTimerOvershoot();
    const double nanosleep = NanosleepOvershoot();
    // The divisor is held at 1 ns or more, so a zero mean cannot divide by zero.
    std::printf("small HR timer overshoot: %.0f ns; clock_nanosleep: %.0f ns; ratio %.2f\n", small, nanosleep,
                small / std::max(nanosleep, 1.0));
    StopKernelService();
    return 0;
}

} // namespace equeue_bench
