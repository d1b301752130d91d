// S_CBRANCH_EXECZ over code that does nothing for a wave without active lanes falls through after
// translation, so no decision needs the whole wave; where that code leaves something behind (a
// scalar register read after the join, EXEC made active again, a lane write, a barrier, a scalar
// loop, the program's end) the branch stays. llvm-mc-assembled programs, translated as the driver
// does (EmitControlFlowGraph).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "gpu/pelorin/shader_recompiler/decode_words.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR::Test {
namespace exec_skip_test {

constexpr u32 MovVccHi = 0xBEEB03FF; // s_mov_b32 vcc_hi, literal

/// How many S_CBRANCH_EXECZ still branch after `words` (behind the marker) are translated.
u32 ExeczLeft(const std::vector<u32>& words) {
    std::vector<u32> code{MovVccHi, 0x1234};
    code.insert(code.end(), words.begin(), words.end());
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    Info info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, 0x5C1B}};
    RuntimeInfo runtime_info;
    runtime_info.Initialize(HwStage::Compute, SwStage::Compute);
    runtime_info.props.num_user_data = 8;
    runtime_info.hw.cs.workgroup_size = {64, 1, 1};
    const Profile profile{};
    Program program;
    program.info = &info;
    program.ins_list = Gcn::Test::DecodeWords(code);
    Pools pools;
    Common::ObjectPool<Gcn::Block> block_pool{64};
    Gcn::CFG cfg{block_pool, program.ins_list};
    EmitControlFlowGraph(program, pools, cfg, runtime_info, profile);
    return static_cast<u32>(std::count_if(cfg.blocks.begin(), cfg.blocks.end(), [](const Gcn::Block& block) {
        return block.end_class == Gcn::EndClass::Branch && block.cond == Condition::Execz;
    }));
}

struct SkipCase {
    const char* name;
    std::vector<u32> words;
    u32 left; ///< S_CBRANCH_EXECZ that stay
};

TEST(ExecSkips, OverCodeThatDoesNothingForAnInactiveWaveTheyFallThrough) {
    const std::vector<SkipCase> cases{
        // v_cmp_gt_u32 vcc, 4, v0; s_and_saveexec_b64 s[10:11], vcc; s_cbranch_execz 3;
        // v_mov_b32 v1, 1; buffer_store_dword v1, v0, s[4:7], 0 idxen; s_or_b64 exec, exec, s[10:11]
        {"an if as compilers make it",
         {0x7D880084, 0xBE8A246A, 0xBF880003, 0x7E020281, 0xE0702000, 0x80010100, 0x88FE0A7E, 0xBF810000}, 0},
        // ... s_cbranch_execz 2; s_mov_b32 s20, 7; v_mov_b32 v1, s20; s_or_b64 exec, ...;
        // s_mov_b32 s20, 9; v_add_i32 v1, vcc, s20, v1: s20 is written again before it is read.
        {"a scalar register written again after the join",
         {0x7E020280, 0x7D880084, 0xBE8A246A, 0xBF880002, 0xBE940387, 0x7E020214, 0x88FE0A7E, 0xBE940389,
          0x4A020214, 0xE0702000, 0x80010100, 0xBF810000},
         0},
        // Nested narrowing with two jumps to one join (s_and_saveexec_b64, s_and_b64 exec, exec, vcc).
        {"two jumps to one join",
         {0x7D8800A8, 0xBE8A246A, 0xBF88000A, 0x7E020281, 0xE0702000, 0x80010100, 0x36040081, 0x7D8A0480,
          0x87FE6A7E, 0xBF880003, 0x7E020282, 0xE0702100, 0x80010100, 0xBF810000},
         0},
        // A loop inside that repeats on S_CBRANCH_EXECNZ ends at once without active lanes.
        {"an exec loop inside",
         {0x7D8800A8, 0xBE8A246A, 0xBF880007, 0xBE8C047E, 0x36040083, 0x4A020281, 0x4E040481, 0x7D8A0480,
          0x87FE6A7E, 0xBF89FFFB, 0x88FE0A7E, 0xE0702000, 0x80010100, 0xBF810000},
         0},
        // s_mov_b32 s20, 7 inside, v_add_i32 v1, vcc, s20, v1 after the join: the wave that
        // skipped keeps its s20.
        {"a scalar register read after the join",
         {0x7E020280, 0xBE940380, 0x7D880084, 0xBE8A246A, 0xBF880002, 0xBE940387, 0x7E020281, 0x88FE0A7E,
          0x4A020214, 0xE0702000, 0x80010100, 0xBF810000},
         1},
        // s_mov_b64 exec, s[12:13] inside, with s[12:13] saved before the branch: lanes wake up.
        {"EXEC restored from before the branch",
         {0xBE8C047E, 0x7D880084, 0xBE8A246A, 0xBF880002, 0xBEFE040C, 0x7E020281, 0x88FE0A7E, 0xE0702000,
          0x80010100, 0xBF810000},
         1},
        // v_writelane_b32 v2, s4, 3 writes its lane whatever EXEC holds.
        {"a lane write", {0x7D880084, 0xBE8A246A, 0xBF880001, 0x04050604, 0x88FE0A7E, 0xE0702000, 0x80010200,
                          0xBF810000}, 1},
        {"a barrier", {0x7D880084, 0xBE8A246A, 0xBF880002, 0x7E020281, 0xBF8A0000, 0x88FE0A7E, 0xE0702000,
                       0x80010100, 0xBF810000}, 1},
        // s_mov_b32 s20, 4; loop: ...; s_add_u32 s20, s20, -1; s_cmp_lg_u32 s20, 0; s_cbranch_scc1
        {"a scalar loop", {0x7D880084, 0xBE8A246A, 0xBF880005, 0xBE940384, 0x4A020281, 0x8014C114, 0xBF078014,
                           0xBF85FFFC, 0x88FE0A7E, 0xE0702000, 0x80010100, 0xBF810000}, 1},
        {"the program's end", {0x7D880084, 0xBE8A246A, 0xBF880004, 0x7E020281, 0xE0702000, 0x80010100, 0xBF810000,
                               0x88FE0A7E, 0xBF810000}, 1},
    };
    for (const SkipCase& c : cases) {
        EXPECT_EQ(ExeczLeft(c.words), c.left) << c.name;
    }
}

} // namespace exec_skip_test
} // namespace Shader::IR::Test
