// The pipeline cache's shader side: guest programs with their compiled permutations, the lookup
// through which every stage of every draw and dispatch is resolved, the stage binding with each
// stage's runtime information, the pipeline keys, module compilation and the shader dumps.
//
// Threads: the GPU command thread is the only writer of `program_cache`, of each program's module
// list, `last_used` and `info_template`, and the only thread that compiles; it takes
// `programs_mutex` exclusively only around those writes and reads without it. Draw-preparation
// workers only read, under `programs_mutex` shared, each with its own PipelineSelection (with its
// own register snapshot) and PrepWorker; they never compile. Key refreshes share nothing else but
// the motion-selection log and the null-table message counter, both safe for any thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <tsl/robin_map.h>

#include "common/small_vector.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/translate/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_compile_counters.h"
#include "video_core/renderer_vulkan/vk_pipeline_keys.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"

namespace AmdGpu {
class Liverpool;
struct ComputeProgram;
struct Regs;
struct ShaderProgram;
} // namespace AmdGpu

namespace Vulkan {

class ComputePipeline;
class GraphicsPipeline;
class Instance;
struct KeyRecord;
struct PreparedDraw;
class Scheduler;

/// One guest program and its compiled permutations. The program owns the modules of its list:
/// it destroys each on `device` when it goes (pipelines made from them keep no reference). Made
/// without a device it destroys none, for stand-in handles that no Vulkan call sees.
struct Program {
    struct Module {
        vk::ShaderModule module{};
        /// Empty (no Info) for a slot never filled: it never compares equal.
        Shader::StageSpecialization spec;
    };
    using ModuleList = SmallVector<Module, 8>;

    explicit Program(const Shader::Info& info_, vk::Device device_ = {}) : info{info_}, device{device_} {}
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    /// Stores `module` and `spec` at `perm_idx`, first growing the list with empty slots up to it.
    /// The slot must be empty or hold `module` already (a preload sharing the permutation's
    /// module): the program then owns it once.
    void InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec, size_t perm_idx);

    /// Filled by the first compilation; the command thread rewrites its program base, user data
    /// and flat buffer for every lookup.
    Shader::Info info;
    /// The index of an entry is its permutation index.
    ModuleList modules;
    /// The permutation the last successful command-thread search found.
    size_t last_used = 0;
    /// What draw-preparation workers copy instead of `info`, which the command thread rewrites.
    std::unique_ptr<Shader::Info> info_template;
    /// The inputs of the last command-thread search that found a permutation, and the index it
    /// found: a search whose inputs are equal bytes finds the same one. Kept only for programs
    /// whose specialization reads nothing else (no fetch subroutine, no tessellation constants);
    /// cleared whenever a slot of `modules` is written. Command thread.
    struct SearchMemo {
        bool valid = false;
        size_t index = 0;
        Shader::RuntimeInfo runtime_info{};
        /// The serial of the key memo's record `runtime_info` was taken from; 0 for none.
        u64 runtime_serial = 0;
        Shader::Backend::Bindings start{};
        VAddr pgm_base = 0;
        std::vector<u32> flat;
    };
    SearchMemo memo;
    /// Where the modules are destroyed; null for stand-ins.
    vk::Device device;
};

/// A draw-preparation worker's own state across draws (one per worker thread).
struct PrepWorker {
    struct Stage {
        const Program* program;
        u64 hash;
        Shader::HwStage hw_stage;
        VAddr pgm_base;
        /// The worker Info's flat resource-table words, valid until its next lookup of the
        /// program: a prepared draw copies them.
        std::span<const u32> flat;
    };

    /// The worker's own copy of each program's template, made on first use. Held by pointer so a
    /// rehash never moves an Info a returned lookup points at.
    tsl::robin_map<const Program*, std::unique_ptr<Shader::Info>> infos;
    /// Stages resolved for the current draw, in lookup order; a seventh throws std::bad_alloc.
    boost::container::static_vector<Stage, 6> stages;
    /// A stage of the current draw had no existing permutation (or its table walk faulted).
    bool failed = false;
};

struct DrawIndirectParams {
    u16 vertex_sgpr_offset = 0;
    u32 instance_sgpr_offset = 0;
    bool is_indirect = false;

    bool operator==(const DrawIndirectParams&) const = default;
};

/// What a selection's last key refresh decided from registers alone, with the register words it
/// read: a refresh whose words and device answers are equal takes these decisions instead of
/// decoding its registers again. Guest memory (program headers, resource tables, fetch
/// subroutines) is never memoised here. Belongs to one selection; the thread refreshing it.
struct KeyMemo {
    /// Register words compared; see KeyWordRanges in vk_pipeline_keys.cpp.
    static constexpr u32 NumWords = 201;

    /// The words of `regs` and the device answers equal the memo's: the front part holds. Else
    /// takes them and forgets every decision. Inside a refresh only.
    bool Holds(const AmdGpu::Regs& regs, u32 device_answers);

    std::array<u32, NumWords> words{};
    /// The capability and profile bits the decisions read.
    u32 answers = 0;
    bool valid = false;
    /// Set while a refresh whose words the memo holds runs: its runtime information may be taken.
    bool current = false;

    /// The key before its stages are bound, and what the rest of the refresh needs of it.
    GraphicsPipelineKey front;
    bool colour_disabled = false;
    bool has_depth = false;
    /// The registers allow object motion (the positions address is checked on every refresh).
    bool motion_registers = false;

    /// The key's bytes from `patch_control_points` on after a refresh whose stages gave this
    /// colour-output mask, attachment count and motion choice.
    bool tail_valid = false;
    u32 tail_mrt_mask = 0;
    u32 tail_attachments = 0;
    bool tail_motion = false;
    GraphicsPipelineKey tail;

    /// Runtime information of the fragment (0) and vertex (1) programs on their own hardware
    /// stages, each with the motion choice (and the vertex one with the draw parameters) it was
    /// built for.
    struct Runtime {
        bool valid = false;
        bool motion = false;
        /// New, and never 0, each time `info` is built: records with equal serials hold equal bytes.
        u64 serial = 0;
        Shader::RuntimeInfo info{};
    };
    std::array<Runtime, 2> runtime{};
    DrawIndirectParams vertex_params{};
};

/// Whether the two keys hold the same bytes (their operator==), compared in wide chunks without a
/// library call. With `wide` false, in 16-byte chunks whatever the processor has.
bool SameKeyBytes(const GraphicsPipelineKey& a, const GraphicsPipelineKey& b);
bool SameKeyBytes(const GraphicsPipelineKey& a, const GraphicsPipelineKey& b, bool wide);

/// Where the last readable program at `address` had its binary-info header (named by its leading
/// literal move) and how long it was: the next read of a program there asks for exactly those
/// bytes in one gathered read, and searches again when they say otherwise. Holds no guest bytes.
struct ProgramHeaderHint {
    VAddr address = 0;
    u64 named_offset = 0;
    u32 length = 0;
};

/// The working state of one pipeline lookup: the cache's own (command thread) or a worker's.
struct PipelineSelection {
    PipelineSelection() { graphics_key.Clear(); }

    /// The cache's: the command processor's live registers; a worker's: its own snapshot.
    const AmdGpu::Regs* regs = nullptr;
    /// The compute registers a compute stage's runtime information comes from; the cache points
    /// its own at the current queue's for every dispatch.
    const AmdGpu::ComputeProgram* cs_state = nullptr;
    /// Indexed by Shader::SwStage.
    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    /// For each entry of `runtime_infos`, the serial of the key-memo record it is a copy of, or 0:
    /// a refresh taking that record again leaves the entry as it is. Whatever else writes an
    /// entry sets its serial to 0.
    std::array<u64, 6> runtime_copies{};
    std::array<const Shader::Info*, 6> infos{};
    std::array<vk::ShaderModule, 6> modules{};
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    GraphicsPipelineKey graphics_key;
    /// The draw also writes object motion vectors.
    bool motion = false;
    DrawIndirectParams draw_indirect_params{};
    /// Null except in a worker's selection.
    PrepWorker* worker = nullptr;
    KeyMemo key_memo;
    /// Indexed by Shader::HwStage.
    std::array<ProgramHeaderHint, Shader::NumHwStages> header_hints{};
    /// The program the stage's last command-thread lookup found, with the hash and program-map
    /// generation it was found by: a lookup of the same hash in the same generation takes it
    /// without a probe. Indexed by Shader::HwStage.
    struct FoundProgram {
        u64 hash = 0;
        /// 0 matches no map.
        u64 generation = 0;
        Program* program = nullptr;
    };
    std::array<FoundProgram, Shader::NumHwStages> found_programs{};
};

/// What a stage lookup yields; all empty (null Info and module, hash 0) when a worker could not
/// resolve the stage.
struct ProgramLookup {
    const Shader::Info* info = nullptr;
    vk::ShaderModule module{};
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    /// HashCombine(program hash, permutation index).
    u64 hash = 0;
};

/// The register block of a graphics hardware stage; Compute stops the process.
const AmdGpu::ShaderProgram& GraphicsProgramOf(const AmdGpu::Regs& regs, Shader::HwStage stage);

/// What the stage binding and the keys ask of the device. Taken from the instance at construction;
/// a plain record, so that another device's answers can stand in for it.
struct PipelineCapabilities {
    bool tessellation_shader = false;
    bool geometry_shader = false;
    bool vertex_input_dynamic_state = false;
    bool depth_clip_control = false;
    /// Colour and depth sample counts may differ (AMD or NVIDIA mixed samples).
    bool mixed_depth_samples = false;
    /// Colour targets may differ among themselves (AMD mixed attachment samples).
    bool mixed_any_samples = false;
    // What creating a graphics pipeline bakes or leaves dynamic.
    bool dynamic_color_write_mask = false;
    bool depth_bounds = false;
    bool logic_op = false;
    bool depth_clip_enable = false;
    bool provoking_vertex = false;
    /// Subgroups of 64 may be required (subgroup size control with a maximum of at least 64).
    bool subgroup_size_64 = false;
    /// The stages that accept a required subgroup size.
    vk::ShaderStageFlags required_subgroup_size_stages{};

    static PipelineCapabilities Of(const Instance& instance);
};

/// The instance's answers the shader profile is made of. A plain record, so that another
/// device's answers can stand in for it.
struct DeviceAnswers {
    u32 max_viewport_width = 0;
    u32 max_viewport_height = 0;
    u32 max_shared_memory_size = 0;
    u32 subgroup_size = 0;
    vk::DriverId driver_id{};
    vk::DeviceSize min_storage_buffer_offset_alignment = 0;
    /// The float-control properties.
    vk::PhysicalDeviceVulkan12Properties vk12_props{};
    bool shader_int8 = false;
    bool shader_int16 = false;
    bool shader_int64 = false;
    bool shader_float16 = false;
    bool shader_float64 = false;
    bool image_load_store_lod = false;
    bool amd_gcn_shader = false;
    bool amd_shader_trinary_minmax = false;
    bool buffer_fp32_atomic_min_max = false;
    bool image_fp32_atomic_min_max = false;
    bool buffer_int64_atomics = false;
    bool shared_int64_atomics = false;
    bool workgroup_explicit_memory_layout = false;
    bool amd_shader_explicit_vertex_parameter = false;
    bool fragment_shader_barycentric = false;
    bool shader_subgroup_clock = false;
    bool shader_stencil_export = false;

    static DeviceAnswers Of(const Instance& instance);
};

/// The shader profile every compilation receives, from the device's answers. `interp_int_fix` is
/// the value of KQ_INTERP_INT_FIX, null when unset. Pure; any thread.
Shader::Profile MakeProfile(const DeviceAnswers& device, u32 sparse_page_shift, const char* interp_int_fix);

class PipelineCache {
public:
    /// MakeProfile for `instance`, with KQ_INTERP_INT_FIX read once per process.
    static Shader::Profile BuildProfile(const Instance& instance, u32 sparse_page_shift);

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

    /// Builds the draw's graphics key into `sel.graphics_key` from `sel.regs`, binding its stages
    /// on the way and deciding whether it writes object motion vectors. False when the draw
    /// cannot be drawn (its stages cannot be bound): the caller skips it. Command thread on the
    /// cache's selection, or a draw-preparation worker on its own.
    bool RefreshGraphicsKey(PipelineSelection& sel);

    /// A draw-preparation worker's key refresh on its own selection (its register snapshot and
    /// PrepWorker): false for tessellated draws, which are never prepared, for draws that cannot
    /// be drawn, and when a stage had no compiled permutation yet. Creates nothing.
    bool PrepareGraphicsPipeline(PipelineSelection& worker_sel);

    /// The pipeline of the current draw, created on first use of its key; null when the draw must
    /// be skipped (its key cannot be built, or its pipeline failed once: that key is not tried
    /// again and logs nothing more). A Ready `prepared` draw that still holds for the live
    /// registers and whose pipeline exists is taken instead of refreshing the key; `used_prepared`
    /// then names it (else null). Command thread.
    GraphicsPipeline* GetGraphicsPipeline(DrawIndirectParams params, const PreparedDraw* prepared = nullptr);

    /// The existing pipeline of a prepared draw, or null when the draw is not Ready, the register
    /// checksum moved, a stage's program address, hash or flat resource words differ from the
    /// live state, or its key has no pipeline yet. Rewrites the stage programs' Infos for the
    /// live registers (as a lookup would). Command thread.
    GraphicsPipeline* TryPreparedPipeline(const PreparedDraw& prepared);

    /// The pipeline of the current dispatch, created on first use of its key; null when the
    /// dispatch must be skipped (its program cannot be read, or its pipeline failed once: that key
    /// is not tried again). Command thread.
    ComputePipeline* GetComputePipeline();

    /// Resolves the current queue's compute program into entry 0 of the cache's selection and
    /// its permutation hash into `compute_key`. Needs the command processor. Command thread.
    bool RefreshComputeKey();

    /// Binds the stages of the configuration `stage_enable` selects, in their order, with binding
    /// counters shared across them, and checks the vertex fetch. Fills the selection's infos,
    /// modules and fetch data and the key's stage hashes, `mrt_mask`, `num_color_attachments` and
    /// vertex formats. False (with a warning where the device or the set-up is unsupported) when
    /// the draw must be skipped. Same threads as RefreshGraphicsKey.
    bool RefreshGraphicsStages(PipelineSelection& sel);

    /// Fills `sel.runtime_infos[sw_stage]` for a program on `hw_stage` from the selection's
    /// registers (compute: from `sel.cs_state`) and returns it. Graphics fragment information
    /// takes the key's colour buffers as they stand. Inside a key refresh whose register words
    /// the selection's memo holds, fragment and vertex information comes from the memo.
    Shader::RuntimeInfo& BuildRuntimeInfo(PipelineSelection& sel, Shader::HwStage hw_stage, Shader::SwStage sw_stage);

    /// Resolves one stage of the draw or dispatch: builds its runtime information, finds or
    /// creates the program of `params.hash`, finds the permutation whose specialization equals
    /// the draw's or (command thread only) compiles a new one, and advances `binding` past the
    /// stage's resources. Guest words of `params.code` are read (through the backing) only when a
    /// compilation needs them.
    ProgramLookup GetProgram(PipelineSelection& sel, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                             const Shader::ShaderParams& params, Shader::Backend::Bindings& binding);

    /// Translates and emits one permutation of the program at `code` (guest words) into a module
    /// named after it: fills `info`, may amend `runtime_info`, advances `binding`. Adds its time
    /// and one count to the compile counters, also when an exception passes. Command thread.
    vk::ShaderModule CompileModule(Shader::Info& info, Shader::RuntimeInfo& runtime_info, std::span<const u32> code,
                                   u64 perm_idx, Shader::Backend::Bindings& binding);

    /// With KQ_DUMP_SHADERS on, writes `code` to "<shader dir>/dumps/<name>_<perm>.<extension>".
    /// Never stops the process: the first failure is reported, later ones are silent, and the
    /// game goes on. Symbolic links are never followed. Any thread.
    static void DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage, u64 perm_idx,
                           std::string_view extension);

    /// "vs_0x00000000000000ab_2", or "vs_0x00000000000000ab" without a permutation index.
    static std::string GetShaderName(Shader::HwStage stage, u64 hash, std::optional<u64> perm_idx = std::nullopt);

    const Instance& instance;
    Scheduler& scheduler;
    /// Null in tests of the shader side alone.
    AmdGpu::Liverpool* const liverpool;
    DescriptorHeap desc_heap;
    vk::UniquePipelineCache pipeline_cache;
    Shader::Profile profile;
    PipelineCapabilities caps;
    /// Reused by every compilation.
    Shader::Pools pools;
    /// Programs by hash, each held by pointer: adding one moves no other. Its generation moves
    /// whenever entries may go (clear, erase, swap) and differs from every other map's, so that a
    /// remembered program knows it is stale.
    class ProgramMap : public tsl::robin_map<u64, std::unique_ptr<Program>> {
        using Base = tsl::robin_map<u64, std::unique_ptr<Program>>;

    public:
        ProgramMap();
        ProgramMap(const ProgramMap&) = delete;
        ProgramMap& operator=(const ProgramMap&) = delete;
        ProgramMap& operator=(ProgramMap&&) = delete;
        void clear() noexcept;
        size_type erase(u64 hash);
        iterator erase(const_iterator pos);
        void swap(ProgramMap& other);
        u64 Generation() const { return generation; }

    private:
        u64 generation;
    };
    ProgramMap program_cache;
    std::shared_mutex programs_mutex;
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

    /// Whether the disk cache is on: KQ_PIPELINE_CACHE unset or beginning with '1', 't' or 'y'
    /// (read once).
    static bool IsDiskCacheEnabled();

private:
    /// Opens the store and checks its profile record; preloads every stored pipeline when it
    /// matches, clears the folder when it does not. Runs from the constructor before the Vulkan
    /// pipeline cache exists.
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
    /// The SPIR-V hash of the module CompileModule made last, for its metadata record.
    u64 last_spirv_hash = 0;

    /// BuildRuntimeInfo, also giving the serial of the memo record the information was taken
    /// from (0 when decoded outside the memo).
    Shader::RuntimeInfo& BuildRuntimeInfo(PipelineSelection& sel, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                                          u64& serial);
    /// BuildRuntimeInfo without the memo.
    Shader::RuntimeInfo& DecodeRuntimeInfo(PipelineSelection& sel, Shader::HwStage hw_stage, Shader::SwStage sw_stage);
    /// Decodes the information of memo record `slot` (0 fragment, 1 vertex) again and keeps it
    /// under a new serial.
    Shader::RuntimeInfo& RememberRuntimeInfo(PipelineSelection& sel, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                                             u32 slot, u64& serial);

    /// The fragment and vertex programs' lookup parameters, read together.
    struct HintedPrograms {
        Shader::ShaderParams fragment;
        Shader::ShaderParams vertex;
    };
    /// Both programs' parameters when the draw binds the vertex and fragment stages alone and each
    /// header is where the selection's hint for its stage says, in one gathered read; nullopt
    /// leaves each stage to read its own.
    static std::optional<HintedPrograms> ReadHintedPrograms(const PipelineSelection& sel);
    /// RefreshGraphicsStages with both headers already read when `hinted` holds them.
    bool BindGraphicsStages(PipelineSelection& sel, const std::optional<HintedPrograms>& hinted);

    enum class StageBound { Bound, Absent, Unreadable };
    /// Looks up the program of one stage for RefreshGraphicsStages: Absent when the stage is not
    /// enabled or has no program, Unreadable (warned) when its program cannot be read. With `read`,
    /// the program's parameters as its header was just read (the stage is enabled and has one).
    StageBound BindStage(PipelineSelection& sel, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                         Shader::Backend::Bindings& binding, const Shader::ShaderParams* read = nullptr);
    /// BindStage of an enabled stage whose header is read here.
    StageBound ReadAndBindStage(PipelineSelection& sel, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                                Shader::Backend::Bindings& binding);
    /// Fills the key's vertex formats and refuses null vertex-buffer tables.
    bool CheckVertexFetch(PipelineSelection& sel);
    /// The lookup parameters of the program at `address`, or nullopt (with a warning, rate
    /// limited) when its binary-info block or its words are not readable. With a `hint`, its
    /// header is first read where the hint says, and the hint is kept up to date.
    static std::optional<Shader::ShaderParams> ReadableProgram(VAddr address, std::span<const u32, 16> user_data,
                                                               Shader::HwStage stage,
                                                               ProgramHeaderHint* hint = nullptr);

    /// What a stage lookup found, its fetch data aside; all empty when a worker could not resolve
    /// the stage.
    struct StageFound {
        const Shader::Info* info = nullptr;
        vk::ShaderModule module{};
        u64 hash = 0;
    };
    /// GetProgram, with the permutation's fetch data put into `fetch` when it has any (else
    /// `fetch` is left as it is).
    StageFound LookupProgram(PipelineSelection& sel, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                             const Shader::ShaderParams& params, Shader::Backend::Bindings& binding,
                             std::optional<Shader::Gcn::FetchShaderData>& fetch);
    StageFound WorkerLookup(PrepWorker& worker, const Shader::RuntimeInfo& runtime_info, Shader::HwStage hw_stage,
                            const Shader::ShaderParams& params, Shader::Backend::Bindings& binding,
                            std::optional<Shader::Gcn::FetchShaderData>& fetch);
    StageFound CreateProgram(const Shader::RuntimeInfo& runtime_info, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                             const Shader::ShaderParams& params, Shader::Backend::Bindings& binding,
                             std::optional<Shader::Gcn::FetchShaderData>& fetch);
    /// `runtime_serial` is BuildRuntimeInfo's for `runtime_info`.
    StageFound FindPermutation(Program& program, const Shader::RuntimeInfo& runtime_info, u64 runtime_serial,
                               Shader::HwStage hw_stage, Shader::SwStage sw_stage, const Shader::ShaderParams& params,
                               Shader::Backend::Bindings& binding, std::optional<Shader::Gcn::FetchShaderData>& fetch);
    /// The search of FindPermutation when its memo does not hold, compiling a new permutation
    /// when none matches.
    StageFound SearchPermutation(Program& program, const Shader::RuntimeInfo& runtime_info, u64 runtime_serial,
                                 Shader::HwStage hw_stage, Shader::SwStage sw_stage, const Shader::ShaderParams& params,
                                 Shader::Backend::Bindings& binding, std::optional<Shader::Gcn::FetchShaderData>& fetch);
    /// The first permutation index from `first` whose records the disk cache does not hold.
    static u64 FreePermutation(u64 program_hash, u64 first);
};

} // namespace Vulkan
