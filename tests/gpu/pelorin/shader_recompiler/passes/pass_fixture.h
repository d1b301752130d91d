// A program built by hand for the pass tests: blocks from the pools, edges in call order, and the
// address-free dump the goldens compare.
#pragma once

#include <initializer_list>
#include <string>

#include "ir_verifier.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/post_order.h"

namespace Shader::IR::Test {

class PassFixture : public ::testing::Test {
protected:
    /// `count` new blocks, appended to the program in order.
    void MakeBlocks(int count) {
        for (int i = 0; i < count; ++i) {
            program.blocks.push_back(pools.block_pool.Create(pools.inst_pool));
        }
    }

    Block* B(int index) const {
        return program.blocks.at(index);
    }

    IREmitter At(int index) const {
        return IREmitter{*B(index)};
    }

    /// Edges from block `from` to each of `to`, in order.
    void Link(int from, std::initializer_list<int> to) {
        for (const int target : to) {
            B(from)->AddBranch(B(target));
        }
    }

    /// The post order from block 0, as the driver computes it.
    void Finish() {
        program.post_order_blocks = PostOrder(B(0));
    }

    std::string Dump() const {
        return StripAddresses(DumpProgram(program));
    }

    Pools pools;
    Program program;
};

} // namespace Shader::IR::Test
