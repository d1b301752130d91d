// The freeze monitor's decisions over made-up flip histories, and the thread report over real
// threads, one of them running made-up guest code.
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "eventually.h"
#include "probe_freeze.h"
#include "src/faults/fault_fixture.h"

namespace {

std::vector<uint64_t> reports;
void RecordReport(uint64_t stalled_ms) {
    reports.push_back(stalled_ms);
}

struct MonitorRun {
    std::string err;
    std::vector<uint64_t> reports;
    uint64_t ended_at = 0; // the poll at which the monitor ended, 0 when it ran to the end
};

// Polls every 100 ms from t = 1000 ms for `ms` milliseconds with the flip count `flips(t)`.
MonitorRun Simulate(const char* stall, bool flip_log, uint64_t ms, const std::function<uint64_t(uint64_t)>& flips) {
    reports.clear();
    FreezeMonitor monitor(flip_log, stall, RecordReport);
    MonitorRun run;
    testing::internal::CaptureStderr();
    for (uint64_t t = 0; t <= ms; t += 100) {
        if (!monitor.Poll(1000 + t, flips(t))) {
            run.ended_at = t;
            break;
        }
    }
    run.err = testing::internal::GetCapturedStderr();
    run.reports = reports;
    return run;
}

// 60 flips a second up to `count`, then none.
std::function<uint64_t(uint64_t)> FlipsUpTo(uint64_t count) {
    return [count](uint64_t t) { return std::min<uint64_t>(t * 60 / 1000, count); };
}

TEST(FreezeMonitor, StallReport) {
    struct Case {
        const char* stall;
        uint64_t flips;
        const char* err;
        std::vector<uint64_t> reports;
    };
    const Case cases[] = {
        {nullptr, 30, "", {}},
        {"5", 30, "Stall: 30 flips after 5 s; where every thread is:\n", {5000}},
        {"5", 100, "", {}}, // 60 flips or more in time
        {"0", 30, "", {}},
        {"soon", 30, "", {}},
    };
    for (const Case& c : cases) {
        const MonitorRun run = Simulate(c.stall, false, 12000, FlipsUpTo(c.flips));
        EXPECT_EQ(run.err, c.err) << (c.stall ? c.stall : "unset");
        EXPECT_EQ(run.reports, c.reports) << (c.stall ? c.stall : "unset");
    }
}

TEST(FreezeMonitor, FreezesAfterTwoThousandFlips) {
    // 100 frames and a ten-second hang: too early in the game for a freeze report.
    MonitorRun run = Simulate(nullptr, false, 12000, FlipsUpTo(100));
    EXPECT_TRUE(run.reports.empty());

    // 2500 flips by 2.5 s, still until 6 s, then moving again.
    auto history = [](uint64_t t) { return t <= 2500 ? t : t < 6000 ? 2500 : t; };
    run = Simulate(nullptr, false, 7000, history);
    EXPECT_EQ(run.reports, std::vector<uint64_t>{1500});
    EXPECT_EQ(run.err, "Freeze: over after 3500 ms\n");

    // A freeze every 2 s ends the monitor at its eighth report.
    auto stutter = [](uint64_t t) { return 2001 + t / 2000; };
    run = Simulate(nullptr, false, 60000, stutter);
    EXPECT_EQ(run.reports.size(), 8u);
    EXPECT_EQ(run.ended_at, 7 * 2000 + 1500u);
}

TEST(FreezeMonitor, FlipLogEveryFiveSeconds) {
    const MonitorRun run = Simulate(nullptr, true, 11000, FlipsUpTo(300));
    EXPECT_EQ(run.err, "Flips: 0 after 0 s\nFlips: 300 after 5 s\nFlips: 300 after 10 s\n");
}

// Made-up guest code: outer (0x100) calls inner (0x200), which spins until *rdi is nonzero; both
// keep frame pointers.
void WriteSpinner(const FakeGuestWindow& window) {
    const uint8_t outer[] = {0x55, 0x48, 0x89, 0xE5, 0xE8, 0xF7, 0x00, 0x00, 0x00, 0x5D, 0xC3};
    const uint8_t inner[] = {0x55, 0x48, 0x89, 0xE5, 0xF3, 0x90, 0x48, 0x8B, 0x07,
                             0x48, 0x85, 0xC0, 0x74, 0xF6, 0x5D, 0xC3};
    std::memcpy(window.At(0x100), outer, sizeof(outer));
    std::memcpy(window.At(0x200), inner, sizeof(inner));
}

// A thread on a stack fresh from the kernel. The C library hands a new thread the stack of one that
// ended, unwiped: an earlier test's game thread leaves guest addresses there, which the report
// would rightly take for a game thread's.
class FreshStackThread {
public:
    explicit FreshStackThread(std::function<void()> body_) : body(std::move(body_)) {
        stack = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        EXPECT_NE(stack, MAP_FAILED);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, stack, kSize);
        EXPECT_EQ(pthread_create(&thread, &attr, Run, this), 0);
        pthread_attr_destroy(&attr);
    }
    ~FreshStackThread() {
        pthread_join(thread, nullptr);
        munmap(stack, kSize);
    }
    FreshStackThread(const FreshStackThread&) = delete;
    FreshStackThread& operator=(const FreshStackThread&) = delete;

private:
    static constexpr size_t kSize = 1 << 20;
    static void* Run(void* self) {
        static_cast<FreshStackThread*>(self)->body();
        return nullptr;
    }
    std::function<void()> body;
    void* stack = nullptr;
    pthread_t thread{};
};

TEST(FreezeReport, ListsGameThreadsAndCountsTheOthers) {
    FakeGuestWindow window;
    WriteSpinner(window);
    std::atomic<uint64_t> stop{0};
    std::thread game([&] {
        reinterpret_cast<void (*)(std::atomic<uint64_t>*)>(window.At(0x100))(&stop);
    });
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto idle = [&](bool block_sampling) {
        if (block_sampling) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, freeze_sample_signal());
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
        }
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    };
    // An ended thread that left guest addresses all over its stack, as a game thread does.
    std::thread([&] {
        volatile uint64_t litter[8192];
        for (volatile uint64_t& word : litter) {
            word = reinterpret_cast<uint64_t>(window.At(0x109));
        }
    }).join();
    std::optional<FreshStackThread> host(std::in_place, [&] { idle(false); });
    std::optional<FreshStackThread> deaf(std::in_place, [&] { idle(true); });
    // The game thread reaches the spinner in its own time: reports until one finds it there.
    std::string err;
    Eventually([&] {
        testing::internal::CaptureStderr();
        freeze_report(1600);
        err = testing::internal::GetCapturedStderr();
        if (err.find(" at guest offset 0x20") != std::string::npos) {
            return true;
        }
        usleep(10000);
        return false;
    });
    stop = 1;
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    game.join();
    host.reset();
    deaf.reset();

    EXPECT_EQ(err.rfind("Freeze: no frame for 1600 ms; game threads:\n  thread ", 0), 0u) << err;
    EXPECT_NE(err.find(" at guest offset 0x20"), std::string::npos) << err;
    EXPECT_NE(err.find("\n    #0 guest offset 0x109\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\n    [rsp+0x8] guest offset 0x109\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\nFreeze: 2 other threads (host only)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("  thread ", err.find("  thread ") + 1), std::string::npos) << "one game thread only\n" << err;
}

} // namespace
