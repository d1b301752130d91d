// A sorted list of non-overlapping half-open ranges. Adding an element replaces whatever part of
// the list it overlaps (cutting the entries at its edges) and then joins it with the neighbours it
// can merge with, so a list of plain `Interval`s is the union of everything added.
//
// The element type supplies its bounds and how it is cut and joined:
//   u64 Start() const, u64 End() const;
//   T SubRange(u64 start, u64 end) const         the part [start, end) of the element;
//   bool CanMergeWith(const T& next) const       `next` starts where this ends and continues it;
//   void ExtendTo(u64 end)                       this element swallows its mergeable successor.
//
// Plain value type with no lock; Clear keeps the storage so a reused list does not allocate.
#pragma once

#include <algorithm>
#include <array>
#include <vector>

#include "common/types.h"

namespace Common {

/// A half-open range [start, end); empty when start >= end.
struct Interval {
    u64 start = 0;
    u64 end = 0;

    u64 Start() const {
        return start;
    }
    u64 End() const {
        return end;
    }
    Interval SubRange(u64 sub_start, u64 sub_end) const {
        return {sub_start, sub_end};
    }
    bool CanMergeWith(const Interval& next) const {
        return next.start == end;
    }
    void ExtendTo(u64 new_end) {
        end = new_end;
    }
    bool operator==(const Interval&) const = default;
};

template <typename T>
class IntervalList {
public:
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    /// Inserts `item`; an empty element is ignored.
    void Add(const T& item) {
        const u64 start = item.Start();
        const u64 end = item.End();
        if (start >= end) {
            return;
        }
        // [first, last): the entries that overlap or touch the new one.
        const auto first = std::partition_point(ranges.begin(), ranges.end(),
                                                [start](const T& entry) { return entry.End() < start; });
        auto last = first;
        while (last != ranges.end() && last->Start() <= end) {
            ++last;
        }
        std::array<T, 3> pieces{};
        std::size_t count = 0;
        if (first != last && first->Start() < start) {
            pieces[count++] = first->SubRange(first->Start(), start);
        }
        if (count != 0 && pieces[count - 1].CanMergeWith(item)) {
            pieces[count - 1].ExtendTo(end);
        } else {
            pieces[count++] = item;
        }
        if (first != last && (last - 1)->End() > end) {
            const T right = (last - 1)->SubRange(end, (last - 1)->End());
            if (pieces[count - 1].CanMergeWith(right)) {
                pieces[count - 1].ExtendTo(right.End());
            } else {
                pieces[count++] = right;
            }
        }
        // Overwrite the replaced entries in place; erase or insert only the difference.
        const auto replaced = static_cast<std::size_t>(last - first);
        const auto index = static_cast<std::size_t>(first - ranges.begin());
        const std::size_t common = std::min(replaced, count);
        std::copy_n(pieces.begin(), common, first);
        if (replaced > count) {
            ranges.erase(ranges.begin() + index + common, ranges.begin() + index + replaced);
        } else if (count > replaced) {
            ranges.insert(ranges.begin() + index + common, pieces.begin() + common, pieces.begin() + count);
        }
    }

    /// The first entry whose end lies above `position`, or end().
    const_iterator FirstEndingAbove(u64 position) const {
        return std::partition_point(ranges.begin(), ranges.end(),
                                    [position](const T& entry) { return entry.End() <= position; });
    }

    /// Whether [start, end) shares a byte with an entry; false for an empty range.
    bool Overlaps(u64 start, u64 end) const {
        const auto it = FirstEndingAbove(start);
        return it != ranges.end() && it->Start() < end && start < end;
    }

    /// Empties the list, keeping its storage.
    void Clear() {
        ranges.clear();
    }

    bool Empty() const {
        return ranges.empty();
    }
    std::size_t Size() const {
        return ranges.size();
    }
    const_iterator begin() const {
        return ranges.begin();
    }
    const_iterator end() const {
        return ranges.end();
    }
    const T& operator[](std::size_t index) const {
        return ranges[index];
    }

private:
    std::vector<T> ranges;
};

} // namespace Common

using Common::Interval;
using Common::IntervalList;
