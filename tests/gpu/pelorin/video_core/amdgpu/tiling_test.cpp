/*
 * Checks the tile-mode tables and the sizes derived from them. At compile time each macro-tile
 * extent is recomputed from pipes, banks and aspect, and a few are compared with fixed numbers.
 * The run-time tests then follow the chain that leads there: properties of a tile mode, its tile
 * split, the macro-tile mode chosen from element size and samples, and the bank swizzle of an
 * image descriptor. The last ones cover names and values outside the tables, which stop with a
 * message. `alt` selects the second set of pipe and bank settings throughout.
 */
#include <array>
#include <string_view>

#include <gtest/gtest.h>

#include "gpu/shim/common/stop_capture.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling.h"

namespace tiling_test {

using namespace AmdGpu;
using VideoCore::GetMacroTileExtents;
using VideoCore::MacroTileExtent;

// The tables are built by the rule at compile time; this guards them against later hand edits and
// checks the numbers the hardware documentation gives.
constexpr bool ExtentTablesFollowTheRule() {
    for (u32 alt = 0; alt < 2; ++alt) {
        const auto& table = alt ? VideoCore::macro_tile_extents_alt : VideoCore::macro_tile_extents;
        // Rows stand for 1, 2, 4 and 8 samples and columns for 8 to 128 bits per element, both as
        // powers of two; `1u << row` and `8u << column` turn the indices back into those numbers.
        for (u32 row = 0; row < 4; ++row) {
            for (u32 mode = 0; mode < 27; ++mode) {
                for (u32 column = 0; column < 5; ++column) {
                    const auto tile_mode = static_cast<TileMode>(mode);
                    // Modes that are not macro-tiled keep 0x0, and CalculateMacrotileMode must not
                    // be called for them, as it stops on such a mode.
                    MacroTileExtent expected{0, 0};
                    if (IsMacroTiled(GetArrayMode(tile_mode))) {
                        const MacroTileMode m = CalculateMacrotileMode(tile_mode, 8u << column, 1u << row);
                        const u32 pipes = GetPipeCount(alt ? GetAltPipeConfig(tile_mode) : GetPipeConfig(tile_mode));
                        const u32 aspect = alt ? GetAltMacrotileAspect(m) : GetMacrotileAspect(m);
                        const u32 bank_h = alt ? GetAltBankHeight(m) : GetBankHeight(m);
                        const u32 banks = alt ? GetAltNumBanks(m) : GetNumBanks(m);
                        // The sides are built from 8x8 micro tiles: width from bank width, pipes
                        // and aspect, height from bank height and banks divided by aspect. For
                        // Thin2DThin at 32 bits the factors come to 16 and 8, giving 128x64. The
                        // alternate set takes the bank width as 1.
                        expected = {8 * (alt ? 1 : GetBankWidth(m)) * pipes * aspect, 8 * bank_h * banks / aspect};
                    }
                    if (!(table[row][mode][column] == expected)) {
                        // A false result fails the static_assert below, so a wrong table entry
                        // stops the build.
                        return false;
                    }
                }
            }
        }
    }
    return true;
}
static_assert(ExtentTablesFollowTheRule());
// Fixed numbers are needed as well: the check above uses the same helper functions as the rule, so
// an error in one of them could pass there.
static_assert(GetMacroTileExtents(TileMode::Thin2DThin, 32, 1, false) == MacroTileExtent{128, 64});
static_assert(GetMacroTileExtents(TileMode::Thin2DThin, 32, 1, true) == MacroTileExtent{128, 128});
static_assert(GetMacroTileExtents(TileMode::Thick2DThick, 32, 1, false) == MacroTileExtent{64, 64});
static_assert(GetMacroTileExtents(TileMode::Thick2DThick, 32, 1, true) == MacroTileExtent{128, 64});

TEST(Tiling, EveryDepth2DThin64EntryIs256By128) {
    for (u32 row = 0; row < 4; ++row) {
        for (u32 column = 0; column < 5; ++column) {
            // Mode 0 caps the tile split at 64 bytes, which is already the size of an 8x8 tile at
            // 8 bits and one sample. Larger elements and more samples are cut to the same size, so
            // the macro-tile mode and the extent never change.
            EXPECT_EQ(VideoCore::macro_tile_extents[row][0][column], (MacroTileExtent{256, 128}))
                << row << " " << column;
        }
    }
}

TEST(Tiling, ExtentLookupRoundsElementSizeAndSamplesDown) {
    struct Case {
        u32 bpp, samples, same_bpp, same_samples;
    };
    // Each input is paired with the power of two below it: 96 bits reads the 64-bit column, 24 the
    // 16-bit one, 3 samples the row for 2 and 7 the row for 4.
    for (const Case& c : std::array<Case, 4>{{{96, 1, 64, 1}, {24, 1, 16, 1}, {32, 3, 32, 2}, {128, 7, 128, 4}}}) {
        for (bool alt : {false, true}) {
            EXPECT_EQ(GetMacroTileExtents(TileMode::Thin2DThin, c.bpp, c.samples, alt),
                      GetMacroTileExtents(TileMode::Thin2DThin, c.same_bpp, c.same_samples, alt))
                << c.bpp << " bits, " << c.samples << " samples";
        }
    }
    // The loop above compares lookups with each other, so it would also pass if they shared a
    // wrong answer. These two pin the result, the second for a mode without macro tiles.
    EXPECT_EQ(GetMacroTileExtents(TileMode::Thin2DThin, 96, 1, false), (MacroTileExtent{128, 64}));
    EXPECT_EQ(GetMacroTileExtents(TileMode::Display1DThin, 32, 1, false), (MacroTileExtent{0, 0}));
}

TEST(Tiling, PerTileModeRowsMatchTheConfiguration) {
    struct Row {
        TileMode mode;
        ArrayMode array;
        MicroTileMode micro;
        PipeConfig pipe;
        PipeConfig alt_pipe;
        u32 sample_split;
    };
    // One row for each of several array modes. Depth and thick rows have a sample split of 1, the
    // thin and display ones with macro tiles 2, and the general linear mode keeps P2 in both pipe
    // columns.
    constexpr std::array<Row, 8> rows{{
        {TileMode::Depth2DThin64, ArrayMode::Array2DTiledThin1, MicroTileMode::Depth, PipeConfig::P8_32x32_16x16,
         PipeConfig::P16_32x32_8x16, 1},
        {TileMode::Depth2DThinPrt1K, ArrayMode::ArrayPrt2DTiledThin1, MicroTileMode::Depth,
         PipeConfig::P8_32x32_16x16, PipeConfig::P16_32x32_8x16, 1},
        {TileMode::DisplayThinPrt, ArrayMode::ArrayPrtTiledThin1, MicroTileMode::Display, PipeConfig::P8_32x32_8x16,
         PipeConfig::P16_32x32_8x16, 2},
        {TileMode::Thin3DThin, ArrayMode::Array3DTiledThin1, MicroTileMode::Thin, PipeConfig::P8_32x32_8x16,
         PipeConfig::P16_32x32_8x16, 2},
        {TileMode::Thick1DThick, ArrayMode::Array1DTiledThick, MicroTileMode::Thick, PipeConfig::P8_32x32_16x16,
         PipeConfig::P16_32x32_8x16, 1},
        {TileMode::Thick3DThickPrt, ArrayMode::ArrayPrt3DTiledThick, MicroTileMode::Thick, PipeConfig::P8_32x32_8x16,
         PipeConfig::P16_32x32_8x16, 1},
        {TileMode::Thick2DXThick, ArrayMode::Array2DTiledXThick, MicroTileMode::Thick, PipeConfig::P8_32x32_16x16,
         PipeConfig::P16_32x32_8x16, 1},
        {TileMode::DisplayLinearGeneral, ArrayMode::ArrayLinearGeneral, MicroTileMode::Display, PipeConfig::P2,
         PipeConfig::P2, 1},
    }};
    for (const Row& r : rows) {
        // Names the tile mode in a failure message, since the same five checks run for each row.
        SCOPED_TRACE(NameOf(r.mode));
        EXPECT_EQ(GetArrayMode(r.mode), r.array);
        EXPECT_EQ(GetMicroTileMode(r.mode), r.micro);
        EXPECT_EQ(GetPipeConfig(r.mode), r.pipe);
        EXPECT_EQ(GetAltPipeConfig(r.mode), r.alt_pipe);
        EXPECT_EQ(GetSampleSplit(r.mode), r.sample_split);
    }
}

TEST(Tiling, TileSplitFollowsDepthTableOrThicknessRule) {
    // A depth mode brings its own split, so the element size makes no difference here.
    for (u32 bpp : {8u, 16u, 32u, 64u, 128u}) {
        EXPECT_EQ(CalculateTileSplit(TileMode::Depth2DThin256, ArrayMode::Array2DTiledThin1, MicroTileMode::Depth, bpp),
                  256u);
    }
    // For the other modes the split is the bytes of one tile times the sample split, held between
    // 256 and 1024. Thin at 32 bits: 64 texels x 4 bytes = 256, times 2 = 512. At 8 bits the
    // product is 128 and is raised to 256.
    struct Case {
        TileMode mode;
        u32 bpp;
        u32 split;
    };
    // Thin 2D, two-sample split: 8 bpp is clamped up to 256; thick 128 bpp is clamped down to 1024.
    for (const Case& c : std::array<Case, 4>{{{TileMode::Thin2DThin, 32, 512},
                                              {TileMode::Thin2DThin, 8, 256},
                                              {TileMode::Thin2DThin, 64, 1024},
                                              {TileMode::Thick2DThick, 128, 1024}}}) {
        EXPECT_EQ(CalculateTileSplit(c.mode, GetArrayMode(c.mode), GetMicroTileMode(c.mode), c.bpp), c.split)
            << NameOf(c.mode) << " " << c.bpp;
    }
}

TEST(Tiling, MacrotileModeCases) {
    struct Case {
        TileMode mode;
        u32 bpp, samples;
        MacroTileMode expected;
    };
    // The mode follows from the bytes of a tile over its samples, capped by the split, and moves
    // on one step per doubling from 64 to 1024. Thin2DThin at 32 bits has 256 bytes, the third
    // mode; with 4 samples it has 1024, cut to the split of 512, the fourth. Partially resident
    // modes count the same way in a second group that starts at 8.
    constexpr std::array<Case, 8> cases{{
        {TileMode::Thin2DThin, 32, 1, MacroTileMode::Mode_1x1_16},
        {TileMode::Thin2DThin, 32, 4, MacroTileMode::Mode_1x1_16_Dup},
        {TileMode::ThinThinPrt, 32, 1, MacroTileMode::Mode_1x2_16_Dup},
        {TileMode::Display2DThin, 128, 1, MacroTileMode::Mode_1x1_8},
        {TileMode::Depth2DThin64, 128, 8, MacroTileMode::Mode_1x4_16},  // depth split caps at 64 bytes
        {TileMode::Thick2DXThick, 32, 1, MacroTileMode::Mode_1x1_8},    // 8 slices x 256 bytes, split 1024
        {TileMode::Thin2DThin, 4, 1, MacroTileMode::Mode_1x4_16},       // 32 bytes: the smallest mode
        {TileMode::Thin3DThinPrt, 4, 1, MacroTileMode::Mode_1x8_16},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(CalculateMacrotileMode(c.mode, c.bpp, c.samples), c.expected)
            << NameOf(c.mode) << " " << c.bpp << " bits " << c.samples << " samples";
    }
}

// Address bits 12 and up, masked with the alternate bank count of the descriptor's macro-tile
// mode: 8 banks for the plain thin modes, 16 for the smallest partially resident one, 4 for the
// largest one.
TEST(Tiling, BankSwizzleOfAnAlternateTiledDescriptor) {
    struct Case {
        const char* what;
        bool alt;
        u32 tiling;
        DataFormat format;
        ImageType type;
        u32 last_level;
        u8 expected;
    };
    // Shifted right by 12 this is 0x1234F, whose low four bits are ones, so the mask itself comes
    // out: 7 for 8 banks, 15 for 16 and 3 for 4.
    constexpr VAddr Address = 0x1234'F000;
    // The tiling numbers are tile modes: 14 is Thin2DThin, 13 Thin1DThin, 8 DisplayLinearAligned,
    // 6 and 7 the partially resident depth modes with splits of 256 bytes and 1 KiB. 28 has no
    // mode. The cases that expect 0 each break one condition for a swizzle.
    const std::array cases{
        Case{"thin, 32 bits: 8 banks", true, 14, DataFormat::Format8_8_8_8, ImageType::Color2D, 0, 7},
        Case{"thin, 4 samples: 8 banks", true, 14, DataFormat::Format8_8_8_8, ImageType::Color2DMsaa, 2, 7},
        Case{"thin, BC1 (4 bits a texel): 8 banks", true, 14, DataFormat::FormatBc1, ImageType::Color2D, 0, 7},
        Case{"partially resident, 64 bytes a tile: 16 banks", true, 6, DataFormat::Format8, ImageType::Color2D, 0,
             15},
        Case{"partially resident, 1 KiB a tile: 4 banks", true, 7, DataFormat::Format32_32_32_32,
             ImageType::Color2D, 0, 3},
        Case{"not alternate-tiled", false, 14, DataFormat::Format8_8_8_8, ImageType::Color2D, 0, 0},
        Case{"1D tiling", true, 13, DataFormat::Format8_8_8_8, ImageType::Color2D, 0, 0},
        Case{"linear", true, 8, DataFormat::Format8_8_8_8, ImageType::Color2D, 0, 0},
        Case{"no tile mode", true, 28, DataFormat::Format8_8_8_8, ImageType::Color2D, 0, 0},
        Case{"no data format", true, 14, DataFormat::FormatInvalid, ImageType::Color2D, 0, 0},
        Case{"32 samples", true, 14, DataFormat::Format8_8_8_8, ImageType::Color2DMsaa, 5, 0},
    };
    for (const Case& c : cases) {
        Image image{};
        // The descriptor keeps the address in units of 256 bytes.
        image.base_address.Assign(Address >> 8);
        image.tiling_index.Assign(c.tiling);
        image.data_format.Assign(static_cast<u32>(c.format));
        image.type.Assign(c.type);
        // For multisampled images this field holds the sample count as a power of two: 2 means 4
        // samples, and 5 means 32, which gets no swizzle.
        image.last_level.Assign(c.last_level);
        EXPECT_EQ(image.GetBankSwizzle(c.alt), c.expected) << c.what;
    }
}

TEST(Tiling, MacrotileModesStayInTheirRangeForEverySurface) {
    for (u32 mode = 0; mode < 27; ++mode) {
        const auto tile_mode = static_cast<TileMode>(mode);
        const ArrayMode array = GetArrayMode(tile_mode);
        if (!IsMacroTiled(array)) {
            continue;
        }
        // Partially resident modes use the macro-tile modes from 8 up, the others those from 0 up.
        const u32 base = IsPrt(array) ? 8 : 0;
        for (u32 bpp = 8; bpp <= 128; bpp *= 2) {
            for (u32 samples = 1; samples <= 8; samples *= 2) {
                const u32 m = static_cast<u32>(CalculateMacrotileMode(tile_mode, bpp, samples));
                EXPECT_GE(m, base) << NameOf(tile_mode);
                // Five modes to a group, one for each tile size of 64, 128, 256, 512 and 1024
                // bytes.
                EXPECT_LE(m, base + 4) << NameOf(tile_mode);
            }
        }
    }
}

TEST(Tiling, NamesOfTileModes) {
    // The position is the tile mode's number, so the gap from 27 to 30 has to stay for
    // DisplayLinearGeneral to be 31.
    constexpr std::array<std::string_view, 32> names{
        "Depth2DThin64", "Depth2DThin128", "Depth2DThin256",     "Depth2DThin512",  "Depth2DThin1K",
        "Depth1DThin",   "Depth2DThinPrt256", "Depth2DThinPrt1K", "DisplayLinearAligned", "Display1DThin",
        "Display2DThin", "DisplayThinPrt", "Display2DThinPrt",   "Thin1DThin",      "Thin2DThin",
        "Thin3DThin",    "ThinThinPrt",    "Thin2DThinPrt",      "Thin3DThinPrt",   "Thick1DThick",
        "Thick2DThick",  "Thick3DThick",   "ThickThickPrt",      "Thick2DThickPrt", "Thick3DThickPrt",
        "Thick2DXThick", "Thick3DXThick",  "",                   "",                "",
        "",              "DisplayLinearGeneral"};
    for (u32 i = 0; i < names.size(); ++i) {
        EXPECT_EQ(NameOf(static_cast<TileMode>(i)), names[i]) << i;
        // A mode counts as valid exactly when it has a name, so the two functions have to change
        // together.
        EXPECT_EQ(IsValidTileMode(i), !names[i].empty()) << i;
    }
    // One past the table: the name lookup returns an empty name here, where GetArrayMode would
    // stop.
    EXPECT_EQ(NameOf(static_cast<TileMode>(32)), "");
}

TEST(Tiling, ValuesOutsideTheTablesStopWithTheirMessage) {
    struct Case {
        // A plain function pointer, so the lambdas below cannot capture anything.
        void (*call)();
        std::string_view message;
    };
    // The first four pass a value that the lookup has no entry for. The last passes a valid mode
    // that breaks a precondition: Thin1DThin has no macro tiles.
    const std::array<Case, 5> cases{{
        {[] { (void)GetArrayMode(static_cast<TileMode>(28)); }, "Unknown tile mode = 28"},
        {[] { (void)GetBankHeight(static_cast<MacroTileMode>(16)); }, "Unknown macro tile mode = 16"},
        {[] { (void)IsPrt(static_cast<ArrayMode>(16)); }, "Unknown array mode = 16"},
        {[] { (void)GetPipeCount(PipeConfig::P4_8x16); }, "Unknown pipe config = 4"},
        {[] { (void)CalculateMacrotileMode(TileMode::Thin1DThin, 32, 1); }, "Tile mode not macro tiled"},
    }};
    for (const Case& c : cases) {
        const auto result = Kq::Test::CaptureStop(c.call);
        EXPECT_TRUE(result.stopped) << c.message;
        // Searches for the message as a part of the log, so text around it does not matter; the
        // whole log is printed when it is absent.
        EXPECT_NE(result.log.find(c.message), std::string::npos) << result.log;
    }
}

} // namespace tiling_test
