// Cost of the fiber switch and of the reader-writer lock bookkeeping, as ratios against the host's
// nearest equivalents: swapcontext (which also saves the signal mask with a system call) and a
// bare host reader-writer lock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <ucontext.h>

#include "bench_main.h"
#include "runtime_fiber.h"
#include "runtime_rwlock.h"

namespace sync_switch_bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 1000000;

template <typename F>
double NsPerOp(F&& f, int rounds) {
    f();
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        f();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

template <typename G, typename B>
void Row(const char* what, G&& guest_side, B&& bare_side) {
    double guest_ns = 1e300, bare_ns = 1e300;
    for (int turn = 0; turn < 5; ++turn) {
        guest_ns = std::min(guest_ns, NsPerOp(guest_side, kRounds / 5));
        bare_ns = std::min(bare_ns, NsPerOp(bare_side, kRounds / 5));
    }
    std::printf("%-40s %7.1f ns  host %7.1f ns  ratio %5.2f\n", what, guest_ns, bare_ns, guest_ns / bare_ns);
}

// A fiber that hands control back to its thread forever: one run plus one return per round.
void Bouncer(uint64_t, uint64_t) {
    for (;;) {
        guest_fiber_return_to_thread(0, nullptr);
    }
}

ucontext_t host_main, host_peer;
void HostBouncer() {
    for (;;) {
        swapcontext(&host_peer, &host_main);
    }
}

} // namespace

KQ_BENCH_MAIN(sync_switch_bench) {
    static uint8_t context[16384] __attribute__((aligned(16)));
    Fiber fiber;
    guest_fiber_initialize(&fiber, "bench", reinterpret_cast<uint64_t>(&Bouncer), 0, context, sizeof context, nullptr,
                           0x4508101);
    static uint8_t host_stack[1 << 20];
    getcontext(&host_peer);
    host_peer.uc_stack.ss_sp = host_stack;
    host_peer.uc_stack.ss_size = sizeof host_stack;
    host_peer.uc_link = nullptr;
    makecontext(&host_peer, HostBouncer, 0);
    Row("fiber run + return to thread", [&] { guest_fiber_run(&fiber, 0, nullptr); },
        [&] { swapcontext(&host_main, &host_peer); });

    uint64_t guest_lock = 0;
    pthread_rwlock_t host_lock = PTHREAD_RWLOCK_INITIALIZER;
    Row("rwlock read + unlock", [&] {
            guest_rwlock_rdlock(&guest_lock);
            guest_rwlock_unlock(&guest_lock);
        },
        [&] {
            pthread_rwlock_rdlock(&host_lock);
            pthread_rwlock_unlock(&host_lock);
        });
    return 0;
}

} // namespace sync_switch_bench
