// The FSR 3.1.5 bridge: the Vulkan back end on which the FidelityFX frame-interpolation and
// optical-flow effects run. The effects reach the GPU only through the `FfxInterface` table the
// bridge fills; behind it the bridge owns their images, buffers, staged constants, one descriptor
// pool per dispatch and their pipelines, and records their work into the caller's command buffer.
//
// Threads: the bridge's bookkeeping (slots, staged constants, sets, staging uploads, scheduled
// jobs, registered imports) is guarded by mutexes of the bridge's own, one per table, none held
// while another is taken, and the frame id is atomic, so those calls may come from several
// threads; recording (`fpExecuteGpuJobs`, `fpUnregisterResources`) and the layouts it tracks
// assume one thread at a time records for a bridge. Objects of a frame are freed by `RetireFrame`
// once the caller knows the GPU finished that frame; the bridge never waits on the GPU. Failures
// are reported by result only; nothing is logged.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "ffx_vk_fsr3_3_1_5_interface.h"

extern "C" {

struct FfxVkFsr3_3_1_5Bridge;

/// A resource handed to the bridge's owner; null means none.
struct FfxVkFsr3_3_1_5Resource {
    void* resource;
};

/// One of the caller's images, in `layout` and `state`, to which it is returned on unregistering.
struct FfxVkFsr3_3_1_5ImportedImageDescription {
    VkImage image;
    VkFormat format;
    uint32_t width;
    uint32_t height;
    uint32_t mipCount;
    uint32_t arrayLayers;
    VkImageLayout layout;
    uint32_t state; // FfxApiResourceState
    VkImageUsageFlags usage;
};

inline constexpr uint32_t kFfxVkFsr3_3_1_5SdkVersion = 0x00803000; // 2.3.0

/// A bridge without a physical device: it can build pipelines but creates no resource.
FfxVkFsr3_3_1_5Bridge* ffxVkFsr3_3_1_5CreateBridge(VkDevice device, const VkAllocationCallbacks* allocationCallbacks);
FfxVkFsr3_3_1_5Bridge* ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(VkPhysicalDevice physicalDevice, VkDevice device,
                                                                     const VkAllocationCallbacks* allocationCallbacks);
/// Destroys every resource, staged constant block and descriptor set (imported images stay the
/// caller's) and drops unexecuted jobs. Pipelines belong to the effects. The GPU must be done with
/// all of it. Null is ignored.
void ffxVkFsr3_3_1_5DestroyBridge(FfxVkFsr3_3_1_5Bridge* bridge);

/// Fills `table` with the bridge's functions and `device` = the bridge; unused slots are null.
void ffxVkFsr3_3_1_5BridgeFillInterface(FfxVkFsr3_3_1_5Bridge* bridge, FfxInterface* table);

FfxVkFsr3_3_1_5Resource ffxVkFsr3_3_1_5BridgeImportImage(FfxVkFsr3_3_1_5Bridge* bridge,
                                                         const FfxVkFsr3_3_1_5ImportedImageDescription* description);
/// Destroys the import's views and record; the image stays the caller's.
void ffxVkFsr3_3_1_5BridgeReleaseImportedImage(FfxVkFsr3_3_1_5Bridge* bridge, FfxVkFsr3_3_1_5Resource resource);
FfxApiResource ffxVkFsr3_3_1_5BridgeResolveResource(FfxVkFsr3_3_1_5Bridge* bridge, FfxVkFsr3_3_1_5Resource resource);
VkImage ffxVkFsr3_3_1_5BridgeGetNativeImage(FfxVkFsr3_3_1_5Bridge* bridge, FfxVkFsr3_3_1_5Resource resource);

/// Work recorded after this call belongs to `frameId` (ids increase; 0 is never a frame).
void ffxVkFsr3_3_1_5BridgeBeginFrame(FfxVkFsr3_3_1_5Bridge* bridge, uint64_t frameId);
/// Frees what frames 1 to `completedFrameId` left behind; the GPU must have finished them.
void ffxVkFsr3_3_1_5BridgeRetireFrame(FfxVkFsr3_3_1_5Bridge* bridge, uint64_t completedFrameId);

/// The memory a resource of that description takes (the effects' memory-usage queries).
FfxErrorCode GetResourceSizeFromDescription(VkDevice device, const FfxCreateResourceDescription* description,
                                            uint64_t* sizeInBytes, uint64_t* alignment);

// The table's functions, also callable by name.
uint32_t ffxVkFsr3_3_1_5BridgeGetSDKVersion(FfxInterface* table);
FfxErrorCode ffxVkFsr3_3_1_5BridgeGetEffectGpuMemoryUsage(FfxInterface* table, uint32_t effectContextId,
                                                          FfxApiEffectMemoryUsage* usage);
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateBackendContext(FfxInterface* table, uint32_t effect, const void* bindlessConfig,
                                                       uint32_t* effectContextId);
FfxErrorCode ffxVkFsr3_3_1_5BridgeGetDeviceCapabilities(FfxInterface* table, FfxDeviceCapabilities* capabilities);
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyBackendContext(FfxInterface* table, uint32_t effectContextId);
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateResource(FfxInterface* table, const FfxCreateResourceDescription* description,
                                                 uint32_t effectContextId, FfxResourceInternal* outResource);
FfxErrorCode ffxVkFsr3_3_1_5BridgeRegisterResource(FfxInterface* table, const FfxApiResource* resource,
                                                   uint32_t effectContextId, FfxResourceInternal* outResource);
FfxApiResource ffxVkFsr3_3_1_5BridgeGetResource(FfxInterface* table, FfxResourceInternal resource);
FfxErrorCode ffxVkFsr3_3_1_5BridgeUnregisterResources(FfxInterface* table, FfxCommandList commandList,
                                                      uint32_t effectContextId);
FfxApiResourceDescription ffxVkFsr3_3_1_5BridgeGetResourceDescription(FfxInterface* table,
                                                                      FfxResourceInternal resource);
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyResource(FfxInterface* table, FfxResourceInternal resource,
                                                  uint32_t effectContextId);
FfxErrorCode ffxVkFsr3_3_1_5BridgeStageConstantBufferData(FfxInterface* table, void* data, uint32_t size,
                                                          FfxConstantBuffer* constantBuffer);
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreatePipeline(FfxInterface* table, const FfxShaderBlob* shaderBlob,
                                                 const FfxPipelineDescription* description, uint32_t effectContextId,
                                                 FfxPipelineState* outPipeline);
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyPipeline(FfxInterface* table, FfxPipelineState* pipeline,
                                                  uint32_t effectContextId);
FfxErrorCode ffxVkFsr3_3_1_5BridgeScheduleGpuJob(FfxInterface* table, const FfxGpuJobDescription* job);
FfxErrorCode ffxVkFsr3_3_1_5BridgeExecuteGpuJobs(FfxInterface* table, FfxCommandList commandList,
                                                 uint32_t effectContextId);

} // extern "C"
