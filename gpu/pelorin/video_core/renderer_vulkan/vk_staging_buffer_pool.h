// Staging memory for every upload, download and image copy of the renderer. Per memory type a
// ring of 16 MiB stream buffers serves short-lived requests; a cache of dedicated buffers serves
// requests too large for a block and "deferred" ones, which stay held until FreeDeferred. Idle
// memory goes back after 3000 frames without use, rings only beyond KQ_STAGING_KEEP_MB.
//
// Requests never wait for the GPU: a busy block is skipped and a new one made.
//
// Threads: ring requests and TickFrame take no lock, so one thread at a time requests from the
// rings or ticks the pool. Large requests, FreeDeferred and the trimming of the large caches hold
// `large_mutex`: a deferred allocation may be freed from any thread (a readback's completion).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {

class Instance;
class Scheduler;

/// A piece of staging memory: `size` bytes at `offset` of `buffer` (a ring block or a dedicated
/// buffer), `mapped` pointing at them when the memory is mapped.
struct StagingBufferRef {
    VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0;
    u64 size = 0;
    u8* mapped = nullptr;
    VideoCore::MemoryType type = VideoCore::MemoryType::DeviceLocal;

    void Flush() const {
        buffer->Flush(offset, size);
    }
    void Invalidate() const {
        buffer->Invalidate(offset, size);
    }
};

class StagingBufferPool {
public:
    /// DeviceLocal, HostUncached and HostCached: a request's type is the index of its ring.
    static constexpr size_t NUM_TYPES = 3;
    static constexpr u64 BLOCK_SIZE = u64{16} << 20;
    static constexpr size_t PREWARM_BLOCKS = 8;
    static constexpr u64 RING_IDLE_FRAMES = 3000;
    static constexpr u64 LARGE_IDLE_FRAMES = 3000;
    static constexpr u64 LARGE_STEP = u64{64} << 10;

    /// Reads KQ_STAGING_KEEP_MB and fills the HostUncached ring with 8 zero-filled blocks.
    StagingBufferPool(const Instance& instance, Scheduler& scheduler);
    ~StagingBufferPool();

    StagingBufferPool(const StagingBufferPool&) = delete;
    StagingBufferPool& operator=(const StagingBufferPool&) = delete;

    /// `size` bytes of `type` (below Stream). A ring serves requests of at most BLOCK_SIZE that
    /// are not `deferred`, at `alignment`; a dedicated buffer serves the rest at offset 0, and a
    /// deferred one stays held until FreeDeferred. `unsynchronized` lets the pool hand out large
    /// memory the GPU may still use (the caller orders its own use).
    StagingBufferRef Request(u64 size, VideoCore::MemoryType type, u64 alignment = 0, bool deferred = false,
                             bool unsynchronized = false);

    /// Releases a deferred allocation: reusable once the GPU passes the current tick. Anything
    /// that is not a held deferred allocation stops the process. Any thread.
    void FreeDeferred(const StagingBufferRef& ref);

    /// Advances the frame counter and gives idle memory back.
    void TickFrame();

    /// Blocks in `type`'s ring and buffers in its large cache (diagnostics).
    size_t RingBlockCount(VideoCore::MemoryType type) const;
    size_t LargeBufferCount(VideoCore::MemoryType type);
    /// Blocks each ring keeps however idle.
    u64 KeepBlocks() const {
        return keep_blocks;
    }

private:
    struct Block {
        std::unique_ptr<VideoCore::StreamBuffer> buffer;
        u64 last_used_frame;
    };
    struct Ring {
        std::vector<Block> blocks;
        size_t current = 0;
    };
    struct LargeBuffer {
        std::unique_ptr<VideoCore::Buffer> buffer;
        u64 tick;
        u64 last_used_frame;
        bool held;
    };

    StagingBufferRef RequestFromRing(Ring& ring, u64 size, u64 alignment, VideoCore::MemoryType type);
    StagingBufferRef RequestLarge(u64 size, VideoCore::MemoryType type, bool deferred, bool unsynchronized);
    Block& AddBlock(Ring& ring, VideoCore::MemoryType type);
    void TrimRing(Ring& ring, u64 now);

    std::mutex large_mutex;
    const Instance& instance;
    Scheduler& scheduler;
    std::array<Ring, NUM_TYPES> rings;
    u64 keep_blocks;
    std::array<std::vector<LargeBuffer>, NUM_TYPES> large_caches;
    // Advanced by TickFrame's thread, read under `large_mutex` by the threads of large requests
    // and frees.
    std::atomic<u64> frame{0};
};

} // namespace Vulkan
