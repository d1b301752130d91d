// Control flow around the points of a compute program that every invocation of the workgroup must
// reach together. A GCN wave takes its branches as one; the host runs the lanes of a workgroup as
// invocations that may each go their own way, and several waves of one workgroup go their own
// ways too. A workgroup barrier, or an exchange of wave-wide values through workgroup memory, is
// only defined where all invocations arrive at once: around such a point the branches that
// invocations may take differently are run by all of them, each doing only the work of its own
// path. Internal to the structuring.
#pragma once

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/frontend/structure_tree.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/pools.h"

namespace Shader::Gcn::Structure {

/// Rewrites the goto-free tree under `make.root` (the goto variables below `first_free_variable`
/// are its own) so that every instruction `points` names stands where each invocation of the
/// workgroup arrives together:
/// - an If whose condition may differ between invocations and that holds a point (or a Return,
///   or a Break of a loop so rewritten) gives way to its body, run by all; the condition is kept
///   in a new goto variable, and the body's code, variable writes, ifs and loops without points
///   are guarded by it, joined with the variables of the enclosing paths;
/// - such a Loop repeats while any invocation of the workgroup still has it to run
///   (WorkgroupAny); an invocation leaves its path at a Break or when the loop's own condition
///   fails;
/// - a Return on a path turns the invocation off every path for the rest of the program, and the
///   program ends with one Return for all;
/// - a block of code on a path is cut at each point: the code around it is guarded, the point
///   runs for every invocation, whose result only the invocations on the path use.
/// Blocks made by cutting come from `pools`, their placeholder CFG blocks from `cfg_block_pool`.
/// A tree without points is left alone.
void PredicateWorkgroupPoints(Pools& pools, Common::ObjectPool<Block>& cfg_block_pool, const Builder& make,
                              u32 first_free_variable, const WorkgroupPoints& points);

} // namespace Shader::Gcn::Structure
