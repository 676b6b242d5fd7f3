// Quadtree encoding of one quadrant: per bit plane, the pyramid of block values is built in
// place, the codes of its nonzero values are collected in a buffer no larger than the direct
// form, and the plane goes out in the quadtree form or, when the buffer fills, directly.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "codec/encode.hpp"
#include "base/error.hpp"
#include "base/level_count.hpp"

namespace kovrant {

// Value 0 to 15 -> code, first bit most significant. The single-member values 1, 2, 4, 8
// have the 3-bit codes.
const std::uint8_t nybble_codes[16] = {0x3e, 0x00, 0x01, 0x08, 0x02, 0x09, 0x1a, 0x1b,
                                       0x03, 0x1c, 0x0a, 0x1d, 0x0b, 0x1e, 0x3f, 0x0c};
const std::uint8_t nybble_code_lengths[16] = {6, 3, 3, 4, 3, 4, 5, 5, 3, 5, 4, 5, 4, 5, 6, 4};

void qtree_pack_plane(const std::int32_t* quadrant, std::ptrdiff_t row_stride, int rows, int cols,
                      std::uint8_t* values, int plane) {
    const std::size_t block_cols = static_cast<std::size_t>(half_up(cols));
    if (plane < 0 || plane >= 32) {
        // Magnitudes have 32 bits: higher planes are empty.
        std::memset(values, 0, static_cast<std::size_t>(half_up(rows)) * block_cols);
        return;
    }
    const unsigned p = static_cast<unsigned>(plane);
    auto bit = [p](std::int32_t v) { return (static_cast<std::uint32_t>(v) >> p) & 1u; };
    const int even_cols = cols - cols % 2;
    for (int i = 0; i < rows; i += 2) {
        const std::int32_t* a = quadrant + static_cast<std::ptrdiff_t>(i) * row_stride;
        if (i + 1 < rows) {
            const std::int32_t* b = a + row_stride;
            for (int j = 0; j < even_cols; j += 2)
                *values++ = static_cast<std::uint8_t>((bit(a[j]) << 3) | (bit(a[j + 1]) << 2) |
                                                      (bit(b[j]) << 1) | bit(b[j + 1]));
            if (even_cols < cols)
                *values++ = static_cast<std::uint8_t>((bit(a[even_cols]) << 3) | (bit(b[even_cols]) << 1));
        } else {
            for (int j = 0; j < even_cols; j += 2)
                *values++ = static_cast<std::uint8_t>((bit(a[j]) << 3) | (bit(a[j + 1]) << 2));
            if (even_cols < cols) *values++ = static_cast<std::uint8_t>(bit(a[even_cols]) << 3);
        }
    }
}

void qtree_shrink_level(const std::uint8_t* values, std::ptrdiff_t stride, int rows, int cols,
                        std::uint8_t* result) {
    auto set = [](std::uint8_t v) { return v != 0 ? 1u : 0u; };
    const int even_cols = cols - cols % 2;
    // Each result is computed before it is stored, and its index never exceeds that of the
    // first member still to be read, so the level may shrink in place.
    for (int i = 0; i < rows; i += 2) {
        const std::uint8_t* a = values + static_cast<std::ptrdiff_t>(i) * stride;
        if (i + 1 < rows) {
            const std::uint8_t* b = a + stride;
            for (int j = 0; j < even_cols; j += 2) {
                const unsigned v = (set(a[j]) << 3) | (set(a[j + 1]) << 2) | (set(b[j]) << 1) | set(b[j + 1]);
                *result++ = static_cast<std::uint8_t>(v);
            }
            if (even_cols < cols) {
                const unsigned v = (set(a[even_cols]) << 3) | (set(b[even_cols]) << 1);
                *result++ = static_cast<std::uint8_t>(v);
            }
        } else {
            for (int j = 0; j < even_cols; j += 2) {
                const unsigned v = (set(a[j]) << 3) | (set(a[j + 1]) << 2);
                *result++ = static_cast<std::uint8_t>(v);
            }
            if (even_cols < cols) *result++ = static_cast<std::uint8_t>(set(a[even_cols]) << 3);
        }
    }
}

namespace {

// The value code and its length with 0 for the value 0, which is never sent: the loop below
// adds every value without a branch on it.
constexpr std::uint8_t sent_codes[16] = {0x00, 0x00, 0x01, 0x08, 0x02, 0x09, 0x1a, 0x1b,
                                         0x03, 0x1c, 0x0a, 0x1d, 0x0b, 0x1e, 0x3f, 0x0c};
constexpr std::uint8_t sent_lengths[16] = {0, 3, 3, 4, 3, 4, 5, 5, 3, 5, 4, 5, 4, 5, 6, 4};

// Moves the whole bytes of the accumulator into the buffer, one at a time. Returns true the
// moment the buffer is full.
bool store_bytes(std::uint64_t& accumulator, int& bits, CodeBuffer& buffer) {
    while (bits >= 8) {
        buffer.bytes[buffer.count++] = static_cast<std::uint8_t>(accumulator);
        accumulator >>= 8;
        bits -= 8;
        if (buffer.count == buffer.capacity) return true;
    }
    return false;
}

}  // namespace

bool append_code_bits(const std::uint8_t* values, std::size_t count, CodeBuffer& buffer) {
    // Bits gather in 64 bits and leave four bytes at a time while the buffer has room for
    // more than four; near its end, one byte at a time, so that it is found full exactly
    // when its byte count reaches the capacity.
    std::uint64_t accumulator = buffer.code_accumulator;
    int bits = buffer.code_accumulator_bits;
    bool full = false;
    for (std::size_t i = 0; i < count; ++i) {
        // Eight zero values in a row (the rule in the high planes) add nothing.
        if ((i & 7) == 0 && i + 8 <= count) {
            std::uint64_t eight;
            std::memcpy(&eight, values + i, 8);
            if (eight == 0) {
                i += 7;
                continue;
            }
        }
        const unsigned v = values[i] & 15u;
        accumulator |= static_cast<std::uint64_t>(sent_codes[v]) << bits;
        bits += sent_lengths[v];
        if (bits >= 32) {
            if (buffer.capacity - buffer.count > 4) {
                std::uint8_t* out = buffer.bytes + buffer.count;
                for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(accumulator >> (8 * k));
                buffer.count += 4;
                accumulator >>= 32;
                bits -= 32;
            } else if (store_bytes(accumulator, bits, buffer)) {
                full = true;
                break;
            }
        }
    }
    if (!full) full = store_bytes(accumulator, bits, buffer);
    buffer.code_accumulator = static_cast<std::uint32_t>(accumulator);
    buffer.code_accumulator_bits = bits;
    return full;
}

void write_direct_nybbles(BitWriter& w, const std::int32_t* quadrant, std::ptrdiff_t row_stride,
                          int rows, int cols, std::uint8_t* scratch, int plane) {
    qtree_pack_plane(quadrant, row_stride, rows, cols, scratch, plane);
    write_direct_values(w, scratch,
                        static_cast<std::size_t>(half_up(rows)) * static_cast<std::size_t>(half_up(cols)));
}

void write_direct_values(BitWriter& w, const std::uint8_t* values, std::size_t count) {
    emit_bits(w, 0, 4);
    std::size_t k = 0;
    for (; k + 1 < count; k += 2) emit_bits(w, (static_cast<std::uint32_t>(values[k]) << 4) | values[k + 1], 8);
    if (k < count) emit_bits(w, values[k], 4);
}

void reserve_qtree_scratch(QtreeScratch& scratch, int rows, int cols) {
    if (rows <= 0 || cols <= 0) return;
    const std::size_t n0 = static_cast<std::size_t>(half_up(rows)) * static_cast<std::size_t>(half_up(cols));
    // The code buffer holds what the direct form would take, rounded up to whole bytes.
    const std::size_t capacity = n0 / 2 + n0 % 2;
    const std::size_t n1 = static_cast<std::size_t>(half_up(half_up(rows))) * static_cast<std::size_t>(half_up(half_up(cols)));
    // Each buffer grows by itself: quadrants of one capacity can differ in their levels.
    try {
        if (scratch.levels.size() < n0) scratch.levels.resize(n0);
        if (scratch.upper.size() < n1) scratch.upper.resize(n1);
        if (scratch.codes.size() < capacity) scratch.codes.resize(capacity);
    } catch (const std::bad_alloc&) {
        fail("qtree_encode: insufficient memory\n");
    }
}

void qtree_encode_plane(BitWriter& w, const std::int32_t* quadrant, std::ptrdiff_t row_stride,
                        int rows, int cols, int plane, QtreeScratch& scratch) {
    if (rows <= 0 || cols <= 0) return;
    const int levels = level_count(std::max(rows, cols));
    const std::size_t n0 = static_cast<std::size_t>(half_up(rows)) * static_cast<std::size_t>(half_up(cols));
    const std::size_t capacity = n0 / 2 + n0 % 2;
    // Level 0 stays where it is, for the direct form; the coarser levels shrink in place
    // in `upper`.
    std::uint8_t* const level0 = scratch.levels.data();
    std::uint8_t* const upper = scratch.upper.data();
    CodeBuffer codes{scratch.codes.data(), 0, capacity, 0, 0};
    qtree_pack_plane(quadrant, row_stride, rows, cols, level0, plane);
    bool full = append_code_bits(level0, n0, codes);
    int level_rows = half_up(rows);
    int level_cols = half_up(cols);
    for (int level = 1; level < levels && !full; ++level) {
        qtree_shrink_level(level == 1 ? level0 : upper, level_cols, level_rows, level_cols, upper);
        level_rows = half_up(level_rows);
        level_cols = half_up(level_cols);
        full = append_code_bits(upper, static_cast<std::size_t>(level_rows) * static_cast<std::size_t>(level_cols),
                                codes);
    }
    if (full) {
        write_direct_values(w, level0, n0);
        return;
    }
    emit_bits(w, 15, 4);
    const int pending = codes.code_accumulator_bits;
    if (codes.count == 0 && pending == 0) {
        // No set bit in this plane: only the top value, 0, is sent.
        emit_bits(w, nybble_codes[0], nybble_code_lengths[0]);
        return;
    }
    // The collected string leaves from its highest position down: the newest (coarsest)
    // codes first, which is the order the decoder reads them in.
    if (pending > 0) emit_bits(w, codes.code_accumulator, pending);
    for (std::size_t i = codes.count; i-- > 0;) emit_bits(w, codes.bytes[i], 8);
}

void qtree_encode(BitWriter& w, const std::int32_t* quadrant, std::ptrdiff_t row_stride, int rows,
                  int cols, int plane_count) {
    // An image of a single row or column has quadrants without cells; they carry no bits.
    if (rows <= 0 || cols <= 0) return;
    QtreeScratch scratch;
    reserve_qtree_scratch(scratch, rows, cols);
    for (int p = plane_count - 1; p >= 0; --p) qtree_encode_plane(w, quadrant, row_stride, rows, cols, p, scratch);
}

}  // namespace kovrant
