// Scene b's textured draw: the triangle program handing its position on and scene b's pixel
// program sampling two textures through one sampler from its resource table, and the prepared draw
// that draw preparation would hand over for it. For tests and benchmarks alike.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "scene_shaders.h"
#include "triangle_target.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace SceneB {

/// A 64 x 64 unorm texture of `format` at `at`.
inline AmdGpu::Image SceneTexture(VAddr at, AmdGpu::DataFormat format, AmdGpu::TileMode tile_mode) {
    AmdGpu::Image t{};
    t.base_address.Assign(at >> 8);
    t.data_format.Assign(static_cast<u32>(format));
    t.num_format.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
    t.width.Assign(63);
    t.height.Assign(63);
    t.pitch.Assign(63);
    t.dst_sel_x.Assign(4);
    t.dst_sel_y.Assign(5);
    t.dst_sel_z.Assign(6);
    t.dst_sel_w.Assign(7);
    t.tiling_index.Assign(static_cast<u32>(tile_mode));
    t.type.Assign(AmdGpu::ImageType::Color2D);
    return t;
}

/// Where SetSceneB puts the programs, the resource table and the two textures, from its base.
inline constexpr u64 VertexProgram = u64{1} << 20;
inline constexpr u64 Table = 768u << 10;
inline constexpr u64 Textures[2] = {256u << 10, 512u << 10};

/// Scene b's programs, resource table and textures in the guest memory from `base` (2 MiB);
/// false when the triangle program is missing.
inline bool PlaceSceneB(VAddr base) {
    const auto programs = TriangleTarget::LoadPrograms();
    if (!programs.contains("vs_triangle_uv")) {
        return false;
    }
    const VAddr vs_at = base + VertexProgram;
    const VAddr fs_at = vs_at + 4096;
    TriangleTarget::PlaceProgram(vs_at, programs.at("vs_triangle_uv"), 0x402);
    std::memcpy(reinterpret_cast<void*>(fs_at), scene_ps_tex, sizeof(scene_ps_tex));
    // The pixel program's resource table: a tiled 32-bit texture, a BC1 texture, the sampler.
    const VAddr table_at = base + Table;
    const AmdGpu::Image textures[2] = {
        SceneTexture(base + Textures[0], AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::TileMode::Thin2DThin),
        SceneTexture(base + Textures[1], AmdGpu::DataFormat::FormatBc1, AmdGpu::TileMode::Thin1DThin),
    };
    AmdGpu::Sampler sampler{};
    sampler.clamp_x.Assign(AmdGpu::ClampMode::ClampLastTexel);
    sampler.clamp_y.Assign(AmdGpu::ClampMode::ClampLastTexel);
    sampler.clamp_z.Assign(AmdGpu::ClampMode::ClampLastTexel);
    std::memcpy(reinterpret_cast<void*>(table_at), &textures[0], sizeof(textures[0]));
    std::memcpy(reinterpret_cast<void*>(table_at + 32), &textures[1], sizeof(textures[1]));
    std::memcpy(reinterpret_cast<void*>(table_at + 64), &sampler, sizeof(sampler));
    return true;
}

/// The triangle program at `vs` and a pixel program at `fs` reading its resource table at `table`
/// through its first two user-data words, its input 0 from parameter 0.
inline void SetTexturedPrograms(AmdGpu::Regs& r, VAddr vs, VAddr fs, VAddr table) {
    r.vs_program.address.Assign(vs >> 8);
    r.ps_program.address.Assign(fs >> 8);
    r.ps_program.settings.num_user_regs.Assign(2);
    r.ps_program.user_data[0] = static_cast<u32>(table);
    r.ps_program.user_data[1] = static_cast<u32>(table >> 32);
    r.ps_input_ena.persp_center_ena.Assign(1);
    r.ps_input_addr.persp_center_ena.Assign(1);
    r.num_interp.Assign(1);
}

/// The registers of scene b's draw placed at `base`, into a 64 x 64 target at `base`.
inline void SetSceneBRegs(AmdGpu::Regs& r, VAddr base) {
    const VAddr vs_at = base + VertexProgram;
    r.reg_array.fill(0);
    SetTexturedPrograms(r, vs_at, vs_at + 4096, base + Table);
    r.vs_program.settings.num_user_regs.Assign(16);
    TriangleTarget::SetTriangleTarget(r, base);
}

/// Scene b's texturing pixel program behind the triangle program, sampling its two textures
/// through one sampler from its resource table, into a 64 x 64 target at `base`; false when the
/// triangle program is missing.
inline bool SetSceneB(AmdGpu::Regs& r, VAddr base) {
    if (!PlaceSceneB(base)) {
        return false;
    }
    SetSceneBRegs(r, base);
    return true;
}

/// The pipeline cache's program whose Info `info` is.
inline Vulkan::Program* ProgramOf(const Shader::Info& info) {
    const Vulkan::Program probe{info};
    const std::ptrdiff_t info_offset = reinterpret_cast<const char*>(&probe.info) - reinterpret_cast<const char*>(&probe);
    return reinterpret_cast<Vulkan::Program*>(const_cast<char*>(reinterpret_cast<const char*>(&info)) - info_offset);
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
        draw.num_stages = 1;
        Vulkan::PreparedStage& stage = draw.stages[0];
        stage.program = ProgramOf(info);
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

} // namespace SceneB
