// The one record of libSceNpSignaling: contexts, connections, peer transports, staged peer-net-info
// results, the activation queue and the timed event queue, held by the NP session handler
// (`NpHandler::GetSignalingState`) for the whole run.
//
// Every field above `mutex` is guarded by that one recursive mutex: functions whose names end in
// `Locked` expect the caller to hold it (`SignalingMutexGuard`); the others take it themselves. The
// dispatch fields are guarded by `dispatch_mutex`, taken after `mutex`, never before. No game
// callback runs under either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "core/libraries/np/np_ipv4_text.h"
#include "core/libraries/np/np_types.h"
#include "kqnet_glue_kernel.h"

namespace Libraries::Np::NpSignaling {

using OrbisNpSignalingContextId = s32;
using OrbisNpSignalingConnectionId = s32;
using OrbisNpSignalingRequestId = u32;
/// The game's handler: (context id, connection id, event, error code, argument).
using OrbisNpSignalingHandler = void (*)(u32 ctx_id, u32 conn_id, s32 event, s32 error_code, void* arg);

inline constexpr s32 kSignalingErrorInvalidNpId = static_cast<s32>(0x80552715);

// The library's result codes.
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_NOT_INITIALIZED = static_cast<s32>(0x80552701);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_ALREADY_INITIALIZED = static_cast<s32>(0x80552702);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_OUT_OF_MEMORY = static_cast<s32>(0x80552703);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_CTXID_NOT_AVAILABLE = static_cast<s32>(0x80552704);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_CTX_NOT_FOUND = static_cast<s32>(0x80552705);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_REQUEST_NOT_FOUND = static_cast<s32>(0x80552707);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_CONN_NOT_FOUND = static_cast<s32>(0x8055270E);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_PEER_NETINFO_NOT_FOUND = static_cast<s32>(0x80552713);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_INFO_NOT_AVAILABLE = static_cast<s32>(0x80552714);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_INVALID_ARGUMENT = static_cast<s32>(0x80552715);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_OWN_NP_ID = static_cast<s32>(0x80552716);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_TERMINATED_BY_MYSELF = static_cast<s32>(0x80552718);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_APP_TYPE_REFUSED = static_cast<s32>(0x80552719);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_EXCEED_RATE_LIMIT = static_cast<s32>(0x8055271A);
inline constexpr s32 ORBIS_NP_SIGNALING_ERROR_OWN_ACCOUNT = static_cast<s32>(0x8055271B);
inline constexpr s32 ORBIS_NP_MATCHING2_SIGNALING_ERROR_TERMINATED_BY_MYSELF = static_cast<s32>(0x80550E18);
inline constexpr s32 kMaxContextId = 8;
inline constexpr u32 kMaxConnectionId = 0x7FFF;
/// Games built with this SDK or later are held to the activation budget.
inline constexpr u32 kActivationBudgetSdk = 0x01700000;
inline constexpr s64 kActivationBudgetFullUs = 600'000'000;
inline constexpr s64 kActivationCostUs = 6'000'000;

enum class ConnState : s32 {
    Inactive = 0,
    SendingOffer = 5,
    WaitOffer = 6,
    ConnCheck = 7,
    SendingAccept = 8,
    WaitAccept = 9,
    Established = 10,
};

struct NpSignalingContext {
    OrbisNpSignalingHandler callback = nullptr;
    void* callback_arg = nullptr;
    bool active = false;
    /// Bit 1 (2): context option 1; bit 2 (4): made by sceNpSignalingCreateContextA.
    u32 flags = 0;
    u32 compiled_sdk_version = 0;
    u64 account_id = 0;
    u32 platform_type = 0;
    OrbisNpId owner_npid{};
    OrbisNpOnlineId owner_online_id{};
    u16 bound_port = 0;
    std::atomic<u32> ext_addr{0};
    std::atomic<u16> ext_port{0};
    std::mutex stun_mutex;
    std::condition_variable stun_cv;
    s64 activate_budget_us = 0;
    s64 activate_last_update_us = 0;
};

struct ConnectionInfo {
    s32 conn_id = 0;
    s32 ctx_id = 0;
    s32 transport_id = 0;
    /// 0 inactive, 1 pending, 2 active.
    s32 status = 0;
    OrbisNpId npid{};
    OrbisNpOnlineId online_id{};
    bool sig1_established_event_fired = false;
    bool locally_activated = false;
    bool peer_activated = false;
    bool peer_activated_fired = false;
    bool mutual_fired = false;
    bool dead_fired = false;
    /// Signaling clock when made: one without a transport ends when the handshake would time out.
    s64 created_us = 0;
};

struct PeerTransport {
    s32 transport_id = 0;
    u32 addr = 0; // network byte order
    u16 port = 0; // network byte order
    u32 local_addr = 0;
    u16 local_port = 0;
    OrbisNpId npid{};
    OrbisNpOnlineId online_id{};
    OrbisNpOnlineId local_online_id{};
    s32 status = 0;
    ConnState state = ConnState::Inactive;
    bool peer_activated = false;
    bool peer_established = false;
    bool transport_established_fired = false;
    bool is_initiator = false;
    /// -1 empty, 0 a probe without answer, > 0 a round-trip time.
    s32 probe_rtt_samples[6] = {-1, -1, -1, -1, -1, -1};
    u32 probe_sample_write_index = 0;
    s64 last_echo_ping_us = 0;
    /// An echo ping went out and no pong came back yet: the next ping records it as lost (0).
    bool echo_outstanding = false;
    /// This side asked the peer to activate it and has not heard the ActivationAck yet; the ask
    /// is repeated every second (`last_activation_request_us`) while the handshake may still end.
    bool activation_requested = false;
    bool activation_acked = false;
    s64 last_activation_request_us = 0;
    /// When a packet last came from `addr`:`port` (see `SourceOfLocked`), or the transport was
    /// established.
    s64 last_peer_rx_us = 0;
    s64 last_handshake_send_us = 0;
    /// When this handshake's first packet went out (0 before): it times out 30 s later, however
    /// often it was resent meanwhile.
    s64 handshake_started_us = 0;
    /// Signaling clock at creation: a transport that never sent a handshake times out from here.
    s64 created_us = 0;
    /// From getrandom, read only by this side: a Check's nonce is the clock XOR this, so only a
    /// CheckAck that echoes a Check we sent decodes to a time we could have sent it at.
    u64 nonce_secret = 0;
    /// A Check sent to `addr`:`port` came back acknowledged from there.
    bool endpoint_confirmed = false;
    /// An endpoint a packet nominated (its own source, or the mapped address the peer reports); it
    /// replaces `addr`:`port` only when a Check sent there comes back acknowledged from there, and
    /// then only while the endpoint is unconfirmed or silent. 0 while none.
    u32 candidate_addr = 0;
    u16 candidate_port = 0;
    /// When the last Check went to a candidate: at most one each resend interval per transport.
    s64 candidate_check_us = 0;
    /// Made by a peer's ActivationRequest: sends at most a few handshakes nobody answers.
    bool from_activation_request = false;
    u32 unanswered_handshakes = 0;
};

struct CtxNpIdKey {
    s32 ctx_id = 0;
    OrbisNpId npid{};
    bool operator==(const CtxNpIdKey& other) const;
};

struct CtxNpIdKeyHash {
    std::size_t operator()(const CtxNpIdKey& key) const;
};

struct PeerNetInfoResult {
    s32 ctx_id = 0;
    /// Holds the request id.
    s32 conn_id = 0;
    u32 local_ipv4 = 0;
    u32 external_ipv4 = 0;
    u32 nat_route_kind = 0;
};

struct PendingActivation {
    s32 conn_id = 0;
    std::string peer_online_id;
    bool start_handshake = false;
    /// Signaling clock before which an unresolved activation is not tried again; 0 at once.
    s64 next_try_us = 0;
    /// The pause after the last failed resolution; 0 before the first.
    s64 backoff_us = 0;
    /// The first failed resolution was logged at info; later ones go to debug.
    bool reported = false;
    /// Non-zero: no connection but a room member of this matchmaking context that has no endpoint
    /// yet; once resolved, the context's peer synchronisation connects it.
    u16 matching2_ctx_id = 0;
};

using DispatchClock = std::chrono::steady_clock;

struct QueuedDispatch {
    DispatchClock::time_point fire_at;
    u32 delay_ms = 0;
    s32 ctx_id = 0;
    s32 conn_id = 0;
    u32 event_type = 0;
    u32 error_code = 0;
    OrbisNpSignalingHandler callback = nullptr;
    void* callback_arg = nullptr;
};

struct NpSignalingState {
    NpSignalingState();

    std::unordered_map<s32, NpSignalingContext> contexts;
    std::unordered_map<s32, ConnectionInfo> connections;
    std::unordered_map<s32, PeerTransport> peer_transports;
    std::unordered_map<CtxNpIdKey, s32, CtxNpIdKeyHash> npid_to_conn;
    std::unordered_map<s32, PeerNetInfoResult> peer_netinfo_results;
    std::vector<PendingActivation> pending_activations;
    u32 peer_netinfo_next_id = 1;
    u32 peak_connection_count = 0;
    u32 last_assigned_context_id = 0;
    u32 connection_id_seed = 0;
    u32 transport_id_seed = 0;
    bool initialized = false;
    std::recursive_mutex mutex;

    std::multimap<DispatchClock::time_point, QueuedDispatch> dispatch_queue;
    std::mutex dispatch_mutex;
    std::condition_variable dispatch_cv;
    Kernel::PthreadT dispatch_thread = nullptr;
    bool dispatch_stop = false;
    /// The thread behind `dispatch_thread` has not left its loop yet.
    bool dispatch_running = false;
    /// Which start the running thread belongs to; a thread of an older start leaves its loop.
    u64 dispatch_generation = 0;

    std::atomic<bool> runtime_stop{false};
    std::mutex runtime_thread_mutex;
    std::thread runtime_thread;
    std::mutex activation_mutex;
    std::condition_variable activation_cv;
    std::thread activation_thread;
    /// Sum of the two per-library counts below; the runtime runs while it is not 0.
    u32 context_refs = 0;
    u32 matching2_context_refs = 0;
    u32 signaling_context_refs = 0;

    /// sceNpSignalingTerminate, under `mutex`: empties the library's records and restarts the id
    /// sequences; peer transports and their seed stay for the runtime's own shutdown.
    void ResetSig1Data();
};

/// The handler's state (`NpHandler::GetInstance().GetSignalingState()`).
NpSignalingState& GetSignalingState();

class SignalingMutexGuard {
public:
    SignalingMutexGuard();
    explicit SignalingMutexGuard(NpSignalingState& state) : m_lock(state.mutex) {}

private:
    std::unique_lock<std::recursive_mutex> m_lock;
};

/// Steady clock, truncated. `NowUs` is the signaling clock: a test may replace it.
s64 NowMs();
s64 NowUs();
using SignalingClockFn = s64 (*)();
/// Null restores the steady clock. For tests; set before the threads that read it start.
void SetSignalingClockForTest(SignalingClockFn clock);

std::string OnlineIdToString(const OrbisNpOnlineId& id);
std::string OnlineIdFromNpId(const OrbisNpId& npid);
OrbisNpId NpIdFromOnlineId(const OrbisNpOnlineId& id);
bool OnlineIdEqualsString(const OrbisNpOnlineId& id, std::string_view text);
bool IsValidNpId(const OrbisNpId& npid);
/// Copies the 36 bytes at `np_id` into `out_npid` and validates the handle: 0, or 0x80552715 for a
/// null pointer (nothing written) or a rejected id (the copy stays, an info line says why). The
/// handle goes to `out_online_id` (may be null) when accepted.
s32 NormalizeNpId(const void* np_id, OrbisNpId* out_npid, OrbisNpOnlineId* out_online_id);
CtxNpIdKey MakeCtxNpIdKey(s32 ctx_id, const OrbisNpId& npid);

bool IsContextValidLocked(NpSignalingState& state, s32 ctx_id);
/// 1..8 round-robin from the last id handed out, skipping ids in use; -1 when all 8 are taken.
s32 AllocateContextIdLocked(NpSignalingState& state);
/// 1..0x7FFF from a seed drawn with getrandom, never 0, skipping ids in use; -1 when none is free.
s32 AllocateConnectionIdLocked(NpSignalingState& state);
/// 1..0x7FFF by the same stepping from `transport_id_seed`, skipping ids in use; -1 when none.
s32 AllocateTransportIdLocked(NpSignalingState& state);
void RemoveConnectionLocked(NpSignalingState& state, s32 conn_id);
void RemoveContextConnectionsLocked(NpSignalingState& state, s32 ctx_id);
/// One activation off the context's token bucket (600 s full, 6 s each); only for games built with
/// SDK 0x01700000 or later, others always pass. `now_us` is the steady clock (NowUs).
bool ConsumeActivationBudgetGatedLocked(NpSignalingContext& ctx, s64 now_us = NowUs());
bool ConsumeActivationBudgetLocked(NpSignalingContext& ctx, s64 now_us = NowUs());
/// 2 -> 10 (Established), 1 -> 1, else 0.
s32 ConnectionStateFromStatus(s32 status);
/// Mean of the positive samples of a transport's six-entry probe ring (summed in 64 bits), 0 when
/// none is positive: the one round-trip figure both libraries report.
u32 AverageProbeRtt(const s32 (&samples)[6]);
/// Samples equal to 0 (lost) in percent of the recorded ones (not -1), 0 when none is recorded.
u32 ProbeLossPercent(const s32 (&samples)[6]);
/// The game's compiled SDK version; 0 when the query fails.
u32 CaptureCompiledSdkVersion();
void SnapshotConnectionStatisticsLocked(NpSignalingState& state, u32* peak, u32* active, u32* transient,
                                        u32* established);
/// Stages this host's own view at once; the request id (0x21000000 | sequence).
u32 StagePeerNetInfoResultLocked(NpSignalingState& state, s32 ctx_id);
/// Hands out and removes a result of `ctx_id`; another context's result stays and gives false.
bool TakePeerNetInfoResultLocked(NpSignalingState& state, s32 ctx_id, s32 request_id, PeerNetInfoResult* out);
bool DropPeerNetInfoResultLocked(NpSignalingState& state, s32 ctx_id, s32 request_id);

/// Lookups by online id; each takes the mutex. First match in the connection map's order.
s32 GetActiveConnectionIdForPeer(NpSignalingState& state, std::string_view online_id);
s32 GetConnectionStatusForPeer(NpSignalingState& state, std::string_view online_id, s32* out_conn_id);
bool GetPeerAddress(NpSignalingState& state, std::string_view online_id, u32* out_addr, u16* out_port);

} // namespace Libraries::Np::NpSignaling
