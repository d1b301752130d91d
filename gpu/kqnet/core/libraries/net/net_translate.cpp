/*
 * Translates between the guest's FreeBSD-style socket ABI and the host's, in both directions.
 * Guest input is checked on the way in, and a refusal comes back as a guest errno or an empty
 * optional; on the way out, address records are cut to the caller's buffer and no error is
 * reported. Ports and IPv4 addresses stay in network order except where a P2P address is split
 * into its two ports. Local-socket paths gain a folder prefix going in and lose it coming out, so
 * both directions depend on the same folder string.
 */
#include "core/libraries/net/net_translate.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/un.h>

#include "common/path_util.h"

namespace Libraries::Net {

namespace {

using Core::Net::Host::Error;

// Guest errno numbers, spelled out because the host's macros can differ: Linux has 36 for
// ENAMETOOLONG and 97 for EAFNOSUPPORT.
constexpr int kEfault = 14;
constexpr int kEinval = 22;
constexpr int kEprototype = 41;
constexpr int kEprotonosupport = 43;
constexpr int kEafnosupport = 47;
constexpr int kEnametoolong = 63;

constexpr std::uint32_t kSinLen = sizeof(OrbisNetSockaddrIn);
constexpr std::uint32_t kSin6Len = sizeof(OrbisNetSockaddrIn6);
constexpr std::uint32_t kSunLen = sizeof(OrbisNetSockaddrUn);
constexpr std::size_t kGuestPathMax = sizeof(OrbisNetSockaddrUn::sun_path);

// Guest (FreeBSD) option numbers to the host's. Host numbers come from the host headers: Linux
// numbers these options differently (guest IP_TOS 3 is Linux's IP_HDRINCL).
struct OptionRow {
    int guest_level;
    int guest_name;
    int host_level;
    int host_name;
    OptionValue value;
};
constexpr int kGuestIp = 0;
constexpr int kGuestTcp = 6;
constexpr int kGuestSocket = 0xFFFF;
// Names repeat across levels (2 is IP_HDRINCL under IP but TCP_MAXSEG under TCP), so a lookup has
// to match level and name together.
constexpr OptionRow kOptions[] = {
    {kGuestIp, 2, IPPROTO_IP, IP_HDRINCL, OptionValue::Int},
    {kGuestIp, 3, IPPROTO_IP, IP_TOS, OptionValue::Int},
    {kGuestIp, 4, IPPROTO_IP, IP_TTL, OptionValue::Int},
    {kGuestIp, 9, IPPROTO_IP, IP_MULTICAST_IF, OptionValue::Raw},
    {kGuestIp, 10, IPPROTO_IP, IP_MULTICAST_TTL, OptionValue::Int},
    {kGuestIp, 11, IPPROTO_IP, IP_MULTICAST_LOOP, OptionValue::Int},
    {kGuestIp, 12, IPPROTO_IP, IP_ADD_MEMBERSHIP, OptionValue::Raw},
    {kGuestIp, 13, IPPROTO_IP, IP_DROP_MEMBERSHIP, OptionValue::Raw},
    {kGuestTcp, 1, IPPROTO_TCP, TCP_NODELAY, OptionValue::Int},
    {kGuestTcp, 2, IPPROTO_TCP, TCP_MAXSEG, OptionValue::Int},
    {kGuestSocket, 0x8, SOL_SOCKET, SO_KEEPALIVE, OptionValue::Int},
    {kGuestSocket, 0x20, SOL_SOCKET, SO_BROADCAST, OptionValue::Int},
    {kGuestSocket, 0x80, SOL_SOCKET, SO_LINGER, OptionValue::Linger},
    {kGuestSocket, 0x1001, SOL_SOCKET, SO_SNDBUF, OptionValue::Int},
    {kGuestSocket, 0x1002, SOL_SOCKET, SO_RCVBUF, OptionValue::Int},
    {kGuestSocket, 0x1003, SOL_SOCKET, SO_SNDLOWAT, OptionValue::Int},
    {kGuestSocket, 0x1004, SOL_SOCKET, SO_RCVLOWAT, OptionValue::Int},
};

struct PortRange {
    std::uint16_t first;
    std::uint16_t last;
};
// Both ends are inclusive: 1023 is reserved, 1024 is not. Port 0 lies in no range, so it counts as
// unreserved.
constexpr PortRange kReservedPorts[] = {{1, 1023}, {5353, 5353}, {8540, 8579}, {9293, 9310}, {40000, 65535}};
constexpr PortRange kReservedVports[] = {{5353, 5353}, {32768, 65535}};

bool InRanges(std::uint16_t port, std::span<const PortRange> ranges) {
    return std::any_of(ranges.begin(), ranges.end(), [port](const PortRange& r) {
        return port >= r.first && port <= r.last;
    });
}

// Copies the record into the caller's buffer as far as it reaches and reports the full size.
void WriteGuestRecord(const void* record, std::uint32_t size, OrbisNetSockaddr* out, std::uint32_t* out_len) {
    // Without a length there is no known capacity, so nothing is written even when `out` is given.
    if (out_len == nullptr) {
        return;
    }
    if (out != nullptr) {
        // `*out_len` is the capacity here and must be read before it is overwritten below. A
        // capacity of 4 gets the first 4 bytes, yet the full size is reported, which lets the
        // caller detect truncation.
        std::memcpy(out, record, std::min(*out_len, size));
    }
    *out_len = size;
}

// A guest local-socket path as a host path beneath UnixSocketFolder(), or a guest errno.
int ResolveGuestPath(std::string_view path, std::string& host) {
    if (path.empty()) {
        return kEinval;
    }
    std::string relative;
    std::size_t at = 0;
    // `<=` allows one last pass with `at` equal to the size, which yields an empty part and ends
    // the loop. "/tmp//a/./b" becomes "/tmp/a/b": empty and "." parts are dropped, and each kept
    // part gets its own leading slash.
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, slash - at);
        // Refused outright instead of being resolved, so the joined text cannot climb above the
        // socket folder.
        if (part == "..") {
            return kEinval;
        }
        if (!part.empty() && part != ".") {
            relative += '/';
            relative += part;
        }
        at = slash + 1;
    }
    // Paths such as "/" or "." leave no parts and would name the folder itself.
    if (relative.empty()) {
        return kEinval;
    }
    host = std::string(UnixSocketFolder()) + relative;
    // The extra 1 is the terminating NUL. The folder prefix counts too, so a path that fits the
    // guest's record can still be too long for the host's.
    return host.size() + 1 > sizeof(sockaddr_un::sun_path) ? kEnametoolong : 0;
}

} // namespace

const char* UnixSocketFolder() {
    // Built once, on first use, and kept for the life of the process, so the returned pointer
    // stays valid. The string has no trailing slash; ResolveGuestPath supplies the separator.
    static const std::string folder = [] {
        const std::filesystem::path path = Common::FS::GetUserPath(Common::FS::PathType::UserDir) / "sockets";
        // A failure here is dropped; callers get the folder name whether or not the directory
        // exists.
        std::error_code ignored;
        std::filesystem::create_directories(path, ignored);
        return path.lexically_normal().string();
    }();
    return folder.c_str();
}

std::optional<int> ToHostFamily(int guest_family) {
    switch (guest_family) {
    case ORBIS_NET_AF_UNIX:
        return AF_UNIX;
    case ORBIS_NET_AF_INET:
        return AF_INET;
    case ORBIS_NET_AF_INET6:
        return AF_INET6;
    default:
        return std::nullopt;
    }
}

int ToOrbisFamily(int host_family) {
    switch (host_family) {
    case AF_UNIX:
        return ORBIS_NET_AF_UNIX;
    case AF_INET:
        return ORBIS_NET_AF_INET;
    case AF_INET6:
        return ORBIS_NET_AF_INET6;
    default:
        return 0;
    }
}

// `error` is 0 exactly when a value is returned. A known type with the wrong protocol gives
// kEprototype, while an unknown type or family gives kEprotonosupport.
std::optional<HostSocketKind> ToHostSocketKind(int family, int type, int protocol, int& error) {
    error = 0;
    auto refuse = [&error](int e) -> std::optional<HostSocketKind> {
        error = e;
        return std::nullopt;
    };
    if (family == ORBIS_NET_AF_UNIX) {
        if (type == ORBIS_NET_SOCK_STREAM || type == ORBIS_NET_SOCK_DGRAM) {
            // The guest's protocol is not examined for local sockets; the host is always given 0.
            return HostSocketKind{AF_UNIX, type == ORBIS_NET_SOCK_STREAM ? SOCK_STREAM : SOCK_DGRAM, 0, false};
        }
        return refuse(kEprotonosupport);
    }
    // ORBIS_NET_AF_INET6 is refused here too, although the family and address conversions accept
    // it.
    if (family != ORBIS_NET_AF_INET) {
        return refuse(kEprotonosupport);
    }
    switch (type) {
    case ORBIS_NET_SOCK_STREAM:
        if (protocol != 0 && protocol != IPPROTO_TCP) {
            return refuse(kEprototype);
        }
        return HostSocketKind{AF_INET, SOCK_STREAM, protocol, false};
    case ORBIS_NET_SOCK_DGRAM:
        if (protocol != 0 && protocol != IPPROTO_UDP) {
            return refuse(kEprototype);
        }
        return HostSocketKind{AF_INET, SOCK_DGRAM, protocol, false};
    case ORBIS_NET_SOCK_RAW:
        // Any protocol number passes through for raw sockets.
        return HostSocketKind{AF_INET, SOCK_RAW, protocol, false};
    case ORBIS_NET_SOCK_DGRAM_P2P:
    case ORBIS_NET_SOCK_STREAM_P2P:
        // P2P types accept -1 as well as 0, and the value is carried into the result unchanged.
        // The final `true` is what separates these from plain sockets, since the host types are
        // the same.
        if (protocol != 0 && protocol != -1) {
            return refuse(kEprototype);
        }
        return HostSocketKind{AF_INET, type == ORBIS_NET_SOCK_DGRAM_P2P ? SOCK_DGRAM : SOCK_STREAM, protocol, true};
    default:
        return refuse(kEprotonosupport);
    }
}

// The host type alone cannot tell a P2P socket from a plain one, so the caller has to supply `p2p`
// to get the guest's original type back. Whatever is neither datagram nor stream is reported as
// raw.
int ToOrbisSocketType(int host_type, bool p2p) {
    if (host_type == SOCK_DGRAM) {
        return p2p ? ORBIS_NET_SOCK_DGRAM_P2P : ORBIS_NET_SOCK_DGRAM;
    }
    if (host_type == SOCK_STREAM) {
        return p2p ? ORBIS_NET_SOCK_STREAM_P2P : ORBIS_NET_SOCK_STREAM;
    }
    return ORBIS_NET_SOCK_RAW;
}

int ToHostSockaddr(const OrbisNetSockaddr* addr, std::uint32_t len, sockaddr_storage* out, socklen_t* out_len) {
    if (addr == nullptr) {
        return kEfault;
    }
    // The family sits in the second byte, after the length byte, so two bytes must be present
    // before it is read.
    if (len < 2) {
        return kEinval;
    }
    std::memset(out, 0, sizeof(*out));
    switch (addr->sa_family) {
    case ORBIS_NET_AF_UNIX: {
        const auto* un = reinterpret_cast<const char*>(addr) + 2;
        // The path starts after the two header bytes and need not be terminated: a `len` of 10
        // allows at most 8 path bytes. A `len` of 2 gives an empty path, which ResolveGuestPath
        // refuses.
        const std::size_t limit = std::min<std::size_t>(len, kSunLen) - 2;
        const std::string_view path(un, strnlen(un, limit));
        std::string host;
        if (const int e = ResolveGuestPath(path, host); e != 0) {
            return e;
        }
        auto* host_un = reinterpret_cast<sockaddr_un*>(out);
        host_un->sun_family = AF_UNIX;
        // Copies the NUL as well; ResolveGuestPath has already checked that both fit.
        std::memcpy(host_un->sun_path, host.c_str(), host.size() + 1);
        *out_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + host.size() + 1);
        return 0;
    }
    case ORBIS_NET_AF_INET: {
        // A longer `len` is accepted and the excess ignored. The length that counts is the
        // argument, not the record's own length byte.
        if (len < kSinLen) {
            return kEinval;
        }
        OrbisNetSockaddrIn in;
        std::memcpy(&in, addr, sizeof(in));
        auto* host_in = reinterpret_cast<sockaddr_in*>(out);
        host_in->sin_family = AF_INET;
        // Both sides hold network order, so no swap is needed. The guest's `sin_vport` has no
        // place in a host address and is dropped.
        host_in->sin_port = in.sin_port;
        host_in->sin_addr.s_addr = in.sin_addr.s_addr;
        *out_len = sizeof(sockaddr_in);
        return 0;
    }
    case ORBIS_NET_AF_INET6: {
        if (len < kSin6Len) {
            return kEinval;
        }
        OrbisNetSockaddrIn6 in6;
        std::memcpy(&in6, addr, sizeof(in6));
        auto* host_in6 = reinterpret_cast<sockaddr_in6*>(out);
        host_in6->sin6_family = AF_INET6;
        host_in6->sin6_port = in6.sin6_port;
        host_in6->sin6_flowinfo = in6.sin6_flowinfo;
        std::memcpy(&host_in6->sin6_addr, in6.sin6_addr, sizeof(in6.sin6_addr));
        host_in6->sin6_scope_id = in6.sin6_scope_id;
        *out_len = sizeof(sockaddr_in6);
        return 0;
    }
    default:
        return kEafnosupport;
    }
}

void ToOrbisSockaddr(const sockaddr* addr, socklen_t len, OrbisNetSockaddr* out, std::uint32_t* out_len) {
    // A null or too short address becomes AF_UNSPEC, which matches no branch below and ends with a
    // reported length of 0. A truncated IPv4 or IPv6 address ends the same way.
    const int family = addr != nullptr && len >= sizeof(sa_family_t) ? addr->sa_family : AF_UNSPEC;
    if (family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in host;
        std::memcpy(&host, addr, sizeof(host));
        OrbisNetSockaddrIn in{};
        in.sin_len = kSinLen;
        in.sin_family = ORBIS_NET_AF_INET;
        in.sin_port = host.sin_port;
        in.sin_addr.s_addr = host.sin_addr.s_addr;
        WriteGuestRecord(&in, kSinLen, out, out_len);
    } else if (family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 host;
        std::memcpy(&host, addr, sizeof(host));
        OrbisNetSockaddrIn6 in6{};
        in6.sin6_len = kSin6Len;
        in6.sin6_family = ORBIS_NET_AF_INET6;
        in6.sin6_port = host.sin6_port;
        in6.sin6_flowinfo = host.sin6_flowinfo;
        std::memcpy(in6.sin6_addr, &host.sin6_addr, sizeof(in6.sin6_addr));
        in6.sin6_scope_id = host.sin6_scope_id;
        WriteGuestRecord(&in6, kSin6Len, out, out_len);
    } else if (family == AF_UNIX) {
        OrbisNetSockaddrUn un{};
        un.sun_len = kSunLen;
        un.sun_family = ORBIS_NET_AF_UNIX;
        // An unnamed local socket has a length that stops at the path, so the path comes out
        // empty, but a full-size record is still written.
        const std::size_t room = std::min<std::size_t>(len, sizeof(sockaddr_un)) - offsetof(sockaddr_un, sun_path);
        const char* path = reinterpret_cast<const sockaddr_un*>(addr)->sun_path;
        std::string_view host(path, len > offsetof(sockaddr_un, sun_path) ? strnlen(path, room) : 0);
        // The guest sees its own path: the folder its paths live in is taken off again.
        const std::string_view folder = UnixSocketFolder();
        // Requiring the slash keeps a sibling such as "sockets2/a" from matching. With folder
        // "/u/sockets", "/u/sockets/tmp/a" becomes "/tmp/a"; a guest that gave "tmp/a" also reads
        // back "/tmp/a".
        if (host.size() > folder.size() && host.substr(0, folder.size()) == folder && host[folder.size()] == '/') {
            host.remove_prefix(folder.size());
        }
        // Stops one byte short so the zeroed last byte remains as terminator; a longer path is
        // cut.
        std::memcpy(un.sun_path, host.data(), std::min(host.size(), kGuestPathMax - 1));
        WriteGuestRecord(&un, kSunLen, out, out_len);
    } else if (out_len != nullptr) {
        *out_len = 0;
    }
}

// Splits a guest address into a UDP endpoint and a virtual port in host order. Both outputs are
// left untouched on error. Unlike ToHostSockaddr, the length must match exactly.
int ToP2PAddress(const OrbisNetSockaddr* addr, std::uint32_t len, P2PKind kind, Core::Net::P2P::Endpoint& endpoint,
                 std::uint16_t& vport) {
    if (addr == nullptr) {
        return kEfault;
    }
    if (len != kSinLen) {
        return kEinval;
    }
    if (addr->sa_family != ORBIS_NET_AF_INET) {
        return kEafnosupport;
    }
    OrbisNetSockaddrIn in;
    std::memcpy(&in, addr, sizeof(in));
    // The two port fields trade roles by kind: datagrams keep the UDP port in `sin_port`, streams
    // keep the virtual port there. A stream address with `sin_port` 5000 and `sin_vport` 0 gives
    // vport 5000 and UDP port kDefaultP2PPort; a datagram's zero UDP port stays 0.
    std::uint16_t udp_port = kind == P2PKind::Datagram ? ntohs(in.sin_port) : ntohs(in.sin_vport);
    vport = kind == P2PKind::Datagram ? ntohs(in.sin_vport) : ntohs(in.sin_port);
    if (kind == P2PKind::Stream && udp_port == 0) {
        udp_port = kDefaultP2PPort;
    }
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(udp_port);
    host.sin_addr.s_addr = in.sin_addr.s_addr;
    endpoint = Core::Net::P2P::Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&host), sizeof(host));
    return 0;
}

void ToOrbisP2PAddress(const Core::Net::P2P::Endpoint& endpoint, std::uint16_t vport, P2PKind kind,
                       OrbisNetSockaddr* out, std::uint32_t* out_len) {
    OrbisNetSockaddrIn in{};
    in.sin_len = kSinLen;
    in.sin_family = ORBIS_NET_AF_INET;
    std::uint16_t udp_port = 0;
    // An endpoint that is not IPv4 leaves address and UDP port zero, but the record is still
    // written with its virtual port.
    if (endpoint.Family() == AF_INET) {
        sockaddr_in host;
        std::memcpy(&host, endpoint.addr.data(), sizeof(host));
        in.sin_addr.s_addr = host.sin_addr.s_addr;
        // Stays in network order, unlike `udp_port` in ToP2PAddress, so below only `vport` goes
        // through htons.
        udp_port = host.sin_port;
    }
    in.sin_port = kind == P2PKind::Datagram ? udp_port : htons(vport);
    in.sin_vport = kind == P2PKind::Datagram ? htons(vport) : udp_port;
    WriteGuestRecord(&in, kSinLen, out, out_len);
}

HostMsgFlags ToHostMsgFlags(std::uint32_t guest_flags) {
    HostMsgFlags result;
    std::uint32_t rest = guest_flags;
    // Compares against the whole mask, so a flag word holding only some of its bits does not count
    // as PEEKLEN.
    if ((rest & ORBIS_NET_MSG_PEEKLEN) == ORBIS_NET_MSG_PEEKLEN) {
        result.peeklen = true;
        // Leaves PEEK's bit in `rest`, so when it is set the next test still requests a host peek.
        rest &= ~(ORBIS_NET_MSG_PEEKLEN & ~ORBIS_NET_MSG_PEEK);
    }
    if (rest & ORBIS_NET_MSG_PEEK) {
        result.host |= MSG_PEEK;
        result.peek = true;
        rest &= ~ORBIS_NET_MSG_PEEK;
    }
    if (rest & ORBIS_NET_MSG_WAITALL) {
        result.host |= MSG_WAITALL;
        result.waitall = true;
        rest &= ~ORBIS_NET_MSG_WAITALL;
    }
    // These three are only reported as fields and add nothing to `host`; the caller has to act on
    // them.
    result.dontwait = rest & ORBIS_NET_MSG_DONTWAIT;
    result.crypto = rest & ORBIS_NET_MSG_USECRYPTO;
    result.signature = rest & ORBIS_NET_MSG_USESIGNATURE;
    constexpr std::uint32_t kIgnored = 0x20000;
    rest &= ~(ORBIS_NET_MSG_DONTWAIT | ORBIS_NET_MSG_USECRYPTO | ORBIS_NET_MSG_USESIGNATURE | kIgnored);
    // Whatever no step above consumed is nonzero here, leaving the caller to decide whether to
    // reject it.
    result.unsupported = rest;
    return result;
}

std::optional<HostOption> ToHostOption(int level, int name) {
    for (const auto& row : kOptions) {
        if (row.guest_level == level && row.guest_name == name) {
            return HostOption{row.host_level, row.host_name, row.value};
        }
    }
    return std::nullopt;
}

bool IsReservedPort(std::uint16_t port) {
    return InRanges(port, kReservedPorts);
}

bool IsReservedP2PVport(std::uint16_t vport) {
    return InRanges(vport, kReservedVports);
}

int DefaultSendBuffer(int host_type) {
    // Any type other than stream, raw included, gets the second size.
    return host_type == SOCK_STREAM ? 32768 : 9216;
}

int DefaultReceiveBuffer(int host_type) {
    return host_type == SOCK_STREAM ? 65536 : 40960;
}

namespace {
struct EventPair {
    std::uint32_t guest;
    std::uint32_t host;
};
// Read in both directions, so one row added here serves both conversions.
constexpr EventPair kEvents[] = {
    {ORBIS_NET_EPOLLIN, Core::Net::Host::EvIn},
    {ORBIS_NET_EPOLLOUT, Core::Net::Host::EvOut},
    {ORBIS_NET_EPOLLERR, Core::Net::Host::EvErr},
    {ORBIS_NET_EPOLLHUP, Core::Net::Host::EvHup},
};
} // namespace

// Guest bits without a row are dropped silently, ORBIS_NET_EPOLLDESCID among them unless a row's
// mask covers it.
std::uint32_t ToHostEpollEvents(std::uint32_t guest_events) {
    std::uint32_t events = 0;
    for (const auto& e : kEvents) {
        events |= (guest_events & e.guest) ? e.host : 0;
    }
    return events;
}

std::uint32_t ToOrbisEpollEvents(std::uint32_t events) {
    std::uint32_t guest = 0;
    for (const auto& e : kEvents) {
        guest |= (events & e.host) ? e.guest : 0;
    }
    // EvDescId is translated only towards the guest, which is why it is handled here and not in
    // the shared table.
    return guest | ((events & Core::Net::Host::EvDescId) ? std::uint32_t{ORBIS_NET_EPOLLDESCID} : 0u);
}

int ToOrbisErrno(Error error) {
    // The cast hands the enumerator's own number to the guest, so Error's values must be guest
    // errnos. NotSock is the one exception, reported as BadF.
    return error == Error::NotSock ? static_cast<int>(Error::BadF) : static_cast<int>(error);
}

} // namespace Libraries::Net
