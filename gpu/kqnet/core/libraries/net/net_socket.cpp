#include "core/libraries/net/net_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "core/libraries/net/net.h"
#include "core/libraries/net/p2p_service.h"
#include "core/net/guest_net.h"
#include "core/net/p2p_guest_socket.h"
#include "shim/common/log.h"

namespace Libraries::Net {

namespace {

using Core::Net::NetResult;
using Core::Net::SocketInfo;

constexpr int kEFAULT = 14;
constexpr int kEACCES = 13;
constexpr int kEINVAL = 22;
constexpr int kEBADF = 9;
constexpr int kEMSGSIZE = 40;
constexpr int kEOPNOTSUPP = 45;
constexpr int kEADDRINUSE = 48;
constexpr int kEADDRNOTAVAIL = 49;
constexpr int kEISCONN = 56;
constexpr int kENAMETOOLONG = 63;
constexpr int kEPROCUNAVAIL = 76;
constexpr int kEPROTO = 92;

constexpr std::int32_t kMaxPieces = 1024;
constexpr std::uint64_t kMaxTotal = 0x7FFFFFFF;
constexpr std::uint64_t kPeekScratchMax = 524288;
constexpr std::int32_t kRawMessageLimit = 8192;
constexpr socklen_t kHostAddressRoom = 128;

P2PKind KindOf(const SocketInfo& info) {
    return info.type == SOCK_STREAM ? P2PKind::Stream : P2PKind::Datagram;
}

// "-> 12" or "-> EBADF" for the call lines.
std::string ResultText(int result) {
    return result >= 0 ? std::to_string(result) : ErrorCodeName(result);
}

bool P2PBound(OrbisNetId s) {
    std::uint16_t udp_port = 0;
    std::uint16_t vport = 0;
    return Core::Net::P2PSocketGetName(s, udp_port, vport).error == Core::Net::Host::Error::Ok && vport != 0;
}

int BindP2P(OrbisNetId s, const SocketInfo& info, const OrbisNetSockaddr* addr, std::uint32_t addrlen) {
    const P2PKind kind = KindOf(info);
    Core::Net::P2P::Endpoint endpoint;
    std::uint16_t vport = 0;
    if (const int e = ToP2PAddress(addr, addrlen, kind, endpoint, vport); e != 0) {
        return SetErrno(e, NET_HERE);
    }
    OrbisNetSockaddrIn in;
    std::memcpy(&in, addr, sizeof(in));
    if ((ntohl(in.sin_addr.s_addr) >> 28) == 0xE) {
        return SetErrno(kEADDRNOTAVAIL, NET_HERE);
    }
    bool reserved = false;
    if (kind == P2PKind::Stream) {
        const std::uint16_t udp_port = ntohs(in.sin_vport);
        if (udp_port != 0 && udp_port != kDefaultP2PPort && udp_port != GetP2PBoundPort() &&
            udp_port != GetP2PConfiguredPort()) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        reserved = IsReservedPort(vport);
    } else {
        if (in.sin_port == 0) {
            return SetErrno(kEADDRNOTAVAIL, NET_HERE);
        }
        reserved = IsReservedP2PVport(vport);
    }
    if (vport != 0 && reserved) {
        return SetErrno(kEACCES, NET_HERE);
    }
    const NetResult r = Core::Net::P2PSocketBind(s, vport);
    if (r.error == Core::Net::Host::Error::Ok && kind == P2PKind::Stream && vport != 0) {
        Core::Net::SocketUpdateAttributes(s, [](Core::Net::SocketAttributes& a) { a.p2p_tcp_port_bound = true; });
    }
    return Return(r, NET_HERE);
}

int ConnectP2P(OrbisNetId s, const SocketInfo& info, const OrbisNetSockaddr* addr, std::uint32_t addrlen) {
    const P2PKind kind = KindOf(info);
    const bool bound = P2PBound(s);
    if (kind == P2PKind::Datagram && !bound) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    Core::Net::P2P::Endpoint endpoint;
    std::uint16_t vport = 0;
    if (const int e = ToP2PAddress(addr, addrlen, kind, endpoint, vport); e != 0) {
        return SetErrno(e, NET_HERE);
    }
    OrbisNetSockaddrIn in;
    std::memcpy(&in, addr, sizeof(in));
    if (in.sin_addr.s_addr == 0 || in.sin_port == 0 || (kind == P2PKind::Datagram && in.sin_vport == 0)) {
        return SetErrno(kEADDRNOTAVAIL, NET_HERE);
    }
    if (info.listening) {
        return SetErrno(kEOPNOTSUPP, NET_HERE);
    }
    if (kind == P2PKind::Stream) {
        Core::Net::SocketAttributes attributes;
        Core::Net::SocketGetAttributes(s, attributes);
        if (attributes.p2p_tcp_port_bound) {
            return SetErrno(kEPROTO, NET_HERE);
        }
        if (!bound) {
            if (const NetResult r = Core::Net::P2PSocketBind(s, 0); r.error != Core::Net::Host::Error::Ok) {
                return Return(r, NET_HERE);
            }
            LOG_DEBUG(Lib_Net, "s = {}: connect on an unbound P2P stream, bound implicitly", s);
        }
        return Return(Core::Net::P2PSocketConnect(s, endpoint, vport), NET_HERE);
    }
    Core::Net::P2P::Endpoint peer;
    std::uint16_t peer_vport = 0;
    if (Core::Net::P2PSocketGetPeerName(s, peer, peer_vport).error == Core::Net::Host::Error::Ok) {
        return SetErrno(kEISCONN, NET_HERE);
    }
    return Return(Core::Net::P2PSocketConnect(s, endpoint, vport), NET_HERE);
}

// Sums and checks the pieces of a message header: the total, or a guest errno in `error`.
std::uint64_t TotalOfPieces(const OrbisNetMsghdr& msg, int& error) {
    error = 0;
    if (msg.msg_iovlen > kMaxPieces) {
        error = kEMSGSIZE;
    } else if (msg.msg_iovlen < 0 || (msg.msg_iovlen != 0 && msg.msg_iov == nullptr)) {
        error = kEINVAL;
    }
    std::uint64_t total = 0;
    for (std::int32_t i = 0; error == 0 && i < msg.msg_iovlen; ++i) {
        const OrbisNetIovec& piece = msg.msg_iov[i];
        if (piece.iov_base == nullptr && piece.iov_len != 0) {
            error = kEFAULT;
        } else if (piece.iov_len > kMaxTotal || (total += piece.iov_len) > kMaxTotal) {
            error = kEINVAL;
        }
    }
    return total;
}

bool FillSockInfo(OrbisNetId id, OrbisNetSockInfo& out) {
    SocketInfo info;
    if (Core::Net::SocketGetInfo(id, info).error != Core::Net::Host::Error::Ok) {
        return false;
    }
    Core::Net::SocketAttributes attributes;
    Core::Net::SocketGetAttributes(id, attributes);
    out = OrbisNetSockInfo{};
    std::memcpy(out.name, attributes.name.data(), sizeof(out.name) - 1);
    out.s = id;
    out.socket_type = static_cast<std::int8_t>(ToOrbisSocketType(info.type, info.p2p));
    out.policy = static_cast<std::int8_t>(attributes.policy);
    out.priority = static_cast<std::int8_t>(attributes.priority);
    out.recv_buffer_size = attributes.rcv_buf != 0 ? attributes.rcv_buf : DefaultReceiveBuffer(info.type);
    out.send_buffer_size = attributes.snd_buf != 0 ? attributes.snd_buf : DefaultSendBuffer(info.type);
    out.flags = ORBIS_NET_SOCKINFO_F_SELF | (info.nonblocking ? ORBIS_NET_SOCKINFO_F_NONBLOCK : 0);
    out.state = ORBIS_NET_SOCKINFO_STATE_OPENED;
    if (info.p2p) {
        std::uint16_t udp_port = 0;
        std::uint16_t vport = 0;
        if (Core::Net::P2PSocketGetName(id, udp_port, vport).error != Core::Net::Host::Error::Ok) {
            udp_port = vport = 0;
        }
        out.local_port = htons(udp_port);
        out.local_vport = htons(vport);
        Core::Net::P2P::Endpoint peer;
        std::uint16_t peer_vport = 0;
        if (Core::Net::P2PSocketGetPeerName(id, peer, peer_vport).error == Core::Net::Host::Error::Ok) {
            OrbisNetSockaddrIn in{};
            std::uint32_t len = sizeof(in);
            ToOrbisP2PAddress(peer, peer_vport, KindOf(info), reinterpret_cast<OrbisNetSockaddr*>(&in), &len);
            out.remote_adr = in.sin_addr;
            out.remote_port = in.sin_port;
            out.remote_vport = in.sin_vport;
            out.state = ORBIS_NET_SOCKINFO_STATE_ESTABLISHED;
        }
        return true;
    }
    sockaddr_storage host{};
    socklen_t len = sizeof(host);
    if (Core::Net::SocketGetName(id, reinterpret_cast<sockaddr*>(&host), &len).error == Core::Net::Host::Error::Ok &&
        host.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(host);
        out.local_adr.s_addr = in.sin_addr.s_addr;
        out.local_port = in.sin_port;
    }
    len = sizeof(host);
    if (Core::Net::SocketGetPeerName(id, reinterpret_cast<sockaddr*>(&host), &len).error ==
        Core::Net::Host::Error::Ok) {
        if (host.ss_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in&>(host);
            out.remote_adr.s_addr = in.sin_addr.s_addr;
            out.remote_port = in.sin_port;
        }
        out.state = ORBIS_NET_SOCKINFO_STATE_ESTABLISHED;
    }
    return true;
}

int SendTo(OrbisNetId s, const void* buf, std::uint64_t len, int flags, const OrbisNetSockaddr* addr,
           std::uint32_t addrlen) {
    if (buf == nullptr && len != 0) {
        return SetErrno(kEFAULT, NET_HERE);
    }
    const HostMsgFlags f = ToHostMsgFlags(static_cast<std::uint32_t>(flags));
    if (f.unsupported != 0) {
        LOG_WARNING(Lib_Net, "ignoring flags {:#x}", f.unsupported);
    }
    SocketInfo info;
    if (const NetResult r = Core::Net::SocketGetInfo(s, info); r.error != Core::Net::Host::Error::Ok) {
        return Return(r, NET_HERE);
    }
    if (info.type != SOCK_STREAM) {
        std::int64_t limit = kRawMessageLimit;
        if (info.type != SOCK_RAW) {
            Core::Net::SocketAttributes attributes;
            Core::Net::SocketGetAttributes(s, attributes);
            limit = attributes.snd_buf != 0 ? attributes.snd_buf : DefaultSendBuffer(info.type);
        }
        if (len > static_cast<std::uint64_t>(limit)) {
            return SetErrno(kEMSGSIZE, NET_HERE);
        }
    }
    const OrbisNetSockaddr* to = addr;
    if (addr != nullptr && info.connected) {
        if (info.type != SOCK_STREAM) {
            return SetErrno(kEISCONN, NET_HERE);
        }
        to = nullptr;
    }
    NetResult r;
    if (info.p2p) {
        const P2PKind kind = KindOf(info);
        Core::Net::P2P::Endpoint endpoint;
        std::uint16_t vport = 0;
        if (to != nullptr) {
            if (const int e = ToP2PAddress(to, addrlen, kind, endpoint, vport); e != 0) {
                return SetErrno(e, NET_HERE);
            }
            OrbisNetSockaddrIn in;
            std::memcpy(&in, to, sizeof(in));
            if (kind == P2PKind::Datagram && (in.sin_addr.s_addr == 0 || in.sin_port == 0 || in.sin_vport == 0)) {
                return SetErrno(kEADDRNOTAVAIL, NET_HERE);
            }
        }
        if (kind == P2PKind::Stream && (f.crypto || f.signature)) {
            LOG_WARNING(Lib_Net, "per-message protection ignored on a stream (fixed per connection)");
        }
        r = Core::Net::P2PSocketSendTo(s, buf, len, f.dontwait, to != nullptr ? &endpoint : nullptr, vport,
                                       Core::Net::P2PSendProtection{f.crypto, f.signature});
    } else {
        sockaddr_storage host{};
        socklen_t host_len = 0;
        if (to != nullptr) {
            if (const int e = ToHostSockaddr(to, addrlen, &host, &host_len); e != 0) {
                return SetErrno(e, NET_HERE);
            }
        }
        r = Core::Net::SocketSendTo(s, buf, len, f.host, f.dontwait,
                                    to != nullptr ? reinterpret_cast<const sockaddr*>(&host) : nullptr, host_len);
    }
    const int result = Return(r, NET_HERE);
    if (result > 0) {
        CountTraffic(s, true, result);
        NoteP2PPeer(s, true, addr, addrlen);
    }
    return result;
}

int RecvFrom(OrbisNetId s, void* buf, std::uint64_t len, int flags, OrbisNetSockaddr* addr,
             std::uint32_t* paddrlen) {
    const HostMsgFlags f = ToHostMsgFlags(static_cast<std::uint32_t>(flags));
    if (buf == nullptr && f.peeklen) {
        // The length peek: how many bytes wait, leaving them queued.
        const std::uint64_t size = std::min(len, kPeekScratchMax);
        std::vector<std::uint8_t> scratch(size);
        const auto peek_flags = (static_cast<std::uint32_t>(flags) & ~std::uint32_t{ORBIS_NET_MSG_PEEKLEN}) |
                                ORBIS_NET_MSG_PEEK;
        return RecvFrom(s, size != 0 ? scratch.data() : nullptr, size, static_cast<int>(peek_flags), addr, paddrlen);
    }
    if (buf == nullptr && len != 0) {
        return SetErrno(kEFAULT, NET_HERE);
    }
    if (paddrlen == nullptr) {
        addr = nullptr;
    }
    if (f.unsupported != 0) {
        LOG_WARNING(Lib_Net, "ignoring flags {:#x}", f.unsupported);
    }
    SocketInfo info;
    if (const NetResult r = Core::Net::SocketGetInfo(s, info); r.error != Core::Net::Host::Error::Ok) {
        return Return(r, NET_HERE);
    }
    NetResult r;
    if (info.p2p) {
        Core::Net::P2P::Endpoint from;
        std::uint16_t from_vport = 0;
        r = Core::Net::P2PSocketRecvFrom(s, buf, len, f.peek, f.dontwait, addr != nullptr ? &from : nullptr,
                                         addr != nullptr ? &from_vport : nullptr, f.waitall);
        if (r.error == Core::Net::Host::Error::Ok && addr != nullptr) {
            ToOrbisP2PAddress(from, from_vport, KindOf(info), addr, paddrlen);
        }
    } else {
        sockaddr_storage from{};
        socklen_t from_len = kHostAddressRoom;
        r = Core::Net::SocketRecvFrom(s, buf, len, f.host, f.dontwait,
                                      addr != nullptr ? reinterpret_cast<sockaddr*>(&from) : nullptr,
                                      addr != nullptr ? &from_len : nullptr);
        if (r.error == Core::Net::Host::Error::Ok && addr != nullptr) {
            ToOrbisSockaddr(reinterpret_cast<const sockaddr*>(&from), from_len, addr, paddrlen);
        }
    }
    const int result = Return(r, NET_HERE);
    if (result > 0) {
        CountTraffic(s, false, result);
        if (addr != nullptr) {
            NoteP2PPeer(s, false, addr, *paddrlen);
        }
    }
    return result;
}

} // namespace

OrbisNetId sceNetSocket(const char* name, int family, int type, int protocol) {
    const auto result = [&]() -> int {
        int error = 0;
        const std::optional<HostSocketKind> kind = ToHostSocketKind(family, type, protocol, error);
        if (!kind) {
            return SetErrno(error, NET_HERE);
        }
        if (name != nullptr && strnlen(name, 32) >= 32) {
            return SetErrno(kENAMETOOLONG, NET_HERE);
        }
        NetResult r;
        if (kind->p2p) {
            if (!EnsureP2PTransport()) {
                return SetErrno(kEADDRINUSE, NET_HERE);
            }
            r = Core::Net::P2PSocketCreate(kind->family, kind->type == SOCK_STREAM);
        } else {
            r = Core::Net::SocketCreate(kind->family, kind->type, kind->protocol);
        }
        if (r.error == Core::Net::Host::Error::Ok && name != nullptr) {
            Core::Net::SocketUpdateAttributes(static_cast<OrbisNetId>(r.value), [name](Core::Net::SocketAttributes& a) {
                a.name.fill(0);
                std::memcpy(a.name.data(), name, strnlen(name, a.name.size() - 1));
            });
        }
        return Return(r, NET_HERE);
    }();
    LOG_INFO(Lib_Net, "'{}' family {} {} protocol {} -> {}", name != nullptr ? name : "", family,
             SocketTypeName(type), protocol, ResultText(result));
    return result;
}

int sceNetBind(OrbisNetId s, const OrbisNetSockaddr* addr, std::uint32_t addrlen) {
    LOG_INFO(Lib_Net, "s = {}, addr = {}", s, FormatSockaddr(addr, addrlen));
    SocketInfo info;
    if (const NetResult r = Core::Net::SocketGetInfo(s, info); r.error != Core::Net::Host::Error::Ok) {
        return Return(r, NET_HERE);
    }
    if (info.p2p) {
        return BindP2P(s, info, addr, addrlen);
    }
    sockaddr_storage host{};
    socklen_t host_len = 0;
    if (const int e = ToHostSockaddr(addr, addrlen, &host, &host_len); e != 0) {
        return SetErrno(e, NET_HERE);
    }
    std::uint16_t port = 0;
    if (host.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in&>(host).sin_port);
    } else if (host.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6&>(host).sin6_port);
    }
    if (port != 0 && IsReservedPort(port)) {
        return SetErrno(kEACCES, NET_HERE);
    }
    const NetResult r = Core::Net::SocketBind(s, reinterpret_cast<const sockaddr*>(&host), host_len);
    if (r.error == Core::Net::Host::Error::Ok) {
        ApplyPendingMemberships(s);
    }
    return Return(r, NET_HERE);
}

int sceNetListen(OrbisNetId s, int backlog) {
    LOG_INFO(Lib_Net, "s = {}, backlog = {}", s, backlog);
    SocketInfo info;
    if (const NetResult r = Core::Net::SocketGetInfo(s, info); r.error != Core::Net::Host::Error::Ok) {
        return Return(r, NET_HERE);
    }
    if (info.p2p && !P2PBound(s)) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    return Return(Core::Net::SocketListen(s, backlog), NET_HERE);
}

int sceNetConnect(OrbisNetId s, const OrbisNetSockaddr* addr, std::uint32_t addrlen) {
    LOG_DEBUG(Lib_Net, "s = {}, addr = {}", s, FormatSockaddr(addr, addrlen));
    SocketInfo info;
    if (const NetResult r = Core::Net::SocketGetInfo(s, info); r.error != Core::Net::Host::Error::Ok) {
        return Return(r, NET_HERE);
    }
    if (info.p2p) {
        return ConnectP2P(s, info, addr, addrlen);
    }
    sockaddr_storage host{};
    socklen_t host_len = 0;
    if (const int e = ToHostSockaddr(addr, addrlen, &host, &host_len); e != 0) {
        return SetErrno(e, NET_HERE);
    }
    if (info.type == SOCK_DGRAM && StoredOption(s, ORBIS_NET_IPPROTO_UDP, 128, info) != 0) {
        return SetErrno(kEPROCUNAVAIL, NET_HERE);
    }
    if (info.type == SOCK_STREAM && host.ss_family == AF_INET &&
        reinterpret_cast<const sockaddr_in&>(host).sin_addr.s_addr == htonl(INADDR_BROADCAST)) {
        return SetErrno(kEACCES, NET_HERE);
    }
    return Return(Core::Net::SocketConnect(s, reinterpret_cast<const sockaddr*>(&host), host_len), NET_HERE);
}

int sceNetAccept(OrbisNetId s, OrbisNetSockaddr* addr, std::uint32_t* paddrlen) {
    if (addr != nullptr && paddrlen == nullptr) {
        return SetErrno(kEFAULT, NET_HERE);
    }
    SocketInfo info;
    if (const NetResult r = Core::Net::SocketGetInfo(s, info); r.error != Core::Net::Host::Error::Ok) {
        return Return(r, NET_HERE);
    }
    NetResult r;
    if (info.p2p) {
        Core::Net::P2P::Endpoint peer;
        std::uint16_t vport = 0;
        r = Core::Net::P2PSocketAccept(s, &peer, &vport);
        if (r.error == Core::Net::Host::Error::Ok && addr != nullptr) {
            ToOrbisP2PAddress(peer, vport, P2PKind::Stream, addr, paddrlen);
        }
    } else {
        sockaddr_storage peer{};
        socklen_t peer_len = kHostAddressRoom;
        r = Core::Net::SocketAccept(s, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (r.error == Core::Net::Host::Error::Ok && addr != nullptr) {
            ToOrbisSockaddr(reinterpret_cast<const sockaddr*>(&peer), peer_len, addr, paddrlen);
        }
    }
    const int result = Return(r, NET_HERE);
    if (result >= 0) {
        LOG_DEBUG(Lib_Net, "s = {} -> new socket {}{}", s, result,
                  addr != nullptr ? " from " + FormatSockaddr(addr, *paddrlen) : std::string());
    }
    return result;
}

int sceNetSend(OrbisNetId s, const void* buf, std::uint64_t len, int flags) {
    return sceNetSendto(s, buf, len, flags, nullptr, 0);
}

int sceNetSendto(OrbisNetId s, const void* buf, std::uint64_t len, int flags, const OrbisNetSockaddr* addr,
                 std::uint32_t addrlen) {
    const int result = SendTo(s, buf, len, flags, addr, addrlen);
    LOG_TRACE(Lib_Net, "s = {}, len = {}, flags = {:#x}, to = {} -> {}", s, len, flags,
              addr != nullptr ? FormatSockaddr(addr, addrlen) : std::string("connected peer"), ResultText(result));
    return result;
}

int sceNetSendmsg(OrbisNetId s, const OrbisNetMsghdr* msg, int flags) {
    const int result = [&] {
        if (msg == nullptr) {
            return SetErrno(kEFAULT, NET_HERE);
        }
        if (msg->msg_control != nullptr && msg->msg_controllen != 0) {
            LOG_WARNING(Lib_Net, "ancillary data ignored ({} bytes)", msg->msg_controllen);
        }
        int error = 0;
        const std::uint64_t total = TotalOfPieces(*msg, error);
        if (error != 0) {
            return SetErrno(error, NET_HERE);
        }
        std::vector<std::uint8_t> gathered(total);
        std::uint64_t at = 0;
        for (std::int32_t i = 0; i < msg->msg_iovlen; ++i) {
            if (msg->msg_iov[i].iov_len != 0) {
                std::memcpy(gathered.data() + at, msg->msg_iov[i].iov_base, msg->msg_iov[i].iov_len);
                at += msg->msg_iov[i].iov_len;
            }
        }
        return sceNetSendto(s, total != 0 ? gathered.data() : nullptr, total, flags, msg->msg_name,
                            msg->msg_namelen);
    }();
    LOG_TRACE(Lib_Net, "s = {}, flags = {:#x} -> {}", s, flags, ResultText(result));
    return result;
}

int sceNetRecv(OrbisNetId s, void* buf, std::uint64_t len, int flags) {
    return sceNetRecvfrom(s, buf, len, flags, nullptr, nullptr);
}

int sceNetRecvfrom(OrbisNetId s, void* buf, std::uint64_t len, int flags, OrbisNetSockaddr* addr,
                   std::uint32_t* paddrlen) {
    const int result = RecvFrom(s, buf, len, flags, addr, paddrlen);
    LOG_TRACE(Lib_Net, "s = {}, len = {}, flags = {:#x} -> {}{}", s, len, flags, ResultText(result),
              result >= 0 && addr != nullptr && paddrlen != nullptr ? " from " + FormatSockaddr(addr, *paddrlen)
                                                                     : std::string());
    return result;
}

int sceNetRecvmsg(OrbisNetId s, OrbisNetMsghdr* msg, int flags) {
    const int result = [&] {
        if (msg == nullptr) {
            return SetErrno(kEFAULT, NET_HERE);
        }
        if ((static_cast<std::uint32_t>(flags) & ORBIS_NET_MSG_PEEKLEN) == ORBIS_NET_MSG_PEEKLEN) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        int error = 0;
        const std::uint64_t total = TotalOfPieces(*msg, error);
        if (error != 0) {
            return SetErrno(error, NET_HERE);
        }
        std::vector<std::uint8_t> scattered(total);
        std::uint32_t namelen = msg->msg_name != nullptr ? msg->msg_namelen : 0;
        const int n = sceNetRecvfrom(s, total != 0 ? scattered.data() : nullptr, total, flags, msg->msg_name,
                                     msg->msg_name != nullptr ? &namelen : nullptr);
        if (n >= 0) {
            std::uint64_t at = 0;
            for (std::int32_t i = 0; i < msg->msg_iovlen && at < static_cast<std::uint64_t>(n); ++i) {
                const std::uint64_t piece = std::min(msg->msg_iov[i].iov_len, static_cast<std::uint64_t>(n) - at);
                if (piece != 0) {
                    std::memcpy(msg->msg_iov[i].iov_base, scattered.data() + at, piece);
                }
                at += piece;
            }
            msg->msg_namelen = namelen;
        }
        return n;
    }();
    LOG_TRACE(Lib_Net, "s = {}, flags = {:#x} -> {}", s, flags, ResultText(result));
    return result;
}

int sceNetShutdown(OrbisNetId s, int how) {
    LOG_DEBUG(Lib_Net, "s = {}, how = {}", s, how);
    if (static_cast<unsigned>(how) > 2) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    return Return(Core::Net::SocketShutdown(s, how), NET_HERE);
}

int sceNetSocketAbort(OrbisNetId s, int flags) {
    LOG_DEBUG(Lib_Net, "s = {}, flags = {:#x}", s, flags);
    return Return(Core::Net::SocketAbort(s, static_cast<std::uint32_t>(flags)), NET_HERE);
}

int sceNetSocketClose(OrbisNetId s) {
    const NetResult r = Core::Net::SocketClose(s);
    if (r.error == Core::Net::Host::Error::Ok) {
        LogSocketClosed(s);
    }
    return Return(r, NET_HERE);
}

namespace {

int GetName(OrbisNetId s, OrbisNetSockaddr* addr, std::uint32_t* paddrlen, bool peer) {
    if (addr == nullptr || paddrlen == nullptr) {
        return SetErrno(kEFAULT, NET_HERE);
    }
    SocketInfo info;
    if (const NetResult r = Core::Net::SocketGetInfo(s, info); r.error != Core::Net::Host::Error::Ok) {
        return Return(r, NET_HERE);
    }
    NetResult r;
    if (info.p2p) {
        Core::Net::P2P::Endpoint endpoint;
        std::uint16_t vport = 0;
        if (peer) {
            r = Core::Net::P2PSocketGetPeerName(s, endpoint, vport);
        } else {
            std::uint16_t udp_port = 0;
            r = Core::Net::P2PSocketGetName(s, udp_port, vport);
            endpoint = Core::Net::P2P::Endpoint::IPv4("0.0.0.0", udp_port);
        }
        if (r.error == Core::Net::Host::Error::Ok) {
            ToOrbisP2PAddress(endpoint, vport, KindOf(info), addr, paddrlen);
        }
    } else {
        sockaddr_storage host{};
        socklen_t len = kHostAddressRoom;
        r = peer ? Core::Net::SocketGetPeerName(s, reinterpret_cast<sockaddr*>(&host), &len)
                 : Core::Net::SocketGetName(s, reinterpret_cast<sockaddr*>(&host), &len);
        if (r.error == Core::Net::Host::Error::Ok) {
            ToOrbisSockaddr(reinterpret_cast<const sockaddr*>(&host), len, addr, paddrlen);
        }
    }
    return Return(r, NET_HERE);
}

} // namespace

int sceNetGetsockname(OrbisNetId s, OrbisNetSockaddr* addr, std::uint32_t* paddrlen) {
    return GetName(s, addr, paddrlen, false);
}

int sceNetGetpeername(OrbisNetId s, OrbisNetSockaddr* addr, std::uint32_t* paddrlen) {
    return GetName(s, addr, paddrlen, true);
}

int sceNetGetSockInfo(OrbisNetId s, OrbisNetSockInfo* info, int n, int flags) {
    LOG_DEBUG(Lib_Net, "s = {}, n = {}, flags = {:#x}", s, n, flags);
    if (info == nullptr) {
        if (s < 0) {
            return static_cast<int>(Core::Net::Objects().ListSockets().size());
        }
        return SetErrno(kEINVAL, NET_HERE);
    }
    if (n <= 0) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    if (s >= 0) {
        return FillSockInfo(s, info[0]) ? 1 : SetErrno(kEBADF, NET_HERE);
    }
    int written = 0;
    for (const std::int32_t id : Core::Net::Objects().ListSockets()) {
        if (written == n) {
            break;
        }
        if (FillSockInfo(id, info[written])) {
            ++written;
        }
    }
    return written;
}

} // namespace Libraries::Net
