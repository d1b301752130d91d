// The button-prompt module's costs where they recur: OnUpload for every refreshed 1 KiB texture
// (a 32x32 BC7 texture that is no prompt, so the check hashes and compares) against XXH3 of the
// same bytes (goal: at most 1.2), and Apply with nothing to do (after every event pump) against
// one atomic exchange.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "bench_main.h"
#include "runtime_memory.h"
#include "shim/core/memory.h"
#include "shim/dellmast_prompts.h"

namespace prompts_bench {

KQ_BENCH_MAIN(prompts_bench) {
    using Clock = std::chrono::steady_clock;
    runtime_memory_reserve();
    Core::InstallGpuGuestMemory();
    void* at = reinterpret_cast<void*>(0x2000000000ull);
    if (guest_kernel_map_flexible_memory(&at, 0x10000, 3, kMapFixed) != 0) {
        std::printf("prompts_bench: no guest memory\n");
        return 1;
    }
    auto* bytes = static_cast<unsigned char*>(at);
    for (int i = 0; i < 1024; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    const u64 address = reinterpret_cast<u64>(at);
    constexpr int kRounds = 200000;
    u64 sink = 0;

    const auto t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
        KqPrompts::OnUpload(address, 1024, 32, 32, 1, 128);
    }
    const auto t1 = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
        bytes[r & 1023] ^= 1; // keeps the hash from being hoisted
        sink += XXH3_64bits(bytes, 1024);
    }
    const auto t2 = Clock::now();

    KqPrompts::Apply(); // the first one works through the (empty) entries
    const auto t3 = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
        sink += KqPrompts::Apply() ? 1 : 0;
    }
    const auto t4 = Clock::now();
    std::atomic<bool> flag{false};
    for (int r = 0; r < kRounds; ++r) {
        sink += flag.exchange(false) ? 1 : 0;
    }
    const auto t5 = Clock::now();

    const auto ns = [](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / kRounds; };
    std::printf("OnUpload of a 1 KiB texture: %.0f ns, XXH3 of 1 KiB: %.0f ns, ratio %.2f (goal at most 1.2)\n",
                ns(t1 - t0), ns(t2 - t1), ns(t1 - t0) / ns(t2 - t1));
    std::printf("Apply with nothing to do: %.1f ns, one atomic exchange: %.1f ns, ratio %.1f (sink %llu)\n",
                ns(t4 - t3), ns(t5 - t4), ns(t4 - t3) / ns(t5 - t4), static_cast<unsigned long long>(sink & 1));
    return 0;
}

} // namespace prompts_bench
