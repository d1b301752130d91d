// Shader input and output slots, and tessellation patch constants.
#pragma once

#include <string>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::IR {

// The numeric values matter, because other code computes with them: operator+ steps through a run
// of slots, NameOf subtracts the start of a run, and Info::AttributeFlags uses the value as an
// array index.
enum class Attribute : u64 {
    RenderTarget0 = 0,
    RenderTarget1 = 1,
    RenderTarget2 = 2,
    RenderTarget3 = 3,
    RenderTarget4 = 4,
    RenderTarget5 = 5,
    RenderTarget6 = 6,
    RenderTarget7 = 7,
    Depth = 8,
    Null = 9,
    // 10 and 11 are unnamed.
    Position0 = 12,
    Position1 = 13,
    Position2 = 14,
    Position3 = 15,
    // 16 to 31 are unnamed.
    Param0 = 32,
    // These count on from Param0, so Param1 is 33 and Param30 is 62, directly below the fixed 63
    // of Param31.
    Param1, Param2, Param3, Param4, Param5, Param6, Param7, Param8, Param9, Param10, Param11, Param12,
    Param13, Param14, Param15, Param16, Param17, Param18, Param19, Param20, Param21, Param22, Param23,
    Param24, Param25, Param26, Param27, Param28, Param29, Param30,
    Param31 = 63,
    ClipDistance = 64,
    CullDistance,
    RenderTargetIndex,
    ViewportIndex,
    VertexId,
    PrimitiveId,
    InstanceId,
    IsFrontFace,
    SampleIndex,
    GlobalInvocationId,
    WorkgroupId,
    WorkgroupIndex,
    LocalInvocationId,
    LocalInvocationIndex,
    FragCoord,
    BaryCoordNoPersp,
    BaryCoordNoPerspCentroid,
    BaryCoordNoPerspSample,
    BaryCoordSmooth,
    BaryCoordSmoothCentroid,
    BaryCoordSmoothSample,
    BaryCoordPullModel,
    InvocationId,
    PatchVertices,
    TessellationEvaluationPointU,
    TessellationEvaluationPointV,
    PackedHullInvocationInfo,
    OffChipLdsBase,
    TessFactorsBufferBase,
    PointSize,
    StencilRef,
    SampleMask,
    PackedAncillary,
    SubgroupLtMask,
    BaseVertex,
    BaseInstance,
    IsHelperInvocation,
    // One past the last attribute, 101; it serves as an array length and is not a slot.
    Max,
};
static_assert(static_cast<u64>(Attribute::Param31) == 63);
// ClipDistance is 64 and 36 enumerators follow it up to this one. Adding or removing one in
// between fails here.
static_assert(static_cast<u64>(Attribute::IsHelperInvocation) == 100);

// Nothing checks the range: Param0 + 5 is Param5, but RenderTarget7 + 1 is Depth, so the caller
// must keep `num` within the run.
constexpr Attribute operator+(Attribute attr, u64 num) {
    return static_cast<Attribute>(static_cast<u64>(attr) + num);
}

// Of the 120 components, 6 to 125, only the first and last have enumerators; PatchComponent makes
// the ones between.
enum class Patch : u64 {
    TessellationLodLeft = 0,
    TessellationLodTop = 1,
    TessellationLodRight = 2,
    TessellationLodBottom = 3,
    TessellationLodInteriorU = 4,
    TessellationLodInteriorV = 5,
    Component0 = 6,
    Component119 = 125,
};

// `index` runs from 0 to 119 and is not checked; 119 gives 6 + 119 = 125, Component119.
constexpr Patch PatchComponent(u32 index) {
    return static_cast<Patch>(static_cast<u64>(Patch::Component0) + index);
}

/// The enumerator's name; "<reserved attribute N>" for an unnamed value.
std::string NameOf(Attribute attribute);

/// The level-of-detail names, "Component{N}" for every value N + 6.
std::string NameOf(Patch patch);

} // namespace Shader::IR

// Parsing is inherited from the string_view formatter, so width and alignment work on the name.
// The temporary string from NameOf lives until the format call has returned.
template <>
struct fmt::formatter<Shader::IR::Attribute> : fmt::formatter<std::string_view> {
    auto format(Shader::IR::Attribute attribute, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(NameOf(attribute), ctx);
    }
};

template <>
struct fmt::formatter<Shader::IR::Patch> : fmt::formatter<std::string_view> {
    auto format(Shader::IR::Patch patch, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(NameOf(patch), ctx);
    }
};
