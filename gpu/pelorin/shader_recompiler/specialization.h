// The facts outside a guest program that its generated code depends on, gathered for one stage of
// one draw: the register state (RuntimeInfo) and what the program's resource descriptors say
// (formats, strides, image kinds, sampler modes, vertex-fetch formats). A program is compiled once
// per distinct specialization; a later draw reuses a permutation whose stored specialization
// compares equal to its own.
//
// Threads: built on the thread that looks the stage up (the GPU command thread or a
// draw-preparation worker), through the descriptor reads of the Info (its thread-local user-data
// snapshot when the thread holds one). Guest memory is read only through the backing
// (AmdGpu::ReadGuest), so building never faults. Read-only once stored with a permutation.
#pragma once

#include <bitset>
#include <cstring>

#include "common/small_vector.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/cube_filter.h"
#include "shader_recompiler/frontend/translate/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/types.h"

namespace Shader {

/// How a vertex attribute's components reach the shader.
enum class NumberClass : u8 {
    Float = 0,
    Sint = 1,
    Uint = 2,
};

struct VsAttribSpecialization {
    u32 divisor{};
    NumberClass num_class{};
    AmdGpu::CompMapping dst_select{};

    bool operator==(const VsAttribSpecialization&) const = default;
};
static_assert(sizeof(VsAttribSpecialization) == 12);

/// The first word is laid out from bit 0 as the disk records keep it.
struct BufferSpecialization {
    u32 stride : 14 = 0;
    u32 is_formatted : 1 = 0;
    u32 swizzle_enable : 1 = 0;
    u32 data_format : 6 = 0;
    u32 num_format : 4 = 0;
    u32 index_stride : 2 = 0;
    u32 element_size : 2 = 0;
    AmdGpu::CompMapping dst_select{};
    AmdGpu::NumberConversion num_conversion{};
};
static_assert(sizeof(BufferSpecialization) == 12);

/// No implicit padding: equal entries are equal bytes.
struct ImageSpecialization {
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    /// The type takes eight bytes, as the disk records keep it.
    u32 type_high = 0;
    bool is_integer = false;
    bool is_storage = false;
    bool is_srgb = false;
    AmdGpu::CompMapping dst_select{};
    u8 reserved = 0;
    AmdGpu::NumberConversion num_conversion{};
    u32 num_bindings = 0;

    bool operator==(const ImageSpecialization& other) const {
        return std::memcmp(this, &other, sizeof(*this)) == 0;
    }
};
static_assert(sizeof(ImageSpecialization) == 24);

struct FMaskSpecialization {
    /// The descriptor's raw fields: one less than the size.
    u32 width{};
    u32 height{};

    bool operator==(const FMaskSpecialization&) const = default;
};
static_assert(sizeof(FMaskSpecialization) == 8);

struct SamplerSpecialization {
    u8 force_unnormalized : 1 = 0;
    u8 force_degamma : 1 = 0;
    CubeFilter cube_filter{};
};
static_assert(sizeof(SamplerSpecialization) == 5);

class StageSpecialization {
public:
    /// One bit per resource binding whose descriptor is present: buffers, then images, then
    /// FMasks. The Info's limits (56 + 64 + 8) keep every index below 128.
    static constexpr u32 MaxBindings = 128;

    /// Reads the draw's descriptors for every resource of `info` (one entry each, in the Info's
    /// order; an absent descriptor leaves its entry at its initial value and its bit clear) and
    /// patches the tessellation constants into `runtime_info`. `profile` is not consulted.
    StageSpecialization(const Info& info, const RuntimeInfo& runtime_info, const Profile& profile,
                        Backend::Bindings start);

    /// Empty: no Info, so it never equals anything (an unfilled permutation slot).
    StageSpecialization() = default;

    StageSpecialization(StageSpecialization&&) noexcept = default;
    StageSpecialization& operator=(StageSpecialization&&) noexcept = default;
    StageSpecialization(const StageSpecialization&) = delete;
    StageSpecialization& operator=(const StageSpecialization&) = delete;

    /// Whether a draw with specialization `current` may use the permutation compiled for this
    /// one. Entries whose descriptor is absent in `current` are not compared, nor are the bit
    /// sets; without buffers, images and samplers the start counters are not compared either.
    bool operator==(const StageSpecialization& current) const;

    const Info* info = nullptr;
    RuntimeInfo runtime_info{};
    std::bitset<MaxBindings> bitset{};
    Gcn::FetchShaderData fetch_shader_data{};
    SmallVector<VsAttribSpecialization, 32> vs_attribs;
    SmallVector<BufferSpecialization, 16> buffers;
    SmallVector<ImageSpecialization, 16> images;
    SmallVector<FMaskSpecialization, 8> fmasks;
    SmallVector<SamplerSpecialization, 16> samplers;
    Backend::Bindings start{};

private:
    void ForEachSharp(const Info& info, u32& binding, const BufferResourceList& list);
    void ForEachSharp(const Info& info, u32& binding, const FMaskResourceList& list);
    void ForEachSharp(const Info& info, const SamplerResourceList& list);
    void ForEachSharp(const Info& info, const Gcn::FetchShaderData& fetch);
};

} // namespace Shader
