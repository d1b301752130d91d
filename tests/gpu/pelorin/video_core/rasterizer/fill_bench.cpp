// The rasterizer's CPU fill of guest memory (a DMA fill of pages the GPU has not written: through
// the backing, then both caches told) against memset of the same 16 MiB, in GB/s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "runtime.h"
#include "runtime_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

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

int main() {
    runtime_memory_reserve();
    void* at = reinterpret_cast<void*>(0x2000000000);
    if (guest_kernel_map_flexible_memory(&at, Size, 3, kMapFixed) != 0) {
        std::fprintf(stderr, "cannot map guest memory\n");
        return 1;
    }
    const auto address = reinterpret_cast<VAddr>(at);
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::Runtime runtime{instance, scheduler};
    AmdGpu::Liverpool gpu{AmdGpu::Liverpool::Options{.start_thread = false}};
    double fill = 0, baseline = 0;
    {
        Vulkan::Rasterizer rasterizer{instance, scheduler, runtime, &gpu};
        std::memset(at, 0, Size); // both start on touched pages
        fill = BestGbPerSecond([&](u32 value) { rasterizer.FillBuffer(address, Size, value, false); });
        baseline = BestGbPerSecond([&](u32 value) { std::memset(at, static_cast<int>(value), Size); });
    }
    scheduler.Finish();
    std::printf("CPU DMA fill of 16 MiB: %.2f GB/s; memset: %.2f GB/s; ratio %.2f\n", fill,
                baseline, fill / baseline);
    return 0;
}
