// The buffer cache's readbacks: GPU-written windows copied back into guest memory, on the
// command processor's thread or offloaded to the guest thread that asked, and the per-flip readback.
#include "video_core/buffer_cache/buffer_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/memory.h"
#include "shim/kq_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/memory_coherence.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

// Appends one copy per run the owner reports and returns the staging bytes needed. Destinations
// count from zero and are rounded up to 64: runs of 100 and 64 bytes land at 0 and 128, for a
// total of 192. Callers must add their staging offset afterwards. A zero total with had_gpu_pages
// set means the pages are marked but no bytes are left to copy, which callers handle by clearing
// the marks.
u64 BufferCache::CollectDownloads(const Buffer* arena, VAddr device_addr, u64 size, DownloadCopies& copies,
                                  bool* had_gpu_pages) {
    u64 total_size_bytes = 0;
    const bool found = coherence->CollectReadback(device_addr, size, [&](VAddr start, VAddr end) {
        const u64 bytes = end - start;
        copies.push_back(vk::BufferCopy{start - arena->CpuAddr(), total_size_bytes, bytes});
        total_size_bytes += (bytes + 63) & ~u64{63};
    });
    if (had_gpu_pages != nullptr) {
        *had_gpu_pages = found;
    }
    return total_size_bytes;
}

void BufferCache::DownloadMemory(const Buffer* arena, VAddr device_addr, u64 size, bool is_write, bool async) {
    // Bytes images hold go into the arena first, and come back with the arena's.
    SyncImages(device_addr, size);
    if (readback_offload) {
        // A guest thread may be writing an overlapping window back: its pages end GPU-modified
        // only then, and any bytes it hands back must be arena bytes again first.
        std::unique_lock lock{readback_mutex};
        readback_cv.wait(lock, [&] { return !PendingOverlaps(device_addr, size); });
        // Needs readback_mutex, which guards the returned ranges, and must precede
        // CollectDownloads or those bytes would be missed.
        MergeReadbackReturns();
    }
    DownloadCopies copies;
    bool had_gpu_pages = false;
    const u64 total = CollectDownloads(arena, device_addr, size, copies, &had_gpu_pages);
    if (!had_gpu_pages) {
        return;
    }
    if (copies.empty()) {
        // The runs' bytes are no arena bytes any more (an image's edge pages were read back): their
        // pages must not stay GPU-modified, or every later access faults again.
        coherence->Tracker().UnmarkRegionAsGpuModified(device_addr, size, false);
        if (is_write) {
            coherence->Tracker().MarkRegionAsCpuModified(device_addr, size);
        }
        return;
    }
    const Vulkan::StagingBufferRef staging = staging_pool.Request(total, MemoryType::HostCached, 16, async);
    // The copies were laid out from zero; this moves them to where the reservation starts in the
    // staging buffer.
    for (vk::BufferCopy& copy : copies) {
        copy.dstOffset += staging.offset;
    }
    runtime.CopyBuffer(*arena, *staging.buffer, std::span<const vk::BufferCopy>{copies.data(), copies.size()});
    const VAddr arena_base = arena->CpuAddr();
    // Captures by value, because an async call returns before this runs and its locals are gone by
    // then.
    auto write_data = [this, staging, copies, arena_base, device_addr, size, is_write, async, total] {
        // Host-cached memory may hold stale lines, so it is invalidated before the CPU reads what
        // the GPU copied.
        staging.buffer->Invalidate(staging.offset, total);
        const u8* data = staging.buffer->MappedData().data();
        for (const vk::BufferCopy& copy : copies) {
            // Adding the arena's base to the source offset gives back the guest address. The
            // destination offset already includes staging.offset, so it indexes from the start of
            // the whole mapped buffer.
            memory->TryWriteBacking(arena_base + copy.srcOffset, data + copy.dstOffset, copy.size);
        }
        // The GPU marks go only after the bytes are in guest memory; clearing them earlier would
        // let a reader take old data for current.
        coherence->Tracker().UnmarkRegionAsGpuModified(device_addr, size, false);
        if (is_write) {
            coherence->Tracker().MarkRegionAsCpuModified(device_addr, size);
        }
        if (async) {
            staging_pool.FreeDeferred(staging);
        }
    };
    if (async) {
        scheduler.DeferOperation(std::move(write_data));
        return;
    }
    // The copy has only been recorded so far. Finish makes the GPU complete it, so write_data can
    // read the result at once.
    scheduler.Finish();
    write_data();
}

// Counts requests per address and size, prints a range when it first appears, and lists the most
// frequent ones every ReportEvery calls. The mutex is needed because any thread that calls
// ReadMemory can get here.
void ReadbackTrace::Note(VAddr address, u64 size, bool is_write) {
    std::scoped_lock lock{mutex};
    // The key leaves out is_write, so a read and a write of the same range share one count.
    const auto [it, added] = seen.try_emplace({address, size}, 0);
    ++it->second;
    if (added && seen.size() < MaxLines) {
        std::printf("Readback: %s %#llx +%#llx\n", is_write ? "write" : "read", static_cast<unsigned long long>(address),
                    static_cast<unsigned long long>(size));
        std::fflush(stdout);
    }
    if (++total % ReportEvery != 0) {
        return;
    }
    std::vector<std::pair<u64, VAddr>> counts; // (count, address)
    counts.reserve(seen.size());
    for (const auto& [key, count] : seen) {
        counts.emplace_back(count, key.first);
    }
    const size_t shown = std::min<size_t>(counts.size(), 10);
    // Only the leading entries get sorted, by highest count and then by highest address. An
    // address requested with two sizes can be listed twice.
    std::partial_sort(counts.begin(), counts.begin() + shown, counts.end(), std::greater<>{});
    std::printf("Readback counts after %llu:", static_cast<unsigned long long>(total));
    for (size_t i = 0; i < shown; ++i) {
        std::printf(" %#llx=%llu", static_cast<unsigned long long>(counts[i].second),
                    static_cast<unsigned long long>(counts[i].first));
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Runs the function directly when there is no GPU thread or this is that thread, since a thread
// that queued work to itself and waited would never get to it. Otherwise the call waits for the
// command, so callers may capture locals by reference.
template <typename Func>
void BufferCache::RunOnGpuThread(Func&& func) {
    if (liverpool == nullptr || !liverpool->HasGpuThread() ||
        liverpool->GetGpuCommandProcessorThread() == std::this_thread::get_id()) {
        func();
        return;
    }
    liverpool->SendCommand<true>(std::forward<Func>(func));
}

// Tries the offloaded path first for synchronous calls without assume_locks. If that declines or
// fails to settle the range, the flush runs on the command processor's thread; with assume_locks
// it runs right here.
void BufferCache::ReadMemory(VAddr device_addr, u64 size, bool is_write, bool async, bool assume_locks) {
    static const bool trace_on = std::getenv("KQ_READBACK_TRACE") != nullptr;
    if (trace_on) {
        static ReadbackTrace trace;
        trace.Note(device_addr, size, is_write);
    }
    if (size == 0) {
        return;
    }
    if (!async && !assume_locks && readback_offload && OffloadReadback(device_addr, size, is_write)) {
        return;
    }
    const auto flush_request = [&] {
        // One arena page at a time: an arena covers at most two, and a long invalidated range may
        // run over more.
        constexpr VAddr AddressSpaceEnd = u64{1} << ADDRESS_SPACE_BITS;
        const VAddr end = std::min(device_addr + size, AddressSpaceEnd);
        for (VAddr at = device_addr; at < end;) {
            // Cuts at the next arena page boundary. With arena_page_bits at 20, for example, 0x200
            // bytes from 0xFFF00 become two pieces of 0x100, split at 0x100000.
            const VAddr piece_end = std::min(end, ((at >> arena_page_bits) + 1) << arena_page_bits);
            FlushReadback(at, piece_end - at, is_write, async);
            at = piece_end;
        }
    };
    if (assume_locks) {
        flush_request();
    } else {
        RunOnGpuThread(flush_request);
    }
}

// Widens the request to a readback window, so that nearby GPU data comes back in the same wait and
// neighbouring accesses need not each stall.
void BufferCache::FlushReadback(VAddr device_addr, u64 size, bool is_write, bool async) {
    const VAddr aligned = device_addr & ~(ReadbackWindowSize - 1);
    // Nothing the GPU wrote around the range: no arena needs to exist for it.
    if (!coherence->IsRegionGpuModified(aligned, std::max(device_addr + size, aligned + ReadbackWindowSize) -
                                                    aligned)) {
        // With nothing to read back, a write must still be recorded, or the caches would go on
        // using their older copy.
        if (is_write) {
            coherence->Tracker().MarkRegionAsCpuModified(device_addr, size);
        }
        return;
    }
    const Buffer* arena = GetArena(device_addr >> block_shift, (device_addr + size - 1) >> block_shift);
    const VAddr arena_end = arena->CpuAddr() + arena->SizeBytes();
    // Widening may reach outside the arena, and copies address it by offset, so both ends are
    // clamped to its bounds.
    const VAddr start = std::max(aligned, arena->CpuAddr());
    const VAddr end = std::min(arena_end, std::max(device_addr + size, start + ReadbackWindowSize));
    // The widened window is downloaded as a read, then only the bytes asked for are marked
    // CPU-modified. Passing is_write on would mark the neighbours too, though the guest did not
    // write them.
    if (is_write && !async) {
        DownloadMemory(arena, start, end - start, false, false);
        coherence->Tracker().MarkRegionAsCpuModified(device_addr, size);
    } else {
        DownloadMemory(arena, start, end - start, is_write, async);
    }
}

// The caller must hold readback_mutex. Ranges are half-open: a window that ends exactly at the
// address does not overlap.
bool BufferCache::PendingOverlaps(VAddr address, u64 size) const {
    return std::any_of(pending_readbacks.begin(), pending_readbacks.end(), [&](VAddr window) {
        return window < address + size && address < window + ReadbackWindowSize;
    });
}

// For a read this is a plain query. For a write it also acts: the owner takes the range for the
// CPU if it can, and false means GPU data still has to come back first.
bool BufferCache::IsReadbackResolved(VAddr device_addr, u64 size, bool is_write) {
    if (!is_write) {
        return !coherence->IsRegionGpuModified(device_addr, size);
    }
    return coherence->InvalidateForCpuWrite(device_addr, size);
}

// Lets the asking guest thread do the waiting and the copy into guest memory, while the command
// processor's thread only records and submits. False means the caller must use the ordinary flush.
bool BufferCache::OffloadReadback(VAddr device_addr, u64 size, bool is_write) {
    // The copy is recorded on the command processor's thread while this one waits: there must be
    // one, and it must not be this one.
    if (liverpool == nullptr || !liverpool->HasGpuThread() ||
        liverpool->GetGpuCommandProcessorThread() == std::this_thread::get_id()) {
        return false;
    }
    const VAddr window = device_addr & ~(ReadbackWindowSize - 1);
    // A job covers exactly one window, so a range that crosses into the next one is left to the
    // ordinary flush.
    if (device_addr + size > window + ReadbackWindowSize) {
        return false;
    }
    // Only rounds that were not busy count as attempts; waiting for another thread's window is
    // free. The second attempt covers a window the GPU wrote again during the first.
    for (u32 attempts = 0; attempts < 2;) {
        if (WaitPendingReadback(window, device_addr, size, is_write)) {
            return true;
        }
        Readback job{.window = window};
        // The job lives on this stack and is filled in through a reference, which works only
        // because the send waits for the command to run.
        liverpool->SendCommand<true>([this, &job] { RecordReadback(job); });
        if (job.busy) {
            std::unique_lock lock{readback_mutex};
            readback_cv.wait(lock, [&] { return !PendingOverlaps(window, ReadbackWindowSize); });
        } else {
            ++attempts;
            // No copies means nothing was submitted for this job, so there is no tick to wait for
            // and no staging to release.
            if (!job.copies.empty()) {
                scheduler.GetWorkSemaphore()->Wait(job.tick);
                FinishReadback(job);
            }
        }
        if (IsReadbackResolved(device_addr, size, is_write)) {
            return true;
        }
    }
    return false;
}

// Joins a readback already under way instead of recording a second one. False means either that
// none was pending or that the finished one did not settle this range; the caller then records its
// own.
bool BufferCache::WaitPendingReadback(VAddr window, VAddr device_addr, u64 size, bool is_write) {
    {
        std::unique_lock lock{readback_mutex};
        if (!PendingOverlaps(window, ReadbackWindowSize)) {
            return false;
        }
        readback_cv.wait(lock, [&] { return !PendingOverlaps(window, ReadbackWindowSize); });
    }
    return IsReadbackResolved(device_addr, size, is_write);
}

// Runs on the command processor's thread and fills in the job for the waiting guest thread: the
// copies, staging memory, write sequence and tick. If an overlapping window is pending, it only
// sets busy, because waiting here would hold up the GPU thread.
void BufferCache::RecordReadback(Readback& job) {
    const u64 block = job.window >> block_shift;
    const Buffer* arena = GetArena(block, block);
    // Bytes images hold go into the arena first; the move counts as a GPU write, so a readback of
    // an overlapping window already on its way does not take the pages for read back.
    SyncImages(job.window, ReadbackWindowSize);
    {
        std::scoped_lock lock{readback_mutex};
        if (PendingOverlaps(job.window, ReadbackWindowSize)) {
            job.busy = true;
            return;
        }
    }
    const u64 total = ClaimReadbackWindow(arena, job.window, job.copies);
    if (total == 0) {
        return;
    }
    job.staging = staging_pool.Request(total, MemoryType::HostCached, 16, true, false);
    for (vk::BufferCopy& copy : job.copies) {
        copy.dstOffset += job.staging.offset;
    }
    job.arena_base = arena->CpuAddr();
    // Taken after SyncImages, whose moves count as GPU writes, and kept so FinishReadback can tell
    // whether the GPU wrote the window again after this copy.
    job.write_seq = coherence->Tracker().GpuWriteSeq(job.window, ReadbackWindowSize);
    runtime.CopyBuffer(*arena, *job.staging.buffer, std::span<const vk::BufferCopy>{job.copies.data(), job.copies.size()});
    // Read before the flush, so it names the submission that holds the copy. Without the flush the
    // guest thread would wait on work not yet submitted.
    job.tick = scheduler.CurrentTick();
    scheduler.Flush();
}

// Checks, collects and registers the window under one lock, so overlapping windows cannot both be
// claimed. Zero means nothing was claimed and no copies were added.
u64 BufferCache::ClaimReadbackWindow(const Buffer* arena, VAddr window, DownloadCopies& copies) {
    std::scoped_lock lock{readback_mutex};
    if (PendingOverlaps(window, ReadbackWindowSize)) {
        return 0;
    }
    // Bytes handed back by an outdated readback must count as GPU data again before collecting, or
    // this copy would leave them out.
    MergeReadbackReturns();
    bool had_gpu_pages = false;
    const u64 total = CollectDownloads(arena, window, ReadbackWindowSize, copies, &had_gpu_pages);
    if (total != 0) {
        pending_readbacks.push_back(window);
        // Mirrors the list's size so IsReadbackPending can skip the mutex when nothing is pending.
        // It is updated under the lock with each change to the list.
        num_pending_readbacks.store(static_cast<u32>(pending_readbacks.size()), std::memory_order_release);
    } else if (had_gpu_pages) {
        // Their bytes are no arena bytes any more: nothing to copy, and nothing to wait for.
        coherence->Tracker().UnmarkRegionAsGpuModified(window, ReadbackWindowSize, false);
    }
    return total;
}

// Runs on the guest thread once the job's tick has passed. The order matters: write guest memory,
// try to clear the GPU marks, then drop the window and wake waiters, who check those marks next.
void BufferCache::FinishReadback(Readback& job) {
    job.staging.Invalidate();
    for (const vk::BufferCopy& copy : job.copies) {
        // Here mapped points at the reservation itself, so the staging offset added while
        // recording is taken off again.
        memory->TryWriteBacking(job.arena_base + copy.srcOffset,
                                job.staging.mapped + (copy.dstOffset - job.staging.offset), copy.size);
    }
    const bool unmarked = coherence->TryFinishReadback(job.window, ReadbackWindowSize, job.write_seq);
    {
        std::scoped_lock lock{readback_mutex};
        if (!unmarked) {
            // The GPU wrote the window again after the copy was recorded: the bytes stay its data.
            for (const vk::BufferCopy& copy : job.copies) {
                readback_returns.emplace_back(job.arena_base + copy.srcOffset, copy.size);
            }
        }
        std::erase(pending_readbacks, job.window);
        num_pending_readbacks.store(static_cast<u32>(pending_readbacks.size()), std::memory_order_release);
    }
    readback_cv.notify_all();
    // The pool's deferred releases belong on the recording thread's clock.
    if (liverpool != nullptr && liverpool->HasGpuThread()) {
        // This send does not wait, so the staging reference is copied: the job may be gone before
        // the command runs.
        liverpool->SendCommand<false>([this, staging = job.staging] { staging_pool.FreeDeferred(staging); });
    } else {
        staging_pool.FreeDeferred(job.staging);
    }
}

// Caller holds readback_mutex. Gives the ranges back to the owner as GPU bytes, so the next
// collection copies them again.
void BufferCache::MergeReadbackReturns() {
    for (const auto& [address, size] : readback_returns) {
        coherence->AddGpuBytes(address, size);
    }
    readback_returns.clear();
}

// The count answers the common case without a lock; only a nonzero count needs the list searched
// under the mutex.
bool BufferCache::IsReadbackPending(VAddr address, u64 size) {
    if (num_pending_readbacks.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::scoped_lock lock{readback_mutex};
    return PendingOverlaps(address, size);
}

namespace {

constexpr u64 AlignUp64(u64 value) {
    return (value + 63) & ~u64{63};
}

// An unset variable arrives as null and matches nothing, so async readback stays on unless its
// value starts with 0.
bool StartsWith(const char* value, char first) {
    return value != nullptr && value[0] == first;
}

} // namespace

// Copies the ranges written during the frame to guest memory without waiting: sort and merge them,
// fit them to the frame budget, record copies per arena, and write the bytes back in a deferred
// operation. A setting starting with 2 does the GPU copy but skips the write to guest memory.
void BufferCache::AsyncReadbackFrame() {
    static const bool env_on = !StartsWith(std::getenv("KQ_ASYNC_READBACK"), '0');
    static const bool copy_only = StartsWith(std::getenv("KQ_ASYNC_READBACK"), '2');
    std::vector<std::pair<VAddr, u64>> ranges = TakeFrameWritten();
    if (readbacks_mode != 0 || !env_on || ranges.empty()) {
        return;
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<VAddr, u64>> merged;
    u64 merged_bytes = 0;
    for (const auto& [address, size] : ranges) {
        if (size == 0) {
            continue; // a written binding of nothing
        }
        // Sorted order means only the last merged range can touch the next. For example, 0x100
        // bytes at 0x1000 and 0x200 at 0x1080 become 0x280 at 0x1000. Taking the larger end keeps
        // a range nested in the last one from shortening it.
        if (!merged.empty() && address <= merged.back().first + merged.back().second) {
            auto& [start, length] = merged.back();
            length = std::max(start + length, address + size) - start;
            continue;
        }
        merged.emplace_back(address, size);
    }
    for (const auto& range : merged) {
        merged_bytes += AlignUp64(range.second);
    }
    if (merged_bytes > AsyncReadbackMaxFrameBytes) {
        // Over budget, the smallest ranges go first, so as many as possible fit. The stable sort
        // keeps equal sizes in address order.
        std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    }

    struct Entry {
        VAddr addr;
        u64 size;
        u64 staging_offset;
    };
    std::vector<Entry> entries;
    u64 total = 0;
    u64 dropped = 0;
    for (const auto& [address, size] : merged) {
        if (size + total > AsyncReadbackMaxFrameBytes) {
            ++dropped;
            continue;
        }
        entries.push_back({address, size, total});
        // Upper bounds are inclusive: 4096 bytes falls in bucket 1 and 4097 in bucket 2.
        const size_t bucket = size <= 256 ? 0 : size <= 4096 ? 1 : size <= 65536 ? 2 : 3;
        KqStats::async_ranges[bucket].fetch_add(1, std::memory_order_relaxed);
        KqStats::async_bytes.fetch_add(size, std::memory_order_relaxed);
        total += AlignUp64(size);
    }
    static std::atomic<u32> reported{0};
    // The counter limits this message to eight per run.
    if (dropped != 0 && reported.fetch_add(1, std::memory_order_relaxed) < 8) {
        std::printf("Async readback: %llu ranges over the %llu MiB frame budget skipped (%llu MiB written)\n",
                    static_cast<unsigned long long>(dropped),
                    static_cast<unsigned long long>(AsyncReadbackMaxFrameBytes >> 20),
                    static_cast<unsigned long long>(merged_bytes >> 20));
        std::fflush(stdout);
    }
    if (entries.empty()) {
        return;
    }

    const Vulkan::StagingBufferRef download = staging_pool.Request(total, MemoryType::HostCached, 64, true, false);
    std::vector<std::pair<const Buffer*, SmallVector<vk::BufferCopy, 16>>> batches;
    for (const Entry& entry : entries) {
        const Buffer* arena = GetArena(entry.addr >> block_shift, (entry.addr + entry.size - 1) >> block_shift);
        if (entry.addr < arena->CpuAddr() || entry.addr + entry.size > arena->CpuAddr() + arena->SizeBytes()) {
            continue;
        }
        // A copy command has a single source buffer, so the regions are grouped by arena and each
        // arena gets one command.
        auto batch = std::find_if(batches.begin(), batches.end(), [arena](const auto& b) { return b.first == arena; });
        if (batch == batches.end()) {
            batch = batches.insert(batches.end(), {arena, {}});
        }
        batch->second.push_back({entry.addr - arena->CpuAddr(), entry.staging_offset + download.offset, entry.size});
    }
    for (const auto& [arena, copies] : batches) {
        runtime.CopyBuffer(*arena, *download.buffer, std::span<const vk::BufferCopy>{copies.data(), copies.size()});
    }
    scheduler.DeferPriorityOperation([this, download, entries = std::move(entries)] {
        download.Invalidate();
        if (!copy_only) {
            for (const Entry& entry : entries) {
                // Under the region's lock, so a guest write that resumes meanwhile lands after
                // this one: the CPU's newer data wins.
                coherence->ForEachPartNotCpuModified(entry.addr, entry.size, [&](VAddr address, u64 size) {
                    // A part may begin inside its entry, so the staging position moves by the same
                    // distance: for an entry at 0x1000, a part at 0x1400 reads 0x400 bytes in.
                    memory->TryWriteBacking(address, download.mapped + entry.staging_offset + (address - entry.addr),
                                            size);
                });
            }
        }
        staging_pool.FreeDeferred(download);
    });
}

// Reads back the GPU's bytes that share the image's first and last pages but lie outside it. An
// image of 0x2000 bytes at 0x1100 ends at 0x3100, so the edges are 0x1000 to 0x1100 and 0x3100 to
// 0x4000. An edge that is already page-aligned is empty and is skipped.
void BufferCache::ReadEdgeImagePages(const Image& image) {
    constexpr u64 PageSize = 4096;
    const VAddr address = image.info.guest_address;
    const VAddr image_end = address + image.info.guest_size;
    const VAddr first_page = address & ~(PageSize - 1);
    const VAddr end_page = (image_end + PageSize - 1) & ~(PageSize - 1);
    // An arena, never a stream copy: the copies below read what the GPU wrote there.
    // Named members, not a structured binding: the lambdas below capture the offset.
    const auto obtained =
        ObtainBuffer(first_page, static_cast<u32>(end_page - first_page), ObtainBufferFlags::IgnoreStreamBuffer);
    const Buffer* const buffer = obtained.first;
    const auto offset = obtained.second;
    DownloadCopies copies;
    u64 total = 0;
    const auto collect = [&](VAddr start, VAddr end) {
        if (start == end) {
            return;
        }
        coherence->ForEachGpuByteRange(start, end - start, [&](VAddr begin, VAddr stop) {
            // The offset is where first_page lies in the buffer, so each run's distance from that
            // page is added to it.
            copies.push_back({offset + (begin - first_page), total, stop - begin});
            total += AlignUp64(stop - begin);
        });
    };
    collect(first_page, address);
    collect(image_end, end_page);
    // Must follow both collect calls, which read the very ranges this drops. It covers the image's
    // own bytes as well as the edges.
    coherence->DropGpuBytes(first_page, end_page - first_page);
    if (copies.empty()) {
        return;
    }
    const Vulkan::StagingBufferRef staging = staging_pool.Request(total, MemoryType::HostCached, 16, true, false);
    for (vk::BufferCopy& copy : copies) {
        copy.dstOffset += staging.offset;
    }
    // Vulkan does not allow buffer copies inside a render pass, so any open one is ended first.
    scheduler.EndRendering();
    runtime.CopyBuffer(*buffer, *staging.buffer, std::span<const vk::BufferCopy>{copies.data(), copies.size()});
    const VAddr buffer_base = buffer->CpuAddr();
    // Runs after this function has returned, hence the copied list and the base address read
    // beforehand. Staging is released only once its bytes have been written out.
    scheduler.DeferOperation([this, staging, copies, buffer_base] {
        staging.Invalidate();
        for (const vk::BufferCopy& copy : copies) {
            memory->TryWriteBacking(buffer_base + copy.srcOffset, staging.mapped + (copy.dstOffset - staging.offset),
                                    copy.size);
        }
        staging_pool.FreeDeferred(staging);
    });
}

} // namespace VideoCore
