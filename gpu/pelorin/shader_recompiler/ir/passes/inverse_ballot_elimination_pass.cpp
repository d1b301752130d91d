// GCN keeps per-lane booleans as 64-bit lane masks; the translator converts back and forth with
// Ballot and InverseBallot. This pass rebuilds the inverse ballot of a mask computed from ballots
// by bitwise operations, selects and phis as the same computation on booleans.
#include <optional>
#include <unordered_map>
#include <vector>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shim/common/log.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

/// Whether every argument i of `construct` extracts component i of one and the same vector.
std::optional<Value> RebuiltVector(const Inst& construct, Opcode extract_op) {
    const Inst* first_vector = nullptr;
    for (std::size_t i = 0; i < construct.NumArgs(); ++i) {
        const Inst* const extract = construct.Arg(i).TryInst();
        if (extract == nullptr || extract->GetOpcode() != extract_op) {
            return std::nullopt;
        }
        const Value index = extract->Arg(1);
        const Inst* const vector = extract->Arg(0).TryInst();
        // Position matters: extracts 0, 1 of v rebuild v, while 1, 0 is a swizzle and must stay. A
        // variable index proves nothing, so it ends the match too.
        if (!index.IsImmediate() || index.Type() != IR::Type::U32 || index.U32() != i || vector == nullptr) {
            return std::nullopt;
        }
        if (first_vector != nullptr && vector != first_vector) {
            return std::nullopt;
        }
        first_vector = vector;
    }
    return construct.Arg(0).Inst()->Arg(0);
}

// CollectBlock has to see every block before Run starts. Run then drains the worklist, where
// resolving one inverse ballot may queue others for the operands of its mask, until ballots,
// constants or unsupported producers are reached.
class Pass {
public:
    void CollectBlock(IR::Block& block) {
        // RebuiltVector compares vectors by instruction pointer, so equal unpacks within a block
        // are merged first; otherwise halves taken from two copies would not match.
        changed |= DeduplicateBlockInsts(block);
        for (Inst& inst : block) {
            switch (inst.GetOpcode()) {
            case Opcode::CompositeConstructU32x2:
                ReplaceRebuilt(inst, Opcode::CompositeExtractU32x2);
                break;
            case Opcode::CompositeConstructU32x3:
                ReplaceRebuilt(inst, Opcode::CompositeExtractU32x3);
                break;
            case Opcode::CompositeConstructU32x4:
                ReplaceRebuilt(inst, Opcode::CompositeExtractU32x4);
                break;
            // By the time a pack is visited, a construct earlier in the block already stands
            // replaced by its vector. Mask m split by an unpack, extracted as 0 and 1, constructed
            // and packed thus collapses back to m.
            case Opcode::PackUint2x32:
                if (const Inst* const unpack = inst.Arg(0).TryInst();
                    unpack != nullptr && unpack->GetOpcode() == Opcode::UnpackUint2x32) {
                    inst.ReplaceUsesWith(unpack->Arg(0));
                    changed = true;
                }
                break;
            case Opcode::InverseBallot:
                worklist.push_back(&inst);
                break;
            default:
                break;
            }
        }
    }

    void Run() {
        while (!worklist.empty()) {
            Inst* const inst = worklist.back();
            worklist.pop_back();
            // ConvertMaskOp redirects all inverse ballots of a mask together, so an entry may have
            // been resolved while it waited here.
            if (inst->GetOpcode() != Opcode::InverseBallot) {
                continue;
            }
            const Value mask = inst->Arg(0);
            if (mask.IsImmediate()) {
                ConvertImmediate(*inst, mask);
                continue;
            }
            Inst* const producer = mask.Inst();
            switch (producer->GetOpcode()) {
            case Opcode::Ballot:
                // A lane's own bit in a ballot is the boolean that lane contributed.
                inst->ReplaceUsesWith(producer->Arg(0));
                changed = true;
                break;
            case Opcode::UndefU64: {
                IR::Block& block = *producer->GetParent();
                // Placed at the 64-bit undef, the boolean one dominates whatever that undef
                // dominated, including this use.
                const auto undef =
                    block.PrependNewInst(block.Instructions().iterator_to(*producer), Opcode::UndefU1);
                inst->ReplaceUsesWith(Value{&*undef});
                changed = true;
                break;
            }
            case Opcode::Phi:
            case Opcode::SelectU64:
            case Opcode::BitwiseAnd64:
            case Opcode::BitwiseOr64:
            case Opcode::BitwiseXor64:
            case Opcode::BitwiseNot64:
                ConvertMaskOp(*producer);
                break;
            // Masks from other producers keep their inverse ballot, which then serves as a leaf of
            // the rebuilt boolean expression.
            default:
                break;
            }
        }
    }

    bool changed = false;

private:
    void ReplaceRebuilt(Inst& construct, Opcode extract_op) {
        if (const std::optional<Value> vector = RebuiltVector(construct, extract_op)) {
            construct.ReplaceUsesWith(*vector);
            changed = true;
        }
    }

    // Only uniform masks have one answer for all lanes: all ones gives true, zero gives false. A
    // mask such as 0x5 is true for lanes 0 and 2 alone, so its inverse ballot stays.
    void ConvertImmediate(Inst& inst, const Value& mask) {
        const u64 bits = mask.U64();
        if (bits == ~u64{0} || bits == 0) {
            inst.ReplaceUsesWith(IR::IREmitter::Imm1(bits != 0));
            changed = true;
            return;
        }
        LOG_WARNING(Render_Recompiler, "Unhandled immediate argument {:#x} for InverseBallot", bits);
    }

    /// The inverse ballot of `mask` emitted by `ir`, queued for conversion in turn.
    IR::U1 Queue(IR::IREmitter& ir, const Value& mask) {
        const IR::U1 result = ir.InverseBallot(IR::U64{mask});
        worklist.push_back(result.Inst());
        return result;
    }

    // Bitwise operations treat each bit separately, so the inverse ballot can move onto the
    // operands. With a = 0b0110 and b = 0b0011, a & b is 0b0010: lane 1 gets true && true, lane 2
    // gets true && false.
    void ConvertMaskOp(Inst& producer) {
        // The boolean form is built once per producer and reused on later visits. Queue only
        // appends to the worklist, so the iterator stays valid while the form is built.
        auto [entry, inserted] = converted.try_emplace(&producer);
        if (inserted) {
            IR::Block& block = *producer.GetParent();
            const auto position = block.Instructions().iterator_to(producer);
            // At the producer's position its operands are available, and the result dominates the
            // mask's users.
            IR::IREmitter ir{block, position};
            switch (producer.GetOpcode()) {
            case Opcode::SelectU64: {
                const IR::U1 t = Queue(ir, producer.Arg(1));
                const IR::U1 f = Queue(ir, producer.Arg(2));
                entry->second = ir.Select(IR::U1{producer.Arg(0)}, t, f);
                break;
            }
            case Opcode::BitwiseAnd64:
                entry->second = ir.LogicalAnd(Queue(ir, producer.Arg(0)), Queue(ir, producer.Arg(1)));
                break;
            case Opcode::BitwiseOr64:
                entry->second = ir.LogicalOr(Queue(ir, producer.Arg(0)), Queue(ir, producer.Arg(1)));
                break;
            case Opcode::BitwiseXor64:
                entry->second = ir.LogicalXor(Queue(ir, producer.Arg(0)), Queue(ir, producer.Arg(1)));
                break;
            case Opcode::BitwiseNot64:
                entry->second = ir.LogicalNot(Queue(ir, producer.Arg(0)));
                break;
            case Opcode::Phi: {
                // Inserted at the old phi, so it stays among the block's phis.
                Inst* const phi =
                    &*block.PrependNewInst(position, Opcode::Phi, {}, static_cast<u32>(IR::Type::U1));
                for (std::size_t i = 0; i < producer.NumArgs(); ++i) {
                    IR::Block* const predecessor = producer.PhiBlock(i);
                    // An incoming value need only be available in its predecessor, so its inverse
                    // ballot is emitted there and not beside the phi.
                    IR::IREmitter pred_ir{*predecessor};
                    phi->AddPhiOperand(predecessor, Queue(pred_ir, producer.Arg(i)));
                }
                entry->second = Value{phi};
                break;
            }
            default:
                UNREACHABLE();
            }
        }
        const Value replacement = entry->second;
        // Copied first: redirecting a user removes its entry from the list.
        const std::vector<IR::Use> uses{producer.Uses().begin(), producer.Uses().end()};
        for (const IR::Use& use : uses) {
            // Other users still need the 64-bit mask, so the producer itself is left in place.
            if (use.user->GetOpcode() == Opcode::InverseBallot) {
                use.user->ReplaceUsesWith(replacement);
                changed = true;
            }
        }
    }

    std::vector<Inst*> worklist;
    // Ends the walk around loops: when a phi's operand leads back to that phi, the stored boolean
    // phi is used and nothing new is queued.
    std::unordered_map<const Inst*, Value> converted;
};

} // namespace

bool InverseBallotEliminationPass(IR::Program& program) {
    Pass pass;
    // A mask's producer may sit in another block, so rebuilt vectors and packs are collapsed
    // everywhere before Run follows any mask.
    for (IR::Block* const block : program.blocks) {
        pass.CollectBlock(*block);
    }
    pass.Run();
    return pass.changed;
}

} // namespace Shader::Optimization
