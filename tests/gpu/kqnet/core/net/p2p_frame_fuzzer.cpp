// Arbitrary datagrams through the frame decoder, with and without a communication id and a key for
// the sender. Whatever decodes re-encodes (plain, or with the sender's key) to a frame that decodes
// to the same kind, ports and payload.
#include <cstddef>
#include <cstdint>

#include "core/net/p2p_framing.h"

using namespace Core::Net::P2P;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static const Endpoint sender = Endpoint::IPv4("10.1.2.3", 3658);
    auto keyring = std::make_shared<Keyring>();
    if (data[0] & 1) {
        keyring->SetCommunicationId(CommunicationId{0xFF, 0x83, 0x00, 0x01});
    }
    if (data[0] & 2) {
        P2PKey key;
        key.value.fill(data[0]);
        keyring->SetPeerKey(sender, key);
    }
    FramingCodec codec(keyring, [](std::span<const std::uint8_t> frame, const Endpoint&) {
        if (frame.size() < 2) {
            __builtin_trap();
        }
    });
    const Codec::Decoded d = codec.Decode({data + 1, size - 1}, sender);
    if (d.kind == Codec::Kind::Invalid) {
        if (!d.payload.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    const Protection protection{(d.mode & 1) != 0, (d.mode & 2) != 0};
    std::vector<std::uint8_t> again;
    switch (d.kind) {
    case Codec::Kind::Stream:
        again = codec.EncodeStream(d.payload, sender, protection);
        break;
    case Codec::Kind::Datagram:
        again = codec.EncodeDatagram(d.src_vport, d.dst_vport, d.payload, sender, protection);
        break;
    default:
        if (d.mode != 0) {
            return 0; // protected signalling is accepted but never sent
        }
        again = codec.EncodeSignaling(d.payload, sender);
        break;
    }
    const Codec::Decoded r = codec.Decode(again, sender);
    if (r.kind != d.kind || r.payload != d.payload || r.dst_vport != d.dst_vport ||
        (d.kind != Codec::Kind::Signaling && r.src_vport != d.src_vport)) {
        __builtin_trap();
    }
    return 0;
}
