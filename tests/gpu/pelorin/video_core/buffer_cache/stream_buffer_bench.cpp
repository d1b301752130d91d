// StreamBuffer::Map + Commit and Reserve against a bare bump pointer over the same size: the bookkeeping
// of watches should cost a few nanoseconds per request (ratio printed).
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench_main.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "bench_needs.h"

namespace stream_buffer_bench {

KQ_BENCH_MAIN(stream_buffer_bench) {
    KqBench::NeedVulkan();
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance};
    // 16 MiB holds 65536 requests of 256 bytes, the same number as between two flushes below.
    constexpr u64 kSize = u64{16} << 20;
    constexpr int kRequests = 2'000'000;
    constexpr u64 kRequest = 256;
    // Takes in every offset and is printed at the end, so the compiler can't discard the measured
    // work.
    u64 sink = 0;
    double ours = 0;
    double reserve = 0;
    {
        VideoCore::StreamBuffer stream{instance, scheduler, VideoCore::MemoryType::Stream, kSize};
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            const auto [data, offset] = stream.Map(kRequest, 16, true);
            sink += offset + (data != nullptr);
            stream.Commit();
            // True at i = 65535, 131071 and so on; the flush is inside the timed span, its cost
            // spread over 65536 requests.
            if ((i & 0xFFFF) == 0xFFFF) {
                scheduler.Flush(); // new ticks, as frames make them
            }
        }
        const auto t1 = std::chrono::steady_clock::now();
        ours = std::chrono::duration<double, std::nano>(t1 - t0).count() / kRequests;
        for (int i = 0; i < kRequests; ++i) {
            sink += *stream.Reserve(kRequest, 16, true);
            if ((i & 0xFFFF) == 0xFFFF) {
                scheduler.Flush();
            }
        }
        reserve = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t1).count() / kRequests;
        // Runs after both timings are taken and before the stream goes out of scope, so the
        // submitted work is finished while the buffer still exists.
        scheduler.Finish();
    }
    u64 bump = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        bump = (bump + 15) & ~u64{15};
        // The request that ends exactly at 16 MiB still fits; the next one starts again at 0.
        if (bump + kRequest > kSize) {
            bump = 0;
        }
        sink += bump;
        bump += kRequest;
        // Emits no instruction but has to be executed on each pass, which keeps the compiler from
        // folding the loop into a closed form.
        asm volatile("" ::: "memory");
    }
    const double bare = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kRequests;
    std::printf("StreamBuffer Map+Commit: %.2f ns, Reserve: %.2f ns; bump pointer: %.2f ns; ratios %.1f and %.1f "
                "(sink %llu)\n",
                ours, reserve, bare, ours / bare, reserve / bare, static_cast<unsigned long long>(sink));
    return 0;
}

} // namespace stream_buffer_bench
