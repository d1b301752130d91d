// A table of numbered slots, each empty or holding one record: the upscaler back ends' resource
// tables, where a slot number is the internal index handed to the SDK's effects.
//
// Made with a storage and a lock policy (ffx_vk_storage.h). With `OwnedMutex` every call may come
// from any thread; a record pointer a call returns stays valid after the call until that slot is
// emptied (and, in `Fixed` storage, until `Compact`), so two threads must not empty and use one
// slot at once: that is the caller's rule, as a Vulkan object's is. The functions a caller passes
// (`Find`, `ForEach`, `Compact`) run under the table's lock and must not call the table; `Clear`
// runs its destroy function after the lock is released.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "ffx_vk_storage.h"

namespace FfxVkResources {

template <typename T, typename Storage, typename Lock = NoLock>
class SlotTable {
public:
    using Owned = typename Storage::template Owned<T>;
    static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

    /// Puts `item` into the lowest empty slot, else into a new slot after the last one, and
    /// returns that slot; kNoSlot, with `item` left to the caller, when the storage is full.
    uint32_t Add(Owned&& item) {
        std::scoped_lock lock{lock_};
        for (uint32_t slot = 0; slot < cells_.Size(); ++slot) {
            if (!cells_[slot].used) {
                cells_[slot] = Cell{std::move(item), true};
                return slot;
            }
        }
        if (cells_.Full()) {
            return kNoSlot;
        }
        const uint32_t slot = cells_.Size();
        cells_.Append(Cell{std::move(item), true});
        return slot;
    }

    /// No slot is empty and none can be added.
    bool Full() {
        std::scoped_lock lock{lock_};
        if (!cells_.Full()) {
            return false;
        }
        for (uint32_t slot = 0; slot < cells_.Size(); ++slot) {
            if (!cells_[slot].used) {
                return false;
            }
        }
        return true;
    }

    /// The record in `slot`; null when the slot is empty or was never made.
    T* Get(uint32_t slot) {
        std::scoped_lock lock{lock_};
        return slot < cells_.Size() && cells_[slot].used ? Storage::Address(cells_[slot].item) : nullptr;
    }

    /// Empties `slot` and hands its record to `out`, when the slot holds one and (if `expected` is
    /// given) that record is `expected`; false, with `out` untouched, otherwise.
    bool Take(uint32_t slot, Owned& out, const T* expected = nullptr) {
        std::scoped_lock lock{lock_};
        if (slot >= cells_.Size() || !cells_[slot].used ||
            (expected != nullptr && Storage::Address(cells_[slot].item) != expected)) {
            return false;
        }
        out = std::move(cells_[slot].item);
        cells_[slot] = Cell{};
        return true;
    }

    /// The lowest slot whose record `match(const T&)` accepts; kNoSlot when none does.
    template <typename Match>
    uint32_t Find(Match&& match) {
        std::scoped_lock lock{lock_};
        for (uint32_t slot = 0; slot < cells_.Size(); ++slot) {
            if (cells_[slot].used && match(static_cast<const T&>(*Storage::Address(cells_[slot].item)))) {
                return slot;
            }
        }
        return kNoSlot;
    }

    /// Calls `visit(uint32_t slot, T&)` for every record, in slot order.
    template <typename Visit>
    void ForEach(Visit&& visit) {
        std::scoped_lock lock{lock_};
        for (uint32_t slot = 0; slot < cells_.Size(); ++slot) {
            if (cells_[slot].used) {
                visit(slot, *Storage::Address(cells_[slot].item));
            }
        }
    }

    /// One past the highest slot in use or emptied since the table was last compacted or cleared.
    uint32_t End() {
        std::scoped_lock lock{lock_};
        return cells_.Size();
    }

    /// Drops the records `drop(T&)` picks and closes every gap, keeping the order of the rest:
    /// `remap[slot]` (End() entries) becomes each old slot's new number, kNoSlot for one dropped
    /// or empty. A dropped record is discarded as it stands: `drop` releases what it holds.
    template <typename Drop>
    void Compact(Drop&& drop, uint32_t* remap) {
        std::scoped_lock lock{lock_};
        uint32_t kept = 0;
        for (uint32_t slot = 0; slot < cells_.Size(); ++slot) {
            Cell& cell = cells_[slot];
            if (!cell.used || drop(*Storage::Address(cell.item))) {
                remap[slot] = kNoSlot;
                continue;
            }
            remap[slot] = kept;
            if (kept != slot) {
                cells_[kept] = std::move(cell);
            }
            ++kept;
        }
        cells_.Truncate(kept);
    }

    /// Empties every slot; `destroy(Owned&)` is called for each record, in slot order, after the
    /// lock is released.
    template <typename Destroy>
    void Clear(Destroy&& destroy) {
        Cells taken;
        {
            std::scoped_lock lock{lock_};
            taken.Swap(cells_);
        }
        for (uint32_t slot = 0; slot < taken.Size(); ++slot) {
            if (taken[slot].used) {
                destroy(taken[slot].item);
            }
        }
    }

private:
    struct Cell {
        Owned item{};
        bool used = false;
    };
    using Cells = typename Storage::template Cells<Cell>;

    Cells cells_;
    Lock lock_;
};

} // namespace FfxVkResources
