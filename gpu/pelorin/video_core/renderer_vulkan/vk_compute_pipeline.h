// A compute pipeline: one compute shader permutation with its descriptor set layout and its
// pipeline layout carrying the push block. Built by the pipeline cache on the GPU command thread
// (or by the start-up preload) and immutable afterwards; dispatches bind it through the base.
#pragma once

#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_keys.h"

namespace Vulkan {

class ComputePipeline final : public Pipeline {
public:
    /// Compute creation derives nothing the disk cache must store.
    struct SerializationSupport {
        u32 dummy = 0;
    };

    /// Builds the layouts (failures stop the process) and the pipeline from `module`; a failed
    /// pipeline creation is logged and leaves the pipeline invalid. `info` must outlive it.
    ComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                    const Shader::Profile& profile, vk::PipelineCache pipeline_cache, ComputePipelineKey compute_key,
                    const Shader::Info& info, vk::ShaderModule module, SerializationSupport& sdata, bool preloading);
    ~ComputePipeline() override;

    ComputePipelineKey Key() const { return compute_key; }

private:
    ComputePipelineKey compute_key;
};

} // namespace Vulkan
