// The H-transform in both directions: worked examples, exact round trips, quantization,
// and the strip-wise fast paths against a plain step-by-step version of each transform.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/level_count.hpp"
#include "transform/strips.hpp"
#include "transform/transform.hpp"

namespace {

using Values = std::vector<std::int32_t>;
using kovrant::hinv;
using kovrant::htrans;

using Random = kovrant::test::SplitMix;
using kovrant::test::random_values;

struct Shape {
    std::int32_t nrows;
    std::int32_t ncols;
};

// Odd and even sides, single rows and columns, sides around the 32-column strips.
const std::vector<Shape> shapes = {
    {1, 1},   {1, 2},   {2, 1},   {1, 3},   {3, 1},    {2, 2},    {3, 3},   {2, 3},
    {3, 2},   {1, 17},  {17, 1},  {5, 7},   {7, 5},    {8, 8},    {9, 9},   {33, 47},
    {64, 1},  {1, 100}, {100, 50}, {129, 65}, {255, 3}, {3, 255},  {31, 33}, {32, 64},
    {65, 97}, {300, 301}, {257, 40}, {6, 1000},
};

// Goes into SCOPED_TRACE, so a failure names the size and the seed needed to draw the same input
// again. The worked examples use fixed data and pass seed 0.
std::string describe(const Shape& s, std::uint64_t seed) {
    return std::to_string(s.nrows) + " x " + std::to_string(s.ncols) + ", seed " + std::to_string(seed);
}

// ---------------------------------------------------------------------------------------
// The transforms written out step by step, one column at a time, every sum in 64 bits and
// wrapped to 32 bits wherever a 32-bit implementation would compare, shift or store it.

namespace plain {

// Going through uint32_t keeps the low 32 bits, the value modulo 2^32: 2^31 becomes -2^31 and 2^32
// + 5 becomes 5.
std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Nearest multiple of q (a power of two, up to 2^32), halves away from zero.
std::int32_t round_to(std::int32_t v, std::int64_t q) {
    // The offset is half of q, one less for negative v, and the mask then rounds down. With q = 4,
    // 6 gives 8 & -4 = 8 and 5 gives 7 & -4 = 4, while -6 gives -5 & -4 = -8 and -5 gives -4. q
    // must be at least 2: with q = 1 a negative v would come out one lower.
    const std::int32_t offset = v >= 0 ? wrap(std::int64_t{v} + q / 2) : wrap(std::int64_t{v} + q / 2 - 1);
    // The mask is built in 64 bits because q may be 2^32; it then clears all 32 low bits and the
    // result is 0.
    return wrap(std::int64_t{offset} & -q);
}

// Spreads a line whose first (n + 1) / 2 values belong at even positions and whose rest belong at
// odd ones: 0 2 4 1 3 becomes 0 1 2 3 4. The stride is 1 for a row and the full array width for a
// column.
void interleave(std::int32_t* first, std::int32_t n, std::ptrdiff_t stride) {
    std::vector<std::int32_t> scratch(static_cast<std::size_t>(n / 2) + 1);
    auto v = [&](std::int32_t t) -> std::int32_t& { return first[t * stride]; };
    const std::int32_t h = (n + 1) / 2;
    // The back part is saved first, since spreading the front part overwrites it.
    for (std::int32_t t = h; t < n; ++t) scratch[static_cast<std::size_t>(t - h)] = v(t);
    // Runs downward because v(2 * t) lies at or beyond v(t). Going upward, v(1) would land on v(2)
    // before v(2) had been moved.
    for (std::int32_t t = h - 1; t >= 0; --t) v(2 * t) = v(t);
    for (std::int32_t t = 1; t < n; t += 2) v(t) = scratch[static_cast<std::size_t>((t - 1) / 2)];
}

// The inverse of interleave: even positions move to the front in order and odd ones follow, so 0 1
// 2 3 4 becomes 0 2 4 1 3.
void deinterleave(std::int32_t* first, std::int32_t n, std::ptrdiff_t stride) {
    std::vector<std::int32_t> scratch(static_cast<std::size_t>(n / 2) + 1);
    auto v = [&](std::int32_t t) -> std::int32_t& { return first[t * stride]; };
    for (std::int32_t t = 1; t < n; t += 2) scratch[static_cast<std::size_t>(t / 2)] = v(t);
    // Upward is the right direction here. The target t / 2 lies below t, and what stood there is
    // either an even value already moved or an odd one held in scratch.
    for (std::int32_t t = 2; t < n; t += 2) v(t / 2) = v(t);
    const std::int32_t h = (n + 1) / 2;
    for (std::int32_t t = h; t < n; ++t) v(t) = scratch[static_cast<std::size_t>(t - h)];
}

// Undoes plain::htrans in place, from the coarsest level to the finest. A level spreads the
// top-left n x m block so that the sum and differences of one cell become neighbours, puts back
// the bits that rounding removed, and solves for the cell's values. Those results are the sums
// that the next finer level starts from.
void hinv(Values& a, std::int32_t nrows, std::int32_t ncols, bool smooth, std::int32_t scale) {
    const int levels = kovrant::level_count(std::max(nrows, ncols));
    // A single pixel has no levels and must skip the rounding below, which would turn 7 into 8.
    if (levels == 0) return;
    // The last level of htrans rounds its sum to this same multiple, 2^(k + 2) with k = levels -
    // 1, so an unquantized a[0] passes through unchanged.
    a[0] = round_to(a[0], std::int64_t{1} << (levels + 1));
    // Rows stay ncols apart at all levels, even when the block in use is much narrower.
    auto at = [&](std::int64_t i, std::int64_t j) -> std::int32_t& {
        return a[static_cast<std::size_t>(i * ncols + j)];
    };
    for (int k = levels - 1; k >= 0; --k) {
        // Level sides are the image sides divided by 2^k, rounded up: 5 rows give 3 at k = 1 and 2
        // at k = 2. The shorter side may reach 1 early and stay there, which leaves the work to
        // the odd-side branches below.
        const std::int32_t n = (nrows + (1 << k) - 1) >> k;
        const std::int32_t m = (ncols + (1 << k) - 1) >> k;
        const std::int64_t q1 = std::int64_t{1} << (k + 1);
        const std::int64_t q0 = std::int64_t{1} << k;
        // htrans keeps the four-value sum whole at level 0 and halves it at later levels. S - R -
        // C + X is therefore four times the value at level 0 and twice the value elsewhere, hence
        // the shift by 2 or 1.
        const int d = k == 0 ? 2 : 1;
        // Spreading rows and then columns puts the sum of cell (i, j) at (2i, 2j), with its
        // differences to the right, below and diagonally. The cell loops rely on this layout.
        for (std::int32_t r = 0; r < n; ++r) interleave(&at(r, 0), m, 1);
        for (std::int32_t t = 0; t < m; ++t) interleave(&at(0, t), n, ncols);
        // Smoothing has to see the spread-out coefficients before the cells are solved. It calls
        // the library's own routine instead of a written-out copy, so a change inside hinv_smooth
        // changes this reference as well.
        if (smooth) kovrant::hinv_smooth(a.data(), n, m, ncols, scale);
        // Handles a cell cut by an odd side, which holds one sum and one difference of two values.
        // Callers pass the same elements as input and output, so both results are computed before
        // either is stored.
        auto pair = [&](std::int32_t& s_at, std::int32_t& d_at, std::int32_t& lo_out,
                        std::int32_t& hi_out) {
            const std::int32_t dv = round_to(d_at, q1);
            // The sum and difference of two values agree in bit q1. Rounding the sum to a multiple
            // of 2 * q1 removed that bit, but the difference still has it. With q1 = 4, d = -20
            // has the bit set, so a stored sum of 40 goes back to 36.
            const std::int64_t e1 = dv & q1;
            // Ties were rounded away from zero, so the correction moves toward zero.
            const std::int64_t s = s_at >= 0 ? s_at - e1 : s_at + e1;
            const std::int32_t hi = wrap(s + dv) >> d;
            const std::int32_t lo = wrap(s - dv) >> d;
            hi_out = hi;
            lo_out = lo;
        };
        for (std::int32_t i = 0; 2 * i + 1 < n; ++i) {
            for (std::int32_t j = 0; 2 * j + 1 < m; ++j) {
                std::int32_t& ps = at(2 * i, 2 * j);
                std::int32_t& pc = at(2 * i, 2 * j + 1);
                std::int32_t& pr = at(2 * i + 1, 2 * j);
                std::int32_t& px = at(2 * i + 1, 2 * j + 1);
                std::int32_t r = round_to(pr, q1);
                std::int32_t c = round_to(pc, q1);
                // At k = 0 the step is 1 and x has nothing to round; it is taken as it stands.
                const std::int32_t x = k >= 1 ? round_to(px, q0) : px;
                // S, R, C and X combine the same four values with different signs, so they agree
                // in bit q0. R and C lost it when rounded to multiples of q1. X was stored
                // unrounded, so its bit is used to move r and c back toward zero.
                const std::int64_t e0 = x & q0;
                r = r >= 0 ? wrap(r - e0) : wrap(r + e0);
                c = c >= 0 ? wrap(c - e0) : wrap(c + e0);
                // For unquantized input S + R + C + X is a multiple of 4 * q0, so bit q1 of the
                // sum follows from that bit in the other three. This needs r and c after their own
                // correction, not as stored.
                const std::int64_t e1 = (x ^ r ^ c) & q1;
                std::int32_t s = ps;
                if (s >= 0) {
                    s = wrap(s + e0 - e1);
                } else {
                    // With e0 set, the true sum lay one q0 above or below the stored multiple, and
                    // e0 - e1 gives that step for either sign. With e0 clear it was exact or a tie
                    // rounded away from zero, so a negative sum gets e1 added: at level 0 a sum of
                    // -6 is stored as -8 and comes back as -8 + 2.
                    s = e0 != 0 ? wrap(s + e0 - e1) : wrap(s + e1);
                }
                // Widened so that the four-term sums are exact before they wrap; the shift then
                // acts on the wrapped 32-bit value.
                const std::int64_t S = s, R = r, C = c, X = x;
                ps = wrap(S - R - C + X) >> d;
                pc = wrap(S - R + C - X) >> d;
                pr = wrap(S + R - C - X) >> d;
                px = wrap(S + R + C + X) >> d;
            }
            if (m % 2 == 1) pair(at(2 * i, m - 1), at(2 * i + 1, m - 1), at(2 * i, m - 1), at(2 * i + 1, m - 1));
        }
        // The last row of an odd height has no partner below, so its values pair up sideways
        // instead.
        if (n % 2 == 1) {
            for (std::int32_t j = 0; 2 * j + 1 < m; ++j) {
                pair(at(n - 1, 2 * j), at(n - 1, 2 * j + 1), at(n - 1, 2 * j), at(n - 1, 2 * j + 1));
            }
            // The corner of two odd sides was stored as a plain multiple of its value, 4 at level
            // 0 and 2 later, so the shift alone restores it.
            if (m % 2 == 1) at(n - 1, m - 1) = at(n - 1, m - 1) >> d;
        }
    }
}

// Turns cells of 2 x 2 values into one sum and three differences, then gathers the sums in the
// top-left block, which is the input of the next level. With no levels, as for a single pixel, the
// array is left as it was.
void htrans(Values& a, std::int32_t nrows, std::int32_t ncols) {
    const int levels = kovrant::level_count(std::max(nrows, ncols));
    auto at = [&](std::int64_t i, std::int64_t j) -> std::int32_t& {
        return a[static_cast<std::size_t>(i * ncols + j)];
    };
    std::int32_t n = nrows, m = ncols;
    for (int k = 0; k < levels; ++k) {
        // Halving from the second level on loses nothing: the inputs there are sums already
        // rounded to multiples of 4 or more.
        const int s = k == 0 ? 0 : 1;
        const std::int64_t half = std::int64_t{1} << k;
        const std::int64_t q1 = std::int64_t{1} << (k + 1), q2 = std::int64_t{1} << (k + 2);
        // Values reaching this are multiples of half, so the result is either exact or a tie moved
        // away from zero. At level 0, 3 becomes 4 & -2 = 4 and -3 becomes -3 & -2 = -4.
        auto round_diff = [&](std::int32_t v) { return wrap((v >= 0 ? v + half : std::int64_t{v}) & -q1); };
        // Same rule as round_to with q2: at level 0, 15 becomes 17 & -4 = 16 and -6 becomes -5 &
        // -4 = -8.
        auto round_sum = [&](std::int32_t v) {
            return wrap((v >= 0 ? v + q2 / 2 : std::int64_t{v} + q2 / 2 - 1) & -q2);
        };
        for (std::int32_t i = 0; i < n - (n % 2); i += 2) {
            for (std::int32_t j = 0; j < m - (m % 2); j += 2) {
                const std::int64_t p00 = at(i, j), p01 = at(i, j + 1), p10 = at(i + 1, j), p11 = at(i + 1, j + 1);
                // The pixels 1, 2, 4, 8 at level 0 give S = 15, R = 9, C = 5 and X = 3, stored as
                // 16, 10, 6 and 3. X keeps its low bit, which is what lets hinv restore the other
                // three.
                const std::int32_t S = wrap(p00 + p01 + p10 + p11) >> s;
                const std::int32_t R = wrap(p10 + p11 - p00 - p01) >> s;
                const std::int32_t C = wrap(p01 + p11 - p00 - p10) >> s;
                const std::int32_t X = wrap(p00 + p11 - p01 - p10) >> s;
                at(i + 1, j + 1) = X;
                at(i + 1, j) = round_diff(R);
                at(i, j + 1) = round_diff(C);
                at(i, j) = round_sum(S);
            }
            if (m % 2 == 1) {
                const std::int64_t p00 = at(i, m - 1), p10 = at(i + 1, m - 1);
                // Two values are weighted to match a cell of four, so they are doubled at level 0
                // and taken as they are later. Multiplying also avoids a left shift of a negative
                // difference.
                at(i + 1, m - 1) = round_diff(wrap((p10 - p00) * (std::int64_t{1} << (1 - s))));
                at(i, m - 1) = round_sum(wrap((p00 + p10) * (std::int64_t{1} << (1 - s))));
            }
        }
        if (n % 2 == 1) {
            const std::int32_t i = n - 1;
            for (std::int32_t j = 0; j < m - (m % 2); j += 2) {
                const std::int64_t p00 = at(i, j), p01 = at(i, j + 1);
                at(i, j + 1) = round_diff(wrap((p01 - p00) * (std::int64_t{1} << (1 - s))));
                at(i, j) = round_sum(wrap((p00 + p01) * (std::int64_t{1} << (1 - s))));
            }
            // A lone corner stands for a whole cell: times 4 at level 0, times 2 later.
            if (m % 2 == 1) at(i, m - 1) = round_sum(wrap(at(i, m - 1) * (std::int64_t{1} << (2 - s))));
        }
        // This must follow the cell loops, which read neighbours at their original positions.
        // Afterwards the sums fill the first (n + 1) / 2 rows and (m + 1) / 2 columns.
        for (std::int32_t r = 0; r < n; ++r) deinterleave(&at(r, 0), m, 1);
        for (std::int32_t t = 0; t < m; ++t) deinterleave(&at(0, t), n, ncols);
        // Rounding up keeps the sum from an odd last row or column, and gives the same sides as
        // the formula in plain::hinv.
        n = (n + 1) >> 1;
        m = (m + 1) >> 1;
    }
}

}  // namespace plain

// ---------------------------------------------------------------------------------------

TEST(hinv, two_by_two_example_rounds_r_and_c_and_restores_s) {
    // Traced at level 0: x = 3 gives e0 = 1, so r = 10 becomes 9 and c = 6 becomes 5. Bit 2 of 3 ^
    // 9 ^ 5 is set, so s = 16 + 1 - 2 = 15. The first pixel is (15 - 9 - 5 + 3) >> 2 = 1 and the
    // last (15 + 9 + 5 + 3) >> 2 = 8.
    Values a = {16, 6, 10, 3};
    hinv(a.data(), 2, 2, false, 1);
    EXPECT_EQ(a, (Values{1, 2, 4, 8}));
}

TEST(hinv, one_by_three_example_reconstructs_two_levels) {
    // Level 1 turns 40, -20 into 28, 8. Level 0 then solves the pair 28, 8 as (28 - 8) >> 2 = 5
    // and (28 + 8) >> 2 = 9, and shifts the lone third value: 8 >> 2 = 2.
    Values a = {40, -20, 8};
    hinv(a.data(), 1, 3, false, 1);
    EXPECT_EQ(a, (Values{5, 9, 2}));
}

TEST(hinv, one_by_one_image_is_left_unchanged_even_when_smoothing) {
    for (const std::int32_t v : {7, -7, 12345, std::numeric_limits<std::int32_t>::min()}) {
        Values a = {v};
        hinv(a.data(), 1, 1, true, 100);
        EXPECT_EQ(a[0], v);
    }
}

TEST(hinv, element_zero_rounds_to_nearest_multiple_of_16_in_8x8_halves_away_from_zero) {
    // With every other coefficient 0 each pixel is the rounded top sum / 16.
    const std::pair<std::int32_t, std::int32_t> cases[] = {{7, 0}, {8, 1}, {-7, 0}, {-8, -1}, {23, 1}, {24, 2}};
    // Three levels round the top to a multiple of 2^4, then shift it by 1, 1 and 2. 24 is a tie
    // between 16 and 32 and goes to 32, so pixels are 2; 23 goes to 16 and gives 1.
    for (const auto& [top, pixel] : cases) {
        SCOPED_TRACE(top);
        Values a(64, 0);
        a[0] = top;
        hinv(a.data(), 8, 8, false, 1);
        EXPECT_EQ(a, Values(64, pixel));
    }
}

TEST(hinv, negative_sums_shift_toward_minus_infinity) {
    // 1 x 2 at level 0: S = -6, C = 0 give (-6 >> 2) = -2 for both pixels, not -1.
    Values a = {-6, 0};
    hinv(a.data(), 1, 2, false, 1);
    EXPECT_EQ(a, (Values{-2, -2}));
}

TEST(hinv, matches_step_by_step_transcription_on_random_coefficients) {
    // Small values, 16-bit-like values and the full 32-bit range (where sums wrap).
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {-40, 40}, {-300000, 300000}, {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}};
    std::uint64_t seed = 1;
    for (const Shape& s : shapes) {
        for (const auto& [lo, hi] : ranges) {
            for (const std::int32_t scale : {1, 4, 37}) {
                ++seed;
                SCOPED_TRACE(describe(s, seed));
                Random rng{seed};
                const std::size_t count = static_cast<std::size_t>(s.nrows) * s.ncols;
                Values a = random_values(rng, count, lo, hi);
                Values expected = a;
                // Here the scale matters to smoothing alone: plain::hinv does not multiply by it,
                // so the coefficients of all three scales are used as drawn.
                const bool smooth = scale != 1;
                plain::hinv(expected, s.nrows, s.ncols, smooth, scale);
                hinv(a.data(), s.nrows, s.ncols, smooth, scale);
                ASSERT_EQ(a, expected) << "smooth " << smooth << ", scale " << scale;
            }
        }
    }
}

TEST(htrans, worked_examples) {
    struct Case {
        Shape shape;
        Values pixels;
        Values coefficients;
    };
    // In the 3 x 3 case level 0 leaves the sums 16, 20, 32, 44 in the corner block. Level 1 gives
    // S = 112 >> 1 = 56, R = 40 >> 1 = 20, C = 16 >> 1 = 8 and X = 8 >> 1 = 4, while the level 0
    // differences stay around them.
    const Case cases[] = {
        {{2, 2}, {1, 2, 4, 8}, {16, 6, 10, 3}},
        {{3, 3}, {1, 2, 4, 8, 3, 5, 7, 9, 11}, {56, 8, -4, 20, 4, 4, 8, 2, -6}},
        {{1, 3}, {5, 9, 2}, {40, -20, 8}},
        {{1, 1}, {-77}, {-77}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.shape, 0));
        Values a = c.pixels;
        htrans(a.data(), c.shape.nrows, c.shape.ncols);
        EXPECT_EQ(a, c.coefficients);
        hinv(a.data(), c.shape.nrows, c.shape.ncols, false, 1);
        EXPECT_EQ(a, c.pixels);
    }
}

TEST(htrans, matches_step_by_step_transcription_on_random_pixels) {
    // The full range makes sums wrap, so this test asks for equal wrapped coefficients and not for
    // the pixels back.
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {0, 65535}, {-40000, 140000}, {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}};
    std::uint64_t seed = 1000;
    for (const Shape& s : shapes) {
        for (const auto& [lo, hi] : ranges) {
            ++seed;
            SCOPED_TRACE(describe(s, seed));
            Random rng{seed};
            Values a = random_values(rng, static_cast<std::size_t>(s.nrows) * s.ncols, lo, hi);
            Values expected = a;
            plain::htrans(expected, s.nrows, s.ncols);
            htrans(a.data(), s.nrows, s.ncols);
            ASSERT_EQ(a, expected);
        }
    }
}

TEST(transform, hinv_undoes_htrans_exactly_on_random_images) {
    std::vector<Shape> all = shapes;
    Random shape_rng{77};
    // Elements inside braces are evaluated left to right, so the row count is drawn before the
    // column count.
    for (int i = 0; i < 40; ++i) all.push_back({shape_rng.in(1, 300), shape_rng.in(1, 300)});
    std::uint64_t seed = 5000;
    for (const Shape& s : all) {
        // These ranges leave room for the sums, which grow fourfold at level 0 and twofold at
        // later levels. For 1000 columns, ten levels, 2^11 * 140000 is about 287 million. The
        // range 1000 to 1003 makes level 0 differences of at most 6, where the restored low bits
        // weigh most.
        for (const auto& [lo, hi] : {std::pair<std::int64_t, std::int64_t>{0, 65535}, {-32768, 32767},
                                     {-70000, 140000}, {1000, 1003}}) {
            ++seed;
            SCOPED_TRACE(describe(s, seed));
            Random rng{seed};
            const Values pixels = random_values(rng, static_cast<std::size_t>(s.nrows) * s.ncols, lo, hi);
            Values a = pixels;
            htrans(a.data(), s.nrows, s.ncols);
            hinv(a.data(), s.nrows, s.ncols, false, 1);
            ASSERT_EQ(a, pixels);
        }
    }
}

TEST(transform, smooth_image_survives_the_round_trip) {
    // A gradient with a bright spot: neighbouring coefficients are correlated, unlike noise.
    const std::int32_t nrows = 123, ncols = 77;
    Values pixels(static_cast<std::size_t>(nrows) * ncols);
    for (std::int32_t i = 0; i < nrows; ++i) {
        for (std::int32_t j = 0; j < ncols; ++j) {
            const std::int32_t di = i - 60, dj = j - 30;
            // The divisor is at least 1, so the spot adds 60000 at row 60, column 30 and 30000 at
            // its direct neighbours.
            pixels[static_cast<std::size_t>(i * ncols + j)] = 1000 + 3 * i + 5 * j + 60000 / (1 + di * di + dj * dj);
        }
    }
    Values a = pixels;
    htrans(a.data(), nrows, ncols);
    hinv(a.data(), nrows, ncols, false, 1);
    EXPECT_EQ(a, pixels);
}

TEST(interleave, deinterleave_moves_even_positions_first_and_interleave_undoes_it) {
    // A 5-value column inside a 3-column array: only column 1 moves.
    Values a = {0, 10, 0, 0, 11, 0, 0, 12, 0, 0, 13, 0, 0, 14, 0};
    // Room for the values at odd positions: two of the five in the column, three of the six in the
    // row.
    std::int32_t scratch[3];
    kovrant::htrans_deinterleave(a.data() + 1, 5, 3, scratch);
    EXPECT_EQ(a, (Values{0, 10, 0, 0, 12, 0, 0, 14, 0, 0, 11, 0, 0, 13, 0}));
    kovrant::hinv_interleave(a.data() + 1, 5, 3, scratch);
    EXPECT_EQ(a, (Values{0, 10, 0, 0, 11, 0, 0, 12, 0, 0, 13, 0, 0, 14, 0}));

    Values row = {0, 1, 2, 3, 4, 5};
    kovrant::htrans_deinterleave(row.data(), 6, 1, scratch);
    EXPECT_EQ(row, (Values{0, 2, 4, 1, 3, 5}));
    kovrant::hinv_interleave(row.data(), 6, 1, scratch);
    EXPECT_EQ(row, (Values{0, 1, 2, 3, 4, 5}));
}

TEST(quantize, divides_to_nearest_with_exact_halves_toward_zero) {
    struct Case {
        std::int32_t scale;
        std::vector<std::pair<std::int32_t, std::int32_t>> values;
    };
    // Scale 4 has exact halves: 2 and 6 are 0.5 and 1.5 and give 0 and 1, while 7 is 1.75 and
    // gives 2. Scale 3 has no halves, so 2 gives 1. Scales of 1 or less leave the values as they
    // are.
    const Case cases[] = {
        {4, {{1, 0}, {2, 0}, {3, 1}, {6, 1}, {7, 2}, {-2, 0}, {-3, -1}, {-6, -1}, {0, 0}}},
        {3, {{1, 0}, {2, 1}, {4, 1}, {5, 2}, {-2, -1}, {-1, 0}}},
        {0, {{7, 7}, {-7, -7}}},
        {1, {{7, 7}, {-7, -7}}},
        {-5, {{7, 7}, {-7, -7}}},
    };
    for (const Case& c : cases) {
        Values a, expected;
        for (const auto& [in, out] : c.values) {
            a.push_back(in);
            expected.push_back(out);
        }
        kovrant::quantize_coefficients(a.data(), 1, static_cast<std::int32_t>(a.size()), c.scale);
        EXPECT_EQ(a, expected) << "scale " << c.scale;
    }
}

TEST(quantize, rescaled_values_lie_within_half_the_scale_of_the_coefficients) {
    Random rng{42};
    for (const std::int32_t scale : {2, 3, 4, 5, 16, 37, 100, 1001}) {
        SCOPED_TRACE(scale);
        Values coefficients = random_values(rng, 4000, -2000000, 2000000);
        // Multiples of the scale nearest the ends of the range, reached by truncating division,
        // divide and multiply back without overflow. The maximum itself would not: with scale 4 it
        // rounds up to 2^29, and 2^29 * 4 is 2^31.
        coefficients.push_back(std::numeric_limits<std::int32_t>::max() / scale * scale);
        coefficients.push_back(std::numeric_limits<std::int32_t>::min() / scale * scale);
        Values a = coefficients;
        kovrant::quantize_coefficients(a.data(), 1, static_cast<std::int32_t>(a.size()), scale);
        kovrant::rescale_coefficients(a.data(), 1, static_cast<std::int32_t>(a.size()), scale);
        for (std::size_t i = 0; i < a.size(); ++i) {
            // The bound is reached at ties: with scale 4, 6 becomes 1 and then 4, which is 2 away.
            // Subtracting in 64 bits keeps the difference from overflowing.
            ASSERT_LE(std::abs(std::int64_t{a[i]} - coefficients[i]), scale >> 1) << coefficients[i];
        }
    }
}

// Reconstruction asked to pack the pixels, in either byte order: the expected pixels, read
// packed when they span less than 65536 (always so on one thread without smoothing, once
// the last level leaves its rows split), else read where the rows lie; the same extremes.
void expect_packed_alike(const Values& coefficients, const Values& expected, const Shape& s, bool smooth,
                         std::int32_t scale, kovrant::ThreadPool& pool,
                         kovrant::RowPath path = kovrant::RowPath::widest) {
    const auto [least, most] = std::minmax_element(expected.begin(), expected.end());
    // Taken in 64 bits, since full-range values can lie almost 2^32 apart.
    const bool narrow = std::int64_t{*most} - std::int64_t{*least} < 65536;
    for (const bool high_first : {false, true}) {
        SCOPED_TRACE(high_first ? "high byte first" : "low byte first");
        kovrant::PackedPixels packed;
        packed.wanted = true;
        packed.high_first = high_first;
        kovrant::RowOrder rows;
        // Reconstruction works in place, so each byte order starts from a fresh copy.
        Values c = coefficients;
        const auto found =
            kovrant::reconstruct_pixels(c.data(), s.nrows, s.ncols, smooth, scale, pool, rows, nullptr, &packed, path);
        // Packing a wider span is an error for any thread count, but failing to pack a narrow one
        // is checked just for the case below.
        if (packed.packed) {
            ASSERT_TRUE(narrow);
        }
        if (pool.threads() == 1 && !(smooth && scale > 1) && s.nrows > 2) {
            ASSERT_EQ(packed.packed, narrow);
        }
        // The extremes are optional; when reported they must be right for the whole image, not for
        // one band of rows.
        if (found) {
            EXPECT_EQ(found->min, *least);
            EXPECT_EQ(found->max, *most);
        }
        const auto cols = static_cast<std::size_t>(s.ncols);
        for (std::size_t y = 0; y < static_cast<std::size_t>(s.nrows); ++y)
            for (std::size_t x = 0; x < cols; ++x) {
                // Packed pixels are located by their index in the image through packed.stored,
                // unpacked ones by their row through rows.stored.
                const std::int32_t got =
                    packed.packed ? packed.value(packed.stored(c.data(), y * cols + x)) : c[rows.stored(y) * cols + x];
                ASSERT_EQ(got, expected[y * cols + x]) << "row " << y << ", column " << x;
            }
    }
}

// The decoder's reconstruction multiplies the coefficients as each level reads them and
// notes the extremes of the last level on the way; on every thread count it must give what
// rescaling first and then the plain transform give.
TEST(reconstruct_pixels, equals_rescaling_then_hinv_and_finds_the_extremes) {
    std::vector<Shape> sizes = shapes;
    sizes.push_back({600, 700});   // wide enough that the levels are split over threads
    sizes.push_back({513, 1025});
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {-300, 300}, {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}};
    std::uint64_t seed = 1000;
    for (const Shape& s : sizes) {
        for (const auto& [lo, hi] : ranges) {
            for (const std::int32_t scale : {1, 16, 37}) {
                for (const bool smooth : {false, true}) {
                    ++seed;
                    Random rng{seed};
                    const std::size_t count = static_cast<std::size_t>(s.nrows) * s.ncols;
                    const Values coefficients = random_values(rng, count, lo, hi);
                    Values expected = coefficients;
                    kovrant::rescale_coefficients(expected.data(), s.nrows, s.ncols, scale);
                    // Smoothing is dropped when the scale is 1, because reconstruct_pixels is
                    // expected to ignore the flag there.
                    plain::hinv(expected, s.nrows, s.ncols, smooth && scale > 1, scale);
                    const auto [least, most] = std::minmax_element(expected.begin(), expected.end());
                    for (const int threads : {1, 2, 3, 7}) {
                        SCOPED_TRACE(describe(s, seed) + ", scale " + std::to_string(scale) + ", smooth " +
                                     std::to_string(smooth) + ", threads " + std::to_string(threads));
                        kovrant::ThreadPool pool(threads);
                        Values a = coefficients;
                        const auto extremes = kovrant::reconstruct_pixels(a.data(), s.nrows, s.ncols, smooth, scale, pool);
                        // Called without a RowOrder, so the result has to lie in plain row order
                        // and is compared directly.
                        ASSERT_EQ(a, expected);
                        // Without smoothing one thread always finds them; several, unless
                        // short rows leave too little scratch for the one-pass rows.
                        if (threads == 1 && (!smooth || scale <= 1)) {
                            ASSERT_TRUE(extremes.has_value());
                        }
                        if (extremes) {
                            EXPECT_EQ(extremes->min, *least);
                            EXPECT_EQ(extremes->max, *most);
                        }
                        // Rows left where the last level made them: the same image, read
                        // through the order, and the same extremes; so too with the
                        // narrower vector code of the row passes, and packed.
                        using kovrant::RowPath;
                        for (const RowPath path : {RowPath::widest, RowPath::avx2, RowPath::portable}) {
                            SCOPED_TRACE("row path " + std::to_string(static_cast<int>(path)));
                            kovrant::RowOrder rows;
                            Values b = coefficients;
                            const auto found = kovrant::reconstruct_pixels(b.data(), s.nrows, s.ncols, smooth, scale,
                                                                           pool, rows, nullptr, nullptr, path);
                            // With smoothing on, the rows must be back in natural order even when
                            // the caller accepts a split one.
                            if (smooth && scale > 1) {
                                ASSERT_FALSE(rows.split());
                            }
                            for (std::size_t y = 0; y < static_cast<std::size_t>(s.nrows); ++y)
                                ASSERT_TRUE(std::equal(expected.begin() + static_cast<std::ptrdiff_t>(y * s.ncols),
                                                       expected.begin() + static_cast<std::ptrdiff_t>((y + 1) * s.ncols),
                                                       b.begin() + static_cast<std::ptrdiff_t>(rows.stored(y) * s.ncols)))
                                    << "row " << y;
                            // Neither leaving the rows split nor choosing a narrower path may
                            // change whether the extremes are found.
                            ASSERT_EQ(found.has_value(), extremes.has_value());
                            if (found) {
                                EXPECT_EQ(found->min, extremes->min);
                                EXPECT_EQ(found->max, extremes->max);
                            }
                            expect_packed_alike(coefficients, expected, s, smooth, scale, pool, path);
                        }
                    }
                }
            }
        }
    }
}

// Pixels of images whose last level makes its values span 65536 or more only in some rows:
// a gradient from 0 to 70000 down the rows (each band of rows on several threads spans
// less, the whole more), and small values with one bright pixel in the last rows (the band
// that makes it has packed the pairs before). Their coefficients come from the forward
// transform; packed or put back, the pixels are the same.
TEST(reconstruct_pixels, packs_or_puts_back_where_the_pixels_span_65536_or_more) {
    for (const Shape s : {Shape{600, 700}, Shape{513, 1025}, Shape{99, 5}}) {
        for (const int image : {0, 1, 2}) {
            Values pixels(static_cast<std::size_t>(s.nrows) * s.ncols);
            for (std::int32_t y = 0; y < s.nrows; ++y)
                for (std::int32_t x = 0; x < s.ncols; ++x) {
                    std::int32_t& v = pixels[static_cast<std::size_t>(y) * s.ncols + x];
                    // With 600 rows the last one reaches 599 * 70000 / 600 = 69883, so the image
                    // is too wide to pack, while half of the rows span about 35000.
                    if (image == 0) v = static_cast<std::int32_t>(std::int64_t{y} * 70000 / s.nrows) + x % 7;
                    if (image == 1) v = (x * 31 + y * 17) % 200 - 100;
                    // This image spans less than 60000, so it is the one that must come out packed
                    // on a single thread.
                    if (image == 2) v = (x * 31 + y * 17) % 60000 - 30000;
                }
            // Subtracting half a row from the size lands in the last row: column 350 of 700, or
            // column 3 of 5.
            if (image == 1) pixels[pixels.size() - static_cast<std::size_t>(s.ncols) / 2] = 250000;
            Values coefficients = pixels;
            htrans(coefficients.data(), s.nrows, s.ncols);
            for (const int threads : {1, 2, 3, 7}) {
                SCOPED_TRACE(std::to_string(s.nrows) + " x " + std::to_string(s.ncols) + ", image " +
                             std::to_string(image) + ", threads " + std::to_string(threads));
                kovrant::ThreadPool pool(threads);
                for (const kovrant::RowPath path : {kovrant::RowPath::widest, kovrant::RowPath::avx2,
                                                    kovrant::RowPath::portable})
                    expect_packed_alike(coefficients, pixels, s, false, 1, pool, path);
            }
        }
    }
}

// 3 * (2^31 - 1) is 6442450941, less 2^32 gives 2147483645; 3 * -2^31 wraps back to -2^31. Scales
// of 1 or less change nothing, and the values are passed both as one row and as one column.
TEST(rescale, multiplies_every_value_including_element_zero_and_wraps) {
    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    const std::int32_t min = std::numeric_limits<std::int32_t>::min();
    Values a = {5, -7, 0, max, min};
    kovrant::rescale_coefficients(a.data(), 1, 5, 3);
    EXPECT_EQ(a, (Values{15, -21, 0, 2147483645, min}));
    for (const std::int32_t scale : {1, 0, -3}) {
        Values b = {5, -7, 0, max, min};
        kovrant::rescale_coefficients(b.data(), 5, 1, scale);
        EXPECT_EQ(b, (Values{5, -7, 0, max, min})) << "scale " << scale;
    }
}

}  // namespace

// The sizes of levels, interleave halves and scratch buffers for sides up to the largest
// the stream header admits, 2^31 - 1, against 64-bit reference arithmetic; nothing is
// allocated.
TEST(sizes, are_right_for_sides_up_to_the_largest_admitted) {
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    // Besides small sides this covers both neighbours of 2^30 and the top of the range, where n +
    // 1 no longer fits in 32 bits.
    const std::vector<std::int32_t> sides = {1, 2, 3, 4, 5, 46341, (1 << 30) - 1, 1 << 30, (1 << 30) + 1, max - 1, max};
    for (const std::int32_t n : sides) {
        SCOPED_TRACE(n);
        const std::int64_t wide = n;
        EXPECT_EQ(kovrant::half_up(n), (wide + 1) / 2);
        // Halving with rounding up k times must equal one division by 2^k rounded up: 5 gives 3,
        // 2, 1. The forward transform steps one way and the inverse computes the other, so they
        // have to agree.
        std::int32_t chained = n;
        // Goes beyond 31 because the size must stay 1 for shift counts that a 32-bit shift cannot
        // take.
        for (int k = 0; k <= 40; ++k) {
            EXPECT_EQ(kovrant::level_size(n, k), (wide + (std::int64_t{1} << k) - 1) >> k) << "k " << k;
            if (k <= 31) {
                EXPECT_EQ(kovrant::level_size(n, k), chained) << "k " << k;
            }
            chained = kovrant::half_up(chained);
        }
        const int levels = kovrant::level_count(n);
        // The level count is the smallest k that brings the side down to 1; a side of 1 has no
        // level before it to check.
        EXPECT_EQ(kovrant::level_size(n, levels), 1);
        if (levels > 0) {
            EXPECT_GT(kovrant::level_size(n, levels - 1), 1);
        }
    }
    EXPECT_EQ(kovrant::level_count(max), 31);

    struct Case {
        std::int32_t nrows, ncols;
        std::size_t preferred, minimal;
    };
    // In these cases the minimal size is half the longer side, rounded up: 46341 gives 23171. With
    // both sides long, the preferred size is 32 values per row pair, 23170 * 32. 46341 is the
    // first side whose square exceeds 2^31 - 1.
    const std::vector<Case> cases = {
        {max, 1, std::size_t{1} << 30, std::size_t{1} << 30},
        {1, max, std::size_t(max), std::size_t{1} << 30},
        {max, max, (std::size_t(max) / 2) * 32, std::size_t{1} << 30},
        {46341, 46341, 23170 * 32, 23171},
        {3, 2, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nrows) + " x " + std::to_string(c.ncols));
        const kovrant::strips::ScratchSizes s = kovrant::strips::scratch_sizes(c.nrows, c.ncols);
        EXPECT_EQ(s.preferred, c.preferred);
        EXPECT_EQ(s.minimal, c.minimal);
        // The minimal buffer still holds one column value per row pair.
        EXPECT_GE(kovrant::strips::strip_width(c.nrows, s.minimal), 1);
        // The preferred buffer allows strips of full width, or the whole image if it is narrower.
        // The one-row case has no row pairs to share the buffer and must still give a valid width.
        EXPECT_EQ(kovrant::strips::strip_width(c.nrows, s.preferred),
                  std::min<std::int32_t>(kovrant::strips::strip_columns, std::max(1, c.ncols)));
    }
}
