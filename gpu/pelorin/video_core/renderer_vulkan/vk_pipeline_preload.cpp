// The start-up preload of the disk cache: the profile check, then every stored key record
// recreated as if the game had drawn with it. Every record is checked whole before any of it is
// used; a key whose records are missing or refused is counted stale, and the game compiles it
// again when it needs it. Runs on the thread that constructs the pipeline cache.
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/hash.h"
#include "shader_recompiler/walker_plan.h"
#include "shim/common/log.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

constexpr u32 Fragment = static_cast<u32>(Shader::SwStage::Fragment);

// Only logs; the caller still has to give up on the record itself.
void Refuse(const std::string& file, std::string_view check) {
    LOG_WARNING(Render, "Pipeline cache record {} refused: {}", file, check);
}

} // namespace

bool PipelineCache::IsDiskCacheEnabled() {
    // Read once, at the first call; later changes to the environment have no effect. An unset
    // variable enables the cache, and otherwise the first character decides, in lower case: `true`
    // and `yes` enable it, `0` and `True` do not.
    static const bool enabled = [] {
        const char* const value = std::getenv("KQ_PIPELINE_CACHE");
        return value == nullptr || value[0] == '1' || value[0] == 't' || value[0] == 'y';
    }();
    return enabled;
}

// Empties the slots a stage load may fill, so a stage the next key lacks reads as null rather than
// as the previous key's. The graphics and compute keys are not touched here.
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
    if (!store.IsOpened()) {
        return;
    }
    const u32 cache_version = CacheVersion();
    std::vector<u8> expected = MakeProfileRecord(profile, cache_version);
    std::vector<u8> stored;
    store.Load(Storage::BlobType::ShaderProfile, "profile", stored);
    // A store without a profile record gets one, and nothing is preloaded on this start even if
    // key records exist.
    if (stored.empty()) {
        store.Save(Storage::BlobType::ShaderProfile, "profile", std::move(expected));
        return;
    }
    if (!IsProfileRecordCompatible(stored, profile, cache_version)) {
        LOG_WARNING(Render, "Pipeline cache isn't compatible with current system: rebuilding it");
        store.Clear();
        // Saved after the clear, so that emptying the store cannot remove the new profile.
        store.Save(Storage::BlobType::ShaderProfile, "profile", std::move(expected));
        return;
    }
    preloaded_stages.clear();
    store.ForEachNamedBlob(Storage::BlobType::PipelineKey, [this](const std::string& stem, std::vector<u8>&& bytes) {
        // Counted before any check, so an early return below ends only this record and leaves it
        // stale: 120 seen and 117 loaded are reported as 3 stale.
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
    if (graphics_pipelines.contains(key)) {
        Refuse(name, "its key is loaded already");
        return false;
    }
    sel.graphics_key = key;
    for (u32 stage = 0; stage < 6; ++stage) {
        // A zero hash marks an absent stage, whose slots stay as cleared. A refusal at a later
        // stage drops the key, but programs loaded for earlier stages stay in `program_cache` for
        // other keys.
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
    // A failed creation shows as a null handle, and the object is dropped here instead of entering
    // the map, where lookups would find it.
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
    // The key's value is itself the permutation hash of its one stage, which goes into slot 0; the
    // constructor call below reads the same slot.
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

// Fills slot `stage` of `sel` with one permutation, either from `preloaded_stages` or from its
// metadata and SPIR-V records, which are checked and then merged into `program_cache`. `sel` is
// written only after the last check, so a refusal leaves the slot as it was.
bool PipelineCache::LoadPipelineStage(u64 perm_hash, u32 stage, bool compute_key_stage, const std::string& name) {
    // The width of 18 counts the `0x`, so names have 16 digits: 0x1234 becomes 0x0000000000001234.
    const std::string meta_name = fmt::format("{:#018x}", perm_hash);
    if (const auto done = preloaded_stages.find(perm_hash); done != preloaded_stages.end()) {
        const PreloadedStage& loaded = done->second;
        // Finding the hash is not enough, because a key may name the same permutation in another
        // slot. For compute the slot number is not compared.
        if (loaded.compute != compute_key_stage || (!loaded.compute && loaded.stage != stage)) {
            Refuse(meta_name + ".meta", "its stage differs from the key's");
            return false;
        }
        sel.runtime_infos[stage] = loaded.runtime;
        sel.runtime_copies[stage] = 0;
        // Overwritten only when this stage has one, so a stage without a fetch shader does not
        // erase that of an earlier stage.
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
    // Ties the contents to the name: the program hash and index must combine to the hash the key
    // asked for, so a record stored under another name is refused.
    if (HashCombine(info.pgm_hash, meta.perm_idx) != perm_hash) {
        Refuse(meta_name + ".meta", "its program hash and index do not make its name");
        return false;
    }
    const std::string spv_name = fmt::format("{:#018x}_{}", info.pgm_hash, meta.perm_idx);
    std::vector<u32> words;
    store.Load(Storage::BlobType::ShaderBinary, spv_name, words);
    if (words.empty()) {
        Refuse(name, fmt::format("{}.spv is missing", spv_name));
        return false;
    }

    // Called only when no module for the permutation was found. It logs its own refusals, so
    // callers just return on a null handle; the stored words are checked before the driver sees
    // them.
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
                      std::string_view{GetShaderName(info.hw_stage, info.pgm_hash, meta.perm_idx)});
        return module;
    };

    Program* program = nullptr;
    vk::ShaderModule module{};
    const auto it = program_cache.find(info.pgm_hash);
    if (it == program_cache.end()) {
        // Made before the program, so a refused module leaves `program_cache` unchanged.
        module = make_module();
        if (!module) {
            return false;
        }
        size_t walker_size = 0;
        // The walker is rebuilt from the stored plan and set before Program takes `info`, so that
        // the program's info and the template copied from it both start with it.
        info.srt_info.walker_func = Shader::BuildWalkerFromPlan(info.walker_plan, &walker_size);
        info.srt_info.walker_func_size = walker_size;
        auto fresh = std::make_unique<Program>(info, instance.GetDevice());
        fresh->info_template = std::make_unique<Shader::Info>(fresh->info);
        program = fresh.get();
        std::unique_lock lock{programs_mutex};
        program_cache.emplace(info.pgm_hash, std::move(fresh));
    } else {
        program = it.value().get();
        std::optional<size_t> found;
        for (size_t i = 0; i < program->modules.size(); ++i) {
            if (program->modules[i].spec == meta.spec) {
                found = i;
                break;
            }
        }
        // The index is part of the permutation's hash, so the same spec under two indices would
        // give it two names: a record with index 2 is skipped when its spec already sits at 0.
        if (found && *found != meta.perm_idx) {
            LOG_WARNING(Render_Vulkan, "Cached permutation {} of {}_{:x} conflicts with index {}, skipping preload",
                        meta.perm_idx, Shader::HwStageShortName(info.hw_stage), info.pgm_hash, *found);
            return false;
        }
        if (found) {
            module = program->modules[*found].module;
        } else {
            // A slot past the end or with a null module counts as free: with two modules, index 4
            // passes, and index 1 passes only if its module is null.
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
    // The spec outlives the local `meta`, so it has to point at the program's own info.
    meta.spec.info = &program->info;
    // The runtime information and fetch data are copied out first, because the insert below moves
    // the spec away.
    const Shader::RuntimeInfo runtime = meta.spec.runtime_info;
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    if (meta.spec.fetch_shader_data.size != 0) {
        fetch = meta.spec.fetch_shader_data;
    }
    {
        std::unique_lock lock{programs_mutex};
        program->InsertPermut(module, std::move(meta.spec), meta.perm_idx);
    }
    // Creation gets the runtime information the permutation was compiled with.
    sel.runtime_infos[stage] = runtime;
    sel.runtime_copies[stage] = 0;
    if (fetch) {
        sel.fetch_shader = fetch; // a copy: later keys sharing this stage take theirs from `preloaded_stages`
    }
    sel.infos[stage] = &program->info;
    sel.modules[stage] = module;
    // Reached only on success, so a refused hash is read from disk again for the next key that
    // names it.
    preloaded_stages.emplace(perm_hash, PreloadedStage{stage, compute, &program->info, module, runtime, fetch});
    return true;
}

} // namespace Vulkan
