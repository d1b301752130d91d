// CPU cost of the FSR 3.1.5 bridge's recording: 100 compute jobs staged, scheduled and executed
// through its table against raw Vulkan recording of 100 dispatches with prepared sets; and a
// descriptor pool per set (the bridge's way) against one reused pool reset each round.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_main.h"
#include "bridge_fill_comp.h"
#include "ffx_vk_fsr3_3_1_5_bridge.h"
#include "ffx_vk_fsr3_3_1_5_helpers.h"
#include "fsr_vk_device.h"

namespace ffx_vk_fsr3_3_1_5_bridge_bench {

namespace {

// Batch size shared by the four timings, so the paired figures count the same number of dispatches
// or sets. It also sizes the reused descriptor pool, which has to hold a whole round at once.
constexpr int kJobs = 100;
// Each total is divided by this before printing, so a figure is the mean time of one round of 100,
// not of one job: 4000 us over 20 rounds prints as 200.0.
constexpr int kRounds = 20;

using Clock = std::chrono::steady_clock;

// The floating-point duration keeps the fraction: 1500 ns becomes 1.5, where an integer
// microsecond count would drop the half.
double Microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

} // namespace

// The bridge part has to run first, because the raw part borrows the pipeline and the target image
// that the bridge made. Command buffers are recorded and reset but never submitted, so the figures
// hold CPU time alone.
KQ_BENCH_MAIN(ffx_vk_fsr3_3_1_5_bridge_bench) {
    // The argument turns validation off; the layers' own checks would otherwise be counted in
    // every timed Vulkan call.
    FsrVkTest::Device device{false};
    if (device.physical == VK_NULL_HANDLE || !device.CreateDevice()) {
        // Returns 0, so a machine without a usable device does not count as a failed run. Set-up
        // or execution errors further down return 1.
        std::printf("no Vulkan device: nothing to measure\n");
        return 0;
    }
    FfxVkFsr3_3_1_5Bridge* bridge =
        ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(device.physical, device.device, nullptr);
    FfxInterface table{};
    ffxVkFsr3_3_1_5BridgeFillInterface(bridge, &table);
    // The shader is an array of 32-bit words, while the blob wants a byte pointer and a byte
    // count; `sizeof` on the array gives the bytes.
    FfxShaderBlob blob{reinterpret_cast<const uint8_t*>(BRIDGE_FILL_COMP), static_cast<uint32_t>(sizeof(BRIDGE_FILL_COMP))};
    FfxPipelineDescription description{0, L"fill"};
    FfxPipelineState state{};
    FfxCreateResourceDescription image{};
    image.resourceDescription.type = FFX_API_RESOURCE_TYPE_TEXTURE2D;
    image.resourceDescription.format = FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM;
    image.resourceDescription.width = 64;
    image.resourceDescription.height = 64;
    image.resourceDescription.mipCount = 1;
    image.resourceDescription.usage = FFX_API_RESOURCE_USAGE_UAV;
    image.initialState = FFX_API_RESOURCE_STATE_UNORDERED_ACCESS;
    // Uninitialized contents mean that no upload job is queued at creation, so the first timed
    // round holds the same compute jobs as the later ones.
    image.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
    FfxResourceInternal target{};
    if (table.fpCreatePipeline(&table, &blob, &description, 0, &state) != FFX_OK ||
        table.fpCreateResource(&table, &image, 0, &target) != FFX_OK) {
        std::printf("bridge set-up failed\n");
        return 1;
    }
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = device.pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device.device, &allocate, &cmd);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    const float color[4] = {1, 0, 0, 1};

    // Through the table: stage, schedule and execute; the frame is retired after each round.
    Clock::duration bridgeTime{};
    // Rounds count from 1 because they serve as frame numbers. Frame 0 marks what was made before
    // the first frame, and retiring it frees nothing.
    for (int round = 1; round <= kRounds; ++round) {
        ffxVkFsr3_3_1_5BridgeBeginFrame(bridge, static_cast<uint64_t>(round));
        vkBeginCommandBuffer(cmd, &begin);
        // The clock starts after the command buffer is begun and stops before it is ended. The raw
        // loop is timed the same way, so begin, end and reset are in neither figure.
        const auto start = Clock::now();
        for (int i = 0; i < kJobs; ++i) {
            FfxGpuJobDescription job{};
            job.jobType = FFX_GPU_JOB_COMPUTE;
            job.computeJobDescriptor.pipeline = &state;
            job.computeJobDescriptor.dimensions[0] = 16;
            job.computeJobDescriptor.dimensions[1] = 16;
            job.computeJobDescriptor.dimensions[2] = 1;
            job.computeJobDescriptor.uavTextures[0].resource = target;
            // Staging comes before scheduling because the job description carries the staged
            // block. 16 bytes is one four-float color, and each job gets a block of its own.
            table.fpStageConstantBufferDataFunc(&table, const_cast<float*>(color), 16, &job.computeJobDescriptor.cbs[0]);
            table.fpScheduleGpuJob(&table, &job);
        }
        // Scheduling only queues the jobs; this call does the recording for the whole batch,
        // descriptor sets included.
        const FfxErrorCode executed = table.fpExecuteGpuJobs(&table, cmd, 0);
        bridgeTime += Clock::now() - start;
        vkEndCommandBuffer(cmd);
        vkResetCommandBuffer(cmd, 0);
        // Runs after the reset, when no recorded command refers to the round's sets any more.
        // Without it the sets and constant blocks would pile up, 100 of each per round and 2000 of
        // each by the end.
        ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, static_cast<uint64_t>(round));
        if (executed != FFX_OK) {
            std::printf("execution failed\n");
            return 1;
        }
    }

    // Raw Vulkan: the same dispatches with sets made beforehand.
    const auto* pipeline = static_cast<const FfxVkFsr3_3_1_5Pipeline*>(state.pipeline);
    std::vector<VkDescriptorSet> prepared;
    // Keeps each set together with the pool it came from, for destruction at the end; `prepared`
    // holds just the bare handles for the timed loop.
    std::vector<FfxVkFsr3_3_1_5DescriptorSet> owned(kJobs);
    Clock::duration rawTime{};
    Clock::duration perSetTime{};
    Clock::duration resetTime{};
    {
        // The fill pipeline's two bindings: a constant block and a storage image.
        VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bufferInfo.size = 16;
        bufferInfo.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        vkCreateBuffer(device.device, &bufferInfo, nullptr, &buffer);
        VkMemoryRequirements requirements{};
        vkGetBufferMemoryRequirements(device.device, buffer, &requirements);
        VkMemoryAllocateInfo memoryInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        memoryInfo.allocationSize = requirements.size;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        vkAllocateMemory(device.device, &memoryInfo, nullptr, &memory);
        // The buffer is never filled: nothing is submitted, so no shader reads it. It only has to
        // be a valid target for the descriptor writes.
        vkBindBufferMemory(device.device, buffer, memory, 0);
        VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        // The table gives back the bridge's token for the slot, which is then resolved to the real
        // `VkImage`. The image stays the bridge's, so the view made on it must go before the
        // bridge does.
        viewInfo.image = ffxVkFsr3_3_1_5BridgeGetNativeImage(
            bridge, FfxVkFsr3_3_1_5Resource{table.fpGetResource(&table, target).resource});
        viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
        viewInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
        viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        vkCreateImageView(device.device, &viewInfo, nullptr, &view);
        // Each entry names a shader binding and fills either the image half or the buffer half,
        // leaving the other null.
        const FfxVkFsr3_3_1_5DescriptorResource resources[] = {
            {"cbFill", VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, buffer, 0, 16},
            {"rw_target", view, VK_IMAGE_LAYOUT_GENERAL, VK_NULL_HANDLE, 0, 0},
        };
        for (FfxVkFsr3_3_1_5DescriptorSet& set : owned) {
            ffxVkFsr3_3_1_5CreateDescriptorSet(pipeline, resources, 2, &set);
            prepared.push_back(set.descriptorSet);
        }
        for (int round = 0; round < kRounds; ++round) {
            vkBeginCommandBuffer(cmd, &begin);
            const auto start = Clock::now();
            for (VkDescriptorSet set : prepared) {
                // The pipeline is bound again for every dispatch although it never changes,
                // because the bridge also binds pipeline and set for each job. Binding it once
                // would make the comparison uneven.
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->pipeline);
                vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline->pipelineLayout, 0, 1, &set, 0,
                                        nullptr);
                vkCmdDispatch(cmd, 16, 16, 1);
            }
            rawTime += Clock::now() - start;
            vkEndCommandBuffer(cmd);
            vkResetCommandBuffer(cmd, 0);
        }

        // A pool per set, made and destroyed, against sets from one pool that is reset.
        for (int round = 0; round < kRounds; ++round) {
            std::vector<FfxVkFsr3_3_1_5DescriptorSet> sets(kJobs);
            const auto start = Clock::now();
            // Creation and destruction are separate passes, so all 100 pools are alive together,
            // as they are within a bridge frame.
            for (FfxVkFsr3_3_1_5DescriptorSet& set : sets) {
                ffxVkFsr3_3_1_5CreateDescriptorSet(pipeline, resources, 2, &set);
            }
            for (FfxVkFsr3_3_1_5DescriptorSet& set : sets) {
                ffxVkFsr3_3_1_5DestroyDescriptorSet(&set);
            }
            perSetTime += Clock::now() - start;
        }
        // Each set needs one descriptor of each type, so 100 sets need 100 storage images and 100
        // uniform buffers. With less, a round could not allocate all its sets.
        const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kJobs},
                                              {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kJobs}};
        // No flags are set, so sets cannot be freed one by one; they go back to the pool only
        // through the reset.
        VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        poolInfo.maxSets = kJobs;
        poolInfo.poolSizeCount = 2;
        poolInfo.pPoolSizes = sizes;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        vkCreateDescriptorPool(device.device, &poolInfo, nullptr, &pool);
        // Allocation takes one layout per set, even when they are all the same, hence 100 copies
        // of one handle.
        std::vector<VkDescriptorSetLayout> layouts(kJobs, pipeline->descriptorSetLayout);
        std::vector<VkDescriptorSet> sets(kJobs);
        VkDescriptorBufferInfo bufferWrite{buffer, 0, 16};
        VkDescriptorImageInfo imageWrite{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
        for (int round = 0; round < kRounds; ++round) {
            const auto start = Clock::now();
            VkDescriptorSetAllocateInfo allocateSets{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
            allocateSets.descriptorPool = pool;
            allocateSets.descriptorSetCount = kJobs;
            allocateSets.pSetLayouts = layouts.data();
            vkAllocateDescriptorSets(device.device, &allocateSets, sets.data());
            for (VkDescriptorSet set : sets) {
                VkWriteDescriptorSet writes[2]{};
                writes[0].sType = writes[1].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                writes[0].dstSet = writes[1].dstSet = set;
                writes[0].dstBinding = 0;
                writes[0].descriptorCount = 1;
                writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
                writes[0].pBufferInfo = &bufferWrite;
                writes[1].dstBinding = 1;
                writes[1].descriptorCount = 1;
                writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
                writes[1].pImageInfo = &imageWrite;
                vkUpdateDescriptorSets(device.device, 2, writes, 0, nullptr);
            }
            // Gives back all the sets in one call, which lets the next round allocate 100 again
            // from the same pool. The handles in `sets` are dead from here until that allocation
            // overwrites them.
            vkResetDescriptorPool(device.device, pool, 0);
            resetTime += Clock::now() - start;
        }
        vkDestroyDescriptorPool(device.device, pool, nullptr);
        // The sets refer to the view and the buffer, so they go first; the buffer then goes before
        // the memory it is bound to.
        for (FfxVkFsr3_3_1_5DescriptorSet& set : owned) {
            ffxVkFsr3_3_1_5DestroyDescriptorSet(&set);
        }
        vkDestroyImageView(device.device, view, nullptr);
        vkDestroyBuffer(device.device, buffer, nullptr);
        vkFreeMemory(device.device, memory, nullptr);
    }

    const double bridgeUs = Microseconds(bridgeTime) / kRounds;
    const double rawUs = Microseconds(rawTime) / kRounds;
    const double perSetUs = Microseconds(perSetTime) / kRounds;
    const double resetUs = Microseconds(resetTime) / kRounds;
    // A ratio above 1 means the bridge's way costs more: 300 us against 20 us prints 15.0.
    std::printf("bridge: %d compute jobs staged, scheduled and recorded %.1f us, raw recording with prepared sets "
                "%.1f us, ratio %.1f\n",
                kJobs, bridgeUs, rawUs, bridgeUs / rawUs);
    std::printf("bridge: %d descriptor sets with a pool each %.1f us, from one pool reset each round %.1f us, "
                "ratio %.1f\n",
                kJobs, perSetUs, resetUs, perSetUs / resetUs);
    vkFreeCommandBuffers(device.device, device.pool, 1, &cmd);
    // `pipeline` points into this state, so it may be destroyed only after the raw part. The
    // target image is left to the bridge's own destruction.
    table.fpDestroyPipeline(&table, &state, 0);
    ffxVkFsr3_3_1_5DestroyBridge(bridge);
    return 0;
}

} // namespace ffx_vk_fsr3_3_1_5_bridge_bench
