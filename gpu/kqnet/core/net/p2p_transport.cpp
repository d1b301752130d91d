/*
 * Multiplexes virtual-port datagram sockets, TCP-like stream sockets and signaling queues over one
 * host datagram socket. A receive thread reads packets, decodes them and files them by kind, then
 * runs the connection timers; socket calls on other threads work on the same tables under the
 * transport's mutex and send synchronously. After a call that may change a TcpConnection, Update
 * must run to publish readiness, settle a pending accept and drop a finished connection. Calls
 * made outside the receive thread follow with Reschedule where a new deadline may fall before the
 * thread's planned wake-up.
 */
#include "core/net/p2p_transport.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <random>
#include <sys/random.h>

namespace Core::Net::P2P {

using Host::Error;

namespace {

// Limits how many packets one wake-up handles under a single hold of the mutex, so a steady flood
// cannot keep timers and socket calls waiting indefinitely.
constexpr std::size_t kBatch = 1024;
constexpr int kReceiveBufferBytes = 1 << 20;
// The stream and datagram ranges overlap from 49152 to 49999. That causes no clash, because the
// two kinds of socket are tracked in separate tables.
constexpr std::uint16_t kStreamVportFirst = 49152;
constexpr std::uint16_t kStreamVportLast = 65535;
constexpr std::uint16_t kDatagramVportFirst = 32768;
constexpr std::uint16_t kDatagramVportLast = 49999;
// Bits of a decoded frame's mode, tested by Satisfies; a frame that is both encrypted and signed
// has mode 3.
constexpr std::uint8_t kModeCrypto = 1;
constexpr std::uint8_t kModeSignature = 2;

struct Packet {
    std::vector<std::uint8_t> payload;
    Endpoint from;
    std::uint16_t src_vport = 0;
};

// Whether a frame that arrived with `mode` may be delivered to an owner that asks for `asked`.
// Protection always signs, so any request needs a signed frame; the codec has already checked the
// tag against the key for the sender.
bool Satisfies(std::uint8_t mode, Protection asked) {
    // An owner that asks for nothing takes protected frames as well as plain ones.
    if (!asked.crypto && !asked.signature) {
        return true;
    }
    // Mode 1 is refused even when only encryption was asked for. Mode 2 meets a signature request
    // but fails an encryption request at the return below, and mode 3 meets both.
    if ((mode & kModeSignature) == 0) {
        return false;
    }
    return !asked.crypto || (mode & kModeCrypto) != 0;
}

// The union of both requests, so a per-call extra can add protection but cannot remove what the
// socket already demands.
Protection Combine(Protection a, Protection b) {
    return {a.crypto || b.crypto, a.signature || b.signature};
}

} // namespace

// A stream connection as the transport files it. The connection table and a socket or accept queue
// may share it, so it can outlive its socket while the closing handshake finishes, or outlive its
// table entry while a socket still reads from it.
struct Connection {
    ConnectionKey key;
    Protection protection;
    std::unique_ptr<TcpConnection> tcp;
    // An active open uses the connecting socket's own flags; a passive open gets fresh ones, which
    // the accepted socket later adopts.
    std::shared_ptr<Readiness> readiness;
    // Weak so that an unfinished handshake does not keep its listener alive; Update aborts the
    // connection when the listener is gone or closed.
    std::weak_ptr<ListenerState> listener;
    // Set while the handshake is unfinished and the connection takes up a place in the listener's
    // half_open count.
    bool pending_accept = false;
    // True while no socket owns the connection. Update removes a closed connection from the table
    // only when this is set, so it starts true for passive opens that fail before Accept, and
    // Connect and Accept clear it.
    bool released = true;
    // The socket's read side is shut: readers see EOF whatever the connection holds.
    bool read_shutdown = false;
    // A segment could not be protected (its key is gone): the connection ends with `Acces`.
    bool unprotectable = false;
};

// Shared by the listening socket and the transport's table. Half-open and queued connections
// together are held to the backlog when a new SYN arrives.
struct ListenerState {
    std::uint16_t vport = 0;
    int backlog = 1;
    Protection protection;
    std::shared_ptr<Readiness> readiness;
    std::deque<std::shared_ptr<Connection>> accept_queue;
    int half_open = 0;
    // Needed besides the weak pointer in Connection: a closed socket object keeps its
    // ListenerState until it is destroyed, so lock() can still succeed.
    bool closed = false;
};

// The part of a bound datagram socket that the receive path sees. The peer and protection are
// copies of the socket's own settings, so the setters must change both.
struct DatagramBinding {
    std::uint16_t vport = 0;
    std::shared_ptr<Readiness> readiness;
    std::optional<std::pair<Endpoint, std::uint16_t>> peer;
    Protection protection;
    std::deque<Packet> queue;
    // Sum of the payload sizes in the queue, compared with the configured byte limit on arrival.
    std::size_t bytes = 0;
};

// ---------------------------------------------------------------------------------------------
// Datagram sockets

class DatagramSocketImpl final : public DatagramSocket {
public:
    explicit DatagramSocketImpl(std::shared_ptr<Transport> transport)
        : transport_(std::move(transport)), readiness_(std::make_shared<Readiness>()) {
        // Stays set for the socket's whole life: SendTo reports a full host queue as success, so
        // there is nothing for a writer to wait for.
        readiness_->writable.Set(true);
    }
    ~DatagramSocketImpl() override { Close(); }

    Readiness& Flags() override { return *readiness_; }

    std::uint32_t Events() override {
        std::lock_guard lock(transport_->mutex_);
        return Host::EvOut | (binding_ && !binding_->queue.empty() ? Host::EvIn : 0u);
    }

    Error Bind(std::uint16_t vport) override {
        std::lock_guard lock(transport_->mutex_);
        return BindLocked(vport);
    }

    Error SetPeer(const Endpoint& peer, std::uint16_t vport) override {
        if (vport == 0) {
            return Error::AddrNotAvail;
        }
        std::lock_guard lock(transport_->mutex_);
        // Kept in the socket too, because a peer may be set before binding; BindLocked copies it
        // into the new binding.
        peer_.emplace(peer, vport);
        // The filter is applied on arrival, so packets from other senders that are already queued
        // remain readable.
        if (binding_) {
            binding_->peer = peer_;
        }
        return Error::Ok;
    }

    bool GetPeer(Endpoint& peer, std::uint16_t& vport) override {
        std::lock_guard lock(transport_->mutex_);
        if (!peer_) {
            return false;
        }
        peer = peer_->first;
        vport = peer_->second;
        return true;
    }

    void SetProtection(Protection protection) override {
        std::lock_guard lock(transport_->mutex_);
        protection_ = protection;
        if (binding_) {
            binding_->protection = protection;
        }
    }

    Protection GetProtection() override {
        std::lock_guard lock(transport_->mutex_);
        return protection_;
    }

    IoResult SendTo(std::span<const std::uint8_t> payload, const Endpoint* to, std::uint16_t vport,
                    Protection extra) override {
        Transport& t = *transport_;
        std::lock_guard lock(t.mutex_);
        // Sending from an unbound socket first gives it an automatic vport, so the receiver has a
        // source to answer.
        if (!binding_ && BindLocked(0) != Error::Ok) {
            return {0, Error::AddrNotAvail};
        }
        Endpoint destination;
        // An explicit destination wins over the stored peer. When the peer is used, its vport
        // replaces the one passed in.
        if (to != nullptr) {
            destination = *to;
        } else if (peer_) {
            destination = peer_->first;
            vport = peer_->second;
        } else {
            return {0, Error::DestAddrReq};
        }
        if (vport == 0) {
            return {0, Error::AddrNotAvail};
        }
        const std::vector<std::uint8_t> frame =
            t.codec_->EncodeDatagram(binding_->vport, vport, payload, destination, Combine(protection_, extra));
        if (frame.empty()) {
            return {0, Error::Acces}; // asked for protection without a key: never in clear instead
        }
        const Error e = t.SendPacket(frame, destination, true);
        // A full host queue is treated like loss on the network: the caller is told that the whole
        // payload went out.
        if (e == Error::Ok || e == Error::WouldBlock || e == Error::NoBufs) {
            return {payload.size(), Error::Ok};
        }
        return {0, e};
    }

    IoResult RecvFrom(std::span<std::uint8_t> out, bool peek, Endpoint* from, std::uint16_t* from_vport) override {
        std::lock_guard lock(transport_->mutex_);
        if (!binding_ || binding_->queue.empty()) {
            return {0, Error::WouldBlock};
        }
        Packet& packet = binding_->queue.front();
        // A payload longer than the buffer is cut, and the rest is lost once the packet is popped.
        // Reading a 100-byte packet into 60 bytes returns 60.
        const std::size_t n = std::min(packet.payload.size(), out.size());
        std::copy_n(packet.payload.begin(), n, out.begin());
        if (from != nullptr) {
            *from = packet.from;
        }
        if (from_vport != nullptr) {
            *from_vport = packet.src_vport;
        }
        if (!peek) {
            // Subtracts the full payload size rather than the bytes copied, to match what
            // HandleDatagram added.
            binding_->bytes -= packet.payload.size();
            binding_->queue.pop_front();
            if (binding_->queue.empty()) {
                readiness_->readable.Set(false);
            }
        }
        return {n, Error::Ok};
    }

    std::uint16_t BoundVport() override {
        std::lock_guard lock(transport_->mutex_);
        return binding_ ? binding_->vport : 0;
    }

    // Needs no lock: Create stores the port before it starts the thread or hands out the
    // transport.
    std::uint16_t TransportPort() const override { return transport_->bound_port_; }

    void Close() override {
        Transport& t = *transport_;
        std::lock_guard lock(t.mutex_);
        if (!binding_) {
            return;
        }
        if (const auto it = t.datagram_bindings_.find(binding_->vport);
            it != t.datagram_bindings_.end() && it->second == binding_) {
            t.datagram_bindings_.erase(it);
        }
        // Drops the packets still queued along with the binding.
        binding_.reset();
        readiness_->readable.Set(false);
    }

private:
    // Call with the transport's mutex held. Vport 0 asks for an automatic one; a socket that is
    // already bound is refused.
    Error BindLocked(std::uint16_t vport) {
        Transport& t = *transport_;
        if (binding_) {
            return Error::Inval;
        }
        if (vport == 0) {
            vport = t.AllocateVport(false);
            if (vport == 0) {
                return Error::AddrNotAvail;
            }
        } else if (t.datagram_bindings_.contains(vport)) {
            return Error::AddrInUse;
        }
        binding_ = std::make_shared<DatagramBinding>();
        binding_->vport = vport;
        // Sharing the socket's flags lets the receive thread raise readable without knowing the
        // socket.
        binding_->readiness = readiness_;
        binding_->peer = peer_;
        binding_->protection = protection_;
        t.datagram_bindings_.emplace(vport, binding_);
        return Error::Ok;
    }

    // Declared first so it is released last: every member below is guarded by its mutex.
    const std::shared_ptr<Transport> transport_;
    const std::shared_ptr<Readiness> readiness_;
    std::shared_ptr<DatagramBinding> binding_;
    Protection protection_;
    std::optional<std::pair<Endpoint, std::uint16_t>> peer_;
};

// ---------------------------------------------------------------------------------------------
// Stream sockets

class StreamSocketImpl final : public StreamSocket {
public:
    explicit StreamSocketImpl(std::shared_ptr<Transport> transport)
        : transport_(std::move(transport)), readiness_(std::make_shared<Readiness>()) {}
    // An accepted connection: the socket uses the connection's flags and vport without owning it.
    StreamSocketImpl(std::shared_ptr<Transport> transport, std::shared_ptr<Connection> connection)
        : transport_(std::move(transport)), readiness_(connection->readiness), protection_(connection->protection),
          bound_vport_(connection->key.local_vport), connection_(std::move(connection)) {}
    ~StreamSocketImpl() override { Close(); }

    Readiness& Flags() override { return *readiness_; }

    std::uint32_t Events() override {
        std::lock_guard lock(transport_->mutex_);
        // A listening socket reports nothing but waiting connections.
        if (listener_) {
            return listener_->accept_queue.empty() ? 0u : Host::EvIn;
        }
        if (!connection_) {
            return 0;
        }
        const TcpConnection& tcp = *connection_->tcp;
        std::uint32_t bits = 0;
        if (tcp.Readable() || connection_->read_shutdown) {
            bits |= Host::EvIn;
        }
        if (tcp.Writable()) {
            bits |= Host::EvOut;
        }
        if (tcp.Error() != Error::Ok) {
            bits |= Host::EvErr;
        }
        // A FIN from the peer is enough to raise this, even while our own direction can still
        // send.
        if (tcp.State() == TcpState::Closed || tcp.State() == TcpState::TimeWait || tcp.FinReceived()) {
            bits |= Host::EvHup;
        }
        return bits;
    }

    Error Bind(std::uint16_t vport) override {
        std::lock_guard lock(transport_->mutex_);
        return BindLocked(vport);
    }

    // Starts listening, taking an automatic vport if none is bound. A second call changes only the
    // backlog.
    Error Listen(int backlog) override {
        Transport& t = *transport_;
        std::lock_guard lock(t.mutex_);
        if (connection_ || closed_) {
            return Error::Inval;
        }
        if (bound_vport_ == 0 && BindLocked(0) != Error::Ok) {
            return Error::AddrNotAvail;
        }
        // The inner max keeps the upper bound at 1 or more, as std::clamp needs bounds in order. A
        // backlog of 0 becomes 1.
        backlog = std::clamp(backlog, 1, std::max(t.config_.max_backlog, 1));
        if (listener_) {
            listener_->backlog = backlog;
            return Error::Ok;
        }
        listener_ = std::make_shared<ListenerState>();
        listener_->vport = bound_vport_;
        listener_->backlog = backlog;
        listener_->protection = protection_;
        listener_->readiness = readiness_;
        t.listeners_[bound_vport_] = listener_;
        return Error::Ok;
    }

    Error Connect(const Endpoint& peer, std::uint16_t peer_vport) override {
        Transport& t = *transport_;
        std::lock_guard lock(t.mutex_);
        if (listener_ || closed_) {
            return Error::Inval;
        }
        if (connection_) {
            // connection_ is not cleared once set, so a socket connects at most once; IsConn
            // covers every state outside the handshake, Closed included.
            const TcpState state = connection_->tcp->State();
            return state == TcpState::SynSent || state == TcpState::SynReceived ? Error::Already : Error::IsConn;
        }
        if (peer_vport == 0) {
            return Error::AddrNotAvail;
        }
        if (bound_vport_ == 0 && BindLocked(0) != Error::Ok) {
            return Error::AddrNotAvail;
        }
        const ConnectionKey key{peer, peer_vport, bound_vport_};
        // The vport is freed as soon as its socket closes, but the old connection may stay filed
        // until it finishes. A new socket on that vport then cannot reach the same peer vport yet.
        if (t.connections_.contains(key)) {
            return Error::AddrInUse;
        }
        connection_ = t.NewConnection(key, protection_, readiness_);
        // Must precede Update, which would otherwise drop the connection from the table if the SYN
        // could not be protected and the connection ended at once.
        connection_->released = false;
        // Emits the SYN before returning, through EmitSegment, so a missing key is already known
        // when Update runs.
        connection_->tcp->Connect(Transport::Clock::now());
        t.Update(connection_);
        // The receive thread may be asleep with no deadline or a later one, and would miss the
        // SYN's retransmission time.
        t.Reschedule(*connection_);
        if (connection_->tcp->Error() == Error::Acces) {
            return Error::Acces; // no key for the peer: the SYN never left
        }
        return Error::InProgress;
    }

    // The outcome of a non-blocking Connect. The error is checked first, since a failed connection
    // is also Closed and would otherwise read as NotConn.
    Error ConnectResult() override {
        std::lock_guard lock(transport_->mutex_);
        if (!connection_) {
            return Error::NotConn;
        }
        const TcpConnection& tcp = *connection_->tcp;
        if (tcp.Error() != Error::Ok) {
            return tcp.Error();
        }
        switch (tcp.State()) {
        case TcpState::Closed:
            return Error::NotConn;
        case TcpState::SynSent:
        case TcpState::SynReceived:
            return Error::InProgress;
        default:
            return Error::Ok;
        }
    }

    std::shared_ptr<StreamSocket> Accept(Endpoint* from, std::uint16_t* from_vport, Error& error) override {
        Transport& t = *transport_;
        std::lock_guard lock(t.mutex_);
        if (!listener_) {
            error = Error::Inval;
            return nullptr;
        }
        if (listener_->accept_queue.empty()) {
            error = Error::WouldBlock;
            return nullptr;
        }
        // A connection that ended while queued has already left the table but is still handed out;
        // the new socket then reports its state and error.
        std::shared_ptr<Connection> connection = std::move(listener_->accept_queue.front());
        listener_->accept_queue.pop_front();
        if (listener_->accept_queue.empty()) {
            readiness_->readable.Set(false);
        }
        // From here the socket owns the connection, and its Close sets the flag again.
        connection->released = false;
        if (from != nullptr) {
            *from = connection->key.peer;
        }
        if (from_vport != nullptr) {
            *from_vport = connection->key.peer_vport;
        }
        auto accepted = std::make_shared<StreamSocketImpl>(transport_, connection);
        t.Update(connection);
        error = Error::Ok;
        return accepted;
    }

    IoResult Send(std::span<const std::uint8_t> data) override {
        Transport& t = *transport_;
        std::lock_guard lock(t.mutex_);
        if (!connection_) {
            return {0, Error::NotConn};
        }
        // May take only part of the data, and may emit segments before it returns.
        const auto r = connection_->tcp->Send(data, Transport::Clock::now());
        t.Update(connection_);
        t.Reschedule(*connection_);
        // A send that found the key gone ends the connection; the bytes taken are lost with it.
        if (connection_->tcp->Error() == Error::Acces) {
            return {0, Error::Acces};
        }
        return {r.bytes, r.error};
    }

    IoResult Recv(std::span<std::uint8_t> out, bool peek) override {
        Transport& t = *transport_;
        std::lock_guard lock(t.mutex_);
        if (!connection_) {
            return {0, Error::NotConn};
        }
        // Zero bytes with Ok is end of stream, even if the connection still holds data.
        if (connection_->read_shutdown) {
            return {0, Error::Ok};
        }
        const auto r = connection_->tcp->Recv(out, peek, Transport::Clock::now());
        // Recomputes the readable flag, as this read may have emptied the buffer.
        t.Update(connection_);
        return {r.bytes, r.error};
    }

    Error Shutdown(int how) override {
        Transport& t = *transport_;
        std::lock_guard lock(t.mutex_);
        if (!connection_) {
            return Error::NotConn;
        }
        // The cast turns a negative value into a large one, so a single comparison rejects both
        // sides: -1 becomes 4294967295. Valid values are 0 for reading, 1 for writing and 2 for
        // both.
        if (static_cast<unsigned>(how) > 2) {
            return Error::Inval;
        }
        if (how == 0 || how == 2) {
            connection_->read_shutdown = true;
            // Wakes a waiting reader so that it sees end of stream. Update keeps the flag up by
            // testing read_shutdown as well.
            readiness_->readable.Set(true);
        }
        if (how == 1 || how == 2) {
            connection_->tcp->Shutdown(Transport::Clock::now());
            t.Update(connection_);
            t.Reschedule(*connection_);
        }
        return Error::Ok;
    }

    // Ends the connection but does not release it, so its table entry stays until Close.
    void Abort() override {
        Transport& t = *transport_;
        std::lock_guard lock(t.mutex_);
        if (connection_) {
            connection_->tcp->Abort();
            t.Update(connection_);
        }
    }

    void Close() override {
        Transport& t = *transport_;
        std::lock_guard lock(t.mutex_);
        if (closed_) {
            return;
        }
        // Not reset afterwards: Bind, Listen and Connect refuse a closed socket, and a repeated
        // Close returns early.
        closed_ = true;
        if (listener_) {
            // Connections still in their handshake are not visited here. The next Update for each
            // finds this flag and aborts it.
            listener_->closed = true;
            if (const auto it = t.listeners_.find(listener_->vport); it != t.listeners_.end() && it->second == listener_) {
                t.listeners_.erase(it);
            }
            std::deque<std::shared_ptr<Connection>> queued;
            queued.swap(listener_->accept_queue);
            // Nobody can accept these any more. They are still marked released, so Update also
            // removes them from the table.
            for (const auto& connection : queued) {
                connection->tcp->Abort();
                t.Update(connection);
            }
            readiness_->readable.Set(false);
        }
        if (connection_) {
            // Set before the TCP close so that Update can remove a connection that ends at once.
            // Otherwise the table keeps it alive, without a socket, until the closing exchange is
            // over.
            connection_->released = true;
            connection_->tcp->Close(Transport::Clock::now());
            t.Update(connection_);
            t.Reschedule(*connection_);
        }
        // An accepted socket shares its listener's vport without holding a claim, so closing it
        // must not free the vport.
        if (owns_vport_) {
            if (const auto it = t.stream_vports_in_use_.find(bound_vport_);
                it != t.stream_vports_in_use_.end() && --it->second <= 0) {
                t.stream_vports_in_use_.erase(it);
            }
            owns_vport_ = false;
        }
    }

    std::optional<TcpState> State() override {
        std::lock_guard lock(transport_->mutex_);
        if (!connection_) {
            return std::nullopt;
        }
        return connection_->tcp->State();
    }

    bool GetPeer(Endpoint& peer, std::uint16_t& vport) override {
        std::lock_guard lock(transport_->mutex_);
        if (!connection_) {
            return false;
        }
        peer = connection_->key.peer;
        vport = connection_->key.peer_vport;
        return true;
    }

    std::uint16_t BoundVport() override {
        std::lock_guard lock(transport_->mutex_);
        return bound_vport_;
    }

    std::uint16_t TransportPort() const override { return transport_->bound_port_; }

    // Applies to a later Listen or Connect; an existing listener or connection keeps the
    // protection it was created with.
    void SetProtection(Protection protection) override {
        std::lock_guard lock(transport_->mutex_);
        protection_ = protection;
    }

    Protection GetProtection() override {
        std::lock_guard lock(transport_->mutex_);
        return protection_;
    }

private:
    // Call with the transport's mutex held. A socket takes a vport once, and an accepted socket
    // already has one, so binding it fails.
    Error BindLocked(std::uint16_t vport) {
        Transport& t = *transport_;
        if (bound_vport_ != 0 || closed_) {
            return Error::Inval;
        }
        if (vport == 0) {
            vport = t.AllocateVport(true);
            if (vport == 0) {
                return Error::AddrNotAvail;
            }
        } else if (t.stream_vports_in_use_.contains(vport)) {
            return Error::AddrInUse;
        }
        ++t.stream_vports_in_use_[vport];
        bound_vport_ = vport;
        owns_vport_ = true;
        return Error::Ok;
    }

    // Declared first so it is released last: every member below is guarded by its mutex.
    const std::shared_ptr<Transport> transport_;
    const std::shared_ptr<Readiness> readiness_;
    Protection protection_;
    std::uint16_t bound_vport_ = 0;
    bool owns_vport_ = false;
    bool closed_ = false;
    // At most one of these two is set: Listen refuses a socket with a connection, and Connect
    // refuses one with a listener.
    std::shared_ptr<ListenerState> listener_;
    std::shared_ptr<Connection> connection_;
};

// ---------------------------------------------------------------------------------------------
// Transport

Transport::Transport(int family, std::unique_ptr<Codec> codec, TransportConfig config)
    : family_(family), codec_(std::move(codec)), config_(std::move(config)),
      signaling_(std::max<std::size_t>(config_.signaling_channels, 1)) {
    // The secret keys the hash in NewIss. A failed or short read falls back to filling every byte
    // from std::random_device.
    if (::getrandom(iss_secret_.data(), iss_secret_.size(), 0) != static_cast<ssize_t>(iss_secret_.size())) {
        std::random_device device;
        for (auto& byte : iss_secret_) {
            byte = static_cast<std::uint8_t>(device());
        }
    }
}

// Builds the transport and starts its thread last, once the socket and port are ready. On failure
// it returns null, and the destructor cleans up whatever was set up so far.
std::shared_ptr<Transport> Transport::Create(int family, const Endpoint& bind, std::unique_ptr<Codec> codec,
                                             TransportConfig config, Error& error) {
    std::shared_ptr<Transport> t(new Transport(family, std::move(codec), std::move(config)));
    if (!t->kick_.Valid()) {
        error = Error::NoBufs;
        return nullptr;
    }
    t->socket_ = Host::CreateSocket(family, SOCK_DGRAM, 0, error);
    if (t->socket_ == Host::InvalidSocket) {
        return nullptr;
    }
    if ((error = Host::PrepareBind(t->socket_, false, false)) != Error::Ok) {
        return nullptr;
    }
    if ((error = Host::Bind(t->socket_, bind.Sockaddr(), bind.Length())) != Error::Ok) {
        return nullptr;
    }
    int size = kReceiveBufferBytes;
    ::setsockopt(t->socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    socklen_t size_length = sizeof(size);
    // The kernel may grant a different size from the one requested, so the effective value is read
    // back.
    if (::getsockopt(t->socket_, SOL_SOCKET, SO_RCVBUF, &size, &size_length) == 0) {
        t->receive_buffer_granted_ = size;
    }
    sockaddr_storage local{};
    socklen_t local_length = sizeof(local);
    // Reads the port back because a bind to port 0 lets the kernel choose one.
    if (::getsockname(t->socket_, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
        t->bound_port_ = Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&local), local_length).Port();
    }
    try {
        // A raw pointer: the receive thread owns no reference, so it is never the one to destroy
        // the transport (and join itself).
        t->thread_ = std::thread([raw = t.get()] { raw->ThreadMain(); });
    } catch (const std::system_error&) {
        error = Error::NoBufs;
        return nullptr;
    }
    ::pthread_setname_np(t->thread_.native_handle(), "kq:P2PRecv");
    error = Error::Ok;
    return t;
}

Transport::~Transport() {
    // Set before the signal so that the woken thread sees it. The socket is closed only after the
    // join, because the thread still uses it until then.
    stop_ = true;
    kick_.Signal();
    if (thread_.joinable()) {
        thread_.join();
    }
    Host::CloseSocket(socket_);
}

// The socket holds a strong reference, so the transport cannot be destroyed while any of its
// sockets exists.
std::shared_ptr<DatagramSocket> Transport::CreateDatagram() {
    return std::make_shared<DatagramSocketImpl>(shared_from_this());
}

std::shared_ptr<StreamSocket> Transport::CreateStream() {
    return std::make_shared<StreamSocketImpl>(shared_from_this());
}

Error Transport::SendSignaling(std::span<const std::uint8_t> payload, const Endpoint& to) {
    std::lock_guard lock(mutex_);
    return SendPacket(codec_->EncodeSignaling(payload, to), to, false);
}

// Does not wait: an unknown channel and an empty queue both return false and leave the outputs
// untouched.
bool Transport::RecvSignaling(std::uint64_t channel, std::vector<std::uint8_t>& out, Endpoint& from) {
    std::lock_guard lock(mutex_);
    if (channel >= signaling_.size() || signaling_[channel].empty()) {
        return false;
    }
    auto& [payload, sender] = signaling_[channel].front();
    out = std::move(payload);
    from = sender;
    signaling_[channel].pop_front();
    return true;
}

void Transport::SetOutgoingLossForTesting(double probability) {
    std::lock_guard lock(mutex_);
    loss_for_testing_ = probability;
}

// Takes the same path as a packet read by the receive thread, timers included, but on the caller's
// thread.
void Transport::InjectForTesting(std::span<const std::uint8_t> datagram, const Endpoint& sender) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    HandlePacket(datagram, sender, now);
    RunTimers(now);
}

void Transport::ThreadMain() {
    while (!stop_) {
        Host::Deadline deadline;
        {
            std::lock_guard lock(mutex_);
            // The earliest deadline of all connections bounds the sleep. With none set, the thread
            // waits for a packet or a kick.
            for (const auto& [key, connection] : connections_) {
                const auto next = connection->tcp->NextDeadline();
                if (next && (!deadline || *next < *deadline)) {
                    deadline = next;
                }
            }
            // Published under the mutex so that Reschedule can tell whether a new deadline is
            // earlier. With no deadline it is the maximum, so any new one wakes the thread.
            sleeping_until_ = deadline ? *deadline : Clock::time_point::max();
        }
        const Host::WaitResult woke = Host::WaitOne(socket_, Host::Readable, kick_, deadline);
        if (stop_) {
            return;
        }
        if (woke == Host::WaitResult::Woken) {
            kick_.Drain();
        }
        std::lock_guard lock(mutex_);
        // No deadline is earlier than the minimum, so Reschedule sends no kick while the thread is
        // awake. A deadline added before the next sleep is found by the scan at the top of the
        // loop.
        sleeping_until_ = Clock::time_point::min();
        const Clock::time_point now = Clock::now();
        // Stops at the first receive error, which includes running out of packets, or after a full
        // batch.
        for (std::size_t i = 0; i < kBatch; ++i) {
            sockaddr_storage from{};
            socklen_t from_length = sizeof(from);
            const Host::IoResult r = Host::RecvFrom(socket_, receive_buffer_.data(), receive_buffer_.size(), 0,
                                                    reinterpret_cast<sockaddr*>(&from), &from_length);
            if (r.error != Error::Ok) {
                break;
            }
            HandlePacket({receive_buffer_.data(), static_cast<std::size_t>(r.value)},
                         Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), from_length), now);
        }
        // Runs after the packets so that an acknowledgement in this batch is handled before a
        // retransmission deadline is judged.
        RunTimers(now);
    }
}

// Decodes one packet and passes it on by kind, with the mutex held. A packet that fails to decode
// is dropped without an answer.
void Transport::HandlePacket(std::span<const std::uint8_t> bytes, const Endpoint& sender, Clock::time_point now) {
    Codec::Decoded decoded = codec_->Decode(bytes, sender);
    switch (decoded.kind) {
    case Codec::Kind::Stream:
        HandleStreamSegment(decoded.payload, decoded.mode, sender, now);
        break;
    case Codec::Kind::Datagram:
        HandleDatagram(decoded, sender);
        break;
    case Codec::Kind::Signaling: {
        // Without a classifier, all messages go to channel 0, which exists because the constructor
        // makes at least one queue.
        const std::uint64_t channel = config_.classify_signaling ? config_.classify_signaling(decoded.payload) : 0;
        // An unknown channel or a full queue drops the new message and leaves the queued ones
        // alone.
        if (channel < signaling_.size() && signaling_[channel].size() < config_.signaling_queue_packets) {
            signaling_[channel].emplace_back(std::move(decoded.payload), sender);
        }
        break;
    }
    case Codec::Kind::Invalid:
        break;
    }
}

void Transport::HandleDatagram(Codec::Decoded& decoded, const Endpoint& sender) {
    const auto it = datagram_bindings_.find(decoded.dst_vport);
    if (it == datagram_bindings_.end()) {
        return;
    }
    DatagramBinding& binding = *it->second;
    // Once a peer is set, both its endpoint and its vport must match.
    if (binding.peer && !(sender == binding.peer->first && decoded.src_vport == binding.peer->second)) {
        return;
    }
    if (!Satisfies(decoded.mode, binding.protection)) {
        return;
    }
    // Taken before the payload is moved into the queue, which leaves the source without its
    // contents.
    const std::size_t size = decoded.payload.size();
    // The new packet is dropped, not an old one. With a limit of 1000 bytes and 900 queued, 100
    // more still fit but 200 do not.
    if (binding.bytes + size > config_.datagram_queue_bytes) {
        return;
    }
    binding.bytes += size;
    binding.queue.push_back(Packet{std::move(decoded.payload), sender, decoded.src_vport});
    binding.readiness->readable.Set(true);
}

// Tries an existing connection first, then a listener for a new SYN, and answers whatever is left
// with a reset.
void Transport::HandleStreamSegment(std::span<const std::uint8_t> bytes, std::uint8_t mode, const Endpoint& sender,
                                    Clock::time_point now) {
    std::optional<PseudoHeader> pseudo;
    // Without a pseudo header ParseTcpSegment skips the checksum, so this setting decides whether
    // it is verified.
    if (config_.verify_stream_checksum) {
        pseudo = codec_->StreamPseudoHeader(sender);
    }
    const std::optional<TcpSegment> segment = ParseTcpSegment(bytes, pseudo);
    if (!segment) {
        return;
    }
    // The sender's source port is our peer_vport and its destination port is our local_vport, the
    // same layout that Connect uses.
    const ConnectionKey key{sender, segment->src_port, segment->dst_port};
    if (const auto it = connections_.find(key); it != connections_.end()) {
        // A copy, because Update may erase the table entry while the connection is still in use.
        const std::shared_ptr<Connection> connection = it->second;
        if (connection->tcp->State() != TcpState::Closed) {
            // A plain or forged segment must not reach (or reset) a protected connection.
            if (Satisfies(mode, connection->protection)) {
                connection->tcp->OnSegment(*segment, now);
                Update(connection);
            }
            return;
        }
        // Removing a finished entry lets a new SYN reuse the same key. If a socket still holds the
        // connection, the entry stays and the segment goes on to the reset below.
        if (connection->released) {
            connections_.erase(it);
        }
    }
    // FIN and PSH are ignored here. The mask is 0x16, so a plain SYN (0x02) matches while a SYN
    // with ACK (0x12) does not.
    const bool pure_syn = (segment->flags & (TcpFlag::Rst | TcpFlag::Syn | TcpFlag::Ack)) == TcpFlag::Syn;
    if (pure_syn && !connections_.contains(key)) {
        if (const auto it = listeners_.find(segment->dst_port); it != listeners_.end()) {
            const std::shared_ptr<ListenerState> listener = it->second;
            if (!Satisfies(mode, listener->protection)) {
                return;
            }
            // Beyond the backlog the SYN is dropped without a reset: the peer's retransmission
            // tries again.
            if (listener->half_open + static_cast<int>(listener->accept_queue.size()) >= listener->backlog) {
                return;
            }
            const auto connection = NewConnection(key, listener->protection, std::make_shared<Readiness>());
            // These fields and the count must be in place before Update, which undoes them if the
            // handshake has already failed, for example when the SYN's answer could not be
            // protected.
            connection->listener = listener;
            connection->pending_accept = true;
            ++listener->half_open;
            connection->tcp->AcceptSyn(*segment, now);
            Update(connection);
            return;
        }
    }
    // Still unset when checksums are not verified, but the reset needs one for its own checksum.
    if (!pseudo) {
        pseudo = codec_->StreamPseudoHeader(sender);
    }
    // Nothing is built in answer to a reset, so two ends cannot keep resetting each other. The
    // reply asks for no protection, as there is no connection to take a setting from.
    if (const auto reset = BuildResetFor(*pseudo, *segment)) {
        const std::vector<std::uint8_t> frame = codec_->EncodeStream(*reset, sender, Protection{});
        SendPacket(frame, sender, true);
    }
}

// Collects the due connections first, because Update may erase from the map and would invalidate
// the loop's iterator. The shared pointers keep them alive meanwhile.
void Transport::RunTimers(Clock::time_point now) {
    std::vector<std::shared_ptr<Connection>> due;
    for (const auto& [key, connection] : connections_) {
        const auto next = connection->tcp->NextDeadline();
        if (next && *next <= now) {
            due.push_back(connection);
        }
    }
    for (const auto& connection : due) {
        connection->tcp->OnTimer(now);
        Update(connection);
    }
}

// Brings the transport's view in line with the TCP state. Callers must hold their own reference,
// since the erase at the end may drop the table's.
void Transport::Update(const std::shared_ptr<Connection>& connection) {
    TcpConnection& tcp = *connection->tcp;
    // Comes first so that the steps below already see the ended state: a handshake that lost its
    // key frees its place and is not queued.
    if (connection->unprotectable && tcp.State() != TcpState::Closed) {
        tcp.Terminate(Error::Acces);
    }
    if (connection->pending_accept) {
        const std::shared_ptr<ListenerState> listener = connection->listener.lock();
        if (listener && !listener->closed) {
            // The handshake is over, one way or the other. Its place in half_open is freed, and
            // only a connection that is still alive moves to the accept queue.
            if (tcp.State() != TcpState::SynReceived) {
                connection->pending_accept = false;
                --listener->half_open;
                connection->listener.reset();
                if (tcp.State() != TcpState::Closed) {
                    listener->accept_queue.push_back(connection);
                    listener->readiness->readable.Set(true);
                }
            }
        } else {
            connection->pending_accept = false;
            // The listener is gone or closed, so nobody could ever accept this connection.
            tcp.Abort();
        }
    }
    connection->readiness->readable.Set(tcp.Readable() || connection->read_shutdown);
    connection->readiness->writable.Set(tcp.Writable());
    if (tcp.State() == TcpState::Closed && connection->released) {
        // The entry may belong to a newer connection with the same key. One that ended in the
        // accept queue has left the table, and the peer may have connected again before the old
        // one's socket closes.
        if (const auto it = connections_.find(connection->key); it != connections_.end() && it->second == connection) {
            connections_.erase(it);
        }
    }
}

// Wakes the receive thread only for an earlier deadline. If it sleeps until 500 ms from now, a
// deadline at 200 ms signals it and lowers sleeping_until_, so another at 300 ms sends no second
// signal.
void Transport::Reschedule(const Connection& connection) {
    const auto next = connection.tcp->NextDeadline();
    if (next && *next < sleeping_until_) {
        sleeping_until_ = *next;
        kick_.Signal();
    }
}

// Creates a connection and files it under its key, replacing any entry there, so callers first
// check that the key is free. It counts as released until a socket claims it.
std::shared_ptr<Connection> Transport::NewConnection(const ConnectionKey& key, Protection protection,
                                                     std::shared_ptr<Readiness> readiness) {
    auto connection = std::make_shared<Connection>();
    connection->key = key;
    connection->protection = protection;
    connection->readiness = std::move(readiness);
    // The emit function holds plain pointers: the connection owns it, and the transport outlives
    // every connection it files.
    Connection* raw = connection.get();
    connection->tcp = std::make_unique<TcpConnection>(
        config_.tcp, codec_->StreamPseudoHeader(key.peer), key.local_vport, key.peer_vport, NewIss(key),
        [this, raw](std::span<const std::uint8_t> segment) { EmitSegment(*raw, segment); });
    connections_[key] = connection;
    return connection;
}

// Runs inside a TcpConnection call and must not call back into it, so a protection failure is only
// noted here and acted on by Update.
void Transport::EmitSegment(Connection& connection, std::span<const std::uint8_t> segment) {
    const std::vector<std::uint8_t> frame = codec_->EncodeStream(segment, connection.key.peer, connection.protection);
    if (frame.empty()) {
        connection.unprotectable = true; // never in clear instead; Update ends the connection
        return;
    }
    // The result is ignored: a segment that could not be sent counts as lost and is left to
    // retransmission.
    SendPacket(frame, connection.key.peer, true);
}

std::uint32_t Transport::NewIss(const ConnectionKey& key) {
    // RFC 6528: a keyed hash of the connection's identity plus a 4-microsecond clock.
    std::vector<std::uint8_t> input(key.peer.addr.begin(), key.peer.addr.begin() + key.peer.Length());
    // Each port goes in high byte first: 49152 becomes C0 00.
    for (const std::uint16_t v : {key.peer_vport, key.local_vport, bound_port_}) {
        input.push_back(static_cast<std::uint8_t>(v >> 8));
        input.push_back(static_cast<std::uint8_t>(v));
    }
    std::array<std::uint8_t, 20> digest{};
    HmacSha1(iss_secret_, input, digest);
    // The first four of the twenty digest bytes form the 32-bit base.
    const std::uint32_t hashed = std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 |
                                 std::uint32_t{digest[2]} << 8 | digest[3];
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() /
                       4000;
    // The sum wraps at 32 bits, as sequence numbers do. For the same key, a connection opened one
    // second later starts 250000 higher, which sets it apart from late segments of the previous
    // one.
    return hashed + static_cast<std::uint32_t>(ticks);
}

// Searches the range from a cursor that moves on with every try, so a vport just freed is not
// handed out again until the cursor comes round. Returns 0 when everything is taken.
std::uint16_t Transport::AllocateVport(bool stream) {
    const std::uint16_t first = stream ? kStreamVportFirst : kDatagramVportFirst;
    const std::uint16_t last = stream ? kStreamVportLast : kDatagramVportLast;
    std::uint16_t& cursor = stream ? next_stream_port_ : next_datagram_vport_;
    // The count is an int and covers the range once: 65535 - 49152 + 1 gives 16384 tries for
    // streams.
    const int attempts = last - first + 1;
    for (int i = 0; i < attempts; ++i) {
        const std::uint16_t candidate = cursor;
        // Wraps before adding, since 65535 + 1 would become 0 in 16 bits. A cursor below the range
        // is also sent to its start, and the check further down rejects that candidate.
        cursor = candidate >= last || candidate < first ? first : static_cast<std::uint16_t>(candidate + 1);
        const bool taken = stream ? stream_vports_in_use_.contains(candidate) || listeners_.contains(candidate)
                                  : datagram_bindings_.contains(candidate);
        if (!taken && candidate >= first && candidate <= last) {
            return candidate;
        }
    }
    return 0;
}

bool Transport::LoseForTesting() {
    // With loss switched off the generator does not advance.
    if (loss_for_testing_ <= 0) {
        return false;
    }
    // A xorshift step; a state of zero would stay zero.
    std::uint64_t x = loss_rng_;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    loss_rng_ = x;
    // The top 53 bits fit a double exactly, and scaling by 2^-53 gives a value from 0 up to but
    // not including 1. A probability of 1 therefore loses every packet, and 0.25 about a quarter.
    const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
    return loss_for_testing_ > u;
}

// The common exit for all outgoing frames, called with the mutex held. IPv4 destinations must
// first pass the peer rule.
Error Transport::SendPacket(std::span<const std::uint8_t> frame, const Endpoint& to, bool to_own) {
    if (to.Family() == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, to.addr.data(), sizeof(in));
        // Named destinations refresh the host's facts (at most once a second), the game's own
        // traffic never waits for getifaddrs.
        const PeerRule::Verdict verdict = peer_rule_.Judge(
            in.sin_addr.s_addr, ntohs(in.sin_port), MappedEndpoint(bound_port_), to_own, LoopbackPeers(), !to_own);
        if (verdict.why != nullptr) {
            // Reports a refusal only when the verdict is marked as first, so repeated sends do not
            // flood the callback. It runs with the mutex held.
            if (verdict.first && config_.refused) {
                config_.refused(to, verdict.why);
            }
            // A refused packet looks sent, so callers treat it like one lost on the way.
            return Error::Ok;
        }
    }
    if (LoseForTesting()) {
        return Error::Ok;
    }
    return Host::SendTo(socket_, frame.data(), frame.size(), 0, to.Sockaddr(), to.Length()).error;
}

} // namespace Core::Net::P2P
