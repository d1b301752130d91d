// Frame generation through the real presenter on a window of the X display (lavapipe): the real
// generator with the test-only effects library of the FSR 3.1.6 context, and stand-ins of the
// upscaler's captures. 600 game frames are captured, prepared with one generated picture each and
// presented as fast as the machine goes. After 60 frames of warm-up it counts the draw and present
// schedulers' waits for the GPU besides the frames-ahead limit's one per frame (goal 0) and the heap
// allocations per frame (goal 0); over the whole run, the frame-generation contexts created (goal 1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "allocation_counter.h"
#include "bench_main.h"
#include "frame_gen_stand_ins.h"
#include "shim/dellmast_settings.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "bench_needs.h"
#include "present_setup.h"

namespace vk_frame_gen_present_bench {

KQ_BENCH_MAIN(vk_frame_gen_present_bench) {
    KqBench::NeedDisplay();
    KqBench::NeedVulkan();
    constexpr u32 Width = 640, Height = 360;
    constexpr int Frames = 600, Warmup = 60;
    PresentSetup::StartRuntime();
    KqSettings::Values& settings = KqSettings::Get();
    settings.fsr1 = false;
    settings.upscaler = KqSettings::UpscalerOff;
    settings.frame_gen_fit_display = false;
    settings.show_fps = false;
    settings.frame_gen = KqSettings::FrameGenFsr3;
    const FrameGenStandIns::EffectsFolder effects;
    Frontend::WindowSDL window{Width, Height, "Quenrow frame generation bench"};
    auto presenter = std::make_unique<Vulkan::Presenter>(window, nullptr);
    Vulkan::FrameGenerator* const generator = presenter->GetRasterizer().GetUpscaler().GetFrameGenerator();
    Vulkan::Scheduler& draw = presenter->GetDrawScheduler();
    Vulkan::Scheduler& present = presenter->GetPresentScheduler();

    const std::optional<PresentSetup::DisplayBuffer> buffer = PresentSetup::MapDisplayBuffer(Width, Height, 0xFFFF0000u);
    if (!buffer) {
        std::printf("frame generation bench: cannot map guest memory\n");
        return 1;
    }
    // The game frame red | blue, the picture before its UI red | green (as the presenter's test).
    for (u32 y = 0; y < Height; ++y) {
        std::fill_n(buffer->pixels + u64{y} * Width + Width / 2, Width / 2, 0xFF0000FFu);
    }
    const Libraries::VideoOut::BufferAttributeGroup& group = buffer->group;
    const VAddr address = buffer->address;
    presenter->RegisterVideoOutSurface(group, address);
    auto captures = std::make_unique<FrameGenStandIns::Captures>(presenter->GetInstance(), draw, Width, Height,
                                                                 std::vector<FrameGenStandIns::Halves>{
                                                                     {0xFF0000FFu, 0xFF00FF00u}});

    // The present step runs on the bench's clock, on which every game frame takes 33.3 ms: a machine
    // slow for a moment would otherwise pause frame generation (the pacing's tests cover that).
    const auto period = std::chrono::nanoseconds{33'333'333};
    const auto clock = std::make_shared<Vulkan::FramePacing::TimePoint>(std::chrono::hours{1});
    const Vulkan::FramePacing::TimePoint origin = *clock;
    presenter->GetPacing().SetTimingForTests({
        .now = [clock] { return *clock; },
        .sleep_until = [clock](Vulkan::FramePacing::TimePoint t) { *clock = std::max(*clock, t); },
        .yield = [clock] { *clock += std::chrono::microseconds{500}; },
    });
    std::size_t allocations = 0;
    u64 waits = 0, ahead_waits = 0;
    u32 generated = 0;
    for (int i = 0; i < Frames; ++i) {
        if (i == Warmup) {
            allocations = g_allocations.load();
            waits = draw.WaitCount() + present.WaitCount();
            ahead_waits = presenter->FramesAheadWaits();
        }
        *clock = std::max(*clock, origin + period * i);
        captures->Capture(*generator, draw.CommandBuffer());
        Vulkan::Frame* const frame = presenter->PrepareFrame(group, address);
        if (i >= Warmup) {
            generated += frame->generated_count;
        }
        presenter->Present(frame, false, true);
    }
    allocations = g_allocations.load() - allocations;
    waits = draw.WaitCount() + present.WaitCount() - waits;
    ahead_waits = presenter->FramesAheadWaits() - ahead_waits;
    draw.Finish();
    const u32 contexts = effects.Record().interpolationCreations;
    captures.reset();
    presenter.reset();

    constexpr int Steady = Frames - Warmup;
    std::printf("frame generation through the presenter: %u generated pictures in %d steady game frames\n",
                generated, Steady);
    std::printf("scheduler waits besides the frames-ahead limit's %llu: %llu (goal 0)\n",
                static_cast<unsigned long long>(ahead_waits),
                static_cast<unsigned long long>(waits - ahead_waits));
    std::printf("frame generation contexts created: %u (goal 1)\n", contexts);
    std::printf("allocations per frame: %.2f (goal 0)\n", static_cast<double>(allocations) / Steady);
    // No context at all: the effects library did not run, nothing was measured.
    return contexts > 0 ? 0 : 1;
}

} // namespace vk_frame_gen_present_bench
