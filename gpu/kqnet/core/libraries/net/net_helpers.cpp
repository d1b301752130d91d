/*
 * Converts byte order and address text for the guest and answers its queries about DNS servers,
 * interfaces, the MAC address, random numbers and time. Guest address families are mapped to host
 * ones before the C library's converters run. The DNS setters store an override under a mutex, and
 * the getters copy it out and use it ahead of any default. A created thread starts in
 * NetThreadEntry, which runs the guest's entry from the caller's parameter block, and ThreadError
 * translates failures of the thread primitives. Integer results carry errors through SetErrno,
 * whereas the pointer-returning exports just set the thread's error value.
 */
#include "core/libraries/net/net_helpers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <mutex>
#include <sys/random.h>
#include <thread>

#include "core/libraries/net/net.h"
#include "core/libraries/net/net_system_hooks.h"
#include "shim/common/log.h"

namespace Libraries::Net {

namespace {

// Guest numbering, which differs from Linux: EOPNOTSUPP is 45 here and 95 there, EAFNOSUPPORT 47
// and 97. Host errno values must not be passed on as they are.
constexpr int kEIO = 5;
constexpr int kEFAULT = 14;
constexpr int kEINVAL = 22;
constexpr int kENOSPC = 28;
constexpr int kEOPNOTSUPP = 45;
constexpr int kEAFNOSUPPORT = 47;
constexpr int kERETURN = 205;

// 16777216 bytes, reported by sceNetGetStatisticsInfo both as the free size and as its minimum.
constexpr std::int32_t kPlentyFree = 16 * 1024 * 1024;

// The position is the guest's interface index, so reordering or inserting entries changes what
// sceNetGetIfName answers.
constexpr const char* kIfNames[] = {"lo0",   "eth0", "eth1", "dbg0",   "wlan0",
                                    "wlan1", "gbe0", "bt0",  "phone0", "pppoe0"};

std::mutex g_dns_mutex;
// A zero first entry means that no override is set; sceNetSetDnsInfo keeps that meaning by
// refusing such a list.
std::array<std::uint32_t, 2> g_dns_override{}; // guarded by g_dns_mutex
// Two 16-byte addresses back to back; an all-zero first one means that none is set.
std::array<std::uint8_t, 32> g_dns6_override{}; // guarded by g_dns_mutex

// Only the thread's error value, for exports that report failure through their result.
void SetErrorValue(int error) {
    *sceNetErrnoLoc() = error;
}

// The host family of a guest family the address helpers handle, or 0.
int AddressFamily(int af) {
    const std::optional<int> host = ToHostFamily(af);
    return host && (*host == AF_INET || *host == AF_INET6) ? *host : 0;
}

// Gives -1 for any other character, the terminator included, which is how sceNetEtherStrton stops
// at the end of a short string.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The kernel's code for a failed thread primitive; the error value takes e's low byte only when
// e carries the library's own marker in its second byte.
int ThreadError(int e) {
    // For example, 0x0116 has the marker and sets the error value to 0x16 (22), whereas a plain 22
    // sets 205.
    SetErrorValue(((e >> 8) & 0xFF) == 0x01 ? (e & 0xFF) : kERETURN);
    // The result keeps the whole code whatever the error value became: 22 returns 0x80020016. The
    // sum is unsigned because it does not fit a positive int.
    return static_cast<int>(0x80020000u + static_cast<std::uint32_t>(e));
}

void* NetThreadEntry(void* argument) {
    const auto* param = static_cast<const OrbisNetThreadParam*>(argument);
    param->entry(param->arg);
    // Bit 0 is looked at after the guest's entry has returned. Both ways out end the thread with a
    // null result.
    if ((param->flags & 1) != 0) {
        Kernel::posix_pthread_exit(nullptr);
    }
    return nullptr;
}

int ShowWithMemory(int memid, const SourceLocation& where) {
    if (const int e = CheckPoolId(memid, where); e != 0) {
        return SetErrno(e, where);
    }
    LOG_ERROR(Lib_Net, "{}: (STUBBED) called, memid = {}", ShortName(where.function), memid);
    return 0;
}

bool AllZero(const std::uint8_t* bytes, std::size_t n) {
    return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

} // namespace

// The swap is unconditional, which matches network order on a little-endian host: 0x01020304
// becomes 0x04030201. Swapping twice restores the value, so the Ntoh and Hton forms share one
// body.
std::uint32_t sceNetHtonl(std::uint32_t value) {
    return __builtin_bswap32(value);
}

std::uint32_t sceNetNtohl(std::uint32_t value) {
    return __builtin_bswap32(value);
}

std::uint16_t sceNetHtons(std::uint16_t value) {
    return __builtin_bswap16(value);
}

std::uint16_t sceNetNtohs(std::uint16_t value) {
    return __builtin_bswap16(value);
}

std::uint64_t sceNetHtonll(std::uint64_t value) {
    return __builtin_bswap64(value);
}

std::uint64_t sceNetNtohll(std::uint64_t value) {
    return __builtin_bswap64(value);
}

const char* sceNetInetNtop(int af, const void* src, char* dst, std::uint32_t size) {
    if (src == nullptr || dst == nullptr) {
        SetErrorValue(kEFAULT);
        return nullptr;
    }
    const int family = AddressFamily(af);
    if (family == 0) {
        SetErrorValue(kEAFNOSUPPORT);
        return nullptr;
    }
    // Null pointers and other families are already excluded, so a failure here means that the text
    // does not fit. The longest IPv4 text needs 16 bytes with its terminator.
    if (::inet_ntop(family, src, dst, size) == nullptr) {
        SetErrorValue(kENOSPC);
        return nullptr;
    }
    return dst;
}

int sceNetInetPton(int af, const char* src, void* dst) {
    if (src == nullptr || dst == nullptr) {
        return SetErrno(kEFAULT, NET_HERE);
    }
    const int family = AddressFamily(af);
    if (family == 0) {
        return SetErrno(kEAFNOSUPPORT, NET_HERE);
    }
    // The -1 that inet_pton gives for an unknown family cannot occur after the check above.
    // Malformed text returns 0 and leaves the error value alone.
    return ::inet_pton(family, src, dst);
}

int sceNetInetPtonEx(int af, const char* src, void* dst, int flags) {
    if (flags != 0) {
        LOG_WARNING(Lib_Net, "ignoring flags {:#x}", flags);
    }
    return sceNetInetPton(af, src, dst);
}

int sceNetEtherNtostr(const OrbisNetEtherAddr* n, char* str, std::uint64_t len) {
    if (n == nullptr || str == nullptr) {
        return SetErrno(kEFAULT, NET_HERE);
    }
    // Six pairs of digits and five colons make 17 characters, so 18 bytes is the smallest buffer
    // accepted.
    if (len <= 17) {
        return SetErrno(kENOSPC, NET_HERE);
    }
    const std::uint8_t* d = n->data;
    std::snprintf(str, static_cast<std::size_t>(std::min<std::uint64_t>(len, 18)), "%02x:%02x:%02x:%02x:%02x:%02x",
                  d[0], d[1], d[2], d[3], d[4], d[5]);
    return 0;
}

int sceNetEtherStrton(const char* str, OrbisNetEtherAddr* n) {
    if (str == nullptr || n == nullptr) {
        return SetErrno(kEFAULT, NET_HERE);
    }
    // Parsing goes into a local so that a malformed string leaves the caller's address untouched.
    OrbisNetEtherAddr parsed{};
    const char* p = str;
    for (int group = 0; group < 6; ++group) {
        int value = HexDigit(*p);
        if (value < 0) {
            return SetErrno(kEINVAL, NET_HERE);
        }
        ++p;
        // A group has one or two digits: "a" gives 10, "1b" gives 1 * 16 + 11 = 27. A third digit
        // is then refused as a bad separator.
        if (const int second = HexDigit(*p); second >= 0) {
            value = value * 16 + second;
            ++p;
        }
        parsed.data[group] = static_cast<std::uint8_t>(value);
        const char expected_end = *p;
        // The first five groups may end in ':' or '-', even mixed; the sixth must end the string,
        // so trailing text fails.
        if (group < 5 ? (expected_end != ':' && expected_end != '-') : expected_end != '\0') {
            return SetErrno(kEINVAL, NET_HERE);
        }
        ++p;
    }
    *n = parsed;
    return 0;
}

int sceNetGetDnsInfo(std::uint32_t* info, int flags) {
    if (info == nullptr || flags != 0) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    std::array<std::uint32_t, 2> servers;
    {
        // The lock covers only the copy, so it is not held while the is_online hook runs.
        std::lock_guard lock(g_dns_mutex);
        servers = g_dns_override;
    }
    // The override wins even when the system is offline. A zero second entry is still written but
    // not counted.
    if (servers[0] != 0) {
        info[0] = servers[0];
        info[1] = servers[1];
        return servers[1] == 0 ? 1 : 2;
    }
    const SystemHooks hooks = GetSystemHooks();
    // Without a hook the system counts as online.
    if (hooks.is_online && !hooks.is_online()) {
        info[0] = 0;
        info[1] = 0;
        return 0;
    }
    std::uint32_t public_server;
    // Copying the bytes keeps them in network order. The same server fills both entries, and the
    // result is 2.
    std::memcpy(&public_server, kPublicDnsServer.data(), sizeof(public_server));
    info[0] = public_server;
    info[1] = public_server;
    return 2;
}

int sceNetSetDnsInfo(const std::uint32_t* info, int flags) {
    if (flags != 0) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    // A null list is valid and clears the override; a list with a zero first server is refused, as
    // it would read back as no override.
    if (info != nullptr && info[0] == 0) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    std::lock_guard lock(g_dns_mutex);
    g_dns_override = info != nullptr ? std::array<std::uint32_t, 2>{info[0], info[1]} : std::array<std::uint32_t, 2>{};
    return 0;
}

int sceNetGetDns6Info(std::uint8_t* info, int flags) {
    if (info == nullptr || flags != 0) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    std::array<std::uint8_t, 32> servers;
    {
        std::lock_guard lock(g_dns_mutex);
        servers = g_dns6_override;
    }
    // All 32 bytes are written whatever the count, so the guest's buffer must hold two addresses.
    // There is no public default as for IPv4.
    std::memcpy(info, servers.data(), servers.size());
    if (AllZero(servers.data(), 16)) {
        return 0;
    }
    return AllZero(servers.data() + 16, 16) ? 1 : 2;
}

int sceNetSetDns6Info(const std::uint8_t* info, int flags) {
    if (flags != 0) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    // Only the first address must be non-zero; with a zero second one, sceNetGetDns6Info returns
    // 1.
    if (info != nullptr && AllZero(info, 16)) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    std::lock_guard lock(g_dns_mutex);
    if (info != nullptr) {
        std::memcpy(g_dns6_override.data(), info, g_dns6_override.size());
    } else {
        g_dns6_override.fill(0);
    }
    return 0;
}

const char* sceNetGetIfName(std::uint32_t index) {
    if (index < std::size(kIfNames)) {
        return kIfNames[index];
    }
    SetErrorValue(kEINVAL);
    return "";
}

int sceNetGetMacAddress(OrbisNetEtherAddr* addr, int flags) {
    LOG_DEBUG(Lib_Net, "flags = {:#x}", flags);
    if (addr == nullptr) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    // Starts as zeros, which the guest receives when no hook is set. A failing hook is logged, and
    // the call still succeeds.
    std::array<std::uint8_t, 6> mac{};
    const SystemHooks hooks = GetSystemHooks();
    if (hooks.mac_address && !hooks.mac_address(mac)) {
        LOG_WARNING(Lib_Net, "host MAC address not available");
    }
    std::memcpy(addr->data, mac.data(), mac.size());
    return 0;
}

int sceNetGetRandom(std::uint32_t* out) {
    if (out == nullptr) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    // Straight from the kernel's generator: a game may use these as nonces, so no value may tell
    // anything about another.
    std::uint32_t value = 0;
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues at the first missing byte and retries on EINTR. The caller's value is written only
    // once all four bytes are there.
    while (filled < sizeof(value)) {
        const ssize_t n = ::getrandom(reinterpret_cast<char*>(&value) + filled, sizeof(value) - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            LOG_ERROR(Lib_Net, "the host's random source failed: {}", errno);
            return SetErrno(kEIO, NET_HERE);
        }
    }
    *out = value;
    return 0;
}

// The figures are constants: 16 MiB free everywhere and no packets counted. The flags are logged
// and otherwise ignored.
int sceNetGetStatisticsInfo(OrbisNetStatisticsInfo* info, int flags) {
    LOG_DEBUG(Lib_Net, "flags = {:#x}", flags);
    if (info == nullptr) {
        return SetErrno(kEFAULT, NET_HERE);
    }
    *info = OrbisNetStatisticsInfo{kPlentyFree, kPlentyFree, 0, 0, kPlentyFree, kPlentyFree};
    return 0;
}

void sceNetGetSystemTime(std::uint64_t* out) {
    if (out != nullptr) {
        *out = runtime_process_time_us(); // the kernel's process time
    }
}

int sceNetThreadCreate(Kernel::PthreadT* thread, OrbisNetThreadParam* param, const char* name) {
    if (param == nullptr) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    // A local handle lets the caller pass a null thread pointer and leaves its variable untouched
    // on failure. The new thread may already run before the handle is stored, so its entry must
    // not rely on finding it there.
    Kernel::PthreadT created = nullptr;
    if (const int e = Kernel::posix_pthread_create_name_np(&created, nullptr, NetThreadEntry, param, name); e != 0) {
        LOG_ERROR(Lib_Net, "thread '{}' not created: {}", name != nullptr ? name : "", e);
        return ThreadError(e);
    }
    if (thread != nullptr) {
        *thread = created;
    }
    return 0;
}

void sceNetThreadExit() {
    Kernel::posix_pthread_exit(nullptr);
}

int sceNetThreadJoin(Kernel::PthreadT thread) {
    const int e = Kernel::posix_pthread_join(thread, nullptr);
    return e == 0 ? 0 : ThreadError(e);
}

int sceNetUsleep(int microseconds) {
    if (microseconds < 0) {
        return SetErrno(kEINVAL, NET_HERE);
    }
    // Zero returns at once, without giving up the processor.
    if (microseconds > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    }
    return 0;
}

int sceNetEmulationGet() {
    LOG_WARNING(Lib_Net, "network emulation is not available on retail units");
    // The guest receives 0x80410100 | 45, which is 0x8041012D.
    return SetErrno(kEOPNOTSUPP, NET_HERE);
}

int sceNetEmulationSet() {
    LOG_WARNING(Lib_Net, "network emulation is not available on retail units");
    return SetErrno(kEOPNOTSUPP, NET_HERE);
}

// NET_HERE is taken in each of these exports and not in ShowWithMemory, so that the log and any
// error name the call the game made.
int sceNetShowIfconfigWithMemory(int memid) {
    return ShowWithMemory(memid, NET_HERE);
}

int sceNetShowNetstatWithMemory(int memid) {
    return ShowWithMemory(memid, NET_HERE);
}

int sceNetShowPolicyWithMemory(int memid) {
    return ShowWithMemory(memid, NET_HERE);
}

int sceNetShowRoute6WithMemory(int memid) {
    return ShowWithMemory(memid, NET_HERE);
}

int sceNetShowRouteWithMemory(int memid) {
    return ShowWithMemory(memid, NET_HERE);
}

} // namespace Libraries::Net
