// Image and sampler records for the image emitter tests: guest descriptors built field by field,
// resources that read them as immediates, and a compute stage whose buffer 0 takes the results.
#pragma once

#include <cstring>
#include <vector>

#include "emit_fixture.h"
#include "program_builder.h"
#include "vulkan_profile.h"

namespace Shader::Backend::SPIRV::Test {

/// A guest image descriptor: `width` x `height`, `depth` layers (or slices for 3D; cubes count
/// cubes), `levels` mip levels (or log2 of the sample count for multisampled images).
inline AmdGpu::Image ImageSharp(AmdGpu::ImageType type, AmdGpu::DataFormat data, AmdGpu::NumberFormat num, u32 width,
                                u32 height, u32 depth = 1, u32 levels = 1) {
    AmdGpu::Image image{};
    image.base_address = 0x100;
    image.data_format = static_cast<u32>(data);
    image.num_format = static_cast<u32>(num);
    image.width = width - 1;
    image.height = height - 1;
    image.depth = depth - 1;
    image.last_level = levels - 1;
    image.dst_sel_x = static_cast<u32>(AmdGpu::CompSwizzle::Red);
    image.dst_sel_y = static_cast<u32>(AmdGpu::CompSwizzle::Green);
    image.dst_sel_z = static_cast<u32>(AmdGpu::CompSwizzle::Blue);
    image.dst_sel_w = static_cast<u32>(AmdGpu::CompSwizzle::Alpha);
    image.type = type;
    return image;
}

inline u32 AddImageResource(StageFixture& s, const AmdGpu::Image& image, bool is_array, bool written,
                            MipStorageFallbackMode fallback = MipStorageFallbackMode::None, bool is_depth = false) {
    if (written) {
        s.info.has_storage_images = true;
    }
    return s.AddImageSharp(image, is_array, written, false, fallback, is_depth);
}

/// A bilinear, mip-linear S# (the seamless-cube case when used as a cube's face sampler).
inline AmdGpu::Sampler LinearSampler() {
    AmdGpu::Sampler sampler{};
    sampler.xy_mag_filter = AmdGpu::Filter::Bilinear;
    sampler.xy_min_filter = AmdGpu::Filter::Bilinear;
    sampler.mip_filter = AmdGpu::MipFilter::Linear;
    sampler.max_lod = 0xFFF;
    return sampler;
}

inline u32 AddSamplerResource(StageFixture& s, const AmdGpu::Sampler& sampler, CubeSampling cube = CubeSampling::None,
                              bool is_depth = false) {
    const auto dw = TestSupport::Dwords<AmdGpu::Sampler, 4>(sampler);
    SamplerResource res{};
    res.sharp_fetch = TestSupport::Immediates<AmdGpu::Sampler>({dw[0], dw[1], dw[2], dw[3]});
    res.cube = cube;
    res.is_depth = is_depth;
    return s.info.samplers.Add(res);
}

/// The Face and Edge pair that marks a cube sample for seam handling; returns the face index.
inline u32 AddCubeSamplers(StageFixture& s, const AmdGpu::Sampler& sampler, bool is_depth = false) {
    const u32 face = AddSamplerResource(s, sampler, CubeSampling::Face, is_depth);
    AddSamplerResource(s, sampler, CubeSampling::Edge, is_depth);
    return face;
}

inline IR::Value Handle(u32 image, u32 sampler = 0) {
    return IR::Value{image | sampler << 16};
}

/// A compute stage of `threads` invocations with buffer 0 (binding 0) read and written as u32
/// and f32; images and samplers added later take the bindings after it.
inline StageFixture ImageStage(const SiritTest::VulkanRunner& vk, u32 threads = 1) {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.profile = ProfileOf(vk);
    s.runtime.hw.cs.workgroup_size = {threads, 1, 1};
    s.info.loads.Set(IR::Attribute::LocalInvocationId, 0);
    s.info.has_image_query = true;
    s.AddBuffer(BufferType::Guest, IR::Type::U32 | IR::Type::F32, true, 0, 1 << 20);
    return s;
}

/// A program of one block built by `body` on the stage's record.
template <typename Body>
Words EmitProgram(StageFixture& s, Body&& body) {
    ProgramBuilder p{s.info};
    IR::Block* block = p.NewBlock();
    IR::IREmitter ir{*block};
    ir.Prologue();
    body(ir);
    p.Block(block);
    p.Return();
    return EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
}

/// Dword `index` of buffer 0 as f32 / u32, and stores there.
inline IR::F32 LoadF32(IR::IREmitter& ir, const IR::U32& index) {
    return IR::F32{ir.LoadBufferF32(1, ir.Imm32(0u), index, {})};
}
inline IR::U32 LoadU32(IR::IREmitter& ir, const IR::U32& index) {
    return IR::U32{ir.LoadBufferU32(1, ir.Imm32(0u), index, {})};
}
inline void StoreF32x4(IR::IREmitter& ir, u32 index, const IR::Value& value) {
    ir.StoreBufferF32(4, ir.Imm32(0u), ir.Imm32(index), value, {});
}
inline void StoreU32x4(IR::IREmitter& ir, u32 index, const IR::Value& value) {
    ir.StoreBufferU32(4, ir.Imm32(0u), ir.Imm32(index), value, {});
}

template <typename T>
std::span<const u8> AsBytes(const std::vector<T>& values) {
    return {reinterpret_cast<const u8*>(values.data()), values.size() * sizeof(T)};
}

/// Clamp-to-edge sampling with the given filters, all levels.
inline VkSamplerCreateInfo SamplerInfo(VkFilter filter, VkSamplerAddressMode mode = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE) {
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = info.minFilter = filter;
    info.mipmapMode = filter == VK_FILTER_LINEAR ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW = mode;
    info.maxLod = VK_LOD_CLAMP_NONE;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    return info;
}

} // namespace Shader::Backend::SPIRV::Test
