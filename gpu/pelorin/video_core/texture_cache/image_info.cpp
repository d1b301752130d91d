/*
 * Turns guest surface descriptors into ImageInfo values that hold a host format, an extent, the
 * tiling and the guest byte range with its mip layout. Texture and display descriptors fill in the
 * fields and then let UpdateSize work out the layout, while colour and depth targets compute one
 * size for the whole target and write a single mip entry themselves. Input that cannot be laid out
 * clears describable, so that flag has to be checked before the sizes are used. MipOf and SliceOf
 * compare two finished descriptions by address, pitch and extent to tell whether one surface lies
 * inside the other.
 */
#include "video_core/texture_cache/image_info.h"

#include <bit>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "shader_recompiler/resource.h"
#include "shim/common/log.h"
#include "shim/core/kernel.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/photo_readback.h"

namespace VideoCore {

namespace {

// Keeps one bit per tile mode in `seen`, so mode 28 uses bit 28. The mask holds the shift within 0
// to 31, since shifting a u32 by 32 or more is undefined. The inner scope drops the lock before
// logging, so other threads do not wait here for the log call.
void LogUndescribableOnce(u32 tile_mode) {
    static std::mutex mutex;
    static u32 seen = 0;
    {
        std::scoped_lock lock{mutex};
        const u32 bit = 1u << (tile_mode & 31);
        if (seen & bit) {
            return;
        }
        seen |= bit;
    }
    LOG_ERROR(Render_Vulkan, "Surface with tile mode {} has no layout; treated as invalid", tile_mode);
}

// Extent of a level, in texels or blocks: never below 1.
u32 LevelExtent(u32 value, u32 shift) {
    // The range test comes first because a shift of 32 or more is undefined. A width of 5 at shift
    // 3 gives 0 and is raised to 1, while 256 at shift 3 gives 32.
    return shift < 32 && (value >> shift) > 1 ? value >> shift : 1u;
}

} // namespace

// The fields are filled in dependency order: the type decides is_volume, which decides the depth,
// and UpdateSize reads them all at the end. On the early return guest_size and the mip layouts
// keep their zero defaults.
ImageInfo::ImageInfo(const AmdGpu::Image& sharp, const Shader::ImageResource& desc) {
    const u32 raw_tile_mode = static_cast<u32>(sharp.GetTileMode());
    // Linear-general descriptors have no layout rule, and 27 to 30 are not tile modes.
    if (!AmdGpu::IsValidTileMode(raw_tile_mode) || sharp.GetTileMode() == AmdGpu::TileMode::DisplayLinearGeneral) {
        LogUndescribableOnce(raw_tile_mode);
        describable = false;
        return;
    }
    tile_mode = sharp.GetTileMode();
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    const AmdGpu::DataFormat data_format = sharp.GetDataFmt();
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(data_format, sharp.GetNumberFmt());
    if (desc.is_depth) {
        pixel_format = Vulkan::LiverpoolToVK::PromoteFormatToDepth(pixel_format);
    }
    type = sharp.GetBaseType();
    props.is_volume = type == AmdGpu::ImageType::Color3D;
    props.is_tiled = sharp.IsTiled();
    props.is_pow2 = sharp.pow2pad.Value();
    props.is_block = AmdGpu::IsBlockCoded(data_format);
    props.is_depth = desc.is_depth;
    // The T# stores extents minus one, so a stored width of 255 means 256 texels. The depth field
    // counts for volumes alone; other types get 1.
    size = {sharp.width + 1u, sharp.height + 1u, props.is_volume ? sharp.depth + 1u : 1u};
    pitch = sharp.Pitch();
    resources.levels = static_cast<u16>(sharp.NumLevels());
    resources.layers = static_cast<u16>(PhotoReadback::ClampLayers(sharp.NumLayers()));
    num_samples = sharp.NumSamples();
    num_bits = AmdGpu::NumBitsPerBlock(data_format);
    guest_address = sharp.Address();
    // A texture's alternate (Neo) tiling is not recognised: the descriptor's flag for it has no
    // publicly documented position, so textures keep the normal tiling and no bank swizzle.
    UpdateSize();
}

vk::Format ConvertPixelFormat(Libraries::VideoOut::PixelFormat format) {
    using PF = Libraries::VideoOut::PixelFormat;
    switch (format) {
    case PF::A8R8G8B8Srgb:
    case PF::A8B8G8R8Srgb:
        return vk::Format::eR8G8B8A8Srgb;
    case PF::A2R10G10B10:
    case PF::A2R10G10B10Srgb:
    case PF::A2R10G10B10Bt2020Pq:
        return vk::Format::eA2B10G10R10UnormPack32;
    case PF::A16R16G16B16Float:
        return vk::Format::eR16G16B16A16Sfloat;
    default: {
        static std::mutex mutex;
        static std::unordered_set<u32> seen;
        std::scoped_lock lock{mutex};
        // `second` is true only when the value was not yet in the set, which is what limits the
        // log to one line per format.
        if (seen.insert(static_cast<u32>(format)).second) {
            LOG_ERROR(Render_Vulkan, "Unknown format={:#x}", static_cast<u32>(format));
        }
        return vk::Format::eUndefined;
    }
    }
}

// Levels and layers stay at their default of 1. A tiled buffer 1900 texels wide gets a pitch of
// (1900 + 127) / 128 * 128 = 1920; a linear one keeps its width.
ImageInfo::ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr cpu_address) {
    const Libraries::VideoOut::BufferAttribute& attrib = group.attrib;
    props.is_tiled = attrib.tiling_mode == Libraries::VideoOut::TilingMode::Tile;
    tile_mode = props.is_tiled ? AmdGpu::TileMode::Display2DThin : AmdGpu::TileMode::DisplayLinearAligned;
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    pixel_format = ConvertPixelFormat(attrib.pixel_format);
    num_samples = 1;
    type = AmdGpu::ImageType::Color2D;
    size = {attrib.width, attrib.height, 1};
    num_bits = attrib.pixel_format == Libraries::VideoOut::PixelFormat::A16R16G16B16Float ? 64 : 32;
    guest_address = cpu_address;
    // Tiled display buffers are padded to whole 128-texel macro tiles.
    pitch = attrib.tiling_mode == Libraries::VideoOut::TilingMode::Linear ? attrib.width
                                                                           : (attrib.width + 127) / 128 * 128;
    // This has to return before UpdateSize, which assigns describable from its own result and
    // could set it back to true, hiding the missing host format.
    if (pixel_format == vk::Format::eUndefined) {
        describable = false;
        return;
    }
    UpdateSize();
}

ImageInfo::ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint) {
    const u32 raw_tile_mode = buffer.RawTileMode();
    if (!AmdGpu::IsValidTileMode(raw_tile_mode)) {
        LogUndescribableOnce(raw_tile_mode);
        describable = false;
        return;
    }
    tile_mode = buffer.GetTileMode();
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    props.is_tiled = buffer.IsTiled();
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(buffer.GetDataFmt(), buffer.GetNumberFmt());
    num_samples = buffer.NumSamples();
    num_bits = AmdGpu::NumBitsPerBlock(buffer.GetDataFmt());
    type = AmdGpu::ImageType::Color2D;
    // One non-zero bit makes the hint count, and it then supplies both width and height. For a
    // linear target it also changes guest_size, because the slice size below is computed from
    // size.height.
    size = hint.raw != 0 ? Extent3D{hint.width, hint.height, 1} : Extent3D{buffer.Pitch(), buffer.Height(), 1};
    pitch = buffer.Pitch();
    resources.layers = static_cast<u16>(buffer.NumSlices());
    meta_info.cmask_addr = buffer.CmaskAddress();
    meta_info.fmask_addr = buffer.FmaskAddress();
    guest_address = buffer.Address();
    alt_tile = Libraries::Kernel::sceKernelIsNeoMode() && buffer.info.alt_tile_mode;
    if (num_bits == 0) {
        describable = false;
        return;
    }
    const u64 slice_bytes = props.is_tiled ? buffer.GetColorSliceSize()
                                           : ImageSizeLinearAligned(pitch, size.height, num_bits, num_samples).size;
    // The product is formed in 64 bits and tested before it is narrowed: two slices of 2 GiB make
    // 4294967296 bytes, one more than a u32 can hold, and would be stored as 0.
    const u64 bytes = slice_bytes * resources.layers;
    if (bytes > std::numeric_limits<u32>::max()) {
        describable = false;
        return;
    }
    guest_size = static_cast<u32>(bytes);
    // The one mip entry spans all layers, which is why MipOf and SliceOf divide a level's size by
    // the layer count.
    mips_layout[0] = {guest_size, static_cast<u16>(pitch),
                      static_cast<u16>(props.is_tiled ? buffer.Height() : size.height), 0};
}

ImageInfo::ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, VAddr htile_address,
                     AmdGpu::CbDbExtent hint, bool write_buffer) {
    tile_mode = buffer.GetTileMode();
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    pixel_format = Vulkan::LiverpoolToVK::DepthFormat(buffer.z_info.format, buffer.stencil_info.format);
    type = AmdGpu::ImageType::Color2D;
    props.is_tiled = true;
    props.is_depth = true;
    props.has_stencil = buffer.stencil_info.format != AmdGpu::StencilFormat::Invalid;
    num_samples = buffer.NumSamples();
    num_bits = buffer.NumBits();
    size = hint.raw != 0 ? Extent3D{hint.width, hint.height, 1} : Extent3D{buffer.Pitch(), buffer.Height(), 1};
    pitch = buffer.Pitch();
    resources.layers = static_cast<u16>(num_slices);
    meta_info.htile_addr = buffer.z_info.tile_surface_enable ? htile_address : 0;
    // The base registers count units of 256 bytes. They are widened to VAddr before the shift, so
    // 0x01234567 becomes 0x123456700 without losing its top bits. The same flag picks the read or
    // write side for depth here and for stencil below.
    guest_address = VAddr{write_buffer ? buffer.z_write_base : buffer.z_read_base} << 8;
    stencil_addr = VAddr{write_buffer ? buffer.stencil_write_base : buffer.stencil_read_base} << 8;
    // The stencil size at the end divides by num_bits / 8, so a buffer without a depth element
    // must leave before it. At 32 bits per texel the stencil takes a quarter of guest_size.
    if (buffer.z_info.format == AmdGpu::ZFormat::Invalid) {
        describable = false;
        return;
    }
    const u64 bytes = buffer.GetDepthSliceSize() * resources.layers;
    if (bytes > std::numeric_limits<u32>::max()) {
        describable = false;
        return;
    }
    guest_size = static_cast<u32>(bytes);
    mips_layout[0] = {guest_size, static_cast<u16>(pitch), static_cast<u16>(buffer.Height()), 0};
    // One byte of stencil per depth texel.
    stencil_size = guest_size / (num_bits / 8);
}

void ImageInfo::UpdateSize() {
    if (array_mode == AmdGpu::ArrayMode::ArrayLinearGeneral) {
        describable = false;
        guest_size = 0;
        return;
    }
    // A power of two has a single bit set, so clearing its lowest bit leaves 0. Zero is excluded
    // because countr_zero(0) is 32, and the cap of 2048 keeps the table index at 11 or below.
    const bool pow2_edge = pitch != 0 && (pitch & (pitch - 1)) == 0 && pitch <= 2048;
    // A square, single-layer block-coded surface with a complete mip chain has its layout read
    // from a table. A pitch of 256 has index 8 and needs 8 + 1 = 9 levels, from 256 down to 1;
    // with another level count it goes through ComputeImageSize.
    if (pow2_edge && size.height == pitch && size.depth == 1 && resources.layers == 1 && num_samples == 1 &&
        props.is_pow2 && props.is_block && !alt_tile && tile_mode == AmdGpu::TileMode::Thin1DThin &&
        (num_bits == 128 || num_bits == 64) && resources.levels == std::countr_zero(pitch) + 1) {
        const TableEntry& entry =
            (num_bits == 128 ? Pow2Bcn128ImageTable : Pow2Bcn64ImageTable)[std::countr_zero(pitch)];
        guest_size = entry.guest_size;
        mips_layout = entry.mips_layout;
        micro_tiled_mips = 0;
        return;
    }
    describable = ComputeImageSize(pitch, size.height, size.depth, resources.levels, resources.layers, num_bits,
                                   num_samples, props.is_block, props.is_pow2, alt_tile, tile_mode, array_mode,
                                   &guest_size, &micro_tiled_mips, mips_layout.data());
}

bool ImageInfo::IsCompatible(const ImageInfo& info) const {
    // Equal num_bits means one element, or one block, takes the same space in both surfaces. The
    // pitch and extent comparisons in MipOf and SliceOf rest on that.
    return (IsVulkanFormatCompatible(pixel_format, info.pixel_format) ||
            IsVulkanFormatCompatible(info.pixel_format, pixel_format)) &&
           num_samples == info.num_samples && num_bits == info.num_bits;
}

// Searches for the level whose byte range holds this surface's address on a slice boundary and
// with the same pitch. Until one is found a mismatch moves on to the next level; after that the
// answer is settled, and a difference in extent or type gives -1.
s32 ImageInfo::MipOf(const ImageInfo& info) const {
    if (!IsCompatible(info) || array_mode != info.array_mode || resources.levels != 1 || info.resources.levels == 0) {
        return -1;
    }
    // Shifting by 2 turns texels into 4x4 blocks, so both sides are compared in elements. A
    // block-coded image 256 wide has 256 >> (2 + 1) = 32 blocks at level 1 and matches an
    // uncompressed surface 32 wide.
    const u32 s = props.is_block ? 2 : 0;
    const u32 s_info = info.props.is_block ? 2 : 0;
    const u32 levels = info.resources.levels < 16 ? info.resources.levels : 16;
    for (u32 m = 0; m < levels; ++m) {
        const MipInfo& level = info.mips_layout[m];
        const VAddr start = info.guest_address + level.offset;
        if (guest_address < start || guest_address >= start + level.size) {
            continue;
        }
        // Zero must be caught before the modulo, which would otherwise divide by it.
        const u32 slice_size = info.resources.layers != 0 ? level.size / info.resources.layers : 0;
        if (slice_size == 0 || (guest_address - start) % slice_size != 0) {
            continue;
        }
        if ((pitch >> s) != (u32{level.pitch} >> s_info)) {
            continue;
        }
        if (LevelExtent(info.size.width, s_info + m) != LevelExtent(size.width, s) ||
            LevelExtent(info.size.height, s_info + m) != LevelExtent(size.height, s)) {
            return -1;
        }
        // A 2D surface can stand for a whole level of a volume if it has one layer per depth
        // slice: a volume 16 deep has 16 >> 2 = 4 slices at level 2, so only a surface of 4 layers
        // matches.
        if (info.type == AmdGpu::ImageType::Color3D && type == AmdGpu::ImageType::Color2D) {
            return LevelExtent(info.size.depth, m) == resources.layers ? static_cast<s32>(m) : -1;
        }
        return type == info.type ? static_cast<s32>(m) : -1;
    }
    return -1;
}

s32 ImageInfo::SliceOf(const ImageInfo& info, s32 mip) const {
    // The upper bound is the length of mips_layout, which `mip` indexes below. A -1 handed on from
    // MipOf is refused here as well.
    if (!IsCompatible(info) || type != info.type || mip < 0 || mip >= 16) {
        return -1;
    }
    const u32 m = static_cast<u32>(mip);
    const u32 s = props.is_block ? 2 : 0;
    const u32 s_info = info.props.is_block ? 2 : 0;
    if (LevelExtent(info.size.width, s_info + m) != LevelExtent(size.width, s) ||
        LevelExtent(info.size.height, s_info + m) != LevelExtent(size.height, s) ||
        LevelExtent(info.mips_layout[m].pitch, s_info) != LevelExtent(pitch, s)) {
        return -1;
    }
    const u32 slice_size = info.resources.layers != 0 ? info.mips_layout[m].size / info.resources.layers : 0;
    // Both sizes serve as divisors, here and below, so zero is refused first. This also covers a
    // level whose layout entry is empty.
    if (slice_size == 0 || guest_size == 0 || guest_size % slice_size != 0) {
        return -1;
    }
    // The subtraction is unsigned. An address just below the level's start wraps to nearly 2^64,
    // and dividing that by a 32-bit size still exceeds the s32 limit, so it yields -1. For a
    // single-slice surface of 0x10000 bytes, a distance of 0x30000 gives slice 3.
    const u64 distance = guest_address - (info.guest_address + info.mips_layout[m].offset);
    if (distance % guest_size != 0 || distance / guest_size > static_cast<u64>(std::numeric_limits<s32>::max())) {
        return -1;
    }
    return static_cast<s32>(distance / guest_size);
}

} // namespace VideoCore
