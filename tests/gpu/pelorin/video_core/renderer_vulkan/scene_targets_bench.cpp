// Scene proxies: `Get` on a recent hit against a plain hash-map find (goal: at most 0.5), a fill
// and a resolve of a 1920x1080 RGBA8 target against a vkCmdCopyImage of the same bytes, and a
// D32S8 fill in bits mode against the stencil-export draw (goal: at most 9). Times are to an idle
// GPU after each operation, so the copies are measured as the device runs them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "bench_main.h"
#include "bench_needs.h"
#include "gpu/pelorin/video_core/texture_cache/image_fixture.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace scene_targets_bench {

namespace {

using Clock = std::chrono::steady_clock;
using Vulkan::SceneTargets;

double NsPer(Clock::duration elapsed, int count) {
    return std::chrono::duration<double, std::nano>(elapsed).count() / count;
}

struct Rig {
    explicit Rig(Vulkan::Instance& instance) : scheduler{instance}, runtime{instance, scheduler} {}
    VideoCore::Image& Make(Vulkan::Instance& instance, const VideoCore::ImageInfo& info) {
        return *images.emplace_back(std::make_unique<VideoCore::Image>(instance, runtime, views, info));
    }
    std::unique_ptr<SceneTargets> Scene(Vulkan::Instance& instance) {
        return std::make_unique<SceneTargets>(instance, scheduler, runtime,
                                              [this](Common::SlotId id, u64) -> VideoCore::Image* {
                                                  return id.index < images.size() ? images[id.index].get() : nullptr;
                                              });
    }
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    Common::SlotVector<VideoCore::ImageView> views{4};
    std::vector<std::unique_ptr<VideoCore::Image>> images;
};

/// The time of `op` run `count` times, each waited for on the GPU.
template <typename F>
double UsEach(Vulkan::Scheduler& scheduler, int count, F&& op) {
    scheduler.Finish();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        op();
        scheduler.Finish();
    }
    return NsPer(Clock::now() - start, count) / 1000.0;
}

} // namespace

KQ_BENCH_MAIN(scene_targets_bench) {
    KqBench::NeedVulkan();
    Vulkan::Instance instance{-1, false};
    unsetenv("KQ_SCENE_STENCIL_BITS");
    Rig rig{instance};
    VideoCore::Image& colour = rig.Make(instance, ImageTest::ColorInfo(vk::Format::eR8G8B8A8Unorm, 1920, 1080));
    VideoCore::Image& copy_target = rig.Make(instance, ImageTest::ColorInfo(vk::Format::eR8G8B8A8Unorm, 1920, 1080));
    std::unique_ptr<SceneTargets> scene = rig.Scene(instance);
    scene->SetSize({1280, 720});

    // Lookups: the recent-slot hit against a hash-map find over as many entries.
    constexpr int Lookups = 2'000'000;
    scene->Get(Common::SlotId{0}, 0);
    auto start = Clock::now();
    u64 sink = 0;
    for (int i = 0; i < Lookups; ++i) {
        sink += reinterpret_cast<std::uintptr_t>(&scene->Get(Common::SlotId{0}, 0)) & 1;
    }
    const double get_ns = NsPer(Clock::now() - start, Lookups);
    std::unordered_map<u64, int> map;
    for (u64 key = 0; key < 64; ++key) {
        map.emplace(key << 4, static_cast<int>(key));
    }
    start = Clock::now();
    for (int i = 0; i < Lookups; ++i) {
        const u64 key = static_cast<u64>(i & 63) << 4;
        asm volatile("" : : "r"(key));
        sink += static_cast<u64>(map.find(key)->second);
    }
    const double find_ns = NsPer(Clock::now() - start, Lookups);
    std::printf("Get on a recent hit: %.2f ns, unordered_map::find: %.2f ns, ratio %.2f (goal at most 0.5)\n", get_ns,
                find_ns, get_ns / find_ns);

    // Fills and resolves of the whole target against a copy of the same bytes.
    constexpr int Copies = 20;
    SceneTargets::Entry& entry = *scene->Find(colour, 0);
    const double fill_us = UsEach(rig.scheduler, Copies, [&] { scene->Copy(entry, colour, false); });
    const double resolve_us = UsEach(rig.scheduler, Copies, [&] { scene->Copy(entry, colour, true); });
    rig.runtime.Transit(colour, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eCopy,
                        vk::AccessFlagBits2::eTransferRead);
    rig.runtime.Transit(copy_target, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eCopy,
                        vk::AccessFlagBits2::eTransferWrite);
    rig.runtime.FlushBarriers();
    const vk::Image src = colour.GetImage();
    const vk::Image dst = copy_target.GetImage();
    const double copy_us = UsEach(rig.scheduler, Copies, [&] {
        const vk::ImageCopy region{.srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   .extent = {1920, 1080, 1}};
        rig.scheduler.Record([src, dst, region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImage(src, vk::ImageLayout::eTransferSrcOptimal, dst, vk::ImageLayout::eTransferDstOptimal,
                             region);
        });
    });
    std::printf("1920x1080 RGBA8: fill %.0f us, resolve %.0f us, vkCmdCopyImage %.0f us: ratios %.2f and %.2f\n",
                fill_us, resolve_us, copy_us, fill_us / copy_us, resolve_us / copy_us);
    scene.reset();

    // Depth-stencil fills: eight stencil-bit draws against one stencil-export draw.
    VideoCore::ImageInfo depth_info = ImageTest::ColorInfo(vk::Format::eD32SfloatS8Uint, 1920, 1080);
    depth_info.props.is_depth = 1;
    depth_info.props.has_stencil = 1;
    VideoCore::Image& depth = rig.Make(instance, depth_info);
    double fills[2]{};
    for (const bool bits : {false, true}) {
        if (bits) {
            setenv("KQ_SCENE_STENCIL_BITS", "1", 1);
        }
        std::unique_ptr<SceneTargets> depth_scene = rig.Scene(instance);
        unsetenv("KQ_SCENE_STENCIL_BITS");
        // Unblittable here, so the export draw runs too.
        depth_scene->SetFeaturesForTest(
            vk::Format::eD32SfloatS8Uint,
            depth_scene->Features(vk::Format::eD32SfloatS8Uint) &
                ~(vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst));
        depth_scene->SetSize({1280, 720});
        depth_scene->Get(Common::SlotId{static_cast<u32>(rig.images.size() - 1)}, 0);
        SceneTargets::Entry& depth_entry = *depth_scene->Find(depth, 0);
        fills[bits ? 1 : 0] = UsEach(rig.scheduler, Copies, [&] { depth_scene->Copy(depth_entry, depth, false); });
    }
    std::printf("1920x1080 D32S8 fill: stencil export %.0f us, bits mode %.0f us, ratio %.2f (goal at most 9)\n",
                fills[0], fills[1], fills[1] / fills[0]);
    return sink == 42 ? 1 : 0;
}

} // namespace scene_targets_bench
