// A sceNpMutexLock/sceNpMutexUnlock pair through the registered exports (the guest's way in, at
// the default log level) against the same pair on the online layer's primitive directly.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bench_main.h"
#include "core/libraries/np/np_common.h"
#include "runtime_nid.h"
#include "shim/core/symbols_resolver.h"

namespace np_mutex_bench {

using namespace Libraries::Np::NpCommon;
using Clock = std::chrono::steady_clock;

namespace {

// Times lock/unlock pairs on one uncontended mutex twice, first through function pointers looked
// up by name, then through direct calls, and prints both costs with their ratio. The library must
// be registered before the lookup and the mutex initialised before either loop. A failed pair in
// either loop suppresses the figures and gives exit code 1.
constexpr int kPairs = 2000000;
constexpr int kRounds = 5;

// The cast is unchecked, so F must match the signature of the export.
template <typename F>
F Entry(const char* name) {
    return reinterpret_cast<F>(Core::Loader::SymbolsResolver{}.Lookup(kq::ExportNid(name).data()));
}

// Keeps the fastest round, since interruptions only add time. A round of 20 ms over 2,000,000
// pairs gives 10 ns per pair.
template <typename Body>
double BestNsPerPair(Body body) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kPairs; ++i) {
            body();
        }
        const std::chrono::duration<double, std::nano> spent = Clock::now() - start;
        best = std::min(best, spent.count() / kPairs);
    }
    return best;
}

} // namespace

KQ_BENCH_MAIN(np_mutex_bench) {
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    const auto lock = Entry<s32 (*)(PthreadMutexT*)>("sceNpMutexLock");
    const auto unlock = Entry<s32 (*)(PthreadMutexT*)>("sceNpMutexUnlock");
    if (lock == nullptr || unlock == nullptr) {
        std::fprintf(stderr, "the mutex exports are not registered\n");
        return 1;
    }
    PthreadMutexT mutex = nullptr;
    if (sceNpMutexInit(&mutex, "bench", 0) != 0) {
        return 1;
    }
    int failures = 0;
    const double np = BestNsPerPair([&] { failures += (lock(&mutex) | unlock(&mutex)) != 0; });
    const double direct = BestNsPerPair([&] {
        failures += (Libraries::Kernel::posix_pthread_mutex_lock(&mutex) |
                     Libraries::Kernel::posix_pthread_mutex_unlock(&mutex)) != 0;
    });
    sceNpMutexDestroy(&mutex);
    if (failures != 0) {
        std::fprintf(stderr, "%d lock/unlock pairs failed\n", failures);
        return 1;
    }
    // A ratio above 1 is the extra cost of the exports: 30 ns against 20 ns prints 1.50.
    std::printf("sceNpMutexLock/Unlock pair: %.1f ns through the exports, %.1f ns on the primitive, ratio %.2f\n",
                np, direct, np / direct);
    return 0;
}

} // namespace np_mutex_bench
