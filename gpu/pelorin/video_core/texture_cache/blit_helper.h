// Image conversions a plain Vulkan copy cannot do: a single-sampled colour image into a
// multisampled depth image (one sample per channel) and back (sample 0 into red), and any colour
// image into a multisampled one. Each conversion is one full-screen triangle drawn with dynamic
// rendering into the destination, reading the source through a push descriptor; the graphics
// pipelines are made on first use and kept per key for the helper's lifetime.
//
// Threads: no lock; one thread at a time, the one that records into the scheduler. The caller has
// moved the source to SHADER_READ_ONLY_OPTIMAL and the destination to its attachment layout and
// flushed its barriers: no barrier is recorded here. Formats must be renderable and sampleable and
// the extent must fit both images; nothing of that is checked.
#pragma once

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BlitHelper {
public:
    struct MsPipelineKey {
        u32 num_samples;
        vk::Format attachment_format;
        bool src_msaa;
        bool operator==(const MsPipelineKey&) const = default;
    };

    BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler);
    ~BlitHelper();

    BlitHelper(const BlitHelper&) = delete;
    BlitHelper& operator=(const BlitHelper&) = delete;

    /// Sample s of each destination pixel takes channel s of the source texel under it. Up to 4
    /// samples (a texel has four channels); a larger count records nothing and is logged once.
    void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples, vk::Format src_pixel_format,
                                   vk::Format dst_pixel_format, vk::Image source, vk::Image dest);
    /// Sample 0 of a multisampled depth image (`num_samples` is its count) into red of a
    /// single-sampled colour image, with green and blue 0 and alpha 1.
    void ReinterpretMsDepthAsColor(u32 width, u32 height, u32 num_samples, vk::Format src_pixel_format,
                                   vk::Format dst_pixel_format, vk::Image source, vk::Image dest);
    /// Into a colour image of `num_samples`: sample by sample from a source of the same count when
    /// `src_msaa`, else the one source texel into every sample.
    void CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format pixel_format, bool src_msaa,
                             vk::Image source, vk::Image dest);

    /// Pipelines made so far: colour to depth, depth to colour, copies.
    std::array<std::size_t, 3> PipelineCounts() const {
        return {color_to_ms_depth_pl.size(), ms_depth_to_color_pl.size(), ms_image_copy_pl.size()};
    }

    /// The embedded modules in creation order: the triangle, then the four fragment programs.
    static std::array<std::span<const u32>, 5> EmbeddedModules();

private:
    using PipelineCache = std::vector<std::pair<MsPipelineKey, vk::UniquePipeline>>;
    enum class Kind { ColorToMsDepth, MsDepthToColor, MsCopy };

    struct Conversion {
        Kind kind;
        MsPipelineKey key;
        vk::Format src_format;
        vk::ImageAspectFlags src_aspect;
        vk::Format dst_format;
        bool dst_depth;
    };

    void CreateShaders();
    void CreatePipelineLayouts();
    void CreateColorToMSDepthPipeline(const MsPipelineKey& key);
    void CreateMsDepthToColorPipeline(const MsPipelineKey& key);
    void CreateMsCopyPipeline(const MsPipelineKey& key);
    void CreatePipeline(PipelineCache& cache, const MsPipelineKey& key, vk::ShaderModule fragment,
                        vk::SampleCountFlagBits samples, bool depth, const char* name);
    vk::Pipeline GetPipeline(Kind kind, const MsPipelineKey& key);
    void Record(u32 width, u32 height, const Conversion& conversion, vk::Image source, vk::Image dest);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::UniqueDescriptorSetLayout single_texture_descriptor_set_layout;
    vk::UniquePipelineLayout single_texture_pl_layout;
    vk::ShaderModule fs_tri_vertex;
    vk::ShaderModule color_to_ms_depth_frag;
    vk::ShaderModule ms_depth_to_color_frag;
    vk::ShaderModule src_msaa_copy_frag;
    vk::ShaderModule src_non_msaa_copy_frag;
    PipelineCache color_to_ms_depth_pl;
    PipelineCache ms_depth_to_color_pl;
    PipelineCache ms_image_copy_pl;
    bool too_many_samples_logged = false;
};

/// The Vulkan sample-count bit of 1, 2, 4, 8 or 16; any other count stops the process.
vk::SampleCountFlagBits ToSampleCount(u32 num_samples);

} // namespace VideoCore
