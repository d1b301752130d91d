// Cost of the guest mutex, condition-variable and reader-writer lock paths against the bare host calls that do the
// same work, as ratios: the handle check and the counters are all the guest path adds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <pthread.h>

#include "bench_main.h"
#include "runtime_cond.h"
#include "runtime_mutex.h"
#include "runtime_nid.h"
#include "runtime_rwlock.h"

namespace sync_bench {

namespace {

using Clock = std::chrono::steady_clock;
// Row splits this over its five turns, so each turn times 2000000 / 5 = 400000 calls per side.
constexpr int kRounds = 2000000;

// F has to match the export's real signature, since the cast accepts any type. Only the mutex
// resolver is asked here; condition-variable and rwlock names go through their own resolvers.
template <typename F>
F* Export(const char* name) {
    return reinterpret_cast<F*>(runtime_mutex_resolve(name));
}

template <typename F>
double NsPerOp(F&& f, int rounds) {
    // One call before the clock starts keeps first-use costs out of the average.
    f();
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        f();
    }
    // For example, 8000000 ns over 400000 rounds gives 20 ns per call.
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

// The two sides in turns, five times each; the fastest of each counts.
template <typename G, typename B>
void Row(const char* what, G&& guest_side, B&& bare_side) {
    // Larger than any measured time, so the first turn replaces both values.
    double guest_ns = 1e300, bare_ns = 1e300;
    for (int turn = 0; turn < 5; ++turn) {
        // Alternating the sides within a turn spreads a slow change in machine load over both, and
        // the minimum drops turns that were disturbed.
        guest_ns = std::min(guest_ns, NsPerOp(guest_side, kRounds / 5));
        bare_ns = std::min(bare_ns, NsPerOp(bare_side, kRounds / 5));
    }
    // The two minima may come from different turns; 30 ns against 20 ns prints a ratio of 1.50.
    std::printf("%-40s %7.1f ns  bare %7.1f ns  ratio %5.2f\n", what, guest_ns, bare_ns, guest_ns / bare_ns);
}

} // namespace

KQ_BENCH_MAIN(sync_bench) {
    auto* lock = Export<int32_t(uint64_t*)>(KQ_IMPORT("scePthreadMutexLock", "p#J"));
    auto* unlock = Export<int32_t(uint64_t*)>(KQ_IMPORT("scePthreadMutexUnlock", "p#J"));
    auto* trylock = Export<int32_t(uint64_t*)>(KQ_IMPORT("scePthreadMutexTrylock", "p#J"));
    auto* signal = reinterpret_cast<int32_t (*)(uint64_t*)>(runtime_cond_resolve(KQ_IMPORT("scePthreadCondSignal", "p#J")));

    // Guest objects start as zero words and get no init call before their first use.
    uint64_t guest_mutex = 0, guest_cond = 0;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A default host mutex may skip the owner check, which would make the comparison uneven.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t host_mutex;
    pthread_mutex_init(&host_mutex, &attr);
    pthread_cond_t host_cond = PTHREAD_COND_INITIALIZER;

    // Each body leaves its mutex unlocked, so every round starts from the same uncontended state.
    Row(
        "lock + unlock (error-checking)",
        [&] {
            lock(&guest_mutex);
            unlock(&guest_mutex);
        },
        [&] {
            pthread_mutex_lock(&host_mutex);
            pthread_mutex_unlock(&host_mutex);
        });
    Row(
        "trylock + unlock",
        [&] {
            // Nothing else holds the mutex, so this measures the successful trylock and the unlock
            // after it has something to release.
            trylock(&guest_mutex);
            unlock(&guest_mutex);
        },
        [&] {
            pthread_mutex_trylock(&host_mutex);
            pthread_mutex_unlock(&host_mutex);
        });
    uint64_t guest_rwlock = 0;
    pthread_rwlock_t host_rwlock = PTHREAD_RWLOCK_INITIALIZER;
    auto* rdlock = reinterpret_cast<int32_t (*)(uint64_t*)>(
        runtime_rwlock_resolve(KQ_IMPORT("scePthreadRwlockRdlock", "p#J")));
    auto* wrlock = reinterpret_cast<int32_t (*)(uint64_t*)>(
        runtime_rwlock_resolve(KQ_IMPORT("scePthreadRwlockWrlock", "p#J")));
    auto* rwunlock = reinterpret_cast<int32_t (*)(uint64_t*)>(
        runtime_rwlock_resolve(KQ_IMPORT("scePthreadRwlockUnlock", "p#J")));
    Row(
        "rwlock read + unlock",
        [&] {
            rdlock(&guest_rwlock);
            rwunlock(&guest_rwlock);
        },
        [&] {
            pthread_rwlock_rdlock(&host_rwlock);
            pthread_rwlock_unlock(&host_rwlock);
        });
    Row(
        "rwlock write + unlock",
        [&] {
            wrlock(&guest_rwlock);
            rwunlock(&guest_rwlock);
        },
        [&] {
            pthread_rwlock_wrlock(&host_rwlock);
            pthread_rwlock_unlock(&host_rwlock);
        });
    // No thread waits on either condition variable, so this is the cost of finding nobody to wake.
    Row(
        "signal without waiters", [&] { signal(&guest_cond); }, [&] { pthread_cond_signal(&host_cond); });
    return 0;
}

} // namespace sync_bench
