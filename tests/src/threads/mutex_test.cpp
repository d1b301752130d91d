// Guest mutexes and condition variables in process: lazy creation from the static initialisers,
// types, timed forms, handle validation and the quarantine of destroyed mutexes.
#include <atomic>
#include <ctime>
#include <functional>
#include <iterator>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "exports.h"

namespace mutex_test {

using Var = uint64_t;
using AttrVar = void*;

// Drives the guest's mutex and condition-variable exports from host threads, through both the sce
// and the POSIX names. A guest variable is a 64-bit slot: 0 and 1 are static initialisers, 2 marks
// a destroyed mutex, and larger values are handles the runtime has to recognise before using them.
// The sce forms return kernel codes and the POSIX forms bare errno numbers for the same outcome,
// so 0x80020016 pairs with 22. Tests with several threads order them with atomic flags, often set
// while the mutex is held, so that taking the mutex afterwards proves that a waiter is blocked.
const LazyExport<int32_t(Var*, AttrVar*, const char*)> mutex_init (KQ_IMPORT("scePthreadMutexInit", "p#J"));
const LazyExport<int32_t(Var*)> lock (KQ_IMPORT("scePthreadMutexLock", "p#J"));
const LazyExport<int32_t(Var*)> trylock (KQ_IMPORT("scePthreadMutexTrylock", "p#J"));
const LazyExport<int32_t(Var*, uint32_t)> timedlock (KQ_IMPORT("scePthreadMutexTimedlock", "p#J"));
const LazyExport<int32_t(Var*)> unlock (KQ_IMPORT("scePthreadMutexUnlock", "p#J"));
const LazyExport<int32_t(Var*)> destroy (KQ_IMPORT("scePthreadMutexDestroy", "p#J"));
const LazyExport<int(Var*)> posix_lock (KQ_IMPORT("pthread_mutex_lock", "I#J"));
const LazyExport<int(Var*)> posix_trylock (KQ_IMPORT("pthread_mutex_trylock", "I#J"));
const LazyExport<int(Var*)> posix_unlock (KQ_IMPORT("pthread_mutex_unlock", "I#J"));
const LazyExport<int(Var*, AttrVar*)> posix_init (KQ_IMPORT("pthread_mutex_init", "I#J"));
const LazyExport<int(Var*)> posix_destroy (KQ_IMPORT("pthread_mutex_destroy", "I#J"));
const LazyExport<int32_t(AttrVar*)> attr_init (KQ_IMPORT("scePthreadMutexattrInit", "p#J"));
const LazyExport<int32_t(AttrVar*, int)> attr_settype (KQ_IMPORT("scePthreadMutexattrSettype", "p#J"));
const LazyExport<int32_t(AttrVar*, int)> attr_setprotocol (KQ_IMPORT("scePthreadMutexattrSetprotocol", "p#J"));
const LazyExport<int32_t(AttrVar*)> attr_destroy (KQ_IMPORT("scePthreadMutexattrDestroy", "p#J"));
const LazyExport<int(AttrVar*)> posix_attr_init (KQ_IMPORT("pthread_mutexattr_init", "I#J"));
const LazyExport<int(AttrVar*, int)> posix_attr_settype (KQ_IMPORT("pthread_mutexattr_settype", "I#J"));
const LazyExport<int(AttrVar*)> posix_attr_destroy (KQ_IMPORT("pthread_mutexattr_destroy", "I#J"));

const LazyExport<int32_t(Var*, const void*, const char*)> cond_init (KQ_IMPORT("scePthreadCondInit", "p#J"));
const LazyExport<int32_t(Var*)> cond_destroy (KQ_IMPORT("scePthreadCondDestroy", "p#J"));
const LazyExport<int32_t(Var*, Var*)> cond_wait (KQ_IMPORT("scePthreadCondWait", "p#J"));
const LazyExport<int32_t(Var*, Var*, uint32_t)> cond_timedwait (KQ_IMPORT("scePthreadCondTimedwait", "p#J"));
const LazyExport<int32_t(Var*)> cond_signal (KQ_IMPORT("scePthreadCondSignal", "p#J"));
const LazyExport<int32_t(Var*)> cond_broadcast (KQ_IMPORT("scePthreadCondBroadcast", "p#J"));
const LazyExport<int32_t(const void**)> condattr_init (KQ_IMPORT("scePthreadCondattrInit", "p#J"));
const LazyExport<int32_t(const void**)> condattr_destroy (KQ_IMPORT("scePthreadCondattrDestroy", "p#J"));
// The guest's time layout, two 64-bit fields. The POSIX timed wait reads it as an absolute time,
// whereas the sce form takes a length of time as a plain number.
struct Timespec {
    int64_t sec, nsec;
};
const LazyExport<int(Var*, Var*, const Timespec*)> posix_timedwait
    (KQ_IMPORT("pthread_cond_timedwait", "I#J"));
const LazyExport<int(Var*, Var*)> posix_cond_wait (KQ_IMPORT("pthread_cond_wait", "I#J"));
const LazyExport<int(Var*)> posix_cond_destroy (KQ_IMPORT("pthread_cond_destroy", "I#J"));
const LazyExport<int(Var*)> posix_cond_signal (KQ_IMPORT("pthread_cond_signal", "I#J"));
const LazyExport<int(Var*, const void*)> posix_cond_init (KQ_IMPORT("pthread_cond_init", "I#J"));
const LazyExport<int(Var*)> posix_cond_broadcast (KQ_IMPORT("pthread_cond_broadcast", "I#J"));

// An address the runtime must never read: any access faults.
Var NoAccessAddress() {
    // Mapped once and kept for the life of the process, so later calls return the same address.
    static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return reinterpret_cast<Var>(page);
}

TEST(Mutexes, StaticInitialisersCreateAnErrorCheckingMutex) {
    for (Var initial : {Var{0}, Var{1}}) {
        Var m = initial;
        ASSERT_EQ(lock(&m), 0);
        // Values up to 2 have fixed meanings, so a created mutex must have a handle above them.
        EXPECT_GT(m, 2u);
        // An error-checking mutex answers its owner's second lock with an error instead of
        // blocking; 0x8002000B and 11 are the two forms of that code. The refused calls don't
        // deepen the lock, so one unlock frees it.
        EXPECT_EQ(lock(&m), kSceEdeadlk);
        EXPECT_EQ(posix_lock(&m), 11);
        EXPECT_EQ(unlock(&m), 0);
        EXPECT_EQ(unlock(&m), kSceEperm);
        EXPECT_EQ(destroy(&m), 0);
    }
    // The unary plus turns each lambda into a function pointer, giving both the one type the list
    // needs. Try and timed locks must also create the mutex on first use.
    for (auto* first : {+[](Var* v) { return trylock(v); }, +[](Var* v) { return timedlock(v, 0); }}) {
        Var m = 0;
        EXPECT_EQ(first(&m), 0);
        EXPECT_GT(m, 2u);
        EXPECT_EQ(unlock(&m), 0);
    }
}

TEST(Mutexes, NeverCreatedAndDestroyedVariables) {
    Var m = 0;
    // Unlock does not create a mutex: nobody can own one that does not exist, so the answer is
    // "not owner" and the variable stays 0.
    EXPECT_EQ(unlock(&m), kSceEperm);
    EXPECT_EQ(m, 0u);
    // Destroying a variable that was never used succeeds and leaves the initialiser, so it can
    // still be locked later.
    EXPECT_EQ(destroy(&m), 0);
    EXPECT_EQ(m, 0u);

    ASSERT_EQ(mutex_init(&m, nullptr, "named"), 0);
    ASSERT_EQ(destroy(&m), 0);
    // 2 is the mark of a destroyed mutex. Unlike 0 and 1 it does not cause a new one to be
    // created, so use after destroy is refused until an explicit init.
    EXPECT_EQ(m, 2u);
    for (const auto* call : {&lock, &trylock, &unlock, &destroy}) {
        EXPECT_EQ((*call)(&m), kSceEinval);
        EXPECT_EQ((*call)(nullptr), kSceEinval);
    }
    EXPECT_EQ(timedlock(&m, 10), kSceEinval);
    EXPECT_EQ(posix_unlock(&m), 22);
    EXPECT_EQ(posix_destroy(&m), 22);
    EXPECT_EQ(mutex_init(nullptr, nullptr, nullptr), kSceEinval);
    // A new init makes the variable usable again.
    ASSERT_EQ(posix_init(&m, nullptr), 0);
    EXPECT_EQ(posix_trylock(&m), 0);
    EXPECT_EQ(posix_unlock(&m), 0);
}

TEST(Mutexes, ForgedAndStaleHandlesAreRefusedWithoutUse) {
    // Values that are no mutex of ours: an unreadable page, a host object, a misaligned address
    // inside a real mutex. None of them is read.
    Var real = 0;
    ASSERT_EQ(mutex_init(&real, nullptr, nullptr), 0);
    Var host_object = 0;
    // The last value points into a live mutex, so it is not enough to check that an address lies
    // in the runtime's own memory; it must be the start of a mutex.
    for (Var forged : {NoAccessAddress(), reinterpret_cast<Var>(&host_object), real + 8}) {
        Var m = forged;
        for (const auto* call : {&lock, &trylock, &unlock, &destroy}) {
            EXPECT_EQ((*call)(&m), kSceEinval) << std::hex << forged;
        }
        EXPECT_EQ(timedlock(&m, 0), kSceEinval);
        // A refusal leaves the guest's variable as it was, neither marked destroyed nor replaced
        // by a new mutex.
        EXPECT_EQ(m, forged);
    }

    // A copy of a destroyed mutex's handle keeps working while the mutex is in quarantine, but
    // cannot destroy it a second time.
    Var copy = real;
    ASSERT_EQ(destroy(&real), 0);
    EXPECT_EQ(lock(&copy), 0);
    EXPECT_EQ(unlock(&copy), 0);
    EXPECT_EQ(destroy(&copy), kSceEinval);

    // 4096 later destroys push it out: its handle is then refused.
    for (int i = 0; i < 4095; ++i) {
        Var m = 0;
        ASSERT_EQ(lock(&m), 0);
        ASSERT_EQ(unlock(&m), 0);
        ASSERT_EQ(destroy(&m), 0);
    }
    EXPECT_EQ(lock(&copy), 0);
    EXPECT_EQ(unlock(&copy), 0);
    // This is the 4096th destroy after that of `real`, the one that pushes it out. From here the
    // old handle is unknown, and unlock gives EINVAL rather than EPERM.
    Var last = 0;
    ASSERT_EQ(mutex_init(&last, nullptr, nullptr), 0);
    ASSERT_EQ(destroy(&last), 0);
    EXPECT_EQ(lock(&copy), kSceEinval);
    EXPECT_EQ(unlock(&copy), kSceEinval);
    EXPECT_EQ(destroy(&copy), kSceEinval);
}

TEST(Mutexes, MisalignedVariablesAreRefusedUntouched) {
    // Aligned to 8, so that offsets 1, 4 and 7 are surely misaligned for a 64-bit slot. Even the
    // last slot ends at byte 15, inside the array.
    alignas(8) uint8_t storage[24] = {};
    Var good_m = 0, good_c = 0;
    ASSERT_EQ(mutex_init(&good_m, nullptr, nullptr), 0);
    // Held so that the waits below can only be refused for the misaligned argument, not because
    // the caller lacks the mutex.
    ASSERT_EQ(lock(&good_m), 0);
    // Each entry puts the misaligned pointer into one argument and keeps the others valid. The
    // last passes it as the mutex of a wait, the one before as the condition variable.
    const std::function<int32_t(Var*)> calls[] = {
        [](Var* v) { return lock(v); },
        [](Var* v) { return trylock(v); },
        [](Var* v) { return timedlock(v, 0); },
        [](Var* v) { return unlock(v); },
        [](Var* v) { return destroy(v); },
        [](Var* v) { return mutex_init(v, nullptr, nullptr); },
        [](Var* v) { return cond_init(v, nullptr, nullptr); },
        [](Var* v) { return cond_signal(v); },
        [](Var* v) { return cond_broadcast(v); },
        [](Var* v) { return cond_destroy(v); },
        [&](Var* v) { return cond_wait(v, &good_m); },
        [&](Var* v) { return cond_timedwait(&good_c, v, 0); },
    };
    for (size_t offset : {1, 4, 7}) {
        // Since the slot reads as 0, a call that skipped the alignment check would create an
        // object here and write its handle into the storage.
        Var* odd = reinterpret_cast<Var*>(storage + offset); // holds 0: a static initialiser
        for (size_t i = 0; i < std::size(calls); ++i) {
            EXPECT_EQ(calls[i](odd), kSceEinval) << "call " << i << ", offset " << offset;
        }
        for (uint8_t byte : storage) {
            ASSERT_EQ(byte, 0) << "nothing was created";
        }
    }
    // Succeeds only if the refused waits left the mutex with this thread.
    EXPECT_EQ(unlock(&good_m), 0);
    EXPECT_EQ(destroy(&good_m), 0);
}

TEST(MutexesDeathTest, RefusalsAndGuestWritesAreReportedBoundedly) {
    // Seventeen refusals, but the anchored pattern allows exactly sixteen lines, so the
    // seventeenth must be silent. GoogleTest runs suites named DeathTest ahead of the others, so
    // the many refusals made by the ordinary tests have not happened yet in this process.
    EXPECT_EXIT(
        {
            Var forged = NoAccessAddress();
            for (int i = 0; i < 17; ++i) {
                lock(&forged);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "^(Runtime: mutex 0x[0-9a-f]+ holds 0x[0-9a-f]+, not a mutex; lock refused\n){16}$");
    // The handle is the address of memory the guest can write. Word 3 of 8 bytes is offset 24, as
    // the message says. The mutex goes on working after the write, and two further rounds of lock
    // and unlock yield a single report.
    EXPECT_EXIT(
        {
            Var m = 0;
            lock(&m);
            unlock(&m);
            reinterpret_cast<uint64_t*>(m)[3] = 0xfeed;
            lock(&m);
            unlock(&m);
            lock(&m);
            unlock(&m);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^Runtime: the game wrote into a mutex handle \\(offset 24: 0xfeed\\)\n$");
}

TEST(Mutexes, AttributeTypesAndProtocol) {
    struct Case {
        int type;
        int32_t relock; // from the owning thread: trylock for the normal type, lock otherwise
    };
    // Types 1 and 4 refuse the owner's second lock, type 2 counts it, and type 3 has no check of
    // ownership.
    for (const Case& c : {Case{1, kSceEdeadlk}, Case{2, 0}, Case{3, kSceEbusy}, Case{4, kSceEdeadlk}}) {
        AttrVar attr = nullptr;
        ASSERT_EQ(attr_init(&attr), 0);
        ASSERT_EQ(attr_settype(&attr, c.type), 0);
        Var m = 0;
        ASSERT_EQ(mutex_init(&m, &attr, nullptr), 0);
        ASSERT_EQ(lock(&m), 0);
        // For type 3 a second lock by the owner would block forever, so the busy state is observed
        // with trylock.
        EXPECT_EQ(c.type == 3 ? trylock(&m) : lock(&m), c.relock) << c.type;
        // Type 2 was locked twice and needs one unlock for each.
        if (c.relock == 0) {
            EXPECT_EQ(unlock(&m), 0);
        }
        EXPECT_EQ(unlock(&m), 0);
        EXPECT_EQ(attr_destroy(&attr), 0);
        EXPECT_EQ(destroy(&m), 0);
    }
    AttrVar attr = nullptr;
    ASSERT_EQ(attr_init(&attr), 0);
    // Valid types run from 1 to 4, so these are the nearest values outside on either side.
    for (int type : {0, 5}) {
        EXPECT_EQ(attr_settype(&attr, type), kSceEinval);
        EXPECT_EQ(posix_attr_settype(&attr, type), 22);
    }
    for (int protocol : {0, 1, 2}) {
        EXPECT_EQ(attr_setprotocol(&attr, protocol), 0);
    }
    EXPECT_EQ(attr_setprotocol(&attr, 3), kSceEinval);
    EXPECT_EQ(attr_setprotocol(&attr, -1), kSceEinval);
    // Destroy clears only the variable it is given. The copy keeps the old handle, which init,
    // settype and destroy must each recognise as stale.
    AttrVar copy = attr;
    ASSERT_EQ(attr_destroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    Var m = 0;
    EXPECT_EQ(mutex_init(&m, &copy, nullptr), kSceEinval);
    EXPECT_EQ(attr_settype(&copy, 2), kSceEinval);
    EXPECT_EQ(attr_destroy(&copy), kSceEinval);
    EXPECT_EQ(attr_setprotocol(nullptr, 0), kSceEinval);
    EXPECT_EQ(posix_attr_init(nullptr), 22);
    ASSERT_EQ(posix_attr_init(&attr), 0);
    EXPECT_EQ(posix_attr_settype(&attr, 2), 0);
    EXPECT_EQ(posix_attr_destroy(&attr), 0);
    // The stale copy stays refused even though another attribute object has been created and
    // destroyed since.
    EXPECT_EQ(posix_attr_destroy(&copy), 22);
}

TEST(Mutexes, ConcurrentFirstLocksShareOneMutex) {
    Var m = 0;
    long counter = 0;
    std::atomic<int> ready{0};
    // Given its full size at once and never resized, so the references the threads hold to its
    // elements stay valid.
    std::vector<Var> seen(8);
    std::vector<std::thread> threads;
    for (Var& s : seen) {
        threads.emplace_back([&] {
            // Each thread waits here for the other seven, which makes it likely that their first
            // locks meet while the variable is still 0.
            ++ready;
            while (ready.load() < 8) std::this_thread::yield();
            for (int i = 0; i < 20000; ++i) {
                ASSERT_EQ(lock(&m), 0);
                // Not atomic on purpose of the check: if two threads had created separate mutexes,
                // increments would be lost and the total would fall short of 160000.
                ++counter;
                ASSERT_EQ(unlock(&m), 0);
            }
            // Read after this thread's own locks, so the handle is there; each thread must have
            // seen the one that won.
            s = __atomic_load_n(&m, __ATOMIC_RELAXED);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 20000);
    for (Var s : seen) {
        EXPECT_EQ(s, m);
    }
}

// Runs `body` on a host thread that holds `m` until released.
struct Holder {
    // `held` tells the constructor that the thread has the mutex; `release` tells the thread to
    // give it back.
    std::atomic<bool> held{false}, release{false};
    std::thread thread;
    explicit Holder(Var* m) {
        // One thread does both steps, because an error-checking mutex can only be unlocked by its
        // owner. The constructor returns only after `held` is set, so a Holder in scope means the
        // mutex is taken.
        thread = std::thread([this, m] {
            EXPECT_EQ(lock(m), 0);
            held = true;
            while (!release.load()) std::this_thread::yield();
            EXPECT_EQ(unlock(m), 0);
        });
        while (!held.load()) std::this_thread::yield();
    }
    // The flag has to be set before the join, or the thread would spin and the join would never
    // end. After the destructor the mutex is free.
    ~Holder() {
        release = true;
        thread.join();
    }
};

TEST(Mutexes, TimedFormsTimeOut) {
    Var m = 0;
    {
        // The mutex must be held by another thread: for its own owner, an error-checking mutex
        // would report a deadlock instead of a timeout.
        Holder holder(&m);
        // A timeout of zero still reports a timeout, while trylock on the same mutex reports busy.
        EXPECT_EQ(timedlock(&m, 0), kSceEtimedout);
        EXPECT_EQ(timedlock(&m, 2000), kSceEtimedout);
        EXPECT_EQ(trylock(&m), kSceEbusy);
        EXPECT_EQ(posix_trylock(&m), 16);
    }
    // The holder is gone, so this succeeds at once and leaves the mutex with the main thread, as
    // the waits below require.
    EXPECT_EQ(timedlock(&m, 1000000), 0);

    Var c = 0;
    EXPECT_EQ(cond_timedwait(&c, &m, 0), kSceEtimedout);
    EXPECT_EQ(cond_timedwait(&c, &m, 1500), kSceEtimedout);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // `soon` is the current time, which has been reached by the time the wait looks at it. The
    // three deadlines, the negative one included, are valid times that have passed and give 60,
    // not 22.
    const Timespec past{now.tv_sec - 1, 0}, soon{now.tv_sec, now.tv_nsec}, negative{-5, 0};
    EXPECT_EQ(posix_timedwait(&c, &m, &past), 60);
    EXPECT_EQ(posix_timedwait(&c, &m, &soon), 60);
    EXPECT_EQ(posix_timedwait(&c, &m, &negative), 60);
    // Nanoseconds must lie between 0 and 999999999; these two are just outside. The seconds lie
    // ten ahead, so the refusal can't be mistaken for an expired deadline.
    const Timespec bad{now.tv_sec + 10, 1000000000}, bad_negative{now.tv_sec + 10, -1};
    EXPECT_EQ(posix_timedwait(&c, &m, &bad), 22);
    EXPECT_EQ(posix_timedwait(&c, &m, &bad_negative), 22);
    EXPECT_EQ(posix_timedwait(&c, &m, nullptr), 22);
    // Each timed-out wait took the mutex back.
    EXPECT_EQ(unlock(&m), 0);
    EXPECT_EQ(cond_destroy(&c), 0);
}

TEST(Conditions, SignalAndBroadcastWakeTheirWaiters) {
    Var m = 0, c = 1; // both static initialisers
    // Guarded by the mutex: the main thread changes it and the waiters test it only while holding
    // `m`.
    int turn = 0;
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    // Waiter i leaves once `turn` reaches i. A broadcast with turn 1 may wake all four, but only
    // the first leaves its loop and the others wait again. A waiter that arrives late sees the
    // current turn and can't miss its wake-up.
    for (int i = 1; i <= 4; ++i) {
        waiters.emplace_back([&, i] {
            ASSERT_EQ(lock(&m), 0);
            while (turn < i) {
                ASSERT_EQ(cond_wait(&c, &m), 0);
            }
            ++woken;
            ASSERT_EQ(unlock(&m), 0);
        });
    }
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(lock(&m), 0);
        turn = i;
        ASSERT_EQ(cond_broadcast(&c), 0);
        ASSERT_EQ(unlock(&m), 0);
        while (woken.load() < i) std::this_thread::yield();
    }
    ASSERT_EQ(lock(&m), 0);
    turn = 4;
    // Three waiters have left by now, so a signal for a single thread is enough to reach the
    // fourth.
    ASSERT_EQ(posix_cond_signal(&c), 0);
    ASSERT_EQ(unlock(&m), 0);
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(cond_signal(&c), 0); // nobody waits: nothing happens
    EXPECT_EQ(posix_cond_broadcast(&c), 0);
    EXPECT_EQ(posix_cond_destroy(&c), 0);
    // A destroyed condition variable goes back to 0, the static initialiser, where a destroyed
    // mutex is marked 2.
    EXPECT_EQ(c, 0u);
}

TEST(Conditions, WaitChecksBothHandles) {
    Var c = 0;
    // Neither initialiser is turned into a mutex here: the caller can't hold one that was never
    // created, and a wait needs a held mutex.
    for (Var value : {Var{0}, Var{1}, Var{2}, NoAccessAddress()}) {
        Var m = value;
        EXPECT_EQ(cond_wait(&c, &m), kSceEinval) << value;
        EXPECT_EQ(cond_timedwait(&c, &m, 0), kSceEinval) << value;
        EXPECT_EQ(m, value); // not created by a wait
    }
    EXPECT_EQ(cond_wait(&c, nullptr), kSceEinval);
    EXPECT_EQ(posix_cond_wait(&c, nullptr), 22);
    Var m = 0;
    ASSERT_EQ(mutex_init(&m, nullptr, nullptr), 0);
    // Waiting without holding an error-checking mutex is refused and leaves no waiter behind.
    EXPECT_EQ(cond_wait(&c, &m), kSceEperm);
    // A waiter left behind by the refused wait would make this report busy.
    EXPECT_EQ(cond_destroy(&c), 0);
    // The second value is the handle of a live mutex: being a genuine handle is not enough, it
    // must belong to a condition variable.
    for (Var value : {NoAccessAddress(), m}) {
        Var forged = value;
        EXPECT_EQ(cond_signal(&forged), kSceEinval);
        EXPECT_EQ(cond_broadcast(&forged), kSceEinval);
        // The mutex is not held here either, yet the answer is EINVAL and not EPERM, so the
        // condition variable's handle is checked before the ownership.
        EXPECT_EQ(cond_wait(&forged, &m), kSceEinval);
        EXPECT_EQ(cond_destroy(&forged), kSceEinval);
    }
    EXPECT_EQ(cond_init(nullptr, nullptr, nullptr), kSceEinval);
    EXPECT_EQ(cond_destroy(nullptr), kSceEinval);
    Var never = 1;
    // As with mutexes, destroying an unused static initialiser succeeds and leaves its value, here
    // 1.
    EXPECT_EQ(cond_destroy(&never), 0);
    EXPECT_EQ(never, 1u);
    const void* attr = nullptr;
    EXPECT_EQ(condattr_init(&attr), 0);
    EXPECT_NE(attr, nullptr);
    EXPECT_EQ(condattr_destroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
}

TEST(Conditions, DestroyRefusesBlockedWaitersOnly) {
    Var m = 0, c = 0;
    ASSERT_EQ(cond_init(&c, nullptr, nullptr), 0);
    std::atomic<bool> waiting{false};
    bool go = false;
    std::thread waiter([&] {
        ASSERT_EQ(lock(&m), 0);
        // Set while the mutex is held. If it were set before the lock, the main thread could get
        // the mutex first and find no waiter.
        waiting = true;
        while (!go) {
            ASSERT_EQ(cond_wait(&c, &m), 0);
        }
        ASSERT_EQ(unlock(&m), 0);
    });
    while (!waiting.load()) std::this_thread::yield();
    // Once the main thread holds the mutex, the waiter is blocked in the wait.
    ASSERT_EQ(lock(&m), 0);
    // A refused destroy must leave the variable and its object usable, since the signal below
    // still goes through them.
    const Var handle = c;
    EXPECT_EQ(cond_destroy(&c), kSceEbusy);
    EXPECT_EQ(c, handle);
    // Set before the signal, so that the woken thread leaves its loop. Otherwise it would wait
    // again on `c`, which has been destroyed and reset to 0 by then.
    go = true;
    ASSERT_EQ(cond_signal(&c), 0);
    // Woken but not yet returned (it needs the mutex the main thread still holds): not blocked.
    EXPECT_EQ(cond_destroy(&c), 0);
    EXPECT_EQ(c, 0u);
    // Lets the woken thread take the mutex back and return from its wait, after the condition
    // variable is already destroyed.
    ASSERT_EQ(unlock(&m), 0);
    waiter.join();
    Var stale = handle;
    EXPECT_EQ(cond_signal(&stale), kSceEinval);
    EXPECT_EQ(cond_destroy(&stale), kSceEinval);

    // Through the POSIX form, with several waiters woken by a broadcast.
    ASSERT_EQ(posix_cond_init(&c, nullptr), 0);
    std::atomic<int> blocked{0};
    int released = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            ASSERT_EQ(lock(&m), 0);
            // Counted under the mutex, so once the count is 4 and the main thread owns the mutex,
            // the four waiters are blocked in their waits.
            ++blocked;
            while (released == 0) {
                ASSERT_EQ(posix_cond_wait(&c, &m), 0);
            }
            ASSERT_EQ(unlock(&m), 0);
        });
    }
    while (blocked.load() < 4) std::this_thread::yield();
    ASSERT_EQ(lock(&m), 0);
    EXPECT_EQ(posix_cond_destroy(&c), 16);
    released = 1;
    ASSERT_EQ(posix_cond_broadcast(&c), 0);
    // The four were woken by the broadcast but can't return while the main thread holds the mutex.
    // Being woken is enough for the destroy to succeed.
    EXPECT_EQ(posix_cond_destroy(&c), 0);
    ASSERT_EQ(unlock(&m), 0);
    for (std::thread& t : waiters) t.join();
}

TEST(Conditions, AMutexAWaiterIsBlockedOnOutlivesTheQuarantine) {
    Var m = 0, c = 0;
    ASSERT_EQ(mutex_init(&m, nullptr, nullptr), 0);
    // The waiter works from this copy, because destroying through `m` overwrites the variable.
    const Var handle = m;
    std::atomic<bool> waiting{false};
    std::atomic<bool> go{false}; // the mutex is gone by the time it is set
    int32_t wait_result = -1;
    std::thread waiter([&] {
        Var mine = handle;
        ASSERT_EQ(lock(&mine), 0);
        waiting = true;
        // The flag is tested again after each wake-up, and a failed wait ends the loop so that its
        // code reaches the check below.
        while (!go) {
            wait_result = cond_wait(&c, &mine);
            if (wait_result != 0) break;
        }
        // The mutex was destroyed meanwhile, but the wait owned it again before it returned.
    });
    while (!waiting.load()) std::this_thread::yield();
    // Once the main thread holds the mutex, the waiter is blocked in the wait.
    ASSERT_EQ(lock(&m), 0);
    // The lock was needed only to prove that the waiter is blocked; the mutex is free again when
    // it is destroyed.
    ASSERT_EQ(unlock(&m), 0);
    ASSERT_EQ(destroy(&m), 0);
    // Enough later destroys to push it out of the quarantine, and more mutexes than the freed
    // ones ahead of it: none of them may get its memory while the waiter is blocked on it.
    for (int i = 0; i < 4096; ++i) {
        Var other = 0;
        ASSERT_EQ(mutex_init(&other, nullptr, nullptr), 0);
        ASSERT_EQ(destroy(&other), 0);
    }
    // Twice as many as the 4096 retired above, and kept alive together, so memory freed by the
    // quarantine would be used up and a reused block would show as an equal handle.
    std::vector<Var> later(8192, 0);
    for (Var& other : later) {
        ASSERT_EQ(mutex_init(&other, nullptr, nullptr), 0);
        EXPECT_NE(other, handle);
    }
    go = true;
    ASSERT_EQ(cond_signal(&c), 0);
    waiter.join();
    // Zero means the wait took its mutex back as usual, although it had been destroyed and more
    // than 4096 others had come after it.
    EXPECT_EQ(wait_result, 0);
    for (Var& other : later) {
        ASSERT_EQ(destroy(&other), 0);
    }
}

} // namespace mutex_test
