// Instruction format tables: what each opcode of each encoding is (class, category, operand
// counts and types), looked up by encoding and the encoding's own opcode field.
#pragma once

#include <string_view>

#include "common/types.h"

namespace Shader::Gcn {

/// Each encoding is named by the fixed high bits of its first word.
enum class InstEncoding : u32 {
    VOP2 = 0x00000000,
    VOPC = 0x7C000000,
    VOP1 = 0x7E000000,
    SOP2 = 0x80000000,
    SOPK = 0xB0000000,
    SOP1 = 0xBE800000,
    SOPC = 0xBF000000,
    SOPP = 0xBF800000,
    SMRD = 0xC0000000,
    VINTRP = 0xC8000000,
    VOP3P = 0xCC000000,
    VOP3 = 0xD0000000,
    DS = 0xD8000000,
    MUBUF = 0xE0000000,
    MTBUF = 0xE8000000,
    MIMG = 0xF0000000,
    EXP = 0xF8000000,
    ILLEGAL = 1,
};

enum EncodingMask : u32 {
    MASK_9bit = 0xFF800000,
    MASK_7bit = 0xFE000000,
    MASK_6bit = 0xFC000000,
    MASK_5bit = 0xF8000000,
    MASK_4bit = 0xF0000000,
    MASK_2bit = 0xC0000000,
    MASK_1bit = 0x80000000,
};

/// The translator family that handles an instruction.
enum class InstCategory : u32 {
    Undefined = 0,
    ScalarALU = 1,
    ScalarMemory = 2,
    VectorALU = 3,
    VectorMemory = 4,
    FlowControl = 5,
    DataShare = 6,
    VectorInterpolation = 7,
    Export = 8,
    DebugProfile = 9,
};

enum class InstClass : u32 {
    Undefined,
    ScalarArith,
    ScalarAbs,
    ScalarMov,
    ScalarMovRel,
    ScalarCmp,
    ScalarSelect,
    ScalarBitLogic,
    ScalarBitManip,
    ScalarBitField,
    ScalarConv,
    ScalarExecMask,
    ScalarQuadMask,
    VectorRegMov,
    VectorMovRel,
    VectorLane,
    VectorBitLogic,
    VectorBitField32,
    VectorThreadMask,
    VectorBitField64,
    VectorFpArith16,
    VectorFpArith32,
    VectorFpRound32,
    VectorFpField32,
    VectorFpTran16,
    VectorFpTran32,
    VectorFpCmp16,
    VectorFpCmp32,
    VectorFpArith64,
    VectorFpRound64,
    VectorFpField64,
    VectorFpTran64,
    VectorFpCmp64,
    VectorIntArith16,
    VectorIntArith32,
    VectorIntArith64,
    VectorIntCmp16,
    VectorIntCmp32,
    VectorIntCmp64,
    VectorConv,
    VectorFpGraph32,
    VectorIntGraph,
    VectorMisc,
    ScalarProgFlow,
    ScalarSync,
    ScalarWait,
    ScalarCache,
    ScalarPrior,
    ScalarRegAccess,
    ScalarMsg,
    ScalarMemRd,
    ScalarMemUt,
    VectorMemBufNoFmt,
    VectorMemBufFmt,
    VectorMemBufAtomic,
    VectorMemImgNoSmp,
    VectorMemImgSmp,
    VectorMemImgUt,
    VectorMemL1Cache,
    DsIdxRd,
    DsIdxWr,
    DsIdxWrXchg,
    DsIdxCondXchg,
    DsIdxWrap,
    DsAtomicArith32,
    DsAtomicArith64,
    DsAtomicMinMax32,
    DsAtomicMinMax64,
    DsAtomicCmpSt32,
    DsAtomicCmpSt64,
    DsAtomicLogic32,
    DsAtomicLogic64,
    DsAppendCon,
    DsDataShareUt,
    DsDataShareMisc,
    GdsSync,
    GdsOrdCnt,
    VectorInterpFpCache,
    Exp,
    DbgProf,
};

enum class ScalarType : u32 {
    Undefined = 0,
    Any = 1,
    Uint16 = 2,
    Uint32 = 3,
    Uint64 = 4,
    Sint16 = 5,
    Sint32 = 6,
    Sint64 = 7,
    Float16 = 8,
    Float32 = 9,
    Float64 = 10,
    Bool = 11,
};

/// One row of a format table. An all-zero row marks an opcode value the encoding does not
/// define; a row whose src_type or dst_type is Undefined is refused by the decoder.
struct InstFormat {
    InstClass inst_class = InstClass::Undefined;
    InstCategory inst_category = InstCategory::Undefined;
    u32 src_count = 0;
    u32 dst_count = 0; ///< Carried by the row only: the decoder counts destinations itself.
    ScalarType src_type = ScalarType::Undefined;
    ScalarType dst_type = ScalarType::Undefined;

    constexpr bool HasOperandTypes() const {
        return src_type != ScalarType::Undefined && dst_type != ScalarType::Undefined;
    }
    constexpr bool operator==(const InstFormat&) const = default;
};

/// Bit positions of the sampling modifiers in a MIMG instruction's control word (`mod`).
enum class MimgModifier : u32 {
    Lod = 0,
    LodBias = 1,
    LodClamp = 2,
    Derivative = 3,
    CoarseDerivative = 4,
    Level0 = 5,
    Pcf = 6,
    Offset = 7,
};
using MimgModifierFlags = u32;
constexpr MimgModifierFlags MimgFlag(MimgModifier modifier) {
    return 1u << static_cast<u32>(modifier);
}

/// The format row of an opcode, by encoding and the encoding's own opcode field. An opcode past
/// the end of the encoding's table answers as an all-zero row (which the decoder refuses). An
/// encoding without a table (ILLEGAL or any other value) is a broken invariant and stops.
InstFormat InstructionFormat(InstEncoding encoding, u32 opcode);

/// The number of rows of an encoding's table; 0 for a value that names no encoding.
u32 InstructionFormatRows(InstEncoding encoding);

/// The sampling modifiers that a MIMG opcode field implies by its mnemonic's suffixes.
MimgModifierFlags GetMimgModifier(u32 mimg_opcode);

std::string_view NameOf(InstEncoding encoding);
std::string_view NameOf(InstCategory category);
std::string_view NameOf(InstClass inst_class);
std::string_view NameOf(ScalarType type);

} // namespace Shader::Gcn
