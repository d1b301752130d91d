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
#include "../amdgpu/guest_window.h"
#include "shim/core/memory.h"
#include "bench_needs.h"

namespace vk_pipeline_keys_bench {

/// The runtime's guest memory, counting the calls that read it.
class CountingMemory final : public AmdGpu::GuestMemory {
public:
    explicit CountingMemory(AmdGpu::GuestMemory& inner_) : inner{inner_} {}
    bool IsReadable(VAddr address, u64 size) const override {
        return inner.IsReadable(address, size);
    }
    bool Read(VAddr address, void* out, u64 size) const override {
        ++reads;
        return inner.Read(address, out, size);
    }
    bool ReadPieces(std::span<const AmdGpu::GuestPiece> pieces) const override {
        ++reads;
        return inner.ReadPieces(pieces);
    }
    bool Load(VAddr address, u32 size, u64& out) const override {
        ++reads;
        return inner.Load(address, size, out);
    }
    bool TryWriteBacking(VAddr address, const void* data, u64 size) override {
        return inner.TryWriteBacking(address, data, size);
    }
    bool Store(VAddr address, u32 size, u64 value) override {
        return inner.Store(address, size, value);
    }
    AmdGpu::GuestMemory& inner;
    mutable u64 reads = 0;
};

KQ_BENCH_MAIN(vk_pipeline_keys_bench) {
    KqBench::NeedVulkan();
    using namespace GraphicsTest;
    constexpr u64 WindowSize = 1 << 20;
    // The programs in guest memory, read through the runtime's guest memory as in the product.
    const VAddr at = GuestWindow::Map(WindowSize);
    if (at == 0) {
        return 1;
    }
    Core::InstallGpuGuestMemory();
    CountingMemory memory{*AmdGpu::GetGuestMemory()};
    auto* window = reinterpret_cast<u8*>(at);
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
    if (!Vulkan::RefreshGraphicsKey(state.cache.programs, state.cache.sel)) {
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
        Blocks, std::max(1, Rounds / Blocks),
        [&] { sink += Vulkan::RefreshGraphicsKey(state.cache.programs, state.cache.sel) ? 1 : 0; },
        [&] { sink += XXH3_64bits(&state.cache.sel.graphics_key, sizeof(Vulkan::GraphicsPipelineKey)); });
    // The program headers are read through guest memory on every refresh, each read a call of the
    // guest-memory interface (counted here through a pass-through).
    AmdGpu::SetGuestMemory(&memory);
    sink += Vulkan::RefreshGraphicsKey(state.cache.programs, state.cache.sel) ? 1 : 0;
    AmdGpu::SetGuestMemory(&memory.inner);
    const u64 reads = memory.reads;
    std::printf("RefreshGraphicsKey: %.1f ns; XXH3-64 of 352 bytes: %.1f ns; ratio %.2f (median of %zu alternating "
                "blocks' ratios; aim <= 4); guest-memory reads per refresh %llu (sink %llu)\n",
                blocks.Measured(), blocks.Reference(), blocks.Ratio(), blocks.Blocks(), static_cast<unsigned long long>(reads),
                static_cast<unsigned long long>(sink));
    return 0;
}

} // namespace vk_pipeline_keys_bench
