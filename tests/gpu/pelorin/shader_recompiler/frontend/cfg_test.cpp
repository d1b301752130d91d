// The control-flow graph of programs assembled by LLVM (data/cfg_programs.txt, made by
// tools/gcn/gen_cfg_corpus.py): blocks, conditions, edges and counts; the Graphviz text; refused
// branch targets.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kq_test_paths.h"
#include "gpu/pelorin/shader_recompiler/decode_words.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "structure_check.h"

namespace Shader::Gcn {
namespace {

std::vector<GcnInst> Decode(const std::vector<u32>& words) {
    return Test::DecodeWords(words);
}

const std::map<std::string, std::vector<u32>>& Programs() {
    static const auto programs = [] {
        std::map<std::string, std::vector<u32>> result;
        std::ifstream file{KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/frontend/data/cfg_programs.txt"};
        std::string line;
        while (std::getline(file, line)) {
            std::istringstream in{line};
            std::string name;
            in >> name;
            std::vector<u32>& words = result[name];
            std::string word;
            while (in >> word) {
                words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
            }
        }
        return result;
    }();
    return programs;
}

std::string Describe(const Block& block) {
    std::string text = fmt::format("{:#x} [{}..{}] ", block.begin, block.begin_index, block.end_index);
    if (block.end_class == EndClass::Exit) {
        text += "Exit";
    } else {
        text += fmt::format("{} T={:#x}", IR::NameOf(block.cond), block.branch_true->begin);
        if (block.branch_false) {
            text += fmt::format(" F={:#x}", block.branch_false->begin);
        }
    }
    return text + fmt::format(" preds={}", block.num_predecessors);
}

struct Built {
    Common::ObjectPool<Block> pool{64};
    std::vector<GcnInst> insts;
    std::unique_ptr<CFG> cfg;
    std::string log;

    explicit Built(const std::string& program) : insts{Decode(Programs().at(program))} {
        ::testing::internal::CaptureStderr();
        cfg = std::make_unique<CFG>(pool, insts);
        log = ::testing::internal::GetCapturedStderr();
    }

    std::vector<std::string> Blocks() const {
        std::vector<std::string> result;
        for (const Block& block : cfg->blocks) {
            result.push_back(Describe(block));
        }
        return result;
    }
};

struct CfgCase {
    const char* program;
    std::vector<std::string> blocks;
    std::vector<u32> removed; ///< Blocks reported unreachable, in order.
};

class CfgPrograms : public ::testing::TestWithParam<CfgCase> {};

TEST_P(CfgPrograms, BlocksConditionsAndEdges) {
    const CfgCase& c = GetParam();
    const Built built{c.program};
    EXPECT_EQ(built.Blocks(), c.blocks);
    std::string expected_log;
    for (const u32 begin : c.removed) {
        expected_log += fmt::format("Removing unreachable block begin={:#x}\n", begin);
    }
    std::string log;
    std::istringstream lines{built.log};
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find("Removing unreachable"); at != std::string::npos) {
            EXPECT_NE(line.find("<Warning>"), std::string::npos) << line;
            log += line.substr(at) + "\n";
        }
    }
    EXPECT_EQ(log, expected_log);
}

INSTANTIATE_TEST_SUITE_P(
    Llvm, CfgPrograms,
    ::testing::Values(
        CfgCase{"straight_line", {"0x0 [0..2] Exit preds=0"}},
        CfgCase{"forward_branch",
                {"0x0 [0..1] Scc1 T=0xc F=0x8 preds=0", "0x8 [2..2] True T=0xc preds=1", "0xc [3..4] Exit preds=2"}},
        CfgCase{"backward_branch",
                {"0x0 [0..0] True T=0x4 preds=0", "0x4 [1..3] Scc1 T=0x4 F=0x10 preds=2", "0x10 [4..4] Exit preds=1"}},
        // No label at the branch's own next instruction: the block goes on.
        CfgCase{"branch_to_next", {"0x0 [0..3] Exit preds=0"}},
        // A label there from elsewhere: the branch ends the block and becomes a plain continuation.
        CfgCase{"branch_to_next_at_label",
                {"0x0 [0..1] True T=0x8 preds=0", "0x8 [2..3] Execnz T=0x8 F=0x10 preds=2",
                 "0x10 [4..4] Exit preds=1"}},
        // 4 + 86 rounded down to 88; the skipped code after the jump is unreachable.
        CfgCase{"setpc_add", {"0x0 [0..3] True T=0x58 preds=0", "0x58 [21..22] Exit preds=1"}, {0x14, 0x18}},
        CfgCase{"setpc_sub",
                {"0x0 [0..0] True T=0x4c preds=0", "0x4 [1..18] Exit preds=1", "0x4c [19..22] True T=0x4 preds=1"}},
        // Only scalar instructions under the narrowed mask: no scope block.
        CfgCase{"scope_scalar_body",
                {"0x0 [0..3] Execz T=0x14 F=0x10 preds=0", "0x10 [4..4] True T=0x14 preds=1",
                 "0x14 [5..6] Exit preds=2"}},
        CfgCase{"scope_with_epilogue",
                {"0x0 [0..1] LaneExec T=0x8 F=0x10 preds=0", "0x8 [2..3] True T=0x10 preds=1",
                 "0x10 [4..6] Exit preds=2"}},
        // The scope runs to the block's end and continues at the block's successor. The mask stays
        // narrowed at the loop's label: the block there is emptied to guard its first instruction.
        CfgCase{"scope_to_block_end",
                {"0x0 [0..0] LaneExec T=0x4 F=0x8 preds=0", "0x4 [1..1] True T=0x8 preds=1",
                 "0x8 [2..1] LaneExec T=0x8 F=0xc preds=3", "0x8 [2..2] True T=0xc preds=1",
                 "0xc [3..4] Scc1 T=0x8 F=0x14 preds=2", "0x14 [5..5] Exit preds=1"}},
        CfgCase{"unreachable_block", {"0x0 [0..0] True T=0x8 preds=0", "0x8 [2..2] Exit preds=1"}, {0x4}},
        // 0xc has a predecessor, but only the dead block 0x4: it goes too, and 0x14 counts one edge.
        CfgCase{"unreachable_chain", {"0x0 [0..0] True T=0x14 preds=0", "0x14 [5..5] Exit preds=1"}, {0x4, 0xc}},
        // The entry stays whatever its count.
        CfgCase{"loop_to_entry", {"0x0 [0..1] Scc0 T=0x0 F=0x8 preds=1", "0x8 [2..2] Exit preds=1"}},
        // EXEC narrowed on the way back to the first instruction: no room for a guard before it,
        // so it runs unmasked (with a warning) instead of stopping.
        CfgCase{"loop_to_entry_narrowed", {"0x0 [0..2] Scc0 T=0x0 F=0xc preds=1", "0xc [3..3] Exit preds=1"}}),
    [](const auto& info) { return std::string{info.param.program}; });

TEST(CfgTest, ScopeBlocksKeepTheirInstructionsAndExits) {
    const Built built{"scope_with_epilogue"};
    const auto& blocks = built.cfg->blocks;
    auto it = blocks.begin();
    const Block& head = *it++;
    const Block& scope = *it++;
    const Block& epilogue = *it;
    EXPECT_EQ(head.end_inst.opcode, Opcode::S_AND_SAVEEXEC_B64);
    EXPECT_EQ(head.end_class, EndClass::Branch);
    EXPECT_EQ(scope.end_inst.opcode, Opcode::V_ADD_F32);
    EXPECT_EQ(epilogue.end_inst.opcode, Opcode::S_ENDPGM);
    EXPECT_EQ(epilogue.end_class, EndClass::Exit);
}

TEST(CfgTest, DotMatchesGoldenText) {
    const Built built{"forward_branch"};
    EXPECT_EQ(built.cfg->Dot(), "digraph shader {\n"
                                "\tsubgraph cluster_0 {\n"
                                "\t\tnode [style=filled];\n"
                                "\t\t\"0x0\";\n"
                                "\t\t\"0x0\"->\"0xc\" [label=\"Scc1\"]\n"
                                "\t\t\"0x0\"->\"0x8\"\n"
                                "\t\t\"0x8\";\n"
                                "\t\t\"0x8\"->\"0xc\"\n"
                                "\t\t\"0xc\";\n"
                                "\t\t\"0xc\"->N0;\n"
                                "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"
                                "\t\tlabel = \"main\";\n"
                                "\t}\n"
                                "\tStart -> \"0x0\";\n"
                                "\tStart [shape=diamond];\n"
                                "}\n");

    Common::ObjectPool<Block> pool{64};
    const CFG empty{pool, {}};
    EXPECT_EQ(empty.Dot(), "digraph shader {\n\tsubgraph cluster_0 {\n\t\tnode [style=filled];\n"
                           "\t\tlabel = \"main\";\n\t}\nStart;\n\tStart [shape=diamond];\n}\n");
}

// Graphviz reads the text of every program and finds the CFG's edges in it. (It warns that it
// draws the exit nodes' "stripped" style as plain.)
TEST(CfgTest, GraphvizAcceptsTheDotText) {
    for (const auto& [name, words] : Programs()) {
        const Built built{name};
        const std::string path = fmt::format("{}/cfg_{}.dot", ::testing::TempDir(), name);
        std::ofstream{path} << built.cfg->Dot();
        FILE* const pipe = popen(fmt::format("dot -Tcanon '{}' 2>&1", path).c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) {
            output.append(buffer, n);
        }
        ASSERT_EQ(pclose(pipe), 0) << name << ":\n" << output;
        std::size_t edges = 0;
        for (const Block& block : built.cfg->blocks) {
            edges += block.end_class == EndClass::Exit ? 1 : (block.branch_false ? 2 : 1);
        }
        ++edges; // Start -> entry
        std::size_t arrows = 0;
        for (std::size_t at = output.find("->"); at != std::string::npos; at = output.find("->", at + 2)) {
            ++arrows;
        }
        EXPECT_EQ(arrows, edges) << name << ":\n" << output;
        EXPECT_EQ(output.find("Error"), std::string::npos) << output;
    }
}

// The assembled programs, scopes and jumps included, structure into lists that walk as their graphs.
TEST(CfgTest, AssembledProgramsStructureFaithfully) {
    for (const auto& [name, words] : Programs()) {
        Built built{name};
        Pools pools;
        for (Block& block : built.cfg->blocks) {
            Gcn::Test::Translate(block, pools);
        }
        EXPECT_EQ(Gcn::Test::CheckStructuring(pools, *built.cfg, 1, 16), "") << name;
    }
}

struct RefusedCase {
    const char* what;
    std::vector<u32> words;
    const char* message;
};

// Branches that cannot be followed are refused with the branch and its target before any block is
// made.
TEST(CfgTest, RefusesBranchTargetsOutsideTheCode) {
    const std::vector<RefusedCase> cases{
        {"branch past the end", {0xbf820064, 0xbf810000}, "S_BRANCH at PC 0x0 (Index 0) targets 0x194, which is outside the code"},
        {"branch before the start", {0xbf810000, 0xbf82fffd}, "S_BRANCH at PC 0x4 (Index 1) targets 0xfffffffc, which is outside the code"},
        {"branch to the end", {0xbf850000 | 1, 0xbf810000}, "S_CBRANCH_SCC1 at PC 0x0 (Index 0) targets 0x8, which is outside the code"},
        // s_cbranch_vccz to 8, the middle of s_mov_b32 s0 with a literal (4..12).
        {"branch into an instruction", {0xbf860001, 0xbe8003ff, 0x12345678, 0xbf810000},
         "S_CBRANCH_VCCZ at PC 0x0 (Index 0) targets 0x8, which is inside an instruction"},
        // s_getpc_b64 s[0:1]; s_add_u32 s0, s0, 0x1000; s_addc_u32 s1, s1, 0; s_setpc_b64 s[0:1].
        {"jump past the end", {0xbe801f00, 0x8000ff00, 0x1000, 0x82018001, 0xbe802000},
         "S_SETPC_B64 at PC 0x10 (Index 3) targets 0x1004, which is outside the code"},
        {"unresolvable jump", {0xbe802000}, "S_SETPC_B64 without a resolvable offset at PC 0x0 (Index 0): Involved "
                                            "instructions not recognized or invalid pattern"},
        // The add on another register pair than the jump.
        {"jump through another register", {0xbe801f00, 0x8002ff02, 0x8, 0x82018001, 0xbe802000},
         "S_SETPC_B64 without a resolvable offset at PC 0x10 (Index 3)"},
        {"code running off its end", {0x7e000280}, "V_MOV_B32 at PC 0x0 (Index 0) continues at 0x4, which is outside the code"},
        {"conditional branch at the end", {0xbf860000}, "S_CBRANCH_VCCZ at PC 0x0 (Index 0) targets 0x4, which is outside"},
    };
    for (const RefusedCase& c : cases) {
        const auto insts = Decode(c.words);
        const auto error = CFG::CheckBranchTargets(insts);
        ASSERT_TRUE(error.has_value()) << c.what;
        EXPECT_EQ(error->rfind(c.message, 0), 0u) << c.what << ": " << *error;
    }
    for (const auto& [name, words] : Programs()) {
        EXPECT_EQ(CFG::CheckBranchTargets(Decode(words)), std::nullopt) << name;
    }
}

TEST(CfgDeathTest, StopsOnARefusedTargetWithItsMessage) {
    const auto insts = Decode({0xbf820064, 0xbf810000});
    Common::ObjectPool<Block> pool{64};
    EXPECT_DEATH(CFG(pool, insts), "Assertion Failed!\nS_BRANCH at PC 0x0 \\(Index 0\\) targets 0x194");
}

} // namespace
} // namespace Shader::Gcn
