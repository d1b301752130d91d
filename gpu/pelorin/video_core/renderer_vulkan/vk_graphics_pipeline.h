// A graphics pipeline: the shader modules of one draw configuration with its descriptor set
// layout, pipeline layout and baked state, for dynamic rendering. Most state is dynamic, so one
// pipeline serves draws that differ only in viewport, scissor, depth, stencil, cull, bias and
// line state. Creation also derives what the disk cache needs to build the same pipeline again
// without the draw's registers (SerializationSupport).
//
// Threads: built on the GPU command thread (or by the start-up preload), immutable afterwards.
// The dynamic-input GetVertexInputs runs on the thread that records the draw.
#pragma once

#include <span>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "shader_recompiler/frontend/translate/fetch_shader.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_keys.h"

namespace Vulkan {

struct PipelineCapabilities;

/// A vertex input list; a fetch shader has at most 32 attributes.
template <typename T>
using VertexInputs = boost::container::static_vector<T, 32>;

/// The stages that may carry a required subgroup size of 64 among `wanted`: none when the device
/// cannot run 64-wide subgroups, else those it lists as allowing a required size. Pure.
vk::ShaderStageFlags SubgroupSize64Stages(const PipelineCapabilities& caps, vk::ShaderStageFlags wanted);

class GraphicsPipeline final : public Pipeline {
public:
    /// What creation derives and the disk cache stores.
    struct SerializationSupport {
        VertexInputs<vk::VertexInputAttributeDescription> vertex_attributes;
        VertexInputs<vk::VertexInputBindingDescription> vertex_bindings;
        VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        vk::PipelineMultisampleStateCreateInfo multisampling;
        /// Words of the generated tessellation and fragment shaders; empty when not generated.
        std::vector<u32> tcs;
        std::vector<u32> tes;
        std::vector<u32> fragment;
    };

    /// `infos`, `runtime_infos` and `modules` are indexed by Shader::SwStage (a null Info is an
    /// absent stage). Without `preloading`, `sdata` arrives empty and is filled; with it, `sdata`
    /// holds the stored record and is only read. The device's answers come from `caps` (the
    /// cache's, which the keys were built with). Layout failures and failed helper modules stop
    /// the process; a failed pipeline creation is logged and leaves the pipeline invalid.
    GraphicsPipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                     const Shader::Profile& profile, const PipelineCapabilities& caps, const GraphicsPipelineKey& key,
                     vk::PipelineCache pipeline_cache, std::span<const Shader::Info* const, 6> infos,
                     std::span<const Shader::RuntimeInfo, 6> runtime_infos,
                     const Shader::Gcn::FetchShaderData* fetch_shader, std::span<const vk::ShaderModule> modules,
                     SerializationSupport& sdata, bool preloading);
    ~GraphicsPipeline() override;

    const GraphicsPipelineKey& GetGraphicsKey() const { return key; }
    const Shader::Gcn::FetchShaderData& GetFetchShader() const { return fetch_shader; }

    /// The vertex inputs of the current draw from the fetch shader and the attributes' buffer
    /// descriptors (read through the calling thread's user-data snapshot, else the vertex Info's
    /// own); each buffer's address is advanced by its instance offset. The 2EXT bindings carry
    /// their divisors; the plain instance lists instanced bindings' divisors in `divisors`.
    template <typename Attribute, typename Binding>
    void GetVertexInputs(VertexInputs<Attribute>& attributes, VertexInputs<Binding>& bindings,
                         VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
                         VertexInputs<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1) const;

private:
    void BuildDescSetLayout(bool preloading);

    GraphicsPipelineKey key;
    Shader::Gcn::FetchShaderData fetch_shader;
};

} // namespace Vulkan
