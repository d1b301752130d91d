// Kernel event flags through the handlers bound to the game's imports, under real threads.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "runtime_eventflag.h"
#include "sync_util.h"

namespace eventflag_test {

// Drives event flags through the functions bound to the game's import names, which Flags looks up.
// Waiting runs one blocking wait on its own thread, and Queued holds the test back until the flag
// counts that waiter, so a later set, cancel or delete meets a thread that really waits. Each wait
// has to be ended before its Waiting goes out of scope, because the destructor joins the thread.
constexpr uint32_t kAnd = kEventFlagWaitAnd;
constexpr uint32_t kOr = kEventFlagWaitOr;
constexpr uint32_t kClearAll = kEventFlagClearAll;
constexpr uint32_t kClearBits = kEventFlagClearBits;
constexpr uint32_t kMulti = kEventFlagAttrMulti;

struct Flags {
    int32_t (*create)(uint64_t*, const char*, uint32_t, uint64_t, const void*) =
        Bound<int32_t (*)(uint64_t*, const char*, uint32_t, uint64_t, const void*)>("sceKernelCreateEventFlag");
    int32_t (*remove)(uint64_t) = Bound<int32_t (*)(uint64_t)>("sceKernelDeleteEventFlag");
    int32_t (*set)(uint64_t, uint64_t) = Bound<int32_t (*)(uint64_t, uint64_t)>("sceKernelSetEventFlag");
    int32_t (*clear)(uint64_t, uint64_t) = Bound<int32_t (*)(uint64_t, uint64_t)>("sceKernelClearEventFlag");
    int32_t (*wait)(uint64_t, uint64_t, uint32_t, uint64_t*, uint32_t*) =
        Bound<int32_t (*)(uint64_t, uint64_t, uint32_t, uint64_t*, uint32_t*)>("sceKernelWaitEventFlag");
    int32_t (*poll)(uint64_t, uint64_t, uint32_t, uint64_t*) =
        Bound<int32_t (*)(uint64_t, uint64_t, uint32_t, uint64_t*)>("sceKernelPollEventFlag");
    int32_t (*cancel)(uint64_t, uint64_t, int32_t*) =
        Bound<int32_t (*)(uint64_t, uint64_t, int32_t*)>("sceKernelCancelEventFlag");

    // A failed create is recorded as a test failure but does not stop the test.
    uint64_t Make(uint32_t attr, uint64_t pattern) const {
        uint64_t handle = 0;
        EXPECT_EQ(create(&handle, "flag", attr, pattern, nullptr), 0);
        return handle;
    }
    // The current pattern, read without consuming anything.
    uint64_t Pattern(uint64_t handle) const {
        uint64_t seen = 0;
        // All bits in kOr mode match any pattern but 0, and without a clear mode nothing is
        // consumed. The result is ignored because a poll that is not met still stores the pattern.
        // On a dead handle 0 comes back.
        poll(handle, ~uint64_t{0}, kOr, &seen);
        return seen;
    }
};

// A thread blocked in a wait on a flag, with the wait's outcome.
struct Waiting {
    // 1 means still waiting. The waits in these tests end with 0 or an error code, so Done can
    // tell them apart.
    std::atomic<int32_t> result{1};
    // Not atomic: read it only after Done has returned true. The thread stores result after the
    // wait has written here, which makes the value visible to the reader.
    uint64_t seen = 0xDEAD;
    // Declared last because members are set up in order of declaration, and the thread uses result
    // and seen as soon as it starts.
    std::thread thread;

    // The thread keeps a reference to the Flags object and the timeout pointer, so both must
    // outlive this object.
    Waiting(const Flags& f, uint64_t handle, uint64_t bits, uint32_t mode, uint32_t* timeout = nullptr)
        : thread([this, &f, handle, bits, mode, timeout] { result = f.wait(handle, bits, mode, &seen, timeout); }) {}
    ~Waiting() { thread.join(); }
    bool Done() const { return result.load() != 1; }
};

// Waits for exactly n waiters and gives false if that count does not come up in time.
bool Queued(uint64_t handle, uint32_t n) {
    return Eventually([&] { return runtime_eventflag_waiters(handle) == n; });
}

TEST(EventFlag, CreateChecks) {
    const Flags f;
    uint64_t handle = 0;
    // 0x30 and 0x03 each join two bits that exclude one another, while 0x01, 0x02, 0x10 and 0x21
    // are accepted below.
    for (uint32_t attr : {0x30u, 0x03u, 0x40u, 0x100u}) {
        EXPECT_EQ(f.create(&handle, "x", attr, 0, nullptr), kEinval) << attr;
    }
    // The options argument must be null, whatever it points to.
    const int options = 0;
    EXPECT_EQ(f.create(&handle, "x", 0, 0, &options), kEinval);
    EXPECT_EQ(f.create(nullptr, "x", 0, 0, nullptr), kEinval);
    EXPECT_EQ(f.create(&handle, nullptr, 0, 0, nullptr), kEinval);
    // The longest name has 31 characters, as the loop below shows, so 32 is one too many.
    EXPECT_EQ(f.create(&handle, std::string(32, 'n').c_str(), 0, 0, nullptr), kEnametoolong);
    // None of the refused calls has written a handle.
    EXPECT_EQ(handle, 0u);
    for (uint32_t attr : {0x00u, 0x01u, 0x02u, 0x10u, 0x21u}) {
        ASSERT_EQ(f.create(&handle, std::string(31, 'n').c_str(), attr, 7, nullptr), 0) << attr;
        EXPECT_EQ(f.Pattern(handle), 7u);
        EXPECT_EQ(f.remove(handle), 0);
    }
}

TEST(EventFlag, ModesAreCheckedBeforeTheHandle) {
    const Flags f;
    const uint64_t handle = f.Make(0, 1);
    const std::pair<uint64_t, uint32_t> invalid[] = {{0, kAnd}, {1, 3}, {1, 0}, {1, kAnd | 0x30},
                                                     {1, kOr | 0x40}, {1, kOr | 0x80}, {1, kAnd | 0x100}};
    for (const auto& [bits, mode] : invalid) {
        uint64_t seen = 99;
        EXPECT_EQ(f.wait(handle, bits, mode, &seen, nullptr), kEinval) << mode;
        EXPECT_EQ(f.poll(handle, bits, mode, &seen), kEinval) << mode;
        // Handle 0 is dead, yet the bad mode is what gets reported. With a valid mode the same
        // handle gives kEsrch below.
        EXPECT_EQ(f.wait(0, bits, mode, &seen, nullptr), kEinval) << mode;
        EXPECT_EQ(seen, 99u);
    }
    EXPECT_EQ(f.wait(0, 1, kAnd, nullptr, nullptr), kEsrch);
    EXPECT_EQ(f.remove(handle), 0);
}

TEST(EventFlag, WaitModesAndConsumption) {
    const Flags f;
    struct Case {
        uint64_t pattern, bits;
        uint32_t mode;
        bool met;
        uint64_t after;
    };
    // In the last case 0b0111 meets kOr on 0b0011, and kClearBits then removes just the bits asked
    // for, leaving 0b0100. kClearAll in the case before leaves 0.
    const Case cases[] = {
        {0b0110, 0b0110, kAnd, true, 0b0110},       {0b0110, 0b0011, kAnd, false, 0b0110},
        {0b0110, 0b0011, kOr, true, 0b0110},         {0b0110, 0b1001, kOr, false, 0b0110},
        {0b0110, 0b0010, kAnd | kClearAll, true, 0}, {0b0111, 0b0011, kOr | kClearBits, true, 0b0100},
    };
    for (const Case& c : cases) {
        const uint64_t handle = f.Make(0, c.pattern);
        uint64_t seen = 0;
        EXPECT_EQ(f.poll(handle, c.bits, c.mode, &seen), c.met ? 0 : kEbusy);
        EXPECT_EQ(seen, c.pattern); // the pattern before consumption, met or not
        EXPECT_EQ(f.Pattern(handle), c.after);
        uint32_t zero = 0;
        if (!c.met) {
            seen = 0;
            // A zero timeout makes the wait return without blocking, but with kEtimedout where the
            // poll gives kEbusy.
            EXPECT_EQ(f.wait(handle, c.bits, c.mode, &seen, &zero), kEtimedout); // at once
            EXPECT_EQ(seen, c.pattern);
        }
        // The argument is the set of bits to keep: 0b0110 cleared with 0b0100 leaves 0b0100.
        EXPECT_EQ(f.clear(handle, 0b0100), 0);
        EXPECT_EQ(f.Pattern(handle), c.after & 0b0100);
        EXPECT_EQ(f.remove(handle), 0);
    }
}

TEST(EventFlag, SetReleasesAWaiterWithThePatternItSaw) {
    const Flags f;
    const uint64_t handle = f.Make(0, 0b0110);
    // The sets turn 0b0110 into 0b1110 and then 0b1111, which holds both bits asked for. The
    // waiter sees 0b1111 and clears 0b0011, so 0b1100 remains.
    Waiting w(f, handle, 0b0011, kAnd | kClearBits);
    ASSERT_TRUE(Queued(handle, 1));
    EXPECT_EQ(f.set(handle, 0b1000), 0); // still not all of 0b0011
    EXPECT_EQ(f.set(handle, 0b0001), 0);
    ASSERT_TRUE(Eventually([&] { return w.Done(); }));
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(w.seen, 0b1111u);
    EXPECT_EQ(f.Pattern(handle), 0b1100u);
    EXPECT_EQ(f.remove(handle), 0);
}

TEST(EventFlag, SingleWaiterRule) {
    const Flags f;
    // Without an attribute a flag takes a single waiter, just as with kEventFlagAttrSingle.
    for (uint32_t attr : {0u, kEventFlagAttrSingle}) {
        const uint64_t handle = f.Make(attr, 0);
        Waiting w(f, handle, 1, kOr);
        ASSERT_TRUE(Queued(handle, 1));
        uint64_t seen = 5;
        uint32_t zero = 0;
        // A second waiter is refused at once, even with no timeout and with bits other than the
        // first one's.
        EXPECT_EQ(f.wait(handle, 2, kOr, &seen, nullptr), kEperm);
        EXPECT_EQ(f.wait(handle, 2, kOr, &seen, &zero), kEperm);
        EXPECT_EQ(f.poll(handle, 2, kOr, &seen), kEbusy); // polls are not waiters
        EXPECT_EQ(f.set(handle, 1), 0);
        ASSERT_TRUE(Eventually([&] { return w.Done(); }));
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(f.remove(handle), 0);
    }
}

TEST(EventFlag, OneSetServesTheOlderOfTwoClearingWaiters) {
    const Flags f;
    const uint64_t handle = f.Make(kMulti, 0);
    Waiting older(f, handle, 1, kAnd | kClearAll);
    // The first waiter must be queued before the second starts, or their order would be left to
    // chance.
    ASSERT_TRUE(Queued(handle, 1));
    Waiting younger(f, handle, 1, kAnd | kClearAll);
    ASSERT_TRUE(Queued(handle, 2));
    // The older waiter takes 0b101 and clears the pattern to 0 before the younger one is tested,
    // so that one stays queued until the next set.
    EXPECT_EQ(f.set(handle, 0b101), 0);
    ASSERT_TRUE(Eventually([&] { return older.Done(); }));
    EXPECT_EQ(older.result, 0);
    EXPECT_EQ(older.seen, 0b101u);
    EXPECT_EQ(runtime_eventflag_waiters(handle), 1u); // the younger one waits on pattern 0
    EXPECT_FALSE(younger.Done());
    EXPECT_EQ(f.Pattern(handle), 0u);
    EXPECT_EQ(f.set(handle, 1), 0);
    ASSERT_TRUE(Eventually([&] { return younger.Done(); }));
    EXPECT_EQ(younger.result, 0);
    EXPECT_EQ(f.remove(handle), 0);
}

TEST(EventFlag, TimedWaits) {
    const Flags f;
    const uint64_t handle = f.Make(0, 0b10);
    uint32_t untouched = 777;
    uint64_t seen = 0;
    EXPECT_EQ(f.wait(handle, 0b10, kAnd, &seen, &untouched), 0); // met at once
    // A wait that is met at once does not write to the timeout.
    EXPECT_EQ(untouched, 777u);

    // The timeout is in microseconds and is written back: 0 after it has run out, the time left
    // when a set ends the wait early.
    uint32_t timeout = 60'000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.wait(handle, 0b01, kAnd, &seen, &timeout), kEtimedout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(60'000));
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(seen, 0b10u);

    uint32_t left = 10'000'000;
    Waiting w(f, handle, 0b01, kAnd, &left);
    ASSERT_TRUE(Queued(handle, 1));
    EXPECT_EQ(f.set(handle, 0b01), 0);
    ASSERT_TRUE(Eventually([&] { return w.Done(); }));
    EXPECT_EQ(w.result, 0);
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, 10'000'000u);
    EXPECT_EQ(f.remove(handle), 0);
}

TEST(EventFlag, CancelAndDeleteEndTheWaits) {
    const Flags f;
    const uint64_t handle = f.Make(kMulti, 0);
    {
        // Declared before the waiters, so it is still there when their destructors join the
        // threads that write to it.
        uint32_t timeout = 10'000'000;
        Waiting a(f, handle, 0b1000, kAnd, &timeout);
        Waiting b(f, handle, 0b1000, kOr);
        ASSERT_TRUE(Queued(handle, 2));
        int32_t count = 0;
        // The new pattern 0b0101 lacks the bit 0b1000 that both wait for, so it is the cancel and
        // not a match that releases them. The count tells how many were released.
        EXPECT_EQ(f.cancel(handle, 5, &count), 0);
        ASSERT_TRUE(Eventually([&] { return a.Done() && b.Done(); }));
        EXPECT_EQ(count, 2);
        EXPECT_EQ(a.result, kEcanceled);
        EXPECT_EQ(b.result, kEcanceled);
        EXPECT_EQ(a.seen, 5u);
        EXPECT_EQ(b.seen, 5u);
        // A cancelled wait reports no time left, although most of the ten seconds remained.
        EXPECT_EQ(timeout, 0u);
        EXPECT_EQ(f.Pattern(handle), 5u);
    }
    Waiting w(f, handle, 0b1000, kAnd);
    ASSERT_TRUE(Queued(handle, 1));
    EXPECT_EQ(f.remove(handle), 0);
    ASSERT_TRUE(Eventually([&] { return w.Done(); }));
    // Deleting the flag gives its waiter another error than cancelling does, together with the
    // last pattern, 5.
    EXPECT_EQ(w.result, kEacces);
    EXPECT_EQ(w.seen, 5u);
}

TEST(EventFlag, StaleHandlesGetEsrch) {
    const Flags f;
    // Deleted with no waiter (freed at once), deleted under a waiter (freed by the waiter), and a
    // later flag that may reuse the memory: the old handles stay dead.
    const uint64_t freed_at_once = f.Make(0, 1);
    EXPECT_EQ(f.remove(freed_at_once), 0);
    const uint64_t freed_by_waiter = f.Make(0, 0);
    {
        Waiting w(f, freed_by_waiter, 1, kAnd);
        ASSERT_TRUE(Queued(freed_by_waiter, 1));
        // The waiter is joined at the end of this block, so its wait is over before the stale
        // handle is used below.
        EXPECT_EQ(f.remove(freed_by_waiter), 0);
    }
    const uint64_t live = f.Make(0, 1);
    // The two deleted handles are tried along with 0 and a value with all bits set. The sentinels
    // of 42 show that a refused call writes nothing to its outputs.
    for (uint64_t stale : {freed_at_once, freed_by_waiter, uint64_t{0}, ~uint64_t{0}}) {
        uint64_t seen = 42;
        int32_t count = 42;
        uint32_t zero = 0;
        EXPECT_EQ(f.set(stale, 1), kEsrch);
        EXPECT_EQ(f.clear(stale, 0), kEsrch);
        EXPECT_EQ(f.wait(stale, 1, kOr, &seen, &zero), kEsrch);
        EXPECT_EQ(f.poll(stale, 1, kOr, &seen), kEsrch);
        EXPECT_EQ(f.cancel(stale, 0, &count), kEsrch);
        EXPECT_EQ(f.remove(stale), kEsrch);
        EXPECT_EQ(seen, 42u);
        EXPECT_EQ(count, 42);
    }
    EXPECT_EQ(f.Pattern(live), 1u); // untouched by the calls on the stale handles
    EXPECT_EQ(f.remove(live), 0);
}

// Standard error sent to a file for the scope, readable while it lasts.
class StderrToFile {
public:
    StderrToFile() : file_(std::tmpfile()), saved_(dup(2)) {
        // Flushed before the switch so that text already buffered still goes to the old target.
        // The destructor flushes again before switching back, for the text of this scope.
        std::fflush(stderr);
        dup2(fileno(file_), 2);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::fclose(file_);
    }
    std::string Text() const {
        std::string text(4096, '\0');
        // pread leaves the file position alone. Descriptor 2 shares that position, so a read that
        // moved it would shift where the next message is written.
        const ssize_t n = pread(fileno(file_), text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return text;
    }

private:
    FILE* file_;
    int saved_;
};

TEST(EventFlag, LongWaitIsReported) {
    const Flags f;
    uint64_t handle = 0;
    ASSERT_EQ(f.create(&handle, "slow", 0, 0b100, nullptr), 0);
    const std::string line = "Runtime: waiting over 3 s on event flag 'slow' for 0x3 (all), pattern 0x4\n";
    std::string err;
    {
        // Declared before the waiter, so the waiter is joined before standard error is restored.
        const StderrToFile capture;
        Waiting w(f, handle, 0b11, kAnd);
        // The report comes only after 3 seconds, so this step takes at least that long.
        EXPECT_TRUE(Eventually([&] { return capture.Text() == line; }));
        EXPECT_FALSE(w.Done()); // the report does not end the wait
        EXPECT_EQ(f.set(handle, 0b11), 0);
        ASSERT_TRUE(Eventually([&] { return w.Done(); }));
        EXPECT_EQ(w.result, 0);
        // Copied out here because the file is closed at the end of the block.
        err = capture.Text();
    }
    // The whole text is compared, so the wait must have been reported exactly once.
    EXPECT_EQ(err, line);
    EXPECT_EQ(f.remove(handle), 0);
}

} // namespace eventflag_test
