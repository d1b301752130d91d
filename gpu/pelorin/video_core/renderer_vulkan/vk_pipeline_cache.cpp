#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/hash.h"
#include "common/path_util.h"
#include "runtime_gpu_services.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

/// Adds the elapsed time and one count to the compile counters when it goes out of scope, also
/// while an exception passes.
class CompileTimer {
public:
    CompileTimer() : start{std::chrono::steady_clock::now()} {}
    ~CompileTimer() {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        g_kq_compile_ns.fetch_add(static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                                  std::memory_order_relaxed);
        g_kq_compiles.fetch_add(1, std::memory_order_relaxed);
    }
    CompileTimer(const CompileTimer&) = delete;
    CompileTimer& operator=(const CompileTimer&) = delete;

private:
    std::chrono::steady_clock::time_point start;
};

struct ResolutionConstant {
    u32 word;
    const char* label;
};

/// Words that give away a shader's dependence on the native resolution, scanned in this order.
constexpr std::array<ResolutionConstant, 12> KnownResolutionConstants{{
    {0x44F00000, "1920.0"},
    {0x44870000, "1080.0"},
    {0x44700000, "960.0"},
    {0x44070000, "540.0"},
    {0x3A088889, "1/1920"},
    {0x3A72B9D6, "1/1080"},
    {0x3A888889, "1/960"},
    {0x3AF2B9D6, "1/540"},
    {0x780, "1920"},
    {0x438, "1080"},
    {0x3A088888, "1/1920~"},
    {0x3A72B9D5, "1/1080~"},
}};

void ScanResolutionConstants(std::span<const u32> words, const Shader::Info& info) {
    static const bool enabled = std::getenv("KQ_TQ_RES_SCAN") != nullptr;
    if (!enabled) {
        return;
    }
    std::string found;
    for (const u32 word : words) {
        for (const ResolutionConstant& known : KnownResolutionConstants) {
            if (known.word == word) {
                found += ' ';
                found += known.label;
            }
        }
    }
    if (!found.empty()) {
        std::printf("Res scan: stage %d shader %016llx:%s\n", static_cast<int>(info.hw_stage),
                    static_cast<unsigned long long>(info.pgm_hash), found.c_str());
        std::fflush(stdout);
    }
}

/// The program's words, copied out of guest memory through the backing.
std::vector<u32> ReadProgram(std::span<const u32> code) {
    std::vector<u32> words(code.size());
    const auto address = reinterpret_cast<VAddr>(code.data());
    ASSERT_MSG(AmdGpu::ReadGuest(address, words.data(), code.size_bytes()),
               "Shader program at {:#x} ({} dwords) is not readable", address, code.size());
    return words;
}

} // namespace

Program::~Program() {
    if (!device) {
        return;
    }
    for (const Module& entry : modules) {
        if (entry.module) {
            device.destroyShaderModule(entry.module);
        }
    }
}

void Program::InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec, size_t perm_idx) {
    while (modules.size() <= perm_idx) {
        modules.emplace_back();
    }
    ASSERT_MSG(!modules[perm_idx].module || modules[perm_idx].module == module,
               "Permutation {} of shader {:#x} already holds another module", perm_idx, info.pgm_hash);
    modules[perm_idx].module = module;
    modules[perm_idx].spec = std::move(spec);
    memo.valid = false;
}

namespace {

constexpr std::array<vk::DescriptorPoolSize, 5> DescriptorHeapSizes{{
    {vk::DescriptorType::eUniformBuffer, 512},
    {vk::DescriptorType::eStorageBuffer, 8192},
    {vk::DescriptorType::eSampledImage, 8192},
    {vk::DescriptorType::eStorageImage, 1024},
    {vk::DescriptorType::eSampler, 1024},
}};

} // namespace

PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_, const Shader::Profile& profile_,
                             AmdGpu::Liverpool* liverpool_)
    : instance{instance_}, scheduler{scheduler_}, liverpool{liverpool_},
      desc_heap{instance_, scheduler_.GetWorkSemaphore(), DescriptorHeapSizes, 1024}, profile{profile_},
      caps{PipelineCapabilities::Of(instance_)} {
    if (liverpool != nullptr) {
        sel.regs = &liverpool->GetRegs();
    }
    compute_pipelines.max_load_factor(0.5f);
    graphics_pipelines.max_load_factor(0.5f);
    WarmUp();
    auto created = instance.GetDevice().createPipelineCacheUnique({});
    ASSERT_MSG(created.result == vk::Result::eSuccess, "Failed to create pipeline cache: {}",
               vk::to_string(created.result));
    pipeline_cache = std::move(created.value);
}

namespace {

/// The last generation given to a program map, by any map: never 0.
std::atomic<u64> program_map_generations{0};

u64 NewProgramMapGeneration() {
    return program_map_generations.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace

PipelineCache::ProgramMap::ProgramMap() : generation{NewProgramMapGeneration()} {}

void PipelineCache::ProgramMap::clear() noexcept {
    generation = NewProgramMapGeneration();
    Base::clear();
}

PipelineCache::ProgramMap::size_type PipelineCache::ProgramMap::erase(u64 hash) {
    generation = NewProgramMapGeneration();
    return Base::erase(hash);
}

PipelineCache::ProgramMap::iterator PipelineCache::ProgramMap::erase(const_iterator pos) {
    generation = NewProgramMapGeneration();
    return Base::erase(pos);
}

void PipelineCache::ProgramMap::swap(ProgramMap& other) {
    generation = NewProgramMapGeneration();
    other.generation = NewProgramMapGeneration();
    Base::swap(other);
}

void PipelineCache::GraphicsPipelineMap::clear() noexcept {
    ++generation;
    Base::clear();
}

PipelineCache::GraphicsPipelineMap::size_type PipelineCache::GraphicsPipelineMap::erase(const GraphicsPipelineKey& key) {
    ++generation;
    return Base::erase(key);
}

PipelineCache::GraphicsPipelineMap::iterator PipelineCache::GraphicsPipelineMap::erase(const_iterator pos) {
    ++generation;
    return Base::erase(pos);
}

void PipelineCache::GraphicsPipelineMap::swap(GraphicsPipelineMap& other) {
    ++generation;
    ++other.generation;
    Base::swap(other);
}

// Declared last, the pipelines go before the heap and the Vulkan pipeline cache they were made with.
PipelineCache::~PipelineCache() = default;

bool PipelineCache::PrepareGraphicsPipeline(PipelineSelection& worker_sel) {
    if (worker_sel.regs->stage_enable.hs_en) {
        return false;
    }
    return RefreshGraphicsKey(worker_sel) && !worker_sel.worker->failed;
}

void PreparedDraw::Publish(const PipelineSelection& worker_sel, u64 checksum) {
    reg_checksum = checksum;
    key = worker_sel.graphics_key;
    const PrepWorker& worker = *worker_sel.worker;
    num_stages = static_cast<u32>(worker.stages.size());
    for (u32 i = 0; i < num_stages; ++i) {
        const PrepWorker::Stage& from = worker.stages[i];
        PreparedStage& to = stages[i];
        // The command thread is the only writer of a program; a worker only names it.
        to.program = const_cast<Program*>(from.program);
        to.hash = from.hash;
        to.hw_stage = from.hw_stage;
        to.pgm_base = from.pgm_base;
        to.flat.assign(from.flat.begin(), from.flat.end());
        to.flat_size = static_cast<u32>(from.flat.size());
    }
    state.store(State::Ready, std::memory_order_release);
}

GraphicsPipeline* PipelineCache::GetGraphicsPipeline(DrawIndirectParams params, const PreparedDraw* prepared) {
    used_prepared = nullptr;
    if (prepared != nullptr) {
        if (GraphicsPipeline* const pipeline = TryPreparedPipeline(*prepared)) {
            used_prepared = prepared;
            return pipeline;
        }
    }
    sel.draw_indirect_params = params;
    if (!RefreshGraphicsKey(sel)) {
        return nullptr;
    }
    const bool remember = !AmdGpu::OptimizationDisabled(AmdGpu::OptLastPipeline);
    if (remember && last_pipeline.valid && last_pipeline.generation == graphics_pipelines.Generation() &&
        SameKeyBytes(last_pipeline.key, sel.graphics_key)) {
        return last_pipeline.pipeline;
    }
    last_pipeline.valid = false;
    auto [it, is_new] = graphics_pipelines.try_emplace(sel.graphics_key);
    const auto take = [&](GraphicsPipeline* pipeline) {
        if (remember) {
            last_pipeline.key = sel.graphics_key;
            last_pipeline.pipeline = pipeline;
            last_pipeline.generation = graphics_pipelines.Generation();
            last_pipeline.valid = true;
        }
        return pipeline;
    };
    if (!is_new) {
        return take(it.value().get());
    }
    LOG_INFO(Render_Vulkan, "Compiling graphics pipeline {:#x}", sel.graphics_key.Hash());
    const CompileTimer timer;
    GraphicsPipeline::SerializationSupport support;
    auto pipeline = std::make_unique<GraphicsPipeline>(
        instance, scheduler, desc_heap, profile, caps, sel.graphics_key, *pipeline_cache, sel.infos,
        std::span<const Shader::RuntimeInfo, 6>{sel.runtime_infos}, sel.fetch_shader ? &*sel.fetch_shader : nullptr,
        sel.modules, support, false);
    if (pipeline->IsValid()) {
        RegisterPipelineData(sel.graphics_key, sel.graphics_key.Hash(), support);
        it.value() = std::move(pipeline);
        ++num_new_pipelines;
    }
    sel.fetch_shader.reset();
    return take(it.value().get());
}

GraphicsPipeline* PipelineCache::TryPreparedPipeline(const PreparedDraw& prepared) {
    if (prepared.state.load(std::memory_order_acquire) != PreparedDraw::State::Ready) {
        return nullptr;
    }
    // Without a command processor (tests of the shader side) the live checksum is 0.
    const u64 live_checksum = liverpool != nullptr ? liverpool->GetRegChecksum() : 0;
    if (prepared.reg_checksum != live_checksum || prepared.num_stages > prepared.stages.size()) {
        return nullptr;
    }
    std::array<const AmdGpu::ShaderProgram*, 6> programs{};
    std::array<VAddr, 6> addresses{};
    for (u32 i = 0; i < prepared.num_stages; ++i) {
        const PreparedStage& stage = prepared.stages[i];
        if (stage.hw_stage == Shader::HwStage::Compute || static_cast<u32>(stage.hw_stage) >= Shader::NumHwStages ||
            stage.program == nullptr) {
            return nullptr;
        }
        programs[i] = &GraphicsProgramOf(*sel.regs, stage.hw_stage);
        addresses[i] = programs[i]->Address();
        if (addresses[i] == 0) {
            return nullptr;
        }
    }
    // The header where the command thread's own lookups last found it, else searched for; two
    // stages both where their hints say are read in one gathered read.
    const auto hint_of = [&](u32 i) -> const ProgramHeaderHint& {
        return sel.header_hints[static_cast<u32>(prepared.stages[i].hw_stage)];
    };
    const auto code_of = [&](u32 i) { return reinterpret_cast<const u32*>(addresses[i]); };
    const std::optional<std::array<AmdGpu::BinaryInfo, 2>> both =
        [&]() -> std::optional<std::array<AmdGpu::BinaryInfo, 2>> {
        if (prepared.num_stages != 2 || hint_of(0).address != addresses[0] || hint_of(1).address != addresses[1]) {
            return std::nullopt;
        }
        return AmdGpu::TryBinaryInfosAt({code_of(0), hint_of(0).named_offset, hint_of(0).length},
                                        {code_of(1), hint_of(1).named_offset, hint_of(1).length});
    }();
    for (u32 i = 0; i < prepared.num_stages; ++i) {
        const PreparedStage& stage = prepared.stages[i];
        const VAddr address = addresses[i];
        u64 hash = 0;
        if (both) {
            hash = (*both)[i].shader_hash;
        } else {
            const std::optional<AmdGpu::BinaryInfo> binary = [&] {
                const ProgramHeaderHint& hint = hint_of(i);
                if (hint.address == address) {
                    if (auto found = AmdGpu::TryBinaryInfoAt(code_of(i), hint.named_offset, hint.length)) {
                        return found;
                    }
                }
                return AmdGpu::TrySearchBinaryInfo(code_of(i));
            }();
            if (!binary) {
                return nullptr;
            }
            hash = binary->shader_hash;
        }
        if (hash != stage.hash) {
            return nullptr;
        }
        Shader::Info& info = stage.program->info;
        info.pgm_base = address;
        info.user_data = programs[i]->user_data;
        info.RefreshFlatBuf();
        if (info.pgm_base != stage.pgm_base || info.flattened_ud_buf.size() != stage.flat_size ||
            std::memcmp(info.flattened_ud_buf.data(), stage.flat.data(), stage.flat_size * sizeof(u32)) != 0) {
            return nullptr;
        }
    }
    return FindPipeline(prepared.key);
}

GraphicsPipeline* PipelineCache::FindPipeline(const GraphicsPipelineKey& key) {
    const bool remember = !AmdGpu::OptimizationDisabled(AmdGpu::OptLastPipeline);
    if (remember && last_pipeline.valid && last_pipeline.generation == graphics_pipelines.Generation() &&
        SameKeyBytes(last_pipeline.key, key)) {
        return last_pipeline.pipeline;
    }
    const auto it = graphics_pipelines.find(key);
    if (it == graphics_pipelines.end()) {
        return nullptr;
    }
    if (remember) {
        last_pipeline.key = key;
        last_pipeline.pipeline = it.value().get();
        last_pipeline.generation = graphics_pipelines.Generation();
        last_pipeline.valid = true;
    }
    return it.value().get();
}

ComputePipeline* PipelineCache::GetComputePipeline() {
    if (!RefreshComputeKey()) {
        return nullptr;
    }
    auto [it, is_new] = compute_pipelines.try_emplace(compute_key);
    if (!is_new) {
        return it.value().get();
    }
    LOG_INFO(Render_Vulkan, "Compiling compute pipeline {:#x}", compute_key.value);
    const CompileTimer timer;
    ComputePipeline::SerializationSupport support;
    auto pipeline = std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile, *pipeline_cache,
                                                      compute_key, *sel.infos[0], sel.modules[0], support, false);
    if (pipeline->IsValid()) {
        RegisterPipelineData(compute_key, support);
        it.value() = std::move(pipeline);
        ++num_new_pipelines;
    }
    return it.value().get();
}

std::string PipelineCache::GetShaderName(Shader::HwStage stage, u64 hash, std::optional<u64> perm_idx) {
    if (perm_idx) {
        return fmt::format("{}_{:#018x}_{}", Shader::HwStageShortName(stage), hash, *perm_idx);
    }
    return fmt::format("{}_{:#018x}", Shader::HwStageShortName(stage), hash);
}

vk::ShaderModule PipelineCache::CompileModule(Shader::Info& info, Shader::RuntimeInfo& runtime_info,
                                              std::span<const u32> code, u64 perm_idx,
                                              Shader::Backend::Bindings& binding) {
    LOG_INFO(Render_Vulkan, "Compiling {} shader {:#x} {}", Shader::HwStageShortName(info.hw_stage), info.pgm_hash,
             perm_idx != 0 ? "(permutation)" : "");
    const std::vector<u32> words = ReadProgram(code);
    DumpShader(words, info.pgm_hash, info.hw_stage, perm_idx, "bin");
    const CompileTimer timer;
    ScanResolutionConstants(words, info);
    const Shader::IR::Program program = Shader::TranslateProgram(words, pools, info, runtime_info, profile);
    std::vector<u32> spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, binding);
    DumpShader(spirv, info.pgm_hash, info.hw_stage, perm_idx, "spv");
    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module = CompileSPV(spirv, device);
    last_spirv_hash = SpirvHash(spirv);
    RegisterShaderBinary(std::move(spirv), info.pgm_hash, perm_idx);
    SetObjectName(device, module, std::string_view{GetShaderName(info.hw_stage, info.pgm_hash, perm_idx)});
    return module;
}

void PipelineCache::DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage, u64 perm_idx,
                               std::string_view extension) {
    static const bool enabled = EmulatorSettingsImpl::IsDumpShaders();
    if (!enabled) {
        return;
    }
    const std::filesystem::path folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    const std::string name = fmt::format("{}.{}", GetShaderName(stage, hash, perm_idx), extension);
    const int error = Common::FS::WriteFileNoFollow(folder, name, std::as_bytes(code));
    // A full disk or a bad folder only loses dumps: say so once and let the game go on.
    static std::atomic<bool> reported{false};
    if (error != 0 && !reported.exchange(true)) {
        LOG_ERROR(Render_Vulkan, "Shader dump {} not written: {}; later dump failures are not reported",
                  (folder / name).string(), std::strerror(error));
    }
}

} // namespace Vulkan
