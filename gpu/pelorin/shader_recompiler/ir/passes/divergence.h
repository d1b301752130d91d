// Whether a condition can differ between the invocations of a compute workgroup; barriers are
// only safe under conditions that cannot.
#pragma once

#include <unordered_set>
#include <vector>

#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/value.h"

namespace Shader {
struct RuntimeInfo;
}

namespace Shader::IR {
struct Program;
}

namespace Shader::Optimization {

/// Blocks whose phis choose by a divergent branch (merges of divergent ifs, headers and merges
/// of divergent loops): their phis differ between invocations whatever their operands are.
using DivergentBlocks = std::unordered_set<const IR::Block*>;

/// False only when every source the condition is computed from is the same for the whole
/// workgroup: immediates, user data, constant reads, workgroup ids, WorkgroupAny, LocalInvocationId
/// components along which the workgroup has size 1 and, in workgroups of one wave, what every lane
/// of a wave holds alike (ReadFirstLane, ReadLane, ballots and GroupAny). Anything else (memory loads and atomics, lane ids, attributes,
/// undefined values, ...) counts as divergent. The compute record of `runtime_info` gives the
/// workgroup size. The instructions visited get a new scratch mark (Inst::Mark), so one program
/// is checked by one thread at a time.
bool IsDivergent(const IR::U1& cond, const RuntimeInfo& runtime_info, const DivergentBlocks& divergent_blocks = {});

/// The loops whose exit (a break or the repeat) depends on a divergent condition, named by their
/// merge blocks, and the blocks whose phis choose by divergent branches.
struct Divergence {
    std::unordered_set<const IR::Block*> divergent_loop_merges;
    DivergentBlocks divergent_blocks;
};

/// The divergence of a structured program's ifs and loops. Repeated until stable, because a phi
/// of one divergent construct can make the condition of another divergent.
Divergence FindDivergence(const IR::AbstractSyntaxList& list, const RuntimeInfo& runtime_info);

/// The blocks every invocation of the workgroup reaches together. Empty for a syntax list whose
/// loops do not nest.
std::vector<IR::Block*> FindUniformBlocks(const IR::Program& program, const RuntimeInfo& runtime_info);

} // namespace Shader::Optimization
