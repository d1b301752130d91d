#version 460
// Moves one element of a GCN-tiled guest surface per invocation between its tiled form (binding 0)
// and a pitch-linear form (binding 1): mip after mip, rows of `pitch` elements, `height` rows per
// slice. Built once per element size (NUM_BITS) and for the macro-tiled array modes (MACRO) or the
// others; everything that varies by layout is a specialisation constant, so the driver folds it.
// Only sample 0 is moved: invocations past the sample-0 elements of their mip, or past the last
// described mip, do nothing.

#extension GL_EXT_scalar_block_layout : require
#extension GL_GOOGLE_include_directive : require

#include "../micro_tile_order.h"

#if NUM_BITS == 8
#extension GL_EXT_shader_8bit_storage : require
#define ELEMENT uint8_t
#elif NUM_BITS == 16
#extension GL_EXT_shader_16bit_storage : require
#define ELEMENT uint16_t
#elif NUM_BITS == 32
#define ELEMENT uint
#elif NUM_BITS == 64
#define ELEMENT uvec2
#elif NUM_BITS == 96
#define ELEMENT uvec3
#elif NUM_BITS == 128
#define ELEMENT uvec4
#else
#error "NUM_BITS must be 8, 16, 32, 64, 96 or 128"
#endif

const uint BPE = NUM_BITS / 8;

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint NUM_SAMPLES = 1;
layout(constant_id = 1) const uint MICRO_TILE_MODE = 1;
layout(constant_id = 2) const uint MICRO_TILE_THICKNESS = 1;
layout(constant_id = 3) const uint IS_TILER = 0;
#ifdef MACRO
layout(constant_id = 4) const uint ARRAY_MODE = 0;
layout(constant_id = 5) const uint PIPE_CONFIG = 0;
layout(constant_id = 6) const uint BANK_WIDTH = 1;
layout(constant_id = 7) const uint BANK_HEIGHT = 1;
layout(constant_id = 8) const uint NUM_BANKS = 1;
layout(constant_id = 9) const uint NUM_BANK_BITS = 1;
layout(constant_id = 10) const uint TILE_SPLIT_BYTES = 1;
layout(constant_id = 11) const uint MACRO_TILE_ASPECT = 1;

const uint NUM_PIPES = PIPE_CONFIG == 0 ? 2 : 8;
const uint NUM_PIPE_BITS = PIPE_CONFIG == 0 ? 1 : 3;
#endif

const uint MODE_DISPLAY = 0;
const uint MODE_THIN = 1;
const uint MODE_DEPTH = 2;

layout(set = 0, binding = 0, scalar) buffer InputBuf {
    ELEMENT tiled_data[];
};
layout(set = 0, binding = 1, scalar) buffer OutputBuf {
    ELEMENT linear_data[];
};

struct MipInfo {
    uint size;
    uint pitch_height;
    uint offset;
};
layout(set = 0, binding = 2, scalar) uniform TilingInfo {
    uint bank_swizzle;
    uint micro_tiled_mips;
    uint num_mips;
    MipInfo mips[16];
} info;

uint Bit(uint value, uint n) {
    return (value >> n) & 1u;
}

// Position of (x, y, z) inside its 8x8 (x thickness) micro tile, in elements.
uint ComputePixelIndexWithinMicroTile(uint x, uint y, uint z, uint thickness) {
    const uint x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    const uint y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    const uint z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    if (MICRO_TILE_MODE == MODE_DISPLAY) {
#if NUM_BITS == 8
        return x0 | x1 << 1 | x2 << 2 | y1 << 3 | y0 << 4 | y2 << 5;
#elif NUM_BITS == 16
        return x0 | x1 << 1 | x2 << 2 | y0 << 3 | y1 << 4 | y2 << 5;
#elif NUM_BITS == 32
        return x0 | x1 << 1 | y0 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
#elif NUM_BITS == 64
        return x0 | y0 << 1 | x1 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
#else
        // 128 bits; 96-bit elements have no display order of their own and take this one, so that
        // no two pixels share an address.
        return ThinMicroTileIndex(x, y);
#endif
    }
    if (MICRO_TILE_MODE == MODE_THIN || MICRO_TILE_MODE == MODE_DEPTH) {
        return ThinMicroTileIndex(x, y);
    }
    uint index;
#if NUM_BITS <= 16
    index = x0 | y0 << 1 | x1 << 2 | y1 << 3 | z0 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
#elif NUM_BITS == 32
    index = x0 | y0 << 1 | x1 << 2 | z0 << 3 | y1 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
#else
    // 64 and 128 bits; 96 takes their order for the same reason as above.
    index = x0 | y0 << 1 | z0 << 2 | x1 << 3 | y1 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
#endif
    if (thickness == 8) {
        index |= z2 << 8;
    }
    return index;
}

// Byte offset of sample 0 of one element from its element's position in the micro tile.
uint SampleZeroOffset(uint pixel_index) {
    // Depth mode keeps the samples of a pixel together; the others give each sample its own block,
    // sample 0 first.
    return MICRO_TILE_MODE == MODE_DEPTH ? pixel_index * BPE * NUM_SAMPLES : pixel_index * BPE;
}

uint ComputeSurfaceAddrFromCoordMicroTiled(uint x, uint y, uint slice, uint pitch, uint height, uint thickness) {
    const uint micro_tile_bytes = 64 * thickness * BPE * NUM_SAMPLES;
    const uint slice_bytes = pitch * height * thickness * BPE * NUM_SAMPLES;
    const uint slice_offset = (slice / thickness) * slice_bytes;
    const uint micro_tile_offset = ((y >> 3) * (pitch >> 3) + (x >> 3)) * micro_tile_bytes;
    const uint pixel_index = ComputePixelIndexWithinMicroTile(x, y, slice, thickness);
    return slice_offset + micro_tile_offset + SampleZeroOffset(pixel_index);
}

#ifdef MACRO
bool Is3D() {
    return ARRAY_MODE == 12 || ARRAY_MODE == 13 || ARRAY_MODE == 14;
}

uint ComputePipeFromCoord(uint x, uint y, uint slice) {
    const uint tx = x >> 3;
    const uint ty = y >> 3;
    uint pipe = 0;
    if (PIPE_CONFIG == 0) { // P2
        pipe = Bit(tx, 0) ^ Bit(ty, 0);
    } else if (PIPE_CONFIG == 10) { // P8_32x32_8x16
        pipe = (Bit(tx, 1) ^ Bit(ty, 0) ^ Bit(tx, 2)) | (Bit(tx, 0) ^ Bit(ty, 1)) << 1 |
               (Bit(tx, 2) ^ Bit(ty, 2)) << 2;
    } else if (PIPE_CONFIG == 12) { // P8_32x32_16x16
        pipe = (Bit(tx, 0) ^ Bit(ty, 0) ^ Bit(tx, 1)) | (Bit(tx, 1) ^ Bit(ty, 1)) << 1 |
               (Bit(tx, 2) ^ Bit(ty, 2)) << 2;
    }
    if (Is3D()) {
        pipe ^= (max(1u, NUM_PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS)) & (NUM_PIPES - 1);
    }
    return pipe;
}

uint ComputeBankFromCoord(uint x, uint y, uint slice, uint tile_split_slice) {
    const uint tx = (x >> 3) / (BANK_WIDTH * NUM_PIPES);
    const uint ty = (y >> 3) / BANK_HEIGHT;
    uint bank = 0;
    if (NUM_BANKS == 16) {
        bank = (Bit(tx, 0) ^ Bit(ty, 3)) | (Bit(tx, 1) ^ Bit(ty, 2) ^ Bit(ty, 3)) << 1 |
               (Bit(tx, 2) ^ Bit(ty, 1)) << 2 | (Bit(tx, 3) ^ Bit(ty, 0)) << 3;
    } else if (NUM_BANKS == 8) {
        bank = (Bit(tx, 0) ^ Bit(ty, 2)) | (Bit(tx, 1) ^ Bit(ty, 1) ^ Bit(ty, 2)) << 1 |
               (Bit(tx, 2) ^ Bit(ty, 0)) << 2;
    } else if (NUM_BANKS == 4) {
        bank = (Bit(tx, 0) ^ Bit(ty, 1)) | (Bit(tx, 1) ^ Bit(ty, 0)) << 1;
    } else if (NUM_BANKS == 2) {
        bank = Bit(tx, 0) ^ Bit(ty, 0);
    }
    const uint tile_slice = slice / MICRO_TILE_THICKNESS;
    uint slice_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 7 || ARRAY_MODE == 8) {
        slice_rotation = (NUM_BANKS / 2 - 1) * tile_slice;
    } else if (Is3D()) {
        slice_rotation = (max(1u, NUM_PIPES / 2 - 1) * tile_slice) / NUM_PIPES;
    }
    uint tile_split_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 12 || ARRAY_MODE == 6 || ARRAY_MODE == 11) {
        tile_split_rotation = (NUM_BANKS / 2 + 1) * tile_split_slice;
    }
    return ((bank ^ (info.bank_swizzle + slice_rotation)) ^ tile_split_rotation) & (NUM_BANKS - 1);
}

uint ComputeSurfaceAddrFromCoordMacroTiled(uint x, uint y, uint slice, uint pitch, uint height) {
    const uint thickness = MICRO_TILE_THICKNESS;
    uint element_offset = SampleZeroOffset(ComputePixelIndexWithinMicroTile(x, y, slice, thickness));

    uint micro_tile_bytes = 64 * thickness * BPE * NUM_SAMPLES;
    uint slices_per_tile = 1;
    uint tile_split_slice = 0;
    if (micro_tile_bytes > TILE_SPLIT_BYTES && thickness == 1) {
        slices_per_tile = micro_tile_bytes / TILE_SPLIT_BYTES;
        tile_split_slice = element_offset / TILE_SPLIT_BYTES;
        element_offset %= TILE_SPLIT_BYTES;
        micro_tile_bytes = TILE_SPLIT_BYTES;
    }

    const uint macro_tile_pitch = 8 * BANK_WIDTH * NUM_PIPES * MACRO_TILE_ASPECT;
    const uint macro_tile_height = 8 * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;
    const uint macro_tile_bytes =
        micro_tile_bytes * (macro_tile_pitch / 8) * (macro_tile_height / 8) / (NUM_PIPES * NUM_BANKS);

    const uint macro_tiles_per_row = pitch / macro_tile_pitch;
    const uint macro_tile_offset =
        ((y / macro_tile_height) * macro_tiles_per_row + x / macro_tile_pitch) * macro_tile_bytes;
    const uint slice_bytes = macro_tiles_per_row * (height / macro_tile_height) * macro_tile_bytes;
    const uint slice_offset = slice_bytes * (tile_split_slice + slices_per_tile * (slice / thickness));

    const uint tile_index = ((y >> 3) % BANK_HEIGHT) * BANK_WIDTH + ((x >> 3) / NUM_PIPES) % BANK_WIDTH;
    const uint total = slice_offset + macro_tile_offset + element_offset + tile_index * micro_tile_bytes;

    // Partially resident modes repeat the pipe and bank pattern in every macro tile.
    const bool prt = ARRAY_MODE == 5 || ARRAY_MODE == 6 || ARRAY_MODE == 9 || ARRAY_MODE == 10 ||
                     ARRAY_MODE == 11 || ARRAY_MODE == 15;
    if (prt) {
        x %= macro_tile_pitch;
        y %= macro_tile_height;
    }
    const uint pipe = ComputePipeFromCoord(x, y, slice);
    const uint bank = ComputeBankFromCoord(x, y, slice, tile_split_slice);
    return (total & 255) | pipe << 8 | bank << (8 + NUM_PIPE_BITS) |
           (total >> 8) << (8 + NUM_PIPE_BITS + NUM_BANK_BITS);
}
#endif

void main() {
    uint index = gl_GlobalInvocationID.x;
    const uint num_mips = min(info.num_mips, 16u);
    uint mip = 0;
    uint mip_elements = 0;
    for (;; ++mip) {
        if (mip >= num_mips) {
            return;
        }
        mip_elements = info.mips[mip].size / BPE;
        if (index < mip_elements) {
            break;
        }
        index -= mip_elements;
    }
    // The linear form holds sample 0 only; the rest of the mip's range is left alone.
    if (index >= mip_elements / NUM_SAMPLES) {
        return;
    }
    const uint pitch = info.mips[mip].pitch_height & 0xFFFFu;
    const uint height = info.mips[mip].pitch_height >> 16;
    const uint x = index % pitch;
    const uint y = (index / pitch) % height;
    const uint slice = index / (pitch * height);

    uint offset;
#ifdef MACRO
    if ((info.micro_tiled_mips & (1u << mip)) != 0) {
        offset = ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, pitch, height, min(MICRO_TILE_THICKNESS, 4u));
    } else {
        offset = ComputeSurfaceAddrFromCoordMacroTiled(x, y, slice, pitch, height);
    }
#else
    offset = ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, pitch, height, MICRO_TILE_THICKNESS);
#endif
    const uint tiled_index = (info.mips[mip].offset + offset) / BPE;
    const uint linear_index = gl_GlobalInvocationID.x;
    if (IS_TILER != 0) {
        tiled_data[tiled_index] = linear_data[linear_index];
    } else {
        linear_data[linear_index] = tiled_data[tiled_index];
    }
}
