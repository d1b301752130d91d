// Descriptor sets of the FSR 3.1.5 bridge: one pool with one set per dispatch, filled by matching
// the caller's resources to the pipeline's bindings by name.
#include <cstring>

#include "ffx_vk_fsr3_3_1_5_helpers.h"
#include "ffx_vk_resources.h"

namespace FfxVkFsr3_3_1_5DescriptorSetBuild {
namespace {

// Builds the descriptor set for one dispatch from a pipeline's reflected bindings and a list of
// named resources. It works in two stages: first it matches, checks and counts everything without
// creating a Vulkan object, then it creates a pool of exactly that size, allocates the set and
// applies the collected writes. An error in the first stage therefore has nothing to release,
// while one in the second goes through the destroy function, which relies on the device and
// allocator already stored in the record. The record owns the pool, and the set lives and dies
// with it.
FfxVkPortableResult Build(const FfxVkFsr3_3_1_5Pipeline* pipeline, const FfxVkFsr3_3_1_5DescriptorResource* resources,
                          uint32_t resourceCount, FfxVkFsr3_3_1_5DescriptorSet* set) {
    if (pipeline == nullptr || resources == nullptr || set == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    // The upper bounds protect the fixed arrays below: `writes` and `used` have room for 32
    // entries each.
    if (pipeline->device == VK_NULL_HANDLE || pipeline->descriptorSetLayout == VK_NULL_HANDLE ||
        pipeline->bindingCount == 0 || pipeline->bindingCount > kFfxVkFsr3_3_1_5MaxBindings ||
        resourceCount > kFfxVkFsr3_3_1_5MaxBindings) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    // Clears the record before the matching starts, so a later error leaves null handles that the
    // destroy function accepts. A record still holding a live pool must be destroyed first, or its
    // handle is lost here.
    std::memset(set, 0, sizeof(*set));

    FfxVkResources::DescriptorWrites<kFfxVkFsr3_3_1_5MaxBindings> writes;
    bool used[kFfxVkFsr3_3_1_5MaxBindings] = {};
    uint32_t sampledImages = 0;
    uint32_t storageImages = 0;
    uint32_t storageBuffers = 0;
    uint32_t uniformBuffers = 0;
    uint32_t samplers = 0;
    for (uint32_t b = 0; b < pipeline->bindingCount; ++b) {
        const FfxVkFsr3_3_1_5DescriptorBinding& binding = pipeline->bindings[b];
        // Samplers are immutable and baked into the set layout, so they need no resource and no
        // write, but the pool must still have room for them.
        if (binding.descriptorClass == FFX_VK_FSR3_3_1_5_DESCRIPTOR_SAMPLER) {
            ++samplers;
            continue;
        }
        if (binding.descriptorClass > FFX_VK_FSR3_3_1_5_DESCRIPTOR_CONSTANT_BUFFER) {
            return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
        }
        // A pipeline with only sampler bindings passes with no resources at all; any other binding
        // needs one.
        if (resourceCount == 0) {
            return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
        }
        uint32_t match = 0;
        uint32_t matches = 0;
        for (uint32_t r = 0; r < resourceCount; ++r) {
            if (resources[r].name != nullptr && std::strcmp(resources[r].name, binding.name) == 0) {
                match = r;
                ++matches;
            }
        }
        // No match means a missing resource, and two or more mean an ambiguous name; both are
        // refused rather than picking one.
        if (matches != 1) {
            return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
        }
        used[match] = true;
        const FfxVkFsr3_3_1_5DescriptorResource& resource = resources[match];
        switch (binding.descriptorClass) {
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_SRV:
        case FFX_VK_FSR3_3_1_5_DESCRIPTOR_UAV: {
            if (resource.imageView == VK_NULL_HANDLE || resource.imageLayout == VK_IMAGE_LAYOUT_UNDEFINED) {
                return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
            }
            const bool sampled = binding.descriptorClass == FFX_VK_FSR3_3_1_5_DESCRIPTOR_SRV;
            ++(sampled ? sampledImages : storageImages);
            // The set does not exist yet, so the write gets a null target that SetTarget fills in
            // after allocation.
            writes.Image(VK_NULL_HANDLE, binding.binding,
                         sampled ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                         resource.imageView, resource.imageLayout);
            break;
        }
        // Only the three buffer classes get here, since samplers and unknown classes were dealt
        // with before the switch.
        default: {
            if (resource.buffer == VK_NULL_HANDLE || resource.bufferRange == 0) {
                return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
            }
            const bool uniform = binding.descriptorClass == FFX_VK_FSR3_3_1_5_DESCRIPTOR_CONSTANT_BUFFER;
            ++(uniform ? uniformBuffers : storageBuffers);
            writes.Buffer(VK_NULL_HANDLE, binding.binding,
                          uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                          resource.buffer, resource.bufferOffset, resource.bufferRange);
            break;
        }
        }
    }
    // A resource that no binding claimed is an error too, so a misspelled or superfluous name
    // shows up instead of being silently ignored.
    for (uint32_t r = 0; r < resourceCount; ++r) {
        if (!used[r]) {
            return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
        }
    }

    // Stored before the pool is created because the destroy function reads both from the record,
    // on the failure paths below as well as later.
    set->device = pipeline->device;
    set->allocationCallbacks = pipeline->allocationCallbacks;
    VkDescriptorPoolSize sizes[5];
    uint32_t sizeCount = 0;
    const VkDescriptorPoolSize all[5] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, sampledImages},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, storageImages},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, storageBuffers},
                                         {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, uniformBuffers},
                                         {VK_DESCRIPTOR_TYPE_SAMPLER, samplers}};
    // Vulkan requires each pool size to have a non-zero count, so unused types are left out: 3
    // sampled images, 1 storage image, 1 uniform buffer and 2 samplers give four entries.
    for (const VkDescriptorPoolSize& size : all) {
        if (size.descriptorCount != 0) {
            sizes[sizeCount++] = size;
        }
    }
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = sizeCount;
    poolInfo.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(set->device, &poolInfo, set->allocationCallbacks, &set->descriptorPool) != VK_SUCCESS) {
        // Reset so that the destroy call does not act on whatever a failed creation left in the
        // handle.
        set->descriptorPool = VK_NULL_HANDLE;
        ffxVkFsr3_3_1_5DestroyDescriptorSet(set);
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
    VkDescriptorSetAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocateInfo.descriptorPool = set->descriptorPool;
    allocateInfo.descriptorSetCount = 1;
    allocateInfo.pSetLayouts = &pipeline->descriptorSetLayout;
    if (vkAllocateDescriptorSets(set->device, &allocateInfo, &set->descriptorSet) != VK_SUCCESS) {
        ffxVkFsr3_3_1_5DestroyDescriptorSet(set);
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
    // The writes must be pointed at the allocated set before Update submits them.
    writes.SetTarget(set->descriptorSet);
    writes.Update(set->device);
    return FFX_VK_PORTABLE_OK;
}

} // namespace
} // namespace FfxVkFsr3_3_1_5DescriptorSetBuild

extern "C" FfxVkPortableResult ffxVkFsr3_3_1_5CreateDescriptorSet(const FfxVkFsr3_3_1_5Pipeline* pipeline,
                                                                  const FfxVkFsr3_3_1_5DescriptorResource* resources,
                                                                  uint32_t resourceCount,
                                                                  FfxVkFsr3_3_1_5DescriptorSet* set) {
    return FfxVkFsr3_3_1_5DescriptorSetBuild::Build(pipeline, resources, resourceCount, set);
}

extern "C" void ffxVkFsr3_3_1_5DestroyDescriptorSet(FfxVkFsr3_3_1_5DescriptorSet* set) {
    if (set == nullptr) {
        return;
    }
    if (set->device != VK_NULL_HANDLE && set->descriptorPool != VK_NULL_HANDLE) {
        // Frees the set along with its pool. The GPU must have finished with the set by now, as
        // Vulkan forbids destroying a pool whose sets are in use by pending work.
        vkDestroyDescriptorPool(set->device, set->descriptorPool, set->allocationCallbacks);
    }
    // With the handles zeroed, a second destroy of the same record does nothing.
    std::memset(set, 0, sizeof(*set));
}
