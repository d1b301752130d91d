#include "shader_recompiler/ir/program.h"

#include <map>

namespace Shader::IR {

std::string DumpProgram(const Program& program) {
    std::map<const Block*, std::size_t> block_to_index;
    std::map<const Inst*, std::size_t> inst_to_index;
    std::size_t index = 0;
    for (const Block* const block : program.blocks) {
        if (block_to_index.try_emplace(block, index).second) {
            ++index;
        }
    }
    std::string ret;
    for (const Block* const block : program.blocks) {
        ret += DumpBlock(*block, block_to_index, inst_to_index, index);
        ret += '\n';
    }
    return ret;
}

} // namespace Shader::IR
