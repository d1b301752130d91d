#pragma once

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

/// The blocks reachable from `entry` in post order (a loop header after its body), found by an
/// iterative depth-first walk over the successors in edge order. Sets each reached block's
/// po_index to its position; unreached blocks keep theirs.
BlockList PostOrder(Block* entry);

} // namespace Shader::IR
