// The FSR 3.1.5 bridge's helpers: SPIR-V reflection of compute modules, compute pipelines with one
// descriptor set layout (immutable samplers, no push constants), one descriptor pool and set per
// dispatch with resources matched to bindings by name, and the catalog of the upscaler's modules.
// Plain functions over plain records; each reports through its result only and logs nothing. A
// failed creation destroys every Vulkan object it made; its output record is then not to be used.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

#include "ffx_vk_portable.h"

extern "C" {

typedef uint32_t FfxVkFsr3_3_1_5DescriptorClass;
enum : uint32_t {
    FFX_VK_FSR3_3_1_5_DESCRIPTOR_SRV = 0,        // sampled image
    FFX_VK_FSR3_3_1_5_DESCRIPTOR_UAV = 1,        // storage image
    FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_SRV = 2, // storage buffer, read
    FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_UAV = 3, // storage buffer, read-write
    FFX_VK_FSR3_3_1_5_DESCRIPTOR_SAMPLER = 4,
    FFX_VK_FSR3_3_1_5_DESCRIPTOR_CONSTANT_BUFFER = 5,
};

inline constexpr uint32_t kFfxVkFsr3_3_1_5MaxBindings = 32;
inline constexpr uint32_t kFfxVkFsr3_3_1_5NameSize = 64;

/// One reflected binding of descriptor set 0; `name` is empty when the module names no variable.
struct FfxVkFsr3_3_1_5DescriptorBinding {
    uint32_t binding;
    FfxVkFsr3_3_1_5DescriptorClass descriptorClass;
    char name[kFfxVkFsr3_3_1_5NameSize];
};

struct FfxVkFsr3_3_1_5PipelineCreateInfo {
    uint32_t structSize; // at least 40
    VkDevice device;
    const VkAllocationCallbacks* allocationCallbacks;
    const uint32_t* spirvWords;
    size_t spirvWordCount;
};

/// One compute pipeline. `samplers[i]` is the immutable sampler of `bindings[i]` when that binding
/// is a sampler, else null.
struct FfxVkFsr3_3_1_5Pipeline {
    VkDevice device;
    const VkAllocationCallbacks* allocationCallbacks;
    VkShaderModule shaderModule;
    VkDescriptorSetLayout descriptorSetLayout;
    VkPipelineLayout pipelineLayout;
    VkPipeline pipeline;
    uint32_t bindingCount; // 1 to 32
    FfxVkFsr3_3_1_5DescriptorBinding bindings[kFfxVkFsr3_3_1_5MaxBindings]; // sorted by binding number
    VkSampler samplers[kFfxVkFsr3_3_1_5MaxBindings];
};

/// One resource offered for a set: image classes use the view and layout, buffer classes the rest.
struct FfxVkFsr3_3_1_5DescriptorResource {
    const char* name;
    VkImageView imageView;
    VkImageLayout imageLayout;
    VkBuffer buffer;
    VkDeviceSize bufferOffset;
    VkDeviceSize bufferRange;
};

/// A set in a pool made for it alone: destroying the pool frees the set.
struct FfxVkFsr3_3_1_5DescriptorSet {
    VkDevice device;
    const VkAllocationCallbacks* allocationCallbacks;
    VkDescriptorPool descriptorPool;
    VkDescriptorSet descriptorSet;
};

struct FfxVkFsr3_3_1_5Module {
    const char* filename;
    uint32_t expectedPermutation;
};

struct FfxVkFsr3_3_1_5EmbeddedSpirv {
    const char* filename;
    const uint32_t* words;
    size_t wordCount;
};

/// The modules built into the program, looked up by file name. The upscaler's own modules are not
/// shipped with the program, so the table is empty and every lookup misses.
extern const FfxVkFsr3_3_1_5EmbeddedSpirv* const FFX_VK_FSR3_3_1_5_EMBEDDED_SPIRV;
extern const size_t FFX_VK_FSR3_3_1_5_EMBEDDED_SPIRV_COUNT;

/// The bindings of descriptor set 0, sorted by binding number. `*count` is the capacity of
/// `bindings` on entry and the number of bindings on return; a null `bindings` only counts. A
/// capacity below the count writes the count and gives INVALID_ARGUMENT.
FfxVkPortableResult ffxVkFsr3_3_1_5ReflectSpirv(const uint32_t* words, size_t wordCount,
                                                FfxVkFsr3_3_1_5DescriptorBinding* bindings, uint32_t* count);
/// The name of the module's one GLCompute entry point into `name` (at least 64 bytes).
FfxVkPortableResult ffxVkFsr3_3_1_5ReflectComputeEntryPoint(const uint32_t* words, size_t wordCount, char* name);

FfxVkPortableResult ffxVkFsr3_3_1_5CreatePipeline(const FfxVkFsr3_3_1_5PipelineCreateInfo* info,
                                                  FfxVkFsr3_3_1_5Pipeline* pipeline);
/// Destroys what the record holds and zero-fills it; null is ignored.
void ffxVkFsr3_3_1_5DestroyPipeline(FfxVkFsr3_3_1_5Pipeline* pipeline);

/// A set for one dispatch: every non-sampler binding takes the one resource of its name, and every
/// resource offered must be taken.
FfxVkPortableResult ffxVkFsr3_3_1_5CreateDescriptorSet(const FfxVkFsr3_3_1_5Pipeline* pipeline,
                                                       const FfxVkFsr3_3_1_5DescriptorResource* resources,
                                                       uint32_t resourceCount, FfxVkFsr3_3_1_5DescriptorSet* set);
/// Destroys the set's pool and zero-fills the record; null is ignored.
void ffxVkFsr3_3_1_5DestroyDescriptorSet(FfxVkFsr3_3_1_5DescriptorSet* set);

/// The module of an upscaler pass (0 to 10) with its one permutation (39 for pass 7, else 7).
FfxVkPortableResult ffxVkFsr3_3_1_5GetModule(uint32_t pass, uint32_t permutation, FfxVkFsr3_3_1_5Module* module);
/// The embedded words of that module; BACKEND when the program holds no such module.
FfxVkPortableResult ffxVkFsr3_3_1_5GetEmbeddedModule(uint32_t pass, uint32_t permutation, const uint32_t** words,
                                                     size_t* wordCount);

} // extern "C"

static_assert(sizeof(FfxVkFsr3_3_1_5DescriptorBinding) == 72);
static_assert(sizeof(FfxVkFsr3_3_1_5PipelineCreateInfo) == 40);

namespace FfxVkFsr3_3_1_5Internal {

/// The table `ffxVkFsr3_3_1_5GetEmbeddedModule` searches; returns the previous one. For tests,
/// which stand their own modules in for the upscaler's; not to be called while a lookup runs.
struct EmbeddedTable {
    const FfxVkFsr3_3_1_5EmbeddedSpirv* entries;
    size_t count;
};
EmbeddedTable ReplaceEmbeddedTable(EmbeddedTable table);

} // namespace FfxVkFsr3_3_1_5Internal
