/*
 * Applies the packets that are not plain register sets: state clears, index and instance setup,
 * direct draws and one flush event. ApplyGraphicsRegisterPacket comes here when ApplyRegisterSet
 * has not taken a packet. A handled case writes its registers, marks their blocks if `dirty` is
 * given and breaks out of the switch to have the packet folded into the checksum; a case that
 * returns leaves the checksum alone.
 */
#include "video_core/amdgpu/register_packets.h"

#include <algorithm>

#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

namespace {

constexpr u32 RegIndexBase = 0xA1F9;
constexpr u32 RegMaxIndexSize = 0xA29E;
constexpr u32 RegDrawInitiator = 0xA1FC;
constexpr u32 RegNumIndices = 0xC24C;
constexpr u32 RegNumInstances = 0xC24D;
constexpr u32 RegIndexType = 0xA29F;
constexpr u32 RegStrmoutCntl = 0xC03F;
constexpr u32 StreamOutFlushEvent = 31;

} // namespace

void Detail::ApplyOtherRegisterPacket(Regs& regs, std::span<const u32> packet, u64& checksum, RegDirty* dirty) {
    if (packet.empty()) {
        return;
    }
    const PM4Type3Header header{packet[0]};
    if (header.count == PM4Type3Header::CountMask || packet.size() < header.NumWords()) {
        return;
    }
    // Dwords after the packet's own length must not reach the hash.
    packet = packet.first(header.NumWords());
    // A payload too short for its opcode reads as zeros, so the absent dwords still overwrite
    // their registers.
    const auto dword = [&](u32 k) { return k < packet.size() ? packet[k] : 0u; };
    auto& r = regs.reg_array;

    switch (header.opcode) {
    case PM4ItOpcode::ClearState:
        regs.SetDefaults();
        if (dirty) {
            dirty->MarkAll();
            dirty->reset = true;
        }
        break;
    // No register is written, yet the packet still counts towards the checksum.
    case PM4ItOpcode::IndexBufferSize:
        break;
    case PM4ItOpcode::IndexBase:
        r[RegIndexBase + 1] = dword(1);
        // Just the low byte is replaced; the other 24 bits of the register keep their value.
        r[RegIndexBase] = (r[RegIndexBase] & ~0xFFu) | (dword(2) & 0xFF);
        if (dirty) {
            // Both index base registers, 0xA1F9 and 0xA1FA, lie in the 32-word block from 0xA1E0,
            // so one mark covers them.
            dirty->Mark(RegIndexBase);
        }
        break;
    case PM4ItOpcode::DrawIndex2:
        r[RegMaxIndexSize] = dword(1);
        r[RegIndexBase + 1] = dword(2);
        r[RegIndexBase] = (r[RegIndexBase] & ~0xFFu) | (dword(3) & 0xFF);
        r[RegNumIndices] = dword(4);
        r[RegDrawInitiator] = dword(5);
        if (dirty) {
            // The initiator shares its block with the index base.
            dirty->Mark(RegIndexBase);
            dirty->Mark(RegMaxIndexSize);
            dirty->Mark(RegNumIndices);
        }
        break;
    case PM4ItOpcode::IndexType:
        r[RegIndexType] = dword(1);
        if (dirty) {
            dirty->Mark(RegIndexType);
        }
        break;
    case PM4ItOpcode::DrawIndexAuto:
        r[RegNumIndices] = dword(1);
        r[RegDrawInitiator] = dword(2);
        if (dirty) {
            dirty->Mark(RegDrawInitiator);
            dirty->Mark(RegNumIndices);
        }
        break;
    case PM4ItOpcode::NumInstances:
        r[RegNumInstances] = dword(1);
        if (dirty) {
            dirty->Mark(RegNumInstances);
        }
        break;
    case PM4ItOpcode::DrawIndexOffset2:
        // Dword 2 goes to no register here; it only changes the checksum.
        r[RegMaxIndexSize] = dword(1);
        r[RegNumIndices] = dword(3);
        r[RegDrawInitiator] = dword(4);
        if (dirty) {
            dirty->Mark(RegDrawInitiator);
            dirty->Mark(RegMaxIndexSize);
            dirty->Mark(RegNumIndices);
        }
        break;
    case PM4ItOpcode::EventWrite:
        if ((dword(1) & 0x3F) != StreamOutFlushEvent) {
            return; // other events touch no register and are not hashed
        }
        r[RegStrmoutCntl] |= 1;
        if (dirty) {
            dirty->Mark(RegStrmoutCntl);
        }
        break;
    default:
        return; // register sets take the inline path; nothing else is hashed
    }
    checksum = FoldRegisterHash(checksum, packet);
}

} // namespace AmdGpu
