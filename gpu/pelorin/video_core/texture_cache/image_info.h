// How the texture cache describes one guest surface: host format, extent, levels, layers, samples,
// GCN tiling and the guest range with the layout of each mip level. A plain value, copied freely;
// every function here is pure and callable from any thread.
#pragma once

#include <array>

#include "common/types.h"
#include "core/libraries/videoout/driver.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/tile.h"

namespace AmdGpu {
union CbDbExtent;
}

namespace Shader {
struct ImageResource;
}

namespace VideoCore {

struct ImageProperties {
    u32 is_volume : 1;
    u32 is_tiled : 1;
    u32 is_pow2 : 1;
    u32 is_block : 1;
    u32 is_depth : 1;
    u32 has_stencil : 1;
};

struct SubresourceExtent {
    u16 levels = 1;
    u16 layers = 1;
};

struct Extent2D {
    u32 width;
    u32 height;
};

struct Extent3D {
    u32 width;
    u32 height;
    u32 depth;
};

/// Host format of a display buffer; eUndefined (logged once) for a format without one.
vk::Format ConvertPixelFormat(Libraries::VideoOut::PixelFormat format);

struct ImageInfo {
    ImageInfo() = default;
    /// A display buffer at `cpu_address`. A pixel format without a host format comes out with
    /// IsDescribable() false (logged once per format).
    ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr cpu_address);
    /// A sampled or storage image. A descriptor that cannot be laid out (a tile mode 27 to 30, a
    /// linear-general tiling, a surface of 4 GiB or more) comes out with IsDescribable() false and
    /// must be treated as an invalid T#; each such tile mode is logged once.
    ImageInfo(const AmdGpu::Image& sharp, const Shader::ImageResource& desc);

    /// A colour target. The extent comes from `hint` when it is non-zero; the guest size of a tiled
    /// target always from its slice register. A tile mode 27 to 30, an unknown format or a target of
    /// 4 GiB or more comes out with IsDescribable() false.
    ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint);
    /// A depth target of `num_slices` layers. The extent comes from `hint` when it is non-zero; the
    /// guest size always from the slice register. A buffer without a Z format, or one of 4 GiB or
    /// more, comes out with IsDescribable() false.
    ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, VAddr htile_address, AmdGpu::CbDbExtent hint,
              bool write_buffer);

    /// Recomputes guest_size, micro_tiled_mips and mips_layout; clears the describable flag when
    /// the surface has no layout or does not fit in 32 bits.
    void UpdateSize();

    bool IsDescribable() const {
        return describable;
    }
    bool IsTiled() const {
        return tile_mode != AmdGpu::TileMode::DisplayLinearAligned;
    }
    Extent2D BlockDim() const {
        const u32 shift = props.is_block ? 2 : 0;
        return {pitch >> shift, size.height >> shift};
    }

    /// Formats viewable as each other (either way) and equal sample count and element size.
    bool IsCompatible(const ImageInfo& info) const;
    /// The mip level of `info` that this one-level surface is, or -1.
    s32 MipOf(const ImageInfo& info) const;
    /// The layer of level `mip` of `info` that this surface is, or -1. Callers ask only for
    /// surfaces that start inside `info`.
    s32 SliceOf(const ImageInfo& info, s32 mip) const;

    struct {
        VAddr cmask_addr = 0;
        VAddr fmask_addr = 0;
        VAddr htile_addr = 0;
        s32 htile_clear_mask = -1;
    } meta_info;
    ImageProperties props{};
    vk::Format pixel_format = vk::Format::eUndefined;
    AmdGpu::ImageType type = AmdGpu::ImageType::Invalid;
    SubresourceExtent resources;
    Extent3D size{1, 1, 1};
    u32 num_bits = 0;
    u32 num_samples = 1;
    u32 pitch = 0;
    AmdGpu::TileMode tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    AmdGpu::ArrayMode array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    std::array<MipInfo, 16> mips_layout{};
    u32 micro_tiled_mips = 0;
    VAddr guest_address = 0;
    u32 guest_size = 0;
    u8 bank_swizzle = 0;
    bool alt_tile = false;
    VAddr stencil_addr = 0;
    u32 stencil_size = 0;
    bool describable = true;
};

} // namespace VideoCore
