#include "shader_recompiler/ir/passes/divergence.h"

#include <vector>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

enum class Source {
    Uniform,   ///< the same for every invocation, whatever its arguments
    Divergent, ///< may differ between invocations
    Pure,      ///< a function of its arguments only
};

Source Classify(const IR::Inst& inst, const RuntimeInfo& runtime_info, const DivergentBlocks& divergent_blocks) {
    using IR::Opcode;
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::GetUserData:
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer:
    case Opcode::ReadFirstLane:
    case Opcode::Ballot:
    case Opcode::GroupAny:
        return Source::Uniform;
    case Opcode::ReadLane:
        return inst.Arg(1).IsImmediate() ? Source::Uniform : Source::Divergent;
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

} // namespace

bool IsDivergent(const IR::U1& cond, const RuntimeInfo& runtime_info, const DivergentBlocks& divergent_blocks) {
    const IR::Inst* const root = cond.TryInst();
    if (root == nullptr) {
        return false;
    }
    // Breadth first through the producers; uniform sources end their branch of the search.
    std::vector<const IR::Inst*> queue{root};
    std::unordered_set<const IR::Inst*> visited{root};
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
        for (std::size_t i = inst->NumArgs(); i-- > 0;) {
            const IR::Inst* const arg = inst->Arg(i).TryInst();
            if (arg != nullptr && visited.insert(arg).second) {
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

} // namespace Shader::Optimization
