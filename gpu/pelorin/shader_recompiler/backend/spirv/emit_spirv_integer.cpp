// Integer arithmetic, bit operations and comparisons. Signedness lives in the opcode; every
// operand is a u32 or u64 id and the SPIR-V signed forms read it as two's complement.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

// The find-bit instructions return all ones when no bit qualifies, and the 64-bit searches below
// compare each half's result with this value. It is also what those searches return for a zero
// input.
constexpr u32 NotFound = 0xFFFFFFFFu;

/// The AMD three-operand set, when the device has it.
bool UseTrinary(EmitContext& ctx) {
    // Emitters must call this before using a three-operand instruction, because a true result also
    // declares the extension in the module. On false nothing is declared and the caller builds the
    // result from two-operand instructions.
    if (!ctx.profile.supports_trinary_minmax) {
        return false;
    }
    ctx.AddExtension("SPV_AMD_shader_trinary_minmax");
    return true;
}

/// `bit` + 32 where `bit` was found, else `fallback`.
Id SelectFound(EmitContext& ctx, Id bit, Id plus, Id fallback) {
    // The addition is emitted unconditionally. For a missing bit it wraps to 0xFFFFFFFF + 32 = 31,
    // a plausible but wrong position, so the select has to test the original `bit` and not the
    // sum.
    const Id found = ctx.OpINotEqual(ctx.U1[1], bit, ctx.ConstU32(NotFound));
    return ctx.OpSelect(ctx.U32[1], found, ctx.OpIAdd(ctx.U32[1], bit, plus), fallback);
}

} // namespace

// Wraps modulo 2^32, so the same instruction serves signed and unsigned operands. The instruction
// pointer is not read.
Id EmitIAdd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpIAdd(ctx.U32[1], a, b);
}

Id EmitIAdd64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAdd(ctx.U64, a, b);
}

Id EmitISub32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U32[1], a, b);
}

Id EmitISub64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U64, a, b);
}

Id EmitIMul32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U32[1], a, b);
}

Id EmitIMul64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U64, a, b);
}

// The extended multiply yields a pair, low half first, and member 1 is the high half. Its operands
// must have the type of the pair's members, hence the casts to signed and back. For a = 0xFFFFFFFF
// and b = 2 the product is -2 and the result 0xFFFFFFFF, where EmitUMulHi gives 1.
Id EmitSMulHi(EmitContext& ctx, Id a, Id b) {
    const Id full = ctx.OpSMulExtended(ctx.full_result_i32x2, ctx.OpBitcast(ctx.S32[1], a),
                                       ctx.OpBitcast(ctx.S32[1], b));
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], full, 1u));
}

Id EmitUMulHi(EmitContext& ctx, Id a, Id b) {
    return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpUMulExtended(ctx.full_result_u32x2, a, b), 1u);
}

// Rounds toward zero, so -7 / 2 gives -3. SPIR-V leaves the result undefined for a zero divisor
// and for 0x80000000 / -1, and no check is emitted here.
Id EmitSDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSDiv(ctx.U32[1], a, b);
}

Id EmitUDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUDiv(ctx.U32[1], a, b);
}

// The result takes the sign of the divisor: -7 mod 3 gives 2, where OpSRem would give -1. Swapping
// the two opcodes changes results whenever the operand signs differ. A zero divisor is undefined.
Id EmitSMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMod(ctx.U32[1], a, b);
}

Id EmitUMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMod(ctx.U32[1], a, b);
}

// Two's complement negation, so 0x80000000 maps to itself.
Id EmitINeg32(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U32[1], value);
}

Id EmitINeg64(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U64, value);
}

Id EmitIAbs32(EmitContext& ctx, Id value) {
    return ctx.OpSAbs(ctx.U32[1], value);
}

// `shift` must be below 32, since SPIR-V does not define larger amounts and no mask is applied
// here. The same holds for the other 32-bit shifts, and with 64 as the limit for the 64-bit ones.
Id EmitShiftLeftLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U32[1], base, shift);
}

Id EmitShiftLeftLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U64, base, shift);
}

Id EmitShiftRightLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U32[1], base, shift);
}

Id EmitShiftRightLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U64, base, shift);
}

// The sign bit is copied into the vacated positions even though the result type is unsigned:
// 0x80000000 shifted by 4 gives 0xF8000000.
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.U32[1], base, shift);
}

Id EmitShiftRightArithmetic64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.U64, base, shift);
}

Id EmitBitwiseAnd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.U32[1], a, b);
}

Id EmitBitwiseAnd64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.U64, a, b);
}

Id EmitBitwiseOr32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.U32[1], a, b);
}

Id EmitBitwiseOr64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.U64, a, b);
}

Id EmitBitwiseXor32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.U32[1], a, b);
}

Id EmitBitwiseXor64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.U64, a, b);
}

Id EmitBitwiseNot32(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U32[1], value);
}

Id EmitBitwiseNot64(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U64, value);
}

// offset + count must not exceed 32, or the result is undefined. A count of 0 returns `base`
// unchanged.
Id EmitBitFieldInsert32(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.U32[1], base, insert, offset, count);
}

// Vulkan allows the bit-field instructions on 32-bit integers only, so the 64-bit insert is built
// from shifts and masks: mask = (~0 >> (64 - count)) << offset, with count 0 inserting nothing.
Id EmitBitFieldInsert64(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    const Id all_ones = ctx.Constant(ctx.U64, ~u64{0});
    // A count of 64 shifts by 0 and keeps all ones; a count of 4 shifts by 60 and leaves 0xF. A
    // count of 0 would shift by 64, which is undefined, so the select below replaces that result
    // with zero.
    const Id low_ones = ctx.OpShiftRightLogical(ctx.U64, all_ones, ctx.OpISub(ctx.U32[1], ctx.ConstU32(64u), count));
    const Id field = ctx.OpSelect(ctx.U64, ctx.OpIEqual(ctx.U1[1], count, ctx.u32_zero_value), ctx.u64_zero_value,
                                  low_ones);
    const Id mask = ctx.OpShiftLeftLogical(ctx.U64, field, offset);
    const Id kept = ctx.OpBitwiseAnd(ctx.U64, base, ctx.OpNot(ctx.U64, mask));
    // Masking after the shift drops the bits of `insert` above `count`: inserting 0xAB at offset 8
    // with count 4 gives 0xAB00 & 0xF00 = 0xB00.
    const Id inserted = ctx.OpBitwiseAnd(ctx.U64, ctx.OpShiftLeftLogical(ctx.U64, insert, offset), mask);
    return ctx.OpBitwiseOr(ctx.U64, kept, inserted);
}

// The top bit of the field is replicated upward: base 0xF0 with offset 4 and count 4 gives
// 0xFFFFFFFF, while the unsigned extract gives 0xF.
Id EmitBitFieldSExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldSExtract(ctx.U32[1], base, offset, count);
}

Id EmitBitFieldUExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldUExtract(ctx.U32[1], base, offset, count);
}

Id EmitBitReverse32(EmitContext& ctx, Id value) {
    return ctx.OpBitReverse(ctx.U32[1], value);
}

Id EmitBitCount32(EmitContext& ctx, Id value) {
    return ctx.OpBitCount(ctx.U32[1], value);
}

// Vulkan's core rules limit the bit count to 32-bit operands, so the value is split and the halves
// are added. Component 0 of the cast holds the low-order bits.
Id EmitBitCount64(EmitContext& ctx, Id value) {
    const Id halves = ctx.OpBitcast(ctx.U32[2], value);
    const Id lo = ctx.OpBitCount(ctx.U32[1], ctx.OpCompositeExtract(ctx.U32[1], halves, 0u));
    const Id hi = ctx.OpBitCount(ctx.U32[1], ctx.OpCompositeExtract(ctx.U32[1], halves, 1u));
    return ctx.OpIAdd(ctx.U32[1], lo, hi);
}

// For a negative value this finds the highest 0 bit instead of the highest 1: 0xFFFFFFF0 gives 3.
// Both 0 and 0xFFFFFFFF give NotFound.
Id EmitFindSMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindSMsb(ctx.U32[1], value);
}

// The position counts from bit 0 upward, so it is not a count of leading zeros.
Id EmitFindUMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindUMsb(ctx.U32[1], value);
}

Id EmitFindUMsb64(EmitContext& ctx, Id value) {
    const Id halves = ctx.OpBitcast(ctx.U32[2], value);
    const Id hi = ctx.OpFindUMsb(ctx.U32[1], ctx.OpCompositeExtract(ctx.U32[1], halves, 1u));
    const Id lo = ctx.OpFindUMsb(ctx.U32[1], ctx.OpCompositeExtract(ctx.U32[1], halves, 0u));
    // The high half wins when it has a set bit: 1 << 32 gives 0 + 32. Otherwise `lo` is returned
    // as is, which already is NotFound for a zero value.
    return SelectFound(ctx, hi, ctx.ConstU32(32u), lo);
}

Id EmitFindILsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindILsb(ctx.U32[1], value);
}

Id EmitFindILsb64(EmitContext& ctx, Id value) {
    const Id halves = ctx.OpBitcast(ctx.U32[2], value);
    const Id lo = ctx.OpFindILsb(ctx.U32[1], ctx.OpCompositeExtract(ctx.U32[1], halves, 0u));
    const Id hi = ctx.OpFindILsb(ctx.U32[1], ctx.OpCompositeExtract(ctx.U32[1], halves, 1u));
    // The high half's position needs 32 added, but a missing bit must stay NotFound so that a zero
    // input does not come out as 31. For 1 << 35 the low half finds nothing and this gives 3 + 32
    // = 35.
    const Id hi_or_none = SelectFound(ctx, hi, ctx.ConstU32(32u), ctx.ConstU32(NotFound));
    const Id lo_found = ctx.OpINotEqual(ctx.U1[1], lo, ctx.ConstU32(NotFound));
    // The low half has priority here, the reverse of EmitFindUMsb64, because the lowest set bit is
    // wanted.
    return ctx.OpSelect(ctx.U32[1], lo_found, lo, hi_or_none);
}

Id EmitSMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMin(ctx.U32[1], a, b);
}

Id EmitUMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMin(ctx.U32[1], a, b);
}

Id EmitSMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMax(ctx.U32[1], a, b);
}

Id EmitUMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMax(ctx.U32[1], a, b);
}

Id EmitSMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpSMin3AMD(ctx.U32[1], a, b, c);
    }
    // Nesting two minimums gives the same value as the three-operand instruction, so both paths
    // agree.
    return ctx.OpSMin(ctx.U32[1], a, ctx.OpSMin(ctx.U32[1], b, c));
}

Id EmitUMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpUMin3AMD(ctx.U32[1], a, b, c);
    }
    return ctx.OpUMin(ctx.U32[1], a, ctx.OpUMin(ctx.U32[1], b, c));
}

Id EmitSMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpSMax3AMD(ctx.U32[1], a, b, c);
    }
    return ctx.OpSMax(ctx.U32[1], a, ctx.OpSMax(ctx.U32[1], b, c));
}

Id EmitUMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpUMax3AMD(ctx.U32[1], a, b, c);
    }
    return ctx.OpUMax(ctx.U32[1], a, ctx.OpUMax(ctx.U32[1], b, c));
}

Id EmitSMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpSMid3AMD(ctx.U32[1], a, b, c);
    }
    const Id min_ab = ctx.OpSMin(ctx.U32[1], a, b);
    const Id max_ab = ctx.OpSMax(ctx.U32[1], a, b);
    // The median is c limited to the range between min_ab and max_ab. With a = 5 and b = 1, c = 3
    // gives 3, c = 9 gives 5 and c = 0 gives 1.
    return ctx.OpSMax(ctx.U32[1], min_ab, ctx.OpSMin(ctx.U32[1], max_ab, c));
}

Id EmitUMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (UseTrinary(ctx)) {
        return ctx.OpUMid3AMD(ctx.U32[1], a, b, c);
    }
    // Same steps as the signed median, but 0xFFFFFFFF ranks as the largest value here and not as
    // -1.
    const Id min_ab = ctx.OpUMin(ctx.U32[1], a, b);
    const Id max_ab = ctx.OpUMax(ctx.U32[1], a, b);
    return ctx.OpUMax(ctx.U32[1], min_ab, ctx.OpUMin(ctx.U32[1], max_ab, c));
}

// Some drivers miscompile the clamp instructions; the workaround applies the maximum first, so a
// minimum above the maximum yields the minimum.
Id EmitSClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min_value, Id max_value) {
    // The clamp instruction is undefined when the minimum exceeds the maximum, so only the path
    // below has a fixed result for that case.
    if (!ctx.profile.has_broken_spirv_clamp) {
        return ctx.OpSClamp(ctx.U32[1], value, min_value, max_value);
    }
    const Id s_value = ctx.OpBitcast(ctx.S32[1], value);
    const Id s_min = ctx.OpBitcast(ctx.S32[1], min_value);
    const Id s_max = ctx.OpBitcast(ctx.S32[1], max_value);
    // The order matters for crossed limits: value 5, minimum 10 and maximum 3 becomes 3, then 10.
    const Id clamped = ctx.OpSMax(ctx.S32[1], ctx.OpSMin(ctx.S32[1], s_value, s_max), s_min);
    return ctx.OpBitcast(ctx.U32[1], clamped);
}

Id EmitUClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min_value, Id max_value) {
    if (!ctx.profile.has_broken_spirv_clamp) {
        return ctx.OpUClamp(ctx.U32[1], value, min_value, max_value);
    }
    // Applies the limits in the same order as the signed workaround, without casts because the
    // operands are already unsigned.
    return ctx.OpUMax(ctx.U32[1], ctx.OpUMin(ctx.U32[1], value, max_value), min_value);
}

// Each comparison maps to the core instruction of the same name; the operands carry the width.
#define INT_COMPARE(name)                                                                                        \
    Id Emit##name##32(EmitContext& ctx, Id lhs, Id rhs) {                                                        \
        return ctx.Op##name(ctx.U1[1], lhs, rhs);                                                                \
    }                                                                                                            \
    Id Emit##name##64(EmitContext& ctx, Id lhs, Id rhs) {                                                        \
        return ctx.Op##name(ctx.U1[1], lhs, rhs);                                                                \
    }

// Each use defines a 32-bit and a 64-bit emitter with the same body, both returning a boolean id.
// The S and U forms must not be swapped: 0xFFFFFFFF is less than 0 when signed but not when
// unsigned. Equality has a single form because it does not depend on sign.
INT_COMPARE(SLessThan)
INT_COMPARE(ULessThan)
INT_COMPARE(IEqual)
INT_COMPARE(SLessThanEqual)
INT_COMPARE(ULessThanEqual)
INT_COMPARE(SGreaterThan)
INT_COMPARE(UGreaterThan)
INT_COMPARE(INotEqual)
INT_COMPARE(SGreaterThanEqual)
INT_COMPARE(UGreaterThanEqual)

#undef INT_COMPARE

} // namespace Shader::Backend::SPIRV
