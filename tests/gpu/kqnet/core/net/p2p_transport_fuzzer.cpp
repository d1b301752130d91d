// Hostile datagrams into a live transport: one input is a run of datagrams from three senders (one
// with a key), each handled as if it came off the wire, against listeners, datagram bindings and
// the connections the input itself opens. The transport keeps its state across inputs, so
// sequences of segments reach deep into the stream state machine; it is rebuilt every 4096 inputs.
// Input: per datagram, a control byte (sender, frame kind, protection mode), a length byte, then
// that many body bytes. Replies go to closed loopback ports.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/net/p2p_peer_rule.h"
#include "core/net/p2p_transport.h"

using namespace Core::Net::P2P;
using Core::Net::Host::Error;

namespace {

struct World {
    std::shared_ptr<Keyring> keyring = std::make_shared<Keyring>();
    std::shared_ptr<Transport> transport;
    std::vector<std::shared_ptr<StreamSocket>> streams;
    std::vector<std::shared_ptr<DatagramSocket>> datagrams;
    Endpoint senders[3] = {Endpoint::IPv4("127.0.0.1", 9), Endpoint::IPv4("127.0.0.2", 9),
                           Endpoint::IPv4("127.0.0.3", 9)};

    World() {
        SetLoopbackPeers(true); // the senders' replies go out as to peers
        P2PKey key;
        key.value.fill(0x42);
        keyring->SetPeerKey(senders[1], key);
        TransportConfig config;
        config.classify_signaling = [](std::span<const std::uint8_t> p) -> std::uint64_t {
            return p.empty() ? 0 : p[0] % 4;
        };
        config.verify_stream_checksum = false;
        Error error;
        transport = Transport::Create(AF_INET, Endpoint::IPv4("127.0.0.1", 0),
                                      std::make_unique<FramingCodec>(keyring, nullptr), config, error);
        if (!transport) {
            __builtin_trap();
        }
        for (const std::uint16_t vport : {1, 2}) {
            auto listener = transport->CreateStream();
            listener->Bind(vport);
            listener->SetProtection({false, vport == 2});
            listener->Listen(2);
            streams.push_back(listener);
        }
        for (const std::uint16_t vport : {1, 2}) {
            auto d = transport->CreateDatagram();
            d->Bind(vport);
            d->SetProtection({vport == 2, vport == 2});
            datagrams.push_back(d);
        }
        auto connected = transport->CreateDatagram();
        connected->Bind(3);
        connected->SetPeer(senders[0], 7);
        datagrams.push_back(connected);
        auto outgoing = transport->CreateStream();
        outgoing->Bind(3);
        outgoing->Connect(senders[0], 7);
        streams.push_back(outgoing);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::unique_ptr<World> world;
    static int inputs = 0;
    if (!world || ++inputs % 4096 == 0) {
        world.reset();
        world = std::make_unique<World>();
    }
    World& w = *world;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t control = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        const std::span<const std::uint8_t> body(data + at + 2, length);
        at += 2 + length;
        // Low bits: raw bytes, or a datagram / stream frame header in front of the body.
        std::vector<std::uint8_t> frame;
        const std::uint8_t mode = (control >> 2) & 3;
        switch (control & 3) {
        case 0:
            frame.assign(body.begin(), body.end());
            break;
        case 1:
            frame = {0xFF, static_cast<std::uint8_t>(0x80 | (7 + mode))};
            frame.insert(frame.end(), body.begin(), body.end());
            break;
        default:
            frame = {0xFF, static_cast<std::uint8_t>(0x80 | (3 + mode))};
            frame.insert(frame.end(), body.begin(), body.end());
            break;
        }
        w.transport->InjectForTesting(frame, w.senders[(control >> 4) % 3]);
        // Now and then the guest side acts too.
        if (control >= 0xF8) {
            Error error;
            for (const auto& s : w.streams) {
                if (auto accepted = s->Accept(nullptr, nullptr, error)) {
                    std::uint8_t buffer[64];
                    accepted->Recv(buffer, control & 1);
                    accepted->Send(std::span<const std::uint8_t>(buffer, 16));
                    if (control & 2) {
                        accepted->Close();
                    } else {
                        w.streams.push_back(std::move(accepted));
                        break;
                    }
                }
            }
            for (const auto& d : w.datagrams) {
                std::uint8_t buffer[64];
                d->RecvFrom(buffer, control & 1, nullptr, nullptr);
            }
            if (w.streams.size() > 32) {
                w.streams.resize(3);
            }
        }
    }
    return 0;
}
