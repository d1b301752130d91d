// The P2P transport: every peer-to-peer datagram, stream segment and signalling packet of the game
// travels over one non-blocking host UDP socket. Datagram sockets are addressed by virtual ports
// (vports), stream sockets carry one user-space TCP connection each (p2p_stream.h), and
// signalling packets are queued per channel for whoever polls them.
//
// Threads: one receive thread per transport reads the UDP socket (at most 1024 datagrams per
// wake), decodes each frame with the codec, delivers it and then runs the connections' timers; it
// sleeps until the earliest timer and is woken early when a guest call makes an earlier one. Guest
// threads call the sockets (p2p_socket.h) and the signalling functions.
//
// Locks: one mutex guards the transport, its sockets and every record; the codec's own locks (the
// keyring's, its caches') are taken under it, never the other way round. Readiness flags are
// changed under it; waiting on them needs no lock.
//
// Lifetime: owned by shared references (the service's and each socket's); the receive thread and
// every record it reaches hold none, so the last reference is never dropped on the receive thread
// and the destructor can always join it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "core/net/host_socket.h"
#include "core/net/p2p_framing.h"
#include "core/net/p2p_peer_rule.h"
#include "core/net/p2p_socket.h"
#include "core/net/p2p_stream.h"
#include "core/net/p2p_types.h"

namespace Core::Net::P2P {

// One stream connection as the transport files it.
struct ConnectionKey {
    Endpoint peer;
    std::uint16_t peer_vport = 0;
    std::uint16_t local_vport = 0;

    friend bool operator<(const ConnectionKey& a, const ConnectionKey& b) {
        if (!(a.peer == b.peer)) {
            return a.peer < b.peer;
        }
        return std::pair(a.peer_vport, a.local_vport) < std::pair(b.peer_vport, b.local_vport);
    }
};

struct TransportConfig {
    TcpConfig tcp;
    std::size_t datagram_queue_bytes = 40960;   // payload bytes a datagram socket may hold unread
    std::size_t signaling_queue_packets = 256;  // packets a signalling channel may hold unread
    std::size_t signaling_channels = 3;         // at least 1 is made
    // The channel of a received signalling packet; empty means channel 0. Runs on the receive
    // thread under the transport's mutex: it must not call back into the transport.
    std::function<std::uint64_t(std::span<const std::uint8_t>)> classify_signaling;
    int max_backlog = 64;
    bool verify_stream_checksum = false;
    // Told of each destination the peer address rule (p2p_peer_rule.h) refuses, the first time,
    // with the rule's reason. Runs under the transport's mutex: it must not call back into it.
    std::function<void(const Endpoint& to, const char* why)> refused;
};

struct Connection;
struct ListenerState;
struct DatagramBinding;
class DatagramSocketImpl;
class StreamSocketImpl;

class Transport : public std::enable_shared_from_this<Transport> {
public:
    // Binds `bind` with exclusive use of the port (no SO_REUSEADDR) and starts the receive thread.
    // Empty with `error` set on failure: `NoBufs` without a wake handle, else the host error of
    // socket creation, the exclusive-use setting or the bind.
    static std::shared_ptr<Transport> Create(int family, const Endpoint& bind, std::unique_ptr<Codec> codec,
                                             TransportConfig config, Host::Error& error);
    // Stops and joins the receive thread. Never runs on it (see Lifetime above).
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    std::shared_ptr<DatagramSocket> CreateDatagram();
    std::shared_ptr<StreamSocket> CreateStream();

    // Frames `payload` as a plain signalling packet and sends it; the UDP send's error. A
    // destination no peer can be at, this game's own endpoint included, gets nothing (`Ok`, as a
    // packet lost on the way).
    Host::Error SendSignaling(std::span<const std::uint8_t> payload, const Endpoint& to);
    // The oldest packet of `channel` and its sender; false when the channel is empty or missing.
    // Never waits: consumers poll.
    bool RecvSignaling(std::uint64_t channel, std::vector<std::uint8_t>& out, Endpoint& from);

    // The UDP port bound, host order.
    std::uint16_t BoundPort() const { return bound_port_; }
    int Family() const { return family_; }

    // Drops outgoing frames with this probability (they count as sent). Tests only.
    void SetOutgoingLossForTesting(double probability);
    // Handles `datagram` as if it had just arrived from `sender`, then runs the due timers, on the
    // calling thread. Fuzzers only.
    void InjectForTesting(std::span<const std::uint8_t> datagram, const Endpoint& sender);
    // The grant the host made for the 1 MiB receive buffer (Linux caps it by net.core.rmem_max).
    int ReceiveBufferGranted() const { return receive_buffer_granted_; }

private:
    friend class DatagramSocketImpl;
    friend class StreamSocketImpl;
    using Clock = std::chrono::steady_clock;

    Transport(int family, std::unique_ptr<Codec> codec, TransportConfig config);

    void ThreadMain();
    void HandlePacket(std::span<const std::uint8_t> bytes, const Endpoint& sender, Clock::time_point now);
    void HandleStreamSegment(std::span<const std::uint8_t> bytes, std::uint8_t mode, const Endpoint& sender,
                             Clock::time_point now);
    void HandleDatagram(Codec::Decoded& decoded, const Endpoint& sender);
    void RunTimers(Clock::time_point now);
    void Update(const std::shared_ptr<Connection>& connection);
    void Reschedule(const Connection& connection);
    std::shared_ptr<Connection> NewConnection(const ConnectionKey& key, Protection protection,
                                              std::shared_ptr<Readiness> readiness);
    void EmitSegment(Connection& connection, std::span<const std::uint8_t> segment);
    std::uint32_t NewIss(const ConnectionKey& key);
    std::uint16_t AllocateVport(bool stream);
    // The one send step of every frame. IPv4 destinations pass the peer address rule first: the
    // game's own datagrams and segments (`to_own`) may reach this game's own endpoint, signalling
    // to endpoints a service or a peer named may not. A refused frame counts as sent.
    Host::Error SendPacket(std::span<const std::uint8_t> frame, const Endpoint& to, bool to_own);
    bool LoseForTesting();

    const int family_;
    const std::unique_ptr<Codec> codec_;
    const TransportConfig config_;
    Host::NativeSocket socket_ = Host::InvalidSocket;
    std::uint16_t bound_port_ = 0;
    int receive_buffer_granted_ = 0;

    std::mutex mutex_; // guards everything below and every record and socket of this transport
    std::map<std::uint16_t, std::shared_ptr<DatagramBinding>> datagram_bindings_;
    std::map<std::uint16_t, std::shared_ptr<ListenerState>> listeners_;
    std::map<ConnectionKey, std::shared_ptr<Connection>> connections_;
    std::map<std::uint16_t, int> stream_vports_in_use_;
    std::vector<std::deque<std::pair<std::vector<std::uint8_t>, Endpoint>>> signaling_;
    std::uint16_t next_stream_port_ = 0xC000;
    std::uint16_t next_datagram_vport_ = 0x8000;
    // Initial sequence numbers are a keyed hash of the connection with this secret (RFC 6528), so
    // an off-path host cannot predict them.
    std::array<std::uint8_t, 16> iss_secret_{};
    PeerRule peer_rule_;
    double loss_for_testing_ = 0;
    std::uint64_t loss_rng_ = 0x9E3779B97F4A7C15ull;
    Clock::time_point sleeping_until_ = Clock::time_point::min();
    std::vector<std::uint8_t> receive_buffer_ = std::vector<std::uint8_t>(65536);

    std::atomic<bool> stop_{false};
    Host::WakeHandle kick_;
    std::thread thread_;
};

} // namespace Core::Net::P2P
