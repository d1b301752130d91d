/*
 * Connection events become handler records in a queue keyed by fire time, and one guest thread
 * takes them out and runs them. The Dispatch functions look up the connection and its contexts
 * under the state mutex and stage one record for each receiving context; the thread loop removes
 * the earliest due record and calls it unlocked. Start, stop and the loop share a stop flag, a
 * running flag, the thread handle and a generation number, which they touch under
 * `dispatch_mutex`. While the stop flag is set nothing can be staged, so a start has to come
 * before new events.
 */
#include "core/libraries/np/np_signaling/np_signaling_dispatch.h"

#include <cstring>

#include "core/libraries/np/np_common.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpSignaling {

namespace {

// Longest sleep on an empty queue. The wait's predicate does not look at the generation, so this
// timeout is what lets a superseded thread notice that it has been replaced.
constexpr std::chrono::seconds kIdleWake{1};

// Set on the dispatch thread: a stop requested by one of its handlers must not join itself.
thread_local NpSignalingState* t_dispatching_for = nullptr;

// Runs on the dispatch thread with `dispatch_mutex` released. The record is a private copy, so a
// stop or a context change during the call cannot alter its arguments.
void Invoke(const QueuedDispatch& record) {
    if (record.callback == nullptr) {
        return;
    }
    if (Common::Log::ShouldLog(spdlog::level::info)) {
        LOG_INFO(Lib_NpSignaling, "DispatchThreadMain: t={} ctxId={} connId={} event={}({}) delay={}ms", NowMs(),
                 record.ctx_id, record.conn_id, record.event_type, SignalingEventName(record.event_type),
                 record.delay_ms);
    }
    LOG_DEBUG(Lib_NpSignaling, "INVOKE signaling_cb={} ctxId={} connId={} event={}({}) errorCode={:#x} arg={}",
              reinterpret_cast<const void*>(record.callback), record.ctx_id, record.conn_id, record.event_type,
              SignalingEventName(record.event_type), record.error_code, record.callback_arg);
    // The error code is held unsigned and goes back to signed here with the same bits, so
    // 0x80559608 reaches the handler as a negative number.
    record.callback(static_cast<u32>(record.ctx_id), static_cast<u32>(record.conn_id),
                    static_cast<s32>(record.event_type), static_cast<s32>(record.error_code), record.callback_arg);
}

// Allocated by the starter and freed by the new thread, or by the starter when creation fails. The
// generation travels by value, so the thread keeps its own number after a later start raises the
// shared one.
struct DispatchStart {
    NpSignalingState* state;
    u64 generation;
};

void* DispatchThreadFunc(void* arg) {
    const DispatchStart start = *static_cast<DispatchStart*>(arg);
    delete static_cast<DispatchStart*>(arg);
    auto& state = *start.state;
    t_dispatching_for = &state;
    std::unique_lock lock{state.dispatch_mutex};
    // A stop followed at once by another thread's start can clear the stop flag before this thread
    // sees it. The generation then differs, and the old thread still leaves instead of serving the
    // queue beside its successor.
    while (!state.dispatch_stop && state.dispatch_generation == start.generation) {
        if (state.dispatch_queue.empty()) {
            const auto deadline = DispatchClock::now() + kIdleWake;
            state.dispatch_cv.wait_until(lock, deadline,
                                         [&] { return state.dispatch_stop || !state.dispatch_queue.empty(); });
            continue;
        }
        const auto first = state.dispatch_queue.begin();
        // A record that is not due stays in the queue. After the wait the loop reads the head
        // again, so a record staged meanwhile with an earlier time goes first.
        if (first->first > DispatchClock::now()) {
            state.dispatch_cv.wait_until(lock, first->first);
            continue;
        }
        // Copied before the erase destroys the node; the queue may be changed or cleared by others
        // once the lock is dropped.
        const QueuedDispatch record = first->second;
        state.dispatch_queue.erase(first);
        lock.unlock();
        Invoke(record);
        lock.lock();
    }
    // Only the current generation may clear the flag. A superseded thread doing so would mark its
    // running successor as gone, and the next start would then wait to join a live thread.
    if (state.dispatch_generation == start.generation) {
        state.dispatch_running = false;
    }
    t_dispatching_for = nullptr;
    return nullptr;
}

} // namespace

// Codes between the known groups, such as 4 to 9, match no case and fall through to the last
// return.
const char* SignalingEventName(u32 event) {
    switch (static_cast<SignalingEvent>(event)) {
    case SignalingEvent::Dead:
        return "DEAD";
    case SignalingEvent::Established:
        return "ESTABLISHED";
    case SignalingEvent::NetInfoError:
        return "NETINFO_ERROR";
    case SignalingEvent::NetInfoResult:
        return "NETINFO_RESULT";
    case SignalingEvent::PeerActivated:
        return "PEER_ACTIVATED";
    case SignalingEvent::PeerDeactivated:
        return "PEER_DEACTIVATED";
    case SignalingEvent::MutualActivated:
        return "MUTUAL_ACTIVATED";
    }
    return "UNKNOWN";
}

void StageBasicCallbackLocked(NpSignalingState& state, const NpSignalingContext& ctx, s32 ctx_id, s32 conn_id,
                              s32 event, s32 error_code, DispatchClock::time_point now) {
    if (ctx.callback == nullptr) {
        return;
    }
    {
        std::scoped_lock lock{state.dispatch_mutex};
        if (state.dispatch_stop) {
            return;
        }
        // A multimap inserts after every equal key, so equal fire times keep staging order.
        state.dispatch_queue.emplace(now, QueuedDispatch{now, 0, ctx_id, conn_id, static_cast<u32>(event),
                                                         static_cast<u32>(error_code), ctx.callback,
                                                         ctx.callback_arg});
    }
    // Notified after the inner scope has released the mutex, so the woken thread does not block on
    // it straight away.
    state.dispatch_cv.notify_all();
}

// The state mutex stays held through the staging call, which keeps the context reference valid
// while its handler and argument are copied.
void DispatchConnectionEvent(NpSignalingState& state, s32 conn_id, s32 event, s32 error_code) {
    SignalingMutexGuard guard(state);
    const auto conn = state.connections.find(conn_id);
    if (conn == state.connections.end()) {
        return;
    }
    const auto ctx = state.contexts.find(conn->second.ctx_id);
    if (ctx == state.contexts.end() || !ctx->second.active) {
        return;
    }
    StageBasicCallbackLocked(state, ctx->second, ctx->first, conn_id, event, error_code);
}

void DispatchConnectionEvent(s32 conn_id, s32 event, s32 error_code) {
    DispatchConnectionEvent(GetSignalingState(), conn_id, event, error_code);
}

void DispatchPeerActivatedEvent(NpSignalingState& state, s32 conn_id) {
    SignalingMutexGuard guard(state);
    const auto conn = state.connections.find(conn_id);
    if (conn == state.connections.end()) {
        return;
    }
    const s32 own_ctx_id = conn->second.ctx_id;
    OrbisNpId owner{};
    // The owner is taken even from an inactive context: that context gets no event, but active
    // ones of the same owner still do.
    if (const auto own = state.contexts.find(own_ctx_id); own != state.contexts.end()) {
        owner = own->second.owner_npid;
    }
    // The connection's own context first: a game with one context must hear of it too.
    const auto stage = [&](s32 ctx_id, const NpSignalingContext& ctx) {
        StageBasicCallbackLocked(state, ctx, ctx_id, conn_id, static_cast<s32>(SignalingEvent::PeerActivated), 0);
    };
    if (const auto own = state.contexts.find(own_ctx_id); own != state.contexts.end() && own->second.active) {
        stage(own_ctx_id, own->second);
    }
    // With the connection in context 1, contexts 1 and 2 of one owner and context 3 of another,
    // this stages 1 and then 2. The own context is skipped here because it was staged above, and
    // owners match only when the whole NpId is equal byte for byte.
    for (const auto& [ctx_id, ctx] : state.contexts) {
        if (ctx_id != own_ctx_id && ctx.active && std::memcmp(&ctx.owner_npid, &owner, sizeof(owner)) == 0) {
            stage(ctx_id, ctx);
        }
    }
}

void DispatchPeerActivatedEvent(s32 conn_id) {
    DispatchPeerActivatedEvent(GetSignalingState(), conn_id);
}

void StartDispatchThread(NpSignalingState& state, s32 priority, u64 affinity_mask, u64 stack_size) {
    std::scoped_lock lock{state.dispatch_mutex};
    // Cleared before the running check, so a thread still inside the handler that stopped it finds
    // the flag clear on return and carries on under its old generation, priority and stack.
    state.dispatch_stop = false;
    if (state.dispatch_thread != nullptr && state.dispatch_running) {
        // Stopped from one of its own handlers and started again before it left its loop.
        return;
    }
    if (state.dispatch_thread != nullptr) {
        // Left its loop after a stop from inside a handler; it takes the mutex no more.
        NpCommon::sceNpJoinThread(state.dispatch_thread, nullptr);
        state.dispatch_thread = nullptr;
    }
    auto* start = new DispatchStart{&state, ++state.dispatch_generation};
    NpCommon::PthreadT thread = nullptr;
    // The new thread's first step is to lock `dispatch_mutex`, held here, so it cannot enter its
    // loop before the handle and running flag below are set.
    const s32 result = NpCommon::sceNpCreateThread(&thread, DispatchThreadFunc, start, priority, stack_size,
                                                   affinity_mask, "SceNpSignalingMain");
    if (result < 0) {
        delete start;
        LOG_ERROR(Lib_NpSignaling, "SceNpSignalingMain not started: {:#x}", static_cast<u32>(result));
        return;
    }
    state.dispatch_thread = thread;
    state.dispatch_running = true;
}

// Must not be called with the state mutex held: the join waits for a running handler, which may
// itself need that mutex.
void StopDispatchThread(NpSignalingState& state) {
    Kernel::PthreadT thread = nullptr;
    {
        std::scoped_lock lock{state.dispatch_mutex};
        state.dispatch_stop = true;
        state.dispatch_queue.clear();
        // From one of its own handlers the thread cannot join itself: it leaves its loop when the
        // handler returns, and the next start or stop joins it.
        if (t_dispatching_for != &state) {
            // Taking the handle and clearing it under the mutex means two concurrent stops cannot
            // both join the same thread.
            thread = state.dispatch_thread;
            state.dispatch_thread = nullptr;
        }
    }
    state.dispatch_cv.notify_all();
    if (thread != nullptr) {
        // Joined outside the mutex, since the thread has to take it again to leave its loop.
        NpCommon::sceNpJoinThread(thread, nullptr);
    }
}

} // namespace Libraries::Np::NpSignaling
