// Small helpers shared by the passes.
#pragma once

#include <vector>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

/// Instruction results compare by instruction, immediates by kind and bits.
inline bool SameValue(const IR::Value& a, const IR::Value& b) {
    if (a.TryInst() != nullptr || b.TryInst() != nullptr) {
        return a.TryInst() == b.TryInst();
    }
    return a.Type() == b.Type() && a == b;
}

/// The first instruction of `block` behind its leading phis.
inline IR::Block::iterator FirstNonPhi(IR::Block& block) {
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == IR::Opcode::Phi) {
        ++it;
    }
    return it;
}

/// Removes the phis of `worklist` whose operands are one value (or the phi itself), replacing their
/// uses with that value and checking the phis that used them in turn. A phi with no value of its own
/// takes `value_of_empty(phi)`.
template <typename ValueOfEmpty>
void RemoveTrivialPhis(std::vector<IR::Inst*>& worklist, ValueOfEmpty&& value_of_empty) {
    while (!worklist.empty()) {
        IR::Inst* const phi = worklist.back();
        worklist.pop_back();
        if (phi->GetOpcode() != IR::Opcode::Phi) {
            continue;
        }
        IR::Value same;
        bool trivial = true;
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const IR::Value arg = phi->Arg(i);
            if (arg.TryInst() == phi || (!same.IsEmpty() && SameValue(arg, same))) {
                continue;
            }
            if (!same.IsEmpty()) {
                trivial = false;
                break;
            }
            same = arg;
        }
        if (!trivial) {
            continue;
        }
        IR::Block& block = *phi->GetParent();
        if (same.IsEmpty()) {
            same = value_of_empty(*phi);
        }
        // Most phis removed are read by no other phi: their uses, however many, need no walk.
        if (phi->MayHavePhiUsers()) {
            for (const IR::Use& use : phi->Uses()) {
                if (use.user != phi && use.user->GetOpcode() == IR::Opcode::Phi) {
                    worklist.push_back(use.user);
                }
            }
        }
        phi->ReplaceUsesWith(same);
        block.Instructions().erase(block.Instructions().iterator_to(*phi));
    }
}

} // namespace Shader::Optimization
