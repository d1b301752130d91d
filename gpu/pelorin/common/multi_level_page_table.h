// Per-page entries over a large address space; the entries of one top-level slot are allocated together, on demand.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "common/object_pool.h"
#include "common/spin_lock.h"
#include "common/types.h"

namespace Common {

/// Traits: `Entry` (default-constructible; a fresh entry is value-initialised), `ADDRESS_SPACE_BITS`,
/// `L1_BITS` (top-level slots) and `PAGE_BITS`. Arrays are only added, never moved or freed while
/// the table lives, so `Find` and `operator[]` need no lock from any thread; `reserve` may run on
/// several threads at once.
template <typename Traits>
class MultiLevelPageTable {
    using Entry = typename Traits::Entry;
    static constexpr size_t NUM_PAGE_BITS = Traits::ADDRESS_SPACE_BITS - Traits::PAGE_BITS;
    static constexpr size_t L2_BITS = NUM_PAGE_BITS - Traits::L1_BITS;

public:
    static constexpr size_t NUM_L1_ENTRIES = size_t{1} << L2_BITS;
    static constexpr size_t NUM_TOP_SLOTS = size_t{1} << Traits::L1_BITS;
    static constexpr u64 NUM_PAGES = u64{1} << NUM_PAGE_BITS;
    using Array = std::array<Entry, NUM_L1_ENTRIES>;

    MultiLevelPageTable() : top_level(NUM_TOP_SLOTS), page_alloc{new_chunk_size} {}

    MultiLevelPageTable(const MultiLevelPageTable&) = delete;
    MultiLevelPageTable& operator=(const MultiLevelPageTable&) = delete;

    /// Gives every top-level slot covering pages [first_page, last_page] an array of fresh entries;
    /// slots that have one keep it. Pages past the table are ignored.
    void reserve(u64 first_page, u64 last_page) {
        if (first_page >= NUM_PAGES || first_page > last_page) {
            return;
        }
        const u64 last_slot = std::min(last_page, NUM_PAGES - 1) >> L2_BITS;
        for (u64 slot = first_page >> L2_BITS; slot <= last_slot; ++slot) {
            if (top_level[slot].load(std::memory_order_acquire) != nullptr) {
                continue;
            }
            // Two reservations may race for one slot; the loser must not replace the winner's
            // array, whose entries may already be in use.
            std::scoped_lock lock{top_lock};
            if (top_level[slot].load(std::memory_order_relaxed) == nullptr) {
                top_level[slot].store(page_alloc.Create(), std::memory_order_release);
            }
        }
    }

    /// The entry of `page`, or null when its array was never reserved or the page is past the table.
    Entry* Find(u64 page) const {
        if (page >= NUM_PAGES) {
            return nullptr;
        }
        Array* const array = top_level[page >> L2_BITS].load(std::memory_order_acquire);
        return array ? &(*array)[page & (NUM_L1_ENTRIES - 1)] : nullptr;
    }

    /// The entry of a page whose array is reserved.
    Entry& operator[](u64 page) const {
        return (*top_level[page >> L2_BITS].load(std::memory_order_acquire))[page & (NUM_L1_ENTRIES - 1)];
    }

private:
    static constexpr size_t new_chunk_size = 64;

    std::vector<std::atomic<Array*>> top_level;
    SpinLock top_lock;
    ObjectPool<Array> page_alloc;
};

} // namespace Common
