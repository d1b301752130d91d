/*
 * Loads the DLSS bridge library at run time and passes super resolution and frame generation calls
 * on to its function table. The steps build on each other: Load, the instance extensions, the
 * device extensions, Initialize, and then creating and evaluating features. A failed set-up step
 * goes through MakeUnavailable, which clears `eligible` so that the later set-up steps return at
 * once. The descriptions of the created features are kept, so callers can ask whether the present
 * one still fits.
 */
#include "video_core/renderer_vulkan/vk_dlss.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/path_util.h"
#include "dlss_bridge/dellmast_dlss_bridge.h"

namespace Vulkan {

namespace {

constexpr const char* kDlssBridgeName = "ostlen_dlss.so";
constexpr const char* kDlssVendorName = "nvngx_dlss.so";
constexpr u32 kNvidiaVendorId = 0x10DE;

// These replace parts of the normal path while set; null or 0 means no replacement. They are
// atomic because Get may be called from any thread.
std::atomic<Dlss::Double*> dlss_test_double{nullptr};
std::atomic<u32> dlss_test_vendor_id{0};
std::atomic<Dlss*> dlss_test_object{nullptr};

// Handed to the bridge as its message callback. A null message prints as empty text, and the flush
// makes the line appear at once even when stdout is buffered.
void PrintDlssBridgeMessage(int warning, const char* message) {
    std::printf("DLSS: %s%s\n", warning != 0 ? "warning: " : "", message != nullptr ? message : "");
    std::fflush(stdout);
}

// readlink writes no terminating zero, so the string is built from the returned length. A failure
// gives an empty path, which Open turns into a null result.
std::filesystem::path DlssExecutableFolder() {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return {};
    }
    return std::filesystem::path{std::string(buffer, static_cast<size_t>(length))}.parent_path();
}

// A resource without an image becomes an all-zero struct. Otherwise the range names mip level 0
// and array layer 0 alone, whatever else the image has.
KqDlssImage ToDlssImage(const Dlss::Resource& resource) {
    KqDlssImage image{};
    if (!resource.image) {
        return image;
    }
    image.image = static_cast<VkImage>(resource.image);
    image.view = static_cast<VkImageView>(resource.view);
    image.range = VkImageSubresourceRange{static_cast<VkImageAspectFlags>(resource.aspect), 0, 1, 0, 1};
    image.format = static_cast<VkFormat>(resource.format);
    image.width = resource.width;
    image.height = resource.height;
    return image;
}

// Looks for a required extension among the available ones with at least its version.
bool DlssExtensionOffered(const VkExtensionProperties& required, const std::vector<vk::ExtensionProperties>& available) {
    return std::any_of(available.begin(), available.end(), [&](const vk::ExtensionProperties& offered) {
        return std::strncmp(offered.extensionName.data(), required.extensionName, VK_MAX_EXTENSION_NAME_SIZE) == 0 &&
               offered.specVersion >= required.specVersion;
    });
}

// Works in two passes. The first copies every required name into `storage` and gives up at the
// first one not offered, with `enabled` still untouched. The second takes pointers, which must
// wait until `storage` has stopped growing, because growth can move the strings and leave earlier
// pointers dangling.
bool CollectDlssExtensions(const VkExtensionProperties* required, u32 count,
                       const std::vector<vk::ExtensionProperties>& available, std::vector<std::string>& storage,
                       std::vector<const char*>& enabled) {
    storage.clear();
    for (u32 i = 0; i < count; ++i) {
        if (!DlssExtensionOffered(required[i], available)) {
            std::printf("DLSS: missing Vulkan extension %.*s\n", VK_MAX_EXTENSION_NAME_SIZE, required[i].extensionName);
            return false;
        }
        storage.emplace_back(required[i].extensionName,
                             strnlen(required[i].extensionName, VK_MAX_EXTENSION_NAME_SIZE));
    }
    for (const std::string& name : storage) {
        // Compares text, not pointers, so a name the caller already enabled from its own literal
        // is not added twice.
        const bool present = std::any_of(enabled.begin(), enabled.end(),
                                         [&](const char* have) { return have != nullptr && name == have; });
        if (!present) {
            enabled.push_back(name.c_str());
        }
    }
    return true;
}

} // namespace

struct Dlss::Impl {
    void* module = nullptr;
    const KqDlssApi* api = nullptr;
    // The enabled lists point into these two vectors, so they must stay unchanged until the
    // instance and the device have been created.
    std::vector<std::string> instance_extensions;
    std::vector<std::string> device_extensions;
    std::optional<FeatureDesc> feature;
    std::optional<FrameGenDesc> frame_gen;
    int frame_gen_max = 0;
    std::string problem;
    // Starts true and is only ever cleared, so one failure is final for this object.
    bool eligible = true;
    bool instance_ready = false;
    bool device_ready = false;
    // Records that the bridge's Initialize was called, not that it succeeded; `available` tells
    // that.
    bool initialized = false;
    bool available = false;

    // The latest reason replaces an earlier one. `initialized` is left alone, so Shutdown still
    // reaches a bridge that had been started.
    void MakeUnavailable(std::string reason) {
        available = false;
        eligible = false;
        problem = std::move(reason);
        std::printf("DLSS: unavailable (%.*s)\n", static_cast<int>(problem.size()), problem.data());
        std::fflush(stdout);
    }
};

void Dlss::SetDoubleForTests(Double* d) {
    dlss_test_double.store(d);
    StandIn().impl->feature.reset();
}

// This object never goes through Load, so its `api` stays null and only the installed double can
// answer for it.
Dlss& Dlss::StandIn() {
    static Dlss stand_in;
    return stand_in;
}

void Dlss::SetForTests(Dlss* dlss) {
    dlss_test_object.store(dlss);
}

void Dlss::SetVendorIdForTests(u32 vendor_id) {
    dlss_test_vendor_id.store(vendor_id);
}

u32 Dlss::VendorId(u32 device_vendor_id) {
    const u32 test_vendor = dlss_test_vendor_id.load();
    return test_vendor != 0 ? test_vendor : device_vendor_id;
}

Dlss::Dlss() : impl{std::make_unique<Impl>()} {}

Dlss::~Dlss() {
    Shutdown();
}

// An object set by SetForTests wins over a double, and a double wins over the process's own
// object, which is not even opened while either is installed.
Dlss* Dlss::Get() {
    if (Dlss* const installed = dlss_test_object.load()) {
        return installed;
    }
    if (dlss_test_double.load() != nullptr) {
        return &StandIn();
    }
    // The initializer runs once, so the setting and the folder are read at the first use only, and
    // a null result is kept too. The pointer is released from its owner and never deleted, which
    // leaves the atexit handler to shut the bridge down. `created` is static because atexit takes
    // a plain function, and a lambda with captures cannot become one.
    static Dlss* const dlss = [] {
        static Dlss* const created = Open(std::getenv("KQ_DLSS"), DlssExecutableFolder()).release();
        if (created != nullptr) {
            std::atexit([] { created->Shutdown(); });
        }
        return created;
    }();
    return dlss;
}

std::unique_ptr<Dlss> Dlss::Open(const char* kq_dlss, const std::filesystem::path& folder) {
    // Only the first character counts: "0" and "0ff" both turn DLSS off, while an unset or empty
    // variable leaves it on.
    if (kq_dlss != nullptr && kq_dlss[0] == '0') {
        return nullptr;
    }
    if (folder.empty() || !folder.is_absolute()) {
        return nullptr;
    }
    // Plain regular files only: a folder or anything else of either name counts as missing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / kDlssBridgeName, ec)) ||
        !std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / kDlssVendorName, ec))) {
        return nullptr;
    }
    // From here on the result is not null even when loading fails, so the caller can still read
    // the reason from Problem.
    std::unique_ptr<Dlss> dlss{new Dlss()};
    dlss->Load(folder);
    return dlss;
}

void Dlss::Load(const std::filesystem::path& folder) {
    Impl& s = *impl;
    // The bridge is loaded only when nobody else can change it or its folder: the checked
    // descriptor is what the loader maps.
    const int fd = Common::FS::OpenTrustedFile(folder / kDlssBridgeName);
    // A negative result carries the error number: -2 prints the text for ENOENT.
    if (fd < 0) {
        s.MakeUnavailable(std::string{kDlssBridgeName} + " is missing or from another version (" +
                          std::strerror(-fd) + ")");
        return;
    }
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    s.module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    // The mapping does not need the descriptor once dlopen has returned, so it is closed whether
    // or not loading worked.
    close(fd);
    if (s.module != nullptr) {
        if (auto get_api = reinterpret_cast<KqDlssGetApiFn>(dlsym(s.module, "KqDlssGetApi"))) {
            s.api = get_api();
        }
    }
    // Catches a library that did not load, a missing entry point and an unknown table version
    // alike. `api` goes back to null because other methods test it before calling through the
    // table.
    if (s.api == nullptr || (s.api->abi != 1 && s.api->abi != 2)) {
        s.api = nullptr;
        s.MakeUnavailable(std::string{kDlssBridgeName} + " is missing or from another version");
        return;
    }
    std::filesystem::path data = folder / "dlss";
    if (const char* user = std::getenv("KQ_GPU_USER_DIR"); user != nullptr && user[0] != '\0') {
        data = std::filesystem::path{user} / "dlss";
    }
    std::error_code ec;
    // A failure here is ignored; the bridge is still given the path, and its own result decides.
    std::filesystem::create_directories(data, ec);
    if (s.api->Configure(folder.c_str(), data.c_str(), &PrintDlssBridgeMessage) == 0) {
        s.MakeUnavailable("bridge configuration failed");
    }
}

// The limits are tested from the largest down and lie a little below 3, 2 and 1.7, so rounded
// sizes keep their mode: 2560 / 854 is about 2.998 and gives 4, 3840 / 1920 gives 3, and 1.5 gives
// 1. Up to 1.01 counts as native.
int Dlss::QualityForScale(float scale) {
    return scale >= 2.9f ? 4 : scale >= 1.95f ? 3 : scale >= 1.65f ? 2 : scale > 1.01f ? 1 : 0;
}

// Must run before the instance is created, as `enabled` feeds that call. On failure the list is
// left as it was, so the instance can still be created without DLSS.
void Dlss::AppendInstanceExtensions(std::vector<const char*>& enabled) {
    Impl& s = *impl;
    if (!s.eligible || s.api == nullptr) {
        return;
    }
    u32 count = 0;
    const VkExtensionProperties* list = nullptr;
    if (s.api->InstanceExtensions(&count, &list) == 0) {
        s.MakeUnavailable("instance extension query failed");
        return;
    }
    auto [result, available] = vk::enumerateInstanceExtensionProperties();
    // A null list counts as no requirements, whatever the count says.
    if (result != vk::Result::eSuccess ||
        !CollectDlssExtensions(list, list != nullptr ? count : 0, available, s.instance_extensions, enabled)) {
        s.MakeUnavailable("required Vulkan instance extensions are missing");
        return;
    }
    // AppendDeviceExtensions does nothing without this, since the device part relies on the
    // instance extensions being enabled.
    s.instance_ready = true;
}

void Dlss::AppendDeviceExtensions(vk::Instance instance, vk::PhysicalDevice physical,
                                  std::vector<const char*>& enabled) {
    Impl& s = *impl;
    if (!s.eligible || !s.instance_ready) {
        return;
    }
    // The vendor is checked before the bridge is asked, so the bridge gets no query about another
    // maker's GPU.
    const u32 vendor = VendorId(physical.getProperties().vendorID);
    if (vendor != kNvidiaVendorId) {
        s.MakeUnavailable("not an NVIDIA GPU");
        return;
    }
    u32 count = 0;
    const VkExtensionProperties* list = nullptr;
    if (s.api->DeviceExtensions(static_cast<VkInstance>(instance), static_cast<VkPhysicalDevice>(physical), &count,
                                &list) == 0) {
        s.MakeUnavailable("this GPU or driver does not support DLSS (GeForce RTX needed)");
        return;
    }
    auto [result, available] = physical.enumerateDeviceExtensionProperties();
    if (result != vk::Result::eSuccess ||
        !CollectDlssExtensions(list, list != nullptr ? count : 0, available, s.device_extensions, enabled)) {
        s.MakeUnavailable("required Vulkan device extensions are missing");
        return;
    }
    s.device_ready = true;
}

void Dlss::Disable(const std::string& reason) {
    impl->MakeUnavailable(reason);
}

void Dlss::Initialize(vk::Instance instance, vk::PhysicalDevice physical, vk::Device device) {
    Impl& s = *impl;
    if (!s.eligible || !s.device_ready || s.initialized) {
        return;
    }
    // Set before the call, so a failed attempt is not repeated and Shutdown still lets the bridge
    // clean up after it.
    s.initialized = true;
    if (s.api->Initialize(static_cast<VkInstance>(instance), static_cast<VkPhysicalDevice>(physical),
                          static_cast<VkDevice>(device), VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr,
                          VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr) == 0) {
        s.MakeUnavailable("NVIDIA NGX initialization failed (update the GPU driver)");
        return;
    }
    s.available = true;
    // A version 1 table leaves `frame_gen_max` at 0. CreateFrameGen then refuses, which keeps the
    // frame generation entries of such a table from being called.
    if (s.api->abi < 2) {
        std::printf("DLSS: %s predates Frame Generation (rebuild it with packaging/windows/build_dlss.sh)\n",
                    kDlssBridgeName);
    } else {
        s.frame_gen_max = std::max(s.api->FrameGenMaxCount(), 0);
    }
    std::printf("DLSS: ready\n");
    std::fflush(stdout);
}

// An installed double makes every object report itself available, with no problem text.
bool Dlss::Available() const {
    return dlss_test_double.load() != nullptr || impl->available;
}

std::string Dlss::Problem() const {
    return dlss_test_double.load() != nullptr ? std::string{} : impl->problem;
}

bool Dlss::HasFeature(const FeatureDesc& desc) const {
    return impl->feature.has_value() && *impl->feature == desc;
}

bool Dlss::CreateFeature(vk::CommandBuffer cmdbuf, const FeatureDesc& desc) {
    Impl& s = *impl;
    s.feature.reset();
    if (Double* const d = dlss_test_double.load()) {
        if (!d->CreateFeature(cmdbuf, desc)) {
            return false;
        }
        s.feature = desc;
        return true;
    }
    if (!s.available) {
        return false;
    }
    const KqDlssFeature feature{
        .input_width = desc.input_width,
        .input_height = desc.input_height,
        .output_width = desc.output_width,
        .output_height = desc.output_height,
        .quality = desc.quality,
        .depth_inverted = desc.depth_inverted ? 1 : 0,
        .preset = 0,
        .hdr = desc.hdr ? 1 : 0,
    };
    if (s.api->CreateFeature(static_cast<VkCommandBuffer>(cmdbuf), &feature) == 0) {
        return false;
    }
    s.feature = desc;
    return true;
}

// Needs a feature from an earlier successful CreateFeature, with a double as well. False means
// nothing usable was recorded, and the caller has to take another path.
bool Dlss::Evaluate(vk::CommandBuffer cmdbuf, const Frame& frame) {
    Impl& s = *impl;
    if (Double* const d = dlss_test_double.load()) {
        return s.feature.has_value() && d->Evaluate(cmdbuf, frame);
    }
    if (!s.available || !s.feature.has_value()) {
        return false;
    }
    const KqDlssEvaluate evaluate{
        .color = ToDlssImage(frame.color),
        .depth = ToDlssImage(frame.depth),
        .motion = ToDlssImage(frame.motion),
        .output = ToDlssImage(frame.output),
        .jitter_x = frame.jitter_x,
        .jitter_y = frame.jitter_y,
        .reset = frame.reset ? 1 : 0,
        .frame_ms = frame.frame_ms,
        .sharpness = frame.sharpness,
    };
    return s.api->Evaluate(static_cast<VkCommandBuffer>(cmdbuf), &evaluate) != 0;
}

void Dlss::ReleaseFeature() {
    impl->feature.reset();
    if (impl->api != nullptr) {
        impl->api->ReleaseFeature();
    }
}

int Dlss::FrameGenMaxCount() const {
    return impl->available ? impl->frame_gen_max : 0;
}

bool Dlss::HasFrameGen(const FrameGenDesc& desc) const {
    return impl->frame_gen.has_value() && *impl->frame_gen == desc;
}

bool Dlss::CreateFrameGen(vk::CommandBuffer cmdbuf, const FrameGenDesc& desc) {
    Impl& s = *impl;
    if (!s.available || s.frame_gen_max < 1) {
        return false;
    }
    // Comes after the availability check: a refused call keeps the old description, while a failed
    // creation loses it.
    s.frame_gen.reset();
    const KqDlssgFeature feature{
        .width = desc.width,
        .height = desc.height,
        .format = static_cast<VkFormat>(desc.format),
        .render_width = desc.render_width,
        .render_height = desc.render_height,
    };
    if (s.api->FrameGenCreate(static_cast<VkCommandBuffer>(cmdbuf), &feature) == 0) {
        return false;
    }
    s.frame_gen = desc;
    return true;
}

bool Dlss::EvaluateFrameGen(vk::CommandBuffer cmdbuf, const FrameGenFrame& frame) {
    Impl& s = *impl;
    // A description is stored only after FrameGenCreate succeeded, so this one test also proves
    // that `api` is set and has the frame generation entries.
    if (!s.frame_gen.has_value()) {
        return false;
    }
    KqDlssgEvaluate evaluate{
        .backbuffer = ToDlssImage(frame.backbuffer),
        .depth = ToDlssImage(frame.depth),
        .motion = ToDlssImage(frame.motion),
        .output = ToDlssImage(frame.output),
        .hudless = ToDlssImage(frame.hudless),
        .jitter_x = frame.jitter_x,
        .jitter_y = frame.jitter_y,
        .camera_near = frame.camera_near,
        .camera_far = frame.camera_far,
        .camera_fov = frame.camera_fov,
        .depth_inverted = frame.depth_inverted ? 1 : 0,
        .reset = frame.reset ? 1 : 0,
        .multi_frame_count = frame.count,
        .multi_frame_index = frame.index,
        .has_matrices = frame.has_matrices ? 1 : 0,
        .view_to_clip = {},
        .clip_to_prev_clip = {},
        .prev_clip_to_clip = {},
    };
    // The byte count comes from the destination, which must therefore not be larger than the
    // sixteen floats (64 bytes) of the source. The matrices are copied even when `has_matrices` is
    // 0.
    std::memcpy(evaluate.view_to_clip, frame.view_to_clip.data(), sizeof(evaluate.view_to_clip));
    std::memcpy(evaluate.clip_to_prev_clip, frame.clip_to_prev_clip.data(), sizeof(evaluate.clip_to_prev_clip));
    std::memcpy(evaluate.prev_clip_to_clip, frame.prev_clip_to_clip.data(), sizeof(evaluate.prev_clip_to_clip));
    return s.api->FrameGenEvaluate(static_cast<VkCommandBuffer>(cmdbuf), &evaluate) != 0;
}

void Dlss::ReleaseFrameGen() {
    impl->frame_gen.reset();
    // The version test matters because this can be called without any frame generation feature,
    // also on a version 1 table.
    if (impl->api != nullptr && impl->api->abi >= 2) {
        impl->api->FrameGenRelease();
    }
}

// May run more than once, for example called directly and then by the destructor. Clearing
// `initialized` makes the second run skip the bridge, and one that was never started is not called
// at all.
void Dlss::Shutdown() {
    Impl& s = *impl;
    s.available = false;
    s.feature.reset();
    s.frame_gen.reset();
    if (s.api != nullptr && s.initialized) {
        s.api->Shutdown();
        s.initialized = false;
    }
}

} // namespace Vulkan
