// The ir_dump tool prints its sample loop as the program dump and the post order.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include <sys/wait.h>

#include "kq_test_paths.h"

namespace ir_dump_tool_test {

// Runs the built tool as a separate process and compares its whole output, once the addresses are
// removed, with a fixed text. The tool must have been built under KQ_BINARY_DIR before this test
// runs.
TEST(IrDumpTool, PrintsTheSampleLoopAndItsPostOrder) {
    FILE* pipe = popen(KQ_BINARY_DIR "/tools/ir_dump/ir_dump", "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    // Reads to the end of the output before pclose, so the tool cannot block on a full pipe or
    // lose its reader midway. A line longer than the buffer arrives in pieces that join up again
    // in out.
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        out += buffer;
    }
    const int status = pclose(pipe);
    // The exit code is meaningful only if the process ended normally, so this check comes first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Each instruction line starts with the instruction's address: distinct, and left out of the
    // comparison because it changes from run to run.
    static const std::regex address{R"(^\[([0-9a-f]{16})\] )", std::regex::multiline};
    std::set<std::string> addresses;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), address); it != std::sregex_iterator(); ++it) {
        addresses.insert((*it)[1]);
    }
    // One address for each of the 16 instruction lines below; a repeated address would make the
    // set smaller.
    EXPECT_EQ(addresses.size(), 16u);
    // Four blocks take 0 to 3, so results start at %5. The phi names the load of block 2 before
    // that line is reached, which is why %7 appears there and block 1 goes on with %8.
    EXPECT_EQ(std::regex_replace(out, address, ""),
              "Block $0 predecessors []\n"
              "         Prologue\n"
              "%5     = GetUserData SGPR0 (uses: 1)\n"
              "\n"
              "Block $1 predecessors [$0, $2]\n"
              "%6     = Phi [ %5, {Block $0} ], [ %7, {Block $2} ] (uses: 2) (scc0)\n"
              "         SetVectorRegister VGPR0, %6\n"
              "%8     = GetVccLo (uses: 1)\n"
              "%9     = GetVccHi (uses: 1)\n"
              "%10    = BitwiseOr32 %8, %9 (uses: 1)\n"
              "%11    = INotEqual32 %10, #0 (uses: 1)\n"
              "%12    = LogicalNot %11 (uses: 1)\n"
              "%13    = ConditionRef %12 (uses: 0)\n"
              "\n"
              "Block $2 predecessors [$1]\n"
              "%7     = LoadSharedU32 %6 (uses: 1)\n"
              "%14    = GetVectorRegister VGPR1 (uses: 1)\n"
              "%15    = BitCastF32U32 %14 (uses: 1)\n"
              "         SetAttribute Param0, %15, #0\n"
              "\n"
              "Block $3 predecessors [$1]\n"
              "         SetAttribute RenderTarget0, #1, #3\n"
              "         Epilogue\n"
              "\n"
              "post order: $2 $3 $1 $0\n");
}

} // namespace ir_dump_tool_test
