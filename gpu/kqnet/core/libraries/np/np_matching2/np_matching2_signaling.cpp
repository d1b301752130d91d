/*
 * Keeps a context's signaling side in step with its room cache and answers the game's queries from
 * it. The cache is read through two maps: `rooms` holds the members of each room, and `peers`
 * holds the transport state (endpoint, round trip, status, dead flag) by member id alone, without
 * a room id. The helpers in the unnamed namespace take a cache the caller has already locked. When
 * a room's peers are lost, they are marked in the cache under the lock, their events are queued
 * once it is released, and the transports are stopped last.
 */
#include "core/libraries/np/np_matching2/np_matching2_signaling.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>
#include <vector>

#include "common/singleton.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/network/netctl.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_ipv4_text.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_signaling/np_signaling_packets.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "core/libraries/np/signaling_handler.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpMatching2 {

namespace {

namespace T = NpSignaling::Transport;

NpHandler& Handler() {
    return NpHandler::GetInstance();
}

NetUtil::NetUtilInternal& HostAddresses() {
    return *Common::Singleton<NetUtil::NetUtilInternal>::Instance();
}

// The peer's round trip, 0 without a peer.
u32 PeerPing(const Matching2ContextCache& cache, u16 member_id) {
    const auto it = cache.peers.find(member_id);
    return it != cache.peers.end() ? it->second.ping_us : 0;
}

// The endpoint known for a member: its transport's, else the one the server reported; false when
// neither is known.
bool MemberEndpoint(const Matching2ContextCache& cache, const MemberCache* member, u16 member_id,
                    OrbisNpMatching2SignalingConnectionInfoAddr& out) {
    // The transport's endpoint comes first because it is the one in use for the peer, while the
    // member record is only a fallback. The test is whether an entry exists, so `out` stays
    // untouched only when both are missing.
    if (const auto it = cache.peers.find(member_id); it != cache.peers.end()) {
        out.addr = it->second.addr;
        out.port = it->second.port;
        return true;
    }
    if (member != nullptr) {
        out.addr = member->addr;
        out.port = member->port;
        return true;
    }
    return false;
}

} // namespace

// Each gate returns false before anything is sent: matchmaking off, context not started, no online
// id, no transport, or no server endpoint. Only a send result below zero turns a ping that passed
// them all into false.
bool SendMatching2StunPing(const ContextObject& ctx) {
    if (!T::Matching2Enabled()) {
        return false;
    }
    bool started = false;
    // The started flag is read inside the manager's call, not straight from `ctx`. Comparing
    // addresses also rejects a `ctx` that is no longer the object held under its id. If the lambda
    // is not run, `started` stays false and no ping goes out.
    Handler().GetMatching2ContextManager().Modify(ctx.ctx_id, [&](ContextObject& current) {
        started = &current == &ctx && current.started;
    });
    // The order matters: `EnsureTransport` is reached only for a started context with an online
    // id, so a context that cannot ping does not bring the transport up.
    if (!started || ctx.online_id.data[0] == 0 || !T::EnsureTransport()) {
        return false;
    }
    const u32 server = T::MmServerAddr();
    const u16 port = T::MmServerUdpPort();
    if (server == 0 || port == 0) {
        return false;
    }
    NpSignaling::StunPing ping;
    // Copies the fixed width of the packet's field, not a C string, so the bytes after a shorter
    // id go along too.
    std::memcpy(ping.online_id.data(), ctx.online_id.data, ping.online_id.size());
    ping.local_ip = T::AdvertisedAddr();
    const auto bytes = NpSignaling::EncodeStunPing(ping);
    // Noted before the send, so an attempt that fails is noted as well.
    SignalingHandler::NoteStunPingSent();
    // The port is already in network byte order and is passed as it is; `ntohs` below serves only
    // the log line.
    const int rc = T::SignalingSendTo(bytes.data(), static_cast<u32>(bytes.size()), server, port);
    LOG_DEBUG(Lib_NpMatching2, "Matching2 STUN ping: ctx={} online_id='{}' server={:#x}:{} local_ip={:#x} rc={}",
              ctx.ctx_id, NpSignaling::OnlineIdToString(ctx.online_id), server, ntohs(port), ping.local_ip, rc);
    return rc >= 0;
}

// `ctx` must be owned by a shared pointer, because `shared_from_this` throws otherwise. The
// callback is not called here: the event is only scheduled, due at once, and may be handled after
// this returns.
void QueueMatching2SignalingEvent(ContextObject& ctx, u64 room_id, u16 member_id, OrbisNpMatching2Event event,
                                  s32 error_code) {
    // Used only for the null test; none of the fields set below carries the callback.
    const ContextCallbacks callbacks = Handler().GetMatching2ContextManager().Callbacks(ctx);
    if (callbacks.signaling_callback == nullptr) {
        LOG_ERROR(Lib_NpMatching2, "Event skipped: ctx={} room={} member={} event={:#x} no callback", ctx.ctx_id,
                  room_id, member_id, event);
        return;
    }
    PendingEvent pending;
    pending.type = PendingEvent::Type::SIGNALING_CB;
    pending.ctx_id = ctx.ctx_id;
    // Holds a share of the context so that it outlives the wait in the queue, even if its other
    // owners let go first.
    pending.context_owner = ctx.shared_from_this();
    pending.fire_at = std::chrono::steady_clock::now();
    pending.room_id = room_id;
    pending.member_id = member_id;
    pending.sig_event = event;
    pending.error_code = error_code;
    ScheduleEvent(std::move(pending));
}

// Works in two phases: collect the members and mark their peers under the cache lock, then queue
// and log without it. A room that is not cached ends the call early, so no event is queued and
// `StopMatching2` is not called either.
void QueueMatching2DeadForRoomPeers(ContextObject& ctx, u64 room_id, s32 error_code) {
    std::vector<u16> members;
    {
        auto cache = Handler().LockMatching2Cache(ctx.ctx_id);
        const auto room = cache->rooms.find(room_id);
        if (room == cache->rooms.end()) {
            return;
        }
        for (const auto& [member_id, member] : room->second.members) {
            // Member id 0 and the own member are not remote peers, so neither gets an event.
            if (member_id == 0 || member_id == ctx.my_member_id) {
                continue;
            }
            if (const auto peer = cache->peers.find(member_id); peer != cache->peers.end()) {
                peer->second.status = 0;
                // Already reported dead when its transport closed.
                if (std::exchange(peer->second.sent_dead, true)) {
                    continue;
                }
            }
            members.push_back(member_id);
        }
    }
    for (const u16 member : members) {
        QueueMatching2SignalingEvent(ctx, room_id, member, ORBIS_NP_MATCHING2_SIGNALING_EVENT_DEAD, error_code);
        LOG_INFO(Lib_NpMatching2, "Matching2 signaling dead: ctx={} room={} member={} reason={:#x}", ctx.ctx_id,
                 room_id, member, static_cast<u32>(error_code));
    }
    // Comes after the events are queued and outside the block that held the cache lock.
    SignalingHandler::StopMatching2(ctx, room_id, error_code);
}

// Takes no context or room, so the call acts on the runtime as a whole.
void StartMatching2SignalingRuntime() {
    SignalingHandler::Start();
}

void StopMatching2SignalingRuntime() {
    SignalingHandler::Stop();
}

u32 GetRoomPingUs(const ContextObject& ctx, u64 room_id) {
    auto cache = Handler().LockMatching2Cache(ctx.ctx_id);
    const auto room = cache->rooms.find(room_id);
    if (room == cache->rooms.end()) {
        return 0;
    }
    // The sum is 64 bits wide because two large 32-bit round trips could already overflow a `u32`.
    u64 sum = 0;
    u32 count = 0;
    for (const auto& [member_id, member] : room->second.members) {
        if (member_id == ctx.my_member_id) {
            continue;
        }
        const u32 ping = PeerPing(*cache, member_id);
        sum += ping;
        // A zero means no measurement and must not pull the mean down. Round trips of 20000, 0 and
        // 40000 give a sum of 60000 and a count of 2, so the result is 30000, not 20000.
        count += ping != 0 ? 1 : 0;
    }
    return count == 0 ? 0 : static_cast<u32>(sum / count);
}

// The payload owns the response, and both `request_data` and the returned pointer refer into it,
// so they are valid only as long as the payload keeps it.
OrbisNpMatching2SignalingGetPingInfoResponse* BuildSignalingGetPingInfoPayload(ContextObject& ctx,
                                                                                CallbackPayload& payload, u64 room_id) {
    payload.Reset();
    auto cache = Handler().LockMatching2Cache(ctx.ctx_id);
    payload.ping_info_response = std::make_unique<OrbisNpMatching2SignalingGetPingInfoResponse>();
    auto& response = *payload.ping_info_response;
    std::memset(&response, 0, sizeof(response));
    if (const auto room = cache->rooms.find(room_id); room != cache->rooms.end()) {
        response.serverId = room->second.server_id;
        response.worldId = room->second.world_id;
        response.roomId = room->second.room_id;
    } else {
        // Without a cached room, the answer echoes the requested id with the context's own server
        // and world, and the round trip is 0.
        response.serverId = ctx.server_id;
        response.worldId = ctx.world_id;
        response.roomId = room_id;
    }
    response.rtt = GetRoomPingUs(ctx, room_id);
    payload.request_data = &response;
    return &response;
}

// The room is looked up before the type is judged. Type 9 therefore fails for a cached room, but
// for an uncached one it returns 0 with a cleared record. A member that is not in the room is no
// error either: the call still returns 0.
s32 FillMatching2ConnectionInfo(const ContextObject& ctx, u64 room_id, u16 member_id, u32 type, void* info,
                                bool a_variant) {
    if (info == nullptr) {
        LOG_ERROR(Lib_NpMatching2, "connInfo null");
        return kMatching2ErrorInvalidArgument;
    }
    const std::size_t size =
        a_variant ? sizeof(OrbisNpMatching2SignalingConnectionInfoA) : sizeof(OrbisNpMatching2SignalingConnectionInfo);
    auto cache = Handler().LockMatching2Cache(ctx.ctx_id);
    const auto room = cache->rooms.find(room_id);
    if (room == cache->rooms.end()) {
        // The whole record, in both forms: the game reads what it asked for from a cleared one.
        LOG_INFO(Lib_NpMatching2, "room={} not cached for connection info", room_id);
        std::memset(info, 0, size);
        return 0;
    }
    const auto member_it = room->second.members.find(member_id);
    const MemberCache* member = member_it != room->second.members.end() ? &member_it->second : nullptr;
    const u32 ping = PeerPing(*cache, member_id);
    const auto kind = static_cast<ConnectionInfoType>(type);
    if (!a_variant) {
        auto& out = *static_cast<OrbisNpMatching2SignalingConnectionInfo*>(info);
        std::memset(&out, 0, sizeof(out));
        switch (kind) {
        case ConnectionInfoType::Rtt:
            out.rtt = ping;
            break;
        case ConnectionInfoType::Bandwidth:
            // Neither bandwidth nor packet loss is measured here; both succeed with the value 0.
            out.bandwidth = 0;
            break;
        case ConnectionInfoType::NpId:
        // The plain union has no account-based address, so types 3 and 7 both answer with the
        // member's `npId`. The A form answers only type 7 and refuses type 3.
        case ConnectionInfoType::PeerAddressA:
            if (member != nullptr) {
                out.npId = member->np_id;
            }
            break;
        case ConnectionInfoType::PeerAddress: {
            OrbisNpMatching2SignalingConnectionInfoAddr addr{};
            if (MemberEndpoint(*cache, member, member_id, addr)) {
                out.address.addr = addr.addr;
                out.address.port = addr.port;
            }
            break;
        }
        case ConnectionInfoType::MappedAddress:
            FillMappedAddr(out.address);
            break;
        case ConnectionInfoType::PacketLoss:
            out.packetLoss = 0;
            break;
        default:
            LOG_WARNING(Lib_NpMatching2, "unsupported connection info type={}", type);
            return kMatching2SignalingErrorInvalidArgument;
        }
    } else {
        auto& out = *static_cast<OrbisNpMatching2SignalingConnectionInfoA*>(info);
        std::memset(&out, 0, 4);
        switch (kind) {
        case ConnectionInfoType::Rtt:
            out.rtt = ping;
            break;
        case ConnectionInfoType::Bandwidth:
        case ConnectionInfoType::PacketLoss:
            break;
        case ConnectionInfoType::PeerAddress: {
            OrbisNpMatching2SignalingConnectionInfoAddr addr{};
            if (MemberEndpoint(*cache, member, member_id, addr)) {
                out.address.addr = addr.addr;
                out.address.port = addr.port;
            }
            break;
        }
        case ConnectionInfoType::MappedAddress:
            FillMappedAddr(out.address);
            break;
        case ConnectionInfoType::PeerAddressA:
            if (member != nullptr) {
                out.peerAddrA.accountId = member->account_id;
                out.peerAddrA.platform = member->platform;
            }
            break;
        default:
            LOG_WARNING(Lib_NpMatching2, "unsupported connection info A type={}", type);
            return kMatching2SignalingErrorInvalidArgument;
        }
    }
    LOG_INFO(Lib_NpMatching2, "connection info{}: ctx={} room={} member={} type={} rtt={}", a_variant ? "A" : "",
             ctx.ctx_id, room_id, member_id, type, ping);
    return 0;
}

// An external address of 0 means none is known, and the advertised one stands in. The port is the
// configured one converted to network byte order, not one observed from outside.
void FillMappedAddr(OrbisNpMatching2SignalingConnectionInfoAddr& out) {
    const u32 external = HostAddresses().GetExternalIp();
    out.addr = external != 0 ? external : T::AdvertisedAddr();
    out.port = htons(T::ConfiguredPort());
}

s32 FillMatching2LocalNetInfo(void* info) {
    auto* out = static_cast<Matching2LocalNetInfo*>(info);
    // The caller must set `size` to 24 before the call; it is checked before any field is written.
    if (out == nullptr || out->size != sizeof(Matching2LocalNetInfo)) {
        LOG_ERROR(Lib_NpMatching2, "bad net info (size {})", out != nullptr ? out->size : 0);
        return kMatching2ErrorInvalidArgument;
    }
    auto& host = HostAddresses();
    // The host address is looked up on demand, only while none is stored.
    if (host.GetIp().empty()) {
        host.RetrieveIp();
    }
    u32 local = ParseIpv4Nbo(host.GetIp());
    // An address that is missing or does not parse gives 0, and loopback then keeps `localAddr`
    // from being zero.
    if (local == 0) {
        local = ParseIpv4Nbo("127.0.0.1");
    }
    u32 mapped = 0;
    s32 nat = 0;
    Libraries::NetCtl::OrbisNetCtlNatInfo nat_info{};
    nat_info.size = sizeof(nat_info);
    if (Libraries::NetCtl::sceNetCtlGetNatInfo(&nat_info) == 0) {
        mapped = nat_info.mapped_addr;
        nat = nat_info.nat_type;
    }
    // The mapped address falls back from the NAT information to the external address and then to
    // the local one. `natStatus` is kept apart from this: it holds the reported type even when the
    // NAT call succeeded with address 0, and stays 0 when the call failed.
    if (mapped == 0) {
        const u32 external = host.GetExternalIp();
        mapped = external != 0 ? external : local;
    }
    out->localAddr = local;
    out->mappedAddr = mapped;
    out->natStatus = nat;
    out->reserved = 0;
    LOG_INFO(Lib_NpMatching2, "localAddr={:#x} mappedAddr={:#x} natStatus={}", local, mapped, nat);
    return 0;
}

} // namespace Libraries::Np::NpMatching2
