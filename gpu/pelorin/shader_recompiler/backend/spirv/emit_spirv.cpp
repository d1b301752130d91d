/*
 * Turns one shader program from the recompiler's IR into a SPIR-V module. EmitSPIRV drives it: the
 * syntax list is walked node by node, the instructions of a block go through an opcode switch to
 * their emitters, and the structure nodes become merges and branches. The entry point,
 * capabilities, float modes and phi operands follow after the body, since they build on ids and
 * interface variables that it creates. The EmitContext carries this shared state from step to
 * step. On the way, branch conditions are checked for dominance and loops in fragment shaders get
 * a bound.
 */
#include "shader_recompiler/backend/spirv/emit_spirv.h"

#include <array>
#include <bit>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/basic_block.h"
#include "video_core/amdgpu/regs_enums.h"

namespace Shader::Backend::SPIRV {

namespace {

using AmdGpu::FpDenormMode;
using AmdGpu::FpRoundMode;

/// Warnings a host lacking a float control gives once per process, not once per shader.
enum class OnceWarning : u32 {
    F32DenormFlush,
    F32DenormPreserve,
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

// The texts stand in the order of the enumerators, because WarnOnce indexes them by the enum
// value. One text too many does not build, but a missing one only leaves an empty string at the
// end and shifts the texts after the gap onto the wrong warnings.
constexpr std::array<std::string_view, static_cast<size_t>(OnceWarning::Count)> OnceWarningText{
    "Float32 denorm flushing is not supported by the GPU",
    "Float32 denorm preserving is not supported by the GPU: 32-bit denormals follow the driver",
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

// The flags belong to the process, so call_once also holds when shaders are compiled on several
// threads: one caller logs and the others pass on without a message.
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
    // Without host support neither the capability nor the mode goes into the module, as the host
    // could not accept them. The shader still compiles, and that width keeps the host's default
    // behaviour.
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
    } else if (mode32 == FpDenormMode::InOutAllow) {
        DeclareMode(ctx, main_func, spv::Capability::DenormPreserve, spv::ExecutionMode::DenormPreserve,
                    {32, profile.support_fp32_denorm_preserve, OnceWarning::F32DenormPreserve});
    } else {
        // Flushing only inputs or only outputs has no host form; left to the host's default.
        LOG_WARNING(Render_Vulkan, "Unknown FP denorm mode {}", static_cast<u32>(mode32));
    }

    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    const auto mode16_64 = static_cast<FpDenormMode>(runtime_info.props.fp_denorm_mode16_64);
    // Two different modes need a host that treats the widths independently. With flushing at 32
    // bits and preserving at 16 and 64 on a host that cannot, the 32-bit mode declared above stays
    // and the other widths get none.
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
    // Nearest-even declares nothing; round to zero is the only mode that is declared. The directed
    // modes PlusInf and MinInf end in the warning below and leave the host's rounding in place.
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
    // One capability serves the three widths, so it is added once if the host supports at least
    // one of them, while the mode is declared per width. On a host with only 16-bit support, a
    // shader without 16-bit floats gets the capability but no mode, which SPIR-V accepts.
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

// Derives capabilities and extensions from what the shader's record says it uses and what the
// profile says the host offers. Some uses the host lacks are left out, with a warning or without;
// missing 64-bit atomics stop compilation instead.
void SetupCapabilities(const Info& info, const Profile& profile, const RuntimeInfo& runtime_info, EmitContext& ctx) {
    using spv::Capability;
    // Requested for every shader, whether or not it uses them, so a host has to offer the matching
    // features to run even the simplest module.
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
    // Each kind of use is paired with its own host feature. A shader with float min/max on images
    // only, on a host that supports it on buffers only, fails both halves and gets neither
    // extension nor capability.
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
    // The SubgroupLtMask builtin belongs to the ballot capability, so reading it needs the
    // capability even when the shader performs no ballot operation.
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
        // The AMD extension wins when the host has both, and the KHR barycentrics are used only
        // without it. A host with neither gets nothing here.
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
        // SampleRateShading is needed to read the sample index and for inputs interpolated per
        // sample. The per-sample barycentric counts only on the KHR path, so with the AMD
        // extension that load alone does not ask for it.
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
    // The tessellation stages fall through because they can write the layer and the viewport index
    // just as a vertex shader can. A geometry shader has the layer output through its own
    // capability and needs MultiViewport only for the viewport index.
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
    // More than one bit set means that shared memory is accessed as several types. Those views
    // have to overlay the same bytes, which needs the explicit layout; with one type popcount
    // gives 1 and a plain variable does.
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

// The extension is added even when the helpers then skip their modes. The function given as
// main_func must be the one that becomes the entry point, because execution modes apply only to
// entry points.
void SetupFloatControls(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info, Id main_func) {
    ctx.AddExtension("SPV_KHR_float_controls");
    SetupDenormFlushMode(ctx, profile, runtime_info, main_func);
    SetupRoundingMode(ctx, profile, runtime_info, main_func);
    SetupInfNanPreserveMode(ctx, profile, runtime_info, main_func);
}

namespace {

// ---- Instruction dispatch ----

template <typename T>
struct FuncTraits;

// The context parameter is matched apart from Args, so NUM_ARGS and ArgType count from the
// parameter after it: for EmitPhi(ctx, inst) NUM_ARGS is 1 and argument type 0 is IR::Inst*.
template <typename Ret, typename... Args>
struct FuncTraits<Ret (*)(EmitContext&, Args...)> {
    using ReturnType = Ret;
    static constexpr size_t NUM_ARGS = sizeof...(Args);
    template <size_t I>
    using ArgType = std::tuple_element_t<I, std::tuple<Args...>>;
};

/// One argument converted to the emitter's parameter type; immediates are taken unchecked.
template <typename ArgType>
ArgType Arg(EmitContext& ctx, const IR::Value& arg) {
    if constexpr (std::is_same_v<ArgType, Id>) {
        return ctx.Def(arg);
    } else if constexpr (std::is_same_v<ArgType, const IR::Value&>) {
        return arg;
    } else if constexpr (std::is_same_v<ArgType, u32>) {
        return static_cast<u32>(arg.RawPayload());
    } else if constexpr (std::is_same_v<ArgType, bool>) {
        // Only the low byte of the payload decides: 1 gives true, while 0x100 gives false.
        return static_cast<u8>(arg.RawPayload()) != 0;
    } else if constexpr (std::is_same_v<ArgType, IR::ScalarReg>) {
        return static_cast<IR::ScalarReg>(static_cast<u32>(arg.RawPayload()));
    } else if constexpr (std::is_same_v<ArgType, IR::Attribute>) {
        return static_cast<IR::Attribute>(arg.RawPayload());
    } else if constexpr (std::is_same_v<ArgType, IR::Patch>) {
        return static_cast<IR::Patch>(arg.RawPayload());
    } else {
        // The condition depends on the template parameter, so it fails only when an emitter really
        // has a parameter of such a type, and then at build time.
        static_assert(!sizeof(ArgType), "emitter parameter type without a conversion");
    }
}

template <auto func, bool is_first_arg_inst, size_t... I>
void Invoke(EmitContext& ctx, IR::Inst* inst, std::index_sequence<I...>) {
    using Traits = FuncTraits<decltype(func)>;
    if constexpr (std::is_same_v<typename Traits::ReturnType, Id>) {
        Id result;
        if constexpr (is_first_arg_inst) {
            result = func(ctx, inst, Arg<typename Traits::template ArgType<I + 1>>(ctx, inst->Arg(I))...);
        } else {
            result = func(ctx, Arg<typename Traits::template ArgType<I>>(ctx, inst->Arg(I))...);
        }
        // Stored on the instruction, the id is what Def finds when another instruction uses this
        // one as an operand.
        inst->SetDefinition(result.value);
    } else {
        if constexpr (is_first_arg_inst) {
            func(ctx, inst, Arg<typename Traits::template ArgType<I + 1>>(ctx, inst->Arg(I))...);
        } else {
            func(ctx, Arg<typename Traits::template ArgType<I>>(ctx, inst->Arg(I))...);
        }
    }
}

template <IR::Opcode op, auto func>
void Invoke(EmitContext& ctx, IR::Inst* inst) {
    using Traits = FuncTraits<decltype(func)>;
    if constexpr (Traits::NUM_ARGS > 0) {
        // A misdeclared emitter does not build: it consumes every argument of its opcode.
        constexpr bool takes_inst = std::is_same_v<typename Traits::template ArgType<0>, IR::Inst*>;
        // An emitter with the instruction and two operands has NUM_ARGS 3, so its opcode must list
        // 2. EmitPhi takes only the instruction, so Phi has to be listed with 0, and its real
        // operand number is read from the instruction.
        static_assert(Traits::NUM_ARGS - (takes_inst ? 1 : 0) ==
                      IR::Detail::NUM_ARGS[static_cast<size_t>(op)]);
    }
    // An emitter that takes just the context is called without the count check. The register
    // emitters further down rely on that: one signature serves them whatever operands their
    // opcodes have.
    if constexpr (Traits::NUM_ARGS == 0) {
        if constexpr (std::is_same_v<typename Traits::ReturnType, Id>) {
            inst->SetDefinition(func(ctx).value);
        } else {
            func(ctx);
        }
    } else {
        using FirstArgType = typename Traits::template ArgType<0>;
        static constexpr bool is_first_arg_inst = std::is_same_v<FirstArgType, IR::Inst*>;
        using Indices = std::make_index_sequence<Traits::NUM_ARGS - (is_first_arg_inst ? 1 : 0)>;
        Invoke<func, is_first_arg_inst>(ctx, inst, Indices{});
    }
}

// ---- Module emission ----

Id PhiTypeId(EmitContext& ctx, IR::Type type) {
    switch (type) {
    case IR::Type::U1:
        return ctx.U1[1];
    case IR::Type::U32:
        return ctx.U32[1];
    case IR::Type::U64:
        return ctx.U64;
    case IR::Type::F32:
        return ctx.F32[1];
    case IR::Type::U32x2:
        return ctx.U32[2];
    case IR::Type::U32x3:
        return ctx.U32[3];
    case IR::Type::U32x4:
        return ctx.U32[4];
    default:
        UNREACHABLE_MSG("Phi node type {}", type);
    }
}

/// The control flow the walk emits, kept to check that every branch condition is defined in a
/// block that dominates the branch. The structuring can leave a condition whose definition sits
/// in a block beside its use (the SSA construction must give it a defined value); emitting it
/// would give a module that does not validate, so it stops compilation instead.
class ConditionChecker {
public:
    // Blocks are known by their position in program.blocks from here on, and Dominators takes
    // position 0 as the entry. The edges are still missing; the walk adds them one by one.
    explicit ConditionChecker(const IR::Program& program) {
        for (size_t i = 0; i < program.blocks.size(); ++i) {
            index.emplace(program.blocks[i], i);
        }
        predecessors.resize(program.blocks.size());
    }

    // Stored from the target's side, because dominance is computed from predecessors. Both blocks
    // must belong to the program: at() throws for a pointer the constructor did not see.
    void Edge(const IR::Block* from, const IR::Block* to) {
        predecessors[index.at(to)].push_back(index.at(from));
    }

    void Use(const IR::U1& cond, const IR::Block* user, std::string_view node) {
        if (const IR::Inst* def = cond.TryInst()) {
            uses.push_back({def, user, node});
        }
    }

    // Has to wait for the end of the walk. An edge added later, such as the second one into a
    // merge block, can take dominators away, so an earlier check could pass a condition that the
    // finished graph rejects.
    void Check() const {
        if (uses.empty()) {
            return;
        }
        const auto dominators = Dominators();
        for (const auto& use : uses) {
            const auto def = index.find(use.def->GetParent());
            ASSERT_MSG(def != index.end(), "{} condition defined outside the program", use.node);
            const auto& dominated_by = dominators[index.at(use.user)];
            // A definition in the same block as its use passes, since each block dominates itself;
            // the order inside the block is covered by ConditionId.
            if (!dominated_by[def->second]) {
                UNREACHABLE_MSG("{} condition is defined in a block that does not dominate its use", use.node);
            }
        }
    }

private:
    struct ConditionUse {
        const IR::Inst* def;
        const IR::Block* user;
        std::string_view node;
    };

    /// For each block, whether each block dominates it; the entry is the first block. Blocks
    /// the walk never reaches keep "every block" and pass every check.
    std::vector<std::vector<bool>> Dominators() const {
        const size_t n = predecessors.size();
        // A fixed point: blocks start with the full set, the entry with itself alone, and a
        // block's set shrinks to what its predecessors share plus the block itself. With edges 0
        // to 1, 0 to 2 and 1 to 2, block 1 ends with {0, 1} and block 2 with {0, 2}, so a
        // condition defined in block 1 and used in block 2 is rejected.
        std::vector<std::vector<bool>> dom(n, std::vector<bool>(n, true));
        dom[0].assign(n, false);
        dom[0][0] = true;
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t b = 1; b < n; ++b) {
                if (predecessors[b].empty()) {
                    continue;
                }
                // A predecessor not computed yet, as at a loop header, still holds the full set
                // and takes nothing away in the intersection; a later round corrects the result
                // once that set has shrunk.
                std::vector<bool> next = dom[predecessors[b][0]];
                for (size_t p = 1; p < predecessors[b].size(); ++p) {
                    const auto& other = dom[predecessors[b][p]];
                    for (size_t i = 0; i < n; ++i) {
                        next[i] = next[i] && other[i];
                    }
                }
                next[b] = true;
                if (next != dom[b]) {
                    dom[b] = std::move(next);
                    changed = true;
                }
            }
        }
        return dom;
    }

    std::unordered_map<const IR::Block*, size_t> index;
    std::vector<std::vector<size_t>> predecessors;
    std::vector<ConditionUse> uses;
};

/// The id of a branch condition. A condition not emitted yet was defined in a block the syntax
/// list places after its use.
Id ConditionId(EmitContext& ctx, const IR::U1& cond, std::string_view node) {
    // This catches only the order of emission. A definition in a sibling block that was emitted
    // earlier has an id and passes here; ConditionChecker rejects it after the walk.
    const Id id = ctx.Def(cond);
    if (!id) {
        UNREACHABLE_MSG("{} condition is used before its definition is emitted", node);
    }
    return id;
}

/// Per-loop back-edge bound of fragment shaders: a loop that never ends would hang the GPU, so
/// each loop takes at most 4095 back edges per entry. One Private array holds a counter per loop;
/// a loop's counter is cleared in its merge block so that entering it again starts afresh.
class LoopGuard {
public:
    static constexpr u32 MaxBackEdges = 4095;

    // The loops are counted before the walk because the array type needs its length when the first
    // counter is used, and at that point later loops may still be to come.
    LoopGuard(EmitContext& ctx_, const IR::AbstractSyntaxList& syntax_list) : ctx{ctx_} {
        for (const auto& node : syntax_list) {
            num_loops += node.type == IR::AbstractSyntaxNode::Type::Loop ? 1 : 0;
        }
    }

    /// A Loop node: `header` is the block just emitted before it.
    void EnterLoop(const IR::Block* header, const IR::Block* merge) {
        // Numbers follow the order of the Loop nodes, so they stay below num_loops. Header and
        // merge block map to the same number: Guard finds the counter by the first, ResetAtMerge
        // by the second.
        const u32 index = next_loop++;
        loop_of_header[header] = index;
        loop_of_merge[merge] = index;
    }

    /// The Repeat condition combined with the loop's bound.
    Id Guard(const IR::Block* loop_header, Id condition) {
        const auto it = loop_of_header.find(loop_header);
        ASSERT_MSG(it != loop_of_header.end(), "Repeat without its Loop node");
        const Id counter = Counter(it->second);
        const Id n = ctx.OpIAdd(ctx.U32[1], ctx.OpLoad(ctx.U32[1], counter), ctx.u32_one_value);
        ctx.OpStore(counter, n);
        // The comparison uses the count after the increment: at the 4095th back edge n is 4095,
        // below 4096, and the loop may go on; the next time n is 4096 and the loop ends even if
        // its own condition still holds. The bound can only end a loop early, not prolong it.
        return ctx.OpLogicalAnd(ctx.U1[1], condition, ctx.OpULessThan(ctx.U1[1], n, ctx.ConstU32(MaxBackEdges + 1)));
    }

    /// Called after the leading phis of every block: clears the counter of the loop it ends.
    void ResetAtMerge(const IR::Block* block) {
        const auto it = loop_of_merge.find(block);
        if (it != loop_of_merge.end() && ctx.loop_guard) {
            ctx.OpStore(Counter(it->second), ctx.u32_zero_value);
        }
    }

private:
    Id Counter(u32 index) {
        // Created at the first use, so a shader without loops declares no array. The null
        // initializer starts the counters at 0 for each invocation. The variable joins the
        // interface list because later SPIR-V versions want private variables listed there too.
        if (!ctx.loop_guard) {
            const Id array_type = ctx.TypeArray(ctx.U32[1], ctx.ConstU32(num_loops));
            ctx.loop_guard = ctx.DefineVar(array_type, spv::StorageClass::Private, ctx.ConstantNull(array_type));
            ctx.Name(ctx.loop_guard, "loop_guard");
            ctx.interfaces.push_back(ctx.loop_guard);
        }
        const Id pointer = ctx.TypePointer(spv::StorageClass::Private, ctx.U32[1]);
        return ctx.OpAccessChain(pointer, ctx.loop_guard, ctx.ConstU32(index));
    }

    EmitContext& ctx;
    u32 num_loops{};
    u32 next_loop{};
    std::unordered_map<const IR::Block*, u32> loop_of_header;
    std::unordered_map<const IR::Block*, u32> loop_of_merge;
};

// Emits the label and the instructions but no terminator: the branch that closes the block comes
// from the syntax node after it, in EmitMainFunction.
void EmitBlock(EmitContext& ctx, IR::Block* block, LoopGuard* guard) {
    ctx.AddLabel(Id{block->definition});
    bool phis_done = false;
    for (IR::Inst& inst : block->Instructions()) {
        // SPIR-V wants the phis first in a block, so the store that clears the counter has to wait
        // for the first instruction that is not one.
        if (!phis_done && inst.GetOpcode() != IR::Opcode::Phi) {
            phis_done = true;
            if (guard) {
                guard->ResetAtMerge(block);
            }
        }
        EmitInst(ctx, &inst);
    }
    if (!phis_done && guard) {
        guard->ResetAtMerge(block);
    }
    // An emitter may open further labels inside the block, so the label from which a successor is
    // really reached can differ from the first. PatchPhiNodes uses this map to name the right
    // parent.
    ctx.first_to_last_label_map[block->definition] = ctx.last_label;
}

void EmitMainFunction(EmitContext& ctx, const IR::Program& program) {
    using Type = IR::AbstractSyntaxNode::Type;
    // Labels are reserved for the whole program up front, because branches, merges and phis name
    // blocks that are emitted later.
    for (IR::Block* block : program.blocks) {
        block->definition = ctx.OpLabel().value;
    }
    std::optional<LoopGuard> guard;
    if (ctx.info.sw_stage == SwStage::Fragment) {
        guard.emplace(ctx, program.syntax_list);
    }
    ConditionChecker checker{program};
    const IR::Block* last_block = nullptr;
    bool after_block = false;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        // True only when the previous node was a Block, which is then still open. Another Block or
        // an EndIf must close it with a branch; after a Return, for instance, the block has its
        // terminator and a second one would be invalid.
        const bool follows_block = std::exchange(after_block, false);
        switch (node.type) {
        case Type::Block:
            if (follows_block) {
                checker.Edge(last_block, node.data.block);
                ctx.OpBranch(Id{node.data.block->definition});
            }
            EmitBlock(ctx, node.data.block, guard ? &*guard : nullptr);
            last_block = node.data.block;
            after_block = true;
            break;
        case Type::If: {
            const auto& data = node.data.if_node;
            const Id cond = ConditionId(ctx, data.cond, "If");
            checker.Use(data.cond, last_block, "If");
            checker.Edge(last_block, data.body);
            checker.Edge(last_block, data.merge);
            const Id merge = Id{data.merge->definition};
            ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
            ctx.OpBranchConditional(cond, Id{data.body->definition}, merge);
            break;
        }
        case Type::EndIf:
            if (follows_block) {
                checker.Edge(last_block, node.data.end_if.merge);
                ctx.OpBranch(Id{node.data.end_if.merge->definition});
            }
            break;
        case Type::Loop: {
            const auto& data = node.data.loop;
            const Id merge = Id{data.merge->definition};
            // The last block emitted is the loop header: this node closes it with the loop merge
            // and the branch into the body. Registering the loop now lets the guard find it again
            // at the Repeat and at the merge block.
            if (guard) {
                guard->EnterLoop(last_block, data.merge);
            }
            checker.Edge(last_block, data.body);
            ctx.OpLoopMerge(merge, Id{data.continue_block->definition}, spv::LoopControlMask::MaskNone);
            ctx.OpBranch(Id{data.body->definition});
            break;
        }
        case Type::Repeat: {
            const auto& data = node.data.repeat;
            Id cond = ConditionId(ctx, data.cond, "Repeat");
            checker.Use(data.cond, last_block, "Repeat");
            checker.Edge(last_block, data.loop_header);
            checker.Edge(last_block, data.merge);
            if (guard) {
                cond = guard->Guard(data.loop_header, cond);
            }
            ctx.OpBranchConditional(cond, Id{data.loop_header->definition}, Id{data.merge->definition});
            break;
        }
        case Type::Break: {
            const auto& data = node.data.break_node;
            // Leaves the loop when the condition holds and goes on at the skip block otherwise. It
            // needs no merge instruction, because its target is the merge block that the loop has
            // already declared.
            const Id cond = ConditionId(ctx, data.cond, "Break");
            checker.Use(data.cond, last_block, "Break");
            checker.Edge(last_block, data.merge);
            checker.Edge(last_block, data.skip);
            ctx.OpBranchConditional(cond, Id{data.merge->definition}, Id{data.skip->definition});
            break;
        }
        case Type::Return:
            ctx.OpReturn();
            break;
        case Type::Unreachable:
            ctx.OpUnreachable();
            break;
        }
    }
    checker.Check();
}

spv::ExecutionMode GetInputPrimitiveType(AmdGpu::PrimitiveType type) {
    using AmdGpu::PrimitiveType;
    // A geometry shader receives single primitives, so strips count like lists: a line strip
    // arrives as separate lines, a triangle strip as separate triangles. A rectangle is given by
    // three vertices and therefore enters as a triangle.
    switch (type) {
    case PrimitiveType::PointList:
        return spv::ExecutionMode::InputPoints;
    case PrimitiveType::LineList:
    case PrimitiveType::LineStrip:
        return spv::ExecutionMode::InputLines;
    case PrimitiveType::TriangleList:
    case PrimitiveType::TriangleStrip:
    case PrimitiveType::RectList:
        return spv::ExecutionMode::Triangles;
    case PrimitiveType::AdjLineList:
        return spv::ExecutionMode::InputLinesAdjacency;
    case PrimitiveType::AdjTriangleList:
        return spv::ExecutionMode::InputTrianglesAdjacency;
    default:
        UNREACHABLE_MSG("Unknown input primitive type {}", static_cast<u32>(type));
    }
}

spv::ExecutionMode GetOutputPrimitiveType(AmdGpu::GsOutputPrimitiveType type) {
    using AmdGpu::GsOutputPrimitiveType;
    switch (type) {
    case GsOutputPrimitiveType::PointList:
        return spv::ExecutionMode::OutputPoints;
    case GsOutputPrimitiveType::LineStrip:
        return spv::ExecutionMode::OutputLineStrip;
    case GsOutputPrimitiveType::TriangleStrip:
        return spv::ExecutionMode::OutputTriangleStrip;
    default:
        UNREACHABLE_MSG("Unknown output primitive type {}", static_cast<u32>(type));
    }
}

// Declares primitive, spacing and vertex order on the evaluation shader; the control shader states
// only its number of output vertices. One mode of each kind is added, and an unknown primitive or
// spacing stops compilation, because a pipeline cannot tessellate without them.
void DefineTessEvalModes(EmitContext& ctx, Id main, const SwTessEvalRuntimeInfo& tes) {
    switch (tes.tess_type) {
    case AmdGpu::TessellationType::Isoline:
        ctx.AddExecutionMode(main, spv::ExecutionMode::Isolines);
        break;
    case AmdGpu::TessellationType::Triangle:
        ctx.AddExecutionMode(main, spv::ExecutionMode::Triangles);
        break;
    case AmdGpu::TessellationType::Quad:
        ctx.AddExecutionMode(main, spv::ExecutionMode::Quads);
        break;
    default:
        UNREACHABLE_MSG("Tessellation primitive {}", static_cast<u32>(tes.tess_type));
    }
    switch (tes.tess_partitioning) {
    case AmdGpu::TessellationPartitioning::Integer:
        ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
        break;
    case AmdGpu::TessellationPartitioning::Pow2:
        LOG_WARNING(Render_Vulkan,
                    "Tessellation partitioning Pow2 has no Vulkan equivalent, falling back to SpacingEqual");
        ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
        break;
    case AmdGpu::TessellationPartitioning::FracOdd:
        ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingFractionalOdd);
        break;
    case AmdGpu::TessellationPartitioning::FracEven:
        ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingFractionalEven);
        break;
    default:
        UNREACHABLE_MSG("Tessellation spacing {}", static_cast<u32>(tes.tess_partitioning));
    }
    ctx.AddExecutionMode(main, tes.tess_topology == AmdGpu::TessellationTopology::TriangleCcw
                                   ? spv::ExecutionMode::VertexOrderCcw
                                   : spv::ExecutionMode::VertexOrderCw);
}

void DefineEntryPoint(const Profile& profile, const RuntimeInfo& runtime_info, EmitContext& ctx, Id main) {
    // A view into the vector, so nothing may be added to ctx.interfaces between here and
    // AddEntryPoint. Variables that come up during the body, such as the loop counters, are in it
    // by now.
    const Sirit::Span<Id> interfaces(ctx.interfaces.data(), ctx.interfaces.size());
    spv::ExecutionModel model{};
    switch (ctx.info.sw_stage) {
    case SwStage::Fragment:
        model = spv::ExecutionModel::Fragment;
        ctx.AddExecutionMode(main, profile.lower_left_origin_mode ? spv::ExecutionMode::OriginLowerLeft
                                                                  : spv::ExecutionMode::OriginUpperLeft);
        if (ctx.info.has_discard) {
            ctx.AddCapability(spv::Capability::DemoteToHelperInvocation);
        }
        if (ctx.info.stores.Get(IR::Attribute::Depth, 0)) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::DepthReplacing);
        }
        // Early tests run before the shader, so a depth it writes could not take part in them: the
        // two settings exclude each other, and the assertion stops a shader that has both.
        if (runtime_info.hw.fs.depth_before_shader) {
            ASSERT_MSG(!ctx.info.stores.Get(IR::Attribute::Depth, 0),
                       "DEPTH_BEFORE_SHADER enabled with depth exporting shader");
            ctx.AddExecutionMode(main, spv::ExecutionMode::EarlyFragmentTests);
        }
        break;
    case SwStage::TessellationControl:
        model = spv::ExecutionModel::TessellationControl;
        ctx.AddCapability(spv::Capability::Tessellation);
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, runtime_info.sw.tcs.NumOutputControlPoints());
        break;
    case SwStage::TessellationEval:
        model = spv::ExecutionModel::TessellationEvaluation;
        DefineTessEvalModes(ctx, main, runtime_info.sw.tes);
        break;
    case SwStage::Vertex:
        model = spv::ExecutionModel::Vertex;
        break;
    case SwStage::Geometry:
        model = spv::ExecutionModel::Geometry;
        ctx.AddExecutionMode(main, GetInputPrimitiveType(runtime_info.hw.gs.in_primitive));
        ctx.AddExecutionMode(main, GetOutputPrimitiveType(runtime_info.hw.gs.out_primitive[0]));
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, runtime_info.hw.gs.output_vertices);
        ctx.AddExecutionMode(main, spv::ExecutionMode::Invocations, runtime_info.hw.gs.num_invocations);
        break;
    case SwStage::Compute: {
        model = spv::ExecutionModel::GLCompute;
        const auto& size = runtime_info.hw.cs.workgroup_size;
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, size[0], size[1], size[2]);
        break;
    }
    default:
        UNREACHABLE_MSG("Stage {}", static_cast<u32>(ctx.info.hw_stage));
    }
    ctx.AddEntryPoint(model, main, "main", interfaces);
}

} // namespace

void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    const IR::Opcode op = inst->GetOpcode();
    if (op == IR::Opcode::Void) {
        return;
    }
    switch (op) {
// Builds one case per entry of opcodes.inc, so a new opcode there needs an emitter called Emit
// plus its name, or the build fails. Each case returns, which leaves the line after the switch to
// values outside the list.
#define OPCODE(name, ...)                                                                                   \
    case IR::Opcode::name:                                                                                  \
        return Invoke<IR::Opcode::name, &Emit##name>(ctx, inst);
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    }
    UNREACHABLE_MSG("Invalid opcode {}", static_cast<u32>(op));
}

// Fills in the phi operands that EmitPhi left open. The callback gets an operand's number and its
// parent's label but not the phi they belong to, so a cursor walks the IR alongside. That works
// only while blocks are emitted in the order of program.blocks and phis stand at the front of
// their blocks.
void PatchPhiNodes(const IR::Program& program, EmitContext& ctx) {
    auto inst = program.blocks.front()->begin();
    size_t block_index = 0;
    ctx.PatchDeferredPhi([&](size_t phi_arg, Id parent) -> Sirit::PhiOperand {
        // Operand 0 means that the next phi begins. If the following instruction is a phi it is
        // taken, otherwise the search goes on at the front of the next blocks, passing over empty
        // ones and those without phis. Phis with 2 and 3 operands give the numbers 0, 1, 0, 1, 2
        // and so move the cursor twice.
        if (phi_arg == 0) {
            ++inst;
            if (inst == program.blocks[block_index]->end() || inst->GetOpcode() != IR::Opcode::Phi) {
                do {
                    ++block_index;
                    ASSERT(block_index < program.blocks.size());
                    inst = program.blocks[block_index]->begin();
                } while (inst == program.blocks[block_index]->end() || inst->GetOpcode() != IR::Opcode::Phi);
            }
        }
        ASSERT(inst != program.blocks[block_index]->end());
        const auto last = ctx.first_to_last_label_map.find(parent.value);
        ASSERT(last != ctx.first_to_last_label_map.end());
        return {ctx.Def(inst->Arg(phi_arg)), last->second};
    });
}

std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info, const IR::Program& program,
                           Bindings& bindings) {
    ASSERT_MSG(program.info != nullptr && !program.blocks.empty(), "Program without record or blocks");
    EmitContext ctx{profile, runtime_info, *program.info, bindings};
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone, ctx.TypeFunction(ctx.void_id));
    EmitMainFunction(ctx, program);
    ctx.OpFunctionEnd();
    DefineEntryPoint(profile, runtime_info, ctx, main);
    SetupCapabilities(*program.info, profile, runtime_info, ctx);
    SetupFloatControls(ctx, profile, runtime_info, main);
    // Comes last before assembly: a loop's phi can take a value from the end of the loop, which
    // has an id only once the body is emitted.
    PatchPhiNodes(program, ctx);
    return ctx.Assemble();
}

Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    const size_t num_args = inst->NumArgs();
    boost::container::small_vector<Id, 32> blocks;
    blocks.reserve(num_args);
    // The definition holds the block's label from the start of EmitMainFunction, so a parent that
    // is emitted later, as on a back edge, can already be named here.
    for (size_t index = 0; index < num_args; ++index) {
        blocks.push_back(Id{inst->PhiBlock(index)->definition});
    }
    const Id result_type = PhiTypeId(ctx, inst->Flags<IR::Type>());
    return ctx.DeferredOpPhi(result_type, Sirit::Span<Id>(blocks.data(), blocks.size()));
}

// EmitInst returns before the switch for Void; the function exists because the switch names an
// emitter for each opcode.
void EmitVoid(EmitContext&) {}

// Emits nothing: the operand's id becomes the result, so users of this instruction refer to the
// operand directly. An operand without an id has not been emitted yet and stops compilation.
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value) {
    const Id id = ctx.Def(value);
    if (!id) {
        UNREACHABLE_MSG("Forward identity declaration");
    }
    return id;
}

Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value) {
    return EmitConditionRef(ctx, value);
}

// Register accesses become values in SSA construction and their writes die in dead-code
// elimination; none reaches the back end.
#define UNREACHABLE_REGISTER(name)                                                                          \
    void Emit##name(EmitContext&) {                                                                         \
        UNREACHABLE_MSG("Unreachable instruction");                                                         \
    }
UNREACHABLE_REGISTER(GetScc)
UNREACHABLE_REGISTER(GetExec)
UNREACHABLE_REGISTER(GetVcc)
UNREACHABLE_REGISTER(GetVccLo)
UNREACHABLE_REGISTER(GetVccHi)
UNREACHABLE_REGISTER(GetM0)
UNREACHABLE_REGISTER(SetScc)
UNREACHABLE_REGISTER(SetExec)
UNREACHABLE_REGISTER(SetVcc)
UNREACHABLE_REGISTER(SetVccLo)
UNREACHABLE_REGISTER(SetVccHi)
UNREACHABLE_REGISTER(SetM0)
UNREACHABLE_REGISTER(GetScalarRegister)
UNREACHABLE_REGISTER(SetScalarRegister)
UNREACHABLE_REGISTER(GetVectorRegister)
UNREACHABLE_REGISTER(SetVectorRegister)
UNREACHABLE_REGISTER(GetVirtualRegister)
UNREACHABLE_REGISTER(SetVirtualRegister)
UNREACHABLE_REGISTER(GetGotoVariable)
UNREACHABLE_REGISTER(SetGotoVariable)
#undef UNREACHABLE_REGISTER

// Opcodes lowered or removed by the passes before emission.
Id EmitMaskedBitCount32(EmitContext&, Id, Id, Id) {
    // Reached only if a pass left the opcode in place. The function stays because the opcode
    // switch refers to it, and its parameters must still match the opcode's operand count and the
    // types Arg can convert.
    UNREACHABLE_MSG("Unreachable instruction");
}
Id EmitWorkgroupAny(EmitContext&, Id) {
    UNREACHABLE_MSG("Unreachable instruction");
}
Id EmitInterpolateP1(EmitContext&, IR::Attribute, u32, Id) {
    UNREACHABLE_MSG("Unreachable instruction");
}
Id EmitInterpolateP2(EmitContext&, IR::Attribute, u32, Id, Id) {
    UNREACHABLE_MSG("Unreachable instruction");
}
Id EmitImageHandle(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("Unreachable instruction");
}
Id EmitImageSampleRaw(EmitContext&, Id, Id, Id, Id, Id, Id) {
    UNREACHABLE_MSG("Unreachable instruction");
}
Id EmitLoadBufferFormatF32(EmitContext&, IR::Inst*, u32, Id) {
    UNREACHABLE_MSG("SPIR-V instruction");
}
void EmitStoreBufferFormatF32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V instruction");
}
void EmitFPCmpClass32(EmitContext&) {
    UNREACHABLE();
}

} // namespace Shader::Backend::SPIRV
