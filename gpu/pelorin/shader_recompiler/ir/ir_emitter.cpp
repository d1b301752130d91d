/*
 * Builds IR instructions, one small method per operation. A typical method checks that its
 * operands agree in type, picks the opcode from that type, a width or a signedness flag, and
 * passes opcode and operands to Inst, or to FlagInst when the instruction carries a flag word. A
 * few methods, such as Condition, AnyLaneOfExec and FPOrdered, combine several others, and there
 * the order of the calls is the order of the instructions. Unsupported types and widths are
 * programming errors and end in the failure helpers rather than in an error result.
 */
#include "shader_recompiler/ir/ir_emitter.h"

#include <algorithm>
#include <array>
#include <bit>

#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

namespace {

// Flag word of the shared memory instructions: 1 selects GDS, 0 the other shared memory. Loads,
// writes and atomics all encode the choice this way, so whoever reads the flags can treat them
// alike.
u32 GdsFlag(bool is_gds) {
    return is_gds ? 1 : 0;
}

// Cuts the 64-bit word down to what FlagInst takes. The fields up to sharp_source at bit 24
// survive, while pc and flatbuf_off_dw start at bits 32 and 48 and are lost here even if the
// caller has set them. A new field that must reach the instruction this way has to fit below bit
// 32.
u32 LowFlags(const BufferInstInfo& info) {
    return static_cast<u32>(info.raw);
}

} // namespace

// The message is written under the given source location, so the log points at the place that was
// passed in and not at this helper. Only the logging depends on the log level; the stop itself
// comes in either case.
void IREmitter::Unreachable(SourceLocation where, const std::string& message) {
    if (Common::Log::ShouldLog(spdlog::level::critical)) {
        Common::Log::Write(Common::Log::Class::Debug, spdlog::level::critical, where.file_name(),
                           static_cast<int>(where.line()), where.function_name(), "Unreachable code!\n" + message);
    }
    unreachable_impl();
}

// Many methods with a result end their switch with this call and have no return statement after
// it, so it must never come back to the caller.
void IREmitter::InvalidType(Type type, SourceLocation where) {
    Unreachable(where, fmt::format("Invalid type = {}, functionName = {}, line = {}", type, where.function_name(),
                                   where.line()));
}

// Types must match exactly, not just in width: a U32 and an F32 are a mismatch, and one of them
// has to go through BitCast first. Most two-operand methods call this before choosing an opcode,
// because they choose it from the first operand alone.
void IREmitter::CheckSameType(const Value& lhs, const Value& rhs, SourceLocation where) {
    if (lhs.Type() != rhs.Type()) [[unlikely]] {
        Unreachable(where, fmt::format("Mismatching types {} and {}", lhs.Type(), rhs.Type()));
    }
}

void IREmitter::CheckSameType(const Value& a, const Value& b, const Value& c, SourceLocation where) {
    const Type type = a.Type();
    // Comparing each of the others with the first operand is enough to prove that all three agree.
    if (b.Type() != type || c.Type() != type) [[unlikely]] {
        Unreachable(where, fmt::format("Mismatching types {}, {}, and {}", type, b.Type(), c.Type()));
    }
}

void IREmitter::CheckSameType(const Value& a, const Value& b, const Value& c, const Value& d,
                              SourceLocation where) {
    const Type type = a.Type();
    if (b.Type() != type || c.Type() != type || d.Type() != type) [[unlikely]] {
        Unreachable(where, fmt::format("Mismatching types {}, {}, {}, and {}", type, b.Type(), c.Type(), d.Type()));
    }
}

// Immediates

U1 IREmitter::Imm1(bool value) {
    // An immediate is just a typed wrapper around a Value and emits no instruction. The Imm calls
    // can therefore stand in any argument position without affecting the order of the
    // instructions.
    return U1{Value{value}};
}

U8 IREmitter::Imm8(u8 value) {
    return U8{Value{value}};
}

U16 IREmitter::Imm16(u16 value) {
    return U16{Value{value}};
}

U32 IREmitter::Imm32(u32 value) {
    return U32{Value{value}};
}

// Integers carry no sign in their IR type, so a negative number is kept as its two's complement
// bits: -1 becomes 0xFFFFFFFF. Whether it is read as signed is decided later by the opcode that
// uses it.
U32 IREmitter::Imm32(s32 value) {
    return U32{Value{static_cast<u32>(value)}};
}

// The overload follows the C++ type of the argument: Imm32(1u) is a U32 with the value 1,
// Imm32(1.0f) an F32.
F32 IREmitter::Imm32(f32 value) {
    return F32{Value{value}};
}

U64 IREmitter::Imm64(u64 value) {
    return U64{Value{value}};
}

// As in the 32-bit case, only the bits are kept: -1 is stored as 0xFFFFFFFFFFFFFFFF.
U64 IREmitter::Imm64(s64 value) {
    return U64{Value{static_cast<u64>(value)}};
}

F64 IREmitter::Imm64(f64 value) {
    return F64{Value{value}};
}

// Bit casts and selection

template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value) {
    // Reinterprets the bits and does not convert the number: 1.0 becomes 0x3F800000, not 1. For
    // the numeric conversion there are ConvertFToS and ConvertFToU.
    return Inst<U32>(Opcode::BitCastU32F32, value);
}

template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value) {
    return Inst<F32>(Opcode::BitCastF32U32, value);
}

template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value) {
    return Inst<U16>(Opcode::BitCastU16F16, value);
}

template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value) {
    return Inst<F16>(Opcode::BitCastF16U16, value);
}

// Unlike the other casts this one chooses between two constants: true gives 1 and false gives 0.
template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value) {
    // No bit-cast opcode takes a U1.
    return U32{Select(value, Imm32(1u), Imm32(0u))};
}

// The type check comes first because the opcode is taken from true_value only. Just U1, U32, U64
// and F32 have a select opcode; a vector or an F64 ends in the default branch. The result is an
// untyped Value, so callers wrap it in the type they expect, for example U32{Select(...)}.
Value IREmitter::Select(const U1& condition, const Value& true_value, const Value& false_value) {
    CheckSameType(true_value, false_value);
    switch (true_value.Type()) {
    case Type::U1:
        return Inst(Opcode::SelectU1, condition, true_value, false_value);
    case Type::U32:
        return Inst(Opcode::SelectU32, condition, true_value, false_value);
    case Type::U64:
        return Inst(Opcode::SelectU64, condition, true_value, false_value);
    case Type::F32:
        return Inst(Opcode::SelectF32, condition, true_value, false_value);
    default:
        ASSERT_MSG(false, "Invalid type {}", true_value.Type());
        // Guarantees that no path leaves the function without a value, whatever the assertion
        // above does.
        std::abort();
    }
}

// Control

U1 IREmitter::ConditionRef(const U1& value) {
    return Inst<U1>(Opcode::ConditionRef, value);
}

void IREmitter::Prologue() {
    Inst(Opcode::Prologue);
}

void IREmitter::Epilogue() {
    Inst(Opcode::Epilogue);
}

void IREmitter::Discard() {
    Inst(Opcode::Discard);
}

// The condition becomes an operand of a separate opcode, so the caller does not have to build a
// branch around the discard.
void IREmitter::Discard(const U1& cond) {
    Inst(Opcode::DiscardCond, cond);
}

void IREmitter::Barrier() {
    Inst(Opcode::Barrier);
}

void IREmitter::SubgroupBarrier() {
    Inst(Opcode::SubgroupBarrier);
}

void IREmitter::WorkgroupMemoryBarrier() {
    Inst(Opcode::WorkgroupMemoryBarrier);
}

void IREmitter::DeviceMemoryBarrier() {
    Inst(Opcode::DeviceMemoryBarrier);
}

// Registers and variables

U32 IREmitter::GetUserData(ScalarReg reg) {
    // Max is an exclusive bound: the last valid register is the one just before it.
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(ScalarReg::Max));
    return Inst<U32>(Opcode::GetUserData, reg);
}

template <>
U32 IREmitter::GetScalarReg<U32>(ScalarReg reg) {
    // Registers are read as raw U32 bits. The F32 variant below is this read followed by a bit
    // cast, so both views share the one GetScalarRegister opcode.
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(ScalarReg::Max));
    return Inst<U32>(Opcode::GetScalarRegister, reg);
}

template <>
F32 IREmitter::GetScalarReg<F32>(ScalarReg reg) {
    return BitCast<F32, U32>(GetScalarReg<U32>(reg));
}

template <>
U32 IREmitter::GetVectorReg<U32>(VectorReg reg) {
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(VectorReg::Max));
    return Inst<U32>(Opcode::GetVectorRegister, reg);
}

template <>
F32 IREmitter::GetVectorReg<F32>(VectorReg reg) {
    // Built on the U32 read, so a float read adds a cast but no second kind of register access.
    return BitCast<F32, U32>(GetVectorReg<U32>(reg));
}

// Takes an integer or a float, but a float is cast to its bits first. Each SetScalarRegister
// emitted here thus defines the register as U32, which matches the type GetScalarReg<U32> reads
// back. Without the cast, a write of an F32 followed by a U32 read would mix the two types.
void IREmitter::SetScalarReg(ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(ScalarReg::Max));
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32, F32>(F32{value}) : U32{value};
    Inst(Opcode::SetScalarRegister, reg, bits);
}

// Normalises floats to U32 bits just like SetScalarReg, with the bound taken from VectorReg.
void IREmitter::SetVectorReg(VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(VectorReg::Max));
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32, F32>(F32{value}) : U32{value};
    Inst(Opcode::SetVectorRegister, reg, bits);
}

// The value type of a virtual register is not fixed here: SetVirtualReg stores the value without a
// cast, and this read returns an untyped Value. The reader has to know which type was written.
Value IREmitter::GetVirtualReg(VirtualReg reg) {
    return Inst(Opcode::GetVirtualRegister, reg);
}

void IREmitter::SetVirtualReg(VirtualReg reg, const Value& value) {
    Inst(Opcode::SetVirtualRegister, reg, value);
}

// The number of the variable is an immediate operand, so a read and a write concern the same
// variable exactly when their id operands are equal.
U1 IREmitter::GetGotoVariable(u32 id) {
    return Inst<U1>(Opcode::GetGotoVariable, Imm32(id));
}

void IREmitter::SetGotoVariable(u32 id, const U1& value) {
    Inst(Opcode::SetGotoVariable, Imm32(id), value);
}

// Condition codes and special registers

U1 IREmitter::GetScc() {
    return Inst<U1>(Opcode::GetScc);
}

void IREmitter::SetScc(const U1& value) {
    Inst(Opcode::SetScc, value);
}

// EXEC is a U1 holding the current lane's own bit, whereas VCC is held as two 32-bit halves of the
// wave's mask. A question about the whole wave therefore goes through AnyLaneOfExec and not
// through this value.
U1 IREmitter::GetExec() {
    return Inst<U1>(Opcode::GetExec);
}

void IREmitter::SetExec(const U1& value) {
    Inst(Opcode::SetExec, value);
}

// The two halves of VCC are independent in the IR, each with its own read and write opcode.
// Setting one leaves the other as it was, so a full 64-bit write takes both SetVccLo and SetVccHi.
U32 IREmitter::GetVccLo() {
    return Inst<U32>(Opcode::GetVccLo);
}

U32 IREmitter::GetVccHi() {
    return Inst<U32>(Opcode::GetVccHi);
}

void IREmitter::SetVccLo(const U32& value) {
    Inst(Opcode::SetVccLo, value);
}

void IREmitter::SetVccHi(const U32& value) {
    Inst(Opcode::SetVccHi, value);
}

U32 IREmitter::GetM0() {
    return Inst<U32>(Opcode::GetM0);
}

void IREmitter::SetM0(const U32& value) {
    Inst(Opcode::SetM0, value);
}

U1 IREmitter::LogicalNot(const U1& value) {
    return Inst<U1>(Opcode::LogicalNot, value);
}

U1 IREmitter::LogicalAnd(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalAnd, a, b);
}

U1 IREmitter::LogicalOr(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalOr, a, b);
}

U1 IREmitter::LogicalXor(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalXor, a, b);
}

// The counterpart of Ballot: it goes from a 64-bit lane mask back to a U1 with the current lane's
// bit.
U1 IREmitter::InverseBallot(const U64& mask) {
    return Inst<U1>(Opcode::InverseBallot, mask);
}

// Joins a vector of two words into one U64; UnpackUint2x32 is the reverse. The operand arrives as
// a plain Value and its type is not checked here.
U64 IREmitter::PackUint2x32(const Value& vector) {
    return Inst<U64>(Opcode::PackUint2x32, vector);
}

// This two-element form is the only one that also joins vectors: two U32x2 or two F32x2 values are
// accepted besides U32 and F32 scalars. The three- and four-element forms below take scalars only.
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2) {
    CheckSameType(e1, e2);
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x2, e1, e2);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x2, e1, e2);
    case Type::U32x2:
        return Inst(Opcode::CompositeConstructU32x2x2, e1, e2);
    case Type::F32x2:
        return Inst(Opcode::CompositeConstructF32x2x2, e1, e2);
    default:
        InvalidType(e1.Type());
    }
}

// True for every lane as soon as either half has a bit set: with lo = 0 and hi = 4 the OR is 4,
// which differs from zero.
U1 IREmitter::AnyLaneOfVcc() {
    // Named steps: the order of evaluation of call arguments is unspecified, and the
    // instructions must come out low half first.
    const U32 lo = GetVccLo();
    const U32 hi = GetVccHi();
    return INotEqual(BitwiseOr(lo, hi), Imm32(0u));
}

// Collects the lanes' EXEC bits into a 64-bit mask and tests it for zero in 32-bit halves. If only
// lane 33 is active, the halves are 0 and 2, their OR is 2, and the answer is true on inactive
// lanes as well.
U1 IREmitter::AnyLaneOfExec() {
    // Through the halves of the mask, as the wave's other 64-bit masks go: a host subgroup narrower
    // than the wave exchanges them with the rest of the wave.
    const Value halves = UnpackUint2x32(Ballot(GetExec()));
    const U32 any{BitwiseOr(U32{CompositeExtract(halves, 0)}, U32{CompositeExtract(halves, 1)})};
    return INotEqual(any, Imm32(0u));
}

// Only Scc1, Vccnz, Execnz and LaneExec read state directly; Scc0, Vccz and Execz are the
// negations of the first three, so a pair cannot drift apart. False and True are immediates and
// emit nothing. LaneExec is the exception to the wave-wide answers around it, as it may differ
// from lane to lane.
U1 IREmitter::Condition(IR::Condition cond) {
    switch (cond) {
    case IR::Condition::False:
        return Imm1(false);
    case IR::Condition::True:
        return Imm1(true);
    case IR::Condition::Scc0:
        return LogicalNot(GetScc());
    case IR::Condition::Scc1:
        return GetScc();
    case IR::Condition::Vccz:
        return LogicalNot(AnyLaneOfVcc());
    case IR::Condition::Vccnz:
        return AnyLaneOfVcc();
    case IR::Condition::Execz:
        return LogicalNot(AnyLaneOfExec());
    case IR::Condition::Execnz:
        return AnyLaneOfExec();
    case IR::Condition::LaneExec:
        return GetExec();
    }
    // Every enumerator returns above, so only a number outside the enumeration gets here.
    UNREACHABLE();
}

U32 IREmitter::GetPcLo(const U32& value) {
    return Inst<U32>(Opcode::GetPcLo, value);
}

// Attributes and patches

F32 IREmitter::GetAttribute(Attribute attribute, u32 comp, u32 index) {
    // Component and index are fixed when the instruction is built and become immediates.
    // GetTessGenericAttribute, in contrast, takes U32 values, which may also be computed at run
    // time.
    return Inst<F32>(Opcode::GetAttribute, attribute, Imm32(comp), Imm32(index));
}

// First of two interpolation steps. Its result has to be handed to InterpolateP2, so it must be
// emitted before it. The program counter goes into the flag word and is not an operand.
F32 IREmitter::InterpolateP1(Attribute attribute, u32 comp, const F32& i, u32 pc) {
    return FlagInst<F32>(Opcode::InterpolateP1, pc, attribute, Imm32(comp), i);
}

// The result of the first step, p1, comes as the last operand, after j.
F32 IREmitter::InterpolateP2(Attribute attribute, u32 comp, const F32& j, const F32& p1, u32 pc) {
    return FlagInst<F32>(Opcode::InterpolateP2, pc, attribute, Imm32(comp), j, p1);
}

// The IR has one read opcode for each result type, so the caller selects the type by the method it
// calls. Unlike GetAttribute, the U1 and U32 reads have no index operand.
U1 IREmitter::GetAttributeU1(Attribute attribute, u32 comp) {
    return Inst<U1>(Opcode::GetAttributeU1, attribute, Imm32(comp));
}

U32 IREmitter::GetAttributeU32(Attribute attribute, u32 comp) {
    return Inst<U32>(Opcode::GetAttributeU32, attribute, Imm32(comp));
}

// The value stands before the component here, so the component is operand 2 and not operand 1 as
// in GetAttribute. A pass that reads operands by position has to tell the two apart.
void IREmitter::SetAttribute(Attribute attribute, const F32& value, u32 comp) {
    Inst(Opcode::SetAttribute, attribute, value, Imm32(comp));
}

F32 IREmitter::GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index, const U32& comp_index) {
    return Inst<F32>(Opcode::GetTessGenericAttribute, vertex_index, attr_index, comp_index);
}

// The value comes first and there is no vertex index, which the two reads around it take as their
// first operand.
void IREmitter::SetTcsGenericAttribute(const F32& value, const U32& attr_index, const U32& comp_index) {
    Inst(Opcode::SetTcsGenericAttribute, value, attr_index, comp_index);
}

F32 IREmitter::ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                            const U32& comp_index) {
    return Inst<F32>(Opcode::ReadTcsGenericOuputAttribute, vertex_index, attr_index, comp_index);
}

// A patch read or write has no component operand: the Patch enumerator alone says which F32 is
// meant.
F32 IREmitter::GetPatch(Patch patch) {
    return Inst<F32>(Opcode::GetPatch, patch);
}

void IREmitter::SetPatch(Patch patch, const F32& value) {
    Inst(Opcode::SetPatch, patch, value);
}

// Shared memory

U8U16U32U64 IREmitter::LoadShared(int bit_size, bool is_signed, const U32& offset, bool is_gds) {
    // The width picks both the opcode and the type of the result: 16 gives a U16, 32 a U32 and 64
    // a U64. There is no 8-bit form, and is_signed has no influence on the instruction. A signed
    // 16-bit load needs an SConvert of the result by the caller.
    switch (bit_size) {
    case 16:
        return FlagInst<U16>(Opcode::LoadSharedU16, GdsFlag(is_gds), offset);
    case 32:
        return FlagInst<U32>(Opcode::LoadSharedU32, GdsFlag(is_gds), offset);
    case 64:
        return FlagInst<U64>(Opcode::LoadSharedU64, GdsFlag(is_gds), offset);
    default:
        ASSERT_MSG(false, "Invalid bit size {}", bit_size);
        std::abort();
    }
}

// The opcode depends on bit_size alone, so the caller must pass a value of just that width. In the
// instruction the offset comes before the value, the reverse of the parameter order.
void IREmitter::WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds) {
    switch (bit_size) {
    case 16:
        FlagInst(Opcode::WriteSharedU16, GdsFlag(is_gds), offset, value);
        break;
    case 32:
        FlagInst(Opcode::WriteSharedU32, GdsFlag(is_gds), offset, value);
        break;
    case 64:
        FlagInst(Opcode::WriteSharedU64, GdsFlag(is_gds), offset, value);
        break;
    default:
        ASSERT_MSG(false, "Invalid bit size {}", bit_size);
    }
}

// Works on the names data, address and is_gds of the method that uses it, so those parameters must
// keep their names. Each case returns or ends in InvalidType, which means that no statement after
// an expansion is reached.
#define KQ_SHARED_ATOMIC_BY_WIDTH(op32, op64)                                                      \
    switch (data.Type()) {                                                                         \
    case Type::U32:                                                                                \
        return FlagInst<U32>(Opcode::op32, GdsFlag(is_gds), address, data);                        \
    case Type::U64:                                                                                \
        return FlagInst<U64>(Opcode::op64, GdsFlag(is_gds), address, data);                        \
    default:                                                                                       \
        InvalidType(data.Type());                                                                  \
    }

// The width follows the type of data, while the address is a U32 for both widths. The value
// returned has the same type as data.
U32U64 IREmitter::SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds) {
    KQ_SHARED_ATOMIC_BY_WIDTH(SharedAtomicIAdd32, SharedAtomicIAdd64)
}

U32U64 IREmitter::SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds) {
    KQ_SHARED_ATOMIC_BY_WIDTH(SharedAtomicISub32, SharedAtomicISub64)
}

U32U64 IREmitter::SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed, bool is_gds) {
    // The expansion inside the branch leaves the method in each of its cases, so the unsigned one
    // below runs only when is_signed is false.
    if (is_signed) {
        KQ_SHARED_ATOMIC_BY_WIDTH(SharedAtomicSMin32, SharedAtomicSMin64)
    }
    KQ_SHARED_ATOMIC_BY_WIDTH(SharedAtomicUMin32, SharedAtomicUMin64)
}

U32U64 IREmitter::SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed, bool is_gds) {
    if (is_signed) {
        KQ_SHARED_ATOMIC_BY_WIDTH(SharedAtomicSMax32, SharedAtomicSMax64)
    }
    KQ_SHARED_ATOMIC_BY_WIDTH(SharedAtomicUMax32, SharedAtomicUMax64)
}

U32U64 IREmitter::SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds) {
    KQ_SHARED_ATOMIC_BY_WIDTH(SharedAtomicAnd32, SharedAtomicAnd64)
}

U32U64 IREmitter::SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds) {
    KQ_SHARED_ATOMIC_BY_WIDTH(SharedAtomicOr32, SharedAtomicOr64)
}

U32U64 IREmitter::SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds) {
    KQ_SHARED_ATOMIC_BY_WIDTH(SharedAtomicXor32, SharedAtomicXor64)
}

#undef KQ_SHARED_ATOMIC_BY_WIDTH

// The opcode is chosen from value alone, so cmp_value must have the same type. In the instruction
// the value to store precedes the value to compare with.
U32U64 IREmitter::SharedAtomicCmpSwap(const U32& address, const U32U64& value, const U32U64& cmp_value,
                                      bool is_gds) {
    switch (value.Type()) {
    case Type::U32:
        return FlagInst<U32>(Opcode::SharedAtomicCmpSwap32, GdsFlag(is_gds), address, value, cmp_value);
    case Type::U64:
        return FlagInst<U64>(Opcode::SharedAtomicCmpSwap64, GdsFlag(is_gds), address, value, cmp_value);
    default:
        InvalidType(value.Type());
    }
}

// There is no data operand from which the width could be taken, so the caller names it as the
// template argument.
template <>
U32 IREmitter::SharedAtomicInc<U32>(const U32& address, bool is_gds) {
    return FlagInst<U32>(Opcode::SharedAtomicInc32, GdsFlag(is_gds), address);
}

template <>
U64 IREmitter::SharedAtomicInc<U64>(const U32& address, bool is_gds) {
    return FlagInst<U64>(Opcode::SharedAtomicInc64, GdsFlag(is_gds), address);
}

template <>
U32 IREmitter::SharedAtomicDec<U32>(const U32& address, bool is_gds) {
    return FlagInst<U32>(Opcode::SharedAtomicDec32, GdsFlag(is_gds), address);
}

// Even in the 64-bit form the address stays a U32; just the result and the opcode change.
template <>
U64 IREmitter::SharedAtomicDec<U64>(const U32& address, bool is_gds) {
    return FlagInst<U64>(Opcode::SharedAtomicDec64, GdsFlag(is_gds), address);
}

// Constant reads

U32 IREmitter::ReadConst(const Value& base, const U32& offset) {
    return Inst<U32>(Opcode::ReadConst, base, offset);
}

// The buffer flags travel with constant reads too, cut to their low half by LowFlags like those of
// the other buffer methods.
U32 IREmitter::ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info) {
    return FlagInst<U32>(Opcode::ReadConstBuffer, LowFlags(info), handle, index);
}

// Buffer access

U8 IREmitter::LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info) {
    // The narrow loads return U8 and U16 values. The integer arithmetic below accepts only U32 and
    // U64, so the result first has to be widened with UConvert or SConvert, which is also where
    // zero or sign extension is decided.
    return FlagInst<U8>(Opcode::LoadBufferU8, LowFlags(info), handle, address);
}

U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info) {
    return FlagInst<U16>(Opcode::LoadBufferU16, LowFlags(info), handle, address);
}

U64 IREmitter::LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info) {
    return FlagInst<U64>(Opcode::LoadBufferU64, LowFlags(info), handle, address);
}

// The number of dwords, 1 to 4, picks the opcode at position num_dwords - 1: 3 gives
// LoadBufferU32x3. One dword gives a scalar and more give a vector, so the return type is the
// untyped Value. The range check has to stay ahead of the table access.
Value IREmitter::LoadBufferU32(int num_dwords, const Value& handle, const Value& address, BufferInstInfo info) {
    static constexpr std::array<Opcode, 4> ops{Opcode::LoadBufferU32, Opcode::LoadBufferU32x2,
                                               Opcode::LoadBufferU32x3, Opcode::LoadBufferU32x4};
    if (num_dwords < 1 || num_dwords > 4) [[unlikely]] {
        ASSERT_MSG(false, "Invalid number of dwords {}", num_dwords);
    }
    return FlagInst(ops[num_dwords - 1], LowFlags(info), handle, address);
}

// The float twin of LoadBufferU32 with the same counting. It spares the caller a bit cast per
// component when the data is used as floats.
Value IREmitter::LoadBufferF32(int num_dwords, const Value& handle, const Value& address, BufferInstInfo info) {
    static constexpr std::array<Opcode, 4> ops{Opcode::LoadBufferF32, Opcode::LoadBufferF32x2,
                                               Opcode::LoadBufferF32x3, Opcode::LoadBufferF32x4};
    if (num_dwords < 1 || num_dwords > 4) [[unlikely]] {
        ASSERT_MSG(false, "Invalid number of dwords {}", num_dwords);
    }
    return FlagInst(ops[num_dwords - 1], LowFlags(info), handle, address);
}

// Takes no dword count: a single opcode serves every formatted load.
Value IREmitter::LoadBufferFormat(const Value& handle, const Value& address, BufferInstInfo info) {
    return FlagInst(Opcode::LoadBufferFormatF32, LowFlags(info), handle, address);
}

// The stores produce nothing for the caller, so the result of FlagInst is dropped. Data is the
// third operand, after handle and address.
void IREmitter::StoreBufferU8(const Value& handle, const Value& address, const U8& data, BufferInstInfo info) {
    FlagInst(Opcode::StoreBufferU8, LowFlags(info), handle, address, data);
}

void IREmitter::StoreBufferU16(const Value& handle, const Value& address, const U16& data, BufferInstInfo info) {
    FlagInst(Opcode::StoreBufferU16, LowFlags(info), handle, address, data);
}

void IREmitter::StoreBufferU64(const Value& handle, const Value& address, const U64& data, BufferInstInfo info) {
    FlagInst(Opcode::StoreBufferU64, LowFlags(info), handle, address, data);
}

// The opcode depends on num_dwords alone; the data must be a scalar for 1 and a vector with that
// many components for 2 to 4, and its type is not compared with the count here.
void IREmitter::StoreBufferU32(int num_dwords, const Value& handle, const Value& address, const Value& data,
                               BufferInstInfo info) {
    static constexpr std::array<Opcode, 4> ops{Opcode::StoreBufferU32, Opcode::StoreBufferU32x2,
                                               Opcode::StoreBufferU32x3, Opcode::StoreBufferU32x4};
    if (num_dwords < 1 || num_dwords > 4) [[unlikely]] {
        ASSERT_MSG(false, "Invalid number of dwords {}", num_dwords);
    }
    // Same indexing as in the loads, so the order of the table is part of the logic: entry 0 is
    // the scalar form, entry 3 the four-component one.
    FlagInst(ops[num_dwords - 1], LowFlags(info), handle, address, data);
}

void IREmitter::StoreBufferF32(int num_dwords, const Value& handle, const Value& address, const Value& data,
                               BufferInstInfo info) {
    static constexpr std::array<Opcode, 4> ops{Opcode::StoreBufferF32, Opcode::StoreBufferF32x2,
                                               Opcode::StoreBufferF32x3, Opcode::StoreBufferF32x4};
    if (num_dwords < 1 || num_dwords > 4) [[unlikely]] {
        ASSERT_MSG(false, "Invalid number of dwords {}", num_dwords);
    }
    FlagInst(ops[num_dwords - 1], LowFlags(info), handle, address, data);
}

void IREmitter::StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                                  BufferInstInfo info) {
    FlagInst(Opcode::StoreBufferFormatF32, LowFlags(info), handle, address, data);
}

// Buffer atomics

Value IREmitter::BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    // The type of the value, not a parameter, decides between the 32-bit and the 64-bit atomic.
    switch (value.Type()) {
    case Type::U32:
        return FlagInst(Opcode::BufferAtomicIAdd32, LowFlags(info), handle, address, value);
    case Type::U64:
        return FlagInst(Opcode::BufferAtomicIAdd64, LowFlags(info), handle, address, value);
    default:
        InvalidType(value.Type());
    }
}

Value IREmitter::BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    // Only a 32-bit opcode is used here, so the type of the value is not examined and must be 32
    // bits wide. The same holds for the buffer atomics from BufferAtomicFMin on.
    return FlagInst(Opcode::BufferAtomicISub32, LowFlags(info), handle, address, value);
}

// Two independent choices: the type of the value gives the width, is_signed the kind of
// comparison. The flag is needed because U32 and U64 do not say how their bits are to be read.
Value IREmitter::BufferAtomicIMin(const Value& handle, const Value& address, const Value& value, bool is_signed,
                                  BufferInstInfo info) {
    switch (value.Type()) {
    case Type::U32:
        return FlagInst(is_signed ? Opcode::BufferAtomicSMin32 : Opcode::BufferAtomicUMin32, LowFlags(info), handle,
                        address, value);
    case Type::U64:
        return FlagInst(is_signed ? Opcode::BufferAtomicSMin64 : Opcode::BufferAtomicUMin64, LowFlags(info), handle,
                        address, value);
    default:
        InvalidType(value.Type());
    }
}

// Signedness changes the outcome: of 0xFFFFFFFF and 1, the signed maximum is 1 (the first is -1)
// and the unsigned maximum is 0xFFFFFFFF.
Value IREmitter::BufferAtomicIMax(const Value& handle, const Value& address, const Value& value, bool is_signed,
                                  BufferInstInfo info) {
    switch (value.Type()) {
    case Type::U32:
        return FlagInst(is_signed ? Opcode::BufferAtomicSMax32 : Opcode::BufferAtomicUMax32, LowFlags(info), handle,
                        address, value);
    case Type::U64:
        return FlagInst(is_signed ? Opcode::BufferAtomicSMax64 : Opcode::BufferAtomicUMax64, LowFlags(info), handle,
                        address, value);
    default:
        InvalidType(value.Type());
    }
}

Value IREmitter::BufferAtomicFMin(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return FlagInst(Opcode::BufferAtomicFMin32, LowFlags(info), handle, address, value);
}

Value IREmitter::BufferAtomicFMax(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return FlagInst(Opcode::BufferAtomicFMax32, LowFlags(info), handle, address, value);
}

// Increment and decrement have no value operand, so these instructions are one operand shorter
// than the other buffer atomics. Code that reads operand 2 as the data must leave them out.
Value IREmitter::BufferAtomicInc(const Value& handle, const Value& address, BufferInstInfo info) {
    return FlagInst(Opcode::BufferAtomicInc32, LowFlags(info), handle, address);
}

Value IREmitter::BufferAtomicDec(const Value& handle, const Value& address, BufferInstInfo info) {
    return FlagInst(Opcode::BufferAtomicDec32, LowFlags(info), handle, address);
}

Value IREmitter::BufferAtomicAnd(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return FlagInst(Opcode::BufferAtomicAnd32, LowFlags(info), handle, address, value);
}

Value IREmitter::BufferAtomicOr(const Value& handle, const Value& address, const Value& value, BufferInstInfo info) {
    return FlagInst(Opcode::BufferAtomicOr32, LowFlags(info), handle, address, value);
}

Value IREmitter::BufferAtomicXor(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return FlagInst(Opcode::BufferAtomicXor32, LowFlags(info), handle, address, value);
}

Value IREmitter::BufferAtomicSwap(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return FlagInst(Opcode::BufferAtomicSwap32, LowFlags(info), handle, address, value);
}

// The new data is operand 2 and the value to compare with is operand 3, in line with
// SharedAtomicCmpSwap and ImageAtomicCmpSwap. Swapping them would still build a well-formed
// instruction, so the mistake would not show up here.
Value IREmitter::BufferAtomicCmpSwap(const Value& handle, const Value& address, const Value& vdata,
                                     const Value& cmp_value, BufferInstInfo info) {
    return FlagInst(Opcode::BufferAtomicCmpSwap32, LowFlags(info), handle, address, vdata, cmp_value);
}

Value IREmitter::BufferAtomicFCmpSwap(const Value& handle, const Value& address, const Value& vdata,
                                      const Value& cmp_value, BufferInstInfo info) {
    return FlagInst(Opcode::BufferAtomicFCmpSwap32, LowFlags(info), handle, address, vdata, cmp_value);
}

// Append and consume counters

U32 IREmitter::DataAppend(const U32& gds_dw_offset) {
    // The EXEC bit in force at this point becomes an operand, so the instruction itself records
    // which lanes take part. A later change of EXEC then does not affect this counter access.
    const U1 exec = GetExec();
    return Inst<U32>(Opcode::DataAppend, gds_dw_offset, exec);
}

U32 IREmitter::DataConsume(const U32& gds_dw_offset) {
    const U1 exec = GetExec();
    return Inst<U32>(Opcode::DataConsume, gds_dw_offset, exec);
}

// Lane and subgroup operations

U32 IREmitter::LaneId() {
    return Inst<U32>(Opcode::LaneId);
}

U32 IREmitter::WarpId() {
    return Inst<U32>(Opcode::WarpId);
}

U32 IREmitter::QuadBroadcast(const U32& value, const U32& index) {
    return Inst<U32>(Opcode::QuadBroadcast, value, index);
}

// The index names the source lane directly, while ShuffleXor derives it from the reader's own lane
// number.
U32 IREmitter::Shuffle(const U32& value, const U32& index) {
    return Inst<U32>(Opcode::Shuffle, value, index);
}

// Each lane reads from the lane whose number is its own XOR the mask: with mask 1, lane 5 reads
// lane 4 and lane 4 reads lane 5.
U32 IREmitter::ShuffleXor(const U32& value, const U32& mask) {
    return Inst<U32>(Opcode::ShuffleXor, value, mask);
}

// EXEC is passed explicitly, so the first lane means the first one for which this operand is true
// and does not depend on state read elsewhere.
U32 IREmitter::ReadFirstLane(const U32& value, const U1& exec) {
    return Inst<U32>(Opcode::ReadFirstLane, value, exec);
}

U32 IREmitter::ReadLane(const U32& value, const U32& lane) {
    return Inst<U32>(Opcode::ReadLane, value, lane);
}

// Does not change a register. It returns the combination of the old value and the written lane,
// and the caller has to store it, for instance with SetVectorReg.
U32 IREmitter::WriteLane(const U32& value, const U32& write_value, const U32& lane) {
    return Inst<U32>(Opcode::WriteLane, value, write_value, lane);
}

// Gathers one bit per lane into a U64, with the lane number as the bit position. AnyLaneOfExec
// uses it to turn the per-lane EXEC into a mask for the wave.
U64 IREmitter::Ballot(const U1& bit) {
    return Inst<U64>(Opcode::Ballot, bit);
}

U32 IREmitter::BallotFindLsb(const U64& mask) {
    return Inst<U32>(Opcode::BallotFindLsb, mask);
}

U1 IREmitter::GroupAny(const U1& bit) {
    return Inst<U1>(Opcode::GroupAny, bit);
}

U1 IREmitter::WorkgroupAny(const U1& bit) {
    return Inst<U1>(Opcode::WorkgroupAny, bit);
}

} // namespace Shader::IR

// The second half: arithmetic, comparisons, composites, conversions, images and debug output.

namespace Shader::IR {

namespace {

/// One width change: from `source` to `bits` bits with `op`.
struct WidthChange {
    std::size_t bits;
    Type source;
    Opcode op;
};

/// One integer-to-float pair of widths.
struct IntToFloat {
    std::size_t dest_bits;
    std::size_t src_bits;
    Opcode op;
};

// Only these pairs can be converted in one step. A U8 has no direct way to 64 bits and needs
// UConvert to 32 and then to 64. Narrowing to 8 and 16 bits is listed here alone, because cutting
// off the upper bits is the same for signed and unsigned numbers.
constexpr WidthChange UNSIGNED_CONVERSIONS[] = {
    {8, Type::U32, Opcode::ConvertU8U32},   {16, Type::U32, Opcode::ConvertU16U32},
    {32, Type::U8, Opcode::ConvertU32U8},   {32, Type::U16, Opcode::ConvertU32U16},
    {64, Type::U32, Opcode::ConvertU64U32},
};

// Widening with sign extension: a U8 of 0xFF becomes 0xFFFFFFFF here and 0x000000FF through the
// unsigned table. The source types look unsigned because the IR types carry no sign.
constexpr WidthChange SIGNED_CONVERSIONS[] = {
    {32, Type::U8, Opcode::ConvertS32S8},
    {32, Type::U16, Opcode::ConvertS32S16},
};

// F16 and F64 are connected only through F32, so a conversion between them takes two FPConvert
// calls.
constexpr WidthChange FLOAT_CONVERSIONS[] = {
    {16, Type::F32, Opcode::ConvertF16F32},
    {32, Type::F16, Opcode::ConvertF32F16},
    {32, Type::F64, Opcode::ConvertF32F64},
    {64, Type::F32, Opcode::ConvertF64F32},
};

// Signed sources are 32 bits wide only; a narrower integer has to go through SConvert first.
constexpr IntToFloat SIGNED_TO_FLOAT[] = {
    {32, 32, Opcode::ConvertF32S32},
    {64, 32, Opcode::ConvertF64S32},
};

constexpr IntToFloat UNSIGNED_TO_FLOAT[] = {
    {32, 32, Opcode::ConvertF32U32},
    {32, 16, Opcode::ConvertF32U16},
    {64, 32, Opcode::ConvertF64U32},
};

// Returns a pointer into the table, or null for an unsupported pair; each caller tests for null
// before using the opcode. The pointer remains valid because the tables are constants at namespace
// scope.
const WidthChange* FindWidthChange(std::span<const WidthChange> table, std::size_t bits, Type source) {
    const auto it = std::ranges::find_if(table, [&](const WidthChange& c) { return c.bits == bits && c.source == source; });
    return it != table.end() ? &*it : nullptr;
}

// Looks at the two widths stated by the caller and not at the type of any value, since the
// conversions to float receive a plain Value.
const IntToFloat* FindIntToFloat(std::span<const IntToFloat> table, std::size_t dest_bits, std::size_t src_bits) {
    const auto it = std::ranges::find_if(
        table, [&](const IntToFloat& c) { return c.dest_bits == dest_bits && c.src_bits == src_bits; });
    return it != table.end() ? &*it : nullptr;
}

/// The opcodes of one packed layout per number format; Void where the format has none.
struct PackedOps {
    // The tables below fill these members by position, so a change of their order would silently
    // attach opcodes to the wrong number formats.
    Opcode unorm, snorm, uint, sint, float_;
};

// The 2x16 layout is the only one with an opcode for all five formats; its float form holds half
// precision numbers.
constexpr PackedOps PACK_2X16{Opcode::PackUnorm2x16, Opcode::PackSnorm2x16, Opcode::PackUint2x16, Opcode::PackSint2x16,
                              Opcode::PackHalf2x16};
constexpr PackedOps UNPACK_2X16{Opcode::UnpackUnorm2x16, Opcode::UnpackSnorm2x16, Opcode::UnpackUint2x16,
                                Opcode::UnpackSint2x16, Opcode::UnpackHalf2x16};
constexpr PackedOps PACK_4X8{Opcode::PackUnorm4x8, Opcode::PackSnorm4x8, Opcode::PackUint4x8, Opcode::PackSint4x8,
                             Opcode::Void};
constexpr PackedOps UNPACK_4X8{Opcode::UnpackUnorm4x8, Opcode::UnpackSnorm4x8, Opcode::UnpackUint4x8,
                               Opcode::UnpackSint4x8, Opcode::Void};
constexpr PackedOps PACK_2_10_10_10{Opcode::PackUnorm2_10_10_10, Opcode::PackSnorm2_10_10_10,
                                    Opcode::PackUint2_10_10_10, Opcode::PackSint2_10_10_10, Opcode::Void};
constexpr PackedOps UNPACK_2_10_10_10{Opcode::UnpackUnorm2_10_10_10, Opcode::UnpackSnorm2_10_10_10,
                                      Opcode::UnpackUint2_10_10_10, Opcode::UnpackSint2_10_10_10, Opcode::Void};
// The mirror image of the integer layouts above: only the float format exists for 10_11_11.
constexpr PackedOps PACK_10_11_11{Opcode::Void, Opcode::Void, Opcode::Void, Opcode::Void, Opcode::PackUfloat10_11_11};
constexpr PackedOps UNPACK_10_11_11{Opcode::Void, Opcode::Void, Opcode::Void, Opcode::Void,
                                    Opcode::UnpackUfloat10_11_11};

/// The format's opcode, or Void.
Opcode PackedOp(const PackedOps& ops, AmdGpu::NumberFormat format) {
    // A number format without a member in PackedOps also yields Void, so callers have one test for
    // both a missing opcode and an unknown format.
    switch (format) {
    case AmdGpu::NumberFormat::Unorm:
        return ops.unorm;
    case AmdGpu::NumberFormat::Snorm:
        return ops.snorm;
    case AmdGpu::NumberFormat::Uint:
        return ops.uint;
    case AmdGpu::NumberFormat::Sint:
        return ops.sint;
    case AmdGpu::NumberFormat::Float:
        return ops.float_;
    default:
        return Opcode::Void;
    }
}

} // namespace

// The source location is passed on to InvalidType, so a wrong type is reported at the location
// handed in and not inside this helper. F16 is not accepted: such values first go through
// FPConvert to 32 bits.
Opcode IREmitter::FloatOp(Type type, Opcode op32, Opcode op64, SourceLocation where) {
    switch (type) {
    case Type::F32:
        return op32;
    case Type::F64:
        return op64;
    default:
        InvalidType(type, where);
    }
}

// U8 and U16 are rejected along with the float types, so narrow integers must be widened before
// any arithmetic.
Opcode IREmitter::IntOp(Type type, Opcode op32, Opcode op64, SourceLocation where) {
    switch (type) {
    case Type::U32:
        return op32;
    case Type::U64:
        return op64;
    default:
        InvalidType(type, where);
    }
}

// Floating point

F32F64 IREmitter::FPAdd(const F32F64& a, const F32F64& b) {
    // FloatOp looks at the first operand only. Without this check an F64 in second place would end
    // up in a 32-bit instruction.
    CheckSameType(a, b);
    return Inst<F32F64>(FloatOp(a.Type(), Opcode::FPAdd32, Opcode::FPAdd64), a, b);
}

// Subtraction exists for F32 only, although the parameter type admits F64. For doubles the same
// result can be had from FPAdd with the second operand passed through FPNeg.
F32F64 IREmitter::FPSub(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    if (a.Type() != Type::F32) [[unlikely]] {
        InvalidType(a.Type());
    }
    return Inst<F32F64>(Opcode::FPSub32, a, b);
}

F32F64 IREmitter::FPMul(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    return Inst<F32F64>(FloatOp(a.Type(), Opcode::FPMul32, Opcode::FPMul64), a, b);
}

F32F64 IREmitter::FPDiv(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    return Inst<F32F64>(FloatOp(a.Type(), Opcode::FPDiv32, Opcode::FPDiv64), a, b);
}

// Computes a * b + c, so the addend is the last operand.
F32F64 IREmitter::FPFma(const F32F64& a, const F32F64& b, const F32F64& c) {
    CheckSameType(a, b, c);
    return Inst<F32F64>(FloatOp(a.Type(), Opcode::FPFma32, Opcode::FPFma64), a, b, c);
}

F32F64 IREmitter::FPClamp(const F32F64& value, const F32F64& min_value, const F32F64& max_value) {
    CheckSameType(value, min_value, max_value);
    return Inst<F32F64>(FloatOp(value.Type(), Opcode::FPClamp32, Opcode::FPClamp64), value, min_value, max_value);
}

F32F64 IREmitter::FPMax(const F32F64& lhs, const F32F64& rhs) {
    CheckSameType(lhs, rhs);
    return Inst<F32F64>(FloatOp(lhs.Type(), Opcode::FPMax32, Opcode::FPMax64), lhs, rhs);
}

F32F64 IREmitter::FPMin(const F32F64& lhs, const F32F64& rhs) {
    CheckSameType(lhs, rhs);
    return Inst<F32F64>(FloatOp(lhs.Type(), Opcode::FPMin32, Opcode::FPMin64), lhs, rhs);
}

F32F64 IREmitter::FPAbs(const F32F64& value) {
    return Inst<F32F64>(FloatOp(value.Type(), Opcode::FPAbs32, Opcode::FPAbs64), value);
}

F32F64 IREmitter::FPNeg(const F32F64& value) {
    return Inst<F32F64>(FloatOp(value.Type(), Opcode::FPNeg32, Opcode::FPNeg64), value);
}

// The absolute value is taken before the negation. With both flags, 2 becomes -2; in the other
// order the sign would be lost and the result would be 2. With neither flag the value is returned
// as it came and nothing is emitted.
F32F64 IREmitter::FPAbsNeg(const F32F64& value, bool abs, bool neg) {
    F32F64 result = value;
    if (abs) {
        result = FPAbs(result);
    }
    if (neg) {
        result = FPNeg(result);
    }
    return result;
}

F32F64 IREmitter::FPRecip(const F32F64& value) {
    return Inst<F32F64>(FloatOp(value.Type(), Opcode::FPRecip32, Opcode::FPRecip64), value);
}

F32F64 IREmitter::FPRecipSqrt(const F32F64& value) {
    return Inst<F32F64>(FloatOp(value.Type(), Opcode::FPRecipSqrt32, Opcode::FPRecipSqrt64), value);
}

F32F64 IREmitter::FPSaturate(const F32F64& value) {
    return Inst<F32F64>(FloatOp(value.Type(), Opcode::FPSaturate32, Opcode::FPSaturate64), value);
}

F32F64 IREmitter::FPRoundEven(const F32F64& value) {
    return Inst<F32F64>(FloatOp(value.Type(), Opcode::FPRoundEven32, Opcode::FPRoundEven64), value);
}

F32F64 IREmitter::FPFloor(const F32F64& value) {
    return Inst<F32F64>(FloatOp(value.Type(), Opcode::FPFloor32, Opcode::FPFloor64), value);
}

F32F64 IREmitter::FPCeil(const F32F64& value) {
    return Inst<F32F64>(FloatOp(value.Type(), Opcode::FPCeil32, Opcode::FPCeil64), value);
}

F32F64 IREmitter::FPTrunc(const F32F64& value) {
    return Inst<F32F64>(FloatOp(value.Type(), Opcode::FPTrunc32, Opcode::FPTrunc64), value);
}

F32F64 IREmitter::FPFract(const F32F64& value) {
    return Inst<F32F64>(FloatOp(value.Type(), Opcode::FPFract32, Opcode::FPFract64), value);
}

F32F64 IREmitter::FPFrexpSig(const F32F64& value) {
    return Inst<F32F64>(FloatOp(value.Type(), Opcode::FPFrexpSig32, Opcode::FPFrexpSig64), value);
}

// The exponent is a U32 for both input widths; just the opcode follows the type of the value.
// FPFrexpSig, which gives the other half of the decomposition, keeps the input's type.
U32 IREmitter::FPFrexpExp(const F32F64& value) {
    return Inst<U32>(FloatOp(value.Type(), Opcode::FPFrexpExp32, Opcode::FPFrexpExp64), value);
}

U1 IREmitter::FPIsNan(const F32F64& value) {
    return Inst<U1>(FloatOp(value.Type(), Opcode::FPIsNan32, Opcode::FPIsNan64), value);
}

U1 IREmitter::FPIsInf(const F32F64& value) {
    return Inst<U1>(FloatOp(value.Type(), Opcode::FPIsInf32, Opcode::FPIsInf64), value);
}

F32 IREmitter::FPCos(const F32& value) {
    // The signature already fixes F32 for this group, so there is no type to dispatch on.
    return Inst<F32>(Opcode::FPCos, value);
}

F32 IREmitter::FPSin(const F32& value) {
    return Inst<F32>(Opcode::FPSin, value);
}

F32 IREmitter::FPExp2(const F32& value) {
    return Inst<F32>(Opcode::FPExp2, value);
}

F32 IREmitter::FPLog2(const F32& value) {
    return Inst<F32>(Opcode::FPLog2, value);
}

F32 IREmitter::FPSqrt(const F32& value) {
    return Inst<F32>(Opcode::FPSqrt, value);
}

F32 IREmitter::FPPow(const F32& x, const F32& y) {
    return Inst<F32>(Opcode::FPPow, x, y);
}

// Scales by a power of two: a value of 1.5 with exponent 3 gives 12. The exponent is an integer
// operand and not a float.
F32 IREmitter::FPLdexp(const F32& value, const U32& exp) {
    return Inst<F32>(Opcode::FPLdexp, value, exp);
}

U1 IREmitter::FPCmpClass32(const F32& value, const U32& op) {
    return Inst<U1>(Opcode::FPCmpClass32, value, op);
}

// The parameters would admit F64, but opcode and result are 32-bit, so all three operands must be
// F32. The same goes for FPMaxTri and FPMedTri.
F32 IREmitter::FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Inst<F32>(Opcode::FPMinTri32, a, b, c);
}

F32 IREmitter::FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Inst<F32>(Opcode::FPMaxTri32, a, b, c);
}

// Gives the middle one of three: 5, 1 and 3 yield 3.
F32 IREmitter::FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Inst<F32>(Opcode::FPMedTri32, a, b, c);
}

// Each comparison's opcodes stand ordered-32, ordered-64, unordered-32, unordered-64.
#define KQ_FP_COMPARE(base)                                                                        \
    CheckSameType(lhs, rhs);                                                                       \
    return Inst<U1>(Offset(FloatOp(lhs.Type(), Opcode::base, Offset(Opcode::base, 1)), ordered ? 0 : 2), lhs, rhs)

// The opcode is found by stepping through the list: for an F64 unordered compare the macro goes
// one past FPOrdEqual32 for the width and two more for the missing order. The four opcodes of each
// comparison must therefore stay adjacent and in that order.
U1 IREmitter::FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    KQ_FP_COMPARE(FPOrdEqual32);
}

// With a NaN operand the ordered form is false and the unordered form true. The != of C++, where
// NaN differs from everything, thus corresponds to ordered = false.
U1 IREmitter::FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    KQ_FP_COMPARE(FPOrdNotEqual32);
}

U1 IREmitter::FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    KQ_FP_COMPARE(FPOrdLessThan32);
}

U1 IREmitter::FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    KQ_FP_COMPARE(FPOrdGreaterThan32);
}

U1 IREmitter::FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    KQ_FP_COMPARE(FPOrdLessThanEqual32);
}

// The unordered form is the exact negation of the ordered FPLessThan, also for NaN. Negating a
// float comparison therefore means flipping both the relation and the ordered flag.
U1 IREmitter::FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    KQ_FP_COMPARE(FPOrdGreaterThanEqual32);
}

#undef KQ_FP_COMPARE

// There is no opcode for this, so it is put together from two NaN tests. The named steps fix the
// order of the instructions, which nested calls as arguments would leave to the compiler.
U1 IREmitter::FPOrdered(const F32F64& lhs, const F32F64& rhs) {
    CheckSameType(lhs, rhs);
    const U1 lhs_ordered = LogicalNot(FPIsNan(lhs));
    const U1 rhs_ordered = LogicalNot(FPIsNan(rhs));
    return LogicalAnd(lhs_ordered, rhs_ordered);
}

// The complement of FPOrdered: true as soon as one side is NaN.
U1 IREmitter::FPUnordered(const F32F64& lhs, const F32F64& rhs) {
    CheckSameType(lhs, rhs);
    const U1 lhs_nan = FPIsNan(lhs);
    const U1 rhs_nan = FPIsNan(rhs);
    return LogicalOr(lhs_nan, rhs_nan);
}

// Composites

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3) {
    CheckSameType(e1, e2, e3);
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x3, e1, e2, e3);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x3, e1, e2, e3);
    default:
        InvalidType(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3, const Value& e4) {
    CheckSameType(e1, e2, e3, e4);
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x4, e1, e2, e3, e4);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x4, e1, e2, e3, e4);
    default:
        InvalidType(e1.Type());
    }
}

// Chooses the overload by the number of elements, so the type rules are those of the overload: a
// span of two may hold two-component vectors, longer ones only scalars. A single element is
// refused, because a one-component vector does not exist here.
Value IREmitter::CompositeConstruct(std::span<const Value> elements) {
    switch (elements.size()) {
    case 2:
        return CompositeConstruct(elements[0], elements[1]);
    case 3:
        return CompositeConstruct(elements[0], elements[1], elements[2]);
    case 4:
        return CompositeConstruct(elements[0], elements[1], elements[2], elements[3]);
    default:
        UNREACHABLE_MSG("Composite construct with {} elements, only 2-4 are supported", elements.size());
    }
}

namespace {

/// Extract and insert opcodes of a vector type with its component count; count 0 for others.
struct ElementAccess {
    Opcode extract;
    Opcode insert;
    std::size_t count;
};

// Covers vectors of U32 and F32. For any other type the opcodes are Void, so a caller must test
// the count before it uses them.
ElementAccess ElementAccessOf(Type type) {
    switch (type) {
    case Type::U32x2:
        return {Opcode::CompositeExtractU32x2, Opcode::CompositeInsertU32x2, 2};
    case Type::U32x3:
        return {Opcode::CompositeExtractU32x3, Opcode::CompositeInsertU32x3, 3};
    case Type::U32x4:
        return {Opcode::CompositeExtractU32x4, Opcode::CompositeInsertU32x4, 4};
    case Type::F32x2:
        return {Opcode::CompositeExtractF32x2, Opcode::CompositeInsertF32x2, 2};
    case Type::F32x3:
        return {Opcode::CompositeExtractF32x3, Opcode::CompositeInsertF32x3, 3};
    case Type::F32x4:
        return {Opcode::CompositeExtractF32x4, Opcode::CompositeInsertF32x4, 4};
    default:
        return {Opcode::Void, Opcode::Void, 0};
    }
}

} // namespace

Value IREmitter::CompositeExtract(const Value& vector, std::size_t element) {
    const ElementAccess access = ElementAccessOf(vector.Type());
    // Tested before the bounds: a type that is no vector has count 0, and every element would
    // otherwise be reported as out of bounds although the type is the problem.
    if (access.count == 0) [[unlikely]] {
        InvalidType(vector.Type());
    }
    if (element >= access.count) [[unlikely]] {
        UNREACHABLE_MSG("Out of bounds element {}", element);
    }
    // The element number is known while the shader is translated and is stored as an immediate.
    return Inst(access.extract, vector, Imm32(static_cast<u32>(element)));
}

// Returns a new vector with one component replaced, and the operand vector keeps its contents, so
// the result must be used in its place. The object has to be of the vector's component type, which
// is not checked here.
Value IREmitter::CompositeInsert(const Value& vector, const Value& object, std::size_t element) {
    const ElementAccess access = ElementAccessOf(vector.Type());
    if (access.count == 0) [[unlikely]] {
        InvalidType(vector.Type());
    }
    if (element >= access.count) [[unlikely]] {
        UNREACHABLE_MSG("Out of bounds element {}", element);
    }
    return Inst(access.insert, vector, object, Imm32(static_cast<u32>(element)));
}

// The component numbers run through both vectors: 0 and 1 are those of vector1, 2 and 3 those of
// vector2. Components 1 and 2 thus give the second of vector1 followed by the first of vector2.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, std::size_t comp0, std::size_t comp1) {
    CheckSameType(vector1, vector2);
    if (comp0 >= 4 || comp1 >= 4) [[unlikely]] {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}", comp0, comp1);
    }
    const Opcode op = vector1.Type() == Type::U32x2   ? Opcode::CompositeShuffleU32x2
                      : vector1.Type() == Type::F32x2 ? Opcode::CompositeShuffleF32x2
                                                      : Opcode::Void;
    if (op == Opcode::Void) [[unlikely]] {
        InvalidType(vector1.Type());
    }
    return Inst(op, vector1, vector2, Imm32(static_cast<u32>(comp0)), Imm32(static_cast<u32>(comp1)));
}

Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, std::size_t comp0, std::size_t comp1,
                                  std::size_t comp2) {
    CheckSameType(vector1, vector2);
    // Two vectors of three make six selectable components: 4 is the second component of vector2,
    // as 4 - 3 = 1.
    if (comp0 >= 6 || comp1 >= 6 || comp2 >= 6) [[unlikely]] {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}", comp0, comp1, comp2);
    }
    const Opcode op = vector1.Type() == Type::U32x3   ? Opcode::CompositeShuffleU32x3
                      : vector1.Type() == Type::F32x3 ? Opcode::CompositeShuffleF32x3
                                                      : Opcode::Void;
    if (op == Opcode::Void) [[unlikely]] {
        InvalidType(vector1.Type());
    }
    return Inst(op, vector1, vector2, Imm32(static_cast<u32>(comp0)), Imm32(static_cast<u32>(comp1)),
                Imm32(static_cast<u32>(comp2)));
}

Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, std::size_t comp0, std::size_t comp1,
                                  std::size_t comp2, std::size_t comp3) {
    CheckSameType(vector1, vector2);
    // Two vectors of four give the range 0 to 7; 5 stands for the second component of vector2.
    if (comp0 >= 8 || comp1 >= 8 || comp2 >= 8 || comp3 >= 8) [[unlikely]] {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}, {}", comp0, comp1, comp2, comp3);
    }
    const Opcode op = vector1.Type() == Type::U32x4   ? Opcode::CompositeShuffleU32x4
                      : vector1.Type() == Type::F32x4 ? Opcode::CompositeShuffleF32x4
                                                      : Opcode::Void;
    // Both operands have the same type at this point, so checking the first one covers the second.
    if (op == Opcode::Void) [[unlikely]] {
        InvalidType(vector1.Type());
    }
    return Inst(op, vector1, vector2, Imm32(static_cast<u32>(comp0)), Imm32(static_cast<u32>(comp1)),
                Imm32(static_cast<u32>(comp2)), Imm32(static_cast<u32>(comp3)));
}

// Whole-word and packed formats

Value IREmitter::UnpackUint2x32(const U64& value) {
    return Inst(Opcode::UnpackUint2x32, value);
}

// Joins two words into the bit pattern of a double. No number is converted, and UnpackDouble2x32
// takes the pattern apart again.
F64 IREmitter::PackDouble2x32(const Value& vector) {
    return Inst<F64>(Opcode::PackDouble2x32, vector);
}

Value IREmitter::UnpackDouble2x32(const F64& value) {
    return Inst(Opcode::UnpackDouble2x32, value);
}

// Expands to a whole method body, with a local named op and a return without its semicolon, so it
// can be used once per method. The parameter must be called number_format, and layout must be a
// string literal because it is joined to the message at compile time.
#define KQ_PACKED(ops, layout, result, operand)                                                    \
    const Opcode op = PackedOp(ops, number_format);                                                \
    if (op == Opcode::Void) [[unlikely]] {                                                         \
        UNREACHABLE_MSG("Unsupported " layout " number format: {}", number_format);                \
    }                                                                                              \
    return Inst<result>(op, operand)

// With the Float format this emits PackHalf2x16, with Unorm PackUnorm2x16.
U32 IREmitter::Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector) {
    KQ_PACKED(PACK_2X16, "2x16", U32, vector);
}

Value IREmitter::Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value) {
    KQ_PACKED(UNPACK_2X16, "2x16", Value, value);
}

// Float is refused for this layout, since its table entry is Void.
U32 IREmitter::Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector) {
    KQ_PACKED(PACK_4X8, "4x8", U32, vector);
}

Value IREmitter::Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value) {
    KQ_PACKED(UNPACK_4X8, "4x8", Value, value);
}

U32 IREmitter::Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector) {
    KQ_PACKED(PACK_2_10_10_10, "2_10_10_10", U32, vector);
}

// Accepts the four integer and normalised formats, not Float. The result is a vector, hence a
// plain Value.
Value IREmitter::Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value) {
    KQ_PACKED(UNPACK_2_10_10_10, "2_10_10_10", Value, value);
}

// Float is the only format that gets past the check.
U32 IREmitter::Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector) {
    KQ_PACKED(PACK_10_11_11, "10_11_11", U32, vector);
}

Value IREmitter::Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value) {
    KQ_PACKED(UNPACK_10_11_11, "10_11_11", Value, value);
}

#undef KQ_PACKED

// Integers

U32U64 IREmitter::IAdd(const U32U64& a, const U32U64& b) {
    // Add, subtract and multiply need no signedness flag: the low bits of the result are the same
    // for signed and unsigned operands.
    CheckSameType(a, b);
    return Inst<U32U64>(IntOp(a.Type(), Opcode::IAdd32, Opcode::IAdd64), a, b);
}

U32U64 IREmitter::ISub(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(IntOp(a.Type(), Opcode::ISub32, Opcode::ISub64), a, b);
}

U32U64 IREmitter::IMul(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(IntOp(a.Type(), Opcode::IMul32, Opcode::IMul64), a, b);
}

// Returns the upper 32 bits of the 64-bit product, and these do depend on the sign: 0xFFFFFFFF
// times 2 gives 1 unsigned, but 0xFFFFFFFF signed, because -1 times 2 is -2.
U32 IREmitter::IMulHi(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMulHi : Opcode::UMulHi, a, b);
}

// 0xFFFFFFFE divided by 2 is 0xFFFFFFFF (-1) signed and 0x7FFFFFFF unsigned. No test for a zero
// divisor is emitted, neither here nor in IMod.
U32 IREmitter::IDiv(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SDiv32 : Opcode::UDiv32, a, b);
}

U32 IREmitter::IMod(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMod32 : Opcode::UMod32, a, b);
}

U32U64 IREmitter::INeg(const U32U64& value) {
    return Inst<U32U64>(IntOp(value.Type(), Opcode::INeg32, Opcode::INeg64), value);
}

U32 IREmitter::IAbs(const U32& value) {
    return Inst<U32>(Opcode::IAbs32, value);
}

// The shift amount is a U32 even for a U64 base, so the operands are not checked for equal types.
// The amount is passed on as it is; a caller that needs it reduced to the width must mask it
// first.
U32U64 IREmitter::ShiftLeftLogical(const U32U64& base, const U32& shift) {
    return Inst<U32U64>(IntOp(base.Type(), Opcode::ShiftLeftLogical32, Opcode::ShiftLeftLogical64), base, shift);
}

U32U64 IREmitter::ShiftRightLogical(const U32U64& base, const U32& shift) {
    return Inst<U32U64>(IntOp(base.Type(), Opcode::ShiftRightLogical32, Opcode::ShiftRightLogical64), base, shift);
}

// Fills with copies of the sign bit: 0x80000000 shifted by 4 gives 0xF8000000, where the logical
// shift gives 0x08000000.
U32U64 IREmitter::ShiftRightArithmetic(const U32U64& base, const U32& shift) {
    return Inst<U32U64>(IntOp(base.Type(), Opcode::ShiftRightArithmetic32, Opcode::ShiftRightArithmetic64), base,
                        shift);
}

U32U64 IREmitter::BitwiseAnd(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(IntOp(a.Type(), Opcode::BitwiseAnd32, Opcode::BitwiseAnd64), a, b);
}

U32U64 IREmitter::BitwiseOr(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(IntOp(a.Type(), Opcode::BitwiseOr32, Opcode::BitwiseOr64), a, b);
}

U32U64 IREmitter::BitwiseXor(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(IntOp(a.Type(), Opcode::BitwiseXor32, Opcode::BitwiseXor64), a, b);
}

U32U64 IREmitter::BitwiseNot(const U32U64& value) {
    return Inst<U32U64>(IntOp(value.Type(), Opcode::BitwiseNot32, Opcode::BitwiseNot64), value);
}

// Replaces count bits of base from offset upwards with the low bits of insert: 0xA at offset 4
// with count 4 turns 0 into 0xA0. Base and insert share a type, while offset and count are U32 in
// the 64-bit form too.
U32U64 IREmitter::BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset, const U32& count) {
    CheckSameType(base, insert);
    return Inst<U32U64>(IntOp(base.Type(), Opcode::BitFieldInsert32, Opcode::BitFieldInsert64), base, insert, offset,
                        count);
}

// The flag decides how the field is extended: from 0xF0, offset 4 and count 4 give 0xF unsigned
// and 0xFFFFFFFF signed. FloatClassTest uses a count of 1 to read a single mask bit.
U32 IREmitter::BitFieldExtract(const U32& base, const U32& offset, const U32& count, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::BitFieldSExtract : Opcode::BitFieldUExtract, base, offset, count);
}

U32 IREmitter::BitReverse(const U32& value) {
    return Inst<U32>(Opcode::BitReverse32, value);
}

// The count is a U32 for U64 input as well, since it is at most 64.
U32 IREmitter::BitCount(const U32U64& value) {
    return Inst<U32>(IntOp(value.Type(), Opcode::BitCount32, Opcode::BitCount64), value);
}

U32 IREmitter::MaskedBitCount(const U32& value, const U32& addend, bool hi) {
    // The choice of half is a U1 immediate among the operands, so one opcode serves both halves.
    return Inst<U32>(Opcode::MaskedBitCount32, value, addend, Imm1(hi));
}

// Takes U32 only, whereas FindUMsb and FindILsb also accept U64. All three return a U32.
U32 IREmitter::FindSMsb(const U32& value) {
    return Inst<U32>(Opcode::FindSMsb32, value);
}

U32 IREmitter::FindUMsb(const U32U64& value) {
    return Inst<U32>(IntOp(value.Type(), Opcode::FindUMsb32, Opcode::FindUMsb64), value);
}

U32 IREmitter::FindILsb(const U32U64& value) {
    return Inst<U32>(IntOp(value.Type(), Opcode::FindILsb32, Opcode::FindILsb64), value);
}

U32 IREmitter::SMin(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::SMin32, a, b);
}

U32 IREmitter::UMin(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMin32, a, b);
}

// The flag picks the comparison: of 0xFFFFFFFF and 1, the signed minimum is 0xFFFFFFFF (-1) and
// the unsigned one is 1.
U32 IREmitter::IMin(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMin(a, b) : UMin(a, b);
}

U32 IREmitter::SMax(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::SMax32, a, b);
}

U32 IREmitter::UMax(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMax32, a, b);
}

U32 IREmitter::IMax(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMax(a, b) : UMax(a, b);
}

U32 IREmitter::SMinTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMinTri32, a, b, c);
}

U32 IREmitter::UMinTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMinTri32, a, b, c);
}

U32 IREmitter::IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMinTri(a, b, c) : UMinTri(a, b, c);
}

U32 IREmitter::SMaxTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMaxTri32, a, b, c);
}

U32 IREmitter::UMaxTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMaxTri32, a, b, c);
}

U32 IREmitter::IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMaxTri(a, b, c) : UMaxTri(a, b, c);
}

U32 IREmitter::SMedTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMedTri32, a, b, c);
}

U32 IREmitter::UMedTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMedTri32, a, b, c);
}

// Here too the sign matters: the median of 0xFFFFFFFF, 0 and 1 is 0 when signed (-1, 0, 1) and 1
// when unsigned.
U32 IREmitter::IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMedTri(a, b, c) : UMedTri(a, b, c);
}

// The bounds follow the value, lower one first, in the same operand order as FPClamp.
U32 IREmitter::SClamp(const U32& value, const U32& min, const U32& max) {
    return Inst<U32>(Opcode::SClamp32, value, min, max);
}

U32 IREmitter::UClamp(const U32& value, const U32& min, const U32& max) {
    return Inst<U32>(Opcode::UClamp32, value, min, max);
}

// Integer comparisons. The signed ones' opcodes stand signed-32, signed-64, unsigned-32,
// unsigned-64.

U1 IREmitter::IEqual(const U32U64& lhs, const U32U64& rhs) {
    // Equality compares bits, so unlike the order relations below it has no signedness flag.
    CheckSameType(lhs, rhs);
    return Inst<U1>(IntOp(lhs.Type(), Opcode::IEqual32, Opcode::IEqual64), lhs, rhs);
}

U1 IREmitter::INotEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(IntOp(lhs.Type(), Opcode::INotEqual32, Opcode::INotEqual64), lhs, rhs);
}

// Finds the opcode by position: one step from the base for 64-bit operands and two more for
// unsigned ones, so an unsigned 64-bit compare is three past the base. The argument must be the
// signed 32-bit opcode, and the four must remain adjacent.
#define KQ_INT_COMPARE(base)                                                                       \
    CheckSameType(lhs, rhs);                                                                       \
    return Inst<U1>(Offset(IntOp(lhs.Type(), Opcode::base, Offset(Opcode::base, 1)), is_signed ? 0 : 2), lhs, rhs)

// 0x80000000 is less than 0 when signed and not when unsigned. FloatClassTest uses the signed
// compare with zero to test a float's sign bit.
U1 IREmitter::ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    KQ_INT_COMPARE(SLessThan32);
}

U1 IREmitter::ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    KQ_INT_COMPARE(SLessThanEqual32);
}

U1 IREmitter::IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    KQ_INT_COMPARE(SGreaterThan32);
}

U1 IREmitter::IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    KQ_INT_COMPARE(SGreaterThanEqual32);
}

#undef KQ_INT_COMPARE

// Conversions

U32U64 IREmitter::ConvertFToS(std::size_t bitsize, const F32F64& value) {
    // The result is always 32 bits wide; only the source may be F32 or F64.
    if (bitsize != 32) [[unlikely]] {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    return Inst<U32>(FloatOp(value.Type(), Opcode::ConvertS32F32, Opcode::ConvertS32F64), value);
}

U32U64 IREmitter::ConvertFToU(std::size_t bitsize, const F32F64& value) {
    if (bitsize != 32) [[unlikely]] {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    // The unsigned conversion has no opcode for F64 sources, in contrast to ConvertFToS.
    if (value.Type() != Type::F32) [[unlikely]] {
        InvalidType(value.Type());
    }
    return Inst<U32>(Opcode::ConvertU32F32, value);
}

// Passes the limits of both on: an F64 value is accepted only with is_signed set.
U32U64 IREmitter::ConvertFToI(std::size_t bitsize, bool is_signed, const F32F64& value) {
    return is_signed ? ConvertFToS(bitsize, value) : ConvertFToU(bitsize, value);
}

// For 64 destination bits and 32 source bits this gives ConvertF64S32. The source width is taken
// from the caller's word and the value's type is not compared with it, so the two must agree.
F32F64 IREmitter::ConvertSToF(std::size_t dest_bitsize, std::size_t src_bitsize, const Value& value) {
    const IntToFloat* const conversion = FindIntToFloat(SIGNED_TO_FLOAT, dest_bitsize, src_bitsize);
    if (conversion == nullptr) [[unlikely]] {
        UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
    }
    return Inst<F32F64>(conversion->op, value);
}

// Accepts a 16-bit source for F32 besides the 32-bit ones; 64-bit integers are in neither table.
F32F64 IREmitter::ConvertUToF(std::size_t dest_bitsize, std::size_t src_bitsize, const Value& value) {
    const IntToFloat* const conversion = FindIntToFloat(UNSIGNED_TO_FLOAT, dest_bitsize, src_bitsize);
    if (conversion == nullptr) [[unlikely]] {
        UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
    }
    return Inst<F32F64>(conversion->op, value);
}

// A 16-bit source works only without is_signed. A signed one has to be widened with SConvert and
// then converted as 32 bits.
F32F64 IREmitter::ConvertIToF(std::size_t dest_bitsize, std::size_t src_bitsize, bool is_signed,
                              const Value& value) {
    return is_signed ? ConvertSToF(dest_bitsize, src_bitsize, value) : ConvertUToF(dest_bitsize, src_bitsize, value);
}

// A value that already has the wanted width is refused as well, because no table entry maps U32 to
// 32 bits. Callers have to skip the conversion in that case.
U8U16U32U64 IREmitter::UConvert(std::size_t result_bitsize, const U8U16U32U64& value) {
    const WidthChange* const conversion = FindWidthChange(UNSIGNED_CONVERSIONS, result_bitsize, value.Type());
    if (conversion == nullptr) [[unlikely]] {
        UNREACHABLE_MSG("Conversion from {} to {} bits", value.Type(), result_bitsize);
    }
    return Inst<U8U16U32U64>(conversion->op, value);
}

// Only U8 and U16 sources with a 32-bit result are possible; narrowing goes through UConvert.
U8U16U32U64 IREmitter::SConvert(std::size_t result_bitsize, const U8U16U32U64& value) {
    const WidthChange* const conversion = FindWidthChange(SIGNED_CONVERSIONS, result_bitsize, value.Type());
    if (conversion == nullptr) [[unlikely]] {
        UNREACHABLE_MSG("Signed Conversion from {} to {} bits", value.Type(), result_bitsize);
    }
    return Inst<U8U16U32U64>(conversion->op, value);
}

// Changes the precision and not the bits: 1.0 as F16 is 0x3C00 and becomes 0x3F800000 as F32.
F16F32F64 IREmitter::FPConvert(std::size_t result_bitsize, const F16F32F64& value) {
    const WidthChange* const conversion = FindWidthChange(FLOAT_CONVERSIONS, result_bitsize, value.Type());
    if (conversion == nullptr) [[unlikely]] {
        UNREACHABLE_MSG("Conversion from {} to {} bits", value.Type(), result_bitsize);
    }
    return Inst<F16F32F64>(conversion->op, value);
}

// Images

#define KQ_IMAGE_ATOMIC(name, op)                                                                  \
    Value IREmitter::name(const Value& handle, const Value& coords, const Value& value, TextureInstInfo info) { \
        return FlagInst(Opcode::op, info.raw, handle, coords, value);                              \
    }

// Each line defines one complete method, hence no semicolons. The image flags are 32 bits wide, so
// info.raw reaches the instruction whole, unlike the buffer flags that LowFlags cuts. No type is
// checked, and all opcodes are 32-bit.
KQ_IMAGE_ATOMIC(ImageAtomicIAdd, ImageAtomicIAdd32)
KQ_IMAGE_ATOMIC(ImageAtomicSMin, ImageAtomicSMin32)
KQ_IMAGE_ATOMIC(ImageAtomicUMin, ImageAtomicUMin32)
KQ_IMAGE_ATOMIC(ImageAtomicSMax, ImageAtomicSMax32)
KQ_IMAGE_ATOMIC(ImageAtomicUMax, ImageAtomicUMax32)
KQ_IMAGE_ATOMIC(ImageAtomicFMax, ImageAtomicFMax32)
KQ_IMAGE_ATOMIC(ImageAtomicFMin, ImageAtomicFMin32)
KQ_IMAGE_ATOMIC(ImageAtomicInc, ImageAtomicInc32)
KQ_IMAGE_ATOMIC(ImageAtomicDec, ImageAtomicDec32)
KQ_IMAGE_ATOMIC(ImageAtomicAnd, ImageAtomicAnd32)
KQ_IMAGE_ATOMIC(ImageAtomicOr, ImageAtomicOr32)
KQ_IMAGE_ATOMIC(ImageAtomicXor, ImageAtomicXor32)
KQ_IMAGE_ATOMIC(ImageAtomicExchange, ImageAtomicExchange32)

#undef KQ_IMAGE_ATOMIC

Value IREmitter::ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value, bool is_signed,
                                 TextureInstInfo info) {
    // Signedness becomes part of the opcode here, so the flag does not appear in the instruction.
    return is_signed ? ImageAtomicSMin(handle, coords, value, info) : ImageAtomicUMin(handle, coords, value, info);
}

Value IREmitter::ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value, bool is_signed,
                                 TextureInstInfo info) {
    return is_signed ? ImageAtomicSMax(handle, coords, value, info) : ImageAtomicUMax(handle, coords, value, info);
}

// Operand order as in the buffer version: the value to store, then the one to compare with.
Value IREmitter::ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                                    const Value& cmp_value, TextureInstInfo info) {
    return FlagInst(Opcode::ImageAtomicCmpSwap32, info.raw, handle, coords, value, cmp_value);
}

Value IREmitter::ImageHandle(const Value& tsharp_low, const Value& tsharp_high) {
    return Inst(Opcode::ImageHandle, tsharp_low, tsharp_high);
}

// The only sampling method here with separate image and sampler handles and with four plain
// address operands. The ones below take one handle and operands already sorted into coordinates,
// bias, level of detail and offset.
Value IREmitter::ImageSampleRaw(const Value& image_handle, const Value& sampler_handle, const Value& address1,
                                const Value& address2, const Value& address3, const Value& address4,
                                TextureInstInfo info) {
    return FlagInst(Opcode::ImageSampleRaw, info.raw, image_handle, sampler_handle, address1, address2, address3,
                    address4);
}

// Bias and offset always occupy their operand slots. Whether a modifier applies is a matter of the
// bits in info, such as has_bias and has_offset, so these have to be set to match.
Value IREmitter::ImageSampleImplicitLod(const Value& handle, const Value& coords, const F32& bias,
                                        const Value& offset, TextureInstInfo info) {
    return FlagInst(Opcode::ImageSampleImplicitLod, info.raw, handle, coords, bias, offset);
}

Value IREmitter::ImageSampleExplicitLod(const Value& handle, const Value& coords, const F32& lod, const Value& offset,
                                        TextureInstInfo info) {
    return FlagInst(Opcode::ImageSampleExplicitLod, info.raw, handle, coords, lod, offset);
}

// The reference value stands right after the coordinates, so bias and offset sit one position
// later than in ImageSampleImplicitLod.
Value IREmitter::ImageSampleDrefImplicitLod(const Value& handle, const Value& coords, const F32& dref,
                                            const F32& bias, const Value& offset, TextureInstInfo info) {
    return FlagInst(Opcode::ImageSampleDrefImplicitLod, info.raw, handle, coords, dref, bias, offset);
}

Value IREmitter::ImageSampleDrefExplicitLod(const Value& handle, const Value& coords, const F32& dref,
                                            const F32& lod, const Value& offset, TextureInstInfo info) {
    return FlagInst(Opcode::ImageSampleDrefExplicitLod, info.raw, handle, coords, dref, lod, offset);
}

Value IREmitter::ImageGather(const Value& handle, const Value& coords, const Value& offset, TextureInstInfo info) {
    return FlagInst(Opcode::ImageGather, info.raw, handle, coords, offset);
}

// Here the reference value comes after the offset, whereas the sample methods put it before. A
// pass that handles both must not assume one position.
Value IREmitter::ImageGatherDref(const Value& handle, const Value& coords, const Value& offset, const F32& dref,
                                 TextureInstInfo info) {
    return FlagInst(Opcode::ImageGatherDref, info.raw, handle, coords, offset, dref);
}

Value IREmitter::ImageQueryDimension(const Value& handle, const U32& lod, const U1& skip_mips,
                                     TextureInstInfo info) {
    return FlagInst(Opcode::ImageQueryDimensions, info.raw, handle, lod, skip_mips);
}

Value IREmitter::ImageQueryLod(const Value& handle, const Value& coords, TextureInstInfo info) {
    return FlagInst(Opcode::ImageQueryLod, info.raw, handle, coords);
}

// The derivatives are given explicitly, one operand per screen direction, and the lower limit for
// the level of detail is the last operand.
Value IREmitter::ImageGradient(const Value& handle, const Value& coords, const Value& derivatives_dx,
                               const Value& derivatives_dy, const Value& offset, const F32& lod_clamp,
                               TextureInstInfo info) {
    return FlagInst(Opcode::ImageGradient, info.raw, handle, coords, derivatives_dx, derivatives_dy, offset,
                    lod_clamp);
}

Value IREmitter::ImageRead(const Value& handle, const Value& coords, const U32& lod, const U32& multisampling,
                           TextureInstInfo info) {
    return FlagInst(Opcode::ImageRead, info.raw, handle, coords, lod, multisampling);
}

// The first four operands are those of ImageRead in the same order, so code that rewrites
// addresses can treat both alike; the colour follows as the fifth.
void IREmitter::ImageWrite(const Value& handle, const Value& coords, const U32& lod, const U32& multisampling,
                           const Value& color, TextureInstInfo info) {
    FlagInst(Opcode::ImageWrite, info.raw, handle, coords, lod, multisampling, color);
}

// Face index, the two face coordinates and the major axis are four separate instructions over the
// same direction. To describe one lookup, all of them must get the same x, y and z.
F32 IREmitter::CubeFaceIndex(const Value& x, const Value& y, const Value& z) {
    return Inst<F32>(Opcode::CubeFaceIndex, x, y, z);
}

F32 IREmitter::CubeFaceCoordS(const Value& x, const Value& y, const Value& z) {
    return Inst<F32>(Opcode::CubeFaceCoordS, x, y, z);
}

F32 IREmitter::CubeFaceCoordT(const Value& x, const Value& y, const Value& z) {
    return Inst<F32>(Opcode::CubeFaceCoordT, x, y, z);
}

F32 IREmitter::CubeFaceMajorAxis(const Value& x, const Value& y, const Value& z) {
    return Inst<F32>(Opcode::CubeFaceMajorAxis, x, y, z);
}

// Geometry output, clock and debug output

void IREmitter::EmitVertex() {
    Inst(Opcode::EmitVertex);
}

void IREmitter::EmitPrimitive() {
    Inst(Opcode::EmitPrimitive);
}

U64 IREmitter::Memtime() {
    return Inst<U64>(Opcode::Memtime);
}

// The instruction has a fixed shape, the format string and four values, while the caller may give
// fewer. With two arguments, slots 0 and 1 hold them, slots 2 and 3 hold the results of Void
// instructions, and num_args is 2.
void IREmitter::DebugPrint(const char* fmt, const boost::container::small_vector<Value, 4>& format_args) {
    static constexpr std::size_t MaxArgs = 4;
    ASSERT_MSG(format_args.size() <= MaxArgs, "DebugPrint only supports up to {} format args", MaxArgs);
    std::array<Value, MaxArgs> slots;
    // Each unused slot adds a Void instruction of its own to the block, ahead of the DebugPrint
    // that refers to it.
    for (std::size_t i = 0; i < MaxArgs; ++i) {
        // The back end prints only the given values; the slots after them get placeholders.
        slots[i] = i < format_args.size() ? format_args[i] : Inst(Opcode::Void);
    }
    DebugPrintFlags flags{};
    // Must count the caller's arguments and not the slots, as it is the only thing that separates
    // real values from placeholders.
    flags.num_args.Assign(static_cast<u32>(format_args.size()));
    FlagInst(Opcode::DebugPrint, flags.raw, Value{fmt}, slots[0], slots[1], slots[2], slots[3]);
}

} // namespace Shader::IR
