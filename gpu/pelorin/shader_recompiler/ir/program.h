// One shader's IR: its blocks, their post order and the structured control flow.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {
struct Info;
}

namespace Shader::IR {

/// Owns its lists; the blocks and instructions belong to the pools.
struct Program {
    /// Empty until the structuring has run.
    AbstractSyntaxList syntax_list;
    /// Every block; the first is the entry.
    BlockList blocks;
    /// The blocks in post order from the entry.
    BlockList post_order_blocks;
    /// The decoded machine code the blocks were translated from.
    std::vector<Gcn::GcnInst> ins_list;
    /// The next free virtual register index of the phi lowering.
    u32 next_reg_index{};
    /// The record of the shader being translated; set by the driver, null for programs built by
    /// hand.
    Info* info{};
};

/// The program's text, block by block in `blocks` order, each followed by an empty line. Blocks
/// are numbered from $0 and the instructions from the block count + 1.
std::string DumpProgram(const Program& program);

/// The syntax list, one DumpASLNode line per node, under the numbers of DumpProgram.
std::string DumpSyntaxList(const Program& program);

/// Writes `text` as the file `name` in `folder` (created when missing); neither the folder nor the
/// file is reached through a symbolic link, so a dump never lands outside its folder. A failed
/// write stops the process.
void WriteDumpFile(const std::filesystem::path& folder, const std::string& name, std::string_view text);

/// With shader dumps on (KQ_DUMP_SHADERS), writes the program's text and its syntax list as
/// "<stage>_<hash>.<prefix>irprogram.txt" and "...asl.txt" into the "dumps" folder of the shader
/// directory, never through a symbolic link; otherwise does nothing. A failed write stops the
/// process. Part of the recompiler driver's library.
void DumpProgram(const Program& program, const Info& info, std::string_view prefix);

} // namespace Shader::IR
