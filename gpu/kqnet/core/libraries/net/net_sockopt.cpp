// sceNetSetsockopt, sceNetGetsockopt and sceNetIoctl. Each guest option is passed to the host
// socket (under the host's own level and number, net_translate.cpp), kept in the socket's state,
// stored so that a later get returns it, or refused, as one row of `kOptionRules` says.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <netinet/in.h>
#include <optional>

#include "core/libraries/net/net.h"
#include "core/libraries/net/net_socket.h"
#include "core/libraries/net/p2p_key_ioctl.h"
#include "core/libraries/net/p2p_service.h"
#include "core/net/p2p_guest_socket.h"
#include "runtime_gpu_services.h"
#include "shim/common/log.h"

namespace Libraries::Net {

namespace {

using Core::Net::NetResult;
using Core::Net::SocketAttributes;
using Core::Net::SocketInfo;
using Core::Net::Host::Error;

// These are guest (FreeBSD) errno numbers, which is what SetErrno is given. The host's macros
// can't stand in for them: ENOPROTOOPT is 42 here but 92 on Linux, and ENAMETOOLONG is 63 here but
// 36 there.
constexpr int kEFAULT = 14;
constexpr int kEINVAL = 22;
constexpr int kENOPROTOOPT = 42;
constexpr int kENAMETOOLONG = 63;
constexpr int kEPROCUNAVAIL = 76;

// Upper limit for SO_RCVBUF and SO_SNDBUF, 512 KiB. Larger requests are cut to it, not refused.
constexpr std::int32_t kMaxBuffer = 524288;
// Room for the value of a raw option (the multicast interface is at most an ip_mreqn).
constexpr std::size_t kRawOptionRoom = 64;
// The synthetic key that holds the l_linger half of a P2P socket's SO_LINGER.
constexpr int kP2PLingerTime = -128;

// One bit for each kind of socket, so that a rule can hold a set of kinds in one byte. KindOf
// gives exactly one of these bits.
enum KindBits : std::uint8_t { KindTcp = 1, KindUdp = 2, KindRaw = 4, KindUdpP2P = 8, KindTcpP2P = 16 };
constexpr std::uint8_t kAll = KindTcp | KindUdp | KindRaw | KindUdpP2P | KindTcpP2P;
// The stream kinds, host and P2P, for options that make sense on a connection.
constexpr std::uint8_t kT = KindTcp | KindTcpP2P;

// What a set or get of the option does once the common checks have passed.
enum class How {
    Generic,     // host option on host sockets (unless stored), else the stored value
    AcceptTimeout,
    ConnectTimeout,
    RecvTimeout,
    SendTimeout,
    RecvTimeval,
    SendTimeval,
    Error,
    // Reads the same pending error as Error, but returns it in the form of a library result code
    // instead of a bare errno.
    ErrorEx,
    Linger,
    Name,
    NonBlocking,
    Policy,
    Priority,
    RecvBuffer,
    SendBuffer,
    ReuseAddr,
    ReusePort,
    Type,
    Crypto,
    Signature,
    Membership,
    DontFragment,
    MaxSegment,
    MssToAdvertise,
    SendOnSuspend,
};

// One guest option: which directions exist, which socket kinds take it, and how it is carried out.
// A direction that is false gives ENOPROTOOPT, the same answer as an option without a row.
struct OptionRule {
    int level;
    int name;
    bool get;
    bool set;
    // Mask of KindBits. A socket of another kind gets EPROCUNAVAIL unless others_ignored is set.
    std::uint8_t valid_for;
    // On a socket kind outside valid_for the call succeeds without touching the host. SO_BROADCAST
    // on a TCP socket, for example, is just stored, and a get returns the stored number.
    bool others_ignored;
    // Keeps the option away from the host in HostHandled. For a row whose `how` has its own case
    // in Set, it still decides the get when Get leaves that case to the common tail, as with
    // SO_REUSEPORT.
    bool stored;
    // The option may be passed as a single byte as well as an int, as the BSD multicast options
    // are.
    bool byte_or_int;
    How how;
};

constexpr int S = ORBIS_NET_SOL_SOCKET;
constexpr int IP = ORBIS_NET_IPPROTO_IP;
constexpr int TCP = ORBIS_NET_IPPROTO_TCP;
constexpr int UDP = ORBIS_NET_IPPROTO_UDP;
constexpr int kSendOnSuspend = 128;

// Columns: level, name, get, set, valid_for, others_ignored, stored, byte_or_int, how. Each
// (level, name) pair occurs once, so the order of rows has no effect. The int and timeval forms of
// a timeout are separate rows that act on the same timeout of the socket.
constexpr OptionRule kOptionRules[] = {
    {S, 0x1108, true, true, kAll, false, false, false, How::AcceptTimeout},   // SO_ACCEPTTIMEO
    {S, 0x20, true, true, KindUdp | KindUdpP2P, true, false, false, How::Generic}, // SO_BROADCAST
    {S, 0x1109, true, true, kAll, false, false, false, How::ConnectTimeout},  // SO_CONNECTTIMEO
    {S, 0x1007, true, false, kAll, false, false, false, How::Error},          // SO_ERROR
    {S, 0x1107, true, false, kAll, false, false, false, How::ErrorEx},        // SO_ERROR_EX
    {S, 0x8, true, true, kT, false, false, false, How::Generic},              // SO_KEEPALIVE
    {S, 0x80, true, true, kT, false, false, false, How::Linger},              // SO_LINGER
    {S, 0x1202, false, true, kAll, false, false, false, How::Name},           // SO_NAME
    {S, 0x1200, true, true, kAll, false, false, false, How::NonBlocking},     // SO_NBIO
    {S, 0x10000, true, true, kAll, false, true, false, How::Generic},         // SO_ONESBCAST
    {S, 0x1201, true, true, kAll, false, false, false, How::Policy},          // SO_POLICY
    {S, 0x1203, true, true, kAll, false, false, false, How::Priority},        // SO_PRIORITY
    {S, 0x1002, true, true, kAll, false, false, false, How::RecvBuffer},      // SO_RCVBUF
    {S, 0x1106, true, true, kAll, false, false, false, How::RecvTimeout},     // SO_RCVTIMEO
    {S, 0x1006, true, true, kAll, false, false, false, How::RecvTimeval},     // SO_RCVTIMEO (BSD)
    {S, 0x4, true, true, kAll, false, false, false, How::ReuseAddr},          // SO_REUSEADDR
    {S, 0x200, true, true, kAll, false, true, false, How::ReusePort},         // SO_REUSEPORT
    {S, 0x1001, true, true, kAll, false, false, false, How::SendBuffer},      // SO_SNDBUF
    {S, 0x1105, true, true, kAll, false, false, false, How::SendTimeout},     // SO_SNDTIMEO
    {S, 0x1005, true, true, kAll, false, false, false, How::SendTimeval},     // SO_SNDTIMEO (BSD)
    {S, 0x1008, true, false, kAll, false, false, false, How::Type},           // SO_TYPE
    {S, 0x20000, true, true, KindUdpP2P | KindTcpP2P, false, false, false, How::Crypto},    // SO_USECRYPTO
    {S, 0x40000, true, true, KindUdpP2P | KindTcpP2P, false, false, false, How::Signature}, // SO_USESIGNATURE
    {IP, 12, false, true, KindUdp | KindRaw, false, false, false, How::Membership},   // IP_ADD_MEMBERSHIP
    {IP, 13, false, true, KindUdp | KindRaw, false, false, false, How::Membership},   // IP_DROP_MEMBERSHIP
    {IP, 67, true, true, KindUdp | KindRaw | KindUdpP2P, false, true, false, How::DontFragment}, // IP_DONTFRAG
    {IP, 2, true, true, KindRaw, false, false, false, How::Generic},                  // IP_HDRINCL
    {IP, 31, true, false, KindTcp | KindUdp | KindUdpP2P | KindTcpP2P, false, true, false, How::Generic}, // IP_MAXTTL
    {IP, 9, true, true, KindUdp, false, false, false, How::Generic},                  // IP_MULTICAST_IF
    {IP, 11, true, true, KindUdp | KindRaw, false, false, true, How::Generic},        // IP_MULTICAST_LOOP
    {IP, 10, true, true, KindUdp | KindRaw, false, false, true, How::Generic},        // IP_MULTICAST_TTL
    {IP, 3, true, true, kAll, false, false, false, How::Generic},                     // IP_TOS
    {IP, 4, true, true, kAll, false, false, false, How::Generic},                     // IP_TTL
    {IP, 30, true, true, KindTcp | KindUdp | KindUdpP2P | KindTcpP2P, false, true, false, How::Generic}, // IP_TTLCHK
    {TCP, 2, true, true, kT, false, false, false, How::MaxSegment},                   // TCP_MAXSEG
    {TCP, 3, true, true, kT, false, true, false, How::MssToAdvertise},                // TCP_MSS_TO_ADVERTISE
    {TCP, 1, true, true, kT, false, false, false, How::Generic},                      // TCP_NODELAY
    {TCP, 128, true, true, KindTcp, false, true, false, How::Generic},                // TCP_KEEPLISTEN
    {UDP, kSendOnSuspend, true, true, KindUdp, false, true, false, How::SendOnSuspend}, // UDP_SND_ON_SUSPEND
};
// Adding or removing a row means changing this count as well.
static_assert(std::size(kOptionRules) == 39);

// The name alone does not identify an option, since numbers repeat between levels: 2 is IP_HDRINCL
// under IP and TCP_MAXSEG under TCP. Both parts must match.
const OptionRule* FindRule(int level, int name) {
    for (const OptionRule& rule : kOptionRules) {
        if (rule.level == level && rule.name == name) {
            return &rule;
        }
    }
    return nullptr;
}

// The socket's state and the option's rule for a set or a get; null after a reported failure,
// whose code is left in `failed`.
const OptionRule* Lookup(OrbisNetId s, int level, int name, bool set, SocketInfo& info, int& failed) {
    // The socket is looked up before the option, so a bad id is reported as such even when the
    // option is unknown too.
    if (const NetResult r = Core::Net::SocketGetInfo(s, info); r.error != Error::Ok) {
        failed = Return(r, NET_HERE);
        return nullptr;
    }
    const OptionRule* rule = FindRule(level, name);
    // Reading SO_NAME or writing SO_TYPE ends here, just like an unknown number.
    if (rule == nullptr || !(set ? rule->set : rule->get)) {
        failed = SetErrno(kENOPROTOOPT, NET_HERE);
        return nullptr;
    }
    return rule;
}

// P2P sockets have no raw kind: whatever is not a stream counts as datagram P2P. On host sockets,
// whatever is neither stream nor datagram counts as raw.
std::uint8_t KindOf(const SocketInfo& info) {
    if (info.p2p) {
        return info.type == SOCK_STREAM ? KindTcpP2P : KindUdpP2P;
    }
    return info.type == SOCK_STREAM ? KindTcp : info.type == SOCK_DGRAM ? KindUdp : KindRaw;
}

bool Ok(const NetResult& r) {
    return r.error == Error::Ok;
}

// Keeps one int under the (level, name) key by which StoredOption finds it again. A later store
// under the same key replaces it.
int Store(OrbisNetId s, int level, int name, std::int32_t value) {
    return Return(Core::Net::SocketUpdateAttributes(
                      s, [&](SocketAttributes& a) { a.stored_options[{level, name}] = value; }),
                  NET_HERE);
}

// The common end of most gets. With room for fewer than four bytes it answers EINVAL and leaves
// both outputs untouched; otherwise it writes four bytes and sets the length to 4, even if the
// caller offered more.
int WriteInt(std::int64_t value, void* optval, std::uint32_t* optlen) {
    if (*optlen < sizeof(std::int32_t)) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    // Timeouts are 64-bit microseconds and may exceed an int, so the value saturates instead of
    // wrapping: 3000000000 reads back as 2147483647, not as a negative number.
    const auto v = static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                                       std::numeric_limits<std::int32_t>::max()));
    std::memcpy(optval, &v, sizeof(v));
    *optlen = sizeof(v);
    return 0;
}

// A byte when the caller's room is exactly one byte and the option allows it, else an int.
int WriteByteOrInt(const OptionRule& rule, std::int64_t value, void* optval, std::uint32_t* optlen) {
    // The length is already 1 and stays so. The value keeps its low eight bits.
    if (rule.byte_or_int && *optlen == 1) {
        *static_cast<std::uint8_t*>(optval) = static_cast<std::uint8_t>(value);
        return 0;
    }
    return WriteInt(value, optval, optlen);
}

int WriteTimeval(std::int64_t us, void* optval, std::uint32_t* optlen) {
    if (*optlen < sizeof(OrbisTimeval)) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    // Splits microseconds into whole seconds and the rest: 1500000 becomes 1 s and 500000 us.
    const OrbisTimeval tv{us / 1000000, us % 1000000};
    std::memcpy(optval, &tv, sizeof(tv));
    *optlen = sizeof(tv);
    return 0;
}

// Linux has no IP_DONTFRAG: path-MTU discovery "do" forbids fragmenting, "dont" allows it.
int SetHostDontFragment(OrbisNetId s, bool enable) {
    const int value = enable ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    const NetResult r = Core::Net::SocketSetHostOption(s, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof(value));
    // Returns a bare guest errno, 0 on success, and not a library result. The caller has to pass
    // it through SetErrno.
    return Ok(r) ? 0 : ToOrbisErrno(r.error);
}

// Joins or leaves a multicast group. The first eight bytes of the value form the record, and
// anything longer is ignored. A join the host refuses before a bind is queued in the socket's
// attributes and reported as a success; ApplyPendingMemberships makes it after the bind. A drop
// looks in that queue first.
int SetMembership(OrbisNetId s, bool add, const HostOption& host, const void* optval, std::uint32_t optlen) {
    if (optval == nullptr || optlen < 8) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    std::array<std::uint8_t, 8> record;
    std::memcpy(record.data(), optval, record.size());
    if (!add) {
        // The host knows nothing of a queued join, so cancelling it in the queue is all a drop has
        // to do. Records are compared byte for byte, and every equal entry goes at once, so one
        // drop undoes a join that was queued twice. With no match the drop is passed to the host.
        std::size_t removed = 0;
        Core::Net::SocketUpdateAttributes(s, [&](SocketAttributes& a) {
            removed = std::erase(a.pending_memberships, record);
        });
        if (removed != 0) {
            return 0;
        }
    }
    const NetResult r = Core::Net::SocketSetHostOption(s, host.level, host.name, record.data(), record.size());
    // Inval alone does not prove that the missing bind was the cause. The socket's local name is
    // checked too, and on a bound socket the error goes back to the guest.
    if (add && r.error == Error::Inval) {
        sockaddr_storage local{};
        socklen_t len = sizeof(local);
        const NetResult named = Core::Net::SocketGetName(s, reinterpret_cast<sockaddr*>(&local), &len);
        // A local port of zero means that no bind has taken place. A failed name query is treated
        // the same way.
        const bool unbound = !Ok(named) ||
                             (local.ss_family == AF_INET && reinterpret_cast<sockaddr_in&>(local).sin_port == 0) ||
                             (local.ss_family == AF_INET6 && reinterpret_cast<sockaddr_in6&>(local).sin6_port == 0);
        if (unbound) {
            // Some hosts refuse joins before a bind; sceNetBind joins them afterwards.
            return Return(Core::Net::SocketUpdateAttributes(
                              s, [&](SocketAttributes& a) { a.pending_memberships.push_back(record); }),
                          NET_HERE);
        }
    }
    return Return(r, NET_HERE);
}

// Checks the guest's record and stores its on/off state as 1 or 0. The full 40-byte structure is
// required even to turn the option off.
int SetSendOnSuspend(OrbisNetId s, const SocketInfo& info, const void* optval, std::uint32_t optlen) {
    if (optval == nullptr || optlen < sizeof(OrbisNetUdpSndOnSuspend)) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    OrbisNetUdpSndOnSuspend record;
    std::memcpy(&record, optval, sizeof(record));
    // Turning the option off needs no address or data, so these checks apply just to a nonzero
    // onoff. The data must be 1 to 512 bytes long: 512 passes, 513 is EINVAL.
    if (record.onoff != 0) {
        if (record.addr == nullptr || record.data == nullptr || record.datalen < 1 || record.datalen > 512) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        // A connected socket can't turn the option on, though it may still turn it off.
        if (info.connected) {
            return SetErrno(kEPROCUNAVAIL, NET_HERE);
        }
    }
    return Store(s, UDP, kSendOnSuspend, record.onoff != 0 ? 1 : 0);
}

// The host-option rule of a set.
int SetHostOption(OrbisNetId s, const HostOption& host, const OptionRule& rule, std::optional<std::int32_t> value,
                  const void* optval, std::uint32_t optlen) {
    switch (host.value) {
    case OptionValue::Int:
        // `value` is empty when the guest passed fewer than four bytes and the one-byte form did
        // not apply.
        if (!value) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        // The host gets a full int even when the guest passed one byte, because sceNetSetsockopt
        // has already widened it.
        return Return(Core::Net::SocketSetHostOption(s, host.level, host.name, &*value, sizeof(*value)), NET_HERE);
    case OptionValue::Linger: {
        // The length test also covers a null pointer: sceNetSetsockopt has refused null with a
        // nonzero length, so eight or more bytes imply a usable pointer for the copy below.
        if (optlen < sizeof(OrbisNetLinger)) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        OrbisNetLinger guest;
        std::memcpy(&guest, optval, sizeof(guest));
        // The guest sees a 16-bit linger record; the host's fields are ints.
        const linger native{static_cast<std::uint16_t>(guest.l_onoff), static_cast<std::uint16_t>(guest.l_linger)};
        return Return(Core::Net::SocketSetHostOption(s, host.level, host.name, &native, sizeof(native)), NET_HERE);
    }
    case OptionValue::Raw: {
        if (rule.how == How::Membership) {
            return SetMembership(s, rule.name == 12, host, optval, optlen);
        }
        // The host gets a copy made through the checked copy: it would answer EFAULT for a page of
        // the game's that the GPU side holds.
        std::array<std::uint8_t, kRawOptionRoom> copy{};
        // The host is told the caller's own length, capped at the 64 bytes of the buffer, and so
        // can judge by itself whether that size suits the option.
        const std::uint32_t n = std::min<std::uint32_t>(optlen, copy.size());
        if (runtime_guest_copy_in(copy.data(), reinterpret_cast<std::uint64_t>(optval), n, kGuestCopyHostMemory) == 0) {
            return SetErrno(kEFAULT, NET_HERE);
        }
        return Return(Core::Net::SocketSetHostOption(s, host.level, host.name, copy.data(), n), NET_HERE);
    }
    }
    return SetErrno(kENOPROTOOPT, NET_HERE);
}

// Counterpart of SetHostOption: asks the host socket and converts the answer to the guest's
// layout. A host failure returns before the guest's buffer or length is written.
int GetHostOption(OrbisNetId s, const HostOption& host, const OptionRule& rule, void* optval, std::uint32_t* optlen) {
    switch (host.value) {
    case OptionValue::Int: {
        std::int32_t value = 0;
        socklen_t len = sizeof(value);
        if (const NetResult r = Core::Net::SocketGetHostOption(s, host.level, host.name, &value, &len); !Ok(r)) {
            return Return(r, NET_HERE);
        }
        // The host is asked for an int in either case; the narrowing to one byte happens on our
        // side, if the option allows it.
        return WriteByteOrInt(rule, value, optval, optlen);
    }
    case OptionValue::Linger: {
        if (*optlen < sizeof(OrbisNetLinger)) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        linger native{};
        socklen_t len = sizeof(native);
        if (const NetResult r = Core::Net::SocketGetHostOption(s, host.level, host.name, &native, &len); !Ok(r)) {
            return Return(r, NET_HERE);
        }
        // Narrowed to 16 bits as on a set: a host value of 5 stays 5, while 65541 would come back
        // as 5 too.
        const OrbisNetLinger guest{static_cast<std::uint16_t>(native.l_onoff),
                                   static_cast<std::uint16_t>(native.l_linger)};
        std::memcpy(optval, &guest, sizeof(guest));
        *optlen = sizeof(guest);
        return 0;
    }
    case OptionValue::Raw: {
        // Read into host memory and copied out, as a set is copied in.
        std::array<std::uint8_t, kRawOptionRoom> copy{};
        // Passed in as the room available and updated by the host to the size it wrote, which is
        // then reported to the guest.
        socklen_t len = std::min<std::uint32_t>(*optlen, copy.size());
        if (const NetResult r = Core::Net::SocketGetHostOption(s, host.level, host.name, copy.data(), &len); !Ok(r)) {
            return Return(r, NET_HERE);
        }
        if (runtime_guest_copy_out(reinterpret_cast<std::uint64_t>(optval), copy.data(),
                                   std::min<std::uint32_t>(len, *optlen), kGuestCopyHostMemory) == 0) {
            return SetErrno(kEFAULT, NET_HERE);
        }
        *optlen = len;
        return 0;
    }
    }
    return SetErrno(kENOPROTOOPT, NET_HERE);
}

// Whether the option goes to the host socket rather than to the stored values.
std::optional<HostOption> HostHandled(const OptionRule& rule, const SocketInfo& info) {
    // P2P sockets keep their generic options in the stored values, whatever the row says. An
    // option that net_translate can't map also gives an empty result, which makes the callers fall
    // back to the stored value.
    if (info.p2p || rule.stored) {
        return std::nullopt;
    }
    return ToHostOption(rule.level, rule.name);
}

// Carries out a set after sceNetSetsockopt has checked the direction and the socket kind. Options
// with behaviour of their own return from their case; the rest leave the switch for the common
// tail. `value` holds the int, or the widened byte, and is empty if the guest passed neither;
// structured options read `optval` instead.
int Set(OrbisNetId s, const SocketInfo& info, const OptionRule& rule, std::optional<std::int32_t> value,
        const void* optval, std::uint32_t optlen) {
    // Wraps the cases that can't work without an int, so that a missing one is EINVAL in one
    // place.
    const auto need_int = [&](auto&& then) {
        return value ? then(*value) : SetErrno(kEINVAL, NET_HERE);
    };
    // Takes the location as a parameter so that the caller's NET_HERE is reported and not this
    // helper's.
    const auto result = [](const NetResult& r, const SourceLocation& where) { return Return(r, where); };
    switch (rule.how) {
    case How::AcceptTimeout:
        // Timeouts are in microseconds. A negative one is raised to 0 here and in the three cases
        // below, not refused.
        return need_int([&](int v) { return result(Core::Net::SocketSetAcceptTimeout(s, std::max(v, 0)), NET_HERE); });
    case How::ConnectTimeout:
        return need_int([&](int v) { return result(Core::Net::SocketSetConnectTimeout(s, std::max(v, 0)), NET_HERE); });
    case How::RecvTimeout:
        return need_int([&](int v) { return result(Core::Net::SocketSetRecvTimeout(s, std::max(v, 0)), NET_HERE); });
    case How::SendTimeout:
        return need_int([&](int v) { return result(Core::Net::SocketSetSendTimeout(s, std::max(v, 0)), NET_HERE); });
    case How::RecvTimeval:
    case How::SendTimeval: {
        if (optval == nullptr || optlen < sizeof(OrbisTimeval)) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        OrbisTimeval tv;
        std::memcpy(&tv, optval, sizeof(tv));
        // Unlike the int form, the timeval form refuses negative times. The microseconds must stay
        // below one full second.
        if (tv.tv_sec < 0 || tv.tv_usec < 0 || tv.tv_usec > 999999) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        // Caps the seconds so that the conversion can't overflow: 9223372036853 * 1000000 + 999999
        // still fits in 64 bits. An ordinary value such as 2 s and 500000 us becomes 2500000.
        constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000 - 1;
        const std::int64_t us = std::min(tv.tv_sec, kMaxSeconds) * 1000000 + tv.tv_usec;
        return Return(rule.how == How::RecvTimeval ? Core::Net::SocketSetRecvTimeout(s, us)
                                                   : Core::Net::SocketSetSendTimeout(s, us),
                      NET_HERE);
    }
    case How::Linger:
        if (!info.p2p) {
            // The mapping is dereferenced without a test, so net_translate must keep an entry for
            // SO_LINGER. The same holds for the other places here that dereference ToHostOption
            // directly.
            return SetHostOption(s, *ToHostOption(rule.level, rule.name), rule, value, optval, optlen);
        } else {
            if (optlen < sizeof(OrbisNetLinger)) {
                return SetErrno(kEINVAL, NET_HERE);
            }
            OrbisNetLinger guest;
            std::memcpy(&guest, optval, sizeof(guest));
            return Return(Core::Net::SocketUpdateAttributes(s,
                                                            [&](SocketAttributes& a) {
                                                                // The record has two ints but a stored option holds
                                                                // one, so the time goes under a synthetic key. No
                                                                // row of kOptionRules has that number, so the guest
                                                                // can't reach it as an option. Both halves are
                                                                // written in one update, at their full 32 bits.
                                                                a.stored_options[{S, rule.name}] = guest.l_onoff;
                                                                a.stored_options[{S, kP2PLingerTime}] = guest.l_linger;
                                                            }),
                          NET_HERE);
        }
    case How::Name: {
        // The name need not be terminated, as the scan stops at optlen. A null pointer gives
        // length 0 and clears the name.
        const std::size_t length = optval != nullptr ? strnlen(static_cast<const char*>(optval), optlen) : 0;
        // At most 31 characters pass, which leaves room for the terminator in a 32-byte field like
        // the one in OrbisNetSockInfo.
        if (length >= 32) {
            return SetErrno(kENAMETOOLONG, NET_HERE);
        }
        return Return(Core::Net::SocketUpdateAttributes(s,
                                                        [&](SocketAttributes& a) {
                                                            // Cleared first, or a shorter name would keep the
                                                            // tail of a longer one: "abc" after "server" would
                                                            // read "abcver".
                                                            a.name.fill(0);
                                                            // `optval` may be null when the length is 0, and
                                                            // memcpy must not be given a null pointer.
                                                            if (length != 0) {
                                                                std::memcpy(a.name.data(), optval, length);
                                                            }
                                                        }),
                      NET_HERE);
    }
    case How::NonBlocking:
        return need_int([&](int v) { return result(Core::Net::SocketSetNonBlocking(s, v != 0), NET_HERE); });
    case How::Policy:
    case How::Priority:
        return need_int([&](int v) {
            // Both ends are included: policy runs from -1 to 15, priority from 8 to 23. A value
            // outside is refused, not clamped.
            const bool in_range = rule.how == How::Policy ? (v >= -1 && v <= 15) : (v >= 8 && v <= 23);
            if (!in_range) {
                return SetErrno(kEINVAL, NET_HERE);
            }
            return result(Core::Net::SocketUpdateAttributes(s,
                                                            [&](SocketAttributes& a) {
                                                                (rule.how == How::Policy ? a.policy : a.priority) = v;
                                                            }),
                          NET_HERE);
        });
    case How::RecvBuffer:
    case How::SendBuffer: {
        // Zero must be refused because Get takes a remembered size of 0 to mean that none was set.
        if (!value || *value <= 0) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        const std::int32_t capped = std::min(*value, kMaxBuffer);
        // The capped size is remembered for Get, which does not ask the host: Linux reports twice
        // the size that was set. A request for 1000000 therefore reads back as 524288.
        Core::Net::SocketUpdateAttributes(s, [&](SocketAttributes& a) {
            (rule.how == How::RecvBuffer ? a.rcv_buf : a.snd_buf) = capped;
        });
        // For P2P and raw sockets the remembered size is the whole effect.
        if (info.p2p || (info.type != SOCK_STREAM && info.type != SOCK_DGRAM)) {
            return 0;
        }
        const HostOption host = *ToHostOption(rule.level, rule.name);
        return Return(Core::Net::SocketSetHostOption(s, host.level, host.name, &capped, sizeof(capped)), NET_HERE);
    }
    case How::ReuseAddr:
        return need_int([&](int v) { return result(Core::Net::SocketSetReuseAddr(s, v != 0), NET_HERE); });
    case How::ReusePort:
        return need_int([&](int v) {
            if (!info.p2p) {
                Core::Net::SocketSetReusePort(s, v != 0);
            }
            // The number is stored as given, so a set of 5 reads back as 5, whereas SO_REUSEADDR
            // reads back as 0 or 1.
            return Store(s, rule.level, rule.name, v);
        });
    case How::Crypto:
    case How::Signature:
        return need_int([&](int v) {
            // The socket layer sets both protections together. The current pair is read first so
            // that changing one leaves the other as it was.
            bool crypto = false;
            bool signature = false;
            Core::Net::P2PSocketGetProtection(s, crypto, signature);
            (rule.how == How::Crypto ? crypto : signature) = v != 0;
            return result(Core::Net::P2PSocketSetProtection(s, crypto, signature), NET_HERE);
        });
    case How::Membership:
        return SetMembership(s, rule.name == 12, *ToHostOption(rule.level, rule.name), optval, optlen);
    case How::DontFragment:
        return need_int([&](int v) {
            // The host comes first: if it refuses, nothing is stored and a get still returns the
            // earlier value. A P2P socket has just the stored value.
            if (!info.p2p) {
                if (const int e = SetHostDontFragment(s, v != 0); e != 0) {
                    return SetErrno(e, NET_HERE);
                }
            }
            return Store(s, rule.level, rule.name, v);
        });
    case How::MaxSegment:
        // Never passed to the host: the guest's segment size is its own business.
        return need_int([&](int v) { return Store(s, rule.level, rule.name, v); });
    case How::MssToAdvertise:
        return need_int([&](int v) {
            // Zero is allowed, while 1 to 215 and negative numbers are EINVAL.
            if (v != 0 && v < 216) {
                return SetErrno(kEINVAL, NET_HERE);
            }
            return Store(s, rule.level, rule.name, v);
        });
    case How::SendOnSuspend:
        return SetSendOnSuspend(s, info, optval, optlen);
    // The first three have no set in kOptionRules, so Lookup turns them away earlier. They are
    // listed because the switch has no default, which lets the compiler warn about a How value
    // without a case.
    case How::Error:
    case How::ErrorEx:
    case How::Type:
    case How::Generic:
        break;
    }
    // The common tail: to the host if the option has a host form on this socket, else into the
    // store. IP_TTL on a P2P socket, for instance, is stored.
    if (const auto host = HostHandled(rule, info)) {
        return SetHostOption(s, *host, rule, value, optval, optlen);
    }
    return need_int([&](int v) { return Store(s, rule.level, rule.name, v); });
}

// Carries out a get after the common checks. The answer comes from one of three places: the
// socket's state in `info` and `attributes`, the host socket, or the stored options with their
// defaults.
int Get(OrbisNetId s, const SocketInfo& info, const OptionRule& rule, void* optval, std::uint32_t* optlen) {
    SocketAttributes attributes;
    Core::Net::SocketGetAttributes(s, attributes);
    const auto stored = [&] { return StoredOption(s, rule.level, rule.name, info); };
    switch (rule.how) {
    case How::AcceptTimeout:
        return WriteInt(info.accept_timeout_us, optval, optlen);
    case How::ConnectTimeout:
        return WriteInt(info.connect_timeout_us, optval, optlen);
    case How::RecvTimeout:
        return WriteInt(info.rcv_timeout_us, optval, optlen);
    case How::SendTimeout:
        return WriteInt(info.snd_timeout_us, optval, optlen);
    case How::RecvTimeval:
        return WriteTimeval(info.rcv_timeout_us, optval, optlen);
    case How::SendTimeval:
        return WriteTimeval(info.snd_timeout_us, optval, optlen);
    case How::Error:
    case How::ErrorEx: {
        Error pending = Error::Ok;
        if (const NetResult r = Core::Net::SocketTakePendingError(s, pending); !Ok(r)) {
            return Return(r, NET_HERE);
        }
        const int e = pending == Error::Ok ? 0 : ToOrbisErrno(pending);
        // Error returns the bare errno, ErrorEx the library code: errno 54 (0x36) becomes
        // 0x80410136. No error is 0 in both forms. The cast to a signed int matters, since
        // WriteInt would clamp the unsigned number to 0x7FFFFFFF.
        const std::int32_t value = e == 0 || rule.how == How::Error ? e : static_cast<std::int32_t>(0x80410100u | e);
        return WriteInt(value, optval, optlen);
    }
    case How::Linger:
        if (!info.p2p) {
            return GetHostOption(s, *ToHostOption(rule.level, rule.name), rule, optval, optlen);
        } else {
            if (*optlen < sizeof(OrbisNetLinger)) {
                return SetErrno(kEINVAL, NET_HERE);
            }
            // Puts together the two halves that Set stored under separate keys. Both are 0 until
            // the guest has set them.
            const OrbisNetLinger guest{StoredOption(s, S, rule.name, info), StoredOption(s, S, kP2PLingerTime, info)};
            std::memcpy(optval, &guest, sizeof(guest));
            *optlen = sizeof(guest);
            return 0;
        }
    case How::NonBlocking:
        return WriteInt(info.nonblocking ? 1 : 0, optval, optlen);
    case How::Policy:
        return WriteInt(attributes.policy, optval, optlen);
    case How::Priority:
        return WriteInt(attributes.priority, optval, optlen);
    case How::RecvBuffer:
        // Zero means that the guest has set no size, since Set refuses it; the default for the
        // socket type is reported then.
        return WriteInt(attributes.rcv_buf != 0 ? attributes.rcv_buf : DefaultReceiveBuffer(info.type), optval, optlen);
    case How::SendBuffer:
        return WriteInt(attributes.snd_buf != 0 ? attributes.snd_buf : DefaultSendBuffer(info.type), optval, optlen);
    case How::ReuseAddr:
        return WriteInt(info.reuse_addr ? 1 : 0, optval, optlen);
    case How::Type:
        return WriteInt(ToOrbisSocketType(info.type, info.p2p), optval, optlen);
    case How::Crypto:
    case How::Signature: {
        bool crypto = false;
        bool signature = false;
        Core::Net::P2PSocketGetProtection(s, crypto, signature);
        return WriteInt((rule.how == How::Crypto ? crypto : signature) ? 1 : 0, optval, optlen);
    }
    case How::MaxSegment:
        // The host's segment size is reported until the guest stores one of its own, which from
        // then on hides it. P2P sockets always use the stored value or its default.
        if (!info.p2p && !attributes.stored_options.contains({rule.level, rule.name})) {
            return GetHostOption(s, *ToHostOption(rule.level, rule.name), rule, optval, optlen);
        }
        return WriteInt(stored(), optval, optlen);
    case How::SendOnSuspend: {
        if (*optlen < sizeof(OrbisNetUdpSndOnSuspend)) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        OrbisNetUdpSndOnSuspend record{};
        record.onoff = stored();
        // The guest's structure is zeroed and just its onoff filled in, so the address and data
        // fields read back as null and 0.
        std::memset(optval, 0, sizeof(record));
        std::memcpy(optval, &record.onoff, sizeof(record.onoff));
        *optlen = sizeof(record);
        return 0;
    }
    // The first two can't be read, which Lookup enforces. The next three are marked `stored` in
    // their rows, so the tail below answers them from the store.
    case How::Name:
    case How::Membership:
    case How::ReusePort:
    case How::DontFragment:
    case How::MssToAdvertise:
    case How::Generic:
        break;
    }
    if (const auto host = HostHandled(rule, info)) {
        return GetHostOption(s, *host, rule, optval, optlen);
    }
    return WriteByteOrInt(rule, stored(), optval, optlen);
}

} // namespace

std::int32_t StoredOption(OrbisNetId s, int level, int name, const SocketInfo& info) {
    SocketAttributes attributes;
    Core::Net::SocketGetAttributes(s, attributes);
    // A value the guest has set wins over the defaults below, even if it is 0.
    if (const auto it = attributes.stored_options.find({level, name}); it != attributes.stored_options.end()) {
        return it->second;
    }
    // P2P streams start with TCP_NODELAY on and, just below, a segment size of 1200.
    if (level == TCP && name == 1) {
        return info.p2p ? 1 : 0;
    }
    if (level == TCP && name == 2) {
        return info.p2p ? 1200 : 0;
    }
    if (level == IP && name == 4) {
        return 64;
    }
    if (level == IP && (name == 10 || name == 11)) {
        return 1;
    }
    // Zero serves for every other key, including the synthetic one for the P2P linger time.
    return 0;
}

void ApplyPendingMemberships(OrbisNetId s) {
    std::vector<std::array<std::uint8_t, 8>> queued;
    // The swap empties the queue in one update, and the host calls follow outside it. Each queued
    // join is therefore tried once: one that fails is not queued again, and a second call finds
    // nothing to do.
    Core::Net::SocketUpdateAttributes(s, [&](SocketAttributes& a) { queued.swap(a.pending_memberships); });
    const HostOption host = *ToHostOption(IP, 12);
    for (const auto& record : queued) {
        const NetResult r = Core::Net::SocketSetHostOption(s, host.level, host.name, record.data(), record.size());
        if (!Ok(r)) {
            // The guest was already told that the join succeeded, so there is no call left that
            // could return this error.
            LOG_WARNING(Lib_Net, "multicast join after bind failed: {}", static_cast<int>(r.error));
        }
    }
}

// Checks run in a fixed order that decides which error the guest sees: null pointer, socket,
// option and direction, socket kind, and last the value itself in Set.
int sceNetSetsockopt(OrbisNetId s, int level, int optname, const void* optval, std::uint32_t optlen) {
    std::optional<std::int32_t> first;
    // Copied with memcpy because the guest's pointer may be unaligned. Larger structures fill this
    // as well with their first four bytes, which their cases in Set do not use.
    if (optval != nullptr && optlen >= sizeof(std::int32_t)) {
        std::int32_t v;
        std::memcpy(&v, optval, sizeof(v));
        first = v;
        LOG_DEBUG(Lib_Net, "s = {}, {} = {} (optlen {})", s, OptionName(level, optname), v, optlen);
    } else {
        LOG_DEBUG(Lib_Net, "s = {}, {} (optlen {})", s, OptionName(level, optname), optlen);
    }
    // A null pointer with length 0 goes on: SO_NAME takes it as an empty name, while options that
    // need an int answer EINVAL later.
    if (optval == nullptr && optlen != 0) {
        return SetErrno(kEFAULT, NET_HERE);
    }
    SocketInfo info;
    int failed = 0;
    const OptionRule* rule = Lookup(s, level, optname, true, info, failed);
    if (rule == nullptr) {
        return failed;
    }
    std::optional<std::int32_t> value = first;
    // This must wait until the rule is known. A length of 2 or 3 still leaves the value empty,
    // even for these options.
    if (!value && rule->byte_or_int && optval != nullptr && optlen == 1) {
        value = *static_cast<const std::uint8_t*>(optval);
    }
    if ((rule->valid_for & KindOf(info)) == 0) {
        if (!rule->others_ignored) {
            return SetErrno(kEPROCUNAVAIL, NET_HERE);
        }
        // An ignored option succeeds even without a usable value; there is just nothing to store.
        return value ? Store(s, level, optname, *value) : 0;
    }
    return Set(s, info, *rule, value, optval, optlen);
}

int sceNetGetsockopt(OrbisNetId s, int level, int optname, void* optval, std::uint32_t* optlen) {
    // The work sits in a lambda so that each early return still passes the log statement below.
    const int result = [&] {
        if (optval == nullptr || optlen == nullptr) {
            return SetErrno(kEFAULT, NET_HERE);
        }
        SocketInfo info;
        int failed = 0;
        const OptionRule* rule = Lookup(s, level, optname, false, info, failed);
        if (rule == nullptr) {
            return failed;
        }
        if ((rule->valid_for & KindOf(info)) == 0) {
            if (!rule->others_ignored) {
                return SetErrno(kEPROCUNAVAIL, NET_HERE);
            }
            // No host call here: the option does not apply to this kind of socket, so the guest
            // gets back what it stored, or the default.
            return WriteInt(StoredOption(s, level, optname, info), optval, optlen);
        }
        return Get(s, info, *rule, optval, optlen);
    }();
    if (Common::Log::ShouldLog(spdlog::level::debug)) {
        std::string outcome;
        // The failure test must come first, because `optlen` may be null after an EFAULT. On
        // success both pointers are known to be valid, and the length is the size written.
        if (result < 0) {
            outcome = ErrorCodeName(result);
        } else if (*optlen >= sizeof(std::int32_t)) {
            // For a structure this logs the first four bytes, such as l_onoff for SO_LINGER.
            std::int32_t v;
            std::memcpy(&v, optval, sizeof(v));
            outcome = std::to_string(v);
        } else {
            outcome = "ok";
        }
        LOG_DEBUG(Lib_Net, "s = {}, {} -> {}", s, OptionName(level, optname), outcome);
    }
    return result;
}

int sceNetIoctl(OrbisNetId s, std::uint64_t cmd, void* data) {
    LOG_DEBUG(Lib_Net, "s = {}, cmd = {:#x}", s, cmd);
    SocketInfo info;
    if (const NetResult r = Core::Net::SocketGetInfo(s, info); !Ok(r)) {
        return Return(r, NET_HERE);
    }
    // On a P2P socket every command goes to the key ioctls, FIONBIO and FIONREAD included, so the
    // switch below serves host sockets alone.
    if (info.p2p) {
        const auto keyring = GetP2PKeyring();
        // The port is passed in network byte order. The result is a guest errno, 0 on success,
        // which SetErrno then turns into the library's error.
        const int e = P2PKeyIoctl(*keyring, htons(GetP2PBoundPort()), cmd, data);
        if (e != 0) {
            LOG_WARNING(Lib_Net, "P2P ioctl {:#x} failed: {}", cmd, e);
            return SetErrno(e, NET_HERE);
        }
        return 0;
    }
    // Just the low 32 bits count. FIONBIO has its top bit set, so a guest that widens it from a
    // signed int passes 0xFFFFFFFF8004667E, which must still match.
    switch (static_cast<std::uint32_t>(cmd)) {
    case ORBIS_NET_FIONBIO: {
        if (data == nullptr) {
            return SetErrno(kEFAULT, NET_HERE);
        }
        // Any nonzero int turns non-blocking mode on, by the same call that SO_NBIO uses.
        std::int32_t on;
        std::memcpy(&on, data, sizeof(on));
        return Return(Core::Net::SocketSetNonBlocking(s, on != 0), NET_HERE);
    }
    case ORBIS_NET_FIONREAD: {
        if (data == nullptr) {
            return SetErrno(kEFAULT, NET_HERE);
        }
        const NetResult r = Core::Net::SocketBytesReadable(s);
        if (!Ok(r)) {
            return Return(r, NET_HERE);
        }
        // The guest's FIONREAD result is four bytes wide, so the count is narrowed before the
        // copy; writing the wider value would overrun the guest's int.
        const auto count = static_cast<std::uint32_t>(r.value);
        std::memcpy(data, &count, sizeof(count));
        return 0;
    }
    default:
        LOG_WARNING(Lib_Net, "unsupported ioctl {:#x} on a non-P2P socket", cmd);
        return SetErrno(kEINVAL, NET_HERE);
    }
}

} // namespace Libraries::Net
