// The peer address rule every P2P send passes: which addresses no peer can hold, what the game's
// own traffic may reach, when a loopback address is a peer, and that a refusal is told once.
#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>

#include "core/net/p2p_peer_rule.h"

namespace Core::Net::P2P {
namespace p2p_peer_rule_test {

std::uint32_t Ip(const char* dotted) {
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

constexpr const char* kOwn = "this game's own P2P endpoint";
constexpr const char* kLoopback = "a loopback address while the online service is not on this host";

TEST(PeerRule, AddressesNoPeerCanHoldAreNamedAndOthersPass) {
    HostFacts host;
    host.addrs = {Ip("192.168.7.20"), Ip("127.0.0.1")};
    host.broadcasts = {Ip("192.168.7.255")};
    const OwnEndpoint own{3658, Ip("203.0.113.9"), 41000};
    const struct {
        const char* addr;
        std::uint16_t port;
        const char* why; // null: a peer can be there (with loopback peers allowed)
    } cases[] = {
        {"0.0.0.0", 3658, "an unspecified address"},
        {"0.1.2.3", 9000, "an unspecified address"},
        {"255.255.255.255", 9000, "the limited broadcast address"},
        {"224.0.0.1", 9000, "a multicast address"},
        {"224.0.0.251", 5353, "a multicast address"},
        {"239.255.0.1", 9000, "a multicast address"},
        {"192.168.7.255", 9000, "a subnet broadcast address of this host"},
        {"127.0.0.1", 3658, kOwn},
        {"127.0.0.2", 3658, kOwn},
        {"192.168.7.20", 3658, kOwn},
        {"203.0.113.9", 41000, kOwn},
        // Another game on this host, or behind the same NAT, on a port of its own.
        {"127.0.0.1", 3659, nullptr},
        {"192.168.7.20", 3659, nullptr},
        {"203.0.113.9", 41001, nullptr},
        {"192.168.7.21", 3658, nullptr},
        {"198.51.100.4", 3658, nullptr},
        {"223.255.255.255", 9000, nullptr},
        {"240.0.0.1", 9000, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.addr << ":" << c.port);
        const std::string why = c.why != nullptr ? c.why : "";
        const bool own_endpoint = why == kOwn;
        const bool loopback = (ntohl(Ip(c.addr)) >> 24) == 127;
        const auto judged = [&](bool to_own, bool loopback_peers) {
            const char* r = NoPeerAt(Ip(c.addr), c.port, own, to_own, loopback_peers, host);
            return std::string(r != nullptr ? r : "");
        };
        // Without players on one PC a loopback address is no peer's (the own endpoint is refused
        // as such).
        const std::string without_loopback = loopback && why.empty() ? std::string(kLoopback) : why;
        EXPECT_EQ(judged(false, true), why);
        EXPECT_EQ(judged(false, false), without_loopback);
        // The game's own datagrams may reach its own endpoint, on loopback too; nothing else changes.
        EXPECT_EQ(judged(true, true), own_endpoint ? std::string() : why);
        EXPECT_EQ(judged(true, false), own_endpoint ? std::string() : without_loopback);
    }
}

TEST(PeerRule, ARefusalIsFirstOncePerAddressAndTheOwnEndpointPerPort) {
    PeerRule rule;
    const OwnEndpoint own{3658, 0, 0};
    EXPECT_TRUE(rule.Judge(Ip("224.0.0.1"), 9000, own, false, true, true).first);
    EXPECT_FALSE(rule.Judge(Ip("224.0.0.1"), 9001, own, false, true, false).first) << "the address, not the port";
    EXPECT_TRUE(rule.Judge(Ip("127.0.0.1"), 3658, own, false, true, false).first);
    EXPECT_FALSE(rule.Judge(Ip("127.0.0.1"), 3658, own, false, true, false).first);
    const PeerRule::Verdict peer = rule.Judge(Ip("127.0.0.1"), 3659, own, false, true, false);
    EXPECT_EQ(peer.why, nullptr);
    EXPECT_FALSE(peer.first);
    // This host's own interfaces count: a subnet broadcast address is read from them.
    HostFacts facts;
    ReadHostFacts(facts);
    for (const std::uint32_t broadcast : facts.broadcasts) {
        EXPECT_NE(rule.Judge(broadcast, 9000, own, true, true, false).why, nullptr);
    }
}

} // namespace p2p_peer_rule_test
} // namespace Core::Net::P2P
