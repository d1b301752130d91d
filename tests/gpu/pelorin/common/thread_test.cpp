#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "common/recursive_lock.h"
#include "common/spin_lock.h"
#include "common/thread.h"

namespace thread_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(Thread, LongNamesAreCutForTheKernelButReadBackWhole) {
    std::thread t([] {
        pthread_setname_np(pthread_self(), "worker");
        EXPECT_EQ(Common::GetCurrentThreadName(), "worker"); // the kernel's name until set
        const char* name = "Pelorin:GpuCommandProcessor";
        Common::SetCurrentThreadName(name);
        EXPECT_EQ(Common::GetCurrentThreadName(), name);
        char kernel[32] = {};
        ASSERT_EQ(pthread_getname_np(pthread_self(), kernel, sizeof(kernel)), 0);
        EXPECT_STREQ(kernel, "Pelorin:GpuComm");
        // A cut never splits a UTF-8 sequence: 14 ASCII bytes then a 2-byte letter.
        Common::SetCurrentThreadName("abcdefghijklmn\xC3\xA9z");
        ASSERT_EQ(pthread_getname_np(pthread_self(), kernel, sizeof(kernel)), 0);
        EXPECT_STREQ(kernel, "abcdefghijklmn");
        EXPECT_EQ(Common::GetCurrentThreadName(), "abcdefghijklmn\xC3\xA9z");
    });
    t.join();
}

TEST(Thread, PreciseSleepNeverReturnsEarly) {
    for (auto wait : {0us, 200us, 700us, 3000us}) {
        const auto deadline = Clock::now() + wait;
        const auto returned = Common::PreciseSleepUntil(deadline);
        EXPECT_GE(returned, deadline);
        EXPECT_GE(Clock::now(), deadline);
    }
}

TEST(Thread, AccurateTimerMakesUpAShortFrame) {
    // A generous interval, so that a loaded machine cannot stretch the frame past it.
    Common::AccurateTimer timer{250ms};
    timer.Start(); // nothing owed yet: no wait
    std::this_thread::sleep_for(10ms);
    timer.End();
    // What is owed is the interval less the frame's real length (at least 10 ms).
    const auto owed = timer.GetTotalWait();
    EXPECT_LE(owed, 240ms);
    EXPECT_GT(owed, 0us);
    const auto before = Clock::now();
    timer.Start();
    EXPECT_GE(Clock::now() - before, owed);
    EXPECT_LE(timer.GetTotalWait(), 0ns); // paid off
}

TEST(Thread, AccurateTimerPaysBackALongFrame) {
    Common::AccurateTimer timer{2ms};
    timer.Start();
    std::this_thread::sleep_for(7ms);
    timer.End();
    EXPECT_LE(timer.GetTotalWait(), -5ms); // ahead of schedule by the overrun
    // No wait while the debt is unpaid: Start only takes off the (tiny) time it spent.
    timer.Start();
    EXPECT_LE(timer.GetTotalWait(), -5ms);
}

TEST(Thread, PriorityOfTheCallingThread) {
    const int main_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    std::thread t([main_nice] {
        // Low is nice 5: no privilege needed unless the process already runs nicer than that.
        const bool allowed = geteuid() == 0 || main_nice <= 5;
        EXPECT_EQ(Common::SetCurrentThreadPriority(Common::ThreadPriority::Low), allowed);
        if (allowed) {
            EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), 5);
        }
    });
    t.join();
    // The value applied to that thread alone.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), main_nice);
}

TEST(SpinLock, ExcludesOtherThreads) {
    Common::SpinLock lock;
    u64 counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 100000; ++k) {
                std::scoped_lock guard{lock};
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 400000u);
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
}

using Common::Detail::DecrementRecursiveLock;
using Common::Detail::IncrementRecursiveLock;
using Common::Detail::RecursiveLockType;

TEST(RecursiveLock, OnlyTheOutermostHoldAcquiresAndReleases) {
    int lock_a = 0, lock_b = 0;
    EXPECT_TRUE(IncrementRecursiveLock(&lock_a, RecursiveLockType::Exclusive));
    EXPECT_FALSE(IncrementRecursiveLock(&lock_a, RecursiveLockType::Exclusive));
    EXPECT_TRUE(IncrementRecursiveLock(&lock_b, RecursiveLockType::Shared));
    // Another thread counts on its own.
    std::thread([&] { EXPECT_TRUE(IncrementRecursiveLock(&lock_a, RecursiveLockType::Shared)); }).join();
    EXPECT_FALSE(DecrementRecursiveLock(&lock_a, RecursiveLockType::Exclusive));
    EXPECT_TRUE(DecrementRecursiveLock(&lock_a, RecursiveLockType::Exclusive));
    EXPECT_TRUE(DecrementRecursiveLock(&lock_b, RecursiveLockType::Shared));
    // Fully released: the next hold may be of the other type.
    EXPECT_TRUE(IncrementRecursiveLock(&lock_a, RecursiveLockType::Shared));
    EXPECT_TRUE(DecrementRecursiveLock(&lock_a, RecursiveLockType::Shared));
}

TEST(RecursiveLock, CountingHoldsNeverAllocates) {
    // The write-fault handler counts its holds inside SIGSEGV, where the heap may be mid-update.
    std::array<int, 16> locks{}; // as many as one thread may hold
    size_t allocations = 1;
    std::thread([&] {
        const size_t before = g_allocations.load();
        for (int round = 0; round < 2; ++round) {
            for (int& lock : locks) {
                EXPECT_TRUE(IncrementRecursiveLock(&lock, RecursiveLockType::Shared));
                EXPECT_FALSE(IncrementRecursiveLock(&lock, RecursiveLockType::Shared));
            }
            for (int& lock : locks) {
                EXPECT_FALSE(DecrementRecursiveLock(&lock, RecursiveLockType::Shared));
                EXPECT_TRUE(DecrementRecursiveLock(&lock, RecursiveLockType::Shared));
            }
        }
        allocations = g_allocations.load() - before;
    }).join();
    EXPECT_EQ(allocations, 0u);
}

TEST(RecursiveLock, HoldingMoreLocksThanTheTableStops) {
    std::array<int, 17> locks{};
    EXPECT_EXIT(
        {
            for (int& lock : locks) {
                IncrementRecursiveLock(&lock, RecursiveLockType::Exclusive);
            }
        },
        ::testing::ExitedWithCode(23), "Assertion Failed!\nMore than 16 recursive locks held by one thread");
}

TEST(RecursiveLock, MixingSharedAndExclusiveStops) {
    int lock = 0;
    EXPECT_EXIT(
        {
            IncrementRecursiveLock(&lock, RecursiveLockType::Shared);
            IncrementRecursiveLock(&lock, RecursiveLockType::Exclusive);
        },
        ::testing::ExitedWithCode(23), "Assertion Failed!\nRecursive lock taken both shared and exclusive");
    EXPECT_EXIT(DecrementRecursiveLock(&lock, RecursiveLockType::Exclusive), ::testing::ExitedWithCode(23),
                "Assertion Failed!\nRecursive lock released without a matching hold");
}

} // namespace thread_test
