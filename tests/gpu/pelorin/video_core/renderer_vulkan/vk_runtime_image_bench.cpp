// Multisample backings: the time of a content-carrying backing switch against a bare multisample
// copy draw between the same two Vulkan images (the runtime's own overhead: barriers, layout
// tracking, backing lookup), and the image allocations of 100 alternating switches (1 expected).
#include <chrono>
#include <cstdio>

#include "bench_main.h"
#include "gpu/pelorin/video_core/texture_cache/image_fixture.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"
#include "bench_needs.h"

namespace vk_runtime_image_bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Switches = 100;
constexpr u32 Side = 256;

double UsPer(Clock::duration elapsed, int count) {
    return std::chrono::duration<double, std::micro>(elapsed).count() / count;
}

} // namespace

KQ_BENCH_MAIN(vk_runtime_image_bench) {
    KqBench::NeedVulkan();
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    Common::SlotVector<VideoCore::ImageView> views{1};
    VideoCore::Image image{instance, runtime, views, ImageTest::ColorInfo(vk::Format::eR8G8B8A8Unorm, Side, Side)};

    // 100 switches between 1 and 4 samples, the content carried each time.
    const u64 allocations = VkTest::AllocationCount(instance.GetAllocator());
    const auto start = Clock::now();
    for (int i = 0; i < Switches; ++i) {
        runtime.SetBackingSamples(image, i % 2 == 0 ? 4 : 1, true);
    }
    scheduler.Finish();
    const Clock::duration switches = Clock::now() - start;
    const u64 made = VkTest::AllocationCount(instance.GetAllocator()) - allocations;

    // The same draws between the two backings' images without the runtime: one direction, the
    // layouts set once.
    const vk::Image single = image.backing_images[0].image.image;
    const vk::Image multi = image.backing_images[1].image.image;
    runtime.SetBackingSamples(image, 4, false);
    runtime.Transit(image, vk::ImageLayout::eColorAttachmentOptimal, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                    vk::AccessFlagBits2::eColorAttachmentWrite);
    runtime.SetBackingSamples(image, 1, false);
    runtime.Transit(image, vk::ImageLayout::eShaderReadOnlyOptimal, vk::PipelineStageFlagBits2::eFragmentShader,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.FlushBarriers();
    VideoCore::BlitHelper& helper = runtime.GetBlitHelper();
    const auto bare_start = Clock::now();
    for (int i = 0; i < Switches; ++i) {
        helper.CopyBetweenMsImages(Side, Side, 4, vk::Format::eR8G8B8A8Unorm, false, single, multi);
    }
    scheduler.Finish();
    const Clock::duration bare = Clock::now() - bare_start;

    std::printf("backing switch with content: %.1f us, bare multisample copy: %.1f us (ratio %.2f)\n",
                UsPer(switches, Switches), UsPer(bare, Switches),
                std::chrono::duration<double>(switches) / std::chrono::duration<double>(bare));
    std::printf("image allocations over %d alternating switches: %llu (target 1)\n", Switches,
                static_cast<unsigned long long>(made));
    scheduler.PopPendingOperations();
    return 0;
}

} // namespace vk_runtime_image_bench
