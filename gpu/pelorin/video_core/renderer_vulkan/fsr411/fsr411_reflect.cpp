/*
 * Reduces a SPIR-V module to what a compute pipeline needs: entry name, workgroup size and a list
 * of typed, named bindings. Reflect resets the output, lets the shared SpirvReflect module parse
 * the words, then walks the variables that carry a binding number. The descriptor type comes from
 * the storage class for buffers and from the pointed-to type for images and samplers.
 */
#include "fsr411_reflect.h"

#include <algorithm>
#include <unordered_set>

#include "spirv_reflect/spirv_reflect.h"

namespace Fsr411 {

std::string BindingName(const std::string& variable) {
    const size_t at = variable.find("_1");
    // Only a suffix counts, and only if no earlier "_1" exists: "cb_1" becomes "cb", while "a_1_1"
    // and "a_10" stay as they are.
    if (at != std::string::npos && at + 2 == variable.size()) {
        return variable.substr(0, at);
    }
    return variable;
}

bool Reflect(const uint32_t* words, size_t count, Reflection& out) {
    using SpirvReflect::Kind;
    out = Reflection{};
    SpirvReflect::Module module;
    if (module.Reflect(words, count) != SpirvReflect::Module::Result::Ok) {
        return false;
    }
    if (!module.EntryPoints().empty()) {
        // With several entry points the last one wins; with none, the default "main" stays.
        out.entry = std::string{module.EntryPoints().back().name};
    }
    const std::array<uint32_t, 3> local_size = module.LocalSize();
    std::copy(local_size.begin(), local_size.end(), out.local_size);
    std::unordered_set<uint32_t> taken;
    for (const uint32_t id : module.Variables()) {
        const SpirvReflect::Id& variable = module[id];
        if (variable.binding == SpirvReflect::kNone) {
            continue;
        }
        VkDescriptorType type{};
        if (variable.storage == SpirvReflect::StorageUniform) {
            type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        } else if (variable.storage == SpirvReflect::StorageStorageBuffer) {
            type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        } else {
            const SpirvReflect::Id& pointer = module[variable.ref];
            if (pointer.kind != Kind::Pointer) {
                continue;
            }
            const SpirvReflect::Id& pointee = module[pointer.ref];
            if (pointee.kind == Kind::Sampler) {
                type = VK_DESCRIPTOR_TYPE_SAMPLER;
            } else if (pointee.kind == Kind::Image && (pointee.sampled == 1 || pointee.sampled == 2)) {
                const bool storage = pointee.sampled == 2;
                if (pointee.dim == SpirvReflect::DimBuffer) {
                    type = storage ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
                } else {
                    type = storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
                }
            } else {
                continue;
            }
        }
        // A set layout may hold a binding number once, so the first variable to claim a number
        // keeps it and later aliases are dropped.
        if (!taken.insert(variable.binding).second) {
            continue;
        }
        out.bindings.push_back({variable.binding, type, BindingName(std::string{module.Name(id)})});
    }
    return true;
}

} // namespace Fsr411
