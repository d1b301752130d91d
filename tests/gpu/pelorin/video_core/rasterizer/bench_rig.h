// What a rasterizer benchmark stands on: guest memory at the fixed base, a device without the
// validation layers, its draw scheduler and transfer runtime, and a command processor without its
// thread (the benchmark calls the rasterizer itself).
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime.h"
#include "runtime_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace RasterizerBench {

/// Maps `size` bytes of guest memory at the fixed base; 0 (reported) when it cannot.
inline VAddr MapGuest(u64 size) {
    runtime_memory_reserve();
    void* at = reinterpret_cast<void*>(0x2000000000);
    if (guest_kernel_map_flexible_memory(&at, size, 3, kMapFixed) != 0) {
        std::fprintf(stderr, "cannot map guest memory\n");
        return 0;
    }
    return reinterpret_cast<VAddr>(at);
}

/// The GCN programs of data/pipeline_programs.txt by name.
inline std::map<std::string, std::vector<u32>> LoadPrograms() {
    std::map<std::string, std::vector<u32>> out;
    std::ifstream in{std::string{KQ_SOURCE_DIR} +
                     "/tests/gpu/pelorin/video_core/renderer_vulkan/data/pipeline_programs.txt"};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words{line};
        std::string name, word;
        words >> name;
        while (words >> word) {
            out[name].push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
    }
    return out;
}

/// Places `words` at `at` as the guest's shader compiler does, with its binary-info block.
inline void PlaceProgram(VAddr at, std::vector<u32> words, u64 hash) {
    const u64 header_dword = (words.size() + 1) & ~u64{1};
    words[1] = static_cast<u32>((header_dword - 2) / 2);
    std::memcpy(reinterpret_cast<void*>(at), words.data(), words.size() * 4);
    AmdGpu::BinaryInfo info{};
    std::memcpy(info.signature.data(), AmdGpu::BinaryInfo::Signature.data(), info.signature.size());
    info.length.Assign(static_cast<u32>(words.size() * 4));
    info.shader_hash = hash;
    std::memcpy(reinterpret_cast<void*>(at + header_dword * 4), &info, sizeof(info));
}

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

} // namespace RasterizerBench
