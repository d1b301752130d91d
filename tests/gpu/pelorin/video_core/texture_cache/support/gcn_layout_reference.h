// A CPU model of the GCN surface addressing, for tests and test tools only (never shipped): where
// sample 0 of an element of a surface described by an ImageInfo lies in its tiled guest form, and
// whole-surface tiling and detiling between that form and the pitch-linear form (mip after mip at
// the mip's offset, rows of `pitch` elements, `height` rows per slice, block-coded surfaces in 4x4
// blocks). Written from the layout rules on its own, table-driven, so that it does not share its
// structure with the GPU programs it checks. Pure; any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/tiling.h"

namespace VideoCore {
struct ImageInfo;
}

namespace GcnReference {

/// A guest surface to lay out: a 2D array when `depth` is 1, else a volume of `depth` slices.
struct SurfaceDesc {
    AmdGpu::TileMode tile_mode;
    u32 num_bits; ///< Per element, or per 4x4 block when `block`.
    u32 width;
    u32 height;
    u32 depth = 1;
    u32 layers = 1;
    u32 levels = 1;
    u32 samples = 1;
    bool block = false;
    u8 bank_swizzle = 0;
};

/// The ImageInfo of `desc`, laid out by the texture cache's own size computation.
VideoCore::ImageInfo MakeSurface(const SurfaceDesc& desc);

struct Level {
    u64 offset;  ///< Bytes from the surface start.
    u64 size;    ///< Bytes of the level, all slices and samples.
    u32 pitch;   ///< Elements per row.
    u32 height;  ///< Rows per slice.
    u32 slices;  ///< Slices held (padded to the micro-tile thickness).
    bool micro;  ///< Micro-tiled (1D rules), including small levels of a macro-tiled surface.
};

struct Layout {
    u32 element_bytes;
    u32 samples;
    AmdGpu::ArrayMode array_mode;
    AmdGpu::MicroTileMode micro_mode;
    u32 thickness;
    bool macro;
    AmdGpu::PipeConfig pipe_config;
    u32 pipes;
    u32 bank_width;
    u32 bank_height;
    u32 banks;
    u32 aspect;
    u32 tile_split;
    u32 bank_swizzle;
    std::vector<Level> levels;
    u64 size; ///< The surface's guest size.
};

/// The layout of a tiled surface (normal, not alternate, pipe and bank parameters).
Layout Describe(const VideoCore::ImageInfo& info);
/// Replaces the pipe configuration: P2, P8_32x32_8x16 or P8_32x32_16x16.
void SetPipeConfig(Layout& layout, AmdGpu::PipeConfig config);

/// The element order inside an 8x8 micro tile as the list of coordinate bits that make up the
/// pixel index from bit 0 ("x0 y0 x1 ..."; "0" for a bit that is always clear).
std::string MicroTileOrder(AmdGpu::MicroTileMode mode, u32 bits_per_element, u32 thickness);
u32 PixelIndex(AmdGpu::MicroTileMode mode, u32 bits_per_element, u32 thickness, u32 x, u32 y, u32 z);

/// The pipe and bank of a macro-tiled element (after rotations and swizzle).
u32 Pipe(const Layout& layout, u32 x, u32 y, u32 slice);
u32 Bank(const Layout& layout, u32 x, u32 y, u32 slice, u32 split_slice);

/// Byte offset, from the surface start, of sample 0 of element (x, y, slice) of `level`.
u64 TiledOffset(const Layout& layout, u32 x, u32 y, u32 slice, u32 level);

/// Element offset of (x, y, slice) of `level` in the linear form, from the surface start.
u64 LinearElement(const Layout& layout, u32 x, u32 y, u32 slice, u32 level);

/// Calls `visit(linear_element, tiled_element)` for every sample-0 element; the tiled element is
/// the tiled byte offset / element size, the unit in which elements move.
template <typename F>
void ForEachElement(const Layout& layout, F&& visit) {
    for (u32 level = 0; level < layout.levels.size(); ++level) {
        const Level& l = layout.levels[level];
        for (u32 slice = 0; slice < l.slices; ++slice) {
            for (u32 y = 0; y < l.height; ++y) {
                for (u32 x = 0; x < l.pitch; ++x) {
                    visit(LinearElement(layout, x, y, slice, level),
                          TiledOffset(layout, x, y, slice, level) / layout.element_bytes);
                }
            }
        }
    }
}

/// Detiles sample 0 of every element of `tiled` into `linear` (other bytes untouched).
void Detile(const Layout& layout, std::span<const u8> tiled, std::span<u8> linear);
/// Tiles every sample-0 element of `linear` into `tiled` (other bytes untouched).
void Tile(const Layout& layout, std::span<const u8> linear, std::span<u8> tiled);

} // namespace GcnReference
