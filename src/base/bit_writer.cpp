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

void append_bits(BitString& dest, const std::uint8_t* src, std::int64_t bits) {
    if (bits <= 0) return;
    const auto count = static_cast<std::size_t>((bits + 7) / 8);
    const int shift = static_cast<int>(dest.bits % 8);
    std::vector<std::uint8_t>& d = dest.bytes;
    if (shift == 0) {
        d.insert(d.end(), src, src + count);
    } else {
        // The last byte holds `shift` bits; each source byte straddles two bytes of dest.
        const std::size_t at = d.size() - 1;
        d.resize(at + 1 + count);
        std::uint8_t* out = d.data() + at;
        // Eight source bytes at a time, as one big-endian word: the bits left over from the
        // word before enter at the top.
        std::uint8_t carry = out[0];
        std::size_t i = 0;
        for (; i + 8 <= count; i += 8) {
            std::uint64_t word = 0;
            for (int b = 0; b < 8; ++b) word = (word << 8) | src[i + static_cast<std::size_t>(b)];
            const std::uint64_t joined = (std::uint64_t{carry} << 56) | (word >> shift);
            for (int b = 0; b < 8; ++b) out[i + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(joined >> (56 - 8 * b));
            carry = static_cast<std::uint8_t>(word << (8 - shift));
        }
        for (; i < count; ++i) {
            out[i] = static_cast<std::uint8_t>(carry | (src[i] >> shift));
            carry = static_cast<std::uint8_t>(src[i] << (8 - shift));
        }
        out[count] = carry;
    }
    dest.bits += bits;
    d.resize(static_cast<std::size_t>((dest.bits + 7) / 8));
    if (const int used = static_cast<int>(dest.bits % 8); used != 0)
        d.back() = static_cast<std::uint8_t>(d.back() & (0xFF00u >> used));
}

}  // namespace kovrant
