/*
 * Asks the Linux host for its network details and resolves host names. Each Retrieve method
 * gathers its result in locals and stores it under the data lock only on success, so a failed
 * query returns false and the getter keeps giving the earlier value. A caller that wants a current
 * value calls Retrieve first and the matching getter after it. Locks are taken in the order
 * retrieve, then data; the getters take only the second, so they do not wait for a host query. The
 * external address and NAT type are atomics outside both locks.
 */
#include "core/libraries/network/net_util.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "shim/common/log.h"

namespace NetUtil {

namespace {

constexpr char kDefaultProbeAddress[] = "1.1.1.1";
constexpr std::uint16_t kDefaultProbePort = 80;

// KQ_NET_PROBE as an address, read once; a malformed value falls back to the default.
const sockaddr_in& ProbeAddress() {
    static const sockaddr_in probe = [] {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kDefaultProbePort);
        ::inet_pton(AF_INET, kDefaultProbeAddress, &at.sin_addr);
        const char* setting = std::getenv("KQ_NET_PROBE");
        if (setting == nullptr || *setting == '\0') {
            return at;
        }
        std::string text = setting;
        std::uint16_t port = kDefaultProbePort;
        if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(text.c_str() + colon + 1, &end, 10);
            if (end == nullptr || *end != '\0' || value == 0 || value > 65535) {
                LOG_WARNING(Lib_Net, "KQ_NET_PROBE {} has no usable port; using {}:{}", setting,
                            kDefaultProbeAddress, kDefaultProbePort);
                return at;
            }
            port = static_cast<std::uint16_t>(value);
            text.resize(colon);
        }
        in_addr address{};
        if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
            LOG_WARNING(Lib_Net, "KQ_NET_PROBE {} is no IPv4 address; using {}:{}", setting, kDefaultProbeAddress,
                        kDefaultProbePort);
            return at;
        }
        at.sin_addr = address;
        at.sin_port = htons(port);
        return at;
    }();
    return probe;
}

std::optional<std::string> Dotted(const in_addr& address) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

bool Up(unsigned flags) {
    return (flags & IFF_UP) != 0;
}

// The interface's flags in the calling thread's network namespace, 0 when there is none.
unsigned InterfaceFlags(const std::string& name) {
    ifaddrs* list = nullptr;
    // A failed listing gives 0, which Up() reads as down, so RetrieveDefaultGateway skips the
    // route.
    if (::getifaddrs(&list) != 0) {
        return 0;
    }
    unsigned flags = 0;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface can appear several times, once per address, but its flags are the same in
        // each entry, so the first match is enough.
        if (a->ifa_name != nullptr && name == a->ifa_name) {
            flags = a->ifa_flags;
            break;
        }
    }
    ::freeifaddrs(list);
    return flags;
}

} // namespace

std::array<std::uint8_t, 6> NetUtilInternal::GetEthernetAddr() const {
    // The returned copy is made before the guard releases the lock.
    std::lock_guard lock(data_mutex_);
    return ether_address_;
}

std::string NetUtilInternal::GetDefaultGateway() const {
    std::lock_guard lock(data_mutex_);
    return default_gateway_;
}

std::string NetUtilInternal::GetNetmask() const {
    std::lock_guard lock(data_mutex_);
    return netmask_;
}

std::string NetUtilInternal::GetIp() const {
    std::lock_guard lock(data_mutex_);
    return ip_;
}

std::uint32_t NetUtilInternal::GetExternalIp() const {
    return external_ip_.load();
}

void NetUtilInternal::SetExternalIp(std::uint32_t address) {
    external_ip_.store(address);
}

std::uint32_t NetUtilInternal::GetNatType() const {
    return nat_type_.load();
}

// The first adapter with a hardware address, in the host's order; the loopback has none.
bool NetUtilInternal::RetrieveEthernetAddr() {
    std::lock_guard retrieve(retrieve_mutex_);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    std::array<std::uint8_t, 6> mac{};
    for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // Link types differ in address length; only a six-byte address fits the array, so others
        // are passed over and the search goes on.
        if (link->sll_halen == mac.size()) {
            std::memcpy(mac.data(), link->sll_addr, mac.size());
            found = true;
        }
    }
    ::freeifaddrs(list);
    if (found) {
        std::lock_guard lock(data_mutex_);
        ether_address_ = mac;
    }
    return found;
}

// The default route's gateway on the up interface that comes first in the host's order. The
// thread's own view of the routes, so a thread in another network namespace sees that one's.
bool NetUtilInternal::RetrieveDefaultGateway() {
    std::lock_guard retrieve(retrieve_mutex_);
    std::ifstream routes{"/proc/thread-self/net/route"};
    std::string line;
    if (!std::getline(routes, line)) { // the header
        return false;
    }
    std::optional<std::string> best;
    unsigned best_index = UINT_MAX;
    while (std::getline(routes, line)) {
        std::istringstream fields{line};
        std::string iface;
        std::uint32_t destination = 0, gateway = 0, mask = 0;
        unsigned flags = 0, refcnt = 0, use = 0, metric = 0;
        fields >> iface >> std::hex >> destination >> gateway >> flags >> std::dec >> refcnt >> use >> metric >>
            std::hex >> mask;
        // A default route has destination and mask 0. The interface check stands last because it
        // lists all interfaces again, which the cheaper tests spare for other rows.
        if (!fields || destination != 0 || mask != 0 || (flags & (RTF_UP | RTF_GATEWAY)) != (RTF_UP | RTF_GATEWAY) ||
            !Up(InterfaceFlags(iface))) {
            continue;
        }
        const unsigned index = ::if_nametoindex(iface.c_str());
        // The lowest interface index wins, whatever the metric. With routes on indexes 3, 2 and 2,
        // the second row replaces the first and the third is skipped, so the earlier row of one
        // interface stays. Index 0 means the name no longer exists.
        if (index == 0 || index >= best_index) {
            continue;
        }
        // The file holds the address as the host stores it, in network order.
        if (const auto text = Dotted(in_addr{gateway})) {
            best = text;
            best_index = index;
        }
    }
    if (!best) {
        return false;
    }
    std::lock_guard lock(data_mutex_);
    default_gateway_ = *best;
    return true;
}

// The mask of the last IPv4 address on an up interface other than the loopback.
bool NetUtilInternal::RetrieveNetmask() {
    std::lock_guard retrieve(retrieve_mutex_);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    std::optional<std::string> last;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_netmask == nullptr ||
            !Up(a->ifa_flags) || (a->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        if (const auto text = Dotted(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr)) {
            // Overwritten by each later match, so the list's last one remains.
            last = text;
        }
    }
    ::freeifaddrs(list);
    if (!last) {
        return false;
    }
    std::lock_guard lock(data_mutex_);
    netmask_ = *last;
    return true;
}

// The source address the host's routes choose for the probe address. A UDP connect only picks the
// route: nothing is sent, no outside server learns of the player, and nothing waits on a handshake.
bool NetUtilInternal::RetrieveIp() {
    std::lock_guard retrieve(retrieve_mutex_);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const sockaddr_in& probe = ProbeAddress();
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // getsockname has a chosen source address to report only after connect has succeeded, so the
    // order matters. An address of 0 means none was chosen and counts as failure.
    const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof(probe)) == 0 &&
                        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                        local.sin_addr.s_addr != 0;
    ::close(fd);
    const auto text = routed ? Dotted(local.sin_addr) : std::nullopt;
    if (!text) {
        return false;
    }
    std::lock_guard lock(data_mutex_);
    ip_ = *text;
    return true;
}

// Blocks for as long as the system resolver takes, but holds neither lock, so other calls go on
// meanwhile. `addr` is written only on success.
int NetUtilInternal::ResolveHostname(const char* hostname, Libraries::Net::OrbisNetInAddr* addr) {
    if (hostname == nullptr || addr == nullptr) {
        return 205;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_ADDRCONFIG | AI_V4MAPPED;
    addrinfo* answers = nullptr;
    if (const int e = ::getaddrinfo(hostname, nullptr, &hints, &answers); e != 0) {
        LOG_ERROR(Lib_Net, "address resolution for {} failed: {}", hostname, e);
        return 205;
    }
    const addrinfo* first = answers;
    while (first != nullptr && (first->ai_family != AF_INET || first->ai_addr == nullptr)) {
        first = first->ai_next;
    }
    if (first == nullptr) {
        ::freeaddrinfo(answers);
        LOG_ERROR(Lib_Net, "address resolution for {} gave no IPv4 address", hostname);
        return 205;
    }
    // Copied out before the list is freed, because `first` points into it.
    const in_addr address = reinterpret_cast<const sockaddr_in*>(first->ai_addr)->sin_addr;
    ::freeaddrinfo(answers);
    addr->s_addr = address.s_addr;
    LOG_DEBUG(Lib_Net, "resolved address for {}: {}", hostname, Dotted(address).value_or(""));
    return 0;
}

} // namespace NetUtil
