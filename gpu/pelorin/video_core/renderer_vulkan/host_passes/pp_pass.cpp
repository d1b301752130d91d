/*
 * Sets up one graphics pipeline, with its layouts and sampler, for a given target format, then
 * records a single draw with it for each frame. The input picture reaches the shader as a pushed
 * descriptor and the settings as push constants, so there is no descriptor pool, set or uniform
 * buffer to cycle between frames. Create has to run before Render, and with the format of the
 * frames' image views, because the pipeline is tied to that attachment format. Render changes none
 * of the pass's own objects.
 */
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"

#include <array>
#include <cstdint>

#include "shim/common/assert.h"
#include "shim/core/emulator_settings.h"
#include "video_core/renderer_vulkan/host_passes/image_barrier.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "fs_tri_vert.h"
#include "post_process_frag.h"

namespace Vulkan::HostPasses {

// Assigning to a Unique handle destroys the object it held at once, so a rebuild must not happen
// while a submitted command buffer still uses the old pipeline, layouts or sampler.
void PostProcessingPass::Create(vk::Device device, vk::Format surface_format) {
    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
    };
    // pushDescriptorSetKHR in Render requires a set layout with this flag.
    desc_set_layout = Check<"create pp descriptor set layout">(device.createDescriptorSetLayoutUnique({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = 1,
        .pBindings = &binding,
    }));

    // The shader modules are plain handles, needed only until the pipeline exists, and are
    // destroyed by hand further down.
    const vk::ShaderModule vertex = CompileSPV(FS_TRI_VERT, device);
    ASSERT(vertex);
    SetObjectName(device, vertex, "fs_tri.vert");
    const vk::ShaderModule fragment = CompileSPV(POST_PROCESS_FRAG, device);
    ASSERT(fragment);
    SetObjectName(device, fragment, "post_process.frag");

    // Stage, offset and size must agree with the pushConstants call in Render, which writes the
    // whole 16-byte struct.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
        .offset = 0,
        .size = sizeof(Settings),
    };
    const vk::DescriptorSetLayout set_layout = *desc_set_layout;
    pipeline_layout = Check<"create pp pipeline layout">(device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    }));

    const std::array<vk::PipelineShaderStageCreateInfo, 2> stages{{
        {.stage = vk::ShaderStageFlagBits::eVertex, .module = vertex, .pName = "main"},
        {.stage = vk::ShaderStageFlagBits::eFragment, .module = fragment, .pName = "main"},
    }};
    // With dynamic rendering there is no render pass object; the attachment format is given here
    // and chained through pNext.
    const vk::PipelineRenderingCreateInfo rendering_ci{
        .colorAttachmentCount = 1,
        .pColorAttachmentFormats = &surface_format,
    };
    // No vertex buffers are described and Render binds none, so the vertex shader has to produce
    // its positions by itself.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = vk::PrimitiveTopology::eTriangleList,
        .primitiveRestartEnable = false,
    };
    // Static values never used: both are dynamic.
    const vk::Viewport viewport{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {1, 1}};
    // The counts still matter although the values are dynamic: Render sets exactly one viewport
    // and one scissor.
    const vk::PipelineViewportStateCreateInfo viewport_state{
        .viewportCount = 1,
        .pViewports = &viewport,
        .scissorCount = 1,
        .pScissors = &scissor,
    };
    // Back faces are culled, so the triangle must come out clockwise under Render's
    // positive-height viewport. Flipping the viewport or the winding alone would leave only the
    // clear colour.
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eBack,
        .frontFace = vk::FrontFace::eClockwise,
        .depthBiasEnable = false,
        .lineWidth = 1.0f,
    };
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = vk::SampleCountFlagBits::e1,
    };
    // The shader's output replaces the target, alpha included; nothing is mixed with what was
    // there.
    const vk::PipelineColorBlendAttachmentState blend_attachment{
        .blendEnable = false,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA,
    };
    const vk::PipelineColorBlendStateCreateInfo blend{
        .logicOpEnable = false,
        .attachmentCount = 1,
        .pAttachments = &blend_attachment,
    };
    const std::array<vk::DynamicState, 2> dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };
    const vk::GraphicsPipelineCreateInfo pipeline_ci{
        .pNext = &rendering_ci,
        .stageCount = static_cast<u32>(stages.size()),
        .pStages = stages.data(),
        .pVertexInputState = &vertex_input,
        .pInputAssemblyState = &input_assembly,
        .pViewportState = &viewport_state,
        .pRasterizationState = &rasterization,
        .pMultisampleState = &multisample,
        .pColorBlendState = &blend,
        .pDynamicState = &dynamic,
        .layout = *pipeline_layout,
    };
    pipeline = Check<"create post process pipeline">(device.createGraphicsPipelineUnique(nullptr, pipeline_ci));
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(fragment);

    // Linear filtering scales the picture when its size differs from the frame's, and clamping
    // keeps opposite edges from mixing. For a 1280-wide input on a 1920-wide frame, the first
    // pixel samples at 0.5 * 1280 / 1920 = 0.33 texels, left of the first texel's centre at 0.5,
    // so a repeating sampler would blend in the last column.
    sampler = Check<"create pp sampler">(device.createSamplerUnique({
        .magFilter = vk::Filter::eLinear,
        .minFilter = vk::Filter::eLinear,
        .mipmapMode = vk::SamplerMipmapMode::eNearest,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eRepeat,
        .mipLodBias = 0.0f,
        .anisotropyEnable = false,
        .compareEnable = false,
        .minLod = 0.0f,
        .maxLod = 0.0f,
        .borderColor = vk::BorderColor::eFloatTransparentBlack,
        .unnormalizedCoordinates = false,
    }));
}

// No barrier is recorded before the draw, so the caller must already have made earlier writes to
// the input visible to the fragment shader.
void PostProcessingPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input, Frame& frame, Settings settings) {
    // Read once, so that the label's begin and end stay paired even if the setting changes during
    // recording.
    const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT({.pLabelName = "Host/Post processing"});
    }
    // The frame's previous contents are discarded, not loaded, since the triangle covers the whole
    // area.
    const vk::RenderingAttachmentInfo attachment{
        .imageView = frame.image_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{vk::ClearColorValue{std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f}}},
    };
    const vk::Extent2D extent{frame.width, frame.height};
    const vk::RenderingInfo rendering{
        .renderArea = {{0, 0}, extent},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &attachment,
    };
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, *pipeline);
    cmdbuf.setViewport(0, vk::Viewport{0.0f, 0.0f, static_cast<float>(frame.width),
                                       static_cast<float>(frame.height), 0.0f, 1.0f});
    cmdbuf.setScissor(0, vk::Rect2D{{0, 0}, extent});
    const vk::DescriptorImageInfo image_info{
        .sampler = *sampler,
        .imageView = input,
        .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
    };
    const vk::WriteDescriptorSet write{
        .dstBinding = 0,
        .descriptorCount = 1,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .pImageInfo = &image_info,
    };
    // The descriptor is taken into the command buffer while recording, so these local structs may
    // go out of scope; the view and sampler themselves must outlive the execution.
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *pipeline_layout, 0, write);
    cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eFragment, 0, sizeof(settings), &settings);
    cmdbuf.beginRendering(rendering);
    cmdbuf.draw(3, 1, 0, 0);
    cmdbuf.endRendering();

    // Has to come after endRendering, as the attachment's layout cannot change inside the
    // rendering scope. It covers fragment shader reads only; a consumer in another stage, such as
    // a transfer, needs its own barrier.
    RecordColorBarrier(cmdbuf, frame.image, vk::ImageLayout::eColorAttachmentOptimal, vk::ImageLayout::eGeneral,
                       vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::AccessFlagBits2::eColorAttachmentWrite,
                       vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderRead);
    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
}

} // namespace Vulkan::HostPasses
