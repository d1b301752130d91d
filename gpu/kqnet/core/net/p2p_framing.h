// The P2P frame format, spoken by every datagram on the transport's one UDP port, and the one
// shared key store behind it.
//
// Frame: 0xFF, a flags byte, the vports (big-endian; a datagram frame carries source and
// destination, a broadcast frame one vport, a stream frame none since its segment carries them),
// the 4-byte communication id when flag 0x20 is set, then the body, plain or protected.
// Flags: 0x80 always; 0x40 broadcast (accepted on receipt for datagram frames, never sent); 0x20
// communication id present; 0x10 zero when sent, ignored on receipt; low nibble 3 + mode for
// datagram and signalling frames, 7 + mode for stream frames, mode = crypto + 2 x signature.
// A signalling frame is a plain datagram frame between vports 0xFFFF with no id.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/net/p2p_protection.h"
#include "core/net/p2p_types.h"

namespace Core::Net::P2P {

// One key as the game installs it. Only `key` and `id` take part in lookups; `local_port` (network
// byte order, as passed) and `flags` are kept for log lines.
struct KeyEntry {
    P2PKey key;
    std::uint16_t local_port = 0;
    std::uint8_t flags = 0;
    std::uint8_t id = 0;
};

// The one key store of the P2P stack, shared by every codec and the key ioctl. Every operation
// takes the keyring's own mutex for its whole duration and calls nothing outside the keyring, so it
// may be called from any thread, under any other lock.
class Keyring {
public:
    struct Installed {
        KeyEntry entry;
        int references = 1; // at least 1 while the entry exists
    };

    // The same key bytes again only count a reference (the stored entry stays); any other key
    // replaces the entry with one reference.
    void AddPeerKey(const Endpoint& peer, const KeyEntry& entry);
    // Drops one reference of the peer's entry when both key bytes and id match; erases it at 0.
    // False (and nothing changes) when they do not match.
    bool ReleasePeerKey(const Endpoint& peer, const P2PKey& key, std::uint8_t id);
    // Erases every peer entry with this id, whatever its references.
    void RemoveKeysWithId(std::uint8_t id);
    void SetPeerKey(const Endpoint& peer, const P2PKey& key);
    void RemovePeerKey(const Endpoint& peer);

    void SetWildcardKey(std::optional<P2PKey> key);
    std::optional<P2PKey> GetWildcardKey() const;
    void SetDefaultKey(std::optional<P2PKey> key);
    std::optional<P2PKey> GetDefaultKey() const;

    // The key for traffic with `peer`: its own entry, else the wildcard key, else the default key.
    std::optional<P2PKey> Find(const Endpoint& peer) const;
    std::optional<KeyEntry> FindPeerEntry(const Endpoint& peer) const;

    void SetCommunicationId(std::optional<CommunicationId> id);
    std::optional<CommunicationId> GetCommunicationId() const;

private:
    mutable std::mutex mutex_;
    std::map<Endpoint, Installed> peer_keys_;
    std::optional<P2PKey> wildcard_key_;
    std::optional<P2PKey> default_key_;
    std::optional<CommunicationId> communication_id_;
};

// The transport's framing. The transport calls every operation with its own mutex held, so one
// codec never runs two operations at once; the codec takes the keyring's mutex and its own cache
// mutex after it, never both together.
class Codec {
public:
    enum class Kind : std::uint32_t { Invalid = 0, Stream = 1, Datagram = 2, Signaling = 3 };

    struct Decoded {
        Kind kind = Kind::Invalid;
        std::uint16_t src_vport = 0;
        std::uint16_t dst_vport = 0;
        // The protection the frame carried (crypto + 2 x signature), so the transport can refuse
        // unauthenticated frames where keys are in use.
        std::uint8_t mode = 0;
        std::vector<std::uint8_t> payload;
    };

    virtual ~Codec() = default;
    // Never throws on bad input: anything malformed, unkeyed or failing its tag is `Invalid`.
    virtual Decoded Decode(std::span<const std::uint8_t> packet, const Endpoint& from) = 0;
    // The encoders return the whole frame, or nothing when protection was asked for and cannot be
    // applied (no key for `to`, or the random source or cipher failed): a frame that should be
    // protected never goes out in clear.
    virtual std::vector<std::uint8_t> EncodeStream(std::span<const std::uint8_t> tcp_segment, const Endpoint& to,
                                                   Protection protection) = 0;
    virtual std::vector<std::uint8_t> EncodeDatagram(std::uint16_t src_vport, std::uint16_t dst_vport,
                                                     std::span<const std::uint8_t> payload, const Endpoint& to,
                                                     Protection protection) = 0;
    // Signalling packets are never protected and never carry the communication id.
    virtual std::vector<std::uint8_t> EncodeSignaling(std::span<const std::uint8_t> data, const Endpoint& to) = 0;
    // The addresses summed into stream checksums towards `peer`.
    virtual PseudoHeader StreamPseudoHeader(const Endpoint& peer) = 0;
};

// Called with a whole broadcast frame and its sender, on the receive thread with the transport's
// mutex held: it must not call back into the transport.
using BroadcastObserver = std::function<void(std::span<const std::uint8_t>, const Endpoint&)>;

class FramingCodec final : public Codec {
public:
    FramingCodec(std::shared_ptr<Keyring> keyring, BroadcastObserver broadcast_observer);

    Decoded Decode(std::span<const std::uint8_t> packet, const Endpoint& from) override;
    std::vector<std::uint8_t> EncodeStream(std::span<const std::uint8_t> tcp_segment, const Endpoint& to,
                                           Protection protection) override;
    std::vector<std::uint8_t> EncodeDatagram(std::uint16_t src_vport, std::uint16_t dst_vport,
                                             std::span<const std::uint8_t> payload, const Endpoint& to,
                                             Protection protection) override;
    std::vector<std::uint8_t> EncodeSignaling(std::span<const std::uint8_t> data, const Endpoint& to) override;
    // Cached per peer (at most 256 peers; the cache is emptied when full). The local address is the
    // one a UDP socket connected to the peer gets (nothing is sent); zero when that fails.
    PseudoHeader StreamPseudoHeader(const Endpoint& peer) override;

    // The body for `to` and the mode applied. Without either flag: a plain copy, mode 0. Protection
    // always signs (a request for encryption alone is encrypted and signed). False when protection
    // was asked for and no key applies or protection failed.
    bool Protect(std::span<const std::uint8_t> data, const Endpoint& to, Protection protection,
                 std::vector<std::uint8_t>& body, std::uint8_t& mode) const;

    std::size_t PseudoCacheSize() const;

private:
    std::shared_ptr<Keyring> keyring_;
    BroadcastObserver broadcast_observer_;
    std::atomic<int> reported_broadcasts_{0};
    mutable std::mutex pseudo_mutex_;
    std::map<Endpoint, PseudoHeader> pseudo_cache_;
};

// A datagram-family frame: 0xFF, 0x80 | (0x20 with an id) | nibble, the vports big-endian, the id,
// the body.
std::vector<std::uint8_t> FrameDatagram(std::uint16_t src_vport, std::uint16_t dst_vport, std::uint8_t nibble,
                                        const std::optional<CommunicationId>& communication_id,
                                        std::span<const std::uint8_t> body);

} // namespace Core::Net::P2P
