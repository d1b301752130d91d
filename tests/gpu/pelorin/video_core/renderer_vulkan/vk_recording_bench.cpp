// Threaded recording on lavapipe: what Record costs the recording thread for a 64-byte command
// against a 64-byte memcpy (ratio near 1: recording is a bounded copy), and the recording thread's
// time for 100,000 vkCmdFillBuffer recorded threaded against recorded directly (well below 1: the
// driver's work moved to the recorder).
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_main.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "bench_needs.h"

namespace vk_recording_bench {

namespace {

using Clock = std::chrono::steady_clock;

double Nanoseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::nano>(to - from).count();
}

// Recording-thread time of `count` fills of the same buffer, submitted in batches; the submission
// (which drains the recorder) is not counted.
double FillTime(Vulkan::Scheduler& scheduler, VkBuffer buffer, int count) {
    double total = 0.0;
    constexpr int kBatch = 10000;
    for (int done = 0; done < count; done += kBatch) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            scheduler.Record([buffer, i](vk::CommandBuffer cmdbuf) { cmdbuf.fillBuffer(buffer, 0, 256, static_cast<u32>(i)); });
            if (i % 64 == 63) {
                scheduler.KickRecording(false); // as a rasterizer kicks after its draws
            }
        }
        total += Nanoseconds(start, Clock::now());
        scheduler.Finish();
    }
    return total;
}

} // namespace

KQ_BENCH_MAIN(vk_recording_bench) {
    KqBench::NeedVulkan();
    setenv("KQ_VK_RECORD_THREAD", "1", 1);
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler direct{instance, false};
    Vulkan::Scheduler threaded{instance, true};

    // Record of a 64-byte command (with its header) against copying 64 bytes.
    constexpr int kCommands = 1000;
    constexpr int kRounds = 200;
    std::array<u8, 64> payload{};
    static std::array<std::array<u8, 64>, kCommands> sink{};
    double record_ns = 0.0;
    double copy_ns = 0.0;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < kCommands; ++i) {
            payload[0] = static_cast<u8>(i);
            threaded.Record([payload](vk::CommandBuffer) { asm volatile("" ::"r"(payload.data()) : "memory"); });
        }
        record_ns += Nanoseconds(start, Clock::now());
        threaded.SyncRecording();
        start = Clock::now();
        for (int i = 0; i < kCommands; ++i) {
            payload[0] = static_cast<u8>(i);
            std::memcpy(sink[i].data(), payload.data(), payload.size());
            asm volatile("" ::: "memory");
        }
        copy_ns += Nanoseconds(start, Clock::now());
    }
    const double calls = static_cast<double>(kCommands) * kRounds;
    std::printf("Record of a 64-byte command: %.1f ns; memcpy of 64 bytes: %.1f ns; ratio %.2f\n", record_ns / calls,
                copy_ns / calls, record_ns / copy_ns);

    const VkBufferCreateInfo buffer_ci{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                       .size = 4096,
                                       .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT};
    const VmaAllocationCreateInfo alloc_ci{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
    VkBuffer buffer;
    VmaAllocation allocation;
    if (vmaCreateBuffer(instance.GetAllocator(), &buffer_ci, &alloc_ci, &buffer, &allocation, nullptr) != VK_SUCCESS) {
        std::printf("cannot create the buffer\n");
        return 1;
    }
    constexpr int kFills = 100000;
    const double direct_ns = FillTime(direct, buffer, kFills);
    const double threaded_ns = FillTime(threaded, buffer, kFills);
    std::printf("Recording thread, %d vkCmdFillBuffer: threaded %.2f ms; direct %.2f ms; ratio %.2f\n", kFills,
                threaded_ns / 1e6, direct_ns / 1e6, threaded_ns / direct_ns);
    vmaDestroyBuffer(instance.GetAllocator(), buffer, allocation);
    return 0;
}

} // namespace vk_recording_bench
