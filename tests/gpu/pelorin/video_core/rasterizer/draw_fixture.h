// Draws through the rasterizer's entry points on lavapipe: the register file of the command
// processor set up for the triangle programs vs_triangle and fs_red (data/pipeline_programs.s)
// over a 64 x 64 linear RGBA8 Unorm target, and readbacks of the images the special passes use.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include "graphics_fixture.h"
#include "render_targets_fixture.h"

namespace DrawTest {

using namespace RenderTargetsTest;

constexpr u32 Red = 0xFF0000FFu;
constexpr u32 Blue = 0xFFFF0000u;

/// A cleared register file with the triangle's vertex program `vs` and pixel program `fs`: a
/// triangle list whose pixels export one colour as ABGR_32 through a plain copy.
inline void SetTrianglePrograms(AmdGpu::Regs& r, VAddr vs, VAddr fs) {
    r.reg_array.fill(0);
    const auto set_program = [&](Shader::HwStage stage, VAddr address) {
        auto& program = const_cast<AmdGpu::ShaderProgram&>(Vulkan::GraphicsProgramOf(r, stage));
        program.address.Assign(address >> 8);
        program.settings.num_user_regs.Assign(16);
    };
    set_program(Shader::HwStage::Vertex, vs);
    set_program(Shader::HwStage::Fragment, fs);
    r.primitive_type = AmdGpu::PrimitiveType::TriangleList;
    r.color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
    r.color_export_format.raw = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
    r.color_shader_mask.raw = 0xF;
}

class Draws : public RenderTargets {
protected:
    void SetUp() override {
        RenderTargets::SetUp();
        if (device == nullptr) {
            return;
        }
        arena = std::make_unique<GraphicsTest::ProgramArena>(base + 1536 * KiB, 256 * KiB);
        vs_triangle = arena->Program("vs_triangle", 0x401);
        fs_red = arena->Program("fs_red", 0x400);
    }

    /// The triangle draw's registers, target 0 at `target` fast-cleared to blue (CMask at
    /// `target` + 1 MiB), `samples` samples per pixel.
    void SetTriangle(VAddr target, u32 samples_log2 = 0) {
        AmdGpu::Regs& r = regs();
        SetTrianglePrograms(r, vs_triangle, fs_red);
        SetColorTarget(r, 0, target);
        r.color_buffers[0].info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
        r.color_buffers[0].attrib.num_samples_log2.Assign(samples_log2);
        r.color_buffers[0].attrib.num_fragments_log2.Assign(samples_log2);
        SetFastClear(r, 0, target + MiB, 0xFFFF0000); // opaque blue
        r.viewports[0] = {.xscale = 32.0f, .xoffset = 32.0f, .yscale = 32.0f, .yoffset = 32.0f, .zscale = 0.5f,
                          .zoffset = 0.5f};
        r.viewport_control.raw = 0x3F;
        r.screen_scissor.raw1 = Width | Height << 16;
        r.window_scissor.raw0 = 0x80000000u;
        r.window_scissor.raw1 = r.generic_scissor.raw1 = Width | Height << 16;
        r.line_control.width_fixed_point = 8;
        r.num_indices = 3;
    }

    /// The image of colour slot `slot` as the next draw with targets `mrt_mask` would find it.
    ImageId TargetImage(u32 slot, u32 mrt_mask) {
        ImageId id{};
        OnGpuThread([&] {
            rasterizer->PrepareRenderState(KeyFor(mrt_mask));
            id = rasterizer->Targets().cb_descs[slot].first;
            rasterizer->ResetBindings(false);
        });
        return id;
    }

    /// The texels of colour slot `slot` (found as by a draw with targets `mrt_mask`).
    std::vector<u32> ReadTarget(u32 slot, u32 mrt_mask = 0x1) {
        EXPECT_TRUE(TargetImage(slot, mrt_mask));
        return ReadColor(slot);
    }

    /// Pixels left of and above the diagonal red, the rest blue; the diagonal is the rasterizer's.
    static void ExpectTriangle(const std::vector<u32>& texels) {
        ASSERT_EQ(texels.size(), Width * Height);
        u32 red = 0;
        for (u32 y = 0; y < Height; ++y) {
            for (u32 x = 0; x < Width; ++x) {
                if (x + y == Width - 1) {
                    continue;
                }
                const bool inside = x + y < Width - 1;
                ASSERT_EQ(texels[y * Width + x], inside ? Red : Blue) << x << "," << y;
                red += inside ? 1 : 0;
            }
        }
        EXPECT_EQ(red, Width * (Width - 1) / 2);
    }

    // The fetched triangle: vs_fetch's fetch subroutine loads each vertex's position (four floats)
    // through entry 0 of the vertex-buffer table at s[2:3].
    static constexpr std::array<float, 12> UpperLeft{-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1};
    static constexpr std::array<float, 12> LowerRight{1, 1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1};
    static constexpr std::array<float, 12> Degenerate{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}; // no pixel

    /// A 32_32_32_32 float vertex buffer descriptor.
    static std::array<u32, 4> VertexSharp(VAddr address, u32 stride, u32 records) {
        return {static_cast<u32>(address), static_cast<u32>(address >> 32 & 0xFF) | stride << 16, records,
                4 | (5 << 3) | (6 << 6) | (7 << 9) | (7 << 12) | (14 << 15)};
    }
    /// A table whose entry 0 describes the three vertices `positions`.
    VAddr Table(const std::array<float, 12>& positions) {
        const VAddr vertices = arena->Data(positions.data(), sizeof(positions));
        const std::array<u32, 4> vsharp = VertexSharp(vertices, 16, 3);
        return arena->Data(vsharp.data(), sizeof(vsharp));
    }
    /// The triangle's registers, target 0 at `target`, with vs_fetch reading the table at `table`.
    void SetFetchTriangle(VAddr table, VAddr target) {
        SetTriangle(target);
        const std::array<u32, 4> fetch{0xC0840300, 0xE00C2000, 0x80020400, 0xBE802000};
        const VAddr fetch_at = arena->Data(fetch.data(), sizeof(fetch));
        AmdGpu::ShaderProgram& vs = regs().vs_program;
        vs.address.Assign(arena->Program("vs_fetch", 0x402) >> 8);
        vs.user_data[2] = static_cast<u32>(table);
        vs.user_data[3] = static_cast<u32>(table >> 32);
        vs.user_data[4] = static_cast<u32>(fetch_at);
        vs.user_data[5] = static_cast<u32>(fetch_at >> 32);
    }
    /// Red where the triangle is, blue elsewhere; the diagonal is the rasterizer's.
    static void ExpectHalf(const std::vector<u32>& texels, bool upper_left) {
        ASSERT_EQ(texels.size(), Width * Height);
        for (u32 y = 0; y < Height; ++y) {
            for (u32 x = 0; x < Width; ++x) {
                if (x + y != Width - 1) {
                    const bool inside = upper_left ? x + y < Width - 1 : x + y > Width - 1;
                    ASSERT_EQ(texels[y * Width + x], inside ? Red : Blue) << x << "," << y;
                }
            }
        }
    }

    std::unique_ptr<GraphicsTest::ProgramArena> arena;
    VAddr vs_triangle = 0;
    VAddr fs_red = 0;
};

} // namespace DrawTest
