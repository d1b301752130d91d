#include "shader_recompiler/ir/float_class.h"

namespace Shader::IR {

namespace {

constexpr u32 AbsMask = 0x7FFFFFFF;
constexpr u32 InfBits = 0x7F800000;
constexpr u32 QuietBit = 0x00400000;
constexpr u32 MinNormal = 0x00800000;

bool Has(u32 mask, FloatClassFunc bits) {
    const u32 want = static_cast<u32>(bits);
    return (mask & want) == want;
}

} // namespace

U1 FloatClassTest(IREmitter& ir, const F32& value, u32 mask) {
    mask &= 0x3FF;
    if (mask == 0) {
        return ir.Imm1(false);
    }
    const U32 bits = ir.BitCast<U32>(value);
    const U32 abs = ir.BitwiseAnd(bits, ir.Imm32(AbsMask));
    const U1 negative = ir.ILessThan(bits, ir.Imm32(0u), true);
    U1 result{};
    bool any = false;
    const auto add = [&](const U1& term) {
        result = any ? ir.LogicalOr(result, term) : term;
        any = true;
    };
    // Both signs of one magnitude class fold into one compare.
    const auto signed_class = [&](FloatClassFunc neg_bit, FloatClassFunc pos_bit, auto&& magnitude) {
        const bool neg = Has(mask, neg_bit);
        const bool pos = Has(mask, pos_bit);
        if (neg && pos) {
            add(magnitude());
        } else if (neg) {
            add(ir.LogicalAnd(negative, magnitude()));
        } else if (pos) {
            add(ir.LogicalAnd(ir.LogicalNot(negative), magnitude()));
        }
    };
    if (Has(mask, FloatClassFunc::NaN)) {
        add(ir.IGreaterThan(abs, ir.Imm32(InfBits), false));
    } else if (Has(mask, FloatClassFunc::QuietNan)) {
        add(ir.IGreaterThanEqual(abs, ir.Imm32(InfBits | QuietBit), false));
    } else if (Has(mask, FloatClassFunc::SignalingNan)) {
        add(ir.LogicalAnd(ir.IGreaterThan(abs, ir.Imm32(InfBits), false),
                          ir.ILessThan(abs, ir.Imm32(InfBits | QuietBit), false)));
    }
    signed_class(FloatClassFunc::NegativeInfinity, FloatClassFunc::PositiveInfinity,
                 [&] { return ir.IEqual(abs, ir.Imm32(InfBits)); });
    signed_class(FloatClassFunc::NegativeNormal, FloatClassFunc::PositiveNormal, [&] {
        // abs - MinNormal below InfBits - MinNormal: the exponent is neither 0 nor all ones.
        return ir.ILessThan(ir.ISub(abs, ir.Imm32(MinNormal)), ir.Imm32(InfBits - MinNormal), false);
    });
    signed_class(FloatClassFunc::NegativeDenorm, FloatClassFunc::PositiveDenorm, [&] {
        return ir.ILessThan(ir.ISub(abs, ir.Imm32(1u)), ir.Imm32(MinNormal - 1), false);
    });
    signed_class(FloatClassFunc::NegativeZero, FloatClassFunc::PositiveZero,
                 [&] { return ir.IEqual(abs, ir.Imm32(0u)); });
    return result;
}

} // namespace Shader::IR
