// Readback costs on lavapipe, each against a plain baseline measured in the same run: the latency
// of an offloaded read fault (precise readbacks) against a bare 512 KiB GPU-to-host copy and wait;
// the recording thread's time per readback, offloaded (record the copy and submit) against
// synchronous (copy, wait and write back); the faults per MiB of a guest memset over tracked pages
// against size / window; and that memset against one over untracked pages.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "fault_double.h"
#include "probe_fault.h"
#include "runtime.h"
#include "runtime_memory.h"
#include "shim/kqgpu_host.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/texture_cache_link.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "bench_needs.h"

namespace readback_bench {

namespace {

using Clock = std::chrono::steady_clock;
using VideoCore::BufferCache;
using VideoCore::ObtainBufferFlags;

constexpr VAddr kGuest = 0x2000000000;
constexpr u64 MiB = u64{1} << 20;
constexpr u64 kTracked = 64 * MiB;
constexpr u64 kUntracked = 64 * MiB;
constexpr u64 kWindow = BufferCache::ReadbackWindowSize;
constexpr int kFaults = 32; // windows read back per measurement

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename F>
void OnGuestThread(F&& f) {
    std::thread thread{[&] {
        runtime_fault_thread_init();
        f();
    }};
    thread.join();
}

} // namespace

KQ_BENCH_MAIN(readback_bench) {
    KqBench::NeedVulkan();
    setenv("KQ_READBACKS", "2", 1);
    setenv("KQ_READBACK_OFFLOAD", "1", 1);
    runtime_memory_reserve();
    void* at = reinterpret_cast<void*>(kGuest);
    if (guest_kernel_map_flexible_memory(&at, kTracked + kUntracked, 3, kMapFixed) != 0) {
        std::fprintf(stderr, "cannot map guest memory\n");
        return 1;
    }
    std::memset(at, 0x5A, kTracked + kUntracked);
    runtime_install_fault_handlers();
    runtime_gpu_enabled.store(true);
    KqGpuInstallFaultHooks();

    AmdGpu::Liverpool gpu;
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::Runtime runtime{instance, scheduler};
    KqTest::FaultDouble rasterizer;
    rasterizer.mapped_start = kGuest;
    rasterizer.mapped_end = kGuest + kTracked;
    VideoCore::PageManager pages{&rasterizer};
    pages.OnGpuMap(kGuest, kTracked);
    VideoCore::TextureCacheStandIn textures;
    BufferCache cache{instance, scheduler, runtime, &gpu, textures, pages};
    gpu.SendCommand<true>([&] { rasterizer.gpu_thread = std::this_thread::get_id(); });
    rasterizer.on_write = [&](VAddr address) {
        cache.InvalidateMemory(address, 8, rasterizer.IsGpuSideThread());
        cache.ExtendWriteFault(address);
    };
    rasterizer.on_read = [&](VAddr address, u64 size) {
        cache.ReadMemory(address, size, false, false, rasterizer.IsGpuSideThread());
    };

    // The GPU writes the first kFaults windows whole (the bench thread records, as the command
    // processor's thread would; that thread is idle meanwhile).
    const auto gpu_writes = [&] {
        for (int i = 0; i < kFaults; ++i) {
            const auto [arena, offset] =
                cache.ObtainBuffer(kGuest + i * kWindow, static_cast<u32>(kWindow), ObtainBufferFlags::IsWritten);
            runtime.FillBuffer(*arena, offset, kWindow, static_cast<u32>(i));
        }
        scheduler.Finish();
    };

    // An offloaded read fault per window, against a bare copy of 512 KiB into host memory and wait.
    gpu_writes();
    double fault_s = 0;
    OnGuestThread([&] {
        const auto start = Clock::now();
        u64 sum = 0;
        for (int i = 0; i < kFaults; ++i) {
            sum += *reinterpret_cast<volatile const u32*>(kGuest + i * kWindow + 0x123);
        }
        fault_s = Seconds(start) / kFaults;
        if (sum == 0) {
            std::fprintf(stderr, "the reads saw no GPU data\n");
        }
    });
    const auto [arena, arena_offset] = cache.ObtainBuffer(kGuest, static_cast<u32>(kWindow), ObtainBufferFlags::None);
    VideoCore::Buffer host{instance, 0, kWindow, VideoCore::MemoryType::HostCached, "bench readback"};
    auto start = Clock::now();
    for (int i = 0; i < kFaults; ++i) {
        runtime.CopyBuffer(*arena, host, std::array{vk::BufferCopy{arena_offset, 0, kWindow}});
        scheduler.Finish();
        host.Invalidate(0, kWindow);
    }
    const double bare_s = Seconds(start) / kFaults;
    std::printf("%-52s %8.1f us  bare copy %8.1f us  ratio %6.2f\n", "offloaded read fault (512 KiB window)",
                fault_s * 1e6, bare_s * 1e6, fault_s / bare_s);

    // The recording thread's share of one readback: offloaded, it records and submits; the
    // synchronous path also waits and writes guest memory.
    gpu_writes();
    double record_s = 0;
    std::vector<BufferCache::Readback> jobs(kFaults);
    start = Clock::now();
    for (int i = 0; i < kFaults; ++i) {
        jobs[i].window = kGuest + i * kWindow;
        cache.RecordReadback(jobs[i]);
    }
    record_s = Seconds(start) / kFaults;
    for (BufferCache::Readback& job : jobs) {
        scheduler.Wait(job.tick);
        cache.FinishReadback(job);
    }
    gpu_writes();
    start = Clock::now();
    for (int i = 0; i < kFaults; ++i) {
        cache.ReadMemory(kGuest + i * kWindow + 0x123, 4, false, false, true);
    }
    const double sync_s = Seconds(start) / kFaults;
    std::printf("%-52s %8.1f us  synchronous %8.1f us  ratio %6.2f\n", "recording thread per readback, offloaded",
                record_s * 1e6, sync_s * 1e6, record_s / sync_s);

    // A guest memset over clean tracked pages: faults per MiB against size / window, and its time
    // against the same memset over untracked pages.
    const VAddr tracked = kGuest + 32 * MiB;
    constexpr u64 kMemset = 32 * MiB;
    cache.ObtainBuffer(tracked, static_cast<u32>(kMemset), ObtainBufferFlags::IgnoreStreamBuffer);
    scheduler.Finish();
    const size_t calls = rasterizer.Calls().size();
    double tracked_s = 0;
    double untracked_s = 0;
    OnGuestThread([&] {
        auto begin = Clock::now();
        std::memset(reinterpret_cast<void*>(tracked), 1, kMemset);
        tracked_s = Seconds(begin);
        begin = Clock::now();
        std::memset(reinterpret_cast<void*>(kGuest + kTracked), 1, kMemset);
        untracked_s = Seconds(begin);
    });
    const double faults_per_mib = static_cast<double>(rasterizer.Calls().size() - calls) / (kMemset / MiB);
    const double expected = static_cast<double>(MiB) / (256 * 1024);
    std::printf("%-52s %8.2f      size/window %8.2f      ratio %6.2f\n", "write faults per MiB of a guest memset",
                faults_per_mib, expected, faults_per_mib / expected);
    std::printf("%-52s %8.2f ms  untracked %8.2f ms  ratio %6.2f\n", "32 MiB guest memset over tracked pages",
                tracked_s * 1e3, untracked_s * 1e3, tracked_s / untracked_s);
    runtime_gpu_enabled.store(false);
    return 0;
}

} // namespace readback_bench
