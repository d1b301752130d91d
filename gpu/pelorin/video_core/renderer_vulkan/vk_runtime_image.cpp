// The transfer runtime's image operations: uploads, downloads and copies, the switch between an
// image's backings of different sample counts, colour-depth copies, resolves and clears.
#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/small_vector.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/device_caps.h"

namespace Vulkan {
namespace {

using VideoCore::Image;
using VideoCore::ImageFlagBits;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

// Mips of CopyImageWithBuffer start at this alignment.
constexpr u64 MipAlignment = 16;
// Colour-depth combinations that cannot be copied are logged this often per process.
constexpr u32 MaxUnsupportedCopyWarnings = 8;
// Shared by the whole process rather than kept per runtime, so the limit holds across all of them.
// Only the running count matters and no other data is published through it, so relaxed ordering is
// enough.
std::atomic<u32> unsupported_copies{0};

// Divides instead of masking, so `align` need not be a power of two but must not be zero. A value
// already on a step stays: 16 at 16 gives 16, 17 gives 32.
constexpr u64 AlignUp(u64 value, u64 align) {
    return (value + align - 1) / align * align;
}

// Rounds up so that a partly covered block counts as a whole one: 5 texels in blocks of 4 are 2
// blocks. The divisor must not be zero.
u32 CeilDiv(u32 value, u32 divisor) {
    return (value + divisor - 1) / divisor;
}

// A buffer-image copy region may name only one of depth and stencil, so a combined image is
// reduced to its depth. The stencil of such an image is therefore not carried by the copies that
// use this mask.
vk::ImageAspectFlags WithoutStencil(vk::ImageAspectFlags aspect) {
    return aspect & ~vk::ImageAspectFlags{vk::ImageAspectFlagBits::eStencil};
}

// The format Vulkan sees: the host may have put another format in place of the guest's.
vk::Format HostFormat(const Image& image) {
    return image.backing != nullptr && image.backing->image.image_ci.format != vk::Format::eUndefined
               ? image.backing->image.image_ci.format
               : image.info.pixel_format;
}

// Samples of the current backing's Vulkan image (may be fewer than it was asked for).
u32 CreatedSamples(const Image& image) {
    // Differs from the backing's `num_samples`, which holds the requested count; pipelines and the
    // choice between copy and resolve depend on this one. The image must have a backing.
    return static_cast<u32>(image.backing->image.image_ci.samples);
}

// A copy leaves the destination current and newer than guest memory when the source was.
void CopyFlags(const Image& src, Image& dst) {
    dst.flags &= ~ImageFlagBits::Dirty;
    // The bit is only ever added here: a destination that was already marked keeps its mark even
    // when the source has none.
    dst.flags |= src.flags & ImageFlagBits::GpuModified;
}

using MipRegions = SmallVector<vk::BufferImageCopy, 16>;

// The regions of one image copy as its command holds them: up to 8 inside, more on the heap.
class ImageCopies {
public:
    void push_back(const vk::ImageCopy& region) {
        if (count < inline_regions.size()) {
            inline_regions[count] = region;
        } else {
            // The ninth region finds the vector empty and first moves the eight inline ones over,
            // so that all regions lie in one contiguous array. From then on the inline array is no
            // longer read.
            if (spilled.empty()) {
                spilled.assign(inline_regions.begin(), inline_regions.end());
            }
            spilled.push_back(region);
        }
        ++count;
    }
    // While the regions are inline this points into the object itself, so it must be called after
    // the object has reached its final place. CopyImage does so inside the replayed command, not
    // before the move.
    const vk::ImageCopy* data() const {
        return spilled.empty() ? inline_regions.data() : spilled.data();
    }
    u32 size() const {
        return count;
    }

private:
    std::array<vk::ImageCopy, 8> inline_regions{};
    std::vector<vk::ImageCopy> spilled;
    u32 count = 0;
};

// One region per mip the images share, laid out from `offset` at 16-byte steps; the bytes
// from `offset` to the end of the last mip.
u64 LayOutMips(const Image& src, const Image& dst, u64 offset, MipRegions& regions) {
    const u32 levels = std::min(src.info.resources.levels, dst.info.resources.levels);
    const u32 layers = std::min(src.info.resources.layers, dst.info.resources.layers);
    // The aspect is the source's, which suits the download half; CopyImageWithBuffer replaces it
    // with the destination's for the upload half.
    const vk::ImageAspectFlags aspect = WithoutStencil(src.aspect_mask);
    const vk::Format format = HostFormat(src);
    const auto& size = src.info.size;
    // `next` is where the following mip starts, padding included, while `end` is the last byte
    // really used. With 4-byte texels, one layer and a 5x5 image of three mips from offset 0, the
    // mips take 0-100, 112-128 and 128-132, so the result is 132 and not the padded 144.
    u64 next = offset;
    u64 end = offset;
    for (u32 mip = 0; mip < levels; ++mip) {
        const vk::BufferImageCopy region{
            .bufferOffset = next,
            .bufferRowLength = 0,
            .bufferImageHeight = 0,
            .imageSubresource = {aspect, mip, 0, layers},
            .imageOffset = {0, 0, 0},
            .imageExtent = {std::max(size.width >> mip, 1u), std::max(size.height >> mip, 1u),
                            std::max(size.depth >> mip, 1u)},
        };
        regions.push_back(region);
        end = next + BufferImageCopySize(region, format);
        next = AlignUp(end, MipAlignment);
    }
    return end - offset;
}

// Records `record(cmdbuf, regions)` over the copies, split where a record chunk would overflow.
template <typename F>
void RecordRegions(Scheduler& scheduler, std::span<const vk::BufferImageCopy> copies, F record) {
    // Each part is copied into the record chunk, so the command holds a view of that copy and not
    // of the caller's array. 5000 regions become three commands of 2322, 2322 and 356; an empty
    // list records nothing.
    while (!copies.empty()) {
        const auto part = copies.first(std::min(copies.size(), Runtime::MaxImageRegions));
        scheduler.Record([record, regions = scheduler.RecordData(part)](vk::CommandBuffer cmdbuf) {
            record(cmdbuf, regions);
        });
        copies = copies.subspan(part.size());
    }
}

} // namespace

u32 BufferImageCopySize(const vk::BufferImageCopy& copy, vk::Format format) {
    const vk::Extent3D& extent = copy.imageExtent;
    // Array layers and depth slices lie one after the other in the buffer in the same way, so
    // their product is the number of slices.
    const u32 num_slices = copy.imageSubresource.layerCount * extent.depth;
    // Must come before the formula below, whose unsigned `- 1` terms would wrap around for an
    // empty height or slice count.
    if (extent.width == 0 || extent.height == 0 || num_slices == 0) {
        return 0;
    }
    const std::array<u8, 3> block = vk::blockExtent(format);
    const u64 block_size = vk::blockSize(format);
    // Zero means tightly packed in Vulkan, so the extent itself stands in for the row length, and
    // likewise for the image height.
    const u32 row_length = copy.bufferRowLength != 0 ? copy.bufferRowLength : extent.width;
    const u32 height = copy.bufferImageHeight != 0 ? copy.bufferImageHeight : extent.height;
    const u64 width_in_blocks = CeilDiv(extent.width, block[0]);
    const u64 height_in_blocks = CeilDiv(extent.height, block[1]);
    const u64 row_pitch = CeilDiv(row_length, block[0]);
    const u64 slice_pitch = CeilDiv(height, block[1]);
    // Full pitches are counted up to the last row, and that row adds only its own width. With
    // 16-byte 4x4 blocks, an extent of 10x6, a row length of 16 and one slice, this is 3 + 4 * 1 =
    // 7 blocks or 112 bytes, not the 128 of two full rows. Counting the unused tail would report
    // conflicts with neighbouring data.
    return static_cast<u32>(block_size *
                            (width_in_blocks + row_pitch * (height_in_blocks - 1 + slice_pitch * (num_slices - 1))));
}

std::pair<u32, u32> SanitizeCopyLayers(const VideoCore::ImageInfo& src_info, const VideoCore::ImageInfo& dst_info,
                                       u32 depth) {
    u32 src_layers = src_info.resources.layers;
    u32 dst_layers = dst_info.resources.layers;
    const bool src_3d = VideoCore::ConvertImageType(src_info.type) == vk::ImageType::e3D;
    const bool dst_3d = VideoCore::ConvertImageType(dst_info.type) == vk::ImageType::e3D;
    if (src_3d && src_layers > 1) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 3D source layers {} to 1.", src_layers);
        src_layers = 1;
    }
    if (dst_3d && dst_layers > 1) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 3D destination layers {} to 1.", dst_layers);
        dst_layers = 1;
    }
    // Both are volumes, already reduced to one layer each, or neither is; the smaller count keeps
    // the copy inside both images.
    if (src_3d == dst_3d) {
        if (src_layers != dst_layers) {
            LOG_WARNING(Render_Vulkan, "Coercing copy source layers {} and destination layers {} to minimum.",
                        src_layers, dst_layers);
        }
        const u32 layers = std::min(src_layers, dst_layers);
        return {layers, layers};
    }
    // A volume's slices stand for the array's layers, so `depth` decides the count and a differing
    // layer count only causes the warning. Six array layers copied into a volume of depth 4 give
    // {4, 1}; the opposite direction gives {1, 4}.
    if (dst_3d) {
        if (src_layers != depth) {
            LOG_WARNING(Render_Vulkan, "Coercing copy 2D source layers {} to 3D destination depth {}", src_layers,
                        depth);
        }
        return {depth, 1};
    }
    if (dst_layers != depth) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 2D destination layers {} to 3D source depth {}", dst_layers, depth);
    }
    return {1, depth};
}

// Laid out from offset 0. The mip steps are absolute buffer offsets, so the total equals the one
// CopyImageWithBuffer computes when its starting offset is a multiple of 16.
u64 CopyImageWithBufferSize(const VideoCore::Image& src, const VideoCore::Image& dst) {
    MipRegions regions;
    return LayOutMips(src, dst, 0, regions);
}

bool Runtime::TransitForCopy(Image& src, Image& dst, vk::PipelineStageFlags2 stage) {
    // Both results are stored before they are combined: calling Transit inside the `||` would skip
    // the destination's barrier whenever the source had queued one. Nothing is flushed here, so
    // the caller must flush on true before it records the copy.
    const bool src_queued = Transit(src, Layout::eTransferSrcOptimal, stage, Access::eTransferRead);
    const bool dst_queued = Transit(dst, Layout::eTransferDstOptimal, stage, Access::eTransferWrite);
    return src_queued || dst_queued;
}

// The layouts are fixed to the two TransitForCopy asks for, so both images must have been brought
// there, and the barriers flushed, before this is called.
void Runtime::RecordImageCopy(vk::Image src, vk::Image dst, const vk::ImageCopy& region) {
    scheduler.Record([src, dst, region](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImage(src, Layout::eTransferSrcOptimal, dst, Layout::eTransferDstOptimal, region);
    });
}

void Runtime::UploadImage(Image& dst, const VideoCore::Buffer& src,
                          std::span<const vk::BufferImageCopy> upload_copies) {
    // Comes first because the transition, the host format and the image handle below all depend on
    // which backing is current. The old content is not carried over.
    SetBackingSamples(dst, dst.info.num_samples, false);
    scheduler.EndRendering();
    const TransferMark mark{*this, "image upload", dst};
    // A queued layout change alone forces the flush, since the copy must not run before its
    // barrier is recorded.
    bool flush = Transit(dst, Layout::eTransferDstOptimal, CopyStage, Access::eTransferWrite);
    const vk::Format format = HostFormat(dst);
    // Only the bytes each region reads: uploads from one staging ring into different images
    // need no barrier between them.
    for (const vk::BufferImageCopy& copy : upload_copies) {
        // The copy only reads the buffer, so pending reads are no hazard and are not asked about.
        // Once a flush is certain the remaining tests are skipped.
        flush = flush || IsBufferAccessed(src, copy.bufferOffset, BufferImageCopySize(copy, format), false);
    }
    if (flush) {
        FlushBarriers();
    }
    RecordRegions(scheduler, upload_copies,
                  [buffer = src.Handle(), image = dst.GetImage()](vk::CommandBuffer cmdbuf, auto regions) {
                      cmdbuf.copyBufferToImage(buffer, image, Layout::eTransferDstOptimal,
                                               static_cast<u32>(regions.size()), regions.data());
                  });
    // Declared after the possible flush, because a flush starts a new batch: an access declared
    // earlier would belong to the old one, and later work would not see the conflict with this
    // copy.
    for (const vk::BufferImageCopy& copy : upload_copies) {
        AccessBuffer(src, copy.bufferOffset, BufferImageCopySize(copy, format), CopyStage, Access::eTransferRead);
    }
    dst.flags &= ~ImageFlagBits::Dirty;
}

void Runtime::DownloadImage(Image& src, const VideoCore::Buffer& dst,
                            std::span<const vk::BufferImageCopy> download_copies) {
    // Unlike an upload this reads the image, so the content has to follow into the backing the
    // copy reads from.
    SetBackingSamples(src, src.info.num_samples, true);
    scheduler.EndRendering();
    const TransferMark mark{*this, "image download", src};
    bool flush = Transit(src, Layout::eTransferSrcOptimal, CopyStage, Access::eTransferRead);
    const vk::Format format = HostFormat(src);
    for (const vk::BufferImageCopy& copy : download_copies) {
        // The copy writes the buffer, so pending reads conflict as well as pending writes; hence
        // the last argument.
        flush = flush || IsBufferAccessed(dst, copy.bufferOffset, BufferImageCopySize(copy, format), true);
    }
    if (flush) {
        FlushBarriers();
    }
    RecordRegions(scheduler, download_copies,
                  [buffer = dst.Handle(), image = src.GetImage()](vk::CommandBuffer cmdbuf, auto regions) {
                      cmdbuf.copyImageToBuffer(image, Layout::eTransferSrcOptimal, buffer,
                                               static_cast<u32>(regions.size()), regions.data());
                  });
    for (const vk::BufferImageCopy& copy : download_copies) {
        AccessBuffer(dst, copy.bufferOffset, BufferImageCopySize(copy, format), CopyStage, Access::eTransferWrite);
    }
}

void Runtime::CopyImage(Image& src, Image& dst) {
    // The level is tested first so that the format names are not built when the message would be
    // dropped.
    if (src.info.pixel_format != dst.info.pixel_format && Common::Log::ShouldLog(Common::Log::Level::debug)) {
        LOG_DEBUG(Render_Vulkan, "Copy between different formats: src={}, dst={}. Result may be undefined.",
                  vk::to_string(src.info.pixel_format), vk::to_string(dst.info.pixel_format));
    }
    const u32 base_width = src.info.size.width;
    const u32 base_height = src.info.size.height;
    // When an array is copied into a volume, the number of slices is known from the destination;
    // in the other cases the source's depth applies.
    const u32 base_depth =
        dst.info.type == AmdGpu::ImageType::Color3D ? dst.info.size.depth : src.info.size.depth;
    SetBackingSamples(dst, dst.info.num_samples, false);
    SetBackingSamples(src, src.info.num_samples, true);

    const vk::ImageAspectFlags src_aspect = WithoutStencil(src.aspect_mask);
    const vk::ImageAspectFlags dst_aspect = WithoutStencil(dst.aspect_mask);
    const bool src_3d = VideoCore::ConvertImageType(src.info.type) == vk::ImageType::e3D;
    const bool dst_3d = VideoCore::ConvertImageType(dst.info.type) == vk::ImageType::e3D;
    const u32 levels = std::min(src.info.resources.levels, dst.info.resources.levels);
    ImageCopies regions;
    for (u32 mip = 0; mip < levels; ++mip) {
        const u32 mip_w = std::max(base_width >> mip, 1u);
        const u32 mip_h = std::max(base_height >> mip, 1u);
        const u32 mip_d = std::max(base_depth >> mip, 1u);
        // Asked again for each mip because a volume's depth halves while an array's layer count
        // stays: a volume of depth 8 pairs with 8 layers at mip 0 and with 4 at mip 1. A mismatch
        // may therefore be logged once per mip.
        const auto [first, second] = SanitizeCopyLayers(src.info, dst.info, mip_d);
        // Layer counts of source and destination, and the extent's depth.
        u32 src_layers = 1, dst_layers = 1, depth = mip_d;
        // Between arrays the layers carry the slices and the extent's depth is 1. Between an array
        // and a volume, the array side's layer count and the extent's depth must be the same
        // number, while the volume side names one layer. Two volumes keep one layer each and the
        // mip's depth.
        if (!src_3d && !dst_3d) {
            src_layers = dst_layers = std::min(first, second);
            depth = 1;
        } else if (src_3d && !dst_3d) {
            dst_layers = depth = second;
        } else if (!src_3d && dst_3d) {
            src_layers = depth = first;
        }
        regions.push_back(vk::ImageCopy{
            .srcSubresource = {src_aspect, mip, 0, src_layers},
            .srcOffset = {0, 0, 0},
            .dstSubresource = {dst_aspect, mip, 0, dst_layers},
            .dstOffset = {0, 0, 0},
            .extent = {mip_w, mip_h, depth},
        });
    }

    scheduler.EndRendering();
    if (TransitForCopy(src, dst)) {
        FlushBarriers();
    }
    // Up to 8 mips travel inside the command; more go to the heap and leave with it.
    scheduler.Record([src_image = src.GetImage(), dst_image = dst.GetImage(),
                      regions = std::move(regions)](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImage(src_image, Layout::eTransferSrcOptimal, dst_image, Layout::eTransferDstOptimal,
                         regions.size(), regions.data());
    });
    CopyFlags(src, dst);
}

bool Runtime::CopyImageWithBuffer(Image& src, Image& dst, const VideoCore::Buffer& buffer, u64 offset) {
    SetBackingSamples(dst, dst.info.num_samples, false);
    SetBackingSamples(src, src.info.num_samples, true);
    MipRegions download;
    // The real offset is used here, so the regions can serve the commands directly and `total`
    // covers exactly the bytes to test and to declare.
    const u64 total = LayOutMips(src, dst, offset, download);
    // Subtracting after the offset has been checked avoids both an underflow and the overflow that
    // `offset + total` could have. In a buffer of 1000 bytes, 132 bytes at offset 900 are refused,
    // as only 100 remain.
    if (offset > buffer.SizeBytes() || total > buffer.SizeBytes() - offset) {
        LOG_ERROR(Render_Vulkan, "Image copy through a buffer refused: {} bytes at {} do not fit in {} bytes ({} to {})",
                  total, offset, buffer.SizeBytes(), vk::to_string(src.info.pixel_format),
                  vk::to_string(dst.info.pixel_format));
        return false;
    }
    scheduler.EndRendering();
    // Runs before the buffer test and outside its `||`, so the image barriers are queued whatever
    // the buffer's state is.
    bool flush = TransitForCopy(src, dst);
    // The command writes the bytes and reads them back.
    flush = flush || IsBufferAccessed(buffer, offset, total, true);
    if (flush) {
        FlushBarriers();
    }
    // Offsets and extents stay identical, so each mip is read back from where it was written; only
    // the aspect changes, which is what lets depth texels arrive as colour or the reverse.
    MipRegions upload = download;
    const vk::ImageAspectFlags dst_aspect = WithoutStencil(dst.aspect_mask);
    for (vk::BufferImageCopy& region : upload) {
        region.imageSubresource.aspectMask = dst_aspect;
    }
    // Asks for the room of both lists before either is copied, with 16 bytes to spare beyond the
    // regions themselves.
    scheduler.ReserveRecordData(2 * download.size() * sizeof(vk::BufferImageCopy) + 16);
    const auto down = scheduler.RecordData(std::span<const vk::BufferImageCopy>{download.data(), download.size()});
    const auto up = scheduler.RecordData(std::span<const vk::BufferImageCopy>{upload.data(), upload.size()});
    scheduler.Record([src_image = src.GetImage(), dst_image = dst.GetImage(), handle = buffer.Handle(), down,
                      up](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImageToBuffer(src_image, Layout::eTransferSrcOptimal, handle, static_cast<u32>(down.size()),
                                 down.data());
        // The batch tracking works between commands recorded through the runtime and cannot
        // separate two halves of one command. Without this barrier the second copy could read the
        // bytes before the first has written them.
        const vk::MemoryBarrier2 between{
            .srcStageMask = Stage::eCopy,
            .srcAccessMask = Access::eTransferWrite,
            .dstStageMask = Stage::eCopy,
            .dstAccessMask = Access::eTransferRead,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &between});
        cmdbuf.copyBufferToImage(handle, dst_image, Layout::eTransferDstOptimal, static_cast<u32>(up.size()),
                                 up.data());
    });
    // Declared as written and read, so later work that only reads this range still finds a pending
    // write and flushes.
    AccessBuffer(buffer, offset, total, CopyStage, Access::eTransferWrite | Access::eTransferRead);
    CopyFlags(src, dst);
    return true;
}

void Runtime::CopyMip(Image& src, Image& dst, u32 mip, u32 slice) {
    // Block-compressed sizes are compared in blocks of four texels, so that an uncompressed source
    // can supply compressed data. Mip 1 of a compressed image 256 texels wide is 128 texels or 32
    // blocks, which matches an uncompressed source 32 texels wide.
    const auto blocks = [](const Image& image, u32 size) { return image.info.props.is_block ? size >> 2 : size; };
    const u32 mip_w = blocks(dst, std::max(dst.info.size.width >> mip, 1u));
    const u32 mip_h = blocks(dst, std::max(dst.info.size.height >> mip, 1u));
    ASSERT(mip_w == blocks(src, src.info.size.width));
    ASSERT(mip_h == blocks(src, src.info.size.height));
    ASSERT(std::max<u32>(dst.info.mips_layout[mip].pitch, 1) == src.info.pitch);
    const auto [first, second] = SanitizeCopyLayers(src.info, dst.info, src.info.size.depth);
    // The destination's content is carried over here, unlike in CopyImage, because only one mip
    // and some layers are replaced and the rest must survive.
    SetBackingSamples(dst, dst.info.num_samples, true);
    SetBackingSamples(src, src.info.num_samples, true);
    scheduler.EndRendering();
    if (TransitForCopy(src, dst)) {
        FlushBarriers();
    }
    // The source is read from its mip 0 and layer 0 on, and the extent is in source texels, as
    // Vulkan expects for copies between compressed and uncompressed formats.
    RecordImageCopy(src.GetImage(), dst.GetImage(),
                    {
                        .srcSubresource = {src.aspect_mask, 0, 0, first},
                        .srcOffset = {0, 0, 0},
                        .dstSubresource = {src.aspect_mask, mip, slice, second},
                        .dstOffset = {0, 0, 0},
                        .extent = {src.info.size.width, src.info.size.height, src.info.size.depth},
                    });
    CopyFlags(src, dst);
}

void Runtime::SetBackingSamples(Image& image, u32 num_samples, bool copy_backing) {
    // Called even when nothing will change, because the test below already reads image state that
    // the texture-binding thread may be changing.
    BeforeImageAccess();
    if (image.backing == nullptr || image.backing->num_samples == num_samples) {
        return;
    }
    // Reached only when another backing is wanted, so depth images pass through this method as
    // long as their current backing already has the requested count.
    ASSERT_MSG(!image.info.props.is_depth, "Swapping samples is only valid for color images");
    Image::BackingImage* target = nullptr;
    for (Image::BackingImage& entry : image.backing_images) {
        if (entry.num_samples == num_samples) {
            target = &entry;
            break;
        }
    }
    if (target == nullptr) {
        const VideoCore::ImageInfo& info = image.info;
        // Measured before the new backing is appended; the difference from the size measured
        // afterwards is what the memory counter grows by.
        const u64 previous_size = AlignUp(image.SizeBytes(), 1024);
        // Everything but the sample count is taken from the current backing, so the new one has
        // the same format, extent and usage.
        vk::ImageCreateInfo image_ci = image.backing->image.image_ci;
        image_ci.samples = LiverpoolToVK::NumSamples(num_samples, image.supported_samples);
        // The image's `backing` pointer is still used after this call, as the source of the draw,
        // so the container must keep its existing elements in place when it grows.
        target = &image.backing_images.emplace_back();
        // The requested count is stored even if fewer samples are created, since the search above
        // compares requests. Where 8 is asked for and 4 is the largest available, the next request
        // for 8 finds this entry instead of creating another.
        target->num_samples = num_samples;
        target->image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        target->image.Create(image_ci);
        if (image.memory_usage_counter != nullptr) {
            *image.memory_usage_counter += AlignUp(image.SizeBytes(), 1024) - previous_size;
        }
        SetObjectName(instance.GetDevice(), target->image.image, "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)",
                      info.size.width, info.size.height, info.size.depth, AmdGpu::NameOf(info.tile_mode),
                      vk::to_string(info.pixel_format), info.guest_address, info.guest_size, info.resources.layers,
                      info.resources.levels, num_samples);
    }
    // Neither a draw nor a barrier is needed, so this path also serves images with several mips or
    // layers. It suits callers that overwrite what they will use, such as UploadImage and
    // ResolveImage.
    if (!copy_backing) {
        image.backing = target;
        return;
    }

    scheduler.EndRendering();
    ASSERT_MSG(image.info.resources.levels == 1 && image.info.resources.layers == 1,
               "Carrying content to another backing needs one mip and one layer, not {} and {}",
               image.info.resources.levels, image.info.resources.layers);
    // Acts on the current backing, the source of the draw, so it has to happen before the switch
    // at the end. The target's barrier is queued by hand because it is not current yet.
    Transit(image, Layout::eShaderReadOnlyOptimal, Stage::eFragmentShader, Access::eShaderRead);
    // The target's old content is discarded.
    image_barriers.push_back(vk::ImageMemoryBarrier2{
        .srcStageMask = Stage::eAllCommands,
        .srcAccessMask = Access::eMemoryRead | Access::eMemoryWrite,
        .dstStageMask = Stage::eColorAttachmentOutput,
        .dstAccessMask = Access::eColorAttachmentRead | Access::eColorAttachmentWrite,
        .oldLayout = Layout::eUndefined,
        .newLayout = Layout::eColorAttachmentOptimal,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = target->image.image,
        .subresourceRange = {image.aspect_mask, 0, 1, 0, image.info.resources.layers},
    });
    // Unconditional, since the target's barrier is queued in every case; both transitions go out
    // together before the draw.
    FlushBarriers();
    const Image::BackingImage& source = *image.backing;
    // The draw is made for the samples the target really has, which may be fewer than asked.
    blit_helper->CopyBetweenMsImages(image.info.size.width, image.info.size.height,
                                     static_cast<u32>(target->image.image_ci.samples), target->image.image_ci.format,
                                     CreatedSamples(image) >= 2, source.image.image, target->image.image);
    // The hand-made barrier bypassed the tracking, so the state it leads to is entered here; the
    // next Transit starts from it. Per-subresource states left from an earlier use would
    // contradict it and are dropped.
    target->state = {Stage::eColorAttachmentOutput, Access::eColorAttachmentRead | Access::eColorAttachmentWrite,
                     Layout::eColorAttachmentOptimal};
    target->subresource_states.clear();
    image.backing = target;
}

void Runtime::CopyColorAndDepth(Image& src, Image& dst) {
    const u32 src_samples = src.backing->num_samples;
    const u32 dst_samples = dst.backing->num_samples;
    const bool src_depth = src.info.props.is_depth;
    const bool dst_depth = dst.info.props.is_depth;
    if (src_samples == 1 && dst_samples == 1) {
        const bool maintenance_8 = VideoCore::GetDeviceCaps(instance).maintenance_8;
        // A direct copy between colour and depth needs the maintenance 8 extension. Differing
        // aspects go through the buffer even with it, as there each half of the copy names its own
        // image's aspect.
        if ((!maintenance_8 && src_depth != dst_depth) || src.aspect_mask != dst.aspect_mask) {
            // Staging memory for exactly the mips the copy lays out.
            const StagingBufferRef staging =
                staging_pool.Request(CopyImageWithBufferSize(src, dst), VideoCore::MemoryType::DeviceLocal);
            CopyImageWithBuffer(src, dst, *staging.buffer, staging.offset);
        } else {
            CopyImage(src, dst);
        }
        return;
    }
    // An image copy needs equal sample counts on both sides, so the texels are drawn into the
    // depth attachment instead.
    if (src_samples == 1 && dst_samples > 1 && dst_depth) {
        const bool src_queued = Transit(src, Layout::eShaderReadOnlyOptimal, Stage::eFragmentShader, Access::eShaderRead);
        // Depth may be written in the early or the late fragment tests, so the barrier has to
        // cover both stages.
        const bool dst_queued = Transit(dst, Layout::eDepthStencilAttachmentOptimal,
                                        Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                                        Access::eDepthStencilAttachmentWrite);
        if (src_queued || dst_queued) {
            FlushBarriers();
        }
        blit_helper->ReinterpretColorAsMsDepth(dst.info.size.width, dst.info.size.height, CreatedSamples(dst),
                                               HostFormat(src), HostFormat(dst), src.GetImage(), dst.GetImage());
        return;
    }
    // The reverse case: the multisampled depth is sampled by a fragment shader that writes the
    // colour attachment.
    if (src_samples > 1 && src_depth && dst_samples == 1 && !dst_depth) {
        const bool src_queued = Transit(src, Layout::eShaderReadOnlyOptimal, Stage::eFragmentShader, Access::eShaderRead);
        const bool dst_queued = Transit(dst, Layout::eColorAttachmentOptimal, Stage::eColorAttachmentOutput,
                                        Access::eColorAttachmentWrite);
        if (src_queued || dst_queued) {
            FlushBarriers();
        }
        blit_helper->ReinterpretMsDepthAsColor(dst.info.size.width, dst.info.size.height, CreatedSamples(src),
                                               HostFormat(src), HostFormat(dst), src.GetImage(), dst.GetImage());
        // Set directly rather than through CopyFlags: the result comes from a draw and counts as
        // newer than guest memory whatever the source's flags say.
        dst.flags &= ~ImageFlagBits::Dirty;
        dst.flags |= ImageFlagBits::GpuModified;
        return;
    }
    // `fetch_add` returns the count before the addition, so the values 0 to 7 are logged and later
    // ones are silent.
    if (unsupported_copies.fetch_add(1, std::memory_order_relaxed) < MaxUnsupportedCopyWarnings) {
        LOG_WARNING(Render_Vulkan, "Unimplemented depth overlap copy: {} depth={} samples={} -> {} depth={} samples={}",
                    vk::to_string(src.info.pixel_format), src_depth, src_samples, vk::to_string(dst.info.pixel_format),
                    dst_depth, dst_samples);
    }
}

void Runtime::CopyDepthStencil(Image& src, Image& dst, const VideoCore::SubresourceRange& sub_range) {
    scheduler.EndRendering();
    if (TransitForCopy(src, dst)) {
        FlushBarriers();
    }
    // Only aspects both images have can be copied: depth with stencil into depth alone copies the
    // depth. Unlike in CopyImage, stencil is kept when both have it.
    const vk::ImageAspectFlags aspect = dst.aspect_mask & src.aspect_mask;
    RecordImageCopy(src.GetImage(), dst.GetImage(),
                    {
                        .srcSubresource = {aspect, 0, sub_range.base.layer, sub_range.extent.layers},
                        .srcOffset = {0, 0, 0},
                        .dstSubresource = {aspect, 0, sub_range.base.layer, sub_range.extent.layers},
                        .dstOffset = {0, 0, 0},
                        .extent = {dst.info.size.width, dst.info.size.height, 1},
                    });
    dst.flags &= ~ImageFlagBits::Dirty;
    dst.flags |= ImageFlagBits::GpuModified;
}

void Runtime::ResolveImage(Image& src, Image& dst, const VideoCore::SubresourceRange& src_range,
                           const VideoCore::SubresourceRange& dst_range) {
    // The destination may be on a multisampled backing, which a resolve cannot write; its content
    // is left behind because the result replaces it.
    SetBackingSamples(dst, 1, false);
    scheduler.EndRendering();
    // Decided by the samples really created: a source that asked for more but was given one sample
    // cannot be resolved, as Vulkan requires a multisampled source, and is copied instead.
    const bool is_copy = CreatedSamples(src) == 1;
    // The barrier must name the stage of the command that follows, and a resolve does not run in
    // the copy stage.
    if (TransitForCopy(src, dst, is_copy ? CopyStage : Stage::eResolve)) {
        FlushBarriers();
    }
    const auto [first, second] = SanitizeCopyLayers(src.info, dst.info, 1);
    const vk::ImageSubresourceLayers src_layers{vk::ImageAspectFlagBits::eColor, 0, src_range.base.layer, first};
    const vk::ImageSubresourceLayers dst_layers{vk::ImageAspectFlagBits::eColor, 0, dst_range.base.layer, second};
    const vk::Extent3D extent{src.info.size.width, src.info.size.height, 1};
    if (is_copy) {
        RecordImageCopy(src.GetImage(), dst.GetImage(), {src_layers, {}, dst_layers, {}, extent});
    } else {
        const vk::ImageResolve region{src_layers, {}, dst_layers, {}, extent};
        scheduler.Record([src_image = src.GetImage(), dst_image = dst.GetImage(), region](vk::CommandBuffer cmdbuf) {
            cmdbuf.resolveImage(src_image, Layout::eTransferSrcOptimal, dst_image, Layout::eTransferDstOptimal, region);
        });
    }
    dst.flags &= ~ImageFlagBits::Dirty;
    dst.flags |= ImageFlagBits::GpuModified;
}

void Runtime::ClearImage(Image& dst, const VideoCore::SubresourceRange& range, const vk::ClearValue& clear_value) {
    scheduler.EndRendering();
    // Only the given mips and layers change layout; the rest of the image keeps its own.
    if (Transit(dst, Layout::eTransferDstOptimal, ClearStage, Access::eTransferWrite, range)) {
        FlushBarriers();
    }
    const vk::ImageSubresourceRange subresources{vk::ImageAspectFlagBits::eColor, range.base.level,
                                                 range.extent.levels, range.base.layer, range.extent.layers};
    // The colour is captured by value, so the caller's clear value need not outlive the call
    // although the command replays later.
    scheduler.Record([image = dst.GetImage(), color = clear_value.color, subresources](vk::CommandBuffer cmdbuf) {
        cmdbuf.clearColorImage(image, Layout::eTransferDstOptimal, color, subresources);
    });
    dst.flags &= ~ImageFlagBits::Dirty;
    dst.flags |= ImageFlagBits::GpuModified;
}

} // namespace Vulkan
