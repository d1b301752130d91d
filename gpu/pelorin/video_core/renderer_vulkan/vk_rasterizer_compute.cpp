// Compute dispatches of the rasterizer: the special passes done as image operations.
#include <array>
#include <cstring>

#include "shader_recompiler/info.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace Vulkan {

namespace {

/// Threads per group in x the recognised passes use.
constexpr u32 PassThreads = 64;
/// Bytes of one group of the image copy pass.
constexpr u64 CopyBytesPerGroup = 256;
/// Elements of one group of the image clear pass.
constexpr u64 ClearElementsPerGroup = 128;

/// Two or three buffers, no image, 64 threads in x.
bool IsPassShape(const Shader::Info& info, const AmdGpu::ComputeProgram& cs) {
    return cs.num_thread_x.full == PassThreads && (info.buffers.size() == 2 || info.buffers.size() == 3) &&
           info.images.size() == 0;
}

} // namespace

const AmdGpu::ComputeProgram& Rasterizer::CsRegs() const {
    ASSERT(liverpool != nullptr);
    return liverpool->GetCsRegs();
}

bool Rasterizer::IsComputeImageCopy(const Pipeline* pipeline) {
    if (!pipeline->IsCompute()) {
        return false;
    }
    const Shader::Info& info = pipeline->GetStage(Shader::SwStage::Compute);
    const AmdGpu::ComputeProgram& cs = CsRegs();
    if (!IsPassShape(info, cs)) {
        return false;
    }
    const Shader::BufferResource& r0 = info.buffers[0];
    const Shader::BufferResource& r1 = info.buffers[1];
    if (!r0.is_formatted || !r1.is_formatted || r0.is_written == r1.is_written) {
        return false;
    }
    if (info.buffers.size() == 3 && info.buffers[2].buffer_type != Shader::BufferType::Flatbuf) {
        return false;
    }
    const AmdGpu::Buffer b0 = r0.GetSharp(info);
    const AmdGpu::Buffer b1 = r1.GetSharp(info);
    const u64 size = BufferSharpSize(b0);
    if (size != BufferSharpSize(b1) || size / CopyBytesPerGroup != cs.dim_x) {
        return false;
    }
    const VideoCore::ImageId id_a = texture_cache.FindImageFromRange(b0.base_address, size, true);
    const VideoCore::ImageId id_b = texture_cache.FindImageFromRange(b1.base_address, size, false);
    if (!id_a || !id_b) {
        return false;
    }
    VideoCore::Image& a = texture_cache.GetImage(id_a);
    VideoCore::Image& b = texture_cache.GetImage(id_b);
    texture_cache.TouchImage(a);
    texture_cache.TouchImage(b);
    if (a.info.guest_size != b.info.guest_size || a.info.guest_size != size || a.info.pitch != b.info.pitch ||
        a.info.num_bits != b.info.num_bits) {
        return false;
    }
    VideoCore::Image& src = r0.is_written ? b : a;
    VideoCore::Image& dst = r0.is_written ? a : b;
    runtime.CopyColorAndDepth(src, dst);
    return true;
}

bool Rasterizer::IsComputeMetaClear(const Pipeline* pipeline) {
    if (!pipeline->IsCompute()) {
        return false;
    }
    const Shader::Info& info = pipeline->GetStage(Shader::SwStage::Compute);
    for (const Shader::BufferResource& buffer : info.buffers) {
        if (buffer.buffer_type == Shader::BufferType::Guest && !buffer.is_written &&
            texture_cache.FindMeta(buffer.GetSharp(info).base_address)) {
            return false;
        }
    }
    if (info.has_bitwise_xor) {
        return false;
    }
    for (const Shader::BufferResource& buffer : info.buffers) {
        if (buffer.buffer_type == Shader::BufferType::Guest && buffer.is_written &&
            texture_cache.MarkMetaCleared(buffer.GetSharp(info).base_address)) {
            LOG_TRACE(Render_Vulkan, "Metadata update skipped");
            return true;
        }
    }
    return false;
}

bool Rasterizer::IsComputeImageClear(const Pipeline* pipeline) {
    if (!pipeline->IsCompute()) {
        return false;
    }
    const Shader::Info& info = pipeline->GetStage(Shader::SwStage::Compute);
    const AmdGpu::ComputeProgram& cs = CsRegs();
    if (!IsPassShape(info, cs) || info.buffers.size() != 3) {
        return false;
    }
    const Shader::BufferResource& r0 = info.buffers[0];
    const Shader::BufferResource& r1 = info.buffers[1];
    if (r0.is_formatted || r0.is_written || !r1.is_formatted || !r1.is_written ||
        info.buffers[2].buffer_type != Shader::BufferType::Flatbuf) {
        return false;
    }
    const AmdGpu::Buffer b0 = r0.GetSharp(info);
    const AmdGpu::Buffer b1 = r1.GetSharp(info);
    auto format = static_cast<AmdGpu::DataFormat>(b1.data_format.Value());
    if (format == AmdGpu::DataFormat::Format11_11_10) {
        format = AmdGpu::DataFormat::Format10_11_11;
    } else if (format == AmdGpu::DataFormat::Format10_10_10_2) {
        format = AmdGpu::DataFormat::Format2_10_10_10;
    }
    const u32 num_bits = AmdGpu::NumBitsPerBlock(format);
    const u64 size = BufferSharpSize(b1);
    if (BufferSharpSize(b0) != sizeof(vk::ClearValue) || num_bits == 0 ||
        size != u64{num_bits / 8} * cs.dim_x * ClearElementsPerGroup) {
        return false;
    }
    const VideoCore::ImageId id = texture_cache.FindImageFromRange(b1.base_address, size, false);
    if (!id) {
        return false;
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    texture_cache.TouchImage(image);
    if (image.info.guest_size != size || image.info.num_bits != num_bits || image.info.props.is_depth) {
        return false;
    }
    // The clear colour: the 16 bytes at b0, read on the host (an unmapped part reads as zero).
    std::array<u8, sizeof(vk::ClearValue)> bytes{};
    const u64 mapped = memory->ClampRangeSize(b0.base_address, bytes.size());
    memory->CopySparseMemory(b0.base_address, bytes.data(), mapped);
    vk::ClearValue clear{};
    std::memcpy(static_cast<void*>(&clear), bytes.data(), bytes.size());
    const VideoCore::SubresourceRange range{.base = {}, .extent = image.info.resources};
    runtime.ClearImage(image, range, clear);
    return true;
}

} // namespace Vulkan
