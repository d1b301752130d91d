// The reflection of one captured FSR 4.1.1 pass: its entry point, workgroup size and the descriptor
// bindings it declares, with the names that the replay binds resources by. Pure function over the
// words; it never reads outside them and fails on a malformed stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace Fsr411 {

struct Binding {
    uint32_t binding = 0;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_SAMPLER;
    std::string name;
};

struct Reflection {
    std::string entry = "main";
    uint32_t local_size[3] = {1, 1, 1};
    std::vector<Binding> bindings;
};

/// Reflects `count` words (the 5-word header included) through the shared reflector
/// (spirv_reflect.h). False, with `out` empty, for a stream without the SPIR-V header, with an id
/// bound of 0 or above 2^20, or whose instruction lengths are 0 or run past the end.
bool Reflect(const uint32_t* words, size_t count, Reflection& out);

/// The binding name of a shader variable: a trailing "_1" is dropped when it is the first "_1".
std::string BindingName(const std::string& variable);

} // namespace Fsr411
