// Where every mip level of a guest surface lies and how many bytes the surface takes, by the GCN
// layout rules of its array mode. Pure functions, callable from any thread and at compile time.
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/tiling.h"

namespace VideoCore {

struct MipInfo {
    u32 size;   ///< Bytes of the level with all its layers or depth slices.
    u16 pitch;  ///< Padded row pitch, texels.
    u16 height; ///< Padded height, texels.
    u32 offset; ///< From the surface's guest address.
    constexpr bool operator==(const MipInfo&) const = default;
};

/// One level's padded pitch and height (elements and rows) and its bytes per slice. Kept wider than
/// the level record so that an oversized surface is seen before anything is narrowed.
struct LevelSize {
    u32 pitch;
    u32 height;
    u64 size;
};

namespace Detail {

constexpr u64 AlignUp(u64 value, u64 align) {
    return (value + align - 1) / align * align;
}

constexpr u32 NextPow2(u32 value) {
    u32 result = 1;
    while (result < value) {
        result <<= 1;
    }
    return result;
}

} // namespace Detail

constexpr LevelSize ImageSizeLinearAligned(u32 pitch, u32 height, u32 bpp, u32 num_samples) {
    const u32 element_bytes = (bpp + 7) / 8;
    const u64 pitch_align = 64 / element_bytes > 8 ? 64 / element_bytes : 8;
    const u64 slice_align = 256 / element_bytes > 64 ? 256 / element_bytes : 64;
    u64 p = Detail::AlignUp(pitch, pitch_align);
    while ((p * height * num_samples) % slice_align != 0) {
        p += pitch_align;
    }
    return {static_cast<u32>(p), height, (p * height * num_samples * bpp + 7) / 8};
}

constexpr LevelSize ImageSizeMicroTiled(u32 pitch, u32 height, u32 thickness, u32 bpp, u32 num_samples) {
    u64 p = Detail::AlignUp(pitch, 8);
    const u64 h = Detail::AlignUp(height, 8);
    u64 size = (u64{bpp} * num_samples * h * p) / 8;
    while ((size * thickness) % 256 != 0) {
        p += 8;
        size = (u64{bpp} * num_samples * h * p) / 8;
    }
    return {static_cast<u32>(p), static_cast<u32>(h), size};
}

constexpr LevelSize ImageSizeMacroTiled(u32 pitch, u32 height, u32 bpp, u32 num_samples, AmdGpu::TileMode tile_mode,
                                        bool alt) {
    const MacroTileExtent extent = GetMacroTileExtents(tile_mode, bpp, num_samples, alt);
    if (extent.width == 0 || extent.height == 0) [[unlikely]] {
        AmdGpu::Detail::NotMacroTiled(static_cast<u32>(tile_mode));
    }
    const u64 p = Detail::AlignUp(pitch, extent.width);
    const u64 r = Detail::AlignUp(height, extent.height);
    return {static_cast<u32>(p), static_cast<u32>(r), (u64{bpp} * num_samples * p * r + 7) / 8};
}

constexpr bool IsMacroTiledMip(u32 pitch, u32 height, u32 bpp, u32 num_samples, AmdGpu::TileMode tile_mode, u32 mip_n,
                               bool alt) {
    if (mip_n == 0) {
        return true;
    }
    const MacroTileExtent extent = GetMacroTileExtents(tile_mode, bpp, num_samples, alt);
    return pitch >= extent.width && height >= extent.height;
}

/// Whether ComputeImageSize can lay out a surface of these parameters: a known tile mode and its own
/// array mode, 1 to 128 bits per element (at least 8 when macro-tiled), 1 to 8 samples. Guest descriptors that fail this
/// must be refused before sizing.
constexpr bool IsSizeable(u32 num_bits, u32 num_samples, AmdGpu::TileMode tile_mode, AmdGpu::ArrayMode array_mode) {
    if (!AmdGpu::IsValidTileMode(static_cast<u32>(tile_mode)) || static_cast<u32>(array_mode) > 15) {
        return false;
    }
    if (num_bits == 0 || num_bits > 128 || num_samples == 0 || num_samples > 8) {
        return false;
    }
    if (AmdGpu::GetArrayMode(tile_mode) != array_mode) {
        return false;
    }
    if (AmdGpu::IsMacroTiled(array_mode) && (num_bits < 8 || static_cast<u32>(tile_mode) > 26)) {
        return false;
    }
    return true;
}

/// Fills `levels` entries of `out_mips_layout` and the totals; later entries keep their contents.
/// `pitch` and `height` are texels; `num_bits` is per element, or per 4x4 block when `is_block`.
/// Works in 64 bits and returns false (with zero totals) for a surface that does not fit: 4 GiB or
/// more, or a level pitch or height beyond 16 bits; also for parameters IsSizeable refuses. A
/// linear-general surface is laid out plainly: rows of exactly `pitch` elements, no padding.
constexpr bool ComputeImageSize(u32 pitch, u32 height, u32 depth, u32 levels, u32 layers, u32 num_bits,
                                u32 num_samples, bool is_block, bool is_pow2, bool alt_tile, AmdGpu::TileMode tile_mode,
                                AmdGpu::ArrayMode array_mode, u32* out_size, u32* out_micro_tiled_mips,
                                MipInfo* out_mips_layout) {
    using namespace AmdGpu;
    *out_size = 0;
    *out_micro_tiled_mips = 0;
    if (!IsSizeable(num_bits, num_samples, tile_mode, array_mode)) {
        return false;
    }
    const u32 thickness = GetMicroTileThickness(array_mode);
    const bool macro = IsMacroTiled(array_mode);
    u64 total = 0;
    u32 micro_tiled_mips = 0;
    for (u32 m = 0; m < levels; ++m) {
        u32 w = m < 32 ? pitch >> m : 0;
        u32 h = m < 32 ? height >> m : 0;
        u32 d = m < 32 ? depth >> m : 0;
        if (is_block) {
            w = static_cast<u32>((u64{w} + 3) / 4);
            h = static_cast<u32>((u64{h} + 3) / 4);
        }
        if (is_pow2) {
            w = Detail::NextPow2(w);
            h = Detail::NextPow2(h);
            d = Detail::NextPow2(d);
        } else {
            w = w < 1 ? 1 : w;
            h = h < 1 ? 1 : h;
            d = d < 1 ? 1 : d;
        }
        LevelSize level{};
        u32 level_thickness = 1;
        if (array_mode == ArrayMode::ArrayLinearGeneral) {
            level = {w, h, (u64{w} * h * num_samples * num_bits + 7) / 8};
        } else if (array_mode == ArrayMode::ArrayLinearAligned) {
            level = ImageSizeLinearAligned(w, h, num_bits, num_samples);
        } else if (macro && IsMacroTiledMip(w, h, num_bits, num_samples, tile_mode, m, alt_tile)) {
            level = ImageSizeMacroTiled(w, h, num_bits, num_samples, tile_mode, alt_tile);
            level_thickness = thickness;
        } else {
            level_thickness = thickness < 4 ? thickness : 4;
            level = ImageSizeMicroTiled(w, h, level_thickness, num_bits, num_samples);
            if (macro && m < 32) {
                micro_tiled_mips |= 1u << m;
            }
        }
        u64 texel_pitch = level.pitch;
        u64 texel_height = level.height;
        if (is_block) {
            texel_pitch = 4 * texel_pitch > 32 ? 4 * texel_pitch : 32;
            texel_height = 4 * texel_height > 32 ? 4 * texel_height : 32;
        }
        const u64 slices = Detail::AlignUp(u64{layers} * d, level_thickness);
        const u64 level_bytes = slices * level.size;
        if (texel_pitch > 0xFFFF || texel_height > 0xFFFF || level_bytes > 0xFFFFFFFFull ||
            total + level_bytes > 0xFFFFFFFFull) {
            return false;
        }
        out_mips_layout[m] = {static_cast<u32>(level_bytes), static_cast<u16>(texel_pitch),
                              static_cast<u16>(texel_height), static_cast<u32>(total)};
        total += level_bytes;
    }
    *out_size = static_cast<u32>(total);
    *out_micro_tiled_mips = micro_tiled_mips;
    return true;
}

struct TableEntry {
    u32 guest_size;
    u32 micro_tiled_mips;
    std::array<MipInfo, 16> mips_layout;
};

namespace Detail {

constexpr std::array<TableEntry, 12> BuildPow2BcnTable(u32 block_bits) {
    std::array<TableEntry, 12> table{};
    for (u32 k = 0; k < table.size(); ++k) {
        TableEntry& entry = table[k];
        ComputeImageSize(1u << k, 1u << k, 1, k + 1, 1, block_bits, 1, true, true, false, AmdGpu::TileMode::Thin1DThin,
                         AmdGpu::ArrayMode::Array1DTiledThin1, &entry.guest_size, &entry.micro_tiled_mips,
                         entry.mips_layout.data());
    }
    return table;
}

} // namespace Detail

/// Square 2^k x 2^k block-coded surfaces with a full chain, one layer and sample, Thin1DThin: the
/// general computation done at compile time, so that sizing the common case is a copy.
inline constexpr std::array<TableEntry, 12> Pow2Bcn128ImageTable = Detail::BuildPow2BcnTable(128);
inline constexpr std::array<TableEntry, 12> Pow2Bcn64ImageTable = Detail::BuildPow2BcnTable(64);

} // namespace VideoCore
