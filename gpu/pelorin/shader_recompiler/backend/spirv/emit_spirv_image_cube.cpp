// Seamless cube lookups. Guest cubes are bound as 2D arrays (six layers per cube), so the
// device's cube filtering, which blends texels of neighbouring faces at an edge, is lost. Here
// the lookup is rebuilt: the face and direction come from the GCN coordinates, the level of
// detail is computed in the shader, the face interior takes one sample with the face sampler
// (clamped to its last texel), and near an edge six samples with the edge sampler (transparent
// border, so texels outside a face add nothing) sum the face's and its neighbours' texels.
#include <bit>

#include "shader_recompiler/backend/spirv/emit_spirv_image.h"
#include "shader_recompiler/cube_filter.h"

namespace Shader::Backend::SPIRV {

namespace {

using Mask = spv::ImageOperandsMask;

struct CubeEmitter {
    EmitContext& ctx;
    const EmitContext::TextureDefinition& texture;
    Id image;
    Id dref;
    Id result_type;

    Id F(f32 value) { return ctx.ConstF32(value); }
    Id f32_one() { return ctx.f32_one_value; }
    Id Add(Id a, Id b) { return ctx.OpFAdd(ctx.F32[1], a, b); }
    Id Sub(Id a, Id b) { return ctx.OpFSub(ctx.F32[1], a, b); }
    Id Mul(Id a, Id b) { return ctx.OpFMul(ctx.F32[1], a, b); }
    Id Floor(Id a) { return ctx.OpFloor(ctx.F32[1], a); }
    Id Abs(Id a) { return ctx.OpFAbs(ctx.F32[1], a); }
    Id Max(Id a, Id b) { return ctx.OpFMax(ctx.F32[1], a, b); }
    Id Less(Id a, Id b) { return ctx.OpFOrdLessThan(ctx.U1[1], a, b); }
    Id Select(Id condition, Id a, Id b) { return ctx.OpSelect(ctx.F32[1], condition, a, b); }
    Id Component(Id vector, u32 index) { return ctx.OpCompositeExtract(ctx.F32[1], vector, index); }
    Id Vec3(Id x, Id y, Id z) { return ctx.OpCompositeConstruct(ctx.F32[3], x, y, z); }
    Id Add3(Id a, Id b) { return ctx.OpFAdd(ctx.F32[3], a, b); }
    Id Scale3(Id v, Id s) { return ctx.OpVectorTimesScalar(ctx.F32[3], v, s); }
    Id Dot(Id a, Id b) { return ctx.OpDot(ctx.F32[1], a, b); }

    /// The s axis of the face whose axis-aligned unit normal is n: (|n.y| + n.z, 0, -n.x).
    Id FaceS(Id n) {
        return Vec3(Add(Abs(Component(n, 1)), Component(n, 2)), ctx.f32_zero_value,
                    ctx.OpFNegate(ctx.F32[1], Component(n, 0)));
    }
    /// The t axis of that face: (0, -(|n.x| + |n.z|), n.y).
    Id FaceT(Id n) {
        return Vec3(ctx.f32_zero_value,
                    ctx.OpFNegate(ctx.F32[1], Add(Abs(Component(n, 0)), Abs(Component(n, 2)))),
                    Component(n, 1));
    }
    /// The face number of the axis-aligned normal m: 2 * axis, plus 1 when it points negative.
    Id FaceIndex(Id m) {
        const Id axis2 = Dot(ctx.OpFAbs(ctx.F32[3], m), ctx.ConstF32(0.0f, 2.0f, 4.0f));
        const Id negative = Less(Dot(m, ctx.ConstF32(1.0f, 1.0f, 1.0f)), ctx.f32_zero_value);
        return Add(axis2, Select(negative, ctx.f32_one_value, ctx.f32_zero_value));
    }

    /// An explicit-level sample (Lod, or Grad of the derivatives) at 2D-array coordinates.
    Id Sample(Id sampler, Id coords, Id lod, Id dx, Id dy) {
        const Id sampled = ctx.OpSampledImage(texture.sampled_type, image, sampler);
        ImageOperands operands;
        operands.AddLodOrGrad(lod, dx, dy);
        if (dref) {
            return ctx.OpImageSampleDrefExplicitLod(result_type, sampled, coords, dref, operands.mask,
                                                    operands.operands);
        }
        return ctx.OpImageSampleExplicitLod(result_type, sampled, coords, operands.mask, operands.operands);
    }

    Id AddResults(Id a, Id b) { return ctx.OpFAdd(result_type, a, b); }
    Id ScaleResult(Id value, Id s) {
        return dref ? Mul(value, s) : ctx.OpVectorTimesScalar(result_type, value, s);
    }
};

/// The derivative d of the direction as a change of the face's (u, v) in [0, 1]: the derivative
/// of (q.es, q.et) / (q.n) at q.n = 1, halved.
Id ProjectDerivative(CubeEmitter& e, Id d, Id n, Id es, Id et, Id sc, Id tc) {
    const Id dn = e.Dot(d, n);
    const Id u = e.Mul(e.Sub(e.Dot(d, es), e.Mul(sc, dn)), e.F(0.5f));
    const Id v = e.Mul(e.Sub(e.Dot(d, et), e.Mul(tc, dn)), e.F(0.5f));
    return e.ctx.OpCompositeConstruct(e.ctx.F32[2], u, v);
}

} // namespace

Id EmitCubeSample(EmitContext& ctx, u32 handle, Id coords, const CubeLookup& args) {
    const auto& texture = ctx.images[handle & 0xFFFF];
    const u32 sampler_index = handle >> 16;
    const bool is_dref = static_cast<bool>(args.dref);
    CubeEmitter e{ctx, texture, ctx.OpLoad(texture.image_type, texture.id), args.dref,
                  is_dref ? (*texture.data_types)[1] : (*texture.data_types)[4]};
    const Id face_sampler = ctx.OpLoad(ctx.sampler_type, ctx.samplers[sampler_index]);
    const SamplerResource& face_resource = ctx.info.samplers[sampler_index];
    const CubeFilter filter = CubeFilterOf(face_resource.GetSharp(ctx.info), face_resource.is_depth);

    // Face decomposition: s and t in [1, 2], f = 8 * cube + face.
    const Id x = e.Component(coords, 0);
    const Id y = e.Component(coords, 1);
    const Id f = e.Component(coords, 2);
    const Id slice = e.Floor(ctx.OpFDiv(ctx.F32[1], f, e.F(8.0f)));
    const Id face = e.Add(f, e.Mul(slice, e.F(-8.0f)));
    const Id first_layer = e.Mul(slice, e.F(6.0f));
    const Id face_coords = e.Vec3(e.Add(x, e.F(-1.0f)), e.Add(y, e.F(-1.0f)), e.Add(first_layer, face));
    const Id sc = e.Add(e.Mul(x, e.F(2.0f)), e.F(-3.0f));
    const Id tc = e.Add(e.Mul(y, e.F(2.0f)), e.F(-3.0f));

    // Face normal: axis 0, 1, 2 for x, y, z; odd faces point negative.
    const Id axis = e.Floor(e.Mul(face, e.F(0.5f)));
    const Id parity = e.Add(face, e.Mul(axis, e.F(-2.0f)));
    const Id sign = e.Add(e.f32_one(), e.Mul(parity, e.F(-2.0f)));
    const Id zero = ctx.f32_zero_value;
    const Id nx = e.Select(e.Less(axis, e.F(0.5f)), sign, zero);
    const Id nz = e.Select(e.Less(e.F(1.5f), axis), sign, zero);
    const Id ny = e.Sub(e.Sub(sign, nx), nz);
    const Id n = e.Vec3(nx, ny, nz);
    const Id es = e.FaceS(n);
    const Id et = e.FaceT(n);
    const Id q = e.Add3(n, e.Add3(e.Scale3(es, sc), e.Scale3(et, tc)));

    // Level of detail and derivatives.
    Id lod = args.lod;
    Id dx = args.derivatives_dx;
    Id dy = args.derivatives_dy;
    if (!lod && !dx) {
        if (ctx.hw_stage != HwStage::Fragment) {
            // No derivatives outside fragment shaders: the bias is the level.
            lod = args.bias ? args.bias : zero;
        } else {
            dx = ProjectDerivative(e, ctx.OpDPdx(ctx.F32[3], q), n, es, et, sc, tc);
            dy = ProjectDerivative(e, ctx.OpDPdy(ctx.F32[3], q), n, es, et, sc, tc);
            if (args.bias) {
                const Id scale = ctx.OpExp2(ctx.F32[1], args.bias);
                dx = ctx.OpVectorTimesScalar(ctx.F32[2], dx, scale);
                dy = ctx.OpVectorTimesScalar(ctx.F32[2], dy, scale);
            }
        }
    }
    const bool has_lod = static_cast<bool>(lod);

    Id result;
    if (!filter.seamless) {
        result = e.Sample(face_sampler, face_coords, lod, dx, dy);
    } else {
        const Id size = ctx.OpConvertUToF(
            ctx.F32[1], ctx.OpCompositeExtract(ctx.U32[1], ctx.OpImageQuerySizeLod(ctx.U32[3], e.image,
                                                                                    ctx.u32_zero_value),
                                               0u));
        const Id last_level = ctx.OpConvertUToF(
            ctx.F32[1], ctx.OpISub(ctx.U32[1], ctx.OpImageQueryLevels(ctx.U32[1], e.image), ctx.u32_one_value));
        Id level;
        Id footprint;
        if (has_lod) {
            level = lod;
            footprint = zero;
        } else {
            footprint = e.Max(ctx.OpLength(ctx.F32[1], dx), ctx.OpLength(ctx.F32[1], dy));
            level = ctx.OpLog2(ctx.F32[1], e.Max(e.Mul(footprint, size), e.F(1.0e-6f)));
        }
        // The footprint of the coarsest level the filter blends decides how near an edge is.
        const Id blended_level = e.Floor(e.Add(e.Add(level, e.F(static_cast<f32>(filter.lod_bias))), e.F(0.5f)));
        const Id coarsest_level =
            ctx.OpFClamp(ctx.F32[1], e.Max(e.Add(blended_level, e.f32_one()), e.F(filter.min_lod + 1.0f)), zero,
                         last_level);
        const Id texels = e.Max(e.Floor(e.Mul(size, ctx.OpExp2(ctx.F32[1], ctx.OpFNegate(ctx.F32[1], coarsest_level)))),
                                e.f32_one());
        const Id reach = e.Add(ctx.OpFDiv(ctx.F32[1], e.f32_one(), texels), footprint);
        const Id gap_u = e.Sub(e.f32_one(), e.Abs(sc));
        const Id gap_v = e.Sub(e.f32_one(), e.Abs(tc));
        const Id near_edge = ctx.OpLogicalOr(ctx.U1[1], e.Less(gap_u, reach), e.Less(gap_v, reach));

        const Id interior_label = ctx.OpLabel();
        const Id edge_label = ctx.OpLabel();
        const Id merge_label = ctx.OpLabel();
        ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
        ctx.OpBranchConditional(near_edge, edge_label, interior_label);

        ctx.AddLabel(interior_label);
        const Id interior = e.Sample(face_sampler, face_coords, lod, dx, dy);
        const Id interior_end = ctx.last_label;
        ctx.OpBranch(merge_label);

        ctx.AddLabel(edge_label);
        const Id edge_sampler = ctx.OpLoad(ctx.sampler_type, ctx.samplers[sampler_index + 1]);
        Id edge_dx = dx;
        Id edge_dy = dy;
        if (!has_lod && filter.anisotropic) {
            // Shorten both axes toward the minor one, at most by half: the edge taps blend the
            // footprint's ellipse as the face sampler's anisotropy would.
            const Id a = ctx.OpDot(ctx.F32[1], dx, dx);
            const Id c = ctx.OpDot(ctx.F32[1], dy, dy);
            const Id b = ctx.OpDot(ctx.F32[1], dx, dy);
            const Id a_minus_c = e.Sub(a, c);
            const Id root = ctx.OpSqrt(ctx.F32[1], e.Add(e.Mul(a_minus_c, a_minus_c), e.Mul(e.F(4.0f), e.Mul(b, b))));
            const Id major = e.Max(e.Add(e.Add(a, c), root), e.F(1.0e-30f));
            const Id minor = e.Max(e.Sub(e.Add(a, c), root), zero);
            const Id ratio =
                ctx.OpFClamp(ctx.F32[1], ctx.OpSqrt(ctx.F32[1], ctx.OpFDiv(ctx.F32[1], minor, major)), e.F(0.5f),
                             e.f32_one());
            edge_dx = ctx.OpVectorTimesScalar(ctx.F32[2], dx, ratio);
            edge_dy = ctx.OpVectorTimesScalar(ctx.F32[2], dy, ratio);
        }
        const auto direction = [&](Id sign_source) {
            return e.Select(e.Less(sign_source, zero), e.F(-1.0f), e.f32_one());
        };
        const Id n_u = e.Scale3(es, direction(sc));
        const Id n_v = e.Scale3(et, direction(tc));
        // Each folded point lies on the neighbour's plane as far beyond the shared edge as q is
        // inside it.
        const Id p_u = e.Add3(q, e.Scale3(e.Add3(n, n_u), gap_u));
        const Id p_v = e.Add3(q, e.Scale3(e.Add3(n, n_v), gap_v));
        const auto tap = [&](Id m, Id p) {
            const Id u = e.Add(e.Mul(e.Dot(p, e.FaceS(m)), e.F(0.5f)), e.F(0.5f));
            const Id v = e.Add(e.Mul(e.Dot(p, e.FaceT(m)), e.F(0.5f)), e.F(0.5f));
            return e.Sample(edge_sampler, e.Vec3(u, v, e.Add(first_layer, e.FaceIndex(m))), lod, edge_dx, edge_dy);
        };
        const Id centre = e.Sample(edge_sampler, face_coords, lod, edge_dx, edge_dy);
        const Id tap_u = tap(n_u, p_u);
        const Id tap_v = tap(n_v, p_v);
        const Id cu = e.Scale3(n_u, e.Mul(e.F(2.0f), gap_u));
        const Id cv = e.Scale3(n_v, e.Mul(e.F(2.0f), gap_v));
        const Id corners = e.AddResults(e.AddResults(tap(n, e.Add3(q, e.Add3(cu, cv))), tap(n_u, e.Add3(p_u, cv))),
                                        tap(n_v, e.Add3(p_v, cu)));
        Id edge = e.AddResults(e.AddResults(e.AddResults(centre, tap_u), tap_v),
                               e.ScaleResult(corners, ctx.ConstF32(std::bit_cast<f32>(0x3EAAAAABu))));
        if (is_dref) {
            edge = ctx.OpFClamp(ctx.F32[1], edge, zero, e.f32_one());
        } else {
            // A component the descriptor fixes at One reads 1.0 in every tap, so the sum
            // overshoots: it is set back to 1.0.
            const AmdGpu::CompMapping swizzle = ctx.info.images[handle & 0xFFFF].GetSharp(ctx.info).DstSelect();
            const Id one = texture.is_integer ? ctx.Constant((*texture.data_types)[1], 1u) : e.f32_one();
            for (u32 c = 0; c < 4; ++c) {
                if (swizzle.array[c] == AmdGpu::CompSwizzle::One) {
                    edge = ctx.OpCompositeInsert(e.result_type, one, edge, c);
                }
            }
        }
        const Id edge_end = ctx.last_label;
        ctx.OpBranch(merge_label);

        ctx.AddLabel(merge_label);
        result = ctx.OpPhi(e.result_type, interior, interior_end, edge, edge_end);
    }
    if (is_dref) {
        return ctx.OpCompositeConstruct(ctx.F32[4], result, zero, zero, zero);
    }
    return result;
}

} // namespace Shader::Backend::SPIRV
