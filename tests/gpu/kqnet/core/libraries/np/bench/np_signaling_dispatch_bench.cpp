// libSceNpSignaling's event staging: one event staged under the state mutex (a record allocated, the
// dispatch thread woken) against a bare std::multimap insert plus notify_all under a mutex, with
// both consumers running; then the idle dispatch thread's wake-ups per second, from its context
// switches in /proc/self/task/<tid>/status. Prints the times and their ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bench_main.h"
#include "core/libraries/np/np_signaling/np_signaling_dispatch.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"

namespace np_signaling_dispatch_bench {

using namespace Libraries::Np::NpSignaling;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 20000;
constexpr int kRounds = 5;

// Atomic because the handler runs on the dispatch thread or the plain consumer while the measuring
// thread reads the count.
std::atomic<int> g_delivered{0};

void EmptyHandler(u32, u32, s32, s32, void*) {
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}

// Yields in a loop until n deliveries are counted, so it returns only if all n really arrive.
// Relaxed order is enough because the count is the only thing passed between the threads.
void WaitDelivered(int n) {
    while (g_delivered.load(std::memory_order_relaxed) < n) {
        std::this_thread::yield();
    }
}

// Nanoseconds per staged event, the dispatch thread taking them meanwhile.
double StagingNs(NpSignalingState& state, NpSignalingContext& ctx) {
    g_delivered = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
        // The guard lives for one iteration, so the mutex is free between events and the dispatch
        // thread can take some meanwhile. Locking and unlocking are part of the measured price.
        SignalingMutexGuard guard(state);
        StageBasicCallbackLocked(state, ctx, 1, i + 1, 1, 0);
    }
    // The time is taken before waiting for deliveries, so it covers staging alone. The wait that
    // follows is still needed: a late delivery would otherwise be counted in the next measurement
    // after its reset.
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kEvents;
    WaitDelivered(kEvents);
    return ns;
}

// The same hand-over with a multimap keyed by time and a plain consumer thread.
double MultimapNs() {
    std::mutex mutex;
    std::condition_variable cv;
    std::multimap<Clock::time_point, int> queue;
    bool stop = false;
    std::thread consumer{[&] {
        std::unique_lock lock{mutex};
        while (true) {
            cv.wait(lock, [&] { return stop || !queue.empty(); });
            // Reached with an empty queue only after stop was set, so everything still queued is
            // delivered before the thread ends.
            if (queue.empty()) {
                return;
            }
            // The map is ordered by time, so its first entry is the oldest; the stored number is
            // not needed.
            queue.erase(queue.begin());
            lock.unlock();
            EmptyHandler(0, 0, 0, 0, nullptr);
            lock.lock();
        }
    }};
    g_delivered = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
        // Held through the notification as well, until the end of the iteration, to match staging,
        // which also happens entirely under its mutex.
        std::lock_guard lock{mutex};
        queue.emplace(Clock::now(), i);
        cv.notify_all();
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kEvents;
    WaitDelivered(kEvents);
    {
        std::lock_guard lock{mutex};
        // Changed under the mutex so the consumer cannot miss it between testing its predicate and
        // going to sleep.
        stop = true;
    }
    cv.notify_all();
    consumer.join();
    return ns;
}

// The thread whose host name starts with `prefix`, or 0.
long FindThread(const char* prefix) {
    DIR* dir = opendir("/proc/self/task");
    long found = 0;
    // If the directory could not be opened the loop body never runs and the result stays 0. The
    // scan does not stop at a match, so with several matching threads the last one listed is
    // returned.
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        std::ifstream comm{std::string{"/proc/self/task/"} + entry->d_name + "/comm"};
        std::string name;
        if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) {
            found = std::atol(entry->d_name);
        }
    }
    if (dir) {
        closedir(dir);
    }
    return found;
}

long ContextSwitches(long tid) {
    std::ifstream status{"/proc/self/task/" + std::to_string(tid) + "/status"};
    long total = 0;
    std::string line;
    while (std::getline(status, line)) {
        // The text matches both the voluntary and the nonvoluntary line, so the two counts are
        // added. A thread that no longer exists has no status file and gives 0.
        if (line.find("ctxt_switches:") != std::string::npos) {
            total += std::atol(line.c_str() + line.find(':') + 1);
        }
    }
    return total;
}

} // namespace

KQ_BENCH_MAIN(np_signaling_dispatch_bench) {
    NpSignalingState state;
    // The dispatch thread is already running when the context is filled in below, which is why
    // that happens under the state's guard.
    StartDispatchThread(state, 700, 0, 0x4000);
    NpSignalingContext* ctx = nullptr;
    {
        SignalingMutexGuard guard(state);
        // The pointer is kept beyond the guard and used in every round, so the entry has to stay
        // where it is for the whole run.
        ctx = &state.contexts[1];
        ctx->active = true;
        ctx->callback = EmptyHandler;
    }
    double staged = 1e30, plain = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        staged = std::min(staged, StagingNs(state, *ctx));
        plain = std::min(plain, MultimapNs());
    }
    std::printf("np_signaling_dispatch_bench: staging %.0f ns per event, multimap insert + notify_all %.0f ns, "
                "ratio %.2f\n",
                staged, plain, staged / plain);

    const long tid = FindThread("SceNpSignaling");
    if (tid == 0) {
        std::printf("np_signaling_dispatch_bench: dispatch thread not found\n");
        // The thread works on the local state, so it is stopped on this early exit too, before the
        // state is destroyed.
        StopDispatchThread(state);
        return 1;
    }
    // All staged events were delivered before StagingNs last returned, so the switches counted
    // over the next two seconds are those of an idle thread. The difference is halved to give a
    // rate: 20 switches make 10.0 per second.
    const long before = ContextSwitches(tid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = ContextSwitches(tid);
    std::printf("np_signaling_dispatch_bench: idle dispatch thread %.1f wake-ups per second\n", (after - before) / 2.0);
    StopDispatchThread(state);
    return 0;
}

} // namespace np_signaling_dispatch_bench
