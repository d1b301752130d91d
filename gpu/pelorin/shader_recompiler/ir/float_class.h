// The float class test of the class-mask compares, built from the value's bits so that every
// combination of class bits gives the exact answer.
#pragma once

#include "common/types.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

/// The class bits of a class mask.
enum class FloatClassFunc : u32 {
    SignalingNan = 1 << 0,
    QuietNan = 1 << 1,
    NegativeInfinity = 1 << 2,
    NegativeNormal = 1 << 3,
    NegativeDenorm = 1 << 4,
    NegativeZero = 1 << 5,
    PositiveZero = 1 << 6,
    PositiveDenorm = 1 << 7,
    PositiveNormal = 1 << 8,
    PositiveInfinity = 1 << 9,

    NaN = SignalingNan | QuietNan,
    Infinity = PositiveInfinity | NegativeInfinity,
    Negative = NegativeInfinity | NegativeNormal | NegativeDenorm | NegativeZero,
    Finite = NegativeNormal | NegativeDenorm | NegativeZero | PositiveNormal | PositiveDenorm | PositiveZero,
};

/// True on each lane whose `value` falls in one of the classes of `mask` (bits above the ten
/// classes are ignored). Emits integer compares on the bit pattern only, at `ir`'s insertion point.
U1 FloatClassTest(IREmitter& ir, const F32& value, u32 mask);

/// The same test for a mask known only at run time: the value's class number (the bit of its
/// class) selects one bit of `mask`.
U1 FloatClassTest(IREmitter& ir, const F32& value, const U32& mask);

} // namespace Shader::IR
