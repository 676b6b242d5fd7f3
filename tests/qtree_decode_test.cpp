// Coefficient decoding: the value code, single planes of a quadrant as bit fixtures, the
// named level helpers, a seeded round trip against a plain encoder of the plane syntax,
// the body driver (quadrants, end marker, signs), and every sample stream's body.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "codec/decode.hpp"
#include "codec/qtree_steps.hpp"
#include "codec/encode.hpp"
#include "base/error.hpp"
#include "base/thread_pool.hpp"
#include "support/test_support.hpp"
#include "base/level_count.hpp"

namespace kovrant {
namespace {

using test::Bytes;
using test::error_of;
using test::hex;
using test::test_seed;

// Bytes from a string of '0' and '1' (other characters ignored), the last byte filled up
// with zero bits.
Bytes bits(const std::string& text) {
    Bytes out;
    int used = 0;
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        if (used % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= static_cast<std::uint8_t>(0x80u >> (used % 8));
        ++used;
    }
    return out;
}

// The value code, written out: value -> code, first bit on the left.
const char* const code_of[16] = {"111110", "000",  "001",   "1000",  "010",   "1001",
                                 "11010",  "11011", "011",  "11100", "1010",  "11101",
                                 "1011",   "11110", "111111", "1100"};

// Bits consumed from a memory input that started at `start`.
long bits_consumed(const BitReader& r, const Bytes& bytes) {
    return static_cast<long>(r.in->next - bytes.data()) * 8 - r.count;
}

// ---- Value code ------------------------------------------------------------------

TEST(read_nybble_code, reads_every_code_far_from_and_close_to_the_end_of_input) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 200; ++round) {
        std::vector<int> values(1 + rng() % 40);
        std::string text;
        for (int& v : values) {
            v = static_cast<int>(rng() % 16);
            text += code_of[v];
        }
        Bytes bytes = bits(text);
        InputStream in = memory_input(bytes);
        BitReader r{&in};
        for (std::size_t k = 0; k < values.size(); ++k)
            ASSERT_EQ(read_nybble_code(r), values[k]) << "code " << k << " of " << text;
        EXPECT_EQ(bits_consumed(r, bytes), static_cast<long>(text.size()));
    }
}

// A code cut short by the end of the input: the 3-bit start is read as a group, the rest
// bit by bit, and the report is the one of the read that ran out.
TEST(read_nybble_code, truncated_code_reports_the_read_that_ran_out) {
    struct Case {
        const char* bits;  // one byte; the first code fills its leading bits
        int first;         // value of the first code
        const char* message;
    };
    const Case cases[] = {
        {"11010 011", 6, ""},  // 3-bit code 8 ends exactly at the end
        {"11010 110", 6, "input_bit: unexpected end-of-file\n"},     // 110 needs a 4th bit
        {"11010 111", 6, "input_bit: unexpected end-of-file\n"},
        {"111110 11", 0, "input_nbits: unexpected end-of-file\n"},  // only 2 of 3 bits
        {"1011 1111", 12, "input_bit: unexpected end-of-file\n"},    // 1111 needs a 5th and 6th
        {"1011 1010", 12, ""},                                      // 1010 ends at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        Bytes bytes = bits(c.bits);
        InputStream in = memory_input(bytes);
        BitReader r{&in};
        EXPECT_EQ(read_nybble_code(r), c.first);
        EXPECT_EQ(error_of([&] { (void)read_nybble_code(r); }), c.message);
    }
}

// ---- One quadrant ----------------------------------------------------------------

struct QuadrantResult {
    std::vector<std::int32_t> cells;  // rows x cols
    long consumed = 0;                // bits
};

// Decodes a rows x cols quadrant placed at (1, 2) of a zeroed (rows + 3) x (cols + 5)
// array, and checks that nothing outside it was touched.
QuadrantResult decode_quadrant(const Bytes& bytes, int rows, int cols, int plane_count) {
    const std::ptrdiff_t stride = cols + 5;
    std::vector<std::int32_t> array(static_cast<std::size_t>((rows + 3) * stride), 0);
    std::int32_t* quadrant = array.data() + stride + 2;
    InputStream in = memory_input(bytes);
    BitReader r{&in};
    qtree_decode(r, quadrant, stride, rows, cols, plane_count);
    QuadrantResult result;
    result.consumed = bits_consumed(r, bytes);
    for (std::ptrdiff_t i = 0; i < rows + 3; ++i)
        for (std::ptrdiff_t j = 0; j < stride; ++j) {
            std::int32_t& v = array[static_cast<std::size_t>(i * stride + j)];
            const bool inside = i >= 1 && i < rows + 1 && j >= 2 && j < cols + 2;
            if (inside)
                result.cells.push_back(v);
            else
                EXPECT_EQ(v, 0) << "touched outside the quadrant at " << i << ", " << j;
        }
    return result;
}

// Bytes served through a callback input `block` bytes at a time, so that the reads meet
// the end of a block at every kind of place.
struct BlockSource {
    const Bytes* bytes;
    std::size_t block;
    std::size_t served = 0;

    static std::ptrdiff_t serve(void* context, void* buffer, std::size_t capacity) {
        auto* s = static_cast<BlockSource*>(context);
        const std::size_t n = std::min({s->block, capacity, s->bytes->size() - s->served});
        std::copy_n(s->bytes->data() + s->served, n, static_cast<std::uint8_t*>(buffer));
        s->served += n;
        return static_cast<std::ptrdiff_t>(n);
    }
    InputStream input() { return callback_input(&BlockSource::serve, this); }
    // The bits r has taken from the input so far.
    [[nodiscard]] long consumed(const BitReader& r) const {
        return static_cast<long>(served - static_cast<std::size_t>(r.in->end - r.in->next)) * 8 - r.count;
    }
};

// The same read through a BlockSource; cells and bits consumed.
QuadrantResult decode_quadrant_in_blocks(const Bytes& bytes, int rows, int cols, int plane_count, std::size_t block) {
    BlockSource source{&bytes, block};
    std::vector<std::int32_t> cells(static_cast<std::size_t>(rows) * cols, 0);
    InputStream in = source.input();
    BitReader r{&in};
    qtree_decode(r, cells.data(), cols, rows, cols, plane_count);
    return {cells, source.consumed(r)};
}

long bit_count(const std::string& text) {
    return static_cast<long>(std::count_if(text.begin(), text.end(), [](char c) { return c == '0' || c == '1'; }));
}

std::string repeat(const std::string& s, int times) {
    std::string out;
    for (int k = 0; k < times; ++k) out += s;
    return out;
}

TEST(qtree_decode, worked_planes_set_the_expected_cells_and_consume_exactly_their_bits) {
    struct Case {
        const char* name;
        int rows, cols, plane_count;
        std::string stream;
        std::vector<std::int32_t> cells;
    };
    const Case cases[] = {
        {"1x1, value 8 sets the cell", 1, 1, 1, "1111 011", {1}},
        {"1x1, value 1 sets nothing", 1, 1, 1, "1111 000", {0}},
        {"2x2, value 15 sets all cells", 2, 2, 1, "1111 1100", {1, 1, 1, 1}},
        {"1x2, value 12", 1, 2, 1, "1111 1011", {1, 1}},
        {"2x1, value 15 keeps bits 3 and 1", 2, 1, 1, "1111 1100", {1, 1}},
        {"4x4, empty plane in 10 bits", 4, 4, 1, "1111 111110", std::vector<std::int32_t>(16, 0)},
        {"4x4, cells (0,0) and (3,3)", 4, 4, 1, "1111 11100 000 011",
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"3x5, cells (0,0) and (2,4)", 3, 5, 1, "1111 1011 001 011 011 011",
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        // Values 15, 10 (right column: bits 3 and 1), 12 (last row: bits 3 and 2), 7 (the
        // corner: bit 3 only, so nothing).
        {"3x3, direct form", 3, 3, 1, "0000 1111 1010 1100 0111", {1, 1, 1, 1, 1, 1, 1, 1, 0}},
        {"1x1, two planes", 1, 1, 2, "1111 011 1111 000", {2}},
        {"2x2, quadtree plane then direct plane", 2, 2, 2, "1111 010 0000 1101", {1, 3, 0, 1}},
        {"P = 0 reads nothing", 3, 3, 0, "", std::vector<std::int32_t>(9, 0)},
        {"plane 31 sets bit 31", 1, 1, 32, "1111 011" + repeat("1111 000", 30) + "1111 011",
         {static_cast<std::int32_t>(0x80000001u)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Trailing ones: reading past the plane would show as wrong cells or bits.
        Bytes bytes = bits(c.stream + "11111111");
        QuadrantResult got = decode_quadrant(bytes, c.rows, c.cols, c.plane_count);
        EXPECT_EQ(got.cells, c.cells);
        EXPECT_EQ(got.consumed, bit_count(c.stream));
    }
}

TEST(qtree_decode, rejects_format_codes_other_than_0_and_15_in_hexadecimal) {
    EXPECT_EQ(error_of([] { (void)decode_quadrant(bits("0111 0000"), 2, 2, 1); }),
              "qtree_decode: bad format code 7\n");
    EXPECT_EQ(error_of([] { (void)decode_quadrant(bits("1111 011 1010"), 1, 1, 2); }),
              "qtree_decode: bad format code a\n");
}

TEST(qtree_decode, end_of_input_inside_a_plane_is_the_bit_readers_report) {
    // Format code, code of 8, then one bit where the next format code needs four.
    EXPECT_EQ(error_of([] { (void)decode_quadrant(hex("F7"), 1, 1, 2); }),
              "input_nbits: unexpected end-of-file\n");
    // Format code, then 1111 of a code that needs more.
    EXPECT_EQ(error_of([] { (void)decode_quadrant(hex("FF"), 4, 4, 1); }),
              "input_bit: unexpected end-of-file\n");
    // A direct 4x4 plane needs four values; the input holds three.
    EXPECT_EQ(error_of([] { (void)decode_quadrant(hex("0F F0"), 4, 4, 1); }),
              "input_nbits: unexpected end-of-file\n");
}

TEST(qtree_decode, empty_quadrant_reads_nothing_whatever_its_plane_count) {
    Bytes none;
    InputStream in = memory_input(none);
    BitReader r{&in};
    std::int32_t cell = 0;
    qtree_decode(r, &cell, 1, 0, 5, 17);
    qtree_decode(r, &cell, 1, 5, 0, 32);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(cell, 0);
}

// ---- Named level helpers ---------------------------------------------------------

TEST(qtree_helpers, grow_level_reads_codes_in_descending_order_where_parent_bits_are_set) {
    // The 3x5 plane: top 12 -> level 1 (1x2) = 8, 2 -> level 0 (2x3) = 8, 0, 0, 0, 0, 8.
    Bytes bytes = bits("001 011  011 011  011 011");
    InputStream in = memory_input(bytes);
    BitReader r{&in};
    std::uint8_t levels[6] = {12};
    qtree_grow_level(r, levels, 1, 2, levels);
    EXPECT_EQ(std::vector<int>(levels, levels + 2), (std::vector<int>{8, 2}));
    std::uint8_t finest[6];
    qtree_grow_level(r, levels, 2, 3, finest);  // into a buffer of its own
    EXPECT_EQ(std::vector<int>(finest, finest + 6), (std::vector<int>{8, 0, 0, 0, 0, 8}));
    qtree_grow_level(r, levels, 2, 3, levels);  // again, in place
    EXPECT_EQ(std::vector<int>(levels, levels + 6), (std::vector<int>{8, 0, 0, 0, 0, 8}));
    EXPECT_EQ(bits_consumed(r, bytes), 18);
}

TEST(qtree_helpers, spread_nybbles_in_place_drops_members_beyond_the_edges) {
    // 2x2 values into 3x3 cells: 9 -> (0,0), (1,1); 8 -> (0,2); 10 -> (2,0) (bit 1 has no
    // row); 15 -> (2,2) only.
    std::uint8_t buffer[9] = {9, 8, 10, 15, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    qtree_spread_nybbles(buffer, 3, 3, buffer, 3);
    EXPECT_EQ(std::vector<int>(buffer, buffer + 9), (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0, 1}));
    // With a wider stride, into a separate buffer.
    std::uint8_t values[2] = {6, 1};
    std::uint8_t cells[2 * 5] = {};
    qtree_spread_nybbles(values, 2, 4, cells, 5);
    EXPECT_EQ(std::vector<int>(cells, cells + 10), (std::vector<int>{0, 1, 0, 0, 0, 1, 0, 0, 1, 0}));
}

TEST(qtree_helpers, merge_plane_ors_the_members_and_keeps_other_bits) {
    // 3x3 quadrant in a 4-wide array, plane 5, values 15, 10, 12, 15.
    std::vector<std::int32_t> array(4 * 4, 0);
    array[0] = 1;         // (0,0) keeps bit 0
    array[3] = 7;         // outside the quadrant
    array[4 * 2 + 2] = 2;  // (2,2) keeps bit 1
    const std::uint8_t values[4] = {15, 10, 12, 15};
    qtree_merge_plane(values, 3, 3, array.data(), 4, 5);
    EXPECT_EQ(array, (std::vector<std::int32_t>{33, 32, 32, 7, 32, 32, 32, 0, 32, 32, 34, 0, 0, 0, 0, 0}));
    const std::uint8_t top[1] = {8};
    std::int32_t cell = 0;
    qtree_merge_plane(top, 1, 1, &cell, 1, 31);
    EXPECT_EQ(cell, INT32_MIN);
}

TEST(qtree_helpers, read_direct_fills_the_scratch_and_merges_it) {
    Bytes bytes = bits("1111 1010 1100 0111");
    InputStream in = memory_input(bytes);
    BitReader r{&in};
    std::vector<std::int32_t> cells(9, 0);
    std::uint8_t scratch[4] = {};
    qtree_read_direct(r, cells.data(), 3, 3, 3, scratch, 2);
    EXPECT_EQ(std::vector<int>(scratch, scratch + 4), (std::vector<int>{15, 10, 12, 7}));
    EXPECT_EQ(cells, (std::vector<std::int32_t>{4, 4, 4, 4, 4, 4, 4, 4, 0}));
    EXPECT_EQ(bits_consumed(r, bytes), 16);
}

// ---- Round trip against a plain encoder of the plane syntax ----------------------
//
// Each stream is decoded twice: by qtree_decode and step by step with the named helpers.

// Liberties a writer may take that the reader must accept: bits set for members beyond
// the last row or column (ignored), and parent bits set over an empty member (whose code
// is then the one of 0).
struct Liberties {
    double edge_bits = 0;      // chance of each missing member's bit being set
    double empty_members = 0;  // chance of a parent bit over an empty member
};

// Writes one plane the way the format defines it, straight from the definitions: level 0
// from the cells, each coarser level from the members below it, then the top code and each
// level's codes from the top down, in descending order, wherever the parent bit is set.
// `direct` picks the direct form.
std::string encode_plane(const std::vector<std::uint32_t>& cells, int rows, int cols, int plane, bool direct,
                         const Liberties& liberties, std::mt19937& rng) {
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; };
    struct Level {
        int rows, cols;
        std::vector<unsigned> v;
        unsigned at(int i, int j) const { return v[static_cast<std::size_t>(i) * cols + j]; }
    };
    // A value for the group at (i, j) over a below_rows x below_cols array, from
    // member(i, j) (whether that member is nonzero; asked for existing members only).
    // Over cells (level 0) a set bit is a set cell: no liberty there.
    auto group = [&](int i, int j, int below_rows, int below_cols, bool over_cells, auto member) {
        unsigned v = 0;
        const int weights[4] = {8, 4, 2, 1};
        for (int m = 0; m < 4; ++m) {
            const int mi = 2 * i + m / 2, mj = 2 * j + m % 2;
            const bool exists = mi < below_rows && mj < below_cols;
            if (exists ? member(mi, mj) || (!over_cells && chance(liberties.empty_members))
                       : chance(liberties.edge_bits))
                v |= static_cast<unsigned>(weights[m]);
        }
        return v;
    };
    std::vector<Level> levels;
    Level l0{(rows + 1) / 2, (cols + 1) / 2, {}};
    for (int i = 0; i < l0.rows; ++i)
        for (int j = 0; j < l0.cols; ++j)
            l0.v.push_back(group(i, j, rows, cols, true, [&](int ci, int cj) {
                return ((cells[static_cast<std::size_t>(ci) * cols + cj] >> plane) & 1u) != 0;
            }));
    std::string out;
    const char* const nybble[16] = {"0000", "0001", "0010", "0011", "0100", "0101", "0110", "0111",
                                    "1000", "1001", "1010", "1011", "1100", "1101", "1110", "1111"};
    if (direct) {
        out = "0000";
        for (unsigned v : l0.v) out += nybble[v];
        return out;
    }
    int m = std::max(rows, cols), L = 0;
    while ((1 << L) < m) ++L;
    levels.push_back(l0);
    for (int t = 1; t < std::max(L, 1); ++t) {
        const Level& f = levels.back();
        Level c{(f.rows + 1) / 2, (f.cols + 1) / 2, {}};
        for (int i = 0; i < c.rows; ++i)
            for (int j = 0; j < c.cols; ++j)
                c.v.push_back(group(i, j, f.rows, f.cols, false, [&](int ci, int cj) { return f.at(ci, cj) != 0; }));
        levels.push_back(c);
    }
    out = "1111";
    out += code_of[levels.back().v.at(0)];
    for (int t = static_cast<int>(levels.size()) - 2; t >= 0; --t) {
        const Level& l = levels[static_cast<std::size_t>(t)];
        const Level& parent = levels[static_cast<std::size_t>(t) + 1];
        for (int k = l.rows * l.cols - 1; k >= 0; --k) {
            const int i = k / l.cols, j = k % l.cols;
            const unsigned parent_bit = 8u >> (2 * (i % 2) + j % 2);
            if (parent.at(i / 2, j / 2) & parent_bit) out += code_of[l.v[static_cast<std::size_t>(k)]];
        }
    }
    return out;
}

// The quadrant decoded step by step with the named helpers, as the format describes it:
// level sizes by halving a block size, each level grown in the scratch, then merged.
QuadrantResult decode_quadrant_step_by_step(const Bytes& bytes, int rows, int cols, int plane_count) {
    std::vector<std::int32_t> cells(static_cast<std::size_t>(rows) * cols, 0);
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>((rows + 1) / 2) * ((cols + 1) / 2));
    InputStream in = memory_input(bytes);
    BitReader r{&in};
    const int levels = level_count(std::max(rows, cols));
    for (int p = plane_count - 1; p >= 0; --p) {
        const unsigned format = input_nbits(r, 4);
        if (format == 0) {
            qtree_read_direct(r, cells.data(), cols, rows, cols, scratch.data(), p);
            continue;
        }
        EXPECT_EQ(format, 15u);
        scratch[0] = static_cast<std::uint8_t>(read_nybble_code(r));
        int level_rows = 1, level_cols = 1, s = 1 << levels, h = rows, w = cols;
        for (int k = 0; k < levels - 1; ++k) {
            s /= 2;
            if (s < h) {
                level_rows *= 2;
                h -= s;
            } else {
                level_rows = 2 * level_rows - 1;
            }
            if (s < w) {
                level_cols *= 2;
                w -= s;
            } else {
                level_cols = 2 * level_cols - 1;
            }
            qtree_grow_level(r, scratch.data(), level_rows, level_cols, scratch.data());
        }
        qtree_merge_plane(scratch.data(), rows, cols, cells.data(), cols, p);
    }
    return {cells, bits_consumed(r, bytes)};
}

TEST(qtree_decode, round_trip_of_random_quadrants_in_both_forms) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 450; ++round) {
        // Small quadrants, then larger ones, then wide ones whose rows hold many steps of
        // the direct form's and the placement's vector code.
        const int rows = 1 + static_cast<int>(rng() % (round < 150 ? 9 : round < 400 ? 90 : 12));
        const int cols = 1 + static_cast<int>(rng() % (round < 150 ? 9 : round < 400 ? 90 : 400));
        const int plane_count = static_cast<int>(rng() % 33);
        const double density = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        const double sparse = density * density * density;
        Liberties liberties;
        if (rng() % 2 == 0) liberties.edge_bits = 0.5;
        if (rng() % 4 == 0) liberties.empty_members = 0.05;
        std::vector<std::uint32_t> cells(static_cast<std::size_t>(rows) * cols, 0);
        for (auto& c : cells)
            if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) < sparse)
                c = plane_count == 0 ? 0u : static_cast<std::uint32_t>(rng()) >> (32 - plane_count);
        std::string stream;
        for (int p = plane_count - 1; p >= 0; --p)
            stream += encode_plane(cells, rows, cols, p, rng() % 3 == 0, liberties, rng);
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols) + ", " + std::to_string(plane_count) +
                     " planes, round " + std::to_string(round));
        Bytes bytes = bits(stream + "1010101");
        QuadrantResult got = decode_quadrant(bytes, rows, cols, plane_count);
        std::vector<std::int32_t> expected(cells.begin(), cells.end());
        ASSERT_EQ(got.cells, expected);
        ASSERT_EQ(got.consumed, static_cast<long>(stream.size()));
        QuadrantResult step_by_step = decode_quadrant_step_by_step(bytes, rows, cols, plane_count);
        ASSERT_EQ(step_by_step.cells, expected);
        ASSERT_EQ(step_by_step.consumed, static_cast<long>(stream.size()));
        const std::size_t block = 1 + rng() % 40;
        QuadrantResult in_blocks = decode_quadrant_in_blocks(bytes, rows, cols, plane_count, block);
        ASSERT_EQ(in_blocks.cells, expected) << "blocks of " << block << " bytes";
        ASSERT_EQ(in_blocks.consumed, static_cast<long>(stream.size())) << "blocks of " << block << " bytes";
    }
}

// ---- Sign bits -------------------------------------------------------------------

// Every code path of the sign pass against a plain one, on lengths around the vector
// widths, every share of zeros, every bit offset of the first sign and inputs that end
// among the signs: the same coefficients, the same bits read, the same report.
TEST(apply_signs, every_code_path_matches_a_plain_pass) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::size_t lengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 63, 64, 65, 97, 1000, 4099};
    for (int round = 0; round < 400; ++round) {
        const std::size_t n = lengths[static_cast<std::size_t>(round) % std::size(lengths)];
        const double zeros = std::array{0.0, 0.3, 0.9, 1.0}[static_cast<std::size_t>(round / 23) % 4];
        std::vector<std::int32_t> magnitudes(n);
        std::size_t nonzero = 0;
        for (auto& m : magnitudes) {
            if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) < zeros) continue;
            m = static_cast<std::int32_t>(rng() | 1u);  // 2^31 among them: its negation wraps
            ++nonzero;
        }
        const int offset = static_cast<int>(rng() % 8);
        const std::size_t bits_needed = static_cast<std::size_t>(offset) + nonzero;
        // Short: the byte of the last sign missing, the bits in front of the first there.
        const bool short_input = round % 5 == 4 && (bits_needed + 7) / 8 > static_cast<std::size_t>(offset + 7) / 8;
        Bytes bytes((bits_needed + 7) / 8 + (short_input ? 0 : 1));
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
        if (short_input) bytes.pop_back();  // the last sign's byte missing
        // Every third round the input comes in small blocks, so that steps find fewer bits
        // held than they need while more are to come.
        const std::size_t block = round % 3 == 1 ? 1 + rng() % 13 : 0;
        SCOPED_TRACE(std::to_string(n) + " coefficients, " + std::to_string(nonzero) + " nonzero, offset " +
                     std::to_string(offset) + (short_input ? ", input short" : "") +
                     (block != 0 ? ", blocks of " + std::to_string(block) : ""));

        const auto run = [&](auto&& pass) {
            std::vector<std::int32_t> values = magnitudes;
            BlockSource source{&bytes, block};
            InputStream in = block != 0 ? source.input() : memory_input(bytes);
            BitReader r{&in};
            if (offset > 0) (void)input_nbits(r, offset);
            const std::string error = error_of([&] { pass(r, values); });
            long consumed = -1;
            if (error.empty()) consumed = block != 0 ? source.consumed(r) : bits_consumed(r, bytes);
            return std::tuple{values, error, consumed};
        };
        const auto plain = run([](BitReader& r, std::vector<std::int32_t>& values) {
            for (auto& v : values)
                if (v != 0 && input_bit(r) != 0) v = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v));
        });
        ASSERT_EQ(std::get<1>(plain).empty(), !short_input);
        // Cut short, every path leaves the cells of the steps of 8 before the missing bits
        // signed, as the portable one does.
        std::vector<std::int32_t> portable_cells;
        for (const SimdPath path : {SimdPath::portable, SimdPath::sse2, SimdPath::avx2, SimdPath::bmi2}) {
            bool available = true;
            const auto got = run([&](BitReader& r, std::vector<std::int32_t>& values) {
                available = qtree_apply_signs(r, values.data(), values.size(), path);
            });
            if (!available) continue;
            if (path == SimdPath::portable) portable_cells = std::get<0>(got);
            if (!short_input) {
                EXPECT_EQ(std::get<0>(got), std::get<0>(plain)) << "path " << static_cast<int>(path);
                EXPECT_EQ(std::get<2>(got), std::get<2>(plain)) << "path " << static_cast<int>(path);
            } else {
                EXPECT_EQ(std::get<0>(got), portable_cells) << "path " << static_cast<int>(path);
            }
            EXPECT_EQ(std::get<1>(got), std::get<1>(plain)) << "path " << static_cast<int>(path);
        }
    }
}

// Placing a row of codes under its parents and merging held planes into the cells: every
// vector path the processor has gives what the portable one gives, on widths around the
// vector steps, dense and sparse rows.
constexpr SimdPath all_paths[] = {SimdPath::portable, SimdPath::sse2, SimdPath::avx2, SimdPath::bmi2, SimdPath::avx512};
const std::vector<int> row_widths = {1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 66, 127, 128, 129, 130,
                                     191, 255, 256, 257, 383, 1001};

// The rule of the merges: bits 3 and 2 of level-0 value j go to bit `at` of cells 2j and
// 2j + 1 of the upper row (the second only within the width), bits 1 and 0 to those of the
// lower row behind it in `cells` (when there is one).
void or_value_bits(std::vector<std::int32_t>& cells, int width, bool with_lower, std::size_t j, unsigned v,
                   unsigned at) {
    const auto put = [&](std::size_t cell, unsigned bit) {
        cells[cell] = static_cast<std::int32_t>(static_cast<std::uint32_t>(cells[cell]) | ((v >> bit) & 1u) << at);
    };
    const bool right = 2 * j + 1 < static_cast<std::size_t>(width);
    put(2 * j, 3);
    if (right) put(2 * j + 1, 2);
    if (!with_lower) return;
    put(static_cast<std::size_t>(width) + 2 * j, 1);
    if (right) put(static_cast<std::size_t>(width) + 2 * j + 1, 0);
}

TEST(qtree_vector_paths, count_value_bits_alike) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (const int n : row_widths) {
        Bytes values(static_cast<std::size_t>(n) + 64, 0xFF);  // bytes past the n values must not count
        std::size_t expected = 0;
        for (int i = 0; i < n; ++i) {
            values[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rng() % 16);
            expected += static_cast<std::size_t>(std::popcount(values[static_cast<std::size_t>(i)]));
        }
        for (const SimdPath path : all_paths) {
            std::size_t count = 0;
            if (qtree_value_bits(values.data(), static_cast<std::size_t>(n), count, path)) {
                EXPECT_EQ(count, expected) << n << " values, path " << static_cast<int>(path);
            }
        }
    }
}

TEST(qtree_vector_paths, place_rows_alike) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (const int cols : row_widths) {
        for (const int density : {0, 1, 3, 4}) {  // in quarters: none, sparse, dense, full
            for (const int shift : {0, 2}) {
                SCOPED_TRACE("cols " + std::to_string(cols) + ", density " + std::to_string(density) + ", shift " +
                             std::to_string(shift));
                Bytes parents(static_cast<std::size_t>(half_up(cols)));
                for (auto& p : parents) {
                    unsigned v = 0;
                    for (int b = 0; b < 4; ++b)
                        if (static_cast<int>(rng() % 4) < density) v |= 1u << b;
                    p = static_cast<std::uint8_t>(v);
                }
                Bytes codes(2 * parents.size() + 8);
                for (auto& c : codes) c = static_cast<std::uint8_t>(rng() % 16);
                std::optional<std::pair<Bytes, std::ptrdiff_t>> portable;
                for (const SimdPath path : all_paths) {
                    Bytes out(static_cast<std::size_t>(cols) + 64, 0xEE);
                    const std::uint8_t* next = codes.data();
                    if (!qtree_place_row(next, parents.data(), cols, out.data(), shift, path)) continue;
                    const std::pair got{out, next - codes.data()};
                    if (!portable) portable = got;
                    EXPECT_EQ(got, *portable) << "path " << static_cast<int>(path);
                }
            }
        }
    }
}

TEST(qtree_vector_paths, merge_rows_alike) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (const int width : row_widths) {
        for (const bool sparse : {false, true}) {
            for (const bool with_lower : {true, false}) {
                for (const int plane : {0, 13, 31}) {
                    SCOPED_TRACE("width " + std::to_string(width) + ", plane " + std::to_string(plane) +
                                 (sparse ? ", sparse" : "") + (with_lower ? "" : ", one row"));
                    const auto count = static_cast<std::size_t>(half_up(width));
                    Bytes values(count + 64);
                    for (auto& v : values) v = static_cast<std::uint8_t>(sparse && rng() % 64 != 0 ? 0 : rng() % 16);
                    std::vector<std::int32_t> start(2 * static_cast<std::size_t>(width));
                    for (auto& c : start) c = static_cast<std::int32_t>(rng() & 0x0FF00FF0u);
                    std::vector<std::int32_t> expected = start;
                    for (std::size_t j = 0; j < count; ++j)
                        or_value_bits(expected, width, with_lower, j, values[j], static_cast<unsigned>(plane));
                    for (const SimdPath path : all_paths) {
                        std::vector<std::int32_t> cells = start;
                        std::int32_t* const lower = with_lower ? cells.data() + width : nullptr;
                        if (!qtree_merge_row(values.data(), width, cells.data(), lower, plane, path)) continue;
                        EXPECT_EQ(cells, expected) << "path " << static_cast<int>(path);
                    }
                }
            }
        }
    }
}

TEST(qtree_vector_paths, merge_held_rows_alike) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (const int width : row_widths) {
        for (const int count : {1, 3, 8}) {
            for (const bool with_lower : {true, false}) {
                for (const int low : {0, 9, 24}) {
                    SCOPED_TRACE("width " + std::to_string(width) + ", planes " + std::to_string(count) + ", low " +
                                 std::to_string(low) + (with_lower ? "" : ", one row"));
                    const auto values = static_cast<std::size_t>(half_up(width));
                    std::vector<Bytes> rows(static_cast<std::size_t>(count), Bytes(values + 64));
                    std::array<const std::uint8_t*, 8> row_of{};
                    std::array<unsigned, 8> bits{};
                    std::array<unsigned, 8> order = {5, 0, 7, 2, 4, 1, 6, 3};
                    for (int k = 0; k < count; ++k) {
                        // Sparse planes leave whole steps of values at 0.
                        const bool sparse = k % 2 == 1;
                        for (auto& v : rows[static_cast<std::size_t>(k)])
                            v = static_cast<std::uint8_t>(sparse && rng() % 64 != 0 ? 0 : rng() % 16);
                        row_of[static_cast<std::size_t>(k)] = rows[static_cast<std::size_t>(k)].data();
                        bits[static_cast<std::size_t>(k)] = order[static_cast<std::size_t>(k)];
                    }
                    std::vector<std::int32_t> start(2 * static_cast<std::size_t>(width));
                    for (auto& c : start) c = static_cast<std::int32_t>(rng() & 0x00FF00FFu);
                    std::optional<std::vector<std::int32_t>> portable;
                    for (const SimdPath path : all_paths) {
                        std::vector<std::int32_t> cells = start;
                        std::int32_t* const lower = with_lower ? cells.data() + width : nullptr;
                        if (!qtree_merge_held_row(row_of.data(), bits.data(), count, low, width, cells.data(), lower,
                                                  path))
                            continue;
                        if (!portable) portable = cells;
                        EXPECT_EQ(cells, *portable) << "path " << static_cast<int>(path);
                    }
                    // The portable path against the rule itself.
                    std::vector<std::int32_t> expected = start;
                    for (std::size_t j = 0; j < values; ++j)
                        for (int k = 0; k < count; ++k)
                            or_value_bits(expected, width, with_lower, j, rows[static_cast<std::size_t>(k)][j],
                                          static_cast<unsigned>(low) + bits[static_cast<std::size_t>(k)]);
                    EXPECT_EQ(*portable, expected);
                }
            }
        }
    }
}

// ---- The body --------------------------------------------------------------------

struct BodyResult {
    std::vector<std::int32_t> coefficients;
    std::ptrdiff_t bytes_consumed = 0;
};

BodyResult decode_body(const Bytes& body, int nrows, int ncols, std::uint8_t c0, std::uint8_t c1,
                       std::uint8_t c2) {
    BodyResult result;
    result.coefficients.assign(static_cast<std::size_t>(nrows) * ncols, 0);
    const std::uint8_t counts[3] = {c0, c1, c2};
    InputStream in = memory_input(body);
    decode_coefficients(in, result.coefficients.data(), nrows, ncols, counts);
    result.bytes_consumed = in.next - body.data();
    return result;
}

TEST(decode_coefficients, two_by_two_with_one_plane_in_quadrant_4_gives_minus_one) {
    // Trailing bytes are left unread.
    BodyResult got = decode_body(hex("F6 00 80 AA BB"), 2, 2, 0, 0, 1);
    EXPECT_EQ(got.coefficients, (std::vector<std::int32_t>{0, 0, 0, -1}));
    EXPECT_EQ(got.bytes_consumed, 3);
}

TEST(decode_coefficients, all_plane_counts_zero_is_one_byte_and_no_sign_bits) {
    BodyResult got = decode_body(hex("00 FF"), 3, 5, 0, 0, 0);
    EXPECT_EQ(got.coefficients, std::vector<std::int32_t>(15, 0));
    EXPECT_EQ(got.bytes_consumed, 1);
}

TEST(decode_coefficients, end_marker_across_a_byte_boundary_skips_the_fill_unread) {
    // 1x1: quadrant 1 "1111 011", end marker "0|000", fill bits (set here, still skipped),
    // then the sign bit 1.
    BodyResult got = decode_body(bits("1111 011 0 000 11111 1"), 1, 1, 1, 0, 0);
    EXPECT_EQ(got.coefficients, (std::vector<std::int32_t>{-1}));
    EXPECT_EQ(got.bytes_consumed, 3);
}

TEST(decode_coefficients, quadrants_of_an_odd_image_are_decoded_in_order_at_their_places) {
    // 3x5: quadrant 1 is 2x3 at (0,0), 2 is 2x2 at (0,3), 3 is 1x3 at (2,0), 4 is 1x2 at
    // (2,3). One plane each, one set cell each: the last cell of quadrant 1, the first of 2,
    // the middle of 3, the last of 4. Signs in array order: -, +, -, +.
    // 2x3 quadrant, cell (1,2): level 0 is 1x2 = [0, 2], L = 2, top = 4 (member (0,1)).
    // Level 0 in descending order: position 1 (value 2).
    const std::string q1 = "1111 010 001";
    // 2x2 quadrant, cell (0,0): L = 1, top value 8.
    const std::string q2 = "1111 011";
    // 1x3 quadrant, cell (0,1): level 0 is 1x2 = [4, 0], top 8; descending: position 0.
    const std::string q3 = "1111 011 010";
    // 1x2 quadrant, cell (0,1): L = 1, top value 4.
    const std::string q4 = "1111 010";
    const std::string planes = q1 + q2 + q3 + q4 + "0000";
    std::string body = planes + std::string(static_cast<std::size_t>((8 - bit_count(planes) % 8) % 8), '0') + "1010";
    BodyResult got = decode_body(bits(body), 3, 5, 1, 1, 1);
    EXPECT_EQ(got.coefficients, (std::vector<std::int32_t>{0, 0, 0, -1, 0,  //
                                                          0, 0, 1, 0, 0,    //
                                                          0, -1, 0, 0, 1}));
}

TEST(decode_coefficients, single_row_and_single_column_images_skip_their_empty_quadrants) {
    // 1x3: quadrant 1 is 1x2, quadrant 2 is 1x1; the class 2 count (7) has no quadrant.
    BodyResult row = decode_body(hex("FB F6 00 A0"), 1, 3, 1, 1, 7);
    EXPECT_EQ(row.coefficients, (std::vector<std::int32_t>{-1, 1, -1}));
    EXPECT_EQ(row.bytes_consumed, 4);
    // 3x1: quadrant 1 is 2x1 (value 10: bits 3 and 1), quadrant 3 is 1x1.
    BodyResult column = decode_body(hex("FA F6 00 60"), 3, 1, 1, 1, 9);
    EXPECT_EQ(column.coefficients, (std::vector<std::int32_t>{1, -1, -1}));
    // 1x1: quadrant 1 only.
    BodyResult one = decode_body(hex("F6 00 80"), 1, 1, 1, 5, 5);
    EXPECT_EQ(one.coefficients, (std::vector<std::int32_t>{-1}));
}

TEST(decode_coefficients, plane_31_sets_bit_31_and_signs_wrap_around) {
    // 1x1 with 32 planes: planes 31 and 0 set, the 30 between empty (value 1 reaches nothing).
    const std::string planes = "1111 011" + repeat("1111 000", 30) + "1111 011" + "0000";
    const std::string fill(static_cast<std::size_t>((8 - bit_count(planes) % 8) % 8), '0');
    BodyResult positive = decode_body(bits(planes + fill + "0"), 1, 1, 32, 0, 0);
    EXPECT_EQ(positive.coefficients, (std::vector<std::int32_t>{static_cast<std::int32_t>(0x80000001u)}));
    BodyResult negative = decode_body(bits(planes + fill + "1"), 1, 1, 32, 0, 0);
    EXPECT_EQ(negative.coefficients, (std::vector<std::int32_t>{INT32_MAX}));
}

TEST(decode_coefficients, failures_report_the_exact_message) {
    struct Case {
        const char* name;
        Bytes body;
        int nrows, ncols;
        std::uint8_t c0, c1, c2;
        const char* message;
    };
    const Case cases[] = {
        {"nonzero end marker", hex("10"), 2, 2, 0, 0, 0, "dodecode: bad bit plane values\n"},
        {"end of input in the plane data", hex(""), 2, 2, 0, 0, 1, "input_nbits: unexpected end-of-file\n"},
        {"end of input in the end marker", hex("F0"), 2, 2, 0, 0, 1, "input_nbits: unexpected end-of-file\n"},
        {"end of input among the sign bits", hex("F6 00"), 2, 2, 0, 0, 1, "input_bit: unexpected end-of-file\n"},
        {"plane count 33 in class 0", hex(""), 2, 2, 33, 0, 0, "dodecode: bad plane count 33\n"},
        {"plane count 255 in class 1", hex("00"), 2, 2, 0, 255, 0, "dodecode: bad plane count 255\n"},
        {"plane count 33 of an empty quadrant", hex("00"), 1, 1, 0, 0, 33, "dodecode: bad plane count 33\n"},
        {"bad format code", hex("70"), 2, 2, 1, 0, 0, "qtree_decode: bad format code 7\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { (void)decode_body(c.body, c.nrows, c.ncols, c.c0, c.c1, c.c2); }), c.message);
    }
}

// The body of a stream that starts with the stream header: decoded coefficients (with
// dc_value in place) and the bytes consumed, checked to be all of it.
struct Stream {
    std::int32_t nrows, ncols;
    std::uint8_t counts[3];
    Bytes body;
};
Stream split_stream(const Bytes& file) {
    EXPECT_GE(file.size(), 21u);
    EXPECT_EQ(file[0], 0xDD);
    EXPECT_EQ(file[1], 0x99);
    auto be32 = [&](std::size_t at) {
        return static_cast<std::int32_t>((std::uint32_t{file[at]} << 24) | (std::uint32_t{file[at + 1]} << 16) |
                                         (std::uint32_t{file[at + 2]} << 8) | file[at + 3]);
    };
    return {be32(2), be32(6), {file[18], file[19], file[20]}, Bytes(file.begin() + 21, file.end())};
}

// Random coefficient arrays of every shape class (single rows and columns included), with
// magnitudes up to 2^31, through the encoder and back.
TEST(decode_coefficients, decodes_what_the_encoder_writes_for_random_coefficient_arrays) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 200; ++round) {
        const int nrows = 1 + static_cast<int>(rng() % (round % 4 == 0 ? 2 : 40));
        const int ncols = 1 + static_cast<int>(rng() % (round % 4 == 1 ? 2 : 40));
        const int top_bit = static_cast<int>(rng() % 32);
        const auto zero_percent = static_cast<unsigned>(rng() % 101);
        std::vector<std::int32_t> original(static_cast<std::size_t>(nrows) * ncols);
        for (auto& c : original) {
            if (rng() % 100 < zero_percent) {
                c = 0;
            } else {
                const std::uint32_t magnitude = static_cast<std::uint32_t>(rng()) >> (31 - top_bit);
                c = static_cast<std::int32_t>(rng() % 2 ? 0u - magnitude : magnitude);
            }
        }
        if (round % 50 == 7) original.back() = INT32_MIN;  // magnitude 2^31: plane 31
        SCOPED_TRACE(std::to_string(nrows) + " x " + std::to_string(ncols) + ", round " + std::to_string(round));
        std::vector<std::int32_t> work = original;
        Bytes file;
        OutputStream out = memory_output(file);
        (void)encode(out, work.data(), nrows, ncols, 1);
        const Stream stream = split_stream(file);
        BodyResult got = decode_body(stream.body, nrows, ncols, stream.counts[0], stream.counts[1], stream.counts[2]);
        got.coefficients[0] = original[0];  // dc_value travels in the header
        ASSERT_EQ(got.coefficients, original);
        ASSERT_EQ(got.bytes_consumed, static_cast<std::ptrdiff_t>(stream.body.size()));
    }
}

// The coefficients of a body decoded on `threads` threads, checked to take all of it.
std::vector<std::int32_t> decode_body_on(int threads, const Bytes& body, int nrows, int ncols,
                                         const std::uint8_t counts[3]) {
    ThreadPool pool(threads);
    std::vector<std::int32_t> got(static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols), 0);
    InputStream in = memory_input(body);
    decode_coefficients(in, got.data(), nrows, ncols, counts, pool);
    EXPECT_EQ(in.next - body.data(), static_cast<std::ptrdiff_t>(body.size()));
    return got;
}

// Encodes the coefficients and decodes the body on each thread count: the same coefficients,
// to the body's last byte.
void expect_decoded_as_encoded(const std::vector<std::int32_t>& original, int nrows, int ncols,
                               std::initializer_list<int> thread_counts) {
    std::vector<std::int32_t> work = original;
    Bytes file;
    OutputStream out = memory_output(file);
    (void)encode(out, work.data(), nrows, ncols, 1);
    const Stream stream = split_stream(file);
    for (const int threads : thread_counts) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        std::vector<std::int32_t> got = decode_body_on(threads, stream.body, nrows, ncols, stream.counts);
        got[0] = original[0];  // dc_value travels in the header
        ASSERT_TRUE(got == original);
    }
}

// Images whose low planes are dense in every quadrant, so that one thread holds them back
// and merges several at once: shapes around the widths of the vector steps (64 cells of a
// quadrant row), odd and even, a fourth quadrant too narrow to hold anything, more dense
// planes than one batch takes, and an array of several 2 MiB regions. Each decodes to what
// was encoded, on one thread and on three, to the body's last byte.
TEST(decode_coefficients, dense_low_planes_decode_as_encoded_in_every_shape) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    struct Shape {
        int nrows, ncols, dense_bits;
    };
    const Shape shapes[] = {{2, 130, 6},  {3, 129, 6},  {127, 128, 7},   {128, 131, 7}, {129, 257, 12},
                            {66, 255, 3}, {257, 9, 7},  {40, 3, 7},      {1, 300, 7},   {300, 1, 7},
                            {5, 5, 7},    {64, 66, 16}, {1500, 1100, 7}};
    for (const Shape& shape : shapes) {
        const int nrows = shape.nrows, ncols = shape.ncols;
        SCOPED_TRACE(std::to_string(nrows) + " x " + std::to_string(ncols));
        std::vector<std::int32_t> original(static_cast<std::size_t>(nrows) * ncols);
        for (auto& c : original) {
            // Noise in the low bits, and now and then a large value: sparse planes above.
            std::uint32_t magnitude = static_cast<std::uint32_t>(rng()) % (1u << shape.dense_bits);
            if (rng() % 97 == 0) magnitude |= static_cast<std::uint32_t>(rng()) >> 13;
            c = static_cast<std::int32_t>(rng() % 2 ? 0u - magnitude : magnitude);
        }
        expect_decoded_as_encoded(original, nrows, ncols, {1, 3});
    }
}

// Where fresh memory comes slowly the array's huge pages stop after two regions, and the
// bits kept for regions then deferred go to small pages when the region is next written or
// after the last plane. Images of several 2 MiB regions: sparse stars alone (their regions
// get huge pages only as the values decoded add up), a noisy band among them, and noise
// everywhere.
TEST(decode_coefficients, decodes_alike_where_huge_pages_stop_on_slow_memory) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int nrows = 2000, ncols = 1999;
    for (const char* kind : {"stars", "band", "noise"}) {
        SCOPED_TRACE(kind);
        std::vector<std::int32_t> original(static_cast<std::size_t>(nrows) * ncols, 0);
        const std::string k = kind;
        for (std::size_t i = 0; i < original.size(); ++i) {
            const std::size_t row = i / static_cast<std::size_t>(ncols);
            if (k == "noise" || (k == "band" && row >= 1200 && row < 1400))
                original[i] = static_cast<std::int32_t>(rng() % 601) - 300;
        }
        for (int star = 0; star < 500; ++star)
            original[rng() % original.size()] = static_cast<std::int32_t>(rng() % 65536) - 32768;
        std::vector<std::int32_t> work = original;
        Bytes file;
        OutputStream out = memory_output(file);
        (void)encode(out, work.data(), nrows, ncols, 1);
        const Stream stream = split_stream(file);
        std::vector<std::int32_t> fast(original.size(), 0), slow(original.size(), 0);
        InputStream in = memory_input(stream.body);
        decode_coefficients(in, fast.data(), nrows, ncols, stream.counts);
        InputStream again = memory_input(stream.body);
        decode_coefficients_on_slow_memory(again, slow.data(), nrows, ncols, stream.counts);
        EXPECT_TRUE(slow == fast);
    }
}

// Whole bodies written with the writer's liberties (bits for members beyond the last row or
// column, parent bits over empty members), in both forms, on shapes whose levels are odd in
// either direction: on several threads the reader counts the level-0 codes of each level-1
// row from that row's codes, and must count exactly what one thread reads. The coefficients
// and the bits consumed are those written, on every thread count.
TEST(decode_coefficients, bodies_with_liberties_decode_alike_on_every_thread_count) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::pair<int, int> shapes[] = {{300, 257}, {37, 129}, {130, 2}, {2, 130}, {1, 300}, {300, 1},
                                          {67, 67},   {8, 9},    {97, 201}, {261, 63}};
    for (const auto& [nrows, ncols] : shapes) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::to_string(nrows) + " x " + std::to_string(ncols) + ", round " + std::to_string(round));
            const int top_rows = (nrows + 1) / 2, left_cols = (ncols + 1) / 2;
            const int quadrant_rows[4] = {top_rows, top_rows, nrows / 2, nrows / 2};
            const int quadrant_cols[4] = {left_cols, ncols / 2, left_cols, ncols / 2};
            std::uint8_t counts[3];
            for (auto& c : counts) c = static_cast<std::uint8_t>(rng() % 12);
            const int planes[4] = {counts[0], counts[1], counts[1], counts[2]};
            Liberties liberties;
            liberties.edge_bits = 0.5;
            liberties.empty_members = round == 2 ? 0.05 : 0.0;
            std::vector<std::int32_t> expected(static_cast<std::size_t>(nrows) * ncols, 0);
            std::string stream;
            std::size_t nonzero = 0;
            for (int q = 0; q < 4; ++q) {
                const int rows = quadrant_rows[q], cols = quadrant_cols[q];
                if (rows <= 0 || cols <= 0 || planes[q] == 0) continue;
                const double density = std::uniform_real_distribution<double>(0.05, 1.0)(rng);
                std::vector<std::uint32_t> cells(static_cast<std::size_t>(rows) * cols, 0);
                for (auto& c : cells)
                    if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) < density)
                        c = static_cast<std::uint32_t>(rng()) >> (32 - planes[q]);
                for (int p = planes[q] - 1; p >= 0; --p) stream += encode_plane(cells, rows, cols, p, rng() % 4 == 0, liberties, rng);
                const std::ptrdiff_t at = (q >= 2 ? static_cast<std::ptrdiff_t>(top_rows) * ncols : 0) + (q % 2 ? left_cols : 0);
                for (int i = 0; i < rows; ++i)
                    for (int j = 0; j < cols; ++j) {
                        const std::uint32_t c = cells[static_cast<std::size_t>(i) * cols + j];
                        expected[static_cast<std::size_t>(at + static_cast<std::ptrdiff_t>(i) * ncols + j)] = static_cast<std::int32_t>(c);
                        nonzero += c != 0;
                    }
            }
            stream += "0000";                                      // the end marker
            Bytes body = bits(stream);
            body.insert(body.end(), (nonzero + 7) / 8, std::uint8_t{0});  // every sign positive
            for (const int threads : {1, 3, 7}) {
                SCOPED_TRACE("threads " + std::to_string(threads));
                ASSERT_TRUE(decode_body_on(threads, body, nrows, ncols, counts) == expected);
            }
        }
    }
}

// On one thread a fourth quadrant of 16 planes or fewer is decoded in 16-bit cells, its
// planes held beside them and merged in batches: quadrants around the 64-cell vector step,
// odd and even, one row (its planes held apart), too narrow to hold two planes, more planes
// than one batch, magnitudes up to 2^16 - 1, and 17 planes (32-bit cells as before). Each
// decodes to what was encoded, on one thread and on two, to the body's last byte.
TEST(decode_coefficients, fourth_quadrant_in_sixteen_bit_cells_decodes_as_encoded) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    struct Shape {
        int nrows, ncols, dense_bits, top_bits;
    };
    const Shape shapes[] = {{2, 32, 7, 16},   {3, 34, 5, 16},   {6, 130, 7, 16},   {8, 128, 14, 16},
                            {9, 257, 7, 16},  {10, 259, 16, 16}, {33, 63, 7, 16},  {40, 18, 7, 16},
                            {64, 4001, 7, 16}, {31, 200, 3, 16},  {30, 131, 7, 17}, {1, 40, 7, 16}};
    for (const Shape& shape : shapes) {
        const int nrows = shape.nrows, ncols = shape.ncols;
        SCOPED_TRACE(std::to_string(nrows) + " x " + std::to_string(ncols) + ", " + std::to_string(shape.top_bits) +
                     " bits");
        std::vector<std::int32_t> original(static_cast<std::size_t>(nrows) * ncols);
        const std::uint32_t top = (1u << shape.top_bits) - 1;
        for (auto& c : original) {
            std::uint32_t magnitude = static_cast<std::uint32_t>(rng()) % (1u << shape.dense_bits);
            if (rng() % 61 == 0) magnitude |= static_cast<std::uint32_t>(rng()) & top;
            c = static_cast<std::int32_t>(rng() % 2 ? 0u - magnitude : magnitude);
        }
        original.back() = static_cast<std::int32_t>(top);  // the top plane in the fourth quadrant
        expect_decoded_as_encoded(original, nrows, ncols, {1, 2});
    }
}

// A body of several input blocks read from a file: the reads cross block ends at every
// kind of place, and the file is left right behind the body.
TEST(decode_coefficients, body_read_from_a_file_across_input_blocks) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int nrows = 301, ncols = 297;
    std::vector<std::int32_t> original(static_cast<std::size_t>(nrows) * ncols);
    for (std::size_t k = 0; k < original.size(); ++k) {
        // Smooth regions (sparse planes, quadtree form) beside noise (direct form).
        const bool noisy = (k / 4096) % 2 == 0;
        const std::uint32_t magnitude =
            noisy ? static_cast<std::uint32_t>(rng()) >> 12 : static_cast<std::uint32_t>(rng() % 16 == 0 ? rng() % 50 : 0);
        original[k] = static_cast<std::int32_t>(rng() % 2 ? 0u - magnitude : magnitude);
    }
    std::vector<std::int32_t> work = original;
    Bytes file;
    OutputStream out = memory_output(file);
    (void)encode(out, work.data(), nrows, ncols, 1);
    const Stream stream = split_stream(file);
    ASSERT_GT(stream.body.size(), 2u * 65536u);
    Bytes with_tail = stream.body;
    with_tail.push_back(0x5A);  // behind the body: left unread

    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(with_tail.data(), 1, with_tail.size(), f), with_tail.size());
    std::rewind(f);
    InputStream in = file_input(f);
    std::vector<std::int32_t> got(original.size(), 0);
    decode_coefficients(in, got.data(), nrows, ncols, stream.counts);
    EXPECT_EQ(read_byte(in), 0x5A);
    std::fclose(f);
    got[0] = original[0];
    EXPECT_EQ(got, original);
}

// Sign bytes of several read pieces, the body cut among them: on every thread count the
// single-threaded report, and the coefficients as one thread leaves them when it stops (the
// bands whose bytes all came are signed, the rest as far as the bits go).
TEST(decode_coefficients, sign_bytes_cut_short_fail_as_on_one_thread) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int nrows = 1300, ncols = 1203;
    std::vector<std::int32_t> original(static_cast<std::size_t>(nrows) * ncols);
    std::size_t nonzero = 0;
    for (auto& v : original) {
        const auto magnitude = static_cast<std::int32_t>(rng() % 7 == 0 ? 0 : rng() % 1000);
        v = rng() % 2 ? -magnitude : magnitude;
    }
    std::vector<std::int32_t> work = original;
    Bytes file;
    OutputStream out = memory_output(file);
    (void)encode(out, work.data(), nrows, ncols, 1);
    const Stream stream = split_stream(file);
    {
        std::vector<std::int32_t> decoded(original.size(), 0);
        InputStream in = memory_input(stream.body);
        decode_coefficients(in, decoded.data(), nrows, ncols, stream.counts);
        for (const std::int32_t v : decoded) nonzero += v != 0;
    }
    const std::size_t sign_bytes = (nonzero + 7) / 8;
    ASSERT_GT(sign_bytes, std::size_t{2} << 16);  // three pieces of 64 KiB or more
    const std::size_t signs_at = stream.body.size() - sign_bytes;
    for (const std::size_t kept : {std::size_t{0}, std::size_t{1}, sign_bytes / 7, std::size_t{65535}, std::size_t{65536},
                                   std::size_t{65537}, sign_bytes / 2, sign_bytes - 65536, sign_bytes - 1}) {
        const Bytes cut(stream.body.begin(), stream.body.begin() + static_cast<std::ptrdiff_t>(signs_at + kept));
        const auto run = [&](ThreadPool* pool) {
            std::vector<std::int32_t> got(original.size(), 0);
            InputStream in = memory_input(cut);
            const std::string error = error_of([&] {
                if (pool != nullptr)
                    decode_coefficients(in, got.data(), nrows, ncols, stream.counts, *pool);
                else
                    decode_coefficients(in, got.data(), nrows, ncols, stream.counts);
            });
            return std::pair{error, got};
        };
        const auto one = run(nullptr);
        EXPECT_EQ(one.first, "input_bit: unexpected end-of-file\n") << kept << " sign bytes kept";
        for (const int threads : {2, 3, 7}) {
            ThreadPool pool(threads);
            const auto several = run(&pool);
            EXPECT_EQ(several.first, one.first) << kept << " sign bytes kept, threads " << threads;
            EXPECT_TRUE(several.second == one.second) << kept << " sign bytes kept, threads " << threads;
        }
    }
}

// Every headerless sample: its body decodes, the last byte is the last one read, and the
// body cut by one byte fails: among the sign bits when it has any, else in the end marker
// (so for these samples).
TEST(decode_coefficients, every_headerless_sample_body_decodes_to_its_last_byte) {
    int streams = 0;
    for (const auto& entry : std::filesystem::directory_iterator(test::data_dir() / "samples")) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 7 || name.substr(name.size() - 7) != ".none.H") continue;
        SCOPED_TRACE(name);
        const Stream stream = split_stream(test::read_file(entry.path()));
        auto decode = [&](const Bytes& body) {
            return decode_body(body, stream.nrows, stream.ncols, stream.counts[0], stream.counts[1], stream.counts[2]);
        };
        const BodyResult got = decode(stream.body);
        EXPECT_EQ(got.bytes_consumed, static_cast<std::ptrdiff_t>(stream.body.size()));
        EXPECT_EQ(got.coefficients[0], 0) << "coefficient 0 is coded as zero";
        const bool has_signs = std::any_of(got.coefficients.begin(), got.coefficients.end(), [](std::int32_t c) { return c != 0; });
        const Bytes cut(stream.body.begin(), stream.body.end() - 1);
        EXPECT_EQ(error_of([&] { (void)decode(cut); }),
                  has_signs ? "input_bit: unexpected end-of-file\n" : "input_nbits: unexpected end-of-file\n");
        ++streams;
    }
    EXPECT_GE(streams, 10);
}

}  // namespace
}  // namespace kovrant
