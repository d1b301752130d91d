// Per-stage facts taken from the GPU registers of a draw or dispatch that change the generated
// code. A runtime info is part of a stage's permutation key: two draws share a compiled module
// only when HasSameSwInfo and HasSameHwInfo both hold. Plain data; any thread, no locks.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/types.h"

namespace Shader {

/// The hardware stage a program was bound to.
enum class HwStage : u32 {
    Fragment = 0,
    Vertex = 1,
    Geometry = 2,
    Export = 3,
    Hull = 4,
    Local = 5,
    Compute = 6,
};
inline constexpr u32 NumHwStages = 7;

/// The two-letter name shader names, dumps and debug names use.
constexpr std::string_view HwStageShortName(HwStage stage) {
    constexpr std::array<std::string_view, NumHwStages> names{"fs", "vs", "gs", "es", "hs", "ls", "cs"};
    const u32 index = static_cast<u32>(stage);
    return index < names.size() ? names[index] : "??";
}

/// The logical stage a program becomes in the host pipeline.
enum class SwStage : u32 {
    Fragment = 0,
    TessellationControl = 1,
    TessellationEval = 2,
    Vertex = 3,
    Geometry = 4,
    Compute = 5,
    NumLogicalStages = 6,
};

/// One vertex-export slot.
enum class Output : u8 {
    None = 0,
    PointSize = 1,
    EdgeFlag = 2,
    KillFlag = 3,
    GsCutFlag = 4,
    RenderTargetIndex = 5,
    ViewportIndex = 6,
    CullDist0 = 7,
    CullDist1,
    CullDist2,
    CullDist3,
    CullDist4,
    CullDist5,
    CullDist6,
    CullDist7,
    ClipDist0 = 15,
    ClipDist1,
    ClipDist2,
    ClipDist3,
    ClipDist4,
    ClipDist5,
    ClipDist6,
    ClipDist7,
};
/// Three export registers of four components each.
using OutputMap = std::array<std::array<Output, 4>, 3>;
static_assert(sizeof(OutputMap) == 12);

/// The tessellation constants the game keeps in a buffer for its hull and domain programs.
struct TessellationDataConstantBuffer {
    u32 ls_stride;
    u32 hs_cp_stride;
    u32 num_patches;
    u32 hs_output_base;
    u32 patch_const_size;
    u32 patch_const_base;
    u32 patch_output_size;
    f32 off_chip_tessellation_factor_threshold;
    u32 first_edge_tess_factor_index;
};
static_assert(sizeof(TessellationDataConstantBuffer) == 36);

struct SwVertexRuntimeInfo {
    u32 step_rate_0;
    u32 step_rate_1;
    u16 vertex_sgpr_offset;
    u16 instance_sgpr_offset;
    bool is_indirect;
    bool tess_emulated_primitive;

    bool operator==(const SwVertexRuntimeInfo&) const = default;
};
static_assert(sizeof(SwVertexRuntimeInfo) == 16);

struct SwTessControlRuntimeInfo {
    u32 hs_output_cp_stride;
    u32 num_input_control_points;
    u32 num_threads;
    AmdGpu::TessellationType tess_type;
    bool offchip_lds_enable;
    u32 ls_stride;
    u32 hs_output_base;

    bool operator==(const SwTessControlRuntimeInfo&) const = default;

    bool IsPassthrough() const {
        return hs_output_base == 0 && ls_stride == hs_output_cp_stride && num_threads == 1;
    }
    u32 NumOutputControlPoints() const { return IsPassthrough() ? num_input_control_points : num_threads; }
};
static_assert(sizeof(SwTessControlRuntimeInfo) == 28);

struct SwTessEvalRuntimeInfo {
    u32 hs_output_cp_stride;
    AmdGpu::TessellationType tess_type;
    AmdGpu::TessellationTopology tess_topology;
    AmdGpu::TessellationPartitioning tess_partitioning;

    bool operator==(const SwTessEvalRuntimeInfo&) const = default;
};
static_assert(sizeof(SwTessEvalRuntimeInfo) == 16);

struct HwLocalRuntimeInfo {
    u32 ls_stride;
};
static_assert(sizeof(HwLocalRuntimeInfo) == 4);

struct HwExportRuntimeInfo {
    u32 vertex_data_size;
};
static_assert(sizeof(HwExportRuntimeInfo) == 4);

/// Output primitive type of each of the four streams.
using GsOutputPrimTypes = std::array<AmdGpu::GsOutputPrimitiveType, 4>;

struct HwGeometryRuntimeInfo {
    u32 num_outputs;
    OutputMap outputs;
    u32 num_invocations;
    u32 output_vertices;
    u32 in_vertex_data_size;
    u32 out_vertex_data_size;
    AmdGpu::PrimitiveType in_primitive;
    GsOutputPrimTypes out_primitive;
    AmdGpu::GsScenario mode;
    std::span<const u32> vs_copy;
    u64 vs_copy_hash;
};
static_assert(sizeof(HwGeometryRuntimeInfo) == 80);
static_assert(offsetof(HwGeometryRuntimeInfo, out_primitive) == 36);
static_assert(offsetof(HwGeometryRuntimeInfo, vs_copy) == 56);
static_assert(offsetof(HwGeometryRuntimeInfo, vs_copy_hash) == 72);

struct HwVertexRuntimeInfo {
    u32 num_outputs;
    u32 num_exports;
    OutputMap outputs;
    bool emulate_depth_negative_one_to_one;
    bool clip_disable;
    u32 user_clip_plane_mask;
    bool motion_vectors;
};
static_assert(sizeof(HwVertexRuntimeInfo) == 32);
static_assert(offsetof(HwVertexRuntimeInfo, user_clip_plane_mask) == 24);
static_assert(offsetof(HwVertexRuntimeInfo, motion_vectors) == 28);

// The packed records below use the language's bit-fields, allocated from bit 0 up, rather than
// the register overlays: runtime infos are copied and assigned as whole values (the overlays
// refuse assignment), and an enumeration-typed bit-field narrower than its enumeration's u32 is
// not allowed, so each field is a u32 holding the enumerator named beside it.

/// How one colour target receives the fragment program's export.
struct PsColorBuffer {
    u32 data_format : 6;      // AmdGpu::DataFormat
    u32 num_format : 4;       // AmdGpu::NumberFormat
    u32 num_conversion : 3;   // AmdGpu::NumberConversion
    u32 export_format : 4;    // AmdGpu::ShaderExportFormat
    u32 blend_self_scale : 1;
    u32 : 14;
    AmdGpu::CompMapping swizzle;

    /// The first word's bits that describe the target.
    static constexpr u32 UsedBits = (1u << 18) - 1;
    u32 Word() const { return std::bit_cast<std::array<u32, 2>>(*this)[0]; }
};
static_assert(sizeof(PsColorBuffer) == 8);

struct HwFragmentRuntimeInfo {
    /// Where one fragment input comes from.
    struct PsInput {
        u16 param_index : 5;
        u16 is_default : 1;
        u16 is_flat : 1;
        u16 default_value : 2;
        u16 : 7;

        static constexpr u16 UsedBits = (1u << 9) - 1;
        u16 Raw() const { return std::bit_cast<u16>(*this); }

        bool IsDefault() const { return is_default && !is_flat; }
        bool IsPassthrough() const { return is_default && is_flat; }
    };
    static_assert(sizeof(PsInput) == 2);

    static constexpr u32 MaxInputs = 32;
    static constexpr u32 MaxColorBuffers = 8;

    /// The enabled and the address-carrying fragment input registers (AmdGpu::PsInput words).
    u32 en_flags;
    u32 addr_flags;
    u32 num_inputs;
    std::array<PsInput, MaxInputs> inputs;
    std::array<PsColorBuffer, MaxColorBuffers> color_buffers;
    u32 z_export_format : 4; // AmdGpu::ShaderExportFormat
    u32 num_samples : 8;
    u32 mrtz_mask : 4;
    u32 front_face_all_bits : 1;
    u32 dual_source_blending : 1;
    u32 clip_distance_emulation : 1;
    u32 depth_before_shader : 1;
    u32 motion_vectors : 1;
    u32 : 11;

    /// The last word's bits that hold fields.
    static constexpr u32 UsedBits = (1u << 21) - 1;
    u32 FlagsWord() const;

    AmdGpu::PsInput EnFlags() const { return PsInputOf(en_flags); }
    AmdGpu::PsInput AddrFlags() const { return PsInputOf(addr_flags); }

private:
    static AmdGpu::PsInput PsInputOf(u32 raw) {
        AmdGpu::PsInput flags;
        flags.raw = raw;
        return flags;
    }
};
static_assert(sizeof(HwFragmentRuntimeInfo) == 144);
static_assert(offsetof(HwFragmentRuntimeInfo, inputs) == 12);
static_assert(offsetof(HwFragmentRuntimeInfo, color_buffers) == 76);

struct HwComputeRuntimeInfo {
    u32 shared_memory_size;
    std::array<u32, 3> workgroup_size;
    std::array<bool, 3> tgid_enable;
};
static_assert(sizeof(HwComputeRuntimeInfo) == 20);

struct RuntimeInfo {
    struct Properties {
        u32 fp_denorm_mode32 : 2;    // AmdGpu::FpDenormMode
        u32 fp_denorm_mode16_64 : 2; // AmdGpu::FpDenormMode
        u32 fp_round_mode32 : 2;     // AmdGpu::FpRoundMode
        u32 fp_round_mode16_64 : 2;  // AmdGpu::FpRoundMode
        u32 num_allocated_vgprs : 8;
        u32 num_user_data : 5;
        u32 num_input_vgprs : 2;
        u32 dx10_clamp : 1;
        u32 scratch_enable : 1; // the program's scratch-enable bit
        u32 reserved : 7;
    };
    static_assert(sizeof(Properties) == 4);

    /// Valid member chosen by `sw_stage`.
    union SwInfo {
        SwVertexRuntimeInfo vs;
        SwTessControlRuntimeInfo tcs;
        SwTessEvalRuntimeInfo tes;
    };
    static_assert(sizeof(SwInfo) == 28);

    /// Valid member chosen by `hw_stage`.
    union HwInfo {
        HwInfo() {} // the span member has a constructor; RuntimeInfo clears the bytes
        HwLocalRuntimeInfo ls;
        HwExportRuntimeInfo es;
        HwGeometryRuntimeInfo gs;
        HwVertexRuntimeInfo vs;
        HwFragmentRuntimeInfo fs;
        HwComputeRuntimeInfo cs;
    };
    static_assert(sizeof(HwInfo) == 144);

    SwStage sw_stage;
    HwStage hw_stage;
    Properties props;
    SwInfo sw;
    HwInfo hw;

    /// All zero: both stages Fragment.
    RuntimeInfo() { Initialize(HwStage::Fragment, SwStage::Fragment); }

    /// Stores both stages and clears every other byte, padding included.
    void Initialize(HwStage hw_stage, SwStage sw_stage);

    /// Overwrites the tessellation strides of a hull or domain stage from the game's constants;
    /// other stages are unchanged.
    void InitFromTessConstants(const TessellationDataConstantBuffer& constants);

    /// Equal logical-stage records (stages without one are equal when the stages are).
    bool HasSameSwInfo(const RuntimeInfo& other) const;
    /// Equal hardware-stage records, compared over the fields that reach the generated code.
    bool HasSameHwInfo(const RuntimeInfo& other) const;
};
static_assert(sizeof(RuntimeInfo) == 184);
static_assert(offsetof(RuntimeInfo, props) == 8);
static_assert(offsetof(RuntimeInfo, sw) == 12);
static_assert(offsetof(RuntimeInfo, hw) == 40);
static_assert(std::is_trivially_copyable_v<RuntimeInfo>);

/// Programs that also write motion vectors: attribute locations, the export slot, the flags of
/// the motion record, and two device addresses the renderer sets before such programs are built.
struct MotionVectors {
    static constexpr u32 CurrentLocation = 30;
    static constexpr u32 PreviousLocation = 31;
    static constexpr u32 Output = 7;
    static constexpr u32 FlagStore = 1;
    static constexpr u32 FlagLoad = 2;

    /// Written by the renderer, read by compiling threads; compiled in as constants.
    static inline std::atomic<u64> params_address{0};
    static inline std::atomic<u64> positions_address{0};
};

} // namespace Shader

template <>
struct fmt::formatter<Shader::HwStage> : fmt::formatter<std::string_view> {
    auto format(Shader::HwStage stage, format_context& ctx) const {
        static constexpr std::array<std::string_view, Shader::NumHwStages> names{
            "Fragment", "Vertex", "Geometry", "Export", "Hull", "Local", "Compute"};
        const u32 index = static_cast<u32>(stage);
        return fmt::formatter<std::string_view>::format(index < names.size() ? names[index] : "Unknown", ctx);
    }
};
