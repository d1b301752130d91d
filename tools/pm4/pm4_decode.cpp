// pm4_decode: prints a captured command buffer (little-endian dwords, as the guest submitted it to
// the graphics ring) packet by packet, as the command processor reads it: each type-3 packet's
// byte offset, opcode and size, the registers a register set writes (by the register file's
// names) and the payload of other packets. A malformed header ends the buffer as it ends it for
// the command processor, with the command processor's line.
//   pm4_decode FILE
// Exit status: 0 when the whole buffer was read, 1 when a malformed header ended it or the file
// cannot be read, 2 for a usage error.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/enum_names.h"
#include "register_names.h"
#include "video_core/amdgpu/packet_frame.h"
#include "video_core/amdgpu/register_packets.h"

template <>
struct Common::EnumRange<AmdGpu::PM4ItOpcode> {
    static constexpr int min = 0;
    static constexpr int max = 255;
};

namespace {

using AmdGpu::PacketFrame;
using AmdGpu::PM4ItOpcode;

std::string OpcodeName(PM4ItOpcode opcode) {
    const std::string_view name = Common::EnumName(opcode);
    return name.empty() ? fmt::format("opcode {:#04x}", static_cast<u32>(opcode))
                        : fmt::format("{} ({:#04x})", name, static_cast<u32>(opcode));
}

/// The lines of one type-3 packet starting `offset` bytes into the buffer.
void PrintPacket(std::span<const u32> packet, u64 offset) {
    const AmdGpu::PM4Type3Header header{packet[0]};
    const PM4ItOpcode opcode = header.opcode;
    std::string line = fmt::format("+{:#06x} {}, {} dwords", offset, OpcodeName(opcode), packet.size());
    const u32 base = AmdGpu::RegisterSetBase(opcode);
    if (base != 0 && packet.size() >= 2) {
        fmt::print("{}\n", line);
        const u32 first = base + (packet[1] & 0xFFFF);
        for (size_t i = 2; i < packet.size(); ++i) {
            const u32 reg = first + static_cast<u32>(i - 2);
            const std::string name = Pm4Tool::RegisterName(reg);
            fmt::print("    {:#06x}{}{} = {:#010x}\n", reg, name.empty() ? "" : " ", name, packet[i]);
        }
        return;
    }
    if (packet.size() > 1) {
        line += ":";
        for (const u32 word : packet.subspan(1)) {
            line += fmt::format(" {:#010x}", word);
        }
    }
    fmt::print("{}\n", line);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    std::ifstream file{argv[1], std::ios::binary};
    if (!file) {
        std::fprintf(stderr, "ERROR: cannot open %s\n", argv[1]);
        return 1;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>{file}, {}};
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    const std::span<const u32> stream{words};
    for (size_t pos = 0; pos < stream.size();) {
        const std::span<const u32> dcb = stream.subspan(pos);
        const PacketFrame frame = AmdGpu::FramePacket(dcb);
        const u64 offset = u64{pos} * 4;
        if (frame.kind == PacketFrame::Kind::Filler) {
            fmt::print("+{:#06x} type-2 filler\n", offset);
            ++pos;
            continue;
        }
        if (frame.kind != PacketFrame::Kind::Packet) {
            fmt::print("ERROR +{:#06x}: {}\n", offset, AmdGpu::FrameError(frame, dcb, offset));
            return 1;
        }
        PrintPacket(dcb.first(frame.words), offset);
        pos += frame.words;
    }
    return 0;
}
