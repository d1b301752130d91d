/*
 * Tests which float class a value belongs to, using integer compares on its bits. The magnitude is
 * the pattern without the sign, and its unsigned order runs from zero through denormals, normals
 * and infinity to the NaNs, so ranges identify the classes. With a known mask, compares are
 * emitted for the requested classes and ORed together; with a run-time mask, the value's class
 * number is computed and picks one bit of the mask.
 */
#include "shader_recompiler/ir/float_class.h"

namespace Shader::IR {

namespace {

constexpr u32 AbsMask = 0x7FFFFFFF;
constexpr u32 InfBits = 0x7F800000;
constexpr u32 QuietBit = 0x00400000;
constexpr u32 MinNormal = 0x00800000;

// All of the wanted bits must be set, so asking for NaN means both NaN classes.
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
    // A signed compare with zero reads the sign bit, so -0.0 (0x80000000) counts as negative.
    const U1 negative = ir.ILessThan(bits, ir.Imm32(0u), true);
    U1 result{};
    bool any = false;
    // The first term becomes the result itself, because until then there is no value to OR with.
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
    // The sign of a NaN is ignored. Magnitudes from 0x7FC00000 up are quiet, 0x7F800001 to
    // 0x7FBFFFFF signaling.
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
        // Zero wraps to 0xFFFFFFFF and fails, while 1 to 0x007FFFFF become 0 to 0x007FFFFE and
        // pass.
        return ir.ILessThan(ir.ISub(abs, ir.Imm32(1u)), ir.Imm32(MinNormal - 1), false);
    });
    signed_class(FloatClassFunc::NegativeZero, FloatClassFunc::PositiveZero,
                 [&] { return ir.IEqual(abs, ir.Imm32(0u)); });
    return result;
}

U1 FloatClassTest(IREmitter& ir, const F32& value, const U32& mask) {
    if (mask.IsImmediate()) {
        return FloatClassTest(ir, value, mask.U32());
    }
    const U32 bits = ir.BitCast<U32>(value);
    const U32 abs = ir.BitwiseAnd(bits, ir.Imm32(AbsMask));
    // Magnitude class: 0 zero, 1 denormal, 2 normal, 3 infinity (NaNs are handled below).
    const U32 magnitude = U32{ir.Select(
        ir.IGreaterThanEqual(abs, ir.Imm32(InfBits), false), ir.Imm32(3u),
        U32{ir.Select(ir.IGreaterThanEqual(abs, ir.Imm32(MinNormal), false), ir.Imm32(2u),
                      U32{ir.Select(ir.INotEqual(abs, ir.Imm32(0u)), ir.Imm32(1u), ir.Imm32(0u))})})};
    // The class bits run outwards from the zeros: negative classes 5 down to 2, positive 6 up to 9.
    const U32 number = U32{ir.Select(ir.ILessThan(bits, ir.Imm32(0u), true), ir.ISub(ir.Imm32(5u), magnitude),
                                     ir.IAdd(ir.Imm32(6u), magnitude))};
    const U32 nan_number = U32{ir.Select(ir.IGreaterThanEqual(abs, ir.Imm32(InfBits | QuietBit), false),
                                         ir.Imm32(1u), ir.Imm32(0u))};
    // -1.0 has magnitude 2 and number 5 - 2 = 3, NegativeNormal; +infinity gives 6 + 3 = 9. A NaN
    // also gets magnitude 3, so its number is replaced here.
    const U32 index = U32{ir.Select(ir.IGreaterThan(abs, ir.Imm32(InfBits), false), nan_number, number)};
    return ir.INotEqual(ir.BitFieldExtract(mask, index, ir.Imm32(1u)), ir.Imm32(0u));
}

} // namespace Shader::IR
