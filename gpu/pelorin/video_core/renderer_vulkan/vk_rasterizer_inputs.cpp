// Vertex and index input of a draw: the guest's vertex buffer descriptors and index registers made
// resident in the buffer cache (the resolve step), then the binding commands (the emit step).
#include <algorithm>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "shim/common/assert.h"
#include "shim/core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_compat.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

using VideoCore::ObtainBufferFlags;

u64 BufferSize(const AmdGpu::Buffer& vsharp) {
    return u64{std::max<u32>(vsharp.stride, 1)} * vsharp.num_records;
}

bool IsEmpty(const AmdGpu::Buffer& vsharp) {
    return vsharp.base_address == 0 || BufferSize(vsharp) == 0;
}

/// A span of guest memory covering one or more vertex buffers, with where it lives on the host.
struct MergedRange {
    VAddr begin;
    VAddr end;
    const VideoCore::Buffer* buffer;
    u64 offset;
};

} // namespace

u32 Rasterizer::ResolveVertexBuffers(const GraphicsPipeline& pipeline) {
    vertex_binds.attributes.clear();
    vertex_binds.bindings.clear();
    VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors; // carried by the bindings
    VertexInputs<AmdGpu::Buffer> vsharps;
    const AmdGpu::Regs& regs = Regs();
    pipeline.GetVertexInputs(vertex_binds.attributes, vertex_binds.bindings, divisors, vsharps,
                             regs.vgt_instance_step_rate_0, regs.vgt_instance_step_rate_1);
    if (vertex_binds.bindings.empty()) {
        vertex_binds.host_buffers.clear();
        vertex_binds.host_offsets.clear();
        vertex_binds.host_sizes.clear();
        vertex_binds.host_strides.clear();
        vertex_binds.num_buffers = 0;
        return 0;
    }
    return ResolveVertexRanges(std::span{vsharps.data(), vsharps.size()});
}

u32 Rasterizer::ResolveVertexRanges(std::span<const AmdGpu::Buffer> vsharps) {
    ASSERT_MSG(vsharps.size() <= MaxVertexInputs, "{} vertex buffers", vsharps.size());
    VertexBinds& binds = vertex_binds;
    binds.host_buffers.clear();
    binds.host_offsets.clear();
    binds.host_sizes.clear();
    binds.host_strides.clear();
    binds.num_buffers = 0;
    if (motion_draw && !vsharps.empty()) {
        motion_geometry = XXH3_64bits(vsharps.data(), vsharps.size_bytes());
    }
    if (gbuffer_draw && FrameCapture::Active()) {
        for (const AmdGpu::Buffer& vsharp : vsharps) {
            FrameCapture::Note(fmt::format("\n  gb vb at {:#x} size {} stride {}", vsharp.base_address.Value(),
                                           BufferSize(vsharp), vsharp.stride.Value())
                                   .c_str());
        }
    }

    boost::container::static_vector<MergedRange, MaxVertexInputs> ranges;
    for (const AmdGpu::Buffer& vsharp : vsharps) {
        if (!IsEmpty(vsharp)) {
            ranges.push_back({vsharp.base_address, vsharp.base_address + BufferSize(vsharp), nullptr, 0});
        }
    }
    std::sort(ranges.begin(), ranges.end(), [](const MergedRange& a, const MergedRange& b) { return a.begin < b.begin; });
    // Touching or overlapping ranges become one, so each span costs one lookup and one barrier test.
    u32 merged = 0;
    for (const MergedRange& range : ranges) {
        if (merged != 0 && range.begin <= ranges[merged - 1].end) {
            ranges[merged - 1].end = std::max(ranges[merged - 1].end, range.end);
        } else {
            ranges[merged++] = range;
        }
    }
    ranges.resize(merged);
    for (MergedRange& range : ranges) {
        const u64 size = memory->ClampRangeSize(range.begin, range.end - range.begin);
        if (size == 0) {
            continue; // nothing mapped: its buffers bind as null
        }
        const auto [buffer, offset] = buffer_cache.ObtainBuffer(range.begin, static_cast<u32>(size),
                                                                ObtainBufferFlags::None);
        range.buffer = buffer;
        range.offset = offset;
        needs_barrier |= runtime.IsBufferAccessed(*buffer, offset, size, false);
        bound_buffers.push_back({buffer, offset, static_cast<u32>(size), vk::AccessFlagBits2::eVertexAttributeRead});
    }

    for (const AmdGpu::Buffer& vsharp : vsharps) {
        vk::Buffer handle{};
        u64 offset = 0;
        if (!IsEmpty(vsharp)) {
            const VAddr address = vsharp.base_address;
            const auto range = std::find_if(ranges.begin(), ranges.end(), [&](const MergedRange& r) {
                return r.begin <= address && address < r.end;
            });
            ASSERT_MSG(range != ranges.end(), "vertex buffer at {:#x} outside every merged range", address);
            if (range->buffer != nullptr) {
                handle = range->buffer->Handle();
                offset = address - range->begin + range->offset;
            }
        }
        binds.host_buffers.push_back(handle);
        binds.host_offsets.push_back(offset);
        binds.host_sizes.push_back(BufferSize(vsharp));
        binds.host_strides.push_back(vsharp.stride);
    }
    binds.num_buffers = static_cast<u32>(vsharps.size());
    return binds.num_buffers;
}

void Rasterizer::ResolveIndexBuffer(u32 index_offset, bool is_indirect) {
    const AmdGpu::Regs& regs = Regs();
    const u32 index_size = (regs.index_buffer_type.raw & 3) != 0 ? 4 : 2;
    const VAddr base = VAddr{regs.index_base_address.base_addr_hi.Value() & 0xFF} << 32 |
                       (regs.index_base_address.base_addr_lo & ~1u);
    const VAddr address = base + u64{index_offset} * index_size;
    const u64 count = is_indirect ? regs.max_index_size : regs.num_indices;
    u64 size = base != 0 ? memory->ClampRangeSize(address, count * index_size) : 0;
    size -= size % index_size;

    index_bind = {.type = index_size == 4 ? vk::IndexType::eUint32 : vk::IndexType::eUint16};
    const VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0;
    if (size != 0) {
        std::tie(buffer, offset) = buffer_cache.ObtainBuffer(address, static_cast<u32>(size), ObtainBufferFlags::None);
    } else if (!features.maintenance_6) {
        // Without maintenance 6 an index buffer must exist: a dummy one serves.
        buffer = buffer_cache.GetNullIndexBuffer();
        size = buffer->SizeBytes();
    }
    if (buffer == nullptr) {
        return; // a null index buffer
    }
    needs_barrier |= runtime.IsBufferAccessed(*buffer, offset, size, false);
    bound_buffers.push_back({buffer, offset, static_cast<u32>(size), vk::AccessFlagBits2::eIndexRead});
    index_bind.handle = buffer->Handle();
    index_bind.offset = offset;
    index_bind.size = size;
}

void Rasterizer::EmitVertexBuffers() {
    const VertexBinds& binds = vertex_binds;
    scheduler.ReserveRecordData((binds.attributes.size() + binds.bindings.size() + binds.num_buffers) * 32 + 128);
    const bool dynamic_input = features.vertex_input_dynamic_state;
    // Every game pipeline takes its vertex input as dynamic state, so the input set for an earlier
    // draw on this command buffer still holds: an unchanged one is not recorded again.
    const bool input_changed = scheduler.GetDynamicState().TakeVertexInput(
        std::span{binds.bindings.data(), binds.bindings.size()},
        std::span{binds.attributes.data(), binds.attributes.size()});
    if (dynamic_input && (input_changed || AmdGpu::OptimizationDisabled(AmdGpu::OptVertexInputMemo))) {
        const auto bindings = scheduler.RecordData(std::span{binds.bindings.data(), binds.bindings.size()});
        const auto attributes = scheduler.RecordData(std::span{binds.attributes.data(), binds.attributes.size()});
        scheduler.Record([bindings, attributes](vk::CommandBuffer cmdbuf) {
            cmdbuf.setVertexInputEXT(static_cast<u32>(bindings.size()), bindings.data(),
                                     static_cast<u32>(attributes.size()), attributes.data());
        });
    }
    if (binds.num_buffers == 0) {
        return;
    }
    const auto handles = scheduler.RecordData(std::span{binds.host_buffers.data(), binds.num_buffers});
    const auto offsets = scheduler.RecordData(std::span{binds.host_offsets.data(), binds.num_buffers});
    if (dynamic_input) {
        scheduler.Record([handles, offsets](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindVertexBuffers(0, static_cast<u32>(handles.size()), handles.data(), offsets.data());
        });
        return;
    }
    // Without dynamic vertex input the pipeline takes the strides as dynamic state.
    const auto sizes = scheduler.RecordData(std::span{binds.host_sizes.data(), binds.num_buffers});
    const auto strides = scheduler.RecordData(std::span{binds.host_strides.data(), binds.num_buffers});
    scheduler.Record([handles, offsets, sizes, strides](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindVertexBuffers2(0, static_cast<u32>(handles.size()), handles.data(), offsets.data(), sizes.data(),
                                  strides.data());
    });
}

void Rasterizer::EmitIndexBuffer() {
    const IndexBind bind = index_bind;
    if (!bind.handle && features.maintenance_5) {
        scheduler.Record([bind](vk::CommandBuffer cmdbuf) {
            Compat::cmd_bind_index_buffer2(cmdbuf, VK_NULL_HANDLE, bind.offset, bind.size,
                                           static_cast<VkIndexType>(bind.type));
        });
        return;
    }
    scheduler.Record([bind](vk::CommandBuffer cmdbuf) { cmdbuf.bindIndexBuffer(bind.handle, bind.offset, bind.type); });
}

} // namespace Vulkan
