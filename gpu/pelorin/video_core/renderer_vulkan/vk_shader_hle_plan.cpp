// The host side of the copy program's replacement that needs no device: reading the control
// records into copies clamped to their buffers, and cutting them into batches.
#include <algorithm>
#include <limits>

#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace Vulkan {

namespace {

/// Batches of fewer copies, or with an unaligned piece, go to CopyBuffer.
constexpr size_t MultiCopyMinCopies = 8;

} // namespace

// Widened before multiplying: stride 16 with 0x10000000 records is 4 GiB, which would wrap to 0 in
// 32 bits.
u64 BufferSharpSize(const AmdGpu::Buffer& sharp) {
    return u64{std::max<u32>(sharp.stride, 1)} * sharp.num_records;
}

bool PlanCopyShader(const AmdGpu::Buffer& control, const AmdGpu::Buffer& source, const AmdGpu::Buffer& destination,
                    u32 dim_x, const CopyShaderGuest& guest, CopyShaderPlan& out) {
    const u32 stride = source.stride;
    // Checked before `out` is touched. One stride serves both sides because source and destination
    // indices are scaled by the same element size.
    if (stride == 0 || destination.stride != stride || control.stride != sizeof(CopyShaderControl)) {
        return false;
    }
    out.element_size = stride;
    out.src_base = source.base_address;
    out.dst_base = destination.base_address;
    out.clamped = 0;
    out.dropped = 0;
    out.copies.clear();
    // An empty descriptor (or one at address 0) takes no copy.
    const auto limit = [&](const AmdGpu::Buffer& sharp) -> u64 {
        const VAddr base = sharp.base_address;
        const u64 size = BufferSharpSize(sharp);
        return base == 0 || size == 0 ? 0 : std::min(size, guest.mapped_length(base, size));
    };
    out.src_limit = limit(source);
    out.dst_limit = limit(destination);
    const u64 control_bytes = limit(control);
    // Only whole records count. With 30 mapped control bytes and dim_x 5, 30 / 12 gives 2 records,
    // and the other 3 groups are counted as dropped.
    out.records = static_cast<u32>(std::min<u64>(dim_x, control_bytes / sizeof(CopyShaderControl)));
    out.dropped = dim_x - out.records;
    // No readable record is still a success: the dispatch is taken over with an empty copy list,
    // and guest memory is not read.
    if (out.records == 0) {
        return true;
    }
    // Kept per thread to save an allocation per dispatch; the read below fills all of its current
    // length.
    thread_local std::vector<CopyShaderControl> records;
    records.resize(out.records);
    guest.read(control.base_address, reinterpret_cast<u8*>(records.data()),
               u64{out.records} * sizeof(CopyShaderControl));
    out.copies.reserve(out.records);
    for (const CopyShaderControl& record : records) {
        const u64 src = u64{record.src_idx} * stride;
        const u64 dst = u64{record.dst_idx} * stride;
        // `end` is inclusive, and the 1 is added in 64 bits so that 0xFFFFFFFF does not wrap to 0.
        // With stride 16, src_idx 10, dst_idx 2 and end 3, the copy goes from 160 to 32 with 64
        // bytes.
        const u64 size = (u64{record.end} + 1) * stride;
        if (src >= out.src_limit || dst >= out.dst_limit) {
            ++out.dropped;
            continue;
        }
        // Both starts lie below their limits here, so neither subtraction wraps and `fit` is at
        // least 1. In the example above, a src_limit of 192 leaves 192 - 160 = 32 bytes.
        const u64 fit = std::min({size, out.src_limit - src, out.dst_limit - dst});
        if (fit != size) {
            ++out.clamped;
        }
        out.copies.push_back({src, dst, fit});
    }
    return true;
}

// Greedy and order-preserving: the batch grows until the next copy would stretch either span too
// far. With a span of 65536 and 4096-byte copies at 0, 4096 and 131072 on both sides, the batches
// are [0, 2) and [2, 3).
void FormCopyBatches(std::span<const vk::BufferCopy> copies, u64 merge_span,
                     std::vector<std::pair<u32, u32>>& batches) {
    batches.clear();
    u32 first = 0;
    while (first < copies.size()) {
        u64 src_lo = copies[first].srcOffset;
        u64 src_hi = src_lo + copies[first].size;
        u64 dst_lo = copies[first].dstOffset;
        u64 dst_hi = dst_lo + copies[first].size;
        u32 last = first + 1;
        for (; last < copies.size(); ++last) {
            const vk::BufferCopy& copy = copies[last];
            const u64 s_lo = std::min<u64>(src_lo, copy.srcOffset);
            const u64 s_hi = std::max<u64>(src_hi, copy.srcOffset + copy.size);
            const u64 d_lo = std::min<u64>(dst_lo, copy.dstOffset);
            const u64 d_hi = std::max<u64>(dst_hi, copy.dstOffset + copy.size);
            if (s_hi - s_lo > merge_span || d_hi - d_lo > merge_span) {
                break;
            }
            src_lo = s_lo;
            src_hi = s_hi;
            dst_lo = d_lo;
            dst_hi = d_hi;
        }
        // `last` is at least first + 1, so each round advances even if one copy alone exceeds the
        // span.
        batches.emplace_back(first, last);
        first = last;
    }
}

bool UseMultiCopy(std::span<const vk::BufferCopy> batch) {
    if (batch.size() < MultiCopyMinCopies || AmdGpu::OptimizationDisabled(AmdGpu::OptMultiCopyShader)) {
        return false;
    }
    // The length is tested as well as the offsets, because MultiCopy's region list expresses all
    // three in words.
    return std::all_of(batch.begin(), batch.end(), [](const vk::BufferCopy& copy) {
        return copy.srcOffset % 4 == 0 && copy.dstOffset % 4 == 0 && copy.size % 4 == 0;
    });
}

} // namespace Vulkan
