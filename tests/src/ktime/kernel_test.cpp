// Kernel miscellany: keys, once, signals, resource usage, sysctl and process facts, called through
// the handlers the import binder gives the game.
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "bound.h"
#include "runtime_errno.h"
#include "runtime_kernel.h"

namespace kernel_test {

// Calls kernel exports inside the test process and checks their return values, errno and the
// memory they write. Many operations exist under two names: the sce one returns a 0x8002xxxx code,
// the POSIX one a plain error number or -1 with errno set. Routines handed to the runtime are
// plain function pointers that cannot capture, so tests share state with them through globals,
// which must be set before the call. Keys and recorded signal handlers belong to the process,
// while key values and signal masks belong to a thread, which is why several checks run on a fresh
// thread.
constexpr int32_t kEinvalCode = static_cast<int32_t>(0x80020016u);
// The low part of a code is the POSIX number: 0x16 is 22 and 0x23 is 35, the values the pthread
// names return for the same failures.
constexpr int32_t kEagainCode = static_cast<int32_t>(0x80020023u);

using KeyCreateFn = int32_t (*)(uint32_t*, KeyDestructor);
using KeyFn = int32_t (*)(uint32_t);
using SetFn = int32_t (*)(uint32_t, const void*);
using GetFn = void* (*)(uint32_t);
using OnceFn = int32_t (*)(int32_t*, void (*)());
using SysctlFn = int (*)(const int32_t*, uint32_t, void*, uint64_t*, const void*, uint64_t);

// Both spellings of the four key operations, resolved when the struct is built. They work on one
// shared table, so the tests freely create a key through one spelling and use or delete it through
// the other.
struct Keys {
    KeyCreateFn sce_create = Bound<KeyCreateFn>("scePthreadKeyCreate");
    KeyFn sce_delete = Bound<KeyFn>("scePthreadKeyDelete");
    SetFn sce_set = Bound<SetFn>("scePthreadSetspecific");
    GetFn sce_get = Bound<GetFn>("scePthreadGetspecific");
    KeyCreateFn create = Bound<KeyCreateFn>("pthread_key_create");
    KeyFn del = Bound<KeyFn>("pthread_key_delete");
    SetFn set = Bound<SetFn>("pthread_setspecific");
    GetFn get = Bound<GetFn>("pthread_getspecific");
};

// Keys are process-wide: this one test owns all of them and hands them back at its end.
TEST(Keys, AllocationDeletionAndValues) {
    const Keys k;
    std::vector<uint32_t> made;
    // Fills the table completely, odd keys through the sce name and even ones through the POSIX
    // name. The exact numbers hold only if no other key is alive in the process at this point.
    for (uint32_t expected = 1; expected <= 255; ++expected) {
        uint32_t key = 0;
        ASSERT_EQ((expected % 2 ? k.sce_create : k.create)(&key, nullptr), 0);
        EXPECT_EQ(key, expected); // the lowest free slot, never 0
        made.push_back(key);
    }
    // The table is full now. 77 is a mark that shows whether a failing create writes to the key.
    uint32_t key = 77;
    EXPECT_EQ(k.sce_create(&key, nullptr), kEagainCode);
    EXPECT_EQ(k.create(&key, nullptr), 35);
    EXPECT_EQ(key, 77u);
    EXPECT_EQ(k.sce_create(nullptr, nullptr), kEinvalCode);
    EXPECT_EQ(k.create(nullptr, nullptr), 22);

    int value = 0;
    // Key 100 was made by pthread_key_create, being even; setting it through the sce name and
    // reading it through both proves the shared storage.
    EXPECT_EQ(k.sce_set(100, &value), 0);
    EXPECT_EQ(k.get(100), &value);
    EXPECT_EQ(k.sce_get(100), &value);
    EXPECT_EQ(k.sce_delete(100), 0);
    EXPECT_EQ(k.sce_delete(100), kEinvalCode); // twice
    EXPECT_EQ(k.del(100), 22);
    EXPECT_EQ(k.get(100), &value); // a stored value outlives its key
    EXPECT_EQ(k.set(100, &value), 22);
    EXPECT_EQ(k.sce_set(100, &value), kEinvalCode);
    // With 1 to 99 and 101 to 255 still taken, 100 is the single free slot. Taking it again also
    // keeps the list in made valid for the deletions at the end.
    ASSERT_EQ(k.create(&key, nullptr), 0);
    EXPECT_EQ(key, 100u); // the freed slot is reused

    // Just below the valid range, just above it, and the largest value: reads give null, while the
    // other calls report an error.
    for (uint32_t bad : {0u, 256u, 0xFFFFFFFFu}) {
        EXPECT_EQ(k.get(bad), nullptr) << bad;
        EXPECT_EQ(k.sce_get(bad), nullptr) << bad;
        EXPECT_EQ(k.set(bad, &value), 22) << bad;
        EXPECT_EQ(k.sce_set(bad, &value), kEinvalCode) << bad;
        EXPECT_EQ(k.del(bad), 22) << bad;
        EXPECT_EQ(k.sce_delete(bad), kEinvalCode) << bad;
    }
    // Values are per thread.
    EXPECT_EQ(k.set(5, &value), 0);
    // Key 5 has a value on the main thread, yet a new thread reads null. The join comes first
    // because the keys are deleted right after.
    std::thread([&] { EXPECT_EQ(k.get(5), nullptr); }).join();

    for (uint32_t m : made) {
        EXPECT_EQ(k.del(m), 0) << m;
    }
    // Key 5 no longer exists, so even storing null is refused.
    EXPECT_EQ(k.set(5, nullptr), 22);
}

// Record shared by the destructors and the test body. The destructors run on another thread, hence
// the atomic counters; resetting_key is a plain field because it is written before that thread
// starts.
struct DestructorLog {
    std::atomic<int> resetting{0};
    std::atomic<int> plain{0};
    std::atomic<int> unexpected{0};
    uint32_t resetting_key = 0;
    std::vector<uint32_t> order;
};
// The way in for the destructors, which cannot capture the local log. It must point to a live log
// for as long as a destructor may run.
DestructorLog* log_of_destructors = nullptr;
// Only its address matters: it is the non-null value stored under the keys, and the destructors
// check that they receive it.
int marker = 0;

TEST(Keys, DestructorsRunAtThreadEndInAtMostFourRounds) {
    const Keys k;
    DestructorLog log;
    log_of_destructors = &log;
    uint32_t plain = 0, resetting = 0, unused = 0, gone = 0, without = 0;
    ASSERT_EQ(k.create(&plain, [](void* v) {
        EXPECT_EQ(v, &marker);
        log_of_destructors->plain++;
    }), 0);
    ASSERT_EQ(k.create(&resetting, [](void* v) {
        EXPECT_EQ(v, &marker);
        // Sets a new value: called again in the next round, for four rounds in all.
        log_of_destructors->resetting++;
        // Storing a value from inside the destructor makes the key due again. The round limit is
        // what ends this: rounds 1 to 4 each call it once, giving resetting == 4, while plain is
        // called in round 1 alone.
        Bound<SetFn>("pthread_setspecific")(log_of_destructors->resetting_key, &marker);
    }), 0);
    // This key never gets a value, so its destructor must stay silent although the key is alive at
    // cleanup.
    ASSERT_EQ(k.create(&unused, [](void*) { log_of_destructors->unexpected++; }), 0);
    ASSERT_EQ(k.create(&gone, [](void*) { log_of_destructors->unexpected++; }), 0);
    ASSERT_EQ(k.create(&without, nullptr), 0);
    log.resetting_key = resetting;

    std::thread([&] {
        ASSERT_EQ(k.set(plain, &marker), 0);
        ASSERT_EQ(k.set(resetting, &marker), 0);
        ASSERT_EQ(k.set(gone, &marker), 0);
        ASSERT_EQ(k.set(without, &marker), 0);
        ASSERT_EQ(k.del(gone), 0); // deleted: its destructor is not called
        // Called by hand on the thread that owns the values, so that the lines below can still
        // read what the cleanup left behind.
        runtime_thread_keys_cleanup();
        EXPECT_EQ(k.get(plain), nullptr);
        EXPECT_EQ(k.get(resetting), &marker); // set again by the last round, left in place
        EXPECT_EQ(k.get(without), &marker);
    }).join();
    EXPECT_EQ(log.plain, 1);
    EXPECT_EQ(log.resetting, 4);
    EXPECT_EQ(log.unexpected, 0);

    // A thread with no values calls nothing.
    std::thread([] { runtime_thread_keys_cleanup(); }).join();
    EXPECT_EQ(log.plain, 1);
    // The key gone is missing here because the thread has already deleted it; a second delete
    // would return 22.
    for (uint32_t key : {plain, resetting, unused, without}) {
        EXPECT_EQ(k.del(key), 0);
    }
    log_of_destructors = nullptr;
}

// Globals because the once routine takes no argument and cannot capture. They are reset for each
// name tested.
std::atomic<int> once_runs{0};
std::atomic<bool> once_finished{false};

TEST(Once, RunsExactlyOnceUnderRacingThreads) {
    for (const char* name : {"scePthreadOnce", "pthread_once"}) {
        const auto once = Bound<OnceFn>(name);
        once_runs = 0;
        once_finished = false;
        int32_t word = 0;
        std::atomic<int> ready{0};
        std::atomic<int> saw_unfinished{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                ready++;
                // Holds each thread until all eight have arrived, so that the calls to once start
                // as close together as possible.
                while (ready.load() < 8) {
                }
                EXPECT_EQ(once(&word, [] {
                    once_runs++;
                    // Keeps the routine running while the other seven call in. A caller let
                    // through too early would then find once_finished still false.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    once_finished = true;
                }), 0);
                // Nobody returns before the routine has finished.
                if (!once_finished.load()) {
                    saw_unfinished++;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(once_runs, 1) << name;
        EXPECT_EQ(saw_unfinished, 0) << name;
        EXPECT_EQ(word, 1) << name;
        // The word already holds 1, meaning done, so a different routine on the same word is
        // skipped and the call still succeeds.
        EXPECT_EQ(once(&word, [] { once_runs++; }), 0);
        EXPECT_EQ(once_runs, 1) << name;
    }
    // Stays 0 through the refused calls: a null routine must not mark the word as started or done.
    int32_t word = 0;
    EXPECT_EQ(Bound<OnceFn>("scePthreadOnce")(nullptr, [] {}), kEinvalCode);
    EXPECT_EQ(Bound<OnceFn>("scePthreadOnce")(&word, nullptr), kEinvalCode);
    EXPECT_EQ(Bound<OnceFn>("pthread_once")(nullptr, [] {}), 22);
    EXPECT_EQ(word, 0);
}

// Carry the word into the nested call and its result back out, since the routine cannot capture
// either.
int32_t* reentered_word = nullptr;
int32_t reentered_result = 0;
std::atomic<bool> release_once{false};

TEST(Once, AReentrantOnceIsRefusedAndWaitersSleepUntilTheRoutineEnds) {
    struct Case {
        const char* name;
        int32_t deadlock;
    };
    // The two names report the same error, 11: bare from pthread_once and as 0x8002000B, where
    // 0x0B is 11, from the sce name.
    for (const Case& c : {Case{"scePthreadOnce", static_cast<int32_t>(0x8002000Bu)}, Case{"pthread_once", 11}}) {
        // Static so that the capture-free routine below can use it; it is assigned anew on each
        // pass, for the name under test.
        static OnceFn once;
        once = Bound<OnceFn>(c.name);
        int32_t word = 0;
        reentered_word = &word;
        // The inner call names the word whose routine is still running on this very thread, so
        // waiting would never end. It gets the deadlock error, while the outer call completes
        // normally and leaves 1 in the word.
        EXPECT_EQ(once(&word, [] { reentered_result = once(reentered_word, [] {}); }), 0) << c.name;
        EXPECT_EQ(reentered_result, c.deadlock) << c.name;
        EXPECT_EQ(word, 1) << c.name;

        // A second caller sleeps on the word (marked 3) until the running routine ends.
        int32_t slow = 0;
        // Must be cleared before the runner starts, because the previous pass left it true and the
        // routine would end at once.
        release_once = false;
        std::thread runner([&] {
            EXPECT_EQ(once(&slow, [] {
                while (!release_once.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }), 0);
        });
        while (std::atomic_ref<int32_t>(slow).load() == 0) std::this_thread::yield();
        // The word has left 0 here, so the routine is running and the waiter cannot become the one
        // that runs its own routine, which would report a failure.
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            EXPECT_EQ(once(&slow, [] { ADD_FAILURE() << "ran twice"; }), 0);
            returned = true;
        });
        while (std::atomic_ref<int32_t>(slow).load() != 3) std::this_thread::yield();
        // The word reads 3, so the waiter has registered itself, and the routine is still held by
        // release_once. A return at this point would be too early.
        EXPECT_FALSE(returned.load());
        release_once = true;
        runner.join();
        waiter.join();
        EXPECT_EQ(slow, 1);
    }
    alignas(4) int32_t words[2] = {};
    // Two bytes past a 4-aligned address is misaligned for an int32_t. The array has two elements
    // so that the four bytes at this offset still lie inside it.
    auto* odd = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(words) + 2);
    EXPECT_EQ(Bound<OnceFn>("scePthreadOnce")(odd, [] { ADD_FAILURE(); }), kEinvalCode);
    EXPECT_EQ(Bound<OnceFn>("pthread_once")(odd, [] { ADD_FAILURE(); }), 22);
}

TEST(Signals, HandlersAreRecorded) {
    // Handlers are passed and returned as plain numbers. They are never called here, so values
    // such as 0x1234 will do.
    const auto signal = Bound<uint64_t (*)(int, uint64_t)>("signal");
    for (int bad : {0, -1, 128, 1000}) {
        *runtime_errno() = 0;
        EXPECT_EQ(signal(bad, 0x1234), ~uint64_t{0}) << bad;
        EXPECT_EQ(*runtime_errno(), 22);
    }
    testing::internal::CaptureStdout();
    // Each successful call returns the handler recorded before it: 0 at first, then 0x1234. This
    // relies on signals 127 and 1 not having been set earlier in the process.
    EXPECT_EQ(signal(127, 0x1234), 0u);
    EXPECT_EQ(signal(127, 0x5678), 0x1234u);
    EXPECT_EQ(signal(1, 1), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: guest signal(127) handler recorded (host signals are not forwarded)\n"
              "Runtime: guest signal(127) handler recorded (host signals are not forwarded)\n"
              "Runtime: guest signal(1) handler recorded (host signals are not forwarded)\n");
}

TEST(Signals, MaskPerThread) {
    using MaskFn = int (*)(int, const GuestSigset*, GuestSigset*);
    using SetFn = int (*)(GuestSigset*);
    const auto fill = Bound<SetFn>("sigfillset");
    const auto empty = Bound<SetFn>("sigemptyset");
    for (const char* name : {"sigprocmask", "_sigprocmask"}) {
        const auto mask = Bound<MaskFn>(name);
        // A fresh thread for each name, because the mask left by the first pass would break the
        // check that a thread starts with nothing blocked.
        std::thread([&] {
            GuestSigset all{}, none{}, old{};
            ASSERT_EQ(fill(&all), 0);
            ASSERT_EQ(empty(&none), 0);
            for (uint32_t w : all.bits) EXPECT_EQ(w, 0xFFFFFFFFu);
            for (uint32_t w : none.bits) EXPECT_EQ(w, 0u);

            ASSERT_EQ(mask(1, &all, &old), 0); // block everything
            for (uint32_t w : old.bits) EXPECT_EQ(w, 0u); // a thread starts with nothing blocked
            // Clears bits 0 and 2 of word 0, the top bit of word 1 and bit 0 of word 3. From an
            // all-ones mask that leaves FFFFFFFA, 7FFFFFFF, FFFFFFFF and FFFFFFFE.
            const GuestSigset some{{0x00000005, 0x80000000, 0, 1}};
            ASSERT_EQ(mask(2, &some, nullptr), 0); // unblock exactly these bits
            ASSERT_EQ(mask(1, nullptr, &old), 0);  // a null set only reads
            const uint32_t expected[4] = {0xFFFFFFFA, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE};
            EXPECT_EQ(std::memcmp(old.bits, expected, sizeof(expected)), 0);

            // Makes the mask equal to some, which differs from the set passed to the failing call
            // below, so a change by that call would be noticed.
            ASSERT_EQ(mask(3, &some, nullptr), 0); // replace
            *runtime_errno() = 0;
            GuestSigset copied{};
            EXPECT_EQ(mask(4, &all, &copied), -1);
            EXPECT_EQ(*runtime_errno(), 22);
            EXPECT_EQ(std::memcmp(copied.bits, some.bits, sizeof(some.bits)), 0); // copied before failing
            ASSERT_EQ(mask(1, nullptr, &old), 0);
            EXPECT_EQ(std::memcmp(old.bits, some.bits, sizeof(some.bits)), 0); // unchanged by the failure
        }).join();
    }
    *runtime_errno() = 0;
    EXPECT_EQ(fill(nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 22);
    *runtime_errno() = 0;
    EXPECT_EQ(empty(nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 22);
}

TEST(Rusage, CpuTimesOfProcessAndThread) {
    const auto getrusage = Bound<int (*)(int, GuestRusage*)>("getrusage");
    // Spend some CPU time on this thread first.
    timespec start{}, now{};
    // The thread's CPU clock, not wall time: time spent waiting for a processor does not count, so
    // the loop ends only after 30 ms of real work.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    do {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) * 1'000'000'000 + (now.tv_nsec - start.tv_nsec) < 30'000'000);
    // The thread's CPU time since it started, not just that of the loop, in microseconds to match
    // the usage fields.
    const int64_t thread_cpu_us = (now.tv_sec * 1'000'000'000 + now.tv_nsec) / 1000;

    // 0 asks for the process and 1 for the calling thread. One lower bound fits both, since the
    // process total includes this thread.
    for (int who : {0, 1}) {
        GuestRusage usage;
        // All bits set makes a signed field read as -1, so a field the call fails to write is
        // caught by the checks below.
        std::memset(&usage, 0xFF, sizeof(usage));
        ASSERT_EQ(getrusage(who, &usage), 0) << who;
        for (const GuestTimeval& tv : {usage.utime, usage.stime}) {
            EXPECT_GE(tv.sec, 0);
            EXPECT_GE(tv.usec, 0);
            EXPECT_LT(tv.usec, 1'000'000);
        }
        const int64_t total = (usage.utime.sec + usage.stime.sec) * 1'000'000 + usage.utime.usec + usage.stime.usec;
        // The host accounts in scheduler ticks: allow one.
        EXPECT_GE(total, thread_cpu_us - 20'000) << who;
        for (int64_t v : usage.unused) EXPECT_EQ(v, 0);
    }
    GuestRusage usage{};
    for (int bad : {2, -1}) {
        *runtime_errno() = 0;
        EXPECT_EQ(getrusage(bad, &usage), -1) << bad;
        EXPECT_EQ(*runtime_errno(), 22);
    }
    *runtime_errno() = 0;
    EXPECT_EQ(getrusage(0, nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 22);
}

TEST(Sysctl, ServedNodes) {
    const auto sysctl = Bound<SysctlFn>("sysctl");
    const int32_t pagesize[] = {6, 7};
    const int32_t ncpu[] = {6, 3};
    const int32_t arandom[] = {1, 37};
    int32_t value = -1;
    // Offers 8 bytes for a 4-byte answer; the call must cut the length down to 4. The next call
    // then runs with exactly 4, the smallest size that fits.
    uint64_t length = 8;
    ASSERT_EQ(sysctl(pagesize, 2, &value, &length, nullptr, 0), 0);
    EXPECT_EQ(value, 16384);
    EXPECT_EQ(length, 4u);
    ASSERT_EQ(sysctl(ncpu, 2, &value, &length, nullptr, 0), 0);
    EXPECT_EQ(value, 7);
    length = 99;
    ASSERT_EQ(sysctl(ncpu, 2, nullptr, &length, nullptr, 0), 0); // only the length
    EXPECT_EQ(length, 4u);

    // 16 bytes longer than the request, so the tail of zeros reveals a write past the given
    // length.
    uint8_t random[64] = {};
    length = 48;
    ASSERT_EQ(sysctl(arandom, 2, random, &length, nullptr, 0), 0);
    EXPECT_EQ(length, 48u); // left as it was
    int nonzero = 0;
    for (int i = 0; i < 48; ++i) nonzero += random[i] != 0;
    // A random byte is zero once in 256, so about 47.8 of the 48 should be nonzero. More than 24
    // leaves a wide margin against chance while still catching a buffer that was not filled.
    EXPECT_GT(nonzero, 24);
    for (int i = 48; i < 64; ++i) EXPECT_EQ(random[i], 0) << i;
    // A buffer the game's memory refuses (here one that wraps) is EFAULT, as the console's kernel says.
    length = 32;
    *runtime_errno() = 0;
    // Only 16 bytes lie between this address and the top of the address space, so a 32-byte buffer
    // would wrap around.
    EXPECT_EQ(sysctl(arandom, 2, reinterpret_cast<void*>(UINT64_MAX - 15), &length, nullptr, 0), -1);
    EXPECT_EQ(*runtime_errno(), 14);

    // One refused call per row. Apart from the named fault the arguments are meant to be
    // acceptable, so the errno can be tied to that fault.
    struct Case {
        const char* what;
        const int32_t* mib;
        uint32_t count;
        bool old;
        uint64_t length; // UINT64_MAX: null length pointer
        bool new_value;
        int error;
    };
    const Case cases[] = {
        {"null mib", nullptr, 2, true, 8, false, 22},
        {"short mib", pagesize, 1, true, 8, false, 22},
        {"new value", pagesize, 2, true, 8, true, 22},
        {"no length", pagesize, 2, true, UINT64_MAX, false, 22},
        {"small buffer", pagesize, 2, true, 3, false, 12},
        {"random without buffer", arandom, 2, false, 8, false, 22},
        {"random without length", arandom, 2, true, UINT64_MAX, false, 22},
    };
    for (const Case& c : cases) {
        value = -1;
        length = c.length;
        *runtime_errno() = 0;
        EXPECT_EQ(sysctl(c.mib, c.count, c.old ? &value : nullptr, c.length == UINT64_MAX ? nullptr : &length,
                         c.new_value ? &value : nullptr, 4),
                  -1)
            << c.what;
        EXPECT_EQ(*runtime_errno(), c.error) << c.what;
        // A refused call must leave the caller's buffer as it was; -1 is set afresh for each row.
        EXPECT_EQ(value, -1) << c.what;
    }
}

TEST(SysctlDeathTest, UnsupportedNodeStops) {
    const auto sysctl = Bound<SysctlFn>("sysctl");
    const int32_t kern_os[] = {1, 2};
    const int32_t deep[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const int32_t below_served[] = {6, 7, 0}; // a path below a served node is another node
    uint64_t length = 8;
    int32_t value = 0;
    // The call ends its process with status 21, so each one runs in a child of the test, and the
    // pattern has to match the whole error text.
    EXPECT_EXIT(sysctl(kern_os, 2, &value, &length, nullptr, 0), testing::ExitedWithCode(21),
                "^STOP: unsupported sysctl mib 1 2\n$");
    // Ten elements go in but the message names just the first eight.
    EXPECT_EXIT(sysctl(deep, 10, &value, &length, nullptr, 0), testing::ExitedWithCode(21),
                "^STOP: unsupported sysctl mib 1 2 3 4 5 6 7 8\n$");
    EXPECT_EXIT(sysctl(below_served, 3, &value, &length, nullptr, 0), testing::ExitedWithCode(21),
                "^STOP: unsupported sysctl mib 6 7 0\n$");
}

TEST(ProcessFacts, FixedAnswers) {
    EXPECT_EQ(Bound<int (*)()>("getpagesize")(), 16384);
    EXPECT_EQ(Bound<int (*)()>("getpid")(), 1000);
    EXPECT_EQ(Bound<int (*)()>("sched_yield")(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Bound<int32_t (*)()>("sceKernelPrintBacktraceWithModuleInfo")(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Runtime: guest requested a backtrace (not available)\n");
    // Compares the two bound addresses instead of calling them, because a call would end the
    // process.
    EXPECT_EQ(Bound<void*>("sceKernelDebugRaiseException"), Bound<void*>("sceKernelDebugRaiseExceptionOnReleaseMode"));
}

} // namespace kernel_test
