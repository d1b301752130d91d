// The host GPU's capabilities and the workarounds the recompiler honours. Built once when the
// pipeline cache starts and never changed; its bytes are part of the disk cache's identity.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/types.h"

namespace Shader {

// The field order is a binary layout. Six u32 fill bytes 0 to 23, then 39 one-byte flags fill
// bytes 24 to 62 without a gap, and one byte of padding rounds the size up to 64. Moving,
// inserting or widening a field changes the bytes that are compared and that identify the disk
// cache.
struct Profile {
    u32 max_viewport_width;
    u32 max_viewport_height;
    u32 max_shared_memory_size;
    /// SPIR-V version word (0x10600 for 1.6).
    u32 supported_spirv;
    u32 subgroup_size;
    u32 sparse_page_shift;
    bool support_int8;
    bool support_int16;
    bool support_int64;
    bool support_float16;
    // When false, the driver runs LowerFp64ToFp32 before SSA construction, so the later passes get
    // the program after that lowering.
    bool support_float64;
    bool supports_denorm_behavior_independence;
    bool supports_rounding_mode_independence;
    bool support_fp16_denorm_preserve;
    bool support_fp16_denorm_flush;
    bool support_fp16_round_to_zero;
    bool support_fp32_denorm_preserve;
    bool support_fp32_denorm_flush;
    bool support_fp32_round_to_zero;
    bool support_fp64_denorm_preserve;
    bool support_fp64_denorm_flush;
    bool support_fp64_round_to_zero;
    bool support_fp16_signed_zero_inf_nan_preserve;
    bool support_fp32_signed_zero_inf_nan_preserve;
    bool support_fp64_signed_zero_inf_nan_preserve;
    bool supports_image_load_store_lod;
    bool supports_native_cube_calc;
    bool supports_trinary_minmax;
    bool supports_buffer_fp32_atomic_min_max;
    bool supports_image_fp32_atomic_min_max;
    bool supports_buffer_int64_atomics;
    bool supports_shared_int64_atomics;
    bool supports_workgroup_explicit_memory_layout;
    bool supports_amd_shader_explicit_vertex_parameter;
    bool supports_fragment_shader_barycentric;
    bool supports_shader_subgroup_clock;
    bool has_broken_spirv_clamp;
    bool lower_left_origin_mode;
    bool needs_manual_interpolation;
    // Makes the driver run InterpolatedIntegerPass near the end of a fragment program; other
    // stages ignore it there.
    bool needs_integer_interpolation_fix;
    /// 64-thread workgroups get divergence-aware workgroup barriers instead of subgroup ones.
    bool needs_lds_barriers;
    /// Storage buffers are bound at aligned offsets; the remainder travels in the push data.
    bool needs_buffer_offsets;
    bool needs_unorm_fixup;
    bool needs_clip_distance_emulation;
    bool supports_shader_stencil_export;

    /// The bytes that hold fields; the last byte is padding and never compared.
    static constexpr std::size_t ComparedBytes = 63;

    // A byte comparison stands in for comparing fields one by one because the fields leave no gap
    // before byte 63: 24 bytes of u32 plus 39 flags. The padding byte is left out since its value
    // is unspecified, and including it could make equal profiles differ.
    bool operator==(const Profile& other) const { return std::memcmp(this, &other, ComparedBytes) == 0; }
};
// The size alone does not reveal an added flag: a 40th would take the padding byte and leave the
// size at 64. ComparedBytes then has to grow to 64 as well, or the new flag would not take part in
// comparisons.
static_assert(sizeof(Profile) == 64);
// Needed for treating the object as plain bytes, as the comparison above does.
static_assert(std::is_trivially_copyable_v<Profile>);
static_assert(offsetof(Profile, max_viewport_width) == 0);
static_assert(offsetof(Profile, max_viewport_height) == 4);
static_assert(offsetof(Profile, max_shared_memory_size) == 8);
static_assert(offsetof(Profile, supported_spirv) == 12);
static_assert(offsetof(Profile, subgroup_size) == 16);
static_assert(offsetof(Profile, sparse_page_shift) == 20);
static_assert(offsetof(Profile, support_int8) == 24);
static_assert(offsetof(Profile, supports_denorm_behavior_independence) == 29);
// Nine flags start here, in fp16, fp32 and fp64 groups of three, and end at byte 39. The checks
// pin the start of the run and of the next one at byte 40, so a swap inside the run still
// compiles; keep that order by hand.
static_assert(offsetof(Profile, support_fp16_denorm_preserve) == 31);
static_assert(offsetof(Profile, support_fp16_signed_zero_inf_nan_preserve) == 40);
static_assert(offsetof(Profile, supports_image_load_store_lod) == 43);
static_assert(offsetof(Profile, supports_native_cube_calc) == 44);
static_assert(offsetof(Profile, supports_trinary_minmax) == 45);
static_assert(offsetof(Profile, supports_buffer_fp32_atomic_min_max) == 46);
static_assert(offsetof(Profile, supports_buffer_int64_atomics) == 48);
static_assert(offsetof(Profile, supports_workgroup_explicit_memory_layout) == 50);
static_assert(offsetof(Profile, supports_amd_shader_explicit_vertex_parameter) == 51);
static_assert(offsetof(Profile, supports_fragment_shader_barycentric) == 52);
static_assert(offsetof(Profile, supports_shader_subgroup_clock) == 53);
static_assert(offsetof(Profile, has_broken_spirv_clamp) == 54);
static_assert(offsetof(Profile, lower_left_origin_mode) == 55);
static_assert(offsetof(Profile, needs_manual_interpolation) == 56);
static_assert(offsetof(Profile, needs_integer_interpolation_fix) == 57);
static_assert(offsetof(Profile, needs_lds_barriers) == 58);
static_assert(offsetof(Profile, needs_buffer_offsets) == 59);
static_assert(offsetof(Profile, needs_unorm_fixup) == 60);
static_assert(offsetof(Profile, needs_clip_distance_emulation) == 61);
// The last flag sits at byte 62, which is what makes 63 the number of bytes to compare.
static_assert(offsetof(Profile, supports_shader_stencil_export) == 62);

} // namespace Shader
