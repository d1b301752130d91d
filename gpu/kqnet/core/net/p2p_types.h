// Types the peer-to-peer stack shares with the rest of the guest network layer: the peer address
// and the level flags on which blocking and guest epoll are built for objects without a host
// socket of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/socket.h>

#include "core/net/host_socket.h"

namespace Core::Net::P2P {

// A host socket address. Only IPv4 and IPv6 are interpreted (family, port, address, IPv6 scope);
// the IPv6 flow information takes no part in equality or order.
struct Endpoint {
    std::array<std::uint8_t, 128> addr{};

    // A zeroed endpoint with the first min(length, 128) bytes of `address`.
    static Endpoint FromSockaddr(const sockaddr* address, std::size_t length);
    // IPv4 from dotted text (the address part stays 0 when the text is not an address).
    static Endpoint IPv4(const char* dotted, std::uint16_t port);

    int Family() const;
    // The length of the host record: 28 for IPv6, else 16.
    socklen_t Length() const;
    // Host order; 0 for a family without ports.
    std::uint16_t Port() const;
    const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(addr.data()); }

    friend bool operator==(const Endpoint& a, const Endpoint& b);
    friend bool operator<(const Endpoint& a, const Endpoint& b);
};

// A big-endian u16 of the P2P wire formats.
inline std::uint16_t LoadBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The addresses summed into a stream segment's checksum: the host address family, the local and
// the peer's address (the first 4 bytes for IPv4, the rest zero).
struct PseudoHeader {
    int family = 0;
    std::array<std::uint8_t, 16> local{};
    std::array<std::uint8_t, 16> remote{};
};

// A level flag whose wake handle is readable exactly while the flag is set, so a thread can wait
// for it with `Host::WaitOne` or a `Host::HostEpoll`. `Set` may be called from any thread; its lock
// is a leaf.
class ReadinessFlag {
public:
    void Set(bool ready);
    bool Get() const;
    bool Valid() const { return wake_.Valid(); }
    Host::NativeSocket ReadableSocket() const { return wake_.PollHandle(); }

private:
    Host::WakeHandle wake_;
    mutable std::mutex mutex_;
    bool ready_ = false;
};

// The two flags of one socket, shared between it and whatever raises them.
struct Readiness {
    ReadinessFlag readable;
    ReadinessFlag writable;
};

} // namespace Core::Net::P2P
