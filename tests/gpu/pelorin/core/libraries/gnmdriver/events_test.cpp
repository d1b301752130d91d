/*
 * Checks how GPU interrupts turn into events on kernel event queues, with each driver and kernel
 * call made through its exported NID. A test adds an event number to a queue, raises an interrupt
 * through a submitted packet or directly at the interrupt controller, then polls the queue without
 * waiting. The event number is the interrupt's own number, so 64 answers GfxEop and 3 answers
 * Compute3RelMem. The fixture remembers the queues it made and deletes them before the base
 * fixture takes down the command processor.
 */
#include "common/singleton.h"
#include "core/platform/platform.h"
#include "driver_fixture.h"
#include "gpu/pelorin/video_core/amdgpu/pm4_builder.h"

namespace GnmDriverTest {
namespace events_test {

using Libraries::Kernel::OrbisKernelEqueue;
using Libraries::Kernel::OrbisKernelEvent;
using Platform::InterruptId;

constexpr s32 BadHandle = static_cast<s32>(0x80020009);

s32 AddEqEvent(OrbisKernelEqueue eq, u64 id, void* udata) {
    return Export<s32(OrbisKernelEqueue, u64, void*)>("b0xyllnVY-I")(eq, id, udata);
}
s32 DeleteEqEvent(OrbisKernelEqueue eq, u64 id) {
    return Export<s32(OrbisKernelEqueue, u64)>("PVT+fuoS9gU")(eq, id);
}
int GetEqEventType(const OrbisKernelEvent* ev) {
    return Export<int(const OrbisKernelEvent*)>("UoYY0DWMC0U")(ev);
}

// Goes straight to the shared interrupt controller, so no packet has to be built or run; the first
// test covers the path through the command stream.
void Signal(InterruptId irq) {
    Common::Singleton<Platform::IrqController>::Instance()->Signal(irq);
}

class GpuEvents : public DriverFixture {
protected:
    ~GpuEvents() override {
        // A test may already have deleted one of these queues itself, so the answer of this second
        // deletion is not checked.
        for (const OrbisKernelEqueue eq : queues) {
            Export<s32(OrbisKernelEqueue)>("jpFjmgAC5AE")(eq);
        }
    }
    OrbisKernelEqueue NewQueue() {
        OrbisKernelEqueue eq = 0;
        EXPECT_EQ(Export<s32(OrbisKernelEqueue*, const char*)>("D0OdFMjp46I")(&eq, "gnm"), 0);
        queues.push_back(eq);
        return eq;
    }
    /// The events the queue holds triggered now (no waiting).
    std::vector<OrbisKernelEvent> Poll(OrbisKernelEqueue eq) {
        OrbisKernelEvent events[8]{};
        int out = 0;
        // A zero timeout makes the wait return at once. An empty queue then answers 0x8002003C,
        // which counts as no events and not as a failure.
        u32 timeout = 0;
        const s32 result = Export<s32(OrbisKernelEqueue, OrbisKernelEvent*, int, int*, u32*)>("fzyMKs9kim0")(
            eq, events, 8, &out, &timeout);
        EXPECT_TRUE(result == 0 || result == static_cast<s32>(0x8002003C)) << std::hex << result;
        return {events, events + (result == 0 ? out : 0)};
    }
    std::vector<OrbisKernelEqueue> queues;
};

TEST_F(GpuEvents, AnEndOfPipeInterruptFromTheCommandStreamReachesTheQueue) {
    const OrbisKernelEqueue eq = NewQueue();
    int udata = 0;
    ASSERT_EQ(AddEqEvent(eq, 64, &udata), 0);
    // Adding the event must not trigger it by itself.
    EXPECT_TRUE(Poll(eq).empty());

    AmdGpu::TestSupport::Pm4Builder dcb;
    // The packet writes no data and just raises the interrupt, so the address and value can be
    // zero.
    dcb.EventWriteEop(0, AmdGpu::DataSelect::None, AmdGpu::InterruptSelect::IrqOnly, 0);
    const u32* addrs[] = {dcb.Span().data()};
    // Sizes are passed in bytes, not dwords.
    u32 sizes[] = {static_cast<u32>(dcb.Span().size_bytes())};
    ASSERT_EQ(Submit(1, addrs, sizes), 0);
    // Submitting only queues the work. The fixture has no GPU thread, so the interrupt is raised
    // inside this call and the poll below cannot race with it.
    RunGpu();

    const auto events = Poll(eq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ident, 64u);
    // 0xFFF2 is -14 in sixteen bits; the cast keeps sign extension out of the comparison.
    EXPECT_EQ(static_cast<u16>(events[0].filter), 0xFFF2);
    EXPECT_EQ(events[0].data, 64u);
    EXPECT_EQ(events[0].udata, &udata);
    EXPECT_EQ(GetEqEventType(&events[0]), 64);
}

TEST_F(GpuEvents, EachEventAnswersItsOwnInterruptAndOnlyTheGpuOnes) {
    const OrbisKernelEqueue eq = NewQueue();
    ASSERT_EQ(AddEqEvent(eq, 3, nullptr), 0);
    ASSERT_EQ(AddEqEvent(eq, 8, nullptr), 0);
    // Neither this interrupt nor GfxEop has an event on the queue, so both must pass it by.
    Signal(InterruptId::Compute4RelMem);
    Signal(InterruptId::GfxEop);
    Signal(InterruptId::GfxFlip); // number 8 is no GPU event: never delivered
    EXPECT_TRUE(Poll(eq).empty());
    Signal(InterruptId::Compute3RelMem);
    const auto events = Poll(eq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ident, 3u);
    EXPECT_EQ(events[0].data, 3u);
}

TEST_F(GpuEvents, DeletionStopsDeliveryAndTwoQueuesBothHearOneInterrupt) {
    const OrbisKernelEqueue first = NewQueue();
    const OrbisKernelEqueue second = NewQueue();
    ASSERT_EQ(AddEqEvent(first, 64, nullptr), 0);
    ASSERT_EQ(AddEqEvent(second, 64, nullptr), 0);
    ASSERT_EQ(AddEqEvent(second, 64, nullptr), 0) << "adding again keeps the one handler";
    Signal(InterruptId::GfxEop);
    // Each queue gets its own event from the one signal, and the queue that added the event twice
    // still gets one.
    EXPECT_EQ(Poll(first).size(), 1u);
    EXPECT_EQ(Poll(second).size(), 1u);

    EXPECT_EQ(DeleteEqEvent(first, 64), 0);
    // Deleting a valid number that was never added to this queue counts as success.
    EXPECT_EQ(DeleteEqEvent(first, 5), 0) << "never added";
    Signal(InterruptId::GfxEop);
    EXPECT_TRUE(Poll(first).empty());
    EXPECT_EQ(Poll(second).size(), 1u);
    EXPECT_EQ(DeleteEqEvent(second, 64), 0);
    Signal(InterruptId::GfxEop);
    EXPECT_TRUE(Poll(second).empty());
}

// Number 64 is the last one accepted. An unknown handle and a number that is too high give
// different error codes, for adding and deleting alike.
TEST_F(GpuEvents, UnknownQueuesAndNumbersPastTheLastInterruptAreRefused) {
    EXPECT_EQ(AddEqEvent(0x7FFF'FFFF, 64, nullptr), BadHandle);
    EXPECT_EQ(DeleteEqEvent(0x7FFF'FFFF, 64), BadHandle);
    const OrbisKernelEqueue eq = NewQueue();
    EXPECT_EQ(AddEqEvent(eq, 65, nullptr), static_cast<s32>(0x80020016));
    EXPECT_EQ(DeleteEqEvent(eq, 65), static_cast<s32>(0x80020016));
    EXPECT_FALSE(Libraries::Kernel::GetEqueue(eq)->EventExists(65, OrbisKernelEvent::GraphicsCore))
        << "the queue was not touched";
}

TEST_F(GpuEvents, AQueueDeletedWithItsEventStillAddedIsNeverDeliveredTo) {
    const OrbisKernelEqueue gone = NewQueue();
    ASSERT_EQ(AddEqEvent(gone, 64, nullptr), 0);
    // A weak pointer lets the test watch the queue's lifetime without prolonging it.
    std::weak_ptr<Libraries::Kernel::EqueueInternal> gone_queue = Libraries::Kernel::GetEqueue(gone);
    ASSERT_EQ(Export<s32(OrbisKernelEqueue)>("jpFjmgAC5AE")(gone), 0);
    EXPECT_TRUE(gone_queue.expired()) << "nothing keeps the deleted queue alive";
    // The new queue has added nothing yet, so an event here could come only from the deleted
    // queue's registration.
    const OrbisKernelEqueue fresh = NewQueue();
    Signal(InterruptId::GfxEop);
    EXPECT_TRUE(Poll(fresh).empty());
    ASSERT_EQ(AddEqEvent(fresh, 64, nullptr), 0);
    Signal(InterruptId::GfxEop);
    EXPECT_EQ(Poll(fresh).size(), 1u);
}

} // namespace events_test
} // namespace GnmDriverTest
