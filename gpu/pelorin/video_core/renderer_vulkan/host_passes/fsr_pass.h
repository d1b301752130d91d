// Window scaling with FSR 1: edge-adaptive upsampling (EASU) of the finished picture to the
// frame's size, then optional contrast-adaptive sharpening (RCAS), as two compute passes with
// push descriptors into a ring of half-float images.
//
// Threads: no lock; one thread at a time (Create from the presenter's constructor, Render from
// frame preparation). Render only records commands. A ring slot is reused `num_images` calls
// later; its first barrier waits for the earlier readers of its images (compute and fragment
// shaders), but a slot's images are rebuilt at once on a size change, so the caller makes sure the
// GPU has finished the frame that used the slot before its turn comes round again.
#pragma once

#include <array>
#include <vector>

#include "common/types.h"
#include "kqvma/kqvma.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan::HostPasses {

/// The push constants of both shaders: four words each, floats as their bit patterns.
struct FSRConstants {
    std::array<u32, 4> Const0;
    std::array<u32, 4> Const1;
    std::array<u32, 4> Const2;
    std::array<u32, 4> Const3;
    std::array<u32, 4> Sample;
};
static_assert(sizeof(FSRConstants) == 80);

class FsrPass {
public:
    struct Settings {
        bool enable;
        bool use_rcas;
        float rcas_attenuation; // stops: 0 sharpest, each +1 halves the sharpening
    };

    struct Img {
        u8 id;
        bool dirty;
        VideoCore::UniqueImage intermediary_image;
        vk::UniqueImageView intermediary_image_view;
        VideoCore::UniqueImage output_image;
        vk::UniqueImageView output_image_view;
    };

    /// EASU's constants for scaling the whole of `input` to `output`; `Sample.x` asks the shader to
    /// square its result (HDR pictures without RCAS).
    static FSRConstants EasuConstants(vk::Extent2D input, vk::Extent2D output, bool hdr, bool use_rcas);
    /// RCAS's constants: s = 2^-attenuation as a float and as a half in both halves of a word.
    static FSRConstants RcasConstants(float attenuation, bool hdr);
    /// A float as an IEEE half with the mantissa truncated (round toward zero); too large a value
    /// gives the largest half, NaN stays NaN.
    static u16 HalfTowardZero(float value);

    FsrPass() = default;
    ~FsrPass();
    FsrPass(const FsrPass&) = delete;
    FsrPass& operator=(const FsrPass&) = delete;

    /// Builds the sampler, layouts and pipelines and a ring of `num_images` slots whose images are
    /// made on first use. Called once. Stops the process on any failure.
    void Create(vk::Device device, VmaAllocator allocator, u32 num_images);

    /// Records the pass and returns the view to sample next: the slot's output (left in
    /// SHADER_READ_ONLY_OPTIMAL) or `input` itself when the pass does not run (disabled, a smaller
    /// output in either dimension, or equal sizes without RCAS). `input` must be in
    /// SHADER_READ_ONLY_OPTIMAL when the commands run.
    vk::ImageView Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                         vk::Extent2D output_size, Settings settings, bool hdr);

    void ResizeAndInvalidate(u32 width, u32 height);
    void CreateImages(Img& img) const;

    vk::Extent2D CurrentSize() const {
        return cur_size;
    }
    /// The slot the next Render uses.
    u32 CurrentImage() const {
        return cur_image;
    }
    const Img& Slot(u32 index) const {
        return available_imgs[index];
    }

private:
    vk::Device device{};
    u32 num_images{};
    vk::UniqueDescriptorSetLayout descriptor_set_layout;
    vk::UniqueSampler sampler;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline easu_pipeline;
    vk::UniquePipeline rcas_pipeline;
    vk::Extent2D cur_size{};
    u32 cur_image{};
    std::vector<Img> available_imgs;
};

} // namespace Vulkan::HostPasses
