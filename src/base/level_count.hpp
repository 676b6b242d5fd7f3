// The level count and the level sizes shared by the transforms and the quadtree coder.
// Every size here is right for any side the stream header admits (1 to 2^31 - 1): no
// intermediate value leaves the 32-bit range.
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

// ceil(n / 2) for n >= 0, without overflow: the size of the next coarser level, and the
// number of values the even positions of n hold.
[[nodiscard]] constexpr std::int32_t half_up(std::int32_t n) { return n / 2 + n % 2; }

// ceil(n / 2^k) for n >= 1 and k >= 0: the size along a side of n at level k.
[[nodiscard]] constexpr std::int32_t level_size(std::int32_t n, int k) {
    return k >= 31 ? 1 : ((n - 1) >> k) + 1;
}

}  // namespace kovrant
