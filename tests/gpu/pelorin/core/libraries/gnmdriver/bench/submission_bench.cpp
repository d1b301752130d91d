// The cost of one sceGnmSubmitCommandBuffers call for a 1 KiB and a 4 MiB draw buffer, against a
// command processor without its thread (its queued work runs between calls, untimed). The
// submission path itself does no work per dword; what grows with the size is the command
// processor's copy of the buffer out of guest memory.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_main.h"
#include "core/libraries/gnmdriver/driver.h"
#include "gpu/pelorin/video_core/amdgpu/host_memory.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"

namespace submission_bench {

namespace {

using AmdGpu::TestSupport::HostMemory;

double NsPerSubmit(AmdGpu::Liverpool& gpu, u32 bytes, u32 rounds) {
    std::vector<u32> buffer(bytes / 4, 0x80000000u); // type-2 fillers
    const u32* addrs[] = {buffer.data()};
    u32 sizes[] = {bytes};
    double total = 0;
    for (u32 round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        Libraries::GnmDriver::sceGnmSubmitCommandBuffers(1, addrs, sizes, nullptr, nullptr);
        total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        gpu.RunQueuedWork(~0u);
    }
    return total / rounds;
}

} // namespace

KQ_BENCH_MAIN(gnmdriver_submit_bench) {
    HostMemory memory;
    AmdGpu::SetGuestMemory(&memory);
    AmdGpu::Liverpool gpu{AmdGpu::Liverpool::Options{.start_thread = false}};
    Libraries::GnmDriver::SetCommandProcessorForTests(&gpu);
    NsPerSubmit(gpu, 1024, 100); // the default state and warm buffers
    const double small = NsPerSubmit(gpu, 1024, 4000);
    const double large = NsPerSubmit(gpu, 0x3FFFFC, 40);
    std::printf("sceGnmSubmitCommandBuffers: 1 KiB %.0f ns, 4 MiB %.0f ns per call; ratio %.1f "
                "(the command processor's copy of the buffer)\n",
                small, large, large / small);
    Libraries::GnmDriver::SetCommandProcessorForTests(nullptr);
    AmdGpu::SetGuestMemory(nullptr);
    return 0;
}

} // namespace submission_bench
