// The integer H-transform: forward (htrans, quantize_coefficients) and inverse
// (rescale_coefficients, hinv with its optional smoothing), in place on the image array.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/thread_pool.hpp"

namespace kovrant {

// Multiplies every value by scale when scale > 1 (32-bit wrap-around).
void rescale_coefficients(std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                          std::int32_t scale);

// Turns the coefficient pyramid into pixel values; smoothing with the stream's scale when
// smooth is set. Throws "hinv: insufficient memory\n" before changing anything.
void hinv(std::int32_t* array, std::int32_t nrows, std::int32_t ncols, bool smooth,
          std::int32_t scale);

// Re-interleaves n values that lie stride apart; scratch holds at least n / 2 values.
void hinv_interleave(std::int32_t* first, std::int32_t n, std::ptrdiff_t stride,
                     std::int32_t* scratch);

// Smooths the difference coefficients of one interleaved n x m level (row stride ncols).
void hinv_smooth(std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols,
                 std::int32_t scale);

// Turns pixel values into the coefficient pyramid. Throws "htrans: insufficient memory\n".
// With a pool, each level is split in bands of rows and of column strips over its threads;
// the result is the same.
void htrans(std::int32_t* array, std::int32_t nrows, std::int32_t ncols);
void htrans(std::int32_t* array, std::int32_t nrows, std::int32_t ncols, ThreadPool& pool);

// Moves the even-position values of a row or column to the front, the odd ones behind.
void htrans_deinterleave(std::int32_t* first, std::int32_t n, std::ptrdiff_t stride,
                         std::int32_t* scratch);

// Divides every value by scale with rounding when scale > 1.
void quantize_coefficients(std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                           std::int32_t scale);
void quantize_coefficients(std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                           std::int32_t scale, ThreadPool& pool);

}  // namespace kovrant
