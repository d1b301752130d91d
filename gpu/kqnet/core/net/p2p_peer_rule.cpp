/*
 * Judges whether another player can be at an IPv4 address and port before a datagram goes there.
 * NoPeerAt is the rule itself and keeps no state: it works from the interface lists ReadHostFacts
 * gathers, the game's own endpoint and the flags passed in. PeerRule::Judge adds stored interface
 * lists and a memory of refusals. Neither reads the two process-wide settings, so a caller has to
 * fetch them with LoopbackPeers and MappedEndpoint and pass them on.
 */
#include "core/net/p2p_peer_rule.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string_view>

namespace Core::Net::P2P {

namespace {

// Judge recognises an own-endpoint refusal by this text, so no other refusal may use the same
// words.
constexpr const char* kOwnEndpointPhrase = "this game's own P2P endpoint";

std::atomic<bool> g_loopback_peers{false};
// Port (host order) << 32 | address (network order).
std::atomic<std::uint64_t> g_mapped_endpoint{0};

bool ListHolds(const std::vector<std::uint32_t>& addrs, std::uint32_t addr) {
    return std::find(addrs.begin(), addrs.end(), addr) != addrs.end();
}

bool IsOwnEndpoint(std::uint32_t addr, std::uint16_t port, const OwnEndpoint& own, const HostFacts& host) {
    const std::uint32_t h = ntohl(addr);
    if (own.port != 0 && port == own.port && ((h >> 24) == 127 || ListHolds(host.addrs, addr))) {
        return true;
    }
    return own.mapped_addr != 0 && addr == own.mapped_addr && port == own.mapped_port;
}

} // namespace

void ReadHostFacts(HostFacts& facts) {
    facts.addrs.clear();
    facts.broadcasts.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return;
    }
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const std::uint32_t addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        facts.addrs.push_back(addr);
        // On a point-to-point link the same field can hold the far end's address, which must not
        // be listed as a broadcast; the flag tells the two apart.
        if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr &&
            i->ifa_broadaddr->sa_family == AF_INET) {
            facts.broadcasts.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
        }
        // The subnet's all-ones address also where the interface names no broadcast address;
        // /31 and /32 subnets have none.
        if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET) {
            const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
            if (mask != 0 && (~mask) > 1) {
                facts.broadcasts.push_back(htonl(ntohl(addr) | ~mask));
            }
        }
    }
    ::freeifaddrs(list);
}

const char* NoPeerAt(std::uint32_t addr, std::uint16_t port, const OwnEndpoint& own, bool to_own,
                     bool loopback_peers, const HostFacts& host) {
    const std::uint32_t h = ntohl(addr);
    if ((h >> 24) == 0) {
        return "an unspecified address";
    }
    if (h == 0xFFFFFFFFu) {
        return "the limited broadcast address";
    }
    if ((h >> 28) == 0xE) {
        return "a multicast address";
    }
    if (ListHolds(host.broadcasts, addr)) {
        return "a subnet broadcast address of this host";
    }
    if (IsOwnEndpoint(addr, port, own, host)) {
        return to_own ? nullptr : kOwnEndpointPhrase;
    }
    if ((h >> 24) == 127 && !loopback_peers) {
        return "a loopback address while the online service is not on this host";
    }
    return nullptr;
}

void SetLoopbackPeers(bool allowed) {
    g_loopback_peers.store(allowed, std::memory_order_relaxed);
}

bool LoopbackPeers() {
    return g_loopback_peers.load(std::memory_order_relaxed);
}

void SetMappedEndpoint(std::uint32_t addr, std::uint16_t port) {
    // Sharing one atomic word means a reader cannot pair a new address with an old port. An
    // address of 0 clears the port too.
    g_mapped_endpoint.store(addr == 0 ? 0 : static_cast<std::uint64_t>(port) << 32 | addr, std::memory_order_relaxed);
}

OwnEndpoint MappedEndpoint(std::uint16_t own_port) {
    const std::uint64_t endpoint = g_mapped_endpoint.load(std::memory_order_relaxed);
    return {own_port, static_cast<std::uint32_t>(endpoint), static_cast<std::uint16_t>(endpoint >> 32)};
}

PeerRule::Verdict PeerRule::Judge(std::uint32_t addr, std::uint16_t port, const OwnEndpoint& own, bool to_own,
                                  bool loopback_peers, bool refresh) {
    if (!read_ || refresh) {
        const auto now = std::chrono::steady_clock::now();
        // After a read at 10.0 s, a refresh at 10.4 s uses the stored lists and one at 11.0 s
        // reads them again.
        if (!read_ || now - read_at_ >= std::chrono::seconds{1}) {
            ReadHostFacts(facts_);
            read_ = true;
            read_at_ = now;
        }
    }
    Verdict verdict;
    verdict.why = NoPeerAt(addr, port, own, to_own, loopback_peers, facts_);
    // Once the set is full, new destinations are still refused through `why`, but `first` stays
    // false for them.
    if (verdict.why != nullptr && refused_.size() < kRemembered) {
        // Once per address; this game's own endpoint is told apart from a peer's by its port.
        const bool own_endpoint = std::string_view{verdict.why} == kOwnEndpointPhrase;
        verdict.first = refused_.insert(static_cast<std::uint64_t>(own_endpoint ? port : 0) << 32 | addr).second;
    }
    return verdict;
}

} // namespace Core::Net::P2P
