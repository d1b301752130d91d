// The six UDP payloads peers and the matchmaking server's address discovery exchange, byte for byte.
// Peer packets start with "PELO" and a type byte; counters, ids and timestamps are little-endian;
// addresses and ports are copied as they are held (network byte order); online ids are 16 bytes,
// NUL-padded, with no terminator at 16 characters.
//
// Pure functions on caller-owned buffers; any thread. Decoders accept any bytes and any length.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Libraries::Np::NpSignaling {

inline constexpr std::array<u8, 4> kSignalingMagic{'P', 'E', 'L', 'O'};

enum class SignalingPacketType : u8 { EchoPing = 5, EchoPong = 6, Handshake = 7, Control = 16, Matching2 = 33 };
enum class HandshakeKind : u8 { Offer = 1, Accept = 2, Check = 3, CheckAck = 4 };
enum class ControlKind : u8 { ActivationRequest = 1, ActivationAck = 2, Close = 3, Established = 4 };
enum class ControlReason : u16 { Terminate = 0, Deactivate = 1 };

/// An online id as it travels: up to 16 characters, NUL-padded.
using PacketOnlineId = std::array<char, 16>;
/// The first 16 characters of `text`, NUL-padded.
PacketOnlineId MakePacketOnlineId(std::string_view text);
/// The characters up to the first NUL (all 16 when there is none).
std::string PacketOnlineIdText(const PacketOnlineId& id);

struct SignalingHandshake {
    static constexpr std::size_t kSize = 62;
    HandshakeKind kind{};
    PacketOnlineId online_id_from{};
    PacketOnlineId online_id_to{};
    u32 from_conn_id = 0;
    u32 to_conn_id = 0;
    u32 mapped_addr = 0; // network byte order
    u16 mapped_port = 0; // network byte order
    u64 nonce = 0;
};

struct SignalingControl {
    static constexpr std::size_t kSize = 50;
    ControlKind kind{};
    PacketOnlineId online_id_from{};
    PacketOnlineId online_id_to{};
    u32 from_conn_id = 0;
    u32 mapped_addr = 0; // network byte order
    u16 mapped_port = 0; // network byte order
    ControlReason reason = ControlReason::Terminate;
};

/// An echo ping (type 5) or pong (type 6): the pong copies both fields from its ping.
struct SignalingEcho {
    static constexpr std::size_t kSize = 17;
    u32 conn_id = 0;
    u64 ts_us = 0;
};

struct StunPing {
    static constexpr std::size_t kSize = 21;
    static constexpr u8 kCmd = 1;
    PacketOnlineId online_id{};
    u32 local_ip = 0; // network byte order
};

struct StunEcho {
    static constexpr std::size_t kSize = 6;
    u32 ext_ip = 0;   // network byte order
    u16 ext_port = 0; // network byte order
};

std::array<u8, SignalingHandshake::kSize> EncodeHandshake(const SignalingHandshake& packet);
std::array<u8, SignalingControl::kSize> EncodeControl(const SignalingControl& packet);
std::array<u8, SignalingEcho::kSize> EncodeEchoPing(const SignalingEcho& packet);
std::array<u8, SignalingEcho::kSize> EncodeEchoPong(const SignalingEcho& packet);
std::array<u8, StunPing::kSize> EncodeStunPing(const StunPing& packet);
std::array<u8, StunEcho::kSize> EncodeStunEcho(const StunEcho& packet);

/// What a received datagram is, tested in this order: exactly 6 bytes is a StunEcho whatever the
/// bytes; then the magic, the type and that type's exact length; anything else is dropped (None).
enum class SignalingPacketKind { None, StunEcho, Control, EchoPing, EchoPong, Handshake };
SignalingPacketKind RecognizeSignalingPacket(std::span<const u8> datagram);

/// Each decoder answers only for a datagram `RecognizeSignalingPacket` gives its kind.
std::optional<SignalingHandshake> DecodeHandshake(std::span<const u8> datagram);
std::optional<SignalingControl> DecodeControl(std::span<const u8> datagram);
std::optional<SignalingEcho> DecodeEchoPing(std::span<const u8> datagram);
std::optional<SignalingEcho> DecodeEchoPong(std::span<const u8> datagram);
/// A StunPing has no magic and is read only by the server; this reads exactly 21 bytes with cmd 1.
std::optional<StunPing> DecodeStunPing(std::span<const u8> datagram);
std::optional<StunEcho> DecodeStunEcho(std::span<const u8> datagram);

} // namespace Libraries::Np::NpSignaling
