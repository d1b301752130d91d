/*
 * Checks the one-line text that DumpASLNode gives for structured control flow nodes, and that it
 * shares its numbering with the program dump. The fixture builds blocks and two conditions, then
 * fills the block and instruction maps that the tests pass on through Line. Nodes are filled in by
 * hand, so no structuring pass runs. The expected strings depend on the order in which SetUp emits
 * and numbers things.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ir_test_util.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Test {
namespace abstract_syntax_list_test {

using Node = AbstractSyntaxNode;

class AslDump : public IrFixture {
protected:
    void SetUp() override {
        // Blocks take 0 to 6, which leaves the shared counter at 7 for the instructions.
        for (int i = 0; i < 7; ++i) {
            program.blocks.push_back(NewBlock());
        }
        // Conditions in blocks 1 and 3, so their numbers depend on the dump's running count.
        IREmitter first{*program.blocks[1]};
        first.Prologue();
        cond_a = first.GetScc();
        IREmitter second{*program.blocks[3]};
        cond_b = second.LogicalNot(second.GetExec());
        // The program dump's numbering: blocks by position, instructions as the dump meets them.
        std::size_t index = 0;
        for (const Block* block : program.blocks) {
            block_to_index.emplace(block, index++);
        }
        // Called for its side effects: it fills inst_to_index and advances index, while the text
        // is dropped. This must follow the block loop, because both draw on the same counter.
        for (const Block* block : program.blocks) {
            (void)DumpBlock(*block, block_to_index, inst_to_index, index);
        }
    }

    Block* B(int i) const {
        return program.blocks[i];
    }

    std::string Line(const Node& node) const {
        return DumpASLNode(node, block_to_index, inst_to_index);
    }

    Program program;
    U1 cond_a;
    U1 cond_b;
    std::map<const Block*, std::size_t> block_to_index;
    std::map<const Inst*, std::size_t> inst_to_index;
};

TEST_F(AslDump, EveryNodeTypeUsesTheProgramDumpNumbers) {
    // Seven blocks, so instructions count from 8: Prologue has no result, GetScc is %8, then
    // GetExec %9 and LogicalNot %10.
    const std::string program_dump = StripAddresses(DumpProgram(program));
    // Ties the fixture's maps to the real program dump, so the node lines below are compared with
    // numbers that dump really prints.
    ASSERT_NE(program_dump.find("%8     = GetScc"), std::string::npos) << program_dump;
    ASSERT_NE(program_dump.find("%10    = LogicalNot %9"), std::string::npos) << program_dump;

    Node block{};
    block.type = Node::Type::Block;
    block.data.block = B(4);
    Node if_node{};
    if_node.type = Node::Type::If;
    // Operands go in as condition, body, merge. Different blocks are used within a node so that
    // swapped operands would change the text.
    if_node.data.if_node = {cond_a, B(2), B(6)};
    Node end_if{};
    end_if.type = Node::Type::EndIf;
    end_if.data.end_if.merge = B(6);
    Node loop{};
    loop.type = Node::Type::Loop;
    loop.data.loop = {B(2), B(5), B(6)};
    Node repeat{};
    repeat.type = Node::Type::Repeat;
    repeat.data.repeat = {cond_b, B(1), B(3)};
    Node break_node{};
    break_node.type = Node::Type::Break;
    break_node.data.break_node = {cond_b, B(0), B(5)};
    Node ret{};
    ret.type = Node::Type::Return;
    Node unreachable{};
    unreachable.type = Node::Type::Unreachable;

    const std::pair<Node, const char*> cases[] = {
        {block, "Block: $4"},
        {if_node, "If: cond = %8, body = $2, merge = $6"},
        {end_if, "EndIf: merge = $6"},
        {loop, "Loop: body = $2, continue = $5, merge = $6"},
        {repeat, "Repeat: cond = %10, header = $1, merge = $3"},
        {break_node, "Break: cond = %10, merge = $0, skip = $5"},
        {ret, "Return"},
        {unreachable, "Unreachable"},
    };
    for (const auto& [node, line] : cases) {
        EXPECT_EQ(Line(node), line);
    }
    // Return names no operand, so empty maps are enough.
    EXPECT_EQ(DumpASLNode(ret, {}, {}), "Return");
}

TEST_F(AslDump, UnnumberedOperandsAndImmediateConditionsStayReadable) {
    Node node{};
    node.type = Node::Type::Break;
    // The new block is created after SetUp filled the maps, so it has no number and prints as $?.
    node.data.break_node = {IREmitter::Imm1(true), NewBlock(), B(2)};
    EXPECT_EQ(Line(node), "Break: cond = true, merge = $?, skip = $2");
    // This GetScc is also emitted after the numbering, hence %? instead of a number.
    node.data.break_node.cond = IREmitter{*B(0)}.GetScc();
    EXPECT_EQ(Line(node), "Break: cond = %?, merge = $?, skip = $2");
}

TEST_F(AslDump, AnUnknownNodeTypeStops) {
    Node node{};
    node.type = static_cast<Node::Type>(8);
    EXPECT_DEATH((void)Line(node), "Unreachable code!");
}

} // namespace abstract_syntax_list_test
} // namespace Shader::IR::Test
