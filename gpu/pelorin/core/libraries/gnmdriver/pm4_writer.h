// The packet words every builder of the GPU driver library writes: type-3 headers and fillers.
#pragma once

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace Libraries::GnmDriver {

using Op = AmdGpu::PM4ItOpcode;

constexpr s32 ORBIS_OK = 0;
/// A builder's answer to a bad pointer, size or argument; nothing was written.
constexpr s32 Refused = -1;
constexpr s32 ORBIS_GNM_ERROR_FAILURE = static_cast<s32>(0x8EEE00FF);

/// A type-3 header; `predicate` takes bit 0 only.
constexpr u32 Pm4Header(Op opcode, u32 payload_dwords, bool compute = false, u32 predicate = 0) {
    return AmdGpu::PM4Type3Raw(opcode, payload_dwords) | (compute ? 2u : 0u) | (predicate & 1u);
}

/// A `Nop` covering `dwords` dwords (2 or more). Only its header and first payload dword are
/// written: the guest reserved the rest and may keep its own words there. Returns the end.
inline u32* WriteFiller(u32* at, u32 dwords) {
    at[0] = Pm4Header(Op::Nop, dwords - 1);
    at[1] = 0;
    return at + dwords;
}

/// The context-write payload of a `Nop` that takes the room of a SetContextReg packet; the reader
/// skips it.
constexpr u32 NopContextWrite = 0xC01E0000;

/// Register-space bases of the offsets carried by the register packets.
constexpr u32 ShRegBase = 0x2C00;
constexpr u32 ContextRegBase = 0xA000;
constexpr u32 UconfigRegBase = 0xC000;

} // namespace Libraries::GnmDriver
