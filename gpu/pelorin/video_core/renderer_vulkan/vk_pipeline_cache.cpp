/*
 * Turns register state or stored records into Vulkan pipelines and keeps them by key. A draw first
 * tries its prepared result, then a refreshed key against the last pipeline, then the map, and
 * compiles only on a miss; a dispatch refreshes its key and goes straight to the map. Both paths
 * leave the stages they resolved in `sel`, which pipeline creation then reads, so the key refresh
 * has to come first. The constructor's preload fills the same maps and program cache from disk
 * through `sel`, then empties what it used there. What the game compiles later is registered for
 * the next start.
 */
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/hash.h"
#include "shader_recompiler/walker_plan.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_key_refresh.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

// Index of the fragment stage in the selection's per-stage arrays.
constexpr u32 Fragment = static_cast<u32>(Shader::SwStage::Fragment);

// Only logs. The caller still has to return false or skip the record, which is what makes the
// preload count the key as stale.
void Refuse(const std::string& file, std::string_view check) {
    LOG_WARNING(Render, "Pipeline cache record {} refused: {}", file, check);
}

// Graphics and compute pipelines made here share the one heap built from these sizes, so a new
// descriptor type used by either needs an entry.
constexpr std::array<vk::DescriptorPoolSize, 5> DescriptorHeapSizes{{
    {vk::DescriptorType::eUniformBuffer, 512},
    {vk::DescriptorType::eStorageBuffer, 8192},
    {vk::DescriptorType::eSampledImage, 8192},
    {vk::DescriptorType::eStorageImage, 1024},
    {vk::DescriptorType::eSampler, 1024},
}};

} // namespace

// Members are initialised in the order of their declaration, and `programs` takes `profile`,
// `caps` and `compiler`, so these three must stay declared before it.
PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_, const Shader::Profile& profile_,
                             AmdGpu::Liverpool* liverpool_)
    : instance{instance_}, scheduler{scheduler_}, liverpool{liverpool_},
      desc_heap{instance_, scheduler_.GetWorkSemaphore(), DescriptorHeapSizes, 1024}, profile{profile_},
      caps{PipelineCapabilities::Of(instance_)}, compiler{instance_.GetDevice()}, programs{profile, caps, compiler} {
    // The selection keeps pointers to the live registers and dirty marks, so register writes show
    // through it without setting them again for each draw.
    if (liverpool != nullptr) {
        sel.regs = &liverpool->GetRegs();
        sel.marks = &liverpool->GetPipeDirty();
    }
    // A table at most half full trades memory for short probes. Set before the preload so that its
    // insertions already follow it.
    compute_pipelines.max_load_factor(0.5f);
    graphics_pipelines.max_load_factor(0.5f);
    // The preload can run before `pipeline_cache` exists because its loaders hand a null
    // `vk::PipelineCache` to the pipelines they create. Dereferencing the member there would not
    // give a usable cache.
    WarmUp();
    auto created = instance.GetDevice().createPipelineCacheUnique({});
    ASSERT_MSG(created.result == vk::Result::eSuccess, "Failed to create pipeline cache: {}",
               vk::to_string(created.result));
    pipeline_cache = std::move(created.value);
}

// `last_pipeline` holds a raw pointer to a pipeline this destroys. With the entry remembered at
// generation 3, the count becomes 4 and the comparison in the lookups fails before the pointer is
// used. These methods hide the base's and are not virtual, so a call through a reference to the
// base map would leave the count as it was.
void PipelineCache::GraphicsPipelineMap::clear() noexcept {
    ++generation;
    Base::clear();
}

// The count moves even when the key is absent; that costs the next draw one ordinary probe and
// nothing else.
PipelineCache::GraphicsPipelineMap::size_type PipelineCache::GraphicsPipelineMap::erase(const GraphicsPipelineKey& key) {
    ++generation;
    return Base::erase(key);
}

// Erasing can shift neighbouring entries in a robin map, so a loop must go on from the returned
// iterator and not from `pos`. The pipelines themselves stay put behind their `unique_ptr`.
PipelineCache::GraphicsPipelineMap::iterator PipelineCache::GraphicsPipelineMap::erase(const_iterator pos) {
    ++generation;
    return Base::erase(pos);
}

// Each map now holds the other's entries, so pointers remembered from either are stale. The counts
// stay with their objects and are not exchanged.
void PipelineCache::GraphicsPipelineMap::swap(GraphicsPipelineMap& other) {
    ++generation;
    ++other.generation;
    Base::swap(other);
}

// Declared last, the pipelines go before the heap and the Vulkan pipeline cache they were made with.
PipelineCache::~PipelineCache() = default;

// Runs on a worker, so it uses nothing but `programs` and the worker's own selection: no map, no
// `sel`, no `last_pipeline`. `failed` is read after the refresh, and `worker` must be set, since a
// successful refresh leads straight to its dereference.
bool PipelineCache::PrepareGraphicsPipeline(PipelineSelection& worker_sel) {
    if (worker_sel.regs->stage_enable.hs_en) {
        return false;
    }
    return RefreshGraphicsKey(programs, worker_sel) && !worker_sel.worker->failed;
}

GraphicsPipeline* PipelineCache::GetGraphicsPipeline(DrawIndirectParams params, const PreparedDraw* prepared) {
    // Cleared before anything else so that each return below, null ones included, leaves no
    // earlier draw's name behind.
    used_prepared = nullptr;
    if (prepared != nullptr) {
        // On a hit the function returns without touching `sel`, which still holds the key and
        // stages of the last draw that was refreshed. The drawn state is then described by
        // `used_prepared`.
        if (GraphicsPipeline* const pipeline = TryPreparedPipeline(*prepared)) {
            used_prepared = prepared;
            return pipeline;
        }
    }
    sel.draw_indirect_params = params;
    if (!RefreshGraphicsKey(programs, sel)) {
        return nullptr;
    }
    const bool remember = !AmdGpu::OptimizationDisabled(AmdGpu::OptLastPipeline);
    // The remembered entry may also be a null pipeline: a repeated draw with a failed key returns
    // null from here without a probe.
    if (remember && last_pipeline.valid && last_pipeline.generation == graphics_pipelines.Generation() &&
        SameKeyBytes(last_pipeline.key, sel.graphics_key)) {
        return last_pipeline.pipeline;
    }
    last_pipeline.valid = false;
    // For a new key this inserts a null pointer at once. If creation fails the null stays, the
    // next draw finds the key present and returns null without compiling again. `it` is used until
    // the end of the function, so nothing may be inserted into this map in between.
    auto [it, is_new] = graphics_pipelines.try_emplace(sel.graphics_key);
    // Remembers the result under the generation read now. When the optimisation is off nothing is
    // stored, and `valid` stays false from the line above the insertion.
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
    // The last argument tells live creation from the preload, which passes true along with the
    // stored `support`. Here `support` starts empty and goes to `RegisterPipelineData` afterwards.
    auto pipeline = std::make_unique<GraphicsPipeline>(
        instance, scheduler, desc_heap, profile, caps, sel.graphics_key, *pipeline_cache, sel.infos,
        std::span<const Shader::RuntimeInfo, 6>{sel.runtime_infos}, sel.fetch_shader ? &*sel.fetch_shader : nullptr,
        sel.modules, support, false);
    // Only a valid pipeline is registered and counted, so a failed key is not offered to the next
    // start's preload by this path.
    if (pipeline->IsValid()) {
        RegisterPipelineData(sel.graphics_key, sel.graphics_key.Hash(), support);
        it.value() = std::move(pipeline);
        ++num_new_pipelines;
    }
    sel.fetch_shader.reset();
    return take(it.value().get());
}

// Checks run from cheap to costly: state, register checksum, program addresses, code hashes, then
// resource words. Any mismatch returns null, and GetGraphicsPipeline falls back to the full key
// refresh.
GraphicsPipeline* PipelineCache::TryPreparedPipeline(const PreparedDraw& prepared) {
    // No other field of `prepared` is read until this acquire load sees Ready; what the publishing
    // thread wrote before a release store of that state is then visible here.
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
        // `hw_stage` picks the register block below and later indexes `header_hints`, so it is
        // checked before either use. The loop finishes for all stages before any program memory is
        // read.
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
    // One read serves the common pair of stages, but only if both hints belong to the current
    // addresses. With one stage, three stages or one moved program this is empty, and the loop
    // below reads each header by itself; it does the same when the joint read finds nothing.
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
                // Offset and length describe the program at the hinted address and mean nothing
                // for another one. A hint that fails to find the header still falls through to the
                // search.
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
        // Equal addresses do not prove equal code, as the guest can load another program at the
        // same place; the hash decides.
        if (hash != stage.hash) {
            return nullptr;
        }
        // The Info belongs to the shared program, so the live base and user data are set before
        // the flat words are rebuilt from them. The result must equal what the worker saw. If a
        // later stage fails, the stages already done keep these live values.
        Shader::Info& info = stage.program->info;
        info.pgm_base = address;
        info.user_data = programs[i]->user_data;
        info.RefreshFlatBuf();
        // The size is compared first, which keeps `memcmp` within both buffers.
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
    // Uses `find` and not `try_emplace`: an inserted null would mark the key as failed, and
    // GetGraphicsPipeline would then never compile it.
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

// Works like the graphics path with a null placeholder for failures, but has no remembered last
// pipeline and no prepared shortcut.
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

bool PipelineCache::RefreshComputeKey() {
    ASSERT_MSG(liverpool != nullptr, "Dispatch without a command processor");
    // Fetched again for every dispatch because the current queue, and with it the register block,
    // can change between two calls.
    sel.cs_state = &liverpool->GetCsRegs();
    const AmdGpu::ComputeProgram& cs = *sel.cs_state;
    const std::optional<Shader::ShaderParams> params =
        ProgramCache::ReadableProgram(cs.Address(), cs.user_data, Shader::HwStage::Compute);
    if (!params) {
        return false;
    }
    Shader::Backend::Bindings binding{};
    ProgramLookup lookup =
        programs.GetProgram(sel, Shader::HwStage::Compute, Shader::SwStage::Compute, *params, binding);
    sel.infos[0] = lookup.info;
    sel.modules[0] = lookup.module;
    sel.fetch_shader = std::move(lookup.fetch_shader);
    // The permutation hash is the whole compute key. It is also the name of the stage's metadata
    // record, which is why the preload passes `compute_key.value` to LoadPipelineStage.
    compute_key.value = lookup.hash;
    return true;
}

// ---- The start-up preload ----

bool PipelineCache::IsDiskCacheEnabled() {
    static const bool enabled = [] {
        // Only the first character counts and case matters: "true" and "yes" turn the cache on,
        // "0" and "True" turn it off.
        const char* const value = std::getenv("KQ_PIPELINE_CACHE");
        return value == nullptr || value[0] == '1' || value[0] == 't' || value[0] == 'y';
    }();
    return enabled;
}

// Leaves the two keys and the register pointers alone; WarmUp resets the keys itself once all
// records are done.
void PipelineCache::ClearPreloadSelection() {
    sel.infos.fill(nullptr);
    sel.modules.fill(vk::ShaderModule{});
    sel.fetch_shader.reset();
    for (Shader::RuntimeInfo& runtime : sel.runtime_infos) {
        runtime = Shader::RuntimeInfo{};
    }
    sel.runtime_copies.fill(0);
}

void PipelineCache::WarmUp() {
    preload_stats = {};
    if (!IsDiskCacheEnabled()) {
        return;
    }
    Storage::DataBase& store = Storage::DataBase::Instance();
    if (!store.IsOpened()) {
        store.Open();
    }
    // Opening may have failed. The cache then simply starts empty, and pipelines are compiled on
    // first use.
    if (!store.IsOpened()) {
        return;
    }
    const u32 cache_version = CacheVersion();
    std::vector<u8> expected = MakeProfileRecord(profile, cache_version);
    std::vector<u8> stored;
    store.Load(Storage::BlobType::ShaderProfile, "profile", stored);
    // Without a stored profile there is nothing to compare the other records with, so none is
    // loaded. The profile is written for the next start.
    if (stored.empty()) {
        store.Save(Storage::BlobType::ShaderProfile, "profile", std::move(expected));
        return;
    }
    if (!IsProfileRecordCompatible(stored, profile, cache_version)) {
        LOG_WARNING(Render, "Pipeline cache isn't compatible with current system: rebuilding it");
        // Clearing must come before saving, or it would remove the new profile record as well.
        store.Clear();
        store.Save(Storage::BlobType::ShaderProfile, "profile", std::move(expected));
        return;
    }
    preloaded_stages.clear();
    // Each key stands alone: a refused one is logged and the loop goes on. The difference of the
    // two counters is the stale count, so 120 seen and 117 loaded reports 3.
    store.ForEachNamedBlob(Storage::BlobType::PipelineKey, [this](const std::string& stem, std::vector<u8>&& bytes) {
        ++preload_stats.seen;
        const std::string name = stem + ".key";
        KeyRecord record;
        if (const auto error = ParseKeyRecord(bytes, record)) {
            Refuse(name, *error);
            return;
        }
        const bool loaded = record.kind == KeyKindCompute ? LoadComputePipeline(record, name)
                                                          : LoadGraphicsPipeline(record, name);
        // The selection never carries a key's stages into the next, stale or not.
        ClearPreloadSelection();
        if (loaded) {
            ++preload_stats.loaded;
        }
    });
    preloaded_stages.clear();
    // The game's first lookups start from the state a cache without a preload has.
    sel.graphics_key.Clear();
    compute_key = {};
    LOG_INFO(Render, "Preloaded {} pipelines", preload_stats.loaded);
    if (preload_stats.loaded < preload_stats.seen) {
        LOG_WARNING(Render, "{} stale pipelines were found. Consider re-generating the cache",
                    preload_stats.seen - preload_stats.loaded);
    }
}

bool PipelineCache::LoadGraphicsPipeline(KeyRecord& record, const std::string& name) {
    ClearPreloadSelection();
    const GraphicsPipelineKey& key = record.graphics_key;
    if (key.motion_vectors != 0) {
        Refuse(name, "the pipeline writes motion vectors");
        return false;
    }
    // This check also ensures that the `emplace` at the end really inserts the new pipeline
    // instead of dropping it.
    if (graphics_pipelines.contains(key)) {
        Refuse(name, "its key is loaded already");
        return false;
    }
    sel.graphics_key = key;
    // The position in `stage_hashes` is the stage, and a hash of 0 means the stage is absent. If a
    // later stage is refused, those already loaded stay in the program cache and in
    // `preloaded_stages`, where other keys can use them.
    for (u32 stage = 0; stage < 6; ++stage) {
        if (key.stage_hashes[stage] != 0 && !LoadPipelineStage(key.stage_hashes[stage], stage, false, name)) {
            return false;
        }
    }
    if (sel.infos[Fragment] == nullptr && !record.support.fragment.empty()) {
        // The stored clip-distance discard shader stands for the emulation the live creation saw.
        sel.runtime_infos[Fragment].hw.fs.clip_distance_emulation = 1;
        sel.runtime_copies[Fragment] = 0;
    }
    auto pipeline = std::make_unique<GraphicsPipeline>(
        instance, scheduler, desc_heap, profile, caps, key, vk::PipelineCache{}, sel.infos,
        std::span<const Shader::RuntimeInfo, 6>{sel.runtime_infos}, sel.fetch_shader ? &*sel.fetch_shader : nullptr,
        sel.modules, record.support, true);
    // Unlike a live failure, this leaves no null entry in the map, so the first draw with this key
    // gets a normal compile attempt.
    if (!pipeline->IsValid()) {
        Refuse(name, "pipeline creation failed");
        return false;
    }
    graphics_pipelines.emplace(key, std::move(pipeline));
    return true;
}

bool PipelineCache::LoadComputePipeline(const KeyRecord& record, const std::string& name) {
    ClearPreloadSelection();
    compute_key = record.compute_key;
    if (compute_pipelines.contains(compute_key)) {
        Refuse(name, "its key is loaded already");
        return false;
    }
    // Compute has a single stage and uses slot 0 of the selection; the `true` keeps a graphics
    // permutation from being accepted for that slot.
    if (!LoadPipelineStage(compute_key.value, 0, true, name)) {
        return false;
    }
    ComputePipeline::SerializationSupport support;
    auto pipeline = std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile, vk::PipelineCache{},
                                                      compute_key, *sel.infos[0], sel.modules[0], support, true);
    if (!pipeline->IsValid()) {
        Refuse(name, "pipeline creation failed");
        return false;
    }
    compute_pipelines.emplace(compute_key, std::move(pipeline));
    return true;
}

// Tries `preloaded_stages` first, then reads the metadata, checks it against the key, and finds or
// creates the program and module. The selection and the program cache change only after all checks
// for the stage have passed, except that a new program is adopted just before its permutation is
// inserted.
bool PipelineCache::LoadPipelineStage(u64 perm_hash, u32 stage, bool compute_key_stage, const std::string& name) {
    // The width of 18 includes the prefix, so 0x1a2b becomes 0x0000000000001a2b. Save and load
    // must agree on this form.
    const std::string meta_name = fmt::format("{:#018x}", perm_hash);
    if (const auto done = preloaded_stages.find(perm_hash); done != preloaded_stages.end()) {
        const PreloadedStage& loaded = done->second;
        // A compute stage sits in slot 0, a number a graphics stage can have too, so the kind is
        // compared before the stage number.
        if (loaded.compute != compute_key_stage || (!loaded.compute && loaded.stage != stage)) {
            Refuse(meta_name + ".meta", "its stage differs from the key's");
            return false;
        }
        sel.runtime_infos[stage] = loaded.runtime;
        sel.runtime_copies[stage] = 0;
        // Assigned only when present: a stage without fetch data must not wipe what another stage
        // of the same key has put there.
        if (loaded.fetch) {
            sel.fetch_shader = loaded.fetch;
        }
        sel.infos[stage] = loaded.info;
        sel.modules[stage] = loaded.module;
        return true;
    }
    Storage::DataBase& store = Storage::DataBase::Instance();
    std::vector<u8> bytes;
    store.Load(Storage::BlobType::ShaderMeta, meta_name, bytes);
    if (bytes.empty()) {
        Refuse(name, fmt::format("{}.meta is missing", meta_name));
        return false;
    }
    ShaderMetaRecord meta;
    if (const auto error = ParseShaderMetaRecord(bytes, perm_hash, CacheVersion(), meta)) {
        Refuse(meta_name + ".meta", *error);
        return false;
    }
    Shader::Info& info = *meta.info;
    const bool compute = info.hw_stage == Shader::HwStage::Compute;
    if (compute != compute_key_stage || (!compute && static_cast<u32>(info.sw_stage) != stage)) {
        Refuse(meta_name + ".meta", "its stage differs from the key's");
        return false;
    }
    if (info.hw_stage == Shader::HwStage::Vertex && meta.spec.runtime_info.hw.vs.motion_vectors) {
        Refuse(meta_name + ".meta", "the permutation writes motion vectors");
        return false;
    }
    // Ties the contents to the record's name: the key asked for `perm_hash`, and only this program
    // hash with this index yields it.
    if (HashCombine(info.pgm_hash, meta.perm_idx) != perm_hash) {
        Refuse(meta_name + ".meta", "its program hash and index do not make its name");
        return false;
    }
    // Binaries are named by program and index, not by the combined hash: program 0xab with index 2
    // is 0x00000000000000ab_2.
    const std::string spv_name = fmt::format("{:#018x}_{}", info.pgm_hash, meta.perm_idx);
    std::vector<u32> words;
    store.Load(Storage::BlobType::ShaderBinary, spv_name, words);
    if (words.empty()) {
        Refuse(name, fmt::format("{}.spv is missing", spv_name));
        return false;
    }

    // Called only where a new module is needed, so a permutation already in the program cache
    // costs no second one. It logs its own refusal, and callers need only test for null.
    const auto make_module = [&]() -> vk::ShaderModule {
        if (const auto error = CheckStoredSpirv(words, meta.spirv_hash)) {
            Refuse(spv_name + ".spv", *error);
            return {};
        }
        const auto [result, module] = TryCompileSPV(words, instance.GetDevice());
        if (result != vk::Result::eSuccess) {
            Refuse(spv_name + ".spv", fmt::format("module creation failed: {}", vk::to_string(result)));
            return {};
        }
        ++preload_stats.modules;
        SetObjectName(instance.GetDevice(), module,
                      std::string_view{ShaderCompiler::GetShaderName(info.hw_stage, info.pgm_hash, meta.perm_idx)});
        return module;
    };

    vk::ShaderModule module{};
    Program* program = programs.Find(info.pgm_hash);
    if (program == nullptr) {
        module = make_module();
        if (!module) {
            return false;
        }
        size_t walker_size = 0;
        // Built after the module has succeeded, so a refused binary costs no walker, and before
        // the Program is constructed from `info`, so that both the program and the template copied
        // from it carry the walker.
        info.srt_info.walker_func = Shader::BuildWalkerFromPlan(info.walker_plan, &walker_size);
        info.srt_info.walker_func_size = walker_size;
        auto fresh = std::make_unique<Program>(info, programs.ModuleDevice());
        fresh->info_template = std::make_unique<Shader::Info>(fresh->info);
        // `fresh` gives up ownership here; the returned reference is what keeps `program` usable
        // below.
        program = &programs.Adopt(info.pgm_hash, std::move(fresh));
    } else {
        std::optional<size_t> found;
        for (size_t i = 0; i < program->modules.size(); ++i) {
            if (program->modules[i].spec == meta.spec) {
                found = i;
                break;
            }
        }
        // The index is part of the permutation hash, so the same spec at another index has another
        // name. With an equal spec at 0 and a record for 2, the record is refused rather than
        // stored twice.
        if (found && *found != meta.perm_idx) {
            LOG_WARNING(Render_Vulkan, "Cached permutation {} of {}_{:x} conflicts with index {}, skipping preload",
                        meta.perm_idx, Shader::HwStageShortName(info.hw_stage), info.pgm_hash, *found);
            return false;
        }
        if (found) {
            module = program->modules[*found].module;
        } else {
            // An index past the end or a slot without a module is free, since records need not
            // arrive in index order. With four slots, index 5 passes, and index 1 passes if its
            // module is null.
            if (meta.perm_idx < program->modules.size() && program->modules[meta.perm_idx].module) {
                Refuse(meta_name + ".meta", "its permutation index is taken");
                return false;
            }
            module = make_module();
            if (!module) {
                return false;
            }
        }
    }
    // `meta` ends with this function while the spec lives on in the program, so the spec is
    // pointed at the program's own Info first.
    meta.spec.info = &program->info;
    // Runtime information and fetch data are copied out now because the spec is moved away by the
    // insertion below.
    const Shader::RuntimeInfo runtime = meta.spec.runtime_info;
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    if (meta.spec.fetch_shader_data.size != 0) {
        fetch = meta.spec.fetch_shader_data;
    }
    programs.InsertPermutation(*program, module, std::move(meta.spec), meta.perm_idx);
    // Creation gets the runtime information the permutation was compiled with.
    sel.runtime_infos[stage] = runtime;
    sel.runtime_copies[stage] = 0;
    if (fetch) {
        sel.fetch_shader = fetch; // a copy: later keys sharing this stage take theirs from `preloaded_stages`
    }
    sel.infos[stage] = &program->info;
    sel.modules[stage] = module;
    // Recorded only on success; a refused permutation is read and checked again for the next key
    // that names it.
    preloaded_stages.emplace(perm_hash, PreloadedStage{stage, compute, &program->info, module, runtime, fetch});
    return true;
}

} // namespace Vulkan
