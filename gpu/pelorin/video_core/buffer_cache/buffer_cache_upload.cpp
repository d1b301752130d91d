// The buffer cache's lookups and uploads: guest ranges made into (buffer, offset) pairs with
// current contents, through the stream buffer or an arena.
#include "video_core/buffer_cache/buffer_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/memory.h"
#include "shim/kq_stats.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/buffer_cache/memory_coherence.h"
#include "video_core/buffer_cache/texture_cache_link.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

using AmdGpu::OptimizationDisabled;

// Consulted only while the copy pool is switched off. Below 2 MiB the calling thread does the
// copies itself instead of spreading them with ParallelFor.
constexpr u64 SerialUploadLimit = u64{2} << 20;
// SynchronizeDmaBuffers walks resident ranges in pieces that fit its u32 sizes.
constexpr u64 DmaSyncChunk = u64{1} << 30;

// CMask fill value by sample count (index = log2 of the count); other counts fill with 0.
constexpr std::array<u32, 4> CMaskClearValues{0xFFFFFFFF, 0xDDDDDDDD, 0xEEEEEEEE, 0xFFFFFFFF};
constexpr u32 HTileZmaskUncompressed = 15;

// Guest ranges that ObtainBuffer had to cut, logged once per kind.
enum class ClampKind : u32 { BeyondAddressSpace, PastAddressSpace, PastTwoArenaPages, Count };
// Indexed by the ClampKind value, so the texts must stay in the order of the enumerators.
constexpr std::array<std::string_view, static_cast<size_t>(ClampKind::Count)> ClampTexts{
    "starts beyond the 40-bit address space",
    "runs past the 40-bit address space",
    "spans more than two arena pages",
};
std::array<std::atomic<bool>, static_cast<size_t>(ClampKind::Count)> g_clamp_logged{};

// The exchange sets the flag and reads its former value in one step, so when several threads clamp
// at once just one of them logs. Later clamps of the same kind stay silent, even for other
// addresses.
void LogClampOnce(ClampKind kind, VAddr address, u64 size, u64 kept) {
    if (g_clamp_logged[static_cast<size_t>(kind)].exchange(true)) {
        return;
    }
    LOG_WARNING(Render_Vulkan, "Guest buffer {:#x}+{:#x} {}: only {:#x} bytes are served", address, size,
                ClampTexts[static_cast<size_t>(kind)], kept);
}

std::atomic<bool> g_alias_logged{false};

// The variable is read at the first call and the answer is kept, so changing it later has no
// effect. Only its first character counts, and it must be '1'.
bool BufferStatsEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("KQ_BUFFER_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

struct BufferStats {
    struct Region {
        u64 stream_count = 0;
        u64 stream_bytes = 0;
        u64 arena_count = 0;
        u64 arena_bytes = 0;
        u64 upload_bytes = 0;
    };
    std::map<u64, Region> regions;
    // Maps a 64 KiB granule (address >> 16) to the frame that last used it. PrintBufferStats
    // leaves it alone when it clears the rest, so a distance can span several report windows.
    std::unordered_map<u64, u64> last_use;
    std::array<u64, 7> reuse{};
    std::chrono::steady_clock::time_point window = std::chrono::steady_clock::now();
    u64 calls = 0;
};

constexpr u64 HotWindow = 0x104;
// Marks keys that count in 1 MiB steps. A 64-bit address shifted right by 28 has at most 36 bits,
// so a coarse key never reaches this bit.
constexpr u64 FineKeyFlag = u64{1} << 40;

// Splits the hot window into 1 MiB regions and everything else into 256 MiB ones. Address
// 0x1041230000 has the window number 0x104 and becomes FineKeyFlag | 0x10412, while 0x2000000000
// simply becomes 0x200.
u64 RegionKey(VAddr address) {
    return (address >> 28) == HotWindow ? FineKeyFlag | (address >> 20) : address >> 28;
}

// Distances 1 to 4 get buckets 0 to 3, 5 to 8 get bucket 4, 9 to 16 get bucket 5, and larger ones
// get bucket 6. The distance must not be 0, since 0 - 1 wraps far past the array; ObtainBuffer
// calls this only when the frame has changed.
size_t ReuseBucket(u64 distance) {
    if (distance <= 4) {
        return distance - 1;
    }
    return distance <= 8 ? 4 : distance <= 16 ? 5 : 6;
}

void PrintBufferStats(BufferStats& stats) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - stats.window).count();
    std::printf("Buffer stats (%.1f s, per second): region, stream copies/bytes, arena bindings, re-uploaded bytes\n",
                seconds);
    std::printf("  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): %llu %llu %llu %llu %llu %llu %llu\n",
                static_cast<unsigned long long>(stats.reuse[0]), static_cast<unsigned long long>(stats.reuse[1]),
                static_cast<unsigned long long>(stats.reuse[2]), static_cast<unsigned long long>(stats.reuse[3]),
                static_cast<unsigned long long>(stats.reuse[4]), static_cast<unsigned long long>(stats.reuse[5]),
                static_cast<unsigned long long>(stats.reuse[6]));
    stats.reuse.fill(0);
    for (const auto& [key, region] : stats.regions) {
        const bool coarse = key < FineKeyFlag;
        // Fine regions are many, so those below 1 MB per second are left out: over a 5 s window
        // that means fewer than 5,000,000 bytes streamed and uploaded together. Bytes merely bound
        // from an arena do not count, and coarse regions are printed whatever their traffic.
        if (!coarse && static_cast<double>(region.stream_bytes + region.upload_bytes) < 1e6 * seconds) {
            continue;
        }
        // Undoes RegionKey to get the region's first address: FineKeyFlag | 0x10412 prints as
        // 0x1041200000.
        const u64 address = coarse ? key << 28 : (key & ~FineKeyFlag) << 20;
        std::printf("  %#012llx: %8.0f copies %8.2f MB, %8.0f arena %8.2f MB bound, %8.2f MB uploads\n",
                    static_cast<unsigned long long>(address), region.stream_count / seconds,
                    region.stream_bytes / seconds / 1e6, region.arena_count / seconds,
                    region.arena_bytes / seconds / 1e6, region.upload_bytes / seconds / 1e6);
    }
    std::fflush(stdout);
    stats.regions.clear();
    stats.window = now;
}

BufferStats& Stats() {
    static BufferStats stats;
    return stats;
}

} // namespace

// The whole size is charged to the region of the first byte, even when the range runs on into the
// next region.
void BufferCache::ReportBufferStats(VAddr device_addr, u32 size, bool stream, u64 upload_bytes) {
    BufferStats& stats = Stats();
    BufferStats::Region& region = stats.regions[RegionKey(device_addr)];
    if (stream) {
        ++region.stream_count;
        region.stream_bytes += size;
    } else {
        ++region.arena_count;
        region.arena_bytes += size;
        region.upload_bytes += upload_bytes;
    }
}

// Small reads whose guest bytes are current get a fresh copy in the stream buffer. Writes, larger
// ranges, GPU-modified ranges and callers that pass IgnoreStreamBuffer get the arena, brought up
// to date first. The returned offset counts from the start of the returned buffer, whichever it
// is.
std::pair<const Buffer*, u64> BufferCache::ObtainBuffer(VAddr device_addr, u32 size, ObtainBufferFlags flags) {
    const bool stats_on = BufferStatsEnabled();
    if (stats_on) {
        BufferStats& stats = Stats();
        // The clock is read only on each 4096th call, which keeps the cost off the others. A
        // report therefore appears at the first such call after the window is at least 5 seconds
        // old.
        if (++stats.calls % 4096 == 0 && std::chrono::steady_clock::now() - stats.window >= std::chrono::seconds{5}) {
            PrintBufferStats(stats);
        }
        if ((device_addr >> 28) == HotWindow && size != 0) {
            const u64 frame = KqStats::gpu_frames.load(std::memory_order_relaxed);
            // A granule counts at most once per frame, however often it is bound. A range of 0x20
            // bytes at 0x104000FFF0 touches two of them, 0x104000 and 0x104001.
            for (u64 granule = device_addr >> 16; granule <= (device_addr + size - 1) >> 16; ++granule) {
                const auto [it, inserted] = stats.last_use.try_emplace(granule, frame);
                if (!inserted && frame != it->second) {
                    ++stats.reuse[ReuseBucket(frame - it->second)];
                    it->second = frame;
                }
            }
        }
    }

    const bool is_written = True(flags, ObtainBufferFlags::IsWritten);
    constexpr VAddr AddressSpaceEnd = u64{1} << ADDRESS_SPACE_BITS;
    // The stream copy reads guest memory, so it must not be used where the GPU has written newer
    // bytes. That query comes last, after the cheap tests, and is skipped for an empty range.
    bool to_stream = !is_written && !True(flags, ObtainBufferFlags::IgnoreStreamBuffer) && size <= STREAM_THRESHOLD &&
                     (size == 0 || !coherence->IsRegionGpuModified(device_addr, size));
    // No arena page exists for such an address. The caller still gets a valid buffer and offset
    // through an empty stream allocation, even when it asked for a written range or for
    // IgnoreStreamBuffer.
    if (device_addr >= AddressSpaceEnd) {
        LogClampOnce(ClampKind::BeyondAddressSpace, device_addr, size, 0);
        size = 0;
        to_stream = true;
    }
    if (to_stream) {
        if (stats_on) {
            ReportBufferStats(device_addr, size, true, 0);
        }
        const u64 alignment = instance.UniformMinAlignment();
        if (!stream_buffer.MappedData().empty() && !OptimizationDisabled(AmdGpu::OptStreamReserve)) {
            // Reserve only hands out space: the copy goes to SmallGuestCopy and may run after this
            // method has returned, and RunGuestCopy does the flush. When no space is reserved, the
            // Map path below copies on this thread before returning.
            if (const std::optional<u64> offset = stream_buffer.Reserve(size, alignment, true)) {
                if (size != 0) {
                    u8* const destination = stream_buffer.MappedData().data() + *offset;
                    // RunGuestCopy turns the last field back into a Buffer*, so the stream buffer
                    // is converted to its base class before it becomes an integer; the two
                    // pointers need not have the same value.
                    SmallGuestCopy({&RunGuestCopy, this, device_addr, reinterpret_cast<u64>(destination), size,
                                    reinterpret_cast<u64>(static_cast<Buffer*>(&stream_buffer))});
                }
                return {&stream_buffer, *offset};
            }
        }
        const auto [data, offset] = stream_buffer.Map(size, alignment, true);
        ASSERT_MSG(data != nullptr, "Stream buffer refused {:#x} bytes", size);
        memory->CopySparseMemory(device_addr, data, size);
        stream_buffer.Commit();
        return {&stream_buffer, offset};
    }

    // A guest binding past the address space or over more than two arena pages would index past
    // the arena table: serve the part two arena pages hold.
    if (device_addr + size > AddressSpaceEnd) {
        // Fits in 32 bits because it is smaller than the size it replaces. A range of 0x3000 bytes
        // at 0xFFFFFFF000 keeps 0x1000.
        const u32 kept = static_cast<u32>(AddressSpaceEnd - device_addr);
        LogClampOnce(ClampKind::PastAddressSpace, device_addr, size, kept);
        size = kept;
    }
    const u64 first_page = device_addr >> arena_page_bits;
    // The last byte decides, so a range ending exactly at the end of the second page passes whole.
    // One that starts in page 5 and reaches page 7 is cut where page 7 begins.
    if (size != 0 && ((device_addr + size - 1) >> arena_page_bits) > first_page + 1) {
        const u32 kept = static_cast<u32>(((first_page + 2) << arena_page_bits) - device_addr);
        LogClampOnce(ClampKind::PastTwoArenaPages, device_addr, size, kept);
        size = kept;
    }
    const u64 first_block = device_addr >> block_shift;
    // An empty range counts as one byte here. Without the max, size 0 at the start of a block
    // would put last_block before first_block.
    const u64 last_block = (device_addr + std::max<u32>(size, 1) - 1) >> block_shift;
    const Buffer* arena = GetArena(first_block, last_block);
    // The blocks need memory behind them before SynchronizeMemory records copies into the arena.
    EnsureResident(arena, first_block, last_block);

    // The growth of this counter across SynchronizeMemory is what the statistics report as
    // uploaded for this binding.
    const u64 uploaded_before = KqStats::buffer_upload_bytes.load(std::memory_order_relaxed);
    if (is_written) {
        texture_cache.MarkAsMaybeGpuDirty(device_addr, size);
    }
    SynchronizeMemory(arena, device_addr, size, is_written, True(flags, ObtainBufferFlags::IsTexelBuffer));
    if (stats_on) {
        ReportBufferStats(device_addr, size, false,
                          KqStats::buffer_upload_bytes.load(std::memory_order_relaxed) - uploaded_before);
    }
    if (is_written) {
        coherence->NoteBufferWrite(device_addr, size);
        // Larger written ranges are not listed in frame_written; the size tested is the one left
        // after clamping.
        if (size <= AsyncReadbackMaxRange) {
            std::scoped_lock lock{frame_written_mutex};
            frame_written.emplace_back(device_addr, size);
        }
    }
    return {arena, device_addr - arena->CpuAddr()};
}

// The order matters: guest bytes first, then images that are newer, then the image or metadata
// behind a texel buffer, each laid over the one before. The result is true only when that last
// step filled the range; an ordinary upload is not reported.
bool BufferCache::SynchronizeMemory(const Buffer* arena, VAddr device_addr, u32 size, bool is_written,
                                    bool is_texel_buffer) {
    u64 total_size_bytes = 0;
    CopyList copies;
    coherence->ForEachUpload(
        device_addr, size, is_written,
        [&](VAddr address, u64 bytes) {
            // Ranges are packed back to back in staging: pieces of 0x1000 and 0x2000 bytes get
            // source offsets 0 and 0x1000, with a total of 0x3000. For now dstOffset holds the
            // guest address, which UploadCopies reads as the copy source and then turns into an
            // arena offset.
            copies.push_back({.srcOffset = total_size_bytes, .dstOffset = address, .size = bytes});
            total_size_bytes += bytes;
        },
        [this](VAddr address, u64 bytes) { ReadMemory(address, bytes, false, false, true); });
    if (const Buffer* source = UploadCopies(arena, copies, total_size_bytes)) {
        runtime.CopyBuffer(*source, *arena, std::span{copies.data(), copies.size()});
    }
    // Images newer than the arena go over what was uploaded.
    SyncImages(device_addr, size);
    if (is_texel_buffer && !is_written) {
        return SynchronizeMemoryFromImage(arena, device_addr, size);
    }
    return false;
}

// With the pool on, only the total decides. With it off, 3 MiB in one copy stays serial, as a loop
// over one element has nothing to share out, while 3 MiB in two copies runs in parallel.
UploadPath BufferCache::ChooseUploadPath(u64 total, size_t count, bool pool_disabled) {
    if (!pool_disabled) {
        return total < UploadGroupBytes ? UploadPath::SmallCopies : UploadPath::PoolGroups;
    }
    return total < SerialUploadLimit || count == 1 ? UploadPath::Serial : UploadPath::ParallelLoop;
}

// Fills one staging allocation with all the pieces and rewrites `copies` in place for the GPU copy
// the caller records. An empty list returns null and requests no staging. On the two pool paths
// the bytes may not have been written yet when this returns.
const Buffer* BufferCache::UploadCopies(const Buffer* arena, CopyList& copies, u64 total_size_bytes) {
    if (copies.empty()) {
        return nullptr;
    }
    KqStats::buffer_upload_bytes.fetch_add(total_size_bytes, std::memory_order_relaxed);
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(total_size_bytes, MemoryType::HostUncached, 0, false, false);
    Buffer* const staging_buffer = staging.buffer;
    // Works only while srcOffset is still relative to this allocation, so each path has to take
    // its pointers before the loop at the end adds staging.offset.
    const auto destination = [&](const vk::BufferCopy& copy) { return staging.mapped + copy.srcOffset; };

    switch (ChooseUploadPath(total_size_bytes, copies.size(), OptimizationDisabled(AmdGpu::OptCopyPoolUploads))) {
    case UploadPath::SmallCopies:
        for (const vk::BufferCopy& copy : copies) {
            SmallGuestCopy({&RunGuestCopy, this, copy.dstOffset, reinterpret_cast<u64>(destination(copy)), copy.size,
                            reinterpret_cast<u64>(staging_buffer)});
        }
        break;
    case UploadPath::PoolGroups:
        ForEachUploadGroup(std::span{copies.data(), copies.size()}, [&](size_t first, size_t last) {
            // The group owns its addresses because the job can outlive this call, and `copies` is
            // rewritten below while the job may still be waiting.
            auto group = std::make_shared<SmallVector<HostCopy, 8>>();
            for (size_t i = first; i < last; ++i) {
                group->push_back({copies[i].dstOffset, destination(copies[i]), copies[i].size});
            }
            KqCopy::Async([this, group, staging_buffer, offset = staging.offset, size = staging.size] {
                for (const HostCopy& copy : *group) {
                    memory->CopySparseMemory(copy.source, copy.destination, copy.size);
                }
                // Each job flushes the whole allocation after its own copies, so its bytes are
                // covered wherever they lie in it.
                staging_buffer->Flush(offset, size);
            });
        });
        break;
    case UploadPath::Serial:
        for (const vk::BufferCopy& copy : copies) {
            memory->CopySparseMemory(copy.dstOffset, destination(copy), copy.size);
        }
        staging.Flush();
        break;
    case UploadPath::ParallelLoop:
        // The body refers to locals, and the flush and the rewriting loop follow directly, so this
        // path relies on ParallelFor returning only after the last copy is done.
        KqCopy::ParallelFor(copies.size(), [&](u64 i) {
            memory->CopySparseMemory(copies[i].dstOffset, destination(copies[i]), copies[i].size);
        });
        staging.Flush();
        break;
    }

    // Must come after the switch, whose paths read dstOffset as a guest address. With
    // staging.offset 0x400 and an arena at 0x200000000, a source offset of 0x1000 becomes 0x1400
    // and guest address 0x200003000 becomes 0x3000.
    for (vk::BufferCopy& copy : copies) {
        copy.srcOffset += staging.offset;
        copy.dstOffset -= arena->CpuAddr();
    }
    return staging_buffer;
}

// The buffer travels in item.extra, so one function serves both the stream buffer and staging
// buffers. The flush offset is the distance from the start of that buffer's mapping, so the
// destination must lie inside it.
void BufferCache::RunGuestCopy(const KqCopy::Item& item) {
    auto* const cache = static_cast<BufferCache*>(item.context);
    auto* const buffer = reinterpret_cast<Buffer*>(item.extra);
    auto* const destination = reinterpret_cast<u8*>(item.destination);
    cache->memory->CopySparseMemory(item.source, destination, item.size);
    buffer->Flush(static_cast<u64>(destination - buffer->MappedData().data()), item.size);
}

// While recording is deferred, the copy is recorded as a step among the commands; otherwise the
// scheduler queues it. The item is captured by value because the caller's temporary is gone by the
// time the step runs.
void BufferCache::SmallGuestCopy(const KqCopy::Item& item) {
    if (scheduler.IsRecordingDeferred() && !OptimizationDisabled(AmdGpu::OptRecordedHostCopies)) {
        scheduler.RecordHostCopy([item] { item.run(item); });
        return;
    }
    scheduler.QueueHostCopy(item);
}

// Looks for surface metadata at the address first, then for an image that starts there. False
// means nothing was written and the bytes already in the arena stand.
bool BufferCache::SynchronizeMemoryFromImage(const Buffer* arena, VAddr device_addr, u32 size) {
    if (const std::optional<SurfaceMeta> meta = texture_cache.FindSurfaceMeta(device_addr)) {
        switch (meta->type) {
        case MetaType::CMask: {
            const u32 samples = meta->num_samples;
            // Four samples give index 2 and so 0xEEEEEEEE. Counts of 0 and 3 fail the single-bit
            // test and 16 fails the limit, so all three fill with 0 and the table is never read
            // past its end.
            const u32 value = std::has_single_bit(samples) && samples <= 8
                                  ? CMaskClearValues[std::countr_zero(samples)]
                                  : 0;
            runtime.FillBuffer(*arena, device_addr - arena->CpuAddr(), size, value);
            return true;
        }
        case MetaType::HTile:
            runtime.FillBuffer(*arena, device_addr - arena->CpuAddr(), size, HTileZmaskUncompressed);
            return true;
        default:
            LOG_WARNING(Render_Vulkan, "Unhandled metadata type {}", NameOf(meta->type));
            break;
        }
    }

    // One of 256 slots, chosen from address and size: 0x1000 with 64 bytes gives 0x40 ^ 0x2C40,
    // whose low byte is 0. Different ranges can share a slot, which costs a repeated lookup but no
    // false hit, since both address and size are compared.
    ImageMiss& miss = image_miss_cache[((static_cast<u32>(device_addr) >> 6) ^ (size * 177u)) & 255u];
    // Read before the lookup, so if the registry changes meanwhile, the stored miss carries the
    // older number and no longer matches.
    const u64 generation = texture_cache.RegistryGeneration();
    if (miss.address == device_addr && miss.size == size && miss.generation == generation &&
        !OptimizationDisabled(AmdGpu::OptImageMissCache)) {
        return false;
    }
    // Before the lookup: it reads image state and touches the image, which a texture bind helper
    // running beside this thread may be doing too.
    runtime.BeforeImageAccess();
    Image* const image = texture_cache.FindImageFromRange(device_addr, size, true);
    if (image == nullptr) {
        miss = {device_addr, size, generation};
        return false;
    }
    texture_cache.TouchImage(*image);
    if (image->info.guest_address != device_addr) {
        // Guest descriptors can start a texel buffer inside an image: its guest bytes serve.
        if (!g_alias_logged.exchange(true)) {
            LOG_ERROR(Render_Vulkan, "Texel buffer aliases image subresources {:x} : {:x}", device_addr,
                      image->info.guest_address);
        }
        return false;
    }

    const u64 arena_offset = device_addr - arena->CpuAddr();
    SmallVector<vk::BufferImageCopy, 16> copies;
    const ImageInfo& info = image->info;
    for (u32 mip = 0; mip < info.resources.levels; ++mip) {
        const MipInfo& layout = info.mips_layout[mip];
        // Stops at the first level that would run past the arena's end; levels already gathered
        // are still copied, and later ones are not tried. With no level gathered the method
        // returns false.
        if (u64{layout.offset} + layout.size + arena_offset > arena->SizeBytes()) {
            break;
        }
        // Buffer offsets count from the image's first byte, and arena_offset is handed to
        // TileImage separately. Stencil is masked out because a buffer-image copy may name only
        // one aspect. Extents never drop below 1: a 64x4 image at level 3 is 8x1.
        copies.push_back({
            .bufferOffset = layout.offset,
            .bufferRowLength = layout.pitch,
            .bufferImageHeight = layout.height,
            .imageSubresource = {.aspectMask = image->aspect_mask & ~vk::ImageAspectFlagBits::eStencil,
                                 .mipLevel = mip,
                                 .baseArrayLayer = 0,
                                 .layerCount = info.resources.layers},
            .imageOffset = {0, 0, 0},
            .imageExtent = {std::max(info.size.width >> mip, 1u), std::max(info.size.height >> mip, 1u),
                            std::max(info.size.depth >> mip, 1u)},
        });
    }
    if (copies.empty()) {
        return false;
    }
    texture_cache.TileImage(*image, std::span{copies.data(), copies.size()}, *arena, arena_offset);
    return true;
}

// A range the GPU has modified must come from the arena, as guest memory is out of date there. Any
// other range is copied straight to staging and needs no arena memory at all.
std::pair<const Buffer*, u64> BufferCache::ObtainBufferForImage(VAddr device_addr, u32 size) {
    if (coherence->IsRegionGpuModified(device_addr, size)) {
        return ObtainBuffer(device_addr, size, ObtainBufferFlags::None);
    }
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(size, MemoryType::HostUncached, instance.StorageMinAlignment(), false, false);
    if (OptimizationDisabled(AmdGpu::OptCopyPoolUploads)) {
        memory->CopySparseMemory(device_addr, staging.mapped, size);
        staging.Flush();
        return {staging.buffer, staging.offset};
    }
    const auto item = [&](u64 offset, u64 bytes) {
        return KqCopy::Item{&RunGuestCopy, this, device_addr + offset, reinterpret_cast<u64>(staging.mapped + offset),
                            bytes, reinterpret_cast<u64>(staging.buffer)};
    };
    if (size < UploadGroupBytes) {
        SmallGuestCopy(item(0, size));
    } else {
        // Each chunk is its own job and flushes just its own slice. A size of two and a half
        // groups gives three jobs, the last with half a group. The item is captured by value,
        // since the jobs may run after the return.
        for (u64 offset = 0; offset < size; offset += UploadGroupBytes) {
            KqCopy::Async([chunk = item(offset, std::min<u64>(UploadGroupBytes, size - offset))] { chunk.run(chunk); });
        }
    }
    return {staging.buffer, staging.offset};
}

// Shaders that read by address do not announce their ranges, so everything resident is brought up
// to date. Ranges with nothing to upload record no buffer copy.
void BufferCache::SynchronizeDmaBuffers() {
    fault_process_pending = true;
    for (const Backing& backing : resident_ranges) {
        for (u64 start = backing.start << block_shift; start < (backing.end << block_shift);) {
            const u64 page_end = ((start >> arena_page_bits) + 1) << arena_page_bits;
            // A piece ends at the range's end, the arena page's end or 1 GiB, whichever comes
            // first. The page bound is needed because each page looks up its own arena; the 1 GiB
            // bound keeps the cast to u32 lossless. A 2.5 GiB range inside one page goes in pieces
            // of 1, 1 and 0.5 GiB.
            const u64 end = std::min({backing.end << block_shift, page_end, start + DmaSyncChunk});
            SynchronizeMemory(address_space[start >> arena_page_bits], start, static_cast<u32>(end - start), false,
                              false);
            start = end;
        }
    }
}

} // namespace VideoCore
