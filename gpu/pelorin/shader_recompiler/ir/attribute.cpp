/*
 * Maps attribute and patch values to the text used in dumps and by the fmt formatters. Runs of
 * numbered slots are named by subtracting the first value of the run, and the system values index
 * a table that must stand in enumeration order.
 */
#include "shader_recompiler/ir/attribute.h"

#include <array>
#include <string_view>

namespace Shader::IR {

namespace {

// Names from ClipDistance (64) to IsHelperInvocation (100).
constexpr std::array<std::string_view, 37> SYSTEM_NAMES{
    "ClipDistance",
    "CullDistance",
    "RenderTargetIndex",
    "ViewportIndex",
    "VertexId",
    "PrimitiveId",
    "InstanceId",
    "IsFrontFace",
    "SampleIndex",
    "GlobalInvocationId",
    "WorkgroupId",
    "WorkgroupIndex",
    "LocalInvocationId",
    "LocalInvocationIndex",
    "FragCoord",
    "BaryCoordNoPersp",
    "BaryCoordNoPerspCentroid",
    "BaryCoordNoPerspSample",
    "BaryCoordSmooth",
    "BaryCoordSmoothCentroid",
    "BaryCoordSmoothSample",
    "BaryCoordPullModel",
    "InvocationId",
    "PatchVertices",
    "TessellationEvaluationPointU",
    "TessellationEvaluationPointV",
    "PackedHullInvocationInfo",
    "OffChipLdsBase",
    "TessFactorsBufferBase",
    "PointSize",
    "StencilRef",
    "SampleMask",
    "PackedAncillary",
    "SubgroupLtMask",
    "BaseVertex",
    "BaseInstance",
    "IsHelperInvocation",
};
// 101 - 64 = 37 entries. This checks the table's length but not its order: an enumerator moved
// within the range needs its name moved too, or later values print under the wrong name.
static_assert(SYSTEM_NAMES.size() == static_cast<u64>(Attribute::Max) - static_cast<u64>(Attribute::ClipDistance));

constexpr std::array<std::string_view, 6> LOD_NAMES{
    "TessellationLodLeft",   "TessellationLodTop",       "TessellationLodRight",
    "TessellationLodBottom", "TessellationLodInteriorU", "TessellationLodInteriorV",
};

} // namespace

std::string NameOf(Attribute attribute) {
    const u64 value = static_cast<u64>(attribute);
    if (value <= 7) {
        return fmt::format("RenderTarget{}", value);
    }
    if (value == 8) {
        return "Depth";
    }
    if (value == 9) {
        return "Null";
    }
    if (value >= 12 && value <= 15) {
        return fmt::format("Position{}", value - 12);
    }
    // Value 37 prints as "Param5".
    if (value >= 32 && value <= 63) {
        return fmt::format("Param{}", value - 32);
    }
    // Value 66 reads entry 2, "RenderTargetIndex". Max itself is excluded, since its index of 37
    // would lie past the table.
    if (value >= 64 && value < static_cast<u64>(Attribute::Max)) {
        return std::string{SYSTEM_NAMES[value - 64]};
    }
    // Reached by 10, 11, 16 to 31 and everything from Max up.
    return fmt::format("<reserved attribute {}>", value);
}

std::string NameOf(Patch patch) {
    const u64 value = static_cast<u64>(patch);
    if (value < LOD_NAMES.size()) {
        return std::string{LOD_NAMES[value]};
    }
    // Value 125 gives 125 - 6, "Component119".
    return fmt::format("Component{}", value - LOD_NAMES.size());
}

} // namespace Shader::IR
