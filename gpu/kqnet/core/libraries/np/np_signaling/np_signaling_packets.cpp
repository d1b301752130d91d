/*
 * Converts signaling and STUN packets between structs and fixed-size datagrams. Encoders append
 * fields through `Writer`; decoders check size and leading bytes, then take the fields in the same
 * order through `Reader`. Neither helper checks bounds, so the field widths must fit the packet's
 * `kSize`, and a change to an encoder needs the same change in its decoder. Integers are written
 * low byte first, except addresses and ports, which are copied as they lie in memory.
 * `RecognizeSignalingPacket` is the shared gate for every decoder but the STUN ping's.
 */
#include "core/libraries/np/np_signaling/np_signaling_packets.h"

#include <algorithm>
#include <cstring>

namespace Libraries::Np::NpSignaling {

namespace {

// Writes fields in order into a fixed-size packet.
template <std::size_t N>
class Writer {
public:
    // Zeroed at the start, so bytes that no field reaches go out as zero rather than as stack
    // contents.
    std::array<u8, N> bytes{};

    // Shifting makes the layout independent of the host's byte order: a u32 of 0x11223344 is
    // written as 44 33 22 11.
    template <typename T>
    void Le(T value) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes[pos++] = static_cast<u8>(static_cast<u64>(value) >> (8 * i));
        }
    }
    // Network-order values travel exactly as they are held in memory.
    template <typename T>
    void Raw(T value) {
        std::memcpy(bytes.data() + pos, &value, sizeof(T));
        pos += sizeof(T);
    }
    // Copies the full width of the id, padding included, so the fields after it keep fixed
    // offsets.
    void Id(const PacketOnlineId& id) {
        std::memcpy(bytes.data() + pos, id.data(), id.size());
        pos += id.size();
    }
    // The type byte follows the magic at index 4, where `RecognizeSignalingPacket` looks for it.
    void Header(SignalingPacketType type) {
        for (const u8 b : kSignalingMagic) {
            bytes[pos++] = b;
        }
        Le(static_cast<u8>(type));
    }

private:
    std::size_t pos = 0;
};

// Reads fields in order from a datagram whose length the caller checked.
class Reader {
public:
    // `start` skips what the caller has already checked: the header, a single command byte, or
    // nothing.
    explicit Reader(std::span<const u8> data, std::size_t start) : m_data(data), m_pos(start) {}

    template <typename T>
    T Le() {
        u64 value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value |= static_cast<u64>(m_data[m_pos++]) << (8 * i);
        }
        return static_cast<T>(value);
    }
    // Copied with memcpy because packet fields need not be aligned for their type.
    template <typename T>
    T Raw() {
        T value;
        std::memcpy(&value, m_data.data() + m_pos, sizeof(T));
        m_pos += sizeof(T);
        return value;
    }
    PacketOnlineId Id() {
        PacketOnlineId id;
        std::memcpy(id.data(), m_data.data() + m_pos, id.size());
        m_pos += id.size();
        return id;
    }

private:
    // A view of the caller's datagram, which must outlive the reader; decoded packets hold copies.
    std::span<const u8> m_data;
    std::size_t m_pos;
};

constexpr std::size_t kHeaderSize = 5;

bool HasMagic(std::span<const u8> datagram) {
    // The size test comes first, so a short datagram is rejected before the comparison or a later
    // look at the type byte could read past its end.
    return datagram.size() >= kHeaderSize && std::equal(kSignalingMagic.begin(), kSignalingMagic.end(), datagram.begin());
}

// Ping and pong share one body and differ only in the type byte.
std::array<u8, SignalingEcho::kSize> EncodeEcho(SignalingPacketType type, const SignalingEcho& packet) {
    Writer<SignalingEcho::kSize> w;
    w.Header(type);
    w.Le(packet.conn_id);
    w.Le(packet.ts_us);
    return w.bytes;
}

std::optional<SignalingEcho> DecodeEcho(SignalingPacketKind kind, std::span<const u8> datagram) {
    // The expected kind is compared because both echo kinds have the same size and layout; without
    // it a pong would decode as a ping.
    if (RecognizeSignalingPacket(datagram) != kind) {
        return std::nullopt;
    }
    Reader r(datagram, kHeaderSize);
    SignalingEcho packet;
    // After the 5 header bytes come 4 bytes of connection id and 8 of timestamp, so this reads up
    // to byte 16.
    packet.conn_id = r.Le<u32>();
    packet.ts_us = r.Le<u64>();
    return packet;
}

} // namespace

// Shorter text is padded with zeros and longer text is cut. An id that fills the array has no
// terminating zero, so it must not be used as a C string.
PacketOnlineId MakePacketOnlineId(std::string_view text) {
    PacketOnlineId id{};
    std::memcpy(id.data(), text.data(), std::min(text.size(), id.size()));
    return id;
}

// Stops at the first zero, or takes the whole array when there is none.
std::string PacketOnlineIdText(const PacketOnlineId& id) {
    const auto end = std::find(id.begin(), id.end(), '\0');
    return std::string(id.begin(), end);
}

std::array<u8, SignalingHandshake::kSize> EncodeHandshake(const SignalingHandshake& packet) {
    Writer<SignalingHandshake::kSize> w;
    w.Header(SignalingPacketType::Handshake);
    w.Le(static_cast<u8>(packet.kind));
    w.Id(packet.online_id_from);
    w.Id(packet.online_id_to);
    w.Le(packet.from_conn_id);
    w.Le(packet.to_conn_id);
    w.Raw(packet.mapped_addr);
    w.Raw(packet.mapped_port);
    // Two zero bytes between the port and the nonce; the decoder reads past them, so dropping them
    // would shift the nonce.
    w.Le(u16{0});
    w.Le(packet.nonce);
    return w.bytes;
}

// Begins like a handshake but carries only the sender's connection id, and ends with a reason in
// place of the nonce.
std::array<u8, SignalingControl::kSize> EncodeControl(const SignalingControl& packet) {
    Writer<SignalingControl::kSize> w;
    w.Header(SignalingPacketType::Control);
    w.Le(static_cast<u8>(packet.kind));
    w.Id(packet.online_id_from);
    w.Id(packet.online_id_to);
    w.Le(packet.from_conn_id);
    w.Raw(packet.mapped_addr);
    w.Raw(packet.mapped_port);
    w.Le(static_cast<u16>(packet.reason));
    return w.bytes;
}

std::array<u8, SignalingEcho::kSize> EncodeEchoPing(const SignalingEcho& packet) {
    return EncodeEcho(SignalingPacketType::EchoPing, packet);
}

std::array<u8, SignalingEcho::kSize> EncodeEchoPong(const SignalingEcho& packet) {
    return EncodeEcho(SignalingPacketType::EchoPong, packet);
}

// Has no magic header: the command byte comes first and is what the decoder checks.
std::array<u8, StunPing::kSize> EncodeStunPing(const StunPing& packet) {
    Writer<StunPing::kSize> w;
    w.Le(StunPing::kCmd);
    w.Id(packet.online_id);
    w.Raw(packet.local_ip);
    return w.bytes;
}

std::array<u8, StunEcho::kSize> EncodeStunEcho(const StunEcho& packet) {
    Writer<StunEcho::kSize> w;
    w.Raw(packet.ext_ip);
    w.Raw(packet.ext_port);
    return w.bytes;
}

SignalingPacketKind RecognizeSignalingPacket(std::span<const u8> datagram) {
    // The STUN echo has no magic or type, so its length alone identifies it. This test must come
    // before the magic check, which would turn it away, and no other packet may be given the same
    // size.
    if (datagram.size() == StunEcho::kSize) {
        return SignalingPacketKind::StunEcho;
    }
    if (!HasMagic(datagram)) {
        return SignalingPacketKind::None;
    }
    struct Rule {
        SignalingPacketType type;
        std::size_t size;
        SignalingPacketKind kind;
    };
    // Each type is tied to one exact size, so a longer datagram is refused just like a truncated
    // one. The STUN ping has no rule here and is checked in its own decoder.
    static constexpr Rule kRules[] = {
        {SignalingPacketType::Control, SignalingControl::kSize, SignalingPacketKind::Control},
        {SignalingPacketType::EchoPing, SignalingEcho::kSize, SignalingPacketKind::EchoPing},
        {SignalingPacketType::EchoPong, SignalingEcho::kSize, SignalingPacketKind::EchoPong},
        {SignalingPacketType::Handshake, SignalingHandshake::kSize, SignalingPacketKind::Handshake},
    };
    for (const Rule& rule : kRules) {
        if (datagram[4] == static_cast<u8>(rule.type) && datagram.size() == rule.size) {
            return rule.kind;
        }
    }
    return SignalingPacketKind::None;
}

std::optional<SignalingHandshake> DecodeHandshake(std::span<const u8> datagram) {
    if (RecognizeSignalingPacket(datagram) != SignalingPacketKind::Handshake) {
        return std::nullopt;
    }
    Reader r(datagram, kHeaderSize);
    SignalingHandshake packet;
    // The byte is cast as received, so a caller may see a kind that has no enumerator.
    packet.kind = static_cast<HandshakeKind>(r.Le<u8>());
    packet.online_id_from = r.Id();
    packet.online_id_to = r.Id();
    packet.from_conn_id = r.Le<u32>();
    packet.to_conn_id = r.Le<u32>();
    packet.mapped_addr = r.Raw<u32>();
    packet.mapped_port = r.Raw<u16>();
    // Read and discarded to move past the two filler bytes before the nonce.
    r.Le<u16>();
    packet.nonce = r.Le<u64>();
    return packet;
}

std::optional<SignalingControl> DecodeControl(std::span<const u8> datagram) {
    if (RecognizeSignalingPacket(datagram) != SignalingPacketKind::Control) {
        return std::nullopt;
    }
    Reader r(datagram, kHeaderSize);
    SignalingControl packet;
    packet.kind = static_cast<ControlKind>(r.Le<u8>());
    packet.online_id_from = r.Id();
    packet.online_id_to = r.Id();
    packet.from_conn_id = r.Le<u32>();
    packet.mapped_addr = r.Raw<u32>();
    packet.mapped_port = r.Raw<u16>();
    packet.reason = static_cast<ControlReason>(r.Le<u16>());
    return packet;
}

std::optional<SignalingEcho> DecodeEchoPing(std::span<const u8> datagram) {
    return DecodeEcho(SignalingPacketKind::EchoPing, datagram);
}

std::optional<SignalingEcho> DecodeEchoPong(std::span<const u8> datagram) {
    return DecodeEcho(SignalingPacketKind::EchoPong, datagram);
}

std::optional<StunPing> DecodeStunPing(std::span<const u8> datagram) {
    // The size is tested before the first byte is read, so an empty datagram is turned away
    // without touching its data.
    if (datagram.size() != StunPing::kSize || datagram[0] != StunPing::kCmd) {
        return std::nullopt;
    }
    Reader r(datagram, 1);
    StunPing packet;
    packet.online_id = r.Id();
    packet.local_ip = r.Raw<u32>();
    return packet;
}

std::optional<StunEcho> DecodeStunEcho(std::span<const u8> datagram) {
    if (RecognizeSignalingPacket(datagram) != SignalingPacketKind::StunEcho) {
        return std::nullopt;
    }
    // Starts at 0 because there is no header: 4 bytes of address, then 2 of port.
    Reader r(datagram, 0);
    StunEcho packet;
    packet.ext_ip = r.Raw<u32>();
    packet.ext_port = r.Raw<u16>();
    return packet;
}

} // namespace Libraries::Np::NpSignaling
