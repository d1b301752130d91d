// The kernel-style calls of the online libraries, under real threads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

#include "kqnet_glue_kernel.h"
#include "runtime_thread.h"

namespace kqnet_kernel_test {

using namespace Libraries::Kernel;
using Clock = std::chrono::steady_clock;

// A mutex of the given attribute type (default: none given).
struct Mutex {
    // With a null type the settype call is skipped, so the mutex shows what a freshly initialised
    // attribute stands for.
    explicit Mutex(const PthreadMutexType* type = nullptr) {
        KqNetMutexAttr* attr = nullptr;
        EXPECT_EQ(posix_pthread_mutexattr_init(&attr), 0);
        if (type != nullptr) {
            EXPECT_EQ(posix_pthread_mutexattr_settype(&attr, *type), 0);
        }
        EXPECT_EQ(scePthreadMutexInit(&handle, &attr, "test"), 0);
        // The attribute goes away while the mutex lives on, so the mutex can't depend on it after
        // init. Destroying it must also reset the caller's pointer to null.
        EXPECT_EQ(posix_pthread_mutexattr_destroy(&attr), 0);
        EXPECT_EQ(attr, nullptr);
    }
    // Destruction is expected to succeed, so each test here gives back its locks before the object
    // leaves scope.
    ~Mutex() { EXPECT_EQ(posix_pthread_mutex_destroy(&handle), 0); }
    // Already a pointer to the mutex; the calls take its address, which lets init fill it in.
    KqNetMutex* handle = nullptr;
};

// Whether another thread can take the mutex right now (and gives it back).
bool FreeForOthers(KqNetMutex* m) {
    // A new thread is needed because a trylock by the holder would be busy, or would succeed on a
    // recursive mutex. The join makes reading `result` here free of races. Passing the address of
    // the parameter works because it is a copy of the handle, not of the mutex.
    int32_t result = -1;
    std::thread{[&] {
        result = posix_pthread_mutex_trylock(&m);
        if (result == 0) {
            EXPECT_EQ(posix_pthread_mutex_unlock(&m), 0);
        }
    }}.join();
    return result == 0;
}

TEST(KqNetMutex, RelockIsRefusedUnlessRecursive) {
    // All three types must behave alike here, Normal included, although in POSIX a relock of a
    // normal mutex deadlocks.
    for (const PthreadMutexType type : {PthreadMutexType::ErrorCheck, PthreadMutexType::Normal,
                                        PthreadMutexType::AdaptiveNp}) {
        Mutex m{&type};
        ASSERT_EQ(posix_pthread_mutex_lock(&m.handle), 0);
        EXPECT_EQ(posix_pthread_mutex_lock(&m.handle), kEdeadlk) << static_cast<int>(type);
        // For the holder itself, trylock reports busy where lock reports a deadlock.
        EXPECT_EQ(posix_pthread_mutex_trylock(&m.handle), kEbusy);
        EXPECT_FALSE(FreeForOthers(m.handle)) << "still held once";
        // Neither refused attempt may have added a level, so this single unlock has to free the
        // mutex.
        EXPECT_EQ(posix_pthread_mutex_unlock(&m.handle), 0);
        EXPECT_TRUE(FreeForOthers(m.handle)) << "one unlock releases it";
    }
    Mutex plain; // no type set: error-checking
    ASSERT_EQ(posix_pthread_mutex_lock(&plain.handle), 0);
    EXPECT_EQ(posix_pthread_mutex_lock(&plain.handle), kEdeadlk);
    EXPECT_EQ(posix_pthread_mutex_unlock(&plain.handle), 0);

    const PthreadMutexType recursive = PthreadMutexType::Recursive;
    Mutex r{&recursive};
    // Two locks and one trylock make three levels. After two unlocks one is left, so others stay
    // out until the third.
    ASSERT_EQ(posix_pthread_mutex_lock(&r.handle), 0);
    EXPECT_EQ(posix_pthread_mutex_lock(&r.handle), 0);
    EXPECT_EQ(posix_pthread_mutex_trylock(&r.handle), 0);
    EXPECT_EQ(posix_pthread_mutex_unlock(&r.handle), 0);
    EXPECT_EQ(posix_pthread_mutex_unlock(&r.handle), 0);
    EXPECT_FALSE(FreeForOthers(r.handle));
    EXPECT_EQ(posix_pthread_mutex_unlock(&r.handle), 0);
    EXPECT_TRUE(FreeForOthers(r.handle));
}

TEST(KqNetMutex, TryLockHeldElsewhereFailsAtOnceAndForeignUnlockIsRefused) {
    Mutex m;
    std::atomic<bool> held{false}, release{false};
    // `held` is set only after the lock succeeds, so the main thread's calls surely meet a mutex
    // held by someone else. `release` keeps it held until both refusals are checked.
    std::thread holder{[&] {
        ASSERT_EQ(posix_pthread_mutex_lock(&m.handle), 0);
        held = true;
        while (!release) {
            std::this_thread::yield();
        }
        EXPECT_EQ(posix_pthread_mutex_unlock(&m.handle), 0);
    }};
    while (!held) {
        std::this_thread::yield();
    }
    EXPECT_EQ(posix_pthread_mutex_trylock(&m.handle), kEbusy);
    EXPECT_EQ(posix_pthread_mutex_unlock(&m.handle), kEperm) << "not the holder";
    release = true;
    holder.join();
    // An unlocked mutex gives the same code as one held by another thread: what counts is that the
    // caller isn't the holder.
    EXPECT_EQ(posix_pthread_mutex_unlock(&m.handle), kEperm) << "held by nobody";
    EXPECT_TRUE(FreeForOthers(m.handle));

    // Two different nulls: `none` is a valid address containing a null handle, the next call gets
    // no address at all. A null handle is refused and not turned into a mutex on first use.
    KqNetMutex* none = nullptr;
    EXPECT_EQ(posix_pthread_mutex_lock(&none), kEinval);
    EXPECT_EQ(posix_pthread_mutex_unlock(nullptr), kEinval);
    EXPECT_EQ(scePthreadMutexInit(nullptr, nullptr, nullptr), kEinval);
}

// The tests declare it after the Mutex, so it is destroyed first, while the mutex it was used with
// still exists.
struct Cond {
    Cond() { EXPECT_EQ(scePthreadCondInit(&handle, nullptr, "test"), 0); }
    ~Cond() { EXPECT_EQ(posix_pthread_cond_destroy(&handle), 0); }
    KqNetCond* handle = nullptr;
};

TEST(KqNetCond, TimedWaitTimesOutHoldingTheMutexAgain) {
    Mutex m;
    Cond c;
    ASSERT_EQ(posix_pthread_mutex_lock(&m.handle), 0);
    const auto start = Clock::now();
    // The timeout is in microseconds, so 1000 is one millisecond. Nothing signals this condition,
    // which leaves the timeout as the expected way out.
    EXPECT_EQ(posix_pthread_cond_reltimedwait_np(&c.handle, &m.handle, 1000), kEtimedout);
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds{1000});
    // A wait that timed out must still have taken the mutex back, or the unlock below would be
    // refused.
    EXPECT_FALSE(FreeForOthers(m.handle));
    EXPECT_EQ(posix_pthread_mutex_unlock(&m.handle), 0);
    // The mutex was just released, so the wait must be refused for lack of ownership and not run
    // into its timeout.
    EXPECT_EQ(posix_pthread_cond_reltimedwait_np(&c.handle, &m.handle, 1000), kEperm) << "mutex not held";
    KqNetCond* none = nullptr;
    EXPECT_EQ(posix_pthread_cond_wait(&none, &m.handle), kEinval);
}

TEST(KqNetCond, WaitReleasesOneLevelOfARecursiveMutex) {
    const PthreadMutexType recursive = PthreadMutexType::Recursive;
    Mutex m{&recursive};
    Cond c;
    std::atomic<int> state{0};
    std::thread waiter{[&] {
        ASSERT_EQ(posix_pthread_mutex_lock(&m.handle), 0);
        ASSERT_EQ(posix_pthread_mutex_lock(&m.handle), 0);
        state = 1;
        while (state != 2) {
            // The loop checks `state` again after each wake, since a wake alone doesn't prove that
            // it changed.
            EXPECT_EQ(posix_pthread_cond_wait(&c.handle, &m.handle), 0);
        }
        // Back with both levels.
        EXPECT_EQ(posix_pthread_mutex_unlock(&m.handle), 0);
        EXPECT_EQ(posix_pthread_mutex_unlock(&m.handle), 0);
        // Two unlocks succeeded and the third is refused, so the wait restored exactly the two
        // levels held before it.
        EXPECT_EQ(posix_pthread_mutex_unlock(&m.handle), kEperm);
    }};
    while (state != 1) {
        std::this_thread::yield();
    }
    // Waiting or not, the waiter keeps one level, so no other thread gets in.
    EXPECT_FALSE(FreeForOthers(m.handle));
    state = 2;
    // Signal until the waiter has left (a signal may come before it waits).
    while (true) {
        // `state` changes without the mutex, so a signal can fall between the waiter's check and
        // its wait and be lost; hence the repetition. Others can take the mutex only after the
        // waiter's two final unlocks, so FreeForOthers also tells when to stop.
        EXPECT_EQ(posix_pthread_cond_signal(&c.handle), 0);
        if (FreeForOthers(m.handle)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    waiter.join();
}

TEST(KqNetCond, SignalWakesAWaiterThatReleasedTheMutex) {
    Mutex m;
    Cond c;
    bool waiting = false, ready = false; // guarded by m
    std::thread waiter{[&] {
        ASSERT_EQ(posix_pthread_mutex_lock(&m.handle), 0);
        waiting = true;
        while (!ready) {
            EXPECT_EQ(posix_pthread_cond_wait(&c.handle, &m.handle), 0);
        }
        EXPECT_EQ(posix_pthread_mutex_unlock(&m.handle), 0);
    }};
    // The waiter holds the mutex from setting `waiting` until it waits, so seeing it set here
    // means the wait gave the mutex up.
    for (bool signalled = false; !signalled;) {
        // This thread may get the mutex before the waiter has started. It then finds `waiting`
        // false, lets go and tries again.
        ASSERT_EQ(posix_pthread_mutex_lock(&m.handle), 0);
        if (waiting) {
            // Changed under the mutex and before the signal, so the waiter can't miss it and,
            // unlike in the recursive test, one signal is enough.
            ready = true;
            EXPECT_EQ(posix_pthread_cond_signal(&c.handle), 0);
            signalled = true;
        }
        EXPECT_EQ(posix_pthread_mutex_unlock(&m.handle), 0);
        std::this_thread::yield();
    }
    waiter.join();
}

TEST(KernelCalls, ErrnoCodesClocksVersionAndUser) {
    // The errno is added to 0x80020000: 22 is 0x16, which gives 0x80020016. Zero stays success,
    // and both a value that is already a kernel code and 0x10000 come back unchanged.
    EXPECT_EQ(ErrnoToSceKernelError(22), static_cast<int32_t>(0x80020016));
    EXPECT_EQ(ErrnoToSceKernelError(0), 0);
    EXPECT_EQ(ErrnoToSceKernelError(static_cast<int32_t>(0x8002000C)), static_cast<int32_t>(0x8002000C));
    EXPECT_EQ(ErrnoToSceKernelError(0x10000), 0x10000);

    OrbisKernelTimespec t{};
    timespec host{};
    // The guest clock is read before the host's, so it can't be ahead. The five seconds below
    // leave room for a slow machine.
    ASSERT_EQ(sceKernelClockGettime(4, &t), 0);
    clock_gettime(CLOCK_MONOTONIC, &host);
    EXPECT_LE(t.tv_sec, host.tv_sec);
    EXPECT_GE(t.tv_sec, host.tv_sec - 5);
    // Each of these four clock ids must follow the host's wall clock, in steps of whole
    // microseconds.
    for (const int32_t wall : {0, 9, 10, 13}) {
        ASSERT_EQ(sceKernelClockGettime(wall, &t), 0);
        clock_gettime(CLOCK_REALTIME, &host);
        EXPECT_GE(t.tv_sec, host.tv_sec - 5) << wall;
        EXPECT_LE(t.tv_sec, host.tv_sec) << wall;
        EXPECT_EQ(t.tv_nsec % 1000, 0) << "microseconds";
        EXPECT_LT(t.tv_nsec, 1000000000);
    }
    EXPECT_EQ(sceKernelClockGettime(0, nullptr), static_cast<int32_t>(0x8002000E));

    SwVersionStruct version;
    // The fill proves that the zeros expected after the version text were written by the call and
    // weren't there before.
    std::memset(&version, 0x5A, sizeof(version));
    // Set after the fill, which would otherwise overwrite the size.
    version.struct_size = sizeof(version);
    ASSERT_EQ(sceKernelGetSystemSwVersion(&version), 0);
    EXPECT_EQ(version.struct_size, sizeof(version));
    // Compares the whole field, padding included: 10 characters and 18 zeros, 28 bytes in all.
    EXPECT_EQ(std::string(version.text_representation, sizeof(version.text_representation)),
              std::string("11.000.000") + std::string(18, '\0'));
    EXPECT_EQ(version.hex_representation, 0x11000001u);
    EXPECT_EQ(sceKernelGetSystemSwVersion(nullptr), static_cast<int32_t>(0x80020016));

    int32_t user = 0;
    EXPECT_EQ(Libraries::UserService::sceUserServiceGetInitialUser(&user), 0);
    EXPECT_EQ(user, 1);
    EXPECT_EQ(Libraries::UserService::sceUserServiceGetInitialUser(nullptr), static_cast<int32_t>(0x80960009));
    EXPECT_EQ(Core::Debugger::GetCurrentPid(), ::getpid());
}

TEST(KernelCalls, MunmapFreesOnlyBlocksOfTheFlexibleHeap) {
    void* block = nullptr;
    ASSERT_EQ(sceKernelMapNamedFlexibleMemory(&block, 4096, 3, 0, "np"), 0);
    ASSERT_NE(block, nullptr);
    // The last byte of the block is checked, so the zero fill has to reach its end.
    EXPECT_EQ(static_cast<unsigned char*>(block)[4095], 0);
    int on_stack = 0;
    EXPECT_EQ(sceKernelMunmap(&on_stack, 4), static_cast<int32_t>(0x80020016));
    // The range ends exactly where the block does (16 + 4080 = 4096), but an address inside a
    // block isn't accepted, only its start.
    EXPECT_EQ(sceKernelMunmap(static_cast<char*>(block) + 16, 4080), static_cast<int32_t>(0x80020016));
    EXPECT_EQ(sceKernelMunmap(block, 4096), 0);
    EXPECT_EQ(sceKernelMunmap(block, 4096), static_cast<int32_t>(0x80020016)) << "freed once";
    EXPECT_EQ(sceKernelMapNamedFlexibleMemory(nullptr, 16, 3, 0, nullptr), static_cast<int32_t>(0x80020016));
    EXPECT_EQ(sceKernelMapNamedFlexibleMemory(&block, 0, 3, 0, nullptr), static_cast<int32_t>(0x80020016));
}

// Filled by the new thread and read by the test after the join, so it needs no lock. `host_name`
// has 16 bytes, the Linux limit for a thread name with its NUL.
struct Probe {
    char guest_name[32];
    char host_name[16];
};

// Reads both names on the thread itself, where the runtime's current thread is the new one. The
// returned 0x77 is an arbitrary mark that the join has to hand back.
void* RecordName(void* argument) {
    auto* probe = static_cast<Probe*>(argument);
    std::memcpy(probe->guest_name, runtime_thread_current()->name, sizeof(probe->guest_name));
    pthread_getname_np(pthread_self(), probe->host_name, sizeof(probe->host_name));
    return reinterpret_cast<void*>(0x77);
}

TEST(KernelCalls, ThreadWithoutANameRunsAsNpAndJoins) {
    Probe probe{};
    PthreadT thread = nullptr;
    ASSERT_EQ(posix_pthread_create_name_np(&thread, nullptr, RecordName, &probe, nullptr), 0);
    void* result = nullptr;
    ASSERT_EQ(posix_pthread_join(thread, &result), 0);
    EXPECT_EQ(result, reinterpret_cast<void*>(0x77));
    EXPECT_STREQ(probe.guest_name, "np");
    EXPECT_STREQ(probe.host_name, "np");

    KqNetThreadAttr* attr = nullptr;
    ASSERT_EQ(posix_pthread_attr_init(&attr), 0);
    // 0x3FFF is one below 0x4000. The attribute takes the size without complaint; the refusal
    // comes only when a thread is created with it.
    ASSERT_EQ(posix_pthread_attr_setstacksize(&attr, 0x3FFF), 0);
    EXPECT_EQ(posix_pthread_create_name_np(&thread, &attr, RecordName, &probe, "small"), kEinval)
        << "the runtime's minimum stack";
    EXPECT_EQ(posix_pthread_attr_destroy(&attr), 0);
    EXPECT_EQ(posix_pthread_create_name_np(nullptr, nullptr, RecordName, &probe, nullptr), kEinval);
    EXPECT_EQ(posix_pthread_create_name_np(&thread, nullptr, nullptr, &probe, nullptr), kEinval);
}

} // namespace kqnet_kernel_test
