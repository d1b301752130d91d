// Buffer cache costs on lavapipe, each against a plain baseline measured in the same run: the host
// upload of CPU-modified guest pages (staging through the copy pool, until the GPU copy has put
// the data into the arena) as a fraction of a memcpy of the same bytes; the 4 KiB stream path
// against a 4 KiB memcpy; and making memory resident per MiB against a bare vkAllocateMemory and
// vkQueueBindSparse.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_main.h"
#include "fault_double.h"
#include "probe_fault.h"
#include "runtime.h"
#include "runtime_memory.h"
#include "shim/kqgpu_host.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/texture_cache_link.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "bench_needs.h"

namespace buffer_cache_bench {

namespace {

using Clock = std::chrono::steady_clock;
using VideoCore::BufferCache;
using VideoCore::ObtainBufferFlags;

constexpr VAddr kGuest = 0x2000000000;
constexpr u64 kUploadBytes = u64{64} << 20;
constexpr u64 MiB = u64{1} << 20;

// Seconds of the fastest of five turns of `f`.
template <typename F>
double Best(F&& f) {
    double best = 1e300;
    for (int turn = 0; turn < 5; ++turn) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

} // namespace

KQ_BENCH_MAIN(buffer_cache_bench) {
    KqBench::NeedVulkan();
    runtime_memory_reserve();
    void* at = reinterpret_cast<void*>(kGuest);
    if (guest_kernel_map_flexible_memory(&at, kUploadBytes, 3, kMapFixed) != 0) {
        std::fprintf(stderr, "cannot map guest memory\n");
        return 1;
    }
    std::memset(at, 0x5A, kUploadBytes);
    runtime_install_fault_handlers();
    runtime_gpu_enabled.store(true);
    KqGpuInstallFaultHooks();

    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::Runtime runtime{instance, scheduler};
    KqTest::FaultDouble rasterizer;
    rasterizer.mapped_start = kGuest;
    rasterizer.mapped_end = kGuest + kUploadBytes;
    VideoCore::PageManager pages{&rasterizer};
    pages.OnGpuMap(kGuest, kUploadBytes);
    VideoCore::TextureCacheStandIn textures;
    BufferCache cache{instance, scheduler, runtime, nullptr, textures, pages};
    rasterizer.on_write = [&](VAddr address) { cache.GetMemoryTracker().MarkRegionAsCpuModified(address, 8); };

    // Upload bandwidth: every page CPU-modified again, then obtained and waited for.
    cache.ObtainBuffer(kGuest, kUploadBytes, ObtainBufferFlags::None);
    scheduler.Finish();
    const double upload_s = Best([&] {
        cache.GetMemoryTracker().MarkRegionAsCpuModified(kGuest, kUploadBytes);
        cache.ObtainBuffer(kGuest, kUploadBytes, ObtainBufferFlags::None);
        scheduler.Finish();
    });
    std::vector<u8> target(kUploadBytes);
    const double memcpy_s = Best([&] { std::memcpy(target.data(), at, kUploadBytes); });
    std::printf("%-48s %8.1f MB/s  memcpy %8.1f MB/s  fraction %5.2f\n", "host upload of modified guest pages",
                kUploadBytes / upload_s / 1e6, kUploadBytes / memcpy_s / 1e6, memcpy_s / upload_s);

    // The stream path: small read-only copies deferred to the recorder, until submitted. One pass
    // over the whole stream buffer first, so that the driver's first touch of its pages is not timed.
    constexpr int kStreamCalls = 4096;
    for (u64 i = 0; i < cache.GetStreamBuffer().SizeBytes() / 4096; ++i) {
        cache.ObtainBuffer(kGuest + (i % 1024) * 4096, 4096, ObtainBufferFlags::None);
    }
    scheduler.Finish();
    const double stream_s = Best([&] {
        for (int i = 0; i < kStreamCalls; ++i) {
            cache.ObtainBuffer(kGuest + (i % 1024) * 4096, 4096, ObtainBufferFlags::None);
        }
        scheduler.Finish();
    });
    const double small_copy_s = Best([&] {
        for (int i = 0; i < kStreamCalls; ++i) {
            std::memcpy(target.data() + (i % 1024) * 4096, static_cast<u8*>(at) + (i % 1024) * 4096, 4096);
        }
    });
    std::printf("%-48s %8.1f ns  memcpy %8.1f ns  ratio %6.2f\n", "4 KiB stream lookup", stream_s / kStreamCalls * 1e9,
                small_copy_s / kStreamCalls * 1e9, stream_s / small_copy_s);

    // Residency per MiB on fresh blocks, against allocating and binding the same memory bare.
    constexpr int kResidentRounds = 64;
    VAddr next = u64{64} << 30;
    const u64 shift = cache.GetSparsePageShift();
    const double resident_s = Best([&] {
        for (int i = 0; i < kResidentRounds; ++i, next += MiB) {
            const u64 first = next >> shift;
            const u64 last = (next + MiB - 1) >> shift;
            cache.EnsureResident(cache.GetArena(first, last), first, last);
            scheduler.Flush();
        }
        scheduler.Finish();
    });
    const vk::Device device = instance.GetDevice();
    VideoCore::Buffer sparse{instance, 0, u64{1} << 30, VideoCore::MemoryType::Sparse, "bench sparse"};
    std::vector<vk::DeviceMemory> bare_memory;
    u64 bare_offset = 0;
    const double bare_s = Best([&] {
        for (int i = 0; i < kResidentRounds; ++i, bare_offset += MiB) {
            const vk::MemoryAllocateFlagsInfo flags{.flags = vk::MemoryAllocateFlagBits::eDeviceAddress};
            const vk::DeviceMemory memory =
                device.allocateMemory({.pNext = &flags, .allocationSize = MiB, .memoryTypeIndex = 0}).value;
            bare_memory.push_back(memory);
            const vk::SparseMemoryBind bind{.resourceOffset = bare_offset % (u64{1} << 30), .size = MiB, .memory = memory};
            const vk::SparseBufferMemoryBindInfo buffer_bind{.buffer = sparse.Handle(), .bindCount = 1, .pBinds = &bind};
            std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
            (void)instance.GetGraphicsQueue().bindSparse(
                vk::BindSparseInfo{.bufferBindCount = 1, .pBufferBinds = &buffer_bind}, {});
        }
        (void)instance.GetGraphicsQueue().waitIdle();
    });
    std::printf("%-48s %8.1f us  bare %8.1f us  ratio %6.2f\n", "EnsureResident per MiB",
                resident_s / kResidentRounds * 1e6, bare_s / kResidentRounds * 1e6, resident_s / bare_s);
    (void)device.waitIdle();
    for (const vk::DeviceMemory memory : bare_memory) {
        device.freeMemory(memory);
    }
    runtime_gpu_enabled.store(false);
    return 0;
}

} // namespace buffer_cache_bench
