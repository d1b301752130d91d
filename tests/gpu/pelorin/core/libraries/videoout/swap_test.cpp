// The swap thread "kq:Present": the presenter's jobs run there in order, flips go on while it is
// busy, and the jobs asked for only when it is idle are dropped while it is not.
#include <condition_variable>
#include <mutex>
#include <string>

#include "common/thread.h"
#include "videoout_fixture.h"

namespace VideoOutTest {
namespace {

// Parks the thread that presents a game frame inside the observer until Release, so a test can
// keep the swap thread busy as long as it needs. `held` starts true: the first such present
// blocks, and once Release has cleared it later ones pass straight through.
class SwapThread : public VideoOutFixture {
protected:
    SwapThread() {
        Start([this](const Call& call) {
            if (call.kind != Call::Kind::Present || !call.game_frame) {
                return;
            }
            std::unique_lock lock{mutex};
            threads.push_back(Common::GetCurrentThreadName());
            ++presents;
            cv.notify_all();
            // The wait gives up the mutex, so WaitForPresents can see the new count and Release
            // can clear `held` while this thread is parked.
            cv.wait(lock, [this] { return !held; });
        });
        OpenWithBuffers(2);
    }
    ~SwapThread() override {
        // Release comes first, or a parked present would never return. Stop runs here because the
        // observer uses the members below, which are gone by the time the base destructor runs.
        Release();
        Stop();
    }
    void Release() {
        std::scoped_lock lock{mutex};
        held = false;
        cv.notify_all();
    }
    bool WaitForPresents(u32 count) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, std::chrono::seconds{30}, [&] { return presents >= count; });
    }
    size_t CountFrom(size_t first, Call::Kind kind) {
        const std::vector<Call> calls = presenter.Calls();
        size_t n = 0;
        for (size_t i = first; i < calls.size(); ++i) {
            n += calls[i].kind == kind ? 1 : 0;
        }
        return n;
    }

    std::mutex mutex;
    std::condition_variable cv;
    bool held = true;
    u32 presents = 0;
    std::vector<std::string> threads;
};

TEST_F(SwapThread, FlipsGoOnWhileItPresentsAndIdleJobsAreDroppedWhileItIsBusy) {
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 1, true));
    ASSERT_TRUE(WaitForPresents(1)) << "the first flip never reached the presenter";
    ASSERT_TRUE(driver->SubmitFlip(port, 1, 2, true));
    ASSERT_TRUE(WaitForFlips(2)) << "the present thread flips while the swap thread presents";

    // The swap thread is still parked in the first present, so both requests below reach it while
    // it is busy.
    const size_t mark = presenter.Calls().size();
    driver->DrawBlankFrame();
    driver->DrawLastFrame();
    Release();
    ASSERT_TRUE(WaitForPresents(2)) << "a flip's job is never dropped";
    EXPECT_EQ(CountFrom(mark, Call::Kind::PrepareBlankFrame), 0u);
    EXPECT_EQ(CountFrom(mark, Call::Kind::PrepareLastFrame), 0u);

    // Idle: the last frame is presented again, as a reused game frame.
    ASSERT_TRUE(WaitFor([&] {
        // Asked again on each poll, because a request made before the swap thread falls idle is
        // dropped.
        driver->DrawLastFrame();
        return CountFrom(mark, Call::Kind::PrepareLastFrame) > 0;
    }));
    ASSERT_TRUE(WaitForPresents(3));
    const std::vector<Call> calls = presenter.Calls();
    const auto last = std::find_if(calls.rbegin(), calls.rend(), [](const Call& c) { return c.kind == Call::Kind::Present; });
    ASSERT_NE(last, calls.rend());
    EXPECT_TRUE(last->flag) << "is_reusing_frame";
    EXPECT_EQ(last->address, addresses[1]);
    // A further present may still append a name, so the list is read under the observer's mutex.
    std::scoped_lock lock{mutex};
    for (const std::string& name : threads) {
        EXPECT_EQ(name, "kq:Present");
    }
}

} // namespace
} // namespace VideoOutTest
