// What a rasterizer benchmark stands on: guest memory at the fixed base, a device without the
// validation layers, its draw scheduler and transfer runtime, and a command processor without its
// thread (the benchmark calls the rasterizer itself).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime.h"
#include "runtime_memory.h"
#include "../amdgpu/guest_window.h"
#include "triangle_target.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace RasterizerBench {

/// Maps `size` bytes of guest memory at the fixed base; 0 (reported) when it cannot.
inline VAddr MapGuest(u64 size) {
    return GuestWindow::Map(size);
}

using TriangleTarget::LoadPrograms;
using TriangleTarget::PlaceProgram;

struct Rig {
    explicit Rig(bool threaded_recording) : scheduler{instance, threaded_recording}, runtime{instance, scheduler} {}
    ~Rig() {
        scheduler.Finish();
    }

    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    AmdGpu::Liverpool gpu{AmdGpu::Liverpool::Options{.start_thread = false}};
};

/// Takes single-level colour images from UNDEFINED to GENERAL for compute reads and writes, and waits.
inline void ToGeneral(Vulkan::Scheduler& scheduler, std::initializer_list<vk::Image> images) {
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    for (const vk::Image image : images) {
        const vk::ImageMemoryBarrier2 barrier{.dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                              .dstAccessMask =
                                                  vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                                              .oldLayout = vk::ImageLayout::eUndefined,
                                              .newLayout = vk::ImageLayout::eGeneral,
                                              .image = image,
                                              .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }
    scheduler.Finish();
}

/// Milliseconds per pass, the best of three rounds of `passes` recordings and one wait.
template <typename Record>
double BestMsPerPass(Vulkan::Scheduler& scheduler, int passes, Record&& record) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int pass = 0; pass < passes; ++pass) {
            record(scheduler.CommandBuffer());
        }
        scheduler.Finish();
        best = std::min(best,
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                            passes);
    }
    return best;
}

} // namespace RasterizerBench
