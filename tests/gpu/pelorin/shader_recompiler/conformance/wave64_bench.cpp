// Dispatch time of a ballot-heavy program in 64-invocation workgroups on lavapipe after the wave64
// lowering, against the same program on the host subgroup's ballot alone (compiled for a profile
// of 64-lane subgroups, which the lowering leaves alone; its answers are one host subgroup's).
// A run of one workgroup is subtracted from a run of many, which removes compilation and
// pipeline creation; each figure is the best of several rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_main.h"
#include "kq_test_paths.h"
#include "gcn_harness.h"
#include "bench_needs.h"

namespace wave64_bench {

namespace {

using namespace Shader;
using namespace Shader::Conformance;

constexpr u32 Threads = 64;
constexpr u64 OutAddress = 0x10000;

/// Milliseconds of one run of `groups` workgroups, or a negative value when it failed.
double RunMs(Harness& harness, const std::vector<u32>& code, u32 groups) {
    ComputeJob job;
    job.name = "wave_ballot_loop";
    job.program.code = code;
    job.groups = groups;
    PutUintBuffer(job.program, 4, OutAddress, 4, groups * Threads);
    job.buffers.push_back({OutAddress, std::vector<u8>(size_t{groups} * Threads * 4)});
    const auto start = std::chrono::steady_clock::now();
    const bool ok = harness.Run(job);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
        std::fprintf(stderr, "the run of %u workgroups failed\n", groups);
        return -1.0;
    }
    return ms;
}

/// Best dispatch time of `groups` workgroups over `rounds`, less the best time of one workgroup.
double DispatchMs(Harness& harness, const std::vector<u32>& code, u32 groups, u32 rounds) {
    double one = 1e30;
    double many = 1e30;
    for (u32 round = 0; round < rounds; ++round) {
        const double a = RunMs(harness, code, 1);
        const double b = RunMs(harness, code, groups);
        if (a < 0 || b < 0) {
            return -1.0;
        }
        one = std::min(one, a);
        many = std::min(many, b);
    }
    return std::max(many - one, 1e-3);
}

} // namespace

KQ_BENCH_MAIN(wave64_bench) {
    KqBench::NeedVulkan();
    setenv("KQ_GPU_LOG", "critical", 0);
    const u32 rounds = std::getenv("KQ_BENCH_ROUNDS") ? std::atoi(std::getenv("KQ_BENCH_ROUNDS")) : 3;
    const u32 groups = 4096;
    Harness harness;
    if (!harness.Ready()) {
        std::fprintf(stderr, "no Vulkan device\n");
        return 1;
    }
    const std::vector<u32> code =
        ReadProgram(KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/conformance/data/wave64_programs.txt",
                    "wave_ballot_loop");
    const Profile device = harness.DeviceProfile();
    if (device.subgroup_size >= Threads) {
        std::printf("Wave64 ballots: the host's %u-lane subgroups hold a wave, nothing is lowered\n",
                    device.subgroup_size);
        return 0;
    }
    const double lowered = DispatchMs(harness, code, groups, rounds);
    Profile host = device;
    host.subgroup_size = Threads;
    harness.SetProfile(host);
    const double alone = DispatchMs(harness, code, groups, rounds);
    if (lowered < 0 || alone < 0) {
        return 1;
    }
    std::printf("Wave64 ballots: %u workgroups of %u invocations, 64 ballots and masked counts each, on %u-lane "
                "subgroups: lowered %.2f ms, host ballot alone %.2f ms: %.2fx\n",
                groups, Threads, device.subgroup_size, lowered, alone, lowered / alone);
    return 0;
}

} // namespace wave64_bench
