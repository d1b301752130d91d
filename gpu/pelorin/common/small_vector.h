// A vector with inline capacity: the first N elements need no heap allocation.
#pragma once

#include <cstddef>

#include <boost/container/small_vector.hpp>

namespace Common {
template <typename T, std::size_t N>
using SmallVector = boost::container::small_vector<T, N>;
} // namespace Common

using Common::SmallVector;
