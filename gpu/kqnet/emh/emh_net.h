// The session back end's one UDP P2P port: its wire formats (P2P header, relay frames, hole-punch
// probe, STUN Binding request and answer), the open port with its reader thread and the receive
// queues of the guest P2P sockets, the relay link and the wake generation of epoll waits.
// Only the back end's network units and their tests include this.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "core/net/host_socket.h"
#include "emh/emh_internal.h"

namespace KqEmh::Detail {

namespace Host = Core::Net::Host;

// ---- Wire formats ----

/// The largest datagram the port reads or sends; a longer arrival is dropped.
inline constexpr std::size_t kMaxDatagram = 2048;
/// The hole-punch probe.
inline constexpr std::uint8_t kProbe[8] = {0xFE, 'k', 'q', 'h', 'p', 0x00, 0x00, 0x00};
inline constexpr std::uint32_t kStunCookie = 0x2112A442;
inline constexpr std::uint16_t kStunRelayRequest = 0x8100;
inline constexpr std::uint16_t kStunRelayOffer = 0x8101;

struct P2pHeader {
    std::uint16_t src_vport = 0;
    std::uint16_t dst_vport = 0;
    std::size_t length = 0;
};

/// Writes the 4-byte form when both virtual ports are below 256, else the 6-byte form; returns
/// the length written.
std::size_t WriteP2pHeader(std::uint16_t src_vport, std::uint16_t dst_vport, std::uint8_t out[6]);
/// The P2P header at the start of `datagram`, if it has one: 0xFF, a flags byte (0x20: a 4-byte
/// field follows and is skipped; 0x40: one-byte ports), then the two ports.
std::optional<P2pHeader> ReadP2pHeader(std::span<const std::uint8_t> datagram);

/// The frame that carries `packet` through the relay: 0xFB 'R', token, destination port on the
/// relay (network order, as the game gave it), packet.
std::vector<std::uint8_t> WrapRelayFrame(const std::uint8_t token[8], std::uint16_t port_nbo,
                                         std::span<const std::uint8_t> packet);
struct RelayFrameIn {
    std::uint16_t port_nbo = 0; // the sender's port on the relay
    std::span<const std::uint8_t> packet;
};
/// A frame from the relay server (0xFB 'r', sender's port, packet), judged by its bytes alone.
std::optional<RelayFrameIn> ReadRelayFrame(std::span<const std::uint8_t> datagram);

/// A Binding request with the magic cookie and `txid`; with `relay_token` not null it carries the
/// relay attribute ("kqr1" and the token).
std::vector<std::uint8_t> BuildBindingRequest(const std::uint8_t txid[12], const std::uint8_t* relay_token);

struct BindingAnswer {
    std::uint32_t addr = 0; // network order
    std::uint16_t port = 0; // host order
    Relay relay;
};
/// Reads a Binding success answer to the query whose cookie and id are `txid16` (bytes 4 to 19 of
/// the request). MAPPED-ADDRESS is preferred over XOR-MAPPED-ADDRESS (0x0020 or 0x8020); a relay
/// offer (0x8101) lands in `out.relay`. False for any other datagram, a truncated one, or an
/// answer without a usable (non-zero) mapped address.
bool ParseBindingResponse(std::span<const std::uint8_t> datagram, const std::uint8_t txid16[16], BindingAnswer& out);
/// Whether the datagram looks like a STUN success answer: type 0x0101 and the magic cookie.
bool LooksLikeStunAnswer(std::span<const std::uint8_t> datagram);

// ---- Receive queues ----

/// One received game datagram.
struct Datagram {
    std::vector<std::uint8_t> data; // payload after the P2P header
    std::uint32_t addr = 0;         // sender, network order
    std::uint16_t port = 0;         // sender's port, network order (its port on the relay when relayed)
    std::uint16_t vport = 0;        // sender's virtual port; 0 without a P2P header
};

/// The most datagrams a queue keeps; a further arrival drops the oldest.
inline constexpr std::size_t kQueueLimit = 256;

/// The receive queue of one guest P2P socket. The reader appends under `mu` and notifies `cv`;
/// the socket's close sets `closed` and its abort advances `aborts`, both under `mu` with a notify,
/// so that a receive blocked on the queue ends.
struct SockQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Datagram> q;
    int sock = 0;
    std::uint16_t vport = 0;
    std::uint64_t dropped = 0; // datagrams dropped at the limit
    bool closed = false;
    std::uint64_t aborts = 0;
};

// ---- The port ----

/// Sources remembered in `heard` at most; older ones go first.
inline constexpr std::size_t kHeardLimit = 1024;
/// Hole punches one port runs at once (a room's 64 members at most); one more is refused.
inline constexpr std::size_t kMaxPunches = 64;
/// Rounds of probes a punch sends, one each 500 ms, unless the peer is heard first.
inline constexpr int kPunchRounds = 40;

/// One hole punch towards a peer: its endpoints (the reachable one first, then its LAN one) get a
/// probe each round until the peer is heard from one of them or the rounds run out.
struct Punch {
    std::string name;
    std::uint64_t peer = 0;           // the endpoint the punch was asked for (SourceKey), maybe not a target
    std::vector<sockaddr_in> targets; // where a peer can be of the public and the LAN endpoint
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point next_round;
    int rounds = 0;
    int probes = 0;
};

/// One open UDP port, shared by the registry, its reader and the sockets attached to it; its reader
/// and puncher threads end in `p2p_port_close`. The descriptor is closed only when the last
/// reference goes, so a thread still holding the port never sends on a number the process has
/// reused.
struct UdpPort {
    UdpPort() = default;
    UdpPort(const UdpPort&) = delete;
    UdpPort& operator=(const UdpPort&) = delete;
    ~UdpPort();

    Host::NativeSocket fd = Host::InvalidSocket;
    std::uint16_t port = 0; // bound port, host order
    std::mutex mu;          // guards everything below but `stop`, `wake` and the counters
    std::map<std::uint16_t, std::shared_ptr<SockQueue>> by_vport;
    std::thread reader;
    std::atomic<bool> stop{false};
    Host::WakeHandle wake; // ends the reader's wait when `stop` is set

    bool stun_pending = false;
    bool stun_done = false;
    std::uint8_t stun_txid[16] = {};
    std::uint32_t stun_server_addr = 0;     // the pending query's server, network order
    std::uint16_t stun_server_port = 0;     // network order
    std::uint32_t stun_addr = 0;
    std::uint16_t stun_port = 0;
    /// The taken answer's relay offer; cleared when a query starts, never by an answer not taken.
    Relay stun_relay;
    std::condition_variable stun_cv;
    /// Every STUN server this port queried (source keys); their stray answers are dropped.
    std::set<std::uint64_t> stun_servers;
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> heard;

    /// The punches under way, at most one per reachable endpoint; the puncher thread, started with
    /// the first, sends every punch's rounds and is joined by `p2p_port_close`.
    std::vector<Punch> punches;
    std::thread puncher;
    std::condition_variable punch_cv;

    std::atomic<std::uint64_t> dropped_unknown{0}; // from a source that is no peer nor the relay
    std::atomic<std::uint64_t> dropped_stun{0};    // STUN answers that matched no pending query
    std::atomic<std::uint64_t> dropped_unrouted{0}; // no queue attached
};

/// The sender's port and address as carried on the wire, as one key.
constexpr std::uint64_t SourceKey(std::uint32_t addr_nbo, std::uint16_t port_nbo) {
    return (static_cast<std::uint64_t>(port_nbo) << 32) | addr_nbo;
}

/// The network registry mutex: before any port's `mu`.
std::mutex& NetMutex();
/// The open port registered under `want`, or a new one bound to `want` or one of the next 15
/// ports when it is busy; empty when none could be opened. Caller holds `NetMutex()`.
std::shared_ptr<UdpPort> p2p_port_open(std::uint16_t want);
/// The port registered under `port`, without opening anything. Caller holds `NetMutex()`.
std::shared_ptr<UdpPort> p2p_port_find(std::uint16_t port);
/// Registers `queue` under its virtual port, replacing any queue there. Any thread.
void p2p_attach(UdpPort& port, const std::shared_ptr<SockQueue>& queue);
/// Removes the queue registered under its virtual port when it is this one; with no queue left
/// the port closes (`p2p_port_close`). Caller holds `NetMutex()`.
void p2p_detach(const std::shared_ptr<UdpPort>& port, const std::shared_ptr<SockQueue>& queue);
/// Stops and joins the reader and the puncher (whose unfinished punches end "nothing heard") and
/// removes the port from the registry; the descriptor closes with the last reference. Caller holds
/// `NetMutex()`; not from the reader or the puncher itself.
void p2p_port_close(const std::shared_ptr<UdpPort>& port);

/// True when the relay is on and `addr` is the relay server while `port_nbo` is not its STUN port.
/// Then copies the token and the server's STUN endpoint to the outputs that are not null.
bool relay_target(std::uint32_t addr, std::uint16_t port_nbo, std::uint8_t token[8], sockaddr_in* stun_sa);
/// Whether the sender is the relay server's STUN endpoint with the relay on.
bool from_relay_server(std::uint32_t addr, std::uint16_t port_nbo);
/// Turns the relay off (tests).
void RelayReset();

/// Whether a datagram from the P2P port `own_port` may go to `addr` (network order) `port` (host
/// order): the peer address rule (core/net/p2p_peer_rule.h) with this host's facts (read at the
/// first call and again, at most once a second, when `refresh`), the mapped endpoint as last
/// learned, and loopback peers as the online layer allows them. `to_own`: the game's own datagrams,
/// which may reach this game's own endpoint (its other virtual ports). A refusal is printed once
/// per address. Any thread; takes only a lock of its own, after any other.
bool PeerMayBeAt(std::uint32_t addr, std::uint16_t port, std::uint16_t own_port, bool to_own, bool refresh);

/// Sends `packet` (P2P header and payload) from the port to `addr`:`port_nbo`, wrapped for the
/// relay when the destination sits on it. Without `dontwait` a full send buffer is waited out in
/// steps of 100 ms. Returns the bytes of `packet` sent (the relay frame's own 12 not counted). A
/// destination no peer can be at (`PeerMayBeAt` with `to_own`: the game may send to its own
/// endpoint, to reach its other virtual ports) gets nothing, as a datagram lost on the way: the
/// packet's size is returned.
Host::IoResult p2p_send_packet(const UdpPort& port, std::span<const std::uint8_t> packet, std::uint32_t addr,
                               std::uint16_t port_nbo, bool dontwait);

/// The wake generation of epoll waits: every arrival and epoll change bumps it.
void net_wake();
std::uint32_t wake_gen();
/// Waits until the generation differs from `gen` or `until` passes.
void wake_wait(std::uint32_t gen, std::chrono::steady_clock::time_point until);

} // namespace KqEmh::Detail
