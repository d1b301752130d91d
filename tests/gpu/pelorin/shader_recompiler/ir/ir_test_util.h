// Helpers shared by the IR tests: a pool-backed block factory, address-free dumps and a checker of
// the use-list invariant.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/verifier.h"

namespace Shader::IR {

// Readable opcode names in test failures.
inline void PrintTo(Opcode op, std::ostream* os) {
    *os << NameOf(op);
}

} // namespace Shader::IR

namespace Shader::IR::Test {

class IrFixture : public ::testing::Test {
protected:
    Block* NewBlock() {
        return pools.block_pool.Create(pools.inst_pool);
    }

    Pools pools;
};

/// The dump without the per-line instruction addresses, which differ from run to run.
inline std::string StripAddresses(const std::string& dump) {
    static const std::regex address{R"(\[[0-9a-f]{16}\] )"};
    return std::regex_replace(dump, address, "");
}

/// Every instruction-result argument of every instruction in `blocks` appears exactly once in
/// the referenced instruction's use list, and the use lists hold nothing else.
inline ::testing::AssertionResult UseListsAreExact(const std::vector<Block*>& blocks) {
    if (const auto broken = FindUseListBreak(blocks)) {
        return ::testing::AssertionFailure() << *broken;
    }
    return ::testing::AssertionSuccess();
}

} // namespace Shader::IR::Test
