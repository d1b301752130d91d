#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/platform/platform.h"
#include "liverpool_fixture.h"

namespace AmdGpu {
namespace gpu_thread_test {

using TestSupport::Pm4Builder;
using Op = PM4ItOpcode;
using Platform::InterruptId;

/// Counts GPU-idle interrupts and lets a test wait for the next ones.
class IdleWatch {
public:
    IdleWatch() {
        irq()->Register(
            InterruptId::GpuIdle,
            [this](InterruptId) {
                std::scoped_lock lock{mutex};
                ++count;
                cv.notify_all();
            },
            this);
    }
    ~IdleWatch() { irq()->Unregister(InterruptId::GpuIdle, this); }
    u32 Count() {
        std::scoped_lock lock{mutex};
        return count;
    }
    void WaitFor(u32 n) {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return count >= n; });
    }

private:
    static Platform::IrqController* irq() { return Common::Singleton<Platform::IrqController>::Instance(); }
    std::mutex mutex;
    std::condition_variable cv;
    u32 count = 0;
};

/// A video-out port double: 16 labels in guest memory and the driver's label lock.
class FakeVoPort final : public VoPortLabels {
public:
    explicit FakeVoPort(u64* labels_) : labels{labels_} {}
    VAddr LabelsAddress() const override { return reinterpret_cast<VAddr>(labels); }
    void WaitVoLabel(const std::function<bool()>& done) override {
        std::unique_lock lock{mutex};
        ++waits;
        cv.wait(lock, done);
    }
    void Wake() override {
        std::scoped_lock lock{mutex};
        cv.notify_all();
    }
    /// What the driver does when a flip completes: resets a label and notifies.
    void SetLabel(u32 index, u64 value) {
        std::scoped_lock lock{mutex};
        std::atomic_ref<u64>{labels[index]}.store(value, std::memory_order_release);
        cv.notify_all();
    }
    std::atomic<u32> waits{0};

private:
    u64* labels;
    std::mutex mutex;
    std::condition_variable cv;
};

class GpuThread : public TestSupport::LiverpoolFixture {
protected:
    GpuThread() {
        gpu.reset(); // the fixture's thread-less one
        gpu = std::make_unique<Liverpool>();
    }
    void WaitIdle() {
        while (!gpu->IsGpuIdle()) {
            std::this_thread::yield();
        }
    }
    IdleWatch idle;
};

TEST_F(GpuThread, ASubmissionFromAGuestThreadRunsOnTheNamedGpuThread) {
    BindRasterizer();
    Pm4Builder dcb;
    dcb.DrawIndexAuto(3).WriteData(Scratch(0), {42}).DrawIndexAuto(4);
    std::thread guest([&] { Submit(dcb); });
    guest.join();
    idle.WaitFor(1);
    EXPECT_TRUE(gpu->IsGpuIdle());
    ASSERT_EQ(raster.thread_names.size(), 2u);
    EXPECT_EQ(raster.thread_names[0], "Pelorin:GpuCommandProcessor"); // the full name, not the kernel's 15 bytes
    EXPECT_EQ(scratch[0], 42u);
    EXPECT_NE(gpu->GetGpuCommandProcessorThread(), std::this_thread::get_id());
    EXPECT_NE(gpu->GetGpuCommandProcessorThreadId(), 0u);
}

TEST_F(GpuThread, IdleFollowsEveryPassAndSubmitDoneFlushesEvenWithoutWork) {
    BindRasterizer();
    scratch[0] = 0;
    Pm4Builder dcb;
    dcb.WaitRegMem(Scratch(0), 3, 1).DrawIndexAuto(1);
    Submit(dcb);
    EXPECT_FALSE(gpu->IsGpuIdle()); // the task waits
    EXPECT_EQ(idle.Count(), 0u);
    Store(0, 1); // the GPU thread polls it meanwhile
    idle.WaitFor(1);
    EXPECT_TRUE(gpu->IsGpuIdle());

    gpu->SubmitDone();
    idle.WaitFor(2);
    const auto calls = raster.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "OnSubmit"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Flush"), 1);
}

TEST_F(GpuThread, APostedCommandRunsWhileATaskWaits) {
    BindRasterizer();
    scratch[0] = 0;
    Pm4Builder dcb;
    dcb.WaitRegMem(Scratch(0), 3, 1).DrawIndexAuto(1);
    Submit(dcb);
    std::thread::id ran_on;
    gpu->SendCommand<true>([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, gpu->GetGpuCommandProcessorThread());
    EXPECT_TRUE(raster.Calls("Draw").empty()); // the waiting task has not gone on
    Store(0, 1);
    idle.WaitFor(1);
    EXPECT_EQ(raster.Calls("Draw").size(), 1u);
}

TEST_F(GpuThread, ALabelWaitRunsTheFlipPostedToTheSameThread) {
    // The driver posts the flip that resets the label to the GPU thread; a label wait that only
    // slept on the port would never see it.
    BindRasterizer();
    FakeVoPort port{&scratch[16]};
    gpu->SetVoPort(&port);
    scratch[16 + 3] = 1;
    Pm4Builder dcb;
    dcb.WaitRegMem(Scratch(16 + 3), 3, 0).DrawIndexAuto(1);
    Submit(dcb);
    while (port.waits.load() == 0) { // until the GPU thread sits in the label wait
        std::this_thread::yield();
    }
    gpu->SendCommand<false>([&] { port.SetLabel(3, 0); });
    idle.WaitFor(1);
    EXPECT_EQ(raster.Calls("Draw").size(), 1u);
    gpu.reset(); // before the port goes away
}

TEST_F(GpuThread, WaitingTasksLetTheThreadSleep) {
    // Nothing will ever satisfy this wait while the test watches: a spinning thread polls the
    // label millions of times, a sleeping one at most once per short sleep.
    BindRasterizer();
    scratch[0] = 0;
    Pm4Builder dcb;
    dcb.WaitRegMem(Scratch(0), 3, 1);
    Submit(dcb);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const u64 before = memory.Reads();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const u64 polls = memory.Reads() - before;
    EXPECT_LT(polls, 1000u);
    // A new submission is still served. The pass that ends the wait may go idle before the
    // submission arrives, so wait for the draw itself.
    Pm4Builder other;
    other.DrawIndexAuto(1);
    Store(0, 1);
    Submit(other);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (raster.Calls("Draw").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(raster.Calls("Draw").size(), 1u);
}

TEST_F(GpuThread, ASemaphoreSignalledByAComputeQueueReleasesTheGraphicsQueue) {
    BindRasterizer();
    u32* read_ptr = reinterpret_cast<u32*>(&scratch[10]);
    AscQueueInfo ring{};
    ring.read_addr = read_ptr;
    ring.ring_size_dw = 1024;
    gpu->SendCommand<true>([&] { ASSERT_EQ(gpu->AscQueues().insert(ring).index, 0u); });
    scratch[0] = 0;
    Pm4Builder gfx;
    gfx.MemSemaphore(Scratch(0), false).DrawIndexAuto(1);
    Pm4Builder compute;
    compute.MemSemaphore(Scratch(0), true);
    Submit(gfx);
    gpu->SubmitAsc(1, Guest(compute.Span()));
    idle.WaitFor(1);
    WaitIdle();
    EXPECT_EQ(raster.Calls("Draw").size(), 1u);
    EXPECT_EQ(scratch[0], 0u);                       // signalled once, taken once
    EXPECT_EQ(*read_ptr, compute.Size());            // the ring's read pointer moved past the batch
}

TEST(GpuQueues, ComputeQueueIndicesOutsideTheRingsStop) {
    Liverpool gpu{Liverpool::Options{.start_thread = false}};
    const std::vector<u32> nop{PM4Type3Raw(PM4ItOpcode::Nop, 1), 0};
    EXPECT_EXIT(gpu.SubmitAsc(0, nop), ::testing::ExitedWithCode(23), "Invalid virtual ASC queue index");
    EXPECT_EXIT(gpu.SubmitAsc(57, nop), ::testing::ExitedWithCode(23), "Invalid virtual ASC queue index");
}

} // namespace gpu_thread_test
} // namespace AmdGpu
