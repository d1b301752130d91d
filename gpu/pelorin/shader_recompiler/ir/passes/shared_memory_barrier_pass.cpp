// GCN runs a 64-invocation workgroup as one wave in lock step, so guest code writes workgroup
// memory and reads it back without a barrier. A host may split the workgroup into several
// subgroups; this pass adds the ordering the guest took for granted. Workgroup barriers hang in
// control flow that only some invocations take, so for 64-invocation workgroups the pass keeps
// them out of divergent ifs and loops and places one at the point where the invocations meet.
#include <unordered_set>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/divergence.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shim/common/assert.h"

namespace Shader::Optimization {

namespace {

using Node = IR::AbstractSyntaxNode;
using NodeType = IR::AbstractSyntaxNode::Type;

enum class Access { None, Read, Write };

/// Workgroup-memory accesses; accesses of the global data share (flag bit 0) do not count.
Access AccessOf(const IR::Inst& inst) {
    const auto op = static_cast<u32>(inst.GetOpcode());
    const auto in = [op](IR::Opcode first, IR::Opcode last) {
        return op >= static_cast<u32>(first) && op <= static_cast<u32>(last);
    };
    Access access = Access::None;
    if (in(IR::Opcode::LoadSharedU16, IR::Opcode::LoadSharedU64)) {
        access = Access::Read;
    } else if (in(IR::Opcode::WriteSharedU16, IR::Opcode::SharedAtomicCmpSwap64)) {
        access = Access::Write;
    }
    if (access != Access::None && (inst.Flags<u32>() & 1) != 0) {
        return Access::None;
    }
    return access;
}

void EmitBarrier(IR::Block& block, IR::Block::iterator point, bool subgroup) {
    IR::IREmitter ir{block, point};
    if (subgroup) {
        ir.SubgroupBarrier();
    } else {
        ir.Barrier();
    }
}

bool EmitBarrierInBlock(IR::Block& block, bool subgroup) {
    Access state = Access::None;
    for (auto it = block.begin(); it != block.end(); ++it) {
        const Access access = AccessOf(*it);
        if (access == Access::None) {
            continue;
        }
        if (state != Access::None && state != access) {
            EmitBarrier(block, it, subgroup);
        }
        state = access;
    }
    if (state == Access::None) {
        return false;
    }
    // Orders the block's accesses before those of the blocks that follow. It goes before the
    // last instruction, unless that instruction is itself an access, which it must follow.
    auto point = std::prev(block.end());
    if (AccessOf(*point) != Access::None) {
        point = block.end();
    }
    EmitBarrier(block, point, subgroup);
    return true;
}

void EmitBarrierAtMerge(IR::Block& merge) {
    EmitBarrier(merge, FirstNonPhi(merge), false);
}

bool PlaceWithDivergence(IR::Program& program, const RuntimeInfo& runtime_info) {
    const Divergence divergence = FindDivergence(program.syntax_list, runtime_info);
    std::unordered_set<const IR::Block*> divergent_if_merges;
    u32 depth = 0;
    bool changed = false;
    for (const Node& node : program.syntax_list) {
        switch (node.type) {
        case NodeType::If:
            if (IsDivergent(node.data.if_node.cond, runtime_info, divergence.divergent_blocks)) {
                if (depth == 0) {
                    EmitBarrierAtMerge(*node.data.if_node.merge);
                    changed = true;
                }
                divergent_if_merges.insert(node.data.if_node.merge);
                ++depth;
            }
            break;
        case NodeType::EndIf:
            if (divergent_if_merges.contains(node.data.end_if.merge)) {
                --depth;
            }
            break;
        case NodeType::Loop:
            if (divergence.divergent_loop_merges.contains(node.data.loop.merge)) {
                ++depth;
            }
            break;
        case NodeType::Repeat:
            if (divergence.divergent_loop_merges.contains(node.data.repeat.merge)) {
                ASSERT_MSG(depth > 0, "Divergent loop closed outside its scope");
                if (--depth == 0) {
                    EmitBarrierAtMerge(*node.data.repeat.merge);
                    changed = true;
                }
            }
            break;
        case NodeType::Block:
            if (depth == 0) {
                changed |= EmitBarrierInBlock(*node.data.block, false);
            }
            break;
        default:
            break;
        }
    }
    return changed;
}

} // namespace

bool SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile) {
    if (runtime_info.hw_stage != HwStage::Compute || runtime_info.hw.cs.shared_memory_size == 0) {
        return false;
    }
    const auto& size = runtime_info.hw.cs.workgroup_size;
    if (size[0] * size[1] * size[2] == 64 && profile.needs_lds_barriers) {
        return PlaceWithDivergence(program, runtime_info);
    }
    bool changed = false;
    for (const Node& node : program.syntax_list) {
        if (node.type == NodeType::Block) {
            changed |= EmitBarrierInBlock(*node.data.block, true);
        }
    }
    return changed;
}

} // namespace Shader::Optimization
