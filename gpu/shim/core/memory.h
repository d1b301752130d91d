// The GPU library's view of guest memory, over the runtime's memory manager.
//
// Guest pages that the GPU library tracks are protected (read-only or no access), so that a guest
// write or read faults and reaches the GPU library's fault handlers (Core::SignalDispatch). Those
// handlers run on the faulting thread and take the GPU library's cache locks. So:
//  - GPU-library threads read and write guest memory only through the backing (these functions,
//    and AmdGpu::GuestMemory, which the bridge implements with them), never through the guest's
//    own pages: a thread that holds a cache lock and faulted on a protected page would wait for
//    that lock inside its own fault handler.
//  - Lock order: GPU-library cache locks first, then the memory manager's lock. Every function
//    here takes the memory manager's lock (read side) only for its own duration and calls nothing
//    of the GPU library while holding it. The memory hooks (the rasterizer's Map/Unmap/Invalidate)
//    run after the memory manager released its lock, so they may take cache locks.
#pragma once

#include <atomic>

#include <boost/icl/interval_set.hpp>

#include "common/singleton.h"
#include "common/types.h"

namespace Vulkan {
class Rasterizer;
}

namespace Core {

enum class MemoryPermission : u32 {
    None = 0,
    Read = 1 << 0,
    Write = 1 << 1,
    ReadWrite = Read | Write,
    Execute = 1 << 2,
};

class AddressSpace {
public:
    /// Limits the host protection of the mapped parts of the range to each mapping's own
    /// protection without write (`Read`), without read and write (`None`), or restores it (any
    /// permission with `Write`). Counts the call in the frame statistics. False when some part
    /// could not be changed: the caller must then treat the range as untracked.
    bool Protect(VAddr address, u64 size, MemoryPermission perms);

    /// Where guest mappings may lie: [0x10_0000_0000, 0xFC_0000_0000).
    boost::icl::interval_set<VAddr> GetUsableRegions() const;
};

class MemoryManager {
public:
    /// Copies larger than this run as chunks on the host copy pool.
    static constexpr u64 ParallelCopyThreshold = u64{2} << 20;
    static constexpr u64 ParallelCopyChunk = u64{512} << 10;

    static MemoryManager* Instance() {
        return Common::Singleton<MemoryManager>::Instance();
    }

    /// Stores the rasterizer and registers the memory hooks with the runtime, which at once
    /// announces every existing mapping to it (RegisterMemory, then MapMemory). Null unregisters
    /// the hooks. The rasterizer must outlive its registration.
    void SetRasterizer(Vulkan::Rasterizer* rasterizer);
    Vulkan::Rasterizer* GetRasterizer() const {
        return rasterizer.load(std::memory_order_acquire);
    }

    /// Tells the rasterizer that the guest changed the range (when a rasterizer is set).
    void InvalidateMemory(VAddr address, u64 size);
    /// True when every byte lies in guest mappings without a gap (true for size 0).
    bool IsValidMapping(VAddr address, u64 size) const;
    /// The length of the mapped prefix of the range, at most `size`.
    u64 ClampRangeSize(VAddr address, u64 size) const;

    /// Copies guest memory into `dest` through the backing; bytes that no mapping holds read as
    /// zero. Guest page protections do not matter and nothing faults. Data the GPU wrote but has
    /// not yet downloaded is not in guest memory: callers that track such ranges download first.
    /// Large copies run on the host copy pool when it is usable.
    void CopySparseMemory(VAddr source, u8* dest, u64 size) const;

    /// Records the write in the guest-write log, then copies `data` into guest memory through the
    /// backing, whatever the guest's page protections. False at the first byte that no mapping
    /// holds; the bytes before it are written.
    bool TryWriteBacking(VAddr address, const void* data, u64 size);

    /// Copies `data` into memory the game owns and may write: its mappings (through the backing,
    /// whatever the GPU side limited their pages to, and announced to the rasterizer) and the
    /// writable segments of its loaded modules. False, with nothing written, for any other range.
    /// Records the write in the guest-write log. Any thread; takes no GPU-library lock.
    bool TryWriteGuest(VAddr address, const void* data, u64 size);

    AddressSpace impl;

private:
    std::atomic<Vulkan::Rasterizer*> rasterizer{nullptr};
};

/// Installs the backing-store implementation of the command processor's guest-memory access
/// (AmdGpu::SetGuestMemory). Call before the command processor starts.
void InstallGpuGuestMemory();

} // namespace Core
