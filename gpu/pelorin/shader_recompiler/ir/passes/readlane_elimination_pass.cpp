// GCN shaders spill scalar values into single lanes of a vector register with v_writelane and
// read them back with v_readlane. A read of a fixed lane is replaced by the value written there,
// following the chain of writes and, where the register flows through phis, a network of lane
// phis built beside them.
#include <algorithm>
#include <deque>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/small_vector.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"
#include "shim/common/assert.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

/// The hardware takes the low six bits of a lane number.
constexpr u32 LaneMask = 63;

struct ChainEnd {
    /// The written value when `found`, else where the chain stopped.
    Value value;
    bool found;
};

/// Follows writes of other lanes down to a write of `lane` or to anything else. A write to a lane
/// only known at run time may be the one looked for, so the chain stops there.
ChainEnd SearchChain(Value value, u32 lane) {
    for (Inst* write = value.TryInst(); write != nullptr && write->GetOpcode() == Opcode::WriteLane;
         write = value.TryInst()) {
        const Value written_lane = write->Arg(2);
        if (!written_lane.IsImmediate()) {
            break;
        }
        if ((written_lane.U32() & LaneMask) == lane) {
            return {write->Arg(1), true};
        }
        value = write->Arg(0);
    }
    return {value, false};
}

/// Whether every path backwards from `phi` through phis meets a write of `lane` or a value that
/// is the same in every lane.
bool IsPossibleToEliminate(Inst* phi, u32 lane) {
    std::deque<Inst*> front{phi};
    SmallVector<Inst*, 16> visited{phi};
    while (!front.empty()) {
        const ChainEnd end = SearchChain(Value{front.front()}, lane);
        front.pop_front();
        if (end.found) {
            continue;
        }
        Inst* const inst = end.value.TryInst();
        if (inst == nullptr) {
            continue;
        }
        switch (inst->GetOpcode()) {
        case Opcode::Phi:
            break;
        // The same in every lane, whatever lies behind them.
        case Opcode::UndefU32:
        case Opcode::ReadLane:
            continue;
        default:
            return false;
        }
        for (std::size_t i = inst->NumArgs(); i-- > 0;) {
            Inst* const arg = inst->Arg(i).TryInst();
            if (arg != nullptr && std::ranges::find(visited, arg) == visited.end()) {
                visited.push_back(arg);
                front.push_back(arg);
            }
        }
    }
    return true;
}

class LaneValues {
public:
    explicit LaneValues(u32 lane_) : lane{lane_} {}

    /// The value `value` holds in the lane, building lane phis beside the phis it flows through.
    Value Get(const Value& value) {
        const ChainEnd end = SearchChain(value, lane);
        if (end.found) {
            return end.value;
        }
        Inst* const inst = end.value.TryInst();
        if (inst == nullptr) {
            return end.value;
        }
        switch (inst->GetOpcode()) {
        case Opcode::UndefU32:
        // A read of one lane is the same in every lane.
        case Opcode::ReadLane:
            return end.value;
        case Opcode::Phi:
            break;
        default:
            UNREACHABLE();
        }
        if (const auto it = phi_map.find(inst); it != phi_map.end()) {
            return it->second;
        }
        IR::Block& block = *inst->GetParent();
        Inst* const lane_phi = &*block.PrependNewInst(block.Instructions().iterator_to(*inst), Opcode::Phi, {},
                                                      static_cast<u32>(IR::Type::U32));
        // Recorded first: the network may lead back here around a loop.
        phi_map.emplace(inst, Value{lane_phi});
        created.push_back(lane_phi);
        SmallVector<Value, 4> operands;
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            const Value arg = inst->Arg(i);
            operands.push_back(arg.IsImmediate() ? arg : Get(arg));
        }
        for (std::size_t i = 0; i < operands.size(); ++i) {
            lane_phi->AddPhiOperand(inst->PhiBlock(i), operands[i]);
        }
        return Value{lane_phi};
    }

    /// The lane phis built, in creation order.
    const std::vector<Inst*>& Created() const {
        return created;
    }

private:
    u32 lane;
    absl::flat_hash_map<const Inst*, Value> phi_map;
    std::vector<Inst*> created;
};

} // namespace

bool ReadLaneEliminationPass(IR::Program& program) {
    std::vector<Inst*> worklist;
    bool changed = false;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::ReadLane || !inst.Arg(1).IsImmediate()) {
                continue;
            }
            const u32 lane = inst.Arg(1).U32() & LaneMask;
            const ChainEnd end = SearchChain(inst.Arg(0), lane);
            Value replacement = end.value;
            if (!end.found) {
                Inst* const phi = end.value.TryInst();
                if (phi == nullptr || phi->GetOpcode() != Opcode::Phi || !IsPossibleToEliminate(phi, lane)) {
                    continue;
                }
                LaneValues values{lane};
                replacement = values.Get(Value{phi});
                worklist.insert(worklist.end(), values.Created().begin(), values.Created().end());
            }
            for (const IR::Use& use : inst.Uses()) {
                if (use.user->GetOpcode() == Opcode::Phi) {
                    worklist.push_back(use.user);
                }
            }
            inst.ReplaceUsesWith(replacement);
            changed = true;
        }
    }
    RemoveTrivialPhis(worklist, [](Inst&) -> Value {
        UNREACHABLE_MSG("Phi without a value of its own");
    });
    return changed;
}

} // namespace Shader::Optimization
