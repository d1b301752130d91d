// Structuring: the syntax lists of small graphs node by node, and random graphs (back edges and
// irreducible loops included) checked by the nesting validator and by running the syntax list
// against a direct walk of the graph for the same branch outcomes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "structure_check.h"

namespace Shader::Gcn::Test {
namespace {

::testing::AssertionResult StructuresFaithfully(const std::vector<BlockSpec>& specs, u32 seed, int walks) {
    Graph graph{specs};
    const std::string error = CheckStructuring(graph.pools, graph.cfg, seed, walks);
    if (!error.empty()) {
        return ::testing::AssertionFailure() << error;
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------
// Hand-made graphs, node by node.

struct Expected {
    NodeType type;
    IR::Block* block = nullptr; ///< Block, or the body / merge / skip block checked per type.
    IR::Block* merge = nullptr;
};

void ExpectList(const IR::AbstractSyntaxList& list, const std::vector<Expected>& expected) {
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& node = list[i];
        const auto& want = expected[i];
        ASSERT_EQ(node.type, want.type) << "node " << i;
        switch (node.type) {
        case NodeType::Block:
            if (want.block) {
                EXPECT_EQ(node.data.block, want.block) << "node " << i;
            }
            break;
        case NodeType::If:
            EXPECT_EQ(node.data.if_node.body, want.block) << "node " << i;
            if (want.merge) {
                EXPECT_EQ(node.data.if_node.merge, want.merge) << "node " << i;
            }
            break;
        case NodeType::Loop:
            EXPECT_EQ(node.data.loop.body, want.block) << "node " << i;
            EXPECT_EQ(node.data.loop.merge, want.merge) << "node " << i;
            break;
        case NodeType::Break:
            EXPECT_EQ(node.data.break_node.skip, want.block) << "node " << i;
            EXPECT_EQ(node.data.break_node.merge, want.merge) << "node " << i;
            break;
        default:
            break;
        }
    }
}

/// The block's instructions as "Opcode(args)" with goto variables and immediates spelled out.
std::vector<std::string> Code(const IR::Block& block) {
    std::vector<std::string> lines;
    for (const IR::Inst& inst : block) {
        std::string text{IR::NameOf(inst.GetOpcode())};
        if (inst.GetOpcode() == IR::Opcode::SetGotoVariable) {
            const IR::Value value = inst.Arg(1);
            text += fmt::format("({}, {})", inst.Arg(0).U32(),
                                value.IsImmediate() ? (value.U1() ? "true" : "false")
                                                    : std::string{IR::NameOf(value.TryInst()->GetOpcode())});
        } else if (inst.GetOpcode() == IR::Opcode::GetGotoVariable) {
            text += fmt::format("({})", inst.Arg(0).U32());
        }
        lines.push_back(text);
    }
    return lines;
}

/// The chain of opcodes behind a condition: the instruction, then its first argument's, and so on.
std::string Chain(const IR::U1& cond) {
    std::string text;
    for (const IR::Inst* inst = cond.TryInst(); inst != nullptr;
         inst = inst->NumArgs() > 0 ? inst->Arg(0).TryInst() : nullptr) {
        text += fmt::format("{}{}", text.empty() ? "" : " ", IR::NameOf(inst->GetOpcode()));
        if (inst->GetOpcode() == IR::Opcode::LogicalOr) {
            text += fmt::format("[{}]", IR::NameOf(inst->Arg(1).TryInst()->GetOpcode()));
        }
        if (inst->GetOpcode() == IR::Opcode::GetGotoVariable) {
            break;
        }
    }
    return text;
}

TEST(StructuredControlFlowTest, OneBlockReturnsThroughItsEpilogue) {
    Graph graph{{{}}};
    const auto list = BuildASL(graph.pools, graph.cfg);
    ASSERT_EQ(list.size(), 3u);
    ExpectList(list, {{NodeType::Block, graph.Ir(0)}, {NodeType::Block}, {NodeType::Return}});
    IR::Block* const epilogue = list[1].data.block;
    EXPECT_EQ(Code(*epilogue), std::vector<std::string>{"Epilogue"});
    ASSERT_EQ(graph.Ir(0)->ImmSuccessors().size(), 1u);
    EXPECT_EQ(graph.Ir(0)->ImmSuccessors()[0], epilogue);
    // The variable of the only label: reset at the start of the function and after its label.
    EXPECT_EQ(Code(*graph.Ir(0)),
              (std::vector<std::string>{"SetGotoVariable(0, false)", "SetGotoVariable(0, false)", "Barrier"}));
}

TEST(StructuredControlFlowTest, ForwardBranchBecomesIfOnTheNegatedCondition) {
    // 0 branches over 1 to 2 when SCC is set.
    Graph graph{{{2, 1}, {2}, {}}};
    const IR::Inst* const translated_ref = graph.Ir(0)->branch_cond.TryInst();
    const auto list = BuildASL(graph.pools, graph.cfg);
    ExpectList(list, {{NodeType::Block, graph.Ir(0)},
                      {NodeType::If, graph.Ir(1), graph.Ir(2)},
                      {NodeType::Block, graph.Ir(1)},
                      {NodeType::EndIf},
                      {NodeType::Block, graph.Ir(2)},
                      {NodeType::Block},
                      {NodeType::Return}});
    EXPECT_EQ(Chain(list[1].data.if_node.cond), "ConditionRef LogicalNot GetScc");
    EXPECT_EQ(translated_ref->GetOpcode(), IR::Opcode::Void);
    // Every label variable reset at the front, then the entry's own after its label; the
    // condition after the block's code.
    EXPECT_EQ(Code(*graph.Ir(0)), (std::vector<std::string>{
                                      "SetGotoVariable(2, false)", "SetGotoVariable(1, false)",
                                      "SetGotoVariable(0, false)", "SetGotoVariable(0, false)", "GetScc", "Void",
                                      "LogicalNot", "ConditionRef"}));
    // The reset after the merge block's label lands in front of its code.
    EXPECT_EQ(Code(*graph.Ir(2)), (std::vector<std::string>{"SetGotoVariable(2, false)", "Barrier"}));
    EXPECT_TRUE(StructuresFaithfully({{2, 1}, {2}, {}}, 1, 8));
}

TEST(StructuredControlFlowTest, BackwardBranchBecomesLoopWithTheConditionInTheContinueBlock) {
    // 1 and 2 repeat while 2's SCC is set.
    Graph graph{{{1}, {2}, {1, 3}, {}}};
    const auto list = BuildASL(graph.pools, graph.cfg);
    ExpectList(list, {{NodeType::Block, graph.Ir(0)},
                      {NodeType::Block},
                      {NodeType::Loop, graph.Ir(1), graph.Ir(3)},
                      {NodeType::Block, graph.Ir(1)},
                      {NodeType::Block, graph.Ir(2)},
                      {NodeType::Block},
                      {NodeType::Repeat},
                      {NodeType::Block, graph.Ir(3)},
                      {NodeType::Block},
                      {NodeType::Return}});
    IR::Block* const header = list[1].data.block;
    IR::Block* const continue_block = list[5].data.block;
    EXPECT_EQ(list[2].data.loop.continue_block, continue_block);
    EXPECT_EQ(list[6].data.repeat.loop_header, header);
    // The branch condition is evaluated again at the end of the continue block.
    ASSERT_FALSE(continue_block->empty());
    EXPECT_EQ(&continue_block->back(), list[6].data.repeat.cond.TryInst());
    EXPECT_EQ(Chain(list[6].data.repeat.cond), "ConditionRef GetScc");
    EXPECT_EQ(list[6].data.repeat.cond.TryInst()->Arg(0).TryInst()->GetParent(), graph.Ir(2));
    EXPECT_EQ(Code(*graph.Ir(2))[1], "Void");
    EXPECT_TRUE(StructuresFaithfully({{1}, {2}, {1, 3}, {}}, 2, 8));
}

TEST(StructuredControlFlowTest, GotoIntoAnIfTurnsItsConditionIntoAnOr) {
    // 0 jumps into the then-part of the If that 1's branch over 2 makes.
    Graph graph{{{2, 1}, {3, 2}, {3}, {}}};
    const auto list = BuildASL(graph.pools, graph.cfg);
    ExpectList(list, {{NodeType::Block, graph.Ir(0)},
                      {NodeType::If, graph.Ir(1)},
                      {NodeType::Block, graph.Ir(1)},
                      {NodeType::EndIf},
                      {NodeType::Block},
                      {NodeType::If, graph.Ir(2), graph.Ir(3)},
                      {NodeType::Block, graph.Ir(2)},
                      {NodeType::EndIf},
                      {NodeType::Block, graph.Ir(3)},
                      {NodeType::Block},
                      {NodeType::Return}});
    // The variable is set before the first If, whose then-part runs when it is not.
    EXPECT_EQ(Chain(list[1].data.if_node.cond), "ConditionRef LogicalNot GetGotoVariable");
    EXPECT_EQ(Code(*graph.Ir(0)).at(7), "SetGotoVariable(2, GetScc)");
    EXPECT_EQ(Chain(list[5].data.if_node.cond), "ConditionRef LogicalOr[LogicalNot] GetGotoVariable");
    EXPECT_TRUE(StructuresFaithfully({{2, 1}, {3, 2}, {3}, {}}, 3, 16));
}

TEST(StructuredControlFlowTest, BreakOutOfALoopSetsItsVariableAndResetsAfterTheSkipBlock) {
    // 1 leaves the loop {1, 2} for 3; 2 repeats it.
    Graph graph{{{1}, {3, 2}, {1, 3}, {}}};
    const auto list = BuildASL(graph.pools, graph.cfg);
    ExpectList(list, {{NodeType::Block, graph.Ir(0)},
                      {NodeType::Block},
                      {NodeType::Loop, graph.Ir(1), graph.Ir(3)},
                      {NodeType::Block, graph.Ir(1)},
                      {NodeType::Break, graph.Ir(2), graph.Ir(3)},
                      {NodeType::Block, graph.Ir(2)},
                      {NodeType::Block},
                      {NodeType::Repeat},
                      {NodeType::Block, graph.Ir(3)},
                      {NodeType::Block},
                      {NodeType::Return}});
    EXPECT_EQ(Chain(list[4].data.break_node.cond), "ConditionRef GetGotoVariable");
    EXPECT_EQ(Code(*graph.Ir(1)), (std::vector<std::string>{"SetGotoVariable(1, false)", "GetScc", "Void",
                                                            "SetGotoVariable(3, GetScc)", "GetGotoVariable(3)",
                                                            "ConditionRef"}));
    // The reset of 2's variable follows the Break: it lands after 2's code.
    EXPECT_EQ(Code(*graph.Ir(2)), (std::vector<std::string>{"GetScc", "Void", "SetGotoVariable(2, false)"}));
    EXPECT_TRUE(StructuresFaithfully({{1}, {3, 2}, {1, 3}, {}}, 4, 16));
}

/// The syntax list as the dump prints it: blocks numbered in list order, instructions in the
/// order of their blocks.
std::vector<std::string> Dump(const IR::AbstractSyntaxList& list) {
    std::map<const IR::Block*, std::size_t> block_to_index;
    std::map<const IR::Inst*, std::size_t> inst_to_index;
    for (const auto& node : list) {
        if (node.type == NodeType::Block && block_to_index.emplace(node.data.block, block_to_index.size()).second) {
            for (const IR::Inst& inst : *node.data.block) {
                inst_to_index.emplace(&inst, inst_to_index.size());
            }
        }
    }
    std::vector<std::string> lines;
    for (const auto& node : list) {
        lines.push_back(IR::DumpASLNode(node, block_to_index, inst_to_index));
    }
    return lines;
}

TEST(StructuredControlFlowTest, DumpOfALoopWithABreak) {
    Graph graph{{{1}, {3, 2}, {1, 3}, {}}};
    const auto list = BuildASL(graph.pools, graph.cfg);
    // %12 is the ConditionRef at the end of block 1 and %16 the one in the continue block.
    EXPECT_EQ(Dump(list), (std::vector<std::string>{"Block: $0", "Block: $1", "Loop: body = $2, continue = $4, merge = $5",
                                                    "Block: $2", "Break: cond = %12, merge = $5, skip = $3", "Block: $3",
                                                    "Block: $4", "Repeat: cond = %16, header = $1, merge = $5",
                                                    "Block: $5", "Block: $6", "Return"}));
}

struct PathCase {
    const char* name;
    std::vector<BlockSpec> specs;
};

TEST(StructuredControlFlowTest, IrreducibleAndNestedGraphsKeepTheirPaths) {
    const std::vector<PathCase> cases{
        {"loop with two entries", {{1, 2}, {2}, {1, 3}, {}}},
        {"self loop", {{1}, {1, 2}, {}}},
        {"nested loops", {{1}, {2}, {2, 3}, {1, 4}, {}}},
        {"loop without exit", {{1}, {2}, {1}}},
        {"two exits", {{2, 1}, {}, {0, 3}, {}}},
        {"crossing loops", {{1, 3}, {2}, {1, 3}, {2, 4}, {}}},
    };
    for (const PathCase& c : cases) {
        EXPECT_TRUE(StructuresFaithfully(c.specs, 7, 32)) << c.name;
    }
}

TEST(StructuredControlFlowTest, RandomGraphsStructureFaithfully) {
    constexpr u32 Seed = 0x5eed2026;
    std::mt19937 engine{Seed};
    int with_back_edges = 0;
    for (u32 round = 0; round < 6000; ++round) {
        const auto specs = RandomGraph(engine);
        for (std::size_t i = 0; i < specs.size(); ++i) {
            if ((specs[i].target >= 0 && specs[i].target <= static_cast<int>(i)) ||
                (specs[i].on_false >= 0 && specs[i].on_false <= static_cast<int>(i))) {
                ++with_back_edges;
                break;
            }
        }
        ASSERT_TRUE(StructuresFaithfully(specs, round, 6)) << "seed " << Seed << " round " << round << ": "
                                                           << SpecText(specs);
    }
    EXPECT_GT(with_back_edges, 1500);
}

} // namespace
} // namespace Shader::Gcn::Test
