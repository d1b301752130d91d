// CPU cost of binding and recording one dispatch of an ordinary program (not Torquen's resolve)
// through DispatchRecord, with every Torquen switch that binding or a dispatch reads set against
// none set. The
// switches are read once per process, so each figure comes from its own process: the benchmark
// starts itself again (posix_spawn of its own executable with an explicit environment, no shell),
// alternating the two settings, and prints each run's nanoseconds per dispatch, the best of each
// setting and their ratio (aim: within noise of 1).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_main.h"
#include "bench_rig.h"
#include "shim/core/memory.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

#include "dispatch_shaders.h"
#include "bench_needs.h"

extern char** environ;

namespace dispatch_record_bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Dispatches = 10000;
constexpr int Batches = 5;
constexpr int Runs = 2; // processes per setting
constexpr u32 Groups = 4;
constexpr u32 Threads = 64;
constexpr u32 Elements = Groups * Threads;
constexpr std::string_view RunFlag = "--run";
constexpr std::string_view ResultPrefix = "ns per dispatch: ";

/// The Torquen switches binding and a dispatch read, each with a value that turns its path on: the
/// resolve dump (every fifth), the statistics, the resolution scan, the motion-blur scaling's own,
/// the light-list fix with its scan, and the UI fit.
constexpr std::array<const char*, 11> TorquenSettings{
    "KQ_TQ_TAA_DUMP=5",     "KQ_FG_STATS=1",       "KQ_TQ_RES_SCAN=1",    "KQ_TQ_TAA_ZERO=3,17",
    "KQ_TQ_BLUR_SCALE=0.5", "KQ_TQ_BLUR_AUTO=1",   "KQ_TQ_BLUR_CAMERA=1", "KQ_TQ_BLUR_DEBUG=1",
    "KQ_TQ_LIGHT_CULL=1",   "KQ_TQ_LIGHT_SCAN=1",  "KQ_TQ_UI_FIT=1",
};

bool IsTorquenSetting(std::string_view entry) {
    return entry.starts_with("KQ_TQ_") || entry.starts_with("KQ_FG_");
}

/// A V# of 32-bit elements (stride 4) over the dispatch's elements.
std::array<u32, 4> Sharp(VAddr address) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32) | (4u << 16), Elements,
            4 | (5 << 3) | (6 << 6) | (7 << 9) | (4 << 12) | (4 << 15)};
}

/// The measurement in this process: the best of `Batches` batches of `Dispatches` recordings, in
/// nanoseconds per dispatch; a negative value when the pipeline cannot be built.
double MeasureDispatches() {
    const VAddr base = RasterizerBench::MapGuest(u64{2} << 20);
    if (base == 0) {
        return -1;
    }
    Core::InstallGpuGuestMemory();
    const VAddr program = base + (1u << 20);
    const VAddr out = base, in_a = base + 0x10000, in_b = base + 0x20000;
    std::memcpy(reinterpret_cast<void*>(program), dispatch_sum, sizeof(dispatch_sum));

    double best = 1e30;
    RasterizerBench::Rig rig{false};
    Vulkan::Rasterizer rasterizer{rig.instance, rig.scheduler, rig.runtime, &rig.gpu};
    AmdGpu::ComputeProgram& cs = rig.gpu.GetCsRegs();
    cs.dispatch_initiator = 1;
    cs.dim_x = Groups;
    cs.dim_y = cs.dim_z = 1;
    cs.num_thread_x.full = Threads;
    cs.num_thread_y.full = cs.num_thread_z.full = 1;
    cs.address.Assign(program >> 8);
    // One VGPR block, two SGPR blocks, 12 user SGPRs and the group id in x.
    cs.settings.raw = 0x81 | u64{(12u << 1) | (1u << 7)} << 32;
    const std::array<std::array<u32, 4>, 3> sharps{Sharp(out), Sharp(in_a), Sharp(in_b)};
    for (u32 i = 0; i < sharps.size(); ++i) {
        std::copy(sharps[i].begin(), sharps[i].end(), cs.user_data.begin() + i * 4);
    }
    const Vulkan::ComputePipeline* pipeline = rasterizer.GetPipelineCache().GetComputePipeline();
    if (pipeline == nullptr || !pipeline->IsValid()) {
        std::fprintf(stderr, "no pipeline for the dispatch program\n");
        return -1;
    }
    for (int i = 0; i < 100; ++i) {
        rasterizer.DispatchRecord(pipeline); // settles the buffers and every first-use path
    }
    rig.scheduler.Finish();
    for (int batch = 0; batch < Batches; ++batch) {
        const auto start = Clock::now();
        for (int i = 0; i < Dispatches; ++i) {
            rasterizer.DispatchRecord(pipeline);
        }
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / Dispatches);
        rig.scheduler.Finish(); // outside the timing: the batch's work is submitted and waited for
    }
    return best;
}

/// Runs this executable with `RunFlag` under the current environment less any Torquen switch, plus
/// `settings`; its lines other than the result are passed on indented. The result, or nothing
/// (reported) when the run failed.
std::optional<double> MeasureInChild(const std::vector<std::string>& self, const std::vector<const char*>& settings) {
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!IsTorquenSetting(*entry)) {
            env.push_back(*entry);
        }
    }
    for (const char* setting : settings) {
        env.push_back(const_cast<char*>(setting));
    }
    env.push_back(nullptr);
    std::string flag{RunFlag};
    std::vector<char*> argv;
    for (const std::string& arg : self) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(flag.data());
    argv.push_back(nullptr);
    const std::string& exe = self.front();

    std::array<int, 2> pipe_fds{};
    if (pipe(pipe_fds.data()) != 0) {
        std::perror("pipe");
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (error != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", exe.c_str(), std::strerror(error));
        close(pipe_fds[0]);
        return std::nullopt;
    }
    std::string output;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t got = read(pipe_fds[0], chunk.data(), chunk.size());
        if (got > 0) {
            output.append(chunk.data(), static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    std::optional<double> result;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        end = end == std::string::npos ? output.size() : end;
        const std::string_view line{output.data() + at, end - at};
        if (line.starts_with(ResultPrefix)) {
            result = std::strtod(std::string{line.substr(ResultPrefix.size())}.c_str(), nullptr);
        } else if (!line.empty()) {
            std::printf("    | %.*s\n", static_cast<int>(line.size()), line.data());
        }
        at = end + 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !result || *result <= 0) {
        std::fprintf(stderr, "the measuring run failed (status %#x)\n", status);
        return std::nullopt;
    }
    return result;
}

} // namespace

KQ_BENCH_MAIN(dispatch_record_bench) {
    KqBench::NeedVulkan();
    if (argc > 1 && argv[1] == RunFlag) {
        const double ns = MeasureDispatches();
        if (ns <= 0) {
            return 1;
        }
        std::printf("%.*s%.2f\n", static_cast<int>(ResultPrefix.size()), ResultPrefix.data(), ns);
        return 0;
    }
    const std::vector<std::string> self = KqBench::SelfCommand();
    if (self.front().empty()) {
        std::fprintf(stderr, "cannot find this executable\n");
        return 1;
    }
    const std::vector<const char*> none;
    const std::vector<const char*> every{TorquenSettings.begin(), TorquenSettings.end()};
    double best_none = 1e30, best_every = 1e30;
    for (int run = 0; run < Runs; ++run) {
        for (const bool set : {false, true}) {
            std::printf("run %d, Torquen switches %s:\n", run + 1, set ? "all set" : "none set");
            std::fflush(stdout);
            const std::optional<double> ns = MeasureInChild(self, set ? every : none);
            if (!ns) {
                return 1;
            }
            std::printf("  %.1f ns per dispatch\n", *ns);
            std::fflush(stdout);
            (set ? best_every : best_none) = std::min(set ? best_every : best_none, *ns);
        }
    }
    std::printf("DispatchRecord of an ordinary program, best of %d runs of %d x %d dispatches: every Torquen switch "
                "set %.1f ns, none set %.1f ns; ratio %.3f (aim: within noise of 1)\n",
                Runs, Batches, Dispatches, best_every, best_none, best_every / best_none);
    return 0;
}

} // namespace dispatch_record_bench
