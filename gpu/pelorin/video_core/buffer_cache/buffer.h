// The renderer's GPU buffers: UniqueBuffer (a Vulkan buffer and its kqvma allocation), Buffer (a
// named buffer of one memory type, mapped when the host may touch it) and StreamBuffer (a
// host-visible ring whose space the scheduler's ticks give back).
//
// Threads: none of these types locks. The owner serialises every call on one object; Flush and
// Invalidate may run beside GPU work but not beside another call on the same buffer. The owner
// keeps a buffer alive while GPU work that uses it is pending.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "kqvma/kqvma.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

/// Where a buffer's memory lives and how the host may touch it. Also the index of the staging
/// pool's rings (the first three).
enum class MemoryType : u8 {
    DeviceLocal = 0,  // not mapped
    HostUncached = 1, // mapped for writing
    HostCached = 2,   // mapped for reading
    Stream = 3,       // device memory mapped for writing
    Sparse = 4,       // no memory: the owner binds it
};

/// The type's name for debug names; "Invalid" for values outside the enumeration.
std::string_view BufferTypeName(MemoryType type);
/// The allocator's intended use, allocation flags and preferred property flags of a type.
VmaMemoryUsage MemoryUsageVma(MemoryType type);
VmaAllocationCreateFlags MemoryUsageVmaFlags(MemoryType type);
VkMemoryPropertyFlags MemoryUsagePreferredVmaFlags(MemoryType type);

/// A Vulkan buffer and the allocation behind it; empty until Create. Movable, not copyable.
struct UniqueBuffer {
    UniqueBuffer(vk::Device device, VmaAllocator allocator);
    ~UniqueBuffer();

    UniqueBuffer(UniqueBuffer&& other) noexcept;
    UniqueBuffer& operator=(UniqueBuffer&& other) noexcept;
    UniqueBuffer(const UniqueBuffer&) = delete;
    UniqueBuffer& operator=(const UniqueBuffer&) = delete;

    /// Creates the buffer. A Sparse type gets the sparse flags added to `buffer_ci` and no memory;
    /// any other type is allocated from the table (over budget: the note is printed and the
    /// allocation tried once more past the budget). With the device-address usage the memory is
    /// dedicated and the address is read into `bda_addr`. Failures stop the process.
    void Create(vk::BufferCreateInfo& buffer_ci, MemoryType memory_type, VmaAllocationInfo* out_alloc_info);

    /// Releases the buffer and leaves the holder empty.
    void Destroy();

    operator vk::Buffer() const {
        return buffer;
    }

    vk::Device device;
    vk::Buffer buffer{};
    vk::DeviceAddress bda_addr = 0;
    VmaAllocator allocator;
    VmaAllocation allocation{}; // null for sparse buffers

private:
    void Release() noexcept;
};

/// A named buffer of one memory type, optionally mirroring a guest range. Every buffer made here
/// has a device address; every one that is not sparse has dedicated memory.
class Buffer {
public:
    /// Creates and names the buffer (the name is "Buffer {cpu_addr:#x}:{size:#x}" when
    /// `debug_name` is empty). Stops the process when the memory cannot be had.
    Buffer(const Vulkan::Instance& instance, VAddr cpu_addr, u64 size_bytes, MemoryType type,
           std::string_view debug_name = {});
    virtual ~Buffer();

    Buffer(Buffer&&) noexcept = default;
    Buffer& operator=(Buffer&&) noexcept = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    vk::Buffer Handle() const noexcept {
        return buffer.buffer;
    }
    VAddr CpuAddr() const noexcept {
        return cpu_addr;
    }
    u64 SizeBytes() const noexcept {
        return size_bytes;
    }
    MemoryType Type() const noexcept {
        return mem_type;
    }
    bool IsCoherent() const noexcept {
        return is_coherent;
    }
    /// The host view of the memory; empty when it is not mapped.
    std::span<u8> MappedData() const noexcept {
        return mapped_data;
    }
    /// The buffer's device address; asking a buffer without one stops the process.
    vk::DeviceAddress BufferDeviceAddress() const;

    /// Makes host writes of the range visible to the device, or device writes visible to the
    /// host; nothing for unmapped or coherent memory.
    void Flush(u64 offset, u64 size);
    void Invalidate(u64 offset, u64 size);

protected:
    /// The fields only: the holder stays empty for a subclass that makes the buffer itself.
    Buffer(const Vulkan::Instance& instance, u64 size_bytes, MemoryType type);

    VAddr cpu_addr = 0;
    u64 size_bytes = 0;
    std::span<u8> mapped_data;
    bool is_coherent = false;
    MemoryType mem_type;
    UniqueBuffer buffer;
};

/// A buffer over pages the process maps itself (anonymous and private: they read as zero until
/// written), imported as a host allocation, for a large table that stays mostly zero on a CPU
/// device: no page is touched before something writes it, so no zero fill is needed. To the rest
/// of the code it is an unmapped DeviceLocal buffer with the usual usage and device address.
class HostImportedBuffer final : public Buffer {
public:
    /// The buffer, or null (the reason logged) when the instance cannot import host pointers or
    /// the mapping, import or bind fails.
    static std::unique_ptr<HostImportedBuffer> Create(const Vulkan::Instance& instance, u64 size_bytes,
                                                      std::string_view debug_name);
    /// Destroys the buffer, frees the memory, then unmaps the pages. The owner has waited for
    /// the GPU work that uses it.
    ~HostImportedBuffer() override;

    HostImportedBuffer(HostImportedBuffer&&) = delete;
    HostImportedBuffer& operator=(HostImportedBuffer&&) = delete;

    /// The pages behind the buffer, as the host sees them (after the GPU work that wrote them).
    std::span<const u8> HostPages() const noexcept {
        return {static_cast<const u8*>(pages), size_bytes};
    }

private:
    HostImportedBuffer(const Vulkan::Instance& instance, u64 size_bytes);
    bool Import(const Vulkan::Instance& instance);

    vk::DeviceMemory memory{};
    void* mapping = nullptr;
    size_t mapping_size = 0;
    void* pages = nullptr; // within the mapping, at the import alignment
};

/// A host-visible ring allocator over a Buffer. Space is handed out upwards in passes; every
/// commit records (or extends) a watch {tick, upper bound}. A request that does not fit starts
/// the next pass at 0 and then waits, in order, only for the previous pass's watches below its
/// end. One owner thread calls everything.
class StreamBuffer : public Buffer {
public:
    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryType type, u64 size_bytes);
    ~StreamBuffer() override;

    /// Prepares `size` bytes at `alignment` (0: none; any value, not only powers of two) and
    /// returns (host pointer or null for an unmapped buffer, offset); (null, 0) when the request
    /// is larger than the buffer or would have to wait while `allow_wait` is false. A failed
    /// request may still have wrapped the buffer; the next one waits on from the same watch.
    std::pair<u8*, u64> Map(u64 size, u64 alignment = 0, bool allow_wait = true);
    /// Publishes the region of the last successful Map (flushed, or invalidated for HostCached,
    /// when the memory is not coherent).
    void Commit();
    /// Map and Commit in one, without flush or invalidate: the offset, or nothing.
    std::optional<u64> Reserve(u64 size, u64 alignment = 0, bool allow_wait = true);
    /// Copies `size` bytes into the buffer (waiting for space) and returns their offset.
    u64 Copy(const void* source, u64 size, u64 alignment = 0);

    /// The scheduler tick of the last commit.
    u64 LastTick() const noexcept {
        return last_tick;
    }

protected:
    struct Watch {
        u64 tick;
        u64 upper_bound;
    };
    static constexpr size_t WatchGrowth = 256;

    bool PrepareMap(u64 size, u64 alignment, bool allow_wait);
    bool WaitPendingOperations(u64 upper_bound, bool allow_wait);
    void Publish();

    Vulkan::Scheduler& scheduler;
    vk::DeviceSize non_coherent_atom_size;
    u64 offset = 0;
    u64 mapped_size = 0;
    u64 last_tick = 0;
    std::vector<Watch> current_watches;
    size_t current_watch_cursor = 0;
    std::optional<size_t> invalidation_mark;
    std::vector<Watch> previous_watches;
    size_t wait_cursor = 0;
    u64 wait_bound = 0;
};

} // namespace VideoCore
