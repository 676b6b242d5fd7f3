// Bit writer of the coded body: bits packed most significant first into blocks of bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "base/output_stream.hpp"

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

// Writes the full block of finished bytes and empties it. The write is not checked: a
// failing output shows at the stream writer's next exact write.
void write_output_block(BitWriter& w);

// Empties the byte under construction and the block, and zeroes bits_written. The output
// stream (w.out) is left as it is.
void reset_bit_output(BitWriter& w);

// Appends one bit: 1 for any nonzero bit.
inline void emit_bit(BitWriter& w, int bit) {
    w.pending_bits = (w.pending_bits << 1) | (bit != 0 ? 1u : 0u);
    if (--w.free_bits == 0) {
        w.output_bytes[w.output_byte_count++] = static_cast<std::uint8_t>(w.pending_bits);
        if (w.output_byte_count == static_cast<std::int32_t>(sizeof w.output_bytes))
            write_output_block(w);
        w.free_bits = 8;
        w.pending_bits = 0;
    }
    ++w.bits_written;
}

// Appends the low count bits of value, bit count - 1 first. Precondition: 0 <= count <= 8
// (count 0 appends nothing). Completes at most one byte.
inline void emit_bits(BitWriter& w, std::uint32_t value, int count) {
    w.pending_bits = (w.pending_bits << count) | (value & ((1u << count) - 1u));
    w.free_bits -= count;
    if (w.free_bits <= 0) {
        w.output_bytes[w.output_byte_count++] =
            static_cast<std::uint8_t>(w.pending_bits >> -w.free_bits);
        if (w.output_byte_count == static_cast<std::int32_t>(sizeof w.output_bytes))
            write_output_block(w);
        w.free_bits += 8;
    }
    w.bits_written += count;
}

// Completes the byte under construction with zero bits (counted in bits_written) and
// writes every finished byte. The writer must be reset before it is used again.
void flush_bit_output(BitWriter& w);

// A string of bits, most significant first in each byte; the positions behind the last
// bit are zero. Pieces coded apart are joined into one with append_bits.
struct BitString {
    std::vector<std::uint8_t> bytes;
    std::int64_t bits = 0;
};

// Appends the first `bits` bits of src to dest, at the bit level. The bits of src behind
// them, up to its next byte boundary, are ignored.
void append_bits(BitString& dest, const std::uint8_t* src, std::int64_t bits);

}  // namespace kovrant
