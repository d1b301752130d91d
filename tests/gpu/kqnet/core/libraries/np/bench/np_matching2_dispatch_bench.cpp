// 10,000 request events with an empty handler through the matching2 dispatcher (queued by this
// thread, fired on the dispatcher's guest thread) against a plain condition-variable queue handing
// the same records from this thread to another. Prints both times and their ratio.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "bench_main.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"

namespace np_matching2_dispatch_bench {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 10000;
constexpr int kRounds = 5;

// Guards g_delivered and pairs with g_done_cv, because the handler runs on the delivering thread
// while the measuring thread waits for the count.
std::mutex g_done_mutex;
std::condition_variable g_done_cv;
int g_delivered = 0;

// Takes the same lock in both measurements, so its cost weighs equally on each side. The
// notification goes out just on the delivery that brings the count to kEvents; the 9,999 before it
// wake nobody.
void EmptyHandler(u16, u32, u16, s32, const void*, void*) {
    std::lock_guard lock{g_done_mutex};
    if (++g_delivered == kEvents) {
        g_done_cv.notify_all();
    }
}

double DispatcherMs(const std::shared_ptr<ContextObject>& ctx) {
    // The count must be back at zero before the first event is queued. The wait below tests for
    // equality with kEvents, so a count left over from the previous run would end it at once.
    g_delivered = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
        PendingEvent e;
        e.type = PendingEvent::Type::REQUEST_CB;
        e.ctx_id = ctx->ctx_id;
        e.context_owner = ctx;
        // The clock is read once per event here and in PlainQueueMs, so both sides pay for it,
        // although the plain consumer does not look at the time.
        e.fire_at = Clock::now();
        e.req_id = static_cast<u32>(i + 1);
        e.request_cb = EmptyHandler;
        ScheduleEvent(std::move(e));
    }
    std::unique_lock lock{g_done_mutex};
    // The predicate is checked under the lock before sleeping, so a final notification sent before
    // this thread gets here is not lost.
    g_done_cv.wait(lock, [] { return g_delivered == kEvents; });
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Baseline with the same records and the same handler, but no ordering by time. The consumer
// thread is started before the clock and joined after it, so neither cost is in the result.
double PlainQueueMs(const std::shared_ptr<ContextObject>& ctx) {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<PendingEvent> queue;
    bool stop = false;
    int delivered = 0;
    std::thread consumer{[&] {
        std::unique_lock lock{mutex};
        while (true) {
            cv.wait(lock, [&] { return stop || !queue.empty(); });
            // Being awake with an empty queue means stop was set. A stop that arrives while
            // records remain is acted on only after they have been handed over.
            if (queue.empty()) {
                return;
            }
            PendingEvent e = std::move(queue.front());
            queue.pop_front();
            // The handler runs without the queue lock, so the producer can keep pushing meanwhile.
            // The lock is taken again before the next wait, which requires it.
            lock.unlock();
            e.request_cb(e.ctx_id, e.req_id, e.req_event, e.error_code, e.request_data, e.request_cb_arg);
            ++delivered;
            lock.lock();
        }
    }};
    // Resetting after the consumer has started is fine because its queue is still empty, so no
    // handler call can come before this line.
    g_delivered = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
        PendingEvent e;
        e.type = PendingEvent::Type::REQUEST_CB;
        e.ctx_id = ctx->ctx_id;
        e.context_owner = ctx;
        e.fire_at = Clock::now();
        e.req_id = static_cast<u32>(i + 1);
        e.request_cb = EmptyHandler;
        {
            // Only the push is inside the lock; the record is filled in beforehand to keep the
            // critical section short.
            std::lock_guard lock{mutex};
            queue.push_back(std::move(e));
        }
        cv.notify_all();
    }
    {
        std::unique_lock lock{g_done_mutex};
        g_done_cv.wait(lock, [] { return g_delivered == kEvents; });
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    {
        std::lock_guard lock{mutex};
        // Set under the mutex so the consumer cannot check its predicate, miss the change and then
        // sleep through the notification.
        stop = true;
    }
    cv.notify_all();
    consumer.join();
    return ms;
}

} // namespace

KQ_BENCH_MAIN(np_matching2_dispatch_bench) {
    auto& table = NpHandler::GetInstance().GetMatching2ContextManager();
    u16 id = 0;
    if (table.CreateContext(nullptr, 0, &id, false) != 0) {
        std::printf("np_matching2_dispatch_bench: no context\n");
        return 1;
    }
    const auto ctx = table.Get(id);
    InitEventDispatcher();
    // Starting values larger than any real time, so the first round replaces them. Keeping the
    // smallest of the five rounds discards those disturbed by other load.
    double dispatcher = 1e30, plain = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        dispatcher = std::min(dispatcher, DispatcherMs(ctx));
        plain = std::min(plain, PlainQueueMs(ctx));
    }
    TermEventDispatcher();
    std::printf("np_matching2_dispatch_bench: %d request events: dispatcher %.2f ms, plain cv queue %.2f ms, "
                "ratio %.2f\n", kEvents, dispatcher, plain, dispatcher / plain);
    return 0;
}

} // namespace np_matching2_dispatch_bench
