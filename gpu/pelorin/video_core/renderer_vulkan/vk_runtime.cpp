/*
 * Records buffer copies, fills and small updates, and places the barriers they need. Each
 * operation ends rendering, tests its byte ranges against the accesses declared since the last
 * flush, flushes on a conflict, records its command and then declares its own ranges. Source
 * stages and writes gather in one memory barrier, while image barriers queue beside it until
 * FlushBarriers emits both and forgets the tracked ranges. Two memo tables shortcut repeated
 * declarations and buffer lookups; an epoch counter raised by each flush makes their entries stale
 * at once.
 */
#include "video_core/renderer_vulkan/vk_runtime.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"

namespace Vulkan {
namespace {

using AmdGpu::OptimizationDisabled;

// Bit flags, so an access that both reads and writes has kind 3 and gets a memo distinct from a
// plain read or write of the same range.
constexpr u32 WriteKind = 1;
constexpr u32 ReadKind = 2;
// Below this many regions a copy is tested and declared region by region.
constexpr std::size_t ExactRegions = 5;

u64 Address(const VideoCore::Buffer& handle) {
    return reinterpret_cast<u64>(&handle);
}

// Picks one of 1024 slots. Different accesses may share a slot, so the caller compares every field
// before trusting a hit; a collision costs only a repeated declaration.
std::size_t AccessMemoIndex(const VideoCore::Buffer& handle, u64 start, u64 end, u32 kind) {
    u64 h = Address(handle) ^ (start * 0x9E3779B97F4A7C15ull) ^ (end << 13) ^ (u64{kind} << 61);
    h ^= h >> 31;
    h *= 0xFF51AFD7ED558CCDull;
    return (h ^ (h >> 29)) & 1023;
}

// Keeps the top 8 bits of the product, giving an index from 0 to 255.
std::size_t ResourceMemoIndex(const VideoCore::Buffer& handle) {
    return ((Address(handle) >> 4) * 0x9E3779B97F4A7C15ull) >> 56;
}

// Bytes [offset, offset + size) of a buffer of `buffer_size` bytes, VK_WHOLE_SIZE meaning the rest.
u64 ResolveSize(u64 buffer_size, u64 offset, u64 size) {
    if (size != VK_WHOLE_SIZE) {
        return size;
    }
    return offset < buffer_size ? buffer_size - offset : 0;
}

} // namespace

Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, staging_pool{instance_, scheduler_} {
    // The destination side is set once and covers every later command, so a flush need not know
    // what comes next; only the source masks change afterwards.
    memory_barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    memory_barrier.dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
    blit_helper = std::make_unique<VideoCore::BlitHelper>(instance, scheduler);
}

Runtime::~Runtime() = default;

void Runtime::TickFrame() {
    staging_pool.TickFrame();
}

// Points `resource` at the tracked ranges of this buffer, trying the current one, then the memo,
// then a linear scan, and adding an entry if none is found. Buffers are told apart by the address
// of the object, not by the Vulkan handle.
void Runtime::MakeCurrent(const VideoCore::Buffer& handle) {
    if (resource != nullptr && resource->handle == &handle) {
        return;
    }
    const bool use_memo = !OptimizationDisabled(AmdGpu::OptAccessMemos);
    const std::size_t memo_index = ResourceMemoIndex(handle);
    if (use_memo) {
        const ResourceMemo& memo = resource_memo[memo_index];
        if (memo.epoch == access_epoch && memo.handle == &handle) {
            resource = &resources[memo.index];
            return;
        }
    }
    std::size_t index = 0;
    while (index < num_resources && resources[index].handle != &handle) {
        ++index;
    }
    if (index == num_resources) {
        // Entries beyond num_resources are left over from earlier epochs with their ranges
        // cleared, so they are reused before the list grows.
        if (resources.size() == num_resources) {
            resources.emplace_back();
        }
        resources[num_resources++].handle = &handle;
    }
    resource = &resources[index];
    if (use_memo) {
        resource_memo[memo_index] = {&handle, access_epoch, static_cast<u32>(index)};
    }
}

void Runtime::AccessBuffer(const VideoCore::Buffer& handle, u64 offset, u64 size, vk::PipelineStageFlags2 src_stage,
                           vk::AccessFlags2 src_access) {
    const bool is_write = static_cast<bool>(src_access & WriteAccess);
    const bool is_read = static_cast<bool>(src_access & ReadAccess);
    u64 end = offset + size;
    // Pure reads are widened to whole granules, so neighbouring reads merge and hit the memo more
    // often. With a granularity of 64, a read of [100, 130) would be kept as [64, 192). Writes
    // stay exact, because widening them would report conflicts with bytes nobody wrote.
    if (!is_write && !OptimizationDisabled(AmdGpu::OptReadRounding)) {
        offset &= ~(ReadGranularity - 1);
        end = (end + ReadGranularity - 1) & ~(ReadGranularity - 1);
    }
    // The masks are updated before the memo can return early, since a repeated range may come from
    // a stage not yet in the barrier. Only write bits enter the access mask: a write after a read
    // needs ordering but has no data to make available.
    memory_barrier.srcStageMask |= src_stage;
    memory_barrier.srcAccessMask |= src_access & WriteAccess;
    const u32 kind = (is_write ? WriteKind : 0) | (is_read ? ReadKind : 0);
    if (kind == 0) {
        return;
    }
    AccessMemo* memo = nullptr;
    if (!OptimizationDisabled(AmdGpu::OptAccessMemos)) {
        memo = &access_memo[AccessMemoIndex(handle, offset, end, kind)];
        // A full match in the current epoch means this very range is already in the tracked sets,
        // so adding it again would change nothing.
        if (memo->epoch == access_epoch && memo->handle == &handle && memo->start == offset && memo->end == end &&
            memo->access == kind) {
            return;
        }
    }
    MakeCurrent(handle);
    if (is_write) {
        resource->write_ranges.Add({offset, end});
    }
    if (is_read) {
        resource->read_ranges.Add({offset, end});
    }
    if (memo != nullptr) {
        *memo = {&handle, offset, end, access_epoch, kind};
    }
}

// Reports whether an access to the range would conflict with one declared since the last flush.
// Callers about to read pass false for check_read_access, as two reads need no barrier; callers
// about to write pass true. An empty range never conflicts.
bool Runtime::IsBufferAccessed(const VideoCore::Buffer& handle, u64 offset, u64 size, bool check_read_access) {
    MakeCurrent(handle);
    const u64 end = offset + size;
    if (offset >= end) {
        return false;
    }
    if (resource->write_ranges.Overlaps(offset, end)) {
        return true;
    }
    return check_read_access && resource->read_ranges.Overlaps(offset, end);
}

void Runtime::FlushBarriers() {
    BeforeImageAccess();
    if (!memory_barrier.srcStageMask && image_barriers.empty()) {
        return;
    }
    // Rendering is ended only once there is something to emit, so a flush with nothing pending
    // leaves it running.
    scheduler.EndRendering();
    // One command unless the image barriers outgrow a record chunk; the memory barrier goes first.
    bool has_memory = static_cast<bool>(memory_barrier.srcStageMask);
    std::span<const vk::ImageMemoryBarrier2> images{image_barriers.data(), image_barriers.size()};
    // The body runs at least once, so a memory barrier without image barriers is still recorded.
    // If the limit were 16, 40 image barriers would go out as 16, 16 and 8, with the memory
    // barrier in the first command only.
    do {
        const auto part = images.first(std::min(images.size(), MaxImageBarriers));
        RecordBarriers(has_memory, part);
        images = images.subspan(part.size());
        has_memory = false;
    } while (!images.empty());

    image_barriers.clear();
    memory_barrier.srcStageMask = {};
    memory_barrier.srcAccessMask = {};
    for (std::size_t i = 0; i < num_resources; ++i) {
        resources[i].read_ranges.Clear();
        resources[i].write_ranges.Clear();
    }
    num_resources = 0;
    // Invalidates both memo tables without touching them. This has to accompany the clearing of
    // the ranges: a surviving memo would make AccessBuffer skip a range that is no longer tracked.
    ++access_epoch;
    resource = nullptr;
}

void Runtime::RecordBarriers(bool has_memory, std::span<const vk::ImageMemoryBarrier2> images) {
    // The barriers are copied into scheduler data and the memory barrier is captured by value,
    // because FlushBarriers clears both members right after this returns.
    const auto copied = scheduler.RecordData(images);
    scheduler.Record([memory = memory_barrier, has_memory, copied](vk::CommandBuffer cmdbuf) {
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{
            .memoryBarrierCount = has_memory ? 1u : 0u,
            .pMemoryBarriers = &memory,
            .imageMemoryBarrierCount = static_cast<u32>(copied.size()),
            .pImageMemoryBarriers = copied.data(),
        });
    });
}

void Runtime::NoteNativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) {
    scene_targets->NativeAccess(image, access);
}

// Returns true if the transition added barriers. They are only queued here and take effect with
// the next FlushBarriers.
bool Runtime::QueueImageBarriers(VideoCore::Image& image, vk::ImageLayout dst_layout,
                                 vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                                 const std::optional<VideoCore::SubresourceRange>& subres_range) {
    const std::size_t queued = image_barriers.size();
    image.GetBarriers(image_barriers, dst_layout, dst_access, dst_stage, subres_range);
    return image_barriers.size() != queued;
}

void Runtime::RecordCopies(vk::Buffer src, vk::Buffer dst, std::span<const vk::BufferCopy> copies) {
    // A region list longer than a record chunk holds goes out as several commands.
    while (!copies.empty()) {
        const auto part = copies.first(std::min(copies.size(), MaxCopyRegions));
        const auto regions = scheduler.RecordData(part);
        scheduler.Record([src, dst, regions](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyBuffer(src, dst, static_cast<u32>(regions.size()), regions.data());
        });
        copies = copies.subspan(part.size());
    }
}

void Runtime::CopyBuffer(const VideoCore::Buffer& src, const VideoCore::Buffer& dst,
                         std::span<const vk::BufferCopy> copies) {
    // Besides saving work, this keeps the bounds below meaningful: with no regions the minimum
    // would stay at its start value and the size would wrap.
    if (copies.empty()) {
        return;
    }
    scheduler.EndRendering();
    constexpr u64 None = std::numeric_limits<u64>::max();
    u64 src_min = None, src_max = 0, dst_min = None, dst_max = 0;
    bool conflict = false;
    if (copies.size() < ExactRegions) {
        for (const vk::BufferCopy& copy : copies) {
            conflict = conflict || IsBufferAccessed(src, copy.srcOffset, copy.size, false) ||
                       IsBufferAccessed(dst, copy.dstOffset, copy.size, true);
        }
    } else {
        // Longer lists are reduced to one bounding range per buffer, trading precision for fewer
        // lookups. Five 16-byte regions at 0, 100, 200, 300 and 400 are tested as [0, 416), so an
        // access in a gap also causes a flush, but no real conflict is missed.
        for (const vk::BufferCopy& copy : copies) {
            src_min = std::min(src_min, copy.srcOffset);
            src_max = std::max(src_max, copy.srcOffset + copy.size);
            dst_min = std::min(dst_min, copy.dstOffset);
            dst_max = std::max(dst_max, copy.dstOffset + copy.size);
        }
        conflict = IsBufferAccessed(src, src_min, src_max - src_min, false) ||
                   IsBufferAccessed(dst, dst_min, dst_max - dst_min, true);
    }
    if (conflict) {
        FlushBarriers();
    }
    RecordCopies(src.Handle(), dst.Handle(), copies);
    constexpr auto Read = vk::AccessFlagBits2::eTransferRead;
    constexpr auto Write = vk::AccessFlagBits2::eTransferWrite;
    // Declared after the flush, which would otherwise wipe these ranges, and by the same size rule
    // as the test, as src_min and the other bounds are filled only for longer lists.
    if (copies.size() < ExactRegions) {
        for (const vk::BufferCopy& copy : copies) {
            AccessBuffer(src, copy.srcOffset, copy.size, CopyStage, Read);
            AccessBuffer(dst, copy.dstOffset, copy.size, CopyStage, Write);
        }
    } else {
        AccessBuffer(src, src_min, src_max - src_min, CopyStage, Read);
        AccessBuffer(dst, dst_min, dst_max - dst_min, CopyStage, Write);
    }
}

void Runtime::FillBuffer(const VideoCore::Buffer& dst, u64 offset, u64 size, u32 value) {
    scheduler.EndRendering();
    // The whole-size form still names real bytes for the hazard test and the declaration.
    const u64 bytes = ResolveSize(dst.SizeBytes(), offset, size);
    if (IsBufferAccessed(dst, offset, bytes, true)) {
        FlushBarriers();
    }
    scheduler.Record([buffer = dst.Handle(), offset, size, value](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(buffer, offset, size, value);
    });
    AccessBuffer(dst, offset, bytes, ClearStage, vk::AccessFlagBits2::eTransferWrite);
}

void Runtime::InlineData(const VideoCore::Buffer& dst, u64 offset, u32 value) {
    scheduler.EndRendering();
    if (IsBufferAccessed(dst, offset, sizeof(value), true)) {
        FlushBarriers();
    }
    scheduler.Record([buffer = dst.Handle(), offset, value](vk::CommandBuffer cmdbuf) {
        // The pointer refers to the closure's own copy of the value, and Vulkan copies the bytes
        // into the command buffer during this call, so nothing has to outlive it.
        cmdbuf.updateBuffer(buffer, offset, sizeof(value), &value);
    });
    AccessBuffer(dst, offset, sizeof(value), ClearStage, vk::AccessFlagBits2::eTransferWrite);
}

Runtime::TransferMark::TransferMark(Runtime& runtime, std::string_view what, const VideoCore::Image& image) {
    GpuProfiler* const active = GpuProfiler::Get();
    // Without a profiler recording this scheduler no mark is made, and the destructor then has
    // nothing to resume.
    if (active == nullptr || !active->Records(&runtime.scheduler)) {
        return;
    }
    profiler = active;
    // Read before Mark, so that the destructor can return to the section that was active when the
    // transfer began.
    resume = active->Current();
    const VideoCore::ImageInfo& info = image.info;
    // The key uses the address of the text, not its characters, so equal names stored at different
    // places give different keys. Format, width and height are mixed in to separate transfers of
    // the same name.
    const u64 key = ((reinterpret_cast<u64>(what.data()) << 20) | 0x7A5F) ^
                    (static_cast<u64>(info.pixel_format) << 40) ^ (u64{info.size.width} << 16) ^ info.size.height;
    // The label is passed as a callable, so the text is formatted only if Mark invokes it.
    active->Mark(key, [&] {
        return fmt::format("{} {} {}x{}", what, vk::to_string(info.pixel_format), info.size.width, info.size.height);
    });
}

Runtime::TransferMark::~TransferMark() {
    // A `resume` of 0 means there was no earlier section to go back to.
    if (profiler != nullptr && resume != 0) {
        profiler->WriteTimestamp(resume);
    }
}

} // namespace Vulkan
