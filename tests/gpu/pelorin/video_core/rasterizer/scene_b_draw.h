// Scene b's textured draw for the binding fixture: the triangle program handing its position on and
// scene b's pixel program sampling two textures through one sampler from its resource table, and
// the prepared draw that draw preparation would hand over for it.
#pragma once

#include <cstring>
#include <vector>

#include "binding_fixture.h"
#include "scene_shaders.h"
#include "triangle_target.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace BindingTest {

inline AmdGpu::Image SceneTexture(VAddr at, AmdGpu::DataFormat format, AmdGpu::TileMode tile_mode) {
    AmdGpu::Image t = Tsharp(at);
    t.data_format.Assign(static_cast<u32>(format));
    t.tiling_index.Assign(static_cast<u32>(tile_mode));
    return t;
}

/// Where SetSceneB puts the resource table and the two textures.
inline constexpr u64 SceneBTable = 768 * KiB;
inline constexpr u64 SceneBTextures[2] = {256 * KiB, 512 * KiB};

/// Scene b's texturing pixel program behind the triangle program, sampling its two textures
/// through one sampler from its resource table, into a 64 x 64 target at the fixture's base.
inline void SetSceneB(AmdGpu::Regs& r, VAddr base) {
    const auto programs = TriangleTarget::LoadPrograms();
    if (!programs.contains("vs_triangle_uv")) {
        ADD_FAILURE() << "the triangle program is missing";
        return;
    }
    const VAddr target = base;
    const VAddr vs_at = base + MiB;
    const VAddr fs_at = vs_at + 4096;
    TriangleTarget::PlaceProgram(vs_at, programs.at("vs_triangle_uv"), 0x402);
    std::memcpy(reinterpret_cast<void*>(fs_at), scene_ps_tex, sizeof(scene_ps_tex));
    // The pixel program's resource table: a tiled 32-bit texture, a BC1 texture, the sampler.
    const VAddr table_at = base + SceneBTable;
    const AmdGpu::Image textures[2] = {
        SceneTexture(base + SceneBTextures[0], AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::TileMode::Thin2DThin),
        SceneTexture(base + SceneBTextures[1], AmdGpu::DataFormat::FormatBc1, AmdGpu::TileMode::Thin1DThin),
    };
    AmdGpu::Sampler sampler{};
    sampler.clamp_x.Assign(AmdGpu::ClampMode::ClampLastTexel);
    sampler.clamp_y.Assign(AmdGpu::ClampMode::ClampLastTexel);
    std::memcpy(reinterpret_cast<void*>(table_at), &textures[0], sizeof(textures[0]));
    std::memcpy(reinterpret_cast<void*>(table_at + 32), &textures[1], sizeof(textures[1]));
    std::memcpy(reinterpret_cast<void*>(table_at + 64), &sampler, sizeof(sampler));

    r.reg_array.fill(0);
    r.vs_program.address.Assign(vs_at >> 8);
    r.vs_program.settings.num_user_regs.Assign(16);
    r.ps_program.address.Assign(fs_at >> 8);
    r.ps_program.settings.num_user_regs.Assign(2);
    r.ps_program.user_data[0] = static_cast<u32>(table_at);
    r.ps_program.user_data[1] = static_cast<u32>(table_at >> 32);
    r.ps_input_ena.persp_center_ena.Assign(1);
    r.ps_input_addr.persp_center_ena.Assign(1);
    r.num_interp.Assign(1);
    TriangleTarget::SetTriangleTarget(r, target);
}

/// The pixel stage of `pipeline` as draw preparation hands it over: its descriptors read from its
/// Info as they stand now. The arrays live in the object.
struct PreparedPixelStage {
    std::vector<AmdGpu::Image> images;
    std::vector<u64> hashes;
    std::vector<AmdGpu::Sampler> samplers;
    std::vector<AmdGpu::Buffer> buffers;
    Vulkan::PreparedDraw draw;

    explicit PreparedPixelStage(const Vulkan::GraphicsPipeline& pipeline) {
        const Shader::Info& info = *pipeline.GetStages()[static_cast<u32>(Shader::SwStage::Fragment)];
        for (const Shader::ImageResource& image : info.images) {
            images.push_back(image.GetSharp(info));
            hashes.push_back(Vulkan::Rasterizer::ImageHash(images.back(), image));
        }
        for (const Shader::SamplerResource& sampler : info.samplers) {
            samplers.push_back(sampler.GetSharp(info));
        }
        for (const Shader::BufferResource& buffer : info.buffers) {
            buffers.push_back(buffer.GetSharp(info));
        }
        // The stage's Info is its cache program's own.
        const Vulkan::Program probe{info};
        const std::ptrdiff_t info_offset =
            reinterpret_cast<const char*>(&probe.info) - reinterpret_cast<const char*>(&probe);
        draw.num_stages = 1;
        Vulkan::PreparedStage& stage = draw.stages[0];
        stage.program = reinterpret_cast<Vulkan::Program*>(
            const_cast<char*>(reinterpret_cast<const char*>(&info)) - info_offset);
        stage.image_sharps = images.data();
        stage.image_hashes = hashes.data();
        stage.sampler_sharps = samplers.data();
        stage.buffer_sharps = buffers.data();
        stage.num_images = static_cast<u32>(images.size());
        stage.num_samplers = static_cast<u32>(samplers.size());
        stage.num_buffers = static_cast<u32>(buffers.size());
    }
    PreparedPixelStage(const PreparedPixelStage&) = delete;
    PreparedPixelStage& operator=(const PreparedPixelStage&) = delete;
};

} // namespace BindingTest
