// The temporal upscaler's working images and its own passes: the images a reconstruction needs
// (motion at the render size, the output at the output size, a depth copy, the opaque-scene
// snapshot and the reactive mask, TAA's history pair), the FSR 3.1 context, and the compute passes
// the upscaler records itself: TAA, its sharpening and the extra sharpening beyond FSR's, the
// reactive mask, the merge into the game's target, and the game paths' motion and merge passes.
//
// Threads: the upscaler's recording thread. The opaque snapshot and the reactive pass go through
// `Scheduler::Record` with every value captured, so they may replay on the recorder thread; the
// other passes are recorded into the command buffer they are given.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "common/types.h"
#include "ffx_vk_portable.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

class CameraMotion;
class Instance;
class Scheduler;

class UpscalerPasses {
public:
    UpscalerPasses(const Instance& instance, Scheduler& scheduler, CameraMotion& camera_motion);
    /// Waits for the GPU when the images exist, then destroys the FSR 3.1 context and the rest.
    ~UpscalerPasses();
    UpscalerPasses(const UpscalerPasses&) = delete;
    UpscalerPasses& operator=(const UpscalerPasses&) = delete;

    /// Which back end the working images are for: FSR 3.1 (its context is made), FSR 4 or DLSS
    /// (their own objects), or TAA (the history pair).
    enum class Backend { Fsr3, External, Taa };
    enum class Ensured { Failed, Kept, Rebuilt };
    /// Makes the working images for render size w x h and output ow x oh (hdr: the colour input
    /// is the HDR scene colour; `depth_inverted`: FSR 3.1 reads an inverted, infinite depth). They
    /// are rebuilt, after the GPU is idle, only when one of the values changed: then the history
    /// restarts. Failed (with its line printed) when they cannot be made, or when TAA is asked for
    /// a render size other than the output.
    Ensured Ensure(u32 w, u32 h, u32 ow, u32 oh, bool hdr, Backend backend, bool depth_inverted);
    bool Ready() const {
        return ready;
    }
    /// Render and output size, and the colour input, of the current images.
    u32 Width() const {
        return width;
    }
    u32 Height() const {
        return height;
    }
    u32 OutWidth() const {
        return out_width;
    }
    u32 OutHeight() const {
        return out_height;
    }
    /// Makes the game paths' passes once: Torquen's motion and merge, the Halvaris velocity pass.
    void CreateGamePipelines();

    vk::Image MotionImage() const {
        return motion_image.image;
    }
    vk::ImageView MotionView() const {
        return *motion_view;
    }
    vk::Image OutputImage() const {
        return output_image.image;
    }
    vk::ImageView OutputView() const {
        return *output_view;
    }
    vk::Image DepthCopyImage() const {
        return depth_copy_image.image;
    }
    vk::ImageView DepthCopyView() const {
        return *depth_copy_view;
    }
    vk::Image ReactiveImage() const {
        return reactive_image.image;
    }
    vk::Image OpaqueImage() const {
        return opaque_image.image;
    }
    /// A view of the output image as R16G16B16A16_SFLOAT with `mapping` (a game's read of it in place
    /// of its own picture), made once per mapping and kept until the images are rebuilt.
    vk::ImageView OutputViewWith(vk::ComponentMapping mapping);
    /// The TAA history image the next run writes and the one it reads (after a run: the one just
    /// written is the one it reads next).
    vk::Image TaaHistory(bool next) const;

    /// Records `info` through the FSR 3.1 context, which checks it against its own create
    /// description. A description it refuses is checked again against that description for the
    /// names of its issues, printed as "Upscaler: <what> invalid:" when `issues_printed` is clear
    /// (which it then sets).
    FfxVkPortableResult RecordFsr3(const FfxVkPortableUpscaleDispatchInfo& info, const char* what,
                                   bool& issues_printed);
    /// Prints "Upscaler: <what> invalid:" with the name of every set issue bit.
    static void PrintIssues(const char* what, u64 issues);

    /// What one TAA run reads, all in the general layout: this frame's colour, depth and motion
    /// (render size) and the history it blends (output size; `TaaHistoryView` for the pair's own).
    struct TaaInputs {
        vk::ImageView color{};
        vk::ImageView depth{};
        vk::ImageView motion{};
        vk::ImageView history{};
    };
    /// One TAA run at the output size into the output image and the next history of the pair, with
    /// this frame's `jitter`; `reset` discards the history.
    void RecordTaa(vk::CommandBuffer cmdbuf, const TaaInputs& inputs, std::array<float, 2> jitter, bool reset);
    /// The view of the history the next TAA run reads.
    vk::ImageView TaaHistoryView() const {
        return *taa_history_views[1 - taa_next];
    }
    /// Sharpens `target` (general layout) by the setting `sharpness` - 1 into `destination`, a
    /// storage view of it: the output image's (`ldr` false) or an RGBA8 one of the UI image.
    void ExtraSharpen(vk::CommandBuffer cmdbuf, vk::Image target, vk::ImageView destination, bool ldr, u32 w, u32 h);

    // The reactive mask (FSR 3.1 only); when a frame takes them is the frame detection's.
    /// Records the copy of the render-size region of `source` (in `layout`) into the opaque image.
    void RecordSnapshot(vk::Image source, vk::ImageLayout layout);
    /// Records the reactive-mask pass from the opaque image and `color` into the mask image; the
    /// snapshot must have been recorded before. The settings are taken now.
    void RecordReactive(vk::ImageView color);

    /// What the merge reads, in the general layout: the reconstruction (output size), the reactive
    /// mask and the motion (render size).
    struct MergeInputs {
        vk::ImageView output{};
        vk::ImageView reactive{};
        vk::ImageView motion{};
    };
    /// The merge's inputs of the working images.
    MergeInputs OwnMergeInputs() const {
        return {*output_view, *reactive_view, *motion_view};
    }
    /// Writes `inputs.output` (ow x oh) into the game's scene colour through `color_view` (general
    /// layout, compute reads and writes) in `mode` (1 the reactive mask, 2 the motion, 0 the picture).
    void RecordMerge(vk::CommandBuffer cmdbuf, const MergeInputs& inputs, vk::ImageView color_view, u32 ow, u32 oh,
                     u32 mode);
    /// The velocity pass: the motion image (w x h) from the game's velocity target `velocity`,
    /// both in the general layout, scaled by `scale`.
    void RecordHvMotion(vk::CommandBuffer cmdbuf, vk::ImageView velocity, u32 w, u32 h, float vertical);
    /// Torquen's motion pass over the game's buffers into `motion` (and the depth copy), w x h.
    struct TqBuffer {
        vk::Buffer buffer{};
        u64 offset = 0;
        u64 size = 0;
    };
    struct TqMotion {
        std::array<TqBuffer, 3> buffers{};
        std::array<u32, 3> dword_offsets{};
        vk::ImageView object_ids{};
        vk::ImageView depth{};
    };
    void RecordTqMotion(vk::CommandBuffer cmdbuf, const TqMotion& inputs, vk::ImageView motion, u32 w, u32 h,
                        std::array<float, 2> jitter);
    /// Torquen's merge of `upscaled` into `scene` (storage, general layout), w x h; `mode` 1 writes
    /// the motion of `motion` as colours.
    void RecordTqMerge(vk::CommandBuffer cmdbuf, vk::ImageView upscaled, vk::ImageView scene, vk::ImageView motion,
                       u32 w, u32 h, u32 mode);

    /// Counts of resource rebuilds and of the GPU waits they took (for tests and benchmarks).
    u32 ResourceBuilds() const {
        return resource_builds;
    }
    u32 ResourceWaits() const {
        return resource_waits;
    }
    /// What tests and benchmarks read of the working images and passes, by value.
    struct Probe {
        vk::ImageCreateInfo motion, output, reactive;
        /// Of the pair's first image (format undefined without TAA).
        vk::ImageCreateInfo taa_history;
        bool fsr3_context = false;
        /// The merge, reactive, TAA and sharpening passes exist; the game paths' passes exist.
        bool own_pipelines = false;
        bool game_pipelines = false;
        /// The TAA history the next run writes; the extra sharpening's source width.
        u32 taa_next = 0;
        u32 extra_sharpen_width = 0;
    };
    Probe ProbeForTests() const;

private:
    void CreatePipelines();
    void MakeImage(VideoCore::UniqueImage& image, vk::UniqueImageView& view, vk::Format format, u32 w, u32 h,
                   vk::ImageUsageFlags usage, const char* name);

    const Instance& instance;
    Scheduler& scheduler;
    CameraMotion& camera_motion;

    bool ready = false;
    Backend backend = Backend::Fsr3;
    u32 width = 0;
    u32 height = 0;
    u32 out_width = 0;
    u32 out_height = 0;
    bool hdr = true;
    u32 resource_builds = 0;
    u32 resource_waits = 0;

    FfxVkPortableUpscaleContext* context = nullptr;
    /// The description `context` was created with.
    FfxVkPortableUpscaleCreateInfo fsr3_create{};

    VideoCore::UniqueImage motion_image;
    vk::UniqueImageView motion_view;
    VideoCore::UniqueImage output_image;
    vk::UniqueImageView output_view;
    struct MappedView {
        vk::ComponentMapping mapping{};
        vk::UniqueImageView view;
    };
    std::vector<MappedView> output_mapped_views;
    VideoCore::UniqueImage depth_copy_image;
    vk::UniqueImageView depth_copy_view;
    VideoCore::UniqueImage opaque_image;
    vk::UniqueImageView opaque_view;
    VideoCore::UniqueImage reactive_image;
    vk::UniqueImageView reactive_view;
    std::array<VideoCore::UniqueImage, 2> taa_history;
    std::array<vk::UniqueImageView, 2> taa_history_views;
    u32 taa_next = 0;
    VideoCore::UniqueImage extra_sharpen_image;
    vk::UniqueImageView extra_sharpen_view;
    u32 extra_sharpen_width = 0;
    u32 extra_sharpen_height = 0;

    vk::UniqueDescriptorSetLayout merge_desc_layout;
    vk::UniquePipelineLayout merge_pipeline_layout;
    vk::UniquePipeline merge_pipeline;
    vk::UniqueDescriptorSetLayout reactive_desc_layout;
    vk::UniquePipelineLayout reactive_pipeline_layout;
    vk::UniquePipeline reactive_pipeline;
    vk::UniqueSampler taa_sampler;
    vk::UniqueDescriptorSetLayout taa_desc_layout;
    vk::UniquePipelineLayout taa_pipeline_layout;
    vk::UniquePipeline taa_pipeline;
    vk::UniqueDescriptorSetLayout taa_sharpen_desc_layout;
    vk::UniquePipelineLayout taa_sharpen_pipeline_layout;
    vk::UniquePipeline taa_sharpen_pipeline;
    vk::UniquePipeline taa_sharpen_ldr_pipeline;
    vk::UniqueDescriptorSetLayout tq_motion_desc_layout;
    vk::UniquePipelineLayout tq_motion_pipeline_layout;
    vk::UniquePipeline tq_motion_pipeline;
    vk::UniqueDescriptorSetLayout tq_merge_desc_layout;
    vk::UniquePipelineLayout tq_merge_pipeline_layout;
    vk::UniquePipeline tq_merge_pipeline;
    vk::UniqueDescriptorSetLayout hv_motion_desc_layout;
    vk::UniquePipelineLayout hv_motion_pipeline_layout;
    vk::UniquePipeline hv_motion_pipeline;
};

} // namespace Vulkan
