// The working state of one pipeline lookup, shared by the program cache (stage binding, program
// lookups, runtime information) and the key refresh above it: the selection the command thread's
// pipeline cache keeps, or one a draw-preparation worker keeps with its own register snapshot.
// Plain data; a selection belongs to the one thread that refreshes it.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <tsl/robin_map.h>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/translate/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_keys.h"

namespace AmdGpu {
struct ComputeProgram;
struct RegDirty;
struct Regs;
} // namespace AmdGpu

namespace Vulkan {

struct Program;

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
    /// Register words compared; see KeyWordRanges in vk_key_refresh.cpp.
    static constexpr u32 NumWords = 201;

    /// The words of `regs` and the device answers equal the memo's: the front part holds. Else
    /// takes them and forgets every decision. With `marks` (the writes to `regs` since the last
    /// call, by group), words whose group is unmarked are taken to be equal without reading them.
    /// Inside a refresh only.
    bool Holds(const AmdGpu::Regs& regs, u32 device_answers, AmdGpu::RegDirty* marks = nullptr);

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
    /// The cache's: the command processor's marks of the writes to `regs`, whose
    /// GroupReader::PipelineKey groups the key memo takes. Null (a worker's, or a cache without a
    /// command processor): every refresh compares the key's register words.
    AmdGpu::RegDirty* marks = nullptr;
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

} // namespace Vulkan
