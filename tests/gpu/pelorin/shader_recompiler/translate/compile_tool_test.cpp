// The gcn_compile tool on every llc-made program of the test corpus (the fragment and vertex
// programs of data/llc_programs.txt, the dispatch programs of the rasterizer tests): each gives a
// module that spirv-val accepts, but for the one whose scratch descriptor the recompiler refuses.
// A program that interpolates at its own barycentrics on a host without per-vertex inputs stops
// with the recompiler's line; bad arguments are usage errors; KQ_SHADER_PASS_TRACE traces the passes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "common/types.h"
#include "llc_programs.h"
#include "spirv_tools.h"
#include "tool_run.h"

namespace compile_tool_test {

std::string Temp(const std::string& name) {
    return ::testing::TempDir() + "gcn_compile_" + std::to_string(::getpid()) + "_" + name;
}

/// Runs the tool on `words` with `args` (and `env` before it); the module goes to `spv`.
ToolRun Compile(const std::vector<u32>& words, const std::string& args, const std::string& spv,
                const std::string& env = "") {
    const std::string path = Temp("code.bin");
    {
        std::ofstream file{path, std::ios::binary};
        file.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    }
    const ToolRun run = RunCommand(env + " " KQ_BINARY_DIR "/tools/gcn/gcn_compile " + path + " " + args + " -o " + spv);
    std::remove(path.c_str());
    return run;
}

SiritTest::Words ReadModule(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>{file}, {}};
    SiritTest::Words words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

struct Case {
    std::string name;
    std::vector<u32> words;
    std::string args;
};

/// The llc-compiled dispatch programs of the rasterizer tests, with the registers they are
/// dispatched with (COMPUTE_PGM_RSRC2 and the workgroup width).
std::vector<Case> DispatchPrograms() {
    std::ifstream file{KQ_SOURCE_DIR "/tests/gpu/pelorin/video_core/rasterizer/llc_dispatch_programs.h"};
    const std::string text{std::istreambuf_iterator<char>{file}, {}};
    std::vector<Case> cases;
    static const std::regex entry{
        R"re(LlcDispatchProgram (llc_\w+)\{"\w+", (\w+), [^,]+, 0x[0-9a-f]+u, (0x[0-9a-f]+)u, (\d+)\};)re"};
    for (auto it = std::sregex_iterator{text.begin(), text.end(), entry}; it != std::sregex_iterator{}; ++it) {
        const std::smatch& m = *it;
        const std::regex array{"static const u32 " + m[2].str() + R"(\[\d+\][^=]*=\s*\{([^}]*)\})"};
        std::smatch body;
        EXPECT_TRUE(std::regex_search(text, body, array)) << m[1];
        Case c{m[1], {}, {}};
        static const std::regex hex{R"(0x[0-9a-fA-F]+)"};
        const std::string words = body[1];
        for (auto w = std::sregex_iterator{words.begin(), words.end(), hex}; w != std::sregex_iterator{}; ++w) {
            const u32 word = static_cast<u32>(std::stoul(w->str(), nullptr, 16));
            if (word == 0x5362724F) { // the binary-info header after the code
                break;
            }
            c.words.push_back(word);
        }
        const u32 rsrc2 = static_cast<u32>(std::stoul(m[3], nullptr, 16));
        std::string tgid;
        for (u32 axis = 0; axis < 3; ++axis) {
            tgid += (rsrc2 >> (7 + axis)) & 1 ? std::string(1, "xyz"[axis]) : "";
        }
        c.args = "--stage cs --regs user_sgprs=" + std::to_string((rsrc2 >> 1) & 31) + ",threads=" + m[4].str() +
                 ",lds=" + std::to_string(((rsrc2 >> 15) & 0x1FF) * 512) + ",scratch_en=" + std::to_string(rsrc2 & 1) +
                 (tgid.empty() ? "" : ",tgid=" + tgid);
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST(GcnCompileTool, EveryLlcProgramOfTheCorpusGivesAModuleSpirvValAccepts) {
    std::vector<Case> cases;
    for (const Shader::Test::LlcProgram& program : Shader::Test::LoadLlcPrograms()) {
        std::string regs = "user_sgprs=" + program.header.at("user_sgprs");
        if (program.stage == "fs") {
            regs += ",ps_input_addr=" + program.header.at("addr_flags") + ",num_interp=1";
        }
        cases.push_back({program.name, program.words, "--stage " + std::string{program.stage == "fs" ? "ps" : "vs"} +
                                                          " --regs " + regs});
    }
    const std::vector<Case> dispatches = DispatchPrograms();
    ASSERT_GE(dispatches.size(), 10u);
    cases.insert(cases.end(), dispatches.begin(), dispatches.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.args);
        const std::string spv = Temp(c.name + ".spv");
        std::remove(spv.c_str());
        const ToolRun r = Compile(c.words, c.args, spv);
        if (c.name == "llc_scratch_spill") {
            // The spill's scratch descriptor is built by the program: the recompiler refuses it.
            EXPECT_EQ(r.status, 23) << r.out;
            EXPECT_NE(r.out.find("Scratch descriptor computed by the program"), std::string::npos) << r.out;
            EXPECT_FALSE(std::ifstream{spv}) << "no module is written";
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(SiritTest::Validates(ReadModule(spv)));
        std::remove(spv.c_str());
    }
}

TEST(GcnCompileTool, InterpolationAtTheProgramsOwnBarycentricsNeedsAHostWithPerVertexInputs) {
    for (const Shader::Test::LlcProgram& program : Shader::Test::LoadLlcPrograms()) {
        if (!program.PerVertex()) {
            continue;
        }
        SCOPED_TRACE(program.name);
        const std::string spv = Temp(program.name + ".spv");
        const std::string regs = " --regs ps_input_addr=2,num_interp=1";
        const ToolRun amd = Compile(program.words, "--stage ps --vertex-inputs amd" + regs, spv);
        EXPECT_EQ(amd.status, 0) << amd.out;
        const ToolRun none = Compile(program.words, "--stage ps --vertex-inputs none" + regs, spv);
        EXPECT_EQ(none.status, 23) << none.out;
        EXPECT_NE(none.out.find(": v_interp_p1_f32 v2, v"), std::string::npos) << none.out;
        EXPECT_NE(none.out.find("interpolation at barycentrics the program computed needs per-vertex inputs, which "
                                "this GPU lacks"),
                  std::string::npos)
            << none.out;
        std::remove(spv.c_str());
    }
}

TEST(GcnCompileTool, TheTracePrintsTheProgramAfterEachPassThatChangedIt) {
    // s_mov_b32 vcc_hi, 0x1111; v_mov_b32 v1, 0; v_add_i32 v1, vcc, v1, v0; s_endpgm
    const std::vector<u32> words{0xBEEB03FF, 0x00001111, 0x7E020280, 0x4A020101, 0xBF810000};
    const ToolRun r = Compile(words, "--stage cs", Temp("trace.spv"), "KQ_SHADER_PASS_TRACE=1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" after SsaRewritePass:\nBlock $0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" after CollectShaderInfoPass:"), std::string::npos) << "it changes no IR";
    const std::regex summary{R"(changes per pass: EmitControlFlowGraph 1/1 .*SsaRewritePass 2/2 .*CollectShaderInfoPass 0/1)"};
    EXPECT_TRUE(std::regex_search(r.out, summary)) << r.out;
    std::remove(Temp("trace.spv").c_str());
}

TEST(GcnCompileTool, BadArgumentsAreUsageErrors) {
    const std::vector<u32> words{0xBF810000};
    for (const char* args : {"--stage gs", "--stage cs --regs num_interp=1", "--stage ps --regs ps_input_addr=x",
                             "--stage cs --vertex-inputs some", "--stage"}) {
        EXPECT_EQ(Compile(words, args, Temp("bad.spv")).status, 2) << args;
    }
}

} // namespace compile_tool_test
