// The IR validator on hand-made programs, each breaking one invariant: it names the break, and a
// failing check after a step names the step and prints the program.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "ir_test_util.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/verifier.h"

namespace Shader::IR::Test {
namespace verifier_test {

/// A diamond: $0 branches to $1 and $2, which meet at $3; $1 defines a value, $3 merges it with a
/// phi and returns it through an attribute write.
struct Diamond {
    // The order of the calls matters. $3 gets its predecessors in the order the branches are
    // added, $1 then $2, and the phi's operands must follow it. The post order is computed last
    // because it depends on the finished edges.
    Diamond() {
        for (int i = 0; i < 4; ++i) {
            program.blocks.push_back(NewBlock());
        }
        B(0)->AddBranch(B(1));
        B(0)->AddBranch(B(2));
        B(1)->AddBranch(B(3));
        B(2)->AddBranch(B(3));
        // Defined in $0, which dominates the other blocks, so it is valid as the phi's operand for
        // the edge from $2. The value left exists only on the path through $1.
        entry_value = B(0)->AppendNewInst(Opcode::GetUserData, {Value{ScalarReg::S0}});
        left = B(1)->AppendNewInst(Opcode::IAdd32, {Value{entry_value}, Value{u32{1}}});
        phi = &*B(3)->PrependNewInst(B(3)->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
        phi->AddPhiOperand(B(1), Value{left});
        phi->AddPhiOperand(B(2), Value{entry_value});
        B(3)->AppendNewInst(Opcode::SetAttribute, {Value{Attribute::Param0}, Value{phi}, Value{u32{0}}});
        program.post_order_blocks = PostOrder(B(0));
    }

    Block* B(int index) const {
        return program.blocks.at(index);
    }

    // Does not add the block to program.blocks, so a case can also use it to make a block that the
    // program does not know.
    Block* NewBlock() {
        return pools.block_pool.Create(pools.inst_pool);
    }

    // Declared before program so that it is destroyed after it; the program's block list holds
    // plain pointers into these pools.
    Pools pools;
    Program program;
    Inst* entry_value;
    Inst* left;
    Inst* phi;
};

TEST(Verifier, AnIntactProgramPassesAndKeepsItsBlocksAsTheyWere) {
    Diamond d;
    // Both optional checks are switched on, so the unmodified diamond has to pass the strictest
    // form used in these tests.
    EXPECT_EQ(FindInvariantBreak(d.program, {.ssa = true, .no_register_access = true}), std::nullopt);
    // The dominance check leaves no dominator behind: SSA repair needs them unset.
    for (const Block* block : d.program.blocks) {
        EXPECT_EQ(block->immediate_dominator, nullptr);
    }
}

TEST(Verifier, EachBrokenInvariantIsNamed) {
    // One row of the table: the edit that damages an intact diamond, the checks to enable and the
    // exact message expected.
    struct Case {
        const char* what;
        std::function<void(Diamond&)> breaks;
        VerifyOptions options;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a use before its definition",
         [](Diamond& d) {
             // Inserted ahead of left in the same block, so the definition comes after its use.
             d.B(1)->PrependNewInst(d.B(1)->begin(), Opcode::INeg32, {Value{d.left}});
         },
         {}, "INeg32 uses IAdd32 before its definition"},
        {"a phi after another instruction",
         [](Diamond& d) {
             // It goes in after the attribute write. Its two operands are complete and in order,
             // so its position is the only thing wrong.
             Inst* late = &*d.B(3)->PrependNewInst(d.B(3)->end(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
             late->AddPhiOperand(d.B(1), Value{u32{0}});
             late->AddPhiOperand(d.B(2), Value{u32{1}});
         },
         {}, "a phi after other instructions"},
        {"a phi missing an operand",
         [](Diamond& d) {
             // Placed at the front, where a phi may stand, so that only the missing operand for $2
             // can be reported.
             Inst* short_phi = &*d.B(3)->PrependNewInst(d.B(3)->begin(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
             short_phi->AddPhiOperand(d.B(1), Value{u32{0}});
         },
         {}, "a phi with 1 operands in a block of 2 predecessors"},
        {"phi operands out of predecessor order",
         [](Diamond& d) {
             // The predecessors of $3 are $1 and $2, but operand 0 names $2, so the mismatch
             // already shows at index 0.
             Inst* swapped = &*d.B(3)->PrependNewInst(d.B(3)->begin(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
             swapped->AddPhiOperand(d.B(2), Value{u32{0}});
             swapped->AddPhiOperand(d.B(1), Value{u32{1}});
         },
         {}, "phi operand 0 not in predecessor order"},
        {"a use of a Void instruction", [](Diamond& d) { d.entry_value->ReplaceOpcode(Opcode::Void); }, {},
         "Phi uses a Void instruction"},
        {"a use of an instruction outside the program",
         [](Diamond& d) {
             // The new block never enters program.blocks, while SetArg keeps the use lists
             // consistent, so only the origin of the value is wrong.
             Inst* stray = d.NewBlock()->AppendNewInst(Opcode::GetVccHi, {});
             d.left->SetArg(1, Value{stray});
         },
         {}, "IAdd32 uses GetVccHi from outside the program"},
        {"a use its definition does not dominate",
         [](Diamond& d) {
             // Inserted right behind the phi. $3 can be reached through $2 without passing $1, so
             // left does not dominate this use.
             d.B(3)->PrependNewInst(std::next(d.B(3)->begin()), Opcode::INeg32, {Value{d.left}});
         },
         {.ssa = true}, "INeg32 uses IAdd32 not dominated by it"},
        {"a phi operand its definition does not dominate", [](Diamond& d) { d.phi->SetArg(1, Value{d.left}); },
         {.ssa = true}, "phi operand 1 (IAdd32) not dominated by its definition"},
        {"a register read in SSA form",
         [](Diamond& d) { d.B(2)->AppendNewInst(Opcode::GetScalarRegister, {Value{ScalarReg::S3}}); },
         {.ssa = true, .no_register_access = true}, "GetScalarRegister left"},
        {"an edge without its way back", [](Diamond& d) { d.B(2)->imm_successors.push_back(d.B(1)); }, {},
         "an edge its successor does not list among its predecessors"},
        {"a stale post order",
         [](Diamond& d) { std::swap(d.program.post_order_blocks[0], d.program.post_order_blocks[1]); }, {},
         "block 0 of the post order has the post-order index 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Diamond d;
        // The same options must pass before the edit, which shows that the break reported
        // afterwards comes from the edit.
        ASSERT_EQ(FindInvariantBreak(d.program, c.options), std::nullopt);
        c.breaks(d);
        EXPECT_EQ(FindInvariantBreak(d.program, c.options), c.message);
    }
    // Dominance is a question of SSA form only: before it, a value may reach a block unchecked.
    Diamond d;
    // The same edit as in the dominance case, but with default options, where it has to pass.
    d.B(3)->PrependNewInst(std::next(d.B(3)->begin()), Opcode::INeg32, {Value{d.left}});
    EXPECT_EQ(FindInvariantBreak(d.program), std::nullopt);
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST(VerifierDeathTest, AFailedCheckNamesTheStepAndPrintsTheProgram) {
    // The diamond is built inside the lambda, so it is created, broken and checked in the child
    // process that EXPECT_EXIT starts.
    const auto check = [] {
        Diamond d;
        d.B(1)->PrependNewInst(d.B(1)->begin(), Opcode::INeg32, {Value{d.left}});
        VerifyAfter("ConstantPropagationPass", d.program, {});
    };
    // Expects exit code 23 as well as the text. The (.|\n)* parts skip any number of lines, so the
    // dump must show Block $1 and, somewhere after it, the INeg32.
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(23),
                "IR check failed after ConstantPropagationPass: INeg32 uses IAdd32 before its definition\n"
                "(.|\n)*Block \\$1(.|\n)*INeg32");
}

} // namespace verifier_test
} // namespace Shader::IR::Test
