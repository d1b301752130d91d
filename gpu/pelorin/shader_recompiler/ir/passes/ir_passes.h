// The recompiler's IR passes. Each runs on the compiling thread over one program and returns
// whether it changed the program; broken invariants stop the process.
#pragma once

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {
struct Profile;
struct RuntimeInfo;
} // namespace Shader

namespace Shader::Optimization {

/// Replaces every register, goto-variable and virtual-register read by the value that reaches it,
/// with phis where control flow merges; trivial phis are removed. Register writes stay.
bool SsaRewritePass(IR::Program& program);

/// Routes every use that its definition no longer dominates (after structuring) through a fresh
/// virtual register, so that the following SsaRewritePass rebuilds SSA form.
bool SsaRepairPass(IR::Program& program);

/// Rebuilds inverse ballots of lane masks as the same computation on booleans, and removes
/// vectors rebuilt from their own components and 64-bit values repacked from their own halves.
bool InverseBallotEliminationPass(IR::Program& program);

/// Turns every phi into register reads (and, for untagged phis, writes of a fresh virtual
/// register at the end of each predecessor) so that structuring sees a program without phis.
bool LowerPhisToRegsPass(IR::Program& program);

/// Orders the shared-memory accesses of a compute program with barriers, keeping workgroup
/// barriers out of divergent control flow.
bool SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile);

/// Folds instructions of immediates and removes redundant round trips, visiting the blocks in
/// reverse post-order once. Folded instructions become Void with their uses redirected; nothing is
/// unlinked. Undefined folds (a zero divisor, a bit field out of range) stay, with one warning.
bool ConstantPropagationPass(const IR::BlockList& post_order_blocks);

/// Removes every instruction that no instruction with side effects depends on.
bool DeadCodeEliminationPass(IR::Program& program);

/// Merges equal BitCastU32F32, BitCastF32U32, UnpackUint2x32 and Ballot instructions of `block`
/// behind its phis into the first of them.
bool DeduplicateBlockInsts(IR::Block& block);

} // namespace Shader::Optimization
