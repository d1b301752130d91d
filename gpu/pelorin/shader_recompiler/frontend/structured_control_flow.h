// Structuring of a translated shader: the control-flow graph's free branches become the nested
// if/loop/break syntax list that SPIR-V needs, by goto elimination.
#pragma once

#include <functional>

#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/pools.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

class CFG;

/// The instructions of a compute program that every invocation of the workgroup must reach at
/// once (workgroup barriers, exchanges of wave-wide values through workgroup memory), and whether
/// the guest's wave-wide branch conditions (all but LaneExec) decide alike for the whole
/// workgroup, which holds for workgroups of one wave.
struct WorkgroupPoints {
    /// Null when the program has no such instruction.
    std::function<bool(const IR::Inst&)> is_point;
    bool wave_conditions_uniform = true;
};

/// Builds the syntax list of `cfg`, whose blocks' `ir_block`s hold their translated code; a
/// conditional block's IR block carries the ConditionRef of its branch in `branch_cond`. Every
/// IR block must be free of edges: this adds them, together with the structuring blocks (loop
/// headers, continue and merge blocks, the return epilogue) taken from `pools`. The translator's
/// ConditionRefs become Void; the goto variables it uses are U1 variables for the SSA repair.
/// Merge placeholders are taken from the CFG's block pool, which must live as long as the IR
/// blocks. Runs on the compiling thread; broken invariants stop the process.
IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg);

/// The same, with the points of `points` placed where every invocation of the workgroup arrives
/// together: control flow that only some invocations take around such a point is run by all of
/// them, each doing the work of its own path only (its goto variables hold whether it is on the
/// path); a loop around one repeats while any invocation of the workgroup repeats it, a
/// WorkgroupAny that must stand in uniform control flow too. Code between the points keeps its
/// own, possibly divergent, control flow.
IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, const WorkgroupPoints& points);

} // namespace Shader::Gcn
