// The P2P frame format byte for byte (hand-built frames), the keyring's reference counting and
// lookup order, and the stream pseudo header.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <thread>

#include "core/net/p2p_framing.h"

using namespace Core::Net::P2P;
using Bytes = std::vector<std::uint8_t>;
using Kind = Codec::Kind;

namespace p2p_framing_test {

// Checks the codec and its keyring from both ends: frames typed out as bytes go into Decode, and
// encoder output is compared with typed headers and then decoded again. A Fixture ties one Keyring
// to one FramingCodec and records the frames the codec hands to its observer. The codec looks up
// ids and keys in the shared keyring as it works, so a test changes behaviour by changing the
// keyring and not the codec. The keyring tests then cover counting and lookup order without a
// codec, and the last test changes keys on one thread while another encodes and decodes.
const CommunicationId kId{0xA1, 0xB2, 0xC3, 0xD4};
const Endpoint kPeer = Endpoint::IPv4("10.0.0.7", 3658);

// Fills the key with consecutive bytes from the seed, wrapping past 255, so KeyOf(1) starts 1, 2,
// 3. Different seeds give keys that differ in every byte, which lets a comparison tell which key a
// lookup returned.
P2PKey KeyOf(std::uint8_t seed) {
    P2PKey key;
    for (std::size_t i = 0; i < key.value.size(); ++i) {
        key.value[i] = static_cast<std::uint8_t>(seed + i);
    }
    return key;
}

// The first argument is taken by value, so a caller's header stays unchanged and can be joined to
// a body more than once.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Member order matters: the codec's initializer reads keyring, and its callback appends to
// observed, so both must be constructed before it. The callback captures this, so a Fixture has to
// stay where it was built and must not be copied or moved.
struct Fixture {
    std::shared_ptr<Keyring> keyring = std::make_shared<Keyring>();
    std::vector<std::pair<Bytes, Endpoint>> observed;
    FramingCodec codec{keyring, [this](std::span<const std::uint8_t> frame, const Endpoint& from) {
                           // The bytes are copied out of the span, so the record stays valid after
                           // the buffer given to Decode is gone.
                           observed.emplace_back(Bytes(frame.begin(), frame.end()), from);
                       }};
};

TEST(P2PFraming, HandBuiltFramesDecodeByteExactly) {
    // The defaults are expectations too: a row that gives only Invalid also demands zero ports and
    // an empty payload from the rejected frame.
    struct Case {
        const char* name;
        bool keyring_id;
        Bytes frame;
        Kind kind;
        std::uint16_t src = 0;
        std::uint16_t dst = 0;
        Bytes payload = {};
    };
    // The second byte is 0x80 plus a low nibble, 3 for a plain datagram and 7 for a plain stream.
    // 0x20 adds a four-byte id after the ports, and 0x40 leaves a single port that is reported as
    // both source and destination. Ports are big endian: 0x12, 0x34 reads as 0x1234. Without an id
    // in the keyring a frame's id is skipped unchecked. With one, the id must be there and match,
    // except for signalling on port 0xFFFF.
    std::vector<Case> cases = {
        {"one byte", false, {0xFF}, Kind::Invalid},
        {"wrong marker", false, {0xFE, 0x83, 0, 1, 0, 2}, Kind::Invalid},
        {"flag 0x80 clear", false, {0xFF, 0x03, 0, 1, 0, 2}, Kind::Invalid},
        {"datagram of 5 bytes", false, {0xFF, 0x83, 0, 1, 0}, Kind::Invalid},
        {"empty datagram", false, {0xFF, 0x83, 0, 1, 0, 2}, Kind::Datagram, 1, 2},
        {"datagram", false, {0xFF, 0x83, 0x12, 0x34, 0x56, 0x78, 0xAA, 0xBB}, Kind::Datagram, 0x1234, 0x5678,
         {0xAA, 0xBB}},
        {"flag 0x10 ignored", false, {0xFF, 0x93, 0, 1, 0, 2, 0xCC}, Kind::Datagram, 1, 2, {0xCC}},
        {"stream", false, {0xFF, 0x87, 1, 2, 3}, Kind::Stream, 0, 0, {1, 2, 3}},
        {"empty stream", false, {0xFF, 0x87}, Kind::Stream},
        {"id without one in the keyring", false, {0xFF, 0xA3, 0, 1, 0, 2, 0xDE, 0xAD, 0xBE, 0xEF, 0x55}, Kind::Datagram,
         1, 2, {0x55}},
        {"truncated id", false, {0xFF, 0xA3, 0, 1, 0, 2, 0xDE, 0xAD, 0xBE}, Kind::Invalid},
        {"truncated stream id", false, {0xFF, 0xA7, 0xDE}, Kind::Invalid},
        {"signalling", false, {0xFF, 0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0x11}, Kind::Signaling, 0xFFFF, 0xFFFF, {0x11}},
        {"broadcast signalling", false, {0xFF, 0xC3, 0xFF, 0xFF, 0x99}, Kind::Signaling, 0xFFFF, 0xFFFF, {0x99}},
        {"broadcast datagram", false, {0xFF, 0xC3, 0x00, 0x07, 0x42}, Kind::Datagram, 7, 7, {0x42}},
        {"short broadcast", false, {0xFF, 0xC3, 0x00}, Kind::Invalid},
        {"broadcast stream", false, {0xFF, 0xC7, 0x00, 0x07}, Kind::Invalid},
        {"signed datagram, keyless sender", false, {0xFF, 0x85, 0, 1, 0, 2, 1, 2, 3, 4, 0xAA}, Kind::Invalid},
        {"encrypted stream, keyless sender", false, {0xFF, 0x88, 1, 2, 3, 4, 0xAA}, Kind::Invalid},
        {"signalling without id", true, {0xFF, 0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0x11}, Kind::Signaling, 0xFFFF, 0xFFFF,
         {0x11}},
        {"broadcast signalling without id", true, {0xFF, 0xC3, 0xFF, 0xFF}, Kind::Signaling, 0xFFFF, 0xFFFF},
        {"datagram without id", true, {0xFF, 0x83, 0, 1, 0x12, 0x34, 0x77}, Kind::Invalid},
        {"datagram with another id", true, {0xFF, 0xA3, 0, 1, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x77}, Kind::Invalid},
        {"datagram with the id", true, {0xFF, 0xA3, 0, 1, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 0x77}, Kind::Datagram, 1,
         0x1234, {0x77}},
        {"stream without id", true, {0xFF, 0x87, 1}, Kind::Invalid},
        {"stream with the id", true, {0xFF, 0xA7, 0xA1, 0xB2, 0xC3, 0xD4, 1}, Kind::Stream, 0, 0, {1}},
    };
    // These are the nibbles below 3 and above 10. The frame has seven bytes, enough for a plain
    // datagram header and one payload byte, so only the nibble can be the cause of the rejection.
    for (std::uint8_t nibble : {0x0, 0x1, 0x2, 0xB, 0xC, 0xD, 0xE, 0xF}) {
        cases.push_back({"nibble out of range", false, {0xFF, static_cast<std::uint8_t>(0x80 | nibble), 0, 1, 0, 2, 9},
                         Kind::Invalid});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new keyring, so an id set for one row cannot affect the next.
        Fixture f;
        if (c.keyring_id) {
            f.keyring->SetCommunicationId(kId);
        }
        const Codec::Decoded d = f.codec.Decode(c.frame, kPeer);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.src_vport, c.src);
        EXPECT_EQ(d.dst_vport, c.dst);
        EXPECT_EQ(d.payload, c.payload);
        // Holds for rejected frames as well: a signed or encrypted frame without a usable key
        // comes back as Invalid with mode 0, not with the mode its nibble asked for.
        EXPECT_EQ(d.mode, 0);
    }
}

// Nibbles 4 to 6 and 8 to 10 from a keyed sender, with bodies protected by hand.
TEST(P2PFraming, EveryProtectedNibbleDecodesWithTheSendersKey) {
    const Bytes payload{1, 2, 3, 4, 5};
    for (const bool stream : {false, true}) {
        // Bit 0 of mode is encryption and bit 1 is the signature, so 1 to 3 cover encrypted,
        // signed and both.
        for (std::uint8_t mode = 1; mode <= 3; ++mode) {
            SCOPED_TRACE(testing::Message() << "stream " << stream << " mode " << int(mode));
            Fixture f;
            f.keyring->SetPeerKey(kPeer, KeyOf(1));
            Bytes body;
            ASSERT_TRUE(ProtectPayload(payload, mode & 1, mode & 2, KeyOf(1), body));
            // The mode is added to the plain nibble: datagrams use 3 + 1 to 3 + 3, which is 4 to
            // 6, and streams 7 + 1 to 7 + 3, which is 8 to 10. An encrypted and signed stream is
            // thus 0x80 | 10 = 0x8A.
            const std::uint8_t nibble = static_cast<std::uint8_t>((stream ? 7 : 3) + mode);
            const Bytes header = stream ? Bytes{0xFF, static_cast<std::uint8_t>(0x80 | nibble)}
                                        : Bytes{0xFF, static_cast<std::uint8_t>(0x80 | nibble), 0, 9, 0, 10};
            const Codec::Decoded d = f.codec.Decode(Cat(header, body), kPeer);
            EXPECT_EQ(d.kind, stream ? Kind::Stream : Kind::Datagram);
            EXPECT_EQ(d.payload, payload);
            EXPECT_EQ(d.mode, mode);
            // Another sender without a key of its own gets nothing.
            EXPECT_EQ(f.codec.Decode(Cat(header, body), Endpoint::IPv4("10.0.0.8", 3658)).kind, Kind::Invalid);
        }
    }
}

// Headers written byte for byte; a crypto-only request goes out encrypted and signed.
TEST(P2PFraming, EncodersWriteTheFrameFormat) {
    // The header is compared byte for byte, while the body is checked by opening it. The mode is
    // what the frame must carry, which can be more than the protection asked for.
    struct Case {
        const char* name;
        bool stream;
        Protection protection;
        bool with_id;
        Bytes header;
        std::uint8_t mode;
    };
    // A request for encryption alone, {true, false}, must give mode 3 and not 1. For a datagram
    // that is nibble 3 + 3 = 6, so 0x86. For a stream with an id it is 7 + 3 = 10 with 0x20 added,
    // so 0xAA.
    const Case cases[] = {
        {"plain datagram", false, {}, false, {0xFF, 0x83, 0x12, 0x34, 0x56, 0x78}, 0},
        {"plain datagram with id", false, {}, true, {0xFF, 0xA3, 0x12, 0x34, 0x56, 0x78, 0xA1, 0xB2, 0xC3, 0xD4}, 0},
        {"signed datagram", false, {false, true}, false, {0xFF, 0x85, 0x12, 0x34, 0x56, 0x78}, 2},
        {"encrypted datagram", false, {true, false}, false, {0xFF, 0x86, 0x12, 0x34, 0x56, 0x78}, 3},
        {"encrypted, signed datagram with id", false, {true, true}, true,
         {0xFF, 0xA6, 0x12, 0x34, 0x56, 0x78, 0xA1, 0xB2, 0xC3, 0xD4}, 3},
        {"plain stream", true, {}, false, {0xFF, 0x87}, 0},
        {"plain stream with id", true, {}, true, {0xFF, 0xA7, 0xA1, 0xB2, 0xC3, 0xD4}, 0},
        {"signed stream", true, {false, true}, false, {0xFF, 0x89}, 2},
        {"encrypted stream with id", true, {true, false}, true, {0xFF, 0xAA, 0xA1, 0xB2, 0xC3, 0xD4}, 3},
    };
    const Bytes payload{0x10, 0x20, 0x30};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The plain rows have a key as well, so they also show that having a key does not protect
        // a frame unless protection is requested.
        f.keyring->SetPeerKey(kPeer, KeyOf(3));
        if (c.with_id) {
            f.keyring->SetCommunicationId(kId);
        }
        const Bytes frame = c.stream ? f.codec.EncodeStream(payload, kPeer, c.protection)
                                     : f.codec.EncodeDatagram(0x1234, 0x5678, payload, kPeer, c.protection);
        // Must come before the slicing below, which would step past the end of a shorter frame.
        ASSERT_GE(frame.size(), c.header.size());
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header);
        const Bytes body(frame.begin() + static_cast<std::ptrdiff_t>(c.header.size()), frame.end());
        Bytes opened;
        // Opened with the expected mode, not with the one Decode reports, so this check does not
        // depend on the decoder. For mode 0 both flags are false and the body must come back as
        // the payload itself.
        ASSERT_TRUE(UnprotectPayload(body, c.mode & 1, c.mode & 2, KeyOf(3), opened));
        EXPECT_EQ(opened, payload);
        const Codec::Decoded d = f.codec.Decode(frame, kPeer);
        EXPECT_EQ(d.kind, c.stream ? Kind::Stream : Kind::Datagram);
        EXPECT_EQ(d.payload, payload);
        EXPECT_EQ(d.mode, c.mode);
    }
    // Signalling goes out without the id and unprotected even though the keyring holds an id and a
    // key that applies to every peer. This matches the decoder, which accepts signalling without
    // an id.
    Fixture f;
    f.keyring->SetCommunicationId(kId);
    f.keyring->SetDefaultKey(KeyOf(4));
    EXPECT_EQ(f.codec.EncodeSignaling(payload, kPeer), Cat({0xFF, 0x83, 0xFF, 0xFF, 0xFF, 0xFF}, payload));
}

TEST(P2PFraming, ProtectionWithoutAKeyGivesNothingToSend) {
    Fixture f;
    // The only key belongs to another address and there is no wildcard or default key, so a lookup
    // for kPeer finds nothing.
    f.keyring->SetPeerKey(Endpoint::IPv4("10.0.0.8", 3658), KeyOf(1));
    const Bytes payload{1, 2, 3};
    for (const Protection p : {Protection{true, false}, Protection{false, true}, Protection{true, true}}) {
        // An empty result can only mean refusal, since even an empty plain stream encodes to its
        // two header bytes.
        EXPECT_TRUE(f.codec.EncodeDatagram(1, 2, payload, kPeer, p).empty());
        EXPECT_TRUE(f.codec.EncodeStream(payload, kPeer, p).empty());
        // Starts with a byte in it so that the check below proves a refused Protect empties the
        // output and leaves no stale body to be sent.
        Bytes body{9};
        std::uint8_t mode = 7;
        EXPECT_FALSE(f.codec.Protect(payload, kPeer, p, body, mode));
        EXPECT_TRUE(body.empty());
    }
    // The missing key matters only when protection is requested; the same peer still gets a plain
    // frame.
    EXPECT_EQ(f.codec.EncodeDatagram(1, 2, payload, kPeer, {}), Cat({0xFF, 0x83, 0, 1, 0, 2}, payload));
}

TEST(P2PFraming, TheFirstSixteenBroadcastsReachTheObserverWhole) {
    Fixture f;
    const Endpoint sender = Endpoint::IPv4("10.0.0.9", 4000);
    // Nibble 7 with the broadcast flag is rejected by Decode, yet the observer must still see it,
    // so observation does not depend on the frame being valid.
    const Bytes stream_broadcast{0xFF, 0xC7, 0x00, 0x05};
    EXPECT_EQ(f.codec.Decode(stream_broadcast, sender).kind, Kind::Invalid);
    ASSERT_EQ(f.observed.size(), 1u);
    EXPECT_EQ(f.observed[0].first, stream_broadcast);
    EXPECT_TRUE(f.observed[0].second == sender);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(f.codec.Decode(Bytes{0xFF, 0xC3, 0x00, 0x05, static_cast<std::uint8_t>(i)}, sender).kind,
                  Kind::Datagram);
    }
    // One stream broadcast and 30 datagram broadcasts make 31 frames. All the datagrams still
    // decode after the observer has stopped being called.
    ASSERT_EQ(f.observed.size(), 16u);
    // Index 0 holds the stream broadcast, so index 15 holds the fifteenth datagram, the one with i
    // = 14. The header is included because the observer gets the whole frame, not the payload.
    EXPECT_EQ(f.observed[15].first, (Bytes{0xFF, 0xC3, 0x00, 0x05, 14}));
}

TEST(P2PKeyring, PeerKeysAreCountedPerKeyAndId) {
    Keyring ring;
    // The last field is the id that a release has to name together with the key.
    const KeyEntry first{KeyOf(1), htons(3658), 0x11, 5};
    ring.AddPeerKey(kPeer, first);
    // Same key and same id, so this raises the count to 2 and the new flags 0x22 are dropped.
    ring.AddPeerKey(kPeer, KeyEntry{KeyOf(1), 0, 0x22, 5});
    EXPECT_EQ(ring.FindPeerEntry(kPeer)->flags, 0x11); // the same key leaves the stored entry
    // A release must match both the key and the id. The wrong id here and the wrong key on the
    // next line leave the count at 2.
    EXPECT_FALSE(ring.ReleasePeerKey(kPeer, KeyOf(1), 6));
    EXPECT_FALSE(ring.ReleasePeerKey(kPeer, KeyOf(2), 5));
    // Two adds need two releases: the first brings the count to 1 and the key is still found, the
    // second removes it, and a third has nothing to release and returns false.
    EXPECT_TRUE(ring.ReleasePeerKey(kPeer, KeyOf(1), 5));
    EXPECT_TRUE(ring.Find(kPeer).has_value());
    EXPECT_TRUE(ring.ReleasePeerKey(kPeer, KeyOf(1), 5));
    EXPECT_FALSE(ring.Find(kPeer).has_value());
    EXPECT_FALSE(ring.ReleasePeerKey(kPeer, KeyOf(1), 5));

    // A different key replaces the entry and starts its count again at 1.
    for (int i = 0; i < 3; ++i) {
        ring.AddPeerKey(kPeer, first);
    }
    // The count stood at 3 for the old key. If it were carried over, the single release below
    // would leave the entry in place.
    ring.AddPeerKey(kPeer, KeyEntry{KeyOf(2), 0, 0, 7});
    EXPECT_EQ(ring.Find(kPeer), KeyOf(2));
    EXPECT_TRUE(ring.ReleasePeerKey(kPeer, KeyOf(2), 7));
    EXPECT_FALSE(ring.FindPeerEntry(kPeer).has_value());

    const Endpoint other = Endpoint::IPv4("10.0.0.8", 3658);
    ring.AddPeerKey(kPeer, first);
    ring.AddPeerKey(kPeer, first);
    ring.AddPeerKey(other, KeyEntry{KeyOf(3), 0, 0, 6});
    // Removes the entry whatever its count, here 2, and leaves the other peer's entry with id 6
    // alone.
    ring.RemoveKeysWithId(5);
    EXPECT_FALSE(ring.FindPeerEntry(kPeer).has_value());
    EXPECT_EQ(ring.Find(other), KeyOf(3));
    ring.RemovePeerKey(other);
    EXPECT_FALSE(ring.Find(other).has_value());
}

TEST(P2PKeyring, LookupPrefersThePeerKeyThenTheWildcardThenTheDefault) {
    Keyring ring;
    EXPECT_FALSE(ring.Find(kPeer).has_value());
    // The keys are installed from weakest to strongest, so each Find shows the newest one taking
    // over from the last.
    ring.SetDefaultKey(KeyOf(3));
    EXPECT_EQ(ring.Find(kPeer), KeyOf(3));
    ring.SetWildcardKey(KeyOf(2));
    EXPECT_EQ(ring.Find(kPeer), KeyOf(2));
    ring.SetPeerKey(kPeer, KeyOf(1));
    EXPECT_EQ(ring.Find(kPeer), KeyOf(1));
    EXPECT_EQ(ring.Find(Endpoint::IPv4("10.0.0.7", 3659)), KeyOf(2)); // the port is part of the peer
    // Clearing the wildcard uncovers the default key again, which had stayed stored beneath it.
    ring.SetWildcardKey(std::nullopt);
    EXPECT_EQ(ring.Find(Endpoint::IPv4("10.0.0.8", 3658)), KeyOf(3));
    EXPECT_EQ(ring.GetDefaultKey(), KeyOf(3));
    EXPECT_FALSE(ring.GetWildcardKey().has_value());
    EXPECT_FALSE(ring.GetCommunicationId().has_value());
    ring.SetCommunicationId(kId);
    EXPECT_EQ(ring.GetCommunicationId(), kId);
}

TEST(P2PFraming, StreamPseudoHeaderHoldsTheLocalAddressTowardsThePeerAndAtMost256Peers) {
    Fixture f;
    const PseudoHeader h = f.codec.StreamPseudoHeader(Endpoint::IPv4("127.0.0.1", 3658));
    EXPECT_EQ(h.family, AF_INET);
    // An IPv4 address takes the first four of the sixteen bytes and the rest stay zero.
    const std::array<std::uint8_t, 16> loopback{127, 0, 0, 1};
    EXPECT_EQ(h.local, loopback);
    EXPECT_EQ(h.remote, loopback);

    // A peer no socket can reach keeps a zero local address.
    const PseudoHeader none = f.codec.StreamPseudoHeader(Endpoint{});
    EXPECT_EQ(none.local, (std::array<std::uint8_t, 16>{}));

    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(3658);
    six.sin6_addr = in6addr_loopback;
    const PseudoHeader h6 =
        f.codec.StreamPseudoHeader(Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&six), sizeof(six)));
    EXPECT_EQ(h6.family, AF_INET6);
    EXPECT_EQ(0, std::memcmp(h6.remote.data(), &in6addr_loopback, 16));
    // The local address is ::1 where the host has IPv6 loopback, zero where it has none.
    const bool zero = h6.local == std::array<std::uint8_t, 16>{};
    EXPECT_TRUE(std::memcmp(h6.local.data(), &in6addr_loopback, 16) == 0 || zero);

    Fixture g;
    for (int i = 0; i < 256; ++i) {
        // Only the port changes, from 1000 to 1255, so 256 entries for one address also show that
        // the port is part of the cache key.
        g.codec.StreamPseudoHeader(Endpoint::IPv4("127.0.0.1", static_cast<std::uint16_t>(1000 + i)));
    }
    g.codec.StreamPseudoHeader(Endpoint::IPv4("127.0.0.1", 1000)); // cached: no growth
    EXPECT_EQ(g.codec.PseudoCacheSize(), 256u);
    // Port 2000 is the 257th peer. The full cache is emptied before this entry goes in, so the
    // size drops to 1 while the answer is still right.
    EXPECT_EQ(g.codec.StreamPseudoHeader(Endpoint::IPv4("127.0.0.1", 2000)).local, loopback);
    EXPECT_EQ(g.codec.PseudoCacheSize(), 1u);
}

// Guest threads install and drop keys while the receive thread decodes and a sender encodes: the
// keyring's lock keeps every lookup whole (run under the thread sanitizer too).
TEST(P2PKeyring, KeysChangeWhileFramesAreEncodedAndDecoded) {
    Fixture f;
    f.keyring->SetCommunicationId(kId);
    // Set before the thread starts, because the installer clears the wildcard on every even i and
    // the encoder then has only this key to use.
    f.keyring->SetDefaultKey(KeyOf(9));
    const Bytes payload(64, 0x33);
    std::atomic<bool> stop{false};
    std::thread installer([&] {
        for (int i = 0; i < 2000; ++i) {
            // The key cycles through seeds 0, 1 and 2. Each add is followed by its own release on
            // the same thread, so the peer's entry comes and goes and none is left at the end.
            const KeyEntry entry{KeyOf(static_cast<std::uint8_t>(i % 3)), 0, 0, 1};
            f.keyring->AddPeerKey(kPeer, entry);
            f.keyring->SetWildcardKey(i % 2 ? std::optional<P2PKey>(KeyOf(7)) : std::nullopt);
            f.keyring->ReleasePeerKey(kPeer, entry.key, 1);
        }
        stop = true;
    });
    int decoded = 0;
    // The body runs before stop is tested, so at least one frame is encoded even if the installer
    // finishes first.
    do {
        // A key always applies (wildcard or default), so protection never refuses.
        const Bytes frame = f.codec.EncodeDatagram(1, 2, payload, Endpoint::IPv4("10.9.9.9", 1), {true, true});
        ASSERT_FALSE(frame.empty());
        // The peer's key may change between encoding and decoding, so either outcome is right here.
        (void)f.codec.Decode(frame, kPeer);
        ++decoded;
    } while (!stop);
    // Joined before the keyring is checked, so that the installer's last release has surely been
    // made.
    installer.join();
    EXPECT_GT(decoded, 0);
    EXPECT_FALSE(f.keyring->FindPeerEntry(kPeer).has_value());
}

} // namespace p2p_framing_test
