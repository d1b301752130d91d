// The first and last code of a shader's main function (the context definitions emitted in the entry block;
// object motion and vertex position corrections before it returns), fragment discard, geometry emission,
// debug printing and the shader clock.
#include <algorithm>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/inst_info.h"

#include "shim/common/assert.h"

namespace Shader::Backend::SPIRV {

namespace {

/// Push-constant members read here (see Shader::PushData).
constexpr u32 PushXOffset = 0;
constexpr u32 PushYOffset = 1;
constexpr u32 PushXScale = 2;
constexpr u32 PushYScale = 3;
constexpr u32 PushMotionParam = 8;

/// The largest viewport half-extent the clip-space conversion divides by.
constexpr u32 MaxClipHalfExtent = 8192;

Id PushMember(EmitContext& ctx, Id type, u32 member) {
    const Id pointer = ctx.TypePointer(spv::StorageClass::PushConstant, type);
    return ctx.OpLoad(type, ctx.OpAccessChain(pointer, ctx.push_data_block, ctx.ConstU32(member)));
}

/// Opens a conditional block on `cond` (its label becomes `last_label`); returns the merge label, which
/// CloseConditional begins.
Id OpenConditional(EmitContext& ctx, Id cond) {
    const Id body = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(cond, body, merge);
    ctx.AddLabel(body);
    return merge;
}

void CloseConditional(EmitContext& ctx, Id merge) {
    ctx.OpBranch(merge);
    ctx.AddLabel(merge);
}

/// Stores this draw's current clip-space positions and loads the previous frame's into the motion outputs,
/// through the params entry of push member `motion_param`.
void EmitVertexMotion(EmitContext& ctx) {
    const Id u32x4_pointer = ctx.TypePointer(spv::StorageClass::PhysicalStorageBuffer, ctx.U32[4]);
    const Id f32x4_pointer = ctx.TypePointer(spv::StorageClass::PhysicalStorageBuffer, ctx.F32[4]);
    // The renderer may move its buffers later; this shader keeps the addresses it was built with.
    const Id params_address = ctx.Constant(ctx.U64, MotionVectors::params_address.load(std::memory_order_relaxed));
    const Id positions_address =
        ctx.Constant(ctx.U64, MotionVectors::positions_address.load(std::memory_order_relaxed));
    const auto load_words = [&](Id address) {
        return ctx.OpLoad(ctx.U32[4], ctx.OpConvertUToPtr(u32x4_pointer, address), spv::MemoryAccessMask::Aligned, 16u);
    };
    const auto word = [&](Id vector, u32 index) { return ctx.OpCompositeExtract(ctx.U32[1], vector, index); };
    const auto position_address = [&](Id base, Id slot) {
        const Id index = ctx.OpUConvert(ctx.U64, ctx.OpIAdd(ctx.U32[1], base, slot));
        return ctx.OpConvertUToPtr(
            f32x4_pointer,
            ctx.OpIAdd(ctx.U64, positions_address, ctx.OpIMul(ctx.U64, index, ctx.Constant(ctx.U64, u64{16}))));
    };

    const Id position = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id param = ctx.OpUConvert(ctx.U64, PushMember(ctx, ctx.U32[1], PushMotionParam));
    const Id entry = ctx.OpIAdd(ctx.U64, params_address, ctx.OpIMul(ctx.U64, param, ctx.Constant(ctx.U64, u64{32})));
    const Id a = load_words(entry);
    const Id b = load_words(ctx.OpIAdd(ctx.U64, entry, ctx.Constant(ctx.U64, u64{16})));

    // Indices below the draw's first vertex or instance wrap around and fall out of range.
    const Id u = ctx.OpISub(ctx.U32[1], ctx.OpLoad(ctx.U32[1], ctx.vertex_index), word(b, 0));
    const Id v = ctx.OpISub(ctx.U32[1], ctx.OpLoad(ctx.U32[1], ctx.instance_id), word(b, 1));
    const Id vertices = word(a, 2);
    const Id in_range =
        ctx.OpLogicalAnd(ctx.U1[1], ctx.OpULessThan(ctx.U1[1], u, vertices), ctx.OpULessThan(ctx.U1[1], v, word(b, 2)));
    const Id slot = ctx.OpIAdd(ctx.U32[1], u, ctx.OpIMul(ctx.U32[1], v, vertices));
    const Id flags = word(a, 3);
    const auto flag_set = [&](u32 flag) {
        const Id bit = ctx.OpBitwiseAnd(ctx.U32[1], flags, ctx.ConstU32(flag));
        return ctx.OpLogicalAnd(ctx.U1[1], in_range, ctx.OpINotEqual(ctx.U1[1], bit, ctx.u32_zero_value));
    };
    const Id store = flag_set(MotionVectors::FlagStore);
    const Id load = flag_set(MotionVectors::FlagLoad);

    const Id store_merge = OpenConditional(ctx, store);
    ctx.OpStore(position_address(word(a, 0), slot), position, spv::MemoryAccessMask::Aligned, 16u);
    CloseConditional(ctx, store_merge);

    const Id before_load = ctx.last_label;
    const Id load_merge = OpenConditional(ctx, load);
    const Id loaded = ctx.OpLoad(ctx.F32[4], position_address(word(a, 1), slot), spv::MemoryAccessMask::Aligned, 16u);
    const Id load_block = ctx.last_label;
    CloseConditional(ctx, load_merge);
    const Id previous = ctx.OpPhi(ctx.F32[4], loaded, load_block, position, before_load);

    // The depth of the previous position carries whether it was loaded.
    const Id valid = ctx.OpSelect(ctx.F32[1], load, ctx.f32_one_value, ctx.f32_zero_value);
    ctx.OpStore(ctx.motion_out_cur, position);
    ctx.OpStore(ctx.motion_out_prev, ctx.OpCompositeInsert(ctx.F32[4], valid, previous, 2u));
}

/// The screen-space motion of the fragment, its vertex stage's validity flag and its depth.
void EmitFragmentMotion(EmitContext& ctx) {
    const Id current = ctx.OpLoad(ctx.F32[4], ctx.motion_in_cur);
    const Id previous = ctx.OpLoad(ctx.F32[4], ctx.motion_in_prev);
    const Id x_scale = PushMember(ctx, ctx.F32[1], PushXScale);
    const Id y_scale = PushMember(ctx, ctx.F32[1], PushYScale);
    const auto component = [&](Id vector, u32 index) { return ctx.OpCompositeExtract(ctx.F32[1], vector, index); };
    const Id current_w = component(current, 3);
    const Id previous_w = component(previous, 3);
    const auto motion = [&](u32 axis, Id scale) {
        const Id delta = ctx.OpFSub(ctx.F32[1], ctx.OpFDiv(ctx.F32[1], component(previous, axis), previous_w),
                                    ctx.OpFDiv(ctx.F32[1], component(current, axis), current_w));
        return ctx.OpFMul(ctx.F32[1], delta, scale);
    };
    const Id mx = motion(0, x_scale);
    const Id my = motion(1, y_scale);
    // 1.0e-5 exactly as the f32 0x3727C5AC; a w at the bound is not valid.
    const Id min_w = ctx.Constant(ctx.F32[1], 0x3727C5ACu);
    const Id valid = ctx.OpLogicalAnd(ctx.U1[1], ctx.OpFOrdGreaterThan(ctx.U1[1], previous_w, min_w),
                                      ctx.OpFOrdGreaterThan(ctx.U1[1], current_w, min_w));
    const auto if_valid = [&](Id value) { return ctx.OpSelect(ctx.F32[1], valid, value, ctx.f32_zero_value); };
    const Id depth = component(ctx.OpLoad(ctx.F32[4], ctx.frag_coord), 2);
    ctx.OpStore(ctx.motion_frag_out, ctx.OpCompositeConstruct(ctx.F32[4], if_valid(mx), if_valid(my),
                                                              if_valid(component(previous, 2)), depth));
}

/// z of the output position from [-w, w] to [0, w].
void ConvertDepthMode(EmitContext& ctx) {
    const Id position = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id z = ctx.OpCompositeExtract(ctx.F32[1], position, 2u);
    const Id w = ctx.OpCompositeExtract(ctx.F32[1], position, 3u);
    const Id depth = ctx.OpFMul(ctx.F32[1], ctx.OpFAdd(ctx.F32[1], z, w), ctx.ConstF32(0.5f));
    ctx.OpStore(ctx.output_position, ctx.OpCompositeInsert(ctx.F32[4], depth, position, 2u));
}

/// A position written in window coordinates, turned into clip space through the push block's viewport
/// transform.
void ConvertPositionToClipSpace(EmitContext& ctx) {
    ASSERT_MSG(!ctx.info.stores.GetAny(IR::Attribute::ViewportIndex),
               "Multi-viewport with shader clip space conversion not yet implemented.");
    const Id position = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const auto axis = [&](u32 index, u32 scale_member, u32 offset_member, u32 max_extent) {
        const f32 half = static_cast<f32>(std::min(max_extent / 2, MaxClipHalfExtent));
        const Id window = ctx.OpFAdd(ctx.F32[1],
                                     ctx.OpFMul(ctx.F32[1], ctx.OpCompositeExtract(ctx.F32[1], position, index),
                                                PushMember(ctx, ctx.F32[1], scale_member)),
                                     PushMember(ctx, ctx.F32[1], offset_member));
        return ctx.OpFSub(ctx.F32[1], ctx.OpFDiv(ctx.F32[1], window, ctx.ConstF32(half)), ctx.f32_one_value);
    };
    const Id x = axis(0, PushXScale, PushXOffset, ctx.profile.max_viewport_width);
    const Id y = axis(1, PushYScale, PushYOffset, ctx.profile.max_viewport_height);
    ctx.OpStore(ctx.output_position,
                ctx.OpCompositeConstruct(ctx.F32[4], x, y, ctx.OpCompositeExtract(ctx.F32[1], position, 2u),
                                         ctx.OpCompositeExtract(ctx.F32[1], position, 3u)));
}

} // namespace

void EmitPrologue(EmitContext& ctx) {
    if (ctx.info.hw_stage == HwStage::Fragment) {
        ctx.DefineAmdPerVertexAttribs();
    }
    if (ctx.info.loads.Get(IR::Attribute::WorkgroupIndex, 0)) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
}

void EmitEpilogue(EmitContext& ctx) {
    // Motion is taken from the shader's own position, before the corrections below.
    if (ctx.motion_out_cur) {
        EmitVertexMotion(ctx);
    }
    if (ctx.motion_frag_out) {
        EmitFragmentMotion(ctx);
    }
    if (ctx.info.hw_stage != HwStage::Vertex) {
        return;
    }
    if (ctx.runtime_info.hw.vs.emulate_depth_negative_one_to_one) {
        ConvertDepthMode(ctx);
    }
    if (ctx.runtime_info.hw.vs.clip_disable) {
        ConvertPositionToClipSpace(ctx);
    }
}

void EmitDiscard(EmitContext& ctx) {
    // A helper keeps running, so its quad neighbours' derivatives stay defined.
    ctx.OpDemoteToHelperInvocationEXT();
}

void EmitDiscardCond(EmitContext& ctx, Id condition) {
    const Id merge = OpenConditional(ctx, condition);
    ctx.OpDemoteToHelperInvocationEXT();
    CloseConditional(ctx, merge);
}

void EmitEmitVertex(EmitContext& ctx) {
    ctx.OpEmitVertex();
}

void EmitEmitPrimitive(EmitContext& ctx) {
    ctx.OpEndPrimitive();
}

void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2, Id arg3) {
    const std::array<Id, 4> args{arg0, arg1, arg2, arg3};
    const u32 count = std::min<u32>(inst->Flags<IR::DebugPrintFlags>().num_args, args.size());
    ctx.OpDebugPrintf(ctx.void_id, format, Sirit::Span<Id>(args.data(), count));
}

Id EmitMemtime(EmitContext& ctx) {
    if (!ctx.profile.supports_shader_subgroup_clock) {
        return ctx.u64_one_value;
    }
    return ctx.OpReadClockKHR(ctx.U64, SubgroupScope(ctx));
}

} // namespace Shader::Backend::SPIRV
