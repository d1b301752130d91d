// Small helpers shared by the passes.
#pragma once

#include <unordered_map>
#include <unordered_set>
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

namespace Detail {

using Forwards = std::unordered_map<IR::Inst*, IR::Value>;

/// Follows removed phis to the value that stands for them, shortening the path on the way.
inline IR::Value Forwarded(IR::Value value, Forwards& forwards) {
    IR::Value root = value;
    for (;;) {
        IR::Inst* const inst = root.TryInst();
        if (inst == nullptr || inst->GetOpcode() != IR::Opcode::Void) {
            break;
        }
        const auto it = forwards.find(inst);
        if (it == forwards.end()) {
            break;
        }
        root = it->second;
    }
    for (;;) {
        IR::Inst* const inst = value.TryInst();
        if (inst == nullptr || inst->GetOpcode() != IR::Opcode::Void) {
            break;
        }
        const auto it = forwards.find(inst);
        if (it == forwards.end()) {
            break;
        }
        value = it->second;
        it->second = root;
    }
    return root;
}

/// Points argument `index` of `inst` past removed phis.
inline void MendArg(IR::Inst& inst, std::size_t index, Forwards& forwards) {
    const IR::Value arg = inst.Arg(index);
    const IR::Value root = Forwarded(arg, forwards);
    if (root.TryInst() != arg.TryInst()) {
        inst.RelinkArg(index, root);
    }
}

} // namespace Detail

/// Removes the phis of `worklist` whose operands are one value (or the phi itself), replacing their
/// uses with that value and checking the phis that used them in turn. A phi with no value of its own
/// takes `value_of_empty(phi)`.
template <typename ValueOfEmpty>
void RemoveTrivialPhis(std::vector<IR::Inst*>& worklist, ValueOfEmpty&& value_of_empty) {
    // A chain of trivial phis would hand a growing use list down the chain, rewriting every user at
    // each step. The entries move as ReplaceUsesWith moves them, but the users' slots keep naming
    // the removed phi until a phi is looked at or the walk ends.
    Detail::Forwards forwards;
    std::vector<IR::Inst*> targets;
    while (!worklist.empty()) {
        IR::Inst* const phi = worklist.back();
        worklist.pop_back();
        if (phi->GetOpcode() != IR::Opcode::Phi) {
            continue;
        }
        if (!forwards.empty()) {
            for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
                Detail::MendArg(*phi, i, forwards);
            }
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
        if (IR::Inst* const target = same.TryInst()) {
            phi->ForwardUsesTo(target);
            forwards.emplace(phi, same);
            targets.push_back(target);
        } else {
            phi->ReplaceUsesWith(same);
        }
        block.Instructions().erase(block.Instructions().iterator_to(*phi));
    }
    // Every entry moved without its slot now sits in the list of the value its phi stands for.
    std::unordered_set<IR::Inst*> mended;
    for (IR::Inst* const target : targets) {
        const IR::Value root = Detail::Forwarded(IR::Value{target}, forwards);
        IR::Inst* const inst = root.TryInst();
        if (inst == nullptr || inst->GetOpcode() == IR::Opcode::Void || !mended.insert(inst).second) {
            continue;
        }
        for (const IR::Use& use : inst->Uses()) {
            Detail::MendArg(*use.user, use.operand, forwards);
        }
    }
}

} // namespace Shader::Optimization
