#include "shader_recompiler/ir/passes/divergence.h"

#include <unordered_set>
#include <vector>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"
#include "shim/common/assert.h"

namespace Shader::Optimization {

namespace {

enum class Source {
    Uniform,   ///< the same for every invocation, whatever its arguments
    Divergent, ///< may differ between invocations
    Pure,      ///< a function of its arguments only
};

/// Whether the compute workgroup is one wave, so that what a wave holds alike the workgroup does.
bool OneWave(const RuntimeInfo& runtime_info) {
    const auto& size = runtime_info.hw.cs.workgroup_size;
    return runtime_info.hw_stage == HwStage::Compute && size[0] * size[1] * size[2] <= 64;
}

Source Classify(const IR::Inst& inst, const RuntimeInfo& runtime_info, const DivergentBlocks& divergent_blocks) {
    using IR::Opcode;
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::GetUserData:
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer:
    case Opcode::WorkgroupAny:
        return Source::Uniform;
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::Ballot:
    case Opcode::GroupAny:
        // The same in every lane of a wave; the waves of a workgroup may differ.
        return OneWave(runtime_info) ? Source::Uniform : Source::Divergent;
    case Opcode::GetAttributeU32: {
        const IR::Attribute attribute = inst.Arg(0).Attribute();
        if (attribute == IR::Attribute::WorkgroupId || attribute == IR::Attribute::WorkgroupIndex) {
            return Source::Uniform;
        }
        if (attribute == IR::Attribute::LocalInvocationId) {
            const u32 comp = inst.Arg(1).U32();
            return comp < 3 && runtime_info.hw.cs.workgroup_size[comp] <= 1 ? Source::Uniform : Source::Divergent;
        }
        return Source::Divergent;
    }
    case Opcode::Phi:
        return divergent_blocks.contains(inst.GetParent()) ? Source::Divergent : Source::Pure;
    case Opcode::MaskedBitCount32: // counts the bits below the invocation's own lane
        return Source::Divergent;
    case Opcode::ConditionRef: // the structured branches name their condition through it
        return Source::Pure;
    default:
        break;
    }
    const auto in = [op](Opcode first, Opcode last) {
        return static_cast<u32>(op) >= static_cast<u32>(first) && static_cast<u32>(op) <= static_cast<u32>(last);
    };
    // Composites, selects, casts, packing, float and integer arithmetic, comparisons, logic and
    // conversions; cube-map arithmetic; the lowest set bit of a mask.
    if (in(Opcode::CompositeConstructU32x2, Opcode::ConvertS32S16) ||
        in(Opcode::CubeFaceIndex, Opcode::CubeFaceMajorAxis) || op == Opcode::BallotFindLsb) {
        return Source::Pure;
    }
    return Source::Divergent;
}

bool IsUndefined(IR::Opcode op) {
    return static_cast<u32>(op) >= static_cast<u32>(IR::Opcode::UndefU1) &&
           static_cast<u32>(op) <= static_cast<u32>(IR::Opcode::UndefU64);
}

} // namespace

bool IsDivergent(const IR::U1& cond, const RuntimeInfo& runtime_info, const DivergentBlocks& divergent_blocks) {
    const IR::Inst* const root = cond.TryInst();
    if (root == nullptr) {
        return false;
    }
    // Breadth first through the producers; uniform sources end their branch of the search.
    std::vector<const IR::Inst*> queue{root};
    const u32 visited = IR::NewMarkStamp();
    root->SetMark(visited);
    for (std::size_t next = 0; next < queue.size(); ++next) {
        const IR::Inst* const inst = queue[next];
        switch (Classify(*inst, runtime_info, divergent_blocks)) {
        case Source::Uniform:
            continue;
        case Source::Divergent:
            return true;
        case Source::Pure:
            break;
        }
        const bool phi = inst->GetOpcode() == IR::Opcode::Phi;
        for (std::size_t i = inst->NumArgs(); i-- > 0;) {
            const IR::Inst* const arg = inst->Arg(i).TryInst();
            // A phi operand that is undefined (a register no path to here wrote) may be taken
            // as any value, the other operands' among them: it adds no divergence.
            if (phi && arg != nullptr && IsUndefined(arg->GetOpcode())) {
                continue;
            }
            if (arg != nullptr && arg->Mark() != visited) {
                arg->SetMark(visited);
                queue.push_back(arg);
            }
        }
    }
    return false;
}

Divergence FindDivergence(const IR::AbstractSyntaxList& list, const RuntimeInfo& runtime_info) {
    using NodeType = IR::AbstractSyntaxNode::Type;
    Divergence result;
    for (bool changed = true; changed;) {
        changed = false;
        std::vector<const IR::AbstractSyntaxNode*> open_loops;
        const auto mark = [&](const IR::Block* block) {
            if (block != nullptr && result.divergent_blocks.insert(block).second) {
                changed = true;
            }
        };
        for (const IR::AbstractSyntaxNode& node : list) {
            switch (node.type) {
            case NodeType::If:
                if (IsDivergent(node.data.if_node.cond, runtime_info, result.divergent_blocks)) {
                    mark(node.data.if_node.merge);
                }
                break;
            case NodeType::Loop:
                open_loops.push_back(&node);
                break;
            case NodeType::Break:
                if (IsDivergent(node.data.break_node.cond, runtime_info, result.divergent_blocks)) {
                    result.divergent_loop_merges.insert(node.data.break_node.merge);
                    mark(node.data.break_node.merge);
                }
                break;
            case NodeType::Repeat: {
                const IR::Block* const merge = node.data.repeat.merge;
                if (IsDivergent(node.data.repeat.cond, runtime_info, result.divergent_blocks)) {
                    result.divergent_loop_merges.insert(merge);
                }
                if (!open_loops.empty()) {
                    const IR::AbstractSyntaxNode* const loop = open_loops.back();
                    open_loops.pop_back();
                    if (result.divergent_loop_merges.contains(merge)) {
                        // Invocations leave at different iterations: the loop's phis differ.
                        mark(loop->data.loop.body);
                        mark(loop->data.loop.continue_block);
                        mark(merge);
                        mark(node.data.repeat.loop_header);
                    }
                }
                break;
            }
            default:
                break;
            }
        }
    }
    return result;
}

std::vector<IR::Block*> FindUniformBlocks(const IR::Program& program, const RuntimeInfo& runtime_info) {
    using NodeType = IR::AbstractSyntaxNode::Type;
    const Divergence divergence = FindDivergence(program.syntax_list, runtime_info);
    // Loops that some invocations leave early through a break or return inside a divergent if;
    // found while walking, after which the walk starts again.
    std::unordered_set<const IR::Block*> early_exit_loops;
    struct Scope {
        const IR::Block* merge;
        bool non_uniform;
    };
    for (;;) {
        std::vector<IR::Block*> blocks;
        std::vector<Scope> ifs;
        std::vector<Scope> loops;
        u32 non_uniform = 0;
        bool left_early = false; // some invocations returned: nothing after is reached by all
        bool restart = false;
        for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
            switch (node.type) {
            case NodeType::Block:
                if (non_uniform == 0 && !left_early) {
                    blocks.push_back(node.data.block);
                }
                break;
            case NodeType::If: {
                const bool flag = IsDivergent(node.data.if_node.cond, runtime_info, divergence.divergent_blocks);
                ifs.push_back({node.data.if_node.merge, flag});
                non_uniform += flag ? 1 : 0;
                break;
            }
            case NodeType::EndIf:
                ASSERT(!ifs.empty() && ifs.back().merge == node.data.end_if.merge);
                non_uniform -= ifs.back().non_uniform ? 1 : 0;
                ifs.pop_back();
                break;
            case NodeType::Loop: {
                const IR::Block* const merge = node.data.loop.merge;
                const bool flag = divergence.divergent_loop_merges.contains(merge) || early_exit_loops.contains(merge);
                loops.push_back({merge, flag});
                non_uniform += flag ? 1 : 0;
                break;
            }
            case NodeType::Repeat:
                if (loops.empty() || loops.back().merge != node.data.repeat.merge) {
                    return {};
                }
                non_uniform -= loops.back().non_uniform ? 1 : 0;
                loops.pop_back();
                break;
            case NodeType::Break:
            case NodeType::Return:
                if (non_uniform > 0) {
                    for (const Scope& loop : loops) {
                        restart |= early_exit_loops.insert(loop.merge).second;
                    }
                    left_early |= node.type == NodeType::Return;
                }
                break;
            case NodeType::Unreachable:
                break;
            }
        }
        if (restart) {
            continue;
        }
        if (!ifs.empty() || !loops.empty()) {
            return {};
        }
        return blocks;
    }
}

} // namespace Shader::Optimization
