/*
 * Connects the GPU library to the runtime's memory manager in both directions. Downwards,
 * MemoryManager, AddressSpace and the command processor's BackingGuestMemory turn reads, writes
 * and protection changes into runtime calls, adding write-log entries and statistics on the way.
 * Upwards, the three hooks carry mapping changes from the runtime to the rasterizer. The
 * rasterizer pointer held by the MemoryManager singleton is the state both directions share:
 * SetRasterizer sets it and the hooks read it afresh at each call.
 */
#include "shim/core/memory.h"

#include <algorithm>
#include <cstddef>

#include "runtime_gpu_services.h"
#include "shim/dellmast_write_log.h"
#include "shim/dellmast_copy.h"
#include "shim/dellmast_prompts.h"
#include "shim/kq_stats.h"
#include "video_core/amdgpu/guest_memory.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Core {

namespace {

constexpr u64 kHostPage = 4096;
// The usable span is 0xEC'0000'0000 bytes, which is 944 GiB; the end address itself is excluded.
constexpr VAddr kUsableStart = 0x10'0000'0000;
constexpr VAddr kUsableEnd = 0xFC'0000'0000;

// The hooks run on whichever thread changed the mappings, after the memory manager released its
// lock; they reach the rasterizer through the singleton so that a later SetRasterizer takes over.
void HookMap(u64 address, u64 size) {
    if (Vulkan::Rasterizer* rasterizer = MemoryManager::Instance()->GetRasterizer()) {
        rasterizer->RegisterMemory(address, size);
        rasterizer->MapMemory(address, size);
    }
}

void HookUnmap(u64 address, u64 size) {
    if (Vulkan::Rasterizer* rasterizer = MemoryManager::Instance()->GetRasterizer()) {
        rasterizer->UnmapMemory(address, size);
    }
}

// Does the same as MemoryManager::InvalidateMemory, but is called by the runtime instead of by
// GPU-side code.
void HookInvalidate(u64 address, u64 size) {
    if (Vulkan::Rasterizer* rasterizer = MemoryManager::Instance()->GetRasterizer()) {
        rasterizer->InvalidateMemory(address, size, false);
    }
}

// Unsigned addition wraps, so a sum below the start means the range runs past the top of the
// address space: 0xFFFF'FFFF'FFFF'F000 plus 0x2000 gives 0x1000. A range whose end is exactly 2^64
// sums to 0 and counts as wrapping too; size 0 does not.
bool Wraps(VAddr address, u64 size) {
    return address + size < address;
}

// The command processor's reads and writes of guest memory (command buffers, fences, labels),
// all through the backing view, so the GPU thread never faults on a page the GPU library
// protects, nor on a range the guest unmaps meanwhile (refused, or read as zeros).
class BackingGuestMemory final : public AmdGpu::GuestMemory {
public:
    bool IsReadable(VAddr address, u64 size) const override {
        return !Wraps(address, size) && runtime_memory_is_mapped(address, size) != 0;
    }

    // On false, `out` is left untouched. The check and the copy are separate steps, so the guest
    // may unmap the range between them; the copy then yields zeros for the lost bytes.
    bool Read(VAddr address, void* out, u64 size) const override {
        if (!IsReadable(address, size)) {
            return false;
        }
        runtime_memory_read_backing(address, out, size);
        return true;
    }

    bool ReadPieces(std::span<const AmdGpu::GuestPiece> pieces) const override {
        // The pieces are handed over in one call without conversion, which works only while both
        // structs agree in layout. These checks stop the build if the size, or the place of `out`
        // or `size`, differs.
        static_assert(sizeof(AmdGpu::GuestPiece) == sizeof(RuntimeMemoryPiece) &&
                      offsetof(AmdGpu::GuestPiece, out) == offsetof(RuntimeMemoryPiece, out) &&
                      offsetof(AmdGpu::GuestPiece, size) == offsetof(RuntimeMemoryPiece, size));
        return runtime_memory_read_pieces(reinterpret_cast<const RuntimeMemoryPiece*>(pieces.data()), pieces.size()) !=
               0;
    }

    bool Store(VAddr address, u32 size, u64 value) override {
        return runtime_memory_store_backing(address, size, value) != 0;
    }
    bool Load(VAddr address, u32 size, u64& out) const override {
        return runtime_memory_load_backing(address, size, &out) != 0;
    }

    // Refuses a wrapping range before it reaches the write log; other ranges are logged by
    // MemoryManager::TryWriteBacking, even if the copy then fails.
    bool TryWriteBacking(VAddr address, const void* data, u64 size) override {
        return !Wraps(address, size) && MemoryManager::Instance()->TryWriteBacking(address, data, size);
    }

    void NoteWrite(VAddr address, const void* data, u64 size, AmdGpu::WriteSource source) override {
        // The cast keeps the number, so both enums must use equal values; the assertions below the
        // class check this. A source added to one enum needs its counterpart in the other and an
        // assertion here.
        const auto log_source = static_cast<KqWriteLog::Source>(source);
        // Intent sources go to a separate log call; a new source falls into the default and is
        // logged as a plain write unless it gets a case.
        switch (source) {
        case AmdGpu::WriteSource::FenceIntent:
        case AmdGpu::WriteSource::WriteDataIntent:
        case AmdGpu::WriteSource::EosIntent:
            KqWriteLog::NoteIntent(address, data, size, log_source);
            break;
        default:
            KqWriteLog::Note(address, data, size, log_source);
            break;
        }
    }
};

// The command processor's write sources are the guest-write log's.
static_assert(static_cast<u32>(AmdGpu::WriteSource::Backing) == static_cast<u32>(KqWriteLog::Source::Backing) &&
              static_cast<u32>(AmdGpu::WriteSource::WriteData) == static_cast<u32>(KqWriteLog::Source::WriteData) &&
              static_cast<u32>(AmdGpu::WriteSource::Fence) == static_cast<u32>(KqWriteLog::Source::Fence) &&
              static_cast<u32>(AmdGpu::WriteSource::FenceIntent) ==
                  static_cast<u32>(KqWriteLog::Source::FenceIntent) &&
              static_cast<u32>(AmdGpu::WriteSource::WriteDataIntent) ==
                  static_cast<u32>(KqWriteLog::Source::WriteDataIntent) &&
              static_cast<u32>(AmdGpu::WriteSource::EosIntent) == static_cast<u32>(KqWriteLog::Source::EosIntent));

BackingGuestMemory g_gpu_guest_memory;

} // namespace

// Only the Read and Write bits count: Execute alone acts like None. The call and page counters go
// up before the attempt, so they include failed calls.
bool AddressSpace::Protect(VAddr address, u64 size, MemoryPermission perms) {
    const u32 bits = static_cast<u32>(perms);
    const bool read = (bits & static_cast<u32>(MemoryPermission::Read)) != 0;
    const bool write = (bits & static_cast<u32>(MemoryPermission::Write)) != 0;
    // Rounds up to whole pages for the statistics only: 4096 bytes count as 1 page, 4097 as 2. The
    // runtime gets the exact size.
    const u64 pages = size / kHostPage + (size % kHostPage != 0 ? 1 : 0);
    KqStats::protect_calls.fetch_add(1, std::memory_order_relaxed);
    KqStats::protect_pages.fetch_add(pages, std::memory_order_relaxed);
    if (!write) {
        KqStats::protect_revoke_calls.fetch_add(1, std::memory_order_relaxed);
        KqStats::protect_revoke_pages.fetch_add(pages, std::memory_order_relaxed);
    }
    const KqStats::ScopedTimer timer{KqStats::t_protect};
    if (runtime_memory_gpu_protect(address, size, read, write) == 0) {
        KqStats::protect_failures.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

boost::icl::interval_set<VAddr> AddressSpace::GetUsableRegions() const {
    boost::icl::interval_set<VAddr> regions;
    regions.insert(boost::icl::interval<VAddr>::right_open(kUsableStart, kUsableEnd));
    return regions;
}

void MemoryManager::SetRasterizer(Vulkan::Rasterizer* new_rasterizer) {
    // The pointer must be stored before the hooks are registered, because registration announces
    // the existing mappings at once and HookMap would otherwise find null and drop them. When
    // clearing, a hook that still runs before the unregistration sees null and does nothing.
    rasterizer.store(new_rasterizer, std::memory_order_release);
    if (new_rasterizer) {
        runtime_memory_set_gpu_hooks(HookMap, HookUnmap, HookInvalidate);
    } else {
        runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
    }
}

void MemoryManager::InvalidateMemory(VAddr address, u64 size) {
    if (Vulkan::Rasterizer* current = GetRasterizer()) {
        current->InvalidateMemory(address, size, false);
    }
}

bool MemoryManager::IsValidMapping(VAddr address, u64 size) const {
    return runtime_memory_is_mapped(address, size) != 0;
}

u64 MemoryManager::ClampRangeSize(VAddr address, u64 size) const {
    return runtime_memory_clamp(address, size);
}

void MemoryManager::CopySparseMemory(VAddr source, u8* dest, u64 size) const {
    // A copy of exactly 2 MiB is already split.
    if (size < ParallelCopyThreshold || !KqCopy::Enabled()) {
        runtime_memory_read_backing(source, dest, size);
        return;
    }
    // Rounds up so that a remainder gets its own chunk: 2 MiB plus 1 byte makes 5 chunks of at
    // most 512 KiB, the last copying a single byte. The chunks do not overlap, so their order does
    // not matter.
    const u64 chunks = (size + ParallelCopyChunk - 1) / ParallelCopyChunk;
    KqCopy::ParallelFor(chunks, [source, dest, size](u64 i) {
        const u64 offset = i * ParallelCopyChunk;
        runtime_memory_read_backing(source + offset, dest + offset, std::min(size - offset, ParallelCopyChunk));
    });
}

bool MemoryManager::TryWriteBacking(VAddr address, const void* data, u64 size) {
    // Logged before the copy, so a write that fails or stops partway still has its entry.
    KqWriteLog::Note(address, data, size, KqWriteLog::Source::Backing);
    return runtime_memory_write_backing(address, data, size) != 0;
}

bool MemoryManager::TryWriteGuest(VAddr address, const void* data, u64 size) {
    if (runtime_guest_copy_out(address, data, size, kGuestCopyAsDevice) == 0) {
        return false;
    }
    // Unlike TryWriteBacking, this logs only after success, so a refused range leaves no entry.
    KqWriteLog::Note(address, data, size, KqWriteLog::Source::Backing);
    return true;
}

void InstallGpuGuestMemory() {
    // Both this object and the table below have static storage, since only their addresses are
    // passed on.
    AmdGpu::SetGuestMemory(&g_gpu_guest_memory);
    // The prompt module reads uploads and writes its looks through the backing as well.
    static constexpr KqPrompts::GuestAccess prompt_access{
        [](u64 address, u64 size) { return MemoryManager::Instance()->ClampRangeSize(address, size); },
        [](u64 address, u8* out, u64 size) { MemoryManager::Instance()->CopySparseMemory(address, out, size); },
        [](u64 address, u64 size) { return MemoryManager::Instance()->IsValidMapping(address, size); },
        [](u64 address, const void* data, u64 size) {
            // This path writes and logs but does not tell the rasterizer; the table has a separate
            // entry for that.
            return MemoryManager::Instance()->TryWriteBacking(address, data, size);
        },
        [](u64 address, u64 size) { MemoryManager::Instance()->InvalidateMemory(address, size); },
    };
    KqPrompts::SetGuestAccess(&prompt_access);
}

} // namespace Core
