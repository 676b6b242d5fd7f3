// Writing side of the compressed file: the stream writer and the quadtree encoder. The stream is exactly what decode reads back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bit_writer.hpp"
#include "base/output_stream.hpp"
#include "base/thread_pool.hpp"

namespace kovrant {

class HugePageFill;

// The value code of the plane syntax: code (first bit most significant) and length.
extern const std::uint8_t nybble_codes[16];
extern const std::uint8_t nybble_code_lengths[16];

// Code bits of one plane collected before its form is chosen: completed bytes in `bytes`
// (capacity bytes at most), the bits not yet filling a byte in the accumulator.
struct CodeBuffer {
    std::uint8_t* bytes = nullptr;
    std::size_t count = 0;     // bytes stored, 0 to capacity
    std::size_t capacity = 0;
    std::uint32_t code_accumulator = 0;  // newest code bits in the highest positions
    int code_accumulator_bits = 0;       // 0 to 7 between appends
};

// Writes the plane_count planes (plane_count - 1 down to 0) of the rows x cols magnitudes
// at `quadrant` (row stride row_stride), each in the quadtree or the direct form. A
// quadrant with no rows or no columns writes nothing. Magnitudes are read as unsigned
// 32-bit values, so planes 0 to 31 are all valid. Throws "qtree_encode: insufficient
// memory\n" before writing anything when the buffers cannot be had.
void qtree_encode(BitWriter& w, const std::int32_t* quadrant, std::ptrdiff_t row_stride,
                  int rows, int cols, int plane_count);

// The buffers of plane coding: the levels of one plane and its collected codes.
struct QtreeScratch {
    std::vector<std::uint8_t> levels;  // level 0
    std::vector<std::uint8_t> upper;   // the coarser levels, each shrunk from the one below
    std::vector<std::uint8_t> codes;
};

// Makes scratch large enough for a rows x cols quadrant (kept when it already is). Throws
// "qtree_encode: insufficient memory\n".
void reserve_qtree_scratch(QtreeScratch& scratch, int rows, int cols);

// Writes plane `plane` of the quadrant, in the quadtree or the direct form: the bits that
// qtree_encode writes for that plane. scratch is reserved for at least this quadrant.
void qtree_encode_plane(BitWriter& w, const std::int32_t* quadrant, std::ptrdiff_t row_stride,
                        int rows, int cols, int plane, QtreeScratch& scratch);

// Level 0 of plane `plane`: ceil(rows/2) x ceil(cols/2) block values, row-major, into values.
void qtree_pack_plane(const std::int32_t* quadrant, std::ptrdiff_t row_stride, int rows,
                      int cols, std::uint8_t* values, int plane);

// The next coarser level of a rows x cols level (row stride `stride`): ceil(rows/2) x
// ceil(cols/2) values, compact and row-major, into result, which may be `values` itself.
void qtree_shrink_level(const std::uint8_t* values, std::ptrdiff_t stride, int rows, int cols,
                        std::uint8_t* result);

// Appends the codes of the nonzero values among the first count, in ascending order.
// Returns true (full) the moment the buffer's byte count reaches its capacity; the
// remaining values are then not appended.
[[nodiscard]] bool append_code_bits(const std::uint8_t* values, std::size_t count,
                                    CodeBuffer& buffer);

// Writes plane `plane` in the direct form: format code 0, then every level-0 value in
// 4 bits, row-major. scratch holds at least ceil(rows/2) * ceil(cols/2) bytes.
void write_direct_nybbles(BitWriter& w, const std::int32_t* quadrant, std::ptrdiff_t row_stride,
                          int rows, int cols, std::uint8_t* scratch, int plane);

// The direct form of a plane from its level-0 values: format code 0, then each value in
// 4 bits.
void write_direct_values(BitWriter& w, const std::uint8_t* values, std::size_t count);

// What encode wrote, for the statistics.
struct EncodeStatistics {
    std::int64_t plane_bits = 0;  // bit writer's bits_written: planes, end marker, fill
    std::int64_t sign_bytes = 0;
    std::uint8_t plane_counts[3] = {};
};

// Writes one complete stream of the nrows x ncols coefficients to out: stream header,
// coded planes, end marker, sign bytes. The array is modified in place: on return it
// holds the magnitudes (as unsigned 32-bit patterns) with the first one 0. Preconditions:
// nrows, ncols >= 1. The pool's threads share the work (the signs by bands of rows, the
// planes of the quadrants); the stream is the same for any thread count. Throws "encode:
// insufficient memory\n", "qtree_encode: insufficient memory\n" and the "qwrite" system
// report.
EncodeStatistics encode(OutputStream& out, std::int32_t* array, std::int32_t nrows,
                        std::int32_t ncols, std::int32_t scale_factor, ThreadPool& pool);
// The same on the calling thread alone.
EncodeStatistics encode(OutputStream& out, std::int32_t* array, std::int32_t nrows,
                        std::int32_t ncols, std::int32_t scale_factor);

// "%6.3f bits/pixel, compression factor %5.1f\n" for a stream of `pixels` pixels: the
// stream header's 168 bits, the plane bits and the sign bytes.
[[nodiscard]] std::string compression_summary(const EncodeStatistics& stats, std::size_t pixels);

// Codes the four quadrants of the magnitudes plane by plane and appends the coded planes
// to stream, in stream order; returns their bits. Every plane of every quadrant is coded by
// itself into its own bits, on the pool's threads, and joined as soon as the planes before
// it are. Throws "qtree_encode: insufficient memory\n" (the first failure in stream order).
// With `fill`, the stream's bytes are written through it (their huge pages).
std::int64_t code_quadrants(const std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                            const std::uint8_t plane_counts[3], ThreadPool& pool, BitString& stream,
                            HugePageFill* fill = nullptr);

// The number of binary digits of m (0 for 0): the plane count of a class maximum.
[[nodiscard]] int plane_count_for(std::uint32_t maximum);

// Four bytes, most significant first, each through write_exact by itself.
void write_be32(OutputStream& out, std::int32_t value);
// Exact write: count bytes, else throws the "qwrite" system report.
void write_exact(OutputStream& out, const void* buffer, std::size_t count);

}  // namespace kovrant
