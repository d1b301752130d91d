/*
 * Turns GPU timestamps into average pass times and prints a pipeline's driver statistics. A
 * recording writes a starting timestamp and one after each pass into its frame slot's own range of
 * queries, noting which pass each belongs to. Once the GPU has finished the frame, the differences
 * between neighbouring timestamps go into per-pass sums, which are printed and zeroed every 300
 * frames. BeginRecording has to precede AfterPass in a recording, and Collect has to read a slot
 * before it is recorded again.
 */
#include "ffx_fsr4_v07_vk_profile.h"

#include <cstdio>

namespace Fsr4V07::Vk {
namespace {

constexpr const char* kProfileNames[kFfxFsr4VkShaderSlots] = {
    "pre",     "model 1", "model 2",  "model 3",  "model 4",  "model 5", "model 6", "model 7",
    "model 8", "model 9", "model 10", "model 11", "model 12", "post",    "rcas",    "spd auto exposure"};
constexpr uint64_t kPrintEvery = 300;

} // namespace

void PassProfiler::Create(VkDevice device, VkPhysicalDevice physical, const VkAllocationCallbacks* allocator) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physical, &properties);
    period_ns_ = properties.limits.timestampPeriod;
    VkQueryPoolCreateInfo query{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    query.queryType = VK_QUERY_TYPE_TIMESTAMP;
    // Each frame slot owns 33 queries, one start and 32 passes, so slot 1 uses queries 33 to 65.
    query.queryCount = kQueriesPerSlot * kFrameSlots;
    if (vkCreateQueryPool(device, &query, allocator, &pool_) != VK_SUCCESS) {
        pool_ = VK_NULL_HANDLE;
    }
}

void PassProfiler::Destroy(VkDevice device, const VkAllocationCallbacks* allocator) {
    if (pool_ != VK_NULL_HANDLE) {
        vkDestroyQueryPool(device, pool_, allocator);
        pool_ = VK_NULL_HANDLE;
    }
}

void PassProfiler::BeginRecording(VkCommandBuffer cmd, uint32_t slot) {
    count_[slot] = 0;
    if (pool_ != VK_NULL_HANDLE) {
        vkCmdResetQueryPool(cmd, pool_, slot * kQueriesPerSlot, kQueriesPerSlot);
        // Written once the earlier commands are done, which keeps the uploads and layout
        // transitions recorded before it out of the first pass's time.
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool_, slot * kQueriesPerSlot);
    }
}

void PassProfiler::AfterPass(VkCommandBuffer cmd, uint32_t slot, uint32_t pass) {
    if (pool_ == VK_NULL_HANDLE || count_[slot] >= kPasses) {
        return;
    }
    uint32_t& n = count_[slot];
    pass_[slot][n] = pass;
    ++n;
    // n was raised first because query 0 of the range is the start: the third pass of slot 1
    // writes query 33 + 3 = 36. A copy or clear between two passes counts toward the later one.
    vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, pool_, slot * kQueriesPerSlot + n);
}

void PassProfiler::Collect(VkDevice device, uint32_t slot) {
    const uint32_t count = count_[slot];
    count_[slot] = 0;
    if (pool_ == VK_NULL_HANDLE || count == 0) {
        return;
    }
    uint64_t stamps[kQueriesPerSlot];
    // No wait flag is given, so results that are not ready fail the call and the frame is dropped,
    // its count being zero already.
    if (vkGetQueryPoolResults(device, pool_, slot * kQueriesPerSlot, count + 1, sizeof(stamps), stamps,
                              sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t pass = pass_[slot][i];
        // Ticks times nanoseconds per tick, scaled to milliseconds: 50000 ticks at 10 ns add 0.5
        // ms.
        ms_[pass] += static_cast<double>(stamps[i + 1] - stamps[i]) * period_ns_ * 1e-6;
        ++calls_[pass];
    }
    if (++frames_ % kPrintEvery != 0) {
        return;
    }
    double total = 0.0;
    for (double ms : ms_) {
        total += ms;
    }
    std::printf("FSR 4 profile: %.3f ms/frame over %llu frames\n", total / kPrintEvery,
                static_cast<unsigned long long>(kPrintEvery));
    for (uint32_t pass = 0; pass < kPasses; ++pass) {
        if (calls_[pass] != 0) {
            // The divisor is frames, not calls: a pass of 0.4 ms that ran in 150 of the 300 frames
            // prints as 0.200.
            std::printf("  %6.3f ms/frame  %s\n", ms_[pass] / kPrintEvery,
                        pass < kFfxFsr4VkShaderSlots ? kProfileNames[pass] : "?");
        }
        ms_[pass] = 0.0;
        calls_[pass] = 0;
    }
    std::fflush(stdout);
}

void PrintPipelineStatistics(VkDevice device, VkPipeline pipeline, uint32_t slot,
                             PFN_vkGetPipelineExecutableStatisticsKHR get_stats) {
    VkPipelineExecutableInfoKHR executable{VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR};
    executable.pipeline = pipeline;
    executable.executableIndex = 0;
    VkPipelineExecutableStatisticKHR stats[32];
    uint32_t count = 32;
    for (VkPipelineExecutableStatisticKHR& s : stats) {
        s = {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR};
    }
    const VkResult result = get_stats(device, &executable, &count, stats);
    // VK_INCOMPLETE still leaves count valid entries in the array; statistics beyond the 32nd are
    // left out.
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
        return;
    }
    std::printf("FSR 4 pass %u:", slot);
    for (uint32_t i = 0; i < count; ++i) {
        if (stats[i].format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR) {
            std::printf(" %s=%u", stats[i].name, static_cast<unsigned>(stats[i].value.b32));
        } else if (stats[i].format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR) {
            std::printf(" %s=%llu", stats[i].name, static_cast<unsigned long long>(stats[i].value.u64));
        }
    }
    std::printf("\n");
}

} // namespace Fsr4V07::Vk
