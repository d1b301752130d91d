// Frames of the game server protocol: a 15-byte little-endian header {packet type u8, command u16,
// total size u32 (header included), packet id u64} and a payload whose form depends on the packet
// type and command. Pure functions: any thread may call them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "pelonet/pelonet_types.h"

namespace google::protobuf {
class MessageLite;
}

namespace PeloNet {

/// Write a value least significant byte first at `offset` of an already sized vector.
void PutLE16(std::vector<u8>& out, std::size_t offset, u16 value);
void PutLE32(std::vector<u8>& out, std::size_t offset, u32 value);
void PutLE64(std::vector<u8>& out, std::size_t offset, u64 value);
u16 GetLE16(const u8* bytes);
u32 GetLE32(const u8* bytes);
u64 GetLE64(const u8* bytes);

struct FrameHeader {
    PacketType type{};
    u16 command = 0;
    u32 total_size = 0;
    u64 packet_id = 0;
};

/// Reads the header fields from 15 bytes.
FrameHeader DecodeHeader(const u8* bytes);

/// A total size is acceptable when it covers the header and stays within PELO_MAX_PACKET_SIZE.
constexpr bool IsValidTotalSize(u32 total_size) {
    return total_size - PELO_HEADER_SIZE <= PELO_MAX_PACKET_SIZE - PELO_HEADER_SIZE;
}

/// A request frame: type Request, `command`, total size = payload + 15 (kept to 32 bits), `packet_id`.
std::vector<u8> BuildPacket(CommandType command, u64 packet_id, std::span<const u8> payload);

/// The length-prefixed bytes at `pos` of a payload (0 in a notification, 1 behind a reply's error
/// byte). Empty when the length word or the bytes it announces are not all there.
std::string ExtractBlob(std::span<const u8> payload, s32 pos);

/// Message-request form: the 32-bit serialised size, then the serialised message.
std::vector<u8> MakeProtoPayload(const google::protobuf::MessageLite& message);

/// Communication-id form: the id's characters (no length, no terminator), the 32-bit size, the bytes.
std::vector<u8> MakeComIdPayload(std::string_view communication_id, std::string_view serialized);

struct Frame {
    FrameHeader header;
    std::vector<u8> payload;
};

enum class FrameReadResult {
    Ok,
    HeaderIncomplete,
    CorruptSize,
    PayloadIncomplete,
};

/// Reads one frame through `read_exact(u8* dst, std::size_t n) -> bool`, which must deliver exactly
/// n bytes or fail. The payload is only allocated once the total size has been checked, so a
/// hostile header cannot make the reader reserve more than PELO_MAX_PACKET_SIZE.
template <typename ReadExact>
FrameReadResult ReadFrame(ReadExact&& read_exact, Frame& out) {
    u8 header[PELO_HEADER_SIZE];
    if (!read_exact(header, sizeof(header))) {
        return FrameReadResult::HeaderIncomplete;
    }
    out.header = DecodeHeader(header);
    if (!IsValidTotalSize(out.header.total_size)) {
        out.payload.clear();
        return FrameReadResult::CorruptSize;
    }
    out.payload.resize(out.header.total_size - PELO_HEADER_SIZE);
    if (!out.payload.empty() && !read_exact(out.payload.data(), out.payload.size())) {
        return FrameReadResult::PayloadIncomplete;
    }
    return FrameReadResult::Ok;
}

} // namespace PeloNet
