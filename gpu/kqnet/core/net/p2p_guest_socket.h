// The guest's P2P sockets: datagram and stream sockets of the P2P transport behind ordinary guest
// ids, with the blocking model, timeouts, aborts and guest epoll of host sockets (guest_socket.h).
// They have no host socket: a blocking call waits on the readable socket of one of the transport
// socket's readiness flags with the calling thread's wake handle.
//
// Every operation runs on the calling guest thread and may be called from any thread. The
// installed-transport record has its own mutex, held only to copy or replace a reference; it is
// taken after the P2P service's lock, never before. An id that is not a socket gives `BadF`, a
// socket that is not a P2P socket `Inval`.
#pragma once

#include <cstdint>
#include <memory>

#include "core/net/guest_net.h"
#include "core/net/p2p_types.h"

namespace Core::Net {

namespace P2P {
class Transport;
}

// The protection asked for one datagram send, on top of the socket's own.
struct P2PSendProtection {
    bool crypto = false;
    bool signature = false;
};

// Installs the transport new P2P sockets of `family` (AF_INET6, else IPv4) are made on; empty
// uninstalls it. Sockets made earlier keep their own transport until they close.
void SetP2PTransport(int family, std::shared_ptr<P2P::Transport> transport);

// `NetDown` while no transport is installed for the family.
NetResult P2PSocketCreate(int family, bool stream);
NetResult P2PSocketSetProtection(std::int32_t id, bool crypto, bool signature);
NetResult P2PSocketGetProtection(std::int32_t id, bool& crypto, bool& signature);
NetResult P2PSocketBind(std::int32_t id, std::uint16_t vport);
// A datagram socket takes a default peer and never waits. A stream socket connects; a blocking one
// waits up to `connect_timeout_us` (then `WouldBlock`), a non-blocking one gives `InProgress`.
// `OpNotSupp` on a listening stream socket.
NetResult P2PSocketConnect(std::int32_t id, const P2P::Endpoint& peer, std::uint16_t vport);
// Value: the new socket's id. It starts with the listener's mode and attributes but without its
// timeouts. `OpNotSupp` on a datagram socket.
NetResult P2PSocketAccept(std::int32_t id, P2P::Endpoint* peer, std::uint16_t* vport);
// `peer` null sends to the connected peer. A blocking stream send goes on until all is sent.
NetResult P2PSocketSendTo(std::int32_t id, const void* buffer, std::uint64_t length, bool dontwait,
                          const P2P::Endpoint* peer, std::uint16_t vport, P2PSendProtection protection);
// `waitall` applies to blocking stream receives without `peek`. For a stream socket the sender is
// written only when both `from` and `from_vport` are given.
NetResult P2PSocketRecvFrom(std::int32_t id, void* buffer, std::uint64_t length, bool peek, bool dontwait,
                            P2P::Endpoint* from, std::uint16_t* from_vport, bool waitall);
// The transport's UDP port (host order) and the socket's vport.
NetResult P2PSocketGetName(std::int32_t id, std::uint16_t& udp_port, std::uint16_t& vport);
// `NotConn` without a peer.
NetResult P2PSocketGetPeerName(std::int32_t id, P2P::Endpoint& peer, std::uint16_t& vport);

} // namespace Core::Net
