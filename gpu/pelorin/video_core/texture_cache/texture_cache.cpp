/*
 * Keeps the host images that stand for guest surfaces, finds or makes them for bindings, and moves
 * their contents between guest memory and the GPU. FindImage resolves a descriptor to an image id;
 * the typed finders then mark GPU use, bring the image up to date through UpdateImage and return a
 * view. Page watchers report guest writes to InvalidateMemory, which sets dirty flags that
 * RefreshImage later resolves by hashing and uploading. The cache mutex guards the page table,
 * while an image's own mutex guards its tracked range. Removal goes in order: untrack, unregister,
 * then erase the slot once the GPU has passed the tick at which it was queued.
 */
#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"
#include "shim/core/memory.h"
#include "shim/dellmast_prompts.h"
#include "shim/kq_stats.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/photo_readback.h"

namespace VideoCore {

namespace {

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;
constexpr u64 GiB = 1024 * MiB;
constexpr u64 TrackPageSize = PageManager::PAGE_SIZE;
constexpr u32 ImageChunks = 22;
constexpr u32 ViewChunks = 2;
constexpr u32 SamplerChunks = 3;
// Guest bytes are hashed through the backing in pieces of this size.
constexpr u64 HashChunk = 256 * KiB;

bool Has(ImageFlagBits flags, ImageFlagBits bit) {
    return True(flags & bit);
}

// Rounds the host size up to whole KiB, so 1500 bytes count as 2048. RegisterImage adds this
// figure and UnregisterImage subtracts it, so both must compute it the same way.
u64 HostBytes(const Image& image) {
    return (image.SizeBytes() + KiB - 1) & ~(KiB - 1);
}

// The mask works for powers of two only, here and in AlignUp.
constexpr VAddr AlignDown(VAddr value, u64 alignment) {
    return value & ~(alignment - 1);
}
constexpr VAddr AlignUp(VAddr value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

/// XXH3-64 of guest bytes, read through the backing so that protected pages never fault.
u64 HashGuest(VAddr address, u64 size) {
    // The scratch buffer is one per thread, so concurrent hashes do not share it and the 256 KiB
    // are not allocated on each call.
    thread_local std::vector<u8> chunk(HashChunk);
    Core::MemoryManager* const memory = Core::MemoryManager::Instance();
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    for (u64 done = 0; done < size;) {
        // The digest does not depend on how the bytes are cut up: 600 KiB go in as 256, 256 and 88
        // KiB and hash as one run. A size of 0 gives the hash of no bytes.
        const u64 bytes = std::min(HashChunk, size - done);
        memory->CopySparseMemory(address + done, chunk.data(), bytes);
        XXH3_64bits_update(&state, chunk.data(), bytes);
        done += bytes;
    }
    return XXH3_64bits_digest(&state);
}

/// One buffer-image copy per level, as uploads and write-backs lay them out.
template <size_t N>
u64 LevelCopies(const Image& image, SmallVector<vk::BufferImageCopy, N>& copies, u32 level) {
    const ImageInfo& info = image.info;
    const MipInfo& mip = info.mips_layout[level];
    u32 width = std::max(1u, info.size.width >> level);
    u32 height = std::max(1u, info.size.height >> level);
    // Vulkan wants a non-zero row length or image height to be at least the copied extent, so the
    // extent is cut to the layout. A 1920 wide image copies 960 texels at level 1, or fewer if
    // that level's pitch is smaller. Zero means tightly packed and needs no cut.
    if (mip.pitch != 0) {
        width = std::min<u32>(width, mip.pitch);
    }
    if (mip.height != 0) {
        height = std::min<u32>(height, mip.height);
    }
    const u32 depth = info.props.is_volume ? std::max(1u, info.size.depth >> level) : 1u;
    // A buffer-image copy may name one aspect, so stencil is masked off. The offset is relative to
    // the start of the surface; a caller whose data begins elsewhere has to add its own base.
    copies.push_back({
        .bufferOffset = mip.offset,
        .bufferRowLength = mip.pitch,
        .bufferImageHeight = mip.height,
        .imageSubresource = {.aspectMask = image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil,
                             .mipLevel = level,
                             .baseArrayLayer = 0,
                             .layerCount = info.resources.layers},
        .imageOffset = {0, 0, 0},
        .imageExtent = {width, height, depth},
    });
    return mip.size;
}

// Counts the reports of a successful reclaim, so that InsertImage prints the first eight and then
// stays quiet.
std::atomic<u32> g_memory_full_lines{0};

/// Whether the tile manager can write the image back in its guest layout: one sample, no stencil
/// plane, not the alternate tiling, something in guest memory.
bool CanHoldGpuWrites(const Image& image) {
    const ImageInfo& info = image.info;
    return info.num_samples == 1 && !info.props.has_stencil && !(info.alt_tile && info.props.is_tiled) &&
           info.guest_size != 0 && info.guest_address != 0 && info.resources.levels != 0;
}

} // namespace

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_, BufferCache& buffer_cache_,
                           PageManager& page_manager_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
      buffer_cache{buffer_cache_}, page_manager{page_manager_}, slot_images{ImageChunks},
      slot_image_views{ViewChunks}, slot_samplers{SamplerChunks}, blit_helper{instance_, scheduler_},
      tile_manager{instance_, scheduler_, runtime_, buffer_cache_.GetStreamBuffer()},
      readback_linear_images{EmulatorSettingsImpl::IsReadbackLinearImagesEnabled()} {
    sampler_thresholds = SamplerThresholds(instance.GetMaxSamplerAllocationCount());
    // Without a memory report from the device the budget is passed as nullopt, and the thresholds
    // are worked out without it.
    memory_thresholds = MemoryThresholds(
        instance.CanReportMemoryUsage() ? std::optional<s64>{static_cast<s64>(instance.GetTotalMemoryBudget())}
                                        : std::nullopt,
        gc_settings.pressure_percent);
    environment.memory_query = instance.CanReportMemoryUsage();
    // These run at each query instead of storing a figure, as usage and budget change while the
    // program runs. They capture `this`, so the cache must not change its address.
    environment.device_usage = [this] { return instance.GetDeviceMemoryUsage(); };
    environment.device_budget = [this] { return instance.GetDeviceMemoryBudgetNow(); };
}

TextureCache::~TextureCache() {
    // The GPU must be done with every image before the slots go.
    scheduler.Finish();
    std::scoped_lock lock{erase_mutex};
    erase_queue.clear();
}

// Page table

void TextureCache::GatherImages(VAddr address, u64 size, ImageIds& found) {
    if (size == 0) {
        return;
    }
    const VAddr end = address + size;
    const u64 first_page = address >> PageBits;
    // The end is exclusive, so the last byte decides the page; a range that ends on a page
    // boundary does not pull in the next page.
    const u64 last_page = (end - 1) >> PageBits;
    for (u64 page = first_page; page <= last_page; ++page) {
        page_walks.fetch_add(1, std::memory_order_relaxed);
        const Bucket* const bucket = page_table.Find(page);
        if (bucket == nullptr) {
            continue;
        }
        for (const BucketEntry& entry : bucket->entries) {
            const VAddr begin = VAddr{entry.key} << 8;
            // An image sits in the bucket of each page it covers, and this reports it once, at the
            // first page shared with the query. For an image on pages 5 to 8 and a query of 6 to 9
            // that is page 6. The key is the address shifted by 8, so the further 10 give a page
            // number only as long as PageBits is 18.
            if (std::max<u64>(entry.key >> 10, first_page) != page) {
                continue;
            }
            // Pages are coarse, so the byte ranges are compared as well. Ranges that merely touch
            // do not count as overlapping.
            if (begin < end && address < begin + entry.size) {
                found.push_back(entry.id);
            }
        }
    }
}

void TextureCache::RegisterImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    ASSERT_MSG(!Has(image.flags, ImageFlagBits::Registered), "Trying to register an already registered image");
    // Bucket keys drop the low eight address bits, so an unaligned image could not be found again
    // at its true address.
    ASSERT_MSG((image.info.guest_address & 0xFF) == 0, "Trying to register an unaligned image");
    KqStats::images_registered.fetch_add(1, std::memory_order_relaxed);
    image.flags |= ImageFlagBits::Registered;
    // Tells the FindImage memo that the set of images changed; entries noted under an older
    // generation must pass the slower checks in MemoUsable.
    registry_generation.fetch_add(1, std::memory_order_acq_rel);
    image.memory_usage_counter = &total_used_memory;
    const u64 host = HostBytes(image);
    total_used_memory += host;
    image_host_bytes += host;
    ++image_count;
    image_bytes += image.info.guest_size;
    image_lru_cache.Append(image, gc_tick);
    image.lru_touched_tick = gc_tick;

    const VAddr address = image.info.guest_address;
    const u64 size = image.info.guest_size;
    // An image without guest bytes still counts in the totals and the LRU, but has no page entry,
    // so range lookups cannot return it.
    if (size == 0) {
        return;
    }
    const u64 first_page = address >> PageBits;
    const u64 last_page = (address + size - 1) >> PageBits;
    page_table.reserve(first_page, last_page);
    const BucketEntry entry{static_cast<u32>(address >> 8), static_cast<u32>(size), image_id};
    for (u64 page = first_page; page <= last_page; ++page) {
        page_table[page].entries.push_back(entry);
    }
}

// Takes back what RegisterImage added. The image's guest address and size must be the same as at
// registration, since they select the buckets to clean, and a missing entry is an assertion. The
// slot itself stays until EraseImage.
void TextureCache::UnregisterImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    ASSERT_MSG(Has(image.flags, ImageFlagBits::Registered), "Trying to unregister an already unregistered image");
    image.flags &= ~ImageFlagBits::Registered;
    registry_generation.fetch_add(1, std::memory_order_acq_rel);
    image.memory_usage_counter = nullptr;
    image_lru_cache.Free(image);
    const u64 host = HostBytes(image);
    // Capped at the current total so that the unsigned counter stops at zero instead of wrapping.
    total_used_memory -= std::min(total_used_memory, host);
    image_host_bytes -= std::min(image_host_bytes, host);
    --image_count;
    image_bytes -= image.info.guest_size;
    // A deferred write-back still in flight must not store this image's texels once the image is
    // gone.
    CancelWriteBack(image);
    // The uid goes along with the slot index because a later image can receive the same slot.
    buffer_cache.ForgetImage({image_id.index, image.image_uid});

    const VAddr address = image.info.guest_address;
    const u64 size = image.info.guest_size;
    if (size == 0) {
        return;
    }
    for (u64 page = address >> PageBits; page <= (address + size - 1) >> PageBits; ++page) {
        Bucket* const bucket = page_table.Find(page);
        ASSERT_MSG(bucket != nullptr, "Unregistering unregistered page={:#x}", page << PageBits);
        auto& entries = bucket->entries;
        const auto it =
            std::find_if(entries.begin(), entries.end(), [&](const BucketEntry& e) { return e.id == image_id; });
        ASSERT_MSG(it != entries.end(), "Unregistering unregistered image in page={:#x}", page << PageBits);
        entries.erase(it);
    }
}

// Lookup

u64 TextureCache::MemoKey(const ImageDesc& desc, bool exact_fmt) {
    // Folds the request into 64 bits. Fields overlap and some are cut, for example only the low 15
    // bits of the size survive its shift, so different requests can share a key. That is harmless
    // for the memo, because FindImage compares the full fields before it takes an entry.
    const ImageInfo& info = desc.info;
    u64 x = info.guest_address;
    x ^= u64{static_cast<u32>(info.pixel_format)} << 40;
    x ^= u64{static_cast<u32>(u64{info.guest_size} << 17)};
    x ^= u64{exact_fmt} << 63;
    x ^= u64{info.size.width} << 24;
    x ^= info.size.height;
    x ^= u64{static_cast<u32>(desc.type)} << 58;
    // FindImage indexes the memo with the low bits, so the shifts and multiplications carry
    // differences from the high bits down to them.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

bool TextureCache::MemoUsable(const FindImageCacheEntry& entry, const ImageInfo& info) const {
    // Nothing was registered or unregistered since the entry was noted, so its image and its view
    // range still stand.
    if (entry.generation == registry_generation.load(std::memory_order_acquire)) {
        return true;
    }
    // After a registry change an entry can still serve if its image is a plain match. One with a
    // mip or slice came out of overlap resolution, whose outcome may differ now, so it is resolved
    // again.
    if (entry.view_mip >= 0 || entry.view_slice >= 0 || !entry.image_id || !slot_images.is_stored(entry.image_id)) {
        return false;
    }
    const Image& image = slot_images[entry.image_id];
    // The slot may have been given to another image meanwhile. Comparing its present contents with
    // the request covers that without needing the uid.
    return Has(image.flags, ImageFlagBits::Registered) && image.info.guest_address == info.guest_address &&
           image.info.guest_size == info.guest_size && image.info.size.width == info.size.width &&
           image.info.size.height == info.size.height && image.info.size.depth == info.size.depth &&
           image.info.pixel_format == info.pixel_format;
}

// Resolves a request in four stages: the memo, a like-for-like image at the same address, overlap
// resolution, and at last a new image. It may change `desc`: the address and size are aligned and
// the view's base level or layer is set, so callers must build their view from `desc` afterwards.
// An empty id means the binding is to be skipped.
ImageId TextureCache::FindImage(ImageDesc& desc, bool exact_fmt) {
    std::scoped_lock lock{mutex};
    EraseDeleted();
    ImageInfo& info = desc.info;
    // Taken before the address is aligned, so requests for different slices of one linear-general
    // surface get keys of their own.
    const u64 key = MemoKey(desc, exact_fmt);
    if ((info.guest_address & 0xFF) != 0 && info.tile_mode == AmdGpu::TileMode::DisplayLinearGeneral) {
        // A linear-general target addresses its first slice in the low bits: the image lies at
        // the aligned base and the view starts at that slice.
        const u32 slice = static_cast<u32>(info.guest_address & 0xFF);
        // With address 0x12003 and at least four layers, the slice is 3, the size grows by 3, the
        // address becomes 0x12000 and the view starts at layer 3.
        info.guest_size += slice;
        info.guest_address &= ~VAddr{0xFF};
        if (slice < info.resources.layers) {
            desc.view_info.range.base.layer = static_cast<u16>(slice);
        }
    }
    if (info.guest_address == 0 || (info.guest_address & 0xFF) != 0) {
        // The set remembers the keys already reported, so a surface bound again and again is
        // logged once.
        if (rejected_keys.insert(key).second) {
            LOG_ERROR(Render_Vulkan, "No image for a surface at {:#x} ({}x{}, {}): the binding is skipped",
                      info.guest_address, info.size.width, info.size.height, vk::to_string(info.pixel_format));
        }
        return {};
    }

    // Each key has one possible place and a newer request overwrites what is there. The mask
    // requires MemoSize to be a power of two.
    FindImageCacheEntry& entry = find_image_cache[key & (MemoSize - 1)];
    const u64 tick = scheduler.CurrentTick();
    // Values of -1 (no view range found) and 0 both leave the descriptor's own base level and
    // layer alone.
    const auto write_view = [&](int mip, int slice) {
        if (mip > 0) {
            desc.view_info.range.base.level = static_cast<u16>(mip);
        }
        if (slice > 0) {
            desc.view_info.range.base.layer = static_cast<u16>(slice);
        }
    };
    if (!AmdGpu::OptimizationDisabled(AmdGpu::OptFindImageCache) && MemoUsable(entry, info) &&
        entry.address == info.guest_address && entry.size == info.guest_size &&
        entry.extent.width == info.size.width && entry.extent.height == info.size.height &&
        entry.extent.depth == info.size.depth && entry.format == info.pixel_format && entry.type == info.type &&
        entry.exact_fmt == exact_fmt && entry.binding == desc.type && entry.levels == info.resources.levels &&
        entry.layers == info.resources.layers) {
        Image& image = slot_images[entry.image_id];
        image.tick_accessed_last = tick;
        TouchImage(image);
        // The caller's descriptor is filled anew for each request, so a hit has to apply the
        // remembered view range again.
        write_view(entry.view_mip, entry.view_slice);
        return entry.image_id;
    }

    ImageId image_id{};
    int view_mip = -1;
    int view_slice = -1;
    // A single texel has the same layout whatever the image type, so the type is not compared for
    // it.
    const bool unit_extent = info.size.width == 1 && info.size.height == 1 && info.size.depth == 1;
    ImageIds candidates;
    GatherImages(info.guest_address, info.guest_size, candidates);
    for (const ImageId candidate_id : candidates) {
        const ImageInfo& other = slot_images[candidate_id].info;
        if (other.guest_address == info.guest_address && other.guest_size == info.guest_size &&
            other.size.width == info.size.width && other.size.height == info.size.height &&
            other.size.depth == info.size.depth && IsVulkanFormatCompatible(other.pixel_format, info.pixel_format) &&
            (other.type == info.type || unit_extent) && (!exact_fmt || other.pixel_format == info.pixel_format)) {
            // The loop runs on, so among several matches the last one gathered is taken.
            image_id = candidate_id;
        }
    }
    if (!image_id) {
        for (const ImageId candidate_id : candidates) {
            // An earlier resolution may have replaced it.
            if (candidate_id == image_id || !slot_images.is_stored(candidate_id) ||
                !Has(slot_images[candidate_id].flags, ImageFlagBits::Registered)) {
                continue;
            }
            // Once a candidate has been resolved, the next is compared with the image found so far
            // and not with the original request. It is a copy because the resolution may replace
            // images and their slots.
            const ImageInfo request = image_id ? slot_images[image_id].info : info;
            const OverlapResult result = ResolveOverlap(request, desc.type, candidate_id, image_id);
            if (result.image_id) {
                image_id = result.image_id;
            }
            // The view range belongs to the latest result; a candidate that yields no image clears
            // what an earlier one had set.
            view_mip = result.image_id ? result.view_mip : -1;
            view_slice = result.image_id ? result.view_slice : -1;
        }
    }

    if (image_id) {
        const ImageInfo& chosen = slot_images[image_id].info;
        if (exact_fmt && chosen.pixel_format != info.pixel_format) {
            // The image in the other format stays registered, and a second one is made beside it
            // for the exact format.
            image_id = {};
        } else if (std::pair{chosen.resources.levels, chosen.resources.layers} <
                   std::pair{info.resources.levels, info.resources.layers}) {
            DropOverlapped(image_id);
            LOG_WARNING(Render_Vulkan, "Image overlap resolve failed");
            image_id = {};
        }
        if (!image_id) {
            // The view range found belongs to the rejected image: the new one keeps the request's.
            view_mip = -1;
            view_slice = -1;
        }
    }
    // InsertImage leaves the image unregistered; registering it is what lets later range lookups
    // and invalidations see it.
    if (!image_id) {
        image_id = InsertImage(info);
        RegisterImage(image_id);
    }

    Image& image = slot_images[image_id];
    image.tick_accessed_last = tick;
    TouchImage(image);
    write_view(view_mip, view_slice);
    // Noted after a possible RegisterImage, whose generation bump would otherwise make this entry
    // look outdated at once.
    entry = {
        .address = info.guest_address,
        .size = info.guest_size,
        .extent = info.size,
        .format = info.pixel_format,
        .type = info.type,
        .exact_fmt = exact_fmt,
        .binding = desc.type,
        .levels = info.resources.levels,
        .layers = info.resources.layers,
        .generation = registry_generation.load(std::memory_order_acquire),
        .image_id = image_id,
        .view_mip = view_mip,
        .view_slice = view_slice,
    };
    return image_id;
}

// Makes the image but does not register it; that is the caller's step. When the device has no
// memory left, unused textures are freed in growing amounts with a retry after each, and running
// out after the last round is fatal.
ImageId TextureCache::InsertImage(const ImageInfo& info) {
    const ImageId image_id = slot_images.insert(instance, runtime, slot_image_views, info);
    Image& image = slot_images[image_id];
    if (!image.allocation_failed) {
        return image_id;
    }
    u64 freed = 0;
    // The goal is at least twice the size of the new image: for a 100 MiB image the rounds ask for
    // 200 MiB, 256 MiB and 1 GiB.
    for (const u64 floor : {64 * MiB, 256 * MiB, GiB}) {
        freed += ReclaimMemoryFor(info.guest_address, info.guest_size, std::max<u64>(floor, 2 * u64{info.guest_size}));
        if (image.RetryAllocation()) {
            if (g_memory_full_lines.fetch_add(1, std::memory_order_relaxed) < 8) {
                std::printf("GPU: video memory full: %llu MiB of unused textures freed for a new %ux%u image\n",
                            static_cast<unsigned long long>(freed >> 20), info.size.width, info.size.height);
                std::fflush(stdout);
            }
            return image_id;
        }
    }
    std::printf("GPU: video memory full: no memory for a %ux%u image after freeing %llu MiB of unused textures\n",
                info.size.width, info.size.height, static_cast<unsigned long long>(freed >> 20));
    std::fflush(stdout);
    UNREACHABLE_MSG("Failed allocating image with error {}", "ErrorOutOfDeviceMemory");
}

// Finds an image that begins exactly at `address`, so the bucket of that one page is enough. An
// image that merely contains the address is not returned.
ImageId TextureCache::FindImageFromRange(VAddr address, u64 size, bool ensure_valid) {
    std::scoped_lock lock{mutex};
    const Bucket* const bucket = page_table.Find(address >> PageBits);
    if (bucket == nullptr) {
        return {};
    }
    SmallVector<ImageId, 4> candidates;
    for (const BucketEntry& entry : bucket->entries) {
        // The second test compares the full address, as the key lacks the low eight bits:
        // 0x1234501 has the key 0x12345, which leads back to 0x1234500 and is refused.
        if (entry.key != static_cast<u32>(address >> 8) || (VAddr{entry.key} << 8) != address) {
            continue;
        }
        const Image& image = slot_images[entry.id];
        // A valid image here is one the GPU wrote and that carries no dirty bit, so its host
        // texels are the current contents.
        if (ensure_valid && (image.flags & (DirtyBits | ImageFlagBits::GpuModified)) != ImageFlagBits::GpuModified) {
            continue;
        }
        candidates.push_back(entry.id);
    }
    if (candidates.empty()) {
        return {};
    }
    ImageId found{};
    // A lone candidate is taken whatever its size; the size decides only between several that
    // share the address.
    if (candidates.size() == 1) {
        found = candidates[0];
    } else {
        for (const ImageId id : candidates) {
            if (slot_images[id].info.guest_size == size) {
                found = id;
                break;
            }
        }
        if (!found) {
            LOG_WARNING(Render_Vulkan, "Failed to find exact image match for copy addr={:#x}, size={:#x}", address,
                        size);
            return {};
        }
    }
    TouchImage(slot_images[found]);
    return found;
}

// Typed finders

void TextureCache::QueueDownload(ImageId image_id, const Image& image, bool check_address) {
    // Does nothing unless the linear readback setting is on. Tiled images wider than 8 texels are
    // left out, and the address test applies where the caller asks for it.
    if (!readback_linear_images || (image.info.IsTiled() && image.info.size.width > 8) ||
        (check_address && image.info.guest_address == 0) || !image.CanBeDownloaded()) {
        return;
    }
    std::scoped_lock lock{download_images_mutex};
    download_images.insert(image_id);
}

// Readies an image for sampling or storage use and returns its view. With `refresh` false the
// contents are not updated here, and a storage write is queued for NoteDeferredGpuWrites in place
// of being noted at once.
ImageView& TextureCache::FindTexture(ImageId image_id, const ImageDesc& desc, ViewMemo* memo, bool refresh) {
    Image& image = slot_images[image_id];
    const bool storage = desc.type == BindingType::Storage;
    if (storage) {
        // Set before the refresh, so that RefreshImage treats the texels as GPU-owned and uploads
        // only levels whose guest bytes changed.
        image.flags |= ImageFlagBits::GpuModified;
    }
    if (refresh) {
        UpdateImage(image_id);
    }
    if (storage) {
        QueueDownload(image_id, image, true);
        PhotoReadback::Track(image, image_id);
        if (refresh) {
            NoteGpuWrite(image_id, image);
        } else {
            std::scoped_lock lock{deferred_writes_mutex};
            deferred_writes.push_back(image_id);
            num_deferred_writes.store(static_cast<u32>(deferred_writes.size()), std::memory_order_release);
        }
    }
    if (memo == nullptr || AmdGpu::OptimizationDisabled(AmdGpu::OptTextureViewMemo)) {
        return image.FindView(desc.view_info, true);
    }
    // The view description is not compared, so a memo must serve one description only. A changed
    // backing makes the remembered view id useless, hence that test.
    if (memo->image_id == image_id && memo->backing == image.backing && memo->view_id) {
        return slot_image_views[memo->view_id];
    }
    ImageView& view = image.FindView(desc.view_info, true);
    const Image::BackingImage& backing = *image.backing;
    memo->image_id = image_id;
    memo->backing = image.backing;
    const auto& ids = backing.image_view_ids;
    // FindView returns a reference while the memo needs an id. The backing's last used view is
    // tried first by address, otherwise the newest id in its list is taken.
    if (backing.last_view < ids.size() && &slot_image_views[ids[backing.last_view]] == &view) {
        memo->view_id = ids[backing.last_view];
    } else {
        memo->view_id = ids.empty() ? ImageViewId{} : ids.back();
    }
    return view;
}

namespace {

// Replaces the metadata address an image keeps for one kind with the request's.
template <typename Cache>
void UpdateMeta(Cache& cache, VAddr& stored, VAddr requested, const typename Cache::MetaDataInfo& record,
                u64 owner_uid) {
    // The old record goes first, and UnregisterMeta leaves it alone if another image has taken
    // that address since. A request of 0 ends with no record for this kind.
    if (requested != stored) {
        if (stored != 0) {
            cache.UnregisterMeta(stored, owner_uid);
        }
        stored = requested;
    }
    if (requested != 0) {
        cache.RegisterMeta(requested, record);
    }
}

} // namespace

ImageView& TextureCache::FindRenderTarget(ImageId image_id, const ImageDesc& desc) {
    Image& image = slot_images[image_id];
    image.flags |= ImageFlagBits::GpuModified;
    // Set before UpdateImage because RefreshImage reads the usage: it hashes levels of every size
    // for images used as targets, which later shows which levels the guest changed.
    image.usage.render_target = 1;
    UpdateImage(image_id);
    // The holding is noted after the update, once pending guest changes have been uploaded and the
    // image is about to be drawn to.
    NoteGpuWrite(image_id, image);
    QueueDownload(image_id, image, false);
    PhotoReadback::Track(image, image_id);
    auto& meta = image.info.meta_info;
    const u32 samples = image.info.num_samples;
    // The trailing -1 sets all 32 slice bits, so a record that is new, or replaces one of another
    // owner or kind, starts out as cleared.
    UpdateMeta(*this, meta.cmask_addr, desc.info.meta_info.cmask_addr,
               {MetaType::CMask, image_id, image.image_uid, samples, -1}, image.image_uid);
    UpdateMeta(*this, meta.fmask_addr, desc.info.meta_info.fmask_addr,
               {MetaType::FMask, image_id, image.image_uid, samples, -1}, image.image_uid);
    return image.FindView(desc.view_info, false);
}

ImageView& TextureCache::FindDepthTarget(ImageId image_id, const ImageDesc& desc) {
    Image& image = slot_images[image_id];
    image.flags |= ImageFlagBits::GpuModified;
    image.usage.depth_target = 1;
    UpdateImage(image_id);
    auto& meta = image.info.meta_info;
    UpdateMeta(*this, meta.htile_addr, desc.info.meta_info.htile_addr,
               {MetaType::HTile, image_id, image.image_uid, image.info.num_samples, meta.htile_clear_mask},
               image.image_uid);
    // The stencil plane has its own guest address and is followed through a separate image that
    // points back to this one.
    AssociateStencil(image_id, desc.info);
    return image.FindView(desc.view_info, false);
}

void TextureCache::AssociateStencil(ImageId depth_id, const ImageInfo& depth_info) {
    Image& depth = slot_images[depth_id];
    const VAddr stencil_addr = depth_info.stencil_addr;
    // No stencil address, or one equal to the depth address, means there is no separate plane to
    // follow.
    if (stencil_addr == 0 || stencil_addr == depth.info.guest_address) {
        return;
    }
    // Guest threads read the page table under the cache lock while they invalidate.
    std::scoped_lock lock{mutex};
    ImageId stencil_id{};
    CollectImages(stencil_addr, depth_info.stencil_size, [&](ImageId id) {
        const ImageInfo& info = slot_images[id].info;
        const vk::Format format = info.pixel_format;
        // The start address must match and the format must be one that can stand for stencil
        // bytes; eUndefined is the format of the placeholder made below.
        if (info.guest_address == stencil_addr &&
            (format == vk::Format::eUndefined || format == vk::Format::eR8Unorm || format == vk::Format::eR8Uint ||
             format == vk::Format::eS8Uint)) {
            stencil_id = id;
        }
    });
    if (!stencil_id) {
        // The placeholder describes the stencil range with one level and one layer at the depth
        // image's extent, so later lookups at that address find an image tied to the depth target.
        ImageInfo info{};
        info.pixel_format = vk::Format::eUndefined;
        info.type = AmdGpu::ImageType::Invalid;
        info.resources = {1, 1};
        info.meta_info.htile_clear_mask = -1;
        info.bank_swizzle = 0;
        info.guest_address = stencil_addr;
        info.guest_size = depth_info.stencil_size;
        info.size = depth.info.size;
        stencil_id = InsertImage(info);
        RegisterImage(stencil_id);
    }
    Image& stencil = slot_images[stencil_id];
    TouchImage(stencil);
    stencil.AssociateDepth(depth_id, depth.image_uid);
}

// Metadata

void TextureCache::RegisterMeta(VAddr address, const MetaDataInfo& info) {
    const auto [it, inserted] = surface_metas.try_emplace(address, info);
    if (inserted) {
        return;
    }
    MetaDataInfo& existing = it->second;
    // The same image bound again keeps its clear mask, so slices already drawn to do not turn back
    // into cleared ones. A different owner or kind replaces the whole record, mask included.
    if (existing.type == info.type && existing.owner_uid == info.owner_uid) {
        existing.owner_id = info.owner_id;
        existing.num_samples = info.num_samples;
    } else {
        existing = info;
    }
}

void TextureCache::UnregisterMeta(VAddr address, u64 owner_uid) {
    const auto it = surface_metas.find(address);
    // Another image may have registered the address since; its record must survive the old owner's
    // removal.
    if (it != surface_metas.end() && it->second.owner_uid == owner_uid) {
        surface_metas.erase(it);
    }
}

// Returns a copy of the record, and only while its owner is still the registered image that made
// it. The uid comparison catches a slot that now holds another image; such leftovers stay in the
// map but read as absent.
std::optional<TextureCache::MetaDataInfo> TextureCache::FindMeta(VAddr address) {
    const auto it = surface_metas.find(address);
    if (it == surface_metas.end()) {
        return std::nullopt;
    }
    const MetaDataInfo& meta = it->second;
    if (!slot_images.is_stored(meta.owner_id)) {
        return std::nullopt;
    }
    const Image& owner = slot_images[meta.owner_id];
    if (owner.image_uid != meta.owner_uid || !Has(owner.flags, ImageFlagBits::Registered)) {
        return std::nullopt;
    }
    return meta;
}

bool TextureCache::MarkMetaCleared(VAddr address) {
    if (!FindMeta(address)) {
        return false;
    }
    // FindMeta gave a copy, so the map entry is looked up again to be changed. -1 marks all 32
    // slices.
    surface_metas.find(address)->second.clear_mask = -1;
    return true;
}

bool TextureCache::IsMetaCleared(VAddr address, u32 slice) {
    const std::optional<MetaDataInfo> meta = FindMeta(address);
    // Bit n of the mask stands for slice n: a mask of 5 means slices 0 and 2 are cleared. Slices
    // from 32 on have no bit and read as not cleared.
    return meta && slice < 32 && ((static_cast<u32>(meta->clear_mask) >> slice) & 1) != 0;
}

void TextureCache::TouchMeta(VAddr address, u32 slice, bool is_clear) {
    if (slice >= 32 || !FindMeta(address)) {
        return;
    }
    s32& mask = surface_metas.find(address)->second.clear_mask;
    const u32 bit = 1u << slice;
    // The work is done unsigned and cast back. Drawing to slice 3 of a fully cleared surface turns
    // 0xFFFFFFFF into 0xFFFFFFF7.
    mask = static_cast<s32>(is_clear ? static_cast<u32>(mask) | bit : static_cast<u32>(mask) & ~bit);
}

void TextureCache::MarkFound(ImageId image_id) {
    slot_images[image_id].tick_accessed_last = scheduler.CurrentTick();
}

// Samplers

vk::Sampler TextureCache::GetSampler(const AmdGpu::Sampler& sampler, AmdGpu::BorderColorBuffer border_color_base,
                                     bool is_depth, float extra_lod_bias) {
    std::scoped_lock lock{samplers_mutex};
    // A custom border colour lives in a guest table: its value is part of the sampler.
    std::array<u8, 32> key_bytes{};
    std::memcpy(key_bytes.data(), &sampler, 16);
    size_t key_size = 16;
    if (sampler.border_color_type == AmdGpu::BorderColor::Custom) {
        if (const auto color = ReadBorderColor(border_color_base, sampler.border_color_ptr)) {
            std::memcpy(key_bytes.data() + 16, color->data(), 16);
        }
        key_size = 32;
    }
    u64 h = XXH3_64bits(key_bytes.data(), key_size);
    // The depth flag and the extra bias are not part of the descriptor bytes, so they are mixed in
    // here. The bias enters by its bit pattern, which makes -0.0 and 0.0 two keys.
    h ^= (h << 12) + (h >> 4) + 0x9E3779B9u + (is_depth ? 1 : 0);
    h ^= (h << 12) + (h >> 4) + u64{std::bit_cast<u32>(extra_lod_bias)} + 0x9E3779B9u;

    // The hash alone identifies a sampler, with no comparison of descriptors afterwards. Whatever
    // affects the created sampler must therefore go into the hash.
    const auto [it, inserted] = samplers.try_emplace(h);
    if (inserted) {
        it->second = slot_samplers.insert(instance, sampler, border_color_base, is_depth, extra_lod_bias);
        Sampler& made = slot_samplers[it->second];
        made.hash = h;
        sampler_lru_cache.Append(made, gc_tick);
    }
    Sampler& found = slot_samplers[it->second];
    // Moves the sampler in the LRU at most once per collection tick, however often it is bound.
    if (found.tick < gc_tick) {
        sampler_lru_cache.Touch(found, gc_tick);
    }
    return found.Handle();
}

// Binding fast path

void TextureCache::TouchImageLru(Image& image) {
    image_lru_cache.Touch(image, gc_tick);
}

// Returns without the lock when the image is already up to date. Otherwise the pages are watched
// before the bytes are read: a guest write that fell between a read and a later watch would go
// unnoticed.
void TextureCache::UpdateImage(ImageId image_id) {
    if (!AmdGpu::OptimizationDisabled(AmdGpu::OptUpdateImageFastPath) && IsUpToDate(image_id)) {
        return;
    }
    std::scoped_lock lock{mutex};
    Image& image = slot_images[image_id];
    TouchImage(image);
    TrackImage(image_id);
    RefreshImage(image);
}

// Tracking

void TextureCache::TrackImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr begin = image.info.guest_address;
    const VAddr end = begin + image.info.guest_size;
    if (!Has(image.flags, ImageFlagBits::Registered) || begin == end ||
        (image.track_addr == begin && image.track_addr_end == end)) {
        return;
    }
    std::scoped_lock lock{image.mutex};
    // After a head or tail release only the missing ends are watched again. With an image at
    // 0x10000 to 0x20000 tracked from 0x14000, that is the first 0x4000 bytes.
    if (!image.IsUntracked()) {
        if (begin < image.track_addr) {
            page_manager.UpdatePageWatchers(begin, image.track_addr - begin, PageOp::Track);
        }
        if (image.track_addr_end < end) {
            page_manager.UpdatePageWatchers(image.track_addr_end, end - image.track_addr_end, PageOp::Track);
        }
    } else {
        page_manager.UpdatePageWatchers(begin, end - begin, PageOp::Track);
    }
    image.track_addr = begin;
    image.track_addr_end = end;
}

// The caller holds the image's mutex. A zero at either end stands for nothing tracked, so a second
// call does nothing.
void TextureCache::UntrackRange(Image& image) {
    if (image.track_addr == 0 || image.track_addr_end == 0) {
        return;
    }
    if (image.track_addr < image.track_addr_end) {
        page_manager.UpdatePageWatchers(image.track_addr, image.track_addr_end - image.track_addr, PageOp::Untrack);
    }
    image.track_addr = 0;
    image.track_addr_end = 0;
}

void TextureCache::UntrackImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    std::scoped_lock lock{image.mutex};
    UntrackRange(image);
}

void TextureCache::TakeCpuHash(Image& image) {
    // 0 means that no hash has been taken. One already held is kept, since it is the reference
    // RefreshImage compares the guest bytes with.
    if (image.cpu_hash == 0) {
        image.cpu_hash = MaybeDirtyHash(image);
    }
}

void TextureCache::UntrackImageHead(ImageId image_id) {
    Image& image = slot_images[image_id];
    std::scoped_lock lock{image.mutex};
    UntrackHeadLocked(image);
}

// Stops watching the image's first page after a write elsewhere on that page. The caller holds the
// image's mutex; a head already released is left as it is.
void TextureCache::UntrackHeadLocked(Image& image) {
    const VAddr begin = image.info.guest_address;
    if (image.IsUntracked() || image.track_addr > begin) {
        return;
    }
    // Adding 1 gives the next boundary above the start even when the start is aligned: with 4 KiB
    // pages both 0x10000 and 0x10100 lead to 0x11000.
    const VAddr head_end = std::min(AlignUp(begin + 1, TrackPageSize), image.track_addr_end);
    page_manager.UpdatePageWatchers(begin, head_end - begin, PageOp::Untrack);
    image.track_addr = head_end;
    if (head_end >= image.track_addr_end) {
        MarkMaybeCpuDirtyLocked(image); // nothing is watched any more
    }
}

void TextureCache::UntrackImageTail(ImageId image_id) {
    Image& image = slot_images[image_id];
    std::scoped_lock lock{image.mutex};
    UntrackTailLocked(image);
}

void TextureCache::UntrackTailLocked(Image& image) {
    const VAddr end = image.info.guest_address + image.info.guest_size;
    if (image.IsUntracked() || image.track_addr_end < end) {
        return;
    }
    // With 4 KiB pages an image ending at 0x20100 gives up its last 0x100 bytes and stays tracked
    // up to 0x20000. The max keeps the tail from falling below a head that was released earlier.
    const VAddr tail = std::max(AlignDown(end, TrackPageSize), image.track_addr);
    if (tail < end) {
        page_manager.UpdatePageWatchers(tail, end - tail, PageOp::Untrack);
    }
    image.track_addr_end = tail;
    // The head and tail releases together leave nothing watched, so the next refresh has to
    // compare hashes to learn whether the image changed.
    if (tail == image.track_addr) {
        MarkMaybeCpuDirtyLocked(image);
    }
}

void TextureCache::MarkAsMaybeDirty(ImageId, Image& image) {
    std::scoped_lock lock{image.mutex};
    MarkMaybeCpuDirtyLocked(image);
}

// The hash is taken before the watch is lifted, because afterwards the guest can write unseen and
// the reference would be lost. The caller holds the image's mutex.
void TextureCache::MarkMaybeCpuDirtyLocked(Image& image) {
    TakeCpuHash(image);
    image.flags |= ImageFlagBits::MaybeCpuDirty;
    UntrackRange(image);
}

u64 TextureCache::MaybeDirtyHash(const Image& image) const {
    return HashGuest(image.info.guest_address, image.info.guest_size);
}

// Handles a guest write. Watching works on whole pages, so images that share a page with the write
// but not its bytes are visited too; they lose the watch on that page without being marked as
// surely changed.
void TextureCache::InvalidateMemory(VAddr addr, u64 size) {
    std::scoped_lock lock{mutex};
    const VAddr page_begin = AlignDown(addr, TrackPageSize);
    const VAddr page_end = AlignUp(addr + size, TrackPageSize);
    ForEachImageInRegion(page_begin, page_end - page_begin, [&](ImageId, Image& image) {
        std::scoped_lock image_lock{image.mutex};
        const VAddr begin = image.info.guest_address;
        const VAddr end = begin + image.info.guest_size;
        if (image.Overlaps(addr, size)) {
            // The write hits the image's own bytes. Its queued write-back is cancelled, as it
            // would put older texels over what the guest has just written.
            image.flags |= ImageFlagBits::CpuDirty;
            CancelWriteBack(image);
            UntrackRange(image);
        } else if (page_end < end) {
            UntrackHeadLocked(image);
        } else if (begin < page_begin) {
            UntrackTailLocked(image);
        } else {
            MarkMaybeCpuDirtyLocked(image);
        }
    });
}

void TextureCache::InvalidateMemoryFromGPU(VAddr address, u64 max_size) {
    std::scoped_lock lock{mutex};
    const VAddr end = address + max_size;
    ForEachImageInRegion(address, max_size, [&](ImageId, Image& image) {
        // Every image the write overlaps is refreshed from the buffer, whose bytes outside the
        // write are the image's own: what the GPU drew into an image that can be copied back went
        // into the buffer before the write (the coherence owner's image sync). An image that
        // cannot be copied back and holds GPU-drawn texels is refreshed only when the write
        // begins at it or covers it, so a write beside it never drops what was drawn there.
        const VAddr begin = image.info.guest_address;
        const bool drawn_elsewhere = Has(image.flags, ImageFlagBits::GpuModified) && !CanHoldGpuWrites(image);
        // For a write of 0x1000 to 0x3000, a drawn image at 0x2000 of 0x1000 bytes is covered and
        // marked, while one of 0x2000 bytes reaches past the end and keeps its texels.
        if (!drawn_elsewhere || begin == address || (begin > address && image.info.guest_size <= end - begin)) {
            image.flags |= ImageFlagBits::GpuDirty;
        }
    });
}

void TextureCache::MarkAsMaybeGpuDirty(VAddr addr, u64 size) {
    std::scoped_lock lock{mutex};
    ForEachImageInRegion(addr, size, [&](ImageId, Image& image) {
        // The first mark takes the hash and later marks keep it. Unlike the CPU case, the page
        // watches stay in place.
        if (image.gpu_hash == 0) {
            image.gpu_hash = MaybeDirtyHash(image);
        }
        image.flags |= ImageFlagBits::MaybeGpuDirty;
    });
}

void TextureCache::UnmapMemory(VAddr cpu_addr, u64 size) {
    std::scoped_lock lock{mutex};
    // An image that overlaps the range only in part goes as a whole. Its slot outlives this call
    // until the GPU is done with it.
    ForEachImageInRegion(cpu_addr, size, [&](ImageId id, Image&) { FreeImage(id); });
}

// Refresh and write-back

void TextureCache::RefreshImage(Image& image) {
    if (!Has(image.flags, DirtyBits) || image.info.num_samples > 1) {
        return;
    }
    const KqStats::ScopedTimer timer{KqStats::t_refresh};
    const ImageInfo& info = image.info;
    if (info.guest_size == 0) {
        // Nothing of it lies in guest memory (a stencil-only target has no depth plane).
        image.flags &= ~DirtyBits;
        return;
    }
    KqPrompts::OnUpload(info.guest_address, info.mips_layout[0].size, info.size.width, info.size.height,
                        info.resources.levels, info.num_bits);
    const ImageFlagBits flags = image.flags;
    // With nothing but a suspicion of a CPU write, the whole range is hashed first. An equal hash
    // ends the matter without an upload, and a different one becomes the new reference.
    if (Has(flags, ImageFlagBits::MaybeCpuDirty) && !Has(flags, ImageFlagBits::CpuDirty)) {
        const u64 hash = MaybeDirtyHash(image);
        if (hash == image.cpu_hash) {
            image.flags &= ~(ImageFlagBits::MaybeCpuDirty | ImageFlagBits::CpuDirty);
            return;
        }
        image.cpu_hash = hash;
    }
    KqStats::image_upload_bytes.fetch_add(info.guest_size, std::memory_order_relaxed);

    const u32 levels = info.resources.levels;
    if (image.mip_hashes.size() < levels) {
        image.mip_hashes.resize(levels, 0);
    }
    // True when the host texels were written by the GPU and no later GPU write to the guest range
    // replaced them. They must then survive in the levels whose guest bytes did not change.
    const bool gpu_kept = Has(flags, ImageFlagBits::GpuModified) && !Has(flags, ImageFlagBits::GpuDirty);
    const bool bound_use = image.usage.storage || image.usage.render_target || image.usage.depth_target;
    SmallVector<vk::BufferImageCopy, 14> copies;
    for (u32 m = 0; m < levels; ++m) {
        const MipInfo& mip = info.mips_layout[m];
        // Large levels of images that are merely sampled skip the hashing cost. Their stored hash
        // stays at 0 or at an older value, so a later comparison will as a rule find a difference
        // and upload the level.
        if (gpu_kept || mip.size <= 64 * KiB || bound_use) {
            const u64 hash = HashGuest(info.guest_address + mip.offset, mip.size);
            if (gpu_kept && hash == image.mip_hashes[m]) {
                continue; // unchanged since its last upload: the GPU's contents stay
            }
            image.mip_hashes[m] = hash;
        }
        LevelCopies(image, copies, m);
    }
    // Each level matched its last upload, so the image is clean with no GPU work.
    if (copies.empty()) {
        image.flags &= ~DirtyBits;
        return;
    }
    // Vulkan does not allow buffer-image copies inside a rendering scope, so the current one is
    // closed first.
    scheduler.EndRendering();
    const auto [guest_buffer, guest_offset] = buffer_cache.ObtainBufferForImage(info.guest_address, info.guest_size);
    const auto [linear_buffer, linear_offset] = tile_manager.DetileImage(guest_buffer, guest_offset, info);
    // LevelCopies counts from the start of the surface, and the detiled data begins somewhere
    // inside its buffer.
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += linear_offset;
    }
    runtime.UploadImage(image, *linear_buffer, std::span{copies.data(), copies.size()});
}

void TextureCache::CancelWriteBack(const Image& image) {
    std::scoped_lock lock{writeback_mutex};
    // The deferred copy runs only if it can still remove this uid, so erasing it here turns the
    // copy into a no-op.
    pending_writebacks.erase(image.image_uid);
}

// Copies GPU-written texels back to guest memory in the guest's layout. With Sync it waits for the
// GPU and writes before returning; otherwise the write runs later as a deferred operation, which
// Priority puts in the priority queue.
void TextureCache::DownloadImageMemory(ImageId image_id, DownloadMemoryFlags flags) {
    Image& image = slot_images[image_id];
    if (!Has(image.flags, ImageFlagBits::GpuModified)) {
        return;
    }
    const bool sync = True(flags, DownloadMemoryFlags::Sync);
    const bool priority = True(flags, DownloadMemoryFlags::Priority);
    ASSERT_MSG(!(sync && priority), "Invalid download flags");
    const ImageInfo& info = image.info;
    if (info.alt_tile && info.props.is_tiled) {
        // The alternate tiling has no program: tiling with the normal one would scramble guest
        // memory.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
            LOG_ERROR(Render_Vulkan, "Alternate tiling is not supported: surface {:#x} is not written back",
                      info.guest_address);
        }
        return;
    }
    SmallVector<vk::BufferImageCopy, 8> copies;
    u64 copy_size = 0;
    for (u32 m = 0; m < info.resources.levels; ++m) {
        copy_size += LevelCopies(image, copies, m);
    }
    // The copy to guest memory spans `copy_size` bytes from the image's address, so the levels
    // must not reach beyond the surface.
    ASSERT_MSG(copy_size <= info.guest_size, "Level layout larger than the guest size");
    // The tiling dispatch spans the whole surface.
    const u64 staging_size = std::max<u64>(copy_size, info.guest_size);
    Vulkan::StagingBufferPool& pool = runtime.GetStagingPool();
    const Vulkan::StagingBufferRef staging = pool.Request(staging_size, MemoryType::HostCached, 16, !sync, false);
    tile_manager.TileImage(image, std::span{copies.data(), copies.size()}, staging.buffer, staging.offset);

    const VAddr address = info.guest_address;
    const bool discard = True(flags, DownloadMemoryFlags::DiscardBufferCache);
    if (sync) {
        // The staging bytes are there only after the GPU has finished, and the invalidate then
        // makes them visible to the CPU; both must come before the write.
        scheduler.Finish();
        staging.Invalidate();
        Core::MemoryManager::Instance()->TryWriteBacking(address, staging.mapped, copy_size);
        if (discard) {
            buffer_cache.UnmarkRegionAsGpuModified(address, copy_size, true);
        }
        return;
    }
    if (discard) {
        // The buffer cache belongs to the recording thread: its marks go now.
        buffer_cache.UnmarkRegionAsGpuModified(address, copy_size, true);
    }
    // The operation may run after the image is gone, so it takes the uid, address and size by
    // value and holds no reference to the image.
    const u64 uid = image.image_uid;
    {
        std::scoped_lock lock{writeback_mutex};
        pending_writebacks.insert(uid);
    }
    auto write_back = [this, staging, address, copy_size, uid] {
        {
            // Skipped when the guest wrote the image's bytes or the image went meanwhile.
            std::scoped_lock lock{writeback_mutex};
            Core::MemoryManager* const memory = Core::MemoryManager::Instance();
            // The mutex is held through the write, so CancelWriteBack either comes before it and
            // prevents it or waits until it is over. The range test drops the copy if part of the
            // memory was unmapped meanwhile.
            if (pending_writebacks.erase(uid) != 0 && memory->ClampRangeSize(address, copy_size) == copy_size) {
                staging.Invalidate();
                memory->TryWriteBacking(address, staging.mapped, copy_size);
            }
        }
        // The staging memory is given back even when the write was skipped.
        runtime.GetStagingPool().FreeDeferred(staging);
    };
    if (priority) {
        scheduler.DeferPriorityOperation(std::move(write_back));
    } else {
        scheduler.DeferOperation(std::move(write_back));
    }
}

// Records the tiling of all levels into the caller's buffer at `offset` without waiting for the
// GPU. It returns false with nothing recorded when the slot now holds another image or the image
// cannot be written back.
bool TextureCache::TileWholeImage(ImageId image_id, u64 uid, const Buffer& buffer, u64 offset) {
    if (!slot_images.is_stored(image_id)) {
        return false;
    }
    Image& image = slot_images[image_id];
    if (image.image_uid != uid || !CanHoldGpuWrites(image) || image.backing == nullptr) {
        return false;
    }
    SmallVector<vk::BufferImageCopy, 8> copies;
    for (u32 m = 0; m < image.info.resources.levels; ++m) {
        LevelCopies(image, copies, m);
    }
    scheduler.EndRendering();
    tile_manager.TileImage(image, std::span{copies.data(), copies.size()}, &buffer, offset);
    return true;
}

void TextureCache::NoteGpuWrite(ImageId image_id, Image& image) {
    VideoCore::MemoryCoherence& coherence = buffer_cache.GetCoherence();
    // Read before noting: a holding that ends meanwhile makes the next bind note it again.
    const u64 generation = coherence.HoldingsGeneration();
    // One note per holdings generation is enough, so repeated binds of the same target cost a
    // comparison. Images that cannot be tiled back are not noted.
    if (image.held_generation == generation || !CanHoldGpuWrites(image)) {
        return;
    }
    buffer_cache.NoteImageWrite({image_id.index, image.image_uid}, image.info.guest_address, image.info.guest_size);
    image.held_generation = generation;
}

// Catches up on the storage writes that FindTexture queued when called without a refresh. The
// atomic count lets the common empty case return without the lock.
void TextureCache::NoteDeferredGpuWrites() {
    if (num_deferred_writes.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::vector<ImageId> ids;
    {
        std::scoped_lock lock{deferred_writes_mutex};
        // The list is taken out under the lock and worked through after it is released, so threads
        // that queue further writes do not wait for the notes.
        ids.swap(deferred_writes);
        num_deferred_writes.store(0, std::memory_order_release);
    }
    for (const ImageId id : ids) {
        if (slot_images.is_stored(id)) {
            NoteGpuWrite(id, slot_images[id]);
        }
    }
}

void TextureCache::ProcessDownloadImages() {
    std::scoped_lock lock{download_images_mutex};
    for (const ImageId id : download_images) {
        if (slot_images.is_stored(id) && slot_images[id].CanBeDownloaded()) {
            // Each Sync download finishes the scheduler's work, so the cost grows with the number
            // of images. The list's mutex is held throughout, so nothing reached from here may
            // call QueueDownload.
            DownloadImageMemory(id, DownloadMemoryFlags::Sync);
        }
    }
    download_images.clear();
}

// Removal

void TextureCache::FreeImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    {
        std::scoped_lock lock{image.mutex};
        UntrackRange(image);
    }
    UnregisterImage(image_id);
    DeleteImage(image_id, false);
}

void TextureCache::DeleteImage(ImageId image_id, bool now) {
    Image& image = slot_images[image_id];
    ASSERT_MSG(image.IsUntracked(), "Image was not untracked");
    ASSERT_MSG(!Has(image.flags, ImageFlagBits::Registered), "Image was not unregistered");
    for (const VAddr address :
         {image.info.meta_info.cmask_addr, image.info.meta_info.fmask_addr, image.info.meta_info.htile_addr}) {
        if (address != 0) {
            // The uid limits this to records the image still owns.
            UnregisterMeta(address, image.image_uid);
        }
    }
    {
        std::scoped_lock lock{download_images_mutex};
        download_images.erase(image_id);
    }
    if (now) {
        // Skips the wait for the GPU, so a caller passing `now` must know that no submitted work
        // still uses the image.
        EraseImage(image_id);
        return;
    }
    std::scoped_lock lock{erase_mutex};
    // The current tick is noted because work recorded up to now may still refer to the image.
    erase_queue.emplace_back(image_id, scheduler.CurrentTick());
    erase_pending.store(erase_queue.size(), std::memory_order_release);
}

// Frees the queued images whose tick the GPU has passed. FindImage calls it on each request, so
// the atomic count spares the lock when nothing waits.
void TextureCache::EraseDeleted() {
    if (erase_pending.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::scoped_lock lock{erase_mutex};
    // Ids are queued in tick order, so the first one still in use ends the search.
    while (!erase_queue.empty() && scheduler.IsFree(erase_queue.front().second)) {
        EraseImage(erase_queue.front().first);
        erase_queue.pop_front();
    }
    erase_pending.store(erase_queue.size(), std::memory_order_release);
}

void TextureCache::EraseImage(ImageId image_id) {
    // The photo target is remembered by slot index, so it has to be forgotten before the slot can
    // be handed to another image.
    PhotoReadback::Forget(image_id);
    Image& image = slot_images[image_id];
    // The views live in a slot vector of their own and do not go with the image, so those of each
    // backing are erased first.
    for (const Image::BackingImage& backing : image.backing_images) {
        for (const ImageViewId view_id : backing.image_view_ids) {
            slot_image_views.erase(view_id);
        }
    }
    slot_images.erase(image_id);
}

u64 TextureCache::SlotsInUse() const {
    // The fuller of the two slot vectors counts, not their sum.
    return std::max<u64>(slot_images.Size(), slot_image_views.Size());
}

} // namespace VideoCore
