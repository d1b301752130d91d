// Shared by the image emitters and the seamless cube lookup: the image operand list and the
// coordinate fix-ups of the image types that are declared differently from the guest's view.
// Used on the emitting thread only.
#pragma once

#include <optional>

#include <boost/container/static_vector.hpp>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

/// Image operands in mask-bit order, as SPIR-V wants them: add them in increasing bit order.
struct ImageOperands {
    void Add(spv::ImageOperandsMask bit, Id operand);
    void Add(spv::ImageOperandsMask bit, Id first, Id second);
    /// Lod when `lod` is set, else Grad of (dx, dy).
    void AddLodOrGrad(Id lod, Id dx, Id dy);

    /// The mask to pass, or none when there are no operands.
    std::optional<spv::ImageOperandsMask> OptionalMask() const;

    spv::ImageOperandsMask mask = spv::ImageOperandsMask::MaskNone;
    boost::container::static_vector<Id, 4> operands;
};

/// Float coordinates as the declared image takes them: 1D images are declared 2D and cubes as
/// 2D arrays of six layers per cube (s and t in [1, 2], face and cube index packed in f).
Id FixImageCoords(EmitContext& ctx, AmdGpu::ImageType view_type, Id coords);

/// The ids a sample opcode hands to the cube lookup; unset members are 0.
struct CubeLookup {
    Id dref;
    Id lod;
    Id bias;
    Id derivatives_dx;
    Id derivatives_dy;
};

/// A sample of the cube bound at the handle's image binding with the face sampler named by its
/// high 16 bits (the edge sampler is the next binding), blending taps across face edges when the
/// face sampler's filter is seamless. Returns the texel type's 4-vector, or (depth, 0, 0, 0) as
/// four f32 for a depth comparison.
Id EmitCubeSample(EmitContext& ctx, u32 handle, Id coords, const CubeLookup& args);

} // namespace Shader::Backend::SPIRV
