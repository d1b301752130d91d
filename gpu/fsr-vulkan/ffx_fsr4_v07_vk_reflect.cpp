// Reflection of the v07 passes' SPIR-V against the binding contract: only what the contract needs
// (types of the variables with a Binding decoration) is read, and every word is bounds-checked.
#include <cstring>
#include <memory>
#include <new>

#include "ffx_fsr4_v07_vk_internal.h"

namespace Fsr4V07::Vk {
namespace {

constexpr uint32_t kMagic = 0x07230203;
constexpr uint32_t kMaxIdBound = 1048576;
constexpr uint32_t kHeaderWords = 5;

enum : uint32_t {
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypeSampledImage = 27,
    OpTypeArray = 28,
    OpTypeRuntimeArray = 29,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpVariable = 59,
    OpDecorate = 71,
};

enum : uint32_t {
    DecorationBufferBlock = 3,
    DecorationBinding = 33,
    DecorationDescriptorSet = 34,
};

enum : uint32_t {
    StorageUniformConstant = 0,
    StorageUniform = 2,
    StorageStorageBuffer = 12,
};

enum class IdKind : uint8_t { None, Image, Sampler, SampledImage, Array, Struct, Pointer, Variable };

struct IdInfo {
    IdKind kind;
    uint8_t hasBinding;
    uint8_t hasSet;
    uint8_t bufferBlock;
    uint32_t ref;     // pointee, element, image or variable type
    uint32_t operand; // image Sampled operand, variable storage class
    uint32_t binding;
    uint32_t set;
};

bool IsFullSlot(uint32_t slot) {
    return slot == 0 || slot >= 13;
}

// The type a variable's descriptor has, following pointers and arrays; MAX_ENUM when none fits.
VkDescriptorType DescriptorTypeOf(const IdInfo* ids, uint32_t bound, const IdInfo& variable) {
    uint32_t type = variable.ref;
    // A chain longer than the id bound would be a cycle.
    for (uint32_t steps = 0; steps < bound; ++steps) {
        if (type == 0 || type >= bound) {
            return VK_DESCRIPTOR_TYPE_MAX_ENUM;
        }
        const IdInfo& info = ids[type];
        if (info.kind == IdKind::Pointer || info.kind == IdKind::Array) {
            type = info.ref;
            continue;
        }
        switch (variable.operand) {
        case StorageStorageBuffer:
            return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        case StorageUniform:
            return info.kind == IdKind::Struct && info.bufferBlock != 0 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                                                        : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        case StorageUniformConstant:
            if (info.kind == IdKind::Sampler) {
                return VK_DESCRIPTOR_TYPE_SAMPLER;
            }
            if (info.kind == IdKind::Image && info.operand == 1) {
                return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
            }
            if (info.kind == IdKind::Image && info.operand == 2) {
                return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            }
            return VK_DESCRIPTOR_TYPE_MAX_ENUM;
        default:
            return VK_DESCRIPTOR_TYPE_MAX_ENUM;
        }
    }
    return VK_DESCRIPTOR_TYPE_MAX_ENUM;
}

} // namespace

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
        blob->sizeBytes / 4 < kHeaderWords || slot >= kFfxFsr4VkShaderSlots) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    const uint32_t* words = blob->spirv;
    const size_t count = blob->sizeBytes / 4;
    const uint32_t bound = words[3];
    if (words[0] != kMagic || bound < 1 || bound > kMaxIdBound) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    std::unique_ptr<IdInfo[]> ids{new (std::nothrow) IdInfo[bound]()};
    if (!ids) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    for (size_t at = kHeaderWords; at < count;) {
        const uint32_t word_count = words[at] >> 16;
        const uint32_t opcode = words[at] & 0xFFFFu;
        if (word_count == 0 || word_count > count - at) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
        const uint32_t* op = words + at;
        at += word_count;
        // The id an instruction defines or decorates: word 1, except for OpVariable (word 2).
        auto id_at = [&](uint32_t index) -> IdInfo* {
            return op[index] < bound ? &ids[op[index]] : nullptr;
        };
        IdInfo* info = nullptr;
        switch (opcode) {
        case OpTypeImage:
            if (word_count >= 9 && (info = id_at(1))) {
                info->kind = IdKind::Image;
                info->operand = op[7];
            }
            break;
        case OpTypeSampler:
            if (word_count >= 2 && (info = id_at(1))) {
                info->kind = IdKind::Sampler;
            }
            break;
        case OpTypeSampledImage:
            if (word_count >= 3 && (info = id_at(1))) {
                info->kind = IdKind::SampledImage;
                info->ref = op[2];
            }
            break;
        case OpTypeArray:
        case OpTypeRuntimeArray:
            if (word_count >= 3 && (info = id_at(1))) {
                info->kind = IdKind::Array;
                info->ref = op[2];
            }
            break;
        case OpTypeStruct:
            if (word_count >= 2 && (info = id_at(1))) {
                info->kind = IdKind::Struct;
            }
            break;
        case OpTypePointer:
            if (word_count >= 4 && (info = id_at(1))) {
                info->kind = IdKind::Pointer;
                info->ref = op[3];
            }
            break;
        case OpVariable:
            if (word_count >= 4 && (info = id_at(2))) {
                info->kind = IdKind::Variable;
                info->ref = op[1];
                info->operand = op[3];
            }
            break;
        case OpDecorate:
            if (word_count >= 3 && (info = id_at(1))) {
                if (op[2] == DecorationBufferBlock) {
                    info->bufferBlock = 1;
                } else if (op[2] == DecorationBinding && word_count >= 4) {
                    info->hasBinding = 1;
                    info->binding = op[3];
                } else if (op[2] == DecorationDescriptorSet && word_count >= 4) {
                    info->hasSet = 1;
                    info->set = op[3];
                }
            }
            break;
        default:
            break;
        }
    }
    ShaderLayout local{};
    ShaderLayout& out = layout != nullptr ? *layout : local;
    std::memset(&out, 0, sizeof(out));
    for (uint32_t id = 1; id < bound; ++id) {
        const IdInfo& info = ids[id];
        if (info.kind != IdKind::Variable || info.hasBinding == 0) {
            continue;
        }
        if (info.hasSet == 0 || info.set != 0 || info.binding >= kBindingCount || out.present[info.binding]) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
        const VkDescriptorType type = DescriptorTypeOf(ids.get(), bound, info);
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

extern "C" VkResult ffxFsr4VkValidateShaderLayout(const FfxFsr4VkShaderBlob* blob, uint32_t slot) {
    return Fsr4V07::Vk::reflectShaderLayout(blob, slot, nullptr);
}
