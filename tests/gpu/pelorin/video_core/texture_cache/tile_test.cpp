/*
 * Checks how ComputeImageSize turns the parameters of a surface into a total size, a place for
 * each level and a mask of micro-tiled levels. Most tests describe a surface, pass it through one
 * helper that picks the matching array mode, and compare the result with figures worked out by
 * hand. Others derive the expected sizes from the macro and micro tile helpers, or hold the
 * precomputed power-of-two block tables against the computed layout. The tests share no state and
 * can run in any order.
 */
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/tile.h"

namespace {

using namespace VideoCore;
using AmdGpu::ArrayMode;
using AmdGpu::TileMode;

// Pitch and height are in texels for block formats too, while num_bits then counts a whole block.
// A 1x1 surface of 128-bit blocks is padded to 32x32 texels, which is 8 * 8 blocks * 16 bytes =
// 1024.
struct Surface {
    u32 pitch, height, depth, levels, layers, num_bits, num_samples;
    bool is_block, is_pow2;
    TileMode tile_mode;
};

struct Layout {
    bool fits;
    u32 size;
    u32 micro_tiled_mips;
    std::vector<MipInfo> mips;
};

Layout Compute(const Surface& s) {
    // An invalid tile mode has no array mode to look up, so a fixed one is passed and the refusal
    // is left to ComputeImageSize.
    Layout out{};
    std::array<MipInfo, 16> mips{};
    const ArrayMode array_mode = AmdGpu::IsValidTileMode(static_cast<u32>(s.tile_mode))
                                     ? AmdGpu::GetArrayMode(s.tile_mode)
                                     : ArrayMode::Array2DTiledThin1;
    out.fits = ComputeImageSize(s.pitch, s.height, s.depth, s.levels, s.layers, s.num_bits, s.num_samples, s.is_block,
                                s.is_pow2, false, s.tile_mode, array_mode, &out.size,
                                &out.micro_tiled_mips, mips.data());
    // Levels are capped at 16, the length of the array, so a larger count cannot read past its
    // end.
    out.mips.assign(mips.begin(), mips.begin() + (s.levels < 16 ? s.levels : 16));
    return out;
}

// The sizes can be followed by hand. The 100x1 linear row pads its pitch to 128, so it takes 128 *
// 4 = 512 bytes; linear general keeps 100 * 3 * 4 bytes for each of 2 layers, 2400 in all.
TEST(SurfaceSize, WorkedExamples) {
    struct Case {
        const char* name;
        Surface surface;
        u32 size;
        u32 micro_tiled_mips;
        MipInfo level0;
    };
    const std::array<Case, 8> cases{{
        {"1x1 128-bit blocks", {1, 1, 1, 1, 1, 128, 1, true, false, TileMode::Thin1DThin}, 1024, 0, {1024, 32, 32, 0}},
        {"128x128 BC7 chain", {128, 128, 1, 8, 1, 128, 1, true, false, TileMode::Thin1DThin}, 26624, 0,
         {16384, 128, 128, 0}},
        {"linear 100x1", {100, 1, 1, 1, 1, 32, 1, false, false, TileMode::DisplayLinearAligned}, 512, 0,
         {512, 128, 1, 0}},
        {"linear 64x1", {64, 1, 1, 1, 1, 32, 1, false, false, TileMode::DisplayLinearAligned}, 256, 0, {256, 64, 1, 0}},
        {"2D thin 100x100", {100, 100, 1, 1, 1, 32, 1, false, false, TileMode::Thin2DThin}, 65536, 0,
         {65536, 128, 128, 0}},
        // 64x64 macro tiles, 3 slices rounded to 4; level 1 (32x32) is micro-tiled, still 4 deep.
        {"2D thick volume", {64, 64, 3, 2, 1, 32, 1, false, false, TileMode::Thick2DThick}, 65536 + 16384, 0b10,
         {65536, 64, 64, 0}},
        {"no levels", {64, 64, 1, 0, 1, 32, 1, false, false, TileMode::Thin2DThin}, 0, 0, {}},
        // Linear-general has no padding at all.
        {"linear general", {100, 3, 1, 1, 2, 32, 1, false, false, TileMode::DisplayLinearGeneral}, 2400, 0,
         {2400, 100, 3, 0}},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout layout = Compute(c.surface);
        EXPECT_TRUE(layout.fits);
        EXPECT_EQ(layout.size, c.size);
        EXPECT_EQ(layout.micro_tiled_mips, c.micro_tiled_mips);
        // A surface without levels yields an empty vector, which has no first element to compare.
        if (!layout.mips.empty()) {
            EXPECT_EQ(layout.mips[0], c.level0);
        }
    }
}

TEST(SurfaceSize, LevelsArePackedAndSmallMacroTiledLevelsAreMicroTiled) {
    const Layout bc7 = Compute({128, 128, 1, 8, 1, 128, 1, true, false, TileMode::Thin1DThin});
    // 128 texels are 32 blocks, so level 0 takes 32 * 32 * 16 = 16384 bytes. From 32 texels down
    // the padding keeps each level at 1024.
    const std::array<u32, 8> sizes{16384, 4096, 1024, 1024, 1024, 1024, 1024, 1024};
    u32 offset = 0;
    for (u32 m = 0; m < 8; ++m) {
        EXPECT_EQ(bc7.mips[m].size, sizes[m]) << m;
        EXPECT_EQ(bc7.mips[m].offset, offset) << m;
        offset += sizes[m];
    }

    // Thin2DThin at 32 bits has 128x64 macro tiles: 256x256 keeps levels 0 to 1 (128x128) macro-tiled.
    const Layout thin = Compute({256, 256, 1, 5, 1, 32, 1, false, false, TileMode::Thin2DThin});
    // Bits 2 to 4 are set: level 2 is 64x64, narrower than a 128 texel macro tile, and the levels
    // after it are smaller still.
    EXPECT_EQ(thin.micro_tiled_mips, 0b11100u);
    // Level 0 is macro-tiled however small.
    EXPECT_EQ(Compute({16, 16, 1, 1, 1, 32, 1, false, false, TileMode::Thin2DThin}).mips[0].pitch, 128);
}

TEST(SurfaceSize, ExtraThickRoundsMacroLevelsToEightSlicesAndMicroLevelsToFour) {
    // The extent is asked for instead of written out, so level 0 is exactly one macro tile and
    // level 1, at half the size, has to drop to micro tiles.
    const MacroTileExtent extent = GetMacroTileExtents(TileMode::Thick2DXThick, 32, 1, false);
    const Layout layout =
        Compute({extent.width, extent.height, 3, 2, 1, 32, 1, false, false, TileMode::Thick2DXThick});
    ASSERT_TRUE(layout.fits);
    const u64 slice0 = u64{extent.width} * extent.height * 4;
    EXPECT_EQ(layout.mips[0].size, slice0 * 8);
    EXPECT_EQ(layout.micro_tiled_mips, 0b10u);
    // This is the size of one slice, so the expected level is four of them.
    const LevelSize micro = ImageSizeMicroTiled(extent.width / 2, extent.height / 2, 4, 32, 1);
    EXPECT_EQ(layout.mips[1].size, micro.size * 4);
}

TEST(SurfaceSize, SurfacesBeyondThirtyTwoBitsAreReportedNotWrapped) {
    // 16384 x 16384 x 128 bits is 4 GiB in one layer.
    const Layout huge = Compute({16384, 16384, 1, 1, 1, 128, 1, false, false, TileMode::Thin2DThin});
    EXPECT_FALSE(huge.fits);
    // A refused surface reports size 0, not the low 32 bits of the true size.
    EXPECT_EQ(huge.size, 0u);
    const Layout many_layers = Compute({4096, 4096, 1, 1, 2048, 32, 1, false, false, TileMode::Thin1DThin});
    EXPECT_FALSE(many_layers.fits);
    // Just below the limit still fits.
    const Layout big = Compute({16384, 16384, 1, 1, 3, 32, 1, false, false, TileMode::Thin2DThin});
    // Three layers of 16384 * 16384 * 4 bytes are 3 GiB, which an unsigned 32-bit size can still
    // hold.
    EXPECT_TRUE(big.fits);
    EXPECT_EQ(big.size, 3u * 16384 * 16384 * 4);
}

TEST(SurfaceSize, UnsizeableParametersAreRefused) {
    struct Case {
        u32 num_bits, num_samples;
        u32 tile_mode;
    };
    // Each row departs in one value from 32 bits, 1 sample and tile mode 14, so a failure points
    // at that value.
    for (const Case& c : std::array<Case, 5>{{{32, 1, 27}, {0, 1, 14}, {256, 1, 14}, {32, 16, 14}, {4, 1, 14}}}) {
        const Layout layout =
            Compute({64, 64, 1, 1, 1, c.num_bits, c.num_samples, false, false, static_cast<TileMode>(c.tile_mode)});
        EXPECT_FALSE(layout.fits) << c.num_bits << " " << c.num_samples << " " << c.tile_mode;
    }
    // An array mode that is not the tile mode's own would reach the macro-tile tables without extents.
    std::array<MipInfo, 1> mips{};
    // Starting at 1 makes the final 0 proof that the refusal wrote the size.
    u32 size = 1, micro = 1;
    EXPECT_FALSE(ComputeImageSize(64, 64, 1, 1, 1, 32, 1, false, false, false, TileMode::Thin1DThin,
                                  ArrayMode::Array2DTiledThin1, &size, &micro, mips.data()));
    EXPECT_EQ(size, 0u);
}

TEST(SurfaceSize, Pow2BlockTablesEqualTheGeneralPath) {
    // Here k is the base-2 logarithm of the edge and also the index of the last level.
    struct Telling {
        const std::array<TableEntry, 12>* table;
        u32 k, guest_size;
        MipInfo level0, last;
    };
    // For k = 6 the levels are 4096 bytes and six times 1024, 10240 in all, and the last begins at
    // 4096 + 5 * 1024 = 9216.
    const std::array<Telling, 5> rows{{
        {&Pow2Bcn128ImageTable, 0, 1024, {1024, 32, 32, 0}, {1024, 32, 32, 0}},
        {&Pow2Bcn128ImageTable, 6, 10240, {4096, 64, 64, 0}, {1024, 32, 32, 9216}},
        {&Pow2Bcn128ImageTable, 11, 5597184, {4194304, 2048, 2048, 0}, {1024, 32, 32, 5596160}},
        {&Pow2Bcn64ImageTable, 0, 512, {512, 32, 32, 0}, {512, 32, 32, 0}},
        {&Pow2Bcn64ImageTable, 11, 2798592, {2097152, 2048, 2048, 0}, {512, 32, 32, 2798080}},
    }};
    for (const Telling& r : rows) {
        const TableEntry& e = (*r.table)[r.k];
        EXPECT_EQ(e.guest_size, r.guest_size) << r.k;
        EXPECT_EQ(e.mips_layout[0], r.level0) << r.k;
        EXPECT_EQ(e.mips_layout[r.k], r.last) << r.k;
    }
    for (const auto& [table, bits] : {std::pair{&Pow2Bcn128ImageTable, 128u}, std::pair{&Pow2Bcn64ImageTable, 64u}}) {
        for (u32 k = 0; k < 12; ++k) {
            const Layout general = Compute({1u << k, 1u << k, 1, k + 1, 1, bits, 1, true, true, TileMode::Thin1DThin});
            const TableEntry& e = (*table)[k];
            EXPECT_EQ(e.guest_size, general.size) << bits << " " << k;
            EXPECT_EQ(e.micro_tiled_mips, 0u);
            for (u32 m = 0; m < 16; ++m) {
                // Entries past level k must be default values, so a copied table row leaves no
                // stale levels behind.
                EXPECT_EQ(e.mips_layout[m], m <= k ? general.mips[m] : MipInfo{}) << bits << " " << k << " " << m;
            }
        }
    }
}

} // namespace
