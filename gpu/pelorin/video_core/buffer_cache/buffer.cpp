/*
 * Creates Vulkan buffers with their memory and hands out space in a host-visible ring. A memory
 * type picks a row of one table, whose usage and flags go to the allocator; the result tells
 * whether the memory is mapped and coherent, and later flushes and ring commits depend on that.
 * The imported kind bypasses the table and builds buffer, host mapping and memory step by step. In
 * the ring, a region is prepared, filled and then published with the current scheduler tick; after
 * a wrap, those ticks decide what a new request must wait for.
 */
#include "video_core/buffer_cache/buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <numeric>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/kq_stats.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {
namespace {

// GPU wait site of the statistics that stream-buffer waits count at.
constexpr size_t StreamBufferWaitSite = 4;

struct MemoryTypeRow {
    std::string_view name;
    VmaMemoryUsage usage;
    VmaAllocationCreateFlags flags;
};

// Sequential write promises the allocator that the host only writes, in order, so it may choose
// write-combined memory, where host reads are very slow.
constexpr VmaAllocationCreateFlags WriteMapped =
    VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
// Random access lets the allocator prefer cached memory, which suits a host that reads results
// back.
constexpr VmaAllocationCreateFlags ReadMapped =
    VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;

// Indexed by the value of MemoryType, so the rows must keep the order of the enumeration. The
// Sparse row only supplies a name in practice: Create makes sparse buffers without asking the
// allocator.
constexpr MemoryTypeRow MemoryTypes[] = {
    {"DeviceLocal", VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0},
    {"HostUncached", VMA_MEMORY_USAGE_AUTO_PREFER_HOST, WriteMapped},
    {"HostCached", VMA_MEMORY_USAGE_AUTO_PREFER_HOST, ReadMapped},
    {"Stream", VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, WriteMapped},
    {"Sparse", VMA_MEMORY_USAGE_UNKNOWN, 0},
};

// Gives null for a value past the table, such as 5, and each caller then falls back to a default
// of its own.
const MemoryTypeRow* Row(MemoryType type) {
    const auto index = static_cast<size_t>(type);
    return index < std::size(MemoryTypes) ? &MemoryTypes[index] : nullptr;
}

// Transfer source and destination, uniform, storage, index, vertex and indirect buffer, device
// address; no texel-buffer bits.
constexpr vk::BufferUsageFlags BufferUsage =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;
// Pins the exact bits: 0x20000 is the device address, 0x1F3 the seven others. Adding a usage above
// breaks the build here until the number is changed too.
static_assert(static_cast<u32>(BufferUsage) == 0x201F3);

// Rounds up by mask for powers of two and by division otherwise: 10 becomes 16 at alignment 8, and
// 12 at alignment 12. The alignment must not be 0, which passes the power-of-two test and turns
// any value into 0.
u64 AlignUpAny(u64 value, u64 alignment) {
    if ((alignment & (alignment - 1)) == 0) [[likely]] {
        return (value + alignment - 1) & ~(alignment - 1);
    }
    return (value + alignment - 1) / alignment * alignment;
}

} // namespace

std::string_view BufferTypeName(MemoryType type) {
    const MemoryTypeRow* row = Row(type);
    return row ? row->name : "Invalid";
}

VmaMemoryUsage MemoryUsageVma(MemoryType type) {
    const MemoryTypeRow* row = Row(type);
    return row ? row->usage : VMA_MEMORY_USAGE_UNKNOWN;
}

VmaAllocationCreateFlags MemoryUsageVmaFlags(MemoryType type) {
    const MemoryTypeRow* row = Row(type);
    return row ? row->flags : 0;
}

// Only a preference: the allocator may still return non-coherent memory, so the Buffer constructor
// reads the real property flags afterwards.
VkMemoryPropertyFlags MemoryUsagePreferredVmaFlags(MemoryType type) {
    return type == MemoryType::DeviceLocal ? 0 : VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
}

UniqueBuffer::UniqueBuffer(vk::Device device_, VmaAllocator allocator_) : device{device_}, allocator{allocator_} {}

UniqueBuffer::~UniqueBuffer() {
    Release();
}

// The source keeps its device and allocator but loses its handles, so its destructor frees nothing
// and it can be filled again.
UniqueBuffer::UniqueBuffer(UniqueBuffer&& other) noexcept
    : device{other.device}, buffer{std::exchange(other.buffer, {})}, bda_addr{std::exchange(other.bda_addr, 0)},
      allocator{other.allocator}, allocation{std::exchange(other.allocation, nullptr)} {}

UniqueBuffer& UniqueBuffer::operator=(UniqueBuffer&& other) noexcept {
    // Without this test a self-assignment would release the buffer and then take over the dead
    // handles.
    if (this != &other) {
        Release();
        device = other.device;
        buffer = std::exchange(other.buffer, {});
        bda_addr = std::exchange(other.bda_addr, 0);
        allocator = other.allocator;
        allocation = std::exchange(other.allocation, nullptr);
    }
    return *this;
}

void UniqueBuffer::Create(vk::BufferCreateInfo& buffer_ci, MemoryType memory_type, VmaAllocationInfo* out_alloc_info) {
    const bool with_address = static_cast<bool>(buffer_ci.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress);
    if (memory_type == MemoryType::Sparse) {
        // This changes the caller's create info, which keeps the sparse flags after the call.
        // `out_alloc_info` is not written on this path.
        buffer_ci.flags |= vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency;
        buffer = Vulkan::Check(device.createBuffer(buffer_ci));
    } else {
        // The within-budget flag makes the allocator fail instead of going past the heap's budget,
        // which gives the code below a chance to report it before trying again.
        VmaAllocationCreateInfo alloc_ci{
            .flags = MemoryUsageVmaFlags(memory_type) | VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
                     (with_address ? VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT : 0),
            .usage = MemoryUsageVma(memory_type),
            .preferredFlags = MemoryUsagePreferredVmaFlags(memory_type),
        };
        const auto* vk_buffer_ci = reinterpret_cast<const VkBufferCreateInfo*>(&buffer_ci);
        VkBuffer unsafe_buffer{};
        VkResult result = vmaCreateBuffer(allocator, vk_buffer_ci, &alloc_ci, &unsafe_buffer, &allocation, out_alloc_info);
        // Only this error leads to the second attempt; any other failure goes straight to the
        // assertion.
        if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
            Vulkan::NoteOverBudget("buffer");
            alloc_ci.flags &= ~VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
            result = vmaCreateBuffer(allocator, vk_buffer_ci, &alloc_ci, &unsafe_buffer, &allocation, out_alloc_info);
        }
        ASSERT_MSG(result == VK_SUCCESS, "Failed allocating buffer with error {}", vk::to_string(vk::Result{result}));
        buffer = vk::Buffer{unsafe_buffer};
    }
    // Comes after the memory is bound, as Vulkan demands for a buffer that is not sparse; a sparse
    // one has an address without any memory.
    if (with_address) {
        bda_addr = device.getBufferAddress({.buffer = buffer});
        ASSERT_MSG(bda_addr != 0, "Failed to get buffer device address");
    }
}

void UniqueBuffer::Destroy() {
    Release();
    buffer = vk::Buffer{};
    bda_addr = 0;
    allocation = nullptr;
}

// Leaves the handles as they are, so a caller that keeps the object must overwrite them, as
// Destroy and the move assignment do; otherwise the destructor would release them twice.
void UniqueBuffer::Release() noexcept {
    // An allocation means the allocator made both parts and frees both. A buffer without one is
    // sparse or imported: only the handle goes here, and its memory is freed by whoever allocated
    // it.
    if (allocation) {
        vmaDestroyBuffer(allocator, static_cast<VkBuffer>(buffer), allocation);
    } else if (buffer) {
        device.destroyBuffer(buffer);
    }
}

Buffer::Buffer(const Vulkan::Instance& instance, VAddr cpu_addr_, u64 size_bytes_, MemoryType type,
               std::string_view debug_name)
    : cpu_addr{cpu_addr_}, size_bytes{size_bytes_}, mem_type{type},
      buffer{instance.GetDevice(), instance.GetAllocator()} {
    vk::BufferCreateInfo buffer_ci{
        .size = size_bytes,
        .usage = BufferUsage,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    VmaAllocationInfo alloc_info{};
    buffer.Create(buffer_ci, type, &alloc_info);
    if (!debug_name.empty()) {
        Vulkan::SetObjectName(instance.GetDevice(), Handle(), debug_name);
    } else {
        Vulkan::SetObjectName(instance.GetDevice(), Handle(), "Buffer {:#x}:{:#x}", cpu_addr, size_bytes);
    }
    // There is no allocation to query, so `mapped_data` stays empty and Flush and Invalidate do
    // nothing.
    if (type == MemoryType::Sparse) {
        return;
    }
    VkMemoryPropertyFlags property_flags{};
    vmaGetAllocationMemoryProperties(instance.GetAllocator(), buffer.allocation, &property_flags);
    if (alloc_info.pMappedData != nullptr) {
        mapped_data = {static_cast<u8*>(alloc_info.pMappedData), size_bytes};
    }
    is_coherent = (property_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
}

Buffer::Buffer(const Vulkan::Instance& instance, u64 size_bytes_, MemoryType type)
    : size_bytes{size_bytes_}, mem_type{type}, buffer{instance.GetDevice(), instance.GetAllocator()} {}

Buffer::~Buffer() = default;

vk::DeviceAddress Buffer::BufferDeviceAddress() const {
    ASSERT_MSG(buffer.bda_addr != 0, "Can't get BDA from a non BDA buffer");
    return buffer.bda_addr;
}

// Returns early for unmapped memory as well, which also keeps a null allocation away from the
// allocator.
void Buffer::Flush(u64 offset, u64 size) {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    vmaFlushAllocation(buffer.allocator, buffer.allocation, offset, size);
}

void Buffer::Invalidate(u64 offset, u64 size) {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    vmaInvalidateAllocation(buffer.allocator, buffer.allocation, offset, size);
}

HostImportedBuffer::HostImportedBuffer(const Vulkan::Instance& instance, u64 size_bytes_)
    : Buffer{instance, size_bytes_, MemoryType::DeviceLocal} {}

std::unique_ptr<HostImportedBuffer> HostImportedBuffer::Create(const Vulkan::Instance& instance, u64 size_bytes,
                                                               std::string_view debug_name) {
    if (!instance.IsHostPointerImportSupported()) {
        return nullptr;
    }
    // The constructor is private, hence plain `new`. If Import fails, the destructor of `made`
    // releases whatever was stored up to that point.
    std::unique_ptr<HostImportedBuffer> made{new HostImportedBuffer(instance, size_bytes)};
    if (!made->Import(instance)) {
        return nullptr;
    }
    Vulkan::SetObjectName(instance.GetDevice(), made->Handle(), debug_name);
    return made;
}

// Every resource goes into its member as soon as it exists, so each early return can leave the
// cleanup to the destructor. A new step must keep to that.
bool HostImportedBuffer::Import(const Vulkan::Instance& instance) {
    constexpr auto HandleType = vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT;
    const vk::Device device = instance.GetDevice();
    const vk::PhysicalDeviceExternalBufferInfo external_info{.usage = BufferUsage, .handleType = HandleType};
    const vk::ExternalMemoryProperties external =
        instance.GetPhysicalDevice().getExternalBufferProperties(external_info).externalMemoryProperties;
    if (!(external.externalMemoryFeatures & vk::ExternalMemoryFeatureFlagBits::eImportable)) {
        LOG_WARNING(Render_Vulkan, "Host pointers cannot back a buffer of this usage");
        return false;
    }

    const vk::ExternalMemoryBufferCreateInfo external_ci{.handleTypes = HandleType};
    const vk::BufferCreateInfo buffer_ci{
        .pNext = &external_ci,
        .size = size_bytes,
        .usage = BufferUsage,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    auto [buffer_result, created] = device.createBuffer(buffer_ci);
    if (buffer_result != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan, "Host-imported buffer of {:#x} bytes: {}", size_bytes,
                    vk::to_string(buffer_result));
        return false;
    }
    buffer.buffer = created;
    const vk::MemoryRequirements requirements = device.getBufferMemoryRequirements(created);

    // The pointer and the size both keep the import alignment; a mapping is page-aligned, so only
    // a larger alignment needs the slack.
    const u64 page_size = static_cast<u64>(sysconf(_SC_PAGESIZE));
    // The 1 keeps the alignment above zero, which AlignUpAny needs.
    const u64 alignment = std::max<u64>({instance.MinImportedHostPointerAlignment(), requirements.alignment, 1});
    const u64 allocation_size = AlignUpAny(std::max<u64>(requirements.size, size_bytes), alignment);
    // With 4 KiB pages, 64 KiB alignment and a 100 KiB requirement, the allocation is 128 KiB and
    // the mapping 192 KiB: moving the start up to the next 64 KiB boundary loses at most 60 KiB.
    mapping_size = allocation_size + (alignment > page_size ? alignment : 0);
    void* const mapped = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                              -1, 0);
    if (mapped == MAP_FAILED) {
        LOG_WARNING(Render_Vulkan, "Mapping {:#x} bytes for a host-imported buffer failed: {}", mapping_size,
                    std::strerror(errno));
        mapping_size = 0;
        return false;
    }
    // `mapping` keeps the address mmap returned, because munmap needs that one and not the aligned
    // `pages`.
    mapping = mapped;
    pages = reinterpret_cast<void*>(AlignUpAny(reinterpret_cast<uintptr_t>(mapped), alignment));

    auto [pointer_result, pointer_properties] = device.getMemoryHostPointerPropertiesEXT(HandleType, pages);
    // A type must suit both the pointer and the buffer: masks 0b0110 and 0b0011 leave only 0b0010.
    // A failed query counts as no type at all.
    const u32 type_bits = pointer_result == vk::Result::eSuccess
                              ? pointer_properties.memoryTypeBits & requirements.memoryTypeBits
                              : 0;
    // The allocator chooses among the types that take the pointer, though the import is made here.
    const VmaAllocationCreateInfo any_type{};
    u32 type_index = 0;
    if (type_bits == 0 ||
        vmaFindMemoryTypeIndex(instance.GetAllocator(), type_bits, &any_type, &type_index) != VK_SUCCESS) {
        LOG_WARNING(Render_Vulkan, "No memory type takes a host pointer for this buffer ({})",
                    vk::to_string(pointer_result));
        return false;
    }
    // Memory bound to a buffer with the device-address usage must be allocated with this flag.
    const vk::MemoryAllocateFlagsInfo flags_info{.flags = vk::MemoryAllocateFlagBits::eDeviceAddress};
    const vk::ImportMemoryHostPointerInfoEXT import_info{
        .pNext = &flags_info,
        .handleType = HandleType,
        .pHostPointer = pages,
    };
    auto [memory_result, imported] = device.allocateMemory({
        .pNext = &import_info,
        .allocationSize = allocation_size,
        .memoryTypeIndex = type_index,
    });
    if (memory_result != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan, "Importing {:#x} bytes of host memory failed: {}", allocation_size,
                    vk::to_string(memory_result));
        return false;
    }
    memory = imported;
    const vk::Result bind_result = device.bindBufferMemory(buffer.buffer, memory, 0);
    if (bind_result != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan, "Binding a host-imported buffer failed: {}", vk::to_string(bind_result));
        return false;
    }
    buffer.bda_addr = device.getBufferAddress({.buffer = buffer.buffer});
    ASSERT_MSG(buffer.bda_addr != 0, "Failed to get buffer device address");
    return true;
}

HostImportedBuffer::~HostImportedBuffer() {
    const vk::Device device = buffer.device;
    // Destroy also empties the holder, so the base class destructor that runs later finds nothing
    // to release. The pages go last because the imported memory refers to them until it is freed.
    buffer.Destroy();
    if (memory) {
        device.freeMemory(memory);
    }
    if (mapping != nullptr) {
        munmap(mapping, mapping_size);
    }
}

// The watch lists start at full length; the cursors, not the vector sizes, tell how many entries
// are in use.
StreamBuffer::StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_, MemoryType type,
                           u64 size_bytes_)
    : Buffer{instance, 0, size_bytes_, type, {}}, scheduler{scheduler_},
      non_coherent_atom_size{instance.NonCoherentAtomSize()}, current_watches(WatchGrowth),
      previous_watches(WatchGrowth) {
    Vulkan::SetObjectName(instance.GetDevice(), Handle(), "StreamBuffer({}):{:#x}", BufferTypeName(type), size_bytes);
}

StreamBuffer::~StreamBuffer() = default;

// `offset` does not move until Commit, so a second Map before it would return the same region
// again. Each successful Map takes exactly one Commit.
std::pair<u8*, u64> StreamBuffer::Map(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return {nullptr, 0};
    }
    return {mapped_data.empty() ? nullptr : mapped_data.data() + offset, offset};
}

void StreamBuffer::Commit() {
    if (!mapped_data.empty() && !is_coherent) {
        if (mem_type == MemoryType::HostCached) {
            Invalidate(offset, mapped_size);
        } else {
            // PrepareMap has rounded both ends to the atom size, so this range covers no part of a
            // neighbouring region.
            Flush(offset, mapped_size);
        }
    }
    Publish();
}

std::optional<u64> StreamBuffer::Reserve(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return std::nullopt;
    }
    const u64 reserved = offset;
    Publish();
    return reserved;
}

u64 StreamBuffer::Copy(const void* source, u64 size, u64 alignment) {
    const auto [data, copy_offset] = Map(size, alignment, true);
    // Also stops when the buffer is not mapped, since Map then returns a null pointer.
    ASSERT_MSG(data != nullptr, "Failed to copy {:#x} bytes", size);
    std::memcpy(data, source, size);
    Commit();
    return copy_offset;
}

bool StreamBuffer::PrepareMap(u64 size, u64 alignment, bool allow_wait) {
    if (!mapped_data.empty() && !is_coherent) {
        // Start and size become multiples of the atom, so no two regions share one. The least
        // common multiple keeps the caller's alignment too: 12 with an atom of 64 gives 192.
        size = AlignUpAny(size, non_coherent_atom_size);
        alignment = alignment != 0 ? std::lcm(alignment, non_coherent_atom_size) : non_coherent_atom_size;
    }
    if (size > size_bytes) {
        return false;
    }
    if (alignment != 0) {
        offset = AlignUpAny(offset, alignment);
    }
    // In a ring of 1000 bytes, a request for 200 at offset 900 would end at 1100, so it starts a
    // new pass at 0. The tail of the old pass stays unused.
    if (offset + size > size_bytes) {
        // The number of watches the finished pass recorded; entries past it in the swapped list
        // are stale. The swap reuses both vectors without copying.
        invalidation_mark = current_watch_cursor;
        current_watch_cursor = 0;
        offset = 0;
        std::swap(current_watches, previous_watches);
        wait_cursor = 0;
        wait_bound = 0;
    }
    if (!WaitPendingOperations(offset + size, allow_wait)) {
        return false;
    }
    mapped_size = size;
    return true;
}

// Example: the last pass left watches {tick 5, bound 300} and {tick 6, bound 700}. A request
// ending at 400 waits for both, since 300 is too low; one ending at 650 then returns at once, as
// 700 covers it.
bool StreamBuffer::WaitPendingOperations(u64 upper_bound, bool allow_wait) {
    // Without a mark the ring is still in its first pass and no space has been used before.
    if (!invalidation_mark || wait_bound >= upper_bound) {
        return true;
    }
    while (wait_cursor < *invalidation_mark) {
        const Watch& watch = previous_watches[wait_cursor];
        // Watches already passed stay counted in `wait_cursor` and `wait_bound`, so a refused
        // request loses no progress.
        if (!allow_wait && !scheduler.IsFree(watch.tick)) {
            return false;
        }
        const auto start = std::chrono::steady_clock::now();
        scheduler.Wait(watch.tick);
        const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        KqStats::site_wait_ns[StreamBufferWaitSite].fetch_add(static_cast<u64>(waited.count()), std::memory_order_relaxed);
        KqStats::site_waits[StreamBufferWaitSite].fetch_add(1, std::memory_order_relaxed);
        wait_bound = watch.upper_bound;
        ++wait_cursor;
        if (wait_bound >= upper_bound) {
            break;
        }
    }
    // Also reached when the watches run out: the last pass published nothing above its final
    // bound.
    return true;
}

void StreamBuffer::Publish() {
    offset += mapped_size;
    last_tick = scheduler.CurrentTick();
    // Regions committed under one tick become free together, so they share a watch whose bound
    // just moves up. Many small commits in one submission cost one entry.
    if (current_watch_cursor > 0 && current_watches[current_watch_cursor - 1].tick == last_tick) {
        current_watches[current_watch_cursor - 1].upper_bound = offset;
        return;
    }
    // Grows before the list is full: with 256 entries and the cursor at 255 it becomes 512, so the
    // write below stays in range.
    if (current_watch_cursor + 1 >= current_watches.size()) {
        current_watches.resize(current_watches.size() + WatchGrowth);
    }
    current_watches[current_watch_cursor++] = {last_tick, offset};
}

} // namespace VideoCore
