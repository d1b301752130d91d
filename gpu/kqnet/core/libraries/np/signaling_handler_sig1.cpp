// libSceNpSignaling's connections on the peer transports: activation, deactivation, termination,
// and the account lookup through the matchmaking room caches.
#include <cstring>
#include <string>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/signaling_handler.h"
#include "shim/common/log.h"

namespace Libraries::Np::SignalingHandler {

using namespace NpSignaling;

// Must run with the signaling mutex held, as it is in ActivateSig1. The peer name is copied into
// the queue entry because the view may not outlive the call, and one thread waiting on
// activation_cv is woken to take the entry.
void QueueActivationLocked(s32 conn_id, std::string_view peer, bool start_handshake) {
    auto& state = GetSignalingState();
    state.pending_activations.push_back(PendingActivation{conn_id, std::string(peer), start_handshake});
    state.activation_cv.notify_one();
}

// Works in two phases: under the mutex it picks or creates the connection record and queues the
// activation, then, with the mutex released, it handles a transport that was already up.
// out_conn_id is written on success only; each error return leaves it untouched.
s32 ActivateSig1(s32 ctx_id, const OrbisNpId& peer, const OrbisNpOnlineId& peer_online_id, s32* out_conn_id) {
    if (out_conn_id == nullptr) {
        return ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT;
    }
    const std::string peer_text = OnlineIdToString(peer_online_id);
    auto& state = GetSignalingState();
    s32 conn_id = 0;
    bool established = false;
    {
        SignalingMutexGuard guard(state);
        if (!state.initialized) {
            return ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED;
        }
        if (!IsContextValidLocked(state, ctx_id)) {
            return ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND;
        }
        NpSignalingContext& ctx = state.contexts.at(ctx_id);
        // A byte-wise compare of the whole struct, so two ids count as the same user only when
        // every byte matches, not just the visible name.
        if (std::memcmp(&peer, &ctx.owner_npid, sizeof(OrbisNpId)) == 0) {
            return ORBIS_NP_SIGNALING_ERROR_OWN_NP_ID;
        }
        // Placed after the context and own-id checks, so calls refused by those never reach the
        // budget, while repeating an activation for a live connection does.
        if (!ConsumeActivationBudgetGatedLocked(ctx)) {
            return ORBIS_NP_SIGNALING_ERROR_EXCEED_RATE_LIMIT;
        }
        const CtxNpIdKey key = MakeCtxNpIdKey(ctx_id, peer);
        ConnectionInfo* reused = nullptr;
        // The index can name a live record, an inactive one or none. A live one is reused with its
        // id; an inactive one is removed so that a new id is allocated below; a dangling index
        // entry is simply overwritten later.
        if (const auto index = state.npid_to_conn.find(key); index != state.npid_to_conn.end()) {
            const auto found = state.connections.find(index->second);
            if (found != state.connections.end() && found->second.status != kStatusInactive) {
                reused = &found->second;
            } else if (found != state.connections.end()) {
                RemoveConnectionLocked(state, index->second);
            }
        }
        // Obtained before any field of a reused record changes, so a failure here leaves that
        // record as it was.
        const s32 transport_id = EnsureTransportLocked(ctx.owner_online_id, peer_online_id, peer, 0, 0);
        if (transport_id < 0) {
            return ORBIS_NP_SIGNALING_ERROR_OUT_OF_MEMORY;
        }
        const PeerTransport& t = *GetTransportLocked(transport_id);
        established = t.state == ConnState::Established;
        bool queue = true;
        if (reused != nullptr) {
            // Read before locally_activated is set below; swapping the two would mean a reused
            // record is never queued. A record not yet activated locally is queued once, and a
            // second call returns the same conn_id without queueing again.
            queue = !reused->locally_activated;
            reused->ctx_id = ctx_id;
            reused->transport_id = transport_id;
            reused->locally_activated = true;
            reused->npid = peer;
            reused->online_id = peer_online_id;
            reused->status = t.status;
            conn_id = reused->conn_id;
        } else {
            conn_id = AllocateConnectionIdLocked(state);
            if (conn_id < 0) {
                return ORBIS_NP_SIGNALING_ERROR_OUT_OF_MEMORY;
            }
            ConnectionInfo conn;
            conn.conn_id = conn_id;
            conn.ctx_id = ctx_id;
            conn.transport_id = transport_id;
            // A new record must not start as inactive: the lookup above treats that status as dead
            // and would discard the record on the next activation.
            conn.status = t.status == kStatusInactive ? kStatusPending : t.status;
            conn.npid = peer;
            conn.online_id = peer_online_id;
            conn.locally_activated = true;
            conn.created_us = NowUs();
            state.connections[conn_id] = conn;
        }
        // Needed for a new record, where it replaces a stale index entry; for a reused one it
        // stores the value already there.
        state.npid_to_conn[key] = conn_id;
        const ConnectionInfo& conn = state.connections.at(conn_id);
        if (queue) {
            LOG_DEBUG(Lib_NpSignaling,
                      "Signaling activation queued: ctx={} conn={} transport={} peer='{}' start_handshake={} state={} "
                      "status={}",
                      ctx_id, conn_id, transport_id, peer_text, !established, static_cast<s32>(t.state), conn.status);
            QueueActivationLocked(conn_id, peer_text, !established);
        } else {
            LOG_DEBUG(Lib_NpSignaling,
                      "Signaling activation reused: ctx={} conn={} transport={} peer='{}' state={} status={} "
                      "established={}",
                      ctx_id, conn_id, transport_id, peer_text, static_cast<s32>(t.state), conn.status, established);
        }
    }
    *out_conn_id = conn_id;
    // EstablishConnection is called without the mutex. Since the record may have been removed
    // after the first guard ended, it is looked up again, and a transport id still at 0 means
    // there is nothing left to establish.
    if (established) {
        s32 transport_id = 0;
        {
            SignalingMutexGuard guard(state);
            if (const auto it = state.connections.find(conn_id); it != state.connections.end()) {
                transport_id = it->second.transport_id;
            }
        }
        if (transport_id != 0) {
            EstablishConnection(transport_id, false);
        }
    }
    return 0;
}

// An unknown id does nothing. Otherwise the close message is collected under the mutex, sent after
// its release, and only then is the record closed locally.
void DeactivateSig1(s32 conn_id) {
    auto& state = GetSignalingState();
    Outbox out;
    bool existed = false;
    {
        SignalingMutexGuard guard(state);
        const auto it = state.connections.find(conn_id);
        if (it != state.connections.end()) {
            existed = true;
            const PeerTransport* t = GetTransportLocked(it->second.transport_id);
            // The peer is told only over an established transport, and not once the dead event has
            // fired for this connection.
            if (t != nullptr && t->state == ConnState::Established && !it->second.dead_fired) {
                SendControlCloseLocked(it->second, ControlReason::Deactivate, out);
            }
        }
    }
    SendOutbox(out);
    if (existed) {
        CloseConnectionAndDispatchDead(conn_id, kErrorTerminatedByMyself, kMatching2ErrorTerminatedByMyself);
    }
}

// Unlike DeactivateSig1, this does not look at the transport state before asking for a close
// message, and it runs the local close even when the id has no record.
void TerminateSig1(s32 conn_id) {
    auto& state = GetSignalingState();
    Outbox out;
    {
        SignalingMutexGuard guard(state);
        if (const auto it = state.connections.find(conn_id); it != state.connections.end()) {
            SendControlCloseLocked(it->second, ControlReason::Terminate, out);
        }
    }
    SendOutbox(out);
    CloseConnectionAndDispatchDead(conn_id, kErrorTerminatedByMyself, kMatching2ErrorTerminatedByMyself);
}

// Searches contexts in ascending order from 1 and stops at the first match, so a member cached in
// several rooms yields the first one met. On failure out is left untouched.
bool FindMatching2Member(u64 account_id, Matching2Member* out) {
    auto& handler = NpHandler::GetInstance();
    auto& contexts = handler.GetMatching2ContextManager();
    for (u16 ctx_id = 1; ctx_id <= NpMatching2::ContextManager::kMaxContexts; ++ctx_id) {
        if (contexts.Get(ctx_id) == nullptr) {
            continue;
        }
        // Taken anew for each context and dropped at the end of the iteration, so no two caches
        // are held at once.
        auto cache = handler.LockMatching2Cache(ctx_id);
        for (const auto& [room_id, room] : cache->rooms) {
            for (const auto& [member_id, member] : room.members) {
                // A member whose handle is empty is passed over even if the account matches, which
                // lets a later room supply a usable id.
                if (member.account_id == account_id && member.np_id.handle.data[0] != 0) {
                    if (out != nullptr) {
                        *out = Matching2Member{member.np_id, member.addr, member.port};
                    }
                    return true;
                }
            }
        }
    }
    return false;
}

// Goes through a local member so that out changes only on success; a null out turns the call into
// an existence check.
bool FindMatching2MemberNpId(u64 account_id, OrbisNpId* out) {
    Matching2Member member;
    if (!FindMatching2Member(account_id, &member)) {
        return false;
    }
    if (out != nullptr) {
        *out = member.npid;
    }
    return true;
}

} // namespace Libraries::Np::SignalingHandler
