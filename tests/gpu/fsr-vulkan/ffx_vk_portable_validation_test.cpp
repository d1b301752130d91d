// The pure validators of the portable FSR 3.1 interface, as tables of descriptions with one fault
// each and the issue mask it must give.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "ffx_vk_portable.h"

namespace FsrValidationTest {

// Feeds descriptions to the validation functions without creating a Vulkan device and compares the
// returned bit mask exactly, so a missing bit and an extra bit both fail. Small builders make a
// description that passes; a table row then edits a fresh copy, and the loop below the table
// validates it against a create info and prints the row's text on a mismatch. The masks also pin
// the order of checks: a struct size that is too short hides whatever else is wrong behind it.
// Builders and rows depend on each other, since a changed default size, usage or range shifts the
// expected bits of many rows.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Any non-null handle: the validators never use it.
template <typename T>
T Handle(uintptr_t value) {
    // The cast needs handle types that are pointers, as Vulkan's are on 64-bit platforms. The
    // resulting value points at nothing, so it must not reach a real Vulkan call.
    return reinterpret_cast<T>(value);
}

// Builds a single-mip, single-layer image whose size and usage the caller picks, as those are what
// the checks compare with the role of the image. Depth and motion vectors get the same colour
// aspect and half-float format, and the "valid" rows show that this is accepted.
FfxVkPortableImage Image(uint32_t width, uint32_t height, VkImageUsageFlags usage) {
    FfxVkPortableImage image{};
    image.structSize = sizeof(image);
    image.image = Handle<VkImage>(0x1000);
    image.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    image.extent = {width, height};
    image.mipCount = 1;
    image.arrayLayers = 1;
    image.usage = usage;
    image.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    image.state = FFX_VK_PORTABLE_RESOURCE_STATE_COMPUTE_READ;
    return image;
}

// An optional image that is left out: the handle stays null, but the struct size must still be
// filled in. The row "absent exposure with short struct" shows that the size is checked even when
// there is no image.
FfxVkPortableImage Absent() {
    FfxVkPortableImage image{};
    image.structSize = sizeof(image);
    return image;
}

// The positional initializer follows the field order of the struct: size, flags, maximum render
// size, maximum output size. Dispatch() uses these same two sizes, so its description sits exactly
// at the limits.
FfxVkPortableUpscaleCreateInfo UpscaleCreate(uint32_t flags = 0) {
    return {sizeof(FfxVkPortableUpscaleCreateInfo), flags, {1280, 720}, {1920, 1080}};
}

// Baseline for the upscale rows, valid against UpscaleCreate(). The images are exactly as large as
// the render and output sizes, with no slack, so enlarging a size by one pixel breaks two rules: a
// render width of 1281 exceeds both the 1280 maximum and the 1280 wide inputs.
FfxVkPortableUpscaleDispatchInfo Dispatch() {
    FfxVkPortableUpscaleDispatchInfo info{};
    info.structSize = sizeof(info);
    info.commandBuffer = Handle<VkCommandBuffer>(0x2000);
    info.color = Image(1280, 720, VK_IMAGE_USAGE_SAMPLED_BIT);
    info.depth = Image(1280, 720, VK_IMAGE_USAGE_SAMPLED_BIT);
    info.motionVectors = Image(1280, 720, VK_IMAGE_USAGE_SAMPLED_BIT);
    // The three optional images start absent, so a row that supplies one tests that image's own
    // rules alone.
    info.exposure = Absent();
    info.reactiveMask = Absent();
    info.transparencyAndCompositionMask = Absent();
    info.output = Image(1920, 1080, VK_IMAGE_USAGE_STORAGE_BIT);
    info.jitterOffset = {0.25f, -0.25f};
    info.motionVectorScale = {1.0f, 1.0f};
    info.renderSize = {1280, 720};
    info.outputSize = {1920, 1080};
    info.frameTimeMilliseconds = 16.6f;
    info.preExposure = 1.0f;
    info.cameraNear = 0.1f;
    info.cameraFar = 1000.0f;
    info.cameraVerticalFovRadians = 1.0f;
    info.viewSpaceToMeters = 1.0f;
    info.sharpness = 0.5f;
    return info;
}

// Covers the size rules between render and output, then the two ways a struct can be unusable: a
// null pointer and a short size.
TEST(FfxVkPortableValidation, UpscaleCreateInfo) {
    // The sizes are compared per axis and may be equal. 1280x1200 to 1920x1080 fails on height
    // alone, since 1200 > 1080 although the width fits. An output of 1920x0 sets two bits: the
    // extent is zero, and 720 also exceeds 0.
    const struct {
        FfxVkPortableExtent2D render, output;
        uint64_t expected;
    } cases[] = {
        {{1280, 720}, {1920, 1080}, 0},
        {{1920, 1080}, {1920, 1080}, 0},
        {{1920, 1080}, {1280, 720}, FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM},
        {{0, 1080}, {1920, 1080}, FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT},
        {{1280, 720}, {1920, 0}, FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT | FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM},
        {{1280, 1200}, {1920, 1080}, FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM},
    };
    for (const auto& c : cases) {
        const FfxVkPortableUpscaleCreateInfo info{sizeof(info), 0, c.render, c.output};
        EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&info), c.expected)
            << c.render.width << "x" << c.render.height << " -> " << c.output.width << "x" << c.output.height;
    }
    // A null pointer has no bit of its own; it is reported as a struct size issue.
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(nullptr), FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE);
    FfxVkPortableUpscaleCreateInfo small = UpscaleCreate();
    small.structSize = 23;
    // A second fault behind the short size. A zero extent would normally add its own bit, so the
    // expected mask proves that the validator stops at the size and does not judge the later
    // fields.
    small.maxRenderSize = {0, 0};
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&small), FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE);
}

// Runs the edits on a valid dispatch description. NaN is the case to watch: in the frame time or
// the near plane it sets the non-finite bit and the field's own range bit, but in the sharpness it
// sets the non-finite bit alone.
TEST(FfxVkPortableValidation, UpscaleDispatchEdgeCases) {
    using Edit = std::function<void(FfxVkPortableUpscaleDispatchInfo&)>;
    // Several rows mark both sides of a limit. Sharpness passes at 0 and 1 and fails at -0.0001
    // and 1.0001. The field of view must stay below pi: 3.14159 passes, while 3.1415927f, which as
    // a float lies just above pi, fails. Resource state 8 passes and 9 does not.
    const struct {
        const char* what;
        Edit edit;
        uint64_t expected;
        // Flags for the create info, because the depth convention belongs to the context and not
        // to the dispatch. It comes last with a default so that rows which need no flag can leave
        // it out.
        uint32_t flags = 0;
    } cases[] = {
        {"valid", [](auto&) {}, 0},
        {"null command buffer", [](auto& d) { d.commandBuffer = VK_NULL_HANDLE; }, FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE},
        {"zero render size", [](auto& d) { d.renderSize = {0, 720}; }, FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT},
        {"render above maximum", [](auto& d) { d.renderSize = {1281, 720}; },
         FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM | FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"output above maximum", [](auto& d) { d.outputSize = {1920, 1081}; },
         FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM | FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"color struct size 40 with null handle",
         [](auto& d) {
             d.color.structSize = 40;
             // The null handle is a fault too, but it must not show in the mask: once the struct
             // size is wrong, the rest of that image is not judged.
             d.color.image = VK_NULL_HANDLE;
         },
         FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE},
        {"depth null", [](auto& d) { d.depth.image = VK_NULL_HANDLE; }, FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE},
        {"motion format undefined", [](auto& d) { d.motionVectors.format = VK_FORMAT_UNDEFINED; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED},
        {"color smaller than render size", [](auto& d) { d.color.extent = {1280, 719}; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"color without sampled usage", [](auto& d) { d.color.usage = VK_IMAGE_USAGE_STORAGE_BIT; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"output without storage usage", [](auto& d) { d.output.usage = VK_IMAGE_USAGE_SAMPLED_BIT; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"no mips", [](auto& d) { d.depth.mipCount = 0; }, FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"two layers", [](auto& d) { d.depth.arrayLayers = 2; }, FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"no aspect", [](auto& d) { d.depth.aspect = 0; }, FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"state 9", [](auto& d) { d.output.state = 9; }, FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"state 8", [](auto& d) { d.output.state = FFX_VK_PORTABLE_RESOURCE_STATE_PRESENT; }, 0},
        {"absent exposure", [](auto& d) { d.exposure = Absent(); }, 0},
        {"exposure 1x1", [](auto& d) { d.exposure = Image(1, 1, VK_IMAGE_USAGE_SAMPLED_BIT); }, 0},
        {"exposure 0x0",
         [](auto& d) { d.exposure = Image(0, 0, VK_IMAGE_USAGE_SAMPLED_BIT); },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"absent exposure with short struct", [](auto& d) { d.exposure.structSize = 47; },
         FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE},
        {"reactive mask below render size",
         [](auto& d) { d.reactiveMask = Image(640, 720, VK_IMAGE_USAGE_SAMPLED_BIT); },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"transparency mask not sampled",
         [](auto& d) { d.transparencyAndCompositionMask = Image(1280, 720, VK_IMAGE_USAGE_STORAGE_BIT); },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"sharpness 1", [](auto& d) { d.sharpness = 1.0f; }, 0},
        {"sharpness 0", [](auto& d) { d.sharpness = 0.0f; }, 0},
        {"sharpness 1.0001", [](auto& d) { d.sharpness = 1.0001f; }, FFX_VK_PORTABLE_VALIDATION_SHARPNESS},
        {"sharpness -0.0001", [](auto& d) { d.sharpness = -0.0001f; }, FFX_VK_PORTABLE_VALIDATION_SHARPNESS},
        {"sharpness NaN", [](auto& d) { d.sharpness = kNaN; }, FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE},
        {"sharpness out of range while sharpening is off",
         [](auto& d) {
             d.enableSharpening = VK_FALSE;
             // The range is enforced even with sharpening switched off, so a caller must keep this
             // value within 0 to 1 in either case.
             d.sharpness = 2.0f;
         },
         FFX_VK_PORTABLE_VALIDATION_SHARPNESS},
        {"jitter infinite", [](auto& d) { d.jitterOffset.y = kInf; }, FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE},
        {"motion scale NaN", [](auto& d) { d.motionVectorScale.x = kNaN; }, FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE},
        {"frame time 0", [](auto& d) { d.frameTimeMilliseconds = 0.0f; }, FFX_VK_PORTABLE_VALIDATION_FRAME_TIME},
        {"frame time NaN", [](auto& d) { d.frameTimeMilliseconds = kNaN; },
         FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE | FFX_VK_PORTABLE_VALIDATION_FRAME_TIME},
        {"pre-exposure negative", [](auto& d) { d.preExposure = -1.0f; }, FFX_VK_PORTABLE_VALIDATION_PRE_EXPOSURE},
        {"near beyond far",
         [](auto& d) {
             // Without depth flags the far plane must lie beyond the near plane; 10 against 0.1
             // breaks that.
             d.cameraNear = 10.0f;
             d.cameraFar = 0.1f;
         },
         FFX_VK_PORTABLE_VALIDATION_CAMERA},
        {"near beyond far with inverted depth",
         [](auto& d) {
             // Inverted depth does not swap the meaning of the two fields: near is still the
             // smaller distance, so the same values fail again.
             d.cameraNear = 10.0f;
             d.cameraFar = 0.1f;
         },
         FFX_VK_PORTABLE_VALIDATION_CAMERA, FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED},
        {"near beyond far with infinite depth",
         [](auto& d) {
             // With infinite depth the far plane is no longer compared with the near plane, so the
             // same pair passes. The value must still be finite, as the next row shows: an
             // infinite far plane sets the non-finite bit even under this flag.
             d.cameraNear = 10.0f;
             d.cameraFar = 0.1f;
         },
         0, FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE},
        {"far infinite with infinite depth", [](auto& d) { d.cameraFar = kInf; },
         FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE, FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE},
        {"near NaN", [](auto& d) { d.cameraNear = kNaN; },
         FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE | FFX_VK_PORTABLE_VALIDATION_CAMERA},
        {"near 0", [](auto& d) { d.cameraNear = 0.0f; }, FFX_VK_PORTABLE_VALIDATION_CAMERA},
        {"fov pi", [](auto& d) { d.cameraVerticalFovRadians = 3.1415927f; }, FFX_VK_PORTABLE_VALIDATION_CAMERA},
        {"fov 3.14159", [](auto& d) { d.cameraVerticalFovRadians = 3.14159f; }, 0},
        {"fov 0", [](auto& d) { d.cameraVerticalFovRadians = 0.0f; }, FFX_VK_PORTABLE_VALIDATION_CAMERA},
        {"metres 0", [](auto& d) { d.viewSpaceToMeters = 0.0f; }, FFX_VK_PORTABLE_VALIDATION_CAMERA},
    };
    // Both descriptions are rebuilt for each row, so an edit cannot leak into the next one.
    for (const auto& c : cases) {
        const FfxVkPortableUpscaleCreateInfo create = UpscaleCreate(c.flags);
        FfxVkPortableUpscaleDispatchInfo info = Dispatch();
        c.edit(info);
        EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, &info), c.expected) << c.what;
    }
}

// Follows one pair of descriptions through successive faults, so the order of the statements
// matters: the null command buffer set early on stays in place and shows, at each later step,
// whether the validator got as far as the dispatch fields.
TEST(FfxVkPortableValidation, DispatchChecksStartWithTheCreateInfo) {
    FfxVkPortableUpscaleCreateInfo create = UpscaleCreate();
    FfxVkPortableUpscaleDispatchInfo info = Dispatch();
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, nullptr), FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE);
    info.structSize = 431;
    // Hidden for now by the short struct size on the line above; it appears in the mask once that
    // size is restored.
    info.commandBuffer = VK_NULL_HANDLE;
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, &info), FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE);
    // A faulty create info adds its issues; an unusable one stops before the description.
    create.maxOutputSize = {1280, 700};
    // Lets the validator past the size check, so the null command buffer is now reported next to
    // the create info's issue, a maximum render height of 720 above the new output height of 700.
    info.structSize = sizeof(info);
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, &info),
              FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM | FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE);
    // Too short to be read at all, so the null handle disappears from the mask again.
    create.structSize = 8;
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, &info), FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE);
    // With both pointers null the result is still the single struct size bit.
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(nullptr, nullptr), FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE);
}

// Baseline for the frame generation tests, with the same two sizes as UpscaleCreate() and two
// defined formats, since an undefined output format is an issue of its own.
FfxVkPortableFrameGenerationCreateInfo FrameGenerationCreate() {
    return {sizeof(FfxVkPortableFrameGenerationCreateInfo), 0, {1280, 720}, {1920, 1080},
            VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM};
}

// Checks the create info first, then uses a valid one as the limit for the prepare rows.
TEST(FfxVkPortableValidation, FrameGenerationCreateAndPrepare) {
    FfxVkPortableFrameGenerationCreateInfo create = FrameGenerationCreate();
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&create), 0u);
    create.outputFormat = VK_FORMAT_UNDEFINED;
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&create),
              FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED);
    // Starts over from a valid description, so the short size is the one fault left.
    create = FrameGenerationCreate();
    create.structSize = 31;
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&create), FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE);

    // Baseline for the prepare rows, again with images exactly as large as the render size. The
    // transfer function is left at its zero value, which passes.
    const auto prepare = [] {
        FfxVkPortableFrameGenerationPrepareInfo info{};
        info.structSize = sizeof(info);
        info.commandBuffer = Handle<VkCommandBuffer>(0x2000);
        info.depth = Image(1280, 720, VK_IMAGE_USAGE_SAMPLED_BIT);
        info.motionVectors = Image(1280, 720, VK_IMAGE_USAGE_SAMPLED_BIT);
        info.renderSize = {1280, 720};
        info.motionVectorScale = {1.0f, 1.0f};
        info.frameTimeMilliseconds = 16.6f;
        info.cameraNear = 0.1f;
        info.cameraFar = 100.0f;
        info.cameraVerticalFovRadians = 1.0f;
        info.viewSpaceToMeters = 1.0f;
        // A minimum of exactly 0 is allowed, but the maximum must be greater than the minimum: the
        // row that lowers the maximum to 0 fails with the luminance bit. That bit also stands for
        // an unknown transfer function, such as 3.
        info.minLuminance = 0.0f;
        info.maxLuminance = 1.0f;
        // The camera vectors are not checked.
        info.cameraForward = {kNaN, kInf, 0.0f};
        return info;
    };
    using Edit = std::function<void(FfxVkPortableFrameGenerationPrepareInfo&)>;
    const struct {
        const char* what;
        Edit edit;
        uint64_t expected;
    } cases[] = {
        {"valid", [](auto&) {}, 0},
        {"render above maximum", [](auto& d) { d.renderSize = {1280, 721}; },
         FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM | FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"depth null", [](auto& d) { d.depth.image = VK_NULL_HANDLE; }, FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE},
        {"negative minimum luminance", [](auto& d) { d.minLuminance = -0.1f; },
         FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE},
        {"maximum at minimum", [](auto& d) { d.maxLuminance = 0.0f; }, FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE},
        {"transfer function 3", [](auto& d) { d.transferFunction = 3; }, FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE},
        {"transfer function scRGB", [](auto& d) { d.transferFunction = FFX_VK_PORTABLE_TRANSFER_FUNCTION_SCRGB; }, 0},
        {"luminance NaN", [](auto& d) { d.maxLuminance = kNaN; }, FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE},
        {"frame time negative", [](auto& d) { d.frameTimeMilliseconds = -1.0f; },
         FFX_VK_PORTABLE_VALIDATION_FRAME_TIME},
        {"short", [](auto& d) { d.structSize = 231; }, FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE},
    };
    // The variable still holds the struct size of 31 from above; without this reset each row would
    // report a struct size issue instead of its own.
    create = FrameGenerationCreate();
    for (const auto& c : cases) {
        FfxVkPortableFrameGenerationPrepareInfo info = prepare();
        c.edit(info);
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationPrepareInfo(&create, &info), c.expected) << c.what;
    }
}

// Checks the interpolation rectangle, the choice between the two colour sources, and the limits
// set by the create info.
TEST(FfxVkPortableValidation, FrameGenerationDispatch) {
    const auto dispatch = [] {
        FfxVkPortableFrameGenerationDispatchInfo info{};
        info.structSize = sizeof(info);
        info.commandBuffer = Handle<VkCommandBuffer>(0x2000);
        // This source needs both usages: the row that keeps just the sampled bit is reported as a
        // usage issue.
        info.currentColor = Image(1920, 1080, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        // Left out so that the current colour is the image being checked; supplying this one moves
        // the check over to it.
        info.hudlessColor = Absent();
        info.distortionField = Absent();
        info.output = Image(1920, 1080, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
        info.displaySize = {1920, 1080};
        // Covers the whole display, so moving it right by one gives 1 + 1920 = 1921 and fails. The
        // wrapping row adds 0x7FFFFFFF and 0x80000002, which is 1 in 32 bits and would seem to
        // fit; the sum has to be judged without that overflow.
        info.interpolationRect = {0, 0, 1920, 1080};
        info.frameTimeMilliseconds = 16.6f;
        info.cameraNear = 0.1f;
        info.cameraFar = 100.0f;
        info.cameraVerticalFovRadians = 1.0f;
        info.viewSpaceToMeters = 1.0f;
        info.maxLuminance = 1.0f;
        return info;
    };
    using Edit = std::function<void(FfxVkPortableFrameGenerationDispatchInfo&)>;
    const struct {
        const char* what;
        Edit edit;
        uint64_t expected;
    } cases[] = {
        {"valid", [](auto&) {}, 0},
        {"rectangle moved right", [](auto& d) { d.interpolationRect = {1, 0, 1920, 1080}; },
         FFX_VK_PORTABLE_VALIDATION_INTERPOLATION_RECT},
        {"rectangle inside", [](auto& d) { d.interpolationRect = {10, 20, 100, 100}; }, 0},
        {"rectangle negative", [](auto& d) { d.interpolationRect = {-1, 0, 10, 10}; },
         FFX_VK_PORTABLE_VALIDATION_INTERPOLATION_RECT},
        {"rectangle empty", [](auto& d) { d.interpolationRect = {0, 0, 0, 10}; },
         FFX_VK_PORTABLE_VALIDATION_INTERPOLATION_RECT},
        {"rectangle wrapping", [](auto& d) { d.interpolationRect = {0x7FFFFFFF, 0, 0x80000002u, 10}; },
         FFX_VK_PORTABLE_VALIDATION_INTERPOLATION_RECT},
        {"current colour without transfer source",
         [](auto& d) { d.currentColor.usage = VK_IMAGE_USAGE_SAMPLED_BIT; }, FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"a valid HUD-less image replaces a faulty current colour",
         [](auto& d) {
             // No usage at all would be an issue if this image were checked. The expected mask of
             // 0 shows that a HUD-less image takes its place completely.
             d.currentColor.usage = 0;
             d.hudlessColor = Image(1920, 1080, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
         },
         0},
        {"a faulty HUD-less image is the one checked",
         [](auto& d) { d.hudlessColor = Image(1920, 1080, VK_IMAGE_USAGE_SAMPLED_BIT); },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"output without storage", [](auto& d) { d.output.usage = VK_IMAGE_USAGE_SAMPLED_BIT; },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE},
        {"distortion field too small",
         [](auto& d) { d.distortionField = Image(960, 540, VK_IMAGE_USAGE_SAMPLED_BIT); },
         FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"display above the created size", [](auto& d) { d.displaySize = {2560, 1440}; },
         FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM | FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL},
        {"transfer function 3", [](auto& d) { d.transferFunction = 3; }, FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE},
        {"fov pi", [](auto& d) { d.cameraVerticalFovRadians = 3.1415927f; }, FFX_VK_PORTABLE_VALIDATION_CAMERA},
        {"short", [](auto& d) { d.structSize = 279; }, FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE},
    };
    // One create info serves all rows, because the edits touch the dispatch description alone. The
    // display row of 2560x1440 exceeds this one's output size and also the 1920x1080 images, hence
    // its two bits.
    const FfxVkPortableFrameGenerationCreateInfo create = FrameGenerationCreate();
    for (const auto& c : cases) {
        FfxVkPortableFrameGenerationDispatchInfo info = dispatch();
        c.edit(info);
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationDispatchInfo(&create, &info), c.expected) << c.what;
    }
}

// The function names one bit at a time. The value 3 combines two known bits and gives "unknown",
// so a caller with a full mask has to split it first.
TEST(FfxVkPortableValidation, IssueNames) {
    const struct {
        // Written as plain numbers and not as the interface's constants, so the table also pins
        // the numeric value behind each name. 32768 is the first bit past the known ones, and the
        // top bit checks the full 64-bit width: cut to 32 bits it would become 0 and read "none".
        uint64_t bit;
        const char* name;
    } cases[] = {
        {0, "none"},
        {1, "struct size"},
        {2, "null handle"},
        {3, "unknown"},
        {4, "zero extent"},
        {8, "render size exceeds maximum"},
        {16, "output size exceeds maximum"},
        {32, "resource too small"},
        {64, "resource format undefined"},
        {128, "resource usage"},
        {256, "non-finite value"},
        {512, "frame time"},
        {1024, "pre-exposure"},
        {2048, "sharpness"},
        {4096, "camera"},
        {8192, "interpolation rectangle"},
        {16384, "luminance range"},
        {32768, "unknown"},
        {1ull << 63, "unknown"},
    };
    for (const auto& c : cases) {
        // Compares the text and not the pointers, and prints the bit so that a failing row can be
        // found.
        EXPECT_STREQ(ffxVkPortableValidationIssueName(c.bit), c.name) << c.bit;
    }
}

} // namespace FsrValidationTest
