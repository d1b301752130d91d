// Transfer runtime: the cost of declaring and testing buffer accesses against a hash-map lookup of
// the same keys, the barriers non-conflicting transfers record (0 expected) and the heap
// allocations of the common path once warm (0 expected).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "allocation_counter.h"
#include "bench_main.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "bench_needs.h"

namespace vk_runtime_bench {

namespace {
std::atomic<int> g_barriers{0};
PFN_vkCmdPipelineBarrier2 g_real_barrier = nullptr;

// Installed in place of the driver's entry point, so its signature and calling convention must
// match the function pointer type. It forwards each call, which keeps the recorded work correctly
// synchronised while it is counted.
VKAPI_ATTR void VKAPI_CALL CountBarrier(VkCommandBuffer cmdbuf, const VkDependencyInfo* info) {
    g_barriers.fetch_add(1, std::memory_order_relaxed);
    g_real_barrier(cmdbuf, info);
}
} // namespace

namespace {

using Clock = std::chrono::steady_clock;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// 64 buffers with 16 ranges give 1024 keys per batch, and 2000 rounds give 2,048,000 key
// operations behind each average.
constexpr int Buffers = 64;
constexpr int RangesPerBuffer = 16;
constexpr int Rounds = 2000;

struct Key {
    const void* buffer;
    u64 offset;
    u64 size;
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    std::size_t operator()(const Key& key) const {
        return std::hash<const void*>{}(key.buffer) ^ (key.offset * 0x9E3779B97F4A7C15ull) ^ (key.size << 17);
    }
};

double NsPer(Clock::duration elapsed, double operations) {
    return std::chrono::duration<double, std::nano>(elapsed).count() / operations;
}

} // namespace

KQ_BENCH_MAIN(vk_runtime_bench) {
    KqBench::NeedVulkan();
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    // Saved only after the instance exists, then replaced before the runtime does any work. The
    // original is put back at the end, before these objects are destroyed.
    g_real_barrier = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2 = CountBarrier;

    std::vector<std::unique_ptr<VideoCore::Buffer>> buffers;
    for (int i = 0; i < Buffers; ++i) {
        buffers.push_back(std::make_unique<VideoCore::Buffer>(instance, 0, RangesPerBuffer * 65536,
                                                              VideoCore::MemoryType::DeviceLocal, "bench"));
    }
    std::vector<Key> keys;
    for (int b = 0; b < Buffers; ++b) {
        for (int r = 0; r < RangesPerBuffer; ++r) {
            // Ranges sit 64 KiB apart and cover 1 KiB each, so they do not overlap. The last one
            // ends at 15 * 65536 + 256 + 1024 = 984,320, inside the 1 MiB buffer.
            keys.push_back({buffers[b].get(), u64(r) * 65536 + 256, 1024});
        }
    }

    // A batch: every key tested (read after write) and declared as a shader read, then a flush.
    const auto runtime_round = [&] {
        u32 hazards = 0;
        for (const Key& key : keys) {
            const auto& buffer = *static_cast<const VideoCore::Buffer*>(key.buffer);
            // The test comes before the declaration of the same key, as a real caller would do it.
            // Adding up the results keeps the calls from being optimised away.
            hazards += runtime.IsBufferAccessed(buffer, key.offset, key.size, false);
            runtime.AccessBuffer(buffer, key.offset, key.size, Stage::eComputeShader, Access::eShaderRead);
        }
        runtime.FlushBarriers();
        return hazards;
    };
    std::unordered_map<Key, u32, KeyHash> map;
    map.reserve(keys.size() * 2);
    const auto map_round = [&] {
        u32 found = 0;
        for (const Key& key : keys) {
            const auto it = map.find(key);
            found += it != map.end();
            map.emplace(key, 2);
        }
        // Plays the part of the flush in the other round: each batch starts with no keys but keeps
        // the bucket array from the round before.
        map.clear();
        return found;
    };

    u64 sink = runtime_round() + map_round(); // warm: entries, lists and memos exist
    u64 allocations = 0;
    Clock::duration elapsed{};
    for (int round = 0; round < Rounds; ++round) {
        // The allocation counter and the clock are read just around the batch, so the periodic
        // Finish below enters neither figure.
        const u64 allocated = g_allocations.load();
        const auto start = Clock::now();
        sink += runtime_round();
        elapsed += Clock::now() - start;
        allocations += g_allocations.load() - allocated;
        if (round % 256 == 255) {
            scheduler.Finish(); // submissions allocate; they are not the runtime's
        }
    }
    const double runtime_ns = NsPer(elapsed, double(Rounds) * keys.size());
    scheduler.Finish();
    const auto start = Clock::now();
    for (int round = 0; round < Rounds; ++round) {
        sink += map_round();
    }
    const double map_ns = NsPer(Clock::now() - start, double(Rounds) * keys.size());
    std::printf("AccessBuffer + IsBufferAccessed: %.1f ns per key, unordered_map find + emplace: %.1f ns (ratio %.2f)\n",
                runtime_ns, map_ns, runtime_ns / map_ns);
    std::printf("heap allocations over %d warm batches of declarations and tests: %llu (target 0)\n", Rounds,
                static_cast<unsigned long long>(allocations));

    // Copies into separate ranges: no one conflicts with another, so nothing is flushed.
    VideoCore::Buffer source{instance, 0, 1 << 20, VideoCore::MemoryType::DeviceLocal, "bench source"};
    VideoCore::Buffer target{instance, 0, 1000 * 1024, VideoCore::MemoryType::DeviceLocal, "bench target"};
    const auto copy_batch = [&] {
        // Settles what earlier batches left pending before the counter is read. The second batch
        // writes the same target ranges as the first, and a barrier for that must not count
        // against the copies.
        runtime.FlushBarriers();
        const int before = g_barriers.load();
        for (u32 i = 0; i < 1000; ++i) {
            // Source offsets repeat every 64 copies, but reads do not conflict with reads. Target
            // ranges are distinct, and the last ends at 1000 * 1024, exactly the size of the
            // target.
            const vk::BufferCopy copy{(i % 64) * 1024, i * 1024, 1024};
            runtime.CopyBuffer(source, target, std::span{&copy, 1});
        }
        return g_barriers.load() - before;
    };
    copy_batch(); // warm
    // Reuses the variable as a baseline: from here it holds the counter before the measured batch,
    // and the line printed below shows the difference.
    allocations = g_allocations.load();
    const int barriers = copy_batch();
    std::printf("barriers recorded per 1000 non-conflicting transfers: %d (target 0); heap allocations: %llu\n",
                barriers, static_cast<unsigned long long>(g_allocations.load() - allocations));
    runtime.FlushBarriers();
    scheduler.Finish();
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2 = g_real_barrier;
    // Makes the exit code depend on the sum, so the compiler cannot discard the measured work.
    return sink == 0xFFFFFFFF ? 1 : 0;
}

} // namespace vk_runtime_bench
