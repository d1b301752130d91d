/*
 * Hands out space in a mapped ring by growing byte positions and takes it back by GPU ticks. Stamp
 * remembers how far the current tick read, Publish queues that in `stamps` once the tick has
 * changed, and Retire, called when Allocate runs short, moves `retired` over the finished ticks.
 */
#include "video_core/renderer_vulkan/vk_constant_ring.h"

#include "shim/common/assert.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

ConstantRing::ConstantRing(const Instance& instance, Scheduler& scheduler_)
    : scheduler{scheduler_}, buffer{instance, 0, Size, VideoCore::MemoryType::Stream, "dellmast constant ring"} {
    ASSERT_MSG(buffer.MappedData().size() >= Size, "The constant ring has no host mapping");
}

ConstantRing::~ConstantRing() = default;

std::optional<u64> ConstantRing::Allocate(u64 size, u64 alignment) {
    if (size > Size) {
        return std::nullopt;
    }
    u64 at = alignment > 1 ? (position + alignment - 1) / alignment * alignment : position;
    // A block that would cross the end starts on the next lap: with 33554432 bytes, 1000 bytes at
    // 33554000 move to 33554432, place 0.
    if (at % Size + size > Size) {
        at = (at / Size + 1) * Size;
    }
    const u64 end = at + size;
    // The block overwrites the previous lap up to `end - Size`, so an `end` of 33555432 needs
    // `retired` to be at least 1000.
    if (end > Size && end - Size > retired) {
        Retire();
        if (end - Size > retired) {
            return std::nullopt;
        }
    }
    position = end;
    return at;
}

u8* ConstantRing::Data(u64 at) const {
    return buffer.MappedData().data() + at % Size;
}

void ConstantRing::Flush(u64 at, u64 size) {
    buffer.Flush(at % Size, size);
}

void ConstantRing::Stamp(u64 end) {
    if (end == pending_end) {
        return;
    }
    const u64 tick = scheduler.CurrentTick();
    if (tick != pending_tick) {
        Publish(pending_end, pending_tick);
    }
    pending_end = end;
    pending_tick = tick;
}

void ConstantRing::Publish(u64 end, u64 tick) {
    const u64 head = stamps_head.load(std::memory_order_relaxed);
    // A stamp dropped because the queue is full only delays reuse: a later one with a larger end
    // covers it.
    if (end == last_published || head - stamps_tail.load(std::memory_order_acquire) >= MaxStamps) {
        return;
    }
    stamps[head % MaxStamps] = {end, tick};
    stamps_head.store(head + 1, std::memory_order_release);
    last_published = end;
}

void ConstantRing::Retire() {
    Semaphore& semaphore = *scheduler.GetWorkSemaphore();
    semaphore.Refresh();
    const u64 gpu_tick = semaphore.KnownGpuTick();
    const u64 head = stamps_head.load(std::memory_order_acquire);
    u64 tail = stamps_tail.load(std::memory_order_relaxed);
    while (tail != head && gpu_tick >= stamps[tail % MaxStamps].tick) {
        retired = stamps[tail % MaxStamps].end;
        ++tail;
    }
    stamps_tail.store(tail, std::memory_order_release);
}

} // namespace Vulkan
