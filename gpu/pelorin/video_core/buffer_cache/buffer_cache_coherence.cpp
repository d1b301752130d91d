// What the coherence owner (MemoryCoherence) asks of the buffer cache, and the cache's entries
// for GPU-modified ranges, guest writes and image writes, which ask the owner first.
#include "video_core/buffer_cache/buffer_cache.h"

#include "video_core/buffer_cache/memory_coherence.h"
#include "video_core/buffer_cache/texture_cache_link.h"

namespace VideoCore {

MemoryTracker& BufferCache::GetMemoryTracker() {
    return coherence->Tracker();
}

// Both caches hear of the write: the texture cache because images may overlap the range, the owner
// because later reads and writes ask it.
void BufferCache::MarkRegionAsGpuModified(VAddr addr, u64 size) {
    texture_cache.MarkAsMaybeGpuDirty(addr, size);
    coherence->MarkRegionAsGpuModified(addr, size);
}

void BufferCache::UnmarkRegionAsGpuModified(VAddr addr, u64 size, bool is_write) {
    coherence->UnmarkRegionAsGpuModified(addr, size, is_write);
}

bool BufferCache::IsRegionGpuModified(VAddr addr, u64 size) {
    return coherence->IsRegionGpuModified(addr, size);
}

bool BufferCache::IsRegionCpuModified(VAddr addr, u64 size) {
    return coherence->IsRegionCpuModified(addr, size);
}

// When the owner cannot settle the write itself, the synchronous ReadMemory path brings the GPU's
// bytes back first and then marks the range CPU-modified.
void BufferCache::InvalidateMemory(VAddr device_addr, u64 size, bool assume_locks) {
    if (!coherence->InvalidateForCpuWrite(device_addr, size)) {
        ReadMemory(device_addr, size, true, false, assume_locks);
    }
}

u64 BufferCache::FaultWindowBytes(const char* value) {
    return MemoryCoherence::FaultWindowBytes(value);
}

void BufferCache::ExtendWriteFault(VAddr device_addr) {
    coherence->ExtendWriteFault(device_addr);
}

void BufferCache::NoteImageWrite(ImageKey image, VAddr address, u64 size) {
    constexpr u64 PageSize = 4096;
    coherence->NoteImageWrite(
        image, address, size,
        [this](ImageKey other, VAddr begin, VAddr end) { SyncImageIntoArena(other, begin, end); },
        [this](VAddr begin, u64 bytes) {
            const VAddr end = begin + bytes;
            // Only the first and last page can hold bytes outside the image. A write of 0x2000
            // bytes at 0x1100 ends at 0x3100, so pages 0x1000 and 0x3000 are both partial; if
            // CPU-modified, they are synchronized from guest memory so the neighbouring bytes are
            // current. Using end - 1 keeps an image that ends on a page boundary from naming the
            // page after it.
            for (const VAddr page : {begin & ~(PageSize - 1), (end - 1) & ~(PageSize - 1)}) {
                const bool partial = page < begin || page + PageSize > end;
                if (partial && coherence->Tracker().IsRegionCpuModified(page, PageSize)) {
                    const u64 block = page >> block_shift;
                    const Buffer* arena = GetArena(block, block);
                    EnsureResident(arena, block, block);
                    SynchronizeMemory(arena, page, static_cast<u32>(PageSize), false, false);
                }
            }
        });
}

void BufferCache::ForgetImage(ImageKey image) {
    coherence->ForgetImage(image);
}

void BufferCache::SyncImages(VAddr address, u64 size) {
    // Comes before the owner's search, so that image writes the texture cache had deferred can be
    // found by it.
    texture_cache.NoteDeferredImageWrites();
    coherence->SyncImages(address, size,
                          [this](ImageKey image, VAddr begin, VAddr end) { SyncImageIntoArena(image, begin, end); });
}

void BufferCache::SyncImageIntoArena(ImageKey image, VAddr begin, VAddr end) {
    // The bytes around the image on its first and last pages come from guest memory; the image's
    // own bytes then go over them.
    const u64 first_block = begin >> block_shift;
    // The end is exclusive, so the last block is the one holding end - 1.
    const u64 last_block = (end - 1) >> block_shift;
    const Buffer* arena = GetArena(first_block, last_block);
    EnsureResident(arena, first_block, last_block);
    SynchronizeMemory(arena, begin, static_cast<u32>(end - begin), false, false);
    // The destination is an offset into the arena, not a guest address.
    texture_cache.TileWholeImage(image.slot, image.uid, *arena, begin - arena->CpuAddr());
}

} // namespace VideoCore
