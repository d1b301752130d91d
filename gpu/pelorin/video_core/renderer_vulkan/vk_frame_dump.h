// Raw frame dumps, shared by the presenter and the upscaler: the trigger files that arm them, the
// dump folder, the files themselves, the dumps still on their way to disk and the host memory
// they copy into.
#pragma once

#include <cstddef>
#include <string>

#include "video_core/renderer_vulkan/vk_common.h"

typedef struct VmaAllocator_T* VmaAllocator;

namespace Vulkan {

class Instance;
class Scheduler;

/// Consumes the trigger file at `path`: true when it was a regular file and is gone now. Anything
/// else there (a folder, a link) arms nothing and is left alone; that is reported once per `what`
/// ("Dump: <path> is not a regular file; the <what> trigger stays unarmed"). An empty `path` or a
/// missing file gives false. Any thread; `what` must outlive the process.
bool TakeTrigger(const std::string& path, const char* what);

/// The dump folder: `KQ_DUMP_DIR` when set and not empty, else "out/dump", read at each call. The
/// folder is never created.
std::string DumpDirectory();

/// Writes `size` bytes to `path` under a temporary name opened without following links (mode
/// 0644) and renames it into place when whole, so a reader never sees a dump cut short and a link
/// planted at the name is replaced, not followed. False when nothing was written.
bool WriteDumpFile(const std::string& path, const void* data, std::size_t size);

/// Records on `cmdbuf` the copy `copy` of `image` (in `layout`) into `buffer`. A colour image in the
/// general layout is read in the transfer source layout, as copies are meant to be, and handed back
/// in its own; the transitions wait for any earlier write and come before any later access.
void RecordCopyToBuffer(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout layout, vk::Buffer buffer,
                        const vk::BufferImageCopy& copy);

/// Records on `cmdbuf` a copy of `aspect` of `image` (mip 0, layer 0, in `layout`) into host memory
/// and queues the write of its `width` x `height` x `bytes_per_pixel` bytes to `path` as a priority
/// operation of `scheduler`, which runs once the copy has finished. `swap_red_blue` writes 4-byte
/// BGRA texels in RGBA order. False when no host memory could be had (nothing is recorded then).
bool RecordImageDump(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf, vk::Image image,
                     vk::ImageLayout layout, vk::ImageAspectFlags aspect, u32 width, u32 height,
                     u32 bytes_per_pixel, std::string path, bool swap_red_blue = false);

/// Host memory of finished dumps is kept for the next dump of the same size. This lets go of what
/// is kept for `allocator` (every allocator when null) and makes buffers still being written go
/// once written; the count let go now. At the end of a dump run, and before `allocator` goes.
std::size_t ReleaseDumpBuffers(VmaAllocator allocator);

/// Host buffers kept for reuse (all allocators).
std::size_t PooledDumpBuffers();

/// Counts a dump whose file write was queued; `DumpWritten` when that write has run (written or not).
void DumpQueued();
void DumpWritten();

/// Waits until every queued dump is written, or `timeout_ms` passed; true when none is left. A dump
/// whose copy was recorded but never submitted is not waited for past the timeout. Any thread (the
/// process's exit, so that a dump asked for is not cut short).
bool FinishDumps(int timeout_ms);

} // namespace Vulkan
