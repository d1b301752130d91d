/*
 * Exercises kernel event queues through their exports, looked up by NID the way a guest import is,
 * and through the queue object from GetEqueue where a test plays the part of a driver or the GPU.
 * Kq turns each lookup into a plain call, and the EventQueue fixture supplies one fresh queue with
 * the kernel service running around it. A typical test adds an event, triggers it or lets a timer
 * expire, then waits and inspects the array that came back. Timing tests assert lower bounds or
 * retry, because a loaded machine may run late; the threaded ones race triggers, waits and deletes
 * against each other.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <time.h>
#include <thread>
#include <vector>

#include "core/libraries/kernel/equeue.h"
#include "probe_fault.h"
#include "runtime.h"
#include "shim/core/kernel.h"
#include "shim/core/symbols_resolver.h"

namespace equeue_test {

using namespace Libraries::Kernel;
using namespace std::chrono_literals;

// The values do not fit a positive s32, so they are written unsigned and cast to compare with the
// signed results. The low bits hold the errno number: kFault ends in 0x0E, and posix_kevent
// reports the same fault as errno 14.
constexpr s32 kNoEntry = static_cast<s32>(0x80020002u);
constexpr s32 kBadHandle = static_cast<s32>(0x80020009u);
constexpr s32 kFault = static_cast<s32>(0x8002000Eu);
constexpr s32 kInvalid = static_cast<s32>(0x80020016u);
constexpr s32 kTimedOut = static_cast<s32>(0x8002003Cu);
constexpr s32 kNameTooLong = static_cast<s32>(0x8002003Fu);

// The exports, found by NID as the import binder finds them.
template <typename F>
F* Export(const char* nid) {
    // Every function type F has its own copy of this flag, so registration runs once per signature
    // used, not once per process. Initialising a local static is thread-safe, which the stress
    // test relies on when its threads make their first calls.
    static const bool registered = [] {
        Core::Loader::SymbolsResolver symbols;
        RegisterEventQueue(&symbols);
        return true;
    }();
    (void)registered;
    const u64 address = Core::Loader::SymbolsResolver{}.Lookup(nid);
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    // An unknown NID is reported by name here before the null pointer gets called.
    EXPECT_NE(address, 0u) << nid;
    return reinterpret_cast<F*>(address);
}

// Holds no state and resolves the NID again on each call, so one instance can be shared between
// threads, as the stress test does.
struct Kq {
    decltype(auto) posix_kqueue() { return Export<int()>("nh2IFMgKTv8")(); }
    int posix_kevent(int kq, const OrbisKernelEvent* changes, u64 nchanges, OrbisKernelEvent* events, u64 nevents,
                     const OrbisKernelTimespec* timeout) {
        return Export<int(int, const OrbisKernelEvent*, u64, OrbisKernelEvent*, u64, const OrbisKernelTimespec*)>(
            "RW-GEfpnsqg")(kq, changes, nchanges, events, nevents, timeout);
    }
    s32 Create(OrbisKernelEqueue* eq, const char* name) {
        return Export<s32(OrbisKernelEqueue*, const char*)>("D0OdFMjp46I")(eq, name);
    }
    s32 Delete(OrbisKernelEqueue eq) { return Export<s32(OrbisKernelEqueue)>("jpFjmgAC5AE")(eq); }
    s32 Wait(OrbisKernelEqueue eq, OrbisKernelEvent* ev, int num, int* out, OrbisKernelUseconds* timo) {
        return Export<s32(OrbisKernelEqueue, OrbisKernelEvent*, int, int*, OrbisKernelUseconds*)>("fzyMKs9kim0")(
            eq, ev, num, out, timo);
    }
    void* UserData(const OrbisKernelEvent* ev) {
        return Export<void*(const OrbisKernelEvent*)>("vz+pg2zdopI")(ev);
    }
    s32 AddUser(OrbisKernelEqueue eq, int id) { return Export<s32(OrbisKernelEqueue, int)>("4R6-OvI2cEA")(eq, id); }
    s32 AddUserEdge(OrbisKernelEqueue eq, int id) {
        return Export<s32(OrbisKernelEqueue, int)>("WDszmSbWuDk")(eq, id);
    }
    s32 AddHrTimer(OrbisKernelEqueue eq, int id, OrbisKernelTimespec* ts, void* udata) {
        return Export<s32(OrbisKernelEqueue, int, OrbisKernelTimespec*, void*)>("R74tt43xP6k")(eq, id, ts, udata);
    }
    s32 DeleteHrTimer(OrbisKernelEqueue eq, int id) {
        return Export<s32(OrbisKernelEqueue, int)>("J+LF6LwObXU")(eq, id);
    }
    s32 AddTimer(OrbisKernelEqueue eq, int id, u32 usec, void* udata) {
        return Export<s32(OrbisKernelEqueue, int, u32, void*)>("57ZK+ODEXWY")(eq, id, usec, udata);
    }
    s32 DeleteTimer(OrbisKernelEqueue eq, int id) {
        return Export<s32(OrbisKernelEqueue, int)>("YWQFUyXIVdU")(eq, id);
    }
    s32 Trigger(OrbisKernelEqueue eq, int id, void* udata) {
        return Export<s32(OrbisKernelEqueue, int, void*)>("F6e0kwo4cnk")(eq, id, udata);
    }
    s32 DeleteUser(OrbisKernelEqueue eq, int id) {
        return Export<s32(OrbisKernelEqueue, int)>("LJDwdSNTnDg")(eq, id);
    }
    u64 Id(const OrbisKernelEvent* ev) { return Export<u64(const OrbisKernelEvent*)>("mJ7aghmgvfc")(ev); }
    int Filter(const OrbisKernelEvent* ev) { return Export<int(const OrbisKernelEvent*)>("23CPPI1tyBY")(ev); }
    u64 Data(const OrbisKernelEvent* ev) { return Export<u64(const OrbisKernelEvent*)>("kwGyyjohI50")(ev); }
};

class EventQueue : public ::testing::Test {
protected:
    void SetUp() override {
        // The service starts before the queue exists and stops after the queue is deleted, so
        // timers that need the service thread have it for the queue's whole life.
        StartKernelService();
        ASSERT_EQ(kq.Create(&eq, "test"), 0);
    }
    void TearDown() override {
        // The result is ignored because a test may have deleted the queue itself, in which case
        // this second delete returns kBadHandle.
        kq.Delete(eq);
        StopKernelService();
    }

    // Waits up to `micros` (0 polls); returns the code and fills `events`/`out`.
    s32 Wait(u32 micros, int num = 4) {
        // Replaces the previous results, so a test must read them before it waits again. Setting
        // out to -1 shows whether the call wrote it: a timeout has to turn it into 0.
        events.assign(num, OrbisKernelEvent{});
        out = -1;
        OrbisKernelUseconds timo = micros;
        return kq.Wait(eq, events.data(), num, &out, &timo);
    }

    Kq kq;
    OrbisKernelEqueue eq = 0;
    std::vector<OrbisKernelEvent> events;
    int out = -1;
};

// Each test runs in a process of its own, so this one sees the first handles.
TEST(EventQueueHandles, CountFromTheFirstAndNamePosixQueues) {
    Kq kq;
    OrbisKernelEqueue eq = 0;
    ASSERT_EQ(kq.Create(&eq, "first"), 0);
    // 262144 is 0x40000. Native and POSIX queues draw on the same counter, so the kqueue made next
    // gets 262145 and takes its name from that number.
    EXPECT_EQ(eq, 262144);
    const int posix = kq.posix_kqueue();
    EXPECT_EQ(posix, 262145);
    ASSERT_NE(GetEqueue(posix), nullptr);
    EXPECT_EQ(GetEqueue(posix)->GetName(), "kqueue262145");
    EXPECT_EQ(GetEqueue(eq)->GetName(), "first");
    // Setting bit 40 leaves the low 32 bits alone, so both values must lead to the same queue.
    EXPECT_EQ(GetEqueue(eq | (s64{1} << 40)), GetEqueue(eq)) << "a handle is looked up by its low 32 bits";
}

TEST(EventQueueHandles, CreateAndDeleteRefuseBadArguments) {
    Kq kq;
    OrbisKernelEqueue eq = 0;
    // These two lengths sit on either side of the limit: 32 characters are accepted and kept
    // whole, 33 are refused.
    const std::string name32(32, 'n');
    const std::string name33(33, 'n');
    EXPECT_EQ(kq.Create(nullptr, "x"), kInvalid);
    EXPECT_EQ(kq.Create(&eq, nullptr), kInvalid);
    EXPECT_EQ(kq.Create(&eq, name33.c_str()), kNameTooLong);
    EXPECT_EQ(eq, 0) << "a refused name creates nothing";
    ASSERT_EQ(kq.Create(&eq, name32.c_str()), 0);
    EXPECT_EQ(GetEqueue(eq)->GetName(), name32);
    EXPECT_EQ(kq.Delete(eq), 0);
    EXPECT_EQ(GetEqueue(eq), nullptr);
    // A handle dies with its queue, so a second delete is an error and not a silent success.
    EXPECT_EQ(kq.Delete(eq), kBadHandle);
}

TEST_F(EventQueue, EveryCallRefusesAnUnknownHandle) {
    // Handles start at 262144, so this small number belongs to no queue.
    const OrbisKernelEqueue bad = 12345;
    OrbisKernelEvent ev{};
    int n = 0;
    OrbisKernelTimespec ts{1, 0};
    const s32 results[] = {kq.Wait(bad, &ev, 1, &n, nullptr), kq.AddUser(bad, 1), kq.AddUserEdge(bad, 1),
                           kq.AddHrTimer(bad, 1, &ts, nullptr), kq.DeleteHrTimer(bad, 1),
                           kq.AddTimer(bad, 1, 1000, nullptr), kq.DeleteTimer(bad, 1), kq.Trigger(bad, 1, nullptr),
                           kq.DeleteUser(bad, 1)};
    for (s32 r : results) {
        EXPECT_EQ(r, kBadHandle);
    }
}

TEST_F(EventQueue, WaitCodes) {
    EXPECT_EQ(Wait(0), kTimedOut) << "a poll with nothing triggered";
    EXPECT_EQ(out, 0);
    OrbisKernelUseconds timo = 0;
    out = -1;
    // The array is valid here, left at four entries by the poll above, so the zero count alone
    // causes the refusal. The out count is still reset to 0.
    EXPECT_EQ(kq.Wait(eq, events.data(), 0, &out, &timo), kInvalid);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(kq.Wait(eq, nullptr, 1, &out, &timo), kFault);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Wait(20'000), kTimedOut);
    // A lower bound only: the wait may not end early, but a busy machine can make it end late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    // Nothing was added under id 5, so triggering it and each kind of delete must report a missing
    // entry.
    EXPECT_EQ(kq.Trigger(eq, 5, nullptr), kNoEntry);
    EXPECT_EQ(kq.DeleteUser(eq, 5), kNoEntry);
    EXPECT_EQ(kq.DeleteTimer(eq, 5), kNoEntry);
    EXPECT_EQ(kq.DeleteHrTimer(eq, 5), kNoEntry);
}

TEST_F(EventQueue, PlainUserEventsStayTriggeredEdgeOnesReportOnce) {
    int a = 0, b = 0;
    // A negative id shows the widening: -3 as an s32 becomes 0xFFFFFFFFFFFFFFFD in the 64-bit
    // ident.
    ASSERT_EQ(kq.AddUser(eq, -3), 0);
    ASSERT_EQ(kq.AddUserEdge(eq, 4), 0);
    ASSERT_EQ(kq.Trigger(eq, -3, &a), 0);
    ASSERT_EQ(kq.Trigger(eq, 4, &a), 0);
    // Triggered twice before anyone waits, the edge event still yields one report, and that report
    // carries &b from the second trigger.
    ASSERT_EQ(kq.Trigger(eq, 4, &b), 0);

    ASSERT_EQ(Wait(0), 0);
    ASSERT_EQ(out, 2);
    EXPECT_EQ(kq.Id(&events[0]), u64(-3)) << "ids are sign-extended";
    EXPECT_EQ(kq.Filter(&events[0]), OrbisKernelEvent::User);
    EXPECT_EQ(kq.UserData(&events[0]), &a);
    EXPECT_EQ(kq.Id(&events[1]), 4u);
    EXPECT_EQ(kq.UserData(&events[1]), &b) << "the latest trigger's udata";
    EXPECT_EQ(kq.Data(&events[1]), 0u);

    // Round 0 polls and round 1 passes a 1000 µs timeout, so the plain event has to come back both
    // from a poll and from a timed wait.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Wait(round == 0 ? 0 : 1000), 0);
        ASSERT_EQ(out, 1) << "only the plain event again";
        EXPECT_EQ(events[0].ident, u64(-3));
    }
    ASSERT_EQ(kq.DeleteUser(eq, -3), 0);
    // The edge event is still registered, but its trigger was used up by the first wait, so
    // nothing is left to report.
    EXPECT_EQ(Wait(0), kTimedOut);
}

TEST_F(EventQueue, ATriggerWakesABlockedWaiter) {
    ASSERT_EQ(kq.AddUserEdge(eq, 1), 0);
    std::thread trigger([&] {
        // The pause makes it likely that the main thread is already blocked. If the trigger comes
        // first, the edge event stays pending and the wait still returns it, so the result does
        // not depend on timing.
        std::this_thread::sleep_for(10ms);
        kq.Trigger(eq, 1, nullptr);
    });
    int n = 0;
    OrbisKernelEvent ev{};
    EXPECT_EQ(kq.Wait(eq, &ev, 1, &n, nullptr), 0);
    EXPECT_EQ(n, 1);
    trigger.join();
}

// A 16,667 µs timer has a 16 ms period; the next wait after three expiries reports it once with data 3.
// A loaded machine may oversleep past the fourth expiry, or run the timer thread late for the first
// or third: such a round is retried with a fresh timer, and one of the rounds must count exactly three.
TEST_F(EventQueue, APeriodicTimerCountsMissedExpiries) {
    int u1 = 0, u2 = 0;
    int id = 9;
    auto added = std::chrono::steady_clock::now();
    bool counted = false;
    // Each attempt takes a new id, so a late expiry of an earlier, deleted timer cannot be
    // mistaken for the current one.
    for (int attempt = 0; attempt < 20 && !counted; ++attempt, ++id) {
        added = std::chrono::steady_clock::now();
        ASSERT_EQ(kq.AddTimer(eq, id, 16'667, &u1), 0);
        // Expiries fall at 16, 32, 48 and 64 ms, so 56 ms lies 8 ms from both the third and the
        // fourth. Sleeping until a point counted from added keeps the time spent in AddTimer from
        // shifting it.
        std::this_thread::sleep_until(added + 56ms);
        const int result = Wait(0);
        // Read after the wait: under 62 ms, the fourth expiry at 64 ms cannot have been due, so a
        // count of three is the right one.
        const bool on_time = std::chrono::steady_clock::now() - added < 62ms;
        if (result != 0) {
            ASSERT_EQ(result, kTimedOut) << "not even the first expiry yet: a late timer thread";
        } else {
            ASSERT_EQ(out, 1);
            EXPECT_GE(events[0].data, 1u);
            counted = on_time && events[0].data == 3u;
        }
        // A successful round leaves its timer running, because the second half of the test changes
        // that timer.
        if (!counted) {
            ASSERT_EQ(kq.DeleteTimer(eq, id), 0);
            Wait(0); // drops a late expiry of the deleted timer, if one slipped in
        }
    }
    ASSERT_TRUE(counted) << "no round of 20 counted three expiries";
    // The loop's increment also ran after the successful round, so id is one past the live timer.
    --id;
    ASSERT_EQ(out, 1);
    EXPECT_EQ(events[0].ident, u64(id));
    EXPECT_EQ(events[0].filter, OrbisKernelEvent::Timer);
    EXPECT_EQ(events[0].data, 3u);
    EXPECT_EQ(events[0].udata, &u1);

    // Adding it again changes only period and udata: the running schedule stays (the new period
    // would put the next expiry 5 s away).
    ASSERT_EQ(kq.AddTimer(eq, id, 5'000'000, &u2), 0);
    ASSERT_EQ(Wait(10'000'000), 0) << "still expiring on the old schedule";
    // Had the new 5 s period taken effect at once, this report could not have come within 2 s of
    // the first add.
    EXPECT_LT(std::chrono::steady_clock::now() - added, 2s);
    EXPECT_EQ(events[0].udata, &u2);
    ASSERT_EQ(kq.DeleteTimer(eq, id), 0);
    // 600 ms spans 37 of the original 16 ms periods, so a timer that survived its delete on that
    // schedule would show up.
    EXPECT_EQ(Wait(600'000), kTimedOut) << "a deleted timer stays silent";
}

TEST_F(EventQueue, PeriodsBelowAMillisecondGetAFloor) {
    const auto added = std::chrono::steady_clock::now();
    // Taken literally, 300 µs would allow 100 expiries in 30 ms; with a floor of 1 ms there can be
    // about 30.
    ASSERT_EQ(kq.AddTimer(eq, 2, 300, nullptr), 0);
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(Wait(0), 0);
    // Measured after the wait, since the sleep may overrun and more expiries are then legitimate.
    // A run of 34.7 ms is cut to 34, which still covers the 34 whole periods that fit in it.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - added);
    EXPECT_GE(events[0].data, 1u);
    EXPECT_LE(events[0].data, u64(elapsed.count())) << "one expiry per millisecond at most";
}

TEST_F(EventQueue, ASmallHrTimerIsServedByTheWaiterAndHidesOtherEvents) {
    int udata = 0;
    ASSERT_EQ(kq.AddUser(eq, 1), 0);
    ASSERT_EQ(kq.Trigger(eq, 1, nullptr), 0);
    // Exactly 1 ms still counts as a small timer, as HasSmallTimer confirms below.
    OrbisKernelTimespec ts{0, 1'000'000};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kq.AddHrTimer(eq, 7, &ts, &udata), 0);
    ASSERT_TRUE(GetEqueue(eq)->HasSmallTimer());
    ASSERT_EQ(Wait(100'000), 0);
    // The user event is already triggered, yet the wait must not return before the timer is due.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);
    ASSERT_EQ(out, 1) << "the triggered user event is not looked at";
    EXPECT_EQ(events[0].ident, 7u);
    EXPECT_EQ(events[0].filter, OrbisKernelEvent::HrTimer);
    EXPECT_EQ(events[0].udata, &udata);
    // The plain user event stayed triggered behind the timer, so it is reported as soon as the
    // timer has been collected.
    ASSERT_EQ(Wait(100'000), 0);
    EXPECT_EQ(events[0].filter, OrbisKernelEvent::User) << "the small timer is gone";

    ASSERT_EQ(kq.AddHrTimer(eq, 8, &ts, nullptr), 0);
    // Deleting an id that does not match must leave the pending small timer 8 in place, which the
    // successful delete on the next line proves.
    EXPECT_EQ(kq.DeleteHrTimer(eq, 9), kNoEntry);
    EXPECT_EQ(kq.DeleteHrTimer(eq, 8), 0);
    EXPECT_FALSE(GetEqueue(eq)->HasSmallTimer());
}

TEST_F(EventQueue, ALargerHrTimerFiresOnceOnTheServiceThread) {
    // 1.2 ms is past the small-timer limit, so the timer goes to the service thread and not to the
    // waiter.
    OrbisKernelTimespec ts{0, 1'200'000};
    ASSERT_EQ(kq.AddHrTimer(eq, 3, &ts, nullptr), 0);
    EXPECT_FALSE(GetEqueue(eq)->HasSmallTimer());
    ASSERT_EQ(Wait(1'000'000), 0);
    ASSERT_EQ(out, 1);
    EXPECT_EQ(events[0].filter, OrbisKernelEvent::HrTimer);
    EXPECT_EQ(events[0].data, 1u);
    // 30 ms is 25 times the interval, long enough for a repeating timer to give itself away.
    EXPECT_EQ(Wait(30'000), kTimedOut) << "one-shot";
    EXPECT_EQ(kq.DeleteHrTimer(eq, 3), kNoEntry) << "collected with its report";
}

TEST_F(EventQueue, DeletingAQueueWakesItsWaiters) {
    std::atomic<s32> result{0};
    std::thread waiter([&] {
        OrbisKernelEvent ev{};
        int n = -1;
        result = kq.Wait(eq, &ev, 1, &n, nullptr);
    });
    // Gives the waiter time to block. If the delete wins the race, the wait meets an unknown
    // handle and returns the same kBadHandle.
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(kq.Delete(eq), 0);
    waiter.join();
    EXPECT_EQ(result.load(), kBadHandle);
}

TEST_F(EventQueue, VideoOutTriggersCountAndCarryTheFlipArgument) {
    const auto queue = GetEqueue(eq);
    EqueueEvent flip;
    flip.event = {6, OrbisKernelEvent::VideoOut, OrbisKernelEvent::Add, 0, 0, nullptr};
    ASSERT_TRUE(queue->AddEvent(flip));
    const u64 arg = 0x1234'5678'9ABCull;
    // Packs the event id into the low 16 bits and the flip argument above them: arg with id 6
    // becomes 0x1234'5678'9ABC'0006. The argument has 48 bits, which fill the rest exactly.
    auto hint = [](u64 flip_arg, u64 event_id) { return reinterpret_cast<void*>((flip_arg << 16) | event_id); };

    // The trigger count lives in bits 12 to 15 of the data, so it stops at 15: 17 flips still read
    // as 15 and do not wrap to 1. Each report resets the count, or the second case would read 3.
    const struct {
        int flips;
        u64 count;
    } cases[] = {{1, 1}, {2, 2}, {15, 15}, {17, 15}};
    for (const auto& c : cases) {
        for (int i = 0; i < c.flips; ++i) {
            // The last flip alone carries arg and the earlier ones carry 1, so the check below
            // shows that the latest argument wins.
            ASSERT_TRUE(queue->TriggerEvent(6, OrbisKernelEvent::VideoOut, hint(i == c.flips - 1 ? arg : 1, 6)));
        }
        // A hint for another event id leaves the data as it is.
        ASSERT_TRUE(queue->TriggerEvent(6, OrbisKernelEvent::VideoOut, hint(9, 7)));
        ASSERT_EQ(Wait(0), 0) << c.flips;
        ASSERT_EQ(out, 1);
        EXPECT_EQ(events[0].data >> 16, arg) << c.flips;
        EXPECT_EQ((events[0].data >> 12) & 0xF, c.count) << c.flips;
    }
    ASSERT_TRUE(queue->TriggerEvent(6, OrbisKernelEvent::VideoOut, hint(9, 7)));
    ASSERT_EQ(Wait(0), 0) << "a foreign hint still marks the event";
    // The report in the last case cleared the data, and a hint for id 7 adds neither argument nor
    // count, so the event arrives with 0.
    EXPECT_EQ(events[0].data, 0u);
}

// A driver thread triggers flip events while they are added and removed and timers come and go.
TEST_F(EventQueue, DriverTriggersWhileEventsComeAndGo) {
    const auto queue = GetEqueue(eq);
    std::atomic<bool> stop{false};
    std::atomic<int> matched{0};
    std::thread driver([&] {
        while (!stop) {
            // The call succeeds only while the event is registered, so failures are expected here
            // and the successes are counted.
            if (queue->TriggerEvent(6, OrbisKernelEvent::VideoOut, reinterpret_cast<void*>((u64{1} << 16) | 6))) {
                ++matched;
            }
        }
    });
    std::thread waiter([&] {
        while (!stop) {
            OrbisKernelEvent ev[4];
            int n = 0;
            // A short timeout of 200 µs lets the waiter look at stop again soon. Its result is not
            // checked, since a timeout and an event are equally fine.
            OrbisKernelUseconds timo = 200;
            kq.Wait(eq, ev, 4, &n, &timo);
        }
    });
    for (int i = 0; i < 500; ++i) {
        EqueueEvent flip;
        flip.event = {6, OrbisKernelEvent::VideoOut, OrbisKernelEvent::Add, 0, 0, nullptr};
        ASSERT_TRUE(queue->AddEvent(flip));
        // The timer is deleted moments later in the same pass, so its 1 ms expiry can race with
        // the delete.
        ASSERT_EQ(kq.AddTimer(eq, i, 1000, nullptr), 0);
        std::this_thread::yield();
        ASSERT_TRUE(queue->RemoveEvent(6, OrbisKernelEvent::VideoOut));
        ASSERT_EQ(kq.DeleteTimer(eq, i), 0);
    }
    // The event stays registered this time, so the driver is sure to get a match even if it hit
    // none during the loop. The 10 s deadline turns a driver that never matches into a failed
    // check, not a hang.
    EqueueEvent flip;
    flip.event = {6, OrbisKernelEvent::VideoOut, OrbisKernelEvent::Add, 0, 0, nullptr};
    ASSERT_TRUE(queue->AddEvent(flip));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (matched == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop = true;
    driver.join();
    waiter.join();
    EXPECT_GT(matched.load(), 0);
}

// An array the runtime refuses (here one that wraps) is a fault before the wait: the event stays.
TEST_F(EventQueue, ARefusedArrayIsAFaultAndConsumesNothing) {
    ASSERT_EQ(kq.AddUserEdge(eq, 1), 0);
    ASSERT_EQ(kq.Trigger(eq, 1, nullptr), 0);
    // The pointer lies 32 bytes below the top of the address space, so an array of two events runs
    // past the end and wraps to zero.
    auto* wrapping = reinterpret_cast<OrbisKernelEvent*>(UINT64_MAX - 31);
    int n = -1;
    OrbisKernelUseconds timo = 0;
    EXPECT_EQ(kq.Wait(eq, wrapping, 2, &n, &timo), kFault);
    *__Error() = 0;
    const OrbisKernelTimespec poll{0, 0};
    EXPECT_EQ(kq.posix_kevent(static_cast<int>(eq), nullptr, 0, wrapping, 2, &poll), -1);
    EXPECT_EQ(*__Error(), 14);
    // An edge event can be collected once, so finding it now proves that neither refused call
    // consumed it.
    ASSERT_EQ(Wait(0), 0);
    EXPECT_EQ(out, 1);
}

// The shape of the GPU side's service: a write fault on a page the GPU wrote is served only after
// the command processor has run (a readback is recorded there), and the command processor raises
// end-of-pipe interrupts, which trigger events under the queue's mutex. A waiter whose array lies in
// such a page must write it with that mutex released, or the three wait on each other.
namespace gpu_page {
// State shared by the test, the command processor thread and the fault handler. The handler can
// interrupt a thread anywhere and must not take a lock, so the flags and counters are atomics.
constexpr u64 kPageSize = 4096;
u8* page = nullptr;
std::atomic<u64> interrupts{0}; // completed by the command processor thread
std::atomic<bool> protect_next{false};
std::atomic<int> served{0};
std::atomic<int> stuck{0};

u64 NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000 + static_cast<u64>(now.tv_nsec) / 1'000'000;
}

// In the fault handler: wait (with a generous deadline, async-signal-safe) for the command
// processor to get through one more interrupt, then give the page back.
int Serve(void*, uint64_t address) {
    // The subtraction is unsigned, so an address below the page wraps to a huge value and one
    // comparison covers both ends. Returning 0 tells the runtime that the fault is not ours.
    if (address - reinterpret_cast<u64>(page) >= kPageSize) {
        return 0;
    }
    const u64 seen = interrupts.load();
    const u64 deadline = NowMs() + 10'000;
    // One increment is not enough: the command processor counts after TriggerEvent returns, so the
    // next increment may belong to a trigger that finished before the fault. If seen is 7,
    // reaching 8 may be that old one, while 9 needs a trigger begun after the fault, which has to
    // take the queue's mutex.
    while (interrupts.load() < seen + 2 && NowMs() < deadline) {
        const timespec pause{0, 100'000};
        nanosleep(&pause, nullptr);
    }
    if (interrupts.load() < seen + 2) {
        // The page is still given back after a timeout, so the waiter can go on and the test fails
        // with a message and does not hang.
        stuck.fetch_add(1);
    }
    served.fetch_add(1);
    return mprotect(page, kPageSize, PROT_READ | PROT_WRITE) == 0 ? 1 : 0;
}
} // namespace gpu_page

TEST_F(EventQueue, AnArrayInAGpuWrittenPageIsWrittenWithTheQueueReleased) {
    using namespace gpu_page;
    page = static_cast<u8*>(mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page, MAP_FAILED);
    // Handlers and hooks are in place before the GPU flag is set and before the command processor
    // can protect the page.
    runtime_install_fault_handlers();
    FaultGpuHooks hooks;
    hooks.handle_fault = Serve;
    runtime_fault_set_gpu_hooks(hooks);
    runtime_gpu_enabled = true;
    const auto queue = GetEqueue(eq);
    EqueueEvent eop;
    eop.event = {0x40, OrbisKernelEvent::GraphicsCore, OrbisKernelEvent::Add, 0, 0, nullptr};
    ASSERT_TRUE(queue->AddEvent(eop));
    // The command processor: bursts of end-of-pipe interrupts, the GPU writing the page before
    // the interrupt when the round asks for it.
    std::atomic<bool> stop{false};
    std::thread command_processor([&] {
        while (!stop) {
            // The exchange consumes the request, so the page is protected once per round.
            // Protecting comes before the trigger, so a waiter woken by that trigger finds the
            // page read-only.
            if (protect_next.exchange(false)) {
                mprotect(page, kPageSize, PROT_READ);
            }
            queue->TriggerEvent(0x40, OrbisKernelEvent::GraphicsCore, reinterpret_cast<void*>(interrupts.load()));
            interrupts.fetch_add(1);
            std::this_thread::sleep_for(100us);
        }
    });
    // Four events starting 64 bytes in stay within the page, so Serve recognises each fault on the
    // array.
    auto* array = reinterpret_cast<OrbisKernelEvent*>(page + 64);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int rounds = 0;
    // Stops at the first stuck fault, since each one costs the handler its full 10 s deadline.
    for (; rounds < 20 && stuck == 0 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        protect_next = true;
        int n = 0;
        OrbisKernelUseconds timo = 5'000'000;
        ASSERT_EQ(kq.Wait(eq, array, 4, &n, &timo), 0);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(array[0].ident, 0x40u);
        EXPECT_EQ(array[0].filter, OrbisKernelEvent::GraphicsCore);
    }
    // The command processor is joined before the hooks and the page go, because it still changes
    // the page's protection while it runs.
    stop = true;
    command_processor.join();
    runtime_gpu_enabled = false;
    runtime_fault_set_gpu_hooks({});
    EXPECT_EQ(stuck.load(), 0) << "a fault was taken with the queue's mutex held";
    EXPECT_EQ(rounds, 20);
    // Above 0 and not 20: a round can be satisfied by an interrupt raised before the page was
    // protected, and then no fault occurs.
    EXPECT_GT(served.load(), 0) << "the waiter never wrote a page the GPU had written";
    munmap(page, kPageSize);
}

// posix_kevent: changes are applied in order, failures set the guest errno.
TEST_F(EventQueue, PosixKeventChangesAndErrno) {
    const int q = static_cast<int>(eq);
    int u = 0;
    auto change = [](u64 ident, s16 filter, u16 flags, u32 fflags, void* udata) {
        return OrbisKernelEvent{ident, filter, flags, fflags, 0, udata};
    };
    // The order matters. The trigger in the third entry needs the event added by the second;
    // without it the call would fail with errno 2, as the failure cases below show.
    const OrbisKernelEvent changes[] = {
        change(1, OrbisKernelEvent::Read, OrbisKernelEvent::Add, 0, nullptr), // unsupported: skipped
        change(2, OrbisKernelEvent::User, OrbisKernelEvent::Add | OrbisKernelEvent::Clear, 0, nullptr),
        change(2, OrbisKernelEvent::User, 0, 0x01000000, &u), // trigger
    };
    EXPECT_EQ(kq.posix_kevent(q, changes, 3, nullptr, 0, nullptr), 0) << "nevents 0 returns after the changes";
    OrbisKernelEvent out_events[2]{};
    const OrbisKernelTimespec poll{0, 0};
    // The return value is the number of events, not a status code, so one pending event gives 1.
    ASSERT_EQ(kq.posix_kevent(q, nullptr, 0, out_events, 2, &poll), 1);
    EXPECT_EQ(out_events[0].ident, 2u);
    EXPECT_EQ(out_events[0].udata, &u);
    // The event was added with Clear, so the report above reset it and a second poll finds
    // nothing.
    EXPECT_EQ(kq.posix_kevent(q, nullptr, 0, out_events, 2, &poll), 0) << "a timed-out wait is not an error";

    // Errno 9 is the bad handle and 2 the missing entry, the low bits of kBadHandle and kNoEntry.
    // Id 3 was never added, so both deleting and triggering it fail.
    const struct {
        int kq;
        OrbisKernelEvent change;
        s32 errno_value;
    } failures[] = {
        {12345, change(2, OrbisKernelEvent::User, 0, 0, nullptr), 9},
        {q, change(3, OrbisKernelEvent::User, OrbisKernelEvent::Delete, 0, nullptr), 2},
        {q, change(3, OrbisKernelEvent::User, 0, 0x01000000, nullptr), 2},
    };
    for (const auto& f : failures) {
        *__Error() = 0;
        EXPECT_EQ(kq.posix_kevent(f.kq, &f.change, 1, nullptr, 0, nullptr), -1);
        EXPECT_EQ(*__Error(), f.errno_value);
    }
}

// Queues created, triggered, waited on and deleted from several threads at once.
TEST(EventQueueThreads, CreateWaitTriggerDelete) {
    StartKernelService();
    Kq kq;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&kq] {
            for (int i = 0; i < 200; ++i) {
                OrbisKernelEqueue eq = 0;
                ASSERT_EQ(kq.Create(&eq, "stress"), 0);
                ASSERT_EQ(kq.AddUserEdge(eq, 1), 0);
                ASSERT_EQ(kq.AddTimer(eq, 2, 1000, nullptr), 0);
                // The results in this thread go unchecked, because the queue may be deleted before
                // or during either call.
                std::thread other([&kq, eq] {
                    kq.Trigger(eq, 1, nullptr);
                    OrbisKernelEvent ev[2];
                    int n = 0;
                    kq.Wait(eq, ev, 2, &n, nullptr); // ends with an event or with the delete
                });
                OrbisKernelEvent ev[2];
                int n = 0;
                // 500 µs is shorter than the 1 ms timer, so this wait may end with the user event
                // or with nothing, depending on who got the trigger.
                OrbisKernelUseconds timo = 500;
                kq.Wait(eq, ev, 2, &n, &timo);
                // Deleting before the join lets the delete land while the other thread is
                // triggering or waiting, which is the race under test.
                ASSERT_EQ(kq.Delete(eq), 0);
                other.join();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    StopKernelService();
}

} // namespace equeue_test
