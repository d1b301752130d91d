// Render targets on lavapipe: colour and depth surfaces described in the register file over
// guest memory, and one draw's recording steps up to its pass, run on the command processor's
// thread in the order draw recording calls them: PrepareRenderState, (texture binding),
// BeginRendering, MarkPass, then the scheduler opens the pass.
#pragma once

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/texture_cache/texture_cache.h"

namespace RenderTargetsTest {

using namespace RasterizerTest;
using AmdGpu::DataFormat;
using Vulkan::GraphicsPipelineKey;
using Vulkan::RenderState;
using VideoCore::ImageId;

constexpr u32 Width = 64;
constexpr u32 Height = 64;
constexpr u32 SurfaceBytes = Width * Height * 4;

/// A linear RGBA8 Uint colour target of `width` x `height` at `address`.
inline void SetColorTarget(AmdGpu::Regs& regs, u32 slot, VAddr address, u32 width = Width, u32 height = Height) {
    AmdGpu::ColorBuffer& cb = regs.color_buffers[slot];
    std::memset(&cb, 0, sizeof(cb));
    cb.base_address = static_cast<u32>(address >> 8);
    cb.pitch.tile_max.Assign(width / 8 - 1);
    cb.slice.tile_max.Assign(width * height / 64 - 1);
    cb.info.format.Assign(DataFormat::Format8_8_8_8);
    cb.info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Uint));
    cb.attrib.tile_mode_index.Assign(AmdGpu::TileMode::DisplayLinearAligned);
    regs.color_target_mask.raw |= 0xFu << (slot * 4);
    regs.color_control.mode.Assign(AmdGpu::OperationMode::Normal);
}

/// Arms the target's fast clear: CMask at `cmask`, clear colour `clear` (R in the low byte).
inline void SetFastClear(AmdGpu::Regs& regs, u32 slot, VAddr cmask, u32 clear) {
    AmdGpu::ColorBuffer& cb = regs.color_buffers[slot];
    cb.info.fast_clear.Assign(1);
    cb.cmask_base_address = static_cast<u32>(cmask >> 8);
    cb.clear_word0 = clear;
}

/// A 64 x 64 linear Z32 depth buffer (with a stencil plane when `stencil` is non-zero), its
/// HTile at `htile` when non-zero.
inline void SetDepthTarget(AmdGpu::Regs& regs, VAddr z, VAddr stencil, VAddr htile) {
    AmdGpu::DepthBuffer& db = regs.depth_buffer;
    std::memset(&db, 0, sizeof(db));
    db.z_info.format.Assign(AmdGpu::ZFormat::Z32Float);
    db.z_info.tile_mode_index.Assign(static_cast<u32>(AmdGpu::TileMode::DisplayLinearAligned));
    db.z_info.tile_surface_enable.Assign(htile != 0 ? 1 : 0);
    db.z_read_base = db.z_write_base = static_cast<u32>(z >> 8);
    if (stencil != 0) {
        db.stencil_info.format.Assign(AmdGpu::StencilFormat::Stencil8);
        db.stencil_read_base = db.stencil_write_base = static_cast<u32>(stencil >> 8);
    }
    db.depth_size.pitch_tile_max.Assign(Width / 8 - 1);
    db.depth_size.height_tile_max.Assign(Height / 8 - 1);
    db.depth_slice.tile_max.Assign(Width * Height / 64 - 1);
    regs.depth_htile_data_base.address = static_cast<u32>(htile >> 8);
    regs.depth_control.depth_enable.Assign(1);
    regs.depth_control.depth_write_enable.Assign(1);
    regs.depth_control.depth_func.Assign(AmdGpu::CompareFunc::Always);
}

inline GraphicsPipelineKey KeyFor(u32 mrt_mask) {
    GraphicsPipelineKey key;
    key.Clear();
    key.mrt_mask = mrt_mask;
    key.num_samples = 1;
    key.depth_samples = 1;
    key.color_samples.fill(1);
    return key;
}

class RenderTargets : public RasterizerFixture {
protected:
    void SetUp() override {
        RasterizerFixture::SetUp();
        if (device == nullptr) {
            return;
        }
        base = MapGuest(0, 2 * MiB, 0x1234);
        Build();
        regs().SetDefaults();
    }

    /// The recording steps of one draw up to its pass, which is left open. `sampled` marks the
    /// targets bound as textures too, as texture binding would; with `vertex` the pass is marked
    /// for the profiler (no fragment stage).
    std::optional<RenderState> Draw(const GraphicsPipelineKey& key, bool sampled = false,
                                    const Shader::Info* vertex = nullptr) {
        std::optional<RenderState> state;
        OnGpuThread([&] {
            rasterizer->PrepareRenderState(key);
            if (sampled) {
                for (const auto& [id, desc] : rasterizer->Targets().cb_descs) {
                    if (id) {
                        rasterizer->GetTextureCache().GetImage(id).binding.is_bound = 1;
                    }
                }
            }
            state = rasterizer->BeginRendering(key);
            if (state) {
                rasterizer->GetRuntime().FlushBarriers();
                if (vertex != nullptr) {
                    rasterizer->MarkPass(*vertex, nullptr, *state);
                }
                device->scheduler.BeginRendering(*state);
            }
            rasterizer->ResetBindings(false);
        });
        return state;
    }

    /// The texels of slot `slot`'s image as 32-bit words, the pass closed and the GPU finished.
    std::vector<u32> ReadColor(u32 slot) {
        std::vector<u32> texels;
        OnGpuThread([&] {
            device->scheduler.EndRendering();
            const VideoCore::ImageId id = rasterizer->Targets().cb_descs[slot].first;
            VideoCore::Image& image = rasterizer->GetTextureCache().GetImage(id);
            texels = Download(image, vk::ImageAspectFlagBits::eColor, image.info.size.width * image.info.size.height);
        });
        return texels;
    }
    std::vector<float> ReadDepth() {
        std::vector<float> texels;
        OnGpuThread([&] {
            device->scheduler.EndRendering();
            VideoCore::Image& image = rasterizer->GetTextureCache().GetImage(rasterizer->Targets().db_desc.first);
            const std::vector<u32> words =
                Download(image, vk::ImageAspectFlagBits::eDepth, image.info.size.width * image.info.size.height);
            texels.resize(words.size());
            std::memcpy(texels.data(), words.data(), words.size() * 4);
        });
        return texels;
    }

    /// Registers an unrelated image, which moves the texture cache's registry generation.
    void RegisterOther(VAddr address) {
        OnGpuThread([&] {
            VideoCore::TextureCache::ImageDesc desc{.info = LinearSurface(address)};
            desc.view_info.format = desc.info.pixel_format;
            ASSERT_TRUE(rasterizer->GetTextureCache().FindImage(desc));
        });
    }

    VAddr base = 0;
};

} // namespace RenderTargetsTest
