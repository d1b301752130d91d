// The matching2 event dispatcher on a real guest thread of the runtime: delivery order, events due
// later, contexts gone meanwhile, payload lifetime, start and stop, and callbacks that schedule.
// Times are checked only as lower bounds.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "runtime_thread.h"

namespace np_matching2_dispatch {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The thread stays null when the callback ran on something other than a guest thread; guest_name
// is then empty too.
struct Delivery {
    u32 tag = 0;
    Clock::time_point at{};
    GuestThread* thread = nullptr;
    std::string guest_name;
    std::string host_name;
};

// What the callbacks saw; they run on the dispatcher thread.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Delivery> seen;
    // Read without the mutex, so a test has to set it before the dispatcher can deliver anything.
    std::function<void(u32, const void*)> on_call;

    // The hook runs first and outside the mutex, so it may schedule events or look at the table.
    // Since the delivery is stored after it, a test woken by WaitFor knows that the hook for that
    // delivery has finished.
    void Record(u32 tag, const void* data = nullptr) {
        if (on_call) {
            on_call(tag, data);
        }
        Delivery d{tag, Clock::now(), runtime_thread_current(), {}, {}};
        if (d.thread != nullptr) {
            d.guest_name = d.thread->name;
        }
        // Sixteen bytes is the Linux limit for a thread name: 15 characters and the terminator.
        char host[16] = {};
        pthread_getname_np(pthread_self(), host, sizeof(host));
        d.host_name = host;
        {
            std::lock_guard lock{mutex};
            seen.push_back(std::move(d));
        }
        cv.notify_all();
    }
    /// Waits (at most 30 s) until `tag` was delivered.
    bool WaitForTag(u32 tag) {
        std::unique_lock lock{mutex};
        // The predicate is checked before the first wait, so a delivery recorded earlier is found
        // without a further notification.
        return cv.wait_for(lock, 30s, [&] {
            return std::any_of(seen.begin(), seen.end(), [&](const Delivery& d) { return d.tag == tag; });
        });
    }
    /// Waits (at most 30 s) until `n` deliveries were recorded.
    bool WaitFor(std::size_t n) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, 30s, [&] { return seen.size() >= n; });
    }
    std::vector<u32> Tags() {
        std::lock_guard lock{mutex};
        std::vector<u32> tags;
        for (const auto& d : seen) {
            tags.push_back(d.tag);
        }
        return tags;
    }
};

// The request id doubles as the tag by which the tests recognise an event, and arg carries the
// Recorder.
void OnRequest(u16, u32 req_id, u16, s32, const void* data, void* arg) {
    static_cast<Recorder*>(arg)->Record(req_id, data);
}

// Puts the context id in the upper 16 bits and the event in the lower 16, so context 1 gives
// 0x10000 | event. This keeps context events apart from the small tags used for requests.
void OnContext(u16 ctx_id, u16 event, u8, s32, void* arg) {
    static_cast<Recorder*>(arg)->Record(static_cast<u32>(ctx_id) << 16 | event);
}

// The dispatcher tests use the process-wide handler, not one of their own, so the table and the
// queue outlive a test and the fixture has to empty them.
ContextManager& Table() {
    return NpHandler::GetInstance().GetMatching2ContextManager();
}

NpMatching2State& State() {
    return NpHandler::GetInstance().GetMatching2State();
}

// Builds an event that is due at once unless a time is given. It shares ownership of the context
// but holds a bare pointer to the recorder, which must therefore outlive the dispatcher's run.
PendingEvent Request(const std::shared_ptr<ContextObject>& ctx, Recorder& rec, u32 tag,
                     Clock::time_point at = Clock::now()) {
    PendingEvent e;
    e.type = PendingEvent::Type::REQUEST_CB;
    e.ctx_id = ctx->ctx_id;
    e.context_owner = ctx;
    e.fire_at = at;
    e.req_id = tag;
    e.req_event = ORBIS_NP_MATCHING2_REQUEST_EVENT_LEAVE_ROOM;
    e.request_cb = OnRequest;
    e.request_cb_arg = &rec;
    return e;
}

class Matching2Dispatch : public ::testing::Test {
protected:
    // The dispatcher goes first, so that no callback runs while the queue and the table are
    // emptied. Clearing the queue by hand is needed because a terminate without a running
    // dispatcher keeps the events.
    void SetUp() override {
        TermEventDispatcher();
        {
            std::lock_guard lock{State().queue_mutex};
            State().pending_events.clear();
        }
        Table().Reset();
        u16 id = 0;
        // A fatal failure in SetUp makes the test framework skip the test body, so the tests can
        // use ctx without checking it.
        ASSERT_EQ(Table().CreateContext(nullptr, 0, &id, false), 0);
        ctx = Table().Get(id);
    }
    // The recorder is a member and is destroyed after this. Joining the dispatcher here ensures
    // that no callback reaches a recorder that is gone.
    void TearDown() override {
        TermEventDispatcher();
        {
            std::lock_guard lock{State().queue_mutex};
            State().pending_events.clear();
        }
        Table().Reset();
    }
    std::shared_ptr<ContextObject> ctx;
    Recorder rec;
};

TEST_F(Matching2Dispatch, EventsReachTheGameInQueueOrderOnTheNamedGuestThread) {
    InitEventDispatcher();
    for (u32 tag : {0xA, 0xB, 0xC}) {
        ScheduleEvent(Request(ctx, rec, tag));
    }
    ASSERT_TRUE(rec.WaitFor(3));
    EXPECT_EQ(rec.Tags(), (std::vector<u32>{0xA, 0xB, 0xC}));
    // The dispatcher is still running, so the recorder's mutex is held while its list is read
    // directly.
    std::lock_guard lock{rec.mutex};
    for (const Delivery& d : rec.seen) {
        ASSERT_NE(d.thread, nullptr) << "not a guest thread";
        EXPECT_EQ(d.thread, static_cast<GuestThread*>(State().dispatch_thread));
        EXPECT_EQ(d.guest_name, "SceNpMatching2Ex");
        EXPECT_EQ(d.host_name, "Matching2:Dispa") << "the host keeps the first 15 characters";
    }
}

TEST_F(Matching2Dispatch, AnEventDueLaterWaitsItsTimeWhileDueOnesBehindItGoFirst) {
    InitEventDispatcher();
    const auto start = Clock::now();
    // Event 1 is queued first but due 50 ms later. It must neither hold up 2 and 3 behind it nor
    // go out with them, hence the order 2, 3, 1.
    const auto due = start + 50ms;
    ScheduleEvent(Request(ctx, rec, 1, due));
    ScheduleEvent(Request(ctx, rec, 2));
    ScheduleEvent(Request(ctx, rec, 3));
    ASSERT_TRUE(rec.WaitFor(3));
    EXPECT_EQ(rec.Tags(), (std::vector<u32>{2, 3, 1}));
    std::lock_guard lock{rec.mutex};
    EXPECT_GE(rec.seen[2].at, due) << "delivered early";
}

TEST_F(Matching2Dispatch, AContextDestroyedAfterItsAnswerWasQueuedStillReceivesIt) {
    // Queued while no dispatcher runs: the events wait for the next start.
    ASSERT_TRUE(Table().Modify(ctx->ctx_id, [&](ContextObject& c) {
        c.context_callback = OnContext;
        c.context_callback_arg = &rec;
    }));
    PendingEvent started;
    started.type = PendingEvent::Type::CONTEXT_CB;
    started.ctx_id = ctx->ctx_id;
    started.context_owner = ctx;
    started.fire_at = Clock::now();
    started.ctx_event = ORBIS_NP_MATCHING2_CONTEXT_EVENT_STARTED;
    ScheduleEvent(std::move(started));
    ScheduleEvent(Request(ctx, rec, 7));
    const u16 id = ctx->ctx_id;
    // A weak pointer shows when the record is freed without keeping it alive. Once the table and
    // the fixture have let go of it below, the two queued events are its remaining owners.
    std::weak_ptr<ContextObject> record = ctx;
    ASSERT_TRUE(Table().Destroy(id));
    ctx.reset();
    ASSERT_FALSE(record.expired()) << "the queued events keep the record";
    InitEventDispatcher();
    ASSERT_TRUE(rec.WaitFor(2));
    EXPECT_EQ(rec.Tags(), (std::vector<u32>{static_cast<u32>(id) << 16 | ORBIS_NP_MATCHING2_CONTEXT_EVENT_STARTED, 7}));
    // WaitFor can return while the dispatcher still holds the delivered batch. The join ensures
    // the events are gone before the record is checked.
    TermEventDispatcher();
    EXPECT_TRUE(record.expired()) << "released with its last event";

    // An event without a context is dropped at once.
    PendingEvent orphan = Request(std::make_shared<ContextObject>(), rec, 8);
    orphan.context_owner.reset();
    ScheduleEvent(std::move(orphan));
    // No dispatcher runs at this point, so an accepted orphan would still be in the queue; an
    // empty queue proves that ScheduleEvent itself turned it away.
    std::lock_guard lock{State().queue_mutex};
    EXPECT_TRUE(State().pending_events.empty());
}

TEST_F(Matching2Dispatch, AStoppedEventOfADeferredDestroyFreesTheIdOnlyAfterItsCallback) {
    const u16 id = ctx->ctx_id;
    std::atomic<bool> taken_during_callback{false};
    // Looks up the id from inside the STOPPED callback, where the context must still be in the
    // table although its destroy was requested earlier.
    rec.on_call = [&](u32, const void*) { taken_during_callback = Table().Get(id) != nullptr; };
    ASSERT_TRUE(Table().Modify(id, [&](ContextObject& c) {
        c.context_callback = OnContext;
        c.context_callback_arg = &rec;
    }));
    ASSERT_EQ(Table().Start(id), 0);
    ASSERT_EQ(Table().Stop(id), 0);
    // The stop has not been completed yet, so this destroy is deferred; the id is freed once the
    // STOPPED event below has been delivered.
    ASSERT_TRUE(Table().Destroy(id));
    PendingEvent stopped;
    stopped.type = PendingEvent::Type::CONTEXT_CB;
    stopped.ctx_id = id;
    stopped.context_owner = ctx;
    stopped.fire_at = Clock::now();
    stopped.ctx_event = ORBIS_NP_MATCHING2_CONTEXT_EVENT_STOPPED;
    InitEventDispatcher();
    ScheduleEvent(std::move(stopped));
    // The recorder wakes this thread from within the callback, so CompleteStop may not have run
    // yet. Checking the id right here would be a race.
    ASSERT_TRUE(rec.WaitFor(1));
    TermEventDispatcher(); // the batch, and CompleteStop after its callback, has run
    EXPECT_TRUE(taken_during_callback.load());
    EXPECT_EQ(Table().Get(id), nullptr);
}

TEST_F(Matching2Dispatch, TerminateDiscardsQueuedEventsWithoutCallingThemAndJoins) {
    InitEventDispatcher();
    ScheduleEvent(Request(ctx, rec, 1, Clock::now() + 10s));
    ScheduleEvent(Request(ctx, rec, 2, Clock::now() + 10s));
    const auto start = Clock::now();
    TermEventDispatcher();
    // The events are due after 10 s, so a terminate that waited for them would clearly exceed 5 s,
    // while a slow machine has ample room for a plain join.
    EXPECT_LT(Clock::now() - start, 5s) << "the join waited for the events' time";
    EXPECT_EQ(State().dispatch_thread, nullptr);
    {
        std::lock_guard lock{State().queue_mutex};
        EXPECT_TRUE(State().pending_events.empty());
    }
    TermEventDispatcher(); // a second terminate does nothing

    // Without a running dispatcher a terminate keeps the queue; the next start delivers it.
    ScheduleEvent(Request(ctx, rec, 3));
    TermEventDispatcher();
    InitEventDispatcher();
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.Tags(), (std::vector<u32>{3}));
}

// Requests parked elsewhere (a stand-in for the matchmaking client's): each ends at its deadline
// through an answer the sweep queues, also while nothing else is queued and the dispatcher sleeps,
// and also when a request with an earlier deadline is parked while it sleeps towards a later one.
struct FakeParked {
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, PendingEvent>> parked;
};
// The sweep gets nothing but the current time, so the parked requests have to be reachable from a
// global.
FakeParked g_parked;

// Queues the answers whose deadline has passed and returns the earliest one still ahead, or
// nothing if none is left. With deadlines at 300, 900 and 1500 ms and a call at 400 ms, it queues
// the first and returns 900 ms.
std::optional<Clock::time_point> FakeSweep(Clock::time_point now) {
    std::vector<PendingEvent> due;
    std::optional<Clock::time_point> next;
    {
        std::lock_guard lock{g_parked.mutex};
        // The loop header does not advance: erase returns the next element, and an extra step
        // would skip one.
        for (auto it = g_parked.parked.begin(); it != g_parked.parked.end();) {
            if (it->first <= now) {
                due.push_back(std::move(it->second));
                it = g_parked.parked.erase(it);
            } else {
                next = next ? std::min(*next, it->first) : it->first;
                ++it;
            }
        }
    }
    // The answers are queued after the parked list is unlocked, so this mutex is not held while
    // ScheduleEvent takes the queue's.
    for (PendingEvent& event : due) {
        ScheduleEvent(std::move(event));
    }
    return next;
}

TEST_F(Matching2Dispatch, ParkedRequestsEndAtTheirDeadlinesWhileNothingElseIsQueued) {
    InitEventDispatcher();
    std::this_thread::sleep_for(50ms); // asleep, nothing to wait for
    const auto start = Clock::now();
    // Deadlines far enough apart that a game thread parking late on a busy machine keeps their order.
    const std::pair<u32, std::chrono::milliseconds> requests[] = {{1, 1500ms}, {2, 900ms}, {3, 300ms}};
    std::vector<std::thread> game;
    for (const auto& [tag, after] : requests) {
        // The tag and delay are copied into the lambda, since the loop moves on while the thread
        // is still sleeping.
        game.emplace_back([&, tag = tag, after = after] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * tag));
            {
                std::lock_guard lock{g_parked.mutex};
                // The deadline counts from the common start, not from the moment of parking, so
                // the thread's own delay does not shift it.
                g_parked.parked.emplace_back(start + after, Request(ctx, rec, tag));
            }
            // The request is parked before the sweep is asked for; the other way round, the sweep
            // could run without seeing it and set no time to wake for. The list is unlocked first
            // because FakeSweep locks it too.
            SweepParkedRequestsSoon(FakeSweep);
        });
    }
    for (std::thread& t : game) {
        t.join();
    }
    ASSERT_TRUE(rec.WaitFor(3));
    EXPECT_EQ(rec.Tags(), (std::vector<u32>{3, 2, 1}));
    std::lock_guard lock{rec.mutex};
    for (const Delivery& d : rec.seen) {
        const auto due =
            std::find_if(std::begin(requests), std::end(requests), [&](const auto& r) { return r.first == d.tag; });
        EXPECT_GE(d.at - start, due->second) << d.tag;
    }
    // A null sweep takes the place of FakeSweep before the next test starts a dispatcher.
    SweepParkedRequestsSoon(nullptr);
}

TEST_F(Matching2Dispatch, ASecondStartKeepsTheOneThread) {
    InitEventDispatcher();
    void* const first = State().dispatch_thread;
    ASSERT_NE(first, nullptr);
    // The second start must leave the running thread in place. Two dispatchers would share one
    // queue, and the delivery order would no longer hold.
    InitEventDispatcher();
    EXPECT_EQ(State().dispatch_thread, first);
    ScheduleEvent(Request(ctx, rec, 1));
    ScheduleEvent(Request(ctx, rec, 2));
    ASSERT_TRUE(rec.WaitFor(2));
    std::lock_guard lock{rec.mutex};
    EXPECT_EQ(rec.seen[0].thread, first);
    EXPECT_EQ(rec.seen[1].thread, first);
}

TEST_F(Matching2Dispatch, ACallbackSchedulingAnEventSeesItInALaterPassAndPayloadsLiveThroughTheBatch) {
    auto payload = std::make_shared<CallbackPayload>();
    payload->leave_room_response = std::make_unique<OrbisNpMatching2LeaveRoomResponse>();
    payload->leave_room_response->roomId = 0x1234;
    const std::weak_ptr<CallbackPayload> watched = payload;
    std::atomic<bool> alive_in_c{false};
    std::atomic<u64> room_in_a{0};
    // B is scheduled on the dispatcher thread while the batch of A and C is being delivered. It
    // joins the queue, not the running batch, so it comes after C even though it is due at once.
    rec.on_call = [&](u32 tag, const void* data) {
        if (tag == 0xA) {
            room_in_a = static_cast<const OrbisNpMatching2LeaveRoomResponse*>(data)->roomId;
            ScheduleEvent(Request(ctx, rec, 0xB));
        } else if (tag == 0xC) {
            // C runs after A's callback has returned, so this tells whether A's payload is held
            // until the whole batch is done and not just for its own callback.
            alive_in_c = !watched.expired();
        }
    };
    PendingEvent a = Request(ctx, rec, 0xA);
    // The event carries a bare pointer into the payload, and payload_owner keeps that memory
    // alive. The pointer has to be read before the payload is moved into the event, which leaves
    // the local variable null.
    payload->request_data = payload->leave_room_response.get();
    a.request_data = payload->request_data;
    a.payload_owner = std::move(payload);
    // A and C are one batch: queued before the dispatcher starts.
    ScheduleEvent(std::move(a));
    ScheduleEvent(Request(ctx, rec, 0xC));
    InitEventDispatcher();
    ASSERT_TRUE(rec.WaitFor(3));
    EXPECT_EQ(rec.Tags(), (std::vector<u32>{0xA, 0xC, 0xB}));
    EXPECT_EQ(room_in_a.load(), 0x1234u);
    EXPECT_TRUE(alive_in_c.load()) << "A's payload was released before its batch ended";
    // The join lets the dispatcher drop the finished batch, and with it the last owner of the
    // payload.
    TermEventDispatcher();
    EXPECT_TRUE(watched.expired());
}

TEST_F(Matching2Dispatch, ManyStartScheduleStopRoundsLoseNoWakeUpAndNeverHang) {
    // One thousand of the 10000 rounds wait for their event; the others stop right after
    // scheduling, when the event may be either delivered or discarded.
    for (u32 round = 1; round <= 10000; ++round) {
        InitEventDispatcher();
        ScheduleEvent(Request(ctx, rec, round));
        if (round % 10 == 0) {
            // A lost wake-up leaves the event queued and this wait fails (every tenth round: a
            // wake-up on a loaded machine costs far more than a round).
            ASSERT_TRUE(rec.WaitForTag(round)) << "round " << round;
            std::lock_guard lock{rec.mutex};
            // Untested rounds may or may not have added deliveries, so the wait above looks for a
            // tag, not a count. Clearing keeps that search short.
            rec.seen.clear();
        }
        // The other rounds stop a dispatcher that may not have reached its first wait yet.
        TermEventDispatcher();
    }
}

// Game threads register callbacks and send requests while the dispatcher fires (the race the
// thread-sanitizer tree looks for). Every answer arrives; a room event the queue had no room for
// when the dispatcher fell behind is dropped and counted.
TEST_F(Matching2Dispatch, GameThreadsRegisterAndSendWhileTheDispatcherFires) {
    InitEventDispatcher();
    const u16 id = ctx->ctx_id;
    constexpr int kPerThread = 300;
    // The drop counter runs on across tests, so just the difference from this value belongs to
    // this one.
    const u64 dropped_before = DroppedNotifications();
    std::atomic<int> answers{0};
    std::atomic<int> room_events{0};
    // The callbacks are plain functions in a local class and cannot use the test's automatic
    // variables. Static pointers give them access to the counters.
    static std::atomic<int>* answer_counter;
    static std::atomic<int>* room_counter;
    answer_counter = &answers;
    room_counter = &room_events;
    struct Cb {
        static void Request(u16, u32, u16, s32, const void*, void*) {
            ++*answer_counter;
        }
        static void Room(u16, u64, u16, const void*, void*) {
            ++*room_counter;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // All three threads write the same context. They set the same functions and differ
                // in the room argument alone, so any of them winning leaves a usable registration.
                Table().Modify(id, [&](ContextObject& c) {
                    c.room_event_callback = Cb::Room;
                    c.room_event_callback_arg = reinterpret_cast<void*>(static_cast<std::uintptr_t>(t + 1));
                    c.default_request_callback = Cb::Request;
                });
                // This thread has set the default callback just above and nobody clears it, so the
                // choice yields Cb::Request even while the other threads write.
                const RequestCallbackInfo info = Table().ChooseRequestCallback(*ctx, nullptr);
                PendingEvent request;
                request.type = PendingEvent::Type::REQUEST_CB;
                request.ctx_id = id;
                request.context_owner = ctx;
                request.fire_at = Clock::now();
                request.req_id = AllocRequestId();
                request.request_cb = info.callback;
                request.request_cb_arg = info.arg;
                ScheduleEvent(std::move(request));
                // Unlike the request, this event carries no callback of its own; the one
                // registered on the context has to be used.
                PendingEvent room;
                room.type = PendingEvent::Type::ROOM_EVENT_CB;
                room.ctx_id = id;
                room.context_owner = ctx;
                room.fire_at = Clock::now();
                room.room_event = ORBIS_NP_MATCHING2_ROOM_EVENT_MEMBER_LEFT;
                ScheduleEvent(std::move(room));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto heard = [&] {
        return answers.load() + room_events.load() + static_cast<int>(DroppedNotifications() - dropped_before);
    };
    const auto deadline = Clock::now() + 20s;
    // Three threads with 300 rounds of two events make 1800. Waiting until all are accounted for
    // also means that no callback is left to touch the local counters after the test body ends.
    while (heard() < 3 * kPerThread * 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // All 900 answers must arrive, so dropped events can stand in for missing room events but not
    // for a lost answer.
    EXPECT_EQ(answers.load(), 3 * kPerThread);
    EXPECT_EQ(heard(), 3 * kPerThread * 2);
}

} // namespace np_matching2_dispatch
