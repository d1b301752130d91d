// The FSR 3.1.5 bridge's bookkeeping from several threads at once: resources taken and freed,
// constants staged, jobs scheduled and frames retired while other threads do the same.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ffx_vk_fsr3_3_1_5_bridge_internal.h"
#include "fsr_vk_device.h"

namespace FsrBridgeThreadsTest {

// Four workers drive one bridge through its FfxInterface table while a fifth thread begins and
// retires frames; the main thread then checks that no slot was handed out twice and nothing was
// left behind. A worker's round creates a buffer, stages constants, schedules a discard, reads the
// description back and destroys the buffer. The workers are joined before the frame thread is told
// to stop, so frames keep turning over until the last round ends. The closing checks need all five
// threads joined, since they look at the bridge's state at rest.
TEST(FfxVkFsr3_3_1_5BridgeThreads, SlotsConstantsJobsAndFramesStayConsistentUnderConcurrentCalls) {
    FsrVkTest::Device device{false};
    ASSERT_TRUE(device.CreateDevice());
    FfxVkFsr3_3_1_5Bridge* bridge = ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(device.physical, device.device, nullptr);
    ASSERT_NE(bridge, nullptr);
    FfxInterface table{};
    ffxVkFsr3_3_1_5BridgeFillInterface(bridge, &table);

    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::mutex seen_mutex;
    std::set<int32_t> live;
    std::atomic<int> duplicates{0};
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            FfxCreateResourceDescription buffer{};
            buffer.resourceDescription.type = FFX_API_RESOURCE_TYPE_BUFFER;
            buffer.resourceDescription.size = 64;
            buffer.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
            uint32_t constants[4] = {1, 2, 3, 4};
            for (int round = 0; round < kRounds; ++round) {
                FfxResourceInternal index{};
                FfxConstantBuffer block{};
                FfxGpuJobDescription discard{};
                discard.jobType = FFX_GPU_JOB_DISCARD;
                // The three calls run in this order and stop at the first failure, so a failing
                // round adds one to the count, whichever call it was.
                if (table.fpCreateResource(&table, &buffer, 1, &index) != FFX_OK ||
                    table.fpStageConstantBufferDataFunc(&table, constants, 16, &block) != FFX_OK ||
                    table.fpScheduleGpuJob(&table, &discard) != FFX_OK) {
                    ++failures;
                    continue;
                }
                {
                    // An index is listed from just after its creation until just before its
                    // destruction, so a refused insert means two threads held the same slot at
                    // once.
                    std::scoped_lock lock{seen_mutex};
                    if (!live.insert(index.internalIndex).second) {
                        ++duplicates;
                    }
                }
                if (table.fpGetResourceDescription(&table, index).size != 64) {
                    ++failures;
                }
                {
                    // The index must leave the set before the slot is freed. In the other order
                    // another worker could be given the slot and insert the index while it is
                    // still listed, and a proper reuse would count as a duplicate.
                    std::scoped_lock lock{seen_mutex};
                    live.erase(index.internalIndex);
                }
                table.fpDestroyResource(&table, index, 1);
            }
        });
    }
    std::thread clock{[&] {
        uint64_t frame = 1;
        while (!done.load()) {
            ffxVkFsr3_3_1_5BridgeBeginFrame(bridge, frame);
            // Retirement trails by one: the first pass begins frame 1 and retires 0, the second
            // begins 2 and retires 1.
            ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, frame - 1);
            FfxApiEffectMemoryUsage usage{};
            table.fpGetEffectGpuMemoryUsage(&table, 1, &usage);
            ++frame;
            std::this_thread::yield();
        }
    }};
    for (std::thread& worker : workers) {
        worker.join();
    }
    done = true;
    clock.join();
    EXPECT_EQ(duplicates.load(), 0);
    EXPECT_EQ(failures.load(), 0);

    // Every slot is free again, and every block goes once its frame is retired.
    ffxVkFsr3_3_1_5BridgeBeginFrame(bridge, ~uint64_t{0} - 1);
    // The largest 64-bit value lies above any frame number the clock thread reached, so no staged
    // block can be too recent to go.
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, ~uint64_t{0});
    const FfxVkFsr3_3_1_5Internal::LiveObjects left = FfxVkFsr3_3_1_5Internal::Live(bridge);
    for (uint64_t frame : left.constantBufferFrames) {
        EXPECT_EQ(frame, 0u);
    }
    FfxCreateResourceDescription buffer{};
    buffer.resourceDescription.type = FFX_API_RESOURCE_TYPE_BUFFER;
    buffer.resourceDescription.size = 4;
    buffer.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
    FfxResourceInternal index{};
    ASSERT_EQ(table.fpCreateResource(&table, &buffer, 1, &index), FFX_OK);
    // With the workers' buffers destroyed, the next creation is expected to get index 1 again; a
    // slot 1 still held would show here.
    EXPECT_EQ(index.internalIndex, 1);
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = device.pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device.device, &allocate, &cmd);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &begin);
    // Nothing ran the queue before this, so it holds the workers' 4 * 40 = 160 discards. The
    // command buffer has to be recording for the call, but it is never submitted.
    EXPECT_EQ(table.fpExecuteGpuJobs(&table, cmd, 1), FFX_OK);
    vkEndCommandBuffer(cmd);
    vkFreeCommandBuffers(device.device, device.pool, 1, &cmd);
    ffxVkFsr3_3_1_5DestroyBridge(bridge);
}

} // namespace FsrBridgeThreadsTest
