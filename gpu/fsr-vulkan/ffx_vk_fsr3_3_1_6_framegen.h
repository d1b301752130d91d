// The FSR 3.1.6 frame-generation context: the frame generator's interface to the optical-flow and
// frame-interpolation effects of the FidelityFX SDK 2.3.0, which run on an FSR 3.1.5 bridge the
// context owns. It also owns the five images the effects share and keeps the caller's per-frame images
// registered with the bridge until the caller reports the GPU finished the frame.
//
// The effects are vendor code and are not built here: they are resolved at creation from one library,
// `kFfxVkFsr3_3_1_6EffectsLibraryName`, in the folder of the running executable, opened by absolute
// path only as a regular file that group and others cannot write, in a folder likewise. Without it
// creation fails at the optical-flow step (two "FSR3.1.6 " lines on standard error, result
// FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_BACKEND).
//
// Per frame, into the caller's command buffer: `RecordPrepare` (colour, depth, motion vectors), then
// `RecordDispatch` (the same colour, an output image); once the GPU passed the frame, `RetireFrame`
// with its id. A failed prepare or dispatch may have recorded commands already; the caller still
// submits or discards the buffer and retires the frame id later. Frame ids increase and are never 0.
//
// Threads: one thread calls every function of one context. Only creation prints (standard error).
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

extern "C" {

typedef int32_t FfxVkFsr3_3_1_6FrameGenerationResult;
enum : int32_t {
    FFX_VK_FSR3_3_1_6_FRAMEGEN_OK = 0,
    FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT = -1,
    FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY = -2,
    FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_BACKEND = -3,
};

/// Passed on unchanged as the SDK's `FfxApiBackbufferTransferFunction`.
typedef int32_t FfxVkFsr3_3_1_6FrameGenerationTransferFunction;
enum : int32_t {
    FFX_VK_FSR3_3_1_6_FRAMEGEN_TRANSFER_SRGB = 0,
    FFX_VK_FSR3_3_1_6_FRAMEGEN_TRANSFER_PQ = 1,
    FFX_VK_FSR3_3_1_6_FRAMEGEN_TRANSFER_SCRGB = 2,
};

/// One caller image, in `layout` during the call and returned in it; `usage` as it was created.
struct FfxVkFsr3_3_1_6FrameGenerationImage {
    VkImage image;
    VkFormat format;
    uint32_t width;
    uint32_t height;
    VkImageLayout layout;
    VkImageUsageFlags usage;
};

/// `colorFormat`: VK_FORMAT_R8G8B8A8_UNORM or VK_FORMAT_R16G16B16A16_SFLOAT.
struct FfxVkFsr3_3_1_6FrameGenerationCreateInfo {
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    uint32_t maxRenderWidth;
    uint32_t maxRenderHeight;
    uint32_t displayWidth;
    uint32_t displayHeight;
    VkFormat colorFormat;
};

struct FfxVkFsr3_3_1_6FrameGenerationPrepareInfo {
    VkCommandBuffer commandBuffer;
    FfxVkFsr3_3_1_6FrameGenerationImage color;
    FfxVkFsr3_3_1_6FrameGenerationImage depth;
    FfxVkFsr3_3_1_6FrameGenerationImage motionVectors;
    uint32_t renderWidth;
    uint32_t renderHeight;
    float jitterOffsetX;
    float jitterOffsetY;
    float motionVectorScaleX;
    float motionVectorScaleY;
    float frameTimeMilliseconds;
    float minLuminance;
    float maxLuminance;
    FfxVkFsr3_3_1_6FrameGenerationTransferFunction transferFunction;
    float cameraNear;
    float cameraFar;
    float viewSpaceToMeters;
    float cameraVerticalFovRadians;
    float cameraPosition[3];
    float cameraUp[3];
    float cameraRight[3];
    float cameraForward[3];
    uint64_t frameId;
    VkBool32 reset;
};

/// `distortionField` is optional (a null image is none). An interpolation rectangle of all zeros
/// means the whole display.
struct FfxVkFsr3_3_1_6FrameGenerationDispatchInfo {
    VkCommandBuffer commandBuffer;
    FfxVkFsr3_3_1_6FrameGenerationImage color;
    FfxVkFsr3_3_1_6FrameGenerationImage output;
    FfxVkFsr3_3_1_6FrameGenerationImage distortionField;
    uint32_t displayWidth;
    uint32_t displayHeight;
    uint32_t interpolationX;
    uint32_t interpolationY;
    uint32_t interpolationWidth;
    uint32_t interpolationHeight;
    float frameTimeMilliseconds;
    float cameraNear;
    float cameraFar;
    float viewSpaceToMeters;
    float cameraVerticalFovRadians;
    float minLuminance;
    float maxLuminance;
    FfxVkFsr3_3_1_6FrameGenerationTransferFunction transferFunction;
    uint64_t frameId;
    VkBool32 reset;
};

struct FfxVkFsr3_3_1_6FrameGenerationMemoryUsage {
    uint64_t totalUsageInBytes;
    uint64_t aliasableUsageInBytes;
};

struct FfxVkFsr3_3_1_6FrameGenerationContext;

/// The effects library's file name, looked up in the executable's folder.
inline constexpr const char* kFfxVkFsr3_3_1_6EffectsLibraryName = "libffx_vk316_effects.so";

/// Sets `*context` (null on failure). Creation failures past the argument checks print their
/// "FSR3.1.6 " lines on standard error; everything made is destroyed again.
FfxVkFsr3_3_1_6FrameGenerationResult ffxVkFsr3_3_1_6FrameGenerationContextCreate(
    const FfxVkFsr3_3_1_6FrameGenerationCreateInfo* createInfo, FfxVkFsr3_3_1_6FrameGenerationContext** context);
/// Does not wait for the GPU: the caller waits for submitted work and retires its last frame first.
/// Null is ignored.
void ffxVkFsr3_3_1_6FrameGenerationContextDestroy(FfxVkFsr3_3_1_6FrameGenerationContext* context);
/// The five shared images plus what the bridge holds for the effects.
FfxVkFsr3_3_1_6FrameGenerationResult ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(
    FfxVkFsr3_3_1_6FrameGenerationContext* context, FfxVkFsr3_3_1_6FrameGenerationMemoryUsage* usage);
/// Runs optical flow and the interpolation's preparation. Refused while a frame is prepared.
FfxVkFsr3_3_1_6FrameGenerationResult ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(
    FfxVkFsr3_3_1_6FrameGenerationContext* context, const FfxVkFsr3_3_1_6FrameGenerationPrepareInfo* info);
/// Writes one interpolated frame for the prepared frame (same id, same colour image).
FfxVkFsr3_3_1_6FrameGenerationResult ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(
    FfxVkFsr3_3_1_6FrameGenerationContext* context, const FfxVkFsr3_3_1_6FrameGenerationDispatchInfo* info);
/// The GPU finished every frame up to `completedFrameId`: their imports and the bridge's per-frame
/// objects are released, and a prepared frame with such an id is dropped.
FfxVkFsr3_3_1_6FrameGenerationResult ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(
    FfxVkFsr3_3_1_6FrameGenerationContext* context, uint64_t completedFrameId);

} // extern "C"
