// Compute pipelines of the FSR 3.1.5 bridge, built from a module and its reflection: one set layout
// whose samplers are immutable (chosen by name), no push constants; the pipeline objects are the
// shared core's (ffx_vk_resources.h).
#include <cstring>

#include "ffx_vk_fsr3_3_1_5_helpers.h"
#include "ffx_vk_resources.h"

namespace FfxVkFsr3_3_1_5PipelineBuild {
namespace {

// The smallest `structSize` that Build accepts: 39 is refused, while 40 and larger pass, so a
// caller with a longer record is still served.
constexpr uint32_t kMinimumCreateInfoSize = 40;

// Translates a reflected class into Vulkan's descriptor type. Read-only and read-write buffers
// become the same type, because Vulkan has one storage buffer type for both. An unknown class
// returns false and leaves `*type` untouched.
bool LayoutType(FfxVkFsr3_3_1_5DescriptorClass descriptorClass, VkDescriptorType* type) {
    switch (descriptorClass) {
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_SRV:
        *type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        return true;
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_UAV:
        *type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        return true;
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_SRV:
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_BUFFER_UAV:
        *type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        return true;
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_SAMPLER:
        *type = VK_DESCRIPTOR_TYPE_SAMPLER;
        return true;
    case FFX_VK_FSR3_3_1_5_DESCRIPTOR_CONSTANT_BUFFER:
        *type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        return true;
    default:
        return false;
    }
}

// Checks the arguments, reflects the module, then creates the samplers and finally the pipeline
// objects. The first checks leave `*pipeline` as it was; later failures leave it zeroed. Old
// contents are overwritten, not released, so a pipeline that still holds objects must be destroyed
// before it is passed in again.
FfxVkPortableResult Build(const FfxVkFsr3_3_1_5PipelineCreateInfo* info, FfxVkFsr3_3_1_5Pipeline* pipeline) {
    if (info == nullptr || pipeline == nullptr || info->spirvWords == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (info->structSize < kMinimumCreateInfoSize) {
        return FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE;
    }
    if (info->device == VK_NULL_HANDLE || info->spirvWordCount == 0) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    std::memset(pipeline, 0, sizeof(*pipeline));
    // Goes in as the capacity of `bindings` and comes back as the number of bindings found.
    uint32_t count = kFfxVkFsr3_3_1_5MaxBindings;
    FfxVkFsr3_3_1_5DescriptorBinding bindings[kFfxVkFsr3_3_1_5MaxBindings];
    if (ffxVkFsr3_3_1_5ReflectSpirv(info->spirvWords, info->spirvWordCount, bindings, &count) != FFX_VK_PORTABLE_OK) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    if (count == 0 || count > kFfxVkFsr3_3_1_5MaxBindings) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    char entryPoint[kFfxVkFsr3_3_1_5NameSize];
    if (ffxVkFsr3_3_1_5ReflectComputeEntryPoint(info->spirvWords, info->spirvWordCount, entryPoint) !=
        FFX_VK_PORTABLE_OK) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }

    // Zero-filled, so pImmutableSamplers stays null for the entries that are not samplers.
    VkDescriptorSetLayoutBinding layoutBindings[kFfxVkFsr3_3_1_5MaxBindings]{};
    for (uint32_t i = 0; i < count; ++i) {
        layoutBindings[i].binding = bindings[i].binding;
        layoutBindings[i].descriptorCount = 1;
        layoutBindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        if (!LayoutType(bindings[i].descriptorClass, &layoutBindings[i].descriptorType)) {
            // No Vulkan object exists yet at this point, so clearing the record is enough.
            std::memset(pipeline, 0, sizeof(*pipeline));
            return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
        }
    }
    // These fields must be set before the first object is created: the cleanup in `fail` does
    // nothing without the device and walks only `bindingCount` sampler slots.
    pipeline->device = info->device;
    pipeline->allocationCallbacks = info->allocationCallbacks;
    pipeline->bindingCount = count;
    std::memcpy(pipeline->bindings, bindings, sizeof(bindings[0]) * count);

    const VkAllocationCallbacks* callbacks = info->allocationCallbacks;
    auto fail = [pipeline] {
        ffxVkFsr3_3_1_5DestroyPipeline(pipeline);
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    };
    for (uint32_t i = 0; i < count; ++i) {
        if (bindings[i].descriptorClass != FFX_VK_FSR3_3_1_5_DESCRIPTOR_SAMPLER) {
            continue;
        }
        // The match is case-sensitive and may lie anywhere in the name: "s_PointClamp" gives
        // nearest filtering, while "s_LinearClamp" or an empty name gives linear.
        const VkFilter filter = std::strstr(bindings[i].name, "Point") != nullptr ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
        VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        sampler.magFilter = filter;
        sampler.minFilter = filter;
        sampler.mipmapMode =
            filter == VK_FILTER_NEAREST ? VK_SAMPLER_MIPMAP_MODE_NEAREST : VK_SAMPLER_MIPMAP_MODE_LINEAR;
        sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        sampler.minLod = 0.0f;
        // Equals VK_LOD_CLAMP_NONE, so the sampler does not restrict which mip levels can be read.
        sampler.maxLod = 1000.0f;
        sampler.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        if (vkCreateSampler(info->device, &sampler, callbacks, &pipeline->samplers[i]) != VK_SUCCESS) {
            // The slot's content is not to be relied on after a failed creation; null keeps the
            // cleanup from destroying it.
            pipeline->samplers[i] = VK_NULL_HANDLE;
            return fail();
        }
        // Points into the caller's record, not at a local copy, and is read when the set layout is
        // created below. Samplers sit at the index of their binding, so slots of other classes
        // stay null.
        layoutBindings[i].pImmutableSamplers = &pipeline->samplers[i];
    }

    FfxVkResources::ComputePipeline made;
    if (FfxVkResources::CreateComputePipeline({info->device, VK_NULL_HANDLE, callbacks, nullptr},
                                              {.words = info->spirvWords,
                                               .bytes = info->spirvWordCount * 4,
                                               .entry = entryPoint,
                                               .bindings = layoutBindings,
                                               .binding_count = count,
                                               .keep_module = true},
                                              &made) != VK_SUCCESS) {
        return fail();
    }
    // The handles move into the caller's record only now, on success; from here on
    // ffxVkFsr3_3_1_5DestroyPipeline releases them. The module is among them because keep_module
    // was set.
    pipeline->shaderModule = made.module;
    pipeline->descriptorSetLayout = made.set_layout;
    pipeline->pipelineLayout = made.layout;
    pipeline->pipeline = made.pipeline;
    return FFX_VK_PORTABLE_OK;
}

} // namespace
} // namespace FfxVkFsr3_3_1_5PipelineBuild

extern "C" FfxVkPortableResult ffxVkFsr3_3_1_5CreatePipeline(const FfxVkFsr3_3_1_5PipelineCreateInfo* info,
                                                             FfxVkFsr3_3_1_5Pipeline* pipeline) {
    return FfxVkFsr3_3_1_5PipelineBuild::Build(info, pipeline);
}

// Also cleans up half-built pipelines, since handles not yet created are still null. The final
// clearing makes a second call harmless. As with Vulkan objects in general, the GPU must have
// finished using the pipeline first.
extern "C" void ffxVkFsr3_3_1_5DestroyPipeline(FfxVkFsr3_3_1_5Pipeline* pipeline) {
    if (pipeline == nullptr) {
        return;
    }
    if (pipeline->device != VK_NULL_HANDLE) {
        const FfxVkResources::Device device{pipeline->device, VK_NULL_HANDLE, pipeline->allocationCallbacks, nullptr};
        FfxVkResources::ComputePipeline made{.module = pipeline->shaderModule,
                                             .set_layout = pipeline->descriptorSetLayout,
                                             .layout = pipeline->pipelineLayout,
                                             .pipeline = pipeline->pipeline};
        // The set layout was made with the immutable samplers, so it goes before they do.
        FfxVkResources::Destroy(device, made);
        // Limits the walk to the size of the sampler array, whatever the record's count says.
        const uint32_t count =
            pipeline->bindingCount < kFfxVkFsr3_3_1_5MaxBindings ? pipeline->bindingCount : kFfxVkFsr3_3_1_5MaxBindings;
        for (uint32_t i = 0; i < count; ++i) {
            if (pipeline->samplers[i] != VK_NULL_HANDLE) {
                vkDestroySampler(device.device, pipeline->samplers[i], device.callbacks);
            }
        }
    }
    std::memset(pipeline, 0, sizeof(*pipeline));
}
