#include <algorithm>
#include <atomic>
#include <memory>

#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

Inst::Inst(IR::Opcode op_, u32 flags_) noexcept : op{op_}, flags{flags_} {
    if (op == Opcode::Phi) {
        std::construct_at(&phi_args);
    } else {
        std::construct_at(&args);
    }
}

Inst::Inst(const Inst& base) : InstHook{}, op{base.op}, flags{base.flags} {
    ASSERT_MSG(base.op != Opcode::Phi, "Copying phi node");
    std::construct_at(&args);
    const std::size_t num_args = base.NumArgs();
    for (std::size_t index = 0; index < num_args; ++index) {
        SetArg(index, base.Arg(index));
    }
}

Inst::~Inst() {
    if (op == Opcode::Phi) {
        std::destroy_at(&phi_args);
    } else {
        std::destroy_at(&args);
    }
}

u32 NewMarkStamp() noexcept {
    static std::atomic<u32> last{0};
    u32 stamp;
    do {
        stamp = last.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (stamp == 0);
    return stamp;
}

void Inst::ArgOutOfBounds(std::size_t index) const {
    if (op == Opcode::Phi) {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
}

void Inst::SetArg(std::size_t index, Value value) {
    if (index >= NumArgs()) [[unlikely]] {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
    }
    Value& slot = op == Opcode::Phi ? phi_args[index].second : args[index];
    UndoUse(slot, static_cast<u32>(index));
    AddUse(value, static_cast<u32>(index));
    slot = value;
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    if (op != Opcode::Phi) [[unlikely]] {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    AddUse(value, static_cast<u32>(phi_args.size()));
    phi_args.emplace_back(predecessor, value);
}

Block* Inst::PhiBlock(std::size_t index) const {
    if (op != Opcode::Phi) [[unlikely]] {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    if (index >= phi_args.size()) [[unlikely]] {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return phi_args[index].first;
}

void Inst::ClearArgs() {
    if (op == Opcode::Phi) {
        for (std::size_t index = 0; index < phi_args.size(); ++index) {
            UndoUse(phi_args[index].second, static_cast<u32>(index));
        }
        phi_args.clear();
    } else {
        // Slots past the opcode's count are always empty (see ReplaceOpcode).
        const std::size_t num_args = NumArgsOf(op);
        for (std::size_t index = 0; index < num_args; ++index) {
            if (args[index].TryInst() != nullptr) {
                UndoUse(args[index], static_cast<u32>(index));
            }
            args[index] = Value{};
        }
    }
}

void Inst::Invalidate() {
    ClearArgs();
    ResetToArgs();
    op = Opcode::Void;
}

void Inst::ReplaceOpcode(IR::Opcode opcode) {
    if (opcode == Opcode::Phi) [[unlikely]] {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    ResetToArgs();
    // A slot past the new opcode's count could no longer be reached through SetArg, so a later
    // ReplaceUsesWith on its value would stop; drop such slots with their use entries.
    for (std::size_t index = NumArgsOf(opcode); index < args.size(); ++index) {
        UndoUse(args[index], static_cast<u32>(index));
        args[index] = Value{};
    }
    op = opcode;
}

void Inst::ReplaceUsesWith(Value replacement, bool preserve) {
    // Own arguments go first, while the replacement's use list is still short; then every use
    // leaves this list, so it is taken whole and SetArg finds nothing here to erase. Both keep
    // values with many users linear instead of quadratic.
    ClearArgs();
    UseList moved;
    moved.swap(uses);
    for (const Use& use : moved) {
        use.user->Slot(use.operand) = replacement;
    }
    if (Inst* const target = replacement.TryInst()) {
        // The entries join the new value's list as new uses would, each in front of the one
        // before: reversed, ahead of its own. The users' iterators to them stay valid.
        moved.reverse();
        target->uses.splice(target->uses.begin(), moved);
        target->phi_uses += phi_uses;
    }
    phi_uses = 0;
    Invalidate();
}

void Inst::AdoptUse(Inst& holder, UseList::const_iterator entry) {
    entry->user->Slot(entry->operand) = Value{this};
    uses.splice(uses.end(), holder.uses, entry);
}

bool Inst::MayHaveSideEffects() const noexcept {
    const auto in = [this](Opcode first, Opcode last) {
        return static_cast<u32>(op) >= static_cast<u32>(first) && static_cast<u32>(op) <= static_cast<u32>(last);
    };
    switch (op) {
    case Opcode::ConditionRef:
    case Opcode::Prologue:
    case Opcode::Epilogue:
    case Opcode::Discard:
    case Opcode::DiscardCond:
    case Opcode::DebugPrint:
    case Opcode::Barrier:
    case Opcode::WorkgroupMemoryBarrier:
    case Opcode::DeviceMemoryBarrier:
    case Opcode::SubgroupBarrier:
    case Opcode::EmitVertex:
    case Opcode::EmitPrimitive:
    case Opcode::SetAttribute:
    case Opcode::SetPatch:
    case Opcode::SetTcsGenericAttribute:
        return true;
    default:
        // Shared-memory writes and atomics, buffer stores and atomics, image write and atomics.
        return in(Opcode::WriteSharedU16, Opcode::SharedAtomicCmpSwap64) ||
               in(Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32) ||
               in(Opcode::ImageWrite, Opcode::ImageAtomicCmpSwap32);
    }
}

bool Inst::AreAllArgsImmediates() const {
    if (op == Opcode::Phi) [[unlikely]] {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    const std::size_t num_args = NumArgsOf(op);
    return std::none_of(args.begin(), args.begin() + num_args,
                        [](const Value& value) { return !value.IsImmediate(); });
}

IR::Type Inst::Type() const {
    if (op == Opcode::Phi) {
        return Flags<IR::Type>();
    }
    if (op == Opcode::GetVirtualRegister && args[0].Type() == IR::Type::VirtualReg) {
        return args[0].VirtualReg().type;
    }
    return TypeOf(op);
}

void Inst::UndoUse(const Value& value, u32 operand) {
    if (Inst* const inst = value.TryInst()) {
        inst->uses.erase(use_entries[operand]);
        // Nothing becomes a Phi, so a Phi's entries were all counted.
        inst->phi_uses -= op == Opcode::Phi ? 1 : 0;
    }
}

void Inst::AddUse(const Value& value, u32 operand) {
    if (Inst* const inst = value.TryInst()) {
        inst->uses.push_front(Use{this, operand});
        inst->phi_uses += op == Opcode::Phi ? 1 : 0;
        if (use_entries.size() <= operand) {
            use_entries.resize(operand + 1);
        }
        use_entries[operand] = inst->uses.begin();
    }
}

void Inst::ResetToArgs() {
    if (op == Opcode::Phi) {
        std::destroy_at(&phi_args);
        std::construct_at(&args);
    }
}

} // namespace Shader::IR
