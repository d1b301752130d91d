// RefreshGraphicsKey on a fixed register state (four targets, depth, vertex and fragment programs
// already compiled) against an XXH3-64 of the 352 key bytes, the hash every lookup takes anyway;
// medians of alternating blocks of each.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "bench_blocks.h"
#include "bench_main.h"
#include "graphics_fixture.h"
#include "bench_needs.h"

namespace vk_pipeline_keys_bench {

KQ_BENCH_MAIN(vk_pipeline_keys_bench) {
    KqBench::NeedVulkan();
    using namespace GraphicsTest;
    constexpr u64 WindowSize = 1 << 20;
    AmdGpu::TestSupport::FakeGuestMemory memory;
    auto* window = static_cast<u8*>(std::aligned_alloc(256, WindowSize));
    memory.Map(window, WindowSize);
    ProgramArena arena{reinterpret_cast<VAddr>(window), WindowSize};
    GraphicsState state;
    state.SetProgram(HwStage::Fragment, arena.Program("fs_mrt0123", 0x200));
    state.SetProgram(HwStage::Vertex, arena.Program("vs_position", 0x300));
    state.regs->depth_buffer.z_read_base = 0x100;
    state.regs->depth_buffer.z_info.format.Assign(AmdGpu::ZFormat::Z32Float);
    for (u32 i = 0; i < 4; ++i) {
        state.BindTarget(i, AmdGpu::DataFormat::Format8_8_8_8);
        state.regs->blend_control[i].raw = 0x40000504;
    }
    if (!state.cache.RefreshGraphicsKey(state.cache.sel)) {
        std::printf("RefreshGraphicsKey failed\n");
        return 1;
    }
    // A larger count from the command line, for a profile of the loop.
    const int Rounds = argc > 1 ? std::atoi(argv[1]) : 100000;
    u64 sink = 0;
    // Alternating blocks of each, medians of their times and of adjacent blocks' ratios.
    constexpr int Blocks = 50;
    KqBench::AlternatingBlocks blocks;
    blocks.Run(
        Blocks, std::max(1, Rounds / Blocks), [&] { sink += state.cache.RefreshGraphicsKey(state.cache.sel) ? 1 : 0; },
        [&] { sink += XXH3_64bits(&state.cache.sel.graphics_key, sizeof(Vulkan::GraphicsPipelineKey)); });
    // The program headers are read through guest memory on every refresh, each read a call of the
    // guest-memory interface (here a locked double).
    const u64 reads_before = memory.Reads();
    sink += state.cache.RefreshGraphicsKey(state.cache.sel) ? 1 : 0;
    const u64 reads = memory.Reads() - reads_before;
    std::printf("RefreshGraphicsKey: %.1f ns; XXH3-64 of 352 bytes: %.1f ns; ratio %.2f (median of %zu alternating "
                "blocks' ratios; aim <= 4); guest-memory reads per refresh %llu (sink %llu)\n",
                blocks.Measured(), blocks.Reference(), blocks.Ratio(), blocks.Blocks(), static_cast<unsigned long long>(reads),
                static_cast<unsigned long long>(sink));
    memory.Unmap(window);
    std::free(window);
    return 0;
}

} // namespace vk_pipeline_keys_bench
