/*
 * Walks the block graph with an explicit stack, so nesting depth costs heap memory, not call
 * stack.
 */
#include "shader_recompiler/ir/post_order.h"

#include <boost/container/flat_set.hpp>
#include <boost/container/small_vector.hpp>

namespace Shader::IR {

BlockList PostOrder(Block* entry) {
    boost::container::small_vector<Block*, 16> block_stack;
    boost::container::flat_set<Block*> visited;
    BlockList post_order_blocks;

    visited.insert(entry);
    block_stack.push_back(entry);

    while (!block_stack.empty()) {
        Block* const block = block_stack.back();
        block_stack.pop_back();

        bool pushed_successor = false;
        for (Block* const successor : block->ImmSuccessors()) {
            // Marking on discovery skips back edges and second paths. The block returns beneath
            // its successor and is rescanned once that is finished: edges A to B and A to C give
            // B, C, A.
            if (visited.insert(successor).second) {
                block_stack.push_back(block);
                block_stack.push_back(successor);
                pushed_successor = true;
                break;
            }
        }
        if (!pushed_successor) {
            block->po_index = static_cast<u32>(post_order_blocks.size());
            post_order_blocks.push_back(block);
        }
    }
    return post_order_blocks;
}

} // namespace Shader::IR
