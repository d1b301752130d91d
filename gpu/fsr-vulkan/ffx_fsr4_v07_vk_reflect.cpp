// Reflection of the v07 passes' SPIR-V against the binding contract: the module is walked by the
// shared reflector (spirv_reflect.h), and only what the contract needs is asked of it: the types of
// the variables with a Binding decoration.
#include <cstring>

#include "ffx_fsr4_v07_vk_internal.h"
#include "spirv_reflect/spirv_reflect.h"

namespace Fsr4V07::Vk {
namespace {

constexpr uint32_t kMaxIdBound = 1048576;

// Slots 0 and 13 upward carry the full contract (images, sampler, uniform buffers); slots 1 to 12
// carry just the storage buffers at bindings 0 to 3. The table code has its own copy of this test,
// and the two must stay equal.
bool IsFullSlot(uint32_t slot) {
    return slot == 0 || slot >= 13;
}

// The type a variable's descriptor has, through pointers and arrays; MAX_ENUM when none fits.
VkDescriptorType DescriptorTypeOf(const SpirvReflect::Module& module, const SpirvReflect::Id& variable) {
    using SpirvReflect::Kind;
    const uint32_t element = module.ElementOf(variable.ref);
    if (element == SpirvReflect::kNone) {
        return VK_DESCRIPTOR_TYPE_MAX_ENUM;
    }
    const SpirvReflect::Id& type = module[element];
    switch (variable.storage) {
    case SpirvReflect::StorageStorageBuffer:
        return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    // Uniform storage covers two cases: a struct decorated BufferBlock is the older SPIR-V form of
    // a storage buffer, so the struct decides and not the storage class.
    case SpirvReflect::StorageUniform:
        return type.kind == Kind::Struct && type.buffer_block ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                                              : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case SpirvReflect::StorageUniformConstant:
        if (type.kind == Kind::Sampler) {
            return VK_DESCRIPTOR_TYPE_SAMPLER;
        }
        // In SPIR-V, sampled 1 means an image read through a sampler and 2 one accessed without; 0
        // leaves it open until run time and is refused below.
        if (type.kind == Kind::Image && type.sampled == 1) {
            return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        }
        if (type.kind == Kind::Image && type.sampled == 2) {
            return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        }
        return VK_DESCRIPTOR_TYPE_MAX_ENUM;
    default:
        return VK_DESCRIPTOR_TYPE_MAX_ENUM;
    }
}

} // namespace

// MAX_ENUM means the slot has no such binding, which makes a shader that declares it invalid. For
// example, slot 5 takes binding 3 as a storage buffer and refuses binding 4.
VkDescriptorType ContractType(uint32_t slot, uint32_t binding) {
    if (slot >= kFfxFsr4VkShaderSlots || binding >= kBindingCount) {
        return VK_DESCRIPTOR_TYPE_MAX_ENUM;
    }
    if (!IsFullSlot(slot)) {
        return binding <= 3 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_MAX_ENUM;
    }
    if (binding <= 20) {
        return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    }
    // Binding 32 lies inside the storage image range 21 to 33 but is a buffer except in slot 14,
    // so it must be tested before the range.
    if (binding == 32) {
        return slot == 14 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
    if (binding <= 33) {
        return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
    if (binding == 34 || binding == 43) {
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    if (binding == 35) {
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    }
    return VK_DESCRIPTOR_TYPE_MAX_ENUM;
}

VkResult reflectShaderLayout(const FfxFsr4VkShaderBlob* blob, uint32_t slot, ShaderLayout* layout) {
    if (blob == nullptr || blob->spirv == nullptr || blob->sizeBytes % 4 != 0 ||
        blob->sizeBytes / 4 < SpirvReflect::kHeaderWords || slot >= kFfxFsr4VkShaderSlots) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    SpirvReflect::Module module;
    switch (module.Reflect(blob->spirv, blob->sizeBytes / 4, kMaxIdBound)) {
    case SpirvReflect::Module::Result::Ok:
        break;
    case SpirvReflect::Module::Result::OutOfMemory:
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    case SpirvReflect::Module::Result::Malformed:
        return VK_ERROR_INVALID_SHADER_NV;
    }
    // A caller that just validates passes no layout; the local one still backs the duplicate
    // check.
    ShaderLayout local{};
    ShaderLayout& out = layout != nullptr ? *layout : local;
    std::memset(&out, 0, sizeof(out));
    // ID 0 is never valid in SPIR-V. Bindings are collected in ID order, not binding order, so
    // BuildPipe sorts them.
    for (uint32_t id = 1; id < module.Bound(); ++id) {
        const SpirvReflect::Id& info = module[id];
        if (info.kind != SpirvReflect::Kind::Variable || info.binding == SpirvReflect::kNone) {
            continue;
        }
        // Refusing a repeated binding also keeps the count from passing kBindingCount.
        if (info.set != 0 || info.binding >= kBindingCount || out.present[info.binding]) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
        const VkDescriptorType type = DescriptorTypeOf(module, info);
        if (type == VK_DESCRIPTOR_TYPE_MAX_ENUM || type != ContractType(slot, info.binding)) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
        VkDescriptorSetLayoutBinding& binding = out.bindings[out.count++];
        binding.binding = info.binding;
        binding.descriptorType = type;
        binding.descriptorCount = 1;
        binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        out.present[info.binding] = VK_TRUE;
    }
    return VK_SUCCESS;
}

} // namespace Fsr4V07::Vk

// Runs the check that BuildPipe starts with, without a device. BuildPipe also refuses a module
// with no bindings, which passes here.
extern "C" VkResult ffxFsr4VkValidateShaderLayout(const FfxFsr4VkShaderBlob* blob, uint32_t slot) {
    return Fsr4V07::Vk::reflectShaderLayout(blob, slot, nullptr);
}
