// The P2P key commands the game issues through sceNetIoctl on a P2P socket (group 0x50): install,
// release and remove the keys that protect its P2P traffic, the default and wildcard keys, the
// communication id, and the transport's UDP port. The keys always come from the game; the key
// bytes are never logged.
//
// Runs on the calling guest thread; takes no lock of its own (each keyring call takes the
// keyring's mutex), so it may run beside the transport, which reads the same keyring.
#pragma once

#include <cstdint>

#include "core/net/p2p_framing.h"
#include "core/net/p2p_types.h"

namespace Libraries::Net {

// `data` is the guest's 36-byte key record (peer address, key, local port, flags, id) or null;
// `np_port` is the transport's UDP port in network byte order. An errno: 0, 22 for a refused or
// unknown command or a peer that is not IPv4, 14 for a missing argument, 2 for releasing a key that
// is not installed.
int P2PKeyIoctl(Core::Net::P2P::Keyring& keyring, std::uint16_t np_port, std::uint64_t cmd, void* data);
// The IPv4 peer of a record's first 16 bytes; false (and `out` untouched) for another family.
bool ReadPeer(const std::uint8_t* bytes, Core::Net::P2P::Endpoint& out);

} // namespace Libraries::Net
