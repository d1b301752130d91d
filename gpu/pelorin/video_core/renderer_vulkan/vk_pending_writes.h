// Guest writes that work queued on the draw pipe will make but has not made yet (fences, data
// writes). Entries carry the pipe position at which they were queued; once the recording thread
// has consumed that position the write is done and the entry no longer counts, whether or not it
// was pruned yet. Only the command thread (stage A) uses it.
#pragma once

#include <algorithm>
#include <vector>

#include "common/types.h"

namespace Vulkan {

class PendingWrites {
public:
    struct Entry {
        VAddr begin;
        VAddr end; // exclusive
        u64 position;
    };

    /// [address, address + size) will be written by what was queued up to `head`. A write that
    /// overlaps or touches an entry widens it (and takes the newer position).
    void Note(VAddr address, u64 size, u64 head) {
        if (size == 0) {
            return;
        }
        const VAddr end = address + size;
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return e.end >= address && e.begin <= end; });
        if (it != entries.end()) {
            it->begin = std::min(it->begin, address);
            it->end = std::max(it->end, end);
            it->position = head;
        } else {
            entries.push_back({address, end, head});
        }
        min = std::min(min, address);
        max = std::max(max, end);
    }

    /// Whether a write queued after `consumed` may still touch the range. Every 64th query that
    /// passes the bounds drops the entries already consumed.
    bool Overlaps(VAddr address, u64 size, u64 consumed) {
        if (entries.empty() || address >= max || address + size <= min) {
            return false;
        }
        if ((++checks & 63) == 0) {
            Prune(consumed);
        }
        return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.end > address && e.begin < address + size && e.position > consumed;
        });
    }

    const std::vector<Entry>& Entries() const {
        return entries;
    }

private:
    void Prune(u64 consumed) {
        std::erase_if(entries, [consumed](const Entry& e) { return e.position <= consumed; });
        min = ~VAddr{0};
        max = 0;
        for (const Entry& e : entries) {
            min = std::min(min, e.begin);
            max = std::max(max, e.end);
        }
    }

    std::vector<Entry> entries;
    VAddr min = ~VAddr{0};
    VAddr max = 0;
    u32 checks = 0;
};

} // namespace Vulkan
