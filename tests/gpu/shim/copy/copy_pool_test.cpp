/*
 * Exercises the copy pool from the caller's side: how many workers it has, when queued items are
 * handed over, which order callbacks keep and what stays on the calling thread. Items collect in a
 * batch, which goes over when it is full or flushed, and WaitAsync finishes the work before a test
 * reads its results. Tests that depend on the number of workers run in a fresh process, because
 * the pool is built on first use. The others share this process's pool, so work left queued by one
 * could disturb the next.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "shim/dellmast_copy.h"

extern std::atomic<std::uint64_t> runtime_disabled_optimizations;

namespace copy_pool_test {

// Bit 17 (0x20000) of runtime_disabled_optimizations; while it is set, KqCopy::Enabled() is false
// and work runs inline.
constexpr u64 kCopyPoolOff = u64{1} << 17;

// Names of this process's threads, from the kernel.
std::set<std::string> ThreadNames() {
    std::set<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        // Without the directory the set is empty, and Appear finds none of its names in it.
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        // Skips "." and ".."; the other entries are thread ids.
        if (entry->d_name[0] == '.') {
            continue;
        }
        // A thread may end between the listing and this open. The name then stays empty, and the
        // empty string in the set matches no worker.
        std::ifstream comm{std::string{"/proc/self/task/"} + entry->d_name + "/comm"};
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

// Workers name themselves once they run: waits for every one of `names` to show.
bool Appear(std::initializer_list<const char*> names) {
    return Eventually([&] {
        // The names are read again on each attempt, since a worker may still carry its old name
        // during an earlier one.
        const auto current = ThreadNames();
        return std::all_of(names.begin(), names.end(), [&](const char* name) { return current.count(name) == 1; });
    });
}

// Counts the runs of the items pointing at it.
void CountRun(const KqCopy::Item& item) {
    // The counter must outlive the item, so tests that keep it on their stack call WaitAsync
    // before they return.
    static_cast<std::atomic<int>*>(item.context)->fetch_add(1);
}

// An item that copies `size` bytes for real.
void MemcpyRun(const KqCopy::Item& item) {
    // Items carry addresses as integers, so both are cast back to pointers here.
    std::memcpy(reinterpret_cast<void*>(item.destination), reinterpret_cast<const void*>(item.source), item.size);
}

// A gate that holds pool work until the test opens it.
class Gate {
public:
    void Open() {
        {
            // The flag changes under the mutex, so a waiter that has just found it false cannot
            // miss the notification. It is not reset, so later passers go straight through.
            std::scoped_lock lock{mutex};
            open = true;
        }
        cv.notify_all();
    }
    void Pass() {
        std::unique_lock lock{mutex};
        // The predicate covers both spurious wakeups and a gate opened before the wait began.
        cv.wait(lock, [this] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};

// With no setting the rows follow a quarter of the CPU count, held between 1 and 4: 15 CPUs give
// 3, 16 give 4 and 32 still give 4. A number in the setting replaces that and is held between 0
// and 16, so "-2" gives 0, and "40" and the overflowing number give 16. An empty or non-numeric
// setting falls back to the CPU rule.
TEST(CopyPool, WorkerCountFollowsTheCpuCountAndTheSetting) {
    const struct {
        u32 cpus;
        const char* setting;
        u32 workers;
    } cases[] = {
        {1, nullptr, 1},  {2, nullptr, 1},  {3, nullptr, 1},  {4, nullptr, 1},   {8, nullptr, 2},
        {15, nullptr, 3}, {16, nullptr, 4}, {32, nullptr, 4}, {8, "0", 0},       {8, "-2", 0},
        {2, "40", 16},    {32, "3", 3},     {8, "", 2},       {8, "many", 2},    {8, "99999999999999999999", 16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KqCopy::WorkerCountFor(c.cpus, c.setting), c.workers)
            << c.cpus << " CPUs, KQ_COPY_THREADS=" << (c.setting ? c.setting : "(unset)");
    }
}

// Runs `body` in a fresh process (the pool is built there on first use) and expects it to end with
// status 0.
template <typename Body>
void InFreshProcess(const char* copy_threads, Body&& body) {
    // This style runs the test binary again instead of only forking, so the child does not inherit
    // a pool whose worker threads did not survive the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (copy_threads != nullptr) {
                setenv("KQ_COPY_THREADS", copy_threads, 1);
            } else {
                // Clears an inherited value, so the CPU count alone decides.
                unsetenv("KQ_COPY_THREADS");
            }
            std::exit(body() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(CopyPool, AProcessOnOneCpuGetsOneWorkerNamedCopy0) {
    InFreshProcess(nullptr, [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) {
            return false;
        }
        // Looks for the first CPU the process may use, since CPU 0 may be outside its set: if 4 to
        // 7 are allowed, this ends at 4.
        int first = 0;
        while (!CPU_ISSET(first, &set)) {
            ++first;
        }
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        // The process must be narrowed to one CPU before anything touches the pool, whose size is
        // settled when it is built.
        if (sched_setaffinity(0, sizeof(set), &set) != 0) {
            return false;
        }
        return KqCopy::CountCpus() == 1 && KqCopy::WorkerCount() == 1 && KqCopy::Enabled() &&
               Appear({"kq:Copy0"});
    });
}

TEST(CopyPool, WorkersAreNamedByTheirIndex) {
    InFreshProcess("2", [] {
        return KqCopy::WorkerCount() == 2 && Appear({"kq:Copy0", "kq:Copy1"});
    });
}

// Everything runs on the caller, in call order: with no workers, and with the pool switched off.
bool EverythingRunsInlineInCallOrder() {
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> order;
    bool on_caller = true;
    const auto note = [&](int what) {
        order.push_back(what);
        // Once false this stays false, so a single call on another thread fails the whole check.
        on_caller = on_caller && std::this_thread::get_id() == caller;
    };
    // The run function captures nothing, so the recorder and the number to note reach it through
    // the item's context pointer.
    struct Context {
        const std::function<void(int)>* note;
        int what;
    };
    // The copy still captures by reference, so it appends to the same vector as the original.
    const std::function<void(int)> note_function = note;
    Context contexts[2] = {{&note_function, 0}, {&note_function, 3}};
    const auto run = [](const KqCopy::Item& item) {
        auto* context = static_cast<Context*>(item.context);
        (*context->note)(context->what);
    };
    KqCopy::QueueCopy({.run = run, .context = &contexts[0], .size = 1});
    // An item that runs inline never waits in a batch, so a pending one already disproves the
    // claim.
    if (KqCopy::PendingBatchItems() != 0) {
        return false;
    }
    KqCopy::Async([&] { note(1); });
    KqCopy::AfterCopies([&] { note(2); });
    KqCopy::QueueCopy({.run = run, .context = &contexts[1], .size = 1});
    KqCopy::ParallelFor(3, [&](u64 i) { note(4 + static_cast<int>(i)); });
    KqCopy::WaitAsync();
    // The two copies note 0 and 3, Async notes 1, AfterCopies notes 2 and the loop notes 4 + 0 to
    // 4 + 2. The plain vector needs no lock only because every step is expected on this thread.
    return on_caller && order == std::vector<int>{0, 1, 2, 3, 4, 5, 6} && !KqCopy::Enabled();
}

TEST(CopyPool, WithoutWorkersEverythingRunsInlineInCallOrder) {
    InFreshProcess("0", [] { return KqCopy::WorkerCount() == 0 && EverythingRunsInlineInCallOrder(); });
}

TEST(CopyPool, SwitchedOffEverythingRunsInlineInCallOrder) {
    // Without a worker the calls would run inline anyway, and the switch would not be tested.
    ASSERT_GE(KqCopy::WorkerCount(), 1u);
    runtime_disabled_optimizations.fetch_or(kCopyPoolOff);
    const bool inline_in_order = EverythingRunsInlineInCallOrder();
    // The bit is cleared before the expectations, as later tests in this process need the pool
    // switched on.
    runtime_disabled_optimizations.fetch_and(~kCopyPoolOff);
    EXPECT_TRUE(inline_in_order);
    EXPECT_TRUE(KqCopy::Enabled());
}

TEST(CopyPool, ABatchIsHandedOverAt256ItemsOr512KiB) {
    ASSERT_TRUE(KqCopy::Enabled());
    std::atomic<int> runs{0};
    const KqCopy::Item small{.run = CountRun, .context = &runs, .size = 1024};
    // 255 items of 1 KiB are 261,120 bytes, well below 512 KiB, so it is the item count that fills
    // this batch.
    for (int i = 0; i < 255; ++i) {
        KqCopy::QueueCopy(small);
    }
    EXPECT_EQ(KqCopy::PendingBatchItems(), 255u);
    EXPECT_EQ(runs.load(), 0) << "nothing is handed over before the batch is full";
    KqCopy::QueueCopy(small);
    EXPECT_EQ(KqCopy::PendingBatchItems(), 0u);
    KqCopy::WaitAsync();
    EXPECT_EQ(runs.load(), 256);

    KqCopy::QueueCopy({.run = CountRun, .context = &runs, .size = 600 * 1024});
    EXPECT_EQ(KqCopy::PendingBatchItems(), 0u) << "one large copy goes at once";
    // 511 KiB stays; one more byte makes 512 KiB and hands both over.
    KqCopy::QueueCopy({.run = CountRun, .context = &runs, .size = 511 * 1024});
    EXPECT_EQ(KqCopy::PendingBatchItems(), 1u);
    KqCopy::QueueCopy({.run = CountRun, .context = &runs, .size = 1024});
    EXPECT_EQ(KqCopy::PendingBatchItems(), 0u);
    KqCopy::WaitAsync();
    // 256 small items, the single 600 KiB one and the pair that reached 512 KiB: 256 + 1 + 2 =
    // 259.
    EXPECT_EQ(runs.load(), 259);
}

TEST(CopyPool, CallbacksRunAfterEveryEarlierCopyAndInCallOrder) {
    ASSERT_TRUE(KqCopy::Enabled());
    constexpr int kThreads = 3;
    constexpr int kCopiesPerThread = 20;
    Gate gate;
    // A shared clock: each copy and each callback takes the next number when it runs, so comparing
    // numbers compares the order of running.
    std::atomic<int> sequence{0};
    std::atomic<int> last_copy{-1};
    std::atomic<int> copies{0};
    struct Context {
        Gate* gate;
        std::atomic<int>* sequence;
        std::atomic<int>* last_copy;
        std::atomic<int>* copies;
    } context{&gate, &sequence, &last_copy, &copies};
    const auto run = [](const KqCopy::Item& item) {
        auto* c = static_cast<Context*>(item.context);
        // Every copy stops here until the test opens the gate, so both callbacks are registered
        // while all copies are unfinished.
        c->gate->Pass();
        const int at = c->sequence->fetch_add(1);
        int seen = c->last_copy->load();
        // Keeps the highest number any copy took, though copies finish in any order. A failed
        // exchange reloads seen: a copy with number 7 that finds 9 stored leaves the loop and
        // keeps the 9.
        while (seen < at && !c->last_copy->compare_exchange_weak(seen, at)) {
        }
        c->copies->fetch_add(1);
    };
    // Copies pending on several threads, each thread's batch handed over.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCopiesPerThread; ++i) {
                KqCopy::QueueCopy({.run = run, .context = &context, .size = 64});
            }
            // 20 items of 64 bytes reach neither limit, so without this flush they would stay in
            // the thread's own batch and not be handed over.
            KqCopy::FlushBatch();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int a_at = -1;
    int b_at = -1;
    KqCopy::AfterCopies([&] { a_at = sequence.fetch_add(1); });
    KqCopy::AfterCopies([&] { b_at = sequence.fetch_add(1); });
    EXPECT_EQ(sequence.load(), 0) << "nothing ran while the copies are held";
    // Must come before WaitAsync, which would otherwise wait for copies that cannot pass the gate.
    gate.Open();
    KqCopy::WaitAsync();
    EXPECT_EQ(copies.load(), kThreads * kCopiesPerThread);
    // The 60 copies take numbers 0 to 59, so the callbacks get 60 and 61. The plain ints are read
    // only after WaitAsync.
    EXPECT_GT(a_at, last_copy.load());
    EXPECT_EQ(b_at, a_at + 1);
}

TEST(CopyPool, WithNothingPendingACallbackRunsOnTheCaller) {
    // Drains whatever is still outstanding, since a pending copy would defer the callback.
    KqCopy::WaitAsync();
    std::thread::id ran_on{};
    KqCopy::AfterCopies([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(CopyPool, WaitAsyncRunsTheCallersBatchOnTheCaller) {
    ASSERT_TRUE(KqCopy::Enabled());
    // A plain vector without a lock is enough because all three items are expected to run on this
    // thread.
    std::vector<std::thread::id> ran_on;
    const auto run = [](const KqCopy::Item& item) {
        static_cast<std::vector<std::thread::id>*>(item.context)->push_back(std::this_thread::get_id());
    };
    // Three items of 16 bytes stay below both limits, so they are still in the caller's batch when
    // WaitAsync begins.
    for (int i = 0; i < 3; ++i) {
        KqCopy::QueueCopy({.run = run, .context = &ran_on, .size = 16});
    }
    KqCopy::WaitAsync();
    EXPECT_EQ(KqCopy::PendingBatchItems(), 0u);
    EXPECT_EQ(ran_on, std::vector<std::thread::id>(3, std::this_thread::get_id()));
}

TEST(CopyPool, ParallelForCoversEveryIndexOnceAndRunsSmallOrNestedLoopsInline) {
    ASSERT_TRUE(KqCopy::Enabled());
    std::thread::id ran_on{};
    // Starts at a value the loop cannot produce, so reading 0 afterwards proves that the body ran.
    u64 index = 99;
    KqCopy::ParallelFor(1, [&](u64 i) {
        ran_on = std::this_thread::get_id();
        index = i;
    });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(index, 0u);

    constexpr u64 kCount = 5000;
    std::vector<std::atomic<int>> hits(kCount);
    KqCopy::ParallelFor(kCount, [&](u64 i) { hits[i].fetch_add(1); });
    // A count of exactly 1 catches an index that was skipped as well as one that ran twice.
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](const auto& hit) { return hit.load() == 1; }));

    // A loop inside a task runs on the task's thread, in order.
    std::thread::id task_thread{};
    // Neither vector is locked; this relies on the nested loop staying on the task's thread.
    std::vector<std::thread::id> inner_threads;
    std::vector<u64> inner_order;
    KqCopy::Async([&] {
        task_thread = std::this_thread::get_id();
        KqCopy::ParallelFor(8, [&](u64 i) {
            inner_threads.push_back(std::this_thread::get_id());
            inner_order.push_back(i);
        });
    });
    KqCopy::WaitAsync();
    EXPECT_EQ(inner_threads, std::vector<std::thread::id>(8, task_thread));
    EXPECT_EQ(inner_order, (std::vector<u64>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Many threads queue copies, callbacks and loops at once; every callback sees its thread's earlier
// copies done, and every thread's callbacks run in its order.
TEST(CopyPool, ConcurrentCopiesCallbacksAndLoopsStayOrdered) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 60;
    constexpr size_t kBytes = 4096;
    std::vector<std::vector<u8>> sources(kThreads, std::vector<u8>(kBytes));
    std::vector<std::vector<u8>> destinations(kThreads, std::vector<u8>(kBytes));
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> failures{0};
    std::atomic<u64> loop_sum{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // 60 rounds fit in a byte without wrapping, so each round has its own fill value
                // and bytes left from an earlier round are noticed.
                std::memset(sources[t].data(), round & 0xFF, kBytes);
                // Four copies of a quarter each, then a callback that checks them.
                for (size_t part = 0; part < 4; ++part) {
                    KqCopy::QueueCopy({.run = MemcpyRun,
                                       .source = reinterpret_cast<u64>(sources[t].data() + part * kBytes / 4),
                                       .destination =
                                           reinterpret_cast<u64>(destinations[t].data() + part * kBytes / 4),
                                       .size = kBytes / 4});
                }
                // The four copies total 4 KiB and fill no batch, so they may still be in this
                // thread's batch when the callback is registered, and it must wait for them too.
                KqCopy::AfterCopies([&, t, round] {
                    const bool copied = std::all_of(destinations[t].begin(), destinations[t].end(),
                                                    [round](u8 byte) { return byte == (round & 0xFF); });
                    failures.fetch_add(copied ? 0 : 1);
                    // Each thread has its own vector, and WaitAsync lets its callback finish
                    // before the next round registers another, so no lock is needed.
                    seen[t].push_back(round);
                });
                // The sources change next round only once the copies are done.
                KqCopy::WaitAsync();
                if (round % 10 == 0) {
                    KqCopy::ParallelFor(64, [&](u64 i) { loop_sum.fetch_add(i); });
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    KqCopy::WaitAsync();
    EXPECT_EQ(failures.load(), 0);
    std::vector<int> expected(kRounds);
    for (int round = 0; round < kRounds; ++round) {
        expected[round] = round;
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], expected) << "thread " << t;
    }
    // Rounds 0, 10, 20, 30, 40 and 50 run the loop, and each adds 0 + 1 + ... + 63 = 2016: 6
    // threads * 6 rounds * 2016 = 72,576.
    EXPECT_EQ(loop_sum.load(), u64{kThreads} * (kRounds / 10) * (63 * 64 / 2));
}

} // namespace copy_pool_test
