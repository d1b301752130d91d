/*
 * Turns pixel or block coordinates into byte offsets in micro-tiled textures: the tile's number
 * times its byte size, plus the element's place from ThinElementIndex.
 */
#include "shim/dellmast_prompt_tiling.h"

#include "video_core/texture_cache/micro_tile_order.h"

namespace KqPromptIcons {

int ThinElementIndex(int x, int y) {
    return static_cast<int>(VideoCore::ThinMicroTileIndex(static_cast<unsigned>(x), static_cast<unsigned>(y)));
}

int TiledBlockOffset(int bx, int by, int width) {
    // A tile holds 64 blocks of 16 bytes, 1024 in all; at width 1024, block (9, 8) falls in tile
    // 32 + 1 = 33.
    return ((width / 32) * (by / 8) + bx / 8) * 1024 + ThinElementIndex(bx % 8, by % 8) * 16;
}

u64 HalvarPixelOffset(int x, int y, int width) {
    const u64 tiles_per_row = (static_cast<u64>(width) + 7) / 8;
    return ((x / 8 + tiles_per_row * (y / 8)) * 64 + ThinElementIndex(x % 8, y % 8)) * 4;
}

u64 HalvarBlockOffset(int bx, int by, int width) {
    const u64 tiles_per_row = (static_cast<u64>(width) + 31) / 32;
    return (bx / 8 + (by / 8) * tiles_per_row) * 1024 + ThinElementIndex(bx % 8, by % 8) * 16;
}

} // namespace KqPromptIcons
