// The CPU model of GCN addressing on its own: micro-tile orders and addresses checked by hand,
// its macro tiles against the layout tables, and properties over whole surfaces.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_layout_reference.h"
#include "tiling_surfaces.h"
#include "video_core/texture_cache/image_info.h"

namespace gcn_layout_reference_test {

using namespace GcnReference;
using AmdGpu::MicroTileMode;
using AmdGpu::TileMode;

// One row of the pixel-order table: where each of x0 x1 x2 y0 y1 y2 z0 z1 z2 lands in the index
// (-1: nowhere), probed one bit at a time, and one combined coordinate worked out by hand.
struct OrderRow {
    MicroTileMode mode;
    u32 bits;
    u32 thickness;
    std::array<int, 9> positions;
    u32 x, y, z, index;
};

TEST(GcnReferenceTest, PixelOrderInsideAMicroTileFollowsEachRowOfTheTable) {
    using M = MicroTileMode;
    const std::vector<OrderRow> rows{
        {M::Display, 8, 1, {0, 1, 2, 4, 3, 5, -1, -1, -1}, 5, 3, 0, 0b011101},
        {M::Display, 16, 1, {0, 1, 2, 3, 4, 5, -1, -1, -1}, 5, 3, 0, 0b011101},
        {M::Display, 32, 1, {0, 1, 3, 2, 4, 5, -1, -1, -1}, 5, 3, 0, 0b011101},
        {M::Display, 64, 1, {0, 2, 3, 1, 4, 5, -1, -1, -1}, 6, 1, 0, 0b001110},
        {M::Display, 128, 1, {0, 2, 4, 1, 3, 5, -1, -1, -1}, 7, 7, 0, 63},
        {M::Display, 96, 1, {0, 2, 4, 1, 3, 5, -1, -1, -1}, 1, 4, 0, 0b100001},
        {M::Thin, 8, 1, {0, 2, 4, 1, 3, 5, -1, -1, -1}, 3, 5, 0, 0b100111},
        {M::Thin, 32, 1, {0, 2, 4, 1, 3, 5, -1, -1, -1}, 4, 2, 0, 0b011000},
        {M::Depth, 16, 1, {0, 2, 4, 1, 3, 5, -1, -1, -1}, 2, 1, 0, 0b000110},
        {M::Depth, 96, 1, {0, 2, 4, 1, 3, 5, -1, -1, -1}, 7, 0, 0, 0b010101},
        {M::Thin, 128, 1, {0, 2, 4, 1, 3, 5, -1, -1, -1}, 1, 1, 0, 3},
        {M::Thick, 8, 4, {0, 2, 6, 1, 3, 7, 4, 5, -1}, 4, 4, 3, 0b11110000},
        {M::Thick, 16, 4, {0, 2, 6, 1, 3, 7, 4, 5, -1}, 1, 2, 1, 0b00011001},
        {M::Thick, 32, 4, {0, 2, 6, 1, 4, 7, 3, 5, -1}, 2, 2, 2, 0b00110100},
        {M::Thick, 64, 4, {0, 3, 6, 1, 4, 7, 2, 5, -1}, 3, 0, 1, 0b00001101},
        {M::Thick, 96, 4, {0, 3, 6, 1, 4, 7, 2, 5, -1}, 0, 6, 2, 0b10110000},
        {M::Thick, 128, 8, {0, 3, 6, 1, 4, 7, 2, 5, 8}, 0, 0, 7, 0b100100100},
        {M::Rotated, 32, 1, {0, 2, 6, 1, 4, 7, 3, 5, -1}, 7, 7, 0, 0b11010111},
    };
    for (const OrderRow& row : rows) {
        SCOPED_TRACE(MicroTileOrder(row.mode, row.bits, row.thickness));
        for (u32 bit = 0; bit < 9; ++bit) {
            const u32 axis = bit / 3;
            const u32 unit = 1u << (bit % 3);
            const u32 index = PixelIndex(row.mode, row.bits, row.thickness, axis == 0 ? unit : 0,
                                         axis == 1 ? unit : 0, axis == 2 ? unit : 0);
            EXPECT_EQ(index, row.positions[bit] < 0 ? 0u : 1u << row.positions[bit]) << "source bit " << bit;
        }
        EXPECT_EQ(PixelIndex(row.mode, row.bits, row.thickness, row.x, row.y, row.z), row.index);
    }
}

// Worked by hand for a 32-bit Thin2DThin surface of one 128x64 macro tile: macro-tile mode
// 1x1_16 (bank width and height 1, 16 banks, aspect 2), pipes P8_32x32_16x16, 256-byte micro tiles.
TEST(GcnReferenceTest, AddressesWorkedOutByHand) {
    const Layout thin2d = Describe(MakeSurface({TileMode::Thin2DThin, 32, 128, 64}));
    const Layout swizzled = Describe(MakeSurface({TileMode::Thin2DThin, 32, 128, 64, 1, 1, 1, 1, false, 3}));
    const Layout thin1d = Describe(MakeSurface({TileMode::Thin1DThin, 32, 16, 16}));
    const Layout depth4 = Describe(MakeSurface({TileMode::Depth1DThin, 32, 16, 16, 1, 1, 1, 4}));
    struct Case {
        const Layout* layout;
        u32 x, y, slice;
        u64 offset;
    };
    const std::vector<Case> cases{
        {&thin2d, 0, 0, 0, 0},
        {&thin2d, 1, 0, 0, 4},                        // x0 is index bit 0
        {&thin2d, 0, 1, 0, 8},                        // y0 is index bit 1
        {&thin2d, 8, 0, 0, 1 << 8},                   // pipe 1 (x3)
        {&thin2d, 16, 0, 0, 3 << 8},                  // pipe 3 (x4 in p0 and p1)
        {&thin2d, 0, 8, 0, (1 << 8) | (8 << 11)},     // pipe 1 (y3), bank 8 (y3 in b3)
        {&thin2d, 64, 0, 0, 1 << 11},                 // next bank column: bank 1
        {&swizzled, 0, 0, 0, 3 << 11},                // the swizzle picks bank 3
        {&thin1d, 8, 0, 0, 256},                      // second micro tile of the row
        {&thin1d, 0, 8, 0, 512},                      // first micro tile of the second row
        {&thin1d, 3, 2, 0, (1 + 4 + 8) * 4},          // index bits x0, x1 (2), y1 (3)
        {&depth4, 1, 0, 0, 16},                       // a pixel's four samples are adjacent
        {&depth4, 8, 0, 0, 1024},                     // micro tiles of 64 pixels x 4 samples
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TiledOffset(*c.layout, c.x, c.y, c.slice, 0), c.offset) << c.x << "," << c.y;
    }
}

TEST(GcnReferenceTest, MacroTilesMatchTheLayoutTables) {
    for (u32 mode = 0; mode < 27; ++mode) {
        const auto tile_mode = static_cast<TileMode>(mode);
        if (!AmdGpu::IsMacroTiled(AmdGpu::GetArrayMode(tile_mode))) {
            continue;
        }
        for (u32 bits : {8u, 16u, 32u, 64u, 128u}) {
            for (u32 samples : {1u, 2u, 4u, 8u}) {
                const Layout layout = Describe(MakeSurface({tile_mode, bits, 8, 8, 1, 1, 1, samples}));
                const VideoCore::MacroTileExtent extent =
                    VideoCore::GetMacroTileExtents(tile_mode, bits, samples, false);
                EXPECT_EQ(8 * layout.bank_width * layout.pipes * layout.aspect, extent.width)
                    << mode << " " << bits << " " << samples;
                EXPECT_EQ(8 * layout.bank_height * layout.banks / layout.aspect, extent.height)
                    << mode << " " << bits << " " << samples;
            }
        }
    }
    // The examples the layout rules give.
    EXPECT_EQ(VideoCore::GetMacroTileExtents(TileMode::Thin2DThin, 32, 1, false), (VideoCore::MacroTileExtent{128, 64}));
    EXPECT_EQ(VideoCore::GetMacroTileExtents(TileMode::Thick2DThick, 32, 1, false), (VideoCore::MacroTileExtent{64, 64}));
}

// Every sample-0 element lies inside its mip's range and no two share a tiled element; with one
// sample they cover the whole surface, a permutation of [0, guest_size) in elements.
TEST(GcnReferenceTest, ElementAddressesOfWholeSurfacesArePermutationsInsideTheirMips) {
    for (const NamedSurface& surface : TilingSurfaces()) {
        SCOPED_TRACE(surface.name);
        const VideoCore::ImageInfo info = MakeSurface(surface.desc);
        ASSERT_TRUE(info.IsDescribable());
        if (!IsBijective(info)) {
            continue;
        }
        const Layout layout = Describe(info);
        const u32 bytes = layout.element_bytes;
        std::vector<u8> seen(info.guest_size / bytes, 0);
        u64 count = 0;
        u64 outside = 0;
        u64 repeated = 0;
        for (u32 level = 0; level < layout.levels.size(); ++level) {
            const Level& l = layout.levels[level];
            for (u32 slice = 0; slice < l.slices; ++slice) {
                for (u32 y = 0; y < l.height; ++y) {
                    for (u32 x = 0; x < l.pitch; ++x) {
                        const u64 offset = TiledOffset(layout, x, y, slice, level);
                        ++count;
                        if (offset < l.offset || offset + bytes > l.offset + l.size || offset % bytes != 0) {
                            ++outside;
                            continue;
                        }
                        repeated += seen[offset / bytes]++ != 0;
                    }
                }
            }
        }
        EXPECT_EQ(outside, 0u);
        EXPECT_EQ(repeated, 0u);
        if (info.num_samples == 1) {
            EXPECT_EQ(count, seen.size());
        } else {
            EXPECT_EQ(count * info.num_samples, seen.size());
        }
    }
}

TEST(GcnReferenceTest, AThinMicroTileOfA1DSurfaceIs64ContiguousElements) {
    for (u32 bits : {8u, 16u, 32u, 64u, 96u, 128u}) {
        const Layout layout = Describe(MakeSurface({TileMode::Thin1DThin, bits, 64, 32}));
        for (u32 tile_y = 0; tile_y < 4; ++tile_y) {
            for (u32 tile_x = 0; tile_x < 8; ++tile_x) {
                std::vector<u64> elements;
                for (u32 y = 0; y < 8; ++y) {
                    for (u32 x = 0; x < 8; ++x) {
                        elements.push_back(TiledOffset(layout, tile_x * 8 + x, tile_y * 8 + y, 0, 0) /
                                           layout.element_bytes);
                    }
                }
                std::sort(elements.begin(), elements.end());
                EXPECT_EQ(elements.back() - elements.front(), 63u) << bits << " bits, tile " << tile_x << "," << tile_y;
                EXPECT_EQ(elements.front() % 64, 0u);
                EXPECT_TRUE(std::adjacent_find(elements.begin(), elements.end()) == elements.end());
            }
        }
    }
}

// Above the 256-byte interleave come the pipe bits, as the pipe formula gives them.
TEST(GcnReferenceTest, BitsAboveThe256ByteInterleaveHoldThePipe) {
    for (TileMode mode : {TileMode::Thin2DThin, TileMode::Thin3DThin, TileMode::Depth2DThin1K}) {
        for (bool p2 : {false, true}) {
            Layout layout = Describe(MakeSurface({mode, 32, 256, 128, 1, 4}));
            if (p2) {
                SetPipeConfig(layout, AmdGpu::PipeConfig::P2);
            }
            for (u32 slice = 0; slice < 4; ++slice) {
                for (u32 y = 0; y < 128; y += 3) {
                    for (u32 x = 0; x < 256; x += 5) {
                        const u64 offset = TiledOffset(layout, x, y, slice, 0);
                        ASSERT_EQ((offset >> 8) & (layout.pipes - 1), Pipe(layout, x, y, slice))
                            << static_cast<u32>(mode) << " " << x << "," << y << "," << slice;
                    }
                }
            }
        }
    }
}

} // namespace gcn_layout_reference_test
