// The share of prepared records the command thread can use on a stable loop: the same guest frame
// (a wait for its display interval, then 16 triangle draws, each after a user-data write the
// programs do not read, then a label) submitted again and again, at most two frames ahead of the
// command processor as a game runs, with a display interval every millisecond; through the real
// command processor into the rasterizer on lavapipe. Prints the share of records counted usable;
// exits 1 below the goal of 95%.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench_main.h"
#include "bench_rig.h"
#include "pm4_builder.h"
#include "probe_fault.h"
#include "shim/core/memory.h"
#include "shim/kqgpu_host.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "bench_needs.h"

namespace prepared_draws_bench {

namespace {

constexpr u32 Submissions = 400;
constexpr u32 DrawsEach = 16;
constexpr u32 Ahead = 2;
constexpr auto FrameInterval = std::chrono::milliseconds{1};
constexpr double Goal = 0.95;

/// The triangle's registers over a 64 x 64 linear RGBA8 target at `target`.
void SetTriangle(AmdGpu::Regs& regs, VAddr target, VAddr vs_at, VAddr fs_at) {
    regs.reg_array.fill(0);
    regs.vs_program.address.Assign(vs_at >> 8);
    regs.vs_program.settings.num_user_regs.Assign(16);
    regs.ps_program.address.Assign(fs_at >> 8);
    regs.ps_program.settings.num_user_regs.Assign(16);
    TriangleTarget::SetTriangleTarget(regs, target);
}

/// Waits (at most 60 s) until the label holds at least `value`.
bool WaitLabel(const u32* label, u32 value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (__atomic_load_n(label, __ATOMIC_ACQUIRE) < value) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the command processor did not reach submission %u\n", value);
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

} // namespace

KQ_BENCH_MAIN(prepared_draws_bench) {
    KqBench::NeedVulkan();
    const VAddr address = RasterizerBench::MapGuest(u64{2} << 20);
    if (address == 0) {
        return 1;
    }
    runtime_install_fault_handlers();
    runtime_gpu_enabled.store(true);
    KqGpuInstallFaultHooks();
    Core::InstallGpuGuestMemory();
    const auto programs = RasterizerBench::LoadPrograms();
    if (!programs.contains("vs_triangle") || !programs.contains("fs_red")) {
        std::fprintf(stderr, "the triangle programs are missing\n");
        return 1;
    }
    const VAddr vs_at = address + (1u << 20);
    const VAddr fs_at = vs_at + 4096;
    RasterizerBench::PlaceProgram(vs_at, programs.at("vs_triangle"), 0x401);
    RasterizerBench::PlaceProgram(fs_at, programs.at("fs_red"), 0x400);
    const VAddr dcb_at = address + (1536u << 10);
    auto* const label = reinterpret_cast<u32*>(address + (1280u << 10));
    auto* const interval = label + 16;

    u64 used = 0, unused = 0;
    u32 workers = 0;
    double seconds = 0;
    {
        Vulkan::Instance instance{-1, false};
        Vulkan::Scheduler scheduler{instance, true};
        Vulkan::Runtime runtime{instance, scheduler};
        auto gpu = std::make_unique<AmdGpu::Liverpool>();
        SetTriangle(gpu->GetRegs(), address, vs_at, fs_at);
        auto rasterizer = std::make_unique<Vulkan::Rasterizer>(instance, scheduler, runtime, gpu.get());
        Vulkan::DrawPreparation* const prep = rasterizer->GetDrawPreparation();
        workers = prep->WorkerCount();

        const auto user_data_14 = static_cast<u32>(reinterpret_cast<const u32*>(&gpu->GetRegs().vs_program.user_data[14]) -
                                                    gpu->GetRegs().reg_array.data()) -
                                  AmdGpu::ShRegWordOffset;
        const auto submit = [&](u32 number) {
            AmdGpu::TestSupport::Pm4Builder dcb;
            dcb.WaitRegMem(reinterpret_cast<VAddr>(interval), 5, number); // greater or equal
            for (u32 d = 0; d < DrawsEach; ++d) {
                dcb.SetShReg(user_data_14, {d}).DrawIndexAuto(3);
            }
            dcb.WriteData(reinterpret_cast<VAddr>(label), {number});
            std::memcpy(reinterpret_cast<void*>(dcb_at), dcb.words.data(), dcb.words.size() * 4);
            gpu->SubmitGfx({reinterpret_cast<const u32*>(dcb_at), dcb.words.size()}, {});
            gpu->SubmitDone();
        };
        // The display: one interval after another until the loop ends.
        std::jthread display{[interval](std::stop_token stop) {
            for (u32 n = 1; !stop.stop_requested(); ++n) {
                __atomic_store_n(interval, n, __ATOMIC_RELEASE);
                std::this_thread::sleep_for(FrameInterval);
            }
        }};
        // The first submission compiles the pipeline; its records are left out of the share.
        submit(1);
        if (!WaitLabel(label, 1)) {
            return 1;
        }
        u64 used_before = 0, unused_before = 0;
        gpu->SendCommand<true>([&] {
            used_before = prep->Used();
            unused_before = prep->Unused();
        });
        const auto start = std::chrono::steady_clock::now();
        for (u32 n = 2; n < Submissions + 2; ++n) {
            if (n > Ahead + 1 && !WaitLabel(label, n - Ahead - 1)) {
                return 1;
            }
            submit(n);
        }
        if (!WaitLabel(label, Submissions + 1)) {
            return 1;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        display.request_stop();
        display.join();
        gpu->SendCommand<true>([&] {
            used = prep->Used() - used_before;
            unused = prep->Unused() - unused_before;
        });
        while (!gpu->IsGpuIdle()) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        gpu->StopThread();
        rasterizer.reset();
        gpu.reset();
        scheduler.Finish();
    }
    const u64 total = used + unused;
    const double share = total != 0 ? static_cast<double>(used) / static_cast<double>(total) : 0.0;
    std::printf("Prepared records used on a stable loop of %u submissions of %u draws (%u workers, at most %u "
                "submissions ahead, %.2f s): %llu of %llu, share %.3f (goal %.2f)\n",
                Submissions, DrawsEach, workers, Ahead, seconds, static_cast<unsigned long long>(used),
                static_cast<unsigned long long>(total), share, Goal);
    if (total != u64{Submissions} * DrawsEach) {
        std::fprintf(stderr, "expected %u counted records\n", Submissions * DrawsEach);
        return 1;
    }
    return share >= Goal ? 0 : 1;
}

} // namespace prepared_draws_bench
