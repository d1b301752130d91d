// libSceNpCommon's mutexes, conditions and threads under real guest threads. Timing is checked
// only as lower bounds, so the cases hold on a loaded machine.
#include <asm/prctl.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/libraries/np/np_common.h"
#include "runtime_thread.h"

namespace np_sync_test {

using namespace Libraries::Np::NpCommon;
using Clock = std::chrono::steady_clock;

// These codes exceed the range of a signed 32-bit integer as literals, so the casts turn them into
// the negative s32 values the calls return.
constexpr s32 kRelock = static_cast<s32>(0x8002000B);
constexpr s32 kBusy = static_cast<s32>(0x8055800F);
constexpr s32 kTimedOut = static_cast<s32>(0x8055800B);
constexpr s32 kEinval = static_cast<s32>(0x80020016);
constexpr s32 kEperm = static_cast<s32>(0x80020001);

using Init = s32 (*)(PthreadMutexT*, const char*, u64);
using Op = s32 (*)(PthreadMutexT*);
// Both mutex kinds share these signatures, so one test body can run over the two rows. The name
// goes into the failure trace to show which row broke.
struct Family {
    const char* name;
    Init init;
    Op destroy, lock, unlock, try_lock;
};
const Family kFamilies[] = {
    {"mutex", sceNpMutexInit, sceNpMutexDestroy, sceNpMutexLock, sceNpMutexUnlock, sceNpMutexTryLock},
    {"lightweight mutex", sceNpLwMutexInit, sceNpLwMutexDestroy, sceNpLwMutexLock, sceNpLwMutexUnlock,
     sceNpLwMutexTryLock},
};

// The result of a try-lock by another thread (which gives the mutex back when it got it).
s32 TryFromAnotherThread(const Family& f, PthreadMutexT* m) {
    // A plain variable is enough, since the thread is joined before the result is read. A separate
    // thread is needed because the owner of a recursive mutex would simply get it again.
    s32 result = 0;
    std::thread{[&] {
        result = f.try_lock(m);
        if (result == 0) {
            EXPECT_EQ(f.unlock(m), 0);
        }
    }}.join();
    return result;
}

TEST(NpMutex, RelockByTheOwnerFailsUnlessFlagOneMakesItRecursive) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        PthreadMutexT plain = nullptr;
        ASSERT_EQ(f.init(&plain, "plain", 0), 0);
        ASSERT_NE(plain, nullptr);
        ASSERT_EQ(f.lock(&plain), 0);
        EXPECT_EQ(f.lock(&plain), kRelock);
        EXPECT_EQ(f.try_lock(&plain), kBusy) << "a held error-checking mutex is busy to its owner too";
        EXPECT_EQ(f.unlock(&plain), 0);
        // The refused relock and try-lock must not have added to the hold count, so a single
        // unlock has already freed the mutex.
        EXPECT_EQ(f.unlock(&plain), kEperm) << "held once only";
        EXPECT_EQ(f.destroy(&plain), 0);
        EXPECT_EQ(plain, nullptr);

        PthreadMutexT recursive = nullptr;
        ASSERT_EQ(f.init(&recursive, nullptr, 1), 0);
        ASSERT_EQ(f.lock(&recursive), 0);
        EXPECT_EQ(f.lock(&recursive), 0);
        EXPECT_EQ(f.try_lock(&recursive), 0);
        // Lock, lock and try-lock bring the count to 3. These two unlocks leave 1, so another
        // thread still finds it busy; the third unlock brings it to 0 and the other thread
        // succeeds.
        EXPECT_EQ(f.unlock(&recursive), 0);
        EXPECT_EQ(f.unlock(&recursive), 0);
        EXPECT_EQ(TryFromAnotherThread(f, &recursive), kBusy) << "still held once";
        EXPECT_EQ(f.unlock(&recursive), 0);
        EXPECT_EQ(TryFromAnotherThread(f, &recursive), 0);
        EXPECT_EQ(f.destroy(&recursive), 0);
    }
}

TEST(NpMutex, ABusyTryLockIsTheNpCodeAndNullHandlesAreKernelInvalid) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        PthreadMutexT m = nullptr;
        ASSERT_EQ(f.init(&m, "busy", 0), 0);
        // Steps both threads through the test: 0 at the start, 1 once the holder has the mutex, 2
        // when the main thread has finished its checks and the holder may unlock.
        std::atomic<int> state{0};
        std::thread holder{[&] {
            ASSERT_EQ(f.lock(&m), 0);
            state = 1;
            while (state != 2) {
                std::this_thread::yield();
            }
            EXPECT_EQ(f.unlock(&m), 0);
        }};
        while (state != 1) {
            std::this_thread::yield();
        }
        EXPECT_EQ(f.try_lock(&m), kBusy);
        // The refused unlock must also leave ownership alone: the holder's own unlock afterwards
        // still has to return 0.
        EXPECT_EQ(f.unlock(&m), kEperm) << "not the holder";
        state = 2;
        holder.join();
        EXPECT_EQ(f.try_lock(&m), 0);
        EXPECT_EQ(f.unlock(&m), 0);
        EXPECT_EQ(f.destroy(&m), 0);

        // Two kinds of null are covered: a valid pointer to an empty handle, and a null pointer in
        // place of the handle's address.
        PthreadMutexT none = nullptr;
        EXPECT_EQ(f.lock(&none), kEinval);
        EXPECT_EQ(f.try_lock(&none), kEinval);
        EXPECT_EQ(f.unlock(nullptr), kEinval);
        EXPECT_EQ(f.destroy(&none), kEinval);
        EXPECT_EQ(f.init(nullptr, nullptr, 0), kEinval);
    }
}

// A mutex and condition pair for one test. The mutex is created with flag 0, so it is not
// recursive, and a relock that fails with kRelock proves that the calling thread holds it. The
// condition is destroyed before the mutex it was used with.
struct Guarded {
    Guarded() {
        EXPECT_EQ(sceNpMutexInit(&mutex, "guarded", 0), 0);
        EXPECT_EQ(sceNpCondInit(&cond, "guarded", 0), 0);
    }
    ~Guarded() {
        EXPECT_EQ(sceNpCondDestroy(&cond), 0);
        EXPECT_EQ(cond, nullptr);
        EXPECT_EQ(sceNpMutexDestroy(&mutex), 0);
    }
    PthreadMutexT mutex = nullptr;
    PthreadCondT cond = nullptr;
};

TEST(NpCond, ATimedWaitWithoutSignalTimesOutNoEarlierThanItsTimeout) {
    Guarded g;
    ASSERT_EQ(sceNpMutexLock(&g.mutex), 0);
    // The mutex is locked once for both rounds, so the second wait also depends on the first
    // having taken it back. The start is read before the call and the steady clock never steps
    // backwards, which keeps the lower bound valid however late the thread wakes.
    for (const u32 usec : {1000u, 20000u}) {
        const auto start = Clock::now();
        EXPECT_EQ(sceNpCondTimedwait(&g.cond, &g.mutex, usec), kTimedOut);
        EXPECT_GE(Clock::now() - start, std::chrono::microseconds{usec});
    }
    // Held again after the timeout.
    EXPECT_EQ(sceNpMutexLock(&g.mutex), kRelock);
    EXPECT_EQ(sceNpMutexUnlock(&g.mutex), 0);
    EXPECT_EQ(sceNpCondTimedwait(&g.cond, &g.mutex, 1000), kEperm) << "mutex not held";
    PthreadCondT none = nullptr;
    EXPECT_EQ(sceNpCondSignal(&none), kEinval);
    EXPECT_EQ(sceNpCondTimedwait(&none, &g.mutex, 0), kEinval);
    EXPECT_EQ(sceNpCondDestroy(&none), kEinval);
    EXPECT_EQ(sceNpCondInit(nullptr, nullptr, 0), kEinval);
}

TEST(NpCond, ZeroMicrosecondsWaitsWithoutLimitUntilSignalled) {
    Guarded g;
    bool ready = false; // guarded by g.mutex
    std::atomic<bool> waiting{false}, done{false};
    std::thread waiter{[&] {
        ASSERT_EQ(sceNpMutexLock(&g.mutex), 0);
        // Set while the mutex is held. The main thread can therefore lock it only after the wait
        // has released it, so the signal cannot arrive before the waiter is waiting.
        waiting = true;
        // The loop rechecks the flag because a condition wait may wake without a signal.
        while (!ready) {
            // A timeout would come back as 0x8055800B; an untimed wait only returns 0.
            ASSERT_EQ(sceNpCondTimedwait(&g.cond, &g.mutex, 0), 0);
        }
        EXPECT_EQ(sceNpMutexUnlock(&g.mutex), 0);
        done = true;
    }};
    while (!waiting) {
        std::this_thread::yield();
    }
    // Leaves time for a mistaken short timeout to happen before the signal is sent; the waiter's
    // assertion would catch its nonzero result.
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    EXPECT_FALSE(done) << "returned without a signal";
    ASSERT_EQ(sceNpMutexLock(&g.mutex), 0);
    // Changed under the mutex and before the signal, so the woken waiter sees it and leaves its
    // loop.
    ready = true;
    EXPECT_EQ(sceNpCondSignal(&g.cond), 0);
    EXPECT_EQ(sceNpMutexUnlock(&g.mutex), 0);
    waiter.join();
    EXPECT_TRUE(done);
}

// Filled in by RecordThread on the new thread and read by the creator only after the join, so the
// fields need no atomics.
struct Probe {
    GuestThread* self = nullptr;
    std::uint64_t gs_base = 0;
    std::uint64_t gs_word0 = 0;
    std::uint64_t tcb = 0;
    char guest_name[32] = {};
    char host_name[16] = {};
    void* argument = nullptr;
};

void* RecordThread(void* argument) {
    auto* probe = static_cast<Probe*>(argument);
    probe->argument = argument;
    probe->self = runtime_thread_current();
    probe->tcb = reinterpret_cast<std::uint64_t>(probe->self->tcb);
    // Asks the kernel for the gs base directly, which gives a value independent of the runtime's
    // own thread record to compare with tcb.
    syscall(SYS_arch_prctl, ARCH_GET_GS, &probe->gs_base);
    std::uint64_t word = 0;
    // Loads the eight bytes at the gs base. When they equal the base itself, the block starts with
    // a pointer to itself, and code can find its address with one load.
    __asm__ volatile("movq %%gs:0, %0" : "=r"(word));
    probe->gs_word0 = word;
    std::memcpy(probe->guest_name, probe->self->name, sizeof(probe->guest_name));
    // Linux limits a thread name to 16 bytes with its terminator, so the host keeps 15 characters
    // of a name that the guest record holds in full.
    pthread_getname_np(pthread_self(), probe->host_name, sizeof(probe->host_name));
    // An arbitrary non-null value that the join has to hand back unchanged.
    return reinterpret_cast<void*>(0x120);
}

TEST(NpThread, CreateRunsTheEntryOnAGuestThreadUnderItsFullNameAndJoins) {
    const char* name = "SceNpCommonThreadName-31-chars!"; // 31 characters, all kept
    ASSERT_EQ(std::strlen(name), 31u);
    for (const s32 priority : {0, 700}) {
        SCOPED_TRACE(priority);
        Probe probe;
        PthreadT thread = nullptr;
        // The new thread writes into a probe on this stack, so it has to be joined before the loop
        // iteration ends.
        ASSERT_EQ(sceNpCreateThread(&thread, RecordThread, &probe, priority, 0x10000, 0x3, name), 0);
        void* result = nullptr;
        ASSERT_EQ(sceNpJoinThread(thread, &result), 0);
        EXPECT_EQ(result, reinterpret_cast<void*>(0x120));
        EXPECT_EQ(probe.argument, &probe);
        EXPECT_EQ(probe.self, thread) << "the handle is the thread's guest record";
        ASSERT_NE(probe.gs_base, 0u);
        EXPECT_EQ(probe.gs_base, probe.tcb) << "the gs base is the guest thread pointer";
        EXPECT_EQ(probe.gs_word0, probe.gs_base) << "gs:0 holds the thread pointer";
        EXPECT_STREQ(probe.guest_name, name);
        EXPECT_STREQ(probe.host_name, std::string(name, 15).c_str());
    }
    EXPECT_EQ(sceNpCreateThread(nullptr, RecordThread, nullptr, 0, 0x10000, 0, "x"), kEinval);
    PthreadT thread = nullptr;
    // 0x3FFF is 16383 bytes, one short of 16 KiB, so this tests the refusal right at that edge.
    EXPECT_EQ(sceNpCreateThread(&thread, RecordThread, nullptr, 0, 0x3FFF, 0, "small"), kEinval)
        << "below the runtime's smallest stack";
}

} // namespace np_sync_test
