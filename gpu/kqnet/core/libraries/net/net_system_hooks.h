// Host hooks an embedding program may install to tell the guest network library about the
// machine: whether it is online, its hardware address, and the P2P port and public address to
// use. Nothing in the system installs them, so every reader behaves sensibly with an empty hook.
//
// Any thread. The record is copied in and out under one leaf mutex; readers call their copy after
// releasing it, so a hook may call back into the library.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace Libraries::Net {

struct SystemHooks {
    std::function<bool()> is_online;
    std::function<bool(std::array<std::uint8_t, 6>&)> mac_address;
    std::function<std::uint16_t()> p2p_port;
    std::function<void(std::uint16_t)> p2p_started;
    std::function<void(std::uint16_t)> p2p_stopped;
    std::function<std::uint32_t()> public_addr; // network byte order
};

SystemHooks GetSystemHooks();
// Hands `is_online` to the resolver first, then replaces the whole record.
void SetSystemHooks(SystemHooks hooks);

} // namespace Libraries::Net
