// The typed IR builder: each method picks the opcode that fits its operands, creates one
// instruction before the insertion point and returns the typed result.
#pragma once

#include <source_location>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

/// A small value object: a block and an insertion point in it. Every method inserts right before
/// the insertion point without moving it, so successive calls appear in call order. Arguments go
/// in the opcode's argument order; flags are 0 unless a method says otherwise. Type mismatches
/// and out-of-range operands stop the process; no method returns an error value.
class IREmitter {
public:
    IREmitter() = default;
    explicit IREmitter(Block& block_, Block::iterator insertion_point_)
        : block{&block_}, insertion_point{insertion_point_} {}
    /// Inserts at the end of the block.
    explicit IREmitter(Block& block_) : IREmitter(block_, block_.end()) {}

    Block* block{};
    Block::iterator insertion_point{};

    // Immediates: no instruction is created.
    static U1 Imm1(bool value);
    static U8 Imm8(u8 value);
    static U16 Imm16(u16 value);
    static U32 Imm32(u32 value);
    static U32 Imm32(s32 value);
    static F32 Imm32(f32 value);
    static U64 Imm64(u64 value);
    static U64 Imm64(s64 value);
    static F64 Imm64(f64 value);

    // Bit casts and selection.
    template <typename Dest, typename Source>
    [[nodiscard]] Dest BitCast(const Source& value);
    /// The true and false values must have one type among U1, U32, U64 and F32.
    [[nodiscard]] Value Select(const U1& condition, const Value& true_value, const Value& false_value);

    // Control.
    [[nodiscard]] U1 ConditionRef(const U1& value);
    void Prologue();
    void Epilogue();
    void Discard();
    void Discard(const U1& cond);
    void Barrier();
    void SubgroupBarrier();
    void WorkgroupMemoryBarrier();
    void DeviceMemoryBarrier();

    // Registers and variables. Registers hold U32 only; floats travel as bit patterns.
    [[nodiscard]] U32 GetUserData(ScalarReg reg);
    template <typename T = U32>
    [[nodiscard]] T GetScalarReg(ScalarReg reg);
    template <typename T = U32>
    [[nodiscard]] T GetVectorReg(VectorReg reg);
    void SetScalarReg(ScalarReg reg, const U32F32& value);
    void SetVectorReg(VectorReg reg, const U32F32& value);
    /// Typed by the register's own type.
    [[nodiscard]] Value GetVirtualReg(VirtualReg reg);
    void SetVirtualReg(VirtualReg reg, const Value& value);
    [[nodiscard]] U1 GetGotoVariable(u32 id);
    void SetGotoVariable(u32 id, const U1& value);

    // Condition codes and special registers.
    [[nodiscard]] U1 GetScc();
    void SetScc(const U1& value);
    /// Whether the current lane is active.
    [[nodiscard]] U1 GetExec();
    void SetExec(const U1& value);
    [[nodiscard]] U32 GetVccLo();
    [[nodiscard]] U32 GetVccHi();
    void SetVccLo(const U32& value);
    void SetVccHi(const U32& value);
    [[nodiscard]] U32 GetM0();
    void SetM0(const U32& value);
    [[nodiscard]] U1 LogicalNot(const U1& value);
    [[nodiscard]] U1 LogicalAnd(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalOr(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalXor(const U1& a, const U1& b);
    /// The current lane's bit of `mask`.
    [[nodiscard]] U1 InverseBallot(const U64& mask);
    /// Component 0 is the low half.
    [[nodiscard]] U64 PackUint2x32(const Value& vector);
    /// Two values of one type: U32 or F32 make a two-element vector, U32x2 or F32x2 a four-element
    /// one.
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2);
    /// The per-lane value of a branch condition; VCC and EXEC conditions test the current lane.
    [[nodiscard]] U1 Condition(IR::Condition cond);
    [[nodiscard]] U32 GetPcLo(const U32& value);

    // Attributes and patches.
    [[nodiscard]] F32 GetAttribute(Attribute attribute, u32 comp = 0, u32 index = 0);
    [[nodiscard]] U1 GetAttributeU1(Attribute attribute, u32 comp = 0);
    [[nodiscard]] U32 GetAttributeU32(Attribute attribute, u32 comp = 0);
    void SetAttribute(Attribute attribute, const F32& value, u32 comp = 0);
    [[nodiscard]] F32 GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                              const U32& comp_index);
    void SetTcsGenericAttribute(const F32& value, const U32& attr_index, const U32& comp_index);
    [[nodiscard]] F32 ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                                   const U32& comp_index);
    [[nodiscard]] F32 GetPatch(Patch patch);
    void SetPatch(Patch patch, const F32& value);

    // Shared memory: `offset` is a byte offset; `is_gds` becomes the flags (GDS instead of LDS).
    /// 16, 32 or 64 bits; `is_signed` is accepted and not used.
    [[nodiscard]] U8U16U32U64 LoadShared(int bit_size, bool is_signed, const U32& offset, bool is_gds = false);
    void WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds = false);
    [[nodiscard]] U32U64 SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds = false);
    [[nodiscard]] U32U64 SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds = false);
    [[nodiscard]] U32U64 SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed, bool is_gds = false);
    [[nodiscard]] U32U64 SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed, bool is_gds = false);
    [[nodiscard]] U32U64 SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds = false);
    [[nodiscard]] U32U64 SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds = false);
    [[nodiscard]] U32U64 SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds = false);
    [[nodiscard]] U32U64 SharedAtomicCmpSwap(const U32& address, const U32U64& value, const U32U64& cmp_value,
                                             bool is_gds = false);
    template <typename T = U32>
    [[nodiscard]] T SharedAtomicInc(const U32& address, bool is_gds = false);
    template <typename T = U32>
    [[nodiscard]] T SharedAtomicDec(const U32& address, bool is_gds = false);

    // Constant reads.
    /// `base` is a U32x2 address, `offset` a dword offset.
    [[nodiscard]] U32 ReadConst(const Value& base, const U32& offset);
    [[nodiscard]] U32 ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info = {});

    // Buffer access: `handle` is the buffer descriptor, `address` the (index, VGPR offset,
    // scalar offset) vector; the flags are the low 32 bits of `info`.
    [[nodiscard]] U8 LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] U16 LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] U64 LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info);
    /// 1 to 4 dwords.
    [[nodiscard]] Value LoadBufferU32(int num_dwords, const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] Value LoadBufferF32(int num_dwords, const Value& handle, const Value& address, BufferInstInfo info);
    /// A formatted load; later passes do the format conversion.
    [[nodiscard]] Value LoadBufferFormat(const Value& handle, const Value& address, BufferInstInfo info);
    void StoreBufferU8(const Value& handle, const Value& address, const U8& data, BufferInstInfo info);
    void StoreBufferU16(const Value& handle, const Value& address, const U16& data, BufferInstInfo info);
    void StoreBufferU64(const Value& handle, const Value& address, const U64& data, BufferInstInfo info);
    void StoreBufferU32(int num_dwords, const Value& handle, const Value& address, const Value& data,
                        BufferInstInfo info);
    void StoreBufferF32(int num_dwords, const Value& handle, const Value& address, const Value& data,
                        BufferInstInfo info);
    void StoreBufferFormat(const Value& handle, const Value& address, const Value& data, BufferInstInfo info);

    // Buffer atomics return the value before the operation.
    [[nodiscard]] Value BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                         BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                                         BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                                         bool is_signed, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                                         bool is_signed, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicFMin(const Value& handle, const Value& address, const Value& value,
                                         BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicFMax(const Value& handle, const Value& address, const Value& value,
                                         BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicInc(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicDec(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicAnd(const Value& handle, const Value& address, const Value& value,
                                        BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicOr(const Value& handle, const Value& address, const Value& value,
                                       BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicXor(const Value& handle, const Value& address, const Value& value,
                                        BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicSwap(const Value& handle, const Value& address, const Value& value,
                                         BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicCmpSwap(const Value& handle, const Value& address, const Value& vdata,
                                            const Value& cmp_value, BufferInstInfo info);
    [[nodiscard]] Value BufferAtomicFCmpSwap(const Value& handle, const Value& address, const Value& vdata,
                                             const Value& cmp_value, BufferInstInfo info);

    // Append and consume counters: each reads EXEC first.
    [[nodiscard]] U32 DataAppend(const U32& gds_dw_offset);
    [[nodiscard]] U32 DataConsume(const U32& gds_dw_offset);

    // Lane and subgroup operations.
    [[nodiscard]] U32 LaneId();
    [[nodiscard]] U32 WarpId();
    [[nodiscard]] U32 QuadBroadcast(const U32& value, const U32& index);
    [[nodiscard]] U32 Shuffle(const U32& value, const U32& index);
    [[nodiscard]] U32 ShuffleXor(const U32& value, const U32& mask);
    [[nodiscard]] U32 ReadFirstLane(const U32& value);
    [[nodiscard]] U32 ReadLane(const U32& value, const U32& lane);
    [[nodiscard]] U32 WriteLane(const U32& value, const U32& write_value, const U32& lane);
    [[nodiscard]] U64 Ballot(const U1& bit);
    [[nodiscard]] U32 BallotFindLsb(const U64& mask);
    [[nodiscard]] U1 GroupAny(const U1& bit);

private:
    /// Creates `op` with `args` before the insertion point and returns its result as `T`.
    template <typename T = Value, typename... Args>
    T Inst(Opcode op, const Args&... args) {
        return FlagInst<T>(op, 0, args...);
    }

    template <typename T = Value, typename... Args>
    T FlagInst(Opcode op, u32 flags, const Args&... args) {
        const Block::iterator it = block->PrependNewInst(insertion_point, op, {Value{args}...}, flags);
        return T{Value{&*it}};
    }

    /// The invalid-type report: stops the process, naming the calling method and its line.
    [[noreturn]] static void InvalidType(Type type, std::source_location where = std::source_location::current());
    /// The current lane's bit of VCC.
    U1 CurrentLaneOfVcc();
    /// Stop the process unless every operand has the first one's type.
    static void CheckSameType(const Value& lhs, const Value& rhs);
    static void CheckSameType(const Value& a, const Value& b, const Value& c);
    static void CheckSameType(const Value& a, const Value& b, const Value& c, const Value& d);
};

template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value);
template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value);
template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value);
template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value);
template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value);

template <>
U32 IREmitter::GetScalarReg<U32>(ScalarReg reg);
template <>
F32 IREmitter::GetScalarReg<F32>(ScalarReg reg);
template <>
U32 IREmitter::GetVectorReg<U32>(VectorReg reg);
template <>
F32 IREmitter::GetVectorReg<F32>(VectorReg reg);

template <>
U32 IREmitter::SharedAtomicInc<U32>(const U32& address, bool is_gds);
template <>
U64 IREmitter::SharedAtomicInc<U64>(const U32& address, bool is_gds);
template <>
U32 IREmitter::SharedAtomicDec<U32>(const U32& address, bool is_gds);
template <>
U64 IREmitter::SharedAtomicDec<U64>(const U32& address, bool is_gds);

} // namespace Shader::IR
