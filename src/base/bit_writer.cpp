// Bit writer of the coded body: the block write of finished bytes, reset and flush. The
// appending itself (emit_bit, emit_bits) is inline in the header.
#include "base/bit_writer.hpp"

namespace kovrant {

void write_output_block(BitWriter& w) {
    // Unchecked by design: a failing output is noticed by the next write_exact of the stream.
    (void)write_bytes(*w.out, w.output_bytes, static_cast<std::size_t>(w.output_byte_count));
    w.output_byte_count = 0;
}

void reset_bit_output(BitWriter& w) {
    w.pending_bits = 0;
    w.free_bits = 8;
    w.output_byte_count = 0;
    w.bits_written = 0;
}

void flush_bit_output(BitWriter& w) {
    if (w.free_bits < 8) {
        w.output_bytes[w.output_byte_count++] = static_cast<std::uint8_t>(w.pending_bits << w.free_bits);
        w.bits_written += w.free_bits;
        // A full block here is written by the block write below like any other.
    }
    write_output_block(w);
}

}  // namespace kovrant
