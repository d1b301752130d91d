// Removes every instruction that nothing with side effects depends on: register writes without
// later reads, phis and arithmetic feeding only them.
#include <queue>
#include <unordered_set>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

bool DeadCodeEliminationPass(IR::Program& program) {
    bool changed = false;
    std::unordered_set<const IR::Inst*> live;
    std::queue<const IR::Inst*> queue;
    // Unused pure instructions go first, last to first, so that chains drop in one sweep.
    for (IR::Block* const block : program.post_order_blocks) {
        auto& list = block->Instructions();
        for (auto it = list.end(); it != list.begin();) {
            IR::Inst& inst = *--it;
            if (inst.MayHaveSideEffects()) {
                if (live.insert(&inst).second) {
                    queue.push(&inst);
                }
            } else if (!inst.HasUses()) {
                inst.Invalidate();
                it = list.erase(it);
                changed = true;
            }
        }
    }
    while (!queue.empty()) {
        const IR::Inst* const inst = queue.front();
        queue.pop();
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            const IR::Inst* const arg = inst->Arg(i).TryInst();
            if (arg != nullptr && live.insert(arg).second) {
                queue.push(arg);
            }
        }
    }
    // What is left unreached only feeds other dead instructions, cycles through phis included.
    // Later code goes first, so each dropped use is found at the front of its value's list.
    for (IR::Block* const block : program.post_order_blocks) {
        auto& list = block->Instructions();
        for (auto it = list.end(); it != list.begin();) {
            IR::Inst& inst = *--it;
            if (live.contains(&inst)) {
                continue;
            }
            inst.Invalidate();
            it = list.erase(it);
            changed = true;
        }
    }
    return changed;
}

} // namespace Shader::Optimization
