// A set of half-open guest byte ranges in which touching and overlapping ranges join.
#pragma once

#include <algorithm>
#include <mutex>

#include <boost/icl/interval_set.hpp>
#include <boost/pool/pool_alloc.hpp>

#include "common/types.h"

namespace VideoCore {

/// Not thread-safe: the owner serialises access. Nodes come from one process-wide pool that locks
/// itself, so sets owned by different threads may be used at the same time.
class RangeSet {
public:
    RangeSet();
    ~RangeSet();
    RangeSet(const RangeSet&) = delete;
    RangeSet& operator=(const RangeSet&) = delete;
    RangeSet(RangeSet&&) noexcept;
    RangeSet& operator=(RangeSet&&) noexcept;

    /// Adds [base, base + size). A size of 0 does nothing; an end past 2^64 stops at 2^64 - 1.
    void Add(VAddr base, size_t size);

    /// Removes [base, base + size) wherever it is stored. A size of 0 does nothing.
    void Subtract(VAddr base, size_t size);

    void Clear();

    bool Empty() const {
        return m_ranges_set.empty();
    }

    /// func(start, end) for every stored range, in increasing order.
    template <typename Func>
    void ForEach(Func&& func) const {
        for (const auto& interval : m_ranges_set) {
            func(interval.lower(), interval.upper());
        }
    }

    /// func(start, end) for every stored range overlapping [base, base + size), cut to that window,
    /// in increasing order.
    template <typename Func>
    void ForEachInRange(VAddr base, size_t size, Func&& func) const {
        if (size == 0 || m_ranges_set.empty()) {
            return;
        }
        const VAddr end = End(base, size);
        const auto [first, last] = m_ranges_set.equal_range(Interval::right_open(base, end));
        for (auto it = first; it != last; ++it) {
            func(std::max(it->lower(), base), std::min(it->upper(), end));
        }
    }

private:
    template <typename T>
    using Allocator = boost::fast_pool_allocator<T, boost::default_user_allocator_new_delete, std::mutex, 1024, 2048>;
    using Interval = boost::icl::discrete_interval<VAddr>;
    using IntervalSet = boost::icl::interval_set<VAddr, std::less, Interval, Allocator>;

    static VAddr End(VAddr base, size_t size) {
        const VAddr end = base + size;
        return end < base ? ~VAddr{0} : end;
    }

    IntervalSet m_ranges_set;
};

} // namespace VideoCore
