// Cost of the memory manager's map, unmap and protection paths against the bare system calls that
// do the same host work, as ratios; and the range queries with and without their per-thread cache.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "bench_main.h"
#include "runtime_memory.h"

namespace memory_bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kPage = 0x4000;
constexpr uint64_t kBase = 0x2000000000;
constexpr int kRounds = 20000;

template <typename F>
double NsPerOp(F&& f, int rounds = kRounds) {
    f(); // warm up
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        f();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

// The two sides measured in turns, five times each; the fastest of each counts, so a noisy
// neighbour does not decide the ratio.
template <typename R, typename B>
void Row(const char* what, R&& runtime_side, B&& bare_side) {
    double runtime_ns = 1e300, bare_ns = 1e300;
    for (int turn = 0; turn < 5; ++turn) {
        runtime_ns = std::min(runtime_ns, NsPerOp(runtime_side, kRounds / 5));
        bare_ns = std::min(bare_ns, NsPerOp(bare_side, kRounds / 5));
    }
    std::printf("%-40s %9.0f ns  bare %9.0f ns  ratio %5.2f\n", what, runtime_ns, bare_ns, runtime_ns / bare_ns);
}

} // namespace

KQ_BENCH_MAIN(memory_bench) {
    runtime_memory_reserve();

    // Bare host work of a guest map and unmap: give the file storage, map a view over the
    // reservation, put the reservation back, release the storage.
    const int fd = memfd_create("bench", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 1 << 30) != 0) {
        std::perror("memfd");
        return 1;
    }
    void* bare = mmap(nullptr, 1 << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    for (uint64_t size : {kPage, 16 * kPage}) {
        BatchEntry map{kBase, 0, size, 3, 0, 0, kBatchMapFlexible};
        BatchEntry unmap{kBase, 0, size, 0, 0, 0, kBatchUnmap};
        char what[64];
        std::snprintf(what, sizeof(what), "flexible map + unmap, %llu KiB", static_cast<unsigned long long>(size >> 10));
        Row(
            what,
            [&] {
                BatchEntry m = map;
                guest_kernel_batch_map(&m, 1, nullptr);
                guest_kernel_batch_map(&unmap, 1, nullptr);
            },
            [&] {
                fallocate(fd, 0, 0, static_cast<off_t>(size));
                mmap(bare, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
                mmap(bare, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
                fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
            });
    }

    // Protection of one page inside a larger mapping, back and forth.
    void* at = reinterpret_cast<void*>(kBase);
    guest_kernel_map_flexible_memory(&at, 16 * kPage, 3, kMapFixed);
    mmap(bare, 16 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    char* middle = static_cast<char*>(bare) + 4 * kPage;
    int flip = 0;
    Row(
        "guest mprotect of one page",
        [&] { guest_kernel_mprotect(reinterpret_cast<void*>(kBase + 4 * kPage), kPage, (flip ^= 2) | 1); },
        [&] { mprotect(middle, kPage, PROT_READ | ((flip ^= 2) ? PROT_WRITE : 0)); });
    Row(
        "GPU protection of one host page",
        [&] { runtime_memory_gpu_protect(kBase + 8 * kPage, 4096, true, (flip ^= 1) != 0); },
        [&] { mprotect(middle + kPage, 4096, PROT_READ | ((flip ^= 1) ? PROT_WRITE : 0)); });

    // Range queries: cached rows against the locked table lookup.
    volatile uint64_t sink = 0;
    const double cached = NsPerOp([&] { sink = sink + runtime_memory_clamp(kBase + 5 * kPage, kPage); }, 1000000);
    runtime_disabled_optimizations.store(1);
    const double locked = NsPerOp([&] { sink = sink + runtime_memory_clamp(kBase + 5 * kPage, kPage); }, 1000000);
    runtime_disabled_optimizations.store(0);
    std::printf("%-40s %9.1f ns  uncached %9.1f ns  ratio %5.2f\n", "range clamp, cached", cached, locked,
                cached / locked);
    return 0;
}

} // namespace memory_bench
