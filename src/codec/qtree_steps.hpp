// The quadtree decoder's steps one at a time, in the plain order the format describes
// them: the reference that tests hold qtree_decode's fast paths against. qtree_decode
// itself does not call them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bit_reader.hpp"

namespace kovrant {

// Expands one level: the ceil(rows/2) x ceil(cols/2) values at `values` become rows x cols
// values in `result` (may be the same buffer), codes read where the parent bit is set.
void qtree_grow_level(BitReader& r, std::uint8_t* values, int rows, int cols,
                      std::uint8_t* result);

// Spreads ceil(rows/2) x ceil(cols/2) values into rows x cols entries of 0 or 1 (stride
// `stride`); values and cells may be the same buffer.
void qtree_spread_nybbles(std::uint8_t* values, int rows, int cols, std::uint8_t* cells,
                          int stride);

// ORs bit `plane` of the level-0 values into the rows x cols cells of the quadrant.
void qtree_merge_plane(const std::uint8_t* values, int rows, int cols, std::int32_t* quadrant,
                       std::ptrdiff_t row_stride, int plane);

// Reads one plane in the direct form into scratch and merges it.
void qtree_read_direct(BitReader& r, std::int32_t* quadrant, std::ptrdiff_t row_stride,
                       int rows, int cols, std::uint8_t* scratch, int plane);

// One value code, 0 to 15.
[[nodiscard]] int read_nybble_code(BitReader& r);

// The code paths of the vector loops: portable C++, SSE2 (SSSE3 for placing codes), AVX2,
// AVX2 with BMI2's bit deposit (the sign pass only), and AVX-512 (placing codes and merging
// held planes).
enum class SimdPath { portable, sse2, avx2, bmi2, avx512 };

// The sign pass (one sign bit per nonzero coefficient of the n at `array`, in order, 1 for
// negative) by the given code path; false, with nothing read, where this build or processor
// lacks it. The decoder takes the widest the processor has.
bool qtree_apply_signs(BitReader& r, std::int32_t* array, std::size_t n, SimdPath path);

// The bits set in n values of 4 bits (the codes their members take) by the given code path
// (SSE2: SSSE3); false, with count untouched, where this build or processor lacks it.
bool qtree_value_bits(const std::uint8_t* values, std::size_t n, std::size_t& count, SimdPath path);

// One row of a finer level (cols positions) from one row of its parents by the given code
// path: the member at column c has parent parents[c / 2], whose bit shift + 1 (even c) or
// shift (odd c) tells whether it takes the next code; shift is 0 or 2. The members are taken
// from the last column down, the codes read on from `codes` (which moves past them; 8 bytes
// of slack behind the last). False where this build or processor lacks the path.
bool qtree_place_row(const std::uint8_t*& codes, const std::uint8_t* parents, int cols, std::uint8_t* out, int shift,
                     SimdPath path);

// Bit `plane` of one level-0 row of values (half_up(width) of them) ORed into its two
// quadrant rows by the given code path (SSE2 in place of the portable one where the build
// has it); lower may be null. False where this build or processor lacks the path.
bool qtree_merge_row(const std::uint8_t* values, int width, std::int32_t* upper, std::int32_t* lower, int plane,
                     SimdPath path);

// The held planes of one level-0 row (count of them, 1 to 8) ORed into its two quadrant rows
// by the given code path: rows[k] holds half_up(width) values of plane low + bits[k] (bits
// distinct, below 8), whose bits 3 and 2 go to the cells 2j and 2j + 1 of upper, bits 1 and
// 0 to those of lower (null: none). False where this build or processor lacks the path.
bool qtree_merge_held_row(const std::uint8_t* const* rows, const unsigned* bits, int count, int low, int width,
                          std::int32_t* upper, std::int32_t* lower, SimdPath path);

}  // namespace kovrant
