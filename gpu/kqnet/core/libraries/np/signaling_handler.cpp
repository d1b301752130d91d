/*
 * Sets up and keeps alive signaling links between peers. A runtime thread runs rounds that receive
 * packets, resend, time out, ping and publish, while a second thread resolves peers for pending
 * activations. Packets pass from Drain through ProcessSignalingPacket to a handler for their kind,
 * which changes the shared state under the signaling mutex; functions ending in Locked expect that
 * mutex held. Packets to send collect in an Outbox, and they and the connection events go out
 * after the mutex is released. AddContextRef starts both threads, and releasing the last reference
 * stops them.
 */
#include "core/libraries/np/signaling_handler.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/singleton.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_signaling/np_signaling_dispatch.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "core/net/p2p_peer_rule.h"
#include "shim/common/log.h"

namespace Libraries::Np::SignalingHandler {

using namespace NpSignaling;
namespace T = NpSignaling::Transport;

namespace {

// Counts dropped packets by reason. The fields are atomic because GetDropCounts and
// ResetDropCounts take no lock; a new counter has to be added to both of those by hand.
struct Counters {
    std::atomic<u64> unknown_sender{0};
    std::atomic<u64> forged_check_ack{0};
    std::atomic<u64> endpoint_unconfirmed{0};
    std::atomic<u64> stun_echo_refused{0};
    std::atomic<u64> echo_pong_refused{0};
    std::atomic<u64> activation_no_context{0};
    std::atomic<u64> activation_capped{0};
    std::atomic<u64> activation_rate_limited{0};
};
Counters g_drops;

void Count(std::atomic<u64>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<SleepFn> g_sleep{nullptr};
// 0 means no STUN ping has gone out yet, and HandleStunEcho then refuses echoes.
std::atomic<s64> g_last_stun_ping_us{0};

// Start and Stop run one at a time, joins included, so a Start never races a Stop's threads.
std::mutex g_lifecycle_mutex;

// Per source address: creations left and when the bucket was last refilled. Runtime thread only
// (control packets are received there), under the signaling mutex.
struct RequestBucket {
    // A fraction, so that part of a refill interval is kept between requests instead of being
    // rounded away.
    double tokens = kRequestBurst;
    s64 updated_us = 0;
};
std::unordered_map<u32, RequestBucket> g_request_buckets;
constexpr std::size_t kMaxRequestBuckets = 4096;

NpSignalingState& State() {
    return GetSignalingState();
}

void Pause(std::chrono::microseconds duration) {
    if (const SleepFn sleep = g_sleep.load(std::memory_order_acquire)) {
        sleep(duration);
        return;
    }
    std::this_thread::sleep_for(duration);
}

u32 ExternalIp() {
    return Common::Singleton<NetUtil::NetUtilInternal>::Instance()->GetExternalIp();
}

PacketOnlineId ToPacketId(const OrbisNpOnlineId& id) {
    PacketOnlineId out{};
    std::memcpy(out.data(), id.data, out.size());
    return out;
}

OrbisNpOnlineId FromPacketId(const PacketOnlineId& id) {
    OrbisNpOnlineId out{};
    std::memcpy(out.data, id.data(), sizeof(out.data));
    return out;
}

u64 RandomSecret() {
    u64 secret = 0;
    if (::getrandom(&secret, sizeof(secret), 0) != static_cast<ssize_t>(sizeof(secret))) {
        secret = static_cast<u64>(NowUs()) * 0x9E3779B97F4A7C15ull;
    }
    return secret;
}

const char* KindName(HandshakeKind kind) {
    switch (kind) {
    case HandshakeKind::Offer:
        return "Offer";
    case HandshakeKind::Accept:
        return "Accept";
    case HandshakeKind::Check:
        return "Check";
    case HandshakeKind::CheckAck:
        return "CheckAck";
    }
    return "?";
}

// Copies the bytes, so the packet outlives the caller's encode buffer while it waits in an Outbox.
// `control` picks the channel in SendOutbox.
template <std::size_t N>
OutPacket Packet(bool control, const std::array<u8, N>& bytes, u32 addr, u16 port) {
    return OutPacket{control, std::vector<u8>(bytes.begin(), bytes.end()), addr, port};
}

// Zero in either field means the endpoint is not known yet. The port is kept in network byte
// order, hence the ntohs in the log calls.
bool HasEndpoint(const PeerTransport& t) {
    return t.addr != 0 && t.port != 0;
}

void SetStatus(PeerTransport& t, s32 status, ConnState state) {
    t.status = status;
    t.state = state;
}

void AddSample(PeerTransport& t, s32 sample) {
    // A ring of six. The stored index runs from 1 to 6 once used: with 5 the sample lands in slot
    // 5 and 6 is stored, and the next call maps 6 to slot 0 and stores 1.
    const u32 slot = t.probe_sample_write_index % 6;
    t.probe_rtt_samples[slot] = sample;
    t.probe_sample_write_index = slot + 1;
}

// A Check's nonce for this transport, made at `now`.
u64 MakeNonce(const PeerTransport& t, s64 now) {
    // XOR is its own inverse, so NonceSendTime gets the time back and no list of sent Checks is
    // needed. Time 0x3E8 with secret 0xF0 gives 0x318, and 0x318 ^ 0xF0 is 0x3E8 again.
    return static_cast<u64>(now) ^ t.nonce_secret;
}

// When the Check that `nonce` answers was sent, or -1 when this side never made it: the decoded
// time must lie between the transport's creation and now.
s64 NonceSendTime(const PeerTransport& t, u64 nonce, s64 now) {
    // A nonce made up elsewhere decodes to an arbitrary number that is unlikely to fall in the
    // range. With creation at 500 and now at 2000, a decoded 1000 is accepted, while 300 or 9000
    // gives -1.
    const s64 sent = static_cast<s64>(nonce ^ t.nonce_secret);
    return sent >= t.created_us && sent <= now ? sent : -1;
}

// Sends a Check to an endpoint a packet nominated, at most one each resend interval per
// transport (a stranger switching sources gets no more): a CheckAck from there confirms it.
void NominateLocked(PeerTransport& t, u32 addr, u16 port, s64 now, Outbox& out) {
    if (addr == 0 || port == 0 || (t.addr == addr && t.port == port)) {
        return;
    }
    // Replaced even when the Check below is held back. HandleHandshakePacket compares the source
    // of a CheckAck with this latest candidate, so an answer from an earlier one counts as a
    // stranger's.
    t.candidate_addr = addr;
    t.candidate_port = port;
    if (t.candidate_check_us != 0 && now - t.candidate_check_us < kHandshakeResendUs) {
        return;
    }
    t.candidate_check_us = now;
    SignalingHandshake check = MakeHandshakeLocked(t, HandshakeKind::Check);
    check.nonce = MakeNonce(t, now);
    // Queued directly and not through SendHandshakeLocked, so a probe to an unproven address
    // neither uses up the handshake budget nor starts the handshake timeout.
    out.push_back(Packet(false, EncodeHandshake(check), addr, port));
}

// An accepted packet feeds two limits: the silence timeout in StepPendingConnections and the
// handshake budget in SendHandshakeLocked.
void HeardFromPeerLocked(PeerTransport& t, s64 now) {
    t.last_peer_rx_us = now;
    t.unanswered_handshakes = 0;
}

// Whether a datagram naming the transport's peer counts as the peer's. A transport without an
// endpoint takes the datagram's source when `may_teach` (handshakes and activation requests
// introduce a peer; other controls do not). From the endpoint the peer is heard, and a mapped
// address it reports elsewhere is nominated; from anywhere else the datagram counts for nothing
// and only its source is nominated.
bool FromPeerLocked(PeerTransport& t, u32 from_addr, u16 from_port, u32 mapped, bool may_teach, s64 now,
                    Outbox& out) {
    // Once taught, the source equals the endpoint, so the test below lets this same first packet
    // count. The endpoint stays unconfirmed until a CheckAck with our nonce comes back.
    if (may_teach && !HasEndpoint(t) && from_addr != 0 && from_port != 0) {
        t.addr = from_addr;
        t.port = from_port;
        t.endpoint_confirmed = false;
    }
    if (SourceOfLocked(t, from_addr, from_port) != PacketSource::Endpoint) {
        Count(g_drops.endpoint_unconfirmed);
        NominateLocked(t, from_addr, from_port, now, out);
        return false;
    }
    HeardFromPeerLocked(t, now);
    // The outside address a peer reports may differ from the one its packets arrive from. It is
    // only probed, using the port seen here, and can replace the endpoint only through a CheckAck.
    if (mapped != 0 && mapped != t.addr) {
        NominateLocked(t, mapped, from_port, now, out);
    }
    return true;
}

// Token bucket per source address: one token for each transport to be created on request.
// HandleControlPacket calls it only when the peer has no transport yet, so repeats for a known
// peer cost nothing.
bool TakeRequestTokenLocked(u32 addr, s64 now) {
    auto it = g_request_buckets.find(addr);
    if (it == g_request_buckets.end()) {
        if (g_request_buckets.size() >= kMaxRequestBuckets) {
            // Forget full buckets first; under a spread flood, forget them all (each is then new).
            std::erase_if(g_request_buckets, [&](const auto& entry) {
                // After a whole burst's worth of refill time a bucket is full again, the same as a
                // new one, so dropping it loses nothing.
                return now - entry.second.updated_us >= kRequestRefillUs * kRequestBurst;
            });
            if (g_request_buckets.size() >= kMaxRequestBuckets) {
                g_request_buckets.clear();
            }
        }
        it = g_request_buckets.emplace(addr, RequestBucket{static_cast<double>(kRequestBurst), now}).first;
    }
    RequestBucket& bucket = it->second;
    // Time since the last call is turned into tokens and capped at the burst. From 0 tokens, half
    // a refill interval gives 0.5 and a refusal; updated_us moves on but the 0.5 stays, so another
    // half interval gives 1.0, which is spent.
    bucket.tokens = std::min<double>(kRequestBurst, bucket.tokens + static_cast<double>(now - bucket.updated_us) /
                                                                        static_cast<double>(kRequestRefillUs));
    bucket.updated_us = now;
    if (bucket.tokens < 1.0) {
        return false;
    }
    bucket.tokens -= 1.0;
    return true;
}

u32 RequestTransportCountLocked() {
    u32 count = 0;
    for (const auto& [id, t] : State().peer_transports) {
        count += t.from_activation_request && t.state != ConnState::Inactive ? 1 : 0;
    }
    return count;
}

// The first live connection of `peer`, in `ctx_id`'s connections first, then among all.
ConnectionInfo* FindConnectionByOnlineIdLocked(s32 ctx_id, std::string_view peer) {
    ConnectionInfo* any = nullptr;
    for (auto& [id, conn] : State().connections) {
        if (conn.dead_fired || conn.status == kStatusInactive || !OnlineIdEqualsString(conn.online_id, peer)) {
            continue;
        }
        if (ctx_id != 0 && conn.ctx_id == ctx_id) {
            return &conn;
        }
        if (any == nullptr) {
            any = &conn;
        }
    }
    return any;
}

void EraseInactiveTransportsLocked() {
    std::erase_if(State().peer_transports,
                  [](const auto& entry) { return entry.second.state == ConnState::Inactive; });
}

// Learns this side's external address from the server's reply to a STUN ping. The echo names no
// context, so each active one gets the value and has its waiters woken; the process-wide copies
// are set after the mutex is released.
void HandleStunEcho(const StunEcho& echo, u32 from_addr, u16 from_port) {
    const s64 pinged = g_last_stun_ping_us.load(std::memory_order_acquire);
    const s64 now = NowUs();
    // An echo counts only from the server's own address and port, and within kStunEchoWindowUs of
    // the last ping. Without this a stray packet could change the external address that later
    // packets report to peers.
    if (T::MmServerAddr() == 0 || from_addr != T::MmServerAddr() || from_port != T::MmServerUdpPort() ||
        pinged == 0 || now - pinged > kStunEchoWindowUs || now < pinged) {
        Count(g_drops.stun_echo_refused);
        return;
    }
    {
        SignalingMutexGuard guard(State());
        for (auto& [ctx_id, ctx] : State().contexts) {
            if (!ctx.active) {
                continue;
            }
            {
                // Storing under stun_mutex means a waiter that tests the values with it held
                // cannot slip into its wait between the store and the notify.
                std::scoped_lock lock{ctx.stun_mutex};
                ctx.ext_addr.store(echo.ext_ip);
                ctx.ext_port.store(echo.ext_port);
            }
            ctx.stun_cv.notify_all();
            LOG_DEBUG(Lib_NpSignaling, "STUN echo: ctxId={} ext_addr={:#x} ext_port={}", ctx_id, echo.ext_ip,
                      ntohs(echo.ext_port));
        }
    }
    Common::Singleton<NetUtil::NetUtilInternal>::Instance()->SetExternalIp(echo.ext_ip);
    // The transport never sends a named peer's packets to this endpoint: it is this game's own.
    Core::Net::P2P::SetMappedEndpoint(echo.ext_ip, ntohs(echo.ext_port));
}

void HandleEchoPong(const SignalingEcho& pong, u32 from_addr, u16 from_port) {
    const s64 now = NowUs();
    // Only the low 32 bits are compared, and unsigned subtraction survives their wrap: sent at
    // 0xFFFFFFF0 and back at 0x10 gives 32 µs. A difference that comes out negative as s32 is
    // raised to 0.
    s32 sample = static_cast<s32>(static_cast<u32>(now) - static_cast<u32>(pong.ts_us));
    sample = std::max(sample, 0);
    SignalingMutexGuard guard(State());
    // SendEchoPings put the transport id into the ping, and the pong brings it back. The id alone
    // proves little, so the source must also be the transport's endpoint.
    PeerTransport* t = GetTransportLocked(static_cast<s32>(pong.conn_id));
    if (t == nullptr || t->state == ConnState::Inactive ||
        SourceOfLocked(*t, from_addr, from_port) != PacketSource::Endpoint) {
        Count(g_drops.echo_pong_refused);
        return;
    }
    AddSample(*t, sample);
    t->echo_outstanding = false;
    HeardFromPeerLocked(*t, now);
}

// Finds the transport by the sender's name; a handshake does not create one. The usual run for an
// initiator is Offer out, Accept in, Check out, CheckAck in. Here only the CheckAck establishes
// the link, as its nonce shows that the peer received our Check. Replies and EstablishConnection
// wait until the mutex is released.
void HandleHandshakePacket(u32 from_addr, u16 from_port, const SignalingHandshake& pkt) {
    Outbox out;
    bool establish = false;
    s32 id = 0;
    {
        SignalingMutexGuard guard(State());
        id = FindTransportByOnlineIdLocked(PacketOnlineIdText(pkt.online_id_from));
        PeerTransport* t = GetTransportLocked(id);
        if (t == nullptr) {
            Count(g_drops.unknown_sender);
            return;
        }
        const s64 now = NowUs();
        if (pkt.kind == HandshakeKind::CheckAck) {
            // Judged before the source, so a CheckAck whose nonce does not decode to a valid time
            // changes nothing, whatever address it comes from.
            const s64 sent = NonceSendTime(*t, pkt.nonce, now);
            if (sent < 0) {
                Count(g_drops.forged_check_ack);
                return;
            }
            bool counts = true;
            switch (SourceOfLocked(*t, from_addr, from_port)) {
            case PacketSource::Endpoint:
                break;
            case PacketSource::Candidate:
                // A second path to a peer that answers on its confirmed one is not taken.
                if (t->endpoint_confirmed && now - t->last_peer_rx_us <= kEndpointStaleUs) {
                    Count(g_drops.endpoint_unconfirmed);
                    t->candidate_addr = 0;
                    t->candidate_port = 0;
                    counts = false;
                    break;
                }
                LOG_DEBUG(Lib_NpSignaling, "Signaling endpoint confirmed: transport={} endpoint={:#x}:{}", id,
                          t->candidate_addr, ntohs(t->candidate_port));
                t->addr = t->candidate_addr;
                t->port = t->candidate_port;
                t->candidate_addr = 0;
                t->candidate_port = 0;
                break;
            case PacketSource::Stranger:
                // It holds our nonce but did not come from where the Check went: ask there.
                Count(g_drops.endpoint_unconfirmed);
                NominateLocked(*t, from_addr, from_port, now, out);
                counts = false;
                break;
            }
            if (counts) {
                t->endpoint_confirmed = true;
                // The round trip is now minus the time inside the nonce, so no separate send time
                // has to be matched. It is capped at INT32_MAX to fit the sample.
                AddSample(*t, static_cast<s32>(std::min<s64>(now - sent, INT32_MAX)));
                HeardFromPeerLocked(*t, now);
                t->peer_activated = true;
                establish = t->state != ConnState::Established;
            }
        } else {
            const bool from_peer = FromPeerLocked(*t, from_addr, from_port, pkt.mapped_addr, true, now, out);
            // A refused packet becomes the zero kind, which is meant to fall to `default`. An
            // enumerator with the value 0 and a case here would run for refused packets.
            switch (from_peer ? pkt.kind : HandshakeKind{}) {
            case HandshakeKind::Offer:
                t->peer_activated = true;
                // An established link is not moved back by a late or repeated Offer, but the Offer
                // is still answered, because the peer may have missed the earlier Accept.
                if (t->state != ConnState::Established) {
                    SetStatus(*t, kStatusPending, ConnState::SendingAccept);
                }
                SendHandshakeLocked(*t, MakeHandshakeLocked(*t, HandshakeKind::Accept), out);
                break;
            case HandshakeKind::Accept:
                t->peer_activated = true;
                if (t->state == ConnState::SendingOffer || t->state == ConnState::WaitOffer ||
                    t->state == ConnState::SendingAccept || t->state == ConnState::WaitAccept) {
                    SetStatus(*t, kStatusPending, ConnState::ConnCheck);
                    SignalingHandshake check = MakeHandshakeLocked(*t, HandshakeKind::Check);
                    check.nonce = MakeNonce(*t, now);
                    SendHandshakeLocked(*t, check, out);
                }
                break;
            case HandshakeKind::Check: {
                if (t->state == ConnState::SendingAccept || t->state == ConnState::WaitOffer) {
                    SetStatus(*t, kStatusPending, ConnState::ConnCheck);
                }
                SignalingHandshake ack = MakeHandshakeLocked(*t, HandshakeKind::CheckAck);
                // The nonce goes back unchanged, since the Check's sender reads its own send time
                // out of it. A Check is answered whatever the state, subject to the budget in
                // SendHandshakeLocked, so each side can finish on its own CheckAck.
                ack.nonce = pkt.nonce;
                SendHandshakeLocked(*t, ack, out);
                break;
            }
            default:
                break;
            }
        }
        SyncSig1ConnectionsForTransportLocked(id);
    }
    SendOutbox(out);
    if (establish) {
        EstablishConnection(id, true);
    }
}

// The three ids record, under the mutex, what must be established, reported or closed once it is
// released. An ActivationRequest may create a transport and a connection; the other kinds need a
// transport that exists already.
void HandleControlPacket(const SignalingControl& pkt, u32 from_addr, u16 from_port) {
    auto& state = State();
    const std::string peer = PacketOnlineIdText(pkt.online_id_from);
    const std::string own = PacketOnlineIdText(pkt.online_id_to);
    Outbox out;
    s32 establish_id = 0;
    s32 deactivated_conn = 0;
    s32 close_conn = 0;
    {
        SignalingMutexGuard guard(state);
        const s64 now = NowUs();
        s32 id = FindTransportByOnlineIdLocked(peer);
        if (pkt.kind == ControlKind::ActivationRequest) {
            s32 ctx_id = 0;
            for (const auto& [cid, ctx] : state.contexts) {
                if (ctx.active && OnlineIdEqualsString(ctx.owner_online_id, own)) {
                    ctx_id = cid;
                    break;
                }
            }
            if (ctx_id == 0 || peer.empty()) {
                Count(g_drops.activation_no_context);
                return;
            }
            const OrbisNpOnlineId peer_id = FromPacketId(pkt.online_id_from);
            const OrbisNpId peer_npid = NpIdFromOnlineId(peer_id);
            const NpSignalingContext& ctx = state.contexts.at(ctx_id);
            if (id == 0) {
                if (RequestTransportCountLocked() >= kMaxRequestTransports) {
                    Count(g_drops.activation_capped);
                    return;
                }
                if (!TakeRequestTokenLocked(from_addr, now)) {
                    Count(g_drops.activation_rate_limited);
                    return;
                }
                // The packet's own source: a mapped_addr could point the handshakes anywhere.
                id = EnsureTransportLocked(ctx.owner_online_id, peer_id, peer_npid, from_addr, from_port);
                if (id < 0) {
                    return;
                }
                // Counts the transport against the cap above and puts it under the handshake
                // budget in SendHandshakeLocked.
                GetTransportLocked(id)->from_activation_request = true;
            }
            PeerTransport& t = *GetTransportLocked(id);
            // Counted only from the transport's endpoint, like every control packet.
            if (FromPeerLocked(t, from_addr, from_port, pkt.mapped_addr, true, now, out)) {
                t.peer_activated = true;
                ConnectionInfo* conn = FindConnectionByOnlineIdLocked(ctx_id, peer);
                // The peer may activate before the local game does. A connection is made for it
                // then, so that EstablishConnection has an entry on which to report the peer's
                // activation.
                if (conn == nullptr) {
                    const s32 conn_id = AllocateConnectionIdLocked(state);
                    if (conn_id < 0) {
                        return;
                    }
                    ConnectionInfo& created = state.connections[conn_id];
                    created.conn_id = conn_id;
                    created.ctx_id = ctx_id;
                    created.transport_id = id;
                    created.status = t.status;
                    created.npid = peer_npid;
                    created.online_id = peer_id;
                    state.npid_to_conn[MakeCtxNpIdKey(ctx_id, peer_npid)] = conn_id;
                    conn = &created;
                }
                conn->peer_activated = true;
                conn->transport_id = id;
                LOG_DEBUG(Lib_NpSignaling,
                          "Signaling activation request received: conn={} transport={} peer='{}' state={} "
                          "local_active={}",
                          conn->conn_id, id, peer, static_cast<s32>(t.state), conn->locally_activated);
                SyncSig1ConnectionsForTransportLocked(id);
                // On a link that is already up no new handshake has to finish, so
                // EstablishConnection is run from here to fire the events this activation
                // completes.
                if (t.state == ConnState::Established) {
                    establish_id = id;
                }
                if (HasEndpoint(t)) {
                    out.push_back(Packet(true, EncodeControl(MakeControlLocked(t, ControlKind::ActivationAck)), t.addr,
                                         t.port));
                }
            }
        } else {
            PeerTransport* t = GetTransportLocked(id);
            if (t == nullptr) {
                Count(g_drops.unknown_sender);
                return;
            }
            // `false`: these kinds do not teach an endpoint. As with handshakes, a packet that is
            // not from the endpoint is turned into the zero kind, so no case may have the value 0.
            switch (FromPeerLocked(*t, from_addr, from_port, pkt.mapped_addr, false, now, out) ? pkt.kind
                                                                                                 : ControlKind{}) {
            case ControlKind::Established:
                t->peer_established = true;
                // The peer's word alone does not establish this side; it only gives pending events
                // another chance when this side has finished its own check.
                if (t->state == ConnState::Established) {
                    establish_id = id;
                }
                break;
            case ControlKind::Close: {
                ConnectionInfo* conn = FindConnectionByOnlineIdLocked(0, peer);
                if (conn != nullptr) {
                    // Deactivate on an established link is reported as an event and the link stays
                    // up. A Close for another reason, or before the link is up, ends the
                    // connection.
                    if (pkt.reason == ControlReason::Deactivate && t->state == ConnState::Established) {
                        deactivated_conn = conn->conn_id;
                    } else {
                        close_conn = conn->conn_id;
                    }
                } else {
                    // No live connection has this peer's name, so there is no Dead event to
                    // dispatch: the transport goes at once and the Matching2 notice is queued. `t`
                    // dangles after the erase and must not be used below.
                    SetStatus(*t, kStatusInactive, ConnState::Inactive);
                    QueueMatching2DeadForTransport(id, kMatching2ErrorTerminatedByPeer);
                    state.peer_transports.erase(id);
                }
                break;
            }
            case ControlKind::ActivationAck: {
                t->peer_activated = true;
                t->activation_acked = true;
                if (const ConnectionInfo* conn = FindConnectionByOnlineIdLocked(0, peer)) {
                    LOG_DEBUG(Lib_NpSignaling,
                              "Signaling activation ack received: conn={} transport={} peer='{}' state={} "
                              "local_active={}",
                              conn->conn_id, id, peer, static_cast<s32>(t->state), conn->locally_activated);
                }
                SyncSig1ConnectionsForTransportLocked(id);
                break;
            }
            default:
                break;
            }
        }
    }
    SendOutbox(out);
    if (establish_id != 0) {
        EstablishConnection(establish_id, false);
    }
    if (deactivated_conn != 0) {
        DispatchConnectionEvent(state, deactivated_conn, kEventPeerDeactivated, 0);
    }
    if (close_conn != 0) {
        CloseConnectionAndDispatchDead(close_conn, kErrorTerminatedByPeer, kMatching2ErrorTerminatedByPeer);
    }
}

template <typename Receive>
void Drain(Receive receive) {
    u8 buffer[kReceiveBuffer];
    // Reads until `receive` has nothing more or fails. It must not block, as a round of the
    // runtime thread drains both channels before it does its timing work.
    for (;;) {
        u32 from_addr = 0;
        u16 from_port = 0;
        const int got = receive(buffer, sizeof(buffer), &from_addr, &from_port);
        if (got <= 0) {
            return;
        }
        ProcessSignalingPacket(buffer, static_cast<u32>(got), from_addr, from_port);
    }
}

void ThreadMain() {
    LOG_DEBUG(Lib_NpSignaling, "Signaling runtime thread started");
    s64 last_publish_us = 0;
    while (!State().runtime_stop.load()) {
        Pause(RunRound(last_publish_us) ? std::chrono::microseconds(kRoundPause)
                                        : std::chrono::microseconds(kNoTransportPause));
    }
    LOG_DEBUG(Lib_NpSignaling, "Signaling runtime thread stopped");
}

// An activation whose peer the server could not resolve waits 250 ms, doubling up to 5 s. The
// first failure is reported at info, the retries only at debug.
void RetryUnresolved(PendingActivation& entry, s64 now, const char* what, std::vector<PendingActivation>& kept) {
    if (!entry.reported) {
        entry.reported = true;
        LOG_INFO(Lib_NpSignaling, "Signaling activation pending: {} conn={} peer='{}' resolve failed; retrying", what,
                 entry.conn_id, entry.peer_online_id);
    } else {
        LOG_DEBUG(Lib_NpSignaling, "Signaling activation pending: {} conn={} peer='{}' resolve failed", what,
                  entry.conn_id, entry.peer_online_id);
    }
    // The waits run 250, 500, 1000, 2000, 4000 and then 5000 ms, since twice 4000 is cut to the
    // maximum.
    entry.backoff_us =
        entry.backoff_us == 0 ? kActivationBackoffFirstUs : std::min(entry.backoff_us * 2, kActivationBackoffMaxUs);
    entry.next_try_us = now + entry.backoff_us;
    kept.push_back(std::move(entry));
}

// Whether an entry could be tried now, and when the earliest waiting one comes due.
bool ActivationDue(NpSignalingState& state, s64 now, s64* earliest) {
    // Takes the signaling mutex while the caller holds activation_mutex, so code under the
    // signaling mutex must not take activation_mutex, or the two could deadlock. The loop has no
    // early exit because `earliest` needs all entries.
    SignalingMutexGuard guard(state);
    bool due = false;
    for (const PendingActivation& entry : state.pending_activations) {
        due |= entry.next_try_us <= now;
        *earliest = std::min(*earliest, entry.next_try_us);
    }
    return due;
}

void ActivationThreadMain() {
    auto& state = State();
    while (!state.runtime_stop.load()) {
        {
            std::unique_lock lock{state.activation_mutex};
            const s64 now = NowUs();
            s64 earliest = now + std::chrono::duration_cast<std::chrono::microseconds>(kActivationWait).count();
            if (!ActivationDue(state, now, &earliest)) {
                // At least 1000 µs, so an entry due in 20 µs does not make the loop spin, and at
                // most kActivationWait. The predicate reads the clock again, since entries may
                // have come due or been added during the wait.
                const auto wait = std::chrono::microseconds(std::max<s64>(earliest - now, 1000));
                state.activation_cv.wait_for(lock, std::min<std::chrono::microseconds>(wait, kActivationWait), [&] {
                    s64 ignored = INT64_MAX;
                    return state.runtime_stop.load() || ActivationDue(state, NowUs(), &ignored);
                });
            }
        }
        if (state.runtime_stop.load()) {
            break;
        }
        ProcessPendingActivations();
    }
}

} // namespace

// Call it with the signaling mutex released. A failed send is treated like a lost packet:
// handshakes and activation requests are repeated by later rounds.
void SendOutbox(const Outbox& outbox) {
    for (const OutPacket& p : outbox) {
        const u32 len = static_cast<u32>(p.bytes.size());
        const int rc = p.control ? T::ControlSendTo(p.bytes.data(), len, p.addr, p.port)
                                 : T::SignalingSendTo(p.bytes.data(), len, p.addr, p.port);
        (void)rc;
    }
}

DropCounts GetDropCounts() {
    // Filled by position, so the order must match the fields of DropCounts. Each value is loaded
    // on its own, so counts may move between loads.
    return DropCounts{g_drops.unknown_sender.load(),       g_drops.forged_check_ack.load(),
                      g_drops.endpoint_unconfirmed.load(), g_drops.stun_echo_refused.load(),
                      g_drops.echo_pong_refused.load(),    g_drops.activation_no_context.load(),
                      g_drops.activation_capped.load(),    g_drops.activation_rate_limited.load()};
}

void ResetDropCounts() {
    for (auto* c : {&g_drops.unknown_sender, &g_drops.forged_check_ack, &g_drops.endpoint_unconfirmed,
                    &g_drops.stun_echo_refused, &g_drops.echo_pong_refused, &g_drops.activation_no_context,
                    &g_drops.activation_capped, &g_drops.activation_rate_limited}) {
        c->store(0);
    }
}

void SetSleepForTest(SleepFn sleep) {
    g_sleep.store(sleep, std::memory_order_release);
}

void NoteStunPingSent() {
    g_last_stun_ping_us.store(NowUs(), std::memory_order_release);
}

void Start() {
    std::scoped_lock lifecycle{g_lifecycle_mutex};
    auto& state = State();
    std::scoped_lock lock{state.runtime_thread_mutex};
    // joinable() is the running test: Stop moves the thread objects out, so a stopped runtime is
    // not joinable and can be started again.
    if (state.runtime_thread.joinable()) {
        LOG_DEBUG(Lib_NpSignaling, "Signaling runtime already started refs={}", state.context_refs);
        return;
    }
    // Cleared before the threads exist, because both leave their loops as soon as they read true.
    state.runtime_stop.store(false);
    LOG_DEBUG(Lib_NpSignaling, "Signaling runtime starting refs={}", state.context_refs);
    state.runtime_thread = std::thread(ThreadMain);
    state.activation_thread = std::thread(ActivationThreadMain);
}

void Stop() {
    std::scoped_lock lifecycle{g_lifecycle_mutex};
    auto& state = State();
    std::thread runtime;
    std::thread activation;
    {
        std::scoped_lock lock{state.runtime_thread_mutex};
        // Asked again here, as a new reference may have been added after ReleaseContextRef saw
        // none; stopping then would cut off the new owner.
        if (state.context_refs != 0) {
            return;
        }
        state.runtime_stop.store(true);
        // Moved out so that the joins run without runtime_thread_mutex, which AddContextRef,
        // ReleaseContextRef and IsRunning also take.
        runtime = std::move(state.runtime_thread);
        activation = std::move(state.activation_thread);
    }
    {
        // The waiter checks runtime_stop with activation_mutex held. Taking it here puts the
        // notify either before that check, which then sees true, or after the wait has begun, so
        // the wake is not lost.
        std::scoped_lock lock{state.activation_mutex};
        state.activation_cv.notify_all();
    }
    for (std::thread* thread : {&runtime, &activation}) {
        if (!thread->joinable()) {
            continue;
        }
        // A thread cannot join itself. Should the last reference be released on one of the two
        // threads, for example from an event it dispatched, that thread is detached and ends when
        // its loop next reads runtime_stop.
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
}

void AddContextRef(RefOwner owner) {
    auto& state = State();
    {
        std::scoped_lock lock{state.runtime_thread_mutex};
        // Both counts move together: context_refs is the sum of the two owners' counts. Start is
        // called after the block because it locks g_lifecycle_mutex first and runtime_thread_mutex
        // second.
        ++(owner == RefOwner::Matching2 ? state.matching2_context_refs : state.signaling_context_refs);
        ++state.context_refs;
        LOG_DEBUG(Lib_NpSignaling, "Signaling runtime ref added refs={}", state.context_refs);
    }
    Start();
}

void ReleaseContextRef(RefOwner owner) {
    auto& state = State();
    bool idle = false;
    {
        std::scoped_lock lock{state.runtime_thread_mutex};
        u32& mine = owner == RefOwner::Matching2 ? state.matching2_context_refs : state.signaling_context_refs;
        // A release without a matching add is ignored, so one owner cannot use up the other's
        // references and stop the threads under it.
        if (mine != 0) {
            --mine;
            --state.context_refs;
        }
        LOG_DEBUG(Lib_NpSignaling, "Signaling runtime ref released refs={}", state.context_refs);
        idle = state.context_refs == 0;
    }
    if (idle) {
        Stop();
    }
}

u32 ContextRefs(RefOwner owner) {
    auto& state = State();
    std::scoped_lock lock{state.runtime_thread_mutex};
    return owner == RefOwner::Matching2 ? state.matching2_context_refs : state.signaling_context_refs;
}

bool IsRunning() {
    auto& state = State();
    std::scoped_lock lock{state.runtime_thread_mutex};
    return state.runtime_thread.joinable();
}

// The pointer is good only while the mutex is held and the entry is not erased. An id that is not
// in the table gives null, which is how callers handle the 0 that FindTransportByOnlineIdLocked
// returns for no match.
PeerTransport* GetTransportLocked(s32 id) {
    const auto it = State().peer_transports.find(id);
    return it == State().peer_transports.end() ? nullptr : &it->second;
}

s32 FindTransportByOnlineIdLocked(std::string_view peer) {
    if (peer.empty()) {
        return 0;
    }
    for (const auto& [id, t] : State().peer_transports) {
        if (t.state != ConnState::Inactive && OnlineIdEqualsString(t.online_id, peer)) {
            return id;
        }
    }
    return 0;
}

// Returns the peer's live transport or makes one; -1 means no id could be allocated. Looking by
// name first keeps a peer from getting a second live transport, which the lookups by name rely on.
s32 EnsureTransportLocked(const OrbisNpOnlineId& local, const OrbisNpOnlineId& peer, const OrbisNpId& npid,
                          u32 addr, u16 port) {
    auto& state = State();
    if (const s32 found = FindTransportByOnlineIdLocked(OnlineIdToString(peer)); found != 0) {
        PeerTransport& t = state.peer_transports.at(found);
        if (t.local_online_id.data[0] == 0) {
            t.local_online_id = local;
        }
        if (t.online_id.data[0] == 0) {
            t.online_id = peer;
            t.npid = npid;
        }
        // A resolved endpoint teaches one the transport lacks; a known one moves only by a Check.
        if (addr != 0 && port != 0 && !HasEndpoint(t)) {
            t.addr = addr;
            t.port = port;
        }
        return found;
    }
    const s32 id = AllocateTransportIdLocked(state);
    if (id < 0) {
        return -1;
    }
    PeerTransport t;
    t.transport_id = id;
    t.addr = addr;
    t.port = port;
    t.npid = npid;
    t.online_id = peer;
    t.local_online_id = local;
    SetStatus(t, kStatusPending, ConnState::SendingOffer);
    t.is_initiator = true;
    // The earliest time NonceSendTime accepts, and the start of the timeout for a transport that
    // never gets to send a handshake.
    t.created_us = NowUs();
    t.nonce_secret = RandomSecret();
    state.peer_transports.emplace(id, t);
    return id;
}

// Handshakes and control packets name the two peers, this side's transport and its external
// address alike.
template <typename Packet, typename Kind>
static Packet MakePacketLocked(const PeerTransport& t, Kind kind) {
    // Fields that the two packet types do not share, `nonce` and `reason`, keep their defaults;
    // callers that need them set them on the returned packet.
    Packet pkt;
    pkt.kind = kind;
    pkt.online_id_from = ToPacketId(t.local_online_id);
    pkt.online_id_to = ToPacketId(t.online_id);
    pkt.from_conn_id = static_cast<u32>(t.transport_id);
    pkt.mapped_addr = ExternalIp();
    return pkt;
}

SignalingHandshake MakeHandshakeLocked(const PeerTransport& t, HandshakeKind kind) {
    return MakePacketLocked<SignalingHandshake>(t, kind);
}

SignalingControl MakeControlLocked(const PeerTransport& t, ControlKind kind) {
    return MakePacketLocked<SignalingControl>(t, kind);
}

void SendHandshakeLocked(PeerTransport& t, const SignalingHandshake& pkt, Outbox& out) {
    // A transport made by a peer's request may send just kRequestHandshakeBudget handshakes until
    // the peer is heard, which sets the count back to 0. Skipping leaves last_handshake_send_us
    // alone, so the timeouts go on counting.
    if (!HasEndpoint(t) || (t.from_activation_request && t.unanswered_handshakes >= kRequestHandshakeBudget)) {
        LOG_DEBUG(Lib_NpSignaling, "Signaling handshake skipped: transport={} kind={} endpoint={:#x}:{}",
                  t.transport_id, KindName(pkt.kind), t.addr, ntohs(t.port));
        return;
    }
    t.last_handshake_send_us = NowUs();
    if (t.handshake_started_us == 0) {
        t.handshake_started_us = t.last_handshake_send_us;
    }
    ++t.unanswered_handshakes;
    out.push_back(Packet(false, EncodeHandshake(pkt), t.addr, t.port));
    LOG_DEBUG(Lib_NpSignaling, "Signaling handshake send: transport={} kind={} endpoint={:#x}:{}", t.transport_id,
              KindName(pkt.kind), t.addr, ntohs(t.port));
    SyncSig1ConnectionsForTransportLocked(t.transport_id);
}

void SyncSig1ConnectionsForTransportLocked(s32 id) {
    const PeerTransport* t = GetTransportLocked(id);
    if (t == nullptr) {
        return;
    }
    for (auto& [conn_id, conn] : State().connections) {
        if (conn.transport_id == id) {
            conn.status = t->status;
        }
    }
}

bool HasSig1ConnectionForTransportLocked(s32 id) {
    for (const auto& [conn_id, conn] : State().connections) {
        if (conn.transport_id == id && conn.status != kStatusInactive && !conn.dead_fired) {
            return true;
        }
    }
    return false;
}

PacketSource SourceOfLocked(const PeerTransport& t, u32 from_addr, u16 from_port) {
    // The endpoint is tested first, so an address that is both endpoint and candidate counts as
    // the endpoint. Address and port must both match: the endpoint's host on another port is not
    // the endpoint.
    if (HasEndpoint(t) && t.addr == from_addr && t.port == from_port) {
        return PacketSource::Endpoint;
    }
    if (t.candidate_addr != 0 && t.candidate_addr == from_addr && t.candidate_port == from_port) {
        return PacketSource::Candidate;
    }
    return PacketSource::Stranger;
}

// Only queues the packet. It needs the transport and its endpoint, so it must be called before the
// transport is erased; without them nothing is sent.
void SendControlCloseLocked(const ConnectionInfo& conn, ControlReason reason, Outbox& out) {
    const PeerTransport* t = GetTransportLocked(conn.transport_id);
    if (t == nullptr || !HasEndpoint(*t)) {
        return;
    }
    SignalingControl pkt = MakeControlLocked(*t, ControlKind::Close);
    pkt.reason = reason;
    out.push_back(Packet(true, EncodeControl(pkt), t->addr, t->port));
}

// Sends the message that fits the present state, so it serves for a first start and for the
// resends of StepPendingConnections alike. A lost packet is made good by sending the same step
// again, and a Check gets a fresh nonce so that the round trip is measured from this send.
void StartTransportHandshakeInitiator(s32 id) {
    Outbox out;
    {
        SignalingMutexGuard guard(State());
        PeerTransport* t = GetTransportLocked(id);
        if (t == nullptr) {
            return;
        }
        t->is_initiator = true;
        switch (t->state) {
        case ConnState::ConnCheck: {
            SignalingHandshake check = MakeHandshakeLocked(*t, HandshakeKind::Check);
            check.nonce = MakeNonce(*t, NowUs());
            SendHandshakeLocked(*t, check, out);
            break;
        }
        case ConnState::SendingAccept:
            SendHandshakeLocked(*t, MakeHandshakeLocked(*t, HandshakeKind::Accept), out);
            break;
        case ConnState::Established:
            break;
        case ConnState::SendingOffer:
        case ConnState::WaitAccept:
            SendHandshakeLocked(*t, MakeHandshakeLocked(*t, HandshakeKind::Offer), out);
            break;
        default:
            SetStatus(*t, kStatusPending, ConnState::SendingOffer);
            SendHandshakeLocked(*t, MakeHandshakeLocked(*t, HandshakeKind::Offer), out);
            break;
        }
    }
    SendOutbox(out);
}

void ProcessSignalingPacket(const void* data, u32 len, u32 from_addr, u16 from_port) {
    const std::span<const u8> datagram(static_cast<const u8*>(data), len);
    switch (RecognizeSignalingPacket(datagram)) {
    case SignalingPacketKind::StunEcho:
        if (const auto echo = DecodeStunEcho(datagram)) {
            HandleStunEcho(*echo, from_addr, from_port);
        }
        break;
    case SignalingPacketKind::EchoPing:
        if (const auto ping = DecodeEchoPing(datagram)) {
            const auto pong = EncodeEchoPong(*ping);
            T::SignalingSendTo(pong.data(), static_cast<u32>(pong.size()), from_addr, from_port);
        }
        break;
    case SignalingPacketKind::EchoPong:
        if (const auto pong = DecodeEchoPong(datagram)) {
            HandleEchoPong(*pong, from_addr, from_port);
        }
        break;
    case SignalingPacketKind::Handshake:
        if (const auto pkt = DecodeHandshake(datagram)) {
            HandleHandshakePacket(from_addr, from_port, *pkt);
        }
        break;
    case SignalingPacketKind::Control:
        if (const auto pkt = DecodeControl(datagram)) {
            HandleControlPacket(*pkt, from_addr, from_port);
        }
        break;
    case SignalingPacketKind::None:
        break;
    }
}

// Can be called repeatedly: the fired flags, set under the mutex, let each event out once. A
// connection activated here first gets Established on the first call; when the peer's request
// comes later, the next call adds MutualActivated. The events are collected in lists so that
// dispatch runs after the mutex is released.
void EstablishConnection(s32 id, bool peer_activated_hint) {
    auto& state = State();
    Outbox out;
    std::vector<s32> peer_activated;
    std::vector<s32> established;
    std::vector<s32> mutual;
    {
        SignalingMutexGuard guard(state);
        PeerTransport* t = GetTransportLocked(id);
        if (t == nullptr) {
            return;
        }
        if (peer_activated_hint) {
            t->peer_activated = true;
        }
        // The transport's own step happens once: it becomes active, the silence clock starts and
        // the peer is told. Later calls go straight on to the connections.
        if (!t->transport_established_fired) {
            SetStatus(*t, kStatusActive, ConnState::Established);
            t->transport_established_fired = true;
            t->last_peer_rx_us = NowUs();
            if (HasEndpoint(*t)) {
                out.push_back(Packet(true, EncodeControl(MakeControlLocked(*t, ControlKind::Established)), t->addr,
                                     t->port));
            }
        }
        for (auto& [conn_id, conn] : state.connections) {
            if (conn.transport_id != id) {
                continue;
            }
            conn.status = t->status;
            // Reported only while the local side has not activated; once it has, the pair is
            // covered by MutualActivated below.
            if (conn.peer_activated && !conn.locally_activated && !conn.peer_activated_fired) {
                conn.peer_activated_fired = true;
                peer_activated.push_back(conn_id);
            }
            if (conn.ctx_id == 0 || !conn.locally_activated || conn.status != kStatusActive) {
                continue;
            }
            if (!conn.sig1_established_event_fired) {
                conn.sig1_established_event_fired = true;
                established.push_back(conn_id);
            }
            if (conn.peer_activated && !conn.mutual_fired) {
                conn.mutual_fired = true;
                mutual.push_back(conn_id);
            }
        }
    }
    SendOutbox(out);
    for (const s32 conn : peer_activated) {
        DispatchPeerActivatedEvent(state, conn);
    }
    for (const s32 conn : established) {
        DispatchConnectionEvent(state, conn, kEventEstablished, 0);
    }
    for (const s32 conn : mutual) {
        DispatchConnectionEvent(state, conn, kEventMutualActivated, 0);
    }
}

// Ends one connection in three steps: mark it and its transport under the mutex, dispatch with the
// mutex released, then lock again to remove it. The removal comes last so that the id passed to
// DispatchConnectionEvent still has its entry.
void CloseConnectionAndDispatchDead(s32 conn_id, s32 sig_err, s32 m2_err) {
    auto& state = State();
    s32 transport_id = 0;
    s32 ctx_id = 0;
    {
        SignalingMutexGuard guard(state);
        const auto it = state.connections.find(conn_id);
        // dead_fired and the inactive status turn a second close into a no-op, so Dead is reported
        // once even when a Close packet and a timeout meet.
        if (it == state.connections.end() || it->second.status == kStatusInactive || it->second.dead_fired) {
            return;
        }
        ConnectionInfo& conn = it->second;
        if (PeerTransport* t = GetTransportLocked(conn.transport_id)) {
            SetStatus(*t, kStatusInactive, ConnState::Inactive);
            transport_id = conn.transport_id;
        }
        conn.status = kStatusInactive;
        conn.dead_fired = true;
        ctx_id = conn.ctx_id;
    }
    if (transport_id != 0) {
        QueueMatching2DeadForTransport(transport_id, m2_err);
    }
    if (ctx_id != 0) {
        DispatchConnectionEvent(state, conn_id, kEventDead, sig_err);
    }
    // The mutex was free during dispatch, so the transport is looked up afresh: it may have been
    // erased meanwhile, and one that is not Inactive must stay.
    SignalingMutexGuard guard(state);
    RemoveConnectionLocked(state, conn_id);
    // The transport's id becomes free; a later activation of the peer makes a fresh one.
    if (const PeerTransport* t = GetTransportLocked(transport_id); t != nullptr && t->state == ConnState::Inactive) {
        state.peer_transports.erase(transport_id);
    }
}

// The same three steps for a whole transport: connections on it that are not dead yet are marked,
// and those with a context get Dead. Their ids are collected because neither dispatch nor removal
// may run while the table is being walked.
void CloseTransportAndDispatchDead(s32 id, s32 sig_err, s32 m2_err) {
    auto& state = State();
    std::vector<s32> dead;
    {
        SignalingMutexGuard guard(state);
        PeerTransport* t = GetTransportLocked(id);
        if (t == nullptr || t->state == ConnState::Inactive) {
            return;
        }
        SetStatus(*t, kStatusInactive, ConnState::Inactive);
        for (auto& [conn_id, conn] : state.connections) {
            if (conn.transport_id != id || conn.dead_fired) {
                continue;
            }
            conn.dead_fired = true;
            conn.status = kStatusInactive;
            if (conn.ctx_id != 0) {
                dead.push_back(conn_id);
            }
        }
    }
    QueueMatching2DeadForTransport(id, m2_err);
    for (const s32 conn : dead) {
        DispatchConnectionEvent(state, conn, kEventDead, sig_err);
    }
    SignalingMutexGuard guard(state);
    for (const s32 conn : dead) {
        RemoveConnectionLocked(state, conn);
    }
    state.peer_transports.erase(id);
}

void DrainControlPackets() {
    Drain(T::ControlRecvFrom);
}

void DrainSignalingPackets() {
    Drain(T::SignalingRecvFrom);
}

// Gathers ids under the mutex and acts afterwards, because the functions called lock it themselves
// and closing erases from the tables walked here. With `transport_up` false the resends are
// skipped but the timeouts still run.
void StepPendingConnections(bool transport_up) {
    std::vector<s32> resend;
    std::vector<s32> timeout;
    std::vector<s32> unresolved;
    {
        SignalingMutexGuard guard(State());
        const s64 now = NowUs();
        EraseInactiveTransportsLocked();
        for (const auto& [id, conn] : State().connections) {
            // A connection whose peer was never resolved may have no transport, so the transport
            // timeouts below cannot reach it; its own creation time is used.
            if (conn.transport_id == 0 && conn.ctx_id != 0 && conn.status == kStatusPending && !conn.dead_fired &&
                now - conn.created_us > kHandshakeTimeoutUs) {
                unresolved.push_back(id);
            }
        }
        for (const auto& [id, t] : State().peer_transports) {
            if (t.status == kStatusActive) {
                // An active link is judged by silence alone. Echo pongs count as being heard, so
                // an idle link with a living peer stays up.
                if (now - t.last_peer_rx_us > kPeerSilenceTimeoutUs) {
                    timeout.push_back(id);
                }
                continue;
            }
            if (t.last_handshake_send_us == 0) {
                // Never sent (no endpoint yet): time out from creation, else try every round.
                (now - t.created_us > kHandshakeTimeoutUs ? timeout : resend).push_back(id);
            } else if (now - t.handshake_started_us > kHandshakeTimeoutUs) {
                // From the first send: resends renew nothing, so a silent peer cannot keep it open.
                timeout.push_back(id);
            } else if (now - t.last_handshake_send_us >= kHandshakeResendUs) {
                resend.push_back(id);
            }
        }
    }
    if (transport_up) {
        for (const s32 id : resend) {
            StartTransportHandshakeInitiator(id);
        }
    }
    for (const s32 id : timeout) {
        CloseTransportAndDispatchDead(id, kErrorTimeout, kMatching2ErrorTimeout);
    }
    for (const s32 id : unresolved) {
        CloseConnectionAndDispatchDead(id, kErrorTimeout, kMatching2ErrorTimeout);
    }
}

void SendEchoPings() {
    Outbox out;
    {
        SignalingMutexGuard guard(State());
        const s64 now = NowUs();
        for (auto& [id, t] : State().peer_transports) {
            if (t.status != kStatusActive || !HasEndpoint(t)) {
                continue;
            }
            if (t.last_echo_ping_us != 0 && now - t.last_echo_ping_us < kEchoIntervalUs) {
                continue;
            }
            if (t.echo_outstanding) {
                AddSample(t, 0); // the last ping's pong never came: a lost probe
            }
            t.echo_outstanding = true;
            t.last_echo_ping_us = now;
            // The transport id and send time travel inside the ping, and HandleEchoPong works out
            // the round trip from them instead of looking the time up.
            out.push_back(Packet(false, EncodeEchoPing(SignalingEcho{static_cast<u32>(id), static_cast<u64>(now)}),
                                 t.addr, t.port));
        }
    }
    SendOutbox(out);
}

void PublishSignalingInfo(s64& last_publish_us, s64 round_us) {
    if (last_publish_us != 0 && round_us - last_publish_us < kPublishIntervalUs) {
        return;
    }
    std::vector<OrbisNpOnlineId> ids;
    {
        SignalingMutexGuard guard(State());
        for (const auto& [ctx_id, ctx] : State().contexts) {
            if (ctx.active) {
                ids.push_back(ctx.owner_online_id);
            }
        }
    }
    auto& contexts = NpHandler::GetInstance().GetMatching2ContextManager();
    for (u16 ctx_id = 1; ctx_id <= NpMatching2::ContextManager::kMaxContexts; ++ctx_id) {
        contexts.Modify(ctx_id, [&](NpMatching2::ContextObject& ctx) {
            if (ctx.started) {
                ids.push_back(ctx.online_id);
            }
        });
    }
    std::unordered_set<std::string> handled;
    u32 sent = 0;
    for (const OrbisNpOnlineId& id : ids) {
        const std::string text = OnlineIdToString(id);
        // insert().second is false for a name seen before, so an owner of both a signaling and a
        // Matching2 context is pinged once.
        if (text.empty() || !handled.insert(text).second) {
            continue;
        }
        const u32 server = T::MmServerAddr();
        const u16 port = T::MmServerUdpPort();
        if (!T::Matching2Enabled() || id.data[0] == 0 || server == 0 || port == 0) {
            continue;
        }
        const auto ping = EncodeStunPing(StunPing{ToPacketId(id), T::AdvertisedAddr()});
        // Noted before the send, so that the window is open whenever the echo can arrive.
        NoteStunPingSent();
        const int rc = T::SignalingSendTo(ping.data(), static_cast<u32>(ping.size()), server, port);
        LOG_DEBUG(Lib_NpSignaling, "PublishSignalingInfo: id='{}' server={:#x}:{} local_ip={:#x} rc={}", text,
                  server, ntohs(port), T::AdvertisedAddr(), rc);
        sent += rc >= 0 ? 1 : 0;
    }
    // The interval starts only when at least one ping went out; otherwise the next round tries
    // again.
    if (sent != 0) {
        last_publish_us = round_us;
    }
}

void ResendActivationRequests() {
    Outbox out;
    {
        SignalingMutexGuard guard(State());
        const s64 now = NowUs();
        for (auto& [id, t] : State().peer_transports) {
            // Repeats stop when the peer's ack arrives or no live connection uses the transport
            // any more; the latter keeps an abandoned activation from being sent for ever.
            if (!t.activation_requested || t.activation_acked || t.state == ConnState::Inactive || !HasEndpoint(t) ||
                now - t.last_activation_request_us < kActivationResendUs || !HasSig1ConnectionForTransportLocked(id)) {
                continue;
            }
            t.last_activation_request_us = now;
            out.push_back(Packet(true, EncodeControl(MakeControlLocked(t, ControlKind::ActivationRequest)), t.addr,
                                 t.port));
        }
    }
    SendOutbox(out);
}

bool RunRound(s64& last_publish_us) {
    // Without a transport nothing can be received or sent, yet pending connections must still time
    // out; false makes ThreadMain use kNoTransportPause.
    if (!T::EnsureTransport()) {
        StepPendingConnections(false);
        return false;
    }
    const s64 round_us = NowUs();
    // Receiving comes first, so packets already waiting refresh last_peer_rx_us before
    // StepPendingConnections looks for silent peers. After a long pause the other order could
    // close a living link.
    DrainControlPackets();
    DrainSignalingPackets();
    StepPendingConnections();
    ResendActivationRequests();
    SendEchoPings();
    SyncMatching2Peers();
    PublishSignalingInfo(last_publish_us, round_us);
    return true;
}

void ProcessPendingActivations() {
    auto& state = State();
    std::vector<PendingActivation> entries;
    {
        SignalingMutexGuard guard(state);
        // The list is taken out whole so that ResolvePeer runs without the mutex. Entries queued
        // in the meantime go into the emptied list, and those to retry are added back at the end
        // without disturbing them.
        entries.swap(state.pending_activations);
    }
    std::vector<PendingActivation> kept;
    for (PendingActivation& entry : entries) {
        const s64 now = NowUs();
        if (entry.next_try_us > now) {
            kept.push_back(std::move(entry));
            continue;
        }
        if (entry.matching2_ctx_id != 0) {
            // Asked on each try, so an entry that is no longer wanted is dropped here instead of
            // being retried for ever.
            if (!Matching2PeerWanted(entry.matching2_ctx_id, entry.peer_online_id)) {
                continue;
            }
            u32 addr = 0;
            u16 port = 0;
            if (T::ResolvePeer(entry.peer_online_id, &addr, &port) && addr != 0 && port != 0) {
                ConnectMatching2Peer(entry.matching2_ctx_id, entry.peer_online_id, addr, port);
                continue;
            }
            RetryUnresolved(entry, now, "room member", kept);
            continue;
        }
        // Must be called with the signaling mutex held, and its pointer not kept beyond that. It
        // searches anew on each call, as the connection may be closed while ResolvePeer runs.
        auto live = [&]() -> ConnectionInfo* {
            const auto it = state.connections.find(entry.conn_id);
            return it == state.connections.end() || it->second.status == kStatusInactive ? nullptr : &it->second;
        };
        {
            SignalingMutexGuard guard(state);
            if (live() == nullptr) {
                continue;
            }
        }
        u32 addr = 0;
        u16 port = 0;
        if (!T::ResolvePeer(entry.peer_online_id, &addr, &port) || addr == 0 || port == 0) {
            RetryUnresolved(entry, now, "connection", kept);
            continue;
        }
        Outbox out;
        s32 transport_id = 0;
        ConnState noted = ConnState::Inactive;
        {
            SignalingMutexGuard guard(state);
            ConnectionInfo* conn = live();
            PeerTransport* t = conn != nullptr ? GetTransportLocked(conn->transport_id) : nullptr;
            if (t == nullptr) {
                continue;
            }
            transport_id = t->transport_id;
            // The resolver answers for the peer: it teaches an endpoint, and may only probe a new one.
            if (HasEndpoint(*t) && (t->addr != addr || t->port != port)) {
                NominateLocked(*t, addr, port, now, out);
            } else {
                t->addr = addr;
                t->port = port;
            }
            conn->status = t->status;
            LOG_DEBUG(Lib_NpSignaling,
                      "Signaling activation resolved: conn={} transport={} peer='{}' endpoint={:#x}:{} "
                      "start_handshake={}",
                      entry.conn_id, transport_id, entry.peer_online_id, addr, ntohs(port), entry.start_handshake);
            if (HasEndpoint(*t)) {
                t->activation_requested = true;
                t->last_activation_request_us = now;
                out.push_back(Packet(true, EncodeControl(MakeControlLocked(*t, ControlKind::ActivationRequest)),
                                     t->addr, t->port));
                LOG_DEBUG(Lib_NpSignaling, "Signaling activate send: conn={} transport={} peer='{}' endpoint={:#x}:{}",
                          entry.conn_id, transport_id, entry.peer_online_id, t->addr, ntohs(t->port));
            } else {
                LOG_DEBUG(Lib_NpSignaling, "Signaling activate skipped: conn={} transport={} endpoint unavailable",
                          entry.conn_id, transport_id);
            }
            noted = t->state;
        }
        SendOutbox(out);
        // On an established link without a handshake request there is nothing to negotiate, so the
        // events this activation completes are fired straight away.
        if (entry.start_handshake) {
            StartTransportHandshakeInitiator(transport_id);
        } else if (noted == ConnState::Established) {
            EstablishConnection(transport_id, false);
        }
    }
    if (!kept.empty()) {
        SignalingMutexGuard guard(state);
        state.pending_activations.insert(state.pending_activations.end(), std::make_move_iterator(kept.begin()),
                                         std::make_move_iterator(kept.end()));
    }
}

} // namespace Libraries::Np::SignalingHandler
