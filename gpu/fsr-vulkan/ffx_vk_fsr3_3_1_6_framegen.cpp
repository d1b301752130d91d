// The FSR 3.1.6 frame-generation context: creation of the bridge, the two effect contexts and their
// shared images; per-frame checks, imports and the effects' prepare and dispatch calls.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "ffx_vk_fsr3_3_1_6_framegen_internal.h"
#include "kqvma/kqvma.h"

namespace FfxVkFsr3_3_1_6Impl {

/// One image owned by the context and shared by the effects.
struct OwnedSharedImage {
    VkImage image;
    VkDeviceMemory memory;
    VkDeviceSize allocationSize;
    FfxVkFsr3_3_1_5Resource imported;
    FfxApiResource resource;
};

struct RetainedFrame {
    uint64_t frameId;
    std::vector<FfxVkFsr3_3_1_5Resource> imports;
};

} // namespace FfxVkFsr3_3_1_6Impl

struct FfxVkFsr3_3_1_6FrameGenerationContext {
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    uint32_t maxRenderWidth;
    uint32_t maxRenderHeight;
    uint32_t displayWidth;
    uint32_t displayHeight;
    FfxVkFsr3_3_1_5Bridge* bridge;
    FfxInterface backend;
    FfxOpticalflowContext opticalFlow;
    FfxFrameInterpolationContext interpolation;
    bool opticalFlowCreated;
    bool interpolationCreated;
    bool initialized;
    bool prepared;
    uint64_t frameId;
    uint32_t renderWidth;
    uint32_t renderHeight;
    VkFormat colorFormat;
    VkImage preparedColorImage;
    VkImage preparedDepthImage;
    VkImage preparedMotionVectorImage;
    FfxApiResource color;
    FfxVkFsr3_3_1_6Impl::OwnedSharedImage opticalFlowVector;
    FfxVkFsr3_3_1_6Impl::OwnedSharedImage opticalFlowScd;
    FfxVkFsr3_3_1_6Impl::OwnedSharedImage dilatedDepth;
    FfxVkFsr3_3_1_6Impl::OwnedSharedImage dilatedMotionVectors;
    FfxVkFsr3_3_1_6Impl::OwnedSharedImage reconstructedPreviousDepth;
    std::vector<FfxVkFsr3_3_1_5Resource> pendingImports;
    std::vector<FfxVkFsr3_3_1_6Impl::RetainedFrame> retainedFrames;
    // Emptied import lists of retired frames, reused (with their capacity) by the next dispatched ones,
    // so that steady frames allocate nothing.
    std::vector<std::vector<FfxVkFsr3_3_1_5Resource>> spareImportLists;
    // The effects library the two effect contexts run in, and the command entry point of the context's
    // own barrier.
    FfxVkFsr3_3_1_6Internal::EffectsTable effects;
    FfxVkFsr3_3_1_6Internal::ContextDispatch dispatch;
};

namespace FfxVkFsr3_3_1_6Impl {
namespace {

using Context = FfxVkFsr3_3_1_6FrameGenerationContext;
using Result = FfxVkFsr3_3_1_6FrameGenerationResult;
using Image = FfxVkFsr3_3_1_6FrameGenerationImage;

constexpr VkImageUsageFlags kSharedImageUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

struct SharedFormat {
    FfxApiSurfaceFormat ffx;
    VkFormat vk;
};
constexpr SharedFormat kSharedFormats[] = {
    {FFX_API_SURFACE_FORMAT_R8_UINT, VK_FORMAT_R8_UINT},
    {FFX_API_SURFACE_FORMAT_R32_UINT, VK_FORMAT_R32_UINT},
    {FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
    {FFX_API_SURFACE_FORMAT_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT},
    {FFX_API_SURFACE_FORMAT_R16G16_SINT, VK_FORMAT_R16G16_SINT},
    {FFX_API_SURFACE_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT},
};

// The stage names of creation's failure line, one per step that can fail.
constexpr const char* kStageOpticalFlowContext = "create optical flow context";
constexpr const char* kStageInterpolationContext = "create frame interpolation context";
constexpr const char* kStageOpticalFlowDescriptions = "describe optical flow shared resources";
constexpr const char* kStageInterpolationDescriptions = "describe frame interpolation shared resources";
constexpr const char* kStageOpticalFlowVector = "allocate optical flow vector";
constexpr const char* kStageOpticalFlowScd = "allocate optical flow scene change detection";
constexpr const char* kStageDilatedDepth = "allocate dilated depth";
constexpr const char* kStageDilatedMotionVectors = "allocate dilated motion vectors";
constexpr const char* kStageReconstructedPreviousDepth = "allocate reconstructed previous depth";

Result ToResult(FfxErrorCode code) {
    switch (code) {
    case FFX_OK:
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_OK;
    case FFX_ERROR_INVALID_POINTER:
    case FFX_ERROR_INVALID_ARGUMENT:
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT;
    case FFX_ERROR_OUT_OF_MEMORY:
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY;
    default:
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_BACKEND;
    }
}

void PrintStageFailure(const char* stage, FfxErrorCode code) {
    std::fprintf(stderr, "FSR3.1.6 FI/OF public context failed at %s (FFX %u)\n", stage, static_cast<uint32_t>(code));
}

// A finite number above 0.
bool Positive(float value) {
    return std::isfinite(value) && value > 0.0f;
}

bool ZeroOrPositive(float value) {
    return value == 0.0f || Positive(value);
}

bool FiniteVector(const float (&vector)[3]) {
    return std::isfinite(vector[0]) && std::isfinite(vector[1]) && std::isfinite(vector[2]);
}

bool ValidTransfer(int32_t transferFunction) {
    return static_cast<uint32_t>(transferFunction) <= FFX_VK_FSR3_3_1_6_FRAMEGEN_TRANSFER_SCRGB;
}

bool Sampled(const Image& image) {
    return (image.usage & VK_IMAGE_USAGE_SAMPLED_BIT) != 0;
}

bool AtLeast(const Image& image, uint32_t width, uint32_t height) {
    return image.width >= width && image.height >= height;
}

bool ValidColor(const Context& context, const Image& image) {
    return image.image != VK_NULL_HANDLE && image.format == context.colorFormat &&
           AtLeast(image, context.displayWidth, context.displayHeight) && Sampled(image);
}

bool valid_motion_image(const Image& image, uint32_t renderWidth, uint32_t renderHeight) {
    return image.image != VK_NULL_HANDLE &&
           (image.format == VK_FORMAT_R16G16B16A16_SFLOAT || image.format == VK_FORMAT_R16G16_SFLOAT) &&
           Sampled(image) && AtLeast(image, renderWidth, renderHeight);
}

void initialize_backend(Context& context) {
    ffxVkFsr3_3_1_5BridgeFillInterface(context.bridge, &context.backend);
}

bool make_shared_image(VkPhysicalDevice physicalDevice, VkDevice device, FfxVkFsr3_3_1_5Bridge* bridge,
                       const FfxApiResourceDescription& description, OwnedSharedImage* out) {
    if (bridge == nullptr || description.type != FFX_API_RESOURCE_TYPE_TEXTURE2D) {
        std::fprintf(stderr, "FSR3.1.6 shared resource is not a 2D image: type=%u format=%u extent=%ux%u\n",
                     description.type, description.format, description.width, description.height);
        return false;
    }
    VkFormat format = VK_FORMAT_UNDEFINED;
    for (const SharedFormat& entry : kSharedFormats) {
        if (entry.ffx == description.format) {
            format = entry.vk;
        }
    }
    if (format == VK_FORMAT_UNDEFINED || description.width == 0 || description.height == 0) {
        std::fprintf(stderr, "FSR3.1.6 shared image unsupported: format=%u extent=%ux%u mip=%u\n", description.format,
                     description.width, description.height, description.mipCount);
        return false;
    }
    const uint32_t mips = description.mipCount > 1 ? description.mipCount : 1;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {description.width, description.height, 1};
    info.mipLevels = mips;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = kSharedImageUsage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &info, nullptr, &out->image) != VK_SUCCESS) {
        out->image = VK_NULL_HANDLE;
        std::fprintf(stderr, "FSR3.1.6 shared image vkCreateImage failed: format=%d\n", format);
        return false;
    }
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(device, out->image, &requirements);
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &properties);
    const VmaAllocationCreateInfo local{.usage = VMA_MEMORY_USAGE_UNKNOWN,
                                        .requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
    uint32_t type = 0;
    bool bound = false;
    if (kqvmaFindMemoryTypeIndexForProperties(&properties, 0, requirements.memoryTypeBits, &local, &type) ==
        VK_SUCCESS) {
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex = type;
        if (vkAllocateMemory(device, &allocate, nullptr, &out->memory) != VK_SUCCESS) {
            out->memory = VK_NULL_HANDLE;
        } else {
            bound = vkBindImageMemory(device, out->image, out->memory, 0) == VK_SUCCESS;
        }
    }
    if (!bound) {
        std::fprintf(stderr, "FSR3.1.6 shared image allocation/bind failed: format=%d bits=%x\n", format,
                     requirements.memoryTypeBits);
        return false;
    }
    out->allocationSize = requirements.size;
    const FfxVkFsr3_3_1_5ImportedImageDescription imported{
        out->image, format, description.width, description.height, mips, 1, VK_IMAGE_LAYOUT_GENERAL,
        FFX_API_RESOURCE_STATE_UNORDERED_ACCESS, kSharedImageUsage};
    out->imported = ffxVkFsr3_3_1_5BridgeImportImage(bridge, &imported);
    if (out->imported.resource != nullptr) {
        out->resource = ffxVkFsr3_3_1_5BridgeResolveResource(bridge, out->imported);
    }
    if (out->imported.resource == nullptr || out->resource.resource == nullptr) {
        std::fprintf(stderr, "FSR3.1.6 shared image bridge import failed: format=%d extent=%ux%u\n", format,
                     description.width, description.height);
        return false;
    }
    return true;
}

void destroy_shared_image(Context& context, OwnedSharedImage& shared) {
    if (shared.imported.resource != nullptr) {
        ffxVkFsr3_3_1_5BridgeReleaseImportedImage(context.bridge, shared.imported);
    }
    if (shared.memory != VK_NULL_HANDLE) {
        vkFreeMemory(context.device, shared.memory, nullptr);
    }
    if (shared.image != VK_NULL_HANDLE) {
        vkDestroyImage(context.device, shared.image, nullptr);
    }
    shared = OwnedSharedImage{};
}

OwnedSharedImage* const* SharedImagesInOrder(Context& context, OwnedSharedImage* (&list)[5]) {
    list[0] = &context.opticalFlowVector;
    list[1] = &context.opticalFlowScd;
    list[2] = &context.dilatedDepth;
    list[3] = &context.dilatedMotionVectors;
    list[4] = &context.reconstructedPreviousDepth;
    return list;
}

void ReleaseImports(Context& context, std::vector<FfxVkFsr3_3_1_5Resource>& imports) {
    for (FfxVkFsr3_3_1_5Resource token : imports) {
        ffxVkFsr3_3_1_5BridgeReleaseImportedImage(context.bridge, token);
    }
    imports.clear();
}

void DropPreparedFrame(Context& context) {
    ReleaseImports(context, context.pendingImports);
    context.color = FfxApiResource{};
    context.prepared = false;
    context.renderWidth = 0;
    context.renderHeight = 0;
}

void initialize_shared_image_layouts(Context& context, VkCommandBuffer cmd) {
    OwnedSharedImage* shared[5];
    SharedImagesInOrder(context, shared);
    VkImageMemoryBarrier barriers[5];
    for (int i = 0; i < 5; ++i) {
        VkImageMemoryBarrier& barrier = barriers[i];
        barrier = VkImageMemoryBarrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcAccessMask = 0;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.srcQueueFamilyIndex = 0;
        barrier.dstQueueFamilyIndex = 0;
        barrier.image = shared[i]->image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
    }
    context.dispatch.cmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                                        0, nullptr, 0, nullptr, 5, barriers);
}

FfxVkFsr3_3_1_5Resource import_frame_image(Context& context, const Image& image, FfxApiResourceState state) {
    const FfxVkFsr3_3_1_5ImportedImageDescription description{
        image.image, image.format, image.width, image.height, 1, 1, image.layout, state, image.usage};
    return ffxVkFsr3_3_1_5BridgeImportImage(context.bridge, &description);
}

void Destroy(Context* context) {
    ReleaseImports(*context, context->pendingImports);
    for (RetainedFrame& frame : context->retainedFrames) {
        ReleaseImports(*context, frame.imports);
    }
    context->retainedFrames.clear();
    if (context->interpolationCreated) {
        context->effects.frameInterpolationContextDestroy(&context->interpolation);
        context->interpolationCreated = false;
    }
    if (context->opticalFlowCreated) {
        context->effects.opticalflowContextDestroy(&context->opticalFlow);
        context->opticalFlowCreated = false;
    }
    OwnedSharedImage* shared[5];
    SharedImagesInOrder(*context, shared);
    for (OwnedSharedImage* image : shared) {
        destroy_shared_image(*context, *image);
    }
    ffxVkFsr3_3_1_5DestroyBridge(context->bridge);
    context->bridge = nullptr;
    FfxVkFsr3_3_1_6Internal::UnloadEffects(&context->effects);
    delete context;
}

// Steps 4 to 9 of creation; prints its failure and returns the code, the context still to destroy.
Result CreateEffects(Context& context) {
    FfxErrorCode code = FFX_ERROR_INCOMPLETE_INTERFACE;
    const char* stage = kStageOpticalFlowContext;
    if (FfxVkFsr3_3_1_6Internal::LoadEffects(&context.effects)) {
        FfxOpticalflowContextDescription opticalFlow{};
        opticalFlow.backendInterface = context.backend;
        opticalFlow.flags = 0;
        opticalFlow.resolution = {context.displayWidth, context.displayHeight};
        code = context.effects.opticalflowContextCreate(&context.opticalFlow, &opticalFlow);
        context.opticalFlowCreated = code == FFX_OK;
    }
    if (context.opticalFlowCreated) {
        const FfxApiSurfaceFormat format = context.colorFormat == VK_FORMAT_R8G8B8A8_UNORM
                                               ? FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM
                                               : FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT;
        FfxFrameInterpolationContextDescription interpolation{};
        interpolation.flags = 0;
        interpolation.maxRenderSize = {context.maxRenderWidth, context.maxRenderHeight};
        interpolation.displaySize = {context.displayWidth, context.displayHeight};
        interpolation.backBufferFormat = format;
        interpolation.previousInterpolationSourceFormat = format;
        interpolation.backendInterface = context.backend;
        code = context.effects.frameInterpolationContextCreate(&context.interpolation, &interpolation);
        context.interpolationCreated = code == FFX_OK;
        stage = kStageInterpolationContext;
    }
    if (!context.opticalFlowCreated || !context.interpolationCreated) {
        std::fprintf(stderr, "FSR3.1.6 public FI/OF scheduler context create failed (FFX %u)\n",
                     static_cast<uint32_t>(code));
        PrintStageFailure(stage, code);
        return ToResult(code);
    }

    FfxOpticalflowSharedResourceDescriptions opticalFlowShared{};
    code = context.effects.opticalflowGetSharedResourceDescriptions(&context.opticalFlow, &opticalFlowShared);
    if (code != FFX_OK) {
        PrintStageFailure(kStageOpticalFlowDescriptions, code);
        return ToResult(code);
    }
    FfxFrameInterpolationSharedResourceDescriptions interpolationShared{};
    struct SharedStep {
        const FfxCreateResourceDescription* description;
        OwnedSharedImage* image;
        const char* stage;
    };
    const SharedStep opticalFlowSteps[] = {
        {&opticalFlowShared.opticalFlowVector, &context.opticalFlowVector, kStageOpticalFlowVector},
        {&opticalFlowShared.opticalFlowSCD, &context.opticalFlowScd, kStageOpticalFlowScd},
    };
    const SharedStep interpolationSteps[] = {
        {&interpolationShared.dilatedDepth, &context.dilatedDepth, kStageDilatedDepth},
        {&interpolationShared.dilatedMotionVectors, &context.dilatedMotionVectors, kStageDilatedMotionVectors},
        {&interpolationShared.reconstructedPrevNearestDepth, &context.reconstructedPreviousDepth,
         kStageReconstructedPreviousDepth},
    };
    auto make = [&context](const SharedStep& step) {
        if (make_shared_image(context.physicalDevice, context.device, context.bridge,
                              step.description->resourceDescription, step.image)) {
            return true;
        }
        PrintStageFailure(step.stage, FFX_ERROR_OUT_OF_MEMORY);
        return false;
    };
    for (const SharedStep& step : opticalFlowSteps) {
        if (!make(step)) {
            return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY;
        }
    }
    code = context.effects.frameInterpolationGetSharedResourceDescriptions(&context.interpolation,
                                                                           &interpolationShared);
    if (code != FFX_OK) {
        PrintStageFailure(kStageInterpolationDescriptions, code);
        return ToResult(code);
    }
    for (const SharedStep& step : interpolationSteps) {
        if (!make(step)) {
            return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY;
        }
    }
    return FFX_VK_FSR3_3_1_6_FRAMEGEN_OK;
}

bool ValidPrepare(const Context& context, const FfxVkFsr3_3_1_6FrameGenerationPrepareInfo& info) {
    if (context.prepared || info.commandBuffer == VK_NULL_HANDLE) {
        return false;
    }
    if (info.renderWidth == 0 || info.renderHeight == 0 || info.renderWidth > context.maxRenderWidth ||
        info.renderHeight > context.maxRenderHeight) {
        return false;
    }
    if (!std::isfinite(info.jitterOffsetX) || !std::isfinite(info.jitterOffsetY) ||
        !std::isfinite(info.motionVectorScaleX) || !std::isfinite(info.motionVectorScaleY)) {
        return false;
    }
    if (!Positive(info.frameTimeMilliseconds) || !Positive(info.cameraNear) || !Positive(info.cameraFar) ||
        !(info.cameraNear < info.cameraFar) || !Positive(info.viewSpaceToMeters) ||
        !Positive(info.cameraVerticalFovRadians)) {
        return false;
    }
    if (!ZeroOrPositive(info.minLuminance) || !std::isfinite(info.maxLuminance) ||
        info.maxLuminance < info.minLuminance) {
        return false;
    }
    if (!FiniteVector(info.cameraPosition) || !FiniteVector(info.cameraUp) || !FiniteVector(info.cameraRight) ||
        !FiniteVector(info.cameraForward) || !ValidTransfer(info.transferFunction)) {
        return false;
    }
    if (!ValidColor(context, info.color)) {
        return false;
    }
    const Image& depth = info.depth;
    if (depth.image == VK_NULL_HANDLE || depth.format != VK_FORMAT_R32_SFLOAT ||
        !AtLeast(depth, info.renderWidth, info.renderHeight) || !Sampled(depth)) {
        return false;
    }
    return valid_motion_image(info.motionVectors, info.renderWidth, info.renderHeight);
}

bool ValidDispatch(const Context& context, const FfxVkFsr3_3_1_6FrameGenerationDispatchInfo& info) {
    if (!context.prepared || info.commandBuffer == VK_NULL_HANDLE || info.frameId != context.frameId ||
        info.displayWidth != context.displayWidth || info.displayHeight != context.displayHeight) {
        return false;
    }
    if (!Positive(info.frameTimeMilliseconds) || !Positive(info.cameraNear) || !Positive(info.cameraFar) ||
        !(info.cameraNear < info.cameraFar) || !Positive(info.viewSpaceToMeters) ||
        !Positive(info.cameraVerticalFovRadians)) {
        return false;
    }
    if (!ZeroOrPositive(info.minLuminance) || !std::isfinite(info.maxLuminance) ||
        info.maxLuminance < info.minLuminance || !ValidTransfer(info.transferFunction)) {
        return false;
    }
    if (!ValidColor(context, info.color)) {
        return false;
    }
    const Image& output = info.output;
    constexpr VkImageUsageFlags kOutputUsage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    if (output.image == VK_NULL_HANDLE || output.format != context.colorFormat ||
        !AtLeast(output, context.displayWidth, context.displayHeight) ||
        (output.usage & kOutputUsage) != kOutputUsage) {
        return false;
    }
    const Image& distortion = info.distortionField;
    return distortion.image == VK_NULL_HANDLE ||
           (distortion.format == VK_FORMAT_R16G16_SFLOAT && distortion.width != 0 && distortion.height != 0 &&
            Sampled(distortion));
}

// The rectangle to interpolate, or false when it does not lie inside the display.
bool InterpolationRect(const Context& context, const FfxVkFsr3_3_1_6FrameGenerationDispatchInfo& info,
                       FfxRect2D* rect) {
    const uint32_t width = context.displayWidth;
    const uint32_t height = context.displayHeight;
    if (info.interpolationX == 0 && info.interpolationY == 0 && info.interpolationWidth == 0 &&
        info.interpolationHeight == 0) {
        *rect = {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
        return true;
    }
    if (info.interpolationWidth == 0 || info.interpolationHeight == 0 || info.interpolationX >= width ||
        info.interpolationY >= height || info.interpolationWidth > width - info.interpolationX ||
        info.interpolationHeight > height - info.interpolationY) {
        return false;
    }
    *rect = {static_cast<int32_t>(info.interpolationX), static_cast<int32_t>(info.interpolationY),
             static_cast<int32_t>(info.interpolationWidth), static_cast<int32_t>(info.interpolationHeight)};
    return true;
}

} // namespace
} // namespace FfxVkFsr3_3_1_6Impl

namespace FsrFgImpl = FfxVkFsr3_3_1_6Impl;

void FfxVkFsr3_3_1_6Internal::SetDispatch(FfxVkFsr3_3_1_6FrameGenerationContext* context,
                                          const ContextDispatch& dispatch) {
    context->dispatch = dispatch;
}

FfxVkFsr3_3_1_5Bridge* FfxVkFsr3_3_1_6Internal::Bridge(FfxVkFsr3_3_1_6FrameGenerationContext* context) {
    return context->bridge;
}

std::vector<VkImage> FfxVkFsr3_3_1_6Internal::SharedImages(FfxVkFsr3_3_1_6FrameGenerationContext* context) {
    FsrFgImpl::OwnedSharedImage* shared[5];
    FsrFgImpl::SharedImagesInOrder(*context, shared);
    std::vector<VkImage> images;
    for (const FsrFgImpl::OwnedSharedImage* image : shared) {
        images.push_back(image->image);
    }
    return images;
}

FfxVkFsr3_3_1_6Internal::FrameState FfxVkFsr3_3_1_6Internal::Frames(FfxVkFsr3_3_1_6FrameGenerationContext* context) {
    FrameState state{context->prepared, context->frameId, context->pendingImports.size(), {}};
    for (const FsrFgImpl::RetainedFrame& frame : context->retainedFrames) {
        state.retainedFrames.emplace_back(frame.frameId, frame.imports.size());
    }
    return state;
}

extern "C" {

FfxVkFsr3_3_1_6FrameGenerationResult ffxVkFsr3_3_1_6FrameGenerationContextCreate(
    const FfxVkFsr3_3_1_6FrameGenerationCreateInfo* createInfo, FfxVkFsr3_3_1_6FrameGenerationContext** context) {
    if (context != nullptr) {
        *context = nullptr;
    }
    if (createInfo == nullptr || context == nullptr || createInfo->physicalDevice == VK_NULL_HANDLE ||
        createInfo->device == VK_NULL_HANDLE || createInfo->maxRenderWidth == 0 || createInfo->maxRenderHeight == 0 ||
        createInfo->displayWidth == 0 || createInfo->displayHeight == 0 ||
        (createInfo->colorFormat != VK_FORMAT_R16G16B16A16_SFLOAT &&
         createInfo->colorFormat != VK_FORMAT_R8G8B8A8_UNORM)) {
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT;
    }
    auto* created = new (std::nothrow) FfxVkFsr3_3_1_6FrameGenerationContext{};
    if (created == nullptr) {
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY;
    }
    created->physicalDevice = createInfo->physicalDevice;
    created->device = createInfo->device;
    created->maxRenderWidth = createInfo->maxRenderWidth;
    created->maxRenderHeight = createInfo->maxRenderHeight;
    created->displayWidth = createInfo->displayWidth;
    created->displayHeight = createInfo->displayHeight;
    created->colorFormat = createInfo->colorFormat;
    created->dispatch = {vkCmdPipelineBarrier};
    created->bridge = ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(created->physicalDevice, created->device, nullptr);
    if (created->bridge == nullptr) {
        delete created;
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY;
    }
    FsrFgImpl::initialize_backend(*created);
    const FfxVkFsr3_3_1_6FrameGenerationResult result = FsrFgImpl::CreateEffects(*created);
    if (result != FFX_VK_FSR3_3_1_6_FRAMEGEN_OK) {
        FsrFgImpl::Destroy(created);
        return result;
    }
    *context = created;
    return FFX_VK_FSR3_3_1_6_FRAMEGEN_OK;
}

void ffxVkFsr3_3_1_6FrameGenerationContextDestroy(FfxVkFsr3_3_1_6FrameGenerationContext* context) {
    if (context != nullptr) {
        FsrFgImpl::Destroy(context);
    }
}

FfxVkFsr3_3_1_6FrameGenerationResult ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(
    FfxVkFsr3_3_1_6FrameGenerationContext* context, FfxVkFsr3_3_1_6FrameGenerationMemoryUsage* usage) {
    if (context == nullptr || usage == nullptr || !context->opticalFlowCreated || !context->interpolationCreated ||
        context->backend.fpGetEffectGpuMemoryUsage == nullptr) {
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT;
    }
    FfxApiEffectMemoryUsage bridgeUsage{};
    const FfxErrorCode code = context->backend.fpGetEffectGpuMemoryUsage(&context->backend, 0, &bridgeUsage);
    if (code != FFX_OK) {
        return FsrFgImpl::ToResult(code);
    }
    FsrFgImpl::OwnedSharedImage* shared[5];
    FsrFgImpl::SharedImagesInOrder(*context, shared);
    uint64_t total = bridgeUsage.totalUsageInBytes;
    for (const FsrFgImpl::OwnedSharedImage* image : shared) {
        total += image->allocationSize;
    }
    usage->totalUsageInBytes = total;
    usage->aliasableUsageInBytes = bridgeUsage.aliasableUsageInBytes;
    return FFX_VK_FSR3_3_1_6_FRAMEGEN_OK;
}

FfxVkFsr3_3_1_6FrameGenerationResult ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(
    FfxVkFsr3_3_1_6FrameGenerationContext* context, const FfxVkFsr3_3_1_6FrameGenerationPrepareInfo* info) {
    if (context == nullptr || info == nullptr || !FsrFgImpl::ValidPrepare(*context, *info)) {
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT;
    }
    ffxVkFsr3_3_1_5BridgeBeginFrame(context->bridge, info->frameId);
    if (!context->initialized) {
        FsrFgImpl::initialize_shared_image_layouts(*context, info->commandBuffer);
        // The jobs the effects scheduled while they were created (clears and uploads of their own).
        const FfxErrorCode code = context->backend.fpExecuteGpuJobs(&context->backend, info->commandBuffer, 0);
        if (code != FFX_OK) {
            return FsrFgImpl::ToResult(code);
        }
        context->initialized = true;
    }
    FfxVkFsr3_3_1_5Resource tokens[3] = {
        FsrFgImpl::import_frame_image(*context, info->color, FFX_API_RESOURCE_STATE_COMPUTE_READ),
        FsrFgImpl::import_frame_image(*context, info->depth, FFX_API_RESOURCE_STATE_COMPUTE_READ),
        FsrFgImpl::import_frame_image(*context, info->motionVectors, FFX_API_RESOURCE_STATE_COMPUTE_READ),
    };
    FfxApiResource resolved[3]{};
    bool imported = true;
    for (int i = 0; i < 3; ++i) {
        if (tokens[i].resource != nullptr) {
            resolved[i] = ffxVkFsr3_3_1_5BridgeResolveResource(context->bridge, tokens[i]);
        }
        imported = imported && resolved[i].resource != nullptr;
    }
    if (!imported) {
        for (FfxVkFsr3_3_1_5Resource token : tokens) {
            if (token.resource != nullptr) {
                ffxVkFsr3_3_1_5BridgeReleaseImportedImage(context->bridge, token);
            }
        }
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY;
    }
    context->color = resolved[0];
    context->pendingImports.assign(tokens, tokens + 3);
    context->prepared = true;
    context->frameId = info->frameId;
    context->renderWidth = info->renderWidth;
    context->renderHeight = info->renderHeight;
    context->preparedColorImage = info->color.image;
    context->preparedDepthImage = info->depth.image;
    context->preparedMotionVectorImage = info->motionVectors.image;

    FfxOpticalflowDispatchDescription opticalFlow{};
    opticalFlow.commandList = info->commandBuffer;
    opticalFlow.color = context->color;
    opticalFlow.opticalFlowVector = context->opticalFlowVector.resource;
    opticalFlow.opticalFlowSCD = context->opticalFlowScd.resource;
    opticalFlow.reset = info->reset == VK_TRUE;
    opticalFlow.backbufferTransferFunction = info->transferFunction;
    opticalFlow.minMaxLuminance = {info->minLuminance, info->maxLuminance};
    FfxErrorCode code = context->effects.opticalflowContextDispatch(&context->opticalFlow, &opticalFlow);
    if (code != FFX_OK) {
        return FsrFgImpl::ToResult(code);
    }
    FfxFrameInterpolationPrepareDescription prepare{};
    prepare.flags = 0;
    prepare.commandList = info->commandBuffer;
    prepare.renderSize = {info->renderWidth, info->renderHeight};
    prepare.jitterOffset = {info->jitterOffsetX, info->jitterOffsetY};
    prepare.motionVectorScale = {info->motionVectorScaleX, info->motionVectorScaleY};
    prepare.frameTimeDelta = info->frameTimeMilliseconds;
    prepare.cameraNear = info->cameraNear;
    prepare.cameraFar = info->cameraFar;
    prepare.viewSpaceToMetersFactor = info->viewSpaceToMeters;
    prepare.cameraFovAngleVertical = info->cameraVerticalFovRadians;
    prepare.depth = resolved[1];
    prepare.motionVectors = resolved[2];
    prepare.frameID = info->frameId;
    prepare.dilatedDepth = context->dilatedDepth.resource;
    prepare.dilatedMotionVectors = context->dilatedMotionVectors.resource;
    prepare.reconstructedPrevDepth = context->reconstructedPreviousDepth.resource;
    std::memcpy(prepare.cameraPosition, info->cameraPosition, sizeof(prepare.cameraPosition));
    std::memcpy(prepare.cameraUp, info->cameraUp, sizeof(prepare.cameraUp));
    std::memcpy(prepare.cameraRight, info->cameraRight, sizeof(prepare.cameraRight));
    std::memcpy(prepare.cameraForward, info->cameraForward, sizeof(prepare.cameraForward));
    code = context->effects.frameInterpolationPrepare(&context->interpolation, &prepare);
    return FsrFgImpl::ToResult(code);
}

FfxVkFsr3_3_1_6FrameGenerationResult ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(
    FfxVkFsr3_3_1_6FrameGenerationContext* context, const FfxVkFsr3_3_1_6FrameGenerationDispatchInfo* info) {
    if (context == nullptr || info == nullptr || !FsrFgImpl::ValidDispatch(*context, *info)) {
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT;
    }
    FfxRect2D rect{};
    if (!FsrFgImpl::InterpolationRect(*context, *info, &rect)) {
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT;
    }
    const VkImage prepared =
        ffxVkFsr3_3_1_5BridgeGetNativeImage(context->bridge, FfxVkFsr3_3_1_5Resource{context->color.resource});
    const VkImage output = info->output.image;
    if (info->color.image != prepared || output == context->preparedColorImage ||
        output == context->preparedDepthImage || output == context->preparedMotionVectorImage ||
        output == info->distortionField.image) {
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT;
    }
    const FfxVkFsr3_3_1_5Resource outputToken =
        FsrFgImpl::import_frame_image(*context, info->output, FFX_API_RESOURCE_STATE_UNORDERED_ACCESS);
    const FfxApiResource outputResource = outputToken.resource != nullptr
                                              ? ffxVkFsr3_3_1_5BridgeResolveResource(context->bridge, outputToken)
                                              : FfxApiResource{};
    if (outputResource.resource == nullptr) {
        if (outputToken.resource != nullptr) {
            ffxVkFsr3_3_1_5BridgeReleaseImportedImage(context->bridge, outputToken);
        }
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY;
    }
    FfxVkFsr3_3_1_5Resource distortionToken{nullptr};
    FfxApiResource distortionResource{};
    if (info->distortionField.image != VK_NULL_HANDLE) {
        distortionToken =
            FsrFgImpl::import_frame_image(*context, info->distortionField, FFX_API_RESOURCE_STATE_COMPUTE_READ);
        if (distortionToken.resource != nullptr) {
            distortionResource = ffxVkFsr3_3_1_5BridgeResolveResource(context->bridge, distortionToken);
        }
        if (distortionResource.resource == nullptr) {
            if (distortionToken.resource != nullptr) {
                ffxVkFsr3_3_1_5BridgeReleaseImportedImage(context->bridge, distortionToken);
            }
            ffxVkFsr3_3_1_5BridgeReleaseImportedImage(context->bridge, outputToken);
            return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY;
        }
    }
    context->pendingImports.push_back(outputToken);
    if (distortionToken.resource != nullptr) {
        context->pendingImports.push_back(distortionToken);
    }

    const FfxApiResourceDescription& flow = context->opticalFlowVector.resource.description;
    FfxFrameInterpolationDispatchDescription dispatch{};
    dispatch.flags = 0;
    dispatch.commandList = info->commandBuffer;
    dispatch.displaySize = {context->displayWidth, context->displayHeight};
    dispatch.renderSize = {context->renderWidth, context->renderHeight};
    dispatch.currentBackBuffer = context->color;
    dispatch.output = outputResource;
    dispatch.interpolationRect = rect;
    dispatch.opticalFlowVector = context->opticalFlowVector.resource;
    dispatch.opticalFlowSceneChangeDetection = context->opticalFlowScd.resource;
    dispatch.opticalFlowBufferSize = {flow.width, flow.height};
    dispatch.opticalFlowScale = {1.0f / static_cast<float>(context->displayWidth),
                                 1.0f / static_cast<float>(context->displayHeight)};
    dispatch.opticalFlowBlockSize = 8;
    dispatch.cameraNear = info->cameraNear;
    dispatch.cameraFar = info->cameraFar;
    dispatch.cameraFovAngleVertical = info->cameraVerticalFovRadians;
    dispatch.viewSpaceToMetersFactor = info->viewSpaceToMeters;
    dispatch.frameTimeDelta = info->frameTimeMilliseconds;
    dispatch.reset = info->reset == VK_TRUE;
    dispatch.backBufferTransferFunction = info->transferFunction;
    dispatch.minMaxLuminance = {info->minLuminance, info->maxLuminance};
    dispatch.frameID = info->frameId;
    dispatch.dilatedDepth = context->dilatedDepth.resource;
    dispatch.dilatedMotionVectors = context->dilatedMotionVectors.resource;
    dispatch.reconstructedPrevDepth = context->reconstructedPreviousDepth.resource;
    dispatch.distortionField = distortionResource;
    const FfxErrorCode code = context->effects.frameInterpolationDispatch(&context->interpolation, &dispatch);
    if (code != FFX_OK) {
        return FsrFgImpl::ToResult(code);
    }
    std::vector<FfxVkFsr3_3_1_5Resource> imports;
    if (!context->spareImportLists.empty()) {
        imports = std::move(context->spareImportLists.back());
        context->spareImportLists.pop_back();
    }
    imports.assign(context->pendingImports.begin(), context->pendingImports.end());
    context->retainedFrames.push_back({context->frameId, std::move(imports)});
    context->pendingImports.clear();
    context->color = FfxApiResource{};
    context->prepared = false;
    context->renderWidth = 0;
    context->renderHeight = 0;
    return FFX_VK_FSR3_3_1_6_FRAMEGEN_OK;
}

FfxVkFsr3_3_1_6FrameGenerationResult ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(
    FfxVkFsr3_3_1_6FrameGenerationContext* context, uint64_t completedFrameId) {
    if (context == nullptr) {
        return FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT;
    }
    if (context->prepared && context->frameId <= completedFrameId) {
        FsrFgImpl::DropPreparedFrame(*context);
    }
    auto& frames = context->retainedFrames;
    auto kept = frames.begin();
    for (auto it = frames.begin(); it != frames.end(); ++it) {
        if (it->frameId <= completedFrameId) {
            FsrFgImpl::ReleaseImports(*context, it->imports);
            context->spareImportLists.push_back(std::move(it->imports));
        } else {
            if (kept != it) {
                *kept = std::move(*it);
            }
            ++kept;
        }
    }
    frames.erase(kept, frames.end());
    ffxVkFsr3_3_1_5BridgeRetireFrame(context->bridge, completedFrameId);
    return FFX_VK_FSR3_3_1_6_FRAMEGEN_OK;
}

} // extern "C"
