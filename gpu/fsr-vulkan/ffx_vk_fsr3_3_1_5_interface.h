// The back-end interface through which the FidelityFX effects reach a GPU: the table of functions
// an effect calls (`FfxInterface`) and the records those functions take. Declared here from what
// the FSR 3.1.5 bridge reads and writes of them; members the bridge never touches are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

extern "C" {

// Failure codes are unsigned bit patterns cast to a signed type, so they come out negative while
// success is 0: 0x80000000 becomes -2147483648. Test for success by comparing with FFX_OK.
typedef int32_t FfxErrorCode;
inline constexpr FfxErrorCode FFX_OK = 0;
inline constexpr FfxErrorCode FFX_ERROR_INVALID_POINTER = static_cast<FfxErrorCode>(0x80000000u);
inline constexpr FfxErrorCode FFX_ERROR_OUT_OF_MEMORY = static_cast<FfxErrorCode>(0x80000007u);
inline constexpr FfxErrorCode FFX_ERROR_INCOMPLETE_INTERFACE = static_cast<FfxErrorCode>(0x80000008u);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_ARGUMENT = static_cast<FfxErrorCode>(0x8000000Au);
inline constexpr FfxErrorCode FFX_ERROR_BACKEND_API_ERROR = static_cast<FfxErrorCode>(0x8000000Du);

// The field type is a plain 32-bit integer and the constants sit in an unnamed enum, so records
// keep a fixed width and the constants assign without a cast. The numbers run without gaps from 0
// to 39 and cross the function table as they are, so both sides must agree on them; a new format
// inserted in the middle would shift those after it.
typedef uint32_t FfxApiSurfaceFormat;
enum : uint32_t {
    FFX_API_SURFACE_FORMAT_UNKNOWN = 0,
    FFX_API_SURFACE_FORMAT_R32G32B32A32_TYPELESS = 1,
    FFX_API_SURFACE_FORMAT_R32G32B32A32_UINT = 2,
    FFX_API_SURFACE_FORMAT_R32G32B32A32_FLOAT = 3,
    FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT = 4,
    FFX_API_SURFACE_FORMAT_R32G32B32_FLOAT = 5,
    FFX_API_SURFACE_FORMAT_R32G32_FLOAT = 6,
    FFX_API_SURFACE_FORMAT_R8_UINT = 7,
    FFX_API_SURFACE_FORMAT_R32_UINT = 8,
    FFX_API_SURFACE_FORMAT_R8G8B8A8_TYPELESS = 9,
    FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM = 10,
    FFX_API_SURFACE_FORMAT_R8G8B8A8_SNORM = 11,
    FFX_API_SURFACE_FORMAT_R8G8B8A8_SRGB = 12,
    FFX_API_SURFACE_FORMAT_B8G8R8A8_TYPELESS = 13,
    FFX_API_SURFACE_FORMAT_B8G8R8A8_UNORM = 14,
    FFX_API_SURFACE_FORMAT_B8G8R8A8_SRGB = 15,
    FFX_API_SURFACE_FORMAT_R11G11B10_FLOAT = 16,
    FFX_API_SURFACE_FORMAT_R10G10B10A2_UNORM = 17,
    FFX_API_SURFACE_FORMAT_R16G16_FLOAT = 18,
    FFX_API_SURFACE_FORMAT_R16G16_UINT = 19,
    FFX_API_SURFACE_FORMAT_R16G16_SINT = 20,
    FFX_API_SURFACE_FORMAT_R16_FLOAT = 21,
    FFX_API_SURFACE_FORMAT_R16_UINT = 22,
    FFX_API_SURFACE_FORMAT_R16_UNORM = 23,
    FFX_API_SURFACE_FORMAT_R16_SNORM = 24,
    FFX_API_SURFACE_FORMAT_R8_UNORM = 25,
    FFX_API_SURFACE_FORMAT_R8G8_UNORM = 26,
    FFX_API_SURFACE_FORMAT_R8G8_UINT = 27,
    FFX_API_SURFACE_FORMAT_R32_FLOAT = 28,
    FFX_API_SURFACE_FORMAT_R9G9B9E5_SHAREDEXP = 29,
    FFX_API_SURFACE_FORMAT_R16G16B16A16_TYPELESS = 30,
    FFX_API_SURFACE_FORMAT_R32G32_TYPELESS = 31,
    FFX_API_SURFACE_FORMAT_R10G10B10A2_TYPELESS = 32,
    FFX_API_SURFACE_FORMAT_R16G16_TYPELESS = 33,
    FFX_API_SURFACE_FORMAT_R16_TYPELESS = 34,
    FFX_API_SURFACE_FORMAT_R8_TYPELESS = 35,
    FFX_API_SURFACE_FORMAT_R8G8_TYPELESS = 36,
    FFX_API_SURFACE_FORMAT_R32_TYPELESS = 37,
    FFX_API_SURFACE_FORMAT_R32G32_UINT = 38,
    FFX_API_SURFACE_FORMAT_R8_SNORM = 39,
};

// States are single bits, so one value can name several uses at once.
typedef uint32_t FfxApiResourceState;
enum : uint32_t {
    FFX_API_RESOURCE_STATE_COMMON = 1u << 0,
    FFX_API_RESOURCE_STATE_UNORDERED_ACCESS = 1u << 1,
    FFX_API_RESOURCE_STATE_COMPUTE_READ = 1u << 2,
    FFX_API_RESOURCE_STATE_PIXEL_READ = 1u << 3,
    FFX_API_RESOURCE_STATE_COPY_SRC = 1u << 4,
    FFX_API_RESOURCE_STATE_COPY_DEST = 1u << 5,
    // Two bits together: 16 | 4 = 20. Code that looks for one of the two reads has to mask the
    // value, since a comparison with COPY_SRC or COMPUTE_READ alone does not match 20.
    FFX_API_RESOURCE_STATE_GENERIC_READ = FFX_API_RESOURCE_STATE_COPY_SRC | FFX_API_RESOURCE_STATE_COMPUTE_READ,
};

// The type decides which names of the unions in FfxApiResourceDescription apply. Buffer is 0, so a
// zero-filled description describes a buffer.
typedef uint32_t FfxApiResourceType;
enum : uint32_t {
    FFX_API_RESOURCE_TYPE_BUFFER = 0,
    FFX_API_RESOURCE_TYPE_TEXTURE1D = 1,
    FFX_API_RESOURCE_TYPE_TEXTURE2D = 2,
    FFX_API_RESOURCE_TYPE_TEXTURE_CUBE = 3,
    FFX_API_RESOURCE_TYPE_TEXTURE3D = 4,
};

// READ_ONLY is the absence of bits, so it can only be tested by comparing with 0, not by masking.
// A target that is also written by shaders carries 1 | 2 = 3.
typedef uint32_t FfxApiResourceUsage;
enum : uint32_t {
    FFX_API_RESOURCE_USAGE_READ_ONLY = 0,
    FFX_API_RESOURCE_USAGE_RENDERTARGET = 1u << 0,
    FFX_API_RESOURCE_USAGE_UAV = 1u << 1,
};

typedef uint32_t FfxHeapType;
enum : uint32_t {
    FFX_HEAP_TYPE_DEFAULT = 0,
    FFX_HEAP_TYPE_UPLOAD = 1,
    FFX_HEAP_TYPE_READBACK = 2,
};

// Tells which member of the union in FfxResourceInitData was filled in. Zero is the invalid value,
// so a zero-filled record differs from one that asks for uninitialized memory.
typedef uint32_t FfxResourceInitDataType;
enum : uint32_t {
    FFX_RESOURCE_INIT_DATA_TYPE_INVALID = 0,
    FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED = 1,
    FFX_RESOURCE_INIT_DATA_TYPE_BUFFER = 2,
    FFX_RESOURCE_INIT_DATA_TYPE_VALUE = 3,
};

// Selects the union member of FfxGpuJobDescription that holds the job's parameters.
typedef uint32_t FfxGpuJobType;
enum : uint32_t {
    FFX_GPU_JOB_CLEAR_FLOAT = 0,
    FFX_GPU_JOB_COPY = 1,
    FFX_GPU_JOB_COMPUTE = 2,
    FFX_GPU_JOB_BARRIER = 3,
    FFX_GPU_JOB_DISCARD = 4,
};

typedef uint32_t FfxBarrierType;
enum : uint32_t {
    FFX_BARRIER_TYPE_TRANSITION = 0,
    FFX_BARRIER_TYPE_UAV = 1,
    FFX_BARRIER_TYPE_ALIAS = 2,
};

// Values rise with the model, so support can be tested with a comparison: a maximum of 3 (6.2)
// satisfies a need for 1 (6.0).
typedef uint32_t FfxShaderModel;
enum : uint32_t {
    FFX_SHADER_MODEL_5_1 = 0,
    FFX_SHADER_MODEL_6_0 = 1,
    FFX_SHADER_MODEL_6_1 = 2,
    FFX_SHADER_MODEL_6_2 = 3,
};

/// Buffers read `size`, `stride` and `alignment`; images `width`, `height` and `depth` (layers).
struct FfxApiResourceDescription {
    FfxApiResourceType type;
    FfxApiSurfaceFormat format;
    // Both names share the same four bytes, so only the one that fits `type` has a meaning: a
    // 1920-wide image read as a buffer would seem to have a size of 1920. Writing one name
    // overwrites the other.
    union {
        uint32_t width;
        uint32_t size;
    };
    union {
        uint32_t height;
        uint32_t stride;
    };
    union {
        uint32_t depth;
        uint32_t alignment;
    };
    uint32_t mipCount;
    uint32_t flags;
    FfxApiResourceUsage usage;
};

// A resource as seen from outside the back end. The pointer is untyped and says nothing about size
// or format, so the description and the current state have to travel with it.
struct FfxApiResource {
    void* resource;
    FfxApiResourceDescription description;
    FfxApiResourceState state;
};

// The back end's handle for a resource, passed by value. Wrapping the index in a struct keeps it
// from being mixed up with ordinary integers. Because 0 means no resource, zero-filled job records
// refer to nothing, and the first usable index is 1.
struct FfxResourceInternal {
    int32_t internalIndex; // 0 and below: no resource
};

struct FfxResourceHeapInfo {
    FfxHeapType heapType;
    void* heap; // a placement heap; the bridge places nothing
};

struct FfxResourceInitData {
    FfxResourceInitDataType type;
    size_t size;
    // Read this only after checking `type`: a record filled through `value` has one meaningful
    // byte here, and taking it for `buffer` would yield a bad pointer.
    union {
        const void* buffer;
        unsigned char value;
    };
};

struct FfxCreateResourceDescription {
    FfxResourceHeapInfo heapInfo;
    FfxApiResourceDescription resourceDescription;
    FfxApiResourceState initialState;
    const wchar_t* name;
    uint32_t id;
    FfxResourceInitData initData;
};

// Describes one binding of a pipeline. The name holds 63 characters and a terminator; with the
// 4-byte wchar_t of Linux it takes 256 bytes, which makes the record 12 + 256 = 268 bytes.
struct FfxResourceBinding {
    uint32_t slotIndex;
    uint32_t arrayIndex;
    uint32_t resourceIdentifier;
    wchar_t name[64];
};

// Sizes the binding tables of FfxPipelineState and the resource arrays of FfxComputeJobDescription
// alike. Changing it changes the layout of both records, so the effects and the back end must be
// built with the same value.
inline constexpr uint32_t FFX_MAX_RESOURCE_BINDINGS = 64;
inline constexpr uint32_t FFX_MAX_CONSTANT_BUFFER_BINDINGS = 3;

// What pipeline creation hands back to the effect. Its tables are embedded rather than pointed to:
// 4 * 64 + 3 = 259 bindings of 268 bytes bring it to nearly 70 KB on 64-bit Linux, so pass it by
// pointer and think twice before placing several on a stack.
struct FfxPipelineState {
    void* rootSignature;
    void* commandSignature;
    void* pipeline;
    // A count gives the number of leading entries in use in the table of the same kind, so the
    // texture and buffer counts must stay within 64 and constCount within 3. The four static
    // counts have no table in this record.
    uint32_t uavTextureCount;
    uint32_t srvTextureCount;
    uint32_t srvBufferCount;
    uint32_t uavBufferCount;
    uint32_t constCount;
    uint32_t staticTextureSrvCount;
    uint32_t staticBufferSrvCount;
    uint32_t staticTextureUavCount;
    uint32_t staticBufferUavCount;
    FfxResourceBinding uavTextureBindings[FFX_MAX_RESOURCE_BINDINGS];
    FfxResourceBinding srvTextureBindings[FFX_MAX_RESOURCE_BINDINGS];
    FfxResourceBinding srvBufferBindings[FFX_MAX_RESOURCE_BINDINGS];
    FfxResourceBinding uavBufferBindings[FFX_MAX_RESOURCE_BINDINGS];
    FfxResourceBinding constantBufferBindings[FFX_MAX_CONSTANT_BUFFER_BINDINGS];
    wchar_t name[64];
};

/// `data` and `size` (bytes) carry the module. The binding tables describe modules that bring no
/// reflection data of their own; they stay empty for SPIR-V, which the bridge reflects itself.
struct FfxShaderBlob {
    // A borrowed pointer: the record does not own the module, so the words must outlive its use.
    // SPIR-V consists of 32-bit words while `size` counts bytes, so a module of 1,000 words has a
    // size of 4,000.
    const uint8_t* data;
    uint32_t size;
    uint32_t cbvCount;
    uint32_t srvTextureCount;
    uint32_t uavTextureCount;
    uint32_t srvBufferCount;
    uint32_t uavBufferCount;
    uint32_t samplerCount;
    // The bridge's pipeline build takes the entry point's name from the module by reflection, not
    // from this field.
    const char* entryName;
};

struct FfxPipelineDescription {
    uint32_t stage;
    const wchar_t* name;
};

/// `data` carries what `fpStageConstantBufferDataFunc` handed out, back to a compute job.
struct FfxConstantBuffer {
    // Counted in 4-byte entries, not in bytes: 64 bytes of constants are 16 entries.
    uint32_t num32BitEntries;
    void* data;
};

struct FfxTextureSRV {
    FfxResourceInternal resource;
};
// Shader writes to a storage image address one mip level, so the level is part of the binding
// here, while the read-only view above names only the resource.
struct FfxTextureUAV {
    FfxResourceInternal resource;
    uint32_t mip;
};
struct FfxBufferSRV {
    uint32_t offset;
    uint32_t size;
    uint32_t stride;
    FfxResourceInternal resource;
};
struct FfxBufferUAV {
    uint32_t offset;
    uint32_t size;
    uint32_t stride;
    FfxResourceInternal resource;
};

struct FfxClearFloatJobDescription {
    float color[4];
    FfxResourceInternal target;
};

// One size serves both sides, each with its own offset: with srcOffset 256, dstOffset 0 and size
// 64, the range 256 to 319 lands at 0 to 63.
struct FfxCopyJobDescription {
    FfxResourceInternal src;
    uint32_t srcOffset;
    FfxResourceInternal dst;
    uint32_t dstOffset;
    uint32_t size;
};

/// The k-th binding of a class in the pipeline's reflected order takes entry k of that class.
struct FfxComputeJobDescription {
    // The job points at the pipeline state rather than copying it, so that state must stay alive
    // and in place for as long as the record is used.
    const FfxPipelineState* pipeline;
    uint32_t dimensions[3];
    FfxResourceInternal cmdArgument;
    uint32_t cmdArgumentOffset;
    // Entries are dense and are not indexed by binding number. If a pipeline's sampled images have
    // bindings 0, 2 and 5, they take entries 0, 1 and 2 here, whatever other classes lie between
    // them.
    FfxTextureSRV srvTextures[FFX_MAX_RESOURCE_BINDINGS];
    FfxTextureUAV uavTextures[FFX_MAX_RESOURCE_BINDINGS];
    FfxBufferSRV srvBuffers[FFX_MAX_RESOURCE_BINDINGS];
    FfxBufferUAV uavBuffers[FFX_MAX_RESOURCE_BINDINGS];
    FfxConstantBuffer cbs[FFX_MAX_CONSTANT_BUFFER_BINDINGS];
};

struct FfxBarrierDescription {
    FfxBarrierType barrierType;
    FfxResourceInternal resource;
    FfxApiResourceState currentState;
    FfxApiResourceState newState;
    uint32_t subResourceID;
};

struct FfxDiscardJobDescription {
    FfxResourceInternal target;
};

// A tagged union: read only the member that `jobType` names. The compute member sets the size, so
// on 64-bit Linux even a barrier job takes 3,160 bytes, of which the label is 256.
struct FfxGpuJobDescription {
    FfxGpuJobType jobType;
    wchar_t jobLabel[64];
    union {
        FfxClearFloatJobDescription clearJobDescriptor;
        FfxCopyJobDescription copyJobDescriptor;
        FfxComputeJobDescription computeJobDescriptor;
        FfxBarrierDescription barrierDescriptor;
        FfxDiscardJobDescription discardJobDescriptor;
    };
};

struct FfxDeviceCapabilities {
    FfxShaderModel maximumSupportedShaderModel;
    uint32_t waveLaneCountMin;
    uint32_t waveLaneCountMax;
    bool fp16Supported;
    bool raytracingSupported;
    bool deviceCoherentMemorySupported;
    bool dedicatedAllocationSupported;
    bool bufferMarkerSupported;
    bool extendedSynchronizationSupported;
    bool shaderStorageBufferArrayNonUniformIndexing;
};

struct FfxApiEffectMemoryUsage {
    uint64_t totalUsageInBytes;
    uint64_t aliasableUsageInBytes;
};

// Untyped, so that the table names no graphics API type; caller and back end must agree on what it
// points to.
typedef void* FfxCommandList;
// Declared ahead because the function types below take a pointer to the table, while the table
// itself is made of those function types.
struct FfxInterface;

// The first parameter is the table itself, here and in the types below except the unused one. That
// is how an implementation reaches `device` and the scratch buffer without global state.
typedef uint32_t (*FfxGetSDKVersionFunc)(FfxInterface* backendInterface);
typedef FfxErrorCode (*FfxGetEffectGpuMemoryUsageFunc)(FfxInterface* backendInterface, uint32_t effectContextId,
                                                       FfxApiEffectMemoryUsage* usage);
// The id written to `effectContextId` is what later calls pass back to say which effect they act
// for.
typedef FfxErrorCode (*FfxCreateBackendContextFunc)(FfxInterface* backendInterface, uint32_t effect,
                                                    const void* bindlessConfig, uint32_t* effectContextId);
typedef FfxErrorCode (*FfxGetDeviceCapabilitiesFunc)(FfxInterface* backendInterface,
                                                     FfxDeviceCapabilities* capabilities);
typedef FfxErrorCode (*FfxDestroyBackendContextFunc)(FfxInterface* backendInterface, uint32_t effectContextId);
typedef FfxErrorCode (*FfxCreateResourceFunc)(FfxInterface* backendInterface,
                                              const FfxCreateResourceDescription* description,
                                              uint32_t effectContextId, FfxResourceInternal* outResource);
typedef FfxErrorCode (*FfxRegisterResourceFunc)(FfxInterface* backendInterface, const FfxApiResource* resource,
                                                uint32_t effectContextId, FfxResourceInternal* outResource);
typedef FfxApiResource (*FfxGetResourceFunc)(FfxInterface* backendInterface, FfxResourceInternal resource);
// Works on a whole effect context rather than on one resource, and receives a command list, which
// destroying a resource does not.
typedef FfxErrorCode (*FfxUnregisterResourcesFunc)(FfxInterface* backendInterface, FfxCommandList commandList,
                                                   uint32_t effectContextId);
// The description comes back by value with no error code, so a caller cannot tell a failure from
// the return type.
typedef FfxApiResourceDescription (*FfxGetResourceDescriptionFunc)(FfxInterface* backendInterface,
                                                                  FfxResourceInternal resource);
typedef FfxErrorCode (*FfxDestroyResourceFunc)(FfxInterface* backendInterface, FfxResourceInternal resource,
                                               uint32_t effectContextId);
typedef FfxErrorCode (*FfxStageConstantBufferDataFunc)(FfxInterface* backendInterface, void* data, uint32_t size,
                                                       FfxConstantBuffer* constantBuffer);
typedef FfxErrorCode (*FfxCreatePipelineFunc)(FfxInterface* backendInterface, const FfxShaderBlob* shaderBlob,
                                              const FfxPipelineDescription* description, uint32_t effectContextId,
                                              FfxPipelineState* outPipeline);
typedef FfxErrorCode (*FfxDestroyPipelineFunc)(FfxInterface* backendInterface, FfxPipelineState* pipeline,
                                               uint32_t effectContextId);
// Scheduling receives no command list; fpExecuteGpuJobs does. Jobs are therefore described first
// and can be recorded only when they are executed.
typedef FfxErrorCode (*FfxScheduleGpuJobFunc)(FfxInterface* backendInterface, const FfxGpuJobDescription* job);
typedef FfxErrorCode (*FfxExecuteGpuJobsFunc)(FfxInterface* backendInterface, FfxCommandList commandList,
                                              uint32_t effectContextId);
/// A slot the bridge leaves empty.
typedef void (*FfxUnusedFunc)();

/// The function table an effect calls, in slot order; `device` carries the back end's own object.
struct FfxInterface {
    // The order of the slots is the binary contract: an effect compiled elsewhere finds a function
    // by its offset, so members must not be moved, removed or inserted.
    FfxGetSDKVersionFunc fpGetSDKVersion;
    FfxGetEffectGpuMemoryUsageFunc fpGetEffectGpuMemoryUsage;
    FfxCreateBackendContextFunc fpCreateBackendContext;
    FfxGetDeviceCapabilitiesFunc fpGetDeviceCapabilities;
    FfxDestroyBackendContextFunc fpDestroyBackendContext;
    FfxCreateResourceFunc fpCreateResource;
    FfxRegisterResourceFunc fpRegisterResource;
    FfxGetResourceFunc fpGetResource;
    FfxUnregisterResourcesFunc fpUnregisterResources;
    // Kept for its place alone. With 8-byte pointers fpGetResourceDescription sits at offset 80;
    // without this slot it would slide to 72 and effects would call the wrong function.
    FfxUnusedFunc fpRegisterStaticResource;
    FfxGetResourceDescriptionFunc fpGetResourceDescription;
    FfxDestroyResourceFunc fpDestroyResource;
    FfxUnusedFunc fpMapResource;
    FfxUnusedFunc fpUnmapResource;
    FfxStageConstantBufferDataFunc fpStageConstantBufferDataFunc;
    FfxCreatePipelineFunc fpCreatePipeline;
    FfxDestroyPipelineFunc fpDestroyPipeline;
    FfxScheduleGpuJobFunc fpScheduleGpuJob;
    FfxExecuteGpuJobsFunc fpExecuteGpuJobs;
    FfxUnusedFunc fpSwapChainConfigureFrameGeneration;
    FfxUnusedFunc fpGetSwapchainABI;
    FfxUnusedFunc fpCreateHeap;
    FfxUnusedFunc fpDestroyHeap;
    FfxUnusedFunc fpQueryNextGpuJobDesc;
    void* scratchBuffer;
    size_t scratchBufferSize;
    void* device;
};

} // extern "C"
