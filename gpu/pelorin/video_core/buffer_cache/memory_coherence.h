// Where the newest copy of the guest memory the GPU uses lies, and what must move before each
// access: the one owner of that answer, for buffers and images alike.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/small_vector.h"
#include "common/types.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/range_set.h"

namespace VideoCore {

class PageManager;

/// An image as the coherence owner knows it: its slot and its unique id (a slot that another
/// image reuses has another uid).
struct ImageKey {
    u32 slot = 0;
    u64 uid = 0;
    bool operator==(const ImageKey&) const = default;
};

/// Every byte of guest memory the GPU uses has its newest copy in one of three places:
/// - guest memory: CPU-modified pages of the memory tracker, which the arenas must take up before
///   the GPU uses them;
/// - the buffer cache's arenas: bytes in `gpu_modified_ranges`, on GPU-modified pages, which guest
///   memory must take up before the CPU uses them;
/// - an image: the bytes of an image bound for the GPU to write (a colour target or a storage
///   image), also on GPU-modified pages, until something other than the image needs them, when
///   they are copied into the arena and become arena bytes.
/// A page that holds GPU bytes is never CPU-modified when it is uploaded: the CPU writes such a
/// page only after its GPU bytes were read back (readback modes 1 and 2), and in readback mode 0 a
/// guest write to part of such a page replaces the GPU's bytes of the whole page (that mode's
/// trade). Memory mapped more than once is watched through every mapping by the page manager.
///
/// The caches ask and do what they are told:
/// - before the GPU uses a range through an arena: ForEachUpload names the runs to upload, then
///   SyncImages the images to copy into the arena over them;
/// - after recording GPU work that writes: NoteBufferWrite, NoteImageWrite;
/// - before guest memory must hold the GPU's bytes (a readback, a guest write): SyncImages names
///   the images to copy into the arena, then CollectReadback the arena bytes to copy back;
/// - a guest write: TryQuickWriteFault inside the fault handler, InvalidateForCpuWrite elsewhere.
///
/// Threads: the GPU-side operations (ForEachUpload, SyncImages, NoteBufferWrite,
/// NoteImageWrite, MarkRegionAsGpuModified, UnmarkRegionAsGpuModified, CollectReadback,
/// AddGpuBytes) run on the thread that records GPU work, one at a time; `gpu_modified_ranges` is
/// theirs. The image holdings are guarded by `holdings_mutex` (a leaf lock: no callback runs
/// under it), the page bits by the memory tracker's region locks. InvalidateForCpuWrite,
/// ExtendWriteFault and the queries run on any thread; TryQuickWriteFault inside a guest thread's
/// fault handler.
class MemoryCoherence {
public:
    /// Readback mode and offload from the environment (`EmulatorSettingsImpl`).
    explicit MemoryCoherence(PageManager& page_manager);
    MemoryCoherence(PageManager& page_manager, u32 readbacks_mode, bool readback_offload);
    ~MemoryCoherence();

    MemoryCoherence(const MemoryCoherence&) = delete;
    MemoryCoherence& operator=(const MemoryCoherence&) = delete;

    MemoryTracker& Tracker() {
        return *tracker;
    }
    u32 ReadbacksMode() const {
        return readbacks_mode;
    }

    /// Whether a page touching the range holds GPU bytes (arena or image). Any thread, no lock.
    bool IsRegionGpuModified(VAddr address, u64 size) {
        return tracker->IsRegionGpuModified(address, size);
    }
    /// Whether a page touching the range must be uploaded (guest memory is newer), counting pages
    /// the page manager could not protect. Any thread.
    bool IsRegionCpuModified(VAddr address, u64 size) {
        return tracker->IsRegionCpuModified(address, size) || HasUnprotected(address, size);
    }

    // ---- GPU side: the recording thread ----

    /// Before the GPU accesses [address, address + size) through an arena: upload(address, size)
    /// for each run of pages whose newest copy is guest memory (the pages get their write watcher
    /// back first, so a guest write during the copy faults and is seen). With `is_written` every
    /// page of the range becomes GPU-modified (the caller then calls NoteBufferWrite once the
    /// write is recorded). Pages the page manager could not protect count as written by the
    /// guest; those that also hold GPU bytes are read back first (read_back(address, size)). Once
    /// the uploads are recorded, the caller calls SyncImages for the same range.
    template <typename Upload, typename ReadBack>
    void ForEachUpload(VAddr address, u64 size, bool is_written, Upload&& upload, ReadBack&& read_back) {
        if (size == 0) {
            return;
        }
        ReadBackUnprotected(address, size, read_back);
        tracker->ForEachUploadRange(address, size, is_written, upload);
    }

    /// sync_image(key, begin, end) for each image holding bytes of [address, address + size) newer
    /// than the arena; the holding ends and its bytes are arena bytes from then on. The caller
    /// records the copy of the image into the arena (uploading the holding's CPU-modified pages
    /// first); a sync may ask this owner again (nested holdings are synced too).
    template <typename SyncImage>
    void SyncImages(VAddr address, u64 size, SyncImage&& sync_image) {
        if (num_holdings.load(std::memory_order_acquire) == 0 || !tracker->IsRegionGpuModified(address, size)) {
            return;
        }
        SmallVector<Holding, 4> taken;
        TakeHoldings(address, size, taken);
        for (const Holding& holding : taken) {
            sync_image(holding.image, holding.begin, holding.end);
            BecomeArenaBytes(holding);
        }
    }

    /// The GPU writes [address, address + size) through an arena (its pages were made
    /// GPU-modified by ForEachUpload with `is_written`).
    void NoteBufferWrite(VAddr address, u64 size) {
        gpu_modified_ranges.Add(address, size);
    }

    /// A GPU copy done in the guest's place wrote the range: its pages become GPU-modified and
    /// its bytes arena bytes. The copy's destination was obtained through an arena before it was
    /// recorded, which synced the images over it.
    void MarkRegionAsGpuModified(VAddr address, u64 size);

    /// The image `key` is bound for the GPU to write [address, address + size): its bytes there
    /// are newest in the image from now on. Before that, upload_edges(address, size) uploads the
    /// CPU-modified pages the range covers only in part (their bytes around the image are guest
    /// memory's), and another image's holding that overlaps is copied into the arena (sync_image
    /// as for SyncImages); the pages inside are the image's whatever guest memory holds. Nothing
    /// changes when the image already holds exactly that range; a caller that noted it at the
    /// current HoldingsGeneration need not ask.
    template <typename SyncImage, typename UploadEdges>
    void NoteImageWrite(ImageKey key, VAddr address, u64 size, SyncImage&& sync_image, UploadEdges&& upload_edges) {
        if (size == 0 || HoldsExactly(key, address, size)) {
            return;
        }
        upload_edges(address, size);
        SmallVector<Holding, 4> others;
        AddHolding(key, address, size, others);
        for (const Holding& holding : others) {
            sync_image(holding.image, holding.begin, holding.end);
            BecomeArenaBytes(holding);
        }
        gpu_modified_ranges.Subtract(address, size);
        tracker->MarkRegionAsGpuOwned(address, size);
    }

    /// Whether the image holds bytes (its writes are noted). Any thread.
    bool HoldsImage(ImageKey key) const;
    /// Changes whenever a holding ends; an image noted at the current value still holds its range.
    u64 HoldingsGeneration() const {
        return holdings_generation.load(std::memory_order_acquire);
    }
    /// The image is gone (its memory unmapped, or written back by the texture cache): its holding
    /// ends without a copy. Any thread.
    void ForgetImage(ImageKey key);

    /// The range's GPU bytes reached guest memory by another way (an image written back): its
    /// pages stop being GPU-modified (with `is_write`, become CPU-modified), its bytes leave
    /// `gpu_modified_ranges` and holdings over it end.
    void UnmarkRegionAsGpuModified(VAddr address, u64 size, bool is_write);

    /// A readback of [address, address + size) (images already synced): copy(begin, end) for each
    /// arena byte range on GPU-modified pages of it, which stop being arena bytes; returns whether
    /// any page of the range was GPU-modified. The page bits are left to the caller (the readback
    /// unmarks them once guest memory holds the bytes).
    template <typename Copy>
    bool CollectReadback(VAddr address, u64 size, Copy&& copy) {
        bool found = false;
        tracker->ForEachDownloadRange<false>(address, size, [&](VAddr run, u64 length) {
            found = true;
            gpu_modified_ranges.ForEachInRange(run, length, copy);
            gpu_modified_ranges.Subtract(run, length);
        });
        return found;
    }

    /// Bytes a readback copied but could not hand over (the GPU wrote them again meanwhile) are
    /// arena bytes again.
    void AddGpuBytes(VAddr address, u64 size) {
        gpu_modified_ranges.Add(address, size);
    }

    /// func(begin, end) for the arena bytes of [address, address + size). Recording thread.
    template <typename Func>
    void ForEachGpuByteRange(VAddr address, u64 size, Func&& func) const {
        gpu_modified_ranges.ForEachInRange(address, size, func);
    }
    void DropGpuBytes(VAddr address, u64 size) {
        gpu_modified_ranges.Subtract(address, size);
    }

    // ---- CPU side ----

    /// The guest writes (or wrote) [address, address + size). True when nothing else is needed:
    /// the pages are CPU-modified now. False when some part holds GPU bytes that must be read back
    /// first (readback modes 1 and 2; the caller reads the range back with `is_write`, which then
    /// marks it). In readback mode 0 the pages become CPU-modified whatever they held and
    /// holdings over them end. Any thread.
    bool InvalidateForCpuWrite(VAddr address, u64 size);

    /// A guest write fault at `address` on a page only the memory tracker watches: the page becomes
    /// CPU-modified and the fault window opens, unless the page holds GPU bytes (then false).
    /// Inside the faulting thread's signal handler: region and page locks only, no allocation.
    bool TryQuickWriteFault(VAddr address);

    /// After a guest write fault at `address`: the clean pages of its KQ_FAULT_WINDOW window become
    /// CPU-modified and writable. Any thread; allocates nothing.
    void ExtendWriteFault(VAddr address);
    /// The write-fault window for a KQ_FAULT_WINDOW value (decimal KiB, null when unset): 256 KiB
    /// unset, else the value rounded up to a power of two between 4 KiB and 1 MiB.
    static u64 FaultWindowBytes(const char* value);

    /// After a readback wrote guest memory: the window's pages stop being GPU-modified unless the
    /// GPU wrote it again since `write_seq` was taken; returns whether they did.
    bool TryFinishReadback(VAddr window, u64 size, u64 write_seq) {
        return tracker->TryUnmarkRegionAsGpuModified(window, size, write_seq);
    }

    /// func(address, size) for each region part of the range without a CPU-modified page (pages
    /// the page manager could not protect count as CPU-modified), under that region's lock: a
    /// guest write to the part lands after what func writes.
    template <typename Func>
    void ForEachPartNotCpuModified(VAddr address, u64 size, Func&& func) {
        tracker->ForEachPartNotCpuModified(address, size, [&](VAddr part, u64 length) {
            if (!HasUnprotected(part, length)) {
                func(part, length);
            }
        });
    }

private:
    struct Holding {
        VAddr begin;
        VAddr end;
        ImageKey image;
    };

    /// A synced holding's bytes are the arena's now. The move counts as a GPU write of the range,
    /// so a readback recorded before it does not end the range's GPU-modified state.
    void BecomeArenaBytes(const Holding& holding) {
        gpu_modified_ranges.Add(holding.begin, holding.end - holding.begin);
        tracker->MarkRegionAsGpuModified(holding.begin, holding.end - holding.begin);
    }

    /// Moves every holding overlapping the range into `taken`.
    void TakeHoldings(VAddr address, u64 size, SmallVector<Holding, 4>& taken);
    bool HoldsExactly(ImageKey key, VAddr address, u64 size) const;
    /// Makes `key` hold exactly [address, address + size); false when it already did. Holdings of
    /// other images overlapping the range move into `others`.
    bool AddHolding(ImageKey key, VAddr address, u64 size, SmallVector<Holding, 4>& others);
    /// Ends the holdings overlapping [address, address + size) without a copy.
    void DropHoldings(VAddr address, u64 size);

    /// Whether a page of the range could not be protected (guest writes to it go unseen).
    bool HasUnprotected(VAddr address, u64 size) const;
    template <typename ReadBack>
    void ReadBackUnprotected(VAddr address, u64 size, ReadBack&& read_back) {
        if (!page_manager.HasUnprotectedPages()) {
            return;
        }
        for (const auto& [start, end] : UnprotectedRanges(address, size)) {
            if (tracker->IsRegionGpuModified(start, end - start)) {
                read_back(start, end - start);
            }
            tracker->MarkRegionAsCpuModified(start, end - start);
        }
    }
    std::vector<std::pair<VAddr, VAddr>> UnprotectedRanges(VAddr address, u64 size) const;

    PageManager& page_manager;
    const u32 readbacks_mode;
    const u64 fault_window;
    std::unique_ptr<MemoryTracker> tracker;
    RangeSet gpu_modified_ranges;
    mutable std::mutex holdings_mutex;
    std::vector<Holding> holdings; // holdings_mutex; disjoint, in no order
    std::atomic<u32> num_holdings{0};
    std::atomic<u64> holdings_generation{1};
};

} // namespace VideoCore
