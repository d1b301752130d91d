// Allocation plus free through the allocator against one vkAllocateMemory per request.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_main.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "bench_needs.h"

namespace kqvma_bench {

namespace {

// Runs the body once and returns the elapsed seconds. The steady clock does not jump when the
// system time is set.
template <typename F>
double Seconds(F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

KQ_BENCH_MAIN(kqvma_bench) {
    KqBench::NeedVulkan();
    Vulkan::Instance instance{-1, false};
    const vk::Device device = instance.GetDevice();
    VmaAllocator allocator = instance.GetAllocator();
    constexpr int kRounds = 20;
    constexpr int kLive = 256;
    // Type bits of 1 allow memory type 0 alone, the type the driver loop below also uses, so both
    // sides are compared on the same memory.
    const VkMemoryRequirements requirements{.size = 64 * 1024, .alignment = 256, .memoryTypeBits = 1};
    const VmaAllocationCreateInfo info{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};

    // Sized before the timing starts, so growing the vector is not measured.
    std::vector<VmaAllocation> allocations(kLive);
    const double ours = Seconds([&] {
        // All 256 are live together before the first is freed. That also stays below 4096, the
        // lowest limit on live allocations that Vulkan permits.
        for (int round = 0; round < kRounds; ++round) {
            for (auto& allocation : allocations) {
                vmaAllocateMemory(allocator, &requirements, &info, &allocation, nullptr);
            }
            for (auto allocation : allocations) {
                vmaFreeMemory(allocator, allocation);
            }
        }
    });

    std::vector<vk::DeviceMemory> memories(kLive);
    const vk::MemoryAllocateInfo alloc_info{.allocationSize = requirements.size, .memoryTypeIndex = 0};
    const double driver = Seconds([&] {
        for (int round = 0; round < kRounds; ++round) {
            for (auto& memory : memories) {
                memory = device.allocateMemory(alloc_info).value;
            }
            for (auto memory : memories) {
                device.freeMemory(memory);
            }
        }
    });

    // 20 * 256 = 5120 pairs, so 5.12 ms in total prints as 1 us. A ratio above 1 means the
    // allocator is faster.
    const double n = static_cast<double>(kRounds) * kLive;
    std::printf("kqvma allocate+free of 64 KiB: %.3f us, vkAllocateMemory+vkFreeMemory: %.3f us, ratio %.2fx\n",
                ours / n * 1e6, driver / n * 1e6, driver / ours);
    return 0;
}

} // namespace kqvma_bench
