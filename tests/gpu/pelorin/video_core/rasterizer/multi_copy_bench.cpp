// 1000 small word-aligned buffer copies on lavapipe: one dispatch of the multi-copy program
// against one vkCmdCopyBuffer with 1000 regions, each recorded, submitted and waited for; the best
// of 20 rounds, in microseconds, and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_main.h"
#include "bench_rig.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"
#include "bench_needs.h"

namespace multi_copy_bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Rounds = 20;
constexpr u32 Copies = 1000;
constexpr u64 Size = 4 << 20;

// Keeps the fastest round rather than the mean, so one-time costs in the first round or a
// disturbed round do not affect the figure.
template <typename F>
double BestMicroseconds(F&& run) {
    double best = 1e30;
    for (int round = 0; round < Rounds; ++round) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return best;
}

} // namespace

KQ_BENCH_MAIN(multi_copy_bench) {
    KqBench::NeedVulkan();
    if (RasterizerBench::MapGuest(Size) == 0) {
        return 1;
    }
    // Declared outside the block so the results outlive it; the buffers, rasterizer and rig are
    // destroyed before printing.
    double multi = 0, regions = 0;
    {
        RasterizerBench::Rig rig{false};
        Vulkan::Rasterizer rasterizer{rig.instance, rig.scheduler, rig.runtime, &rig.gpu};
        VideoCore::Buffer src{rig.instance, 0, Size, VideoCore::MemoryType::DeviceLocal, "bench source"};
        VideoCore::Buffer dst{rig.instance, 0, Size, VideoCore::MemoryType::DeviceLocal, "bench destination"};
        // 64-byte copies scattered over both buffers.
        std::vector<vk::BufferCopy> copies;
        for (u32 i = 0; i < Copies; ++i) {
            // Sources jump about: copy 8 reads from slot 63352 % 60000 = 3352, byte 214528. Since
            // 7919 and 60000 share no factor, no slot repeats. The highest possible read ends at
            // byte 3,840,000, inside the 4 MiB. Destinations are consecutive 64-byte slots, so no
            // two copies write the same bytes and their order does not matter.
            copies.push_back({u64{(i * 7919u) % 60000u} * 64, u64{i} * 64, 64});
        }
        multi = BestMicroseconds([&] {
            Vulkan::MultiCopy(rasterizer, &src, &dst, copies);
            // Finish belongs to the timed call, so the figure covers execution and not just
            // recording.
            rig.scheduler.Finish();
        });
        regions = BestMicroseconds([&] {
            const vk::Buffer from = src.Handle(), to = dst.Handle();
            // The handles are captured by value because they are locals of this round. The region
            // list is captured by reference, which holds because it outlives the Finish that
            // follows.
            rig.scheduler.Record([from, to, &copies](vk::CommandBuffer cmdbuf) { cmdbuf.copyBuffer(from, to, copies); });
            rig.scheduler.Finish();
        });
    }
    std::printf("1000 copies of 64 bytes: multi-copy dispatch %.1f us; vkCmdCopyBuffer with 1000 regions %.1f us; "
                "ratio %.2f\n",
                multi, regions, multi / regions);
    return 0;
}

} // namespace multi_copy_bench
