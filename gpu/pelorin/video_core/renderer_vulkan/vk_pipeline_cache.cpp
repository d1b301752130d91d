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

std::optional<Shader::Gcn::FetchShaderData> FetchOf(const Shader::StageSpecialization& spec) {
    if (spec.fetch_shader_data.size == 0) {
        return std::nullopt;
    }
    return spec.fetch_shader_data;
}

/// Queues the metadata record of a new permutation unless its file exists already.
void RegisterPermutation(const Shader::Info& info, const Shader::StageSpecialization& spec, u64 perm_hash, u64 perm_idx,
                         u64 spirv_hash) {
    if (!IsShaderMetaStored(perm_hash)) {
        RegisterShaderMeta(info, spec, perm_hash, perm_idx, spirv_hash);
    }
}

/// Whether the specialization of `info` is made of its runtime information, binding start, program
/// base and flat words alone: a fetch subroutine or tessellation constants are read from guest
/// memory, which only building the specialization reads again.
bool SpecializationFromWords(const Shader::Info& info) {
    using Shader::SwStage;
    if (info.sw_stage == SwStage::Vertex && info.has_fetch_shader) {
        return false;
    }
    const bool tessellation = info.sw_stage == SwStage::TessellationControl || info.sw_stage == SwStage::TessellationEval;
    return !(tessellation && info.tess_consts_dword_offset >= 0);
}

/// Whether a search of `info` with `runtime_info` (of key-memo record `runtime_serial`, or 0) and
/// `start` has the inputs `memo` holds. Equal serials stand for equal runtime information.
bool MemoHolds(const Program::SearchMemo& memo, const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
               u64 runtime_serial, const Shader::Backend::Bindings& start) {
    const std::span<const u32> flat = info.FlatUserData();
    return memo.start == start && memo.pgm_base == info.ProgramBase() && memo.flat.size() == flat.size() &&
           ((runtime_serial != 0 && memo.runtime_serial == runtime_serial) ||
            std::memcmp(&memo.runtime_info, &runtime_info, sizeof(runtime_info)) == 0) &&
           (flat.empty() || std::memcmp(memo.flat.data(), flat.data(), flat.size_bytes()) == 0);
}

/// Refreshes the flat buffer with the thread's fault recovery armed, so that a walker read of an
/// unreadable table page abandons the refresh instead of stopping the process. Only the walker
/// can fault in here, and it runs last with nothing to destroy: a jump back leaves the resized
/// flat buffer valid (its contents are not used). Nothing that owns memory is built while armed.
[[gnu::noinline]] bool RefreshFlatBufGuarded(Shader::Info& info) {
    kq_jmp_buf point;
    if (kq_setjmp(&point) != 0) {
        return false; // the runtime disarmed the recovery before jumping here
    }
    runtime_fault_recover = &point;
    info.RefreshFlatBuf();
    runtime_fault_recover = nullptr;
    return true;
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
    if (prepared.reg_checksum != live_checksum) {
        return nullptr;
    }
    for (u32 i = 0; i < prepared.num_stages; ++i) {
        const PreparedStage& stage = prepared.stages[i];
        if (stage.hw_stage == Shader::HwStage::Compute || static_cast<u32>(stage.hw_stage) >= Shader::NumHwStages ||
            stage.program == nullptr) {
            return nullptr;
        }
        const AmdGpu::ShaderProgram& registers = GraphicsProgramOf(*sel.regs, stage.hw_stage);
        const VAddr address = registers.Address();
        if (address == 0) {
            return nullptr;
        }
        const auto* code = reinterpret_cast<const u32*>(address);
        // The header where the command thread's own lookups last found it, else searched for.
        const ProgramHeaderHint& hint = sel.header_hints[static_cast<u32>(stage.hw_stage)];
        const std::optional<AmdGpu::BinaryInfo> binary = [&] {
            if (hint.address == address) {
                if (auto found = AmdGpu::TryBinaryInfoAt(code, hint.named_offset, hint.length)) {
                    return found;
                }
            }
            return AmdGpu::TrySearchBinaryInfo(code);
        }();
        if (!binary || binary->shader_hash != stage.hash) {
            return nullptr;
        }
        Shader::Info& info = stage.program->info;
        info.pgm_base = address;
        info.user_data = registers.user_data;
        info.RefreshFlatBuf();
        if (info.pgm_base != stage.pgm_base || info.flattened_ud_buf.size() != stage.flat_size ||
            std::memcmp(info.flattened_ud_buf.data(), stage.flat.data(), stage.flat_size * sizeof(u32)) != 0) {
            return nullptr;
        }
    }
    const auto it = graphics_pipelines.find(prepared.key);
    return it != graphics_pipelines.end() ? it.value().get() : nullptr;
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

ProgramLookup PipelineCache::GetProgram(PipelineSelection& selection, Shader::HwStage hw_stage,
                                        Shader::SwStage sw_stage, const Shader::ShaderParams& params,
                                        Shader::Backend::Bindings& binding) {
    // The selection's own record: nothing below rewrites this stage's entry.
    u64 runtime_serial = 0;
    const Shader::RuntimeInfo& runtime_info = BuildRuntimeInfo(selection, hw_stage, sw_stage, runtime_serial);
    if (selection.worker != nullptr) {
        return WorkerLookup(*selection.worker, runtime_info, hw_stage, params, binding);
    }
    PipelineSelection::FoundProgram& found = selection.found_programs[static_cast<u32>(hw_stage)];
    const u64 generation = program_cache.Generation();
    if (found.hash != params.hash || found.generation != generation) {
        const auto it = program_cache.find(params.hash);
        if (it == program_cache.end()) {
            return CreateProgram(runtime_info, hw_stage, sw_stage, params, binding);
        }
        found = {params.hash, generation, it.value().get()};
    }
    return FindPermutation(*found.program, runtime_info, runtime_serial, hw_stage, sw_stage, params, binding);
}

ProgramLookup PipelineCache::WorkerLookup(PrepWorker& worker, const Shader::RuntimeInfo& runtime_info,
                                          Shader::HwStage hw_stage, const Shader::ShaderParams& params,
                                          Shader::Backend::Bindings& binding) {
    // Held until the result is built: no module list grows under the search.
    std::shared_lock lock{programs_mutex};
    const auto it = program_cache.find(params.hash);
    if (it == program_cache.end() || !it->second->info_template) {
        worker.failed = true;
        return {};
    }
    const Program& program = *it->second;
    std::unique_ptr<Shader::Info>& slot = worker.infos[&program];
    if (!slot) {
        slot = std::make_unique<Shader::Info>(*program.info_template);
    }
    Shader::Info& info = *slot;
    info.pgm_base = params.Base();
    info.user_data = params.user_data;
    if (!RefreshFlatBufGuarded(info)) {
        worker.failed = true;
        return {};
    }
    const Shader::StageSpecialization spec{info, runtime_info, profile, binding};
    for (size_t i = 0; i < program.modules.size(); ++i) {
        const Program::Module& entry = program.modules[i];
        if (entry.spec == spec) {
            info.AddBindings(binding);
            worker.stages.push_back(
                PrepWorker::Stage{&program, params.hash, hw_stage, info.pgm_base, info.flattened_ud_buf});
            return {&info, entry.module, FetchOf(entry.spec), HashCombine(params.hash, i)};
        }
    }
    worker.failed = true;
    return {};
}

ProgramLookup PipelineCache::CreateProgram(const Shader::RuntimeInfo& runtime_info, Shader::HwStage hw_stage,
                                           Shader::SwStage sw_stage, const Shader::ShaderParams& params,
                                           Shader::Backend::Bindings& binding) {
    auto program = std::make_unique<Program>(Shader::Info{hw_stage, sw_stage, params}, instance.GetDevice());
    const u64 perm_idx = FreePermutation(params.hash, 0);
    const Shader::Backend::Bindings start = binding;
    // The translation may amend its runtime information; the specialization keeps the draw's own,
    // which is what later draws compare with.
    Shader::RuntimeInfo compiled = runtime_info;
    const vk::ShaderModule module = CompileModule(program->info, compiled, params.code, perm_idx, binding);
    Shader::StageSpecialization spec{program->info, runtime_info, profile, start};
    RegisterPermutation(program->info, spec, HashCombine(params.hash, perm_idx), perm_idx, last_spirv_hash);
    program->InsertPermut(module, std::move(spec), perm_idx);
    program->info_template = std::make_unique<Shader::Info>(program->info);
    Program* const inserted = program.get();
    {
        std::unique_lock lock{programs_mutex};
        program_cache.emplace(params.hash, std::move(program));
    }
    return {&inserted->info, module, FetchOf(inserted->modules[perm_idx].spec), HashCombine(params.hash, perm_idx)};
}

// Inlined into GetProgram, its one caller, so that a memo hit makes no call; the search and the
// compilation stay out of line.
[[gnu::always_inline]] inline ProgramLookup PipelineCache::FindPermutation(Program& program, const Shader::RuntimeInfo& runtime_info,
                                             u64 runtime_serial, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                                             const Shader::ShaderParams& params, Shader::Backend::Bindings& binding) {
    if (!program.info_template) {
        std::unique_lock lock{programs_mutex};
        program.info_template = std::make_unique<Shader::Info>(program.info);
    }
    program.info.pgm_base = params.Base();
    program.info.user_data = params.user_data;
    // No recovery here: the walker repairs its own faults on this thread.
    program.info.RefreshFlatBuf();
    Program::SearchMemo& memo = program.memo;
    const bool memoised = SpecializationFromWords(program.info);
    const auto take = [&](size_t index) -> ProgramLookup {
        program.last_used = index;
        program.info.AddBindings(binding);
        const Program::Module& entry = program.modules[index];
        return {&program.info, entry.module, FetchOf(entry.spec), HashCombine(params.hash, index)};
    };
    if (memoised && memo.valid && MemoHolds(memo, program.info, runtime_info, runtime_serial, binding)) {
        return take(memo.index);
    }
    // The search and a compilation keep their large locals out of the memo's path.
    const auto search = [&]() __attribute__((noinline)) -> ProgramLookup {
        Shader::StageSpecialization spec{program.info, runtime_info, profile, binding};
        const auto matches = [&](size_t i) { return program.modules[i].spec == spec; };
        std::optional<size_t> found;
        if (program.last_used < program.modules.size() && matches(program.last_used)) {
            found = program.last_used;
        } else {
            for (size_t i = 0; i < program.modules.size(); ++i) {
                if (matches(i)) {
                    found = i;
                    break;
                }
            }
        }
        memo.valid = false;
        if (found) {
            if (memoised) {
                const std::span<const u32> flat = program.info.FlatUserData();
                memo.index = *found;
                memo.runtime_info = runtime_info;
                memo.runtime_serial = runtime_serial;
                memo.start = binding;
                memo.pgm_base = program.info.ProgramBase();
                memo.flat.assign(flat.begin(), flat.end());
                memo.valid = true;
            }
            return take(*found);
        }

        const u64 perm_idx = FreePermutation(params.hash, program.modules.size());
        // The program's own Info keeps describing the first permutation.
        Shader::Info scratch{hw_stage, sw_stage, params};
        Shader::RuntimeInfo compiled = runtime_info;
        const vk::ShaderModule module = CompileModule(scratch, compiled, params.code, perm_idx, binding);
        RegisterPermutation(program.info, spec, HashCombine(params.hash, perm_idx), perm_idx, last_spirv_hash);
        {
            std::unique_lock lock{programs_mutex};
            program.InsertPermut(module, std::move(spec), perm_idx);
        }
        return {&program.info, module, FetchOf(program.modules[perm_idx].spec), HashCombine(params.hash, perm_idx)};
    };
    return search();
}

u64 PipelineCache::FreePermutation(u64 program_hash, u64 first) {
    u64 perm_idx = first;
    // Indexes whose records are on disk belong to permutations that were not preloaded.
    while (IsShaderMetaStored(HashCombine(program_hash, perm_idx))) {
        ++perm_idx;
    }
    return perm_idx;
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
