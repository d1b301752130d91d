/*
 * Converts surfaces between tiled and linear form by recording one compute dispatch over a tiled
 * buffer, a linear staging buffer and a small parameter record. Both directions write the
 * parameters to the stream buffer, request a staging range, look up or build the pipeline for the
 * surface, and end in the same recording routine. Detiling hands the staging range back to its
 * caller; tiling first downloads the image into staging, then writes the guest layout to the
 * output buffer. Nothing here waits for the GPU. The two layouts made at construction are shared
 * by every pipeline in the map.
 */
#include "video_core/texture_cache/tile_manager.h"

#include <array>
#include <atomic>

#include <boost/container_hash/hash.hpp>
#include <fmt/format.h>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tiling_program.h"

namespace VideoCore {

namespace {

// The alternate (Neo) pipe and bank parameters have no program: such surfaces are converted with
// the normal ones, which scrambles them.
void NoteAltTile(const ImageInfo& info) {
    static std::atomic<bool> logged{false};
    // Testing `alt_tile` first keeps ordinary surfaces from using up the flag. `exchange` returns
    // the old value, so even with racing callers just one of them gets false and logs.
    if (info.alt_tile && !logged.exchange(true)) {
        LOG_ERROR(Render_Vulkan, "Alternate tiling is not supported: surface {:#x} ({}) is detiled with the normal "
                                 "parameters",
                  info.guest_address, AmdGpu::NameOf(info.tile_mode));
    }
}

} // namespace

// Hashes the same four fields that the defaulted `operator==` compares. Equal keys must hash
// alike, so a field left out of the comparison must not be mixed in here.
size_t TileManager::TilingKey::Hash::operator()(const TilingKey& key) const noexcept {
    std::size_t seed = 0;
    boost::hash_combine(seed, static_cast<u32>(key.tile_mode));
    boost::hash_combine(seed, key.num_bits);
    boost::hash_combine(seed, key.num_samples);
    boost::hash_combine(seed, key.is_tiler);
    return seed;
}

TileManager::TileManager(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_, Vulkan::Runtime& runtime_,
                         StreamBuffer& stream_buffer_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, stream_buffer{stream_buffer_} {
    const vk::Device device = instance.GetDevice();
    const auto binding = [](u32 index, vk::DescriptorType type) {
        return vk::DescriptorSetLayoutBinding{.binding = index,
                                              .descriptorType = type,
                                              .descriptorCount = 1,
                                              .stageFlags = vk::ShaderStageFlagBits::eCompute};
    };
    // Binding numbers and descriptor types must match the writes in RecordTilingDispatch and the
    // programs' own declarations.
    const std::array bindings{binding(0, vk::DescriptorType::eStorageBuffer),
                              binding(1, vk::DescriptorType::eStorageBuffer),
                              binding(2, vk::DescriptorType::eUniformBuffer)};
    // The push-descriptor flag is what allows `pushDescriptorSetKHR` with this layout; no
    // descriptor pool or set is allocated.
    auto [set_result, set_layout] = device.createDescriptorSetLayoutUnique({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    });
    ASSERT_MSG(set_result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               vk::to_string(set_result));
    desc_layout = std::move(set_layout);
    // The create info needs the address of a raw handle, so the owned handle is first copied to a
    // local.
    const vk::DescriptorSetLayout set = *desc_layout;
    auto [layout_result, layout] = device.createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &set});
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "Failed to create pipeline layout: {}",
               vk::to_string(layout_result));
    pl_layout = std::move(layout);
}

// Pipelines go first, then the layouts they were built with. Recorded dispatches hold only raw
// handles, so they must have finished on the GPU before this runs.
TileManager::~TileManager() {
    tiling_pipelines.clear();
    pl_layout.reset();
    desc_layout.reset();
}

// Returns a raw handle owned by the map. Entries are not removed before the destructor, so the
// handle stays valid for dispatches recorded with it. Tiling and detiling the same kind of surface
// take two entries, since `is_tiler` is part of the key and is baked into the pipeline as a
// specialisation constant.
vk::Pipeline TileManager::GetTilingPipeline(const ImageInfo& info, bool is_tiler) {
    const TilingKey key{info.tile_mode, info.num_bits, info.num_samples, is_tiler};
    if (const auto it = tiling_pipelines.find(key); it != tiling_pipelines.end()) {
        return *it->second;
    }
    const bool is_macro = UsesMacroTilingProgram(info);
    const std::span<const u32> words = TilingProgram(info.num_bits, is_macro);
    // An unsupported width, such as 24, gives an empty span. The macro does not return, so no
    // shader module is built from it and no map entry is left behind.
    if (words.empty()) {
        UNREACHABLE_MSG("Unsupported tiling pixel width {}", info.num_bits);
    }
    const TilingConstants constants = MakeTilingConstants(info, is_tiler);
    // `spec` points into `constants`, so that object has to stay alive until the pipeline has been
    // created.
    const vk::SpecializationInfo spec = constants.Info();

    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module = Vulkan::CompileSPV(words, device);
    const std::string name =
        fmt::format("{}_{} {}", AmdGpu::NameOf(info.tile_mode), info.num_bits, is_tiler ? "tiler" : "detiler");
    LOG_INFO(Render_Vulkan, "Creating tiling pipeline {}", name);
    Vulkan::SetObjectName(device, module, name);
    auto [result, pipeline] = device.createComputePipelineUnique(
        {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                       .module = module,
                       .pName = "main",
                       .pSpecializationInfo = &spec},
             .layout = *pl_layout});
    // Vulkan lets a module be destroyed once the pipelines using it are created. Doing so ahead of
    // the check releases it on failure as well.
    device.destroyShaderModule(module);
    ASSERT_MSG(result == vk::Result::eSuccess, "Detiler pipeline creation failed {}", vk::to_string(result));
    // The handle is read before the move, which leaves `pipeline` empty.
    const vk::Pipeline handle = *pipeline;
    tiling_pipelines.emplace(key, std::move(pipeline));
    return handle;
}

// Uploads the parameter record and describes where it landed. The offset is aligned because Vulkan
// requires uniform buffer offsets to be multiples of the device's minimum.
vk::DescriptorBufferInfo TileManager::CopyParams(const ImageInfo& info, u32 num_mips) {
    const TilingInfo params = MakeTilingInfo(info, num_mips);
    const u64 offset = stream_buffer.Copy(&params, sizeof(params), instance.UniformMinAlignment());
    return {stream_buffer.Handle(), offset, sizeof(params)};
}

std::pair<const Buffer*, u64> TileManager::DetileImage(const Buffer* in_buffer, u64 in_offset, const ImageInfo& info) {
    if (!info.props.is_tiled) {
        return {in_buffer, in_offset};
    }
    NoteAltTile(info);
    // All levels of the surface are described here, whereas TileImage describes as many as it has
    // copy regions.
    const vk::DescriptorBufferInfo params = CopyParams(info, info.resources.levels);
    const u64 size = info.guest_size;
    const Vulkan::StagingBufferRef staging =
        runtime.GetStagingPool().Request(size, MemoryType::DeviceLocal, 256, false, true);
    // Vulkan forbids a dispatch inside a render pass instance, so rendering ends first. Pending
    // barriers must also precede the dispatch that reads the tiled bytes.
    scheduler.EndRendering();
    runtime.FlushBarriers();
    const vk::DescriptorBufferInfo tiled{in_buffer->Handle(), in_offset, size};
    const vk::DescriptorBufferInfo linear{staging.buffer->Handle(), staging.offset, size};
    // The last argument is the workgroup count: bytes to elements, then 64 elements per group. A
    // 256x256 surface of 32-bit elements has 262144 bytes, so 65536 elements and 1024 groups.
    RecordTilingDispatch(GetTilingPipeline(info, false), tiled, linear, params,
                         static_cast<u32>(size / (info.num_bits / 8) / 64));
    // Reports the compute write on the staging range to the runtime, as the caller goes on to use
    // that range.
    runtime.AccessBuffer(*staging.buffer, staging.offset, size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
    return {staging.buffer, staging.offset};
}

// Changes the caller's regions in place by adding a base offset, so the same span must not be
// passed again without resetting its offsets.
void TileManager::TileImage(Image& image, std::span<vk::BufferImageCopy> buffer_copies, const Buffer* out_buffer,
                            u64 out_offset) {
    const ImageInfo& info = image.info;
    if (!info.props.is_tiled) {
        // The guest layout is already linear, so the image is downloaded straight to the output
        // and only the offsets are moved there.
        for (vk::BufferImageCopy& copy : buffer_copies) {
            copy.bufferOffset += out_offset;
        }
        runtime.DownloadImage(image, *out_buffer, buffer_copies);
        return;
    }
    const vk::DescriptorBufferInfo params = CopyParams(info, static_cast<u32>(buffer_copies.size()));
    const u64 size = info.guest_size;
    const Vulkan::StagingBufferRef staging =
        runtime.GetStagingPool().Request(size, MemoryType::DeviceLocal, 256, false, true);
    // The regions are relative to the surface start, but the staging range may begin anywhere in
    // its buffer. A mip at 4096 with staging at 65536 is copied to 69632.
    for (vk::BufferImageCopy& copy : buffer_copies) {
        copy.bufferOffset += staging.offset;
    }
    // The download fills the linear buffer that the dispatch reads, so it is recorded first and
    // the barriers are flushed between the two.
    runtime.DownloadImage(image, *staging.buffer, buffer_copies);
    runtime.FlushBarriers();
    const vk::DescriptorBufferInfo tiled{out_buffer->Handle(), out_offset, size};
    const vk::DescriptorBufferInfo linear{staging.buffer->Handle(), staging.offset, size};
    RecordTilingDispatch(GetTilingPipeline(info, true), tiled, linear, params,
                         static_cast<u32>(size / (info.num_bits / 8) / 64));
    // The access directions are the reverse of detiling: staging is read and the output buffer is
    // written. Both ranges span the whole guest size.
    runtime.AccessBuffer(*staging.buffer, staging.offset, size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
    runtime.AccessBuffer(*out_buffer, out_offset, size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
}

// Shared by both directions: `tiled` is bound at 0 and `linear` at 1 either way, and the
// pipeline's IsTiler constant decides which one is written.
void TileManager::RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& tiled,
                                       const vk::DescriptorBufferInfo& linear,
                                       const vk::DescriptorBufferInfo& params, u32 dim_x) {
    // Everything is captured by value, so the closure does not depend on the caller's locals. The
    // descriptor writes point at the captured copies, which live through the push call.
    scheduler.Record([pipeline, layout = *pl_layout, tiled, linear, params, dim_x](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const std::array writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &tiled},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &linear},
            vk::WriteDescriptorSet{.dstBinding = 2,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eUniformBuffer,
                                   .pBufferInfo = &params},
        };
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmdbuf.dispatch(dim_x, 1, 1);
    });
}

} // namespace VideoCore
