// Threaded command recording: chunks, the recorder thread and their agreement with direct recording.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "gpu/shim/common/stop_capture.h"
#include "sanitizer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_record_chunk.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "vk_memory_test_util.h"

// Runs the same kinds of GPU commands through record chunks and schedulers and checks order,
// thread and lifetime of each. A chunk holds callables and raw data back to back; a scheduler
// fills chunks on the calling thread and a recorder thread executes them after a kick, a sync or a
// finish. Direct mode, where a command runs inside Record itself, is the reference the threaded
// results are compared with. Most tests let recorded lambdas write to locals by reference, so they
// must sync or wait before reading those locals and before the locals go out of scope.
extern std::atomic<std::uint64_t> runtime_disabled_optimizations;

namespace vk_recording_test {

using Vulkan::RecordChunk;
using Vulkan::Scheduler;

// Names of this process's threads, as the kernel keeps them (15 characters).
std::vector<std::string> ThreadNames() {
    // An unreadable task directory gives an empty list, which the callers see as a count of zero
    // rather than as an error.
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries; the remaining names are thread ids.
        if (entry->d_name[0] == '.') {
            continue;
        }
        // A thread may exit between the directory read and this open. The read then fails and an
        // empty name is stored, which matches no recorder.
        std::ifstream comm{std::string{"/proc/self/task/"} + entry->d_name + "/comm"};
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Counts by exact name. The recorder's name has 13 characters, so the kernel's limit of 15 does
// not cut it and the comparison holds.
int RecorderThreads() {
    int count = 0;
    for (const std::string& name : ThreadNames()) {
        count += name == "kq:VkRecorder";
    }
    return count;
}

// The recorder names itself once it runs: waits for `count` of them, a generous while.
bool RecorderThreadsReach(int count) {
    // Uses the steady clock, so a change of the system time cannot shorten or stretch the wait.
    // The count must match exactly: one recorder too many also keeps the loop going until it gives
    // up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (RecorderThreads() != count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string CurrentThreadName() {
    // pthread_getname_np needs room for at least 16 bytes, terminator included. Zeroing the array
    // makes the result an empty string should the call fail.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Threaded scheduler unless KQ_VK_RECORD_THREAD refuses it; the variable is read at construction.
std::unique_ptr<Scheduler> MakeScheduler(const Vulkan::Instance& instance, bool threaded, const char* record_thread = nullptr) {
    // A null argument removes the variable, so a value inherited from the shell cannot decide the
    // outcome of a test. It is removed again after construction to keep one test's choice from
    // reaching the next scheduler.
    if (record_thread != nullptr) {
        setenv("KQ_VK_RECORD_THREAD", record_thread, 1);
    } else {
        unsetenv("KQ_VK_RECORD_THREAD");
    }
    auto scheduler = std::make_unique<Scheduler>(instance, threaded);
    unsetenv("KQ_VK_RECORD_THREAD");
    return scheduler;
}

// Waits for `future` with a generous bound; false when it never came.
template <typename T>
bool Arrives(std::future<T>& future) {
    // Leaves the result in the future, so nothing is consumed. A timeout returns false and lets
    // the test fail instead of hanging.
    return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

TEST(RecordChunkTest, CommandsRunInPlacementOrderAndAreDestroyedAfterExecution) {
    auto chunk = RecordChunk::Create();
    // The chunk itself must start on a 64-byte boundary, which alignment requests inside it can
    // then build on.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk.get()) % 64, 0u);
    EXPECT_TRUE(chunk->Empty());
    std::vector<int> order;
    auto owned = std::make_shared<int>(0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(chunk->Push([&order, i, keep = owned](vk::CommandBuffer) { order.push_back(i); }));
    }
    // Places raw data behind the three commands. Execute must still run just the callables and not
    // take these bytes for a command.
    void* data = chunk->Allocate(10, 16);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
    // One reference is held here and one by each of the three stored captures: 1 + 3 = 4.
    EXPECT_EQ(owned.use_count(), 4);
    // A null command buffer is enough because none of these callables touches it.
    chunk->Execute(vk::CommandBuffer{});
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(owned.use_count(), 1); // the commands' captures are gone
    EXPECT_TRUE(chunk->Empty());
    EXPECT_EQ(chunk->Size(), 0u);

    // Unexecuted commands are destroyed with the chunk, never run.
    ASSERT_TRUE(chunk->Push([&order, keep = owned](vk::CommandBuffer) { order.push_back(9); }));
    // The order vector still has three entries afterwards, so the fourth command's capture was
    // released without a call.
    chunk.reset();
    EXPECT_EQ(owned.use_count(), 1);
    EXPECT_EQ(order.size(), 3u);
}

TEST(RecordChunkTest, APlacementPastTheEndIsRefusedAndLeavesTheCallableIntact) {
    auto chunk = RecordChunk::Create();
    // With alignment 1 no padding is added, so exactly 8 bytes stay free for the checks that
    // follow.
    ASSERT_NE(chunk->Allocate(RecordChunk::Capacity - 8, 1), nullptr);
    auto owned = std::make_shared<int>(0);
    auto command = [keep = owned](vk::CommandBuffer) {};
    // Push receives an rvalue but may move from it only once the placement is known to fit. That
    // lets a caller retry the same callable in a fresh chunk; had it been moved and dropped, the
    // count below would be 1.
    EXPECT_FALSE(chunk->Push(std::move(command))); // header and capture need more than 8 bytes
    EXPECT_EQ(owned.use_count(), 2);               // still held by `command`
    // Nine bytes fail and eight succeed, so a refused request consumes no space and the last byte
    // of the chunk is usable.
    EXPECT_EQ(chunk->Allocate(9, 1), nullptr);
    EXPECT_NE(chunk->Allocate(8, 1), nullptr);
    EXPECT_EQ(chunk->Size(), RecordChunk::Capacity);
}

// Owns the Vulkan instance and each buffer a test makes. Tests keep their schedulers as locals,
// which are destroyed before the fixture frees the buffers those commands refer to.
class RecordingTest : public testing::Test {
protected:
    RecordingTest() : instance{-1, false} {}

    struct Buffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VmaAllocation allocation = nullptr;
        u8* data = nullptr;
    };

    // Returns a zeroed buffer that stays mapped, so tests can compare its bytes directly after
    // Finish. The fixture keeps a copy of the handles and frees them; callers must not.
    Buffer MakeBuffer(vk::DeviceSize size) {
        const VkBufferCreateInfo buffer_ci{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                           .size = size,
                                           .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                           .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
        // The random-access flag asks for memory the host can read back as well as write, which
        // the comparisons need.
        const VmaAllocationCreateInfo alloc_ci{.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                                        VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
                                               .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST};
        Buffer buffer;
        VmaAllocationInfo info{};
        EXPECT_EQ(vmaCreateBuffer(instance.GetAllocator(), &buffer_ci, &alloc_ci, &buffer.buffer, &buffer.allocation,
                                  &info),
                  VK_SUCCESS);
        buffer.data = static_cast<u8*>(info.pMappedData);
        std::memset(buffer.data, 0, size);
        buffers.push_back(buffer);
        return buffer;
    }

    // Runs before the members are destroyed, so the instance's allocator still exists while the
    // buffers are released.
    ~RecordingTest() override {
        for (const Buffer& buffer : buffers) {
            vmaDestroyBuffer(instance.GetAllocator(), buffer.buffer, buffer.allocation);
        }
    }

    Vulkan::Instance instance;
    std::vector<Buffer> buffers;
};

using VkTest::TransferBarrier;

// A pseudo-random mix of fills, single copies and copy arrays whose regions live in RecordData,
// with kicks as a rasterizer gives them, direct-mode interruptions and submissions in between.
void RecordSequence(Scheduler& scheduler, VkBuffer a, VkBuffer b, u32 words) {
    // The fixed seed makes each call produce the same commands, which is what allows two
    // schedulers to be compared byte for byte.
    u32 state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        // Unsigned arithmetic wraps by definition. The shift drops the low bits, which repeat
        // quickly in such a generator and would make the small remainders below predictable.
        return state >> 8;
    };
    for (int step = 0; step < 3000; ++step) {
        const u32 kind = next() % 4;
        if (kind == 0) {
            // The count is limited by what is left after the offset. With 4096 words and offset
            // 4000 it lies between 1 and 96, so the fill ends inside the buffer.
            const u32 offset = next() % words;
            const u32 count = 1 + next() % (words - offset);
            const u32 value = next();
            // Captures by value because the command may run on the recorder after this step's
            // locals are gone.
            scheduler.Record([=](vk::CommandBuffer cmdbuf) {
                cmdbuf.fillBuffer(a, offset * 4, count * 4, value);
                // Neighbouring commands can touch the same bytes, so each is followed by a
                // barrier; unordered transfers could give different results in the two runs.
                TransferBarrier(cmdbuf);
            });
        } else if (kind == 1) {
            // Offsets stop below half the buffer and sizes stop at half. For 4096 words the
            // furthest end is 2047 + 2048 = 4095 words. The braces evaluate the three draws from
            // left to right, so the sequence is the same in each run.
            const vk::BufferCopy region{.srcOffset = (next() % (words / 2)) * 4u,
                                        .dstOffset = (next() % (words / 2)) * 4u,
                                        .size = (1 + next() % (words / 2)) * 4u};
            scheduler.Record([=](vk::CommandBuffer cmdbuf) {
                cmdbuf.copyBuffer(a, b, region);
                TransferBarrier(cmdbuf);
            });
        } else {
            // Non-overlapping regions: each copies a slice of b back into its own slice of a.
            std::vector<vk::BufferCopy> regions;
            const u32 slices = 1 + next() % 16;
            // Integer division keeps the slices inside the buffer: three slices of 4096 words are
            // 1365 words each, written at words 0, 1365 and 2730. Sources start at word 2731 at
            // the latest, so they too end by word 4096.
            const u32 slice = words / slices;
            for (u32 i = 0; i < slices; ++i) {
                regions.push_back({.srcOffset = (next() % (words - slice + 1)) * 4u,
                                   .dstOffset = i * slice * 4u,
                                   .size = (1 + next() % slice) * 4u});
            }
            const auto copy = scheduler.RecordData(std::span<const vk::BufferCopy>{regions});
            // Captures the span, not the regions, so the command depends on the copy made by
            // RecordData staying alive until it has run.
            scheduler.Record([=](vk::CommandBuffer cmdbuf) {
                cmdbuf.copyBuffer(b, a, static_cast<u32>(copy.size()), copy.data());
                TransferBarrier(cmdbuf);
            });
            regions.assign(regions.size(), vk::BufferCopy{}); // the caller's array may go now
        }
        // Besides handing work over, this kick ends direct mode. After the interruption below, the
        // next step's command is still recorded directly and the kick behind it returns to the
        // recorder.
        scheduler.KickRecording(false);
        if (step % 700 == 699) {
            scheduler.Flush();
        }
        if (step % 1100 == 1099) {
            // Reached at steps 1099 and 2199. Asking for the command buffer first drains what was
            // deferred, so this fill lands after the earlier commands in both modes.
            const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
            cmdbuf.fillBuffer(b, 0, 64, 0xDEADBEEF);
            TransferBarrier(cmdbuf);
        }
    }
    // Waits for the GPU, since the caller reads the mapped memory next.
    scheduler.Finish();
}

TEST_F(RecordingTest, ThreadedRecordingGivesTheSameBuffersAsDirectRecording) {
    constexpr u32 kWords = 4096;
    const Buffer direct_a = MakeBuffer(kWords * 4);
    const Buffer direct_b = MakeBuffer(kWords * 4);
    const Buffer threaded_a = MakeBuffer(kWords * 4);
    const Buffer threaded_b = MakeBuffer(kWords * 4);
    {
        auto direct = MakeScheduler(instance, false);
        EXPECT_FALSE(direct->IsRecordingDeferred());
        RecordSequence(*direct, direct_a.buffer, direct_b.buffer, kWords);
    }
    setenv("KQ_THREADED_RECORDING", "1", 1);
    const bool threaded_wanted = Vulkan::Instance::ThreadedRecording();
    unsetenv("KQ_THREADED_RECORDING");
    // Stops here on failure, because a second direct run would compare equal and prove nothing.
    ASSERT_TRUE(threaded_wanted);
    {
        auto threaded = MakeScheduler(instance, threaded_wanted);
        EXPECT_TRUE(threaded->IsRecordingDeferred());
        RecordSequence(*threaded, threaded_a.buffer, threaded_b.buffer, kWords);
    }
    EXPECT_EQ(std::memcmp(direct_a.data, threaded_a.data, kWords * 4), 0);
    EXPECT_EQ(std::memcmp(direct_b.data, threaded_b.data, kWords * 4), 0);
    // The sequence is not trivial: both buffers hold more than zeros.
    EXPECT_NE(std::count(direct_a.data, direct_a.data + kWords * 4, 0), kWords * 4);
}

TEST_F(RecordingTest, ARefusedRecorderThreadMeansDirectRecording) {
    // Counts are taken relative to this baseline, so recorders that already exist do not disturb
    // the test.
    const int before = RecorderThreads();
    {
        auto refused = MakeScheduler(instance, true, "0");
        EXPECT_FALSE(refused->IsRecordingDeferred());
        EXPECT_EQ(RecorderThreads(), before);
        bool ran = false;
        refused->Record([&](vk::CommandBuffer) { ran = true; });
        EXPECT_TRUE(ran); // at once
        // Both calls must also work when there is no recorder thread to wait for.
        refused->SyncRecording();
        refused->Finish();
    }
    {
        auto started = MakeScheduler(instance, true, "1");
        EXPECT_TRUE(started->IsRecordingDeferred());
        EXPECT_TRUE(RecorderThreadsReach(before + 1));
    }
    // Checked without a wait: destroying the scheduler has to end its thread.
    EXPECT_EQ(RecorderThreads(), before);
}

TEST_F(RecordingTest, CommandsRunOnTheRecorderInOrderAcrossChunks) {
    auto scheduler = MakeScheduler(instance, true);
    std::vector<int> order;
    std::string ran_on;
    // Two commands that cannot share a chunk: the second starts a fresh one.
    std::array<u8, 100000> big{};
    big[0] = 1;
    // The array is captured by value, so each command keeps its own number although big[0] changes
    // in between. Two captures take 200000 bytes, more than the 131072 of a chunk.
    scheduler->Record([&order, &ran_on, big](vk::CommandBuffer) {
        order.push_back(big[0]);
        ran_on = CurrentThreadName();
    });
    big[0] = 2;
    scheduler->Record([&order, big](vk::CommandBuffer) { order.push_back(big[0]); });
    scheduler->Record([&order](vk::CommandBuffer) { order.push_back(3); });
    // Both locals are written on the recorder; this sync is what makes reading them here free of a
    // race.
    scheduler->SyncRecording();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ran_on, "kq:VkRecorder");
    scheduler->Finish();
}

TEST_F(RecordingTest, KicksHandOverOnlyWhatTheyShould) {
    auto scheduler = MakeScheduler(instance, true);
    std::promise<void> small_ran;
    scheduler->Record([&](vk::CommandBuffer) { small_ran.set_value(); });
    auto small_future = small_ran.get_future();
    scheduler->KickRecording(false); // under 32 KiB and no full chunk: stays with the recording thread
    // The pause gives a wrongly handed-over command time to run and be noticed.
    EXPECT_EQ(small_future.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    scheduler->KickRecording(true);
    EXPECT_TRUE(Arrives(small_future));

    std::promise<void> large_ran;
    std::array<u8, 40000> padding{};
    // Does no work; its 40000-byte capture pushes the chunk past 32768 bytes. The small command
    // behind it reports when the chunk has been executed.
    scheduler->Record([padding](vk::CommandBuffer) { static_cast<void>(padding); });
    scheduler->Record([&](vk::CommandBuffer) { large_ran.set_value(); });
    auto large_future = large_ran.get_future();
    scheduler->KickRecording(false); // 32 KiB used: handed over without force
    EXPECT_TRUE(Arrives(large_future));

    // A forced kick with nothing recorded hands nothing over and changes nothing.
    scheduler->KickRecording(true);
    scheduler->SyncRecording();
    scheduler->Finish();
}

TEST_F(RecordingTest, DestructionExecutesEverythingRecorded) {
    auto scheduler = MakeScheduler(instance, true);
    std::atomic<int> executed{0};
    for (int i = 0; i < 5000; ++i) {
        // Each capture holds at least 72 bytes, so 5000 of them need several chunks. The payload
        // is zero, so each command adds exactly 1.
        std::array<u8, 64> payload{};
        scheduler->Record([&executed, payload](vk::CommandBuffer) { executed += 1 + payload[0]; });
        if (i % 1000 == 0) {
            // The last forced kick is at i = 4000. No kick follows the 999 commands after it, so
            // the destructor has to get them executed, whereas a chunk destroyed on its own drops
            // its commands.
            scheduler->KickRecording(true);
        }
    }
    scheduler.reset();
    EXPECT_EQ(executed.load(), 5000);
}

TEST_F(RecordingTest, CommandBufferSwitchesToDirectModeUntilTheNextKick) {
    auto scheduler = MakeScheduler(instance, true);
    std::vector<int> order;
    scheduler->Record([&](vk::CommandBuffer) { order.push_back(1); });
    // The counter is static and shared by all schedulers, so it is reset to make the later value
    // count this test's switches alone.
    const u64 before = Scheduler::direct_recordings.exchange(0);
    static_cast<void>(before);
    scheduler->CommandBuffer();
    EXPECT_EQ(order, (std::vector<int>{1})); // drained first
    EXPECT_FALSE(scheduler->IsRecordingDeferred());
    scheduler->Record([&](vk::CommandBuffer) { order.push_back(2); });
    EXPECT_EQ(order, (std::vector<int>{1, 2})); // direct: ran at once
    scheduler->CommandBuffer();                 // already direct: not counted again
    EXPECT_EQ(Scheduler::direct_recordings.load(), 1u);

    // An unforced kick is enough to leave direct mode, even with nothing waiting to be handed
    // over.
    scheduler->KickRecording(false);
    EXPECT_TRUE(scheduler->IsRecordingDeferred());
    std::vector<u32> values{7, 8, 9};
    const auto copy = scheduler->RecordData(std::span<const u32>{values});
    EXPECT_NE(copy.data(), values.data());
    // Emptying the source before the command runs shows that the recorded span refers to the
    // scheduler's own copy.
    values.clear();
    scheduler->Record([&order, copy](vk::CommandBuffer) {
        for (const u32 value : copy) {
            order.push_back(static_cast<int>(value));
        }
    });
    scheduler->SyncRecording();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 7, 8, 9}));
    scheduler->Finish();
}

TEST_F(RecordingTest, TheBypassBitRecordsDirectlyAndEachKickReturnsToTheRecorder) {
    auto scheduler = MakeScheduler(instance, true);
    std::vector<std::string> ran_on;
    const auto note = [&](vk::CommandBuffer) { ran_on.push_back(CurrentThreadName()); };
    scheduler->Record(note);
    // Set after construction on purpose: the bit must take effect on a live scheduler at its next
    // query or Record.
    runtime_disabled_optimizations |= u64{1} << AmdGpu::OptThreadedRecording;
    EXPECT_FALSE(scheduler->IsRecordingDeferred());
    scheduler->Record(note); // syncs the deferred one first
    EXPECT_EQ(ran_on.size(), 2u);
    scheduler->KickRecording(false);
    scheduler->Record(note); // bypassed again
    EXPECT_EQ(ran_on.size(), 3u);
    // The mask is global, so the bit must be cleared again or later tests would record directly as
    // well.
    runtime_disabled_optimizations &= ~(u64{1} << AmdGpu::OptThreadedRecording);
    scheduler->KickRecording(false);
    EXPECT_TRUE(scheduler->IsRecordingDeferred());
    scheduler->Record(note);
    scheduler->SyncRecording();
    // Read at run time because the test thread's name depends on how the binary was started.
    const std::string self = CurrentThreadName();
    EXPECT_EQ(ran_on, (std::vector<std::string>{"kq:VkRecorder", self, self, "kq:VkRecorder"}));
    scheduler->Finish();
}

TEST_F(RecordingTest, DataReservationsUpToAChunkAreAcceptedAndBeyondStop) {
    auto scheduler = MakeScheduler(instance, true);
    constexpr std::size_t kLargest = RecordChunk::Capacity - 1024; // 130048
    const auto accepted = Kq::Test::CaptureStop([&] { scheduler->ReserveRecordData(kLargest); });
    EXPECT_FALSE(accepted.stopped) << accepted.log;
    // One byte more, 130049, must stop. The scheduler is used again afterwards, so the refused
    // request must leave it able to finish.
    const auto refused = Kq::Test::CaptureStop([&] { scheduler->ReserveRecordData(kLargest + 1); });
    EXPECT_TRUE(refused.stopped);
    EXPECT_NE(refused.log.find("Assertion Failed!"), std::string::npos) << refused.log;
    scheduler->Finish();
}

TEST_F(RecordingTest, HostCopiesRunOnTheRecorderInStreamOrder) {
    auto scheduler = MakeScheduler(instance, true);
    std::vector<std::string> order; // written by the recorder, read after the waits
    std::string copy_thread;
    scheduler->Record([&](vk::CommandBuffer) { order.push_back("command"); });
    scheduler->RecordHostCopy([&] {
        order.push_back("copy");
        copy_thread = CurrentThreadName();
    });
    std::promise<void> signalled;
    scheduler->SignalAfterHostCopies([&] {
        order.push_back("signal");
        signalled.set_value();
    });
    scheduler->WaitHostCopies();
    auto future = signalled.get_future();
    ASSERT_TRUE(Arrives(future));
    // The promise is set inside the callback, so its arrival does not mean the callback has
    // returned; this waits for the deferred signals themselves before the shared vector is read.
    scheduler->WaitDeferredSignals();
    EXPECT_EQ(order, (std::vector<std::string>{"command", "copy", "signal"}));
    EXPECT_EQ(copy_thread, "kq:VkRecorder");
    scheduler->Finish();
}

// In a fresh process (the variable is read once, at the first trace): ten callers with falling
// counts that add up to 2000.
void TraceTwoThousandCalls() {
    setenv("KQ_RECORDER_TRACE", "1", 1);
    // Death tests match what the child writes to stderr, so stdout is pointed there too.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // The addresses of these ten bytes serve as ten distinct caller identities.
    static std::array<char, 10> callers{};
    const std::array<int, 10> counts{380, 340, 300, 260, 220, 180, 140, 100, 60, 20};
    // Callers take turns and drop out once their count is reached: all ten call in round 0, nine
    // from round 20, and the first alone from round 340. The totals are therefore complete exactly
    // at call 2000.
    for (int round = 0, calls = 0; calls < 2000; ++round) {
        for (int k = 0; k < 10; ++k) {
            if (round < counts[k] && calls < 2000) {
                Scheduler::TraceDirectRecording(&callers[k]);
                ++calls;
            }
        }
        if (round == 0) {
            // Marks the output after ten calls. The expected text has the report directly behind
            // it, so nothing may be printed between this point and the 2000th call.
            std::fputs("first round done\n", stdout);
        }
    }
    std::fflush(stdout);
    std::exit(0);
}

TEST(RecorderTraceDeathTest, TheEightMostFrequentCallersAreReportedAtThe2000thCall) {
    // This style starts the test binary again for the child, so the trace variable is read afresh;
    // a plain fork would inherit a value already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The callers with 60 and 20 calls rank ninth and tenth and have no line in the expected
    // report.
    EXPECT_EXIT(TraceTwoThousandCalls(), testing::ExitedWithCode(0),
                "first round done\n"
                "Recorder sync caller: 380 x \\?\\+0x[0-9a-f]+\n"
                "Recorder sync caller: 340 x \\?\\+0x[0-9a-f]+\n"
                "Recorder sync caller: 300 x \\?\\+0x[0-9a-f]+\n"
                "Recorder sync caller: 260 x \\?\\+0x[0-9a-f]+\n"
                "Recorder sync caller: 220 x \\?\\+0x[0-9a-f]+\n"
                "Recorder sync caller: 180 x \\?\\+0x[0-9a-f]+\n"
                "Recorder sync caller: 140 x \\?\\+0x[0-9a-f]+\n"
                "Recorder sync caller: 100 x \\?\\+0x[0-9a-f]+\n");
}

} // namespace vk_recording_test
