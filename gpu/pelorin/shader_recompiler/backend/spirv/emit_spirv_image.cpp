// Image emitters: samples, gathers, size and level queries, reads and writes of the context's
// images and samplers, and the GCN cube-coordinate helpers. Cube samples whose sampler is marked
// for seam handling go to EmitCubeSample. Descriptor facts read here (the storage clamp of the
// small-float formats) come from the guest's descriptors at emission time and are compiled in.
#include "shader_recompiler/backend/spirv/emit_spirv_image.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/inst_info.h"

#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace Shader::Backend::SPIRV {

using ViewType = AmdGpu::ImageType;
using Mask = spv::ImageOperandsMask;

// Appends the operand word and its mask bit together. SPIR-V expects the operand words in
// ascending order of their bits (Bias, Lod, Grad, ConstOffset, Offset, Sample), and nothing here
// sorts them, so callers must add them in that order and add each bit at most once.
void ImageOperands::Add(Mask bit, Id operand) {
    mask = mask | bit;
    operands.push_back(operand);
}

// Grad is the one operand used here that takes two words. Both go under a single bit, x derivative
// first.
void ImageOperands::Add(Mask bit, Id first, Id second) {
    mask = mask | bit;
    operands.push_back(first);
    operands.push_back(second);
}

// The test asks whether a lod id exists, not what level it holds: a constant level of 0.0 still
// has an id and selects Lod. Without a lod, dx and dy are added unchecked, so the caller must
// supply both.
void ImageOperands::AddLodOrGrad(Id lod, Id dx, Id dy) {
    if (lod) {
        Add(Mask::Lod, lod);
    } else {
        Add(Mask::Grad, dx, dy);
    }
}

// For instructions whose image operands are optional. With nothing added the mask is left out
// altogether. Explicit-lod samples must carry a mask, so their emitters pass the mask field
// directly.
std::optional<Mask> ImageOperands::OptionalMask() const {
    if (operands.empty()) {
        return std::nullopt;
    }
    return mask;
}

// Turns guest float coordinates into those of the declared image type. Samples, gathers and the
// lod query all pass through here, so a change to how a view type is declared must be matched in
// this switch, in FixIntCoords and in the size query.
Id FixImageCoords(EmitContext& ctx, AmdGpu::ImageType view_type, Id coords) {
    switch (view_type) {
    case ViewType::Color1D:
        return ctx.OpCompositeConstruct(ctx.F32[2], coords, ctx.f32_zero_value);
    case ViewType::Color1DArray:
        // The layer arrives second but a 2D array wants it third: (s, layer) becomes (s, 0,
        // layer).
        return ctx.OpCompositeConstruct(ctx.F32[3], ctx.OpCompositeExtract(ctx.F32[1], coords, 0u),
                                        ctx.f32_zero_value, ctx.OpCompositeExtract(ctx.F32[1], coords, 1u));
    case ViewType::Cube: {
        const Id s = ctx.OpCompositeExtract(ctx.F32[1], coords, 0u);
        const Id t = ctx.OpCompositeExtract(ctx.F32[1], coords, 1u);
        const Id f = ctx.OpCompositeExtract(ctx.F32[1], coords, 2u);
        // Layer 6 * cube + face = f - 8 * cube + 6 * cube.
        const Id cube = ctx.OpFloor(ctx.F32[1], ctx.OpFDiv(ctx.F32[1], f, ctx.ConstF32(8.0f)));
        // With f = 11, cube = floor(11 / 8) = 1 and the layer is 11 - 2 = 9, which is face 3 of
        // the second cube (6 + 3). For a plain cube f stays below 8, cube is 0 and the face number
        // passes through unchanged.
        const Id layer = ctx.OpFSub(ctx.F32[1], f, ctx.OpFMul(ctx.F32[1], ctx.ConstF32(2.0f), cube));
        const Id one = ctx.f32_one_value;
        // Guest face coordinates are offset by one, so the centre of a face, 1.5, becomes the
        // normalized 0.5.
        return ctx.OpCompositeConstruct(ctx.F32[3], ctx.OpFSub(ctx.F32[1], s, one), ctx.OpFSub(ctx.F32[1], t, one),
                                        layer);
    }
    default:
        return coords;
    }
}

namespace {

bool Is1D(ViewType type) {
    return type == ViewType::Color1D || type == ViewType::Color1DArray;
}

const EmitContext::TextureDefinition& Texture(EmitContext& ctx, u32 handle) {
    // The low 16 bits of a handle index the image and the high 16 bits the sampler: 0x00020005
    // means image 5 with sampler 2. The index is not range-checked here.
    return ctx.images[handle & 0xFFFF];
}

/// The image of the handle combined with its sampler.
Id SampledImage(EmitContext& ctx, u32 handle) {
    const auto& texture = Texture(ctx, handle);
    const Id image = ctx.OpLoad(texture.image_type, texture.id);
    const Id sampler = ctx.OpLoad(ctx.sampler_type, ctx.samplers[handle >> 16]);
    // SPIR-V requires the result of OpSampledImage to be consumed in the block that creates it, so
    // each emitter builds a new one instead of keeping it for later use.
    return ctx.OpSampledImage(texture.sampled_type, image, sampler);
}

bool TakesCubePath(EmitContext& ctx, u32 handle) {
    // The decision is made per sampler while emitting, so a shader contains either the plain
    // sample or the cube sequence for a given instruction, with no run-time branch between them.
    return ctx.info.samplers[handle >> 16].cube == CubeSampling::Face;
}

/// Integer coordinates of reads and writes: 1D images are declared 2D; cubes are already layers.
Id FixIntCoords(EmitContext& ctx, ViewType view_type, Id coords) {
    switch (view_type) {
    case ViewType::Color1D:
        return ctx.OpCompositeConstruct(ctx.U32[2], coords, ctx.u32_zero_value);
    case ViewType::Color1DArray:
        // The integer form of the same reordering: texel 7 of layer 3, given as (7, 3), becomes
        // (7, 0, 3).
        return ctx.OpCompositeConstruct(ctx.U32[3], ctx.OpCompositeExtract(ctx.U32[1], coords, 0u),
                                        ctx.u32_zero_value, ctx.OpCompositeExtract(ctx.U32[1], coords, 1u));
    default:
        return coords;
    }
}

/// The signed constant of an immediate offset, or of a composite of immediates; 0 otherwise.
Id ConstantOffset(EmitContext& ctx, const IR::Value& offset, bool is_1d) {
    // An immediate is a single value. The cast keeps its bits, so 0xFFFFFFFF becomes -1, and for a
    // 1D image the pair (-1, 0).
    if (offset.IsImmediate()) {
        const s32 value = static_cast<s32>(offset.U32());
        return is_1d ? ctx.ConstS32(value, 0) : ctx.ConstS32(value);
    }
    // Inst() needs a value that is neither immediate nor empty. The branch above rules out the
    // first and AddOffset the second.
    const IR::Inst* inst = offset.Inst();
    const IR::Opcode op = inst->GetOpcode();
    if (op != IR::Opcode::CompositeConstructU32x2 && op != IR::Opcode::CompositeConstructU32x3) {
        // The empty id means "not a constant" to AddOffset. It cannot be confused with an offset
        // of zero, because a zero constant has a valid id of its own.
        return Id{};
    }
    std::array<s32, 3> values{};
    for (size_t i = 0; i < inst->NumArgs(); ++i) {
        const IR::Value arg = inst->Arg(i);
        // One run-time component makes the whole offset non-constant, even when the others are
        // immediates.
        if (!arg.IsImmediate()) {
            return Id{};
        }
        values[i] = static_cast<s32>(arg.U32());
    }
    if (op == IR::Opcode::CompositeConstructU32x2) {
        return ctx.ConstS32(values[0], values[1]);
    }
    return ctx.ConstS32(values[0], values[1], values[2]);
}

/// A constant offset becomes ConstOffset; one known only at run time becomes Offset where the
/// instruction allows it (the gathers) and is dropped elsewhere. 1D images take (offset, 0).
void AddOffset(EmitContext& ctx, ImageOperands& operands, ViewType type, const IR::Value& offset,
               bool can_use_runtime_offsets) {
    if (offset.IsEmpty()) {
        return;
    }
    const bool is_1d = Is1D(type);
    // The constant form is tried first because every sample and gather accepts it, while Offset is
    // limited to the gathers.
    if (const Id constant = ConstantOffset(ctx, offset, is_1d)) {
        // A ConstOffset operand must itself be a constant, so the 1D pair is a constant too.
        operands.Add(Mask::ConstOffset, constant);
        return;
    }
    if (!can_use_runtime_offsets) {
        LOG_WARNING(Render_Vulkan, "Runtime offset provided to unsupported image sample instruction");
        // The sample is still emitted, only without its offset, so a shader that relies on it
        // reads the unshifted texel instead of failing to compile.
        return;
    }
    const Id id = ctx.Def(offset);
    operands.Add(Mask::Offset, is_1d ? ctx.OpCompositeConstruct(ctx.U32[2], id, ctx.u32_zero_value) : id);
}

void AddDerivatives(EmitContext& ctx, ImageOperands& operands, ViewType type, Id dx, Id dy) {
    // Grad needs both derivatives, so unless both ids are present nothing is added. The
    // non-gradient samples pass empty ids and leave through here.
    if (!dx || !dy) {
        return;
    }
    // Derivatives need one component per image dimension and never include the array layer, so 1D
    // and 1D array images both get (d, 0) to match their 2D declaration.
    if (Is1D(type)) {
        dx = ctx.OpCompositeConstruct(ctx.F32[2], dx, ctx.f32_zero_value);
        dy = ctx.OpCompositeConstruct(ctx.F32[2], dy, ctx.f32_zero_value);
    }
    operands.Add(Mask::Grad, dx, dy);
}

/// The texel of an integer image travels as f32 bits.
Id AsFloat4(EmitContext& ctx, const EmitContext::TextureDefinition& texture, Id texel) {
    return texture.is_integer ? ctx.OpBitcast(ctx.F32[4], texel) : texel;
}

/// A depth comparison's single value as (value, 0, 0, 0).
Id WidenDepth(EmitContext& ctx, const EmitContext::TextureDefinition& texture, Id value) {
    const Id depth = texture.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
    const Id zero = ctx.f32_zero_value;
    return ctx.OpCompositeConstruct(ctx.F32[4], depth, zero, zero, zero);
}

/// One of the four non-gather samples on the plain path: set-up, operands, instruction, result.
template <typename Sample>
Id EmitPlainSample(EmitContext& ctx, u32 handle, Id coords, Id level, Mask level_bit, Id dx, Id dy,
                   const IR::Value& offset, bool is_depth, Sample&& sample) {
    const auto& texture = Texture(ctx, handle);
    const Id sampled = SampledImage(ctx, handle);
    ImageOperands operands;
    // An absent level adds nothing and leaves level_bit unused. That is how the gradient sample
    // can pass Mask::Lod with an empty level and end up with Grad alone.
    if (level) {
        operands.Add(level_bit, level);
    }
    // Level, then derivatives, then offset is the ascending bit order that ImageOperands relies
    // on. Swapping these calls would pair operand words with the wrong bits.
    AddDerivatives(ctx, operands, texture.view_type, dx, dy);
    AddOffset(ctx, operands, texture.view_type, offset, false);
    // data_types is indexed by component count. A depth comparison returns a scalar, any other
    // sample four components, and the result type has to agree with the instruction that the
    // callback emits.
    const Id result_type = is_depth ? (*texture.data_types)[1] : (*texture.data_types)[4];
    const Id texel = sample(result_type, sampled, FixImageCoords(ctx, texture.view_type, coords), operands);
    // Both branches return a float vector of four, so users of the result need not know whether
    // the image is an integer one or the sample a comparison.
    return is_depth ? WidenDepth(ctx, texture, texel) : AsFloat4(ctx, texture, texel);
}

} // namespace

// The bias may be absent, in which case the sample can end up without any operands; hence
// OptionalMask in the callback.
Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id bias, const IR::Value& offset) {
    if (TakesCubePath(ctx, handle)) {
        return EmitCubeSample(ctx, handle, coords, {.bias = bias});
    }
    return EmitPlainSample(ctx, handle, coords, bias, Mask::Bias, {}, {}, offset, false,
                           [&](Id type, Id sampled, Id fixed, const ImageOperands& ops) {
                               return ctx.OpImageSampleImplicitLod(type, sampled, fixed, ops.OptionalMask(),
                                                                   ops.operands);
                           });
}

// The lod id must be present on the plain path: it supplies the operand that makes the level
// explicit, and the mask is passed unconditionally.
Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, const IR::Value& offset) {
    if (TakesCubePath(ctx, handle)) {
        return EmitCubeSample(ctx, handle, coords, {.lod = lod});
    }
    return EmitPlainSample(ctx, handle, coords, lod, Mask::Lod, {}, {}, offset, false,
                           [&](Id type, Id sampled, Id fixed, const ImageOperands& ops) {
                               return ctx.OpImageSampleExplicitLod(type, sampled, fixed, ops.mask, ops.operands);
                           });
}

// The reference value is an argument of the instruction itself and not an image operand, so the
// callback captures it and EmitPlainSample only learns that the result is a scalar.
Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref, Id bias,
                                  const IR::Value& offset) {
    if (TakesCubePath(ctx, handle)) {
        return EmitCubeSample(ctx, handle, coords, {.dref = dref, .bias = bias});
    }
    return EmitPlainSample(ctx, handle, coords, bias, Mask::Bias, {}, {}, offset, true,
                           [&](Id type, Id sampled, Id fixed, const ImageOperands& ops) {
                               return ctx.OpImageSampleDrefImplicitLod(type, sampled, fixed, dref,
                                                                       ops.OptionalMask(), ops.operands);
                           });
}

Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref, Id lod,
                                  const IR::Value& offset) {
    if (TakesCubePath(ctx, handle)) {
        return EmitCubeSample(ctx, handle, coords, {.dref = dref, .lod = lod});
    }
    return EmitPlainSample(ctx, handle, coords, lod, Mask::Lod, {}, {}, offset, true,
                           [&](Id type, Id sampled, Id fixed, const ImageOperands& ops) {
                               return ctx.OpImageSampleDrefExplicitLod(type, sampled, fixed, dref, ops.mask,
                                                                       ops.operands);
                           });
}

// SPIR-V has no separate gradient instruction: this is an explicit-lod sample whose level comes
// from Grad instead of Lod.
Id EmitImageGradient(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id derivatives_dx, Id derivatives_dy,
                     const IR::Value& offset, const IR::Value&) {
    if (TakesCubePath(ctx, handle)) {
        return EmitCubeSample(ctx, handle, coords,
                              {.derivatives_dx = derivatives_dx, .derivatives_dy = derivatives_dy});
    }
    return EmitPlainSample(ctx, handle, coords, {}, Mask::Lod, derivatives_dx, derivatives_dy, offset, false,
                           [&](Id type, Id sampled, Id fixed, const ImageOperands& ops) {
                               return ctx.OpImageSampleExplicitLod(type, sampled, fixed, ops.mask, ops.operands);
                           });
}

// Gathers always take the plain path, whatever the sampler's cube setting, and are the only
// callers that allow run-time offsets.
Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, const IR::Value& offset) {
    const auto& texture = Texture(ctx, handle);
    const Id sampled = SampledImage(ctx, handle);
    ImageOperands operands;
    AddOffset(ctx, operands, texture.view_type, offset, true);
    // The channel to gather is stored in the instruction's flags, not in its arguments, and is
    // emitted as a constant.
    const u32 component = inst->Flags<IR::TextureInstInfo>().gather_comp;
    const Id texels = ctx.OpImageGather((*texture.data_types)[4], sampled,
                                        FixImageCoords(ctx, texture.view_type, coords), ctx.ConstU32(component),
                                        operands.OptionalMask(), operands.operands);
    return AsFloat4(ctx, texture, texels);
}

// The four components are the comparison results of four texels, so unlike the comparison samples
// the result is already a full vector and needs no widening.
Id EmitImageGatherDref(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, const IR::Value& offset, Id dref) {
    const auto& texture = Texture(ctx, handle);
    const Id sampled = SampledImage(ctx, handle);
    ImageOperands operands;
    AddOffset(ctx, operands, texture.view_type, offset, true);
    const Id texels =
        ctx.OpImageDrefGather((*texture.data_types)[4], sampled, FixImageCoords(ctx, texture.view_type, coords), dref,
                              operands.OptionalMask(), operands.operands);
    return AsFloat4(ctx, texture, texels);
}

// Returns four unsigned values: width, then height and depth or layers as the view type has them,
// and the level count last. Values that do not apply are zero, as is the level count when has_mips
// is false. The lod is used only for sampled, single-sampled images.
Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst*, u32 handle, Id lod, bool has_mips) {
    const auto& texture = Texture(ctx, handle);
    const Id image = ctx.OpLoad(texture.image_type, texture.id);
    const Id zero = ctx.u32_zero_value;
    // A storage view shows one level, and only sampled images may be asked for their levels.
    const Id mips = !has_mips ? zero : texture.is_storage ? ctx.u32_one_value : ctx.OpImageQueryLevels(ctx.U32[1], image);
    // Storage images have no levels to query a size of.
    const auto size = [&](u32 components) {
        return texture.is_storage ? ctx.OpImageQuerySize(ctx.U32[components], image)
                                  : ctx.OpImageQuerySizeLod(ctx.U32[components], image, lod);
    };
    const auto at = [&](Id vector, u32 index) { return ctx.OpCompositeExtract(ctx.U32[1], vector, index); };
    switch (texture.view_type) {
    case ViewType::Color1D:
        // The image is declared 2D, so two components are queried and the height is discarded.
        return ctx.OpCompositeConstruct(ctx.U32[4], at(size(2), 0), zero, zero, mips);
    case ViewType::Color2D: {
        const Id wh = size(2);
        return ctx.OpCompositeConstruct(ctx.U32[4], at(wh, 0), at(wh, 1), zero, mips);
    }
    case ViewType::Color1DArray: {
        const Id whl = size(3);
        // The query yields (width, 1, layers). The guest expects the layers right after the width,
        // so 256 texels in 5 layers are returned as (256, 5, 0, mips).
        return ctx.OpCompositeConstruct(ctx.U32[4], at(whl, 0), at(whl, 2), zero, mips);
    }
    case ViewType::Color3D:
    case ViewType::Cube:
    case ViewType::Color2DArray: {
        const Id xyz = size(3);
        // The third component is the depth of a 3D image and the layer count of the others. For a
        // cube it counts faces, in line with the 6 * cube + face layers used for sampling.
        return ctx.OpCompositeConstruct(ctx.U32[4], at(xyz, 0), at(xyz, 1), at(xyz, 2), mips);
    }
    case ViewType::Color2DMsaa: {
        // A multisampled image has a single level and SPIR-V forbids the size query with a lod on
        // it, so this case bypasses the size helper.
        const Id wh = ctx.OpImageQuerySize(ctx.U32[2], image);
        return ctx.OpCompositeConstruct(ctx.U32[4], at(wh, 0), at(wh, 1), zero, mips);
    }
    default:
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
}

Id EmitImageQueryLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords) {
    const auto& texture = Texture(ctx, handle);
    // The result has two floats, unlike the four of a sample: the level that would be accessed,
    // then the computed level of detail relative to the base level.
    return ctx.OpImageQueryLod(ctx.F32[2], SampledImage(ctx, handle), FixImageCoords(ctx, texture.view_type, coords));
}

Id EmitImageRead(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms) {
    const auto& texture = Texture(ctx, handle);
    const Id image = ctx.OpLoad(texture.image_type, texture.id);
    const Id fixed = FixIntCoords(ctx, texture.view_type, coords);
    const Id result_type = (*texture.data_types)[4];
    ImageOperands operands;
    Id texel;
    if (texture.is_storage) {
        // A lod on a storage image needs device support. Without it emission stops here, since
        // reads have no counterpart to the per-level bindings that EmitImageWrite falls back on.
        if (lod) {
            if (!ctx.profile.supports_image_load_store_lod) {
                UNREACHABLE_MSG("Unsupported ImageRead with Lod");
            }
            operands.Add(Mask::Lod, lod);
        }
        texel = ctx.OpImageRead(result_type, image, fixed, operands.OptionalMask(), operands.operands);
    } else if (texture.view_type == ViewType::Color2DMsaa) {
        // Sample indices wrap at the image's sample count; a multisampled fetch always names one.
        const Id sample = ms ? ctx.OpUMod(ctx.U32[1], ms, ctx.OpImageQuerySamples(ctx.U32[1], image))
                             : ctx.u32_zero_value;
        operands.Add(Mask::Sample, sample);
        texel = ctx.OpImageFetch(result_type, image, fixed, operands.OptionalMask(), operands.operands);
    } else {
        if (ms) {
            // A single-sampled image cannot take a Sample operand: it is left out.
            LOG_ERROR(Render_Recompiler, "image is not MS but ms operand is provided");
        }
        if (lod) {
            operands.Add(Mask::Lod, lod);
        }
        texel = ctx.OpImageFetch(result_type, image, fixed, operands.OptionalMask(), operands.operands);
    }
    return AsFloat4(ctx, texture, texel);
}

void EmitImageWrite(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms, Id color) {
    const auto& texture = Texture(ctx, handle);
    // Normally the image's own variable; the fallback below replaces it with a pointer to one
    // element. The load must therefore come after that choice.
    Id variable = texture.id;
    ImageOperands operands;
    if (lod) {
        if (ctx.profile.supports_image_load_store_lod) {
            operands.Add(Mask::Lod, lod);
        } else {
            // Without level access each level is its own binding of the variable's array.
            LOG_WARNING(Render, "Fallback for ImageWrite with LOD");
            // The access chain is only valid when the variable was declared as an array of levels,
            // which this mode stands for.
            ASSERT(texture.mip_fallback_mode == MipStorageFallbackMode::DynamicIndex);
            const Id pointer = ctx.TypePointer(spv::StorageClass::UniformConstant, texture.image_type);
            // The level selects the array element, so lod 2 writes through the third binding. No
            // Lod operand is added, as the chosen binding already shows that level.
            variable = ctx.OpAccessChain(pointer, texture.id, lod);
        }
    }
    if (ms) {
        operands.Add(Mask::Sample, ms);
    }
    const Id image = ctx.OpLoad(texture.image_type, variable);
    Id texel = color;
    if (texture.is_integer) {
        // The reverse of AsFloat4: the colour's bits are reinterpreted, not converted, so an
        // integer that was read and written back keeps its exact value.
        texel = ctx.OpBitcast((*texture.data_types)[4], color);
    } else {
        const AmdGpu::Image sharp = ctx.info.images[handle & 0xFFFF].GetSharp(ctx.info);
        const auto data_format = static_cast<AmdGpu::DataFormat>(sharp.data_format.Value());
        const auto num_format = static_cast<AmdGpu::NumberFormat>(sharp.num_format.Value());
        if (num_format == AmdGpu::NumberFormat::Float && (data_format == AmdGpu::DataFormat::Format10_11_11 ||
                                                          data_format == AmdGpu::DataFormat::Format11_11_10)) {
            // Unsigned small floats: negatives and NaN store 0, overflow the largest finite value.
            const Id max = ctx.ConstF32(65024.0f);
            // Only the first three components are clamped; the fourth keeps the value it came
            // with.
            for (u32 c = 0; c < 3; ++c) {
                const Id value = ctx.OpCompositeExtract(ctx.F32[1], texel, c);
                // The comparison is ordered, so it is false for NaN as well as for zero and
                // negatives, and the select below then yields 0. Testing for "less than zero"
                // instead would let NaN through to the minimum.
                const Id positive = ctx.OpFOrdGreaterThan(ctx.U1[1], value, ctx.f32_zero_value);
                const Id clamped =
                    ctx.OpSelect(ctx.F32[1], positive, ctx.OpFMin(ctx.F32[1], value, max), ctx.f32_zero_value);
                texel = ctx.OpCompositeInsert(ctx.F32[4], clamped, texel, c);
            }
        }
    }
    ctx.OpImageWrite(image, FixIntCoords(ctx, texture.view_type, coords), texel, operands.OptionalMask(),
                     operands.operands);
}

namespace {

/// The GCN cube selection: z's value when |z| is the largest, else y's when |y| >= |x|, else x's.
Id SelectByMajorAxis(EmitContext& ctx, Id x, Id y, Id z, Id x_value, Id y_value, Id z_value) {
    const Id ax = ctx.OpFAbs(ctx.F32[1], x);
    const Id ay = ctx.OpFAbs(ctx.F32[1], y);
    const Id az = ctx.OpFAbs(ctx.F32[1], z);
    // Ties go to z, so (1, 1, 1) selects z, and so does the zero vector.
    const Id z_major = ctx.OpLogicalAnd(ctx.U1[1], ctx.OpFOrdGreaterThanEqual(ctx.U1[1], az, ax),
                                        ctx.OpFOrdGreaterThanEqual(ctx.U1[1], az, ay));
    // Comparing with x is enough: this result only matters when z is not major, and then |y| >=
    // |x| implies that |y| also exceeds |z|.
    const Id y_major = ctx.OpFOrdGreaterThanEqual(ctx.U1[1], ay, ax);
    // All three candidates are computed beforehand and chosen with selects, so no control flow is
    // added to the shader. A NaN in x or y makes both tests fail and yields x's value.
    return ctx.OpSelect(ctx.F32[1], z_major, z_value, ctx.OpSelect(ctx.F32[1], y_major, y_value, x_value));
}

Id IsNegative(EmitContext& ctx, Id value) {
    // Zero, negative zero and NaN all count as not negative and therefore take the positive face.
    return ctx.OpFOrdLessThan(ctx.U1[1], value, ctx.f32_zero_value);
}

/// condition ? a : b.
Id SelectF32(EmitContext& ctx, Id condition, Id a, Id b) {
    return ctx.OpSelect(ctx.F32[1], condition, a, b);
}

} // namespace

Id EmitCubeFaceIndex(EmitContext& ctx, IR::Inst*, Id x, Id y, Id z) {
    if (ctx.profile.supports_native_cube_calc) {
        return ctx.OpCubeFaceIndexAMD(ctx.F32[1], ctx.OpCompositeConstruct(ctx.F32[3], x, y, z));
    }
    // Gives the odd face number to the negative direction. For (0.2, -0.9, 0.1) y is major and
    // negative, so the result is 3.
    const auto face = [&](Id v, f32 negative, f32 positive) {
        return SelectF32(ctx, IsNegative(ctx, v), ctx.ConstF32(negative), ctx.ConstF32(positive));
    };
    return SelectByMajorAxis(ctx, x, y, z, face(x, 1.0f, 0.0f), face(y, 3.0f, 2.0f), face(z, 5.0f, 4.0f));
}

// The horizontal face coordinate, not yet divided by the major axis. For (-1, 0.3, 0.5) x is major
// and negative, so the result is z = 0.5. On the y faces it is x whatever the sign.
Id EmitCubeFaceCoordS(EmitContext& ctx, IR::Inst*, Id x, Id y, Id z) {
    const Id x_value = SelectF32(ctx, IsNegative(ctx, x), z, ctx.OpFNegate(ctx.F32[1], z));
    const Id z_value = SelectF32(ctx, IsNegative(ctx, z), ctx.OpFNegate(ctx.F32[1], x), x);
    return SelectByMajorAxis(ctx, x, y, z, x_value, x, z_value);
}

// The vertical counterpart, which must choose the same axis as the other helpers. The x and z
// faces use -y; the y faces use z, negated on the negative one. The vector (-1, 0.3, 0.5) gives
// -0.3.
Id EmitCubeFaceCoordT(EmitContext& ctx, IR::Inst*, Id x, Id y, Id z) {
    const Id minus_y = ctx.OpFNegate(ctx.F32[1], y);
    const Id y_value = SelectF32(ctx, IsNegative(ctx, y), ctx.OpFNegate(ctx.F32[1], z), z);
    return SelectByMajorAxis(ctx, x, y, z, minus_y, y_value, minus_y);
}

// Returns twice the major component with its sign kept: (-1, 0.3, 0.5) gives -2. Because of the
// doubling, dividing a face coordinate by this magnitude lands in -0.5 to 0.5. The zero vector
// gives 0, which leaves that division undefined.
Id EmitCubeFaceMajorAxis(EmitContext& ctx, IR::Inst*, Id x, Id y, Id z) {
    const Id two = ctx.ConstF32(2.0f);
    return SelectByMajorAxis(ctx, x, y, z, ctx.OpFMul(ctx.F32[1], two, x), ctx.OpFMul(ctx.F32[1], two, y),
                             ctx.OpFMul(ctx.F32[1], two, z));
}

} // namespace Shader::Backend::SPIRV
