/*
 * Hands out staging memory in two ways. Small requests are carved out of rings of fixed-size
 * stream blocks, one ring per memory type; large or deferred ones get a whole buffer from a cache
 * that is searched for the best fit. Scheduler ticks tell when the GPU is done with memory, and
 * the frame counter advanced by TickFrame tells how long it has been idle; both must allow it
 * before anything is released. The mutex covers the large caches only, so ring requests and
 * TickFrame must not run at the same time.
 */
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "shim/common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace {

using VideoCore::MemoryType;

constexpr u64 DefaultKeepBlocks = 32;

// KQ_STAGING_KEEP_MB in blocks; unset (or not a number): the default.
u64 ReadKeepBlocks() {
    const char* value = std::getenv("KQ_STAGING_KEEP_MB");
    // Insists on a leading digit because strtoull would accept "-1" and turn it into a huge count.
    if (value == nullptr || value[0] < '0' || value[0] > '9') {
        return DefaultKeepBlocks;
    }
    const u64 mebibytes = std::strtoull(value, nullptr, 10);
    // The division drops the remainder, so a value smaller than one block keeps 0 blocks, and
    // TrimRing may then empty a ring.
    return mebibytes / (StagingBufferPool::BLOCK_SIZE >> 20);
}

// Guards the array indexing: a type outside the pooled range stops here instead of reading past
// the rings or caches.
size_t RingIndex(MemoryType type) {
    const auto index = static_cast<size_t>(type);
    ASSERT_MSG(index < StagingBufferPool::NUM_TYPES, "Staging memory of type {} requested",
               VideoCore::BufferTypeName(type));
    return index;
}

} // namespace

StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, keep_blocks{ReadKeepBlocks()} {
    Ring& uploads = rings[static_cast<size_t>(MemoryType::HostUncached)];
    for (size_t i = 0; i < PREWARM_BLOCKS; ++i) {
        Block& block = AddBlock(uploads, MemoryType::HostUncached);
        block.last_used_frame = 0;
        const std::span<u8> memory = block.buffer->MappedData();
        // Writing every byte touches the memory now rather than during the first uploads.
        std::memset(memory.data(), 0, memory.size());
    }
    // AddBlock leaves `current` on the newest block; requests should start with the first.
    uploads.current = 0;
}

StagingBufferPool::~StagingBufferPool() {
    for (auto& cache : large_caches) {
        cache.clear();
    }
    for (Ring& ring : rings) {
        ring.blocks.clear();
    }
}

StagingBufferRef StagingBufferPool::Request(u64 size, MemoryType type, u64 alignment, bool deferred,
                                            bool unsynchronized) {
    Ring& ring = rings[RingIndex(type)];
    // Deferred requests take the large path whatever their size, because only its entries can be
    // held until FreeDeferred. `unsynchronized` has no effect on the ring path.
    if (size <= BLOCK_SIZE && !deferred) {
        return RequestFromRing(ring, size, alignment, type);
    }
    return RequestLarge(size, type, deferred, unsynchronized);
}

// A ring always reserves what it hands out, also for requests that may overlap the GPU's use:
// handing out a block's start without reserving it gave two live requests the same bytes.
StagingBufferRef StagingBufferPool::RequestFromRing(Ring& ring, u64 size, u64 alignment, MemoryType type) {
    const size_t count = ring.blocks.size();
    Block* serving = nullptr;
    u64 offset = 0;
    for (size_t i = 0; i < count; ++i) {
        // Starts at the block that served last and goes round once: with 4 blocks and current 2
        // the order is 2, 3, 0, 1. An empty ring skips the loop, so the remainder is never taken
        // by 0.
        const size_t index = (ring.current + i) % count;
        // A failed try may leave the block wrapped to its start; it goes on from there next time.
        if (const auto reserved = ring.blocks[index].buffer->Reserve(size, alignment, false)) {
            ring.current = index;
            serving = &ring.blocks[index];
            offset = *reserved;
            break;
        }
    }
    if (serving == nullptr) {
        serving = &AddBlock(ring, type);
        const auto reserved = serving->buffer->Reserve(size, alignment, false);
        ASSERT_MSG(reserved.has_value(), "A new staging block refused {:#x} bytes", size);
        offset = *reserved;
    }
    // Marks the block as used in this frame, which restarts the idle count that TrimRing checks.
    serving->last_used_frame = frame.load(std::memory_order_relaxed);
    const std::span<u8> memory = serving->buffer->MappedData();
    return {
        .buffer = serving->buffer.get(),
        .offset = offset,
        .size = size,
        .mapped = memory.empty() ? nullptr : memory.data() + offset,
        .type = type,
    };
}

StagingBufferRef StagingBufferPool::RequestLarge(u64 size, MemoryType type, bool deferred, bool unsynchronized) {
    // The step grows with the size, so that similar requests share buffers. For 100 MiB, bit_floor
    // gives 64 MiB and a step of 16 MiB (if LARGE_STEP is no larger); the new buffer is 112 MiB,
    // and cached ones up to 125 MiB are accepted.
    const u64 step = std::max(LARGE_STEP, std::bit_floor(size) / 4);
    // A buffer of no bytes cannot be made: a request of 0 gets one step.
    const u64 rounded = std::max(step, (size + step - 1) / step * step);
    const u64 largest = std::max(rounded, size + size / 4);

    std::scoped_lock lock{large_mutex};
    auto& cache = large_caches[RingIndex(type)];
    LargeBuffer* chosen = nullptr;
    for (LargeBuffer& entry : cache) {
        const u64 entry_size = entry.buffer->SizeBytes();
        if (entry.held || entry_size < size || entry_size > largest) {
            continue;
        }
        // An unsynchronized caller accepts memory the GPU may still be using; others get an entry
        // only once its last tick has completed.
        if (!unsynchronized && !scheduler.IsFree(entry.tick)) {
            continue;
        }
        // Keeps the smallest fitting buffer, leaving larger ones for larger requests.
        if (chosen == nullptr || entry_size < chosen->buffer->SizeBytes()) {
            chosen = &entry;
        }
    }
    if (chosen == nullptr) {
        // The buffer sits behind a unique_ptr, so the pointer handed out stays valid when entries
        // of the cache move.
        cache.push_back({
            .buffer = std::make_unique<VideoCore::Buffer>(instance, 0, rounded, type, "StagingBufferPool:Dedicated"),
        });
        chosen = &cache.back();
    }
    // Stamped with the current tick, so synchronized requests pass over this buffer until the work
    // being recorded now is complete.
    chosen->tick = scheduler.CurrentTick();
    chosen->last_used_frame = frame.load(std::memory_order_relaxed);
    chosen->held = deferred;
    const std::span<u8> memory = chosen->buffer->MappedData();
    return {
        .buffer = chosen->buffer.get(),
        .offset = 0,
        .size = size,
        .mapped = memory.empty() ? nullptr : memory.data(),
        .type = type,
    };
}

// Ends the hold of a deferred request, found by its buffer pointer within the cache of its type.
// The tick is renewed because work recorded since the request may use the buffer, so it becomes
// reusable only after the present tick.
void StagingBufferPool::FreeDeferred(const StagingBufferRef& ref) {
    std::scoped_lock lock{large_mutex};
    LargeBuffer* found = nullptr;
    // A type out of range skips the search and ends in the assertion below.
    if (static_cast<size_t>(ref.type) < NUM_TYPES) {
        for (LargeBuffer& entry : large_caches[static_cast<size_t>(ref.type)]) {
            if (entry.buffer.get() == ref.buffer) {
                found = &entry;
                break;
            }
        }
    }
    ASSERT_MSG(found != nullptr && found->held, "FreeDeferred on an allocation that is not held");
    found->held = false;
    found->tick = scheduler.CurrentTick();
    found->last_used_frame = frame.load(std::memory_order_relaxed);
}

void StagingBufferPool::TickFrame() {
    // fetch_add returns the old count, so 1 is added to get the frame that starts now.
    const u64 now = frame.fetch_add(1, std::memory_order_relaxed) + 1;
    for (Ring& ring : rings) {
        TrimRing(ring, now);
    }
    std::scoped_lock lock{large_mutex};
    for (auto& cache : large_caches) {
        // A held buffer stays however old it is, since its caller still has the pointer.
        std::erase_if(cache, [this, now](const LargeBuffer& entry) {
            return !entry.held && now - entry.last_used_frame >= LARGE_IDLE_FRAMES && scheduler.IsFree(entry.tick);
        });
    }
}

size_t StagingBufferPool::RingBlockCount(MemoryType type) const {
    return rings[RingIndex(type)].blocks.size();
}

size_t StagingBufferPool::LargeBufferCount(MemoryType type) {
    std::scoped_lock lock{large_mutex};
    return large_caches[RingIndex(type)].size();
}

StagingBufferPool::Block& StagingBufferPool::AddBlock(Ring& ring, MemoryType type) {
    ring.blocks.push_back({
        .buffer = std::make_unique<VideoCore::StreamBuffer>(instance, scheduler, type, BLOCK_SIZE),
        .last_used_frame = frame.load(std::memory_order_relaxed),
    });
    // The new block becomes current, so the next request tries it first.
    ring.current = ring.blocks.size() - 1;
    return ring.blocks.back();
}

void StagingBufferPool::TrimRing(Ring& ring, u64 now) {
    // Runs from the back, so an erase moves only blocks already visited. The size is read anew
    // each time, which stops trimming at keep_blocks.
    for (size_t i = ring.blocks.size(); i-- > 0;) {
        const Block& block = ring.blocks[i];
        if (ring.blocks.size() <= keep_blocks || now - block.last_used_frame < RING_IDLE_FRAMES ||
            !scheduler.IsFree(block.buffer->LastTick())) {
            continue;
        }
        ring.blocks.erase(ring.blocks.begin() + static_cast<std::ptrdiff_t>(i));
        // Keeps `current` on the same block: with current 3, erasing block 1 moves that block to
        // index 2. If the current block itself goes, the search restarts at 0.
        if (i < ring.current) {
            --ring.current;
        } else if (i == ring.current) {
            ring.current = 0;
        }
    }
    if (ring.current >= ring.blocks.size()) {
        ring.current = 0;
    }
}

} // namespace Vulkan
