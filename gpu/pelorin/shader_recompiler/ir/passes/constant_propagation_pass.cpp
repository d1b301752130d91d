// Folds instructions whose result is known at compile time and removes round trips (pack and
// unpack, bit casts, composite construction and extraction, trivial identities). A folded
// instruction has its uses redirected or is invalidated; dead-code elimination unlinks it later.
#include <bit>
#include <functional>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;
using IR::Value;

/// Per-run state: folds that guest data can make undefined warn once per run and stay unfolded.
struct Folder {
    bool warned = false;
    bool changed = false;

    // Reads the opcode for the message, so it must be called while the instruction is still
    // unmodified.
    void Warn(const IR::Inst& inst) {
        if (!warned) {
            warned = true;
            LOG_WARNING(Render_Recompiler, "Leaving {} unfolded: its immediate operands give no defined result",
                        inst.GetOpcode());
        }
    }
};

// Gives the raw bits of an immediate whatever its 32-bit type: true becomes 1, and 1.0f becomes
// 0x3F800000 rather than the integer 1. This lets bit casts, sign flips and comparisons share one
// path.
u32 Bits32(const Value& value) {
    switch (value.Type()) {
    case IR::Type::U1:
        return value.U1() ? 1u : 0u;
    case IR::Type::F32:
        return std::bit_cast<u32>(value.F32());
    default:
        return value.U32();
    }
}

// The 64-bit counterpart: a double is reinterpreted, not converted, and any other value is read as
// a U64.
u64 Bits64(const Value& value) {
    return value.Type() == IR::Type::F64 ? std::bit_cast<u64>(value.F64()) : value.U64();
}

// An immediate has no producing instruction and gives false. After a true result, callers can
// therefore dereference value.TryInst() without a further null check.
bool IsOp(const Value& value, Opcode op) {
    const IR::Inst* const inst = value.TryInst();
    return inst != nullptr && inst->GetOpcode() == op;
}

/// Replaces `inst` by its operand's producer's operand 0 when the operand is produced by `inverse`.
bool FoldInverseFunc(IR::Inst& inst, Opcode inverse) {
    const Value arg = inst.Arg(0);
    if (!IsOp(arg, inverse)) {
        return false;
    }
    // For example, PackUint2x32(UnpackUint2x32(x)) has its uses pointed at x. The inner
    // instruction is left in place, since other instructions may still use it.
    inst.ReplaceUsesWith(arg.TryInst()->Arg(0));
    return true;
}

// Returns whether the fold happened, so a caller can go on to try partial folds. The return type
// of func selects the type of the new immediate, which is why callers return exactly bool, u32,
// u64 or f32.
template <typename Func>
bool FoldWhenAllImmediates(IR::Inst& inst, Func&& func) {
    if (!inst.AreAllArgsImmediates()) {
        return false;
    }
    inst.ReplaceUsesWith(Value{func(inst)});
    return true;
}

/// IAdd32 and IMul32: folds immediates together and moves the immediate to operand 1.
/// Returns false when the instruction was replaced.
template <typename Op>
bool FoldCommutative(IR::Inst& inst, Op op) {
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    if (lhs.IsImmediate() && rhs.IsImmediate()) {
        inst.ReplaceUsesWith(Value{static_cast<u32>(op(lhs.U32(), rhs.U32()))});
        return false;
    }
    const Opcode self = inst.GetOpcode();
    // Merges a chain of two constants: (x + 3) + 5 becomes x + 8, and (x * 3) * 5 becomes x * 15.
    // This looks only at the inner operand 1, which works because an inner instruction visited
    // earlier has already had its immediate moved there. The inner instruction itself is not
    // changed, so its other users keep their value.
    if (IsOp(lhs, self) && rhs.IsImmediate()) {
        const IR::Inst* const inner = lhs.TryInst();
        if (inner->Arg(1).IsImmediate()) {
            const Value x = inner->Arg(0);
            const u32 folded = static_cast<u32>(op(inner->Arg(1).U32(), rhs.U32()));
            inst.SetArg(0, x);
            inst.SetArg(1, Value{folded});
        }
    } else if (lhs.IsImmediate() && !rhs.IsImmediate()) {
        // A non-immediate operand has a producer, so the pointer is used unchecked. This is the
        // mirrored chain: 5 + (x + 3) also becomes x + 8.
        const IR::Inst* const inner = rhs.TryInst();
        if (inner->GetOpcode() == self && inner->Arg(1).IsImmediate()) {
            const Value x = inner->Arg(0);
            const u32 folded = static_cast<u32>(op(lhs.U32(), inner->Arg(1).U32()));
            inst.SetArg(0, x);
            inst.SetArg(1, Value{folded});
        } else {
            // With nothing to merge, the operands are only swapped: 5 + x becomes x + 5. The
            // callers' tests for 0 and 1 look at operand 1 alone and depend on this.
            inst.SetArg(0, rhs);
            inst.SetArg(1, lhs);
        }
    }
    // True means the instruction is still live, though its operands may have been rewritten, so
    // the caller must read them again.
    return true;
}

/// LogicalAnd and LogicalOr; `absorbing` is the operand value that decides the result alone.
template <typename Op>
void FoldLogical(IR::Inst& inst, Op op, bool absorbing) {
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    const IR::U1 checked_lhs{lhs};
    const IR::U1 checked_rhs{rhs};
    (void)checked_lhs;
    (void)checked_rhs;
    if (lhs.IsImmediate() && rhs.IsImmediate()) {
        inst.ReplaceUsesWith(Value{static_cast<bool>(op(lhs.U1(), rhs.U1()))});
        return;
    }
    const Opcode self = inst.GetOpcode();
    if (lhs.IsImmediate()) {
        const IR::Inst* const inner = rhs.TryInst();
        // Merges as in FoldCommutative: true && (x && false) becomes x && false. Control then goes
        // on to the check of operand 1 below, which reduces that to false in the same visit.
        if (inner->GetOpcode() == self && inner->Arg(1).IsImmediate()) {
            const Value x = inner->Arg(0);
            const bool folded = op(lhs.U1(), inner->Arg(1).U1());
            inst.SetArg(0, x);
            inst.SetArg(1, Value{folded});
        } else {
            inst.SetArg(0, rhs);
            inst.SetArg(1, lhs);
        }
    } else if (rhs.IsImmediate() && IsOp(lhs, self)) {
        const IR::Inst* const inner = lhs.TryInst();
        if (inner->Arg(1).IsImmediate()) {
            const Value x = inner->Arg(0);
            const bool folded = op(rhs.U1(), inner->Arg(1).U1());
            inst.SetArg(0, x);
            inst.SetArg(1, Value{folded});
        }
    }
    // By this point a lone immediate has been moved to operand 1, so testing that operand covers
    // both original orders.
    const Value imm = inst.Arg(1);
    if (!imm.IsImmediate()) {
        return;
    }
    // With LogicalAnd absorbing is false: x && false gives false, and x && true gives x. With
    // LogicalOr it is true: x || true gives true, and x || false gives x.
    if (imm.U1() == absorbing) {
        inst.ReplaceUsesWith(Value{absorbing});
    } else {
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

// The two opcodes that can build the composite an extract reads from; both have the extract's
// element type and width.
struct CompositeKind {
    Opcode construct;
    Opcode insert;
};

// Accepts only the six extracts listed and fails hard on others, so a new extract case in
// ConstantPropagation needs a row here as well.
CompositeKind CompositeOf(Opcode extract) {
    switch (extract) {
    case Opcode::CompositeExtractU32x2:
        return {Opcode::CompositeConstructU32x2, Opcode::CompositeInsertU32x2};
    case Opcode::CompositeExtractU32x3:
        return {Opcode::CompositeConstructU32x3, Opcode::CompositeInsertU32x3};
    case Opcode::CompositeExtractU32x4:
        return {Opcode::CompositeConstructU32x4, Opcode::CompositeInsertU32x4};
    case Opcode::CompositeExtractF32x2:
        return {Opcode::CompositeConstructF32x2, Opcode::CompositeInsertF32x2};
    case Opcode::CompositeExtractF32x3:
        return {Opcode::CompositeConstructF32x3, Opcode::CompositeInsertF32x3};
    case Opcode::CompositeExtractF32x4:
        return {Opcode::CompositeConstructF32x4, Opcode::CompositeInsertF32x4};
    default:
        UNREACHABLE_MSG("Not a composite extract: {}", extract);
    }
}

// Looks for the value that last wrote component index. For an extract of component 2 from
// Insert(Insert(Construct(a, b, c, d), e, 2), f, 0), the outer insert writes component 0 and is
// skipped, and the next one yields e. An empty Value means the component could not be traced and
// the extract must stay.
Value FoldCompositeExtractImpl(const Value& composite, const CompositeKind& kind, u32 index) {
    const IR::Inst* inst = composite.TryInst();
    // Insert chains are followed without recursion; each step moves to an older instruction.
    while (inst != nullptr) {
        if (inst->GetOpcode() == kind.construct) {
            // An index past the constructed components gives an empty result instead of reading a
            // missing operand.
            return index < inst->NumArgs() ? inst->Arg(index) : Value{};
        }
        // An insert with a run-time index may have overwritten the wanted component, so nothing
        // older in the chain can be relied on.
        if (inst->GetOpcode() != kind.insert || !inst->Arg(2).IsImmediate()) {
            return Value{};
        }
        // The walk goes from newest to oldest, so the first match is the write that took effect.
        if (inst->Arg(2).U32() == index) {
            return inst->Arg(1);
        }
        inst = inst->Arg(0).TryInst();
    }
    return Value{};
}

void FoldCompositeExtract(IR::Inst& inst) {
    if (inst.Arg(0).IsImmediate() || !inst.Arg(1).IsImmediate()) {
        return;
    }
    const Value result = FoldCompositeExtractImpl(inst.Arg(0), CompositeOf(inst.GetOpcode()), inst.Arg(1).U32());
    if (!result.IsEmpty()) {
        inst.ReplaceUsesWith(result);
    }
}

// Undoes a component-by-component copy: Construct(Extract(v, 0), Extract(v, 1)) becomes v. Each
// extract must have the index of its own position, so a swizzle such as Extract(v, 1), Extract(v,
// 0) is kept.
void FoldCompositeConstruct(IR::Inst& inst, Opcode extract) {
    const IR::Inst* source = nullptr;
    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
        const IR::Inst* const element = inst.Arg(i).TryInst();
        if (element == nullptr || element->GetOpcode() != extract || !element->Arg(1).IsImmediate() ||
            element->Arg(1).U32() != i) {
            return;
        }
        const IR::Inst* const from = element->Arg(0).TryInst();
        // All elements must come from the same producer, because a mix of two composites equals
        // neither of them.
        if (from == nullptr || (source != nullptr && from != source)) {
            return;
        }
        source = from;
    }
    if (source != nullptr) {
        inst.ReplaceUsesWith(inst.Arg(0).TryInst()->Arg(0));
    }
}

void FoldSelect(IR::Inst& inst) {
    const Value cond = inst.Arg(0);
    // A known condition picks one side even when both sides are run-time values.
    if (cond.IsImmediate()) {
        inst.ReplaceUsesWith(cond.U1() ? inst.Arg(1) : inst.Arg(2));
        return;
    }
    // Selecting true or false by cond is cond itself. The opposite order would be its negation and
    // is left alone.
    if (inst.GetOpcode() == Opcode::SelectU1 && inst.Arg(1).IsImmediate() && inst.Arg(2).IsImmediate() &&
        inst.Arg(1).U1() && !inst.Arg(2).U1()) {
        inst.ReplaceUsesWith(cond);
    }
}

void FoldBitCast(IR::Inst& inst, Opcode reverse) {
    const Value arg = inst.Arg(0);
    if (arg.IsImmediate()) {
        // Both cast directions start from the same bit pattern; only the type of the new immediate
        // differs. The bits 0x3F800000 become 1.0f one way and stay that integer the other way.
        const u32 bits = Bits32(arg);
        inst.ReplaceUsesWith(inst.GetOpcode() == Opcode::BitCastF32U32 ? Value{std::bit_cast<f32>(bits)}
                                                                         : Value{bits});
        return;
    }
    FoldInverseFunc(inst, reverse);
}

void FoldUnpack32x2(IR::Block& block, IR::Inst& inst, Opcode reverse) {
    const Value arg = inst.Arg(0);
    if (arg.IsImmediate()) {
        // The low word becomes component 0 and the high word component 1, so 0x0000000100000002
        // unpacks to (2, 1).
        const u64 bits = Bits64(arg);
        // The emitter is placed at inst itself, so that the new composite is defined ahead of the
        // instructions that used inst.
        IR::IREmitter ir{block, IR::Block::InstructionList::s_iterator_to(inst)};
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(static_cast<u32>(bits)),
                                                   ir.Imm32(static_cast<u32>(bits >> 32))));
        return;
    }
    FoldInverseFunc(inst, reverse);
}

// Reading the current lane's bit back out of a ballot gives the ballot's own condition. A constant
// mask folds only when all lanes agree, that is with all ones or zero; any other mask depends on
// the lane and stays.
void FoldInverseBallot(IR::Inst& inst) {
    const Value arg = inst.Arg(0);
    if (IsOp(arg, Opcode::Ballot)) {
        inst.ReplaceUsesWith(arg.TryInst()->Arg(0));
    } else if (arg.IsImmediate() && Bits64(arg) == ~u64{0}) {
        inst.ReplaceUsesWith(Value{true});
    } else if (arg.IsImmediate() && Bits64(arg) == 0) {
        inst.ReplaceUsesWith(Value{false});
    }
}

// A condition known to be true makes the discard unconditional, and one known to be false makes
// the instruction do nothing, so it is dropped.
void FoldDiscardCond(IR::Inst& inst) {
    const Value cond = inst.Arg(0);
    if (!cond.IsImmediate()) {
        return;
    }
    if (cond.U1()) {
        inst.ReplaceOpcode(Opcode::Discard);
    } else {
        inst.Invalidate();
    }
}

u32 UExtract(u32 base, u32 offset, u32 count) {
    // No bits: the offset may be 32, a shift C++ leaves undefined.
    if (count == 0) {
        return 0;
    }
    const u32 shifted = base >> offset;
    // A full-width field skips the mask, as 1u << 32 is undefined. Otherwise base 0xABCD with
    // offset 4 and count 8 gives 0xABC & 0xFF = 0xBC.
    return count == 32 ? shifted : shifted & ((1u << count) - 1u);
}

// Needs offset and count below the width of T, which keeps each shift defined. With base 0xFFFF,
// insert 0x5, offset 4 and count 8, the mask is 0xFF, the cleared base is 0xF00F and the result is
// 0xF05F.
template <typename T>
T Insert(T base, T insert, u32 offset, u32 count) {
    const T mask = (T{1} << count) - T{1};
    return ((insert & mask) << offset) | (base & ~(mask << offset));
}

/// Folds a bit-field instruction of immediates; a field outside the defined range stays.
void FoldBitField(Folder& folder, IR::Inst& inst) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const Opcode op = inst.GetOpcode();
    // Stays empty unless one of the range checks below passes; that is how a field that cannot be
    // folded reaches the warning at the end.
    Value result;
    if (op == Opcode::BitFieldUExtract || op == Opcode::BitFieldSExtract) {
        const u32 base = inst.Arg(0).U32();
        const u32 offset = inst.Arg(1).U32();
        const u32 count = inst.Arg(2).U32();
        // Compared by subtraction because offset + count could wrap: offset 5 with count
        // 0xFFFFFFFF adds up to 4 and would look valid.
        const bool in_range = offset <= 32 && count <= 32 - offset;
        if (op == Opcode::BitFieldUExtract && in_range) {
            result = Value{UExtract(base, offset, count)};
        } else if (op == Opcode::BitFieldSExtract && in_range && count >= 1) {
            // Moves the field to the top of the word so that the arithmetic shift back down copies
            // its sign bit. Base 0xF0 with offset 4 and count 4 becomes 0xF0000000 and then
            // 0xFFFFFFFF. The count of at least 1 keeps both shift amounts at 31 or less.
            const s32 up = static_cast<s32>(base << (32 - offset - count));
            result = Value{static_cast<u32>(up >> (32 - count))};
        }
    } else {
        const u32 offset = inst.Arg(2).U32();
        const u32 count = inst.Arg(3).U32();
        if (op == Opcode::BitFieldInsert32 && offset < 32 && count < 32) {
            result = Value{Insert<u32>(inst.Arg(0).U32(), inst.Arg(1).U32(), offset, count)};
        } else if (op == Opcode::BitFieldInsert64 && offset < 64 && count < 64) {
            result = Value{Insert<u64>(Bits64(inst.Arg(0)), Bits64(inst.Arg(1)), offset, count)};
        }
    }
    if (result.IsEmpty()) {
        folder.Warn(inst);
        return;
    }
    inst.ReplaceUsesWith(result);
}

// T decides how the bits are read: 0xFFFFFFFF is -1 as s32, below 0, but the largest value as u32.
// The signed and unsigned comparison opcodes differ only in this type.
template <typename T>
T Imm(const Value& value) {
    if constexpr (sizeof(T) == 8) {
        return static_cast<T>(Bits64(value));
    } else {
        return static_cast<T>(Bits32(value));
    }
}

/// Both-immediate comparisons of type T.
template <typename T, typename Cmp>
void FoldCompare(IR::Inst& inst, Cmp cmp) {
    FoldWhenAllImmediates(inst, [&](const IR::Inst& i) {
        return static_cast<bool>(cmp(Imm<T>(i.Arg(0)), Imm<T>(i.Arg(1))));
    });
}

// Tries the folds for one opcode and leaves unlisted opcodes alone. Operands are inspected as they
// are now, so folds made earlier in the walk are visible here.
void ConstantPropagation(Folder& folder, IR::Block& block, IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::DiscardCond:
        return FoldDiscardCond(inst);
    case Opcode::CompositeConstructU32x2:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
    case Opcode::CompositeConstructU32x3:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
    case Opcode::CompositeConstructU32x4:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
    case Opcode::CompositeExtractU32x2:
    case Opcode::CompositeExtractU32x3:
    case Opcode::CompositeExtractU32x4:
    case Opcode::CompositeExtractF32x2:
    case Opcode::CompositeExtractF32x3:
    case Opcode::CompositeExtractF32x4:
        return FoldCompositeExtract(inst);
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
        return FoldSelect(inst);
    case Opcode::BitCastU32F32:
        return FoldBitCast(inst, Opcode::BitCastF32U32);
    case Opcode::BitCastF32U32:
        return FoldBitCast(inst, Opcode::BitCastU32F32);
    case Opcode::PackUint2x32:
        FoldInverseFunc(inst, Opcode::UnpackUint2x32);
        return;
    case Opcode::PackDouble2x32:
        FoldInverseFunc(inst, Opcode::UnpackDouble2x32);
        return;
    case Opcode::UnpackUint2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackUint2x32);
    case Opcode::UnpackDouble2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackDouble2x32);
// Expands to two cases, one for each direction, so a single entry removes both Pack(Unpack(x)) and
// Unpack(Pack(x)). The argument must complete the names of both opcodes. No constants are computed
// for these formats.
#define KQ_PACK_PAIR(name)                                                                                             \
    case Opcode::Pack##name:                                                                                           \
        FoldInverseFunc(inst, Opcode::Unpack##name);                                                                   \
        return;                                                                                                        \
    case Opcode::Unpack##name:                                                                                         \
        FoldInverseFunc(inst, Opcode::Pack##name);                                                                     \
        return;
        KQ_PACK_PAIR(Unorm2x16)
        KQ_PACK_PAIR(Snorm2x16)
        KQ_PACK_PAIR(Uint2x16)
        KQ_PACK_PAIR(Sint2x16)
        KQ_PACK_PAIR(Half2x16)
        KQ_PACK_PAIR(Unorm4x8)
        KQ_PACK_PAIR(Snorm4x8)
        KQ_PACK_PAIR(Uint4x8)
        KQ_PACK_PAIR(Sint4x8)
        KQ_PACK_PAIR(Ufloat10_11_11)
        KQ_PACK_PAIR(Unorm2_10_10_10)
        KQ_PACK_PAIR(Snorm2_10_10_10)
        KQ_PACK_PAIR(Uint2_10_10_10)
        KQ_PACK_PAIR(Sint2_10_10_10)
#undef KQ_PACK_PAIR
    case Opcode::ConvertF16F32:
        FoldInverseFunc(inst, Opcode::ConvertF32F16);
        return;
    case Opcode::ConvertF32F16:
        FoldInverseFunc(inst, Opcode::ConvertF16F32);
        return;
    case Opcode::ConvertF32U32:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return static_cast<f32>(i.Arg(0).U32()); });
        return;
    case Opcode::FPNeg32:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) {
            // Flips only the sign bit, so zero becomes negative zero and a NaN keeps its payload.
            return std::bit_cast<f32>(Bits32(i.Arg(0)) ^ 0x8000'0000u);
        });
        return;
    case Opcode::IAdd32:
        // The result of FoldCommutative is tested first because a replaced instruction must not
        // have its operands read again. What remains is x + 0, which becomes x even if the zero
        // came from merging, as in (x + 5) + 0xFFFFFFFB.
        if (FoldCommutative(inst, std::plus<u32>{}) && inst.Arg(1).IsImmediate() && inst.Arg(1).U32() == 0) {
            inst.ReplaceUsesWith(inst.Arg(0));
        }
        return;
    case Opcode::ISub32:
        // The subtraction is unsigned and wraps, so 0 - 1 gives 0xFFFFFFFF.
        if (FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return i.Arg(0).U32() - i.Arg(1).U32(); })) {
            return;
        }
        // Only a zero on the right is an identity; 0 - x is a negation and is kept.
        if (inst.Arg(1).IsImmediate() && inst.Arg(1).U32() == 0) {
            inst.ReplaceUsesWith(inst.Arg(0));
        }
        return;
    case Opcode::IMul32:
        if (FoldCommutative(inst, std::multiplies<u32>{}) && inst.Arg(1).IsImmediate()) {
            // Checked after the constants are merged, so (x * 2) * 0 ends up as 0 without
            // depending on x.
            if (inst.Arg(1).U32() == 1) {
                inst.ReplaceUsesWith(inst.Arg(0));
            } else if (inst.Arg(1).U32() == 0) {
                inst.ReplaceUsesWith(Value{0u});
            }
        }
        return;
    case Opcode::UDiv32:
    case Opcode::UMod32:
        // A divisor of zero can come from guest data; the instruction keeps its run-time meaning.
        if (inst.AreAllArgsImmediates() && inst.Arg(1).U32() == 0) {
            folder.Warn(inst);
            return;
        }
        // A zero divisor has returned above, so the division runs only with a non-zero one. If
        // either operand is not an immediate, nothing is folded.
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) {
            const u32 a = i.Arg(0).U32();
            const u32 b = i.Arg(1).U32();
            return i.GetOpcode() == Opcode::UDiv32 ? a / b : a % b;
        });
        return;
    case Opcode::ShiftLeftLogical32:
        // Only the low five bits of the amount count, so a shift by 33 shifts by 1. The mask also
        // keeps the C++ shift below the operand width, where it is defined.
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return i.Arg(0).U32() << (i.Arg(1).U32() & 31); });
        return;
    case Opcode::ShiftRightLogical32:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return i.Arg(0).U32() >> (i.Arg(1).U32() & 31); });
        return;
    case Opcode::ShiftRightArithmetic32:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) {
            // The signed cast makes the shift copy the sign bit: 0x80000000 shifted by 4 gives
            // 0xF8000000, where the logical shift gives 0x08000000.
            return static_cast<u32>(static_cast<s32>(i.Arg(0).U32()) >> (i.Arg(1).U32() & 31));
        });
        return;
    case Opcode::BitwiseAnd32:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return i.Arg(0).U32() & i.Arg(1).U32(); });
        return;
    case Opcode::BitwiseOr32:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return i.Arg(0).U32() | i.Arg(1).U32(); });
        return;
    case Opcode::BitwiseXor32:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return i.Arg(0).U32() ^ i.Arg(1).U32(); });
        return;
    case Opcode::BitwiseAnd64:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return Bits64(i.Arg(0)) & Bits64(i.Arg(1)); });
        return;
    case Opcode::BitwiseOr64:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return Bits64(i.Arg(0)) | Bits64(i.Arg(1)); });
        return;
    case Opcode::BitwiseNot32:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return ~i.Arg(0).U32(); });
        return;
    case Opcode::BitReverse32:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) {
            u32 value = i.Arg(0).U32();
            u32 reversed = 0;
            // Takes bits from the low end of value and pushes them in at the low end of reversed,
            // so the first one taken ends at bit 31. All 32 rounds are needed even once value is
            // zero: input 1 gives 0x80000000.
            for (int bit = 0; bit < 32; ++bit, value >>= 1) {
                reversed = (reversed << 1) | (value & 1u);
            }
            return reversed;
        });
        return;
    case Opcode::BitCount32:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return static_cast<u32>(std::popcount(i.Arg(0).U32())); });
        return;
    case Opcode::BitCount64:
        FoldWhenAllImmediates(inst,
                              [](const IR::Inst& i) { return static_cast<u32>(std::popcount(Bits64(i.Arg(0)))); });
        return;
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract:
    case Opcode::BitFieldInsert32:
    case Opcode::BitFieldInsert64:
        return FoldBitField(folder, inst);
    case Opcode::UMin32:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return std::min(i.Arg(0).U32(), i.Arg(1).U32()); });
        return;
    case Opcode::UMax32:
        FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return std::max(i.Arg(0).U32(), i.Arg(1).U32()); });
        return;
    case Opcode::SLessThan32:
        return FoldCompare<s32>(inst, std::less{});
    case Opcode::SLessThan64:
        return FoldCompare<s64>(inst, std::less{});
    case Opcode::ULessThan32:
        return FoldCompare<u32>(inst, std::less{});
    case Opcode::ULessThan64:
        return FoldCompare<u64>(inst, std::less{});
    case Opcode::SLessThanEqual32:
        return FoldCompare<s32>(inst, std::less_equal{});
    case Opcode::SLessThanEqual64:
        return FoldCompare<s64>(inst, std::less_equal{});
    case Opcode::ULessThanEqual32:
        return FoldCompare<u32>(inst, std::less_equal{});
    case Opcode::ULessThanEqual64:
        return FoldCompare<u64>(inst, std::less_equal{});
    case Opcode::SGreaterThan32:
        return FoldCompare<s32>(inst, std::greater{});
    case Opcode::SGreaterThan64:
        return FoldCompare<s64>(inst, std::greater{});
    case Opcode::UGreaterThan32:
        return FoldCompare<u32>(inst, std::greater{});
    case Opcode::UGreaterThan64:
        return FoldCompare<u64>(inst, std::greater{});
    case Opcode::SGreaterThanEqual32:
        return FoldCompare<s32>(inst, std::greater_equal{});
    case Opcode::SGreaterThanEqual64:
        return FoldCompare<s64>(inst, std::greater_equal{});
    case Opcode::UGreaterThanEqual32:
        return FoldCompare<u32>(inst, std::greater_equal{});
    case Opcode::UGreaterThanEqual64:
        return FoldCompare<u64>(inst, std::greater_equal{});
    case Opcode::IEqual32:
        // Equality does not depend on the sign, so the unsigned reading serves here and in the
        // three cases below.
        return FoldCompare<u32>(inst, std::equal_to{});
    case Opcode::IEqual64:
        return FoldCompare<u64>(inst, std::equal_to{});
    case Opcode::INotEqual32:
        return FoldCompare<u32>(inst, std::not_equal_to{});
    case Opcode::INotEqual64:
        return FoldCompare<u64>(inst, std::not_equal_to{});
    case Opcode::LogicalAnd:
        return FoldLogical(inst, std::logical_and{}, false);
    case Opcode::LogicalOr:
        return FoldLogical(inst, std::logical_or{}, true);
    case Opcode::LogicalNot:
        // Constants are tried first; only a run-time operand goes on to the double negation, where
        // !!x becomes x.
        if (!FoldWhenAllImmediates(inst, [](const IR::Inst& i) { return !i.Arg(0).U1(); })) {
            FoldInverseFunc(inst, Opcode::LogicalNot);
        }
        return;
    case Opcode::InverseBallot:
        return FoldInverseBallot(inst);
    default:
        return;
    }
}

/// Whether a fold left an argument as it was. Patches and virtual registers have no value
/// comparison of their own; they compare by number.
bool SameArgument(const Value& a, const Value& b) {
    if (a.TryInst() == nullptr && b.TryInst() == nullptr && a.Type() == b.Type()) {
        switch (a.Type()) {
        case IR::Type::Patch:
            return a.Patch() == b.Patch();
        case IR::Type::VirtualReg:
            return a.VirtualReg() == b.VirtualReg();
        default:
            break;
        }
    }
    return a == b;
}

} // namespace

// Walks the post-order list backwards, so that, loop back edges aside, a value's producer is
// folded before its users and a chain can collapse in a single run. The result reports whether a
// visited instruction's opcode or one of its first two operands differed after its fold.
bool ConstantPropagationPass(const IR::BlockList& post_order_blocks) {
    // One Folder serves the whole run, which is what limits the warning to one for all blocks
    // together.
    Folder folder;
    bool changed = false;
    for (auto block = post_order_blocks.rbegin(); block != post_order_blocks.rend(); ++block) {
        for (IR::Inst& inst : **block) {
            const Opcode before = inst.GetOpcode();
            // Copies are taken before the fold because it may rewrite the operands in place.
            // Missing operands are stood in for by empty values.
            const Value arg0 = inst.NumArgs() > 0 ? inst.Arg(0) : Value{};
            const Value arg1 = inst.NumArgs() > 1 ? inst.Arg(1) : Value{};
            ConstantPropagation(folder, **block, inst);
            // The operand count is read again after the fold, since a changed instruction may have
            // fewer operands than before.
            changed |= before != inst.GetOpcode() || (inst.NumArgs() > 0 && !SameArgument(inst.Arg(0), arg0)) ||
                       (inst.NumArgs() > 1 && !SameArgument(inst.Arg(1), arg1));
        }
    }
    return changed;
}

} // namespace Shader::Optimization
