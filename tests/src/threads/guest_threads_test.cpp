// End to end: the thread guest program on the real executable, as the game sees threads, their
// thread pointer and TLS, synchronisation, its C library's start and its exit.
#include <gtest/gtest.h>

#include "guest_run.h"
#include "sanitizer.h"

namespace guest_threads_test {

// Builds a boot file from the thread guest and its library module, runs the real executable on it,
// and judges the guest by its exit status and its output text. The test names a scenario with a
// mode string, and RunThreadGuest hands it to the guest through an environment variable. Has then
// searches the captured output for fragments, so unrelated runtime lines may surround a match, but
// the lines inside one fragment must be adjacent and in order. A run that stops early shows up as
// another status or as text on the error stream.
RunResult RunThreadGuest(const std::string& mode) {
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("thread_guest");
    spec.modules.push_back({GuestElf("thread_lib"), "module_start"});
    spec.version = 5;
    spec.codes = {{"pthread_join", "I#J"}};
    const std::string boot = WriteTemp("boot.bin", kqboot::build_boot(spec).file.serialize());
    return RunQuenrow({boot, "--cpu-only"}, {{"TQ_GAME_ARGS", mode}});
}

// An empty part is found in any text, so a case that expects no particular output can pass ""
// here.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(GuestThreads, ThreadsFindTheirTcbAndOwnTlsCopy) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    const RunResult r = RunThreadGuest("tls");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "main: tcb sound=1\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Runtime: guest thread 'tls thread' created (stack=1048576, prio=700)\n"));
    EXPECT_TRUE(Has(r.out, "thread: tcb sound=1\n")) << r.out;
    // The thread left through scePthreadExit from a nested call; its TLS writes stayed its own.
    EXPECT_TRUE(Has(r.out, "join=0x0000000000000000\nresult=42\nmain: own copy holds guest TLS image\n")) << r.out;
    // Only the thread the guest created is counted; the main thread, which also runs guest code,
    // does not raise these numbers.
    EXPECT_TRUE(Has(r.out, "Runtime: guest threads created=1, exited=1, joined=1\n"));
}

TEST(GuestThreads, CreateJoinDetachAndLockCodes) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    const RunResult r = RunThreadGuest("codes");
    EXPECT_EQ(r.status, 0) << r.err;
    // The fragments are searched one by one, so their order relative to each other is not checked.
    // Codes appear as 64-bit values: a stale handle gives 0x80020003 from the kernel form and
    // plain 3 from the POSIX form.
    const char* expected[] = {
        "join=0x0000000000000000\nresult=7\n",
        // A joined thread's record is released: its handle is stale.
        "join again=0x0000000080020003\nposix join again=0x0000000000000003\n",
        "join main=0x0000000080020003\n",
        "create waiter=0x0000000000000000\nrename=0x0000000000000000\ndetach=0x0000000000000000\n"
        "detach again=0x0000000080020016\njoin detached=0x0000000080020016\n",
        // A mutex and a condition variable from the console's static initialisers.
        "lock=0x0000000000000000\nrelock=0x000000008002000b\nsignal=0x0000000000000000\n"
        "unlock=0x0000000000000000\n",
    };
    for (const char* part : expected) {
        EXPECT_TRUE(Has(r.out, part)) << part << "\n---\n" << r.out;
    }
}

TEST(GuestThreads, TheCLibraryStartsOnTheAttachedMainThread) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    const RunResult r = RunThreadGuest("init");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "init ran on this thread=1\ninit saw its thread pointer=1\n")) << r.out;
}

TEST(GuestThreads, ExitRunsTheHandlersNewestFirstAndEndsWithTheStatus) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    const RunResult r = RunThreadGuest("atexit");
    // The number the guest passes to exit becomes the status of the whole process.
    EXPECT_EQ(r.status, 3) << r.err;
    // The module's handler was registered first, by its initialiser.
    EXPECT_TRUE(Has(r.out, "Runtime: guest requested exit(3)\nhandler g\nhandler f\nhandler of the module\n"
                           "Runtime: _init_env=0, atexit=3, __cxa_atexit=0, registered handlers=3\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "Runtime: memory operations=0\n"));
    // An orderly exit writes nothing to the error stream, even with a non-zero status.
    EXPECT_EQ(r.err, "");
}

TEST(GuestThreads, StopsWithStatus21) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    struct Case {
        const char* mode;
        const char* out;
        const char* err;
    };
    // Both modes break a rule the runtime enforces by ending the process with status 21 and a STOP
    // line.
    const Case cases[] = {
        {"guard", "first acquire=1\n", "STOP: recursive/concurrent static initialization is not supported yet\n"},
        {"main-exit", "", "STOP: pthread_exit on host-owned/main thread\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = RunThreadGuest(c.mode);
        EXPECT_EQ(r.status, 21) << c.mode;
        EXPECT_TRUE(Has(r.out, c.out)) << r.out;
        // This text would mean that the guest ran on past the nested acquire instead of being
        // stopped there.
        EXPECT_FALSE(Has(r.out, "second acquire"));
        // Compared whole, so a second message beside the STOP line fails too.
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(GuestThreads, ModuleTlsIsPerThread) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    const RunResult r = RunThreadGuest("module-tls");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "main: module TLS=8\nmain: same block=1\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "thread: module TLS=8\n")) << r.out;
    // A block address shared between the threads would let one thread's writes show in the other.
    EXPECT_TRUE(Has(r.out, "thread shared main's block=0\n")) << r.out;
}

} // namespace guest_threads_test
