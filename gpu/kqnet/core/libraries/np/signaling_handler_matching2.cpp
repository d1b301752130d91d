// Matchmaking's peer synchronisation: the peer transports of a context's room members, mirrored into
// the room cache's `PeerInfo` records, with the matchmaking ESTABLISHED and DEAD events.
#include <arpa/inet.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_signaling.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "core/libraries/np/signaling_handler.h"
#include "shim/common/log.h"

namespace Libraries::Np::SignalingHandler {

namespace {

using NpMatching2::ContextObject;
using NpMatching2::MemberCache;
using NpMatching2::RoomCache;
using NpSignaling::GetSignalingState;
using NpSignaling::NowUs;
using NpSignaling::SignalingMutexGuard;
namespace T = NpSignaling::Transport;

// Counted from the first sync pass that sees the transport active. A peer first seen active at
// 10,000,000 us can be reported from 11,000,000 us on.
constexpr s64 kEstablishedAfterUs = 1'000'000;

NpHandler& Handler() {
    return NpHandler::GetInstance();
}

NpMatching2::ContextManager& Contexts() {
    return Handler().GetMatching2ContextManager();
}

// A context without a signaling callback opens no transports and is left out of the mirroring. The
// DEAD path does not ask this.
bool HasSignalingCallback(const ContextObject& ctx) {
    return Contexts().Callbacks(ctx).signaling_callback != nullptr;
}

// In a STAR room with main member 3, members 1 and 2 do not connect to each other, but each
// connects to 3. While the main member is still 0, a STAR room is treated like a mesh.
bool ShouldConnectToPeer(const RoomCache& room, u16 my_member_id, u16 member_id) {
    if (room.signaling_type == ORBIS_NP_MATCHING2_SIGNALING_TYPE_NONE) {
        return false;
    }
    return room.signaling_type != ORBIS_NP_MATCHING2_SIGNALING_TYPE_STAR || room.signaling_main_member == 0 ||
           room.signaling_main_member == my_member_id || room.signaling_main_member == member_id;
}

// The first room (room-id order) holding the member, or null.
const RoomCache* FirstRoomOf(const NpMatching2::Matching2ContextCache& cache, u16 member_id) {
    // Peer records are keyed by member id across the whole context, so a member present in two
    // rooms gets its events for the lower room id only.
    for (const auto& [room_id, room] : cache.rooms) {
        if (room.members.contains(member_id)) {
            return &room;
        }
    }
    return nullptr;
}

// A copy of what connecting needs, so the cache lock can be dropped before the signaling mutex is
// taken. Taking them in the opposite nesting would break the lock order.
struct Target {
    u16 member_id = 0;
    OrbisNpId np_id{};
    u32 addr = 0;
    u16 port = 0;
};

// Holds a reference to the context, which keeps it alive between collecting the event under the
// locks and queueing it after they are released.
struct RoomEvent {
    std::shared_ptr<ContextObject> ctx;
    u64 room_id = 0;
    u16 member_id = 0;
};

// The members of `ctx`'s rooms it should talk to, in room then member order.
std::vector<Target> CollectTargets(const ContextObject& ctx, std::string_view only_peer = {}) {
    // A member found in two rooms is listed twice; the callers cope with the repeat.
    std::vector<Target> targets;
    auto cache = Handler().LockMatching2Cache(ctx.ctx_id);
    for (const auto& [room_id, room] : cache->rooms) {
        for (const auto& [member_id, member] : room.members) {
            if (member_id == 0 || member_id == ctx.my_member_id ||
                !ShouldConnectToPeer(room, ctx.my_member_id, member_id)) {
                continue;
            }
            // An empty filter selects everyone, so a caller that means one peer must not pass an
            // empty name.
            if (!only_peer.empty() && !NpSignaling::OnlineIdEqualsString(member.np_id.handle, only_peer)) {
                continue;
            }
            targets.push_back({member_id, member.np_id, member.addr, member.port});
        }
    }
    return targets;
}

// Opens (or finds) the member's transport and records it as the member's peer; the transport id
// joins `handshakes` unless it is established already.
void ConnectTarget(ContextObject& ctx, const Target& target, u32 addr, u16 port, std::vector<s32>& handshakes) {
    s32 id = 0;
    s32 status = kStatusInactive;
    {
        // This scope releases the signaling mutex before the cache lock is taken below, so the two
        // are held one after the other here.
        SignalingMutexGuard guard(GetSignalingState());
        id = EnsureTransportLocked(ctx.online_id, target.np_id.handle, target.np_id, addr, port);
        // With no transport id free, the member's peer record is left untouched.
        if (id < 0) {
            return;
        }
        PeerTransport& t = *GetTransportLocked(id);
        // Only a transport still waiting for an offer is turned into an initiator. One already
        // further along, perhaps started for another room or a libSceNpSignaling connection, keeps
        // its progress.
        if (t.state == ConnState::WaitOffer) {
            t.status = kStatusPending;
            t.state = ConnState::SendingOffer;
        }
        status = t.status;
        if (t.state != ConnState::Established) {
            handshakes.push_back(id);
        }
    }
    auto cache = Handler().LockMatching2Cache(ctx.ctx_id);
    NpMatching2::PeerInfo& peer = cache->peers[target.member_id];
    peer.conn_id = id;
    peer.member_id = target.member_id;
    peer.addr = addr;
    peer.port = port;
    peer.online_id = target.np_id.handle;
    // Anything short of active is recorded as pending (1); the next sync pass writes the
    // transport's actual status.
    peer.status = status == kStatusActive ? 2 : 1;
    // Rearms the DEAD notice for the new connection. If it stayed set,
    // `QueueMatching2DeadForTransport` would take the later close as already reported.
    peer.sent_dead = false;
}

// A member with no endpoint yet is resolved on the activation thread, once per context and peer.
void QueueResolution(u16 ctx_id, const std::string& peer) {
    auto& state = GetSignalingState();
    SignalingMutexGuard guard(state);
    // The key is the context and the peer together, so two contexts waiting for the same peer each
    // keep their own entry.
    for (const NpSignaling::PendingActivation& entry : state.pending_activations) {
        if (entry.matching2_ctx_id == ctx_id && entry.peer_online_id == peer) {
            return;
        }
    }
    NpSignaling::PendingActivation entry;
    entry.peer_online_id = peer;
    entry.matching2_ctx_id = ctx_id;
    state.pending_activations.push_back(std::move(entry));
    state.activation_cv.notify_one();
}

// Runs with no lock held, because each start takes the signaling mutex itself. The set drops
// repeated ids, which occur when one peer sits in two rooms, so each transport is started once per
// call.
void StartHandshakes(const std::vector<s32>& handshakes) {
    std::set<s32> started;
    for (const s32 id : handshakes) {
        if (started.insert(id).second) {
            StartTransportHandshakeInitiator(id);
        }
    }
}

} // namespace

void StartMatching2(ContextObject& ctx) {
    if (!HasSignalingCallback(ctx) || !T::EnsureTransport()) {
        return;
    }
    std::vector<s32> handshakes;
    for (const Target& target : CollectTargets(ctx)) {
        // An endpoint needs both parts; an address without a port goes to resolution as well.
        if (target.addr != 0 && target.port != 0) {
            ConnectTarget(ctx, target, target.addr, target.port, handshakes);
            continue;
        }
        const std::string peer = NpSignaling::OnlineIdToString(target.np_id.handle);
        if (!peer.empty()) {
            QueueResolution(ctx.ctx_id, peer);
        }
    }
    // Replaces the endpoint `ConnectTarget` wrote with the transport's own, which differs when an
    // existing transport kept an earlier one. For a transport that is active already, it also
    // starts the one-second wait.
    SyncMatching2Peers();
    StartHandshakes(handshakes);
}

bool Matching2PeerWanted(u16 ctx_id, std::string_view peer) {
    const auto ctx = Contexts().Get(ctx_id);
    if (ctx == nullptr || !HasSignalingCallback(*ctx)) {
        return false;
    }
    // Collected before the lock below, because `CollectTargets` takes the same cache lock itself.
    const std::vector<Target> targets = CollectTargets(*ctx, peer);
    auto cache = Handler().LockMatching2Cache(ctx_id);
    for (const Target& target : targets) {
        // Looks the record up with `find`, so that asking creates no empty peer record. A
        // `conn_id` of 0 means no transport, as ids start at 1.
        const auto it = cache->peers.find(target.member_id);
        if (it == cache->peers.end() || it->second.conn_id == 0) {
            return true;
        }
    }
    return false;
}

void ConnectMatching2Peer(u16 ctx_id, std::string_view peer, u32 addr, u16 port) {
    const auto ctx = Contexts().Get(ctx_id);
    // An empty name would pass the filter for every member and tie them all to this one endpoint.
    if (ctx == nullptr || !HasSignalingCallback(*ctx) || peer.empty()) {
        return;
    }
    std::vector<s32> handshakes;
    for (const Target& target : CollectTargets(*ctx, peer)) {
        ConnectTarget(*ctx, target, addr, port, handshakes);
    }
    SyncMatching2Peers();
    StartHandshakes(handshakes);
}

// Works in three steps: copy the transport states under the signaling mutex and each cache lock,
// write them into the peer records under the cache lock alone, then queue the events with neither
// held.
void SyncMatching2Peers() {
    struct Snapshot {
        u16 ctx_id = 0;
        u64 room_id = 0;
        u16 member_id = 0;
        s32 transport_id = 0;
        s32 status = 0;
        u32 addr = 0;
        u16 port = 0;
        u32 rtt = 0;
    };
    std::vector<Snapshot> entries;
    {
        // Taken before any cache lock, as the lock order demands, and held across all contexts so
        // the copies belong to one moment.
        SignalingMutexGuard guard(GetSignalingState());
        for (u16 ctx_id = 1; ctx_id <= NpMatching2::ContextManager::kMaxContexts; ++ctx_id) {
            const auto ctx = Contexts().Get(ctx_id);
            if (ctx == nullptr || !HasSignalingCallback(*ctx)) {
                continue;
            }
            auto cache = Handler().LockMatching2Cache(ctx_id);
            for (const auto& [member_id, peer] : cache->peers) {
                // A record whose transport is gone is skipped and keeps its last values; the DEAD
                // path is what resets it.
                const PeerTransport* t = GetTransportLocked(peer.conn_id);
                if (t == nullptr) {
                    continue;
                }
                const RoomCache* room = FirstRoomOf(*cache, member_id);
                if (room == nullptr || room->room_id == 0) {
                    continue;
                }
                entries.push_back({ctx_id, room->room_id, member_id, t->transport_id, t->status, t->addr, t->port,
                                   NpSignaling::AverageProbeRtt(t->probe_rtt_samples)});
            }
        }
    }
    std::vector<RoomEvent> established;
    for (const Snapshot& entry : entries) {
        // Fetched again because the locks were released after the copy, and the context may have
        // ended or lost its callback since.
        const auto ctx = Contexts().Get(entry.ctx_id);
        if (ctx == nullptr || !HasSignalingCallback(*ctx)) {
            continue;
        }
        auto cache = Handler().LockMatching2Cache(entry.ctx_id);
        NpMatching2::PeerInfo& peer = cache->peers[entry.member_id];
        peer.conn_id = entry.transport_id;
        peer.member_id = entry.member_id;
        peer.addr = entry.addr;
        peer.port = entry.port;
        peer.ping_us = entry.rtt;
        peer.status = entry.status == kStatusActive ? 2 : entry.status == kStatusPending ? 1 : 0;
        if (entry.status != kStatusActive) {
            // Losing the active state restarts the wait, so the second must pass without a sync
            // pass seeing another status. `sent_established` stays set, so returning to active
            // without a DEAD in between brings no second event.
            peer.active_since_us = 0;
            continue;
        }
        if (peer.sent_established) {
            continue;
        }
        const s64 now = NowUs();
        if (peer.active_since_us == 0) {
            peer.active_since_us = now;
        }
        // Until the wait is over the record reads pending, even though the transport is active.
        // First seen at 10,000,000 us, a pass at 10,995,000 has waited 995,000 and writes 1; a
        // pass at 11,000,000 leaves 2 and reports the peer.
        if (now - peer.active_since_us < kEstablishedAfterUs) {
            peer.status = 1;
            continue;
        }
        // Set under the cache lock, before the event is queued, so a later pass cannot report the
        // peer again.
        peer.sent_established = true;
        established.push_back({ctx, entry.room_id, entry.member_id});
        LOG_INFO(Lib_NpMatching2, "Matching2 signaling established: ctx={} room={} member={} addr={:#x}:{}",
                 entry.ctx_id, entry.room_id, entry.member_id, entry.addr, ntohs(entry.port));
    }
    // Queued after the cache locks: the queueing reads the context table, which comes first.
    for (const RoomEvent& event : established) {
        NpMatching2::QueueMatching2SignalingEvent(*event.ctx, event.room_id, event.member_id,
                                                  ORBIS_NP_MATCHING2_SIGNALING_EVENT_ESTABLISHED, 0);
    }
}

// Searches every context, because a transport belongs to a peer's online id and can serve members
// in several of them.
void QueueMatching2DeadForTransport(s32 transport_id, s32 error_code) {
    std::vector<RoomEvent> dead;
    for (u16 ctx_id = 1; ctx_id <= NpMatching2::ContextManager::kMaxContexts; ++ctx_id) {
        const auto ctx = Contexts().Get(ctx_id);
        if (ctx == nullptr) {
            continue;
        }
        auto cache = Handler().LockMatching2Cache(ctx_id);
        for (auto& [member_id, peer] : cache->peers) {
            if (peer.conn_id != transport_id) {
                continue;
            }
            // Reset even when the notice itself is suppressed below, so a reconnected peer waits
            // its second again and gets a new ESTABLISHED.
            peer.status = 0;
            peer.sent_established = false;
            peer.active_since_us = 0;
            // A room leave reports its peers dead before it closes their transports.
            if (std::exchange(peer.sent_dead, true)) {
                continue;
            }
            const RoomCache* room = FirstRoomOf(*cache, member_id);
            // An event has to name a room, so a member no longer in any room is marked dead
            // without one.
            if (room != nullptr && room->room_id != 0) {
                dead.push_back({ctx, room->room_id, member_id});
            }
        }
    }
    for (const RoomEvent& event : dead) {
        NpMatching2::QueueMatching2SignalingEvent(*event.ctx, event.room_id, event.member_id,
                                                  ORBIS_NP_MATCHING2_SIGNALING_EVENT_DEAD, error_code);
    }
}

// Copies the transport ids out under the cache lock and closes them after releasing it, since
// closing takes the signaling mutex, which must come before a cache lock. An unknown room is a
// no-op.
void StopMatching2(ContextObject& ctx, u64 room_id, s32 error_code) {
    std::vector<s32> transports;
    {
        auto cache = Handler().LockMatching2Cache(ctx.ctx_id);
        const auto room = cache->rooms.find(room_id);
        if (room == cache->rooms.end()) {
            return;
        }
        for (const auto& [member_id, member] : room->second.members) {
            const auto peer = cache->peers.find(member_id);
            if (peer != cache->peers.end() && peer->second.conn_id != 0) {
                transports.push_back(peer->second.conn_id);
            }
        }
    }
    for (const s32 id : transports) {
        bool shared = false;
        {
            SignalingMutexGuard guard(GetSignalingState());
            // A transport that a live libSceNpSignaling connection still uses stays open. The
            // guard ends before the close, which takes the mutex itself.
            shared = HasSig1ConnectionForTransportLocked(id);
        }
        if (!shared) {
            CloseTransportAndDispatchDead(id, error_code, error_code);
        }
    }
}

void StopMatching2(ContextObject& ctx, s32 error_code) {
    std::vector<u64> rooms;
    {
        // The ids are copied because the per-room overload takes this same lock. A room that
        // disappears in the meantime is simply skipped there.
        auto cache = Handler().LockMatching2Cache(ctx.ctx_id);
        for (const auto& [room_id, room] : cache->rooms) {
            rooms.push_back(room_id);
        }
    }
    for (const u64 room_id : rooms) {
        StopMatching2(ctx, room_id, error_code);
    }
}

} // namespace Libraries::Np::SignalingHandler
