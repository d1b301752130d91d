// The "EMH:np" dispatcher on a clock the test moves: due order, priorities, submission order,
// throwing jobs, jobs queuing jobs and a thread start that fails. The thread lives for the
// process, so the failed start comes first.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emh/emh_internal.h"

namespace emh_dispatcher_test {

using KqEmh::Prio;

std::atomic<int64_t> g_fake_ns{1'000'000'000'000};

KqEmh::Detail::Clock::time_point FakeNow() {
    return KqEmh::Detail::Clock::time_point{std::chrono::nanoseconds{g_fake_ns.load()}};
}

void Advance(int64_t ms) {
    g_fake_ns += ms * 1'000'000;
    KqEmh::Detail::WakeDispatcher();
}

int32_t FailingSpawn(GuestThread**, void* (*)(void*), void*, uint64_t, const char*) {
    return 12;
}

// What the jobs did, in the order they did it.
class Journal {
public:
    void Add(const std::string& entry) {
        std::scoped_lock lock{mu_};
        entries_.push_back(entry);
        threads_.push_back(std::this_thread::get_id());
        cv_.notify_all();
    }
    // Waits (at most 10 s) until `count` entries are there; returns them.
    std::vector<std::string> WaitFor(std::size_t count) {
        std::unique_lock lock{mu_};
        cv_.wait_for(lock, std::chrono::seconds{10}, [&] { return entries_.size() >= count; });
        return entries_;
    }
    std::vector<std::thread::id> Threads() {
        std::scoped_lock lock{mu_};
        return threads_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> entries_;
    std::vector<std::thread::id> threads_;
};

// Holds the dispatcher inside a job until released, so that what is queued meanwhile is ordered
// by the queue alone.
class Hold {
public:
    void Start(Journal& journal) {
        KqEmh::DispatchAfter(0, Prio::Context, [this, &journal] {
            journal.Add("held");
            std::unique_lock lock{mu_};
            cv_.wait(lock, [&] { return released_; });
        });
        journal.WaitFor(1);
    }
    void Release() {
        std::scoped_lock lock{mu_};
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

class EmhDispatcher : public testing::Test {
protected:
    static void SetUpTestSuite() { KqEmh::Detail::SetClock(FakeNow); }
};

TEST_F(EmhDispatcher, AFailedStartIsReportedPerCallAndTheJobsRunOnceAStartSucceeds) {
    Journal journal;
    KqEmh::Detail::SetSpawn(FailingSpawn);
    testing::internal::CaptureStdout();
    KqEmh::DispatchAfter(0, Prio::Request, [&] { journal.Add("first"); });
    KqEmh::DispatchAfter(0, Prio::Request, [&] { journal.Add("second"); });
    const std::string line = "EMH: dispatcher: the NP thread did not start; online callbacks will not arrive\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line + line);

    KqEmh::Detail::SetSpawn(nullptr);
    testing::internal::CaptureStdout();
    KqEmh::DispatchAfter(0, Prio::Request, [&] { journal.Add("third"); });
    EXPECT_EQ(journal.WaitFor(3), (std::vector<std::string>{"first", "second", "third"}));
    // A guest-model thread of the runtime, by its name and stack.
    const std::string started = testing::internal::GetCapturedStdout();
    EXPECT_THAT(started, testing::HasSubstr("guest thread 'EMH:np' created (stack=1048576"));
    EXPECT_THAT(started, testing::Not(testing::HasSubstr("did not start")));
    for (const std::thread::id id : journal.Threads()) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, journal.Threads().front());
    }
}

TEST_F(EmhDispatcher, JobsRunByDueTimeThenPriorityThenSubmission) {
    Journal journal;
    Hold hold;
    hold.Start(journal);
    KqEmh::DispatchAfter(5000, Prio::Context, [&] { journal.Add("late"); });
    KqEmh::DispatchAfter(0, Prio::RoomEvent, [&] { journal.Add("room"); });
    KqEmh::DispatchAfter(0, Prio::Context, [&] { journal.Add("context 1"); });
    KqEmh::DispatchAfter(-7, Prio::Signaling, [&] { journal.Add("signaling, negative delay"); });
    KqEmh::DispatchAfter(0, Prio::Context, [&] { journal.Add("context 2"); });
    KqEmh::DispatchAfter(0, Prio::Request, [&] { journal.Add("request"); });
    hold.Release();
    EXPECT_EQ(journal.WaitFor(6), (std::vector<std::string>{"held", "context 1", "context 2", "request",
                                                            "signaling, negative delay", "room"}));

    // One millisecond short of the late job: a job due now runs and the late one still waits.
    Advance(4999);
    KqEmh::DispatchAfter(0, Prio::RoomEvent, [&] { journal.Add("sentinel"); });
    EXPECT_EQ(journal.WaitFor(7).back(), "sentinel");
    Advance(1);
    EXPECT_EQ(journal.WaitFor(8).back(), "late");

    // Delay 0 at different instants: submission order, whatever the priority.
    Hold again;
    again.Start(journal);
    KqEmh::DispatchAfter(0, Prio::RoomEvent, [&] { journal.Add("room first"); });
    Advance(1);
    KqEmh::DispatchAfter(0, Prio::Context, [&] { journal.Add("context after"); });
    again.Release();
    const std::vector<std::string> all = journal.WaitFor(11);
    EXPECT_EQ(std::vector<std::string>(all.begin() + 9, all.end()),
              (std::vector<std::string>{"room first", "context after"}));
}

TEST_F(EmhDispatcher, AThrowingJobIsReportedAndTheNextOneRuns) {
    Journal journal;
    testing::internal::CaptureStdout();
    KqEmh::DispatchAfter(0, Prio::Request, [] { throw std::runtime_error("room table gone"); });
    KqEmh::DispatchAfter(0, Prio::Request, [] { throw 42; });
    KqEmh::DispatchAfter(0, Prio::Request, [&] { journal.Add("after"); });
    EXPECT_EQ(journal.WaitFor(1), std::vector<std::string>{"after"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "EMH: dispatcher: room table gone\nEMH: dispatcher: unknown exception\n");
}

TEST_F(EmhDispatcher, AJobQueuedByAJobRunsAfterItReturns) {
    Journal journal;
    KqEmh::DispatchAfter(0, Prio::Request, [&] {
        KqEmh::DispatchAfter(0, Prio::Context, [&] { journal.Add("queued by the job"); });
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        journal.Add("job returns");
    });
    EXPECT_EQ(journal.WaitFor(2), (std::vector<std::string>{"job returns", "queued by the job"}));
}

TEST_F(EmhDispatcher, TheMillisecondClockFollowsTheSeam) {
    const int64_t before = KqEmh::NowMs();
    Advance(250);
    EXPECT_EQ(KqEmh::NowMs(), before + 250);
}

} // namespace emh_dispatcher_test
