// End to end: the runtime executable runs a guest program that calls the reader-writer lock,
// semaphore, event-flag and fiber exports through its bound imports.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "src/startup/guest_run.h"

namespace sync_guest_test {

// Each test picks a scenario with `mode`, which is handed over in the TQ_GAME_ARGS environment
// variable. The guest executable is wrapped in a boot image, written to a temporary file and run,
// and the result carries the exit status and both output streams. The tests compare the guest's
// printed return codes and the runtime's own summary counters as text, so rewording a message on
// either side breaks them.
RunResult RunSyncGuest(const std::string& mode) {
    kqboot::BuildSpec spec;
    spec.main_path = KQ_SYNC_GUEST;
    spec.version = 2;
    const std::string boot = WriteTemp("boot.bin", kqboot::build_boot(spec).file.serialize());
    return RunQuenrow({boot, "--cpu-only"}, {{"TQ_GAME_ARGS", mode}});
}

// A `part` of several lines must stand in the text as one unbroken block; a line printed in
// between makes the match fail. InOrder is for output where threads may interleave.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each line appears, in this order; lines of other threads may stand between them.
bool InOrder(const std::string& text, std::initializer_list<std::string_view> lines) {
    size_t at = 0;
    for (const std::string_view line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos) {
            return false;
        }
        // The search goes on behind the match, so a line listed twice must also occur twice.
        at += line.size();
    }
    return true;
}

// With two read holds of its own the guest is refused the write lock at once, with one code for
// the blocking call and another for the try. Destroying sets the variable to 1, so the later read
// lock is refused instead of creating a new lock.
TEST(SyncGuest, ReaderWriterLock) {
    const RunResult r = RunSyncGuest("rwlock");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "rdlock=0x0000000000000000\n"
                           "rdlock again=0x0000000000000000\n"
                           "wrlock while reading=0x000000008002000b\n"
                           "trywrlock while reading=0x0000000080020010\n"
                           "unlock=0x0000000000000000\n"
                           "unlock=0x0000000000000000\n"
                           "unlock unheld=0x0000000080020001\n"
                           "wrlock=0x0000000000000000\n"
                           "unlock=0x0000000000000000\n"
                           "destroy=0x0000000000000000\n"
                           "variable=1\n"
                           "rdlock destroyed=0x0000000080020016\n"))
        << r.out;
    // Only successful calls count: the refused write attempts and the unlock without a hold leave
    // writes at 1 and unlocks at 3.
    EXPECT_TRUE(Has(r.out, "Runtime: rwlocks created=1, reads=2, writes=1, unlocks=3\n")) << r.out;
}

// The count starts at 1 with a maximum of 4, so asking for 2 fails in all three forms and takes
// nothing. Signalling 4 would make 1 + 4 = 5 and is refused whole; signalling 3 makes exactly 4,
// which the last wait takes.
TEST(SyncGuest, Semaphore) {
    const RunResult r = RunSyncGuest("sema");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Runtime: semaphore id=1, attr=1, initial=1, max=4\n"
                           "create=0x0000000000000000\n"
                           "poll 2=0x0000000080020010\n"
                           "wait 2, no time=0x000000008002003c\n"
                           "wait 2, 20 ms=0x000000008002003c\n"
                           "left=0\n"
                           "signal 4=0x0000000080020016\n"
                           "signal 3=0x0000000000000000\n"
                           "wait 4=0x0000000000000000\n"
                           "delete=0x0000000000000000\n"
                           "wait deleted=0x0000000080020003\n"))
        << r.out;
    // The refused poll is neither an acquisition nor a timeout; the two timeouts are the wait
    // without time and the 20 ms wait.
    EXPECT_TRUE(Has(r.out, "Runtime: semaphores created=1, deleted=1, acquired=1, signals=1, timeouts=2\n")) << r.out;
}

// Pattern 0x6 lacks bit 0x1, so waiting for both bits of 0x3 times out. Setting 0x1 makes 0x7, and
// the next wait reports that value as it was before clearing; clearing 0x3 then leaves 0x4, in
// which the poll for either bit finds nothing.
TEST(SyncGuest, EventFlag) {
    const RunResult r = RunSyncGuest("eventflag");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Runtime: event flag 'guest flag' created (attr=0x10, pattern=0x6)\n"
                           "create=0x0000000000000000\n"
                           "wait and 0x3, 20 ms=0x000000008002003c\n"
                           "seen=0x0000000000000006\n"
                           "set 0x1=0x0000000000000000\n"
                           "wait and 0x3, clear bits=0x0000000000000000\n"
                           "seen=0x0000000000000007\n"
                           "poll or 0x3=0x0000000080020010\n"
                           "pattern=0x0000000000000004\n"
                           "delete=0x0000000000000000\n"
                           "set deleted=0x0000000080020003\n"
                           "delete deleted=0x0000000080020003\n"))
        << r.out;
    // Two waits are made, but the second finds its bits already set and so does not count as
    // blocking.
    EXPECT_TRUE(Has(r.out, "Runtime: event flags created=1, blocking waits=1, satisfied=1, timeouts=1\n")) << r.out;
}

// A's own lines come before "run A" because the run call comes back only when A returns to the
// thread. In between, A passes 3 to B and B passes 4 back; the second run resumes A behind its
// first return instead of at its entry.
TEST(SyncGuest, Fibers) {
    const RunResult r = RunSyncGuest("fiber");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Runtime: fiber 'A' initialized (context 16384 bytes)\n"
                           "init A=0x0000000000000000\n"
                           "Runtime: fiber 'B' initialized (context 16384 bytes)\n"
                           "init B=0x0000000000000000\n"
                           "A: init=100\n"
                           "A: arg=5\n"
                           "B: init=200\n"
                           "B: arg=3\n"
                           "B: mxcsr=0x0000000000009fc0\n"
                           "A: switch to B=0x0000000000000000\n"
                           "A: back from B with 4\n"
                           "run A=0x0000000000000000\n"
                           "returned=9\n"
                           "A: run again with 7\n"
                           "run A again=0x0000000000000000\n"
                           "returned=10\n"
                           "finalize A=0x0000000000000000\n"
                           "finalize B=0x0000000000000000\n"
                           "run finalized=0x0000000080590004\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "Runtime: fibers initialized=2, runs=2, switches=2, returns to thread=2\n")) << r.out;
}

// The main thread runs the fiber first and another guest thread resumes it, so the second return
// must arrive at that other thread.
TEST(SyncGuest, AcrossGuestThreads) {
    const RunResult r = RunSyncGuest("threads");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "main: run=0x0000000000000000\nmain: returned=1\n")) << r.out;
    // The main thread's own lines may fall between the other thread's.
    EXPECT_TRUE(InOrder(r.out, {"traveller: on the other thread\n", "other thread: run=0x0000000000000000\n",
                                "other thread: returned=2\n", "join=0x0000000000000000\n"}))
        << r.out;
    // The waiter's results are printed after the join, so these lines can be matched as one block.
    EXPECT_TRUE(Has(r.out, "main: waiter queued\n"
                           "main: set=0x0000000000000000\n"
                           "join=0x0000000000000000\n"
                           "waiter: wait=0x0000000000000000\n"
                           "waiter: seen=0x0000000000000006\n"))
        << r.out;
}

TEST(SyncGuest, FiberEntryThatReturnsStops) {
    const RunResult r = RunSyncGuest("fiber_returns");
    EXPECT_EQ(r.status, 21);
    // The whole error stream is compared, so any further diagnostic fails the test.
    EXPECT_EQ(r.err, "STOP: fiber 'careless' returned from its entry function (fibers must return to their thread "
                     "with sceFiberReturnToThread)\n");
    // The process must stop inside the run call, before the guest can print what follows it.
    EXPECT_FALSE(Has(r.out, "run came back")) << r.out;
}

} // namespace sync_guest_test
