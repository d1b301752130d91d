// Test-only IR verifier run after the passes: exact use lists, phis first with one operand per
// predecessor in predecessor order, no reference to a Void or unlinked instruction, operands
// defined before their use within a block and, after SSA construction, every use dominated by
// its definition and no register access left.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "gpu/pelorin/shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Test {

struct VerifyOptions {
    /// Every use is dominated by its definition (a phi operand by the end of its predecessor).
    bool ssa = false;
    /// No register, goto-variable or virtual-register access is left.
    bool no_register_access = false;
};

inline bool IsRegisterAccess(Opcode op) {
    switch (op) {
    case Opcode::GetScalarRegister:
    case Opcode::GetVectorRegister:
    case Opcode::GetVirtualRegister:
    case Opcode::GetGotoVariable:
    case Opcode::GetScc:
    case Opcode::GetExec:
    case Opcode::GetVccLo:
    case Opcode::GetVccHi:
    case Opcode::GetM0:
        return true;
    default:
        return false;
    }
}

/// Whether every path from `entry` to `use` passes `def`, found as: `use` is unreachable once
/// `def` is taken away.
inline bool Dominates(const Block* entry, const Block* def, const Block* use) {
    if (def == use || def == entry) {
        return true;
    }
    std::set<const Block*> seen{entry};
    std::vector<const Block*> stack{entry};
    while (!stack.empty()) {
        const Block* const block = stack.back();
        stack.pop_back();
        if (block == use) {
            return false;
        }
        for (const Block* const next : block->ImmSuccessors()) {
            if (next != def && seen.insert(next).second) {
                stack.push_back(next);
            }
        }
    }
    return true;
}

inline ::testing::AssertionResult VerifyProgram(const Program& program, VerifyOptions options = {}) {
    const std::vector<Block*>& blocks = program.post_order_blocks.empty() ? program.blocks : program.post_order_blocks;
    if (auto exact = UseListsAreExact(blocks); !exact) {
        return exact;
    }
    std::map<const Inst*, std::pair<const Block*, std::size_t>> position;
    for (const Block* const block : blocks) {
        std::size_t index = 0;
        for (const Inst& inst : *block) {
            position[&inst] = {block, index++};
        }
    }
    const Block* const entry = program.post_order_blocks.empty() ? nullptr : program.post_order_blocks.back();
    for (const Block* const block : blocks) {
        bool in_phis = true;
        for (const Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::Phi) {
                if (!in_phis) {
                    return ::testing::AssertionFailure() << "a phi after other instructions";
                }
                const auto predecessors = block->ImmPredecessors();
                if (inst.NumArgs() != predecessors.size()) {
                    return ::testing::AssertionFailure()
                           << "phi with " << inst.NumArgs() << " operands in a block of " << predecessors.size()
                           << " predecessors";
                }
                for (std::size_t i = 0; i < predecessors.size(); ++i) {
                    if (inst.PhiBlock(i) != predecessors[i]) {
                        return ::testing::AssertionFailure() << "phi operand " << i << " not in predecessor order";
                    }
                }
            } else if (op != Opcode::Void) {
                in_phis = false;
            }
            if (options.no_register_access && IsRegisterAccess(op)) {
                return ::testing::AssertionFailure() << NameOf(op) << " left";
            }
            for (std::size_t slot = 0; slot < inst.NumArgs(); ++slot) {
                const Inst* const def = inst.Arg(slot).TryInst();
                if (def == nullptr) {
                    continue;
                }
                if (def->GetOpcode() == Opcode::Void) {
                    return ::testing::AssertionFailure() << NameOf(op) << " uses a Void instruction";
                }
                const auto found = position.find(def);
                if (found == position.end()) {
                    return ::testing::AssertionFailure() << NameOf(op) << " uses an instruction outside the program";
                }
                const auto [def_block, def_index] = found->second;
                if (op == Opcode::Phi) {
                    if (options.ssa && entry != nullptr && !Dominates(entry, def_block, inst.PhiBlock(slot))) {
                        return ::testing::AssertionFailure() << "phi operand not dominated by its definition";
                    }
                    continue;
                }
                if (def_block == block && def_index >= position[&inst].second) {
                    return ::testing::AssertionFailure() << NameOf(op) << " uses " << NameOf(def->GetOpcode())
                                                         << " before its definition";
                }
                if (options.ssa && entry != nullptr && !Dominates(entry, def_block, block)) {
                    return ::testing::AssertionFailure()
                           << NameOf(op) << " uses " << NameOf(def->GetOpcode()) << " not dominated by it";
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace Shader::IR::Test
