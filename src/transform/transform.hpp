// The integer H-transform: forward (htrans, quantize_coefficients) and inverse
// (rescale_coefficients, hinv with its optional smoothing), in place on the image array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/pending_signs.hpp"
#include "base/packed_pixels.hpp"
#include "base/row_order.hpp"
#include "base/thread_pool.hpp"
#include "base/value_range.hpp"

namespace kovrant {

class ThreadPool;

// Multiplies every value by scale when scale > 1 (32-bit wrap-around).
void rescale_coefficients(std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                          std::int32_t scale);
void rescale_coefficients(std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                          std::int32_t scale, ThreadPool& pool);

// Turns the coefficient pyramid into pixel values; smoothing with the stream's scale when
// smooth is set. Throws "hinv: insufficient memory\n" before changing anything.
void hinv(std::int32_t* array, std::int32_t nrows, std::int32_t ncols, bool smooth,
          std::int32_t scale);

// Re-interleaves n values that lie stride apart; scratch holds at least n / 2 values.
// The same on the threads of `pool`; the result does not depend on their number.
void hinv(std::int32_t* array, std::int32_t nrows, std::int32_t ncols, bool smooth,
          std::int32_t scale, ThreadPool& pool);

void hinv_interleave(std::int32_t* first, std::int32_t n, std::ptrdiff_t stride,
                     std::int32_t* scratch);

// rescale_coefficients and hinv in one, on the threads of `pool`: without smoothing, each
// level's coefficients are multiplied as its blocks are made, in fewer passes over the array.
// Returns the smallest and largest pixel value when found on the way (without smoothing),
// else nothing. Throws "hinv: insufficient memory\n" before changing anything.
// With signs, the signs the decoder left there are applied first.
[[nodiscard]] std::optional<ValueRange> reconstruct_pixels(std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                                                           bool smooth, std::int32_t scale, ThreadPool& pool,
                                                           const PendingSigns* signs = nullptr);
// The vector code of the one-pass row passes: the widest the processor has, or no wider
// than the one named (for tests that compare them; a path the processor lacks falls back
// to the next narrower one).
enum class RowPath { portable, avx2, avx512, widest = avx512 };

// The same, the rows of the last level left split where that saves a pass over the array
// (without smoothing); rows tells where each row of the image lies. The signs the decoder
// left are applied by the last level as it reads each row where it leaves them split.
// With packed (wanted), the last level may also pack the pixels to 16 bits as it makes them
// (packed->packed tells, with the extremes found); rows then tells nothing.
[[nodiscard]] std::optional<ValueRange> reconstruct_pixels(std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                                                           bool smooth, std::int32_t scale, ThreadPool& pool,
                                                           RowOrder& rows, const PendingSigns* signs = nullptr,
                                                           PackedPixels* packed = nullptr,
                                                           RowPath path = RowPath::widest);

// Smooths the difference coefficients of one interleaved n x m level (row stride ncols).
void hinv_smooth(std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols,
                 std::int32_t scale);

// The smoothing of the row pairs first_pair to end_pair - 1 only (rows 2p and 2p + 1): each
// pair reads the block sums of its neighbours, which smoothing never changes, and changes
// only its own differences, so bands of pairs may be smoothed at the same time.
void hinv_smooth_pairs(std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols,
                       std::int32_t scale, std::ptrdiff_t first_pair, std::ptrdiff_t end_pair);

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
