// Exports: colour targets reformatted for the colour buffer the draw binds, depth, stencil and
// sample mask through MRTZ, positions routed by the vertex output map, and parameters.
#include <bit>

#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/export_position.h"
#include "shader_recompiler/ir/write_conversion.h"
#include "shim/common/assert.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using AmdGpu::ShaderExportFormat;

// Routes a guest export by its target number and writes the enabled components to IR attributes.
// Colour and MRTZ exports first gather their components, unpacking 16-bit halves where needed,
// with an empty value marking an absent one. Colours are then swizzled, converted and adjusted for
// the bound buffer, while MRTZ components go to depth, stencil and sample mask by position. Other
// targets are taken as attribute numbers, with positions passing through the vertex output map.
constexpr u32 MrtzTarget = 8;
constexpr u32 LastRenderTarget = 7;

/// The number format two 16-bit values packed in one VGPR are read with.
NumberFormat NumberFormatCompressed(ShaderExportFormat export_format) {
    // Only the 16-bit formats can be packed two to a VGPR, so a compressed export with any other
    // format stops translation.
    switch (export_format) {
    case ShaderExportFormat::ABGR_FP16:
        return NumberFormat::Float;
    case ShaderExportFormat::ABGR_UNORM16:
        return NumberFormat::Unorm;
    case ShaderExportFormat::ABGR_SNORM16:
        return NumberFormat::Snorm;
    case ShaderExportFormat::ABGR_UINT16:
        return NumberFormat::Uint;
    case ShaderExportFormat::ABGR_SINT16:
        return NumberFormat::Sint;
    default:
        UNREACHABLE_MSG("Unimplemented compressed export format {}", static_cast<u32>(export_format));
    }
}

/// The components a 32-bit export format keeps of the instruction's enable mask.
u32 MaskFromExportFormat(u32 mask, ShaderExportFormat export_format) {
    // The kept bits stay in place, so component i still comes from source i: AR_32 with all four
    // enabled gives 0b1001, leaving components 1 and 2 empty.
    switch (export_format) {
    case ShaderExportFormat::R_32:
        return mask & 0b0001;
    case ShaderExportFormat::GR_32:
        return mask & 0b0011;
    case ShaderExportFormat::AR_32:
        return mask & 0b1001;
    case ShaderExportFormat::ABGR_32:
        return mask;
    default:
        UNREACHABLE_MSG("Unimplemented uncompressed export format {}", static_cast<u32>(export_format));
    }
}

/// The exported components, absent ones empty: two packed halves per VGPR when compressed (the
/// second VGPR's upper half only when `keep_last`), else one F32 per bit of `mask`.
std::array<IR::F32, 4> GatherComponents(Translator& translator, IR::IREmitter& ir, const GcnInst& inst,
                                        ShaderExportFormat export_format, u32 mask, bool keep_last) {
    std::array<IR::F32, 4> components{};
    if (inst.control.exp.compr) {
        const NumberFormat nfmt = NumberFormatCompressed(export_format);
        for (u32 half = 0; half < 2; ++half) {
            // Compressed exports are enabled per VGPR, tested at bits 0 and 2 of the enable mask.
            // An enable mask of 0b0011 yields components 0 and 1 only; `mask` plays no part here.
            if (!((inst.control.exp.en >> (2 * half)) & 1)) {
                continue;
            }
            const IR::Value pair = ir.Unpack2x16(nfmt, translator.GetSrc(inst.src[half]));
            components[2 * half] = IR::F32{ir.CompositeExtract(pair, 0)};
            if (half == 0 || keep_last) {
                components[2 * half + 1] = IR::F32{ir.CompositeExtract(pair, 1)};
            }
        }
        return components;
    }
    for (u32 i = 0; i < 4; ++i) {
        if ((mask >> i) & 1) {
            components[i] = translator.GetSrc<IR::F32>(inst.src[i]);
        }
    }
    return components;
}

} // namespace

void Translator::EmitExport(const GcnInst& inst) {
    const InstControlEXP& exp = inst.control.exp;
    if (info.hw_stage == HwStage::Fragment && exp.vm) {
        // This precedes the routing because each route returns by itself; pixels outside EXEC are
        // dropped whatever the target.
        ir.Discard(ir.LogicalNot(ir.GetExec()));
    }
    const u32 target = exp.target;
    if (target <= LastRenderTarget) {
        return ExportRenderTarget(inst);
    }
    if (target == MrtzTarget) {
        return ExportDepth(inst);
    }
    ASSERT_MSG(!exp.compr, "Compressed exports only supported for render targets");
    const bool tess_emulated_primitive =
        info.sw_stage == SwStage::Vertex && runtime_info.sw.vs.tess_emulated_primitive;
    // The cast relies on the Attribute enum numbering positions and parameters as the hardware
    // numbers its export targets.
    const auto attribute = static_cast<IR::Attribute>(target);
    const bool is_position = attribute >= IR::Attribute::Position0 && attribute <= IR::Attribute::Position3;
    for (u32 i = 0; i < 4; ++i) {
        if (!((exp.en >> i) & 1)) {
            continue;
        }
        const IR::F32 value = GetSrc<IR::F32>(inst.src[i]);
        if (is_position) {
            IR::ExportPosition(ir, runtime_info.hw.vs, tess_emulated_primitive, attribute, i, value);
        } else {
            ir.SetAttribute(attribute, value, i);
        }
    }
}

void Translator::ExportRenderTarget(const GcnInst& inst) {
    const InstControlEXP& exp = inst.control.exp;
    const HwFragmentRuntimeInfo& fs = runtime_info.hw.fs;
    const u32 mrt = exp.target;
    // The target is recorded before the early return, so an export that writes nothing still marks
    // it. Targets end at 7, so each has a bit in the u8.
    info.mrt_mask |= static_cast<u8>(1u << mrt);
    // With dual-source blending both sources blend into colour buffer 0.
    const PsColorBuffer& color_buffer = fs.color_buffers[mrt == 1 && fs.dual_source_blending ? 0 : mrt];
    const auto export_format = static_cast<ShaderExportFormat>(color_buffer.export_format);
    // This must come before the gathering, whose format switches stop on Zero.
    if (export_format == ShaderExportFormat::Zero || exp.en == 0) {
        return;
    }
    // A compressed export passes 0 instead of calling MaskFromExportFormat, which would stop on a
    // 16-bit format.
    const std::array<IR::F32, 4> components =
        GatherComponents(*this, ir, inst, export_format, exp.compr ? 0 : MaskFromExportFormat(exp.en, export_format),
                         true);

    const auto dfmt = static_cast<DataFormat>(color_buffer.data_format);
    const auto nfmt = static_cast<NumberFormat>(color_buffer.num_format);
    const auto conversion = static_cast<AmdGpu::NumberConversion>(color_buffer.num_conversion);
    // Hosts that round 8-bit normalized stores up get values just below the rounding point.
    const bool needs_unorm_fixup =
        profile.needs_unorm_fixup &&
        (nfmt == NumberFormat::Unorm || nfmt == NumberFormat::Snorm || nfmt == NumberFormat::Srgb) &&
        (dfmt == DataFormat::Format8 || dfmt == DataFormat::Format8_8 || dfmt == DataFormat::Format8_8_8_8);
    // Unsigned small floats hold neither negatives nor values past their largest finite 65024.
    const bool ufloat_target =
        (dfmt == DataFormat::Format10_11_11 || dfmt == DataFormat::Format11_11_10) && nfmt == NumberFormat::Float;
    // The attribute follows the exported target, not the buffer looked up: the second dual-source
    // colour takes its format from buffer 0 but is still written to render target 1.
    const IR::Attribute attribute = RegAdd(IR::Attribute::RenderTarget0, static_cast<int>(mrt));
    for (u32 i = 0; i < 4; ++i) {
        const auto swizzle = static_cast<u32>(color_buffer.swizzle.array[i]);
        // Channel selectors start at Red, which is 4, so a Blue of 6 reads component 2. The
        // constant selectors below Red name no channel, and such an output keeps its own
        // component.
        const u32 source = swizzle >= static_cast<u32>(AmdGpu::CompSwizzle::Red) ? swizzle - 4 : i;
        if (components[source].IsEmpty()) {
            continue;
        }
        // The conversion comes first so that the adjustments below act on the value that will be
        // stored.
        IR::F32 converted = IR::ApplyWriteNumberConversion(ir, components[source], conversion);
        if (needs_unorm_fixup) {
            converted = IR::F32{ir.FPSub(converted, ir.Imm32(std::bit_cast<f32>(0x37039605u)))};
        }
        // These formats have three channels, so alpha is left alone. An input of -0.5 becomes 0
        // and 70000 becomes 65024.
        if (ufloat_target && i != 3) {
            const IR::U1 positive = ir.FPGreaterThan(converted, ir.Imm32(0.0f), true);
            converted = IR::F32{
                ir.Select(positive, ir.FPMin(converted, ir.Imm32(65024.0f)), ir.Imm32(0.0f))};
        }
        ir.SetAttribute(attribute, converted, i);
    }
}

void Translator::ExportDepth(const GcnInst& inst) {
    const InstControlEXP& exp = inst.control.exp;
    const HwFragmentRuntimeInfo& fs = runtime_info.hw.fs;
    if (exp.en == 0) {
        return;
    }
    const auto export_format = static_cast<ShaderExportFormat>(fs.z_export_format);
    // A compressed MRTZ export has no fourth component: the second VGPR's upper half is dropped.
    const std::array<IR::F32, 4> components = GatherComponents(
        *this, ir, inst, export_format, exp.compr ? 0 : MaskFromExportFormat(fs.mrtz_mask & exp.en, export_format),
        false);
    // The index is the component's number. The fourth has no depth output to go to, so formats
    // that keep it, such as ABGR_32, send it to Null.
    static constexpr std::array<IR::Attribute, 4> Targets{IR::Attribute::Depth, IR::Attribute::StencilRef,
                                                          IR::Attribute::SampleMask, IR::Attribute::Null};
    for (u32 i = 0; i < 4; ++i) {
        if (!components[i].IsEmpty()) {
            ir.SetAttribute(Targets[i], components[i], 0);
        }
    }
}

} // namespace Shader::Gcn
