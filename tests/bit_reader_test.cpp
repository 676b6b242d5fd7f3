// Bit reader: bit order, groups that span bytes, resets, the end-of-input reports, and a
// seeded comparison with a byte-at-a-time reader over memory and over a file whose
// blocks the reads cross.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/bit_reader.hpp"
#include "base/error.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

using test::Bytes;
using test::error_of;
using test::hex;
using test::test_seed;

TEST(bit_reader, nbits_reads_the_two_nybbles_of_a_byte_most_significant_first) {
    Bytes bytes = hex("A5");
    InputStream in = memory_input(bytes);
    BitReader r{&in};
    EXPECT_EQ(input_nbits(r, 4), 10u);
    EXPECT_EQ(input_nbits(r, 4), 5u);
    EXPECT_EQ(error_of([&] { (void)input_nbits(r, 1); }), "input_nbits: unexpected end-of-file\n");
}

TEST(bit_reader, single_bits_come_most_significant_first_and_the_ninth_is_in_the_next_byte) {
    Bytes bytes = hex("A5 80");
    InputStream in = memory_input(bytes);
    BitReader r{&in};
    std::vector<int> bits;
    for (int k = 0; k < 9; ++k) bits.push_back(input_bit(r));
    EXPECT_EQ(bits, (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1, 1}));
}

TEST(bit_reader, groups_continue_where_single_bits_stopped_and_span_bytes) {
    // 1011 0110 | 1100 1010: bit, then 3 bits, then 3 bits from the 1 bit left and the next
    // byte's leading two, then 4 bits across nothing, then 8 bits with 1 left.
    Bytes bytes = hex("B6 CA FF");
    InputStream in = memory_input(bytes);
    BitReader r{&in};
    EXPECT_EQ(input_bit(r), 1);
    EXPECT_EQ(input_nbits(r, 3), 0b011u);
    EXPECT_EQ(input_nbits(r, 3), 0b011u);
    EXPECT_EQ(input_nbits(r, 1), 0b0u);   // the byte's last bit
    EXPECT_EQ(input_nbits(r, 3), 0b110u);  // 1 left -> bit plus two of the next byte
    EXPECT_EQ(input_nbits(r, 4), 0b0101u);
    EXPECT_EQ(input_nbits(r, 8), 0b01111111u);  // 1 bit left, 7 of the next
    EXPECT_EQ(input_bit(r), 1);
}

TEST(bit_reader, reset_skips_the_rest_of_the_current_byte_only) {
    Bytes bytes = hex("E0 5A 3C");
    InputStream in = memory_input(bytes);
    BitReader r{&in};
    reset_bit_input(r);  // nothing held: no effect
    EXPECT_EQ(input_nbits(r, 5), 0b11100u);
    reset_bit_input(r);  // 3 bits left: skipped
    EXPECT_EQ(input_nbits(r, 8), 0x5Au);
    reset_bit_input(r);  // on a byte boundary: no effect
    EXPECT_EQ(input_nbits(r, 4), 0x3u);
}

// Input of exactly 2 bytes: reads the held bits satisfy succeed, and the first read that
// needs a third byte fails with the message of its own operation.
TEST(bit_reader, end_of_input_is_reported_by_the_operation_that_needs_the_byte) {
    struct Case {
        const char* name;
        int bits_first;  // consumed with single bits before the last read
        bool last_is_group;
        int group;  // width of the last read when it is a group
        const char* message;
    };
    const Case cases[] = {
        {"bit after all 16 bits", 16, false, 0, "input_bit: unexpected end-of-file\n"},
        {"group of 4 with 3 left", 13, true, 4, "input_nbits: unexpected end-of-file\n"},
        {"group of 8 with 7 left", 9, true, 8, "input_nbits: unexpected end-of-file\n"},
        {"group of 3 with 3 left", 13, true, 3, ""},
        {"bit with 1 left", 15, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = hex("FF 00");
        InputStream in = memory_input(bytes);
        BitReader r{&in};
        for (int k = 0; k < c.bits_first; ++k) (void)input_bit(r);
        EXPECT_EQ(error_of([&] {
                      if (c.last_is_group)
                          (void)input_nbits(r, c.group);
                      else
                          (void)input_bit(r);
                  }),
                  c.message);
    }
}

TEST(bit_reader, empty_input_fails_the_first_read) {
    Bytes none;
    InputStream in = memory_input(none);
    BitReader r{&in};
    EXPECT_EQ(error_of([&] { (void)input_bit(r); }), "input_bit: unexpected end-of-file\n");
    EXPECT_EQ(error_of([&] { (void)input_nbits(r, 4); }), "input_nbits: unexpected end-of-file\n");
}

TEST(bit_reader, returning_unread_bytes_leaves_the_input_behind_the_last_byte_touched) {
    Bytes bytes = hex("12 34 56 78 9A BC DE F0 11 22");
    InputStream in = memory_input(bytes);
    BitReader r{&in};
    EXPECT_EQ(input_nbits(r, 4), 0x1u);
    EXPECT_EQ(input_nbits(r, 8), 0x23u);
    return_unread_bytes(r);
    EXPECT_EQ(in.next, bytes.data() + 2);  // the byte 34 is half read
    EXPECT_EQ(input_nbits(r, 4), 0x4u);    // its rest is still there
    reset_bit_input(r);
    return_unread_bytes(r);
    EXPECT_EQ(in.next, bytes.data() + 2);
    EXPECT_EQ(input_nbits(r, 8), 0x56u);
}

// The reader as the format defines it: one byte fetched at a time, a 32-bit buffer.
struct ByteAtATimeReader {
    const Bytes* bytes;
    std::size_t fetched = 0;
    std::uint32_t buffer = 0;
    int left = 0;

    // -1 at the end of the input
    int bit() {
        if (left == 0) {
            if (fetched == bytes->size()) return -1;
            buffer = (*bytes)[fetched++];
            left = 8;
        }
        --left;
        return static_cast<int>((buffer >> left) & 1u);
    }
    long nbits(int n) {
        if (n > left) {
            if (fetched == bytes->size()) return -1;
            buffer = (buffer << 8) | (*bytes)[fetched++];
            left += 8;
        }
        left -= n;
        return static_cast<long>((buffer >> left) & ((1u << n) - 1u));
    }
    void reset() { left = 0; }
};

// Random operations on both readers until the input runs out; the values, the failing
// operation, and the bytes consumed (after handing back the ones fetched ahead) must agree.
template <typename Position>
void compare_with_byte_at_a_time(const Bytes& bytes, InputStream& in, std::mt19937& rng,
                                 Position position) {
    BitReader r{&in};
    ByteAtATimeReader model{&bytes};
    for (long step = 0;; ++step) {
        const unsigned op = rng() % 16;
        if (op == 0) {
            reset_bit_input(r);
            model.reset();
        } else if (op < 6) {
            const int expected = model.bit();
            if (expected < 0) {
                ASSERT_EQ(error_of([&] { (void)input_bit(r); }), "input_bit: unexpected end-of-file\n")
                    << "step " << step;
                return;
            }
            ASSERT_EQ(input_bit(r), expected) << "step " << step;
        } else {
            const int n = 1 + static_cast<int>(rng() % 8);
            const long expected = model.nbits(n);
            if (expected < 0) {
                ASSERT_EQ(error_of([&] { (void)input_nbits(r, n); }), "input_nbits: unexpected end-of-file\n")
                    << "step " << step;
                return;
            }
            ASSERT_EQ(static_cast<long>(input_nbits(r, n)), expected) << "step " << step;
        }
        if (rng() % 64 == 0) {
            return_unread_bytes(r);
            ASSERT_EQ(position(in), static_cast<long>(model.fetched)) << "step " << step;
            ASSERT_EQ(r.count, model.left) << "step " << step;
        }
    }
}

TEST(bit_reader, agrees_with_a_byte_at_a_time_reader_over_memory) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 50; ++round) {
        Bytes bytes(rng() % 300);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        InputStream in = memory_input(bytes);
        const std::uint8_t* start = bytes.data();
        compare_with_byte_at_a_time(bytes, in, rng,
                                    [start](const InputStream& s) { return static_cast<long>(s.next - start); });
        if (HasFatalFailure()) return;
    }
}

TEST(bit_reader, agrees_with_a_byte_at_a_time_reader_across_file_blocks) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // A little over three input blocks, so that fills meet block ends at varied offsets.
    Bytes bytes(3 * 65536 + 1000 + rng() % 1000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::rewind(file);
    InputStream in = file_input(file);
    compare_with_byte_at_a_time(bytes, in, rng, [](const InputStream& s) {
        return std::ftell(s.file) - static_cast<long>(s.end - s.next);
    });
    std::fclose(file);
}

}  // namespace
}  // namespace kovrant
