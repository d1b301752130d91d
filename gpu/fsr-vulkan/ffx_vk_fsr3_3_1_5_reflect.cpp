// SPIR-V reflection for the FSR 3.1.5 bridge: a single walk over the module's words, reading only
// the instructions that say what a bound variable is. Modules come from outside code, so every
// word count, id and string is checked against the module's end and its id bound.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "ffx_vk_fsr3_3_1_5_helpers.h"

namespace FfxVkFsr3_3_1_5Reflection {
namespace {

constexpr uint32_t kMagic = 0x07230203;
constexpr uint32_t kMaxIdBound = 0x100000;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kMaxBinding = 1023;
constexpr uint32_t kHeaderWords = 5;

enum Opcode : uint32_t {
    OpName = 5,
    OpEntryPoint = 15,
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypeSampledImage = 27,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpVariable = 59,
    OpDecorate = 71,
};
constexpr uint32_t kDecorationBinding = 33;
constexpr uint32_t kDecorationDescriptorSet = 34;
constexpr uint32_t kExecutionModelGLCompute = 5;
constexpr uint32_t kStorageUniformConstant = 0;
constexpr uint32_t kStorageUniform = 2;
constexpr uint32_t kStorageStorageBuffer = 12;

enum class Kind : uint8_t { None, Image, Sampler, SampledImage, Struct };

// What the walk learns about one id.
struct IdInfo {
    uint32_t nameWord;     // index of the first word of its OpName string
    uint32_t binding;
    uint32_t set;
    uint32_t variableType; // the pointer type of a variable
    uint32_t pointee;      // of a pointer type
    uint32_t storageClass; // of a pointer type
    uint32_t sampled;      // of an image type: 1 sampled, 2 storage
    Kind kind;
};

// Calls `visit(offset, opcode, wordCount)` for every instruction after the header; false when a
// word count is 0 or runs past the end.
template <typename Visit>
bool WalkInstructions(const uint32_t* words, size_t wordCount, Visit&& visit) {
    size_t offset = kHeaderWords;
    while (offset < wordCount) {
        const uint32_t count = words[offset] >> 16;
        const uint32_t opcode = words[offset] & 0xFFFF;
        if (count == 0 || count > wordCount - offset) {
            return false;
        }
        visit(offset, opcode, count);
        offset += count;
    }
    return true;
}

bool descriptor_class(const IdInfo* ids, const IdInfo& variable, const char* name,
                      FfxVkFsr3_3_1_5DescriptorClass* out) {
    const IdInfo& pointer = ids[variable.variableType];
    const IdInfo& pointee = ids[pointer.pointee];
    switch (pointer.storageClass) {
    case kStorageUniformConstant:
        if (pointee.kind == Kind::Sampler) {
            *out = FFX_VK_FSR3_3_1_5_DESCRIPTOR_SAMPLER;
            return true;
        }
        if (pointee.kind == Kind::Image && pointee.sampled == 1) {
            *out = FFX_VK_FSR3_3_1_5_DESCRIPTOR_SRV;
            return true;
        }
        if (pointee.kind == Kind::Image && pointee.sampled == 2) {
            *out = FFX_VK_FSR3_3_1_5_DESCRIPTOR_UAV;
            return true;
        }
        return false;
    case kStorageUniform:
        if (pointee.kind == Kind::Struct) {
            *out = FFX_VK_FSR3_3_1_5_DESCRIPTOR_CONSTANT_BUFFER;
            return true;
        }
        return false;
    case kStorageStorageBuffer:
        // Read-write access is told by the name alone: the shaders' declarations do not say it.
        *out = std::strncmp(name, "rw_", 3) == 0 ? FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_UAV
                                                 : FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_SRV;
        return true;
    default:
        return false;
    }
}

int compare_binding(const void* a, const void* b) {
    const uint32_t left = static_cast<const FfxVkFsr3_3_1_5DescriptorBinding*>(a)->binding;
    const uint32_t right = static_cast<const FfxVkFsr3_3_1_5DescriptorBinding*>(b)->binding;
    return left < right ? -1 : left > right ? 1 : 0;
}

// Copies a literal string that starts at `first` up to its NUL, at most 63 characters and never
// past the module's last word.
void CopyName(const uint32_t* words, size_t wordCount, uint32_t first, char* out) {
    size_t limit = kFfxVkFsr3_3_1_5NameSize - 1;
    const size_t remaining = wordCount - first;
    limit = std::min(limit, remaining * 4);
    const char* text = reinterpret_cast<const char*>(words + first);
    size_t length = 0;
    while (length < limit && text[length] != '\0') {
        ++length;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
}

} // namespace

FfxVkPortableResult ReflectBindings(const uint32_t* words, size_t wordCount, FfxVkFsr3_3_1_5DescriptorBinding* bindings,
                                    uint32_t* count) {
    if (words == nullptr || count == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (wordCount < kHeaderWords || words[0] != kMagic || words[3] == 0 || words[3] > kMaxIdBound) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    const uint32_t bound = words[3];
    std::unique_ptr<IdInfo[]> ids{new (std::nothrow) IdInfo[bound]};
    if (!ids) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    std::fill_n(ids.get(), bound, IdInfo{kNone, kNone, kNone, kNone, kNone, kNone, kNone, Kind::None});

    const bool walked = WalkInstructions(words, wordCount, [&](size_t at, uint32_t opcode, uint32_t length) {
        const uint32_t* w = words + at;
        const uint32_t target = length > 1 ? w[1] : kNone;
        switch (opcode) {
        case OpName:
            if (length >= 3 && target < bound) {
                ids[target].nameWord = static_cast<uint32_t>(at + 2);
            }
            break;
        case OpDecorate:
            if (length >= 4 && target < bound) {
                if (w[2] == kDecorationBinding) {
                    ids[target].binding = w[3];
                } else if (w[2] == kDecorationDescriptorSet) {
                    ids[target].set = w[3];
                }
            }
            break;
        case OpTypeImage:
            if (length >= 9 && target < bound) {
                ids[target].kind = Kind::Image;
                ids[target].sampled = w[7];
            }
            break;
        case OpTypeSampler:
            if (length >= 2 && target < bound) {
                ids[target].kind = Kind::Sampler;
            }
            break;
        case OpTypeSampledImage:
            if (length >= 3 && target < bound) {
                ids[target].kind = Kind::SampledImage;
            }
            break;
        case OpTypeStruct:
            if (length >= 2 && target < bound) {
                ids[target].kind = Kind::Struct;
            }
            break;
        case OpTypePointer:
            if (length >= 4 && target < bound && w[3] < bound) {
                ids[target].storageClass = w[2];
                ids[target].pointee = w[3];
            }
            break;
        case OpVariable:
            if (length >= 4 && w[2] < bound && w[1] < bound) {
                ids[w[2]].variableType = w[1];
            }
            break;
        default:
            break;
        }
    });
    if (!walked) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }

    uint32_t found = 0;
    bool taken[kMaxBinding + 1] = {};
    for (uint32_t id = 0; id < bound; ++id) {
        const IdInfo& info = ids[id];
        if (info.binding == kNone) {
            continue;
        }
        if (info.binding > kMaxBinding || info.set != 0 || info.variableType == kNone) {
            return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
        }
        const IdInfo& pointer = ids[info.variableType];
        if (pointer.pointee == kNone) {
            return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
        }
        const IdInfo& pointee = ids[pointer.pointee];
        const bool usable =
            (pointer.storageClass == kStorageUniformConstant &&
             (pointee.kind == Kind::Sampler || (pointee.kind == Kind::Image && (pointee.sampled == 1 || pointee.sampled == 2)))) ||
            (pointer.storageClass == kStorageUniform && pointee.kind == Kind::Struct) ||
            pointer.storageClass == kStorageStorageBuffer;
        if (!usable) {
            return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
        }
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
    if (*count < found) {
        *count = found;
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    uint32_t filled = 0;
    for (uint32_t id = 0; id < bound; ++id) {
        const IdInfo& info = ids[id];
        if (info.binding == kNone) {
            continue;
        }
        FfxVkFsr3_3_1_5DescriptorBinding& out = bindings[filled++];
        out.binding = info.binding;
        out.name[0] = '\0';
        if (info.nameWord != kNone) {
            CopyName(words, wordCount, info.nameWord, out.name);
        }
        if (!descriptor_class(ids.get(), info, out.name, &out.descriptorClass)) {
            return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
        }
    }
    std::qsort(bindings, filled, sizeof(FfxVkFsr3_3_1_5DescriptorBinding), compare_binding);
    *count = filled;
    return FFX_VK_PORTABLE_OK;
}

FfxVkPortableResult ReflectEntryPoint(const uint32_t* words, size_t wordCount, char* name) {
    if (words == nullptr || name == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (wordCount <= kHeaderWords || words[0] != kMagic) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    FfxVkPortableResult result = FFX_VK_PORTABLE_OK;
    int found = 0;
    const bool walked = WalkInstructions(words, wordCount, [&](size_t at, uint32_t opcode, uint32_t length) {
        if (result != FFX_VK_PORTABLE_OK || opcode != OpEntryPoint || length < 4 ||
            words[at + 1] != kExecutionModelGLCompute) {
            return;
        }
        if (found > 0) {
            result = FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
            return;
        }
        const char* text = reinterpret_cast<const char*>(words + at + 3);
        const size_t available = (length - 3) * 4;
        const size_t size = strnlen(text, available);
        if (size == available || size >= kFfxVkFsr3_3_1_5NameSize) {
            result = FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
            return;
        }
        std::memcpy(name, text, size + 1);
        ++found;
    });
    if (!walked) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    if (result != FFX_VK_PORTABLE_OK) {
        return result;
    }
    return found == 1 ? FFX_VK_PORTABLE_OK : FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
}

} // namespace FfxVkFsr3_3_1_5Reflection

extern "C" FfxVkPortableResult ffxVkFsr3_3_1_5ReflectSpirv(const uint32_t* words, size_t wordCount,
                                                           FfxVkFsr3_3_1_5DescriptorBinding* bindings,
                                                           uint32_t* count) {
    return FfxVkFsr3_3_1_5Reflection::ReflectBindings(words, wordCount, bindings, count);
}

extern "C" FfxVkPortableResult ffxVkFsr3_3_1_5ReflectComputeEntryPoint(const uint32_t* words, size_t wordCount,
                                                                       char* name) {
    return FfxVkFsr3_3_1_5Reflection::ReflectEntryPoint(words, wordCount, name);
}
