// Opcode-specific flags that IR memory instructions carry in their flag word.
#pragma once

#include "common/bit_field.h"
#include "common/types.h"
#include "video_core/amdgpu/types.h"

namespace Shader::IR {

/// Flags of the buffer instructions. New instructions keep only the low 32 bits (the emitter's
/// flag parameter is 32 bits wide); `pc` and `flatbuf_off_dw` are filled in later on the
/// instruction's full flag word.
union BufferInstInfo {
    u64 raw;
    BitField<0, 1, bool> index_enable;
    BitField<1, 1, bool> voffset_enable;
    BitField<2, 12, u32> inst_offset;
    BitField<14, 1, bool> system_coherent;
    BitField<15, 1, bool> globally_coherent;
    BitField<16, 1, bool> typed;
    BitField<17, 4, AmdGpu::DataFormat> inst_data_fmt;
    BitField<21, 3, AmdGpu::NumberFormat> inst_num_fmt;
    BitField<24, 1, bool> sharp_source;
    BitField<32, 16, u32> pc;
    BitField<48, 16, u32> flatbuf_off_dw;

    BufferInstInfo() : raw{0} {}
    explicit BufferInstInfo(u64 raw_) : raw{raw_} {}
    BufferInstInfo(const BufferInstInfo& other) : raw{other.raw} {}
    BufferInstInfo& operator=(const BufferInstInfo& other) {
        raw = other.raw;
        return *this;
    }
};
static_assert(sizeof(BufferInstInfo) == sizeof(u64));

} // namespace Shader::IR
