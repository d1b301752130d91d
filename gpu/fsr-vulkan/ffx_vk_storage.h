// How the upscaler back ends' record tables (`SlotTable`, `FrameRetirement`, `Staging`) hold their
// records and guard them: a storage policy and a lock policy, chosen per table.
//
// Storage: `Fixed<N>` keeps records by value in an array of N inside the table (no heap, a fixed
// capacity: the FSR 4 v07 context lives in its caller's scratch memory and is never destroyed by
// C++); `Growable` keeps each record in a heap block of its own, at one address for its whole life
// (a handle may be that address), with no limit. Locking: `NoLock` for a table one thread at a
// time uses, `OwnedMutex` for one any thread may call (the FSR 3.1.5 bridge's).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace FfxVkResources {

/// Records by value, at most `N`; a record moves when its table closes a gap.
template <uint32_t N>
struct Fixed {
    template <typename T>
    using Owned = T;

    template <typename T>
    static T* Address(T& owned) {
        return &owned;
    }
    /// An empty record; never fails.
    template <typename T>
    static T Make() {
        return T{};
    }

    /// An array of cells used from the front.
    template <typename Cell>
    class Cells {
    public:
        uint32_t Size() const {
            return size_;
        }
        bool Full() const {
            return size_ == N;
        }
        /// False, and `cell` left as it is, when full.
        bool Append(Cell&& cell) {
            if (size_ == N) {
                return false;
            }
            cells_[size_++] = std::move(cell);
            return true;
        }
        Cell& operator[](uint32_t index) {
            return cells_[index];
        }
        /// Drops the cells from `size` on; they are reset to empty ones.
        void Truncate(uint32_t size) {
            for (uint32_t i = size; i < size_; ++i) {
                cells_[i] = Cell{};
            }
            size_ = size;
        }
        void Swap(Cells& other) {
            std::swap(cells_, other.cells_);
            std::swap(size_, other.size_);
        }

    private:
        Cell cells_[N]{};
        uint32_t size_ = 0;
    };
};

/// Each record in a heap block of its own; the cell array keeps its capacity when it shrinks, so
/// a table in steady use allocates only for the records it is given.
struct Growable {
    template <typename T>
    using Owned = std::unique_ptr<T>;

    template <typename T>
    static T* Address(std::unique_ptr<T>& owned) {
        return owned.get();
    }
    /// An empty record; null when out of memory.
    template <typename T>
    static std::unique_ptr<T> Make() {
        return std::unique_ptr<T>{new (std::nothrow) T{}};
    }

    template <typename Cell>
    class Cells {
    public:
        uint32_t Size() const {
            return static_cast<uint32_t>(cells_.size());
        }
        bool Full() const {
            return false;
        }
        bool Append(Cell&& cell) {
            cells_.push_back(std::move(cell));
            return true;
        }
        Cell& operator[](uint32_t index) {
            return cells_[index];
        }
        void Truncate(uint32_t size) {
            cells_.resize(size);
        }
        void Swap(Cells& other) {
            cells_.swap(other.cells_);
        }

    private:
        std::vector<Cell> cells_;
    };
};

/// One thread at a time calls the table.
struct NoLock {
    void lock() {}
    void unlock() {}
};

/// Any thread may call the table: each call holds the table's own mutex while it reads or changes
/// the records, and no call holds it while it runs a caller's destroy function.
class OwnedMutex {
public:
    void lock() {
        mutex_.lock();
    }
    void unlock() {
        mutex_.unlock();
    }

private:
    std::mutex mutex_;
};

} // namespace FfxVkResources
