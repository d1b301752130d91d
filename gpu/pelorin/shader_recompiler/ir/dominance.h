// Dominator tree and dominance frontiers of an IR program's blocks.
#pragma once

#include <span>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

/// Sets the immediate dominator of every block of `post_order`: the program's blocks reachable
/// from its entry in post order, entry last, as PostOrder returns them with their po_index. The
/// entry becomes its own immediate dominator. Every listed block's immediate_dominator must be
/// null before the call; predecessors outside the list (unreachable from the entry) are ignored
/// and keep theirs null.
void ComputeDominators(std::span<Block* const> post_order);

/// Appends to the dominance_frontiers of the blocks of `post_order` (the same list, after
/// ComputeDominators). Lists are not cleared first, and a block may appear in one list more than
/// once. Predecessors without an immediate dominator (unreachable from the entry) add nothing.
void ComputeDominanceFrontiers(std::span<Block* const> post_order);

} // namespace Shader::IR
