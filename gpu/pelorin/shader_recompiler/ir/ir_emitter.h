// The typed IR builder: each method picks the opcode that fits its operands, creates one
// instruction before the insertion point and returns the typed result.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <version>
#if __has_include(<source_location>)
#include <source_location>
#endif

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/value.h"
#include "video_core/amdgpu/types.h"

namespace Shader::IR {

#ifdef __cpp_lib_source_location
using SourceLocation = std::source_location;
#else
/// The caller's function and line where the library has no std::source_location (clang 14 with
/// libstdc++, the fuzzer build); the compilers' builtins give the same.
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            unsigned line = __builtin_LINE()) noexcept {
        return SourceLocation{file, function, line};
    }
    constexpr const char* file_name() const noexcept {
        return file;
    }
    constexpr const char* function_name() const noexcept {
        return function;
    }
    constexpr unsigned line() const noexcept {
        return line_number;
    }
    const char* file;
    const char* function;
    unsigned line_number;
};
#endif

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
    /// Whether any lane of the wave has its EXEC bit set.
    [[nodiscard]] U1 AnyLaneOfExec();
    /// The value of a branch condition: the SCC, VCC and EXEC conditions decide for the whole
    /// wave (VCC and EXEC by whether any lane's bit is set), LaneExec for the current lane.
    [[nodiscard]] U1 Condition(IR::Condition cond);
    [[nodiscard]] U32 GetPcLo(const U32& value);

    // Attributes and patches.
    [[nodiscard]] F32 GetAttribute(Attribute attribute, u32 comp = 0, u32 index = 0);
    [[nodiscard]] U1 GetAttributeU1(Attribute attribute, u32 comp = 0);
    [[nodiscard]] U32 GetAttributeU32(Attribute attribute, u32 comp = 0);
    /// V_INTERP_P1_F32 of component `comp` of `attribute` at `i`, and V_INTERP_P2_F32 at `j` over
    /// what P1 left, for the instruction at byte `pc`; see the InterpolateP1 opcode.
    [[nodiscard]] F32 InterpolateP1(Attribute attribute, u32 comp, const F32& i, u32 pc);
    [[nodiscard]] F32 InterpolateP2(Attribute attribute, u32 comp, const F32& j, const F32& p1, u32 pc);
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
    /// `value` of the first lane with `exec` set, or of lane 0 when none has it.
    [[nodiscard]] U32 ReadFirstLane(const U32& value, const U1& exec);
    [[nodiscard]] U32 ReadLane(const U32& value, const U32& lane);
    [[nodiscard]] U32 WriteLane(const U32& value, const U32& write_value, const U32& lane);
    [[nodiscard]] U64 Ballot(const U1& bit);
    [[nodiscard]] U32 BallotFindLsb(const U64& mask);
    [[nodiscard]] U1 GroupAny(const U1& bit);
    /// Whether `bit` holds for any invocation of the workgroup; where all of them arrive together.
    [[nodiscard]] U1 WorkgroupAny(const U1& bit);

    // Floating point. Two-width methods take F32 or F64 operands of one type and give that type;
    // mismatching operands, or a width without an opcode, stop the process.
    [[nodiscard]] F32F64 FPAdd(const F32F64& a, const F32F64& b);
    /// F32 only.
    [[nodiscard]] F32F64 FPSub(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPMul(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPDiv(const F32F64& a, const F32F64& b);
    [[nodiscard]] F32F64 FPFma(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32F64 FPClamp(const F32F64& value, const F32F64& min_value, const F32F64& max_value);
    [[nodiscard]] F32F64 FPMax(const F32F64& lhs, const F32F64& rhs);
    [[nodiscard]] F32F64 FPMin(const F32F64& lhs, const F32F64& rhs);
    [[nodiscard]] F32F64 FPAbs(const F32F64& value);
    [[nodiscard]] F32F64 FPNeg(const F32F64& value);
    /// FPAbs when `abs`, then FPNeg when `neg`; `value` itself when neither is set.
    [[nodiscard]] F32F64 FPAbsNeg(const F32F64& value, bool abs, bool neg);
    [[nodiscard]] F32F64 FPRecip(const F32F64& value);
    [[nodiscard]] F32F64 FPRecipSqrt(const F32F64& value);
    [[nodiscard]] F32F64 FPSaturate(const F32F64& value);
    [[nodiscard]] F32F64 FPRoundEven(const F32F64& value);
    [[nodiscard]] F32F64 FPFloor(const F32F64& value);
    [[nodiscard]] F32F64 FPCeil(const F32F64& value);
    [[nodiscard]] F32F64 FPTrunc(const F32F64& value);
    [[nodiscard]] F32F64 FPFract(const F32F64& value);
    [[nodiscard]] F32F64 FPFrexpSig(const F32F64& value);
    /// The exponent as U32 for either width.
    [[nodiscard]] U32 FPFrexpExp(const F32F64& value);
    [[nodiscard]] U1 FPIsNan(const F32F64& value);
    [[nodiscard]] U1 FPIsInf(const F32F64& value);
    [[nodiscard]] F32 FPCos(const F32& value);
    [[nodiscard]] F32 FPSin(const F32& value);
    [[nodiscard]] F32 FPExp2(const F32& value);
    [[nodiscard]] F32 FPLog2(const F32& value);
    [[nodiscard]] F32 FPSqrt(const F32& value);
    [[nodiscard]] F32 FPPow(const F32& x, const F32& y);
    [[nodiscard]] F32 FPLdexp(const F32& value, const U32& exp);
    /// `op` is the class mask.
    [[nodiscard]] U1 FPCmpClass32(const F32& value, const U32& op);
    /// The three-operand forms are 32-bit whatever the operands' width.
    [[nodiscard]] F32 FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32 FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c);
    [[nodiscard]] F32 FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c);

    // Float comparisons: ordered ones are false, unordered ones true when an operand is NaN.
    [[nodiscard]] U1 FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    /// Neither operand is NaN.
    [[nodiscard]] U1 FPOrdered(const F32F64& lhs, const F32F64& rhs);
    /// Either operand is NaN.
    [[nodiscard]] U1 FPUnordered(const F32F64& lhs, const F32F64& rhs);

    // Composites: vectors of two to four U32 or F32 components.
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3, const Value& e4);
    /// Two to four elements.
    [[nodiscard]] Value CompositeConstruct(std::span<const Value> elements);
    [[nodiscard]] Value CompositeExtract(const Value& vector, std::size_t element);
    [[nodiscard]] Value CompositeInsert(const Value& vector, const Value& object, std::size_t element);
    /// Two vectors of the result's type; index i < width selects vector1[i], else vector2[i - width].
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, std::size_t comp0,
                                         std::size_t comp1);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, std::size_t comp0,
                                         std::size_t comp1, std::size_t comp2);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2, std::size_t comp0,
                                         std::size_t comp1, std::size_t comp2, std::size_t comp3);

    // Whole-word and packed formats. The pack and unpack methods only choose the opcode of the
    // number format; the back end gives it its meaning.
    /// U32x2, low word first.
    [[nodiscard]] Value UnpackUint2x32(const U64& value);
    [[nodiscard]] F64 PackDouble2x32(const Value& vector);
    [[nodiscard]] Value UnpackDouble2x32(const F64& value);
    /// Unorm, Snorm, Uint, Sint or Float (half floats); F32x2 <-> U32.
    [[nodiscard]] U32 Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value);
    /// Unorm, Snorm, Uint or Sint; F32x4 <-> U32.
    [[nodiscard]] U32 Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value);
    /// Unorm, Snorm, Uint or Sint; F32x4 <-> U32.
    [[nodiscard]] U32 Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value);
    /// Float only; F32x3 <-> U32.
    [[nodiscard]] U32 Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value);

    // Integers. Sign lives in the operation; two-width methods take U32 or U64 and the first
    // operand's type chooses. Shift and bit-field offsets and counts are U32.
    [[nodiscard]] U32U64 IAdd(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 ISub(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 IMul(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32 IMulHi(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32 IDiv(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32 IMod(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32U64 INeg(const U32U64& value);
    [[nodiscard]] U32 IAbs(const U32& value);
    [[nodiscard]] U32U64 ShiftLeftLogical(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 ShiftRightLogical(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 ShiftRightArithmetic(const U32U64& base, const U32& shift);
    [[nodiscard]] U32U64 BitwiseAnd(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseOr(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseXor(const U32U64& a, const U32U64& b);
    [[nodiscard]] U32U64 BitwiseNot(const U32U64& value);
    /// `base` with `count` bits from `offset` replaced by the low bits of `insert`.
    [[nodiscard]] U32U64 BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset,
                                        const U32& count);
    /// The field zero- or sign-extended; 32-bit only.
    [[nodiscard]] U32 BitFieldExtract(const U32& base, const U32& offset, const U32& count, bool is_signed = false);
    [[nodiscard]] U32 BitReverse(const U32& value);
    [[nodiscard]] U32 BitCount(const U32U64& value);
    /// Counts the set bits of `value` below the current lane (in the high half when `hi`) plus
    /// `addend`.
    [[nodiscard]] U32 MaskedBitCount(const U32& value, const U32& addend, bool hi);
    [[nodiscard]] U32 FindSMsb(const U32& value);
    [[nodiscard]] U32 FindUMsb(const U32U64& value);
    [[nodiscard]] U32 FindILsb(const U32U64& value);
    [[nodiscard]] U32 SMin(const U32& a, const U32& b);
    [[nodiscard]] U32 UMin(const U32& a, const U32& b);
    [[nodiscard]] U32 IMin(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMax(const U32& a, const U32& b);
    [[nodiscard]] U32 UMax(const U32& a, const U32& b);
    [[nodiscard]] U32 IMax(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMedTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMedTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SClamp(const U32& value, const U32& min, const U32& max);
    [[nodiscard]] U32 UClamp(const U32& value, const U32& min, const U32& max);

    // Integer comparisons: operands of one type, U32 or U64.
    [[nodiscard]] U1 IEqual(const U32U64& lhs, const U32U64& rhs);
    [[nodiscard]] U1 INotEqual(const U32U64& lhs, const U32U64& rhs);
    [[nodiscard]] U1 ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);

    // Conversions. Widths are bit counts; each supported pair has one opcode and any other pair
    // stops the process.
    /// To 32 bits from F32 or F64.
    [[nodiscard]] U32U64 ConvertFToS(std::size_t bitsize, const F32F64& value);
    /// To 32 bits from F32.
    [[nodiscard]] U32U64 ConvertFToU(std::size_t bitsize, const F32F64& value);
    [[nodiscard]] U32U64 ConvertFToI(std::size_t bitsize, bool is_signed, const F32F64& value);
    /// F32 from 32-bit, F64 from 32-bit integers; `value`'s type is not examined.
    [[nodiscard]] F32F64 ConvertSToF(std::size_t dest_bitsize, std::size_t src_bitsize, const Value& value);
    /// As ConvertSToF, and also F32 from 16-bit integers.
    [[nodiscard]] F32F64 ConvertUToF(std::size_t dest_bitsize, std::size_t src_bitsize, const Value& value);
    [[nodiscard]] F32F64 ConvertIToF(std::size_t dest_bitsize, std::size_t src_bitsize, bool is_signed,
                                     const Value& value);
    /// U8 and U16 to 32 bits, U32 to 8, 16 or 64 bits (zero-extended or truncated).
    [[nodiscard]] U8U16U32U64 UConvert(std::size_t result_bitsize, const U8U16U32U64& value);
    /// U8 and U16 to 32 bits, sign-extended.
    [[nodiscard]] U8U16U32U64 SConvert(std::size_t result_bitsize, const U8U16U32U64& value);
    /// F32 to 16 or 64 bits, F16 and F64 to 32 bits.
    [[nodiscard]] F16F32F64 FPConvert(std::size_t result_bitsize, const F16F32F64& value);

    // Images. Handles, coordinates, offsets and derivatives are not type-checked; `info` becomes
    // the instruction's flags. Atomics are 32-bit and return the value before the operation.
    [[nodiscard]] Value ImageAtomicIAdd(const Value& handle, const Value& coords, const Value& value,
                                        TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicSMin(const Value& handle, const Value& coords, const Value& value,
                                        TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicUMin(const Value& handle, const Value& coords, const Value& value,
                                        TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value, bool is_signed,
                                        TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicSMax(const Value& handle, const Value& coords, const Value& value,
                                        TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicUMax(const Value& handle, const Value& coords, const Value& value,
                                        TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value, bool is_signed,
                                        TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicFMax(const Value& handle, const Value& coords, const Value& value,
                                        TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicFMin(const Value& handle, const Value& coords, const Value& value,
                                        TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicInc(const Value& handle, const Value& coords, const Value& value,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicDec(const Value& handle, const Value& coords, const Value& value,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicAnd(const Value& handle, const Value& coords, const Value& value,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicOr(const Value& handle, const Value& coords, const Value& value,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicXor(const Value& handle, const Value& coords, const Value& value,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicExchange(const Value& handle, const Value& coords, const Value& value,
                                            TextureInstInfo info);
    [[nodiscard]] Value ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                                           const Value& cmp_value, TextureInstInfo info);

    /// The two halves of the image descriptor; flags 0.
    [[nodiscard]] Value ImageHandle(const Value& tsharp_low, const Value& tsharp_high);
    /// The untranslated sample: three vectors of address registers 0-11 and register 12.
    [[nodiscard]] Value ImageSampleRaw(const Value& image_handle, const Value& sampler_handle, const Value& address1,
                                       const Value& address2, const Value& address3, const Value& address4,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageSampleImplicitLod(const Value& handle, const Value& coords, const F32& bias,
                                               const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageSampleExplicitLod(const Value& handle, const Value& coords, const F32& lod,
                                               const Value& offset, TextureInstInfo info);
    /// The depth reference comes before the bias.
    [[nodiscard]] Value ImageSampleDrefImplicitLod(const Value& handle, const Value& coords, const F32& dref,
                                                   const F32& bias, const Value& offset, TextureInstInfo info);
    /// The depth reference comes before the lod.
    [[nodiscard]] Value ImageSampleDrefExplicitLod(const Value& handle, const Value& coords, const F32& dref,
                                                   const F32& lod, const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageGather(const Value& handle, const Value& coords, const Value& offset,
                                    TextureInstInfo info);
    /// Unlike the samples, the depth reference comes last.
    [[nodiscard]] Value ImageGatherDref(const Value& handle, const Value& coords, const Value& offset,
                                        const F32& dref, TextureInstInfo info);
    /// U32x4.
    [[nodiscard]] Value ImageQueryDimension(const Value& handle, const U32& lod, const U1& skip_mips,
                                            TextureInstInfo info);
    [[nodiscard]] Value ImageQueryLod(const Value& handle, const Value& coords, TextureInstInfo info);
    [[nodiscard]] Value ImageGradient(const Value& handle, const Value& coords, const Value& derivatives_dx,
                                      const Value& derivatives_dy, const Value& offset, const F32& lod_clamp,
                                      TextureInstInfo info);
    /// `multisampling` is the sample index.
    [[nodiscard]] Value ImageRead(const Value& handle, const Value& coords, const U32& lod, const U32& multisampling,
                                  TextureInstInfo info);
    void ImageWrite(const Value& handle, const Value& coords, const U32& lod, const U32& multisampling,
                    const Value& color, TextureInstInfo info);

    // Cube-map faces of the direction (x, y, z).
    [[nodiscard]] F32 CubeFaceIndex(const Value& x, const Value& y, const Value& z);
    [[nodiscard]] F32 CubeFaceCoordS(const Value& x, const Value& y, const Value& z);
    [[nodiscard]] F32 CubeFaceCoordT(const Value& x, const Value& y, const Value& z);
    [[nodiscard]] F32 CubeFaceMajorAxis(const Value& x, const Value& y, const Value& z);

    // Geometry output, clock and debug output.
    void EmitVertex();
    void EmitPrimitive();
    [[nodiscard]] U64 Memtime();
    /// Prints `fmt` with up to four values; `fmt` must outlive the program (a literal does).
    void DebugPrint(const char* fmt, const boost::container::small_vector<Value, 4>& format_args);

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
    [[noreturn]] static void InvalidType(Type type, SourceLocation where = SourceLocation::current());
    /// Whether any lane of the wave has its VCC bit set.
    U1 AnyLaneOfVcc();
    /// The opcode of the operand's width: F32 or F64, respectively U32 or U64.
    static Opcode FloatOp(Type type, Opcode op32, Opcode op64,
                          SourceLocation where = SourceLocation::current());
    static Opcode IntOp(Type type, Opcode op32, Opcode op64,
                        SourceLocation where = SourceLocation::current());
    /// An opcode that stands `offset` places after `base` in the opcode table.
    static constexpr Opcode Offset(Opcode base, u32 offset) {
        return static_cast<Opcode>(static_cast<u32>(base) + offset);
    }
    /// The unreachable-code stop, logged under the calling method's file, line and name.
    [[noreturn]] static void Unreachable(SourceLocation where, const std::string& message);
    /// Stop the process unless every operand has the first one's type.
    static void CheckSameType(const Value& lhs, const Value& rhs,
                              SourceLocation where = SourceLocation::current());
    static void CheckSameType(const Value& a, const Value& b, const Value& c,
                              SourceLocation where = SourceLocation::current());
    static void CheckSameType(const Value& a, const Value& b, const Value& c, const Value& d,
                              SourceLocation where = SourceLocation::current());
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
