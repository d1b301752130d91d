// The keys of draws prepared ahead of the command thread from synthetic submissions: the scanner
// follows the register packets of queued command buffers, workers rebuild the registers at each
// submission's start and prepare every draw, and the command thread takes the records in order.
// Programs compile on lavapipe. Also run under the thread sanitizer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "eventually.h"
#include "graphics_fixture.h"
#include "sanitizer.h"
#include "prepared_draw_window.h"
#include "shim/kq_threads.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"

extern std::atomic<std::uint64_t> runtime_disabled_optimizations;

namespace GraphicsTest {
namespace {

using Vulkan::DrawPreparation;
using Vulkan::PreparedDraw;

constexpr u32 Type3(u32 opcode, u32 payload_words) {
    return (3u << 30) | ((payload_words - 1) << 16) | (opcode << 8);
}
constexpr u32 DrawIndexAuto = 0x2D;
constexpr u32 DrawIndex2 = 0x27;
constexpr u32 DrawIndexOffset2 = 0x35;
constexpr u32 SetShReg = 0x76;
constexpr u32 Nop = 0x10;

/// SH-register offset of vertex user-data register `i`.
u32 VsUserDataOffset(const AmdGpu::Regs& regs, u32 i) {
    const auto* word = reinterpret_cast<const u32*>(&regs.vs_program.user_data[i]);
    return static_cast<u32>(word - regs.reg_array.data()) - AmdGpu::ShRegWordOffset;
}

/// A straight-line command buffer: per draw, user data the programs do not read, a NOP, a type-2
/// filler and one of the three direct draws.
std::vector<u32> StraightLine(const AmdGpu::Regs& regs, u32 draws, u32 salt) {
    std::vector<u32> words;
    for (u32 d = 0; d < draws; ++d) {
        words.insert(words.end(), {Type3(SetShReg, 3), VsUserDataOffset(regs, 14), salt * 100 + d, ~d});
        words.insert(words.end(), {Type3(Nop, 1), 0, 0x80000000u});
        switch (d % 3) {
        case 0:
            words.insert(words.end(), {Type3(DrawIndexAuto, 2), 3, 0});
            break;
        case 1:
            words.insert(words.end(), {Type3(DrawIndex2, 5), 3, 0, 0, 3, 0});
            break;
        default:
            words.insert(words.end(), {Type3(DrawIndexOffset2, 4), 3, 0, 3, 0});
            break;
        }
    }
    return words;
}

/// The register checksum the command processor has just after each draw packet, and its
/// registers at the end.
std::vector<u64> ChecksumsAtDraws(AmdGpu::Regs& regs, u64& checksum, std::span<const u32> words) {
    std::vector<u64> at_draws;
    for (size_t at = 0; at < words.size();) {
        if ((words[at] >> 30) == 2) {
            ++at;
            continue;
        }
        const size_t size = ((words[at] >> 16) & 0x3FFF) + 2;
        const auto packet = words.subspan(at, size);
        AmdGpu::ApplyGraphicsRegisterPacket(regs, packet, checksum, nullptr);
        const u32 opcode = (words[at] >> 8) & 0xFF;
        if (opcode == DrawIndexAuto || opcode == DrawIndex2 || opcode == DrawIndexOffset2) {
            at_draws.push_back(checksum);
        }
        at += size;
    }
    return at_draws;
}

class DrawPrep : public PreparedDrawWindow {
protected:
    void SetUp() override {
        PreparedDrawWindow::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The command thread compiles the stages; workers only find existing permutations.
        ASSERT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Cache().sel));
        expected_key = Cache().sel.graphics_key;
    }

    Vulkan::GraphicsPipelineKey expected_key{};
};

TEST_F(DrawPrep, StraightLineSubmissionsGetReadyRecordsWithTheCommandThreadsChecksums) {
    DrawPreparation prep{Cache(), 2};
    constexpr u32 NumSubmissions = 4;
    constexpr u32 DrawsEach = 5;
    for (u64 seq = 0; seq < NumSubmissions; ++seq) {
        const std::vector<u32> words = StraightLine(*state.regs, DrawsEach, static_cast<u32>(seq));
        auto submission = prep.Build(words);
        ASSERT_NE(submission, nullptr);
        EXPECT_EQ(submission->num_draws, DrawsEach);
        prep.Enqueue(seq, std::move(submission));
    }
    AmdGpu::Regs& live = *state.regs;
    u64 checksum = 0x1234;
    prep.BeginSubmission(0, live, checksum);
    prep.WaitIdle();

    for (u64 seq = 0; seq < NumSubmissions; ++seq) {
        SCOPED_TRACE(seq);
        if (seq != 0) {
            prep.BeginSubmission(seq, live, checksum);
        }
        const std::vector<u32> words = StraightLine(live, DrawsEach, static_cast<u32>(seq));
        const std::vector<u64> expected = ChecksumsAtDraws(live, checksum, words);
        ASSERT_EQ(expected.size(), DrawsEach);
        for (u32 d = 0; d < DrawsEach; ++d) {
            const PreparedDraw* record = prep.NextDraw();
            ASSERT_NE(record, nullptr);
            ASSERT_EQ(record->state.load(), PreparedDraw::State::Ready) << "draw " << d;
            EXPECT_EQ(record->reg_checksum, expected[d]) << "draw " << d;
            EXPECT_TRUE(record->key == expected_key);
            ASSERT_EQ(record->num_stages, 2u);
            // vs_buffer's V# in s[8:11], as the worker read it.
            bool found = false;
            for (u32 s = 0; s < record->num_stages; ++s) {
                const Vulkan::PreparedStage& stage = record->stages[s];
                for (u32 b = 0; b < stage.num_buffers; ++b) {
                    found |= std::memcmp(&stage.buffer_sharps[b], &live.vs_program.user_data[8], 16) == 0;
                }
            }
            EXPECT_TRUE(found) << "draw " << d;
        }
        EXPECT_EQ(prep.NextDraw(), nullptr) << "no more draws than packets";
        prep.EndSubmission();
    }
    EXPECT_EQ(prep.Rebases(), 0u);
}

TEST_F(DrawPrep, RecordsTakenWhileWorkersRaceTheCommandThreadAreReadyOnlyWhenRight) {
    DrawPreparation prep{Cache(), 3};
    constexpr u32 NumSubmissions = 60;
    constexpr u32 DrawsEach = 4;
    std::mt19937 random{99};
    AmdGpu::Regs& live = *state.regs;
    u64 checksum = 0x99;
    u32 ready = 0;
    std::jthread submitter{[&] {
        for (u64 seq = 0; seq < NumSubmissions; ++seq) {
            prep.Enqueue(seq, prep.Build(StraightLine(live, DrawsEach, static_cast<u32>(seq))));
        }
    }};
    for (u64 seq = 0; seq < NumSubmissions; ++seq) {
        // The command thread starts a submission once it is queued, at its own pace.
        while (prep.KeepCurrent() == nullptr) {
            prep.BeginSubmission(seq, live, checksum);
            if (prep.KeepCurrent() == nullptr) {
                prep.EndSubmission();
                std::this_thread::yield();
            }
        }
        const std::vector<u64> expected =
            ChecksumsAtDraws(live, checksum, StraightLine(live, DrawsEach, static_cast<u32>(seq)));
        for (u32 d = 0; d < DrawsEach; ++d) {
            if (random() % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
            }
            const PreparedDraw* record = prep.NextDraw();
            ASSERT_NE(record, nullptr);
            if (record->state.load(std::memory_order_acquire) == PreparedDraw::State::Ready) {
                ++ready;
                EXPECT_EQ(record->reg_checksum, expected[d]) << seq << " " << d;
                EXPECT_TRUE(record->key == expected_key);
            }
        }
        prep.EndSubmission();
    }
    std::printf("%u of %u records were ready when the command thread reached them\n", ready,
                NumSubmissions * DrawsEach);
}

TEST_F(DrawPrep, AScannerSixtyFiveSubmissionsBehindIsRebasedOnTheLiveRegisters) {
    struct Case {
        u64 resume_at;
        u64 rebases;
    };
    for (const Case c : {Case{64, 0}, Case{65, 1}}) {
        SCOPED_TRACE(c.resume_at);
        DrawPreparation prep{Cache(), 1};
        prep.HoldScanner(true);
        for (u64 seq = 0; seq < 70; ++seq) {
            prep.Enqueue(seq, prep.Build(StraightLine(*state.regs, 2, static_cast<u32>(seq))));
        }
        AmdGpu::Regs& live = *state.regs;
        prep.BeginSubmission(0, live, 0x55);
        prep.EndSubmission();
        // The command thread has run ahead of the held scanner; its live state there:
        live.vs_program.user_data[13] = 0xABCD;
        u64 checksum = 0x77;
        prep.BeginSubmission(c.resume_at, live, checksum);
        EXPECT_EQ(prep.Rebases(), c.rebases);
        prep.HoldScanner(false);
        prep.WaitIdle();
        if (c.rebases == 0) {
            continue;
        }
        const std::vector<u64> expected =
            ChecksumsAtDraws(live, checksum, StraightLine(live, 2, static_cast<u32>(c.resume_at)));
        for (u32 d = 0; d < 2; ++d) {
            const PreparedDraw* record = prep.NextDraw();
            ASSERT_NE(record, nullptr);
            ASSERT_EQ(record->state.load(), PreparedDraw::State::Ready);
            EXPECT_EQ(record->reg_checksum, expected[d]) << "prepared from the live registers";
        }
        prep.EndSubmission();
        live.vs_program.user_data[13] = 0;
    }
}

TEST_F(DrawPrep, WithBit13NothingIsHandedOutButTheDrawsStillAdvance) {
    DrawPreparation prep{Cache(), 1};
    prep.Enqueue(0, prep.Build(StraightLine(*state.regs, 3, 0)));
    prep.BeginSubmission(0, *state.regs, 1);
    prep.WaitIdle();
    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptPreparedDraws);
    EXPECT_EQ(prep.NextDraw(), nullptr);
    EXPECT_EQ(prep.NextDraw(), nullptr);
    runtime_disabled_optimizations &= ~AmdGpu::ToggleBit(AmdGpu::OptPreparedDraws);
    auto live = std::make_unique<AmdGpu::Regs>(*state.regs);
    u64 checksum = 1;
    const std::vector<u64> expected = ChecksumsAtDraws(*live, checksum, StraightLine(*live, 3, 0));
    const PreparedDraw* third = prep.NextDraw();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->reg_checksum, expected[2]) << "the third draw's record";
    EXPECT_EQ(prep.NextDraw(), nullptr);
    prep.EndSubmission();
}

TEST_F(DrawPrep, NoWorkersStartNoThreadAndHandOutNothing) {
    DrawPreparation prep{Cache(), 0};
    EXPECT_FALSE(prep.Enabled());
    EXPECT_EQ(prep.ThreadCount(), 0u);
    const std::vector<u32> words = StraightLine(*state.regs, 2, 0);
    auto submission = prep.Build(words);
    EXPECT_EQ(submission, nullptr);
    prep.Enqueue(0, submission);
    prep.BeginSubmission(0, *state.regs, 0);
    EXPECT_EQ(prep.NextDraw(), nullptr);
    prep.EndSubmission();
}

TEST_F(DrawPrep, WorkersStartBesideOneScanner) {
    DrawPreparation prep{Cache(), 3};
    EXPECT_TRUE(prep.Enabled());
    EXPECT_EQ(prep.ThreadCount(), 4u);
}

TEST_F(DrawPrep, TheUsageLineCountsTheRecordsOfItsWindowAtAMultipleOf1024AfterFiveSeconds) {
    // Read at the first count of the process; no other test of this binary counts.
    setenv("KQ_FRAME_STATS", "1", 1);
    DrawPreparation prep{Cache(), 1};
    testing::internal::CaptureStdout();
    for (u32 i = 0; i < 1024; ++i) {
        prep.Count(i % 4 != 0); // the first multiple opens the window
    }
    for (u32 i = 0; i < 1024; ++i) {
        prep.Count(true); // a multiple inside the window prints nothing
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5100));
    for (u32 i = 0; i < 1024; ++i) {
        prep.Count(true);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Draw preparation: 2816 prepared pipelines used, 256 not (1 workers, 0 scanner rebases)\n");
    EXPECT_EQ(prep.Used(), 0u);
    EXPECT_EQ(prep.Unused(), 0u);
}

/// A vertex program with a fetch subroutine reading attribute 0 from the V# table at s[2:3].
class PreparedVertexFetch : public DrawPrep {
protected:
    static constexpr u32 SLoadX4_8 = 0xC0840300; // s_load_dwordx4 s[8:11], s[2:3], 0x0
    static constexpr u32 SetPc = 0xBE802000;     // s_setpc_b64 s[0:1]
    static constexpr u32 LoadXyzw4[] = {0xE00C2000, 0x80020400};

    void SetUp() override {
        DrawPrep::SetUp();
        const std::array<u32, 4> fetch{SLoadX4_8, LoadXyzw4[0], LoadXyzw4[1], SetPc};
        const VAddr fetch_at = arena->Data(fetch.data(), sizeof(fetch));
        // 64 records of 16 bytes at 0x2000, Format32_32_32_32 Float.
        table = arena->Data(vsharp.data(), sizeof(vsharp));
        AmdGpu::ShaderProgram& vs = state.SetProgram(HwStage::Vertex, arena->Program("vs_fetch", 0x701));
        vs.user_data[2] = static_cast<u32>(table);
        vs.user_data[3] = static_cast<u32>(table >> 32);
        vs.user_data[4] = static_cast<u32>(fetch_at);
        vs.user_data[5] = static_cast<u32>(fetch_at >> 32);
        ASSERT_TRUE(Vulkan::RefreshGraphicsKey(Cache().programs, Cache().sel));
    }

    /// Prepares one draw after a packet that points the table at `pointer`.
    const PreparedDraw* PrepareWithTable(DrawPreparation& prep, u64 pointer) {
        std::vector<u32> words{Type3(SetShReg, 3), VsUserDataOffset(*state.regs, 2), static_cast<u32>(pointer),
                               static_cast<u32>(pointer >> 32), Type3(DrawIndexAuto, 2), 3, 0};
        prep.Enqueue(next_seq, prep.Build(words));
        prep.BeginSubmission(next_seq++, *state.regs, 0);
        prep.WaitIdle();
        return prep.NextDraw();
    }

    const std::array<u32, 4> vsharp{0x2000, 16u << 16, 64,
                                    4 | (5 << 3) | (6 << 6) | (7 << 9) | (7 << 12) | (14 << 15)};
    VAddr table = 0;
    u64 next_seq = 0;
};

TEST_F(PreparedVertexFetch, TheFetchedDescriptorGivesTheVertexInputs) {
    DrawPreparation prep{Cache(), 1};
    const PreparedDraw* record = PrepareWithTable(prep, table);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->state.load(), PreparedDraw::State::Ready);
    const Vulkan::PreparedVertexInputs& vertex = record->vertex;
    ASSERT_TRUE(vertex.valid);
    ASSERT_EQ(vertex.count, 1u);
    EXPECT_EQ(vertex.attributes[0].location, 0u);
    EXPECT_EQ(vertex.attributes[0].format, vk::Format::eR32G32B32A32Sfloat);
    EXPECT_EQ(vertex.bindings[0].stride, 16u);
    EXPECT_EQ(vertex.bindings[0].inputRate, vk::VertexInputRate::eVertex);
    EXPECT_EQ(vertex.bindings[0].divisor, 1u);
    EXPECT_EQ(std::memcmp(&vertex.buffers[0], vsharp.data(), 16), 0);
    EXPECT_EQ(vertex.buffers_hash, XXH3_64bits(vsharp.data(), 16));
    ASSERT_EQ(vertex.num_ranges, 1u);
    EXPECT_EQ(vertex.ranges[0].base, 0x2000u);
    EXPECT_EQ(vertex.ranges[0].end, 0x2000u + 16 * 64);
    EXPECT_EQ(vertex.range_index[0], 0u);
    prep.EndSubmission();
}

TEST_F(PreparedVertexFetch, ATablePointerIntoUnmappedMemoryLeavesTheRecordNotReady) {
    DrawPreparation prep{Cache(), 1};
    const PreparedDraw* record = PrepareWithTable(prep, 0x7000'0000'0000ull);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record->state.load(), PreparedDraw::State::Ready);
    prep.EndSubmission();
    // The same worker still prepares the next draw that reads good memory.
    record = PrepareWithTable(prep, table);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state.load(), PreparedDraw::State::Ready);
    EXPECT_TRUE(record->vertex.valid);
    prep.EndSubmission();
}

/// The id of this process's thread named `name`, or -1 while there is none.
int TidOfThreadNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm{task.path() / "comm"};
        std::string line;
        if (std::getline(comm, line) && line == name) {
            return std::stoi(task.path().filename().string());
        }
    }
    return -1;
}

TEST_F(DrawPrep, TheScannerAndWorkersAreNamedAndRunAtTheLowestPriority) {
    DrawPreparation prep{Cache(), 2};
    for (const char* name : {"kq:DrawScan", "kq:DrawPrep0", "kq:DrawPrep1"}) {
        SCOPED_TRACE(name);
        const auto lowered = [&] {
            const int tid = TidOfThreadNamed(name);
            return tid > 0 && sched_getscheduler(tid) == SCHED_OTHER && getpriority(PRIO_PROCESS, tid) == 19;
        };
        EXPECT_TRUE(Eventually(lowered, std::chrono::seconds(10)));
    }
}

/// How the busy thread of ExitSeconds's child is lowered.
enum class Lowered { No, Background, IdleClass };

/// Seconds from a child's last word to its end, for a child whose one other thread spins on the
/// processor `one` shares with a busy process, lowered as `how`; negative when it did not end
/// within the hang guard.
double ExitSeconds(const cpu_set_t& one, Lowered how) {
    int ready[2];
    if (pipe(ready) != 0) {
        return -1.0;
    }
    const pid_t child = fork();
    if (child == 0) {
        sched_setaffinity(0, sizeof(one), &one);
        static std::atomic<bool> started{false};
        static Lowered lowered = Lowered::No;
        lowered = how;
        std::thread([] {
            if (lowered == Lowered::Background) {
                KqThreads::MakeBackground();
            } else if (lowered == Lowered::IdleClass) {
                const sched_param param{};
                pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
            }
            started = true;
            for (;;) {
            }
        }).detach();
        while (!started) {
        }
        const char word = 1;
        (void)!write(ready[1], &word, 1);
        _exit(7);
    }
    close(ready[1]);
    char word = 0;
    const bool spoke = child > 0 && read(ready[0], &word, 1) == 1;
    close(ready[0]);
    const auto said = std::chrono::steady_clock::now();
    int status = 0;
    // A hang guard: the child ends at once unless its busy thread cannot get the processor.
    const bool ended = spoke && Eventually([&] { return waitpid(child, &status, WNOHANG) == child; },
                                           std::chrono::seconds(120));
    if (child > 0 && !ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 7) {
        return -1.0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - said).count();
}

/// The middle value of `values` (an odd count).
double Median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// When a process exits, every thread must run once more to end. A background thread busy on a
// processor that other processes keep busy must get it soon: in the idle class (SCHED_IDLE) it got
// it only after seconds, more the more processes were busy (a minute on a loaded machine), and the
// game's exit waited that long. The children and a busy process share one of this test's
// processors; a child whose busy thread is in the idle class is measured beside, under the same
// load, and so is one whose busy thread is not lowered at all.
TEST(DrawPrepThreads, AProcessWithABusyBackgroundThreadEndsSoonOnABusyProcessor) {
    KQ_SKIP_UNDER_TSAN("forks");
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) {
            cpus.push_back(cpu);
        }
    }
    ASSERT_FALSE(cpus.empty());
    // Picked by the process id: copies of this test run side by side (several build trees on one
    // machine) mostly take different processors, and none adds its busy process to another's.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[static_cast<std::size_t>(::getpid()) % cpus.size()], &one);
    const pid_t burner = fork();
    if (burner == 0) {
        sched_setaffinity(0, sizeof(one), &one);
        for (;;) {
        }
    }
    ASSERT_GT(burner, 0) << "fork";
    // One exit's time hangs on how far the busy thread had got in its turn and on what else the
    // machine ran on that processor meanwhile: the kinds take turns, in both orders, over several
    // rounds, and their medians are compared.
    constexpr int kRounds = 7;
    std::vector<double> normal;
    std::vector<double> background;
    std::vector<double> idle;
    std::string samples;
    const auto take = [&](std::vector<double>& into, Lowered how) {
        into.push_back(ExitSeconds(one, how));
        return into.back() >= 0.0;
    };
    for (int round = 0; round < kRounds; ++round) {
        const bool ended = take(normal, Lowered::No) &&
                           (round % 2 == 0 ? take(background, Lowered::Background) && take(idle, Lowered::IdleClass)
                                           : take(idle, Lowered::IdleClass) && take(background, Lowered::Background));
        if (!ended) {
            break;
        }
        char line[96];
        std::snprintf(line, sizeof(line), "\n  normal %.3f s, background %.3f s, idle class %.3f s", normal.back(),
                      background.back(), idle.back());
        samples += line;
    }
    kill(burner, SIGKILL);
    waitpid(burner, nullptr, 0);
    std::printf("exit with a busy thread:%s\n", samples.c_str());
    ASSERT_GE(*std::min_element(normal.begin(), normal.end()), 0.0) << samples;
    ASSERT_GE(*std::min_element(background.begin(), background.end()), 0.0)
        << "the exit waited for the background thread" << samples;
    ASSERT_GE(*std::min_element(idle.begin(), idle.end()), 0.0) << samples;
    EXPECT_LT(Median(background), Median(idle) / 2)
        << "a background thread held up the exit as one in the idle class does" << samples;
}

TEST(DrawPrepWorkers, CountFromTheEnvironmentOrTheProcessors) {
    struct Case {
        const char* value;
        u32 cpus;
        u32 workers;
    };
    const Case cases[] = {
        {"0", 32, 0},     {"40", 2, 16},    {"-3", 8, 0},    {"5", 1, 5},     {nullptr, 1, 1},
        {nullptr, 2, 1}, {nullptr, 3, 1}, {nullptr, 8, 4}, {nullptr, 32, 8}, {nullptr, 64, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        SCOPED_TRACE(c.cpus);
        EXPECT_EQ(Vulkan::PrepWorkerCount(c.value, c.cpus), c.workers);
    }
}

TEST(DrawPrepWorkers, AChildLimitedToTwoProcessorsGetsOneWorker) {
    if (KqThreads::Available() < 2) {
        GTEST_SKIP() << "fewer than two processors";
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        sched_getaffinity(0, sizeof(mask), &mask);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
            if (CPU_ISSET(cpu, &mask)) {
                CPU_SET(cpu, &two);
                ++kept;
            }
        }
        if (sched_setaffinity(0, sizeof(two), &two) != 0) {
            _exit(100);
        }
        _exit(static_cast<int>(Vulkan::PrepWorkerCount(nullptr, KqThreads::Available())));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(DrawPrepCommands, DrawsAreCountedUpToAPacketThatRunsPastTheEnd) {
    struct Case {
        const char* name;
        std::vector<u32> words;
        u32 draws;
    };
    const std::vector<Case> cases{
        {"three kinds", {Type3(DrawIndexAuto, 2), 3, 0, Type3(DrawIndex2, 5), 0, 0, 0, 3, 0,
                         Type3(DrawIndexOffset2, 4), 3, 0, 3, 0}, 3},
        {"type-2 fillers are skipped", {0x80000000u, Type3(DrawIndexAuto, 2), 3, 0, 0x80000000u}, 1},
        {"a truncated last draw", {Type3(DrawIndexAuto, 2), 3, 0, Type3(DrawIndexAuto, 2), 3}, 1},
        {"a type-0 header ends the walk", {0x00000000u, Type3(DrawIndexAuto, 2), 3, 0}, 0},
        {"other packets", {Type3(Nop, 1), 0, Type3(SetShReg, 2), 0, 0}, 0},
        {"empty", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AmdGpu::CountDrawPackets(c.words), c.draws);
    }
}

TEST(DrawPrepRegisters, ADeltaCarriesTheChangedBlocksAndTheReset) {
    auto regs = std::make_unique<AmdGpu::Regs>();
    regs->SetDefaults();
    AmdGpu::RegDirty dirty;
    dirty.reset = true;
    for (const u32 reg : {0x2C4Cu, 0xA000u + 5, 0xA000u + 70}) {
        regs->reg_array[reg] = reg * 3;
        dirty.Mark(reg);
    }
    AmdGpu::RegDelta delta;
    delta.Capture(*regs, dirty);
    EXPECT_TRUE(delta.reset);
    ASSERT_EQ(delta.blocks.size(), 3u);
    EXPECT_TRUE(std::is_sorted(delta.blocks.begin(), delta.blocks.end()));
    EXPECT_EQ(delta.words.size(), 3u * 32);

    auto other = std::make_unique<AmdGpu::Regs>();
    other->reg_array.fill(0xDEAD);
    delta.Apply(*other);
    EXPECT_EQ(other->reg_array, regs->reg_array) << "reset to defaults, then the blocks";

    AmdGpu::RegDirty none;
    delta.Capture(*regs, none);
    other->reg_array.fill(0xDEAD);
    delta.Apply(*other);
    EXPECT_EQ(other->reg_array[0], 0xDEADu) << "an empty delta changes nothing";
}

TEST(DrawPrepStorage, ArraysAreAlignedAndNeverMove) {
    Vulkan::FlatArena arena;
    const u32 three[3] = {1, 2, 3};
    const u32* first = arena.AppendArray(three, 3);
    const u64 wide[2] = {0x1111, 0x2222};
    const u64* second = arena.AppendArray(wide, 2);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<const u32*>(second) - first, 4) << "rounded up to an even word";
    EXPECT_EQ(arena.NumChunks(), 1u);

    std::vector<u32> big(Vulkan::FlatArena::ChunkWords - 4, 7);
    const u32* third = arena.AppendArray(big.data(), big.size());
    EXPECT_EQ(arena.NumChunks(), 2u) << "what does not fit starts a new chunk";
    std::vector<u32> huge(Vulkan::FlatArena::ChunkWords * 2, 9);
    const u32* fourth = arena.AppendArray(huge.data(), huge.size());
    EXPECT_EQ(arena.NumChunks(), 3u);
    EXPECT_EQ(first[2], 3u);
    EXPECT_EQ(second[1], 0x2222u);
    EXPECT_EQ(third[big.size() - 1], 7u);
    EXPECT_EQ(fourth[huge.size() - 1], 9u);

    auto chunks = arena.TakeChunks();
    EXPECT_EQ(chunks.size(), 3u);
    EXPECT_EQ(first[0], 1u) << "the moved chunks keep their storage";
    arena.AppendArray(three, 1);
    EXPECT_EQ(arena.NumChunks(), 1u);
}

} // namespace
} // namespace GraphicsTest
