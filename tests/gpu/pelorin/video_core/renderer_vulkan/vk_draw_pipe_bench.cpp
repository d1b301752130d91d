// The draw pipe's ring against the usual alternatives: packets per second with the same random
// payloads through boost::lockfree::spsc_queue (a byte queue of the same 16 MiB), and the round trip
// from posting one packet to seeing it consumed against a condition-variable hand-off. A ratio
// below 1 is the ring ahead.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/lockfree/spsc_queue.hpp>

#include "bench_main.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"

namespace vk_draw_pipe_bench {

namespace {

using Vulkan::DrawPipe;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Stage B's handler for the ring runs. It reads one byte in every 64, so the consumer touches the
// whole length of a payload without the summing dominating the time. A 1000-byte payload costs 16
// reads, at offsets 0 to 960.
struct Sum {
    static void Handle(void* context, const u8* payload, u32 size) {
        auto* self = static_cast<Sum*>(context);
        u64 sum = 0;
        for (u32 i = 0; i < size; i += 64) {
            sum += payload[i];
        }
        self->bytes += size;
        self->checksum += sum;
        // The release increment comes last, so a thread that acquires this count also sees the
        // plain sums written above.
        self->count.fetch_add(1, std::memory_order_release);
    }
    u64 bytes = 0;
    u64 checksum = 0;
    std::atomic<u64> count{0};
};

double RingPacketsPerSecond(const std::vector<u32>& sizes, const std::vector<u8>& source) {
    Sum sum;
    // The pipe is declared after the sum it writes to, so it is destroyed first, while the
    // handler's context still exists.
    DrawPipe pipe{&Sum::Handle, &sum};
    const auto start = Clock::now();
    for (const u32 size : sizes) {
        std::memcpy(pipe.Begin(size), source.data(), size);
        pipe.Commit(size);
    }
    // The drain comes before the clock is read, so the rate covers packets consumed and not merely
    // posted.
    pipe.Drain(DrawPipe::ReasonRasterizer);
    return static_cast<double>(sizes.size()) / Seconds(start);
}

// A byte queue has no packet borders, so each packet goes through as its four size bytes followed
// by the payload. Both push and pop may move fewer bytes than asked when the queue is nearly full
// or empty, so every transfer loops until its count is complete.
double QueuePacketsPerSecond(const std::vector<u32>& sizes, const std::vector<u8>& source) {
    boost::lockfree::spsc_queue<u8> queue{DrawPipe::Capacity};
    std::atomic<bool> done{false};
    u64 consumed = 0;
    std::jthread consumer{[&] {
        std::vector<u8> payload(DrawPipe::MaxRecord);
        while (true) {
            u32 size = 0;
            size_t got = 0;
            while (got < sizeof(size)) {
                got += queue.pop(reinterpret_cast<u8*>(&size) + got, sizeof(size) - got);
                // The consumer may end only between packets, hence the test for got being 0. The
                // flag is read before the fill level: it is set after the last push, so an empty
                // queue seen after it means nothing more will come. Testing in the other order
                // could miss bytes pushed in between.
                if (got == 0 && done.load(std::memory_order_acquire) && queue.read_available() == 0) {
                    return;
                }
            }
            for (size_t read = 0; read < size;) {
                read += queue.pop(payload.data() + read, size - read);
            }
            ++consumed;
        }
    }};
    const auto start = Clock::now();
    for (const u32 size : sizes) {
        for (size_t pushed = 0; pushed < sizeof(size);) {
            pushed += queue.push(reinterpret_cast<const u8*>(&size) + pushed, sizeof(size) - pushed);
        }
        for (size_t pushed = 0; pushed < size;) {
            pushed += queue.push(source.data() + pushed, size - pushed);
        }
    }
    done.store(true, std::memory_order_release);
    // Joining first makes the plain counter readable here and puts the emptying of the queue
    // inside the measured time, as the drain does for the ring.
    consumer.join();
    const double seconds = Seconds(start);
    return static_cast<double>(consumed) / seconds;
}

double RingRoundTripNanos(int rounds) {
    Sum sum;
    // The last argument is the spin time in microseconds. With 200, stage B can normally stay
    // awake between rounds, so the trip shows the hand-off rather than a thread wake-up.
    DrawPipe pipe{&Sum::Handle, &sum, 200};
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::memset(pipe.Begin(64), i, 64);
        pipe.Commit(64);
        // Head after the commit is the position just past this record, so reaching it means this
        // very packet was consumed.
        const u64 target = pipe.Head();
        while (!pipe.Reached(target)) {
        }
    }
    return Seconds(start) * 1e9 / rounds;
}

// One condition variable serves both directions. Each side waits on a predicate over the two
// counters, so a notification meant for the other side, or a spurious one, does no harm. At most
// one item is outstanding, because the poster waits for taken to catch up before the next round.
double ConditionRoundTripNanos(int rounds) {
    std::mutex mutex;
    std::condition_variable cv;
    int posted = 0;
    int taken = 0;
    bool stop = false;
    std::jthread consumer{[&] {
        std::unique_lock lock{mutex};
        while (true) {
            cv.wait(lock, [&] { return posted != taken || stop; });
            if (stop) {
                return;
            }
            ++taken;
            cv.notify_all();
        }
    }};
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::unique_lock lock{mutex};
        ++posted;
        cv.notify_all();
        cv.wait(lock, [&] { return taken == posted; });
    }
    const double nanos = Seconds(start) * 1e9 / rounds;
    {
        // Stop is set under the mutex so that the consumer cannot test its predicate, miss the
        // change and then sleep through the notification. The consumer's destructor joins on
        // return and would hang without this wake-up.
        std::scoped_lock lock{mutex};
        stop = true;
    }
    cv.notify_all();
    return nanos;
}

} // namespace

KQ_BENCH_MAIN(vk_draw_pipe_bench) {
    // A fixed seed gives both contenders, and every run, the same packet sizes.
    std::mt19937 random{7};
    std::vector<u32> sizes(400000);
    for (u32& size : sizes) {
        // Mostly draw packets of a few hundred bytes, now and then a large one.
        size = random() % 64 == 0 ? 8192 + random() % 65536 : 120 + random() % 900;
    }
    // 128 KiB covers the largest packet, 8192 + 65535 = 73727 bytes, so copies from the start of
    // this buffer stay inside it.
    std::vector<u8> source(1 << 17);
    for (u8& byte : source) {
        byte = static_cast<u8>(random());
    }
    const double ring = RingPacketsPerSecond(sizes, source);
    const double queue = QueuePacketsPerSecond(sizes, source);
    // Time per packet is the inverse of the rate, so the time ratio ring/queue is the queue's rate
    // over the ring's: 2 million against 1 million packets/s prints 0.50. The round trips below
    // are already times and divide directly.
    std::printf("draw pipe ring: %.0f packets/s, boost spsc_queue: %.0f packets/s, time ratio ring/queue %.2f\n", ring,
                queue, queue / ring);

    constexpr int Rounds = 100000;
    const double ring_trip = RingRoundTripNanos(Rounds);
    const double cv_trip = ConditionRoundTripNanos(Rounds);
    std::printf("post-to-consume round trip: ring %.0f ns, condition variable %.0f ns, ratio ring/cv %.2f\n", ring_trip,
                cv_trip, ring_trip / cv_trip);
    return 0;
}

} // namespace vk_draw_pipe_bench
