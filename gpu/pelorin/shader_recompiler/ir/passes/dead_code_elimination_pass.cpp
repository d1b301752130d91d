// Removes every instruction that nothing with side effects depends on: register writes without
// later reads, phis and arithmetic feeding only them.
#include <vector>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

bool DeadCodeEliminationPass(IR::Program& program) {
    bool changed = false;
    const u32 live = IR::NewMarkStamp();
    std::vector<IR::Inst*> pending;
    // Unused pure instructions go first, last to first, so that chains drop in one sweep.
    for (IR::Block* const block : program.post_order_blocks) {
        auto& list = block->Instructions();
        for (auto it = list.end(); it != list.begin();) {
            IR::Inst& inst = *--it;
            if (inst.MayHaveSideEffects()) {
                if (inst.Mark() != live) {
                    inst.SetMark(live);
                    pending.push_back(&inst);
                }
            } else if (!inst.HasUses()) {
                inst.Invalidate();
                it = list.erase(it);
                changed = true;
            }
        }
    }
    while (!pending.empty()) {
        const IR::Inst* const inst = pending.back();
        pending.pop_back();
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            IR::Inst* const arg = inst->Arg(i).TryInst();
            if (arg != nullptr && arg->Mark() != live) {
                arg->SetMark(live);
                pending.push_back(arg);
            }
        }
    }
    // What is left unreached only feeds other dead instructions, cycles through phis included.
    // Later code goes first, so each dropped use is found at the front of its value's list.
    for (IR::Block* const block : program.post_order_blocks) {
        auto& list = block->Instructions();
        for (auto it = list.end(); it != list.begin();) {
            IR::Inst& inst = *--it;
            if (inst.Mark() == live) {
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
