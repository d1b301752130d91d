/*
 * Substitutes host images at the output size for guest attachments and sampled images, first while
 * the UI is drawn and then while it is composited. Ensure has to build the UI images before the
 * filling methods (PrepareDepth, ScaleFrom) and the redirects can use them. Enter then arms
 * ui_phase, which lets RedirectColor and RedirectDepth match the guest targets. OnFrameStart turns
 * that phase into display_redirect, under which RedirectColor hands out a per-address host buffer
 * and RedirectRead supplies the UI image as its source. Displayed reads the resulting table under
 * display_mutex.
 */
#include "video_core/renderer_vulkan/vk_upscaler_ui.h"

#include <cstdio>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_upscaler_barriers.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

using namespace UpscalerBarriers;

namespace {

// Barriers and clears of a combined depth-stencil image have to name both aspects, while a
// depth-only format must not name stencil. The same mask therefore serves the view, the clear and
// the transitions.
vk::ImageAspectFlags UiDepthAspect(vk::Format format) {
    return format == vk::Format::eD32SfloatS8Uint
               ? vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil
               : vk::ImageAspectFlags{vk::ImageAspectFlagBits::eDepth};
}

} // namespace

UpscalerUi::UpscalerUi(const Instance& instance_, Scheduler& scheduler_, VideoCore::TextureCache& texture_cache_,
                       Runtime& runtime_)
    : instance{instance_}, scheduler{scheduler_}, texture_cache{texture_cache_}, runtime{runtime_} {
    const vk::FormatFeatureFlags depth_features =
        instance.GetPhysicalDevice().getFormatProperties(vk::Format::eD32SfloatS8Uint).optimalTilingFeatures;
    // Both bits must be present, since the guest depth is the blit source and the UI depth its
    // destination. A device reporting only eBlitSrc leaves depth_blit false, and PrepareDepth then
    // stops after its clear.
    depth_blit = (depth_features & (vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst)) ==
                 (vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst);
}

UpscalerUi::~UpscalerUi() {
    // Members are destroyed after this body runs, so the wait has to happen here, while recorded
    // commands may still refer to the images and their views.
    if (ui_image || ui_depth_image || !displays.empty()) {
        scheduler.Finish();
    }
}

// Only stores the ids that later redirects compare against; it neither builds nor fills anything.
// Ensure and the filling of the UI images have to come first, because RedirectColor hands out a
// view of ui_image without testing that it exists.
void UpscalerUi::Enter(Common::SlotId color, Common::SlotId depth) {
    ui_phase = true;
    ui_color = color;
    ui_depth = depth;
}

void UpscalerUi::Ensure(u32 w, u32 h, vk::Format color, vk::Format depth, u32 scene_width, u32 scene_height) {
    const bool size_changed = w != ui_width || h != ui_height;
    // Colour and depth are judged separately, so a new depth format at an unchanged size remakes
    // the depth image and keeps the colour image with its contents. A size change remakes both.
    const bool new_color = size_changed || !ui_image || color != ui_format;
    const bool new_depth = size_changed || !ui_depth_image || depth != ui_depth_format;
    if (!new_color && !new_depth) {
        return;
    }
    // The old images may still be used by commands already submitted or recorded, so the GPU has
    // to finish before they are replaced below.
    scheduler.Finish();
    ui_width = w;
    ui_height = h;
    const vk::Device device = instance.GetDevice();
    if (new_color) {
        // Views go before the image they were made from. Mirror and StorageView make new ones on
        // demand, so handles obtained earlier must not be kept across this call.
        ui_views.clear();
        ui_storage_view.reset();
        ui_image = VideoCore::UniqueImage{device, instance.GetAllocator()};
        // Mutable format allows views in formats other than the image's own. Extended usage allows
        // storage usage even where the image's own format lacks it, as sRGB formats often do, as
        // long as the view that uses it has a format that supports it.
        ui_image.Create({
            .flags = vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage,
            .imageType = vk::ImageType::e2D,
            .format = color,
            .extent = {w, h, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = kTransferSrc | kTransferDst | kSampled | kStorage | vk::ImageUsageFlagBits::eColorAttachment,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        SetObjectName(device, ui_image.image, "UI image");
        ui_format = color;
    }
    if (new_depth) {
        ui_depth_view.reset();
        ui_depth_image = VideoCore::UniqueImage{device, instance.GetAllocator()};
        ui_depth_image.Create({
            .imageType = vk::ImageType::e2D,
            .format = depth,
            .extent = {w, h, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = kTransferDst | vk::ImageUsageFlagBits::eDepthStencilAttachment,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        SetObjectName(device, ui_depth_image.image, "UI depth");
        ui_depth_format = depth;
        ui_depth_view = Check<"UI depth view">(device.createImageViewUnique({
            .image = ui_depth_image.image,
            .viewType = vk::ImageViewType::e2D,
            .format = depth,
            .subresourceRange = {UiDepthAspect(depth), 0, 1, 0, 1},
        }));
    }
    // Counts rebuilding calls rather than images: remaking colour and depth together adds one, and
    // so does remaking the depth alone.
    ++ui_builds;
    std::printf("UI: native composition %ux%u (scene %ux%u), independent of FSR history\n", w, h, scene_width,
                scene_height);
    std::fflush(stdout);
}

void UpscalerUi::PrepareDepth(Common::SlotId depth_id) {
    // Clears and blits of this kind are not allowed inside a render pass, so the current one is
    // closed before anything is recorded.
    scheduler.EndRendering();
    VideoCore::Image* depth = depth_id ? &texture_cache.GetImage(depth_id) : nullptr;
    // Vulkan requires identical formats on both sides of a depth blit, so a guest depth in another
    // format gets the cleared depth instead of a copy.
    const bool copy = depth != nullptr && depth_blit && depth->info.pixel_format == ui_depth_format;
    if (copy) {
        // The source transition has to reach the command stream ahead of the blit, hence the flush
        // before the commands below are recorded.
        runtime.Transit(*depth, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
    }
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageSubresourceRange range{UiDepthAspect(ui_depth_format), 0, 1, 0, 1};
    auto barrier = [&](vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                       vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access, vk::ImageLayout from,
                       vk::ImageLayout to) {
        vk::ImageMemoryBarrier2 b =
            ImageBarrier(ui_depth_image.image, src_stage, src_access, dst_stage, dst_access, from, to);
        b.subresourceRange = range;
        Barriers(cmdbuf, {&b, 1});
    };
    // The undefined old layout discards the previous contents, which is fine because the clear
    // right after writes the whole image.
    barrier(vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite, vk::PipelineStageFlagBits2::eTransfer,
            vk::AccessFlagBits2::eTransferWrite, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
    // Runs even when a copy follows: the blit moves only the depth aspect, so this is what gives
    // stencil its value of 0. Without a copy, the depth of 1.0 stays as the result.
    cmdbuf.clearDepthStencilImage(ui_depth_image.image, vk::ImageLayout::eTransferDstOptimal,
                                  vk::ClearDepthStencilValue{1.0f, 0}, range);
    if (copy) {
        // The layout stays the same; the barrier only orders the two transfer writes, so the clear
        // cannot land on top of the blit.
        barrier(vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eTransferDstOptimal);
        // The whole guest depth is stretched over the whole UI depth, with no side offsets. From
        // 1920x1080 to 3840x2160, for example, each source texel fills a 2x2 block. Vulkan permits
        // only nearest filtering for depth blits.
        const vk::ImageBlit region{
            .srcSubresource = {vk::ImageAspectFlagBits::eDepth, 0, 0, 1},
            .srcOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0},
                                                      vk::Offset3D{static_cast<s32>(depth->info.size.width),
                                                                   static_cast<s32>(depth->info.size.height), 1}},
            .dstSubresource = {vk::ImageAspectFlagBits::eDepth, 0, 0, 1},
            .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0},
                                                      vk::Offset3D{static_cast<s32>(ui_width),
                                                                   static_cast<s32>(ui_height), 1}},
        };
        cmdbuf.blitImage(depth->GetImage(), vk::ImageLayout::eTransferSrcOptimal, ui_depth_image.image,
                         vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eNearest);
    }
    barrier(vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eEarlyFragmentTests | vk::PipelineStageFlagBits2::eLateFragmentTests,
            vk::AccessFlagBits2::eDepthStencilAttachmentRead | vk::AccessFlagBits2::eDepthStencilAttachmentWrite,
            vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
}

// Needs a valid id, as the image is looked up unchecked, and an earlier Ensure, as the current
// size and colour format are passed back in. With those unchanged, only the depth image can be
// remade, so UI colour already drawn survives. ui_depth is set last, and from then on
// RedirectDepth matches this target.
void UpscalerUi::TakeDepth(Common::SlotId depth, u32 scene_width, u32 scene_height) {
    Ensure(ui_width, ui_height, ui_format, texture_cache.GetImage(depth).info.pixel_format, scene_width,
           scene_height);
    PrepareDepth(depth);
    ui_depth = depth;
}

// The view is cached until Ensure replaces the colour image. Its format is fixed whatever
// ui_format is, so ui_format has to be view-compatible with R8G8B8A8.
vk::ImageView UpscalerUi::StorageView() {
    if (!ui_storage_view) {
        ui_storage_view = Check<"UI storage view">(instance.GetDevice().createImageViewUnique({
            .image = ui_image.image,
            .viewType = vk::ImageViewType::e2D,
            .format = vk::Format::eR8G8B8A8Unorm,
            .subresourceRange = kColorRange,
        }));
    }
    return *ui_storage_view;
}

void UpscalerUi::ToAttachment(vk::CommandBuffer cmdbuf, vk::PipelineStageFlags2 stage, vk::AccessFlags2 access,
                              vk::ImageLayout from) {
    const std::array<vk::ImageMemoryBarrier2, 1> barrier{
        ImageBarrier(ui_image.image, stage, access, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                     vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite, from,
                     vk::ImageLayout::eGeneral)};
    Barriers(cmdbuf, barrier);
}

// Records no barrier for `source`: the caller must already have it in `layout` and visible to
// transfer reads. To fit a 1920x1080 source into a 5120x1440 UI image at its own aspect,
// source_side is 0 and destination_side is 1280, so the picture fills columns 1280 to 3840. A
// positive source_side crops that many columns from both edges of the source.
void UpscalerUi::ScaleFrom(vk::CommandBuffer cmdbuf, vk::Image source, vk::ImageLayout layout, u32 sw, u32 sh,
                           s32 source_side, s32 destination_side) {
    const std::array<vk::ImageMemoryBarrier2, 1> to_transfer{
        ImageBarrier(ui_image.image, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                     vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                     vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal)};
    Barriers(cmdbuf, to_transfer);
    // With no bars the blit overwrites every texel, so the clear is needed only when side columns
    // would otherwise stay undefined.
    if (destination_side > 0) {
        cmdbuf.clearColorImage(ui_image.image, vk::ImageLayout::eTransferDstOptimal,
                               vk::ClearColorValue{std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}}, kColorRange);
        // A plain memory barrier is enough here, as the layout does not change and only the clear
        // has to finish before the blit writes.
        const vk::MemoryBarrier2 cleared{
            .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
        };
        Barriers(cmdbuf, {}, {&cleared, 1});
    }
    const vk::ImageBlit region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .srcOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{source_side, 0, 0},
                                                  vk::Offset3D{static_cast<s32>(sw) - source_side,
                                                               static_cast<s32>(sh), 1}},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{destination_side, 0, 0},
                                                  vk::Offset3D{static_cast<s32>(ui_width) - destination_side,
                                                               static_cast<s32>(ui_height), 1}},
    };
    cmdbuf.blitImage(source, layout, ui_image.image, vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eLinear);
    const std::array<vk::ImageMemoryBarrier2, 1> to_attachment{
        ImageBarrier(ui_image.image, vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                     vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                     vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite,
                     vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral)};
    Barriers(cmdbuf, to_attachment);
}

bool UpscalerUi::RedirectColor(Common::SlotId color, const VideoCore::ImageViewInfo& view_info, Target& target) {
    // Tested before the display-buffer logic, so a draw to the UI target leaves display_redirect
    // and the display table untouched.
    if (ui_phase && color == ui_color) {
        target = {Mirror(ui_image.image, ui_views, view_info.format, {}), vk::ImageLayout::eGeneral, ui_width,
                  ui_height, true};
        return true;
    }
    if (!color) {
        return false;
    }
    const VideoCore::Image& image = texture_cache.GetImage(color);
    // The first draw to a colour target that is not a display buffer ends the redirection, for
    // reads of the UI target as well, until OnFrameStart arms it again. A draw without a colour
    // target returns earlier and does not end it.
    if (!FrameCapture::IsDisplayBuffer(image.info.guest_address)) {
        display_redirect = false;
        return false;
    }
    // Held through the rebuild below, so Displayed cannot pick up a record whose image is being
    // replaced.
    const std::scoped_lock lock{display_mutex};
    DisplayImage& record = displays[image.info.guest_address];
    // The guest is drawing this buffer itself, so an older host picture must no longer stand in
    // for it. The image is kept for reuse; only the flag drops.
    if (!display_redirect) {
        record.valid = false;
        return false;
    }
    const vk::Format format = image.info.pixel_format;
    if (!record.image || record.format != format || record.width != ui_width || record.height != ui_height) {
        scheduler.Finish();
        record.views.clear();
        std::printf("Display: host buffer %ux%u (live)\n", ui_width, ui_height);
        std::fflush(stdout);
        record.format = format;
        record.width = ui_width;
        record.height = ui_height;
        record.image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        record.image.Create({
            .flags = vk::ImageCreateFlagBits::eMutableFormat,
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {ui_width, ui_height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = kTransferSrc | kSampled | vk::ImageUsageFlagBits::eColorAttachment,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        SetObjectName(instance.GetDevice(), record.image.image, "Display host buffer");
        ++display_builds;
    }
    // The layout transition has to be recorded outside a render pass. The lambda captures the
    // handle by value because it may run after this function has returned.
    scheduler.EndRendering();
    const vk::Image host = record.image.image;
    scheduler.Record([host](vk::CommandBuffer cmdbuf) {
        // Starting from the undefined layout drops what the host buffer held, which also suits an
        // image that was just created. With nothing to preserve, no source access is named.
        const std::array<vk::ImageMemoryBarrier2, 1> fresh{
            ImageBarrier(host, vk::PipelineStageFlagBits2::eAllCommands, {},
                         vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                         vk::AccessFlagBits2::eColorAttachmentWrite, vk::ImageLayout::eUndefined,
                         vk::ImageLayout::eGeneral)};
        Barriers(cmdbuf, fresh);
    });
    record.valid = true;
    target = {Mirror(host, record.views, view_info.format, {}), vk::ImageLayout::eGeneral, ui_width, ui_height, false};
    return true;
}

bool UpscalerUi::RedirectDepth(Common::SlotId depth, Target& target) {
    // The null test matters because Enter stores whatever depth it is given: without it, a draw
    // with no depth would match a UI phase entered with none.
    if (!ui_phase || !depth || depth != ui_depth || !ui_depth_view) {
        return false;
    }
    target = {*ui_depth_view, vk::ImageLayout::eGeneral, ui_width, ui_height, true};
    return true;
}

bool UpscalerUi::RedirectRead(Common::SlotId image, const VideoCore::ImageViewInfo& info, vk::ImageView& view,
                              vk::ImageLayout& layout) {
    if (!RedirectsRead(image) || !ui_image) {
        return false;
    }
    // The exchange lets only the first redirected read of a display pass record the barrier;
    // OnFrameStart clears the flag. The layout is general on both sides, so the barrier just makes
    // the UI colour writes visible to shader reads.
    if (!std::exchange(ui_read_barrier, true)) {
        scheduler.EndRendering();
        const vk::Image ui = ui_image.image;
        scheduler.Record([ui](vk::CommandBuffer cmdbuf) {
            const std::array<vk::ImageMemoryBarrier2, 1> written{
                ImageBarrier(ui, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                             vk::AccessFlagBits2::eColorAttachmentWrite, vk::PipelineStageFlagBits2::eAllCommands,
                             vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral)};
            Barriers(cmdbuf, written);
        });
    }
    // The guest's channel mapping is built into the view, so each format and swizzle pair gets its
    // own cache entry. Attachment views pass an identity mapping, as Vulkan requires for them.
    view = Mirror(ui_image.image, ui_views, info.format, LiverpoolToVK::ComponentMapping(info.mapping));
    layout = vk::ImageLayout::eGeneral;
    return true;
}

// Looks for an exact format and mapping match and creates a view on a miss. `views` must belong to
// `image`, since the image is not part of the comparison. The returned handle stays owned by the
// list and lives until the list is cleared.
vk::ImageView UpscalerUi::Mirror(vk::Image image, std::vector<MirrorView>& views, vk::Format format,
                                 vk::ComponentMapping mapping) {
    for (const MirrorView& entry : views) {
        if (entry.format == format && entry.mapping == mapping) {
            return *entry.view;
        }
    }
    // Without this, the view would inherit all of the image's usage, including storage on the UI
    // image, which the requested format might not support.
    const vk::ImageViewUsageCreateInfo usage{.usage = kSampled | vk::ImageUsageFlagBits::eColorAttachment};
    MirrorView& entry = views.emplace_back();
    entry.format = format;
    entry.mapping = mapping;
    entry.view = Check<"mirror view">(instance.GetDevice().createImageViewUnique({
        .pNext = &usage,
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .components = mapping,
        .subresourceRange = kColorRange,
    }));
    return *entry.view;
}

bool UpscalerUi::Displayed(VAddr address, Display& display) {
    const std::scoped_lock lock{display_mutex};
    // Uses find rather than indexing, so asking about an unknown address adds no record. On false,
    // `display` is left as it was.
    const auto it = displays.find(address);
    if (it == displays.end() || !it->second.valid || !it->second.image) {
        return false;
    }
    const DisplayImage& record = it->second;
    display = {record.image.image, record.format, record.width, record.height};
    return true;
}

} // namespace Vulkan
