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

/// Flags of the image instructions: the sampling modifiers and, for samples and gathers, the low
/// 16 bits of the instruction's program counter.
union TextureInstInfo {
    u32 raw;
    BitField<0, 1, bool> is_depth;
    BitField<1, 1, bool> has_bias;
    BitField<2, 1, bool> has_lod_clamp;
    BitField<3, 1, bool> force_level0;
    BitField<4, 1, bool> has_lod;
    BitField<5, 1, bool> has_offset;
    BitField<6, 2, u32> gather_comp;
    BitField<8, 1, bool> has_derivatives;
    BitField<9, 1, bool> is_array;
    BitField<10, 1, bool> is_unnormalized;
    BitField<11, 1, bool> is_gather;
    BitField<12, 1, bool> is_r128;
    BitField<16, 16, u32> pc;

    TextureInstInfo() : raw{0} {}
    explicit TextureInstInfo(u32 raw_) : raw{raw_} {}
    TextureInstInfo(const TextureInstInfo& other) : raw{other.raw} {}
    TextureInstInfo& operator=(const TextureInstInfo& other) {
        raw = other.raw;
        return *this;
    }
};
static_assert(sizeof(TextureInstInfo) == sizeof(u32));

/// Flags of DebugPrint: how many of its four value operands are printed.
union DebugPrintFlags {
    u32 raw;
    BitField<0, 32, u32> num_args;
};
static_assert(sizeof(DebugPrintFlags) == sizeof(u32));

} // namespace Shader::IR
