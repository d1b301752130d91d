// Branch conditions of GCN control flow, turned into a per-lane U1 by IREmitter::Condition.
#pragma once

#include <string_view>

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

/// The enumerator's name; any other value is a broken invariant.
std::string_view NameOf(Condition condition);

} // namespace Shader::IR
