// Stage built-in reads, attribute writes and raw 32-bit buffer accesses through the context's
// variables.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

#include "shim/common/assert.h"

namespace Shader::Backend::SPIRV {

namespace {

using PointerType = EmitContext::PointerType;
using PointerSize = EmitContext::PointerSize;

Id BufferPointer(EmitContext& ctx, u32 handle, Id address) {
    const auto& buffer = ctx.buffers[handle];
    if (const Id offset = buffer.Offset(PointerSize::B32)) {
        address = ctx.OpIAdd(ctx.U32[1], address, offset);
    }
    const auto& alias = buffer[PointerType::U32];
    return ctx.OpAccessChain(alias.pointer_type, alias.id, ctx.u32_zero_value, address);
}

bool IsRenderTarget(IR::Attribute attr) {
    return attr >= IR::Attribute::RenderTarget0 && attr <= IR::Attribute::RenderTarget7;
}

bool IsParam(IR::Attribute attr) {
    return attr >= IR::Attribute::Param0 && attr <= IR::Attribute::Param31;
}

/// One element of a per-component output: the variable itself when it has a single component.
Id RecordPointer(EmitContext& ctx, const EmitContext::SpirvAttribute& record, u32 element) {
    if (record.num_components == 1) {
        return record.id;
    }
    return ctx.OpAccessChain(record.pointer_type, record.id, ctx.ConstU32(element));
}

Id OutputF32Pointer(EmitContext& ctx, Id variable, u32 element) {
    return ctx.OpAccessChain(ctx.output_f32, variable, ctx.ConstU32(element));
}

} // namespace

Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return ctx.OpLoad(ctx.U32[1], BufferPointer(ctx, handle, address));
}

void EmitStoreBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    ctx.OpStore(BufferPointer(ctx, handle, address), value);
}

Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    switch (attr) {
    case IR::Attribute::RenderTargetIndex:
        return ctx.OpLoad(ctx.U32[1], ctx.output_layer);
    case IR::Attribute::VertexId:
        return ctx.OpLoad(ctx.U32[1], ctx.vertex_index);
    case IR::Attribute::InstanceId:
        return ctx.OpLoad(ctx.U32[1], ctx.instance_id);
    case IR::Attribute::PrimitiveId:
        return ctx.OpLoad(ctx.U32[1], ctx.primitive_id);
    case IR::Attribute::SampleIndex:
        return ctx.OpLoad(ctx.U32[1], ctx.sample_index);
    case IR::Attribute::WorkgroupId:
        return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[3], ctx.workgroup_id), comp);
    case IR::Attribute::LocalInvocationId:
        return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[3], ctx.local_invocation_id), comp);
    case IR::Attribute::WorkgroupIndex:
        return ctx.workgroup_index_id;
    case IR::Attribute::LocalInvocationIndex:
        return ctx.OpLoad(ctx.U32[1], ctx.local_invocation_index);
    case IR::Attribute::InvocationId:
        ASSERT(ctx.info.sw_stage == SwStage::Geometry || ctx.info.sw_stage == SwStage::TessellationControl);
        return ctx.OpLoad(ctx.U32[1], ctx.invocation_id);
    case IR::Attribute::PatchVertices:
        ASSERT(ctx.info.sw_stage == SwStage::TessellationControl);
        return ctx.OpLoad(ctx.U32[1], ctx.patch_vertices);
    case IR::Attribute::PackedHullInvocationInfo:
        ASSERT(ctx.info.sw_stage == SwStage::TessellationControl);
        if (ctx.runtime_info.sw.tcs.IsPassthrough()) {
            return ctx.u32_zero_value;
        }
        return ctx.OpShiftLeftLogical(ctx.U32[1], ctx.OpLoad(ctx.U32[1], ctx.invocation_id), ctx.ConstU32(8u));
    case IR::Attribute::SampleMask:
        return ctx.OpLoad(ctx.U32[1], ctx.OpAccessChain(ctx.input_u32, ctx.sample_mask_in, ctx.u32_zero_value));
    case IR::Attribute::SubgroupLtMask:
        return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[4], ctx.subgroup_lt_mask), comp);
    case IR::Attribute::BaseVertex:
        return ctx.OpLoad(ctx.U32[1], ctx.base_vertex);
    case IR::Attribute::BaseInstance:
        return ctx.OpLoad(ctx.U32[1], ctx.base_instance);
    default:
        UNREACHABLE_MSG("Read U32 attribute {}", attr);
    }
}

void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, u32 element) {
    if (attr == IR::Attribute::StencilRef && !ctx.profile.supports_shader_stencil_export) {
        return;
    }
    const EmitContext::SpirvAttribute* record = nullptr;
    Id pointer;
    if (IsRenderTarget(attr)) {
        const u32 index = static_cast<u32>(attr) - static_cast<u32>(IR::Attribute::RenderTarget0);
        record = &ctx.frag_outputs[index];
        pointer = RecordPointer(ctx, *record, element);
        if (ctx.runtime_info.hw.fs.color_buffers[index].blend_self_scale && element < 3) {
            value = ctx.OpFMul(ctx.F32[1], value, value);
        }
    } else if (IsParam(attr)) {
        const u32 index = static_cast<u32>(attr) - static_cast<u32>(IR::Attribute::Param0);
        if (ctx.info.hw_stage == HwStage::Local) {
            pointer = ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array, ctx.ConstU32(index),
                                        ctx.ConstU32(element));
        } else {
            record = &ctx.output_params[index];
            ASSERT(record->num_components != 0);
            pointer = RecordPointer(ctx, *record, element);
        }
    } else {
        switch (attr) {
        case IR::Attribute::Depth:
            pointer = ctx.frag_depth;
            break;
        case IR::Attribute::Position0:
            pointer = OutputF32Pointer(ctx, ctx.output_position, element);
            break;
        case IR::Attribute::ClipDistance:
            pointer = OutputF32Pointer(ctx, ctx.clip_distances, element);
            break;
        case IR::Attribute::CullDistance:
            pointer = OutputF32Pointer(ctx, ctx.cull_distances, element);
            break;
        case IR::Attribute::RenderTargetIndex:
            pointer = ctx.output_layer;
            break;
        case IR::Attribute::ViewportIndex:
            pointer = ctx.output_viewport_index;
            break;
        case IR::Attribute::PointSize:
            pointer = ctx.output_point_size;
            break;
        case IR::Attribute::StencilRef:
            pointer = ctx.stencil_ref;
            break;
        case IR::Attribute::SampleMask:
            pointer = ctx.OpAccessChain(ctx.output_u32, ctx.sample_mask, ctx.u32_zero_value);
            break;
        default:
            UNREACHABLE_MSG("Write attribute {}", attr);
        }
    }
    switch (attr) {
    case IR::Attribute::RenderTargetIndex:
    case IR::Attribute::ViewportIndex:
    case IR::Attribute::SampleMask:
        value = ctx.OpBitcast(ctx.U32[1], value);
        break;
    case IR::Attribute::StencilRef:
        value = ctx.OpBitcast(ctx.S32[1], value);
        break;
    default:
        if (record && record->is_integer) {
            value = ctx.OpBitcast(record->component_type, value);
        }
        break;
    }
    ctx.OpStore(pointer, value);
}

} // namespace Shader::Backend::SPIRV
