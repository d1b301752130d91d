// One shader's IR: its blocks, their post order and the structured control flow.
#pragma once

#include <string>

#include "common/types.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

/// Owns its lists; the blocks and instructions belong to the pools.
struct Program {
    /// Empty until the structuring has run.
    AbstractSyntaxList syntax_list;
    /// Every block; the first is the entry.
    BlockList blocks;
    /// The blocks in post order from the entry.
    BlockList post_order_blocks;
    /// The next free virtual register index of the phi lowering.
    u32 next_reg_index{};
};

/// The program's text, block by block in `blocks` order, each followed by an empty line. Blocks
/// are numbered from $0 and the instructions from the block count + 1.
std::string DumpProgram(const Program& program);

} // namespace Shader::IR
