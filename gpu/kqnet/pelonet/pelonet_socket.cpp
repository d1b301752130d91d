/*
 * Wraps the system socket calls into a bounded connect, exact receive and full send, reporting
 * failure by return value. ConnectTcp makes the socket non-blocking just for the connect and then
 * sets it back, because RecvExact and SendAll rely on blocking calls. The caller owns the
 * descriptor it gets and must close it.
 */
#include "pelonet/pelonet_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace PeloNet::Socket {
namespace {

// Changes O_NONBLOCK alone and keeps the other status flags, which is why they are read first.
bool SetBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

/// Waits for the non-blocking connect, in slices of at most 100 ms while `cancel` can end it.
bool WaitConnected(int fd, u32 timeout_ms, const std::atomic<bool>* cancel) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cancel != nullptr && cancel->load()) {
            return false;
        }
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        left = std::max<long long>(left, 0);
        // Without `cancel` a single poll covers all the time left. With it, 250 ms is waited as
        // about 100, 100 and 50, and the flag is checked before each slice. An expired deadline
        // still gets one poll of 0 ms.
        const bool last = cancel == nullptr || left <= 100;
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(last ? left : 100));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0 && !last) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // A failed connect also wakes poll, so readiness alone proves nothing; SO_ERROR holds the
        // real outcome, 0 meaning connected.
        int error = 0;
        socklen_t len = sizeof(error);
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
}

u32 AddressOf(int fd, bool peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // A socket that is not connected has no peer and also ends here with 0.
    if (r != 0 || addr.sin_family != AF_INET) {
        return 0;
    }
    return addr.sin_addr.s_addr;
}

} // namespace

Connected ConnectTcp(const std::string& host, u16 port, u32 timeout_ms, const std::atomic<bool>* cancel) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0 || result == nullptr) {
        if (result != nullptr) {
            ::freeaddrinfo(result);
        }
        return {-1, ConnectError::Resolve};
    }
    const int fd = ::socket(result->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        ::freeaddrinfo(result);
        return {-1, ConnectError::NoSocket};
    }
    bool ok = SetBlocking(fd, false);
    if (ok) {
        const int r = ::connect(fd, result->ai_addr, result->ai_addrlen);
        // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success also
        // goes through WaitConnected, where the socket is already writable.
        ok = r == 0 || errno == EINPROGRESS;
    }
    ::freeaddrinfo(result);
    // The order matters: blocking mode may return only after the wait, or the connect result would
    // no longer be bounded by the time-out.
    ok = ok && WaitConnected(fd, timeout_ms, cancel) && SetBlocking(fd, true);
    if (!ok) {
        ::close(fd);
        return {-1, ConnectError::Connect};
    }
    return {fd, ConnectError::None};
}

void SetRecvTimeout(int fd, u32 timeout_ms) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 µs. The limit applies to each recv call, not to a whole
    // RecvExact.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// After a false result some bytes may already be consumed and their number is lost, so the stream
// cannot be picked up at a frame boundary again. An empty `out` succeeds without a call.
bool RecvExact(int fd, std::span<u8> out, const std::atomic<bool>* terminate) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR && (terminate == nullptr || !terminate->load())) {
            continue;
        }
        return false;
    }
    return true;
}

// May need several send calls for one buffer. Threads sharing a socket must take turns, or parts
// of their frames could interleave.
bool SendAll(int fd, std::span<const u8> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

u32 LocalAddress(int fd) {
    return AddressOf(fd, false);
}

u32 PeerAddress(int fd) {
    return AddressOf(fd, true);
}

} // namespace PeloNet::Socket
