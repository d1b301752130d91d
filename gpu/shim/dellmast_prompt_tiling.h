// Where the console keeps the texels of the prompt textures: the 1D-thin micro-tiled layout, rows of
// 8x8 micro tiles, each tile's elements in the texture cache's thin micro-tile order
// (video_core/texture_cache/micro_tile_order.h, the rule its tiling program follows too). Byte
// offsets of 32-bit pixels and of 16-byte BC7 blocks. Pure functions; any thread.
#pragma once

#include "common/types.h"

namespace KqPromptIcons {

/// Element index of (x, y), both 0..7, inside an 8x8 thin micro tile.
int ThinElementIndex(int x, int y);
/// Byte offset of BC7 block (bx, by) in a texture `width` pixels wide (width / 32 tiles a row).
int TiledBlockOffset(int bx, int by, int width);
/// Byte offsets in the Halvaris textures: 32-bit pixel (x, y) and BC7 block (bx, by) of a texture
/// `width` pixels wide, with the tile count per row rounded up.
u64 HalvarPixelOffset(int x, int y, int width);
u64 HalvarBlockOffset(int bx, int by, int width);

} // namespace KqPromptIcons
