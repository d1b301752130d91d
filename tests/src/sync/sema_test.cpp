// Kernel semaphores through the handlers bound to the game's imports, under real threads.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "runtime_sema.h"
#include "sync_util.h"

namespace sema_test {

// Drives a kernel semaphore through function pointers looked up by import name, and checks return
// codes, the count and the wait queue. The count is observed through poll, which takes units when
// it succeeds and gives kEbusy when too few are there. Blocking cases run the wait on a Waiting
// thread, hold the test in Queued until the runtime reports the waiter, then signal, cancel or
// delete and read the stored result. A signal sent before the waiter is queued would exercise the
// unblocked path instead.
struct Sema {
    int32_t (*create)(uint32_t*, const char*, uint32_t, int32_t, int32_t, const void*) =
        Bound<int32_t (*)(uint32_t*, const char*, uint32_t, int32_t, int32_t, const void*)>("sceKernelCreateSema");
    int32_t (*wait)(uint32_t, int32_t, uint32_t*) = Bound<int32_t (*)(uint32_t, int32_t, uint32_t*)>("sceKernelWaitSema");
    int32_t (*signal)(uint32_t, int32_t) = Bound<int32_t (*)(uint32_t, int32_t)>("sceKernelSignalSema");
    int32_t (*poll)(uint32_t, int32_t) = Bound<int32_t (*)(uint32_t, int32_t)>("sceKernelPollSema");
    int32_t (*cancel)(uint32_t, int32_t, int32_t*) =
        Bound<int32_t (*)(uint32_t, int32_t, int32_t*)>("sceKernelCancelSema");
    int32_t (*remove)(uint32_t) = Bound<int32_t (*)(uint32_t)>("sceKernelDeleteSema");

    uint32_t Make(int32_t initial, int32_t maximum) const {
        uint32_t id = 0;
        EXPECT_EQ(create(&id, "test", 0, initial, maximum, nullptr), 0);
        return id;
    }
};

// A thread blocked in a wait on a semaphore, with the wait's outcome.
struct Waiting {
    // Starts at 1 to mark a wait still in progress; the codes the tests expect are 0 or negative.
    // Declared before the thread so that it is initialised before the new thread can store into
    // it.
    std::atomic<int32_t> result{1};
    std::thread thread;

    Waiting(const Sema& s, uint32_t id, int32_t need, uint32_t* timeout = nullptr)
        : thread([this, &s, id, need, timeout] { result = s.wait(id, need, timeout); }) {}
    // The join blocks until the wait returns, so a test has to end the wait before this object
    // leaves scope. The thread uses the Sema and the timeout by address, so both must outlive it.
    ~Waiting() { thread.join(); }
    bool Done() const { return result.load() != 1; }
};

// A started thread has not necessarily reached its wait, so the tests watch the runtime's waiter
// count instead of sleeping for a guessed time.
bool Queued(uint32_t id, uint32_t n) {
    return Eventually([&] { return runtime_sema_waiters(id) == n; });
}

TEST(Sema, CreateChecksAndIds) {
    const Sema s;
    uint32_t id = 0;
    EXPECT_EQ(s.create(&id, "a", 0, 5, 3, nullptr), kEinval); // initial above maximum
    EXPECT_EQ(s.create(&id, "a", 0, 0, 0, nullptr), kEinval);
    EXPECT_EQ(s.create(&id, "a", 0, -1, 3, nullptr), kEinval);
    EXPECT_EQ(s.create(&id, "a", 3, 0, 3, nullptr), kEinval);
    EXPECT_EQ(s.create(nullptr, "a", 0, 0, 3, nullptr), kEinval);
    EXPECT_EQ(s.create(&id, nullptr, 0, 0, 3, nullptr), kEinval);
    EXPECT_EQ(id, 0u);
    const uint32_t first = s.Make(0, 3);
    EXPECT_GE(first, 1u);
    EXPECT_EQ(s.Make(1, 1), first + 1);
    EXPECT_EQ(s.remove(first), 0);
    EXPECT_EQ(s.Make(1, 1), first + 2); // ids are never handed out again

    // The threadsafe style starts the test binary afresh for the child instead of relying on a
    // bare fork, which matters once a process has had several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int options = 0;
    EXPECT_EXIT(s.create(&id, "a", 0, 0, 3, &options), testing::ExitedWithCode(21),
                "STOP: semaphore options are not implemented\n");
}

TEST(Sema, CountsAndLimits) {
    const Sema s;
    const uint32_t id = s.Make(1, 3);
    EXPECT_EQ(s.signal(id, 3), kEinval); // would pass the maximum: nothing changes
    EXPECT_EQ(s.signal(id, 0), kEinval);
    // The refused signal of 3 left the count at 1, so two units are not there; the signal of 2
    // then fills it to exactly 3.
    EXPECT_EQ(s.poll(id, 2), kEbusy);
    EXPECT_EQ(s.signal(id, 2), 0);
    EXPECT_EQ(s.poll(id, 4), kEinval); // more than the maximum can ever give
    EXPECT_EQ(s.poll(id, 0), kEinval);
    EXPECT_EQ(s.wait(id, 0, nullptr), kEinval);
    EXPECT_EQ(s.poll(id, 3), 0);
    EXPECT_EQ(s.poll(id, 1), kEbusy);
    EXPECT_EQ(s.remove(id), 0);
}

TEST(Sema, SignalServesTheWaitersItCoversOldestFirst) {
    const Sema s;
    const uint32_t id = s.Make(0, 5);
    Waiting a(s, id, 3);
    // A has to be queued before B starts, or the order the test relies on would be left to the
    // scheduler.
    ASSERT_TRUE(Queued(id, 1));
    Waiting b(s, id, 1);
    ASSERT_TRUE(Queued(id, 2));

    EXPECT_EQ(s.poll(id, 1), kEbusy);
    EXPECT_EQ(s.signal(id, 1), 0); // too little for A, enough for B behind it
    ASSERT_TRUE(Eventually([&] { return b.Done(); }));
    EXPECT_EQ(b.result, 0);
    EXPECT_FALSE(a.Done());
    EXPECT_EQ(runtime_sema_waiters(id), 1u);

    EXPECT_EQ(s.signal(id, 2), 0);
    EXPECT_EQ(s.poll(id, 1), 0); // a poll ignores the queue when the count covers it
    EXPECT_FALSE(a.Done());
    EXPECT_EQ(s.signal(id, 2), 0); // count 1 + 2: A's three units
    ASSERT_TRUE(Eventually([&] { return a.Done(); }));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(s.poll(id, 1), kEbusy); // A took them all
    EXPECT_EQ(s.remove(id), 0);
}

TEST(Sema, Timeouts) {
    const Sema s;
    const uint32_t id = s.Make(1, 2);
    uint32_t zero = 0;
    EXPECT_EQ(s.wait(id, 2, &zero), kEtimedout); // at once
    uint32_t untouched = 12345;
    EXPECT_EQ(s.wait(id, 1, &untouched), 0); // served without blocking
    EXPECT_EQ(untouched, 12345u);

    uint32_t timeout = 60'000;
    const auto start = std::chrono::steady_clock::now();
    // The wait before took the last unit, so this one blocks for its full 60 ms.
    EXPECT_EQ(s.wait(id, 1, &timeout), kEtimedout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(60'000));
    EXPECT_EQ(timeout, 0u);

    uint32_t left = 10'000'000;
    Waiting w(s, id, 2, &left);
    ASSERT_TRUE(Queued(id, 1));
    EXPECT_EQ(s.signal(id, 2), 0);
    ASSERT_TRUE(Eventually([&] { return w.Done(); }));
    EXPECT_EQ(w.result, 0);
    EXPECT_GT(left, 0u); // what was left of the 10 s
    EXPECT_LT(left, 10'000'000u);
    EXPECT_EQ(s.remove(id), 0);
}

TEST(Sema, CancelAndDeleteEndTheWaits) {
    const Sema s;
    const uint32_t id = s.Make(2, 4);
    EXPECT_EQ(s.poll(id, 2), 0);
    {
        uint32_t timeout = 10'000'000;
        Waiting a(s, id, 3, &timeout);
        Waiting b(s, id, 4);
        ASSERT_TRUE(Queued(id, 2));
        EXPECT_EQ(s.cancel(id, 5, nullptr), kEinval);
        int32_t count = -7;
        EXPECT_EQ(s.cancel(id, -1, &count), 0);
        ASSERT_TRUE(Eventually([&] { return a.Done() && b.Done(); }));
        EXPECT_EQ(a.result, kEcanceled);
        EXPECT_EQ(b.result, kEcanceled);
        // Both waiters were still queued after the refused cancel to 5, which is above the maximum
        // of 4. The -7 set beforehand shows that the number was really written.
        EXPECT_EQ(count, 2);
        EXPECT_EQ(timeout, 0u); // written before the result was published
    }
    EXPECT_EQ(s.poll(id, 2), 0); // -1 restored the initial count of 2
    EXPECT_EQ(s.poll(id, 1), kEbusy);
    // Cancelling with nobody queued still sets the count: 0 becomes 1, the next poll takes it, and
    // the waiter below finds 0 and blocks.
    EXPECT_EQ(s.cancel(id, 1, nullptr), 0);
    EXPECT_EQ(s.poll(id, 1), 0);

    {
        Waiting w(s, id, 1);
        ASSERT_TRUE(Queued(id, 1));
        EXPECT_EQ(s.remove(id), 0);
        ASSERT_TRUE(Eventually([&] { return w.Done(); }));
        EXPECT_EQ(w.result, kEacces);
    }
    EXPECT_EQ(s.wait(id, 1, nullptr), kEsrch);
    EXPECT_EQ(s.poll(id, 1), kEsrch);
    EXPECT_EQ(s.signal(id, 1), kEsrch);
    EXPECT_EQ(s.cancel(id, 0, nullptr), kEsrch);
    EXPECT_EQ(s.remove(id), kEsrch);
}

} // namespace sema_test
