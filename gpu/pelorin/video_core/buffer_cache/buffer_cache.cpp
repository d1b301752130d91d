// The buffer cache's construction, arenas and residency; lookups and uploads are in
// buffer_cache_upload.cpp, what the coherence owner asks of the cache in buffer_cache_coherence.cpp
// and readbacks in buffer_cache_readback.cpp.
#include "video_core/buffer_cache/buffer_cache.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"
#include "shim/core/memory.h"
#include "shim/kq_stats.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/buffer_cache/memory_coherence.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace VideoCore {
namespace {

constexpr u64 StreamBufferSize = u64{128} << 20;
constexpr u64 GdsBufferSize = u64{64} << 10;
constexpr u64 NullIndexBufferSize = 16;
constexpr u64 MaxReserveSize = u64{512} << 20;

// Transfer source and destination, uniform, storage, index, vertex, indirect, device address.
constexpr vk::BufferUsageFlags ArenaUsage =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;
static_assert(static_cast<u32>(ArenaUsage) == 0x201F3);

// Unset: 0, no limit.
u64 ArenaLimitBytes() {
    // Read once, at the first call; later changes of the setting have no effect. Negative values
    // count as 0, and 2048 gives 2 GiB.
    static const u64 limit = static_cast<u64>(std::max(0L, EmulatorSettingsImpl::Number("KQ_ARENA_LIMIT_MB", 0)))
                             << 20;
    return limit;
}

} // namespace

// The order matters: the arena page size is settled first, then the block size, since the page
// table, the fault manager and the reserve are all sized from them. The callbacks come after the
// state they use.
BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_, Vulkan::Runtime& runtime_,
                         AmdGpu::Liverpool* liverpool_, TextureCacheLink& texture_cache_, PageManager& page_manager)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, staging_pool{runtime_.GetStagingPool()},
      liverpool{liverpool_}, memory{Core::MemoryManager::Instance()}, texture_cache{texture_cache_},
      coherence{std::make_unique<MemoryCoherence>(page_manager)},
      stream_buffer{instance_, scheduler_, MemoryType::Stream, StreamBufferSize},
      gds_buffer{instance_, 0, GdsBufferSize, MemoryType::Stream, "GDS Buffer"}, memory_semaphore{instance_} {
    image_miss_cache.fill({0, 0, ~u64{0}});
    const vk::Device device = instance.GetDevice();

    // An arena may span two pages, hence the factor 2.
    const u64 max_buffer_size = instance.GetMaxBufferSize();
    // Shrinks the page until a two-page arena fits the driver's limit or the minimum is reached.
    // With a limit of 4 GiB, 31 bits are accepted because 2 << 31 is exactly 4 GiB.
    while (arena_page_bits > MIN_ARENA_PAGE_BITS && (u64{2} << arena_page_bits) > max_buffer_size) {
        --arena_page_bits;
    }
    arena_page_size = u64{1} << arena_page_bits;
    num_arena_pages = u64{1} << (ADDRESS_SPACE_BITS - arena_page_bits);
    if (arena_page_bits < MAX_ARENA_PAGE_BITS) {
        LOG_INFO(Render_Vulkan, "Buffer arenas of {} MiB (driver buffer limit {} MiB)", arena_page_size >> 20,
                 max_buffer_size >> 20);
    }

    // Describes a buffer that is never created: the query below returns the requirements from the
    // create info alone. Flags and usage must match those of the real arenas for the answer to
    // hold for them.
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
    // Rounds the wanted size up to a multiple of the driver's alignment, so that every block can
    // be bound on its own. It must be a power of two because addresses are turned into blocks by
    // shifting.
    block_size = static_cast<u32>((wanted_block + alignment - 1) / alignment * alignment);
    ASSERT_MSG(std::has_single_bit(block_size), "Sparse block size {} is not a power of 2", block_size);
    block_shift = static_cast<u32>(std::countr_zero(block_size));
    blocks_per_arena_page = static_cast<u32>(arena_page_size / block_size);
    blocks_per_arena_page_shift = static_cast<u32>(arena_page_bits) - block_shift;

    // The arenas' memory is allocated here (sparse pages bind memory objects of their own), in the
    // type the allocator chooses.
    const auto& properties = instance.GetMemoryProperties();
    const VmaAllocationCreateInfo device_local{.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
    const VkResult found = vmaFindMemoryTypeIndex(instance.GetAllocator(), requirements.memoryTypeBits, &device_local,
                                                  &arena_memory_type_index);
    ASSERT_MSG(found == VK_SUCCESS, "No device-local memory type can back sparse buffers (type bits {:#x})",
               requirements.memoryTypeBits);
    // Kept whole, because EnsureResident looks through the other allowed types when the chosen one
    // is full.
    arena_memory_type_bits = requirements.memoryTypeBits;

    // Sets memory aside while there is still some, for EnsureResident to use once allocation
    // fails. Integrated devices get no reserve.
    if (!instance.IsIntegrated()) {
        const u64 heap_size = properties.memoryHeaps[properties.memoryTypes[arena_memory_type_index].heapIndex].size;
        // An eighth of the heap, capped, in whole blocks: a 2 GiB heap gives 256 MiB and an 8 GiB
        // heap stops at 512 MiB. Whole blocks keep every later offset into the reserve aligned for
        // binding.
        const u64 wanted = std::min(heap_size / 8, MaxReserveSize) / block_size * block_size;
        const vk::MemoryAllocateFlagsInfo flags_info{.flags = vk::MemoryAllocateFlagBits::eDeviceAddress};
        if (wanted != 0) {
            auto [result, reserve] = device.allocateMemory({.pNext = &flags_info,
                                                            .allocationSize = wanted,
                                                            .memoryTypeIndex = arena_memory_type_index});
            // A failure here is not fatal: `reserve_memory` stays null, and EnsureResident tests
            // it before use.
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

    // With maintenance6 a null index buffer may be bound directly; without it a small zeroed
    // buffer has to stand in.
    if (!instance.IsMaintenance6Supported()) {
        null_index_buffer =
            std::make_unique<Buffer>(instance, 0, NullIndexBufferSize, MemoryType::DeviceLocal, "Null Index Buffer");
        runtime.FillBuffer(*null_index_buffer, 0, VK_WHOLE_SIZE, 0);
    }

    // Both callbacks capture `this`, so the destructor has to remove them before the members they
    // read go away.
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

// The describer goes first, and Finish runs while the submit callback is still set, so a
// submission made there still gets its pending binds. Only after that are buffers destroyed, and
// the memory bound to the arenas is freed after the arenas themselves.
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
    // The reserve is a single object shared by many ranges and is not in `arena_allocations`, so
    // it is freed here, once.
    if (reserve_memory) {
        device.freeMemory(reserve_memory);
    }
}

Buffer& BufferCache::GetFaultBuffer() {
    return fault_manager->GetFaultBuffer();
}

bool BufferCache::IsBlockResident(u64 block) const {
    // Ranges are half-open, so one block is [block, block + 1). A block counts as resident as soon
    // as its bind is queued, which may be before the bind is submitted.
    return resident_ranges.Overlaps(block, block + 1);
}

// Swaps the list for an empty one under the lock, so each entry is handed out once and writers on
// other threads lose nothing.
std::vector<std::pair<VAddr, u64>> BufferCache::TakeFrameWritten() {
    std::scoped_lock lock{frame_written_mutex};
    return std::exchange(frame_written, {});
}

void BufferCache::TickFrame() {
    if (fault_process_pending) {
        // Cleared before the call, so that a request raised while faults are processed survives
        // until the next frame.
        fault_process_pending = false;
        fault_manager->ProcessFaultBuffer();
    }
}

// The total only grows. Merging two one-page arenas adds two more pages to the two already
// counted, because the old arenas keep their address space. The message appears once.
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

// Finds or makes the one arena that covers both blocks, `last_block` included. It only provides
// address space: the blocks have memory after EnsureResident has run for them.
const Buffer* BufferCache::GetArena(u64 first_block, u64 last_block) {
    const u64 first_page = first_block >> blocks_per_arena_page_shift;
    const u64 last_page = last_block >> blocks_per_arena_page_shift;
    ASSERT_MSG(last_page >= first_page && last_page - first_page <= 1 && last_page < num_arena_pages,
               "Buffer request cannot span more than two VA arena pages");
    const Buffer* first_arena = address_space[first_page];
    const Buffer* last_arena = address_space[last_page];
    // Covers requests inside one page as well as those across two pages that already share an
    // arena.
    if (first_arena == last_arena && first_arena != nullptr) {
        return first_arena;
    }
    if (first_arena == nullptr && last_arena == nullptr) {
        // With 2 GiB pages and 64 KiB blocks, a page has 32768 blocks. Blocks 32767 to 32768 touch
        // pages 0 and 1, so the new arena starts at guest address 0 and spans 4 GiB.
        const VAddr start = (first_block & ~u64{blocks_per_arena_page - 1}) << block_shift;
        const u64 size = (last_page - first_page + 1) << arena_page_bits;
        const Buffer& arena = arenas.emplace_back(instance, start, size, MemoryType::Sparse);
        NoteAddressSpace(size);
        NoteArena(arena, false);
        // The table stores pointers to elements of `arenas`, so that container must not move its
        // elements when it grows.
        address_space[first_page] = &arena;
        address_space[last_page] = &arena;
        return &arena;
    }

    LOG_WARNING(Render, "Migrating arena");
    // From here on the two pages belong to different arenas, or one has none. The pages are
    // neighbours, so the two ranges touch and the merged arena covers both without a gap; a page
    // without an arena counts as one page.
    const VAddr first_addr = first_arena ? first_arena->CpuAddr() : first_page << arena_page_bits;
    const u64 first_size = first_arena ? first_arena->SizeBytes() : arena_page_size;
    const u64 last_size = last_arena ? last_arena->SizeBytes() : arena_page_size;
    const Buffer& arena = arenas.emplace_back(instance, first_addr, first_size + last_size, MemoryType::Sparse);
    NoteAddressSpace(first_size + last_size);
    NoteArena(arena, true);

    // Memory the old arenas already use is bound to the new one as well, so both see the same
    // bytes and nothing has to be copied. The binds wait in the queue for the next submission.
    ArenaBinds& binds = BindsForArena(&arena);
    const u64 base = first_addr >> block_shift;
    const u64 end = (first_addr + first_size + last_size) >> block_shift;
    for (auto it = resident_ranges.FirstEndingAbove(base); it != resident_ranges.end() && it->start < end; ++it) {
        // Clips each range to the new arena. A range [100, 110) stored at memory block 5, clipped
        // to start at 104, is bound from memory block 9, since 104 - 100 + 5 = 9.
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
    // Redirects every page of both old arenas, not just the two requested, so that later lookups
    // all reach the merged one. The old arenas stay in `arenas`, which keeps their GPU addresses
    // valid.
    for (u64 page = 0; page < (first_size >> arena_page_bits); ++page) {
        address_space[first_index + page] = &arena;
    }
    for (u64 page = 0; page < (last_size >> arena_page_bits); ++page) {
        address_space[last_page + page] = &arena;
    }
    return &arena;
}

// Takes the last element of `arenas` as the index, so it must be called right after the arena is
// added.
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

// Returns the arena's queue of binds, adding an empty one if needed. Adding another arena may move
// the entries, so the reference should not be kept across a further call.
BufferCache::ArenaBinds& BufferCache::BindsForArena(const Buffer* arena) {
    for (ArenaBinds& entry : pending_binds) {
        if (entry.arena == arena) {
            return entry;
        }
    }
    return pending_binds.emplace_back(ArenaBinds{arena, {}});
}

// Gives memory to the blocks of an inclusive range that have none. The missing parts are collected
// first, then one allocation serves them all, and each part gets a queued bind and new page table
// entries.
void BufferCache::EnsureResident(const Buffer* arena, u64 first_block, u64 last_block) {
    IntervalList<Interval> bind_ranges;
    u64 resident_blocks = 0;
    u64 cursor = first_block;
    const u64 end_block = last_block + 1;
    // Example: with [10, 12) and [14, 20) resident, a request for blocks 8 to 15 finds the gaps
    // [8, 10) and [12, 14). `resident_blocks` counts the missing blocks, here 4.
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
    // The common case: everything has memory already, so nothing is allocated and the timer below
    // does not start.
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

    // Counts only what came from the preferred memory type, across the whole process; memory from
    // other heaps or the reserve is not added.
    static u64 arena_allocated = 0;
    const u64 arena_limit = ArenaLimitBytes();
    vk::DeviceMemory memory_block{};
    u64 memory_offset = 0;
    // Starting with this error sends a request over the limit down the same path as a real
    // shortage. With a limit of 1024 MiB and 1000 in use, a request for 32 goes straight to the
    // fallbacks.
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
        // Every other type the arenas may use on another heap, in the allocator's order.
        const VmaAllocationCreateInfo any_type{};
        u32 remaining = arena_memory_type_bits;
        u32 type = 0;
        while (!memory_block &&
               vmaFindMemoryTypeIndex(instance.GetAllocator(), remaining, &any_type, &type) == VK_SUCCESS) {
            // Each type is removed before it is tried, so the loop ends when the mask is empty.
            // Types on the heap that has just run out are skipped.
            remaining &= ~(1u << type);
            if (properties.memoryTypes[type].heapIndex == arena_heap) {
                continue;
            }
            alloc_info.memoryTypeIndex = type;
            auto [alloc_result, allocation] = device.allocateMemory(alloc_info);
            if (alloc_result == vk::Result::eSuccess) {
                Vulkan::NoteOverBudget("buffer");
                memory_block = allocation;
                arena_allocations.push_back(allocation);
            }
        }
        // The last resort, handed out from the bottom up and never given back, so the offset is
        // simply what has been used so far.
        if (!memory_block && reserve_memory && reserve_size - reserve_used >= size) {
            const u64 old_used = reserve_used;
            memory_block = reserve_memory;
            memory_offset = reserve_used;
            reserve_used += size;
            // Reports the first use and then each new quarter: in a 512 MiB reserve, going from
            // 100 to 130 MiB moves the result from 0 to 1 and prints.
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
    // Reached without memory only when every fallback failed or the error was not a shortage. The
    // process stops, since the caller relies on the blocks being usable.
    ASSERT_MSG(memory_block, "vk::Result={}", vk::to_string(result));

    arena_backed += size;
    // One u64 per missing block, written by the host here and copied into the page table on the
    // GPU.
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(resident_blocks * sizeof(u64), MemoryType::HostUncached, 0, false, false);
    ArenaBinds& binds = BindsForArena(arena);
    const u64 arena_address = arena->BufferDeviceAddress();
    SmallVector<vk::BufferCopy, 4> copies;
    u64 running_offset = memory_offset;
    u64 staging_offset = 0;
    for (const Interval& gap : bind_ranges) {
        const u64 blocks = gap.end - gap.start;
        // The offset is kept in blocks, not bytes, which is the form GetArena needs to bind the
        // range again after a merge.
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
            // With 64 KiB blocks and an arena at guest 0x80000000, block 0x8001 lies 0x10000 into
            // the arena. Its entry is the arena's GPU address plus 0x10000, stored at byte 0x40008
            // of the table.
            const u64 entry = arena_address + resource_offset + k * block_size;
            std::memcpy(staging.mapped + staging_offset + k * sizeof(u64), &entry, sizeof(entry));
        }
        copies.push_back({
            .srcOffset = staging.offset + staging_offset,
            .dstOffset = gap.start * sizeof(u64),
            .size = blocks * sizeof(u64),
        });
        staging_offset += blocks * sizeof(u64);
        // All gaps share one memory object, so each one starts where the one before it ended; the
        // sum of their sizes is exactly `size`.
        running_offset += blocks << block_shift;
    }
    // The host writes have to reach the device before the GPU reads them for the copy.
    staging.Flush();
    runtime.CopyBuffer(*staging.buffer, *bda_pagetable_buffer, std::span{copies.data(), copies.size()});
}

// Runs as the scheduler's submit callback. It hands the queued binds to the queue and makes the
// submission wait for them, so its commands find memory behind every range queued so far.
void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo& info) {
    if (pending_binds.empty()) {
        return;
    }
    SmallVector<vk::SparseBufferMemoryBindInfo, 4> buffer_binds;
    u64 bind_count = 0;
    for (const ArenaBinds& entry : pending_binds) {
        // A merge over pages without resident blocks leaves an entry with no binds, and there is
        // nothing to submit for it.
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
    // Each batch signals a new value of the timeline semaphore, and the submission below waits for
    // exactly that value.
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
        // Vulkan requires calls on one queue to be serialised by the application, and sparse
        // binding is such a call.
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
    // Sparse binding is not ordered with later submissions by itself; this wait keeps the GPU from
    // starting before the memory is bound.
    info.AddWait(signal, signal_tick);
    pending_binds.clear();
}

// Turns a GPU address into text for diagnostics by searching the arenas, including those replaced
// by a merge, and reporting what is known about the block behind it.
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
        // After a merge the page table of arenas points to the new one, so a hit in an arena it no
        // longer names means the GPU used an old address.
        const bool replaced = address_space[guest >> arena_page_bits] != &arena;
        bool pending = false;
        for (const ArenaBinds& entry : pending_binds) {
            if (entry.arena != &arena) {
                continue;
            }
            for (const vk::SparseMemoryBind& bind : entry.binds) {
                // Tells a block whose memory is recorded but whose bind is still queued from one
                // that is really bound. Offsets are relative to this arena, hence the filter
                // above.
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

} // namespace VideoCore
