// The texture bind helper's fork and join per draw (Post of an empty task, then Join) against the
// plainest two-thread hand-off: a std::atomic ping-pong with wait/notify. Back-to-back round trips,
// so the helper stays in its spin as it does between a frame's draws.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_main.h"
#include "video_core/renderer_vulkan/vk_bind_helper.h"

namespace bind_helper_bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr u64 RoundTrips = 200000;

double HelperRoundTripNs() {
    Vulkan::BindHelper helper{true};
    // A plain integer is enough because each Post is followed by a Join before the counter is used
    // again.
    u64 counter = 0;
    const auto task = [](void* context) { ++*static_cast<u64*>(context); };
    for (u32 i = 0; i < 1000; ++i) { // warm up
        helper.Post(task, &counter);
        helper.Join();
    }
    const auto start = Clock::now();
    for (u64 i = 0; i < RoundTrips; ++i) {
        helper.Post(task, &counter);
        helper.Join();
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    // Warm-up and timed tasks add up to 201000. A mismatch is reported on stderr, but the time is
    // still returned.
    if (counter != RoundTrips + 1000) {
        std::fprintf(stderr, "the helper ran %llu tasks\n", static_cast<unsigned long long>(counter));
    }
    return ns / RoundTrips;
}

double PingPongRoundTripNs() {
    std::atomic<u64> ping{0};
    std::atomic<u64> pong{0};
    std::jthread other{[&](std::stop_token stop) {
        // Equal to the initial ping, so the thread sleeps until the first trip stores 1.
        u64 seen = 0;
        while (true) {
            ping.wait(seen, std::memory_order_acquire);
            seen = ping.load(std::memory_order_acquire);
            if (stop.stop_requested()) {
                return;
            }
            pong.store(seen, std::memory_order_release);
            pong.notify_one();
        }
    }};
    // Trips must be numbered consecutively: the caller sleeps while pong still holds i - 1, the
    // answer to the previous trip. The timed loop therefore continues at 1001 after the warm-up.
    const auto trip = [&](u64 i) {
        ping.store(i, std::memory_order_release);
        ping.notify_one();
        while (pong.load(std::memory_order_acquire) != i) {
            pong.wait(i - 1, std::memory_order_acquire);
        }
    };
    for (u64 i = 1; i <= 1000; ++i) {
        trip(i);
    }
    const auto start = Clock::now();
    for (u64 i = 1001; i <= 1000 + RoundTrips; ++i) {
        trip(i);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    other.request_stop();
    // A stop request doesn't wake an atomic wait, so ping must also change, and only after the
    // request. The thread then wakes, sees the stop and returns; otherwise the jthread destructor
    // would wait for it forever.
    ping.store(~u64{0}, std::memory_order_release);
    ping.notify_one();
    return ns / RoundTrips;
}

} // namespace

// The ratio is helper time over ping-pong time, so below 1 the helper is faster.
KQ_BENCH_MAIN(bind_helper_bench) {
    const double helper = HelperRoundTripNs();
    const double ping_pong = PingPongRoundTripNs();
    std::printf("texture helper fork-join: %.0f ns per round trip, atomic wait/notify ping-pong: %.0f ns, ratio "
                "helper/ping-pong %.2f\n",
                helper, ping_pong, helper / ping_pong);
    return 0;
}

} // namespace bind_helper_bench
