// libSceNpSignaling's event dispatch: connection events are staged under the state mutex into a
// queue ordered by fire time (equal times in staging order), and the guest thread
// "SceNpSignalingMain" takes them out and calls the context's handler with no lock held, so a
// handler may call any libSceNpSignaling entry point, including ones that stage more events.
//
// Lock order: the state's `mutex` before its `dispatch_mutex`; the dispatch thread holds only
// `dispatch_mutex`, and never while a handler runs. Staging after a stop is refused until the next
// start.
#pragma once

#include "common/types.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"

namespace Libraries::Np::NpSignaling {

enum class SignalingEvent : s32 {
    Dead = 0,
    Established = 1,
    NetInfoError = 2,
    NetInfoResult = 3,
    PeerActivated = 10,
    PeerDeactivated = 11,
    MutualActivated = 12,
};

/// "DEAD", "ESTABLISHED", ...; "UNKNOWN" for any other code.
const char* SignalingEventName(u32 event);

/// Appends one record for `ctx`'s handler (copied now, so later changes to the context do not
/// reach it) fired at `now`; nothing when the context has no handler or the dispatcher is stopped.
/// The caller holds `state.mutex`.
void StageBasicCallbackLocked(NpSignalingState& state, const NpSignalingContext& ctx, s32 ctx_id, s32 conn_id,
                              s32 event, s32 error_code, DispatchClock::time_point now = DispatchClock::now());

/// Stages `event` for the connection's own context when it exists and is active; an unknown
/// connection stages nothing. Takes the state mutex.
void DispatchConnectionEvent(NpSignalingState& state, s32 conn_id, s32 event, s32 error_code);
void DispatchConnectionEvent(s32 conn_id, s32 event, s32 error_code);
/// Stages PEER_ACTIVATED for the connection's own context and every other active context of the
/// same owner NpId. Takes the state mutex.
void DispatchPeerActivatedEvent(NpSignalingState& state, s32 conn_id);
void DispatchPeerActivatedEvent(s32 conn_id);

/// Starts "SceNpSignalingMain" through sceNpCreateThread unless it runs, and allows staging again;
/// a thread that a handler stopped and has left its loop is joined first.
void StartDispatchThread(NpSignalingState& state, s32 priority, u64 affinity_mask, u64 stack_size);
/// Refuses further staging, discards what is queued without calling it and joins the thread; from
/// inside a handler the thread leaves its loop when the handler returns and the next start or stop
/// joins it.
void StopDispatchThread(NpSignalingState& state);

} // namespace Libraries::Np::NpSignaling
