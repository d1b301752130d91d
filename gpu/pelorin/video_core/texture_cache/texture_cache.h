// The texture cache: every guest surface the GPU touches (textures, storage images, colour and
// depth targets, stencil planes, display buffers) kept as one cached Image, found by its guest
// range through a page table of 256 KiB pages and by its surface description, kept current with
// guest memory (write watchers, hashed refreshes, detiling on upload), written back when the GPU
// wrote it, and evicted under a memory budget.
//
// Threads and locks:
// - `mutex`, the cache lock, serialises lookup, registration, refresh, invalidation, unmapping and
//   collection. FindImage, the slow path of UpdateImage, InvalidateMemory,
//   InvalidateMemoryFromGPU, MarkAsMaybeGpuDirty, UnmapMemory, FindImageFromRange and the
//   collector's sweeps take it; an image's own `mutex` is taken inside it (cache lock first).
// - The typed finders, AssociateStencil, TouchImage, IsUpToDate and the fast path of UpdateImage
//   take no cache lock: the recording thread calls them in order with its lookups.
// - InvalidateMemory runs on whichever thread reports a CPU write (for a write fault, the faulting
//   guest thread), so no path that holds the cache lock may write protected guest memory: guest
//   bytes are read through the backing (CopySparseMemory) and written through TryWriteBacking.
// - `samplers_mutex`, `download_images_mutex` and `deferred_writes_mutex` are leaf locks.
// - The buffer cache is called with the cache lock held (uploads, readbacks); it never calls back
//   into the texture cache from those calls.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "common/lru_cache.h"
#include "common/multi_level_page_table.h"
#include "common/slot_vector.h"
#include "common/small_vector.h"
#include "common/types.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/buffer_cache/texture_cache_link.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/tile_manager.h"

namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;
class PageManager;

class TextureCache {
    // One entry of a page's bucket: an image whose guest range touches the page.
    struct BucketEntry {
        u32 key;  // guest address >> 8
        u32 size; // guest size in bytes
        ImageId id;
    };
    struct Bucket {
        SmallVector<BucketEntry, 4> entries;
    };
    struct Traits {
        using Entry = Bucket;
        static constexpr size_t ADDRESS_SPACE_BITS = 40;
        static constexpr size_t L1_BITS = 10;
        static constexpr size_t PAGE_BITS = 18;
    };

public:
    static constexpr u32 PageBits = Traits::PAGE_BITS;
    static constexpr u32 MemoSize = 1024;
    /// Slot use (images or views) past which the collector starts, presses and grows aggressive.
    static constexpr u64 SlotsTrigger = 0xBFFF;
    static constexpr u64 SlotsPressure = 0xDFFF;
    static constexpr u64 SlotsCritical = 0xEFFF;

    enum class BindingType : u32 {
        Texture = 0,
        Storage = 1,
        RenderTarget = 2,
        DepthTarget = 3,
        VideoOut = 4,
    };

    /// A lookup request. FindImage may write the view's base level and layer.
    struct ImageDesc {
        ImageInfo info;
        ImageViewInfo view_info;
        BindingType type = BindingType::Texture;
    };

    /// The caller's memo of the last view returned for one texture binding.
    struct ViewMemo {
        ImageId image_id{};
        const Image::BackingImage* backing = nullptr;
        ImageViewId view_id{};
    };

    struct MetaDataInfo {
        MetaType type;
        ImageId owner_id;
        u64 owner_uid;
        u32 num_samples;
        s32 clear_mask;
    };

    enum class DownloadMemoryFlags : u32 {
        None = 0,
        Sync = 1,               // wait for the GPU and write at once
        Priority = 2,           // write on the scheduler's priority thread
        DiscardBufferCache = 4, // then the buffer cache forgets the GPU-modified marks
    };

    /// The clock and the device memory figures the collector reads; tests inject their own.
    struct Environment {
        std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
        bool memory_query = false; // the device reports its memory use and budget
        std::function<u64()> device_usage;
        std::function<u64()> device_budget;
    };

    /// The collector's environment variables, each read once.
    struct GcSettings {
        s64 pressure_percent = 60;      // KQ_GC_PRESSURE_PERCENT: 10 to 75
        std::optional<u64> budget_mb;   // KQ_GC_BUDGET_MB
        u64 idle_seconds = 20;          // KQ_GC_IDLE_SECONDS: 1 to 63
        u64 pressure_idle_seconds = 5;  // KQ_GC_PRESSURE_IDLE_SECONDS: at most 63
        bool write_back_tiled = false;  // KQ_GC_WRITE_BACK_TILED
        /// Parses the variables' values (null: unset).
        static GcSettings Parse(const char* pressure_percent, const char* budget_mb, const char* idle_seconds,
                                const char* pressure_idle_seconds, const char* write_back_tiled);
        /// The process's values, read on first use.
        static const GcSettings& FromEnvironment();
    };

    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, Vulkan::Runtime& runtime,
                 AmdGpu::Liverpool* liverpool, BufferCache& buffer_cache, PageManager& page_manager);
    ~TextureCache();

    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // Lookup and registration.
    /// The image for the request, made and registered when needed. Null for a request no image
    /// can answer (guest address 0, an unaligned address that is not a linear-general target),
    /// logged once per request key: the caller skips the binding or draw. Resolving overlaps may
    /// wait for the GPU (a GPU-written image written back before it goes).
    [[nodiscard]] ImageId FindImage(ImageDesc& desc, bool exact_fmt = false);
    /// A new image, not registered. Reclaims memory when its allocation fails.
    [[nodiscard]] ImageId InsertImage(const ImageInfo& info);
    void RegisterImage(ImageId image_id);
    void UnregisterImage(ImageId image_id);
    /// The image that begins at `address` (of `size` when several do); with `ensure_valid` only
    /// one written by the GPU and clean. Null when none or ambiguous. Takes the cache lock.
    [[nodiscard]] ImageId FindImageFromRange(VAddr address, u64 size, bool ensure_valid = true);
    // Overlap resolution: FindImage hands each cached image that overlaps a request without
    // matching it to ResolveOverlap. All three run under the cache lock and record their copies
    // on the draw scheduler; a GPU-written image they drop goes into its replacement or back to
    // guest memory first (a synchronous write-back waits for the GPU).
    /// What one overlapping image gives a request: the image to use (null: nothing) and the
    /// request's base level and layer in it (-1: its own).
    struct OverlapResult {
        ImageId image_id{};
        s32 view_mip = -1;
        s32 view_slice = -1;
    };
    /// Scheduler ticks an overlapping image must have been idle before it may be deleted.
    static constexpr u64 SafeToDeleteTicks = 33;
    /// Resolves `image_info` (the request, or the image chosen so far) against the cached image:
    /// reuse as a level or slice, absorption into a larger image, depth/colour conversion,
    /// expansion, or deletion of a stale idle image. `merged_image_id` is the image chosen so far
    /// (may be null). Never stops on guest data: a pair it cannot resolve yields nothing.
    OverlapResult ResolveOverlap(const ImageInfo& image_info, BindingType binding, ImageId cache_image_id,
                                 ImageId merged_image_id);
    /// For a pair at one address where either side is depth: the cached image when it serves the
    /// binding, else its contents converted into a new image that replaces it; null when neither
    /// side is depth.
    ImageId ResolveDepthOverlap(const ImageInfo& requested_info, BindingType binding, ImageId cache_image_id);
    /// Replaces the image by a new one for `info` that takes over its GPU-written contents.
    ImageId ExpandImage(const ImageInfo& info, ImageId image_id);
    /// The error report of an equal-address overlap that cannot be resolved. Pure.
    static std::string OverlapReport(const ImageInfo& old_info, u64 old_tick_accessed, const ImageInfo& new_info,
                                     ImageId merged_image_id, BindingType binding, u64 current_tick);

    /// Every registered image overlapping [address, address + size), each once, in the order of
    /// its first overlapping page and its place in that page's bucket. Cache lock held.
    void ForEachImageInRegion(VAddr address, u64 size, const auto& func) {
        CollectImages(address, size, [&](ImageId id) { func(id, slot_images[id]); });
    }

    // Typed finders: the view a binding uses, with the image refreshed first.
    ImageView& FindTexture(ImageId image_id, const ImageDesc& desc, ViewMemo* memo = nullptr, bool refresh = true);
    ImageView& FindRenderTarget(ImageId image_id, const ImageDesc& desc);
    ImageView& FindDepthTarget(ImageId image_id, const ImageDesc& desc);
    /// Finds or makes the stencil image of a depth target and ties it to the depth image.
    void AssociateStencil(ImageId depth_id, const ImageInfo& depth_info);

    // Surface metadata (CMask, FMask, HTile) by guest address.
    void RegisterMeta(VAddr address, const MetaDataInfo& info);
    void UnregisterMeta(VAddr address, u64 owner_uid);
    /// The record at `address`, when its owner image is still the registered image it names.
    std::optional<MetaDataInfo> FindMeta(VAddr address);
    /// A fill of the record at `address` clears every slice: all its fast clears are pending.
    /// False when FindMeta finds no record there.
    bool MarkMetaCleared(VAddr address);
    /// A fast clear of `slice` is pending in the record at `address`.
    bool IsMetaCleared(VAddr address, u32 slice);
    /// Marks the fast clear of `slice` pending (`is_clear`) or applied; nothing without a record.
    void TouchMeta(VAddr address, u32 slice, bool is_clear);

    /// The Vulkan sampler for the S#; a custom border colour is part of its identity.
    vk::Sampler GetSampler(const AmdGpu::Sampler& sampler, AmdGpu::BorderColorBuffer border_color_base,
                           bool is_depth, float extra_lod_bias = 0.0f);

    /// Flags that say guest memory holds what the image does not.
    static constexpr ImageFlagBits DirtyBits = ImageFlagBits::Dirty;

    /// The image is used in the current collection tick.
    void TouchImage(Image& image) {
        image.flags &= ~ImageFlagBits::MaybeGpuDirty;
        image.gpu_hash = 0;
        image.lru_touched_tick = gc_tick;
        if (image.linked && image.tick < gc_tick) {
            TouchImageLru(image);
        }
    }
    /// A memo handed out the image without a lookup: it was accessed in the current GPU tick.
    void MarkFound(ImageId image_id);
    /// Registered, clean, wholly watched and touched in this collection tick.
    bool IsUpToDate(ImageId image_id) const {
        return IsUpToDate(slot_images[image_id]);
    }
    bool IsUpToDate(const Image& image) const {
        return (image.flags & (ImageFlagBits::Registered | DirtyBits)) == ImageFlagBits::Registered &&
               image.track_addr == image.guest_begin && image.track_addr_end == image.guest_end &&
               image.lru_touched_tick == gc_tick;
    }
    /// Brings the image up to date with guest memory (fast path without a lock when it is).
    void UpdateImage(ImageId image_id);

    // Dirty state, refreshes and write-backs.
    void TrackImage(ImageId image_id);
    void UntrackImage(ImageId image_id);
    void UntrackImageHead(ImageId image_id);
    void UntrackImageTail(ImageId image_id);
    /// The CPU wrote [addr, addr + size).
    void InvalidateMemory(VAddr addr, u64 size);
    /// A GPU transfer wrote guest memory at `address`: images beginning there are stale.
    void InvalidateMemoryFromGPU(VAddr address, u64 max_size);
    /// The GPU is about to write the range through a buffer.
    void MarkAsMaybeGpuDirty(VAddr addr, u64 size);
    /// XXH3-64 of the image's guest bytes, read through the backing.
    u64 MaybeDirtyHash(const Image& image) const;
    void MarkAsMaybeDirty(ImageId image_id, Image& image);
    /// Guest memory went away: every image overlapping it is freed.
    void UnmapMemory(VAddr cpu_addr, u64 size);
    /// Uploads a dirty image (cache lock held).
    void RefreshImage(Image& image);
    /// Writes a GPU-modified image back into guest memory in its guest layout.
    void DownloadImageMemory(ImageId image_id, DownloadMemoryFlags flags);
    /// Records the copy of every level of the image into `buffer` from `offset` on, in the guest's
    /// layout; false when the slot holds no image of that uid or it cannot be tiled back.
    /// Recording thread.
    bool TileWholeImage(ImageId image_id, u64 uid, const Buffer& buffer, u64 offset);
    /// The image is bound for the GPU to write: the buffer cache's coherence owner takes it as the
    /// newest copy of its bytes, when it can be copied back (one sample, no stencil, a tiling the
    /// tile manager writes). Recording thread.
    void NoteGpuWrite(ImageId image_id, Image& image);
    /// NoteGpuWrite for the storage images FindTexture bound without refreshing (on the texture
    /// bind helper's thread, which must not call the buffer cache). Recording thread.
    void NoteDeferredGpuWrites();
    /// Writes back every image queued for it (at each submission and before fences).
    void ProcessDownloadImages();

    // Collection and removal.
    void RunGarbageCollector();
    void GarbageCollectImages();
    void GarbageCollectSamplers();
    /// Evicts clean idle images outside [addr, addr + size) until `bytes` of host memory are
    /// freed; the bytes freed. Cache lock held by the caller.
    u64 ReclaimMemoryFor(VAddr addr, u64 size, u64 bytes);
    void FreeImage(ImageId image_id);
    void DeleteImage(ImageId image_id, bool now);
    void EraseImage(ImageId image_id);
    void ReportMemory();

    // Accessors.
    Image& GetImage(ImageId id) {
        return slot_images[id];
    }
    /// Whether the slot holds an image (an id kept by a caller may name a freed one).
    bool IsLiveImage(ImageId id) const {
        return id && slot_images.is_stored(id);
    }
    ImageView& GetImageView(ImageViewId id) {
        return slot_image_views[id];
    }
    BlitHelper& GetBlitHelper() {
        return blit_helper;
    }
    TileManager& GetTileManager() {
        return tile_manager;
    }
    std::mutex& GetMutex() {
        return mutex;
    }
    u64 RegistryGeneration() const {
        return registry_generation.load(std::memory_order_acquire);
    }
    u64 GcTick() const {
        return gc_tick;
    }
    u64 TotalUsedMemory() const {
        return total_used_memory;
    }
    /// Page-table buckets visited by lookups since construction (a test counter).
    u64 PageWalks() const {
        return page_walks.load(std::memory_order_relaxed);
    }
    /// The larger of the image and view slots in use.
    u64 SlotsInUse() const;
    size_t NumSamplers() const {
        return samplers.size();
    }
    size_t NumQueuedDownloads() {
        std::scoped_lock lock{download_images_mutex};
        return download_images.size();
    }

    // Collector thresholds and state, public for the rasterizer's reports and for tests.
    struct Thresholds {
        u64 trigger;
        u64 pressure;
        u64 critical;
    };
    /// Memory thresholds for a device budget (none: the fixed ones used without the budget query).
    static Thresholds MemoryThresholds(std::optional<s64> device_budget, s64 pressure_percent);
    static Thresholds SamplerThresholds(u64 max_sampler_allocations);
    GcSettings gc_settings = GcSettings::FromEnvironment();
    Thresholds memory_thresholds{};
    Thresholds sampler_thresholds{};
    Environment environment{};

private:
    struct FindImageCacheEntry {
        VAddr address = 0;
        u64 size = 0;
        Extent3D extent{};
        vk::Format format = vk::Format::eUndefined;
        AmdGpu::ImageType type = AmdGpu::ImageType::Invalid;
        bool exact_fmt = false;
        BindingType binding = BindingType::Texture;
        u32 levels = 0;
        u32 layers = 0;
        u64 generation = ~u64{0};
        ImageId image_id{};
        int view_mip = -1;
        int view_slice = -1;
    };

    using ImageIds = SmallVector<ImageId, 16>;
    /// The page-table query: the ids of ForEachImageInRegion, in its order.
    void GatherImages(VAddr address, u64 size, ImageIds& out);
    template <typename Func>
    void CollectImages(VAddr address, u64 size, Func&& func) {
        ImageIds found;
        GatherImages(address, size, found);
        for (const ImageId id : found) {
            func(id);
        }
    }
    static u64 MemoKey(const ImageDesc& desc, bool exact_fmt);
    bool MemoUsable(const FindImageCacheEntry& entry, const ImageInfo& info) const;
    void TouchImageUnlocked(Image& image);
    /// Moves a touched image up the collection order.
    void TouchImageLru(Image& image);
    void TakeCpuHash(Image& image);
    void UntrackHeadLocked(Image& image);
    /// The image may be dirty: its guest hash is kept (when none is) and it is no longer watched.
    void MarkMaybeCpuDirtyLocked(Image& image);
    void UntrackTailLocked(Image& image);
    void UntrackRange(Image& image);
    void QueueDownload(ImageId image_id, const Image& image, bool check_address);
    void NoteGcSecond();
    u64 TickSecondsAgo(u64 seconds) const;
    struct Sweep {
        s64 limit;
        u64 budget;
        bool pressured;
        bool aggressive;
    };
    void RunSweep(Sweep sweep, u64 minute_tick);
    void EraseDeleted();
    ImageId SlotIdOf(const Image& image) {
        return ImageId{static_cast<u32>(&image - &slot_images[ImageId{0}])};
    }
    void CancelWriteBack(const Image& image);
    bool IsPressured() const;
    bool IsCritical() const;
    bool WritableBack(const Image& image) const;
    bool SafeToDelete(const Image& image) const;
    /// Frees an image overlap resolution drops. Contents only the GPU holds are copied into level
    /// `mip`, layer `slice` of `merged_id` when they fit there, else written back to guest memory.
    void DropOverlapped(ImageId image_id, ImageId merged_id = {}, s32 mip = -1, s32 slice = -1);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    AmdGpu::Liverpool* liverpool;
    BufferCache& buffer_cache;
    PageManager& page_manager;
    Common::MultiLevelPageTable<Traits> page_table;
    Common::SlotVector<Image> slot_images;
    Common::SlotVector<ImageView> slot_image_views;
    Common::SlotVector<Sampler> slot_samplers;
    BlitHelper blit_helper;
    TileManager tile_manager;
    absl::flat_hash_map<u64, Common::SlotId> samplers;
    absl::flat_hash_set<ImageId, std::hash<ImageId>> download_images;
    u64 total_used_memory = 0;
    u64 gc_evictions = 0;
    u64 gc_downloads = 0;
    u64 gc_dropped = 0;
    u64 gc_kept = 0;
    u64 gc_kept_bytes = 0;
    std::chrono::steady_clock::time_point gc_report_time{};
    u64 image_count = 0;
    u64 image_bytes = 0;
    u64 image_host_bytes = 0;
    std::chrono::steady_clock::time_point memory_report_time{};
    bool memory_report_started = false;
    std::array<u64, 64> gc_tick_at_second{};
    u64 gc_second = 0;
    bool gc_second_known = false;
    u64 gc_runs = 0;
    u64 gc_budget = 0;
    u64 total_used_samplers = 0;
    u64 gc_tick = 0;
    Common::LRUCache<Image> image_lru_cache;
    Common::LRUCache<Sampler> sampler_lru_cache;
    const bool readback_linear_images;
    std::mutex mutex;
    std::array<FindImageCacheEntry, MemoSize> find_image_cache{};
    std::atomic<u64> registry_generation{0};
    std::mutex samplers_mutex;
    std::mutex download_images_mutex;
    // Storage images bound on the bind helper's thread, whose GPU writes the recording thread
    // notes (NoteDeferredGpuWrites).
    std::mutex deferred_writes_mutex;
    std::vector<ImageId> deferred_writes;
    std::atomic<u32> num_deferred_writes{0};
    absl::flat_hash_map<VAddr, MetaDataInfo> surface_metas;
    absl::flat_hash_set<u64> rejected_keys;
    // Equal-address overlaps reported and GPU-written images dropped unwritten, by address and
    // tile mode: each is logged once.
    absl::flat_hash_set<u64> unresolved_overlaps;
    absl::flat_hash_set<u64> lost_overlaps;
    // Deleted images whose slots are given back by the recording thread once the GPU is done
    // with their tick (under `erase_mutex`, a leaf lock).
    std::mutex erase_mutex;
    std::deque<std::pair<ImageId, u64>> erase_queue;
    std::atomic<size_t> erase_pending{0};
    // Deferred write-backs still wanted, by image uid (under `writeback_mutex`, a leaf lock held
    // while one writes guest memory). A CPU write into the image or its removal cancels one.
    std::mutex writeback_mutex;
    absl::flat_hash_set<u64> pending_writebacks;
    std::atomic<u64> page_walks{0};
};

constexpr TextureCache::DownloadMemoryFlags operator|(TextureCache::DownloadMemoryFlags a,
                                                      TextureCache::DownloadMemoryFlags b) {
    return static_cast<TextureCache::DownloadMemoryFlags>(static_cast<u32>(a) | static_cast<u32>(b));
}
constexpr bool True(TextureCache::DownloadMemoryFlags flags, TextureCache::DownloadMemoryFlags bit) {
    return (static_cast<u32>(flags) & static_cast<u32>(bit)) != 0;
}

} // namespace VideoCore
