// Float arithmetic, the GPU's float sequences and comparisons. The nine basic arithmetic results
// carry NoContraction so that the driver never fuses or reassociates what the guest computed in
// separate steps; nothing else is decorated.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

Id Decorate(EmitContext& ctx, IR::Inst*, Id op) {
    ctx.Decorate(op, spv::Decoration::NoContraction);
    return op;
}

Id ConstF64(EmitContext& ctx, f64 value) {
    return ctx.Constant(ctx.F64[1], value);
}

} // namespace

Id EmitFPAbs32(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.F32[1], value);
}

Id EmitFPAbs64(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.F64[1], value);
}

Id EmitFPAdd32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFAdd(ctx.F32[1], a, b));
}

Id EmitFPAdd64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFAdd(ctx.F64[1], a, b));
}

Id EmitFPSub32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFSub(ctx.F32[1], a, b));
}

Id EmitFPMul32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFMul(ctx.F32[1], a, b));
}

Id EmitFPMul64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFMul(ctx.F64[1], a, b));
}

Id EmitFPDiv32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFDiv(ctx.F32[1], a, b));
}

Id EmitFPDiv64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFDiv(ctx.F64[1], a, b));
}

Id EmitFPFma32(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c) {
    return Decorate(ctx, inst, ctx.OpFma(ctx.F32[1], a, b, c));
}

Id EmitFPFma64(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c) {
    return Decorate(ctx, inst, ctx.OpFma(ctx.F64[1], a, b, c));
}

Id EmitFPMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.F32[1], a, b);
}

Id EmitFPMax64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.F64[1], a, b);
}

Id EmitFPMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.F32[1], a, b);
}

Id EmitFPMin64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.F64[1], a, b);
}

// The three-operand float forms ignore NaN operands, as the GPU's do; the AMD three-operand set
// would propagate them, so it is never used for floats.
Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return ctx.OpNMin(ctx.F32[1], a, ctx.OpNMin(ctx.F32[1], b, c));
}

Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return ctx.OpNMax(ctx.F32[1], a, ctx.OpNMax(ctx.F32[1], b, c));
}

namespace {

/// The GPU's max of two non-NaN floats: +0 is above -0, where the driver's FMax may give either.
/// Equal operands differ at most in the sign of a zero, which ANDing the bits settles.
Id ExactMax32(EmitContext& ctx, Id a, Id b) {
    const Id u32 = ctx.U32[1];
    const Id zeros = ctx.OpBitcast(ctx.F32[1], ctx.OpBitwiseAnd(u32, ctx.OpBitcast(u32, a), ctx.OpBitcast(u32, b)));
    return ctx.OpSelect(ctx.F32[1], ctx.OpFOrdEqual(ctx.U1[1], a, b), zeros, ctx.OpFMax(ctx.F32[1], a, b));
}

} // namespace

// With a NaN operand the median is the minimum of the three; otherwise the larger of the two
// operands that are not the maximum. The GPU finds the maximum with ==, so a zero of either sign
// matches it: min(max(a, b), ...) forms differ there.
Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id f32 = ctx.F32[1];
    const Id u1 = ctx.U1[1];
    const Id max = EmitFPMaxTri32(ctx, a, b, c);
    const Id median =
        ctx.OpSelect(f32, ctx.OpFOrdEqual(u1, max, a), ExactMax32(ctx, b, c),
                     ctx.OpSelect(f32, ctx.OpFOrdEqual(u1, max, b), ExactMax32(ctx, a, c), ExactMax32(ctx, a, b)));
    const Id any_nan =
        ctx.OpLogicalOr(u1, ctx.OpIsNan(u1, a), ctx.OpLogicalOr(u1, ctx.OpIsNan(u1, b), ctx.OpIsNan(u1, c)));
    return ctx.OpSelect(f32, any_nan, EmitFPMinTri32(ctx, a, b, c), median);
}

Id EmitFPNeg32(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F32[1], value);
}

Id EmitFPNeg64(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F64[1], value);
}

namespace {

/// A sine or cosine operand in revolutions, reduced exactly to [-0.5, 0.5] and then to radians:
/// the product with 2pi alone loses the fraction of a large operand. The GPU takes operands in
/// [-256, 256]; one outside it, infinities included, counts as 0. NaN stays NaN.
Id Revolutions(EmitContext& ctx, Id value) {
    const Id f32 = ctx.F32[1];
    const Id reduced = ctx.OpFSub(f32, value, ctx.OpRoundEven(f32, value));
    const Id outside = ctx.OpFOrdGreaterThan(ctx.U1[1], ctx.OpFAbs(f32, value), ctx.ConstF32(256.0f));
    return ctx.OpFMul(f32, ctx.pi_x2, ctx.OpSelect(f32, outside, ctx.f32_zero_value, reduced));
}

} // namespace

Id EmitFPSin(EmitContext& ctx, Id value) {
    return ctx.OpSin(ctx.F32[1], Revolutions(ctx, value));
}

Id EmitFPCos(EmitContext& ctx, Id value) {
    return ctx.OpCos(ctx.F32[1], Revolutions(ctx, value));
}

Id EmitFPExp2(EmitContext& ctx, Id value) {
    return ctx.OpExp2(ctx.F32[1], value);
}

Id EmitFPLog2(EmitContext& ctx, Id value) {
    return ctx.OpLog2(ctx.F32[1], value);
}

Id EmitFPPow(EmitContext& ctx, Id base, Id exponent) {
    return ctx.OpPow(ctx.F32[1], base, exponent);
}

// value * 2^exponent on the bits, rounded to nearest even where the result is a denormal: the
// driver's Ldexp may flush denormals, and its result on overflow is undefined. Zeros,
// infinities and NaN come back unchanged.
Id EmitFPLdexp(EmitContext& ctx, Id value, Id exponent) {
    const Id u32 = ctx.U32[1];
    const Id u1 = ctx.U1[1];
    const Id bits = ctx.OpBitcast(u32, value);
    const Id sign = ctx.OpBitwiseAnd(u32, bits, ctx.ConstU32(0x80000000u));
    const Id biased = ctx.OpBitFieldUExtract(u32, bits, ctx.ConstU32(23u), ctx.ConstU32(8u));
    const Id fraction = ctx.OpBitwiseAnd(u32, bits, ctx.ConstU32(0x7FFFFFu));
    const Id special = ctx.OpLogicalOr(u1, ctx.OpIEqual(u1, biased, ctx.ConstU32(0xFFu)),
                                       ctx.OpIEqual(u1, ctx.OpBitwiseAnd(u32, bits, ctx.ConstU32(0x7FFFFFFFu)),
                                                    ctx.ConstU32(0u)));
    // A denormal input is normalised first: its leading one moves to bit 23.
    const Id denormal = ctx.OpIEqual(u1, biased, ctx.ConstU32(0u));
    const Id lead = ctx.OpISub(u32, ctx.ConstU32(23u), ctx.OpFindUMsb(u32, fraction));
    const Id significand = ctx.OpSelect(u32, denormal, ctx.OpShiftLeftLogical(u32, fraction, lead),
                                        ctx.OpBitwiseOr(u32, fraction, ctx.ConstU32(0x800000u)));
    const Id start = ctx.OpSelect(u32, denormal, ctx.OpISub(u32, ctx.ConstU32(1u), lead), biased);
    // Past +-512 every finite input overflows or vanishes alike.
    const Id step = ctx.OpSClamp(u32, exponent, ctx.ConstU32(0xFFFFFE00u), ctx.ConstU32(512u));
    const Id scaled = ctx.OpIAdd(u32, start, step);
    const Id normal_bits = ctx.OpBitwiseOr(
        u32, sign,
        ctx.OpBitwiseOr(u32, ctx.OpShiftLeftLogical(u32, scaled, ctx.ConstU32(23u)),
                        ctx.OpBitwiseAnd(u32, significand, ctx.ConstU32(0x7FFFFFu))));
    const Id infinity_bits = ctx.OpBitwiseOr(u32, sign, ctx.ConstU32(0x7F800000u));
    // Below the normal range the significand shifts right by 1 - scaled (at most 25: all of it).
    const Id shift = ctx.OpUMin(u32, ctx.OpISub(u32, ctx.ConstU32(1u), ctx.OpSMin(u32, scaled, ctx.ConstU32(1u))),
                                ctx.ConstU32(25u));
    const Id kept = ctx.OpShiftRightLogical(u32, significand, shift);
    const Id rest = ctx.OpISub(u32, significand, ctx.OpShiftLeftLogical(u32, kept, shift));
    const Id half =
        ctx.OpShiftRightLogical(u32, ctx.OpShiftLeftLogical(u32, ctx.ConstU32(1u), shift), ctx.ConstU32(1u));
    const Id odd = ctx.OpINotEqual(u1, ctx.OpBitwiseAnd(u32, kept, ctx.ConstU32(1u)), ctx.ConstU32(0u));
    const Id round_up = ctx.OpLogicalOr(u1, ctx.OpUGreaterThan(u1, rest, half),
                                        ctx.OpLogicalAnd(u1, ctx.OpIEqual(u1, rest, half), odd));
    const Id carry = ctx.OpSelect(u32, round_up, ctx.ConstU32(1u), ctx.ConstU32(0u));
    const Id denormal_bits = ctx.OpBitwiseOr(u32, sign, ctx.OpIAdd(u32, kept, carry));
    const Id finite = ctx.OpSelect(u32, ctx.OpSGreaterThanEqual(u1, scaled, ctx.ConstU32(255u)), infinity_bits,
                                   ctx.OpSelect(u32, ctx.OpSGreaterThanEqual(u1, scaled, ctx.ConstU32(1u)),
                                                normal_bits, denormal_bits));
    return ctx.OpBitcast(ctx.F32[1], ctx.OpSelect(u32, special, bits, finite));
}

Id EmitFPSqrt(EmitContext& ctx, Id value) {
    return ctx.OpSqrt(ctx.F32[1], value);
}

Id EmitFPRecip32(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.F32[1], ctx.ConstF32(1.0f), value);
}

Id EmitFPRecip64(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.F64[1], ConstF64(ctx, 1.0), value);
}

Id EmitFPRecipSqrt32(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.F32[1], value);
}

Id EmitFPRecipSqrt64(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.F64[1], value);
}

// NClamp: a NaN operand saturates to 0.0, as the GPU's clamp modifier does.
Id EmitFPSaturate32(EmitContext& ctx, Id value) {
    return ctx.OpNClamp(ctx.F32[1], value, ctx.f32_zero_value, ctx.f32_one_value);
}

Id EmitFPSaturate64(EmitContext& ctx, Id value) {
    return ctx.OpNClamp(ctx.F64[1], value, ConstF64(ctx, 0.0), ConstF64(ctx, 1.0));
}

Id EmitFPClamp32(EmitContext& ctx, Id value, Id min_value, Id max_value) {
    return ctx.OpFClamp(ctx.F32[1], value, min_value, max_value);
}

Id EmitFPClamp64(EmitContext& ctx, Id value, Id min_value, Id max_value) {
    return ctx.OpFClamp(ctx.F64[1], value, min_value, max_value);
}

Id EmitFPRoundEven32(EmitContext& ctx, Id value) {
    return ctx.OpRoundEven(ctx.F32[1], value);
}

namespace {

// trunc on the bits: the fraction bits below the binary point cleared, below 1.0 only the sign
// kept. Some drivers' Trunc is wrong for doubles: lavapipe on an AVX2 processor returns 2^52 - 0.5
// and 2^51 + 0.5 unchanged.
Id Trunc64Bits(EmitContext& ctx, Id value) {
    const Id u32 = ctx.U32[1];
    const Id wide = ctx.U64;
    const Id bits = ctx.OpBitcast(wide, value);
    const Id high = ctx.OpUConvert(u32, ctx.OpShiftRightLogical(wide, bits, ctx.ConstU32(32u)));
    const Id biased = ctx.OpBitFieldUExtract(u32, high, ctx.ConstU32(20u), ctx.ConstU32(11u));
    // Bits below the point: 52 at 1.0 (biased 1023), none from 2^52 on (infinities and NaN too).
    const Id below_point =
        ctx.OpUMin(u32, ctx.OpISub(u32, ctx.ConstU32(1075u), ctx.OpUMin(u32, biased, ctx.ConstU32(1075u))),
                   ctx.ConstU32(63u));
    const Id whole = ctx.OpBitwiseAnd(
        wide, bits, ctx.OpShiftLeftLogical(wide, ctx.Constant(wide, u64{~0ull}), below_point));
    const Id sign = ctx.OpBitwiseAnd(wide, bits, ctx.Constant(wide, u64{0x8000000000000000ull}));
    const Id below_one = ctx.OpULessThan(ctx.U1[1], biased, ctx.ConstU32(1023u));
    return ctx.OpBitcast(ctx.F64[1], ctx.OpSelect(wide, below_one, sign, whole));
}

} // namespace

// Built from an exact trunc and an exact tie test instead of the driver's RoundEven, which some
// drivers get wrong for doubles (lavapipe on LLVM 15 rounds 3.5 to 3.0). x - trunc(x) is exact, so
// the comparison with 0.5 is exact; a tie goes away from zero only when trunc(x) is odd. Zeros keep
// the sign of x (-0.4 gives -0.0); infinities and NaNs come out of the trunc unchanged, as every
// comparison with the NaN difference is false.
Id EmitFPRoundEven64(EmitContext& ctx, Id value) {
    const Id f64 = ctx.F64[1];
    const Id u1 = ctx.U1[1];
    const Id half = ConstF64(ctx, 0.5);
    const Id whole = Trunc64Bits(ctx, value);
    const Id rest = ctx.OpFAbs(f64, ctx.OpFSub(f64, value, whole));
    const Id halved = ctx.OpFMul(f64, whole, half);
    const Id odd = ctx.OpFOrdNotEqual(u1, Trunc64Bits(ctx, halved), halved);
    const Id tie_to_odd = ctx.OpLogicalAnd(u1, ctx.OpFOrdEqual(u1, rest, half), odd);
    const Id away = ctx.OpLogicalOr(u1, ctx.OpFOrdGreaterThan(u1, rest, half), tie_to_odd);
    const Id step = ctx.OpSelect(f64, ctx.OpFOrdLessThan(u1, value, ConstF64(ctx, 0.0)), ConstF64(ctx, -1.0),
                                 ConstF64(ctx, 1.0));
    return ctx.OpSelect(f64, away, ctx.OpFAdd(f64, whole, step), whole);
}

Id EmitFPFloor32(EmitContext& ctx, Id value) {
    return ctx.OpFloor(ctx.F32[1], value);
}

Id EmitFPFloor64(EmitContext& ctx, Id value) {
    return ctx.OpFloor(ctx.F64[1], value);
}

Id EmitFPCeil32(EmitContext& ctx, Id value) {
    return ctx.OpCeil(ctx.F32[1], value);
}

Id EmitFPCeil64(EmitContext& ctx, Id value) {
    return ctx.OpCeil(ctx.F64[1], value);
}

Id EmitFPTrunc32(EmitContext& ctx, Id value) {
    return ctx.OpTrunc(ctx.F32[1], value);
}

Id EmitFPTrunc64(EmitContext& ctx, Id value) {
    return Trunc64Bits(ctx, value);
}

// x - floor(x), held below 1.0: the difference of a tiny negative rounds up to 1.0, where the GPU
// gives the largest value below it. Infinities give NaN, as inf - inf does; the driver's Fract
// leaves both undefined.
Id EmitFPFract32(EmitContext& ctx, Id value) {
    const Id f32 = ctx.F32[1];
    const Id difference = ctx.OpFSub(f32, value, ctx.OpFloor(f32, value));
    const Id below_one = ctx.OpBitcast(f32, ctx.ConstU32(0x3F7FFFFFu));
    const Id held = ctx.OpSelect(f32, ctx.OpFOrdGreaterThanEqual(ctx.U1[1], difference, ctx.f32_one_value), below_one,
                                 difference);
    return ctx.OpSelect(f32, ctx.OpIsInf(ctx.U1[1], value), ctx.OpBitcast(f32, ctx.ConstU32(0x7FC00000u)), held);
}

Id EmitFPFract64(EmitContext& ctx, Id value) {
    const Id f64 = ctx.F64[1];
    const Id difference = ctx.OpFSub(f64, value, ctx.OpFloor(f64, value));
    const Id below_one = ctx.OpBitcast(f64, ctx.Constant(ctx.U64, u64{0x3FEFFFFFFFFFFFFFull}));
    const Id held = ctx.OpSelect(f64, ctx.OpFOrdGreaterThanEqual(ctx.U1[1], difference, ConstF64(ctx, 1.0)),
                                 below_one, difference);
    return ctx.OpSelect(f64, ctx.OpIsInf(ctx.U1[1], value),
                        ctx.OpBitcast(f64, ctx.Constant(ctx.U64, u64{0x7FF8000000000000ull})), held);
}

namespace {

/// The parts of a float's bits that frexp reads, for either width.
struct FloatBits {
    Id type;      // U32 or U64
    Id bits;      // the value's bits
    Id biased;    // the biased exponent, as U32
    Id fraction;  // the stored fraction, in `type`
    Id lead_msb;  // the fraction's highest set bit, as U32 (a denormal's leading one)
    Id special;   // infinity or NaN
    Id zero;      // +-0
    Id denormal;
};

FloatBits SplitF32(EmitContext& ctx, Id value) {
    const Id u32 = ctx.U32[1];
    const Id u1 = ctx.U1[1];
    FloatBits f{u32};
    f.bits = ctx.OpBitcast(u32, value);
    f.biased = ctx.OpBitFieldUExtract(u32, f.bits, ctx.ConstU32(23u), ctx.ConstU32(8u));
    f.fraction = ctx.OpBitwiseAnd(u32, f.bits, ctx.ConstU32(0x7FFFFFu));
    f.lead_msb = ctx.OpFindUMsb(u32, f.fraction);
    f.special = ctx.OpIEqual(u1, f.biased, ctx.ConstU32(0xFFu));
    const Id exponent_zero = ctx.OpIEqual(u1, f.biased, ctx.ConstU32(0u));
    const Id fraction_zero = ctx.OpIEqual(u1, f.fraction, ctx.ConstU32(0u));
    f.zero = ctx.OpLogicalAnd(u1, exponent_zero, fraction_zero);
    f.denormal = ctx.OpLogicalAnd(u1, exponent_zero, ctx.OpLogicalNot(u1, fraction_zero));
    return f;
}

FloatBits SplitF64(EmitContext& ctx, Id value) {
    const Id u32 = ctx.U32[1];
    const Id wide = ctx.U64;
    const Id u1 = ctx.U1[1];
    FloatBits f{wide};
    f.bits = ctx.OpBitcast(wide, value);
    const Id high = ctx.OpUConvert(u32, ctx.OpShiftRightLogical(wide, f.bits, ctx.ConstU32(32u)));
    const Id low = ctx.OpUConvert(u32, f.bits);
    f.biased = ctx.OpBitFieldUExtract(u32, high, ctx.ConstU32(20u), ctx.ConstU32(11u));
    f.fraction = ctx.OpBitwiseAnd(wide, f.bits, ctx.Constant(wide, u64{0xFFFFFFFFFFFFFull}));
    const Id fraction_high = ctx.OpBitwiseAnd(u32, high, ctx.ConstU32(0xFFFFFu));
    f.lead_msb = ctx.OpSelect(u32, ctx.OpINotEqual(u1, fraction_high, ctx.ConstU32(0u)),
                              ctx.OpIAdd(u32, ctx.OpFindUMsb(u32, fraction_high), ctx.ConstU32(32u)),
                              ctx.OpFindUMsb(u32, low));
    f.special = ctx.OpIEqual(u1, f.biased, ctx.ConstU32(0x7FFu));
    const Id exponent_zero = ctx.OpIEqual(u1, f.biased, ctx.ConstU32(0u));
    const Id fraction_zero = ctx.OpIEqual(u1, ctx.OpBitwiseOr(u32, fraction_high, low), ctx.ConstU32(0u));
    f.zero = ctx.OpLogicalAnd(u1, exponent_zero, fraction_zero);
    f.denormal = ctx.OpLogicalAnd(u1, exponent_zero, ctx.OpLogicalNot(u1, fraction_zero));
    return f;
}

/// frexp's exponent: the biased exponent less `bias - 1`, a denormal's from its leading one
/// (`fraction_bits` below the binary point), and 0 for zeros, infinities and NaN.
Id FrexpExponent(EmitContext& ctx, const FloatBits& f, u32 bias, u32 fraction_bits) {
    const Id u32 = ctx.U32[1];
    const Id normal = ctx.OpISub(u32, f.biased, ctx.ConstU32(bias - 1));
    const Id denormal = ctx.OpISub(u32, f.lead_msb, ctx.ConstU32(bias - 2 + fraction_bits));
    const Id none = ctx.OpLogicalOr(ctx.U1[1], f.special, f.zero);
    return ctx.OpSelect(u32, none, ctx.ConstU32(0u), ctx.OpSelect(u32, f.denormal, denormal, normal));
}

/// frexp's significand in [0.5, 1) with the input's sign; zeros, infinities and NaN unchanged.
/// `half` is the bits of 0.5, `sign` and `fraction` the masks of those fields, `top` the
/// fraction's width.
Id FrexpSignificand(EmitContext& ctx, const FloatBits& f, Id half, Id sign, Id fraction, u32 top) {
    const Id t = f.type;
    const Id sign_and_half = ctx.OpBitwiseOr(t, ctx.OpBitwiseAnd(t, f.bits, sign), half);
    const Id normal = ctx.OpBitwiseOr(t, sign_and_half, ctx.OpBitwiseAnd(t, f.bits, fraction));
    const Id shift = ctx.OpISub(ctx.U32[1], ctx.ConstU32(top), f.lead_msb);
    const Id moved = ctx.OpBitwiseAnd(t, ctx.OpShiftLeftLogical(t, f.fraction, shift), fraction);
    const Id denormal = ctx.OpBitwiseOr(t, sign_and_half, moved);
    const Id none = ctx.OpLogicalOr(ctx.U1[1], f.special, f.zero);
    return ctx.OpSelect(t, none, f.bits, ctx.OpSelect(t, f.denormal, denormal, normal));
}

} // namespace

// frexp on the bits: denormals are normalised whatever the driver does with them, and infinity
// and NaN give exponent 0 and themselves, where the driver's Frexp is undefined.
Id EmitFPFrexpSig32(EmitContext& ctx, Id value) {
    const FloatBits f = SplitF32(ctx, value);
    const Id bits = FrexpSignificand(ctx, f, ctx.ConstU32(0x3F000000u), ctx.ConstU32(0x80000000u),
                                     ctx.ConstU32(0x7FFFFFu), 23);
    return ctx.OpBitcast(ctx.F32[1], bits);
}

Id EmitFPFrexpSig64(EmitContext& ctx, Id value) {
    const FloatBits f = SplitF64(ctx, value);
    const Id bits = FrexpSignificand(ctx, f, ctx.Constant(ctx.U64, u64{0x3FE0000000000000ull}),
                                     ctx.Constant(ctx.U64, u64{0x8000000000000000ull}),
                                     ctx.Constant(ctx.U64, u64{0xFFFFFFFFFFFFFull}), 52);
    return ctx.OpBitcast(ctx.F64[1], bits);
}

Id EmitFPFrexpExp32(EmitContext& ctx, Id value) {
    return FrexpExponent(ctx, SplitF32(ctx, value), 127, 23);
}

Id EmitFPFrexpExp64(EmitContext& ctx, Id value) {
    return FrexpExponent(ctx, SplitF64(ctx, value), 1023, 52);
}

// FP + ordering + relation + width maps to OpF + ordering + relation; the operands carry the width.
#define FP_COMPARE(relation)                                                                                     \
    Id EmitFP##relation##32(EmitContext& ctx, Id lhs, Id rhs) {                                                  \
        return ctx.OpF##relation(ctx.U1[1], lhs, rhs);                                                           \
    }                                                                                                            \
    Id EmitFP##relation##64(EmitContext& ctx, Id lhs, Id rhs) {                                                  \
        return ctx.OpF##relation(ctx.U1[1], lhs, rhs);                                                           \
    }

FP_COMPARE(OrdEqual)
FP_COMPARE(UnordEqual)
FP_COMPARE(OrdNotEqual)
FP_COMPARE(UnordNotEqual)
FP_COMPARE(OrdLessThan)
FP_COMPARE(UnordLessThan)
FP_COMPARE(OrdGreaterThan)
FP_COMPARE(UnordGreaterThan)
FP_COMPARE(OrdLessThanEqual)
FP_COMPARE(UnordLessThanEqual)
FP_COMPARE(OrdGreaterThanEqual)
FP_COMPARE(UnordGreaterThanEqual)

#undef FP_COMPARE

Id EmitFPIsNan32(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}

Id EmitFPIsNan64(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}

Id EmitFPIsInf32(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}

Id EmitFPIsInf64(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}

} // namespace Shader::Backend::SPIRV
