// The host copy pool against plain threads: a 256 MiB copy by ParallelFor against the same copy
// split over as many memcpy threads (aim: 0.8 or better), and how many tasks 10,000 queued 1 KiB
// copies become (about 40).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "shim/dellmast_copy.h"

namespace copy_pool_bench {

namespace {

// The size must stay a whole multiple of the chunk, because PoolCopy has no tail: 256 MiB / 512
// KiB gives 512 loop indices.
constexpr u64 kBytes = u64{256} << 20;
constexpr u64 kChunk = u64{512} << 10;

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double PoolCopy(u8* dst, const u8* src) {
    const auto t0 = std::chrono::steady_clock::now();
    KqCopy::ParallelFor(kBytes / kChunk, [&](u64 i) { std::memcpy(dst + i * kChunk, src + i * kChunk, kChunk); });
    return Seconds(std::chrono::steady_clock::now() - t0);
}

// Starting and joining the threads counts towards the time.
double ThreadCopy(u8* dst, const u8* src, u32 threads) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    const u64 share = kBytes / threads;
    for (u32 t = 0; t < threads; ++t) {
        const u64 begin = t * share;
        // The last thread also takes the remainder: with 3 threads the share is 89478485 bytes and
        // the last one copies 89478486.
        const u64 size = t + 1 == threads ? kBytes - begin : share;
        workers.emplace_back([=] { std::memcpy(dst + begin, src + begin, size); });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    return Seconds(std::chrono::steady_clock::now() - t0);
}

// Does no work, so the second part counts only batching.
void Nothing(const KqCopy::Item&) {}

} // namespace

KQ_BENCH_MAIN(copy_pool_bench) {
    // Filling both vectors touches their memory before any timing starts.
    std::vector<u8> src(kBytes, 1);
    std::vector<u8> dst(kBytes, 0);
    const u32 threads = KqCopy::WorkerCount() + 1; // the workers and the caller
    double pool = 1e9;
    double plain = 1e9;
    // The fastest of five rounds counts, which keeps one disturbed round out of the ratio.
    for (int round = 0; round < 5; ++round) {
        pool = std::min(pool, PoolCopy(dst.data(), src.data()));
        plain = std::min(plain, ThreadCopy(dst.data(), src.data(), threads));
    }
    std::printf("ParallelFor 256 MiB copy: %.2f ms; %u memcpy threads: %.2f ms; speed ratio %.2f\n", pool * 1e3,
                threads, plain * 1e3, plain / pool);

    int tasks = 0;
    for (int i = 0; i < 10000; ++i) {
        KqCopy::QueueCopy({.run = Nothing, .size = 1024});
        // A count of zero right after queueing means that this call handed the batch over. At 256
        // items a batch, 10,000 copies fill 39 batches (9,984 items), and the 16 left over need
        // the flush below, which makes 40.
        tasks += KqCopy::PendingBatchItems() == 0 ? 1 : 0;
    }
    if (KqCopy::PendingBatchItems() != 0) {
        KqCopy::FlushBatch();
        ++tasks;
    }
    KqCopy::WaitAsync();
    std::printf("10,000 queued 1 KiB copies: %d tasks handed over\n", tasks);
    return 0;
}

} // namespace copy_pool_bench
