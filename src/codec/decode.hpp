// Reading side of the coded body: bit planes of the four quadrants, end marker, sign bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bit_reader.hpp"
#include "base/input.hpp"
#include "base/level_count.hpp"
#include "base/pending_signs.hpp"
#include "kovrant/image.hpp"

namespace kovrant {

class ThreadPool;

// Decodes the coded body into the zeroed nrows x ncols array: magnitudes, end marker, signs.
void decode_coefficients(InputStream& in, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                         const std::uint8_t plane_counts[3]);
// The same on the threads of `pool`: one reads the codes while the others merge the planes
// read before. The array and every failure are those of the single-threaded decoding.
// With `pending`, the signs of the cells outside the first quadrant may be left there for
// the inverse transform (reconstruct_pixels) to apply; every failure is still found here.
void decode_coefficients(InputStream& in, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                         const std::uint8_t plane_counts[3], ThreadPool& pool, PendingSigns* pending = nullptr);

// decode_coefficients on one thread as where fresh memory comes slowly: every huge page's
// first write counts as slow, so huge pages stop after the first two regions that get them
// and the regions after are in small pages. For tests of that path, which few machines take.
void decode_coefficients_on_slow_memory(InputStream& in, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                                        const std::uint8_t plane_counts[3]);

// The reading thread's part of decode_coefficients on several threads, by itself: every
// plane read and handed over, none merged; the array is left unwritten (its huge-page
// advice is given as in a decoding). For measuring the serial stage alone (bench/).
void read_coefficient_planes(InputStream& in, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                             const std::uint8_t plane_counts[3]);

// Quadtree decoding of one quadrant: ORs its plane_count planes into the rows x cols cells
// at `quadrant` (row stride row_stride). Throws on a bad format code or the end of input.
void qtree_decode(BitReader& r, std::int32_t* quadrant, std::ptrdiff_t row_stride, int rows,
                  int cols, int plane_count);

}  // namespace kovrant
