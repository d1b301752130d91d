// Scene and UI passes with the upscaler on: a 1920x1080 scene of five linear RGBA8 colour targets
// and a Z32 depth over guest memory, the upscaler's real scene targets at the raster size its
// settings give (FSR 3.1, Quality, output 1920x1080: 1280x720), one pass begun through the
// recording steps of a draw, and whole draws of the triangle program into all five targets
// through the command processor.
#pragma once

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphics_fixture.h"
#include "render_targets_fixture.h"
#include "upscaler_fixture.h"
#include "video_core/renderer_vulkan/vk_scene_resolution.h"

namespace ScenePassTest {

using namespace TemporalUpscalerTest;
using AmdGpu::TestSupport::Pm4Builder;
using RenderTargetsTest::KeyFor;
using RenderTargetsTest::SetColorTarget;
using Vulkan::RenderState;
using VideoCore::ImageId;

constexpr u32 SceneWidth = 1920;
constexpr u32 SceneHeight = 1080;
constexpr u64 SurfaceSpan = 8 * MiB; // one 1920x1080 surface of 4-byte texels, rounded up
constexpr u32 ColorSlots = 5;
constexpr u64 DepthAt = ColorSlots * SurfaceSpan;
constexpr u64 ProgramsAt = DepthAt + SurfaceSpan;
constexpr u64 CommandsAt = ProgramsAt + 1 * MiB;
constexpr u64 SpareAt = CommandsAt + 1 * MiB; // surfaces of single cases
constexpr u64 GuestBytes = SpareAt + 8 * MiB;

/// The colours the pixel program writes into targets 0 to 4 (R in the low byte).
constexpr std::array<u32, ColorSlots> TargetColors{0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu, 0xFF000000u};

/// A linear Z32 depth buffer of `width` x `height` at `z`, written by every draw.
inline void SetSceneDepth(AmdGpu::Regs& regs, VAddr z, u32 width, u32 height) {
    AmdGpu::DepthBuffer& db = regs.depth_buffer;
    std::memset(static_cast<void*>(&db), 0, sizeof(db));
    db.z_info.format.Assign(AmdGpu::ZFormat::Z32Float);
    db.z_info.tile_mode_index.Assign(static_cast<u32>(AmdGpu::TileMode::DisplayLinearAligned));
    db.z_read_base = db.z_write_base = static_cast<u32>(z >> 8);
    db.depth_size.pitch_tile_max.Assign(width / 8 - 1);
    db.depth_size.height_tile_max.Assign(height / 8 - 1);
    db.depth_slice.tile_max.Assign(width * height / 64 - 1);
    regs.depth_htile_data_base.address = 0;
    regs.depth_control.depth_enable.Assign(1);
    regs.depth_control.depth_write_enable.Assign(1);
    regs.depth_control.depth_func.Assign(AmdGpu::CompareFunc::Always);
}

/// What one begun pass left: the state, the push data's scene size, the target scale and the
/// standard output of the steps.
struct Pass {
    std::optional<RenderState> state;
    u32 scene_size = 0;
    std::array<float, 2> scale{};
    std::string printed;
};

class ScenePasses : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        if (device == nullptr) {
            return;
        }
        base = MapGuest(0, GuestBytes, 0x5ce4e);
        next_surface = GuestBytes; // the upscaler fixture's images go behind the scene
    }

    /// Builds the rasterizer with the upscaler's settings applied by a frame start.
    TemporalUpscaler& Start() {
        upscaler = &Upscaler();
        TemporalUpscaler& up = *upscaler;
        regs().reg_array.fill(0);
        Recording([&] {
            testing::internal::CaptureStdout();
            up.OnFrameStart();
            testing::internal::GetCapturedStdout();
        });
        return up;
    }

    /// The five colour targets and the depth of the scene, `width` x `height` each.
    void SetScene(u32 width = SceneWidth, u32 height = SceneHeight) {
        AmdGpu::Regs& r = regs();
        for (u32 slot = 0; slot < ColorSlots; ++slot) {
            SetColorTarget(r, slot, base + slot * SurfaceSpan, width, height);
            r.color_buffers[slot].info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
        }
        SetSceneDepth(r, base + DepthAt, width, height);
    }

    /// The recording steps of one draw up to its pass, which is left open; `between` runs after
    /// the targets are found (where texture binding would).
    Pass Begin(const Vulkan::GraphicsPipelineKey& key, const std::function<void()>& between = {}) {
        Pass pass;
        testing::internal::CaptureStdout();
        OnGpuThread([&] {
            rasterizer->PrepareRenderState(key);
            if (between) {
                between();
            }
            pass.state = rasterizer->BeginRendering(key, 0x11, 0x22);
            pass.scene_size = rasterizer->push_data.scene_size;
            pass.scale = {rasterizer->target_scale[0], rasterizer->target_scale[1]};
            if (pass.state) {
                rasterizer->GetRuntime().FlushBarriers();
                device->scheduler.BeginRendering(*pass.state);
            }
            rasterizer->ResetBindings(false);
        });
        pass.printed = testing::internal::GetCapturedStdout();
        return pass;
    }

    VideoCore::Image& Image(ImageId id) {
        return rasterizer->GetTextureCache().GetImage(id);
    }
    Vulkan::SceneTargets& Scene() {
        return rasterizer->GetSceneTargets();
    }
    /// Whether `view` is a view of the proxy of `level` of `id`.
    bool IsProxyView(ImageId id, vk::ImageView view, u32 level = 0) {
        const Vulkan::SceneTargets::Entry* entry = Scene().Find(Image(id), level);
        if (entry == nullptr) {
            return false;
        }
        for (const auto& [info, proxy_view] : entry->views) {
            if (*proxy_view == view) {
                return true;
            }
        }
        return false;
    }

    // ---- Whole draws through the command processor ----

    /// The triangle program (vertex hash `vs_hash`) writing the five colours, over the scene's
    /// full viewport, `width` x `height`.
    /// `pixel` names the pixel program: "fs_mrt01234" (hash 0x402) or "fs_red" (0x400, target 0).
    void SetTriangleDraw(u64 vs_hash, u32 width = SceneWidth, u32 height = SceneHeight,
                         const std::string& pixel = "fs_mrt01234") {
        if (arena == nullptr) {
            arena = std::make_unique<GraphicsTest::ProgramArena>(base + ProgramsAt, 1 * MiB);
        }
        const VAddr vs = arena->Program("vs_triangle", vs_hash);
        const VAddr fs = arena->Program(pixel, pixel == "fs_red" ? 0x400 : 0x402);
        AmdGpu::Regs& r = regs();
        const auto set_program = [&](Shader::HwStage stage, VAddr address) {
            auto& program = const_cast<AmdGpu::ShaderProgram&>(Vulkan::GraphicsProgramOf(r, stage));
            program.address.Assign(address >> 8);
            program.settings.num_user_regs.Assign(16);
        };
        set_program(Shader::HwStage::Vertex, vs);
        set_program(Shader::HwStage::Fragment, fs);
        r.primitive_type = AmdGpu::PrimitiveType::TriangleList;
        r.color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
        const bool five = pixel == "fs_mrt01234";
        r.color_export_format.raw = five ? 0x99999 : 0x9; // ABGR_32 for each target written
        r.color_shader_mask.raw = five ? 0xFFFFF : 0xF;
        const float half_w = static_cast<float>(width) / 2.0f;
        const float half_h = static_cast<float>(height) / 2.0f;
        r.viewports[0] = {.xscale = half_w, .xoffset = half_w, .yscale = half_h, .yoffset = half_h, .zscale = 0.5f,
                          .zoffset = 0.5f};
        r.viewport_control.raw = 0x3F;
        r.clipper_control.raw = 0;
        r.screen_scissor.raw0 = 0;
        r.screen_scissor.raw1 = width | height << 16;
        r.window_scissor.raw0 = 0x80000000u;
        r.generic_scissor.raw0 = 0;
        r.window_scissor.raw1 = r.generic_scissor.raw1 = width | height << 16;
        r.line_control.width_fixed_point = 8;
    }

    /// One draw of three vertices submitted to the command processor; waits until it is recorded.
    void SubmitDraw() {
        Pm4Builder dcb;
        dcb.DrawIndexAuto(3);
        Submit(dcb, base + CommandsAt + (submitted++ % 64) * 0x1000);
        WaitIdle();
        if (rasterizer->HasDrawPipe()) {
            OnGpuThread([&] { rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "test"); });
        }
    }

    /// A new frame of the upscaler, then two draws: what the draws printed.
    std::string TwoDrawsOfANewFrame() {
        Recording([&] {
            testing::internal::CaptureStdout();
            upscaler->OnFrameStart();
            testing::internal::GetCapturedStdout();
        });
        testing::internal::CaptureStdout();
        SubmitDraw();
        SubmitDraw();
        return testing::internal::GetCapturedStdout();
    }

    /// The texels of the level 0 proxy of colour slot `slot`'s image (w x h), the pass closed.
    std::vector<u32> ReadProxy(u32 slot, u32 w, u32 h) {
        std::vector<u32> texels(u64{w} * h);
        Recording([&] {
            rasterizer->PrepareRenderState(KeyFor(0x1F));
            const auto& [id, desc] = rasterizer->Targets().cb_descs[slot];
            rasterizer->ResetBindings(false);
            device->scheduler.EndRendering();
            const Vulkan::SceneTargets::Target target = Scene().Read(
                id, desc.view_info, vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
            const std::vector<u8> bytes = Read(target.image, w, h, 4);
            std::memcpy(texels.data(), bytes.data(), bytes.size());
        });
        return texels;
    }

    /// A new device and command processor for the next rasterizer, after the current one is
    /// checked for validation messages and destroyed.
    void Restart() {
        WaitIdle();
        device->gpu->StopThread();
        rasterizer.reset();
        const auto messages = device->validation.Take();
        EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : messages.front());
        device.reset();
        device = std::make_unique<Device>();
        arena.reset();
    }

    VAddr base = 0;
    u32 submitted = 0;
    std::unique_ptr<GraphicsTest::ProgramArena> arena;
};

} // namespace ScenePassTest
