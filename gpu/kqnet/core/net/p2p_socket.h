// The sockets of the P2P transport (p2p_transport.h), as the guest socket and guest epoll layers
// see them. A datagram socket sends and receives whole datagrams between virtual ports; a stream
// socket listens, connects and carries one user-space TCP connection. Both are made only by a
// `Transport`, hold a reference to it, and are closed when their last reference goes.
//
// Every call may come from any thread. Each takes the transport's one mutex for its whole length
// (never a lock of the guest layer) and never waits: a call that cannot go on gives `WouldBlock`
// or `InProgress`, and the caller waits on the readable socket of a readiness flag. The transport
// raises and clears the flags under its mutex, on the calling thread or its receive thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/net/host_socket.h"
#include "core/net/p2p_protection.h"
#include "core/net/p2p_stream.h"
#include "core/net/p2p_types.h"

namespace Core::Net::P2P {

struct IoResult {
    std::size_t bytes = 0;
    Host::Error error = Host::Error::Ok;
};

// Protection a socket asks for. Where it asks for any, the frames delivered to it are only those
// signed with the key for their sender and encrypted when it asks for encryption.
class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;
    // Readable while a datagram is queued; writable always.
    virtual Readiness& Flags() = 0;
    // Host::EventBits: EvOut, plus EvIn while a datagram is queued.
    virtual std::uint32_t Events() = 0;
    // vport 0 chooses a free one from 32768. `Inval` when bound, `AddrInUse` when another datagram
    // socket holds the vport, `AddrNotAvail` when no automatic vport is free.
    virtual Host::Error Bind(std::uint16_t vport) = 0;
    // The default destination and the only sender accepted from then on; `AddrNotAvail` for vport 0.
    virtual Host::Error SetPeer(const Endpoint& peer, std::uint16_t vport) = 0;
    virtual bool GetPeer(Endpoint& peer, std::uint16_t& vport) = 0;
    virtual void SetProtection(Protection protection) = 0;
    virtual Protection GetProtection() = 0;
    // `to` null sends to the peer (`vport` is then ignored). An unbound socket binds first. The
    // frame carries the socket's protection OR `extra`; `Acces` when that cannot be applied for lack
    // of a key (the datagram is not sent in clear instead). A datagram the host has no room for
    // counts as sent.
    virtual IoResult SendTo(std::span<const std::uint8_t> payload, const Endpoint* to, std::uint16_t vport,
                            Protection extra) = 0;
    // The oldest datagram, cut to `out` (the rest is lost unless peeking); `WouldBlock` when none.
    virtual IoResult RecvFrom(std::span<std::uint8_t> out, bool peek, Endpoint* from, std::uint16_t* from_vport) = 0;
    virtual std::uint16_t BoundVport() = 0;
    // The transport's UDP port, host order.
    virtual std::uint16_t TransportPort() const = 0;
    // Unbinds and drops what is queued; also run when the last reference goes.
    virtual void Close() = 0;
};

class StreamSocket {
public:
    virtual ~StreamSocket() = default;
    virtual Readiness& Flags() = 0;
    // A listener: EvIn while a connection waits to be accepted. A connection: EvIn when readable or
    // shut for reading, EvOut when writable, EvErr with an error, EvHup once the peer's FIN came or
    // the connection is over. Neither: 0.
    virtual std::uint32_t Events() = 0;
    // vport 0 chooses a free one from 49152. Stream and datagram vports are separate spaces.
    virtual Host::Error Bind(std::uint16_t vport) = 0;
    // The backlog is clamped to 1 .. the transport's maximum; listening again only changes it.
    virtual Host::Error Listen(int backlog) = 0;
    // `InProgress` once the SYN is on its way; `Acces` when the socket asks for protection and no
    // key for `peer` is installed.
    virtual Host::Error Connect(const Endpoint& peer, std::uint16_t peer_vport) = 0;
    // `InProgress` while connecting, `NotConn` without a connection, the connection's error, else Ok.
    virtual Host::Error ConnectResult() = 0;
    // The oldest connection that finished its handshake; `Inval` when not listening, `WouldBlock`
    // when none waits.
    virtual std::shared_ptr<StreamSocket> Accept(Endpoint* from, std::uint16_t* from_vport, Host::Error& error) = 0;
    virtual IoResult Send(std::span<const std::uint8_t> data) = 0;
    virtual IoResult Recv(std::span<std::uint8_t> out, bool peek) = 0;
    // how: 0 read, 1 write, 2 both.
    virtual Host::Error Shutdown(int how) = 0;
    virtual void Abort() = 0;
    // Closes the listener (resetting what it queued) or the connection; also run when the last
    // reference goes. A second call does nothing.
    virtual void Close() = 0;
    virtual std::optional<TcpState> State() = 0;
    virtual bool GetPeer(Endpoint& peer, std::uint16_t& vport) = 0;
    virtual std::uint16_t BoundVport() = 0;
    virtual std::uint16_t TransportPort() const = 0;
    virtual void SetProtection(Protection protection) = 0;
    virtual Protection GetProtection() = 0;
};

} // namespace Core::Net::P2P
