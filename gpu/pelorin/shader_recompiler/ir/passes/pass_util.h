// Small helpers shared by the passes.
#pragma once

#include <unordered_map>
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

/// Trivial phis removed in a chain would hand a growing use list down the chain, reversing it and
/// rewriting every user at each link. Here a removed phi keeps its entries, and its users' slots
/// keep naming it, until its list is needed: the value it stands for records it as a segment, and
/// a value's list is, newest segment first, each segment's list reversed, then its own entries,
/// the order ReplaceUsesWith would have made.
class ForwardedPhis {
public:
    /// `phi` has been removed in favour of `target`; its entries stay where they are.
    void Forward(IR::Inst* phi, IR::Inst* target) {
        forwards.emplace(phi, target);
        segments[target].push_back(phi);
    }

    /// The live value `value` stands for.
    IR::Value Resolve(IR::Value value) {
        IR::Value root = value;
        while (IR::Inst* const inst = root.TryInst()) {
            const auto it = forwards.find(inst);
            if (it == forwards.end()) {
                break;
            }
            root = IR::Value{it->second};
        }
        // Shorten the path for later look-ups.
        while (IR::Inst* const inst = value.TryInst()) {
            const auto it = forwards.find(inst);
            if (it == forwards.end() || it->second == root.TryInst()) {
                break;
            }
            value = IR::Value{it->second};
            it->second = root.TryInst();
        }
        return root;
    }

    /// Whether a Phi may read `inst`, counting the entries its segments still hold. Only for a
    /// phi about to be removed.
    bool MayHavePhiUsers(IR::Inst* inst) {
        const auto found = segments.find(inst);
        if (found == segments.end()) {
            return inst->MayHavePhiUsers();
        }
        stack.assign(1, inst);
        seen.clear();
        while (!stack.empty()) {
            IR::Inst* const holder = stack.back();
            stack.pop_back();
            if (holder->MayHavePhiUsers()) {
                return true;
            }
            seen.push_back(holder);
            const auto it = segments.find(holder);
            if (it != segments.end()) {
                for (IR::Inst* const part : it->second) {
                    if (part->Mark() != no_phi_users) {
                        stack.push_back(part);
                    }
                }
            }
        }
        // A removed phi gains no entries and no segments, so neither it nor its segments will
        // be read by a Phi later on: later walks skip them.
        for (IR::Inst* const holder : seen) {
            holder->SetMark(no_phi_users);
        }
        return false;
    }

    /// Gathers the entries of `root`'s segments into its own list, in order, pointing their
    /// users here.
    void Materialize(IR::Inst* root) {
        if (segments.find(root) == segments.end()) {
            return;
        }
        struct Task {
            IR::Inst* inst;
            bool reversed;
            bool own;
        };
        std::vector<Task> tasks{{root, false, false}};
        entries.clear();
        while (!tasks.empty()) {
            const Task task = tasks.back();
            tasks.pop_back();
            const IR::UseList& uses = task.inst->Uses();
            if (task.own) {
                if (task.reversed) {
                    for (auto it = uses.end(); it != uses.begin();) {
                        entries.emplace_back(task.inst, --it);
                    }
                } else {
                    for (auto it = uses.begin(); it != uses.end(); ++it) {
                        entries.emplace_back(task.inst, it);
                    }
                }
                continue;
            }
            if (task.inst != root) {
                root->AdoptPhiUses(*task.inst);
            }
            const auto found = segments.find(task.inst);
            std::vector<IR::Inst*> parts;
            if (found != segments.end()) {
                parts = std::move(found->second);
                segments.erase(found);
            }
            // Tasks run last pushed first.
            if (task.reversed) {
                // Own entries backwards, then each segment oldest first, forwards.
                for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
                    tasks.push_back({*it, false, false});
                }
                tasks.push_back({task.inst, true, true});
            } else {
                // Each segment newest first, backwards, then own entries.
                tasks.push_back({task.inst, false, true});
                for (IR::Inst* const part : parts) {
                    tasks.push_back({part, true, false});
                }
            }
        }
        for (const auto& [holder, entry] : entries) {
            root->AdoptUse(*holder, entry);
        }
    }

    /// Materializes every value that still has segments.
    void MaterializeAll() {
        while (!segments.empty()) {
            IR::Inst* const key = segments.begin()->first;
            IR::Inst* const root = Resolve(IR::Value{key}).TryInst();
            Materialize(root != nullptr && segments.contains(root) ? root : key);
        }
    }

private:
    std::unordered_map<IR::Inst*, IR::Inst*> forwards;
    std::unordered_map<IR::Inst*, std::vector<IR::Inst*>> segments;
    std::vector<IR::Inst*> stack;
    std::vector<IR::Inst*> seen;
    /// Marks removed phis whose entries, their segments' included, hold no Phi's.
    u32 no_phi_users = IR::NewMarkStamp();
    std::vector<std::pair<IR::Inst*, IR::UseList::const_iterator>> entries;
};

} // namespace Detail

/// Removes the phis of `worklist` whose operands are one value (or the phi itself), replacing their
/// uses with that value and checking the phis that used them in turn. A phi with no value of its own
/// takes `value_of_empty(phi)`.
template <typename ValueOfEmpty>
void RemoveTrivialPhis(std::vector<IR::Inst*>& worklist, ValueOfEmpty&& value_of_empty) {
    // A slot always names the instruction whose list holds its entry; removed phis are looked
    // through when comparing.
    Detail::ForwardedPhis forwarded;
    while (!worklist.empty()) {
        IR::Inst* const phi = worklist.back();
        worklist.pop_back();
        if (phi->GetOpcode() != IR::Opcode::Phi) {
            continue;
        }
        IR::Value same;
        bool trivial = true;
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const IR::Value arg = forwarded.Resolve(phi->Arg(i));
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
        if (forwarded.MayHavePhiUsers(phi)) {
            forwarded.Materialize(phi);
            for (const IR::Use& use : phi->Uses()) {
                if (use.user != phi && use.user->GetOpcode() == IR::Opcode::Phi) {
                    worklist.push_back(use.user);
                }
            }
        }
        if (IR::Inst* const target = same.TryInst()) {
            phi->Invalidate();
            forwarded.Forward(phi, target);
        } else {
            forwarded.Materialize(phi);
            phi->ReplaceUsesWith(same);
        }
        block.Instructions().erase(block.Instructions().iterator_to(*phi));
    }
    forwarded.MaterializeAll();
}

} // namespace Shader::Optimization
