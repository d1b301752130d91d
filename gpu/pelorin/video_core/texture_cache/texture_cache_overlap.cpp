// Overlap resolution: what a request does with a cached image whose guest range it overlaps
// without matching it, decided by where the two begin.
#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

using AmdGpu::ImageType;

// Indexed by the numeric value of BindingType in OverlapReport, so the order here has to follow
// the enumerators. A value past the end is printed as "Unknown" there.
constexpr std::array<std::string_view, 5> BindingNames{"Texture", "Storage", "RenderTarget", "DepthTarget",
                                                       "VideoOut"};

// Pairs compare by levels first and by layers only on a tie, so {1, 6} counts as less than {2, 1}.
// Every "smaller" or "larger" resource test below uses this order.
std::pair<u32, u32> Resources(const ImageInfo& info) {
    return {info.resources.levels, info.resources.layers};
}

// Lets block-coded and plain surfaces be compared in one unit: 256 texels of a 4x4 block format
// give 64, the same as a plain surface 64 texels wide.
u32 InBlocks(const ImageInfo& info, u32 value) {
    return info.props.is_block ? value / 4 : value;
}

// Runtime::CopyMip's preconditions: `src` is exactly level `mip` of `dst` from layer `slice`, in
// the same texel units.
bool CopyMipFits(const ImageInfo& src, const ImageInfo& dst, s32 mip, s32 slice) {
    // Negative values mean that no level or slice was found. They have to be rejected before the
    // cast to unsigned below, and the level bound has to hold before mips_layout is indexed.
    if (mip < 0 || slice < 0 || static_cast<u32>(mip) >= dst.resources.levels ||
        src.props.is_block != dst.props.is_block || src.num_samples != dst.num_samples) {
        return false;
    }
    const u32 m = static_cast<u32>(mip);
    // A cached image may hold several layers, and the run that starts at `slice` must end inside
    // `dst`. With 2 layers in `src` and 6 in `dst`, slice 4 fits and slice 5 does not. When either
    // side is a volume, slice 0 is the one accepted start.
    const u32 layers = std::min(src.resources.layers, dst.resources.layers);
    const bool volume = src.type == ImageType::Color3D || dst.type == ImageType::Color3D;
    // The level's extent is halved per mip and kept at 1 or more: for a 1024 wide `dst`, mip 2
    // requires a `src` 256 wide. The pitch must match too, so equal extents with different row
    // padding are refused.
    return InBlocks(dst, std::max(dst.size.width >> m, 1u)) == InBlocks(src, src.size.width) &&
           InBlocks(dst, std::max(dst.size.height >> m, 1u)) == InBlocks(src, src.size.height) &&
           std::max<u32>(dst.mips_layout[m].pitch, 1) == src.pitch &&
           (volume ? slice == 0 : static_cast<u32>(slice) + layers <= dst.resources.layers);
}

// Identifies a surface for the log-once sets. The shift leaves the low 8 bits to the tile mode:
// address 0x1000 with mode 0xD gives 0x10000D. Surfaces that differ in format or extent alone
// share a key and are logged once between them.
u64 SurfaceKey(const ImageInfo& info) {
    return (info.guest_address << 8) | static_cast<u32>(info.tile_mode);
}

// Returns 0 for a zero denominator, so a surface with an empty dimension prints 0.00 in the report
// instead of an infinity or NaN.
double Ratio(double numerator, double denominator) {
    return denominator != 0.0 ? numerator / denominator : 0.0;
}

// Prints the summed level sizes as "Size" and the stored guest_size as "Guest size", so a
// disagreement between the two shows up in the log. The sum reads at most 16 levels.
void AppendSurface(std::string& out, const ImageInfo& info) {
    u64 layout_bytes = 0;
    for (u32 m = 0; m < std::min<u32>(info.resources.levels, 16); ++m) {
        layout_bytes += info.mips_layout[m].size;
    }
    fmt::format_to(std::back_inserter(out),
                   "  Address:        {:#x}\n"
                   "  Size:           {:#x} bytes\n"
                   "  Format:         {}\n"
                   "  Type:           {}\n"
                   "  Width:          {}\n"
                   "  Height:         {}\n"
                   "  Depth:          {}\n"
                   "  Pitch:          {}\n"
                   "  Mip levels:     {}\n"
                   "  Array layers:   {}\n"
                   "  Samples:        {}\n"
                   "  Tile mode:      {:#x}\n"
                   "  Block size:     {} bits\n"
                   "  Is block-comp:  {}\n"
                   "  Guest size:     {:#x}\n",
                   info.guest_address, layout_bytes, vk::to_string(info.pixel_format), NameOf(info.type),
                   info.size.width, info.size.height, info.size.depth, info.pitch, info.resources.levels,
                   info.resources.layers, info.num_samples, static_cast<u32>(info.tile_mode), info.num_bits,
                   info.props.is_block != 0, info.guest_size);
}

// Kept apart from AppendSurface so that OverlapReport can put the access tick and deletion state
// of the old image between the two parts.
void AppendSurfaceEnd(std::string& out, const ImageInfo& info) {
    fmt::format_to(std::back_inserter(out),
                   "  isPow2:         {}\n"
                   "  Alt tile:       {}\n",
                   info.props.is_pow2 != 0, info.alt_tile);
}

} // namespace

// An image counts as idle once SafeToDeleteTicks have passed since its last access. The first
// comparison guards the unsigned subtraction: with a last access at 100 and a current tick of 90,
// the difference would wrap to a huge number and pass as idle.
bool TextureCache::SafeToDelete(const Image& image) const {
    const u64 now = scheduler.CurrentTick();
    return now >= image.tick_accessed_last && now - image.tick_accessed_last >= SafeToDeleteTicks;
}

// Frees the image after trying to save what the GPU wrote to it: first by a copy into the merged
// image, then by write-back to guest memory, and failing both with a warning. Contents without
// valid GPU data are not saved. The id must not be used after this call.
void TextureCache::DropOverlapped(ImageId image_id, ImageId merged_id, s32 mip, s32 slice) {
    Image& image = slot_images[image_id];
    if (image.HasGpuValidData()) {
        // Callers that pass just the image id have no merged image and go on to the write-back.
        // CopyMipFits also makes the two casts sound, since it refuses a negative mip or slice.
        if (merged_id && CopyMipFits(image.info, slot_images[merged_id].info, mip, slice)) {
            runtime.CopyMip(image, slot_images[merged_id], static_cast<u32>(mip), static_cast<u32>(slice));
        } else if (image.CanBeDownloaded()) {
            // The surface that replaces it is uploaded from guest memory: the buffer cache must
            // read the written-back bytes too.
            DownloadImageMemory(image_id, DownloadMemoryFlags::Sync | DownloadMemoryFlags::DiscardBufferCache);
        } else if (lost_overlaps.insert(SurfaceKey(image.info)).second) {
            // The insert into lost_overlaps succeeds once per address and tile mode, so a surface
            // dropped again and again does not flood the log.
            LOG_WARNING(Render_Vulkan,
                        "GPU-written surface at {:#x} ({}x{}, {}, {} samples) dropped for an overlapping surface "
                        "without write-back",
                        image.info.guest_address, image.info.size.width, image.info.size.height,
                        vk::to_string(image.info.pixel_format), image.info.num_samples);
        }
    }
    FreeImage(image_id);
}

// Returns the image the request should go on with, plus the mip and slice at which it lies inside
// that image, or -1 for both when it is not a part of it. An empty id means nothing usable was
// found. The cached image may be freed on the way, so callers must continue with the returned id
// and not with `cache_image_id`.
TextureCache::OverlapResult TextureCache::ResolveOverlap(const ImageInfo& image_info, BindingType binding,
                                                         ImageId cache_image_id, ImageId merged_image_id) {
    Image& cache_image = slot_images[cache_image_id];
    const ImageInfo& cached = cache_image.info;
    // The answer for cases where this cached image contributes nothing further: whatever image was
    // passed in as merged, possibly none, is handed back unchanged.
    const OverlapResult merged{merged_image_id, -1, -1};

    if (image_info.guest_address > cached.guest_address) {
        // The request may be a level or slice of the cached image; otherwise the two only meet
        // by chance.
        const s32 mip = image_info.MipOf(cached);
        // SliceOf needs a valid level, so it is skipped when MipOf finds none, and -1 then stands
        // for both failures.
        const s32 slice = mip >= 0 ? image_info.SliceOf(cached, mip) : -1;
        if (slice >= 0) {
            return {cache_image_id, mip, slice};
        }
        // A chance overlap is dropped only when idle. One used recently stays cached beside the
        // request.
        if (SafeToDelete(cache_image)) {
            DropOverlapped(cache_image_id);
        }
        return {};
    }

    if (image_info.guest_address < cached.guest_address) {
        // The cached image may be a level or slice of the request: the larger image takes it in.
        const s32 mip = cached.MipOf(image_info);
        const s32 slice = mip >= 0 ? cached.SliceOf(image_info, mip) : -1;
        if (slice < 0) {
            return merged;
        }
        // A cached image in use as a target is flagged for rebinding before it is freed, and the
        // merged image takes over the target mark. This branch does not create the larger image:
        // when there is none yet, the contents go through the write-back path and the result is
        // empty.
        if (cache_image.binding.is_target) {
            cache_image.binding.needs_rebind = 1;
            if (merged_image_id) {
                Image& merged_image = slot_images[merged_image_id];
                TouchImage(merged_image);
                merged_image.binding.is_target = 1;
            }
            DropOverlapped(cache_image_id, merged_image_id, mip, slice);
            return merged;
        }
        ImageId merged_id = merged_image_id;
        if (!merged_id) {
            // Decides the order of saving and uploading. Contents that CopyMip cannot carry must
            // reach guest memory before RefreshImage reads it. Contents it can carry are copied
            // after the upload, further down, so that stale guest bytes do not overwrite them.
            const bool written_back = cache_image.HasGpuValidData() && !CopyMipFits(cached, image_info, mip, slice);
            if (written_back) {
                // Before the larger image uploads guest memory.
                DropOverlapped(cache_image_id);
            }
            merged_id = InsertImage(image_info);
            RegisterImage(merged_id);
            RefreshImage(slot_images[merged_id]);
            TrackImage(merged_id);
            // The cached image is already freed here, so falling through would drop the same id
            // twice.
            if (written_back) {
                return {merged_id, -1, -1};
            }
        }
        // Reached with a merged image that was passed in or has just been uploaded, so the GPU
        // contents land on top of its level `mip` from layer `slice`.
        DropOverlapped(cache_image_id, merged_id, mip, slice);
        return {merged_id, -1, -1};
    }

    // Equal addresses. Different layouts are different surfaces: an idle one is stale.
    if (InBlocks(image_info, image_info.pitch) != InBlocks(cached, cached.pitch) ||
        InBlocks(image_info, image_info.size.height) != InBlocks(cached, cached.size.height) ||
        image_info.num_samples * image_info.num_bits != cached.num_samples * cached.num_bits) {
        if (SafeToDelete(cache_image)) {
            DropOverlapped(cache_image_id);
        }
        return merged;
    }
    // An empty id means that neither side is depth, or that the combined surface could not be
    // described. The checks below then decide.
    if (const ImageId depth_id = ResolveDepthOverlap(image_info, binding, cache_image_id)) {
        return {depth_id, -1, -1};
    }
    // These pairs get a new image built from the request's description, with valid GPU contents
    // copied across by ExpandImage.
    if ((image_info.props.is_block && !cached.props.is_block) ||
        (image_info.guest_size == cached.guest_size &&
         (image_info.type == ImageType::Color3D || cached.type == ImageType::Color3D))) {
        return {ExpandImage(image_info, cache_image_id), -1, -1};
    }
    // Two single-level, single-layer surfaces that differ in the power-of-two flag.
    // ComputeImageSize rounds 100 elements up to 128 when the flag is set, so such twins can
    // differ in guest bytes while their visible extents are equal. They share an image if the
    // formats allow it.
    const bool pow2_twin = image_info.props.is_pow2 != cached.props.is_pow2 &&
                           image_info.tile_mode == cached.tile_mode && image_info.size.width == cached.size.width &&
                           image_info.size.height == cached.size.height &&
                           image_info.size.depth == cached.size.depth && image_info.pitch == cached.pitch &&
                           Resources(image_info) == std::pair{1u, 1u} && Resources(cached) == std::pair{1u, 1u};
    // At least one dimension is larger and none is smaller. Pitch and height already agree in
    // blocks, so a typical case is a width going from 1000 to 1024 at pitch 1024. The guest size
    // may then be equal, which is why the next test exempts growth before it compares sizes.
    const bool grows = image_info.type == cached.type && Resources(image_info) == Resources(cached) &&
                       image_info.guest_size >= cached.guest_size && image_info.tile_mode == cached.tile_mode &&
                       image_info.size.width >= cached.size.width && image_info.size.height >= cached.size.height &&
                       image_info.size.depth >= cached.size.depth &&
                       (image_info.size.width > cached.size.width || image_info.size.height > cached.size.height ||
                        image_info.size.depth > cached.size.depth);
    if (image_info.pixel_format != cached.pixel_format || (!grows && image_info.guest_size <= cached.guest_size) ||
        pow2_twin) {
        // The merged image is preferred to the cached one, and the format test is made against
        // whichever was picked. An incompatible format yields an empty result and leaves the
        // cached image in place.
        const ImageId reuse = merged_image_id ? merged_image_id : cache_image_id;
        if (IsVulkanFormatCompatible(slot_images[reuse].info.pixel_format, image_info.pixel_format)) {
            return {reuse, -1, -1};
        }
        return {};
    }
    // From here on the formats are equal and the request either grew or takes more guest memory.
    // More levels or layers, or a larger extent, call for a bigger image that inherits the old
    // contents.
    if (image_info.type == cached.type && (grows || Resources(image_info) > Resources(cached))) {
        return {ExpandImage(image_info, cache_image_id), -1, -1};
    }
    if (image_info.tile_mode == cached.tile_mode) {
        // Larger in guest memory for no visible reason: both stay, the request gets its own image.
        if (unresolved_overlaps.insert(SurfaceKey(image_info)).second) {
            LOG_ERROR(Render_Vulkan, "{}",
                      OverlapReport(cached, cache_image.tick_accessed_last, image_info, merged_image_id, binding,
                                    scheduler.CurrentTick()));
        }
        return {};
    }
    if (SafeToDelete(cache_image)) {
        DropOverlapped(cache_image_id);
    }
    return merged;
}

// Settles overlaps at the same address where at least one side is depth. It either keeps the
// cached image, or replaces it with one that fits the request and copies the contents between
// colour and depth. After a replacement the cached id is freed.
ImageId TextureCache::ResolveDepthOverlap(const ImageInfo& requested_info, BindingType binding,
                                          ImageId cache_image_id) {
    Image& cache_image = slot_images[cache_image_id];
    const ImageInfo& cached = cache_image.info;
    const bool request_depth = requested_info.props.is_depth;
    const bool cache_depth = cached.props.is_depth;
    if (!request_depth && !cache_depth) {
        return {};
    }
    const bool smaller = Resources(cached) < Resources(requested_info);
    bool keep = false;
    // A cached image with too few levels or layers is not kept for any binding. A texture request
    // for colour may read a cached depth image, but a depth request does not accept a cached
    // colour one. Storage and colour targets need a colour image, and a depth target needs depth
    // with the same stencil state and bit count.
    switch (binding) {
    case BindingType::Texture:
        keep = !smaller && !(request_depth && !cache_depth);
        break;
    case BindingType::Storage:
        keep = !cache_depth && !smaller;
        break;
    case BindingType::RenderTarget:
        ASSERT_MSG(!request_depth, "A depth surface requested as a colour target");
        keep = !cache_depth && !smaller;
        break;
    case BindingType::DepthTarget:
        keep = cache_depth && !smaller && cached.props.has_stencil == requested_info.props.has_stencil &&
               cached.num_bits == requested_info.num_bits;
        break;
    case BindingType::VideoOut:
        keep = !smaller;
        break;
    }
    if (keep) {
        return cache_image_id;
    }

    ImageInfo info = requested_info;
    // The replacement must not lose levels or layers the cached image had: a 1x1 request over a
    // cached 1x6 image creates a 1x6 one. The new size may no longer be describable, and this is
    // checked before anything is inserted or freed.
    if (Resources(info) < Resources(cached)) {
        info.resources = cached.resources;
        // A target's guest size comes from its registers: it is recomputed only when the levels
        // or layers change.
        info.UpdateSize();
        if (!info.IsDescribable()) {
            return {};
        }
    }
    const ImageId new_id = InsertImage(info);
    RegisterImage(new_id);
    Image& new_image = slot_images[new_id];
    new_image.usage = cache_image.usage;
    // Levels or layers the cached image lacks cannot come from the copy, so they are loaded from
    // guest memory first. The copy then overwrites the part both images share, which is why it has
    // to come second.
    if (info.num_samples == 1 &&
        (info.resources.layers > cached.resources.layers || info.resources.levels > cached.resources.levels)) {
        RefreshImage(new_image);
    }
    new_image.flags &= ~ImageFlagBits::Dirty;
    new_image.info.meta_info.htile_clear_mask = 0;
    runtime.CopyColorAndDepth(cache_image, new_image);
    // Existing bindings still refer to the image about to be freed, so they are flagged before
    // FreeImage.
    if (cache_image.binding.is_bound || cache_image.binding.is_target) {
        cache_image.binding.needs_rebind = 1;
    }
    FreeImage(cache_image_id);
    return new_id;
}

// Replaces a cached image with a new one of the given description and returns the new id. The old
// id is freed, so callers must switch to the result.
ImageId TextureCache::ExpandImage(const ImageInfo& info, ImageId image_id) {
    const ImageId new_id = InsertImage(info);
    RegisterImage(new_id);
    Image& src = slot_images[image_id];
    Image& dst = slot_images[new_id];
    // Guest memory fills the whole new image first, then GPU-written contents of the old one are
    // copied over it. In the opposite order the upload would overwrite the newer data.
    RefreshImage(dst);
    const bool gpu_written = src.HasGpuValidData();
    if (gpu_written) {
        runtime.CopyImage(src, dst);
    }
    dst.usage = src.usage;
    if (src.binding.is_bound || src.binding.is_target) {
        src.binding.needs_rebind = 1;
    }
    TrackImage(new_id);
    dst.flags &= ~ImageFlagBits::Dirty;
    // The copied contents exist nowhere in guest memory yet, so the GPU-modified state has to pass
    // to the new image together with them.
    if (gpu_written) {
        dst.flags |= ImageFlagBits::GpuModified;
    }
    FreeImage(image_id);
    return new_id;
}

// Builds the text for the unresolved case in ResolveOverlap. It works from the values passed in
// and changes no cache state.
std::string TextureCache::OverlapReport(const ImageInfo& old_info, u64 old_tick_accessed, const ImageInfo& new_info,
                                        ImageId merged_image_id, BindingType binding, u64 current_tick) {
    // An access tick later than the current one gives age 0 instead of a wrapped unsigned value.
    const u64 age = current_tick >= old_tick_accessed ? current_tick - old_tick_accessed : 0;
    // Bytes of one level with one layer and one sample and no padding, widened to 64 bits before
    // multiplying: 1920x1080x1 at 32 bits gives 8294400. Further levels, layers, samples and
    // alignment all show up as a difference from this figure.
    const u64 expected = u64{new_info.size.width} * new_info.size.height * new_info.size.depth * new_info.num_bits / 8;
    // Signed, since a surface may be smaller than the estimate and the report prints the sign.
    const s64 old_diff = static_cast<s64>(old_info.guest_size) - static_cast<s64>(expected);
    const s64 new_diff = static_cast<s64>(new_info.guest_size) - static_cast<s64>(expected);
    const auto resources = [](const ImageInfo& info) {
        return fmt::format("{}x{}", info.resources.levels, info.resources.layers);
    };
    const auto binding_index = static_cast<u32>(binding);
    std::string out = "Unresolvable image overlap with equal memory address:\n=== OLD IMAGE (cached) ===\n";
    AppendSurface(out, old_info);
    fmt::format_to(std::back_inserter(out),
                   "  Last accessed:  tick {}\n"
                   "  Safe to delete: {}\n",
                   old_tick_accessed, age >= SafeToDeleteTicks);
    AppendSurfaceEnd(out, old_info);
    out += "=== NEW IMAGE (requested) ===\n";
    AppendSurface(out, new_info);
    AppendSurfaceEnd(out, new_info);
    const Extent2D old_dim = old_info.BlockDim();
    const Extent2D new_dim = new_info.BlockDim();
    // The arguments follow the placeholders by position, so a row added to the text needs its
    // argument at the same place in the list.
    fmt::format_to(
        std::back_inserter(out),
        "=== COMPARISON ===\n"
        "  Same format:           {}\n"
        "  Same type:             {}\n"
        "  Same tile mode:        {}\n"
        "  Same block size:       {}\n"
        "  Same BlockDim:         {}\n"
        "  Same pitch:            {}\n"
        "  Same pow2:             {}\n"
        "  Same alt tile:         {}\n"
        "  Old resources <= new:  {} (old: {}, new: {})\n"
        "  Old size <= new size:  {}\n"
        "  Expected size (calc):  {} bytes\n"
        "  Size ratio (new/expected): {:.2f}x\n"
        "  Size ratio (new/old):  {:.2f}x\n"
        "  Old vs expected diff:  {} bytes ({:+.2f}%)\n"
        "  New vs expected diff:  {} bytes ({:+.2f}%)\n"
        "  Merged image ID:       {}\n"
        "  Binding type:          {}\n"
        "  Current tick:          {}\n"
        "  Age (ticks since last access): {}",
        old_info.pixel_format == new_info.pixel_format, old_info.type == new_info.type,
        old_info.tile_mode == new_info.tile_mode, old_info.num_bits == new_info.num_bits,
        old_dim.width == new_dim.width && old_dim.height == new_dim.height, old_info.pitch == new_info.pitch,
        old_info.props.is_pow2 == new_info.props.is_pow2, old_info.alt_tile == new_info.alt_tile,
        Resources(old_info) <= Resources(new_info), resources(old_info), resources(new_info),
        old_info.guest_size <= new_info.guest_size, expected,
        Ratio(new_info.guest_size, static_cast<double>(expected)), Ratio(new_info.guest_size, old_info.guest_size),
        old_diff, Ratio(100.0 * static_cast<double>(old_diff), static_cast<double>(expected)), new_diff,
        Ratio(100.0 * static_cast<double>(new_diff), static_cast<double>(expected)),
        merged_image_id ? fmt::format("{}", merged_image_id.index) : std::string{"none"},
        binding_index < BindingNames.size() ? BindingNames[binding_index] : std::string_view{"Unknown"},
        current_tick, age);
    return out;
}

} // namespace VideoCore
