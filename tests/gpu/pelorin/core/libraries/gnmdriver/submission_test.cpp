/*
 * Exercises command submission from argument checks to the frame-end lock. The fixture's memory
 * records what the driver copies as an address and a dword count, and Take hands over that list
 * and empties it, so the tests compare copies and their order. SubmitDone ends a frame, which
 * makes the default state due again, and closes the lock if the GPU still has work; the next
 * submission then waits until the GPU goes idle. Most tests have no GPU thread and must run the
 * queue themselves through RunGpu or RunQueuedWork, while the last one uses a real thread and
 * counts draws.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "driver_fixture.h"
#include "gpu/pelorin/video_core/amdgpu/recording_rasterizer.h"
#include "shim/core/kernel.h"

namespace GnmDriverTest {
namespace submission_test {

using namespace std::chrono_literals;
using Read = RecordingMemory::Copy;
using Libraries::GnmDriver::sdk_version;

// The code exceeds the range of s32, so the cast gives the negative value that the driver
// functions return.
constexpr s32 InvalidArgument = static_cast<s32>(0x80D11000);

// sdk_version is a global that selects the default state. It is reset on both sides of a test so
// that no version leaks in or out.
class Submission : public DriverFixture {
protected:
    Submission() { sdk_version.store(0); }
    ~Submission() override { sdk_version.store(0); }

    // Valid for SDK version 0, where the sequence is 117 dwords long on both console models.
    static Read DefaultState() { return {Libraries::GnmDriver::InitSequence.data(), 117}; }
};

// Sizes are passed in bytes and recorded in dwords, so 64 and 32 show up as 16 and 8.
TEST_F(Submission, TheDefaultStateGoesAheadOfTheFirstBufferOfEachFrameOnly) {
    auto a = Filler(16), b = Filler(8), c = Filler(4);
    const u32* addrs[] = {a.data(), b.data()};
    u32 sizes[] = {64, 32};
    ASSERT_EQ(Submit(2, addrs, sizes), 0);
    EXPECT_EQ(memory.Take(), (std::vector<Read>{DefaultState(), {a.data(), 16}, {b.data(), 8}}));
    const u32* second[] = {c.data()};
    u32 second_size[] = {16};
    ASSERT_EQ(Submit(1, second, second_size), 0);
    EXPECT_EQ(memory.Take(), (std::vector<Read>{{c.data(), 4}})) << "a second submission in the frame";

    // Emptying the queue before SubmitDone is what makes the GPU idle at the frame end; with work
    // still queued the lock would close.
    RunGpu();
    ASSERT_EQ(SubmitDone(), 0);
    EXPECT_EQ(AreSubmitsAllowed(), 1) << "a frame end on an idle GPU leaves the lock open";
    // count 0 with arrays: only the pending default state goes out, and only once.
    ASSERT_EQ(Submit(0, second, second_size), 0);
    // The call before this one used up the pending default state, so this one has nothing to send
    // and the list below holds a single entry.
    ASSERT_EQ(Submit(0, second, second_size), 0);
    EXPECT_EQ(memory.Take(), (std::vector<Read>{DefaultState()}));
    ASSERT_EQ(Submit(1, second, second_size), 0);
    EXPECT_EQ(memory.Take(), (std::vector<Read>{{c.data(), 4}}));
    RunGpu();
}

// The versions sit on both sides of each switch: 0x1FFFFFF still gets the first sequence and
// 0x2000000 the next. 0x80000000 must get the newest one, which holds when versions compare as
// unsigned; as a signed number it would be negative and sort first.
TEST_F(Submission, TheDefaultStateFollowsTheSdkVersionAndTheConsoleModel) {
    const bool neo = Libraries::Kernel::sceKernelIsNeoMode();
    using namespace Libraries::GnmDriver;
    const std::vector<std::pair<u32, Read>> cases = {
        {0, {InitSequence.data(), 117}},
        {0x1FFFFFF, {InitSequence.data(), 117}},
        {0x2000000, neo ? Read{InitSequence200Neo.data(), 133} : Read{InitSequence200.data(), 120}},
        {0x3FFFFFF, neo ? Read{InitSequence200Neo.data(), 133} : Read{InitSequence200.data(), 120}},
        {0x4000000, neo ? Read{InitSequence350Neo.data(), 136} : Read{InitSequence350.data(), 126}},
        {0x80000000, neo ? Read{InitSequence350Neo.data(), 136} : Read{InitSequence350.data(), 126}},
    };
    // With a count of 0 the entries are not used, but the arrays themselves must exist, since null
    // arrays are refused even then.
    const u32* addrs[] = {nullptr};
    u32 sizes[] = {0};
    for (const auto& [version, expected] : cases) {
        sdk_version.store(version);
        ASSERT_EQ(Submit(0, addrs, sizes), 0);
        // Ends the frame so that the next version finds a default state due again.
        ASSERT_EQ(SubmitDone(), 0);
        EXPECT_EQ(memory.Take(), std::vector<Read>{expected}) << std::hex << version;
        // The frame ended with work queued, so the lock is closed. Without this run the next
        // Submit would wait for a GPU that nobody drives.
        RunGpu();
    }
}

// The limit is 0xFFFFF dwords, or 0x3FFFFC bytes; one byte more is refused. Sizes that are not a
// multiple of 4 are rounded down, so 6 bytes count as 1 dword.
TEST_F(Submission, SizesAreCheckedPerPairAndCutToWholeDwords) {
    std::vector<u32> big = Filler(0xFFFFF + 1);
    auto small = Filler(2);
    const u32* addrs[] = {small.data(), big.data()};
    u32 limit[] = {6, 0x3FFFFC};
    ASSERT_EQ(Submit(2, addrs, limit), 0);
    EXPECT_EQ(memory.Take(), (std::vector<Read>{DefaultState(), {small.data(), 1}, {big.data(), 0xFFFFF}}));
    RunGpu();
    // Makes the default state due, so that the end of the test can show that no refused call
    // consumed it.
    ASSERT_EQ(SubmitDone(), 0);

    u32 ccb_ok[] = {4, 8};
    const u32* ccbs[] = {small.data(), nullptr};
    // One refused call and a part of the message it must log. Empty size vectors are passed on as
    // null pointers.
    struct Case {
        const char* what;
        u32 count;
        const u32** dcbs;
        std::vector<u32> dcb_sizes;
        const u32** ccbs;
        std::vector<u32> ccb_sizes; // empty: none
        const char* message;
    };
    const u32* null_entry[] = {small.data(), nullptr};
    const std::vector<Case> cases = {
        {"draw size past the limit", 2, addrs, {8, 0x3FFFFD}, nullptr, {},
         "dcbSizesInBytes[1] (4194301) is limited to (2*20)-1 DWORDS"},
        {"constant size past the limit", 2, addrs, {8, 8}, ccbs, {4, 0x3FFFFD},
         "ccbSizesInBytes[1] (4194301) is limited to (2*20)-1 DWORDS"},
        {"empty draw buffer", 2, addrs, {8, 0}, nullptr, {}, "Submitting a null DCB 1"},
        {"null draw buffer", 2, null_entry, {8, 8}, nullptr, {}, "dcbGpuAddrs[1] must not be NULL"},
        {"constant size without its buffer", 2, addrs, {8, 8}, ccbs, {4, 8},
         "ccbGpuAddrs[1] must not be NULL when ccbSizesInBytes[1] is 8"},
        {"constant sizes without buffers", 2, addrs, {8, 8}, nullptr, {4, 8},
         "ccbGpuAddrs[0] must not be NULL when ccbSizesInBytes[0] is 4"},
        {"no draw arrays", 0, nullptr, {}, nullptr, {}, "dcbGpuAddrs and dcbSizesInBytes must not be NULL"},
    };
    (void)ccb_ok;
    // Taken by value because data() on a const vector gives a pointer to const, while Submit is
    // handed writable size arrays here.
    for (auto c : cases) {
        testing::internal::CaptureStderr();
        const s32 result = Submit(c.count, c.dcbs, c.dcb_sizes.empty() ? nullptr : c.dcb_sizes.data(), c.ccbs,
                                  c.ccb_sizes.empty() ? nullptr : c.ccb_sizes.data());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, InvalidArgument) << c.what;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
        // Most of these cases have a valid pair 0 and a bad pair 1, so an empty list shows that
        // all pairs are checked before the first one is queued.
        EXPECT_TRUE(memory.Take().empty()) << c.what << ": nothing submitted";
    }
    // None of them took the pending default state.
    const u32* one[] = {small.data()};
    u32 one_size[] = {8};
    ASSERT_EQ(Submit(1, one, one_size), 0);
    EXPECT_EQ(memory.Take(), (std::vector<Read>{DefaultState(), {small.data(), 2}}));
    RunGpu();
}

// The constant buffer is copied right after the draw buffer of its own pair: d0, c0, d1. A null
// constant buffer is accepted if its size is 0, and it adds no copy. c0 is a header and one body
// dword, hence 8 bytes.
TEST_F(Submission, ConstantBuffersGoWithTheirDrawBuffers) {
    auto d0 = Filler(4), d1 = Filler(4);
    // The constant engine takes type-3 packets only.
    std::vector<u32> c0{AmdGpu::PM4Type3Raw(AmdGpu::PM4ItOpcode::Nop, 1), 0};
    const u32* dcbs[] = {d0.data(), d1.data()};
    u32 dcb_sizes[] = {16, 16};
    const u32* ccbs[] = {c0.data(), nullptr};
    u32 ccb_sizes[] = {8, 0};
    ASSERT_EQ(Submit(2, dcbs, dcb_sizes, ccbs, ccb_sizes), 0);
    EXPECT_EQ(memory.Take(), (std::vector<Read>{DefaultState(), {d0.data(), 4}, {c0.data(), 2}, {d1.data(), 4}}));
    RunGpu();
}

TEST_F(Submission, FlipFormsRefuseWhatHasNoFlipBufferAndAnswerForAMissingPort) {
    // The packet fills the buffer exactly: 64 dwords are the 256 bytes passed in sizes.
    auto d = Filler(64);
    d[0] = 0xC03E1000; // a prepare-flip packet (flip only)
    d[1] = 0x68750777;
    const u32* dcbs[] = {d.data()};
    u32 sizes[] = {256};
    // The flip belongs to the last draw buffer, so a count of 0 is an error here, although a plain
    // Submit accepts it.
    EXPECT_EQ(SubmitAndFlip(0, dcbs, sizes, nullptr, nullptr, 1, 0), InvalidArgument) << "no flip buffer";
    const u32* null_dcb[] = {nullptr};
    EXPECT_EQ(SubmitAndFlip(1, null_dcb, sizes, nullptr, nullptr, 1, 0), InvalidArgument);
    EXPECT_EQ(SubmitAndFlip(1, dcbs, sizes, nullptr, sizes, 1, 0), InvalidArgument)
        << "constant sizes without constant buffers";
    testing::internal::CaptureStderr();
    EXPECT_EQ(SubmitAndFlip(1, dcbs, sizes, nullptr, nullptr, 1, 0), static_cast<s32>(0x8029000B));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Flip request failed"), std::string::npos);
    EXPECT_TRUE(memory.Take().empty());

    auto request = Export<s32(u32*, u32, u32, u32, u32, s64)>("gObODli-OH8");
    EXPECT_EQ(request(d.data(), 256, 1, 0, 0, 0), static_cast<s32>(0x8029000B));
    EXPECT_TRUE(memory.Take().empty()) << "a refused flip submits nothing";
    EXPECT_EQ(AreSubmitsAllowed(), 1);

    // A busy GPU arms the lock; a scratch buffer that is too small is refused without waiting.
    const u32* one[] = {d.data()};
    // The refused flips above left the lock open, so this goes through at once and gives the GPU
    // the work that makes SubmitDone close it.
    ASSERT_EQ(Submit(1, one, sizes), 0);
    ASSERT_EQ(SubmitDone(), 0);
    ASSERT_EQ(AreSubmitsAllowed(), 0);
    // 255 is one byte less than the accepted 256. The size has to be checked before the lock:
    // nothing runs the GPU at this point, so waiting first would hang the test.
    EXPECT_EQ(request(d.data(), 255, 1, 0, 0, 0), static_cast<s32>(0x80D11001));
    RunGpu();
    EXPECT_EQ(AreSubmitsAllowed(), 1);
}

TEST_F(Submission, AFrameEndOnABusyGpuHoldsTheNextSubmissionUntilGpuIdle) {
    auto a = Filler(4);
    const u32* addrs[] = {a.data()};
    u32 sizes[] = {16};
    ASSERT_EQ(Submit(1, addrs, sizes), 0);
    ASSERT_EQ(SubmitDone(), 0);
    EXPECT_EQ(AreSubmitsAllowed(), 0);
    // Drops the copies of the first submission, leaving the later checks with those of the held
    // one alone.
    memory.Take();

    // Submit is expected to block, so it runs on its own thread while this one plays the GPU.
    auto held = std::async(std::launch::async, [&] { return Submit(1, addrs, sizes); });
    EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout) << "returned before the GPU went idle";
    EXPECT_TRUE(memory.Take().empty());
    // Ends with GpuIdle, which releases the held submission; that may queue its work before this
    // pass returns, so the pass need not end empty.
    gpu->RunQueuedWork(1'000'000);
    ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(held.get(), 0);
    EXPECT_EQ(AreSubmitsAllowed(), 1);
    // The held submission opens a new frame, so the default state goes out ahead of its buffer.
    EXPECT_EQ(memory.Take(), (std::vector<Read>{DefaultState(), {a.data(), 4}}));
    RunGpu();
}

// Eight threads submit 40 frames of two buffers, 640 in total, against one thread acting as the
// GPU. The recorded copies must contain each buffer once and in its thread's order; how the
// threads interleave is left open.
TEST_F(Submission, ManyThreadsSubmittingAndEndingFramesLoseNothingAndKeepTheirOrder) {
    constexpr u32 Threads = 8;
    constexpr u32 Frames = 40;
    constexpr u32 PerFrame = 2;
    std::atomic<bool> stop{false};
    // The GPU: runs whatever is queued, each pass ending with GpuIdle.
    std::thread pump{[&] {
        while (!stop.load()) {
            gpu->RunQueuedWork(1'000'000);
            std::this_thread::sleep_for(100us);
        }
    }};
    // The vectors are copies with storage of their own, so a buffer's address is enough to
    // identify it later.
    std::vector<std::vector<u32>> buffers(Threads * Frames * PerFrame, Filler(1));
    std::vector<std::future<bool>> games;
    for (u32 t = 0; t < Threads; ++t) {
        games.push_back(std::async(std::launch::async, [&, t] {
            for (u32 f = 0; f < Frames; ++f) {
                // Thread t owns a run of 80 buffers. For t = 1 and f = 0 this is 80, and dividing
                // by 80 below leads back to the thread.
                const u32 first = (t * Frames + f) * PerFrame;
                const u32* addrs[] = {buffers[first].data(), buffers[first + 1].data()};
                u32 sizes[] = {4, 4};
                if (Submit(PerFrame, addrs, sizes) != 0 || SubmitDone() != 0) {
                    return false;
                }
            }
            return true;
        }));
    }
    for (auto& game : games) {
        ASSERT_EQ(game.wait_for(120s), std::future_status::ready) << "a thread was left waiting";
        EXPECT_TRUE(game.get());
    }
    // The pump may stop only after the submitting threads have finished, because a held Submit
    // depends on its passes to be released.
    stop = true;
    pump.join();
    // Works off what the last frames queued after the pump's final pass and so opens the lock
    // again.
    RunGpu();
    EXPECT_EQ(AreSubmitsAllowed(), 1);

    std::map<const u32*, u32> index;
    for (u32 i = 0; i < buffers.size(); ++i) {
        index[buffers[i].data()] = i;
    }
    // -1 means that no buffer of the thread has been seen, in which case the first of its run is
    // expected.
    std::vector<s64> last(Threads, -1);
    u32 seen = 0;
    u32 default_states = 0;
    for (const Read& read : memory.Take()) {
        if (read == DefaultState()) {
            ++default_states;
            continue;
        }
        const auto it = index.find(read.address);
        ASSERT_NE(it, index.end());
        const u32 thread = it->second / (Frames * PerFrame);
        // Thread 2 must start with buffer 160 and go on with 161. As each step is exactly one, a
        // lost or repeated buffer breaks the sequence, and the total below covers losses at the
        // end.
        const s64 expected = last[thread] < 0 ? thread * Frames * PerFrame : last[thread] + 1;
        EXPECT_EQ(static_cast<s64>(it->second), expected) << "thread " << thread << " out of order";
        last[thread] = it->second;
        ++seen;
    }
    EXPECT_EQ(seen, buffers.size());
    EXPECT_GE(default_states, 1u);
    // The frame is shared, so several threads may submit within one frame and the exact number
    // varies. A submission carries at most one default state, which caps it at 320.
    EXPECT_LE(default_states, Threads * Frames);
}

class WithGpuThread : public DriverFixture {
protected:
    WithGpuThread() : DriverFixture(true) { gpu->BindRasterizer(&raster); }
    // raster is a member of this class and would be destroyed before the base's gpu. Resetting gpu
    // here ends the GPU's use of it while it still exists.
    ~WithGpuThread() override { gpu.reset(); }
    AmdGpu::TestSupport::RecordingRasterizer raster;
};

// The GPU thread runs alongside the submitters, so a Submit held by another thread's frame end is
// released without help from the test. Each buffer is one draw packet of 7 dwords, or 28 bytes.
TEST_F(WithGpuThread, BuffersWrittenByTheBuildersRunAndGpuIdleOpensTheFrameEndLock) {
    constexpr u32 Threads = 4;
    constexpr u32 Frames = 5;
    auto draw_index_auto = Export<s32(u32*, u32, u32, u32)>("GGsn7jMTxw4");
    std::vector<std::array<u32, 7>> buffers(Threads * Frames);
    for (auto& b : buffers) {
        ASSERT_EQ(draw_index_auto(b.data(), 7, 3, 0), 0);
    }
    std::vector<std::thread> games;
    for (u32 t = 0; t < Threads; ++t) {
        games.emplace_back([&, t] {
            for (u32 f = 0; f < Frames; ++f) {
                const u32* addrs[] = {buffers[t * Frames + f].data()};
                u32 sizes[] = {28};
                EXPECT_EQ(Submit(1, addrs, sizes), 0);
                EXPECT_EQ(SubmitDone(), 0);
            }
        });
    }
    for (auto& g : games) {
        g.join();
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Both conditions are needed, since the last draw can be recorded before the GPU reports idle
    // and opens the lock. The deadline turns a hang into failures of the two checks below.
    while ((raster.Calls("Draw").size() < Threads * Frames || AreSubmitsAllowed() != 1) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(raster.Calls("Draw").size(), Threads * Frames);
    EXPECT_EQ(AreSubmitsAllowed(), 1);
}

} // namespace submission_test
} // namespace GnmDriverTest
