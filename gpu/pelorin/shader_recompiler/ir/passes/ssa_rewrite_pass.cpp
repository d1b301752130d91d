// SSA construction over register reads and writes, after Braun et al., "Simple and Efficient
// Construction of Static Single Assignment Form": reads look up the definition that reaches them,
// placing phis at merges, and trivial phis are removed at the end.
#include <bit>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"
#include "shader_recompiler/ir/passes/ssa_variables.h"
#include "shim/common/assert.h"

namespace Shader::Optimization {

namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::RegTag;
using IR::RegType;
using IR::Value;

/// The variable an instruction reads or writes and the argument that holds the written value;
/// a tag of type None for every other instruction.
struct Access {
    RegTag var;
    bool is_write = false;
    // Instructions that name a register or goto variable hold that name in argument 0 and the
    // value in argument 1. Those for a fixed register such as Scc or M0 have no name to hold, so
    // their value is argument 0.
    u32 value_arg = 0;
};

Access AccessOf(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::GetScalarRegister:
        return {RegTag{inst.Arg(0).ScalarReg()}};
    case Opcode::SetScalarRegister:
        return {RegTag{inst.Arg(0).ScalarReg()}, true, 1};
    case Opcode::GetVectorRegister:
        return {RegTag{inst.Arg(0).VectorReg()}};
    case Opcode::SetVectorRegister:
        return {RegTag{inst.Arg(0).VectorReg()}, true, 1};
    case Opcode::GetVirtualRegister:
        return {RegTag{inst.Arg(0).VirtualReg()}};
    case Opcode::SetVirtualRegister:
        return {RegTag{inst.Arg(0).VirtualReg()}, true, 1};
    case Opcode::GetGotoVariable:
        return {RegTag::GotoVariable(inst.Arg(0).U32())};
    case Opcode::SetGotoVariable:
        return {RegTag::GotoVariable(inst.Arg(0).U32()), true, 1};
    case Opcode::GetScc:
        return {RegTag{RegType::Scc}};
    case Opcode::SetScc:
        return {RegTag{RegType::Scc}, true, 0};
    case Opcode::GetExec:
        return {RegTag{RegType::Exec}};
    case Opcode::SetExec:
        return {RegTag{RegType::Exec}, true, 0};
    case Opcode::GetVccLo:
        return {RegTag{RegType::VccLo}};
    case Opcode::SetVccLo:
        return {RegTag{RegType::VccLo}, true, 0};
    case Opcode::GetVccHi:
        return {RegTag{RegType::VccHi}};
    case Opcode::SetVccHi:
        return {RegTag{RegType::VccHi}, true, 0};
    case Opcode::GetM0:
        return {RegTag{RegType::M0}};
    case Opcode::SetM0:
        return {RegTag{RegType::M0}, true, 0};
    default:
        return {};
    }
}

// Keeps the definitions found so far, by variable and block. The calls have an order: reads and
// writes while the blocks are scanned, then CompletePhis, then RemoveTrivialPhis, which can judge
// a phi only once it has its operands.
class Pass {
public:
    explicit Pass(Block* entry_) : entry{entry_} {}

    void WriteVariable(const RegTag& var, Block* block, const Value& value) {
        if (var.IsIntrusive()) {
            block->ssa_state.Set(var.Index(), value);
            return;
        }
        switch (var.type) {
        case RegType::GotoVariable:
            goto_vars[var.index][block] = value;
            return;
        case RegType::VirtualReg:
            // The key is the whole register, type included, so the same index with another type is
            // another variable.
            reg_vars[std::bit_cast<u64>(var.reg)][block] = value;
            return;
        default:
            UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(var.type));
        }
    }

    // Finds the definition that reaches the block's current point: its latest write, or what is
    // met walking up single predecessors. At a merge it places a phi without operands and looks no
    // further, because a predecessor on a loop's back edge may not have been scanned yet.
    Value ReadVariable(const RegTag& var, Block* block) {
        boost::container::small_vector<Block*, 16> chain;
        Value result;
        for (;;) {
            result = Lookup(var, block);
            if (!result.IsEmpty()) {
                break;
            }
            const auto predecessors = block->ImmPredecessors();
            // The entry counts as the start even when a loop branches back to it, so the walk
            // along single predecessors always ends.
            if (predecessors.size() == 1 && block != entry) {
                chain.push_back(block);
                block = predecessors.front();
                continue;
            }
            if (predecessors.size() > 1) {
                Inst* const phi =
                    &*block->PrependNewInst(block->begin(), Opcode::Phi, {}, static_cast<u32>(SsaTypeOf(var)));
                // The tag tells CompletePhis which variable to read in the predecessors, and
                // RemoveTrivialPhis which kind of undefined value to create.
                phi->SetRegTag(var);
                pending_phis.push_back(phi);
                result = Value{phi};
            } else {
                result = Value{&*block->PrependNewInst(block->begin(), SsaUndefOpcode(var))};
            }
            // Recording the phi before it has operands is what ends the search in a loop: a read
            // that comes round the back edge finds it here and does not make another.
            WriteVariable(var, block, result);
            break;
        }
        // The blocks passed on the way get the result too, so a later read there stops at once. If
        // A writes and a read in C walks over C and B, both then hold A's value; a later write in
        // C replaces its entry.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            WriteVariable(var, *it, result);
        }
        return result;
    }

    // Runs after the scan, when a block's recorded definition is the value at its end, which is
    // what a phi operand needs. The loop goes by index because ReadVariable can append to
    // `pending_phis` and invalidate its iterators.
    void CompletePhis() {
        // Reading a predecessor can create further phis, which are completed in turn.
        for (std::size_t i = 0; i < pending_phis.size(); ++i) {
            Inst* const phi = pending_phis[i];
            Block* const block = phi->GetParent();
            const RegTag var = phi->GetRegTag();
            for (Block* const predecessor : block->ImmPredecessors()) {
                phi->AddPhiOperand(predecessor, ReadVariable(var, predecessor));
            }
        }
    }

    void RemoveTrivialPhis() {
        std::vector<Inst*> worklist = pending_phis;
        Optimization::RemoveTrivialPhis(worklist, [](Inst& phi) {
            Block& block = *phi.GetParent();
            // The undefined value goes behind the block's phis, so that these stay together at its
            // head.
            return Value{&*block.PrependNewInst(FirstNonPhi(block), SsaUndefOpcode(phi.GetRegTag()))};
        });
    }

private:
    // An empty Value means that the block has no definition recorded yet.
    Value Lookup(const RegTag& var, Block* block) const {
        if (var.IsIntrusive()) {
            return block->ssa_state.values[var.Index()];
        }
        if (var.type == RegType::GotoVariable) {
            return Find(goto_vars, var.index, block);
        }
        if (var.type == RegType::VirtualReg) {
            return Find(reg_vars, std::bit_cast<u64>(var.reg), block);
        }
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(var.type));
    }

    template <typename Map, typename Key>
    static Value Find(const Map& map, const Key& key, Block* block) {
        const auto var_it = map.find(key);
        if (var_it == map.end()) {
            return {};
        }
        const auto block_it = var_it->second.find(block);
        return block_it == var_it->second.end() ? Value{} : block_it->second;
    }

    using BlockDefs = std::unordered_map<Block*, Value>;
    std::unordered_map<u32, BlockDefs> goto_vars;
    std::unordered_map<u64, BlockDefs> reg_vars;
    std::vector<Inst*> pending_phis;
    Block* entry;
};

} // namespace

bool SsaRewritePass(IR::Program& program) {
    if (program.post_order_blocks.empty()) {
        return false;
    }
    // Definitions left by an earlier run would otherwise leak into this one.
    for (Block* const block : program.post_order_blocks) {
        block->ssa_state.Reset();
    }
    Pass pass{program.post_order_blocks.back()};
    bool changed = false;
    // Reverse post-order scans a definition before the blocks it dominates, starting with the
    // entry at the back of the list.
    for (auto block_it = program.post_order_blocks.rbegin(); block_it != program.post_order_blocks.rend();
         ++block_it) {
        Block* const block = *block_it;
        for (Inst& inst : block->Instructions()) {
            const Access access = AccessOf(inst);
            if (access.var.type == RegType::None) {
                continue;
            }
            changed = true;
            if (access.is_write) {
                // The value needs no lookup of its own: if it came from a register read, that read
                // was scanned earlier, and its uses, this argument among them, already name the
                // definition.
                pass.WriteVariable(access.var, block, inst.Arg(access.value_arg));
            } else {
                // The read itself stays in the block, now without uses.
                inst.ReplaceUsesWith(pass.ReadVariable(access.var, block));
            }
        }
    }
    pass.CompletePhis();
    pass.RemoveTrivialPhis();
    return changed;
}

} // namespace Shader::Optimization
