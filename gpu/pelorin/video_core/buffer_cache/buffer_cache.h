// The buffer cache: the guest's GPU-visible memory mirrored in sparse Vulkan arenas. The 40-bit
// guest space is cut into arena pages (4 GiB, less when the driver's buffer limit is smaller); each
// page the GPU touches is covered by an arena buffer whose offset 0 is the page's first address, so
// a guest address always maps to one (arena, offset) pair. Device memory is bound to arenas in
// sparse blocks the first time a request touches them; the binds go to the queue with the next
// submission, which waits for them. A device-address page table (one u64 per block) lets shaders
// reach guest memory by address. Contents follow the memory tracker: a page is uploaded once per
// CPU modification. Where the newest copy of each byte lies (guest memory, an arena or an image),
// and so what must be uploaded, copied from an image or read back, is the coherence owner's
// (MemoryCoherence, owned here) to say; the cache asks it and does what it says. The
// implementation is split by job: arenas and residency (buffer_cache.cpp), lookups and uploads
// (buffer_cache_upload.cpp), the owner's requests (buffer_cache_coherence.cpp) and readbacks
// (buffer_cache_readback.cpp).
//
// Threads: one thread at a time uses the cache, the one that records and submits GPU work on the
// scheduler given at construction (the arena tables, residency, the lookups and the owner's arena
// bytes have no lock). Host copies of guest memory run later on the scheduler's
// recorder thread or on the copy pool; the scheduler orders its submissions after them. The
// scheduler's submission hook runs the pending sparse binds on the submitting thread.
//
// Guest faults come in through the page manager's fault workers, and guest memory calls through
// the memory hooks (InvalidateMemory, ReadMemory and the offloaded readback they may start): they
// post the GPU side of the work to the command processor's thread and wait for it, wait for the
// GPU themselves, and write guest memory only through the memory manager's backing. A guest
// thread's write fault on a page only the tracker watches is served inside its handler by the
// owner's quick path (page bits only). State shared with them: `pending_readbacks` and
// `readback_returns` under `readback_mutex` (with `readback_cv`), `frame_written` under
// `frame_written_mutex`, the owner's image holdings under its own lock and the memory tracker's
// page bits under its region locks. Lock order: `readback_mutex`, then a region.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/interval_list.h"
#include "common/small_vector.h"
#include "common/types.h"
#include "shim/dellmast_copy.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/memory_coherence.h"
#include "video_core/renderer_vulkan/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace AmdGpu {
class Liverpool;
}

namespace Core {
class MemoryManager;
}

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
class StagingBufferPool;
struct SubmitInfo;
} // namespace Vulkan

namespace VideoCore {

class FaultManager;
class Image;
class PageManager;
class TextureCacheLink;

/// Flags of a buffer lookup.
enum class ObtainBufferFlags : u32 {
    None = 0,
    IsWritten = 1,              // the GPU writes the range
    IsTexelBuffer = 2,          // read as a texel buffer: may be filled from an image
    IgnoreStreamBuffer = 4,     // serve from the arena even when small and read-only
    InvalidateTextureCache = 8, // not consulted
};
constexpr ObtainBufferFlags operator|(ObtainBufferFlags a, ObtainBufferFlags b) {
    return static_cast<ObtainBufferFlags>(static_cast<u32>(a) | static_cast<u32>(b));
}
constexpr bool True(ObtainBufferFlags flags, ObtainBufferFlags bit) {
    return (static_cast<u32>(flags) & static_cast<u32>(bit)) != 0;
}

/// How UploadCopies moves guest bytes into staging memory.
enum class UploadPath : u8 {
    SmallCopies, // each copy handed to SmallGuestCopy (recorder thread or copy pool batch)
    PoolGroups,  // groups of about 1 MiB, one copy-pool task each
    Serial,      // on the calling thread, one copy after the other
    ParallelLoop, // one copy per index of a copy-pool loop
};

/// KQ_READBACK_TRACE's statistics: one line for each new (address, size) read back, while fewer
/// than 4000 are known, and the ten most frequent every 2000 readbacks. Any thread.
class ReadbackTrace {
public:
    static constexpr size_t MaxLines = 4000;
    static constexpr u64 ReportEvery = 2000;

    void Note(VAddr address, u64 size, bool is_write);

private:
    std::mutex mutex;
    std::map<std::pair<VAddr, u64>, u64> seen; // (address, size) -> readbacks
    u64 total = 0;
};

class BufferCache {
public:
    static constexpr u64 ADDRESS_SPACE_BITS = 40;
    static constexpr u64 MAX_ARENA_PAGE_BITS = 32;
    static constexpr u64 MIN_ARENA_PAGE_BITS = 30;
    static constexpr u64 MAX_ARENA_PAGES = u64{1} << (ADDRESS_SPACE_BITS - MIN_ARENA_PAGE_BITS);
    static constexpr u64 MIN_BLOCK_SIZE = 16384;
    static constexpr u64 STREAM_THRESHOLD = 16384;
    static constexpr u64 ReadbackWindowSize = 524288;
    static constexpr u64 AsyncReadbackMaxRange = 65536;
    static constexpr u64 AsyncReadbackMaxFrameBytes = 8388608;
    /// Uploads from this size on go to the copy pool in groups of this many bytes.
    static constexpr u64 UploadGroupBytes = u64{1} << 20;

    /// One remembered answer that no image lies at an address.
    struct ImageMiss {
        VAddr address;
        u32 size;
        u64 generation;
    };

    /// The sparse binds of one arena that are not submitted yet.
    struct ArenaBinds {
        const Buffer* arena;
        SmallVector<vk::SparseMemoryBind, 32> binds;
    };

    /// Resident blocks [start, end) backed by `memory` from block `offset` of it on.
    struct Backing {
        u64 start = 0;
        u64 end = 0;
        vk::DeviceMemory memory{};
        u64 offset = 0;

        u64 Start() const {
            return start;
        }
        u64 End() const {
            return end;
        }
        Backing SubRange(u64 sub_start, u64 sub_end) const {
            return {sub_start, sub_end, memory, offset + (sub_start - start)};
        }
        bool CanMergeWith(const Backing& next) const {
            return next.start == end && next.memory == memory && next.offset == offset + (end - start);
        }
        void ExtendTo(u64 new_end) {
            end = new_end;
        }
    };

    /// One guest copy of an upload group.
    struct HostCopy {
        VAddr source;
        u8* destination;
        u64 size;
    };

    using CopyList = SmallVector<vk::BufferCopy, 4>;

    /// Builds everything in order (stream and GDS buffers, arena geometry from the device, the
    /// reserve, the fault manager, the page table, the breadcrumbs describer) and installs the
    /// sparse-bind submission hook on `scheduler`. `liverpool` may be null (no readbacks posted).
    /// Stops the process when the device offers no device-local memory for sparse buffers.
    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, Vulkan::Runtime& runtime,
                AmdGpu::Liverpool* liverpool, TextureCacheLink& texture_cache, PageManager& page_manager);
    /// Removes the describer and the hook, then finishes the scheduler (pending binds are submitted
    /// and the GPU done with the arenas) before anything is released.
    ~BufferCache();

    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    // Accessors.
    Buffer& GetGdsBuffer() {
        return gds_buffer;
    }
    Buffer* GetNullIndexBuffer() {
        return null_index_buffer.get();
    }
    Buffer& GetBdaPageTableBuffer() {
        return *bda_pagetable_buffer;
    }
    Buffer& GetFaultBuffer();
    StreamBuffer& GetStreamBuffer() {
        return stream_buffer;
    }
    FaultManager& GetFaultManager() {
        return *fault_manager;
    }
    MemoryTracker& GetMemoryTracker();
    MemoryCoherence& GetCoherence() {
        return *coherence;
    }
    u32 GetSparsePageShift() const {
        return block_shift;
    }
    u64 GetArenaPageSize() const {
        return arena_page_size;
    }
    u64 ArenaBackedBytes() const {
        return arena_backed;
    }
    u64 ArenaReserveBytes() const {
        return reserve_size;
    }
    u64 ArenaReserveUsedBytes() const {
        return reserve_used;
    }
    /// Sparse address space taken by all arenas made so far (replaced ones included).
    u64 ArenaAddressSpaceBytes() const {
        return arena_address_space;
    }
    /// Whether the block has memory bound (or its bind pending).
    bool IsBlockResident(u64 block) const;
    /// The small ranges the GPU wrote during the frame, for the per-frame readback.
    std::vector<std::pair<VAddr, u64>> TakeFrameWritten();

    /// At the end of every guest submission: runs the fault-buffer scan when one is pending.
    void TickFrame();

    // Arenas and residency.
    /// The arena covering the blocks, made (or two merged) when needed. Blocks more than two
    /// arena pages apart stop the process; ObtainBuffer clamps guest ranges before they get here.
    const Buffer* GetArena(u64 first_block, u64 last_block);
    /// Binds memory to the blocks (inclusive) that have none and writes their page-table entries.
    /// Past KQ_ARENA_LIMIT_MB, other heaps and the reserve serve; nothing left stops the process.
    void EnsureResident(const Buffer* arena, u64 first_block, u64 last_block);
    ArenaBinds& BindsForArena(const Buffer* arena);
    void NoteArena(const Buffer& arena, bool migrated);
    /// The submission hook: submits the collected binds in one vkQueueBindSparse that signals
    /// `memory_semaphore`, and makes `info` wait for it. A failed bind stops the process.
    void SubmitPendingArenaBinds(Vulkan::SubmitInfo& info);
    /// Where a GPU address lies among the arenas, for device-loss reports. Any thread; reads the
    /// tables without a lock (diagnostic).
    std::string DescribeGpuAddress(u64 gpu_address) const;

    // Lookup and uploads.
    /// The buffer and offset at which `device_addr` lives, with current contents for `size` bytes.
    std::pair<const Buffer*, u64> ObtainBuffer(VAddr device_addr, u32 size, ObtainBufferFlags flags);
    /// A buffer and offset holding the range's current contents for an image upload.
    std::pair<const Buffer*, u64> ObtainBufferForImage(VAddr device_addr, u32 size);
    /// Uploads the CPU-modified pages of the range into the arena; true when the range was filled
    /// from surface metadata or an image instead.
    bool SynchronizeMemory(const Buffer* arena, VAddr device_addr, u32 size, bool is_written, bool is_texel_buffer);
    /// Copies the listed guest runs (destination = guest address) into staging memory and rewrites
    /// `copies` for the GPU copy into `arena`; the staging buffer, or null without copies.
    const Buffer* UploadCopies(const Buffer* arena, CopyList& copies, u64 total_size_bytes);
    bool SynchronizeMemoryFromImage(const Buffer* arena, VAddr device_addr, u32 size);
    /// Shaders read guest memory by address: scan the fault buffer at the next TickFrame and bring
    /// every resident range up to date.
    void SynchronizeDmaBuffers();

    // GPU-modified ranges and write faults.
    /// The GPU writes the range (a copy done on the GPU in the guest's place, its destination
    /// obtained from an arena first): images over it may be stale, its pages become GPU-modified
    /// and its bytes are arena bytes. Recording thread only.
    void MarkRegionAsGpuModified(VAddr addr, u64 size);
    /// The range's GPU data reached guest memory by another way (an image written back): its pages
    /// stop being GPU-modified (with `is_write`, become CPU-modified), its bytes are no arena bytes
    /// and no image holds them any more. Recording thread only.
    void UnmarkRegionAsGpuModified(VAddr addr, u64 size, bool is_write);
    /// Whether a page touching the range is GPU-modified; false for size 0 or pages of regions the
    /// tracker never made. Any thread, no lock.
    bool IsRegionGpuModified(VAddr addr, u64 size);
    /// The same for CPU-modified pages.
    bool IsRegionCpuModified(VAddr addr, u64 size);
    /// The guest CPU writes (or wrote) the range: it becomes CPU-modified, after the GPU's bytes of
    /// it were read back when the owner says so (ReadMemory with `is_write`; readback modes 1 and
    /// 2). Any thread; `assume_locks` as for ReadMemory.
    void InvalidateMemory(VAddr device_addr, u64 size, bool assume_locks);
    /// After a guest write fault at `device_addr`: the clean pages of its KQ_FAULT_WINDOW window
    /// become CPU-modified and writable, so a guest filling a large block faults once per window.
    /// Any thread (the faulting guest thread); takes the region's lock.
    void ExtendWriteFault(VAddr device_addr);

    // Images the GPU writes.
    /// The image is bound for the GPU to write [address, address + size) (a colour target or a
    /// storage image that can be tiled back): its bytes there are newest in the image until a
    /// buffer access or a readback needs them, which copies them into the arena first. Recording
    /// thread.
    void NoteImageWrite(ImageKey image, VAddr address, u64 size);
    /// The image is gone or written back: it holds nothing any more. Any thread.
    void ForgetImage(ImageKey image);
    /// Copies the images that hold bytes of the range into the arena (the owner's SyncImages).
    /// Recording thread.
    void SyncImages(VAddr address, u64 size);

    // Readbacks.
    using DownloadCopies = SmallVector<vk::BufferCopy, 1>;

    /// One offloaded readback of a 512 KiB window: recorded on the command processor's thread,
    /// waited for and written to guest memory by the guest thread that asked.
    struct Readback {
        VAddr window = 0;
        DownloadCopies copies;
        Vulkan::StagingBufferRef staging;
        VAddr arena_base = 0;
        u64 write_seq = 0; // the window's GPU write count when the copy was recorded
        u64 tick = 0;      // the scheduler tick that completes the copy
        bool busy = false; // a readback of an overlapping window was in flight
    };

    /// Makes guest memory of the range current with the GPU's data (the 512 KiB window around it,
    /// clipped to its arena); with `is_write` the range then becomes CPU-modified. With readback
    /// offload and neither `async` nor `assume_locks`, the calling thread first tries an
    /// offloaded readback. Otherwise the download runs on the command processor's thread while
    /// the caller waits, or directly when `assume_locks` says the caller is a GPU-side thread
    /// (or there is no command processor thread to post to). Any thread, including inside a
    /// guest thread's fault handler; it blocks until the GPU finished the copy unless `async`.
    void ReadMemory(VAddr device_addr, u64 size, bool is_write, bool async, bool assume_locks);
    /// Fills `copies` (arena offset to staging offset, each rounded up to 64 bytes of staging) with
    /// the arena bytes on GPU-modified pages of the range (the owner's CollectReadback), which stop
    /// being arena bytes; returns the staging bytes. Images are synced first by the caller. `had_gpu_pages` tells whether any
    /// page was GPU-modified. Recording thread; takes each region's lock in turn.
    u64 CollectDownloads(const Buffer* arena, VAddr device_addr, u64 size, DownloadCopies& copies,
                         bool* had_gpu_pages = nullptr);
    /// Copies the GPU-modified bytes of the range into guest memory (behind any protection), then
    /// the pages stop being GPU-modified (with `is_write`, the range becomes CPU-modified). With
    /// `async` the guest write waits for the GPU in a deferred operation; otherwise the scheduler
    /// finishes first. With readback offload it first waits for offloaded readbacks of
    /// overlapping windows. Recording thread.
    void DownloadMemory(const Buffer* arena, VAddr device_addr, u64 size, bool is_write, bool async);
    /// The offloaded readback of a range inside one 512 KiB window, on the calling guest thread:
    /// at most two recorded copies, waiting for other threads' readbacks of the window in
    /// between. False when it could not serve the range (the caller takes the synchronous path).
    bool OffloadReadback(VAddr device_addr, u64 size, bool is_write);
    /// When a readback of a window overlapping `window` is pending: waits until none is and
    /// returns whether the range is then resolved. False at once when none is pending.
    bool WaitPendingReadback(VAddr window, VAddr device_addr, u64 size, bool is_write);
    /// Command processor's thread: claims the job's window and records its GPU copy into deferred
    /// staging, then submits without waiting. Sets `busy` instead when an overlapping window is
    /// pending; leaves `copies` empty when nothing was to be copied.
    void RecordReadback(Readback& job);
    /// The guest thread, once the GPU passed the job's tick: writes the copies to guest memory,
    /// ends the window's GPU-modified state unless the GPU wrote it again meanwhile (then its
    /// bytes are arena bytes again), releases the window and wakes its waiters.
    void FinishReadback(Readback& job);
    /// Under `readback_mutex` (taken here): 0 when an overlapping window is pending; otherwise
    /// collects the window's downloads into `copies` and, when there are any, makes it pending.
    /// Recording thread.
    u64 ClaimReadbackWindow(const Buffer* arena, VAddr window, DownloadCopies& copies);
    /// Hands `readback_returns` back to the owner as arena bytes. Recording thread, under
    /// `readback_mutex`.
    void MergeReadbackReturns();
    /// Whether a pending readback window overlaps the range. Any thread.
    bool IsReadbackPending(VAddr address, u64 size);
    /// At every flip (readback mode 0 only): copies the small ranges written during the frame
    /// back into guest memory once the GPU is done with them, within an 8 MiB budget, except
    /// ranges the CPU has written meanwhile. Recording thread; the write-back runs on the
    /// scheduler's priority thread.
    void AsyncReadbackFrame();
    /// Reads back the GPU bytes of the partial pages at both ends of the image's guest memory,
    /// once the GPU is done with them (deferred). Recording thread.
    void ReadEdgeImagePages(const Image& image);
    u32 ReadbacksMode() const {
        return readbacks_mode;
    }
    /// The write-fault window for a KQ_FAULT_WINDOW value (MemoryCoherence::FaultWindowBytes).
    static u64 FaultWindowBytes(const char* value);

    /// Copies the item's guest bytes into its destination and flushes them in its buffer.
    static void RunGuestCopy(const KqCopy::Item& item);
    /// Runs the copy where it stands in the command stream (recorder thread), else queues it on
    /// the scheduler, whose next submission hands it to the pool and waits for it.
    void SmallGuestCopy(const KqCopy::Item& item);

    /// The path UploadCopies takes for `total` bytes in `count` copies.
    static UploadPath ChooseUploadPath(u64 total, size_t count, bool pool_disabled);
    /// func(first, last) for each group of consecutive copies (indices [first, last)): a group
    /// ends once its bytes exceed UploadGroupBytes - 1.
    template <typename Func>
    static void ForEachUploadGroup(std::span<const vk::BufferCopy> copies, Func&& func) {
        size_t first = 0;
        u64 bytes = 0;
        for (size_t i = 0; i < copies.size(); ++i) {
            bytes += copies[i].size;
            if (bytes > UploadGroupBytes - 1) {
                func(first, i + 1);
                first = i + 1;
                bytes = 0;
            }
        }
        if (first != copies.size()) {
            func(first, copies.size());
        }
    }

private:
    void ReportBufferStats(VAddr device_addr, u32 size, bool stream, u64 upload_bytes);
    /// The download of ReadMemory for the part of the range in one arena page.
    void FlushReadback(VAddr device_addr, u64 size, bool is_write, bool async);
    /// Whether a pending window overlaps [address, address + size). Under `readback_mutex`.
    bool PendingOverlaps(VAddr address, u64 size) const;
    /// Whether a readback left the range without GPU data the CPU would miss (for a write, the
    /// parts without GPU-modified pages become CPU-modified here).
    bool IsReadbackResolved(VAddr device_addr, u64 size, bool is_write);
    /// Runs `func` on the command processor's thread and waits, or here when that is this thread
    /// or there is none.
    template <typename Func>
    void RunOnGpuThread(Func&& func);
    void NoteAddressSpace(u64 size);
    /// Copies the image into the arena over [begin, end), after the CPU-modified pages of that
    /// range were uploaded.
    void SyncImageIntoArena(ImageKey image, VAddr begin, VAddr end);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    std::array<ImageMiss, 256> image_miss_cache;
    Vulkan::Runtime& runtime;
    Vulkan::StagingBufferPool& staging_pool;
    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager* memory;
    TextureCacheLink& texture_cache;
    std::unique_ptr<MemoryCoherence> coherence;
    StreamBuffer stream_buffer;
    Buffer gds_buffer;
    std::unique_ptr<Buffer> null_index_buffer;
    std::mutex frame_written_mutex;
    std::vector<std::pair<VAddr, u64>> frame_written;
    u32 readbacks_mode = 0;
    bool readback_offload = false;
    std::mutex readback_mutex;
    std::condition_variable readback_cv;  // notified whenever a window leaves pending_readbacks
    std::vector<VAddr> pending_readbacks;  // readback_mutex
    std::atomic<u32> num_pending_readbacks{0};
    std::vector<std::pair<VAddr, u64>> readback_returns; // readback_mutex
    std::unique_ptr<FaultManager> fault_manager;
    std::unique_ptr<Buffer> bda_pagetable_buffer;
    bool fault_process_pending = false;
    std::array<const Buffer*, MAX_ARENA_PAGES> address_space{};
    u64 arena_page_bits = MAX_ARENA_PAGE_BITS;
    u64 arena_page_size = u64{1} << MAX_ARENA_PAGE_BITS;
    u64 num_arena_pages = u64{1} << (ADDRESS_SPACE_BITS - MAX_ARENA_PAGE_BITS);
    std::deque<Buffer> arenas;
    std::vector<ArenaBinds> pending_binds;
    Vulkan::Semaphore memory_semaphore;
    IntervalList<Backing> resident_ranges;
    u32 arena_memory_type_index = 0;
    u32 arena_memory_type_bits = 0;
    vk::DeviceMemory reserve_memory{};
    u64 reserve_size = 0;
    u64 reserve_used = 0;
    u64 arena_backed = 0;
    u32 block_size = 0;
    u32 block_shift = 0;
    u32 blocks_per_arena_page = 0;
    u32 blocks_per_arena_page_shift = 0;
    // Every allocation bound to arenas, freed with the cache.
    std::vector<vk::DeviceMemory> arena_allocations;
    u64 arena_address_space = 0;
    bool address_space_noted = false;
};

} // namespace VideoCore
