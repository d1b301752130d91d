#include "fsr411_reflect.h"

#include <unordered_map>
#include <unordered_set>

namespace Fsr411 {
namespace {

enum Op : uint32_t {
    OpName = 5,
    OpEntryPoint = 15,
    OpExecutionMode = 16,
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypePointer = 32,
    OpVariable = 59,
    OpDecorate = 71,
};
constexpr uint32_t kExecutionModeLocalSize = 17;
constexpr uint32_t kDecorationBinding = 33;
constexpr uint32_t kStorageUniform = 2;
constexpr uint32_t kStorageStorageBuffer = 12;
constexpr uint32_t kDimBuffer = 5;

// A literal string starting at word `first` of an instruction of `length` words; it ends at its
// first zero byte or at the instruction's end.
std::string Literal(const uint32_t* inst, uint32_t length, uint32_t first) {
    std::string text;
    for (uint32_t i = first; i < length; ++i) {
        for (uint32_t b = 0; b < 4; ++b) {
            const char c = static_cast<char>((inst[i] >> (8 * b)) & 0xFFu);
            if (c == '\0') {
                return text;
            }
            text.push_back(c);
        }
    }
    return text;
}

struct ImageType {
    uint32_t dim;
    uint32_t sampled;
};
struct PointerType {
    uint32_t storage;
    uint32_t pointee;
};
struct Variable {
    uint32_t id;
    uint32_t pointer;
    uint32_t storage;
};

} // namespace

std::string BindingName(const std::string& variable) {
    const size_t at = variable.find("_1");
    if (at != std::string::npos && at + 2 == variable.size()) {
        return variable.substr(0, at);
    }
    return variable;
}

bool Reflect(const uint32_t* words, size_t count, Reflection& out) {
    out = Reflection{};
    std::unordered_map<uint32_t, std::string> names;
    std::unordered_map<uint32_t, ImageType> images;
    std::unordered_set<uint32_t> samplers;
    std::unordered_map<uint32_t, PointerType> pointers;
    std::unordered_map<uint32_t, uint32_t> binding_of;
    std::vector<Variable> variables;
    size_t at = 5;
    while (at < count) {
        const uint32_t* inst = words + at;
        const uint32_t length = inst[0] >> 16;
        const uint32_t opcode = inst[0] & 0xFFFFu;
        if (length == 0 || length > count - at) {
            return false;
        }
        switch (opcode) {
        case OpName:
            if (length >= 2) {
                names[inst[1]] = Literal(inst, length, 2);
            }
            break;
        case OpEntryPoint:
            if (length >= 3) {
                out.entry = Literal(inst, length, 3);
            }
            break;
        case OpExecutionMode:
            if (length >= 6 && inst[2] == kExecutionModeLocalSize) {
                out.local_size[0] = inst[3];
                out.local_size[1] = inst[4];
                out.local_size[2] = inst[5];
            }
            break;
        case OpTypeImage:
            if (length >= 8) {
                images[inst[1]] = {inst[3], inst[7]};
            }
            break;
        case OpTypeSampler:
            if (length >= 2) {
                samplers.insert(inst[1]);
            }
            break;
        case OpTypePointer:
            if (length >= 4) {
                pointers[inst[1]] = {inst[2], inst[3]};
            }
            break;
        case OpVariable:
            if (length >= 4) {
                variables.push_back({inst[2], inst[1], inst[3]});
            }
            break;
        case OpDecorate:
            if (length >= 4 && inst[2] == kDecorationBinding) {
                binding_of[inst[1]] = inst[3];
            }
            break;
        default:
            break;
        }
        at += length;
    }
    std::unordered_set<uint32_t> taken;
    for (const Variable& variable : variables) {
        const auto binding = binding_of.find(variable.id);
        if (binding == binding_of.end()) {
            continue;
        }
        VkDescriptorType type{};
        if (variable.storage == kStorageUniform) {
            type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        } else if (variable.storage == kStorageStorageBuffer) {
            type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        } else {
            const auto pointer = pointers.find(variable.pointer);
            if (pointer == pointers.end()) {
                continue;
            }
            const uint32_t pointee = pointer->second.pointee;
            if (samplers.count(pointee) != 0) {
                type = VK_DESCRIPTOR_TYPE_SAMPLER;
            } else if (const auto image = images.find(pointee); image != images.end()) {
                const uint32_t sampled = image->second.sampled;
                if (sampled != 1 && sampled != 2) {
                    continue;
                }
                const bool storage = sampled == 2;
                if (image->second.dim == kDimBuffer) {
                    type = storage ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
                } else {
                    type = storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
                }
            } else {
                continue;
            }
        }
        if (!taken.insert(binding->second).second) {
            continue;
        }
        const auto name = names.find(variable.id);
        out.bindings.push_back({binding->second, type, BindingName(name != names.end() ? name->second : std::string{})});
    }
    return true;
}

} // namespace Fsr411
