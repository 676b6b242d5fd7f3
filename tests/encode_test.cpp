// The compression direction in-process: bit writer, quadtree encoder, stream writer,
// compact header lines, the FITS input, and the streams of the sample images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/bit_reader.hpp"
#include "api/decompression.hpp"
#include "codec/decode.hpp"
#include "codec/encode.hpp"
#include "base/input.hpp"
#include "fits/compact_header.hpp"
#include "fits/fits_reader.hpp"
#include "fits/header.hpp"
#include "kovrant/compress.hpp"
#include "base/error.hpp"
#include "support/test_support.hpp"
#include "transform/transform.hpp"

namespace kovrant {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// The first `count` bits of the bytes as '0' and '1'.
std::string bit_text(const Bytes& bytes, std::int64_t count) {
    // Bit k is in byte k / 8 at shift 7 - k % 8, so bit 0 is the top bit of the first byte. The
    // bytes must hold at least count bits.
    std::string bits;
    for (std::int64_t k = 0; k < count; ++k)
        bits.push_back(((bytes[static_cast<std::size_t>(k / 8)] >> (7 - k % 8)) & 1) != 0 ? '1' : '0');
    return bits;
}

// Lets the expected bit strings be grouped by blanks for reading and still compare equal to the
// text from bit_text.
std::string without_blanks(std::string text) {
    std::erase(text, ' ');
    return text;
}

// ---------------------------------------------------------------------------------------
// Bit writer

struct MemoryWriter {
    // The order of these members matters: out is built on bytes, so bytes has to be declared
    // first. The writer then points at out inside the same object, so a copy would still write
    // through the original; the tests keep each one as a local variable.
    Bytes bytes;
    OutputStream out = memory_output(bytes);
    BitWriter w;
    MemoryWriter() {
        w.out = &out;
        // Brings the writer to its empty state before the first bit goes in.
        reset_bit_output(w);
    }
};

TEST(bit_writer, eight_single_bits_make_one_byte_most_significant_first) {
    MemoryWriter m;
    // The bits 1011 0001 read from the top give 0xB1. The flush is needed before the byte can be
    // seen, since complete bytes wait in the writer's block.
    for (int bit : {1, 0, 1, 1, 0, 0, 0, 1}) emit_bit(m.w, bit);
    emit_bits(m.w, 0xFF, 0);  // count 0 appends nothing
    flush_bit_output(m.w);
    EXPECT_EQ(m.bytes, Bytes{0xB1});
    EXPECT_EQ(m.w.bits_written, 8);
}

TEST(bit_writer, flush_fills_the_last_byte_with_zero_bits_and_counts_them) {
    MemoryWriter m;
    emit_bits(m.w, 0b101, 3);
    EXPECT_EQ(m.w.bits_written, 3);
    // The three bits 101 are followed by five zero bits, giving 1010 0000 = 0xA0, and the count
    // goes from 3 to 8. Code that wants the length without the fill must read bits_written before
    // the flush.
    flush_bit_output(m.w);
    EXPECT_EQ(m.bytes, Bytes{0xA0});
    EXPECT_EQ(m.w.bits_written, 8);
}

TEST(bit_writer, flush_of_an_empty_byte_adds_nothing) {
    MemoryWriter m;
    emit_bits(m.w, 0x5A, 8);
    // The byte is already complete here, so the flush passes it on without adding eight zero bits
    // as fill.
    flush_bit_output(m.w);
    EXPECT_EQ(m.bytes, Bytes{0x5A});
    EXPECT_EQ(m.w.bits_written, 8);
}

TEST(bit_writer, block_of_1024_bytes_is_written_when_full_and_1025th_starts_the_next) {
    MemoryWriter m;
    // 1023 complete bytes stay in the block and nothing reaches the output yet. From each k the
    // low 8 bits are taken, so byte 10 holds 10.
    for (int k = 0; k < 1023; ++k) emit_bits(m.w, static_cast<std::uint32_t>(k), 8);
    EXPECT_TRUE(m.bytes.empty());
    // Just the low four bits of 0xFF count here, so together with the four zeros below the 1024th
    // byte is 0xF0.
    emit_bits(m.w, 0xFF, 4);
    emit_bits(m.w, 0x0, 4);  // the 1024th byte completes: one block write
    EXPECT_EQ(m.bytes.size(), 1024u);
    EXPECT_EQ(m.bytes[1023], 0xF0);
    // The write of the full block sets the count back to 0; the 1025th byte, 1 and seven zeros,
    // then makes it 1 and comes out as 0x80 at the flush.
    EXPECT_EQ(m.w.output_byte_count, 0);
    emit_bit(m.w, 1);
    for (int k = 0; k < 7; ++k) emit_bit(m.w, 0);  // the 1025th byte waits in the new block
    EXPECT_EQ(m.bytes.size(), 1024u);
    EXPECT_EQ(m.w.output_byte_count, 1);
    flush_bit_output(m.w);
    ASSERT_EQ(m.bytes.size(), 1025u);
    EXPECT_EQ(m.bytes[1024], 0x80);
    EXPECT_EQ(m.bytes[10], 10);
}

TEST(bit_writer, random_groups_read_back_through_the_bit_reader) {
    const unsigned seed = 20261222;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<std::pair<std::uint32_t, int>> groups;
    MemoryWriter m;
    std::int64_t total = 0;
    for (int k = 0; k < 5000; ++k) {
        // The remainder 0 to 9 less 1 gives -1 to 8: one single-bit call, the empty group, and
        // each group length up to a byte.
        const int count = static_cast<int>(rng() % 10) - 1;  // -1 means one emit_bit
        const auto value = static_cast<std::uint32_t>(rng());
        // The values 0 to 3 are passed as a bit on purpose: any of 1, 2 and 3 must be written as a
        // 1, which the reading loop below checks.
        if (count < 0) emit_bit(m.w, static_cast<int>(value & 3));
        else emit_bits(m.w, value, count);
        groups.emplace_back(value, count);
        total += count < 0 ? 1 : count;
    }
    // Checked in front of the flush, as the fill bits would be counted too.
    EXPECT_EQ(m.w.bits_written, total);
    flush_bit_output(m.w);
    EXPECT_EQ(m.bytes.size(), static_cast<std::size_t>((total + 7) / 8));
    InputStream in = memory_input(m.bytes);
    BitReader r{&in};
    for (const auto& [value, count] : groups) {
        if (count < 0) {
            ASSERT_EQ(input_bit(r), (value & 3) != 0 ? 1 : 0);
        } else if (count > 0) {
            // The value written may have bits above count, which the writer drops, so the expected
            // value is masked. For count 3 the mask is 7. Groups of count 0 left no bits and are
            // not read.
            ASSERT_EQ(input_nbits(r, count), value & ((1u << count) - 1u));
        }
    }
}

// Appends pieces to a bit string whose end is mostly inside a byte, so the pieces have to be
// shifted into place. A plain text of 0s and 1s, grown alongside, serves as the reference.
TEST(bit_join, pieces_of_every_length_join_to_their_bit_by_bit_concatenation) {
    const unsigned seed = 20261223;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    BitString joined;
    std::string expected;
    for (int k = 0; k < 400; ++k) {
        // Lengths 0 to 40 bits, the bits behind each piece's end set, which must not show.
        const std::int64_t bits = static_cast<std::int64_t>(rng() % 41);
        // A piece of 0 bits is an empty vector, so its data pointer may be null and has to go
        // unread.
        Bytes piece(static_cast<std::size_t>((bits + 7) / 8));
        for (auto& b : piece) b = static_cast<std::uint8_t>(rng());
        // Sets the unused low bits of the last byte. For 11 bits, 11 % 8 = 3 and the mask is 0x1F,
        // the five bits behind the end.
        if (bits % 8 != 0) piece.back() |= static_cast<std::uint8_t>(0xFF >> (bits % 8));
        expected += bit_text(piece, bits);
        append_bits(joined, piece.data(), bits);
        ASSERT_EQ(joined.bits, static_cast<std::int64_t>(expected.size()));
    }
    EXPECT_EQ(bit_text(joined.bytes, joined.bits), expected);
    ASSERT_EQ(joined.bytes.size(), static_cast<std::size_t>((joined.bits + 7) / 8));
    if (joined.bits % 8 != 0) {
        // The joined string keeps its own unused bits zero although the pieces came with ones
        // there.
        EXPECT_EQ(joined.bytes.back() & (0xFF >> (joined.bits % 8)), 0);
    }
}

// ---------------------------------------------------------------------------------------
// Quadtree encoding of single quadrants

// The bits that qtree_encode writes for an H x W quadrant with the given cells set in
// every one of its plane_count planes.
std::string quadrant_bits(int rows, int cols, const std::vector<std::pair<int, int>>& set_cells,
                          int plane_count, std::uint32_t value = 1) {
    // Embed the quadrant in a wider array, so the row stride differs from the width.
    const int stride = cols + 3;
    // The three extra columns stay zero. An encoder that used the width as the row stride would
    // find the set cells in the wrong places, and the bits would differ.
    std::vector<std::int32_t> array(static_cast<std::size_t>(rows) * stride, 0);
    for (auto [i, j] : set_cells) array[static_cast<std::size_t>(i) * stride + j] = static_cast<std::int32_t>(value);
    MemoryWriter m;
    qtree_encode(m.w, array.data(), stride, rows, cols, plane_count);
    // Taken before the flush so that the fill bits are not part of the returned text.
    const std::int64_t bits = m.w.bits_written;
    flush_bit_output(m.w);
    return bit_text(m.bytes, bits);
}

// Each plane starts with 1111 for the quadtree form or 0000 for the direct form. A 2 x 2 group
// becomes four bits: 8 for its upper left cell, 4 upper right, 2 lower left, 1 lower right. In
// "4x4 corners" the top value is 8 + 1 = 9, coded 11100. The groups below follow from last to
// first: the lower right one has value 1, coded 000, and the upper left one has value 8, coded
// 011.
TEST(qtree_encode, plane_examples_come_out_bit_for_bit) {
    struct Case {
        const char* name;
        int rows, cols;
        std::vector<std::pair<int, int>> cells;
        const char* bits;
    };
    std::vector<std::pair<int, int>> all_4x4;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) all_4x4.emplace_back(i, j);
    // In the 3x3 case cells outside the quadrant count as 0: the full group gives 1111, the right
    // edge 8 + 2 = 1010, the bottom edge 8 + 4 = 1100 and the corner 1000. In the 2x6 case the
    // quadtree codes take 3 + 4 + 3 + 3 = 13 bits against 12 for three direct values, and the
    // quadtree form is still kept.
    const Case cases[] = {
        {"empty 1x1 plane is quadtree form, not 8-bit direct", 1, 1, {}, "1111 111110"},
        {"empty 5x7 plane", 5, 7, {}, "1111 111110"},
        {"1x1 set cell", 1, 1, {{0, 0}}, "1111 011"},
        {"all-set 2x2 stays in the accumulator", 2, 2, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, "1111 1100"},
        {"all-set 4x4 fills the buffer: direct", 4, 4, all_4x4, "0000 1111 1111 1111 1111"},
        {"4x4 corners", 4, 4, {{0, 0}, {3, 3}}, "1111 11100 000 011"},
        {"3x5 corners", 3, 5, {{0, 0}, {2, 4}}, "1111 1011 001 011 011 011"},
        {"2x6 odd level 0 keeps quadtree 1 bit over direct", 2, 6, {{0, 0}, {0, 2}}, "1111 011 1011 011 011"},
        {"3x3 full is direct, last value only bit 3", 3, 3,
         {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}}, "0000 1111 1010 1100 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quadrant_bits(c.rows, c.cols, c.cells, 1), without_blanks(c.bits));
    }
}

TEST(qtree_encode, planes_go_out_from_the_highest_down_and_zero_planes_write_nothing) {
    // Value 5 = planes 2 and 0 set, plane 1 empty.
    EXPECT_EQ(quadrant_bits(1, 1, {{0, 0}}, 3, 5), without_blanks("1111 011  1111 111110  1111 011"));
    // The cell is set, yet with a plane count of 0 nothing is written: the count given by the
    // caller decides, not the values.
    EXPECT_EQ(quadrant_bits(3, 3, {{1, 1}}, 0, 5), "");
}

// An image with one row or one column has quadrants of size zero. They must cost no bits even with
// a plane count of 3, where an empty plane of a real quadrant would take ten.
TEST(qtree_encode, quadrant_without_rows_or_columns_writes_nothing) {
    MemoryWriter m;
    std::int32_t cell = 7;
    qtree_encode(m.w, &cell, 1, 0, 5, 3);
    qtree_encode(m.w, &cell, 1, 4, 0, 3);
    EXPECT_EQ(m.w.bits_written, 0);
}

TEST(qtree_encode, bit_31_of_a_magnitude_is_a_plane_like_any_other) {
    // The magnitude 0x80000000 is negative when held in the signed array, so the encoder has to
    // treat cells as unsigned. The first seven bits are plane 31: 1111 for the form and 011 for
    // the set cell; the 31 empty planes behind it are cut off.
    EXPECT_EQ(quadrant_bits(1, 1, {{0, 0}}, 32, 0x80000000u).substr(0, 7), "1111011");
}

TEST(qtree_encode, shrink_level_in_place_marks_nonzero_members) {
    // 3 x 5 level: the groups give 8+1, 4, 8 / 0 (row 2 empty), 0, 8.
    std::vector<std::uint8_t> level = {5, 0, 0, 3, 9,
                                       0, 7, 0, 0, 0,
                                       0, 0, 0, 0, 1};
    // Input and output are the same array, so a group's result must not land on members still to
    // be read. The 2 x 3 results are packed without the input's stride, so they fill the first six
    // places. The first group has 5 upper left and 7 lower right: 8 + 1 = 9.
    qtree_shrink_level(level.data(), 5, 3, 5, level.data());
    EXPECT_EQ(std::vector<std::uint8_t>(level.begin(), level.begin() + 6),
              (std::vector<std::uint8_t>{9, 4, 8, 0, 0, 8}));
}

// ---------------------------------------------------------------------------------------
// Stream writer

struct Encoded {
    Bytes bytes;
    EncodeStatistics stats;
};

// Takes the array by value because encode overwrites its input with magnitudes and clears the
// first element; the caller's copy stays fit for comparing with the decoded values.
Encoded encode_array(std::vector<std::int32_t> array, std::int32_t nrows, std::int32_t ncols,
                     std::int32_t scale = 1) {
    Encoded e;
    OutputStream out = memory_output(e.bytes);
    e.stats = encode(out, array.data(), nrows, ncols, scale);
    return e;
}

TEST(encode, all_zero_coefficients_give_the_22_byte_stream) {
    std::vector<std::int32_t> array(4 * 3, 0);
    // The first coefficient goes into the header with its sign, here FFFFFB2E, and takes no part
    // in the planes or the sign bits.
    array[0] = -1234;
    const Encoded e = encode_array(array, 4, 3, 1);
    // 2 bytes of magic number, four 4-byte fields, three plane counts and one body byte make 22.
    // With no planes the body is just the end marker and its fill.
    EXPECT_EQ(e.bytes, test::hex("DD99 00000004 00000003 00000001 FFFFFB2E 000000 00"));
    EXPECT_EQ(e.stats.sign_bytes, 0);
}

TEST(encode, sign_bits_of_nonzero_coefficients_pack_into_0x60) {
    std::vector<std::int32_t> array = {-77, 5, -3, 0, -1, 2};
    Bytes bytes;
    OutputStream out = memory_output(bytes);
    const EncodeStatistics stats = encode(out, array.data(), 1, 6, 1);
    EXPECT_EQ(stats.sign_bytes, 1);
    // Signs are kept for nonzero coefficients behind the first: 5, -3, -1 and 2 give 0, 1, 1, 0,
    // and four fill bits complete 0110 0000. The zero at index 3 has no sign bit.
    EXPECT_EQ(bytes.back(), 0x60);
    EXPECT_EQ(array, (std::vector<std::int32_t>{0, 5, 3, 0, 1, 2}));  // magnitudes, first one 0
    // The value -77 sits at offset 14, behind the magic number and the rows, columns and scale
    // fields.
    EXPECT_EQ(Bytes(bytes.begin() + 14, bytes.begin() + 18), test::hex("FFFFFFB3"));
}

TEST(encode, plane_counts_are_the_bit_lengths_of_the_class_maxima) {
    const std::pair<std::uint32_t, int> table[] = {{0, 0}, {1, 1}, {3, 2}, {4, 3}, {7, 3}, {8, 4},
                                                   {255, 8}, {256, 9}, {(1u << 30) - 1, 30}, {1u << 30, 31},
                                                   {0x80000000u, 32}, {0xFFFFFFFFu, 32}};
    // The number of planes is the position of the highest set bit plus one, so 255 needs 8 and 256
    // needs 9. The two largest entries hold only if the maximum is treated as unsigned.
    for (auto [maximum, count] : table) EXPECT_EQ(plane_count_for(maximum), count) << maximum;

    // 3 x 4: class 0 is rows 0-1 x columns 0-1, class 2 is row 2 x columns 2-3.
    std::vector<std::int32_t> array = {99, -7, 255, 0,
                                       3, 1, -256, 4,
                                       8, 0, 0, std::numeric_limits<std::int32_t>::min()};
    const Encoded e = encode_array(array, 3, 4);
    // Class 0 has 7 as its largest magnitude and gets 3 planes; the leading 99 would need 7, but
    // it is left out. Class 1 covers both the top right and the bottom left quadrant, where 256
    // needs 9. The minimum value in class 2 has magnitude 2^31 and needs 32.
    EXPECT_EQ(Bytes(e.bytes.begin() + 18, e.bytes.begin() + 21), (Bytes{3, 9, 32}));
}

TEST(encode, summary_line_reports_bits_per_pixel_and_compression_factor) {
    // One coefficient of magnitude 31 in the bottom-right 2 x 2 quadrant: five planes of
    // 7 bits, the end marker and fill make 40 bits; one sign byte; 216 bits for 16 pixels.
    std::vector<std::int32_t> array(16, 0);
    array[15] = -31;
    const Encoded e = encode_array(array, 4, 4, 1);
    EXPECT_EQ(e.stats.plane_bits, 40);
    EXPECT_EQ(e.stats.sign_bytes, 1);
    // The header takes 21 bytes or 168 bits, so 168 + 40 + 8 = 216 bits. Over 16 pixels that is
    // 13.5 bits each, and 16 / 13.5 = 1.185 is printed as 1.2.
    EXPECT_EQ(compression_summary(e.stats, 16), "13.500 bits/pixel, compression factor   1.2\n");
}

// With the first quadrant all zero (no planes), the first quadrant coded is a later one;
// the quadrant after it may need more level values than it did for the same code buffer.
TEST(encode, quadrants_coded_after_an_empty_first_one_decode_back) {
    // For 2 x 5 the quadrants behind the empty first one are 1 x 2, 1 x 3 and 1 x 2, so their
    // sizes differ from one to the next. The transposed shapes put the longer quadrant in another
    // place.
    for (const auto& [nrows, ncols] : {std::pair{2, 5}, std::pair{3, 5}, std::pair{5, 2}, std::pair{5, 3}}) {
        SCOPED_TRACE(std::to_string(nrows) + " x " + std::to_string(ncols));
        std::vector<std::int32_t> original(static_cast<std::size_t>(nrows) * ncols);
        // With an odd side the larger half comes first, as in the encoder: 5 columns split into 3
        // and 2. If this split did not match, the first quadrant would not be all zero and the
        // case would be lost.
        const int top_rows = nrows - nrows / 2, left_cols = ncols - ncols / 2;
        for (int i = 0; i < nrows; ++i)
            for (int j = 0; j < ncols; ++j)
                if (i >= top_rows || j >= left_cols) original[static_cast<std::size_t>(i * ncols + j)] = 3 * i + j - 7;
        const Encoded e = encode_array(original, nrows, ncols);
        InputStream in = memory_input(e.bytes);
        std::string format = "raw";
        HeaderState header;
        const Image image = decode(in, nullptr, format, header, 0);
        EXPECT_EQ(std::vector<std::int32_t>(image.values().begin(), image.values().end()), original);
    }
}

// Checks the writer against the reader on coefficients alone, without the transform. The shapes
// cover single rows and columns, odd sides and sizes just around powers of two, where the number
// of quadtree levels changes.
TEST(encode, random_coefficients_of_every_shape_decode_back) {
    const std::pair<int, int> shapes[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {1, 17}, {17, 1}, {3, 5}, {5, 3},
                                          {4, 4}, {7, 7}, {1, 100}, {100, 1}, {2, 63}, {33, 47}, {64, 64},
                                          {65, 31}, {127, 129}};
    for (int trial = 0; trial < 3; ++trial) {
        for (auto [nrows, ncols] : shapes) {
            // The seed depends on the trial and the shape, so a failing case can be repeated alone
            // from the trace line.
            const unsigned seed = static_cast<unsigned>(1000 * trial + 31 * nrows + ncols);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(nrows) + " x " + std::to_string(ncols));
            std::mt19937 rng(seed);
            // Sparse small values, dense mid-size values, or the full 32-bit range.
            const int kind = trial;
            std::vector<std::int32_t> original(static_cast<std::size_t>(nrows) * ncols);
            for (auto& v : original) {
                const auto r = static_cast<std::uint32_t>(rng());
                // Kind 0 keeps about one value in eight, between -8 and 7, so many planes are
                // nearly empty. Kind 1 gives -1000 to 1000, and kind 2 uses all 32 bits.
                if (kind == 0) v = (r % 8 == 0) ? static_cast<std::int32_t>(r >> 28) - 8 : 0;
                else if (kind == 1) v = static_cast<std::int32_t>(r % 2001) - 1000;
                else v = static_cast<std::int32_t>(r);
            }
            // Puts in the one value whose magnitude does not fit in a signed 32-bit integer, as
            // random numbers would hardly ever hit it.
            if (kind == 2) original.back() = std::numeric_limits<std::int32_t>::min();
            const Encoded e = encode_array(original, nrows, ncols, 7);

            InputStream in = memory_input(e.bytes);
            std::string format = "raw";
            HeaderState header;
            const Image image = decode(in, nullptr, format, header, 0);
            ASSERT_EQ(image.nrows, nrows);
            ASSERT_EQ(image.ncols, ncols);
            EXPECT_EQ(image.scale_factor, 7);
            const std::vector<std::int32_t> decoded(image.values().begin(), image.values().end());
            // The values come back undivided although the scale is 7: at this level the scale is
            // recorded in the stream and not applied to the coefficients.
            EXPECT_EQ(decoded, original);
            EXPECT_EQ(in.next, in.end);  // the stream ends with its last sign byte
        }
    }
}

// Runs the whole chain from pixels to stream and back with default settings, on pixels over the
// full 16-bit range. The result must be exact, also for single rows and columns and for odd sides.
TEST(encode, pixels_through_compress_decode_and_inverse_transform_come_back) {
    const unsigned seed = 77;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::pair<int, int> shapes[] = {{1, 1}, {1, 9}, {9, 1}, {6, 10}, {31, 33}};
    for (auto [nrows, ncols] : shapes) {
        std::vector<std::int16_t> pixels(static_cast<std::size_t>(nrows) * ncols);
        for (auto& p : pixels) p = static_cast<std::int16_t>(rng());
        const Bytes stream = compress_image(std::span<const std::int16_t>(pixels), nrows, ncols);
        InputStream in = memory_input(stream);
        std::string format;
        HeaderState header;
        Image image = decode(in, nullptr, format, header, 0);
        // decode returns the coefficients as stored, so they are multiplied back by the scale
        // before the inverse transform; both steps work in place on the image's array.
        rescale_coefficients(image.pixels.get(), nrows, ncols, image.scale_factor);
        hinv(image.pixels.get(), nrows, ncols, false, image.scale_factor);
        const std::vector<std::int32_t> back(image.values().begin(), image.values().end());
        EXPECT_EQ(back, std::vector<std::int32_t>(pixels.begin(), pixels.end())) << nrows << " x " << ncols;
    }
}

TEST(encode, qwrite_reports_a_short_write_as_qwrite) {
    // On Linux each write to this device fails for lack of space, which gives a real system error;
    // where the device is absent the test is skipped.
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    // Without a buffer the two bytes go to the device at once. Otherwise the C library could
    // accept them and the error would first appear at fclose.
    std::setvbuf(full, nullptr, _IONBF, 0);
    OutputStream out = file_output(full);
    try {
        write_exact(out, "ab", 2);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "qwrite: No space left on device\n");
    }
    std::fclose(full);
}

// ---------------------------------------------------------------------------------------
// Compact header lines

TEST(compact_header, lines_code_digit_pairs_blank_runs_and_escapes) {
    struct Case {
        std::string card;
        std::string line;
    };
    // A pair of digits becomes 0x80 plus its number: 12 gives 8C and 99 gives E3, while the third
    // digit of 123 stays as it is. A run of n blanks becomes 0xE4 + n, so 2 blanks give E6 and 20
    // give F8; the longest run is 26, so 27 blanks are FE and one plain blank. A newline or a byte
    // from 0x80 up is preceded by FF.
    const Case cases[] = {
        {"SIMPLE  =                    T", "SIMPLE\xE6=\xF8T\n"},
        {"BITPIX  =                   16", "BITPIX\xE6=\xF7\x90\n"},
        {"A 123 00 99", "A \x8C" "3 \x80 \xE3\n"},
        {std::string(27, ' '), "\xFE \n"},
        {std::string(52, ' '), "\xFE\xFE\n"},
        {"x\n\xE4\xFF\x80y", "x\xFF\n\xFF\xE4\xFF\xFF\xFF\x80y\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(compact_card_line(c.card), c.line) << c.card;
}

TEST(compact_header, every_card_of_the_sample_headers_expands_back_unchanged) {
    std::size_t cards_seen = 0;
    for (const auto& entry : fs::directory_iterator(test::data_dir() / "encode")) {
        if (entry.path().extension() != ".fits") continue;
        const Bytes file = test::read_file(entry.path());
        InputStream in = memory_input(file);
        for (const std::string& card : read_fits_image(in).cards) {
            const std::string line = compact_card_line(card);
            // The worst case is a card with an escape in front of each of its 80 characters, plus
            // the closing newline: 2 * 80 + 1 = 161.
            EXPECT_LE(line.size(), 161u);
            // The sample cards hold no newline themselves, so the first one found must be the end
            // of the line.
            EXPECT_EQ(line.find('\n'), line.size() - 1) << card;
            EXPECT_EQ(expand_compact_card(line), card);
            ++cards_seen;
        }
    }
    // Makes the test fail if the directory holds too few samples, which would otherwise pass
    // without comparing anything.
    EXPECT_GT(cards_seen, 300u);
    // A card of many byte values, the newline and bytes from 0x80 up among them.
    std::string card;
    // Since 37 is odd, the 80 values modulo 256 are all different. The first is 10, the newline,
    // so the expander has to tell an escaped newline from the closing one.
    for (int b = 0; b < 80; ++b) card.push_back(static_cast<char>((b * 37 + 10) % 256));
    const std::string line = compact_card_line(card);
    EXPECT_LE(line.size(), 161u);
    EXPECT_EQ(expand_compact_card(line), card);
}

TEST(compact_header, leading_header_rejects_cards_that_would_not_read_back) {
    const std::string simple = "SIMPLE  =                    T" + std::string(50, ' ');
    const std::string end = "END" + std::string(77, ' ');
    const std::string blank(80, ' ');
    struct Case {
        std::vector<std::string> cards;
        HeaderForm form;
        const char* message;
    };
    // Cards are numbered from 0 in the messages, so card 1 is the second. The newline case is run
    // in both forms: the compact form could escape it, yet it is refused there too.
    const Case cases[] = {
        {{simple, "SHORT", end}, HeaderForm::plain, "compress: header card 1 is 5 characters long, not 80\n"},
        {{blank, end}, HeaderForm::compact, "compress: the first header card does not begin with SIMPLE  =\n"},
        {{simple, "X\n" + std::string(78, ' '), end}, HeaderForm::plain, "compress: header card 1 holds a newline\n"},
        {{simple, "X\n" + std::string(78, ' '), end}, HeaderForm::compact, "compress: header card 1 holds a newline\n"},
        {{simple, end, blank, end}, HeaderForm::plain, "compress: header card 1 is an END card before the last\n"},
        {{simple, blank}, HeaderForm::compact, "compress: the last header card is not END\n"},
    };
    for (const Case& c : cases) {
        try {
            (void)leading_header(c.cards, c.form);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // No cards means no header at all: even the compact form returns an empty string, without its
    // CP mark.
    EXPECT_EQ(leading_header({}, HeaderForm::compact), "");
}

// ---------------------------------------------------------------------------------------
// FITS input

std::string card(const std::string& text) { return text + std::string(80 - text.size(), ' '); }

// A FITS file of the given header cards (END added), padded to a record, then the data.
Bytes fits_file(const std::vector<std::string>& cards, std::size_t data_bytes, bool with_end = true) {
    std::string header;
    for (const auto& c : cards) header += card(c);
    if (with_end) header += card("END");
    // Rounds up to whole records of 2880 bytes: five cards and END are 480 bytes and become 2880.
    // The data behind is not padded, so a test can state its exact length.
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    Bytes bytes(header.begin(), header.end());
    for (std::size_t k = 0; k < data_bytes; ++k) bytes.push_back(static_cast<std::uint8_t>(k * 7));
    return bytes;
}

// NAXIS1 is the row length and NAXIS2 the number of rows, so this image has 2 rows of 3 columns
// and needs 12 bytes of data.
const std::vector<std::string> image_3x2 = {"SIMPLE  =                    T", "BITPIX  =                   16",
                                            "NAXIS   =                    2", "NAXIS1  =                    3",
                                            "NAXIS2  =                    2"};

TEST(fits_reader, reads_cards_through_end_and_big_endian_values) {
    std::vector<std::string> cards = image_3x2;
    cards.push_back("");  // a blank card belongs to the header
    cards.push_back("BZERO   =                32768 / offset");
    Bytes file = fits_file(cards, 12);
    file.insert(file.end(), 100, 0x55);  // bytes behind the data are not read
    // Overwrites the first pixel, right behind the one header record, with the bytes 80 00, the
    // most negative 16-bit value.
    file[2880] = 0x80;
    file[2881] = 0x00;
    InputStream in = memory_input(file);
    const FitsImage image = read_fits_image(in);
    ASSERT_EQ(image.cards.size(), 8u);
    EXPECT_EQ(image.cards[5], std::string(80, ' '));
    EXPECT_EQ(image.cards.back(), card("END"));
    EXPECT_EQ(image.nrows, 2);
    EXPECT_EQ(image.ncols, 3);
    // The first pixel stays -32768 although the header has BZERO 32768, so the reader returns
    // stored values without the offset. The others come from the k * 7 pattern: bytes 14 and 21
    // give 0x0e15.
    EXPECT_EQ(image.pixels, (std::vector<std::int32_t>{-32768, 0x0e15, 0x1c23, 0x2a31, 0x383f, 0x464d}));
    // Reading stops directly behind the 12 data bytes, and the 100 that follow are left in the
    // stream.
    EXPECT_EQ(in.end - in.next, 100);
}

TEST(fits_reader, bad_inputs_fail_with_one_clear_message) {
    // Both helpers take the cards by value, so each case changes its own copy and the shared
    // header stays as it is.
    auto replace = [](std::vector<std::string> cards, std::size_t k, const std::string& text) {
        cards[k] = text;
        return cards;
    };
    auto without = [](std::vector<std::string> cards, std::size_t k) {
        cards.erase(cards.begin() + static_cast<std::ptrdiff_t>(k));
        return cards;
    };
    // Built by hand because fits_file would pad to a full record. The 240 bytes less 30 leave two
    // whole cards and 50 characters of card 2, counted from 0.
    std::string three_cards;
    for (int k = 0; k < 3; ++k) three_cards += card(image_3x2[k]);
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    // Where a header value is wrong, the data often has the size that value would call for, such
    // as 6 bytes for BITPIX 8 and 24 for BITPIX -32. The message must therefore come from the
    // header check and not from short data.
    const Case cases[] = {
        {"empty", {}, "Input is not a FITS file (it does not begin with SIMPLE  =)\n"},
        {"a compressed stream", test::hex("DD99 00000001 00000001"),
         "Input is not a FITS file (it does not begin with SIMPLE  =)\n"},
        {"no END", Bytes(three_cards.begin(), three_cards.end()), "FITS header has no END statement\n"},
        {"ends mid-card", Bytes(three_cards.begin(), three_cards.end() - 30),
         "FITS header ends inside card 2 (50 of 80 characters)\n"},
        {"BITPIX 8", fits_file(replace(image_3x2, 1, "BITPIX  =                    8"), 6),
         "BITPIX is 8: only 16-bit images can be compressed\n"},
        {"BITPIX -32", fits_file(replace(image_3x2, 1, "BITPIX  =                  -32"), 24),
         "BITPIX is -32: only 16-bit images can be compressed\n"},
        {"NAXIS 3", fits_file(replace(image_3x2, 2, "NAXIS   =                    3"), 12),
         "NAXIS is 3: only two-dimensional images can be compressed\n"},
        {"NAXIS1 0", fits_file(replace(image_3x2, 3, "NAXIS1  =                    0"), 12),
         "NAXIS1 is 0: not a valid image size\n"},
        {"NAXIS2 missing", fits_file(without(image_3x2, 4), 12), "FITS header has no NAXIS2 card\n"},
        {"BITPIX not an integer", fits_file(replace(image_3x2, 1, "BITPIX  =                 16.0"), 12),
         "FITS header: BITPIX value is not an integer\n"},
        {"data short by one byte", fits_file(image_3x2, 11), "FITS data part too short: 11 bytes of 12\n"},
        {"no data record", fits_file(image_3x2, 0), "FITS data part too short: 0 bytes of 12\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputStream in = memory_input(c.file);
        try {
            (void)read_fits_image(in);
            // Records the failure and goes on, so one accepted input does not hide the results of
            // the cases after it.
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(fits_reader, decompressor_cards_in_front_of_end_are_dropped_and_the_image_own_kept) {
    std::vector<std::string> original;
    for (const auto& c : image_3x2) original.push_back(card(c));
    // The image has its own DATAMIN card, the same keyword that the decompressor adds. It must
    // survive, so the cards cannot be dropped by keyword alone.
    original.push_back(card("DATAMIN =                1604. / Minimum data value"));
    original.push_back(card("END"));

    std::vector<std::string> decompressed(original.begin(), original.end() - 1);
    decompressed.push_back(card("COMMENT Decompressed w/KOVRANT at Thu Dec 21 11:05:00 1995"));
    decompressed.push_back(card("DATAMIN =                   -5 /Minimum data value"));
    decompressed.push_back(card("DATAMAX =                   90 /Maximum data value"));
    // Ten cards with a blank one in fifth place; with COMMENT, DATAMIN and DATAMAX they make the
    // group of thirteen directly in front of END.
    for (int j = 0; j < 10; ++j) decompressed.push_back(card(j == 4 ? "" : "CONTRAS" + std::to_string(j) + "=      1"));
    decompressed.push_back(card("END"));

    std::vector<std::string> cards = decompressed;
    EXPECT_TRUE(drop_decompressor_cards(cards));
    EXPECT_EQ(cards, original);
    // A second call finds no such group, returns false and leaves the cards alone, so calling it
    // on a header that is already reduced does no harm.
    EXPECT_FALSE(drop_decompressor_cards(cards));
    EXPECT_EQ(cards, original);

    // Out of their place the cards are the image's own.
    cards = decompressed;
    // Exchanges the last two of the thirteen cards in front of END. All are still present, but the
    // order is wrong, so the group is no longer recognized.
    std::swap(cards[cards.size() - 2], cards[cards.size() - 3]);
    EXPECT_FALSE(drop_decompressor_cards(cards));
}

// ---------------------------------------------------------------------------------------
// The sample streams: the compressor writes exactly what the independent encoder wrote.

struct CompactFile {
    std::vector<std::string> cards;
    Bytes stream;
};

// The expanded cards of a file with a compact header, and the bytes behind its END line.
CompactFile split_compact(const Bytes& file) {
    CompactFile result;
    // A check that does not end the function, since gtest's ASSERT forms need a void return type.
    EXPECT_TRUE(file.size() > 2 && file[0] == 'C' && file[1] == 'P');
    std::size_t at = 2;
    // Each pass takes one line up to its unescaped newline. The scan steps over a 0xFF together
    // with the byte behind it, so an escaped newline does not end the line. If the last byte of
    // the file is 0xFF this step lands one past the end, which is why the line's end is limited to
    // the file size.
    while (at < file.size()) {
        std::size_t end = at;
        while (end < file.size() && file[end] != '\n') end += file[end] == 0xFF ? 2 : 1;
        const std::string line(file.begin() + static_cast<std::ptrdiff_t>(at),
                               file.begin() + static_cast<std::ptrdiff_t>(std::min(end + 1, file.size())));
        result.cards.push_back(expand_compact_card(line));
        at = end + 1;
        // The blank behind END keeps a longer keyword with the same beginning from closing the
        // header. What follows this line is the compressed stream.
        if (result.cards.back().starts_with("END ")) break;
    }
    if (at < file.size()) result.stream.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
    return result;
}

TEST(compress, sample_images_give_the_sample_streams_byte_for_byte) {
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(test::data_dir() / "samples")) {
        // IMAGE.sSCALE.HEADER.H
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".H") continue;
        // The file name carries the settings: a name of the form X.s7.plain.H gives the image X,
        // scale 7 and the kind "plain.H". The number parser stops at the dot behind the scale.
        const std::string image_name = name.substr(0, name.find('.'));
        const fs::path source = test::data_dir() / "encode" / (image_name + ".fits");
        if (!fs::exists(source)) continue;
        const std::size_t scale_at = name.find(".s") + 2;
        const std::int32_t scale = std::stoi(name.substr(scale_at));
        const std::string kind = name.substr(name.find('.', scale_at) + 1);
        SCOPED_TRACE(name);
        const Bytes expected = test::read_file(entry.path());
        const Bytes fits = test::read_file(source);
        // The same bytes are expected with one thread and with three, so dividing the work must
        // not show in the file.
        for (const int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        CompressSettings settings;
        settings.scale = scale;
        settings.threads = threads;
        if (kind == "plain.H") {
            EXPECT_TRUE(compress_fits(fits, settings) == expected);
        } else if (kind == "none.H") {
            // For a stream without a header the pixels are read from the FITS file and passed on
            // with no cards.
            InputStream in = memory_input(fits);
            const FitsImage image = read_fits_image(in);
            EXPECT_TRUE(compress_image(std::span<const std::int32_t>(image.pixels), image.nrows, image.ncols,
                                       settings) == expected);
        } else {
            // Compact headers may be coded in other ways: compare the cards they expand to
            // and the stream behind them.
            settings.header_form = HeaderForm::compact;
            const CompactFile ours = split_compact(compress_fits(fits, settings));
            const CompactFile theirs = split_compact(expected);
            InputStream in = memory_input(fits);
            // Our header is checked against the source file as well as the sample, so an error
            // shared by both compact forms would still show.
            EXPECT_EQ(ours.cards, read_fits_image(in).cards);
            EXPECT_EQ(ours.cards, theirs.cards);
            EXPECT_TRUE(ours.stream == theirs.stream);
        }
        }
        // Counts sample files, not thread runs. The lower limit below catches missing sources,
        // which the loop passes over silently.
        ++compared;
    }
    EXPECT_GE(compared, 20);
}

// An image with the structure of real frames: a gradient, noise, and bright spots, so that
// planes take both forms and the classes have different plane counts.
std::vector<std::int16_t> frame_like(std::int32_t nrows, std::int32_t ncols, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::int16_t> pixels(static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols));
    for (std::int32_t i = 0; i < nrows; ++i)
        for (std::int32_t j = 0; j < ncols; ++j) {
            const auto r = static_cast<std::uint32_t>(rng());
            // The sum lies between -31000 and -27941, and a bright spot, about one pixel in 997,
            // lifts it to at most 32059. Both ends fit in 16 bits, so the cast below loses
            // nothing.
            int v = -31000 + (i * 7 + j * 3) % 3000 + static_cast<int>(r % 61);
            if (r % 997 == 0) v += 60000;
            pixels[static_cast<std::size_t>(i) * static_cast<std::size_t>(ncols) + static_cast<std::size_t>(j)] =
                static_cast<std::int16_t>(v);
        }
    return pixels;
}

TEST(threads_compression, file_is_the_same_for_every_thread_count) {
    struct Shape {
        std::int32_t nrows, ncols;
    };
    // Single rows and columns, odd sides, sides around the band and strip widths, images
    // large enough for every stage to split (and, at 725 x 725, for the automatic count
    // to use every core).
    const Shape shapes[] = {{1, 1}, {1, 70001}, {70001, 1}, {3, 5}, {2, 33}, {31, 2}, {257, 300},
                            {301, 263}, {64, 1031}, {725, 725}};
    // The cards are 80 characters each and say nothing of the image size, so they can stand in
    // front of any of the shapes.
    const std::vector<std::string> cards = {
        std::string("SIMPLE  =                    T").append(50, ' '),
        std::string("BITPIX  =                   16").append(50, ' '),
        std::string("END").append(77, ' ')};
    for (const Shape& shape : shapes) {
        // The seed is made from the shape, so each image is the same in every run.
        const auto pixels = frame_like(shape.nrows, shape.ncols, static_cast<unsigned>(shape.nrows * 7919 + shape.ncols));
        for (const std::int32_t scale : {1, 7}) {
            for (const auto form : {0, 1, 2}) {  // no header, plain, compact
                // The header forms only frame the stream; one shape shows that is so.
                if (form != 0 && shape.nrows != 257) continue;
                SCOPED_TRACE(std::to_string(shape.nrows) + " x " + std::to_string(shape.ncols) + ", scale " +
                             std::to_string(scale) + ", header form " + std::to_string(form));
                CompressSettings settings;
                settings.scale = scale;
                settings.header_form = form == 2 ? HeaderForm::compact : HeaderForm::plain;
                // An empty span asks for the bare stream; in that case the header form in the
                // settings has no cards to act on.
                const std::span<const std::string> header =
                    form == 0 ? std::span<const std::string>() : std::span<const std::string>(cards);
                settings.threads = 1;
                // The single-thread result is the reference. Below, the settings change in the
                // thread count alone, with 0 standing for the automatic count, and each result
                // must match it byte for byte.
                const Bytes one = compress_image(std::span<const std::int16_t>(pixels), shape.nrows, shape.ncols,
                                                 settings, header);
                for (const int threads : {2, 3, 7, 0}) {
                    settings.threads = threads;
                    EXPECT_TRUE(compress_image(std::span<const std::int16_t>(pixels), shape.nrows, shape.ncols,
                                               settings, header) == one)
                        << threads << " threads";
                }
            }
        }
    }
}

TEST(compress, api_rejects_wrong_pixel_counts_and_negative_scales) {
    const std::vector<std::int32_t> pixels(6, 1);
    struct Case {
        std::int32_t nrows, ncols, scale;
        const char* message;
    };
    // The first three cases do not multiply out to the 6 pixels given, with zero and negative
    // sides among them. The last has the right count, so the scale is the one thing left to
    // refuse.
    const Case cases[] = {
        {2, 4, 1, "compress: 6 pixels given for a 2 x 4 image\n"},
        {0, 6, 1, "compress: 6 pixels given for a 0 x 6 image\n"},
        {6, -1, 1, "compress: 6 pixels given for a 6 x -1 image\n"},
        {2, 3, -1, "compress: bad scale -1\n"},
    };
    for (const Case& c : cases) {
        try {
            CompressSettings settings;
            settings.scale = c.scale;
            (void)compress_image(std::span<const std::int32_t>(pixels), c.nrows, c.ncols, settings);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const Error& e) {
            // Compares the whole message with its closing newline, so a case refused for a
            // different reason fails as well.
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace kovrant
