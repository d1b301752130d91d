/*
 * Tests the DLSS wrapper against a scripted bridge library. The suite copies that library and a
 * dummy vendor file into a temporary folder and opens the wrapper there; through the shared script
 * a test chooses what the bridge answers, then reads back the calls and raw records it received. A
 * usable wrapper comes from a fixed order of steps: Open, instance extensions, device extensions,
 * Initialize. Failures are checked through Problem, Available and the printed lines. Permissions,
 * environment variables and the faked vendor id outlast a single call, so they have to be put
 * back.
 */
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dlss_bridge/dellmast_dlss_bridge.h"
#include "kq_test_paths.h"
#include "test_dlss_bridge.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VkDlssTest {

namespace fs = std::filesystem;
using Vulkan::Dlss;

constexpr const char* kBridgeBuilt = KQ_BINARY_DIR "/tests/gpu/pelorin/video_core/renderer_vulkan/libkq_test_dlss_bridge.so";
constexpr const char* kLayerDir = KQ_BINARY_DIR "/tests/gpu/pelorin/video_core/renderer_vulkan/refuse_extension_layer";
constexpr const char* kMissingLine = "ostlen_dlss.so is missing or from another version";

// The copy stops one short of the array and the struct starts zeroed, so even a name that fills it
// stays terminated.
VkExtensionProperties Extension(const char* name, uint32_t version = 1) {
    VkExtensionProperties ext{};
    std::strncpy(ext.extensionName, name, VK_MAX_EXTENSION_NAME_SIZE - 1);
    ext.specVersion = version;
    return ext;
}

/// A private folder standing for the executable's, holding the vendor file and one copy of the test
/// bridge for the whole run: the loader maps every opening of that file to the same library, whose
/// script each test starts afresh.
class DlssFolder : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/kq_dlss_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        fs::copy_file(kBridgeBuilt, folder / "ostlen_dlss.so");
        // Mode 0644 leaves write access to the owner alone, which the wrapper demands of a bridge
        // before it configures it.
        fs::permissions(folder / "ostlen_dlss.so", fs::perms(0644));
        // The handle is not closed, so the library stays loaded and script stays valid for the
        // whole suite, even if a Dlss object lets go of a handle of its own.
        void* const handle = dlopen((folder / "ostlen_dlss.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        script = reinterpret_cast<KqTestDlssScriptFn>(dlsym(handle, "KqTestDlssScript"))();
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    void SetUp() override {
        ASSERT_NE(script, nullptr);
        *script = KqTestDlssScriptData{};
        // A test that stops early can leave the folder open to others or the vendor file missing,
        // so both are set up again each time.
        fs::permissions(folder, fs::perms(0700));
        std::ofstream{folder / "nvngx_dlss.so"} << "vendor";
        // With this variable set, the data folder would not lie under the test folder.
        unsetenv("KQ_GPU_USER_DIR");
    }
    void TearDown() override {
        Dlss::SetVendorIdForTests(0);
        std::error_code ec;
        fs::permissions(folder, fs::perms(0700), ec);
        fs::permissions(folder / "ostlen_dlss.so", fs::perms(0644), ec);
    }

    /// Opens with the folder, returning what it printed in `out`.
    std::unique_ptr<Dlss> OpenPrinting(std::string& out, const char* setting = nullptr) {
        testing::internal::CaptureStdout();
        auto dlss = Dlss::Open(setting, folder);
        out = testing::internal::GetCapturedStdout();
        return dlss;
    }

    /// Through both extension steps and `Initialize` on lavapipe, with the vendor id of NVIDIA.
    std::unique_ptr<Dlss> Ready(Vulkan::Instance& vk, std::string& out) {
        // The vendor id has to be faked before the device step, which turns down a GPU that is not
        // from NVIDIA. Open runs ahead of the capture, so out lacks the line printed while
        // configuring.
        Dlss::SetVendorIdForTests(0x10DE);
        auto dlss = Dlss::Open(nullptr, folder);
        testing::internal::CaptureStdout();
        std::vector<const char*> names;
        dlss->AppendInstanceExtensions(names);
        dlss->AppendDeviceExtensions(vk.GetInstance(), vk.GetPhysicalDevices()[0], names);
        dlss->Initialize(vk.GetInstance(), vk.GetPhysicalDevices()[0], vk::Device{});
        out = testing::internal::GetCapturedStdout();
        return dlss;
    }

    static inline fs::path folder;
    static inline KqTestDlssScriptData* script = nullptr;
};

TEST_F(DlssFolder, TheSettingBeginningWithZeroAloneTurnsItOff) {
    // Just the first character counts: "0ff" turns it off, while "off", an empty string and no
    // setting at all leave it on.
    const struct {
        const char* setting;
        bool present;
    } cases[] = {{"0", false}, {"0ff", false}, {"1", true}, {"", true}, {"off", true}, {nullptr, true}};
    for (const auto& c : cases) {
        std::string out;
        auto dlss = OpenPrinting(out, c.setting);
        EXPECT_EQ(dlss != nullptr, c.present) << (c.setting ? c.setting : "(unset)");
    }
    // A zero setting answers before the folder is looked at: even a folder that is no path gives null.
    EXPECT_EQ(Dlss::Open("0", fs::path{}), nullptr);
}

TEST_F(DlssFolder, AMissingVendorFileOrAFolderOfEitherNameGivesNull) {
    fs::remove(folder / "nvngx_dlss.so");
    EXPECT_EQ(Dlss::Open(nullptr, folder), nullptr);
    fs::create_directory(folder / "nvngx_dlss.so");
    EXPECT_EQ(Dlss::Open(nullptr, folder), nullptr);
    fs::remove(folder / "nvngx_dlss.so");
    std::ofstream{folder / "nvngx_dlss.so"} << "vendor";
    // The library is renamed and later moved back, not deleted and copied again: the loader knows
    // a library by its file, so a fresh copy could load as another library with a script of its
    // own.
    fs::rename(folder / "ostlen_dlss.so", folder / "kept.so");
    fs::create_directory(folder / "ostlen_dlss.so");
    EXPECT_EQ(Dlss::Open(nullptr, folder), nullptr);
    fs::remove(folder / "ostlen_dlss.so");
    fs::rename(folder / "kept.so", folder / "ostlen_dlss.so");
}

TEST_F(DlssFolder, TableVersionsOtherThanOneAndTwoAreRefused) {
    // Version 2 is accepted with a table and refused with a null one. A refused bridge still gives
    // a Dlss object, with the reason in Problem; an accepted one is not available yet either, as
    // Initialize has not run.
    const struct {
        uint32_t abi;
        bool null_table;
        bool accepted;
    } cases[] = {{0, false, false}, {3, false, false}, {2, true, false}, {1, false, true}, {2, false, true}};
    for (const auto& c : cases) {
        script->abi = c.abi;
        script->null_table = c.null_table;
        std::string out;
        auto dlss = OpenPrinting(out);
        ASSERT_NE(dlss, nullptr);
        if (c.accepted) {
            EXPECT_EQ(dlss->Problem(), "") << c.abi;
            EXPECT_EQ(out, "DLSS: warning: test bridge configured\n");
        } else {
            EXPECT_EQ(dlss->Problem(), kMissingLine) << c.abi;
            EXPECT_EQ(out, std::string{"DLSS: unavailable ("} + kMissingLine + ")\n");
        }
        EXPECT_FALSE(dlss->Available());
    }
}

TEST_F(DlssFolder, ConfigureGetsTheFoldersAndItsFailureEndsIt) {
    std::string out;
    auto dlss = OpenPrinting(out);
    EXPECT_EQ(std::string{script->exe_dir}, folder.string());
    EXPECT_EQ(std::string{script->data_dir}, (folder / "dlss").string());
    EXPECT_TRUE(fs::is_directory(folder / "dlss"));

    setenv("KQ_GPU_USER_DIR", (folder / "user").c_str(), 1);
    dlss = OpenPrinting(out);
    // Unset at once, or the next opening would use the user folder as well.
    unsetenv("KQ_GPU_USER_DIR");
    EXPECT_EQ(std::string{script->data_dir}, (folder / "user" / "dlss").string());

    // In the script 0 is the failing answer, for configure as for initialize and evaluate further
    // down.
    script->configure = 0;
    dlss = OpenPrinting(out);
    EXPECT_EQ(dlss->Problem(), "bridge configuration failed");
    EXPECT_NE(out.find("DLSS: unavailable (bridge configuration failed)\n"), std::string::npos);
}

TEST_F(DlssFolder, ABridgeOthersCanWriteIsTreatedAsAbsentWithItsReason) {
    // 0666 lets others write the file. The configure count of 0 shows that the bridge was turned
    // down before it was asked to do anything.
    fs::permissions(folder / "ostlen_dlss.so", fs::perms(0666));
    std::string out;
    auto dlss = OpenPrinting(out);
    ASSERT_NE(dlss, nullptr);
    EXPECT_EQ(script->configure_calls, 0u);
    // rfind with position 0 tests for a prefix: the usual line comes first, and the system's text
    // for the reason follows it.
    EXPECT_EQ(dlss->Problem().rfind(kMissingLine, 0), 0u);
    EXPECT_NE(dlss->Problem().find(std::strerror(EPERM)), std::string::npos);

    fs::permissions(folder / "ostlen_dlss.so", fs::perms(0644));
    // The file itself is in order again here, so the folder's mode alone has to be enough for the
    // refusal.
    fs::permissions(folder, fs::perms(0777));
    dlss = OpenPrinting(out);
    EXPECT_EQ(script->configure_calls, 0u);
    EXPECT_FALSE(dlss->Problem().empty());
    fs::permissions(folder, fs::perms(0700));
}

TEST_F(DlssFolder, ExtensionStepsOnLavapipe) {
    Vulkan::Instance vk{};
    const vk::PhysicalDevice physical = vk.GetPhysicalDevices()[0];
    ASSERT_EQ(physical.getProperties().vendorID, 0x10005u);
    // A result of 0 is a failed query and 1 a successful one. The last field is the extension
    // expected in an extra output line, or null where no such line may appear.
    const struct {
        const char* name;
        std::vector<VkExtensionProperties> instance;
        int32_t instance_result;
        std::vector<VkExtensionProperties> device;
        int32_t device_result;
        u32 vendor;
        const char* problem;
        const char* missing;
    } cases[] = {
        {"query", {}, 0, {}, 1, 0x10DE, "instance extension query failed", nullptr},
        {"missing instance", {Extension("VK_KQTEST_absent")}, 1, {}, 1, 0x10DE,
         "required Vulkan instance extensions are missing", "VK_KQTEST_absent"},
        {"newer instance", {Extension(VK_KHR_SURFACE_EXTENSION_NAME, 9999)}, 1, {}, 1, 0x10DE,
         "required Vulkan instance extensions are missing", VK_KHR_SURFACE_EXTENSION_NAME},
        {"lavapipe", {}, 1, {}, 1, 0, "not an NVIDIA GPU", nullptr},
        {"device query", {}, 1, {}, 0, 0x10DE, "this GPU or driver does not support DLSS (GeForce RTX needed)",
         nullptr},
        {"missing device", {}, 1, {Extension("VK_KQTEST_absent")}, 1, 0x10DE,
         "required Vulkan device extensions are missing", "VK_KQTEST_absent"},
    };
    // The steps after a failing one are still called. The exact match of the output shows that
    // they neither print again nor replace the reason. In the case asking for version 9999 the
    // surface extension exists, but a version that is too old counts as missing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script->instance_extensions = c.instance_result;
        script->instance_count = static_cast<uint32_t>(c.instance.size());
        std::copy(c.instance.begin(), c.instance.end(), script->instance_list);
        script->device_extensions = c.device_result;
        script->device_count = static_cast<uint32_t>(c.device.size());
        std::copy(c.device.begin(), c.device.end(), script->device_list);
        Dlss::SetVendorIdForTests(c.vendor);
        auto dlss = Dlss::Open(nullptr, folder);
        testing::internal::CaptureStdout();
        std::vector<const char*> names;
        dlss->AppendInstanceExtensions(names);
        dlss->AppendDeviceExtensions(vk.GetInstance(), physical, names);
        dlss->Initialize(vk.GetInstance(), physical, vk::Device{});
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(dlss->Problem(), c.problem);
        EXPECT_FALSE(dlss->Available());
        EXPECT_EQ(script->initialize_calls, 0u);
        std::string expected;
        if (c.missing != nullptr) {
            expected = std::string{"DLSS: missing Vulkan extension "} + c.missing + "\n";
        }
        expected += std::string{"DLSS: unavailable ("} + c.problem + ")\n";
        EXPECT_EQ(out, expected);
    }
}

TEST_F(DlssFolder, NamesAlreadyListedStaySingle) {
    Vulkan::Instance vk{};
    // The surface extension is already in the caller's list, so 1 name and 2 requests must end as
    // 2 names, not 3.
    script->instance_count = 2;
    script->instance_list[0] = Extension(VK_KHR_SURFACE_EXTENSION_NAME);
    script->instance_list[1] = Extension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    script->device_count = 1;
    script->device_list[0] = Extension(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    Dlss::SetVendorIdForTests(0x10DE);
    auto dlss = Dlss::Open(nullptr, folder);
    std::vector<const char*> instance_names{VK_KHR_SURFACE_EXTENSION_NAME};
    dlss->AppendInstanceExtensions(instance_names);
    ASSERT_EQ(instance_names.size(), 2u);
    EXPECT_STREQ(instance_names[1], VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    // The bridge's names are copied into character arrays, so their addresses differ from this
    // literal and the duplicate has to be found by comparing text.
    std::vector<const char*> device_names{"VK_KHR_swapchain"};
    dlss->AppendDeviceExtensions(vk.GetInstance(), vk.GetPhysicalDevices()[0], device_names);
    EXPECT_EQ(device_names.size(), 1u);
    EXPECT_EQ(dlss->Problem(), "");
}

TEST_F(DlssFolder, InitializeCallsTheBridgeOnceAndReadsTheFrameCount) {
    Vulkan::Instance vk{};
    const struct {
        uint32_t abi;
        int32_t max_count;
        int expected;
        bool predates;
    } cases[] = {{2, 3, 3, false}, {2, -1, 0, false}, {1, 3, 0, true}};
    // A count of 3 passes through from a version 2 bridge and -1 becomes 0. A version 1 bridge
    // gives 0 whatever the script says, and a printed line tells that it predates Frame
    // Generation.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.abi * 10 + c.max_count);
        script->abi = c.abi;
        script->max_count = c.max_count;
        // The script outlives each case, so this count goes back to 0 for the check on exactly one
        // call. The release and shutdown counts are compared with their earlier values instead.
        script->initialize_calls = 0;
        std::string out;
        auto dlss = Ready(vk, out);
        EXPECT_TRUE(dlss->Available());
        EXPECT_EQ(dlss->FrameGenMaxCount(), c.expected);
        EXPECT_EQ(out.find("DLSS: ostlen_dlss.so predates Frame Generation") != std::string::npos, c.predates);
        EXPECT_NE(out.find("DLSS: ready\n"), std::string::npos);
        dlss->Initialize(vk.GetInstance(), vk.GetPhysicalDevices()[0], vk::Device{});
        EXPECT_EQ(script->initialize_calls, 1u);
        EXPECT_EQ(script->initialize_had_loader, 1);
        // A version-1 bridge has no frame generation to release.
        const uint32_t releases = script->frame_gen_release_calls;
        dlss->ReleaseFrameGen();
        EXPECT_EQ(script->frame_gen_release_calls, releases + (c.abi >= 2 ? 1u : 0u));
        const uint32_t shutdowns = script->shutdown_calls;
        dlss->Shutdown();
        // The second Shutdown must not reach the bridge, so the count grows by 1 over both calls.
        dlss->Shutdown();
        EXPECT_EQ(script->shutdown_calls, shutdowns + 1);
        EXPECT_FALSE(dlss->Available());
    }

    script->initialize = 0;
    std::string out;
    auto dlss = Ready(vk, out);
    EXPECT_EQ(dlss->Problem(), "NVIDIA NGX initialization failed (update the GPU driver)");
    EXPECT_FALSE(dlss->Available());

    // Before the device extensions were appended, Initialize does nothing.
    script->initialize_calls = 0;
    auto early = Dlss::Open(nullptr, folder);
    early->Initialize(vk.GetInstance(), vk.GetPhysicalDevices()[0], vk::Device{});
    EXPECT_EQ(script->initialize_calls, 0u);
}

// Copies the bytes out because an offset in the raw record need not suit the alignment of T, and
// reading through a cast pointer would break the aliasing rules. T has to be trivially copyable.
template <typename T>
T At(const unsigned char* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

TEST_F(DlssFolder, TheBridgeReceivesItsRecordsAtTheirOffsets) {
    Vulkan::Instance vk{};
    std::string out;
    auto dlss = Ready(vk, out);
    ASSERT_TRUE(dlss->Available());
    const vk::CommandBuffer cmdbuf{};

    const Dlss::FeatureDesc desc{640, 360, 1280, 720, 3, true, true};
    EXPECT_FALSE(dlss->HasFeature(desc));
    ASSERT_TRUE(dlss->CreateFeature(cmdbuf, desc));
    EXPECT_TRUE(dlss->HasFeature(desc));
    // Literal offsets pin the binary layout shared with the bridge library: reordering or resizing
    // a field in the record moves a value and fails a check.
    const unsigned char* f = script->feature;
    EXPECT_EQ(At<u32>(f, 0), 640u);
    EXPECT_EQ(At<u32>(f, 4), 360u);
    EXPECT_EQ(At<u32>(f, 8), 1280u);
    EXPECT_EQ(At<u32>(f, 12), 720u);
    EXPECT_EQ(At<int32_t>(f, 16), 3);
    EXPECT_EQ(At<int32_t>(f, 20), 1);
    EXPECT_EQ(At<u32>(f, 24), 0u);
    EXPECT_EQ(At<int32_t>(f, 28), 1);

    // The handles are made-up numbers, distinct for each image and view, so a value found in the
    // record shows which one was written there.
    const auto resource = [](u64 image, u64 view, vk::Format format, vk::ImageAspectFlags aspect, u32 w, u32 h) {
        return Dlss::Resource{vk::Image{reinterpret_cast<VkImage>(image)},
                              vk::ImageView{reinterpret_cast<VkImageView>(view)}, format, aspect, w, h};
    };
    Dlss::Frame frame{};
    frame.color = resource(0x11, 0x12, vk::Format::eR16G16B16A16Sfloat, vk::ImageAspectFlagBits::eColor, 640, 360);
    frame.depth = resource(0x21, 0x22, vk::Format::eD32Sfloat, vk::ImageAspectFlagBits::eDepth, 640, 360);
    frame.motion = resource(0x31, 0x32, vk::Format::eR16G16Sfloat, vk::ImageAspectFlagBits::eColor, 640, 360);
    frame.output = resource(0x41, 0x42, vk::Format::eR16G16B16A16Sfloat, vk::ImageAspectFlagBits::eColor, 1280, 720);
    frame.jitter_x = 0.25f;
    frame.jitter_y = -0.5f;
    frame.reset = true;
    frame.frame_ms = 16.5f;
    frame.sharpness = 0.75f;
    ASSERT_TRUE(dlss->Evaluate(cmdbuf, frame));
    // Each resource record takes 48 bytes, so depth starts at 48, output at 3 * 48 = 144 and the
    // plain values at 4 * 48 = 192. Inside a record the image is at 0, the view at 8 and the size
    // at 40 and 44.
    const unsigned char* e = script->evaluate_record;
    EXPECT_EQ(At<u64>(e, 48), 0x21u);
    EXPECT_EQ(At<u64>(e, 48 + 8), 0x22u);
    EXPECT_EQ(At<u32>(e, 48 + 16), static_cast<u32>(VK_IMAGE_ASPECT_DEPTH_BIT));
    EXPECT_EQ(At<u32>(e, 48 + 20), 0u);                                              // base mip
    EXPECT_EQ(At<u32>(e, 48 + 24), 1u);                                              // levels
    EXPECT_EQ(At<u32>(e, 48 + 32), 1u);                                              // layers
    EXPECT_EQ(At<int32_t>(e, 48 + 36), static_cast<int32_t>(VK_FORMAT_D32_SFLOAT)); // format
    EXPECT_EQ(At<u64>(e, 144), 0x41u);
    EXPECT_EQ(At<u32>(e, 144 + 40), 1280u);
    EXPECT_EQ(At<u32>(e, 144 + 44), 720u);
    EXPECT_EQ(At<float>(e, 192), 0.25f);
    EXPECT_EQ(At<float>(e, 196), -0.5f);
    EXPECT_EQ(At<int32_t>(e, 200), 1);
    EXPECT_EQ(At<float>(e, 204), 16.5f);
    EXPECT_EQ(At<float>(e, 208), 0.75f);

    script->evaluate = 0;
    EXPECT_FALSE(dlss->Evaluate(cmdbuf, frame));
    EXPECT_TRUE(dlss->Available()) << "a failed evaluation changes no availability";

    const Dlss::FrameGenDesc gen{1920, 1080, vk::Format::eB8G8R8A8Unorm, 1280, 720};
    ASSERT_TRUE(dlss->CreateFrameGen(cmdbuf, gen));
    EXPECT_TRUE(dlss->HasFrameGen(gen));
    EXPECT_EQ(At<u32>(script->frame_gen_feature, 8), static_cast<u32>(VK_FORMAT_B8G8R8A8_UNORM));
    EXPECT_EQ(At<u32>(script->frame_gen_feature, 16), 720u);

    Dlss::FrameGenFrame generated{};
    generated.backbuffer = frame.output;
    generated.depth = frame.depth;
    generated.camera_near = 0.1f;
    generated.camera_far = 1000.0f;
    generated.camera_fov = 1.2f;
    generated.depth_inverted = true;
    generated.has_matrices = true;
    // The three matrices count from 0, 100 and 200, so a value tells both its matrix and its
    // element.
    for (int i = 0; i < 16; ++i) {
        generated.view_to_clip[i] = static_cast<float>(i);
        generated.clip_to_prev_clip[i] = static_cast<float>(100 + i);
        generated.prev_clip_to_clip[i] = static_cast<float>(200 + i);
    }
    generated.count = 2;
    generated.index = 2;
    // Filling the record with 0xAB first gives the zero check its meaning: the bytes must have
    // been written as zero, not left untouched.
    std::memset(script->frame_gen_record, 0xAB, sizeof(script->frame_gen_record));
    ASSERT_TRUE(dlss->EvaluateFrameGen(cmdbuf, generated));
    const unsigned char* g = script->frame_gen_record;
    for (size_t i = 192; i < 240; ++i) {
        ASSERT_EQ(g[i], 0) << "the missing hudless image is all zero, byte " << i;
    }
    EXPECT_EQ(At<float>(g, 248), 0.1f);
    EXPECT_EQ(At<float>(g, 252), 1000.0f);
    EXPECT_EQ(At<float>(g, 256), 1.2f);
    EXPECT_EQ(At<int32_t>(g, 260), 1);
    EXPECT_EQ(At<int32_t>(g, 264), 0);
    EXPECT_EQ(At<u32>(g, 268), 2u);
    EXPECT_EQ(At<u32>(g, 272), 2u);
    EXPECT_EQ(At<int32_t>(g, 276), 1);
    // A matrix takes 16 * 4 = 64 bytes, so the three start at 280, 344 and 408. Element 5 of the
    // first lies at 300 and holds 5; element 15 of the second lies at 404 and holds 115.
    EXPECT_EQ(At<float>(g, 280 + 4 * 5), 5.0f);
    EXPECT_EQ(At<float>(g, 344 + 4 * 15), 115.0f);
    EXPECT_EQ(At<float>(g, 408), 200.0f);

    dlss->ReleaseFrameGen();
    EXPECT_FALSE(dlss->HasFrameGen(gen));
    // With the feature released there is nothing to evaluate, so the same frame that passed above
    // now returns false.
    EXPECT_FALSE(dlss->EvaluateFrameGen(cmdbuf, generated));
    dlss->ReleaseFeature();
    EXPECT_FALSE(dlss->HasFeature(desc));
    EXPECT_FALSE(dlss->Evaluate(cmdbuf, frame));
}

TEST_F(DlssFolder, ADeviceRefusingTheBridgesExtensionsIsMadeWithoutThem) {
    script->device_count = 1;
    script->device_list[0] = Extension(VK_EXT_PRIVATE_DATA_EXTENSION_NAME);
    Dlss::SetVendorIdForTests(0x10DE);
    auto dlss = Dlss::Open(nullptr, folder);
    // The Vulkan loader reads these variables when an instance is created, so they are set before
    // Vulkan::Instance. The layer makes device creation with the bridge's extension fail, and the
    // device must then be made without it.
    setenv("VK_LAYER_PATH", kLayerDir, 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KQTEST_refuse_extension", 1);
    // The test keeps ownership and just lends the pointer. It is taken back before dlss is
    // destroyed, or it would dangle.
    Dlss::SetForTests(dlss.get());
    testing::internal::CaptureStdout();
    {
        Vulkan::Instance vk{-1, false};
        EXPECT_TRUE(vk.GetDevice());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    Dlss::SetForTests(nullptr);
    unsetenv("VK_INSTANCE_LAYERS");
    unsetenv("VK_LAYER_PATH");
    const std::string reason =
        "the Vulkan device failed with its extensions: ErrorExtensionNotPresent (update or reinstall the NVIDIA driver)";
    EXPECT_EQ(dlss->Problem(), reason);
    EXPECT_NE(out.find("DLSS: unavailable (" + reason + ")\n"), std::string::npos);
    EXPECT_EQ(script->initialize_calls, 0u);
    EXPECT_FALSE(dlss->Available());
}

TEST(DlssQuality, ScalesFallIntoThePresetBands) {
    // Several pairs sit on the edges of the bands: 1.01 still gives 0 and 1.0101 gives 1, 1.649
    // gives 1 and 1.65 gives 2. Between 2.0, which gives 3, and 2.9, which gives 4, the table
    // fixes no edge.
    const std::pair<float, int> cases[] = {{1.0f, 0},  {1.01f, 0}, {1.0101f, 1}, {1.5f, 1},  {1.649f, 1}, {1.65f, 2},
                                           {1.7f, 2},  {1.95f, 3}, {2.0f, 3},    {2.9f, 4},  {3.0f, 4}};
    for (const auto& [scale, quality] : cases) {
        EXPECT_EQ(Dlss::QualityForScale(scale), quality) << scale;
    }
}

} // namespace VkDlssTest
