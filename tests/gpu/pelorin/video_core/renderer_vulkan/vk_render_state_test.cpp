// Render passes and dynamic state: what reaches the command buffer, and when.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "command_spy.h"
#include "vk_test_util.h"
#include "render_state_test_fs.h"
#include "render_state_test_vs.h"

namespace vk_render_state_test {

using namespace CommandSpy;
using Vulkan::DynamicState;
using Vulkan::RenderState;


// Commits through an emit that counts and runs each command, as the rasterizer records them.
std::vector<std::string> Commit(DynamicState& state, bool bounds = true, bool masks = true, bool feedback = true) {
    // Drops whatever earlier work left in the list, so the size check below compares this commit's
    // commands with this commit's calls and nothing else.
    g_calls.clear();
    int emitted = 0;
    // Each command runs at once on a null command buffer handle. That works only while the stubs
    // replace the Vulkan entry points, which is why the tests that use this helper declare their
    // StubbedCommands first.
    state.CommitWith(bounds, masks, feedback, [&](auto&& command) {
        ++emitted;
        command(vk::CommandBuffer{});
    });
    EXPECT_EQ(static_cast<std::size_t>(emitted), g_calls.size()); // one command per state set
    // Hands the names over and leaves the shared list empty, so the next commit starts from
    // nothing.
    return std::exchange(g_calls, {});
}

using Calls = std::vector<std::string>;

// Invalidate marks the whole state dirty, as for a command buffer that has nothing set yet.
// Vectors are compared element by element, so this pins the order of the fifteen commands as well
// as their presence; reordering the commit breaks the test even if the same states are set.
TEST(DynamicStateTest, AFreshBufferSetsEveryStateExceptThoseHeldBack) {
    StubbedCommands stubs;
    DynamicState state{};
    state.Invalidate();
    EXPECT_EQ(Commit(state), (Calls{"viewports 0", "scissors 0", "depth test 0", "depth write 0", "bounds test 0",
                                    "bias enable 0", "stencil test 0", "restart", "discard", "cull", "front face",
                                    "blend constants", "write masks 0+8", "line width", "feedback loop 0"}));
    // Held back while their enables are off: compare op, bounds, bias and the eight stencil words.
    EXPECT_TRUE(state.AnyDirty());
    // A sample of the held-back bits, with two of the eight stencil words standing for the rest.
    // They must stay dirty: clearing them here would lose the value, and a later enable would draw
    // with a state this command buffer was not given.
    for (const auto bit : {DynamicState::DirtyDepthCompareOp, DynamicState::DirtyDepthBounds, DynamicState::DirtyDepthBias,
                           DynamicState::DirtyStencilFrontOps, DynamicState::DirtyStencilBackCompareMask}) {
        EXPECT_TRUE(state.IsDirty(bit)) << bit;
    }
    // Dirty bits are still set at this point, yet nothing is recorded, because a held-back state
    // waits for its enable and not merely for another commit.
    EXPECT_EQ(Commit(state), Calls{}); // nothing changed since
    // Two equal sets before one commit give one command. The first marks the width dirty, the
    // second finds the cached value unchanged, and the commit looks at the dirty bit, not at how
    // often the setter ran.
    state.SetLineWidth(1.0f);
    state.SetLineWidth(1.0f);
    EXPECT_EQ(Commit(state), Calls{"line width"});
}

// There is no Invalidate here, so the new state starts with nothing dirty and the expected lists
// hold only what the setters touched. The same goes for the stencil and blend constant tests.
TEST(DynamicStateTest, TheCompareOpWaitsForTheDepthTest) {
    StubbedCommands stubs;
    DynamicState state{};
    state.SetDepthCompareOp(vk::CompareOp::eLess);
    EXPECT_EQ(Commit(state), Calls{});
    EXPECT_TRUE(state.IsDirty(DynamicState::DirtyDepthCompareOp));
    state.SetDepthTestEnabled(true);
    // The enable comes out before the value that depended on it, both in one commit. The two ones
    // differ in meaning: the first is the enable flag, the second the numeric value of eLess.
    EXPECT_EQ(Commit(state), (Calls{"depth test 1", "depth compare 1"}));
    EXPECT_FALSE(state.AnyDirty());
}

// Follows each front and back pair through the commit. Equal values that changed together go out
// as one call for both faces; otherwise each changed face gets its own call, and an unchanged face
// gets none.
TEST(DynamicStateTest, StencilFacesShareACallOnlyWhenBothChangedAndEqual) {
    StubbedCommands stubs;
    DynamicState state{};
    state.SetStencilTestEnabled(true);
    state.SetStencilReferences(5, 5);
    // 0xFF and 0x0F differ, so this pair is split into a front call with 255 and a back call with
    // 15, while the equal references and ops each take a single call.
    state.SetStencilWriteMasks(0xFF, 0x0F);
    state.SetStencilOps({.fail_op = vk::StencilOp::eKeep, .compare_op = vk::CompareOp::eAlways},
                        {.fail_op = vk::StencilOp::eKeep, .compare_op = vk::CompareOp::eAlways});
    EXPECT_EQ(Commit(state), (Calls{"stencil test 1", "stencil ops both", "stencil reference both 5",
                                    "stencil write front 255", "stencil write back 15"}));
    // The front value 5 is set again unchanged, so only the back bit becomes dirty and the commit
    // must not repeat the front.
    state.SetStencilReferences(5, 7); // only the back changed
    EXPECT_EQ(Commit(state), (Calls{"stencil reference back 7"}));
    state.SetStencilCompareMasks(3, 3); // both changed, equal
    // The masks were set while the test was still on, but the commit goes by the enable as it
    // stands when it runs. Only the disable is recorded and both mask bits survive, still as a
    // pair that can share one call.
    state.SetStencilTestEnabled(false);
    EXPECT_EQ(Commit(state), (Calls{"stencil test 0"}));
    state.SetStencilTestEnabled(true); // the held-back pair is set once the test is on again
    EXPECT_EQ(Commit(state), (Calls{"stencil test 1", "stencil compare both 3"}));
}

// NaN compares unequal to itself, so a setter that compares floats sees a change on each call. The
// result is a redundant command, which is harmless, and not a lost update.
TEST(DynamicStateTest, NaNBlendConstantsAreAlwaysAChange) {
    StubbedCommands stubs;
    DynamicState state{};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first pass would record in any case, since the value differs from the initial one; the
    // second and third show that setting the same NaN again still counts as a change.
    for (int i = 0; i < 3; ++i) {
        state.SetBlendConstants({0.0f, nan, 0.0f, 0.0f});
        EXPECT_EQ(Commit(state), Calls{"blend constants"}) << i;
    }
    state.SetBlendConstants({0.5f, 0.5f, 0.5f, 0.5f});
    // Takes the real change from NaN to 0.5 out of the way, so the check after it sees only the
    // effect of setting an equal, ordinary value.
    Commit(state);
    state.SetBlendConstants({0.5f, 0.5f, 0.5f, 0.5f});
    EXPECT_EQ(Commit(state), Calls{});
}

// Pins how the dirty bits behave when a capability is off, which is not the same for each state:
// some are cleared without a command, while the feedback loop bit stays set. Code that relies on
// AnyDirty has to allow for that.
TEST(DynamicStateTest, MissingCapabilitiesRecordNothingForTheirStates) {
    StubbedCommands stubs;
    DynamicState state{};
    state.Invalidate();
    Commit(state, false, false, false);
    EXPECT_FALSE(state.IsDirty(DynamicState::DirtyDepthBoundsTestEnabled)); // cleared at the next commit
    EXPECT_TRUE(state.IsDirty(DynamicState::DirtyDepthBounds));             // the bounds test is off
    EXPECT_FALSE(state.IsDirty(DynamicState::DirtyColorWriteMasks));
    EXPECT_TRUE(state.IsDirty(DynamicState::DirtyFeedbackLoopEnabled)); // never clears

    // The cached enable follows the setter even though the device cannot do the test. The commit
    // then treats the bounds as wanted, clears their bit and records nothing, unlike the first
    // commit above, where the cached enable was off and the bit stayed.
    state.SetDepthBoundsTestEnabled(true);
    state.SetDepthBounds(0.25f, 0.75f);
    state.SetColorWriteMasks({vk::ColorComponentFlagBits::eR});
    state.SetAttachmentFeedbackLoopEnabled(true);
    EXPECT_EQ(Commit(state, false, false, false), Calls{});
    EXPECT_FALSE(state.IsDirty(DynamicState::DirtyDepthBounds)); // cleared once the cached test is on
    EXPECT_TRUE(state.IsDirty(DynamicState::DirtyFeedbackLoopEnabled));

    // With the capabilities, the same states are set.
    state.Invalidate();
    // Invalidate had to come first: the commits without capabilities cleared bits whose values
    // were not recorded, and only marking them dirty again brings the cached values out.
    const Calls all = Commit(state);
    // Looks for single entries and not the whole list, because Invalidate also sends out states
    // this test does not care about. The ones in the names show that the values set while the
    // capability was missing were kept.
    for (const char* expected : {"bounds test 1", "bounds", "write masks 0+8", "feedback loop 1"}) {
        EXPECT_NE(std::find(all.begin(), all.end(), expected), all.end()) << expected;
    }
}

// A render state as a builder makes it: zero-initialised, then filled.
RenderState ColorPass(VkImageView view, u16 width = 64) {
    // The braces zero the fields that are not filled in below. Passes are compared byte by byte,
    // so a leftover value in an unused colour slot would make two otherwise equal states count as
    // different passes.
    RenderState state{};
    state.color_attachments[0].image_view = vk::ImageView{view};
    state.color_attachments[0].image_layout = vk::ImageLayout::eColorAttachmentOptimal;
    state.width = width;
    state.height = 32;
    state.num_layers = 1;
    state.num_color_attachments = 1;
    return state;
}

// Runs each test twice, once per value of the parameter, which is passed to the scheduler to
// choose between direct and threaded recording. The expected calls are the same in both modes.
class SchedulerRenderingTest : public testing::TestWithParam<bool> {
protected:
    SchedulerRenderingTest() : instance{-1, false} {
        // The variable is present only while the scheduler is constructed, so it can affect this
        // scheduler but not one built later in the same process. The last argument makes it
        // replace a value already in the environment.
        setenv("KQ_VK_RECORD_THREAD", "1", 1);
        scheduler = std::make_unique<Vulkan::Scheduler>(instance, GetParam());
        unsetenv("KQ_VK_RECORD_THREAD");
    }
    ~SchedulerRenderingTest() override {
        // Finishes outstanding work while the scheduler and the instance both still exist. The
        // stubs are locals of the test body, so they are already destroyed when this runs.
        scheduler->Finish();
    }

    // What reached the command buffer so far.
    Calls Recorded() {
        // With threaded recording the commands may not have run yet when the test asks for them.
        // Waiting first makes the list complete and keeps this thread from reading it while it is
        // being filled.
        scheduler->SyncRecording();
        return std::exchange(g_calls, {});
    }

    // Declared before the scheduler, which is built on it; members are destroyed in reverse order,
    // so the instance also outlives the scheduler.
    Vulkan::Instance instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
};

// Walks one scheduler through the life of a pass: a repeated begin that is dropped, a differing
// state that ends one pass and begins another, a repeated end, and a submission.
TEST_P(SchedulerRenderingTest, APassIsBegunAgainOnlyWhenAnyByteDiffers) {
    StubbedCommands stubs;
    const auto view = reinterpret_cast<VkImageView>(uintptr_t{0x1000});
    RenderState state = ColorPass(view);
    scheduler->BeginRendering(state);
    scheduler->BeginRendering(state);
    EXPECT_EQ(Recorded(), Calls{"begin rendering"});
    EXPECT_TRUE(scheduler->IsRenderingWith(state));

    // A colour slot beyond the count still makes it another pass.
    RenderState beyond = state;
    // Only one colour attachment is in use, so slot 5 has no effect on what is drawn, yet the byte
    // comparison sees it. A builder that leaves rubbish in unused slots therefore pays for an
    // extra end and begin.
    beyond.color_attachments[5].clear_value[2] = 1;
    // WillBeginRendering only answers the question. The list checked after the real begin holds a
    // single end and begin, so asking recorded nothing.
    EXPECT_TRUE(scheduler->WillBeginRendering(beyond));
    scheduler->BeginRendering(beyond);
    EXPECT_EQ(Recorded(), (Calls{"end rendering", "begin rendering"}));
    // The scheduler keeps the full state, unused slots included. If it kept only the slots in use,
    // the next comparison with the same state would fail and restart the pass.
    EXPECT_EQ(std::memcmp(&scheduler->GetRenderState(), &beyond, sizeof(RenderState)), 0);

    scheduler->EndRendering();
    scheduler->EndRendering(); // no open pass: nothing
    EXPECT_EQ(Recorded(), Calls{"end rendering"});

    // The deferred begin carries its own description: later changes to the caller's state do not
    // reach it.
    RenderState wide = ColorPass(view, 48);
    scheduler->BeginRendering(wide);
    // In threaded mode the begin may run after this assignment. Seeing 48 and not 1 proves that
    // the description was captured at the call and does not point back into the caller's state.
    wide.width = 1;
    EXPECT_EQ(Recorded(), Calls{"begin rendering"});
    EXPECT_EQ(g_seen.extent.width, 48u);
    EXPECT_EQ(g_seen.color0, view);

    // A submission ends the open pass.
    scheduler->Flush();
    EXPECT_EQ(Recorded(), Calls{"end rendering"});
    EXPECT_FALSE(scheduler->IsRenderingWith(ColorPass(view, 48)));
}

// Depth and stencil share one attachment description, and its flags decide which of the two
// reaches Vulkan. Here has_stencil is set and nothing asks for depth, so the recorded begin must
// have a stencil attachment alone and no colour attachments.
TEST_P(SchedulerRenderingTest, AStencilOnlyAttachmentGivesAPassWithOnlyAStencilAttachment) {
    StubbedCommands stubs;
    RenderState state{};
    state.depth_stencil_attachment.image_view = vk::ImageView{reinterpret_cast<VkImageView>(uintptr_t{0x2000})};
    state.depth_stencil_attachment.image_layout = vk::ImageLayout::eDepthStencilAttachmentOptimal;
    // The second word carries the stencil clear value as a plain integer, which is why 0x7F is
    // expected back unchanged below.
    state.depth_stencil_attachment.clear_value = {0, 0x7F, 0, 0};
    state.depth_stencil_attachment.has_stencil = true;
    state.depth_stencil_attachment.stencil_clear = true;
    state.width = 16;
    state.height = 16;
    state.num_layers = 1;
    scheduler->BeginRendering(state);
    EXPECT_EQ(Recorded(), Calls{"begin rendering"});
    EXPECT_EQ(g_seen.colors, 0u);
    EXPECT_FALSE(g_seen.depth);
    EXPECT_TRUE(g_seen.stencil);
    EXPECT_EQ(g_seen.stencil_load, VK_ATTACHMENT_LOAD_OP_CLEAR);
    EXPECT_EQ(g_seen.stencil_clear, 0x7Fu);
    scheduler->EndRendering();
}

// Bool supplies false and then true, so the suite appears once as Direct and once as Threaded. The
// name function returns distinct alphanumeric words, as GoogleTest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(DirectAndThreaded, SchedulerRenderingTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Threaded" : "Direct"; });

// One real pass on lavapipe: two colour attachments cleared on load, a draw limited by a dynamic
// scissor, with a dynamic colour write mask on the second; read back and checked pixel by pixel,
// with the validation layers (synchronisation included) silent.
TEST(RenderPassTest, ADrawWithDynamicStateInAClearedPassReadsBackAsRecorded) {
    // The comma expression sets the variable and then yields -1 as the first constructor argument.
    // The validation layer takes its settings when the Vulkan instance is created, so setting the
    // variable after this declaration would leave synchronisation validation off.
    Vulkan::Instance instance{(setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1), -1), true};
    VkTest::ValidationMessages validation{instance.GetInstance()};
    const vk::Device device = instance.GetDevice();
    constexpr u32 kSize = 32;
    constexpr vk::Format kFormat = vk::Format::eR8G8B8A8Unorm;
    {
        // Lives in an inner block so that the scheduler is destroyed before the validation
        // messages are read at the end; complaints raised during teardown are then caught too.
        Vulkan::Scheduler scheduler{instance, true};

        std::array<VkImage, 2> images{};
        std::array<VmaAllocation, 2> image_memory{};
        std::array<vk::ImageView, 2> views{};
        std::array<VkBuffer, 2> readback{};
        std::array<VmaAllocation, 2> readback_memory{};
        std::array<const u8*, 2> pixels{};
        // Makes an image, a view and a readback buffer per attachment. The image needs both
        // usages, one for the pass that draws into it and one for the copy that reads it.
        for (int i = 0; i < 2; ++i) {
            const VkImageCreateInfo image_ci{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                             .imageType = VK_IMAGE_TYPE_2D,
                                             .format = static_cast<VkFormat>(kFormat),
                                             .extent = {kSize, kSize, 1},
                                             .mipLevels = 1,
                                             .arrayLayers = 1,
                                             .samples = VK_SAMPLE_COUNT_1_BIT,
                                             .tiling = VK_IMAGE_TILING_OPTIMAL,
                                             .usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT};
            const VmaAllocationCreateInfo device_local{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
            ASSERT_EQ(vmaCreateImage(instance.GetAllocator(), &image_ci, &device_local, &images[i], &image_memory[i], nullptr),
                      VK_SUCCESS);
            views[i] = device.createImageView({.image = images[i],
                                               .viewType = vk::ImageViewType::e2D,
                                               .format = kFormat,
                                               .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                           .value;
            // Four bytes per RGBA8 pixel and no row padding: 32 * 32 * 4 = 4096 bytes. The copy
            // region and the pixel lookup below assume the same layout.
            const VkBufferCreateInfo buffer_ci{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                               .size = kSize * kSize * 4,
                                               .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT};
            // MAPPED keeps the buffer mapped for as long as it exists, so the pointer taken below
            // needs no map call. RANDOM asks for memory the CPU can read, where the
            // sequential-write flag would allow memory that is very slow to read.
            const VmaAllocationCreateInfo host{.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                                        VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
                                               .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST};
            VmaAllocationInfo info{};
            ASSERT_EQ(vmaCreateBuffer(instance.GetAllocator(), &buffer_ci, &host, &readback[i], &readback_memory[i], &info),
                      VK_SUCCESS);
            pixels[i] = static_cast<const u8*>(info.pMappedData);
        }

        const vk::ShaderModule vs = Vulkan::CompileSPV(render_state_test_vs, device);
        const vk::ShaderModule fs = Vulkan::CompileSPV(render_state_test_fs, device);
        const vk::PipelineLayout layout = device.createPipelineLayout({}).value;
        // Vulkan requires a state declared dynamic to be set before a draw that uses it, so this
        // list and what CommitWith records have to agree. Values held back by the commit, such as
        // the compare op, are fine here because they matter only while their enables are on.
        std::vector<vk::DynamicState> dynamic{
            vk::DynamicState::eViewportWithCount,      vk::DynamicState::eScissorWithCount,
            vk::DynamicState::eDepthTestEnable,        vk::DynamicState::eDepthWriteEnable,
            vk::DynamicState::eDepthCompareOp,         vk::DynamicState::eDepthBiasEnable,
            vk::DynamicState::eDepthBias,              vk::DynamicState::eStencilTestEnable,
            vk::DynamicState::eStencilOp,              vk::DynamicState::eStencilReference,
            vk::DynamicState::eStencilWriteMask,       vk::DynamicState::eStencilCompareMask,
            vk::DynamicState::ePrimitiveRestartEnable, vk::DynamicState::eRasterizerDiscardEnable,
            vk::DynamicState::eCullMode,               vk::DynamicState::eFrontFace,
            vk::DynamicState::eBlendConstants,         vk::DynamicState::eLineWidth};
        // The three optional groups depend on the same queries that are passed to CommitWith
        // further down. Changing a condition in one place only would leave a dynamic state unset,
        // or set one that the pipeline holds as static.
        if (instance.IsDepthBoundsSupported()) {
            dynamic.push_back(vk::DynamicState::eDepthBoundsTestEnable);
            dynamic.push_back(vk::DynamicState::eDepthBounds);
        }
        if (instance.IsDynamicColorWriteMaskSupported()) {
            dynamic.push_back(vk::DynamicState::eColorWriteMaskEXT);
        }
        if (instance.IsAttachmentFeedbackLoopLayoutSupported()) {
            dynamic.push_back(static_cast<vk::DynamicState>(1000524000)); // attachment feedback loop enable
        }
        const std::array stages{
            vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eVertex, .module = vs, .pName = "main"},
            vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eFragment, .module = fs, .pName = "main"}};
        // No vertex buffers or attributes are bound, so the vertex shader has to produce the three
        // positions without vertex input.
        const vk::PipelineVertexInputStateCreateInfo vertex_input{};
        const vk::PipelineInputAssemblyStateCreateInfo assembly{.topology = vk::PrimitiveTopology::eTriangleList};
        // Both counts stay zero, as Vulkan requires when the viewport and scissor are dynamic
        // together with their counts; SetViewports and SetScissors supply them.
        const vk::PipelineViewportStateCreateInfo viewport{};
        const vk::PipelineRasterizationStateCreateInfo raster{.polygonMode = vk::PolygonMode::eFill, .lineWidth = 1.0f};
        const vk::PipelineMultisampleStateCreateInfo multisample{.rasterizationSamples = vk::SampleCountFlagBits::e1};
        const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};
        // The static masks write all channels. They count only where the colour write mask is not
        // dynamic, and that is the second outcome allowed for attachment 1 below.
        const std::array blend_attachments{
            vk::PipelineColorBlendAttachmentState{.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                                                    vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA},
            vk::PipelineColorBlendAttachmentState{.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                                                    vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA}};
        const vk::PipelineColorBlendStateCreateInfo blend{.attachmentCount = 2, .pAttachments = blend_attachments.data()};
        const vk::PipelineDynamicStateCreateInfo dynamic_ci{.dynamicStateCount = static_cast<u32>(dynamic.size()),
                                                            .pDynamicStates = dynamic.data()};
        const std::array formats{kFormat, kFormat};
        // Takes the place of a render pass object and is chained to the pipeline through pNext.
        // The count and formats must match the pass begun below, which has two attachments of
        // kFormat.
        const vk::PipelineRenderingCreateInfo rendering{.colorAttachmentCount = 2, .pColorAttachmentFormats = formats.data()};
        const vk::Pipeline pipeline = device
                                          .createGraphicsPipeline({}, {.pNext = &rendering,
                                                                       .stageCount = 2,
                                                                       .pStages = stages.data(),
                                                                       .pVertexInputState = &vertex_input,
                                                                       .pInputAssemblyState = &assembly,
                                                                       .pViewportState = &viewport,
                                                                       .pRasterizationState = &raster,
                                                                       .pMultisampleState = &multisample,
                                                                       .pDepthStencilState = &depth_stencil,
                                                                       .pColorBlendState = &blend,
                                                                       .pDynamicState = &dynamic_ci,
                                                                       .layout = layout})
                                          .value;

        const auto transition = [&](vk::ImageLayout from, vk::ImageLayout to, vk::PipelineStageFlags2 src,
                                    vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst, vk::AccessFlags2 dst_access) {
            // Captures by copy because the command may run on the recording thread after this call
            // has returned, when references to the parameters would dangle. The images array is
            // copied as well, which copies only the handles.
            scheduler.Record([=](vk::CommandBuffer cmdbuf) {
                std::array<vk::ImageMemoryBarrier2, 2> barriers;
                for (int i = 0; i < 2; ++i) {
                    barriers[i] = {.srcStageMask = src, .srcAccessMask = src_access, .dstStageMask = dst,
                                   .dstAccessMask = dst_access, .oldLayout = from, .newLayout = to,
                                   .image = images[i],
                                   .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
                }
                cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 2, .pImageMemoryBarriers = barriers.data()});
            });
        };
        // Starting from the undefined layout discards the old contents, which costs nothing
        // because the pass clears both images. There is no earlier access to wait for, hence the
        // empty source stage.
        transition(vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal,
                   vk::PipelineStageFlagBits2::eNone, {}, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                   vk::AccessFlagBits2::eColorAttachmentWrite);

        RenderState state{};
        for (int i = 0; i < 2; ++i) {
            state.color_attachments[i].image_view = views[i];
            state.color_attachments[i].image_layout = vk::ImageLayout::eColorAttachmentOptimal;
            state.color_attachments[i].is_clear = 1;
        }
        const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
        // The clear value is stored as raw 32-bit words, so the floats are copied bit for bit.
        // Assigning 1.0f to an integer word would store the number 1, which read as a float is
        // almost zero.
        std::memcpy(state.color_attachments[0].clear_value.data(), green, sizeof(green));
        const float yellow[4] = {1.0f, 1.0f, 0.0f, 1.0f};
        std::memcpy(state.color_attachments[1].clear_value.data(), yellow, sizeof(yellow));
        state.width = kSize;
        state.height = kSize;
        state.num_layers = 1;
        state.num_color_attachments = 2;
        scheduler.BeginRendering(state);

        scheduler.Record([pipeline](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        });
        DynamicState& dynamic_state = scheduler.GetDynamicState();
        // Setters only update the cached values; no command is recorded until the commit below.
        // The viewport covers the whole 32 by 32 image, so the scissor alone limits the draw to x
        // from 0 to 15.
        dynamic_state.SetViewports({vk::Viewport{0.0f, 0.0f, float{kSize}, float{kSize}, 0.0f, 1.0f}});
        dynamic_state.SetScissors({vk::Rect2D{{0, 0}, {kSize / 2, kSize}}}); // left half only
        dynamic_state.SetCullMode(vk::CullModeFlagBits::eNone);
        dynamic_state.SetFrontFace(vk::FrontFace::eCounterClockwise);
        dynamic_state.SetLineWidth(1.0f);
        Vulkan::ColorWriteMasks masks{};
        // Filling all entries first matters because a zeroed mask writes no channel, which would
        // make the draw into attachment 0 disappear.
        masks.fill(vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG | vk::ColorComponentFlagBits::eB |
                   vk::ColorComponentFlagBits::eA);
        masks[1] = vk::ColorComponentFlagBits::eR; // the second attachment keeps all but red
        dynamic_state.SetColorWriteMasks(masks);
        // Each state becomes its own recorded command, moved into the scheduler. This has to come
        // before the draw, and it also has to cover states the test leaves alone, such as the
        // depth test, since the pipeline declares them dynamic too.
        dynamic_state.CommitWith(instance.IsDepthBoundsSupported(), instance.IsDynamicColorWriteMaskSupported(),
                                 instance.IsAttachmentFeedbackLoopLayoutSupported(),
                                 [&](auto&& command) { scheduler.Record(std::move(command)); });
        scheduler.Record([](vk::CommandBuffer cmdbuf) { cmdbuf.draw(3, 1, 0, 0); });
        scheduler.KickRecording(false);
        // The pass has to be closed before the next transition: layout changes of the attachments
        // and image copies are not allowed inside dynamic rendering.
        scheduler.EndRendering();

        // Makes the copy wait for the colour writes and makes them visible to it. Without the
        // matching stages and accesses, synchronisation validation would report a hazard even if
        // the pixels came out right.
        transition(vk::ImageLayout::eColorAttachmentOptimal, vk::ImageLayout::eTransferSrcOptimal,
                   vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::AccessFlagBits2::eColorAttachmentWrite,
                   vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
        scheduler.Record([=](vk::CommandBuffer cmdbuf) {
            for (int i = 0; i < 2; ++i) {
                // Buffer offset, row length and image height stay zero, which means tightly packed
                // rows: 32 pixels, or 128 bytes, each.
                const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                 .imageExtent = {kSize, kSize, 1}};
                cmdbuf.copyImageToBuffer(images[i], vk::ImageLayout::eTransferSrcOptimal, readback[i], region);
            }
        });
        // The mapped buffers hold the result only once the GPU has run the copies. The objects
        // destroyed at the end of this block must be out of use by then as well.
        scheduler.Finish();

        // Finds a pixel in the packed rows; (3, 5) starts at byte (5 * 32 + 3) * 4 = 652.
        // Returning ints makes a failed comparison print numbers instead of characters.
        const auto pixel = [&](int image, u32 x, u32 y) {
            const u8* p = pixels[image] + (y * kSize + x) * 4;
            return std::array<int, 4>{p[0], p[1], p[2], p[3]};
        };
        // The fragment shader writes red to attachment 0 and blue to attachment 1.
        EXPECT_EQ(pixel(0, 3, 5), (std::array<int, 4>{255, 0, 0, 255}));
        EXPECT_EQ(pixel(0, kSize - 3, 5), (std::array<int, 4>{0, 255, 0, 255})); // outside the scissor: cleared
        // Blue drawn through the red-only mask over the yellow clear; the pipeline's static mask
        // (all channels) where the device has no dynamic one.
        EXPECT_EQ(pixel(1, 3, kSize - 1), instance.IsDynamicColorWriteMaskSupported()
                                              ? (std::array<int, 4>{0, 255, 0, 255})
                                              : (std::array<int, 4>{0, 0, 255, 255}));
        // Column 31 is outside the scissor, so the yellow clear must survive untouched. This shows
        // that the clear covers the whole render area and is not cut by the scissor.
        EXPECT_EQ(pixel(1, kSize - 1, 0), (std::array<int, 4>{255, 255, 0, 255}));

        device.destroyPipeline(pipeline);
        device.destroyPipelineLayout(layout);
        device.destroyShaderModule(vs);
        device.destroyShaderModule(fs);
        for (int i = 0; i < 2; ++i) {
            // The view goes before the image it was made from. Destroying the buffer below also
            // ends its mapping, so the pixel pointers must not be used after this loop.
            device.destroyImageView(views[i]);
            vmaDestroyImage(instance.GetAllocator(), images[i], image_memory[i]);
            vmaDestroyBuffer(instance.GetAllocator(), readback[i], readback_memory[i]);
        }
    }
    const auto messages = validation.Take();
    // The streamed text is evaluated only when the check fails, that is when there is at least one
    // message, so front() is not called on an empty list.
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(instance.ValidationErrorCount(), 0u);
}

} // namespace vk_render_state_test
