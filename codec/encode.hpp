// Writing side of the compressed file: the stream writer, the quadtree encoder and the
// bit writer. The stream is exactly what decode reads back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/log.hpp"
#include "output/output.hpp"

namespace kovrant {

// Bit writer state: bits packed most significant first, finished bytes gathered in blocks
// of 1024 bytes and written in one write each.
struct BitWriter {
    OutputStream* out = nullptr;
    std::uint8_t output_bytes[1024] = {};
    std::int32_t output_byte_count = 0;
    std::uint32_t pending_bits = 0;  // byte under construction in the low positions
    std::int32_t free_bits = 8;      // free positions in it, 1 to 8 between calls
    std::int64_t bits_written = 0;   // bits appended since the reset, flush fill included
};

void reset_bit_output(BitWriter& w);
void emit_bit(BitWriter& w, int bit);
// Appends the low count bits of value (0 <= count <= 8), highest first.
void emit_bits(BitWriter& w, std::uint32_t value, int count);
void flush_bit_output(BitWriter& w);

// The value code of the plane syntax: code (first bit most significant) and length.
extern const std::uint8_t nybble_codes[16];
extern const std::uint8_t nybble_code_lengths[16];

// Writes plane_count planes of the rows x cols magnitudes at `quadrant`.
void qtree_encode(BitWriter& w, const std::int32_t* quadrant, std::ptrdiff_t row_stride,
                  int rows, int cols, int plane_count);

// Writes one complete stream of the nrows x ncols coefficients (modified in place: on return
// they are magnitudes with the first one 0). With verbose set, logs the bits/pixel line.
void encode(OutputStream& out, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
            std::int32_t scale_factor, const Log& log, bool verbose);

// Resets the bit writer, codes the four quadrants, the end marker, and flushes.
void encode_quadrants(BitWriter& w, const std::int32_t* array, std::int32_t nrows,
                      std::int32_t ncols, const std::uint8_t plane_counts[3]);

void write_be32(OutputStream& out, std::int32_t value);
// Exact write: count bytes, else throws the "qwrite" system report.
void qwrite(OutputStream& out, const void* buffer, std::size_t count);

}  // namespace kovrant
