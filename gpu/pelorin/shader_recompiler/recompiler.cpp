#include "shader_recompiler/recompiler.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/object_pool.h"
#include "common/path_util.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/exec_skip.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/passes/divergence.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/ir/passes/wave_model.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/verifier.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"

namespace Shader {

namespace IR {

void DumpProgram(const Program& program, const Info& info, std::string_view prefix) {
    if (!EmulatorSettingsImpl::IsDumpShaders()) {
        return;
    }
    const std::filesystem::path folder = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    const std::string stem = fmt::format("{}_{:#018x}.{}", info.hw_stage, info.pgm_hash, prefix);
    WriteDumpFile(folder, stem + "irprogram.txt", DumpProgram(program));
    WriteDumpFile(folder, stem + "asl.txt", DumpSyntaxList(program));
}

} // namespace IR

IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list) {
    std::size_t count = 0;
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        count += node.type == IR::AbstractSyntaxNode::Type::Block ? 1 : 0;
    }
    IR::BlockList blocks;
    blocks.reserve(count);
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        if (node.type == IR::AbstractSyntaxNode::Type::Block) {
            blocks.push_back(node.data.block);
        }
    }
    return blocks;
}

void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg, const RuntimeInfo& runtime_info,
                          const Profile& profile) {
    Gcn::Translator translator{*program.info, runtime_info, profile};
    for (Gcn::Block& block : cfg.blocks) {
        IR::Block* const ir_block = pools.block_pool.Create(pools.inst_pool);
        ir_block->cfg_block = &block;
        block.ir_block = ir_block;
        const std::span<const Gcn::GcnInst> insts{program.ins_list.data() + block.begin_index,
                                                  block.end_index - block.begin_index + 1};
        translator.Translate(ir_block, block.begin, block.cond, insts);
        program.blocks.push_back(ir_block);
    }
    if (program.blocks.empty()) {
        return;
    }
    translator.EmitPrologue(program.blocks.front());
    Gcn::CheckTranslated(*program.info);
    // Before the edges: a skip that falls through leads to one block.
    Gcn::DropExecSkipsOfNothing(cfg);
    for (Gcn::Block& block : cfg.blocks) {
        if (block.branch_true != nullptr) {
            block.ir_block->AddBranch(block.branch_true->ir_block);
        }
        // A conditional branch to the next instruction leads to one block by both edges.
        if (block.branch_false != nullptr && block.branch_false != block.branch_true) {
            block.ir_block->AddBranch(block.branch_false->ir_block);
        }
    }
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
}

namespace {

/// A guest barrier is reached by the whole wave; on the host it must stand where every invocation
/// of the workgroup arrives together, or what the module does is undefined: stop instead.
void CheckGuestBarriers(const IR::Program& program, const Info& info, const RuntimeInfo& runtime_info) {
    if (info.hw_stage != HwStage::Compute) {
        return;
    }
    std::vector<const IR::Block*> with_barrier;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() == IR::Opcode::Barrier) {
                with_barrier.push_back(block);
                break;
            }
        }
    }
    if (with_barrier.empty()) {
        return;
    }
    const std::vector<IR::Block*> uniform = Optimization::FindUniformBlocks(program, runtime_info);
    for (const IR::Block* block : with_barrier) {
        ASSERT_MSG(std::find(uniform.begin(), uniform.end(), block) != uniform.end(),
                   "Shader {}_{:#018x}: a guest barrier (S_BARRIER) stands in control flow that not every "
                   "invocation of the workgroup takes",
                   HwStageShortName(info.hw_stage), info.pgm_hash);
    }
}

} // Anonymous namespace

IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info, RuntimeInfo& runtime_info,
                             const Profile& profile) {
    return TranslateProgram(code, pools, info, runtime_info, profile, {});
}

namespace {

/// Whether each step's result is checked (the IR validator, and that a step reporting no change
/// made none): in builds with assertions always, otherwise when KQ_SHADER_CHECKS is on, as the
/// test command and the shader tools set it. Read once.
bool StepChecksEnabled() {
#ifdef NDEBUG
    static const bool enabled = EmulatorSettingsImpl::Flag("KQ_SHADER_CHECKS", false);
#else
    static const bool enabled = EmulatorSettingsImpl::Flag("KQ_SHADER_CHECKS", true);
#endif
    return enabled;
}

/// KQ_SHADER_PASS_TRACE: each translation prints the program after every step that changed it,
/// and the changes per pass. Read once.
bool PassTraceEnabled() {
    static const bool enabled = EmulatorSettingsImpl::Flag("KQ_SHADER_PASS_TRACE", false);
    return enabled;
}

/// Runs the driver's steps over one program: the observer and the checks after each, the trace,
/// and the skip of a repeated pass that nothing changed the program for since its last run.
class Steps {
public:
    Steps(IR::Program& program_, const Info& info_, const PassObserver& observer_)
        : program{program_}, info{info_}, observer{observer_}, checks{StepChecksEnabled()},
          trace{PassTraceEnabled()} {}

    ~Steps() {
        if (!trace) {
            return;
        }
        std::string line = fmt::format("Shader {}_{:#018x}: changes per pass:", HwStageShortName(info.hw_stage),
                                       info.pgm_hash);
        for (const Count& count : counts) {
            line += fmt::format(" {} {}/{}", count.name, count.changes, count.runs);
            if (count.skips != 0) {
                line += fmt::format(" ({} skipped)", count.skips);
            }
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }

    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;

    /// The checks that hold from now on: SSA form (every use dominated, no register reads left).
    void SetSsa(bool on) {
        ssa = on;
    }

    /// Runs `pass` (returning whether it changed the program) as step `name`.
    template <typename Pass>
    void Run(std::string_view name, Pass&& pass) {
        const u64 before = checks ? IR::Fingerprint(program) : 0;
        const bool changed = pass();
        if (checks && !changed && IR::Fingerprint(program) != before) {
            ASSERT_MSG(false, "Shader {}_{:#018x}: {} reported no change but changed the program:\n{}",
                       HwStageShortName(info.hw_stage), info.pgm_hash, name, IR::DumpProgram(program));
        }
        After(name, changed);
    }

    /// Run, for a pass that a second run right after itself leaves as it is: skipped when no step
    /// changed the program since its last run.
    template <typename Pass>
    void Repeat(std::string_view name, Pass&& pass) {
        Count& count = CountOf(name);
        if (count.runs != 0 && count.generation == generation) {
            ++count.skips;
            return;
        }
        Run(name, pass);
        CountOf(name).generation = generation;
    }

    /// After a step that changes the program by other means (translation, structuring).
    void After(std::string_view name, bool changed = true) {
        Count& count = CountOf(name);
        ++count.runs;
        if (changed) {
            ++count.changes;
            ++generation;
            if (trace) {
                std::fprintf(stderr, "Shader %s_%#018llx after %.*s:\n%s", HwStageShortName(info.hw_stage).data(),
                             static_cast<unsigned long long>(info.pgm_hash), static_cast<int>(name.size()),
                             name.data(), IR::DumpProgram(program).c_str());
            }
        }
        if (checks) {
            IR::VerifyAfter(name, program, {.ssa = ssa, .no_register_access = ssa});
        }
        if (observer) {
            observer(name, program);
        }
    }

private:
    struct Count {
        std::string_view name;
        u32 runs = 0;
        u32 changes = 0;
        u32 skips = 0;
        /// The program's generation after the pass's last run.
        u64 generation = 0;
    };

    Count& CountOf(std::string_view name) {
        const auto it = std::find_if(counts.begin(), counts.end(), [&](const Count& c) { return c.name == name; });
        return it != counts.end() ? *it : counts.emplace_back(Count{.name = name});
    }

    IR::Program& program;
    const Info& info;
    const PassObserver& observer;
    const bool checks;
    const bool trace;
    bool ssa = false;
    /// Counts the steps that changed the program.
    u64 generation = 0;
    std::vector<Count> counts;
};

} // Anonymous namespace

IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info, RuntimeInfo& runtime_info,
                             const Profile& profile, const PassObserver& observer) {
    ASSERT_MSG(!code.empty(), "Shader program has no code");
    // Every GCN program starts with s_mov_b32 vcc_hi, #imm.
    if (code.front() != 0xBEEB03FF) {
        LOG_WARNING(Render_Recompiler, "First instruction is not s_mov_b32 vcc_hi, #imm");
    }

    IR::Program program;
    program.info = &info;
    info.scratch_enabled = runtime_info.props.scratch_enable != 0;
    if (info.scratch_enabled && info.hw_stage == HwStage::Compute) {
        const auto& tgid = runtime_info.hw.cs.tgid_enable;
        info.scratch_offset_sgpr = runtime_info.props.num_user_data + (tgid[0] ? 1 : 0) + (tgid[1] ? 1 : 0) +
                                   (tgid[2] ? 1 : 0);
    }
    program.ins_list.reserve(code.size());
    Gcn::GcnCodeSlice slice{code.data(), code.data() + code.size()};
    Gcn::GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        program.ins_list.push_back(decoder.decodeInstruction(slice));
    }

    pools.ReleaseContents();

    Steps steps{program, info, observer};
    Common::ObjectPool<Gcn::Block> gcn_block_pool{64};
    Gcn::CFG cfg{gcn_block_pool, program.ins_list};
    EmitControlFlowGraph(program, pools, cfg, runtime_info, profile);
    steps.After("EmitControlFlowGraph");

    // Passes on the unstructured graph.
    steps.Run("InjectClipDistanceAttributes", [&] { return InjectClipDistanceAttributes(program, runtime_info); });
    if (!profile.support_float64) {
        steps.Run("LowerFp64ToFp32", [&] { return Optimization::LowerFp64ToFp32(program); });
    }
    steps.SetSsa(true);
    steps.Run("SsaRewritePass", [&] { return Optimization::SsaRewritePass(program); });
    if (info.sw_stage == SwStage::Fragment) {
        steps.Run("ResolveInterpolationPass", [&] { return Optimization::ResolveInterpolationPass(program, profile); });
    }
    steps.Run("ConstantPropagationPass", [&] { return Optimization::ConstantPropagationPass(program.post_order_blocks); });
    steps.Run("ReadLaneEliminationPass", [&] { return Optimization::ReadLaneEliminationPass(program); });
    if (info.sw_stage == SwStage::TessellationEval) {
        steps.Run("TessellationPreprocess", [&] { return Optimization::TessellationPreprocess(program, runtime_info); });
        steps.Run("DomainShaderTransform", [&] { return Optimization::DomainShaderTransform(program, runtime_info); });
    } else if (info.sw_stage == SwStage::TessellationControl) {
        steps.Run("TessellationPreprocess", [&] { return Optimization::TessellationPreprocess(program, runtime_info); });
        steps.Run("HullShaderTransform", [&] { return Optimization::HullShaderTransform(program, runtime_info); });
    }
    steps.Run("RingAccessElimination", [&] { return Optimization::RingAccessElimination(program, runtime_info); });
    IR::DumpProgram(program, info, "pre-res-discover.");
    Optimization::ResourceDiscoveryList resources;
    // Discovery marks descriptor sources only while it finds resources.
    steps.Run("ResourceDiscoverPass", [&] {
        resources = Optimization::ResourceDiscoverPass(program, profile);
        return !resources.empty();
    });
    steps.Run("FlattenExtendedUserdataPass", [&] { return Optimization::FlattenExtendedUserdataPass(program); });
    IR::DumpProgram(program, info, "pre-res-patch.");
    steps.Run("ResourcePatchingPass",
              [&] { return Optimization::ResourcePatchingPass(program, info, resources, profile); });
    steps.Run("LowerBufferFormatToRaw", [&] { return Optimization::LowerBufferFormatToRaw(program); });
    steps.Run("SharedMemorySimplifyPass", [&] { return Optimization::SharedMemorySimplifyPass(program, profile); });
    steps.Run("SharedMemoryToStoragePass",
              [&] { return Optimization::SharedMemoryToStoragePass(program, runtime_info, profile); });
    steps.Run("LowerUserClipPlanes", [&] { return Optimization::LowerUserClipPlanes(program, runtime_info); });
    steps.Run("PhiSimplificationPass", [&] { return Optimization::PhiSimplificationPass(program); });
    steps.Run("InverseBallotEliminationPass", [&] { return Optimization::InverseBallotEliminationPass(program); });
    steps.Run("LowerLaneMasksPass", [&] { return Optimization::LowerLaneMasksPass(program, runtime_info, profile); });
    IR::DumpProgram(program, info, "pre-lower-phi.");

    // Structuring rebuilds the edges and the register definitions from scratch.
    for (IR::Block* const block : program.blocks) {
        block->imm_predecessors.clear();
        block->imm_successors.clear();
        block->ssa_state.Reset();
    }
    steps.SetSsa(false);
    steps.Run("LowerPhisToRegsPass", [&] { return Optimization::LowerPhisToRegsPass(program); });
    const Optimization::WaveModel waves = Optimization::WaveModel::Of(runtime_info, profile);
    program.syntax_list = Gcn::BuildASL(pools, cfg, Optimization::WorkgroupPointsOf(waves, runtime_info));
    program.blocks = GenerateBlocks(program.syntax_list);
    program.post_order_blocks.clear();
    if (!program.blocks.empty()) {
        program.post_order_blocks = IR::PostOrder(program.blocks.front());
    }
    steps.After("BuildASL");

    // Passes on the structured program.
    steps.Run("SsaRepairPass", [&] { return Optimization::SsaRepairPass(program); });
    steps.SetSsa(true);
    steps.Run("SsaRewritePass", [&] { return Optimization::SsaRewritePass(program); });
    CheckGuestBarriers(program, info, runtime_info);
    steps.Run("SharedMemoryBarrierPass",
              [&] { return Optimization::SharedMemoryBarrierPass(program, runtime_info, profile); });
    steps.Repeat("DeadCodeEliminationPass", [&] { return Optimization::DeadCodeEliminationPass(program); });
    steps.Run("LowerWaveOperationsPass",
              [&] { return Optimization::LowerWaveOperationsPass(program, runtime_info, profile); });
    steps.Run("LowerHardwareIntrinsics", [&] { return Optimization::LowerHardwareIntrinsics(program); });
    steps.Run("ConstantPropagationPass", [&] { return Optimization::ConstantPropagationPass(program.post_order_blocks); });
    steps.Repeat("DeadCodeEliminationPass", [&] { return Optimization::DeadCodeEliminationPass(program); });
    if (info.sw_stage == SwStage::Fragment && profile.needs_integer_interpolation_fix) {
        steps.Run("InterpolatedIntegerPass", [&] { return Optimization::InterpolatedIntegerPass(program); });
    }
    // Records what the program uses; the IR stays as it is.
    steps.Run("CollectShaderInfoPass", [&] {
        Optimization::CollectShaderInfoPass(program, profile);
        return false;
    });
    IR::DumpProgram(program, info, "");
    return program;
}

} // namespace Shader
