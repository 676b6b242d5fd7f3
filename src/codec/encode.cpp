// The stream writer: stream header, plane counts, the four coded quadrants with their end
// marker, and the sign bytes, in the layout that decode reads.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "codec/encode.hpp"
#include "codec/stream.hpp"
#include "kovrant/error.hpp"

namespace kovrant {

void write_exact(OutputStream& out, const void* buffer, std::size_t count) {
    errno = 0;
    if (write_bytes(out, buffer, count) != count) fail_system("qwrite", errno);
}

void write_be32(OutputStream& out, std::int32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(value >> shift);
        write_exact(out, &byte, 1);
    }
}

int plane_count_for(std::uint32_t maximum) { return std::bit_width(maximum); }

void encode_quadrants(BitWriter& w, const std::int32_t* array, std::int32_t nrows,
                      std::int32_t ncols, const std::uint8_t plane_counts[3]) {
    reset_bit_output(w);
    // The first halves take the odd row and column.
    const int top_rows = nrows - nrows / 2;
    const int left_cols = ncols - ncols / 2;
    const std::ptrdiff_t stride = ncols;
    const std::int32_t* lower = array + static_cast<std::ptrdiff_t>(top_rows) * stride;
    qtree_encode(w, array, stride, top_rows, left_cols, plane_counts[0]);
    qtree_encode(w, array + left_cols, stride, top_rows, ncols / 2, plane_counts[1]);
    qtree_encode(w, lower, stride, nrows / 2, left_cols, plane_counts[1]);
    qtree_encode(w, lower + left_cols, stride, nrows / 2, ncols / 2, plane_counts[2]);
    emit_bits(w, 0, 4);  // end of the plane data
    flush_bit_output(w);
}

namespace {

// Sign bits packed most significant first.
struct SignPacker {
    std::uint8_t* next;
    unsigned byte = 0;
    int bits = 0;

    void add(unsigned negative) {
        byte = (byte << 1) | negative;
        if (++bits == 8) {
            *next++ = static_cast<std::uint8_t>(byte);
            byte = 0;
            bits = 0;
        }
    }
    void finish() {
        if (bits > 0) *next++ = static_cast<std::uint8_t>(byte << (8 - bits));
    }
};

// Replaces the values of one row segment by their magnitudes, appends their sign bits and
// returns the largest magnitude. The magnitude of -2^31 is 2^31, held as its bit pattern.
std::uint32_t take_signs(std::int32_t* values, std::int32_t count, SignPacker& signs) {
    std::uint32_t maximum = 0;
    for (std::int32_t j = 0; j < count; ++j) {
        const std::int32_t v = values[j];
        if (v == 0) continue;
        std::uint32_t magnitude = static_cast<std::uint32_t>(v);
        if (v < 0) {
            magnitude = 0u - magnitude;
            values[j] = static_cast<std::int32_t>(magnitude);
        }
        signs.add(v < 0 ? 1u : 0u);
        maximum = std::max(maximum, magnitude);
    }
    return maximum;
}

}  // namespace

EncodeStatistics encode(OutputStream& out, std::int32_t* array, std::int32_t nrows,
                        std::int32_t ncols, std::int32_t scale_factor) {
    const std::size_t n = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    write_exact(out, stream_magic, 2);
    write_be32(out, nrows);
    write_be32(out, ncols);
    write_be32(out, scale_factor);
    write_be32(out, array[0]);
    array[0] = 0;  // dc_value travels in the header; coded as zero it has no sign bit

    std::vector<std::uint8_t> sign_bytes;
    try {
        sign_bytes.resize(n / 8 + (n % 8 != 0 ? 1 : 0));
    } catch (const std::bad_alloc&) {
        fail("encode: insufficient memory\n");
    }

    // One walk in array order gives the sign bits and, per class, the largest magnitude.
    const int top_rows = nrows - nrows / 2;
    const int left_cols = ncols - ncols / 2;
    std::uint32_t maximum[3] = {0, 0, 0};
    SignPacker signs{sign_bytes.data()};
    for (std::int32_t i = 0; i < nrows; ++i) {
        std::int32_t* row = array + static_cast<std::ptrdiff_t>(i) * ncols;
        const int first_class = i < top_rows ? 0 : 1;
        maximum[first_class] = std::max(maximum[first_class], take_signs(row, left_cols, signs));
        maximum[first_class + 1] =
            std::max(maximum[first_class + 1], take_signs(row + left_cols, ncols - left_cols, signs));
    }
    signs.finish();
    const std::size_t sign_count = static_cast<std::size_t>(signs.next - sign_bytes.data());

    EncodeStatistics stats;
    for (int c = 0; c < 3; ++c) stats.plane_counts[c] = static_cast<std::uint8_t>(plane_count_for(maximum[c]));
    write_exact(out, stats.plane_counts, 3);

    BitWriter writer;
    writer.out = &out;
    encode_quadrants(writer, array, nrows, ncols, stats.plane_counts);
    if (sign_count > 0) write_exact(out, sign_bytes.data(), sign_count);

    stats.plane_bits = writer.bits_written;
    stats.sign_bytes = static_cast<std::int64_t>(sign_count);
    return stats;
}

std::string compression_summary(const EncodeStatistics& stats, std::size_t pixels) {
    const double total_bits = 168.0 + static_cast<double>(stats.plane_bits) + 8.0 * static_cast<double>(stats.sign_bytes);
    const double count = static_cast<double>(pixels);
    char line[96];
    std::snprintf(line, sizeof line, "%6.3f bits/pixel, compression factor %5.1f\n", total_bits / count,
                  16.0 * count / total_bits);
    return line;
}

}  // namespace kovrant
