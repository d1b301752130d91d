// GPU time of the host passes against a plain vkCmdBlitImage of the same sizes, measured with
// timestamps on the device the loader picks (lavapipe in CI). Prints times and ratios.
#include <cstdio>
#include <functional>
#include <string>

#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/image_barrier.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_frame.h"
#include "host_pass_gpu.h"

namespace {

constexpr int kRounds = 10;

using Image = HostPassTest::TestImage;

class Bench : public HostPassTest::Gpu {
public:
    Bench() : Gpu{false} {
        queries = Device().createQueryPoolUnique({.queryType = vk::QueryType::eTimestamp, .queryCount = 2}).value;
        period_ns = instance.GetPhysicalDevice().getProperties().limits.timestampPeriod;
    }

    /// An image already in `layout`.
    Image Make(vk::Format format, vk::Extent2D extent, vk::ImageUsageFlags usage, vk::ImageLayout layout) {
        Image out = MakeImage(format, extent, usage);
        Submit([&](vk::CommandBuffer cmd) { Transit(cmd, out.image.image, vk::ImageLayout::eUndefined, layout); });
        return out;
    }

    static void Transit(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from, vk::ImageLayout to) {
        Vulkan::HostPasses::RecordColorBarrier(cmd, image, from, to, vk::PipelineStageFlagBits2::eAllCommands,
                                               vk::AccessFlagBits2::eMemoryWrite,
                                               vk::PipelineStageFlagBits2::eAllCommands,
                                               vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite);
    }

    /// Milliseconds of GPU time per round of `record`, run kRounds times between two timestamps.
    double Time(const std::function<void(vk::CommandBuffer)>& record) {
        Submit(record); // warm-up: pipelines, first-use image work
        Submit([&](vk::CommandBuffer cmd) {
            cmd.resetQueryPool(*queries, 0, 2);
            cmd.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, *queries, 0);
            for (int i = 0; i < kRounds; ++i) {
                record(cmd);
            }
            cmd.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, *queries, 1);
        });
        u64 stamps[2]{};
        static_cast<void>(
            instance.GetDevice().getQueryPoolResults(*queries, 0, 2, sizeof(stamps), stamps, sizeof(u64),
                                                     vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait));
        return static_cast<double>(stamps[1] - stamps[0]) * period_ns / 1e6 / kRounds;
    }

private:
    vk::UniqueQueryPool queries;
    double period_ns = 1.0;
};

void Blit(vk::CommandBuffer cmd, vk::Image src, vk::Extent2D from, vk::Image dst, vk::Extent2D to) {
    const vk::ImageBlit region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .srcOffsets =
            std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0},
                                        vk::Offset3D{static_cast<s32>(from.width), static_cast<s32>(from.height), 1}},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0}, vk::Offset3D{static_cast<s32>(to.width),
                                                                                      static_cast<s32>(to.height), 1}},
    };
    cmd.blitImage(src, vk::ImageLayout::eTransferSrcOptimal, dst, vk::ImageLayout::eTransferDstOptimal, region,
                  vk::Filter::eLinear);
}

void Report(const char* what, double pass_ms, double blit_ms) {
    std::printf("%-34s %8.3f ms   blit %8.3f ms   ratio %6.2f\n", what, pass_ms, blit_ms, pass_ms / blit_ms);
}

} // namespace

int main() {
    Bench bench;
    const vk::Device device = bench.instance.GetDevice();
    const vk::Extent2D hd{1920, 1080};
    const vk::Extent2D qhd{2560, 1440};
    constexpr vk::Format kHalf = vk::Format::eR16G16B16A16Sfloat;
    const auto sampled = vk::ImageUsageFlagBits::eSampled;
    const auto src = vk::ImageUsageFlagBits::eTransferSrc;
    const auto dst = vk::ImageUsageFlagBits::eTransferDst;

    Image input = bench.Make(kHalf, hd, sampled | src, vk::ImageLayout::eShaderReadOnlyOptimal);
    Image blit_src = bench.Make(kHalf, hd, sampled | src, vk::ImageLayout::eTransferSrcOptimal);
    Image blit_dst = bench.Make(kHalf, qhd, dst, vk::ImageLayout::eTransferDstOptimal);

    Vulkan::HostPasses::FsrPass fsr;
    fsr.Create(device, bench.instance.GetAllocator(), 3);
    const double fsr_ms = bench.Time([&](vk::CommandBuffer cmd) {
        fsr.Render(cmd, *input.view, hd, qhd, {true, true, 0.25f}, false);
    });
    const double upscale_blit_ms =
        bench.Time([&](vk::CommandBuffer cmd) { Blit(cmd, blit_src.image.image, hd, blit_dst.image.image, qhd); });
    Report("EASU+RCAS 1920x1080 -> 2560x1440", fsr_ms, upscale_blit_ms);

    Image scaled = bench.Make(kHalf, qhd, sampled | src, vk::ImageLayout::eShaderReadOnlyOptimal);
    Image scaled_src = bench.Make(kHalf, qhd, src, vk::ImageLayout::eTransferSrcOptimal);
    Image target = bench.Make(vk::Format::eR8G8B8A8Unorm, qhd, vk::ImageUsageFlagBits::eColorAttachment | dst,
                              vk::ImageLayout::eGeneral);
    Vulkan::HostPasses::PostProcessingPass post;
    post.Create(device, vk::Format::eR8G8B8A8Unorm);
    Vulkan::Frame frame{};
    frame.width = qhd.width;
    frame.height = qhd.height;
    frame.image = target.image.image;
    frame.image_view = *target.view;
    const double post_ms = bench.Time([&](vk::CommandBuffer cmd) {
        Bench::Transit(cmd, frame.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal);
        post.Render(cmd, *scaled.view, frame, {});
    });
    const double copy_blit_ms = bench.Time([&](vk::CommandBuffer cmd) {
        Bench::Transit(cmd, frame.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        Blit(cmd, scaled_src.image.image, qhd, frame.image, qhd);
        Bench::Transit(cmd, frame.image, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
    });
    Report("post-processing 2560x1440", post_ms, copy_blit_ms);
    return 0;
}
