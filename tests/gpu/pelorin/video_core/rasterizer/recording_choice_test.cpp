// How the rasterizer records, from the environment and the processors the process may use: the
// start-up line and whether the draw pipe is chosen, as a table, then in child processes that
// build the real rasterizer under each setting (and an affinity mask for the processor count).
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shim/kq_threads.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "pm4_builder.h"
#include "shim/kq_stats.h"

namespace recording_choice_test {

using Vulkan::RecordingChoice;

constexpr const char* Auto = "Threaded recording: off (auto: AMD RX 6000 and older)\n";
constexpr const char* On = "Threaded recording: on (setting)\n";
constexpr const char* Off = "Threaded recording: off (setting)\n";

TEST(RecordingChoice, TheSettingsAndTheProcessorCountGiveTheLineAndThePipe) {
    struct Case {
        const char* threaded;
        const char* pipe;
        u32 cpus;
        const char* line;
        bool draw_pipe;
    };
    const Case cases[] = {
        {nullptr, nullptr, 16, Auto, false}, {"", nullptr, 16, Auto, false},
        {"yes", nullptr, 16, Auto, false},   {"0", nullptr, 16, Off, false},
        {"0", "1", 16, Off, false},          {nullptr, "1", 16, Auto, false},
        {"1", nullptr, 7, On, false},        {"1", nullptr, 8, On, true},
        {"1", "", 8, On, true},              {"1", "", 7, On, false},
        {"1", "0", 16, On, false},           {"1", "no", 16, On, false},
        {"1", "1", 1, On, true},             {"10", "1x", 2, On, true},
    };
    for (const Case& c : cases) {
        const RecordingChoice choice = RecordingChoice::Decide(c.threaded, c.pipe, c.cpus);
        const std::string name = std::string{"threaded="} + (c.threaded ? c.threaded : "unset") +
                                 " pipe=" + (c.pipe ? c.pipe : "unset") + " cpus=" + std::to_string(c.cpus);
        EXPECT_EQ(choice.startup_line, c.line) << name;
        EXPECT_EQ(choice.draw_pipe, c.draw_pipe) << name;
    }
}

// ---- The real rasterizer in child processes ----

// In a child (KQ_RASTERIZER_CHILD set): builds the rasterizer and reports on standard output what
// it chose, whether it has host markers and whether the command processor reaches it.
TEST(RecordingChild, Report) {
    if (std::getenv("KQ_RASTERIZER_CHILD") == nullptr) {
        GTEST_SKIP() << "runs in the child processes of the RasterizerChild tests";
    }
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::Runtime runtime{instance, scheduler};
    AmdGpu::Liverpool gpu{AmdGpu::Liverpool::Options{.start_thread = false}};
    {
        Vulkan::Rasterizer rasterizer{instance, scheduler, runtime, &gpu};
        AmdGpu::TestSupport::Pm4Builder dcb;
        dcb.DrawIndexAuto(3);
        const u64 draws = KqStats::draws.load();
        gpu.SubmitGfxHost(dcb.Span());
        gpu.RunQueuedWork(1000);
        std::printf("cpus=%u pipe=%d ring=%d markers=%d bound=%d\n", KqThreads::Available(),
                    rasterizer.DrawPipeChosen(), rasterizer.GetConstantRing() != nullptr,
                    rasterizer.HostMarkersEnabled(), KqStats::draws.load() != draws);
        std::fflush(stdout);
    }
    scheduler.Finish();
}

struct ChildResult {
    std::string startup_line; // the line the rasterizer printed
    std::string report;       // the child's report line
};

/// Runs this binary's child test with `env` set and, when `cpus` is given, an affinity mask of that
/// many of this process's processors; nothing when this process has fewer.
std::optional<ChildResult> RunChild(const std::map<std::string, std::string>& env, std::optional<u32> cpus) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (cpus) {
        cpu_set_t own;
        sched_getaffinity(0, sizeof(own), &own);
        u32 taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < *cpus; ++cpu) {
            if (CPU_ISSET(cpu, &own)) {
                CPU_SET(cpu, &mask);
                ++taken;
            }
        }
        if (taken < *cpus) {
            return std::nullopt;
        }
    }
    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (cpus && sched_setaffinity(0, sizeof(mask), &mask) != 0) {
            _exit(120);
        }
        for (const char* name : {"KQ_THREADED_RECORDING", "KQ_DRAW_PIPE", "KQ_VK_MARKERS", "KQ_NULL_GPU"}) {
            unsetenv(name);
        }
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        setenv("KQ_RASTERIZER_CHILD", "1", 1);
        execl("/proc/self/exe", "recording_choice_test", "--gtest_filter=RecordingChild.Report", nullptr);
        _exit(121);
    }
    close(out[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) {
        output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    ChildResult result;
    for (size_t at = 0; at < output.size();) {
        const size_t end = output.find('\n', at);
        const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        if (line.starts_with("Threaded recording: ")) {
            result.startup_line = line;
        } else if (line.starts_with("cpus=")) {
            result.report = line;
        }
        at = end == std::string::npos ? output.size() : end + 1;
    }
    return result;
}

// One child per case, each its own test: a child pinned to one processor of a loaded machine can
// take tens of seconds to bring up a device.
struct ChildCase {
    std::map<std::string, std::string> env;
    std::optional<u32> cpus;
    const char* line;
    const char* report; // the report after "cpus=N "
};

void PrintTo(const ChildCase& c, std::ostream* os) {
    *os << c.env.size() << " settings";
}

class RasterizerChild : public ::testing::TestWithParam<ChildCase> {};

TEST_P(RasterizerChild, ReportsAndChoosesAsItsEnvironmentSays) {
    const ChildCase& c = GetParam();
    const std::optional<ChildResult> result = RunChild(c.env, c.cpus);
    if (!result) {
        GTEST_SKIP() << "fewer processors than " << *c.cpus;
    }
    EXPECT_EQ(result->startup_line, c.line);
    EXPECT_EQ(result->report, "cpus=" + std::to_string(*c.cpus) + " " + c.report + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    RecordingChoice, RasterizerChild,
    ::testing::Values(
        ChildCase{{}, 1, Auto, "pipe=0 ring=0 markers=0 bound=1"},
        ChildCase{{{"KQ_THREADED_RECORDING", "1"}}, 7, On, "pipe=0 ring=0 markers=0 bound=1"},
        ChildCase{{{"KQ_THREADED_RECORDING", "1"}}, 8, On, "pipe=1 ring=1 markers=0 bound=1"},
        ChildCase{{{"KQ_THREADED_RECORDING", "1"}, {"KQ_DRAW_PIPE", "0"}}, 8, On, "pipe=0 ring=0 markers=0 bound=1"},
        ChildCase{{{"KQ_THREADED_RECORDING", "1"}, {"KQ_DRAW_PIPE", "1"}}, 1, On, "pipe=1 ring=1 markers=0 bound=1"},
        ChildCase{{{"KQ_DRAW_PIPE", "1"}}, 1, Auto, "pipe=0 ring=0 markers=0 bound=1"},
        ChildCase{{{"KQ_THREADED_RECORDING", "0"}}, 1, Off, "pipe=0 ring=0 markers=0 bound=1"},
        ChildCase{{{"KQ_VK_MARKERS", "1"}}, 1, Auto, "pipe=0 ring=0 markers=1 bound=1"},
        ChildCase{{{"KQ_NULL_GPU", "1"}}, 1, Auto, "pipe=0 ring=0 markers=0 bound=0"}),
    [](const ::testing::TestParamInfo<ChildCase>& info) {
        std::string name;
        for (const auto& [key, value] : info.param.env) {
            name += key.substr(3) + "_" + value + "_";
        }
        name += "cpus" + std::to_string(info.param.cpus.value_or(0));
        return name;
    });

} // namespace recording_choice_test
