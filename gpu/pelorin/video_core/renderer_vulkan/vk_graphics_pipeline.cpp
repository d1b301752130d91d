/*
 * Builds a Vulkan graphics pipeline from a key of guest register state, the shader modules and the
 * device's capabilities. The constructor first stores the stage infos and fetch shader, then
 * creates the descriptor and pipeline layouts, and then fills the fixed-function state, stages and
 * attachment formats that the create call takes. State that is not in the key travels through
 * `sdata`: a normal build writes it there, and a preloading build reads it back instead of
 * deriving it. GetVertexInputs turns the fetch shader into vertex input descriptions and is also
 * instantiated for the dynamic vertex input structures. A failed creation leaves the pipeline
 * handle empty instead of stopping the process.
 */
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"

#include <algorithm>
#include <array>

#include <boost/container/static_vector.hpp>

#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "shader_recompiler/ir/attribute.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_profile.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

using Shader::SwStage;

// The stage's enum value is the slot in the infos, runtime infos and modules, and StageBits must
// keep the same order.
constexpr u32 Index(SwStage stage) {
    return static_cast<u32>(stage);
}

constexpr vk::ShaderStageFlags GraphicsStages = vk::ShaderStageFlagBits::eVertex |
                                                vk::ShaderStageFlagBits::eTessellationControl |
                                                vk::ShaderStageFlagBits::eTessellationEvaluation |
                                                vk::ShaderStageFlagBits::eGeometry | vk::ShaderStageFlagBits::eFragment;

/// The Vulkan stage bit of each Shader::SwStage slot.
constexpr std::array<vk::ShaderStageFlagBits, 6> StageBits{
    vk::ShaderStageFlagBits::eFragment,       vk::ShaderStageFlagBits::eTessellationControl,
    vk::ShaderStageFlagBits::eTessellationEvaluation, vk::ShaderStageFlagBits::eVertex,
    vk::ShaderStageFlagBits::eGeometry,       vk::ShaderStageFlagBits::eCompute,
};

/// The dynamic states every graphics pipeline has.
constexpr std::array<vk::DynamicState, 18> BaseDynamicStates{
    vk::DynamicState::eViewportWithCount,   vk::DynamicState::eScissorWithCount,
    vk::DynamicState::eBlendConstants,      vk::DynamicState::eDepthTestEnable,
    vk::DynamicState::eDepthWriteEnable,    vk::DynamicState::eDepthCompareOp,
    vk::DynamicState::eDepthBiasEnable,     vk::DynamicState::eDepthBias,
    vk::DynamicState::eStencilTestEnable,   vk::DynamicState::eStencilReference,
    vk::DynamicState::eStencilCompareMask,  vk::DynamicState::eStencilWriteMask,
    vk::DynamicState::eStencilOp,           vk::DynamicState::eCullMode,
    vk::DynamicState::eFrontFace,           vk::DynamicState::eRasterizerDiscardEnable,
    vk::DynamicState::eLineWidth,           vk::DynamicState::ePrimitiveRestartEnable,
};

// Vulkan ignores the blend factors for these two operations, so a factor other than one would be
// lost; BlendAttachment checks for that.
bool IsMinMax(vk::BlendOp op) {
    return op == vk::BlendOp::eMin || op == vk::BlendOp::eMax;
}

/// Colour-blend attachment `index` from the key (blend control, colour buffer, shader mask).
vk::PipelineColorBlendAttachmentState BlendAttachment(const GraphicsPipelineKey& key, u32 index,
                                                      bool dynamic_write_mask) {
    // The steps below depend on their order: factors are translated, overridden for self-scale,
    // corrected for missing alpha, normalized for min/max, and only then checked for what could
    // not be expressed.
    const AmdGpu::BlendControl control = key.BlendControl(index);
    const Shader::PsColorBuffer& cb = key.color_buffers[index];
    vk::PipelineColorBlendAttachmentState att{
        .blendEnable = control.enable.Value() != 0,
        .srcColorBlendFactor = LiverpoolToVK::BlendFactor(control.color_src_factor),
        .dstColorBlendFactor = LiverpoolToVK::BlendFactor(control.color_dst_factor),
        .colorBlendOp = LiverpoolToVK::BlendOp(control.color_func),
    };
    // Without separate alpha blending the colour equation also drives alpha. The copy is made
    // here, before the colour factors are adjusted, so the self-scale and missing-alpha changes
    // below do not reach the alpha factors.
    if (control.separate_alpha_blend) {
        att.srcAlphaBlendFactor = LiverpoolToVK::BlendFactor(control.alpha_src_factor);
        att.dstAlphaBlendFactor = LiverpoolToVK::BlendFactor(control.alpha_dst_factor);
        att.alphaBlendOp = LiverpoolToVK::BlendOp(control.alpha_func);
    } else {
        att.srcAlphaBlendFactor = att.srcColorBlendFactor;
        att.dstAlphaBlendFactor = att.dstColorBlendFactor;
        att.alphaBlendOp = att.colorBlendOp;
    }
    // A slot without a target (a gap before the object-motion attachment, or a target the shader
    // does not write) has no format: nothing may be written there, whatever the dynamic mask.
    const bool has_target = cb.data_format != static_cast<u32>(AmdGpu::DataFormat::FormatInvalid);
    att.colorWriteMask = !has_target          ? vk::ColorComponentFlags{}
                         : dynamic_write_mask ? vk::ColorComponentFlags{0xF}
                                              : key.write_masks[index];
    // Keeps the translated register factors, because the self-scale step overwrites the ones in
    // `att` and the missing-alpha step still has to test the originals.
    const vk::BlendFactor src = att.srcColorBlendFactor;
    const vk::BlendFactor dst = att.dstColorBlendFactor;
    // The shader output is already squared in this mode, so the colour factors become one and must
    // not scale it again.
    if (cb.blend_self_scale) {
        LOG_WARNING(Render_Vulkan, "Emulating scaled min/max blend with squared shader output on attachment {}", index);
        att.srcColorBlendFactor = vk::BlendFactor::eOne;
        att.dstColorBlendFactor = vk::BlendFactor::eOne;
    }
    // A target the shader writes no alpha to reads it as 1.0; this looks at the register's
    // factors, so it also overrides the self-scale above.
    if (!(key.cb_shader_mask.raw & (1u << (4 * index + 3)))) {
        const auto fix = [](vk::BlendFactor original, vk::BlendFactor& out) {
            if (original == vk::BlendFactor::eSrcAlpha) {
                out = vk::BlendFactor::eOne;
            } else if (original == vk::BlendFactor::eOneMinusSrcAlpha) {
                out = vk::BlendFactor::eZero;
            }
        };
        fix(src, att.srcColorBlendFactor);
        fix(dst, att.dstColorBlendFactor);
    }
    const auto format = static_cast<AmdGpu::NumberFormat>(cb.num_format);
    LiverpoolToVK::NormalizeMinMaxBlend(att.colorBlendOp, att.srcColorBlendFactor, att.dstColorBlendFactor, format);
    LiverpoolToVK::NormalizeMinMaxBlend(att.alphaBlendOp, att.srcAlphaBlendFactor, att.dstAlphaBlendFactor, format);
    const auto not_one = [](vk::BlendFactor a, vk::BlendFactor b) {
        return a != vk::BlendFactor::eOne || b != vk::BlendFactor::eOne;
    };
    // Runs after normalization, so it reports only the factors that are still not one. It just
    // warns; the attachment is used as it stands.
    if (att.blendEnable &&
        ((IsMinMax(att.colorBlendOp) && not_one(att.srcColorBlendFactor, att.dstColorBlendFactor)) ||
         (IsMinMax(att.alphaBlendOp) && not_one(att.srcAlphaBlendFactor, att.dstAlphaBlendFactor)))) {
        LOG_WARNING(Render_Vulkan, "Unimplemented use of min/max blend op with blend factor not equal to one.");
    }
    return att;
}

} // namespace

// Yields the part of `wanted` for which the device accepts a required subgroup size, or no stage
// at all when size 64 is unsupported. The caller may therefore test each stage against the result
// without looking at the capabilities again.
vk::ShaderStageFlags SubgroupSize64Stages(const PipelineCapabilities& caps, vk::ShaderStageFlags wanted) {
    return caps.subgroup_size_64 ? wanted & caps.required_subgroup_size_stages : vk::ShaderStageFlags{};
}

// Both build modes end in the same create call. With `preloading` set, the vertex lists,
// multisample state and generated shader words must already be in `sdata`; otherwise they are
// derived here and left in `sdata` for the caller. Construction can finish without a pipeline, so
// having the object does not mean it can be bound.
GraphicsPipeline::GraphicsPipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                                   const Shader::Profile& profile_, const PipelineCapabilities& caps,
                                   const GraphicsPipelineKey& key_, vk::PipelineCache pipeline_cache,
                                   std::span<const Shader::Info* const, 6> infos,
                                   std::span<const Shader::RuntimeInfo, 6> runtime_infos,
                                   const Shader::Gcn::FetchShaderData* fetch_shader_,
                                   std::span<const vk::ShaderModule> modules, SerializationSupport& sdata,
                                   bool preloading)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, pipeline_cache, false}, key{key_} {
    if (fetch_shader_ != nullptr) {
        fetch_shader = *fetch_shader_;
    }
    // The fetch parser refuses a 33rd attribute; the vertex input lists hold 32.
    ASSERT_MSG(fetch_shader.attributes.size() <= 32, "Fetch shader with {} attributes", fetch_shader.attributes.size());
    // Copies the pointers, not the infos they point to. This has to come before
    // BuildDescSetLayout, which walks `stages`, and before GetVertexInputs, which takes the vertex
    // stage from it.
    std::copy(infos.begin(), infos.end(), stages.begin());
    BuildDescSetLayout(preloading);
    const std::string debug = GetDebugString();
    const vk::Device device = instance.GetDevice();

    // One range covers all graphics stages, so the layout does not depend on which of them this
    // pipeline has.
    const vk::PushConstantRange push_range{.stageFlags = GraphicsStages, .offset = 0, .size = sizeof(Shader::PushData)};
    const vk::DescriptorSetLayout set_layout = *desc_layout;
    auto layout = device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    });
    ASSERT_MSG(layout.result == vk::Result::eSuccess, "Failed to create graphics pipeline layout: {}",
               vk::to_string(layout.result));
    pipeline_layout = std::move(layout.value);
    SetObjectName(device, *pipeline_layout, "Graphics PipelineLayout {}", debug);

    const Shader::RuntimeInfo& vs_runtime = runtime_infos[Index(SwStage::Vertex)];
    const Shader::RuntimeInfo& fs_runtime = runtime_infos[Index(SwStage::Fragment)];

    // Vertex input.
    if (!preloading && !caps.vertex_input_dynamic_state) {
        VertexInputs<AmdGpu::Buffer> scratch;
        GetVertexInputs(sdata.vertex_attributes, sdata.vertex_bindings, sdata.divisors, scratch,
                        vs_runtime.sw.vs.step_rate_0, vs_runtime.sw.vs.step_rate_1);
    }
    const vk::PipelineVertexInputDivisorStateCreateInfoEXT divisor_state{
        .vertexBindingDivisorCount = static_cast<u32>(sdata.divisors.size()),
        .pVertexBindingDivisors = sdata.divisors.data(),
    };
    // The divisor structure is chained only when it has entries, because Vulkan does not accept a
    // divisor count of zero.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{
        .pNext = sdata.divisors.empty() ? nullptr : &divisor_state,
        .vertexBindingDescriptionCount = static_cast<u32>(sdata.vertex_bindings.size()),
        .pVertexBindingDescriptions = sdata.vertex_bindings.data(),
        .vertexAttributeDescriptionCount = static_cast<u32>(sdata.vertex_attributes.size()),
        .pVertexAttributeDescriptions = sdata.vertex_attributes.data(),
    };

    const auto prim_type = static_cast<AmdGpu::PrimitiveType>(key.raster.prim_type);
    const bool rect_list = prim_type == AmdGpu::PrimitiveType::RectList;
    const bool quad_list = prim_type == AmdGpu::PrimitiveType::QuadList;
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = LiverpoolToVK::PrimitiveType(prim_type),
        .primitiveRestartEnable = false,
    };
    // Rectangle and quad lists are drawn as patches of 3 and 4 vertices, matching the tessellation
    // shaders generated for them below. Other primitives use the count from the key.
    const vk::PipelineTessellationStateCreateInfo tessellation{
        .patchControlPoints = rect_list ? 3u : quad_list ? 4u : key.patch_control_points,
    };

    // Rasterization.
    const vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT provoking{
        .provokingVertexMode = key.raster.provoking_vtx_last ? vk::ProvokingVertexModeEXT::eLastVertex
                                                             : vk::ProvokingVertexModeEXT::eFirstVertex,
    };
    vk::PipelineRasterizationDepthClipStateCreateInfoEXT depth_clip{
        .depthClipEnable = key.raster.depth_clip_enable != 0,
    };
    // The optional structures are linked from the back, each new one pointing at the chain so far.
    // With both capabilities the result is provoking vertex, then depth clip; with neither, the
    // chain stays null. A structure whose capability is missing must not be linked.
    const void* raster_chain = nullptr;
    if (caps.depth_clip_enable) {
        raster_chain = &depth_clip;
    }
    vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT provoking_linked = provoking;
    if (caps.provoking_vertex) {
        provoking_linked.pNext = raster_chain;
        raster_chain = &provoking_linked;
    }
    // Without the depth clip structure, Vulkan turns depth clipping off whenever clamping is on.
    // If the key wants both and the device lacks the capability, the clamp is given up so that
    // clipping still happens. With clipping off in the key, the clamp is kept on any device.
    const bool depth_clamp = key.depth.depth_clamp_enable &&
                             (!key.raster.depth_clip_enable || caps.depth_clip_enable);
    // Cull mode, front face, depth bias, discard and line width are dynamic states, so the values
    // given here are placeholders that the draw replaces.
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .pNext = raster_chain,
        .depthClampEnable = depth_clamp,
        .rasterizerDiscardEnable = false,
        .polygonMode = LiverpoolToVK::PolygonMode(static_cast<AmdGpu::PolygonMode>(key.raster.polygon_mode)),
        .cullMode = vk::CullModeFlagBits::eNone,
        .frontFace = vk::FrontFace::eCounterClockwise,
        .depthBiasEnable = false,
        .lineWidth = 1.0f,
    };

    // Multisampling.
    const vk::SampleCountFlags supported_samples = instance.GetColorSampleCounts() & instance.GetDepthSampleCounts();
    if (!preloading) {
        // Per-sample shading is switched on when the pixel shader asks for inputs interpolated at
        // the sample position, either perspective or linear.
        const AmdGpu::PsInput addr = fs_runtime.hw.fs.AddrFlags();
        sdata.multisampling = vk::PipelineMultisampleStateCreateInfo{
            .rasterizationSamples = LiverpoolToVK::NumSamples(key.num_samples, supported_samples),
            .sampleShadingEnable = addr.persp_sample_ena.Value() != 0 || addr.linear_sample_ena.Value() != 0,
            .minSampleShading = 0.0f,
        };
    }

    // Selects a clip-space depth range of -w to w instead of Vulkan's usual 0 to w. Devices
    // without the capability do not get this structure.
    const vk::PipelineViewportDepthClipControlCreateInfoEXT clip_control{
        .negativeOneToOne = static_cast<AmdGpu::ClipSpace>(key.raster.clip_space) == AmdGpu::ClipSpace::MinusWToW,
    };
    // Both counts must be zero because the viewport and scissor counts are themselves dynamic.
    const vk::PipelineViewportStateCreateInfo viewport{
        .pNext = caps.depth_clip_control ? &clip_control : nullptr,
        .viewportCount = 0,
        .scissorCount = 0,
    };

    // The capacity of 24 covers the largest case: 18 base states, two for depth bounds, one for
    // the write mask and one for vertex input make 22. Raise it when adding more than two states.
    boost::container::static_vector<vk::DynamicState, 24> dynamic_states(BaseDynamicStates.begin(),
                                                                         BaseDynamicStates.end());
    if (caps.depth_bounds) {
        dynamic_states.push_back(vk::DynamicState::eDepthBoundsTestEnable);
        dynamic_states.push_back(vk::DynamicState::eDepthBounds);
    }
    if (caps.dynamic_color_write_mask) {
        dynamic_states.push_back(vk::DynamicState::eColorWriteMaskEXT);
    }
    if (caps.vertex_input_dynamic_state) {
        // Either the whole vertex input is dynamic or just the binding strides, never both. With
        // only the strides dynamic, the same pipeline can serve buffers of different strides, and
        // a draw without bindings has no stride to set.
        dynamic_states.push_back(vk::DynamicState::eVertexInputEXT);
    } else if (!sdata.vertex_bindings.empty()) {
        dynamic_states.push_back(vk::DynamicState::eVertexInputBindingStride);
    }
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };

    // Stages. Helper modules live until the pipeline exists.
    const Shader::Info* const vs_info = infos[Index(SwStage::Vertex)];
    // When clip distances are emulated and the vertex shader writes them, they travel as one extra
    // attribute. The generated tessellation shaders must pass it on: 4 exports then give 5
    // attributes.
    const bool emulated_clip = vs_info != nullptr && fs_runtime.hw.fs.clip_distance_emulation &&
                               vs_info->stores.GetAny(Shader::IR::Attribute::ClipDistance);
    const u32 num_attributes = vs_runtime.hw.vs.num_exports + (emulated_clip ? 1 : 0);
    // The capacity matches the three shaders that can be generated: tessellation control,
    // tessellation evaluation and fragment. These modules belong to the constructor, while those
    // in `modules` are used but not destroyed here.
    boost::container::static_vector<vk::ShaderModule, 3> helpers;
    boost::container::static_vector<vk::PipelineShaderStageCreateInfo, 5> shader_stages;
    const auto add_stage = [&](vk::ShaderStageFlagBits stage, vk::ShaderModule module) {
        shader_stages.push_back({.stage = stage, .module = module, .pName = "main"});
    };
    // A preloaded record may lack a generated shader's words; a module is never made from none.
    const char* missing = nullptr;
    // Empty words add neither a module nor a stage, only a note in `missing`, and the constructor
    // gives up before the create call. If several are missing, the last one is named in the log.
    const auto add_helper = [&](vk::ShaderStageFlagBits stage, std::span<const u32> words, const char* what) {
        if (words.empty()) {
            missing = what;
            return;
        }
        helpers.push_back(CompileSPV(words, device));
        add_stage(stage, helpers.back());
    };
    if (vs_info != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eVertex, modules[Index(SwStage::Vertex)]);
    }
    if (infos[Index(SwStage::Geometry)] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eGeometry, modules[Index(SwStage::Geometry)]);
    }
    using Shader::Backend::SPIRV::AuxShaderType;
    using Shader::Backend::SPIRV::EmitAuxilaryTessShader;
    // A tessellation control shader from the guest takes precedence. Otherwise rectangle and quad
    // lists need a generated pair: the control shader depends on the primitive type, and the
    // evaluation shader below passes its results through.
    if (infos[Index(SwStage::TessellationControl)] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eTessellationControl, modules[Index(SwStage::TessellationControl)]);
    } else if (rect_list || quad_list) {
        if (!preloading) {
            sdata.tcs = EmitAuxilaryTessShader(quad_list ? AuxShaderType::QuadListTCS : AuxShaderType::RectListTCS,
                                               num_attributes, fs_runtime.hw.fs);
        }
        add_helper(vk::ShaderStageFlagBits::eTessellationControl, sdata.tcs, "tessellation control");
    }
    if (infos[Index(SwStage::TessellationEval)] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation, modules[Index(SwStage::TessellationEval)]);
    } else if (rect_list || quad_list) {
        if (!preloading) {
            sdata.tes = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, num_attributes, fs_runtime.hw.fs);
        }
        add_helper(vk::ShaderStageFlagBits::eTessellationEvaluation, sdata.tes, "tessellation evaluation");
    }
    // Emulated clipping happens in the fragment stage, so a pipeline without a fragment shader,
    // such as a depth-only one, still gets a small one that discards the clipped pixels.
    if (infos[Index(SwStage::Fragment)] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eFragment, modules[Index(SwStage::Fragment)]);
    } else if (fs_runtime.hw.fs.clip_distance_emulation) {
        if (!preloading) {
            sdata.fragment = Shader::Backend::SPIRV::EmitDiscardFragmentShader(vs_runtime.hw.vs.outputs);
        }
        add_helper(vk::ShaderStageFlagBits::eFragment, sdata.fragment, "clip-distance");
    }
    // Only stages the device lists may require a subgroup size.
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{.requiredSubgroupSize = 64};
    const vk::ShaderStageFlags subgroup_stages = SubgroupSize64Stages(caps, GraphicsStages);
    // Runs after all stages are added, so generated shaders get the size too. The structure is
    // linked by address and has to stay alive until the create call.
    for (vk::PipelineShaderStageCreateInfo& stage : shader_stages) {
        if (subgroup_stages & stage.stage) {
            stage.pNext = &subgroup_size;
        }
    }

    // Attachments.
    const auto z_format = static_cast<AmdGpu::ZFormat>(key.depth.z_format);
    const auto stencil_format = static_cast<AmdGpu::StencilFormat>(key.depth.stencil_format);
    // Depth and stencil share one format found from both halves of the key. Further down, each
    // half is passed as eUndefined when the key marks it invalid, so a depth-only target declares
    // no stencil attachment.
    const vk::Format depth_format = instance.GetSupportedFormat(
        LiverpoolToVK::DepthFormat(z_format, stencil_format), vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    // Limits the count to the size of the fixed arrays below, which are indexed up to it.
    const u32 num_colors = std::min(key.num_color_attachments, GraphicsPipelineKey::NumColorBuffers);
    std::array<vk::Format, GraphicsPipelineKey::NumColorBuffers> color_formats{};
    for (u32 i = 0; i < num_colors; ++i) {
        const Shader::PsColorBuffer& cb = key.color_buffers[i];
        const vk::Format format = instance.GetSupportedFormat(
            LiverpoolToVK::SurfaceFormat(static_cast<AmdGpu::DataFormat>(cb.data_format),
                                         static_cast<AmdGpu::NumberFormat>(cb.num_format)),
            vk::FormatFeatureFlagBits2::eColorAttachment);
        // Only a warning: the format is still passed on, and creation decides whether it works.
        if (!instance.IsFormatSupported(format, vk::FormatFeatureFlagBits2::eColorAttachment)) {
            LOG_WARNING(Render_Vulkan, "color buffer format {} does not support COLOR_ATTACHMENT_BIT",
                        vk::to_string(format));
        }
        color_formats[i] = format;
    }
    std::array<vk::SampleCountFlagBits, GraphicsPipelineKey::NumColorBuffers> color_samples{};
    // Fills every slot, including those past `num_colors`. A key value of 0 means no count was
    // given and becomes one sample, so the array never holds an invalid value.
    for (u32 i = 0; i < color_samples.size(); ++i) {
        color_samples[i] = key.color_samples[i] != 0
                               ? LiverpoolToVK::NumSamples(key.color_samples[i], instance.GetColorSampleCounts())
                               : vk::SampleCountFlagBits::e1;
    }
    // Lets colour and depth attachments have different sample counts. It is linked only when the
    // device supports mixed samples.
    const vk::AttachmentSampleCountInfoAMD sample_counts{
        .colorAttachmentCount = num_colors,
        .pColorAttachmentSamples = color_samples.data(),
        .depthStencilAttachmentSamples = LiverpoolToVK::NumSamples(key.depth_samples, instance.GetDepthSampleCounts()),
    };
    const vk::PipelineRenderingCreateInfo rendering{
        .pNext = caps.mixed_depth_samples ? &sample_counts : nullptr,
        .viewMask = 0,
        .colorAttachmentCount = num_colors,
        .pColorAttachmentFormats = color_formats.data(),
        .depthAttachmentFormat = z_format != AmdGpu::ZFormat::Invalid ? depth_format : vk::Format::eUndefined,
        .stencilAttachmentFormat =
            stencil_format != AmdGpu::StencilFormat::Invalid ? depth_format : vk::Format::eUndefined,
    };

    std::array<vk::PipelineColorBlendAttachmentState, GraphicsPipelineKey::NumColorBuffers> attachments{};
    for (u32 i = 0; i < num_colors; ++i) {
        attachments[i] = BlendAttachment(key, i, caps.dynamic_color_write_mask);
    }
    const auto logic_op = static_cast<AmdGpu::LogicOp>(key.logic_op);
    // Copy is the result without any logic operation, so it leaves the feature off. Enabling it
    // anyway would turn blending off, because Vulkan does not blend while a logic operation is
    // enabled.
    const vk::PipelineColorBlendStateCreateInfo color_blend{
        .logicOpEnable = logic_op != AmdGpu::LogicOp::Copy && caps.logic_op,
        .logicOp = LiverpoolToVK::LogicOp(logic_op),
        .attachmentCount = num_colors,
        .pAttachments = attachments.data(),
        .blendConstants = std::array{1.0f, 1.0f, 1.0f, 1.0f},
    };
    // Always given: all of it is dynamic, but with a depth or stencil attachment the state must
    // be present unless every depth, stencil and depth-bounds state is dynamic.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};

    // Everything linked here is a local of this constructor or lives in `sdata`, so all of it must
    // stay in scope until the create call returns. The vertex input pointer is null when that
    // state is fully dynamic.
    const vk::GraphicsPipelineCreateInfo ci{
        .pNext = &rendering,
        .stageCount = static_cast<u32>(shader_stages.size()),
        .pStages = shader_stages.data(),
        .pVertexInputState = caps.vertex_input_dynamic_state ? nullptr : &vertex_input,
        .pInputAssemblyState = &input_assembly,
        .pTessellationState = &tessellation,
        .pViewportState = &viewport,
        .pRasterizationState = &rasterization,
        .pMultisampleState = &sdata.multisampling,
        .pDepthStencilState = &depth_stencil,
        .pColorBlendState = &color_blend,
        .pDynamicState = &dynamic,
        .layout = *pipeline_layout,
    };
    // Checked before creation because a stage is absent from the list. Helpers compiled before the
    // gap was found are destroyed here, as this path never reaches the loop below.
    if (missing != nullptr) {
        for (const vk::ShaderModule module : helpers) {
            device.destroyShaderModule(module);
        }
        // Left invalid: the key is created again, with its words, at its first draw.
        LOG_ERROR(Render_Vulkan, "Failed to create graphics pipeline {}: no words for its generated {} shader", debug,
                  missing);
        return;
    }
    auto created = device.createGraphicsPipelineUnique(pipeline_cache, ci);
    // Vulkan no longer needs the modules once the create call has returned, whether it succeeded
    // or not, so this comes before the result check and both outcomes free them.
    for (const vk::ShaderModule module : helpers) {
        device.destroyShaderModule(module);
    }
    // `pipeline` stays empty on this path, while the layouts made earlier are kept and go with the
    // object.
    if (created.result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Failed to create graphics pipeline {}: {}; its draws are skipped", debug,
                  vk::to_string(created.result));
        return;
    }
    pipeline = std::move(created.value);
    SetObjectName(device, *pipeline, "Graphics Pipeline {}", debug);
}

GraphicsPipeline::~GraphicsPipeline() = default;

// Gives all stages consecutive binding numbers in one set: each call starts at the number the
// previous one returned, in slot order from fragment to compute. If the fragment stage used 3
// bindings, the next stage present would start at 3. Changing the slot order renumbers the
// bindings, which the shaders must agree with.
void GraphicsPipeline::BuildDescSetLayout(bool) {
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    u32 binding = 0;
    for (u32 i = 0; i < stages.size(); ++i) {
        if (stages[i] != nullptr) {
            binding = AppendStageBindings(*stages[i], StageBits[i], binding, bindings);
        }
    }
    CreateDescSetLayout(bindings, binding, "graphics");
}

// Appends one attribute, one binding and one guest buffer per fetch shader attribute, so the same
// index leads to the matching entry in each list. The lists are not cleared, and since numbering
// starts at 0 they should come in empty. The `Binding` type decides where divisors go: inside the
// binding for the dynamic structures, or into `divisors` for the classic ones.
template <typename Attribute, typename Binding>
void GraphicsPipeline::GetVertexInputs(VertexInputs<Attribute>& attributes, VertexInputs<Binding>& bindings,
                                       VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
                                       VertexInputs<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0,
                                       u32 step_rate_1) const {
    // No fetch shader or no attributes leaves the lists as they were. Returning here also avoids
    // asking for the vertex stage when nothing needs it.
    if (fetch_shader.size == 0 || fetch_shader.attributes.empty()) {
        return;
    }
    const Shader::Info& vs_info = GetStage(SwStage::Vertex);
    u32 index = 0;
    for (const Shader::Gcn::VertexAttribute& attribute : fetch_shader.attributes) {
        AmdGpu::Buffer sharp = attribute.GetSharp(vs_info);
        // A format given by the attribute replaces the one in the buffer descriptor; 0 means the
        // descriptor's own format applies. This has to happen before the Vulkan format is looked
        // up.
        if (attribute.data_format != 0) {
            sharp.data_format.Assign(attribute.data_format);
            sharp.num_format.Assign(attribute.num_format);
        }
        const vk::Format format = LiverpoolToVK::SurfaceFormat(sharp.GetDataFmt(), sharp.GetNumberFmt());
        attributes.push_back(Attribute{.location = index, .binding = index, .format = format, .offset = 0});
        const bool instanced = attribute.instance_data != 0;
        // An attribute stepped by one of the two step rates takes its divisor from that register
        // value: with `step_rate_0` = 4, an OverStepRate0 attribute advances once every 4
        // instances. Any other attribute gets 1.
        const u32 divisor = attribute.GetStepRate() == Shader::Gcn::VertexAttribute::OverStepRate0   ? step_rate_0
                            : attribute.GetStepRate() == Shader::Gcn::VertexAttribute::OverStepRate1 ? step_rate_1
                                                                                                     : 1;
        const vk::VertexInputRate rate = instanced ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex;
        if constexpr (std::is_same_v<Binding, vk::VertexInputBindingDescription2EXT>) {
            bindings.push_back(Binding{.binding = index, .stride = sharp.stride.Value(), .inputRate = rate, .divisor = divisor});
        } else {
            bindings.push_back(Binding{.binding = index, .stride = sharp.stride.Value(), .inputRate = rate});
            // Vulkan allows a divisor entry only for a binding with instance rate, so per-vertex
            // bindings are left out. `divisors` can therefore be shorter than the other lists, and
            // its entries carry their binding number.
            if (instanced) {
                divisors.push_back({.binding = index, .divisor = divisor});
            }
        }
        constexpr u64 AddressMask = (u64{1} << 40) - 1;
        // The attribute's offset goes into the buffer address, which is why the description above
        // has offset 0. The sum is kept within 40 bits: 0xFFFFFFFFF0 + 0x20 wraps to 0x10 instead
        // of spilling past the field.
        sharp.base_address.Assign((sharp.base_address.Value() + attribute.inst_offset) & AddressMask);
        guest_buffers.push_back(sharp);
        ++index;
    }
}

// The template body is in this source file, so callers elsewhere can link only against the two
// pairs instantiated here: the classic structures and the ones for dynamic vertex input. Another
// pair needs its own line.
template void GraphicsPipeline::GetVertexInputs(VertexInputs<vk::VertexInputAttributeDescription>&,
                                                VertexInputs<vk::VertexInputBindingDescription>&,
                                                VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT>&,
                                                VertexInputs<AmdGpu::Buffer>&, u32, u32) const;
template void GraphicsPipeline::GetVertexInputs(VertexInputs<vk::VertexInputAttributeDescription2EXT>&,
                                                VertexInputs<vk::VertexInputBindingDescription2EXT>&,
                                                VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT>&,
                                                VertexInputs<AmdGpu::Buffer>&, u32, u32) const;

} // namespace Vulkan
