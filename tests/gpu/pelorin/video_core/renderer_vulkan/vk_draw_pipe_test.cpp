// The draw pipe's ring between the command thread and its recording thread: record placement and
// wrap markers, the 4 MiB limit, sleeping and waking the recording thread, drains counted by
// reason, foreign-thread waits and the keep-alive list. Also run under the thread sanitizer.
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_draw_pipe.h"

namespace vk_draw_pipe_test {

using Vulkan::DrawPipe;
using namespace std::chrono_literals;

/// A handler that remembers every payload's ring offset and size, and can be held shut.
struct Recorder {
    // Runs on stage B. While the gate is closed it spins here, which keeps the current packet
    // unconsumed and lets a test look at the pipe in that state.
    static void Handle(void* context, const u8* payload, u32 size) {
        auto* self = static_cast<Recorder*>(context);
        while (self->gate_closed.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
        // The offset is taken from the ring's start, so the recorder's pipe pointer must be set
        // before the first packet is posted.
        self->seen.push_back({static_cast<u64>(payload - self->pipe->Ring()), size});
        self->count.fetch_add(1, std::memory_order_release);
    }

    struct Seen {
        u64 offset;
        u32 size;
    };
    // Filled in after construction, because the pipe itself needs the recorder's address first.
    const DrawPipe* pipe = nullptr;
    std::vector<Seen> seen; // stage B only until a drain
    std::atomic<u32> count{0};
    std::atomic<bool> gate_closed{false};
};

void Post(DrawPipe& pipe, u32 payload_size, u8 fill = 0) {
    u8* payload = pipe.Begin(payload_size);
    std::memset(payload, fill, payload_size);
    pipe.Commit(payload_size);
}

// Full plus its 8-byte header is exactly 4 MiB, so three records end at 12 MiB and the 2 MiB one
// at 14 MiB. The next would end at 18 MiB, past the 16 MiB lap, so the last 2 MiB are skipped and
// it occupies 16 to 20 MiB, which is ring offset 0.
TEST(PipeRing, ARecordThatDoesNotFitBeforeTheEndFollowsAWrapMarker) {
    Recorder recorder;
    DrawPipe pipe{&Recorder::Handle, &recorder};
    recorder.pipe = &pipe;
    constexpr u32 Full = DrawPipe::MaxRecord - sizeof(DrawPipe::Header);
    for (int i = 0; i < 3; ++i) {
        Post(pipe, Full);
    }
    Post(pipe, (2u << 20) - 8);
    ASSERT_EQ(pipe.Head(), 14ull << 20);
    Post(pipe, Full); // 14 MiB + 4 MiB passes the end of the lap
    pipe.Drain(DrawPipe::ReasonRasterizer);

    EXPECT_EQ(pipe.Head(), 20ull << 20) << "the record starts on the next lap";
    ASSERT_EQ(recorder.seen.size(), 5u) << "the marker is skipped, not handed over";
    EXPECT_EQ(recorder.seen[4].offset, sizeof(DrawPipe::Header));
    EXPECT_EQ(recorder.seen[4].size, Full);
    EXPECT_EQ(recorder.seen[3].offset, (12ull << 20) + sizeof(DrawPipe::Header));
    DrawPipe::Header marker;
    // The marker can still be read after the drain, since the record that followed it covers only
    // the first 4 MiB of the ring. A size of 0 is what tells it from a record here.
    std::memcpy(&marker, pipe.Ring() + (14ull << 20), sizeof(marker));
    EXPECT_EQ(marker.size, 0u);

    // A record that ends exactly at the lap's end needs no marker.
    for (int i = 0; i < 3; ++i) {
        // From 20 MiB, three records of 4 MiB end at 32 MiB, exactly two laps, so the one-byte
        // packet after them starts at ring offset 0 and takes 64 bytes.
        Post(pipe, Full);
    }
    ASSERT_EQ(pipe.Head(), 32ull << 20);
    Post(pipe, 1);
    pipe.Drain(DrawPipe::ReasonRasterizer);
    EXPECT_EQ(pipe.Head(), (32ull << 20) + 64);
    EXPECT_EQ(recorder.seen.back().offset, sizeof(DrawPipe::Header));
}

// A record is the payload plus the 8-byte header, rounded up to 64. A payload of 56 fills one unit
// exactly, while 57 makes 65 bytes and takes 128. The same step at the top turns MaxRecord - 7
// into MaxRecord + 64, which no longer fits.
TEST(PipeRing, RecordSizesAreAlignedAndCappedAtFourMiB) {
    struct Case {
        u64 payload;
        u64 record;
        bool fits;
    };
    const Case cases[] = {
        {0, 64, true},
        {56, 64, true},
        {57, 128, true},
        {DrawPipe::MaxRecord - 8, DrawPipe::MaxRecord, true},
        {DrawPipe::MaxRecord - 7, DrawPipe::MaxRecord + 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(DrawPipe::Align(c.payload), c.record);
        EXPECT_EQ(DrawPipe::Fits(c.payload), c.fits);
    }
}

TEST(PipeRingDeathTest, APayloadEightBytesShortOfFourMiBIsAcceptedOneMoreStops) {
    // Stage B is already running when the death test forks. The threadsafe style runs the test
    // afresh in a new process instead of carrying on in a forked copy that lacks that thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Recorder recorder;
    DrawPipe pipe{&Recorder::Handle, &recorder};
    recorder.pipe = &pipe;
    Post(pipe, DrawPipe::MaxRecord - 8);
    pipe.Drain(DrawPipe::ReasonRasterizer);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].size, DrawPipe::MaxRecord - 8);
    EXPECT_EQ(pipe.Head(), DrawPipe::MaxRecord);
    EXPECT_DEATH(pipe.Begin(DrawPipe::MaxRecord - 7), "Assertion Failed!");
}

TEST(PipeRing, AStopRequestWhileStageBSleepsEndsIt) {
    Recorder recorder;
    // Held by pointer so that the test can destroy the pipe at a chosen moment, once stage B is
    // known to sleep.
    auto pipe = std::make_unique<DrawPipe>(&Recorder::Handle, &recorder, 0);
    recorder.pipe = pipe.get();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The deadline turns a stage B that never sleeps into a failed assertion instead of a hang.
    while (!pipe->Sleeping() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(pipe->Sleeping()) << "with no spin time an idle stage B sleeps";
    EXPECT_NE(pipe->StageBThreadId(), 0u);
    pipe.reset(); // returns only once stage B has left its sleep and ended
    EXPECT_EQ(recorder.count.load(), 0u);
}

TEST(PipeRing, APacketPostedWhileStageBSleepsWakesIt) {
    Recorder recorder;
    DrawPipe pipe{&Recorder::Handle, &recorder, 0};
    recorder.pipe = &pipe;
    for (int round = 0; round < 20; ++round) {
        // Each round posts only after stage B has reported that it sleeps, so the packet has to go
        // through the wake-up path and not be picked up by a spinning thread.
        while (!pipe.Sleeping()) {
            std::this_thread::yield();
        }
        Post(pipe, 100);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!pipe.Idle() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(pipe.Idle()) << "round " << round;
    }
}

/// Every payload carries its number and a fill derived from it; stage B checks order and bytes.
struct Checker {
    // The expected byte is the low 8 bits of packet number plus index: in packet 300, byte 4 must
    // be 304 mod 256 = 48. Bytes left over from another packet or a shifted payload therefore show
    // up as errors.
    static void Handle(void* context, const u8* payload, u32 size) {
        auto* self = static_cast<Checker*>(context);
        u32 number;
        std::memcpy(&number, payload, sizeof(number));
        bool ok = number == self->next && size >= sizeof(number);
        for (u32 i = sizeof(number); ok && i < size; ++i) {
            ok = payload[i] == static_cast<u8>(number + i);
        }
        if (!ok) {
            self->errors.fetch_add(1, std::memory_order_relaxed);
        }
        // Expecting the successor of the number just read, rather than counting on, makes one
        // missing packet count as one error instead of failing all that follow.
        self->next = number + 1;
        // Published after the checks, so a test that sees the final number also sees the errors
        // counted up to it.
        self->done.store(self->next, std::memory_order_release);
    }
    // Plain, because only the handler touches it. The two pipes of the test below run one after
    // the other, so their stage B threads do not overlap.
    u32 next = 0;
    std::atomic<u32> done{0};
    std::atomic<u32> errors{0};
};

TEST(PipeRing, NoWakeUpIsLostUnderRandomPacketSizesAndPauses) {
    Checker checker;
    std::mt19937 random{1234};
    // The number runs on across both pipes, as the checker's does: the first pipe carries 0 to
    // 2999, the second 3000 to 5999.
    u32 seq = 0;
    // With 0 stage B sleeps as soon as it finds nothing, while 5 microseconds makes posts also
    // land around the change from spinning to sleeping.
    for (const u32 spin_us : {0u, 5u}) {
        DrawPipe pipe{&Checker::Handle, &checker, spin_us};
        for (u32 i = 0; i < 3000; ++i, ++seq) {
            const u32 roll = random() % 100;
            // About 2% of packets are 1 MiB, 48% are 4 to 303 bytes and the rest 4 to 20003. The
            // minimum of 4 leaves room for the number.
            const u32 size = roll < 2 ? 1u << 20 : roll < 50 ? 4 + random() % 300 : 4 + random() % 20000;
            u8* payload = pipe.Begin(size);
            std::memcpy(payload, &seq, sizeof(seq));
            for (u32 b = sizeof(seq); b < size; ++b) {
                payload[b] = static_cast<u8>(seq + b);
            }
            pipe.Commit(size);
            if (random() % 8 == 0) {
                // Long enough for stage B to go to sleep now and then.
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
            }
        }
        const u32 expected = seq;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The checker is polled instead of draining the pipe, so after the last commit nothing
        // this thread does could wake stage B and hide a lost wake-up.
        while (checker.done.load(std::memory_order_acquire) != expected &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(checker.done.load(), expected) << "stage B stopped short: a lost wake-up";
        EXPECT_TRUE(pipe.Idle());
    }
    EXPECT_EQ(checker.errors.load(), 0u);
}

/// Holds stage B on its current packet until the test opens the gate from another thread a little
/// after stage A has started waiting.
class HeldPipe : public ::testing::Test {
protected:
    HeldPipe() {
        recorder.pipe = &pipe;
    }
    // Makes sure that stage A really has to wait: the gate is closed before the packet is posted,
    // so the drain finds it unconsumed. The gate must be opened by another thread, since this one
    // is blocked inside the drain. The opener is joined on return, so calls can follow each other.
    void DrainHeld(u32 reason) {
        recorder.gate_closed.store(true);
        Post(pipe, 16);
        std::jthread opener{[this] {
            std::this_thread::sleep_for(20ms);
            recorder.gate_closed.store(false);
        }};
        pipe.Drain(reason);
    }

    Recorder recorder;
    // Must stay below the recorder: members are destroyed in reverse order, so stage B has ended
    // before the recorder it writes to goes away.
    DrawPipe pipe{&Recorder::Handle, &recorder};
};

TEST_F(HeldPipe, DrainsThatWaitAreCountedByReasonAndUnknownReasonsAsTheRasterizers) {
    pipe.Drain(DrawPipe::ReasonDraw); // nothing queued: no wait, not counted
    EXPECT_EQ(pipe.drains, 0u);

    // Three waits with three kinds of reason: a number beyond the known ones, a packet opcode and
    // a named reason. Each must land in its own counter while the total counts all of them.
    DrainHeld(300);
    DrainHeld(0x3C);
    DrainHeld(DrawPipe::ReasonSubmissionEnd);
    EXPECT_EQ(pipe.drains, 3u);
    EXPECT_EQ(pipe.drains_by_reason[DrawPipe::ReasonRasterizer], 1u) << "300 counts as 261";
    EXPECT_EQ(pipe.drains_by_reason[0x3C], 1u);
    EXPECT_EQ(pipe.drains_by_reason[DrawPipe::ReasonSubmissionEnd], 1u);
    EXPECT_EQ(pipe.drains_by_reason[DrawPipe::ReasonDraw], 0u);
    EXPECT_GT(pipe.cycles_by_reason[DrawPipe::ReasonRasterizer], 0u);
    EXPECT_GT(pipe.drain_cycles, 0u);

    // A period of one second makes the rates equal the plain counts. Passing twice the waited
    // cycles as the period's length makes the waiting share exactly 50.0%.
    const std::string report = pipe.Report(1.0, pipe.drain_cycles * 2);
    EXPECT_NE(report.find("Draw pipe: 3 draws/s pipelined, 3 drains/s that waited, stage A waited 50.0%"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("  drains by reason/s: WaitRegMem=1 ("), std::string::npos) << report;
    EXPECT_NE(report.find(" submission end=1 ("), std::string::npos) << report;
    EXPECT_NE(report.find(" rasterizer=1 ("), std::string::npos) << report;
    EXPECT_EQ(pipe.drains_by_reason[DrawPipe::ReasonRasterizer], 0u) << "the report starts a new period";
    EXPECT_EQ(pipe.drains, 3u) << "totals are never reset";
}

// Packet opcodes fit in 8 bits, so the pipe's own reasons start at 256 without clashing. An opcode
// with no known name is printed as its hex number.
TEST(PipeRing, ReasonsAreNamedByOpcodeOrOwnName) {
    EXPECT_EQ(DrawPipe::ReasonName(0x3C), "WaitRegMem");
    EXPECT_EQ(DrawPipe::ReasonName(0x3F), "IndirectBuffer");
    EXPECT_EQ(DrawPipe::ReasonName(256), "ConstRam");
    EXPECT_EQ(DrawPipe::ReasonName(259), "submission end");
    EXPECT_EQ(DrawPipe::ReasonName(261), "rasterizer");
    EXPECT_EQ(DrawPipe::ReasonName(0x01), "opcode 0x01");
}

TEST_F(HeldPipe, KeepAliveEntriesAreDroppedOnlyAfterStageBPassedThem) {
    Vulkan::PipeKeepAlive keep;
    auto first = std::make_shared<int>(1);
    // The weak pointer shows when the object dies without keeping it alive.
    std::weak_ptr<int> first_watch = first;

    keep.Retire(pipe, first); // idle pipe: nothing held
    EXPECT_EQ(keep.Size(), 0u);

    recorder.gate_closed.store(true);
    Post(pipe, 16);
    // Moving the pointer in leaves the keep-alive list as the sole owner, so the weak pointer
    // expires exactly when the list lets go.
    keep.Retire(pipe, std::move(first));
    ASSERT_EQ(keep.Size(), 1u);
    EXPECT_FALSE(first_watch.expired());
    // A null pointer adds no entry, so this call shows whether retiring drops the older one too
    // early.
    keep.Retire(pipe, nullptr);
    EXPECT_EQ(keep.Size(), 1u) << "stage B has not passed the entry";
    EXPECT_FALSE(first_watch.expired());

    recorder.gate_closed.store(false);
    pipe.Drain(DrawPipe::ReasonRasterizer);
    // The pipe is idle again, so this call drops the old entry and does not hold the new object
    // either: the list ends at 0, not 1.
    keep.Retire(pipe, std::make_shared<int>(2));
    EXPECT_EQ(keep.Size(), 0u);
    EXPECT_TRUE(first_watch.expired());
}

TEST_F(HeldPipe, AForeignThreadWaitsUntilEverythingPublishedIsConsumed) {
    recorder.gate_closed.store(true);
    Post(pipe, 16);
    Post(pipe, 16);
    std::atomic<bool> waited{false};
    std::jthread guest{[&] {
        pipe.WaitConsumed();
        waited.store(true);
    }};
    // Gives the guest time to return wrongly. The gate stays closed meanwhile, so a correct wait
    // cannot finish however slow the machine is.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waited.load()) << "stage B still holds a packet";
    recorder.gate_closed.store(false);
    // Returns only when WaitConsumed has, so the count of 2 shows that it waited for both packets,
    // not just the one being held.
    guest.join();
    EXPECT_TRUE(waited.load());
    EXPECT_EQ(recorder.count.load(), 2u);
}

TEST(PipeRing, StageBWaitingForItselfReturnsAtOnce) {
    struct Self {
        static void Handle(void* context, const u8*, u32) {
            auto* self = static_cast<Self*>(context);
            // The packet being handled counts as consumed only after this handler returns, so a
            // real wait here would block stage B on itself forever.
            self->pipe->WaitConsumed();
            self->on_b = DrawPipe::OnStageB();
            self->done.store(true);
        }
        DrawPipe* pipe = nullptr;
        bool on_b = false;
        std::atomic<bool> done{false};
    } self;
    DrawPipe pipe{&Self::Handle, &self};
    self.pipe = &pipe;
    Post(pipe, 8);
    pipe.Drain(DrawPipe::ReasonRasterizer);
    // The drain has completed, so the plain on_b flag can be read here. The last check calls the
    // same static function on the test's own thread, showing that the answer depends on the
    // calling thread.
    EXPECT_TRUE(self.done.load());
    EXPECT_TRUE(self.on_b);
    EXPECT_FALSE(DrawPipe::OnStageB());
}

TEST(PipeRing, SpinTimeFromTheEnvironmentOrTheProcessorCount) {
    struct Case {
        const char* value;
        u32 cpus;
        u32 spin_us;
    };
    // With no value set, fewer than 12 processors give 50 microseconds and 12 or more give 200. A
    // set value overrides the processor count even when it is unusable: both a negative number and
    // text give 0, not the default.
    const Case cases[] = {
        {nullptr, 2, 50}, {nullptr, 11, 50}, {nullptr, 12, 200}, {"75", 2, 75}, {"-5", 32, 0}, {"x", 32, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        EXPECT_EQ(DrawPipe::SpinMicrosFor(c.value, c.cpus), c.spin_us);
    }
}

} // namespace vk_draw_pipe_test
