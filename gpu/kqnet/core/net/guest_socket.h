// A guest socket as the object table holds it. The socket operations add their state here.
#pragma once

#include <cstdint>

#include "core/net/guest_net.h"
#include "core/net/host_socket.h"

namespace Core::Net {

class GuestSocket {
public:
    GuestSocket(Host::NativeSocket native, std::int32_t type) : native(native), type(type) {}
    ~GuestSocket() { Host::CloseSocket(native); }
    GuestSocket(const GuestSocket&) = delete;
    GuestSocket& operator=(const GuestSocket&) = delete;

    const Host::NativeSocket native; // InvalidSocket for P2P sockets
    const std::int32_t type;         // host socket type
    const std::uint32_t generation = NextGeneration();
};

} // namespace Core::Net
