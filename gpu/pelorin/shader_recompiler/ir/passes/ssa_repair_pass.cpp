// Structuring moves code between blocks, so a value can end up used where its definition no
// longer dominates the use. Such uses read the value back from a virtual register written right
// after the definition; the SSA rewrite that follows places the phis this needs.
#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

/// Whether `def` is met walking up the dominator chain from `use`.
bool Dominates(const IR::Block* def, const IR::Block* use) {
    for (const IR::Block* block = use; block != nullptr; block = block->immediate_dominator) {
        if (block == def) {
            return true;
        }
        if (block->immediate_dominator == block) {
            return false;
        }
    }
    return false;
}

} // namespace

bool SsaRepairPass(IR::Program& program) {
    if (program.post_order_blocks.empty()) {
        return false;
    }
    // The structuring rebuilt the edges; dominators of the old graph mean nothing now.
    for (IR::Block* const block : program.blocks) {
        block->immediate_dominator = nullptr;
        block->dominance_frontiers.clear();
    }
    for (IR::Block* const block : program.post_order_blocks) {
        block->immediate_dominator = nullptr;
        block->dominance_frontiers.clear();
    }
    IR::ComputeDominators(program.post_order_blocks);
    IR::ComputeDominanceFrontiers(program.post_order_blocks);

    bool changed = false;
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            IR::Inst& inst = *it;
            if (!inst.HasUses()) {
                continue;
            }
            boost::container::small_vector<IR::Use, 2> far_uses;
            // Neighbouring uses mostly stand in one block: its answer is kept.
            const IR::Block* last_block = nullptr;
            bool last_dominated = true;
            for (const IR::Use& use : inst.Uses()) {
                // A phi reads its operand at the end of the matching predecessor.
                const IR::Block* const use_block = use.user->GetOpcode() == IR::Opcode::Phi
                                                       ? use.user->PhiBlock(use.operand)
                                                       : use.user->GetParent();
                if (use_block != last_block) {
                    last_block = use_block;
                    last_dominated = Dominates(block, use_block);
                }
                if (!last_dominated) {
                    far_uses.push_back(use);
                }
            }
            if (far_uses.empty()) {
                continue;
            }
            changed = true;
            const IR::VirtualReg reg{program.next_reg_index++, inst.Type()};
            // Behind the definition, and behind the block's phis when it is one of them.
            auto write_point = std::next(it);
            while (write_point != block->end() && write_point->GetOpcode() == IR::Opcode::Phi) {
                ++write_point;
            }
            IR::IREmitter{*block, write_point}.SetVirtualReg(reg, IR::Value{&inst});
            for (const IR::Use& use : far_uses) {
                IR::Inst* const user = use.user;
                IR::Block* const user_block = user->GetOpcode() == IR::Opcode::Phi
                                                  ? user->PhiBlock(use.operand)
                                                  : user->GetParent();
                const auto point = user->GetOpcode() == IR::Opcode::Phi
                                       ? user_block->end()
                                       : user_block->Instructions().iterator_to(*user);
                user->SetArg(use.operand, IR::IREmitter{*user_block, point}.GetVirtualReg(reg));
            }
        }
    }
    return changed;
}

} // namespace Shader::Optimization
