// The program cache: guest programs by hash with their compiled permutations, and the lookup
// through which every stage of every draw and dispatch is resolved. It reads the program headers
// (with the hinted gathered read of the fragment and vertex headers), binds the stages of a draw's
// configuration with each stage's runtime information, checks the vertex fetch, and finds or
// compiles the permutation a stage's specialization asks for. It needs only the device's answers
// (the shader profile and the capabilities) and a shader compiler: it makes no Vulkan call itself.
//
// Threads: the GPU command thread is the only writer of the program map, of each program's module
// list, `last_used` and `info_template`, and the only thread that compiles; it takes Mutex()
// exclusively only around those writes and reads without it. Draw-preparation workers only read,
// under Mutex() shared (held inside the lookup alone), each with its own PipelineSelection (with
// its own register snapshot) and PrepWorker; they never compile. Nothing is called back; the
// compiler is called on the command thread with no lock held.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include <tsl/robin_map.h>

#include "common/small_vector.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_profile.h"
#include "video_core/renderer_vulkan/vk_pipeline_selection.h"

namespace AmdGpu {
struct Regs;
struct ShaderProgram;
} // namespace AmdGpu

namespace Vulkan {

class ShaderCompiler;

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

/// The register block of a graphics hardware stage; Compute stops the process.
const AmdGpu::ShaderProgram& GraphicsProgramOf(const AmdGpu::Regs& regs, Shader::HwStage stage);

class ProgramCache {
public:
    /// The fragment and vertex programs' lookup parameters, read together.
    struct HintedPrograms {
        Shader::ShaderParams fragment;
        Shader::ShaderParams vertex;
    };

    /// Compiles with `compiler` for `profile`; its programs destroy their modules on the
    /// compiler's device. The three must outlive the cache; the profile and the capabilities are
    /// read as they stand at each lookup.
    ProgramCache(const Shader::Profile& profile, const PipelineCapabilities& caps, ShaderCompiler& compiler);
    ProgramCache(const ProgramCache&) = delete;
    ProgramCache& operator=(const ProgramCache&) = delete;

    /// Binds the stages of the configuration `stage_enable` selects, in their order, with binding
    /// counters shared across them, and checks the vertex fetch. Fills the selection's infos,
    /// modules and fetch data and the key's stage hashes, `mrt_mask`, `num_color_attachments` and
    /// vertex formats. False (with a warning where the device or the set-up is unsupported) when
    /// the draw must be skipped. The command thread on the pipeline cache's selection, or a
    /// draw-preparation worker on its own.
    bool RefreshGraphicsStages(PipelineSelection& sel);
    /// RefreshGraphicsStages with both headers already read when `hinted` holds them (as
    /// ReadHintedPrograms gave them for the same registers).
    bool BindGraphicsStages(PipelineSelection& sel, const std::optional<HintedPrograms>& hinted);
    /// Both programs' parameters when the draw binds the vertex and fragment stages alone and each
    /// header is where the selection's hint for its stage says, in one gathered read; nullopt
    /// leaves each stage to read its own. Any thread, on its own selection.
    static std::optional<HintedPrograms> ReadHintedPrograms(const PipelineSelection& sel);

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

    /// The lookup parameters of the program at `address`, or nullopt (with a warning, rate
    /// limited) when its binary-info block or its words are not readable. With a `hint`, its
    /// header is first read where the hint says, and the hint is kept up to date. Any thread.
    static std::optional<Shader::ShaderParams> ReadableProgram(VAddr address, std::span<const u32, 16> user_data,
                                                               Shader::HwStage stage,
                                                               ProgramHeaderHint* hint = nullptr);

    /// The program of `hash`, or null. Command thread (or under Mutex() shared).
    Program* Find(u64 hash);
    /// Enters a program made elsewhere (the disk cache's preload) under `hash`, which must be
    /// free, and returns it. Command thread; takes Mutex() exclusively.
    Program& Adopt(u64 hash, std::unique_ptr<Program> program);
    /// Program::InsertPermut under Mutex() exclusively. Command thread.
    void InsertPermutation(Program& program, vk::ShaderModule module, Shader::StageSpecialization&& spec,
                           size_t perm_idx);
    /// Every program by hash. The command thread reads it (another thread under Mutex() shared)
    /// and writes it holding Mutex() exclusively while workers run; a program that goes must not
    /// be in a prepared draw still to be taken.
    ProgramMap& Map() {
        return programs;
    }
    const ProgramMap& Map() const {
        return programs;
    }
    /// Held shared by a worker's lookup, exclusively around the command thread's writes.
    std::shared_mutex& Mutex() {
        return programs_mutex;
    }
    /// Where the programs' modules live; null for stand-ins.
    vk::Device ModuleDevice() const;

    const Shader::Profile& profile;
    const PipelineCapabilities& caps;

private:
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

    ShaderCompiler& compiler;
    ProgramMap programs;
    std::shared_mutex programs_mutex;
};

} // namespace Vulkan
