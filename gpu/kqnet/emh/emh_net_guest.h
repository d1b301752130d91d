// The session back end's libSceNet and libSceNetCtl: guest sockets (P2P datagram sockets on
// virtual ports of the one UDP port, plain UDP sockets on host sockets of their own, every other
// kind inert), epoll readiness on the wake generation, a resolver that answers loopback and a
// net-control library with fixed answers. Guest pointers are used directly.
//
// Results: 0 or a count on success, 0x80410100 | FreeBSD errno on failure. Every export may be
// called from any guest thread. Lock order: the network registry mutex (`NetMutex`), then a
// port's, an epoll's or a queue's mutex. Receives and waits hold no lock while they sleep.
#pragma once

#include <cstdint>

namespace Core::Loader {
class SymbolsResolver;
}

namespace KqEmh {

/// The guest's IPv4 address with the virtual port (16 bytes).
struct SceSockaddrIn {
    std::uint8_t len;
    std::uint8_t family;
    std::uint16_t port;  // network order
    std::uint32_t addr;  // network order
    std::uint16_t vport; // network order
    std::uint8_t zero[6];
};
static_assert(sizeof(SceSockaddrIn) == 16);

/// One epoll event as the guest lays it out (24 bytes).
struct SceEpollEvent {
    std::uint32_t events; // 1 IN, 2 OUT
    std::uint32_t pad;
    std::int64_t ident;   // the socket id
    std::uint64_t data;   // the caller's value
};
static_assert(sizeof(SceEpollEvent) == 24);

inline constexpr std::int32_t kNetErrBadId = static_cast<std::int32_t>(0x80410109);
inline constexpr std::int32_t kNetErrInval = static_cast<std::int32_t>(0x80410116);
inline constexpr std::int32_t kNetErrAgain = static_cast<std::int32_t>(0x80410123);
inline constexpr std::int32_t kNetErrMsgSize = static_cast<std::int32_t>(0x80410128);
inline constexpr std::int32_t kNetErrAfNoSupport = static_cast<std::int32_t>(0x8041012F);
inline constexpr std::int32_t kNetCtlErrInval = static_cast<std::int32_t>(0x80020016);

/// The socket option that switches non-blocking mode; the send and receive buffer sizes.
inline constexpr std::int32_t kSoNbio = 0x1200;
inline constexpr std::int32_t kSoSndBuf = 0x1001;
inline constexpr std::int32_t kSoRcvBuf = 0x1002;
inline constexpr std::int32_t kSolSocket = 0xFFFF;
inline constexpr std::int32_t kMsgDontWait = 0x80;

// ---- Sockets ----

/// Family 2 with type 6 is a P2P datagram socket, type 2 a plain UDP socket; anything else is
/// inert. A UDP socket whose host socket cannot be made is not created: the host error comes
/// back with the errno set.
std::int32_t net_socket(const char* name, std::int32_t family, std::int32_t type, std::int32_t protocol);
/// Closes the socket; a receive blocked on it returns 0x80410109. The last P2P socket bound to
/// the UDP port closes the port.
std::int32_t net_socket_close(std::int32_t id);
/// Ends the receives blocked on the socket at this moment with 0x80410109; the socket stays usable.
std::int32_t net_socket_abort(std::int32_t id, std::int32_t flags);
/// A P2P socket attaches to the UDP port under the address's virtual port (its UDP port is
/// ignored); a UDP socket binds its host socket to 0.0.0.0 and the given port.
std::int32_t net_bind(std::int32_t id, const SceSockaddrIn* addr, std::uint32_t addr_len);
std::int32_t net_listen(std::int32_t id, std::int32_t backlog);
/// Makes a new inert socket; no connection exists.
std::int32_t net_accept(std::int32_t id, SceSockaddrIn* addr, std::uint32_t* addr_len);
std::int32_t net_connect(std::int32_t id, const SceSockaddrIn* addr, std::uint32_t addr_len);
std::int32_t net_shutdown(std::int32_t id, std::int32_t how);
std::int32_t net_setsockopt(std::int32_t id, std::int32_t level, std::int32_t option, const void* value,
                            std::uint32_t len);
std::int32_t net_getsockopt(std::int32_t id, std::int32_t level, std::int32_t option, void* value,
                            std::uint32_t* len);
std::int32_t net_getsockname(std::int32_t id, SceSockaddrIn* addr, std::uint32_t* addr_len);
std::int32_t net_recv(std::int32_t id, void* buffer, std::uint64_t len, std::int32_t flags);
/// Reports the length and sends nothing.
std::int32_t net_send(std::int32_t id, const void* buffer, std::uint64_t len, std::int32_t flags);
std::int32_t net_recvfrom(std::int32_t id, void* buffer, std::uint64_t len, std::int32_t flags, SceSockaddrIn* addr,
                          std::uint32_t* addr_len);
/// A P2P socket sends the P2P header (4 bytes with both virtual ports below 256, else 6) and the
/// payload, through the relay when the destination sits on it; at most 2048 bytes in all.
std::int32_t net_sendto(std::int32_t id, const void* buffer, std::uint64_t len, std::int32_t flags,
                        const SceSockaddrIn* addr, std::uint32_t addr_len);
std::uint16_t net_htons(std::uint16_t value);
std::uint32_t net_htonl(std::uint32_t value);
/// 1 with the address written, 0 for text that is not four dotted numbers up to 255,
/// 0x8041012F for a family other than 2 or a null destination.
std::int32_t net_inet_pton(std::int32_t family, const char* text, void* dst);
/// "a.b.c.d" cut to `size` with its terminator; null for a family other than 2, null pointers
/// or a size below 8.
const char* net_inet_ntop(std::int32_t family, const void* src, char* dst, std::uint32_t size);

// ---- Library, pools, epoll, resolver ----

std::int32_t net_init();
std::int32_t net_term();
/// The calling thread's guest errno.
std::int32_t* net_errno_loc();
std::int32_t net_pool_create(const char* name, std::int32_t size, std::int32_t flags);
std::int32_t net_pool_destroy(std::int32_t id);
std::int32_t net_epoll_create(const char* name, std::int32_t flags);
/// Removes the epoll; a wait on it returns 0x80410109 at once.
std::int32_t net_epoll_destroy(std::int32_t id);
/// Operation 3 removes the socket; any other stores its events and data.
std::int32_t net_epoll_control(std::int32_t id, std::int32_t op, std::int32_t sock, const SceEpollEvent* event);
/// Level-triggered IN and OUT. Checks, then sleeps on the wake generation (every P2P arrival and
/// epoll change, at least every 10 ms) until something is ready, the timeout (microseconds;
/// negative: none) passes or an abort ends it (0).
std::int32_t net_epoll_wait(std::int32_t id, SceEpollEvent* events, std::int32_t max, std::int32_t timeout_us);
/// Ends the current wait, or the next one when none is in progress.
std::int32_t net_epoll_abort(std::int32_t id, std::int32_t flags);
std::int32_t net_resolver_create(const char* name, std::int32_t pool, std::int32_t flags);
std::int32_t net_resolver_destroy(std::int32_t id);
/// Every name resolves to 127.0.0.1.
std::int32_t net_resolver_ntoa(std::int32_t id, const char* hostname, std::uint32_t* addr, std::int32_t timeout,
                               std::int32_t retries, std::int32_t flags);
std::int32_t net_resolver_aton(std::int32_t id, const std::uint32_t* addr, char* hostname, std::int32_t len,
                               std::int32_t timeout, std::int32_t retries, std::int32_t flags);

// ---- Net control ----

using NetCtlCallback = void (*)(std::int32_t event, void* arg);
std::int32_t ctl_get_state(std::int32_t* state);
std::int32_t ctl_get_info(std::int32_t code, void* info);
std::int32_t ctl_register(NetCtlCallback func, void* arg, std::int32_t* id);
std::int32_t ctl_unregister(std::int32_t id);
std::int32_t ctl_check();
std::int32_t ctl_nat(void* info);

} // namespace KqEmh
