// Scene passes reduced into the upscaler's proxies and UI passes composed at the output size, on a
// real rasterizer and upscaler on lavapipe. The process runs with a 2560x1440 UI canvas, the
// resolution scan on, Torquen's UI fit off and every draw-pipe packet verified (each read once).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene_b_draw.h"
#include "scene_pass_fixture.h"
#include "scene_shaders.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_ui_composition.h"

namespace ScenePassTest {
namespace {

using Vulkan::UiComposition::CanvasSize;

constexpr u32 RasterWidth = 1280;
constexpr u32 RasterHeight = 720;
constexpr u32 PackedRaster = RasterWidth | RasterHeight << 16;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

/// Texels equal to `color` inside the triangle's half (x/w + y/h < 1, a pixel off the edge) and
/// not outside it, as fractions of the pixels tested.
struct Coverage {
    double inside = 0;
    double outside = 0;
};
Coverage TriangleCoverage(const std::vector<u32>& texels, u32 w, u32 h, u32 color) {
    u64 in = 0, in_hit = 0, out = 0, out_hit = 0;
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const double edge = (x + 0.5) / w + (y + 0.5) / h;
            const bool hit = texels[u64{y} * w + x] == color;
            if (edge < 1.0 - 2.0 / h) {
                ++in;
                in_hit += hit ? 1 : 0;
            } else if (edge > 1.0 + 2.0 / h) {
                ++out;
                out_hit += hit ? 1 : 0;
            }
        }
    }
    return {static_cast<double>(in_hit) / in, static_cast<double>(out_hit) / out};
}

// ---- Scene reduction ----

TEST_F(ScenePasses, AFullSizeSceneDrawRendersIntoProxiesOfTheRasterSize) {
    Start();
    ASSERT_TRUE(upscaler->RasterScaling());
    ASSERT_EQ(Scene().size, (Vulkan::SceneTargets::Size{RasterWidth, RasterHeight}));
    SetScene();
    SetTriangleDraw(0x401);
    rasterizer->scene_debug_frame = true;
    testing::internal::CaptureStdout();
    SubmitDraw();
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_NE(printed.find("Scene pass: reduced 1 pass vs 00000401 ps 00000402 mrt 0x1f samples 1 raster_scaling "
                           "true: [R8G8B8A8Unorm 1920x1080 eligible true bound 0 rebind 0 level 0 layer 0]"),
              std::string::npos)
        << printed;
    EXPECT_EQ(Count(printed, "eligible true"), 6u) << printed;
    EXPECT_NE(printed.find("Upscaler: scene texture LOD bias -"), std::string::npos)
        << "the process's first scene draw with the upscaler: " << printed;
    EXPECT_NE(printed.find(" depth [D32Sfloat 1920x1080 eligible true]\n"), std::string::npos) << printed;
    EXPECT_EQ(rasterizer->scene_size, PackedRaster);
    EXPECT_FLOAT_EQ(rasterizer->target_scale[0], 1280.0f / 1920.0f);
    EXPECT_FLOAT_EQ(rasterizer->target_scale[1], 720.0f / 1080.0f);
    for (u32 slot = 0; slot < ColorSlots; ++slot) {
        SCOPED_TRACE(slot);
        const Coverage c = TriangleCoverage(ReadProxy(slot, RasterWidth, RasterHeight), RasterWidth, RasterHeight,
                                            TargetColors[slot]);
        EXPECT_EQ(c.inside, 1.0) << "the whole triangle, scaled to the raster";
        EXPECT_EQ(c.outside, 0.0);
    }
    // Read as a texture, the native image gets the proxy's picture back at its own size.
    std::vector<u32> native;
    OnGpuThread([&] {
        rasterizer->PrepareRenderState(KeyFor(0x1F));
        const ImageId id = rasterizer->Targets().cb_descs[0].first;
        rasterizer->ResetBindings(false);
        device->scheduler.EndRendering();
        native = Download(Image(id), vk::ImageAspectFlagBits::eColor, SceneWidth * SceneHeight);
    });
    const Coverage c = TriangleCoverage(native, SceneWidth, SceneHeight, TargetColors[0]);
    EXPECT_GT(c.inside, 0.99);
    EXPECT_LT(c.outside, 0.01);
}

struct PassCase {
    const char* what;
    /// Changes the registers before the pass (the baseline pass has run).
    std::function<void()> before;
    /// Runs between finding the targets and beginning the pass.
    std::function<void()> between;
    u32 mrt_mask;
    /// The pass is reduced, with this extent.
    bool reduced = false;
    u32 width = 0;
    u32 height = 0;
    /// Text the scene-debug line holds.
    const char* printed = "";
};

// A scene pass is reduced only when every target has a proxy of one size, the depth target too,
// and none is sampled by the pass itself. Each case changes one thing of a reduced pass. A mip
// chain of half the scene size (960x540, two levels, as a texture describes it) gives a target of
// the half proxy size at its level 0 and of a quarter at its level 1.
TEST_F(ScenePasses, AScenePassIsReducedOnlyWhenAllItsTargetsShareOneProxySize) {
    Start();
    SetScene();
    rasterizer->scene_debug_frame = true;
    const Pass reduced = Begin(KeyFor(0x1F));
    ASSERT_TRUE(reduced.state);
    EXPECT_NE(reduced.printed.find("Scene pass: reduced 1 "), std::string::npos) << reduced.printed;
    EXPECT_EQ(reduced.scene_size, PackedRaster);
    EXPECT_EQ(reduced.state->width, RasterWidth);
    EXPECT_EQ(reduced.state->height, RasterHeight);
    EXPECT_FLOAT_EQ(reduced.scale[0], 1280.0f / 1920.0f);
    OnGpuThread([&] {
        rasterizer->PrepareRenderState(KeyFor(0x1F));
        for (u32 slot = 0; slot < ColorSlots; ++slot) {
            EXPECT_TRUE(IsProxyView(rasterizer->Targets().cb_descs[slot].first,
                                    reduced.state->color_attachments[slot].image_view))
                << slot;
        }
        EXPECT_TRUE(
            IsProxyView(rasterizer->Targets().db_desc.first, reduced.state->depth_stencil_attachment.image_view));
        rasterizer->ResetBindings(false);
    });

    // The chain, made by a texture lookup: its level 1 lies behind level 0 with a pitch of 480.
    const VAddr chain_at = base + SpareAt + 4 * MiB;
    AmdGpu::Image chain{};
    chain.base_address = chain_at >> 8;
    chain.data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    chain.num_format = static_cast<u32>(AmdGpu::NumberFormat::Unorm);
    chain.width = 960 - 1;
    chain.height = 540 - 1;
    chain.pitch = 960 - 1;
    chain.last_level = 1;
    chain.dst_sel_x = 4;
    chain.dst_sel_y = 5;
    chain.dst_sel_z = 6;
    chain.dst_sel_w = 7;
    chain.tiling_index = static_cast<u32>(AmdGpu::TileMode::DisplayLinearAligned);
    chain.type = AmdGpu::ImageType::Color2D;
    u32 level1_offset = 0;
    OnGpuThread([&] {
        const Shader::ImageResource resource{};
        VideoCore::TextureCache::ImageDesc desc{VideoCore::ImageInfo{chain, resource},
                                                VideoCore::ImageViewInfo{chain, resource}};
        const ImageId id = rasterizer->GetTextureCache().FindImage(desc);
        ASSERT_TRUE(id);
        ASSERT_EQ(Image(id).info.resources.levels, 2u);
        level1_offset = Image(id).info.mips_layout[1].offset;
    });
    ASSERT_EQ(level1_offset, 960u * 540 * 4);
    // Two targets of the half size without depth, in the frame whose scene has started: a plain
    // 960x540 target and the chain at `level`.
    const auto half_pass = [&](u32 level) {
        SetColorTarget(regs(), 0, base + SpareAt, 960, 540);
        if (level == 0) {
            SetColorTarget(regs(), 1, chain_at, 960, 540);
        } else {
            SetColorTarget(regs(), 1, chain_at + level1_offset, 480, 270);
        }
        for (u32 slot = 0; slot < 2; ++slot) {
            regs().color_buffers[slot].info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
        }
        regs().depth_control.depth_enable.Assign(0);
    };

    const std::vector<PassCase> cases{
        {"one target of half the scene size (a proxy of another size)",
         [&] {
             SetColorTarget(regs(), 4, base + SpareAt, 960, 540);
             regs().color_buffers[4].info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
         },
         {}, 0x1F},
        {"the pass samples its own target", {},
         [&] { Image(rasterizer->Targets().cb_descs[2].first).binding.is_bound = 1; }, 0x1F},
        {"the depth target is not eligible",
         [&] { SetSceneDepth(regs(), base + DepthAt, 1920, 1088); }, {}, 0x1F},
        {"half-size targets, the chain's at level 0", [&] { half_pass(0); }, {}, 0x3, true, RasterWidth / 2,
         RasterHeight / 2, "[R8G8B8A8Unorm 960x540 eligible true bound 0 rebind 0 level 0 layer 0]"},
        {"half-size targets, the chain's viewed at mip 1", [&] { half_pass(1); }, {}, 0x3, false, 0, 0,
         "[R8G8B8A8Unorm 960x540 eligible true bound 0 rebind 0 level 1 layer 0]"},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetScene();
        if (c.before) {
            c.before();
        }
        const Pass pass = Begin(KeyFor(c.mrt_mask), c.between);
        ASSERT_TRUE(pass.state);
        EXPECT_NE(pass.printed.find(c.reduced ? "Scene pass: reduced 1 " : "Scene pass: reduced 0 "),
                  std::string::npos)
            << pass.printed;
        EXPECT_NE(pass.printed.find(c.printed), std::string::npos) << pass.printed;
        OnGpuThread([&] {
            rasterizer->PrepareRenderState(KeyFor(c.mrt_mask));
            for (u32 slot = 0; slot < pass.state->num_color_attachments; ++slot) {
                const ImageId id = rasterizer->Targets().cb_descs[slot].first;
                const vk::ImageView view = pass.state->color_attachments[slot].image_view;
                const bool proxy = IsProxyView(id, view, 0) || IsProxyView(id, view, 1);
                EXPECT_EQ(proxy, c.reduced) << slot;
            }
            rasterizer->ResetBindings(false);
        });
        if (!c.reduced) {
            EXPECT_EQ(pass.scene_size, 0u);
            EXPECT_EQ(pass.scale, (std::array<float, 2>{1.0f, 1.0f}));
            continue;
        }
        EXPECT_EQ(pass.scene_size, PackedRaster) << "the scene targets' size";
        EXPECT_EQ(pass.state->width, c.width);
        EXPECT_EQ(pass.state->height, c.height);
        EXPECT_FLOAT_EQ(pass.scale[0], 1280.0f / 1920.0f);
        EXPECT_FLOAT_EQ(pass.scale[1], 720.0f / 1080.0f);
    }
}

// Bit 47 makes the test examine all eight slots: a slot above the mask that an earlier draw left
// on an ineligible target then keeps the pass unreduced.
TEST_F(ScenePasses, BitFortySevenWidensTheTestToAllEightSlots) {
    Start();
    SetScene();
    SetColorTarget(regs(), 6, base + SpareAt, 64, 64); // ineligible: not a scene size
    const Pass seven = Begin(KeyFor(0x7F));
    ASSERT_TRUE(seven.state);
    EXPECT_EQ(seven.scene_size, 0u) << "an ineligible target in the pass";

    const Pass plain = Begin(KeyFor(0x1F));
    EXPECT_EQ(plain.scene_size, PackedRaster) << "slot 6 is outside the mask";
    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptSceneAttachmentsOnly);
    const Pass wide = Begin(KeyFor(0x1F));
    EXPECT_EQ(wide.scene_size, 0u) << "slot 6 keeps the earlier draw's target and takes part";
    EXPECT_EQ(wide.scale, (std::array<float, 2>{1.0f, 1.0f}));
    EXPECT_EQ(wide.state->width, SceneWidth);
}

// After a scene pass in the frame, a pass without targets is reduced and takes the scene size.
TEST_F(ScenePasses, AReducedPassWithoutTargetsTakesTheSceneSize) {
    Start();
    SetScene();
    ASSERT_EQ(Begin(KeyFor(0x1F)).scene_size, PackedRaster);
    regs().depth_control.depth_enable.Assign(0);
    const Pass empty = Begin(KeyFor(0));
    ASSERT_TRUE(empty.state);
    EXPECT_EQ(empty.state->num_color_attachments, 0u);
    EXPECT_EQ(empty.state->width, RasterWidth);
    EXPECT_EQ(empty.state->height, RasterHeight);
    EXPECT_EQ(empty.scene_size, PackedRaster);
    EXPECT_FLOAT_EQ(empty.scale[1], 720.0f / 1080.0f);
}

// A new raster size drops the proxies a kept pass renders into: the next draw of the same pass
// begins afresh in the new proxies (a replay would use destroyed views).
TEST_F(ScenePasses, AfterANewRasterSizeTheNextDrawRendersIntoTheNewProxies) {
    Start();
    SetScene();
    SetTriangleDraw(0x401);
    SubmitDraw();
    ASSERT_EQ(rasterizer->scene_size, PackedRaster);
    Recording([&] {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(Scene().SetSize({960, 540}));
        testing::internal::GetCapturedStdout();
    });
    const u64 misses = rasterizer->Targets().begin_memo_misses;
    SubmitDraw();
    EXPECT_EQ(rasterizer->Targets().begin_memo_misses, misses + 1);
    EXPECT_EQ(rasterizer->scene_size, 960u | 540u << 16);
    EXPECT_FLOAT_EQ(rasterizer->target_scale[0], 0.5f);
    const Coverage c = TriangleCoverage(ReadProxy(1, 960, 540), 960, 540, TargetColors[1]);
    EXPECT_EQ(c.inside, 1.0);
    EXPECT_EQ(c.outside, 0.0);
}

// After a reduced scene pass, a draw that samples a scene target reads its proxy (which holds the
// newer picture) instead of the native image.
TEST_F(ScenePasses, ASampledSceneTargetIsBoundThroughItsProxy) {
    Start();
    SetScene();
    SetTriangleDraw(0x401);
    SubmitDraw();
    ASSERT_EQ(rasterizer->scene_size, PackedRaster);

    // A 64x64 target without depth, drawn by the textured pixel program of the scene guest, whose
    // resource table holds two T#s of scene target 0 and an S#.
    AmdGpu::Regs& r = regs();
    SetTriangleDraw(0x403, 64, 64, "fs_red");
    for (u32 slot = 1; slot < ColorSlots; ++slot) {
        r.color_buffers[slot].base_address = 0;
    }
    SetColorTarget(r, 0, base + SpareAt, 64, 64);
    r.color_buffers[0].info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
    r.color_target_mask.raw = 0xF;
    r.depth_control.depth_enable.Assign(0);
    r.depth_buffer.z_info.format.Assign(AmdGpu::ZFormat::Invalid);
    AmdGpu::Image texture{};
    texture.base_address = base >> 8;
    texture.data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    texture.num_format = static_cast<u32>(AmdGpu::NumberFormat::Unorm);
    texture.width = SceneWidth - 1;
    texture.height = SceneHeight - 1;
    texture.pitch = SceneWidth - 1;
    texture.dst_sel_x = 4;
    texture.dst_sel_y = 5;
    texture.dst_sel_z = 6;
    texture.dst_sel_w = 7;
    texture.tiling_index = static_cast<u32>(AmdGpu::TileMode::DisplayLinearAligned);
    texture.type = AmdGpu::ImageType::Color2D;
    const AmdGpu::Sampler sampler{};
    const VAddr table = base + ProgramsAt + 512 * KiB;
    std::memcpy(reinterpret_cast<void*>(table), &texture, sizeof(texture));
    std::memcpy(reinterpret_cast<void*>(table + 32), &texture, sizeof(texture));
    std::memcpy(reinterpret_cast<void*>(table + 64), &sampler, sizeof(sampler));
    SceneB::SetTexturedPrograms(r, arena->Program("vs_triangle_uv", 0x403),
                                arena->Data(scene_ps_tex, sizeof(scene_ps_tex)), table);

    const u64 before = rasterizer->proxy_samples;
    SubmitDraw();
    EXPECT_EQ(rasterizer->proxy_samples, before + 2) << "both T#s of the scene target";
}

// Scene draws sample with the upscaler's LOD bias, log2 of the raster width over the output width;
// the line is printed when the bias changes and not for every draw. Bit 57 takes the bias away.
TEST_F(ScenePasses, TheSceneLodBiasLineIsPrintedWhenTheBiasChanges) {
    Start();
    SetScene();
    SetTriangleDraw(0x401);
    const auto frame_with_preset = [&](int preset) {
        KqSettings::Get().preset = preset;
        return TwoDrawsOfANewFrame();
    };
    // The line of the first frame depends on what earlier scene draws of the process printed.
    frame_with_preset(1);
    EXPECT_EQ(Count(frame_with_preset(1), "Upscaler: scene texture LOD bias"), 0u) << "unchanged";
    const std::string performance = frame_with_preset(3);
    EXPECT_EQ(Count(performance, "Upscaler: scene texture LOD bias"), 1u) << performance;
    EXPECT_EQ(Count(performance, "Upscaler: scene texture LOD bias -1.00\n"), 1u) << "960 over 1920";
    EXPECT_EQ(rasterizer->scene_size, 960u | 540u << 16);
    EXPECT_EQ(Count(frame_with_preset(3), "Upscaler: scene texture LOD bias"), 0u) << "unchanged";
    EXPECT_EQ(Count(frame_with_preset(1), "Upscaler: scene texture LOD bias -0.58\n"), 1u) << "1280 over 1920";
    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptSceneLodBias);
    EXPECT_EQ(Count(frame_with_preset(3), "Upscaler: scene texture LOD bias"), 0u) << "bit 57";
}

// A scene the proxies do not take (640x360) renders at its own size: at preset 3 its draws sample
// without a LOD bias, where those of a 1920x1080 scene get -1.
TEST_F(ScenePasses, OnlyAReducedSceneSamplesWithTheLodBias) {
    Start();
    SetTriangleDraw(0x401);
    KqSettings::Get().preset = 3;
    const auto frame = [&](u32 width, u32 height) {
        SetScene(width, height);
        return TwoDrawsOfANewFrame();
    };
    const std::string small = frame(640, 360);
    EXPECT_EQ(Count(small, "Upscaler: scene texture LOD bias -"), 0u) << small;
    EXPECT_EQ(rasterizer->scene_size, 0u) << "not reduced";
    const std::string full = frame(SceneWidth, SceneHeight);
    EXPECT_EQ(Count(full, "Upscaler: scene texture LOD bias -1.00\n"), 1u) << full;
    EXPECT_EQ(rasterizer->scene_size, 960u | 540u << 16);
}

// The same scene recorded inline and on the draw pipe (every packet carrying the register file for
// the check): the proxies hold the same bytes, and no verification is reported. The second
// recording compares with the first, which the same process ran.
class ScenePipe : public ScenePasses, public testing::WithParamInterface<bool> {
protected:
    static inline std::vector<u32> first_picture;
};

TEST_P(ScenePipe, TheSceneOnTheDrawPipeGivesTheBytesOfInlineRecording) {
    const bool pipe = GetParam();
    if (pipe) {
        setenv("KQ_THREADED_RECORDING", "1", 1);
        setenv("KQ_DRAW_PIPE", "1", 1);
    }
    Start();
    unsetenv("KQ_THREADED_RECORDING");
    unsetenv("KQ_DRAW_PIPE");
    ASSERT_EQ(rasterizer->HasDrawPipe(), pipe);
    // The same guest pictures under the targets for both, written as the guest would.
    std::memset(reinterpret_cast<void*>(base), 0x40, ColorSlots * SurfaceSpan + SurfaceSpan);
    SetScene();
    SetTriangleDraw(0x401);
    testing::internal::CaptureStdout();
    SubmitDraw();
    SubmitDraw();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("Draw pipe:"), std::string::npos) << printed;
    if (pipe) {
        ASSERT_NE(rasterizer->GetDrawPackets(), nullptr);
        EXPECT_EQ(rasterizer->GetDrawPackets()->posted[static_cast<u32>(Vulkan::Rasterizer::PacketKind::Draw)], 2u);
        EXPECT_TRUE(rasterizer->GetDrawPackets()->last_packet.verify);
    }
    EXPECT_EQ(rasterizer->scene_size, PackedRaster);
    std::vector<u32> picture;
    for (u32 slot = 0; slot < ColorSlots; ++slot) {
        const std::vector<u32> texels = ReadProxy(slot, RasterWidth, RasterHeight);
        const Coverage c = TriangleCoverage(texels, RasterWidth, RasterHeight, TargetColors[slot]);
        EXPECT_EQ(c.inside, 1.0) << slot;
        EXPECT_EQ(c.outside, 0.0) << slot;
        picture.insert(picture.end(), texels.begin(), texels.end());
    }
    if (first_picture.empty()) {
        first_picture = std::move(picture);
    } else {
        EXPECT_TRUE(first_picture == picture) << "inline and draw-pipe recordings differ";
    }
}

INSTANTIATE_TEST_SUITE_P(InlineThenPipe, ScenePipe, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Pipe" : "Inline"; });

// ---- UI passes at the output size ----

/// A scaled session (render 64x32, output 128x64) in its UI phase on a 64x32 colour target.
class UiPasses : public ScenePasses {
protected:
    void StartUi() {
        Env("KQ_RENDER_RES", "64x32");
        Env("KQ_OUTPUT_RES", "128x64");
        Start();
        ASSERT_TRUE((*upscaler).PartsForTests().config.ScaledSession());
        SetColorTarget(regs(), 0, base, 64, 32);
        regs().color_buffers[0].info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
        regs().depth_control.depth_enable.Assign(0);
        SetTriangleDraw(UiProgram, 64, 32, "fs_red");
        testing::internal::CaptureStdout();
        SubmitDraw(); // the UI program's draw starts the UI phase, then renders into the UI image
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE((*upscaler).PartsForTests().ui.Phase());
        ui_target = TargetOf(0, 0x1);
        ASSERT_EQ((*upscaler).PartsForTests().ui.Color(), ui_target);
    }
    ImageId TargetOf(u32 slot, u32 mrt_mask) {
        ImageId id{};
        OnGpuThread([&] {
            rasterizer->PrepareRenderState(KeyFor(mrt_mask));
            id = rasterizer->Targets().cb_descs[slot].first;
            rasterizer->ResetBindings(false);
        });
        return id;
    }
    vk::ImageView UiView() {
        TemporalUpscaler::Target target;
        VideoCore::ImageViewInfo info{};
        info.format = vk::Format::eR8G8B8A8Unorm;
        Recording([&] { EXPECT_TRUE(upscaler->RedirectColor(ui_target, info, target)); });
        return target.view;
    }
    ImageId ui_target{};
};

TEST_F(UiPasses, AUiDrawIsComposedIntoTheUiImageAtTheOutputSize) {
    StartUi();
    EXPECT_FLOAT_EQ(rasterizer->target_scale[0], 2.0f) << "128 / 64";
    EXPECT_FLOAT_EQ(rasterizer->target_scale[1], 2.0f);
    std::vector<u8> bytes;
    Recording([&] {
        device->scheduler.EndRendering();
        bytes = Bytes((*upscaler).PartsForTests().ui.Image(), 128, 64);
    });
    std::vector<u32> texels(128 * 64);
    std::memcpy(texels.data(), bytes.data(), bytes.size());
    const Coverage c = TriangleCoverage(texels, 128, 64, TargetColors[0]);
    EXPECT_EQ(c.inside, 1.0) << "the guest's triangle over the whole UI image";
    EXPECT_EQ(c.outside, 0.0);
}

struct ViewportCase {
    const char* what;
    float width, height; // the viewport's full size
    bool clip_disable;
    bool scale_enables;
    std::array<float, 2> scale;
};

// The pass renders into the UI image (128x64) with output over guest scale; a viewport that covers
// the 2560x1440 canvas, or a full-window draw without viewport scaling, is in canvas coordinates.
// Each draw of the kept pass whose viewport changes gets its own scale.
TEST_F(UiPasses, TheUiScaleIsOutputOverGuestOrOverTheCanvasForANativeViewport) {
    StartUi();
    ASSERT_EQ(Vulkan::UiComposition::Canvas(), (CanvasSize{2560, 1440}));
    const vk::ImageView ui_view = UiView();
    const std::vector<ViewportCase> cases{
        {"guest-size viewport", 64, 32, false, true, {2.0f, 2.0f}},
        {"the canvas", 2560, 1440, false, true, {128.0f / 2560.0f, 64.0f / 1440.0f}},
        {"the canvas, negative height", 2560, -1440, false, true, {128.0f / 2560.0f, 64.0f / 1440.0f}},
        {"1920x1080 is not this canvas", 1920, 1080, false, true, {2.0f, 2.0f}},
        {"guest-size viewport again", 64, 32, false, true, {2.0f, 2.0f}},
        {"clipping off, no viewport scaling", 64, 32, true, false, {128.0f / 2560.0f, 64.0f / 1440.0f}},
        {"clipping off with viewport scaling", 64, 32, true, true, {2.0f, 2.0f}},
    };
    Recording([&] { device->scheduler.EndRendering(); });
    const u64 misses = rasterizer->Targets().begin_memo_misses;
    for (const ViewportCase& c : cases) {
        SCOPED_TRACE(c.what);
        AmdGpu::Regs& r = regs();
        r.viewports[0].xscale = c.width / 2.0f;
        r.viewports[0].yscale = c.height / 2.0f;
        r.clipper_control.clip_disable.Assign(c.clip_disable ? 1 : 0);
        r.viewport_control.xscale_enable.Assign(c.scale_enables ? 1 : 0);
        r.viewport_control.yscale_enable.Assign(c.scale_enables ? 1 : 0);
        const Pass pass = Begin(KeyFor(0x1));
        ASSERT_TRUE(pass.state);
        EXPECT_EQ(pass.state->width, 128u);
        EXPECT_EQ(pass.state->height, 64u);
        EXPECT_EQ(pass.state->color_attachments[0].image_view, ui_view);
        EXPECT_EQ(pass.scale, c.scale);
        EXPECT_TRUE(pass.printed.empty()) << pass.printed;
    }
    EXPECT_EQ(rasterizer->Targets().begin_memo_misses, misses + cases.size()) << "no draw replays another's scale";
}

// The UI depth redirected under a colour target that is not the UI target: no composition, the
// real depth again, one report (this process's first: the case runs before the next).
TEST_F(UiPasses, DepthRedirectedWhileColourZeroIsNotGivesNoComposition) {
    StartUi();
    SetSceneDepth(regs(), base + DepthAt, 64, 32);
    const ImageId depth = [&] {
        ImageId id{};
        OnGpuThread([&] {
            rasterizer->PrepareRenderState(KeyFor(0));
            id = rasterizer->Targets().db_desc.first;
            rasterizer->ResetBindings(false);
        });
        return id;
    }();
    ASSERT_TRUE(depth);
    Recording([&] {
        testing::internal::CaptureStdout();
        upscaler->OnDraw(0x1234, {}, depth, false);
        testing::internal::GetCapturedStdout();
    });
    ASSERT_EQ((*upscaler).PartsForTests().ui.Depth(), depth);
    SetColorTarget(regs(), 0, base + SpareAt, 64, 32); // another target than the UI's
    regs().color_buffers[0].info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
    const Pass pass = Begin(KeyFor(0x1));
    ASSERT_TRUE(pass.state);
    EXPECT_EQ(pass.scale, (std::array<float, 2>{1.0f, 1.0f}));
    EXPECT_EQ(pass.state->width, 64u);
    EXPECT_NE(pass.state->depth_stencil_attachment.image_view, (*upscaler).PartsForTests().ui.ProbeForTests().depth_view)
        << "the real depth again";
    EXPECT_TRUE(pass.state->depth_stencil_attachment.image_view);
    EXPECT_EQ(pass.printed,
              fmt::format("Upscaler: pass not redirected (color no: {:#x} 64x32 R8G8B8A8Unorm, depth yes: {:#x} 64x32 "
                          "D32Sfloat, 1 targets)\n",
                          base + SpareAt, base + DepthAt));
}

// Slot 0 redirected beside a second colour target: the pass renders into the real targets and is
// reported, for the first 8 such passes of the process only.
TEST_F(UiPasses, APassMixingTheUiTargetWithAnotherIsRenderedUnredirectedAndReported) {
    StartUi();
    SetColorTarget(regs(), 1, base + SurfaceSpan, 64, 32);
    regs().color_buffers[1].info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
    const vk::ImageView ui_view = UiView();
    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptBeginMemo); // every draw begins afresh
    std::vector<std::string> printed;
    for (int i = 0; i < 12; ++i) {
        const Pass pass = Begin(KeyFor(0x3));
        ASSERT_TRUE(pass.state);
        EXPECT_NE(pass.state->color_attachments[0].image_view, ui_view) << "colour 0 restored";
        EXPECT_TRUE(pass.state->color_attachments[0].image_view);
        EXPECT_EQ(pass.state->width, 64u);
        EXPECT_EQ(pass.scale, (std::array<float, 2>{1.0f, 1.0f}));
        printed.push_back(pass.printed);
    }
    const std::string line = fmt::format(
        "Upscaler: pass not redirected (color yes: {:#x} 64x32 R8G8B8A8Unorm, depth no: -, 2 targets)\n",
        Image(ui_target).info.guest_address);
    EXPECT_EQ(printed[0], line);
    size_t lines = 0;
    for (const std::string& text : printed) {
        lines += Count(text, "Upscaler: pass not redirected");
    }
    EXPECT_LE(lines, 8u);
    for (int i = 8; i < 12; ++i) {
        EXPECT_EQ(printed[i], "") << i;
    }
}

// ---- The resolution scan ----

// A pass wider than 1920 that draws only part of its target is printed once per shape.
TEST_F(ScenePasses, TheResolutionScanPrintsEachPassShapeOnce) {
    Start();
    SetColorTarget(regs(), 0, base, 2560, 1440);
    regs().depth_control.depth_enable.Assign(0);
    SetTriangleDraw(0x401, 1920, 1080); // viewport and scissors of 1920x1080 in the 2560x1440 target
    runtime_disabled_optimizations |= AmdGpu::ToggleBit(AmdGpu::OptBeginMemo);
    const Pass first = Begin(KeyFor(0x1));
    EXPECT_EQ(first.printed,
              fmt::format("Res scan: pass target 2560x1440 color0 {:#x} (1 targets, depth 0) viewport 1920x1080 at "
                          "0,0 screen scissor 1920x1080 generic 1920x1080 clip on\n",
                          base));
    EXPECT_EQ(Begin(KeyFor(0x1)).printed, "") << "the same shape";
    regs().viewports[0].xscale = 640.0f;
    EXPECT_NE(Begin(KeyFor(0x1)).printed.find("viewport 1280x1080"), std::string::npos) << "another shape";
    SetTriangleDraw(0x401, 2560, 1440);
    EXPECT_EQ(Begin(KeyFor(0x1)).printed, "") << "the whole target";
}

// ---- UI composition ----

TEST(UiCanvas, KqUiResNamesTheCanvasAndAnythingElseGives1920x1080) {
    const std::vector<std::pair<const char*, CanvasSize>> cases{
        {"2560x1440", {2560, 1440}}, {"3840x2160", {3840, 2160}}, {"0x1440", {1920, 1080}},
        {"2560x0", {1920, 1080}},    {"2560", {1920, 1080}},      {"wide", {1920, 1080}},
        {"", {1920, 1080}},          {nullptr, {1920, 1080}},
    };
    for (const auto& [value, canvas] : cases) {
        EXPECT_EQ(Vulkan::UiComposition::ParseCanvas(value), canvas) << (value ? value : "unset");
    }
    EXPECT_EQ(Vulkan::UiComposition::Canvas(), (CanvasSize{2560, 1440})) << "this process's KQ_UI_RES";
    EXPECT_TRUE(Vulkan::UiComposition::NativeViewport(2560.4f, -1439.6f));
    EXPECT_FALSE(Vulkan::UiComposition::NativeViewport(2560.5f, 1440.0f));
    EXPECT_EQ(Vulkan::UiComposition::Scale(64, 32, 128, 64, false), (std::array<float, 2>{2.0f, 2.0f}));
    EXPECT_EQ(Vulkan::UiComposition::Scale(64, 32, 1280, 720, true), (std::array<float, 2>{0.5f, 0.5f}));
}

struct FitCase {
    const char* what;
    u32 width, height;
    bool display;
    bool color_valid;
    float fit;
};

TEST(UiFit, NarrowerThan16By9TargetsSqueezeTheUiWhenTheyAreDisplayBuffersOr4By3Or16By10) {
    auto regs = std::make_unique<AmdGpu::Regs>();
    constexpr VAddr Display = 0x7000000;
    constexpr VAddr Other = 0x7800000;
    Vulkan::FrameCapture::ResetForTests();
    Vulkan::FrameCapture::AddDisplayBuffer(Display);
    const std::vector<FitCase> cases{
        {"4:3", 1440, 1080, false, true, 0.75f},
        {"16:9", 1920, 1080, false, true, 1.0f},
        {"16:10", 1728, 1080, false, true, 0.9f},
        {"wider than 16:9", 2560, 1080, true, true, 1.0f},
        {"narrow, not a display buffer", 1000, 1080, false, true, 1.0f},
        {"narrow display buffer", 1000, 1080, true, true, 1000.0f * 9.0f / (1080.0f * 16.0f)},
        {"no colour buffer", 1440, 1080, false, false, 1.0f},
        {"empty scissor", 0, 1080, true, true, 1.0f},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.what);
        AmdGpu::ColorBuffer& cb = regs->color_buffers[0];
        std::memset(static_cast<void*>(&cb), 0, sizeof(cb));
        if (c.color_valid) {
            cb.base_address = static_cast<u32>((c.display ? Display : Other) >> 8);
            cb.info.format.Assign(AmdGpu::DataFormat::Format8_8_8_8);
        }
        regs->screen_scissor.raw0 = 0;
        regs->screen_scissor.raw1 = c.width | c.height << 16;
        EXPECT_FLOAT_EQ(Vulkan::UiComposition::UiFit(*regs, true), c.fit);
        EXPECT_EQ(Vulkan::UiComposition::UiFit(*regs, false), 1.0f);
        EXPECT_EQ(Vulkan::TqUiFit(*regs), 1.0f) << "KQ_TQ_UI_FIT=0 in this process";
    }
    Vulkan::FrameCapture::ResetForTests();
}

} // namespace
} // namespace ScenePassTest
