// NVIDIA DLSS super resolution and frame generation through the separately built bridge library
// "ostlen_dlss.so" beside the executable. Optional: every problem makes it unavailable with a
// reason text and the callers fall back to FSR 3.1.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// Threads: `Get` from any thread; extensions and `Initialize` while the renderer is created;
/// features from the thread that records into the draw scheduler; never two calls at once.
class Dlss {
public:
    struct Resource {
        vk::Image image{};
        vk::ImageView view{};
        vk::Format format{};
        vk::ImageAspectFlags aspect{};
        u32 width = 0;
        u32 height = 0;
    };
    struct FeatureDesc {
        u32 input_width = 0;
        u32 input_height = 0;
        u32 output_width = 0;
        u32 output_height = 0;
        int quality = 0;
        bool hdr = false;
        bool depth_inverted = false;
        bool operator==(const FeatureDesc&) const = default;
    };
    struct Frame {
        Resource color, depth, motion, output;
        float jitter_x = 0;
        float jitter_y = 0;
        bool reset = false;
        float frame_ms = 0;
        float sharpness = 0;
    };
    struct FrameGenDesc {
        u32 width = 0;
        u32 height = 0;
        vk::Format format{};
        u32 render_width = 0;
        u32 render_height = 0;
        bool operator==(const FrameGenDesc&) const = default;
    };
    struct FrameGenFrame {
        Resource backbuffer, depth, motion, output, hudless;
        float jitter_x = 0;
        float jitter_y = 0;
        float camera_near = 0;
        float camera_far = 0;
        float camera_fov = 0;
        bool depth_inverted = false;
        bool has_matrices = false;
        std::array<float, 16> view_to_clip{};
        std::array<float, 16> clip_to_prev_clip{};
        std::array<float, 16> prev_clip_to_clip{};
        bool reset = false;
        u32 count = 0;
        u32 index = 0;
    };

    /// What a test puts in place of the bridge's super resolution: while installed, `Get` returns
    /// an available object whose features it answers.
    struct Double {
        virtual ~Double() = default;
        virtual bool CreateFeature(vk::CommandBuffer cmdbuf, const FeatureDesc& desc) = 0;
        virtual bool Evaluate(vk::CommandBuffer cmdbuf, const Frame& frame) = 0;
    };
    /// Installs (or clears with null) the double.
    static void SetDoubleForTests(Double* d);
    /// Makes `Get` return `dlss` (or, with null, its own object again).
    static void SetForTests(Dlss* dlss);
    /// Stands in for the physical device's vendor id in the vendor check (0: the device's own).
    static void SetVendorIdForTests(u32 vendor_id);
    /// The vendor id that vendor checks use for a device reporting `device_vendor_id`.
    static u32 VendorId(u32 device_vendor_id);

    /// The process's DLSS object, created on first use; null when `KQ_DLSS` begins with '0' or the
    /// bridge and "nvngx_dlss.so" are not both beside the executable. Runs `Shutdown` at exit.
    static Dlss* Get();
    /// `Get`'s steps for the setting value `kq_dlss` (may be null) and the executable's `folder`.
    static std::unique_ptr<Dlss> Open(const char* kq_dlss, const std::filesystem::path& folder);
    /// The quality mode for an output-to-input scale (0 native AA .. 4 ultra performance).
    static int QualityForScale(float scale);

    ~Dlss();
    Dlss(const Dlss&) = delete;
    Dlss& operator=(const Dlss&) = delete;

    /// Appends to `enabled` the instance extensions the bridge needs that it lacks. The names point
    /// into this object.
    void AppendInstanceExtensions(std::vector<const char*>& enabled);
    /// Appends to `enabled` the device extensions the bridge needs on `physical`.
    void AppendDeviceExtensions(vk::Instance instance, vk::PhysicalDevice physical, std::vector<const char*>& enabled);
    void Disable(const std::string& reason);
    /// Once the device exists; calls the bridge once at most.
    void Initialize(vk::Instance instance, vk::PhysicalDevice physical, vk::Device device);

    bool Available() const;
    /// The reason DLSS is unavailable; empty while none.
    std::string Problem() const;

    bool HasFeature(const FeatureDesc& desc) const;
    bool CreateFeature(vk::CommandBuffer cmdbuf, const FeatureDesc& desc);
    bool Evaluate(vk::CommandBuffer cmdbuf, const Frame& frame);
    void ReleaseFeature();

    /// Most generated frames per game frame; 0 unless available.
    int FrameGenMaxCount() const;
    bool HasFrameGen(const FrameGenDesc& desc) const;
    bool CreateFrameGen(vk::CommandBuffer cmdbuf, const FrameGenDesc& desc);
    /// Records one generated frame (`frame.index` of `frame.count`, 1-based).
    bool EvaluateFrameGen(vk::CommandBuffer cmdbuf, const FrameGenFrame& frame);
    void ReleaseFrameGen();

    void Shutdown();

    struct Impl;

private:
    Dlss();
    static Dlss& StandIn();
    void Load(const std::filesystem::path& folder);

    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan
