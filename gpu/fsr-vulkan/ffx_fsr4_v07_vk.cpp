// The FSR 4 v07 back end (ffx_fsr4_v07_vk.h): the context's creation and destruction, its frame
// slots and caller images, and the calls that read it. The interface table's callbacks are in
// ffx_fsr4_v07_vk_table.cpp, the recording in ffx_fsr4_v07_vk_record.cpp.
#include "ffx_fsr4_v07_vk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include <spirv-tools/libspirv.hpp>

#include "ffx_fsr4_v07_vk_context.h"
#include "video_core/renderer_vulkan/vk_compat.h"

namespace Fsr4V07::Vk {

// Empties one table entry. An external entry only loses its bookkeeping: its image and view belong
// to the caller and are left alone. For an entry of the context's own, the view goes first because
// it refers to the image.
void DestroyRes(FfxFsr4VkContext* c, VkRes& r) {
    if (r.external == 0) {
        const FfxVkResources::Device device = DeviceOf(c);
        if (r.view != VK_NULL_HANDLE) {
            vkDestroyImageView(c->dev, r.view, c->alloc);
        }
        FfxVkResources::Destroy(device, r.image);
        FfxVkResources::Destroy(device, r.buffer);
    }
    // Resetting the whole entry leaves null handles behind, so a later pass over it finds nothing
    // to destroy again.
    r = VkRes{};
}

// Destroys table resources and staging buffers without looking at frame ids, so no submitted work
// may still use them. To free staging buffers of finished frames only, ffxFsr4VkRetireFrame calls
// Retire instead.
void DestroyAllResources(FfxFsr4VkContext* c) {
    c->res.Clear([c](VkRes& r) { DestroyRes(c, r); });
    c->staging.Clear(DeviceOf(c));
}

// Repacks each slot's three handles as a ComputePipeline so the shared Destroy can take them, then
// clears the slot. The SPIR-V copies in `blobs` are not touched here; ffxFsr4VkDestroyContext
// frees them.
void DestroyPipes(FfxFsr4VkContext* c) {
    for (VkPipe& p : c->pipe) {
        FfxVkResources::ComputePipeline made{.set_layout = p.dsLayout, .layout = p.layout, .pipeline = p.pipeline};
        FfxVkResources::Destroy(DeviceOf(c), made);
        p = VkPipe{};
    }
}

// Returns all the descriptor sets of one frame slot at once. `result` is written only on failure,
// so a caller can pass the same variable through a loop and keep an earlier error. Vulkan requires
// that no pending command buffer still uses sets from the pool.
void ResetSlotPool(FfxFsr4VkContext* c, uint32_t slot, VkResult* result) {
    if (c->pool[slot] != VK_NULL_HANDLE && vkResetDescriptorPool(c->dev, c->pool[slot], 0) != VK_SUCCESS) {
        *result = VK_ERROR_DEVICE_LOST;
    }
}

namespace {

// Checks a module against the Vulkan 1.3 rules. The validator counts in 32-bit words, hence the
// division by 4; CreateObjects has already refused sizes that are no multiple of 4. The empty
// consumer drops the validator's messages, so only the verdict remains.
bool ValidSpirv(const FfxFsr4VkShaderBlob& blob) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    tools.SetMessageConsumer([](spv_message_level_t, const char*, const spv_position_t&, const char*) {});
    return tools.Validate(blob.spirv, blob.sizeBytes / 4);
}

// Uses the usual two calls, one for the count and one for the list. A failed allocation or any
// result but VK_SUCCESS, including VK_INCOMPLETE if the list grew between the calls, counts as the
// extension being absent.
bool HasDeviceExtension(VkPhysicalDevice phys, const char* name) {
    uint32_t count = 0;
    if (vkEnumerateDeviceExtensionProperties(phys, nullptr, &count, nullptr) != VK_SUCCESS) {
        return false;
    }
    std::unique_ptr<VkExtensionProperties[]> list{new (std::nothrow) VkExtensionProperties[count]};
    if (!list || vkEnumerateDeviceExtensionProperties(phys, nullptr, &count, list.get()) != VK_SUCCESS) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (std::strcmp(list[i].extensionName, name) == 0) {
            return true;
        }
    }
    return false;
}

// Step 2 of creation: the features the model's passes are compiled for.
VkResult CheckFeatures(FfxFsr4VkContext* c) {
    // The derivatives structure may be chained only if the device knows the extension, so this is
    // found out before the query.
    const bool derivatives_extension = HasDeviceExtension(c->phys, Vulkan::Compat::KHR_COMPUTE_SHADER_DERIVATIVES);
    Vulkan::Compat::PhysicalDeviceComputeShaderDerivativesFeaturesKHR derivatives{};
    VkPhysicalDeviceVulkan13Features features13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    // The query fills the whole chain in one call: features, then 1.2, then 1.3, then the
    // derivatives structure if present. It reports what the physical device supports, not what was
    // enabled, so the caller must have enabled these features when it created the logical device.
    features.pNext = &features12;
    features12.pNext = &features13;
    if (derivatives_extension) {
        features13.pNext = &derivatives;
    }
    vkGetPhysicalDeviceFeatures2(c->phys, &features);
    c->fp16Supported = features12.shaderFloat16;
    c->int8Supported = features12.shaderInt8;
    c->dotProductSupported = features13.shaderIntegerDotProduct;
    // Without the extension the structure is never filled in, so the flag also depends on the
    // extension itself.
    c->computeDerivativesSupported = derivatives_extension && derivatives.computeDerivativeGroupLinear;
    // Every feature is required and there is no fallback: one missing feature fails creation. The
    // four flags kept in the context are set even then.
    const bool all = c->fp16Supported && c->int8Supported && c->dotProductSupported &&
                     c->computeDerivativesSupported && features.features.shaderInt16 &&
                     features.features.shaderStorageImageExtendedFormats &&
                     features.features.shaderStorageImageWriteWithoutFormat;
    return all ? VK_SUCCESS : VK_ERROR_FEATURE_NOT_PRESENT;
}

// Requires sampling with linear filtering for each format in optimal tiling. R32_SFLOAT is the one
// to watch, since Vulkan does not oblige devices to filter 32-bit floats linearly.
VkResult CheckFormats(VkPhysicalDevice phys) {
    constexpr VkFormatFeatureFlags needed =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    for (VkFormat format : {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_SFLOAT}) {
        VkFormatProperties properties{};
        vkGetPhysicalDeviceFormatProperties(phys, format, &properties);
        // Compares with the full mask because both bits must be there; a format that can be
        // sampled but not filtered is refused.
        if ((properties.optimalTilingFeatures & needed) != needed) {
            return VK_ERROR_FORMAT_NOT_SUPPORTED;
        }
    }
    return VK_SUCCESS;
}

// The copy comes from malloc and must be released with std::free, as ffxFsr4VkDestroyContext does.
// Null means out of memory.
void* CopyBytes(const void* data, size_t size) {
    void* copy = std::malloc(size);
    if (copy != nullptr) {
        std::memcpy(copy, data, size);
    }
    return copy;
}

// Steps 4 to 9 of creation; the caller undoes what was made on failure.
VkResult CreateObjects(FfxFsr4VkContext* c, const FfxFsr4VkCreateInfo* info) {
    for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
        const FfxFsr4VkShaderBlob& blob = info->shaders[slot];
        // A slot with neither code nor size is simply unused. A slot with only one of the two is
        // an error, caught by the next test.
        if (blob.spirv == nullptr && blob.sizeBytes == 0) {
            continue;
        }
        if (blob.spirv == nullptr || blob.sizeBytes == 0 || blob.sizeBytes % 4 != 0) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
        void* words = CopyBytes(blob.spirv, blob.sizeBytes);
        if (words == nullptr) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        // The copy is stored in the context before anything else can fail, so the caller's cleanup
        // frees it on each of the error returns below.
        c->blobs[slot] = {static_cast<const uint32_t*>(words), blob.sizeBytes, blob.entryPoint};
        const VkResult result = reflectShaderLayout(&c->blobs[slot], slot, nullptr);
        if (result != VK_SUCCESS) {
            return result;
        }
        // The passes come from files prepared outside the program: no pipeline from an invalid module.
        if (!ValidSpirv(c->blobs[slot])) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
    }
    // Each pair must be given whole or left out whole. A pointer with size 0 yields false != true
    // and is refused, as is a null pointer with a size; null with 0 passes and leaves the context
    // without that data.
    if ((info->modelInitializer == nullptr) != (info->modelInitializerSize == 0) ||
        (info->prePassWeights == nullptr) != (info->prePassWeightsSize == 0)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (info->modelInitializer != nullptr) {
        c->modelInitializer = CopyBytes(info->modelInitializer, info->modelInitializerSize);
        if (c->modelInitializer == nullptr) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        c->modelInitializerSize = info->modelInitializerSize;
    }
    if (info->prePassWeights != nullptr) {
        c->prePassWeights = CopyBytes(info->prePassWeights, info->prePassWeightsSize);
        if (c->prePassWeights == nullptr) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        c->prePassWeightsSize = info->prePassWeightsSize;
    }
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // 1000 is Vulkan's value for no upper clamp, so all mip levels of a view can be reached.
    sampler.maxLod = 1000.0f;
    VkResult result = vkCreateSampler(c->dev, &sampler, c->alloc, &c->linearSampler);
    if (result != VK_SUCCESS) {
        return result;
    }
    // Profiling is opt-in, and no result is checked, so it cannot make creation fail. Frame and
    // destroy calls use the profiler unconditionally and rely on it accepting that Create was
    // never called.
    if (FlagSet("KQ_FSR4_PROFILE")) {
        c->profiler.Create(c->dev, c->phys, c->alloc);
    }
    // The constant ring: one region per frame slot, mapped for the context's life.
    result = FfxVkResources::CreateBuffer(DeviceOf(c), kRingSize,
                                          VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                          &c->cbRing);
    if (result != VK_SUCCESS) {
        return result;
    }
    void* map = nullptr;
    // Host-coherent memory needs no flush after writes, so the mapping can simply stay open.
    // `cbMap` is set only once mapping succeeded, which is how destruction knows whether to unmap.
    result = vkMapMemory(c->dev, c->cbRing.memory.memory, 0, VK_WHOLE_SIZE, 0, &map);
    if (result != VK_SUCCESS) {
        return result;
    }
    c->cbMap = static_cast<uint8_t*>(map);
    // These are totals for one pool, shared by its 64 sets. Spread evenly, a set gets 16 storage
    // buffers, 1 uniform buffer, 21 sampled images, 1 sampler and 13 storage images. Raising
    // maxSets or the bindings of a pass means raising these too.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024},
                                          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
                                          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1344},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, 64},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 832}};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool.maxSets = 64;
    pool.poolSizeCount = static_cast<uint32_t>(std::size(sizes));
    pool.pPoolSizes = sizes;
    // One pool per frame slot, so resetting a finished frame's sets cannot disturb those of
    // another frame.
    for (VkDescriptorPool& p : c->pool) {
        result = vkCreateDescriptorPool(c->dev, &pool, c->alloc, &p);
        if (result != VK_SUCCESS) {
            // The handle is not meaningful after a failed call; null makes the cleanup skip this
            // pool.
            p = VK_NULL_HANDLE;
            return result;
        }
    }
    return VK_SUCCESS;
}

} // namespace

// Takes a snapshot of the context's state without changing it. The handles and the `constants`
// pointer are borrowed and die with the context. With no context it returns false and leaves
// `probe` as it was.
bool ProbeContext(const FfxInterface* iface, Probe* probe) {
    auto* c = iface != nullptr ? static_cast<FfxFsr4VkContext*>(iface->device) : nullptr;
    if (c == nullptr) {
        return false;
    }
    *probe = Probe{};
    for (uint32_t slot = 0; slot < kFfxFsr4VkShaderSlots; ++slot) {
        const VkPipe& pipe = c->pipe[slot];
        Probe::Pipe& out = probe->pipes[slot];
        out = {pipe.pipeline, pipe.layout, pipe.dsLayout, pipe.kind, {}};
        std::copy(std::begin(pipe.bindingPresent), std::end(pipe.bindingPresent), out.bindingPresent);
    }
    probe->recordingSlot = c->recordingFrame;
    for (const FrameLifetime& frame : c->frame) {
        probe->framesInUse += frame.inUse != 0 ? 1 : 0;
    }
    probe->scheduledJobs = c->jobCount;
    probe->stagingBuffers = c->staging.Count();
    probe->externalImages = c->externalImageCount;
    for (uint32_t i = 0; i < c->externalImageCount; ++i) {
        probe->externalLayouts[i] = c->externalImages[i].layout;
    }
    probe->profiling = c->profiler.On();
    probe->profiledFrames = c->profiler.Frames();
    probe->constants = c->cbMap;
    return true;
}

// Builds a context that carries only the two data blocks and makes no Vulkan call. `scratch` must
// be suitably aligned and hold at least sizeof(FfxFsr4VkContext) bytes.
void* WeightsOnlyContext(void* scratch, const void* initializer, size_t initializerSize, const void* weights,
                         size_t weightsSize) {
    std::memset(scratch, 0, sizeof(FfxFsr4VkContext));
    auto* c = new (scratch) FfxFsr4VkContext;
    // The pointers are kept, not copied, so the caller's data must outlive this context. It must
    // not go to ffxFsr4VkDestroyContext, which would pass them to std::free.
    c->modelInitializer = const_cast<void*>(initializer);
    c->modelInitializerSize = initializerSize;
    c->prePassWeights = const_cast<void*>(weights);
    c->prePassWeightsSize = weightsSize;
    return c;
}

} // namespace Fsr4V07::Vk

using namespace Fsr4V07::Vk;

extern "C" {

size_t ffxFsr4VkGetScratchMemorySize() {
    return kFfxFsr4VkScratchMemorySize;
}

// Builds the context inside the caller's scratch buffer, which must therefore stay in place until
// after destruction. `iface` is emptied before the remaining checks and filled only at the very
// end, so a failure past the first test leaves no usable table.
VkResult ffxFsr4VkCreateContext(const FfxFsr4VkCreateInfo* info, Fsr4V07::FfxInterface* iface) {
    if (info == nullptr || iface == nullptr || info->scratchBuffer == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *iface = Fsr4V07::FfxInterface{};
    if (info->scratchBufferSize < kFfxFsr4VkScratchMemorySize || info->device == VK_NULL_HANDLE ||
        info->physicalDevice == VK_NULL_HANDLE ||
        reinterpret_cast<uintptr_t>(info->scratchBuffer) % alignof(FfxFsr4VkContext) != 0) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Zeroed memory gives null handles and counts of 0, which lets ffxFsr4VkDestroyContext run on
    // a context that is only partly built.
    std::memset(info->scratchBuffer, 0, kFfxFsr4VkScratchMemorySize);
    auto* c = new (info->scratchBuffer) FfxFsr4VkContext;
    c->dev = info->device;
    c->phys = info->physicalDevice;
    c->alloc = info->allocator;
    // Needs its own value, since 0 would mean that slot 0 is recording.
    c->recordingFrame = kNoFrame;
    VkResult result = CheckFeatures(c);
    if (result == VK_SUCCESS) {
        result = CheckFormats(c->phys);
    }
    // The two checks create nothing, so there is nothing to undo yet.
    if (result != VK_SUCCESS) {
        return result;
    }
    result = CreateObjects(c, info);
    if (result != VK_SUCCESS) {
        ffxFsr4VkDestroyContext(c);
        *iface = Fsr4V07::FfxInterface{};
        return result;
    }
    FillTable(c, info, iface);
    return VK_SUCCESS;
}

// Releases everything the context made, including after a creation that stopped halfway. The GPU
// must be done with all its frames. The scratch buffer itself stays with the caller.
void ffxFsr4VkDestroyContext(void* context) {
    auto* c = static_cast<FfxFsr4VkContext*>(context);
    if (c == nullptr) {
        return;
    }
    c->jobCount = 0;
    DestroyPipes(c);
    for (FfxFsr4VkShaderBlob& blob : c->blobs) {
        std::free(const_cast<uint32_t*>(blob.spirv));
        blob = FfxFsr4VkShaderBlob{};
    }
    std::free(c->modelInitializer);
    std::free(c->prePassWeights);
    c->modelInitializer = nullptr;
    c->prePassWeights = nullptr;
    c->modelInitializerSize = 0;
    c->prePassWeightsSize = 0;
    DestroyAllResources(c);
    // Unmapped before the ring's memory is freed, while the memory handle is still valid.
    if (c->cbMap != nullptr) {
        vkUnmapMemory(c->dev, c->cbRing.memory.memory);
        c->cbMap = nullptr;
    }
    FfxVkResources::Destroy(DeviceOf(c), c->cbRing);
    for (uint32_t slot = 0; slot < kFrameSlots; ++slot) {
        if (c->pool[slot] != VK_NULL_HANDLE) {
            vkDestroyDescriptorPool(c->dev, c->pool[slot], c->alloc);
        }
        c->pool[slot] = VK_NULL_HANDLE;
        c->frame[slot] = FrameLifetime{};
    }
    c->recordingFrame = kNoFrame;
    c->profiler.Destroy(c->dev, c->alloc);
    if (c->linearSampler != VK_NULL_HANDLE) {
        vkDestroySampler(c->dev, c->linearSampler, c->alloc);
        c->linearSampler = VK_NULL_HANDLE;
    }
}

// Claims the first free frame slot and makes it the recording one. Only one frame may record at a
// time. VK_NOT_READY means every slot is still held, and the caller must retire a finished frame
// first.
VkResult ffxFsr4VkBeginFrame(Fsr4V07::FfxInterface* iface, uint64_t frameId) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (c->recordingFrame != kNoFrame) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    for (uint32_t slot = 0; slot < kFrameSlots; ++slot) {
        if (c->frame[slot].inUse != 0) {
            continue;
        }
        VkResult result = VK_SUCCESS;
        ResetSlotPool(c, slot, &result);
        if (result != VK_SUCCESS) {
            return result;
        }
        // Marked in use only after the pool reset succeeded, so a failed call leaves the slot free
        // and no frame recording.
        c->frame[slot] = {frameId, 0, VK_TRUE};
        c->profiler.Reset(slot);
        c->recordingFrame = slot;
        return VK_SUCCESS;
    }
    return VK_NOT_READY;
}

// Frees every slot whose frame id is at most `completedFrameId`, so ids must rise from frame to
// frame and the GPU must have finished all frames up to that one.
VkResult ffxFsr4VkRetireFrame(Fsr4V07::FfxInterface* iface, uint64_t completedFrameId) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (c->recordingFrame < kFrameSlots) {
        // A frame still recording must be covered by the call. With frame 8 recording, retiring 7
        // is refused and frees nothing; retiring 8 ends the recording and frees 8 along with any
        // older frames.
        if (completedFrameId < c->frame[c->recordingFrame].frameId) {
            return VK_ERROR_VALIDATION_FAILED_EXT;
        }
        c->recordingFrame = kNoFrame;
    }
    VkResult result = VK_SUCCESS;
    for (uint32_t slot = 0; slot < kFrameSlots; ++slot) {
        FrameLifetime& frame = c->frame[slot];
        if (frame.inUse == 0 || frame.frameId > completedFrameId) {
            continue;
        }
        // Timings are collected before the slot is released, because the next frame to take it
        // resets the same profiler slot.
        c->profiler.Collect(c->dev, slot);
        // A failed reset does not stop the loop: the remaining slots and the staging buffers are
        // still released, and the error is returned at the end.
        ResetSlotPool(c, slot, &result);
        frame = FrameLifetime{};
    }
    c->staging.Retire(DeviceOf(c), completedFrameId);
    return result;
}

VkResult ffxFsr4VkSetExternalImageState(Fsr4V07::FfxInterface* iface, const FfxFsr4VkExternalImageState* state) {
    FfxFsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // A barrier cannot move an image to UNDEFINED or PREINITIALIZED, so neither is accepted as the
    // layout to restore. The size check catches a caller built with a different structure.
    if (state == nullptr || state->structSize != sizeof(FfxFsr4VkExternalImageState) ||
        state->image == VK_NULL_HANDLE || state->view == VK_NULL_HANDLE || state->stageMask == 0 ||
        state->restoreStageMask == 0 || state->restoreLayout == VK_IMAGE_LAYOUT_UNDEFINED ||
        state->restoreLayout == VK_IMAGE_LAYOUT_PREINITIALIZED) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    // Entries are keyed by view, not by image: a known view is overwritten in place, while two
    // views of one image take two entries. Searching first lets known views be updated even when
    // the table is full.
    for (uint32_t i = 0; i < c->externalImageCount; ++i) {
        if (c->externalImages[i].view == state->view) {
            c->externalImages[i] = *state;
            return VK_SUCCESS;
        }
    }
    if (c->externalImageCount >= kMaxExternalImages) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    c->externalImages[c->externalImageCount++] = *state;
    return VK_SUCCESS;
}

// This and the next three queries answer for images only; a buffer or an unknown resource gives a
// null handle or 0.
VkImage ffxFsr4VkGetImage(Fsr4V07::FfxInterface* iface, uint32_t resource) {
    const VkRes* r = Entry(Ctx(iface), resource);
    return r != nullptr && r->kind == RES_IMAGE ? r->image.image : VK_NULL_HANDLE;
}

uint32_t ffxFsr4VkGetWidth(Fsr4V07::FfxInterface* iface, uint32_t resource) {
    const VkRes* r = Entry(Ctx(iface), resource);
    return r != nullptr && r->kind == RES_IMAGE ? r->w : 0;
}

uint32_t ffxFsr4VkGetHeight(Fsr4V07::FfxInterface* iface, uint32_t resource) {
    const VkRes* r = Entry(Ctx(iface), resource);
    return r != nullptr && r->kind == RES_IMAGE ? r->h : 0;
}

int ffxFsr4VkNeedsInitialTransition(Fsr4V07::FfxInterface* iface, uint32_t resource) {
    const VkRes* r = Entry(Ctx(iface), resource);
    return r != nullptr && r->kind == RES_IMAGE ? r->needsInit : 0;
}

// Records no barrier. The caller declares that it has moved the image to GENERAL itself, and later
// layout tracking starts from there.
void ffxFsr4VkMarkImageInitialized(Fsr4V07::FfxInterface* iface, uint32_t resource) {
    FfxFsr4VkContext* c = Ctx(iface);
    VkRes* r = c != nullptr ? c->res.Get(resource) : nullptr;
    if (r != nullptr && r->kind == RES_IMAGE) {
        r->needsInit = 0;
        r->layout = VK_IMAGE_LAYOUT_GENERAL;
    }
}

// Returns the context's pointer, not a new copy, so it must not be freed and is invalid once the
// context is destroyed. `size` may be null; otherwise it is written even when there is no context.
const void* ffxFsr4VkGetModelInitializer(Fsr4V07::FfxInterface* iface, size_t* size) {
    const FfxFsr4VkContext* c = Ctx(iface);
    if (size != nullptr) {
        *size = c != nullptr ? c->modelInitializerSize : 0;
    }
    return c != nullptr ? c->modelInitializer : nullptr;
}

// Follows the same ownership and null rules as ffxFsr4VkGetModelInitializer.
const void* ffxFsr4VkGetPrePassWeights(Fsr4V07::FfxInterface* iface, size_t* size) {
    const FfxFsr4VkContext* c = Ctx(iface);
    if (size != nullptr) {
        *size = c != nullptr ? c->prePassWeightsSize : 0;
    }
    return c != nullptr ? c->prePassWeights : nullptr;
}

} // extern "C"
