/*
 * Converts between images by drawing, with one vertex shader and one pipeline layout shared by all
 * conversions. Each public conversion packs its formats, aspect and pipeline key into a Conversion
 * and hands it to Record, which makes temporary views, begins rendering, gets the pipeline from
 * GetPipeline and draws. A pipeline missing from its cache is built in the middle of that
 * recording. The shader modules and the layout are made in the constructor because every pipeline
 * built later refers to them.
 */
#include "video_core/texture_cache/blit_helper.h"

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "color_to_ms_depth_frag.h"
#include "fs_tri_vert.h"
#include "ms_depth_to_color_frag.h"
#include "ms_image_blit_frag.h"
#include "ms_image_blit_msaa_frag.h"

namespace VideoCore {

namespace {

// A colour texel has four channels: the colour-to-depth program gives sample s channel s.
constexpr u32 MaxColorToDepthSamples = 4;

} // namespace

vk::SampleCountFlagBits ToSampleCount(u32 num_samples) {
    return Vulkan::LiverpoolToVK::RawNumSamples(num_samples);
}

// The order is a contract with CreateShaders, which picks the modules by index: moving an entry
// here without moving it there would pair a pipeline with the wrong program.
std::array<std::span<const u32>, 5> BlitHelper::EmbeddedModules() {
    return {FS_TRI_VERT, COLOR_TO_MS_DEPTH_FRAG, MS_DEPTH_TO_COLOR_FRAG, MS_IMAGE_BLIT_MSAA_FRAG, MS_IMAGE_BLIT_FRAG};
}

BlitHelper::BlitHelper(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    CreateShaders();
    CreatePipelineLayouts();
}

BlitHelper::~BlitHelper() {
    const vk::Device device = instance.GetDevice();
    // The modules are plain handles and must be destroyed by hand, unlike the pipelines and
    // layouts. Vulkan allows a module to go before the pipelines built from it. Nothing here waits
    // for the GPU, so work using these pipelines must have completed by now.
    for (vk::ShaderModule module : {fs_tri_vertex, color_to_ms_depth_frag, ms_depth_to_color_frag,
                                    src_msaa_copy_frag, src_non_msaa_copy_frag}) {
        device.destroyShaderModule(module);
    }
    for (PipelineCache* cache : {&ms_image_copy_pl, &ms_depth_to_color_pl, &color_to_ms_depth_pl}) {
        while (!cache->empty()) {
            cache->pop_back();
        }
    }
    single_texture_pl_layout.reset();
    single_texture_descriptor_set_layout.reset();
}

void BlitHelper::CreateShaders() {
    const vk::Device device = instance.GetDevice();
    const auto modules = EmbeddedModules();
    fs_tri_vertex = Vulkan::CompileSPV(modules[0], device);
    color_to_ms_depth_frag = Vulkan::CompileSPV(modules[1], device);
    ms_depth_to_color_frag = Vulkan::CompileSPV(modules[2], device);
    src_msaa_copy_frag = Vulkan::CompileSPV(modules[3], device);
    src_non_msaa_copy_frag = Vulkan::CompileSPV(modules[4], device);
}

void BlitHelper::CreatePipelineLayouts() {
    const vk::Device device = instance.GetDevice();
    // The layout has an image but no sampler, so the fragment programs can fetch single texels but
    // not filter.
    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eSampledImage,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
    };
    // The push-descriptor flag lets Record write the source view straight into the command buffer,
    // with no descriptor pool and no set to keep alive until the GPU is done.
    auto [set_result, set_layout] = device.createDescriptorSetLayoutUnique({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = 1,
        .pBindings = &binding,
    });
    ASSERT_MSG(set_result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               vk::to_string(set_result));
    single_texture_descriptor_set_layout = std::move(set_layout);
    auto [layout_result, layout] = device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &*single_texture_descriptor_set_layout,
    });
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "Failed to create graphics pipeline layout: {}",
               vk::to_string(layout_result));
    single_texture_pl_layout = std::move(layout);
    Vulkan::SetObjectName(device, *single_texture_pl_layout, "Single texture pipeline layout");
}

// `depth` chooses between a depth-only target and a single colour target. `samples` is the
// destination's count and can differ from key.num_samples: reading a 4-sample depth image into
// colour passes e1 here while the key holds 4. The finished pipeline is appended to `cache`.
void BlitHelper::CreatePipeline(PipelineCache& cache, const MsPipelineKey& key, vk::ShaderModule fragment,
                                vk::SampleCountFlagBits samples, bool depth, const char* name) {
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eVertex, .module = fs_tri_vertex,
                                          .pName = "main"},
        vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eFragment, .module = fragment,
                                          .pName = "main"},
    };
    // No vertex buffers are bound, so the vertex program has to produce the three corners itself.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{.topology = vk::PrimitiveTopology::eTriangleList};
    // Both counts stay zero, as Vulkan requires when the viewport and scissor counts are dynamic.
    const vk::PipelineViewportStateCreateInfo viewport{};
    const vk::PipelineRasterizationStateCreateInfo raster{.polygonMode = vk::PolygonMode::eFill,
                                                          .cullMode = vk::CullModeFlagBits::eNone,
                                                          .frontFace = vk::FrontFace::eCounterClockwise,
                                                          .lineWidth = 1.0f};
    // Sample shading is not forced here; a fragment program runs once per sample only if it asks
    // for that itself, for instance by reading the sample index.
    const vk::PipelineMultisampleStateCreateInfo multisample{.rasterizationSamples = samples};
    // Vulkan writes no depth while the depth test is off, so a depth target enables both and uses
    // eAlways to let every fragment through.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{.depthTestEnable = depth,
                                                                .depthWriteEnable = depth,
                                                                .depthCompareOp = vk::CompareOp::eAlways};
    const vk::PipelineColorBlendAttachmentState blend_attachment{
        .blendEnable = false,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA,
    };
    const vk::PipelineColorBlendStateCreateInfo blend{.logicOpEnable = false,
                                                      .attachmentCount = depth ? 0u : 1u,
                                                      .pAttachments = &blend_attachment};
    // With viewport and scissor left dynamic, one pipeline serves every image size and the key
    // needs no extent.
    const std::array dynamic_states{vk::DynamicState::eViewportWithCount, vk::DynamicState::eScissorWithCount};
    const vk::PipelineDynamicStateCreateInfo dynamic{.dynamicStateCount = static_cast<u32>(dynamic_states.size()),
                                                     .pDynamicStates = dynamic_states.data()};
    // With dynamic rendering these formats replace a render pass and must match the attachment
    // Record begins with. That holds because the callers put the same destination format in the
    // key and in dst_format. For depth the colour count is zero, so the colour format pointer is
    // ignored.
    const vk::PipelineRenderingCreateInfo rendering{
        .colorAttachmentCount = depth ? 0u : 1u,
        .pColorAttachmentFormats = &key.attachment_format,
        .depthAttachmentFormat = depth ? key.attachment_format : vk::Format::eUndefined,
        .stencilAttachmentFormat = vk::Format::eUndefined,
    };
    const vk::GraphicsPipelineCreateInfo pipeline_ci{
        .pNext = &rendering,
        .stageCount = static_cast<u32>(stages.size()),
        .pStages = stages.data(),
        .pVertexInputState = &vertex_input,
        .pInputAssemblyState = &input_assembly,
        .pViewportState = &viewport,
        .pRasterizationState = &raster,
        .pMultisampleState = &multisample,
        .pDepthStencilState = &depth_stencil,
        .pColorBlendState = &blend,
        .pDynamicState = &dynamic,
        .layout = *single_texture_pl_layout,
    };
    const vk::Device device = instance.GetDevice();
    auto [result, pipeline] = device.createGraphicsPipelineUnique({}, pipeline_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}", vk::to_string(result));
    Vulkan::SetObjectName(device, *pipeline, "{} {}", name, key.num_samples);
    // GetPipeline takes its new pipeline from the back of the cache, so it has to be appended.
    cache.emplace_back(key, std::move(pipeline));
}

void BlitHelper::CreateColorToMSDepthPipeline(const MsPipelineKey& key) {
    CreatePipeline(color_to_ms_depth_pl, key, color_to_ms_depth_frag, ToSampleCount(key.num_samples), true,
                   "Color to MS Depth");
}

void BlitHelper::CreateMsDepthToColorPipeline(const MsPipelineKey& key) {
    CreatePipeline(ms_depth_to_color_pl, key, ms_depth_to_color_frag, vk::SampleCountFlagBits::e1, false,
                   "MS Depth to Color");
}

void BlitHelper::CreateMsCopyPipeline(const MsPipelineKey& key) {
    // A multisampled source needs a different image type in the shader than a single-sampled one,
    // hence two programs for the same copy.
    CreatePipeline(ms_image_copy_pl, key, key.src_msaa ? src_msaa_copy_frag : src_non_msaa_copy_frag,
                   ToSampleCount(key.num_samples), false, "Non MS Image to MS Image");
}

// Searches the cache of `kind` linearly and builds the pipeline on a miss. The source format is
// not in the key because no pipeline state depends on it: two colour-to-depth calls with 4 samples
// and the same depth format share one entry even if their sources differ. The returned handle
// stays valid when the vector grows, since growth moves only the owning wrappers.
vk::Pipeline BlitHelper::GetPipeline(Kind kind, const MsPipelineKey& key) {
    PipelineCache& cache = kind == Kind::ColorToMsDepth   ? color_to_ms_depth_pl
                           : kind == Kind::MsDepthToColor ? ms_depth_to_color_pl
                                                          : ms_image_copy_pl;
    for (const auto& [cached_key, pipeline] : cache) {
        if (cached_key == key) {
            return *pipeline;
        }
    }
    switch (kind) {
    case Kind::ColorToMsDepth:
        CreateColorToMSDepthPipeline(key);
        break;
    case Kind::MsDepthToColor:
        CreateMsDepthToColorPipeline(key);
        break;
    case Kind::MsCopy:
        CreateMsCopyPipeline(key);
        break;
    }
    return *cache.back().second;
}

void BlitHelper::Record(u32 width, u32 height, const Conversion& conversion, vk::Image source, vk::Image dest) {
    const vk::Device device = instance.GetDevice();
    const auto make_view = [&](vk::Image image, vk::Format format, vk::ImageAspectFlags aspect,
                               vk::ImageUsageFlags usage) {
        // Limits the view to the one usage this draw needs, so the view's format need not support
        // the image's other usages.
        const vk::ImageViewUsageCreateInfo usage_ci{.usage = usage};
        auto [result, view] = device.createImageView({
            .pNext = &usage_ci,
            .image = image,
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = {aspect, 0, 1, 0, 1},
        });
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}", vk::to_string(result));
        return view;
    };
    const vk::ImageView src_view =
        make_view(source, conversion.src_format, conversion.src_aspect, vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView dst_view =
        conversion.dst_depth ? make_view(dest, conversion.dst_format, vk::ImageAspectFlagBits::eDepth,
                                         vk::ImageUsageFlagBits::eDepthStencilAttachment)
                             : make_view(dest, conversion.dst_format, vk::ImageAspectFlagBits::eColor,
                                         vk::ImageUsageFlagBits::eColorAttachment);
    // The draw is only being recorded at this point, and the GPU reads both views later, so their
    // destruction is left to the scheduler.
    scheduler.DeferOperation([device, src_view, dst_view] {
        device.destroyImageView(src_view);
        device.destroyImageView(dst_view);
    });

    Vulkan::RenderState state{};
    // The render state holds 16-bit extents while the viewport and scissor take the full values,
    // so width and height must not exceed 65535.
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.num_layers = 1;
    if (conversion.dst_depth) {
        Vulkan::RenderAttachment& depth = state.depth_stencil_attachment;
        depth.image_view = dst_view;
        depth.image_layout = vk::ImageLayout::eDepthAttachmentOptimal;
        depth.has_depth = true;
        depth.depth_clear = true; // to 0.0: clear_value stays zero
    } else {
        Vulkan::RenderAttachment& color = state.color_attachments[0];
        color.image_view = dst_view;
        color.image_layout = vk::ImageLayout::eColorAttachmentOptimal;
        color.is_clear = 1;
        state.num_color_attachments = 1;
    }
    scheduler.BeginRendering(state);

    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::DescriptorImageInfo image_info{.imageView = src_view,
                                             .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::WriteDescriptorSet write{.dstBinding = 0,
                                       .descriptorCount = 1,
                                       .descriptorType = vk::DescriptorType::eSampledImage,
                                       .pImageInfo = &image_info};
    // The descriptor is pushed before the pipeline is bound. It stays valid across the bind
    // because every pipeline here is created with this same layout.
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *single_texture_pl_layout, 0, write);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, GetPipeline(conversion.kind, conversion.key));
    // Vulkan clamps fragment depth to the viewport's depth range, so a depth destination needs the
    // full 0 to 1.
    const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {width, height}};
    cmdbuf.setViewportWithCount(viewport);
    cmdbuf.setScissorWithCount(scissor);
    cmdbuf.draw(3, 1, 0, 0);

    scheduler.EndRendering();
    // Pipeline, viewport and scissor were set directly on the command buffer, so what the
    // scheduler tracks as current state no longer matches it and must be set again for later
    // draws.
    scheduler.GetDynamicState().Invalidate();
}

void BlitHelper::ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples, vk::Format src_pixel_format,
                                           vk::Format dst_pixel_format, vk::Image source, vk::Image dest) {
    if (num_samples > MaxColorToDepthSamples) {
        // The exchange returns the old flag: false on the first oversized request, which logs, and
        // true on later ones, which return silently.
        if (!std::exchange(too_many_samples_logged, true)) {
            LOG_ERROR(Render_Vulkan, "Colour to depth conversion of {} samples skipped: at most {}", num_samples,
                      MaxColorToDepthSamples);
        }
        return;
    }
    Record(width, height,
           {Kind::ColorToMsDepth, {num_samples, dst_pixel_format, false}, src_pixel_format,
            vk::ImageAspectFlagBits::eColor, dst_pixel_format, true},
           source, dest);
}

void BlitHelper::ReinterpretMsDepthAsColor(u32 width, u32 height, u32 num_samples, vk::Format src_pixel_format,
                                           vk::Format dst_pixel_format, vk::Image source, vk::Image dest) {
    // The key's sample count describes the source here. Sources of 2 and 4 samples with the same
    // colour format thus get separate pipelines, though both render to a single-sampled target.
    Record(width, height,
           {Kind::MsDepthToColor, {num_samples, dst_pixel_format, true}, src_pixel_format,
            vk::ImageAspectFlagBits::eDepth, dst_pixel_format, false},
           source, dest);
}

void BlitHelper::CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format pixel_format, bool src_msaa,
                                     vk::Image source, vk::Image dest) {
    // One format serves both views, so no reinterpretation takes place. `src_msaa` is part of the
    // key: a 4-sample destination can need two pipelines, one per kind of source.
    Record(width, height,
           {Kind::MsCopy, {num_samples, pixel_format, src_msaa}, pixel_format, vk::ImageAspectFlagBits::eColor,
            pixel_format, false},
           source, dest);
}

} // namespace VideoCore
