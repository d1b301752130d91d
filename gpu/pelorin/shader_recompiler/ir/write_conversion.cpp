/*
 * Emits the IR that turns a float into the bits a store has to write. The scalar function picks an
 * instruction sequence by conversion and appends it through the caller's emitter, while the vector
 * function takes four components apart, sends each through the scalar one and builds a new vector.
 * No state is kept between calls.
 */
#include "shader_recompiler/ir/write_conversion.h"

#include <array>

#include "shim/common/assert.h"

namespace Shader::IR {

using AmdGpu::NumberConversion;

F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value, NumberConversion conversion) {
    const auto as_float = [&](const U32U64& bits) { return ir.BitCast<F32, U32>(U32{bits}); };
    // Computes (clamped * scale - 1) / 2 as a signed integer. With scale 255, 1.0 gives (255 - 1)
    // / 2 = 127 and -1.0 gives (-255 - 1) / 2 = -128, so both ends of the signed 8-bit range are
    // reached.
    const auto snorm_nz = [&](f32 scale) {
        const F32 clamped{ir.FPClamp(value, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
        const F32 odd{ir.FPSub(ir.FPMul(clamped, ir.Imm32(scale)), ir.Imm32(1.0f))};
        return as_float(ir.ConvertFToS(32, ir.FPDiv(odd, ir.Imm32(2.0f))));
    };
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintToUscaled:
        return as_float(ir.ConvertFToU(32, value));
    case NumberConversion::SintToSscaled:
        return as_float(ir.ConvertFToS(32, value));
    // Maps [-1, 1] onto [0, 1]: -1.0 gives 0.0, 0.0 gives 0.5 and 1.0 gives 1.0. Input outside
    // that range is not clamped here.
    case NumberConversion::UnormToUbnorm:
        return F32{ir.FPDiv(ir.FPAdd(value, ir.Imm32(1.0f)), ir.Imm32(2.0f))};
    case NumberConversion::Sint8ToSnormNz:
        return snorm_nz(255.0f);
    case NumberConversion::Sint16ToSnormNz:
        return snorm_nz(65535.0f);
    case NumberConversion::Uint32ToUnorm: {
        // 1.0 scales to 2^32, one past the largest u32: it saturates rather than wrapping, and
        // the conversion itself only ever sees values in range.
        const F32 scaled{ir.FPMul(ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f)), ir.Imm32(4294967296.0f))};
        // 4294967040 is 2^32 - 256, the largest f32 below 2^32, so the cap changes no
        // representable value under 2^32.
        const U32 converted{ir.ConvertFToU(32, ir.FPMin(scaled, ir.Imm32(4294967040.0f)))};
        const U1 saturated = ir.FPGreaterThanEqual(scaled, ir.Imm32(4294967296.0f));
        return as_float(U32{ir.Select(saturated, ir.Imm32(0xFFFFFFFFu), converted)});
    }
    default:
        UNREACHABLE();
    }
}

Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value, NumberConversion conversion) {
    if (conversion == NumberConversion::None) {
        return value;
    }
    std::array<Value, 4> components;
    for (u32 i = 0; i < 4; ++i) {
        components[i] = ApplyWriteNumberConversion(ir, F32{ir.CompositeExtract(value, i)}, conversion);
    }
    return ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
}

} // namespace Shader::IR
