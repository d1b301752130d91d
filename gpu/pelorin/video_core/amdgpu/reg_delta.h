// Walking a graphics command buffer's packets ahead of the command processor, and the register
// blocks a buffer changes. Pure functions over caller memory; any thread.
#pragma once

#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu {

/// The register blocks a command buffer changes, with their final contents.
struct RegDelta {
    bool reset = false;      // the buffer resets the register file to its defaults first
    std::vector<u16> blocks; // ascending
    std::vector<u32> words;  // 32 per listed block

    /// Rebuilds the delta from the blocks `dirty` marks, with their current words in `regs`.
    void Capture(const Regs& regs, const RegDirty& dirty);
    /// Resets `regs` when the delta does, then copies each block in.
    void Apply(Regs& regs) const;
};

/// DRAW_INDEX_2, DRAW_INDEX_AUTO and DRAW_INDEX_OFFSET_2.
constexpr bool IsDrawPacketOpcode(u32 opcode) {
    return opcode == 0x27 || opcode == 0x2D || opcode == 0x35;
}

/// Calls `on_packet` with every whole type-3 packet of `commands`, in order, skipping type-2
/// fillers. Stops at a packet that runs past the end and at a type-0 or type-1 header: nothing
/// outside `commands` is read.
template <typename OnPacket>
void ForEachPacket(std::span<const u32> commands, OnPacket&& on_packet) {
    size_t at = 0;
    while (at < commands.size()) {
        const u32 header = commands[at];
        const u32 type = header >> 30;
        if (type == 2) {
            ++at;
            continue;
        }
        if (type != 3) {
            return;
        }
        const size_t words = size_t{(header >> 16) & 0x3FFF} + 2;
        if (words > commands.size() - at) {
            return;
        }
        on_packet(commands.subspan(at, words));
        at += words;
    }
}

/// The direct draw packets of a command buffer, walked as `ForEachPacket` does.
u32 CountDrawPackets(std::span<const u32> commands);

/// Applies every packet's register side effects to `regs` and `checksum`, marking changed blocks
/// in `dirty`, as the command processor would for the buffer.
void ScanRegisterPackets(std::span<const u32> commands, Regs& regs, u64& checksum, RegDirty& dirty);

} // namespace AmdGpu
