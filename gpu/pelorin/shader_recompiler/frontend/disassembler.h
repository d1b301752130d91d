// Text of a decoded instruction in the assembler syntax of LLVM's AMDGPU target, for dumps, the
// decode tool and tests. Register ranges print as their first register (s4 for s[4:7]): the
// decoded record holds where an operand starts, not how many registers the opcode touches.
#pragma once

#include <string>

#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

std::string Disassemble(const GcnInst& inst);

} // namespace Shader::Gcn
