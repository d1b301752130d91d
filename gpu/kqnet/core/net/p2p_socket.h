// What the guest socket and guest epoll layers ask of a peer-to-peer socket. The P2P transport
// implements both kinds; a guest socket holds one of them behind an ordinary guest id.
//
// Every call may come from any guest thread and takes only the transport's own lock, never one of
// the guest layer's. The readiness flags are raised and cleared by the transport; the guest layer
// only registers their readable sockets in host readiness sets and then reads `Events`.
#pragma once

#include <cstdint>

#include "core/net/host_socket.h"
#include "core/net/p2p_types.h"

namespace Core::Net::P2P {

class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;
    // The socket's level flags: readable while a datagram is queued, writable always.
    virtual Readiness& Flags() = 0;
    // Host::EventBits: EvOut, plus EvIn while a datagram is queued.
    virtual std::uint32_t Events() = 0;
};

class StreamSocket {
public:
    virtual ~StreamSocket() = default;
    virtual Readiness& Flags() = 0;
    virtual std::uint32_t Events() = 0;
    virtual Host::Error Listen(int backlog) = 0;
    // how: 0 read, 1 write, 2 both.
    virtual Host::Error Shutdown(int how) = 0;
    // `InProgress` while connecting, `NotConn` without a connection, the connection's error, else Ok.
    virtual Host::Error ConnectResult() = 0;
};

} // namespace Core::Net::P2P
