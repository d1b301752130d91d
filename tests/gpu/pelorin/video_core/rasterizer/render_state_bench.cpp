// The rasterizer's per-draw state work on a state-stable stream: the dynamic-state commands and
// nanoseconds of UpdateDynamicState per draw (commands stubbed out, so only the CPU side counts),
// and a begin-memo hit against a texture-cache lookup that its own memo answers.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench_rig.h"
#include "command_spy.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "bench_needs.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Draws = 10000;

template <typename F>
double NanosecondsEach(F&& step) {
    const auto start = Clock::now();
    for (int i = 0; i < Draws; ++i) {
        step();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / Draws;
}

} // namespace

int main() {
    KqBench::NeedVulkan();
    const VAddr address = RasterizerBench::MapGuest(u64{1} << 20);
    if (address == 0) {
        return 1;
    }
    double update_ns = 0, commands_per_draw = 0, begin_ns = 0, find_ns = 0;
    {
        RasterizerBench::Rig rig{false};
        Vulkan::Scheduler& scheduler = rig.scheduler;
        Vulkan::Runtime& runtime = rig.runtime;
        Vulkan::Rasterizer rasterizer{rig.instance, scheduler, runtime, &rig.gpu};
        AmdGpu::Regs& regs = rig.gpu.GetRegs();
        regs.SetDefaults();
        regs.viewports[0] = {.xscale = 32.0f, .xoffset = 32.0f, .yscale = 32.0f, .yoffset = 32.0f};
        regs.viewport_control.raw = 0x3F;
        regs.line_control.width_fixed_point = 8;
        AmdGpu::ColorBuffer& cb = regs.color_buffers[0];
        cb.base_address = static_cast<u32>(address >> 8);
        cb.pitch.tile_max.Assign(7);
        cb.slice.tile_max.Assign(63);
        cb.info.format.Assign(AmdGpu::DataFormat::Format8_8_8_8);
        cb.attrib.tile_mode_index.Assign(AmdGpu::TileMode::DisplayLinearAligned);
        regs.color_target_mask.raw = 0xF;
        regs.color_control.mode.Assign(AmdGpu::OperationMode::Normal);
        Vulkan::GraphicsPipelineKey key;
        key.Clear();
        key.mrt_mask = 1;
        key.num_samples = 1;
        key.color_samples.fill(1);

        {
            CommandSpy::StubbedCommands stubs;
            rasterizer.UpdateDynamicState(key, false);
            CommandSpy::g_calls.clear();
            update_ns = NanosecondsEach([&] { rasterizer.UpdateDynamicState(key, false); });
            commands_per_draw = static_cast<double>(CommandSpy::g_calls.size()) / Draws;
        }

        // Settle the target and the pass: registration, then a memoised begin with its pass open.
        for (int i = 0; i < 3; ++i) {
            rasterizer.PrepareRenderState(key);
            const auto state = rasterizer.BeginRendering(key);
            runtime.FlushBarriers();
            scheduler.BeginRendering(*state);
            rasterizer.ResetBindings(false);
        }
        rasterizer.PrepareRenderState(key);
        const u64 hits = rasterizer.begin_memo_hits;
        begin_ns = NanosecondsEach([&] { rasterizer.BeginRendering(key); });
        if (rasterizer.begin_memo_hits != hits + Draws) {
            std::fprintf(stderr, "the begin memo missed\n");
            return 1;
        }
        VideoCore::TextureCache::ImageDesc desc = rasterizer.cb_descs[0].second;
        find_ns = NanosecondsEach([&] { (void)rasterizer.GetTextureCache().FindImage(desc); });
        rasterizer.ResetBindings(false);
        scheduler.EndRendering();
    }
    std::printf("Stable stream of %d draws: %.2f dynamic-state commands per draw, UpdateDynamicState %.1f ns per "
                "draw\n", Draws, commands_per_draw, update_ns);
    std::printf("Begin-memo hit %.1f ns; texture-cache lookup answered by its memo %.1f ns; ratio %.2f\n", begin_ns,
                find_ns, begin_ns / find_ns);
    return 0;
}
