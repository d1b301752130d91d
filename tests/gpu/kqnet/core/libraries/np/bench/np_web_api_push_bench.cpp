// Web-API push events. 1: OnWebApiPushEvent's p99 latency on a notification thread while the game
// thread drains into a callback that sleeps 10 ms (and 30 ms), against an uncontended mutex and
// push_back of the same record: the relay must not wait for the game's callbacks, so the ratio
// stays the same whatever the callback's time. 2: an export (sceNpWebApiUnregisterPushEventCallback
// through its registered row, log threshold "error") against the internal call it makes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_web_api/np_web_api.h"
#include "runtime_nid.h"
#include "shim/core/kernel.h"
#include "shim/core/symbols_resolver.h"

namespace np_web_api_push_bench {

using Clock = std::chrono::steady_clock;
using namespace Libraries::Np::NpWebApi;

namespace {

constexpr int kSamples = 4000;

// Sorts the caller's vector in place and needs at least one sample. With 4000 samples the index is
// 4000 * 99 / 100 = 3960, so 39 larger values lie above the one returned.
double P99(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() * 99 / 100];
}

// Atomic because the benchmark thread sets it between runs while the callback reads it on
// whichever thread drains.
std::atomic<int> g_sleep_ms{10};

void SleepingCallback(s32, s32, const PushPeerAddress*, const PushPeerAddress*, const OrbisNpWebApiPushEventDataType*,
                      const char*, u64, void*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_sleep_ms.load()));
}

// Uses the data type "t" that the registered filter also holds. The 200-character body is too long
// for a string's inline buffer, so each copy of it has to allocate.
PeloNet::NotifyWebApiPushEvent Notification() {
    PeloNet::NotifyWebApiPushEvent n;
    n.dataType = "t";
    n.data = std::string(200, 'd');
    n.fromNpid = "sender";
    n.extdData = {{"k1", "v1"}, {"k2", "v2"}};
    n.toAccountId = 5;
    return n;
}

// p99 of OnWebApiPushEvent (ns) while another thread keeps draining into the sleeping callback.
double RelayP99UnderDrain(Libraries::Np::NpHandler& handler, int sleep_ms) {
    g_sleep_ms = sleep_ms;
    std::atomic<bool> stop{false};
    // The lambda captures the local stop flag by reference, so the thread has to be joined before
    // this function returns.
    std::thread game([&] {
        while (!stop) {
            DrainPushEvents();
            std::this_thread::yield();
        }
    });
    // Built once, outside the timed span, so the samples hold the relay call and not the cost of
    // making the notification.
    const auto n = Notification();
    std::vector<double> samples;
    samples.reserve(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        const auto start = Clock::now();
        handler.OnWebApiPushEvent(1, n);
        // The end time is read before push_back runs, so storing a sample is not part of it.
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        // Runs for i = 0, 64, ... 3968, which is 63 pauses or at least 12.6 ms in total. They fall
        // between samples, so they give the game thread time without adding to a measured latency.
        if (i % 64 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200)); // let drains start
        }
    }
    // The flag must be set before join, or the loop never ends. The last drain then runs on this
    // thread, so that events left over from this run are not carried into the next one.
    stop = true;
    game.join();
    DrainPushEvents();
    return P99(samples);
}

double MutexPushBackP99() {
    std::mutex mutex;
    std::deque<PushEventInput> queue;
    // Carries the same type, body and extended data as Notification(), so that both sides copy a
    // record of like size.
    PushEventInput ev;
    ev.dataType = "t";
    ev.data = std::string(200, 'd');
    ev.extdData = {{"k1", "v1"}, {"k2", "v2"}};
    std::vector<double> samples;
    samples.reserve(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        const auto start = Clock::now();
        {
            // The inner block ends before the clock is read again, so a sample covers the lock,
            // the copy into the deque and the unlock.
            std::scoped_lock lock{mutex};
            queue.push_back(ev);
        }
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        // Emptied once it holds 513 records, which bounds the memory; the clear comes after the
        // sample is taken and so is not measured.
        if (queue.size() > 512) {
            queue.clear();
        }
    }
    return P99(samples);
}

// Keeps the fastest of five rounds, since interruptions can only make a round slower. The cost of
// the loop itself stays in the figure for both bodies compared.
template <typename Body>
double BestNsPerCall(Body body) {
    constexpr int kCalls = 1000000;
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            body();
        }
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls);
    }
    return best;
}

} // namespace

KQ_BENCH_MAIN(np_web_api_push_bench) {
    ::setenv("KQ_GPU_LOG", "error", 1);
    Libraries::Kernel::SetCompiledSdkVersion(0x04000000);
    initializeLibrary();
    const s32 lib = createLibraryContext(0, 0, nullptr, 0);
    const s32 user = createUserContext(lib, 1);
    // Zeroed first, so the one character written below is followed by a terminator and the type
    // reads as "t".
    OrbisNpWebApiPushEventFilterParameter param{};
    param.dataType.val[0] = 't';
    if (registerPushEventCallback(user, createPushEventFilter(lib, &param, 1), &SleepingCallback, nullptr) <= 0) {
        std::fprintf(stderr, "the callback could not be registered\n");
        return 1;
    }
    Libraries::Np::NpHandler handler;
    const double baseline = MutexPushBackP99();
    std::printf("uncontended mutex and push_back: p99 %.0f ns\n", baseline);
    // Both sleep times are divided by the same baseline, so the two ratios can be compared
    // directly.
    for (const int ms : {10, 30}) {
        const double relay = RelayP99UnderDrain(handler, ms);
        std::printf("OnWebApiPushEvent while the drain's callback sleeps %d ms: p99 %.0f ns, ratio %.1f\n", ms, relay,
                    relay / baseline);
    }

    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    using Unregister = s32 (*)(s32, s32);
    const auto unregister =
        reinterpret_cast<Unregister>(sym.Lookup(kq::ExportNid("sceNpWebApiUnregisterPushEventCallback").data()));
    if (unregister == nullptr) {
        std::fprintf(stderr, "sceNpWebApiUnregisterPushEventCallback is not registered\n");
        return 1;
    }
    // A volatile target makes the compiler store each result, so the calls cannot be dropped as
    // unused.
    volatile s32 sink = 0;
    // Both sides pass the same fixed id, not the one the registration returned, so the two figures
    // differ by what the registered row adds around the internal call.
    const double exported = BestNsPerCall([&] { sink = unregister(user, 0x7777); });
    const double direct = BestNsPerCall([&] { sink = unregisterPushEventCallback(user, 0x7777); });
    std::printf("sceNpWebApiUnregisterPushEventCallback at \"error\": %.1f ns per call\n", exported);
    std::printf("unregisterPushEventCallback: %.1f ns per call\n", direct);
    std::printf("ratio: %.2f\n", exported / direct);
    terminateContext(lib);
    return 0;
}

} // namespace np_web_api_push_bench
