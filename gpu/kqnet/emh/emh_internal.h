// The session back end's shared declarations: its configuration and signed-in account, status
// lines, the JSON client of the session service, the "EMH:np" dispatcher, the game image hooks,
// the peers table with this PC's own endpoint, and the P2P port's entry points.
// Only the back end's own units (and their tests) include this.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "emh/emh.h"

struct GuestThread;

namespace Libraries::Np {
struct OrbisNpId;
}

namespace Libraries::Http {
class TransferCancel;
}

namespace KqEmh {

using Json = nlohmann::json;

// ---- Configuration and account ----

/// Built once from the environment on the first `Cfg()`; never changed afterwards.
struct Config {
    std::string np_base;   // session service: scheme, host, optional port; "" when none is configured
    std::string auth_base; // the launcher's sign-in site; no request here uses it
    std::string stun;      // "" (the service's host, port 3478), "off", or host[:port]
    std::string ruleset;
    std::string client; // client version text, blanks turned into "/"
    std::string p2p_addr;
    int p2p_port = 3658;
    bool verify_tls = true;
};

/// The process's configuration. Any thread; the first call builds it (and prints the one warning
/// when certificate checks are switched off).
const Config& Cfg();
/// True when KQ_EMH_TRACE is exactly "1"; read once.
bool Trace();
/// Prints "EMH: <text>" on standard output; text past 1023 bytes is cut. Any thread.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The signed-in account, read once from KQ_EMH_ONLINE_ID (first 16 bytes) and KQ_EMH_TOKEN.
/// Any thread; each takes the account mutex, a leaf, for the copy only.
std::string AccountName();
std::string AccountToken();
bool SignedIn();
/// The account's online id, or "Player" without one.
std::string OnlineId();
bool Refused();
/// Records the service's refusal of the account and prints it once per process; `reason` is
/// server text and is made printable.
void MarkRefused(const std::string& reason);

/// The bound P2P port once bound, else the configured one.
int P2pPort();
void SetP2pPortBound(int port);

/// The guest-library overrides of the network, matchmaking and NP layers.
void RegisterNet(Core::Loader::SymbolsResolver* resolver);
void RegisterMatching2(Core::Loader::SymbolsResolver* resolver);
void RegisterNp(Core::Loader::SymbolsResolver* resolver);

// ---- Session-service client ----

/// One POST of `body` (compact JSON, keys in byte order) to `path` on `np_base`, over the calling
/// thread's own kept-alive connection; the reply's JSON lands in `out`. False with `error` set on
/// a failure (the first 16 of the process are printed). The call ends by its deadline, now +
/// `timeout_ms`, however slowly the service answers; connecting takes at most 5 s of it; a reply
/// head is bounded like the guest HTTP library's (4 MiB, 4096 lines), a body at 4 MiB. Any thread.
bool NpPost(const std::string& path, const Json& body, Json& out, std::string& error, int timeout_ms);
/// The same with GET and no body.
bool NpGet(const std::string& path, Json& out, std::string& error, int timeout_ms);
std::string NpBase();

/// Member `key` of `o` read as text or as a number, forgivingly; `dflt` when absent or unusable.
std::string StrOf(const Json& o, const char* key, const std::string& dflt);
std::int64_t IntOf(const Json& o, const char* key, std::int64_t dflt);

namespace Detail {

struct HttpResult {
    int status = 0;     // 0: no reply
    std::string body;
    std::string error;  // the failure, when no reply came
    bool cancelled = false; // the calling thread's switch ended it: not reported as a failure
};

/// The request as `NpPost`/`NpGet` make it, to any base (only tests use another than `np_base`).
/// `post` null means GET.
HttpResult Perform(const std::string& base, const std::string& path, const std::string* post, int timeout_ms);
/// While it lives, the calling thread's requests stop at once when `cancel` is thrown (which must
/// outlive the scope); scopes nest.
class CancelScope {
public:
    explicit CancelScope(Libraries::Http::TransferCancel* cancel);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    Libraries::Http::TransferCancel* previous_;
};
/// Success for a 2xx reply holding JSON nested at most `Libraries::Http::kMaxJsonDepth` levels
/// (a deeper one fails with the bounded parse's error, like text that is not JSON); counts and
/// prints the failures (a cancelled request fails silently).
bool ParseReply(const std::string& what, const HttpResult& r, Json& out, std::string& error);
/// A request body: compact, keys in byte order, UTF-8 as is, text that is not UTF-8 replaced.
std::string BodyText(const Json& body);
/// The largest reply body kept; a longer one fails the request.
inline constexpr std::size_t kMaxReplyBytes = 4u << 20;

} // namespace Detail

// ---- Dispatcher ----

enum class Prio : int { Context = 0, Request = 1, Signaling = 2, RoomEvent = 3 };

/// Runs `fn` on "EMH:np" no earlier than `delay_ms` from now (negative: 0); jobs run one at a time
/// ordered by due time, then `prio`, then submission. Starts the thread on first use. Any thread,
/// a job included; never runs `fn` on the caller's thread. A `Signaling` or `RoomEvent` job past
/// `Detail::kMaxQueuedNotifications` queued ones is dropped.
void DispatchAfter(std::int64_t delay_ms, Prio prio, std::function<void()> fn);
/// The back end's steady clock in whole milliseconds.
std::int64_t NowMs();
/// Runs `fn` on the session-service worker "EMH:service", a host thread of its own: jobs run one at
/// a time in submission order, so the service hears the game's room calls in the game's order.
/// Session-service calls made for the game's requests run here, never on "EMH:np", so a slow or
/// trickling service holds no game callback; a job hands what the game should hear to
/// `DispatchAfter`. Starts the thread on first use. Any thread.
void ServiceCall(std::function<void()> fn);

namespace Detail {

using Clock = std::chrono::steady_clock;
using ClockFn = Clock::time_point (*)();
using SpawnFn = int32_t (*)(GuestThread** out, void* (*entry)(void*), void* argument, uint64_t stack,
                            const char* name);
/// Seams for tests: the clock the dispatcher and `NowMs` read (null: the steady clock) and the
/// thread start (null: runtime_thread_spawn). A test that moves its clock calls `WakeDispatcher`.
void SetClock(ClockFn clock);
void SetSpawn(SpawnFn spawn);
void WakeDispatcher();
/// True while a job runs or one is due on the back end's clock, or a session-service job is queued
/// or running: a test that moves its clock waits for this to pass, so every job runs at the time
/// it was due.
bool DispatcherBusy();
/// Queued room and signaling events ("notifications") at most; one more is dropped, with one line
/// per burst. Jobs of the other priorities are never dropped.
inline constexpr std::size_t kMaxQueuedNotifications = 1024;
/// Notifications dropped at that bound since the process started.
std::uint64_t DroppedNotifications();

} // namespace Detail

// ---- Calls into the game ----

namespace Detail {

template <typename T>
std::uint64_t GuestWord(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<std::uint64_t>(value);
    } else {
        // Signed values are sign-extended, as the guest's 64-bit registers hold them.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    }
}

} // namespace Detail

/// Calls the game function at `fn` with up to six arguments as 64-bit words (the unused ones 0)
/// and returns its 64-bit result. The guest's convention is the host's System V one, so this is a
/// direct call; it runs on the calling thread, which must be a guest thread ("EMH:np" for the
/// game's callbacks) holding none of the back end's locks, since the game may call back in.
template <typename... Args>
std::uint64_t CallGuest(std::uint64_t fn, Args... args) {
    static_assert(sizeof...(Args) <= 6, "the guest convention passes six words in registers");
    using GuestFn = std::uint64_t (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                      std::uint64_t);
    std::uint64_t words[6] = {Detail::GuestWord(args)...};
    return reinterpret_cast<GuestFn>(fn)(words[0], words[1], words[2], words[3], words[4], words[5]);
}

// ---- Game image hooks ----

/// Opens the game's signaling gate once, when the supported build was recognised.
void SetSignalingGate();
/// Adds "HostArea", "HostLevel", "HostPos" and "MemberTag" to `extra` when the supported build
/// was recognised and every read of the host's whereabouts succeeds; else leaves it unchanged.
void HostExtra(Json& extra);
/// Writes `online` (or "Player" when null or empty) as a guest NP id: at most 16 characters and
/// a NUL, the rest zero. Null `out`: nothing.
void FillNpId(Libraries::Np::OrbisNpId* out, const char* online);
/// The online id in a guest NP id: up to 16 characters before the first NUL; "" for null.
std::string NpIdText(const Libraries::Np::OrbisNpId* npid);

namespace Detail {

/// Where the supported build keeps what the hooks touch, as offsets into the image mapped at
/// 0x400000, and the first 15 bytes of its character-step routine that identify it.
struct ImageLayout {
    std::uint64_t step_routine = 0x1C43EE0;
    std::uint64_t signaling_gate = 0x546CC09;
    std::uint64_t net_manager = 0x553B120;
    std::uint8_t prologue[15] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56,
                                 0x41, 0x55, 0x41, 0x54, 0x53, 0x48, 0x83};
};
/// The layout `SetImage` compares against; tests may plant another prologue before it.
ImageLayout& SupportedBuild();
/// The smallest image accepted: the network-manager pointer's offset and its 8 bytes.
inline constexpr std::uint64_t kMinImageSize = 0x553B128;

} // namespace Detail


// ---- Peers table and own endpoint ----

/// A session peer and where it can be reached. Addresses hold the four octets in network order in
/// memory (first octet in the lowest byte); ports are in host order; 0 is unknown.
struct Peer {
    std::uint16_t member_id = 0; // 0xFF00 and up: provisional, known only by online id
    std::string online_id;
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    std::uint32_t local_addr = 0;
    std::uint16_t local_port = 0;
    std::uint32_t conn_id = 0;
    int sig_status = 0;
};

/// The relay offer of a STUN answer.
struct Relay {
    bool present = false;
    std::uint8_t token[8] = {};
    std::uint16_t vport = 0;             // host order: our port on the relay server
    std::uint32_t observed_addr = 0;     // network order
    std::uint16_t observed_port = 0;     // host order
};

/// The peers table, ordered by member id. Every call takes the table's mutex for the table access
/// only and may be made from any thread; punching starts after the mutex is released.
void PeersClear();
/// Inserts or replaces the peer; a `conn_id` or `sig_status` of 0 keeps the stored one. Starts a
/// punch when the peer is not the local player and one of its four address fields changed.
void PeersUpsert(const Peer& p);
bool PeersGet(std::uint16_t member_id, Peer* out);
bool PeersFindOnline(const std::string& id, Peer* out);
void PeersSetConn(std::uint16_t member_id, std::uint32_t conn_id, int sig_status);
void PeersErase(std::uint16_t member_id);
std::vector<Peer> PeersAll();
/// Upserts the usable elements of a JSON array of member objects, at most `limit` of them (the
/// room's size: a longer list from the service is cut there); returns how many. An online id is
/// cut to the 16 characters of the guest's NP id.
int PeersFromMembers(const Json& members, std::size_t limit);
/// The characters of an online id the guest's NP id holds; longer ids from the service are cut.
inline constexpr std::size_t kOnlineIdChars = 16;
/// The most members a room has (its member mask has 64 bits).
inline constexpr std::size_t kMaxRoomMembers = 64;
/// The provisional peer of an online id (ids 0xFF00 to 0xFFFF), made or updated with the given
/// endpoint. With all 256 ids in use a new online id gets no entry: a line is printed and the
/// returned peer has member id 0.
Peer PeersProvisional(const std::string& id, std::uint32_t addr, std::uint16_t port);
/// Whether `addr` (network order) is an address of a peer in the table: the one it is reached at,
/// its LAN address, or the advertised or mapped address its member object carried.
bool PeersKnowsAddress(std::uint32_t addr);

/// This PC's LAN address as dotted text, fixed at the first call.
std::string LocalAddrText();
/// Round trip of the last answered STUN query in microseconds; 0 before the first.
int StunRttUs();

// ---- Session-service calls ----
// Each call blocks the calling thread for up to its timeout and holds no lock while the request is
// in flight; failures fill `error` (the client's texts, plus the two of the resolve) and change no
// state. Any thread.

/// The peer's address (network order) and UDP port (host order) as the service knows them; false
/// with "not registered" or "no address" when the reply names none usable.
bool ServerSignalingResolve(const std::string& id, std::uint32_t* addr, std::uint16_t* port, std::string& error);
/// Context start after a forced STUN refresh.
bool ServerContextStart(Json& reply, std::string& error);
/// The own endpoint, "MaxMembers", then the members of `extra` (when it is an object) over them.
bool ServerCreateRoom(int max_members, const Json& extra, Json& reply, std::string& error);
bool ServerJoinRoom(std::uint64_t room_id, Json& reply, std::string& error);
bool ServerLeaveRoom(const std::string& session_id, int member_id, Json& reply, std::string& error);
/// 1 while the service keeps the member in the room (an "InRoom" absent or non-zero), 0 when it
/// does not, -1 when the request failed.
int ServerHeartbeat(const std::string& session_id, int member_id);
/// Sends at most the first 16 bytes of `opt` as Base64 "OptData".
bool ServerKickMember(const std::string& session_id, int member_id, int kicker_id, const std::uint8_t* opt,
                      std::size_t opt_len, std::string& error);
/// The room session the keepalive's signaling update reports; empty and 0 outside a room.
void RoomSet(const std::string& session_id, int member_id);
void RoomClear();

// ---- Signaling hooks of the room code ----

/// The member is now in the peers table: every live connection to its online id, in any context,
/// takes the member id and becomes active (once). Reads the table before the signaling mutex.
void SignalingPeerKnown(std::uint16_t member_id);
/// Closes every live connection to the peer; DEAD follows on each after 100 ms, in ascending
/// connection id, queued after the signaling mutex is released.
void SignalingPeerDead(const std::string& online_id);
/// Marks every connection dead, without events.
void SignalingReset();

// ---- Event channel ----

/// Installs `handler` and starts the poller and keepalive host threads unless they run; while the
/// poller runs only the handler changes. The handler runs on the poller thread, one event at a
/// time, with no lock held; the event is acknowledged after it returns. Any thread.
void PollerStart(std::function<void(const Json&)> handler);
/// Asks both threads to end and returns at once; a request of either in flight is cut short (its
/// reply, if one was coming, is dropped unhandled), so both threads end within moments. Any thread.
void PollerStop();

namespace Detail {

using PostFn = bool (*)(const std::string& path, const Json& body, Json& out, std::string& error, int timeout_ms);
/// Seam for tests: what the typed calls, the poller and the keepalive send with (null: `NpPost`).
void SetPost(PostFn post);
bool Post(const std::string& path, const Json& body, Json& out, std::string& error, int timeout_ms);
/// Standard Base64 (RFC 4648, "=" padding).
std::string Base64(const std::uint8_t* data, std::size_t size);
/// The signaling update the keepalive sends when the mapped endpoint changed.
void ServerSignalingUpdate();
/// The end, on the back end's clock, of the pause the poller or the keepalive is waiting in; 0
/// while it is not waiting. A test that moves its clock calls `WakeEventChannel`.
std::int64_t PollerPauseUntil();
std::int64_t KeepalivePauseUntil();
void WakeEventChannel();
/// Poller and keepalive threads, of any generation, that have not returned yet.
int EventChannelThreads();
/// The cursor the current poller has published.
std::int64_t PollerCursor();
/// Whether every event the service had queued for this player by `since_ms` (the back end's clock)
/// has been handed to the handler: the poller is not running; or a poll sent after `since_ms` was
/// answered and its event handled; or the service has held a poll for a second since `since_ms`
/// (a long poll answers at once when something is queued). Any thread.
bool EventsCaughtUp(std::int64_t since_ms);
/// `ms` times a factor drawn uniformly from [0.8, 1.2).
int Jitter(int ms);

/// What the poller carries from one poll to the next.
struct PollState {
    int wait = 25000;        // the "WaitMs" asked for; 0: none
    int backoff = 0;         // the last failure pause before jitter; 0 after a success
    std::int64_t cursor = 0; // position in the service's event stream
};
/// What follows one poll.
struct PollStep {
    bool handle = false;         // the reply is an event: hand it over, then acknowledge
    std::int64_t ack_cursor = 0; // the acknowledgement's "Cursor"
    int pause_ms = 0;            // the pause before the next poll; 0: poll at once
    bool jitter = false;         // the pause is a back-off and gets its jitter
};
/// The poll request for `state`, and its timeout.
Json PollRequest(const PollState& state, const std::string& online_id);
int PollTimeoutMs(const PollState& state);
/// Applies one poll's outcome (`ok` with its `reply`, else a failure while the account is
/// `refused` or not) to `state`.
PollStep PollOutcome(PollState& state, bool ok, const Json& reply, bool refused);
/// Reads a resolve reply as `ServerSignalingResolve` does.
bool ResolveReply(const Json& reply, std::uint32_t* addr, std::uint16_t* port, std::string& error);

} // namespace Detail

// ---- P2P port ----

/// One STUN Binding query to `host` (name or dotted address) on `port` through the P2P port,
/// opening it if needed; waits at most `timeout_ms`. True when the queried server answered with a
/// mapped address: the address (network order) and port (host order) go to the outputs that are
/// not null. With `relay` not null the query asks for a relay and the offer updates the relay
/// link. False at once while another query of the port is pending. Any thread; takes the network
/// registry mutex, then the port's.
bool P2pStun(const std::string& host, std::uint16_t port, int timeout_ms, std::uint32_t* mapped_addr,
             std::uint16_t* mapped_port, Relay* relay);
/// Starts hole punching from the open P2P port towards a peer (`addr`, `local_addr` in network
/// order, ports in host order) on the port's one punch thread; returns at once. A punch towards an
/// endpoint already being punched only takes the new name and LAN endpoint; past 64 punches at once
/// a new one is refused with a line. Nothing happens without an open port, an address or a port,
/// or when the peer sits on the relay.
void P2pPunch(const char* label, std::uint32_t addr, std::uint16_t port, std::uint32_t local_addr,
              std::uint16_t local_port);
/// The dotted address of this PC's interface that routes to `host`; "" when unknown. Sends nothing.
std::string DetectLanAddress(const std::string& host);

namespace Detail {

/// The own-endpoint refresh with its settings passed in (`stun`: "", "off" or host[:port];
/// `np_base`: the service whose host stands in for an empty `stun`).
void MappedRefresh(bool force, const std::string& stun, const std::string& np_base);
/// The endpoint object the room calls send, with `MappedRefresh(false)` of the process settings.
Json OurEndpoint();
/// The mapped endpoint as last learned: dotted text ("" unknown) and port.
std::pair<std::string, int> Mapped();
/// The P2P port's senders read it without a lock through Core::Net::P2P::MappedEndpoint, which a
/// refresh sets (core/net/p2p_peer_rule.h).
/// Forgets the mapped endpoint and the refresh time (tests).
void MappedReset();
/// Host part of a URL: after "://", before the first "/" and the first ":".
std::string HostOf(const std::string& base);

} // namespace Detail

} // namespace KqEmh
