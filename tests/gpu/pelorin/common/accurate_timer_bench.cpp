// How closely 1 ms periodic deadlines are met: AccurateTimer (kernel sleep of what is owed) and
// PreciseSleepUntil (sleep, then spin). Prints the lateness percentiles as fractions of the period.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_main.h"
#include "common/thread.h"

namespace accurate_timer_bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPeriod = std::chrono::milliseconds(1);
constexpr int kPeriods = 2000;

void Report(const char* name, std::vector<double> lateness_us) {
    std::sort(lateness_us.begin(), lateness_us.end());
    const double period_us = std::chrono::duration<double, std::micro>(kPeriod).count();
    const double p50 = lateness_us[lateness_us.size() / 2];
    const double p99 = lateness_us[lateness_us.size() * 99 / 100];
    const double worst = lateness_us.back();
    std::printf("%-18s p50 %7.1f us (%.3f of period)  p99 %7.1f us (%.3f)  worst %7.1f us (%.3f)\n", name, p50,
                p50 / period_us, p99, p99 / period_us, worst, worst / period_us);
}

} // namespace

KQ_BENCH_MAIN(accurate_timer_bench) {
    // AccurateTimer: each period starts with Start; lateness = start - (first start + k periods).
    {
        Common::AccurateTimer timer{kPeriod};
        std::vector<double> lateness;
        lateness.reserve(kPeriods);
        timer.Start();
        const auto origin = Clock::now();
        timer.End();
        for (int k = 1; k <= kPeriods; ++k) {
            timer.Start();
            const auto ideal = origin + k * kPeriod;
            lateness.push_back(std::chrono::duration<double, std::micro>(Clock::now() - ideal).count());
            timer.End();
        }
        Report("AccurateTimer", lateness);
    }
    // PreciseSleepUntil on absolute deadlines.
    {
        std::vector<double> lateness;
        lateness.reserve(kPeriods);
        const auto origin = Clock::now();
        for (int k = 1; k <= kPeriods; ++k) {
            const auto deadline = origin + k * kPeriod;
            const auto woke = Common::PreciseSleepUntil(deadline);
            lateness.push_back(std::chrono::duration<double, std::micro>(woke - deadline).count());
        }
        Report("PreciseSleepUntil", lateness);
    }
    return 0;
}

} // namespace accurate_timer_bench
