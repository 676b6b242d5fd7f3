// Statistics cards of a copied header: DATAMIN, DATAMAX and the CONTRAS levels, checked on
// small images with known levels, on random data of narrow and very wide range, with BZERO
// and BSCALE scaling, on the recorded headers of real samples, and where nothing is to be filled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/int16_pack.hpp"
#include "base/thread_pool.hpp"
#include "fits/header.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

using test::Bytes;

std::string card(const std::string& text) { return text + std::string(80 - text.size(), ' '); }

// A copied header as decode leaves it: the cards in front of END written (SIMPLE and the
// given ones), the tail from the COMMENT card on held in the header state.
struct Copied {
    HeaderState header;
    Bytes written;
    // The whole header as it reaches the output once the held tail is written.
    [[nodiscard]] std::string whole() const { return std::string(written.begin(), written.end()) + header.pending; }
};

Copied copied_header(const std::vector<std::string>& middle) {
    std::string input;
    for (const auto& c : middle) input += card(c);
    input += card("END");
    Copied copied;
    const std::string first = card("SIMPLE  =                    T");
    copied.written.assign(first.begin(), first.end());
    OutputStream out = memory_output(copied.written);
    const Bytes bytes(input.begin(), input.end());
    InputStream in = memory_input(bytes);
    copy_fits_header(in, HeaderMode::copy, &out, copied.header, test::fixed_time_utc);
    return copied;
}

// The card at `position` of the whole header.
std::string card_at(const Copied& c, int position) {
    return c.whole().substr(static_cast<std::size_t>(position) * 80, 80);
}

// The 100 levels as the CONTRAS cards show them.
std::vector<std::int32_t> shown_levels(const Copied& h) {
    std::vector<std::int32_t> levels;
    for (int j = 0; j < 10; ++j) {
        const std::string c = card_at(h, h.header.header_card_count - 11 + j);
        EXPECT_EQ(c.substr(0, 9), "CONTRAS" + std::to_string(j) + "=");
        for (int i = 0; i < 10; ++i) levels.push_back(std::stoi(c.substr(9 + 7 * static_cast<std::size_t>(i), 7)));
        EXPECT_EQ(c[79], ' ');
    }
    return levels;
}

// Level p is the value at rank floor(n p / 100) of the sorted values.
std::vector<std::int32_t> reference_levels(std::vector<std::int32_t> values) {
    std::sort(values.begin(), values.end());
    std::vector<std::int32_t> levels;
    for (std::uint64_t p = 0; p < 100; ++p) levels.push_back(values[values.size() * p / 100]);
    return levels;
}

std::string datamin(std::int64_t v) {
    return card("DATAMIN =" + std::string(8, ' ') + std::string(13 - std::to_string(v).size(), ' ') +
                std::to_string(v) + " /Minimum data value");
}
std::string datamax(std::int64_t v) {
    return card("DATAMAX =" + std::string(8, ' ') + std::string(13 - std::to_string(v).size(), ' ') +
                std::to_string(v) + " /Maximum data value");
}

class statistics : public ::testing::Test {
protected:
    void SetUp() override { test::use_utc(); }
};

TEST_F(statistics, levels_of_the_small_examples) {
    struct Case {
        std::vector<std::int32_t> pixels;
        std::vector<std::int32_t> levels;  // empty: all levels equal to the one pixel value
    };
    std::vector<std::int32_t> halves(100, 0);
    halves.insert(halves.end(), 100, 1);
    std::vector<std::int32_t> halves_levels(50, 0);
    halves_levels.insert(halves_levels.end(), 50, 1);
    std::vector<std::int32_t> quarters_levels;
    for (int v = 1; v <= 4; ++v) quarters_levels.insert(quarters_levels.end(), 25, v);

    const Case cases[] = {
        {std::vector<std::int32_t>(37, 4242), std::vector<std::int32_t>(100, 4242)},
        {halves, halves_levels},
        {{3, 1, 4, 2}, quarters_levels},
        {{7}, std::vector<std::int32_t>(100, 7)},
    };
    for (const Case& c : cases) {
        Copied h = copied_header({"BITPIX  =                   16"});
        const int count = h.header.header_card_count;
        const std::string before = h.whole();
        ASSERT_EQ(write_header_statistics(h.header, c.pixels), 0);
        EXPECT_EQ(shown_levels(h), c.levels);
        const auto [lo, hi] = std::minmax_element(c.pixels.begin(), c.pixels.end());
        EXPECT_EQ(card_at(h, count - 13), datamin(*lo));
        EXPECT_EQ(card_at(h, count - 12), datamax(*hi));
        // Only the twelve reserved cards change; COMMENT and END stay.
        const std::string after = h.whole();
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after.substr(0, 80 * static_cast<std::size_t>(count - 13)),
                  before.substr(0, 80 * static_cast<std::size_t>(count - 13)));
        EXPECT_EQ(after.substr(80 * static_cast<std::size_t>(count - 1)),
                  before.substr(80 * static_cast<std::size_t>(count - 1)));
    }
}

TEST_F(statistics, negative_minimum_is_right_aligned_to_column_30) {
    Copied h = copied_header({});
    ASSERT_EQ(write_header_statistics(h.header, std::vector<std::int32_t>{-5, 0, 12, 9}), 0);
    EXPECT_EQ(card_at(h, 2), card("DATAMIN =                   -5 /Minimum data value"));
    EXPECT_EQ(card_at(h, 3), card("DATAMAX =                   12 /Maximum data value"));
    EXPECT_EQ(card_at(h, 4), card("CONTRAS0=     -5     -5     -5     -5     -5     -5     -5     -5     -5     -5"));
    EXPECT_EQ(card_at(h, 13), card("CONTRAS9=     12     12     12     12     12     12     12     12     12     12"));
    EXPECT_EQ(card_at(h, 14), card("END"));
}

TEST_F(statistics, histogram_and_wide_range_selection_give_the_sorted_ranks) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 20; ++round) {
        const std::size_t n = 1 + random() % 5000;
        // Within 60001 values: counted in a histogram.
        std::vector<std::int32_t> narrow(n);
        std::uniform_int_distribution<std::int32_t> pixel(-30000, 30000);
        for (auto& v : narrow) v = pixel(random);
        // The same values with two far outliers: a range of over 10^7 for at most 5000
        // pixels, handled by selection.
        std::vector<std::int32_t> wide = narrow;
        wide.push_back(-999999);
        wide.insert(wide.begin() + static_cast<std::ptrdiff_t>(random() % n), 9999999);

        for (const auto* values : {&narrow, &wide}) {
            Copied h = copied_header({});
            ASSERT_EQ(write_header_statistics(h.header, *values), 0);
            EXPECT_EQ(shown_levels(h), reference_levels(*values));
            const auto [lo, hi] = std::minmax_element(values->begin(), values->end());
            EXPECT_EQ(card_at(h, 2), datamin(*lo));
            EXPECT_EQ(card_at(h, 3), datamax(*hi));
        }
    }
}

// The cards of `wide`, written again from the values packed to 16 bits in either byte
// order, as the inverse transform leaves them when they span less than 65536: with no spare
// memory, and with spare memory full of garbage, as much as the array's behind the packed
// pixels (2 bytes a pixel) or too little for any counters, one byte out of line.
void expect_packed_alike(const Copied& wide, const std::vector<std::int32_t>& values, ThreadPool& pool,
                         const ValueRange& extremes) {
    if (std::int64_t{extremes.max} - std::int64_t{extremes.min} >= 65536) return;
    for (const bool high_first : {false, true}) {
        for (const std::size_t spare_size : {std::size_t{0}, 2 * values.size(), std::size_t{3}}) {
            SCOPED_TRACE(std::string(high_first ? "packed, high byte first" : "packed, low byte first") +
                         ", spare bytes " + std::to_string(spare_size));
            std::vector<std::uint8_t> bytes(2 * values.size());
            pack_int16(values.data(), values.size(), bytes.data(), high_first);
            PackedPixels packed;
            packed.packed = true;
            packed.high_first = high_first;
            packed.base = extremes.min;
            std::vector<std::byte> spare(spare_size + 1, std::byte{0xA5});
            Copied h = copied_header({});
            ASSERT_EQ(write_header_statistics(h.header, bytes.data(), values.size(), packed, pool, extremes,
                                              std::span<std::byte>(spare).subspan(1)),
                      0);
            EXPECT_EQ(h.header.pending, wide.header.pending);
        }
    }
}

// On several threads each band of the pixels is counted in a histogram of its own, the
// extremes found on the threads or given; the merged counts must give the sorted ranks.
TEST_F(statistics, levels_on_several_threads_are_the_sorted_ranks) {
    std::mt19937 random(7);
    struct Spread {
        std::int32_t lo, hi;
        int repeats;  // each value drawn is repeated this many times in a row
    };
    const Spread spreads[] = {
        {-32768, 32767, 1},  // the whole 16-bit range
        {-32768, -32600, 9}, // clustered, long runs of one value
        {1000, 1000 + 63, 1},
        {-5, 65530, 1},      // just under 2^16 values
        {-5, 65531, 1},      // 2^16 + 1 values
        {0, 0, 1},
    };
    for (const Spread& spread : spreads) {
        for (const std::size_t n : {std::size_t{1}, std::size_t{63}, std::size_t{1000}, std::size_t{50001}}) {
            std::vector<std::int32_t> values;
            std::uniform_int_distribution<std::int32_t> pixel(spread.lo, spread.hi);
            while (values.size() < n) values.insert(values.end(), static_cast<std::size_t>(spread.repeats), pixel(random));
            values.resize(n);
            values[random() % n] = spread.hi;
            const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
            for (const int threads : {1, 2, 3, 7, 15}) {
                for (const bool given : {false, true}) {
                    SCOPED_TRACE(std::to_string(spread.lo) + ".." + std::to_string(spread.hi) + ", " +
                                 std::to_string(n) + " values, " + std::to_string(threads) + " threads" +
                                 (given ? ", extremes given" : ""));
                    ThreadPool pool(threads);
                    const ValueRange extremes{*lo, *hi};
                    Copied h = copied_header({});
                    ASSERT_EQ(write_header_statistics(h.header, values, pool, given ? &extremes : nullptr), 0);
                    EXPECT_EQ(shown_levels(h), reference_levels(values));
                    EXPECT_EQ(card_at(h, 2), datamin(*lo));
                    EXPECT_EQ(card_at(h, 3), datamax(*hi));
                    if (given) expect_packed_alike(h, values, pool, extremes);
                }
            }
        }
    }
}

// Images with more pixels than whole histograms for every thread allow, most of them in a
// narrow cluster (each thread counts the cluster's window in its own histogram, the rest in
// a shared one) or spread evenly (fewer threads count, each in a whole histogram).
TEST_F(statistics, clustered_and_spread_values_on_several_threads_give_the_sorted_ranks) {
    std::mt19937 random(11);
    struct Shape {
        const char* name;
        std::int32_t center;  // of the cluster of 99.6 % of the values, 40 wide
        bool spread;          // all values even over the range
    };
    // The range is -1000 .. 1000, its ends always present.
    const Shape shapes[] = {
        {"cluster at the minimum", -1000, false},
        {"cluster in the middle", 7, false},
        {"cluster at the maximum", 1000, false},
        {"spread", 0, true},
    };
    for (const Shape& shape : shapes) {
        std::vector<std::int32_t> values(150000);  // counters for two whole histograms
        std::uniform_int_distribution<std::int32_t> anywhere(-1000, 1000);
        std::uniform_int_distribution<std::int32_t> near(std::max(-1000, shape.center - 20), std::min(1000, shape.center + 20));
        for (auto& v : values) v = shape.spread || random() % 1000 < 4 ? anywhere(random) : near(random);
        values[random() % values.size()] = -1000;
        values[random() % values.size()] = 1000;
        for (const int threads : {1, 2, 3, 7, 15}) {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(threads) + " threads");
            ThreadPool pool(threads);
            const ValueRange extremes{-1000, 1000};
            Copied h = copied_header({});
            ASSERT_EQ(write_header_statistics(h.header, values, pool, &extremes), 0);
            EXPECT_EQ(shown_levels(h), reference_levels(values));
            EXPECT_EQ(card_at(h, 2), datamin(-1000));
            EXPECT_EQ(card_at(h, 3), datamax(1000));
            expect_packed_alike(h, values, pool, extremes);
        }
    }
}

// Large images whose extremes are not given (smoothed ones) are counted on one thread by
// the low 16 bits of their values, the extremes found in the same pass: ranges that wrap
// round those bits, the widest they tell apart, one value wider (counted again from the
// extremes found), and a single value.
TEST_F(statistics, extremes_found_while_counting_by_the_low_16_bits) {
    std::mt19937 random(5);
    struct Range {
        std::int32_t lo, hi;
    };
    const Range ranges[] = {
        {-40000, 20000},  // the low bits wrap round inside the range
        {-32768, 32767},
        {70000, 70000 + 65535},
        {-3, 65533},      // 65537 values
        {1234, 1234},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(std::to_string(r.lo) + ".." + std::to_string(r.hi));
        std::vector<std::int32_t> values(std::size_t{1} << 18);
        // Mostly near the middle, so that several levels fall on each side of a wrap, and 5 %
        // at each end, so that two ends taken for one value would move the outer levels.
        const double lo = r.lo, hi = r.hi;
        std::normal_distribution<double> near((lo + hi) / 2, (hi - lo) / 6 + 1);
        for (auto& v : values) {
            const auto pick = random() % 20;
            v = pick == 0 ? r.lo : pick == 1 ? r.hi : static_cast<std::int32_t>(std::clamp(std::round(near(random)), lo, hi));
        }
        Copied h = copied_header({});
        ASSERT_EQ(write_header_statistics(h.header, values), 0);
        EXPECT_EQ(shown_levels(h), reference_levels(values));
        EXPECT_EQ(card_at(h, 2), datamin(r.lo));
        EXPECT_EQ(card_at(h, 3), datamax(r.hi));
    }
}

TEST_F(statistics, level_too_wide_for_its_field_keeps_the_card_at_80_characters) {
    Copied h = copied_header({});
    std::vector<std::int32_t> pixels(100);
    for (int i = 0; i < 100; ++i) pixels[static_cast<std::size_t>(i)] = i;
    pixels[0] = -1000000;   // 8 characters
    pixels[99] = 10000000;  // 8 characters
    pixels[98] = 9999999;   // 7 characters, fits
    ASSERT_EQ(write_header_statistics(h.header, pixels), 0);
    EXPECT_EQ(card_at(h, 4), card("CONTRAS0=*******      1      2      3      4      5      6      7      8      9"));
    EXPECT_EQ(card_at(h, 13), card("CONTRAS9=     90     91     92     93     94     95     96     979999999*******"));
    EXPECT_EQ(card_at(h, 2), card("DATAMIN =             -1000000 /Minimum data value"));
    EXPECT_EQ(card_at(h, 3), card("DATAMAX =             10000000 /Maximum data value"));
    EXPECT_EQ(card_at(h, 14), card("END"));
}

TEST_F(statistics, full_32_bit_range_is_handled_and_shown_within_the_fields) {
    Copied h = copied_header({});
    ASSERT_EQ(write_header_statistics(h.header, std::vector<std::int32_t>{INT32_MAX, 1, 0, INT32_MIN}), 0);
    EXPECT_EQ(card_at(h, 2), card("DATAMIN =          -2147483648 /Minimum data value"));
    EXPECT_EQ(card_at(h, 3), card("DATAMAX =           2147483647 /Maximum data value"));
    const std::string stars = "*******";
    const std::string zero = "      0";
    const std::string one = "      1";
    auto levels = [](const std::string& a, const std::string& b) {
        std::string s;
        for (int i = 0; i < 5; ++i) s += a;
        for (int i = 0; i < 5; ++i) s += b;
        return s;
    };
    EXPECT_EQ(card_at(h, 4), card("CONTRAS0=" + levels(stars, stars)));
    EXPECT_EQ(card_at(h, 6), card("CONTRAS2=" + levels(stars, zero)));
    EXPECT_EQ(card_at(h, 9), card("CONTRAS5=" + levels(one, one)));
    EXPECT_EQ(card_at(h, 11), card("CONTRAS7=" + levels(one, stars)));
    EXPECT_EQ(card_at(h, 13), card("CONTRAS9=" + levels(stars, stars)));
}

TEST_F(statistics, integral_bzero_and_bscale_show_physical_integers) {
    struct Case {
        std::vector<std::string> cards;
        std::int64_t min, max;  // shown for stored values -31000 and 2000
    };
    // BZERO long written when END comes: it counts all the same, and a later one does not.
    std::vector<std::string> far{"BZERO   =                32768"};
    for (int i = 0; i < 60; ++i) far.push_back("HISTORY line " + std::to_string(i));
    far.push_back("BZERO   =                    1");
    const Case cases[] = {
        {{"BZERO   =                32768"}, 1768, 34768},
        {{"BSCALE  =                    1 / REAL = TAPE*BSCALE + BZERO", "BZERO   =                32768"}, 1768, 34768},
        {{"BSCALE  =           1.000000E0 / REAL = TAPE*BSCALE + BZERO", "BZERO   =           3.276800E4 /"}, 1768, 34768},
        {{"BZERO   =              3.2768D4"}, 1768, 34768},
        {{"BSCALE  =                   -2", "BZERO   =                   +7"}, -3993, 62007},
        {{"BSCALE  =                    0"}, 0, 0},
        // A value that does not parse is ignored, so the next BZERO card counts.
        {{"BZERO   = 'text'", "BZERO   = 1.5.2", "BZERO   =                   10"}, -30990, 2010},
        {{"BZERO   =       9007199254740992", "BSCALE  =           2147483648"},
         9007199254740992LL - 31000LL * 2147483648LL, 9007199254740992LL + 2000LL * 2147483648LL},
        {far, 1768, 34768},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        Copied h = copied_header(cases[i].cards);
        const int c = h.header.header_card_count;
        ASSERT_EQ(write_header_statistics(h.header, std::vector<std::int32_t>{5, -31000, 2000, 7}), 0);
        const std::string lo = std::to_string(cases[i].min);
        const std::string hi = std::to_string(cases[i].max);
        EXPECT_EQ(card_at(h, c - 13), card("DATAMIN =" + std::string(21 - std::max<std::size_t>(lo.size(), 13), ' ') +
                                           std::string(lo.size() < 13 ? 13 - lo.size() : 0, ' ') + lo +
                                           " /Minimum data value"));
        EXPECT_EQ(card_at(h, c - 12).substr(0, 30), card("DATAMAX =" + std::string(21 - hi.size(), ' ') + hi).substr(0, 30));
        EXPECT_EQ(card_at(h, c - 12).substr(30), card(" /Maximum data value").substr(0, 50));
        // The levels stay stored values.
        EXPECT_EQ(card_at(h, c - 11).substr(9, 7), " -31000");
    }
}

TEST_F(statistics, fractional_scaling_shows_real_values_ending_in_column_30) {
    struct Case {
        std::vector<std::string> cards;
        const char* min;
        const char* max;
    };
    const Case cases[] = {
        {{"BSCALE  =                  0.5"}, "-1.5", "3."},
        {{"BSCALE  =                  0.5", "BZERO   =                 0.25"}, "-1.25", "3.25"},
        {{"BSCALE  =                  0.1"}, "-0.30000000000000004", "0.6000000000000001"},
        {{"BSCALE  =                1E300"}, "-3.E+300", "6.E+300"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        Copied h = copied_header(cases[i].cards);
        const int c = h.header.header_card_count;
        ASSERT_EQ(write_header_statistics(h.header, std::vector<std::int32_t>{-3, 6, 0}), 0);
        const std::string lo = cases[i].min;
        const std::string hi = cases[i].max;
        EXPECT_EQ(card_at(h, c - 13), card("DATAMIN =" + std::string(21 - std::max<std::size_t>(lo.size(), 13), ' ') +
                                           std::string(lo.size() < 13 ? 13 - lo.size() : 0, ' ') + lo +
                                           " /Minimum data value"));
        EXPECT_EQ(card_at(h, c - 12), card("DATAMAX =" + std::string(21 - std::max<std::size_t>(hi.size(), 13), ' ') +
                                           std::string(hi.size() < 13 ? 13 - hi.size() : 0, ' ') + hi +
                                           " /Maximum data value"));
        EXPECT_EQ(card_at(h, c - 11).substr(0, 16), "CONTRAS0=     -3");
    }
}

TEST_F(statistics, physical_extreme_beyond_the_double_range_shows_the_stored_extremes) {
    // Stored extremes -3 and 6: both physical ones overflow, then only the maximum (in the
    // product), then only the minimum (in the sum with BZERO).
    const std::vector<std::vector<std::string>> cases = {
        {"BSCALE  =                1E308"},
        {"BSCALE  =               -1E308"},
        {"BSCALE  =                5E307"},
        {"BZERO   =             -1.5E308", "BSCALE  =                2E307"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        Copied h = copied_header(cases[i]);
        const int c = h.header.header_card_count;
        ASSERT_EQ(write_header_statistics(h.header, std::vector<std::int32_t>{-3, 6, 0}), 0);
        EXPECT_EQ(card_at(h, c - 13), datamin(-3));
        EXPECT_EQ(card_at(h, c - 12), datamax(6));
    }
}

TEST_F(statistics, nothing_is_written_without_a_held_copied_header) {
    const std::vector<std::int32_t> pixels{1, 2, 3};
    // Headerless stream: no cards counted, nothing held.
    HeaderState headerless;
    EXPECT_EQ(write_header_statistics(headerless, pixels), 0);
    EXPECT_TRUE(headerless.pending.empty());

    // A header read past: its cards counted, nothing held.
    const std::string input = card("BITPIX  =                   16") + card("END");
    const Bytes bytes(input.begin(), input.end());
    InputStream in = memory_input(bytes);
    HeaderState skipped;
    copy_fits_header(in, HeaderMode::skip, nullptr, skipped, 0);
    ASSERT_EQ(skipped.header_card_count, 3 + 13);
    EXPECT_EQ(write_header_statistics(skipped, pixels), 0);
    EXPECT_TRUE(skipped.pending.empty());

    // No pixels: the cards stay blank.
    Copied empty_image = copied_header({});
    const std::string before = empty_image.whole();
    EXPECT_EQ(write_header_statistics(empty_image.header, std::vector<std::int32_t>{}), -1);
    EXPECT_EQ(empty_image.whole(), before);
}

// Real samples: the held header with its statistics cards from the sample's pixels (the
// lossless raw output, little-endian 16-bit) equals the recorded FITS output's header.
TEST_F(statistics, recorded_sample_headers_are_reproduced_exactly) {
    struct Sample {
        const char* stream;
        const char* expected;  // stem of the .header.fits and .pixels.raw fixtures
    };
    const Sample samples[] = {
        {"hst_stis_raw_62x44.s1.plain.H", "hst_stis_raw_62x44.s1"},
        {"hst_stis_raw_62x44.s1.compact.H", "hst_stis_raw_62x44.s1"},
        {"apogee_alta_100x50.s1.plain.H", "apogee_alta_100x50.s1"},
        {"stars_33x47.s1.plain.H", "stars_33x47.s1"},
        {"odd_3x5.s1.compact.H", "odd_3x5.s1"},
        {"tiny_1x1.s1.plain.H", "tiny_1x1.s1"},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.stream);
        const Bytes file = test::read_file(test::data_dir() / "samples" / s.stream);
        const Bytes expected = test::read_file(test::data_dir() / "fits" / (std::string(s.expected) + ".header.fits"));
        const Bytes raw = test::read_file(test::data_dir() / "fits" / (std::string(s.expected) + ".pixels.raw"));

        Copied h;
        InputStream in = memory_input(file);
        OutputStream out = memory_output(h.written);
        const bool compact = file[0] == 'C';
        if (compact) {
            in.next += 2;
        } else {
            h.written.assign(file.begin(), file.begin() + 80);  // decode writes the first card
            in.next += 80;
        }
        copy_fits_header(in, compact ? HeaderMode::copy_compact : HeaderMode::copy, &out, h.header, test::fixed_time_utc);
        ASSERT_GE(in.end - in.next, 2);
        EXPECT_EQ(in.next[0], 0xDD);
        EXPECT_EQ(in.next[1], 0x99);

        std::vector<std::int32_t> pixels(raw.size() / 2);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::int16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
        ASSERT_EQ(write_header_statistics(h.header, pixels), 0);
        EXPECT_EQ(h.whole(), std::string(expected.begin(), expected.end()));
    }
}

}  // namespace
}  // namespace kovrant
