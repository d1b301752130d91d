// The state one SPIR-V module is built in: the module itself, every type, constant, interface
// variable and resource variable the per-instruction emitters use, and the helper functions they
// call. The constructor declares everything that does not depend on the instruction stream; the
// emitters only look ids up here and emit instructions into the current block.
//
// Threads: one context is used by one thread for one emission. The record, runtime facts, profile
// and binding counters are borrowed from the caller and must outlive the context; the counters it
// advances stay with the caller and continue in the next stage of the same pipeline.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "sirit/sirit.h"

namespace Shader::Backend::SPIRV {

using Sirit::Id;

/// A scalar type and its 2-, 3- and 4-component vectors: element N-1 has N components.
struct VectorIds {
    std::array<Id, 4> ids{};

    Id& operator[](u32 components) { return ids[components - 1]; }
    const Id& operator[](u32 components) const { return ids[components - 1]; }
};

class EmitContext final : public Sirit::Module {
public:
    enum class PointerType : u32 { U8 = 0, U16 = 1, U32 = 2, F32 = 3, U64 = 4, F64 = 5, NumAlias = 6 };
    enum class PointerSize : u32 { B8 = 0, B16 = 1, B32 = 2, B64 = 3, NumClass = 4 };

    struct BufferSpv {
        Id id;
        /// StorageBuffer pointer to one element of the alias's type.
        Id pointer_type;
    };

    struct BufferDefinition {
        /// The buffer-slot number: selects the buffer's byte in the push-constant offset table.
        u32 binding{};
        BufferType buffer_type{};
        /// Start offset in bytes, 16-bit words, dwords and qwords; filled by DefineBufferProperties.
        std::array<Id, static_cast<size_t>(PointerSize::NumClass)> offsets{};
        std::array<BufferSpv, static_cast<size_t>(PointerType::NumAlias)> aliases{};

        const BufferSpv& operator[](PointerType type) const { return aliases[static_cast<size_t>(type)]; }
        BufferSpv& operator[](PointerType type) { return aliases[static_cast<size_t>(type)]; }
        Id Offset(PointerSize size) const { return offsets[static_cast<size_t>(size)]; }
    };

    struct TextureDefinition {
        const VectorIds* data_types{};
        Id id;
        /// Storage images: the scalar component type; sampled images: the sampled-image type.
        Id sampled_type;
        Id image_type;
        AmdGpu::ImageType view_type{};
        bool is_integer{};
        bool is_storage{};
        MipStorageFallbackMode mip_fallback_mode{};
    };

    struct SpirvAttribute {
        union {
            /// When `is_loaded` is set: three values already loaded per vertex.
            std::array<Id, 3> id_array{};
            Id id;
        };
        Id pointer_type;
        Id component_type;
        u32 num_components{};
        bool is_integer{};
        bool is_loaded{};
        /// The variable is an array indexed by vertex.
        bool is_array{};
    };

    EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, Info& info,
                Bindings& binding);
    ~EmitContext();
    EmitContext(const EmitContext&) = delete;
    EmitContext& operator=(const EmitContext&) = delete;

    /// The id of an IR value: an instruction's stored definition, or a constant for an immediate.
    Id Def(const IR::Value& value);

    Id ConstU32(u32 value) { return Constant(U32[1], value); }
    Id ConstS32(s32 value) { return Constant(S32[1], value); }
    Id ConstF32(f32 value) { return Constant(F32[1], value); }
    template <typename... Args>
        requires(sizeof...(Args) >= 2 && sizeof...(Args) <= 4)
    Id ConstS32(Args... values) {
        return ConstantComposite(S32[sizeof...(Args)], ConstS32(static_cast<s32>(values))...);
    }
    template <typename... Args>
        requires(sizeof...(Args) >= 2 && sizeof...(Args) <= 4)
    Id ConstF32(Args... values) {
        return ConstantComposite(F32[sizeof...(Args)], ConstF32(static_cast<f32>(values))...);
    }

    /// Starts a block with a fresh label, or the given one, and records it in `last_label`.
    Id AddLabel();
    Id AddLabel(Id label);

    /// An access chain to one element of a shared-memory variable.
    Id EmitSharedMemoryAccess(Id pointer_type, Id variable, Id index);

    /// Loads dword `offset` of the flattened user-data buffer.
    Id EmitFlatbufferLoad(Id offset);
    /// The byte size of the buffer whose descriptor starts at dword `sharp_index` of the
    /// flattened user-data buffer.
    Id GetBufferSize(u32 sharp_index);
    /// Reads a u32 of guest memory at a u64 guest address through the page table; where the
    /// page has no host mapping the value is `fallback()`, emitted in its own block.
    Id EmitDwordMemoryRead(Id address, const std::function<Id()>& fallback);

    /// Emit at the start of the entry function (the emitter prologue): they emit instructions.
    void DefineBufferProperties();
    void DefineAmdPerVertexAttribs();
    void DefineWorkgroupIndex();

    SpirvAttribute GetAttributeInfo(AmdGpu::NumberFormat fmt, Id id, u32 num_components, bool output,
                                    bool loaded = false, bool array = false);

    bool VertexMotion() const;
    bool FragmentMotion() const;

    /// A global variable of a pointer to `type`, not recorded anywhere.
    template <bool global = true>
    Id DefineVar(Id type, spv::StorageClass storage_class, std::optional<Id> initializer = std::nullopt) {
        const Id pointer_type = TypePointer(storage_class, type);
        return global ? AddGlobalVariable(pointer_type, storage_class, initializer)
                      : AddLocalVariable(pointer_type, storage_class, initializer);
    }
    Id DefineVariable(Id type, std::optional<spv::BuiltIn> builtin, spv::StorageClass storage_class,
                      std::optional<Id> initializer = std::nullopt);
    Id DefineInput(Id type, std::optional<u32> location = std::nullopt,
                   std::optional<spv::BuiltIn> builtin = std::nullopt);
    Id DefineOutput(Id type, std::optional<u32> location = std::nullopt,
                    std::optional<spv::BuiltIn> builtin = std::nullopt);

    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    HwStage hw_stage;
    SwStage sw_stage;

    Id last_label;

    Id void_id, U8, S8, U16, S16, U64;
    VectorIds F16, F32, F64, S32, U32, U1;
    Id full_result_i32x2, full_result_u32x2;
    Id frexp_result_f32, frexp_result_f64;
    Id pi_x2;

    Id true_value, false_value;
    Id u8_one_value, u8_zero_value, u16_zero_value;
    Id u32_one_value, u32_zero_value;
    Id f32_one_value, f32_zero_value;
    Id u64_one_value, u64_zero_value;

    Id shared_u16, shared_u32, shared_u64;
    Id input_u32, input_f32, input_s32;
    Id output_u32, output_f32, output_s32;

    Id gl_in;
    boost::container::small_vector<Id, 16> interfaces;
    Id loop_guard;

    Id output_position, output_point_size, output_layer, output_viewport_index;
    Id primitive_id, vertex_index, instance_id;
    Id push_data_block;
    Id motion_out_cur, motion_out_prev, motion_in_cur, motion_in_prev, motion_frag_out;
    Id base_vertex, base_instance, frag_coord, front_facing, frag_depth, stencil_ref;
    Id sample_mask, sample_mask_in, helper_invocation, sample_index;
    Id clip_distances, cull_distances, patch_vertices;
    Id output_tess_level_outer, output_tess_level_inner, tess_coord;
    std::array<Id, 30> patches{};

    Id workgroup_id, num_workgroups_id, workgroup_index_id;
    Id local_invocation_id, local_invocation_index, invocation_id;
    Id subgroup_local_invocation_id, subgroup_lt_mask;
    Id image_u32, image_f32;

    Id shared_memory_u16, shared_memory_u32, shared_memory_u64;
    Id shared_memory_u16_type, shared_memory_u32_type, shared_memory_u64_type;

    Id bary_coord, bary_coord_smooth, bary_coord_smooth_centroid, bary_coord_smooth_sample;
    Id bary_coord_pull_model, bary_coord_nopersp, bary_coord_nopersp_sample;

    Bindings& binding;
    boost::container::small_vector<Id, 16> buf_type_ids;
    boost::container::small_vector<BufferDefinition, 16> buffers;
    boost::container::small_vector<TextureDefinition, 8> images;
    boost::container::small_vector<Id, 4> samplers;
    std::unordered_map<u32, Id> first_to_last_label_map;

    size_t flatbuf_index{};
    size_t bda_pagetable_index{};
    size_t fault_buffer_index{};

    Id physical_pointer_type_u32;
    Id sampler_type, sampler_pointer_type;
    Id input_attr_array, output_attr_array;

    std::array<SpirvAttribute, 32> input_params{};
    std::array<SpirvAttribute, 32> output_params{};
    std::array<SpirvAttribute, 8> frag_outputs{};

    Id uf11_to_f32, f32_to_uf11, uf10_to_f32, f32_to_uf10;
    Id get_bda_pointer, read_const, read_const_dynamic;

private:
    void DefineArithmeticTypes();
    void DefinePushDataBlock();
    void DefineInputs();
    void DefineOutputs();
    void DefineVertexBlock();
    void DefineSharedMemory();
    void DefineBuffers();
    void DefineImagesAndSamplers();
    void DefineFunctions();
    BufferSpv DefineBuffer(bool is_written, bool coherent, u32 element_shift, BufferType buffer_type,
                           Id element_type);
    Id DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name);
    Id DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name);
    Id DefineGetBdaPointer();
    Id DefineReadConst(bool dynamic);
};

/// S32 for Sint, U32 for Uint, F32 for every other number format.
const VectorIds& GetAttributeType(EmitContext& ctx, AmdGpu::NumberFormat fmt);
/// The image type of a resource: 1D is declared 2D and cube a 2D array.
Id ImageType(EmitContext& ctx, const ImageResource& desc, Id sampled_type);
/// The storage format of an atomically accessed image.
spv::ImageFormat GetFormat(const AmdGpu::Image& image);

} // namespace Shader::Backend::SPIRV
