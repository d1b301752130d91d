// Runs a hand-built program with phis on the wave evaluator, from block 0 along its edges: a
// block with two successors takes the first when the SCC it set is set. What the program
// computes is the sequence of values its SetVectorRegister instructions write.
#pragma once

#include <array>
#include <vector>

#include "../translate/ir_evaluator.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Test {

using LaneValues = std::array<Lane, WaveSize>;

inline std::vector<LaneValues> RunPaths(const Program& program, Wave wave = {}) {
    Evaluator ev{wave};
    std::vector<LaneValues> written;
    const Block* previous = nullptr;
    const Block* block = program.blocks.front();
    for (int steps = 0; block != nullptr; ++steps) {
        if (steps > 10000) {
            ADD_FAILURE() << "the program does not end";
            break;
        }
        ev.Run(*block, previous);
        for (const Inst& inst : *block) {
            if (inst.GetOpcode() == Opcode::SetVectorRegister) {
                written.push_back(ev.ArgLanes(inst, 1));
            }
        }
        const auto successors = block->ImmSuccessors();
        previous = block;
        if (successors.empty()) {
            block = nullptr;
        } else if (successors.size() == 1) {
            block = successors[0];
        } else {
            block = successors[wave.scc ? 0 : 1];
        }
    }
    return written;
}

} // namespace Shader::IR::Test
