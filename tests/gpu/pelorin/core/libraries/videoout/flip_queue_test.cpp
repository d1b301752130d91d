// The flip queue with the present step on the present thread (KQ_PRESENT_THREAD=0), so a
// presenter call can hold the present thread, or see the vblank count at the moment of a flip.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "videoout_fixture.h"

namespace VideoOutTest {
namespace flip_queue_test {

// Checks how many flips the driver keeps pending, what a flip does to events, labels and counters,
// and on which vblanks flips fall. The tests pass Start a callback that sees presenter calls, and
// either block the present thread there or record what passes. Blocking goes through `held`: the
// callback waits on hold_cv until Release clears the flag, with hold_mutex guarding both the flag
// and presents_entered. Start comes before OpenWithBuffers, and WaitForFlips takes the running
// total of flips in the test, not a number of further ones.
class FlipQueue : public VideoOutFixture {
protected:
    // The order matters: a present thread parked in the callback has to be let go before Stop.
    // Stopping here, and not in the base class, ends the callbacks while the mutex and condition
    // variable they use still exist, since members of this class are destroyed before the base
    // destructor runs.
    ~FlipQueue() override {
        Release();
        Stop();
    }
    /// Blocks every Present on the present thread while `held`.
    void StartHeld() {
        Start([this](const Call& call) {
            if (call.kind != Call::Kind::Present) {
                return;
            }
            std::unique_lock lock{hold_mutex};
            ++presents_entered;
            hold_cv.notify_all();
            // The predicate makes Release permanent: once `held` is false, later Presents pass
            // straight through, and a Present that arrives after the notification is not stranded.
            hold_cv.wait(lock, [this] { return !held; });
        });
    }
    void Release() {
        std::scoped_lock lock{hold_mutex};
        held = false;
        hold_cv.notify_all();
    }
    std::mutex hold_mutex;
    std::condition_variable hold_cv;
    bool held = true;
    u32 presents_entered = 0;
};

// The limit is counted with the present thread stuck, so nothing completes while the queue fills:
// one flip, then 16 more, make the 17 admitted. The refused one leaves no trace, and the blank one
// brings the pending count to 18.
TEST_F(FlipQueue, SeventeenFlipsArePendingAtMostButABlankFlipIsAlwaysAdmitted) {
    StartHeld();
    OpenWithBuffers(16);
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 0));
    {
        std::unique_lock lock{hold_mutex};
        ASSERT_TRUE(hold_cv.wait_for(lock, std::chrono::seconds{30}, [this] { return presents_entered == 1; }))
            << "the present thread never reached the first flip";
    }
    for (s32 i = 1; i < 17; ++i) {
        // There are 16 buffers, so flip argument 16 wraps round to buffer 0; a buffer may be
        // queued more than once.
        EXPECT_TRUE(driver->SubmitFlip(port, i % 16, i)) << "flip " << i + 1;
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(driver->SubmitFlip(port, 1, 99)) << "the eighteenth";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Flip queue is full"), std::string::npos);
    EXPECT_TRUE(driver->SubmitFlip(port, -1, 100)) << "a blank flip";
    EXPECT_EQ(port->GetFlipStatus().flip_pending_num, 18);
    Release();
    ASSERT_TRUE(WaitForFlips(18));
    const FlipStatus status = port->GetFlipStatus();
    EXPECT_EQ(status.flip_pending_num, 0);
    // Argument 100 belongs to the blank flip submitted last, so it also ran last; the refused
    // flip's 99 never shows up.
    EXPECT_EQ(status.flip_arg, 100);
    EXPECT_EQ(status.current_buffer, -1);
}

TEST_F(FlipQueue, FlipsRaiseEventsAndFreeTheBufferThatLeavesTheScreen) {
    Start();
    OpenWithBuffers(2);
    EventQueue events;
    events.Add(FlipEventIdent);
    port->AddEventQueue(FlipEventIdent, events.handle);
    Vulkan::FrameCapture::ResetForTests();
    // The counter is global to the process and other tests add to it, so only the difference is
    // checked at the end.
    const u64 flips_before = kqgpu_flips.load();

    // Set by hand, as these flips do not come from a command stream that would write the label
    // first.
    port->SetLabel(0, 1);
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 0x1234));
    const Libraries::Kernel::OrbisKernelEvent event = events.Wait();
    EXPECT_EQ(event.ident, FlipEventIdent);
    EXPECT_EQ(event.filter, Libraries::Kernel::OrbisKernelEvent::Filter::VideoOut);
    EXPECT_EQ(event.data >> 16, 0x1234u) << "the flip argument above the count and time stamp";
    ASSERT_TRUE(WaitForFlips(1));
    EXPECT_EQ(port->Label(0), 1u) << "on screen";
    EXPECT_EQ(Vulkan::FrameCapture::last_presented.load(), addresses[0]);

    // A label is freed last in a flip, after the flip status: waited for itself.
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 2));
    EXPECT_TRUE(WaitFor([&] { return port->Label(0) == 0; })) << "flipped again: cleared as the previous buffer";
    ASSERT_TRUE(WaitForFlips(2));

    port->SetLabel(0, 1);
    port->SetLabel(1, 1);
    ASSERT_TRUE(driver->SubmitFlip(port, 1, 3));
    EXPECT_TRUE(WaitFor([&] { return port->Label(0) == 0; }));
    EXPECT_EQ(port->Label(1), 1u);

    ASSERT_TRUE(driver->SubmitFlip(port, -1, 4));
    EXPECT_TRUE(WaitFor([&] { return port->Label(1) == 0; })) << "a blank flip frees the buffer it replaces";
    ASSERT_TRUE(WaitForFlips(4));
    EXPECT_EQ(port->GetFlipStatus().current_buffer, -1);
    EXPECT_EQ(Vulkan::FrameCapture::last_presented.load(), 0u) << "a blank flip shows no buffer";
    EXPECT_EQ(kqgpu_flips.load() - flips_before, 4u);

    // The game frames that reached the presenter (blank frames the present thread draws while
    // the port is closed aside): three of the buffers, then the blank one.
    std::vector<std::pair<Call::Kind, VAddr>> seen;
    for (const Call& call : presenter.Calls()) {
        if ((call.kind == Call::Kind::Present && call.game_frame) ||
            (call.kind == Call::Kind::PrepareBlankFrame && !call.flag)) {
            seen.emplace_back(call.kind, call.address);
        }
    }
    // Five entries for four flips: the blank flip adds two, its preparation and then its Present
    // with address 0.
    EXPECT_EQ(seen, (std::vector<std::pair<Call::Kind, VAddr>>{{Call::Kind::Present, addresses[0]},
                                                                {Call::Kind::Present, addresses[0]},
                                                                {Call::Kind::Present, addresses[1]},
                                                                {Call::Kind::PrepareBlankFrame, 0},
                                                                {Call::Kind::Present, 0}}));
}

TEST_F(FlipQueue, WithFlipRateOneFlipsHappenOnlyOnEvenVblanks) {
    std::mutex mutex;
    std::vector<u64> vblanks; // the vblank count at each flip
    std::vector<std::string> threads;
    // Declared after the locals the callback captures by reference, so it is destroyed before them
    // and the driver stops while they are still alive. The lock taken further down is declared
    // later still and is released first, so a late callback cannot block the stop.
    const auto stop = StopAtScopeEnd();
    Start([&](const Call& call) {
        if (call.kind == Call::Kind::Present && call.game_frame) {
            const u64 count = port->GetVblankStatus().count;
            std::scoped_lock lock{mutex};
            vblanks.push_back(count);
            threads.push_back(Common::GetCurrentThreadName());
        }
    });
    OpenWithBuffers(4);
    port->flip_rate = 1;
    for (s32 i = 0; i < 6; ++i) {
        ASSERT_TRUE(driver->SubmitFlip(port, i % 4, i, true));
    }
    ASSERT_TRUE(WaitForFlips(6));
    std::scoped_lock lock{mutex};
    // Must end the test on a mismatch, because front() on an empty vector is undefined.
    ASSERT_EQ(vblanks.size(), 6u);
    EXPECT_EQ(threads.front(), "Pelorin:PresentThread") << "the full name, past the host's 15 characters";
    for (size_t i = 0; i < vblanks.size(); ++i) {
        EXPECT_EQ(vblanks[i] % 2, 0u) << "flip " << i << " at vblank " << vblanks[i];
        // Evenness alone would let two flips share a vblank: counts 10, 12, 14 pass, while 10, 10
        // are both even and fail only here.
        if (i > 0) {
            EXPECT_GE(vblanks[i], vblanks[i - 1] + 2) << "one request per two vblanks";
        }
    }
}

} // namespace flip_queue_test
} // namespace VideoOutTest
