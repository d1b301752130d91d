/*
 * Renders a program as text and writes such text to disk. Both string dumps go through DumpText,
 * whose number maps live for one call, so the two outputs agree only while the program is
 * unchanged between calls.
 */
#include "shader_recompiler/ir/program.h"

#include <cstring>
#include <map>
#include <span>

#include "common/path_util.h"
#include "shim/common/assert.h"

namespace Shader::IR {

namespace {

/// The program's text and, when asked, its syntax list under the same numbers.
std::string DumpText(const Program& program, std::string* syntax_list) {
    std::map<const Block*, std::size_t> block_to_index;
    std::map<const Inst*, std::size_t> inst_to_index;
    std::size_t index = 0;
    for (const Block* const block : program.blocks) {
        // A repeated block keeps its first number and uses up no new one: A, B, A gives 0, 1 and
        // leaves index at 2.
        if (block_to_index.try_emplace(block, index).second) {
            ++index;
        }
    }
    std::string ret;
    for (const Block* const block : program.blocks) {
        ret += DumpBlock(*block, block_to_index, inst_to_index, index);
        ret += '\n';
    }
    // Must follow the block loop, since only the DumpBlock calls can have filled inst_to_index.
    if (syntax_list != nullptr) {
        for (const AbstractSyntaxNode& node : program.syntax_list) {
            *syntax_list += DumpASLNode(node, block_to_index, inst_to_index);
            *syntax_list += '\n';
        }
    }
    return ret;
}

} // namespace

std::string DumpProgram(const Program& program) {
    return DumpText(program, nullptr);
}

std::string DumpSyntaxList(const Program& program) {
    std::string syntax_list;
    // The returned text is dropped; the blocks are still dumped for their numbering.
    DumpText(program, &syntax_list);
    return syntax_list;
}

void WriteDumpFile(const std::filesystem::path& folder, const std::string& name, std::string_view text) {
    const int error = Common::FS::WriteFileNoFollow(folder, name, std::as_bytes(std::span{text.data(), text.size()}));
    ASSERT_MSG(error == 0, "Failed to write to file, error = {}", std::strerror(error));
}

} // namespace Shader::IR
