// Context access: user data and constant reads, stage inputs and outputs, tessellation attributes
// and patch constants, and raw buffer loads and stores through the context's variables. No
// access is bound-checked: every buffer is a storage-buffer binding whose range the renderer sets.
#include <fmt/format.h>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

#include "shim/common/assert.h"
#include "shim/core/emulator_settings.h"

namespace Shader::Backend::SPIRV {

namespace {

using PointerType = EmitContext::PointerType;
using PointerSize = EmitContext::PointerSize;

/// Push-constant member holding the scene size: width in the low 16 bits, height in the high.
constexpr u32 PushSceneSize = 9;

/// One raw buffer access width: its offset class, alias and element type.
struct BufferAccess {
    // Picks which of the buffer's start offsets StartAddress adds. It must describe the same width
    // as `type`, or the offset would be counted in the wrong units.
    PointerSize size;
    // Picks the buffer variable that ElementPointer indexes and, through ElementType, the type
    // that is loaded or stored.
    PointerType type;
};

constexpr BufferAccess AccessU8{PointerSize::B8, PointerType::U8};
constexpr BufferAccess AccessU16{PointerSize::B16, PointerType::U16};
// The U32 and F32 accesses share the 32-bit start offset and differ only in the alias, so floats
// are read and written as floats without a bitcast.
constexpr BufferAccess AccessU32{PointerSize::B32, PointerType::U32};
constexpr BufferAccess AccessF32{PointerSize::B32, PointerType::F32};
constexpr BufferAccess AccessU64{PointerSize::B64, PointerType::U64};

// The result must match what the alias's pointer type points to, as OpLoad and OpStore convert
// nothing. A new alias needs a case here before LoadElements or StoreElements can use it.
Id ElementType(EmitContext& ctx, PointerType type) {
    switch (type) {
    case PointerType::U8:
        return ctx.U8;
    case PointerType::U16:
        return ctx.U16;
    case PointerType::U32:
        return ctx.U32[1];
    case PointerType::F32:
        return ctx.F32[1];
    case PointerType::U64:
        return ctx.U64;
    default:
        UNREACHABLE_MSG("Buffer alias {}", static_cast<u32>(type));
    }
}

/// `address` in units of the access width, with the buffer's start offset of that width added
/// once when the buffer has one.
Id StartAddress(EmitContext& ctx, u32 handle, Id address, BufferAccess access) {
    // An empty Id means there is no offset, and no add is emitted. The sum is in elements: for a
    // 32-bit access, address 4 with an offset of 2 gives element 6, which is byte 24 of the
    // binding.
    if (const Id offset = ctx.buffers[handle].Offset(access.size)) {
        return ctx.OpIAdd(ctx.U32[1], address, offset);
    }
    return address;
}

/// Element `index` of the access's alias; member 0 is addressed by a constant of the index's width.
Id ElementPointer(EmitContext& ctx, u32 handle, Id index, BufferAccess access) {
    // One handle has several typed views of the same binding; the access type chooses among them,
    // and the pointer type comes from the same view so that the two agree.
    const auto& alias = ctx.buffers[handle][access.type];
    const Id member = access.type == PointerType::U64 ? ctx.u64_zero_value : ctx.u32_zero_value;
    return ctx.OpAccessChain(alias.pointer_type, alias.id, member, index);
}

// Element 0 reuses `start`, so single-element accesses emit no extra add.
Id Element(EmitContext& ctx, Id start, u32 i) {
    return i == 0 ? start : ctx.OpIAdd(ctx.U32[1], start, ctx.ConstU32(i));
}

/// N consecutive scalar loads; one element is returned as a scalar, more as a vector.
template <u32 N>
Id LoadElements(EmitContext& ctx, u32 handle, Id address, BufferAccess access) {
    // The start offset goes in once, before the loop; the elements then only add their number.
    // With a start of 10, a three-element load reads elements 10, 11 and 12.
    const Id start = StartAddress(ctx, handle, address, access);
    const Id type = ElementType(ctx, access.type);
    std::array<Id, N> values;
    for (u32 i = 0; i < N; ++i) {
        values[i] = ctx.OpLoad(type, ElementPointer(ctx, handle, Element(ctx, start, i), access));
    }
    // OpCompositeConstruct cannot make a one-component vector, so a single element is returned as
    // loaded, in the alias's own type.
    if constexpr (N == 1) {
        return values[0];
    } else {
        // Only F32 and U32 vectors are formed, so N above 1 is valid just for AccessF32 and
        // AccessU32. The 8, 16 and 64-bit accesses are used with N = 1 only.
        const Id vector = access.type == PointerType::F32 ? ctx.F32[N] : ctx.U32[N];
        return ctx.OpCompositeConstruct(vector, values);
    }
}

/// N scalar stores of the value's components, in component order.
template <u32 N>
void StoreElements(EmitContext& ctx, u32 handle, Id address, Id value, BufferAccess access) {
    // Mirrors LoadElements: the offset is added once and the components go to consecutive
    // elements. They are separate stores, so a multi-component write is not one atomic operation.
    const Id start = StartAddress(ctx, handle, address, access);
    const Id type = ElementType(ctx, access.type);
    for (u32 i = 0; i < N; ++i) {
        // With N = 1 the value is already a scalar, and extracting from a scalar would be invalid
        // SPIR-V.
        const Id component = N == 1 ? value : ctx.OpCompositeExtract(type, value, i);
        ctx.OpStore(ElementPointer(ctx, handle, Element(ctx, start, i), access), component);
    }
}

// Relies on the eight render target enumerators being consecutive; EmitSetAttribute subtracts
// RenderTarget0 to get the index 0 to 7 into `frag_outputs`.
bool IsRenderTarget(IR::Attribute attr) {
    return attr >= IR::Attribute::RenderTarget0 && attr <= IR::Attribute::RenderTarget7;
}

// The same scheme for parameters: subtracting Param0 from an attribute in this range gives the
// parameter number, 0 to 31.
bool IsParam(IR::Attribute attr) {
    return attr >= IR::Attribute::Param0 && attr <= IR::Attribute::Param31;
}

/// One element of a per-component output: the variable itself when it has a single component.
Id RecordPointer(EmitContext& ctx, const EmitContext::SpirvAttribute& record, u32 element) {
    // An access chain may not index into a scalar, so a one-component output ignores `element`.
    if (record.num_components == 1) {
        return record.id;
    }
    return ctx.OpAccessChain(record.pointer_type, record.id, ctx.ConstU32(element));
}

// For output variables made of floats that take one index, such as the position vector and the
// clip distance array. The pointer type carries the Output storage class, which has to match the
// variable's.
Id OutputF32Pointer(EmitContext& ctx, Id variable, u32 element) {
    return ctx.OpAccessChain(ctx.output_f32, variable, ctx.ConstU32(element));
}

/// Component `comp` of a float input vector.
Id InputComponent(EmitContext& ctx, Id variable, u32 comp) {
    return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(ctx.input_f32, variable, ctx.ConstU32(comp)));
}

// Reads one component of input parameter `n`, which has one of three shapes: an array over
// vertices, a vector, or a lone scalar. `index` picks the vertex and matters only for arrays.
Id GetParam(EmitContext& ctx, u32 n, u32 comp, u32 index) {
    const auto& param = ctx.input_params[n];
    Id value;
    if (param.is_array) {
        // Both array paths select a component inside the element, so the element has to be a
        // vector.
        ASSERT(param.num_components >= 2);
        // A loaded parameter already has its per-vertex values in `id_array`, so the component is
        // taken from the value; otherwise a two-level access chain reads it from the variable.
        if (param.is_loaded) {
            value = ctx.OpCompositeExtract(param.component_type, param.id_array[index], comp);
        } else {
            value = ctx.OpLoad(param.component_type,
                               ctx.OpAccessChain(param.pointer_type, param.id, ctx.ConstU32(index), ctx.ConstU32(comp)));
        }
    } else {
        ASSERT(!param.is_loaded);
        // A scalar input is loaded whole and `comp` is ignored, since there is no component to
        // index.
        if (param.num_components < 2) {
            value = ctx.OpLoad(param.component_type, param.id);
        } else {
            value = ctx.OpLoad(param.component_type, ctx.OpAccessChain(param.pointer_type, param.id, ctx.ConstU32(comp)));
        }
    }
    // Integer inputs travel through the IR as f32 bit patterns.
    return param.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
}

/// Fragment positions are reported in a 1920 x 1080 frame, whatever size the scene is rendered
/// at; a scene size of 0 in either direction stands for the frame's own.
Id RescaledFragCoord(EmitContext& ctx, u32 comp) {
    const Id coord = InputComponent(ctx, ctx.frag_coord, comp);
    // Only x and y depend on the render size; depth and w pass through unscaled.
    if (comp > 1) {
        return coord;
    }
    const u32 frame = comp == 0 ? 1920 : 1080;
    const Id push_u32 = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.U32[1]);
    // The size is read when the shader runs, so the same module serves whatever scene size is
    // pushed.
    const Id scene = ctx.OpLoad(ctx.U32[1], ctx.OpAccessChain(push_u32, ctx.push_data_block, ctx.ConstU32(PushSceneSize)));
    // Component 0 takes bits 0 to 15 and component 1 bits 16 to 31. For a 3840 x 2160 scene, x
    // gets 3840, the scale is 1920 / 3840 = 0.5, and a coordinate of 1920.5 is reported as 960.25.
    const Id size = ctx.OpBitFieldUExtract(ctx.U32[1], scene, ctx.ConstU32(comp * 16), ctx.ConstU32(16u));
    const Id unset = ctx.OpIEqual(ctx.U1[1], size, ctx.u32_zero_value);
    // Replacing a zero size by the frame's gives a scale of 1 and also keeps the division below
    // from dividing by zero.
    const Id extent = ctx.OpSelect(ctx.U32[1], unset, ctx.ConstU32(frame), size);
    const Id scale = ctx.OpFDiv(ctx.F32[1], ctx.ConstF32(static_cast<f32>(frame)), ctx.OpConvertUToF(ctx.F32[1], extent));
    return ctx.OpFMul(ctx.F32[1], coord, scale);
}

// Depends on the order of the enumerators between these two. BaryCoordPullModel adds 1 to its
// component in its own case, so it must stay outside this range or it would be shifted twice.
bool IsShiftedBarycentric(IR::Attribute attr) {
    return attr >= IR::Attribute::BaryCoordNoPersp && attr <= IR::Attribute::BaryCoordSmoothSample;
}

} // namespace

// The register number is used directly as a dword index, so user data sits at the front of the
// flattened buffer: register 5 loads dword 5 and is named `ud_5`. The name only helps when reading
// the module.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const u32 index = static_cast<u32>(reg);
    const Id value = ctx.EmitFlatbufferLoad(ctx.ConstU32(index));
    ctx.Name(value, fmt::format("ud_{}", index));
    return value;
}

Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id addr, Id offset) {
    // The dword of the flattened buffer the resource passes recorded for this read, 0 for none.
    const u32 flatbuf_offset = inst->Flags<u32>();
    // `addr` and `offset` are used only on this path, where the value is fetched at run time. A
    // recorded dword takes precedence even when direct memory access is enabled.
    if (EmulatorSettingsImpl::IsDirectMemoryAccessEnabled() && flatbuf_offset == 0) {
        // The helper function has to be defined by the context before a read can call it; the
        // assert stops here instead of emitting a call to an empty Id.
        ASSERT(ctx.read_const_dynamic);
        return ctx.OpFunctionCall(ctx.U32[1], ctx.read_const_dynamic, addr, offset);
    }
    return ctx.EmitFlatbufferLoad(ctx.ConstU32(flatbuf_offset));
}

// `index` counts dwords, not bytes, and the buffer's start offset is added just as for
// EmitLoadBufferU32.
Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index) {
    return LoadElements<1>(ctx, handle, index, AccessU32);
}

// Reads an attribute as f32. Parameters form a range and are handled before the switch; an
// attribute without a case stops recompilation.
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attr, u32 comp, u32 index) {
    if (IsParam(attr)) {
        return GetParam(ctx, static_cast<u32>(attr) - static_cast<u32>(IR::Attribute::Param0), comp, index);
    }
    // The generic barycentrics have the first weight in front of the AMD built-ins' two.
    const bool generic_barycentrics = ctx.profile.supports_fragment_shader_barycentric &&
                                      !ctx.profile.supports_amd_shader_explicit_vertex_parameter;
    // A request for component 0 or 1 then reads component 1 or 2 of the three-weight vector. The
    // shift has to come before the switch, because the cases use `comp` as it stands.
    if (generic_barycentrics && IsShiftedBarycentric(attr)) {
        ++comp;
    }
    const bool amd_explicit = ctx.profile.supports_amd_shader_explicit_vertex_parameter;
    switch (attr) {
    case IR::Attribute::Position0:
        // Only a geometry shader sees its input vertices as an array: the chain selects the
        // vertex, then member 0 of that vertex, then the component.
        ASSERT(ctx.info.sw_stage == SwStage::Geometry);
        return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(ctx.input_f32, ctx.gl_in, ctx.ConstU32(index),
                                                        ctx.u32_zero_value, ctx.ConstU32(comp)));
    case IR::Attribute::FragCoord:
        return RescaledFragCoord(ctx, comp);
    case IR::Attribute::BaryCoordNoPersp:
        return InputComponent(ctx, ctx.bary_coord_nopersp, comp);
    case IR::Attribute::BaryCoordNoPerspSample:
        return InputComponent(ctx, ctx.bary_coord_nopersp_sample, comp);
    case IR::Attribute::BaryCoordSmooth:
        // The two extensions provide the smooth weights in different variables; `comp` has already
        // been shifted for the generic one.
        return InputComponent(ctx, amd_explicit ? ctx.bary_coord_smooth : ctx.bary_coord, comp);
    case IR::Attribute::BaryCoordSmoothCentroid:
        if (amd_explicit) {
            return InputComponent(ctx, ctx.bary_coord_smooth_centroid, comp);
        }
        // The interpolation instructions take the input variable's pointer, not a loaded value, so
        // `bary_coord` is passed directly and the component is extracted from the resulting
        // three-weight vector.
        return ctx.OpCompositeExtract(ctx.F32[1], ctx.OpInterpolateAtCentroid(ctx.F32[3], ctx.bary_coord), comp);
    case IR::Attribute::BaryCoordSmoothSample:
        if (amd_explicit) {
            return InputComponent(ctx, ctx.bary_coord_smooth_sample, comp);
        }
        // As for the centroid, but evaluated at the position of the sample being shaded, whose
        // index is loaded here.
        return ctx.OpCompositeExtract(
            ctx.F32[1],
            ctx.OpInterpolateAtSample(ctx.F32[3], ctx.bary_coord, ctx.OpLoad(ctx.U32[1], ctx.sample_index)), comp);
    case IR::Attribute::BaryCoordPullModel: {
        ASSERT_MSG(comp < 3, "Invalid BaryCoordPullModel component {}", comp);
        if (amd_explicit) {
            return InputComponent(ctx, ctx.bary_coord_pull_model, comp);
        }
        // FragCoord's w is 1/w in Vulkan, so multiplying a perspective-correct weight by it gives
        // weight/w. With w = 4 and weights 0.2, 0.5 and 0.3, components 0 to 2 return 0.125, 0.075
        // and 0.25.
        const Id w = InputComponent(ctx, ctx.frag_coord, 3);
        if (comp == 2) {
            return w;
        }
        // The `+ 1` skips the first weight, as the shift before the switch does for the other
        // barycentrics.
        return ctx.OpFMul(ctx.F32[1], InputComponent(ctx, ctx.bary_coord, comp + 1), w);
    }
    case IR::Attribute::TessellationEvaluationPointU:
        return InputComponent(ctx, ctx.tess_coord, 0);
    case IR::Attribute::TessellationEvaluationPointV:
        return InputComponent(ctx, ctx.tess_coord, 1);
    default:
        UNREACHABLE_MSG("Read attribute {}", attr);
    }
}

// `comp` matters only for the workgroup id, the local invocation id and the subgroup mask; the
// other attributes are scalars and ignore it.
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    switch (attr) {
    case IR::Attribute::RenderTargetIndex:
        // This is the variable that EmitSetAttribute writes for the same attribute.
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
        // The context already holds this as a value, not a variable, so nothing is loaded.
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
        // A passthrough control shader gets 0 whatever the invocation; otherwise the invocation
        // number starts at bit 8, so invocation 3 gives 0x300 and the low byte stays zero.
        if (ctx.runtime_info.sw.tcs.IsPassthrough()) {
            return ctx.u32_zero_value;
        }
        return ctx.OpShiftLeftLogical(ctx.U32[1], ctx.OpLoad(ctx.U32[1], ctx.invocation_id), ctx.ConstU32(8u));
    case IR::Attribute::SampleMask:
        // The built-in is an array of 32-bit words; element 0 holds samples 0 to 31.
        return ctx.OpLoad(ctx.U32[1], ctx.OpAccessChain(ctx.input_u32, ctx.sample_mask_in, ctx.u32_zero_value));
    case IR::Attribute::SubgroupLtMask:
        // The mask is four words, and `comp` picks one: word 1 stands for invocations 32 to 63.
        return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[4], ctx.subgroup_lt_mask), comp);
    case IR::Attribute::BaseVertex:
        return ctx.OpLoad(ctx.U32[1], ctx.base_vertex);
    case IR::Attribute::BaseInstance:
        return ctx.OpLoad(ctx.U32[1], ctx.base_instance);
    default:
        UNREACHABLE_MSG("Read U32 attribute {}", attr);
    }
}

// Separate from the U32 reads because these built-ins are booleans, which SPIR-V can neither load
// as integers nor bitcast.
Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    ASSERT(comp == 0);
    switch (attr) {
    case IR::Attribute::IsHelperInvocation:
        return ctx.OpLoad(ctx.U1[1], ctx.helper_invocation);
    case IR::Attribute::IsFrontFace:
        return ctx.OpLoad(ctx.U1[1], ctx.front_facing);
    default:
        UNREACHABLE_MSG("Unsupported U1 attribute {}", attr);
    }
}

// Works in three steps: find the output's pointer, turn the f32 value into the type behind that
// pointer, and store it. `element` is ignored where the output is a scalar.
void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, u32 element) {
    // Without the host extension there is no stencil output to write, so the export is dropped
    // before anything is emitted.
    if (attr == IR::Attribute::StencilRef && !ctx.profile.supports_shader_stencil_export) {
        return;
    }
    // Stays null for built-ins and for the Local stage's parameters. Only outputs with a record
    // can ask for the integer bitcast at the end.
    const EmitContext::SpirvAttribute* record = nullptr;
    Id pointer;
    if (IsRenderTarget(attr)) {
        const u32 index = static_cast<u32>(attr) - static_cast<u32>(IR::Attribute::RenderTarget0);
        record = &ctx.frag_outputs[index];
        pointer = RecordPointer(ctx, *record, element);
        // Squares the colour components and leaves alpha, element 3, alone: 0.5 is written as
        // 0.25. It has to happen while the value is still a float, before any bitcast to an
        // integer output type.
        if (ctx.runtime_info.hw.fs.color_buffers[index].blend_self_scale && element < 3) {
            value = ctx.OpFMul(ctx.F32[1], value, value);
        }
    } else if (IsParam(attr)) {
        const u32 index = static_cast<u32>(attr) - static_cast<u32>(IR::Attribute::Param0);
        // In the Local stage, parameters go into one array indexed by parameter and then
        // component, so there is no per-parameter record and the value is stored as f32.
        if (ctx.info.hw_stage == HwStage::Local) {
            pointer = ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array, ctx.ConstU32(index),
                                        ctx.ConstU32(element));
        } else {
            record = &ctx.output_params[index];
            // A component count of 0 marks a parameter with no declared output, for which there is
            // no variable to point at.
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
            // The mask is an array in SPIR-V even for 32 samples or fewer, so its first word has
            // to be addressed explicitly.
            pointer = ctx.OpAccessChain(ctx.output_u32, ctx.sample_mask, ctx.u32_zero_value);
            break;
        default:
            UNREACHABLE_MSG("Write attribute {}", attr);
        }
    }
    // Values arrive as f32 whose bits may be an integer. A bitcast keeps those bits; a numeric
    // conversion would turn the bit pattern 0x00000003, a tiny denormal, into 0.
    switch (attr) {
    case IR::Attribute::RenderTargetIndex:
    case IR::Attribute::ViewportIndex:
    case IR::Attribute::SampleMask:
        value = ctx.OpBitcast(ctx.U32[1], value);
        break;
    case IR::Attribute::StencilRef:
        // The stencil variable is a signed integer, and a store must match the variable's type
        // exactly.
        value = ctx.OpBitcast(ctx.S32[1], value);
        break;
    default:
        if (record && record->is_integer) {
            // The record's own component type is used, so signed and unsigned outputs both get a
            // matching store.
            value = ctx.OpBitcast(record->component_type, value);
        }
        break;
    }
    ctx.OpStore(pointer, value);
}

// The three indices are Ids, so they may be computed at run time. Their order, vertex, attribute,
// component, is fixed by how the array is nested.
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex_index, Id attr_index, Id comp_index) {
    return ctx.OpLoad(ctx.F32[1],
                      ctx.OpAccessChain(ctx.input_f32, ctx.input_attr_array, vertex_index, attr_index, comp_index));
}

// Reads a control shader's outputs back, possibly those of another vertex. Such a value is only
// defined once a control barrier has ordered the other invocation's write, and none is emitted
// here.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex_index, Id attr_index, Id comp_index) {
    return ctx.OpLoad(ctx.F32[1],
                      ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array, vertex_index, attr_index, comp_index));
}

void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attr_index, Id comp_index) {
    // A control shader invocation may only write per-vertex outputs of its own vertex, so the
    // vertex index is the invocation id and not a parameter.
    const Id invocation = ctx.OpLoad(ctx.U32[1], ctx.invocation_id);
    ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array, invocation, attr_index, comp_index), value);
}

namespace {

/// Patch component `patch`: component (patch - 6) mod 4 of patch variable (patch - 6) / 4.
Id PatchComponentPointer(EmitContext& ctx, IR::Patch patch, Id pointer_type) {
    // The 120 components fill 30 four-component variables. Component11 has index 11 and so lands
    // in variable 2, component 3.
    ASSERT_MSG(patch >= IR::Patch::Component0 && patch <= IR::Patch::Component119, "Patch {}",
               static_cast<u32>(patch));
    const u32 index = static_cast<u32>(patch) - static_cast<u32>(IR::Patch::Component0);
    return ctx.OpAccessChain(pointer_type, ctx.patches[index / 4], ctx.ConstU32(index % 4));
}

} // namespace

Id EmitGetPatch(EmitContext& ctx, IR::Patch patch) {
    // The control stage owns the patch constants as outputs and can read back what it wrote; any
    // other stage sees them as inputs. The pointer's storage class must follow that.
    const Id pointer_type = ctx.info.sw_stage == SwStage::TessellationControl ? ctx.output_f32 : ctx.input_f32;
    return ctx.OpLoad(ctx.F32[1], PatchComponentPointer(ctx, patch, pointer_type));
}

void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value) {
    Id pointer;
    switch (patch) {
    case IR::Patch::TessellationLodLeft:
    case IR::Patch::TessellationLodTop:
    case IR::Patch::TessellationLodRight:
    case IR::Patch::TessellationLodBottom:
        // The enumerator's value is used as the array element, so the four outer factors have to
        // keep the values 0 to 3.
        pointer = OutputF32Pointer(ctx, ctx.output_tess_level_outer, static_cast<u32>(patch));
        break;
    case IR::Patch::TessellationLodInteriorU:
        pointer = OutputF32Pointer(ctx, ctx.output_tess_level_inner, 0);
        break;
    case IR::Patch::TessellationLodInteriorV:
        pointer = OutputF32Pointer(ctx, ctx.output_tess_level_inner, 1);
        break;
    default:
        // A generic patch component is a range of enumerators, hence the test in the default
        // branch; anything else stops recompilation.
        if (patch >= IR::Patch::Component0 && patch <= IR::Patch::Component119) {
            pointer = PatchComponentPointer(ctx, patch, ctx.output_f32);
            break;
        }
        UNREACHABLE_MSG("Patch {}", patch);
    }
    ctx.OpStore(pointer, value);
}

// Returns the 8-bit type itself; widening to 32 bits is left to whoever uses the result.
Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadElements<1>(ctx, handle, address, AccessU8);
}

Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadElements<1>(ctx, handle, address, AccessU16);
}

Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadElements<1>(ctx, handle, address, AccessU32);
}

Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadElements<2>(ctx, handle, address, AccessU32);
}

Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadElements<3>(ctx, handle, address, AccessU32);
}

Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadElements<4>(ctx, handle, address, AccessU32);
}

// The address counts 8-byte units and the result is one 64-bit scalar, not a pair of dwords.
Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadElements<1>(ctx, handle, address, AccessU64);
}

Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadElements<1>(ctx, handle, address, AccessF32);
}

Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadElements<2>(ctx, handle, address, AccessF32);
}

Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadElements<3>(ctx, handle, address, AccessF32);
}

Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadElements<4>(ctx, handle, address, AccessF32);
}

// The value must already have the 8-bit type, because the store neither truncates nor converts;
// the same holds for the 16 and 64-bit stores.
void EmitStoreBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreElements<1>(ctx, handle, address, value, AccessU8);
}

void EmitStoreBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreElements<1>(ctx, handle, address, value, AccessU16);
}

void EmitStoreBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreElements<1>(ctx, handle, address, value, AccessU32);
}

void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreElements<2>(ctx, handle, address, value, AccessU32);
}

void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreElements<3>(ctx, handle, address, value, AccessU32);
}

void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreElements<4>(ctx, handle, address, value, AccessU32);
}

void EmitStoreBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreElements<1>(ctx, handle, address, value, AccessU64);
}

void EmitStoreBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreElements<1>(ctx, handle, address, value, AccessF32);
}

void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreElements<2>(ctx, handle, address, value, AccessF32);
}

void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreElements<3>(ctx, handle, address, value, AccessF32);
}

// Component 0 goes to the addressed element and component 3 to the one three further on, the order
// in which EmitLoadBufferF32x4 reads them back.
void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreElements<4>(ctx, handle, address, value, AccessF32);
}

} // namespace Shader::Backend::SPIRV
