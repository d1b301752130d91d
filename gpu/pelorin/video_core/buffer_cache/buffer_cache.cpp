#include "video_core/buffer_cache/buffer_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"
#include "shim/core/memory.h"
#include "shim/kq_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/texture_cache_link.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
namespace {

using AmdGpu::OptimizationDisabled;

constexpr u64 StreamBufferSize = u64{128} << 20;
constexpr u64 GdsBufferSize = u64{64} << 10;
constexpr u64 NullIndexBufferSize = 16;
constexpr u64 MaxReserveSize = u64{512} << 20;
constexpr u64 SerialUploadLimit = u64{2} << 20;
// SynchronizeDmaBuffers walks resident ranges in pieces that fit its u32 sizes.
constexpr u64 DmaSyncChunk = u64{1} << 30;

// Transfer source and destination, uniform, storage, index, vertex, indirect, device address.
constexpr vk::BufferUsageFlags ArenaUsage =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;
static_assert(static_cast<u32>(ArenaUsage) == 0x201F3);

// CMask fill value by sample count (index = log2 of the count); other counts fill with 0.
constexpr std::array<u32, 4> CMaskClearValues{0xFFFFFFFF, 0xDDDDDDDD, 0xEEEEEEEE, 0xFFFFFFFF};
constexpr u32 HTileZmaskUncompressed = 15;

// Guest ranges that ObtainBuffer had to cut, logged once per kind.
enum class ClampKind : u32 { BeyondAddressSpace, PastAddressSpace, PastTwoArenaPages, Count };
constexpr std::array<std::string_view, static_cast<size_t>(ClampKind::Count)> ClampTexts{
    "starts beyond the 40-bit address space",
    "runs past the 40-bit address space",
    "spans more than two arena pages",
};
std::array<std::atomic<bool>, static_cast<size_t>(ClampKind::Count)> g_clamp_logged{};

void LogClampOnce(ClampKind kind, VAddr address, u64 size, u64 kept) {
    if (g_clamp_logged[static_cast<size_t>(kind)].exchange(true)) {
        return;
    }
    LOG_WARNING(Render_Vulkan, "Guest buffer {:#x}+{:#x} {}: only {:#x} bytes are served", address, size,
                ClampTexts[static_cast<size_t>(kind)], kept);
}

std::atomic<bool> g_alias_logged{false};

// Unset: 0, no limit.
u64 ArenaLimitBytes() {
    static const u64 limit = static_cast<u64>(std::max(0L, EmulatorSettingsImpl::Number("KQ_ARENA_LIMIT_MB", 0)))
                             << 20;
    return limit;
}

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
    std::unordered_map<u64, u64> last_use;
    std::array<u64, 7> reuse{};
    std::chrono::steady_clock::time_point window = std::chrono::steady_clock::now();
    u64 calls = 0;
};

constexpr u64 HotWindow = 0x104;
constexpr u64 FineKeyFlag = u64{1} << 40;

u64 RegionKey(VAddr address) {
    return (address >> 28) == HotWindow ? FineKeyFlag | (address >> 20) : address >> 28;
}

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
        if (!coarse && static_cast<double>(region.stream_bytes + region.upload_bytes) < 1e6 * seconds) {
            continue;
        }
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

std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  vk::MemoryPropertyFlags wanted, u32 memory_type_bits) {
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        if ((memory_type_bits & (1u << i)) != 0 && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    return std::nullopt;
}

BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_, Vulkan::Runtime& runtime_,
                         AmdGpu::Liverpool* liverpool_, TextureCacheLink& texture_cache_, PageManager& page_manager)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, staging_pool{runtime_.GetStagingPool()},
      liverpool{liverpool_}, memory{Core::MemoryManager::Instance()}, texture_cache{texture_cache_},
      memory_tracker{std::make_unique<MemoryTracker>(page_manager)},
      stream_buffer{instance_, scheduler_, MemoryType::Stream, StreamBufferSize},
      gds_buffer{instance_, 0, GdsBufferSize, MemoryType::Stream, "GDS Buffer"}, memory_semaphore{instance_} {
    image_miss_cache.fill({0, 0, ~u64{0}});
    const vk::Device device = instance.GetDevice();

    // An arena may span two pages, hence the factor 2.
    const u64 max_buffer_size = instance.GetMaxBufferSize();
    while (arena_page_bits > MIN_ARENA_PAGE_BITS && (u64{2} << arena_page_bits) > max_buffer_size) {
        --arena_page_bits;
    }
    arena_page_size = u64{1} << arena_page_bits;
    num_arena_pages = u64{1} << (ADDRESS_SPACE_BITS - arena_page_bits);
    if (arena_page_bits < MAX_ARENA_PAGE_BITS) {
        LOG_INFO(Render_Vulkan, "Buffer arenas of {} MiB (driver buffer limit {} MiB)", arena_page_size >> 20,
                 max_buffer_size >> 20);
    }

    const vk::BufferCreateInfo probe_ci{
        .flags = vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency,
        .size = arena_page_size,
        .usage = ArenaUsage,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    const vk::MemoryRequirements requirements =
        device.getBufferMemoryRequirements(vk::DeviceBufferMemoryRequirements{.pCreateInfo = &probe_ci})
            .memoryRequirements;
    const u64 alignment = std::max<u64>(requirements.alignment, 1);
    const u64 wanted_block = std::max<u64>(alignment, MIN_BLOCK_SIZE);
    block_size = static_cast<u32>((wanted_block + alignment - 1) / alignment * alignment);
    ASSERT_MSG(std::has_single_bit(block_size), "Sparse block size {} is not a power of 2", block_size);
    block_shift = static_cast<u32>(std::countr_zero(block_size));
    blocks_per_arena_page = static_cast<u32>(arena_page_size / block_size);
    blocks_per_arena_page_shift = static_cast<u32>(arena_page_bits) - block_shift;

    const auto& properties = instance.GetMemoryProperties();
    const std::optional<u32> type_index =
        FindMemoryType(properties, vk::MemoryPropertyFlagBits::eDeviceLocal, requirements.memoryTypeBits);
    ASSERT_MSG(type_index.has_value(), "No device-local memory type can back sparse buffers (type bits {:#x})",
               requirements.memoryTypeBits);
    arena_memory_type_index = *type_index;
    arena_memory_type_bits = requirements.memoryTypeBits;

    if (!instance.IsIntegrated()) {
        const u64 heap_size = properties.memoryHeaps[properties.memoryTypes[arena_memory_type_index].heapIndex].size;
        const u64 wanted = std::min(heap_size / 8, MaxReserveSize) / block_size * block_size;
        const vk::MemoryAllocateFlagsInfo flags_info{.flags = vk::MemoryAllocateFlagBits::eDeviceAddress};
        if (wanted != 0) {
            auto [result, reserve] = device.allocateMemory({.pNext = &flags_info,
                                                            .allocationSize = wanted,
                                                            .memoryTypeIndex = arena_memory_type_index});
            if (result == vk::Result::eSuccess) {
                reserve_memory = reserve;
                reserve_size = wanted;
            }
        }
    }

    fault_manager = std::make_unique<FaultManager>(instance, scheduler, *this, block_shift,
                                                   u64{blocks_per_arena_page} * num_arena_pages);

    // One entry per block of the address space, almost all zero. Where the device memory is host
    // memory anyway, zero pages of the process's own stay untouched until an entry is written;
    // elsewhere the table is device memory cleared once.
    const u64 pagetable_size = u64{blocks_per_arena_page} * num_arena_pages * sizeof(u64);
    bda_pagetable_buffer = HostImportedBuffer::Create(instance, pagetable_size, "BDA Page Table Buffer");
    if (!bda_pagetable_buffer) {
        bda_pagetable_buffer =
            std::make_unique<Buffer>(instance, 0, pagetable_size, MemoryType::DeviceLocal, "BDA Page Table Buffer");
        runtime.FillBuffer(*bda_pagetable_buffer, 0, VK_WHOLE_SIZE, 0);
    }

    if (!instance.IsMaintenance6Supported()) {
        null_index_buffer =
            std::make_unique<Buffer>(instance, 0, NullIndexBufferSize, MemoryType::DeviceLocal, "Null Index Buffer");
        runtime.FillBuffer(*null_index_buffer, 0, VK_WHOLE_SIZE, 0);
    }

    Vulkan::Breadcrumbs::SetDescriber([this](u64 address) { return DescribeGpuAddress(address); });
    scheduler.SetSubmitCallback([this](Vulkan::SubmitInfo& info) { SubmitPendingArenaBinds(info); });

    readbacks_mode = EmulatorSettingsImpl::GetReadbacksMode();
    readback_offload = EmulatorSettingsImpl::IsReadbackOffload();
    if (readbacks_mode != 0) {
        std::printf("GPU readbacks: %s, %s\n", readbacks_mode == 2 ? "precise" : "relaxed",
                    readback_offload ? "offloaded" : "synchronous");
        std::fflush(stdout);
    }
}

BufferCache::~BufferCache() {
    Vulkan::Breadcrumbs::SetDescriber({});
    scheduler.Finish();
    scheduler.SetSubmitCallback({});
    const vk::Device device = instance.GetDevice();
    fault_manager.reset();
    bda_pagetable_buffer.reset();
    null_index_buffer.reset();
    arenas.clear();
    for (const vk::DeviceMemory allocation : arena_allocations) {
        device.freeMemory(allocation);
    }
    if (reserve_memory) {
        device.freeMemory(reserve_memory);
    }
}

Buffer& BufferCache::GetFaultBuffer() {
    return fault_manager->GetFaultBuffer();
}

bool BufferCache::IsBlockResident(u64 block) const {
    return resident_ranges.Overlaps(block, block + 1);
}

std::vector<std::pair<VAddr, u64>> BufferCache::TakeFrameWritten() {
    std::scoped_lock lock{frame_written_mutex};
    return std::exchange(frame_written, {});
}

void BufferCache::TickFrame() {
    if (fault_process_pending) {
        fault_process_pending = false;
        fault_manager->ProcessFaultBuffer();
    }
}

void BufferCache::NoteAddressSpace(u64 size) {
    arena_address_space += size;
    const u64 limit = instance.SparseAddressSpaceSize();
    if (!address_space_noted && arena_address_space > limit) {
        address_space_noted = true;
        std::printf("Buffer cache: arenas take %llu MiB of sparse address space, more than the device's %llu MiB\n",
                    static_cast<unsigned long long>(arena_address_space >> 20),
                    static_cast<unsigned long long>(limit >> 20));
        std::fflush(stdout);
    }
}

const Buffer* BufferCache::GetArena(u64 first_block, u64 last_block) {
    const u64 first_page = first_block >> blocks_per_arena_page_shift;
    const u64 last_page = last_block >> blocks_per_arena_page_shift;
    ASSERT_MSG(last_page >= first_page && last_page - first_page <= 1 && last_page < num_arena_pages,
               "Buffer request cannot span more than two VA arena pages");
    const Buffer* first_arena = address_space[first_page];
    const Buffer* last_arena = address_space[last_page];
    if (first_arena == last_arena && first_arena != nullptr) {
        return first_arena;
    }
    if (first_arena == nullptr && last_arena == nullptr) {
        const VAddr start = (first_block & ~u64{blocks_per_arena_page - 1}) << block_shift;
        const u64 size = (last_page - first_page + 1) << arena_page_bits;
        const Buffer& arena = arenas.emplace_back(instance, start, size, MemoryType::Sparse);
        NoteAddressSpace(size);
        NoteArena(arena, false);
        address_space[first_page] = &arena;
        address_space[last_page] = &arena;
        return &arena;
    }

    LOG_WARNING(Render, "Migrating arena");
    const VAddr first_addr = first_arena ? first_arena->CpuAddr() : first_page << arena_page_bits;
    const u64 first_size = first_arena ? first_arena->SizeBytes() : arena_page_size;
    const u64 last_size = last_arena ? last_arena->SizeBytes() : arena_page_size;
    const Buffer& arena = arenas.emplace_back(instance, first_addr, first_size + last_size, MemoryType::Sparse);
    NoteAddressSpace(first_size + last_size);
    NoteArena(arena, true);

    ArenaBinds& binds = BindsForArena(&arena);
    const u64 base = first_addr >> block_shift;
    const u64 end = (first_addr + first_size + last_size) >> block_shift;
    for (auto it = resident_ranges.FirstEndingAbove(base); it != resident_ranges.end() && it->start < end; ++it) {
        const u64 start = std::max(it->start, base);
        const u64 stop = std::min(it->end, end);
        binds.binds.push_back({
            .resourceOffset = (start - base) << block_shift,
            .size = (stop - start) << block_shift,
            .memory = it->memory,
            .memoryOffset = (start - it->start + it->offset) << block_shift,
        });
    }
    const u64 first_index = first_addr >> arena_page_bits;
    for (u64 page = 0; page < (first_size >> arena_page_bits); ++page) {
        address_space[first_index + page] = &arena;
    }
    for (u64 page = 0; page < (last_size >> arena_page_bits); ++page) {
        address_space[last_page + page] = &arena;
    }
    return &arena;
}

void BufferCache::NoteArena(const Buffer& arena, bool migrated) {
    const u64 gpu = arena.BufferDeviceAddress();
    std::printf("Buffer cache: arena %zu, guest %#llx..%#llx at GPU %#llx..%#llx%s\n", arenas.size() - 1,
                static_cast<unsigned long long>(arena.CpuAddr()),
                static_cast<unsigned long long>(arena.CpuAddr() + arena.SizeBytes()),
                static_cast<unsigned long long>(gpu), static_cast<unsigned long long>(gpu + arena.SizeBytes()),
                migrated ? " (two arenas merged)" : "");
    std::fflush(stdout);
    Vulkan::Breadcrumbs::NoteRange(gpu, arena.SizeBytes(),
                                   fmt::format("buffer cache arena {} (guest {:#x})", arenas.size() - 1, arena.CpuAddr()));
}

BufferCache::ArenaBinds& BufferCache::BindsForArena(const Buffer* arena) {
    for (ArenaBinds& entry : pending_binds) {
        if (entry.arena == arena) {
            return entry;
        }
    }
    return pending_binds.emplace_back(ArenaBinds{arena, {}});
}

void BufferCache::EnsureResident(const Buffer* arena, u64 first_block, u64 last_block) {
    IntervalList<Interval> bind_ranges;
    u64 resident_blocks = 0;
    u64 cursor = first_block;
    const u64 end_block = last_block + 1;
    for (auto it = resident_ranges.FirstEndingAbove(first_block); it != resident_ranges.end() && cursor < end_block;
         ++it) {
        if (it->start > cursor) {
            const u64 gap_end = std::min(it->start, end_block);
            bind_ranges.Add({cursor, gap_end});
            resident_blocks += gap_end - cursor;
        }
        cursor = std::max(cursor, it->end);
    }
    if (cursor < end_block) {
        bind_ranges.Add({cursor, end_block});
        resident_blocks += end_block - cursor;
    }
    if (resident_blocks == 0) {
        return;
    }
    const KqStats::ScopedTimer timer{KqStats::t_resident};
    const vk::Device device = instance.GetDevice();
    const u64 size = resident_blocks << block_shift;
    const vk::MemoryAllocateFlagsInfo flags_info{.flags = vk::MemoryAllocateFlagBits::eDeviceAddress};
    vk::MemoryAllocateInfo alloc_info{
        .pNext = &flags_info,
        .allocationSize = size,
        .memoryTypeIndex = arena_memory_type_index,
    };

    static u64 arena_allocated = 0;
    const u64 arena_limit = ArenaLimitBytes();
    vk::DeviceMemory memory_block{};
    u64 memory_offset = 0;
    vk::Result result = vk::Result::eErrorOutOfDeviceMemory;
    if (arena_limit == 0 || arena_allocated + size <= arena_limit) {
        auto [alloc_result, allocation] = device.allocateMemory(alloc_info);
        result = alloc_result;
        if (result == vk::Result::eSuccess) {
            arena_allocated += size;
            memory_block = allocation;
            arena_allocations.push_back(allocation);
        }
    }
    if (!memory_block && result == vk::Result::eErrorOutOfDeviceMemory) {
        const auto& properties = instance.GetMemoryProperties();
        const u32 arena_heap = properties.memoryTypes[arena_memory_type_index].heapIndex;
        for (u32 i = 0; i < properties.memoryTypeCount && !memory_block; ++i) {
            if ((arena_memory_type_bits & (1u << i)) == 0 || properties.memoryTypes[i].heapIndex == arena_heap) {
                continue;
            }
            alloc_info.memoryTypeIndex = i;
            auto [alloc_result, allocation] = device.allocateMemory(alloc_info);
            if (alloc_result == vk::Result::eSuccess) {
                Vulkan::NoteOverBudget("buffer");
                memory_block = allocation;
                arena_allocations.push_back(allocation);
            }
        }
        if (!memory_block && reserve_memory && reserve_size - reserve_used >= size) {
            const u64 old_used = reserve_used;
            memory_block = reserve_memory;
            memory_offset = reserve_used;
            reserve_used += size;
            if (old_used == 0 || old_used * 4 / reserve_size != reserve_used * 4 / reserve_size) {
                std::printf("GPU: video memory full: game memory from its reserve (%llu of %llu MiB used)\n",
                            static_cast<unsigned long long>(reserve_used >> 20),
                            static_cast<unsigned long long>(reserve_size >> 20));
                std::fflush(stdout);
            }
        }
        if (!memory_block) {
            std::printf("GPU: video memory full: no room for %llu MiB of game memory (only VRAM can hold it on this "
                        "GPU). A lower output resolution or upscaler preset needs less.\n",
                        static_cast<unsigned long long>(size >> 20));
            std::fflush(stdout);
        }
    }
    ASSERT_MSG(memory_block, "vk::Result={}", vk::to_string(result));

    arena_backed += size;
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(resident_blocks * sizeof(u64), MemoryType::HostUncached, 0, false, false);
    ArenaBinds& binds = BindsForArena(arena);
    const u64 arena_address = arena->BufferDeviceAddress();
    SmallVector<vk::BufferCopy, 4> copies;
    u64 running_offset = memory_offset;
    u64 staging_offset = 0;
    for (const Interval& gap : bind_ranges) {
        const u64 blocks = gap.end - gap.start;
        resident_ranges.Add({gap.start, gap.end, memory_block, running_offset >> block_shift});
        LOG_INFO(Render, "Making range start={}, end={} resident", gap.start, gap.end);
        const u64 resource_offset = (gap.start << block_shift) - arena->CpuAddr();
        binds.binds.push_back({
            .resourceOffset = resource_offset,
            .size = blocks << block_shift,
            .memory = memory_block,
            .memoryOffset = running_offset,
        });
        for (u64 k = 0; k < blocks; ++k) {
            const u64 entry = arena_address + resource_offset + k * block_size;
            std::memcpy(staging.mapped + staging_offset + k * sizeof(u64), &entry, sizeof(entry));
        }
        copies.push_back({
            .srcOffset = staging.offset + staging_offset,
            .dstOffset = gap.start * sizeof(u64),
            .size = blocks * sizeof(u64),
        });
        staging_offset += blocks * sizeof(u64);
        running_offset += blocks << block_shift;
    }
    staging.Flush();
    runtime.CopyBuffer(*staging.buffer, *bda_pagetable_buffer, std::span{copies.data(), copies.size()});
}

void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo& info) {
    if (pending_binds.empty()) {
        return;
    }
    SmallVector<vk::SparseBufferMemoryBindInfo, 4> buffer_binds;
    u64 bind_count = 0;
    for (const ArenaBinds& entry : pending_binds) {
        if (entry.binds.empty()) {
            continue;
        }
        buffer_binds.push_back({
            .buffer = entry.arena->Handle(),
            .bindCount = static_cast<u32>(entry.binds.size()),
            .pBinds = entry.binds.data(),
        });
        bind_count += entry.binds.size();
    }
    if (buffer_binds.empty()) {
        pending_binds.clear();
        return;
    }
    const u64 signal_tick = memory_semaphore.NextTick();
    const vk::TimelineSemaphoreSubmitInfo timeline{
        .signalSemaphoreValueCount = 1,
        .pSignalSemaphoreValues = &signal_tick,
    };
    const vk::Semaphore signal = memory_semaphore.Handle();
    const vk::BindSparseInfo bind_info{
        .pNext = &timeline,
        .bufferBindCount = static_cast<u32>(buffer_binds.size()),
        .pBufferBinds = buffer_binds.data(),
        .signalSemaphoreCount = 1,
        .pSignalSemaphores = &signal,
    };
    vk::Result result;
    {
        std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
        result = instance.GetGraphicsQueue().bindSparse(bind_info, vk::Fence{});
    }
    if (result == vk::Result::eErrorDeviceLost) {
        instance.ReportDeviceLost("sparse binding");
        ASSERT_MSG(false, "Device lost during submit");
    }
    // The submission would wait for a signal that never comes, or touch unbound memory.
    ASSERT_MSG(result == vk::Result::eSuccess, "Sparse binding of {} ranges failed: vk::Result={}", bind_count,
               vk::to_string(result));
    info.AddWait(signal, signal_tick);
    pending_binds.clear();
}

std::string BufferCache::DescribeGpuAddress(u64 gpu_address) const {
    for (size_t index = 0; index < arenas.size(); ++index) {
        const Buffer& arena = arenas[index];
        const u64 address = arena.BufferDeviceAddress();
        if (gpu_address < address || gpu_address >= address + arena.SizeBytes()) {
            continue;
        }
        const u64 offset = gpu_address - address;
        const VAddr guest = offset + arena.CpuAddr();
        const u64 block = guest >> block_shift;
        const bool resident = IsBlockResident(block);
        const bool replaced = address_space[guest >> arena_page_bits] != &arena;
        bool pending = false;
        for (const ArenaBinds& entry : pending_binds) {
            if (entry.arena != &arena) {
                continue;
            }
            for (const vk::SparseMemoryBind& bind : entry.binds) {
                pending = pending || (bind.resourceOffset <= offset && offset < bind.resourceOffset + bind.size);
            }
        }
        return fmt::format("buffer cache: guest address {:#x} in arena {}{}; block {} {}{}", guest, index,
                           replaced ? " (replaced by a merged arena)" : "", block,
                           resident ? "resident" : "NOT resident (no memory bound)",
                           pending ? ", its bind not submitted yet" : "");
    }
    return fmt::format("buffer cache: not in any of its {} arenas", arenas.size());
}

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

std::pair<const Buffer*, u64> BufferCache::ObtainBuffer(VAddr device_addr, u32 size, ObtainBufferFlags flags) {
    const bool stats_on = BufferStatsEnabled();
    if (stats_on) {
        BufferStats& stats = Stats();
        if (++stats.calls % 4096 == 0 && std::chrono::steady_clock::now() - stats.window >= std::chrono::seconds{5}) {
            PrintBufferStats(stats);
        }
        if ((device_addr >> 28) == HotWindow && size != 0) {
            const u64 frame = KqStats::gpu_frames.load(std::memory_order_relaxed);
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
    bool to_stream = !is_written && !True(flags, ObtainBufferFlags::IgnoreStreamBuffer) && size <= STREAM_THRESHOLD &&
                     (size == 0 || !memory_tracker->IsRegionGpuModified(device_addr, size));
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
            if (const std::optional<u64> offset = stream_buffer.Reserve(size, alignment, true)) {
                if (size != 0) {
                    u8* const destination = stream_buffer.MappedData().data() + *offset;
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
        const u32 kept = static_cast<u32>(AddressSpaceEnd - device_addr);
        LogClampOnce(ClampKind::PastAddressSpace, device_addr, size, kept);
        size = kept;
    }
    const u64 first_page = device_addr >> arena_page_bits;
    if (size != 0 && ((device_addr + size - 1) >> arena_page_bits) > first_page + 1) {
        const u32 kept = static_cast<u32>(((first_page + 2) << arena_page_bits) - device_addr);
        LogClampOnce(ClampKind::PastTwoArenaPages, device_addr, size, kept);
        size = kept;
    }
    const u64 first_block = device_addr >> block_shift;
    const u64 last_block = (device_addr + std::max<u32>(size, 1) - 1) >> block_shift;
    const Buffer* arena = GetArena(first_block, last_block);
    EnsureResident(arena, first_block, last_block);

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
        gpu_modified_ranges.Add(device_addr, size);
        if (size <= AsyncReadbackMaxRange) {
            std::scoped_lock lock{frame_written_mutex};
            frame_written.emplace_back(device_addr, size);
        }
    }
    return {arena, device_addr - arena->CpuAddr()};
}

bool BufferCache::SynchronizeMemory(const Buffer* arena, VAddr device_addr, u32 size, bool is_written,
                                    bool is_texel_buffer) {
    u64 total_size_bytes = 0;
    CopyList copies;
    memory_tracker->ForEachUploadRange(device_addr, size, is_written, [&](VAddr address, u64 bytes) {
        copies.push_back({.srcOffset = total_size_bytes, .dstOffset = address, .size = bytes});
        total_size_bytes += bytes;
    });
    if (const Buffer* source = UploadCopies(arena, copies, total_size_bytes)) {
        runtime.CopyBuffer(*source, *arena, std::span{copies.data(), copies.size()});
    }
    if (is_texel_buffer && !is_written) {
        return SynchronizeMemoryFromImage(arena, device_addr, size);
    }
    return false;
}

UploadPath BufferCache::ChooseUploadPath(u64 total, size_t count, bool pool_disabled) {
    if (!pool_disabled) {
        return total < UploadGroupBytes ? UploadPath::SmallCopies : UploadPath::PoolGroups;
    }
    return total < SerialUploadLimit || count == 1 ? UploadPath::Serial : UploadPath::ParallelLoop;
}

const Buffer* BufferCache::UploadCopies(const Buffer* arena, CopyList& copies, u64 total_size_bytes) {
    if (copies.empty()) {
        return nullptr;
    }
    KqStats::buffer_upload_bytes.fetch_add(total_size_bytes, std::memory_order_relaxed);
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(total_size_bytes, MemoryType::HostUncached, 0, false, false);
    Buffer* const staging_buffer = staging.buffer;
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
            auto group = std::make_shared<SmallVector<HostCopy, 8>>();
            for (size_t i = first; i < last; ++i) {
                group->push_back({copies[i].dstOffset, destination(copies[i]), copies[i].size});
            }
            KqCopy::Async([this, group, staging_buffer, offset = staging.offset, size = staging.size] {
                for (const HostCopy& copy : *group) {
                    memory->CopySparseMemory(copy.source, copy.destination, copy.size);
                }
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
        KqCopy::ParallelFor(copies.size(), [&](u64 i) {
            memory->CopySparseMemory(copies[i].dstOffset, destination(copies[i]), copies[i].size);
        });
        staging.Flush();
        break;
    }

    for (vk::BufferCopy& copy : copies) {
        copy.srcOffset += staging.offset;
        copy.dstOffset -= arena->CpuAddr();
    }
    return staging_buffer;
}

void BufferCache::RunGuestCopy(const KqCopy::Item& item) {
    auto* const cache = static_cast<BufferCache*>(item.context);
    auto* const buffer = reinterpret_cast<Buffer*>(item.extra);
    auto* const destination = reinterpret_cast<u8*>(item.destination);
    cache->memory->CopySparseMemory(item.source, destination, item.size);
    buffer->Flush(static_cast<u64>(destination - buffer->MappedData().data()), item.size);
}

void BufferCache::SmallGuestCopy(const KqCopy::Item& item) {
    if (scheduler.IsRecordingDeferred() && !OptimizationDisabled(AmdGpu::OptRecordedHostCopies)) {
        scheduler.RecordHostCopy([item] { item.run(item); });
        return;
    }
    KqCopy::QueueCopy(item);
}

bool BufferCache::SynchronizeMemoryFromImage(const Buffer* arena, VAddr device_addr, u32 size) {
    if (const std::optional<SurfaceMeta> meta = texture_cache.FindSurfaceMeta(device_addr)) {
        switch (meta->type) {
        case MetaType::CMask: {
            const u32 samples = meta->num_samples;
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

    ImageMiss& miss = image_miss_cache[((static_cast<u32>(device_addr) >> 6) ^ (size * 177u)) & 255u];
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
        if (u64{layout.offset} + layout.size + arena_offset > arena->SizeBytes()) {
            break;
        }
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

std::pair<const Buffer*, u64> BufferCache::ObtainBufferForImage(VAddr device_addr, u32 size) {
    if (memory_tracker->IsRegionGpuModified(device_addr, size)) {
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
        for (u64 offset = 0; offset < size; offset += UploadGroupBytes) {
            KqCopy::Async([chunk = item(offset, std::min<u64>(UploadGroupBytes, size - offset))] { chunk.run(chunk); });
        }
    }
    return {staging.buffer, staging.offset};
}

void BufferCache::SynchronizeDmaBuffers() {
    fault_process_pending = true;
    for (const Backing& backing : resident_ranges) {
        for (u64 start = backing.start << block_shift; start < (backing.end << block_shift);) {
            const u64 page_end = ((start >> arena_page_bits) + 1) << arena_page_bits;
            const u64 end = std::min({backing.end << block_shift, page_end, start + DmaSyncChunk});
            SynchronizeMemory(address_space[start >> arena_page_bits], start, static_cast<u32>(end - start), false,
                              false);
            start = end;
        }
    }
}

void BufferCache::MarkRegionAsGpuModified(VAddr addr, u64 size) {
    texture_cache.MarkAsMaybeGpuDirty(addr, size);
    memory_tracker->MarkRegionAsGpuModified(addr, size);
    gpu_modified_ranges.Add(addr, size);
}

void BufferCache::UnmarkRegionAsGpuModified(VAddr addr, u64 size, bool is_write) {
    memory_tracker->UnmarkRegionAsGpuModified(addr, size, is_write);
    gpu_modified_ranges.Subtract(addr, size);
}

bool BufferCache::IsRegionGpuModified(VAddr addr, u64 size) {
    return memory_tracker->IsRegionGpuModified(addr, size);
}

bool BufferCache::IsRegionCpuModified(VAddr addr, u64 size) {
    return memory_tracker->IsRegionCpuModified(addr, size);
}

void BufferCache::InvalidateMemory(VAddr device_addr, u64 size, bool assume_locks) {
    if (size == 0) {
        return;
    }
    if (readbacks_mode == 0) {
        memory_tracker->MarkRegionAsCpuModified(device_addr, size);
        return;
    }
    bool holds_gpu_data = false;
    memory_tracker->InvalidateRegion(device_addr, size, [&holds_gpu_data] { holds_gpu_data = true; });
    if (holds_gpu_data) {
        ReadMemory(device_addr, size, true, false, assume_locks);
    }
}

u64 BufferCache::FaultWindowBytes(const char* value) {
    constexpr u64 min_kib = 4;
    constexpr u64 max_kib = 1024;
    if (value == nullptr) {
        return 256 * 1024;
    }
    char* end = nullptr;
    const unsigned long long kib = std::strtoull(value, &end, 10);
    if (end == value || *value == '-') {
        return 256 * 1024;
    }
    return std::bit_ceil(std::clamp<u64>(kib, min_kib, max_kib)) * 1024;
}

void BufferCache::ExtendWriteFault(VAddr device_addr) {
    static const u64 window = FaultWindowBytes(std::getenv("KQ_FAULT_WINDOW"));
    if (window <= 4096 || AmdGpu::OptimizationDisabled(AmdGpu::OptFaultWindow)) {
        return;
    }
    // A power of two of at most 1 MiB, so the window never crosses a tracker region.
    memory_tracker->ExtendWriteFault(device_addr & ~(window - 1), window);
}

u64 BufferCache::CollectDownloads(const Buffer* arena, VAddr device_addr, u64 size, DownloadCopies& copies,
                                  bool* had_gpu_pages) {
    u64 total_size_bytes = 0;
    bool found = false;
    memory_tracker->ForEachDownloadRange<false>(device_addr, size, [&](VAddr run, u64 length) {
        found = true;
        gpu_modified_ranges.ForEachInRange(run, length, [&](VAddr start, VAddr end) {
            const u64 bytes = end - start;
            copies.push_back(vk::BufferCopy{start - arena->CpuAddr(), total_size_bytes, bytes});
            total_size_bytes += (bytes + 63) & ~u64{63};
        });
        gpu_modified_ranges.Subtract(run, length);
    });
    if (had_gpu_pages != nullptr) {
        *had_gpu_pages = found;
    }
    return total_size_bytes;
}

void BufferCache::DownloadMemory(const Buffer* arena, VAddr device_addr, u64 size, bool is_write, bool async) {
    if (readback_offload) {
        // A guest thread may be writing an overlapping window back: its pages end GPU-modified
        // only then, and any bytes it hands back must be in gpu_modified_ranges first.
        std::unique_lock lock{readback_mutex};
        readback_cv.wait(lock, [&] { return !PendingOverlaps(device_addr, size); });
        MergeReadbackReturns();
    }
    DownloadCopies copies;
    bool had_gpu_pages = false;
    const u64 total = CollectDownloads(arena, device_addr, size, copies, &had_gpu_pages);
    if (!had_gpu_pages) {
        return;
    }
    if (copies.empty()) {
        // The runs already left gpu_modified_ranges (an image's edge pages were read back): their
        // pages must not stay GPU-modified, or every later access faults again.
        memory_tracker->UnmarkRegionAsGpuModified(device_addr, size, false);
        if (is_write) {
            memory_tracker->MarkRegionAsCpuModified(device_addr, size);
        }
        return;
    }
    const Vulkan::StagingBufferRef staging = staging_pool.Request(total, MemoryType::HostCached, 16, async);
    for (vk::BufferCopy& copy : copies) {
        copy.dstOffset += staging.offset;
    }
    runtime.CopyBuffer(*arena, *staging.buffer, std::span<const vk::BufferCopy>{copies.data(), copies.size()});
    const VAddr arena_base = arena->CpuAddr();
    auto write_data = [this, staging, copies, arena_base, device_addr, size, is_write, async, total] {
        staging.buffer->Invalidate(staging.offset, total);
        const u8* data = staging.buffer->MappedData().data();
        for (const vk::BufferCopy& copy : copies) {
            memory->TryWriteBacking(arena_base + copy.srcOffset, data + copy.dstOffset, copy.size);
        }
        memory_tracker->UnmarkRegionAsGpuModified(device_addr, size, false);
        if (is_write) {
            memory_tracker->MarkRegionAsCpuModified(device_addr, size);
        }
        if (async) {
            staging_pool.FreeDeferred(staging);
        }
    };
    if (async) {
        scheduler.DeferOperation(std::move(write_data));
        return;
    }
    scheduler.Finish();
    write_data();
}

void ReadbackTrace::Note(VAddr address, u64 size, bool is_write) {
    std::scoped_lock lock{mutex};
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
    std::partial_sort(counts.begin(), counts.begin() + shown, counts.end(), std::greater<>{});
    std::printf("Readback counts after %llu:", static_cast<unsigned long long>(total));
    for (size_t i = 0; i < shown; ++i) {
        std::printf(" %#llx=%llu", static_cast<unsigned long long>(counts[i].second),
                    static_cast<unsigned long long>(counts[i].first));
    }
    std::printf("\n");
    std::fflush(stdout);
}

template <typename Func>
void BufferCache::RunOnGpuThread(Func&& func) {
    if (liverpool == nullptr || !liverpool->HasGpuThread() ||
        liverpool->GetGpuCommandProcessorThread() == std::this_thread::get_id()) {
        func();
        return;
    }
    liverpool->SendCommand<true>(std::forward<Func>(func));
}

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

void BufferCache::FlushReadback(VAddr device_addr, u64 size, bool is_write, bool async) {
    const VAddr aligned = device_addr & ~(ReadbackWindowSize - 1);
    // Nothing the GPU wrote around the range: no arena needs to exist for it.
    if (!memory_tracker->IsRegionGpuModified(aligned, std::max(device_addr + size, aligned + ReadbackWindowSize) -
                                                          aligned)) {
        if (is_write) {
            memory_tracker->MarkRegionAsCpuModified(device_addr, size);
        }
        return;
    }
    const Buffer* arena = GetArena(device_addr >> block_shift, (device_addr + size - 1) >> block_shift);
    const VAddr arena_end = arena->CpuAddr() + arena->SizeBytes();
    const VAddr start = std::max(aligned, arena->CpuAddr());
    const VAddr end = std::min(arena_end, std::max(device_addr + size, start + ReadbackWindowSize));
    if (is_write && !async) {
        DownloadMemory(arena, start, end - start, false, false);
        memory_tracker->MarkRegionAsCpuModified(device_addr, size);
    } else {
        DownloadMemory(arena, start, end - start, is_write, async);
    }
}

bool BufferCache::PendingOverlaps(VAddr address, u64 size) const {
    return std::any_of(pending_readbacks.begin(), pending_readbacks.end(), [&](VAddr window) {
        return window < address + size && address < window + ReadbackWindowSize;
    });
}

bool BufferCache::IsReadbackResolved(VAddr device_addr, u64 size, bool is_write) {
    if (!is_write) {
        return !memory_tracker->IsRegionGpuModified(device_addr, size);
    }
    if (readbacks_mode == 0) {
        memory_tracker->MarkRegionAsCpuModified(device_addr, size);
        return true;
    }
    bool resolved = true;
    memory_tracker->InvalidateRegion(device_addr, size, [&resolved] { resolved = false; });
    return resolved;
}

bool BufferCache::OffloadReadback(VAddr device_addr, u64 size, bool is_write) {
    // The copy is recorded on the command processor's thread while this one waits: there must be
    // one, and it must not be this one.
    if (liverpool == nullptr || !liverpool->HasGpuThread() ||
        liverpool->GetGpuCommandProcessorThread() == std::this_thread::get_id()) {
        return false;
    }
    const VAddr window = device_addr & ~(ReadbackWindowSize - 1);
    if (device_addr + size > window + ReadbackWindowSize) {
        return false;
    }
    for (u32 attempts = 0; attempts < 2;) {
        if (WaitPendingReadback(window, device_addr, size, is_write)) {
            return true;
        }
        Readback job{.window = window};
        liverpool->SendCommand<true>([this, &job] { RecordReadback(job); });
        if (job.busy) {
            std::unique_lock lock{readback_mutex};
            readback_cv.wait(lock, [&] { return !PendingOverlaps(window, ReadbackWindowSize); });
        } else {
            ++attempts;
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

void BufferCache::RecordReadback(Readback& job) {
    const u64 block = job.window >> block_shift;
    const Buffer* arena = GetArena(block, block);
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
    job.write_seq = memory_tracker->GpuWriteSeq(job.window, ReadbackWindowSize);
    runtime.CopyBuffer(*arena, *job.staging.buffer, std::span<const vk::BufferCopy>{job.copies.data(), job.copies.size()});
    job.tick = scheduler.CurrentTick();
    scheduler.Flush();
}

u64 BufferCache::ClaimReadbackWindow(const Buffer* arena, VAddr window, DownloadCopies& copies) {
    std::scoped_lock lock{readback_mutex};
    if (PendingOverlaps(window, ReadbackWindowSize)) {
        return 0;
    }
    MergeReadbackReturns();
    bool had_gpu_pages = false;
    const u64 total = CollectDownloads(arena, window, ReadbackWindowSize, copies, &had_gpu_pages);
    if (total != 0) {
        pending_readbacks.push_back(window);
        num_pending_readbacks.store(static_cast<u32>(pending_readbacks.size()), std::memory_order_release);
    } else if (had_gpu_pages) {
        // Their bytes already left gpu_modified_ranges: nothing to copy, and nothing to wait for.
        memory_tracker->UnmarkRegionAsGpuModified(window, ReadbackWindowSize, false);
    }
    return total;
}

void BufferCache::FinishReadback(Readback& job) {
    job.staging.Invalidate();
    for (const vk::BufferCopy& copy : job.copies) {
        memory->TryWriteBacking(job.arena_base + copy.srcOffset,
                                job.staging.mapped + (copy.dstOffset - job.staging.offset), copy.size);
    }
    const bool unmarked = memory_tracker->TryUnmarkRegionAsGpuModified(job.window, ReadbackWindowSize, job.write_seq);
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
        liverpool->SendCommand<false>([this, staging = job.staging] { staging_pool.FreeDeferred(staging); });
    } else {
        staging_pool.FreeDeferred(job.staging);
    }
}

void BufferCache::MergeReadbackReturns() {
    for (const auto& [address, size] : readback_returns) {
        gpu_modified_ranges.Add(address, size);
    }
    readback_returns.clear();
}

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

bool StartsWith(const char* value, char first) {
    return value != nullptr && value[0] == first;
}

} // namespace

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
        const size_t bucket = size <= 256 ? 0 : size <= 4096 ? 1 : size <= 65536 ? 2 : 3;
        KqStats::async_ranges[bucket].fetch_add(1, std::memory_order_relaxed);
        KqStats::async_bytes.fetch_add(size, std::memory_order_relaxed);
        total += AlignUp64(size);
    }
    static std::atomic<u32> reported{0};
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
                memory_tracker->ForEachPartNotCpuModified(entry.addr, entry.size, [&](VAddr address, u64 size) {
                    memory->TryWriteBacking(address, download.mapped + entry.staging_offset + (address - entry.addr),
                                            size);
                });
            }
        }
        staging_pool.FreeDeferred(download);
    });
}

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
        gpu_modified_ranges.ForEachInRange(start, end - start, [&](VAddr begin, VAddr stop) {
            copies.push_back({offset + (begin - first_page), total, stop - begin});
            total += AlignUp64(stop - begin);
        });
    };
    collect(first_page, address);
    collect(image_end, end_page);
    gpu_modified_ranges.Subtract(first_page, end_page - first_page);
    if (copies.empty()) {
        return;
    }
    const Vulkan::StagingBufferRef staging = staging_pool.Request(total, MemoryType::HostCached, 16, true, false);
    for (vk::BufferCopy& copy : copies) {
        copy.dstOffset += staging.offset;
    }
    scheduler.EndRendering();
    runtime.CopyBuffer(*buffer, *staging.buffer, std::span<const vk::BufferCopy>{copies.data(), copies.size()});
    const VAddr buffer_base = buffer->CpuAddr();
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
