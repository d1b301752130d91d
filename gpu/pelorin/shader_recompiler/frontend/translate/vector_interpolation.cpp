// Fragment input interpolation. A P1/P2 pair stays as the GPU's two steps until SSA form shows
// what their i and j are (ResolveInterpolationPass): the rasteriser's value where they are the
// prologue's barycentrics, else the arithmetic over per-vertex inputs. Under manual interpolation
// the arithmetic is emitted here.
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

// The values are the raw codes of the move's first source operand, so the encoding fixes them. P10
// and P20 stand for differences from vertex 0, and P0 for vertex 0 itself.
enum class MovSelector : u32 {
    P10 = 0,
    P20 = 1,
    P0 = 2,
};

} // namespace

// The attribute is range-checked here once because the three handlers index the per-input arrays
// with it unchecked. The first switch has already turned away other opcodes, so the default of the
// second can only be the move.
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
    // Nothing is emitted for a default input: P2 writes the whole constant and ignores the
    // accumulator, so no P1 result is needed.
    if (runtime_info.hw.fs.inputs[attr_index].IsDefault()) {
        return;
    }
    const IR::Attribute attribute = RegAdd(IR::Attribute::Param0, static_cast<int>(attr_index));
    const u32 chan = inst.control.vintrp.chan;
    if (!profile.needs_manual_interpolation) {
        const IR::F32 i = GetSrc<IR::F32>(inst.src[0]);
        return SetDst(inst.dst[0], ir.InterpolateP1(attribute, chan, i, pc - inst.length));
    }
    const IR::F32 p0 = ir.GetAttribute(attribute, chan, 0);
    const IR::F32 p1 = ir.GetAttribute(attribute, chan, 1);
    const IR::F32 i = GetSrc<IR::F32>(inst.src[0]);
    // Gives p0 + (p1 - p0) * i. With p0 = 2, p1 = 6 and i = 0.25 this is 3; P2 with p2 = 10 and j
    // = 0.5 then adds 8 * 0.5 and ends at 7.
    SetDst(inst.dst[0], IR::F32{ir.FPFma(ir.FPSub(p1, p0), i, p0)});
}

void Translator::V_INTERP_P2_F32(const GcnInst& inst) {
    const u32 attr_index = inst.control.vintrp.attr;
    const HwFragmentRuntimeInfo::PsInput& input = runtime_info.hw.fs.inputs[attr_index];
    const u32 chan = inst.control.vintrp.chan;
    if (input.IsDefault()) {
        // A default_value of 1 gives 0.0 for channels 0 to 2 and 1.0 for channel 3.
        return SetDst(inst.dst[0], ir.Imm32(DefaultValTable[input.default_value][chan]));
    }
    ASSERT(!input.is_flat);
    const IR::Attribute attribute = RegAdd(IR::Attribute::Param0, static_cast<int>(attr_index));
    if (!profile.needs_manual_interpolation) {
        const IR::F32 j = GetSrc<IR::F32>(inst.src[0]);
        // The destination is also an input: it holds what P1 left there, so it must be read before
        // SetDst replaces it.
        const IR::F32 acc = GetSrc<IR::F32>(inst.dst[0]);
        return SetDst(inst.dst[0], ir.InterpolateP2(attribute, chan, j, acc, pc - inst.length));
    }
    const IR::F32 p0 = ir.GetAttribute(attribute, chan, 0);
    const IR::F32 p2 = ir.GetAttribute(attribute, chan, 2);
    const IR::F32 j = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 acc = GetSrc<IR::F32>(inst.dst[0]);
    // The reads above name single vertices, so the input has to be declared per vertex and not
    // interpolated.
    info.fs_interpolation[attr_index].primary = Qualifier::PerVertex;
    SetDst(inst.dst[0], IR::F32{ir.FPFma(ir.FPSub(p2, p0), j, acc)});
}

void Translator::V_INTERP_MOV_F32(const GcnInst& inst) {
    const u32 attr_index = inst.control.vintrp.attr;
    const HwFragmentRuntimeInfo::PsInput& input = runtime_info.hw.fs.inputs[attr_index];
    const u32 selector = inst.src[0].code;
    ASSERT_MSG(selector < 3, "Invalid V_INTERP_MOV_F32 selector {}", selector);
    const bool has_vertex_inputs =
        profile.supports_amd_shader_explicit_vertex_parameter || profile.supports_fragment_shader_barycentric;
    const bool is_delta = selector != static_cast<u32>(MovSelector::P0);
    // A difference needs the values of other vertices. Without per-vertex inputs it is accepted
    // only on a flat input.
    ASSERT(!is_delta || input.is_flat || has_vertex_inputs);
    const IR::Attribute attribute = RegAdd(IR::Attribute::Param0, static_cast<int>(attr_index));
    const u32 chan = inst.control.vintrp.chan;
    // In this fallback the selector plays no further part, and the flat value is what gets
    // written.
    if (!has_vertex_inputs) {
        info.fs_interpolation[attr_index].primary = Qualifier::Flat;
        return SetDst(inst.dst[0], ir.GetAttribute(attribute, chan, 0));
    }
    info.fs_interpolation[attr_index].primary = Qualifier::PerVertex;
    // P10 reads vertex 1, P20 vertex 2 and P0 vertex 0.
    IR::F32 value = ir.GetAttribute(attribute, chan, (selector + 1) % 3);
    // P0 is already the plain vertex 0 value, and a passthrough input keeps the raw value of the
    // chosen vertex, so neither has vertex 0 subtracted.
    if (is_delta && !input.IsPassthrough()) {
        value = IR::F32{ir.FPSub(value, ir.GetAttribute(attribute, chan, 0))};
    }
    SetDst(inst.dst[0], value);
}

} // namespace Shader::Gcn
