// The FSR 4 v07 back end's context as it lies in the caller's scratch memory, shared by the back
// end's units (the table in ffx_fsr4_v07_vk.cpp, the recording in ffx_fsr4_v07_vk_record.cpp) and
// by nothing else. Plain data on the Vulkan core's fixed-capacity tables: C++ never destroys it,
// `ffxFsr4VkDestroyContext` releases what it holds. One thread at a time, as the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <vulkan/vulkan.h>

#include "ffx_fsr4_v07_vk_internal.h"
#include "ffx_fsr4_v07_vk_profile.h"
#include "ffx_vk_resources.h"
#include "ffx_vk_slot_table.h"
#include "ffx_vk_staging.h"

namespace Fsr4V07::Vk {

struct FrameLifetime {
    uint64_t frameId;
    uint32_t cbOff;
    VkBool32 inUse;
};

/// A resource: the back end's own buffer or image (with its memory and view), or (`external`) a
/// caller's, whose handles it only uses.
struct VkRes {
    ResKind kind;
    FfxVkResources::Buffer buffer;
    FfxVkResources::Image image;
    VkImageView view;
    VkDeviceSize size; // of a buffer
    VkFormat fmt;
    uint32_t w;
    uint32_t h;
    VkImageAspectFlags aspect; // of a caller image's barriers: depth for a depth target
    int external;
    int needsInit;
    uint32_t apiState;
    VkImageLayout layout;
    VkPipelineStageFlags stageMask;
    VkAccessFlags accessMask;
    VkImageLayout restoreLayout;
    VkPipelineStageFlags restoreStageMask;
    VkAccessFlags restoreAccessMask;
    int externalStateKnown;
    int externalTouched;
};

struct VkPipe {
    VkPipeline pipeline;
    VkPipelineLayout layout;
    VkDescriptorSetLayout dsLayout;
    PipeKind kind;
    VkBool32 bindingPresent[kBindingCount];
};

/// The resource an upload's staging buffer is copied to.
struct Upload {
    uint32_t dst;
};

using Resources = FfxVkResources::SlotTable<VkRes, FfxVkResources::Fixed<kMaxResources>>;
using Uploads = FfxVkResources::Staging<FfxVkResources::Fixed<kMaxStaging>, FfxVkResources::NoLock, Upload>;

struct FfxFsr4VkContext {
    VkDevice dev;
    VkPhysicalDevice phys;
    const VkAllocationCallbacks* alloc;
    VkDescriptorPool pool[kFrameSlots];
    VkSampler linearSampler;
    FfxVkResources::Buffer cbRing;
    uint8_t* cbMap;
    FrameLifetime frame[kFrameSlots];
    uint32_t recordingFrame;
    Resources res;
    FfxFsr4VkExternalImageState externalImages[kMaxExternalImages];
    uint32_t externalImageCount;
    VkPipe pipe[kMaxPipes];
    FfxGpuJobDescription jobs[kMaxJobs];
    uint32_t jobCount;
    Uploads staging; // initial data, each copied by the next recording and freed with its frame
    FfxFsr4VkShaderBlob blobs[kFfxFsr4VkShaderSlots];
    void* modelInitializer;
    size_t modelInitializerSize;
    void* prePassWeights;
    size_t prePassWeightsSize;
    VkBool32 fp16Supported;
    VkBool32 int8Supported;
    VkBool32 dotProductSupported;
    VkBool32 computeDerivativesSupported;
    PassProfiler profiler;
};

static_assert(sizeof(FfxFsr4VkContext) <= kFfxFsr4VkScratchMemorySize);

inline bool FlagSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

/// The context behind a table; null for none.
inline FfxFsr4VkContext* Ctx(FfxInterface* iface) {
    return iface != nullptr ? static_cast<FfxFsr4VkContext*>(iface->device) : nullptr;
}

inline FfxVkResources::Device DeviceOf(const FfxFsr4VkContext* c) {
    return {c->dev, c->phys, c->alloc, nullptr};
}

/// The resource at `index`; null when there is none.
inline const VkRes* Entry(FfxFsr4VkContext* c, uint32_t index) {
    return c != nullptr ? c->res.Get(index) : nullptr;
}

inline bool IsBufferEntry(FfxFsr4VkContext* c, uint32_t index) {
    const VkRes* r = Entry(c, index);
    return r != nullptr && r->kind == RES_BUFFER && r->buffer.buffer != VK_NULL_HANDLE;
}

/// Destroys what a resource of the back end's own holds (nothing of a caller's) and empties the
/// record; its slot stays.
void DestroyRes(FfxFsr4VkContext* c, VkRes& r);
/// Destroys every resource and upload; the slots go too.
void DestroyAllResources(FfxFsr4VkContext* c);
/// Destroys the pipelines, leaving their records empty.
void DestroyPipes(FfxFsr4VkContext* c);
/// Resets frame slot `slot`'s descriptor pool; VK_ERROR_DEVICE_LOST into `result` when that fails.
void ResetSlotPool(FfxFsr4VkContext* c, uint32_t slot, VkResult* result);

/// Fills `iface` with the table's callbacks over `c` (ffx_fsr4_v07_vk_table.cpp).
void FillTable(FfxFsr4VkContext* c, const FfxFsr4VkCreateInfo* info, FfxInterface* iface);

/// Records the scheduled jobs into `cmd` for frame slot `slot`: the pending uploads, the images'
/// first transitions, then each job in order; the first job that cannot record ends it.
FfxErrorCode RecordJobs(FfxFsr4VkContext* c, VkCommandBuffer cmd, uint32_t slot);

} // namespace Fsr4V07::Vk
