// End-of-pipe fences with KQ_ASYNC_FENCES=1 (set for this test's process): written by the host
// copy pool after the copies queued before them, unless bit 18 of the toggle mask is set.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/platform.h"
#include "liverpool_fixture.h"
#include "shim/dellmast_copy.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace AmdGpu {
namespace async_fences_test {

using TestSupport::Pm4Builder;

class AsyncFences : public TestSupport::LiverpoolFixture {
protected:
    AsyncFences() {
        // Each interrupt notes the two fence words as they stand when it is raised.
        Common::Singleton<Platform::IrqController>::Instance()->Register(
            Platform::InterruptId::GfxEop,
            [this](Platform::InterruptId) {
                Note(fmt::format("eop {} {}", std::atomic_ref<u64>{scratch[0]}.load(),
                                 std::atomic_ref<u64>{scratch[1]}.load()));
            },
            this);
        BindRasterizer();
    }
    ~AsyncFences() override {
        KqCopy::WaitAsync();
        Common::Singleton<Platform::IrqController>::Instance()->Unregister(Platform::InterruptId::GfxEop, this);
        runtime_disabled_optimizations.fetch_and(~ToggleBit(OptAsyncFences));
    }

    void Note(std::string event) {
        std::scoped_lock lock{mutex};
        events.push_back(std::move(event));
    }
    std::vector<std::string> Events() {
        std::scoped_lock lock{mutex};
        return events;
    }

    /// A copy in flight on the pool: it ends when `release` is set.
    void StartCopy(std::shared_future<void> release) {
        KqCopy::Async([this, release] {
            release.wait();
            Note("copy");
        });
    }

    /// Two fences, each writing its own word and raising the interrupt.
    bool RunTwoFences() {
        Pm4Builder dcb;
        dcb.EventWriteEop(Scratch(0), DataSelect::Data32Low, InterruptSelect::IrqWhenWriteConfirm, 1)
            .EventWriteEop(Scratch(1), DataSelect::Data32Low, InterruptSelect::IrqWhenWriteConfirm, 2);
        return Run(dcb);
    }

    std::mutex mutex;
    std::vector<std::string> events;
};

TEST_F(AsyncFences, FencesLandAfterTheCopiesInFlightInTheirOrder) {
    ASSERT_TRUE(KqCopy::Enabled());
    std::promise<void> release;
    StartCopy(release.get_future().share());
    ASSERT_TRUE(RunTwoFences());
    EXPECT_EQ(Events(), std::vector<std::string>{}) << "nothing before the copy ends";
    EXPECT_EQ(std::atomic_ref<u64>{scratch[0]}.load(), 0u);
    EXPECT_EQ(std::atomic_ref<u64>{scratch[1]}.load(), 0u);

    release.set_value();
    KqCopy::WaitAsync();
    EXPECT_EQ(Events(), (std::vector<std::string>{"copy", "eop 1 0", "eop 1 2"}));
}

TEST_F(AsyncFences, WithTheToggleSetFencesLandAtOnce) {
    ASSERT_TRUE(KqCopy::Enabled());
    runtime_disabled_optimizations.fetch_or(ToggleBit(OptAsyncFences));
    std::promise<void> release;
    StartCopy(release.get_future().share());
    ASSERT_TRUE(RunTwoFences());
    EXPECT_EQ(Events(), (std::vector<std::string>{"eop 1 0", "eop 1 2"})) << "the copy is still running";

    release.set_value();
    KqCopy::WaitAsync();
    EXPECT_EQ(Events(), (std::vector<std::string>{"eop 1 0", "eop 1 2", "copy"}));
}

} // namespace async_fences_test
} // namespace AmdGpu
