// Smoothing of interleaved levels: the worked row, column and cross examples, the limits
// that keep it from touching anything, and its use inside the inverse transform.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "transform/transform.hpp"

namespace {

using Values = std::vector<std::int32_t>;
using kovrant::hinv_smooth;

using Random = kovrant::test::SplitMix;
using kovrant::test::random_values;

constexpr std::int32_t large_scale = 100000;

TEST(hinv_smooth, row_and_column_differences_follow_the_worked_examples) {
    struct Case {
        std::int32_t s1, s2, s3, d, scale, expected;
    };
    const Case cases[] = {
        {0, 8, 24, 0, large_scale, 3},   // target 24 within dmax 32
        {0, 8, 24, 0, 2, 1},             // limited to 1
        {0, 8, 24, 0, 3, 1},
        {0, 20, 24, 0, large_scale, 2},  // target clamped to dmax 16
        {24, 8, 0, 0, large_scale, -3},  // decreasing: dmin -32
        {0, 30, 24, 0, large_scale, 0},  // not monotonic
        {0, 0, 24, 0, large_scale, 0},   // one side flat
        {0, 2, 4, 1, large_scale, 1},    // (4 - 8) / 8 truncates to 0
        {0, 2, 4, -1, large_scale, 0},   // (4 + 8) / 8 = 1
        {0, 8, 24, 5, large_scale, 3},   // (24 - 40) / 8 = -2
        {0, 8, 24, 9, 4, 7},             // -6 limited to -2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.s1) + " " + std::to_string(c.s2) + " " + std::to_string(c.s3) +
                     ", d " + std::to_string(c.d) + ", scale " + std::to_string(c.scale));
        // Position 1 is the difference of the first block, which has no block above it.
        const Values level = {c.s1, 77, c.s2, c.d, c.s3};
        const Values expected = {c.s1, 77, c.s2, c.expected, c.s3};

        Values rows = level;  // a 5 x 1 level: row differences
        hinv_smooth(rows.data(), 5, 1, 1, c.scale);
        EXPECT_EQ(rows, expected) << "as row differences";

        Values cols = level;  // a 1 x 5 level: column differences
        hinv_smooth(cols.data(), 1, 5, 5, c.scale);
        EXPECT_EQ(cols, expected) << "as column differences";

        // A 5 x 1 level in the first column of a 3-column array: the rest is not part of it.
        Values wide(15, -999);
        for (std::size_t r = 0; r < 5; ++r) wide[r * 3] = level[r];
        hinv_smooth(wide.data(), 5, 1, 3, c.scale);
        for (std::size_t r = 0; r < 5; ++r) {
            EXPECT_EQ(wide[r * 3], expected[r]);
            EXPECT_EQ(wide[r * 3 + 1], -999);
            EXPECT_EQ(wide[r * 3 + 2], -999);
        }
    }
}

// A 5 x 5 level inside an array 7 columns wide, all differences 0, block sums
// 200 100 0 / 100 100 100 / 0 100 200 (corner = 1) or mirrored, 0 100 200 / ... / 200 100 0
// (corner = -1).
Values cross_level(std::int32_t corner) {
    const std::int32_t a = corner > 0 ? 200 : 0, b = 200 - a;
    const Values level = {
        a,   0, 100, 0, b,    //
        0,   0, 0,   0, 0,    //
        100, 0, 100, 0, 100,  //
        0,   0, 0,   0, 0,    //
        b,   0, 100, 0, a,    //
    };
    Values v(35, 5);
    for (std::size_t i = 0; i < 5; ++i) {
        for (std::size_t j = 0; j < 5; ++j) v[i * 7 + j] = level[i * 5 + j];
    }
    return v;
}

TEST(hinv_smooth, cross_difference_follows_the_diagonal_second_difference) {
    struct Case {
        std::int32_t scale, row_diff, col_diff, cross;
    };
    // The target is +-400. With R(3, 2) = +-10 and C(2, 3) = +-5 one of the four bounds
    // (each sign pair selects another) clamps it to +-480: 480 / 64 = 7.
    const Case cases[] = {
        {100, 0, 0, 6}, {4, 0, 0, 2},     {100, 10, 5, 7},
        {100, -10, 5, 7}, {100, 10, -5, 7}, {100, -10, -5, 7},
    };
    for (const std::int32_t corner : {1, -1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("corner " + std::to_string(corner) + ", scale " + std::to_string(c.scale) +
                         ", R " + std::to_string(c.row_diff) + ", C " + std::to_string(c.col_diff));
            Values a = cross_level(corner);
            a[3 * 7 + 2] = c.row_diff;
            a[2 * 7 + 3] = c.col_diff;
            Values expected = a;
            const std::int32_t edge = std::min(25, c.scale >> 1) * corner;
            expected[3 * 7 + 3] = corner * c.cross;
            // With corner 1: sums 200, 100, 0 down column 0 and along row 0, 0, 100, 200 down
            // column 4 and along row 4.
            expected[3 * 7 + 0] = -edge;  // row difference
            expected[3 * 7 + 4] = edge;   // row difference
            expected[0 * 7 + 3] = -edge;  // column difference
            expected[4 * 7 + 3] = edge;   // column difference
            // (3, 2) and (2, 3) keep their values: the middle row and column of sums are flat.
            hinv_smooth(a.data(), 5, 5, 7, c.scale);
            EXPECT_EQ(a, expected);
        }
    }
}

TEST(hinv_smooth, linear_and_product_ramps_are_left_unchanged) {
    // Level-0 coefficients (unrounded) of p(i, j) = 3i + 5j + ij, interleaved.
    const std::int32_t n = 12, m = 14;
    auto p = [](std::int32_t i, std::int32_t j) { return 3 * i + 5 * j + i * j; };
    Values a(static_cast<std::size_t>(n * m));
    auto at = [&](std::int32_t i, std::int32_t j) -> std::int32_t& { return a[static_cast<std::size_t>(i * m + j)]; };
    for (std::int32_t i = 0; i + 1 < n; i += 2) {
        for (std::int32_t j = 0; j + 1 < m; j += 2) {
            const std::int32_t p00 = p(i, j), p01 = p(i, j + 1), p10 = p(i + 1, j), p11 = p(i + 1, j + 1);
            at(i, j) = p00 + p01 + p10 + p11;
            at(i + 1, j) = p10 + p11 - p00 - p01;
            at(i, j + 1) = p01 + p11 - p00 - p10;
            at(i + 1, j + 1) = p00 + p11 - p01 - p10;
        }
    }
    const Values before = a;
    hinv_smooth(a.data(), n, m, m, large_scale);
    EXPECT_EQ(a, before);
}

TEST(hinv_smooth, scale_of_one_or_less_changes_nothing) {
    Random rng{11};
    const Values level = random_values(rng, 15 * 17, -5000, 5000);
    for (const std::int32_t scale : {1, 0, -1, -100, std::numeric_limits<std::int32_t>::min()}) {
        Values a = level;
        hinv_smooth(a.data(), 15, 17, 17, scale);
        EXPECT_EQ(a, level) << "scale " << scale;
    }
}

TEST(hinv_smooth, levels_of_four_by_four_or_smaller_never_change) {
    Random rng{12};
    for (std::int32_t n = 1; n <= 4; ++n) {
        for (std::int32_t m = 1; m <= 4; ++m) {
            const Values level = random_values(rng, static_cast<std::size_t>(n * m), -5000, 5000);
            Values a = level;
            hinv_smooth(a.data(), n, m, m, large_scale);
            EXPECT_EQ(a, level) << n << " x " << m;
        }
    }
}

TEST(hinv_smooth, keeps_block_sums_and_moves_differences_by_at_most_half_the_scale) {
    Random rng{13};
    for (const std::int32_t scale : {2, 5, 16, 100}) {
        const std::int32_t n = 31, m = 22, ncols = 25;
        const Values level = random_values(rng, static_cast<std::size_t>(n * ncols), -3000, 3000);
        Values a = level;
        hinv_smooth(a.data(), n, m, ncols, scale);
        std::size_t changed = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            for (std::int32_t j = 0; j < ncols; ++j) {
                const std::size_t k = static_cast<std::size_t>(i * ncols + j);
                const std::int32_t delta = a[k] - level[k];
                if (j >= m || (i % 2 == 0 && j % 2 == 0)) {
                    ASSERT_EQ(delta, 0) << "(" << i << ", " << j << ") scale " << scale;
                }
                ASSERT_LE(std::abs(delta), scale >> 1) << "(" << i << ", " << j << ") scale " << scale;
                changed += delta != 0;
            }
        }
        EXPECT_GT(changed, 0u) << "scale " << scale;
    }
}

TEST(hinv_smooth, wrapped_products_decide_as_in_32_bits) {
    // Sums 0, 2^29, 3 * 2^29: 4 * lo = 2^31 wraps to the most negative value, so dmax is
    // not above dmin and the difference stays; 64-bit products would have moved it.
    Values a = {0, 0, 1 << 29, 0, 3 << 29};
    hinv_smooth(a.data(), 5, 1, 1, large_scale);
    EXPECT_EQ(a, (Values{0, 0, 1 << 29, 0, 3 << 29}));
}

TEST(hinv_smooth, absurd_coefficients_are_smoothed_without_overflow_traps) {
    // Under -fsanitize=undefined this fails loudly if any product or sum overflows as int.
    Random rng{14};
    for (int round = 0; round < 20; ++round) {
        Values a = random_values(rng, 21 * 19, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max());
        const Values before = a;
        hinv_smooth(a.data(), 21, 19, 19, std::numeric_limits<std::int32_t>::max());
        for (std::size_t i = 0; i < a.size(); ++i) {
            if ((i / 19) % 2 == 0 && (i % 19) % 2 == 0) {
                ASSERT_EQ(a[i], before[i]);
            }
        }
    }
}

TEST(hinv, smoothing_with_scale_of_one_or_less_equals_no_smoothing) {
    Random rng{15};
    const std::int32_t nrows = 37, ncols = 29;
    const Values coefficients = random_values(rng, static_cast<std::size_t>(nrows * ncols), -20000, 20000);
    Values plain = coefficients;
    kovrant::hinv(plain.data(), nrows, ncols, false, 1);
    for (const std::int32_t scale : {1, 0, -4}) {
        Values smoothed = coefficients;
        kovrant::hinv(smoothed.data(), nrows, ncols, true, scale);
        EXPECT_EQ(smoothed, plain) << "scale " << scale;
    }
    Values smoothed = coefficients;
    kovrant::hinv(smoothed.data(), nrows, ncols, true, 64);
    EXPECT_NE(smoothed, plain) << "scale 64 should smooth something";
}

}  // namespace
