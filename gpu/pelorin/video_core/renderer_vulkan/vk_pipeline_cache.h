// The pipeline cache: graphics and compute pipelines by key, created on first use of a key or
// recreated at start-up from the disk cache's records, over a program cache that resolves each
// key's stages and the shader compiler that program cache compiles with.
//
// Threads: the GPU command thread calls everything here but PrepareGraphicsPipeline, and is the
// only writer of the pipeline maps, the compute key and `sel`. Draw-preparation workers call
// PrepareGraphicsPipeline alone, each on its own selection; it creates nothing, and reads the
// program cache under its contract. The start-up preload runs in the constructor. Nothing is
// called back.
#pragma once

#include <memory>
#include <string>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_compile_counters.h"
#include "video_core/renderer_vulkan/vk_pipeline_keys.h"
#include "video_core/renderer_vulkan/vk_pipeline_profile.h"
#include "video_core/renderer_vulkan/vk_pipeline_selection.h"
#include "video_core/renderer_vulkan/vk_program_cache.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_shader_compiler.h"

namespace AmdGpu {
class Liverpool;
} // namespace AmdGpu

namespace Vulkan {

class ComputePipeline;
class GraphicsPipeline;
class Instance;
struct KeyRecord;
struct PreparedDraw;
class Scheduler;

class PipelineCache {
public:
    /// Compiles for `instance`'s device with `profile`; pipelines record on `scheduler` and take
    /// heap sets from a descriptor heap over its work semaphore. Draws read `liverpool`'s live
    /// registers and dispatches its current queue's compute registers; without one (tests of the
    /// shader side) the selection's `regs` and `cs_state` are the caller's to set. A failed Vulkan
    /// pipeline cache stops the process.
    PipelineCache(const Instance& instance, Scheduler& scheduler, const Shader::Profile& profile,
                  AmdGpu::Liverpool* liverpool = nullptr);
    ~PipelineCache();

    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    /// A draw-preparation worker's key refresh on its own selection (its register snapshot and
    /// PrepWorker): false for tessellated draws, which are never prepared, for draws that cannot
    /// be drawn, and when a stage had no compiled permutation yet. Creates nothing.
    bool PrepareGraphicsPipeline(PipelineSelection& worker_sel);

    /// The pipeline of the current draw, created on first use of its key; null when the draw must
    /// be skipped (its key cannot be built, or its pipeline failed once: that key is not tried
    /// again and logs nothing more). A Ready `prepared` draw that still holds for the live
    /// registers and whose pipeline exists is taken instead of refreshing the key; `used_prepared`
    /// then names it (else null).
    GraphicsPipeline* GetGraphicsPipeline(DrawIndirectParams params, const PreparedDraw* prepared = nullptr);

    /// The existing pipeline of a prepared draw, or null when the draw is not Ready, the register
    /// checksum moved, a stage's program address, hash or flat resource words differ from the
    /// live state, or its key has no pipeline yet. Rewrites the stage programs' Infos for the
    /// live registers (as a lookup would).
    GraphicsPipeline* TryPreparedPipeline(const PreparedDraw& prepared);

    /// The pipeline of the current dispatch, created on first use of its key; null when the
    /// dispatch must be skipped (its program cannot be read, or its pipeline failed once: that key
    /// is not tried again).
    ComputePipeline* GetComputePipeline();

    /// Resolves the current queue's compute program into entry 0 of the cache's selection and
    /// its permutation hash into `compute_key`. Needs the command processor.
    bool RefreshComputeKey();

    /// Whether the disk cache is on: KQ_PIPELINE_CACHE unset or beginning with '1', 't' or 'y'
    /// (read once). Any thread.
    static bool IsDiskCacheEnabled();

    const Instance& instance;
    Scheduler& scheduler;
    /// Null in tests of the shader side alone.
    AmdGpu::Liverpool* const liverpool;
    DescriptorHeap desc_heap;
    vk::UniquePipelineCache pipeline_cache;
    /// Read by the program cache and every pipeline made here, as they stand.
    Shader::Profile profile;
    PipelineCapabilities caps;
    ShaderCompiler compiler;
    ProgramCache programs;
    /// The command thread's selection.
    PipelineSelection sel{};
    ComputePipelineKey compute_key{};
    /// A null value marks a key whose pipeline failed.
    tsl::robin_map<ComputePipelineKey, std::unique_ptr<ComputePipeline>, ComputePipelineKey::Hash> compute_pipelines;
    struct GraphicsKeyHash {
        std::size_t operator()(const GraphicsPipelineKey& key) const noexcept { return key.Hash(); }
    };
    /// Compared as raw bytes. A null value marks a key whose pipeline failed. Its generation moves
    /// whenever entries may go (clear, erase, swap), so that a remembered entry knows it is stale;
    /// adding entries leaves every pipeline where it is.
    class GraphicsPipelineMap
        : public tsl::robin_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>, GraphicsKeyHash> {
        using Base = tsl::robin_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>, GraphicsKeyHash>;

    public:
        void clear() noexcept;
        size_type erase(const GraphicsPipelineKey& key);
        iterator erase(const_iterator pos);
        void swap(GraphicsPipelineMap& other);
        u64 Generation() const { return generation; }

    private:
        u64 generation = 0;
    };
    GraphicsPipelineMap graphics_pipelines;
    /// The prepared draw whose pipeline the last GetGraphicsPipeline returned, or null.
    const PreparedDraw* used_prepared = nullptr;
    /// Pipelines created (not preloaded) since start.
    u32 num_new_pipelines = 0;

    /// What the start-up preload did: key records seen and pipelines recreated, and shader
    /// modules it created (a module shared by equal permutations counts once).
    struct PreloadStats {
        u32 seen = 0;
        u32 loaded = 0;
        u32 modules = 0;
    };
    PreloadStats preload_stats{};

private:
    /// Opens the store and checks its profile record; preloads every stored pipeline when it
    /// matches, clears the folder when it does not. Every record is checked whole before any of
    /// it is used; a key whose records are missing or refused is counted stale, and the game
    /// compiles it again when it needs it. Runs from the constructor before the Vulkan pipeline
    /// cache exists.
    void WarmUp();
    /// Recreates the pipeline of one checked key record; false (the key is stale) when any of
    /// its records is missing or refused, or creation fails. `name` names the key file in logs.
    bool LoadGraphicsPipeline(KeyRecord& record, const std::string& name);
    bool LoadComputePipeline(const KeyRecord& record, const std::string& name);
    /// Loads the permutation of metadata record `perm_hash` into the program cache and entry
    /// `stage` of the selection.
    bool LoadPipelineStage(u64 perm_hash, u32 stage, bool compute_key_stage, const std::string& name);
    /// Empties the selection's infos, modules and fetch data, and resets its runtime infos.
    void ClearPreloadSelection();
    /// A permutation the running preload has loaded already, by metadata record: later keys
    /// sharing it take it from here instead of reading and checking its records again.
    struct PreloadedStage {
        u32 stage = 0;
        bool compute = false;
        const Shader::Info* info = nullptr;
        vk::ShaderModule module{};
        Shader::RuntimeInfo runtime{};
        std::optional<Shader::Gcn::FetchShaderData> fetch;
    };
    tsl::robin_map<u64, PreloadedStage> preloaded_stages;
    /// The key GetGraphicsPipeline looked up last and its entry, valid while the map's generation
    /// stands: a draw whose key is the same bytes skips the hash and the probe.
    struct LastPipeline {
        bool valid = false;
        u64 generation = 0;
        GraphicsPipelineKey key;
        GraphicsPipeline* pipeline = nullptr;
    };
    LastPipeline last_pipeline;
    /// The pipeline of an existing key, or null (also for a key whose pipeline failed): the last
    /// pipeline when the key is its bytes, else a probe, remembered as the last one.
    GraphicsPipeline* FindPipeline(const GraphicsPipelineKey& key);
};

} // namespace Vulkan
