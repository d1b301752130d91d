// The gcn_translate tool on llvm-mc-assembled code: the prologue, the translated moves, the
// structured branch; an untranslated opcode ends the run with the translation failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>


#include "kq_test_paths.h"
#include "tool_run.h"
#include "common/types.h"

namespace {

ToolRun RunTool(const std::vector<u32>& words, const std::string& args) {
    const std::string path = ::testing::TempDir() + "gcn_translate_" + std::to_string(::getpid()) + ".bin";
    {
        std::ofstream file{path, std::ios::binary};
        file.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    }
    const ToolRun run = RunCommand(KQ_BINARY_DIR "/tools/gcn/gcn_translate " + path + " " + args);
    std::remove(path.c_str());
    return run;
}

// llvm-mc -arch=amdgcn -mcpu=bonaire:
//   s_mov_b32 s0, 5; s_cbranch_vccz 1; v_mov_b32 v1, s0; s_endpgm
const std::vector<u32> Branchy{0xBE800385, 0xBF860001, 0x7E020200, 0xBF810000};

TEST(GcnTranslateTool, PrintsPrologueCodeAndSyntaxList) {
    const ToolRun r = RunTool(Branchy, "cs --user-data 2 --tgid xz");
    ASSERT_EQ(r.status, 0) << r.out;
    const size_t prologue = r.out.find("Prologue");
    const size_t workgroup = r.out.find("SetScalarRegister SGPR3");
    const size_t move = r.out.find("SetScalarRegister SGPR0, #5");
    const size_t vmove = r.out.find("= GetScalarRegister SGPR0", move);
    const size_t list = r.out.find("syntax list:");
    EXPECT_NE(prologue, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SetScalarRegister SGPR2"), std::string::npos) << "workgroup x after two user-data SGPRs";
    EXPECT_EQ(r.out.find("SetScalarRegister SGPR4"), std::string::npos) << "y is off, z packs into SGPR3";
    EXPECT_LT(prologue, move);
    EXPECT_LT(workgroup, move);
    EXPECT_LT(move, vmove);
    EXPECT_LT(vmove, list);
    EXPECT_NE(r.out.find("If: cond", list), std::string::npos) << "the VCC branch becomes a conditional";
}

TEST(GcnTranslateTool, UntranslatedOpcodesFailTheRun) {
    // s_lshr_b64 s[4:5], s[0:1], s1; v_mul_hi_i32_i24 v2, v0, v1; s_endpgm
    const ToolRun r = RunTool({0x90840100, 0x14040300, 0xBF810000}, "vs");
    EXPECT_EQ(r.status, 23);
    EXPECT_NE(r.out.find("Unknown opcode S_LSHR_B64"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Unknown opcode V_MUL_HI_I32_I24"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Shader translation has failed"), std::string::npos) << r.out;
}

TEST(GcnTranslateTool, RefusesUnknownStages) {
    EXPECT_EQ(RunTool(Branchy, "xs").status, 2);
}

} // namespace

namespace {

// s_mov_b32 vcc_hi, 0; s_load_dword s4, s[0:1], 0x1; v_mov_b32 v0, s4; s_endpgm
const std::vector<u32> TableRead{0xBEEB03FF, 0x0, 0xC0020101, 0x7E000204, 0xBF810000};

TEST(GcnTranslateTool, DriverRunsTheWalkerOverZeroUserDataWithoutDying) {
    const std::string dir = ::testing::TempDir() + "gcn_translate_dumps_" + std::to_string(::getpid());
    const ToolRun r = RunTool(TableRead, "cs --user-data 4 --dump-dir " + dir);
    // The table pointer is 0: the walker's load faults and is repaired to give 0.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Patched SRT walker at"), std::string::npos) << r.out;
    std::ifstream listing{dir + "/dumps/Compute_0x0000000000000000.srtprogram.txt"};
    const std::string text{std::istreambuf_iterator<char>{listing}, {}};
    EXPECT_NE(text.find("mov r10d, dword ptr [rdi+0x04]"), std::string::npos) << text;
    std::filesystem::remove_all(dir);
}

} // namespace
