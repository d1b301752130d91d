/*
 * Decodes one P2P key command and turns it into calls on the keyring. P2PKeyIoctl checks the group
 * byte first, then the commands that need no record, then a null record, then the removal command
 * recognised through a mask, and last switches on the low byte. ReadEntry, WriteKey and ReadPeer
 * move fields between the guest's raw bytes and typed values at fixed offsets. The same record is
 * input for some commands and output for others.
 */
#include "core/libraries/net/p2p_key_ioctl.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>

#include "core/libraries/net/net_log.h"
#include "shim/common/log.h"

namespace Libraries::Net {

namespace {

using Core::Net::P2P::KeyEntry;
using Core::Net::P2P::P2PKey;

constexpr std::uint32_t kGroup = 0x50;
// Shares the low byte 0xC8 with kRemoveWithId, so the low byte alone cannot tell the two apart;
// both are matched on the wider command word before the switch.
constexpr std::uint32_t kEnableNoArgument = 0x200050C8;
// Ignores bit 20 and the group-byte bits already checked, so two commands count as removal:
// 0x802450C8 itself, and 0x803450C8, since 0x803450C8 & 0xFFEF50FF = 0x802450C8.
constexpr std::uint32_t kRemoveMask = 0xFFEF50FF;
constexpr std::uint32_t kRemoveWithId = 0x802450C8;
constexpr int kOk = 0;
constexpr int kNoEnt = 2;
constexpr int kFault = 14;
constexpr int kInval = 22;

enum Command : std::uint8_t {
    SetDefault = 0xC9,
    GetDefault = 0xCA,
    AddPeer = 0xCB,
    ReleasePeer = 0xCC,
    SetWildcard = 0xCD,
    GetWildcard = 0xCE,
    GetPort = 0xCF,
    GetPortAgain = 0xD0,
    SetCommunicationId = 0xD8,
    ClearCommunicationId = 0xD9,
};

// The key record's layout.
constexpr std::size_t kKeyOffset = 16;
constexpr std::size_t kLocalPortOffset = 32;
constexpr std::size_t kFlagsOffset = 34;
constexpr std::size_t kIdOffset = 35;

// Reads up to byte 35, so the full 36-byte record must be readable. The port is copied byte for
// byte and keeps the guest's byte order; memcpy avoids any alignment demand on the guest pointer.
KeyEntry ReadEntry(const std::uint8_t* record) {
    KeyEntry entry;
    std::memcpy(entry.key.value.data(), record + kKeyOffset, entry.key.value.size());
    std::memcpy(&entry.local_port, record + kLocalPortOffset, sizeof(entry.local_port));
    entry.flags = record[kFlagsOffset];
    entry.id = record[kIdOffset];
    return entry;
}

// Touches only the key bytes; the address, port, flags and id stay as the caller left them.
// Without a key the field is zeroed, and the getters still answer 0.
void WriteKey(std::uint8_t* record, const std::optional<P2PKey>& key) {
    if (key) {
        std::memcpy(record + kKeyOffset, key->value.data(), key->value.size());
    } else {
        std::memset(record + kKeyOffset, 0, sizeof(P2PKey::value));
    }
}

std::string PeerText(const std::uint8_t* record) {
    return FormatSockaddr(reinterpret_cast<const OrbisNetSockaddr*>(record), sizeof(OrbisNetSockaddr));
}

} // namespace

// Builds a host sockaddr_in field by field because the guest record starts with a length byte and
// a one-byte family. Port (bytes 2-3) and address (bytes 4-7) are already in network order and are
// not swapped.
bool ReadPeer(const std::uint8_t* bytes, Core::Net::P2P::Endpoint& out) {
    if (bytes[1] != ORBIS_NET_AF_INET) {
        return false;
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_port, bytes + 2, sizeof(in.sin_port));
    std::memcpy(&in.sin_addr, bytes + 4, sizeof(in.sin_addr));
    out = Core::Net::P2P::Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof(in));
    return true;
}

int P2PKeyIoctl(Core::Net::P2P::Keyring& keyring, std::uint16_t np_port, std::uint64_t cmd, void* data) {
    const auto control = static_cast<std::uint32_t>(cmd);
    const auto number = static_cast<std::uint8_t>(control & 0xFF);
    if (((control >> 8) & 0xFF) != kGroup) {
        return kInval;
    }
    if (control == kEnableNoArgument) {
        LOG_DEBUG(Lib_Net, "P2P ioctl {:#x}: enable (no-op)", control);
        return kOk;
    }
    // Handled ahead of the null check because it takes no argument.
    if (number == ClearCommunicationId) {
        LOG_DEBUG(Lib_Net, "P2P ioctl {:#x}: communication ID cleared", control);
        keyring.SetCommunicationId(std::nullopt);
        return kOk;
    }
    // From here on each command needs a record, so an unknown number with null data gives 14, not
    // 22.
    if (data == nullptr) {
        return kFault;
    }
    auto* record = static_cast<std::uint8_t*>(data);
    if ((control & kRemoveMask) == kRemoveWithId) {
        LOG_DEBUG(Lib_Net, "P2P ioctl {:#x}: keys with id {} removed", control, record[kIdOffset]);
        keyring.RemoveKeysWithId(record[kIdOffset]);
        return kOk;
    }
    switch (number) {
    case SetDefault: {
        const KeyEntry entry = ReadEntry(record);
        keyring.SetDefaultKey(entry.key);
        // The default key is also installed for the loopback peer. The entry's local port is
        // passed as read, without the zero substitution that AddPeer makes.
        keyring.AddPeerKey(Core::Net::P2P::Endpoint::IPv4("127.0.0.1", 3658), entry);
        LOG_DEBUG(Lib_Net, "P2P ioctl {:#x}: default key set (id {})", control, entry.id);
        return kOk;
    }
    case GetDefault:
        WriteKey(record, keyring.GetDefaultKey());
        return kOk;
    case AddPeer: {
        Core::Net::P2P::Endpoint peer;
        if (!ReadPeer(record, peer)) {
            return kInval;
        }
        KeyEntry entry = ReadEntry(record);
        // A zero local port means the transport's own port; np_port is in network order like the
        // field it replaces.
        if (entry.local_port == 0) {
            entry.local_port = np_port;
        }
        keyring.AddPeerKey(peer, entry);
        LOG_DEBUG(Lib_Net, "P2P ioctl {:#x}: key for peer {} added (id {}, flags {:#x})", control, PeerText(record),
                  entry.id, entry.flags);
        return kOk;
    }
    case ReleasePeer: {
        Core::Net::P2P::Endpoint peer;
        if (!ReadPeer(record, peer)) {
            return kInval;
        }
        const KeyEntry entry = ReadEntry(record);
        // Matched on peer, key and id together, so the caller must present the key it installed.
        const bool released = keyring.ReleasePeerKey(peer, entry.key, entry.id);
        LOG_DEBUG(Lib_Net, "P2P ioctl {:#x}: key for peer {} (id {}) {}", control, PeerText(record), entry.id,
                  released ? "released" : "not installed");
        return released ? kOk : kNoEnt;
    }
    case SetWildcard:
        keyring.SetWildcardKey(ReadEntry(record).key);
        LOG_DEBUG(Lib_Net, "P2P ioctl {:#x}: wildcard key set", control);
        return kOk;
    case GetWildcard:
        WriteKey(record, keyring.GetWildcardKey());
        return kOk;
    case GetPort:
    case GetPortAgain:
        std::memcpy(record, &np_port, sizeof(np_port)); // already network order: high byte first
        return kOk;
    case SetCommunicationId: {
        // Takes 16 bytes from the start of the record, not from the key offset; the keyring gets
        // the value derived from them.
        std::array<std::uint8_t, 16> input{};
        std::memcpy(input.data(), record, input.size());
        keyring.SetCommunicationId(Core::Net::P2P::DeriveCommunicationId(input));
        LOG_DEBUG(Lib_Net, "P2P ioctl {:#x}: communication ID set", control);
        return kOk;
    }
    default:
        LOG_WARNING(Lib_Net, "P2P ioctl {:#x}: unknown command", control);
        return kInval;
    }
}

} // namespace Libraries::Net
