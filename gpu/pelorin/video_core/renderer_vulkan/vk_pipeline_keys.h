// The keys of the pipeline maps. A graphics key is a file format as well as a hash input: it is
// hashed and compared as its raw bytes, written raw into the disk cache and read back raw, so its
// layout is fixed below byte for byte and every refresh starts from zero bytes. Plain data; any
// thread, no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/types.h"
#include "common/zero_bytes.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct GraphicsPipelineKey {
    static constexpr u32 MaxVertexBuffers = 32;
    static constexpr u32 NumColorBuffers = 8;

    /// Bits 0-1 z_format (AmdGpu::ZFormat), bit 2 stencil_format (AmdGpu::StencilFormat), bit 3
    /// depth_clamp_enable.
    struct DepthWord {
        u32 z_format : 2;
        u32 stencil_format : 1;
        u32 depth_clamp_enable : 1;
        u32 : 28;
    };
    /// Bits 0-4 prim_type (AmdGpu::PrimitiveType), 5-6 polygon_mode (AmdGpu::PolygonMode), 7
    /// clip_space (AmdGpu::ClipSpace), 8 provoking_vtx_last, 9 depth_clip_enable.
    struct RasterWord {
        u32 prim_type : 5;
        u32 polygon_mode : 2;
        u32 clip_space : 1;
        u32 provoking_vtx_last : 1;
        u32 depth_clip_enable : 1;
        u32 : 22;
    };

    /// Permutation hash per Shader::SwStage; 0 for an absent stage.
    std::array<u64, 6> stage_hashes;
    /// Filled only without dynamic vertex input, in attribute order.
    std::array<vk::Format, MaxVertexBuffers> vertex_buffer_formats;
    u32 patch_control_points;
    /// Highest colour output the fragment program writes, plus one; 8 for a motion-vector draw.
    u32 num_color_attachments;
    std::array<Shader::PsColorBuffer, NumColorBuffers> color_buffers;
    /// Raw AmdGpu::BlendControl words (the register overlay refuses assignment; see BlendControl).
    std::array<u32, NumColorBuffers> blend_controls;
    std::array<vk::ColorComponentFlags, NumColorBuffers> write_masks;
    AmdGpu::ColorBufferMask cb_shader_mask;
    AmdGpu::LogicOp logic_op;
    u8 num_samples;
    u8 depth_samples;
    std::array<u8, NumColorBuffers> color_samples;
    std::array<u8, 2> pad0;
    u32 mrt_mask;
    u32 motion_vectors;
    DepthWord depth;
    RasterWord raster;
    u32 reserved;

    AmdGpu::BlendControl BlendControl(u32 target) const {
        AmdGpu::BlendControl control;
        control.raw = blend_controls[target];
        return control;
    }

    /// All 352 bytes zero, padding included.
    void Clear() { Common::ZeroBytes<sizeof(GraphicsPipelineKey)>(this); }
    /// XXH3-64 of the 352 bytes; also the name of the pipeline's disk record.
    u64 Hash() const;
    bool operator==(const GraphicsPipelineKey& other) const {
        return std::memcmp(this, &other, sizeof(*this)) == 0;
    }
};
static_assert(sizeof(GraphicsPipelineKey) == 352);
static_assert(std::is_trivially_copyable_v<GraphicsPipelineKey>);
static_assert(sizeof(vk::Format) == 4 && sizeof(vk::ColorComponentFlags) == 4);
static_assert(sizeof(GraphicsPipelineKey::DepthWord) == 4 && sizeof(GraphicsPipelineKey::RasterWord) == 4);
static_assert(offsetof(GraphicsPipelineKey, stage_hashes) == 0);
static_assert(offsetof(GraphicsPipelineKey, vertex_buffer_formats) == 48);
static_assert(offsetof(GraphicsPipelineKey, patch_control_points) == 176);
static_assert(offsetof(GraphicsPipelineKey, num_color_attachments) == 180);
static_assert(offsetof(GraphicsPipelineKey, color_buffers) == 184);
static_assert(offsetof(GraphicsPipelineKey, blend_controls) == 248);
static_assert(offsetof(GraphicsPipelineKey, write_masks) == 280);
static_assert(offsetof(GraphicsPipelineKey, cb_shader_mask) == 312);
static_assert(offsetof(GraphicsPipelineKey, logic_op) == 316);
static_assert(offsetof(GraphicsPipelineKey, num_samples) == 320);
static_assert(offsetof(GraphicsPipelineKey, depth_samples) == 321);
static_assert(offsetof(GraphicsPipelineKey, color_samples) == 322);
static_assert(offsetof(GraphicsPipelineKey, pad0) == 330);
static_assert(offsetof(GraphicsPipelineKey, mrt_mask) == 332);
static_assert(offsetof(GraphicsPipelineKey, motion_vectors) == 336);
static_assert(offsetof(GraphicsPipelineKey, depth) == 340);
static_assert(offsetof(GraphicsPipelineKey, raster) == 344);
static_assert(offsetof(GraphicsPipelineKey, reserved) == 348);

/// Whether the two keys hold the same bytes (their operator==), compared in wide chunks without a
/// library call. With `wide` false, in 16-byte chunks whatever the processor has.
bool SameKeyBytes(const GraphicsPipelineKey& a, const GraphicsPipelineKey& b);
bool SameKeyBytes(const GraphicsPipelineKey& a, const GraphicsPipelineKey& b, bool wide);

/// The permutation hash of the dispatch's compute program; it is its own hash.
struct ComputePipelineKey {
    u64 value;

    bool operator==(const ComputePipelineKey&) const = default;

    struct Hash {
        std::size_t operator()(const ComputePipelineKey& key) const noexcept { return key.value; }
    };
};
static_assert(sizeof(ComputePipelineKey) == 8);

} // namespace Vulkan
