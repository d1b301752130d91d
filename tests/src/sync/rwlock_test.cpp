// Reader-writer locks through the handlers bound to the game's imports, under real threads.
#include <atomic>
#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "runtime_rwlock.h"
#include "sync_util.h"

namespace rwlock_test {

using LockFn = int32_t (*)(uint64_t*);
using TimedFn = int32_t (*)(uint64_t*, const GuestTime*);

// Resolves every lock call by its import name when an object is built, so the tests go through the
// same handlers a game would reach. The object holds function pointers only; the state of a lock
// lives behind the handle in the caller's variable. That variable is 0 before the lock exists, a
// value above 1 while it lives and 1 once it is destroyed, and the tests rely on these three
// states throughout.
struct Rw {
    int32_t (*init)(uint64_t*, const uint64_t*, const char*) =
        Bound<int32_t (*)(uint64_t*, const uint64_t*, const char*)>("scePthreadRwlockInit");
    LockFn destroy = Bound<LockFn>("scePthreadRwlockDestroy");
    LockFn rdlock = Bound<LockFn>("scePthreadRwlockRdlock");
    LockFn wrlock = Bound<LockFn>("scePthreadRwlockWrlock");
    LockFn tryrdlock = Bound<LockFn>("scePthreadRwlockTryrdlock");
    LockFn trywrlock = Bound<LockFn>("scePthreadRwlockTrywrlock");
    LockFn unlock = Bound<LockFn>("scePthreadRwlockUnlock");
    TimedFn timedrdlock = Bound<TimedFn>("scePthreadRwlockTimedrdlock");
    TimedFn timedwrlock = Bound<TimedFn>("scePthreadRwlockTimedwrlock");
    LockFn attr_init = Bound<LockFn>("scePthreadRwlockattrInit");
    LockFn attr_destroy = Bound<LockFn>("scePthreadRwlockattrDestroy");
    int32_t (*attr_settype)(uint64_t*, int) = Bound<int32_t (*)(uint64_t*, int)>("scePthreadRwlockattrSettype");
    int32_t (*attr_setpshared)(uint64_t*, int) =
        Bound<int32_t (*)(uint64_t*, int)>("scePthreadRwlockattrSetpshared");
};

// Runs `op` on a thread of its own and returns its result.
int32_t OnOtherThread(LockFn op, uint64_t* lock) {
    int32_t result = -1;
    // The thread has ended when this returns, so a lock that `op` obtained stays held by a thread
    // that can no longer release it. Callers use this to make a later destroy report kEbusy.
    std::thread([&] { result = op(lock); }).join();
    return result;
}

// Gives an absolute CLOCK_REALTIME deadline, as the timed locks expect. Going through total
// nanoseconds carries into the seconds: 10 s 950 ms plus 60 ms becomes sec 11, nsec 10,000,000, so
// nsec stays below the limit at which a waiting call is refused.
GuestTime RealtimeIn(std::chrono::milliseconds from_now) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec + from_now.count() * 1'000'000;
    return GuestTime{ns / 1'000'000'000, ns % 1'000'000'000};
}

// Follows the main thread's hold count: three read locks make 3, two unlocks leave 1, and only the
// last unlock lets the writer in.
TEST(Rwlock, RecursiveReadsAreCountedAndServedPastAQueuedWriter) {
    const Rw rw;
    uint64_t lock = 0; // the console's static initialiser: created on first use
    ASSERT_EQ(rw.rdlock(&lock), 0);
    EXPECT_GT(lock, 1u);

    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_EQ(rw.wrlock(&lock), 0);
        written = true;
        EXPECT_EQ(rw.unlock(&lock), 0);
    });
    // Without this wait the next read could run before the writer has queued, and the test would
    // no longer show that a recursive read passes a waiting writer.
    ASSERT_TRUE(Eventually([&] { return runtime_rwlock_waiters(lock) == 1; })); // the writer queued up
    EXPECT_EQ(rw.rdlock(&lock), 0);     // from the thread's own record, not the host lock
    EXPECT_EQ(rw.tryrdlock(&lock), 0);  // a third hold
    EXPECT_EQ(rw.unlock(&lock), 0);
    EXPECT_EQ(rw.unlock(&lock), 0);
    EXPECT_EQ(OnOtherThread(rw.trywrlock, &lock), kEbusy); // one hold is left
    EXPECT_FALSE(written);
    EXPECT_EQ(rw.unlock(&lock), 0); // the last one releases the host lock
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(rw.unlock(&lock), kEperm); // nothing held any more
    EXPECT_EQ(rw.destroy(&lock), 0);
}

// Covers requests that the calling thread's own hold makes impossible: blocking and timed calls
// give kEdeadlk, try calls give kEbusy. A reader asking for another read is missing from the table
// because that succeeds as a recursive hold.
TEST(Rwlock, OwnHoldsAreRefusedInsteadOfDeadlocking) {
    const Rw rw;
    // Long expired, yet the timed cases expect kEdeadlk and not kEtimedout: the thread's own hold
    // is judged before the deadline.
    const GuestTime past{1, 0};
    struct Case {
        bool hold_write;
        int op; // 0 rd, 1 wr, 2 tryrd, 3 trywr, 4 timedrd, 5 timedwr
        int32_t expected;
    };
    const Case cases[] = {
        {false, 1, kEdeadlk}, {false, 3, kEbusy}, {false, 5, kEdeadlk},                      // reader wants write
        {true, 0, kEdeadlk},  {true, 1, kEdeadlk}, {true, 2, kEbusy}, {true, 3, kEbusy},     // writer wants more
        {true, 4, kEdeadlk},  {true, 5, kEdeadlk},
    };
    for (const Case& c : cases) {
        uint64_t lock = 0;
        ASSERT_EQ(rw.init(&lock, nullptr, "own"), 0);
        ASSERT_EQ(c.hold_write ? rw.wrlock(&lock) : rw.rdlock(&lock), 0);
        int32_t result = 0;
        switch (c.op) {
        case 0: result = rw.rdlock(&lock); break;
        case 1: result = rw.wrlock(&lock); break;
        case 2: result = rw.tryrdlock(&lock); break;
        case 3: result = rw.trywrlock(&lock); break;
        case 4: result = rw.timedrdlock(&lock, &past); break;
        case 5: result = rw.timedwrlock(&lock, &past); break;
        }
        EXPECT_EQ(result, c.expected) << "write held " << c.hold_write << ", op " << c.op;
        // The refusal left the holds as they were: one unlock frees the lock for others.
        EXPECT_EQ(rw.unlock(&lock), 0);
        // A write lock is granted only when nobody holds the lock, so this fails if the refused
        // call had added a hold.
        EXPECT_EQ(OnOtherThread(rw.trywrlock, &lock), 0);
        EXPECT_EQ(rw.destroy(&lock), kEbusy); // the other thread still holds it
    }
}

// The time argument matters only when the call has to wait: a free lock is granted with a null or
// malformed time, while the same values give kEinval once another thread holds it.
TEST(Rwlock, TimedLocks) {
    const Rw rw;
    uint64_t lock = 0;
    EXPECT_EQ(rw.timedrdlock(&lock, nullptr), 0); // a free lock is taken whatever the time says
    EXPECT_EQ(rw.unlock(&lock), 0);
    // One above the largest valid nanosecond value, 999,999,999.
    const GuestTime bad_nsec{0, 1'000'000'000};
    EXPECT_EQ(rw.timedwrlock(&lock, &bad_nsec), 0);
    EXPECT_EQ(rw.unlock(&lock), 0);

    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    // The holder must be another thread, since a hold of the calling thread would give kEdeadlk
    // before the time is looked at.
    std::thread owner([&] {
        EXPECT_EQ(rw.wrlock(&lock), 0);
        held = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(rw.unlock(&lock), 0);
    });
    ASSERT_TRUE(Eventually([&] { return held.load(); }));
    const GuestTime negative_nsec{0, -1};
    const GuestTime past{1, 0};
    EXPECT_EQ(rw.timedrdlock(&lock, nullptr), kEinval);
    EXPECT_EQ(rw.timedrdlock(&lock, &bad_nsec), kEinval);
    EXPECT_EQ(rw.timedwrlock(&lock, &negative_nsec), kEinval);
    EXPECT_EQ(rw.timedrdlock(&lock, &past), kEtimedout);

    const GuestTime deadline = RealtimeIn(std::chrono::milliseconds(60));
    EXPECT_EQ(rw.timedwrlock(&lock, &deadline), kEtimedout);
    // Read from the same clock as the deadline, so the two can be compared directly: seconds
    // first, nanoseconds only when the seconds are equal.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    EXPECT_TRUE(now.tv_sec > deadline.sec || (now.tv_sec == deadline.sec && now.tv_nsec >= deadline.nsec))
        << "the timed lock gave up before its deadline";

    // A failed attempt leaves nothing behind: the lock can be destroyed once the owner is gone.
    release = true;
    owner.join();
    const GuestTime later = RealtimeIn(std::chrono::seconds(5));
    EXPECT_EQ(rw.timedrdlock(&lock, &later), 0);
    EXPECT_EQ(rw.unlock(&lock), 0);
    EXPECT_EQ(rw.destroy(&lock), 0);
}

// A variable holding 0 is accepted and stays 0 on destroy, but any other value must belong to a
// live lock.
TEST(Rwlock, HandlesAreCheckedAgainstTheRegistry) {
    const Rw rw;
    uint64_t lock = 0;
    EXPECT_EQ(rw.destroy(&lock), 0); // never created: nothing to do
    EXPECT_EQ(lock, 0u);
    ASSERT_EQ(rw.init(&lock, nullptr, nullptr), 0);
    // Kept because destroy overwrites the variable with 1, and the old handle value is needed
    // below.
    const uint64_t copy = lock;
    EXPECT_EQ(rw.destroy(&lock), 0);
    EXPECT_EQ(lock, 1u);

    uint64_t stale = copy;
    // Looks like a plausible pointer, being derived from a stack address, but was never handed out
    // as a handle.
    uint64_t forged = reinterpret_cast<uint64_t>(&stale) + 8;
    for (uint64_t* handle : {&lock, &stale, &forged}) {
        const uint64_t before = *handle;
        EXPECT_EQ(rw.rdlock(handle), kEinval);
        EXPECT_EQ(rw.wrlock(handle), kEinval);
        EXPECT_EQ(rw.tryrdlock(handle), kEinval);
        EXPECT_EQ(rw.trywrlock(handle), kEinval);
        // A null time is fine for a free lock, so kEinval comes from the handle here.
        EXPECT_EQ(rw.timedrdlock(handle, nullptr), kEinval);
        EXPECT_EQ(rw.unlock(handle), kEinval);
        EXPECT_EQ(rw.destroy(handle), kEinval);
        // A refused call must not write to the variable, neither to create a lock in it nor to
        // mark it destroyed.
        EXPECT_EQ(*handle, before);
    }
    EXPECT_EQ(rw.init(nullptr, nullptr, nullptr), kEinval);
    EXPECT_EQ(rw.rdlock(nullptr), kEinval);
    EXPECT_EQ(rw.unlock(nullptr), kEinval);
    EXPECT_EQ(rw.destroy(nullptr), kEinval);
}

TEST(Rwlock, AStaleHandleNeverReachesTheLockThatReusedItsSlot) {
    const Rw rw;
    uint64_t first = 0;
    ASSERT_EQ(rw.init(&first, nullptr, "first"), 0);
    uint64_t stale = first;
    ASSERT_EQ(rw.destroy(&first), 0);

    // Locks are created until one takes the destroyed lock's slot.
    std::vector<uint64_t> made;
    // Zero can mean "not found yet" because it is never the handle of a created lock.
    uint64_t reused = 0;
    for (int i = 0; i < 100000 && reused == 0; ++i) {
        uint64_t lock = 0;
        ASSERT_EQ(rw.init(&lock, nullptr, "later"), 0);
        made.push_back(lock);
        // Handles that agree in their low 18 bits share a slot: 0x40005 and 0x80005 both give 5.
        // The bits above must then tell the old lock from the new one, which is what the check for
        // different values below relies on.
        if ((lock & 0x3FFFF) == (stale & 0x3FFFF)) {
            reused = lock;
        }
    }
    ASSERT_NE(reused, 0u) << "no later lock took the slot";
    EXPECT_NE(reused, stale);

    EXPECT_EQ(rw.wrlock(&stale), kEinval);
    EXPECT_EQ(rw.rdlock(&stale), kEinval);
    EXPECT_EQ(rw.unlock(&stale), kEinval);
    EXPECT_EQ(rw.destroy(&stale), kEinval);
    EXPECT_EQ(runtime_rwlock_waiters(stale), 0u);
    uint64_t live = reused;
    EXPECT_EQ(OnOtherThread(rw.trywrlock, &live), 0); // untouched by the stale calls
    for (uint64_t& lock : made) {
        // The reused lock is still write-held by the ended thread, so it alone stays busy. A
        // successful destroy changes `lock` to 1, which never equals `reused`, so the expected
        // value is the same whichever argument is evaluated first.
        EXPECT_EQ(rw.destroy(&lock), lock == reused ? kEbusy : 0);
    }
}

// Holds must belong to the thread itself and not to an identity that the host may hand out again.
TEST(Rwlock, ANewThreadNeverInheritsADeadThreadsHolds) {
    const Rw rw;
    uint64_t lock = 0;
    ASSERT_EQ(rw.init(&lock, nullptr, "orphaned"), 0);
    std::thread([&] { EXPECT_EQ(rw.rdlock(&lock), 0); }).join(); // ends holding a read lock
    // The host hands the dead thread's identity to new threads as soon as it is joined.
    for (int i = 0; i < 3; ++i) {
        std::thread([&] {
            // Must come before this thread takes a hold of its own, or it would succeed and prove
            // nothing about the inherited one.
            EXPECT_EQ(rw.unlock(&lock), kEperm);
            EXPECT_EQ(rw.trywrlock(&lock), kEbusy); // the host lock is still read-held
            EXPECT_EQ(rw.rdlock(&lock), 0);         // a read hold of its own, not a recursive one
            EXPECT_EQ(rw.unlock(&lock), 0);
            // The second unlock is refused, which shows that the read above was counted as a first
            // hold and not added to the dead thread's.
            EXPECT_EQ(rw.unlock(&lock), kEperm);
        }).join();
    }
    // The dead thread's read hold was never released, so the lock cannot be destroyed even though
    // no living thread holds it.
    EXPECT_EQ(rw.destroy(&lock), kEbusy);
}

TEST(Rwlock, MisalignedVariablesAreRefusedUntouched) {
    const Rw rw;
    alignas(8) uint8_t storage[16] = {};
    // The eight bytes at offsets 4 to 11 lie inside the storage, so only the alignment is wrong.
    auto* odd = reinterpret_cast<uint64_t*>(storage + 4); // holds 0: created on first use
    for (LockFn op : {rw.rdlock, rw.wrlock, rw.tryrdlock, rw.trywrlock, rw.unlock, rw.destroy}) {
        EXPECT_EQ(op(odd), kEinval);
    }
    EXPECT_EQ(rw.timedrdlock(odd, nullptr), kEinval);
    EXPECT_EQ(rw.init(odd, nullptr, nullptr), kEinval);
    // Checks the bytes around the variable too: a lock created on first use would have left a
    // handle here.
    for (uint8_t byte : storage) {
        EXPECT_EQ(byte, 0);
    }
}

// Destroy must give kEbusy while the lock is held, and once it has succeeded the users may see
// nothing but kEinval.
TEST(Rwlock, ADestroyRacingAcquisitionsEitherWaitsForThemOrEndsThem) {
    const Rw rw;
    for (int round = 0; round < 20; ++round) {
        uint64_t lock = 0;
        ASSERT_EQ(rw.init(&lock, nullptr, "raced"), 0);
        const uint64_t handle = lock;
        std::atomic<int> started{0};
        std::vector<std::thread> users;
        for (int t = 0; t < 3; ++t) {
            users.emplace_back([&, t] {
                // Each user works on its own copy, because destroy writes 1 to `lock` while they
                // run.
                uint64_t mine = handle;
                ++started;
                for (int i = 0; i < 2000; ++i) {
                    const int32_t got = t == 0 ? rw.wrlock(&mine) : rw.rdlock(&mine);
                    if (got == kEinval) {
                        return; // destroyed: every later call is refused
                    }
                    ASSERT_EQ(got, 0);
                    // An acquired lock must still exist at its unlock; kEinval is acceptable only
                    // from the acquisition.
                    ASSERT_EQ(rw.unlock(&mine), 0);
                }
            });
        }
        while (started.load() < 3) std::this_thread::yield();
        int32_t result;
        while ((result = rw.destroy(&lock)) == kEbusy) {
            std::this_thread::yield();
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(lock, 1u);
        // Users leave early once refused, or finish their rounds if destroy comes late; both must
        // be joined before the vector goes away.
        for (std::thread& t : users) t.join();
    }
}

TEST(Rwlock, WritersExcludeEveryone) {
    const Rw rw;
    // Left at 0 on purpose: the four threads race to create the lock on first use and must all end
    // up with the same one.
    uint64_t lock = 0;
    int64_t value = 0; // guarded by the lock only
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // A third of the turns read, and adding `t` shifts the pattern so that the threads
                // do not read in the same rounds.
                if ((i + t) % 3 == 0) {
                    EXPECT_EQ(rw.rdlock(&lock), 0);
                    const int64_t seen = value;
                    if (seen % 2 != 0) {
                        torn = true; // a reader saw a writer's half-done update
                    }
                    EXPECT_EQ(rw.unlock(&lock), 0);
                } else {
                    EXPECT_EQ(rw.wrlock(&lock), 0);
                    // Two separate steps leave the value odd only while the write lock is held,
                    // which is what the readers look for.
                    ++value;
                    ++value;
                    EXPECT_EQ(rw.unlock(&lock), 0);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_FALSE(torn);
    // Repeats the threads' choice to count the write turns: 2667 of the 8000 turns read and 5333
    // write, so the value must end at 10666. A lost increment would make it smaller.
    int64_t writes = 0;
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 2000; ++i) {
            writes += (i + t) % 3 != 0;
        }
    }
    EXPECT_EQ(value, 2 * writes);
    EXPECT_EQ(rw.destroy(&lock), 0);
}

TEST(Rwlock, Attributes) {
    const Rw rw;
    uint64_t attr = 0;
    // Unlike a lock variable, an attribute variable holding 0 is not created on first use; it has
    // to go through attr_init.
    EXPECT_EQ(rw.attr_destroy(&attr), kEinval);
    EXPECT_EQ(rw.attr_settype(&attr, 1), kEinval);
    EXPECT_EQ(rw.attr_init(nullptr), kEinval);
    ASSERT_EQ(rw.attr_init(&attr), 0);
    EXPECT_NE(attr, 0u);
    EXPECT_EQ(rw.attr_settype(&attr, 2), 0);
    EXPECT_EQ(rw.attr_setpshared(&attr, 1), 0);

    uint64_t lock = 0;
    ASSERT_EQ(rw.init(&lock, &attr, "with attr"), 0);
    EXPECT_EQ(rw.destroy(&lock), 0);
    uint64_t empty = 0;
    // A null attribute pointer means defaults, but a pointer to an empty attribute variable is
    // refused.
    EXPECT_EQ(rw.init(&lock, &empty, "empty attr"), kEinval);

    EXPECT_EQ(rw.attr_destroy(&attr), 0);
    EXPECT_EQ(attr, 0u);

    // The threadsafe style runs the test afresh in a new process instead of continuing from a
    // plain fork, which matters as other tests here start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Neither empty nor produced by attr_init; init does not return an error for it but stops the
    // process with status 21.
    uint64_t other = 0x1234;
    EXPECT_EXIT(rw.init(&lock, &other, "bad"), testing::ExitedWithCode(21),
                "STOP: non-default PS4 rwlock attributes are not implemented\n");
}

} // namespace rwlock_test
