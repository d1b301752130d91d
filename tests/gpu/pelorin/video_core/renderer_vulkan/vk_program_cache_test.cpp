// The program cache and its shader compiler without a device (the test runs with no Vulkan driver
// to find): GCN programs assembled by llvm-mc go through the real recompiler (their dumps pass
// spirv-val) into stand-in modules, permutations are found, skipped and added as the draws'
// specializations and the disk cache's records say, worker lookups never compile, and the compile
// log, resolution scan, module names and counters are exact.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "common/hash.h"
#include "program_cache_fixture.h"
#include "video_core/renderer_vulkan/vk_compile_counters.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

namespace PipelineCacheTest {
namespace vk_program_cache_test {


// Returns 0 when the size can't be read, so a missing dump looks like an empty one. A check for a
// non-zero size therefore also proves that the file exists.
u64 FileSize(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// Runs the validator through the shell, so `spirv-val` must be on the PATH. Without it the shell's
// exit status is non-zero and the check fails instead of being skipped. The quotes keep a path
// with spaces in one argument.
bool SpirvValidates(const std::filesystem::path& spv) {
    const std::string command = "spirv-val --target-env vulkan1.3 '" + spv.string() + "'";
    return std::system(command.c_str()) == 0;
}

TEST_F(ProgramCacheFixture, FirstLookupCompilesPermutationZeroIntoAValidModule) {
    Stage stage{"scale_user_data", 0xAA};
    // The counters are global and other cases in this process add to them, so the checks below
    // compare against these starting values and not against fixed totals.
    const u32 compiles = Vulkan::g_kq_compiles.load();
    const u64 compile_ns = Vulkan::g_kq_compile_ns.load();
    Bindings binding{};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Vulkan::ProgramLookup first = Lookup(stage, binding);
    // Both captures end before the first check; otherwise a failure message printed to stdout
    // would land in the text being searched.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(first.hash, HashCombine(0xAA, 0));
    EXPECT_TRUE(first.module);
    EXPECT_EQ(compiler.names, std::vector<std::string>{"cs_0x00000000000000aa_0"});
    ASSERT_NE(first.info, nullptr);
    ASSERT_EQ(first.info->buffers.size(), 1u) << "the flat user-data buffer";
    EXPECT_EQ(first.info->buffers[0].buffer_type, Shader::BufferType::Flatbuf);
    EXPECT_FALSE(first.fetch_shader.has_value());
    EXPECT_EQ(binding, (Bindings{1, 1}));
    EXPECT_EQ(Vulkan::g_kq_compiles.load(), compiles + 1);
    EXPECT_GT(Vulkan::g_kq_compile_ns.load(), compile_ns);
    // The space before the newline is part of the expected text: a later permutation has
    // "(permutation)" after it, as the 0xcc case checks.
    EXPECT_NE(err.find("Compiling cs shader 0xaa \n"), std::string::npos) << err;
    // 0x780 twice (1920) and 0x3A888889 (1/960), in program order.
    EXPECT_NE(out.find("Res scan: stage 6 shader 00000000000000aa: 1920 1/960 1920\n"), std::string::npos) << out;

    const std::filesystem::path dumps = dumps_root / "dumps";
    EXPECT_EQ(FileSize(dumps / "cs_0x00000000000000aa_0.bin"), stage.code.size() * 4);
    // A SPIR-V header is five words, 20 bytes, so a larger file holds at least one instruction
    // after it. A dump that was not written counts as 0 and fails here too.
    ASSERT_GT(FileSize(dumps / "cs_0x00000000000000aa_0.spv"), 20u);
    EXPECT_TRUE(SpirvValidates(dumps / "cs_0x00000000000000aa_0.spv"));

    const Vulkan::Program& program = *programs.Map().at(0xAA);
    ASSERT_EQ(program.modules.size(), 1u);
    ASSERT_NE(program.info_template, nullptr);
    EXPECT_EQ(program.info_template->buffers.size(), 1u);

    // The same draw again: no compilation, the same module.
    Bindings again{};
    const Vulkan::ProgramLookup second = Lookup(stage, again);
    EXPECT_EQ(second.module, first.module);
    EXPECT_EQ(second.hash, first.hash);
    // A cache hit has to advance the caller's counters exactly as the compilation did, or the next
    // stage of the draw would start from other binding numbers.
    EXPECT_EQ(again, (Bindings{1, 1}));
    EXPECT_EQ(Vulkan::g_kq_compiles.load(), compiles + 1);
}

TEST_F(ProgramCacheFixture, PermutationsStoredOnDiskAreSkipped) {
    auto& store = Storage::DataBase::Instance();
    store.OpenAt(dumps_root / "cache");
    for (const u64 perm : {0, 1}) {
        // The file name is the hash of program and permutation index, as 0x and 16 digits. The
        // temporary stream is closed at the end of the statement, so the file is complete before
        // the store is asked about it.
        std::ofstream{store.CachePath() / fmt::format("{:#018x}.meta", HashCombine(0xBB, perm))} << "x";
    }
    ASSERT_TRUE(Vulkan::IsShaderMetaStored(HashCombine(0xBB, 1)));
    Stage stage{"copy_user_data", 0xBB};
    Bindings binding{};
    const Vulkan::ProgramLookup lookup = Lookup(stage, binding);
    EXPECT_EQ(lookup.hash, HashCombine(0xBB, 2));
    const Vulkan::Program& program = *programs.Map().at(0xBB);
    // Indices 0 and 1 are taken by the stored records, so the compiled module goes to slot 2. The
    // two slots before it stay as placeholders, which keeps a module's position equal to the index
    // in its hash.
    ASSERT_EQ(program.modules.size(), 3u);
    for (u32 empty : {0, 1}) {
        EXPECT_FALSE(program.modules[empty].module);
        EXPECT_EQ(program.modules[empty].spec.info, nullptr);
    }
    EXPECT_EQ(program.modules[2].module, lookup.module);
    // A second draw finds index 2 past the empty slots, without compiling.
    const u32 compiles = Vulkan::g_kq_compiles.load();
    Bindings again{};
    EXPECT_EQ(Lookup(stage, again).hash, HashCombine(0xBB, 2));
    EXPECT_EQ(Vulkan::g_kq_compiles.load(), compiles);
    // The store is one instance for the whole process; closing it keeps this folder's records away
    // from the cases that follow.
    store.Close();
}

TEST_F(ProgramCacheFixture, SwitchingBetweenPermutationsSearchesAndMovesLastUsed) {
    // Draws a (64 wide) and b (32 wide) of one program.
    Stage stage{"copy_user_data", 0xCC};
    // Both lambdas write the same `cs_regs` before looking up, so the width is set anew for each
    // draw and is the one thing in which the two draws differ.
    const auto a = [&](Bindings& binding) {
        SetWorkgroupWidth(cs_regs, 64);
        return Lookup(stage, binding);
    };
    const auto b = [&](Bindings& binding) {
        SetWorkgroupWidth(cs_regs, 32);
        return Lookup(stage, binding);
    };
    const u32 compiles = Vulkan::g_kq_compiles.load();
    Bindings binding{};
    EXPECT_EQ(a(binding).hash, HashCombine(0xCC, 0));
    ::testing::internal::CaptureStderr();
    // `binding = {}` resets the counters and passes the same variable on. Without the reset the
    // lookup would start from the previous draw's end, and that start is part of a permutation's
    // specialization.
    EXPECT_EQ(b(binding = {}).hash, HashCombine(0xCC, 1));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Compiling cs shader 0xcc (permutation)\n"),
              std::string::npos);
    const Vulkan::Program& program = *programs.Map().at(0xCC);
    EXPECT_EQ(program.last_used, 0u) << "a new permutation does not move it";
    EXPECT_EQ(a(binding = {}).hash, HashCombine(0xCC, 0));
    EXPECT_EQ(program.last_used, 0u);
    EXPECT_EQ(b(binding = {}).hash, HashCombine(0xCC, 1));
    EXPECT_EQ(program.last_used, 1u) << "found by the full search";
    EXPECT_EQ(a(binding = {}).hash, HashCombine(0xCC, 0));
    EXPECT_EQ(program.last_used, 0u);
    // Five lookups, a b a b a, but two compilations: the first a and the first b. The other three
    // are hits.
    EXPECT_EQ(Vulkan::g_kq_compiles.load(), compiles + 2);
    EXPECT_TRUE(SpirvValidates(dumps_root / "dumps" / "cs_0x00000000000000cc_1.spv"));
}

TEST_F(ProgramCacheFixture, WorkersUseOnlyExistingPermutations) {
    Vulkan::PrepWorker worker;
    Vulkan::PipelineSelection worker_sel{};
    worker_sel.worker = &worker;
    // The worker gets registers of its own, so changing its width further down leaves those of the
    // ordinary lookup alone.
    AmdGpu::ComputeProgram worker_cs = ComputeRegs();
    worker_sel.cs_state = &worker_cs;
    Stage stage{"copy_user_data", 0xDD};

    Bindings binding{};
    const Vulkan::ProgramLookup missing = Lookup(stage, binding, &worker_sel);
    EXPECT_TRUE(worker.failed);
    EXPECT_EQ(missing.info, nullptr);
    EXPECT_FALSE(missing.module);
    EXPECT_EQ(missing.hash, 0u);
    // A failed lookup leaves the counters where they were, which is why the compiling lookup below
    // can go on with the same `binding`.
    EXPECT_EQ(binding, Bindings{});
    EXPECT_TRUE(programs.Map().empty()) << "workers never compile";

    const Vulkan::ProgramLookup compiled = Lookup(stage, binding);
    // Cleared by hand so that the next check reports on the next lookup and not on the earlier
    // failure.
    worker.failed = false;
    Bindings worker_binding{};
    const Vulkan::ProgramLookup found = Lookup(stage, worker_binding, &worker_sel);
    EXPECT_FALSE(worker.failed);
    EXPECT_EQ(found.module, compiled.module);
    EXPECT_EQ(found.hash, compiled.hash);
    EXPECT_NE(found.info, compiled.info) << "the worker reads its own copy of the template";
    EXPECT_EQ(worker_binding, (Bindings{1, 1}));
    ASSERT_EQ(worker.stages.size(), 1u);
    EXPECT_EQ(worker.stages[0].hash, 0xDDu);
    EXPECT_EQ(worker.stages[0].pgm_base, reinterpret_cast<VAddr>(stage.code.data()));
    // Equal pointers: the recorded stage views the flat buffer inside `found.info` and holds no
    // copy, so the view is good for as long as that buffer stays in place.
    EXPECT_EQ(worker.stages[0].flat.data(), found.info->flattened_ud_buf.data());

    // A specialization without a compiled match: empty, failed, still nothing compiled.
    const u32 compiles = Vulkan::g_kq_compiles.load();
    // The program is in the map by now, so this lookup fails for lack of a matching permutation,
    // whereas the first one failed for lack of the program.
    SetWorkgroupWidth(worker_cs, 16);
    worker.failed = false;
    Bindings other_binding{};
    EXPECT_EQ(Lookup(stage, other_binding, &worker_sel).module, vk::ShaderModule{});
    EXPECT_TRUE(worker.failed);
    EXPECT_EQ(Vulkan::g_kq_compiles.load(), compiles);
}

TEST_F(ProgramCacheFixture, StagesInARowContinueTheBindingCounters) {
    Stage copy{"scale_user_data", 0xE1};
    Stage sample{"copy_user_data", 0xE2};
    Bindings binding{};
    Lookup(copy, binding);
    EXPECT_EQ(binding, (Bindings{1, 1}));
    // Starts from the {1, 1} left by the first stage and ends at {2, 2}; the start is kept in the
    // new permutation's `spec.start`, checked below.
    const Vulkan::ProgramLookup second = Lookup(sample, binding);
    ASSERT_NE(second.info, nullptr);
    EXPECT_EQ(binding, (Bindings{2, 2}));
    EXPECT_EQ(programs.Map().at(0xE2)->modules[0].spec.start, (Bindings{1, 1}));
    EXPECT_TRUE(SpirvValidates(dumps_root / "dumps" / "cs_0x00000000000000e2_0.spv"));

    // Found again after the same first stage: the counters advance the same way.
    Bindings again{};
    Lookup(copy, again);
    Lookup(sample, again);
    EXPECT_EQ(again, binding);
}

TEST_F(ProgramCacheFixture, AnAdoptedPermutationIsFoundWithoutCompilingAndKeepsItsIndex) {
    // As the disk cache's preload enters a stored permutation: a program made outside the cache,
    // with the specialization of the registers the next dispatch has.
    Stage stage{"copy_user_data", 0xF1};
    Vulkan::PipelineSelection scratch{};
    scratch.cs_state = &cs_regs;
    // Must be built from the same `cs_regs` that the lookup reads later. With other register
    // values the specialization would not match and the lookup would compile.
    const Shader::RuntimeInfo runtime =
        programs.BuildRuntimeInfo(scratch, Shader::HwStage::Compute, Shader::SwStage::Compute);
    auto made = std::make_unique<Vulkan::Program>(
        Shader::Info{Shader::HwStage::Compute, Shader::SwStage::Compute, stage.Params()}, programs.ModuleDevice());
    // Adopting comes before inserting, because the specialization below is built from the adopted
    // program's own `info`. The cache takes ownership, and the reference must stay good: later
    // checks compare its address with what `Find` returns.
    Vulkan::Program& adopted = programs.Adopt(0xF1, std::move(made));
    // An invented non-null handle, used here to recognise the stored module by comparison.
    const vk::ShaderModule stored{reinterpret_cast<VkShaderModule>(std::uintptr_t{0xD15C})};
    programs.InsertPermutation(adopted, stored, Shader::StageSpecialization{adopted.info, runtime, profile, {}}, 0);
    EXPECT_EQ(programs.Find(0xF1), &adopted);

    Bindings binding{};
    const Vulkan::ProgramLookup found = Lookup(stage, binding);
    EXPECT_EQ(found.module, stored);
    EXPECT_EQ(found.hash, HashCombine(0xF1, 0));
    EXPECT_TRUE(compiler.names.empty()) << "nothing compiled";

    // Another specialization compiles behind the adopted index.
    SetWorkgroupWidth(cs_regs, 16);
    Bindings other{};
    const Vulkan::ProgramLookup compiled = Lookup(stage, other);
    EXPECT_EQ(compiled.hash, HashCombine(0xF1, 1));
    EXPECT_EQ(compiler.names, std::vector<std::string>{"cs_0x00000000000000f1_1"});
    EXPECT_EQ(programs.Find(0xF1), &adopted);
    ASSERT_EQ(adopted.modules.size(), 2u);
    EXPECT_EQ(adopted.modules[0].module, stored);
}

TEST(PipelineCacheNames, ShaderNamesAndTheirStages) {
    struct Case {
        Shader::HwStage stage;
        u64 hash;
        std::optional<u64> perm;
        const char* name;
    };
    // A missing permutation gives no suffix, while permutation 0 gives "_0". The all-ones hash
    // fills all 16 digits, so a shortened hash would show.
    const Case cases[]{
        {Shader::HwStage::Compute, 0xdeadbeef, std::nullopt, "cs_0x00000000deadbeef"},
        {Shader::HwStage::Vertex, 0xab, 2, "vs_0x00000000000000ab_2"},
        {Shader::HwStage::Fragment, 0x1234, 0, "fs_0x0000000000001234_0"},
        {Shader::HwStage::Geometry, ~u64{0}, 1, "gs_0xffffffffffffffff_1"},
        {Shader::HwStage::Export, 1, 0, "es_0x0000000000000001_0"},
        {Shader::HwStage::Hull, 1, 0, "hs_0x0000000000000001_0"},
        {Shader::HwStage::Local, 1, 0, "ls_0x0000000000000001_0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::ShaderCompiler::GetShaderName(c.stage, c.hash, c.perm), c.name);
    }
}

/// Dumps into a fresh shader folder of this process.
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // folders; the removal below clears what an earlier process with the same id may have
        // left.
        root = std::filesystem::temp_directory_path() / ("kq_dump_" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, root);
    }
    void TearDown() override {
        // With an error code the removal reports failure without throwing out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::filesystem::path root;
};

TEST_F(DumpTest, WordsAreWrittenInMemoryOrderAndOverwritten) {
    const std::vector<u32> words{0x11223344, 0xAABBCCDD};
    // The first dump is longer on purpose: 32 bytes against 8. If the second did not truncate the
    // file, 24 old bytes would remain and the comparison would fail.
    Vulkan::ShaderCompiler::DumpShader(std::vector<u32>(8, 7), 0x1234, Shader::HwStage::Fragment, 0, "bin");
    Vulkan::ShaderCompiler::DumpShader(words, 0x1234, Shader::HwStage::Fragment, 0, "bin");
    std::ifstream in{root / "dumps" / "fs_0x0000000000001234_0.bin", std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
    // Little-endian order: 0x11223344 is stored as 44 33 22 11. The casts are needed because
    // values such as 0xDD don't fit a signed char inside braces.
    EXPECT_EQ(bytes, (std::vector<char>{0x44, 0x33, 0x22, 0x11, char(0xDD), char(0xCC), char(0xBB), char(0xAA)}));
}

TEST_F(DumpTest, SymbolicLinksAreNeverFollowed) {
    const std::filesystem::path target = root / "target";
    std::filesystem::create_directories(root / "dumps");
    std::ofstream{target} << "keep";
    // The link has exactly the name that the dump below uses: vertex stage, hash 1, permutation 0.
    std::filesystem::create_symlink(target, root / "dumps" / "vs_0x0000000000000001_0.bin");
    Vulkan::ShaderCompiler::DumpShader(std::vector<u32>{1, 2}, 1, Shader::HwStage::Vertex, 0, "bin");
    // "keep" is 4 bytes and the dump is two words, 8 bytes, so a write through the link would
    // change the size.
    EXPECT_EQ(FileSize(target), 4u) << "the link's target is untouched";

    // A dumps folder that is a link: nothing is written through it.
    std::filesystem::remove_all(root / "dumps");
    std::filesystem::create_directories(root / "elsewhere");
    std::filesystem::create_directory_symlink(root / "elsewhere", root / "dumps");
    // A new hash, so no link exists under the file's own name and the linked folder alone decides
    // the result.
    Vulkan::ShaderCompiler::DumpShader(std::vector<u32>{1, 2}, 2, Shader::HwStage::Vertex, 0, "bin");
    EXPECT_TRUE(std::filesystem::is_empty(root / "elsewhere"));
}

TEST_F(DumpTest, AFullDiskLosesDumpsButNotTheProcess) {
    // In a child: a 16-byte file size limit, SIGXFSZ ignored so that writes fail with EFBIG.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The size limit and the ignored signal apply to a whole process, so they are set in a child
    // and the test runner keeps its own settings.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Each dump is 64 words, 256 bytes, well over the 16-byte limit. Three different files
        // fail, which lets the parent check that one report is made and not three.
        for (u64 hash = 1; hash <= 3; ++hash) {
            Vulkan::ShaderCompiler::DumpShader(std::vector<u32>(64, 0x780), hash, Shader::HwStage::Compute, 0, "spv");
        }
        // `_exit` skips the exit handlers inherited from the test runner and does not flush stdio,
        // so stderr is flushed first. The limit covers files and not pipes, so the report still
        // gets through.
        std::fflush(stderr);
        ::_exit(42);
    }
    ::close(pipe_fds[1]);
    std::string err;
    char buffer[512];
    // Reads to end of file, which comes only once the parent's own write end is closed, as above,
    // and the child is gone. Reading before `waitpid` keeps the child from blocking on a full
    // pipe.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) {
        err.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "stopped by signal " << WTERMSIG(status);
    // 42 is returned after the last dump, so it shows that the child got through all three
    // failures.
    EXPECT_EQ(WEXITSTATUS(status), 42) << err;
    // Reported once, naming the first file and the error.
    const auto first = err.find("Shader dump ");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find("cs_0x0000000000000001_0.spv"), std::string::npos);
    EXPECT_NE(err.find(std::strerror(EFBIG)), std::string::npos) << err;
    EXPECT_EQ(err.find("Shader dump ", first + 1), std::string::npos) << err;
}

} // namespace vk_program_cache_test
} // namespace PipelineCacheTest
