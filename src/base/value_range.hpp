// The smallest and the largest of a set of values, as the transform finds them for the
// statistics cards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kovrant {

struct ValueRange {
    std::int32_t min = std::numeric_limits<std::int32_t>::max();
    std::int32_t max = std::numeric_limits<std::int32_t>::min();

    // Widens the range to take in another (an empty range, min > max, takes in nothing).
    void add(const ValueRange& other) {
        min = std::min(min, other.min);
        max = std::max(max, other.max);
    }
};

}  // namespace kovrant
