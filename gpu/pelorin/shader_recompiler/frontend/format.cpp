/*
 * Answers lookups about instructions from static tables: the format record of an opcode within its
 * encoding, the modifier flags of image opcodes, and printable names for the decoder's enums. The
 * format and modifier tables are included into the unnamed namespace, and the opcode names are
 * generated from the opcode list. Lookups by number check the range first, so an unknown opcode
 * gives a default record, zero flags or an empty name. The name views point at static data and
 * stay valid for the whole run.
 */
#include "shader_recompiler/frontend/format.h"

#include <array>
#include <span>

#include "shader_recompiler/frontend/opcodes.h"
#include "shim/common/assert.h"

namespace Shader::Gcn {

namespace {

#include "shader_recompiler/frontend/format_tables.inc"

// Rows are indexed by the opcode field within the encoding, so the same number means different
// instructions in different tables. The span only refers to the table and copies nothing.
std::span<const InstFormat> TableOf(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP2:
        return InstructionFormatSOP2;
    case InstEncoding::SOPK:
        return InstructionFormatSOPK;
    case InstEncoding::SOP1:
        return InstructionFormatSOP1;
    case InstEncoding::SOPC:
        return InstructionFormatSOPC;
    case InstEncoding::SOPP:
        return InstructionFormatSOPP;
    case InstEncoding::VOPC:
        return InstructionFormatVOPC;
    case InstEncoding::VOP2:
        return InstructionFormatVOP2;
    case InstEncoding::VOP1:
        return InstructionFormatVOP1;
    case InstEncoding::VOP3:
        return InstructionFormatVOP3;
    case InstEncoding::VOP3P:
        return InstructionFormatVOP3P;
    case InstEncoding::VINTRP:
        return InstructionFormatVINTRP;
    case InstEncoding::DS:
        return InstructionFormatDS;
    case InstEncoding::MUBUF:
        return InstructionFormatMUBUF;
    case InstEncoding::MTBUF:
        return InstructionFormatMTBUF;
    case InstEncoding::MIMG:
        return InstructionFormatMIMG;
    case InstEncoding::SMRD:
        return InstructionFormatSMRD;
    case InstEncoding::EXP:
        return InstructionFormatEXP;
    default:
        // ILLEGAL ends up here. InstructionFormat treats the empty span as unreachable, while
        // InstructionFormatRows reports it as 0 rows.
        return {};
    }
}

// Built at compile time and indexed by the Opcode value. Values that no opcode uses keep an empty
// view, and a value outside the array would fail to compile.
constexpr auto OpcodeNames = [] {
    std::array<std::string_view, OpcodeSpaceSize> names{};
// The text is the opcode's name exactly as spelled in the list. Aliases expand to nothing, so an
// alias cannot replace the main name at a shared value.
#define GCN_OPCODE(name, value) names[value] = #name;
#define GCN_OPCODE_ALIAS(alias, name)
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OPCODE
#undef GCN_OPCODE_ALIAS
    return names;
}();

} // namespace

// The encoding must be one that has a table; ILLEGAL is a caller error. An opcode outside the
// table is accepted and gives a default InstFormat, which the caller has to recognise.
InstFormat InstructionFormat(InstEncoding encoding, u32 opcode) {
    const auto table = TableOf(encoding);
    if (table.empty()) {
        UNREACHABLE();
    }
    // Opcode fields are wider than most tables: a value past the end is an opcode the encoding
    // does not define, never a read past the table.
    return opcode < table.size() ? table[opcode] : InstFormat{};
}

// Valid row numbers run from 0 to one less than this. Unlike InstructionFormat, it accepts an
// encoding without a table.
u32 InstructionFormatRows(InstEncoding encoding) {
    return static_cast<u32>(TableOf(encoding).size());
}

// An opcode past the table gives 0, the same as having no modifier flags, so the result cannot
// serve to test whether an opcode exists.
MimgModifierFlags GetMimgModifier(u32 mimg_opcode) {
    return mimg_opcode < MimgModifierTable.size() ? MimgModifierTable[mimg_opcode] : 0;
}

// Gaps in the opcode space and values past its end both give an empty view, so callers need only
// one check.
std::string_view NameOf(Opcode opcode) {
    const auto value = static_cast<u32>(opcode);
    return value < OpcodeNames.size() ? OpcodeNames[value] : std::string_view{};
}

std::string_view NameOf(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::VOP2:
        return "VOP2";
    case InstEncoding::VOPC:
        return "VOPC";
    case InstEncoding::VOP1:
        return "VOP1";
    case InstEncoding::SOP2:
        return "SOP2";
    case InstEncoding::SOPK:
        return "SOPK";
    case InstEncoding::SOP1:
        return "SOP1";
    case InstEncoding::SOPC:
        return "SOPC";
    case InstEncoding::SOPP:
        return "SOPP";
    case InstEncoding::SMRD:
        return "SMRD";
    case InstEncoding::VINTRP:
        return "VINTRP";
    case InstEncoding::VOP3P:
        return "VOP3P";
    case InstEncoding::VOP3:
        return "VOP3";
    case InstEncoding::DS:
        return "DS";
    case InstEncoding::MUBUF:
        return "MUBUF";
    case InstEncoding::MTBUF:
        return "MTBUF";
    case InstEncoding::MIMG:
        return "MIMG";
    case InstEncoding::EXP:
        return "EXP";
    case InstEncoding::ILLEGAL:
        return "ILLEGAL";
    }
    // The switch has no default, which lets compilers warn when an enumerator is added without a
    // name. This return covers values that match no enumerator.
    return "";
}

std::string_view NameOf(InstCategory category) {
    // The position is the enumerator's value, so the order has to follow InstCategory. A new
    // category needs its name at the matching place and a larger array size.
    static constexpr std::array<std::string_view, 10> names{
        "Undefined",   "ScalarALU", "ScalarMemory", "VectorALU",           "VectorMemory",
        "FlowControl", "DataShare", "VectorInterpolation", "Export", "DebugProfile"};
    const auto value = static_cast<u32>(category);
    return value < names.size() ? names[value] : std::string_view{};
}

std::string_view NameOf(InstClass inst_class) {
    static constexpr std::array<std::string_view, 80> names{
        "Undefined",         "ScalarArith",       "ScalarAbs",          "ScalarMov",
        "ScalarMovRel",      "ScalarCmp",         "ScalarSelect",       "ScalarBitLogic",
        "ScalarBitManip",    "ScalarBitField",    "ScalarConv",         "ScalarExecMask",
        "ScalarQuadMask",    "VectorRegMov",      "VectorMovRel",       "VectorLane",
        "VectorBitLogic",    "VectorBitField32",  "VectorThreadMask",   "VectorBitField64",
        "VectorFpArith16",   "VectorFpArith32",   "VectorFpRound32",    "VectorFpField32",
        "VectorFpTran16",    "VectorFpTran32",    "VectorFpCmp16",      "VectorFpCmp32",
        "VectorFpArith64",   "VectorFpRound64",   "VectorFpField64",    "VectorFpTran64",
        "VectorFpCmp64",     "VectorIntArith16",  "VectorIntArith32",   "VectorIntArith64",
        "VectorIntCmp16",    "VectorIntCmp32",    "VectorIntCmp64",     "VectorConv",
        "VectorFpGraph32",   "VectorIntGraph",    "VectorMisc",         "ScalarProgFlow",
        "ScalarSync",        "ScalarWait",        "ScalarCache",        "ScalarPrior",
        "ScalarRegAccess",   "ScalarMsg",         "ScalarMemRd",        "ScalarMemUt",
        "VectorMemBufNoFmt", "VectorMemBufFmt",   "VectorMemBufAtomic", "VectorMemImgNoSmp",
        "VectorMemImgSmp",   "VectorMemImgUt",    "VectorMemL1Cache",   "DsIdxRd",
        "DsIdxWr",           "DsIdxWrXchg",       "DsIdxCondXchg",      "DsIdxWrap",
        "DsAtomicArith32",   "DsAtomicArith64",   "DsAtomicMinMax32",   "DsAtomicMinMax64",
        "DsAtomicCmpSt32",   "DsAtomicCmpSt64",   "DsAtomicLogic32",    "DsAtomicLogic64",
        "DsAppendCon",       "DsDataShareUt",     "DsDataShareMisc",    "GdsSync",
        "GdsOrdCnt",         "VectorInterpFpCache", "Exp",              "DbgProf"};
    // Ties the last enumerator to the last of the 80 names, index 79. Adding a class in the middle
    // breaks the build until this is updated, but two names in swapped order would go unnoticed.
    static_assert(static_cast<u32>(InstClass::DbgProf) == 79);
    const auto value = static_cast<u32>(inst_class);
    return value < names.size() ? names[value] : std::string_view{};
}

std::string_view NameOf(ScalarType type) {
    // Follows the order of ScalarType, with indexes 0 to 11; a value of 12 or more gives an empty
    // view.
    static constexpr std::array<std::string_view, 12> names{
        "Undefined", "Any", "Uint16", "Uint32", "Uint64", "Sint16",
        "Sint32",    "Sint64", "Float16", "Float32", "Float64", "Bool"};
    const auto value = static_cast<u32>(type);
    return value < names.size() ? names[value] : std::string_view{};
}

} // namespace Shader::Gcn
