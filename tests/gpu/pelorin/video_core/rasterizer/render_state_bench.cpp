// The rasterizer's per-draw state work on a state-stable stream: the dynamic-state commands and
// nanoseconds of UpdateDynamicState per draw (commands stubbed out, so only the CPU side counts),
// a begin-memo hit against a texture-cache lookup that its own memo answers, and the set-up of a
// 1920x1080 scene pass of five colour targets and depth (begin memo off) with the upscaler on,
// rendering into its proxies, against off.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench_main.h"
#include "bench_rig.h"
#include "command_spy.h"
#include "shim/dellmast_settings.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "bench_needs.h"

namespace render_state_bench {

namespace {

using Clock = std::chrono::steady_clock;
// Serves as loop count, as divisor of the averages and as the number of memo hits the begin loop
// must add, so the three stay in step when it changes.
constexpr int Draws = 10000;

// Reads the clock only before and after the whole loop, so the cost of the two reads is spread
// over all the calls; the loop's own overhead stays in the average.
template <typename F>
double NanosecondsEach(F&& step) {
    const auto start = Clock::now();
    for (int i = 0; i < Draws; ++i) {
        step();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / Draws;
}

// One 1920x1080 surface at 4 bytes a pixel takes 8,294,400 bytes, which fits in these 8,388,608.
// The span is also a multiple of 256, so surface addresses lose nothing in the shift by 8 if the
// base is aligned.
constexpr u64 SurfaceSpan = 8ull << 20;

/// Nanoseconds of one full pass set-up of the scene at `address` (six 1920x1080 surfaces), the
/// upscaler chosen by `upscaler` in the settings; `reduced` receives whether the pass was reduced.
double ScenePassNs(VAddr address, int upscaler, bool& reduced) {
    // A reference to shared settings, written before the rig and rasterizer are built. The values
    // stay after the return, so each call sets all three again.
    KqSettings::Values& settings = KqSettings::Get();
    settings.upscaler = upscaler;
    settings.preset = KqSettings::Quality; // raster 1280x720 for the 1920x1080 output
    settings.output_res = 1;
    RasterizerBench::Rig rig{false};
    Vulkan::Rasterizer rasterizer{rig.instance, rig.scheduler, rig.runtime, &rig.gpu};
    rasterizer.GetUpscaler().OnFrameStart();
    AmdGpu::Regs& regs = rig.gpu.GetRegs();
    // The target mask below is built up with |=, so it has to start from zero.
    regs.reg_array.fill(0);
    regs.color_control.mode.Assign(AmdGpu::OperationMode::Normal);
    for (u32 slot = 0; slot < 5; ++slot) {
        AmdGpu::ColorBuffer& cb = regs.color_buffers[slot];
        cb.base_address = static_cast<u32>((address + slot * SurfaceSpan) >> 8);
        // Sizes are stored as a count of 8-pixel tiles less one: 1920 / 8 - 1 = 239 for the pitch,
        // and 1920 * 1080 / 64 - 1 = 32399 tiles for the slice.
        cb.pitch.tile_max.Assign(1920 / 8 - 1);
        cb.slice.tile_max.Assign(1920 * 1080 / 64 - 1);
        cb.info.format.Assign(AmdGpu::DataFormat::Format8_8_8_8);
        cb.info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
        cb.attrib.tile_mode_index.Assign(AmdGpu::TileMode::DisplayLinearAligned);
        // Four channel bits per slot; after slot 4 the mask is 0xFFFFF.
        regs.color_target_mask.raw |= 0xFu << (slot * 4);
    }
    AmdGpu::DepthBuffer& db = regs.depth_buffer;
    db.z_info.format.Assign(AmdGpu::ZFormat::Z32Float);
    db.z_info.tile_mode_index.Assign(static_cast<u32>(AmdGpu::TileMode::DisplayLinearAligned));
    // Depth takes the sixth span, right after the five colour targets, and is read and written at
    // the same place.
    db.z_read_base = db.z_write_base = static_cast<u32>((address + 5 * SurfaceSpan) >> 8);
    db.depth_size.pitch_tile_max.Assign(1920 / 8 - 1);
    db.depth_size.height_tile_max.Assign(1080 / 8 - 1);
    db.depth_slice.tile_max.Assign(1920 * 1080 / 64 - 1);
    regs.depth_control.depth_enable.Assign(1);
    regs.depth_control.depth_write_enable.Assign(1);
    Vulkan::GraphicsPipelineKey key;
    key.Clear();
    // One bit per colour target, matching the five slots set above.
    key.mrt_mask = 0x1F;
    key.num_samples = 1;
    key.color_samples.fill(1);

    // The toggles are global, so the old value is kept and put back before returning. With the
    // memo's bit set, every timed begin does the full set-up instead of reusing the previous one.
    const u64 saved = runtime_disabled_optimizations.load();
    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptBeginMemo);
    rasterizer.PrepareRenderState(key);
    (void)rasterizer.BeginRendering(key); // uploads, proxies and layouts settle
    // Barriers left by the settling begin are flushed here, outside the timed loop.
    rig.runtime.FlushBarriers();
    reduced = rasterizer.scene_size != 0;
    constexpr int Passes = 2000;
    const auto start = Clock::now();
    for (int i = 0; i < Passes; ++i) {
        (void)rasterizer.BeginRendering(key);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / Passes;
    rig.runtime.FlushBarriers();
    rasterizer.ResetBindings(false);
    runtime_disabled_optimizations = saved;
    return ns;
}

} // namespace

KQ_BENCH_MAIN(render_state_bench) {
    KqBench::NeedVulkan();
    // The first span holds the small target of the stable stream; the other six are the scene's
    // five colour targets and its depth.
    const VAddr address = RasterizerBench::MapGuest(7 * SurfaceSpan);
    if (address == 0) {
        return 1;
    }
    double update_ns = 0, commands_per_draw = 0, begin_ns = 0, find_ns = 0;
    {
        // The block ends this rig's life before ScenePassNs builds its own; the results are
        // declared outside it to outlive it.
        RasterizerBench::Rig rig{false};
        Vulkan::Scheduler& scheduler = rig.scheduler;
        Vulkan::Runtime& runtime = rig.runtime;
        Vulkan::Rasterizer rasterizer{rig.instance, scheduler, runtime, &rig.gpu};
        AmdGpu::Regs& regs = rig.gpu.GetRegs();
        regs.SetDefaults();
        // Scale 32 around offset 32 maps -1..1 to 0..64, the extent of the 64 x 64 target below
        // (pitch 7 means 8 tiles, slice 63 means 64 tiles).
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
            // Limited to this scope, because the passes opened further down need the real
            // commands.
            CommandSpy::StubbedCommands stubs;
            // An untimed first call gets the initial state out of the way, and the recorded calls
            // are then cleared. What g_calls holds afterwards comes from the timed draws alone:
            // 20000 entries would give 2.00 commands per draw.
            rasterizer.UpdateDynamicState(key, false);
            CommandSpy::g_calls.clear();
            update_ns = NanosecondsEach([&] { rasterizer.UpdateDynamicState(key, false); });
            commands_per_draw = static_cast<double>(CommandSpy::g_calls.size()) / Draws;
        }

        // Settle the target and the pass: registration, then a memoised begin with its pass open.
        for (int i = 0; i < 3; ++i) {
            rasterizer.PrepareRenderState(key);
            const auto state = rasterizer.BeginRendering(key);
            // Pending barriers go out before the pass opens, since Vulkan restricts barriers
            // inside one.
            runtime.FlushBarriers();
            scheduler.BeginRendering(*state);
            rasterizer.ResetBindings(false);
        }
        // The last round of the loop reset the bindings, so the targets are prepared once more.
        // They stay prepared until after the lookup timing, which takes its description from them.
        rasterizer.PrepareRenderState(key);
        const u64 hits = rasterizer.Targets().begin_memo_hits;
        begin_ns = NanosecondsEach([&] { rasterizer.BeginRendering(key); });
        // The counter must grow by exactly one hit per timed call; a single miss would mix a full
        // set-up into the average, so the run fails instead.
        if (rasterizer.Targets().begin_memo_hits != hits + Draws) {
            std::fprintf(stderr, "the begin memo missed\n");
            return 1;
        }
        // Reusing the bound target's own description makes the lookup ask for an image the begins
        // have already registered.
        VideoCore::TextureCache::ImageDesc desc = rasterizer.Targets().cb_descs[0].second;
        find_ns = NanosecondsEach([&] { (void)rasterizer.GetTextureCache().FindImage(desc); });
        rasterizer.ResetBindings(false);
        // Closes the pass that the last settling round left open during the timings.
        scheduler.EndRendering();
    }
    std::printf("Stable stream of %d draws: %.2f dynamic-state commands per draw, UpdateDynamicState %.1f ns per "
                "draw\n", Draws, commands_per_draw, update_ns);
    std::printf("Begin-memo hit %.1f ns; texture-cache lookup answered by its memo %.1f ns; ratio %.2f\n", begin_ns,
                find_ns, begin_ns / find_ns);

    // Both flags start at the value that fails the check below, so only a result written by
    // ScenePassNs can pass it.
    bool reduced_on = false;
    bool reduced_off = true;
    // Both runs use the same six surfaces, one span past the small target, and differ only in the
    // upscaler setting.
    const double on_ns = ScenePassNs(address + SurfaceSpan, KqSettings::UpscalerFsr3, reduced_on);
    const double off_ns = ScenePassNs(address + SurfaceSpan, KqSettings::UpscalerOff, reduced_off);
    // The ratio compares proxies with full-size targets only if the first run was reduced and the
    // second was not; otherwise no scene figures are printed.
    if (!reduced_on || reduced_off) {
        std::fprintf(stderr, "the scene pass was %sreduced with the upscaler on and %sreduced with it off\n",
                     reduced_on ? "" : "not ", reduced_off ? "" : "not ");
        return 1;
    }
    std::printf("Scene pass set-up (5 targets and depth, 1920x1080): upscaler on (proxies) %.1f ns, off %.1f ns; "
                "ratio %.2f\n",
                on_ns, off_ns, on_ns / off_ns);
    return 0;
}

} // namespace render_state_bench
