// The pixel writer: 16-bit wrap-around, byte order per format and FITS record padding.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/thread_pool.hpp"
#include "pixels/output.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

using test::Bytes;

// values must hold nrows * ncols elements, row after row, because only its pointer goes on to
// put_data.
Bytes put(const std::vector<std::int32_t>& values, std::int32_t nrows, std::int32_t ncols, const char* format) {
    Bytes bytes;
    OutputStream out = memory_output(bytes);
    put_data(out, values.data(), nrows, ncols, format);
    return bytes;
}

TEST(put_data, wraps_values_to_16_bits_in_every_byte_order) {
    const std::vector<std::int32_t> v = {32768, 65535, 65536, -32769, 1, -1};
    // Only the low 16 bits of each value survive: 65536 is 0x10000 and gives 0000, -32769 is
    // 0xFFFF7FFF and gives 7FFF.
    EXPECT_EQ(put(v, 2, 3, "net"), test::hex("8000 FFFF 0000 7FFF 0001 FFFF"));
    // The bytes expected below for raw are spelled low byte first, so they hold only on a
    // little-endian host.
    ASSERT_TRUE(std::endian::native == std::endian::little);
    EXPECT_EQ(put(v, 2, 3, "raw"), test::hex("0080 FFFF 0000 FF7F 0100 FFFF"));
    EXPECT_EQ(put(v, 2, 3, "hhh"), put(v, 2, 3, "raw"));
}

// Rows long enough for the vector steps, of values of every width, against each value's
// two bytes taken one by one.
TEST(put_data, every_byte_order_holds_on_long_rows) {
    // 15, 16 and 17 lie around a step of 16 values, and 33 and 1001 leave a remainder after
    // several such steps.
    for (const std::int32_t ncols : {15, 16, 17, 33, 1001}) {
        std::vector<std::int32_t> v(static_cast<std::size_t>(3 * ncols));
        std::uint32_t x = 12345;
        for (auto& value : v) {
            // Unsigned arithmetic wraps modulo 2^32 by definition, and the fixed start gives the
            // same values on every run.
            x = x * 1103515245u + 12345u;
            value = static_cast<std::int32_t>(x);
        }
        Bytes big_endian, host;
        for (const std::int32_t value : v) {
            const auto u = static_cast<std::uint32_t>(value);
            big_endian.push_back(static_cast<std::uint8_t>(u >> 8));
            big_endian.push_back(static_cast<std::uint8_t>(u));
            host.push_back(static_cast<std::uint8_t>(u));
            host.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        EXPECT_TRUE(put(v, 3, ncols, "net") == big_endian) << ncols;
        EXPECT_TRUE(put(v, 3, ncols, "raw") == host) << ncols;
    }
}

TEST(put_data, pads_fits_data_to_whole_records) {
    // Two bytes per pixel, rounded up to a multiple of 2880. 36x40 is exactly 2880 and gets no
    // extra record, 36x41 is 2952 and takes two, 512x512 is 524288 and takes 183.
    struct Case {
        std::int32_t nrows, ncols;
        std::size_t bytes;
    } cases[] = {{1, 1, 2880}, {36, 40, 2880}, {36, 41, 5760}, {512, 512, 527040}};
    for (const auto& c : cases) {
        std::vector<std::int32_t> v(static_cast<std::size_t>(c.nrows) * c.ncols, 1);
        Bytes b = put(v, c.nrows, c.ncols, "fits");
        // The size has to hold before the checks below index into b, hence ASSERT.
        ASSERT_EQ(b.size(), c.bytes) << c.nrows << "x" << c.ncols;
        EXPECT_EQ(b[0], 0);
        EXPECT_EQ(b[1], 1);
        // The last pixel's low byte sits directly before the padding, which starts at 2 *
        // v.size().
        EXPECT_EQ(b[2 * v.size() - 1], 1);
        for (std::size_t i = 2 * v.size(); i < b.size(); ++i) ASSERT_EQ(b[i], 0);
    }
}

TEST(put_data, large_rows_and_many_small_rows_keep_their_order) {
    for (auto [nrows, ncols] : {std::pair{3, 70000}, std::pair{70000, 3}}) {
        std::vector<std::int32_t> v(static_cast<std::size_t>(nrows) * ncols);
        // Since 7 is odd, the low 16 bits repeat only after 65536 positions, so a row written a
        // short way from its place shows up as a mismatch.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(i * 7);
        Bytes b = put(v, nrows, ncols, "net");
        ASSERT_EQ(b.size(), 2 * v.size());
        // 997 leaves remainder 1 when divided by 3, so the samples fall in each column of the
        // 3-wide image in turn.
        for (std::size_t i = 0; i < v.size(); i += 997)
            ASSERT_EQ((b[2 * i] << 8 | b[2 * i + 1]), static_cast<int>(v[i] & 0xFFFF)) << i;
    }
}

TEST(put_data, rejects_an_unknown_format_and_reports_a_short_write) {
    std::vector<std::int32_t> v = {1};
    try {
        (void)put(v, 1, 1, "FITS");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "put_data: unknown format FITS\n");
    }
    // On Linux each write to this device fails with ENOSPC, the source of the message text
    // expected below.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // Without buffering the failure appears at the write itself; otherwise the two bytes could
    // wait in the stdio buffer beyond the call.
    std::setvbuf(full, nullptr, _IONBF, 0);
    OutputStream out = file_output(full);
    try {
        put_data(out, v.data(), 1, 1, "raw");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.channel(), Channel::system);
        EXPECT_STREQ(e.what(), "put_data: No space left on device\n");
    }
    std::fclose(full);
}

// Rows left split by the inverse transform are written in image order by every writer: one
// thread, several, and in place.
TEST(put_data, writes_split_rows_in_image_order) {
    for (auto [nrows, ncols] : {std::pair{3, 5}, std::pair{4, 3}, std::pair{7, 70000}, std::pair{70001, 3},
                                std::pair{1001, 257}}) {
        std::vector<std::int32_t> ordered(static_cast<std::size_t>(nrows) * ncols);
        for (std::size_t i = 0; i < ordered.size(); ++i) ordered[i] = static_cast<std::int32_t>(i * 7 + i / 5);
        // Half the rows, rounded up: 2 for 3 rows, 2 for 4, 35001 for 70001.
        const RowOrder rows{(nrows + 1) / 2};
        std::vector<std::int32_t> split(ordered.size());
        const auto cols = static_cast<std::size_t>(ncols);
        // Copies image row y to the place rows.stored(y) names, so split and ordered hold the same
        // image in different row orders.
        for (std::size_t y = 0; y < static_cast<std::size_t>(nrows); ++y)
            std::copy_n(ordered.begin() + static_cast<std::ptrdiff_t>(y * cols), cols,
                        split.begin() + static_cast<std::ptrdiff_t>(rows.stored(y) * cols));
        for (const char* format : {"raw", "fits"}) {
            // The reference is the writer without a pool on rows already in order; the tests above
            // check its bytes.
            const Bytes expected = put(ordered, nrows, ncols, format);
            SCOPED_TRACE(std::to_string(nrows) + "x" + std::to_string(ncols) + " " + format);
            Bytes one;
            OutputStream out = memory_output(one);
            put_data(out, split.data(), nrows, ncols, format, rows);
            EXPECT_TRUE(one == expected);
            // A pool of one still takes the overload with a pool, and 7 threads outnumber the rows
            // of the two smallest images.
            for (const int threads : {1, 3, 7}) {
                ThreadPool pool(threads);
                Bytes several, in_place;
                OutputStream to_several = memory_output(several), to_in_place = memory_output(in_place);
                put_data(to_several, split.data(), nrows, ncols, format, pool, rows);
                // The in-place writer gets a mutable pointer, so each run works on its own copy
                // and split stays intact for the next thread count.
                std::vector<std::int32_t> consumed = split;
                put_data_in_place(to_in_place, consumed.data(), nrows, ncols, format, pool, rows);
                EXPECT_TRUE(several == expected) << threads << " threads";
                EXPECT_TRUE(in_place == expected) << threads << " threads, in place";
            }
        }
    }
}

TEST(swap_byte_pairs, leaves_an_odd_last_byte) {
    std::uint8_t b[] = {1, 2, 3, 4, 5};
    // The length counts bytes: 5 makes two pairs, and the fifth byte has no partner inside the
    // array, so it must stay.
    swap_byte_pairs(b, 5);
    EXPECT_EQ(Bytes(b, b + 5), (Bytes{2, 1, 4, 3, 5}));
}

}  // namespace
}  // namespace kovrant
