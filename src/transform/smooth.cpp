// Smoothing of one interleaved level during the inverse transform: row, column and cross
// differences move toward what the neighbouring block sums suggest, by at most scale >> 1.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/level_count.hpp"
#include "transform/strips.hpp"
#include "transform/transform.hpp"

namespace kovrant {

namespace {

// 32-bit two's-complement arithmetic: wraps on overflow, never undefined. Only absurd
// coefficients overflow here; the wrapped values are what a 32-bit implementation uses.
using strips::s32;
using strips::u32;
inline std::int32_t wrapping_add(std::int32_t a, std::int32_t b) { return s32(u32(a) + u32(b)); }
inline std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) { return s32(u32(a) - u32(b)); }
inline std::int32_t mul32(std::uint32_t f, std::int32_t a) { return s32(f * u32(a)); }

inline std::int32_t clamp(std::int32_t v, std::int32_t lo, std::int32_t hi) {
    return std::max(lo, std::min(hi, v));
}

// Moves the difference d between the block sums s1, s2, s3 (above/at/below or
// left/at/right) toward (s3 - s1) / 8 when the three sums are strictly monotonic.
inline std::int32_t smooth_difference(std::int32_t d, std::int32_t s1, std::int32_t s2,
                                      std::int32_t s3, std::int32_t limit) {
    const std::int32_t lower_step = wrapping_sub(s2, s1);
    const std::int32_t upper_step = wrapping_sub(s3, s2);
    const std::int32_t lo = std::min(upper_step, lower_step);
    const std::int32_t hi = std::max(upper_step, lower_step);
    const std::int32_t dmax = lo > 0 ? mul32(4, lo) : 0;
    const std::int32_t dmin = hi < 0 ? mul32(4, hi) : 0;
    // Computed either way and dropped when the range is empty: no unpredictable branch.
    std::int32_t t = clamp(wrapping_sub(s3, s1), dmin, dmax);
    t = wrapping_sub(t, mul32(8, d)) / 8;
    return wrapping_add(d, dmin < dmax ? clamp(t, -limit, limit) : 0);
}

}  // namespace

void hinv_smooth(std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols,
                 std::int32_t scale) {
    hinv_smooth_pairs(array, n, m, ncols, scale, 0, half_up(n));
}

// The three kinds of difference of one row pair, in the order the whole-level passes give
// them: the column differences of row i and the row differences of row i + 1 depend only on
// block sums, and the cross differences of the pair use just those two.
void hinv_smooth_pairs(std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols,
                       std::int32_t scale, std::ptrdiff_t first_pair, std::ptrdiff_t end_pair) {
    const std::int32_t limit = scale >> 1;
    if (limit <= 0) return;
    auto row = [&](std::ptrdiff_t i) { return array + i * ncols; };
    const std::ptrdiff_t end_row = std::min<std::ptrdiff_t>(n, 2 * end_pair);
    for (std::ptrdiff_t i = 2 * first_pair; i < end_row; i += 2) {
        std::int32_t* at = row(i);
        // Column differences, C at (i, j + 1), against the sums two columns left and right.
        for (std::int32_t j = 2; j < m - 2; j += 2) {
            at[j + 1] = smooth_difference(at[j + 1], at[j - 2], at[j], at[j + 2], limit);
        }
        if (i < 2 || i >= n - 2) continue;
        const std::int32_t* above = row(i - 2);
        const std::int32_t* below = row(i + 2);
        std::int32_t* diff = row(i + 1);
        // Row differences, R at (i + 1, j), against the sums two rows above and below.
        for (std::ptrdiff_t j = 0; j < m; j += 2) {
            diff[j] = smooth_difference(diff[j], above[j], at[j], below[j], limit);
        }
        // Cross differences, X at (i + 1, j + 1), against the four diagonal neighbours,
        // with the row and column differences as just smoothed.
        for (std::int32_t j = 2; j < m - 2; j += 2) {
            const std::int32_t s = at[j];
            const std::int32_t mm = above[j - 2], mp = above[j + 2];
            const std::int32_t pm = below[j - 2], pp = below[j + 2];
            const std::int32_t rr = mul32(2, diff[j]);
            const std::int32_t cc = mul32(2, at[j + 1]);
            const std::int32_t target = wrapping_sub(wrapping_sub(wrapping_add(pp, mm), mp), pm);

            const std::int32_t dpp = wrapping_sub(pp, s);  // pp - s
            const std::int32_t dpm = wrapping_sub(s, pm);  // s - pm
            const std::int32_t dmp = wrapping_sub(s, mp);  // s - mp
            const std::int32_t dmm = wrapping_sub(mm, s);  // mm - s
            const std::int32_t t1 = wrapping_sub(wrapping_sub(std::max(0, dpp), rr), cc);
            const std::int32_t t2 = wrapping_sub(wrapping_add(std::max(0, dpm), rr), cc);
            const std::int32_t t3 = wrapping_add(wrapping_sub(std::max(0, dmp), rr), cc);
            const std::int32_t t4 = wrapping_add(wrapping_add(std::max(0, dmm), rr), cc);
            const std::int32_t u1 = wrapping_sub(wrapping_sub(std::min(0, dpp), rr), cc);
            const std::int32_t u2 = wrapping_sub(wrapping_add(std::min(0, dpm), rr), cc);
            const std::int32_t u3 = wrapping_add(wrapping_sub(std::min(0, dmp), rr), cc);
            const std::int32_t u4 = wrapping_add(wrapping_add(std::min(0, dmm), rr), cc);
            const std::int32_t dmax = mul32(16, std::min({t1, t2, t3, t4}));
            const std::int32_t dmin = mul32(16, std::max({u1, u2, u3, u4}));
            std::int32_t t = clamp(target, dmin, dmax);
            t = wrapping_sub(t, mul32(64, diff[j + 1])) / 64;
            diff[j + 1] = wrapping_add(diff[j + 1], dmin < dmax ? clamp(t, -limit, limit) : 0);
        }
    }
}

}  // namespace kovrant
