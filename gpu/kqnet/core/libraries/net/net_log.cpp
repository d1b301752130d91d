/*
 * Turns the numbers and addresses of the guest network layer into readable log text and keeps two
 * tallies behind it. A reported failure is reduced to a short function name, ranked by severity,
 * counted per name and errno, and written only when the count calls for it. Traffic is tallied per
 * socket number until LogSocketClosed removes the record, so a close has to be reported before the
 * number is used again, or two sockets share one tally. The name lookups read constant tables and
 * need no lock; each tally has its own mutex, released before a line is written.
 */
#include "core/libraries/net/net_log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "shim/common/log.h"

namespace Libraries::Net {

namespace {

struct ErrnoEntry {
    int value;
    const char* name;
};

// FreeBSD's errno names, libSceNet's own numbers and the resolver's, ascending.
constexpr ErrnoEntry kErrnoNames[] = {
    {1, "EPERM"}, {2, "ENOENT"}, {3, "ESRCH"}, {4, "EINTR"}, {5, "EIO"}, {6, "ENXIO"}, {7, "E2BIG"},
    {8, "ENOEXEC"}, {9, "EBADF"}, {10, "ECHILD"}, {11, "EDEADLK"}, {12, "ENOMEM"}, {13, "EACCES"},
    {14, "EFAULT"}, {15, "ENOTBLK"}, {16, "EBUSY"}, {17, "EEXIST"}, {18, "EXDEV"}, {19, "ENODEV"},
    {20, "ENOTDIR"}, {21, "EISDIR"}, {22, "EINVAL"}, {23, "ENFILE"}, {24, "EMFILE"}, {25, "ENOTTY"},
    {26, "ETXTBSY"}, {27, "EFBIG"}, {28, "ENOSPC"}, {29, "ESPIPE"}, {30, "EROFS"}, {31, "EMLINK"},
    {32, "EPIPE"}, {33, "EDOM"}, {34, "ERANGE"}, {35, "EWOULDBLOCK"}, {36, "EINPROGRESS"}, {37, "EALREADY"},
    {38, "ENOTSOCK"}, {39, "EDESTADDRREQ"}, {40, "EMSGSIZE"}, {41, "EPROTOTYPE"}, {42, "ENOPROTOOPT"},
    {43, "EPROTONOSUPPORT"}, {44, "ESOCKTNOSUPPORT"}, {45, "EOPNOTSUPP"}, {46, "EPFNOSUPPORT"},
    {47, "EAFNOSUPPORT"}, {48, "EADDRINUSE"}, {49, "EADDRNOTAVAIL"}, {50, "ENETDOWN"}, {51, "ENETUNREACH"},
    {52, "ENETRESET"}, {53, "ECONNABORTED"}, {54, "ECONNRESET"}, {55, "ENOBUFS"}, {56, "EISCONN"},
    {57, "ENOTCONN"}, {58, "ESHUTDOWN"}, {59, "ETOOMANYREFS"}, {60, "ETIMEDOUT"}, {61, "ECONNREFUSED"},
    {62, "ELOOP"}, {63, "ENAMETOOLONG"}, {64, "EHOSTDOWN"}, {65, "EHOSTUNREACH"}, {66, "ENOTEMPTY"},
    {67, "EPROCLIM"}, {68, "EUSERS"}, {69, "EDQUOT"}, {70, "ESTALE"}, {71, "EREMOTE"}, {72, "EBADRPC"},
    {73, "ERPCMISMATCH"}, {74, "EPROGUNAVAIL"}, {75, "EPROGMISMATCH"}, {76, "EPROCUNAVAIL"}, {77, "ENOLCK"},
    {78, "ENOSYS"}, {79, "EFTYPE"}, {80, "EAUTH"}, {81, "ENEEDAUTH"}, {82, "EIDRM"}, {83, "ENOMS"},
    {84, "EOVERFLOW"}, {85, "ECANCELED"}, {92, "EPROTO"}, {160, "EADHOC"}, {161, "ERESERVED161"},
    {162, "ERESERVED162"}, {163, "EINACTIVEDISABLED"}, {164, "ENODATA"}, {165, "EDESC"}, {166, "EDESCTIMEDOUT"},
    {167, "ENETINTR"}, {200, "ENOTINIT"}, {201, "ENOLIBMEM"}, {202, "ERESERVED202"}, {203, "ECALLBACK"},
    {204, "EINTERNAL"}, {205, "ERETURN"}, {206, "ENOALLOCMEM"}, {220, "RESOLVER_EINTERNAL"},
    {221, "RESOLVER_EBUSY"}, {222, "RESOLVER_ENOSPACE"}, {223, "RESOLVER_EPACKET"},
    {224, "RESOLVER_ERESERVED224"}, {225, "RESOLVER_ENODNS"}, {226, "RESOLVER_ETIMEDOUT"},
    {227, "RESOLVER_ENOSUPPORT"}, {228, "RESOLVER_EFORMAT"}, {229, "RESOLVER_ESERVERFAILURE"},
    {230, "RESOLVER_ENOHOST"}, {231, "RESOLVER_ENOTIMPLEMENTED"}, {232, "RESOLVER_ESERVERREFUSED"},
    {233, "RESOLVER_ENORECORD"}, {234, "RESOLVER_EALIGNMENT"}, {235, "RESOLVER_ENOTFOUND"},
    {236, "RESOLVER_ENOTINIT"},
};
// Pins the table's size, so an entry added or dropped by accident stops the build; change the
// number together with the table. The ascending order is not checked here, yet the binary search
// in ErrnoName depends on it.
static_assert(std::size(kErrnoNames) == 118);

// The numbers are those of kErrnoNames, not the host's: EWOULDBLOCK is 35 here, while Linux uses
// 11, so host errno macros must not be mixed in.
constexpr int kRoutine[] = {4, 15, 35, 36, 37, 56};
// Failures that the peer, the route or the address state can cause, such as 54 (ECONNRESET). An
// errno missing from both lists and from the resolver range counts as Suspicious, so a new number
// warns until it is listed.
constexpr int kNetwork[] = {13, 32, 48, 49, 50, 51, 52, 53, 54, 55, 57, 58, 60, 61, 64, 65};
// Both ends are inclusive and match the first and last RESOLVER_ entries of kErrnoNames.
constexpr int kResolverFirst = 220;
constexpr int kResolverLast = 236;

// With these two values, occurrences 1 to 16 are written, 17 to 999 stay silent, and then 1000,
// 2000 and so on are written.
constexpr std::uint64_t kLoggedFirst = 16;
constexpr std::uint64_t kLogEvery = 1000;
// Bounds a socket's peer set, and with it the first-packet lines; both directions share the 16
// places.
constexpr std::size_t kMaxPeers = 16;

// The low byte is zero, so a code built on this base carries its errno unchanged in the low byte.
constexpr std::uint32_t kResultBase = 0x80410100;

// One socket's tally. An entry of `peers` is a direction mark followed by the address text, so one
// address can appear twice, once as sent to and once as received from.
struct Traffic {
    std::uint64_t sent_bytes = 0;
    std::uint64_t sent_calls = 0;
    std::uint64_t received_bytes = 0;
    std::uint64_t received_calls = 0;
    std::set<std::string> peers;
};

// Guards the map and the Traffic records inside it; a reference into the map is valid to use only
// while this is held.
std::mutex g_traffic_mutex;
std::map<int, Traffic> g_traffic;

// Built on the first call, so a failure reported during another unit's static initialisation still
// finds a working mutex. FailureCounts builds its map the same way.
std::mutex& FailureMutex() {
    static std::mutex mutex;
    return mutex;
}

// The caller holds FailureMutex for as long as it uses the returned reference. Entries are not
// removed, so the counts run for the life of the process.
std::map<std::pair<std::string, int>, std::uint64_t>& FailureCounts() {
    static std::map<std::pair<std::string, int>, std::uint64_t> counts;
    return counts;
}

// Accepts both kinds of slash and returns the whole path when there is none. The result is a view
// into `path`, so it must not outlive that text.
std::string_view FileName(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct NamedValue {
    int value;
    const char* name;
};

// `options` only refers to one of the tables below; those have static storage, so the span stays
// valid.
struct OptionLevel {
    int level;
    const char* name;
    std::span<const NamedValue> options;
};

constexpr NamedValue kIpOptions[] = {
    {2, "IP_HDRINCL"},         {3, "IP_TOS"},     {4, "IP_TTL"},    {9, "IP_MULTICAST_IF"},
    {10, "IP_MULTICAST_TTL"},  {11, "IP_MULTICAST_LOOP"},            {12, "IP_ADD_MEMBERSHIP"},
    {13, "IP_DROP_MEMBERSHIP"}, {30, "IP_TTLCHK"}, {31, "IP_MAXTTL"}, {67, "IP_DONTFRAG"},
};
constexpr NamedValue kTcpOptions[] = {
    {1, "TCP_NODELAY"}, {2, "TCP_MAXSEG"}, {3, "TCP_MSS_TO_ADVERTISE"}, {128, "TCP_KEEPLISTEN"},
};
constexpr NamedValue kUdpOptions[] = {{128, "UDP_SND_ON_SUSPEND"}};
// The send and receive timeouts exist under two numbers each; the "(BSD)" mark keeps 0x1005 and
// 0x1105 apart in the log.
constexpr NamedValue kSocketOptions[] = {
    {0x4, "SO_REUSEADDR"},         {0x8, "SO_KEEPALIVE"},         {0x20, "SO_BROADCAST"},
    {0x80, "SO_LINGER"},           {0x200, "SO_REUSEPORT"},       {0x1001, "SO_SNDBUF"},
    {0x1002, "SO_RCVBUF"},         {0x1003, "SO_SNDLOWAT"},       {0x1004, "SO_RCVLOWAT"},
    {0x1005, "SO_SNDTIMEO (BSD)"}, {0x1006, "SO_RCVTIMEO (BSD)"}, {0x1007, "SO_ERROR"},
    {0x1008, "SO_TYPE"},           {0x1105, "SO_SNDTIMEO"},       {0x1106, "SO_RCVTIMEO"},
    {0x1107, "SO_ERROR_EX"},       {0x1108, "SO_ACCEPTTIMEO"},    {0x1109, "SO_CONNECTTIMEO"},
    {0x1200, "SO_NBIO"},           {0x1201, "SO_POLICY"},         {0x1202, "SO_NAME"},
    {0x1203, "SO_PRIORITY"},       {0x10000, "SO_ONESBCAST"},     {0x20000, "SO_USECRYPTO"},
    {0x40000, "SO_USESIGNATURE"},
};
constexpr OptionLevel kOptionLevels[] = {
    {0, "IPPROTO_IP", kIpOptions},
    {6, "IPPROTO_TCP", kTcpOptions},
    {17, "IPPROTO_UDP", kUdpOptions},
    {0xFFFF, "SOL_SOCKET", kSocketOptions},
};

constexpr NamedValue kSocketTypes[] = {
    {ORBIS_NET_SOCK_STREAM, "STREAM"},         {ORBIS_NET_SOCK_DGRAM, "DGRAM"},
    {ORBIS_NET_SOCK_RAW, "RAW"},               {ORBIS_NET_SOCK_DGRAM_P2P, "DGRAM_P2P"},
    {ORBIS_NET_SOCK_STREAM_P2P, "STREAM_P2P"},
};

// The order of this table is the order of the names in EpollEventsName's text.
constexpr NamedValue kEpollBits[] = {
    {ORBIS_NET_EPOLLIN, "IN"},   {ORBIS_NET_EPOLLOUT, "OUT"},         {ORBIS_NET_EPOLLERR, "ERR"},
    {ORBIS_NET_EPOLLHUP, "HUP"}, {ORBIS_NET_EPOLLDESCID, "DESCID"},
};

// A linear search, so these tables need no order, unlike kErrnoNames. The result points into the
// table, or is null when the value is not listed.
template <typename Range>
const NamedValue* FindNamed(const Range& table, int value) {
    const auto it = std::find_if(std::begin(table), std::end(table), [value](const NamedValue& v) {
        return v.value == value;
    });
    return it == std::end(table) ? nullptr : &*it;
}

} // namespace

// lower_bound gives the first entry not below `error`, which need not be equal: 90 falls in the
// gap between 85 and 92, lands on 92 and so comes out as "E90".
std::string ErrnoName(int error) {
    const auto it = std::lower_bound(std::begin(kErrnoNames), std::end(kErrnoNames), error,
                                     [](const ErrnoEntry& e, int v) { return e.value < v; });
    if (it != std::end(kErrnoNames) && it->value == error) {
        return it->name;
    }
    return fmt::format("E{}", error);
}

// Compares as unsigned, because these codes are negative when held in an int. For example
// 0x80410123 is in range, its low byte 0x23 is 35, and the result is "EWOULDBLOCK".
std::string ErrorCodeName(int code) {
    const auto value = static_cast<std::uint32_t>(code);
    if (value >= kResultBase && value <= kResultBase + 0xFF) {
        return ErrnoName(static_cast<int>(value & 0xFF));
    }
    return fmt::format("{:#x}", value);
}

// Cuts at the first parenthesis before looking for the last colon or space, as parameter types may
// contain both. Without a parenthesis, find gives npos and min keeps the whole text.
std::string ShortName(std::string_view signature) {
    std::string_view name = signature.substr(0, std::min(signature.find('('), signature.size()));
    if (const std::size_t cut = name.find_last_of(": "); cut != std::string_view::npos) {
        name.remove_prefix(cut + 1);
    }
    if (name.size() >= 4 && name.substr(name.size() - 4) == "Impl") {
        name.remove_suffix(4);
    }
    return std::string(name);
}

// The lists are tried from mildest to most severe. Errno 9 (EBADF) and 22 (EINVAL) are in neither
// list, so they rank as Suspicious.
Severity SeverityOf(int error) {
    if (std::find(std::begin(kRoutine), std::end(kRoutine), error) != std::end(kRoutine)) {
        return Severity::Routine;
    }
    if (std::find(std::begin(kNetwork), std::end(kNetwork), error) != std::end(kNetwork) ||
        (error >= kResolverFirst && error <= kResolverLast)) {
        return Severity::Network;
    }
    return Severity::Suspicious;
}

// A new key starts at 0 and is incremented before the return, so the first occurrence gives 1.
std::uint64_t CountFailure(std::string_view operation, int error) {
    std::lock_guard lock(FailureMutex());
    return ++FailureCounts()[{std::string(operation), error}];
}

// Ranks the failure first, then counts it, then decides whether to write. The count key is the
// short name with the errno, so several reporting lines within one function share a counter, as do
// functions whose short names are equal.
void LogFailure(int error, const SourceLocation& where) {
    const std::string name = ShortName(where.function);
    // Lines carry the reporting call's place, not this function's.
    auto write = [&](spdlog::level::level_enum level, std::string message) {
        if (Common::Log::ShouldLog(level)) {
            Common::Log::Write(Common::Log::Class::Lib_Net, level, where.file, where.line,
                               where.function, std::move(message));
        }
    };
    const Severity severity = SeverityOf(error);
    if (severity == Severity::Routine) {
        write(spdlog::level::trace, fmt::format("{} failed: {}", name, ErrnoName(error)));
        return;
    }
    // Counted before any level check, so the totals stay right when the level is raised or lowered
    // while running.
    const std::uint64_t n = CountFailure(name, error);
    if (n > kLoggedFirst && n % kLogEvery != 0) {
        return;
    }
    // From the seventeenth on, a written line tells how many it stands for: the 1000th ends with
    // ", 1000 times so far".
    const std::string suffix = n <= kLoggedFirst ? std::string() : fmt::format(", {} times so far", n);
    write(severity == Severity::Network ? spdlog::level::debug : spdlog::level::warn,
          fmt::format("{} failed: {} ({}:{}{})", name, ErrnoName(error), FileName(where.file), where.line,
                      suffix));
}

// The first call for a socket creates its record. A transfer of 0 bytes still raises the call
// count.
void CountTraffic(int socket, bool sent, std::int64_t bytes) {
    std::lock_guard lock(g_traffic_mutex);
    Traffic& t = g_traffic[socket];
    (sent ? t.sent_bytes : t.received_bytes) += static_cast<std::uint64_t>(bytes);
    ++(sent ? t.sent_calls : t.received_calls);
}

// Skips anything but a complete IPv4 address with a nonzero sin_vport, the field that marks a P2P
// packet here. The address is copied into a local struct before its fields are read, so the
// guest's pointer needs no particular alignment.
void NoteP2PPeer(int socket, bool sent, const OrbisNetSockaddr* addr, std::uint32_t len) {
    if (addr == nullptr || len < sizeof(OrbisNetSockaddrIn) || addr->sa_family != ORBIS_NET_AF_INET) {
        return;
    }
    OrbisNetSockaddrIn in;
    std::memcpy(&in, addr, sizeof(in));
    if (in.sin_vport == 0) {
        return;
    }
    const std::string text = FormatSockaddr(addr, len);
    // Carries the outcome out of the locked block, so the line is written after the lock is
    // released.
    bool added = false;
    {
        std::lock_guard lock(g_traffic_mutex);
        Traffic& t = g_traffic[socket];
        // Once 16 entries are stored, nothing more is inserted and later peers go unlogged. Below
        // the limit, insert reports false for an entry already present, which gives one line per
        // direction and address.
        if (t.peers.size() < kMaxPeers) {
            added = t.peers.insert(fmt::format("{} {}", sent ? '>' : '<', text)).second;
        }
    }
    if (added) {
        LOG_INFO(Lib_Net, "socket {}: first P2P packet {} {}", socket, sent ? "to" : "from", text);
    }
}

// Moves the record out under the lock and logs from the copy afterwards. Erasing it lets a later
// socket with the same number start from zero, with an empty peer set.
void LogSocketClosed(int socket) {
    Traffic t;
    {
        std::lock_guard lock(g_traffic_mutex);
        if (const auto it = g_traffic.find(socket); it != g_traffic.end()) {
            t = std::move(it->second);
            g_traffic.erase(it);
        }
    }
    LOG_DEBUG(Lib_Net, "socket {} closed: sent {} bytes in {} calls, received {} bytes in {} calls", socket,
              t.sent_bytes, t.sent_calls, t.received_bytes, t.received_calls);
}

std::string FormatSockaddr(const OrbisNetSockaddr* addr, std::uint32_t len) {
    if (addr == nullptr) {
        return "null";
    }
    // The family lies within the first two bytes, so a shorter address cannot be read at all. The
    // check also keeps `len - 2` below from wrapping around.
    if (len < 2) {
        return fmt::format("(length {})", len);
    }
    // An IPv4 address shorter than the full struct is not read past its end; it falls through to
    // the plain family and length text.
    if (addr->sa_family == ORBIS_NET_AF_INET && len >= sizeof(OrbisNetSockaddrIn)) {
        OrbisNetSockaddrIn in;
        std::memcpy(&in, addr, sizeof(in));
        // The address is in network order, so its bytes in memory are already in the order they
        // are printed, whatever the host's byte order.
        const auto* a = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
        std::string text = fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], ntohs(in.sin_port));
        if (in.sin_vport != 0) {
            text += fmt::format(" vport {}", ntohs(in.sin_vport));
        }
        return text;
    }
    if (addr->sa_family == ORBIS_NET_AF_UNIX) {
        // The path starts after the two header bytes and may lack a terminator, so strnlen stops
        // at the end of the given length.
        const char* path = reinterpret_cast<const char*>(addr) + 2;
        return fmt::format("unix:{}", std::string_view(path, strnlen(path, len - 2)));
    }
    return fmt::format("family {} (length {})", addr->sa_family, len);
}

// The view points at string literals, so the caller may keep it.
std::string_view SocketTypeName(int type) {
    const NamedValue* found = FindNamed(kSocketTypes, type);
    return found != nullptr ? found->name : "unknown";
}

// Falls back in two steps: level 6 with option 1 gives "IPPROTO_TCP/TCP_NODELAY", level 6 with
// option 9 gives "IPPROTO_TCP/option 0x9", and an unknown level prints both numbers.
std::string OptionName(int level, int option) {
    const auto it = std::find_if(std::begin(kOptionLevels), std::end(kOptionLevels),
                                 [level](const OptionLevel& l) { return l.level == level; });
    if (it == std::end(kOptionLevels)) {
        return fmt::format("level {:#x}/option {:#x}", level, option);
    }
    if (const NamedValue* found = FindNamed(it->options, option)) {
        return fmt::format("{}/{}", it->name, found->name);
    }
    return fmt::format("{}/option {:#x}", it->name, option);
}

// Named bits are removed from `rest` as they are written, so what remains at the end is just the
// bits without a name, added once in hexadecimal. No bit of the mask is lost from the log.
std::string EpollEventsName(std::uint32_t events) {
    if (events == 0) {
        return "0";
    }
    std::string text;
    std::uint32_t rest = events;
    for (const auto& bit : kEpollBits) {
        const auto mask = static_cast<std::uint32_t>(bit.value);
        if (rest & mask) {
            text += text.empty() ? "" : "|";
            text += bit.name;
            rest &= ~mask;
        }
    }
    if (rest != 0) {
        text += fmt::format("{}{:#x}", text.empty() ? "" : "|", rest);
    }
    return text;
}

} // namespace Libraries::Net
