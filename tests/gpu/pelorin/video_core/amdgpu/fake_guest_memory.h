// Guest memory for tests: host buffers registered as mapped ranges at their own addresses, as
// the runtime maps guest memory at the console's addresses in-process.
#pragma once

#include <cstring>
#include <mutex>
#include <vector>

#include "video_core/amdgpu/guest_memory.h"

namespace AmdGpu::TestSupport {

// Lets tests stand in for guest memory: the constructor installs the object as the global
// GuestMemory and the destructor clears it. Guest addresses are plain host pointers, so an access
// is checked against the mapped ranges and then made directly. One mutex guards the ranges, the
// recorded notes and the counters, which tests read back through the getters.
class FakeGuestMemory final : public GuestMemory {
public:
    struct Write {
        VAddr address;
        u64 size;
        WriteSource source;
    };

    FakeGuestMemory() { SetGuestMemory(this); }
    // Clears the global pointer and does not restore an earlier one, so the lifetimes of two
    // instances must not overlap.
    ~FakeGuestMemory() override { SetGuestMemory(nullptr); }

    // Keeps only the address and size in bytes. The caller owns the buffer and must neither free
    // nor reallocate it while it is mapped.
    void Map(const void* base, u64 size) {
        std::scoped_lock lock{mutex};
        ranges.push_back({reinterpret_cast<VAddr>(base), size});
    }
    /// Forgets the range mapped at exactly `base`.
    void Unmap(const void* base) {
        std::scoped_lock lock{mutex};
        std::erase_if(ranges, [&](const Range& r) { return r.base == reinterpret_cast<VAddr>(base); });
    }

    bool IsReadable(VAddr address, u64 size) const override {
        std::scoped_lock lock{mutex};
        return Covered(address, size);
    }
    bool Read(VAddr address, void* out, u64 size) const override {
        std::scoped_lock lock{mutex};
        // Counted before the check, so a refused read counts too.
        ++reads;
        if (!Covered(address, size)) {
            return false;
        }
        std::memcpy(out, reinterpret_cast<const void*>(address), size);
        return true;
    }
    /// One read, under one lock.
    bool ReadPieces(std::span<const GuestPiece> pieces) const override {
        std::scoped_lock lock{mutex};
        ++reads;
        // All pieces are checked before the first copy, so a failure leaves every output
        // untouched.
        for (const GuestPiece& piece : pieces) {
            if (!Covered(piece.address, piece.size)) {
                return false;
            }
        }
        for (const GuestPiece& piece : pieces) {
            // A piece with a null `out` is still checked for coverage but copies nothing.
            if (piece.out != nullptr) {
                std::memcpy(piece.out, reinterpret_cast<const void*>(piece.address), piece.size);
            }
        }
        return true;
    }
    bool Load(VAddr address, u32 size, u64& out) const override {
        std::scoped_lock lock{mutex};
        ++reads;
        // The size test comes first and short-circuits, so a size of 0 never reaches the modulo.
        if ((size != 4 && size != 8) || address % size != 0 || !Covered(address, size)) {
            return false;
        }
        out = size == 4 ? __atomic_load_n(reinterpret_cast<const u32*>(address), __ATOMIC_ACQUIRE)
                        : __atomic_load_n(reinterpret_cast<const u64*>(address), __ATOMIC_ACQUIRE);
        return true;
    }
    bool Store(VAddr address, u32 size, u64 value) override {
        std::scoped_lock lock{mutex};
        if ((size != 4 && size != 8) || address % size != 0 || !Covered(address, size)) {
            ++dropped;
            return false;
        }
        ++stores;
        if (size == 4) {
            // Keeps the low half of `value` and leaves the next four bytes alone.
            __atomic_store_n(reinterpret_cast<u32*>(address), static_cast<u32>(value), __ATOMIC_RELEASE);
        } else {
            __atomic_store_n(reinterpret_cast<u64*>(address), value, __ATOMIC_RELEASE);
        }
        return true;
    }
    // A refused write raises `dropped` as in Store, but one that lands does not count in `stores`.
    bool TryWriteBacking(VAddr address, const void* data, u64 size) override {
        std::scoped_lock lock{mutex};
        if (!Covered(address, size)) {
            ++dropped;
            return false;
        }
        std::memcpy(reinterpret_cast<void*>(address), data, size);
        return true;
    }
    // Records the announcement only. The range is not checked, so a note does not prove that the
    // bytes landed.
    void NoteWrite(VAddr address, const void* data, u64 size, WriteSource source) override {
        std::scoped_lock lock{mutex};
        notes.push_back({address, size, source});
    }

    std::vector<Write> Notes() const {
        std::scoped_lock lock{mutex};
        return notes;
    }
    /// Copies and loads.
    u64 Reads() const {
        std::scoped_lock lock{mutex};
        return reads;
    }
    u32 Dropped() const {
        std::scoped_lock lock{mutex};
        return dropped;
    }
    /// Atomic word stores that landed.
    u64 Stores() const {
        std::scoped_lock lock{mutex};
        return stores;
    }

private:
    struct Range {
        VAddr base;
        u64 size;
    };
    bool Covered(VAddr address, u64 size) const {
        for (const auto& r : ranges) {
            // Subtracting instead of adding keeps addresses near the top from wrapping. With base
            // 0x1000 and size 0x100, 8 bytes at 0x10F8 fit (0xF8 <= 0xF8) and at 0x10FC do not.
            // One range must hold the whole access, even if two mappings touch.
            if (address >= r.base && size <= r.size && address - r.base <= r.size - size) {
                return true;
            }
        }
        return false;
    }

    mutable std::mutex mutex;
    std::vector<Range> ranges;
    std::vector<Write> notes;
    u32 dropped = 0;
    u64 stores = 0;
    mutable u64 reads = 0;
};

} // namespace AmdGpu::TestSupport
