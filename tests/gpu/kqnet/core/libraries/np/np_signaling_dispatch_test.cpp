// libSceNpSignaling's event dispatch on a real guest thread of the runtime: order by fire time
// with equal times in staging order, handlers that reenter the state, events for contexts that are
// gone, PEER_ACTIVATED for a one-context game, stop discarding the queue, and staging from several
// threads against the running dispatcher.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_signaling/np_signaling_dispatch.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "runtime_thread.h"

namespace np_signaling_dispatch {

using namespace Libraries::Np;
using namespace Libraries::Np::NpSignaling;
using namespace std::chrono_literals;

struct Call {
    u32 ctx_id = 0;
    u32 conn_id = 0;
    s32 event = 0;
    s32 error = 0;
    std::string guest_name;
    std::string host_name;
};

struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Call> calls;
    std::function<void(const Call&)> on_call;

    bool WaitFor(std::size_t n) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, 10s, [&] { return calls.size() >= n; });
    }
    std::size_t Count() {
        std::lock_guard lock{mutex};
        return calls.size();
    }
};

void Handler(u32 ctx_id, u32 conn_id, s32 event, s32 error, void* arg) {
    auto& recorder = *static_cast<Recorder*>(arg);
    Call call{ctx_id, conn_id, event, error, {}, {}};
    if (GuestThread* thread = runtime_thread_current()) {
        call.guest_name = thread->name;
    }
    char host[16] = {};
    pthread_getname_np(pthread_self(), host, sizeof(host));
    call.host_name = host;
    if (recorder.on_call) {
        recorder.on_call(call);
    }
    {
        std::lock_guard lock{recorder.mutex};
        recorder.calls.push_back(call);
    }
    recorder.cv.notify_all();
}

OrbisNpId MakeNpId(const char* text) {
    OrbisNpId npid{};
    std::memcpy(npid.handle.data, text, std::strlen(text));
    return npid;
}

class SignalingDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        StartDispatchThread(state, 700, 0, 0x4000);
    }
    void TearDown() override {
        StopDispatchThread(state);
    }
    NpSignalingContext& AddContext(s32 id, const char* owner, bool with_handler = true) {
        SignalingMutexGuard guard(state);
        NpSignalingContext& ctx = state.contexts[id];
        ctx.active = true;
        ctx.owner_npid = MakeNpId(owner);
        ctx.callback = with_handler ? Handler : nullptr;
        ctx.callback_arg = &recorder;
        return ctx;
    }
    void AddConnection(s32 id, s32 ctx_id) {
        SignalingMutexGuard guard(state);
        ConnectionInfo& conn = state.connections[id];
        conn.conn_id = id;
        conn.ctx_id = ctx_id;
        conn.status = 2;
        conn.online_id = MakeNpId("peer_1").handle;
    }

    NpSignalingState state;
    Recorder recorder;
};

TEST_F(SignalingDispatch, EventsRunByFireTimeAndEqualTimesInStagingOrderOnTheGuestThread) {
    NpSignalingContext& ctx = AddContext(1, "owner_a");
    const auto later = DispatchClock::now() + 50ms;
    {
        SignalingMutexGuard guard(state);
        StageBasicCallbackLocked(state, ctx, 1, 101, 1, 0, later);
        StageBasicCallbackLocked(state, ctx, 1, 102, 1, 0, later);
        StageBasicCallbackLocked(state, ctx, 1, 103, 1, 0, later);
        StageBasicCallbackLocked(state, ctx, 1, 100, 12, 0, later - 20ms);
    }
    ASSERT_TRUE(recorder.WaitFor(4));
    std::vector<u32> order;
    for (const Call& call : recorder.calls) {
        order.push_back(call.conn_id);
        EXPECT_EQ(call.guest_name, "SceNpSignalingMain");
        EXPECT_EQ(call.host_name, "SceNpSignalingM") << "the host shows 15 characters";
    }
    EXPECT_EQ(order, (std::vector<u32>{100, 101, 102, 103}));
    EXPECT_GE(DispatchClock::now(), later);
    EXPECT_STREQ(SignalingEventName(12), "MUTUAL_ACTIVATED");
    EXPECT_STREQ(SignalingEventName(4), "UNKNOWN");
}

TEST_F(SignalingDispatch, AHandlerMayQueryAndTerminateItsConnectionFromInside) {
    AddContext(1, "owner_a");
    AddConnection(7, 1);
    recorder.on_call = [&](const Call& call) {
        if (call.event != static_cast<s32>(SignalingEvent::Established)) {
            return;
        }
        // What the status and terminate entry points do: take the state mutex, read, remove, and
        // stage DEAD for the connection before it goes.
        s32 conn = 0;
        EXPECT_EQ(GetConnectionStatusForPeer(state, "peer_1", &conn), 2);
        EXPECT_EQ(conn, 7);
        DispatchConnectionEvent(state, 7, static_cast<s32>(SignalingEvent::Dead), 0x80552707);
        SignalingMutexGuard guard(state);
        RemoveConnectionLocked(state, 7);
    };
    DispatchConnectionEvent(state, 7, static_cast<s32>(SignalingEvent::Established), 0);
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_EQ(recorder.calls[1].event, static_cast<s32>(SignalingEvent::Dead));
    EXPECT_EQ(recorder.calls[1].error, static_cast<s32>(0x80552707));
    EXPECT_FALSE(state.connections.contains(7));
}

TEST_F(SignalingDispatch, EventsForAContextThatIsGoneOrHasNoHandlerAreDropped) {
    AddContext(1, "owner_a");
    AddContext(2, "owner_b", false);
    AddConnection(7, 1);
    AddConnection(8, 2);
    AddConnection(9, 3); // its context never existed
    {
        SignalingMutexGuard guard(state);
        state.contexts.erase(1);
    }
    DispatchConnectionEvent(state, 7, 1, 0);
    DispatchConnectionEvent(state, 8, 1, 0);
    DispatchConnectionEvent(state, 9, 1, 0);
    DispatchConnectionEvent(state, 99, 1, 0);
    {
        std::lock_guard lock{state.dispatch_mutex};
        EXPECT_TRUE(state.dispatch_queue.empty());
    }
    AddContext(4, "owner_c");
    AddConnection(10, 4);
    DispatchConnectionEvent(state, 10, 11, 0);
    ASSERT_TRUE(recorder.WaitFor(1));
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(recorder.calls[0].conn_id, 10u);
}

TEST_F(SignalingDispatch, PeerActivatedReachesTheOwnContextAndOtherContextsOfTheSameOwner) {
    AddContext(1, "owner_a");
    AddContext(2, "owner_a");
    AddContext(3, "owner_b");
    AddConnection(7, 1);
    DispatchPeerActivatedEvent(state, 7);
    ASSERT_TRUE(recorder.WaitFor(2));
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(recorder.Count(), 2u);
    std::vector<u32> contexts{recorder.calls[0].ctx_id, recorder.calls[1].ctx_id};
    std::sort(contexts.begin(), contexts.end());
    EXPECT_EQ(contexts, (std::vector<u32>{1, 2}));
    EXPECT_EQ(recorder.calls[0].event, static_cast<s32>(SignalingEvent::PeerActivated));
}

TEST_F(SignalingDispatch, StopDiscardsTheQueueAndRefusesStagingUntilTheNextStart) {
    NpSignalingContext& ctx = AddContext(1, "owner_a");
    {
        SignalingMutexGuard guard(state);
        StageBasicCallbackLocked(state, ctx, 1, 5, 1, 0, DispatchClock::now() + 1h);
    }
    StopDispatchThread(state);
    EXPECT_TRUE(state.dispatch_queue.empty());
    EXPECT_EQ(state.dispatch_thread, nullptr);
    {
        SignalingMutexGuard guard(state);
        StageBasicCallbackLocked(state, ctx, 1, 6, 1, 0);
    }
    EXPECT_TRUE(state.dispatch_queue.empty()) << "staging after the stop is refused";
    StartDispatchThread(state, 700, 0, 0x4000);
    {
        SignalingMutexGuard guard(state);
        StageBasicCallbackLocked(state, ctx, 1, 8, 1, 0);
    }
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.calls[0].conn_id, 8u);
}

TEST_F(SignalingDispatch, AStopFromInsideAHandlerReturns) {
    AddContext(1, "owner_a");
    AddConnection(7, 1);
    recorder.on_call = [&](const Call&) { StopDispatchThread(state); };
    DispatchConnectionEvent(state, 7, 1, 0);
    ASSERT_TRUE(recorder.WaitFor(1));
    DispatchConnectionEvent(state, 7, 1, 0);
    EXPECT_TRUE(state.dispatch_queue.empty());
}

TEST_F(SignalingDispatch, StagingFromSeveralThreadsAgainstTheDispatcherDeliversEveryEvent) {
    AddContext(1, "owner_a");
    for (s32 id = 1; id <= 4; ++id) {
        AddConnection(id, 1);
    }
    std::vector<std::thread> threads;
    for (s32 t = 1; t <= 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                DispatchConnectionEvent(state, t, 1, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(recorder.WaitFor(400));
    // Each thread's own events keep their order.
    std::vector<s32> next(5, 0);
    std::lock_guard lock{recorder.mutex};
    for (const Call& call : recorder.calls) {
        EXPECT_EQ(call.error, next[call.conn_id]++);
    }
}

} // namespace np_signaling_dispatch
