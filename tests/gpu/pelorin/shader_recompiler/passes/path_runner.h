// Runs a hand-built program with phis on the wave evaluator, from block 0 along its edges: a
// block with two successors takes the first when its condition holds in lane 0 (the condition
// of the syntax-list node after it, else the SCC it set). What the program computes is the
// sequence of values its SetVectorRegister and StoreBufferU32 instructions write.
#pragma once

#include <array>
#include <map>
#include <vector>

#include "../translate/ir_evaluator.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Test {

using LaneValues = std::array<Lane, WaveSize>;

inline std::vector<LaneValues> RunPaths(const Program& program, Wave wave = {}) {
    Evaluator ev{wave};
    std::map<const Block*, Value> conditions;
    const Block* last = nullptr;
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        using Type = AbstractSyntaxNode::Type;
        if (node.type == Type::Block) {
            last = node.data.block;
        } else if (node.type == Type::If) {
            conditions[last] = node.data.if_node.cond;
        } else if (node.type == Type::Repeat) {
            conditions[last] = node.data.repeat.cond;
        } else if (node.type == Type::Break) {
            conditions[last] = node.data.break_node.cond;
        }
    }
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
            } else if (inst.GetOpcode() == Opcode::StoreBufferU32) {
                written.push_back(ev.ArgLanes(inst, 2));
            }
        }
        const auto successors = block->ImmSuccessors();
        previous = block;
        if (successors.empty()) {
            block = nullptr;
        } else if (successors.size() == 1) {
            block = successors[0];
        } else {
            const auto cond = conditions.find(block);
            const bool taken = cond != conditions.end() ? ev.Lanes(cond->second)[0][0] != 0 : wave.scc;
            block = successors[taken ? 0 : 1];
        }
    }
    return written;
}

} // namespace Shader::IR::Test
