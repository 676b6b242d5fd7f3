// Bit reader of the coded body: single bits and groups of 1 to 8 bits, most significant
// bit first within each byte, bytes in stream order, with the end-of-input reports.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/input.hpp"

namespace kovrant {

// The unread bits are the low `count` bits of `buffer`, the next one at bit count - 1.
// Whole bytes are fetched ahead (up to 63 bits held), so count % 8 is what remains of the
// byte being read and a reset drops exactly those bits. What the reader delivers, and which
// operation reports the end of the input, is as if it fetched one byte at a time.
// The whole bytes held always come from the input's current block, so that
// return_unread_bytes can hand them back.
struct BitReader {
    InputStream* in = nullptr;
    std::uint64_t buffer = 0;
    int count = 0;
};

// Cold paths. Both take and return the reader by value, so that a reader kept in
// registers by an inlined hot loop never has its address taken.
[[noreturn]] void bit_input_exhausted(const char* operation);
[[nodiscard]] BitReader fill_bits_slowly(BitReader r);

// Tops the buffer up with whole bytes where the input allows: to at least 56 bits while
// the input's block holds 8 bytes or more, else with what is left (fetching a new block
// only when fewer than 8 bits are held). Precondition: count <= 55.
inline void fill_bits(BitReader& r) {
    InputStream& in = *r.in;
    if (in.end - in.next >= 8) {
        std::uint64_t word;
        std::memcpy(&word, in.next, 8);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        const int take = (63 - r.count) >> 3;  // whole bytes that fit, at least 1
        r.buffer = (r.buffer << (take * 8)) | (word >> (64 - take * 8));
        in.next += take;
        r.count += take * 8;
    } else {
        r = fill_bits_slowly(r);
    }
}

// Skips the unread rest of the current byte, so the next read starts at a byte boundary.
inline void reset_bit_input(BitReader& r) { r.count &= ~7; }

// Hands the whole bytes fetched ahead back to the input, which then stands right behind
// the last byte a read has touched. The unread rest of that byte stays in the reader.
inline void return_unread_bytes(BitReader& r) {
    r.buffer >>= r.count & ~7;  // the newest bytes are the lowest
    r.in->next -= r.count >> 3;
    r.count &= 7;
}

// The next bit, 0 or 1. Throws "input_bit: unexpected end-of-file\n" at the end of input.
[[nodiscard]] inline int input_bit(BitReader& r) {
    if (r.count == 0) {
        fill_bits(r);
        if (r.count == 0) bit_input_exhausted("input_bit");
    }
    --r.count;
    return static_cast<int>((r.buffer >> r.count) & 1u);
}

// The next n bits (1 <= n <= 8) as an unsigned number, first bit most significant.
// Throws "input_nbits: unexpected end-of-file\n" when the input holds fewer than n bits.
[[nodiscard]] inline unsigned input_nbits(BitReader& r, int n) {
    if (r.count < n) {
        fill_bits(r);
        if (r.count < n) bit_input_exhausted("input_nbits");
    }
    r.count -= n;
    return static_cast<unsigned>(r.buffer >> r.count) & ((1u << n) - 1u);
}

}  // namespace kovrant
