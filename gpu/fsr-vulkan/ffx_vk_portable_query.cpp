// The checking half of the portable FSR 3.1 interface: the device capability record and the pure
// validators of every description.
#include <cmath>
#include <new>

#include "ffx_vk_portable_internal.h"

namespace FfxVkPortable {
namespace {

// Every operation in this mask must be offered at once: the capability read masks the device's
// supportedOperations with it and compares for equality, so one absent bit turns
// subgroupOperations off.
constexpr VkSubgroupFeatureFlags kRequiredSubgroupOperations =
    VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT |
    VK_SUBGROUP_FEATURE_BALLOT_BIT | VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT;
// Pins the sum of the six bits, 1 + 2 + 4 + 8 + 16 + 128 = 159 = 0x9F. The relative-shuffle (0x20)
// and clustered (0x40) bits fall in the gap and are not demanded.
static_assert(kRequiredSubgroupOperations == 0x9F);

constexpr VkFormatFeatureFlags kSampled = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
constexpr VkFormatFeatureFlags kStorage = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
constexpr VkFormatFeatureFlags kAttachment = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
// Both copy directions. Table entries that only need to be filled by a copy name the DST bit alone
// instead of using this.
constexpr VkFormatFeatureFlags kTransfer = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
// Five feature bits from four constants, because kTransfer carries two.
constexpr VkFormatFeatureFlags kAllFive = kSampled | kStorage | kAttachment | kTransfer;

// One table row. `features` is a minimum: a device may offer more for the format, but each bit
// listed here has to be present.
struct RequiredFormat {
    VkFormat format;
    VkFormatFeatureFlags features;
};
// The formats the upscaler's passes use, with what each must offer in optimal tiling.
constexpr RequiredFormat kRequiredFormats[] = {
    {VK_FORMAT_R8_UNORM, kAllFive},
    {VK_FORMAT_R8G8_UNORM, kSampled | kStorage | kTransfer},
    {VK_FORMAT_R8G8B8A8_UNORM, kSampled | kStorage | kTransfer},
    {VK_FORMAT_R16_SNORM, kSampled | VK_FORMAT_FEATURE_TRANSFER_DST_BIT},
    {VK_FORMAT_R16_SFLOAT, kAllFive},
    {VK_FORMAT_R16G16_SFLOAT, kAllFive},
    {VK_FORMAT_R16G16B16A16_SFLOAT, kAllFive},
    {VK_FORMAT_R16G16_SINT, kSampled | kStorage | kTransfer},
    {VK_FORMAT_R32_SFLOAT, kAllFive},
    {VK_FORMAT_R32G32_SFLOAT, kSampled | VK_FORMAT_FEATURE_TRANSFER_DST_BIT},
    {VK_FORMAT_R32G32B32A32_SFLOAT, kSampled | kStorage | kTransfer},
    {VK_FORMAT_R32_UINT, kSampled | kStorage | VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT | kTransfer},
};

// Uses Vulkan's two-call enumeration, first the count and then the records. A failed allocation
// gives the same answer as a device without a compute queue, so the caller sees a less capable
// device and not an error.
bool HasComputeQueue(const PhysicalDeviceQueries& queries, VkPhysicalDevice physicalDevice) {
    uint32_t count = 0;
    queries.getQueueFamilyProperties(physicalDevice, &count, nullptr);
    if (count == 0) {
        return false;
    }
    // The nothrow form keeps an allocation failure from leaving as an exception through the extern
    // "C" entry point that leads here.
    auto* families = new (std::nothrow) VkQueueFamilyProperties[count];
    if (families == nullptr) {
        return false;
    }
    // `count` goes in as the capacity and comes back as the number written, so the loop below must
    // use the updated value.
    queries.getQueueFamilyProperties(physicalDevice, &count, families);
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        // A family counts only if it has at least one queue as well as the compute flag. The loop
        // condition ends the search at the first match, which keeps a later family from
        // overwriting `found`.
        found = families[i].queueCount > 0 && (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0;
    }
    delete[] families;
    return found;
}

// All or nothing: the first format that falls short decides the answer, and the record does not
// say which one it was. For example, R32_UINT without storage-image atomics makes the whole result
// false even if the other rows pass.
bool HasRequiredFormats(const PhysicalDeviceQueries& queries, VkPhysicalDevice physicalDevice) {
    for (const RequiredFormat& required : kRequiredFormats) {
        VkFormatProperties properties{};
        queries.getFormatProperties(physicalDevice, required.format, &properties);
        // Masking first ignores features beyond the required ones; comparing with the full set,
        // not with zero, is what rejects a partial match.
        if ((properties.optimalTilingFeatures & required.features) != required.features) {
            return false;
        }
    }
    return true;
}

} // namespace

// The initialisers are positional and must follow the field order of PhysicalDeviceQueries. The
// five function types differ, so a swapped pair fails to compile.
PhysicalDeviceQueries LoaderQueries() {
    return {vkGetPhysicalDeviceProperties, vkGetPhysicalDeviceProperties2, vkGetPhysicalDeviceFeatures2,
            vkGetPhysicalDeviceQueueFamilyProperties, vkGetPhysicalDeviceFormatProperties};
}

// Fills the record in stages: identity, compute queue and formats for any device, then the chained
// properties and features from Vulkan 1.2 on, and last the prerequisite flags derived from those
// fields. Both refusals come before the first write, so a refused call leaves `caps` as it was.
FfxVkPortableResult QueryDeviceCapabilities(const PhysicalDeviceQueries& queries, VkPhysicalDevice physicalDevice,
                                            FfxVkPortableDeviceCapabilities* caps) {
    if (physicalDevice == VK_NULL_HANDLE || caps == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    // A larger size is accepted, but only the 96 bytes of this record are cleared and written.
    if (caps->structSize < sizeof(FfxVkPortableDeviceCapabilities)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE;
    }
    VkPhysicalDeviceProperties properties{};
    queries.getProperties(physicalDevice, &properties);
    *caps = {};
    // The clear above also wiped the caller's size, so it is set again here, to this record's own
    // size and not to the value passed in.
    caps->structSize = sizeof(FfxVkPortableDeviceCapabilities);
    caps->apiVersion = properties.apiVersion;
    caps->driverVersion = properties.driverVersion;
    caps->vendorId = properties.vendorID;
    caps->deviceId = properties.deviceID;
    // Kept in a local because it also gates the three prerequisite flags at the end.
    const bool compute_queue = HasComputeQueue(queries, physicalDevice);
    caps->hasComputeQueue = compute_queue;
    caps->requiredFsr3StorageFormats = HasRequiredFormats(queries, physicalDevice);

    // The feature chains below are core from Vulkan 1.2 on; an older device has none of them, even
    // through extensions.
    const uint32_t major = VK_API_VERSION_MAJOR(properties.apiVersion);
    const uint32_t minor = VK_API_VERSION_MINOR(properties.apiVersion);
    // An old device is a valid answer, not a failure: the result is OK and the fields not yet
    // filled keep the zeros of the clear. Version 1.1 stops here (minor 1 < 2), while 1.2 and any
    // 2.x go on.
    if (major == 0 || (major == 1 && minor < 2)) {
        return FFX_VK_PORTABLE_OK;
    }

    // The property chain is built from its tail: each later record points to the one declared
    // before it, giving properties2, dot_properties, size_control, subgroup. One query then fills
    // all four. The braces zero the remaining members, so a record the driver does not fill in
    // reads as unsupported.
    VkPhysicalDeviceSubgroupProperties subgroup{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    VkPhysicalDeviceSubgroupSizeControlProperties size_control{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES, &subgroup};
    VkPhysicalDeviceShaderIntegerDotProductProperties dot_properties{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES, &size_control};
    VkPhysicalDeviceProperties2 properties2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &dot_properties};
    queries.getProperties2(physicalDevice, &properties2);

    // The feature chain is built the same way, with vulkan12 as its tail and features2 as the head
    // handed to the query. A new record must be linked in between, or its members stay zero and
    // the feature looks absent.
    VkPhysicalDeviceVulkan12Features vulkan12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceSynchronization2Features sync2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES,
                                                   &vulkan12};
    VkPhysicalDeviceShaderIntegerDotProductFeatures dot_features{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES, &sync2};
    VkPhysicalDeviceSubgroupSizeControlFeatures size_control_features{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES, &dot_features};
    VkPhysicalDeviceFeatures2 features2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &size_control_features};
    queries.getFeatures2(physicalDevice, &features2);

    caps->subgroupSize = subgroup.subgroupSize;
    caps->minSubgroupSize = size_control.minSubgroupSize;
    caps->maxSubgroupSize = size_control.maxSubgroupSize;
    // Two conditions: the whole operation mask, and availability in compute shaders. A device
    // reporting 0x8F lacks shuffle: 0x8F & 0x9F is 0x8F, not 0x9F, so the flag is false. One
    // reporting 0xFF passes.
    caps->subgroupOperations =
        (subgroup.supportedOperations & kRequiredSubgroupOperations) == kRequiredSubgroupOperations &&
        (subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0;
    // These fields say what the device supports. What the caller actually enabled is told
    // separately, by the flags of FfxVkPortableDeviceInfo.
    caps->subgroupSizeControl = size_control_features.subgroupSizeControl;
    caps->computeFullSubgroups = size_control_features.computeFullSubgroups;
    caps->shaderFloat16 = vulkan12.shaderFloat16;
    caps->shaderInt8 = vulkan12.shaderInt8;
    caps->storageBuffer8BitAccess = vulkan12.storageBuffer8BitAccess;
    caps->uniformAndStorageBuffer8BitAccess = vulkan12.uniformAndStorageBuffer8BitAccess;
    caps->shaderIntegerDotProduct = dot_features.shaderIntegerDotProduct;
    // This one comes from the property chain, not the feature chain: the feature says that integer
    // dot products can be used, the property that the signed 8-bit form is accelerated. The FSR 4
    // flag below asks for both.
    caps->acceleratedSignedInt8DotProduct = dot_properties.integerDotProduct8BitSignedAccelerated;
    caps->timelineSemaphore = vulkan12.timelineSemaphore;
    caps->synchronization2 = sync2.synchronization2;

    // Without a compute queue the three flags stay false from the clear. They are computed from
    // fields of `caps`, so this block has to come after all the assignments above.
    if (compute_queue) {
        // Storage writes without a format are required here but have no field of their own in the
        // record. A device can therefore show both visible conditions as true and still fail this
        // flag.
        caps->fsr3ComputePrerequisites = caps->subgroupOperations && caps->requiredFsr3StorageFormats &&
                                         features2.features.shaderStorageImageWriteWithoutFormat;
        // Builds on the flag just set, so the order of these two statements matters.
        caps->fsr3FrameGenerationPrerequisites = caps->fsr3ComputePrerequisites && caps->timelineSemaphore;
        // Independent of the FSR 3 flags: neither the format table nor writes without a format
        // count here. shaderFloat16, the subgroup size control fields and synchronization2 are
        // only reported; they gate none of the three flags.
        caps->fsr4Int8Prerequisites = caps->subgroupOperations && caps->shaderInt8 && caps->storageBuffer8BitAccess &&
                                      caps->uniformAndStorageBuffer8BitAccess && caps->shaderIntegerDotProduct &&
                                      caps->acceleratedSignedInt8DotProduct;
    }
    return FFX_VK_PORTABLE_OK;
}

namespace {

using Issues = FfxVkPortableValidationIssues;

constexpr uint32_t kImageSize = sizeof(FfxVkPortableImage);
// The largest float below pi: a vertical field of view must stay under half a turn.
constexpr float kPi = 3.1415927f;

bool ExtentIsValid(FfxVkPortableExtent2D extent) {
    return extent.width > 0 && extent.height > 0;
}

// The order of arguments matters: the first must not exceed the second on either axis, and equal
// sizes fit. A zero extent fits anything, which is why callers test ExtentIsValid separately.
bool ExtentFits(FfxVkPortableExtent2D extent, FfxVkPortableExtent2D container) {
    return extent.width <= container.width && extent.height <= container.height;
}

bool IsFinite(float value) {
    return std::isfinite(value);
}

// Collects every problem of one image instead of stopping at the first. `required` is the smallest
// acceptable extent and `usage` a set of bits that must all be present; a larger image or extra
// usage bits are fine.
Issues ImageIssues(const FfxVkPortableImage& image, FfxVkPortableExtent2D required, VkImageUsageFlags usage,
                   bool check_handle) {
    Issues issues = 0;
    // The optional path has already found a non-null handle and passes false.
    if (check_handle && image.image == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE;
    }
    if (image.format == VK_FORMAT_UNDEFINED) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED;
    }
    // For a required 1920x1080, an image of 1920x1088 passes and one of 1280x1080 does not. The
    // validity test is needed as well, because a zero-sized image would otherwise fit a zero
    // `required`.
    if (!ExtentIsValid(image.extent) || !ExtentFits(required, image.extent)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL;
    }
    // Several faults share this one bit: missing usage flags, no mip level, a layer count other
    // than exactly one, or no aspect. The bit alone does not tell which applies.
    if ((image.usage & usage) != usage || image.mipCount == 0 || image.arrayLayers != 1 || image.aspect == 0 ||
        image.state > FFX_VK_PORTABLE_RESOURCE_STATE_PRESENT) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE;
    }
    return issues;
}

Issues ValidateRequiredImage(const FfxVkPortableImage& image, FfxVkPortableExtent2D required,
                             VkImageUsageFlags usage) {
    // A short record may not hold the fields read below, so this is reported alone and the rest is
    // left unread.
    if (image.structSize < kImageSize) {
        return FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    return ImageIssues(image, required, usage, true);
}

// An absent image still needs its structSize set: the size is tested before the handle, so a
// record left entirely zero is reported as a size issue, not taken as absent.
Issues ValidateOptionalSampledImage(const FfxVkPortableImage& image, FfxVkPortableExtent2D required) {
    if (image.structSize < kImageSize) {
        return FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    // With no image, the format, extent, usage and the other fields are ignored and may hold
    // anything.
    if (image.image == VK_NULL_HANDLE) {
        return 0;
    }
    return ImageIssues(image, required, VK_IMAGE_USAGE_SAMPLED_BIT, false);
}

// Shared by the upscale and both frame generation validators. The near plane must be the smaller
// distance whatever the depth-inverted flag says, since that flag is not consulted here.
Issues ValidateCamera(float near_plane, float far_plane, float fov, float meters, bool infinite_depth) {
    Issues issues = 0;
    // The far plane must be finite even when `infinite_depth` is set: passing infinity for it
    // raises this bit.
    if (!IsFinite(near_plane) || !IsFinite(far_plane) || !IsFinite(fov) || !IsFinite(meters)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE;
    }
    // Written so that a NaN fails each comparison the same way as an out-of-range value.
    if (!(fov > 0.0f) || !(near_plane > 0.0f) || !(fov < kPi) || !(meters > 0.0f)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_CAMERA;
    }
    // With infinite depth the far plane is not compared, so a finite placeholder such as 0 passes.
    // Otherwise near and far must differ: 0.1 and 0.1 is refused.
    if (!infinite_depth && !(near_plane < far_plane)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_CAMERA;
    }
    return issues;
}

// The range must be non-empty and start at zero or above: 0 to 1000 passes, 100 to 100 does not.
Issues LuminanceIssues(float min_luminance, float max_luminance, FfxVkPortableTransferFunction transfer) {
    Issues issues = 0;
    if (!IsFinite(min_luminance) || !IsFinite(max_luminance)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE;
    }
    // Unlike the camera tests, these comparisons are false for a NaN, so a NaN luminance is
    // reported only through the non-finite bit set above.
    if (min_luminance < 0.0f || max_luminance <= min_luminance || transfer > FFX_VK_PORTABLE_TRANSFER_FUNCTION_SCRGB) {
        issues |= FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE;
    }
    return issues;
}

// Shared by both kinds of create info: `second` is the output or display size.
Issues CreateSizeIssues(FfxVkPortableExtent2D max_render, FfxVkPortableExtent2D second) {
    Issues issues = 0;
    if (!ExtentIsValid(max_render) || !ExtentIsValid(second)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT;
    }
    // In create info this bit means that the second size is smaller than the render size on some
    // axis, for example a 2560x1440 maximum render size with a 1920x1080 output. Equal sizes are
    // accepted. A zero output with a non-zero render size raises both bits.
    if (second.width < max_render.width || second.height < max_render.height) {
        issues |= FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM;
    }
    return issues;
}

// Tells whether the record may be read at all. The dispatch validator asks this separately from
// the create issues, because a readable record can have issues of its own.
bool CreateInfoUsable(const FfxVkPortableUpscaleCreateInfo* info) {
    return info != nullptr && info->structSize >= sizeof(FfxVkPortableUpscaleCreateInfo);
}

bool CreateInfoUsable(const FfxVkPortableFrameGenerationCreateInfo* info) {
    return info != nullptr && info->structSize >= sizeof(FfxVkPortableFrameGenerationCreateInfo);
}

bool FrameGenerationDepthInfinite(const FfxVkPortableFrameGenerationCreateInfo* create) {
    return (create->flags & FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE) != 0;
}

} // namespace
} // namespace FfxVkPortable

using namespace FfxVkPortable;

extern "C" {

FfxVkPortableResult ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physicalDevice,
                                                         FfxVkPortableDeviceCapabilities* caps) {
    return QueryDeviceCapabilities(LoaderQueries(), physicalDevice, caps);
}

// A null pointer and a short record both come back as the struct size issue.
FfxVkPortableValidationIssues ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* info) {
    if (!CreateInfoUsable(info)) {
        return FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    return CreateSizeIssues(info->maxRenderSize, info->maxOutputSize);
}

// Adds to the shared size rules that both formats must be known at creation; the two share one
// issue bit.
FfxVkPortableValidationIssues ffxVkPortableValidateFrameGenerationCreateInfo(
    const FfxVkPortableFrameGenerationCreateInfo* info) {
    if (!CreateInfoUsable(info)) {
        return FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    Issues issues = CreateSizeIssues(info->maxRenderSize, info->displaySize);
    if (info->interpolationSourceFormat == VK_FORMAT_UNDEFINED || info->outputFormat == VK_FORMAT_UNDEFINED) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED;
    }
    return issues;
}

// Gathers the issues of the create info and of the dispatch into one mask, so a caller sees them
// together. It returns early only when one of the two records cannot be read.
FfxVkPortableValidationIssues ffxVkPortableValidateUpscaleDispatchInfo(const FfxVkPortableUpscaleCreateInfo* create,
                                                                       const FfxVkPortableUpscaleDispatchInfo* info) {
    Issues issues = ffxVkPortableValidateUpscaleCreateInfo(create);
    // Tests readability and not `issues != 0`: a create info with, say, a zero extent still has
    // limits to compare with, so the checks go on.
    if (!CreateInfoUsable(create)) {
        return issues;
    }
    if (info == nullptr || info->structSize < sizeof(FfxVkPortableUpscaleDispatchInfo)) {
        // The OR keeps whatever was already found in the create info.
        return issues | FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    const FfxVkPortableExtent2D render = info->renderSize;
    const FfxVkPortableExtent2D output = info->outputSize;
    if (info->commandBuffer == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE;
    }
    // The zero test and the two maximum tests are separate because a zero extent passes
    // ExtentFits.
    if (!ExtentIsValid(render) || !ExtentIsValid(output)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT;
    }
    if (!ExtentFits(render, create->maxRenderSize)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM;
    }
    if (!ExtentFits(output, create->maxOutputSize)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM;
    }
    issues |= ValidateRequiredImage(info->color, render, VK_IMAGE_USAGE_SAMPLED_BIT);
    issues |= ValidateRequiredImage(info->depth, render, VK_IMAGE_USAGE_SAMPLED_BIT);
    issues |= ValidateRequiredImage(info->motionVectors, render, VK_IMAGE_USAGE_SAMPLED_BIT);
    // The output is measured against the output size and needs storage usage because the compute
    // passes write to it; the inputs above are sampled.
    issues |= ValidateRequiredImage(info->output, output, VK_IMAGE_USAGE_STORAGE_BIT);
    // Exposure only has to cover one texel, so its requirement does not follow the render size.
    issues |= ValidateOptionalSampledImage(info->exposure, {1, 1});
    issues |= ValidateOptionalSampledImage(info->reactiveMask, render);
    issues |= ValidateOptionalSampledImage(info->transparencyAndCompositionMask, render);
    // Only values that ValidateCamera does not see are listed; it makes the same test for the
    // camera's own.
    if (!IsFinite(info->jitterOffset.x) || !IsFinite(info->jitterOffset.y) || !IsFinite(info->motionVectorScale.x) ||
        !IsFinite(info->motionVectorScale.y) || !IsFinite(info->frameTimeMilliseconds) ||
        !IsFinite(info->preExposure) || !IsFinite(info->sharpness)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE;
    }
    // Negated so that a NaN fails it too: a NaN frame time raises both the non-finite and the
    // frame time bit. Zero is refused.
    if (!(info->frameTimeMilliseconds > 0.0f)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_FRAME_TIME;
    }
    if (!(info->preExposure > 0.0f)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_PRE_EXPOSURE;
    }
    // Both ends of 0 to 1 are allowed. The range is enforced even when enableSharpening is off, so
    // the field needs a valid value either way.
    if (info->sharpness < 0.0f || info->sharpness > 1.0f) {
        issues |= FFX_VK_PORTABLE_VALIDATION_SHARPNESS;
    }
    issues |= ValidateCamera(info->cameraNear, info->cameraFar, info->cameraVerticalFovRadians,
                             info->viewSpaceToMeters, (create->flags & FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE) != 0);
    return issues;
}

// Follows the pattern of the upscale check, with only depth and motion vectors as images and the
// luminance range added.
FfxVkPortableValidationIssues ffxVkPortableValidateFrameGenerationPrepareInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create, const FfxVkPortableFrameGenerationPrepareInfo* info) {
    Issues issues = ffxVkPortableValidateFrameGenerationCreateInfo(create);
    if (!CreateInfoUsable(create)) {
        return issues;
    }
    if (info == nullptr || info->structSize < sizeof(FfxVkPortableFrameGenerationPrepareInfo)) {
        return issues | FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    const FfxVkPortableExtent2D render = info->renderSize;
    if (info->commandBuffer == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE;
    }
    if (!ExtentIsValid(render)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT;
    }
    if (!ExtentFits(render, create->maxRenderSize)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM;
    }
    issues |= ValidateRequiredImage(info->depth, render, VK_IMAGE_USAGE_SAMPLED_BIT);
    issues |= ValidateRequiredImage(info->motionVectors, render, VK_IMAGE_USAGE_SAMPLED_BIT);
    if (!IsFinite(info->jitterOffset.x) || !IsFinite(info->jitterOffset.y) || !IsFinite(info->motionVectorScale.x) ||
        !IsFinite(info->motionVectorScale.y) || !IsFinite(info->frameTimeMilliseconds)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE;
    }
    if (!(info->frameTimeMilliseconds > 0.0f)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_FRAME_TIME;
    }
    issues |= LuminanceIssues(info->minLuminance, info->maxLuminance, info->transferFunction);
    issues |= ValidateCamera(info->cameraNear, info->cameraFar, info->cameraVerticalFovRadians,
                             info->viewSpaceToMeters, FrameGenerationDepthInfinite(create));
    return issues;
}

// Works at display size: the source, the output and the optional distortion field must each cover
// the display size of this dispatch, which itself must fit the one given at creation.
FfxVkPortableValidationIssues ffxVkPortableValidateFrameGenerationDispatchInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create, const FfxVkPortableFrameGenerationDispatchInfo* info) {
    Issues issues = ffxVkPortableValidateFrameGenerationCreateInfo(create);
    if (!CreateInfoUsable(create)) {
        return issues;
    }
    if (info == nullptr || info->structSize < sizeof(FfxVkPortableFrameGenerationDispatchInfo)) {
        return issues | FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    const FfxVkPortableExtent2D display = info->displaySize;
    if (info->commandBuffer == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE;
    }
    if (!ExtentIsValid(display)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT;
    }
    if (!ExtentFits(display, create->displaySize)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM;
    }
    // A present HUD-less image replaces the current colour as the one checked, and currentColor is
    // then not examined at all. When it is absent, only its null handle is read, so its structSize
    // does not matter.
    const FfxVkPortableImage& source =
        info->hudlessColor.image != VK_NULL_HANDLE ? info->hudlessColor : info->currentColor;
    // The source needs both usages; either one missing raises the usage bit.
    issues |= ValidateRequiredImage(source, display, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    issues |= ValidateRequiredImage(info->output, display, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
    issues |= ValidateOptionalSampledImage(info->distortionField, display);
    const FfxVkPortableRect2D rect = info->interpolationRect;
    // Sums in 64 bits: a rectangle near the top of the u32 range must not wrap into range.
    if (rect.x < 0 || rect.y < 0 || rect.width == 0 || rect.height == 0 ||
        int64_t{rect.x} + int64_t{rect.width} > int64_t{display.width} ||
        int64_t{rect.y} + int64_t{rect.height} > int64_t{display.height}) {
        // On a 1920-wide display, x = 100 with width 1820 ends at exactly 1920 and passes; width
        // 1821 fails. With x = 1 and width 4294967295, a 32-bit sum would wrap to 0 and pass,
        // while the 64-bit sum is 4294967296 and fails.
        issues |= FFX_VK_PORTABLE_VALIDATION_INTERPOLATION_RECT;
    }
    if (!IsFinite(info->frameTimeMilliseconds) || !IsFinite(info->minLuminance) || !IsFinite(info->maxLuminance)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE;
    }
    if (!(info->frameTimeMilliseconds > 0.0f)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_FRAME_TIME;
    }
    // The same rule as LuminanceIssues written out in place, with 3 being one past the scRGB
    // value. A change to the range or to the transfer functions has to be made in both.
    if (info->minLuminance < 0.0f || info->maxLuminance <= info->minLuminance ||
        info->transferFunction >= 3) {
        issues |= FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE;
    }
    issues |= ValidateCamera(info->cameraNear, info->cameraFar, info->cameraVerticalFovRadians,
                             info->viewSpaceToMeters, FrameGenerationDepthInfinite(create));
    return issues;
}

// Looks up one exact value, not a mask: 0 gives "none", while two bits together, such as 3, give
// "unknown". To describe a mask, call it once for each set bit. The strings are literals, so the
// caller must not free them.
const char* ffxVkPortableValidationIssueName(FfxVkPortableValidationIssues bit) {
    struct Name {
        Issues bit;
        const char* name;
    };
    // A new issue bit needs a row here, or it is reported as "unknown".
    static constexpr Name kNames[] = {
        {FFX_VK_PORTABLE_VALIDATION_NONE, "none"},
        {FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE, "struct size"},
        {FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE, "null handle"},
        {FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT, "zero extent"},
        {FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM, "render size exceeds maximum"},
        {FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM, "output size exceeds maximum"},
        {FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL, "resource too small"},
        {FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED, "resource format undefined"},
        {FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE, "resource usage"},
        {FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE, "non-finite value"},
        {FFX_VK_PORTABLE_VALIDATION_FRAME_TIME, "frame time"},
        {FFX_VK_PORTABLE_VALIDATION_PRE_EXPOSURE, "pre-exposure"},
        {FFX_VK_PORTABLE_VALIDATION_SHARPNESS, "sharpness"},
        {FFX_VK_PORTABLE_VALIDATION_CAMERA, "camera"},
        {FFX_VK_PORTABLE_VALIDATION_INTERPOLATION_RECT, "interpolation rectangle"},
        {FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE, "luminance range"},
    };
    for (const Name& name : kNames) {
        if (name.bit == bit) {
            return name.name;
        }
    }
    return "unknown";
}

} // extern "C"
