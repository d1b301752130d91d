// The rasterizer with the command processor's dispatch packets and draws, for the tests of what the
// GPU and the guest see of each other's writes: the summing program of dispatch_shaders.h, its
// image-store program and the triangle programs drawn as a rectangle over a whole target.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "dispatch_shaders.h"
#include "dispatch_sum_layout.h"
#include "draw_fixture.h"
#include "graphics_fixture.h"
#include "rasterizer_fixture.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"

namespace CoherenceTest {

using namespace RasterizerTest;
using AmdGpu::TestSupport::Pm4Builder;

using DrawTest::Red;
using DispatchSum::Layout;
constexpr u32 RowBytes = 64 * 4;

/// A linear 32-bit unsigned image 64 texels wide over `bytes` at `address`.
inline AmdGpu::Image StorageSharp(VAddr address, u64 bytes) {
    AmdGpu::Image t{};
    t.base_address = address >> 8;
    t.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32);
    t.num_format = static_cast<u32>(AmdGpu::NumberFormat::Uint);
    t.width = 63;
    t.height = static_cast<u32>(bytes / RowBytes) - 1;
    t.pitch = 63;
    t.dst_sel_x = 4;
    t.dst_sel_y = 0;
    t.dst_sel_z = 0;
    t.dst_sel_w = 1;
    t.tiling_index = static_cast<u32>(AmdGpu::TileMode::DisplayLinearAligned);
    t.type = AmdGpu::ImageType::Color2D;
    return t;
}

class CoherenceFixture : public RasterizerFixture {
protected:
    static constexpr u64 WorkBytes = 8 * MiB;

    /// Maps the work block, builds the rasterizer (on the draw pipe with `pipe`) and places the
    /// programs. The caller maps what it wants announced before.
    void Start(bool pipe) {
        if (pipe) {
            setenv("KQ_THREADED_RECORDING", "1", 1);
            setenv("KQ_DRAW_PIPE", "1", 1);
        } else {
            unsetenv("KQ_THREADED_RECORDING");
            unsetenv("KQ_DRAW_PIPE");
        }
        work = MapGuest(8 * MiB, WorkBytes, 0x3C3C);
        Build();
        ASSERT_EQ(rasterizer->HasDrawPipe(), pipe);
        std::memcpy(reinterpret_cast<void*>(SumProgram()), dispatch_sum, sizeof(dispatch_sum));
        std::memcpy(reinterpret_cast<void*>(StoreProgram()), dispatch_store, sizeof(dispatch_store));
        arena = std::make_unique<GraphicsTest::ProgramArena>(work + 64 * KiB, 256 * KiB);
        vs_triangle = arena->Program("vs_triangle", 0x401);
        fs_red = arena->Program("fs_red", 0x400);
        std::memset(reinterpret_cast<void*>(Zeros()), 0, 256 * KiB);
    }

    VAddr SumProgram() const {
        return work;
    }
    VAddr StoreProgram() const {
        return work + 4 * KiB;
    }
    /// 256 KiB of zeros, the summing program's second input where only one is wanted.
    VAddr Zeros() const {
        return work + 2 * MiB;
    }
    /// 256 KiB the tests fill with the values the GPU writes.
    VAddr Source() const {
        return work + 3 * MiB;
    }
    /// 256 KiB where a GPU read puts what it read.
    VAddr Out() const {
        return work + 4 * MiB;
    }

    /// Runs `func` on the command processor's thread once the draw pipe has recorded everything
    /// posted before.
    template <typename Func>
    void OnDrainedGpuThread(Func&& func) {
        OnGpuThread([&] {
            rasterizer->DrainDrawPipe(Vulkan::DrawPipe::ReasonRasterizer, __LINE__, "test");
            func();
        });
    }

    /// out[i] = a[i] + b[i] + 3 * i for `words` words (a multiple of 64), through the command
    /// processor's dispatch packets; waits for the GPU.
    void Sum(VAddr out, VAddr a, VAddr b, u32 words) {
        const std::array<u32, 4> o = Layout::Sharp(out, words), sa = Layout::Sharp(a, words),
                                 sb = Layout::Sharp(b, words);
        Pm4Builder dcb;
        dcb.SetShReg(0x200, {1})
            .SetShReg(0x207, {64, 1, 1})
            .SetShReg(0x20C, {static_cast<u32>(SumProgram() >> 8), static_cast<u32>(SumProgram() >> 40)})
            .SetShReg(0x212, {0x00000081u, (12u << 1) | (1u << 7)})
            .SetShReg(0x240, {o[0], o[1], o[2], o[3], sa[0], sa[1], sa[2], sa[3], sb[0], sb[1], sb[2], sb[3]});
        dcb.DispatchDirect(words / 64, 1, 1);
        Run(dcb);
    }

    /// image[i] = a[i] for the `bytes` / 4 texels of a 64-wide 32-bit storage image at `image`.
    void Store(VAddr image, VAddr a, u64 bytes) {
        const u32 words = static_cast<u32>(bytes / 4);
        const std::array<u32, 4> sa = Layout::Sharp(a, words);
        std::array<u32, 8> t;
        const AmdGpu::Image sharp = StorageSharp(image, bytes);
        std::memcpy(t.data(), &sharp, sizeof(t));
        Pm4Builder dcb;
        dcb.SetShReg(0x200, {1})
            .SetShReg(0x207, {64, 1, 1})
            .SetShReg(0x20C, {static_cast<u32>(StoreProgram() >> 8), static_cast<u32>(StoreProgram() >> 40)})
            .SetShReg(0x212, {0x00000081u, (16u << 1) | (1u << 7)})
            .SetShReg(0x240, {0, 0, 0, 0, sa[0], sa[1], sa[2], sa[3], t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]});
        dcb.DispatchDirect(words / 64, 1, 1);
        Run(dcb);
    }

    /// A draw of opaque red over the whole of a 64-wide linear RGBA8 target of `bytes` at
    /// `target`: the triangle programs' triangle, its viewport twice the target's size, so that
    /// its hypotenuse passes beyond the target's far corner; waits for the GPU.
    void DrawRed(VAddr target, u64 bytes) {
        const u32 height = static_cast<u32>(bytes / RowBytes);
        OnDrainedGpuThread([&] {
            AmdGpu::Regs& r = regs();
            DrawTest::SetTrianglePrograms(r, vs_triangle, fs_red);
            RenderTargetsTest::SetColorTarget(r, 0, target, 64, height);
            r.color_buffers[0].info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
            const float h = static_cast<float>(height);
            r.viewports[0] = {.xscale = 64.0f, .xoffset = 64.0f, .yscale = h, .yoffset = h, .zscale = 0.5f,
                              .zoffset = 0.5f};
            r.viewport_control.raw = 0x3F;
            r.screen_scissor.raw1 = 64 | height << 16;
            r.window_scissor.raw0 = 0x80000000u;
            r.window_scissor.raw1 = r.generic_scissor.raw1 = 64 | height << 16;
            r.line_control.width_fixed_point = 8;
            r.num_indices = 3;
            // The draw pipe posts the register blocks marked changed.
            device->gpu->GetPipeDirty().blocks.set();
            rasterizer->Draw(false, 0, nullptr);
        });
        OnDrainedGpuThread([&] { rasterizer->Finish(); });
    }

    /// The texture `desc` as a draw samples it: found (or made) and brought up to date with guest
    /// memory, on the GPU thread.
    VideoCore::ImageId SampleTexture(VideoCore::TextureCache::ImageDesc& desc) {
        VideoCore::ImageId id{};
        OnDrainedGpuThread([&] {
            VideoCore::TextureCache& cache = rasterizer->GetTextureCache();
            id = cache.FindImage(desc);
            cache.FindTexture(id, desc);
            rasterizer->Finish();
        });
        return id;
    }

    /// The guest's copy of `bytes` at `address` made current (ReadMemory on the GPU thread).
    void ReadBack(VAddr address, u64 bytes) {
        OnGpuThread([&] { ASSERT_TRUE(rasterizer->ReadMemory(address, bytes, true)); });
    }

    static std::vector<u32> Words(VAddr address, u32 words) {
        const auto* at = reinterpret_cast<const u32*>(address);
        return {at, at + words};
    }

    VAddr work = 0;
    std::unique_ptr<GraphicsTest::ProgramArena> arena;
    VAddr vs_triangle = 0;
    VAddr fs_red = 0;

private:
    /// Submits `dcb` from the next command-buffer slot and waits until the GPU has run it.
    void Run(const Pm4Builder& dcb) {
        const VAddr at = work + MiB + (next_command++ % 256) * 4 * KiB;
        Submit(dcb, at);
        ASSERT_TRUE(rasterizer->WaitForCall("Flush"));
        WaitIdle();
        OnDrainedGpuThread([&] { rasterizer->Finish(); });
        rasterizer->ClearCalls();
    }

    u32 next_command = 0;
};

} // namespace CoherenceTest
