// The rasterizer's lock of its mapped ranges: readers share it, a waiting writer is not starved by
// a stream of readers, and a thread that already reads may read again while a writer waits.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/shared_first_mutex.h"

namespace shared_first_mutex_test {

using Common::RecursiveSharedLock;
using Common::SharedFirstMutex;

TEST(SharedFirstMutex, AWriterGetsInWhileReadersHoldItInATightLoop) {
    SharedFirstMutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<u64> reads{0};
    int value = 0; // written under the exclusive hold, read under shared holds
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const RecursiveSharedLock lock{mutex};
                volatile int seen = value;
                (void)seen;
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    while (reads.load() < 1000) {
        std::this_thread::yield();
    }
    // With readers overlapping all the time, only holding new readers back lets the writer in.
    for (int i = 0; i < 200; ++i) {
        mutex.lock();
        ++value;
        mutex.unlock();
    }
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(value, 200);
}

TEST(SharedFirstMutex, AReaderMayReadAgainWhileAWriterWaits) {
    SharedFirstMutex mutex;
    mutex.lock_shared();
    std::atomic<bool> written{false};
    std::thread writer{[&] {
        mutex.lock();
        written = true;
        mutex.unlock();
    }};
    while (!mutex.HasWaitingWriter()) {
        std::this_thread::yield();
    }
    // Both a plain and a counted nested hold go through at once.
    mutex.lock_shared();
    {
        const RecursiveSharedLock nested{mutex};
        EXPECT_FALSE(written.load());
    }
    mutex.unlock_shared();
    EXPECT_FALSE(written.load()) << "the first hold still keeps the writer out";
    mutex.unlock_shared();
    writer.join();
    EXPECT_TRUE(written.load());
}

TEST(SharedFirstMutex, ANewReaderWaitsBehindAWaitingWriter) {
    SharedFirstMutex mutex;
    mutex.lock_shared();
    std::atomic<int> order{0};
    std::atomic<int> writer_at{0}, reader_at{0};
    std::thread writer{[&] {
        mutex.lock();
        writer_at = ++order;
        mutex.unlock();
    }};
    while (!mutex.HasWaitingWriter()) {
        std::this_thread::yield();
    }
    std::thread reader{[&] {
        mutex.lock_shared();
        reader_at = ++order;
        mutex.unlock_shared();
    }};
    mutex.unlock_shared();
    writer.join();
    reader.join();
    EXPECT_EQ(writer_at.load(), 1);
    EXPECT_EQ(reader_at.load(), 2);
}

} // namespace shared_first_mutex_test
