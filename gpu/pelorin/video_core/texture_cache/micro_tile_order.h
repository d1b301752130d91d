// The order of the elements inside one 8x8 micro tile of a thin GCN surface (the thin and depth
// micro-tile modes, and the display mode at 128 bits per element): the bits of x and y
// interleaved, x's first. One rule for the texture cache's tiling program and for the CPU code
// that writes tiled textures itself (the button prompts), so this file is both C++ and GLSL.
#ifndef VIDEO_CORE_TEXTURE_CACHE_MICRO_TILE_ORDER_H
#define VIDEO_CORE_TEXTURE_CACHE_MICRO_TILE_ORDER_H

#ifdef __cplusplus
#define KQ_TILE_UINT unsigned
#define KQ_TILE_FUNCTION constexpr unsigned
namespace VideoCore {
#else
#define KQ_TILE_UINT uint
#define KQ_TILE_FUNCTION uint
#endif

// The index of element (x, y) in its micro tile; only the low three bits of each coordinate count.
KQ_TILE_FUNCTION ThinMicroTileIndex(KQ_TILE_UINT x, KQ_TILE_UINT y) {
    return (x & 1u) | (y & 1u) << 1 | (x & 2u) << 1 | (y & 2u) << 2 | (x & 4u) << 2 | (y & 4u) << 3;
}

#ifdef __cplusplus
} // namespace VideoCore
#endif
#undef KQ_TILE_UINT
#undef KQ_TILE_FUNCTION

#endif
