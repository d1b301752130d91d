// The function table and records through which the FSR 4 v07 provider reaches its Vulkan back end.
// They follow the FidelityFX shape but are not the FSR 3.1.5 bridge's records (other fields, flat
// resource descriptions, unsigned resource indices), so they live in a namespace of their own; the
// error codes and surface formats are the FidelityFX ones the bridge also uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "ffx_vk_fsr3_3_1_5_interface.h"

namespace Fsr4V07 {

// These codes have the top bit set, so the cast spells out the conversion to FfxErrorCode.
inline constexpr FfxErrorCode FFX_ERROR_INVALID_SIZE = static_cast<FfxErrorCode>(0x80000002u);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_ENUM = static_cast<FfxErrorCode>(0x80000009u);
inline constexpr FfxErrorCode FFX_ERROR_OUT_OF_RANGE = static_cast<FfxErrorCode>(0x8000000Bu);

inline constexpr uint32_t FFX_EFFECT_FSR4UPSCALER = 22;
// Index 0 does not mean "none", so a zero-filled record is not an empty one; BeginCompute writes
// this value into every resource slot after clearing a job.
inline constexpr uint32_t kNoResource = 0xFFFFFFFFu;
// Sizes both the binding arrays of a pipeline and the resource arrays of a compute job, so entry i
// of one has a partner at i in the other. Keep the two sides on the same constant.
inline constexpr uint32_t kMaxResourceBindings = 64;
inline constexpr uint32_t kMaxConstantBuffers = 3;

// Tells which union member of FfxGpuJobDescription is live. Clear is 0, so a zeroed job reads as a
// clear until its type is set.
enum : uint32_t {
    FFX_GPU_JOB_CLEAR_FLOAT = 0,
    FFX_GPU_JOB_COPY = 1,
    FFX_GPU_JOB_COMPUTE = 2,
};

enum : uint32_t {
    FFX_RESOURCE_TYPE_BUFFER = 0,
    FFX_RESOURCE_TYPE_TEXTURE1D = 1,
    FFX_RESOURCE_TYPE_TEXTURE2D = 2,
};

// `usage` bits of a description.
inline constexpr uint32_t FFX_API_RESOURCE_USAGE_DEPTHTARGET = 1u << 2;

struct FfxApiResourceDescription {
    uint32_t type;
    uint32_t format;
    uint32_t width; // bytes for a buffer
    uint32_t height;
    uint32_t depth;
    uint32_t mipCount;
    uint32_t flags;
    uint32_t usage;
};

/// A caller resource; the Vulkan back end takes an image view (or a buffer) as `resource`.
struct FfxApiResource {
    void* resource;
    FfxApiResourceDescription description;
    uint32_t state;
};

// The index has a struct of its own, so a plain integer such as a context id cannot be passed by
// mistake where a resource is expected.
struct FfxResourceInternal {
    uint32_t internalIndex; // kNoResource: none
};

// The provider fills in type, format, size and initial data and leaves the rest at zero, so a back
// end has to accept a depth and mipCount of 0.
struct FfxCreateResourceDescription {
    uint32_t type;
    uint32_t format;
    uint32_t width; // bytes for a buffer
    uint32_t height;
    uint32_t depth;
    uint32_t mipCount;
    uint32_t flags;
    uint32_t usage;
    uint32_t state;
    const void* initData;
    size_t initDataSize;
    wchar_t name[64];
};

struct FfxResourceBinding {
    uint32_t slotIndex; // the shader binding the job's entry goes to
    uint32_t arrayIndex;
    uint32_t resourceIdentifier;
};

// Held by value inside each compute job, which makes a job record more than 6 KB; that is a reason
// to reuse one record rather than keep many on the stack.
struct FfxPipelineState {
    // The provider writes its own pass numbers here instead of calling fpCreatePipeline: 1 selects
    // shader slot 0 and 16 selects slot 15.
    uintptr_t pipeline; // shader slot + 1; 0 none
    // The counts bound how far the job's arrays are used, not how many entries are filled. The
    // provider's first pass sets srvTextureCount to 7 and leaves entry 5 at kNoResource.
    uint32_t uavTextureCount;
    uint32_t srvTextureCount;
    uint32_t srvBufferCount;
    uint32_t uavBufferCount;
    uint32_t staticTextureSrvCount;
    uint32_t staticBufferSrvCount;
    uint32_t staticTextureUavCount;
    uint32_t staticBufferUavCount;
    uint32_t constCount;
    FfxResourceBinding uavTextureBindings[kMaxResourceBindings];
    FfxResourceBinding srvTextureBindings[kMaxResourceBindings];
    FfxResourceBinding srvBufferBindings[kMaxResourceBindings];
    FfxResourceBinding uavBufferBindings[kMaxResourceBindings];
    FfxResourceBinding constantBufferBindings[kMaxConstantBuffers];
};

/// Staged constants: `handle` is the byte offset in the back end's constant ring, `width` the size.
struct FfxConstantBuffer {
    uint64_t handle;
    uint32_t width;
};

struct FfxTextureSRV {
    FfxResourceInternal resource;
    uint32_t allMips;
    uint32_t mipIndex;
};
// Has no allMips, unlike the SRV, because a storage view writes to a single mip level.
struct FfxTextureUAV {
    FfxResourceInternal resource;
    uint32_t mipIndex;
};
// The provider sets just the resource and leaves offset, size and stride at zero, for this record
// and for FfxBufferUAV.
struct FfxBufferSRV {
    FfxResourceInternal resource;
    uint32_t offset;
    uint32_t size;
    uint32_t stride;
};
struct FfxBufferUAV {
    FfxResourceInternal resource;
    uint32_t offset;
    uint32_t size;
    uint32_t stride;
};

struct FfxClearFloatJobDescription {
    float color[4];
    FfxResourceInternal target;
};

struct FfxCopyJobDescription {
    FfxResourceInternal src;
    uint32_t srcOffset;
    FfxResourceInternal dst;
    uint32_t dstOffset;
    uint32_t size;
};

struct FfxComputeJobDescription {
    FfxPipelineState pipeline;
    uint32_t dimensions[3];
    FfxTextureSRV srvTextures[kMaxResourceBindings];
    FfxBufferSRV srvBuffers[kMaxResourceBindings];
    FfxTextureUAV uavTextures[kMaxResourceBindings];
    FfxBufferUAV uavBuffers[kMaxResourceBindings];
    FfxConstantBuffer cbs[kMaxConstantBuffers];
    uint32_t flags;
};

// jobType has to match the union member that was filled in, since nothing else records which one
// it is.
struct FfxGpuJobDescription {
    uint32_t jobType;
    wchar_t jobLabel[64];
    // The members share storage, so a record reused for another kind of job must be cleared first
    // or old bytes show through as bindings.
    union {
        FfxClearFloatJobDescription clearJobDescriptor;
        FfxCopyJobDescription copyJobDescriptor;
        FfxComputeJobDescription computeJobDescriptor;
    };
};

struct FfxPipelineDescription {
    const wchar_t* name; // "PRE", "POST", "RCAS", "SPD" or a pass number at its end pick the shader
    uint32_t passIndex;
};

/// Descriptor counts a bindless effect asks for; the v07 back end binds per job and ignores them.
struct FfxEffectBindlessConfig {
    uint32_t maxTextureSrvs;
    uint32_t maxBufferSrvs;
    uint32_t maxTextureUavs;
    uint32_t maxBufferUavs;
};

struct FfxDeviceCapabilities {
    uint32_t minimumSupportedShaderModel;
    uint32_t maximumSupportedShaderModel;
    bool fp16Supported;
    bool int8Supported;
};

struct FfxEffectMemoryUsage {
    uint64_t totalUsageInBytes;
    uint64_t aliasableUsageInBytes;
};

typedef void* FfxCommandList;
// Declared ahead because the function types below take a pointer to it and the table itself is
// built from those types.
struct FfxInterface;

typedef uint32_t (*FfxGetSDKVersionFunc)(FfxInterface* iface);
typedef FfxErrorCode (*FfxGetEffectGpuMemoryUsageFunc)(FfxInterface* iface, uint32_t effectContextId,
                                                       FfxEffectMemoryUsage* usage);
// The id written to effectContextId is what the provider passes to later calls for creating,
// registering, executing and destroying.
typedef FfxErrorCode (*FfxCreateBackendContextFunc)(FfxInterface* iface, uint32_t effect,
                                                    const FfxEffectBindlessConfig* bindless, uint32_t* effectContextId);
typedef FfxErrorCode (*FfxGetDeviceCapabilitiesFunc)(FfxInterface* iface, FfxDeviceCapabilities* capabilities);
typedef FfxErrorCode (*FfxDestroyBackendContextFunc)(FfxInterface* iface, uint32_t effectContextId);
typedef FfxErrorCode (*FfxCreateResourceFunc)(FfxInterface* iface, const FfxCreateResourceDescription* description,
                                              uint32_t effectContextId, FfxResourceInternal* outResource);
// For images the caller owns: the provider registers them at the start of a dispatch and gives
// them back through fpUnregisterResources in the same dispatch, while created resources last
// across frames.
typedef FfxErrorCode (*FfxRegisterResourceFunc)(FfxInterface* iface, const FfxApiResource* resource,
                                                uint32_t effectContextId, FfxResourceInternal* outResource);
// Returns a record and no error code, so a caller has to test its `resource` for null, as
// ffxFsr4GetDebugResource does.
typedef FfxApiResource (*FfxGetResourceFunc)(FfxInterface* iface, FfxResourceInternal resource);
typedef FfxErrorCode (*FfxUnregisterResourcesFunc)(FfxInterface* iface, FfxCommandList commandList,
                                                   uint32_t effectContextId);
typedef FfxErrorCode (*FfxRegisterStaticResourceFunc)(FfxInterface* iface, const void* description,
                                                      uint32_t effectContextId);
typedef FfxApiResourceDescription (*FfxGetResourceDescriptionFunc)(FfxInterface* iface, FfxResourceInternal resource);
typedef FfxErrorCode (*FfxDestroyResourceFunc)(FfxInterface* iface, FfxResourceInternal resource,
                                               uint32_t effectContextId);
typedef FfxErrorCode (*FfxMapResourceFunc)(FfxInterface* iface, FfxResourceInternal resource, void** data);
typedef FfxErrorCode (*FfxUnmapResourceFunc)(FfxInterface* iface, FfxResourceInternal resource);
// `data` is not const, so the provider has to cast constness away to stage the model's weights.
typedef FfxErrorCode (*FfxStageConstantBufferDataFunc)(FfxInterface* iface, void* data, uint32_t size,
                                                       FfxConstantBuffer* constantBuffer);
typedef FfxErrorCode (*FfxCreatePipelineFunc)(FfxInterface* iface, uint32_t effect, uint32_t pass,
                                              uint32_t permutationOptions, const FfxPipelineDescription* description,
                                              uint32_t effectContextId, FfxPipelineState* outPipeline);
typedef FfxErrorCode (*FfxDestroyPipelineFunc)(FfxInterface* iface, FfxPipelineState* pipeline,
                                               uint32_t effectContextId);
// Takes no context id and no command list; the jobs are tied to both when fpExecuteGpuJobs is
// called. The provider reuses its job record right after this returns, so an implementation must
// copy it.
typedef FfxErrorCode (*FfxScheduleGpuJobFunc)(FfxInterface* iface, const FfxGpuJobDescription* job);
typedef FfxErrorCode (*FfxExecuteGpuJobsFunc)(FfxInterface* iface, FfxCommandList commandList,
                                              uint32_t effectContextId);
// The one entry without an interface argument, so an implementation cannot reach `device` through
// it.
typedef FfxErrorCode (*FfxSwapChainConfigureFrameGenerationFunc)(const void* config);
typedef void (*FfxRegisterConstantBufferAllocatorFunc)(FfxInterface* iface, void* allocator);

/// The table the provider calls, in slot order; `device` is the back end's context.
struct FfxInterface {
    // Callers find a function by its position, so inserting or moving a slot breaks a back end
    // that was built against the old order. The provider copies the whole table by value into each
    // context.
    FfxGetSDKVersionFunc fpGetSDKVersion;
    FfxGetEffectGpuMemoryUsageFunc fpGetEffectGpuMemoryUsage;
    FfxCreateBackendContextFunc fpCreateBackendContext;
    FfxGetDeviceCapabilitiesFunc fpGetDeviceCapabilities;
    FfxDestroyBackendContextFunc fpDestroyBackendContext;
    FfxCreateResourceFunc fpCreateResource;
    FfxRegisterResourceFunc fpRegisterResource;
    FfxGetResourceFunc fpGetResource;
    FfxUnregisterResourcesFunc fpUnregisterResources;
    FfxRegisterStaticResourceFunc fpRegisterStaticResource;
    FfxGetResourceDescriptionFunc fpGetResourceDescription;
    FfxDestroyResourceFunc fpDestroyResource;
    FfxMapResourceFunc fpMapResource;
    FfxUnmapResourceFunc fpUnmapResource;
    FfxStageConstantBufferDataFunc fpStageConstantBufferDataFunc;
    FfxCreatePipelineFunc fpCreatePipeline;
    FfxDestroyPipelineFunc fpDestroyPipeline;
    FfxScheduleGpuJobFunc fpScheduleGpuJob;
    FfxExecuteGpuJobsFunc fpExecuteGpuJobs;
    FfxSwapChainConfigureFrameGenerationFunc fpSwapChainConfigureFrameGeneration;
    FfxRegisterConstantBufferAllocatorFunc fpRegisterConstantBufferAllocator;
    void* scratchBuffer;
    size_t scratchBufferSize;
    void* device;
};

} // namespace Fsr4V07
