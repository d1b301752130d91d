// The register side of type-3 packets: register writes, dirty blocks and the register-state hash.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu {

inline constexpr u64 RegisterHashMultiplier = 0x9E3779B97F4A7C15ull;

/// One step of the register-state hash over one dword.
constexpr u64 FoldRegisterHash(u64 h, u32 w) {
    h = (h ^ w) * RegisterHashMultiplier;
    return h ^ (h >> 29);
}

namespace Detail {

// The hash over several dwords keeps its state as the product p, before the xorshift: one step is
// ((p ^ w) ^ (p >> 29)) * multiplier, so the dword's xor and the shift run side by side and the
// serial chain is shift, xor, multiply (5 cycles a dword instead of 6). The empty asm keeps the
// compiler from regrouping the three operands into one chain of xors. The result is the same hash.
[[gnu::always_inline]] inline u64 FoldProduct(u64 p, u32 w) {
    u64 x = p ^ w;
    asm("" : "+r"(x));
    return (x ^ (p >> 29)) * RegisterHashMultiplier;
}

[[gnu::always_inline]] inline u64 FoldProducts(u64 p, const u32* w, size_t n) {
    for (; n >= 4; n -= 4, w += 4) {
        p = FoldProduct(FoldProduct(FoldProduct(FoldProduct(p, w[0]), w[1]), w[2]), w[3]);
    }
    for (; n != 0; --n, ++w) {
        p = FoldProduct(p, *w);
    }
    return p;
}

/// Copies `n` dwords from `src` to `dst` and folds each into `p`, in order: one pass, each dword
/// loaded once, no call on the way (a memmove call cost more than the copy and spilled the hash).
[[gnu::always_inline]] inline u64 CopyFoldProducts(u64 p, const u32* src, u32* dst, u32 n) {
    for (; n >= 4; n -= 4, src += 4, dst += 4) {
        // One 16-byte copy beside four scalar loads for the hash: fewer operations than taking the
        // four dwords out of a vector register.
        std::memcpy(dst, src, 4 * sizeof(u32));
        p = FoldProducts(p, src, 4);
    }
    for (; n != 0; --n, ++src, ++dst) {
        const u32 a = *src;
        *dst = a;
        p = FoldProduct(p, a);
    }
    return p;
}

constexpr u64 FinishProduct(u64 p) {
    return p ^ (p >> 29);
}

} // namespace Detail

/// Folds every dword of `words` into `h`, in order.
inline u64 FoldRegisterHash(u64 h, std::span<const u32> words) {
    if (words.empty()) {
        return h;
    }
    const u64 p = (h ^ words[0]) * RegisterHashMultiplier;
    return Detail::FinishProduct(Detail::FoldProducts(p, words.data() + 1, words.size() - 1));
}

/// The register that offset 0 of a plain register set (SET_CONTEXT_REG, SET_SH_REG, SET_CONFIG_REG,
/// SET_UCONFIG_REG) names: a packet writes from this plus its offset on. 0 for other packets.
constexpr u32 RegisterSetBase(PM4ItOpcode opcode) {
    switch (opcode) {
    case PM4ItOpcode::SetContextReg:
        return ContextRegWordOffset;
    case PM4ItOpcode::SetShReg:
        return ShRegWordOffset;
    case PM4ItOpcode::SetConfigReg:
        return ConfigRegWordOffset;
    case PM4ItOpcode::SetUconfigReg:
        return UconfigRegWordOffset;
    default:
        return 0;
    }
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
    // One case per opcode, each base a constant: the dispatch stays a chain of compares.
    u32 base = 0;
    switch (static_cast<PM4ItOpcode>(opcode)) {
    case PM4ItOpcode::SetContextReg:
        base = RegisterSetBase(PM4ItOpcode::SetContextReg);
        break;
    case PM4ItOpcode::SetShReg:
        base = offset >= ComputeShRegBegin && offset <= ComputeShRegEnd ? NumRegs
                                                                        : RegisterSetBase(PM4ItOpcode::SetShReg);
        break;
    case PM4ItOpcode::SetConfigReg:
        base = RegisterSetBase(PM4ItOpcode::SetConfigReg);
        break;
    case PM4ItOpcode::SetUconfigReg:
        base = RegisterSetBase(PM4ItOpcode::SetUconfigReg);
        break;
    default:
        return false;
    }
    const u32 words = static_cast<u32>(packet.size());
    const u32 start = base + offset; // at least NumRegs for the compute block: nothing written
    // The header and the offset, then the payload: copied and folded in one pass as far as it is
    // written, the clipped rest (if any) folded alone.
    u64 p = Detail::FoldProduct((checksum ^ packet[0]) * RegisterHashMultiplier, packet[1]);
    u32 count = 0;
    if (words > 2 && start < NumRegs) {
        count = std::min(words - 2, NumRegs - start);
        p = Detail::CopyFoldProducts(p, packet.data() + 2, regs.reg_array.data() + start, count);
        if (dirty) {
            dirty->MarkRange(start, start + count - 1);
        }
    }
    if (count != words - 2) [[unlikely]] {
        p = Detail::FoldProducts(p, packet.data() + 2 + count, words - 2 - count);
    }
    checksum = Detail::FinishProduct(p);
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
