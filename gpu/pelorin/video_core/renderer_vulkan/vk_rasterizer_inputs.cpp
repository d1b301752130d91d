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
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

using VideoCore::ObtainBufferFlags;

// A stride of zero counts as one byte: 100 records give 100 bytes, while a stride of 16 gives
// 1600. The product is formed in 64 bits, so it cannot wrap at 32.
u64 BufferSize(const AmdGpu::Buffer& vsharp) {
    return u64{std::max<u32>(vsharp.stride, 1)} * vsharp.num_records;
}

// The range merge, the count of span indices and the walk in BindVertexSpans must agree on which
// buffers are empty, so they all use this test.
bool IsEmpty(const AmdGpu::Buffer& vsharp) {
    return vsharp.base_address == 0 || BufferSize(vsharp) == 0;
}

// Leaves attributes and bindings alone: the callers fill those before BindVertexSpans clears the
// buffer arrays.
void ClearBuffers(Rasterizer::VertexBinds& binds) {
    binds.host_buffers.clear();
    binds.host_offsets.clear();
    binds.host_sizes.clear();
    binds.host_strides.clear();
    binds.num_buffers = 0;
}

} // namespace

// Decides whether the worker's result can replace the walk over the fetch shader. A false answer
// only sends ResolveVertexBuffers down the slower route, which reads the descriptors itself.
bool Rasterizer::PreparedInputsUsable(const GraphicsPipeline& pipeline, const PreparedDraw* prepared) const {
    if (prepared == nullptr || !prepared->vertex.valid || prepared->vertex.count > MaxVertexInputs ||
        !features.vertex_input_dynamic_state || FrameCapture::Active() ||
        AmdGpu::OptimizationDisabled(AmdGpu::OptPreparedInputs)) {
        return false;
    }
    const Shader::Gcn::FetchShaderData& fetch = pipeline.GetFetchShader();
    // The counts must match, because the prepared arrays hold one entry per fetch attribute; a
    // pipeline without a fetch shader takes the other route.
    return fetch.size != 0 && fetch.attributes.size() == prepared->vertex.count;
}

// Fills vertex_binds for EmitVertexBuffers and records no command itself. Both routes end in
// BindVertexSpans unless there is no input, and the result is the number of buffers to bind, empty
// ones included.
u32 Rasterizer::ResolveVertexBuffers(const GraphicsPipeline& pipeline, const PreparedDraw* prepared) {
    vertex_binds.attributes.clear();
    vertex_binds.bindings.clear();
    if (PreparedInputsUsable(pipeline, prepared)) {
        // The worker read the descriptors and merged their ranges: nothing here walks the fetch
        // shader or reads user data.
        const PreparedVertexInputs& inputs = prepared->vertex;
        vertex_binds.attributes.assign(inputs.attributes, inputs.attributes + inputs.count);
        vertex_binds.bindings.assign(inputs.bindings, inputs.bindings + inputs.count);
        if (inputs.count == 0) {
            ClearBuffers(vertex_binds);
            return 0;
        }
        const std::span<const AmdGpu::Buffer> vsharps{inputs.buffers, inputs.count};
        if (motion_draw) {
            // The worker has already hashed the descriptors; on the other route
            // ResolveVertexRanges computes the hash.
            motion_geometry = inputs.buffers_hash;
        }
        NoteVertexBuffers(vsharps);
        // range_index has an entry only for each buffer that is not empty: with three buffers of
        // which the second is empty, two entries are passed.
        const u32 non_empty = static_cast<u32>(
            std::count_if(vsharps.begin(), vsharps.end(), [](const AmdGpu::Buffer& v) { return !IsEmpty(v); }));
        return BindVertexSpans(vsharps, {inputs.ranges, inputs.num_ranges}, {inputs.range_index, non_empty});
    }
    VertexInputs<vk::VertexInputBindingDivisorDescriptionEXT> divisors; // carried by the bindings
    VertexInputs<AmdGpu::Buffer> vsharps;
    const AmdGpu::Regs& regs = Regs();
    pipeline.GetVertexInputs(vertex_binds.attributes, vertex_binds.bindings, divisors, vsharps,
                             regs.vgt_instance_step_rate_0, regs.vgt_instance_step_rate_1);
    if (vertex_binds.bindings.empty()) {
        ClearBuffers(vertex_binds);
        return 0;
    }
    return ResolveVertexRanges(std::span{vsharps.data(), vsharps.size()});
}

void Rasterizer::NoteVertexBuffers(std::span<const AmdGpu::Buffer> vsharps) {
    if (gbuffer_draw && FrameCapture::Active()) {
        for (const AmdGpu::Buffer& vsharp : vsharps) {
            FrameCapture::Note(fmt::format("\n  gb vb at {:#x} size {} stride {}", vsharp.base_address.Value(),
                                           BufferSize(vsharp), vsharp.stride.Value())
                                   .c_str());
        }
    }
}

// Does on this thread what the worker does for prepared draws: hashes the descriptors, then sorts
// and merges their ranges. It passes no span indices, so BindVertexSpans searches for each
// buffer's span.
u32 Rasterizer::ResolveVertexRanges(std::span<const AmdGpu::Buffer> vsharps) {
    ASSERT_MSG(vsharps.size() <= MaxVertexInputs, "{} vertex buffers", vsharps.size());
    if (motion_draw && !vsharps.empty()) {
        // Hashes the descriptors, not the vertex data, so vertices rewritten in place leave the
        // value unchanged.
        motion_geometry = XXH3_64bits(vsharps.data(), vsharps.size_bytes());
    }
    NoteVertexBuffers(vsharps);
    boost::container::static_vector<PreparedVertexInputs::Range, MaxVertexInputs> spans;
    for (const AmdGpu::Buffer& vsharp : vsharps) {
        if (!IsEmpty(vsharp)) {
            spans.push_back({vsharp.base_address, vsharp.base_address + BufferSize(vsharp)});
        }
    }
    // The merge compares each range only with the last merged one, which is enough only if the
    // bases ascend.
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.base < b.base; });
    // Touching or overlapping ranges become one, so each span costs one lookup and one barrier test.
    u32 merged = 0;
    for (const PreparedVertexInputs::Range& span : spans) {
        // For example 0x1000-0x1400, 0x1400-0x1800 and 0x2000-0x2100 become 0x1000-0x1800 and
        // 0x2000-0x2100. The maximum keeps a range that lies inside the previous one from
        // shortening it.
        if (merged != 0 && span.base <= spans[merged - 1].end) {
            spans[merged - 1].end = std::max(spans[merged - 1].end, span.end);
        } else {
            // Merging in place works because merged never passes the position being read, so no
            // unread range is overwritten.
            spans[merged++] = span;
        }
    }
    spans.resize(merged);
    return BindVertexSpans(vsharps, std::span{spans.data(), spans.size()}, {});
}

// First makes each span resident once, then gives each buffer its handle and offset within its
// span. A filled span_index names the span of each non-empty buffer in order; an empty one means
// that the spans are searched.
u32 Rasterizer::BindVertexSpans(std::span<const AmdGpu::Buffer> vsharps,
                                std::span<const PreparedVertexInputs::Range> spans, std::span<const u8> span_index) {
    ASSERT_MSG(vsharps.size() <= MaxVertexInputs && spans.size() <= MaxVertexInputs, "{} vertex buffers in {} spans",
               vsharps.size(), spans.size());
    VertexBinds& binds = vertex_binds;
    ClearBuffers(binds);
    struct Resident {
        const VideoCore::Buffer* buffer;
        u64 offset;
    };
    // Starts with null buffers, and a span that stays null marks memory with nothing mapped.
    std::array<Resident, MaxVertexInputs> resident{};
    for (size_t i = 0; i < spans.size(); ++i) {
        const VAddr begin = spans[i].base;
        const u64 size = memory->ClampRangeSize(begin, spans[i].end - begin);
        if (size == 0) {
            continue; // nothing mapped: its buffers bind as null
        }
        const auto [buffer, offset] =
            buffer_cache.ObtainBuffer(begin, static_cast<u32>(size), ObtainBufferFlags::None);
        resident[i] = {buffer, offset};
        // Or-ed in, so that a barrier already asked for by an earlier binding of this draw is
        // kept.
        needs_barrier |= runtime.IsBufferAccessed(*buffer, offset, size, false);
        bound_buffers.push_back({buffer, offset, static_cast<u32>(size), vk::AccessFlagBits2::eVertexAttributeRead});
    }

    size_t next_index = 0;
    // Every descriptor adds one entry to each array, even an empty one with a null handle, because
    // the position in the arrays is the binding number.
    for (const AmdGpu::Buffer& vsharp : vsharps) {
        vk::Buffer handle{};
        u64 offset = 0;
        if (!IsEmpty(vsharp)) {
            const VAddr address = vsharp.base_address;
            size_t i = spans.size();
            if (!span_index.empty()) {
                ASSERT_MSG(next_index < span_index.size(), "vertex buffer at {:#x} without a span index", address);
                // Advances only for buffers that are not empty, to stay in step with how
                // range_index was counted.
                i = span_index[next_index++];
            } else {
                i = std::find_if(spans.begin(), spans.end(),
                                 [&](const auto& span) { return span.base <= address && address < span.end; }) -
                    spans.begin();
            }
            ASSERT_MSG(i < spans.size() && spans[i].base <= address && address < spans[i].end,
                       "vertex buffer at {:#x} outside every merged range", address);
            if (resident[i].buffer != nullptr) {
                handle = resident[i].buffer->Handle();
                // A buffer at 0x1400 in a span from 0x1000 that is resident at offset 0x8000 gets
                // 0x400 + 0x8000 = 0x8400.
                offset = address - spans[i].base + resident[i].offset;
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

// Leaves its result in index_bind for EmitIndexBuffer. The offset counts indices, not bytes: 100
// moves the address by 200 bytes with 16-bit indices and by 400 with 32-bit ones.
void Rasterizer::ResolveIndexBuffer(u32 index_offset, bool is_indirect) {
    const AmdGpu::Regs& regs = Regs();
    const u32 index_size = (regs.index_buffer_type.raw & 3) != 0 ? 4 : 2;
    // The low 8 bits of the high register become address bits 32 to 39, and bit 0 of the low one
    // is dropped: 0x12 and 0x34567801 give 0x1234567800.
    const VAddr base = VAddr{regs.index_base_address.base_addr_hi.Value() & 0xFF} << 32 |
                       (regs.index_base_address.base_addr_lo & ~1u);
    const VAddr address = base + u64{index_offset} * index_size;
    // The index count of an indirect draw is in its arguments, not in the registers, so the range
    // covers the largest size the registers allow.
    const u64 count = is_indirect ? regs.max_index_size : regs.num_indices;
    u64 size = base != 0 ? memory->ClampRangeSize(address, count * index_size) : 0;
    // Clamping can cut an index in two: 10 bytes of 32-bit indices become 8.
    size -= size % index_size;

    // A fresh bind with only the type set, so that the early return below leaves no handle from
    // the previous draw.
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

// Records what ResolveVertexBuffers left in vertex_binds, so it must run after it. The recorded
// commands capture data from RecordData instead of pointing into vertex_binds, which the next
// draw's resolve clears.
void Rasterizer::EmitVertexBuffers() {
    const VertexBinds& binds = vertex_binds;
    // Allows 32 bytes per entry and 128 on top: 4 attributes, 4 bindings and 4 buffers reserve 12
    // * 32 + 128 = 512 bytes.
    scheduler.ReserveRecordData((binds.attributes.size() + binds.bindings.size() + binds.num_buffers) * 32 + 128);
    const bool dynamic_input = features.vertex_input_dynamic_state;
    // Every game pipeline takes its vertex input as dynamic state, so the input set for an earlier
    // draw on this command buffer still holds: an unchanged one is not recorded again.
    const bool input_changed = scheduler.GetDynamicState().TakeVertexInput(
        std::span{binds.bindings.data(), binds.bindings.size()},
        std::span{binds.attributes.data(), binds.attributes.size()});
    // With the memo toggled off the input is recorded for every draw, changed or not.
    if (dynamic_input && (input_changed || AmdGpu::OptimizationDisabled(AmdGpu::OptVertexInputMemo))) {
        const auto bindings = scheduler.RecordData(std::span{binds.bindings.data(), binds.bindings.size()});
        const auto attributes = scheduler.RecordData(std::span{binds.attributes.data(), binds.attributes.size()});
        scheduler.Record([bindings, attributes](vk::CommandBuffer cmdbuf) {
            cmdbuf.setVertexInputEXT(static_cast<u32>(bindings.size()), bindings.data(),
                                     static_cast<u32>(attributes.size()), attributes.data());
        });
    }
    // Tested after the vertex input, so that a draw without buffers still replaces the input an
    // earlier draw had set.
    if (binds.num_buffers == 0) {
        return;
    }
    const auto handles = scheduler.RecordData(std::span{binds.host_buffers.data(), binds.num_buffers});
    const auto offsets = scheduler.RecordData(std::span{binds.host_offsets.data(), binds.num_buffers});
    // The strides are already part of the bindings given to setVertexInputEXT, so handles and
    // offsets are enough here.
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
    // Captured by value, because the command runs later and index_bind may belong to another draw
    // by then.
    const IndexBind bind = index_bind;
    // A null handle goes through the maintenance 5 form of the command, which also takes a size;
    // all other cases use the plain bind.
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
