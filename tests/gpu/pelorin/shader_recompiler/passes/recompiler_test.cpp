// The recompiler driver on whole GCN programs: the first-word warning, the pools, the four
// program dumps and their folder, the stop on an untranslated opcode, and llvm-mc-assembled
// compute programs (64 invocations with shared memory, on a host that needs LDS barriers) whose
// final dumps equal the committed goldens, with the IR verifier run after every pass. Runs with
// KQ_DUMP_SHADERS=1. KQ_UPDATE_GOLDENS=1 rewrites the goldens instead.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "common/path_util.h"
#include "gpu/pelorin/low_page.h"
#include "gpu/pelorin/video_core/amdgpu/fake_guest_memory.h"
#include "ir_verifier.h"
#include "shader_recompiler/recompiler.h"

namespace Shader::IR::Test {
namespace recompiler_test {

namespace fs = std::filesystem;

const std::string DataDir = KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/passes/data";

constexpr u32 EndPgm = 0xBF810000;
constexpr u32 MovVccHi = 0xBEEB03FF; // s_mov_b32 vcc_hi, literal
constexpr u32 RsqF64 = 0x7E006302;   // v_rsq_f64 v[0:1], v[2:3]: has no translation

class Driver : public ::testing::Test {
protected:
    Driver() : info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code_words, 0xABCDEF}} {
        runtime_info.Initialize(HwStage::Compute, SwStage::Compute);
        runtime_info.props.num_user_data = 4;
        runtime_info.hw.cs.workgroup_size = {64, 1, 1};
        runtime_info.hw.cs.tgid_enable = {true, false, false};
        runtime_info.hw.cs.shared_memory_size = 1024;
        profile.needs_lds_barriers = true;
        // A host that holds the programs' workgroup memory as it is.
        profile.max_shared_memory_size = 65536;
        profile.supports_workgroup_explicit_memory_layout = true;
        shader_dir = fs::path{::testing::TempDir()} /
                     ("driver_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(shader_dir);
        fs::create_directories(shader_dir);
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, shader_dir);
    }

    ~Driver() override {
        fs::remove_all(shader_dir);
    }

    Program Translate(const std::vector<u32>& words, const PassObserver& observer = {}) {
        code = words;
        return TranslateProgram(code, pools, info, runtime_info, profile, observer);
    }

    std::set<std::string> DumpFiles() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator{shader_dir / "dumps"}) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 1> code_words{};
    std::vector<u32> code;
    Info info;
    RuntimeInfo runtime_info;
    Profile profile{};
    Pools pools;
    fs::path shader_dir;
};

int Count(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(Driver, WarnsOnceWhenTheFirstWordIsNotTheVccHiMove) {
    const std::string warning = "First instruction is not s_mov_b32 vcc_hi, #imm";
    ::testing::internal::CaptureStderr();
    (void)Translate({MovVccHi, 0x1234, EndPgm});
    EXPECT_EQ(Count(::testing::internal::GetCapturedStderr(), warning), 0);
    ::testing::internal::CaptureStderr();
    const Program program = Translate({EndPgm});
    EXPECT_EQ(Count(::testing::internal::GetCapturedStderr(), warning), 1);
    EXPECT_EQ(program.ins_list.size(), 1u);
    EXPECT_EQ(program.info, &info);
    EXPECT_FALSE(program.syntax_list.empty());
}

TEST_F(Driver, OverflowedBlockPoolIsRebuiltAsOneChunk) {
    // A previous translation that needed three chunks of 32 blocks.
    for (int i = 0; i < 96; ++i) {
        pools.block_pool.Create(pools.inst_pool);
    }
    ASSERT_EQ(pools.block_pool.NumChunks(), 3u);
    (void)Translate({MovVccHi, 0x1234, EndPgm});
    EXPECT_EQ(pools.block_pool.NumChunks(), 1u);
    EXPECT_EQ(pools.block_pool.Capacity(), 96u);
    (void)Translate({MovVccHi, 0x1234, EndPgm});
    EXPECT_EQ(pools.block_pool.NumChunks(), 1u);
    EXPECT_EQ(pools.block_pool.Capacity(), 96u);
}

TEST_F(Driver, WritesFourProgramDumpsWithTheirSyntaxLists) {
    const Program program = Translate({MovVccHi, 0x1234, EndPgm});
    const std::string stem = "Compute_0x0000000000abcdef.";
    EXPECT_EQ(DumpFiles(), (std::set<std::string>{
                               stem + "pre-res-discover.irprogram.txt", stem + "pre-res-discover.asl.txt",
                               stem + "pre-res-patch.irprogram.txt", stem + "pre-res-patch.asl.txt",
                               stem + "pre-lower-phi.irprogram.txt", stem + "pre-lower-phi.asl.txt",
                               stem + "irprogram.txt", stem + "asl.txt"}));
    std::ifstream final_dump{shader_dir / "dumps" / (stem + "irprogram.txt")};
    const std::string text{std::istreambuf_iterator<char>{final_dump}, {}};
    EXPECT_EQ(text, DumpProgram(program));
    std::ifstream final_asl{shader_dir / "dumps" / (stem + "asl.txt")};
    const std::string asl{std::istreambuf_iterator<char>{final_asl}, {}};
    EXPECT_EQ(asl, DumpSyntaxList(program));
    EXPECT_NE(asl.find("Block: $0"), std::string::npos) << asl;
}

TEST_F(Driver, DumpsNeverGoThroughASymbolicLink) {
    const fs::path elsewhere = shader_dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, shader_dir / "dumps");
    EXPECT_DEATH((void)Translate({MovVccHi, 0x1234, EndPgm}), "Failed to write to file");
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // A file name that is a link to a file outside: the dump replaces the link, the file keeps its
    // contents.
    fs::remove(shader_dir / "dumps");
    fs::create_directories(shader_dir / "dumps");
    const fs::path victim = elsewhere / "victim.txt";
    std::ofstream{victim} << "keep";
    const fs::path link = shader_dir / "dumps" / "Compute_0x0000000000abcdef.pre-res-discover.irprogram.txt";
    fs::create_symlink(victim, link);
    (void)Translate({MovVccHi, 0x1234, EndPgm});
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    std::ifstream check{victim};
    const std::string kept{std::istreambuf_iterator<char>{check}, {}};
    EXPECT_EQ(kept, "keep");
}

TEST_F(Driver, UntranslatedOpcodeStopsWithStatus23) {
    EXPECT_EXIT((void)Translate({MovVccHi, 0x1234, RsqF64, EndPgm}), ::testing::ExitedWithCode(23),
                "Shader translation has failed");
}

// S_CBRANCH_EXECZ and S_CBRANCH_VCCZ decide for the wave (whether any lane's bit is set): a barrier
// in the body they skip stands under a condition the whole wave shares and compiles, and in a
// group of several waves, whose branches differ, every invocation runs the body's control flow
// so that all meet at the barrier (a vote of the workgroup repeats a loop around it).
TEST_F(Driver, GuestBarriersUnderWaveWideConditionsCompileInGroupsOfOneAndOfSeveralWaves) {
    for (const u32 threads : {64u, 128u}) {
        SCOPED_TRACE(threads);
        runtime_info.hw.cs.workgroup_size = {threads, 1, 1};
        // v_mov_b32 v1, 0; v_cmp_gt_u32 vcc, 4, v0; s_and_saveexec_b64 s[10:11], vcc;
        // s_cbranch_execz 2; v_mov_b32 v1, 1; s_barrier; s_or_b64 exec, exec, s[10:11]; s_endpgm
        const Program skipped = Translate({MovVccHi, 0x1234, 0x7E020280, 0x7D880084, 0xBE8A246A, 0xBF880002,
                                           0x7E020281, 0xBF8A0000, 0x88FE0A7E, EndPgm});
        EXPECT_FALSE(skipped.blocks.empty());
        // v_cmp_gt_u32 vcc, 4, v0; s_cbranch_vccz 1; s_barrier; s_endpgm
        const Program behind_vccz = Translate({MovVccHi, 0x1234, 0x7D880084, 0xBF860001, 0xBF8A0000, EndPgm});
        EXPECT_FALSE(behind_vccz.blocks.empty());
        // loop: v_add_i32 v0, vcc, -1, v0; s_barrier; v_cmp_ne_u32 vcc, 0, v0; s_cbranch_vccnz loop;
        // s_endpgm: each wave repeats while one of its lanes has v0 left.
        const Program loop = Translate({MovVccHi, 0x1234, 0x4A0000C1, 0xBF8A0000, 0x7D8A0080, 0xBF87FFFC, EndPgm});
        const std::string dump = DumpProgram(loop);
        EXPECT_EQ(Count(dump, "SharedAtomicOr32") == 0, threads == 64) << dump;
    }
}

// DS_SWIZZLE_B32 runs under EXEC, where lanes cannot meet in workgroup memory. On a host whose
// subgroups hold eight lanes of the 64-lane wave, a swap of lanes one apart stays in its subgroup;
// a swap of lanes eight apart reads another subgroup's, and the recompiler stops naming the program.
TEST_F(Driver, SwizzlesAcrossTheHostsSubgroupsStop) {
    profile.subgroup_size = 8;
    // ds_swizzle_b32 v1, v0 offset:swizzle(SWAP,1)
    const Program near = Translate({MovVccHi, 0x1234, 0xD8D4041F, 0x01000000, EndPgm});
    EXPECT_FALSE(near.blocks.empty());
    // ds_swizzle_b32 v1, v0 offset:swizzle(SWAP,8)
    EXPECT_EXIT((void)Translate({MovVccHi, 0x1234, 0xD8D4201F, 0x01000000, EndPgm}), ::testing::ExitedWithCode(23),
                "Shader cs_0x0000000000abcdef: DS_SWIZZLE_B32 with offset 0x201f reads lanes of other subgroups of 8 "
                "lanes under EXEC, which is not supported");
}

TEST_F(Driver, TranslateToolRunsTheDriverAndWritesItsDumps) {
    const fs::path binary = shader_dir / "program.bin";
    const std::vector<u32> words{MovVccHi, 0x1234, 0x7E020300, EndPgm}; // v_mov_b32 v1, v0
    std::ofstream{binary, std::ios::binary}.write(reinterpret_cast<const char*>(words.data()),
                                                  static_cast<std::streamsize>(words.size() * 4));
    const fs::path tool_dumps = shader_dir / "tool";
    const std::string command = KQ_BINARY_DIR "/tools/gcn/gcn_translate " + binary.string() + " cs --dump-dir " +
                                tool_dumps.string() + " 2>&1";
    std::string out;
    FILE* const pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        out += buffer;
    }
    ASSERT_EQ(pclose(pipe), 0) << out;
    EXPECT_NE(out.find("syntax list:\nBlock: $0\n"), std::string::npos) << out;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator{tool_dumps / "dumps"}) {
        files += entry.path().filename().string().starts_with("Compute_") ? 1 : 0;
    }
    EXPECT_EQ(files, 8u);
}

/// Whether any instruction of `program` has a double result or operand.
bool HasDoubles(const Program& program) {
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            if (TypeOf(inst.GetOpcode()) == Type::F64) {
                return true;
            }
            for (std::size_t i = 0; i < NumArgsOf(inst.GetOpcode()); ++i) {
                if (ArgTypeOf(inst.GetOpcode(), i) == Type::F64) {
                    return true;
                }
            }
        }
    }
    return false;
}

TEST_F(Driver, DoublesReachTheEndOnlyOnDevicesWithDoubles) {
    // v_add_f64 v[0:1], v[2:3], v[4:5]; v_cvt_f32_f64 v6, v[0:1]; ds_write_b32 v7, v6
    // (llvm-mc -mcpu=bonaire). The shared-memory write keeps the computation alive.
    const std::vector<u32> words{MovVccHi, 0x1234, 0xD2C80000, 0x00020902, 0x7E0C1F00, 0xD8340000, 0x00000607,
                                 EndPgm};
    for (const bool support : {true, false}) {
        SCOPED_TRACE(support);
        profile.support_float64 = support;
        info.uses_fp64 = false;
        bool lowered_early = false;
        const Program program = Translate(words, [&](std::string_view pass, const Program& current) {
            if (pass == "LowerFp64ToFp32") {
                lowered_early = !HasDoubles(current);
            }
        });
        EXPECT_EQ(HasDoubles(program), support);
        EXPECT_EQ(info.uses_fp64, support);
        EXPECT_EQ(lowered_early, !support);
        if (support) {
            EXPECT_NE(DumpProgram(program).find("FPAdd64"), std::string::npos);
        }
    }
}

TEST_F(Driver, InterpolationFixNeverRunsOutsideFragmentPrograms) {
    profile.needs_integer_interpolation_fix = true;
    std::vector<std::string> passes;
    (void)Translate({MovVccHi, 0x1234, EndPgm},
                    [&](std::string_view pass, const Program&) { passes.emplace_back(pass); });
    EXPECT_EQ(std::count(passes.begin(), passes.end(), "InterpolatedIntegerPass"), 0);
    EXPECT_EQ(passes.back(), "CollectShaderInfoPass");
}

struct Assembled {
    std::string name;
    std::vector<u32> words;
};

std::vector<Assembled> LoadPrograms(const std::string& path = DataDir + "/driver_programs.txt") {
    std::vector<Assembled> programs;
    std::ifstream file{path};
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields{line};
        Assembled program;
        fields >> program.name;
        for (std::string word; fields >> word;) {
            program.words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
        programs.push_back(std::move(program));
    }
    return programs;
}

TEST_F(Driver, AssembledProgramsMatchTheirGoldensAndStayValidAfterEveryPass) {
    const std::vector<Assembled> programs = LoadPrograms();
    ASSERT_GE(programs.size(), 6u);
    const bool update = std::getenv("KQ_UPDATE_GOLDENS") != nullptr && std::string{std::getenv("KQ_UPDATE_GOLDENS")} == "1";
    u32 skipped_repeats = 0;
    for (const Assembled& assembled : programs) {
        SCOPED_TRACE(assembled.name);
        std::vector<std::string> passes;
        bool in_ssa = false;
        // Whether a step after the first dead-code elimination changed the program.
        std::optional<bool> changed_since_dce;
        u64 fingerprint = 0;
        const Program program = Translate(assembled.words, [&](std::string_view pass, const Program& current) {
            passes.emplace_back(pass);
            const u64 now = Fingerprint(current);
            if (changed_since_dce && now != fingerprint) {
                *changed_since_dce = true;
            }
            if (pass == "DeadCodeEliminationPass" && !changed_since_dce) {
                changed_since_dce = false;
            }
            fingerprint = now;
            if (pass == "SsaRewritePass") {
                in_ssa = true;
            } else if (pass == "LowerPhisToRegsPass") {
                // Between the phi lowering and the structuring the blocks have no edges.
                in_ssa = false;
                return;
            }
            EXPECT_TRUE(VerifyProgram(current, {.ssa = in_ssa, .no_register_access = in_ssa})) << pass;
        });
        // The profile has no doubles, so their lowering runs; a compute program gets no
        // interpolation fix. The second dead-code elimination runs only when the steps after the
        // first changed the program.
        ASSERT_TRUE(changed_since_dce.has_value());
        std::vector<std::string> expected{"EmitControlFlowGraph", "InjectClipDistanceAttributes",
                                         "LowerFp64ToFp32", "SsaRewritePass", "ConstantPropagationPass",
                                         "ReadLaneEliminationPass", "RingAccessElimination", "ResourceDiscoverPass",
                                         "FlattenExtendedUserdataPass", "ResourcePatchingPass",
                                         "LowerBufferFormatToRaw", "SharedMemorySimplifyPass",
                                         "SharedMemoryToStoragePass", "LowerUserClipPlanes",
                                         "PhiSimplificationPass",
                                         "InverseBallotEliminationPass", "LowerLaneMasksPass",
                                         "LowerPhisToRegsPass",
                                         "BuildASL", "SsaRepairPass", "SsaRewritePass",
                                         "SharedMemoryBarrierPass", "DeadCodeEliminationPass",
                                         "LowerWaveOperationsPass", "LowerHardwareIntrinsics",
                                         "ConstantPropagationPass",
                                         "DeadCodeEliminationPass", "CollectShaderInfoPass"};
        if (!*changed_since_dce) {
            expected.erase(expected.end() - 2);
            ++skipped_repeats;
        }
        EXPECT_EQ(passes, expected);
        const std::string dump = StripAddresses(DumpProgram(program)) + "syntax list:\n" + DumpSyntaxList(program);
        const std::string golden_path = DataDir + "/golden/" + assembled.name + ".txt";
        if (update) {
            std::ofstream{golden_path, std::ios::binary} << dump;
            continue;
        }
        std::ifstream golden_file{golden_path, std::ios::binary};
        ASSERT_TRUE(golden_file) << "no golden " << golden_path;
        EXPECT_EQ(dump, std::string(std::istreambuf_iterator<char>{golden_file}, {}));
    }
    EXPECT_GT(skipped_repeats, 0u) << "no program left the repeat nothing to do";
    EXPECT_LT(skipped_repeats, programs.size()) << "no program gave the repeat something to do";
}

TEST_F(Driver, TessellationTransformsRunForHullAndDomainProgramsOnly) {
    // The conformance draws' programs; their tessellation constants live in guest memory.
    AmdGpu::TestSupport::FakeGuestMemory memory;
    KqTest::LowPage low;
    ASSERT_NE(low.data, nullptr);
    memory.Map(low.data, 4096);
    const TessellationDataConstantBuffer constants{16, 16, 1, 48, 0, 96, 48, 0.0f, 0};
    std::memcpy(low.data, &constants, sizeof(constants));
    user_data[0] = static_cast<u32>(low.Address());
    user_data[1] = static_cast<u32>(low.Address() >> 32);
    struct Case {
        const char* program;
        HwStage hw;
        SwStage sw;
        std::vector<std::string> tessellation_passes;
    };
    const Case cases[] = {
        {"ds_barycentric", HwStage::Vertex, SwStage::TessellationEval,
         {"TessellationPreprocess", "DomainShaderTransform"}},
        {"hs_copy_points", HwStage::Hull, SwStage::TessellationControl,
         {"TessellationPreprocess", "HullShaderTransform"}},
        {"ls_corner", HwStage::Local, SwStage::Vertex, {}},
    };
    const std::vector<Assembled> programs =
        LoadPrograms(KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/conformance/data/stage_programs.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const auto assembled = std::ranges::find(programs, std::string{c.program}, &Assembled::name);
        ASSERT_NE(assembled, programs.end());
        Info stage_info{c.hw, c.sw, ShaderParams{user_data, assembled->words, 0x7E55}};
        RuntimeInfo runtime;
        runtime.Initialize(c.hw, c.sw);
        runtime.props.num_user_data = 4;
        runtime.props.num_input_vgprs = 1;
        if (c.hw == HwStage::Local) {
            runtime.hw.ls.ls_stride = 16;
        }
        if (c.sw == SwStage::TessellationControl) {
            runtime.sw.tcs.num_threads = 3;
            runtime.sw.tcs.tess_type = AmdGpu::TessellationType::Triangle;
        }
        std::vector<std::string> seen;
        (void)TranslateProgram(assembled->words, pools, stage_info, runtime, profile,
                               [&](std::string_view pass, const Program&) {
                                   if (pass.find("Tessellation") != std::string_view::npos ||
                                       pass.find("ShaderTransform") != std::string_view::npos) {
                                       seen.emplace_back(pass);
                                   }
                               });
        EXPECT_EQ(seen, c.tessellation_passes);
        EXPECT_EQ(stage_info.tess_consts_dword_offset, c.tessellation_passes.empty() ? -1 : 0);
    }
}

} // namespace recompiler_test
} // namespace Shader::IR::Test
