// Double precision on devices without it: double operations run in single precision, and the
// moves of doubles in and out of register pairs convert between the binary64 and binary32
// layouts with integer operations. Mantissas are truncated; values beyond the float range
// saturate to a signed infinity, values below its smallest denormal flush to a signed zero.
#include <bit>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;

constexpr u32 SignBit = 0x8000'0000u;
constexpr u32 F32Infinity = 0x7F80'0000u;
constexpr u32 F32QuietBit = 0x0040'0000u;
constexpr u32 F32Mantissa = 0x007F'FFFFu;
constexpr u32 F32Implicit = 0x0080'0000u;
/// The binary64 bias 1023 minus the binary32 bias 127.
constexpr u32 BiasDelta = 896;

/// The single-precision opcode of a double operation that keeps its arguments, or Void.
Opcode SinglePrecisionOf(Opcode op) {
    switch (op) {
#define KQ_F64_TO_F32(name)                                                                                            \
    case Opcode::name##64:                                                                                             \
        return Opcode::name##32;
        KQ_F64_TO_F32(FPAbs)
        KQ_F64_TO_F32(FPAdd)
        KQ_F64_TO_F32(FPFma)
        KQ_F64_TO_F32(FPMax)
        KQ_F64_TO_F32(FPMin)
        KQ_F64_TO_F32(FPMul)
        KQ_F64_TO_F32(FPDiv)
        KQ_F64_TO_F32(FPNeg)
        KQ_F64_TO_F32(FPRecip)
        KQ_F64_TO_F32(FPRecipSqrt)
        KQ_F64_TO_F32(FPSaturate)
        KQ_F64_TO_F32(FPClamp)
        KQ_F64_TO_F32(FPRoundEven)
        KQ_F64_TO_F32(FPFloor)
        KQ_F64_TO_F32(FPCeil)
        KQ_F64_TO_F32(FPTrunc)
        KQ_F64_TO_F32(FPFract)
        KQ_F64_TO_F32(FPFrexpSig)
        KQ_F64_TO_F32(FPFrexpExp)
        KQ_F64_TO_F32(FPIsNan)
        KQ_F64_TO_F32(FPIsInf)
        KQ_F64_TO_F32(FPOrdEqual)
        KQ_F64_TO_F32(FPUnordEqual)
        KQ_F64_TO_F32(FPOrdNotEqual)
        KQ_F64_TO_F32(FPUnordNotEqual)
        KQ_F64_TO_F32(FPOrdLessThan)
        KQ_F64_TO_F32(FPUnordLessThan)
        KQ_F64_TO_F32(FPOrdGreaterThan)
        KQ_F64_TO_F32(FPUnordGreaterThan)
        KQ_F64_TO_F32(FPOrdLessThanEqual)
        KQ_F64_TO_F32(FPUnordLessThanEqual)
        KQ_F64_TO_F32(FPOrdGreaterThanEqual)
        KQ_F64_TO_F32(FPUnordGreaterThanEqual)
#undef KQ_F64_TO_F32
    case Opcode::ConvertS32F64:
        return Opcode::ConvertS32F32;
    case Opcode::ConvertF64S32:
        return Opcode::ConvertF32S32;
    case Opcode::ConvertF64U32:
        return Opcode::ConvertF32U32;
    default:
        return Opcode::Void;
    }
}

/// A double immediate operand becomes the float it rounds to, so the rewritten instruction's
/// operands all have the single-precision type.
IR::Value Narrowed(const IR::Value& value) {
    return value.IsImmediate() && value.Type() == IR::Type::F64 ? IR::Value{static_cast<f32>(value.F64())} : value;
}

void NarrowImmediates(IR::Inst& inst) {
    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
        const IR::Value arg = inst.Arg(i);
        const IR::Value narrowed = Narrowed(arg);
        if (narrowed.Type() != arg.Type()) {
            inst.SetArg(i, narrowed);
        }
    }
}

/// The float a binary64 pattern (low, high dwords) stands for, truncated toward zero.
IR::F32 PackedF64ToF32(IR::IREmitter& ir, const IR::Value& packed) {
    const IR::U32 lo{ir.CompositeExtract(packed, 0)};
    const IR::U32 hi{ir.CompositeExtract(packed, 1)};
    const IR::U32 sign = ir.BitwiseAnd(hi, ir.Imm32(SignBit));
    const IR::U32 exp = ir.BitFieldExtract(hi, ir.Imm32(20u), ir.Imm32(11u));
    // The top 23 of the 52 mantissa bits.
    const IR::U32 mantissa = ir.BitwiseOr(ir.ShiftLeftLogical(ir.BitFieldExtract(hi, ir.Imm32(0u), ir.Imm32(20u)),
                                                              ir.Imm32(3u)),
                                          ir.ShiftRightLogical(lo, ir.Imm32(29u)));
    // The binary32 biased exponent, as a signed value.
    const IR::U32 e = ir.ISub(exp, ir.Imm32(BiasDelta));
    const IR::U32 normal = ir.BitwiseOr(ir.ShiftLeftLogical(e, ir.Imm32(23u)), mantissa);
    // e from -22 to 0: a denormal, the implicit bit shifted in; the shift stays below 32 for
    // every lane, whichever way the select goes.
    const IR::U32 shift = ir.UMin(ir.ISub(ir.Imm32(1u), e), ir.Imm32(31u));
    const IR::U32 denormal = ir.ShiftRightLogical(ir.BitwiseOr(mantissa, ir.Imm32(F32Implicit)), shift);
    // A NaN whose payload lies in the truncated bits keeps a non-zero mantissa.
    const IR::U1 lost_nan = ir.LogicalAnd(ir.IEqual(mantissa, ir.Imm32(0u)), ir.INotEqual(lo, ir.Imm32(0u)));
    const IR::U32 special = ir.BitwiseOr(
        ir.BitwiseOr(mantissa, ir.Imm32(F32Infinity)),
        IR::U32{ir.Select(lost_nan, ir.Imm32(F32QuietBit), ir.Imm32(0u))});
    const IR::U32 below =
        IR::U32{ir.Select(ir.IGreaterThanEqual(e, ir.Imm32(-22), true), denormal, ir.Imm32(0u))};
    const IR::U32 finite = IR::U32{ir.Select(ir.IGreaterThanEqual(e, ir.Imm32(1), true), normal, below)};
    const IR::U32 ranged =
        IR::U32{ir.Select(ir.IGreaterThanEqual(e, ir.Imm32(255), true), ir.Imm32(F32Infinity), finite)};
    const IR::U32 magnitude = IR::U32{ir.Select(ir.IEqual(exp, ir.Imm32(0x7FFu)), special, ranged)};
    return ir.BitCast<IR::F32>(IR::U32{ir.BitwiseOr(sign, magnitude)});
}

} // namespace

IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::F32& value) {
    const IR::U32 raw = ir.BitCast<IR::U32>(value);
    const IR::U32 sign = ir.BitwiseAnd(raw, ir.Imm32(SignBit));
    const IR::U32 exp = ir.BitFieldExtract(raw, ir.Imm32(23u), ir.Imm32(8u));
    const IR::U32 mantissa = ir.BitwiseAnd(raw, ir.Imm32(F32Mantissa));
    // A denormal m * 2^-149 is normal in binary64: its highest set bit becomes the implicit one.
    // The shift stays below 32 on every lane (FindUMsb of 0 is all ones).
    const IR::U32 msb = ir.FindUMsb(mantissa);
    const IR::U32 shift = ir.UMin(ir.ISub(ir.Imm32(23u), msb), ir.Imm32(31u));
    const IR::U32 denormal_mantissa = ir.BitwiseAnd(ir.ShiftLeftLogical(mantissa, shift), ir.Imm32(F32Mantissa));
    const IR::U1 exp_zero = ir.IEqual(exp, ir.Imm32(0u));
    const IR::U1 is_denormal = ir.LogicalAnd(exp_zero, ir.INotEqual(mantissa, ir.Imm32(0u)));
    const IR::U32 out_mantissa = IR::U32{ir.Select(is_denormal, denormal_mantissa, mantissa)};
    // 1023 - 127 - 149 + 23 = 874 is the exponent bias of the denormal's top bit.
    const IR::U32 denormal_exp = ir.IAdd(msb, ir.Imm32(874u));
    const IR::U32 normal_exp = ir.IAdd(exp, ir.Imm32(BiasDelta));
    const IR::U32 finite_exp = IR::U32{ir.Select(exp_zero, IR::U32{ir.Select(is_denormal, denormal_exp, ir.Imm32(0u))},
                                                 normal_exp)};
    const IR::U32 out_exp = IR::U32{ir.Select(ir.IEqual(exp, ir.Imm32(0xFFu)), ir.Imm32(0x7FFu), finite_exp)};
    const IR::U32 lo = ir.ShiftLeftLogical(out_mantissa, ir.Imm32(29u));
    const IR::U32 hi = ir.BitwiseOr(ir.BitwiseOr(sign, ir.ShiftLeftLogical(out_exp, ir.Imm32(20u))),
                                    ir.ShiftRightLogical(out_mantissa, ir.Imm32(3u)));
    return ir.CompositeConstruct(lo, hi);
}

bool LowerFp64ToFp32(IR::Program& program) {
    bool changed = false;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            IR::Inst& inst = *it;
            const Opcode op = inst.GetOpcode();
            if (const Opcode single = SinglePrecisionOf(op); single != Opcode::Void) {
                inst.ReplaceOpcode(single);
                NarrowImmediates(inst);
                changed = true;
                continue;
            }
            switch (op) {
            case Opcode::ConvertF32F64:
            case Opcode::ConvertF64F32:
                inst.ReplaceUsesWith(Narrowed(inst.Arg(0)));
                changed = true;
                break;
            case Opcode::PackDouble2x32: {
                IR::IREmitter ir{*block, it};
                inst.ReplaceUsesWith(PackedF64ToF32(ir, inst.Arg(0)));
                changed = true;
                break;
            }
            case Opcode::UnpackDouble2x32: {
                IR::IREmitter ir{*block, it};
                inst.ReplaceUsesWith(F32ToPackedF64(ir, IR::F32{Narrowed(inst.Arg(0))}));
                changed = true;
                break;
            }
            default:
                break;
            }
        }
    }
    return changed;
}

} // namespace Shader::Optimization
