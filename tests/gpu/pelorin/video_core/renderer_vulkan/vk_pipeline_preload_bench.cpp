// The start-up preload against creating the same modules and pipelines directly: the first start
// stores eight graphics pipelines (two programs, eight blend states); the second start preloads
// them; then the same modules and pipelines are created again straight from words and records
// already in memory. The preload is a start over the stored folder less a start over an empty one
// (best of three alternating rounds). The ratio is what reading, checking (checksums, the SPIR-V
// validator) and rebuilding cost on top of creation.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <unistd.h>

#include "bench_main.h"
#include "graphics_fixture.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "bench_needs.h"

namespace vk_pipeline_preload_bench {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Millis(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

KQ_BENCH_MAIN(vk_pipeline_preload_bench) {
    KqBench::NeedVulkan();
    using namespace GraphicsTest;
    constexpr u64 WindowSize = 1 << 20;
    constexpr u32 NumKeys = 8;
    AmdGpu::TestSupport::FakeGuestMemory memory;
    auto* window = static_cast<u8*>(std::aligned_alloc(256, WindowSize));
    std::memset(window, 0, WindowSize);
    memory.Map(window, WindowSize);
    ProgramArena arena{reinterpret_cast<VAddr>(window), WindowSize};

    const fs::path folder = fs::temp_directory_path() / fmt::format("kq_preload_bench_{}", ::getpid());
    fs::remove_all(folder);
    Storage::DataBase& store = Storage::DataBase::Instance();
    store.OpenAt(folder);

    auto regs = std::make_unique<GraphicsState>();
    regs->regs->color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
    regs->SetProgram(HwStage::Fragment, arena.Program("fs_mrt2", 0x700));
    regs->SetProgram(HwStage::Vertex, arena.Program("vs_position", 0x701));
    regs->BindTarget(2, AmdGpu::DataFormat::Format8_8_8_8);
    for (u32 i = 0; i < NumKeys; ++i) {
        AmdGpu::BlendControl blend{};
        blend.enable.Assign(i != 0 ? 1 : 0);
        blend.color_src_factor.Assign(static_cast<AmdGpu::BlendFactor>(i));
        blend.color_dst_factor.Assign(AmdGpu::BlendFactor::One);
        regs->regs->blend_control[2].raw = blend.raw;
        if (regs->cache.GetGraphicsPipeline({}) == nullptr) {
            std::printf("no pipeline for key %u\n", i);
            return 1;
        }
    }
    store.WaitForWrites();
    std::unique_ptr<AmdGpu::Regs> saved = std::move(regs->regs);
    regs.reset();

    // A start costs the scheduler and the cache's own objects whether or not it preloads: starts
    // over an empty folder, alternating with starts over the stored one (the preload), best of
    // each; the preload is their difference.
    const fs::path empty_folder = folder.string() + "_empty";
    double empty_ms = 0, start_ms = 0, first_start_ms = 0;
    std::unique_ptr<GraphicsState> second;
    for (int round = 0; round < 3; ++round) {
        store.WaitForWrites();
        store.Close();
        fs::remove_all(empty_folder);
        store.OpenAt(empty_folder);
        const auto empty_start = Clock::now();
        auto empty = std::make_unique<GraphicsState>();
        const double round_empty = Millis(empty_start);
        empty.reset();
        store.WaitForWrites();
        store.Close();
        store.OpenAt(folder);
        second.reset();
        const auto preload_start = Clock::now();
        second = std::make_unique<GraphicsState>();
        const double round_start = Millis(preload_start);
        first_start_ms = round == 0 ? round_start : first_start_ms;
        empty_ms = round == 0 ? round_empty : std::min(empty_ms, round_empty);
        start_ms = round == 0 ? round_start : std::min(start_ms, round_start);
    }
    fs::remove_all(empty_folder);
    const double preload_ms = start_ms - empty_ms;
    Vulkan::PipelineCache& cache = second->cache;
    if (cache.preload_stats.loaded != NumKeys) {
        std::printf("preloaded %u of %u pipelines\n", cache.preload_stats.loaded, NumKeys);
        return 1;
    }

    // Direct creation of the same modules and pipelines from what is already in memory.
    std::map<u64, std::vector<u32>> words; // by permutation hash
    struct Stage {
        const Shader::Info* info;
        Shader::RuntimeInfo runtime;
        u64 perm_hash;
    };
    std::map<u64, Stage> stages;
    for (const auto& [hash, program] : cache.programs.Map()) {
        for (size_t i = 0; i < program->modules.size(); ++i) {
            const u64 perm_hash = HashCombine(hash, i);
            store.Load(Storage::BlobType::ShaderBinary, fmt::format("{:#018x}_{}", hash, i), words[perm_hash]);
            stages[perm_hash] = {&program->info, program->modules[i].spec.runtime_info, perm_hash};
        }
    }
    std::vector<Vulkan::KeyRecord> records;
    store.ForEachBlob(Storage::BlobType::PipelineKey, [&](std::vector<u8>&& bytes) {
        Vulkan::ParseKeyRecord(bytes, records.emplace_back());
    });
    const vk::Device device = cache.instance.GetDevice();
    // Best of three rounds as well, each destroying what the previous one made.
    double direct_ms = 0;
    std::map<u64, vk::ShaderModule> modules;
    std::vector<std::unique_ptr<Vulkan::GraphicsPipeline>> pipelines;
    for (int round = 0; round < 3; ++round) {
        pipelines.clear();
        for (const auto& [hash, module] : modules) {
            device.destroyShaderModule(module);
        }
        modules.clear();
        const auto direct_start = Clock::now();
        for (const auto& [perm_hash, code] : words) {
            modules[perm_hash] = Vulkan::CompileSPV(code, device);
        }
        for (Vulkan::KeyRecord& record : records) {
            std::array<const Shader::Info*, 6> infos{};
            std::array<Shader::RuntimeInfo, 6> runtimes{};
            std::array<vk::ShaderModule, 6> stage_modules{};
            for (u32 s = 0; s < 6; ++s) {
                const u64 hash = record.graphics_key.stage_hashes[s];
                if (hash != 0) {
                    infos[s] = stages.at(hash).info;
                    runtimes[s] = stages.at(hash).runtime;
                    stage_modules[s] = modules.at(hash);
                }
            }
            pipelines.push_back(std::make_unique<Vulkan::GraphicsPipeline>(
                cache.instance, second->scheduler, cache.desc_heap, cache.profile, cache.caps, record.graphics_key,
                vk::PipelineCache{}, infos, runtimes, nullptr, stage_modules, record.support, true));
        }
        const double round_ms = Millis(direct_start);
        direct_ms = round == 0 ? round_ms : std::min(direct_ms, round_ms);
    }
    std::printf("Preload of %u pipelines (%u modules): %.2f ms (a start over them %.2f ms, the process's first "
                "%.2f ms; over an empty folder %.2f ms); direct creation of the same: %.2f ms; ratio %.2f (aim <= 1.2)\n",
                NumKeys, cache.preload_stats.modules, preload_ms, start_ms, first_start_ms, empty_ms, direct_ms,
                preload_ms / direct_ms);

    pipelines.clear();
    for (const auto& [hash, module] : modules) {
        device.destroyShaderModule(module);
    }
    second.reset();
    store.Close();
    fs::remove_all(folder);
    return 0;
}

} // namespace vk_pipeline_preload_bench
