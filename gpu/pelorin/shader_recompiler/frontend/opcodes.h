// The program-wide numbering of GCN opcodes: each encoding's opcode field offset by the
// encoding's base, so one enumeration names the instructions of every encoding.
#pragma once

#include <string_view>

#include "common/types.h"

namespace Shader::Gcn {

enum class Opcode : u32 {
#define GCN_OPCODE(name, value) name = value,
#define GCN_OPCODE_ALIAS(alias, name) alias = name,
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OPCODE
#undef GCN_OPCODE_ALIAS
};

/// The base of each encoding's opcodes in the program-wide numbering.
enum OpcodeMap : u32 {
    OP_MAP_SOP2 = 0,
    OP_MAP_SOPK = 45,
    OP_MAP_SOP1 = 67,
    OP_MAP_SOPC = 121,
    OP_MAP_SOPP = 138,
    OP_MAP_VOPC = 165,
    OP_MAP_VOP2 = 413,
    OP_MAP_VOP1 = 473,
    OP_MAP_VOP3 = 559,
    OP_MAP_VINTRP = 1583,
    OP_MAP_SMRD = 1586,
    OP_MAP_DS = 1618,
    OP_MAP_MUBUF = 1874,
    OP_MAP_MTBUF = 1988,
    OP_MAP_MIMG = 1996,
    OP_MAP_EXP = 2108,
    OP_MAP_VOP3P = 2109,
};

/// One past the largest value an opcode field can map to (VOP3P's seven-bit field).
inline constexpr u32 OpcodeSpaceSize = OP_MAP_VOP3P + 128;

/// Where the VOP3 opcode field reaches the compare, two- and one-operand opcodes.
enum OpMapVOP3VOPX : u32 {
    VOP3_TO_VOPC = 0,
    VOP3_TO_VOP2 = 256,
    VOP3_TO_VOP1 = 384,
};

/// The upper-case mnemonic of an opcode (the first spelling where there are two), or an empty
/// view for a number no instruction has.
std::string_view NameOf(Opcode opcode);

} // namespace Shader::Gcn
