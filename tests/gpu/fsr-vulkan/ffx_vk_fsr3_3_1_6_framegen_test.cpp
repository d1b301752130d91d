// The FSR 3.1.6 frame-generation context on lavapipe with validation on: creation without the effects
// library (what runs in the product today), creation and frames with the test-only effects library
// placed in a folder of the test's own, the trust rule for that library, and the shader-blob
// functions. The validation layers' object tracker reports anything left on the device.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_harness.h"
#include "fake_ffx316_effects.h"
#include "ffx_vk_fsr3_3_1_6_framegen.h"
#include "ffx_vk_fsr3_3_1_6_framegen_internal.h"
#include "framegen_blend_comp.h"
#include "kq_test_paths.h"

namespace ffx_vk_fsr3_3_1_6_framegen_test {

namespace fs = std::filesystem;
using FsrBridgeTest::Commands;
using FsrBridgeTest::Joined;
using FsrBridgeTest::MemoryType;
namespace Internal = FfxVkFsr3_3_1_6Internal;

constexpr const char* kFakeLibrary = KQ_BINARY_DIR "/tests/gpu/fsr-vulkan/libfake_ffx316_effects.so";
constexpr const char* kInterpolationModule = "fsr3_3_1_6_fi_ffx_frameinterpolation.spv";
constexpr const char* kPrepareLumaModule = "fsr3_3_1_6_of_ffx_opticalflow_prepare_luma.spv";
constexpr uint32_t kWidth = 40;
constexpr uint32_t kHeight = 24;
constexpr uint32_t kRenderWidth = 20;
constexpr uint32_t kRenderHeight = 12;

constexpr uint32_t Code(FfxErrorCode code) {
    return static_cast<uint32_t>(code);
}

std::string CreateFailedLine(FfxErrorCode code) {
    return "FSR3.1.6 public FI/OF scheduler context create failed (FFX " + std::to_string(Code(code)) + ")\n";
}

std::string StageLine(const char* stage, FfxErrorCode code) {
    return std::string{"FSR3.1.6 FI/OF public context failed at "} + stage + " (FFX " + std::to_string(Code(code)) +
           ")\n";
}

void WriteFile(const fs::path& path, const void* data, size_t size, mode_t mode) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void CopyFile(const fs::path& from, const fs::path& to, mode_t mode) {
    std::ifstream in{from, std::ios::binary};
    const std::string bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    ASSERT_FALSE(bytes.empty()) << from;
    WriteFile(to, bytes.data(), bytes.size(), mode);
}

fs::path MakeFolder(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
}

/// One image of the test's own in device memory, brought to GENERAL by `Commands`.
struct Image {
    Image(FsrVkTest::Device& device_, VkFormat format_, uint32_t width_, uint32_t height_, VkImageUsageFlags usage_)
        : device{device_}, format{format_}, width{width_}, height{height_}, usage{usage_} {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        vkCreateImage(device.device, &info, nullptr, &image);
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(device.device, image, &requirements);
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex =
            MemoryType(device.physical, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        vkAllocateMemory(device.device, &allocate, nullptr, &memory);
        vkBindImageMemory(device.device, image, memory, 0);
    }
    ~Image() {
        vkDestroyImage(device.device, image, nullptr);
        vkFreeMemory(device.device, memory, nullptr);
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    FfxVkFsr3_3_1_6FrameGenerationImage Info() const {
        return {image, format, width, height, VK_IMAGE_LAYOUT_GENERAL, usage};
    }

    FsrVkTest::Device& device;
    VkFormat format;
    uint32_t width;
    uint32_t height;
    VkImageUsageFlags usage;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
};

// The context's own barriers, recorded by a wrapper around its command entry point.
struct RecordedBarrier {
    VkPipelineStageFlags srcStage;
    VkPipelineStageFlags dstStage;
    std::vector<VkImageMemoryBarrier> images;
};
std::vector<RecordedBarrier> g_barriers;

VKAPI_ATTR void VKAPI_CALL RecordBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                                         VkDependencyFlags flags, uint32_t memoryCount,
                                         const VkMemoryBarrier* memory, uint32_t bufferCount,
                                         const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                         const VkImageMemoryBarrier* images) {
    g_barriers.push_back({src, dst, std::vector<VkImageMemoryBarrier>(images, images + imageCount)});
    vkCmdPipelineBarrier(cmd, src, dst, flags, memoryCount, memory, bufferCount, buffers, imageCount, images);
}

/// The test-only effects library in folders of the test's own: "trusted" holds it with the modules the
/// effects ask for, "empty" holds nothing.
class FrameGenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/kq_fsr316_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        trusted = MakeFolder(root / "trusted", 0755);
        empty = MakeFolder(root / "empty", 0755);
        CopyFile(kFakeLibrary, trusted / kFfxVkFsr3_3_1_6EffectsLibraryName, 0755);
        WriteFile(trusted / kInterpolationModule, FRAMEGEN_BLEND_COMP, sizeof(FRAMEGEN_BLEND_COMP), 0644);
        WriteFile(trusted / kPrepareLumaModule, FRAMEGEN_BLEND_COMP, sizeof(FRAMEGEN_BLEND_COMP), 0644);
        // The test's own handle of the very file the context loads: the loader shares one copy, and
        // with it the failures the test asks for.
        library = dlopen((trusted / kFfxVkFsr3_3_1_6EffectsLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        reset = reinterpret_cast<FakeEffectsResetFunc>(dlsym(library, "fakeEffectsReset"));
        failAt = reinterpret_cast<FakeEffectsFailAtFunc>(dlsym(library, "fakeEffectsFailAt"));
        badImage = reinterpret_cast<FakeEffectsBadImageFunc>(dlsym(library, "fakeEffectsBadImage"));
        getRecord = reinterpret_cast<FakeEffectsGetRecordFunc>(dlsym(library, "fakeEffectsGetRecord"));
        ASSERT_TRUE(reset && failAt && badImage && getRecord);
    }

    static void TearDownTestSuite() {
        Internal::SetEffectsFolder("");
        if (library != nullptr) {
            dlclose(library);
            library = nullptr;
        }
        std::error_code ignored;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root, ignored);
    }

    void SetUp() override {
        ASSERT_NE(device.physical, VK_NULL_HANDLE);
        ASSERT_TRUE(device.CreateDevice());
        reset();
        g_barriers.clear();
        Internal::SetEffectsFolder(trusted.string());
    }

    void TearDown() override {
        for (FfxVkFsr3_3_1_6FrameGenerationContext* context : contexts) {
            ffxVkFsr3_3_1_6FrameGenerationContextDestroy(context);
        }
        EXPECT_EQ(Record().liveContexts, 0u);
        device.DestroyDevice();
        EXPECT_EQ(Joined(device.TakeMessages()), "");
    }

    static FakeEffectsRecord Record() {
        FakeEffectsRecord record{};
        getRecord(&record);
        return record;
    }

    FfxVkFsr3_3_1_6FrameGenerationCreateInfo CreateInfo(VkFormat format = VK_FORMAT_R8G8B8A8_UNORM) const {
        return {device.physical, device.device, kRenderWidth, kRenderHeight, kWidth, kHeight, format};
    }

    /// A created context, destroyed after the test; null (and a failure) when creation failed.
    FfxVkFsr3_3_1_6FrameGenerationContext* Create(VkFormat format = VK_FORMAT_R8G8B8A8_UNORM) {
        const auto info = CreateInfo(format);
        FfxVkFsr3_3_1_6FrameGenerationContext* context = nullptr;
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(&info, &context), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
        if (context != nullptr) {
            contexts.push_back(context);
        }
        return context;
    }

    /// Creation expected to fail: its result and standard error.
    std::pair<FfxVkFsr3_3_1_6FrameGenerationResult, std::string> FailedCreate(
        VkFormat format = VK_FORMAT_R8G8B8A8_UNORM) {
        const auto info = CreateInfo(format);
        FfxVkFsr3_3_1_6FrameGenerationContext* context = reinterpret_cast<FfxVkFsr3_3_1_6FrameGenerationContext*>(1);
        ::testing::internal::CaptureStderr();
        const auto result = ffxVkFsr3_3_1_6FrameGenerationContextCreate(&info, &context);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(context, nullptr);
        return {result, printed};
    }

    void Destroy(FfxVkFsr3_3_1_6FrameGenerationContext* context) {
        std::erase(contexts, context);
        ffxVkFsr3_3_1_6FrameGenerationContextDestroy(context);
    }

    FsrVkTest::Device device;
    std::vector<FfxVkFsr3_3_1_6FrameGenerationContext*> contexts;

    static inline fs::path root;
    static inline fs::path trusted;
    static inline fs::path empty;
    static inline void* library = nullptr;
    static inline FakeEffectsResetFunc reset = nullptr;
    static inline FakeEffectsFailAtFunc failAt = nullptr;
    static inline FakeEffectsBadImageFunc badImage = nullptr;
    static inline FakeEffectsGetRecordFunc getRecord = nullptr;
};

constexpr VkImageUsageFlags kColorUsage =
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
constexpr VkImageUsageFlags kOutputUsage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
constexpr VkImageUsageFlags kInputUsage =
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
constexpr float kColor[4] = {1.0f, 0.0f, 0.4f, 1.0f};

/// The frames of the state-machine tests: colour, depth and motion vectors of one game frame, and two
/// generated-frame outputs, all in GENERAL with the colour cleared to `kColor`.
struct Frame {
    explicit Frame(FsrVkTest::Device& device, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM)
        : color{device, format, kWidth, kHeight, kColorUsage},
          otherColor{device, format, kWidth, kHeight, kColorUsage},
          depth{device, VK_FORMAT_R32_SFLOAT, kRenderWidth, kRenderHeight, kInputUsage},
          motion{device, VK_FORMAT_R16G16_SFLOAT, kRenderWidth, kRenderHeight, kInputUsage},
          output{device, format, kWidth, kHeight, kOutputUsage},
          readOnlyOutput{device, format, kWidth, kHeight, kColorUsage} {
        Commands commands{device};
        commands.Begin();
        for (const Image* image : {&color, &otherColor, &depth, &motion, &output, &readOnlyOutput}) {
            FsrBridgeTest::ImageBarrier(commands.cmd, image->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                                        0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT);
        }
        VkClearColorValue value{};
        std::memcpy(value.float32, kColor, sizeof(kColor));
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        for (const Image* image : {&color, &otherColor, &depth, &motion, &output}) {
            vkCmdClearColorImage(commands.cmd, image->image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
        }
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT;
        vkCmdPipelineBarrier(commands.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
        commands.Submit();
    }

    FfxVkFsr3_3_1_6FrameGenerationPrepareInfo Prepare(VkCommandBuffer cmd, uint64_t frameId) const {
        FfxVkFsr3_3_1_6FrameGenerationPrepareInfo info{};
        info.commandBuffer = cmd;
        info.color = color.Info();
        info.depth = depth.Info();
        info.motionVectors = motion.Info();
        info.renderWidth = kRenderWidth;
        info.renderHeight = kRenderHeight;
        info.motionVectorScaleX = 1.0f;
        info.motionVectorScaleY = 1.0f;
        info.frameTimeMilliseconds = 16.6f;
        info.minLuminance = 0.0f;
        info.maxLuminance = 1.0f;
        info.transferFunction = FFX_VK_FSR3_3_1_6_FRAMEGEN_TRANSFER_SRGB;
        info.cameraNear = 0.1f;
        info.cameraFar = 1000.0f;
        info.viewSpaceToMeters = 1.0f;
        info.cameraVerticalFovRadians = 1.0f;
        info.cameraUp[1] = 1.0f;
        info.cameraRight[0] = 1.0f;
        info.cameraForward[2] = 1.0f;
        info.frameId = frameId;
        return info;
    }

    FfxVkFsr3_3_1_6FrameGenerationDispatchInfo Dispatch(VkCommandBuffer cmd, uint64_t frameId) const {
        FfxVkFsr3_3_1_6FrameGenerationDispatchInfo info{};
        info.commandBuffer = cmd;
        info.color = color.Info();
        info.output = output.Info();
        info.displayWidth = kWidth;
        info.displayHeight = kHeight;
        info.frameTimeMilliseconds = 16.6f;
        info.cameraNear = 0.1f;
        info.cameraFar = 1000.0f;
        info.viewSpaceToMeters = 1.0f;
        info.cameraVerticalFovRadians = 1.0f;
        info.minLuminance = 0.0f;
        info.maxLuminance = 1.0f;
        info.frameId = frameId;
        return info;
    }

    Image color;
    Image otherColor;
    Image depth;
    Image motion;
    Image output;
    Image readOnlyOutput;
};

TEST_F(FrameGenTest, WithoutTheEffectsLibraryCreationPrintsBothLinesAndLeavesNothingBehind) {
    Internal::SetEffectsFolder(empty.string());
    const auto [result, printed] = FailedCreate();
    EXPECT_EQ(result, FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_BACKEND);
    EXPECT_EQ(printed, CreateFailedLine(FFX_ERROR_INCOMPLETE_INTERFACE) +
                           StageLine("create optical flow context", FFX_ERROR_INCOMPLETE_INTERFACE));
    FfxVkFsr3_3_1_6FrameGenerationMemoryUsage usage{};
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(nullptr, &usage),
              FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT);
}

TEST_F(FrameGenTest, TheLibraryIsLookedUpBesideTheExecutableByDefault) {
    Internal::SetEffectsFolder("");
    char executable[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", executable, sizeof(executable) - 1), 0);
    EXPECT_EQ(Internal::EffectsFolder(), fs::path{executable}.parent_path().string());
    // The test tree holds the test library under its own name only: nothing is found there.
    const auto [result, printed] = FailedCreate();
    EXPECT_EQ(result, FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_BACKEND);
    EXPECT_NE(printed.find("create optical flow context"), std::string::npos) << printed;
}

TEST_F(FrameGenTest, ALibraryOthersMayWriteOrALinkToItCountsAsAbsent) {
    const fs::path library = trusted / kFfxVkFsr3_3_1_6EffectsLibraryName;
    const fs::path groupWritableFile = MakeFolder(root / "group_file", 0755);
    CopyFile(kFakeLibrary, groupWritableFile / kFfxVkFsr3_3_1_6EffectsLibraryName, 0775);
    const fs::path othersWritableFile = MakeFolder(root / "others_file", 0755);
    CopyFile(kFakeLibrary, othersWritableFile / kFfxVkFsr3_3_1_6EffectsLibraryName, 0757);
    const fs::path writableFolder = MakeFolder(root / "group_folder", 0755);
    CopyFile(kFakeLibrary, writableFolder / kFfxVkFsr3_3_1_6EffectsLibraryName, 0755);
    ASSERT_EQ(chmod(writableFolder.c_str(), 0775), 0);
    const fs::path linked = MakeFolder(root / "linked", 0755);
    fs::create_symlink(library, linked / kFfxVkFsr3_3_1_6EffectsLibraryName);
    const fs::path linkedFolder = root / "linked_folder";
    fs::create_directory_symlink(trusted, linkedFolder);

    for (const fs::path& folder :
         {groupWritableFile, othersWritableFile, writableFolder, linked, linkedFolder, fs::path{"relative/folder"}}) {
        SCOPED_TRACE(folder.string());
        Internal::SetEffectsFolder(folder.string());
        const auto [result, printed] = FailedCreate();
        EXPECT_EQ(result, FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_BACKEND);
        EXPECT_EQ(printed, CreateFailedLine(FFX_ERROR_INCOMPLETE_INTERFACE) +
                               StageLine("create optical flow context", FFX_ERROR_INCOMPLETE_INTERFACE));
    }
    // The same file through the trusted folder is found.
    Internal::SetEffectsFolder(trusted.string());
    EXPECT_NE(Create(), nullptr);
}

TEST_F(FrameGenTest, CreationArgumentsAreCheckedBeforeAnythingIsMade) {
    const auto good = CreateInfo();
    struct Case {
        const char* name;
        void (*change)(FfxVkFsr3_3_1_6FrameGenerationCreateInfo&);
    };
    const Case cases[] = {
        {"no physical device", [](auto& info) { info.physicalDevice = VK_NULL_HANDLE; }},
        {"no device", [](auto& info) { info.device = VK_NULL_HANDLE; }},
        {"render width 0", [](auto& info) { info.maxRenderWidth = 0; }},
        {"render height 0", [](auto& info) { info.maxRenderHeight = 0; }},
        {"display width 0", [](auto& info) { info.displayWidth = 0; }},
        {"display height 0", [](auto& info) { info.displayHeight = 0; }},
        {"BGRA frames", [](auto& info) { info.colorFormat = VK_FORMAT_B8G8R8A8_UNORM; }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto info = good;
        test.change(info);
        FfxVkFsr3_3_1_6FrameGenerationContext* context = reinterpret_cast<FfxVkFsr3_3_1_6FrameGenerationContext*>(1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(&info, &context),
                  FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(context, nullptr);
    }
    FfxVkFsr3_3_1_6FrameGenerationContext* context = nullptr;
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(nullptr, &context),
              FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(&good, nullptr),
              FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Record().liveContexts, 0u);
}

TEST_F(FrameGenTest, EachCreationFailurePrintsTheStageThatFailedAndUnwinds) {
    const FfxErrorCode oom = FFX_ERROR_OUT_OF_MEMORY;
    struct Case {
        int32_t step;      // a failing entry point, or
        int32_t image;     // a bad shared-image description (with `kind`)
        int32_t kind;
        FfxErrorCode code; // the failing entry point's code
        std::string printed;
        FfxVkFsr3_3_1_6FrameGenerationResult result;
    };
    const Case cases[] = {
        {kFakeOpticalFlowCreate, 0, 0, FFX_ERROR_BACKEND_API_ERROR,
         CreateFailedLine(FFX_ERROR_BACKEND_API_ERROR) +
             StageLine("create optical flow context", FFX_ERROR_BACKEND_API_ERROR),
         FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_BACKEND},
        {kFakeInterpolationCreate, 0, 0, oom,
         CreateFailedLine(oom) + StageLine("create frame interpolation context", oom),
         FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY},
        {kFakeOpticalFlowDescribe, 0, 0, FFX_ERROR_INVALID_ARGUMENT,
         StageLine("describe optical flow shared resources", FFX_ERROR_INVALID_ARGUMENT),
         FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT},
        {kFakeInterpolationDescribe, 0, 0, FFX_ERROR_INVALID_POINTER,
         StageLine("describe frame interpolation shared resources", FFX_ERROR_INVALID_POINTER),
         FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT},
        {kFakeNoFailure, 0, kFakeImageBuffer, FFX_OK,
         "FSR3.1.6 shared resource is not a 2D image: type=0 format=20 extent=5x3\n" +
             StageLine("allocate optical flow vector", oom),
         FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY},
        {kFakeNoFailure, 1, kFakeImageFormat, FFX_OK,
         "FSR3.1.6 shared image unsupported: format=16 extent=3x1 mip=1\n" +
             StageLine("allocate optical flow scene change detection", oom),
         FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY},
        {kFakeNoFailure, 2, kFakeImageEmpty, FFX_OK,
         "FSR3.1.6 shared image unsupported: format=28 extent=0x12 mip=1\n" + StageLine("allocate dilated depth", oom),
         FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY},
        {kFakeNoFailure, 3, kFakeImageFormat, FFX_OK,
         "FSR3.1.6 shared image unsupported: format=16 extent=20x12 mip=1\n" +
             StageLine("allocate dilated motion vectors", oom),
         FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY},
        {kFakeNoFailure, 4, kFakeImageBuffer, FFX_OK,
         "FSR3.1.6 shared resource is not a 2D image: type=0 format=8 extent=20x12\n" +
             StageLine("allocate reconstructed previous depth", oom),
         FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_OUT_OF_MEMORY},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.printed);
        reset();
        if (test.step != kFakeNoFailure) {
            failAt(test.step, test.code);
        } else {
            badImage(test.image, test.kind);
        }
        const auto [result, printed] = FailedCreate();
        EXPECT_EQ(result, test.result);
        EXPECT_EQ(printed, test.printed);
        EXPECT_EQ(Record().liveContexts, 0u);
    }
}

TEST_F(FrameGenTest, FrameFormatsChooseTheInterpolationFormats) {
    ASSERT_NE(Create(VK_FORMAT_R8G8B8A8_UNORM), nullptr);
    EXPECT_EQ(Record().backBufferFormat, FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(Record().previousInterpolationSourceFormat, FFX_API_SURFACE_FORMAT_R8G8B8A8_UNORM);
    ASSERT_NE(Create(VK_FORMAT_R16G16B16A16_SFLOAT), nullptr);
    EXPECT_EQ(Record().backBufferFormat, FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT);
    EXPECT_EQ(Record().previousInterpolationSourceFormat, FFX_API_SURFACE_FORMAT_R16G16B16A16_FLOAT);
}

TEST_F(FrameGenTest, MemoryUsageIsTheSharedImagesPlusWhatTheBridgeHolds) {
    FfxVkFsr3_3_1_6FrameGenerationContext* context = Create();
    ASSERT_NE(context, nullptr);
    uint64_t shared = 0;
    for (VkImage image : Internal::SharedImages(context)) {
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(device.device, image, &requirements);
        shared += requirements.size;
    }
    // The bridge holds the interpolation's previous frame: a display-size image of the frame format.
    Image previous{device, VK_FORMAT_R8G8B8A8_UNORM, kWidth, kHeight,
                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                       VK_IMAGE_USAGE_STORAGE_BIT};
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(device.device, previous.image, &requirements);
    FfxVkFsr3_3_1_6FrameGenerationMemoryUsage usage{};
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(context, &usage), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    EXPECT_EQ(usage.totalUsageInBytes, shared + requirements.size);
    EXPECT_EQ(usage.aliasableUsageInBytes, 0u);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(context, nullptr),
              FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT);
}

TEST_F(FrameGenTest, TheFirstPrepareRecordsTheFiveLayoutBarriersOnce) {
    FfxVkFsr3_3_1_6FrameGenerationContext* context = Create();
    ASSERT_NE(context, nullptr);
    Internal::SetDispatch(context, {RecordBarrier});
    Frame frame{device};
    for (uint64_t id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        g_barriers.clear();
        Commands commands{device};
        commands.Begin();
        const auto prepare = frame.Prepare(commands.cmd, id);
        ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
        const auto dispatch = frame.Dispatch(commands.cmd, id);
        ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &dispatch),
                  FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
        commands.Submit();
        ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, id), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
        if (id > 1) {
            EXPECT_TRUE(g_barriers.empty());
            continue;
        }
        ASSERT_EQ(g_barriers.size(), 1u);
        const RecordedBarrier& barrier = g_barriers[0];
        EXPECT_EQ(barrier.srcStage, VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT});
        EXPECT_EQ(barrier.dstStage, VkPipelineStageFlags{VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT});
        const std::vector<VkImage> shared = Internal::SharedImages(context);
        ASSERT_EQ(barrier.images.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            const VkImageMemoryBarrier& image = barrier.images[i];
            EXPECT_EQ(image.image, shared[i]);
            EXPECT_EQ(image.oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
            EXPECT_EQ(image.newLayout, VK_IMAGE_LAYOUT_GENERAL);
            EXPECT_EQ(image.srcAccessMask, 0u);
            EXPECT_EQ(image.dstAccessMask, VkAccessFlags{VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT});
            EXPECT_EQ(image.subresourceRange.baseArrayLayer, 0u);
            EXPECT_EQ(image.subresourceRange.layerCount, 1u);
        }
    }
    EXPECT_EQ(Record().dispatches, 3u);
}

TEST_F(FrameGenTest, ASecondPrepareIsRefusedUntilTheFrameIsRetired) {
    FfxVkFsr3_3_1_6FrameGenerationContext* context = Create();
    ASSERT_NE(context, nullptr);
    Frame frame{device};
    Commands commands{device};
    commands.Begin();
    const auto first = frame.Prepare(commands.cmd, 1);
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &first), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    const auto second = frame.Prepare(commands.cmd, 2);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &second),
              FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT);
    commands.Submit();
    // An older id leaves the prepared frame alone; its own id drops it.
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, 0), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    EXPECT_TRUE(Internal::Frames(context).prepared);
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, 1), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    EXPECT_FALSE(Internal::Frames(context).prepared);
    EXPECT_EQ(Internal::Frames(context).pendingImports, 0u);
    commands.Begin();
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &second), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    commands.Submit();
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, 2), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(nullptr, 2),
              FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT);
}

TEST_F(FrameGenTest, PrepareRefusesBadValuesWithNothingRecorded) {
    FfxVkFsr3_3_1_6FrameGenerationContext* context = Create();
    ASSERT_NE(context, nullptr);
    Internal::SetDispatch(context, {RecordBarrier});
    Frame frame{device};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        void (*change)(FfxVkFsr3_3_1_6FrameGenerationPrepareInfo&, const Frame&, float, float);
    };
    const Case cases[] = {
        {"frame time 0", [](auto& info, auto&, float, float) { info.frameTimeMilliseconds = 0.0f; }},
        {"frame time NaN", [](auto& info, auto&, float nan, float) { info.frameTimeMilliseconds = nan; }},
        {"frame time negative", [](auto& info, auto&, float, float) { info.frameTimeMilliseconds = -16.0f; }},
        {"frame time infinite", [](auto& info, auto&, float, float inf) { info.frameTimeMilliseconds = inf; }},
        {"near equal to far", [](auto& info, auto&, float, float) { info.cameraNear = info.cameraFar; }},
        {"near beyond far", [](auto& info, auto&, float, float) { info.cameraNear = info.cameraFar * 2; }},
        {"NaN in forward", [](auto& info, auto&, float nan, float) { info.cameraForward[1] = nan; }},
        {"minimum luminance -0.5", [](auto& info, auto&, float, float) { info.minLuminance = -0.5f; }},
        {"maximum below minimum", [](auto& info, auto&, float, float) { info.minLuminance = 2.0f; }},
        {"jitter NaN", [](auto& info, auto&, float nan, float) { info.jitterOffsetX = nan; }},
        {"fov 0", [](auto& info, auto&, float, float) { info.cameraVerticalFovRadians = 0.0f; }},
        {"transfer function 3", [](auto& info, auto&, float, float) { info.transferFunction = 3; }},
        {"render size above the maximum", [](auto& info, auto&, float, float) { info.renderWidth = kRenderWidth + 1; }},
        {"no command buffer", [](auto& info, auto&, float, float) { info.commandBuffer = VK_NULL_HANDLE; }},
        {"colour of another format",
         [](auto& info, auto&, float, float) { info.color.format = VK_FORMAT_R16G16B16A16_SFLOAT; }},
        {"colour below the display size", [](auto& info, auto&, float, float) { info.color.width = kWidth - 1; }},
        {"depth not R32", [](auto& info, auto&, float, float) { info.depth.format = VK_FORMAT_R16_SFLOAT; }},
        {"depth not sampled", [](auto& info, auto&, float, float) { info.depth.usage = VK_IMAGE_USAGE_STORAGE_BIT; }},
        {"motion vectors RG32",
         [](auto& info, auto&, float, float) { info.motionVectors.format = VK_FORMAT_R32G32_SFLOAT; }},
        {"no motion vectors", [](auto& info, auto&, float, float) { info.motionVectors.image = VK_NULL_HANDLE; }},
    };
    Commands commands{device};
    commands.Begin();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto info = frame.Prepare(commands.cmd, 1);
        test.change(info, frame, nan, inf);
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &info),
                  FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT);
        EXPECT_TRUE(g_barriers.empty());
        EXPECT_FALSE(Internal::Frames(context).prepared);
    }
    EXPECT_EQ(Record().opticalFlowDispatches, 0u);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, nullptr),
              FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(nullptr, nullptr),
              FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT);
    // Negative zero is zero.
    auto info = frame.Prepare(commands.cmd, 1);
    info.minLuminance = -0.0f;
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &info), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    EXPECT_EQ(g_barriers.size(), 1u);
    EXPECT_EQ(Record().opticalFlowDispatches, 1u);
    EXPECT_EQ(Record().prepares, 1u);
    commands.Submit();
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, 1), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
}

TEST_F(FrameGenTest, DispatchRefusesAnotherFrameSizeColourOrAnUnfitOutput) {
    FfxVkFsr3_3_1_6FrameGenerationContext* context = Create();
    ASSERT_NE(context, nullptr);
    Frame frame{device};
    Commands commands{device};
    commands.Begin();
    const auto prepare = frame.Prepare(commands.cmd, 5);
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    struct Case {
        const char* name;
        void (*change)(FfxVkFsr3_3_1_6FrameGenerationDispatchInfo&, const Frame&);
    };
    const Case cases[] = {
        {"another frame id", [](auto& info, const Frame&) { info.frameId = 6; }},
        {"another display size", [](auto& info, const Frame&) { info.displayWidth = kWidth - 2; }},
        {"another colour image", [](auto& info, const Frame& frame) { info.color = frame.otherColor.Info(); }},
        {"output without storage", [](auto& info, const Frame& frame) { info.output = frame.readOnlyOutput.Info(); }},
        {"output is the depth image",
         [](auto& info, const Frame& frame) {
             info.output = frame.depth.Info();
             info.output.format = VK_FORMAT_R8G8B8A8_UNORM;
             info.output.width = kWidth;
             info.output.height = kHeight;
         }},
        {"output is the colour image",
         [](auto& info, const Frame& frame) {
             info.output = frame.color.Info();
             info.output.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
         }},
        {"rectangle past the display",
         [](auto& info, const Frame&) {
             info.interpolationX = 10;
             info.interpolationWidth = kWidth;
             info.interpolationHeight = kHeight;
         }},
        {"rectangle of width 0",
         [](auto& info, const Frame&) {
             info.interpolationX = 10;
             info.interpolationHeight = kHeight;
         }},
        {"frame time 0", [](auto& info, const Frame&) { info.frameTimeMilliseconds = 0.0f; }},
        {"near equal to far", [](auto& info, const Frame&) { info.cameraNear = info.cameraFar; }},
        {"minimum luminance -0.5", [](auto& info, const Frame&) { info.minLuminance = -0.5f; }},
        {"distortion field RGBA8",
         [](auto& info, const Frame& frame) { info.distortionField = frame.otherColor.Info(); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto info = frame.Dispatch(commands.cmd, 5);
        test.change(info, frame);
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &info),
                  FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT);
        EXPECT_TRUE(Internal::Frames(context).prepared);
        EXPECT_EQ(Internal::Frames(context).pendingImports, 3u);
    }
    EXPECT_EQ(Record().dispatches, 0u);
    // Inside the display: accepted, and handed on as it is.
    auto info = frame.Dispatch(commands.cmd, 5);
    info.interpolationX = 10;
    info.interpolationWidth = kWidth - 10;
    info.interpolationHeight = kHeight;
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &info), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    const FfxRect2D rect = Record().lastInterpolationRect;
    EXPECT_EQ(rect.left, 10);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.width, static_cast<int32_t>(kWidth - 10));
    EXPECT_EQ(rect.height, static_cast<int32_t>(kHeight));
    // A dispatch needs a prepared frame.
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &info),
              FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT);
    commands.Submit();
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, 5), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
}

TEST_F(FrameGenTest, RetiringAFrameKeepsTheNextPreparedAndTheOutputIsTheBlend) {
    FfxVkFsr3_3_1_6FrameGenerationContext* context = Create();
    ASSERT_NE(context, nullptr);
    Frame frame{device};
    FsrBridgeTest::HostBuffer readback{device, kWidth * kHeight * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT};
    Commands commands{device};
    commands.Begin();
    const auto prepare7 = frame.Prepare(commands.cmd, 7);
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare7), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    const auto dispatch7 = frame.Dispatch(commands.cmd, 7); // rectangle {0,0,0,0}: the whole display
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &dispatch7), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    const FfxRect2D rect = Record().lastInterpolationRect;
    EXPECT_EQ(rect.left, 0);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.width, static_cast<int32_t>(kWidth));
    EXPECT_EQ(rect.height, static_cast<int32_t>(kHeight));
    FsrBridgeTest::ImageBarrier(commands.cmd, frame.output.image, VK_IMAGE_LAYOUT_GENERAL,
                                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_WRITE_BIT,
                                VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                VK_PIPELINE_STAGE_TRANSFER_BIT);
    FsrBridgeTest::CopyToBuffer(commands.cmd, frame.output.image, kWidth, kHeight, readback.buffer);
    FsrBridgeTest::ImageBarrier(commands.cmd, frame.output.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_READ_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    const auto prepare8 = frame.Prepare(commands.cmd, 8);
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &prepare8), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    commands.Submit();

    auto state = Internal::Frames(context);
    ASSERT_EQ(state.retainedFrames.size(), 1u);
    EXPECT_EQ(state.retainedFrames[0], (std::pair<uint64_t, size_t>{7, 4}));
    EXPECT_TRUE(state.prepared);
    EXPECT_EQ(state.frameId, 8u);
    EXPECT_EQ(state.pendingImports, 3u);

    // The test library's interpolation: half its cleared previous frame, half the colour.
    const std::vector<uint8_t> texels = readback.Read<uint8_t>(kWidth * kHeight * 4);
    for (int c = 0; c < 4; ++c) {
        const float expected = 0.5f * (kFakePreviousClear[c] + kColor[c]) * 255.0f;
        for (uint32_t i = 0; i < kWidth * kHeight; i += 37) {
            EXPECT_NEAR(texels[i * 4 + c], expected, 1.0) << "channel " << c << " texel " << i;
        }
    }

    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, 7), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    state = Internal::Frames(context);
    EXPECT_TRUE(state.retainedFrames.empty());
    EXPECT_TRUE(state.prepared);
    EXPECT_EQ(state.pendingImports, 3u);
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, 8), FFX_VK_FSR3_3_1_6_FRAMEGEN_OK);
    state = Internal::Frames(context);
    EXPECT_FALSE(state.prepared);
    EXPECT_EQ(state.pendingImports, 0u);
    Destroy(context);
    EXPECT_EQ(Record().liveContexts, 0u);
}

TEST_F(FrameGenTest, BlobFunctionsServeOnlyKnownPassesAndValidModules) {
    FfxShaderBlob blob{};
    EXPECT_EQ(ffxVk316FrameInterpolationGetPermutationBlobByIndex(FFX_FRAMEINTERPOLATION_PASS_INTERPOLATION, 0, &blob),
              FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVk316FrameInterpolationGetPermutationBlobByIndex(FFX_FRAMEINTERPOLATION_PASS_INTERPOLATION, 9, &blob),
              FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVk316FrameInterpolationGetPermutationBlobByIndex(11, 1, &blob), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVk316FrameInterpolationGetPermutationBlobByIndex(11, 1, nullptr), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVk316FrameInterpolationGetPermutationBlobByIndex(FFX_FRAMEINTERPOLATION_PASS_INTERPOLATION, 1,
                                                                  nullptr),
              FFX_ERROR_INVALID_POINTER);
    ASSERT_EQ(ffxVk316FrameInterpolationGetPermutationBlobByIndex(FFX_FRAMEINTERPOLATION_PASS_INTERPOLATION, 1, &blob),
              FFX_OK);
    EXPECT_EQ(blob.size, sizeof(FRAMEGEN_BLEND_COMP));
    EXPECT_EQ(blob.size, (sizeof(FRAMEGEN_BLEND_COMP) / 4) * 4);
    EXPECT_EQ(std::memcmp(blob.data, FRAMEGEN_BLEND_COMP, blob.size), 0);
    EXPECT_STREQ(blob.entryName, "CS");
    EXPECT_EQ(blob.srvTextureCount + blob.uavTextureCount + blob.cbvCount, 0u);

    FfxShaderBlob flow{};
    EXPECT_EQ(ffxVk316OpticalflowGetPermutationBlobByIndex(FFX_OPTICALFLOW_PASS_PREPARE_LUMA, 0, &flow), FFX_OK);
    EXPECT_EQ(flow.size, sizeof(FRAMEGEN_BLEND_COMP));
    EXPECT_EQ(ffxVk316OpticalflowGetPermutationBlobByIndex(FFX_OPTICALFLOW_PASS_PREPARE_LUMA, 1, &flow),
              FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVk316OpticalflowGetPermutationBlobByIndex(7, 0, &flow), FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVk316OpticalflowGetPermutationBlobByIndex(FFX_OPTICALFLOW_PASS_PREPARE_LUMA, 0, nullptr),
              FFX_ERROR_INVALID_POINTER);
    // A pass whose module is not in the folder.
    EXPECT_EQ(ffxVk316FrameInterpolationGetPermutationBlobByIndex(FFX_FRAMEINTERPOLATION_PASS_DEBUG_VIEW, 1, &blob),
              FFX_ERROR_INVALID_ARGUMENT);

    // Modules the validator refuses: one cut short, one whose result id is never defined, and text.
    const fs::path invalid = MakeFolder(root / "invalid_modules", 0755);
    std::vector<uint32_t> words(std::begin(FRAMEGEN_BLEND_COMP), std::end(FRAMEGEN_BLEND_COMP));
    const std::vector<uint32_t> truncated(words.begin(), words.begin() + words.size() / 2);
    WriteFile(invalid / kInterpolationModule, truncated.data(), truncated.size() * 4, 0644);
    std::vector<uint32_t> unbound = words;
    unbound[3] = 1; // id bound far below what the module uses
    WriteFile(invalid / "fsr3_3_1_6_fi_ffx_frameinterpolation_setup.spv", unbound.data(), unbound.size() * 4, 0644);
    const char text[] = "#version 450\nvoid main() {}\n....";
    WriteFile(invalid / kPrepareLumaModule, text, 32, 0644);
    Internal::SetEffectsFolder(invalid.string());
    EXPECT_EQ(ffxVk316FrameInterpolationGetPermutationBlobByIndex(FFX_FRAMEINTERPOLATION_PASS_INTERPOLATION, 1, &blob),
              FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVk316FrameInterpolationGetPermutationBlobByIndex(FFX_FRAMEINTERPOLATION_PASS_SETUP, 1, &blob),
              FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVk316OpticalflowGetPermutationBlobByIndex(FFX_OPTICALFLOW_PASS_PREPARE_LUMA, 0, &flow),
              FFX_ERROR_INVALID_ARGUMENT);
    // A module others may write is not read at all.
    const fs::path writable = MakeFolder(root / "writable_modules", 0755);
    WriteFile(writable / kInterpolationModule, FRAMEGEN_BLEND_COMP, sizeof(FRAMEGEN_BLEND_COMP), 0666);
    Internal::SetEffectsFolder(writable.string());
    EXPECT_EQ(ffxVk316FrameInterpolationGetPermutationBlobByIndex(FFX_FRAMEINTERPOLATION_PASS_INTERPOLATION, 1, &blob),
              FFX_ERROR_INVALID_ARGUMENT);

    bool wave64 = true;
    EXPECT_EQ(ffxVk316FrameInterpolationIsWave64(1, &wave64), FFX_OK);
    EXPECT_FALSE(wave64);
    EXPECT_EQ(ffxVk316FrameInterpolationIsWave64(8 | 1, &wave64), FFX_OK);
    EXPECT_TRUE(wave64);
    EXPECT_EQ(ffxVk316OpticalflowIsWave64(0, &wave64), FFX_OK);
    EXPECT_FALSE(wave64);
    EXPECT_EQ(ffxVk316OpticalflowIsWave64(1, &wave64), FFX_OK);
    EXPECT_TRUE(wave64);
}

TEST_F(FrameGenTest, AnInterpolationModuleTheValidatorRefusesFailsCreation) {
    const fs::path folder = MakeFolder(root / "bad_interpolation_module", 0755);
    CopyFile(kFakeLibrary, folder / kFfxVkFsr3_3_1_6EffectsLibraryName, 0755);
    const uint32_t words[] = {0x07230203, 0x00010500, 0, 100, 0};
    WriteFile(folder / kInterpolationModule, words, sizeof(words), 0644);
    Internal::SetEffectsFolder(folder.string());
    const auto [result, printed] = FailedCreate();
    EXPECT_EQ(result, FFX_VK_FSR3_3_1_6_FRAMEGEN_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(printed, CreateFailedLine(FFX_ERROR_INVALID_ARGUMENT) +
                           StageLine("create frame interpolation context", FFX_ERROR_INVALID_ARGUMENT));
}

} // namespace ffx_vk_fsr3_3_1_6_framegen_test
