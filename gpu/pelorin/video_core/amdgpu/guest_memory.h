// How the GPU side reads and writes guest memory on the GPU's behalf.
//
// The runtime's memory manager owns the guest mappings; this small interface is the one place
// where the GPU side reaches guest memory: command buffers (copied out whole), fence and data
// writes, semaphores, polled labels and shader headers. Guest pages are never touched in place,
// since the GPU library protects them for tracking and the guest may unmap them at any time. With
// no implementation installed every read fails and every write is dropped (each logged).
#pragma once

#include <cstddef>
#include <span>

#include "common/types.h"

namespace AmdGpu {

/// Why the GPU side writes guest memory (the guest-write log keeps the numbers).
enum class WriteSource : u32 {
    Backing = 0,
    WriteData = 1,
    Fence = 2,
    FenceIntent = 3,
    WriteDataIntent = 4,
    EosIntent = 5,
};

/// One piece of a gathered read: `size` bytes at `address` copied into `out`, or with a null
/// `out` only checked readable.
struct GuestPiece {
    VAddr address;
    void* out;
    u64 size;
};

class GuestMemory {
public:
    virtual ~GuestMemory() = default;

    /// True when every byte of [address, address + size) is mapped and readable; a range that
    /// wraps past the end of the address space is not. Addresses come from guest packets and may
    /// hold any value. Any thread.
    virtual bool IsReadable(VAddr address, u64 size) const = 0;

    /// Copies the range into `out`; false (nothing promised of `out`) when any byte is unreadable.
    virtual bool Read(VAddr address, void* out, u64 size) const = 0;

    /// Reads (or checks) every piece in one call, so that an implementation looks its mappings
    /// up once; false (nothing promised of the outputs) when any piece is not readable. The
    /// default takes them one by one. Any thread.
    virtual bool ReadPieces(std::span<const GuestPiece> pieces) const {
        for (const GuestPiece& piece : pieces) {
            if (piece.out != nullptr ? !Read(piece.address, piece.out, piece.size)
                                     : !IsReadable(piece.address, piece.size)) {
                return false;
            }
        }
        return true;
    }

    /// Reads the naturally aligned 4- or 8-byte word at `address` with one atomic load, so a word
    /// the guest or another engine writes meanwhile is never seen torn. False when the word is not
    /// mapped, not aligned or `size` is neither 4 nor 8. Any thread.
    virtual bool Load(VAddr address, u32 size, u64& out) const = 0;

    /// Copies `size` bytes into the backing memory of the mappings that cover the range, so the
    /// write lands even where the guest page is protected for tracking. False at the first byte
    /// that no mapping with backing holds; the bytes before it are already written. Any thread.
    virtual bool TryWriteBacking(VAddr address, const void* data, u64 size) = 0;

    /// Writes the naturally aligned 4- or 8-byte word at `address` through the backing with one
    /// atomic store, so a thread polling it never sees it torn. False (nothing written) when the
    /// word is not mapped, not aligned or `size` is neither 4 nor 8. Any thread. Memory that other
    /// threads read must override it; the default is a plain backing write, for private memory.
    virtual bool Store(VAddr address, u32 size, u64 value) {
        if ((size != 4 && size != 8) || address % size != 0) {
            return false;
        }
        return TryWriteBacking(address, &value, size);
    }

    /// Records a write performed (or queued, for the *Intent sources) for the guest-write log.
    /// Never changes behaviour; the default records nothing.
    virtual void NoteWrite(VAddr address, const void* data, u64 size, WriteSource source) {}
};

/// Installs the process-wide implementation (null uninstalls). Call before the GPU thread runs.
void SetGuestMemory(GuestMemory* memory);
GuestMemory* GetGuestMemory();

/// Reads through the installed implementation; false when none is installed or it refuses.
bool ReadGuest(VAddr address, void* out, u64 size);
bool IsGuestReadable(VAddr address, u64 size);
/// GuestMemory::ReadPieces through the installed implementation; false, silently, when none is
/// installed or a piece is not readable (the reads it stands for are tried again one by one).
bool ReadGuestPieces(std::span<const GuestPiece> pieces);

template <typename T>
bool ReadGuest(VAddr address, T& out) {
    return ReadGuest(address, &out, sizeof(T));
}

/// One atomic load of a polled label, semaphore or in-stream word; false (logged) when it cannot
/// be read.
bool LoadGuest(VAddr address, u32& out);
bool LoadGuest(VAddr address, u64& out);

/// One atomic store of a word guest threads poll (a ring's read pointer); false (logged) when it
/// cannot be written.
bool StoreGuest(VAddr address, u32 value);

/// A GPU-side write: noted for the log, then written through the backing. A write that no
/// mapping holds is logged and dropped. Returns whether every byte landed.
bool WriteGuest(VAddr address, const void* data, u64 size, WriteSource source);
/// The same without a log note of its own (the backing write notes itself).
bool WriteGuest(VAddr address, const void* data, u64 size);

} // namespace AmdGpu
