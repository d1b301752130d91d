// The register side of type-3 packets: register writes, dirty blocks and the register-state hash.
#pragma once

#include <span>

#include "common/types.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu {

/// One step of the register-state hash over one dword.
constexpr u64 FoldRegisterHash(u64 h, u32 w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

/// Folds every dword of `words` into `h`, in order.
u64 FoldRegisterHash(u64 h, std::span<const u32> words);

/// Applies one type-3 packet's register side effects to `regs`, folds the packet into `checksum`
/// when it is register-relevant, and marks changed blocks in `dirty` (may be null).
///
/// `packet` is the header and as much of the payload as the stream holds. A packet that is
/// malformed (count 0x3FFF, which would wrap to no payload) or longer than `packet` has no
/// effect and is not hashed. Register writes that would run past the register file are clipped
/// at its end; SET_SH_REG into the compute block writes nothing here.
void ApplyGraphicsRegisterPacket(Regs& regs, std::span<const u32> packet, u64& checksum, RegDirty* dirty);

} // namespace AmdGpu
