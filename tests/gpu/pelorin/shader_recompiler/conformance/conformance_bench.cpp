// Translation and emission time per shader over the conformance corpus (the buffer programs and
// the wrapped snippets), against spirv-val on the produced modules in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_main.h"
#include "kq_test_paths.h"
#include "../bench_timing.h"
#include "emit_fixture.h"
#include "gcn_harness.h"
#include "shader_recompiler/recompiler.h"
#include "spirv_tools.h"

namespace conformance_bench {

namespace {

using namespace Shader;

// Joins the programs of both files into one list, in file order. The names are dropped, so a
// shader is known from here on only by its index.
std::vector<std::vector<u32>> Corpus() {
    const std::string dir = KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/conformance/data/";
    std::vector<std::vector<u32>> programs;
    for (const char* file : {"programs.txt", "snippet_programs.txt"}) {
        for (auto& [name, code] : Conformance::ReadPrograms(dir + file)) {
            programs.push_back(std::move(code));
        }
    }
    return programs;
}

} // namespace

KQ_BENCH_MAIN(conformance_bench) {
    // The last argument 0 keeps a KQ_GPU_LOG already set in the environment.
    setenv("KQ_GPU_LOG", "critical", 0);
    const u32 rounds = std::getenv("KQ_BENCH_ROUNDS") ? std::atoi(std::getenv("KQ_BENCH_ROUNDS")) : 20;
    const std::vector<std::vector<u32>> corpus = Corpus();
    const Profile profile = Backend::SPIRV::Test::FullProfile();
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    Pools pools;
    std::vector<std::vector<u32>> modules(corpus.size());
    // The index counts calls over all rounds and wraps onto the corpus: with 100 shaders, call 205
    // compiles shader 5. Info, runtime and bindings are built anew in each call, and their setup
    // is part of the measured time.
    const auto compile = [&](u32 i) {
        const std::vector<u32>& code = corpus[i % corpus.size()];
        Info info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, 0x1}};
        RuntimeInfo runtime;
        runtime.Initialize(HwStage::Compute, SwStage::Compute);
        runtime.props.num_user_data = 16;
        runtime.props.num_allocated_vgprs = 16;
        runtime.hw.cs.workgroup_size = {64, 1, 1};
        runtime.hw.cs.tgid_enable = {true, false, false};
        runtime.hw.cs.shared_memory_size = 8192;
        const IR::Program program = TranslateProgram(code, pools, info, runtime, profile);
        Backend::Bindings bindings{};
        // Later rounds overwrite the same slot, leaving one module per shader for the validation
        // below.
        modules[i % corpus.size()] = Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
    };
    const u32 n = static_cast<u32>(corpus.size());
    // Has to run before the validation, which reads the modules it stores.
    const double compile_ns = Bench::NsPerCall(n * rounds, compile);
    u32 valid = 0;
    // A single pass, with the valid modules counted inside the timed call.
    const double validate_ns = Bench::NsPerCall(n, [&](u32 i) { valid += SiritTest::Validates(modules[i]) ? 1 : 0; });
    std::printf("Conformance corpus: %u shaders, %u valid modules\n", n, valid);
    // A ratio below 1 means recompiling is faster: 500,000 ns against 20,000,000 ns prints 500.0
    // us, 20000.0 us and 0.0250x.
    std::printf("Conformance corpus: TranslateProgram + EmitSPIRV %.1f us per shader, spirv-val %.1f us per module: "
                "%.4fx of spirv-val\n",
                compile_ns / 1000.0, validate_ns / 1000.0, compile_ns / validate_ns);
    // Only validity decides the exit code; the times never fail the run.
    return valid == n ? 0 : 1;
}

} // namespace conformance_bench
