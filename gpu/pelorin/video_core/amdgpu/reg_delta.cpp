/*
 * Carries a command buffer's register changes from one register file to another and counts its
 * draws. ScanRegisterPackets marks the changed blocks, Capture copies them out, and Apply writes
 * them into a register file. Both packet walks go through ForEachPacket and so stop at the same
 * place.
 */
#include "video_core/amdgpu/reg_delta.h"

#include <algorithm>

#include "video_core/amdgpu/register_packets.h"

namespace AmdGpu {

void RegDelta::Capture(const Regs& regs, const RegDirty& dirty) {
    reset = dirty.reset;
    blocks.clear();
    words.clear();
    for (u32 block = 0; block < RegDirty::NumBlocks; ++block) {
        if (dirty.blocks.test(block)) {
            blocks.push_back(static_cast<u16>(block));
            const u32* from = regs.reg_array.data() + block * RegDirty::BlockWords;
            words.insert(words.end(), from, from + RegDirty::BlockWords);
        }
    }
}

void RegDelta::Apply(Regs& regs) const {
    // Defaults go in first, since SetDefaults overwrites the whole register file and would erase
    // the copied blocks.
    if (reset) {
        regs.SetDefaults();
    }
    // Stops at the first block whose words are incomplete: with three blocks and 70 words, two are
    // copied.
    for (size_t i = 0; i < blocks.size() && (i + 1) * RegDirty::BlockWords <= words.size(); ++i) {
        if (blocks[i] >= RegDirty::NumBlocks) {
            continue;
        }
        std::copy_n(words.data() + i * RegDirty::BlockWords, RegDirty::BlockWords,
                    regs.reg_array.data() + u32{blocks[i]} * RegDirty::BlockWords);
    }
}

u32 CountDrawPackets(std::span<const u32> commands) {
    u32 draws = 0;
    ForEachPacket(commands, [&](std::span<const u32> packet) {
        draws += IsDrawPacketOpcode((packet[0] >> 8) & 0xFF) ? 1 : 0;
    });
    return draws;
}

void ScanRegisterPackets(std::span<const u32> commands, Regs& regs, u64& checksum, RegDirty& dirty) {
    ForEachPacket(commands,
                  [&](std::span<const u32> packet) { ApplyGraphicsRegisterPacket(regs, packet, checksum, &dirty); });
}

} // namespace AmdGpu
