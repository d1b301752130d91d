// Render targets and rendering passes of the rasterizer on lavapipe: the target memo by its lookup
// count, the begin memo by its hits and misses, fast clears and layouts by the pixels and states
// they give.
#include <functional>

#include "graphics_fixture.h"
#include "render_targets_fixture.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"

namespace rasterizer_targets_test {

using namespace RenderTargetsTest;

// Traces the lookup counter through the test: draws one and two cost a lookup each, the next three
// cost none, a registration elsewhere adds one (3), and two draws with the memo off add two more
// (5). A new target therefore costs two lookups, not one, before the memo answers for it.
TEST_F(RenderTargets, IdenticalDrawsFindTheirTargetsWithoutALookup) {
    SetColorTarget(regs(), 0, base);
    const GraphicsPipelineKey key = KeyFor(0x1);
    Draw(key);
    EXPECT_EQ(rasterizer->Targets().target_lookups, 1u);
    const ImageId target = rasterizer->Targets().cb_descs[0].first;
    ASSERT_TRUE(target);
    // The first lookup registered the image: its result is used but not memoised.
    Draw(key);
    EXPECT_EQ(rasterizer->Targets().target_lookups, 2u);
    for (int i = 0; i < 3; ++i) {
        Draw(key);
    }
    EXPECT_EQ(rasterizer->Targets().target_lookups, 2u) << "the slot's last target answers";
    EXPECT_EQ(rasterizer->Targets().cb_descs[0].first, target);

    // Registering an unrelated image drops the memoised answer although the target itself is
    // untouched, because a new image could have changed what a lookup finds. One lookup is enough
    // here: the registration comes before it rather than out of it, so its result is memoised at
    // once.
    RegisterOther(base + MiB);
    Draw(key);
    EXPECT_EQ(rasterizer->Targets().target_lookups, 3u) << "a registration in between costs one lookup";
    Draw(key);
    EXPECT_EQ(rasterizer->Targets().target_lookups, 3u);
    EXPECT_EQ(rasterizer->Targets().cb_descs[0].first, target);

    // With the memo switched off every draw looks up again.
    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptTargetMemo);
    // Both draws look up although registers and images are unchanged, so the count goes from 3 to
    // 5.
    Draw(key);
    Draw(key);
    EXPECT_EQ(rasterizer->Targets().target_lookups, 5u);
}

// A slot gets a target only when the key's mask names it, the target mask lets it write and the
// colour mode is not Disable. Each draw below takes away one of these, and cb_descs shows which
// slots were filled, emptied or left alone.
TEST_F(RenderTargets, SlotsWithoutAUsableTargetGetNone) {
    SetColorTarget(regs(), 0, base);
    SetColorTarget(regs(), 1, base + 64 * KiB);
    SetColorTarget(regs(), 2, base + 128 * KiB);
    // The target mask has four bits for each slot, one per component, so slot 1 owns bits 4 to 7
    // and clearing 0xF0 leaves slots 0 and 2 as they were.
    regs().color_target_mask.raw &= ~0xF0u; // slot 1 writes no component
    Draw(KeyFor(0b101));
    EXPECT_TRUE(rasterizer->Targets().cb_descs[0].first);
    EXPECT_FALSE(rasterizer->Targets().cb_descs[1].first);
    EXPECT_TRUE(rasterizer->Targets().cb_descs[2].first);
    // An entry above the mask's highest bit can still hold an earlier draw's image, so a reader of
    // cb_descs must stop at that bit and not take a set id as proof that this draw uses the slot.
    Draw(KeyFor(0b001)); // slot 2 is above the mask's highest bit: left as it was
    EXPECT_TRUE(rasterizer->Targets().cb_descs[2].first);
    Draw(KeyFor(0b100)); // slot 0 is not in the mask
    EXPECT_FALSE(rasterizer->Targets().cb_descs[0].first);
    // Slots 0 and 2 are in the mask again and were both filled by the first draw with this key, so
    // only the colour mode can empty them here.
    regs().color_control.mode.Assign(AmdGpu::OperationMode::Disable);
    Draw(KeyFor(0b101));
    EXPECT_FALSE(rasterizer->Targets().cb_descs[0].first);
    EXPECT_FALSE(rasterizer->Targets().cb_descs[2].first);
}

// Mirrors the memo's slot choice to find two targets that share a slot.
u32 MemoSlot(const AmdGpu::ColorBuffer& cb) {
    // The key is a 4-byte tag, the first 60 bytes of the colour buffer registers and 8 bytes that
    // stay zero, hashed as nine 64-bit words. It has to match the rasterizer's key and hash
    // exactly: after a change on one side only, the search below finds an address that does not
    // collide and the expected evictions do not happen.
    std::array<u8, 72> key{};
    const u32 tag = 1;
    std::memcpy(key.data(), &tag, 4);
    std::memcpy(key.data() + 4, &cb, 60);
    u64 h = 0xcbf29ce484222325ull;
    for (u32 i = 0; i < key.size(); i += 8) {
        u64 word;
        std::memcpy(&word, key.data() + i, 8);
        h ^= word;
        h *= 0x100000001b3ull;
        // Multiplication carries only upwards, so without this shift the low bits, which choose
        // the slot, would never depend on the high bits of a word.
        h ^= h >> 29;
    }
    // The low six bits pick one of 64 slots.
    return static_cast<u32>(h & 63);
}

// Two addresses whose registers hash to the same slot are drawn in turn. Each draw must miss,
// since the slot holds the other target, and must still return its own image: a slot match alone
// is not enough, the whole key has to agree.
TEST_F(RenderTargets, TargetsSharingAMemoSlotEvictEachOtherAndStayCorrect) {
    SetColorTarget(regs(), 0, base);
    const u32 slot = MemoSlot(regs().color_buffers[0]);
    VAddr other = 0;
    // Only registers change during the search and nothing is drawn, so no image is registered for
    // a rejected candidate. About one address in 64 should collide, and the range offers a few
    // thousand steps of 256 bytes at most.
    for (VAddr candidate = base + 64 * KiB; candidate + SurfaceBytes <= base + MiB; candidate += 256) {
        SetColorTarget(regs(), 0, candidate);
        if (MemoSlot(regs().color_buffers[0]) == slot) {
            other = candidate;
            break;
        }
    }
    ASSERT_NE(other, 0u) << "no colliding address in the mapped range";
    const GraphicsPipelineKey key = KeyFor(0x1);
    const auto draw_at = [&](VAddr address) {
        SetColorTarget(regs(), 0, address);
        Draw(key);
        return rasterizer->Targets().cb_descs[0].first;
    };
    // The comma operator draws twice and keeps the second result. The first draw registers the
    // image, which is not memoised; the second stores the entry, so the counting below starts
    // without any registration still to come.
    const ImageId first = (draw_at(base), draw_at(base));
    const ImageId second = (draw_at(other), draw_at(other));
    ASSERT_NE(first, second);
    const u64 lookups = rasterizer->Targets().target_lookups;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(draw_at(base), first);
        EXPECT_EQ(draw_at(other), second);
    }
    // Three rounds of two draws make six lookups. The first one misses as well, because the last
    // draw before the count was at the other address and had taken the slot.
    EXPECT_EQ(rasterizer->Targets().target_lookups, lookups + 6) << "each alternation evicts the other's entry";
}

// A clear recorded in the CMask must become the load operation of exactly one pass. Clearing again
// would wipe what was drawn since, and not clearing would show old memory, so the test checks both
// the attachment's flag and the pixels.
TEST_F(RenderTargets, APendingFastClearIsAppliedOnceThenTheTargetLoads) {
    SetColorTarget(regs(), 0, base);
    SetFastClear(regs(), 0, base + MiB, 0x44332211);
    const GraphicsPipelineKey key = KeyFor(0x1);
    const std::optional<RenderState> clearing = Draw(key);
    ASSERT_TRUE(clearing);
    EXPECT_EQ(clearing->color_attachments[0].is_clear, 1u);
    // The clear word is unpacked from its lowest byte up: 0x44332211 gives 0x11, 0x22, 0x33 and
    // 0x44 as integers, and the pixels read back as the same word.
    EXPECT_EQ(clearing->color_attachments[0].clear_value, (std::array<u32, 4>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(ReadColor(0), std::vector<u32>(Width * Height, 0x44332211u));

    const std::optional<RenderState> loading = Draw(key);
    ASSERT_TRUE(loading);
    EXPECT_EQ(loading->color_attachments[0].is_clear, 0u);
    EXPECT_EQ(ReadColor(0), std::vector<u32>(Width * Height, 0x44332211u)) << "the second pass loads";

    // A fill of the CMask arms the clear again, for one pass.
    OnGpuThread([&] { rasterizer->FillBuffer(base + MiB, 256, 0, false); });
    EXPECT_EQ(Draw(key)->color_attachments[0].is_clear, 1u);
    EXPECT_EQ(Draw(key)->color_attachments[0].is_clear, 0u);
}

// Walks one draw by hand in the order the rasterizer needs: find the targets, build the pass,
// resolve vertex buffers, flush barriers, set dynamic state, and only then open the pass, bind and
// draw. The pixels show the clear and the triangle in the same pass.
TEST_F(RenderTargets, ADrawWithACachedPipelineRendersIntoTheFastClearedTarget) {
    AmdGpu::Regs& r = regs();
    r.reg_array.fill(0);
    // The programs lie from 1536 KiB to 1792 KiB above the base, clear of the target at the base
    // and the CMask at 1 MiB.
    GraphicsTest::ProgramArena arena{base + 1536 * KiB, 256 * KiB};
    const auto set_program = [&](Shader::HwStage stage, VAddr address) {
        // The lookup returns a const reference into these registers, which are themselves
        // writable, so casting the const away is valid. The address is stored in units of 256
        // bytes, hence the shift by 8, and a program has to start on such a boundary.
        auto& program = const_cast<AmdGpu::ShaderProgram&>(Vulkan::GraphicsProgramOf(r, stage));
        program.address.Assign(address >> 8);
        program.settings.num_user_regs.Assign(16);
    };
    set_program(Shader::HwStage::Vertex, arena.Program("vs_triangle", 0x401));
    set_program(Shader::HwStage::Fragment, arena.Program("fs_red", 0x400));
    r.primitive_type = AmdGpu::PrimitiveType::TriangleList;
    r.color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
    r.color_export_format.raw = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
    r.color_shader_mask.raw = 0xF;
    SetColorTarget(r, 0, base);
    r.color_buffers[0].info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
    SetFastClear(r, 0, base + MiB, 0xFFFF0000); // opaque blue
    // Clip coordinates map to pixels as 32 + 32 * c, so -1 lands on 0 and 1 on 64. The positive y
    // scale puts y = -1 at the top row, which is why the covered half lies above the diagonal.
    r.viewports[0] = {.xscale = 32.0f, .xoffset = 32.0f, .yscale = 32.0f, .yoffset = 32.0f, .zscale = 0.5f,
                      .zoffset = 0.5f};
    r.viewport_control.raw = 0x3F;
    r.screen_scissor.raw1 = Width | Height << 16;
    r.window_scissor.raw0 = 0x80000000u;
    r.window_scissor.raw1 = r.generic_scissor.raw1 = Width | Height << 16;
    r.line_control.width_fixed_point = 8;

    // A failed ASSERT inside the lambda only leaves the lambda, so this flag tells the test body
    // whether the draw was recorded to its end.
    bool drawn = false;
    OnGpuThread([&] {
        const Vulkan::GraphicsPipeline* pipeline = rasterizer->GetPipelineCache().GetGraphicsPipeline({});
        ASSERT_NE(pipeline, nullptr);
        ASSERT_TRUE(pipeline->IsValid());
        // The key is taken from the pipeline instead of KeyFor, so the pass is built for the same
        // attachments the pipeline was compiled with.
        const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
        rasterizer->PrepareRenderState(key);
        const std::optional<RenderState> state = rasterizer->BeginRendering(key);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->color_attachments[0].is_clear, 1u);
        EXPECT_EQ(rasterizer->ResolveVertexBuffers(*pipeline, nullptr), 0u);
        rasterizer->EmitVertexBuffers();
        // Barriers go out before the pass is opened: a flush ends an open pass, and the draw would
        // then be recorded outside any.
        rasterizer->GetRuntime().FlushBarriers();
        ASSERT_TRUE(rasterizer->UpdateDynamicState(key, false));
        device->scheduler.BeginRendering(*state);
        Vulkan::Pipeline::DescriptorWrites writes;
        Shader::PushData push{};
        push.xscale = push.yscale = 1.0f;
        pipeline->BindResources(writes, push);
        device->scheduler.Record([handle = pipeline->Handle()](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            cmdbuf.draw(3, 1, 0, 0);
        });
        rasterizer->ResetBindings(false);
        drawn = true;
    });
    ASSERT_TRUE(drawn);
    // The triangle (-1,-1), (1,-1), (-1,1) covers the pixels left of and above the diagonal; the
    // rest keeps the fast clear's blue. Pixels on the diagonal are the rasterizer's to decide.
    const std::vector<u32> texels = ReadColor(0);
    u32 red = 0;
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            if (x + y == Width - 1) {
                continue;
            }
            const bool inside = x + y < Width - 1;
            // A texel has red in its lowest byte and alpha in its highest, so opaque red reads
            // 0xFF0000FF and the blue of the clear 0xFFFF0000.
            ASSERT_EQ(texels[y * Width + x], inside ? 0xFF0000FFu : 0xFFFF0000u) << x << "," << y;
            red += inside ? 1 : 0;
        }
    }
    // Row y adds Width - 1 - y pixels, so a 64 by 64 target gives 63 + 62 + ... + 0 = 2016. The
    // formula holds only while Width and Height are equal.
    EXPECT_EQ(red, Width * (Width - 1) / 2);
}

// The test sets a clear value but no clear request in the render control, so the clear can only
// come from the HTile. With no colour attachment, the pass has to take its extent and layer count
// from the depth target.
TEST_F(RenderTargets, AnHTileClearFillsTheDepthTarget) {
    SetDepthTarget(regs(), base, 0, base + MiB);
    regs().depth_clear = 0.25f;
    const GraphicsPipelineKey key = KeyFor(0);
    const std::optional<RenderState> clearing = Draw(key);
    ASSERT_TRUE(clearing);
    const Vulkan::RenderAttachment& depth = clearing->depth_stencil_attachment;
    EXPECT_TRUE(depth.has_depth);
    EXPECT_TRUE(depth.depth_clear);
    EXPECT_FALSE(depth.has_stencil);
    EXPECT_EQ(depth.image_layout, vk::ImageLayout::eDepthAttachmentOptimal);
    EXPECT_EQ(clearing->num_color_attachments, 0u);
    EXPECT_EQ(clearing->width, Width);
    EXPECT_EQ(clearing->num_layers, 1u);
    EXPECT_EQ(ReadDepth(), std::vector<float>(Width * Height, 0.25f));
    EXPECT_FALSE(Draw(key)->depth_stencil_attachment.depth_clear) << "the HTile clear was applied";
}

TEST_F(RenderTargets, AStencilOnlyTargetHasStencilWithoutDepth) {
    SetDepthTarget(regs(), base, base + 64 * KiB, 0);
    // With an invalid depth format and the depth test off, stencil is the only reason left to bind
    // the depth target. The pass must then name stencil alone, with its clear value in element 1.
    regs().depth_buffer.z_info.format.Assign(AmdGpu::ZFormat::Invalid);
    regs().depth_control.depth_enable.Assign(0);
    regs().depth_control.stencil_enable.Assign(1);
    regs().depth_render_control.stencil_clear_enable.Assign(1);
    regs().stencil_clear = 0x5A;
    const std::optional<RenderState> state = Draw(KeyFor(0));
    ASSERT_TRUE(state);
    ASSERT_TRUE(rasterizer->Targets().db_desc.first) << "stencil on with a stencil buffer still finds a depth target";
    const Vulkan::RenderAttachment& depth = state->depth_stencil_attachment;
    EXPECT_FALSE(depth.has_depth);
    EXPECT_TRUE(depth.has_stencil);
    EXPECT_TRUE(depth.stencil_clear);
    EXPECT_EQ(depth.clear_value[1], 0x5Au);
}

// Vulkan requires the render area to lie within every attachment, so 64 by 64 and 32 by 16
// together give a pass of 32 by 16.
TEST_F(RenderTargets, ThePassTakesTheSmallerTargetsExtent) {
    SetColorTarget(regs(), 0, base, 64, 64);
    SetColorTarget(regs(), 1, base + 64 * KiB, 32, 16);
    const std::optional<RenderState> state = Draw(KeyFor(0b11));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->num_color_attachments, 2u);
    EXPECT_EQ(state->width, 32u);
    EXPECT_EQ(state->height, 16u);
    EXPECT_EQ(state->color_attachments[0].image_layout, vk::ImageLayout::eColorAttachmentOptimal);
    // Unused slots must be alike to the byte, so that leftovers of an earlier pass cannot make two
    // equal passes look different in a bytewise comparison. Slot 7 serves as the sample; it
    // matches itself trivially, and the null view check covers it.
    for (u32 i = 2; i < RenderState::MaxColorAttachments; ++i) {
        const auto& unused = state->color_attachments[i];
        EXPECT_EQ(std::memcmp(&unused, &state->color_attachments[7], sizeof(unused)), 0);
        EXPECT_FALSE(unused.image_view);
    }
}

TEST_F(RenderTargets, ATargetTheDrawSamplesRendersInAFeedbackLoop) {
    SetColorTarget(regs(), 0, base);
    const GraphicsPipelineKey key = KeyFor(0x1);
    const bool supported = rasterizer->features.feedback_loop;
    // The second round forces the fallback, so the general layout is tested on devices that have
    // the feature too; without the feature both rounds take it. The feedback flag is set either
    // way, only the layout differs.
    for (const bool feedback : {supported, false}) {
        rasterizer->features.feedback_loop = feedback;
        const std::optional<RenderState> state = Draw(key, true);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->color_attachments[0].image_layout,
                  feedback ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT : vk::ImageLayout::eGeneral);
        EXPECT_TRUE(rasterizer->attachment_feedback_loop);
        // Ends the pass so that the next round has to begin one with its own layout.
        OnGpuThread([&] { device->scheduler.EndRendering(); });
    }
}

TEST_F(RenderTargets, ATargetAlsoBoundForStorageOrPastTheImageLimitDropsTheDraw) {
    SetColorTarget(regs(), 0, base);
    const GraphicsPipelineKey key = KeyFor(0x1);
    for (int i = 0; i < 2; ++i) {
        std::optional<RenderState> state;
        OnGpuThread([&] {
            rasterizer->PrepareRenderState(key);
            VideoCore::Image& image = rasterizer->GetTextureCache().GetImage(rasterizer->Targets().cb_descs[0].first);
            // These flags are what a storage binding of the same image would leave. They sit on
            // the cached image, which outlives the draw, so ResetBindings has to run for a dropped
            // draw as well, or the next draw would find them still set.
            image.binding.is_bound = 1;
            image.binding.force_general = 1;
            state = rasterizer->BeginRendering(key);
            rasterizer->ResetBindings(false);
        });
        EXPECT_FALSE(state) << i;
    }
    EXPECT_TRUE(Draw(key)) << "the next draw proceeds";

    // A target looked up again once the draw already binds 64 images has no room: dropped too.
    std::optional<RenderState> state;
    OnGpuThread([&] {
        rasterizer->PrepareRenderState(key);
        const ImageId target = rasterizer->Targets().cb_descs[0].first;
        // The same image is accepted again and again, each time taking a place, so one target is
        // enough to fill the list. The loop ends when TryBindImage refuses.
        while (rasterizer->TryBindImage(target)) {
        }
        EXPECT_EQ(rasterizer->bound_images.size(), Vulkan::Rasterizer::MaxBoundImages);
        rasterizer->GetTextureCache().GetImage(target).binding.needs_rebind = 1;
        state = rasterizer->BeginRendering(key);
        rasterizer->ResetBindings(false);
    });
    EXPECT_FALSE(state);
    EXPECT_TRUE(Draw(key));
}

TEST_F(RenderTargets, TheBeginMemoKeepsTheOpenPassOnlyWhenNothingClearsOrSamples) {
    SetColorTarget(regs(), 0, base);
    SetFastClear(regs(), 0, base + MiB, 0x01020304);
    const GraphicsPipelineKey key = KeyFor(0x1);
    // Hits come first and misses second in every pair compared below.
    const auto counts = [&] {
        return std::pair{rasterizer->Targets().begin_memo_hits, rasterizer->Targets().begin_memo_misses};
    };
    Draw(key); // clears: not memoised
    Draw(key); // builds again, loads: memoised
    Draw(key);
    EXPECT_EQ(counts(), (std::pair<u64, u64>{1, 2}));

    // Sampling the target needs another layout, so the pass already open cannot serve. The next
    // plain draw misses too, as its pass differs from the sampled one, and only the draw after it
    // hits: one hit and two misses over the three draws.
    Draw(key, true);
    EXPECT_EQ(counts(), (std::pair<u64, u64>{1, 3})) << "a sampled target misses";
    Draw(key);
    Draw(key);
    EXPECT_EQ(counts(), (std::pair<u64, u64>{2, 4}));

    // Without a depth target the clear request clears nothing: that pass is kept, but the request
    // itself sends every draw past the memo.
    regs().depth_render_control.depth_clear_enable.Assign(1);
    Draw(key);
    Draw(key);
    EXPECT_EQ(counts(), (std::pair<u64, u64>{2, 6})) << "a depth clear through the render control always misses";
    regs().depth_render_control.raw = 0;
    // The two draws before this one missed but left the same pass open and memoised, so the first
    // draw without the request hits at once.
    Draw(key);
    EXPECT_EQ(counts(), (std::pair<u64, u64>{3, 6}));

    Vulkan::FrameCapture::state = Vulkan::FrameCapture::Capturing;
    Draw(key);
    Vulkan::FrameCapture::ResetForTests();
    EXPECT_EQ(counts(), (std::pair<u64, u64>{3, 6})) << "a capture builds every pass, outside the memo";
    // The pass built during the capture did not go into the memo, so the first draw afterwards
    // misses and the second hits.
    Draw(key);
    Draw(key);
    EXPECT_EQ(counts(), (std::pair<u64, u64>{4, 7}));

    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptBeginMemo);
    // With the memo off neither counter moves, since a draw that does not consult it is not
    // counted as a miss.
    Draw(key);
    Draw(key);
    EXPECT_EQ(counts(), (std::pair<u64, u64>{4, 7}));
}

// Once the begin memo has found its pass open it knows it by the scheduler's pass serial: a pass
// ended, or another begun, after a hit sends the next draw past the memo into a pass of its own;
// its own pass begun again by another caller is found by comparing the states.
TEST_F(RenderTargets, TheBeginMemoTakesAPassEndedOrReplacedAfterAHit) {
    SetColorTarget(regs(), 0, base);
    const GraphicsPipelineKey key = KeyFor(0x1);
    Vulkan::Scheduler& scheduler = device->scheduler;
    Draw(key);
    const std::optional<RenderState> own = Draw(key);
    ASSERT_TRUE(own.has_value());
    // The smaller pass below is one pixel narrower, which needs a width of at least 2 to remain a
    // real pass.
    ASSERT_GT(own->width, 1);
    using Step = std::pair<const char*, std::function<void()>>;
    const Step steps[] = {
        {"the pass ended", [&] { scheduler.EndRendering(); }},
        {"a smaller pass over the same target begun",
         [&] {
             RenderState smaller = *own;
             smaller.width = static_cast<u16>(own->width - 1);
             scheduler.BeginRendering(smaller);
         }},
    };
    for (const auto& [what, change] : steps) {
        // The first draw brings the memo back to its own pass after the previous step, whatever
        // that left open. The second, counted below, must hit, because only a hit teaches the memo
        // the pass serial that the step then makes stale.
        Draw(key);
        const u64 hits = rasterizer->Targets().begin_memo_hits;
        const u64 misses = rasterizer->Targets().begin_memo_misses;
        Draw(key);
        EXPECT_EQ(rasterizer->Targets().begin_memo_hits, hits + 1) << what << ": the open pass is kept";
        OnGpuThread(change);
        const std::optional<RenderState> state = Draw(key);
        EXPECT_EQ(rasterizer->Targets().begin_memo_misses, misses + 1) << what;
        ASSERT_TRUE(state.has_value()) << what;
        // A miss has to rebuild the same state and also open it. Staying in the narrower pass
        // would cut off the last column without any error, so the scheduler is asked as well.
        EXPECT_TRUE(*state == *own) << what;
        bool open = false;
        OnGpuThread([&] { open = scheduler.IsRenderingWith(*own); });
        EXPECT_TRUE(open) << what << ": the draw renders in its own pass";
    }
    // The memo's own state begun again by another caller: a new serial, the same pass.
    Draw(key);
    const u64 hits = rasterizer->Targets().begin_memo_hits;
    OnGpuThread([&] {
        scheduler.EndRendering();
        scheduler.BeginRendering(*own);
    });
    Draw(key);
    Draw(key);
    // The first hit is found by comparing states, since the serial is new; the second can go by
    // the serial again.
    EXPECT_EQ(rasterizer->Targets().begin_memo_hits, hits + 2);
}

// A draw opens the pass the memo served without comparing it again, unless the pass ended between
// the lookup and the opening (a barrier flush ends it): that one is begun again.
TEST_F(RenderTargets, OpenPassBeginsAgainOnlyAPassEndedSinceTheLookup) {
    SetColorTarget(regs(), 0, base);
    const GraphicsPipelineKey key = KeyFor(0x1);
    Vulkan::Scheduler& scheduler = device->scheduler;
    Draw(key);
    Draw(key);
    for (const bool ended : {false, true}) {
        const u64 hits = rasterizer->Targets().begin_memo_hits;
        u64 serial = 0;
        bool open = false;
        RenderState opened{};
        OnGpuThread([&] {
            rasterizer->PrepareRenderState(key);
            // The returned state belongs to the rasterizer, so it is used and copied on the
            // command thread before the bindings are reset.
            const RenderState* const state = rasterizer->BeginPass(key);
            ASSERT_NE(state, nullptr);
            serial = scheduler.PassSerial();
            if (ended) {
                scheduler.EndRendering();
            }
            rasterizer->OpenPass(*state);
            open = scheduler.IsRenderingWith(*state);
            opened = *state;
            rasterizer->ResetBindings(false);
        });
        EXPECT_EQ(rasterizer->Targets().begin_memo_hits, hits + 1) << ended;
        EXPECT_TRUE(open) << ended;
        // Without an end in between, OpenPass must leave the serial alone, which proves it did not
        // begin the pass twice. After an end, the one new pass moves it by one.
        EXPECT_EQ(scheduler.PassSerial(), serial + (ended ? 1 : 0)) << ended;
        EXPECT_GT(opened.width, 1) << ended;
    }
}

using Signature = Vulkan::Rasterizer::BeginSignature;
using SignatureChange = void (*)(Signature&);

/// One change of each part of a pass signature.
const std::pair<const char*, SignatureChange> SignatureChanges[] = {
    {"colour id", [](Signature& s) { s.ids[0] = ImageId{4}; }},
    {"depth id", [](Signature& s) { s.ids[8] = {}; }},
    {"an image in an empty slot", [](Signature& s) { s.ids[1] = ImageId{3}; }},
    {"colour view format", [](Signature& s) { s.views[0].format = vk::Format::eR8G8B8A8Sint; }},
    {"colour view level", [](Signature& s) { s.views[0].range.base.level = 1; }},
    {"colour view swizzle", [](Signature& s) { s.views[0].mapping.r = AmdGpu::CompSwizzle::Blue; }},
    {"depth view layer", [](Signature& s) { s.views[8].range.base.layer = 1; }},
    {"depth view storage", [](Signature& s) { s.views[8].is_storage = true; }},
    {"mrt mask", [](Signature& s) { s.shape.mrt_mask = 3; }},
    {"samples", [](Signature& s) { s.shape.num_samples = 4; }},
    {"colour samples of slot 7", [](Signature& s) { s.shape.color_samples[7] = 2; }},
    {"motion", [](Signature& s) { s.shape.motion = true; }},
    {"scene started", [](Signature& s) { s.shape.scene_started = true; }},
    {"raster scaling", [](Signature& s) { s.shape.raster_scaling = true; }},
    {"scene attachments only", [](Signature& s) { s.shape.scene_attachments_only = true; }},
    {"upscaler UI target", [](Signature& s) { s.shape.upscaler_state.ui_color = 2; }},
    {"registry generation", [](Signature& s) { s.shape.generation = 8; }},
    {"scene generation", [](Signature& s) { s.shape.scene_generation = 1; }},
    {"viewport x scale", [](Signature& s) { s.shape.viewport_xscale = 640.0f; }},
    {"viewport y scale", [](Signature& s) { s.shape.viewport_yscale = 180.0f; }},
    {"clip disable", [](Signature& s) { s.shape.clip_disable = true; }},
    {"rect list", [](Signature& s) { s.shape.rect_list = true; }},
    {"x scale enable", [](Signature& s) { s.shape.xscale_enable = true; }},
    {"y scale enable", [](Signature& s) { s.shape.yscale_enable = true; }},
    {"depth control", [](Signature& s) { s.shape.depth_control = 0x70; }},
    {"depth valid", [](Signature& s) { s.shape.depth_valid = true; }},
    {"stencil valid", [](Signature& s) { s.shape.stencil_valid = true; }},
};


// The begin memo's signature: every part tells two apart, except the view of a slot without an
// image, which may hold what an earlier draw left there.
TEST(BeginSignature, EveryPartButTheViewOfAnEmptySlotTellsSignaturesApart) {
    Signature base{};
    // Entries 0 to 7 are the colour slots and entry 8 is the depth target. The values are chosen
    // so that each entry of SignatureChanges really alters something, for example generation 7
    // against 8, or a y scale of -180 against 180, where only the sign differs.
    base.ids[0] = ImageId{3};
    base.ids[8] = ImageId{5};
    base.views[0].format = vk::Format::eR8G8B8A8Uint;
    base.views[8].format = vk::Format::eD32Sfloat;
    base.shape.mrt_mask = 1;
    base.shape.num_samples = 1;
    base.shape.color_samples[0] = 1;
    base.shape.viewport_xscale = 320.0f;
    base.shape.viewport_yscale = -180.0f;
    base.shape.generation = 7;
    const Signature same = base;
    EXPECT_TRUE(same == base);
    for (const auto& [what, change] : SignatureChanges) {
        Signature other = base;
        change(other);
        // Compared both ways round because views are skipped by whether a slot has an image, and
        // the answer must not depend on which side is asked about the empty slot.
        EXPECT_FALSE(other == base) << what;
        EXPECT_FALSE(base == other) << what;
    }
    Signature empty_view = base;
    empty_view.views[4].format = vk::Format::eR32Sfloat;
    EXPECT_TRUE(empty_view == base) << "the view of a slot without an image is not compared";
}

// The memo's test of a draw against a signature, without writing the draw's: it agrees with the
// written signature's comparison for every part changed (a change to the value already there
// included).
TEST_F(RenderTargets, TheSignatureTestAgreesWithTheWrittenSignature) {
    SetColorTarget(regs(), 0, base);
    SetDepthTarget(regs(), base + 256 * KiB, 0, 0);
    const GraphicsPipelineKey key = KeyFor(0x1);
    OnGpuThread([&] {
        rasterizer->PrepareRenderState(key);
        Signature written{};
        rasterizer->FillBeginSignature(key, written);
        // Both slots need an image, otherwise the changes to their views would be ignored by
        // either comparison and prove nothing.
        ASSERT_TRUE(written.ids[0]);
        ASSERT_TRUE(written.ids[8]);
        // FillBeginSignature and BeginSignatureMatches read the same parts of a draw in two
        // places. A part added to one has to be added to the other and to SignatureChanges, or the
        // memo could keep a pass that no longer fits the draw.
        EXPECT_TRUE(rasterizer->BeginSignatureMatches(key, written));
        for (const auto& [what, change] : SignatureChanges) {
            Signature other = written;
            change(other);
            // The expected value is computed instead of fixed at false, because the signature
            // comes from live registers and a change may write what is already there.
            EXPECT_EQ(rasterizer->BeginSignatureMatches(key, other), other == written) << what;
        }
        Signature empty_view = written;
        empty_view.views[4].format = vk::Format::eR32Sfloat;
        EXPECT_TRUE(rasterizer->BeginSignatureMatches(key, empty_view));
        rasterizer->ResetBindings(false);
    });
}

} // namespace rasterizer_targets_test
