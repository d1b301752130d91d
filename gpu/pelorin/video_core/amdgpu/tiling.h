// The console's fixed GCN tiling configuration: what each tile-mode index, macro-tile mode and array
// mode means for the layout of a surface, and the macro-tile extents that follow from it.
// Everything here is a pure lookup, callable from any thread and at compile time. A value outside
// a table is a broken invariant of the caller (guest values are checked before they get here): it
// logs critical under class Debug and stops.
#pragma once

#include <array>
#include <string_view>

#include "common/types.h"
#include "video_core/amdgpu/types.h"

namespace AmdGpu {

enum class MicroTileMode : u32 {
    Display = 0,
    Thin = 1,
    Depth = 2,
    Rotated = 3,
    Thick = 4,
};

enum class MacroTileMode : u32 {
    Mode_1x4_16 = 0,
    Mode_1x2_16 = 1,
    Mode_1x1_16 = 2,
    Mode_1x1_16_Dup = 3,
    Mode_1x1_8 = 4,
    Mode_1x1_4 = 5,
    Mode_1x1_2 = 6,
    Mode_1x1_2_Dup = 7,
    Mode_1x8_16 = 8,
    Mode_1x4_16_Dup = 9,
    Mode_1x2_16_Dup = 10,
    Mode_1x1_16_Dup2 = 11,
    Mode_1x1_8_Dup = 12,
    Mode_1x1_4_Dup = 13,
    Mode_1x1_2_Dup2 = 14,
    Mode_1x1_2_Dup3 = 15,
};

enum class PipeConfig : u32 {
    P2 = 0,
    P4_8x16 = 4,
    P4_16x16 = 5,
    P4_16x32 = 6,
    P4_32x32 = 7,
    P8_16x16_8x16 = 8,
    P8_16x32_8x16 = 9,
    P8_32x32_8x16 = 10,
    P8_16x32_16x16 = 11,
    P8_32x32_16x16 = 12,
    P8_32x32_16x32 = 13,
    P8_32x64_32x32 = 14,
    P16_32x32_8x16 = 16,
    P16_32x32_16x16 = 17,
    P16 = 18,
};

/// True for the indices that name a tile mode (0 to 26 and 31). Guest registers and descriptors
/// can hold 27 to 30; check with this before any lookup below.
constexpr bool IsValidTileMode(u32 index) {
    return index <= 26 || index == 31;
}

namespace Detail {

[[noreturn]] void UnknownTileMode(u32 value);
[[noreturn]] void UnknownMacroTileMode(u32 value);
[[noreturn]] void UnknownArrayMode(u32 value);
[[noreturn]] void UnknownPipeConfig(u32 value);
[[noreturn]] void InvalidSampleCount(u32 value);
[[noreturn]] void InvalidBpp(u32 value);
[[noreturn]] void NotMacroTiled(u32 tile_mode);

struct TileModeRow {
    bool valid;
    ArrayMode array_mode;
    MicroTileMode micro_tile_mode;
    PipeConfig pipe_config;
    PipeConfig alt_pipe_config;
    u32 sample_split;
    u32 tile_split_hw;
};

struct MacroTileRow {
    u32 bank_width;
    u32 bank_height;
    u32 num_banks;
    u32 aspect;
    u32 alt_bank_height;
    u32 alt_num_banks;
    u32 alt_aspect;
};

struct ArrayModeRow {
    bool macro_tiled;
    u32 thickness;
    bool prt;
};

using AM = ArrayMode;
using MT = MicroTileMode;
using PC = PipeConfig;

inline constexpr TileModeRow kNoTileMode{false, AM::ArrayLinearGeneral, MT::Display, PC::P2, PC::P2, 1, 64};

// Indexed by tile-mode value; 27 to 30 are holes.
inline constexpr std::array<TileModeRow, 32> kTileModes{{
    {true, AM::Array2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {true, AM::Array2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 128},
    {true, AM::Array2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 256},
    {true, AM::Array2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 512},
    {true, AM::Array2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 1024},
    {true, AM::Array1DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {true, AM::ArrayPrt2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 256},
    {true, AM::ArrayPrt2DTiledThin1, MT::Depth, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 1024},
    {true, AM::ArrayLinearAligned, MT::Display, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {true, AM::Array1DTiledThin1, MT::Display, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {true, AM::Array2DTiledThin1, MT::Display, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 2, 64},
    {true, AM::ArrayPrtTiledThin1, MT::Display, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 2, 64},
    {true, AM::ArrayPrt2DTiledThin1, MT::Display, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 2, 64},
    {true, AM::Array1DTiledThin1, MT::Thin, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {true, AM::Array2DTiledThin1, MT::Thin, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 2, 64},
    {true, AM::Array3DTiledThin1, MT::Thin, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 2, 64},
    {true, AM::ArrayPrtTiledThin1, MT::Thin, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 2, 64},
    {true, AM::ArrayPrt2DTiledThin1, MT::Thin, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 2, 64},
    {true, AM::ArrayPrt3DTiledThin1, MT::Thin, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 2, 64},
    {true, AM::Array1DTiledThick, MT::Thick, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {true, AM::Array2DTiledThick, MT::Thick, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {true, AM::Array3DTiledThick, MT::Thick, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 1, 64},
    {true, AM::ArrayPrtTiledThick, MT::Thick, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 1, 64},
    {true, AM::ArrayPrt2DTiledThick, MT::Thick, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {true, AM::ArrayPrt3DTiledThick, MT::Thick, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 1, 64},
    {true, AM::Array2DTiledXThick, MT::Thick, PC::P8_32x32_16x16, PC::P16_32x32_8x16, 1, 64},
    {true, AM::Array3DTiledXThick, MT::Thick, PC::P8_32x32_8x16, PC::P16_32x32_8x16, 1, 64},
    kNoTileMode,
    kNoTileMode,
    kNoTileMode,
    kNoTileMode,
    {true, AM::ArrayLinearGeneral, MT::Display, PC::P2, PC::P2, 1, 64},
}};

// Indexed by macro-tile mode; there is no alternate bank width.
inline constexpr std::array<MacroTileRow, 16> kMacroTileModes{{
    {1, 4, 16, 4, 4, 8, 2},
    {1, 2, 16, 2, 4, 8, 2},
    {1, 1, 16, 2, 2, 8, 1},
    {1, 1, 16, 2, 2, 8, 1},
    {1, 1, 8, 1, 1, 8, 1},
    {1, 1, 4, 1, 1, 8, 1},
    {1, 1, 2, 1, 1, 4, 1},
    {1, 1, 2, 1, 1, 2, 1},
    {1, 8, 16, 4, 4, 16, 2},
    {1, 4, 16, 4, 4, 8, 2},
    {1, 2, 16, 2, 2, 8, 1},
    {1, 1, 16, 2, 1, 8, 1},
    {1, 1, 8, 1, 1, 4, 1},
    {1, 1, 4, 1, 1, 4, 1},
    {1, 1, 2, 1, 1, 2, 1},
    {1, 1, 2, 1, 1, 2, 1},
}};

// Indexed by array mode.
inline constexpr std::array<ArrayModeRow, 16> kArrayModes{{
    {false, 1, false},
    {false, 1, false},
    {false, 1, false},
    {false, 4, false},
    {true, 1, false},
    {true, 1, true},
    {true, 1, true},
    {true, 4, false},
    {true, 8, false},
    {true, 4, true},
    {true, 4, true},
    {true, 1, true},
    {true, 1, false},
    {true, 4, false},
    {true, 8, false},
    {true, 4, true},
}};

constexpr const TileModeRow& TileRow(TileMode mode) {
    const u32 index = static_cast<u32>(mode);
    if (!IsValidTileMode(index)) [[unlikely]] {
        UnknownTileMode(index);
    }
    return kTileModes[index];
}

constexpr const MacroTileRow& MacroRow(MacroTileMode mode) {
    const u32 index = static_cast<u32>(mode);
    if (index >= kMacroTileModes.size()) [[unlikely]] {
        UnknownMacroTileMode(index);
    }
    return kMacroTileModes[index];
}

constexpr const ArrayModeRow& ArrayRow(ArrayMode mode) {
    const u32 index = static_cast<u32>(mode);
    if (index >= kArrayModes.size()) [[unlikely]] {
        UnknownArrayMode(index);
    }
    return kArrayModes[index];
}

constexpr u32 Log2Floor(u32 value) {
    u32 result = 0;
    while (value > 1) {
        value >>= 1;
        ++result;
    }
    return result;
}

} // namespace Detail

constexpr ArrayMode GetArrayMode(TileMode mode) {
    return Detail::TileRow(mode).array_mode;
}
constexpr MicroTileMode GetMicroTileMode(TileMode mode) {
    return Detail::TileRow(mode).micro_tile_mode;
}
constexpr PipeConfig GetPipeConfig(TileMode mode) {
    return Detail::TileRow(mode).pipe_config;
}
constexpr PipeConfig GetAltPipeConfig(TileMode mode) {
    return Detail::TileRow(mode).alt_pipe_config;
}
constexpr u32 GetSampleSplit(TileMode mode) {
    return Detail::TileRow(mode).sample_split;
}
constexpr u32 GetTileSplitHw(TileMode mode) {
    return Detail::TileRow(mode).tile_split_hw;
}

constexpr u32 GetBankWidth(MacroTileMode mode) {
    return Detail::MacroRow(mode).bank_width;
}
constexpr u32 GetBankHeight(MacroTileMode mode) {
    return Detail::MacroRow(mode).bank_height;
}
constexpr u32 GetNumBanks(MacroTileMode mode) {
    return Detail::MacroRow(mode).num_banks;
}
constexpr u32 GetMacrotileAspect(MacroTileMode mode) {
    return Detail::MacroRow(mode).aspect;
}
constexpr u32 GetAltBankHeight(MacroTileMode mode) {
    return Detail::MacroRow(mode).alt_bank_height;
}
constexpr u32 GetAltNumBanks(MacroTileMode mode) {
    return Detail::MacroRow(mode).alt_num_banks;
}
constexpr u32 GetAltMacrotileAspect(MacroTileMode mode) {
    return Detail::MacroRow(mode).alt_aspect;
}

constexpr bool IsMacroTiled(ArrayMode mode) {
    return Detail::ArrayRow(mode).macro_tiled;
}
/// Slices per micro tile: 1, 4 or 8.
constexpr u32 GetMicroTileThickness(ArrayMode mode) {
    return Detail::ArrayRow(mode).thickness;
}
constexpr bool IsPrt(ArrayMode mode) {
    return Detail::ArrayRow(mode).prt;
}

constexpr u32 GetPipeCount(PipeConfig config) {
    switch (config) {
    case PipeConfig::P2:
        return 2;
    case PipeConfig::P8_32x32_8x16:
    case PipeConfig::P8_32x32_16x16:
        return 8;
    case PipeConfig::P16_32x32_8x16:
        return 16;
    default:
        Detail::UnknownPipeConfig(static_cast<u32>(config));
    }
}

/// Tile split in bytes. `bpp` is the element size in bits.
constexpr u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode,
                                 u32 bpp) {
    if (micro_tile_mode == MicroTileMode::Depth) {
        return GetTileSplitHw(tile_mode);
    }
    const u32 sample_bytes = GetMicroTileThickness(array_mode) * bpp * 8;
    const u32 split = sample_bytes * GetSampleSplit(tile_mode);
    return split < 256 ? 256 : (split > 1024 ? 1024 : split);
}

/// Macro-tile mode of a macro-tiled surface. Below 64 bytes per micro tile (4-bit blocks, thin,
/// one sample) the hardware rule has no mode; those surfaces get the smallest one, as if the
/// micro tile held 64 bytes, so that layout and swizzle stay defined.
constexpr MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples) {
    if (num_samples == 0 || num_samples > 16 || (num_samples & (num_samples - 1)) != 0) [[unlikely]] {
        Detail::InvalidSampleCount(num_samples);
    }
    if (bpp == 0 || bpp > 128) [[unlikely]] {
        Detail::InvalidBpp(bpp);
    }
    const ArrayMode array_mode = GetArrayMode(tile_mode);
    if (!IsMacroTiled(array_mode)) [[unlikely]] {
        Detail::NotMacroTiled(static_cast<u32>(tile_mode));
    }
    const u32 sample_bytes = GetMicroTileThickness(array_mode) * bpp * 8;
    const u32 tile_split = CalculateTileSplit(tile_mode, array_mode, GetMicroTileMode(tile_mode), bpp);
    u32 tile_bytes = sample_bytes * num_samples;
    tile_bytes = tile_bytes < tile_split ? tile_bytes : tile_split;
    if (tile_bytes < 64) {
        tile_bytes = 64;
    }
    const u32 mode = Detail::Log2Floor(tile_bytes / 64) + (IsPrt(array_mode) ? 8 : 0);
    return static_cast<MacroTileMode>(mode);
}

/// The enumerator's name ("Thin1DThin"); empty for a value that is not a tile mode.
std::string_view NameOf(TileMode mode);

} // namespace AmdGpu

namespace VideoCore {

struct MacroTileExtent {
    u32 width;
    u32 height;
    constexpr bool operator==(const MacroTileExtent&) const = default;
};

/// [sample row: 2^r samples][tile mode 0..26][element-size column: 8 << c bits]
using MacroTileExtentTable = std::array<std::array<std::array<MacroTileExtent, 5>, 27>, 4>;

namespace Detail {

constexpr MacroTileExtent ComputeMacroTileExtent(AmdGpu::TileMode mode, u32 bpp, u32 num_samples, bool alt) {
    using namespace AmdGpu;
    if (!IsMacroTiled(GetArrayMode(mode))) {
        return {0, 0};
    }
    const MacroTileMode m = CalculateMacrotileMode(mode, bpp, num_samples);
    const u32 pipes = GetPipeCount(alt ? GetAltPipeConfig(mode) : GetPipeConfig(mode));
    const u32 bank_width = alt ? 1 : GetBankWidth(m);
    const u32 bank_height = alt ? GetAltBankHeight(m) : GetBankHeight(m);
    const u32 banks = alt ? GetAltNumBanks(m) : GetNumBanks(m);
    const u32 aspect = alt ? GetAltMacrotileAspect(m) : GetMacrotileAspect(m);
    return {8 * bank_width * pipes * aspect, 8 * bank_height * banks / aspect};
}

constexpr MacroTileExtentTable BuildMacroTileExtents(bool alt) {
    MacroTileExtentTable table{};
    for (u32 row = 0; row < 4; ++row) {
        for (u32 mode = 0; mode < 27; ++mode) {
            for (u32 column = 0; column < 5; ++column) {
                table[row][mode][column] =
                    ComputeMacroTileExtent(static_cast<AmdGpu::TileMode>(mode), 8u << column, 1u << row, alt);
            }
        }
    }
    return table;
}

} // namespace Detail

inline constexpr MacroTileExtentTable macro_tile_extents = Detail::BuildMacroTileExtents(false);
inline constexpr MacroTileExtentTable macro_tile_extents_alt = Detail::BuildMacroTileExtents(true);

/// Extent of one macro tile in texels. `bpp` picks the column of the next lower power of two (96
/// bits read the 64-bit column), `num_samples` (1 to 8) the row of the next lower power of two.
/// `mode` must be a tile mode below 27.
constexpr MacroTileExtent GetMacroTileExtents(AmdGpu::TileMode mode, u32 bpp, u32 num_samples, bool alt) {
    if (num_samples < 1 || num_samples > 8) [[unlikely]] {
        AmdGpu::Detail::InvalidSampleCount(num_samples);
    }
    if (bpp < 8 || bpp > 255) [[unlikely]] {
        AmdGpu::Detail::InvalidBpp(bpp);
    }
    if (static_cast<u32>(mode) >= 27) [[unlikely]] {
        AmdGpu::Detail::UnknownTileMode(static_cast<u32>(mode));
    }
    const u32 row = AmdGpu::Detail::Log2Floor(num_samples);
    const u32 column = AmdGpu::Detail::Log2Floor(bpp) - 3;
    return (alt ? macro_tile_extents_alt : macro_tile_extents)[row][static_cast<u32>(mode)][column];
}

} // namespace VideoCore
