// Phi groups whose incoming values all come from one conversion carry the conversion's operand
// instead (a lane mask carried around a loop becomes a loop-carried boolean), and groups that
// compute the same values are merged. Phis and instructions left without uses stay for
// dead-code elimination.
#include "shader_recompiler/ir/passes/phi_simplification.h"

#include <algorithm>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"
#include "shim/common/assert.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

constexpr u64 Golden = 0x9E3779B9;

// The result depends on the order of the calls, so operands swapped between two positions normally
// give another hash. Overflow just wraps, as the arithmetic is unsigned.
u64 Combine(u64 h, u64 v) {
    return h ^ ((h << 12) + (h >> 4) + Golden + v);
}

bool IsExtract(Opcode op) {
    return op == Opcode::CompositeExtractU32x2 || op == Opcode::CompositeExtractU32x3 ||
           op == Opcode::CompositeExtractU32x4;
}

/// Whether one instance of `inst`'s operation after the merge may stand for the instances on
/// the incoming edges: a pure operation of one value. User data and inverse ballots stay where
/// later passes look for them; memory reads would move past stores, operations with side
/// effects would run twice, and operations of immediates would need their immediate.
bool IsFoldable(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (IR::NumArgsOf(op) != 1 || inst.MayHaveSideEffects()) {
        return false;
    }
    switch (op) {
    case Opcode::GetUserData:
    case Opcode::InverseBallot:
    case Opcode::LoadSharedU16:
    case Opcode::LoadSharedU32:
    case Opcode::LoadSharedU64:
    case Opcode::GetScalarRegister:
    case Opcode::GetVectorRegister:
    case Opcode::GetVirtualRegister:
    case Opcode::GetGotoVariable:
    case Opcode::GetPatch:
    case Opcode::GetPcLo:
        return false;
    default:
        return IR::TypeOf(op) != IR::Type::Void;
    }
}

} // namespace

// Immediates and phis of other components end the search at once, since neither is the result of a
// common operation. On false, `out` may already hold the first operation found and must not be
// used.
bool PhiScc::HasCommonOp(CommonOp& out) const {
    out = CommonOp{};
    for (const Inst* const phi : phis) {
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const Inst* const def = phi->Arg(i).TryInst();
            if (def == nullptr) {
                return false;
            }
            if (def->GetOpcode() == Opcode::Phi) {
                if (!Contains(def)) {
                    return false;
                }
                continue;
            }
            const Opcode op = def->GetOpcode();
            u32 comp = 0;
            // Extracts take a second argument, the component index, so the one-argument rule of
            // IsFoldable would refuse them. Two extracts of component 1 from different vectors
            // match; components 0 and 1 of the same vector do not.
            if (IsExtract(op)) {
                const Value index = def->Arg(1);
                if (!index.IsImmediate() || index.Type() != IR::Type::U32) {
                    return false;
                }
                comp = index.U32();
            } else if (!IsFoldable(*def)) {
                return false;
            }
            // Void stands for "no outside operand seen yet": the first one sets the operation and
            // the later ones must equal it.
            if (out.op == Opcode::Void) {
                out = CommonOp{op, comp};
            } else if (out.op != op || out.extract_comp != comp) {
                return false;
            }
        }
    }
    ASSERT(out.op != Opcode::Void);
    return true;
}

InstList PhiScc::SccUses() const {
    InstList users;
    for (const Inst* const phi : phis) {
        for (const IR::Use& use : phi->Uses()) {
            if (use.user->GetOpcode() == Opcode::Phi && !Contains(use.user)) {
                users.push_back(use.user);
            }
        }
    }
    return users;
}

// Call only after HasCommonOp has returned true for `op`: the code relies on each operand that is
// not a phi being an instruction whose first argument can take its place. Membership of the
// component does not change.
void PhiScc::FoldCommonOp(const CommonOp& op) {
    const IR::Type new_type = IR::ArgTypeOf(op.op, 0);
    for (Inst* const phi : phis) {
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value arg = phi->Arg(i);
            if (!arg.IsPhi()) {
                phi->SetArg(i, arg.Inst()->Arg(0));
            }
        }
        phi->SetRegTag(IR::RegTag{});
        // The phi now carries the operand of the operation rather than its result, so its type has
        // to follow.
        phi->SetFlags(new_type);

        // Creating the replacement adds a use of the phi; the outside users are known before.
        const IR::UseList uses = phi->Uses();
        Inst* replacement = nullptr;
        for (const IR::Use& use : uses) {
            if (Contains(use.user)) {
                continue;
            }
            // Created at the first outside user, so a phi read only inside its component gets no
            // instance, and one with many outside users gets a single shared one.
            if (replacement == nullptr) {
                IR::Block& block = *phi->GetParent();
                const Value self{phi};
                // Inserting directly behind the phis keeps them together at the head of the block.
                // It also puts the instance of a later round ahead of the one from an earlier
                // round, which by then reads it.
                const auto it = IsExtract(op.op)
                                    ? block.PrependNewInst(FirstNonPhi(block), op.op,
                                                           {self, IR::IREmitter::Imm32(op.extract_comp)})
                                    : block.PrependNewInst(FirstNonPhi(block), op.op, {self});
                replacement = &*it;
            }
            use.user->SetArg(use.operand, Value{replacement});
        }
    }
}

// Outside instructions, phis or not, enter only as 0, without their identity. Redirecting an
// operand from one outside phi to another therefore leaves the hash valid, and DeduplicateSccs can
// keep its groups while it merges. Block addresses are mixed in, so the value means nothing
// outside this process.
void PhiScc::ComputeStructureHash(const PhiPositions& positions) {
    u64 h = phis.size() + Golden;
    for (const Inst* const phi : phis) {
        h = Combine(h, reinterpret_cast<u64>(phi->GetParent()));
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value arg = phi->Arg(i);
            const Inst* const def = arg.TryInst();
            h = Combine(h, def != nullptr ? 0 : 1);
            if (def == nullptr) {
                h = Combine(h, arg.Hash());
            } else if (def->GetOpcode() != Opcode::Phi) {
                h = Combine(h, 0);
            } else if (Contains(def)) {
                h = Combine(h, 1);
                // The position stands in for the phi itself, so two separate loops of the same
                // shape hash alike: a phi at position 0 that reads itself adds 0 in both.
                h = Combine(h, positions.at(def));
            } else {
                h = Combine(h, 0);
            }
        }
    }
    hash = h;
}

// Members are paired by their place in `phis`. Components that match only under another pairing
// count as different and stay unmerged.
bool PhiScc::IsSameAs(const PhiScc& other, const PhiPositions& positions) const {
    if (phis.size() != other.phis.size()) {
        return false;
    }
    // Components of one structure hash often differ only in an outside instruction: everything
    // but the positions inside the components is compared first, without map lookups.
    for (std::size_t k = 0; k < phis.size(); ++k) {
        const Inst* const a = phis[k];
        const Inst* const b = other.phis[k];
        if (a->GetParent() != b->GetParent() || a->NumArgs() != b->NumArgs()) {
            return false;
        }
        for (std::size_t i = 0; i < a->NumArgs(); ++i) {
            const Value x = a->Arg(i);
            const Value y = b->Arg(i);
            const Inst* const xi = x.TryInst();
            const Inst* const yi = y.TryInst();
            if ((xi == nullptr) != (yi == nullptr)) {
                return false;
            }
            if (xi == nullptr) {
                // Equal hashes alone could join two different immediates.
                if (x.Hash() != y.Hash() || !SameValue(x, y)) {
                    return false;
                }
            } else if (xi->GetOpcode() != yi->GetOpcode()) {
                return false;
            } else if (xi->GetOpcode() != Opcode::Phi) {
                if (xi != yi) {
                    return false;
                }
            } else if (xi->Type() != yi->Type() || Contains(xi) != other.Contains(yi)) {
                return false;
            }
        }
    }
    // The first loop has shown that operand counts and kinds agree, so `yi` is a phi whenever `xi`
    // is one, and both can be looked up.
    for (std::size_t k = 0; k < phis.size(); ++k) {
        const Inst* const a = phis[k];
        const Inst* const b = other.phis[k];
        for (std::size_t i = 0; i < a->NumArgs(); ++i) {
            const Inst* const xi = a->Arg(i).TryInst();
            const Inst* const yi = b->Arg(i).TryInst();
            if (xi == nullptr || xi->GetOpcode() != Opcode::Phi) {
                continue;
            }
            // Inside the components the operands must sit at the same position; outside they must
            // be the very same phi.
            if (Contains(xi) ? positions.at(xi) != positions.at(yi) : xi != yi) {
                return false;
            }
        }
    }
    return true;
}

PhiSccFinder::PhiSccFinder(std::span<Inst* const> phis) {
    nodes.reserve(phis.size());
    positions.reserve(phis.size());
    for (Inst* const phi : phis) {
        // The look-up adds an unvisited entry for a phi not seen before. Phis already reached from
        // an earlier root are passed over.
        if (nodes[phi].index == ~u32{0}) {
            StrongConnect(phi);
        }
    }
    for (std::size_t i = 0; i < sccs.size(); ++i) {
        const InstList& members = sccs[i].phis;
        for (std::size_t k = 0; k < members.size(); ++k) {
            members[k]->SetSccIndex(static_cast<u32>(i));
            positions[members[k]] = static_cast<u32>(k);
        }
    }
}

// The returned reference is good only until the map next grows.
PhiSccFinder::NodeInfo& PhiSccFinder::Visit(Inst* phi) {
    NodeInfo& node = nodes[phi];
    node.index = node.lowlink = index_counter++;
    node.on_stack = true;
    stack.push_back(phi);
    return node;
}

// For p0 = phi(a, p1) and p1 = phi(p0, b), p0 gets index 0 and p1 index 1. p1 finds p0 on the
// stack and lowers its lowlink to 0, so it does not close a component. Back at p0, lowlink and
// index are both 0, and popping gives `phis` = {p1, p0}, at positions 0 and 1.
void PhiSccFinder::StrongConnect(Inst* root) {
    struct Frame {
        Inst* phi;
        std::size_t arg_idx;
    };
    SmallVector<Frame, 8> frames;
    Visit(root);
    frames.push_back({root, 0});
    while (!frames.empty()) {
        Inst* const phi = frames.back().phi;
        bool descended = false;
        while (frames.back().arg_idx < phi->NumArgs()) {
            Inst* const w = phi->Arg(frames.back().arg_idx).TryInst();
            if (w != nullptr && w->GetOpcode() == Opcode::Phi) {
                // Looked up afresh each time: visiting may grow the map.
                const NodeInfo next = nodes[w];
                if (next.index == ~u32{0}) {
                    // Advanced before the push, while back() is still this phi's frame, so that
                    // the search resumes with the next operand.
                    ++frames.back().arg_idx;
                    Visit(w);
                    frames.push_back({w, 0});
                    descended = true;
                    break;
                }
                // A visited phi that has left the stack belongs to a closed component and must not
                // lower this lowlink, or separate components would be joined.
                if (next.on_stack) {
                    NodeInfo& node = nodes[phi];
                    node.lowlink = std::min(node.lowlink, next.index);
                }
            }
            ++frames.back().arg_idx;
        }
        if (descended) {
            continue;
        }
        const NodeInfo node = nodes[phi];
        if (node.lowlink == node.index) {
            PhiScc& scc = sccs.emplace_back();
            Inst* member = nullptr;
            do {
                member = stack.back();
                stack.pop_back();
                nodes[member].on_stack = false;
                scc.phis.push_back(member);
            } while (member != phi);
        }
        frames.pop_back();
        // If the child closed its own component, its lowlink is its index, which is higher than
        // the parent's, and the minimum changes nothing.
        if (!frames.empty()) {
            NodeInfo& parent = nodes[frames.back().phi];
            parent.lowlink = std::min(parent.lowlink, node.lowlink);
        }
    }
}

bool DeduplicateSccs(std::vector<PhiScc>& sccs, const PhiPositions& positions, GroupOrder order) {
    bool merged = false;
    struct SccGroup {
        SmallVector<u32, 4> sccs;
        bool queued = false;
    };
    absl::flat_hash_map<u64, SccGroup> groups;
    for (std::size_t i = 0; i < sccs.size(); ++i) {
        sccs[i].ComputeStructureHash(positions);
        groups[sccs[i].hash].sccs.push_back(static_cast<u32>(i));
    }
    // No group is added from here on, so the pointers stay valid.
    std::vector<SccGroup*> queue;
    for (auto& [hash, group] : groups) {
        if (group.sccs.size() >= 2) {
            group.queued = true;
            queue.push_back(&group);
        }
    }
    if (order == GroupOrder::Reversed) {
        std::ranges::reverse(queue);
    }
    // Merging can make the readers equal in turn. If B1 reads A1 and B2 reads A2, the two B's
    // differ at first; once A2 is merged into A1 both read A1, and their group must be compared
    // again.
    const auto requeue = [&](const Inst* phi) {
        SccGroup& group = groups.at(sccs[phi->GetSccIndex()].hash);
        if (!group.queued && group.sccs.size() >= 2) {
            group.queued = true;
            queue.push_back(&group);
        }
    };
    while (!queue.empty()) {
        SccGroup& group = *queue.back();
        queue.pop_back();
        // Cleared before the comparisons, so that a merge made here can queue this same group
        // again.
        group.queued = false;
        // Indices were added in ascending order, so the component with the lowest index is the one
        // kept.
        for (std::size_t bi = 0; bi < group.sccs.size(); ++bi) {
            const PhiScc& base = sccs[group.sccs[bi]];
            if (base.dead) {
                continue;
            }
            for (std::size_t oi = bi + 1; oi < group.sccs.size(); ++oi) {
                PhiScc& other = sccs[group.sccs[oi]];
                if (other.dead || !base.IsSameAs(other, positions)) {
                    continue;
                }
                // Each block of a redirected user is deduplicated once, after the whole merge:
                // the same outcome as after every use, without rescanning a block per use.
                SmallVector<IR::Block*, 4> touched;
                for (std::size_t k = 0; k < other.phis.size(); ++k) {
                    Inst* const kept = base.phis[k];
                    const IR::UseList uses = other.phis[k]->Uses();
                    for (const IR::Use& use : uses) {
                        Inst* const user = use.user;
                        // Uses among the merged component's own phis stay, so these phis may go on
                        // reading each other with no reader outside.
                        if (other.Contains(user) || user->GetOpcode() == Opcode::Void) {
                            continue;
                        }
                        user->SetArg(use.operand, Value{kept});
                        if (user->GetOpcode() == Opcode::Phi) {
                            requeue(user);
                        } else if (std::ranges::find(touched, user->GetParent()) == touched.end()) {
                            touched.push_back(user->GetParent());
                        }
                    }
                }
                // Redirected instructions can now repeat one another: with q replaced by p, an
                // addition of q and 1 equals an addition of p and 1 in the same block.
                for (IR::Block* const block : touched) {
                    DeduplicateBlockInsts(*block);
                }
                other.dead = true;
                merged = true;
            }
        }
    }
    return merged;
}

bool PhiSimplificationPass(IR::Program& program, GroupOrder order) {
    std::vector<Inst*> phis;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::Phi) {
                // Phis lead their block, so the first other instruction ends the search.
                break;
            }
            phis.push_back(&inst);
        }
    }
    if (phis.empty()) {
        return false;
    }
    PhiSccFinder finder{phis};
    std::vector<PhiScc>& sccs = finder.Sccs();

    bool changed = false;
    std::vector<u32> worklist(sccs.size());
    for (u32 i = 0; i < sccs.size(); ++i) {
        worklist[i] = i;
        sccs[i].queued = true;
    }
    // Taken from the back, components are first visited before those they read from. A fold
    // further down can give them a common operation afterwards, which is why readers are queued
    // again below.
    while (!worklist.empty()) {
        PhiScc& scc = sccs[worklist.back()];
        worklist.pop_back();
        scc.queued = false;
        CommonOp op;
        if (!scc.HasCommonOp(op)) {
            continue;
        }
        // Collected before folding, which points these phis at the new instance and so drops them
        // from the use lists.
        const InstList users = scc.SccUses();
        // Each round strips one operation from a chain. When the incoming values are f(g(a)) and
        // f(g(b)), the first round leaves g(a) and g(b) in the phi and the second leaves a and b.
        do {
            scc.FoldCommonOp(op);
            changed = true;
        } while (scc.HasCommonOp(op));
        for (const Inst* const user : users) {
            const u32 index = user->GetSccIndex();
            if (!sccs[index].queued) {
                sccs[index].queued = true;
                worklist.push_back(index);
            }
        }
    }

    // The merge stands on the left so that it also runs when a fold has already changed the
    // program. It has to follow the folds, as the hashes are taken from the operands they leave.
    return DeduplicateSccs(sccs, finder.Positions(), order) || changed;
}

bool PhiSimplificationPass(IR::Program& program) {
    return PhiSimplificationPass(program, GroupOrder::HashMap);
}

} // namespace Shader::Optimization
