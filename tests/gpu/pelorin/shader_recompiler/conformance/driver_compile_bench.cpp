// The driver's first compile of a long barrier-separated program: the bitonic sort of 256 key-value
// pairs that llc-15 compiled for bonaire (about 1,100 instructions: 36 passes, each an if with a
// nested if behind a barrier, in a group of four waves), translated and run once on lavapipe with
// Mesa's shader cache off, so that the driver compiles the module from scratch. Prints the SPIR-V
// size, the recompiler's time and the driver's (the run less the recompile); the sorted pairs are
// checked.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bench_main.h"
#include "bench_needs.h"
#include "gcn_harness.h"
#include "gpu/pelorin/video_core/rasterizer/llc_dispatch_input.h"
#include "gpu/pelorin/video_core/rasterizer/llc_dispatch_programs.h"

namespace driver_compile_bench {

namespace {

using namespace Shader;
using namespace Shader::Conformance;

constexpr u64 InAddress = 0x10000;
constexpr u64 OutAddress = 0x20000;
constexpr u32 Keys = 256;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

KQ_BENCH_MAIN(driver_compile_bench) {
    KqBench::NeedVulkan();
    setenv("KQ_GPU_LOG", "critical", 0);
    // Every compile is a first one.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    Harness harness;
    if (!harness.Ready()) {
        std::fprintf(stderr, "no Vulkan device\n");
        return 1;
    }
    const LlcDispatchProgram& sort = llc_bitonic_sort;
    ComputeJob job;
    job.name = sort.name;
    // The program proper ends where the marker's literal says its binary-info header starts.
    job.program.code.assign(sort.words, sort.words + 2 + 2 * sort.words[1]);
    job.program.num_user_data = 9;
    job.workgroup_size = {sort.threads, 1, 1};
    job.shared_memory_size = 2 * Keys * 4;
    PutUintBuffer(job.program, 0, InAddress, 4, Keys);
    PutUintBuffer(job.program, 4, OutAddress, 4, 2 * Keys);
    std::vector<u32> keys = LlcDispatchTest::InputWords(Keys);
    GuestBuffer in{InAddress, std::vector<u8>(Keys * 4)};
    std::copy_n(reinterpret_cast<const u8*>(keys.data()), Keys * 4, in.bytes.begin());
    job.buffers.push_back(std::move(in));
    job.buffers.push_back({OutAddress, std::vector<u8>(2 * Keys * 4)});

    RuntimeInfo runtime = Harness::ComputeRuntime(job);
    Compiled compiled;
    Backend::Bindings bindings{};
    const auto recompile_start = std::chrono::steady_clock::now();
    if (!harness.Compile(job.program, HwStage::Compute, SwStage::Compute, runtime, compiled, bindings)) {
        std::fprintf(stderr, "the recompile failed\n");
        return 1;
    }
    const double recompile = Seconds(recompile_start);
    const auto run_start = std::chrono::steady_clock::now();
    if (const auto ok = harness.Run(job); !ok) {
        std::fprintf(stderr, "the run failed: %s\n", ok.message());
        return 1;
    }
    const double run = Seconds(run_start);
    std::vector<std::pair<u32, u32>> pairs;
    for (u32 t = 0; t < Keys; ++t) {
        pairs.emplace_back(keys[t], keys[t] ^ t);
    }
    std::sort(pairs.begin(), pairs.end());
    const u32* out = job.buffers[1].As<u32>();
    for (u32 t = 0; t < Keys; ++t) {
        if (out[t] != pairs[t].first || out[Keys + t] != pairs[t].second) {
            std::fprintf(stderr, "the pairs came back unsorted\n");
            return 1;
        }
    }
    std::printf("Bitonic sort of %u key-value pairs (%zu GCN words, %u-lane subgroups): SPIR-V %zu words; recompile %.2f s, "
                "driver's first compile and run %.2f s\n",
                Keys, job.program.code.size(), harness.SubgroupSize(), compiled.spirv.size(), recompile,
                run - recompile);
    return 0;
}

} // namespace driver_compile_bench
