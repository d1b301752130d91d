// Helpers for tests that call libSceNet the way the game does: through the addresses the library
// registered under each export's NID, on real loopback sockets.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

#include "core/libraries/net/net.h"
#include "core/libraries/net/net_socket.h"
#include "core/net/guest_socket.h"
#include "runtime_nid.h"
#include "shim/core/symbols_resolver.h"

namespace NetGuest {

using namespace Libraries::Net;

inline void RegisterOnce() {
    static const bool registered = [] {
        Core::Loader::SymbolsResolver symbols;
        RegisterLib(&symbols);
        return true;
    }();
    (void)registered;
}

// The registered entry of export `name`, typed like the library's own function.
template <auto F>
auto Entry(const char* name) {
    RegisterOnce();
    const std::uint64_t address = Core::Loader::SymbolsResolver{}.Lookup(kq::Nid(name).data());
    EXPECT_NE(address, 0u) << name;
    return reinterpret_cast<decltype(F)>(address);
}

#define NET_ENTRY(name) ::NetGuest::Entry<&::Libraries::Net::name>(#name)

inline unsigned Code(int result) {
    return static_cast<unsigned>(result);
}

inline OrbisNetSockaddrIn Loopback(std::uint16_t port) {
    OrbisNetSockaddrIn in{};
    in.sin_len = sizeof(in);
    in.sin_family = ORBIS_NET_AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return in;
}

inline const OrbisNetSockaddr* Guest(const OrbisNetSockaddrIn& in) {
    return reinterpret_cast<const OrbisNetSockaddr*>(&in);
}

// The host socket behind a guest id, to check what the host holds.
inline int Native(OrbisNetId s) {
    const auto socket = Core::Net::Objects().Get<Core::Net::GuestSocket>(s);
    return socket ? socket->native : -1;
}

// A socket's bound port (host order).
inline std::uint16_t PortOf(OrbisNetId s) {
    OrbisNetSockaddrIn in{};
    std::uint32_t len = sizeof(in);
    EXPECT_EQ(NET_ENTRY(sceNetGetsockname)(s, reinterpret_cast<OrbisNetSockaddr*>(&in), &len), 0);
    return ntohs(in.sin_port);
}

// A UDP (or TCP) socket bound to 127.0.0.1 on a port the system chose.
inline OrbisNetId BoundLoopback(int type) {
    const OrbisNetId s = NET_ENTRY(sceNetSocket)("test", ORBIS_NET_AF_INET, type, 0);
    EXPECT_GT(s, 0);
    const OrbisNetSockaddrIn any = Loopback(0);
    EXPECT_EQ(NET_ENTRY(sceNetBind)(s, Guest(any), sizeof(any)), 0);
    return s;
}

} // namespace NetGuest
