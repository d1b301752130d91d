/*
 * Maps each branch condition to the name of its enumerator; the names are string literals, so the
 * returned view stays valid for as long as the program runs.
 */
#include "shader_recompiler/ir/condition.h"

#include "shim/common/assert.h"

namespace Shader::IR {

std::string_view NameOf(Condition condition) {
    // There is no default branch, so a compiler can warn about an enumerator without a case.
    switch (condition) {
    case Condition::False:
        return "False";
    case Condition::True:
        return "True";
    case Condition::Scc0:
        return "Scc0";
    case Condition::Scc1:
        return "Scc1";
    case Condition::Vccz:
        return "Vccz";
    case Condition::Vccnz:
        return "Vccnz";
    case Condition::Execz:
        return "Execz";
    case Condition::Execnz:
        return "Execnz";
    case Condition::LaneExec:
        return "LaneExec";
    }
    UNREACHABLE();
}

} // namespace Shader::IR
