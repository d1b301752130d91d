// The per-draw costs of the graphics pipeline path on one fixed register state (vs_buffer and
// fs_mrt2, already compiled, their pipeline created):
// - a GetGraphicsPipeline hit, and a RefreshGraphicsKey, against what a lookup cannot avoid: XXH3-64
//   of the 352 key bytes plus a robin-map find (aims: at most 3 and 4), as medians of alternating
//   blocks, and what the memos that serve them save;
// - TryPreparedPipeline against RefreshGraphicsKey on the same state (must be below 1);
// - a deferred push-descriptor bind (BindResources with the recorder thread on) against a direct
//   vkCmdPushDescriptorSetKHR of the same writes, with heap allocations per bind (aim: 0).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "allocation_counter.h"
#include "bench_blocks.h"
#include "bench_main.h"
#include "graphics_fixture.h"
#include "prepared_draw_producer.h"
#include "../amdgpu/guest_window.h"
#include "shim/core/memory.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "bench_needs.h"
#include "instruction_count.h"
#include "instruction_profile.h"

namespace vk_graphics_pipeline_bench {

KQ_BENCH_MAIN(vk_graphics_pipeline_bench) {
    KqBench::NeedVulkan();
    using namespace GraphicsTest;
    constexpr u64 WindowSize = 1 << 20;
    // The programs in guest memory, read through the runtime's guest memory as in the product (the
    // tests' fake is unoptimised test code behind a lock of its own).
    const VAddr at = GuestWindow::Map(WindowSize);
    if (at == 0) {
        return 1;
    }
    Core::InstallGpuGuestMemory();
    auto* window = reinterpret_cast<u8*>(at);
    ProgramArena arena{reinterpret_cast<VAddr>(window), WindowSize};
    GraphicsState state;
    Vulkan::PipelineCache& cache = state.cache;
    // The register writes below are the command processor's in the product: they are marked so.
    AmdGpu::RegDirty marks;
    cache.sel.marks = &marks;
    state.regs->color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
    state.SetProgram(HwStage::Fragment, arena.Program("fs_mrt2", 0x700));
    state.SetProgram(HwStage::Vertex, arena.Program("vs_buffer", 0x701));
    state.BindTarget(2, AmdGpu::DataFormat::Format8_8_8_8);
    state.SetVertexBuffer(640);
    Vulkan::GraphicsPipeline* const pipeline = cache.GetGraphicsPipeline({});
    if (pipeline == nullptr) {
        std::printf("no pipeline\n");
        return 1;
    }
    constexpr int Rounds = 100000;
    u64 sink = 0;

    // 1. A hit, and a key refresh, against the hash and the find alone, in alternating blocks.
    const Vulkan::GraphicsPipelineKey key = cache.sel.graphics_key;
    constexpr int Blocks = 50;
    constexpr int Steps = Rounds / Blocks;
    const auto find_step = [&] { sink += cache.graphics_pipelines.find(key) != cache.graphics_pipelines.end(); };
    const auto hit_step = [&] { sink += cache.GetGraphicsPipeline({}) == pipeline; };
    KqBench::AlternatingBlocks hit;
    hit.Run(Blocks, Steps, hit_step, find_step);
    std::printf("GetGraphicsPipeline hit: %.1f ns; XXH3-64 of 352 bytes + robin-map find: %.1f ns; ratio %.2f (median of "
                "%zu alternating blocks' ratios; aim <= 2.5)\n",
                hit.Measured(), hit.Reference(), hit.Ratio(), hit.Blocks());
    {
        const std::array<double, 2> counted = KqBench::FewestInstructionsEach(hit_step, find_step, 1000, 3);
        std::printf("GetGraphicsPipeline hit: %.0f instructions; XXH3-64 of 352 bytes + robin-map find: %.0f; ratio "
                    "%.2f (single-stepped, the fewest of 3 counts of 1000; aim <= 2.5)\n",
                    counted[0], counted[1], counted[1] > 0 ? counted[0] / counted[1] : 0.0);
        const auto profile = KqBench::ProfileDifference(KqBench::ProfileInstructions(hit_step, 1000, 3), {}, 1.0);
        std::printf("GetGraphicsPipeline hit profile, instructions by function: %s\n",
                    KqBench::ProfileLine(profile, 8).c_str());
    }
    // What the hit saves, each saving switched off in turn.
    struct Saving {
        u32 toggle;
        const char* name;
    };
    for (const Saving& saving : {Saving{AmdGpu::OptLastPipeline, "the last-pipeline memo (every hit hashes and finds its key)"},
                                 Saving{AmdGpu::OptKeyRegisterMemo, "the key-register memo (every hit decodes its registers)"}}) {
        runtime_disabled_optimizations.fetch_or(AmdGpu::ToggleBit(saving.toggle));
        KqBench::AlternatingBlocks without;
        without.Run(Blocks / 5, Steps, hit_step, find_step);
        runtime_disabled_optimizations.fetch_and(~AmdGpu::ToggleBit(saving.toggle));
        std::printf("GetGraphicsPipeline hit without %s: ratio %.2f (median of %zu blocks); it saves %.1f ns per hit\n",
                    saving.name, without.Ratio(), without.Blocks(), without.Measured() - hit.Measured());
    }
    KqBench::AlternatingBlocks refresh;
    refresh.Run(Blocks, Steps, [&] { sink += Vulkan::RefreshGraphicsKey(cache.programs, cache.sel); }, find_step);
    std::printf("RefreshGraphicsKey: %.1f ns; XXH3-64 of 352 bytes + robin-map find: %.1f ns; ratio %.2f (median of "
                "%zu alternating blocks' ratios; aim <= 4)\n",
                refresh.Measured(), refresh.Reference(), refresh.Ratio(), refresh.Blocks());

    {
        // A blend word changed and set back builds the key memo's runtime records again: equal
        // bytes under new serials. Without the permutation memos taking the new serials, every
        // refresh after it compares the records' bytes.
        const u64 off = AmdGpu::ToggleBit(AmdGpu::OptSearchSerialAdopt);
        runtime_disabled_optimizations.fetch_or(off);
        const u32 blend = state.regs->blend_control[0].raw;
        constexpr u32 BlendRegister = offsetof(AmdGpu::Regs, blend_control) / 4;
        state.regs->blend_control[0].raw = 0x40000504;
        marks.Mark(BlendRegister);
        sink += Vulkan::RefreshGraphicsKey(cache.programs, cache.sel);
        state.regs->blend_control[0].raw = blend;
        marks.Mark(BlendRegister);
        sink += Vulkan::RefreshGraphicsKey(cache.programs, cache.sel);
        KqBench::AlternatingBlocks without;
        without.Run(
            Blocks / 5, Steps, [&] { sink += Vulkan::RefreshGraphicsKey(cache.programs, cache.sel); }, find_step);
        runtime_disabled_optimizations.fetch_and(~off);
        sink += Vulkan::RefreshGraphicsKey(cache.programs, cache.sel);
        std::printf("RefreshGraphicsKey after its records were built again, without the permutation memos taking the "
                    "new serials: ratio %.2f (median of %zu blocks); taking them saves %.1f ns per refresh\n",
                    without.Ratio(), without.Blocks(), (without.Ratio() - refresh.Ratio()) * without.Reference());
    }

    // 2. A prepared draw's revalidation against the key refresh it saves.
    Producer producer{*state.regs};
    Vulkan::PreparedDraw slot;
    if (!producer.Prepare(cache, slot, 0)) {
        std::printf("no prepared draw\n");
        return 1;
    }
    KqBench::AlternatingBlocks prepared;
    prepared.Run(Blocks, Steps, [&] { sink += cache.TryPreparedPipeline(slot) == pipeline; },
                 [&] { sink += Vulkan::RefreshGraphicsKey(cache.programs, cache.sel); });
    std::printf("TryPreparedPipeline: %.1f ns; RefreshGraphicsKey: %.1f ns; ratio %.2f (median of %zu alternating "
                "blocks' ratios; must be < 1)\n",
                prepared.Measured(), prepared.Reference(), prepared.Ratio(), prepared.Blocks());

    // 3. A deferred push-descriptor bind against the direct command.
    const Vulkan::Instance& instance = GraphicsState::Instance();
    const vk::Device device = instance.GetDevice();
    const VkBufferCreateInfo buffer_ci{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                       .size = 256,
                                       .usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
    const VmaAllocationCreateInfo alloc_ci{.usage = VMA_MEMORY_USAGE_AUTO};
    VkBuffer buffer{};
    VmaAllocation allocation{};
    vmaCreateBuffer(instance.GetAllocator(), &buffer_ci, &alloc_ci, &buffer, &allocation, nullptr);
    const vk::DescriptorBufferInfo buffer_info{buffer, 0, 256};
    Vulkan::Pipeline::DescriptorWrites writes;
    u32 num_bindings = 0;
    for (const Shader::Info* info : pipeline->GetStages()) {
        num_bindings += info != nullptr ? info->buffers.size() : 0;
    }
    for (u32 b = 0; b < num_bindings; ++b) {
        writes.push_back({.dstBinding = b,
                          .descriptorCount = 1,
                          .descriptorType = vk::DescriptorType::eStorageBuffer,
                          .pBufferInfo = &buffer_info});
    }
    Shader::PushData push{};
    constexpr int Batch = 1000;
    Vulkan::Scheduler deferred{instance, true};
    Vulkan::GraphicsPipeline::SerializationSupport sdata;
    Vulkan::GraphicsPipeline bound{instance,
                                   deferred,
                                   cache.desc_heap,
                                   cache.profile,
                                   cache.caps,
                                   key,
                                   *cache.pipeline_cache,
                                   cache.sel.infos,
                                   std::span<const Shader::RuntimeInfo, 6>{cache.sel.runtime_infos},
                                   nullptr,
                                   cache.sel.modules,
                                   sdata,
                                   false};
    double bind_ns = 0;
    std::size_t allocations = 0;
    for (int round = 0; round < Rounds / Batch + 2; ++round) {
        const std::size_t before = g_allocations.load();
        const double ns = KqBench::NanosecondsEach([&] { bound.BindResources(writes, push); }, Batch);
        // The first two batches warm the record chunks up.
        if (round >= 2) {
            bind_ns += ns / (Rounds / Batch);
            allocations += g_allocations.load() - before;
        }
        deferred.Finish();
    }
    const vk::CommandPool pool =
        device.createCommandPool({.queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex()}).value;
    const vk::CommandBuffer cmdbuf =
        device.allocateCommandBuffers({.commandPool = pool, .level = vk::CommandBufferLevel::ePrimary, .commandBufferCount = 1})
            .value[0];
    double direct_ns = 0;
    for (int round = 0; round < Rounds / Batch; ++round) {
        (void)cmdbuf.begin(vk::CommandBufferBeginInfo{.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        direct_ns += KqBench::NanosecondsEach(
                         [&] {
                             cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, bound.GetLayout(), 0, writes);
                         },
                         Batch) /
                     (Rounds / Batch);
        (void)cmdbuf.end();
        (void)cmdbuf.reset();
    }
    std::printf("Deferred push-descriptor bind (%zu writes): %.1f ns; direct vkCmdPushDescriptorSetKHR: %.1f ns; ratio "
                "%.2f; heap allocations per bind %.3f (aim 0)\n",
                writes.size(), bind_ns, direct_ns, bind_ns / direct_ns,
                static_cast<double>(allocations) / Rounds);
    device.destroyCommandPool(pool);
    vmaDestroyBuffer(instance.GetAllocator(), buffer, allocation);
    std::printf("(sink %llu)\n", static_cast<unsigned long long>(sink));
    return 0;
}

} // namespace vk_graphics_pipeline_bench
