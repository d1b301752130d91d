// The FSR 3.1.5 bridge called through its `FfxInterface` table as an effect would, on lavapipe:
// slots, resources and imports, staged constants, the jobs' pixels read back, the barriers seen
// through a recording wrapper around the commands the bridge calls, and the frame clock.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_blit_comp.h"
#include "bridge_fill_comp.h"
#include "bridge_harness.h"
#include "bridge_reflect_comp.h"
#include "bridge_refused_unbound_comp.h"
#include "ffx_vk_fsr3_3_1_5_bridge_internal.h"
#include "ffx_vk_fsr3_3_1_5_helpers.h"

namespace FsrBridgeTableTest {

using FsrBridgeTest::Commands;
using FsrBridgeTest::HostBuffer;
using FsrBridgeTest::Joined;
using FsrBridgeTest::TestImage;
using FsrVkTest::Device;
namespace Internal = FfxVkFsr3_3_1_5Internal;

// The recording wrapper: every command the bridge records is noted, then passed on to Vulkan.
std::vector<std::string> g_calls;

// Gives the layouts the tests expect a short name. Any other layout prints as its number, so an
// unexpected one still shows up readably in a failed comparison.
std::string LayoutName(VkImageLayout layout) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_UNDEFINED:
        return "UNDEFINED";
    case VK_IMAGE_LAYOUT_GENERAL:
        return "GENERAL";
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
        return "SHADER_READ_ONLY";
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        return "TRANSFER_SRC";
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        return "TRANSFER_DST";
    default:
        return std::to_string(layout);
    }
}

// Notes one line per barrier, not per call, so a call with two image barriers gives two lines with
// the same stages. Stage masks print in decimal: 1 is top of pipe, 2048 is the compute shader and
// 4096 is transfer.
VKAPI_ATTR void VKAPI_CALL SpyBarrier(VkCommandBuffer cmd, VkPipelineStageFlags srcStage, VkPipelineStageFlags dstStage,
                                      VkDependencyFlags flags, uint32_t memoryCount, const VkMemoryBarrier* memory,
                                      uint32_t bufferCount, const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                      const VkImageMemoryBarrier* images) {
    for (uint32_t i = 0; i < memoryCount; ++i) {
        g_calls.push_back("memory barrier " + std::to_string(srcStage) + "->" + std::to_string(dstStage));
    }
    for (uint32_t i = 0; i < bufferCount; ++i) {
        // Buffer barriers are noted without stages or sizes, so tests can check their number and
        // position but not their masks.
        g_calls.push_back("buffer barrier");
    }
    for (uint32_t i = 0; i < imageCount; ++i) {
        g_calls.push_back("image barrier " + LayoutName(images[i].oldLayout) + "->" + LayoutName(images[i].newLayout) +
                          " " + std::to_string(srcStage) + "->" + std::to_string(dstStage));
    }
    vkCmdPipelineBarrier(cmd, srcStage, dstStage, flags, memoryCount, memory, bufferCount, buffers, imageCount, images);
}
VKAPI_ATTR void VKAPI_CALL SpyClear(VkCommandBuffer cmd, VkImage image, VkImageLayout layout,
                                    const VkClearColorValue* color, uint32_t count,
                                    const VkImageSubresourceRange* ranges) {
    g_calls.push_back("clear");
    vkCmdClearColorImage(cmd, image, layout, color, count, ranges);
}
VKAPI_ATTR void VKAPI_CALL SpyUpload(VkCommandBuffer cmd, VkBuffer buffer, VkImage image, VkImageLayout layout,
                                     uint32_t count, const VkBufferImageCopy* regions) {
    g_calls.push_back("copy buffer to image");
    vkCmdCopyBufferToImage(cmd, buffer, image, layout, count, regions);
}
VKAPI_ATTR void VKAPI_CALL SpyCopyImage(VkCommandBuffer cmd, VkImage src, VkImageLayout srcLayout, VkImage dst,
                                        VkImageLayout dstLayout, uint32_t count, const VkImageCopy* regions) {
    // Describes the first region only, with the layer count taken from the source side. This is
    // where a test sees how far a copy was cut down to fit its target.
    g_calls.push_back("copy image " + std::to_string(regions[0].srcSubresource.layerCount) + " layer(s) " +
                      std::to_string(regions[0].extent.width) + "x" + std::to_string(regions[0].extent.height));
    vkCmdCopyImage(cmd, src, srcLayout, dst, dstLayout, count, regions);
}
VKAPI_ATTR void VKAPI_CALL SpyCopyBuffer(VkCommandBuffer cmd, VkBuffer src, VkBuffer dst, uint32_t count,
                                         const VkBufferCopy* regions) {
    // The size is that of the first region in bytes, which shows whether the initial data or the
    // whole buffer was copied.
    g_calls.push_back("copy buffer " + std::to_string(regions[0].size));
    vkCmdCopyBuffer(cmd, src, dst, count, regions);
}
VKAPI_ATTR void VKAPI_CALL SpyBindPipeline(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipeline pipeline) {
    g_calls.push_back("bind pipeline");
    vkCmdBindPipeline(cmd, point, pipeline);
}
VKAPI_ATTR void VKAPI_CALL SpyBindSets(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipelineLayout layout,
                                       uint32_t first, uint32_t count, const VkDescriptorSet* sets,
                                       uint32_t dynamicCount, const uint32_t* dynamicOffsets) {
    g_calls.push_back("bind set");
    vkCmdBindDescriptorSets(cmd, point, layout, first, count, sets, dynamicCount, dynamicOffsets);
}
VKAPI_ATTR void VKAPI_CALL SpyDispatch(VkCommandBuffer cmd, uint32_t x, uint32_t y, uint32_t z) {
    g_calls.push_back("dispatch " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z));
    vkCmdDispatch(cmd, x, y, z);
}

// A device whose first device-local memory type is not host-visible: type 0 is the real type 0
// without its host bits, type 1 the real type 0; both are allocated from the real type 0.
VKAPI_ATTR void VKAPI_CALL SplitMemoryProperties(VkPhysicalDevice physical, VkPhysicalDeviceMemoryProperties* out) {
    vkGetPhysicalDeviceMemoryProperties(physical, out);
    // The order matters: type 1 must take its copy of type 0 while the host bits are still set.
    // Swapped, both types would be unmappable and a staging buffer would find no memory.
    out->memoryTypes[1] = out->memoryTypes[0];
    out->memoryTypes[0].propertyFlags &=
        ~(VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    // Hides the device's remaining types, so a memory search can only land on one of the two
    // described here.
    out->memoryTypeCount = 2;
}
VKAPI_ATTR void VKAPI_CALL SplitBufferRequirements(VkDevice device, VkBuffer buffer, VkMemoryRequirements* out) {
    vkGetBufferMemoryRequirements(device, buffer, out);
    // Both reported types are the same real memory, so a buffer that may live in type 0 may live
    // in type 1 too. Without the extra bit, no buffer could pick the host-visible type.
    if ((out->memoryTypeBits & 1u) != 0) {
        out->memoryTypeBits |= 2u;
    }
}
VKAPI_ATTR VkResult VKAPI_CALL SplitAllocate(VkDevice device, const VkMemoryAllocateInfo* info,
                                             const VkAllocationCallbacks* callbacks, VkDeviceMemory* memory) {
    VkMemoryAllocateInfo real = *info;
    // The index the bridge chose refers to the altered list. Index 1 might be quite another type
    // on the real device, so both are sent to real type 0.
    real.memoryTypeIndex = 0;
    return vkAllocateMemory(device, &real, callbacks, memory);
}

// Starts from the loader's functions and swaps in the noting ones, so what is not replaced still
// goes straight to Vulkan. Commands a test records itself through `vkCmd...` do not appear in
// `g_calls`.
Internal::BridgeDispatch SpyDispatchTable() {
    Internal::BridgeDispatch dispatch = Internal::LoaderDispatch();
    dispatch.cmdPipelineBarrier = SpyBarrier;
    dispatch.cmdClearColorImage = SpyClear;
    dispatch.cmdCopyBufferToImage = SpyUpload;
    dispatch.cmdCopyImage = SpyCopyImage;
    dispatch.cmdCopyBuffer = SpyCopyBuffer;
    dispatch.cmdBindPipeline = SpyBindPipeline;
    dispatch.cmdBindDescriptorSets = SpyBindSets;
    dispatch.cmdDispatch = SpyDispatch;
    return dispatch;
}

// A bridge on a lavapipe device, its table filled as the frame-generation context fills it.
class FfxVkFsr3_3_1_5BridgeTable : public ::testing::Test {
protected:
    void SetUp() override { Start(true); }

    // Also called by a test that needs a device without validation, after `Finish`. A failed
    // assertion leaves the fixture half built, which `Finish` meets at its null check when no
    // device was made.
    void Start(bool validation) {
        device = std::make_unique<Device>(validation);
        ASSERT_TRUE(device->CreateDevice());
        bridge = ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(device->physical, device->device, nullptr);
        ASSERT_NE(bridge, nullptr);
        // The noting functions go in before any job can be recorded, so no command of the bridge
        // is missed.
        Internal::SetDispatch(bridge, SpyDispatchTable());
        ffxVkFsr3_3_1_5BridgeFillInterface(bridge, &table);
        commands = std::make_unique<Commands>(*device);
        // The log is a global shared by the test cases, so each start must empty it or the last
        // case's commands would be compared too.
        g_calls.clear();
    }

    void TearDown() override {
        Finish();
    }

    /// Destroys the bridge and the device; the object tracker reports anything left behind.
    void Finish() {
        // Makes a second call harmless, for instance when a test has finished by hand and its
        // restart did not get as far as a device.
        if (device == nullptr) {
            return;
        }
        // Pipelines are destroyed through the table, so this has to happen while the bridge behind
        // it still exists.
        for (FfxPipelineState& state : pipelines) {
            EXPECT_EQ(table.fpDestroyPipeline(&table, &state, 0), FFX_OK);
        }
        pipelines.clear();
        ffxVkFsr3_3_1_5DestroyBridge(bridge);
        bridge = nullptr;
        commands.reset();
        // Imported images belong to the test, not to the bridge. They outlive the bridge but must
        // be gone before the device.
        images.clear();
        device->DestroyDevice();
        // Messages are taken after the device is destroyed, since leaked objects are reported
        // during that destruction. Taken earlier, the check would miss them.
        EXPECT_EQ(Joined(device->TakeMessages()), "");
        device.reset();
    }

    // Describes an image without initial data, so creating it queues no upload. A mip count of 0
    // asks for the full chain.
    FfxCreateResourceDescription Image(uint32_t width, uint32_t height, uint32_t mips = 1,
                                       FfxApiSurfaceFormat format = FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM,
                                       FfxApiResourceUsage usage = FFX_API_RESOURCE_USAGE_UAV) {
        FfxCreateResourceDescription description{};
        description.heapInfo.heapType = FFX_HEAP_TYPE_DEFAULT;
        description.resourceDescription.type = FFX_API_RESOURCE_TYPE_TEXTURE2D;
        description.resourceDescription.format = format;
        description.resourceDescription.width = width;
        description.resourceDescription.height = height;
        // For a 2D texture the depth is used as the number of array layers; tests raise it to 2 or
        // 4 to get layered images.
        description.resourceDescription.depth = 1;
        description.resourceDescription.mipCount = mips;
        description.resourceDescription.usage = usage;
        description.initialState = FFX_API_RESOURCE_STATE_UNORDERED_ACCESS;
        description.name = L"image";
        description.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
        return description;
    }

    // The size is in bytes. As with `Image`, tests take this description and then change the one
    // field they are about.
    FfxCreateResourceDescription Buffer(uint32_t size, FfxHeapType heap = FFX_HEAP_TYPE_DEFAULT) {
        FfxCreateResourceDescription description{};
        description.heapInfo.heapType = heap;
        description.resourceDescription.type = FFX_API_RESOURCE_TYPE_BUFFER;
        description.resourceDescription.size = size;
        description.resourceDescription.stride = 4;
        description.resourceDescription.mipCount = 1;
        description.initialState = FFX_API_RESOURCE_STATE_UNORDERED_ACCESS;
        description.name = L"buffer";
        description.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
        return description;
    }

    // Creates for effect context 1, the same context the tests name when they ask for memory use
    // or destroy a resource.
    int32_t Create(const FfxCreateResourceDescription& description) {
        FfxResourceInternal out{};
        EXPECT_EQ(table.fpCreateResource(&table, &description, 1, &out), FFX_OK);
        return out.internalIndex;
    }

    FfxErrorCode Schedule(const FfxGpuJobDescription& job) { return table.fpScheduleGpuJob(&table, &job); }

    FfxErrorCode ScheduleClear(int32_t target, float r, float g, float b, float a) {
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
        const float color[4] = {r, g, b, a};
        // The job keeps its own copy of the color, so the local array may go out of scope before
        // the batch is executed.
        std::memcpy(job.clearJobDescriptor.color, color, sizeof(color));
        job.clearJobDescriptor.target.internalIndex = target;
        return Schedule(job);
    }

    FfxErrorCode ScheduleBarrier(int32_t resource, FfxBarrierType type, FfxApiResourceState state) {
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_BARRIER;
        job.barrierDescriptor.barrierType = type;
        job.barrierDescriptor.resource.internalIndex = resource;
        job.barrierDescriptor.newState = state;
        return Schedule(job);
    }

    // Records the queued jobs into the fixture's command buffer, so `commands->Begin()` has to
    // come first whenever a job will record something.
    FfxErrorCode Execute() { return table.fpExecuteGpuJobs(&table, commands->cmd, 0); }

    template <size_t N>
    FfxPipelineState* Pipeline(const uint32_t (&words)[N]) {
        FfxShaderBlob blob{reinterpret_cast<const uint8_t*>(words), static_cast<uint32_t>(N * 4)};
        FfxPipelineDescription description{0, L"test pass"};
        // The state is built in place inside the deque and its address is handed out. Jobs keep
        // that pointer, and `Finish` later destroys the state through the table.
        pipelines.emplace_back();
        EXPECT_EQ(table.fpCreatePipeline(&table, &blob, &description, 0, &pipelines.back()), FFX_OK);
        return &pipelines.back();
    }

    /// A compute job filling `target` (4x4) with `color` through staged constants.
    FfxGpuJobDescription FillJob(const FfxPipelineState* state, int32_t target, const float (&color)[4]) {
        FfxConstantBuffer constants{};
        // The constants are staged when the job is built, not when it runs, so the block belongs
        // to the frame current at this call. A test about frames must begin the frame before
        // calling this.
        EXPECT_EQ(table.fpStageConstantBufferDataFunc(&table, const_cast<float*>(color), 16, &constants), FFX_OK);
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_COMPUTE;
        job.computeJobDescriptor.pipeline = state;
        job.computeJobDescriptor.dimensions[0] = 1;
        job.computeJobDescriptor.dimensions[1] = 1;
        job.computeJobDescriptor.dimensions[2] = 1;
        job.computeJobDescriptor.uavTextures[0].resource.internalIndex = target;
        job.computeJobDescriptor.cbs[0] = constants;
        return job;
    }

    // Reads the source as a sampled image and writes the target as a storage image, without any
    // constants. A source of 0 means no source, which one failure case relies on.
    FfxGpuJobDescription BlitJob(const FfxPipelineState* state, int32_t source, int32_t target) {
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_COMPUTE;
        job.computeJobDescriptor.pipeline = state;
        job.computeJobDescriptor.dimensions[0] = 1;
        job.computeJobDescriptor.dimensions[1] = 1;
        job.computeJobDescriptor.dimensions[2] = 1;
        job.computeJobDescriptor.srvTextures[0].resource.internalIndex = source;
        job.computeJobDescriptor.uavTextures[0].resource.internalIndex = target;
        return job;
    }

    /// Executes what is scheduled, then reads mip 0, layer 0 of each RGBA8 image back.
    std::vector<std::vector<uint8_t>> ExecuteAndRead(const std::vector<int32_t>& indices) {
        // These transitions are queued behind the jobs already scheduled, so they run last and
        // leave each image ready as a copy source for the raw copies below.
        for (int32_t index : indices) {
            EXPECT_EQ(ScheduleBarrier(index, FFX_BARRIER_TYPE_TRANSITION, FFX_API_RESOURCE_STATE_COPY_SRC), FFX_OK);
        }
        commands->Begin();
        EXPECT_EQ(Execute(), FFX_OK);
        // The buffers are held until the end of the function, because the submitted commands write
        // into them and they are read only afterwards.
        std::vector<std::unique_ptr<HostBuffer>> buffers;
        for (int32_t index : indices) {
            const FfxApiResourceDescription description = table.fpGetResourceDescription(&table, {index});
            // Four bytes per pixel with no row padding, so a 4x4 image needs 64 bytes. The braces
            // make the product 64-bit.
            buffers.push_back(std::make_unique<HostBuffer>(*device, VkDeviceSize{description.width} * description.height * 4,
                                                           VK_BUFFER_USAGE_TRANSFER_DST_BIT));
            FsrBridgeTest::CopyToBuffer(commands->cmd, Internal::Handles(bridge, index).image, description.width,
                                        description.height, buffers.back()->buffer);
        }
        // Makes the copies' writes visible to the CPU. Without it, the reads after the submission
        // could see stale bytes.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(commands->cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
        commands->Submit();
        std::vector<std::vector<uint8_t>> out;
        for (const auto& buffer : buffers) {
            out.push_back(buffer->Read<uint8_t>(buffer->size));
        }
        return out;
    }

    std::unique_ptr<Device> device;
    FfxVkFsr3_3_1_5Bridge* bridge = nullptr;
    FfxInterface table{};
    std::unique_ptr<Commands> commands;
    std::vector<std::unique_ptr<TestImage>> images;
    // A deque, because adding an element at its end leaves the others where they are. With a
    // vector, a second `Pipeline` call could move the states and break the pointers that earlier
    // jobs hold.
    std::deque<FfxPipelineState> pipelines;
};

// Builds the expected bytes of an image of one color: a 4-byte pixel repeated 16 times gives the
// 64 bytes of a 4x4 image.
std::vector<uint8_t> Repeated(const std::vector<uint8_t>& pixel, size_t count) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i) {
        out.insert(out.end(), pixel.begin(), pixel.end());
    }
    return out;
}

TEST_F(FfxVkFsr3_3_1_5BridgeTable, TheTableFillsItsSlotsAndAnswersVersionCapabilitiesAndContext) {
    EXPECT_EQ(table.device, bridge);
    // Slots the bridge leaves null are checked as well, since a caller can only tell by the null
    // that such a function is not offered.
    EXPECT_EQ(table.fpRegisterStaticResource, nullptr);
    EXPECT_EQ(table.fpMapResource, nullptr);
    EXPECT_EQ(table.fpUnmapResource, nullptr);
    EXPECT_EQ(table.fpSwapChainConfigureFrameGeneration, nullptr);
    EXPECT_EQ(table.fpGetSwapchainABI, nullptr);
    EXPECT_EQ(table.fpCreateHeap, nullptr);
    EXPECT_EQ(table.fpDestroyHeap, nullptr);
    EXPECT_EQ(table.fpQueryNextGpuJobDesc, nullptr);
    EXPECT_EQ(table.scratchBuffer, nullptr);
    EXPECT_EQ(table.scratchBufferSize, 0u);
    EXPECT_EQ(table.fpGetSDKVersion(&table), 0x00803000u);

    FfxDeviceCapabilities caps{};
    // Set to true beforehand, so the false expected below must have been written by the bridge and
    // is not just the zeroed start value.
    caps.fp16Supported = true;
    ASSERT_EQ(table.fpGetDeviceCapabilities(&table, &caps), FFX_OK);
    EXPECT_EQ(caps.maximumSupportedShaderModel, FFX_SHADER_MODEL_6_2);
    EXPECT_EQ(caps.waveLaneCountMin, 32u);
    EXPECT_EQ(caps.waveLaneCountMax, 32u);
    EXPECT_FALSE(caps.fp16Supported);
    uint32_t context = 0;
    EXPECT_EQ(table.fpCreateBackendContext(&table, 7, nullptr, &context), FFX_OK);
    EXPECT_EQ(context, 1u);
    EXPECT_EQ(table.fpDestroyBackendContext(&table, context), FFX_OK);

    // A table with no device in it. The good table's functions are called with it, to show that
    // they look at the interface they are given and not at some global bridge.
    FfxInterface empty{};
    EXPECT_EQ(table.fpGetDeviceCapabilities(&empty, &caps), FFX_ERROR_INVALID_POINTER);
    EXPECT_EQ(table.fpGetDeviceCapabilities(nullptr, &caps), FFX_ERROR_INVALID_POINTER);
    EXPECT_EQ(table.fpCreateBackendContext(&table, 7, nullptr, nullptr), FFX_ERROR_INVALID_POINTER);
    FfxResourceInternal out{};
    const FfxCreateResourceDescription image = Image(4, 4);
    EXPECT_EQ(table.fpCreateResource(&empty, &image, 0, &out), FFX_ERROR_INVALID_POINTER);
    EXPECT_EQ(table.fpCreateResource(&table, nullptr, 0, &out), FFX_ERROR_INVALID_POINTER);
    // This function returns a resource and has no error code, so a refusal shows as a null pointer
    // in the result.
    EXPECT_EQ(table.fpGetResource(&empty, {1}).resource, nullptr);
}

TEST_F(FfxVkFsr3_3_1_5BridgeTable, IndicesAreSlotsAndAFreedSlotIsTakenAgain) {
    // Slots are given out from 1 upwards. Index 0 is never a resource, so a zeroed index field in
    // a job means nothing is there.
    EXPECT_EQ(Create(Buffer(64)), 1);
    EXPECT_EQ(Create(Image(4, 4)), 2);
    EXPECT_EQ(Create(Buffer(16)), 3);
    FfxApiEffectMemoryUsage usage{};
    ASSERT_EQ(table.fpGetEffectGpuMemoryUsage(&table, 1, &usage), FFX_OK);
    // The terms are the 64-byte buffer, the 4x4 image at 4 bytes a pixel and the 16-byte buffer,
    // 144 bytes together. It is a lower bound, because drivers may round allocations up.
    EXPECT_GE(usage.totalUsageInBytes, 64u + 64u + 16u);
    EXPECT_EQ(usage.aliasableUsageInBytes, 0u);
    const uint64_t withImage = usage.totalUsageInBytes;

    EXPECT_EQ(table.fpDestroyResource(&table, {2}, 1), FFX_OK);
    EXPECT_EQ(table.fpGetResource(&table, {2}).resource, nullptr);
    EXPECT_EQ(table.fpGetResourceDescription(&table, {2}).width, 0u);
    ASSERT_EQ(table.fpGetEffectGpuMemoryUsage(&table, 1, &usage), FFX_OK);
    EXPECT_LT(usage.totalUsageInBytes, withImage);
    // The freed slot 2 is filled before the table grows, and only the next creation gets 4. An
    // index kept after its resource was destroyed may therefore name a different resource later.
    EXPECT_EQ(Create(Buffer(32)), 2);
    EXPECT_EQ(Create(Buffer(32)), 4);
    // No resource, a negative index and an index past the end: destroying them is accepted and
    // does nothing, so a caller need not check first.
    for (int32_t nothing : {0, -1, 99}) {
        EXPECT_EQ(table.fpDestroyResource(&table, {nothing}, 1), FFX_OK);
        EXPECT_EQ(table.fpGetResource(&table, {nothing}).resource, nullptr);
    }
    const FfxApiResource resource = table.fpGetResource(&table, {3});
    EXPECT_NE(resource.resource, nullptr);
    EXPECT_EQ(resource.description.size, 16u);
    EXPECT_EQ(resource.state, FFX_API_RESOURCE_STATE_UNORDERED_ACCESS);
}

TEST_F(FfxVkFsr3_3_1_5BridgeTable, ImagesTakeTheirMipChainAndOnlyTwoDimensionalKnownFormats) {
    const int32_t index = Create(Image(8, 2, 0));
    // The chain runs 8x2, 4x1, 2x1, 1x1: the longer side sets its length, and the shorter side
    // stays at 1 once it gets there.
    EXPECT_EQ(table.fpGetResourceDescription(&table, {index}).mipCount, 4u);
    // A storage view is made for each mip, so an effect can write any level on its own.
    EXPECT_EQ(Internal::Handles(bridge, index).uavViews, 4u);
    const int32_t readOnly = Create(Image(7, 7, 0, FFX_API_SURFACE_FORMAT_R16_FLOAT, FFX_API_RESOURCE_USAGE_READ_ONLY));
    // Halving rounds down, 7 to 3 to 1, which gives three levels.
    EXPECT_EQ(table.fpGetResourceDescription(&table, {readOnly}).mipCount, 3u);
    // Read-only usage gives no storage views at all, while the sampled view is still made.
    EXPECT_EQ(Internal::Handles(bridge, readOnly).uavViews, 0u);
    EXPECT_NE(Internal::Handles(bridge, readOnly).srvView, VK_NULL_HANDLE);

    struct Case {
        const char* what;
        FfxCreateResourceDescription description;
    };
    std::vector<Case> cases;
    for (FfxApiResourceType type :
         {FFX_API_RESOURCE_TYPE_TEXTURE1D, FFX_API_RESOURCE_TYPE_TEXTURE3D, FFX_API_RESOURCE_TYPE_TEXTURE_CUBE}) {
        cases.push_back({"type", Image(4, 4)});
        cases.back().description.resourceDescription.type = type;
    }
    // The braces give the list a single element type, so the raw number 40 can be listed with the
    // named formats.
    for (FfxApiSurfaceFormat format : {FfxApiSurfaceFormat{FFX_API_SURFACE_FORMAT_B8G8R8A8_UNORM}, FfxApiSurfaceFormat{FFX_API_SURFACE_FORMAT_R11G11B10_FLOAT},
                                       FfxApiSurfaceFormat{FFX_API_SURFACE_FORMAT_UNKNOWN}, FfxApiSurfaceFormat{40}}) {
        cases.push_back({"format", Image(4, 4, 1, format)});
    }
    cases.push_back({"width 0", Image(0, 4)});
    cases.push_back({"height 0", Image(4, 0)});
    cases.push_back({"buffer of 0 bytes", Buffer(0)});
    cases.push_back({"invalid initial data", Buffer(16)});
    cases.back().description.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_INVALID;
    cases.push_back({"more initial data than buffer", Buffer(16)});
    cases.back().description.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_VALUE;
    // One byte more than the 16-byte buffer can hold.
    cases.back().description.initData.size = 17;
    cases.push_back({"less initial data than the image's layers", Image(4, 4)});
    cases.back().description.resourceDescription.depth = 2;
    cases.back().description.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_VALUE;
    // Two layers of 4x4 pixels at 4 bytes each need 128 bytes, so 127 is one short. A check on one
    // layer alone would let it pass.
    cases.back().description.initData.size = 4 * 4 * 4 * 2 - 1;
    cases.push_back({"initial data copied from nowhere", Buffer(16)});
    // The source pointer stays null from the zeroed description, while the size asks for 16 bytes.
    cases.back().description.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_BUFFER;
    cases.back().description.initData.size = 16;
    for (const Case& c : cases) {
        FfxResourceInternal out{77};
        EXPECT_EQ(table.fpCreateResource(&table, &c.description, 1, &out), FFX_ERROR_INVALID_ARGUMENT) << c.what;
    }
    // The next slot is still the third: nothing refused took one.
    EXPECT_EQ(Create(Buffer(4)), 3);

    // Initial data needs the table's own creation and scheduling; without them nothing is left.
    FfxCreateResourceDescription withData = Image(4, 4);
    withData.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_VALUE;
    // 64 bytes is exactly what the 4x4 image needs, so the incomplete table is the only reason
    // left for a refusal.
    withData.initData.size = 64;
    FfxInterface noScheduling = table;
    noScheduling.fpScheduleGpuJob = nullptr;
    FfxInterface noCreation = table;
    noCreation.fpCreateResource = nullptr;
    for (FfxInterface* partial : {&noScheduling, &noCreation}) {
        FfxResourceInternal refused{9};
        // Called directly and not through the table, because one of the two tables has just this
        // slot set to null.
        EXPECT_EQ(ffxVkFsr3_3_1_5BridgeCreateResource(partial, &withData, 1, &refused), FFX_ERROR_INCOMPLETE_INTERFACE);
        // The output starts at 9 and must come back as 0, so a caller who misses the error code
        // still holds no usable index.
        EXPECT_EQ(refused.internalIndex, 0);
    }
    EXPECT_EQ(Internal::Live(bridge).stagingBuffers, 0u);
    // Slot 4 comes next, so neither the refused image nor its staging buffer kept a slot.
    EXPECT_EQ(Create(Buffer(4)), 4);

    // A bridge made without a physical device cannot ask for memory properties, so it refuses
    // whatever needs memory: both creating a resource and staging constants.
    FfxVkFsr3_3_1_5Bridge* without = ffxVkFsr3_3_1_5CreateBridge(device->device, nullptr);
    FfxInterface other{};
    ffxVkFsr3_3_1_5BridgeFillInterface(without, &other);
    const FfxCreateResourceDescription buffer = Buffer(16);
    FfxResourceInternal out{};
    EXPECT_EQ(other.fpCreateResource(&other, &buffer, 1, &out), FFX_ERROR_INVALID_ARGUMENT);
    uint32_t data[4] = {};
    FfxConstantBuffer constants{};
    EXPECT_EQ(other.fpStageConstantBufferDataFunc(&other, data, 16, &constants), FFX_ERROR_INVALID_ARGUMENT);
    ffxVkFsr3_3_1_5DestroyBridge(without);
    EXPECT_EQ(ffxVkFsr3_3_1_5CreateBridge(VK_NULL_HANDLE, nullptr), nullptr);
}

TEST_F(FfxVkFsr3_3_1_5BridgeTable, ImportsNeedSampledUsageADefinedLayoutAndAnAcceptedFormat) {
    // Transfer-destination usage is there for the clear job further down, which the bridge records
    // on this image.
    images.push_back(std::make_unique<TestImage>(*device, 8, 8, 3,
                                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                                     VK_IMAGE_USAGE_TRANSFER_DST_BIT));
    const TestImage& image = *images.back();
    commands->Begin();
    // Brings the image into the layout that the import description claims. The bridge starts its
    // own barriers from that claim, so the two must agree.
    FsrBridgeTest::ImageBarrier(commands->cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED,
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, VK_ACCESS_SHADER_READ_BIT,
                                VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    commands->Submit();
    const FfxVkFsr3_3_1_5ImportedImageDescription good{
        image.image, VK_FORMAT_R8G8B8A8_UNORM, 8, 8, 3, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
        FFX_API_RESOURCE_STATE_COMPUTE_READ, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT};
    // Each refusal starts from a copy of the accepted description and changes one field, so that
    // field alone can be the cause.
    auto refused = [&](auto edit) {
        FfxVkFsr3_3_1_5ImportedImageDescription description = good;
        edit(description);
        return ffxVkFsr3_3_1_5BridgeImportImage(bridge, &description).resource == nullptr;
    };
    EXPECT_TRUE(refused([](auto& d) { d.usage = VK_IMAGE_USAGE_STORAGE_BIT; }));
    EXPECT_TRUE(refused([](auto& d) { d.layout = VK_IMAGE_LAYOUT_UNDEFINED; }));
    EXPECT_TRUE(refused([](auto& d) { d.format = VK_FORMAT_B8G8R8A8_UNORM; }));
    EXPECT_TRUE(refused([](auto& d) { d.image = VK_NULL_HANDLE; }));
    EXPECT_TRUE(refused([](auto& d) { d.mipCount = 0; }));
    EXPECT_TRUE(refused([](auto& d) { d.arrayLayers = 0; }));
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeImportImage(bridge, nullptr).resource, nullptr);

    const FfxVkFsr3_3_1_5Resource token = ffxVkFsr3_3_1_5BridgeImportImage(bridge, &good);
    ASSERT_NE(token.resource, nullptr);
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeGetNativeImage(bridge, token), image.image);
    const FfxApiResource resolved = ffxVkFsr3_3_1_5BridgeResolveResource(bridge, token);
    EXPECT_EQ(resolved.resource, token.resource);
    EXPECT_EQ(resolved.description.type, FFX_API_RESOURCE_TYPE_TEXTURE2D);
    EXPECT_EQ(resolved.description.format, FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM);
    // The usage follows from the storage bit in the Vulkan usage flags.
    EXPECT_EQ(resolved.description.usage, FFX_API_RESOURCE_USAGE_UAV);
    EXPECT_EQ(resolved.description.mipCount, 3u);
    EXPECT_EQ(resolved.state, FFX_API_RESOURCE_STATE_COMPUTE_READ);

    // The effect registers it, declaring the state it will be handed back in.
    FfxApiResource declared = resolved;
    // This differs on purpose from the compute-read state given at import, so the check after
    // unregistering can tell which of the two is restored.
    declared.state = FFX_API_RESOURCE_STATE_PIXEL_READ;
    FfxResourceInternal index{};
    ASSERT_EQ(table.fpRegisterResource(&table, &declared, 1, &index), FFX_OK);
    // The image has three mips and storage usage, hence three storage views.
    EXPECT_EQ(Internal::Handles(bridge, index.internalIndex).uavViews, 3u);
    FfxResourceInternal again{};
    ASSERT_EQ(table.fpRegisterResource(&table, &declared, 1, &again), FFX_OK);
    // Registering the same resource again gives the same slot, so both indices share one tracked
    // layout and state.
    EXPECT_EQ(again.internalIndex, index.internalIndex);
    FfxApiResource unknown = declared;
    // The address of a local variable: not null, but no token the bridge ever gave out. It has to
    // be refused by lookup, since it does not point at a bridge resource.
    unknown.resource = &unknown;
    EXPECT_EQ(table.fpRegisterResource(&table, &unknown, 1, &again), FFX_ERROR_INVALID_ARGUMENT);
    unknown.resource = nullptr;
    EXPECT_EQ(table.fpRegisterResource(&table, &unknown, 1, &again), FFX_ERROR_INVALID_ARGUMENT);

    // A clear moves it to a transfer layout; unregistering hands it back in the caller's layout.
    ASSERT_EQ(ScheduleClear(index.internalIndex, 0, 0, 0, 1), FFX_OK);
    commands->Begin();
    ASSERT_EQ(Execute(), FFX_OK);
    // Drops the clear's own commands, so the comparison below holds only what unregistering
    // recorded.
    g_calls.clear();
    // Unregistering records a barrier, so it cannot work without a command buffer. This refused
    // call leaves the registration in place for the next one.
    EXPECT_EQ(table.fpUnregisterResources(&table, nullptr, 1), FFX_ERROR_INVALID_POINTER);
    ASSERT_EQ(table.fpUnregisterResources(&table, commands->cmd, 1), FFX_OK);
    commands->Submit();
    // The old layout is the one the clear left, and the new one is the layout given at import. The
    // stages run from transfer (4096) to the compute shader (2048).
    EXPECT_EQ(g_calls, std::vector<std::string>{"image barrier TRANSFER_DST->SHADER_READ_ONLY 4096->2048"});
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeResolveResource(bridge, token).state, FFX_API_RESOURCE_STATE_PIXEL_READ);
    EXPECT_EQ(Internal::Handles(bridge, index.internalIndex).imageLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);

    ffxVkFsr3_3_1_5BridgeReleaseImportedImage(bridge, token);
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeGetNativeImage(bridge, token), VK_NULL_HANDLE);
    EXPECT_EQ(ffxVkFsr3_3_1_5BridgeResolveResource(bridge, token).resource, nullptr);
    // Releasing the same token a second time is accepted and does nothing.
    ffxVkFsr3_3_1_5BridgeReleaseImportedImage(bridge, token);
    // Its image is still the caller's: the test destroys it after the bridge.
}

TEST_F(FfxVkFsr3_3_1_5BridgeTable, ConstantBlocksAreWholeWords) {
    uint32_t data[64] = {};
    FfxConstantBuffer constants{};
    // 6 is not a multiple of the 4-byte word. A size of 0 is refused too, although it divides
    // evenly.
    EXPECT_EQ(table.fpStageConstantBufferDataFunc(&table, data, 6, &constants), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(table.fpStageConstantBufferDataFunc(&table, data, 0, &constants), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(table.fpStageConstantBufferDataFunc(&table, nullptr, 16, &constants), FFX_ERROR_INVALID_POINTER);
    EXPECT_EQ(table.fpStageConstantBufferDataFunc(&table, data, 16, nullptr), FFX_ERROR_INVALID_POINTER);
    // None of the refused calls may leave a block behind, or it would stay allocated without an
    // owner.
    EXPECT_TRUE(Internal::Live(bridge).constantBuffers.empty());
    ASSERT_EQ(table.fpStageConstantBufferDataFunc(&table, data, 256, &constants), FFX_OK);
    // The size goes in as bytes and comes back as words: 256 / 4 = 64.
    EXPECT_EQ(constants.num32BitEntries, 64u);
    // The pointer handed back is the very one the bridge keeps in its list of live blocks, so
    // tests can use it to follow a block through retirement.
    EXPECT_EQ(Internal::Live(bridge).constantBuffers, std::vector<const void*>{constants.data});
}

TEST_F(FfxVkFsr3_3_1_5BridgeTable, PipelinesListTheirBindingsByClassWithWideNames) {
    FfxPipelineState* state = Pipeline(BRIDGE_REFLECT_COMP);
    EXPECT_NE(state->pipeline, nullptr);
    // The name is the bridge's own and not the "test pass" that the fixture put into the
    // description.
    EXPECT_EQ(std::wstring(state->name), L"FSR3.1.5 Vulkan");
    EXPECT_EQ(state->srvTextureCount, 1u);
    EXPECT_EQ(state->uavTextureCount, 1u);
    EXPECT_EQ(state->srvBufferCount, 2u);
    EXPECT_EQ(state->uavBufferCount, 1u);
    EXPECT_EQ(state->constCount, 1u);
    EXPECT_EQ(std::wstring(state->srvBufferBindings[0].name), L"r_counters");
    EXPECT_EQ(state->srvBufferBindings[0].slotIndex, 1u);
    EXPECT_EQ(std::wstring(state->srvBufferBindings[1].name), L"rwx_totals");
    // The slot index is not the position in the list: the two read buffers sit at positions 0 and
    // 1 but carry slots 1 and 7.
    EXPECT_EQ(state->srvBufferBindings[1].slotIndex, 7u);
    EXPECT_EQ(std::wstring(state->uavBufferBindings[0].name), L"rw_counters");
    EXPECT_EQ(std::wstring(state->constantBufferBindings[0].name), L"cbFSR");
    EXPECT_EQ(state->constantBufferBindings[0].slotIndex, 6u);
    EXPECT_EQ(std::wstring(state->srvTextureBindings[0].name), L"r_input");
    EXPECT_EQ(std::wstring(state->uavTextureBindings[0].name), L"rw_output");

    // Used for the refusals and kept out of `pipelines`, so `Finish` does not try to destroy it.
    FfxPipelineState out{};
    const FfxShaderBlob unbound{reinterpret_cast<const uint8_t*>(BRIDGE_REFUSED_UNBOUND_COMP),
                                static_cast<uint32_t>(sizeof(BRIDGE_REFUSED_UNBOUND_COMP))};
    const FfxPipelineDescription named{0, L"FSR3-ACCUM_SHARP"};
    EXPECT_EQ(table.fpCreatePipeline(&table, &unbound, &named, 0, &out), FFX_ERROR_INVALID_ARGUMENT);
    // Not SPIR-V: the upscaler's module of that name, which the program does not hold.
    const uint8_t text[8] = {'n', 'o', 't', ' ', 's', 'p', 'v', 0};
    const FfxShaderBlob notSpirv{text, sizeof(text)};
    EXPECT_EQ(table.fpCreatePipeline(&table, &notSpirv, &named, 0, &out), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(table.fpCreatePipeline(&table, nullptr, &named, 0, &out), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(table.fpCreatePipeline(&table, nullptr, &named, 0, nullptr), FFX_ERROR_INVALID_POINTER);

    // The fill shader under the file name that the pass name "FSR3-ACCUM_SHARP" leads to. One
    // storage image and one constant block in the result show that this module was used.
    const FfxVkFsr3_3_1_5EmbeddedSpirv modules[] = {
        {"fsr3_3_1_5_accumulate_sharpen.spv", BRIDGE_FILL_COMP, std::size(BRIDGE_FILL_COMP)}};
    // The embedded table is shared beyond this bridge, so the earlier one is kept and put back.
    // Only `EXPECT` checks stand in between, as an `ASSERT` could leave the function without
    // restoring it.
    const auto previous = Internal::ReplaceEmbeddedTable({modules, 1});
    pipelines.emplace_back();
    EXPECT_EQ(table.fpCreatePipeline(&table, &notSpirv, &named, 0, &pipelines.back()), FFX_OK);
    EXPECT_EQ(pipelines.back().uavTextureCount, 1u);
    EXPECT_EQ(pipelines.back().constCount, 1u);
    const FfxPipelineDescription other{0, L"FSR3-ACCUMULATE"};
    EXPECT_EQ(table.fpCreatePipeline(&table, nullptr, &other, 0, &out), FFX_ERROR_INVALID_ARGUMENT);
    // Pass names must match whole: this one begins with the accepted name and is still refused.
    const FfxPipelineDescription unknown{0, L"FSR3-ACCUM_SHARPEN"};
    EXPECT_EQ(table.fpCreatePipeline(&table, nullptr, &unknown, 0, &out), FFX_ERROR_INVALID_ARGUMENT);
    Internal::ReplaceEmbeddedTable(previous);

    // The state is copied and then taken off the list, so `Finish` does not destroy the same
    // pipeline again.
    FfxPipelineState destroyed = pipelines.back();
    pipelines.pop_back();
    ASSERT_EQ(table.fpDestroyPipeline(&table, &destroyed, 0), FFX_OK);
    // Destroying also clears the caller's state, including counts and name, so no stale binding
    // list is left to build a job from.
    EXPECT_EQ(destroyed.pipeline, nullptr);
    EXPECT_EQ(destroyed.constCount, 0u);
    EXPECT_EQ(destroyed.name[0], L'\0');
    EXPECT_EQ(table.fpDestroyPipeline(&table, nullptr, 0), FFX_ERROR_INVALID_POINTER);
}

TEST_F(FfxVkFsr3_3_1_5BridgeTable, ClearUploadCopyAndComputeJobsGiveTheirPixels) {
    // Clear.
    const int32_t cleared = Create(Image(4, 4));
    ASSERT_EQ(ScheduleClear(cleared, 0.25f, 0.5f, 0.75f, 1.0f), FFX_OK);

    // An image with initial data: 4 layers of 4x4, each layer its own pattern.
    std::vector<uint8_t> pattern(4 * 4 * 4 * 4);
    for (size_t i = 0; i < pattern.size(); ++i) {
        // The factor is odd, so the 256 bytes take 256 different values. Layer 0 starts at 3 and
        // layer 1 at 64 * 7 + 3 = 451, which is 195 as a byte, so a mixed-up layer or row would
        // show.
        pattern[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    FfxCreateResourceDescription layered = Image(4, 4);
    layered.resourceDescription.depth = 4;
    layered.initialState = FFX_API_RESOURCE_STATE_COMPUTE_READ;
    layered.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_BUFFER;
    layered.initData.size = pattern.size();
    layered.initData.buffer = pattern.data();
    const int32_t uploaded = Create(layered);
    // Image data always needs a copy on the GPU: creation fills a staging buffer and queues the
    // upload, which `ExecuteAndRead` records later.
    EXPECT_EQ(Internal::Live(bridge).stagingBuffers, 1u);

    // Copy its 4 layers onto a 3x2 image of one layer.
    const int32_t copied = Create(Image(3, 2));
    // Source and target differ in size and layers and the job names no region, so the bridge has
    // to cut the copy down to what both hold: one layer of 3x2.
    FfxGpuJobDescription copy{};
    copy.jobType = FFX_GPU_JOB_COPY;
    copy.copyJobDescriptor.src.internalIndex = uploaded;
    copy.copyJobDescriptor.dst.internalIndex = copied;
    ASSERT_EQ(Schedule(copy), FFX_OK);

    // Compute: a fill through staged constants, and a swizzling copy of the uploaded image's layer 0.
    const FfxPipelineState* fill = Pipeline(BRIDGE_FILL_COMP);
    const FfxPipelineState* blit = Pipeline(BRIDGE_BLIT_COMP);
    const int32_t filled = Create(Image(4, 4));
    const float color[4] = {1.0f, 0.0f, 0.5f, 1.0f};
    ASSERT_EQ(Schedule(FillJob(fill, filled, color)), FFX_OK);
    // A one-layer image with the first 64 bytes of the pattern, the same content as layer 0 of the
    // layered image.
    FfxCreateResourceDescription single = Image(4, 4);
    single.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_BUFFER;
    single.initData.size = 64;
    single.initData.buffer = pattern.data();
    const int32_t source = Create(single);
    const int32_t swizzled = Create(Image(4, 4));
    ASSERT_EQ(Schedule(BlitJob(blit, source, swizzled)), FFX_OK);

    // Jobs run in the order they were queued, and each upload was queued by its image's creation,
    // so the data is there before the copy or the blit reads it.
    const auto read = ExecuteAndRead({cleared, uploaded, copied, filled, swizzled});
    // Floats become bytes as value * 255, rounded: 0.25 gives 63.75 and so 64, 0.5 gives 128, and
    // 0.75 gives 191.25 and so 191.
    EXPECT_EQ(read[0], Repeated({64, 128, 191, 255}, 16));
    EXPECT_EQ(read[1], std::vector<uint8_t>(pattern.begin(), pattern.begin() + 64));
    std::vector<uint8_t> corner;
    for (int y = 0; y < 2; ++y) {
        // A source row is 16 bytes and three pixels take 12, so the expected corner is bytes 0 to
        // 11 and 16 to 27 of the pattern.
        corner.insert(corner.end(), pattern.begin() + y * 16, pattern.begin() + y * 16 + 12);
    }
    EXPECT_EQ(read[2], corner);
    EXPECT_EQ(read[3], Repeated({255, 0, 128, 255}, 16));
    std::vector<uint8_t> expected(pattern.begin(), pattern.begin() + 64);
    for (size_t i = 0; i < expected.size(); i += 4) {
        // The blit shader swaps red and blue: the first pixel 3, 10, 17, 24 comes out as 17, 10,
        // 3, 24.
        std::swap(expected[i], expected[i + 2]);
    }
    EXPECT_EQ(read[4], expected);
    EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), "copy image 1 layer(s) 3x2"), g_calls.end());
}

TEST_F(FfxVkFsr3_3_1_5BridgeTable, AFailingJobEndsTheBatchAndLaterJobsAreNotRecorded) {
    const int32_t buffer = Create(Buffer(64));
    const int32_t image = Create(Image(4, 4));
    ASSERT_EQ(ScheduleClear(image, 1, 1, 1, 1), FFX_OK);
    // A clear works on images only, so this middle job on a buffer is the one that fails. It is
    // accepted at scheduling, since the target is looked at only on execution.
    ASSERT_EQ(ScheduleClear(buffer, 1, 1, 1, 1), FFX_OK);
    ASSERT_EQ(ScheduleClear(image, 0, 0, 0, 0), FFX_OK);
    FfxGpuJobDescription bad{};
    bad.jobType = 5;
    // An unknown job type is refused at scheduling and never enters the batch.
    EXPECT_EQ(Schedule(bad), FFX_ERROR_INVALID_ARGUMENT);
    commands->Begin();
    EXPECT_EQ(Execute(), FFX_ERROR_INVALID_ARGUMENT);
    // The first clear stays in the command buffer even though the call reports an error; a failure
    // does not undo what was recorded before it.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"image barrier UNDEFINED->TRANSFER_DST 1->4096", "clear"}));
    // The rest of the batch is gone, not kept for the next call.
    g_calls.clear();
    EXPECT_EQ(Execute(), FFX_OK);
    EXPECT_TRUE(g_calls.empty());

    // The lambdas run while the array is built, so the 16-byte buffer is created once, before any
    // of these jobs is scheduled.
    const struct {
        const char* what;
        FfxGpuJobDescription job;
    } refused[] = {
        {"copy between buffers past their end",
         [&] {
             FfxGpuJobDescription job{};
             job.jobType = FFX_GPU_JOB_COPY;
             job.copyJobDescriptor.src.internalIndex = buffer;
             job.copyJobDescriptor.dst.internalIndex = Create(Buffer(16));
             // 32 bytes fit the 64-byte source but not the 16-byte target.
             job.copyJobDescriptor.size = 32;
             return job;
         }()},
        {"copy from a missing resource",
         [&] {
             FfxGpuJobDescription job{};
             job.jobType = FFX_GPU_JOB_COPY;
             job.copyJobDescriptor.src.internalIndex = 40;
             job.copyJobDescriptor.dst.internalIndex = image;
             return job;
         }()},
        {"barrier on nothing",
         [&] {
             FfxGpuJobDescription job{};
             job.jobType = FFX_GPU_JOB_BARRIER;
             job.barrierDescriptor.resource.internalIndex = 0;
             return job;
         }()},
    };
    // Each job is scheduled and executed by itself, so an error belongs to that job. This also
    // works because a failed batch leaves nothing queued.
    for (const auto& c : refused) {
        ASSERT_EQ(Schedule(c.job), FFX_OK);
        EXPECT_EQ(Execute(), FFX_ERROR_INVALID_ARGUMENT) << c.what;
    }
    FfxGpuJobDescription compute{};
    compute.jobType = FFX_GPU_JOB_COMPUTE;
    ASSERT_EQ(Schedule(compute), FFX_OK);
    // A compute job without a pipeline reports a backend error, unlike the invalid-argument code
    // of the cases above.
    EXPECT_EQ(Execute(), FFX_ERROR_BACKEND_API_ERROR);
    // A job whose constant block was never staged.
    const FfxPipelineState* fill = Pipeline(BRIDGE_FILL_COMP);
    // The blit helper is borrowed for the fill pipeline because it sets the target and no
    // constants; the source index 0 is no resource.
    FfxGpuJobDescription partial = BlitJob(fill, 0, image);
    ASSERT_EQ(Schedule(partial), FFX_OK);
    EXPECT_EQ(Execute(), FFX_ERROR_BACKEND_API_ERROR);
    // The command buffer holds only the first clear and is still submitted, so validation can
    // confirm that the failures left it well formed.
    commands->Submit();
}

TEST_F(FfxVkFsr3_3_1_5BridgeTable, BarriersAreOnlyThoseTheJobsAndLayoutsCallFor) {
    // Two dispatches writing one image without a barrier job are a hazard the effect asked for; the
    // synchronization validation would rightly report it, so this case records on a device without.
    Finish();
    // Everything below has to be made after this call, as the earlier bridge, device and table
    // contents are gone.
    Start(false);
    const FfxPipelineState* fill = Pipeline(BRIDGE_FILL_COMP);
    const FfxPipelineState* blit = Pipeline(BRIDGE_BLIT_COMP);
    const int32_t image = Create(Image(4, 4));
    const int32_t other = Create(Image(4, 4));
    const float color[4] = {1, 1, 1, 1};
    ASSERT_EQ(Schedule(FillJob(fill, image, color)), FFX_OK);
    ASSERT_EQ(Schedule(FillJob(fill, image, color)), FFX_OK);
    ASSERT_EQ(Schedule(BlitJob(blit, image, other)), FFX_OK);
    // The blit already left this image in the unordered-access state, so the transition changes
    // nothing in the layout.
    ASSERT_EQ(ScheduleBarrier(other, FFX_BARRIER_TYPE_TRANSITION, FFX_API_RESOURCE_STATE_UNORDERED_ACCESS), FFX_OK);
    ASSERT_EQ(ScheduleBarrier(other, FFX_BARRIER_TYPE_UAV, FFX_API_RESOURCE_STATE_UNORDERED_ACCESS), FFX_OK);
    commands->Begin();
    ASSERT_EQ(Execute(), FFX_OK);
    commands->Submit();
    // Pipeline and set are bound again for each job, even when two jobs in a row use the same
    // pipeline. The UAV barrier job comes out as a global memory barrier and not as one on the
    // image.
    const std::vector<std::string> expected = {
        "image barrier UNDEFINED->GENERAL 1->2048", "bind pipeline", "bind set", "dispatch 1 1 1",
        // The second write follows the first with nothing between them.
        "bind pipeline", "bind set", "dispatch 1 1 1",
        // Read as a sampled image after the writes.
        "image barrier GENERAL->SHADER_READ_ONLY 2048->2048", "image barrier UNDEFINED->GENERAL 1->2048",
        "bind pipeline", "bind set", "dispatch 1 1 1",
        // A transition to the layout the image is in still orders the work around it.
        "image barrier GENERAL->GENERAL 2048->2048",
        "memory barrier 2048->2048"};
    EXPECT_EQ(g_calls, expected);
    EXPECT_EQ(table.fpGetResource(&table, {other}).state, FFX_API_RESOURCE_STATE_UNORDERED_ACCESS);
}

TEST_F(FfxVkFsr3_3_1_5BridgeTable, RetiringAFrameFreesExactlyItsSetsConstantsAndStagingBuffers) {
    const FfxPipelineState* fill = Pipeline(BRIDGE_FILL_COMP);
    const int32_t image = Create(Image(4, 4));
    const float color[4] = {0, 1, 0, 1};
    // Made before the first frame: goes only with the bridge.
    uint32_t early[4] = {};
    FfxConstantBuffer earlyBlock{};
    ASSERT_EQ(table.fpStageConstantBufferDataFunc(&table, early, 16, &earlyBlock), FFX_OK);
    FfxCreateResourceDescription withData = Image(4, 4);
    withData.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_VALUE;
    withData.initData.size = 64;
    // The value repeats as bytes over the 64 bytes of the image. It needs a staging buffer just as
    // copied data does.
    withData.initData.value = 0x80;
    const int32_t uploaded = Create(withData);
    // No slot is free at this point, so the staging buffer made during the image's creation takes
    // the one right after it.
    const int32_t stagingSlot = uploaded + 1;
    EXPECT_EQ(Internal::Live(bridge).stagingBuffers, 1u);

    // From here on, new blocks and sets carry frame 5. Numbers need not start at 1; what counts is
    // how they compare with the number retired later.
    ffxVkFsr3_3_1_5BridgeBeginFrame(bridge, 5);
    ASSERT_EQ(Schedule(FillJob(fill, image, color)), FFX_OK);
    commands->Begin();
    // This also records the upload queued before any frame began, which is what ties the staging
    // buffer to frame 5.
    ASSERT_EQ(Execute(), FFX_OK);
    commands->Submit();
    // Position 0 is the early block, so position 1 is the one that the fill of frame 5 staged.
    const void* first = Internal::Live(bridge).constantBuffers[1];
    ffxVkFsr3_3_1_5BridgeBeginFrame(bridge, 6);
    ASSERT_EQ(Schedule(FillJob(fill, image, color)), FFX_OK);
    commands->Begin();
    ASSERT_EQ(Execute(), FFX_OK);
    commands->Submit();

    Internal::LiveObjects live = Internal::Live(bridge);
    EXPECT_EQ(live.descriptorSetFrames, (std::vector<uint64_t>{5, 6}));
    EXPECT_EQ(live.constantBufferFrames, (std::vector<uint64_t>{0, 5, 6}));
    // The early block carries frame 0, yet retiring 0 must leave it alone: 0 means made outside
    // any frame and not a frame that can end.
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, 0);
    EXPECT_EQ(Internal::Live(bridge).descriptorSetFrames, live.descriptorSetFrames);
    EXPECT_EQ(Internal::Live(bridge).constantBufferFrames, live.constantBufferFrames);
    EXPECT_EQ(Internal::Live(bridge).stagingBuffers, 1u);

    // Retires everything up to and including frame 5, so frame 6 stays whole.
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, 5);
    live = Internal::Live(bridge);
    EXPECT_EQ(live.descriptorSetFrames, std::vector<uint64_t>{6});
    EXPECT_EQ(live.constantBufferFrames, (std::vector<uint64_t>{0, 6}));
    EXPECT_EQ(std::find(live.constantBuffers.begin(), live.constantBuffers.end(), first), live.constantBuffers.end());
    // The staging buffer's copy was recorded in frame 5: it went with the frame, and its slot is free.
    EXPECT_EQ(live.stagingBuffers, 0u);
    EXPECT_EQ(table.fpGetResource(&table, {stagingSlot}).resource, nullptr);
    EXPECT_NE(table.fpGetResource(&table, {uploaded}).resource, nullptr);

    // The number may lie beyond any frame begun. It takes frame 6 along, while the early block
    // still stays.
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, 100);
    live = Internal::Live(bridge);
    EXPECT_TRUE(live.descriptorSetFrames.empty());
    EXPECT_EQ(live.constantBufferFrames, std::vector<uint64_t>{0});
    EXPECT_EQ(live.constantBuffers, std::vector<const void*>{earlyBlock.data});
    // A staged block that was retired no longer binds.
    FfxGpuJobDescription stale{};
    stale.jobType = FFX_GPU_JOB_COMPUTE;
    stale.computeJobDescriptor.pipeline = fill;
    stale.computeJobDescriptor.dimensions[0] = 1;
    stale.computeJobDescriptor.dimensions[1] = 1;
    stale.computeJobDescriptor.dimensions[2] = 1;
    stale.computeJobDescriptor.uavTextures[0].resource.internalIndex = image;
    // 4 words for the 16-byte block, so the size is right and only the retired pointer can cause
    // the refusal.
    stale.computeJobDescriptor.cbs[0] = {4, const_cast<void*>(first)};
    ASSERT_EQ(Schedule(stale), FFX_OK);
    commands->Begin();
    EXPECT_EQ(Execute(), FFX_ERROR_BACKEND_API_ERROR);
    commands->Submit();
    // Finish() destroys the bridge with the early block still held; the object tracker sees the rest.
}

TEST_F(FfxVkFsr3_3_1_5BridgeTable, BufferDataReachesMemoryTheHostCannotMapThroughAStagingCopy) {
    Internal::BridgeDispatch dispatch = SpyDispatchTable();
    dispatch.getPhysicalDeviceMemoryProperties = SplitMemoryProperties;
    dispatch.getBufferMemoryRequirements = SplitBufferRequirements;
    dispatch.allocateMemory = SplitAllocate;
    // Has to happen before the first resource is made, because the memory type is chosen at
    // creation. The spies stay in, so the copies can still be checked.
    Internal::SetDispatch(bridge, dispatch);

    std::vector<uint8_t> data(48);
    for (size_t i = 0; i < data.size(); ++i) {
        // Counts down from 200 to 153, so a shifted or zeroed copy would not compare equal.
        data[i] = static_cast<uint8_t>(200 - i);
    }
    // The buffer is larger than its data, 64 against 48 bytes. The last 16 are never defined, and
    // the test does not read them.
    FfxCreateResourceDescription description = Buffer(64);
    description.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_BUFFER;
    description.initData.size = data.size();
    description.initData.buffer = data.data();
    const int32_t index = Create(description);
    ASSERT_GT(index, 0);
    // Shows that the bridge chose the type reported without host access; otherwise it could have
    // written the data directly and the staging path would go untested.
    EXPECT_EQ(Internal::Handles(bridge, index).memoryProperties & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0u);
    EXPECT_EQ(Internal::Live(bridge).stagingBuffers, 1u);
    FfxCreateResourceDescription filled = Buffer(16);
    filled.initData.type = FFX_RESOURCE_INIT_DATA_TYPE_VALUE;
    filled.initData.size = 16;
    filled.initData.value = 0x5A;
    const int32_t valued = Create(filled);

    ffxVkFsr3_3_1_5BridgeBeginFrame(bridge, 1);
    // 80 bytes: the first buffer's 64 at offset 0 and the second's 16 behind them.
    HostBuffer readback{*device, 64 + 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT};
    commands->Begin();
    ASSERT_EQ(Execute(), FFX_OK);
    // Each upload is a copy between two buffer barriers. The first copies 48 bytes, the size of
    // the data, and not the buffer's 64.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"buffer barrier", "copy buffer 48", "buffer barrier", "buffer barrier",
                                                 "copy buffer 16", "buffer barrier"}));
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    // The bridge leaves the buffers in the unordered-access state, so the raw copies wait for
    // shader writes as well as for the upload's transfer writes.
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    vkCmdPipelineBarrier(commands->cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    const VkBufferCopy whole{0, 0, 64};
    vkCmdCopyBuffer(commands->cmd, Internal::Handles(bridge, index).buffer, readback.buffer, 1, &whole);
    // Source offset, target offset and size: the second buffer lands right behind the first one's
    // 64 bytes.
    const VkBufferCopy small{0, 64, 16};
    vkCmdCopyBuffer(commands->cmd, Internal::Handles(bridge, valued).buffer, readback.buffer, 1, &small);
    // The same barrier is reused for the last step, from the readback copies to the CPU's reads.
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(commands->cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
    commands->Submit();
    EXPECT_EQ(readback.Read<uint8_t>(48), data);
    EXPECT_EQ(readback.Read<uint8_t>(16, 64), std::vector<uint8_t>(16, 0x5A));
    // Both copies were recorded in frame 1, so retiring it frees both staging buffers, although
    // they were made before any frame began.
    ffxVkFsr3_3_1_5BridgeRetireFrame(bridge, 1);
    EXPECT_EQ(Internal::Live(bridge).stagingBuffers, 0u);
}

TEST(FfxVkFsr3_3_1_5BridgeSize, ImagesSumTheirMipsAndBuffersTheirSize) {
    FfxCreateResourceDescription description{};
    description.resourceDescription.type = FFX_API_RESOURCE_TYPE_TEXTURE2D;
    description.resourceDescription.format = FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT;
    description.resourceDescription.width = 4;
    description.resourceDescription.height = 4;
    description.resourceDescription.depth = 1;
    uint64_t size = 0;
    uint64_t alignment = 0;
    // The size is pure arithmetic on the description, so a null device is accepted.
    ASSERT_EQ(GetResourceSizeFromDescription(VK_NULL_HANDLE, &description, &size, &alignment), FFX_OK);
    // 8 bytes a pixel over the full mip chain: 4x4 gives 128, 2x2 gives 32 and 1x1 gives 8,
    // together 168. The mip count left at 0 asks for that chain.
    EXPECT_EQ(size, 168u);
    EXPECT_EQ(alignment, 1u);
    description.resourceDescription.format = FFX_API_SURFACE_FORMAT_R8_UNORM;
    description.resourceDescription.width = 3;
    description.resourceDescription.height = 1;
    description.resourceDescription.depth = 4;
    description.resourceDescription.mipCount = 0;
    ASSERT_EQ(GetResourceSizeFromDescription(VK_NULL_HANDLE, &description, &size, nullptr), FFX_OK);
    // One byte a pixel with a depth of 4: the first mip is 3x1x4 = 12 bytes and the second 1x1x2 =
    // 2. Depth halves with each level but does not lengthen the chain, or a third level would add
    // 1 byte.
    EXPECT_EQ(size, 3u * 4 + 1u * 2);
    description.resourceDescription.format = FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM;
    // This function takes fewer formats than image creation does: the one refused here is the
    // default format of the images above.
    EXPECT_EQ(GetResourceSizeFromDescription(VK_NULL_HANDLE, &description, &size, nullptr), FFX_ERROR_INVALID_ARGUMENT);
    description.resourceDescription.type = FFX_API_RESOURCE_TYPE_BUFFER;
    description.resourceDescription.size = 1000;
    // A buffer's size is returned as given, and the format still set from the case before is
    // ignored.
    ASSERT_EQ(GetResourceSizeFromDescription(VK_NULL_HANDLE, &description, &size, nullptr), FFX_OK);
    EXPECT_EQ(size, 1000u);
    // The description and the size pointer are required. The alignment pointer is optional, as the
    // calls above show by passing null.
    EXPECT_EQ(GetResourceSizeFromDescription(VK_NULL_HANDLE, nullptr, &size, nullptr), FFX_ERROR_INVALID_POINTER);
    EXPECT_EQ(GetResourceSizeFromDescription(VK_NULL_HANDLE, &description, nullptr, nullptr),
              FFX_ERROR_INVALID_POINTER);
}

} // namespace FsrBridgeTableTest
