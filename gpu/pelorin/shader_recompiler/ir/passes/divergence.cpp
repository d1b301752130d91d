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

} // namespace Shader::Optimization
