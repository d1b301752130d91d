/*
 * Hands right-open intervals to the Boost interval set, which joins neighbours on add and trims or
 * splits on subtract: taking [4, 6) out of [0, 10) leaves [0, 4) and [6, 10).
 */
#include "video_core/buffer_cache/range_set.h"

namespace VideoCore {

RangeSet::RangeSet() = default;
RangeSet::~RangeSet() = default;
RangeSet::RangeSet(RangeSet&&) noexcept = default;
RangeSet& RangeSet::operator=(RangeSet&&) noexcept = default;

void RangeSet::Add(VAddr base, size_t size) {
    if (size == 0) {
        return;
    }
    m_ranges_set.add(Interval::right_open(base, End(base, size)));
}

void RangeSet::Subtract(VAddr base, size_t size) {
    if (size == 0) {
        return;
    }
    m_ranges_set.subtract(Interval::right_open(base, End(base, size)));
}

void RangeSet::Clear() {
    m_ranges_set.clear();
}

} // namespace VideoCore
