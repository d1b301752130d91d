// Object motion on lavapipe: the enabling rules, the parameter records and their four-slot ring,
// and the object-motion image as render passes attach it and the camera pass reads it.
#include <string>

#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_render_state.h"

namespace ObjectMotionTest {

using namespace RasterizerTest;
using Vulkan::ObjectMotion;
using Conditions = Vulkan::ObjectMotion::Conditions;

constexpr const char* OffLine = "Object motion: off (enable in menu or KQ_OBJECT_MOTION=1)";
constexpr const char* AmdLine = "Object motion: off on this AMD GPU (RX 6000 and older lose the device with it; "
                                "KQ_OBJECT_MOTION=1 turns it on)";
constexpr const char* TorquenLine = "Object motion: off (Torquen's upscaler takes its motion from the game)";
constexpr const char* StoresLine = "Object motion: vertexPipelineStoresAndAtomics unsupported, off";

// Refusal checks the conditions in a fixed order and returns the line of the first that fails, or
// null for on. Default conditions are on, so each row changes just what it tests. `forced`
// overrides the Torquen and AMD refusals, but not a missing upscaler or missing vertex stores. For
// vendor 0x1002 the boundary lies between device 0x743F, refused, and 0x7440, allowed. The last
// row meets both the Torquen and the AMD rule and gets the Torquen line, since that rule comes
// first.
TEST(ObjectMotionRules, TheEnablingTableChecksInOrder) {
    struct Case {
        Conditions conditions;
        const char* line; // null: on
    };
    const Case cases[] = {
        {{}, nullptr},
        {{.setting = false}, OffLine},
        {{.upscaler = false}, OffLine},
        {{.upscaler = false, .forced = true}, OffLine},
        {{.vertex_stores = false, .forced = true}, StoresLine},
        {{.torquen = true}, TorquenLine},
        {{.forced = true, .torquen = true}, nullptr},
        {{.vendor_id = 0x1002, .device_id = 0x743F}, AmdLine},
        {{.vendor_id = 0x1002, .device_id = 0x1000}, AmdLine},
        {{.vendor_id = 0x1002, .device_id = 0x7440}, nullptr},
        {{.forced = true, .vendor_id = 0x1002, .device_id = 0x743F}, nullptr},
        {{.forced = true, .vendor_id = 0x1002, .device_id = 0x73BF}, nullptr},
        {{.vendor_id = 0x10DE, .device_id = 0x1000}, nullptr},
        {{.torquen = true, .vendor_id = 0x1002, .device_id = 0x7000}, TorquenLine},
    };
    for (const Case& c : cases) {
        const char* line = ObjectMotion::Refusal(c.conditions);
        // Null is turned into a word on both sides, so a mismatch prints readable text.
        EXPECT_STREQ(line == nullptr ? "on" : line, c.line == nullptr ? "on" : c.line)
            << "vendor " << std::hex << c.conditions.vendor_id << " device " << c.conditions.device_id;
    }
}

class ObjectMotionFixture : public RasterizerFixture {
protected:
    // Builds the object while stdout is captured, because the constructor prints its on or off
    // line there. The capture is always ended, even when the caller passes no `output`, so a test
    // can call this several times.
    std::unique_ptr<ObjectMotion> Make(const Conditions& conditions, std::string* output = nullptr) {
        testing::internal::CaptureStdout();
        auto motion = std::make_unique<ObjectMotion>(device->instance, device->scheduler, conditions);
        const std::string text = testing::internal::GetCapturedStdout();
        if (output != nullptr) {
            *output = text;
        }
        return motion;
    }
    /// A draw of one vertex, distinct per `shader`.
    static Vulkan::Motion::Draw OneVertex(u64 shader) {
        // Only `shader` differs between these draws, which is enough for each to count as a new
        // draw. One vertex and one instance keep the position entries small while thousands of
        // records are filled.
        return {.shader = shader, .geometry = 7, .instances = 1, .vertices = {.first = 0, .count = 1}};
    }
    void TearDown() override {
        // The device can be null when the base fixture could not set one up. Work still recorded
        // is finished before the base teardown runs.
        if (device != nullptr) {
            device->scheduler.Finish();
        }
        RasterizerFixture::TearDown();
    }
};

TEST_F(ObjectMotionFixture, TheSettingsTurnItOnOrOffAndOffAllocatesNothing) {
    std::string output;
    {
        auto off = Make({.upscaler = false}, &output);
        EXPECT_EQ(output, std::string(OffLine) + "\n");
        EXPECT_FALSE(off->enabled);
        EXPECT_FALSE(off->ParamsBuffer());
        EXPECT_FALSE(off->PositionsBuffer());
        // The address is a global, not a member, so this shows that a disabled object publishes
        // nothing there. The inner scopes destroy each disabled object before the enabled one is
        // made.
        EXPECT_EQ(Shader::MotionVectors::positions_address.load(), 0u);
        EXPECT_EQ(off->PrepareDraw(OneVertex(1)), 0u);
        off->OnFrameStart();
        EXPECT_EQ(off->frame, 0u) << "a disabled object keeps no frames";
    }
    {
        auto torquen = Make({.torquen = true}, &output);
        EXPECT_EQ(output, std::string(TorquenLine) + "\n");
        EXPECT_FALSE(torquen->enabled);
    }
    auto on = Make({}, &output);
    EXPECT_EQ(output, "Object motion: on (4194304 vertices per frame)\n");
    ASSERT_TRUE(on->enabled);
    EXPECT_NE(Shader::MotionVectors::params_address.load(), 0u);
    EXPECT_NE(Shader::MotionVectors::positions_address.load(), 0u);
    EXPECT_EQ(on->ReadRecord(0), (std::array<u32, 8>{})) << "record 0 means no motion";
    // The object is destroyed by hand, so the cleared globals can be checked inside the test.
    on.reset();
    EXPECT_EQ(Shader::MotionVectors::positions_address.load(), 0u) << "no pipeline may reach freed buffers";
    EXPECT_EQ(Shader::MotionVectors::params_address.load(), 0u);
}

TEST_F(ObjectMotionFixture, RecordsFillTheFramesSlotOfTheRing) {
    auto motion = Make({});
    ASSERT_TRUE(motion->enabled);
    // Frame 0: a new draw stores from entry 1 and loads nothing.
    const Vulkan::Motion::Draw draw{.shader = 1, .geometry = 2, .instances = 2, .first_instance = 3,
                                    .vertices = {.first = 10, .count = 5}};
    // Record numbers start at 1, since 0 stands for no motion. The words read next are the entry
    // stored to, the entry loaded from, the vertex count, 1 for a store alone or 3 for store and
    // load, the first vertex, the first instance and the instance count.
    ASSERT_EQ(motion->PrepareDraw(draw), 1u);
    EXPECT_EQ(motion->ReadRecord(1), (std::array<u32, 8>{1, 0, 5, 1, 10, 3, 2, 0}));
    // The draw above took one record and this loop takes 8191 more, numbers 2 to 8192, which fills
    // the slot exactly. The next draw must therefore fail over to record 0 and not run into slot
    // 1.
    for (u32 i = 1; i < ObjectMotion::RecordsPerFrame; ++i) {
        ASSERT_EQ(motion->PrepareDraw(OneVertex(100 + i)), i + 1);
    }
    EXPECT_EQ(motion->PrepareDraw(OneVertex(1u << 20)), 0u) << "the 8193rd draw of a frame gets record 0";

    // Frame 1 (slot 1): the same draw stores in the odd half and loads what it stored.
    motion->OnFrameStart();
    ASSERT_EQ(motion->PrepareDraw(draw), 8193u);
    // The odd half begins 4194304 entries in, so the first store goes to 4194304 + 1 = 4194305.
    // The load entry is 1, where frame 0 stored the same draw, and word 3 rises from 1 to 3.
    EXPECT_EQ(motion->ReadRecord(8193), (std::array<u32, 8>{4194305, 1, 5, 3, 10, 3, 2, 0}));
    for (u32 frame = 2; frame <= 5; ++frame) {
        motion->OnFrameStart();
    }
    ASSERT_EQ(motion->frame, 5u);
    // Frame 5 modulo 4 slots is slot 1, whose first record is 1 * 8192 + 1 = 8193. The slot is
    // filled again from its start, up to 16384.
    EXPECT_EQ(motion->PrepareDraw(OneVertex(5)), 8193u) << "frame 5 uses slot 1";
    for (u32 i = 1; i < ObjectMotion::RecordsPerFrame; ++i) {
        ASSERT_EQ(motion->PrepareDraw(OneVertex(200000 + i)), 8193u + i);
    }
    EXPECT_EQ(motion->PrepareDraw(OneVertex(5000000)), 0u);
    EXPECT_EQ(motion->ReadRecord(0), (std::array<u32, 8>{}));

    // Bit 29 gives every draw record 0.
    motion->OnFrameStart();
    runtime_disabled_optimizations |= u64{1} << 29;
    EXPECT_EQ(motion->PrepareDraw(draw), 0u);
    EXPECT_EQ(motion->PrepareDraw(OneVertex(6)), 0u);
    runtime_disabled_optimizations &= ~(u64{1} << 29);
    // Frame 6 uses slot 2, so its first record is 16385. Getting exactly that one shows that the
    // draws made while the bit was set used up no records.
    EXPECT_EQ(motion->PrepareDraw(OneVertex(6)), 2u * 8192u + 1u);
}

TEST_F(ObjectMotionFixture, TheFirstPassOfAFrameClearsTheImageAndLaterOnesLoadIt) {
    auto motion = Make({});
    ASSERT_TRUE(motion->enabled);
    Vulkan::Scheduler& scheduler = device->scheduler;

    // Before any pass: a 1x1 image, reported invalid.
    bool valid = true;
    // `valid` starts as true, so the false checked below must come from this call. A view is
    // returned even then, which leaves the camera pass something to bind.
    vk::ImageView read = motion->PrepareRead(scheduler.CommandBuffer(), 64, 32, valid);
    EXPECT_TRUE(read);
    EXPECT_FALSE(valid);
    EXPECT_EQ(motion->image_width, 1u);
    EXPECT_EQ(motion->image_height, 1u);

    // Each call starts from a fresh render state, so the clear flag depends only on what the
    // motion object remembers. A draw with five colour targets ends up with eight attachments: the
    // motion image takes slot 7, and the slots between stay empty.
    const auto attach = [&] {
        Vulkan::RenderState state{};
        state.width = 64;
        state.height = 32;
        state.num_color_attachments = 5;
        motion->Attach(state, 64, 32);
        EXPECT_EQ(state.num_color_attachments, 8u);
        EXPECT_EQ(state.color_attachments[7].image_view, *motion->view);
        EXPECT_EQ(state.color_attachments[7].image_layout, vk::ImageLayout::eColorAttachmentOptimal);
        EXPECT_FALSE(state.color_attachments[5].image_view) << "slots past the draw's own stay empty";
        return state.color_attachments[7].is_clear;
    };
    EXPECT_EQ(attach(), 1u) << "the first pass of a frame clears";
    EXPECT_EQ(motion->image_width, 64u);
    EXPECT_EQ(attach(), 0u) << "a second pass keeps what the first wrote";

    motion->PrepareRead(scheduler.CommandBuffer(), 64, 32, valid);
    EXPECT_TRUE(valid);
    motion->PrepareRead(scheduler.CommandBuffer(), 32, 32, valid);
    EXPECT_FALSE(valid) << "another size than the image's";
    EXPECT_EQ(attach(), 0u) << "back from the camera pass, the frame's content stays";

    motion->OnFrameStart();
    EXPECT_FALSE(motion->written);
    EXPECT_EQ(attach(), 1u) << "a new frame clears again";
    // `motion` is destroyed when the body ends, before TearDown runs its own Finish, so the
    // recorded work is completed here while the image still exists.
    scheduler.Finish();
}

} // namespace ObjectMotionTest
