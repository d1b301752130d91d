// The FSR 4.1.1 upscaler as a replay of 29 captured compute passes. The passes' SPIR-V and the
// model's initializer are prepared files in a folder (one sub-folder per asset set); every module
// is checked by the SPIR-V validator before a pipeline is made from it. Resources are bound by the
// names the shaders declare, through push descriptors.
//
// One thread (the caller's recording thread) uses an object; nothing is locked. `Record` never
// submits, waits or changes the layout of the caller's images (all in GENERAL, last used by
// compute). The per-frame constants live in a ring of 8 slots: the caller keeps at most 8 recorded
// frames in flight, and makes sure none is still running before a `Record` that rebuilds (a new
// set or output size) and before destruction, since neither waits for the GPU.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace Fsr411 {

inline constexpr uint32_t kPassCount = 29;
inline constexpr uint32_t kRingSlots = 8;
inline constexpr size_t kInitializerSize = 131072;
inline constexpr uint32_t kMaxOutputWidth = 3840;
inline constexpr uint32_t kMaxOutputHeight = 2160;
inline constexpr uint64_t kScratchSize1080 = 20880256;
inline constexpr uint64_t kScratchSize2160 = 83232256;

/// The passes in recording order; the index is also the profiler's pass index.
extern const char* const kPasses[kPassCount];

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t width = 0;
    uint32_t height = 0;
};

/// One frame. Only the images' views are used, and of the sizes only the output's.
struct Frame {
    VkCommandBuffer cmdbuf = VK_NULL_HANDLE;
    Image color, depth, motion, output;
    uint32_t render_width = 0;
    uint32_t render_height = 0;
    bool ultra_performance = false;
    float jitter[2]{};
    float motion_scale[2]{1.0f, 1.0f};
    float pre_exposure = 1.0f;
    float sharpness = 0;
    bool sharpen = false;
    bool reset = false;
    bool auto_exposure = false;
};

class Upscaler {
public:
    /// Reads the device's limits and looks up vkCmdPushDescriptorSetKHR; builds nothing else. A
    /// relative `folder` is taken from the current directory. `KQ_FSR4_PROFILE` starting with '1'
    /// turns on per-pass timestamps (a summary line every 300 collected frames).
    Upscaler(VkPhysicalDevice physical, VkDevice device, const std::string& folder);
    /// Destroys everything without waiting for the GPU.
    ~Upscaler();
    Upscaler(const Upscaler&) = delete;
    Upscaler& operator=(const Upscaler&) = delete;

    /// Builds (or rebuilds, for a new set or output size) what the frame needs, then records it
    /// into `frame.cmdbuf`, the one-time upload first after a build. False with `Error` set on any
    /// failure; a refused size records nothing.
    bool Record(const Frame& frame);
    const std::string& Error() const;
    /// Whether `Record` of `frame` would build first (nothing built yet, a new set or output size),
    /// destroying what earlier frames use.
    bool NeedsBuild(const Frame& frame) const;
    /// "<set> output <w>x<h>" of what is built.
    std::string Describe() const;

    /// Size of the scratch buffer built (0 when nothing is).
    uint64_t ScratchSize() const;
    /// Alignment of the constant blocks: slot s starts at s * 4 * alignment.
    uint64_t ConstantAlignment() const;
    /// The constant bytes of ring slot `slot` (4 alignments), empty when nothing is built.
    std::span<const uint8_t> ConstantSlot(uint32_t slot) const;
    /// Pass indices recorded by the last successful `Record`, in order.
    const std::vector<uint32_t>& RecordedPasses() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Fsr411
