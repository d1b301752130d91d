/*
 * Reduces a raw host socket address to a small key of family, address, port and scope, and builds
 * equality, ordering and port lookup on that key, so padding and IPv6 flow information cannot tell
 * two endpoints apart. It also keeps a level flag in step with its wake handle under one mutex.
 */
#include "core/net/p2p_types.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace Core::Net::P2P {

namespace {

struct Key {
    std::int16_t family;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port; // as stored (network order)
    std::int32_t scope;
};

Key KeyOf(const Endpoint& e) {
    // Value-initialised, so IPv4 leaves the last 12 address bytes and the scope zero, and a family
    // other than IPv4 or IPv6 leaves all but the family zero.
    Key k{};
    std::memcpy(&k.family, e.addr.data(), sizeof(k.family));
    if (k.family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(e.addr.data());
        std::memcpy(k.address.data(), &in->sin_addr, 4);
        k.port = in->sin_port;
    } else if (k.family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(e.addr.data());
        std::memcpy(k.address.data(), &in6->sin6_addr, 16);
        k.port = in6->sin6_port;
        k.scope = static_cast<std::int32_t>(in6->sin6_scope_id);
    }
    return k;
}

} // namespace

Endpoint Endpoint::FromSockaddr(const sockaddr* address, std::size_t length) {
    Endpoint e;
    if (address != nullptr) {
        std::memcpy(e.addr.data(), address, std::min(length, e.addr.size()));
    }
    return e;
}

Endpoint Endpoint::IPv4(const char* dotted, std::uint16_t port) {
    Endpoint e;
    auto* in = reinterpret_cast<sockaddr_in*>(e.addr.data());
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    if (dotted == nullptr || ::inet_pton(AF_INET, dotted, &in->sin_addr) != 1) {
        in->sin_addr.s_addr = 0;
    }
    return e;
}

int Endpoint::Family() const {
    std::uint16_t family;
    std::memcpy(&family, addr.data(), sizeof(family));
    return family;
}

socklen_t Endpoint::Length() const {
    return Family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::uint16_t Endpoint::Port() const {
    const int family = Family();
    return family == AF_INET || family == AF_INET6 ? ntohs(KeyOf(*this).port) : 0;
}

bool operator==(const Endpoint& a, const Endpoint& b) {
    const Key ka = KeyOf(a);
    const Key kb = KeyOf(b);
    if (ka.family != kb.family) {
        return false;
    }
    // Endpoints of one uninterpreted family are equal whatever their other bytes hold, which
    // matches `operator<`, where neither sorts first.
    if (ka.family != AF_INET && ka.family != AF_INET6) {
        return true;
    }
    return ka.address == kb.address && ka.port == kb.port && ka.scope == kb.scope;
}

bool operator<(const Endpoint& a, const Endpoint& b) {
    const Key ka = KeyOf(a);
    const Key kb = KeyOf(b);
    if (ka.family != kb.family) {
        return ka.family < kb.family;
    }
    if (ka.address != kb.address) {
        return ka.address < kb.address;
    }
    // Ports compare as stored, so the order is consistent but not numeric: on a little-endian host
    // port 256 (read as 1) sorts before port 1 (read as 256).
    if (ka.port != kb.port) {
        return ka.port < kb.port;
    }
    return ka.scope < kb.scope;
}

void ReadinessFlag::Set(bool ready) {
    std::lock_guard lock(mutex_);
    // Only a change touches the handle, so repeated `Set(true)` calls signal once. Holding the
    // lock across both updates stops a racing clear from draining the handle of a flag left set.
    if (ready == ready_) {
        return;
    }
    ready_ = ready;
    if (ready) {
        wake_.Signal();
    } else {
        wake_.Drain();
    }
}

bool ReadinessFlag::Get() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

} // namespace Core::Net::P2P
