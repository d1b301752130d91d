/*
 * Finds S_CBRANCH_EXECZ branches whose skipped code has no effect on a wave with EXEC zero, and
 * makes them fall through. The constructor gathers the blocks and works out which scalar registers
 * each may still have read; the run over the branches then relies on that result. Each branch has
 * its skipped region walked, checked for effects and for register writes that are read later, and
 * finally evaluated to show that EXEC stays zero. Passing branches are rewritten in place, so
 * later ones are judged on the edges as already changed.
 */
#include "shader_recompiler/frontend/exec_skip.h"

#include <bitset>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Gcn {

namespace {

// The scalar state a skipped region may leave behind: SGPRs 0 to 103, then SCC, VCC's halves, M0.
constexpr std::size_t SccBit = 104;
// VCC takes two bits because its halves can be written apart: a write of bit 105 leaves bit 106 as
// it was.
constexpr std::size_t VccLoBit = 105;
constexpr std::size_t VccHiBit = 106;
// The highest index in use, so the bitset below needs one bit more, 108.
constexpr std::size_t M0Bit = 107;
using ScalarState = std::bitset<108>;

/// The scalar registers an instruction reads or writes (none for the others).
ScalarState ScalarStateOf(const IR::Inst& inst) {
    ScalarState regs;
    switch (inst.GetOpcode()) {
    case IR::Opcode::GetScalarRegister:
    case IR::Opcode::SetScalarRegister:
        // The register number serves directly as the bit index, so it has to stay below 104 to
        // keep clear of SCC, VCC and M0.
        regs.set(static_cast<std::size_t>(inst.Arg(0).ScalarReg()));
        break;
    case IR::Opcode::GetScc:
    case IR::Opcode::SetScc:
        regs.set(SccBit);
        break;
    case IR::Opcode::GetVccLo:
    case IR::Opcode::SetVccLo:
        regs.set(VccLoBit);
        break;
    case IR::Opcode::GetVccHi:
    case IR::Opcode::SetVccHi:
        regs.set(VccHiBit);
        break;
    case IR::Opcode::GetVcc:
    case IR::Opcode::SetVcc:
        regs.set(VccLoBit).set(VccHiBit);
        break;
    case IR::Opcode::GetM0:
    case IR::Opcode::SetM0:
        regs.set(M0Bit);
        break;
    default:
        break;
    }
    return regs;
}

// Splits what ScalarStateOf reports into writes and reads. A Set opcode handled there but absent
// here would count as a read in FindLiveness and be missed among the region's writes.
bool IsRegisterWrite(IR::Opcode op) {
    switch (op) {
    case IR::Opcode::SetScalarRegister:
    case IR::Opcode::SetScc:
    case IR::Opcode::SetVccLo:
    case IR::Opcode::SetVccHi:
    case IR::Opcode::SetVcc:
    case IR::Opcode::SetM0:
        return true;
    default:
        return false;
    }
}

// Liveness is computed once and kept while branches are dropped. That is sound because removing an
// edge can only shrink what is live, so the stored sets may be too large but never too small.
class ExecSkips {
public:
    explicit ExecSkips(CFG& cfg_) : cfg{cfg_} {
        for (Block& block : cfg.blocks) {
            blocks.push_back(&block);
            // The taken side of a LaneExec branch is entered only by active lanes, so with EXEC
            // zero nobody runs it. Only that one block is recorded, not the blocks after it.
            if (block.end_class == EndClass::Branch && block.cond == IR::Condition::LaneExec) {
                runs.insert(block.branch_true);
            }
        }
        FindLiveness();
    }

    u32 Run() {
        u32 dropped = 0;
        for (Block* const block : blocks) {
            // Rewriting a branch inside this loop is fine: Fallthrough changes edges and
            // instructions but neither adds nor removes blocks.
            if (block->end_class == EndClass::Branch && block->cond == IR::Condition::Execz && SkipsNothing(*block)) {
                Fallthrough(*block);
                ++dropped;
            }
        }
        return dropped;
    }

private:
    std::vector<Block*> Successors(const Block& block) const {
        if (block.end_class != EndClass::Branch) {
            return {};
        }
        switch (block.cond) {
        case IR::Condition::True:
            // Fallthrough leaves branch_false null under this condition, so only the true edge may
            // be followed.
            return {block.branch_true};
        case IR::Condition::False:
            return {block.branch_false};
        default:
            if (block.branch_true == block.branch_false) {
                return {block.branch_true};
            }
            return {block.branch_true, block.branch_false};
        }
    }

    /// The scalar registers read in each block before the block writes them, and what reaches
    /// each block's start still to be read.
    void FindLiveness() {
        std::unordered_map<const Block*, ScalarState> uses;
        std::unordered_map<const Block*, ScalarState> defs;
        for (const Block* const block : blocks) {
            ScalarState& use = uses[block];
            ScalarState& def = defs[block];
            for (const IR::Inst& inst : *block->ir_block) {
                const ScalarState regs = ScalarStateOf(inst);
                if (IsRegisterWrite(inst.GetOpcode())) {
                    def |= regs;
                } else {
                    // Needs the instructions in order: setting s4 and then reading it adds no use,
                    // while reading s4 first sets bit 4.
                    use |= regs & ~def;
                }
            }
        }
        // Repeats until a whole pass changes nothing, which loops in the graph require. It ends
        // because the sets only grow and hold at most 108 bits per block.
        for (bool changed = true; changed;) {
            changed = false;
            // Liveness flows from successors to predecessors, so going backwards usually needs
            // fewer passes. The order does not alter the result.
            for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
                const Block* const block = *it;
                ScalarState out;
                for (const Block* const next : Successors(*block)) {
                    out |= live_in[next];
                }
                // With uses {s2}, defs {s4} and out {s4, s6}, the block's live-in is {s2, s6}: its
                // own write of s4 hides the later read.
                const ScalarState in = uses[block] | (out & ~defs[block]);
                if (in != live_in[block]) {
                    live_in[block] = in;
                    changed = true;
                }
            }
        }
    }

    /// Whether running the code from the fall-through to the target with EXEC zero has no effect.
    bool SkipsNothing(const Block& branch) const {
        const Block* const target = branch.branch_true;
        const Block* const entry = branch.branch_false;
        // Without separate fall-through code there is nothing to judge, and the branch stays as it
        // is.
        if (entry == nullptr || entry == target) {
            return false;
        }
        // The region: everything the fall-through reaches before the target, walked depth first
        // to find its back edges.
        std::vector<const Block*> region;
        // Three states: absent means not visited, true means on the current path, false means
        // finished. Meeting a true entry is a back edge; meeting a false one is just two paths
        // joining.
        std::unordered_map<const Block*, bool> on_stack;
        std::vector<std::pair<const Block*, std::size_t>> stack{{entry, 0}};
        on_stack[entry] = true;
        region.push_back(entry);
        while (!stack.empty()) {
            // These are references into the stack's last element. The pop and the emplace_back
            // below can invalidate them, so neither is used after those calls and both are bound
            // anew on each turn.
            auto& [block, next] = stack.back();
            // A wave that took the jump would go on at the target, but here it would end instead.
            if (block->end_class == EndClass::Exit) {
                return false;
            }
            const std::vector<Block*> successors = Successors(*block);
            if (next == successors.size()) {
                on_stack[block] = false;
                stack.pop_back();
                continue;
            }
            const Block* const successor = successors[next++];
            if (successor == target) {
                continue;
            }
            const auto seen = on_stack.find(successor);
            if (seen == on_stack.end()) {
                on_stack[successor] = true;
                region.push_back(successor);
                stack.emplace_back(successor, 0);
            } else if (seen->second) {
                // A loop must end when no lane is active: it repeats only on S_CBRANCH_EXECNZ.
                if (block->cond != IR::Condition::Execnz || block->branch_true != successor) {
                    // An S_CBRANCH_EXECNZ that loops on its false edge is refused too, since that
                    // is the edge taken when EXEC is zero.
                    return false;
                }
            }
        }
        ScalarState written;
        for (const Block* const block : region) {
            if (runs.contains(block)) {
                continue; // entered only by active lanes
            }
            for (const IR::Inst& inst : *block->ir_block) {
                const IR::Opcode op = inst.GetOpcode();
                // The three named opcodes are refused whatever MayHaveSideEffects says of them.
                // ConditionRef is let through, so that an inner conditional branch does not by
                // itself keep the outer jump.
                if (op == IR::Opcode::WriteLane || op == IR::Opcode::DataAppend || op == IR::Opcode::DataConsume ||
                    (inst.MayHaveSideEffects() && op != IR::Opcode::ConditionRef)) {
                    return false;
                }
                if (IsRegisterWrite(op)) {
                    written |= ScalarStateOf(inst);
                }
            }
        }
        // The target would see the new value where the jump left the old one. If the region sets
        // s4 and the target may read s4 before writing it, the jump has to stay.
        if ((written & live_in.at(target)).any()) {
            return false;
        }
        // EXEC has no bit in ScalarState, so the test above says nothing about it.
        return ExecStaysZero(entry, region);
    }

    /// What is known to be zero: EXEC for every lane, and which scalar registers hold 0.
    struct Zeros {
        bool exec = true;
        // A set bit means known to be 0; a clear bit means unknown, not nonzero.
        ScalarState regs;

        bool operator==(const Zeros&) const = default;
    };

    /// Whether every write of EXEC in the region writes zero, starting from EXEC zero at `entry`.
    bool ExecStaysZero(const Block* entry, const std::vector<const Block*>& region) const {
        std::unordered_set<const Block*> inside(region.begin(), region.end());
        // Only EXEC is known at the start; no scalar register is assumed to be zero.
        std::unordered_map<const Block*, Zeros> at_start{{entry, Zeros{.exec = true, .regs = {}}}};
        std::vector<const Block*> work{entry};
        while (!work.empty()) {
            const Block* const block = work.back();
            work.pop_back();
            const std::optional<Zeros> end = Evaluate(*block, at_start.at(block));
            if (!end) {
                return false;
            }
            for (const Block* const next : Successors(*block)) {
                if (!inside.contains(next) || runs.contains(next)) {
                    continue; // past the region, or guarded by EXEC, which is zero
                }
                const auto [it, inserted] = at_start.try_emplace(next, *end);
                if (!inserted) {
                    // Where paths meet, only facts true on both survive: {s4, s6} and {s4} give
                    // {s4}. Facts are only ever lost, so the worklist runs dry.
                    const Zeros met{.exec = it->second.exec && end->exec, .regs = it->second.regs & end->regs};
                    if (met == it->second) {
                        continue;
                    }
                    it->second = met;
                }
                work.push_back(next);
            }
        }
        return true;
    }

    /// The zeros after `block`, or nothing when it may write a nonzero EXEC.
    static std::optional<Zeros> Evaluate(const Block& block, Zeros zeros) {
        std::unordered_map<const IR::Inst*, bool> zero;
        const auto is_zero = [&](const IR::Value& value) {
            if (value.IsImmediate()) {
                return value.RawPayload() == 0;
            }
            // The map covers this block alone, so a value defined elsewhere counts as unknown.
            const auto it = zero.find(value.TryInst());
            return it != zero.end() && it->second;
        };
        for (const IR::Inst& inst : *block.ir_block) {
            const auto arg = [&](std::size_t i) { return is_zero(inst.Arg(i)); };
            bool result = false;
            switch (inst.GetOpcode()) {
            case IR::Opcode::GetExec:
                result = zeros.exec;
                break;
            case IR::Opcode::SetExec:
                // Gives up rather than clearing zeros.exec, so exec is still true in each result
                // returned.
                if (!arg(0)) {
                    return std::nullopt;
                }
                break;
            case IR::Opcode::GetScalarRegister:
            case IR::Opcode::GetScc:
            case IR::Opcode::GetVccLo:
            case IR::Opcode::GetVccHi:
            case IR::Opcode::GetM0:
                result = (ScalarStateOf(inst) & ~zeros.regs).none();
                break;
            case IR::Opcode::SetScalarRegister:
            case IR::Opcode::SetScc:
            case IR::Opcode::SetVccLo:
            case IR::Opcode::SetVccHi:
            case IR::Opcode::SetM0: {
                const ScalarState regs = ScalarStateOf(inst);
                // SetScalarRegister has the register as argument 0 and the value as argument 1;
                // the others have only the value.
                const bool value_zero = arg(inst.GetOpcode() == IR::Opcode::SetScalarRegister ? 1 : 0);
                zeros.regs = value_zero ? zeros.regs | regs : zeros.regs & ~regs;
                break;
            }
            case IR::Opcode::SetVcc:
                // Forgets both halves even if the value is zero, which can only lose a fact, not
                // invent one.
                zeros.regs &= ~ScalarStateOf(inst);
                break;
            // A mask of lanes each of which is off stays all off.
            case IR::Opcode::Ballot:
            case IR::Opcode::InverseBallot:
            case IR::Opcode::UnpackUint2x32:
            case IR::Opcode::PackUint2x32:
            case IR::Opcode::CompositeExtractU32x2:
            case IR::Opcode::ShiftLeftLogical32:
            case IR::Opcode::ShiftLeftLogical64:
            case IR::Opcode::ShiftRightLogical32:
            case IR::Opcode::ShiftRightLogical64:
                result = arg(0);
                break;
            case IR::Opcode::BitwiseAnd32:
            case IR::Opcode::BitwiseAnd64:
            case IR::Opcode::LogicalAnd:
                // One zero operand is enough, so EXEC & mask is zero whatever the mask holds.
                result = arg(0) || arg(1);
                break;
            case IR::Opcode::BitwiseOr32:
            case IR::Opcode::BitwiseOr64:
            case IR::Opcode::BitwiseXor32:
            case IR::Opcode::BitwiseXor64:
            case IR::Opcode::LogicalOr:
            case IR::Opcode::LogicalXor:
            case IR::Opcode::CompositeConstructU32x2:
                // Both must be zero: restoring EXEC as EXEC | saved passes only if the saved mask
                // was itself made from zero. A XOR of two equal nonzero values goes unnoticed.
                result = arg(0) && arg(1);
                break;
            case IR::Opcode::SelectU1:
            case IR::Opcode::SelectU32:
            case IR::Opcode::SelectU64:
                // The condition, argument 0, is ignored, so either choice has to be zero.
                result = arg(1) && arg(2);
                break;
            default:
                break;
            }
            zero[&inst] = result;
        }
        return zeros;
    }

    /// Makes the branch fall through; its condition, no longer evaluated, goes with what only it
    /// read (the ballot of EXEC among them).
    void Fallthrough(Block& branch) {
        // Must come before branch_true is overwritten, or the fall-through block would lose a
        // predecessor instead of the old target.
        --branch.branch_true->num_predecessors;
        branch.branch_true = branch.branch_false;
        branch.branch_false = nullptr;
        branch.cond = IR::Condition::True;
        IR::Block& code = *branch.ir_block;
        std::vector<IR::Inst*> dead;
        if (IR::Inst* const ref = code.branch_cond.TryInst()) {
            dead.push_back(ref);
        }
        code.branch_cond = {};
        while (!dead.empty()) {
            IR::Inst* const inst = dead.back();
            dead.pop_back();
            // Operands are collected before Invalidate, and their uses tested after it, when this
            // instruction no longer counts as a reader.
            std::vector<IR::Inst*> args;
            for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
                if (IR::Inst* const arg = inst->Arg(i).TryInst()) {
                    args.push_back(arg);
                }
            }
            inst->Invalidate();
            for (IR::Inst* const arg : args) {
                // Values still read elsewhere stay, as do those with side effects; the rest are
                // removed in turn, up the chain of operands.
                if (!arg->HasUses() && !arg->MayHaveSideEffects() && arg->GetOpcode() != IR::Opcode::Void) {
                    dead.push_back(arg);
                }
            }
        }
    }

    CFG& cfg;
    std::vector<Block*> blocks;
    std::unordered_set<const Block*> runs;
    std::unordered_map<const Block*, ScalarState> live_in;
};

} // namespace

// Calling it again does not count the same branches twice, as a dropped one no longer has the
// Execz condition.
u32 DropExecSkipsOfNothing(CFG& cfg) {
    return ExecSkips{cfg}.Run();
}

} // namespace Shader::Gcn
