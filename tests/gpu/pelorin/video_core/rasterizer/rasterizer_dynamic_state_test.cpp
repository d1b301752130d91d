// The rasterizer's dynamic state: scripted register changes, one draw each, and the dynamic-state
// commands they must record, seen through stubs in place of the driver's command entry points.
// Recording is direct (the threaded-recording toggle is set), so the stubs run on the recording
// thread while the test waits for it.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "command_spy.h"
#include "rasterizer_fixture.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace rasterizer_dynamic_state_test {

using namespace RasterizerTest;
using namespace CommandSpy;
using Calls = std::vector<std::string>;
using Vulkan::GraphicsPipelineKey;

// NaN compares unequal to itself, so a blend constant holding it looks changed on each draw. The
// first script below counts on that to get "blend constants" twice in a row from untouched
// registers.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Packs the corners as 16-bit halves, x low and y high: (10, 20, 1920, 1080) gives raw0 =
// 0x0014000A and raw1 = 0x04380780. Bit 31 of raw0 is a flag and is carried over from the old
// value, so `top` must stay below 0x8000 and `left` and `right` below 0x10000, or one field spills
// into another.
void SetScissor(AmdGpu::ViewportScissor& scissor, u32 left, u32 top, u32 right, u32 bottom) {
    scissor.raw0 = left | top << 16 | (scissor.raw0 & 0x80000000u);
    scissor.raw1 = right | bottom << 16;
}

// Gives each test one known register state, a single 64x64 viewport with depth, stencil and
// culling off, so that the expected command lists can be written out in full. A test changes
// registers, the rasterizer or `key` directly and then calls Update(), which plays the part of one
// draw.
class DynamicStateFixture : public RasterizerFixture {
protected:
    void SetUp() override {
        RasterizerFixture::SetUp();
        // The base SetUp can return without a device; the registers and the rasterizer are then
        // not there to be prepared.
        if (device == nullptr) {
            return;
        }
        Build();
        runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptThreadedRecording);
        key.Clear();
        // The same mask goes into each slot, so a test that alters a single slot makes a change
        // that can be told apart.
        key.write_masks.fill(vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG);
        AmdGpu::Regs& r = regs();
        r.SetDefaults();
        // A viewport whose xscale is zero is not sent. Clearing the scales leaves only viewport 0,
        // set next, which is why the first draw records "viewports 1".
        for (auto& viewport : r.viewports) {
            viewport.xscale = 0.0f;
        }
        // Offset minus scale gives the near edge and twice the scale the size: x = 32 - 32 = 0 and
        // width = 64. Depth runs from 0.5 - 0.5 = 0 to 0.5 + 0.5 = 1.
        r.viewports[0] = {.xscale = 32.0f, .xoffset = 32.0f, .yscale = 32.0f, .yoffset = 32.0f, .zscale = 0.5f,
                          .zoffset = 0.5f};
        // The x offset's enable bit is among those set here; the memo test clears it and sees x
        // drop from 40 - 32 = 8 to 0 - 32 = -32.
        r.viewport_control.raw = 0x3F;
        r.clipper_control.raw = 0;
        r.mode_control.raw = 0;
        r.polygon_control.raw = 0;
        r.depth_control.raw = 0;
        r.depth_render_control.raw = 0;
        r.stencil_control.raw = 0;
        r.enable_primitive_restart = 0;
        r.primitive_type = AmdGpu::PrimitiveType::TriangleList;
        // A baseline for the line width: later writes of 16 or 24 count as changes because they
        // differ from it.
        r.line_control.width_fixed_point = 8;
        r.screen_scissor.raw0 = 0;
        r.screen_scissor.raw1 = 64 | 64 << 16;
        r.window_scissor.raw0 = 0x80000000u; // no window offset
        // Must follow the write of raw0 above, as SetScissor keeps the flag in bit 31 and replaces
        // the rest.
        SetScissor(r.window_scissor, 0, 0, 64, 64);
        SetScissor(r.generic_scissor, 0, 0, 64, 64);
        // The depth test is only sent as enabled while a depth buffer is bound, and a zero base
        // counts as none: the fixed-function test zeroes this field and gets "depth test 0".
        r.depth_buffer.z_read_base = 0x100;
        r.depth_buffer.z_info.format.Assign(AmdGpu::ZFormat::Z32Float);
        r.depth_buffer.stencil_read_base = 0x200;
        r.depth_buffer.stencil_info.format.Assign(AmdGpu::StencilFormat::Stencil8);
    }

    /// One draw's dynamic state; the commands it recorded. The test's register writes are not
    /// the command processor's: unless `marked_only`, every group counts as written.
    Calls Update(bool is_indexed = false, bool* recorded = nullptr, u64 vs_hash = 0, bool marked_only = false) {
        // Drops what was recorded outside Update(), so the result belongs to this draw alone.
        // g_viewports and g_scissors are not cleared: after a draw that records neither they still
        // show the last ones sent, and the tests below read them that way.
        g_calls.clear();
        bool ok = false;
        if (!marked_only) {
            device->gpu->GetPipeDirty().MarkGroups(AmdGpu::GroupAll);
        }
        // `ok` is captured by reference and read right after, which relies on OnGpuThread
        // returning only once the lambda has run.
        OnGpuThread([&] { ok = rasterizer->UpdateDynamicState(key, is_indexed, vs_hash); });
        if (recorded != nullptr) {
            *recorded = ok;
        }
        // Hands over the commands in the order they were recorded and leaves the list empty for
        // the next draw.
        return std::exchange(g_calls, {});
    }

    // Passed to each draw and kept between them. The colour write masks are taken from here, so a
    // test changes them through this key and not through a register.
    GraphicsPipelineKey key;
};

// One entry of a script: a change applied on top of what the earlier entries left, and the exact
// commands, in order, that the next draw must record. Moving or removing an entry alters what the
// later ones should expect.
struct Step {
    const char* what;
    std::function<void(AmdGpu::Regs&, Vulkan::Rasterizer&)> change;
    Calls expected;
};

// Runs one long script over a single dynamic state. A value equal to the one last sent must not be
// recorded again, and a value that has no effect for now is held back until it has.
TEST_F(DynamicStateFixture, RegisterChangesRecordOnlyWhatChanged) {
    StubbedCommands stubs;
    // Nothing has been sent yet, so this draw records the whole baseline. Only its first command
    // is checked here; the full list is spelt out in the last step of the script, after
    // Invalidate().
    const Calls first = Update();
    EXPECT_EQ(first.front(), "viewports 1");
    EXPECT_FALSE(g_restart);

    using R = AmdGpu::Regs;
    using Z = Vulkan::Rasterizer;
    const std::vector<Step> script{
        {"nothing changed", [](R&, Z&) {}, {}},
        {"depth on", [](R& r, Z&) {
             // The number after "depth compare" is Vulkan's compare op: 1 is less, and 4, further
             // down, is greater.
             r.depth_control.depth_enable.Assign(1);
             r.depth_control.depth_write_enable.Assign(1);
             r.depth_control.depth_func.Assign(AmdGpu::CompareFunc::Less);
         },
         {"depth test 1", "depth write 1", "depth compare 1"}},
        {"depth off, compare changed meanwhile", [](R& r, Z&) {
             // While the depth test is off neither the write enable nor the compare op is sent.
             // The new op waits, and the following step, which only turns the test on again, must
             // send it as "depth compare 4".
             r.depth_control.depth_enable.Assign(0);
             r.depth_control.depth_func.Assign(AmdGpu::CompareFunc::Greater);
         },
         {"depth test 0"}},
        {"depth on again sends the held-back compare op", [](R& r, Z&) { r.depth_control.depth_enable.Assign(1); },
         {"depth test 1", "depth compare 4"}},
        {"a depth clear turns writes off", [](R& r, Z&) { r.depth_render_control.depth_clear_enable.Assign(1); },
         {"depth write 0"}},
        {"stencil with equal faces", [](R& r, Z&) {
             // Zeroing the register also ends the depth clear of the step before, which is why
             // "depth write 1" comes back ahead of the stencil commands.
             r.depth_render_control.raw = 0;
             r.depth_control.stencil_enable.Assign(1);
             r.depth_control.stencil_ref_func.Assign(AmdGpu::CompareFunc::Always);
             // Reference 7 in the low byte, compare mask 0xFF = 255 next, write mask 0x0F = 15
             // above it. With backface_enable off the front values serve both faces, so one "both"
             // command is enough for each.
             r.stencil_ref_front.raw = 0x07 | 0xFF << 8 | 0x0F << 16;
         },
         {"depth write 1", "stencil test 1", "stencil ops both", "stencil reference both 7",
          "stencil write both 15", "stencil compare both 255"}},
        {"a back face of its own", [](R& r, Z&) {
             // The back face gets the same compare function and masks as the front one, so its
             // reference, 9 against 7, is the only difference and the only command.
             r.depth_control.backface_enable.Assign(1);
             r.depth_control.stencil_bf_func.Assign(AmdGpu::CompareFunc::Always);
             r.stencil_ref_back.raw = 0x09 | 0xFF << 8 | 0x0F << 16;
         },
         {"stencil reference back 9"}},
        {"a replacing face takes its op value", [](R& r, Z&) {
             // A face that replaces with the op value needs that value as its reference: 0x33 = 51
             // is sent in place of the test value 7. The back face keeps its own ops and its
             // reference 9.
             r.stencil_control.stencil_zpass_front.Assign(AmdGpu::StencilFunc::ReplaceOp);
             r.stencil_ref_front.stencil_op_val.Assign(0x33);
         },
         {"stencil ops front", "stencil reference front 51"}},
        {"NaN blend constants", [](R& r, Z&) { r.blend_constants = {0.0f, NaN, 0.0f, 0.0f}; },
         {"blend constants"}},
        {"NaN blend constants are sent again", [](R&, Z&) {}, {"blend constants"}},
        {"blend constants settle", [](R& r, Z&) { r.blend_constants = {0.5f, 0.5f, 0.5f, 0.5f}; },
         {"blend constants"}},
        {"culling", [](R& r, Z&) { r.polygon_control.raw = 0x2 | 0x4; }, {"cull", "front face"}},
        {"restart on a triangle list", [](R& r, Z&) { r.enable_primitive_restart = 1; }, {"restart"}},
        {"features off drop their commands", [](R&, Z& z) {
             // Invalidate() makes the next draw send its whole state again, so a command that a
             // missing feature still let through would show up here. The list also proves that the
             // values of the earlier steps survived: compare op 4, front reference 51, back
             // reference 9.
             z.features.depth_bounds = false;
             z.features.color_write_mask = false;
             z.features.feedback_loop = false;
             z.GetScheduler().GetDynamicState().Invalidate();
         },
         {"viewports 1", "scissors 1", "depth test 1", "depth write 1", "depth compare 4", "bias enable 0", "stencil test 1", "stencil ops front", "stencil ops back", "stencil reference front 51",
          "stencil reference back 9", "stencil write both 15", "stencil compare both 255", "restart", "discard",
          "cull", "front face", "blend constants", "line width"}},
    };
    // State carries over from step to step, so when several steps fail the first one is the place
    // to look.
    for (const Step& step : script) {
        step.change(regs(), *rasterizer);
        EXPECT_EQ(Update(), step.expected) << step.what;
    }
}

// A host without list restart must get restart turned off for a triangle list even though the
// register asks for it, while a strip keeps it.
TEST_F(DynamicStateFixture, RestartWithoutListRestartIsSentOffForLists) {
    StubbedCommands stubs;
    regs().enable_primitive_restart = 1;
    for (const bool list_restart : {true, false}) {
        rasterizer->features.list_restart = list_restart;
        // Forces the restart command out in each pass; otherwise g_restart could still hold the
        // value of the pass before.
        rasterizer->GetScheduler().GetDynamicState().Invalidate();
        Update();
        EXPECT_EQ(g_restart, list_restart);
    }
    regs().primitive_type = AmdGpu::PrimitiveType::TriangleStrip; // a strip restarts everywhere
    // list_restart is still false from the loop's last pass, so only the topology can have turned
    // restart back on.
    Update();
    EXPECT_TRUE(g_restart);
}

// With restart enabled, an indexed draw is accepted for the indices 0xFFFF and 0xFFFFFFFF. With
// another index UpdateDynamicState returns false and records nothing.
TEST_F(DynamicStateFixture, AnUnsupportedRestartIndexDropsTheIndexedDraw) {
    StubbedCommands stubs;
    // Sends the baseline first, so that the later expectations list only what changed.
    Update();
    regs().enable_primitive_restart = 1;
    regs().primitive_type = AmdGpu::PrimitiveType::TriangleStrip;
    for (const u32 index : {0xFFFFu, 0xFFFFFFFFu}) {
        regs().primitive_restart_index = index;
        // Starts as the opposite of the expected result, as it does below with true, so the check
        // passes only if the draw really set it.
        bool recorded = false;
        Update(true, &recorded);
        EXPECT_TRUE(recorded) << index;
    }
    regs().primitive_restart_index = 0x1234;
    // A pending change for the dropped draw. It must not be recorded there, nor be lost: the
    // non-indexed draw that follows sends it.
    regs().line_control.width_fixed_point = 16;
    bool recorded = true;
    EXPECT_EQ(Update(true, &recorded), Calls{});
    EXPECT_FALSE(recorded);
    EXPECT_EQ(Update(false, &recorded), Calls{"line width"}) << "a non-indexed draw never restarts";
    EXPECT_TRUE(recorded);
}

TEST_F(DynamicStateFixture, ViewportsAndScissorsFollowTheTargetScaleAndJitter) {
    StubbedCommands stubs;
    AmdGpu::Regs& r = regs();
    // The viewport spans x from 960 - 960 = 0 over a width of 2 * 960 = 1920, before the target
    // scale.
    r.viewports[0].xscale = 960.0f;
    r.viewports[0].xoffset = 960.0f;
    r.screen_scissor.raw1 = 1920 | 1080 << 16;
    SetScissor(r.window_scissor, 0, 0, 1920, 1080);
    // The top-left corner comes from this scissor, the only one of the three that does not start
    // at 0, 0.
    SetScissor(r.generic_scissor, 10, 20, 1920, 1080);
    rasterizer->target_scale[0] = rasterizer->target_scale[1] = 2.0f;
    // The jitter is added after scaling: x = 0 * 2 + 0.25 = 0.25, not 0.5. The width is only
    // scaled, 1920 * 2 = 3840.
    rasterizer->draw_jitter[0] = 0.25f;
    Update();
    ASSERT_EQ(g_viewports.size(), 1u);
    EXPECT_FLOAT_EQ(g_viewports[0].x, 0.25f);
    EXPECT_FLOAT_EQ(g_viewports[0].width, 3840.0f);
    EXPECT_FLOAT_EQ(g_viewports[0].minDepth, 0.0f);
    EXPECT_FLOAT_EQ(g_viewports[0].maxDepth, 1.0f);
    ASSERT_EQ(g_scissors.size(), 1u);
    // The intersection of the scissors is scaled as a whole: offset 10 * 2 = 20 and 20 * 2 = 40,
    // extent (1920 - 10) * 2 = 3820 by (1080 - 20) * 2 = 2120.
    EXPECT_EQ(g_scissors[0].offset.x, 20);
    EXPECT_EQ(g_scissors[0].offset.y, 40);
    EXPECT_EQ(g_scissors[0].extent.width, 3820u);
    EXPECT_EQ(g_scissors[0].extent.height, 2120u);

    // A bottom-right left of the top-left is an empty scissor, scaled or not.
    SetScissor(r.generic_scissor, 100, 20, 50, 1080);
    for (const float scale : {2.0f, 1.0f}) {
        rasterizer->target_scale[0] = rasterizer->target_scale[1] = scale;
        Update();
        ASSERT_EQ(g_scissors.size(), 1u);
        EXPECT_EQ(g_scissors[0].extent.width, 0u) << scale;
    }

    // No viewport with a scale: the one that draws nothing.
    r.viewports[0].xscale = 0.0f;
    Update();
    ASSERT_EQ(g_viewports.size(), 1u);
    // One pixel wide from x = -1, it ends at 0, just left of the target. The jitter of 0.25 is
    // still set but is not added to this placeholder.
    EXPECT_EQ(g_viewports[0].x, -1.0f);
    EXPECT_EQ(g_viewports[0].width, 1.0f);
    ASSERT_EQ(g_scissors.size(), 1u);
    EXPECT_EQ(g_scissors[0].extent.width, 1u);
    EXPECT_EQ(g_scissors[0].extent.height, 1u);
}

// Torquen's UI program on a 4:3 target draws its 16:9 layout squeezed by 0.75 about the viewport's
// centre; any other program, or a 16:9 target, keeps the viewport.
TEST_F(DynamicStateFixture, TheUiProgramsViewportCarriesTheUiFit) {
    StubbedCommands stubs;
    AmdGpu::Regs& r = regs();
    r.color_buffers[0].base_address = 0x1000;
    r.color_buffers[0].info.format.Assign(AmdGpu::DataFormat::Format8_8_8_8);
    // A negative yscale flips the viewport: y starts at 540 + 540 = 1080 and the height is -1080.
    r.viewports[0] = {.xscale = 720.0f, .xoffset = 720.0f, .yscale = -540.0f, .yoffset = 540.0f, .zscale = 0.5f,
                      .zoffset = 0.5f};
    constexpr u64 UiProgram = 0xdc8e480a;
    struct Case {
        u32 width;
        u64 vs_hash;
        float fit;
    };
    // The second and third case each break one condition of the first, the program or the target's
    // shape. 1440 by 1080 is 4:3 and 1920 by 1080 is 16:9, and (4/3) / (16/9) = 0.75.
    for (const Case& c : {Case{1440, UiProgram, 0.75f}, Case{1440, 0x1234, 1.0f}, Case{1920, UiProgram, 1.0f}}) {
        SCOPED_TRACE(c.width);
        // Only the screen scissor tells the cases' targets apart; the viewport registers stay 1440
        // wide, even for the 1920 target.
        r.screen_scissor.raw1 = c.width | 1080 << 16;
        Update(false, nullptr, c.vs_hash);
        ASSERT_EQ(g_viewports.size(), 1u);
        // With a fit of 0.75 the viewport is 1080 by -810 from x = 180 and y = 945, so its centre
        // stays at 180 + 540 = 720 and 945 - 405 = 540.
        EXPECT_FLOAT_EQ(g_viewports[0].width, 1440.0f * c.fit);
        EXPECT_FLOAT_EQ(g_viewports[0].height, -1080.0f * c.fit);
        EXPECT_FLOAT_EQ(g_viewports[0].x, 720.0f - 720.0f * c.fit);
        EXPECT_FLOAT_EQ(g_viewports[0].y, 540.0f + 540.0f * c.fit);
    }
}

// The viewport memo: a draw whose inputs did not change neither rebuilds nor records its viewports
// and scissors; every input changed after a hit is taken, and so is a dynamic state that another
// caller gave other viewports.
TEST_F(DynamicStateFixture, TheViewportMemoTakesEveryChangeAfterAHit) {
    StubbedCommands stubs;
    AmdGpu::Regs& r = regs();
    // Fills the memo, so that the first change below is measured against a remembered draw.
    Update();
    using Z = Vulkan::Rasterizer;
    // Like Step, with the resulting geometry added: the commands alone would not show that the
    // right values were sent.
    struct Change {
        const char* what;
        std::function<void(AmdGpu::Regs&, Z&)> change;
        Calls expected;
        float x;          // of viewport 0
        u32 scissor_width; // of scissor 0
    };
    const AmdGpu::ViewportBounds second{.xscale = 16.0f, .xoffset = 16.0f, .yscale = 16.0f, .yoffset = 16.0f,
                                        .zscale = 0.5f, .zoffset = 0.5f};
    // The changes add up. With the x offset off, x is -32; the target scale of 2 makes it -64 and
    // the scissor 16 * 2 = 32 wide; the jitter gives -63.5. With clipping off the viewport starts
    // at 0 and the jitter no longer shows.
    const Change changes[] = {
        {"viewport 0 moved", [](AmdGpu::Regs& r, Z&) { r.viewports[0].xoffset = 40.0f; }, {"viewports 1"}, 8.0f, 64},
        {"a second viewport", [&](AmdGpu::Regs& r, Z&) { r.viewports[3] = second; },
         {"viewports 2", "scissors 2"}, 8.0f, 64},
        {"the second viewport off", [](AmdGpu::Regs& r, Z&) { r.viewports[3].xscale = 0.0f; },
         {"viewports 1", "scissors 1"}, 8.0f, 64},
        {"a narrower generic scissor", [](AmdGpu::Regs& r, Z&) { SetScissor(r.generic_scissor, 0, 0, 48, 64); },
         {"scissors 1"}, 8.0f, 48},
        {"the viewports' own scissors on",
         [](AmdGpu::Regs& r, Z&) {
             // The viewport's own scissor is intersected with the generic one, 48 wide by now, so
             // the width becomes 32. The rectangle is written before its enable bit, but both
             // belong to the same draw.
             SetScissor(r.viewport_scissors[0], 0, 0, 32, 64);
             r.mode_control.vport_scissor_enable.Assign(1);
         },
         {"scissors 1"}, 8.0f, 32},
        {"viewport 0's own scissor narrower", [](AmdGpu::Regs& r, Z&) { SetScissor(r.viewport_scissors[0], 0, 0, 16, 64); },
         {"scissors 1"}, 8.0f, 16},
        {"the viewport transform's x offset off", [](AmdGpu::Regs& r, Z&) { r.viewport_control.xoffset_enable.Assign(0); },
         {"viewports 1"}, -32.0f, 16},
        {"a target scale", [](AmdGpu::Regs&, Z& z) { z.target_scale[0] = z.target_scale[1] = 2.0f; },
         {"viewports 1", "scissors 1"}, -64.0f, 32},
        {"a jitter", [](AmdGpu::Regs&, Z& z) { z.draw_jitter[0] = 0.5f; }, {"viewports 1"}, -63.5f, 32},
        {"clipping off", [](AmdGpu::Regs& r, Z&) { r.clipper_control.clip_disable.Assign(1); }, {"viewports 1"}, 0.0f, 32},
        {"another caller's viewports",
         [](AmdGpu::Regs&, Z& z) {
             // No register changes here. The memo must notice that the dynamic state no longer
             // holds the viewports it set, or the draw would run with x = 100.
             z.GetScheduler().GetDynamicState().SetViewports(Vulkan::Viewports{vk::Viewport{.x = 100.0f, .width = 1.0f}});
         },
         {"viewports 1"}, 0.0f, 32},
    };
    for (const Change& c : changes) {
        c.change(r, *rasterizer);
        // Read after the change and before the draw: the changed draw must leave the count alone,
        // and its unchanged repeat must add exactly one.
        const u64 hits = rasterizer->viewport_memo_hits;
        EXPECT_EQ(Update(), c.expected) << c.what;
        EXPECT_EQ(rasterizer->viewport_memo_hits, hits) << c.what;
        ASSERT_FALSE(g_viewports.empty()) << c.what;
        EXPECT_FLOAT_EQ(g_viewports[0].x, c.x) << c.what;
        ASSERT_FALSE(g_scissors.empty()) << c.what;
        EXPECT_EQ(g_scissors[0].extent.width, c.scissor_width) << c.what;
        EXPECT_EQ(Update(), Calls{}) << c.what << ", unchanged";
        EXPECT_EQ(rasterizer->viewport_memo_hits, hits + 1) << c.what << ", unchanged";
    }
    // An unused viewport's own scissor is compared too: the memo misses and nothing is recorded.
    const u64 hits = rasterizer->viewport_memo_hits;
    // Viewport 5 has a zero xscale, so the rebuilt viewports and scissors equal those already
    // sent.
    SetScissor(r.viewport_scissors[5], 0, 0, 8, 8);
    EXPECT_EQ(Update(), Calls{});
    EXPECT_EQ(rasterizer->viewport_memo_hits, hits);

    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptViewportMemo);
    // Without the memo the viewports are rebuilt for this draw, but the dynamic state still drops
    // values equal to the ones it holds.
    EXPECT_EQ(Update(), Calls{});
    SetScissor(r.viewport_scissors[0], 0, 0, 12, 64);
    EXPECT_EQ(Update(), Calls{"scissors 1"});
    // The target scale of 2 from the script still applies: 12 * 2 = 24.
    EXPECT_EQ(g_scissors[0].extent.width, 24u);
    EXPECT_EQ(rasterizer->viewport_memo_hits, hits) << "no memo while switched off";
}

// With the command processor's marks, a draw reads again only the registers of the groups written
// since the last: a viewport or line register written and marked is taken, one written behind the
// command processor's back is not, until the marks are switched off.
TEST_F(DynamicStateFixture, TheMemosReadOnlyMarkedRegisterGroupsAgain) {
    StubbedCommands stubs;
    AmdGpu::Regs& r = regs();
    Update();
    EXPECT_EQ(Update(false, nullptr, 0, true), Calls{}) << "nothing written";
    AmdGpu::RegDirty& marks = device->gpu->GetPipeDirty();
    // Turns a field of the register block into its register index, the byte distance from the
    // start of the block divided by 4. The field must lie inside `r` itself; a copy would give a
    // meaningless index.
    const auto reg = [&](const auto& field) {
        return static_cast<u32>((reinterpret_cast<const u8*>(&field) - reinterpret_cast<const u8*>(&r)) / 4);
    };
    r.viewports[0].xoffset = 40.0f;
    // Stands in for the command processor, which would mark the register as it writes it. Only the
    // mark makes the next marked_only draw read the new offset, 40 - 32 = 8.
    marks.Mark(reg(r.viewports[0].xoffset));
    EXPECT_EQ(Update(false, nullptr, 0, true), Calls{"viewports 1"}) << "a viewport register marked";
    ASSERT_FALSE(g_viewports.empty());
    EXPECT_FLOAT_EQ(g_viewports[0].x, 8.0f);
    r.line_control.width_fixed_point = 16;
    marks.Mark(reg(r.line_control));
    EXPECT_EQ(Update(false, nullptr, 0, true), Calls{"line width"}) << "a fixed-function register marked";
    // A draw's own inputs beyond the registers are still compared, with no group marked. (Before
    // the unmarked writes below: a viewport memo that misses reads every viewport register again,
    // and the viewports it sets send the fixed-function memo to its registers too.)
    rasterizer->target_scale[0] = 2.0f;
    EXPECT_EQ(Update(false, nullptr, 0, true), (Calls{"viewports 1", "scissors 1"}));
    // The x of 8 from the marked write, times the target scale of 2.
    EXPECT_FLOAT_EQ(g_viewports[0].x, 16.0f);
    // Back to a scale of 1 with one more recorded draw, so that both memos are current before the
    // unmarked writes.
    rasterizer->target_scale[0] = 1.0f;
    EXPECT_EQ(Update(false, nullptr, 0, true), (Calls{"viewports 1", "scissors 1"}));
    const u64 viewport_hits = rasterizer->viewport_memo_hits;
    const u64 fixed_hits = rasterizer->fixed_function_memo_hits;
    r.viewports[0].xoffset = 48.0f; // unmarked
    r.line_control.width_fixed_point = 24;
    EXPECT_EQ(Update(false, nullptr, 0, true), Calls{}) << "unmarked writes are not read";
    // Both memos count a hit although the registers now differ from what they remember: without a
    // mark they do not look.
    EXPECT_EQ(rasterizer->viewport_memo_hits, viewport_hits + 1);
    EXPECT_EQ(rasterizer->fixed_function_memo_hits, fixed_hits + 1);
    // With the marks switched off every register is compared.
    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptRegisterMarks);
    EXPECT_EQ(Update(false, nullptr, 0, true), (Calls{"viewports 1", "line width"}));
    // Now the unmarked offset is taken: 48 - 32 = 16 at a scale of 1.
    EXPECT_FLOAT_EQ(g_viewports[0].x, 16.0f);
}

// The fixed-function memo: a draw whose registers and inputs did not change sets and records
// nothing; every input changed after a hit is taken, and so is a dynamic state that another caller
// changed or a new command buffer invalidated.
TEST_F(DynamicStateFixture, TheFixedFunctionMemoTakesEveryChangeAfterAHit) {
    StubbedCommands stubs;
    // Sends the baseline and fills the memo before the first change.
    Update();
    using R = AmdGpu::Regs;
    using Z = Vulkan::Rasterizer;
    const std::vector<Step> changes{
        {"depth on",
         [](R& r, Z&) {
             r.depth_control.depth_enable.Assign(1);
             r.depth_control.depth_write_enable.Assign(1);
             r.depth_control.depth_func.Assign(AmdGpu::CompareFunc::Less);
         },
         {"depth test 1", "depth write 1", "depth compare 1"}},
        {"a depth clear", [](R& r, Z&) { r.depth_render_control.depth_clear_enable.Assign(1); }, {"depth write 0"}},
        {"no depth buffer", [](R& r, Z&) { r.depth_buffer.z_read_base = 0; }, {"depth test 0"}},
        {"a polygon offset",
         [](R& r, Z&) {
             // Binds the depth buffer again and, with the next line, ends the depth clear. That
             // accounts for "depth test 1" and "depth write 1"; the compare op was sent earlier
             // and has not changed, so it is not repeated.
             r.depth_buffer.z_read_base = 0x100;
             r.depth_render_control.raw = 0;
             r.polygon_control.enable_polygon_offset_front.Assign(1);
             r.poly_offset.front_offset = 2.0f;
         },
         {"depth test 1", "depth write 1", "bias enable 1", "bias"}},
        {"another polygon offset", [](R& r, Z&) { r.poly_offset.front_scale = 16.0f; }, {"bias"}},
        {"stencil on",
         [](R& r, Z&) {
             // backface_enable stays off in this script, so the front register speaks for both
             // faces here and in the two stencil steps after it.
             r.depth_control.stencil_enable.Assign(1);
             r.depth_control.stencil_ref_func.Assign(AmdGpu::CompareFunc::Always);
             r.stencil_ref_front.raw = 0x07 | 0xFF << 8 | 0x0F << 16;
         },
         {"stencil test 1", "stencil ops both", "stencil reference both 7", "stencil write both 15",
          "stencil compare both 255"}},
        {"another stencil reference", [](R& r, Z&) { r.stencil_ref_front.stencil_test_val.Assign(9); },
         {"stencil reference both 9"}},
        {"a stencil op", [](R& r, Z&) { r.stencil_control.stencil_fail_front.Assign(AmdGpu::StencilFunc::Zero); },
         {"stencil ops both"}},
        {"culling", [](R& r, Z&) { r.polygon_control.raw |= 0x2 | 0x4; }, {"cull", "front face"}},
        {"a strip with restart",
         [](R& r, Z&) {
             r.primitive_type = AmdGpu::PrimitiveType::TriangleStrip;
             r.enable_primitive_restart = 1;
         },
         {"restart"}},
        {"rasterization killed", [](R& r, Z&) { r.clipper_control.dx_rasterization_kill.Assign(1); }, {"discard"}},
        {"blend constants", [](R& r, Z&) { r.blend_constants.green = 0.25f; }, {"blend constants"}},
        {"a line width", [](R& r, Z&) { r.line_control.width_fixed_point = 24; }, {"line width"}},
        {"a feedback loop",
         [](R&, Z& z) {
             z.features.feedback_loop = true; // the stubs take the command lavapipe lacks
             z.attachment_feedback_loop = true;
         },
         {"feedback loop 1"}},
        {"another caller's depth test",
         [](R&, Z& z) { z.GetScheduler().GetDynamicState().SetDepthTestEnabled(false); }, {"depth test 1"}},
        {"a new command buffer", [](R&, Z& z) { z.GetScheduler().GetDynamicState().Invalidate(); },
         {"viewports 1", "scissors 1", "depth test 1", "depth write 1", "depth compare 1", "bias enable 1", "bias",
          "stencil test 1", "stencil ops both", "stencil reference both 9", "stencil write both 15",
          "stencil compare both 255", "restart", "discard", "cull", "front face", "blend constants",
          "write masks 0+8", "line width", "feedback loop 1"}},
        {"color write masks off", [](R&, Z& z) { z.features.color_write_mask = false; }, {}},
    };
    for (const Step& c : changes) {
        c.change(regs(), *rasterizer);
        // The same check as for the viewport memo: the changed draw must miss, even where it
        // records nothing, as with the colour write masks turned off, and its repeat must hit
        // once.
        const u64 hits = rasterizer->fixed_function_memo_hits;
        EXPECT_EQ(Update(), c.expected) << c.what;
        EXPECT_EQ(rasterizer->fixed_function_memo_hits, hits) << c.what;
        EXPECT_EQ(Update(), Calls{}) << c.what << ", unchanged";
        EXPECT_EQ(rasterizer->fixed_function_memo_hits, hits + 1) << c.what << ", unchanged";
    }

    // A write mask comes from the pipeline key, not the registers.
    rasterizer->features.color_write_mask = true;
    // The last step left the write masks feature off; this and the next draw send the masks again,
    // so that the key change below is the only difference.
    rasterizer->GetScheduler().GetDynamicState().Invalidate();
    Update();
    key.write_masks[7] = vk::ColorComponentFlagBits::eA;
    // Only slot 7 differs, yet the command covers the same range as the one after an invalidation.
    EXPECT_EQ(Update(), Calls{"write masks 0+8"});

    // An indexed draw reads the restart index: one the host cannot restart at drops it, memo or not.
    const u64 hits = rasterizer->fixed_function_memo_hits;
    // Not a change for a draw without indices, so the next draw still hits the memo; an indexed
    // draw does have to look at it.
    regs().primitive_restart_index = 0x1234;
    EXPECT_EQ(Update(), Calls{});
    EXPECT_EQ(rasterizer->fixed_function_memo_hits, hits + 1) << "a draw that is not indexed ignores the index";
    bool recorded = true;
    Update(true, &recorded);
    EXPECT_FALSE(recorded);
    // Repeated on purpose: had the first dropped draw been remembered, this one could hit the memo
    // and be reported as recorded.
    Update(true, &recorded);
    EXPECT_FALSE(recorded) << "a dropped draw leaves no memo";

    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptFixedFunctionMemo);
    // Back to an index that the rasterizer accepts, or the indexed draws below would be dropped as
    // well.
    regs().primitive_restart_index = 0xFFFFFFFF;
    Update(true);
    regs().blend_constants.red = 0.75f;
    EXPECT_EQ(Update(true), Calls{"blend constants"});
    // With the memo off the state is set again in full, and the dynamic state's own comparison
    // keeps the unchanged values from being recorded.
    EXPECT_EQ(Update(true), Calls{});
    // The one hit counted since `hits` was read is that of the non-indexed draw; neither the
    // dropped draws nor those with the memo switched off added any.
    EXPECT_EQ(rasterizer->fixed_function_memo_hits, hits + 1) << "no memo while switched off";
}

} // namespace rasterizer_dynamic_state_test
