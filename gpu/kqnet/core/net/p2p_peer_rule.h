// Where a peer can be: the one address rule of every P2P send, kept by the P2P transport's send
// step and by the session back end's UDP port. Service and peer records can name any address; a
// datagram sent to some of them would reach a group, a whole subnet, another program of this host
// or this game itself, never a player.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

namespace Core::Net::P2P {

// What this host knows of itself when it judges where a peer can be.
struct HostFacts {
    std::vector<std::uint32_t> addrs;      // the interfaces' IPv4 addresses, network order
    std::vector<std::uint32_t> broadcasts; // their subnet broadcast addresses, network order
};
// The interfaces as getifaddrs lists them (empty when it fails). Allocates; not for a handler.
void ReadHostFacts(HostFacts& facts);

// The sending game's own P2P endpoint: its UDP port on any loopback or interface address, and the
// public endpoint its NAT maps that port to.
struct OwnEndpoint {
    std::uint16_t port = 0;        // host order
    std::uint32_t mapped_addr = 0; // network order; 0 unknown
    std::uint16_t mapped_port = 0; // host order
};

// Why no peer can be at `addr` (network order) `port` (host order) for a datagram from `own`, as a
// phrase for a log line: an unspecified address (0.0.0.0/8), the limited broadcast address, a
// multicast address, a subnet broadcast address of this host; this game's own P2P endpoint,
// unless `to_own` (the game's own P2P sockets reach their other virtual ports there); a loopback
// address (127.0.0.0/8) unless `loopback_peers`. Null when a peer can be there.
const char* NoPeerAt(std::uint32_t addr, std::uint16_t port, const OwnEndpoint& own, bool to_own,
                     bool loopback_peers, const HostFacts& host);

// Whether another player can be on this host's loopback: only in a setup where every player runs
// on one PC, which is when the game's online service runs on this host too (its back end says so
// when it learns the service's address; a test says so for its peers). Process-wide, false until
// set; one relaxed atomic each.
void SetLoopbackPeers(bool allowed);
bool LoopbackPeers();

// The public endpoint this game's P2P port is mapped to, as last learned (STUN or the server's
// echo): address network order, port host order; 0 when unknown. Process-wide; one atomic each.
void SetMappedEndpoint(std::uint32_t addr, std::uint16_t port);
OwnEndpoint MappedEndpoint(std::uint16_t own_port);

// The rule as one send path asks it: this host's facts read at the first call and again, at most
// once a second, when asked to `refresh`. No lock of its own: its owner guards it (the transport
// under its mutex). Judging allocates only when a destination is refused the first time.
class PeerRule {
public:
    struct Verdict {
        const char* why = nullptr; // null: a peer can be there
        bool first = false;        // the first refusal of this destination: worth one log line
    };
    Verdict Judge(std::uint32_t addr, std::uint16_t port, const OwnEndpoint& own, bool to_own, bool loopback_peers,
                  bool refresh);

private:
    // Refusals remembered at most: a service naming ever new addresses cannot grow the set without end.
    static constexpr std::size_t kRemembered = 1024;

    HostFacts facts_;
    std::chrono::steady_clock::time_point read_at_{};
    bool read_ = false;
    std::set<std::uint64_t> refused_;
};

} // namespace Core::Net::P2P
