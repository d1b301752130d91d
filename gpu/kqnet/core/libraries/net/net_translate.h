// Pure translation between the guest's (PS4, FreeBSD-style) network ABI and the host's sockets:
// families, socket kinds, addresses, P2P addresses, message flags, options, epoll events and
// errors. No state of its own beyond the folder guest local-socket paths live in; any thread.
// Guest numbers are the guest's; host numbers always come from the host's headers.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/socket.h>

#include "core/net/host_socket.h"
#include "core/net/p2p_types.h"

namespace Libraries::Net {

// Guest address records; ports and addresses in network byte order, the length byte written on
// output and ignored on input.
struct OrbisNetSockaddr {
    std::uint8_t sa_len;
    std::uint8_t sa_family;
    char sa_data[14];
};

struct OrbisNetInAddr {
    std::uint32_t s_addr;
};

struct OrbisNetSockaddrIn {
    std::uint8_t sin_len;
    std::uint8_t sin_family;
    std::uint16_t sin_port;
    OrbisNetInAddr sin_addr;
    std::uint16_t sin_vport; // P2P virtual port, 0 for ordinary sockets
    char sin_zero[6];
};

struct OrbisNetSockaddrIn6 {
    std::uint8_t sin6_len;
    std::uint8_t sin6_family;
    std::uint16_t sin6_port;
    std::uint32_t sin6_flowinfo;
    std::uint8_t sin6_addr[16];
    std::uint32_t sin6_scope_id;
};

struct OrbisNetSockaddrUn {
    std::uint8_t sun_len;
    std::uint8_t sun_family;
    char sun_path[104];
};

static_assert(sizeof(OrbisNetSockaddr) == 16 && sizeof(OrbisNetSockaddrIn) == 16);
static_assert(sizeof(OrbisNetSockaddrIn6) == 28 && sizeof(OrbisNetSockaddrUn) == 106);

enum OrbisNetFamily : std::int32_t { ORBIS_NET_AF_UNIX = 1, ORBIS_NET_AF_INET = 2, ORBIS_NET_AF_INET6 = 28 };

enum OrbisNetSocketType : std::int32_t {
    ORBIS_NET_SOCK_STREAM = 1,
    ORBIS_NET_SOCK_DGRAM = 2,
    ORBIS_NET_SOCK_RAW = 3,
    ORBIS_NET_SOCK_DGRAM_P2P = 6,
    ORBIS_NET_SOCK_STREAM_P2P = 10,
};

enum OrbisNetFlags : std::uint32_t {
    ORBIS_NET_MSG_PEEK = 0x2,
    ORBIS_NET_MSG_WAITALL = 0x40,
    ORBIS_NET_MSG_DONTWAIT = 0x80,
    ORBIS_NET_MSG_USECRYPTO = 0x100000,
    ORBIS_NET_MSG_USESIGNATURE = 0x200000,
    ORBIS_NET_MSG_PEEKLEN = 0x400002, // includes the peek bit
};

enum OrbisNetEpollEvents : std::uint32_t {
    ORBIS_NET_EPOLLIN = 0x1,
    ORBIS_NET_EPOLLOUT = 0x2,
    ORBIS_NET_EPOLLERR = 0x8,
    ORBIS_NET_EPOLLHUP = 0x10,
    ORBIS_NET_EPOLLDESCID = 0x10000,
};

struct HostSocketKind {
    std::int32_t family;
    std::int32_t type;
    std::int32_t protocol;
    bool p2p;
};

struct HostMsgFlags {
    int host = 0; // flags for the host call
    bool dontwait = false;
    bool peek = false;
    bool peeklen = false;
    bool waitall = false;
    bool crypto = false;
    bool signature = false;
    std::uint32_t unsupported = 0; // guest bits no rule consumed
};

enum class OptionValue { Int = 0, Linger = 1, Raw = 2 };

struct HostOption {
    int level;
    int name;
    OptionValue value;
};

enum class P2PKind { Datagram = 0, Stream = 1 };

// The UDP port of the P2P transport, also what a stream P2P address's vport 0 stands for.
inline constexpr std::uint16_t kDefaultP2PPort = 3658;

std::optional<int> ToHostFamily(int guest_family);
int ToOrbisFamily(int host_family); // 0 for a family the guest does not know
// No result, with the guest errno (41 or 43) in `error`, for a kind the guest may not create.
std::optional<HostSocketKind> ToHostSocketKind(int family, int type, int protocol, int& error);
int ToOrbisSocketType(int host_type, bool p2p);

// A guest address as a host one. Local-socket paths are confined to the folder below: a leading
// '/' counts from it; "..", an empty path and a leading NUL are refused with 22. Returns a guest
// errno, 0 on success.
int ToHostSockaddr(const OrbisNetSockaddr* addr, std::uint32_t len, sockaddr_storage* out, socklen_t* out_len);
// A host address as a guest one: the first min(*out_len, record size) bytes go to `out` (when not
// null) and *out_len becomes the full record size, so a short buffer learns what it needed; 0 for
// an address the guest cannot represent. Local-socket paths come back as the guest gave them.
void ToOrbisSockaddr(const sockaddr* addr, socklen_t len, OrbisNetSockaddr* out, std::uint32_t* out_len);

// P2P addresses: an IPv4 record of exactly 16 bytes. Datagram: sin_port is the UDP port and
// sin_vport the virtual port; stream: the other way round, with UDP port 0 standing for 3658.
int ToP2PAddress(const OrbisNetSockaddr* addr, std::uint32_t len, P2PKind kind, Core::Net::P2P::Endpoint& endpoint,
                 std::uint16_t& vport);
void ToOrbisP2PAddress(const Core::Net::P2P::Endpoint& endpoint, std::uint16_t vport, P2PKind kind,
                       OrbisNetSockaddr* out, std::uint32_t* out_len);

HostMsgFlags ToHostMsgFlags(std::uint32_t guest_flags);
std::optional<HostOption> ToHostOption(int level, int name);

bool IsReservedPort(std::uint16_t port);
bool IsReservedP2PVport(std::uint16_t vport);
int DefaultSendBuffer(int host_type);
int DefaultReceiveBuffer(int host_type);

std::uint32_t ToHostEpollEvents(std::uint32_t guest_events);
std::uint32_t ToOrbisEpollEvents(std::uint32_t events);
// The guest errno of an error; ENOTSOCK reaches the guest as EBADF.
int ToOrbisErrno(Core::Net::Host::Error error);

// The host folder guest local-socket paths resolve beneath ("sockets" in the user folder), created
// on first use.
const char* UnixSocketFolder();

} // namespace Libraries::Net
