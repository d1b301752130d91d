// The program cache: stage binding (which hardware stage plays which logical stage in a draw), the
// lookup of each stage's program and permutation, the vertex-fetch checks and the runtime
// information of every stage.
#include "video_core/renderer_vulkan/vk_program_cache.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "common/hash.h"
#include "runtime_gpu_services.h"
#include "shader_recompiler/frontend/translate/fetch_shader.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_pipeline_copy.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/vk_shader_compiler.h"

namespace Vulkan {

namespace {

using Shader::HwStage;
using Shader::SwStage;

// The stage arrays of a selection (infos, modules, hashes, runtime records) are indexed by the
// logical stage through this cast.
constexpr u32 Index(SwStage stage) {
    return static_cast<u32>(stage);
}

// One hardware stage and the logical role it plays. The same role moves with the configuration:
// the logical vertex stage runs on Vertex, Local or Export hardware.
struct StageBinding {
    HwStage hw;
    SwStage sw;
};

/// A stage configuration: the stages bound after the fragment stage, in this order, and what the
/// device must offer for it.
struct StageConfiguration {
    // Compared as a whole with the raw stage-enable register, so a combination of enable bits not
    // listed in the table is refused rather than matched in part.
    AmdGpu::VgtStages value;
    std::array<StageBinding, 4> stages;
    // Entries of `stages` from this index on are zero-filled padding and must not be bound.
    u32 num_stages;
    bool needs_tessellation;
    bool needs_geometry;
};

// The order inside an entry matters twice. Hull stands before Local because the local stage's
// runtime information reads the tessellation constants through the control stage's Info. The
// binding counters also run on from stage to stage, so another order would give the shaders other
// binding numbers.
constexpr std::array<StageConfiguration, 4> StageConfigurations{{
    {AmdGpu::VgtStages::Vs, {{{HwStage::Vertex, SwStage::Vertex}}}, 1, false, false},
    {AmdGpu::VgtStages::LsHs,
     {{{HwStage::Hull, SwStage::TessellationControl},
       {HwStage::Vertex, SwStage::TessellationEval},
       {HwStage::Local, SwStage::Vertex}}},
     3,
     true,
     false},
    {AmdGpu::VgtStages::EsGs, {{{HwStage::Export, SwStage::Vertex}, {HwStage::Geometry, SwStage::Geometry}}}, 2, false, true},
    {AmdGpu::VgtStages::LsHsEsGs,
     {{{HwStage::Hull, SwStage::TessellationControl},
       {HwStage::Export, SwStage::TessellationEval},
       {HwStage::Local, SwStage::Vertex},
       {HwStage::Geometry, SwStage::Geometry}}},
     4,
     true,
     true},
}};
// BindGraphicsStages takes entry 0 for a vertex-only draw without searching, so that entry has to
// stay first.
static_assert(StageConfigurations[0].value == AmdGpu::VgtStages::Vs);

// Runtime information is copied byte by byte and compared with memcmp, which needs a type without
// owning members.
static_assert(std::is_trivially_copyable_v<Shader::RuntimeInfo>);

/// The last serial given to a key memo's runtime record, by any selection on any thread.
std::atomic<u64> runtime_serials{0};

/// True for the first `limit` calls in the process; messages a game can repeat every draw use it.
bool WithinLimit(std::atomic<u64>& count, u64 limit) {
    // fetch_add returns the count before the addition: with a limit of 5, the first five calls see
    // 0 to 4 and pass. Relaxed order is enough because the counter guards no other data.
    return count.fetch_add(1, std::memory_order_relaxed) < limit;
}

// Packs the enabled output vectors without gaps and returns how many there are, at most three.
// Slots depend on what is enabled: with the misc vector and the first distance vector off,
// distances 4 to 7 land in slot 0.
u32 MapOutputs(Shader::OutputMap& outputs, const AmdGpu::VsOutputControl& ctl) {
    using Shader::Output;
    u32 num_outputs = 0;
    // Two flags can ask for the same component. The edge flag then wins over the GS cut flag, and
    // the kill flag over the render target index.
    if (ctl.vs_out_misc_enable) {
        outputs[num_outputs++] = {
            ctl.use_vtx_point_size ? Output::PointSize : Output::None,
            ctl.use_vtx_edge_flag ? Output::EdgeFlag : (ctl.use_vtx_gs_cut_flag ? Output::GsCutFlag : Output::None),
            ctl.use_vtx_kill_flag ? Output::KillFlag
                                  : (ctl.use_vtx_render_target_idx ? Output::RenderTargetIndex : Output::None),
            ctl.use_vtx_viewport_idx ? Output::ViewportIndex : Output::None,
        };
    }
    // Fills the next free slot with four distances starting at `first`. For first = 4 and k = 1
    // the tested bit is 1 << 5 and the output is ClipDist0 + 5, which relies on the distance
    // enumerators being consecutive.
    const auto distances = [&](u32 first) {
        auto& group = outputs[num_outputs++];
        for (u32 k = 0; k < 4; ++k) {
            const u32 bit = 1u << (first + k);
            // A distance enabled for both clipping and culling is mapped as a clip distance.
            if (ctl.clip_distance_enable & bit) {
                group[k] = static_cast<Output>(static_cast<u32>(Output::ClipDist0) + first + k);
            } else if (ctl.cull_distance_enable & bit) {
                group[k] = static_cast<Output>(static_cast<u32>(Output::CullDist0) + first + k);
            } else {
                group[k] = Output::None;
            }
        }
    };
    if (ctl.vs_out_ccdist0_enable) {
        distances(0);
    }
    if (ctl.vs_out_ccdist1_enable) {
        distances(4);
    }
    // Slots from this count on are left as the caller had them, so readers must stop at the
    // returned number.
    return num_outputs;
}

/// Whether the fragment stage discards what the emulated clip distances cut (before the profile's
/// own condition).
bool EmulatesClipDistances(const AmdGpu::Regs& regs) {
    // The answer depends on four register facts. Without user planes, clip distances must be
    // enabled and the local stage off. With user planes, an absent geometry stage is enough, and
    // enabled clip distances also accept an absent local stage.
    const bool user_planes = regs.clipper_control.user_clip_plane_enable != 0;
    const bool clip_enables = regs.vs_output_control.clip_distance_enable != 0;
    const bool no_local = regs.stage_enable.ls_en == 0;
    const bool no_geometry = regs.stage_enable.gs_en == 0;
    if (!user_planes) {
        return clip_enables && no_local;
    }
    return clip_enables ? (no_geometry || no_local) : no_geometry;
}

// A blend factor that names the second source colour makes the fragment stage export two colours
// for one target. Disabled blending ignores its factors, so they must not be looked at then.
bool IsDualSource(const AmdGpu::BlendControl& blend) {
    using LiverpoolToVK::IsDualSourceBlendFactor;
    if (!blend.enable) {
        return false;
    }
    const bool color = IsDualSourceBlendFactor(blend.color_dst_factor) || IsDualSourceBlendFactor(blend.color_src_factor);
    // Without separate alpha blending the alpha factors are not in effect; stale values in them
    // must not switch dual-source output on.
    const bool alpha = blend.separate_alpha_blend &&
                       (IsDualSourceBlendFactor(blend.alpha_dst_factor) || IsDualSourceBlendFactor(blend.alpha_src_factor));
    return color || alpha;
}

// Gives the geometry stage its input primitive when a tessellator feeds it. Winding does not
// matter here, so both triangle topologies give a triangle list.
AmdGpu::PrimitiveType PrimitiveOfTopology(AmdGpu::TessellationTopology topology) {
    switch (topology) {
    case AmdGpu::TessellationTopology::Point:
        return AmdGpu::PrimitiveType::PointList;
    case AmdGpu::TessellationTopology::Line:
        return AmdGpu::PrimitiveType::LineList;
    case AmdGpu::TessellationTopology::TriangleCw:
    case AmdGpu::TessellationTopology::TriangleCcw:
        return AmdGpu::PrimitiveType::TriangleList;
    }
    // Refused by the stage binding before any stage is bound.
    return AmdGpu::PrimitiveType::None;
}

// The highest topology value let through when tessellation feeds a geometry stage. Raise it
// together with the cases of PrimitiveOfTopology, or the geometry stage gets no input primitive.
constexpr u32 MaxTessellationTopology = 3;

/// Where each graphics hardware stage's register block sits, by Shader::HwStage.
constexpr std::array<std::size_t, 6> ProgramOffsets{
    offsetof(AmdGpu::Regs, ps_program), offsetof(AmdGpu::Regs, vs_program), offsetof(AmdGpu::Regs, gs_program),
    offsetof(AmdGpu::Regs, es_program), offsetof(AmdGpu::Regs, hs_program), offsetof(AmdGpu::Regs, ls_program),
};

/// GraphicsProgramOf for the stage binding, which never asks for the compute stage.
const AmdGpu::ShaderProgram& ProgramAt(const AmdGpu::Regs& regs, HwStage stage) {
    // A table load replaces the switch of GraphicsProgramOf. The offsets must stay in the order of
    // the HwStage values, and a stage outside the table would read past its six entries.
    return *reinterpret_cast<const AmdGpu::ShaderProgram*>(reinterpret_cast<const u8*>(&regs) +
                                                           ProgramOffsets[static_cast<u32>(stage)]);
}

// A template because graphics and compute settings are different types with the same field names.
// The VGPR counts are left at zero for the caller to fill in, as the two kinds get them
// differently.
template <typename Settings>
Shader::RuntimeInfo::Properties FloatModes(const Settings& settings) {
    Shader::RuntimeInfo::Properties props{};
    props.fp_denorm_mode32 = static_cast<u32>(settings.fp_denorm_mode32.Value());
    props.fp_denorm_mode16_64 = static_cast<u32>(settings.fp_denorm_mode64.Value());
    props.fp_round_mode32 = static_cast<u32>(settings.fp_round_mode32.Value());
    props.fp_round_mode16_64 = static_cast<u32>(settings.fp_round_mode64.Value());
    props.num_user_data = settings.num_user_regs;
    props.dx10_clamp = settings.dx10_clamp;
    props.scratch_enable = settings.scratch_en;
    return props;
}

/// Puts the permutation's fetch data into `fetch` when it has any.
void TakeFetch(const Shader::StageSpecialization& spec, std::optional<Shader::Gcn::FetchShaderData>& fetch) {
    // With a size of zero `fetch` is left alone, not cleared, so a stage without a fetch
    // subroutine does not wipe what another stage of the draw delivered. The caller has to reset
    // it before the first stage.
    if (spec.fetch_shader_data.size != 0) {
        fetch = spec.fetch_shader_data;
    }
}

/// Queues the metadata record of a new permutation unless its file exists already.
void RegisterPermutation(const Shader::Info& info, const Shader::StageSpecialization& spec, u64 perm_hash, u64 perm_idx,
                         u64 spirv_hash) {
    // The record is filed under the combined program and permutation hash, the same value
    // FreePermutation tests when it looks for an unused index.
    if (!IsShaderMetaStored(perm_hash)) {
        RegisterShaderMeta(info, spec, perm_hash, perm_idx, spirv_hash);
    }
}

/// Whether the specialization of `info` is made of its runtime information, binding start, program
/// base and flat words alone: a fetch subroutine or tessellation constants are read from guest
/// memory, which only building the specialization reads again.
bool SpecializationFromWords(const Shader::Info& info) {
    // The fetch subroutine's code can change while each word compared by the memo stays equal, so
    // such a vertex program has to build its specialization on every lookup.
    if (info.sw_stage == SwStage::Vertex && info.has_fetch_shader) {
        return false;
    }
    // A negative offset means that the program has no tessellation constant buffer to read; such a
    // tessellation stage can still use the memo.
    const bool tessellation = info.sw_stage == SwStage::TessellationControl || info.sw_stage == SwStage::TessellationEval;
    return !(tessellation && info.tess_consts_dword_offset >= 0);
}

/// Whether a search of `info` with `runtime_info` (of key-memo record `runtime_serial`, or 0) and
/// `start` has the inputs `memo` holds. Equal serials stand for equal runtime information.
[[gnu::always_inline]] inline bool MemoHolds(const Program::SearchMemo& memo, const Shader::Info& info,
                                             const Shader::RuntimeInfo& runtime_info, u64 runtime_serial,
                                             const Shader::Backend::Bindings& start) {
    // When the Info has a snapshot, its flat words and program base stand in for the members. Both
    // must come from the same source, or the comparison would mix two states.
    const Shader::Info::UdSnapshot* const snapshot = info.Snapshot();
    const std::span<const u32> flat = snapshot ? std::span<const u32>{snapshot->flat, snapshot->flat_size}
                                               : std::span<const u32>{info.flattened_ud_buf};
    const VAddr base = snapshot ? snapshot->pgm_base : info.pgm_base;
    // The cheap tests come first, and the size test must precede SameWords, which reads
    // flat.size() words from both buffers. A serial of 0 means that no record exists, so it proves
    // nothing and the bytes are compared. Differing bytes only cost a full search.
    return memo.start == start && memo.pgm_base == base && memo.flat.size() == flat.size() &&
           ((runtime_serial != 0 && memo.runtime_serial == runtime_serial) ||
            std::memcmp(&memo.runtime_info, &runtime_info, sizeof(runtime_info)) == 0) &&
           SameWords(memo.flat.data(), flat.data(), flat.size());
}

/// Refreshes the flat buffer with the thread's fault recovery armed, so that a walker read of an
/// unreadable table page abandons the refresh instead of stopping the process. Only the walker
/// can fault in here, and it runs last with nothing to destroy: a jump back leaves the resized
/// flat buffer valid (its contents are not used). Nothing that owns memory is built while armed.
[[gnu::noinline]] bool RefreshFlatBufGuarded(Shader::Info& info) {
    // The jump buffer lives in this stack frame, so the recovery pointer may refer to it only
    // until the function returns.
    kq_jmp_buf point;
    // setjmp returns 0 when it is called directly and a nonzero value when a fault jumps back
    // here, so this branch is the failure path.
    if (kq_setjmp(&point) != 0) {
        return false; // the runtime disarmed the recovery before jumping here
    }
    runtime_fault_recover = &point;
    info.RefreshFlatBuf();
    // Disarmed before returning: a later fault would otherwise jump into a frame that no longer
    // exists.
    runtime_fault_recover = nullptr;
    return true;
}

} // namespace

// Returns a reference into `regs`, so it lives as long as the register block and follows later
// register writes. Compute has its own registers and ends in the unreachable branch.
const AmdGpu::ShaderProgram& GraphicsProgramOf(const AmdGpu::Regs& regs, HwStage stage) {
    switch (stage) {
    case HwStage::Fragment:
        return regs.ps_program;
    case HwStage::Vertex:
        return regs.vs_program;
    case HwStage::Geometry:
        return regs.gs_program;
    case HwStage::Export:
        return regs.es_program;
    case HwStage::Hull:
        return regs.hs_program;
    case HwStage::Local:
        return regs.ls_program;
    case HwStage::Compute:
        break;
    }
    UNREACHABLE_MSG("Hardware stage {} has no graphics program", stage);
}

// The program owns its shader modules and destroys them with the device it was built with. Nothing
// on the GPU may still need them at this point.
Program::~Program() {
    // A program built without a device has nothing to destroy its modules with.
    if (!device) {
        return;
    }
    for (const Module& entry : modules) {
        // Slots can be empty when permutation indexes were skipped, see InsertPermut.
        if (entry.module) {
            device.destroyShaderModule(entry.module);
        }
    }
}

// Stores a permutation at a given index, not at the end of the list. For index 2 in an empty list,
// three slots are made and slots 0 and 1 stay empty. References to entries should not be kept
// across this call, since growing the list can move them.
void Program::InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& spec, size_t perm_idx) {
    while (modules.size() <= perm_idx) {
        modules.emplace_back();
    }
    // Overwriting another module would lose the handle that the destructor has to free. Storing
    // the same module again is allowed.
    ASSERT_MSG(!modules[perm_idx].module || modules[perm_idx].module == module,
               "Permutation {} of shader {:#x} already holds another module", perm_idx, info.pgm_hash);
    modules[perm_idx].module = module;
    modules[perm_idx].spec = std::move(spec);
    // The memo points at a permutation by index, and the specialization at that index may just
    // have been replaced.
    memo.valid = false;
}

namespace {

/// The last generation given to a program map, by any map: never 0.
std::atomic<u64> program_map_generations{0};

// fetch_add returns the old value, so the first generation is 1. One counter serves all maps,
// which keeps a generation from ever naming two different map states.
u64 NewProgramMapGeneration() {
    return program_map_generations.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace

// Selections keep plain pointers to programs they found, together with the generation of the map.
// Operations that can remove or exchange programs take a new generation, which makes those
// pointers count as stale. Insertion needs none, because the programs are held by unique_ptr and
// do not move.
ProgramMap::ProgramMap() : generation{NewProgramMapGeneration()} {}

void ProgramMap::clear() noexcept {
    generation = NewProgramMapGeneration();
    Base::clear();
}

// The generation changes even when the hash is not found; the only cost is that selections look
// their programs up once more.
ProgramMap::size_type ProgramMap::erase(u64 hash) {
    generation = NewProgramMapGeneration();
    return Base::erase(hash);
}

ProgramMap::iterator ProgramMap::erase(const_iterator pos) {
    generation = NewProgramMapGeneration();
    return Base::erase(pos);
}

// Both maps change their contents, so both need a new generation. Exchanging the numbers along
// with the contents would let a remembered pointer match the wrong map.
void ProgramMap::swap(ProgramMap& other) {
    generation = NewProgramMapGeneration();
    other.generation = NewProgramMapGeneration();
    Base::swap(other);
}

ProgramCache::ProgramCache(const Shader::Profile& profile_, const PipelineCapabilities& caps_,
                           ShaderCompiler& compiler_)
    : profile{profile_}, caps{caps_}, compiler{compiler_} {}

vk::Device ProgramCache::ModuleDevice() const {
    return compiler.Device();
}

// Returns null on a miss. No lock is taken, so the caller must make sure that no other thread
// changes the map meanwhile.
Program* ProgramCache::Find(u64 hash) {
    const auto it = programs.find(hash);
    return it != programs.end() ? it.value().get() : nullptr;
}

// Takes over a finished program, which must not be in the map yet. The returned reference stays
// valid while the entry exists, because the map holds the program through its unique_ptr.
Program& ProgramCache::Adopt(u64 hash, std::unique_ptr<Program> program) {
    // Taken before the move below empties the pointer.
    Program& adopted = *program;
    std::unique_lock lock{programs_mutex};
    const bool inserted = programs.emplace(hash, std::move(program)).second;
    ASSERT_MSG(inserted, "Shader {:#x} is in the program cache already", hash);
    return adopted;
}

void ProgramCache::InsertPermutation(Program& program, vk::ShaderModule module, Shader::StageSpecialization&& spec,
                                     size_t perm_idx) {
    // The exclusive side of the lock that WorkerLookup holds shared while it walks the module
    // list.
    std::unique_lock lock{programs_mutex};
    program.InsertPermut(module, std::move(spec), perm_idx);
}

// Turns a program address into code words, user data and hash, or nothing when the guest memory
// cannot be read. The code span points straight into guest memory and is not a copy. A hint from
// an earlier search lets the header be read at its known place without searching again.
std::optional<Shader::ShaderParams> ProgramCache::ReadableProgram(VAddr address, std::span<const u32, 16> user_data,
                                                                   HwStage stage, ProgramHeaderHint* hint) {
    const auto* code = reinterpret_cast<const u32*>(address);
    // A hint counts only for the address it was made for. If the header no longer reads as
    // expected, the hint is dropped and the full search below decides.
    if (hint != nullptr && hint->address == address) {
        if (const auto binary = AmdGpu::TryBinaryInfoAt(code, hint->named_offset, hint->length)) {
            // Lengths are in bytes and the span counts words: 256 bytes give 64 words.
            return Shader::ShaderParams{user_data, std::span<const u32>{code, hint->length / 4}, binary->shader_hash};
        }
        *hint = {};
    }
    u64 named_offset = 0;
    const std::optional<AmdGpu::BinaryInfo> binary = AmdGpu::TrySearchBinaryInfo(code, &named_offset);
    const u32 length = binary ? binary->length.Value() : 0;
    // A length below 4 would give an empty program. The whole range is tested, since the header
    // being readable says nothing about the code's other pages.
    if (binary && length >= 4 && AmdGpu::IsGuestReadable(address, length)) {
        // An offset of 0 cannot serve as a hint, so such a program is searched for on each read.
        if (hint != nullptr && named_offset != 0) {
            *hint = {address, named_offset, length};
        }
        return Shader::ShaderParams{user_data, std::span<const u32>{code, length / 4}, binary->shader_hash};
    }
    // One counter serves all stages: after 16 messages in total the function fails silently.
    static std::atomic<u64> reported{0};
    if (WithinLimit(reported, 16)) {
        LOG_WARNING(Render_Vulkan, "{} program at {:#x} is not readable ({}), skipping the draw",
                    Shader::HwStageShortName(stage), address, binary ? "its words" : "no binary info");
    }
    return std::nullopt;
}

ProgramLookup ProgramCache::GetProgram(PipelineSelection& selection, HwStage hw_stage, SwStage sw_stage,
                                        const Shader::ShaderParams& params, Shader::Backend::Bindings& binding) {
    ProgramLookup lookup;
    // `binding` goes in as this stage's first binding numbers and comes out advanced, ready for
    // the next stage.
    const StageFound found = LookupProgram(selection, hw_stage, sw_stage, params, binding, lookup.fetch_shader);
    lookup.info = found.info;
    lookup.module = found.module;
    lookup.hash = found.hash;
    return lookup;
}

// Inlined into the stage binding and GetProgram, so that a hit of the program and permutation the
// selection found last makes no call but the flat-buffer refresh; everything else stays out of
// line.
[[gnu::always_inline]] inline ProgramCache::StageFound ProgramCache::LookupProgram(
    PipelineSelection& selection, HwStage hw_stage, SwStage sw_stage, const Shader::ShaderParams& params,
    Shader::Backend::Bindings& binding, std::optional<Shader::Gcn::FetchShaderData>& fetch) {
    // The selection's own record: nothing below rewrites this stage's entry.
    u64 runtime_serial = 0;
    // Built before the paths divide, because both the worker's search and the ordinary one
    // specialize on it.
    const Shader::RuntimeInfo& runtime_info = BuildRuntimeInfo(selection, hw_stage, sw_stage, runtime_serial);
    // A preparation worker must not touch the shared programs' Info, memo or last-used index, so
    // it gets a search of its own that neither compiles nor inserts.
    if (selection.worker != nullptr) {
        return WorkerLookup(*selection.worker, runtime_info, hw_stage, params, binding, fetch);
    }
    PipelineSelection::FoundProgram& found = selection.found_programs[static_cast<u32>(hw_stage)];
    const u64 generation = programs.Generation();
    // Both parts must match. The hash tells whether the stage still uses the same program, and the
    // generation tells whether the remembered pointer can still be followed.
    if (found.hash != params.hash || found.generation != generation) [[unlikely]] {
        const auto it = programs.find(params.hash);
        if (it == programs.end()) {
            // Nothing is remembered on this path; the next lookup finds the new program in the map
            // and fills the record then.
            return CreateProgram(runtime_info, hw_stage, sw_stage, params, binding, fetch);
        }
        found = {params.hash, generation, it.value().get()};
    }
    return FindPermutation(*found.program, runtime_info, runtime_serial, hw_stage, sw_stage, params, binding, fetch);
}

[[gnu::noinline]] ProgramCache::StageFound ProgramCache::WorkerLookup(
    PrepWorker& worker, const Shader::RuntimeInfo& runtime_info, HwStage hw_stage, const Shader::ShaderParams& params,
    Shader::Backend::Bindings& binding, std::optional<Shader::Gcn::FetchShaderData>& fetch) {
    // Held until the result is taken: no module list grows under the search.
    std::shared_lock lock{programs_mutex};
    const auto it = programs.find(params.hash);
    // The template is needed because the program's live Info is rewritten by ordinary lookups
    // without this lock. A worker that cannot go on sets `failed` and returns an empty result; it
    // leaves compilation to the ordinary path.
    if (it == programs.end() || !it->second->info_template) {
        worker.failed = true;
        return {};
    }
    const Program& program = *it->second;
    // Each worker keeps a private Info per program. It is held through a pointer, so the address
    // returned as the stage's Info stays the same when the map grows.
    std::unique_ptr<Shader::Info>& slot = worker.infos[&program];
    if (!slot) {
        slot = std::make_unique<Shader::Info>(*program.info_template);
    }
    Shader::Info& info = *slot;
    // Base and user data must be in place before the refresh, which walks guest tables starting
    // from them.
    info.pgm_base = params.Base();
    info.user_data = params.user_data;
    if (!RefreshFlatBufGuarded(info)) {
        worker.failed = true;
        return {};
    }
    // Built from the binding start, before AddBindings advances it, just as the stored
    // specializations were.
    const Shader::StageSpecialization spec{info, runtime_info, profile, binding};
    for (size_t i = 0; i < program.modules.size(); ++i) {
        const Program::Module& entry = program.modules[i];
        if (entry.spec == spec) {
            info.AddBindings(binding);
            // Keeps the base and a copy of the flat words this result was found with; the worker's
            // Info is overwritten when the same program is looked up again.
            worker.stages.push_back(
                PrepWorker::Stage{&program, params.hash, hw_stage, info.pgm_base, info.flattened_ud_buf});
            TakeFetch(entry.spec, fetch);
            return {&info, entry.module, HashCombine(params.hash, i)};
        }
    }
    worker.failed = true;
    return {};
}

// First use of a program: it is compiled, given its template and first permutation, and only then
// put into the map, so that workers never see it half built. The lock covers the insertion alone,
// which lets them search during the compilation.
[[gnu::noinline]] ProgramCache::StageFound ProgramCache::CreateProgram(
    const Shader::RuntimeInfo& runtime_info, HwStage hw_stage, SwStage sw_stage, const Shader::ShaderParams& params,
    Shader::Backend::Bindings& binding, std::optional<Shader::Gcn::FetchShaderData>& fetch) {
    auto program = std::make_unique<Program>(Shader::Info{hw_stage, sw_stage, params}, compiler.Device());
    // Not always 0: if records 0 and 1 are on disk, the first permutation gets index 2 and
    // InsertPermut leaves two empty slots before it.
    const u64 perm_idx = FreePermutation(params.hash, 0);
    // The compiler is handed `binding` itself to change. Later searches build their specialization
    // from the value before the stage, so the stored one needs that value too.
    const Shader::Backend::Bindings start = binding;
    // The translation may amend its runtime information; the specialization keeps the draw's own,
    // which is what later draws compare with.
    Shader::RuntimeInfo translated = runtime_info;
    const ShaderCompiler::Compiled compiled =
        compiler.Compile(profile, program->info, translated, params.code, perm_idx, binding);
    const vk::ShaderModule module = compiled.module;
    // Built after the compilation, from the Info the compiler worked on, and before the move
    // below.
    Shader::StageSpecialization spec{program->info, runtime_info, profile, start};
    RegisterPermutation(program->info, spec, HashCombine(params.hash, perm_idx), perm_idx, compiled.spirv_hash);
    program->InsertPermut(module, std::move(spec), perm_idx);
    // A copy for workers to start from, made before the program is published and before later
    // draws write their own base and user data into `info`.
    program->info_template = std::make_unique<Shader::Info>(program->info);
    // Ownership moves into the map below, and `program` is null after that.
    Program* const inserted = program.get();
    {
        std::unique_lock lock{programs_mutex};
        programs.emplace(params.hash, std::move(program));
    }
    // `spec` was moved into the module list, so the fetch data is read from there.
    TakeFetch(inserted->modules[perm_idx].spec, fetch);
    return {&inserted->info, module, HashCombine(params.hash, perm_idx)};
}

// Inlined into LookupProgram, its one caller, so that a memo hit makes no call but the flat-buffer
// refresh; the search and the compilation stay out of line.
[[gnu::always_inline]] inline ProgramCache::StageFound ProgramCache::FindPermutation(
    Program& program, const Shader::RuntimeInfo& runtime_info, u64 runtime_serial, HwStage hw_stage,
    SwStage sw_stage, const Shader::ShaderParams& params, Shader::Backend::Bindings& binding,
    std::optional<Shader::Gcn::FetchShaderData>& fetch) {
    // Adopt accepts programs without a template. It is copied here before the next lines change
    // `info`, and under the lock because workers test and read it. The lambda is kept out of line
    // since this happens once per program.
    if (!program.info_template) [[unlikely]] {
        [&]() __attribute__((noinline)) {
            std::unique_lock lock{programs_mutex};
            program.info_template = std::make_unique<Shader::Info>(program.info);
        }();
    }
    // The order is fixed: the refresh reads guest memory through the base and user data of this
    // draw, and the memo test then compares the refreshed words.
    program.info.pgm_base = params.Base();
    program.info.user_data = params.user_data;
    // No recovery here: the walker repairs its own faults on this thread.
    program.info.RefreshFlatBuf();
    Program::SearchMemo& memo = program.memo;
    // `binding` still holds the stage's start here, which is what the memo recorded; it may be
    // advanced only after this test.
    if (memo.valid && SpecializationFromWords(program.info) &&
        MemoHolds(memo, program.info, runtime_info, runtime_serial, binding)) [[likely]] {
        // Equal bytes under a newer record (its registers changed and came back): later lookups
        // compare the serial alone.
        if (memo.runtime_serial != runtime_serial && runtime_serial != 0 &&
            !AmdGpu::OptimizationDisabled(AmdGpu::OptSearchSerialAdopt)) [[unlikely]] {
            memo.runtime_serial = runtime_serial;
        }
        const size_t index = memo.index;
        program.last_used = index;
        program.info.AddBindings(binding);
        // The memo's index stays in range because InsertPermut, which changes the list, also
        // invalidates the memo.
        const Program::Module& entry = program.modules[index];
        TakeFetch(entry.spec, fetch);
        return {&program.info, entry.module, HashCombine(params.hash, index)};
    }
    return SearchPermutation(program, runtime_info, runtime_serial, hw_stage, sw_stage, params, binding, fetch);
}

// The full search behind a memo miss: it builds the specialization, compares it with each stored
// permutation, and compiles a new one when none is equal. The caller must have refreshed
// `program.info` for this draw already.
[[gnu::noinline]] ProgramCache::StageFound ProgramCache::SearchPermutation(
    Program& program, const Shader::RuntimeInfo& runtime_info, u64 runtime_serial, HwStage hw_stage,
    SwStage sw_stage, const Shader::ShaderParams& params, Shader::Backend::Bindings& binding,
    std::optional<Shader::Gcn::FetchShaderData>& fetch) {
    Program::SearchMemo& memo = program.memo;
    const bool memoised = SpecializationFromWords(program.info);
    // Finishes a hit. It advances `binding`, so it has to run after the memo has stored the start
    // value.
    const auto take = [&](size_t index) -> StageFound {
        program.last_used = index;
        program.info.AddBindings(binding);
        const Program::Module& entry = program.modules[index];
        TakeFetch(entry.spec, fetch);
        return {&program.info, entry.module, HashCombine(params.hash, index)};
    };
    Shader::StageSpecialization spec{program.info, runtime_info, profile, binding};
    const auto matches = [&](size_t i) { return program.modules[i].spec == spec; };
    std::optional<size_t> found;
    // The permutation used last is the likeliest match and is tried before the list is walked. The
    // range test also covers an empty list.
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
    // Invalid while its fields are rewritten, and left so if no permutation matches or if the
    // specialization depends on more than the words the memo keeps.
    memo.valid = false;
    if (found) {
        if (memoised) {
            const std::span<const u32> flat = program.info.FlatUserData();
            memo.index = *found;
            memo.runtime_info = runtime_info;
            memo.runtime_serial = runtime_serial;
            memo.start = binding;
            memo.pgm_base = program.info.ProgramBase();
            // Copied, because the next refresh overwrites the program's own flat buffer.
            memo.flat.assign(flat.begin(), flat.end());
            memo.valid = true;
        }
        return take(*found);
    }

    // The search for a free index starts behind the list. With three permutations loaded, index 3
    // is tried first, and 4 if a record for 3 is already on disk.
    const u64 perm_idx = FreePermutation(params.hash, program.modules.size());
    // The program's own Info keeps describing the first permutation.
    Shader::Info scratch{hw_stage, sw_stage, params};
    // A copy, since the translation may change it while `runtime_info` refers to the selection's
    // own entry.
    Shader::RuntimeInfo translated = runtime_info;
    const ShaderCompiler::Compiled compiled =
        compiler.Compile(profile, scratch, translated, params.code, perm_idx, binding);
    const vk::ShaderModule module = compiled.module;
    // Has to come before the insertion, which moves `spec` away.
    RegisterPermutation(program.info, spec, HashCombine(params.hash, perm_idx), perm_idx, compiled.spirv_hash);
    InsertPermutation(program, module, std::move(spec), perm_idx);
    // Indexed anew after the insertion, because the list may have grown.
    TakeFetch(program.modules[perm_idx].spec, fetch);
    return {&program.info, module, HashCombine(params.hash, perm_idx)};
}

// Returns the first index from `first` on that has no stored record. Taking an occupied one would
// file two different permutations under the same combined hash. With records for 0, 1 and 3, a
// start at 0 gives 2.
u64 ProgramCache::FreePermutation(u64 program_hash, u64 first) {
    u64 perm_idx = first;
    // Indexes whose records are on disk belong to permutations that were not preloaded.
    while (IsShaderMetaStored(HashCombine(program_hash, perm_idx))) {
        ++perm_idx;
    }
    return perm_idx;
}

// Binds one stage into the selection. `read` is the program if its header has been read already;
// with null, ReadAndBindStage reads it and calls back here with the result, so the two functions
// nest once and no deeper.
[[gnu::always_inline]] inline ProgramCache::StageBound ProgramCache::BindStage(PipelineSelection& sel, HwStage hw_stage, SwStage sw_stage,
                                                   Shader::Backend::Bindings& binding, const Shader::ShaderParams* read) {
    const u32 s = Index(sw_stage);
    // Cleared before any return, so that an absent or unreadable stage does not leave the previous
    // draw's hash in the pipeline key.
    sel.graphics_key.stage_hashes[s] = 0;
    sel.infos[s] = nullptr;
    sel.modules[s] = vk::ShaderModule{};
    const AmdGpu::Regs& regs = *sel.regs;
    // The fragment and vertex stages are always enabled.
    const bool always = hw_stage == HwStage::Fragment || hw_stage == HwStage::Vertex;
    // A disabled stage is absent even if its program registers still hold an address from an
    // earlier draw.
    if (!always && !regs.stage_enable.IsStageEnabled(static_cast<u32>(hw_stage))) {
        return StageBound::Absent;
    }
    if (read == nullptr) {
        return ReadAndBindStage(sel, hw_stage, sw_stage, binding);
    }
    const StageFound found = LookupProgram(sel, hw_stage, sw_stage, *read, binding, sel.fetch_shader);
    sel.infos[s] = found.info;
    sel.modules[s] = found.module;
    sel.graphics_key.stage_hashes[s] = found.hash;
    return StageBound::Bound;
}

[[gnu::noinline]] ProgramCache::StageBound ProgramCache::ReadAndBindStage(PipelineSelection& sel, HwStage hw_stage, SwStage sw_stage,
                                                          Shader::Backend::Bindings& binding) {
    const AmdGpu::Regs& regs = *sel.regs;
    const AmdGpu::ShaderProgram& program = ProgramAt(regs, hw_stage);
    const VAddr address = program.Address();
    // No program set is reported as absent, not as unreadable: a vertex-only draw goes on without
    // it, while an unreadable program skips the draw.
    if (address == 0) {
        return StageBound::Absent;
    }
    const std::optional<Shader::ShaderParams> params =
        ReadableProgram(address, program.user_data, hw_stage, &sel.header_hints[static_cast<u32>(hw_stage)]);
    if (!params) {
        return StageBound::Unreadable;
    }
    // The geometry stage's runtime information carries the copy shader on the vertex stage.
    if (hw_stage == HwStage::Geometry &&
        !ReadableProgram(regs.vs_program.Address(), regs.vs_program.user_data, HwStage::Vertex)) {
        // Refused before anything is bound. DecodeRuntimeInfo reads the same program again and
        // leaves the copy-shader fields unset if that fails.
        return StageBound::Unreadable;
    }
    // `params` is a local, and the pointer to it is used only during this call.
    return BindStage(sel, hw_stage, sw_stage, binding, &*params);
}

// The quick route for vertex-only draws: both headers are read in one call at their hinted places.
// Any doubt gives an empty result, and each stage is then read on its own. Hints that fail here
// are left as they are; ReadableProgram tests and drops them later.
std::optional<ProgramCache::HintedPrograms> ProgramCache::ReadHintedPrograms(const PipelineSelection& sel) {
    if (sel.regs->stage_enable.raw != AmdGpu::VgtStages::Vs) {
        return std::nullopt;
    }
    const AmdGpu::ShaderProgram& ps = sel.regs->ps_program;
    const AmdGpu::ShaderProgram& vs = sel.regs->vs_program;
    const ProgramHeaderHint& ps_hint = sel.header_hints[static_cast<u32>(HwStage::Fragment)];
    const ProgramHeaderHint& vs_hint = sel.header_hints[static_cast<u32>(HwStage::Vertex)];
    const VAddr ps_address = ps.Address();
    const VAddr vs_address = vs.Address();
    // Hints belong to addresses, so both stages must still use the programs that were searched
    // before.
    if (ps_address == 0 || vs_address == 0 || ps_hint.address != ps_address || vs_hint.address != vs_address) {
        return std::nullopt;
    }
    const auto* ps_code = reinterpret_cast<const u32*>(ps_address);
    const auto* vs_code = reinterpret_cast<const u32*>(vs_address);
    const auto infos = AmdGpu::TryBinaryInfosAt({ps_code, ps_hint.named_offset, ps_hint.length},
                                                {vs_code, vs_hint.named_offset, vs_hint.length});
    if (!infos) {
        return std::nullopt;
    }
    // The order is fragment, then vertex, as in the request above.
    return HintedPrograms{
        {ps.user_data, std::span<const u32>{ps_code, ps_hint.length / 4}, (*infos)[0].shader_hash},
        {vs.user_data, std::span<const u32>{vs_code, vs_hint.length / 4}, (*infos)[1].shader_hash},
    };
}

bool ProgramCache::RefreshGraphicsStages(PipelineSelection& sel) {
    return BindGraphicsStages(sel, ReadHintedPrograms(sel));
}

// Binds the stages of a draw into the selection and returns false when the draw must be skipped.
// The fragment stage goes first, then those of the configuration in table order, and the vertex
// fetch is checked last. After a false return the selection can be partly filled and must not be
// used for a pipeline.
bool ProgramCache::BindGraphicsStages(PipelineSelection& sel, const std::optional<HintedPrograms>& hinted) {
    const AmdGpu::Regs& regs = *sel.regs;
    GraphicsPipelineKey& key = sel.graphics_key;
    // TakeFetch only ever sets this, so without the reset a draw without a fetch subroutine would
    // see the previous draw's attributes.
    sel.fetch_shader.reset();
    sel.infos.fill(nullptr);
    sel.modules.fill(vk::ShaderModule{});
    // One set of counters for the whole draw. Each stage starts where the one before it ended, so
    // its start value is part of its specialization.
    Shader::Backend::Bindings binding{};
    const AmdGpu::VgtStages value = regs.stage_enable.raw;
    // A missing program is the pipeline's concern; one that cannot be read skips the draw.
    const StageBound fragment =
        BindStage(sel, HwStage::Fragment, SwStage::Fragment, binding, hinted ? &hinted->fragment : nullptr);
    if (fragment == StageBound::Unreadable) {
        return false;
    }
    if (fragment == StageBound::Absent) {
        // Pipeline creation still reads it (clip-distance emulation, the helper shaders' inputs):
        // never the previous draw's.
        u64 serial = 0;
        BuildRuntimeInfo(sel, HwStage::Fragment, SwStage::Fragment, serial);
    }
    const Shader::Info* fs = sel.infos[Index(SwStage::Fragment)];
    key.mrt_mask = fs != nullptr ? fs->mrt_mask : 0;
    // The width up to the highest written target, gaps included: a mask of 0b0101 gives 3
    // attachments, not 2.
    key.num_color_attachments = static_cast<u32>(std::bit_width(key.mrt_mask));

    const StageConfiguration* config = nullptr;
    if (value == AmdGpu::VgtStages::Vs) {
        config = &StageConfigurations[0];
    } else {
        for (const StageConfiguration& candidate : StageConfigurations) {
            if (candidate.value == value) {
                config = &candidate;
            }
        }
    }
    if (config == nullptr) {
        LOG_WARNING(Render_Vulkan, "unimplemented shader stage {}", static_cast<u32>(value));
        // An unknown enable combination skips the draw; the fragment stage bound above is simply
        // not used.
        return false;
    }
    if (config->needs_tessellation && !caps.tessellation_shader) {
        return false;
    }
    if (config->needs_geometry) {
        if (!caps.geometry_shader) {
            LOG_WARNING(Render_Vulkan, "Geometry shader stage unsupported, skipping");
            return false;
        }
        if (regs.vgt_gs_mode.onchip != 0 || regs.vgt_strmout_config.raw != 0) {
            LOG_WARNING(Render_Vulkan, "Geometry shader features unsupported, skipping");
            return false;
        }
    }
    // Only with both stages present does the topology choose the geometry input primitive, so
    // tessellation alone is not restricted here.
    if (config->needs_tessellation && config->needs_geometry &&
        static_cast<u32>(regs.tess_config.topology.Value()) > MaxTessellationTopology) {
        // Guest register data: the geometry stage would have no input primitive.
        static std::atomic<bool> warned{false};
        // exchange returns the old value, so exactly one caller prints the message, even with
        // several threads.
        if (!warned.exchange(true)) {
            LOG_WARNING(Render_Vulkan, "Tessellation topology {} unsupported with a geometry stage, skipping",
                        static_cast<u32>(regs.tess_config.topology.Value()));
        }
        return false;
    }
    // Vertex-only draws go on without a vertex program. In the other configurations the stages
    // feed each other, and one that is absent ends the draw.
    const bool checked = config->value != AmdGpu::VgtStages::Vs;
    for (u32 i = 0; i < config->num_stages; ++i) {
        const StageBinding& stage = config->stages[i];
        // With both headers read, the one stage left is the vertex stage.
        const StageBound bound = BindStage(sel, stage.hw, stage.sw, binding, hinted ? &hinted->vertex : nullptr);
        if (bound == StageBound::Unreadable || (bound == StageBound::Absent && checked)) {
            return false;
        }
    }
    // Has to follow the loop, which delivers the vertex stage's Info and its fetch data.
    return CheckVertexFetch(sel);
}

// Returns false if an attribute's buffer table pointer is missing, which skips the draw. Otherwise
// it fills the vertex formats of the pipeline key where the device needs them fixed in the
// pipeline.
bool ProgramCache::CheckVertexFetch(PipelineSelection& sel) {
    const Shader::Info* vs = sel.infos[Index(SwStage::Vertex)];
    if (vs == nullptr || !sel.fetch_shader) {
        return true;
    }
    const auto& attributes = sel.fetch_shader->attributes;
    const std::span<const u32> user_data = vs->UserData();
    for (const Shader::Gcn::VertexAttribute& attribute : attributes) {
        if (attribute.sgpr_base == 104) {
            continue;
        }
        u64 table = 0;
        // The pointer takes two user-data words, and both must exist. With 16 words, a base of 15
        // fails the test, the pointer stays 0 and the draw is skipped.
        if (u32{attribute.sgpr_base} + 1 < user_data.size()) {
            table = user_data[attribute.sgpr_base] | (u64{user_data[attribute.sgpr_base + 1]} << 32);
        }
        // Only bits 16 to 47 are tested. A value such as 0x8000 therefore counts as null, and bits
        // set above bit 47 do not make a null pointer look valid.
        if ((table & 0x0000'FFFF'FFFF'0000ull) == 0) {
            static std::atomic<u64> printed{0};
            if (WithinLimit(printed, 5)) {
                std::printf("GPU: draw skipped: its vertex buffer table pointer is null\n");
                std::fflush(stdout);
            }
            return false;
        }
    }
    // Such a device takes vertex formats as dynamic state, so they do not have to be in the
    // pipeline key.
    if (caps.vertex_input_dynamic_state) {
        return true;
    }
    for (u32 index = 0; index < attributes.size(); ++index) {
        // The index goes into a fixed array of the key, and the attribute count comes from guest
        // code.
        ASSERT_MSG(index < GraphicsPipelineKey::MaxVertexBuffers, "Vertex attribute binding count exceeded limit: {} >= {}",
                   index, GraphicsPipelineKey::MaxVertexBuffers);
        const Shader::Gcn::VertexAttribute& attribute = attributes[index];
        AmdGpu::Buffer vsharp = attribute.GetSharp(*vs);
        // A nonzero format in the attribute replaces the one in the buffer descriptor. `vsharp` is
        // a local, so the guest's descriptor is not changed.
        if (attribute.data_format != 0) {
            vsharp.data_format = attribute.data_format;
            vsharp.num_format = attribute.num_format & 7u;
        }
        // The formats are stored by attribute position, not by any location number.
        sel.graphics_key.vertex_buffer_formats[index] =
            LiverpoolToVK::SurfaceFormat(vsharp.GetDataFmt(), vsharp.GetNumberFmt());
    }
    return true;
}

// For callers that may edit the result. Since the entry may then differ from the memo, its copy
// serial is set to 0, which makes the next memo hit copy the bytes again.
Shader::RuntimeInfo& ProgramCache::BuildRuntimeInfo(PipelineSelection& sel, HwStage hw_stage, SwStage sw_stage) {
    u64 serial = 0;
    Shader::RuntimeInfo& info = BuildRuntimeInfo(sel, hw_stage, sw_stage, serial);
    // The caller may change the entry.
    sel.runtime_copies[Index(sw_stage)] = 0;
    return info;
}

// Inlined into its callers in this file: a memo record the selection holds already costs no call.
[[gnu::always_inline]] inline Shader::RuntimeInfo& ProgramCache::BuildRuntimeInfo(PipelineSelection& sel,
                                                                                   HwStage hw_stage, SwStage sw_stage,
                                                                                   u64& serial) {
    // Stays 0 on the path without a memo record, which tells the permutation search to compare the
    // bytes.
    serial = 0;
    // Fragment and vertex programs on their own stages read registers alone (the others read
    // guest memory too): inside a refresh whose register words are unchanged, the memo's.
    int slot = -1;
    if (hw_stage == HwStage::Fragment && sw_stage == SwStage::Fragment) {
        slot = 0;
    } else if (hw_stage == HwStage::Vertex && sw_stage == SwStage::Vertex) {
        slot = 1;
    }
    KeyMemo& memo = sel.key_memo;
    // Without a slot or a current memo the information is decoded afresh into the selection's
    // entry.
    if (slot < 0 || !memo.current) {
        return DecodeRuntimeInfo(sel, hw_stage, sw_stage);
    }
    KeyMemo::Runtime& kept = memo.runtime[slot];
    Shader::RuntimeInfo& info = sel.runtime_infos[Index(sw_stage)];
    u64& copy = sel.runtime_copies[Index(sw_stage)];
    // The motion flag and the indirect draw parameters are inputs besides the registers, so they
    // are compared separately. The fragment decode does not read the draw parameters, so slot 0
    // ignores them.
    if (kept.valid && kept.motion == sel.motion && (slot == 0 || memo.vertex_params == sel.draw_indirect_params)) {
        // Equal serials: the entry already holds these bytes.
        if (copy != kept.serial) {
            CopyBytes<sizeof(Shader::RuntimeInfo)>(&info, &kept.info);
            copy = kept.serial;
        }
        serial = kept.serial;
        return info;
    }
    return RememberRuntimeInfo(sel, hw_stage, sw_stage, static_cast<u32>(slot), serial);
}

// Decodes and stores the result under a new serial. A serial is given even if the bytes equal the
// previous record's; FindPermutation then compares them once and may adopt the new number.
[[gnu::noinline]] Shader::RuntimeInfo& ProgramCache::RememberRuntimeInfo(PipelineSelection& sel, HwStage hw_stage, SwStage sw_stage,
                                                        u32 slot, u64& serial) {
    KeyMemo& memo = sel.key_memo;
    KeyMemo::Runtime& kept = memo.runtime[slot];
    Shader::RuntimeInfo& info = DecodeRuntimeInfo(sel, hw_stage, sw_stage);
    kept.info = info;
    // The addition makes the first serial 1, because 0 stands for no record.
    kept.serial = runtime_serials.fetch_add(1, std::memory_order_relaxed) + 1;
    kept.motion = sel.motion;
    kept.valid = true;
    serial = kept.serial;
    // Has to come after the decoding, which resets this field to 0.
    sel.runtime_copies[Index(sw_stage)] = kept.serial;
    if (slot == 1) {
        // Kept for the vertex slot alone; storing it for the fragment slot would make an old
        // vertex record look current.
        memo.vertex_params = sel.draw_indirect_params;
    }
    return info;
}

// Fills the selection's entry for the logical stage from the registers, in two steps: first what
// depends on the hardware stage, then what depends on the logical role. The entry is written in
// place, so references obtained earlier see the new values.
[[gnu::noinline]] Shader::RuntimeInfo& ProgramCache::DecodeRuntimeInfo(PipelineSelection& sel, HwStage hw_stage, SwStage sw_stage) {
    Shader::RuntimeInfo& info = sel.runtime_infos[Index(sw_stage)];
    // The entry is about to be overwritten and no longer matches any memo record.
    sel.runtime_copies[Index(sw_stage)] = 0;
    info.Initialize(hw_stage, sw_stage);

    if (hw_stage == HwStage::Compute) {
        ASSERT_MSG(sel.cs_state != nullptr, "Compute lookup without compute registers");
        const AmdGpu::ComputeProgram& cs = *sel.cs_state;
        info.props = FloatModes(cs.settings);
        // The register holds the number of groups of four, minus one: a value of 5 means 24
        // registers.
        info.props.num_allocated_vgprs = (cs.settings.num_vgprs + 1) * 4; // kept to 8 bits
        info.props.num_input_vgprs = 0;
        info.hw.cs.workgroup_size = {cs.num_thread_x.full, cs.num_thread_y.full, cs.num_thread_z.full};
        const u32 tgid = cs.settings.tgid_enable;
        // One bit per dimension: a value of 5 enables x and z but not y.
        info.hw.cs.tgid_enable = {(tgid & 1) != 0, (tgid & 2) != 0, (tgid & 4) != 0};
        info.hw.cs.shared_memory_size = cs.settings.lds_dwords * 512;
        return info;
    }

    const AmdGpu::Regs& regs = *sel.regs;
    const AmdGpu::ShaderProgram& program = GraphicsProgramOf(regs, hw_stage);
    info.props = FloatModes(program.settings);
    info.props.num_allocated_vgprs = (program.settings.num_vgprs + 1) * 4; // kept to 8 bits
    info.props.num_input_vgprs = program.settings.vgpr_comp_cnt;

    switch (hw_stage) {
    case HwStage::Fragment: {
        auto& fs = info.hw.fs;
        fs.en_flags = regs.ps_input_ena.raw;
        fs.addr_flags = regs.ps_input_addr.raw;
        // Only 32 interpolants exist; a larger register value would read past them.
        fs.num_inputs = std::min<u32>(regs.num_interp, Shader::HwFragmentRuntimeInfo::MaxInputs);
        for (u32 i = 0; i < fs.num_inputs; ++i) {
            const AmdGpu::PsInputControl& input = regs.ps_inputs[i];
            fs.inputs[i].param_index = input.input_offset;
            fs.inputs[i].is_default = input.use_default;
            fs.inputs[i].is_flat = input.flat_shade;
            fs.inputs[i].default_value = input.default_value;
        }
        // Taken from the pipeline key, so the key's colour buffers must be up to date before the
        // fragment stage is bound.
        fs.color_buffers = sel.graphics_key.color_buffers;
        fs.z_export_format = static_cast<u32>(regs.z_export_format) & 0xF;
        // The coverage input has to be set in both registers; otherwise the shader is treated as
        // working with one sample.
        const bool coverage = regs.ps_input_ena.sample_coverage_ena && regs.ps_input_addr.sample_coverage_ena;
        // The register holds a power of two: 2 means 1 << 2, which is 4 samples.
        fs.num_samples = coverage ? 1u << regs.aa_config.msaa_num_samples : 1u;
        const auto& dsc = regs.depth_shader_control;
        // Bit 0 is depth, bit 1 either stencil export, bit 2 the sample mask and bit 3
        // coverage-to-mask. Depth together with the sample mask gives 0b101.
        fs.mrtz_mask = dsc.z_export_enable | ((dsc.stencil_test_val_export_enable | dsc.stencil_op_val_export_enable) << 1) |
                       (dsc.mask_export_enable << 2) | (dsc.coverage_to_mask_enable << 3);
        fs.front_face_all_bits = regs.barycentric_control.front_face_all_bits;
        fs.depth_before_shader = dsc.depth_before_shader;
        fs.motion_vectors = sel.motion;
        // Target 0 alone decides; the other targets' blend registers are not consulted.
        fs.dual_source_blending = IsDualSource(regs.blend_control[0]);
        fs.clip_distance_emulation = profile.needs_clip_distance_emulation && EmulatesClipDistances(regs);
        break;
    }
    case HwStage::Vertex: {
        auto& vs = info.hw.vs;
        vs.user_clip_plane_mask = regs.clipper_control.user_clip_plane_enable;
        vs.num_outputs = MapOutputs(vs.outputs, regs.vs_output_control);
        // The register stores the count minus one, so 0 means one export.
        vs.num_exports = regs.vs_output_config.export_count_min_one + 1;
        // Needed when the guest clips depth from -w to w and the device cannot be switched to that
        // range.
        vs.emulate_depth_negative_one_to_one =
            !caps.depth_clip_control && regs.clipper_control.clip_space == AmdGpu::ClipSpace::MinusWToW;
        vs.clip_disable = regs.clipper_control.clip_disable || regs.primitive_type == AmdGpu::PrimitiveType::RectList;
        vs.motion_vectors = sel.motion;
        break;
    }
    case HwStage::Geometry: {
        auto& gs = info.hw.gs;
        gs.num_outputs = MapOutputs(gs.outputs, regs.vs_output_control);
        // Keeps the low 11 bits, so the largest count is 2047.
        gs.output_vertices = regs.vgt_gs_max_vert_out & 0x7FF;
        const auto& instances = regs.vgt_gs_instance_cnt;
        // Disabled instancing and an instance count of 0 both mean one invocation.
        gs.num_invocations = instances.enable && instances.count ? instances.count.Value() : 1u;
        // With tessellation in front, the geometry stage receives what the tessellator emits, not
        // the primitive type of the draw.
        gs.in_primitive = regs.stage_enable.raw == AmdGpu::VgtStages::LsHsEsGs
                              ? PrimitiveOfTopology(regs.tess_config.topology)
                              : regs.primitive_type;
        for (u32 stream = 0; stream < gs.out_primitive.size(); ++stream) {
            gs.out_primitive[stream] = regs.vgt_gs_out_prim_type.GetPrimitiveType(stream);
        }
        gs.in_vertex_data_size = regs.vgt_esgs_ring_itemsize;
        gs.out_vertex_data_size = regs.vgt_gs_vert_itemsize[0];
        gs.mode = regs.vgt_gs_mode.mode;
        // The binding checked that the copy shader is readable; it stays in guest memory and is
        // read through the backing by whoever needs its words.
        if (const auto copy = ReadableProgram(regs.vs_program.Address(), regs.vs_program.user_data, HwStage::Vertex)) {
            gs.vs_copy = copy->code;
            gs.vs_copy_hash = copy->hash;
            if (EmulatorSettingsImpl::IsDumpShaders()) {
                // A dump needs the words in host memory. If the read fails, the dump is left out
                // and the stage is bound all the same.
                std::vector<u32> words(copy->code.size());
                if (AmdGpu::ReadGuest(copy->Base(), words.data(), copy->code.size_bytes())) {
                    ShaderCompiler::DumpShader(words, copy->hash, HwStage::Vertex, 0, "copy.bin");
                }
            }
        }
        break;
    }
    case HwStage::Export:
        // The same register gives the geometry stage its input vertex size, so writer and reader
        // agree on the layout.
        info.hw.es.vertex_data_size = regs.vgt_esgs_ring_itemsize;
        break;
    case HwStage::Local: {
        // The tessellation-control stage is bound before the local stage.
        const Shader::Info* tcs = sel.infos[Index(SwStage::TessellationControl)];
        Shader::TessellationDataConstantBuffer constants{};
        // The tests run in this order because each relies on the one before. If one fails, the
        // stride keeps the value Initialize left.
        if (tcs != nullptr && tcs->tess_consts_dword_offset >= 0 && tcs->ReadTessConstantBuffer(constants)) {
            info.hw.ls.ls_stride = constants.ls_stride;
        }
        break;
    }
    case HwStage::Hull:
    case HwStage::Compute:
        break;
    }

    // Selected by logical role, since one role can run on several hardware stages: these vertex
    // fields are needed on Vertex, Local and Export hardware alike.
    switch (sw_stage) {
    case SwStage::TessellationControl: {
        auto& tcs = info.sw.tcs;
        tcs.num_input_control_points = regs.ls_hs_config.hs_input_control_points;
        tcs.num_threads = regs.ls_hs_config.hs_output_control_points;
        tcs.tess_type = regs.tess_config.type;
        // `program` is the hull stage's register block here, as the control role is bound to that
        // hardware stage.
        tcs.offchip_lds_enable = program.settings.oc_lds_en;
        break;
    }
    case SwStage::TessellationEval: {
        auto& tes = info.sw.tes;
        tes.tess_type = regs.tess_config.type;
        tes.tess_topology = regs.tess_config.topology;
        tes.tess_partitioning = regs.tess_config.partitioning;
        break;
    }
    case SwStage::Vertex: {
        auto& vs = info.sw.vs;
        vs.step_rate_0 = regs.vgt_instance_step_rate_0;
        vs.step_rate_1 = regs.vgt_instance_step_rate_1;
        // These three fields come from the draw and not from registers, which is why the key memo
        // compares the draw parameters for the vertex slot.
        vs.vertex_sgpr_offset = sel.draw_indirect_params.vertex_sgpr_offset;
        vs.instance_sgpr_offset = static_cast<u16>(sel.draw_indirect_params.instance_sgpr_offset);
        vs.is_indirect = sel.draw_indirect_params.is_indirect;
        // Rectangle and quad lists are the two primitive types marked as emulated through
        // tessellation.
        vs.tess_emulated_primitive = regs.primitive_type == AmdGpu::PrimitiveType::RectList ||
                                     regs.primitive_type == AmdGpu::PrimitiveType::QuadList;
        break;
    }
    default:
        break;
    }
    return info;
}

} // namespace Vulkan
