/*
 * Checks a program's IR for structural damage and reports the first break found as text, or
 * nothing when all checks pass. FindInvariantBreak compares use lists with arguments first, then
 * block edges and post-order numbering, and last phis and the order of definitions and uses; the
 * later steps rely on a position table built in between. VerifyAfter turns a reported break into a
 * failed assertion that names the step just run. Fingerprint is separate: it hashes the program's
 * structure, so that two calls can show whether something changed in between.
 */
#include "shader_recompiler/ir/verifier.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/hash.h"
#include "shader_recompiler/ir/dominance.h"
#include "shim/common/assert.h"

namespace Shader::IR {

namespace {

/// Immediate dominators of a program's post order, computed without leaving a trace: the blocks'
/// own fields are restored on destruction.
class Dominators {
public:
    // Only a view of the post order is kept, so the list must outlive this object and keep its
    // order and length: the destructor puts the saved links back by index.
    explicit Dominators(std::span<Block* const> post_order_) : post_order{post_order_} {
        saved.reserve(post_order.size());
        for (Block* const block : post_order) {
            saved.push_back(block->immediate_dominator);
            // With the old link cleared, a block that gets no dominator ends the climb in
            // Dominates instead of leading it along a link from an earlier computation.
            block->immediate_dominator = nullptr;
        }
        if (!post_order.empty()) {
            ComputeDominators(post_order);
        }
    }
    ~Dominators() {
        for (std::size_t i = 0; i < post_order.size(); ++i) {
            post_order[i]->immediate_dominator = saved[i];
        }
    }
    // A copy would restore the fields a second time, and the first of the two to go would take the
    // computed links away from the other.
    Dominators(const Dominators&) = delete;
    Dominators& operator=(const Dominators&) = delete;

    /// Whether every path from the entry to `use` passes `def`.
    static bool Dominates(const Block* def, const Block* use) {
        // Climbs the immediate-dominator links from `use`, so a block dominates itself. The links
        // live in the blocks, hence the result is meaningful only while a Dominators object for
        // them exists.
        for (const Block* block = use; block != nullptr; block = block->immediate_dominator) {
            if (block == def) {
                return true;
            }
            // A root may be its own immediate dominator; without this stop the climb would not
            // end. It comes after the comparison, so the root itself can still match.
            if (block->immediate_dominator == block) {
                return false;
            }
        }
        return false;
    }

private:
    std::span<Block* const> post_order;
    std::vector<Block*> saved;
};

} // namespace

bool IsRegisterRead(Opcode op) {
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

// Rebuilds from the arguments what each use list should hold and compares the two. An instruction
// reading one value in slots 0 and 1 must appear there twice, once per slot.
std::optional<std::string> FindUseListBreak(std::span<Block* const> blocks) {
    std::unordered_map<const Inst*, std::vector<std::pair<const Inst*, u32>>> expected;
    std::vector<const Inst*> all;
    for (const Block* const block : blocks) {
        for (const Inst& inst : *block) {
            all.push_back(&inst);
            for (std::size_t slot = 0; slot < inst.NumArgs(); ++slot) {
                if (const Inst* const def = inst.Arg(slot).TryInst()) {
                    expected[def].emplace_back(&inst, static_cast<u32>(slot));
                }
            }
        }
    }
    std::vector<std::pair<const Inst*, u32>> actual;
    for (const Inst* const inst : all) {
        actual.clear();
        for (const Use& use : inst->Uses()) {
            actual.emplace_back(use.user, use.operand);
        }
        // Indexing creates an empty list for an instruction nobody reads, so leftover use entries
        // on it are caught too.
        auto& want = expected[inst];
        // Use lists run newest first while `want` follows the walk over the blocks; sorting both
        // leaves only real differences.
        std::sort(actual.begin(), actual.end());
        std::sort(want.begin(), want.end());
        // The entries may differ while their numbers agree, for example one entry each but for
        // different slots, so the message can show two equal counts.
        if (actual != want) {
            return fmt::format("{} has {} use entries, its users hold {}", inst->GetOpcode(), actual.size(),
                               want.size());
        }
        if (inst->UseCount() != actual.size()) {
            return fmt::format("{} counts {} uses and lists {}", inst->GetOpcode(), inst->UseCount(), actual.size());
        }
    }
    return std::nullopt;
}

std::optional<std::string> FindInvariantBreak(const Program& program, VerifyOptions options) {
    const BlockList& blocks = program.post_order_blocks.empty() ? program.blocks : program.post_order_blocks;
    if (auto broken = FindUseListBreak(blocks)) {
        return broken;
    }
    // Filled for all blocks before any argument is checked, because in post order a user's block
    // often comes before the block of its definition.
    std::unordered_map<const Inst*, std::pair<const Block*, std::size_t>> position;
    for (const Block* const block : blocks) {
        std::size_t index = 0;
        for (const Inst& inst : *block) {
            position[&inst] = {block, index++};
        }
        for (const Block* const successor : block->ImmSuccessors()) {
            const auto back = successor->ImmPredecessors();
            if (std::find(back.begin(), back.end(), block) == back.end()) {
                return std::string{"an edge its successor does not list among its predecessors"};
            }
        }
    }
    for (std::size_t i = 0; i < program.post_order_blocks.size(); ++i) {
        if (program.post_order_blocks[i]->po_index != i) {
            return fmt::format("block {} of the post order has the post-order index {}", i,
                               program.post_order_blocks[i]->po_index);
        }
    }
    const bool check_dominance = options.ssa && !program.post_order_blocks.empty();
    // Lives until the function returns, so the blocks' links are restored on the early returns as
    // well. Meanwhile they are overwritten although `program` is const: no other thread may use
    // them. An empty span touches nothing.
    const Dominators dominators{check_dominance ? std::span<Block* const>{program.post_order_blocks}
                                                : std::span<Block* const>{}};
    for (const Block* const block : blocks) {
        bool in_phis = true;
        std::size_t index = 0;
        for (const Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::Phi) {
                if (!in_phis) {
                    return std::string{"a phi after other instructions"};
                }
                const auto predecessors = block->ImmPredecessors();
                if (inst.NumArgs() != predecessors.size()) {
                    return fmt::format("a phi with {} operands in a block of {} predecessors", inst.NumArgs(),
                                       predecessors.size());
                }
                for (std::size_t i = 0; i < predecessors.size(); ++i) {
                    if (inst.PhiBlock(i) != predecessors[i]) {
                        return fmt::format("phi operand {} not in predecessor order", i);
                    }
                }
            } else if (op != Opcode::Void) {
                // A Void does not end the run of phis, since Invalidate leaves one in place of a
                // removed phi.
                in_phis = false;
            }
            if (options.no_register_access && IsRegisterRead(op)) {
                return fmt::format("{} left", op);
            }
            for (std::size_t slot = 0; slot < inst.NumArgs(); ++slot) {
                const Inst* const def = inst.Arg(slot).TryInst();
                if (def == nullptr) {
                    continue;
                }
                // Tested before the position lookup, so an invalidated instruction already taken
                // out of its block is still reported as Void.
                if (def->GetOpcode() == Opcode::Void) {
                    return fmt::format("{} uses a Void instruction", op);
                }
                const auto found = position.find(def);
                if (found == position.end()) {
                    return fmt::format("{} uses {} from outside the program", op, def->GetOpcode());
                }
                const auto [def_block, def_index] = found->second;
                // A phi reads its operand at the end of the matching predecessor, not at its own
                // place. In a block that loops to itself, a phi at index 0 may thus read an add at
                // index 3, which is why the order check below is skipped.
                if (op == Opcode::Phi) {
                    if (check_dominance && !Dominators::Dominates(def_block, inst.PhiBlock(slot))) {
                        return fmt::format("phi operand {} ({}) not dominated by its definition", slot,
                                           def->GetOpcode());
                    }
                    continue;
                }
                // Equality counts as a break as well: an instruction at index 2 may read index 1,
                // but neither 3 nor itself.
                if (def_block == block && def_index >= index) {
                    return fmt::format("{} uses {} before its definition", op, def->GetOpcode());
                }
                if (check_dominance && !Dominators::Dominates(def_block, block)) {
                    return fmt::format("{} uses {} not dominated by it", op, def->GetOpcode());
                }
            }
            // Counts phis and Voids too, to stay in step with the indices stored in `position`.
            ++index;
        }
    }
    return std::nullopt;
}

void VerifyAfter(std::string_view step, const Program& program, VerifyOptions options) {
    if (const auto broken = FindInvariantBreak(program, options)) {
        // The dump is built only once a break is known, so a passing check does not pay for it.
        ASSERT_MSG(false, "IR check failed after {}: {}\n{}", step, *broken, DumpProgram(program));
    }
}

// Addresses of blocks and instructions go into the hash, so results compare only within one
// process and for the same program object; an identical copy hashes differently. Use lists, marks
// and register tags are left out, so changing those alone goes unnoticed.
u64 Fingerprint(const Program& program) {
    u64 hash = program.blocks.size();
    const auto mix = [&hash](u64 value) { hash = HashCombine(hash, value); };
    for (const Block* const block : program.blocks) {
        mix(reinterpret_cast<std::uintptr_t>(block));
        for (const Block* const successor : block->ImmSuccessors()) {
            mix(reinterpret_cast<std::uintptr_t>(successor));
        }
        for (const Inst& inst : *block) {
            mix(reinterpret_cast<std::uintptr_t>(&inst));
            mix(static_cast<u64>(inst.GetOpcode()));
            mix(inst.Flags<u64>());
            for (std::size_t slot = 0; slot < inst.NumArgs(); ++slot) {
                const Value arg = inst.Arg(slot);
                // The type is mixed in because payloads alone are ambiguous: a U32 0 and an F32
                // +0.0 are both all zero bits.
                mix(static_cast<u64>(arg.Type()));
                mix(arg.IsImmediate() ? arg.RawPayload() : reinterpret_cast<std::uintptr_t>(arg.TryInst()));
                if (inst.GetOpcode() == Opcode::Phi) {
                    // Tells apart phis that have the same values but take them from different
                    // predecessors.
                    mix(reinterpret_cast<std::uintptr_t>(inst.PhiBlock(slot)));
                }
            }
        }
    }
    return hash;
}

} // namespace Shader::IR
