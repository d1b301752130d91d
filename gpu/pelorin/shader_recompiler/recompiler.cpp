/*
 * Drives one guest program from machine code to finished IR. Instructions are decoded into a list,
 * cut into blocks by the control flow graph and translated block by block; passes then work on
 * that unstructured graph until phis are lowered to registers and the graph is rebuilt as a syntax
 * list. The block list and post order are derived again from that list, SSA form is built a second
 * time and the remaining passes run. The order of the steps matters, as later ones rely on the
 * form and the results earlier ones leave in the program, its Info and the resource list.
 */
#include "shader_recompiler/recompiler.h"

#include <algorithm>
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
#include "shader_recompiler/ir/passes/pass_runner.h"
#include "shader_recompiler/ir/passes/resource_pass.h"
#include "shader_recompiler/ir/passes/wave_model.h"
#include "shader_recompiler/ir/post_order.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"

namespace Shader {

namespace IR {

// Does nothing unless shader dumps are on. The prefix brings its own trailing dot, so
// "pre-res-patch." ends the file name in "pre-res-patch.irprogram.txt", while an empty prefix
// leaves just "irprogram.txt" after the hash. The hash is padded to 16 hex digits behind 0x.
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

// Walks the list twice, first to count so that the result is allocated once. A node's block
// pointer is read only after its type is checked, since other node types do not carry a block
// there.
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

// Works in two passes over the blocks: the first creates and fills an IR block for each, the
// second adds edges. A branch may lead forward to a block whose IR block does not exist until the
// first pass has ended.
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg, const RuntimeInfo& runtime_info,
                          const Profile& profile) {
    Gcn::Translator translator{*program.info, runtime_info, profile};
    for (Gcn::Block& block : cfg.blocks) {
        IR::Block* const ir_block = pools.block_pool.Create(pools.inst_pool);
        // The link goes both ways; the edge loop below uses the ir_block side to turn guest branch
        // targets into IR blocks.
        ir_block->cfg_block = &block;
        block.ir_block = ir_block;
        // end_index is inclusive, hence the + 1: a block from index 4 to 6 spans 3 instructions.
        const std::span<const Gcn::GcnInst> insts{program.ins_list.data() + block.begin_index,
                                                  block.end_index - block.begin_index + 1};
        translator.Translate(ir_block, block.begin, block.cond, insts);
        program.blocks.push_back(ir_block);
    }
    // Without blocks there is no entry to take with front(), so the post order stays empty too.
    if (program.blocks.empty()) {
        return;
    }
    translator.EmitPrologue(program.blocks.front());
    // Placed after the loop so that all blocks have been translated, and their untranslatable
    // opcodes logged, before the process may stop.
    Gcn::CheckTranslated(*program.info);
    // Before the edges: a skip that falls through leads to one block.
    Gcn::DropExecSkipsOfNothing(cfg);
    for (Gcn::Block& block : cfg.blocks) {
        // A null target means there is no such edge; a block with neither target gets no
        // successors.
        if (block.branch_true != nullptr) {
            block.ir_block->AddBranch(block.branch_true->ir_block);
        }
        // A conditional branch to the next instruction leads to one block by both edges.
        if (block.branch_false != nullptr && block.branch_false != block.branch_true) {
            block.ir_block->AddBranch(block.branch_false->ir_block);
        }
    }
    // Has to follow the edge loop, because the order is found by walking the edges from the entry
    // block.
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
}

namespace {

/// A guest barrier is reached by the whole wave; on the host it must stand where every invocation
/// of the workgroup arrives together, or what the module does is undefined: stop instead.
void CheckGuestBarriers(const IR::Program& program, const Info& info, const RuntimeInfo& runtime_info) {
    // Works in two stages: it gathers the blocks that hold a barrier, then requires each of them
    // to be among the uniform blocks. Stages other than compute are not checked.
    if (info.hw_stage != HwStage::Compute) {
        return;
    }
    std::vector<const IR::Block*> with_barrier;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() == IR::Opcode::Barrier) {
                with_barrier.push_back(block);
                // One barrier is enough, as uniformity is decided for the block as a whole.
                break;
            }
        }
    }
    // Skips the uniformity analysis for programs without a barrier.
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

IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info, RuntimeInfo& runtime_info,
                             const Profile& profile, const PassObserver& observer) {
    // The check of the first dword below reads code.front(), which is undefined for an empty span.
    ASSERT_MSG(!code.empty(), "Shader program has no code");
    // Every GCN program starts with s_mov_b32 vcc_hi, #imm.
    if (code.front() != 0xBEEB03FF) {
        // Only a warning: translation goes on with whatever the first instruction is.
        LOG_WARNING(Render_Recompiler, "First instruction is not s_mov_b32 vcc_hi, #imm");
    }

    IR::Program program;
    // The program keeps a pointer to the caller's Info, so that object must outlive the returned
    // program.
    program.info = &info;
    info.scratch_enabled = runtime_info.props.scratch_enable != 0;
    if (info.scratch_enabled && info.hw_stage == HwStage::Compute) {
        const auto& tgid = runtime_info.hw.cs.tgid_enable;
        // The scratch offset register comes after the user data and one register for each enabled
        // workgroup ID component. With 12 user-data registers and the X and Y components enabled,
        // it is 12 + 1 + 1 = 14.
        info.scratch_offset_sgpr = runtime_info.props.num_user_data + (tgid[0] ? 1 : 0) + (tgid[1] ? 1 : 0) +
                                   (tgid[2] ? 1 : 0);
    }
    // An instruction takes at least one dword, so the dword count is an upper bound and the list
    // does not reallocate while decoding.
    program.ins_list.reserve(code.size());
    Gcn::GcnCodeSlice slice{code.data(), code.data() + code.size()};
    Gcn::GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        program.ins_list.push_back(decoder.decodeInstruction(slice));
    }

    // Must come before the first block is created: it drops the blocks and instructions of the
    // previous translation that used these pools.
    pools.ReleaseContents();

    Optimization::PassRunner runner{program, observer};
    // The guest blocks live only as long as this call. IR blocks point back to them through
    // cfg_block, so that pointer must not be followed once the program has been returned.
    Common::ObjectPool<Gcn::Block> gcn_block_pool{64};
    Gcn::CFG cfg{gcn_block_pool, program.ins_list};
    EmitControlFlowGraph(program, pools, cfg, runtime_info, profile);
    runner.After("EmitControlFlowGraph");

    // Passes on the unstructured graph.
    runner.Run("InjectClipDistanceAttributes", [&] { return InjectClipDistanceAttributes(program, runtime_info); });
    if (!profile.support_float64) {
        runner.Run("LowerFp64ToFp32", [&] { return Optimization::LowerFp64ToFp32(program); });
    }
    // Set before the pass runs, so that the program it leaves is already held to the rules of SSA
    // form.
    runner.SetSsa(true);
    runner.Run("SsaRewritePass", [&] { return Optimization::SsaRewritePass(program); });
    if (info.sw_stage == SwStage::Fragment) {
        runner.Run("ResolveInterpolationPass",
                   [&] { return Optimization::ResolveInterpolationPass(program, profile); });
    }
    runner.Run("ConstantPropagationPass",
               [&] { return Optimization::ConstantPropagationPass(program.post_order_blocks); });
    runner.Run("ReadLaneEliminationPass", [&] { return Optimization::ReadLaneEliminationPass(program); });
    // Both tessellation stages need TessellationPreprocess ahead of their own transform; other
    // stages skip this part.
    if (info.sw_stage == SwStage::TessellationEval) {
        runner.Run("TessellationPreprocess",
                   [&] { return Optimization::TessellationPreprocess(program, runtime_info); });
        runner.Run("DomainShaderTransform",
                   [&] { return Optimization::DomainShaderTransform(program, runtime_info); });
    } else if (info.sw_stage == SwStage::TessellationControl) {
        runner.Run("TessellationPreprocess",
                   [&] { return Optimization::TessellationPreprocess(program, runtime_info); });
        runner.Run("HullShaderTransform", [&] { return Optimization::HullShaderTransform(program, runtime_info); });
    }
    runner.Run("RingAccessElimination", [&] { return Optimization::RingAccessElimination(program, runtime_info); });
    IR::DumpProgram(program, info, "pre-res-discover.");
    // Declared outside the steps because it carries the result of discovery over to
    // ResourcePatchingPass, with flattening of the user data in between. Both lambdas capture it
    // by reference.
    Optimization::ResourceDiscoveryList resources;
    // Discovery marks descriptor sources only while it finds resources.
    runner.Run("ResourceDiscoverPass", [&] {
        resources = Optimization::ResourceDiscoverPass(program, profile);
        return !resources.empty();
    });
    runner.Run("FlattenExtendedUserdataPass", [&] { return Optimization::FlattenExtendedUserdataPass(program); });
    IR::DumpProgram(program, info, "pre-res-patch.");
    runner.Run("ResourcePatchingPass",
               [&] { return Optimization::ResourcePatchingPass(program, info, resources, profile); });
    runner.Run("LowerBufferFormatToRaw", [&] { return Optimization::LowerBufferFormatToRaw(program); });
    runner.Run("SharedMemorySimplifyPass", [&] { return Optimization::SharedMemorySimplifyPass(program, profile); });
    runner.Run("SharedMemoryToStoragePass",
               [&] { return Optimization::SharedMemoryToStoragePass(program, runtime_info, profile); });
    runner.Run("LowerUserClipPlanes", [&] { return Optimization::LowerUserClipPlanes(program, runtime_info); });
    runner.Run("PhiSimplificationPass", [&] { return Optimization::PhiSimplificationPass(program); });
    runner.Run("InverseBallotEliminationPass", [&] { return Optimization::InverseBallotEliminationPass(program); });
    runner.Run("LowerLaneMasksPass",
               [&] { return Optimization::LowerLaneMasksPass(program, runtime_info, profile); });
    IR::DumpProgram(program, info, "pre-lower-phi.");

    // Structuring rebuilds the edges and the register definitions from scratch.
    for (IR::Block* const block : program.blocks) {
        block->imm_predecessors.clear();
        block->imm_successors.clear();
        block->ssa_state.Reset();
    }
    // Phis are about to become register accesses, so the program leaves SSA form here and returns
    // to it with the second SsaRewritePass.
    runner.SetSsa(false);
    runner.Run("LowerPhisToRegsPass", [&] { return Optimization::LowerPhisToRegsPass(program); });
    const Optimization::WaveModel waves = Optimization::WaveModel::Of(runtime_info, profile);
    // Structuring starts from the guest graph, whose blocks refer to the IR blocks, and not from
    // program.blocks. That list is therefore out of date afterwards and is derived anew from the
    // syntax list.
    program.syntax_list = Gcn::BuildASL(pools, cfg, Optimization::WorkgroupPointsOf(waves, runtime_info));
    program.blocks = GenerateBlocks(program.syntax_list);
    // Cleared first so that an empty block list does not keep the post order of the old graph.
    program.post_order_blocks.clear();
    if (!program.blocks.empty()) {
        program.post_order_blocks = IR::PostOrder(program.blocks.front());
    }
    runner.After("BuildASL");

    // Passes on the structured program.
    runner.Run("SsaRepairPass", [&] { return Optimization::SsaRepairPass(program); });
    // The registers that replaced the phis are turned back into SSA values, this time along the
    // structured edges.
    runner.SetSsa(true);
    runner.Run("SsaRewritePass", [&] { return Optimization::SsaRewritePass(program); });
    // Needs the final structured edges to judge uniformity, and runs before
    // SharedMemoryBarrierPass so that it sees the barriers as they stood ahead of that pass.
    CheckGuestBarriers(program, info, runtime_info);
    runner.Run("SharedMemoryBarrierPass",
               [&] { return Optimization::SharedMemoryBarrierPass(program, runtime_info, profile); });
    // Repeat, unlike Run, lets the runner skip the pass when nothing has given it new work since
    // its last run. The second call further down picks up what lowering and constant propagation
    // leave unused.
    runner.Repeat("DeadCodeEliminationPass", [&] { return Optimization::DeadCodeEliminationPass(program); });
    runner.Run("LowerWaveOperationsPass",
               [&] { return Optimization::LowerWaveOperationsPass(program, runtime_info, profile); });
    runner.Run("LowerHardwareIntrinsics", [&] { return Optimization::LowerHardwareIntrinsics(program); });
    // Reads the post order rebuilt after structuring; the one used by the first run of this pass
    // describes a graph that is gone.
    runner.Run("ConstantPropagationPass",
               [&] { return Optimization::ConstantPropagationPass(program.post_order_blocks); });
    runner.Repeat("DeadCodeEliminationPass", [&] { return Optimization::DeadCodeEliminationPass(program); });
    if (info.sw_stage == SwStage::Fragment && profile.needs_integer_interpolation_fix) {
        runner.Run("InterpolatedIntegerPass", [&] { return Optimization::InterpolatedIntegerPass(program); });
    }
    // Records what the program uses; the IR stays as it is.
    runner.Run("CollectShaderInfoPass", [&] {
        // Comes after the last pass that may change the IR, so the recorded usage matches the
        // program that is returned. Returning false reports to the runner that nothing changed.
        Optimization::CollectShaderInfoPass(program, profile);
        return false;
    });
    IR::DumpProgram(program, info, "");
    return program;
}

} // namespace Shader
