// Fragment input interpolation. The rasteriser interpolates on the host, so a P1/P2 pair becomes
// one read of the interpolated input with its qualifier recorded; under manual interpolation the
// arithmetic stays in the shader over per-vertex inputs.
#include "shader_recompiler/frontend/translate/translate.h"
#include "shim/common/assert.h"

namespace Shader::Gcn {

namespace {

using Qualifier = Info::Interpolation::Qualifier;

/// Indexed [default_value][chan].
constexpr std::array<std::array<f32, 4>, 4> DefaultValTable{{
    {0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
}};

enum class MovSelector : u32 {
    P10 = 0,
    P20 = 1,
    P0 = 2,
};

Info::Interpolation GetInterpolation(IR::Attribute barycentric) {
    switch (barycentric) {
    case IR::Attribute::BaryCoordNoPersp:
        return {Qualifier::NoPerspective, Qualifier::None};
    case IR::Attribute::BaryCoordNoPerspCentroid:
        return {Qualifier::NoPerspective, Qualifier::Centroid};
    case IR::Attribute::BaryCoordNoPerspSample:
        return {Qualifier::NoPerspective, Qualifier::Sample};
    case IR::Attribute::BaryCoordSmooth:
    case IR::Attribute::BaryCoordPullModel:
        return {Qualifier::Smooth, Qualifier::None};
    case IR::Attribute::BaryCoordSmoothCentroid:
        return {Qualifier::Smooth, Qualifier::Centroid};
    case IR::Attribute::BaryCoordSmoothSample:
        return {Qualifier::Smooth, Qualifier::Sample};
    default:
        UNREACHABLE_MSG("Unhandled barycentric attribute {}", barycentric);
    }
}

} // namespace

void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::V_INTERP_P1_F32:
    case Opcode::V_INTERP_P2_F32:
    case Opcode::V_INTERP_MOV_F32:
        break;
    default:
        return LogMissingOpcode(inst);
    }
    // The attribute field reaches 63, but only 32 inputs exist.
    ASSERT_MSG(inst.control.vintrp.attr < HwFragmentRuntimeInfo::MaxInputs,
               "{} reads attribute {}, past the {} fragment inputs", NameOf(inst.opcode),
               inst.control.vintrp.attr.Value(), HwFragmentRuntimeInfo::MaxInputs);
    switch (inst.opcode) {
    case Opcode::V_INTERP_P1_F32:
        return V_INTERP_P1_F32(inst);
    case Opcode::V_INTERP_P2_F32:
        return V_INTERP_P2_F32(inst);
    default:
        return V_INTERP_MOV_F32(inst);
    }
}

void Translator::V_INTERP_P1_F32(const GcnInst& inst) {
    const u32 attr_index = inst.control.vintrp.attr;
    if (!profile.needs_manual_interpolation || runtime_info.hw.fs.inputs[attr_index].IsDefault()) {
        return;
    }
    const IR::Attribute attribute = RegAdd(IR::Attribute::Param0, static_cast<int>(attr_index));
    const u32 chan = inst.control.vintrp.chan;
    const IR::F32 p0 = ir.GetAttribute(attribute, chan, 0);
    const IR::F32 p1 = ir.GetAttribute(attribute, chan, 1);
    const IR::F32 i = GetSrc<IR::F32>(inst.src[0]);
    SetDst(inst.dst[0], IR::F32{ir.FPFma(ir.FPSub(p1, p0), i, p0)});
}

void Translator::V_INTERP_P2_F32(const GcnInst& inst) {
    const u32 attr_index = inst.control.vintrp.attr;
    const HwFragmentRuntimeInfo::PsInput& input = runtime_info.hw.fs.inputs[attr_index];
    const u32 chan = inst.control.vintrp.chan;
    if (input.IsDefault()) {
        return SetDst(inst.dst[0], ir.Imm32(DefaultValTable[input.default_value][chan]));
    }
    ASSERT(!input.is_flat);
    const IR::Attribute attribute = RegAdd(IR::Attribute::Param0, static_cast<int>(attr_index));
    if (profile.needs_manual_interpolation) {
        const IR::F32 p0 = ir.GetAttribute(attribute, chan, 0);
        const IR::F32 p2 = ir.GetAttribute(attribute, chan, 2);
        const IR::F32 j = GetSrc<IR::F32>(inst.src[0]);
        const IR::F32 acc = GetSrc<IR::F32>(inst.dst[0]);
        info.fs_interpolation[attr_index].primary = Info::Interpolation::Qualifier::PerVertex;
        return SetDst(inst.dst[0], IR::F32{ir.FPFma(ir.FPSub(p2, p0), j, acc)});
    }
    // The prologue leaves the barycentrics in the first 16 VGPRs only.
    const u32 j_vgpr = inst.src[0].code;
    ASSERT_MSG(j_vgpr < vgpr_to_interp.size(), "{} takes its barycentric from v{}, past the {} that hold them",
               NameOf(inst.opcode), j_vgpr, vgpr_to_interp.size());
    info.fs_interpolation[attr_index] = GetInterpolation(vgpr_to_interp[j_vgpr]);
    SetDst(inst.dst[0], ir.GetAttribute(attribute, chan, 0));
}

void Translator::V_INTERP_MOV_F32(const GcnInst& inst) {
    const u32 attr_index = inst.control.vintrp.attr;
    const HwFragmentRuntimeInfo::PsInput& input = runtime_info.hw.fs.inputs[attr_index];
    const u32 selector = inst.src[0].code;
    ASSERT_MSG(selector < 3, "Invalid V_INTERP_MOV_F32 selector {}", selector);
    const bool has_vertex_inputs =
        profile.supports_amd_shader_explicit_vertex_parameter || profile.supports_fragment_shader_barycentric;
    const bool is_delta = selector != static_cast<u32>(MovSelector::P0);
    ASSERT(!is_delta || input.is_flat || has_vertex_inputs);
    const IR::Attribute attribute = RegAdd(IR::Attribute::Param0, static_cast<int>(attr_index));
    const u32 chan = inst.control.vintrp.chan;
    if (!has_vertex_inputs) {
        info.fs_interpolation[attr_index].primary = Info::Interpolation::Qualifier::Flat;
        return SetDst(inst.dst[0], ir.GetAttribute(attribute, chan, 0));
    }
    info.fs_interpolation[attr_index].primary = Info::Interpolation::Qualifier::PerVertex;
    // P10 reads vertex 1, P20 vertex 2 and P0 vertex 0.
    IR::F32 value = ir.GetAttribute(attribute, chan, (selector + 1) % 3);
    if (is_delta && !input.IsPassthrough()) {
        value = IR::F32{ir.FPSub(value, ir.GetAttribute(attribute, chan, 0))};
    }
    SetDst(inst.dst[0], value);
}

} // namespace Shader::Gcn
