// CPU cost of recording one FSR 4 v07 frame (the provider's 16-job graph through the back end)
// against a raw loop of 16 dispatches with prepared sets, and the heap allocations per frame.
#include <chrono>
#include <cstdio>
#include <iterator>
#include <vector>

#include "allocation_counter.h"
#include "bench_main.h"
#include "ffx_fsr4_v07_provider.h"
#include "ffx_fsr4_v07_vk_internal.h"
#include "fsr4_v07_assets_fixture.h"
#include "fsr4_v07_gpu.h"
#include "fsr_vk_device.h"

namespace ffx_fsr4_v07_bench {

namespace {

// Divisor of every average below. The graph loop runs one round more than this, since its round 0
// is not counted.
constexpr int kRounds = 300;
// The recorded work is not executed, so these sizes add no GPU time to the figures.
constexpr uint32_t kRender = 64;
constexpr uint32_t kOutput = 128;

using Clock = std::chrono::steady_clock;

// Converts to a floating-point count, so fractions of a microsecond survive the division by the
// number of rounds.
double Microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

using Image = Fsr4V07Test::Gpu::Image;

} // namespace

// Sets up the back end and the provider, times the provider's frames, then times bare recording
// with the same pipelines. A machine without a Vulkan device returns 0, so it does not count as a
// failed run, while a failed creation or dispatch returns 1.
KQ_BENCH_MAIN(ffx_fsr4_v07_bench) {
    using namespace Fsr4V07;
    // Passing false leaves the validation layers off, whose own work would otherwise be part of
    // the timings.
    FsrVkTest::Device device{false};
    if (device.physical == VK_NULL_HANDLE || !device.CreateDevice()) {
        std::printf("no Vulkan device: nothing to measure\n");
        return 0;
    }
    Fsr4V07Test::LoadedAssets assets;
    for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
        assets.shaders[slot] = Fsr4V07Test::SlotWords(slot);
    }
    assets.initializer = Fsr4V07Test::InitializerBytes();
    assets.prePassWeights = Fsr4V07Test::PrePassWeightBytes();
    std::vector<uint64_t> scratch;
    FfxFsr4VkCreateInfo info = Fsr4V07Test::MakeCreateInfo(device.device, device.physical, assets, scratch);
    Fsr4V07::FfxInterface iface{};
    if (ffxFsr4VkCreateContext(&info, &iface) != VK_SUCCESS) {
        std::printf("back end creation failed\n");
        return 1;
    }
    // The table has to be set while the provider's context is created. It is cleared straight
    // afterwards, and the dispatches below work without it.
    ffxFsr4V07SetBackendInterface(&iface);
    ffxCreateContextDescUpscale create{};
    create.header.type = FFX_API_CREATE_CONTEXT_DESC_TYPE_UPSCALE;
    create.maxRenderSize = {kRender, kRender};
    create.maxUpscaleSize = {kOutput, kOutput};
    ffxContext ctx = nullptr;
    if (ffxFsr4V07CreateContext(&ctx, &create.header) != FFX_API_RETURN_OK) {
        std::printf("provider creation failed\n");
        return 1;
    }
    ffxFsr4V07SetBackendInterface(nullptr);
    Fsr4V07Test::Gpu gpu{device};
    const Image color = gpu.MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, kRender, kRender);
    const Image output = gpu.MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, kOutput, kOutput);
    // layout and restoreLayout are both GENERAL, so one declaration per image describes the state
    // at the start and the end of every round.
    for (const Image* image : {&color, &output}) {
        FfxFsr4VkExternalImageState s{};
        s.structSize = sizeof(s);
        s.image = image->image;
        s.view = image->view;
        s.layout = VK_IMAGE_LAYOUT_GENERAL;
        s.stageMask = s.restoreStageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        s.restoreLayout = VK_IMAGE_LAYOUT_GENERAL;
        ffxFsr4VkSetExternalImageState(&iface, &s);
    }
    ffxDispatchDescUpscale d{};
    d.header.type = FFX_API_DISPATCH_DESC_TYPE_UPSCALE;
    auto resource = [](const Image& image, uint32_t size, uint32_t state) {
        Fsr4V07::FfxApiResource r{};
        r.resource = image.view;
        r.description = {FFX_RESOURCE_TYPE_TEXTURE2D, FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT, size, size, 1, 1, 0, 0};
        r.state = state;
        return r;
    };
    // One image serves as colour, depth and motion vectors. Nothing is executed, so the contents
    // play no part, and only the recording of the bindings is measured.
    d.color = d.depth = d.motionVectors = resource(color, kRender, FFX_API_RESOURCE_STATE_COMPUTE_READ);
    d.output = resource(output, kOutput, FFX_API_RESOURCE_STATE_UNORDERED_ACCESS);
    d.renderSize = {kRender, kRender};
    // Sharpening and automatic exposure each add one job, and both are needed to reach the full
    // 16.
    d.enableSharpening = true;
    d.enableAutoExposure = true;
    d.sharpness = 0.5f;
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = device.pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device.device, &allocate, &cmd);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // The handle is set once because every round resets and records the same command buffer.
    d.commandList = cmd;

    // The recorded frames are never submitted: each is retired (and its pools reset) at once.
    Clock::duration graph{};
    Clock::duration slots{}; // claiming and retiring the frame slot (descriptor pool resets)
    // Sum over the counted rounds, divided by kRounds when printed.
    size_t allocations = 0;
    // The bound is inclusive: round 0 warms up and rounds 1 to 300 are counted.
    for (int round = 0; round <= kRounds; ++round) {
        vkBeginCommandBuffer(cmd, &begin);
        // Read after vkBeginCommandBuffer, so allocations made by that call stay out. The window
        // covers claiming the slot, the dispatch and retiring.
        const size_t before = g_allocations.load();
        const Clock::time_point begin_start = Clock::now();
        // Frame ids start at 1, and the same id is retired further down before the next one
        // begins.
        ffxFsr4VkBeginFrame(&iface, static_cast<uint64_t>(round) + 1);
        const Clock::time_point start = Clock::now();
        if (ffxFsr4V07Dispatch(&ctx, &d.header) != FFX_API_RETURN_OK) {
            std::printf("dispatch failed\n");
            return 1;
        }
        const Clock::time_point end = Clock::now();
        ffxFsr4VkRetireFrame(&iface, static_cast<uint64_t>(round) + 1);
        if (round > 0) { // the first frame carries the creation's clears and uploads
            graph += end - start;
            // Slot handling has two parts, the claim before `start` and the retirement after
            // `end`, which keeps it out of the graph time.
            slots += (start - begin_start) + (Clock::now() - end);
            allocations += g_allocations.load() - before;
        }
        vkEndCommandBuffer(cmd);
        // Vulkan allows this only if the pool was created with the flag for resetting single
        // command buffers.
        vkResetCommandBuffer(cmd, 0);
    }

    // Raw recording: the same 16 pipelines, sets allocated and written once.
    Vk::Probe backend{};
    // Hands out the back end's own pipelines and layouts, so both measurements bind the same
    // objects.
    Vk::ProbeContext(&iface, &backend);
    // The counts are totals for the whole pool and not per set: 1024 storage buffers over 16 sets
    // leave 64 for each.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024},
                                          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
                                          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1344},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, 64},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 832}};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = kFfxFsr4VkShaderSlots;
    pool_info.poolSizeCount = static_cast<uint32_t>(std::size(sizes));
    pool_info.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    vkCreateDescriptorPool(device.device, &pool_info, nullptr, &pool);
    VkDescriptorSet sets[kFfxFsr4VkShaderSlots] = {};
    for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
        VkDescriptorSetAllocateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        set_info.descriptorPool = pool;
        set_info.descriptorSetCount = 1;
        set_info.pSetLayouts = &backend.pipes[slot].setLayout;
        vkAllocateDescriptorSets(device.device, &set_info, &sets[slot]);
    }
    Clock::duration raw{};
    for (int round = 0; round < kRounds; ++round) {
        vkBeginCommandBuffer(cmd, &begin);
        const Clock::time_point start = Clock::now();
        // Just three calls per pipeline, with no barriers, clears, constants or descriptor
        // updates. This is the floor that the graph's time is compared with.
        for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, backend.pipes[slot].pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, backend.pipes[slot].layout, 0, 1,
                                    &sets[slot], 0, nullptr);
            // The group count is arbitrary, as the commands are recorded but not run.
            vkCmdDispatch(cmd, 8, 8, 1);
        }
        raw += Clock::now() - start;
        vkEndCommandBuffer(cmd);
        vkResetCommandBuffer(cmd, 0);
    }
    const double graph_us = Microseconds(graph) / kRounds;
    const double raw_us = Microseconds(raw) / kRounds;
    // The ratio is printed as 0.0 when the raw time is zero, which avoids a division by zero.
    std::printf("fsr4 v07: 16-job graph recorded %.1f us, raw loop of 16 dispatches %.1f us, ratio %.1f\n", graph_us,
                raw_us, raw_us > 0 ? graph_us / raw_us : 0.0);
    std::printf("fsr4 v07: frame slot claimed and retired %.1f us per frame\n", Microseconds(slots) / kRounds);
    std::printf("fsr4 v07: heap allocations per frame %.2f over %d frames\n",
                static_cast<double>(allocations) / kRounds, kRounds);
    vkFreeCommandBuffers(device.device, device.pool, 1, &cmd);
    // Destroying the pool also frees the sets allocated from it, so they are not freed one by one.
    vkDestroyDescriptorPool(device.device, pool, nullptr);
    // The provider's context goes first because it was created on top of the back end, and the
    // back end goes before the images.
    ffxFsr4V07DestroyContext(&ctx);
    ffxFsr4VkDestroyContext(iface.device);
    for (const Image* image : {&color, &output}) {
        vkDestroyImageView(device.device, image->view, nullptr);
        vkDestroyImage(device.device, image->image, nullptr);
        vkFreeMemory(device.device, image->memory, nullptr);
    }
    return 0;
}

} // namespace ffx_fsr4_v07_bench
