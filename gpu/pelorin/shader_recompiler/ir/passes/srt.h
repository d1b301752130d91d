// Flat offsets of resource-table reads: the dword index in the flattened user-data buffer that a
// ReadConst or ReadConstBuffer was given by the flattening pass (slots 0 to 15 are the user-data
// registers; 0 means none). Read by the resource binding passes.
#pragma once

#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

/// Stores the slot: the low 16 bits of a ReadConst's flags, `flatbuf_off_dw` of a
/// ReadConstBuffer's. Stops for any other opcode.
inline void SetFlatbufOffset(IR::Inst& inst, u16 offset) {
    switch (inst.GetOpcode()) {
    case IR::Opcode::ReadConst:
        inst.SetFlags<u64>((inst.Flags<u64>() & ~u64{0xFFFF}) | offset);
        return;
    case IR::Opcode::ReadConstBuffer: {
        IR::BufferInstInfo info = inst.Flags<IR::BufferInstInfo>();
        info.flatbuf_off_dw.Assign(offset);
        inst.SetFlags(info);
        return;
    }
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

inline u16 GetFlatbufOffset(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case IR::Opcode::ReadConst:
        return static_cast<u16>(inst.Flags<u64>() & 0xFFFF);
    case IR::Opcode::ReadConstBuffer:
        return static_cast<u16>(inst.Flags<IR::BufferInstInfo>().flatbuf_off_dw.Value());
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

} // namespace Shader::Optimization
