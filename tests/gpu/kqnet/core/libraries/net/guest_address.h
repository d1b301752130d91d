// Guest IPv4 address records for the network tests.
#pragma once

#include <arpa/inet.h>
#include <cstdint>

#include "core/libraries/net/net_translate.h"

namespace Libraries::Net::Testing {

// Builds a zeroed guest IPv4 record from a dotted address and host-order ports, which it swaps to
// network order, and recasts such records to the generic pointer type that address calls take.
inline OrbisNetSockaddrIn GuestIn(const char* dotted, std::uint16_t port, std::uint16_t vport = 0) {
    OrbisNetSockaddrIn in{};
    in.sin_len = 16;
    in.sin_family = ORBIS_NET_AF_INET;
    in.sin_port = htons(port);
    in.sin_vport = htons(vport);
    ::inet_pton(AF_INET, dotted, &in.sin_addr);
    return in;
}

inline const OrbisNetSockaddr* Generic(const void* p) {
    return static_cast<const OrbisNetSockaddr*>(p);
}

} // namespace Libraries::Net::Testing
