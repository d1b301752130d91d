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

Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id min_ab = ctx.OpFMin(ctx.F32[1], a, b);
    const Id max_ab = ctx.OpFMax(ctx.F32[1], a, b);
    const Id median = ctx.OpFMax(ctx.F32[1], min_ab, ctx.OpFMin(ctx.F32[1], max_ab, c));
    const Id any_nan =
        ctx.OpLogicalOr(ctx.U1[1], ctx.OpIsNan(ctx.U1[1], a),
                        ctx.OpLogicalOr(ctx.U1[1], ctx.OpIsNan(ctx.U1[1], b), ctx.OpIsNan(ctx.U1[1], c)));
    return ctx.OpSelect(ctx.F32[1], any_nan, EmitFPMinTri32(ctx, a, b, c), median);
}

Id EmitFPNeg32(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F32[1], value);
}

Id EmitFPNeg64(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F64[1], value);
}

// The GPU's sine and cosine take their operand in revolutions.
Id EmitFPSin(EmitContext& ctx, Id value) {
    return ctx.OpSin(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.pi_x2, value));
}

Id EmitFPCos(EmitContext& ctx, Id value) {
    return ctx.OpCos(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.pi_x2, value));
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

Id EmitFPLdexp(EmitContext& ctx, Id value, Id exponent) {
    return ctx.OpLdexp(ctx.F32[1], value, exponent);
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

// Built from Trunc and an exact tie test instead of the driver's RoundEven, which some drivers get
// wrong for doubles (lavapipe on LLVM 15 rounds 3.5 to 3.0). x - trunc(x) is exact, so the
// comparison with 0.5 is exact; a tie goes away from zero only when trunc(x) is odd. Zeros keep the
// sign of x (-0.4 gives -0.0); infinities and NaNs come out of Trunc unchanged, as every comparison
// with the NaN difference is false.
Id EmitFPRoundEven64(EmitContext& ctx, Id value) {
    const Id f64 = ctx.F64[1];
    const Id u1 = ctx.U1[1];
    const Id half = ConstF64(ctx, 0.5);
    const Id whole = ctx.OpTrunc(f64, value);
    const Id rest = ctx.OpFAbs(f64, ctx.OpFSub(f64, value, whole));
    const Id halved = ctx.OpFMul(f64, whole, half);
    const Id odd = ctx.OpFOrdNotEqual(u1, ctx.OpTrunc(f64, halved), halved);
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
    return ctx.OpTrunc(ctx.F64[1], value);
}

Id EmitFPFract32(EmitContext& ctx, Id value) {
    return ctx.OpFract(ctx.F32[1], value);
}

Id EmitFPFract64(EmitContext& ctx, Id value) {
    return ctx.OpFract(ctx.F64[1], value);
}

Id EmitFPFrexpSig32(EmitContext& ctx, Id value) {
    return ctx.OpCompositeExtract(ctx.F32[1], ctx.OpFrexpStruct(ctx.frexp_result_f32, value), 0u);
}

Id EmitFPFrexpSig64(EmitContext& ctx, Id value) {
    return ctx.OpCompositeExtract(ctx.F64[1], ctx.OpFrexpStruct(ctx.frexp_result_f64, value), 0u);
}

Id EmitFPFrexpExp32(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f32, value);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], frexp, 1u));
}

Id EmitFPFrexpExp64(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f64, value);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], frexp, 1u));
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
