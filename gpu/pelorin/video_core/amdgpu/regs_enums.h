// Named values of the GPU register fields.
#pragma once

#include "common/types.h"

namespace AmdGpu {

// Gives names to the raw numbers held in GPU register fields, so that other code can compare and
// switch on them. Nothing here converts or checks a value. The numbers are the hardware's own
// encoding, so they must not be renumbered or closed up. Several lists have gaps, such as 11 and
// 12 here, and because the underlying type is fixed to u32, a cast from a register can yield a
// value that has no name; a switch therefore needs a default path.
enum class BlendFactor : u32 {
    Zero = 0,
    One = 1,
    SrcColor = 2,
    OneMinusSrcColor = 3,
    SrcAlpha = 4,
    OneMinusSrcAlpha = 5,
    DstAlpha = 6,
    OneMinusDstAlpha = 7,
    DstColor = 8,
    OneMinusDstColor = 9,
    SrcAlphaSaturate = 10,
    ConstantColor = 13,
    OneMinusConstantColor = 14,
    Src1Color = 15,
    InvSrc1Color = 16,
    Src1Alpha = 17,
    InvSrc1Alpha = 18,
    ConstantAlpha = 19,
    OneMinusConstantAlpha = 20,
};
enum class BlendFunc : u32 { Add = 0, Subtract = 1, Min = 2, Max = 3, ReverseSubtract = 4 };
enum class ClipSpace : u32 { MinusWToW = 0, ZeroToW = 1 };
// Bit 0 passes on less, bit 1 on equal and bit 2 on greater, so LessEqual is 1 | 2 = 3 and
// NotEqual is 1 | 4 = 5.
enum class CompareFunc : u32 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};
enum class ConservativeDepth : u32 { Any = 0, LessThanZ = 1, GreaterThanZ = 2 };
enum class EndianSwap : u32 { None = 0, Swap8In16 = 1, Swap8In32 = 2, Swap8In64 = 3 };
// Three states, not a boolean: Disable is 2, so a test for non-zero would treat it like Enable.
enum class ForceEnable : u32 { Off = 0, Enable = 1, Disable = 2 };
enum class ForceSumm : u32 { Off = 0, MinZ = 1, MaxZ = 2, Both = 3 };
// Bit 0 allows denormal inputs and bit 1 allows denormal outputs.
enum class FpDenormMode : u32 { InOutFlush = 0, InAllowOutFlush = 1, InFlushOutAllow = 2, InOutAllow = 3 };
enum class FpRoundMode : u32 { NearestEven = 0, PlusInf = 1, MinInf = 2, ToZero = 3 };
enum class FrontFace : u32 { CounterClockwise = 0, Clockwise = 1 };
enum class CullMode : u32 { None = 0, Front = 1, Back = 2, FrontAndBack = 3 };
// Numbered differently from PrimitiveType (LineStrip is 1 here, 3 there), so a cast between the
// two gives the wrong primitive.
enum class GsOutputPrimitiveType : u32 { PointList = 0, LineStrip = 1, TriangleStrip = 2 };
enum class GsScenario : u32 { Off = 0, ScenarioA = 1, ScenarioB = 2, ScenarioG = 3, ScenarioC = 4 };
enum class IndexSwapMode : u32 { None = 0, Swap16 = 1, Swap32 = 2, SwapWord = 3 };
enum class IndexType : u32 { Index16 = 0, Index32 = 1 };
// Each value is an 8-bit truth table, found by applying the operation to source 204 and
// destination 170. And is 204 & 170 = 136, and Xor is 204 ^ 170 = 102.
enum class LogicOp : u32 {
    Clear = 0,
    Nor = 17,
    AndInverted = 34,
    CopyInverted = 51,
    AndReverse = 68,
    Invert = 85,
    BrushXor = 90,
    Xor = 102,
    Nand = 119,
    And = 136,
    Equiv = 153,
    Noop = 170,
    OrInverted = 187,
    Copy = 204,
    OrReverse = 221,
    Or = 238,
    Set = 255,
};
enum class OperationMode : u32 {
    Disable = 0,
    Normal = 1,
    EliminateFastClear = 2,
    Resolve = 3,
    Err = 4,
    FmaskDecompress = 5,
};
enum class PolygonMode : u32 { Point = 0, Line = 1, Fill = 2 };
enum class PrimitiveType : u32 {
    None = 0,
    PointList = 1,
    LineList = 2,
    LineStrip = 3,
    TriangleList = 4,
    TriangleFan = 5,
    TriangleStrip = 6,
    PatchPrimitive = 9,
    AdjLineList = 10,
    AdjLineStrip = 11,
    AdjTriangleList = 12,
    AdjTriangleStrip = 13,
    RectList = 17,
    LineLoop = 18,
    QuadList = 19,
    QuadStrip = 20,
    Polygon = 21,
};
enum class PrimKillCond : u32 { AllVtx = 0, AnyVtx = 1 };
enum class ProvokingVtxLast : u32 { First = 0, Last = 1 };
enum class RoundMode : u32 { ByHalf = 0, Truncate = 1 };
// The value matches the component count only up to TwoComp; 3 and 4 both stand for four
// components.
enum class ShaderExportComp : u32 { None = 0, OneComp = 1, TwoComp = 2, FourCompCompressed = 3, FourComp = 4 };
enum class StencilFormat : u32 { Invalid = 0, Stencil8 = 1 };
enum class StencilFunc : u32 {
    Keep = 0,
    Zero = 1,
    Ones = 2,
    ReplaceTest = 3,
    ReplaceOp = 4,
    AddClamp = 5,
    SubClamp = 6,
    Invert = 7,
    AddWrap = 8,
    SubWrap = 9,
    And = 10,
    Or = 11,
    Xor = 12,
    Nand = 13,
    Nor = 14,
    Xnor = 15,
};
enum class SwapMode : u32 { Standard = 0, Alternate = 1, StandardReverse = 2, AlternateReverse = 3 };
enum class TessellationPartitioning : u32 { Integer = 0, Pow2 = 1, FracOdd = 2, FracEven = 3 };
enum class TessellationTopology : u32 { Point = 0, Line = 1, TriangleCw = 2, TriangleCcw = 3 };
enum class TessellationType : u32 { Isoline = 0, Triangle = 1, Quad = 2 };
// Whole-field patterns to compare for equality, not flags to combine: 176 | 69 is 245, not
// LsHsEsGs.
enum class VgtStages : u32 { Vs = 0, EsGs = 176, LsHs = 69, LsHsEsGs = 173 };
enum class ZFormat : u32 { Invalid = 0, Z16 = 1, Z32Float = 3 };
enum class ZOrder : u32 { LateZ = 0, EarlyZLateZ = 1, ReZ = 2, EarlyZReZ = 3 };

} // namespace AmdGpu
