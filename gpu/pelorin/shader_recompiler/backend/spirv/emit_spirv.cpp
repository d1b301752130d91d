#include "shader_recompiler/backend/spirv/emit_spirv.h"

#include <array>
#include <bit>
#include <mutex>
#include <string_view>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/regs_enums.h"

namespace Shader::Backend::SPIRV {

namespace {

using AmdGpu::FpDenormMode;
using AmdGpu::FpRoundMode;

/// Warnings a host lacking a float control gives once per process, not once per shader.
enum class OnceWarning : u32 {
    F32DenormFlush,
    DenormIndependence,
    F16DenormPreserve,
    F64DenormPreserve,
    F16DenormFlush,
    F64DenormFlush,
    F32RoundToZero,
    RoundingIndependence,
    F16RoundToZero,
    F64RoundToZero,
    F32InfNanPreserve,
    F16InfNanPreserve,
    F64InfNanPreserve,
    Count,
};

constexpr std::array<std::string_view, static_cast<size_t>(OnceWarning::Count)> OnceWarningText{
    "Float32 denorm flushing is not supported by the GPU",
    "Float32 and Float16/64 denorm modes are different but the GPU does not support that",
    "Float16 denorm preserving is not supported by the GPU",
    "Float64 denorm preserving is not supported by the GPU",
    "Float16 denorm flushing is not supported by the GPU",
    "Float64 denorm flushing is not supported by the GPU",
    "Float32 rounding to zero is not supported by the GPU",
    "Float32 and Float16/64 rounding modes are different but the GPU does not support that",
    "Float16 rounding to zero is not supported by the GPU",
    "Float64 rounding to zero is not supported by the GPU",
    "Float32 signed zero/inf/nan preserve mode is not supported by the GPU",
    "Float16 signed zero/inf/nan preserve mode is not supported by the GPU",
    "Float64 signed zero/inf/nan preserve mode is not supported by the GPU",
};

std::array<std::once_flag, static_cast<size_t>(OnceWarning::Count)> once_flags;

void WarnOnce(OnceWarning warning) {
    const auto index = static_cast<size_t>(warning);
    std::call_once(once_flags[index], [index] { LOG_WARNING(Render_Vulkan, "{}", OnceWarningText[index]); });
}

std::string_view RoundModeName(FpRoundMode mode) {
    switch (mode) {
    case FpRoundMode::NearestEven:
        return "NearestEven";
    case FpRoundMode::PlusInf:
        return "PlusInf";
    case FpRoundMode::MinInf:
        return "MinInf";
    case FpRoundMode::ToZero:
        return "ToZero";
    }
    return "Unknown";
}

/// One float width's capability switch and its once-only warning.
struct WidthControl {
    u32 width;
    bool supported;
    OnceWarning warning;
};

void DeclareMode(EmitContext& ctx, Id main_func, spv::Capability capability, spv::ExecutionMode mode,
                 const WidthControl& control) {
    if (!control.supported) {
        WarnOnce(control.warning);
        return;
    }
    ctx.AddCapability(capability);
    ctx.AddExecutionMode(main_func, mode, control.width);
}

void SetupDenormFlushMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info, Id main_func) {
    const auto mode32 = static_cast<FpDenormMode>(runtime_info.props.fp_denorm_mode32);
    if (mode32 == FpDenormMode::InOutFlush) {
        DeclareMode(ctx, main_func, spv::Capability::DenormFlushToZero, spv::ExecutionMode::DenormFlushToZero,
                    {32, profile.support_fp32_denorm_flush, OnceWarning::F32DenormFlush});
    } else {
        // The 32-bit path only flushes; other modes are left to the host's default.
        LOG_WARNING(Render_Vulkan, "Unknown FP denorm mode {}", static_cast<u32>(mode32));
    }

    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    const auto mode16_64 = static_cast<FpDenormMode>(runtime_info.props.fp_denorm_mode16_64);
    if (mode16_64 != mode32 && !profile.supports_denorm_behavior_independence) {
        WarnOnce(OnceWarning::DenormIndependence);
        return;
    }
    // Both widths are declared whenever either is used.
    switch (mode16_64) {
    case FpDenormMode::InOutAllow:
        DeclareMode(ctx, main_func, spv::Capability::DenormPreserve, spv::ExecutionMode::DenormPreserve,
                    {16, profile.support_fp16_denorm_preserve, OnceWarning::F16DenormPreserve});
        DeclareMode(ctx, main_func, spv::Capability::DenormPreserve, spv::ExecutionMode::DenormPreserve,
                    {64, profile.support_fp64_denorm_preserve, OnceWarning::F64DenormPreserve});
        break;
    case FpDenormMode::InOutFlush:
        DeclareMode(ctx, main_func, spv::Capability::DenormFlushToZero, spv::ExecutionMode::DenormFlushToZero,
                    {16, profile.support_fp16_denorm_flush, OnceWarning::F16DenormFlush});
        DeclareMode(ctx, main_func, spv::Capability::DenormFlushToZero, spv::ExecutionMode::DenormFlushToZero,
                    {64, profile.support_fp64_denorm_flush, OnceWarning::F64DenormFlush});
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 denorm mode {}", static_cast<u32>(mode16_64));
        break;
    }
}

void SetupRoundingMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info, Id main_func) {
    const auto mode32 = static_cast<FpRoundMode>(runtime_info.props.fp_round_mode32);
    switch (mode32) {
    case FpRoundMode::NearestEven:
        break;
    case FpRoundMode::ToZero:
        DeclareMode(ctx, main_func, spv::Capability::RoundingModeRTZ, spv::ExecutionMode::RoundingModeRTZ,
                    {32, profile.support_fp32_round_to_zero, OnceWarning::F32RoundToZero});
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unimplemented FP rounding mode {}", RoundModeName(mode32));
        break;
    }

    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    const auto mode16_64 = static_cast<FpRoundMode>(runtime_info.props.fp_round_mode16_64);
    if (mode16_64 != mode32 && !profile.supports_rounding_mode_independence) {
        WarnOnce(OnceWarning::RoundingIndependence);
        return;
    }
    switch (mode16_64) {
    case FpRoundMode::NearestEven:
        break;
    case FpRoundMode::ToZero:
        // Only the widths in use.
        if (ctx.info.uses_fp16) {
            DeclareMode(ctx, main_func, spv::Capability::RoundingModeRTZ, spv::ExecutionMode::RoundingModeRTZ,
                        {16, profile.support_fp16_round_to_zero, OnceWarning::F16RoundToZero});
        }
        if (ctx.info.uses_fp64) {
            DeclareMode(ctx, main_func, spv::Capability::RoundingModeRTZ, spv::ExecutionMode::RoundingModeRTZ,
                        {64, profile.support_fp64_round_to_zero, OnceWarning::F64RoundToZero});
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 rounding mode {}", static_cast<u32>(mode16_64));
        break;
    }
}

void SetupInfNanPreserveMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                             Id main_func) {
    if (profile.support_fp16_signed_zero_inf_nan_preserve || profile.support_fp32_signed_zero_inf_nan_preserve ||
        profile.support_fp64_signed_zero_inf_nan_preserve) {
        ctx.AddCapability(spv::Capability::SignedZeroInfNanPreserve);
    }
    const auto declare = [&](const WidthControl& control) {
        if (!control.supported) {
            WarnOnce(control.warning);
            return;
        }
        ctx.AddExecutionMode(main_func, spv::ExecutionMode::SignedZeroInfNanPreserve, control.width);
    };
    declare({32, profile.support_fp32_signed_zero_inf_nan_preserve, OnceWarning::F32InfNanPreserve});
    if (ctx.info.uses_fp16) {
        declare({16, profile.support_fp16_signed_zero_inf_nan_preserve, OnceWarning::F16InfNanPreserve});
    }
    if (ctx.info.uses_fp64) {
        declare({64, profile.support_fp64_signed_zero_inf_nan_preserve, OnceWarning::F64InfNanPreserve});
    }
}

} // namespace

void SetupCapabilities(const Info& info, const Profile& profile, const RuntimeInfo& runtime_info, EmitContext& ctx) {
    using spv::Capability;
    for (const Capability capability :
         {Capability::Image1D, Capability::Sampled1D, Capability::ImageQuery, Capability::Int8, Capability::Int16,
          Capability::Int64, Capability::StorageBuffer8BitAccess, Capability::StorageBuffer16BitAccess}) {
        ctx.AddCapability(capability);
    }
    if (info.uses_fp16) {
        ctx.AddCapability(Capability::Float16);
    }
    if (info.uses_fp64) {
        ctx.AddCapability(Capability::Float64);
    }
    if (info.has_storage_images) {
        ctx.AddCapability(Capability::StorageImageExtendedFormats);
        ctx.AddCapability(Capability::StorageImageReadWithoutFormat);
        ctx.AddCapability(Capability::StorageImageWriteWithoutFormat);
        if (profile.supports_image_load_store_lod) {
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(Capability::ImageReadWriteLodAMD);
        }
    }
    if (info.has_image_gather) {
        ctx.AddCapability(Capability::ImageGatherExtended);
    }
    if (info.has_image_query) {
        ctx.AddCapability(Capability::ImageQuery);
    }
    if ((info.uses_image_atomic_float_min_max && profile.supports_image_fp32_atomic_min_max) ||
        (info.uses_buffer_atomic_float_min_max && profile.supports_buffer_fp32_atomic_min_max)) {
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        ctx.AddCapability(Capability::AtomicFloat32MinMaxEXT);
    }
    if (info.uses_lane_id) {
        ctx.AddCapability(Capability::GroupNonUniform);
    }
    if (info.uses_group_quad) {
        ctx.AddCapability(Capability::GroupNonUniformQuad);
    }
    if (info.uses_group_shuffle) {
        ctx.AddCapability(Capability::GroupNonUniformShuffle);
    }
    if (info.uses_group_ballot || info.loads.Get(IR::Attribute::SubgroupLtMask, 0)) {
        ctx.AddCapability(Capability::GroupNonUniformBallot);
    }
    if (info.uses_shader_clock) {
        if (profile.supports_shader_subgroup_clock) {
            ctx.AddExtension("SPV_KHR_shader_clock");
            ctx.AddCapability(Capability::ShaderClockKHR);
        } else {
            LOG_WARNING(Render_Recompiler, "Shader requires support for ShaderClockKHR capability that your "
                                           "Vulkan instance does not advertise. Results may vary");
        }
    }
    if (info.sw_stage == SwStage::Geometry) {
        ctx.AddCapability(Capability::Geometry);
    }
    if (info.sw_stage == SwStage::Vertex) {
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
        ctx.AddCapability(Capability::DrawParameters);
    }
    if (info.hw_stage == HwStage::Fragment) {
        const bool amd_explicit = profile.supports_amd_shader_explicit_vertex_parameter;
        const bool barycentric = !amd_explicit && profile.supports_fragment_shader_barycentric;
        if (amd_explicit) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (barycentric) {
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
            ctx.AddCapability(Capability::FragmentBarycentricKHR);
            ctx.AddCapability(Capability::InterpolationFunction);
        }
        const auto addr_flags = runtime_info.hw.fs.AddrFlags();
        if (info.loads.Get(IR::Attribute::SampleIndex, 0) || addr_flags.persp_sample_ena ||
            addr_flags.linear_sample_ena || (barycentric && info.loads.Get(IR::Attribute::BaryCoordSmoothSample, 0))) {
            ctx.AddCapability(Capability::SampleRateShading);
        }
        if (info.loads.GetAny(IR::Attribute::RenderTargetIndex)) {
            ctx.AddCapability(Capability::Geometry);
        }
        if (info.stores.Get(IR::Attribute::StencilRef, 0) && profile.supports_shader_stencil_export) {
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
            ctx.AddCapability(Capability::StencilExportEXT);
        }
    }
    switch (info.sw_stage) {
    case SwStage::TessellationControl:
    case SwStage::TessellationEval:
        ctx.AddCapability(Capability::Tessellation);
        [[fallthrough]];
    case SwStage::Vertex:
        if (info.stores.GetAny(IR::Attribute::RenderTargetIndex)) {
            ctx.AddCapability(Capability::ShaderLayer);
        }
        if (info.stores.GetAny(IR::Attribute::ViewportIndex)) {
            ctx.AddCapability(Capability::ShaderViewportIndex);
        }
        break;
    case SwStage::Geometry:
        if (info.stores.GetAny(IR::Attribute::ViewportIndex)) {
            ctx.AddCapability(Capability::MultiViewport);
        }
        break;
    default:
        break;
    }
    if (info.uses_dma || ctx.VertexMotion()) {
        ctx.AddCapability(Capability::PhysicalStorageBufferAddresses);
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
    }
    if (std::popcount(static_cast<u32>(info.shared_types)) > 1 && profile.supports_workgroup_explicit_memory_layout) {
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
        ctx.AddCapability(Capability::WorkgroupMemoryExplicitLayoutKHR);
        ctx.AddCapability(Capability::WorkgroupMemoryExplicitLayout16BitAccessKHR);
    }
    if (info.uses_buffer_int64_atomics) {
        ASSERT_MSG(profile.supports_buffer_int64_atomics,
                   "Shader requires support for atomic Int64 buffer operations that your Vulkan instance does "
                   "not advertise");
    }
    if (info.uses_shared_int64_atomics) {
        ASSERT_MSG(profile.supports_shared_int64_atomics,
                   "Shader requires support for atomic Int64 shared memory operations that your Vulkan instance "
                   "does not advertise");
    }
    if (info.uses_buffer_int64_atomics || info.uses_shared_int64_atomics) {
        ctx.AddCapability(Capability::Int64Atomics);
    }
}

void SetupFloatControls(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info, Id main_func) {
    ctx.AddExtension("SPV_KHR_float_controls");
    SetupDenormFlushMode(ctx, profile, runtime_info, main_func);
    SetupRoundingMode(ctx, profile, runtime_info, main_func);
    SetupInfNanPreserveMode(ctx, profile, runtime_info, main_func);
}

} // namespace Shader::Backend::SPIRV
