// sceNpCheckCallback, which games call every frame, with an empty event queue and no named
// callbacks, through its registered export at log threshold "warning", against an uncontended
// std::scoped_lock of two mutexes (what a dispatch that always locked would pay at least); and
// sceNpPartyCheckCallback, also called every frame, against a relaxed atomic load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bench_main.h"
#include "core/libraries/np/np_manager.h"
#include "core/libraries/np/np_party.h"
#include "runtime_nid.h"
#include "shim/core/symbols_resolver.h"

namespace np_check_callback_bench {

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 5000000;
constexpr int kRounds = 5;

template <typename Body>
double BestNsPerCall(Body body) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            body();
        }
        const std::chrono::duration<double, std::nano> spent = Clock::now() - start;
        best = std::min(best, spent.count() / kCalls);
    }
    return best;
}

} // namespace

KQ_BENCH_MAIN(np_check_callback_bench) {
    ::setenv("KQ_GPU_LOG", "warning", 1);
    Core::Loader::SymbolsResolver sym;
    Libraries::Np::NpManager::RegisterLib(&sym);
    using Check = std::int32_t (*)();
    const auto check = reinterpret_cast<Check>(sym.Lookup(kq::ExportNid("sceNpCheckCallback").data()));
    if (check == nullptr) {
        std::fprintf(stderr, "sceNpCheckCallback is not registered\n");
        return 1;
    }
    int failures = 0;
    const double np = BestNsPerCall([&] { failures += check() != 0; });
    std::mutex a;
    std::mutex b;
    volatile int sink = 0;
    const double locked = BestNsPerCall([&] {
        std::scoped_lock lock{a, b};
        sink = sink + 1;
    });
    if (failures != 0) {
        std::fprintf(stderr, "sceNpCheckCallback failed %d times\n", failures);
        return 1;
    }
    std::printf("sceNpCheckCallback, empty queue: %.2f ns per call\n", np);
    std::printf("scoped_lock of two mutexes: %.2f ns per call\n", locked);
    std::printf("ratio: %.2f\n", np / locked);

    Libraries::Np::NpParty::RegisterLib(&sym);
    const auto party = reinterpret_cast<Check>(sym.Lookup(kq::ExportNid("sceNpPartyCheckCallback").data()));
    if (party == nullptr) {
        std::fprintf(stderr, "sceNpPartyCheckCallback is not registered\n");
        return 1;
    }
    const double party_ns = BestNsPerCall([&] { failures += party() != 0; });
    std::atomic<int> flag{0};
    const double load = BestNsPerCall([&] { sink = sink + flag.load(std::memory_order_relaxed); });
    if (failures != 0) {
        return 1;
    }
    std::printf("sceNpPartyCheckCallback: %.2f ns per call\n", party_ns);
    std::printf("relaxed atomic load: %.2f ns per call\n", load);
    std::printf("ratio: %.2f\n", party_ns / load);
    return 0;
}

} // namespace np_check_callback_bench
