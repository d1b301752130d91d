/*
 * Converts between request fields and the byte layout on the wire, where every integer is
 * little-endian whatever the host's order. A header holds the type at byte 0, the command at 1,
 * the total size at 3 and the packet id at 7. Variable-length data travels as a 32-bit length
 * followed by that many bytes, which the payload makers write and ExtractBlob reads back. No state
 * is kept between calls.
 */
#include "pelonet/pelonet_framing.h"

#include <google/protobuf/message_lite.h>

namespace PeloNet {

// The Put functions overwrite in place and never grow the vector, so it must already reach past
// the last byte written.
void PutLE16(std::vector<u8>& out, std::size_t offset, u16 value) {
    for (std::size_t i = 0; i < 2; ++i) {
        out[offset + i] = static_cast<u8>(value >> (8 * i));
    }
}

void PutLE32(std::vector<u8>& out, std::size_t offset, u32 value) {
    for (std::size_t i = 0; i < 4; ++i) {
        out[offset + i] = static_cast<u8>(value >> (8 * i));
    }
}

void PutLE64(std::vector<u8>& out, std::size_t offset, u64 value) {
    for (std::size_t i = 0; i < 8; ++i) {
        out[offset + i] = static_cast<u8>(value >> (8 * i));
    }
}

u16 GetLE16(const u8* bytes) {
    return static_cast<u16>(bytes[0] | (bytes[1] << 8));
}

u32 GetLE32(const u8* bytes) {
    u32 value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

u64 GetLE64(const u8* bytes) {
    u64 value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Reads 15 bytes without a bounds check and passes the type and size on as received.
FrameHeader DecodeHeader(const u8* bytes) {
    return FrameHeader{
        .type = static_cast<PacketType>(bytes[0]),
        .command = GetLE16(bytes + 1),
        .total_size = GetLE32(bytes + 3),
        .packet_id = GetLE64(bytes + 7),
    };
}

std::vector<u8> BuildPacket(CommandType command, u64 packet_id, std::span<const u8> payload) {
    std::vector<u8> frame(PELO_HEADER_SIZE + payload.size());
    frame[0] = static_cast<u8>(PacketType::Request);
    PutLE16(frame, 1, static_cast<u16>(command));
    // The size field counts the header as well as the payload.
    PutLE32(frame, 3, static_cast<u32>(payload.size() + PELO_HEADER_SIZE));
    PutLE64(frame, 7, packet_id);
    std::copy(payload.begin(), payload.end(), frame.begin() + PELO_HEADER_SIZE);
    return frame;
}

std::string ExtractBlob(std::span<const u8> payload, s32 pos) {
    // The sign is tested first because a negative position would become huge in the cast. Passing
    // also guarantees that start is at most the payload size, so the subtraction below cannot
    // wrap.
    if (pos < 0 || payload.size() < static_cast<std::size_t>(pos) + 4) {
        return {};
    }
    const std::size_t start = static_cast<std::size_t>(pos) + 4;
    const u32 length = GetLE32(payload.data() + pos);
    // Compared in 64 bits: no announced length can wrap past the end.
    if (payload.size() - start < length) {
        // With 10 bytes and pos 2, start is 6: a length of 4 fits, 5 gives an empty string, just
        // as a zero length does.
        return {};
    }
    return std::string(reinterpret_cast<const char*>(payload.data() + start), length);
}

std::vector<u8> MakeProtoPayload(const google::protobuf::MessageLite& message) {
    return MakeComIdPayload({}, message.SerializeAsString());
}

// The id has no length or terminator of its own, so a reader must know its size: a 3-byte id puts
// the length at 3 and the message at 7.
std::vector<u8> MakeComIdPayload(std::string_view communication_id, std::string_view serialized) {
    std::vector<u8> out(communication_id.size() + 4 + serialized.size());
    std::copy(communication_id.begin(), communication_id.end(), out.begin());
    PutLE32(out, communication_id.size(), static_cast<u32>(serialized.size()));
    std::copy(serialized.begin(), serialized.end(), out.begin() + communication_id.size() + 4);
    return out;
}

} // namespace PeloNet
