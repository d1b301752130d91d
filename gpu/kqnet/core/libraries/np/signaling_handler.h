// Peer transports (one per peer online id, ids 1..0x7FFF), their handshake (Offer, Accept, Check,
// CheckAck), the control, echo and address-discovery packets, and the two host threads that drive
// them while a matchmaking or signaling context holds a reference: the runtime thread (receives,
// resends, timeouts, echoes, peer sync, publication) and the activation thread (resolves and asks
// peers that the game activated).
//
// State: the signaling state's tables under its recursive mutex; functions ending in `Locked`
// expect it held, the others take it themselves and must be called without it. Packets are sent
// and events dispatched after the mutex is released: `Locked` functions that produce packets put
// them in an `Outbox` the caller sends (`SendOutbox`) once it has unlocked. The one exception is
// `QueueMatching2DeadForTransport` when a peer closes a transport no connection uses, which takes
// the matchmaking cache locks inside the signaling mutex (order: signaling mutex, then cache).
//
// The packet format is the peers' own and carries no authentication (that would need keys from the
// game server); within it, a receiver here trusts only what a round trip proved. Whether a datagram
// is the peer's is decided in one place, `SourceOfLocked`, by the source the P2P transport reports,
// never by the online ids or the mapped address inside it: handshake, control and echo packets and
// "heard from the peer" count only from the transport's endpoint. An endpoint comes from the server
// (the resolver, a room member's address), from the first packet of a transport that has none, or
// from a candidate (another source, or a mapped address the peer reports) whose Check came back
// acknowledged from there with a nonce this side made, and then only while the endpoint is
// unconfirmed or silent. The server's address echo counts only from its endpoint, and activation
// requests from strangers are capped. Every such drop is counted (`GetDropCounts`).
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_signaling/np_signaling_packets.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/np_types.h"

namespace Libraries::Np::NpMatching2 {
struct ContextObject;
}

namespace Libraries::Np::SignalingHandler {

using NpSignaling::ConnState;
using NpSignaling::ConnectionInfo;
using NpSignaling::PeerTransport;

inline constexpr s32 kStatusInactive = 0;
inline constexpr s32 kStatusPending = 1;
inline constexpr s32 kStatusActive = 2;

inline constexpr s32 kErrorTerminatedByPeer = static_cast<s32>(0x80552710);
inline constexpr s32 kErrorTimeout = static_cast<s32>(0x80552711);
inline constexpr s32 kErrorTerminatedByMyself = static_cast<s32>(0x80552718);
inline constexpr s32 kMatching2ErrorTerminatedByPeer = static_cast<s32>(0x80550e10);
inline constexpr s32 kMatching2ErrorTimeout = static_cast<s32>(0x80550e11);
inline constexpr s32 kMatching2ErrorTerminatedByMyself = static_cast<s32>(0x80550e18);

inline constexpr s32 kEventDead = 0;
inline constexpr s32 kEventEstablished = 1;
inline constexpr s32 kEventPeerDeactivated = 11;
inline constexpr s32 kEventMutualActivated = 12;

inline constexpr s64 kHandshakeResendUs = 500'000;
/// A handshake not established this long after its first packet went out ends with DEAD.
inline constexpr s64 kHandshakeTimeoutUs = 30'000'000;
/// A confirmed endpoint heard from within this long keeps its place against a confirmed candidate.
inline constexpr s64 kEndpointStaleUs = 3'000'000;
/// An ACTIVE transport that heard nothing from its peer for this long is closed as timed out.
inline constexpr s64 kPeerSilenceTimeoutUs = 30'000'000;
inline constexpr s64 kEchoIntervalUs = 1'000'000;
/// An ActivationRequest without its ActivationAck is sent again this often (a datagram may be lost).
inline constexpr s64 kActivationResendUs = 1'000'000;
inline constexpr s64 kPublishIntervalUs = 5'000'000;
/// A StunEcho counts only this long after a StunPing went to the server's endpoint.
inline constexpr s64 kStunEchoWindowUs = 5'000'000;
inline constexpr std::chrono::milliseconds kRoundPause{5};
inline constexpr std::chrono::milliseconds kNoTransportPause{50};
inline constexpr std::chrono::milliseconds kActivationWait{250};
inline constexpr s64 kActivationBackoffFirstUs = 250'000;
inline constexpr s64 kActivationBackoffMaxUs = 5'000'000;
inline constexpr u32 kReceiveBuffer = 256;
/// Transports made by strangers' ActivationRequests: at most this many at once, each sending at
/// most `kRequestHandshakeBudget` handshakes without an answer, and per source address a bucket
/// of `kRequestBurst` creations refilled by one every `kRequestRefillUs`.
inline constexpr u32 kMaxRequestTransports = 64;
inline constexpr u32 kRequestHandshakeBudget = 5;
inline constexpr u32 kRequestBurst = 4;
inline constexpr s64 kRequestRefillUs = 1'000'000;

/// Which library holds a reference on the runtime: each keeps its own count.
enum class RefOwner { Matching2, Signaling };

/// A packet to send once the signaling mutex is released.
struct OutPacket {
    bool control = false;
    std::vector<u8> bytes;
    u32 addr = 0; // network byte order
    u16 port = 0; // network byte order
};
using Outbox = std::vector<OutPacket>;
/// Sends each with `ControlSendTo` or `SignalingSendTo`, in order. Without the signaling mutex.
void SendOutbox(const Outbox& outbox);

/// Packets dropped by the checks above, since the start or the last reset.
struct DropCounts {
    u64 unknown_sender = 0;        // handshake or control naming no transport
    u64 forged_check_ack = 0;      // a CheckAck whose nonce this side never made
    u64 endpoint_unconfirmed = 0;  // a packet from another endpoint than the transport's
    u64 stun_echo_refused = 0;     // not from the server's endpoint, or no ping outstanding
    u64 echo_pong_refused = 0;     // unknown transport id or not from its endpoint
    u64 activation_no_context = 0; // names no active context's owner
    u64 activation_capped = 0;     // request transports at the cap
    u64 activation_rate_limited = 0;
};
DropCounts GetDropCounts();
void ResetDropCounts();

/// Test seam for the threads' pauses; null restores std::this_thread::sleep_for. Set it (and the
/// signaling clock) before the threads start.
using SleepFn = void (*)(std::chrono::microseconds);
void SetSleepForTest(SleepFn sleep);

// Start and stop. Any thread but the runtime's own two; serialised among themselves.
void Start();
/// Stops and joins both threads unless a reference is held.
void Stop();
void AddContextRef(RefOwner owner);
/// One reference of `owner` fewer (none below 0); stops the threads when no library holds one.
/// Call once per context that `AddContextRef` counted.
void ReleaseContextRef(RefOwner owner);
u32 ContextRefs(RefOwner owner);
bool IsRunning();

// Transports. `Locked`: the signaling mutex is held.
PeerTransport* GetTransportLocked(s32 id);
/// The live (not `Inactive`) transport of `peer` (text), 0 when none.
s32 FindTransportByOnlineIdLocked(std::string_view peer);
/// Finds or creates the peer's transport; an existing one keeps its endpoint unless it had none.
/// -1 when no id is free.
s32 EnsureTransportLocked(const OrbisNpOnlineId& local, const OrbisNpOnlineId& peer, const OrbisNpId& npid,
                          u32 addr, u16 port);
/// Queues the 62 bytes for the transport's endpoint and notes the send; nothing without an endpoint
/// or when a request-made transport has used its unanswered budget.
void SendHandshakeLocked(PeerTransport& transport, const NpSignaling::SignalingHandshake& packet, Outbox& out);
NpSignaling::SignalingHandshake MakeHandshakeLocked(const PeerTransport& transport, NpSignaling::HandshakeKind kind);
NpSignaling::SignalingControl MakeControlLocked(const PeerTransport& transport, NpSignaling::ControlKind kind);
void SyncSig1ConnectionsForTransportLocked(s32 id);
/// Where a datagram from `from_addr`:`from_port` (network byte order, as the P2P transport reports
/// it) stands to the transport: its endpoint, the candidate a Check was sent to, or a stranger.
enum class PacketSource { Endpoint, Candidate, Stranger };
PacketSource SourceOfLocked(const PeerTransport& transport, u32 from_addr, u16 from_port);
/// Queues a control Close for the connection's transport when its endpoint is known.
void SendControlCloseLocked(const ConnectionInfo& conn, NpSignaling::ControlReason reason, Outbox& out);

/// The initiator's step for the transport's state (Offer, Accept or Check); takes the mutex.
void StartTransportHandshakeInitiator(s32 id);
/// One received datagram of any channel, from `from_addr`:`from_port` (network byte order).
void ProcessSignalingPacket(const void* data, u32 len, u32 from_addr, u16 from_port);
/// Moves the transport to `Established` once (with one `Established` control to the peer) and
/// delivers its connections' pending PEER_ACTIVATED, ESTABLISHED and MUTUAL_ACTIVATED events.
void EstablishConnection(s32 id, bool peer_activated_hint);
/// Closes the connection (and its transport) once with DEAD `sig_err` for its context and
/// `m2_err` for matchmaking peers of the transport; the transport's id becomes free.
void CloseConnectionAndDispatchDead(s32 conn_id, s32 sig_err, s32 m2_err);
/// Closes the transport and every connection on it with the dead notices, and erases it.
void CloseTransportAndDispatchDead(s32 id, s32 sig_err, s32 m2_err);

// The runtime thread's steps, each callable alone (tests drive them on a fake clock).
void DrainControlPackets();
void DrainSignalingPackets();
/// Resends due handshakes and closes transports that timed out (a handshake 30 s after its first
/// packet, an active transport after 30 s without a packet from its endpoint), and ends
/// libSceNpSignaling connections that never had a transport once the handshake timeout passed.
/// Without a transport (`transport_up` false) nothing is resent, but the timeouts still run, so an
/// activation that can never be resolved ends with DEAD and the timeout code.
void StepPendingConnections(bool transport_up = true);
/// Pings each active transport with an endpoint once a second; a ping whose pong has not come by
/// the next one goes into the sample ring as a lost probe (0).
void SendEchoPings();
/// Repeats the ActivationRequest of live libSceNpSignaling connections whose peer has not
/// acknowledged it, once a second.
void ResendActivationRequests();
/// Publishes the local online ids when `last_publish_us` is 0 or more than 5 s before `round_us`;
/// `last_publish_us` becomes `round_us` when at least one ping went out.
void PublishSignalingInfo(s64& last_publish_us, s64 round_us);
/// One round without its pause: false when no transport could be started.
bool RunRound(s64& last_publish_us);
/// The activation thread's step: resolves, asks and starts handshakes for due activations, and
/// connects the matchmaking room members queued without an endpoint once resolved; unresolved
/// ones wait 250 ms, doubling up to 5 s.
void ProcessPendingActivations();
/// A StunPing went to the matchmaking server's endpoint now: its echo is accepted for 5 s.
void NoteStunPingSent();

// libSceNpSignaling's connections (as opposed to matchmaking's room peers). Game threads, without
// the signaling mutex: each takes it for its table work and releases it before it sends or
// delivers events.

/// Creates or reuses the connection of context `ctx_id` to `peer`, ties it to the peer's transport
/// and queues the activation for the activation thread. 0 with the id in `out_conn_id`, or
/// 0x80552715 (null out), 0x80552701, 0x80552705, 0x80552716 (own NpId), 0x8055271A (budget) or
/// 0x80552703 (no id). A refusal changes nothing, except that an INACTIVE connection of the same
/// key may already be gone. When the transport is established already the connection's events are
/// delivered before the return, without a new handshake.
s32 ActivateSig1(s32 ctx_id, const OrbisNpId& peer, const OrbisNpOnlineId& peer_online_id, s32* out_conn_id);
/// Tells an established peer (control Close, Deactivate) and closes with DEAD 0x80552718.
void DeactivateSig1(s32 conn_id);
/// Tells the peer when its endpoint is known (Close, Terminate) and closes with DEAD 0x80552718.
void TerminateSig1(s32 conn_id);
struct Matching2Member {
    OrbisNpId npid{};
    u32 addr = 0; // network byte order, 0 when the server gave none
    u16 port = 0;
};
/// The first room member with this account id and a non-empty NpId, as below.
bool FindMatching2Member(u64 account_id, Matching2Member* out);
/// The NpId of the first member (matchmaking contexts 1 to 10, rooms and members in id order) with
/// this account id and a non-empty NpId; false with `out` untouched when none. Takes each room
/// cache in turn; call without the signaling mutex.
bool FindMatching2MemberNpId(u64 account_id, OrbisNpId* out);
/// Appends the activation and wakes the activation thread. Signaling mutex held.
void QueueActivationLocked(s32 conn_id, std::string_view peer, bool start_handshake);

/// Whether a live libSceNpSignaling connection (status not 0, no DEAD fired) uses the transport.
bool HasSig1ConnectionForTransportLocked(s32 id);

// Provided by matchmaking's peer synchronisation (signaling_handler_matching2.cpp). Lock order:
// the signaling mutex, then a room cache; the start and stop paths take them one after the other.

/// Opens transports to the room members the context should talk to (MESH: all; STAR with a main
/// member: the main member talks to all, the others to it). Members with no endpoint known are
/// queued for the activation thread, so the call never waits for the server. Any thread but the
/// runtime's two, without the signaling mutex or a cache lock.
void StartMatching2(NpMatching2::ContextObject& ctx);
/// Mirrors each peer transport into its `PeerInfo`; ESTABLISHED comes once per peer, no earlier
/// than 1 s after the transport went ACTIVE. Runtime thread, every round.
void SyncMatching2Peers();
/// DEAD for every context and room whose peer used the transport. May run under the signaling mutex.
void QueueMatching2DeadForTransport(s32 transport_id, s32 error_code);
/// Closes the room's peer transports (those no libSceNpSignaling connection still uses).
void StopMatching2(NpMatching2::ContextObject& ctx, u64 room_id, s32 error_code);
/// The same for every cached room of the context.
void StopMatching2(NpMatching2::ContextObject& ctx, s32 error_code);
/// Activation thread: whether the context still has a member `peer` without a transport.
bool Matching2PeerWanted(u16 ctx_id, std::string_view peer);
/// Activation thread: connects the context's members `peer` to the resolved endpoint.
void ConnectMatching2Peer(u16 ctx_id, std::string_view peer, u32 addr, u16 port);

} // namespace Libraries::Np::SignalingHandler
