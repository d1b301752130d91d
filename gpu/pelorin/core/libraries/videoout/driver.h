// Records of the guest's video-out library that the driver and the presenter share. Guest layout:
// copied verbatim from the game's arguments.
#pragma once

#include <cstddef>

#include "common/types.h"

namespace Libraries::VideoOut {

enum class PixelFormat : u32 {
    Unknown = 0,
    A8R8G8B8Srgb = 0x80000000,
    A8B8G8R8Srgb = 0x80002200,
    A2R10G10B10 = 0x88060000,
    A2R10G10B10Srgb = 0x88000000,
    A2R10G10B10Bt2020Pq = 0x88740000,
    A16R16G16B16Float = 0xC1060000,
};

enum class TilingMode : u32 {
    Tile = 0,
    Linear = 1,
};

struct BufferAttribute {
    PixelFormat pixel_format;
    TilingMode tiling_mode;
    s32 aspect_ratio;
    u32 width;
    u32 height;
    u32 pitch_in_pixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(BufferAttribute) == 40);
static_assert(offsetof(BufferAttribute, reserved1) == 32);

struct BufferAttributeGroup {
    bool is_occupied;
    BufferAttribute attrib;
};

} // namespace Libraries::VideoOut
