// The rasterizer's CPU fill of guest memory (a DMA fill of pages the GPU has not written: through
// the backing, then both caches told) against memset of the same 16 MiB, in GB/s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench_main.h"
#include "bench_rig.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "bench_needs.h"

namespace fill_bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr u64 Size = u64{16} << 20;
constexpr int Rounds = 20;

template <typename F>
double BestGbPerSecond(F&& fill) {
    double best = 0;
    for (int round = 0; round < Rounds; ++round) {
        const auto start = Clock::now();
        fill(static_cast<u32>(round));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, Size / seconds / 1e9);
    }
    return best;
}

} // namespace

KQ_BENCH_MAIN(fill_bench) {
    KqBench::NeedVulkan();
    const VAddr address = RasterizerBench::MapGuest(Size);
    if (address == 0) {
        return 1;
    }
    void* const at = reinterpret_cast<void*>(address);
    double fill = 0, baseline = 0;
    {
        RasterizerBench::Rig rig{true};
        Vulkan::Rasterizer rasterizer{rig.instance, rig.scheduler, rig.runtime, &rig.gpu};
        std::memset(at, 0, Size); // both start on touched pages
        fill = BestGbPerSecond([&](u32 value) { rasterizer.FillBuffer(address, Size, value, false); });
        baseline = BestGbPerSecond([&](u32 value) { std::memset(at, static_cast<int>(value), Size); });
    }
    std::printf("CPU DMA fill of 16 MiB: %.2f GB/s; memset: %.2f GB/s; ratio %.2f\n", fill,
                baseline, fill / baseline);
    return 0;
}

} // namespace fill_bench
