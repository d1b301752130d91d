// Cost of a tracked guest write fault (guest write, the runtime's SIGSEGV path, the page manager,
// the coherence owner's quick path that marks the page CPU-modified through the memory tracker,
// unprotection, resume) against a bare SIGSEGV handler that only unprotects the page, measured on
// this machine in the same run; the same fault handed to the page manager's fault workers, for
// scale; and a mark that changes nothing over a 16 MiB region against one atomic load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/mman.h>

#include "../page_manager/fault_double.h"
#include "bench_main.h"
#include "probe_fault.h"
#include "runtime.h"
#include "runtime_memory.h"
#include "shim/kqgpu_host.h"
#include "video_core/buffer_cache/memory_coherence.h"
#include "video_core/page_manager.h"

namespace page_manager_bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr VAddr kBase = 0x2000000000;
constexpr u64 kPage = 4096;
constexpr u64 kRegion = u64{16} << 20;
constexpr int kRounds = 20000;

// Nanoseconds of `timed` per round, with `setup` run untimed before each; the fastest of five
// turns counts, so a noisy neighbour does not decide the ratio.
template <typename S, typename T>
double FaultNs(S&& setup, T&& timed) {
    double best = 1e300;
    for (int turn = 0; turn < 5; ++turn) {
        Clock::duration total{};
        for (int i = 0; i < kRounds / 5; ++i) {
            setup();
            const auto start = Clock::now();
            timed();
            total += Clock::now() - start;
        }
        best = std::min(best, std::chrono::duration<double, std::nano>(total).count() / (kRounds / 5));
    }
    return best;
}

template <typename F>
double LoopNs(int calls, F&& f) {
    double best = 1e300;
    for (int turn = 0; turn < 5; ++turn) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            f();
        }
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls);
    }
    return best;
}

void Row(const char* what, double ns, const char* baseline, double baseline_ns) {
    std::printf("%-52s %9.1f ns  %s %9.1f ns  ratio %6.2f\n", what, ns, baseline, baseline_ns, ns / baseline_ns);
}

void BareHandler(int, siginfo_t* info, void*) {
    const auto page = reinterpret_cast<uintptr_t>(info->si_addr) & ~(kPage - 1);
    mprotect(reinterpret_cast<void*>(page), kPage, PROT_READ | PROT_WRITE);
}

} // namespace

KQ_BENCH_MAIN(page_manager_bench) {
    runtime_memory_reserve();
    void* at = reinterpret_cast<void*>(kBase);
    if (guest_kernel_map_flexible_memory(&at, 2 * kRegion, 3, kMapFixed) != 0) {
        std::fprintf(stderr, "cannot map guest memory\n");
        return 1;
    }
    auto* word = reinterpret_cast<volatile u32*>(kBase + 64);

    // The physical baseline: the bare handler before the runtime's is installed.
    struct sigaction bare{}, previous{};
    bare.sa_sigaction = BareHandler;
    bare.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &bare, &previous);
    const double bare_ns = FaultNs([] { mprotect(reinterpret_cast<void*>(kBase), kPage, PROT_READ); },
                                   [word] { *word = 1; });
    const double mprotect_ns = LoopNs(kRounds, [] {
        mprotect(reinterpret_cast<void*>(kBase), kPage, PROT_READ);
        mprotect(reinterpret_cast<void*>(kBase), kPage, PROT_READ | PROT_WRITE);
    }) / 2;
    sigaction(SIGSEGV, &previous, nullptr);

    runtime_install_fault_handlers();
    runtime_gpu_enabled.store(true);
    KqGpuInstallFaultHooks();
    KqTest::FaultDouble rasterizer;
    rasterizer.mapped_start = kBase;
    rasterizer.mapped_end = kBase + kRegion;
    VideoCore::PageManager pages{&rasterizer};
    pages.OnGpuMap(kBase, kRegion);
    const auto coherence = std::make_unique<VideoCore::MemoryCoherence>(pages, 1, true);
    VideoCore::MemoryTracker* const tracker = &coherence->Tracker();
    rasterizer.quick_context = coherence.get();
    rasterizer.quick_write = [](void* context, VAddr address) {
        return static_cast<VideoCore::MemoryCoherence*>(context)->TryQuickWriteFault(address);
    };
    const auto protect_page = [&] {
        coherence->ForEachUpload(kBase, kPage, false, [](VAddr, u64) {}, [](VAddr, u64) {});
    };
    const double tracked_ns = FaultNs(protect_page, [word] { *word = 2; });
    // The same fault served by a fault worker: an image's watcher beside the tracker's keeps it off
    // the quick path, and the worker's service lifts both.
    rasterizer.on_write = [&](VAddr address) {
        tracker->MarkRegionAsCpuModified(address, 8);
        pages.UpdatePageWatchers(VideoCore::PageManager::GetPageAddr(address), kPage, VideoCore::PageOp::Untrack);
    };
    const double handed_ns = FaultNs(
        [&] {
            protect_page();
            pages.UpdatePageWatchers(kBase, kPage, VideoCore::PageOp::Track);
        },
        [word] { *word = 3; });
    rasterizer.on_write = {};

    Row("tracked write fault (runtime path, quick path)", tracked_ns, "bare fault", bare_ns);
    Row("write fault handed to a fault worker", handed_ns, "quick path", tracked_ns);
    std::printf("%-52s %9.1f ns\n", "  one mprotect", mprotect_ns);

    // Marks and queries that change nothing stop at the lock-free early exit.
    const VAddr region = kBase + kRegion;
    tracker->ForEachUploadRange(region, kPage, false, [](VAddr, u64) {}); // creates it, every other page CPU-modified
    tracker->MarkRegionAsCpuModified(region, kPage);
    std::atomic<u64> cell{1};
    volatile u64 sink = 0;
    const double load_ns = LoopNs(2'000'000, [&] { sink = cell.load(std::memory_order_acquire); });
    const double mark_ns = LoopNs(2'000'000, [&] { tracker->MarkRegionAsCpuModified(region, kRegion); });
    const double query_ns = LoopNs(2'000'000, [&] { sink = tracker->IsRegionGpuModified(region, kRegion); });
    Row("no-op CPU mark of a 16 MiB region", mark_ns, "atomic load", load_ns);
    Row("GPU-modified query of a clean 16 MiB region", query_ns, "atomic load", load_ns);
    runtime_gpu_enabled.store(false);
    return 0;
}

} // namespace page_manager_bench
