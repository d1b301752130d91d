// Tiling and detiling bandwidth of the tiling programs on the device the loader picks (lavapipe in
// CI), against host memcpy of the same bytes and the device's own vkCmdCopyBuffer; and a 4-sample
// depth to 1-sample colour conversion against vkCmdResolveImage of an image of the same size. Each
// time runs from submission to completion (best of a few rounds). Prints times and ratios; the goal
// for the programs is at least 0.5 of memcpy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "../renderer_vulkan/host_passes/host_pass_gpu.h"
#include "bench_main.h"
#include "gcn_layout_reference.h"
#include "tiling_runner.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"
#include "bench_needs.h"

namespace tiling_bench {

namespace {

using Clock = std::chrono::steady_clock;
using TilingTest::HostBuffer;
// Timed rounds for each measurement; BestMs adds one untimed round before them, so every callable
// runs six times.
constexpr int kRounds = 5;

// Returns the shortest of kRounds timed calls in milliseconds, because the minimum is the round
// least disturbed by other load. `run` must include its own wait for completion, since the clock
// stops as soon as it returns, and it must be repeatable.
double BestMs(const std::function<void()>& run) {
    run(); // warm-up
    // Larger than any real time, so the first timed round always replaces it.
    double best = 1e30;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

struct Case {
    const char* name;
    GcnReference::SurfaceDesc desc;
};

// Records a layout change for the first mip and first layer only, which is all that the images
// made below have. `from` must be the image's current layout, or eUndefined when its contents may
// be dropped. The all-commands stages make it a full barrier between whatever comes before and
// after, and no queue ownership changes hands.
void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageAspectFlags aspect, vk::ImageLayout from,
             vk::ImageLayout to) {
    const vk::ImageMemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                          .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                          .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                          .dstAccessMask = vk::AccessFlagBits2::eMemoryRead |
                                                           vk::AccessFlagBits2::eMemoryWrite,
                                          .oldLayout = from,
                                          .newLayout = to,
                                          .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                          .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                          .image = image,
                                          .subresourceRange = {aspect, 0, 1, 0, 1}};
    cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

} // namespace

KQ_BENCH_MAIN(tiling_bench) {
    KqBench::NeedVulkan();
    HostPassTest::Gpu gpu{false};
    TilingTest::TilingPrograms programs{gpu.Device()};
    using TM = AmdGpu::TileMode;
    // The four surfaces with one level hold the same 16 MiB of texels (2048 * 2048 * 4 = 4096 *
    // 4096 * 1 = 1024 * 1024 * 16), so their rows compare directly across element sizes. The BC7
    // row has the full chain of 12 levels, as 2048 halves eleven times to reach 1.
    const Case cases[] = {
        {"32-bit Thin2DThin 2048x2048", {TM::Thin2DThin, 32, 2048, 2048}},
        {"8-bit Thin2DThin 4096x4096", {TM::Thin2DThin, 8, 4096, 4096}},
        {"128-bit Thin2DThin 1024x1024", {TM::Thin2DThin, 128, 1024, 1024}},
        {"BC7 2048x2048 chain Thin1DThin", {TM::Thin1DThin, 128, 2048, 2048, 1, 1, 12, 1, true}},
        {"32-bit depth Depth2DThin1K 2048x2048", {TM::Depth2DThin1K, 32, 2048, 2048}},
    };
    std::printf("%-38s %9s %9s %9s %9s %9s %9s %9s\n", "surface", "MiB", "memcpy", "copybuf", "detile", "tile",
                "det/mcpy", "til/mcpy");
    for (const Case& c : cases) {
        const VideoCore::ImageInfo info = GcnReference::MakeSurface(c.desc);
        const u32 size = info.guest_size;
        // Both buffers have the full guest size, so memcpy, the buffer copy and the programs all
        // cover the same number of bytes.
        HostBuffer tiled{gpu.instance.GetAllocator(), size};
        HostBuffer linear{gpu.instance.GetAllocator(), size};
        HostBuffer params{gpu.instance.GetAllocator(), sizeof(VideoCore::TilingInfo)};
        // The record describes every level, so the programs convert the whole chain and not just
        // the first mip.
        const VideoCore::TilingInfo record = VideoCore::MakeTilingInfo(info, info.resources.levels);
        std::memcpy(params.data, &record, sizeof(record));
        std::memset(tiled.data, 0x11, size);
        std::memset(linear.data, 0x22, size);
        // The last argument of MakeTilingConstants picks the direction: false detiles, true tiles.
        // Both pipelines are built here, outside the timed callables, so their creation is not
        // part of any result.
        const vk::UniquePipeline detiler = programs.Create(info, VideoCore::MakeTilingConstants(info, false));
        const vk::UniquePipeline tiler = programs.Create(info, VideoCore::MakeTilingConstants(info, true));
        // Number of elements, not bytes: 16777216 bytes at 32 bits per element give 16777216 / 4 =
        // 4194304. num_bits must be at least 8, as the integer division would otherwise yield a
        // zero divisor.
        const u32 count = size / (info.num_bits / 8);
        const double memcpy_ms = BestMs([&] { std::memcpy(linear.data, tiled.data, size); });
        const double copy_ms = BestMs([&] {
            gpu.Submit([&](vk::CommandBuffer cmd) { cmd.copyBuffer(tiled.buffer, linear.buffer, vk::BufferCopy{0, 0, size}); });
        });
        const double detile_ms = BestMs([&] {
            gpu.Submit([&](vk::CommandBuffer cmd) { programs.Record(cmd, *detiler, tiled, linear, params, count); });
        });
        // The buffers are passed in the same order as for detiling; the direction lies in the
        // pipeline alone, so here `linear` is read and `tiled` is overwritten.
        const double tile_ms = BestMs([&] {
            gpu.Submit([&](vk::CommandBuffer cmd) { programs.Record(cmd, *tiler, tiled, linear, params, count); });
        });
        // The ratios divide memcpy's time by the program's, so higher is faster: 2 ms for memcpy
        // and 4 ms for detiling print 0.50, which just meets the goal.
        std::printf("%-38s %9.2f %8.2fms %8.2fms %8.2fms %8.2fms %9.2f %9.2f\n", c.name, size / 1048576.0, memcpy_ms,
                    copy_ms, detile_ms, tile_ms, memcpy_ms / detile_ms, memcpy_ms / tile_ms);
    }

    // 4-sample depth to 1-sample colour, against a resolve of a 4-sample colour image.
    constexpr vk::Extent2D extent{1024, 1024};
    // The helper works through this scheduler and not through gpu.Submit. It is declared after the
    // scheduler, so it is destroyed before it.
    Vulkan::Scheduler scheduler{gpu.instance};
    VideoCore::BlitHelper helper{gpu.instance, scheduler};
    const auto make = [&](vk::Format format, u32 samples, vk::ImageUsageFlags usage) {
        VideoCore::UniqueImage image{gpu.Device(), gpu.instance.GetAllocator()};
        image.Create({.imageType = vk::ImageType::e2D,
                      .format = format,
                      .extent = {extent.width, extent.height, 1},
                      .mipLevels = 1,
                      .arrayLayers = 1,
                      .samples = VideoCore::ToSampleCount(samples),
                      .tiling = vk::ImageTiling::eOptimal,
                      .usage = usage});
        return image;
    };
    using Usage = vk::ImageUsageFlagBits;
    const VideoCore::UniqueImage depth = make(vk::Format::eD32Sfloat, 4, Usage::eDepthStencilAttachment | Usage::eSampled);
    const VideoCore::UniqueImage ms_color = make(vk::Format::eR32Sfloat, 4, Usage::eColorAttachment | Usage::eTransferSrc);
    // One image serves as the target of both operations, hence both usages: first as the
    // conversion's colour attachment, then as the resolve's destination. It shares its format with
    // ms_color because vkCmdResolveImage needs equal formats.
    const VideoCore::UniqueImage color = make(vk::Format::eR32Sfloat, 1, Usage::eColorAttachment | Usage::eTransferDst);
    // Nothing is drawn into the images first: starting from eUndefined leaves their contents
    // undefined, and only times are taken from them.
    gpu.Submit([&](vk::CommandBuffer cmd) {
        Barrier(cmd, depth.image, vk::ImageAspectFlagBits::eDepth, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eShaderReadOnlyOptimal);
        Barrier(cmd, ms_color.image, vk::ImageAspectFlagBits::eColor, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eTransferSrcOptimal);
        Barrier(cmd, color.image, vk::ImageAspectFlagBits::eColor, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eColorAttachmentOptimal);
    });
    const double convert_ms = BestMs([&] {
        helper.ReinterpretMsDepthAsColor(extent.width, extent.height, 4, vk::Format::eD32Sfloat,
                                         vk::Format::eR32Sfloat, depth.image, color.image);
        // Finish belongs inside the timed callable; without it the time would not include the
        // GPU's work.
        scheduler.Finish();
    });
    // Moves the target to the layout the resolve names, outside the timing. The old layout given
    // here relies on the conversion leaving the image as a colour attachment after its last round.
    gpu.Submit([&](vk::CommandBuffer cmd) {
        Barrier(cmd, color.image, vk::ImageAspectFlagBits::eColor, vk::ImageLayout::eColorAttachmentOptimal,
                vk::ImageLayout::eTransferDstOptimal);
    });
    const double resolve_ms = BestMs([&] {
        gpu.Submit([&](vk::CommandBuffer cmd) {
            const vk::ImageResolve region{.srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                          .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                          .extent = {extent.width, extent.height, 1}};
            cmd.resolveImage(ms_color.image, vk::ImageLayout::eTransferSrcOptimal, color.image,
                             vk::ImageLayout::eTransferDstOptimal, region);
        });
    });
    scheduler.PopPendingOperations();
    // This ratio is the resolve's time over the conversion's, so above 1 the conversion is the
    // faster: 3 ms against 2 ms prints 1.50.
    std::printf("4-sample depth to colour 1024x1024: %.2fms, resolve %.2fms, ratio resolve/convert %.2f\n", convert_ms,
                resolve_ms, resolve_ms / convert_ms);
    return 0;
}

} // namespace tiling_bench
