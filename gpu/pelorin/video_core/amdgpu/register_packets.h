// The register side of type-3 packets: register writes, dirty blocks and the register-state hash.
#pragma once

#include <algorithm>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu {

/// One step of the register-state hash over one dword.
constexpr u64 FoldRegisterHash(u64 h, u32 w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

/// Folds every dword of `words` into `h`, in order.
inline u64 FoldRegisterHash(u64 h, std::span<const u32> words) {
    const u32* w = words.data();
    size_t n = words.size();
    for (; n >= 4; n -= 4, w += 4) {
        h = FoldRegisterHash(FoldRegisterHash(FoldRegisterHash(FoldRegisterHash(h, w[0]), w[1]), w[2]), w[3]);
    }
    for (; n != 0; --n, ++w) {
        h = FoldRegisterHash(h, *w);
    }
    return h;
}

namespace Detail {
/// Every packet but the plain register sets.
void ApplyOtherRegisterPacket(Regs& regs, std::span<const u32> packet, u64& checksum, RegDirty* dirty);
} // namespace Detail

/// The plain register sets (SET_CONTEXT_REG, SET_SH_REG, SET_CONFIG_REG, SET_UCONFIG_REG), most of a
/// stream: applies `packet`, one whole packet of at least two dwords, to `regs`, folds it into
/// `checksum` and marks changed blocks in `dirty` (may be null); false, with nothing done, for any
/// other packet. Always inline, so that an interpreter loop can keep its running hash in a register.
/// Register writes that would run past the register file are clipped at its end; SET_SH_REG into
/// the compute block writes nothing here.
[[gnu::always_inline]] inline bool ApplyRegisterSet(Regs& regs, std::span<const u32> packet, u64& checksum,
                                                    RegDirty* dirty) {
    const u32 opcode = (packet[0] >> 8) & 0xFF;
    const u32 offset = packet[1] & 0xFFFF;
    u32 base = 0;
    switch (static_cast<PM4ItOpcode>(opcode)) {
    case PM4ItOpcode::SetContextReg:
        base = ContextRegWordOffset;
        break;
    case PM4ItOpcode::SetShReg:
        base = offset >= ComputeShRegBegin && offset <= ComputeShRegEnd ? NumRegs : ShRegWordOffset;
        break;
    case PM4ItOpcode::SetConfigReg:
        base = ConfigRegWordOffset;
        break;
    case PM4ItOpcode::SetUconfigReg:
        base = UconfigRegWordOffset;
        break;
    default:
        return false;
    }
    const u32 words = static_cast<u32>(packet.size());
    const u32 start = base + offset; // at least NumRegs for the compute block: nothing written
    if (words > 2 && start < NumRegs) {
        const u32 count = std::min(words - 2, NumRegs - start);
        std::copy_n(packet.begin() + 2, count, regs.reg_array.begin() + start);
        if (dirty) {
            dirty->MarkRange(start, start + count - 1);
        }
    }
    checksum = FoldRegisterHash(checksum, packet);
    return true;
}

/// Applies one type-3 packet's register side effects to `regs`, folds the packet into `checksum`
/// when it is register-relevant, and marks changed blocks in `dirty` (may be null).
///
/// `packet` is the header and as much of the payload as the stream holds. A packet that is
/// malformed (count 0x3FFF, which would wrap to no payload) or longer than `packet` has no
/// effect and is not hashed.
inline void ApplyGraphicsRegisterPacket(Regs& regs, std::span<const u32> packet, u64& checksum, RegDirty* dirty) {
    if (packet.size() >= 2) {
        const u32 words = (((packet[0] >> 16) + 1) & PM4Type3Header::CountMask) + 1;
        if (words >= 2 && packet.size() >= words && ApplyRegisterSet(regs, packet.first(words), checksum, dirty)) {
            return;
        }
    }
    Detail::ApplyOtherRegisterPacket(regs, packet, checksum, dirty);
}

} // namespace AmdGpu
