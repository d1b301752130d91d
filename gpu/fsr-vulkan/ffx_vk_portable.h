// The portable FSR 3.1 interface: plain functions over plain records through which the temporal
// upscaler checks a device, creates an upscale context and records one upscale per frame into its
// own command buffer. Every record begins with `structSize`, which the caller sets to the record's
// size; functions refuse a smaller size. No function stops the process; each returns a result code.
//
// The upscale itself is the project's own temporal reconstruction (compute passes recorded into the
// caller's command buffer); the context owns the images it keeps between frames.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

extern "C" {

typedef int32_t FfxVkPortableResult;
enum : int32_t {
    FFX_VK_PORTABLE_OK = 0,
    FFX_VK_PORTABLE_ERROR_INVALID_POINTER = -1,
    FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE = -2,
    FFX_VK_PORTABLE_ERROR_VULKAN = -3,
    FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT = -4,
    FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY = -5,
    FFX_VK_PORTABLE_ERROR_UNSUPPORTED = -6,
    FFX_VK_PORTABLE_ERROR_BACKEND = -7,
};

typedef uint32_t FfxVkPortableContextFlags;
enum FfxVkPortableContextFlagBits : uint32_t {
    FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT = 1,
    FFX_VK_PORTABLE_CONTEXT_DISPLAY_RESOLUTION_MOTION_VECTORS = 2,
    FFX_VK_PORTABLE_CONTEXT_JITTERED_MOTION_VECTORS = 4,
    FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED = 8,
    FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE = 16,
    FFX_VK_PORTABLE_CONTEXT_AUTO_EXPOSURE = 32,
    FFX_VK_PORTABLE_CONTEXT_DYNAMIC_RESOLUTION = 64,
    FFX_VK_PORTABLE_CONTEXT_DEBUG_CHECKING = 128,
};

/// The access an image is prepared for when it is handed over; the dispatch returns it in the same
/// state (UNDEFINED ones are left in the general layout).
typedef int32_t FfxVkPortableResourceState;
enum : int32_t {
    FFX_VK_PORTABLE_RESOURCE_STATE_UNDEFINED = 0,
    FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ = 1,
    FFX_VK_PORTABLE_RESOURCE_STATE_COMPUTE_READ = 2,
    FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS = 3,
    FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_SOURCE = 4,
    FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_DESTINATION = 5,
    FFX_VK_PORTABLE_RESOURCE_STATE_COLOR_ATTACHMENT = 6,
    FFX_VK_PORTABLE_RESOURCE_STATE_DEPTH_ATTACHMENT = 7,
    FFX_VK_PORTABLE_RESOURCE_STATE_PRESENT = 8,
};

typedef int32_t FfxVkPortableTransferFunction;
enum : int32_t {
    FFX_VK_PORTABLE_TRANSFER_FUNCTION_SRGB = 0,
    FFX_VK_PORTABLE_TRANSFER_FUNCTION_PQ = 1,
    FFX_VK_PORTABLE_TRANSFER_FUNCTION_SCRGB = 2,
};

typedef uint64_t FfxVkPortableValidationIssues;
enum FfxVkPortableValidationIssueBits : uint64_t {
    FFX_VK_PORTABLE_VALIDATION_NONE = 0,
    FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE = 1,
    FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE = 2,
    FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT = 4,
    FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM = 8,
    FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM = 16,
    FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL = 32,
    FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED = 64,
    FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE = 128,
    FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE = 256,
    FFX_VK_PORTABLE_VALIDATION_FRAME_TIME = 512,
    FFX_VK_PORTABLE_VALIDATION_PRE_EXPOSURE = 1024,
    FFX_VK_PORTABLE_VALIDATION_SHARPNESS = 2048,
    FFX_VK_PORTABLE_VALIDATION_CAMERA = 4096,
    FFX_VK_PORTABLE_VALIDATION_INTERPOLATION_RECT = 8192,
    FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE = 16384,
};

struct FfxVkPortableExtent2D {
    uint32_t width;
    uint32_t height;
};
struct FfxVkPortableFloat2 {
    float x;
    float y;
};
struct FfxVkPortableFloat3 {
    float x;
    float y;
    float z;
};
struct FfxVkPortableRect2D {
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
};

/// A flat record of what a physical device offers the portable interface (all VkBool32 after the
/// identity and subgroup sizes).
struct FfxVkPortableDeviceCapabilities {
    uint32_t structSize;
    uint32_t apiVersion;
    uint32_t driverVersion;
    uint32_t vendorId;
    uint32_t deviceId;
    uint32_t subgroupSize;
    uint32_t minSubgroupSize;
    uint32_t maxSubgroupSize;
    VkBool32 hasComputeQueue;
    VkBool32 subgroupOperations;
    VkBool32 subgroupSizeControl;
    VkBool32 computeFullSubgroups;
    VkBool32 shaderFloat16;
    VkBool32 shaderInt8;
    VkBool32 storageBuffer8BitAccess;
    VkBool32 uniformAndStorageBuffer8BitAccess;
    VkBool32 shaderIntegerDotProduct;
    VkBool32 acceleratedSignedInt8DotProduct;
    VkBool32 timelineSemaphore;
    VkBool32 synchronization2;
    VkBool32 requiredFsr3StorageFormats;
    VkBool32 fsr3ComputePrerequisites;
    VkBool32 fsr3FrameGenerationPrerequisites;
    VkBool32 fsr4Int8Prerequisites;
};

/// The caller's device, described once. Device functions are taken through `getDeviceProcAddr`;
/// the flags say which features the caller enabled on `device`.
struct FfxVkPortableDeviceInfo {
    uint32_t structSize;
    VkInstance instance;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    PFN_vkGetDeviceProcAddr getDeviceProcAddr;
    const VkAllocationCallbacks* allocationCallbacks; // may be null
    VkQueue queue;
    uint32_t queueFamilyIndex;
    VkBool32 deviceCoherentMemoryEnabled;
    VkBool32 shaderFloat16Enabled;
    VkBool32 subgroupSizeControlEnabled;
    VkBool32 computeFullSubgroupsEnabled;
    VkBool32 synchronization2Enabled;
    VkBool32 bufferMarkerEnabled;
    VkBool32 debugUtilsEnabled;
    VkBool32 shaderStorageBufferArrayNonUniformIndexingEnabled;
    VkBool32 accelerationStructureEnabled;
    VkBool32 shaderStorageImageWriteWithoutFormatEnabled;
};

/// An image of the caller's; a null `image` marks an optional image as absent.
struct FfxVkPortableImage {
    uint32_t structSize;
    VkImage image;
    VkFormat format;
    FfxVkPortableExtent2D extent;
    uint32_t mipCount;
    uint32_t arrayLayers;
    VkImageUsageFlags usage;
    VkImageAspectFlags aspect;
    FfxVkPortableResourceState state;
};

struct FfxVkPortableUpscaleCreateInfo {
    uint32_t structSize;
    FfxVkPortableContextFlags flags;
    FfxVkPortableExtent2D maxRenderSize;
    FfxVkPortableExtent2D maxOutputSize;
};

/// One upscale. Render pixel (i, j) shows the scene at (i + 0.5 - jitterOffset.x, j + 0.5 -
/// jitterOffset.y) render pixels. Motion vectors times `motionVectorScale` are in pixels (render
/// pixels, or output pixels with display-resolution motion vectors) and point from a pixel's
/// position in this frame to its position in the previous one.
struct FfxVkPortableUpscaleDispatchInfo {
    uint32_t structSize;
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage color;
    FfxVkPortableImage depth;
    FfxVkPortableImage motionVectors;
    FfxVkPortableImage exposure;                       // optional: 1x1, exposure in the red channel
    FfxVkPortableImage reactiveMask;                   // optional: 1 follows the current frame
    FfxVkPortableImage transparencyAndCompositionMask; // optional
    FfxVkPortableImage output;
    FfxVkPortableFloat2 jitterOffset;
    FfxVkPortableFloat2 motionVectorScale;
    FfxVkPortableExtent2D renderSize;
    FfxVkPortableExtent2D outputSize;
    float frameTimeMilliseconds;
    float preExposure;
    float cameraNear;
    float cameraFar;
    float cameraVerticalFovRadians;
    float viewSpaceToMeters;
    float sharpness;
    VkBool32 enableSharpening;
    VkBool32 reset;
    uint64_t frameId;
};

struct FfxVkPortableMemoryUsage {
    uint32_t structSize;
    uint64_t totalUsageInBytes;
    uint64_t aliasableUsageInBytes;
};

struct FfxVkPortableFrameGenerationCreateInfo {
    uint32_t structSize;
    FfxVkPortableContextFlags flags;
    FfxVkPortableExtent2D maxRenderSize;
    FfxVkPortableExtent2D displaySize;
    VkFormat interpolationSourceFormat;
    VkFormat outputFormat;
};

struct FfxVkPortableFrameGenerationPrepareInfo {
    uint32_t structSize;
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage depth;
    FfxVkPortableImage motionVectors;
    FfxVkPortableExtent2D renderSize;
    FfxVkPortableFloat2 jitterOffset;
    FfxVkPortableFloat2 motionVectorScale;
    float frameTimeMilliseconds;
    float cameraNear;
    float cameraFar;
    float cameraVerticalFovRadians;
    float viewSpaceToMeters;
    float minLuminance;
    float maxLuminance;
    FfxVkPortableTransferFunction transferFunction;
    FfxVkPortableFloat3 cameraPosition;
    FfxVkPortableFloat3 cameraUp;
    FfxVkPortableFloat3 cameraRight;
    FfxVkPortableFloat3 cameraForward;
    VkBool32 reset;
    uint64_t frameId;
};

struct FfxVkPortableFrameGenerationDispatchInfo {
    uint32_t structSize;
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage currentColor;
    FfxVkPortableImage hudlessColor;
    FfxVkPortableImage distortionField;
    FfxVkPortableImage output;
    FfxVkPortableExtent2D displaySize;
    FfxVkPortableRect2D interpolationRect;
    float frameTimeMilliseconds;
    float cameraNear;
    float cameraFar;
    float cameraVerticalFovRadians;
    float viewSpaceToMeters;
    float minLuminance;
    float maxLuminance;
    FfxVkPortableTransferFunction transferFunction;
    VkBool32 reset;
    uint64_t frameId;
};

struct FfxVkPortableUpscaleContext;

/// Reads a physical device's properties and features into `caps` (whose `structSize` must be at
/// least 96; it is written back as 96). Creates nothing; callable from any thread.
FfxVkPortableResult ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physicalDevice,
                                                         FfxVkPortableDeviceCapabilities* caps);

/// Pure checks returning a mask of FfxVkPortableValidationIssueBits (0 = acceptable).
FfxVkPortableValidationIssues ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* info);
FfxVkPortableValidationIssues ffxVkPortableValidateUpscaleDispatchInfo(const FfxVkPortableUpscaleCreateInfo* create,
                                                                       const FfxVkPortableUpscaleDispatchInfo* info);
FfxVkPortableValidationIssues ffxVkPortableValidateFrameGenerationCreateInfo(
    const FfxVkPortableFrameGenerationCreateInfo* info);
FfxVkPortableValidationIssues ffxVkPortableValidateFrameGenerationPrepareInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create, const FfxVkPortableFrameGenerationPrepareInfo* info);
FfxVkPortableValidationIssues ffxVkPortableValidateFrameGenerationDispatchInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create, const FfxVkPortableFrameGenerationDispatchInfo* info);
/// The name of one issue bit; "unknown" for anything else.
const char* ffxVkPortableValidationIssueName(FfxVkPortableValidationIssues bit);

/// Creates an upscale context for the given maximum sizes: pipelines, and the images it keeps
/// between frames in plain Vulkan memory. `*out` is set to null first and to the context on
/// success; a creation that fails part-way destroys everything it made.
FfxVkPortableResult ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* deviceInfo,
                                                      const FfxVkPortableUpscaleCreateInfo* createInfo,
                                                      FfxVkPortableUpscaleContext** out);
/// The device memory of every image the context owns.
FfxVkPortableResult ffxVkPortableUpscaleContextGetMemoryUsage(FfxVkPortableUpscaleContext* context,
                                                              FfxVkPortableMemoryUsage* usage);
/// Records one upscale into `info->commandBuffer` (a primary buffer in the recording state, outside a
/// render pass, on a queue with compute). A description with any validation issue records nothing.
/// Each dispatch takes a descriptor set and views of the caller's images of its own, which its
/// recorded commands mark done (an event) when they have run: they are rewritten only after that,
/// however many dispatches are in flight (a dispatch that finds all of them in flight makes
/// `kFfxVkPortableDispatchesInFlight` more). A command buffer that is never submitted keeps its
/// dispatches' objects until the context is destroyed. Serialised per context; the caller owns
/// submission and synchronisation of its images.
FfxVkPortableResult ffxVkPortableUpscaleContextRecordDispatch(FfxVkPortableUpscaleContext* context,
                                                              const FfxVkPortableUpscaleDispatchInfo* info);
/// Destroys the context (null: nothing to do). The GPU must no longer use anything it recorded.
FfxVkPortableResult ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context);

} // extern "C"

/// Dispatch slots an upscale context makes at a time (at creation, and whenever all are in flight).
inline constexpr uint32_t kFfxVkPortableDispatchesInFlight = 16;

static_assert(sizeof(FfxVkPortableDeviceCapabilities) == 96);
static_assert(sizeof(FfxVkPortableDeviceInfo) == 104);
static_assert(sizeof(FfxVkPortableImage) == 48);
static_assert(sizeof(FfxVkPortableUpscaleCreateInfo) == 24);
static_assert(sizeof(FfxVkPortableUpscaleDispatchInfo) == 432);
static_assert(sizeof(FfxVkPortableMemoryUsage) == 24);
static_assert(sizeof(FfxVkPortableFrameGenerationCreateInfo) == 32);
static_assert(sizeof(FfxVkPortableFrameGenerationPrepareInfo) == 232);
static_assert(sizeof(FfxVkPortableFrameGenerationDispatchInfo) == 280);
