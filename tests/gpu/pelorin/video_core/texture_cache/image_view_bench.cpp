// FindView on a hit of the last view found against a linear search of the same view list for the
// same info (the last of 16): ns per call and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_main.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"
#include "bench_needs.h"

namespace image_view_bench {

namespace {

using Clock = std::chrono::steady_clock;
// Times two ways of finding the same view info: FindView when the view is the last one found, and
// a plain linear search of a copy of the info list. One view is made for each of 16 layers, and
// the last is searched for, which is the longest walk. Both loops run the same number of calls, so
// their times can be divided into a ratio.
constexpr int Views = 16;
constexpr int Calls = 2'000'000;

double NsPer(Clock::duration elapsed) {
    // Divides by the fixed call count, so a loop timed with this must run exactly Calls times.
    return std::chrono::duration<double, std::nano>(elapsed).count() / Calls;
}

} // namespace

KQ_BENCH_MAIN(texture_cache_view_bench) {
    KqBench::NeedVulkan();
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    Common::SlotVector<VideoCore::ImageView> views{1};
    VideoCore::ImageInfo info;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.type = AmdGpu::ImageType::Color2D;
    info.size = {64, 64, 1};
    // Four levels and sixteen layers, one layer for each view made below.
    info.resources = {4, Views};
    info.pitch = 64;
    {
        VideoCore::Image image{instance, runtime, views, info};
        std::vector<VideoCore::ImageViewInfo> infos;
        for (u16 layer = 0; layer < Views; ++layer) {
            VideoCore::ImageViewInfo view_info;
            view_info.range = {{0, layer}, {1, 1}};
            image.FindView(view_info);
            infos.push_back(view_info);
        }
        const VideoCore::ImageViewInfo wanted = infos.back();
        image.FindView(wanted); // now the last view found

        // Both loops add their results here and the total is tested at the end, so the compiler
        // cannot discard the calls as unused.
        u64 sink = 0;
        auto start = Clock::now();
        for (int i = 0; i < Calls; ++i) {
            sink += reinterpret_cast<std::uintptr_t>(&image.FindView(wanted));
        }
        const double hit_ns = NsPer(Clock::now() - start);
        start = Clock::now();
        for (int i = 0; i < Calls; ++i) {
            // The pointer is volatile and read again on each pass, which keeps the compiler from
            // doing the search once and reusing its result.
            const auto* volatile list = &infos;
            sink += static_cast<u64>(std::find(list->begin(), list->end(), wanted) - list->begin());
        }
        const double search_ns = NsPer(Clock::now() - start);
        std::printf("FindView hit of the last view: %.2f ns per call, linear search of %d views: %.2f ns (ratio %.2f)\n",
                    hit_ns, Views, search_ns, hit_ns / search_ns);
        if (sink == 1) {
            std::puts("");
        }
    }
    return 0;
}

} // namespace image_view_bench
