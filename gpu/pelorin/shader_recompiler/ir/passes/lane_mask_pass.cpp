// Before structuring, what of the wave's lane traffic needs no other lane. GCN keeps every per-lane
// boolean as a 64-bit mask in scalar registers; most masks are only ever read back by the lanes
// themselves, each at its own bit. Where a wave's lanes are exchanged through workgroup memory
// such a mask can be made by each lane alone: its own bit at its place, the others clear. Only
// the masks something reads as a number (a count, a search, a test against zero, arithmetic, a
// store, another lane) need the ballot of the whole wave.
#include <unordered_map>
#include <vector>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/wave_model.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;

/// Users through which a mask stays a mask read lane by lane: its bits move only to the same
/// place of the result.
bool PassesBitsInPlace(const Inst& user, u32 operand) {
    switch (user.GetOpcode()) {
    case Opcode::BitwiseAnd64:
    case Opcode::BitwiseOr64:
    case Opcode::BitwiseXor64:
    case Opcode::BitwiseNot64:
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseXor32:
    case Opcode::BitwiseNot32:
    case Opcode::Phi:
    case Opcode::UnpackUint2x32:
    case Opcode::PackUint2x32:
    case Opcode::CompositeExtractU32x2:
    case Opcode::CompositeConstructU32x2:
        return true;
    case Opcode::SelectU32:
    case Opcode::SelectU64:
        return operand != 0;
    default:
        return false;
    }
}

class LaneMaskSearch {
public:
    explicit LaneMaskSearch(IR::Program& program_) : program{program_} {
        FindLive();
    }

    /// Whether something that counts reads a value made from `ballot`'s mask as a number.
    bool ReadAsNumber(Inst& ballot) {
        std::vector<Inst*> work{&ballot};
        const u32 seen = IR::NewMarkStamp();
        ballot.SetMark(seen);
        while (!work.empty()) {
            Inst* const value = work.back();
            work.pop_back();
            for (const IR::Use& use : value->Uses()) {
                Inst* const user = use.user;
                if (!live.contains(user) || user->GetOpcode() == Opcode::InverseBallot) {
                    continue;
                }
                if (!PassesBitsInPlace(*user, use.operand)) {
                    return true;
                }
                if (user->Mark() != seen) {
                    user->SetMark(seen);
                    work.push_back(user);
                }
            }
        }
        return false;
    }

    /// Whether every lane of the wave holds `value` alike: made only of immediates, user data,
    /// constant memory, workgroup numbers and values read from one lane, through operations of
    /// their arguments alone.
    bool WaveUniform(const IR::Value& value) {
        const Inst* const inst = value.TryInst();
        if (inst == nullptr) {
            return true;
        }
        const auto [it, inserted] = uniform.try_emplace(inst, false);
        if (!inserted) {
            return it->second;
        }
        bool result = false;
        switch (inst->GetOpcode()) {
        case Opcode::GetUserData:
        case Opcode::ReadConst:
        case Opcode::ReadConstBuffer:
        case Opcode::ReadFirstLane:
        case Opcode::ReadLane:
            result = true;
            break;
        case Opcode::GetAttributeU32: {
            const IR::Attribute attribute = inst->Arg(0).Attribute();
            result = attribute == IR::Attribute::WorkgroupId || attribute == IR::Attribute::WorkgroupIndex;
            break;
        }
        case Opcode::Phi:
            break;
        default:
            result = IsPure(*inst);
            for (std::size_t i = 0; result && i < inst->NumArgs(); ++i) {
                result = WaveUniform(inst->Arg(i));
            }
            break;
        }
        uniform[inst] = result;
        return result;
    }

    std::unordered_map<const Inst*, bool> live;

private:
    /// Arithmetic, logic, comparisons, conversions, composites and selects.
    static bool IsPure(const Inst& inst) {
        const auto op = static_cast<u32>(inst.GetOpcode());
        return op >= static_cast<u32>(Opcode::CompositeConstructU32x2) && op <= static_cast<u32>(Opcode::ConvertS32S16);
    }

    /// Everything an instruction with side effects or a branch depends on.
    void FindLive() {
        std::vector<const Inst*> work;
        for (const IR::Block* const block : program.blocks) {
            for (const Inst& inst : *block) {
                if (inst.MayHaveSideEffects() && live.try_emplace(&inst, true).second) {
                    work.push_back(&inst);
                }
            }
        }
        while (!work.empty()) {
            const Inst* const inst = work.back();
            work.pop_back();
            for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
                const Inst* const arg = inst->Arg(i).TryInst();
                if (arg != nullptr && live.try_emplace(arg, true).second) {
                    work.push_back(arg);
                }
            }
        }
    }

    IR::Program& program;
    std::unordered_map<const Inst*, bool> uniform;
};

} // namespace

bool LowerLaneMasksPass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile) {
    const WaveModel model = WaveModel::Of(runtime_info, profile);
    LaneMaskSearch pass{program};
    bool changed = false;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            switch (inst.GetOpcode()) {
            case Opcode::ReadFirstLane:
            case Opcode::ReadLane:
                if (pass.WaveUniform(inst.Arg(0))) {
                    inst.ReplaceUsesWith(inst.Arg(0));
                    changed = true;
                }
                break;
            case Opcode::Ballot:
                if (model.exchanged && !pass.ReadAsNumber(inst)) {
                    // The lane's own bit at its place; LaneId is the lane of the wave here.
                    IR::IREmitter ir{*block, it};
                    const IR::U32 lane = ir.LaneId();
                    const IR::U1 high = ir.IGreaterThanEqual(lane, ir.Imm32(32u), false);
                    const IR::U32 bit{ir.Select(IR::U1{inst.Arg(0)},
                                                ir.ShiftLeftLogical(ir.Imm32(1u), ir.BitwiseAnd(lane, ir.Imm32(31u))),
                                                ir.Imm32(0u))};
                    const IR::U32 lo{ir.Select(high, ir.Imm32(0u), bit)};
                    const IR::U32 hi{ir.Select(high, bit, ir.Imm32(0u))};
                    inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)));
                    changed = true;
                }
                break;
            default:
                break;
            }
        }
    }
    return changed;
}

} // namespace Shader::Optimization
