// The v07 back end's context as it lies in the caller's scratch memory, and its shader reflection.
#pragma once

#include <cstdint>

#include "ffx_fsr4_v07_vk.h"

namespace Fsr4V07::Vk {

inline constexpr uint32_t kFrameSlots = 3;
inline constexpr uint32_t kMaxResources = 192;
inline constexpr uint32_t kMaxExternalImages = 8;
inline constexpr uint32_t kMaxPipes = 32;
inline constexpr uint32_t kMaxJobs = 96;
inline constexpr uint32_t kMaxStaging = 32;
inline constexpr uint32_t kBindingCount = 44;
inline constexpr uint32_t kRegionSize = 524288;
inline constexpr uint32_t kRingSize = kRegionSize * kFrameSlots;
inline constexpr uint32_t kNoFrame = 0xFFFFFFFFu;
inline constexpr uint32_t kQueriesPerSlot = 33;

enum ResKind : uint32_t { RES_NONE = 0, RES_BUFFER = 1, RES_IMAGE = 2 };
enum PipeKind : uint32_t { PIPE_MODEL = 0, PIPE_FULL = 1 };

struct FrameLifetime {
    uint64_t frameId;
    uint32_t cbOff;
    VkBool32 inUse;
};

struct VkRes {
    ResKind kind;
    VkBuffer buf;
    VkDeviceMemory mem;
    VkDeviceSize size;
    VkImage img;
    VkImageView view;
    VkFormat fmt;
    uint32_t w;
    uint32_t h;
    VkImageAspectFlags aspect; // of a caller image's barriers: depth for a depth target
    VkDeviceSize allocationSize;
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

struct ExternalImageState {
    FfxFsr4VkExternalImageState state;
};

struct VkPipe {
    VkPipeline pipeline;
    VkPipelineLayout layout;
    VkDescriptorSetLayout dsLayout;
    PipeKind kind;
    VkBool32 bindingPresent[kBindingCount];
};

struct Job {
    FfxGpuJobDescription desc;
};

struct Staging {
    VkBuffer buf;
    VkDeviceMemory mem;
    uint32_t dstIdx;
    VkDeviceSize size;
    VkDeviceSize allocationSize;
    int submitted;
    uint64_t frameId;
};

struct FfxFsr4VkContext {
    VkDevice dev;
    VkPhysicalDevice phys;
    const VkAllocationCallbacks* alloc;
    VkDescriptorPool pool[kFrameSlots];
    VkSampler linearSampler;
    VkBuffer cbRing;
    VkDeviceMemory cbMem;
    uint8_t* cbMap;
    FrameLifetime frame[kFrameSlots];
    uint32_t recordingFrame;
    VkDeviceSize cbAllocationSize;
    VkRes res[kMaxResources];
    uint32_t resCount;
    ExternalImageState externalImages[kMaxExternalImages];
    uint32_t externalImageCount;
    VkPipe pipe[kMaxPipes];
    Job jobs[kMaxJobs];
    uint32_t jobCount;
    Staging staging[kMaxStaging];
    uint32_t stagingCount;
    FfxFsr4VkShaderBlob blobs[kFfxFsr4VkShaderSlots];
    void* modelInitializer;
    size_t modelInitializerSize;
    void* prePassWeights;
    size_t prePassWeightsSize;
    VkBool32 fp16Supported;
    VkBool32 int8Supported;
    VkBool32 dotProductSupported;
    VkBool32 computeDerivativesSupported;
    VkQueryPool profPool;
    float profPeriodNs;
    uint32_t profCount[kFrameSlots];
    uint32_t profPass[kFrameSlots][32];
    double profMs[32];
    uint32_t profCalls[32];
    uint64_t profFrames;
};

static_assert(sizeof(FfxFsr4VkContext) <= kFfxFsr4VkScratchMemorySize);

/// The descriptor-set layout a shader declares, checked against the binding contract of its slot.
struct ShaderLayout {
    uint32_t count;
    VkDescriptorSetLayoutBinding bindings[kBindingCount]; // in id order
    VkBool32 present[kBindingCount];
};

/// The contract's descriptor type of `binding` for shader `slot`; VK_DESCRIPTOR_TYPE_MAX_ENUM when
/// the binding is not allowed.
VkDescriptorType ContractType(uint32_t slot, uint32_t binding);

/// Walks the module and fills `layout` (may be null); VK_ERROR_INVALID_SHADER_NV for a malformed
/// module or a binding outside the contract, VK_ERROR_OUT_OF_HOST_MEMORY.
VkResult reflectShaderLayout(const FfxFsr4VkShaderBlob* blob, uint32_t slot, ShaderLayout* layout);

} // namespace Fsr4V07::Vk
