/*
 * Takes images off the GPU and puts them on disk as raw files. RecordImageDump takes a host buffer
 * from a pool, records the copy and queues a deferred operation; once the copy has finished, that
 * operation writes the file, gives the buffer back and lowers the count FinishDumps waits on. The
 * pool and the count are process-wide, each behind its own mutex. Before an allocator is
 * destroyed, wait with FinishDumps and then call ReleaseDumpBuffers, since buffers still in flight
 * are destroyed only when their write ends.
 */
#include "video_core/renderer_vulkan/vk_frame_dump.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/path_util.h"
#include "video_core/renderer_vulkan/vk_host_readback.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

struct PendingDumps {
    std::mutex mutex;
    std::condition_variable done;
    unsigned count = 0;
};

PendingDumps& Pending() {
    static PendingDumps pending;
    return pending;
}

/// A mapped host buffer that receives one image copy.
struct HostBuffer {
    VmaAllocator allocator = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    void* mapped = nullptr;
    std::size_t size = 0;
    u64 generation = 0;
};

/// Host buffers whose write has finished, kept for the next dump of the same size so that a dump
/// run does not allocate megabytes on the recording thread every frame. A buffer taken before the
/// last `ReleaseDumpBuffers` goes when its write is done instead of coming back.
struct HostBufferPool {
    std::mutex mutex;
    std::vector<HostBuffer> free;
    u64 generation = 0;
};

HostBufferPool& Pool() {
    static HostBufferPool pool;
    return pool;
}

bool TakeHostBuffer(VmaAllocator allocator, std::size_t size, HostBuffer& out) {
    HostBufferPool& pool = Pool();
    {
        const std::scoped_lock lock{pool.mutex};
        for (auto it = pool.free.begin(); it != pool.free.end(); ++it) {
            // The size must match exactly, because the whole buffer is written to the file.
            if (it->allocator == allocator && it->size == size) {
                out = *it;
                pool.free.erase(it);
                return true;
            }
        }
        // Stamped under the lock and before the buffer is created, so a release that runs during
        // the creation makes this buffer stale too.
        out.generation = pool.generation;
    }
    HostReadback made;
    if (!CreateHostReadback(allocator, size, made)) {
        return false;
    }
    out.allocator = allocator;
    out.buffer = made.buffer;
    out.allocation = made.allocation;
    out.mapped = made.mapped;
    out.size = size;
    return true;
}

void ReturnHostBuffer(const HostBuffer& buffer) {
    HostBufferPool& pool = Pool();
    {
        const std::scoped_lock lock{pool.mutex};
        // A buffer stamped 2 that comes back after a release raised the pool to 3 is destroyed
        // instead of kept.
        if (buffer.generation == pool.generation) {
            pool.free.push_back(buffer);
            return;
        }
    }
    vmaDestroyBuffer(buffer.allocator, buffer.buffer, buffer.allocation);
}

} // namespace

bool TakeTrigger(const std::string& path, const char* what) {
    if (path.empty()) {
        return false;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        static std::mutex mutex;
        static std::set<std::string> reported;
        const std::scoped_lock lock{mutex};
        if (reported.insert(what).second) {
            std::printf("Dump: %s is not a regular file; the %s trigger stays unarmed\n", path.c_str(), what);
            std::fflush(stdout);
        }
        return false;
    }
    // The result of unlink decides, so when two threads see the same file only the one that
    // removes it gets true.
    return unlink(path.c_str()) == 0;
}

std::string DumpDirectory() {
    const char* value = std::getenv("KQ_DUMP_DIR");
    return value != nullptr && value[0] != '\0' ? value : "out/dump";
}

bool WriteDumpFile(const std::string& path, const void* data, std::size_t size) {
    const std::string part = path + ".part";
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const int error = Common::FS::WriteAll(fd, {static_cast<const std::byte*>(data), size});
    // close is tested first so that the descriptor is closed even when the write failed; rename
    // runs only when both succeeded.
    if (close(fd) != 0 || error != 0 || rename(part.c_str(), path.c_str()) != 0) {
        unlink(part.c_str());
        return false;
    }
    return true;
}

void DumpQueued() {
    const std::scoped_lock lock{Pending().mutex};
    ++Pending().count;
}

void DumpWritten() {
    PendingDumps& pending = Pending();
    const std::scoped_lock lock{pending.mutex};
    // The count is unsigned, so each call needs an earlier DumpQueued; one too many would wrap it
    // and FinishDumps would run into its timeout.
    --pending.count;
    pending.done.notify_all();
}

bool FinishDumps(int timeout_ms) {
    PendingDumps& pending = Pending();
    std::unique_lock lock{pending.mutex};
    // The predicate is tested before waiting, so this returns at once when nothing is queued, and
    // again after the timeout for the result.
    return pending.done.wait_for(lock, std::chrono::milliseconds{timeout_ms}, [&] { return pending.count == 0; });
}

std::size_t ReleaseDumpBuffers(VmaAllocator allocator) {
    HostBufferPool& pool = Pool();
    std::vector<HostBuffer> released;
    {
        const std::scoped_lock lock{pool.mutex};
        // One generation serves all allocators: buffers in flight for any of them are destroyed on
        // return, even when only one allocator is released here.
        ++pool.generation;
        for (auto it = pool.free.begin(); it != pool.free.end();) {
            if (allocator == nullptr || it->allocator == allocator) {
                released.push_back(*it);
                it = pool.free.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const HostBuffer& buffer : released) {
        vmaDestroyBuffer(buffer.allocator, buffer.buffer, buffer.allocation);
    }
    return released.size();
}

std::size_t PooledDumpBuffers() {
    const std::scoped_lock lock{Pool().mutex};
    return Pool().free.size();
}

void RecordCopyToBuffer(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout layout, vk::Buffer buffer,
                        const vk::BufferImageCopy& copy) {
    const vk::ImageAspectFlags aspect = copy.imageSubresource.aspectMask;
    // Only colour images in the general layout change layout. Others are copied in the layout
    // given, which must therefore be valid as a copy source.
    const bool transition = layout == vk::ImageLayout::eGeneral && aspect == vk::ImageAspectFlagBits::eColor;
    const vk::ImageSubresourceRange range{aspect, copy.imageSubresource.mipLevel, 1,
                                          copy.imageSubresource.baseArrayLayer, copy.imageSubresource.layerCount};
    if (transition) {
        const vk::ImageMemoryBarrier2 to_source{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
            .oldLayout = layout,
            .newLayout = vk::ImageLayout::eTransferSrcOptimal,
            .image = image,
            .subresourceRange = range,
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_source});
    }
    cmdbuf.copyImageToBuffer(image, transition ? vk::ImageLayout::eTransferSrcOptimal : layout, buffer, copy);
    if (transition) {
        // No source access is named because the copy only read the image; waiting for it to end
        // and changing the layout is enough.
        const vk::ImageMemoryBarrier2 back{
            .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            .oldLayout = vk::ImageLayout::eTransferSrcOptimal,
            .newLayout = layout,
            .image = image,
            .subresourceRange = range,
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &back});
    }
}

bool RecordImageDump(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf, vk::Image image,
                     vk::ImageLayout layout, vk::ImageAspectFlags aspect, u32 width, u32 height,
                     u32 bytes_per_pixel, std::string path, bool swap_red_blue) {
    // Widened before multiplying: 32768 x 32768 x 4 is 4294967296, which would wrap to 0 in 32
    // bits.
    const std::size_t size = std::size_t{width} * height * bytes_per_pixel;
    HostBuffer host;
    if (size == 0 || !TakeHostBuffer(instance.GetAllocator(), size, host)) {
        return false;
    }
    const vk::BufferImageCopy copy{
        .bufferOffset = 0,
        .bufferRowLength = 0,
        .bufferImageHeight = 0,
        .imageSubresource = {aspect, 0, 0, 1},
        .imageOffset = {0, 0, 0},
        .imageExtent = {width, height, 1},
    };
    RecordCopyToBuffer(cmdbuf, image, layout, host.buffer, copy);
    // Counted before the write is queued; otherwise the write could run first and lower a count
    // not yet raised.
    DumpQueued();
    swap_red_blue = swap_red_blue && bytes_per_pixel == 4;
    // The order matters: invalidating makes the GPU's writes visible on non-coherent memory, the
    // buffer goes back only after the file is written, and DumpWritten comes last, so once
    // FinishDumps returns true the buffers are back in the pool or destroyed.
    scheduler.DeferPriorityOperation([host, path = std::move(path), swap_red_blue] {
        vmaInvalidateAllocation(host.allocator, host.allocation, 0, VK_WHOLE_SIZE);
        if (swap_red_blue) {
            u8* const bytes = static_cast<u8*>(host.mapped);
            for (std::size_t i = 0; i + 3 < host.size; i += 4) {
                // Bytes 10 20 30 40 become 30 20 10 40: the first and third swap, green and alpha
                // stay.
                std::swap(bytes[i], bytes[i + 2]);
            }
        }
        WriteDumpFile(path, host.mapped, host.size);
        ReturnHostBuffer(host);
        DumpWritten();
    });
    return true;
}

} // namespace Vulkan
