#include "shader_recompiler/ir/ir_emitter.h"

#include <bit>

namespace Shader::IR {

namespace {

u32 GdsFlag(bool is_gds) {
    return is_gds ? 1 : 0;
}

u32 LowFlags(const BufferInstInfo& info) {
    return static_cast<u32>(info.raw);
}

} // namespace

void IREmitter::InvalidType(Type type, std::source_location where) {
    UNREACHABLE_MSG("Invalid type = {}, functionName = {}, line = {}", type, where.function_name(), where.line());
}

void IREmitter::CheckSameType(const Value& lhs, const Value& rhs) {
    if (lhs.Type() != rhs.Type()) [[unlikely]] {
        UNREACHABLE_MSG("Mismatching types {} and {}", lhs.Type(), rhs.Type());
    }
}

void IREmitter::CheckSameType(const Value& a, const Value& b, const Value& c) {
    const Type type = a.Type();
    if (b.Type() != type || c.Type() != type) [[unlikely]] {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", type, b.Type(), c.Type());
    }
}

void IREmitter::CheckSameType(const Value& a, const Value& b, const Value& c, const Value& d) {
    const Type type = a.Type();
    if (b.Type() != type || c.Type() != type || d.Type() != type) [[unlikely]] {
        UNREACHABLE_MSG("Mismatching types {}, {}, {}, and {}", type, b.Type(), c.Type(), d.Type());
    }
}

// Immediates

U1 IREmitter::Imm1(bool value) {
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

U32 IREmitter::Imm32(s32 value) {
    return U32{Value{static_cast<u32>(value)}};
}

F32 IREmitter::Imm32(f32 value) {
    return F32{Value{value}};
}

U64 IREmitter::Imm64(u64 value) {
    return U64{Value{value}};
}

U64 IREmitter::Imm64(s64 value) {
    return U64{Value{static_cast<u64>(value)}};
}

F64 IREmitter::Imm64(f64 value) {
    return F64{Value{value}};
}

// Bit casts and selection

template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value) {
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

template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value) {
    // No bit-cast opcode takes a U1.
    return U32{Select(value, Imm32(1u), Imm32(0u))};
}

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
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(ScalarReg::Max));
    return Inst<U32>(Opcode::GetUserData, reg);
}

template <>
U32 IREmitter::GetScalarReg<U32>(ScalarReg reg) {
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
    return BitCast<F32, U32>(GetVectorReg<U32>(reg));
}

void IREmitter::SetScalarReg(ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(ScalarReg::Max));
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32, F32>(F32{value}) : U32{value};
    Inst(Opcode::SetScalarRegister, reg, bits);
}

void IREmitter::SetVectorReg(VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < static_cast<u32>(VectorReg::Max));
    const U32 bits = value.Type() == Type::F32 ? BitCast<U32, F32>(F32{value}) : U32{value};
    Inst(Opcode::SetVectorRegister, reg, bits);
}

Value IREmitter::GetVirtualReg(VirtualReg reg) {
    return Inst(Opcode::GetVirtualRegister, reg);
}

void IREmitter::SetVirtualReg(VirtualReg reg, const Value& value) {
    Inst(Opcode::SetVirtualRegister, reg, value);
}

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

U1 IREmitter::GetExec() {
    return Inst<U1>(Opcode::GetExec);
}

void IREmitter::SetExec(const U1& value) {
    Inst(Opcode::SetExec, value);
}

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

U1 IREmitter::InverseBallot(const U64& mask) {
    return Inst<U1>(Opcode::InverseBallot, mask);
}

U64 IREmitter::PackUint2x32(const Value& vector) {
    return Inst<U64>(Opcode::PackUint2x32, vector);
}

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

U1 IREmitter::CurrentLaneOfVcc() {
    // Named steps: the order of evaluation of call arguments is unspecified, and the
    // instructions must come out low half first.
    const U32 lo = GetVccLo();
    const U32 hi = GetVccHi();
    return InverseBallot(PackUint2x32(CompositeConstruct(lo, hi)));
}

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
        return LogicalNot(CurrentLaneOfVcc());
    case IR::Condition::Vccnz:
        return CurrentLaneOfVcc();
    case IR::Condition::Execz:
        return LogicalNot(GetExec());
    case IR::Condition::Execnz:
        return GetExec();
    }
    UNREACHABLE();
}

U32 IREmitter::GetPcLo(const U32& value) {
    return Inst<U32>(Opcode::GetPcLo, value);
}

// Attributes and patches

F32 IREmitter::GetAttribute(Attribute attribute, u32 comp, u32 index) {
    return Inst<F32>(Opcode::GetAttribute, attribute, Imm32(comp), Imm32(index));
}

U1 IREmitter::GetAttributeU1(Attribute attribute, u32 comp) {
    return Inst<U1>(Opcode::GetAttributeU1, attribute, Imm32(comp));
}

U32 IREmitter::GetAttributeU32(Attribute attribute, u32 comp) {
    return Inst<U32>(Opcode::GetAttributeU32, attribute, Imm32(comp));
}

void IREmitter::SetAttribute(Attribute attribute, const F32& value, u32 comp) {
    Inst(Opcode::SetAttribute, attribute, value, Imm32(comp));
}

F32 IREmitter::GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index, const U32& comp_index) {
    return Inst<F32>(Opcode::GetTessGenericAttribute, vertex_index, attr_index, comp_index);
}

void IREmitter::SetTcsGenericAttribute(const F32& value, const U32& attr_index, const U32& comp_index) {
    Inst(Opcode::SetTcsGenericAttribute, value, attr_index, comp_index);
}

F32 IREmitter::ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                            const U32& comp_index) {
    return Inst<F32>(Opcode::ReadTcsGenericOuputAttribute, vertex_index, attr_index, comp_index);
}

F32 IREmitter::GetPatch(Patch patch) {
    return Inst<F32>(Opcode::GetPatch, patch);
}

void IREmitter::SetPatch(Patch patch, const F32& value) {
    Inst(Opcode::SetPatch, patch, value);
}

// Shared memory

U8U16U32U64 IREmitter::LoadShared(int bit_size, bool is_signed, const U32& offset, bool is_gds) {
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

#define KQ_SHARED_ATOMIC_BY_WIDTH(op32, op64)                                                      \
    switch (data.Type()) {                                                                         \
    case Type::U32:                                                                                \
        return FlagInst<U32>(Opcode::op32, GdsFlag(is_gds), address, data);                        \
    case Type::U64:                                                                                \
        return FlagInst<U64>(Opcode::op64, GdsFlag(is_gds), address, data);                        \
    default:                                                                                       \
        InvalidType(data.Type());                                                                  \
    }

U32U64 IREmitter::SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds) {
    KQ_SHARED_ATOMIC_BY_WIDTH(SharedAtomicIAdd32, SharedAtomicIAdd64)
}

U32U64 IREmitter::SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds) {
    KQ_SHARED_ATOMIC_BY_WIDTH(SharedAtomicISub32, SharedAtomicISub64)
}

U32U64 IREmitter::SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed, bool is_gds) {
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

template <>
U64 IREmitter::SharedAtomicDec<U64>(const U32& address, bool is_gds) {
    return FlagInst<U64>(Opcode::SharedAtomicDec64, GdsFlag(is_gds), address);
}

// Constant reads

U32 IREmitter::ReadConst(const Value& base, const U32& offset) {
    return Inst<U32>(Opcode::ReadConst, base, offset);
}

U32 IREmitter::ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info) {
    return FlagInst<U32>(Opcode::ReadConstBuffer, LowFlags(info), handle, index);
}

// Buffer access

U8 IREmitter::LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info) {
    return FlagInst<U8>(Opcode::LoadBufferU8, LowFlags(info), handle, address);
}

U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info) {
    return FlagInst<U16>(Opcode::LoadBufferU16, LowFlags(info), handle, address);
}

U64 IREmitter::LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info) {
    return FlagInst<U64>(Opcode::LoadBufferU64, LowFlags(info), handle, address);
}

Value IREmitter::LoadBufferU32(int num_dwords, const Value& handle, const Value& address, BufferInstInfo info) {
    static constexpr std::array<Opcode, 4> ops{Opcode::LoadBufferU32, Opcode::LoadBufferU32x2,
                                               Opcode::LoadBufferU32x3, Opcode::LoadBufferU32x4};
    if (num_dwords < 1 || num_dwords > 4) [[unlikely]] {
        ASSERT_MSG(false, "Invalid number of dwords {}", num_dwords);
    }
    return FlagInst(ops[num_dwords - 1], LowFlags(info), handle, address);
}

Value IREmitter::LoadBufferF32(int num_dwords, const Value& handle, const Value& address, BufferInstInfo info) {
    static constexpr std::array<Opcode, 4> ops{Opcode::LoadBufferF32, Opcode::LoadBufferF32x2,
                                               Opcode::LoadBufferF32x3, Opcode::LoadBufferF32x4};
    if (num_dwords < 1 || num_dwords > 4) [[unlikely]] {
        ASSERT_MSG(false, "Invalid number of dwords {}", num_dwords);
    }
    return FlagInst(ops[num_dwords - 1], LowFlags(info), handle, address);
}

Value IREmitter::LoadBufferFormat(const Value& handle, const Value& address, BufferInstInfo info) {
    return FlagInst(Opcode::LoadBufferFormatF32, LowFlags(info), handle, address);
}

void IREmitter::StoreBufferU8(const Value& handle, const Value& address, const U8& data, BufferInstInfo info) {
    FlagInst(Opcode::StoreBufferU8, LowFlags(info), handle, address, data);
}

void IREmitter::StoreBufferU16(const Value& handle, const Value& address, const U16& data, BufferInstInfo info) {
    FlagInst(Opcode::StoreBufferU16, LowFlags(info), handle, address, data);
}

void IREmitter::StoreBufferU64(const Value& handle, const Value& address, const U64& data, BufferInstInfo info) {
    FlagInst(Opcode::StoreBufferU64, LowFlags(info), handle, address, data);
}

void IREmitter::StoreBufferU32(int num_dwords, const Value& handle, const Value& address, const Value& data,
                               BufferInstInfo info) {
    static constexpr std::array<Opcode, 4> ops{Opcode::StoreBufferU32, Opcode::StoreBufferU32x2,
                                               Opcode::StoreBufferU32x3, Opcode::StoreBufferU32x4};
    if (num_dwords < 1 || num_dwords > 4) [[unlikely]] {
        ASSERT_MSG(false, "Invalid number of dwords {}", num_dwords);
    }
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
    return FlagInst(Opcode::BufferAtomicISub32, LowFlags(info), handle, address, value);
}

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

U32 IREmitter::Shuffle(const U32& value, const U32& index) {
    return Inst<U32>(Opcode::Shuffle, value, index);
}

U32 IREmitter::ShuffleXor(const U32& value, const U32& mask) {
    return Inst<U32>(Opcode::ShuffleXor, value, mask);
}

U32 IREmitter::ReadFirstLane(const U32& value) {
    return Inst<U32>(Opcode::ReadFirstLane, value);
}

U32 IREmitter::ReadLane(const U32& value, const U32& lane) {
    return Inst<U32>(Opcode::ReadLane, value, lane);
}

U32 IREmitter::WriteLane(const U32& value, const U32& write_value, const U32& lane) {
    return Inst<U32>(Opcode::WriteLane, value, write_value, lane);
}

U64 IREmitter::Ballot(const U1& bit) {
    return Inst<U64>(Opcode::Ballot, bit);
}

U32 IREmitter::BallotFindLsb(const U64& mask) {
    return Inst<U32>(Opcode::BallotFindLsb, mask);
}

U1 IREmitter::GroupAny(const U1& bit) {
    return Inst<U1>(Opcode::GroupAny, bit);
}

} // namespace Shader::IR
