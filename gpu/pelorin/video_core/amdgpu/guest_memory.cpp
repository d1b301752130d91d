/*
 * Routes the GPU side's guest memory accesses to one installed GuestMemory object. Each helper
 * fetches the global pointer anew, treats a missing object like a refused access and reports the
 * outcome as a bool. Single reads, loads, stores and writes log their failures, while the
 * readability check and the gathered read stay silent.
 */
#include "video_core/amdgpu/guest_memory.h"

#include <atomic>

#include "shim/common/log.h"

namespace AmdGpu {

namespace {
std::atomic<GuestMemory*> g_memory{nullptr};
}

void SetGuestMemory(GuestMemory* memory) {
    // The release store pairs with the acquire load in GetGuestMemory, so a thread that sees the
    // pointer also sees the finished object behind it. Ownership stays with the caller.
    g_memory.store(memory, std::memory_order_release);
}

GuestMemory* GetGuestMemory() {
    return g_memory.load(std::memory_order_acquire);
}

bool ReadGuest(VAddr address, void* out, u64 size) {
    GuestMemory* memory = GetGuestMemory();
    if (!memory || !memory->Read(address, out, size)) {
        LOG_ERROR(Render, "GPU read of {} bytes at {:#x}: not mapped", size, address);
        return false;
    }
    return true;
}

namespace {
// Shared by both LoadGuest overloads: the width comes from T, and `out` is left unchanged on
// failure.
template <typename T>
bool Load(VAddr address, T& out) {
    GuestMemory* memory = GetGuestMemory();
    u64 value = 0;
    if (!memory || !memory->Load(address, sizeof(T), value)) {
        LOG_ERROR(Render, "GPU load of {} bytes at {:#x}: not mapped or not aligned", sizeof(T), address);
        return false;
    }
    out = static_cast<T>(value);
    return true;
}
} // namespace

bool LoadGuest(VAddr address, u32& out) {
    return Load(address, out);
}

bool LoadGuest(VAddr address, u64& out) {
    return Load(address, out);
}

bool StoreGuest(VAddr address, u32 value) {
    GuestMemory* memory = GetGuestMemory();
    if (!memory || !memory->Store(address, sizeof(value), value)) {
        LOG_ERROR(Render, "GPU store of 4 bytes at {:#x} dropped: not mapped or not aligned", address);
        return false;
    }
    return true;
}

bool ReadGuestPieces(std::span<const GuestPiece> pieces) {
    GuestMemory* memory = GetGuestMemory();
    return memory && memory->ReadPieces(pieces);
}

bool IsGuestReadable(VAddr address, u64 size) {
    GuestMemory* memory = GetGuestMemory();
    return memory && memory->IsReadable(address, size);
}

namespace {
bool Write(VAddr address, const void* data, u64 size, const WriteSource* source) {
    GuestMemory* memory = GetGuestMemory();
    if (!memory) {
        LOG_ERROR(Render, "GPU write of {} bytes at {:#x} dropped: no guest memory", size, address);
        return false;
    }
    // Noted before the attempt, so the log also receives writes that are then dropped.
    if (source) {
        memory->NoteWrite(address, data, size, *source);
    }
    if (!memory->TryWriteBacking(address, data, size)) {
        LOG_ERROR(Render, "GPU write of {} bytes at {:#x} dropped: not mapped", size, address);
        return false;
    }
    return true;
}
} // namespace

bool WriteGuest(VAddr address, const void* data, u64 size, WriteSource source) {
    return Write(address, data, size, &source);
}

bool WriteGuest(VAddr address, const void* data, u64 size) {
    return Write(address, data, size, nullptr);
}

} // namespace AmdGpu
