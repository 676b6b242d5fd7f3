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

// The code paths of the vector loops: portable C++, SSE2, AVX2, and AVX2 with BMI2's bit
// deposit (the sign pass only).
enum class SimdPath { portable, sse2, avx2, bmi2 };

// The sign pass (one sign bit per nonzero coefficient of the n at `array`, in order, 1 for
// negative) by the given code path; false, with nothing read, where this build or processor
// lacks it. The decoder takes the widest the processor has.
bool qtree_apply_signs(BitReader& r, std::int32_t* array, std::size_t n, SimdPath path);

}  // namespace kovrant
