// Structuring of a translated shader: the control-flow graph's free branches become the nested
// if/loop/break syntax list that SPIR-V needs, by goto elimination.
#pragma once

#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/pools.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

class CFG;

/// Builds the syntax list of `cfg`, whose blocks' `ir_block`s hold their translated code; a
/// conditional block's IR block carries the ConditionRef of its branch in `branch_cond`. Every
/// IR block must be free of edges: this adds them, together with the structuring blocks (loop
/// headers, continue and merge blocks, the return epilogue) taken from `pools`. The translator's
/// ConditionRefs become Void; the goto variables it uses are U1 variables for the SSA repair.
/// Merge placeholders are taken from the CFG's block pool, which must live as long as the IR
/// blocks. Runs on the compiling thread; broken invariants stop the process.
IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg);

/// The same; the shader's info does not change the structure.
inline IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, const Info&) {
    return BuildASL(pools, cfg);
}

} // namespace Shader::Gcn
