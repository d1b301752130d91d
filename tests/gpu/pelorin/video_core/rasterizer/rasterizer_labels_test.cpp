// Debug labels: with KQ_VK_MARKERS=1 (this binary) the rasterizer records the label commands with
// their names and colours, for its own labels and for the game's markers that reach it through the
// command processor. A test layer sees the commands where they reach the driver.
#include <gtest/gtest.h>

#include "label_spy.h"
#include "rasterizer_fixture.h"

namespace rasterizer_labels_test {

using namespace RasterizerTest;
using AmdGpu::TestSupport::Pm4Builder;

using RasterizerLabels = RasterizerWithLabelLayer;

TEST_F(RasterizerLabels, LabelsCarryTheirNamesAndColours) {
    auto& r = Build();
    ASSERT_TRUE(r.HostMarkersEnabled());
    OnGpuThread([&] {
        r.ScopeMarkerBegin("Frame", false);
        r.ScopedMarkerInsertColor("Hit", 0xFF00FF00, true);
        r.ScopedMarkerInsertColor("Half", 0x80FF0000, false);
        r.ScopedMarkerInsert("Plain", true);
        r.ScopeMarkerEnd(false);
    });
    const std::vector<Label> expected = {
        {'b', "Frame", {0, 0, 0, 0}},
        {'i', "Hit", {0, 1, 0, 1}},
        {'i', "Half", {1, 0, 0, 128 / 255.0f}},
        {'i', "Plain", {0, 0, 0, 0}},
        {'e', "", {0, 0, 0, 0}},
    };
    EXPECT_EQ(Labels(), expected);
}

TEST_F(RasterizerLabels, TheGamesMarkersReachTheCommandBufferInOrder) {
    const VAddr code = MapGuest(0, 64 * KiB, 0);
    auto& r = Build();
    // "Pass" packed two characters to a count unit, as the driver's marker packets carry it.
    const auto text = [](const char (&s)[5]) {
        u32 word;
        std::memcpy(&word, s, 4);
        return word;
    };
    Pm4Builder dcb;
    dcb.Packet(AmdGpu::PM4ItOpcode::Nop,
               {static_cast<u32>(AmdGpu::PM4CmdNop::PayloadType::DebugMarkerPush), text("Pass"), 0})
        .DrawIndexAuto(3)
        .Packet(AmdGpu::PM4ItOpcode::Nop, {static_cast<u32>(AmdGpu::PM4CmdNop::PayloadType::DebugMarkerPop), 0, 0, 0, 0});
    Submit(dcb, code);
    ASSERT_TRUE(r.WaitForCall("Flush"));
    const std::vector<Label> labels = Labels();
    ASSERT_GE(labels.size(), 2u);
    EXPECT_EQ(labels.front().kind, 'b');
    EXPECT_EQ(labels.front().name.substr(0, 4), "Pass");
    EXPECT_EQ(labels.back().kind, 'e');
    // The draw lies inside the game's scope (and inside the host's own scope around it).
    const std::vector<std::string> calls = r.Calls();
    const auto draw = std::find(calls.begin(), calls.end(), "Draw");
    ASSERT_NE(draw, calls.end());
    EXPECT_EQ(calls.front().substr(0, 20), "ScopeMarkerBegin Pas") << testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), draw, "ScopeMarkerEnd"), 0);
    EXPECT_EQ(std::count_if(calls.begin(), draw, [](const std::string& c) { return c.starts_with("ScopeMarkerBegin"); }),
              std::count(draw, calls.end(), "ScopeMarkerEnd"))
        << testing::PrintToString(calls);
}

} // namespace rasterizer_labels_test
