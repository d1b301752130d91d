// Guest threads in process: attributes, create/join/detach/exit, the TCB and TLS block behind the
// thread pointer, names, host-owned threads and the release of finished threads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <csignal>
#include <functional>
#include <sys/mman.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "eventually.h"
#include "exports.h"
#include "runtime_errno.h"
#include "sanitizer.h"

namespace thread_test {

using AttrVar = ThreadAttr*;

// Attribute calls take the address of the variable that holds the object, so init can fill it in
// and destroy can set it back to null.
const LazyExport<int32_t(AttrVar*)> attr_init (KQ_IMPORT("scePthreadAttrInit", "p#J"));
const LazyExport<int32_t(AttrVar*)> attr_destroy (KQ_IMPORT("scePthreadAttrDestroy", "p#J"));
const LazyExport<int32_t(GuestThread*, AttrVar*)> attr_get (KQ_IMPORT("scePthreadAttrGet", "p#J"));
const LazyExport<int32_t(AttrVar*, uint64_t)> attr_setstacksize (KQ_IMPORT("scePthreadAttrSetstacksize", "p#J"));
const LazyExport<int32_t(AttrVar*, int)> attr_setdetach (KQ_IMPORT("scePthreadAttrSetdetachstate", "p#J"));
const LazyExport<int32_t(AttrVar*, int)> attr_setpolicy (KQ_IMPORT("scePthreadAttrSetschedpolicy", "p#J"));
const LazyExport<int32_t(AttrVar*, const int*)> attr_setparam (KQ_IMPORT("scePthreadAttrSetschedparam", "p#J"));
const LazyExport<int32_t(AttrVar*, int)> attr_setinherit (KQ_IMPORT("scePthreadAttrSetinheritsched", "p#J"));
const LazyExport<int32_t(AttrVar*, uint64_t)> attr_setaffinity (KQ_IMPORT("scePthreadAttrSetaffinity", "p#J"));
const LazyExport<int32_t(AttrVar*, uint64_t*)> attr_getaffinity (KQ_IMPORT("scePthreadAttrGetaffinity", "p#J"));
const LazyExport<int32_t(AttrVar*, int*)> attr_getdetach (KQ_IMPORT("scePthreadAttrGetdetachstate", "p#J"));
const LazyExport<int32_t(AttrVar*, uint64_t*)> attr_getstack (KQ_IMPORT("scePthreadAttrGetstacksize", "p#J"));
const LazyExport<int32_t(AttrVar*, int*)> attr_getparam (KQ_IMPORT("scePthreadAttrGetschedparam", "p#J"));
const LazyExport<int32_t(AttrVar*, uint64_t)> attr_setguard (KQ_IMPORT("scePthreadAttrSetguardsize", "p#J"));
// The pthread_ names report failure as plain errno numbers, where the scePthread ones give kSce
// codes: the same bad stack size yields 22 here and kSceEinval above.
const LazyExport<int(AttrVar*)> posix_attr_init (KQ_IMPORT("pthread_attr_init", "I#J"));
const LazyExport<int(AttrVar*)> posix_attr_destroy (KQ_IMPORT("pthread_attr_destroy", "I#J"));
const LazyExport<int(AttrVar*, int)> posix_attr_setdetach (KQ_IMPORT("pthread_attr_setdetachstate", "I#J"));
const LazyExport<int(AttrVar*, uint64_t)> posix_attr_setstack (KQ_IMPORT("pthread_attr_setstacksize", "I#J"));
const LazyExport<int(AttrVar*, const int*)> posix_attr_setparam (KQ_IMPORT("pthread_attr_setschedparam", "I#J"));

// The new handle is written through the first argument. A null attribute argument selects the
// defaults.
const LazyExport<int32_t(GuestThread**, AttrVar*, GuestEntry, void*, const char*)> create (
    KQ_IMPORT("scePthreadCreate", "p#J"));
const LazyExport<int(GuestThread**, AttrVar*, GuestEntry, void*)> posix_create
    (KQ_IMPORT("pthread_create", "I#J"));
const LazyExport<int32_t(GuestThread*, void**)> join (KQ_IMPORT("scePthreadJoin", "p#J"));
const LazyExport<int(GuestThread*, void**)> posix_join (KQ_IMPORT("pthread_join", "I#J"));
const LazyExport<int32_t(GuestThread*)> detach (KQ_IMPORT("scePthreadDetach", "p#J"));
const LazyExport<void(void*)> thread_exit (KQ_IMPORT("scePthreadExit", "p#J"));
// Also gives a record to a host thread that has none yet, so a call from such a thread has a side
// effect.
const LazyExport<GuestThread*()> self (KQ_IMPORT("scePthreadSelf", "p#J"));
const LazyExport<int32_t(GuestThread*, int*)> getprio (KQ_IMPORT("scePthreadGetprio", "p#J"));
const LazyExport<int32_t(GuestThread*, int)> setprio (KQ_IMPORT("scePthreadSetprio", "p#J"));
const LazyExport<int32_t(GuestThread*, uint64_t*)> getaffinity (KQ_IMPORT("scePthreadGetaffinity", "p#J"));
const LazyExport<int32_t(GuestThread*, uint64_t)> setaffinity (KQ_IMPORT("scePthreadSetaffinity", "p#J"));
const LazyExport<int32_t(GuestThread*, const char*)> rename_thread (KQ_IMPORT("scePthreadRename", "p#J"));
const LazyExport<int(GuestThread*, GuestThread*)> equal (KQ_IMPORT("scePthreadEqual", "p#J"));
const LazyExport<int32_t*()> error_address (KQ_IMPORT("__error", "p#J"));

// A guest entry running a host callable (passed by address).
void* RunFunction(void* argument) {
    return (*static_cast<std::function<void*()>*>(argument))();
}

// The thread gets the address of body, not a copy, so the callable has to outlive the thread.
// Callers therefore keep it in a named local and join the thread, or wait for its record to go,
// before leaving the scope.
GuestThread* Start(std::function<void*()>& body, AttrVar* attr = nullptr, const char* name = "test") {
    GuestThread* thread = nullptr;
    EXPECT_EQ(create(&thread, attr, RunFunction, &body, name), 0);
    EXPECT_NE(thread, nullptr);
    return thread;
}

// Blocks its threads until opened.
struct Gate {
    std::atomic<bool> open{false};
    void Wait() {
        while (!open.load()) std::this_thread::yield();
    }
};

// Reports on the calling thread, so it has to run inside the thread under test.
uint64_t HostStackSize() {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

// Loads the word at offset 0 of the gs segment. This yields the TCB address because the first TCB
// word holds the TCB's own address, which the TLS test checks as tcb[0].
uint64_t* ThreadPointer() {
    uint64_t tp;
    __asm__ volatile("movq %%gs:0, %0" : "=r"(tp));
    return reinterpret_cast<uint64_t*>(tp);
}

// Reads the defaults from a fresh object, applies a table of good and bad calls to it, checks what
// stuck, and finally tries handles to destroyed objects.
TEST(ThreadAttributes, DefaultsChecksAndDestroy) {
    AttrVar attr = nullptr;
    ASSERT_EQ(attr_init(&attr), 0);
    int detached = -1, prio = -1;
    uint64_t stack = 0, affinity = 0;
    EXPECT_EQ(attr_getdetach(&attr, &detached), 0);
    EXPECT_EQ(attr_getstack(&attr, &stack), 0);
    EXPECT_EQ(attr_getparam(&attr, &prio), 0);
    EXPECT_EQ(attr_getaffinity(&attr, &affinity), 0);
    EXPECT_EQ(detached, 0);
    // 0x100000 is 1 MiB, and the affinity 0x7f below has the seven lowest bits set.
    EXPECT_EQ(stack, 0x100000u);
    EXPECT_EQ(prio, 700);
    EXPECT_EQ(affinity, 0x7fu);

    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t expected;
    };
    const int prio_value = 123;
    // The rows run in order on the one attr object, so their order matters: refused values must
    // not disturb accepted ones. The stack is set to 0x4000 early and the posix row with 0x3FFF
    // comes later, so reading 0x4000 afterwards also shows that the refused call changed nothing.
    // The same holds for detach 1 followed by the refused 5.
    const Case cases[] = {
        {"stack 0x3FFF", [&] { return attr_setstacksize(&attr, 0x3FFF); }, kSceEinval},
        {"stack 0x4000", [&] { return attr_setstacksize(&attr, 0x4000); }, 0},
        {"detach 2", [&] { return attr_setdetach(&attr, 2); }, kSceEinval},
        {"detach -1", [&] { return attr_setdetach(&attr, -1); }, kSceEinval},
        {"detach 1", [&] { return attr_setdetach(&attr, 1); }, 0},
        {"policy 0", [&] { return attr_setpolicy(&attr, 0); }, kSceEinval},
        {"policy 4", [&] { return attr_setpolicy(&attr, 4); }, kSceEinval},
        {"policy 3", [&] { return attr_setpolicy(&attr, 3); }, 0},
        {"inherit 1", [&] { return attr_setinherit(&attr, 1); }, kSceEinval},
        {"inherit 0", [&] { return attr_setinherit(&attr, 0); }, 0},
        {"param null", [&] { return attr_setparam(&attr, nullptr); }, kSceEinval},
        {"param", [&] { return attr_setparam(&attr, &prio_value); }, 0},
        {"affinity", [&] { return attr_setaffinity(&attr, 0x3); }, 0},
        {"guard", [&] { return attr_setguard(&attr, 0); }, 0},
        {"null out", [&] { return attr_getstack(&attr, nullptr); }, kSceEinval},
        {"null variable", [&] { return attr_setdetach(nullptr, 0); }, kSceEinval},
        {"variable holding null", [&] { AttrVar none = nullptr; return attr_setdetach(&none, 0); }, kSceEinval},
        {"forged object", [&] { ThreadAttr fake{kThreadAttrMagic}; AttrVar v = &fake; return attr_setdetach(&v, 0); },
         kSceEinval},
        {"posix stack", [&] { return posix_attr_setstack(&attr, 0x3FFF); }, 22},
        {"posix detach", [&] { return posix_attr_setdetach(&attr, 5); }, 22},
        {"posix param", [&] { return posix_attr_setparam(&attr, nullptr); }, 22},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
    // Only the accepted rows may show here: stack 0x4000, priority 123, detach state 1.
    EXPECT_EQ(attr_getstack(&attr, &stack), 0);
    EXPECT_EQ(attr_getparam(&attr, &prio), 0);
    EXPECT_EQ(attr_getdetach(&attr, &detached), 0);
    EXPECT_EQ(stack, 0x4000u);
    EXPECT_EQ(prio, 123);
    EXPECT_EQ(detached, 1);

    // Destroy clears only the variable it is given, so this second variable keeps the old address
    // and serves as a stale handle.
    AttrVar copy = attr;
    ASSERT_EQ(attr_destroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(attr_getstack(&copy, &stack), kSceEinval);
    EXPECT_EQ(attr_setdetach(&copy, 0), kSceEinval);
    EXPECT_EQ(attr_destroy(&copy), kSceEinval);
    EXPECT_EQ(attr_init(nullptr), kSceEinval);
    EXPECT_EQ(posix_attr_init(nullptr), 22);
    ASSERT_EQ(posix_attr_init(&attr), 0);
    EXPECT_EQ(posix_attr_destroy(&attr), 0);
    // The object made just above is already destroyed, so copy is stale even if that object was
    // given the same address.
    EXPECT_EQ(posix_attr_destroy(&copy), 22);
}

TEST(Threads, CreateGivesTheDefaultsOrTheAttributes) {
    struct Seen {
        uint64_t host_stack = 0;
        int prio = 0;
        std::string name;
    };
    // The returned callable runs on the new thread and writes into the caller's Seen. No atomics
    // are needed because the fields are read only after the join.
    auto observe = [](Seen& seen) {
        return std::function<void*()>([&seen] {
            seen.host_stack = HostStackSize();
            getprio(self(), &seen.prio);
            seen.name = self()->name;
            return nullptr;
        });
    };
    // The callables refer to these three objects, so they have to live until every join below is
    // done.
    Seen plain, posix, small;
    auto plain_body = observe(plain), posix_body = observe(posix), small_body = observe(small);

    // The smallest stack first: the host reuses the stack of an ended thread up to four times
    // the size asked for.
    AttrVar attr = nullptr;
    ASSERT_EQ(attr_init(&attr), 0);
    ASSERT_EQ(attr_setstacksize(&attr, 0x4000), 0);
    const int prio = 256;
    ASSERT_EQ(attr_setparam(&attr, &prio), 0);
    // The guest name keeps 31 characters, so this one ends after "cut" and loses the two dots.
    GuestThread* t = Start(small_body, &attr, "a name of forty characters, cut at 31..");
    EXPECT_EQ(join(t, nullptr), 0);
    attr_destroy(&attr);
    // With neither attributes nor a name, the thread gets priority 700 and the name "guest".
    t = Start(plain_body, nullptr, nullptr);
    EXPECT_EQ(join(t, nullptr), 0);
    // This call has no name argument; such threads are named "posix".
    ASSERT_EQ(posix_create(&t, nullptr, RunFunction, &posix_body), 0);
    EXPECT_EQ(posix_join(t, nullptr), 0);

    if (!KQ_UNDER_TSAN) { // the sanitizer enlarges host stacks
        // The host stack is larger than the guest asked for: 1 MiB by default plus 0x40000 (256
        // KiB) makes 0x140000 bytes.
        EXPECT_EQ(plain.host_stack, 0x100000u + 0x40000u);
        }
    EXPECT_EQ(plain.prio, 700);
    EXPECT_EQ(plain.name, "guest");
    EXPECT_EQ(posix.name, "posix");
    EXPECT_EQ(small.prio, 256);
    EXPECT_EQ(small.name, "a name of forty characters, cut");

    // Both the place for the handle and the entry function are required.
    EXPECT_EQ(create(nullptr, nullptr, RunFunction, nullptr, "x"), kSceEinval);
    EXPECT_EQ(create(&t, nullptr, nullptr, nullptr, "x"), kSceEinval);
    // attr_destroy has set attr to null, so this variable holds null. A variable without an object
    // is refused, while a null argument in its place means the defaults.
    AttrVar destroyed = attr;
    EXPECT_EQ(create(&t, &destroyed, RunFunction, &plain_body, "x"), kSceEinval);
    EXPECT_EQ(posix_create(&t, &destroyed, RunFunction, &plain_body), 22);
}

// Kept out of line so that the exit happens below the entry function in a frame of its own.
__attribute__((noinline)) void LeaveFromNestedCall(void* value) {
    thread_exit(value);
}

TEST(Threads, ExitFromANestedCallAndReturnBothReachTheJoin) {
    // If the exit call came back, the join would see the null returned here and not 0x1234.
    std::function<void*()> exits = [] {
        LeaveFromNestedCall(reinterpret_cast<void*>(0x1234));
        return nullptr;
    };
    std::function<void*()> returns = [] { return reinterpret_cast<void*>(0x5678); };
    void* result = nullptr;
    ASSERT_EQ(join(Start(exits), &result), 0);
    EXPECT_EQ(result, reinterpret_cast<void*>(0x1234));
    ASSERT_EQ(join(Start(returns), &result), 0);
    EXPECT_EQ(result, reinterpret_cast<void*>(0x5678));

    // The GPU library's own thread entry points.
    std::function<void*()> spawned_exit = []() -> void* { runtime_thread_exit(reinterpret_cast<void*>(9)); };
    GuestThread* t = nullptr;
    // One byte below the smallest stack, 0x4000, and refused with the plain errno number.
    EXPECT_EQ(runtime_thread_spawn(&t, RunFunction, &returns, 0x3FFF, "np"), 22);
    ASSERT_EQ(runtime_thread_spawn(&t, RunFunction, &spawned_exit, 0x20000, nullptr), 0);
    EXPECT_EQ(runtime_thread_join_spawned(t, &result), 0);
    EXPECT_EQ(result, reinterpret_cast<void*>(9));
    // The first join released the record, so the second finds no such thread and gives 3.
    EXPECT_EQ(runtime_thread_join_spawned(t, &result), 3);
}

// Two threads run one after the other, each checking its own TLS copy and then overwriting it; the
// main thread's block is checked last.
TEST(Threads, TcbAndTlsBlockBehindTheThreadPointer) {
    // 40 bytes of initialised data and 8 of zeroes; 48 is a multiple of the alignment.
    static const char image[48] = "initialised thread-local data of the game";
    // Has to come before the threads start, since their blocks are filled from this image. The
    // text is 41 characters long, so image[40] is the letter 'e': a copy of 48 bytes instead of 40
    // would fail the zero check on the last 8.
    runtime_set_main_tls(image, 40, 48, 16);
    struct Seen {
        uint64_t* tcb = nullptr;
        GuestThread* record = nullptr;
        bool image_ok = false;
    };
    Seen seen[2];
    // No thread starts until the vector is complete. Growing it moves the callables, and a running
    // thread would be left with an old address.
    std::vector<std::function<void*()>> bodies;
    for (Seen& s : seen) {
        bodies.emplace_back([&s] {
            uint64_t* tcb = ThreadPointer();
            s.tcb = tcb;
            s.record = self();
            // The block ends where the TCB begins, so its 48 bytes lie directly below the thread
            // pointer.
            auto* data = reinterpret_cast<char*>(tcb) - 48;
            s.image_ok = std::memcmp(data, image, 40) == 0 && std::all_of(data + 40, data + 48, [](char c) {
                             return c == 0;
                         });
            std::memset(data, 'x', 48); // private: the other thread still sees the image
            return nullptr;
        });
    }
    GuestThread* a = Start(bodies[0]);
    EXPECT_EQ(join(a, nullptr), 0);
    // Starts only after the first thread has overwritten its block, so this one passes only if its
    // block is filled from the image again.
    GuestThread* b = Start(bodies[1]);
    EXPECT_EQ(join(b, nullptr), 0);
    for (const Seen& s : seen) {
        ASSERT_NE(s.tcb, nullptr);
        EXPECT_TRUE(s.image_ok);
    }
    // Both records were released by the joins; only the addresses are compared, nothing is read
    // through them.
    EXPECT_EQ(seen[0].record, a);
    EXPECT_EQ(seen[1].record, b);

    // The main thread: attached as "main", with the image too.
    runtime_thread_attach_main();
    uint64_t* tcb = ThreadPointer();
    // Word 0 holds the TCB's own address, which the gs:0 load depends on, and word 2 points to the
    // thread's record. The record points back through its tcb field.
    EXPECT_EQ(tcb[0], reinterpret_cast<uint64_t>(tcb));
    EXPECT_NE(tcb[1], 0u);
    EXPECT_EQ(tcb[2], reinterpret_cast<uint64_t>(self()));
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(tcb) - 48, image, 40), 0);
    EXPECT_STREQ(self()->name, "main");
    EXPECT_EQ(self()->tcb, tcb);
}

// Checks which error each unjoinable target gives: a detached thread EINVAL, an unknown or
// host-owned one ESRCH, the caller itself EDEADLK.
TEST(Threads, JoinChecks) {
    Gate gate;
    std::function<void*()> waits = [&gate] {
        gate.Wait();
        return nullptr;
    };
    // Carries the join's error code out as the thread result: the 32-bit code is widened to
    // pointer size here and cut back to 32 bits by the test.
    std::function<void*()> joins_itself = [] { return reinterpret_cast<void*>(int64_t{join(self(), nullptr)}); };
    AttrVar attr = nullptr;
    ASSERT_EQ(attr_init(&attr), 0);
    ASSERT_EQ(attr_setdetach(&attr, 1), 0);
    // Held at the gate so that it is still registered during the checks; once ended it would give
    // ESRCH instead of EINVAL.
    GuestThread* detached = Start(waits, &attr);
    attr_destroy(&attr);
    GuestThread* main_thread = self();

    void* result = nullptr;
    EXPECT_EQ(join(detached, nullptr), kSceEinval);
    EXPECT_EQ(posix_join(detached, nullptr), 22);
    EXPECT_EQ(join(main_thread, nullptr), kSceEsrch);
    EXPECT_EQ(join(nullptr, nullptr), kSceEsrch);
    // A zeroed record that no create call made; it is refused in the same way as a null handle.
    GuestThread forged{};
    EXPECT_EQ(join(&forged, nullptr), kSceEsrch);
    GuestThread* t = Start(joins_itself);
    // The refused self-join leaves the thread joinable, so this join still succeeds.
    ASSERT_EQ(join(t, &result), 0);
    EXPECT_EQ(static_cast<int32_t>(reinterpret_cast<int64_t>(result)), kSceEdeadlk);
    // Joined: the record is gone, so the handle is stale.
    EXPECT_EQ(join(t, nullptr), kSceEsrch);
    EXPECT_EQ(posix_join(t, nullptr), 3);
    // Opened only after all checks on the detached thread. Since that thread can't be joined, the
    // disappearance of its record is the sign that the locals it uses may go.
    gate.open = true;
    int prio = 0;
    EXPECT_TRUE(Eventually([&] { return getprio(detached, &prio) == kSceEsrch; })); // done with `waits`
}

// Six host threads race to join one guest thread, repeated for 20 rounds because the outcome
// depends on timing.
TEST(Threads, ConcurrentJoinersNeverBothJoin) {
    for (int round = 0; round < 20; ++round) {
        Gate gate;
        std::function<void*()> waits = [&gate] {
            gate.Wait();
            return reinterpret_cast<void*>(1);
        };
        GuestThread* t = Start(waits);
        std::atomic<int> ready{0};
        std::vector<int32_t> results(6);
        std::vector<std::thread> joiners;
        for (int32_t& r : results) {
            // Each joiner writes to its own element of results, whose size no longer changes, so
            // the references stay valid. The ready count holds them all back until the sixth
            // arrives, so that the joins start close together.
            joiners.emplace_back([&, t] {
                ++ready;
                while (ready.load() < 6) std::this_thread::yield();
                r = join(t, nullptr);
            });
        }
        while (ready.load() < 6) std::this_thread::yield();
        // The target can't end before all joiners have lined up, so none of them comes too late by
        // design.
        gate.open = true;
        for (std::thread& j : joiners) j.join();
        int winners = 0;
        for (int32_t r : results) {
            winners += r == 0;
            // Which error a loser gets depends on timing; ESRCH is what a handle gives once its
            // record is gone.
            EXPECT_TRUE(r == 0 || r == kSceEinval || r == kSceEsrch) << std::hex << r;
        }
        // Zero winners would mean a lost result, two a record released twice.
        EXPECT_EQ(winners, 1);
    }
}

// Covers three orders of events: detached while running, detached after the end, and created
// detached.
TEST(Threads, DetachedThreadsAreReleasedWhenTheyEnd) {
    Gate gate;
    std::function<void*()> waits = [&gate] {
        gate.Wait();
        return nullptr;
    };
    int prio = 0;
    GuestThread* running = Start(waits);
    EXPECT_EQ(detach(running), 0);
    // A second detach of a live thread gives EINVAL; once the record is gone the same call gives
    // ESRCH.
    EXPECT_EQ(detach(running), kSceEinval);
    EXPECT_EQ(getprio(running, &prio), 0); // still registered while it runs
    gate.open = true;
    // The thread releases its own record at some moment after the gate opens, so the check has to
    // poll.
    EXPECT_TRUE(Eventually([&] { return getprio(running, &prio) == kSceEsrch; }));

    // Ended before the detach: the detach releases it at once.
    std::atomic<bool> ended{false};
    // The flag is set inside the body, before the thread has really ended, so it alone doesn't
    // show that the record is finished.
    std::function<void*()> notes_end = [&ended] {
        ended = true;
        return nullptr;
    };
    GuestThread* done = Start(notes_end);
    while (!ended.load()) std::this_thread::yield();
    // The record is marked finished a moment after the start routine returns.
    ASSERT_TRUE(Eventually([&] { return done->finished.load() != 0; }));
    // With the thread finished, the detach itself drops the record, so the next line can expect
    // ESRCH without polling. Detaching earlier would leave the release to the thread and make that
    // check a race.
    EXPECT_EQ(detach(done), 0);
    EXPECT_EQ(getprio(done, &prio), kSceEsrch);
    EXPECT_EQ(detach(done), kSceEsrch);

    // Detached from the start by its attributes.
    AttrVar attr = nullptr;
    attr_init(&attr);
    attr_setdetach(&attr, 1);
    std::function<void*()> quick = [] { return nullptr; };
    // This thread may have ended, and its record may be gone, before Start returns. The handle is
    // only passed to getprio, never dereferenced.
    GuestThread* born_detached = Start(quick, &attr);
    attr_destroy(&attr);
    // Waiting here also keeps quick alive until the thread is done with it.
    EXPECT_TRUE(Eventually([&] { return getprio(born_detached, &prio) == kSceEsrch; }));
}

// A plain host thread gets a record on its first self() call, keeps that record through a later
// explicit attach, and loses it when it ends.
TEST(Threads, HostThreadsAttachOnFirstUseAndAreReleasedWhenTheyEnd) {
    GuestThread* first = nullptr;
    GuestThread* second = nullptr;
    std::string name, renamed;
    std::thread host([&] {
        // The first call creates the record and the second has to return the same one.
        first = self();
        second = self();
        name = first->name;
        // The thread is already attached, so this changes the name in the existing record; the new
        // name is read back through first.
        runtime_thread_attach_host("kq:hle");
        renamed = first->name;
        EXPECT_EQ(ThreadPointer(), first->tcb);
        // Detaching a host-owned thread is accepted, though joining it is refused.
        EXPECT_EQ(detach(first), 0);
        EXPECT_EQ(join(first, nullptr), kSceEsrch); // host-owned
    });
    host.join();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(name, "host");
    EXPECT_EQ(renamed, "kq:hle");
    int prio = 0;
    // No polling is needed: the record is released before the host join returns. first is stale by
    // now and serves only as a handle.
    EXPECT_EQ(getprio(first, &prio), kSceEsrch);

    std::thread unnamed([] {
        // A null name gives the same "host" as attaching through self().
        runtime_thread_attach_host(nullptr);
        EXPECT_STREQ(self()->name, "host");
    });
    unnamed.join();
}

// Two limits apply to one name: the guest record keeps 31 characters, the host thread 15, because
// Linux allows 16 bytes with the terminator.
TEST(Threads, RenameKeepsTheFullGuestName) {
    Gate gate;
    std::string host_name;
    std::atomic<bool> renamed{false};
    std::function<void*()> renames_itself = [&] {
        // The name has 40 characters. The guest copy ends after the first digit, the host copy
        // inside the word "character".
        rename_thread(self(), "a-forty-character-thread-name-0123456789");
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        host_name = buffer;
        // Set after host_name is written, so the main thread may read the string once it sees the
        // flag.
        renamed = true;
        // Keeps the thread alive while the main thread reads its record and host handle.
        gate.Wait();
        return nullptr;
    };
    GuestThread* t = Start(renames_itself, nullptr, "start name");
    while (!renamed.load()) std::this_thread::yield();
    EXPECT_EQ(host_name, "a-forty-charact");
    EXPECT_STREQ(t->name, "a-forty-character-thread-name-0");

    // Another thread: the guest name only.
    EXPECT_EQ(rename_thread(t, "renamed from outside"), 0);
    char buffer[32] = {};
    // The host name still shows the earlier rename, which the thread made itself.
    pthread_getname_np(t->host, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "a-forty-charact");
    EXPECT_STREQ(t->name, "renamed from outside");
    EXPECT_EQ(rename_thread(t, nullptr), kSceEinval);
    gate.open = true;
    EXPECT_EQ(join(t, nullptr), 0);
    EXPECT_EQ(rename_thread(t, "x"), kSceEsrch);
}

// Values set on a running thread have to come back both from the direct getters and from the
// attributes taken from that thread.
TEST(Threads, PriorityAffinityAndAttributesOfAThread) {
    Gate gate;
    std::function<void*()> waits = [&gate] {
        gate.Wait();
        return nullptr;
    };
    GuestThread* t = Start(waits);
    int prio = 0;
    uint64_t mask = 0;
    EXPECT_EQ(setprio(t, 900), 0);
    EXPECT_EQ(getprio(t, &prio), 0);
    EXPECT_EQ(prio, 900);
    // 0x5 is binary 101, so bits 0 and 2 are set.
    EXPECT_EQ(setaffinity(t, 0x5), 0);
    EXPECT_EQ(getaffinity(t, &mask), 0);
    EXPECT_EQ(mask, 0x5u);
    EXPECT_EQ(getprio(t, nullptr), kSceEinval);
    EXPECT_EQ(getaffinity(t, nullptr), kSceEinval);

    AttrVar attr = nullptr;
    ASSERT_EQ(attr_init(&attr), 0);
    // Fills an object that is already initialised. The values expected below are the 900 and 0x5
    // set above and not the defaults 700 and 0x7f, so they must come from the thread.
    EXPECT_EQ(attr_get(t, &attr), 0);
    int detached = -1;
    attr_getparam(&attr, &prio);
    attr_getaffinity(&attr, &mask);
    attr_getdetach(&attr, &detached);
    EXPECT_EQ(prio, 900);
    EXPECT_EQ(mask, 0x5u);
    EXPECT_EQ(detached, 0);
    // A null thread is an invalid argument here, whereas join reports it as ESRCH.
    EXPECT_EQ(attr_get(nullptr, &attr), kSceEinval);
    GuestThread forged{};
    EXPECT_EQ(attr_get(&forged, &attr), kSceEsrch);
    EXPECT_EQ(attr_get(t, nullptr), kSceEinval);
    attr_destroy(&attr);

    // The result is a truth value, 1 for the same thread and 0 for different ones, not an error
    // code.
    EXPECT_EQ(equal(t, t), 1);
    EXPECT_EQ(equal(t, self()), 0);
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one initialiser list.
    for (const auto& call : {+[](GuestThread* x) { return setprio(x, 1); }, +[](GuestThread* x) { return setaffinity(x, 1); }}) {
        EXPECT_EQ(call(&forged), kSceEsrch);
    }
    gate.open = true;
    EXPECT_EQ(join(t, nullptr), 0);
}

// A value stored on one thread must not show on another, and must still be there after that other
// thread has run.
TEST(Threads, ErrnoIsPerThread) {
    int32_t* mine = error_address();
    EXPECT_EQ(mine, runtime_errno());
    *mine = 35;
    int32_t* theirs = nullptr;
    int32_t their_value = -1;
    // Starts after 35 was stored here, so errno storage shared between threads would make it read
    // 35 instead of 0.
    std::thread other([&] {
        theirs = error_address();
        their_value = *theirs;
    });
    other.join();
    // Compares the addresses only; the other thread has ended, so theirs must not be read through
    // any more.
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(their_value, 0);
    EXPECT_EQ(*mine, 35);
}

// Global because the signal handler has no argument through which the test could hand it the page.
// It is set before the handler is installed.
uint8_t* guarded_page = nullptr;

// Stands for a guest-memory fault handler that uses the thread exports (as the GPU side's page
// tracking may): it asks for the faulting thread's priority, then lets the store through.
void AskWhileFaulting(int, siginfo_t*, void*) {
    int prio = 0;
    getprio(self(), &prio);
    // After the handler returns, the faulting store runs again. Without write access it would
    // fault again without end.
    mprotect(guarded_page, 4096, PROT_READ | PROT_WRITE);
}

// The handle is stored into a read-only page, so create faults while writing it and the handler
// calls the thread exports from inside that store.
TEST(ThreadsDeathTest, TheHandleStoreMayFaultIntoCodeThatUsesTheThreadExports) {
    // This style runs the test binary anew for the child, so the child isn't forked straight from
    // a process that may already have several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The alarm, the signal handler and the page all belong to the child process and leave the
    // other tests alone.
    EXPECT_EXIT(
        {
            alarm(20); // a creator that kept the registry locked would wait for itself forever
            self();
            guarded_page = static_cast<uint8_t*>(
                mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            struct sigaction action {};
            action.sa_sigaction = AskWhileFaulting;
            action.sa_flags = SA_SIGINFO;
            sigaction(SIGSEGV, &action, nullptr);
            auto** out = reinterpret_cast<GuestThread**>(guarded_page);
            std::function<void*()> body = [] { return nullptr; };
            if (create(out, nullptr, RunFunction, &body, "faulting") != 0 || join(*out, nullptr) != 0) {
                // Either a failed create or a failed join ends the child with 1, which doesn't
                // match the expected code 0.
                _exit(1);
            }
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The main thread wasn't started by a guest create call, so there is no guest entry to leave; the
// runtime ends the whole process with code 21.
TEST(ThreadsDeathTest, ExitOnAHostOwnedThreadStops) {
    // Run in a child because the process is expected to end. The pattern is anchored at both ends,
    // so the message has to match as a complete line.
    EXPECT_EXIT(
        {
            runtime_thread_attach_main();
            thread_exit(nullptr);
        },
        testing::ExitedWithCode(21), "^STOP: pthread_exit on host-owned/main thread\n$");
}

} // namespace thread_test
