// How the graphics command processor takes a command buffer apart: type-2 fillers, type-3
// packets, and the malformed headers that end the buffer, with the lines it reports them in.
#pragma once

#include <span>
#include <string>

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

struct PacketFrame {
    enum class Kind : u8 {
        Filler, ///< a type-2 dword, skipped
        Packet, ///< a whole type-3 packet of `words` dwords
        BadType, ///< a type-0 or type-1 header
        BadCount, ///< count 0x3FFF, which would wrap to no payload
        TooLong, ///< a packet of `words` dwords longer than the rest of the buffer
    };
    Kind kind;
    u32 words;
};

/// The frame the dwords at the start of `dcb` (at least one) make.
[[gnu::always_inline]] inline PacketFrame FramePacket(std::span<const u32> dcb) {
    const PM4Header header{dcb[0]};
    if (header.type == 2) {
        return {PacketFrame::Kind::Filler, 1};
    }
    if (header.type != 3) {
        return {PacketFrame::Kind::BadType, 0};
    }
    const PM4Type3Header t3{dcb[0]};
    if (t3.count == PM4Type3Header::CountMask) {
        return {PacketFrame::Kind::BadCount, 0};
    }
    const u32 words = t3.NumWords();
    return {words > dcb.size() ? PacketFrame::Kind::TooLong : PacketFrame::Kind::Packet, words};
}

/// The line for a frame that ends the buffer: `dcb` is the buffer from the frame on, starting
/// `byte_offset` bytes into the buffer.
inline std::string FrameError(PacketFrame frame, std::span<const u32> dcb, u64 byte_offset) {
    switch (frame.kind) {
    case PacketFrame::Kind::BadType:
        return fmt::format("PM4 header {:#010x} (type {}) at +{:#x}: rest of the buffer dropped", dcb[0],
                           PM4Header{dcb[0]}.type.Value(), byte_offset);
    case PacketFrame::Kind::BadCount:
        return fmt::format("PM4 packet {:#010x} at +{:#x} has count 0x3FFF: rest of the buffer dropped", dcb[0],
                           byte_offset);
    case PacketFrame::Kind::TooLong:
        return fmt::format(": packet length exceeds remaining submission size. Packet dword count={}, remaining "
                           "submission dwords={}",
                           frame.words, dcb.size());
    default:
        return {};
    }
}

} // namespace AmdGpu
