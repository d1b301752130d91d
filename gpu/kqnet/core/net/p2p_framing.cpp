/*
 * Builds and parses the frames that carry stream segments, datagrams and signalling messages
 * between peers. On the way out, the payload is protected with the key the keyring finds for the
 * destination, and the protection mode is added to a base nibble in the flags byte. Decoding
 * reverses this: it checks the header, then the communication id, and only then undoes the
 * protection with the key found for the sender. The keyring is reached through a shared pointer
 * and locks its own mutex in each method, so keys and the id may change between two frames. A
 * needed key must be installed before protected traffic; otherwise encoding returns an empty
 * vector and decoding an empty result.
 */
#include "core/net/p2p_framing.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/net/host_socket.h"

namespace Core::Net::P2P {

namespace {

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kFlagAlways = 0x80;
constexpr std::uint8_t kFlagBroadcast = 0x40;
constexpr std::uint8_t kFlagCommunicationId = 0x20;
// Nibbles 3 to 6 are datagram modes 0 to 3 and nibbles 7 to 10 are stream modes 0 to 3, so these
// three constants have to move together.
constexpr std::uint8_t kDatagramNibble = 3;
constexpr std::uint8_t kStreamNibble = 7;
constexpr std::uint8_t kLastNibble = 10;
constexpr std::uint16_t kSignalingVport = 0xFFFF;
constexpr int kReportedBroadcasts = 16;
constexpr std::size_t kPseudoCacheLimit = 256;

void AppendBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The nibble must fit in the low four bits, below the flags. A stream frame in mode 3 with an id
// gives 0x80 | 0x20 | 10 = 0xAA.
std::uint8_t FlagsFor(std::uint8_t nibble, const std::optional<CommunicationId>& id) {
    return static_cast<std::uint8_t>(kFlagAlways | (id ? kFlagCommunicationId : 0) | nibble);
}

} // namespace

// Keys are counted per peer. Adding the installed key again only raises the count and keeps the
// stored entry; a different key replaces the entry and starts again at 1.
void Keyring::AddPeerKey(const Endpoint& peer, const KeyEntry& entry) {
    std::lock_guard lock(mutex_);
    const auto it = peer_keys_.find(peer);
    if (it != peer_keys_.end() && it->second.entry.key == entry.key) {
        ++it->second.references;
        return;
    }
    peer_keys_[peer] = Installed{entry, 1};
}

// Key and id must both match, so a late release for a replaced key cannot take a reference from
// its successor. True means a reference was given up, not that the key is gone: after two adds,
// the first release leaves 1 and the second erases the entry.
bool Keyring::ReleasePeerKey(const Endpoint& peer, const P2PKey& key, std::uint8_t id) {
    std::lock_guard lock(mutex_);
    const auto it = peer_keys_.find(peer);
    if (it == peer_keys_.end() || !(it->second.entry.key == key) || it->second.entry.id != id) {
        return false;
    }
    if (--it->second.references <= 0) {
        peer_keys_.erase(it);
    }
    return true;
}

// Ignores the reference counts: a matching entry goes at once, however often it was added.
void Keyring::RemoveKeysWithId(std::uint8_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(peer_keys_, [id](const auto& item) { return item.second.entry.id == id; });
}

void Keyring::SetPeerKey(const Endpoint& peer, const P2PKey& key) {
    std::lock_guard lock(mutex_);
    peer_keys_[peer] = Installed{KeyEntry{key, 0, 0, 0}, 1};
}

void Keyring::RemovePeerKey(const Endpoint& peer) {
    std::lock_guard lock(mutex_);
    peer_keys_.erase(peer);
}

void Keyring::SetWildcardKey(std::optional<P2PKey> key) {
    std::lock_guard lock(mutex_);
    wildcard_key_ = key;
}

std::optional<P2PKey> Keyring::GetWildcardKey() const {
    std::lock_guard lock(mutex_);
    return wildcard_key_;
}

void Keyring::SetDefaultKey(std::optional<P2PKey> key) {
    std::lock_guard lock(mutex_);
    default_key_ = key;
}

std::optional<P2PKey> Keyring::GetDefaultKey() const {
    std::lock_guard lock(mutex_);
    return default_key_;
}

// The peer's own key wins, then the wildcard key, then the default; empty if none is set. The
// result is a copy, so it stays usable after the lock is released.
std::optional<P2PKey> Keyring::Find(const Endpoint& peer) const {
    std::lock_guard lock(mutex_);
    if (const auto it = peer_keys_.find(peer); it != peer_keys_.end()) {
        return it->second.entry.key;
    }
    return wildcard_key_ ? wildcard_key_ : default_key_;
}

// Looks at the peer's own entry only, with no fallback to the wildcard or default key.
std::optional<KeyEntry> Keyring::FindPeerEntry(const Endpoint& peer) const {
    std::lock_guard lock(mutex_);
    if (const auto it = peer_keys_.find(peer); it != peer_keys_.end()) {
        return it->second.entry;
    }
    return std::nullopt;
}

void Keyring::SetCommunicationId(std::optional<CommunicationId> id) {
    std::lock_guard lock(mutex_);
    communication_id_ = id;
}

std::optional<CommunicationId> Keyring::GetCommunicationId() const {
    std::lock_guard lock(mutex_);
    return communication_id_;
}

// The body is appended as given, so any protection must already be applied. Ports 1 and 0x1234
// with nibble 3 and no id give FF 83 00 01 12 34, then the body.
std::vector<std::uint8_t> FrameDatagram(std::uint16_t src_vport, std::uint16_t dst_vport, std::uint8_t nibble,
                                        const std::optional<CommunicationId>& communication_id,
                                        std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> frame;
    frame.reserve(6 + (communication_id ? 4 : 0) + body.size());
    frame.push_back(kMarker);
    frame.push_back(FlagsFor(nibble, communication_id));
    AppendBe16(frame, src_vport);
    AppendBe16(frame, dst_vport);
    if (communication_id) {
        frame.insert(frame.end(), communication_id->begin(), communication_id->end());
    }
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

FramingCodec::FramingCodec(std::shared_ptr<Keyring> keyring, BroadcastObserver broadcast_observer)
    : keyring_(std::move(keyring)), broadcast_observer_(std::move(broadcast_observer)) {}

// Each rejection returns before the kind, ports and mode are set, so a refused frame leaves them
// at their initial values.
Codec::Decoded FramingCodec::Decode(std::span<const std::uint8_t> packet, const Endpoint& from) {
    Decoded out;
    if (packet.size() < 2 || packet[0] != kMarker || (packet[1] & kFlagAlways) == 0) {
        return out;
    }
    const std::uint8_t flags = packet[1];
    const std::uint8_t nibble = flags & 0x0F;
    if (nibble < kDatagramNibble || nibble > kLastNibble) {
        return out;
    }
    const bool stream = nibble >= kStreamNibble;
    std::size_t header;
    std::uint16_t src = 0;
    std::uint16_t dst = 0;
    if (flags & kFlagBroadcast) {
        // Loaded first so the counter stops near 16 instead of wrapping after 2^31 broadcasts.
        if (broadcast_observer_ && reported_broadcasts_.load(std::memory_order_relaxed) < kReportedBroadcasts &&
            reported_broadcasts_.fetch_add(1, std::memory_order_relaxed) < kReportedBroadcasts) {
            // The observer gets the raw frame before the length, id and key checks, so it may see
            // frames that are then refused. fetch_add gives each caller a different number, which
            // holds the reports to 16 even when several threads pass the load together.
            broadcast_observer_(packet, from);
        }
        if (stream || packet.size() < 4) {
            return out;
        }
        // A broadcast frame carries a single port, used as both source and destination.
        src = dst = LoadBe16(&packet[2]);
        header = 4;
    } else if (stream) {
        // Stream frames have no port fields, so both ports stay 0.
        header = 2;
    } else {
        if (packet.size() < 6) {
            return out;
        }
        src = LoadBe16(&packet[2]);
        dst = LoadBe16(&packet[4]);
        header = 6;
    }
    std::optional<CommunicationId> frame_id;
    if (flags & kFlagCommunicationId) {
        if (packet.size() < header + 4) {
            return out;
        }
        frame_id.emplace();
        std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(header), 4, frame_id->begin());
        // The body starts after the id: at offset 10 for a plain datagram frame, 6 for a stream.
        header += 4;
    }
    // Signalling runs before the game has set its id, so it is exempt from the id check.
    const bool signaling = !stream && dst == kSignalingVport;
    if (!signaling) {
        const std::optional<CommunicationId> id = keyring_->GetCommunicationId();
        // With no local id set, any frame passes. Once one is set, a frame without an id is
        // refused too, because an empty optional differs from a filled one.
        if (id && frame_id != id) {
            return out;
        }
    }
    // The range check above keeps this within 0 to 3. Nibble 9 is stream mode 9 - 7 = 2, signature
    // only; bit 0 stands for encryption and bit 1 for the signature.
    const std::uint8_t mode = static_cast<std::uint8_t>(nibble - (stream ? kStreamNibble : kDatagramNibble));
    const auto body = packet.subspan(header);
    if (mode == 0) {
        out.payload.assign(body.begin(), body.end());
    } else {
        const std::optional<P2PKey> key = keyring_->Find(from);
        if (!key || !UnprotectPayload(body, (mode & 1) != 0, (mode & 2) != 0, *key, out.payload)) {
            // Drops anything written before the failure, so a refused frame never carries a
            // payload.
            out.payload.clear();
            return out;
        }
    }
    out.kind = stream ? Kind::Stream : signaling ? Kind::Signaling : Kind::Datagram;
    out.src_vport = src;
    out.dst_vport = dst;
    out.mode = mode;
    return out;
}

// False means no key was found or the protection failed; the callers then return an empty frame
// rather than send the data in the clear.
bool FramingCodec::Protect(std::span<const std::uint8_t> data, const Endpoint& to, Protection protection,
                           std::vector<std::uint8_t>& body, std::uint8_t& mode) const {
    mode = 0;
    if (!protection.crypto && !protection.signature) {
        body.assign(data.begin(), data.end());
        return true;
    }
    const std::optional<P2PKey> key = keyring_->Find(to);
    // The signature is applied whenever any protection is asked for, so a request for encryption
    // alone still yields mode 3.
    if (!key || !ProtectPayload(data, protection.crypto, true, *key, body)) {
        body.clear();
        return false;
    }
    mode = static_cast<std::uint8_t>((protection.crypto ? 1 : 0) + 2);
    return true;
}

// Only the segment is protected. The marker, flags and id stay readable, since the receiver needs
// them before it looks up a key.
std::vector<std::uint8_t> FramingCodec::EncodeStream(std::span<const std::uint8_t> tcp_segment, const Endpoint& to,
                                                     Protection protection) {
    std::vector<std::uint8_t> body;
    std::uint8_t mode = 0;
    if (!Protect(tcp_segment, to, protection, body, mode)) {
        return {};
    }
    const std::optional<CommunicationId> id = keyring_->GetCommunicationId();
    std::vector<std::uint8_t> frame;
    frame.reserve(2 + (id ? 4 : 0) + body.size());
    frame.push_back(kMarker);
    frame.push_back(FlagsFor(static_cast<std::uint8_t>(kStreamNibble + mode), id));
    if (id) {
        frame.insert(frame.end(), id->begin(), id->end());
    }
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::vector<std::uint8_t> FramingCodec::EncodeDatagram(std::uint16_t src_vport, std::uint16_t dst_vport,
                                                       std::span<const std::uint8_t> payload, const Endpoint& to,
                                                       Protection protection) {
    std::vector<std::uint8_t> body;
    std::uint8_t mode = 0;
    if (!Protect(payload, to, protection, body, mode)) {
        return {};
    }
    return FrameDatagram(src_vport, dst_vport, static_cast<std::uint8_t>(kDatagramNibble + mode),
                         keyring_->GetCommunicationId(), body);
}

// Uses no key and no id, so it works before either is set; destination port 0xFFFF is what exempts
// the frame from the receiver's id check.
std::vector<std::uint8_t> FramingCodec::EncodeSignaling(std::span<const std::uint8_t> data, const Endpoint&) {
    return FrameDatagram(kSignalingVport, kSignalingVport, kDatagramNibble, std::nullopt, data);
}

// Finds the local address that would be used to reach the peer. The lock is held across the socket
// calls, so a second thread asking for the same peer waits and then takes the cached header.
PseudoHeader FramingCodec::StreamPseudoHeader(const Endpoint& peer) {
    std::lock_guard lock(pseudo_mutex_);
    if (const auto it = pseudo_cache_.find(peer); it != pseudo_cache_.end()) {
        return it->second;
    }
    PseudoHeader header;
    header.family = peer.Family();
    // Any other family gives 0, which skips the lookup and leaves only the family filled in.
    const std::size_t address_length = header.family == AF_INET6 ? 16 : header.family == AF_INET ? 4 : 0;
    const auto address_of = [&](const std::uint8_t* record) -> const std::uint8_t* {
        return header.family == AF_INET6 ? record + offsetof(sockaddr_in6, sin6_addr)
                                         : record + offsetof(sockaddr_in, sin_addr);
    };
    if (address_length != 0) {
        std::memcpy(header.remote.data(), address_of(peer.addr.data()), address_length);
        Host::Error error = Host::Error::Ok;
        const Host::NativeSocket s = Host::CreateSocket(header.family, SOCK_DGRAM, 0, error);
        if (s != Host::InvalidSocket) {
            sockaddr_storage local{};
            socklen_t local_length = sizeof(local);
            // Connecting a datagram socket sends nothing; it makes the kernel choose a route and
            // source address, which getsockname then reads. The family check keeps address_of from
            // using the wrong offset.
            if (Host::Connect(s, peer.Sockaddr(), peer.Length()) == Host::Error::Ok &&
                ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
                local.ss_family == header.family) {
                std::memcpy(header.local.data(), address_of(reinterpret_cast<const std::uint8_t*>(&local)),
                            address_length);
            }
            Host::CloseSocket(s);
        }
    }
    // The whole cache is dropped rather than one entry: the 257th distinct peer empties it and is
    // then stored alone.
    if (pseudo_cache_.size() >= kPseudoCacheLimit) {
        pseudo_cache_.clear();
    }
    pseudo_cache_.emplace(peer, header);
    return header;
}

std::size_t FramingCodec::PseudoCacheSize() const {
    std::lock_guard lock(pseudo_mutex_);
    return pseudo_cache_.size();
}

} // namespace Core::Net::P2P
