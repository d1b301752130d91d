// The common base of graphics and compute pipelines: the three Vulkan objects every pipeline owns,
// the stage records it was built from, and the binding of a draw's or dispatch's resources.
//
// Threads: built on the GPU command thread (or by the start-up preload) and read-only afterwards.
// BindResources runs on whichever thread records the draw or dispatch on the scheduler; what it
// leaves for the recorder thread is copied into the record chunk first, so the caller may reuse
// its writes and push block at once.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class DescriptorHeap;
class Instance;
class Scheduler;

class Pipeline {
public:
    using DescriptorWrites = std::vector<vk::WriteDescriptorSet>;

    /// Every reference must outlive the pipeline (the pipeline cache owns them all). The Vulkan
    /// pipeline cache is the derived constructors'.
    Pipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap, const Shader::Profile& profile,
             vk::PipelineCache pipeline_cache, bool is_compute);
    virtual ~Pipeline();

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    vk::Pipeline Handle() const { return *pipeline; }
    vk::PipelineLayout GetLayout() const { return *pipeline_layout; }
    /// The Vulkan pipeline exists (its creation did not fail).
    bool IsValid() const { return static_cast<bool>(pipeline); }
    bool IsCompute() const { return is_compute; }

    /// The record of a stage the pipeline has.
    const Shader::Info& GetStage(Shader::SwStage stage) const { return *stages[static_cast<u32>(stage)]; }
    std::span<const Shader::Info* const, 6> GetStages() const { return stages; }

    /// Records the whole 80-byte push block, then the descriptors of `set_writes` (none when it
    /// is empty): pushed into the command buffer, or written into a set of the descriptor heap,
    /// whose handle then replaces `dstSet` in every write. Recording thread of the scheduler.
    void BindResources(DescriptorWrites& set_writes, const Shader::PushData& push_data) const;

    /// The stage names (without permutation) in stage-index order, joined by commas.
    std::string GetDebugString() const;

protected:
    /// Appends the bindings of one stage's resources, numbered from `binding`, each with only
    /// `stage`: a storage buffer per buffer, a storage (written) or sampled image per image, a
    /// DynamicIndex image as one binding of one descriptor per level of its descriptor, a sampler
    /// per sampler; FMasks take none. Returns the next free binding number.
    static u32 AppendStageBindings(const Shader::Info& info, vk::ShaderStageFlags stage, u32 binding,
                                   std::vector<vk::DescriptorSetLayoutBinding>& out);
    /// Creates `desc_layout` over `bindings`, for push descriptors when the `num_bindings` binding
    /// numbers stay strictly below the device's limit. A failure stops the process, naming `kind`.
    void CreateDescSetLayout(std::span<const vk::DescriptorSetLayoutBinding> bindings, u32 num_bindings,
                             const char* kind);

    const Instance& instance;
    Scheduler& scheduler;
    DescriptorHeap& desc_heap;
    const Shader::Profile& profile;
    // Destroyed in reverse: the set layout, the pipeline layout, then the pipeline.
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_layout;
    /// Indexed by Shader::SwStage; null for absent stages. Owned by the cache's programs.
    std::array<const Shader::Info*, 6> stages{};
    bool uses_push_descriptors = false;
    bool is_compute;
};

} // namespace Vulkan
