// The FSR 4 v07 model's Vulkan back end: the function table `Fsr4V07::FfxInterface` over one
// context that lives in memory the caller provides, 16 compute pipelines built from SPIR-V checked
// against a fixed binding contract, per-frame descriptor pools and constant-ring regions (three
// frames in flight), and the recording of the provider's jobs into the caller's command buffer.
// One thread at a time per context. Nothing is submitted and nothing waits for the GPU, except
// `fpDestroyBackendContext` (device idle); objects the GPU may still use are released only through
// `ffxFsr4VkRetireFrame`, so the caller retires a frame only after the GPU finished it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

#include "ffx_fsr4_v07_interface.h"

extern "C" {

/// Shader slots: 0 pre pass, 1 to 12 model passes, 13 post pass, 14 sharpening, 15 exposure.
inline constexpr uint32_t kFfxFsr4VkShaderSlots = 16;
inline constexpr size_t kFfxFsr4VkScratchMemorySize = 3881728;

struct FfxFsr4VkShaderBlob {
    const uint32_t* spirv;
    size_t sizeBytes;
    const char* entryPoint; // null: "main"
};

struct FfxFsr4VkCreateInfo {
    VkDevice device;
    VkPhysicalDevice physicalDevice;
    const VkAllocationCallbacks* allocator;
    FfxFsr4VkShaderBlob shaders[kFfxFsr4VkShaderSlots];
    const void* modelInitializer;
    size_t modelInitializerSize;
    const void* prePassWeights;
    size_t prePassWeightsSize;
    void* scratchBuffer; // becomes the context; at least `ffxFsr4VkGetScratchMemorySize` bytes, 8-aligned
    size_t scratchBufferSize;
};

/// A caller image: its state when the provider's work begins, then the state to return it to.
struct FfxFsr4VkExternalImageState {
    uint32_t structSize; // 48
    VkImage image;
    VkImageView view;
    VkImageLayout layout;
    VkPipelineStageFlags stageMask;
    VkAccessFlags accessMask;
    VkImageLayout restoreLayout;
    VkPipelineStageFlags restoreStageMask;
    VkAccessFlags restoreAccessMask;
};

size_t ffxFsr4VkGetScratchMemorySize();
/// Checks the device's features and formats and the shaders, then builds the context in the
/// scratch memory and fills `iface`. The pipelines are built by `fpCreateBackendContext`.
VkResult ffxFsr4VkCreateContext(const FfxFsr4VkCreateInfo* info, Fsr4V07::FfxInterface* iface);
/// Destroys everything without waiting for the GPU: the caller waits first. Null does nothing.
void ffxFsr4VkDestroyContext(void* context);
/// Claims a frame slot for recording: VK_NOT_READY when three frames are in flight,
/// VK_ERROR_VALIDATION_FAILED_EXT while another frame is still being recorded.
VkResult ffxFsr4VkBeginFrame(Fsr4V07::FfxInterface* iface, uint64_t frameId);
/// Frees the slots and uploads of frames up to `completedFrameId`, which the GPU has finished.
VkResult ffxFsr4VkRetireFrame(Fsr4V07::FfxInterface* iface, uint64_t completedFrameId);
/// Declares (or, for a known view, updates) one of at most eight caller images.
VkResult ffxFsr4VkSetExternalImageState(Fsr4V07::FfxInterface* iface, const FfxFsr4VkExternalImageState* state);
VkImage ffxFsr4VkGetImage(Fsr4V07::FfxInterface* iface, uint32_t resource);
uint32_t ffxFsr4VkGetWidth(Fsr4V07::FfxInterface* iface, uint32_t resource);
uint32_t ffxFsr4VkGetHeight(Fsr4V07::FfxInterface* iface, uint32_t resource);
int ffxFsr4VkNeedsInitialTransition(Fsr4V07::FfxInterface* iface, uint32_t resource);
void ffxFsr4VkMarkImageInitialized(Fsr4V07::FfxInterface* iface, uint32_t resource);
const void* ffxFsr4VkGetModelInitializer(Fsr4V07::FfxInterface* iface, size_t* size);
const void* ffxFsr4VkGetPrePassWeights(Fsr4V07::FfxInterface* iface, size_t* size);
/// The binding-contract check of one shader for one slot; VK_ERROR_INVALID_SHADER_NV when it fails.
VkResult ffxFsr4VkValidateShaderLayout(const FfxFsr4VkShaderBlob* blob, uint32_t slot);

} // extern "C"

static_assert(sizeof(FfxFsr4VkExternalImageState) == 48);
