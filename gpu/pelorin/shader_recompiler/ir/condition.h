// Branch conditions of GCN control flow, turned into a U1 by IREmitter::Condition. The guest's own
// conditions decide for the whole wave; LaneExec is the current lane's EXEC bit, which guards the
// regions of vector instructions that run under a narrowed mask.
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
    LaneExec,
};

/// The enumerator's name; any other value is a broken invariant.
std::string_view NameOf(Condition condition);

} // namespace Shader::IR
