/*
 * Turns one component of a position export into an attribute write through the emitter. Position0
 * goes straight to its own attribute. For a later vector the stage's output map is looked up by
 * vector and component, and the output found there decides which attribute and component receive
 * the value, or whether it is logged and dropped. NameOf supplies the output names for the
 * messages.
 */
#include "shader_recompiler/ir/export_position.h"

#include <array>

#include "shader_recompiler/runtime_info.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace Shader::IR {

namespace {

constexpr std::array<std::string_view, 23> OUTPUT_NAMES{
    "None",      "PointSize", "EdgeFlag",  "KillFlag",  "GsCutFlag", "RenderTargetIndex",
    "ViewportIndex", "CullDist0", "CullDist1", "CullDist2", "CullDist3", "CullDist4",
    "CullDist5", "CullDist6", "CullDist7", "ClipDist0", "ClipDist1", "ClipDist2",
    "ClipDist3", "ClipDist4", "ClipDist5", "ClipDist6", "ClipDist7",
};
// Ties the table's length to the last enumerator, so adding an output before ClipDist7 without a
// name fails to compile. The order of the names still has to be kept by hand.
static_assert(OUTPUT_NAMES.size() == static_cast<size_t>(Output::ClipDist7) + 1);

} // namespace

std::string_view NameOf(Output output) {
    const auto index = static_cast<size_t>(output);
    return index < OUTPUT_NAMES.size() ? OUTPUT_NAMES[index] : "Unknown";
}

template <typename StageRuntimeInfo>
void ExportPosition(IREmitter& ir, const StageRuntimeInfo& stage, bool tess_emulated_primitive,
                    Attribute attribute, u32 comp, const F32& value) {
    if (attribute == Attribute::Position0) {
        ir.SetAttribute(Attribute::Position0, value, comp);
        return;
    }
    // Position2 with component 1 gives row 1 and reads outputs[1][1]. An attribute numbered below
    // Position1 wraps to a huge unsigned row, which the range check catches.
    const auto row = static_cast<u64>(attribute) - static_cast<u64>(Attribute::Position1);
    ASSERT_MSG(row < stage.outputs.size() && comp < 4, "Position export {} component {} out of range", attribute,
               comp);
    const Output output = stage.outputs[row][comp];
    // Tested ahead of the switch, which would otherwise write these three outputs.
    if (tess_emulated_primitive &&
        (output == Output::PointSize || output == Output::RenderTargetIndex || output == Output::ViewportIndex)) {
        LOG_WARNING(Render,
                    "{} is exported in vertex shader but tessellation-based primitive emulation is active. "
                    "Not implemented yet.",
                    NameOf(output));
        return;
    }
    const auto first_clip = static_cast<u32>(Output::ClipDist0);
    const auto first_cull = static_cast<u32>(Output::CullDist0);
    const auto index = static_cast<u32>(output);
    switch (output) {
    case Output::None:
        LOG_WARNING(Render_Recompiler, "The {} component of {} isn't mapped, skipping", "xyzw"[comp], attribute);
        return;
    case Output::PointSize:
        return ir.SetAttribute(Attribute::PointSize, value, 0);
    case Output::RenderTargetIndex:
        return ir.SetAttribute(Attribute::RenderTargetIndex, value, 0);
    case Output::ViewportIndex:
        return ir.SetAttribute(Attribute::ViewportIndex, value, 0);
    case Output::EdgeFlag:
    case Output::KillFlag:
    case Output::GsCutFlag:
        UNREACHABLE_MSG("Unhandled output {} on attribute {}", NameOf(output), attribute);
    default:
        break;
    }
    if (index >= first_clip && index <= static_cast<u32>(Output::ClipDist7)) {
        // Relies on the ClipDist outputs being numbered in sequence: ClipDist3 writes component 3
        // of ClipDistance.
        return ir.SetAttribute(Attribute::ClipDistance, value, index - first_clip);
    }
    if (index >= first_cull && index <= static_cast<u32>(Output::CullDist7)) {
        return ir.SetAttribute(Attribute::CullDistance, value, index - first_cull);
    }
    UNREACHABLE_MSG("Unhandled output {} on attribute {}", index, attribute);
}

// The template's body is in this file, so a further stage type needs an instantiation here or it
// will not link.
template void ExportPosition<HwVertexRuntimeInfo>(IREmitter&, const HwVertexRuntimeInfo&, bool, Attribute, u32,
                                                  const F32&);
template void ExportPosition<HwGeometryRuntimeInfo>(IREmitter&, const HwGeometryRuntimeInfo&, bool, Attribute,
                                                    u32, const F32&);

} // namespace Shader::IR
