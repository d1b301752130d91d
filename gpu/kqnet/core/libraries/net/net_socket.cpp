/*
 * Carries out the guest's socket calls over the Core::Net layer, translating addresses, flags and
 * results in both directions. Calls that depend on the socket's kind fetch its SocketInfo first
 * and then split into a P2P path and a host path. The plain and the message forms of send and
 * receive are reduced to a Payload of pieces and meet in SendTo and RecvFrom, which move the bytes
 * directly or through a per-thread stage. Failures found here go out through SetErrno, and
 * lower-layer results through Return. Lasting state, such as names, buffer sizes and the
 * bound-port mark, lives in the socket's attributes; a P2P datagram socket must be bound before it
 * connects, and a P2P socket before it listens.
 */
#include "core/libraries/net/net_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <span>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "core/libraries/net/net.h"
#include "core/libraries/net/p2p_service.h"
#include "core/net/guest_net.h"
#include "core/net/p2p_guest_socket.h"
#include "runtime_gpu_services.h"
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

// Inclusive limit on a message's piece count. It also bounds the table that ReadMessage allocates
// from a guest-supplied number.
constexpr std::int32_t kMaxPieces = 1024;
// Largest byte total of one message. It is the maximum of a signed 32-bit int, the type in which
// the byte count is returned.
constexpr std::uint64_t kMaxTotal = 0x7FFFFFFF;
// Upper bound on the scratch buffer of a length peek, whatever length the guest passes.
constexpr std::uint64_t kPeekScratchMax = 524288;
// Raw sockets are held to this size instead of the send buffer size that limits datagram sockets.
constexpr std::int32_t kRawMessageLimit = 8192;
// Matches the 128 bytes of sockaddr_storage on Linux, and is passed as the available length when
// the host fills in an address.
constexpr socklen_t kHostAddressRoom = 128;

P2PKind KindOf(const SocketInfo& info) {
    return info.type == SOCK_STREAM ? P2PKind::Stream : P2PKind::Datagram;
}

// "-> 12" or "-> EBADF" for the call lines.
std::string ResultText(int result) {
    return result >= 0 ? std::to_string(result) : ErrorCodeName(result);
}

// A successful name query is not enough: a socket whose vport is still 0 counts as unbound.
bool P2PBound(OrbisNetId s) {
    std::uint16_t udp_port = 0;
    std::uint16_t vport = 0;
    return Core::Net::P2PSocketGetName(s, udp_port, vport).error == Core::Net::Host::Error::Ok && vport != 0;
}

// Checks the address in stages, then binds the vport alone; the UDP port in the address is only
// validated, since the P2P bind call takes no such argument.
int BindP2P(OrbisNetId s, const SocketInfo& info, const OrbisNetSockaddr* addr, std::uint32_t addrlen) {
    const P2PKind kind = KindOf(info);
    Core::Net::P2P::Endpoint endpoint;
    std::uint16_t vport = 0;
    if (const int e = ToP2PAddress(addr, addrlen, kind, endpoint, vport); e != 0) {
        return SetErrno(e, NET_HERE);
    }
    OrbisNetSockaddrIn in;
    // This copy has no null or length check of its own, so it must stay after ToP2PAddress has
    // accepted addr and addrlen.
    std::memcpy(&in, addr, sizeof(in));
    if ((ntohl(in.sin_addr.s_addr) >> 28) == 0xE) {
        return SetErrno(kEADDRNOTAVAIL, NET_HERE);
    }
    bool reserved = false;
    if (kind == P2PKind::Stream) {
        // A stream address carries its UDP port in sin_vport. Zero means no preference; any other
        // value must be the default port, the port in use or the configured one.
        const std::uint16_t udp_port = ntohs(in.sin_vport);
        if (udp_port != 0 && udp_port != kDefaultP2PPort && udp_port != GetP2PBoundPort() &&
            udp_port != GetP2PConfiguredPort()) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        reserved = IsReservedPort(vport);
    } else {
        // For datagrams sin_port must be given, and the vport is checked against a different
        // reserved list from the one used for streams.
        if (in.sin_port == 0) {
            return SetErrno(kEADDRNOTAVAIL, NET_HERE);
        }
        reserved = IsReservedP2PVport(vport);
    }
    // A vport of 0 skips the reserved check, whatever the lists say about it.
    if (vport != 0 && reserved) {
        return SetErrno(kEACCES, NET_HERE);
    }
    const NetResult r = Core::Net::P2PSocketBind(s, vport);
    // Records that the guest chose a stream port itself. ConnectP2P refuses such a socket with
    // EPROTO, so the mark is set only after the bind succeeded and only for a nonzero vport.
    if (r.error == Core::Net::Host::Error::Ok && kind == P2PKind::Stream && vport != 0) {
        Core::Net::SocketUpdateAttributes(s, [](Core::Net::SocketAttributes& a) { a.p2p_tcp_port_bound = true; });
    }
    return Return(r, NET_HERE);
}

// The order of the checks decides which errno the guest sees: an unbound datagram socket fails
// before its address is looked at, and a bad address is reported before the listening state.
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
    // A vport of 0 is refused only for datagrams here; for a stream the value in sin_vport is the
    // UDP port and may be left out.
    if (in.sin_addr.s_addr == 0 || in.sin_port == 0 || (kind == P2PKind::Datagram && in.sin_vport == 0)) {
        return SetErrno(kEADDRNOTAVAIL, NET_HERE);
    }
    if (info.listening) {
        return SetErrno(kEOPNOTSUPP, NET_HERE);
    }
    if (kind == P2PKind::Stream) {
        Core::Net::SocketAttributes attributes;
        Core::Net::SocketGetAttributes(s, attributes);
        // Set by an explicit bind to a nonzero port in BindP2P. The implicit bind below leaves it
        // clear.
        if (attributes.p2p_tcp_port_bound) {
            return SetErrno(kEPROTO, NET_HERE);
        }
        if (!bound) {
            // Binds through the lower layer and not through BindP2P, so the port is not marked as
            // chosen by the guest.
            if (const NetResult r = Core::Net::P2PSocketBind(s, 0); r.error != Core::Net::Host::Error::Ok) {
                return Return(r, NET_HERE);
            }
            LOG_DEBUG(Lib_Net, "s = {}: connect on an unbound P2P stream, bound implicitly", s);
        }
        return Return(Core::Net::P2PSocketConnect(s, endpoint, vport), NET_HERE);
    }
    Core::Net::P2P::Endpoint peer;
    std::uint16_t peer_vport = 0;
    // A peer name that can be read means the datagram socket is already connected. The stream
    // branch has returned by now and leaves this case to the connect call itself.
    if (Core::Net::P2PSocketGetPeerName(s, peer, peer_vport).error == Core::Net::Host::Error::Ok) {
        return SetErrno(kEISCONN, NET_HERE);
    }
    return Return(Core::Net::P2PSocketConnect(s, endpoint, vport), NET_HERE);
}

// Room for any guest socket address, so a translation reads and writes only host memory.
struct alignas(8) OrbisNetSockaddrStorage {
    // The 8-byte alignment of the struct lets these bytes be viewed as a guest socket address by
    // the message calls.
    std::uint8_t bytes[kHostAddressRoom];
};

// A guest message header with its pieces, read through the checked copy: the pieces are host
// pieces over the guest's own memory, each checked for the access the call needs.
struct GuestMessage {
    OrbisNetMsghdr header{};
    std::vector<iovec> pieces; // the non-empty ones
    // Sum of the piece lengths, at most kMaxTotal once ReadMessage has returned 0.
    std::uint64_t total = 0;
};

// Reads and checks `msg` for a call that reads (send) or writes (receive) its pieces: 0, or the
// guest errno. Only the header and the piece table are copied, never the pieces.
int ReadMessage(const OrbisNetMsghdr* msg, int access, GuestMessage& out) {
    const auto header = reinterpret_cast<std::uint64_t>(msg);
    // Later checks and uses work on this copy, so a guest thread that changes the header meanwhile
    // cannot alter a count that has already been checked.
    if (runtime_guest_copy_in(&out.header, header, sizeof(out.header), kGuestCopyHostMemory) == 0) {
        return kEFAULT;
    }
    const OrbisNetMsghdr& h = out.header;
    if (h.msg_iovlen > kMaxPieces) {
        return kEMSGSIZE;
    }
    // A negative count has to be stopped before the cast to size_t below, which would turn it into
    // a huge table size. A null table is accepted only with a count of zero.
    if (h.msg_iovlen < 0 || (h.msg_iovlen != 0 && h.msg_iov == nullptr)) {
        return kEINVAL;
    }
    std::vector<OrbisNetIovec> table(static_cast<std::size_t>(h.msg_iovlen));
    if (runtime_guest_copy_in(table.data(), reinterpret_cast<std::uint64_t>(h.msg_iov),
                              table.size() * sizeof(OrbisNetIovec), kGuestCopyHostMemory) == 0) {
        return kEFAULT;
    }
    // The first pass checks lengths and null bases over the whole table, so a message with a bad
    // total fails before any piece's memory range is examined.
    for (const OrbisNetIovec& piece : table) {
        if (piece.iov_base == nullptr && piece.iov_len != 0) {
            return kEFAULT;
        }
        // Each length is tested alone before it is added, so the 64-bit sum cannot wrap. Two
        // pieces of 0x40000000 bytes pass one by one, but their sum of 0x80000000 is over the
        // limit and gives EINVAL.
        if (piece.iov_len > kMaxTotal || (out.total += piece.iov_len) > kMaxTotal) {
            return kEINVAL;
        }
    }
    for (const OrbisNetIovec& piece : table) {
        // Empty pieces are dropped without a range check, even with a null base. The pieces kept
        // therefore have a non-null base.
        if (piece.iov_len == 0) {
            continue;
        }
        // Host memory (a thread's stack) is left to the kernel, which reports a bad page as EFAULT.
        if (runtime_guest_range(reinterpret_cast<std::uint64_t>(piece.iov_base), piece.iov_len, access) ==
            kGuestRangeBad) {
            return kEFAULT;
        }
        out.pieces.push_back({piece.iov_base, static_cast<std::size_t>(piece.iov_len)});
    }
    return 0;
}

// What a send or a receive carries: host pieces over the guest's buffer (or, `own`, over the
// library's own memory). A host stream call and a host datagram send get the pieces themselves,
// handed over through the runtime's runtime_guest_host_call; a datagram receive and every P2P
// call go through the thread's stage and the checked copy.
struct Payload {
    // Only a view: the iovec array belongs to the caller and must outlive the send or receive.
    std::span<const iovec> pieces;
    // Total bytes over the pieces; SendTo and RecvFrom use it as the length of the whole transfer.
    std::uint64_t length = 0;
    // Set for the sendmsg and recvmsg forms. It selects the host's message calls and skips the
    // null-buffer checks, since a message may have no pieces at all.
    bool message = false;
    // Set only for the scratch buffer of a length peek, which is then filled directly without a
    // guest range check.
    bool own = false;
};

// Bytes staged at once in host memory: a whole datagram (none is longer), or a part of a stream.
// A P2P socket's bytes pass through the stage too, so that none of its locks is held over the
// game's memory.
constexpr std::uint64_t kStage = Core::Net::kStageSize;

// Copies [offset, offset + size) of the pieces into `out` (copy_out false) or `out` into them.
bool CopyPieces(std::span<const iovec> pieces, std::uint64_t offset, std::uint8_t* bytes, std::uint64_t size,
                bool copy_out) {
    // Whole pieces are skipped until the offset falls inside one. With pieces of 100 and 50 bytes,
    // offset 120 and size 20, the first piece reduces the offset to 20, and the second copies 20
    // bytes from its byte 20.
    for (const iovec& piece : pieces) {
        if (size == 0) {
            break;
        }
        if (offset >= piece.iov_len) {
            offset -= piece.iov_len;
            continue;
        }
        const std::uint64_t n = std::min<std::uint64_t>(piece.iov_len - offset, size);
        const auto at = reinterpret_cast<std::uint64_t>(piece.iov_base) + offset;
        const int copied = copy_out ? runtime_guest_copy_out(at, bytes, n, kGuestCopyHostMemory)
                                    : runtime_guest_copy_in(bytes, at, n, kGuestCopyHostMemory);
        // Pieces copied before the failing one keep their new contents; nothing is rolled back.
        if (copied == 0) {
            return false;
        }
        bytes += n;
        size -= n;
        // The offset applies only to the first piece touched; later pieces are used from their
        // start.
        offset = 0;
    }
    // Running out of pieces also ends here as success, so callers must keep offset + size within
    // the payload length.
    return true;
}

// Returns false only when the socket lookup fails, and then out has not been written.
// sceNetGetSockInfo relies on that to reuse the slot. A failed name or peer query later on just
// leaves its fields at zero.
bool FillSockInfo(OrbisNetId id, OrbisNetSockInfo& out) {
    SocketInfo info;
    if (Core::Net::SocketGetInfo(id, info).error != Core::Net::Host::Error::Ok) {
        return false;
    }
    Core::Net::SocketAttributes attributes;
    Core::Net::SocketGetAttributes(id, attributes);
    out = OrbisNetSockInfo{};
    // Copies one byte less than the field holds, so the final byte keeps the zero from the reset
    // above and the name stays terminated.
    std::memcpy(out.name, attributes.name.data(), sizeof(out.name) - 1);
    out.s = id;
    out.socket_type = static_cast<std::int8_t>(ToOrbisSocketType(info.type, info.p2p));
    out.policy = static_cast<std::int8_t>(attributes.policy);
    out.priority = static_cast<std::int8_t>(attributes.priority);
    // A stored size of 0 stands for one that was not set, and the default for the socket type is
    // shown instead.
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
        // The P2P layer gives ports in host order, so they are swapped here. The host path further
        // down copies sin_port as it is, because it is already in network order.
        out.local_port = htons(udp_port);
        out.local_vport = htons(vport);
        Core::Net::P2P::Endpoint peer;
        std::uint16_t peer_vport = 0;
        if (Core::Net::P2PSocketGetPeerName(id, peer, peer_vport).error == Core::Net::Host::Error::Ok) {
            // Goes through the same translation as the peer name call, so the UDP port and the
            // vport land in the fields that fit the socket's kind.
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
    // Host sockets have their addresses filled in for IPv4 only; for another family the address
    // and port stay zero.
    sockaddr_storage host{};
    socklen_t len = sizeof(host);
    if (Core::Net::SocketGetName(id, reinterpret_cast<sockaddr*>(&host), &len).error == Core::Net::Host::Error::Ok &&
        host.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(host);
        out.local_adr.s_addr = in.sin_addr.s_addr;
        out.local_port = in.sin_port;
    }
    // The previous query overwrote len with the length it found, so the full room has to be set
    // again.
    len = sizeof(host);
    if (Core::Net::SocketGetPeerName(id, reinterpret_cast<sockaddr*>(&host), &len).error ==
        Core::Net::Host::Error::Ok) {
        if (host.ss_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in&>(host);
            out.remote_adr.s_addr = in.sin_addr.s_addr;
            out.remote_port = in.sin_port;
        }
        // Set for a peer of any family, so a connected IPv6 socket shows as established with an
        // empty remote address.
        out.state = ORBIS_NET_SOCKINFO_STATE_ESTABLISHED;
    }
    return true;
}

// Common end of the send calls. It checks size and destination, picks the P2P or host path, and
// returns the byte count or a guest error. Bytes are counted as traffic only after a result above
// zero.
int SendTo(OrbisNetId s, const Payload& payload, int flags, const OrbisNetSockaddr* addr, std::uint32_t addrlen) {
    const std::uint64_t len = payload.length;
    // Used only by the single-buffer form, where the first piece is the whole buffer. OneBuffer
    // makes a piece even for a null pointer, so null still shows up here.
    const void* const buf = payload.pieces.empty() ? nullptr : payload.pieces.front().iov_base;
    if (!payload.message && buf == nullptr && len != 0) {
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
    // Streams may be split and have no size limit. A datagram larger than the send buffer setting
    // is refused before any byte is read; a raw socket takes 8192 bytes but not 8193.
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
    // A destination on a connected socket is an error for datagram and raw sockets, while a stream
    // drops it and sends to its peer.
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
        const Core::Net::P2PSendProtection protection{f.crypto, f.signature};
        // A datagram cannot be sent in parts, so it must fit in one stage; otherwise the loop
        // below would turn it into several datagrams.
        if (kind == P2PKind::Datagram && len > kStage) {
            return SetErrno(kEMSGSIZE, NET_HERE);
        }
        // Staged through the checked copy: a datagram whole, a stream a stage at a time, where a
        // short or failed stage ends the send.
        std::uint8_t* const stage = Core::Net::ThreadStage();
        std::uint64_t sent = 0;
        // The body runs at least once, so an empty datagram is still sent. A stream of two and a
        // half stages takes three rounds, the last with half a stage.
        do {
            const std::uint64_t n = std::min(len - sent, kStage);
            // If the guest's memory cannot be read, the call fails only when nothing has been sent
            // yet. Otherwise it reports the bytes of the earlier rounds.
            if (!CopyPieces(payload.pieces, sent, stage, n, false)) {
                r = sent != 0 ? Core::Net::NetOk(static_cast<std::int64_t>(sent))
                              : Core::Net::NetFail(Core::Net::Host::Error::Fault);
                break;
            }
            r = Core::Net::P2PSocketSendTo(s, stage, n, f.dontwait, to != nullptr ? &endpoint : nullptr, vport,
                                           protection);
            if (r.error != Core::Net::Host::Error::Ok) {
                // Bytes already accepted must be reported, or the guest would send them again; the
                // error itself is dropped in that case.
                if (sent != 0) {
                    r = Core::Net::NetOk(static_cast<std::int64_t>(sent));
                }
                break;
            }
            const auto wrote = static_cast<std::uint64_t>(r.value);
            sent += wrote;
            r = Core::Net::NetOk(static_cast<std::int64_t>(sent));
            // The transport took less than it was offered, so going on could block or fail. The
            // guest gets the running total as a partial send.
            if (wrote < n) {
                break;
            }
        } while (sent < len);
    } else {
        sockaddr_storage host{};
        socklen_t host_len = 0;
        if (to != nullptr) {
            // The guest address becomes a host address in local storage. Without a destination,
            // the host call gets a null address and a length of 0.
            if (const int e = ToHostSockaddr(to, addrlen, &host, &host_len); e != 0) {
                return SetErrno(e, NET_HERE);
            }
        }
        const auto* host_to = to != nullptr ? reinterpret_cast<const sockaddr*>(&host) : nullptr;
        constexpr auto kGame = Core::Net::Memory::Game;
        r = payload.message
                ? Core::Net::SocketSendMsg(s, payload.pieces, len, f.host, f.dontwait, host_to, host_len, kGame)
                : Core::Net::SocketSendTo(s, buf, len, f.host, f.dontwait, host_to, host_len, kGame);
    }
    const int result = Return(r, NET_HERE);
    if (result > 0) {
        CountTraffic(s, true, result);
        // Gets the address the guest passed, not the one in use, so it is still reported when a
        // connected stream ignored it.
        NoteP2PPeer(s, true, addr, addrlen);
    }
    return result;
}

// The caller supplies the iovec because the returned Payload only points to it; a local one here
// would be gone on return. The const is cast away because iovec has a single pointer type for
// reading and writing.
Payload OneBuffer(const void* buf, std::uint64_t len, iovec& piece) {
    piece = {const_cast<void*>(buf), static_cast<std::size_t>(len)};
    return Payload{std::span<const iovec>(&piece, 1), len, false};
}

// Common end of the receive calls. The length peek calls it once more with a scratch buffer;
// otherwise P2P data and host datagrams pass through the thread's stage, and host streams are
// received straight into the guest's pieces.
int RecvFrom(OrbisNetId s, const Payload& payload, int flags, OrbisNetSockaddr* addr, std::uint32_t* paddrlen) {
    const std::uint64_t len = payload.length;
    void* const buf = payload.pieces.empty() ? nullptr : payload.pieces.front().iov_base;
    const HostMsgFlags f = ToHostMsgFlags(static_cast<std::uint32_t>(flags));
    if (!payload.message && buf == nullptr && f.peeklen) {
        // The length peek: how many bytes wait, leaving them queued.
        const std::uint64_t size = std::min(len, kPeekScratchMax);
        std::vector<std::uint8_t> scratch(size);
        // The PEEKLEN bits must go, or a length of 0 would come back with a null buffer and enter
        // this branch without end. PEEK is added after the clearing, so it is set even if the two
        // share a bit.
        const auto peek_flags = (static_cast<std::uint32_t>(flags) & ~std::uint32_t{ORBIS_NET_MSG_PEEKLEN}) |
                                ORBIS_NET_MSG_PEEK;
        iovec piece;
        Payload own = OneBuffer(size != 0 ? scratch.data() : nullptr, size, piece);
        // Makes the host path receive straight into the scratch vector, as the library's own
        // memory, instead of through the stage and the guest range check.
        own.own = true;
        return RecvFrom(s, own, static_cast<int>(peek_flags), addr, paddrlen);
    }
    if (!payload.message && buf == nullptr && len != 0) {
        return SetErrno(kEFAULT, NET_HERE);
    }
    // Without a length there is nowhere to report the address size, so no address is returned.
    // Later code may read *paddrlen whenever addr is not null.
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
        // Staged, then handed to the pieces through the checked copy; a wait-all stream receive goes
        // on a stage at a time, any other takes one stage (a stream gives the rest later).
        const bool all = f.waitall && !f.peek && info.type == SOCK_STREAM;
        std::uint8_t* const stage = Core::Net::ThreadStage();
        std::uint64_t got = 0;
        do {
            const std::uint64_t n = std::min(len - got, kStage);
            const bool first = got == 0;
            // The sender is asked for only in the first round, so later rounds of a wait-all
            // receive leave the recorded address alone.
            const bool sender = first && addr != nullptr;
            r = Core::Net::P2PSocketRecvFrom(s, stage, n, f.peek, f.dontwait, sender ? &from : nullptr,
                                             sender ? &from_vport : nullptr, f.waitall);
            if (r.error != Core::Net::Host::Error::Ok) {
                // An error after earlier rounds is not reported; the guest already has those bytes
                // in its pieces and must learn their count.
                if (!first) {
                    r = Core::Net::NetOk(static_cast<std::int64_t>(got));
                }
                break;
            }
            const auto part = static_cast<std::uint64_t>(r.value);
            if (!CopyPieces(payload.pieces, got, stage, part, true)) {
                if (first) {
                    return SetErrno(kEFAULT, NET_HERE);
                }
                // Counts only the stages that reached the guest's pieces, not the one whose copy
                // failed.
                r = Core::Net::NetOk(static_cast<std::int64_t>(got));
                break;
            }
            got += part;
            r = Core::Net::NetOk(static_cast<std::int64_t>(got));
            // Less than asked for means the stream has no more to give now or has ended, so even a
            // wait-all receive stops here.
            if (part < n) {
                break;
            }
        } while (all && got < len);
        if (r.error == Core::Net::Host::Error::Ok && addr != nullptr) {
            ToOrbisP2PAddress(from, from_vport, KindOf(info), addr, paddrlen);
        }
    } else {
        sockaddr_storage from{};
        socklen_t from_len = kHostAddressRoom;
        auto* const host_from = addr != nullptr ? reinterpret_cast<sockaddr*>(&from) : nullptr;
        socklen_t* const host_from_len = addr != nullptr ? &from_len : nullptr;
        // The stream and own-memory cases skip the stage. The memory tag tells the lower layer
        // whether the pieces are the guest's or the library's.
        if (info.type == SOCK_STREAM || payload.own) {
            const auto memory = payload.own ? Core::Net::Memory::Own : Core::Net::Memory::Game;
            r = payload.message ? Core::Net::SocketRecvMsg(s, payload.pieces, len, f.host, f.dontwait, host_from,
                                                           host_from_len, memory)
                                : Core::Net::SocketRecvFrom(s, buf, len, f.host, f.dontwait, host_from, host_from_len,
                                                            memory);
        } else {
            // A datagram lands in the staging buffer and is copied out through the checked copy. The
            // buffer is checked first, so one the game cannot write leaves the datagram queued.
            if (!payload.message &&
                runtime_guest_range(reinterpret_cast<std::uint64_t>(buf), len, kGuestAccessWrite) == kGuestRangeBad) {
                return SetErrno(kEFAULT, NET_HERE);
            }
            std::uint8_t* const stage = Core::Net::ThreadStage();
            const std::uint64_t n = std::min(len, kStage);
            r = Core::Net::SocketRecvFrom(s, stage, n, f.host, f.dontwait, host_from, host_from_len);
            // The stage holds at most n bytes, while a receive that reports a truncated datagram's
            // full length returns more. For 1500 bytes arriving with room for 500, the copy stops
            // at 500.
            if (r.error == Core::Net::Host::Error::Ok &&
                !CopyPieces(payload.pieces, 0, stage, std::min(static_cast<std::uint64_t>(r.value), n), true)) {
                return SetErrno(kEFAULT, NET_HERE);
            }
        }
        if (r.error == Core::Net::Host::Error::Ok && addr != nullptr) {
            ToOrbisSockaddr(reinterpret_cast<const sockaddr*>(&from), from_len, addr, paddrlen);
        }
    }
    // Traffic and peer are noted only for a positive count, so an empty datagram or the end of a
    // stream leaves both alone.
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

// The work sits in a lambda so that one log line after it covers success and each way of failing.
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
            // The shared P2P transport has to be running before a P2P socket is created; a failure
            // to start it is reported as EADDRINUSE.
            if (!EnsureP2PTransport()) {
                return SetErrno(kEADDRINUSE, NET_HERE);
            }
            r = Core::Net::P2PSocketCreate(kind->family, kind->type == SOCK_STREAM);
        } else {
            r = Core::Net::SocketCreate(kind->family, kind->type, kind->protocol);
        }
        // The name belongs to the attributes of an existing id, so it can be stored only after
        // creation. Clearing the array first and copying at most one byte less than its size keeps
        // it terminated.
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
    // The port stays 0 for a family other than IPv4 and IPv6, and 0 skips the reserved check. A
    // bind that leaves the choice of port to the system is therefore not refused here.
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
        // Memberships asked for earlier are applied once the socket has an address, so this must
        // follow a successful bind.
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
    // Only P2P sockets need an earlier bind to a nonzero vport. A host socket goes straight on,
    // and both kinds share the same listen call.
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
    // A stored nonzero value for this UDP option rules out connecting the datagram socket. The
    // address has been translated by then, so a bad address is reported first.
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
    // Checked before the accept, so a bad argument does not take a waiting connection off the
    // queue. A null addr is allowed and means the peer is not wanted.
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
            // The kind is fixed to Stream, since only stream connections are accepted, and it
            // decides which fields take the UDP port and the vport.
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
    // An accepted id may be 0, so success is any result that is not negative. Reading *paddrlen is
    // covered by the check at the top.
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
    // Lives in this frame because the Payload only refers to it, and the send finishes before the
    // frame ends.
    iovec piece;
    const int result = SendTo(s, OneBuffer(buf, len, piece), flags, addr, addrlen);
    LOG_TRACE(Lib_Net, "s = {}, len = {}, flags = {:#x}, to = {} -> {}", s, len, flags,
              addr != nullptr ? FormatSockaddr(addr, addrlen) : std::string("connected peer"), ResultText(result));
    return result;
}

int sceNetSendmsg(OrbisNetId s, const OrbisNetMsghdr* msg, int flags) {
    const int result = [&] {
        // Owns the piece array that the Payload views, so it must stay alive until SendTo returns.
        GuestMessage message;
        if (const int e = ReadMessage(msg, kGuestAccessRead, message); e != 0) {
            return SetErrno(e, NET_HERE);
        }
        const OrbisNetMsghdr& h = message.header;
        if (h.msg_control != nullptr && h.msg_controllen != 0) {
            LOG_WARNING(Lib_Net, "ancillary data ignored ({} bytes)", h.msg_controllen);
        }
        // The destination, copied whole so the translation reads only host memory.
        OrbisNetSockaddrStorage name{};
        // The guest's length is cut to the local room of 128 bytes, which keeps the copy inside
        // name. SendTo receives the shortened length as well.
        const std::uint32_t namelen = std::min<std::uint32_t>(h.msg_namelen, sizeof(name));
        const auto at = reinterpret_cast<std::uint64_t>(h.msg_name);
        if (h.msg_name != nullptr && runtime_guest_copy_in(&name, at, namelen, kGuestCopyHostMemory) == 0) {
            return SetErrno(kEFAULT, NET_HERE);
        }
        const Payload payload{message.pieces, message.total, true};
        return SendTo(s, payload, flags, h.msg_name != nullptr ? reinterpret_cast<const OrbisNetSockaddr*>(&name)
                                                               : nullptr,
                      namelen);
    }();
    LOG_TRACE(Lib_Net, "s = {}, flags = {:#x} -> {}", s, flags, ResultText(result));
    return result;
}

int sceNetRecv(OrbisNetId s, void* buf, std::uint64_t len, int flags) {
    return sceNetRecvfrom(s, buf, len, flags, nullptr, nullptr);
}

int sceNetRecvfrom(OrbisNetId s, void* buf, std::uint64_t len, int flags, OrbisNetSockaddr* addr,
                   std::uint32_t* paddrlen) {
    iovec piece;
    const int result = RecvFrom(s, OneBuffer(buf, len, piece), flags, addr, paddrlen);
    // The sender is formatted only after success and with both pointers given, since otherwise
    // addr may not have been filled in.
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
        // The length peek is refused for messages. The comparison is with the whole mask, so a
        // flag word with only some of its bits passes.
        if ((static_cast<std::uint32_t>(flags) & ORBIS_NET_MSG_PEEKLEN) == ORBIS_NET_MSG_PEEKLEN) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        GuestMessage message;
        if (const int e = ReadMessage(msg, kGuestAccessWrite, message); e != 0) {
            return SetErrno(e, NET_HERE);
        }
        const auto header = reinterpret_cast<std::uint64_t>(msg);
        // The name length is written back into the header at the end. Testing for write access
        // before the receive means an unwritable header fails without taking data from the socket.
        if (runtime_guest_range(header, sizeof(OrbisNetMsghdr), kGuestAccessWrite) == kGuestRangeBad) {
            return SetErrno(kEFAULT, NET_HERE);
        }
        OrbisNetMsghdr& h = message.header;
        // The sender lands in host memory first and reaches the guest through the checked copy.
        OrbisNetSockaddrStorage name{};
        // Starts as the room the guest offered, capped at the local storage, and is replaced by
        // the length that the address translation reports.
        std::uint32_t namelen = h.msg_name != nullptr ? std::min<std::uint32_t>(h.msg_namelen, sizeof(name)) : 0;
        const Payload payload{message.pieces, message.total, true};
        const int n = RecvFrom(s, payload, flags, h.msg_name != nullptr ? reinterpret_cast<OrbisNetSockaddr*>(&name)
                                                                         : nullptr,
                               h.msg_name != nullptr ? &namelen : nullptr);
        if (n < 0) {
            return n;
        }
        if (h.msg_name != nullptr) {
            // Copies no more than was produced, than the guest has room for, or than the storage
            // holds. If the translation reports 16 bytes and the guest offered 8, then 8 are
            // copied and the header still receives 16.
            const std::uint32_t shown = std::min({namelen, h.msg_namelen, std::uint32_t{sizeof(name)}});
            const auto at = reinterpret_cast<std::uint64_t>(h.msg_name);
            if (runtime_guest_copy_out(at, &name, shown, kGuestCopyHostMemory) == 0) {
                return SetErrno(kEFAULT, NET_HERE);
            }
        }
        h.msg_namelen = h.msg_name != nullptr ? namelen : 0;
        // Only this one field is written back, so the rest of the guest's header keeps what it
        // held.
        if (runtime_guest_copy_out(header + offsetof(OrbisNetMsghdr, msg_namelen), &h.msg_namelen,
                                   sizeof(h.msg_namelen), kGuestCopyHostMemory) == 0) {
            return SetErrno(kEFAULT, NET_HERE);
        }
        return n;
    }();
    LOG_TRACE(Lib_Net, "s = {}, flags = {:#x} -> {}", s, flags, ResultText(result));
    return result;
}

int sceNetShutdown(OrbisNetId s, int how) {
    LOG_DEBUG(Lib_Net, "s = {}, how = {}", s, how);
    // The cast turns negative values into large ones, so a single comparison leaves just 0, 1 and
    // 2.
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

// Serves both name calls, with peer choosing the side. The guest's address is written only after
// the query succeeded.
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
            // The P2P layer reports only a port for the local side, so the address is given as
            // 0.0.0.0.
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
        // A null buffer with a negative id asks how many sockets exist, which lets the guest size
        // its array for a second call.
        if (s < 0) {
            return static_cast<int>(Core::Net::Objects().ListSockets().size());
        }
        return SetErrno(kEINVAL, NET_HERE);
    }
    if (n <= 0) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    // A single socket fills the first entry only, whatever n is, and returns 1.
    if (s >= 0) {
        return FillSockInfo(s, info[0]) ? 1 : SetErrno(kEBADF, NET_HERE);
    }
    int written = 0;
    for (const std::int32_t id : Core::Net::Objects().ListSockets()) {
        // Stops at the guest's capacity: with five sockets and n = 3, three entries are filled and
        // 3 is returned.
        if (written == n) {
            break;
        }
        // A socket closed since the list was taken fails here and is skipped. Its slot goes to the
        // next one, so the filled entries have no gaps.
        if (FillSockInfo(id, info[written])) {
            ++written;
        }
    }
    return written;
}

} // namespace Libraries::Net
