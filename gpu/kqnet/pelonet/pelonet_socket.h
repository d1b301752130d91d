// The BSD-socket steps shared by the client and the probe. Nothing here logs or keeps state; any
// thread may call these.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <string>

#include "common/types.h"

namespace PeloNet::Socket {

enum class ConnectError {
    None,
    Resolve, // getaddrinfo failed or found nothing
    NoSocket,
    Connect, // refused, failed or timed out
};

struct Connected {
    int fd = -1;
    ConnectError error = ConnectError::None;
};

/// Resolves host and port for IPv4 stream sockets and connects to the first result with a
/// non-blocking connect waited for at most `timeout_ms`; the socket is blocking again on success.
/// The resolution itself is not bounded. With `cancel`, the wait also ends soon after it is set.
Connected ConnectTcp(const std::string& host, u16 port, u32 timeout_ms,
                     const std::atomic<bool>* cancel = nullptr);

/// SO_RCVTIMEO in milliseconds; 0 removes it.
void SetRecvTimeout(int fd, u32 timeout_ms);

/// Receives exactly `out.size()` bytes; false on end of stream, an error or a receive time-out.
/// With `terminate`, gives up when it is set after an interrupted call.
bool RecvExact(int fd, std::span<u8> out, const std::atomic<bool>* terminate = nullptr);

/// Sends every byte (MSG_NOSIGNAL: a closed peer is an error, not a signal).
bool SendAll(int fd, std::span<const u8> bytes);

/// The IPv4 addresses of the two ends in network byte order, or 0 when the host cannot tell.
u32 LocalAddress(int fd);
u32 PeerAddress(int fd);

} // namespace PeloNet::Socket
