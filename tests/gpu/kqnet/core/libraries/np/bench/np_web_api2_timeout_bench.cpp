// libSceNpWebApi2's timeout check. 1: sceNpWebApi2CheckTimeout through its registered row in a tight
// loop (log threshold "error") against one clock_gettime(CLOCK_MONOTONIC): between scans a call is a
// clock read and a compare, so the ratio stays small. 2: one scan over 8 library contexts of 64
// requests each, every request with a running deadline that has not passed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "bench_main.h"
#include "core/libraries/network/http_state.h"
#include "core/libraries/np/np_web_api2/np_web_api2.h"
#include "runtime_nid.h"
#include "shim/core/symbols_resolver.h"

namespace np_web_api2_timeout_bench {

using Clock = std::chrono::steady_clock;
using namespace Libraries::Np::NpWebApi2;

namespace {

template <typename Body>
double BestNsPerCall(Body body, int calls) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            body();
        }
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls);
    }
    return best;
}

u64 g_fake_now = 1'000'000;
u64 FakeClock() {
    return g_fake_now;
}

} // namespace

KQ_BENCH_MAIN(np_web_api2_timeout_bench) {
    ::setenv("KQ_GPU_LOG", "error", 1);
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    const auto check = reinterpret_cast<void (*)()>(sym.Lookup(kq::ExportNid("sceNpWebApi2CheckTimeout").data()));
    if (check == nullptr) {
        std::fprintf(stderr, "sceNpWebApi2CheckTimeout is not registered\n");
        return 1;
    }
    const int http = Libraries::Http::sceHttpInit(0, 0, 65536);
    std::vector<s32> libs;
    for (int c = 0; c < 8; ++c) {
        const s32 lib = createLibraryContext(http, LibraryContext::Normal, 0, nullptr);
        const s32 user = createUserContext(lib, 1);
        for (int r = 0; r < 64; ++r) {
            s64 id = 0;
            createRequest(user, "g", "/x", "GET", nullptr, false, &id);
            setRequestTimeout(id, 1'000'000'000);
        }
        libs.push_back(lib);
    }

    timespec ts{};
    volatile long sink = 0;
    const double clock_ns = BestNsPerCall(
        [&] {
            clock_gettime(CLOCK_MONOTONIC, &ts);
            sink = ts.tv_nsec;
        },
        1000000);
    const double check_ns = BestNsPerCall([&] { check(); }, 1000000);
    std::printf("clock_gettime(CLOCK_MONOTONIC): %.1f ns per call\n", clock_ns);
    std::printf("sceNpWebApi2CheckTimeout in a tight loop at \"error\": %.1f ns per call\n", check_ns);
    std::printf("ratio: %.2f\n", check_ns / clock_ns);

    // Every call scans: the fake clock moves past the once-per-1000 µs limit each time.
    SetProcessClock(&FakeClock);
    const double sweep_ns = BestNsPerCall(
        [&] {
            g_fake_now += 1000;
            checkTimeout();
        },
        2000);
    std::printf("scan over 8 contexts of 64 requests: %.1f us\n", sweep_ns / 1000.0);
    SetProcessClock(nullptr);
    for (const s32 lib : libs) {
        terminateLibraryContext(lib);
    }
    return 0;
}

} // namespace np_web_api2_timeout_bench
