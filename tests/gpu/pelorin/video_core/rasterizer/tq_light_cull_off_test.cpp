// Torquen's light lists with the fix off (KQ_TQ_LIGHT_CULL=0): the culling and lighting programs
// bind as any other program does.
#include <gtest/gtest.h>

#include <algorithm>

#include "tq_fixes_fixture.h"

namespace TqFixesTest {
namespace tq_light_cull_off_test {

class TqLightCullOff : public TqFixes {};

TEST_F(TqLightCullOff, NoHostListsNoRaisedRecordCountAndNoDepthTileFill) {
    ASSERT_FALSE(Vulkan::TqLightCullFix());
    SetScreen(2560, 1440);
    // The depth tiles are first made resident and read back as the game wrote them.
    Stage culling = Culling();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(BindCompute(*culling.info));
    Stage lighting = Lighting();
    const std::vector<vk::DescriptorBufferInfo> culling_buffers = buffers;
    const std::vector<Vulkan::Rasterizer::BoundBuffer> culling_bound = bound_buffers;
    ASSERT_TRUE(BindCompute(*lighting.info));
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(rasterizer->tq_light_lists.empty());
    EXPECT_TRUE(rasterizer->tq_light_guest.empty());
    ASSERT_EQ(culling_buffers.size(), 6u);
    EXPECT_GE(culling_buffers[5].range, u64{GameRecords} * 100);
    EXPECT_LT(culling_buffers[5].range, u64{GameRecords} * 100 + 256) << "the game's range and its alignment";
    EXPECT_EQ(StreamWords(culling_buffers[4]), culling.info->flattened_ud_buf);
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_LT(buffers[1].range, u64{GameRecords} * 100 + 256);

    const auto depth = std::find_if(culling_bound.begin(), culling_bound.end(), [&](const auto& bound) {
        return bound.size == DepthTilesBytes;
    });
    ASSERT_NE(depth, culling_bound.end());
    const std::vector<u32> tiles = ReadBack(*depth->buffer, depth->offset, DepthTilesBytes);
    const auto* guest = reinterpret_cast<const u32*>(base + DepthTilesOffset);
    EXPECT_TRUE(std::equal(tiles.begin(), tiles.end(), guest));
    EXPECT_EQ(out.find("Light"), std::string::npos) << out;
}

} // namespace tq_light_cull_off_test
} // namespace TqFixesTest
