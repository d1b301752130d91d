// Any datagram of any length through the recognition and every decoder: a decoder answers exactly
// when recognition names its kind, and what it reads encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/libraries/np/np_signaling/np_signaling_packets.h"

namespace {

using namespace Libraries::Np::NpSignaling;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

template <std::size_t N>
bool Same(const std::array<u8, N>& encoded, std::span<const u8> data) {
    return data.size() == N && std::memcmp(encoded.data(), data.data(), N) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::span<const u8> data(bytes, size);
    const SignalingPacketKind kind = RecognizeSignalingPacket(data);
    const auto handshake = DecodeHandshake(data);
    const auto control = DecodeControl(data);
    const auto ping = DecodeEchoPing(data);
    const auto pong = DecodeEchoPong(data);
    const auto echo = DecodeStunEcho(data);
    const auto stun_ping = DecodeStunPing(data);
    Check(handshake.has_value() == (kind == SignalingPacketKind::Handshake));
    Check(control.has_value() == (kind == SignalingPacketKind::Control));
    Check(ping.has_value() == (kind == SignalingPacketKind::EchoPing));
    Check(pong.has_value() == (kind == SignalingPacketKind::EchoPong));
    Check(echo.has_value() == (kind == SignalingPacketKind::StunEcho));
    if (control) {
        Check(Same(EncodeControl(*control), data));
    }
    if (ping) {
        Check(Same(EncodeEchoPing(*ping), data));
    }
    if (pong) {
        Check(Same(EncodeEchoPong(*pong), data));
    }
    if (echo) {
        Check(Same(EncodeStunEcho(*echo), data));
    }
    if (stun_ping) {
        Check(Same(EncodeStunPing(*stun_ping), data));
    }
    if (handshake) {
        // The two reserved bytes are written as zero whatever arrived.
        auto encoded = EncodeHandshake(*handshake);
        encoded[52] = data[52];
        encoded[53] = data[53];
        Check(Same(encoded, data));
    }
    return 0;
}
