// Helpers shared by the IR tests: a pool-backed block factory, address-free dumps and a checker of
// the use-list invariant.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"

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
    std::map<const Inst*, std::vector<std::pair<const Inst*, u32>>> expected;
    std::vector<const Inst*> all;
    for (Block* block : blocks) {
        for (const Inst& inst : *block) {
            all.push_back(&inst);
            for (std::size_t slot = 0; slot < inst.NumArgs(); ++slot) {
                if (const Inst* def = inst.Arg(slot).TryInst()) {
                    expected[def].emplace_back(&inst, static_cast<u32>(slot));
                }
            }
        }
    }
    for (const Inst* inst : all) {
        std::vector<std::pair<const Inst*, u32>> actual;
        for (const Use& use : inst->Uses()) {
            actual.emplace_back(use.user, use.operand);
        }
        auto want = expected[inst];
        std::sort(actual.begin(), actual.end());
        std::sort(want.begin(), want.end());
        if (actual != want) {
            return ::testing::AssertionFailure()
                   << NameOf(inst->GetOpcode()) << " has " << actual.size() << " use entries, expected "
                   << want.size();
        }
        if (inst->UseCount() != actual.size()) {
            return ::testing::AssertionFailure() << "use count differs from the use list";
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace Shader::IR::Test
