// The level count and the level sizes shared by the transforms and the quadtree coder.
#pragma once

#include <cstdint>

namespace kovrant {

// Smallest L >= 0 with 2^L >= m, for m >= 1. This is what the floating-point rule
// "integer part of ln(m) / ln(2) + 0.5, plus one when 2^L < m" gives for every 32-bit m.
[[nodiscard]] constexpr int level_count(std::int64_t m) {
    int l = 0;
    while ((std::int64_t{1} << l) < m) ++l;
    return l;
}

// ceil(n / 2) for n >= 0, without overflow: the size of the next coarser level.
[[nodiscard]] constexpr int half_up(int n) { return n / 2 + n % 2; }

}  // namespace kovrant
