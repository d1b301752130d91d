// Callout contexts: a guest timer thread per context running the game's entries in deadline order.
// Waits are bounded and timing is checked as lower bounds only.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_common.h"
#include "eventually.h"
#include "runtime_thread.h"

namespace np_callout_test {

using namespace Libraries::Np::NpCommon;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs callout contexts against the real clock. The Record handler appends to a Journal reached
// through a global pointer, and the tests then compare the recorded order, threads and times, or
// read the context's linked list directly. The fixture opens a context before each of its tests
// and ends it afterwards; the lifecycle tests manage their own, as they check termination,
// refusals and concurrent use. Entries belong to the tests and are linked by address, so each must
// have run, been unlinked or lost its context's thread before it goes out of scope.
constexpr s32 kNotInitialized = static_cast<s32>(0x80558001);
constexpr s32 kAlreadyInitialized = static_cast<s32>(0x80558002);
constexpr s32 kAlreadyScheduled = static_cast<s32>(0x80558006);

// What the handlers saw, in the order they ran.
struct Journal {
    // Guards the three vectors. Tests read them without it only after WaitFor, when no further
    // handler is due.
    std::mutex mutex;
    std::vector<u64> args;
    // Parallel to `args`: index i is the same run in all three, as Record appends to them under
    // one lock.
    std::vector<GuestThread*> threads;
    std::vector<Clock::time_point> times;

    size_t Count() {
        std::scoped_lock lock{mutex};
        return args.size();
    }
    // Waits (at most 10 s) until `count` handlers ran.
    bool WaitFor(size_t count) {
        // More runs than asked for also satisfy this, so tests compare the whole `args` afterwards
        // to catch extra ones.
        return Eventually([&] { return Count() >= count; });
    }
};
// A handler receives only a u64, so the journal is reached from here. Record does not check for
// null: set this before starting an entry and clear it only once the context's thread has ended.
Journal* g_journal = nullptr;

void Record(u64 arg) {
    std::scoped_lock lock{g_journal->mutex};
    g_journal->args.push_back(arg);
    g_journal->threads.push_back(runtime_thread_current());
    g_journal->times.push_back(Clock::now());
}

// Reads the clock that `deadline_usec` is measured on, so the two can be compared directly.
s64 Now() {
    s64 now = 0;
    EXPECT_EQ(sceNpGetSystemClockUsec(&now), 0);
    return now;
}

// The first scheduled entry and the one after it, read under the context's lock as the thread
// changes them under it.
std::pair<OrbisNpCalloutEntry*, OrbisNpCalloutEntry*> Head(OrbisNpCalloutContext& ctx) {
    EXPECT_EQ(sceNpMutexLock(&ctx.mutex), 0);
    const auto head = std::make_pair(ctx.head, ctx.head != nullptr ? ctx.head->next : nullptr);
    EXPECT_EQ(sceNpMutexUnlock(&ctx.mutex), 0);
    return head;
}

// Unlinks what is still scheduled before the test's entries go out of scope (declared after them),
// so the context's thread never reads an entry that no longer exists while the fixture ends it.
struct ForgetEntries {
    OrbisNpCalloutContext& ctx;
    ~ForgetEntries() {
        EXPECT_EQ(sceNpMutexLock(&ctx.mutex), 0);
        // One write drops the whole chain; the entries' own `next` pointers keep their values.
        ctx.head = nullptr;
        EXPECT_EQ(sceNpMutexUnlock(&ctx.mutex), 0);
    }
};

class NpCallout : public testing::Test {
protected:
    void SetUp() override {
        g_journal = &journal;
        ASSERT_EQ(sceNpCalloutInitCtx(&ctx, "NpCalloutTest", 0x10000, 0, 0), 0);
        ASSERT_EQ(ctx.active, 1);
    }
    void TearDown() override {
        // Must come before `g_journal` is cleared: until the termination returns, the thread may
        // still be inside Record.
        sceNpCalloutTermCtx(&ctx);
        EXPECT_EQ(ctx.active, 0);
        g_journal = nullptr;
    }
    // Zeroed so that it starts inactive; sceNpCalloutInitCtx refuses a context whose `active` is
    // set.
    OrbisNpCalloutContext ctx{};
    Journal journal;
};

TEST_F(NpCallout, EntriesFireInDeadlineOrderOnTheContextsOwnThread) {
    OrbisNpCalloutEntry e30{}, e10{}, e20{};
    const ForgetEntries forget{ctx};
    const auto start = Clock::now();
    // Started out of order on purpose: 10 ms has to go in front of 30 ms, and 20 ms between the
    // two.
    ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &e30, 30000, Record, 30), 0);
    ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &e10, 10000, Record, 10), 0);
    ASSERT_EQ(sceNpCalloutStartOnCtx64(&ctx, &e20, 20000, Record, 20), 0);
    ASSERT_TRUE(journal.WaitFor(3));
    EXPECT_EQ(journal.args, (std::vector<u64>{10, 20, 30}));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(journal.threads[i], ctx.thread) << i;
        // `start` was read before any entry was started, so load can only lengthen the interval:
        // the runs come at least 10, 20 and 30 ms after it.
        EXPECT_GE(journal.times[i] - start, std::chrono::milliseconds{10 * (i + 1)}) << i;
    }
    // The third handler may not have returned yet, so this also needs an entry to be unlinked
    // before its handler is called.
    EXPECT_EQ(Head(ctx).first, nullptr);
    // 7 is a value the call would not report, so the 0 below must have been written by it.
    u32 removed = 7;
    EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &e10, &removed), 0);
    EXPECT_EQ(removed, 0u) << "an entry that already ran";
}

TEST_F(NpCallout, EqualDeadlinesRunNewestFirst) {
    OrbisNpCalloutEntry older{}, newer{};
    const ForgetEntries forget{ctx};
    ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &older, 3000000, Record, 1), 0);
    // Aim the second entry at the first one's deadline; the clock may tick between our reading and
    // the library's, so try until the two deadlines meet.
    bool met = false;
    for (int attempt = 0; attempt < 100000 && !met; ++attempt) {
        // The deadline is the library's own clock reading plus this delay. With `older` due at
        // 5000000 and a reading of 2000400, the delay is 2999600; if the library reads 2000401,
        // the deadline is 5000001 and misses by one.
        const s64 delay = older.deadline_usec - Now();
        if (delay <= 0) {
            break;
        }
        ASSERT_EQ(sceNpCalloutStartOnCtx64(&ctx, &newer, delay, Record, 2), 0);
        met = newer.deadline_usec == older.deadline_usec;
        if (!met) {
            // A miss has to be unlinked before the next attempt, as starting a scheduled entry is
            // refused.
            u32 removed = 0;
            ASSERT_EQ(sceNpCalloutStopOnCtx(&ctx, &newer, &removed), 0);
            ASSERT_EQ(removed, 1u);
        }
    }
    ASSERT_TRUE(met) << "the deadlines never met";
    EXPECT_EQ(Head(ctx), std::make_pair(&newer, &older));
    ASSERT_TRUE(journal.WaitFor(2));
    EXPECT_EQ(journal.args, (std::vector<u64>{2, 1}));
}

TEST_F(NpCallout, DelayZeroRunsOnTheNextPassAheadOfLaterEntries) {
    OrbisNpCalloutEntry later{}, now{};
    const ForgetEntries forget{ctx};
    ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &later, 10000000, Record, 1), 0);
    ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &now, 0, Record, 2), 0);
    ASSERT_TRUE(journal.WaitFor(1));
    // Gives `later` time to show up in the journal if it were wrongly run along with `now`.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(journal.args, std::vector<u64>{2});
    EXPECT_EQ(Head(ctx).first, &later);
}

TEST_F(NpCallout, RestartingAScheduledEntryIsRefusedAndChangesNothing) {
    OrbisNpCalloutEntry a{}, b{}, c{};
    const ForgetEntries forget{ctx};
    ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &a, 5000000, Record, 1), 0);
    ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &b, 6000000, Record, 2), 0);
    ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &c, 7000000, Record, 3), 0);
    const OrbisNpCalloutEntry before = b;
    // Delay, handler and argument all differ from the first start, so a field written before the
    // refusal would show below.
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &b, 0, nullptr, 99), kAlreadyScheduled);
    EXPECT_EQ(sceNpCalloutStartOnCtx64(&ctx, &b, 1, Record, 98), kAlreadyScheduled);
    EXPECT_EQ(b.next, before.next);
    EXPECT_EQ(b.handler, before.handler);
    EXPECT_EQ(b.deadline_usec, before.deadline_usec);
    EXPECT_EQ(b.arg, before.arg);
    EXPECT_EQ(ctx.head, &a);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.next, &c);
    EXPECT_EQ(c.next, nullptr);

    u32 removed = 7;
    EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &b, &removed), 0);
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(a.next, &c);
    EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &b, &removed), 0);
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &a, nullptr), 0) << "no place to report is no error";
    EXPECT_EQ(ctx.head, &c);
}

TEST_F(NpCallout, TheThirtyTwoBitFormIgnoresTheUpperHalfOfTheDelay) {
    OrbisNpCalloutEntry short_form{}, long_form{};
    const ForgetEntries forget{ctx};
    const s64 before = Now();
    // 2^32 + 3000000 keeps only 3000000 in its low 32 bits, so the entry is due in three seconds.
    // The 64-bit form below keeps all of 2^32 microseconds, about 72 minutes.
    ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &short_form, (u64{1} << 32) + 3000000, Record, 1), 0);
    ASSERT_EQ(sceNpCalloutStartOnCtx64(&ctx, &long_form, s64{1} << 32, Record, 2), 0);
    const s64 after = Now();
    EXPECT_GE(short_form.deadline_usec, before + 3000000);
    EXPECT_LE(short_form.deadline_usec, after + 3000000);
    EXPECT_GE(long_form.deadline_usec, before + (s64{1} << 32));
    EXPECT_LE(long_form.deadline_usec, after + (s64{1} << 32));
}

TEST_F(NpCallout, InitialisingAnActiveContextIsRefusedAndChangesNothing) {
    OrbisNpCalloutEntry pending{};
    const ForgetEntries forget{ctx};
    ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &pending, 10000000, Record, 1), 0);
    const OrbisNpCalloutContext before = ctx;
    EXPECT_EQ(sceNpCalloutInitCtx(&ctx, "again", 0x10000, 0, 0), kAlreadyInitialized);
    EXPECT_EQ(ctx.thread, before.thread);
    EXPECT_EQ(ctx.mutex, before.mutex);
    EXPECT_EQ(ctx.cond, before.cond);
    // A real initialisation empties the list, so finding `pending` still linked shows that none
    // took place.
    EXPECT_EQ(Head(ctx).first, &pending);
    EXPECT_EQ(ctx.stop_requested, 0);
}

// 0: not started, 1: Slow is running, 2: Slow has finished.
std::atomic<int> g_slow_state{0};

void Slow(u64) {
    g_slow_state = 1;
    std::this_thread::sleep_for(100ms);
    g_slow_state = 2;
}

TEST(NpCalloutLifecycle, TermWaitsForTheThreadAndCallsNoFutureEntry) {
    Journal journal;
    g_journal = &journal;
    OrbisNpCalloutContext ctx{};
    ASSERT_EQ(sceNpCalloutInitCtx(&ctx, nullptr, 0x10000, 0, 0), 0);
    OrbisNpCalloutEntry running{}, future{};
    g_slow_state = 0;
    // The future entry is due three seconds after the start: the termination must come before it
    // even on a loaded machine, and the check afterwards waits past the due time.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &running, 0, Slow, 0), 0);
    ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &future, 3000000, Record, 1), 0);
    while (g_slow_state == 0) {
        std::this_thread::sleep_for(1ms);
    }
    // Called while Slow is in its 100 ms sleep, so a termination that did not wait for the thread
    // would return with the state still 1.
    sceNpCalloutTermCtx(&ctx);
    EXPECT_EQ(g_slow_state, 2) << "returned before the thread ended";
    EXPECT_EQ(ctx.active, 0);
    EXPECT_EQ(ctx.stop_requested, 1);
    EXPECT_EQ(ctx.head, &future) << "left linked";
    std::this_thread::sleep_until(started + 3300ms);
    EXPECT_EQ(journal.Count(), 0u);

    // An inactive context refuses work, and can be initialised again.
    OrbisNpCalloutEntry e{};
    u32 removed = 7;
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &e, 0, Record, 2), kNotInitialized);
    EXPECT_EQ(sceNpCalloutStartOnCtx64(&ctx, &e, 0, Record, 2), kNotInitialized);
    EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &e, &removed), kNotInitialized);
    EXPECT_EQ(removed, 7u);
    sceNpCalloutTermCtx(&ctx); // nothing to do
    // Initialising again clears `head`, which still pointed at `future` from the ended run.
    ASSERT_EQ(sceNpCalloutInitCtx(&ctx, "again", 0x10000, 0, 0), 0);
    EXPECT_EQ(ctx.head, nullptr);
    ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &e, 0, Record, 3), 0);
    EXPECT_TRUE(journal.WaitFor(1));
    sceNpCalloutTermCtx(&ctx);
    EXPECT_EQ(journal.args, std::vector<u64>{3});
    g_journal = nullptr;
}

TEST(NpCalloutLifecycle, NullContextsAndEntriesAreRefusedWithTheInvalidArgumentCode) {
    constexpr s32 kInvalid = static_cast<s32>(0x80550003);
    OrbisNpCalloutEntry e{};
    u32 removed = 7;
    EXPECT_EQ(sceNpCalloutInitCtx(nullptr, "none", 0x10000, 0, 0), kInvalid);
    EXPECT_EQ(sceNpCalloutStartOnCtx(nullptr, &e, 0, Record, 0), kInvalid);
    EXPECT_EQ(sceNpCalloutStartOnCtx64(nullptr, &e, 0, Record, 0), kInvalid);
    EXPECT_EQ(sceNpCalloutStopOnCtx(nullptr, &e, &removed), kInvalid);
    EXPECT_EQ(removed, 7u);
    sceNpCalloutTermCtx(nullptr);

    OrbisNpCalloutContext ctx{};
    ASSERT_EQ(sceNpCalloutInitCtx(&ctx, "NpCalloutNull", 0x10000, 0, 0), 0);
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, nullptr, 0, Record, 0), kInvalid);
    EXPECT_EQ(sceNpCalloutStartOnCtx64(&ctx, nullptr, 0, Record, 0), kInvalid);
    // Unlike the start calls, stopping takes a null entry as one that is not found: it succeeds
    // and writes 0.
    EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, nullptr, &removed), 0) << "no such entry is scheduled";
    EXPECT_EQ(removed, 0u);
    sceNpCalloutTermCtx(&ctx);
    EXPECT_EQ(ctx.head, nullptr);
}

// Each entry's handler marks it done; the test thread that owns it reuses it only then.
struct Slot {
    OrbisNpCalloutEntry entry{};
    // Starts true so that a slot's first use skips the stop and goes straight to the start.
    std::atomic<bool> done{true};
};
std::atomic<int> g_runs{0};

void MarkDone(u64 arg) {
    // Counted before `done` is set, since after that store the owning thread may start the slot
    // again.
    g_runs.fetch_add(1);
    reinterpret_cast<Slot*>(arg)->done.store(true);
}

TEST(NpCalloutLifecycle, StartStopAndTermFromSeveralThreads) {
    OrbisNpCalloutContext ctx{};
    ASSERT_EQ(sceNpCalloutInitCtx(&ctx, "NpCalloutStress", 0x10000, 0, 0), 0);
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    constexpr int kSlots = 4;
    g_runs = 0;
    std::atomic<int> starts{0}, removals{0};
    std::vector<std::thread> threads;
    std::vector<std::vector<Slot>> slots(kThreads);
    for (auto& s : slots) {
        // A Slot holds an atomic and cannot be copied or moved, so each vector is built at full
        // size and handed over whole.
        s = std::vector<Slot>(kSlots);
    }
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto give_up = Clock::now() + 30s;
            for (int round = 0; round < kRounds && Clock::now() < give_up; ++round) {
                // Each thread cycles through its own four slots, so round 5 reuses the slot of
                // round 1 and no two threads start the same entry.
                Slot& slot = slots[t][round % kSlots];
                if (!slot.done.load()) {
                    u32 removed = 0;
                    ASSERT_EQ(sceNpCalloutStopOnCtx(&ctx, &slot.entry, &removed), 0);
                    // 1 means the entry was unlinked and its handler will not run, so it counts as
                    // a removal. 0 means the context's thread already took it, and the slot is
                    // free only once the handler sets `done`.
                    if (removed == 1) {
                        removals.fetch_add(1);
                    } else {
                        while (!slot.done.load()) { // its handler has started
                            std::this_thread::yield();
                        }
                    }
                }
                // Must precede the start: with delay 0 the handler can finish before the call
                // returns, and clearing afterwards would wipe out its `true`.
                slot.done.store(false);
                // The delay cycles through 0, 100 and 200 microseconds; round 5 gives 5 % 3 * 100
                // = 200.
                ASSERT_EQ(sceNpCalloutStartOnCtx(&ctx, &slot.entry, round % 3 * 100, MarkDone,
                                                 reinterpret_cast<u64>(&slot)),
                          0);
                starts.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Every entry still scheduled is due within a few hundred microseconds.
    Eventually([&] { return g_runs.load() + removals.load() >= starts.load(); });
    // Ends the thread first, so the counts are final and `head` can be read without the lock.
    sceNpCalloutTermCtx(&ctx);
    // Each start ends in exactly one run or one removal; an entry both removed and run, or run
    // twice, would make the sum too large.
    EXPECT_EQ(g_runs.load() + removals.load(), starts.load());
    EXPECT_EQ(ctx.head, nullptr);
    EXPECT_GT(g_runs.load(), 0);
}

} // namespace np_callout_test
