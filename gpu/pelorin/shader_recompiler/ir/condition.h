// Branch conditions of GCN control flow, turned into a per-lane U1 by IREmitter::Condition.
#pragma once

#include "common/types.h"

namespace Shader::IR {

enum class Condition : u32 {
    False,
    True,
    Scc0,
    Scc1,
    Vccz,
    Vccnz,
    Execz,
    Execnz,
};

} // namespace Shader::IR
