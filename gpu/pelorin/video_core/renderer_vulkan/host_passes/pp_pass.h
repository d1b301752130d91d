// Post-processing: the game picture drawn into the presentation frame with one full-screen
// triangle, encoded for the output on the way (sRGB for SDR, HDR10 with the PQ curve from an SDR
// picture, or an HDR picture copied).
//
// Threads: no lock; one thread at a time (Create from the presenter's constructor and its HDR
// switch, while the device is idle; Render from frame preparation, which only records).
#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_frame.h"

namespace Vulkan::HostPasses {

class PostProcessingPass {
public:
    /// The fragment shader's push constants, passed as they are.
    struct Settings {
        float gamma = 1.0f;     // 1.0: plain sRGB
        u32 hdr = 0;            // 0 SDR, 1 the picture is HDR (copied), 2 SDR to HDR10
        u32 srgb_input = 0;     // the sampled picture is sRGB-encoded
        float paper_white = 200.0f; // cd/m2 that SDR white becomes in HDR10
    };
    static_assert(sizeof(Settings) == 16);

    /// Builds (or rebuilds, replacing every object) the pipeline for frames of `surface_format`.
    /// Stops the process on any failure.
    void Create(vk::Device device, vk::Format surface_format);

    /// Records the pass: `input` (SHADER_READ_ONLY_OPTIMAL) stretched over the whole frame, whose
    /// image must be in COLOR_ATTACHMENT_OPTIMAL and is left in GENERAL, readable by fragment
    /// shaders.
    void Render(vk::CommandBuffer cmdbuf, vk::ImageView input, Frame& frame, Settings settings);

private:
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_set_layout;
    vk::UniqueSampler sampler;
};

} // namespace Vulkan::HostPasses
