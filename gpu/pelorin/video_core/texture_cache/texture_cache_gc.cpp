// The texture cache's collector: LRU sweeps under a memory and slot budget, reclaiming for failed
// allocations, the sampler collector and the two status reports.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "shim/common/assert.h"
#include "shim/core/memory.h"
#include "shim/core/process_memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// Evicts images and samplers by walking lists ordered from least to most recently used, stopping
// at the first entry that is still too fresh. A run refreshes the memory figure and thresholds,
// notes which tick belongs to the current second, and then sweeps in stages that demand less idle
// time as usage climbs from normal to pressured to critical. An image whose contents only the GPU
// holds is written back, kept for later or, at the critical stage, dropped. The tick advances
// after both collections, so they share one notion of age. ReclaimMemoryFor is a separate path
// that takes only images needing no write-back.
constexpr u64 MiB = u64{1} << 20;
constexpr s64 SGiB = s64{1} << 30;
constexpr s64 SMiB = s64{1} << 20;
// Caps the images a sweep looks at, kept ones included. The sweep budget counts evictions alone,
// so without this cap a long run of kept images would prolong the time under the cache lock.
constexpr u32 MaxSweepImages = 256;

// Null, empty or non-numeric text gives no value, so the caller's default stands. Text after the
// digits is ignored: "20s" gives 20.
std::optional<u64> ParseUnsigned(const char* value) {
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(value, &end, 10);
    return end == value ? std::nullopt : std::optional<u64>{parsed};
}

bool IsCleanGpuWritten(const Image& image) {
    return image.HasGpuValidData();
}

} // namespace

// Numbers outside a range are clamped, not refused: a pressure percentage of 5 becomes 10 and 90
// becomes 75.
TextureCache::GcSettings TextureCache::GcSettings::Parse(const char* pressure_percent, const char* budget_mb,
                                                         const char* idle_seconds, const char* pressure_idle_seconds,
                                                         const char* write_back_tiled) {
    GcSettings out;
    if (pressure_percent != nullptr && *pressure_percent != '\0') {
        char* end = nullptr;
        const long long value = std::strtoll(pressure_percent, &end, 10);
        if (end != pressure_percent) {
            out.pressure_percent = std::clamp<long long>(value, 10, 75);
        }
    }
    out.budget_mb = ParseUnsigned(budget_mb);
    if (const auto idle = ParseUnsigned(idle_seconds)) {
        // 63 is the longest age the 64-entry ring behind TickSecondsAgo can tell apart; 64 would
        // wrap to the current second.
        out.idle_seconds = std::clamp<u64>(*idle, 1, 63);
    }
    if (const auto idle = ParseUnsigned(pressure_idle_seconds)) {
        // Zero is allowed here: the wait in seconds then drops out and the wait in ticks alone
        // decides.
        out.pressure_idle_seconds = std::min<u64>(*idle, 63);
    }
    out.write_back_tiled = write_back_tiled != nullptr && write_back_tiled[0] == '1';
    return out;
}

const TextureCache::GcSettings& TextureCache::GcSettings::FromEnvironment() {
    static const GcSettings settings =
        Parse(std::getenv("KQ_GC_PRESSURE_PERCENT"), std::getenv("KQ_GC_BUDGET_MB"), std::getenv("KQ_GC_IDLE_SECONDS"),
              std::getenv("KQ_GC_PRESSURE_IDLE_SECONDS"), std::getenv("KQ_GC_WRITE_BACK_TILED"));
    return settings;
}

TextureCache::Thresholds TextureCache::SamplerThresholds(u64 max_sampler_allocations) {
    // 64-bit: a driver may report counts near 2^32.
    const u64 s = max_sampler_allocations;
    // For 4000 allocations the thresholds are 3000, 3500 and 3750.
    return {(3 * s) / 4, (7 * s) / 8, (15 * s) / 16};
}

// For 12 GiB, m is 8 GiB, which gives trigger 2, pressure 7.2 and critical 10.4 GiB. For 4 GiB at
// 60 percent, pressure starts at 1.6 GiB and is raised to 2.4, critical is 3.2 and trigger is 0.
TextureCache::Thresholds TextureCache::MemoryThresholds(std::optional<s64> device_budget, s64 pressure_percent) {
    if (!device_budget) {
        // A trigger of 0 means the early return in GarbageCollectImages is not taken, so each run
        // sweeps. Pressure is 1.5 GiB and critical 3 GiB.
        return {0, 0x60000000, 0xC0000000};
    }
    const s64 d = *device_budget;
    const s64 m = std::min<s64>(d, 8 * SGiB);
    s64 pressure = std::min(d - (6 * m) / 10, d - SGiB);
    s64 critical = std::min(d - m / 5, d - 512 * SMiB);
    if (d >= SGiB) {
        // These floors matter on small budgets: at exactly 1 GiB the subtraction above leaves a
        // pressure of 0, which this raises to 256 MiB.
        pressure = std::max(pressure, std::min<s64>(d / 4, 3 * SGiB / 2));
        critical = std::max(critical, std::min<s64>(d / 2, 3 * SGiB));
    } else {
        pressure = std::max<s64>(pressure, 256 * SMiB);
        critical = std::max<s64>(critical, 512 * SMiB);
    }
    if (d < 8 * SGiB) {
        pressure = std::max(pressure, (d / 100) * pressure_percent);
    }
    const s64 trigger = (d - m) / 2;
    return {static_cast<u64>(std::max<s64>(trigger, 0)), static_cast<u64>(std::max<s64>(pressure, 0)),
            static_cast<u64>(std::max<s64>(critical, 0))};
}

// Keeps a ring of 64 seconds holding the tick of the latest run in each, which lets ages in
// seconds be compared with image ticks. It must run before TickSecondsAgo is used in the same
// collection.
void TextureCache::NoteGcSecond() {
    const u64 second = static_cast<u64>(
        std::chrono::duration_cast<std::chrono::seconds>(environment.now().time_since_epoch()).count());
    if (!gc_second_known || second != gc_second) {
        if (!gc_second_known) {
            // With no history yet, every past second maps to the current tick, so the waits in
            // ticks do the limiting at first.
            gc_tick_at_second.fill(gc_tick);
        } else {
            // Seconds without a run carry the tick of the last one.
            for (u64 s = gc_second + 1; s < second && s < gc_second + 64; ++s) {
                gc_tick_at_second[s % 64] = gc_tick;
            }
        }
        gc_second = second;
        gc_second_known = true;
    }
    gc_tick_at_second[second % 64] = gc_tick;
}

u64 TextureCache::TickSecondsAgo(u64 seconds) const {
    // Adding 64 first keeps the unsigned subtraction from wrapping. At second 130, 20 seconds ago
    // is (130 + 64 - 20) % 64 = 46, the slot of second 110.
    return gc_tick_at_second[(gc_second + 64 - seconds % 64) % 64];
}

bool TextureCache::IsPressured() const {
    // Memory and slots count separately: many small images can cause pressure while memory is
    // plentiful.
    return total_used_memory >= memory_thresholds.pressure || SlotsInUse() >= SlotsPressure;
}

bool TextureCache::IsCritical() const {
    return total_used_memory >= memory_thresholds.critical || SlotsInUse() >= SlotsCritical;
}

// Tells whether the contents can go back to guest memory. Multisampled images, images with
// stencil, those without a backing and those whose host format is incompatible with the guest
// format cannot.
bool TextureCache::WritableBack(const Image& image) const {
    return image.info.num_samples == 1 && !image.info.props.has_stencil && image.backing != nullptr &&
           IsVulkanFormatCompatible(image.info.pixel_format, image.backing->image.image_ci.format);
}

void TextureCache::RunGarbageCollector() {
    GarbageCollectImages();
    GarbageCollectSamplers();
    ++gc_tick;
}

void TextureCache::GarbageCollectImages() {
    if (environment.memory_query) {
        const u64 usage = environment.device_usage ? environment.device_usage() : 0;
        // Arena memory that is reserved but unused is not counted as use. With 2000 MiB in use and
        // 200 of a 512 MiB reserve filled, the total is 2000 - 312 = 1688 MiB.
        const u64 unused_reserve = buffer_cache.ArenaReserveBytes() - buffer_cache.ArenaReserveUsedBytes();
        total_used_memory = usage > unused_reserve ? usage - unused_reserve : 0;
        u64 budget = 0;
        if (gc_settings.budget_mb) {
            budget = *gc_settings.budget_mb * MiB;
        } else {
            // The device is asked for its budget on the first run and every 64th after it; the
            // runs between use the stored value.
            if (gc_runs % 64 == 0 && environment.device_budget) {
                gc_budget = environment.device_budget();
            }
            budget = gc_budget;
        }
        // A budget of 0 leaves the earlier thresholds in place. A budget of 8192 MiB gives about
        // 5734, 6963 and 7782 MiB.
        if (budget != 0) {
            memory_thresholds = {(budget / 10) * 7, (budget / 100) * 85, (budget / 100) * 95};
        }
    }
    ++gc_runs;
    // These steps come before the early return so that they happen without memory pressure too.
    // ReportMemory needs the second noted just before it, and it locks `mutex` itself, so it must
    // stay above the lock taken below.
    EraseDeleted();
    NoteGcSecond();
    ReportMemory();
    if (total_used_memory < memory_thresholds.trigger && SlotsInUse() < SlotsTrigger) {
        return;
    }
    const u64 idle_tick = TickSecondsAgo(gc_settings.idle_seconds);
    const u64 pressure_idle_tick = TickSecondsAgo(gc_settings.pressure_idle_seconds);
    const u64 minute_tick = TickSecondsAgo(60);
    const u64 second_tick = TickSecondsAgo(1);
    const auto ago = [&](u64 ticks) { return static_cast<s64>(gc_tick > ticks ? gc_tick - ticks : 0); };

    std::scoped_lock lock{mutex};
    gc_kept = gc_kept_bytes = 0;
    bool pressured = IsPressured();
    if (pressured) {
        // Taking the smaller tick makes an image satisfy both waits. If the tick is 5000 and was
        // 3800 at the start of the idle period, the limit is 3800; had only 10 runs passed, the
        // wait in ticks would set it instead.
        RunSweep({std::min(ago(80), static_cast<s64>(pressure_idle_tick)), 20, true, false}, minute_tick);
    } else {
        RunSweep({std::min(ago(16), static_cast<s64>(idle_tick)), 10, false, false}, minute_tick);
    }
    if (IsCritical()) {
        gc_kept = gc_kept_bytes = 0;
        pressured = IsPressured();
        // The critical stage shortens the wait to one second but demands 160 ticks. If that is not
        // enough, the next sweep drops the wait in seconds altogether.
        RunSweep({std::min(ago(160), static_cast<s64>(second_tick)), 40, pressured, true}, minute_tick);
        if (IsCritical()) {
            pressured = IsPressured();
            RunSweep({ago(160), 40, pressured, true}, minute_tick);
        }
    }
    pressured = IsPressured();
    const auto now = environment.now();
    // Printed at most every five seconds. The eviction, write-back and drop counters are cleared
    // only here, so they add up across the runs between two reports.
    if ((pressured || gc_downloads != 0) && now - gc_report_time >= std::chrono::seconds{5}) {
        std::printf("Texture cache: pressure, %llu of %llu MiB (critical %llu), %zu images and %zu views of %u: %llu "
                    "images evicted, %llu written back since the last report; %llu old GPU-written tiled images "
                    "kept (%llu MiB), %llu dropped\n",
                    static_cast<unsigned long long>(total_used_memory / MiB),
                    static_cast<unsigned long long>(memory_thresholds.pressure / MiB),
                    static_cast<unsigned long long>(memory_thresholds.critical / MiB), slot_images.Size(),
                    slot_image_views.Size(), 65535u, static_cast<unsigned long long>(gc_evictions),
                    static_cast<unsigned long long>(gc_downloads), static_cast<unsigned long long>(gc_kept),
                    static_cast<unsigned long long>(gc_kept_bytes / MiB), static_cast<unsigned long long>(gc_dropped));
        std::fflush(stdout);
        gc_report_time = now;
        gc_evictions = gc_downloads = gc_dropped = 0;
    }
}

// Needs the cache lock. The list is ordered by tick, so the first image newer than the limit ends
// the walk.
void TextureCache::RunSweep(Sweep sweep, u64 minute_tick) {
    u32 examined = 0;
    Image* image = image_lru_cache.First();
    while (image != nullptr && sweep.budget != 0 && examined < MaxSweepImages &&
           static_cast<s64>(image->tick) <= sweep.limit) {
        ++examined;
        // Fetched before the image is freed or moved in the list, since either changes its links.
        Image* const next = Common::LRUCache<Image>::Next(*image);
        const ImageId id = SlotIdOf(*image);
        // Uses `lru_touched_tick` because `tick` is also renewed for images a sweep merely keeps,
        // which would make them look recently used.
        const bool old = sweep.aggressive && image->lru_touched_tick < minute_tick;
        bool evict = true;
        if (IsCleanGpuWritten(*image)) {
            const bool eligible = WritableBack(*image);
            // An image that cannot be written back is kept. So is a tiled one, unless the setting
            // allows it or an aggressive sweep finds it unused for over a minute.
            const bool kept = !eligible || (!old && !gc_settings.write_back_tiled && image->info.IsTiled());
            if (kept && old) {
                ++gc_dropped; // only the GPU has these contents, and they cannot be written back
            } else if (kept) {
                ++gc_kept;
                gc_kept_bytes += image->info.guest_size;
                evict = false;
            } else if (!sweep.pressured) {
                // Without pressure, a GPU-written image is not worth the wait a synchronous
                // write-back brings.
                evict = false;
            } else {
                bool write_back = true;
                if (True(image->flags & ImageFlagBits::MaybeGpuDirty)) {
                    // The read must precede the hash, which is computed from guest memory. A
                    // matching hash means the image is still the newest copy; otherwise it is
                    // evicted without being written back.
                    buffer_cache.ReadMemory(image->info.guest_address, image->info.guest_size, false, false, true);
                    // A GPU buffer write replaced the bytes since: the image is stale.
                    write_back = MaybeDirtyHash(*image) == image->gpu_hash;
                }
                if (write_back) {
                    // The write must finish here: the image is freed below, and removing an image
                    // cancels its deferred write-back.
                    DownloadImageMemory(id, DownloadMemoryFlags::Sync | DownloadMemoryFlags::DiscardBufferCache);
                    ++gc_downloads;
                }
            }
        }
        if (!evict) {
            if (image->tick < gc_tick) {
                // Moves a kept image to the recent end, so later sweeps do not spend their
                // examination cap on the same images again.
                image_lru_cache.Touch(*image, gc_tick);
            }
            image = next;
            continue;
        }
        --sweep.budget;
        ++gc_evictions;
        FreeImage(id);
        image = next;
        // Once usage falls below the level that caused the sweep, the rest is scaled down. If four
        // evictions from 40 end the critical state, 36 becomes 9; if the next one also ends the
        // pressure, 8 becomes 4.
        if (sweep.aggressive) {
            if (total_used_memory < memory_thresholds.critical && SlotsInUse() <= SlotsCritical - 1) {
                sweep.budget /= 4;
                sweep.aggressive = false;
            }
        } else if (sweep.pressured && total_used_memory < memory_thresholds.pressure &&
                   SlotsInUse() <= SlotsPressure - 1) {
            sweep.budget /= 2;
            sweep.pressured = false;
        }
    }
}

void TextureCache::GarbageCollectSamplers() {
    total_used_samplers = samplers.size();
    if (total_used_samplers < sampler_thresholds.trigger) {
        return;
    }
    std::scoped_lock lock{samplers_mutex};
    // Both stages are chosen from the count at entry, so a critical start gets the second sweep
    // even if the first brought the count down: at most 20 + 40 samplers go.
    const u64 at_entry = total_used_samplers;
    const auto sweep = [&](s64 limit, u32 budget) {
        Sampler* sampler = sampler_lru_cache.First();
        while (sampler != nullptr && budget != 0 && static_cast<s64>(sampler->tick) <= limit) {
            Sampler* const next = Common::LRUCache<Sampler>::Next(*sampler);
            const auto it = samplers.find(sampler->hash);
            sampler_lru_cache.Free(*sampler);
            if (it != samplers.end()) {
                // The id is copied before the map entry goes, because erasing invalidates the
                // iterator. The slot is released last, as it holds the sampler being unlinked.
                const Common::SlotId id = it->second;
                samplers.erase(it);
                slot_samplers.erase(id);
            }
            --budget;
            sampler = next;
        }
    };
    const auto ago = [&](u64 ticks) { return static_cast<s64>(gc_tick > ticks ? gc_tick - ticks : 0); };
    if (at_entry < sampler_thresholds.pressure) {
        sweep(ago(16), 10);
    } else {
        sweep(ago(80), 20);
    }
    if (at_entry >= sampler_thresholds.critical) {
        sweep(ago(160), 40);
    }
    total_used_samplers = samplers.size();
}

u64 TextureCache::ReclaimMemoryFor(VAddr addr, u64 size, u64 bytes) {
    // Only images unused for about two seconds qualify; before any run has noted a second, the
    // current tick is the bound.
    const u64 unused_tick = std::min(gc_tick, gc_second_known ? TickSecondsAgo(2) : gc_tick);
    SmallVector<ImageId, 32> taken;
    u64 found = 0;
    for (Image* image = image_lru_cache.First(); image != nullptr && image->tick <= unused_tick && found < bytes;
         image = Common::LRUCache<Image>::Next(*image)) {
        // Leaves out images that would need a write-back, are bound or displayed, or overlap the
        // range being served. The result may fall short of `bytes`, or exceed it by part of the
        // last image.
        if (image->lru_touched_tick < unused_tick && !IsCleanGpuWritten(*image) && !image->scene_proxy &&
            !image->usage.vo_surface && !image->binding.is_bound && !image->binding.is_target &&
            !image->allocation_failed && !image->Overlaps(addr, size)) {
            taken.push_back(SlotIdOf(*image));
            // Sizes are rounded up to whole KiB: 1500 bytes count as 2048.
            found += (image->SizeBytes() + 1023) & ~u64{1023};
        }
    }
    if (taken.empty()) {
        return 0;
    }
    // One wait covers the whole batch, since the images are then deleted at once and submitted GPU
    // work may still use them.
    scheduler.WaitSubmitted();
    for (const ImageId id : taken) {
        Image& image = slot_images[id];
        {
            // The image's lock ends with this block, before DeleteImage, because a mutex must not
            // be destroyed while held.
            std::scoped_lock lock{image.mutex};
            UntrackRange(image);
        }
        UnregisterImage(id);
        DeleteImage(id, true);
        ++gc_evictions;
    }
    return found;
}

void TextureCache::ReportMemory() {
    const auto now = environment.now();
    // The first call only starts the clock, so the first report comes a minute later.
    if (!memory_report_started) {
        memory_report_started = true;
        memory_report_time = now;
        return;
    }
    if (now - memory_report_time < std::chrono::seconds{60}) {
        return;
    }
    memory_report_time = now;
    const u64 minute_tick = TickSecondsAgo(60);
    u64 unused = 0, unused_bytes = 0, tiled = 0, tiled_bytes = 0;
    {
        // The lock covers just the list walk; the process query and the printing happen after it
        // is released.
        std::scoped_lock lock{mutex};
        for (Image* image = image_lru_cache.First(); image != nullptr && image->tick <= minute_tick;
             image = Common::LRUCache<Image>::Next(*image)) {
            ++unused;
            unused_bytes += image->info.guest_size;
            if (image->info.IsTiled() && IsCleanGpuWritten(*image) && WritableBack(*image)) {
                ++tiled;
                tiled_bytes += image->info.guest_size;
            }
        }
    }
    const KqProcessMemory::Usage process = KqProcessMemory::Get();
    const u64 vram = environment.memory_query && environment.device_usage ? environment.device_usage() : 0;
    std::printf("Memory: VRAM %llu MiB; textures %llu (%llu MiB, %llu MiB on the GPU), game memory backing %llu MiB "
                "(reserve %llu of %llu MiB used), unused for a minute %llu (%llu MiB), of them GPU-written tiled "
                "%llu (%llu MiB); process %llu MiB committed, %llu MiB in RAM\n",
                static_cast<unsigned long long>(vram / MiB), static_cast<unsigned long long>(image_count),
                static_cast<unsigned long long>(image_bytes / MiB),
                static_cast<unsigned long long>(image_host_bytes / MiB),
                static_cast<unsigned long long>(buffer_cache.ArenaBackedBytes() / MiB),
                static_cast<unsigned long long>(buffer_cache.ArenaReserveUsedBytes() / MiB),
                static_cast<unsigned long long>(buffer_cache.ArenaReserveBytes() / MiB),
                static_cast<unsigned long long>(unused), static_cast<unsigned long long>(unused_bytes / MiB),
                static_cast<unsigned long long>(tiled), static_cast<unsigned long long>(tiled_bytes / MiB),
                static_cast<unsigned long long>(process.private_bytes / MiB),
                static_cast<unsigned long long>(process.working_set / MiB));
    std::fflush(stdout);
}

} // namespace VideoCore
