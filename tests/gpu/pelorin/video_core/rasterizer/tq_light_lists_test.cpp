// Torquen's light lists with the fix on (the default) and the light scan on (KQ_TQ_LIGHT_SCAN=1):
// the culling program's lists bound from a host buffer of a record per screen tile, its record
// count raised in the copied resource-table words, its depth tiles made neutral, and the lighting
// program reading the same host lists; inline and through the constant ring of the draw pipe.
#include <gtest/gtest.h>

#include <algorithm>

#include "tq_fixes_fixture.h"

namespace TqFixesTest {
namespace tq_light_lists_test {

TEST(TqScreenTiles, TilesOf16PixelsCoverScreensFrom1To8192PixelsAndNothingElse) {
    struct Case {
        u32 width, height, tiles;
    };
    const Case cases[] = {
        {2560, 1440, 14400}, {1920, 1080, 120 * 68}, {1, 1, 1},  {17, 16, 2},
        {8192, 8192, 512 * 512}, {0, 1440, 0}, {2560, 0, 0}, {8193, 1440, 0}, {2560, 8193, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::TqScreenTiles(c.width, c.height), c.tiles) << c.width << "x" << c.height;
    }
}

class TqLightLists : public TqFixes {};

TEST_F(TqLightLists, TheCullingProgramWritesHostListsOfARecordPerTileAndTheLightingProgramReadsThem) {
    ASSERT_TRUE(Vulkan::TqLightCullFix());
    SetScreen(2560, 1440);
    Stage culling = Culling();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(BindCompute(*culling.info));
    const std::string out = testing::internal::GetCapturedStdout();

    // Buffer 5: a host buffer of 14400 records in place of the game's 10368.
    const VAddr lists_address = base + ListsOffset;
    VideoCore::Buffer* lists = HostLists(lists_address);
    ASSERT_NE(lists, nullptr);
    EXPECT_EQ(lists->SizeBytes(), HostListBytes);
    ASSERT_EQ(buffers.size(), 6u);
    EXPECT_EQ(buffers[5].buffer, lists->Handle());
    EXPECT_EQ(buffers[5].offset, 0u);
    EXPECT_EQ(buffers[5].range, HostListBytes);
    EXPECT_EQ(rasterizer->tq_light_guest.at(lists_address), u64{GameRecords} * 100);

    // Buffer 4: the resource-table words in the stream buffer, word 10 raised; the program's own
    // words keep the game's count.
    const std::vector<u32> table = StreamWords(buffers[4]);
    ASSERT_EQ(table.size(), culling.info->flattened_ud_buf.size());
    EXPECT_EQ(table[RecordCountWord], ScreenTiles);
    EXPECT_EQ(culling.info->flattened_ud_buf[RecordCountWord], GameRecords);
    for (u32 w = 0; w < table.size(); ++w) {
        if (w != RecordCountWord) {
            EXPECT_EQ(table[w], culling.info->flattened_ud_buf[w]) << w;
        }
    }

    // Buffer 1: the depth tiles the GPU reads span every depth; guest memory keeps the game's.
    const auto depth = std::find_if(bound_buffers.begin(), bound_buffers.end(), [&](const auto& bound) {
        return bound.size == DepthTilesBytes;
    });
    ASSERT_NE(depth, bound_buffers.end());
    const std::vector<u32> tiles = ReadBack(*depth->buffer, depth->offset, DepthTilesBytes);
    EXPECT_TRUE(std::all_of(tiles.begin(), tiles.end(), [](u32 word) { return word == 0x0003F00F; }));
    EXPECT_NE(*reinterpret_cast<const u32*>(base + DepthTilesOffset), 0x0003F00Fu);

    EXPECT_NE(out.find(fmt::format("Light lists: 14400 tiles at {:#x} (game sized 10368)\n", lists_address)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Light lists: record count 10368 -> 14400 (stream)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("Light culling: depth tiles at {:#x} (4096 bytes) span the whole depth range\n",
                                   base + DepthTilesOffset)),
              std::string::npos)
        << out;

    // The lighting program reads the same host lists, and makes none of its own.
    Stage lighting = Lighting();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(BindCompute(*lighting.info));
    const std::string scan = testing::internal::GetCapturedStdout();
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_EQ(buffers[1].buffer, lists->Handle());
    EXPECT_EQ(buffers[1].range, HostListBytes);
    EXPECT_EQ(rasterizer->tq_light_lists.size(), 1u);
    EXPECT_EQ(scan, fmt::format("Light scan: shader 2c918c06 buffer 1 reads at {0:#x} size 1036800 (lists {0:#x}), "
                                "14400 tiles, host lists\n",
                                lists_address));

    // A larger screen makes larger lists; the smaller ones are kept for commands that use them.
    SetScreen(3840, 2160);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(BindCompute(*culling.info));
    testing::internal::GetCapturedStdout();
    VideoCore::Buffer* larger = HostLists(lists_address);
    ASSERT_NE(larger, nullptr);
    EXPECT_EQ(larger->SizeBytes(), 240u * 135 * 100);
    EXPECT_EQ(buffers[5].buffer, larger->Handle());
    ASSERT_EQ(rasterizer->tq_light_lists_old.size(), 1u);
    EXPECT_EQ(rasterizer->tq_light_lists_old[0].get(), lists);
}

TEST_F(TqLightLists, ScreensOfNoTilesOrListsLongEnoughBindTheGamesBuffers) {
    struct Case {
        const char* what;
        u32 width, height;
    };
    // 1920x1080 needs 8160 records: the game's 10368 hold them.
    const Case cases[] = {{"width 0", 0, 1440}, {"width above 8192", 8193, 1440}, {"lists long enough", 1920, 1080}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetScreen(c.width, c.height);
        Stage culling = Culling();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(BindCompute(*culling.info));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(HostLists(base + ListsOffset), nullptr);
        ASSERT_EQ(buffers.size(), 6u);
        EXPECT_NE(buffers[5].buffer, vk::Buffer{});
        EXPECT_GE(buffers[5].range, u64{GameRecords} * 100);
        EXPECT_LT(buffers[5].range, u64{GameRecords} * 100 + 256) << "the game's range and its alignment";
        EXPECT_EQ(StreamWords(buffers[4])[RecordCountWord], GameRecords);
    }
}

class TqLightListsOnThePipe : public TqFixes {
protected:
    void SetUp() override {
        SetUpWith(true);
    }
};

TEST_F(TqLightListsOnThePipe, TheRingCopyRaisesTheRecordCountAndTheScreenSizeIsReadFromTheCopiedConstants) {
    Vulkan::ConstantRing* ring = rasterizer->GetConstantRing();
    ASSERT_NE(ring, nullptr) << "the draw pipe's constant ring";
    SetScreen(2560, 1440);
    Stage culling = Culling();
    Vulkan::Rasterizer::RingBindings ring_bindings;
    testing::internal::CaptureStdout();
    OnGpuThread([&] { rasterizer->CollectRingBindings(*culling.info, nullptr, ring_bindings); });
    testing::internal::GetCapturedStdout();
    const auto table = std::find_if(ring_bindings.begin(), ring_bindings.end(), [](const auto& b) { return b.index == 4; });
    ASSERT_NE(table, ring_bindings.end());
    const auto* words = reinterpret_cast<const u32*>(ring->Data(table->offset));
    EXPECT_EQ(words[RecordCountWord], ScreenTiles);
    EXPECT_EQ(culling.info->flattened_ud_buf[RecordCountWord], GameRecords);
    const auto constants =
        std::find_if(ring_bindings.begin(), ring_bindings.end(), [](const auto& b) { return b.index == 0; });
    ASSERT_NE(constants, ring_bindings.end()) << "the 256 bytes of constants are copied";

    // The game changes its constants after the post: recording reads the screen from the copy.
    SetScreen(0, 0);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(BindCompute(*culling.info, &ring_bindings));
    testing::internal::GetCapturedStdout();
    VideoCore::Buffer* lists = HostLists(base + ListsOffset);
    ASSERT_NE(lists, nullptr);
    EXPECT_EQ(buffers[5].buffer, lists->Handle());
    EXPECT_EQ(buffers[5].range, HostListBytes);
    EXPECT_EQ(buffers[4].buffer, ring->Handle());
}

} // namespace tq_light_lists_test
} // namespace TqFixesTest
