/*
 * Draws Dear ImGui's draw data over a finished picture with dynamic rendering. The free functions
 * at the end own one pass through g_pass and reach it under the overlay's lock; Render hands each
 * frame's draw data to Record. Record first uploads the font and new user textures, then copies
 * vertices and indices into the next ring slot's buffers, and only then begins rendering and
 * replays the draw commands. The ring and the delayed release of staging buffers rest on one rule:
 * a slot's earlier frame has finished on the GPU when its turn comes again.
 */
#include "video_core/renderer_vulkan/host_passes/overlay_pass.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <imgui.h>

#include "shim/dellmast_overlay.h"
#include "video_core/renderer_vulkan/host_passes/image_barrier.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "overlay_frag.h"
#include "overlay_vert.h"

namespace Vulkan::HostPasses {

namespace {

// Has to match the block both shaders declare: two vec2 at offsets 0 and 8, then the flag at 16
// and the float at 20, 24 bytes without padding.
struct PushConstants {
    float scale[2];
    float offset[2];
    u32 hdr10;
    float paper_white;
};

// Dear ImGui's texture id of the font atlas; the overlay numbers its user textures from 2.
constexpr u64 kFontTexture = 1;

} // namespace

// Destroys without waiting, so the GPU must be done with all recorded frames. It also copes with a
// Create that failed halfway, as parts never made are null.
OverlayPass::~OverlayPass() {
    // Without a device Create never ran, and there is no allocator to free with.
    if (!device) {
        return;
    }
    for (HostBuffer& b : vertices) {
        Release(b);
    }
    for (HostBuffer& b : indices) {
        Release(b);
    }
    Release(font_staging);
    // Members are destroyed after this body, which would be after the image is gone, so the view
    // is reset by hand first. The user images below follow the same order.
    font_view.reset();
    if (font_image) {
        vmaDestroyImage(allocator, font_image, font_allocation);
    }
    for (auto& [id, user] : user_images) {
        Release(user.staging);
        user.view.reset();
        if (user.image) {
            vmaDestroyImage(allocator, user.image, user.allocation);
        }
    }
}

// Either everything is made or nothing: on failure `image` is null again, so the destructor and
// TextureView have nothing left to free. The transfer usage is there for RecordUpload.
bool OverlayPass::CreateSampledImage(u32 width, u32 height, VkImage& image, VmaAllocation& allocation,
                                     vk::UniqueImageView& view) {
    const VkImageCreateInfo image_ci{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = VK_FORMAT_R8G8B8A8_UNORM,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
    };
    // The memory type is left to the allocator; pixels arrive through a staging buffer, so the
    // image itself need not be host visible.
    const VmaAllocationCreateInfo alloc_ci{.usage = VMA_MEMORY_USAGE_AUTO};
    if (vmaCreateImage(allocator, &image_ci, &alloc_ci, &image, &allocation, nullptr) != VK_SUCCESS) {
        image = VK_NULL_HANDLE;
        return false;
    }
    auto view_result = device.createImageViewUnique({
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = vk::Format::eR8G8B8A8Unorm,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    if (view_result.result != vk::Result::eSuccess) {
        // Without a view the image is of no use, so it is freed here and its handle cleared to
        // prevent a second destruction later.
        vmaDestroyImage(allocator, image, allocation);
        image = VK_NULL_HANDLE;
        return false;
    }
    view = std::move(view_result.value);
    return true;
}

// Must be recorded outside a rendering scope. The staging buffer has to stay alive until the GPU
// has run the copy.
void OverlayPass::RecordUpload(vk::CommandBuffer cmd, VkBuffer staging, VkImage image, u32 width, u32 height) {
    // The image is new, with no earlier use to wait for and no contents to keep, hence the empty
    // source stage and undefined layout.
    RecordColorBarrier(cmd, image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                       vk::PipelineStageFlagBits2::eNone, {}, vk::PipelineStageFlagBits2::eCopy,
                       vk::AccessFlagBits2::eTransferWrite);
    // Row length and image height stay zero, which means tightly packed rows: width * 4 bytes
    // each, the way both callers fill the buffer.
    const vk::BufferImageCopy region{
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {width, height, 1},
    };
    cmd.copyBufferToImage(staging, image, vk::ImageLayout::eTransferDstOptimal, region);
    // Makes the copy visible to the fragment shader's sampling, so the texture can be drawn later
    // in the same command buffer.
    RecordColorBarrier(cmd, image, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eShaderReadOnlyOptimal,
                       vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                       vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderSampledRead);
}

// Resolves an id to a view, uploading a user texture on first sight. An empty view means the
// texture cannot be used now, and Record skips its draws; as failures are not remembered, the next
// frame tries again.
vk::ImageView OverlayPass::TextureView(vk::CommandBuffer cmd, u64 texture_id) {
    if (texture_id == kFontTexture) {
        return *font_view;
    }
    // A known id returns the stored view without looking at the texture's pixels again, so an id
    // stands for fixed contents once uploaded.
    if (const auto it = user_images.find(texture_id); it != user_images.end()) {
        return *it->second.view;
    }
    const KqOverlay::UserTexture* texture = KqOverlay::FindUserTexture(texture_id);
    // The copy reads width * height * 4 bytes from the staging buffer, so a pixel array of another
    // length is refused. The sizes are widened before multiplying to keep the product from
    // overflowing an int.
    if (!texture || texture->width <= 0 || texture->height <= 0 ||
        texture->rgba.size() != std::size_t(texture->width) * std::size_t(texture->height) * 4) {
        return {};
    }
    UserImage user;
    const u32 width = static_cast<u32>(texture->width), height = static_cast<u32>(texture->height);
    if (!Reserve(user.staging, texture->rgba.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT)) {
        return {};
    }
    if (!CreateSampledImage(width, height, user.image, user.allocation, user.view)) {
        // The staging buffer is a plain handle pair with no destructor of its own here, so it is
        // released by hand on this path.
        Release(user.staging);
        return {};
    }
    std::memcpy(user.staging.data, texture->rgba.data(), texture->rgba.size());
    RecordUpload(cmd, user.staging.buffer, user.image, width, height);
    // Keeps the staging buffer until its ring slot comes round. With 2 slots, an upload in record
    // 10 is released at record 12, when the frame of record 10 must be finished anyway.
    user.staging_free_at = records + vertices.size();
    ++user_uploads;
    // Taken before the entry is moved into the map, since the move empties the unique view in
    // `user`.
    const vk::ImageView view = *user.view;
    user_images.emplace(texture_id, std::move(user));
    return view;
}

// Grows a buffer when it is too small and never shrinks it. Growing destroys the old buffer at
// once and loses its contents, so the GPU must be done with it and the caller has to write
// everything afresh.
bool OverlayPass::Reserve(HostBuffer& buffer, std::size_t size, VkBufferUsageFlags usage) {
    if (buffer.size >= size) {
        return true;
    }
    Release(buffer);
    // Half as much again leaves room for a growing overlay without a new allocation each frame:
    // 100000 bytes become 150000, while 1000 are raised to the floor of 65536.
    size = std::max<std::size_t>(size * 3 / 2, 64 * 1024);
    const VkBufferCreateInfo buffer_ci{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = size,
        .usage = usage,
    };
    // The memory stays mapped for the buffer's life and is written front to back. Being coherent,
    // it needs no flush after the copies.
    const VmaAllocationCreateInfo alloc_ci{
        .flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO,
        .requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
    };
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(allocator, &buffer_ci, &alloc_ci, &buffer.buffer, &buffer.allocation, &info) !=
        VK_SUCCESS) {
        // Leaves the buffer empty with size 0, so the next call tries to allocate again.
        buffer = {};
        return false;
    }
    buffer.data = info.pMappedData;
    buffer.size = size;
    return true;
}

// Resetting the struct makes a repeated call harmless and sets the size to 0, which forces Reserve
// to allocate.
void OverlayPass::Release(HostBuffer& buffer) {
    if (buffer.buffer) {
        vmaDestroyBuffer(allocator, buffer.buffer, buffer.allocation);
    }
    buffer = {};
}

// Needs `layout` to be set. The attachment format is part of a pipeline, so Create calls this once
// for each of the two formats; an empty handle reports failure.
vk::UniquePipeline OverlayPass::MakePipeline(vk::ShaderModule vertex, vk::ShaderModule fragment, vk::Format format) {
    const std::array<vk::PipelineShaderStageCreateInfo, 2> stages{{
        {.stage = vk::ShaderStageFlagBits::eVertex, .module = vertex, .pName = "main"},
        {.stage = vk::ShaderStageFlagBits::eFragment, .module = fragment, .pName = "main"},
    }};
    // Takes stride and offsets from ImDrawVert itself, so the buffers can be filled by copying
    // Dear ImGui's vertices unchanged. The packed colour is read as four normalized bytes.
    const vk::VertexInputBindingDescription binding{0, sizeof(ImDrawVert), vk::VertexInputRate::eVertex};
    const std::array<vk::VertexInputAttributeDescription, 3> attributes{{
        {0, 0, vk::Format::eR32G32Sfloat, static_cast<u32>(offsetof(ImDrawVert, pos))},
        {1, 0, vk::Format::eR32G32Sfloat, static_cast<u32>(offsetof(ImDrawVert, uv))},
        {2, 0, vk::Format::eR8G8B8A8Unorm, static_cast<u32>(offsetof(ImDrawVert, col))},
    }};
    const vk::PipelineVertexInputStateCreateInfo vertex_input{
        .vertexBindingDescriptionCount = 1,
        .pVertexBindingDescriptions = &binding,
        .vertexAttributeDescriptionCount = static_cast<u32>(attributes.size()),
        .pVertexAttributeDescriptions = attributes.data(),
    };
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{.topology = vk::PrimitiveTopology::eTriangleList};
    const vk::PipelineViewportStateCreateInfo viewport_state{.viewportCount = 1, .scissorCount = 1};
    // Culling is off, so the winding of the triangles does not matter.
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eNone,
        .lineWidth = 1.0f,
    };
    const vk::PipelineMultisampleStateCreateInfo multisample{.rasterizationSamples = vk::SampleCountFlagBits::e1};
    // Colours are blended with straight alpha. The alpha channel uses a factor of one instead, so
    // that coverage adds up: 0.25 drawn over 0.5 gives 0.25 + 0.5 * 0.75 = 0.625.
    const vk::PipelineColorBlendAttachmentState blend_attachment{
        .blendEnable = true,
        .srcColorBlendFactor = vk::BlendFactor::eSrcAlpha,
        .dstColorBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha,
        .colorBlendOp = vk::BlendOp::eAdd,
        .srcAlphaBlendFactor = vk::BlendFactor::eOne,
        .dstAlphaBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha,
        .alphaBlendOp = vk::BlendOp::eAdd,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA,
    };
    const vk::PipelineColorBlendStateCreateInfo blend{.attachmentCount = 1, .pAttachments = &blend_attachment};
    // Viewport and scissor are set while recording, so a new output size needs no new pipeline.
    const std::array<vk::DynamicState, 2> dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };
    // Stands in for a render pass: with dynamic rendering the pipeline is told the attachment
    // format directly, and it must equal that of the view given to Record.
    const vk::PipelineRenderingCreateInfo rendering_ci{
        .colorAttachmentCount = 1,
        .pColorAttachmentFormats = &format,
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
        .layout = *layout,
    };
    auto result = device.createGraphicsPipelineUnique(nullptr, pipeline_ci);
    if (result.result != vk::Result::eSuccess) {
        return {};
    }
    return std::move(result.value);
}

// Needs a current Dear ImGui context with its fonts, as the atlas is fetched here. Returns false
// at the first failure and leaves what was made so far to the destructor.
bool OverlayPass::Create(const Instance& instance, vk::Format format, u32 frames) {
    device = instance.GetDevice();
    allocator = instance.GetAllocator();
    sdr_format = format;
    // At least two slots, so that consecutive frames do not write the same buffers.
    vertices.resize(std::max(frames, 2u));
    indices.resize(std::max(frames, 2u));

    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
    };
    auto set_layout_result = device.createDescriptorSetLayoutUnique({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = 1,
        .pBindings = &binding,
    });
    if (set_layout_result.result != vk::Result::eSuccess) {
        return false;
    }
    set_layout = std::move(set_layout_result.value);
    // The range is visible to both stages, so each push has to name both of them as well.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eFragment,
        .size = sizeof(PushConstants),
    };
    const vk::DescriptorSetLayout set = *set_layout;
    auto layout_result = device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    });
    if (layout_result.result != vk::Result::eSuccess) {
        return false;
    }
    layout = std::move(layout_result.value);

    const vk::ShaderModule vertex = CompileSPV(OVERLAY_VERT, device);
    const vk::ShaderModule fragment = CompileSPV(OVERLAY_FRAG, device);
    // Both pipelines stay empty if either module failed, and the check below catches that.
    // Destroying a null module is allowed, so the cleanup needs no condition.
    if (vertex && fragment) {
        sdr_pipeline = MakePipeline(vertex, fragment, sdr_format);
        hdr_pipeline = MakePipeline(vertex, fragment, kHdr10Format);
    }
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(fragment);
    if (!sdr_pipeline || !hdr_pipeline) {
        return false;
    }

    auto sampler_result = device.createSamplerUnique({
        .magFilter = vk::Filter::eLinear,
        .minFilter = vk::Filter::eLinear,
        .mipmapMode = vk::SamplerMipmapMode::eLinear,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eClampToEdge,
        .maxLod = 1.0f,
    });
    if (sampler_result.result != vk::Result::eSuccess) {
        return false;
    }
    sampler = std::move(sampler_result.value);

    // The font atlas: pixels copied to a staging buffer now, to the image by the first frame.
    ImGuiIO& io = ImGui::GetIO();
    // The pixels belong to the font atlas, so they are copied out right away instead of keeping
    // the pointer.
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    if (!pixels || width <= 0 || height <= 0) {
        return false;
    }
    font_width = static_cast<u32>(width);
    font_height = static_cast<u32>(height);
    // The first factor is widened so that the whole product is computed in size_t.
    const std::size_t bytes = std::size_t{font_width} * font_height * 4;
    if (!Reserve(font_staging, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT)) {
        return false;
    }
    std::memcpy(font_staging.data, pixels, bytes);
    if (!CreateSampledImage(font_width, font_height, font_image, font_allocation, font_view)) {
        return false;
    }
    // Draw commands for text carry this id from now on, and TextureView answers it with the atlas
    // view.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(kFontTexture)));
    return true;
}

// The flag is set on recording, not on completion, so this command buffer must be submitted before
// any that draws without the upload. The staging buffer is kept until the destructor.
void OverlayPass::RecordFontUpload(vk::CommandBuffer cmd) {
    RecordUpload(cmd, font_staging.buffer, font_image, font_width, font_height);
    font_uploaded = true;
}

// Call it outside a rendering scope, with `view` in COLOR_ATTACHMENT_OPTIMAL and its format in
// `format`. A format other than the two known ones draws nothing.
void OverlayPass::Record(vk::CommandBuffer cmd, vk::ImageView view, vk::Extent2D extent, vk::Format format,
                         ImDrawData* data) {
    const vk::Pipeline pipeline = format == sdr_format      ? *sdr_pipeline
                                  : format == kHdr10Format ? *hdr_pipeline
                                                           : vk::Pipeline{};
    if (!pipeline || !data || extent.width == 0 || extent.height == 0) {
        return;
    }
    if (!font_uploaded) {
        RecordFontUpload(cmd);
    }
    // Counts the calls that get past the checks; it is the clock for releasing staging buffers, so
    // it advances before TextureView computes new release times.
    ++records;
    for (auto& [id, user] : user_images) {
        if (user.staging.buffer && records >= user.staging_free_at) {
            Release(user.staging);
        }
    }
    // Uploads are transfers: all of them before the rendering begins, one view per draw command.
    std::vector<vk::ImageView>& views = draw_views;
    views.clear();
    for (int n = 0; n < data->CmdListsCount; ++n) {
        for (const ImDrawCmd& draw : data->CmdLists[n]->CmdBuffer) {
            views.push_back(TextureView(cmd, reinterpret_cast<std::uintptr_t>(draw.TextureId)));
        }
    }
    // The slot is taken even if the function returns early below, which keeps the ring in step
    // with the record count as long as uploads have been recorded.
    HostBuffer& vb = vertices[next];
    HostBuffer& ib = indices[next];
    next = (next + 1) % vertices.size();
    const std::size_t vtx_bytes = std::size_t(data->TotalVtxCount) * sizeof(ImDrawVert);
    const std::size_t idx_bytes = std::size_t(data->TotalIdxCount) * sizeof(ImDrawIdx);
    // An empty frame stops here, after its uploads have been recorded but before any rendering
    // begins.
    if (vtx_bytes == 0 || !Reserve(vb, vtx_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
        !Reserve(ib, idx_bytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT)) {
        return;
    }
    auto* vtx_out = static_cast<ImDrawVert*>(vb.data);
    auto* idx_out = static_cast<ImDrawIdx*>(ib.data);
    // All lists are laid end to end in one vertex and one index buffer, in list order. The drawing
    // loop rebuilds the same positions from running bases.
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        std::memcpy(vtx_out, list->VtxBuffer.Data, list->VtxBuffer.Size * sizeof(ImDrawVert));
        std::memcpy(idx_out, list->IdxBuffer.Data, list->IdxBuffer.Size * sizeof(ImDrawIdx));
        vtx_out += list->VtxBuffer.Size;
        idx_out += list->IdxBuffer.Size;
    }

    // Loading keeps the picture underneath, onto which the overlay is blended.
    const vk::RenderingAttachmentInfo attachment{
        .imageView = view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eLoad,
        .storeOp = vk::AttachmentStoreOp::eStore,
    };
    cmd.beginRendering({
        .renderArea = {{0, 0}, extent},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &attachment,
    });
    cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    cmd.bindVertexBuffers(0, vk::Buffer{vb.buffer}, vk::DeviceSize{0});
    // Dear ImGui can be built with 16-bit or 32-bit indices, so the type follows its size.
    cmd.bindIndexBuffer(ib.buffer, 0, sizeof(ImDrawIdx) == 2 ? vk::IndexType::eUint16 : vk::IndexType::eUint32);
    cmd.setViewport(0, vk::Viewport{0.0f, 0.0f, static_cast<float>(extent.width),
                                    static_cast<float>(extent.height), 0.0f, 1.0f});
    PushConstants pc{};
    // Maps the display rectangle to clip space as position * scale + offset. For a width of 1920
    // at origin 0, x = 0 gives -1 and x = 1920 gives 1; subtracting the scaled origin does the
    // same for a display that starts elsewhere.
    pc.scale[0] = 2.0f / data->DisplaySize.x;
    pc.scale[1] = 2.0f / data->DisplaySize.y;
    pc.offset[0] = -1.0f - data->DisplayPos.x * pc.scale[0];
    pc.offset[1] = -1.0f - data->DisplayPos.y * pc.scale[1];
    // Mirrors the pipeline choice above, where the first format wins: if both are the same, the
    // flag stays 0.
    pc.hdr10 = format == kHdr10Format && format != sdr_format ? 1u : 0u;
    pc.paper_white = paper_white;
    cmd.pushConstants(*layout, vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eFragment, 0,
                      sizeof(pc), &pc);

    const ImVec2 origin = data->DisplayPos;
    u32 vtx_base = 0, idx_base = 0;
    std::size_t draw_index = 0;
    vk::ImageView bound{};
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        for (const ImDrawCmd& draw : list->CmdBuffer) {
            // The index advances before any skip, so that each command keeps the view gathered for
            // it in the first loop. Both loops must visit the commands in the same order.
            const vk::ImageView texture = views[draw_index++];
            if (draw.UserCallback || !texture) {
                continue; // the overlay uses none
            }
            // Clip rectangles are in display coordinates, so the origin is subtracted. Clamping
            // keeps the scissor inside the target, as Vulkan refuses negative offsets: a clip from
            // -10 to 50 becomes offset 0 and width 50.
            const float x0 = std::max(draw.ClipRect.x - origin.x, 0.0f);
            const float y0 = std::max(draw.ClipRect.y - origin.y, 0.0f);
            const float x1 = std::min(draw.ClipRect.z - origin.x, static_cast<float>(extent.width));
            const float y1 = std::min(draw.ClipRect.w - origin.y, static_cast<float>(extent.height));
            if (x1 <= x0 || y1 <= y0 || draw.ElemCount == 0) {
                continue;
            }
            cmd.setScissor(0, vk::Rect2D{{static_cast<s32>(x0), static_cast<s32>(y0)},
                                         {static_cast<u32>(x1 - x0), static_cast<u32>(y1 - y0)}});
            // Neighbouring commands often share a texture, so the descriptor is pushed only on a
            // change. `bound` starts empty and empty views were skipped above, so the first draw
            // pushes one.
            if (texture != bound) {
                const vk::DescriptorImageInfo image_info{
                    .sampler = *sampler,
                    .imageView = texture,
                    .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
                };
                const vk::WriteDescriptorSet write{
                    .dstBinding = 0,
                    .descriptorCount = 1,
                    .descriptorType = vk::DescriptorType::eCombinedImageSampler,
                    .pImageInfo = &image_info,
                };
                cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *layout, 0, write);
                bound = texture;
            }
            // Offsets in a command count from the start of its own list. If the first list holds
            // 100 vertices and 300 indices, a command of the second with IdxOffset 6 starts at
            // index 306 and adds 100 to each vertex index.
            cmd.drawIndexed(draw.ElemCount, 1, draw.IdxOffset + idx_base,
                            static_cast<s32>(draw.VtxOffset + vtx_base), 0);
        }
        // Advanced after a list's last command, by its full size, including what skipped commands
        // would have used.
        vtx_base += static_cast<u32>(list->VtxBuffer.Size);
        idx_base += static_cast<u32>(list->IdxBuffer.Size);
    }
    cmd.endRendering();
}

} // namespace Vulkan::HostPasses

namespace KqOverlay {

namespace {
// Set once by Init; read and released by the present thread inside Frame, under imgui_mutex.
Vulkan::HostPasses::OverlayPass* g_pass = nullptr;
} // namespace

// Passes the building of the renderer as a callback to the overlay's other Init. g_pass is set
// only after Create succeeded, so a half-built pass is never seen by Render; on failure it is
// deleted and false returned.
void Init(const Vulkan::Instance& instance, vk::Format format, u32 image_count) {
    Init([&] {
        auto* pass = new Vulkan::HostPasses::OverlayPass;
        if (!pass->Create(instance, format, std::max(image_count, 2u))) {
            delete pass;
            return false;
        }
        g_pass = pass;
        return true;
    });
}

// The destructor does not wait for the GPU, so recorded overlay frames must have finished first.
// With the pointer cleared, later Render calls draw nothing and a second release does no harm.
void ReleaseRenderer() {
    // Under the overlay's lock: a Render on another thread never sees a half-released pass.
    WithLock([] {
        delete g_pass;
        g_pass = nullptr;
    });
}

// Reads the counter under the same lock that guards the pass; without a pass the answer is 0.
u32 UserTextureUploads() {
    u32 uploads = 0;
    WithLock([&] { uploads = g_pass ? g_pass->UserUploads() : 0; });
    return uploads;
}

// The extent serves both as the display size given to Frame and as the render area. g_pass is
// tested inside the callback, since it may be empty before Init or after ReleaseRenderer.
void Render(vk::CommandBuffer cmd, vk::ImageView view, vk::Extent2D extent, vk::Format format) {
    Frame(extent.width, extent.height, [&](ImDrawData* data) {
        if (g_pass) {
            g_pass->Record(cmd, view, extent, format, data);
        }
    });
}

} // namespace KqOverlay
