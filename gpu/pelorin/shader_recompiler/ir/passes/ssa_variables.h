// The variables of SSA construction: their value types and undefined values.
#pragma once

#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/reg.h"
#include "shim/common/assert.h"

namespace Shader::Optimization {

/// The type of the values a variable holds.
inline IR::Type SsaTypeOf(const IR::RegTag& var) {
    switch (var.type) {
    case IR::RegType::Scc:
    case IR::RegType::Exec:
    case IR::RegType::GotoVariable:
        return IR::Type::U1;
    case IR::RegType::VirtualReg:
        return var.reg.type;
    case IR::RegType::VccLo:
    case IR::RegType::VccHi:
    case IR::RegType::M0:
        return IR::Type::U32;
    default:
        if (static_cast<u32>(var.type) < static_cast<u32>(IR::RegType::Scc)) {
            return IR::Type::U32; // scalar or vector register
        }
        UNREACHABLE();
    }
}

/// The instruction that stands for a variable read before any write.
inline IR::Opcode SsaUndefOpcode(const IR::RegTag& var) {
    switch (var.type) {
    case IR::RegType::Scc:
    case IR::RegType::Exec:
    case IR::RegType::GotoVariable:
        return IR::Opcode::UndefU1;
    case IR::RegType::VccLo:
    case IR::RegType::VccHi:
    case IR::RegType::M0:
        return IR::Opcode::UndefU32;
    case IR::RegType::VirtualReg:
        switch (var.reg.type) {
        case IR::Type::U1:
            return IR::Opcode::UndefU1;
        case IR::Type::U32:
            return IR::Opcode::UndefU32;
        case IR::Type::U64:
            return IR::Opcode::UndefU64;
        case IR::Type::F32:
            return IR::Opcode::UndefF32;
        case IR::Type::U32x2:
            return IR::Opcode::UndefU32x2;
        case IR::Type::U32x3:
            return IR::Opcode::UndefU32x3;
        case IR::Type::U32x4:
            return IR::Opcode::UndefU32x4;
        default:
            UNREACHABLE_MSG("Unknown virtual reg type {}", var.reg.type);
        }
    default:
        if (static_cast<u32>(var.type) < static_cast<u32>(IR::RegType::Scc)) {
            return IR::Opcode::UndefU32; // scalar or vector register
        }
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(var.type));
    }
}

} // namespace Shader::Optimization
