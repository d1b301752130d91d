// SPIR-V reflection for the FSR 3.1.5 bridge: the module is walked by the shared reflector
// (spirv_reflect.h); the bridge's rule is which bound variables it takes (set 0, distinct bindings
// up to 1023, images, samplers, constant and storage buffers) and the class each gets.
#include <algorithm>
#include <cstring>

#include "ffx_vk_fsr3_3_1_5_helpers.h"
#include "spirv_reflect/spirv_reflect.h"

namespace FfxVkFsr3_3_1_5Reflection {
namespace {

using SpirvReflect::Kind;

constexpr uint32_t kMaxIdBound = 0x100000;
// Inclusive, which is why the table of taken bindings has 1,024 entries.
constexpr uint32_t kMaxBinding = 1023;

// The pointer type of a bound variable, when it is one whose pointee lies inside the module.
const SpirvReflect::Id* PointerOf(const SpirvReflect::Module& module, const SpirvReflect::Id& variable) {
    if (variable.kind != Kind::Variable || variable.ref >= module.Bound()) {
        return nullptr;
    }
    const SpirvReflect::Id& pointer = module[variable.ref];
    // Checking the pointee's id here lets callers index the module with `pointer->ref` without a
    // check of their own.
    return pointer.kind == Kind::Pointer && pointer.ref < module.Bound() ? &pointer : nullptr;
}

// Decides by storage class and pointee type whether the bridge can bind a variable. Storage
// classes not listed, such as push constants, are refused.
bool Usable(const SpirvReflect::Id& pointer, const SpirvReflect::Id& pointee) {
    switch (pointer.storage) {
    case SpirvReflect::StorageUniformConstant:
        // In SPIR-V an image type's Sampled operand is 1 for images read through a sampler and 2
        // for storage images. The value 0 leaves the choice until run time, so no class could be
        // given and the image is refused.
        return pointee.kind == Kind::Sampler || (pointee.kind == Kind::Image && (pointee.sampled == 1 || pointee.sampled == 2));
    case SpirvReflect::StorageUniform:
        return pointee.kind == Kind::Struct;
    case SpirvReflect::StorageStorageBuffer:
        return true;
    default:
        return false;
    }
}

// Relies on Usable having accepted the pair: an image whose `sampled` is not 1 must then be 2, a
// storage image.
FfxVkFsr3_3_1_5DescriptorClass ClassOf(const SpirvReflect::Id& pointer, const SpirvReflect::Id& pointee,
                                       const char* name) {
    switch (pointer.storage) {
    case SpirvReflect::StorageUniformConstant:
        if (pointee.kind == Kind::Sampler) {
            return FFX_VK_FSR3_3_1_5_DESCRIPTOR_SAMPLER;
        }
        return pointee.sampled == 1 ? FFX_VK_FSR3_3_1_5_DESCRIPTOR_SRV : FFX_VK_FSR3_3_1_5_DESCRIPTOR_UAV;
    case SpirvReflect::StorageUniform:
        return FFX_VK_FSR3_3_1_5_DESCRIPTOR_CONSTANT_BUFFER;
    default:
        // Read-write access is told by the name alone: the shaders' declarations do not say it.
        return std::strncmp(name, "rw_", 3) == 0 ? FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_UAV
                                                 : FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_SRV;
    }
}

} // namespace

// Goes through the ids twice: the first pass checks and counts, the second fills. With null
// `bindings` only the count is returned. Otherwise `*count` is the capacity on entry and the
// number written on success.
FfxVkPortableResult ReflectBindings(const uint32_t* words, size_t wordCount, FfxVkFsr3_3_1_5DescriptorBinding* bindings,
                                    uint32_t* count) {
    if (words == nullptr || count == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    SpirvReflect::Module module;
    switch (module.Reflect(words, wordCount, kMaxIdBound)) {
    case SpirvReflect::Module::Result::Ok:
        break;
    case SpirvReflect::Module::Result::OutOfMemory:
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    case SpirvReflect::Module::Result::Malformed:
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }

    // Every decorated id must be a usable variable of set 0 with a binding of its own.
    uint32_t found = 0;
    bool taken[kMaxBinding + 1] = {};
    for (uint32_t id = 0; id < module.Bound(); ++id) {
        const SpirvReflect::Id& info = module[id];
        if (info.binding == SpirvReflect::kNone) {
            continue;
        }
        const SpirvReflect::Id* pointer = PointerOf(module, info);
        // The null test must come before Usable, which dereferences the pointer. The range test
        // also protects the index into `taken` below.
        if (info.binding > kMaxBinding || info.set != 0 || pointer == nullptr ||
            !Usable(*pointer, module[pointer->ref])) {
            return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
        }
        // Two variables sharing a binding make the module invalid here, rather than merely
        // unsupported.
        if (taken[info.binding]) {
            return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
        }
        taken[info.binding] = true;
        ++found;
    }

    if (bindings == nullptr) {
        *count = found;
        return FFX_VK_PORTABLE_OK;
    }
    // Nothing is written when the array is too small, but the caller learns the size it needs: a
    // capacity of 4 for 6 bindings returns an error with `*count` set to 6.
    if (*count < found) {
        *count = found;
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    uint32_t filled = 0;
    // Picks out the same ids as the first pass, so `filled` ends equal to `found` and stays within
    // the capacity just checked.
    for (uint32_t id = 0; id < module.Bound(); ++id) {
        const SpirvReflect::Id& info = module[id];
        if (info.binding == SpirvReflect::kNone) {
            continue;
        }
        FfxVkFsr3_3_1_5DescriptorBinding& out = bindings[filled++];
        out.binding = info.binding;
        // One character is held back for the terminator, which has to be written by hand because a
        // string_view carries none.
        const std::string_view name = module.Name(id, kFfxVkFsr3_3_1_5NameSize - 1);
        std::memcpy(out.name, name.data(), name.size());
        out.name[name.size()] = '\0';
        // Dereferenced without a test, since the first pass already refused ids for which this is
        // null.
        const SpirvReflect::Id& pointer = *PointerOf(module, info);
        out.descriptorClass = ClassOf(pointer, module[pointer.ref], out.name);
    }
    // Ids follow the module's numbering, not the binding numbers. Sorting fixes the order in which
    // compute jobs match their entries to bindings, and as bindings are distinct there are no
    // ties.
    std::sort(bindings, bindings + filled,
              [](const FfxVkFsr3_3_1_5DescriptorBinding& a, const FfxVkFsr3_3_1_5DescriptorBinding& b) {
                  return a.binding < b.binding;
              });
    *count = filled;
    return FFX_VK_PORTABLE_OK;
}

// `name` needs room for kFfxVkFsr3_3_1_5NameSize characters. It may already have been written when
// an error is returned, for instance when a second compute entry point follows the first, so use
// it only on success.
FfxVkPortableResult ReflectEntryPoint(const uint32_t* words, size_t wordCount, char* name) {
    if (words == nullptr || name == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (!SpirvReflect::HasHeader(words, wordCount) || wordCount == SpirvReflect::kHeaderWords) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    // The walk needs no id table: a module's entry point is read whatever its id bound says.
    FfxVkPortableResult result = FFX_VK_PORTABLE_OK;
    int found = 0;
    const bool walked = SpirvReflect::Walk(words, wordCount, [&](size_t at, uint32_t opcode, uint32_t length) {
        // The callback cannot stop the walk, so after an error it ignores the remaining
        // instructions and the first error stands. Four words is the least the instruction can
        // have: opcode, execution model, function id and one word of name.
        if (result != FFX_VK_PORTABLE_OK || opcode != 15 /* OpEntryPoint */ || length < 4 ||
            words[at + 1] != SpirvReflect::ExecutionModelGLCompute) {
            return;
        }
        // With two compute entry points there is no telling which one is meant, so neither is
        // chosen.
        if (found > 0) {
            result = FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
            return;
        }
        bool terminated = false;
        const std::string_view text = SpirvReflect::Literal(words, at, length, 3, SIZE_MAX, &terminated);
        // An overlong name is refused rather than cut, because pipeline creation needs the exact
        // name to find the entry point.
        if (!terminated || text.size() >= kFfxVkFsr3_3_1_5NameSize) {
            result = FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
            return;
        }
        std::memcpy(name, text.data(), text.size());
        name[text.size()] = '\0';
        ++found;
    });
    // A broken instruction stream takes precedence over whatever the callback found before the
    // break.
    if (!walked) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    if (result != FFX_VK_PORTABLE_OK) {
        return result;
    }
    // Reached with `found` at 0 or 1, since a second match has already returned as an error; 0
    // means the module has no compute entry point.
    return found == 1 ? FFX_VK_PORTABLE_OK : FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
}

} // namespace FfxVkFsr3_3_1_5Reflection

extern "C" FfxVkPortableResult ffxVkFsr3_3_1_5ReflectSpirv(const uint32_t* words, size_t wordCount,
                                                           FfxVkFsr3_3_1_5DescriptorBinding* bindings,
                                                           uint32_t* count) {
    return FfxVkFsr3_3_1_5Reflection::ReflectBindings(words, wordCount, bindings, count);
}

// Used by the pipeline build to name its stage, and by the effects library's ValidModule as a last
// test before a module is accepted.
extern "C" FfxVkPortableResult ffxVkFsr3_3_1_5ReflectComputeEntryPoint(const uint32_t* words, size_t wordCount,
                                                                       char* name) {
    return FfxVkFsr3_3_1_5Reflection::ReflectEntryPoint(words, wordCount, name);
}
