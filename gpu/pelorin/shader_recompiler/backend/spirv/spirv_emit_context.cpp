/*
 * Builds the module-level part of a SPIR-V shader: types, constants, the push constant block,
 * stage inputs and outputs, workgroup memory, buffers, images and samplers. The constructor runs
 * the Define steps in a fixed order, because later steps use ids that earlier ones store in
 * members. Which variables exist depends on what the program info says is read, written or used,
 * on the runtime stage state and on host features from the profile. Variables are collected in the
 * interfaces list, and resources take consecutive numbers from the shared binding counters.
 * DefineBufferProperties, DefineAmdPerVertexAttribs and DefineWorkgroupIndex differ from the rest:
 * they emit instructions, so they need an open function block.
 */
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>

#include <fmt/format.h>

#include "shader_recompiler/frontend/translate/fetch_shader.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace Shader::Backend::SPIRV {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// Type sets are bit masks, so a common bit means the type is in the set. Void acts as the empty
// set, and asking for Void itself gives false.
constexpr bool HasType(IR::Type set, IR::Type type) {
    return (set & type) != IR::Type::Void;
}

// Sizes the per-vertex input arrays of a geometry shader. The adjacency kinds count the
// neighbouring vertices too, so a line has 4 and a triangle 6; a rectangle is given by 3 corners.
// A primitive type without a case ends in UNREACHABLE.
u32 NumVerticesPerPrimitive(AmdGpu::PrimitiveType type) {
    switch (type) {
    case AmdGpu::PrimitiveType::PointList:
        return 1;
    case AmdGpu::PrimitiveType::LineList:
    case AmdGpu::PrimitiveType::LineStrip:
        return 2;
    case AmdGpu::PrimitiveType::TriangleList:
    case AmdGpu::PrimitiveType::TriangleStrip:
    case AmdGpu::PrimitiveType::RectList:
        return 3;
    case AmdGpu::PrimitiveType::AdjLineList:
        return 4;
    case AmdGpu::PrimitiveType::AdjTriangleList:
        return 6;
    default:
        UNREACHABLE();
    }
}

// True when the program loads at least one component of the attribute, whichever one it is.
bool Reads(const Info& info, IR::Attribute attribute) {
    return info.loads.GetAny(attribute);
}

// Looks at the first component only, which is enough for the built-ins that hold a scalar.
bool ReadsComponent0(const Info& info, IR::Attribute attribute) {
    return info.loads.Get(attribute, 0);
}

// The store-side twin of Reads: one written component is enough to need the output variable.
bool Writes(const Info& info, IR::Attribute attribute) {
    return info.stores.GetAny(attribute);
}

/// Limits the "past binding 40" lines to the first few of the process.
std::atomic<u32> high_binding_messages{0};
// The counter above is shared by all contexts of the process, so this caps the total across
// shaders and not the lines per shader.
constexpr u32 MaxHighBindingMessages = 8;

} // namespace

// The order of the Define calls matters. Arithmetic types come first because the later steps build
// on their ids. The push block comes before the code that indexes it, and resources are numbered
// buffers first, then images, then samplers. Moving a step changes binding numbers, and whoever
// builds the descriptor layout has to agree with them.
EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_, Info& info_,
                         Bindings& binding_)
    : Sirit::Module(profile_.supported_spirv), info{info_}, runtime_info{runtime_info_}, profile{profile_},
      hw_stage{info_.hw_stage}, sw_stage{info_.sw_stage}, binding{binding_} {
    first_to_last_label_map.max_load_factor(1.0f);
    // Motion-vector outputs of a vertex shader read positions through device addresses.
    const bool physical = info.uses_dma || VertexMotion();
    // Pointers made from raw 64-bit addresses are legal only under the PhysicalStorageBuffer64
    // addressing model. A module that never uses such pointers keeps the plain Logical model.
    SetMemoryModel(physical ? spv::AddressingModel::PhysicalStorageBuffer64 : spv::AddressingModel::Logical,
                   spv::MemoryModel::GLSL450);
    // Leaves the program hash in the module as a string, so a dumped module can be matched to its
    // guest program.
    String(fmt::format("{:#x}", info.pgm_hash));
    AddCapability(spv::Capability::Shader);

    DefineArithmeticTypes();
    DefinePushDataBlock();
    DefineInputs();
    DefineOutputs();
    DefineSharedMemory();
    DefineBuffers();
    DefineImagesAndSamplers();
    DefineFunctions();
}

EmitContext::~EmitContext() = default;

// Turns an IR value into a SPIR-V id. The result of an instruction is the id stored in that
// instruction, so it must have been emitted before its first use here. Immediates become module
// constants of the matching type.
Id EmitContext::Def(const IR::Value& value) {
    if (!value.IsImmediate()) {
        return Id{value.Inst()->Definition()};
    }
    switch (value.Type()) {
    // A Void immediate has no SPIR-V counterpart, so the caller gets an empty id and must not use
    // it as an operand.
    case IR::Type::Void:
        return Id{};
    case IR::Type::U1:
        return value.U1() ? true_value : false_value;
    case IR::Type::U32:
        return ConstU32(value.U32());
    case IR::Type::U64:
        return Constant(U64, value.U64());
    case IR::Type::F32:
        return ConstF32(value.F32());
    // F64[1] is declared only when info.uses_fp64 is set, so a program with F64 immediates must
    // have that flag.
    case IR::Type::F64:
        return Constant(F64[1], value.F64());
    case IR::Type::StringLiteral:
        return String(value.StringLiteral());
    default:
        UNREACHABLE_MSG("Immediate type {}", value.Type());
    }
}

// Both overloads record the label they open, so last_label names the block most recently started
// through this class. Opening a block through the base Module directly would leave it stale.
Id EmitContext::AddLabel() {
    last_label = Module::AddLabel();
    return last_label;
}

Id EmitContext::AddLabel(Id label) {
    last_label = Module::AddLabel(label);
    return last_label;
}

// Gives a pointer to one element of a workgroup memory view. The index counts elements of the
// view's type and not bytes. The test on shared_types has to stay the same as the one in
// DefineSharedMemory, since that decides whether the variable is a bare array or an array inside a
// struct.
Id EmitContext::EmitSharedMemoryAccess(Id pointer_type, Id variable, Id index) {
    // With several element types the views are Block structs over one aliased memory.
    if (std::popcount(static_cast<u32>(info.shared_types)) > 1) {
        // The extra zero selects the struct's only member, the array; the second index then
        // selects the element.
        return OpAccessChain(pointer_type, variable, u32_zero_value, index);
    }
    return OpAccessChain(pointer_type, variable, index);
}

// Holds only for a vertex program running as the hardware vertex stage, with motion vectors
// requested and a non-zero positions address published. A vertex program that runs as the Local
// stage gives false. The address is read anew at each call, and the relaxed load orders no other
// memory.
bool EmitContext::VertexMotion() const {
    return sw_stage == SwStage::Vertex && hw_stage == HwStage::Vertex && runtime_info.hw.vs.motion_vectors &&
           MotionVectors::positions_address.load(std::memory_order_relaxed) != 0;
}

// The fragment side depends on the runtime flag alone and does not look at the positions address.
bool EmitContext::FragmentMotion() const {
    return sw_stage == SwStage::Fragment && runtime_info.hw.fs.motion_vectors;
}

Id EmitContext::DefineVariable(Id type, std::optional<spv::BuiltIn> builtin, spv::StorageClass storage_class,
                               std::optional<Id> initializer) {
    const Id id = DefineVar(type, storage_class, initializer);
    if (builtin) {
        Decorate(id, spv::Decoration::BuiltIn, *builtin);
    }
    interfaces.push_back(id);
    return id;
}

// An input has either a location or a built-in; both are optional so that one helper serves both
// kinds. With neither, the caller has to add the location itself.
Id EmitContext::DefineInput(Id type, std::optional<u32> location, std::optional<spv::BuiltIn> builtin) {
    const Id id = DefineVariable(type, builtin, spv::StorageClass::Input);
    if (location) {
        Decorate(id, spv::Decoration::Location, *location);
    }
    return id;
}

// Works as DefineInput does, for the Output storage class. The colour outputs pass no location
// here, because dual source blending changes how they are decorated.
Id EmitContext::DefineOutput(Id type, std::optional<u32> location, std::optional<spv::BuiltIn> builtin) {
    const Id id = DefineVariable(type, builtin, spv::StorageClass::Output);
    if (location) {
        Decorate(id, spv::Decoration::Location, *location);
    }
    return id;
}

// Fills the type and constant members that nearly everything else refers to, so it has to run
// before the other Define steps. In the vector tables the index is the component count: F32[1] is
// the scalar and F32[3] a vector of three.
void EmitContext::DefineArithmeticTypes() {
    void_id = Name(TypeVoid(), "void_id");
    U1[1] = Name(TypeBool(), "bool_id");
    U8 = Name(TypeUInt(8), "u8_id");
    S8 = Name(TypeSInt(8), "i8_id");
    U16 = Name(TypeUInt(16), "u16_id");
    S16 = Name(TypeSInt(16), "i16_id");
    // Half and double types need their own capabilities in SPIR-V, so they are declared only for
    // programs that use them. Otherwise the F16 and F64 entries are left unset and must not be
    // referred to.
    if (info.uses_fp16) {
        F16[1] = Name(TypeFloat(16), "f16_id");
    }
    if (info.uses_fp64) {
        F64[1] = Name(TypeFloat(64), "f64_id");
    }
    F32[1] = Name(TypeFloat(32), "f32_id");
    S32[1] = Name(TypeSInt(32), "i32_id");
    U32[1] = Name(TypeUInt(32), "u32_id");
    U64 = Name(TypeUInt(64), "u64_id");

    for (u32 i = 2; i <= 4; ++i) {
        if (info.uses_fp16) {
            F16[i] = Name(TypeVector(F16[1], i), fmt::format("f16vec{}_id", i));
        }
        if (info.uses_fp64) {
            F64[i] = Name(TypeVector(F64[1], i), fmt::format("f64vec{}_id", i));
        }
        F32[i] = Name(TypeVector(F32[1], i), fmt::format("f32vec{}_id", i));
        S32[i] = Name(TypeVector(S32[1], i), fmt::format("i32vec{}_id", i));
        U32[i] = Name(TypeVector(U32[1], i), fmt::format("u32vec{}_id", i));
        // Boolean vectors are the result type of component-wise comparisons and the condition type
        // of component-wise selects.
        U1[i] = Name(TypeVector(U1[1], i), fmt::format("bvec{}_id", i));
    }

    true_value = ConstantTrue(U1[1]);
    false_value = ConstantFalse(U1[1]);
    u8_one_value = Constant(U8, 1u);
    u8_zero_value = Constant(U8, 0u);
    u16_zero_value = Constant(U16, 0u);
    u32_one_value = ConstU32(1);
    u32_zero_value = ConstU32(0);
    f32_one_value = ConstF32(1.0f);
    f32_zero_value = ConstF32(0.0f);
    u64_one_value = Constant(U64, u64{1});
    u64_zero_value = Constant(U64, u64{0});
    // The literal is the bit pattern of two pi as a 32-bit float, about 6.2831855, written as a
    // raw word to avoid any rounding on the way.
    pi_x2 = Constant(F32[1], 0x40C90FDBu);

    // Pointers to single components: an access chain into a vector variable yields a pointer to a
    // scalar, and SPIR-V wants that pointer type declared for each storage class and component
    // type.
    input_f32 = Name(TypePointer(spv::StorageClass::Input, F32[1]), "input_f32");
    input_u32 = Name(TypePointer(spv::StorageClass::Input, U32[1]), "input_u32");
    input_s32 = Name(TypePointer(spv::StorageClass::Input, S32[1]), "input_s32");
    output_f32 = Name(TypePointer(spv::StorageClass::Output, F32[1]), "output_f32");
    output_u32 = Name(TypePointer(spv::StorageClass::Output, U32[1]), "output_u32");
    output_s32 = Name(TypePointer(spv::StorageClass::Output, S32[1]), "output_s32");

    // Some SPIR-V operations return two values in one struct, such as the low and high halves of
    // OpUMulExtended or the fraction and exponent of FrexpStruct. The result type must exist
    // beforehand with exactly these members.
    full_result_i32x2 = Name(TypeStruct(S32[1], S32[1]), "full_result_i32x2");
    full_result_u32x2 = Name(TypeStruct(U32[1], U32[1]), "full_result_u32x2");
    frexp_result_f32 = Name(TypeStruct(F32[1], S32[1]), "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = Name(TypeStruct(F64[1], S32[1]), "frexp_result_f64");
    }
    // This storage class goes with the physical addressing model, which the constructor selects
    // under the same uses_dma condition.
    if (info.uses_dma) {
        physical_pointer_type_u32 = TypePointer(spv::StorageClass::PhysicalStorageBuffer, U32[1]);
    }
}

// Declares the push constant block through which the host passes per-draw values. Offsets come
// from offsetof on the host struct, so moving a field there is picked up here, while a changed
// type or size has to be carried over by hand.
void EmitContext::DefinePushDataBlock() {
    // Matches Shader::PushData byte for byte.
    struct Member {
        std::string_view name;
        Id type;
        u32 offset;
    };
    // The position in this list is the member index used in access chains. DefineBufferProperties
    // reaches the offset vectors as members 4 to 7, so a member inserted before buf_offsets0 would
    // shift them. The four vectors hold 4 + 4 + 4 + 2 = 14 words, or 56 one-byte offsets, the last
    // of them for buffer binding 55.
    const std::array<Member, 10> members{{
        {"xoffset", F32[1], offsetof(PushData, xoffset)},
        {"yoffset", F32[1], offsetof(PushData, yoffset)},
        {"xscale", F32[1], offsetof(PushData, xscale)},
        {"yscale", F32[1], offsetof(PushData, yscale)},
        {"buf_offsets0", U32[4], offsetof(PushData, buf_offsets)},
        {"buf_offsets1", U32[4], offsetof(PushData, buf_offsets) + 16},
        {"buf_offsets2", U32[4], offsetof(PushData, buf_offsets) + 32},
        {"buf_offsets3", U32[2], offsetof(PushData, buf_offsets) + 48},
        {"motion_param", U32[1], offsetof(PushData, motion_param)},
        {"scene_size", U32[1], offsetof(PushData, scene_size)},
    }};
    std::array<Id, members.size()> types;
    for (size_t i = 0; i < members.size(); ++i) {
        types[i] = members[i].type;
    }
    const Id struct_type = Name(TypeStruct(types), "AuxData");
    Decorate(struct_type, spv::Decoration::Block);
    for (u32 i = 0; i < members.size(); ++i) {
        MemberName(struct_type, i, members[i].name);
        MemberDecorate(struct_type, i, spv::Decoration::Offset, members[i].offset);
    }
    push_data_block = DefineVar(struct_type, spv::StorageClass::PushConstant);
    Name(push_data_block, "push_data");
    // DefineVar does not touch the interface list, so the block is added here.
    interfaces.push_back(push_data_block);
}

// Describes an attribute variable so that code loading or storing it knows the component type and
// the pointer type of one component. The variable itself must already exist. is_array marks inputs
// that need a vertex index before the component index, and is_loaded marks records that hold
// values instead of a variable.
EmitContext::SpirvAttribute EmitContext::GetAttributeInfo(NumberFormat fmt, Id id, u32 num_components, bool output,
                                                          bool loaded, bool array) {
    SpirvAttribute attr{};
    attr.id = id;
    attr.num_components = num_components;
    attr.is_loaded = loaded;
    attr.is_array = array;
    switch (fmt) {
    case NumberFormat::Uint:
        attr.pointer_type = output ? output_u32 : input_u32;
        attr.component_type = U32[1];
        attr.is_integer = true;
        break;
    case NumberFormat::Sint:
        attr.pointer_type = output ? output_s32 : input_s32;
        attr.component_type = S32[1];
        attr.is_integer = true;
        break;
    // Normalised, scaled and float formats all reach the shader as floats, so only Uint and Sint
    // need integer types.
    default:
        attr.pointer_type = output ? output_f32 : input_f32;
        attr.component_type = F32[1];
        break;
    }
    return attr;
}

// Picks the vector table for a number format by the same rule as GetAttributeInfo, so a variable's
// type and its record agree. The reference points into the context and is valid only as long as
// the context lives; DefineImagesAndSamplers keeps its address.
const VectorIds& GetAttributeType(EmitContext& ctx, NumberFormat fmt) {
    switch (fmt) {
    case NumberFormat::Sint:
        return ctx.S32;
    case NumberFormat::Uint:
        return ctx.U32;
    default:
        return ctx.F32;
    }
}

// Declares the inputs of the current stage. Most built-ins are created only when the program reads
// them, because several need a capability of their own and some change how the stage runs. An id
// that is not created here stays unset, so the emitting code has to go by the same read flags.
void EmitContext::DefineInputs() {
    if (info.uses_lane_id) {
        subgroup_local_invocation_id =
            DefineVariable(U32[1], spv::BuiltIn::SubgroupLocalInvocationId, spv::StorageClass::Input);
        // Integer inputs of a fragment shader must be Flat, while Vulkan forbids interpolation
        // decorations on the inputs of a vertex shader.
        if (sw_stage != SwStage::Vertex) {
            Decorate(subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    if (Reads(info, IR::Attribute::SubgroupLtMask)) {
        subgroup_lt_mask = DefineVariable(U32[4], spv::BuiltIn::SubgroupLtMask, spv::StorageClass::Input);
        Decorate(subgroup_lt_mask, spv::Decoration::Flat);
    }

    switch (sw_stage) {
    case SwStage::Fragment: {
        const bool amd_explicit = profile.supports_amd_shader_explicit_vertex_parameter;
        const bool barycentric = profile.supports_fragment_shader_barycentric;
        // FragCoord is also needed when the program does not read it itself: for the motion vector
        // output, and for pull-model barycentrics on hosts without the AMD built-ins.
        if (FragmentMotion() || Reads(info, IR::Attribute::FragCoord) ||
            (Reads(info, IR::Attribute::BaryCoordPullModel) && !amd_explicit)) {
            frag_coord = DefineVariable(F32[4], spv::BuiltIn::FragCoord, spv::StorageClass::Input);
        }
        if (ReadsComponent0(info, IR::Attribute::IsFrontFace)) {
            front_facing = DefineVariable(U1[1], spv::BuiltIn::FrontFacing, spv::StorageClass::Input);
        }
        // The layer arrives here as an input. In the stages before rasterisation the same member
        // holds the layer output, so its storage class depends on the stage.
        if (Reads(info, IR::Attribute::RenderTargetIndex)) {
            output_layer = DefineVariable(U32[1], spv::BuiltIn::Layer, spv::StorageClass::Input);
            Decorate(output_layer, spv::Decoration::Flat);
        }
        // Two separate conditions below ask for the sample index, and the check keeps it to one
        // variable. It is created only on demand because in Vulkan a fragment shader with a
        // SampleId input runs once per sample, which costs time and changes results.
        const auto define_sample_index = [&] {
            if (!sample_index) {
                sample_index = DefineVariable(U32[1], spv::BuiltIn::SampleId, spv::StorageClass::Input);
                Decorate(sample_index, spv::Decoration::Flat);
            }
        };
        if (ReadsComponent0(info, IR::Attribute::SampleIndex)) {
            define_sample_index();
        }
        if (ReadsComponent0(info, IR::Attribute::IsHelperInvocation)) {
            helper_invocation = DefineVariable(U1[1], spv::BuiltIn::HelperInvocation, spv::StorageClass::Input);
        }
        if (ReadsComponent0(info, IR::Attribute::SampleMask)) {
            // SPIR-V defines SampleMask as an array of 32-bit words; a single word covers up to 32
            // samples.
            sample_mask_in = DefineVariable(TypeArray(U32[1], u32_one_value), spv::BuiltIn::SampleMask,
                                            spv::StorageClass::Input);
        }

        // Barycentrics: the AMD built-ins where the host has them, else the generic ones, which
        // the smooth kinds share.
        struct Barycentric {
            // One row per barycentric kind. amd and generic point at the context members that
            // receive the variable, so rows with the same generic pointer share one variable.
            IR::Attribute attribute;
            Id* amd;
            spv::BuiltIn amd_builtin;
            u32 amd_components;
            Id* generic;
            spv::BuiltIn generic_builtin;
            bool needs_sample_index;
        };
        using B = spv::BuiltIn;
        const std::array<Barycentric, 6> barycentrics{{
            {IR::Attribute::BaryCoordSmooth, &bary_coord_smooth, B::BaryCoordSmoothAMD, 2, &bary_coord,
             B::BaryCoordKHR, false},
            {IR::Attribute::BaryCoordPullModel, &bary_coord_pull_model, B::BaryCoordPullModelAMD, 3, &bary_coord,
             B::BaryCoordKHR, false},
            {IR::Attribute::BaryCoordSmoothCentroid, &bary_coord_smooth_centroid, B::BaryCoordSmoothCentroidAMD, 2,
             &bary_coord, B::BaryCoordKHR, false},
            {IR::Attribute::BaryCoordSmoothSample, &bary_coord_smooth_sample, B::BaryCoordSmoothSampleAMD, 2,
             &bary_coord, B::BaryCoordKHR, true},
            {IR::Attribute::BaryCoordNoPersp, &bary_coord_nopersp, B::BaryCoordNoPerspAMD, 2, &bary_coord_nopersp,
             B::BaryCoordNoPerspKHR, false},
            {IR::Attribute::BaryCoordNoPerspSample, &bary_coord_nopersp_sample, B::BaryCoordNoPerspSampleAMD, 2,
             &bary_coord_nopersp_sample, B::BaryCoordNoPerspKHR, false},
        }};
        // On a host with neither extension the loop defines nothing, and the barycentric members
        // stay unset even though the program reads them. The AMD built-ins take priority where
        // both are present.
        for (const Barycentric& b : barycentrics) {
            if (!Reads(info, b.attribute)) {
                continue;
            }
            if (amd_explicit) {
                *b.amd = DefineVariable(F32[b.amd_components], b.amd_builtin, spv::StorageClass::Input);
            } else if (barycentric) {
                // The four smooth rows point at the same member, so the first one read creates the
                // variable and the later ones reuse it. The generic built-in has three components,
                // whereas the AMD ones have two, or three for the pull model.
                if (!*b.generic) {
                    *b.generic = DefineVariable(F32[3], b.generic_builtin, spv::StorageClass::Input);
                }
                // The generic built-in does not say at which sample it is evaluated, so the
                // per-sample smooth kind also brings in the sample index.
                if (b.needs_sample_index) {
                    define_sample_index();
                }
            }
        }

        const auto& fs = runtime_info.hw.fs;
        const spv::Decoration per_vertex_decoration =
            amd_explicit ? spv::Decoration::ExplicitInterpAMD : spv::Decoration::PerVertexKHR;
        // With clip-distance emulation location 0 carries the clip distances.
        const u32 cde = fs.clip_distance_emulation;
        // num_inputs counts the clip distance input as well when emulation is on. With 5 inputs
        // and emulation, cde is 1 and n is 4: guest input i goes to location param_index + 1, the
        // clip distances take location 0, and their record is input_params[4].
        const u32 num_inputs = std::min<u32>(fs.num_inputs, HwFragmentRuntimeInfo::MaxInputs);
        // Both numbers are unsigned, so the subtraction below would wrap to a huge loop count if
        // emulation were on with no inputs.
        ASSERT(num_inputs >= cde);
        const u32 n = num_inputs - cde;
        for (u32 i = 0; i < n; ++i) {
            const auto& input = fs.inputs[i];
            // A default input takes no value from the previous stage. It gets no variable, and its
            // input_params entry keeps no id.
            if (input.IsDefault()) {
                continue;
            }
            // The shift by cde has to match the shift the vertex stage applies to its parameter
            // outputs, otherwise every attribute would read its neighbour's location.
            const u32 location = input.param_index + cde;
            const auto interpolation = info.fs_interpolation[i];
            using Qualifier = Info::Interpolation::Qualifier;
            const bool per_vertex = interpolation.primary == Qualifier::PerVertex;
            Id id;
            // With the generic extension a per-vertex input is an array holding the values of the
            // three triangle vertices, indexed by vertex, rather than one interpolated value.
            if (per_vertex && barycentric) {
                id = DefineInput(TypeArray(F32[4], ConstU32(3)), location);
                Name(id, fmt::format("fs_in_attr{}_p", i));
                Decorate(id, per_vertex_decoration);
            } else {
                id = DefineInput(F32[4], location);
                Name(id, fmt::format("fs_in_attr{}", i));
                switch (interpolation.primary) {
                // Perspective-correct interpolation is what SPIR-V does without a decoration.
                case Qualifier::Smooth:
                    break;
                case Qualifier::PerVertex:
                    // PerVertexKHR needs the barycentric capability; without it or the AMD
                    // extension the input reads the provoking vertex's value.
                    Decorate(id, amd_explicit || barycentric ? per_vertex_decoration : spv::Decoration::Flat);
                    break;
                case Qualifier::Flat:
                    Decorate(id, spv::Decoration::Flat);
                    break;
                // The remaining primary qualifiers mean interpolation that is linear in screen
                // space.
                default:
                    Decorate(id, spv::Decoration::NoPerspective);
                    break;
                }
            }
            // The auxiliary qualifier sets where the input is evaluated and combines with the
            // primary one. Anything that is neither None nor Centroid is treated as per sample.
            if (interpolation.auxiliary != Qualifier::None) {
                Decorate(id, interpolation.auxiliary == Qualifier::Centroid ? spv::Decoration::Centroid
                                                                             : spv::Decoration::Sample);
            }
            input_params[i] = GetAttributeInfo(NumberFormat::Float, id, 4, false, false, per_vertex);
        }
        // The distances travel as an ordinary vector at location 0. Their record goes behind the n
        // guest inputs, so it does not displace any of them.
        if (cde) {
            const Id id = DefineInput(F32[4], 0);
            Name(id, fmt::format("cldist_attr{}", 0));
            input_params[n] = GetAttributeInfo(NumberFormat::Float, id, 4, false);
        }
        break;
    }
    case SwStage::Vertex: {
        // These two are declared for every vertex program, whether read or not. In Vulkan both
        // already include the draw's first vertex or vertex offset and its first instance.
        vertex_index = DefineVariable(U32[1], spv::BuiltIn::VertexIndex, spv::StorageClass::Input);
        instance_id = DefineVariable(U32[1], spv::BuiltIn::InstanceIndex, spv::StorageClass::Input);
        // BaseVertex and BaseInstance need the draw parameters capability, so they are declared
        // only for programs that read them.
        if (ReadsComponent0(info, IR::Attribute::BaseVertex)) {
            base_vertex = DefineVariable(U32[1], spv::BuiltIn::BaseVertex, spv::StorageClass::Input);
        }
        if (ReadsComponent0(info, IR::Attribute::BaseInstance)) {
            base_instance = DefineVariable(U32[1], spv::BuiltIn::BaseInstance, spv::StorageClass::Input);
        }
        Gcn::FetchShaderData fetch_data;
        // Without a fetch shader there are no vertex attributes to declare. The break leaves the
        // stage switch with the built-ins above already in place.
        if (!Gcn::ParseFetchShader(info, fetch_data)) {
            break;
        }
        ASSERT(fetch_data.attributes.size() <= input_params.size());
        for (u32 i = 0; i < fetch_data.attributes.size(); ++i) {
            const auto& attrib = fetch_data.attributes[i];
            // The descriptor is looked up when the shader is built, so its number format becomes
            // part of the module: a buffer with another numeric kind needs another build.
            const AmdGpu::Buffer buffer = attrib.GetSharp(info);
            // A typed fetch carries its own formats, which win over the descriptor's.
            const auto data_format = attrib.data_format != 0 ? static_cast<DataFormat>(attrib.data_format)
                                                             : static_cast<DataFormat>(buffer.data_format.Value());
            const auto raw_num_format = attrib.data_format != 0 ? static_cast<NumberFormat>(attrib.num_format)
                                                                : static_cast<NumberFormat>(buffer.num_format.Value());
            const NumberFormat num_format = AmdGpu::RemapNumberFormat(raw_num_format, data_format);
            // Vulkan wants the component type of the input to match the numeric kind of the vertex
            // format: float, signed or unsigned. Four components are always declared; those the
            // format lacks are filled with 0, and the fourth with 1. The location is the
            // attribute's position in the fetch data, which the pipeline's vertex input state has
            // to follow.
            const Id id = DefineInput(GetAttributeType(*this, num_format)[4], i);
            Name(id, attrib.instance_data != 0 ? fmt::format("vs_instance_attr{}", i) : fmt::format("vs_in_attr{}", i));
            input_params[i] = GetAttributeInfo(num_format, id, 4, false);
        }
        break;
    }
    case SwStage::TessellationControl: {
        invocation_id = DefineVariable(U32[1], spv::BuiltIn::InvocationId, spv::StorageClass::Input);
        patch_vertices = DefineVariable(U32[1], spv::BuiltIn::PatchVertices, spv::StorageClass::Input);
        primitive_id = DefineVariable(U32[1], spv::BuiltIn::PrimitiveId, spv::StorageClass::Input);
        // Rounds the byte size of one control point up to whole four-float vectors: a stride of 40
        // bytes gives (40 + 15) / 16 = 3. A stride of zero gives 0 and the array is left out,
        // since SPIR-V has no empty arrays.
        const u32 k = (runtime_info.sw.tcs.ls_stride + 15) / 16;
        if (k > 0) {
            const Id vertex = TypeArray(F32[4], ConstU32(k));
            // The first index is the control point and the second the vector within it. The outer
            // size is fixed at 32 whatever the draw uses; PatchVertices tells the real count.
            input_attr_array = DefineInput(TypeArray(vertex, ConstU32(32)), 0);
            Name(input_attr_array, "in_attrs");
        }
        break;
    }
    case SwStage::TessellationEval: {
        tess_coord = DefineInput(F32[3], std::nullopt, spv::BuiltIn::TessCoord);
        primitive_id = DefineVariable(U32[1], spv::BuiltIn::PrimitiveId, spv::StorageClass::Input);
        // This must be the same stride the control stage uses for its outputs, because the patch
        // locations below start right after the k vectors of a control point.
        const u32 k = (runtime_info.sw.tes.hs_output_cp_stride + 15) / 16;
        if (k > 0) {
            const Id vertex = TypeArray(F32[4], ConstU32(k));
            input_attr_array = DefineInput(TypeArray(vertex, ConstU32(32)), 0);
            Name(input_attr_array, "in_attrs");
        }
        for (u32 j = 0; j < patches.size(); ++j) {
            // Bit j of uses_patches stands for patch constant j, and gaps keep their place. With k
            // = 3 and bits 0 and 2 set, the locations are 3 and 5, and the control stage computes
            // the same ones for its outputs.
            if ((info.uses_patches >> j) & 1) {
                const Id id = DefineInput(F32[4], k + j);
                Decorate(id, spv::Decoration::Patch);
                Name(id, fmt::format("patch_in{}", j));
                patches[j] = id;
            }
        }
        break;
    }
    case SwStage::Geometry: {
        primitive_id = DefineVariable(U32[1], spv::BuiltIn::PrimitiveId, spv::StorageClass::Input);
        // The built-in input block of a geometry shader. The members and their decorations follow
        // the usual gl_PerVertex layout, here with a clip distance array of one element.
        const Id per_vertex = TypeStruct(F32[4], F32[1], TypeArray(F32[1], u32_one_value));
        Name(per_vertex, "gl_PerVertex");
        MemberName(per_vertex, 0, "gl_Position");
        MemberName(per_vertex, 1, "gl_PointSize");
        MemberName(per_vertex, 2, "gl_ClipDistance");
        MemberDecorate(per_vertex, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
        MemberDecorate(per_vertex, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
        MemberDecorate(per_vertex, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
        Decorate(per_vertex, spv::Decoration::Block);
        const auto& gs = runtime_info.hw.gs;
        const u32 num_vertices = NumVerticesPerPrimitive(gs.in_primitive);
        // The outer array has one entry per vertex of the input primitive, for example 3 for a
        // triangle list. It is made with DefineVar because the built-ins are decorated on the
        // struct members and not on the variable.
        gl_in = Name(DefineVar(TypeArray(per_vertex, ConstU32(num_vertices)), spv::StorageClass::Input), "gl_in");
        interfaces.push_back(gl_in);
        // The first four dwords of a vertex are its position; a vertex of four dwords or fewer has
        // no attributes (the count must not wrap below zero).
        const u32 num_attrs = gs.in_vertex_data_size > 4 ? gs.in_vertex_data_size / 4 - 1 : 0;
        // The vertex size is counted in dwords: a size of 12 gives 12 / 4 - 1 = 2 attributes after
        // the position. The bound keeps a large vertex from running past input_params.
        for (u32 i = 0; i < std::min<u32>(num_attrs, input_params.size()); ++i) {
            const Id id = DefineInput(TypeArray(F32[4], ConstU32(num_vertices)), i);
            Name(id, fmt::format("gs_in_attr{}", i));
            input_params[i] = GetAttributeInfo(NumberFormat::Float, id, 4, false, false, true);
        }
        break;
    }
    case SwStage::Compute:
        // The linear workgroup index has no built-in of its own. DefineWorkgroupIndex computes it
        // from the id and the workgroup counts, so reading the index pulls in both variables.
        if (Reads(info, IR::Attribute::WorkgroupId) || Reads(info, IR::Attribute::WorkgroupIndex)) {
            workgroup_id = DefineVariable(U32[3], spv::BuiltIn::WorkgroupId, spv::StorageClass::Input);
        }
        if (Reads(info, IR::Attribute::WorkgroupIndex)) {
            num_workgroups_id = DefineVariable(U32[3], spv::BuiltIn::NumWorkgroups, spv::StorageClass::Input);
        }
        if (Reads(info, IR::Attribute::LocalInvocationId)) {
            local_invocation_id =
                DefineVariable(U32[3], spv::BuiltIn::LocalInvocationId, spv::StorageClass::Input);
        }
        if (ReadsComponent0(info, IR::Attribute::LocalInvocationIndex)) {
            local_invocation_index =
                DefineVariable(U32[1], spv::BuiltIn::LocalInvocationIndex, spv::StorageClass::Input);
        }
        break;
    default:
        UNREACHABLE();
    }
}

// Declares the built-in outputs shared by the vertex, tessellation evaluation and geometry stages.
// Position is always present; the others appear only when the program writes them, as the layer
// and viewport outputs need extra capabilities.
void EmitContext::DefineVertexBlock() {
    output_position = DefineVariable(F32[4], spv::BuiltIn::Position, spv::StorageClass::Output);
    const bool emulated =
        sw_stage == SwStage::Vertex && hw_stage == HwStage::Vertex && profile.needs_clip_distance_emulation;
    // Gives the distance arrays a zero initialiser. The program may write only some of the eight
    // entries, and an entry left undefined could clip or cull at random; a distance of zero does
    // neither, since only negative values count.
    const auto zeros = [&] {
        const Id type = TypeArray(F32[1], ConstU32(8));
        const std::array<Id, 8> values{f32_zero_value, f32_zero_value, f32_zero_value, f32_zero_value,
                                       f32_zero_value, f32_zero_value, f32_zero_value, f32_zero_value};
        return std::pair{type, ConstantComposite(type, values)};
    };
    // Under emulation the built-in is left out, and DefineOutputs later sets clip_distances to an
    // ordinary output vector instead.
    if (Writes(info, IR::Attribute::ClipDistance) && !emulated) {
        const auto [type, init] = zeros();
        clip_distances = DefineVariable(type, spv::BuiltIn::ClipDistance, spv::StorageClass::Output, init);
    }
    if (Writes(info, IR::Attribute::CullDistance)) {
        const auto [type, init] = zeros();
        cull_distances = DefineVariable(type, spv::BuiltIn::CullDistance, spv::StorageClass::Output, init);
    }
    if (Writes(info, IR::Attribute::PointSize)) {
        output_point_size = DefineVariable(F32[1], spv::BuiltIn::PointSize, spv::StorageClass::Output);
    }
    if (Writes(info, IR::Attribute::RenderTargetIndex)) {
        output_layer = DefineVariable(U32[1], spv::BuiltIn::Layer, spv::StorageClass::Output);
    }
    if (Writes(info, IR::Attribute::ViewportIndex)) {
        output_viewport_index = DefineVariable(U32[1], spv::BuiltIn::ViewportIndex, spv::StorageClass::Output);
    }
}

// Declares the outputs of the current stage. It also creates the fragment stage's motion inputs,
// as these are needed only if the motion output turns out to be free.
void EmitContext::DefineOutputs() {
    // The location follows the parameter number and not a running count, so gaps remain: with
    // parameters 0 and 3 written and a shift of 1, the locations are 1 and 4. The next stage can
    // then find a parameter without knowing which others exist.
    const auto define_params = [&](u32 location_shift) {
        for (u32 p = 0; p < output_params.size(); ++p) {
            if (!Writes(info, IR::Attribute::Param0 + p)) {
                continue;
            }
            const Id id = DefineOutput(F32[4], p + location_shift);
            Name(id, fmt::format("out_attr{}", p));
            output_params[p] = GetAttributeInfo(NumberFormat::Float, id, 4, true);
        }
    };
    switch (sw_stage) {
    case SwStage::Fragment: {
        const auto& fs = runtime_info.hw.fs;
        if (info.stores.Get(IR::Attribute::Depth, 0)) {
            frag_depth = DefineVariable(F32[1], spv::BuiltIn::FragDepth, spv::StorageClass::Output);
        }
        if (info.stores.Get(IR::Attribute::SampleMask, 0)) {
            sample_mask = DefineVariable(TypeArray(U32[1], u32_one_value), spv::BuiltIn::SampleMask,
                                         spv::StorageClass::Output);
        }
        // Writing the stencil reference needs a host extension. Without it the member stays unset,
        // and the store has no variable to go to.
        if (info.stores.Get(IR::Attribute::StencilRef, 0) && profile.supports_shader_stencil_export) {
            stencil_ref = DefineVariable(S32[1], spv::BuiltIn::FragStencilRefEXT, spv::StorageClass::Output);
        }
        u32 num_color_outputs = 0;
        for (u32 r = 0; r < frag_outputs.size(); ++r) {
            if (!Writes(info, IR::Attribute::RenderTarget0 + r)) {
                continue;
            }
            // The shader output must have the same numeric kind as the attachment. Every format
            // other than Sint and Uint is written as float, and the fixed-function hardware
            // converts it.
            const auto num_format = static_cast<NumberFormat>(fs.color_buffers[r].num_format);
            const NumberFormat kind = num_format == NumberFormat::Sint || num_format == NumberFormat::Uint
                                          ? num_format
                                          : NumberFormat::Float;
            const Id id = DefineOutput(GetAttributeType(*this, kind)[4]);
            // Both colours of dual source blending share location 0 and are told apart by Index:
            // output 0 is the first source and output 1 the second. Without it each target has a
            // location of its own.
            if (fs.dual_source_blending) {
                Decorate(id, spv::Decoration::Location, 0u);
                Decorate(id, spv::Decoration::Index, r);
            } else {
                Decorate(id, spv::Decoration::Location, r);
            }
            Name(id, fmt::format("frag_color{}", r));
            frag_outputs[r] = GetAttributeInfo(kind, id, 4, true);
            ++num_color_outputs;
        }
        // The motion vector goes to a fixed colour output. If the program already writes that
        // output, its own colour wins and neither the motion output nor its two inputs are
        // created, so the emitting code can test motion_frag_out.
        if (FragmentMotion() && !frag_outputs[MotionVectors::Output].id) {
            motion_frag_out = DefineOutput(F32[4], MotionVectors::Output);
            Name(motion_frag_out, "motion_vector");
            // These locations are the ones the vertex stage uses for motion_out_cur and
            // motion_out_prev.
            motion_in_cur = DefineInput(F32[4], MotionVectors::CurrentLocation);
            motion_in_prev = DefineInput(F32[4], MotionVectors::PreviousLocation);
        }
        if (fs.dual_source_blending) {
            // Only the indices 0 and 1 exist for dual source blending, so a third colour output
            // would have no valid decoration.
            ASSERT_MSG(num_color_outputs <= 2,
                       "Dual source blending enabled, there must be at most two MRT exports");
        }
        break;
    }
    case SwStage::TessellationControl: {
        // SPIR-V fixes the shapes of the tessellation levels: four outer and two inner factors.
        // They belong to the whole patch, hence the Patch decoration.
        if (info.stores_tess_level_outer) {
            output_tess_level_outer = DefineOutput(TypeArray(F32[1], ConstU32(4)), std::nullopt,
                                                   spv::BuiltIn::TessLevelOuter);
            Decorate(output_tess_level_outer, spv::Decoration::Patch);
        }
        if (info.stores_tess_level_inner) {
            output_tess_level_inner = DefineOutput(TypeArray(F32[1], ConstU32(2)), std::nullopt,
                                                   spv::BuiltIn::TessLevelInner);
            Decorate(output_tess_level_inner, spv::Decoration::Patch);
        }
        const auto& tcs = runtime_info.sw.tcs;
        // The same rounding to whole vectors as on the input side, here for the control points
        // this stage writes.
        const u32 k = (tcs.hs_output_cp_stride + 15) / 16;
        if (k > 0) {
            const Id vertex = TypeArray(F32[4], ConstU32(k));
            // Unlike the input array, the outer size is the exact number of output control points,
            // since this stage itself sets that number.
            output_attr_array = DefineOutput(TypeArray(vertex, ConstU32(tcs.NumOutputControlPoints())), 0);
            Name(output_attr_array, "out_attrs");
        }
        for (u32 j = 0; j < patches.size(); ++j) {
            if ((info.uses_patches >> j) & 1) {
                const Id id = DefineOutput(F32[4], k + j);
                Decorate(id, spv::Decoration::Patch);
                Name(id, fmt::format("patch_out{}", j));
                patches[j] = id;
            }
        }
        break;
    }
    // No location shift is needed here, because clip distance emulation applies to the hardware
    // vertex stage only.
    case SwStage::TessellationEval:
        DefineVertexBlock();
        define_params(0);
        break;
    case SwStage::Vertex: {
        DefineVertexBlock();
        if (hw_stage == HwStage::Local) {
            // Feeds a hull shader through memory: only the arrayed attribute block.
            const u32 k = (runtime_info.hw.ls.ls_stride + 15) / 16;
            if (k > 0) {
                // A vertex shader writes one vertex, so there is no control point dimension here.
                // The control stage sees the same k vectors with an added outer index over the
                // control points.
                output_attr_array = DefineOutput(TypeArray(F32[4], ConstU32(k)), 0);
                Name(output_attr_array, "out_attrs");
            }
            // Leaving here means that a Local stage gets no parameter, motion or emulated clip
            // outputs.
            break;
        }
        // Emulation takes effect only if the program writes clip distances at all. The fragment
        // stage learns of it through its own runtime flag, and both must agree because both shift
        // their locations by one.
        const bool cde = hw_stage == HwStage::Vertex && profile.needs_clip_distance_emulation &&
                         Writes(info, IR::Attribute::ClipDistance);
        define_params(cde ? 1 : 0);
        // Both positions go to reserved locations outside the parameter numbering, where the
        // fragment stage picks them up.
        if (VertexMotion()) {
            motion_out_cur = DefineOutput(F32[4], MotionVectors::CurrentLocation);
            Name(motion_out_cur, "motion_cur");
            motion_out_prev = DefineOutput(F32[4], MotionVectors::PreviousLocation);
            Name(motion_out_prev, "motion_prev");
        }
        // This has to follow define_params, because the search below looks for an entry without an
        // id. With parameters 0, 1 and 3 written, the clip record lands in entry 2.
        if (cde) {
            clip_distances = DefineOutput(F32[4], 0);
            Name(clip_distances, fmt::format("cldist_attr{}", 0));
            // The clip record takes an entry no parameter uses, so a sparse parameter set keeps
            // every written parameter's own record.
            u32 slot = 0;
            while (slot < output_params.size() && output_params[slot].id) {
                ++slot;
            }
            ASSERT_MSG(slot < output_params.size(), "No attribute record left for the clip distances");
            output_params[slot] = GetAttributeInfo(NumberFormat::Float, clip_distances, 4, true);
        }
        break;
    }
    case SwStage::Geometry: {
        DefineVertexBlock();
        // The outputs come from the copy shader's attribute count and not from the store flags, so
        // they are contiguous and all declared. The bound keeps the loop inside output_params.
        const u32 num_attrs = std::min<u32>(info.gs_copy_data.num_attrs, output_params.size());
        for (u32 i = 0; i < num_attrs; ++i) {
            const Id id = DefineOutput(F32[4], i);
            Name(id, fmt::format("out_attr{}", i));
            output_params[i] = GetAttributeInfo(NumberFormat::Float, id, 4, true);
        }
        break;
    }
    case SwStage::Compute:
        break;
    default:
        UNREACHABLE();
    }
}

// Declares the compute shader's workgroup memory, with one view per element type the program uses.
// A program without shared accesses gets no variable.
void EmitContext::DefineSharedMemory() {
    if (info.shared_types == IR::Type::Void) {
        return;
    }
    ASSERT(hw_stage == HwStage::Compute);
    // Memory that moved to the storage buffer leaves only the scratch in workgroup memory.
    const u32 size =
        info.OwnWorkgroupMemorySize(runtime_info.hw.cs.shared_memory_size) + info.shared_memory_scratch_size;
    // More than one type means several overlapping views of the same bytes. That choice also
    // decides the shape of the access chains in EmitSharedMemoryAccess.
    const u32 count = std::popcount(static_cast<u32>(info.shared_types));
    // The three pointers name the context members that receive the variable, its pointer type and
    // the pointer type of one element. Views that are not used leave their members untouched.
    struct View {
        IR::Type type;
        Id element;
        u32 element_size;
        std::string_view name;
        Id* variable;
        Id* variable_type;
        Id* element_pointer;
    };
    const std::array<View, 3> views{{
        {IR::Type::U16, U16, 2, "shared_mem_u16", &shared_memory_u16, &shared_memory_u16_type, &shared_u16},
        {IR::Type::U32, U32[1], 4, "shared_mem_u32", &shared_memory_u32, &shared_memory_u32_type, &shared_u32},
        {IR::Type::U64, U64, 8, "shared_mem_u64", &shared_memory_u64, &shared_memory_u64_type, &shared_u64},
    }};
    for (const View& view : views) {
        if (!HasType(info.shared_types, view.type)) {
            continue;
        }
        // A program that uses workgroup memory its registers give none of still needs an array
        // type SPIR-V accepts: no array is empty.
        const u32 num_elements = std::max((size + view.element_size - 1) / view.element_size, 1u);
        // The element count is rounded up so that a trailing partial element is still covered: 10
        // bytes give 5 elements of 16 bits, 3 of 32 bits or 2 of 64 bits.
        Id type = TypeArray(view.element, ConstU32(num_elements));
        if (count > 1) {
            // Several views of one workgroup memory need explicit layout.
            Decorate(type, spv::Decoration::ArrayStride, view.element_size);
            // Explicit layout in workgroup memory is allowed only for Block structs and needs an
            // extension. With a single view a plain array is enough, and the extension can be done
            // without.
            type = TypeStruct(type);
            Decorate(type, spv::Decoration::Block);
            MemberDecorate(type, 0, spv::Decoration::Offset, 0u);
        }
        *view.variable_type = TypePointer(spv::StorageClass::Workgroup, type);
        *view.element_pointer = TypePointer(spv::StorageClass::Workgroup, view.element);
        *view.variable = AddGlobalVariable(*view.variable_type, spv::StorageClass::Workgroup);
        // Tells the driver that these variables overlap. Without it a compiler may assume that a
        // write through one view cannot change what another view reads, and reorder or drop
        // accesses.
        if (count > 1) {
            Decorate(*view.variable, spv::Decoration::Aliased);
        }
        Name(*view.variable, view.name);
        interfaces.push_back(*view.variable);
    }
}

// Declares one storage buffer view at the current unified binding and returns its variable with
// the pointer type of one element. It does not advance the binding, so DefineBuffers can call it
// several times for the same descriptor.
EmitContext::BufferSpv EmitContext::DefineBuffer(bool is_written, bool coherent, u32 element_shift,
                                                 BufferType buffer_type, Id element_type) {
    const Id array = TypeRuntimeArray(element_type);
    const Id struct_type = TypeStruct(array);
    // Asking for the same type again gives back the same id, so a second buffer with this element
    // type shares the array and struct. They must be decorated once only, as repeated layout
    // decorations are invalid; the list remembers which arrays are done.
    if (std::find(buf_type_ids.begin(), buf_type_ids.end(), array) == buf_type_ids.end()) {
        // The stride is the element size in bytes: a shift of 3 gives 8 for 64-bit elements.
        Decorate(array, spv::Decoration::ArrayStride, 1u << element_shift);
        Decorate(struct_type, spv::Decoration::Block);
        MemberName(struct_type, 0, "data");
        MemberDecorate(struct_type, 0, spv::Decoration::Offset, 0u);
        buf_type_ids.push_back(array);
    }
    const Id id = DefineVar(struct_type, spv::StorageClass::StorageBuffer);
    const Id pointer_type = TypePointer(spv::StorageClass::StorageBuffer, element_type);
    Decorate(id, spv::Decoration::Binding, binding.unified);
    Decorate(id, spv::Decoration::DescriptorSet, 0u);
    // Coherent matters only for buffers the program writes, so a read-only buffer is marked
    // NonWritable and the coherent flag is ignored.
    if (!is_written) {
        Decorate(id, spv::Decoration::NonWritable);
    } else if (coherent) {
        Decorate(id, spv::Decoration::Coherent);
    }
    switch (buffer_type) {
    case BufferType::Flatbuf:
        Name(id, "srt_flatbuf");
        break;
    case BufferType::BdaPagetable:
        Name(id, "bda_pagetable");
        break;
    case BufferType::FaultBuffer:
        Name(id, "fault_buffer");
        break;
    case BufferType::GdsBuffer:
        Name(id, "gds_buffer");
        break;
    case BufferType::SharedMemory:
        Name(id, "ssbo_shmem");
        break;
    case BufferType::ClipPlanes:
        Name(id, "clip_planes");
        break;
    case BufferType::Guest:
        Name(id, fmt::format("ssbo_{}", binding.buffer));
        break;
    }
    interfaces.push_back(id);
    return {id, pointer_type};
}

// Declares all buffers in the order of info.buffers, so an index into buffers is also an index
// into info.buffers. DefineBufferProperties depends on that.
void EmitContext::DefineBuffers() {
    for (const BufferResource& desc : info.buffers) {
        const AmdGpu::Buffer sharp = desc.GetSharp(info);
        // The special buffers are remembered by their index. This runs before the entry is added,
        // while the size of the list is still the index the new entry will get.
        switch (desc.buffer_type) {
        case BufferType::FaultBuffer:
            fault_buffer_index = buffers.size();
            break;
        case BufferType::BdaPagetable:
            bda_pagetable_index = buffers.size();
            break;
        case BufferType::Flatbuf:
            flatbuf_index = buffers.size();
            break;
        default:
            break;
        }
        BufferDefinition& def = buffers.emplace_back();
        // Two counters run side by side. binding.buffer counts buffers only and selects the byte
        // in the push block's offsets; binding.unified is the descriptor binding and also counts
        // images and samplers.
        def.binding = binding.buffer++;
        def.buffer_type = desc.buffer_type;
        constexpr u32 CoherentMemoryType = 3;
        // Shared memory placed in a buffer must be visible to other invocations as workgroup
        // memory would be, so it is coherent whatever its descriptor says.
        const bool coherent = desc.buffer_type == BufferType::SharedMemory || sharp.mtype == CoherentMemoryType;
        // One way of looking at the buffer's bytes. The shift is the base-two logarithm of the
        // element size, and alias is the entry of the buffer definition that receives the view.
        struct Alias {
            IR::Type type;
            u32 shift;
            PointerType alias;
            Id element;
        };
        const std::array<Alias, 5> aliases{{
            {IR::Type::U64, 3, PointerType::U64, U64},
            {IR::Type::U32, 2, PointerType::U32, U32[1]},
            {IR::Type::F32, 2, PointerType::F32, F32[1]},
            {IR::Type::U16, 1, PointerType::U16, U16},
            {IR::Type::U8, 0, PointerType::U8, U8},
        }};
        for (const Alias& alias : aliases) {
            // Each used type gets its own variable at the same binding, so all of them see the
            // same bytes. This spares the emitting code from converting every load and store.
            if (HasType(desc.used_types, alias.type)) {
                def[alias.alias] =
                    DefineBuffer(desc.is_written, coherent, alias.shift, desc.buffer_type, alias.element);
            }
        }
        // Advanced after the views, so that they share one binding and the next buffer gets a new
        // one. It advances once per buffer, however many views were made.
        ++binding.unified;
    }
}

// Loads the small offset of each guest buffer and derives it in element units. The host can bind
// only at aligned addresses, so the remainder reaches the shader through the push block. These are
// instructions, so a function block has to be open, and the ids are usable only where that block
// dominates.
void EmitContext::DefineBufferProperties() {
    if (!profile.needs_buffer_offsets) {
        return;
    }
    const Id push_u32 = TypePointer(spv::StorageClass::PushConstant, U32[1]);
    for (size_t i = 0; i < buffers.size(); ++i) {
        BufferDefinition& def = buffers[i];
        if (def.buffer_type != BufferType::Guest) {
            continue;
        }
        const u32 b = def.binding;
        // The counter is touched only for high bindings, because the first test decides before the
        // increment is reached. The first eight such buffers in the process print a line and later
        // ones are silent.
        if (b >= 40 && high_binding_messages.fetch_add(1, std::memory_order_relaxed) < MaxHighBindingMessages) {
            std::printf("Shader %016llx: buffer binding %u uses its offset (past binding 40)\n",
                        static_cast<unsigned long long>(info.pgm_hash), b);
            std::fflush(stdout);
        }
        // Four byte offsets to a u32 of the push block's offset vectors, lowest byte first.
        const Id pointer = OpAccessChain(push_u32, push_data_block, ConstU32(4 + b / 16), ConstU32((b / 4) % 4));
        // For binding 42 the chain above picks member 4 + 42 / 16 = 6 and component (42 / 4) % 4 =
        // 2. The extract below then takes bits 16 to 23, since 42 % 4 = 2. This matches byte 2 *
        // 16 + 2 * 4 + 2 = 42 of the offset array.
        const Id word = OpLoad(U32[1], pointer);
        // One byte per buffer limits the offset to 0 through 255.
        const Id offset = OpBitFieldUExtract(U32[1], word, ConstU32((b % 4) * 8), ConstU32(8));
        Name(offset, fmt::format("buf{}_off", b));
        def.offsets[static_cast<size_t>(PointerSize::B8)] = offset;
        // The typed views are indexed by element, so each needs the offset in its own unit: 16
        // bytes are 8 halfwords, 4 dwords or 2 qwords. The shift drops low bits, so the byte
        // offset has to be a multiple of the element size.
        const IR::Type used = info.buffers[static_cast<u32>(i)].used_types;
        if (HasType(used, IR::Type::U16)) {
            def.offsets[static_cast<size_t>(PointerSize::B16)] =
                Name(OpShiftRightLogical(U32[1], offset, ConstU32(1)), fmt::format("buf{}_word_off", b));
        }
        if (HasType(used, IR::Type::U32)) {
            def.offsets[static_cast<size_t>(PointerSize::B32)] =
                Name(OpShiftRightLogical(U32[1], offset, ConstU32(2)), fmt::format("buf{}_dword_off", b));
        }
        if (HasType(used, IR::Type::U64)) {
            def.offsets[static_cast<size_t>(PointerSize::B64)] =
                Name(OpShiftRightLogical(U32[1], offset, ConstU32(3)), fmt::format("buf{}_qword_off", b));
        }
    }
}

// Builds the SPIR-V image type from the guest descriptor and the way the program uses the image.
// The numbers passed to TypeImage are depth, arrayed and multisampled, followed by sampled and the
// format.
Id ImageType(EmitContext& ctx, const ImageResource& desc, Id sampled_type) {
    const AmdGpu::Image image = desc.GetSharp(ctx.info);
    // In SPIR-V a 1 marks an image used with a sampler and a 2 a storage image.
    const u32 sampled = desc.is_written ? 2 : 1;
    // Only atomic images name their format, so the lookup in GetFormat, which rejects formats
    // outside its table, is run for those alone.
    const spv::ImageFormat format = desc.is_atomic ? GetFormat(image) : spv::ImageFormat::Unknown;
    const auto type = image.GetType();
    switch (type) {
    // One-dimensional images are declared as two-dimensional, so code that addresses them must
    // supply a second coordinate.
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color2D:
        return ctx.TypeImage(sampled_type, spv::Dim::Dim2D, 0, 0, 0, sampled, format);
    case AmdGpu::ImageType::Color1DArray:
    case AmdGpu::ImageType::Color2DArray:
        // The guest descriptor may be an array while the program addresses a single layer. The
        // declared type follows the program, as the coordinate count has to match it.
        return ctx.TypeImage(sampled_type, spv::Dim::Dim2D, 0, desc.is_array ? 1 : 0, 0, sampled, format);
    // A cube is declared as a two-dimensional array whose layers are the faces, so the face is
    // chosen by the layer coordinate and not by a direction vector.
    case AmdGpu::ImageType::Cube:
        return ctx.TypeImage(sampled_type, spv::Dim::Dim2D, 0, 1, 0, sampled, format);
    case AmdGpu::ImageType::Color3D:
        return ctx.TypeImage(sampled_type, spv::Dim::Dim3D, 0, 0, 0, sampled, format);
    case AmdGpu::ImageType::Color2DMsaa:
        return ctx.TypeImage(sampled_type, spv::Dim::Dim2D, 0, 0, 1, sampled, format);
    case AmdGpu::ImageType::Color2DMsaaArray:
        // A multisampled array is accepted only when the program uses it as a single layer. An
        // arrayed use falls through to UNREACHABLE_MSG below.
        if (!desc.is_array) {
            return ctx.TypeImage(sampled_type, spv::Dim::Dim2D, 0, 0, 1, sampled, format);
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Invalid texture type {}", static_cast<u32>(type));
}

// Finds the SPIR-V storage format for a guest data and number format pair. Both must match, as the
// same bits with another numeric kind are another format. A pair outside the table ends in
// UNREACHABLE_MSG.
spv::ImageFormat GetFormat(const AmdGpu::Image& image) {
    struct Entry {
        DataFormat data;
        NumberFormat num;
        spv::ImageFormat format;
    };
    static constexpr std::array<Entry, 19> table{{
        {DataFormat::Format8, NumberFormat::Unorm, spv::ImageFormat::R8},
        {DataFormat::Format8_8, NumberFormat::Unorm, spv::ImageFormat::Rg8},
        {DataFormat::Format16, NumberFormat::Float, spv::ImageFormat::R16f},
        {DataFormat::Format16, NumberFormat::Uint, spv::ImageFormat::R16ui},
        {DataFormat::Format16_16, NumberFormat::Snorm, spv::ImageFormat::Rg16Snorm},
        {DataFormat::Format16_16, NumberFormat::Float, spv::ImageFormat::Rg16f},
        {DataFormat::Format32, NumberFormat::Float, spv::ImageFormat::R32f},
        {DataFormat::Format32, NumberFormat::Uint, spv::ImageFormat::R32ui},
        {DataFormat::Format32, NumberFormat::Sint, spv::ImageFormat::R32i},
        {DataFormat::Format32_32, NumberFormat::Float, spv::ImageFormat::Rg32f},
        {DataFormat::Format32_32, NumberFormat::Uint, spv::ImageFormat::Rg32ui},
        {DataFormat::Format8_8_8_8, NumberFormat::Unorm, spv::ImageFormat::Rgba8},
        {DataFormat::Format8_8_8_8, NumberFormat::Uint, spv::ImageFormat::Rgba8ui},
        {DataFormat::Format10_11_11, NumberFormat::Float, spv::ImageFormat::R11fG11fB10f},
        {DataFormat::Format11_11_10, NumberFormat::Float, spv::ImageFormat::R11fG11fB10f},
        {DataFormat::Format16_16_16_16, NumberFormat::Float, spv::ImageFormat::Rgba16f},
        {DataFormat::Format16_16_16_16, NumberFormat::Unorm, spv::ImageFormat::Rgba16},
        {DataFormat::Format32_32_32_32, NumberFormat::Float, spv::ImageFormat::Rgba32f},
        {DataFormat::Format32_32_32_32, NumberFormat::Uint, spv::ImageFormat::Rgba32ui},
    }};
    const DataFormat data_format = image.GetDataFmt();
    const NumberFormat num_format = image.GetNumberFmt();
    for (const Entry& entry : table) {
        if (entry.data == data_format && entry.num == num_format) {
            return entry.format;
        }
    }
    // Reversed formats are named by their forward twins.
    DataFormat shown = data_format;
    // Runs only after the lookup has failed and changes only the name in the message, not the
    // result.
    switch (data_format) {
    case DataFormat::Format11_11_10:
        shown = DataFormat::Format10_11_11;
        break;
    case DataFormat::Format5_5_5_1:
        shown = DataFormat::Format1_5_5_5;
        break;
    case DataFormat::Format10_10_10_2:
        shown = DataFormat::Format2_10_10_10;
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Unknown storage format data_format={}, num_format={}", shown, num_format);
}

// Declares the images and then the samplers, continuing the unified binding numbers after the
// buffers. The order of both lists is kept, so an index in the program info is also the index into
// images or samplers.
void EmitContext::DefineImagesAndSamplers() {
    bool any_atomic = false;
    for (const ImageResource& desc : info.images) {
        const AmdGpu::Image image = desc.GetSharp(info);
        const NumberFormat num_format = image.GetNumberFmt();
        const bool is_integer = num_format == NumberFormat::Uint || num_format == NumberFormat::Sint;
        // The record below keeps the address of this table, which is a member of the context and
        // so outlives the record.
        const VectorIds& data_types = GetAttributeType(*this, num_format);
        const Id sampled_type = data_types[1];
        const Id image_type = ImageType(*this, desc, sampled_type);
        u32 count = 1;
        Id variable_type = image_type;
        if (desc.mip_fallback_mode == MipStorageFallbackMode::DynamicIndex) {
            // One binding per mip level: storage views cannot select a level.
            count = image.last_level >= image.base_level ? image.last_level - image.base_level + 1 : 1;
            // With base level 2 and last level 5 there are 4 array elements, one for each level. A
            // last level below the base level counts as 1, which avoids both an unsigned wrap and
            // an empty array.
            variable_type = TypeArray(image_type, ConstU32(count));
        }
        const Id id = DefineVar(variable_type, spv::StorageClass::UniformConstant);
        Decorate(id, spv::Decoration::Binding, binding.unified);
        // Advances by the number of levels, so an image of 4 levels at binding 7 leaves 11 for the
        // next resource.
        binding.unified += count;
        Decorate(id, spv::Decoration::DescriptorSet, 0u);
        Name(id, fmt::format("{}_img{}", HwStageShortName(hw_stage), images.size()));
        // sampled_type has two meanings: for a storage image it is the scalar type of a texel
        // component, otherwise the combined image and sampler type needed at the sampling
        // instruction.
        images.push_back(TextureDefinition{
            .data_types = &data_types,
            .id = id,
            .sampled_type = desc.is_written ? sampled_type : TypeSampledImage(image_type),
            .image_type = image_type,
            .view_type = image.GetViewType(desc.is_array),
            .is_integer = is_integer,
            .is_storage = desc.is_written,
            .mip_fallback_mode = desc.mip_fallback_mode,
        });
        interfaces.push_back(id);
        any_atomic |= desc.is_atomic;
    }
    // Image atomics work on a texel pointer in the Image storage class, so these pointer types are
    // declared only when an image needs them.
    if (any_atomic) {
        image_u32 = TypePointer(spv::StorageClass::Image, U32[1]);
        image_f32 = TypePointer(spv::StorageClass::Image, F32[1]);
    }
    if (info.samplers.empty()) {
        return;
    }
    // All samplers share one opaque type and one pointer type. Each is a separate variable, which
    // is joined with an image only where it is used.
    sampler_type = TypeSampler();
    sampler_pointer_type = TypePointer(spv::StorageClass::UniformConstant, sampler_type);
    for (u32 i = 0; i < info.samplers.size(); ++i) {
        const Id id = AddGlobalVariable(sampler_pointer_type, spv::StorageClass::UniformConstant);
        Decorate(id, spv::Decoration::Binding, binding.unified++);
        Decorate(id, spv::Decoration::DescriptorSet, 0u);
        Name(id, fmt::format("{}_samp{}", HwStageShortName(hw_stage), samplers.size()));
        samplers.push_back(id);
        interfaces.push_back(id);
    }
}

// Fetches the values of per-vertex fragment inputs at the three triangle vertices through the AMD
// extension. It emits instructions and so must run inside the function that uses the values, after
// DefineInputs has created the variables.
void EmitContext::DefineAmdPerVertexAttribs() {
    if (!profile.supports_amd_shader_explicit_vertex_parameter) {
        return;
    }
    const auto& fs = runtime_info.hw.fs;
    const u32 num_inputs = std::min<u32>(fs.num_inputs, HwFragmentRuntimeInfo::MaxInputs);
    for (u32 i = 0; i < num_inputs; ++i) {
        if (fs.inputs[i].IsDefault() ||
            info.fs_interpolation[i].primary != Info::Interpolation::Qualifier::PerVertex) {
            continue;
        }
        SpirvAttribute& param = input_params[i];
        // Skips inputs without a variable and those already fetched, so a second call does not
        // emit the reads again.
        if (!param.id || param.is_loaded) {
            continue;
        }
        const Id variable = param.id;
        for (u32 j = 0; j < 3; ++j) {
            // j is the vertex number within the triangle. The instruction takes the input variable
            // itself and not a loaded value, and requires the ExplicitInterpAMD decoration set in
            // DefineInputs.
            param.id_array[j] = OpInterpolateAtVertexAMD(F32[param.num_components], variable, ConstU32(j));
        }
        // From here on the record holds three loaded values in id_array, and users must read those
        // in place of the variable.
        param.is_loaded = true;
    }
}

// Computes the linear index x + y * nx + z * nx * ny. With 4 by 3 groups per layer, group (1, 2,
// 1) has index 1 + 8 + 12 = 21. It loads two inputs that DefineInputs creates together only if the
// program reads the workgroup index, so it may be called only then and inside a function.
void EmitContext::DefineWorkgroupIndex() {
    const Id id = OpLoad(U32[3], workgroup_id);
    const Id groups = OpLoad(U32[3], num_workgroups_id);
    const Id x = OpCompositeExtract(U32[1], id, 0u);
    const Id y = OpCompositeExtract(U32[1], id, 1u);
    const Id z = OpCompositeExtract(U32[1], id, 2u);
    const Id nx = OpCompositeExtract(U32[1], groups, 0u);
    const Id ny = OpCompositeExtract(U32[1], groups, 1u);
    // The number of groups in one z layer. The arithmetic is 32 bits wide and wraps for larger
    // dispatches.
    const Id plane = OpIMul(U32[1], nx, ny);
    workgroup_index_id =
        OpIAdd(U32[1], OpIAdd(U32[1], x, OpIMul(U32[1], y, nx)), OpIMul(U32[1], z, plane));
    Name(workgroup_index_id, "workgroup_index");
}

} // namespace Shader::Backend::SPIRV
