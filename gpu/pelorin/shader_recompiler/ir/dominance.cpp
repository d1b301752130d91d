#include "shader_recompiler/ir/dominance.h"

namespace Shader::IR {

namespace {

/// The nearest common dominator of two blocks whose dominator chains are known, found by walking
/// up whichever stands earlier in the post order.
Block* Intersect(Block* candidate, Block* predecessor) {
    while (candidate != predecessor) {
        while (candidate->po_index < predecessor->po_index) {
            candidate = candidate->immediate_dominator;
        }
        while (predecessor->po_index < candidate->po_index) {
            predecessor = predecessor->immediate_dominator;
        }
    }
    return candidate;
}

} // namespace

void ComputeDominators(std::span<Block* const> post_order) {
    Block* const entry = post_order.back();
    entry->immediate_dominator = entry;
    if (post_order.size() == 1) {
        return;
    }
    // Iterate in reverse post order without the entry until nothing changes.
    bool changed = true;
    while (changed) {
        changed = false;
        for (std::size_t i = post_order.size() - 1; i-- > 0;) {
            Block* const block = post_order[i];
            Block* new_idom = nullptr;
            for (Block* const predecessor : block->imm_predecessors) {
                // Not visited yet, or not reachable from the entry.
                if (predecessor->immediate_dominator == nullptr) {
                    continue;
                }
                new_idom = new_idom == nullptr ? predecessor : Intersect(new_idom, predecessor);
            }
            if (new_idom != block->immediate_dominator) {
                block->immediate_dominator = new_idom;
                changed = true;
            }
        }
    }
}

void ComputeDominanceFrontiers(std::span<Block* const> post_order) {
    for (Block* const block : post_order) {
        if (block->imm_predecessors.size() < 2) {
            continue;
        }
        for (Block* const predecessor : block->imm_predecessors) {
            // A predecessor the entry cannot reach has no dominator chain to walk up.
            if (predecessor->immediate_dominator == nullptr) {
                continue;
            }
            for (Block* runner = predecessor; runner != block->immediate_dominator;
                 runner = runner->immediate_dominator) {
                runner->dominance_frontiers.push_back(block);
            }
        }
    }
}

} // namespace Shader::IR
