// Inverse H-transform: rescaling of the decoded coefficients and the level-by-level
// reconstruction of pixel values from the coefficient pyramid, in place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/error.hpp"
#include "base/thread_pool.hpp"
#include "base/level_count.hpp"
#include "transform/strips.hpp"
#include "transform/transform.hpp"

namespace kovrant {

namespace {

// A row segment of a strip: at the widths strips have (8, 16 or 32 values) a few vector
// moves, else a plain copy.
inline void copy_segment(const std::int32_t* from, std::int32_t* to, std::ptrdiff_t w) {
    switch (w) {
    case 32:
        std::memcpy(to, from, 32 * sizeof(std::int32_t));
        break;
    case 16:
        std::memcpy(to, from, 16 * sizeof(std::int32_t));
        break;
    case 8:
        std::memcpy(to, from, 8 * sizeof(std::int32_t));
        break;
    default:
        std::copy(from, from + w, to);
    }
}
using strips::s32;
using strips::strip_columns;
using strips::u32;
inline std::int32_t add_u32(std::int32_t a, std::uint32_t b) { return s32(u32(a) + b); }
inline std::int32_t sub_u32(std::int32_t a, std::uint32_t b) { return s32(u32(a) - b); }

// v - e for v >= 0, v + e for v < 0 (v moves toward zero by e), without a branch.
inline std::int32_t toward_zero(std::int32_t v, std::uint32_t e) {
    const std::uint32_t negative = 0u - (u32(v) >> 31);  // all ones when v < 0
    return s32(u32(v) + (((0u - e) ^ negative) - negative));
}

// Rounding onto multiples of q = 2^b (b >= 1, up to 32 for the top block sum of the
// largest images): the nearest multiple, halves away from zero.
struct Rounding {
    std::uint32_t half;  // q / 2
    std::uint32_t mask;  // -q as a 32-bit pattern (0 when q = 2^32)

    explicit Rounding(int bits)
        : half(static_cast<std::uint32_t>((std::uint64_t{1} << bits) >> 1)),
          mask(static_cast<std::uint32_t>(-(std::uint64_t{1} << bits))) {}

    [[nodiscard]] std::int32_t operator()(std::int32_t v) const {
        return s32((u32(v) + half - (u32(v) >> 31)) & mask);
    }
};

// The constants of level k: R and C on multiples of q1 = 2^(k+1), X on multiples of
// q0 = 2^k (level 0: X unrounded).
struct Level {
    Rounding round1;
    Rounding round0;
    std::uint32_t q1;
    std::uint32_t q0;

    explicit Level(int k)
        : round1(k + 1), round0(k > 0 ? k : 1), q1(std::uint32_t{1} << (k + 1)),
          q0(std::uint32_t{1} << k) {}
};

// The interleave of one contiguous row, in place, as the three steps of hinv_interleave:
// the second half to scratch (at least n / 2 values), the first half spread out from the
// back, the second half into the odd places.
inline void interleave_row(std::int32_t* v, std::int32_t n, std::int32_t* scratch) {
    if (n <= 2) return;
    const std::int32_t h = half_up(n);
    std::copy(v + h, v + n, scratch);
    for (std::int32_t t = h - 1; t > 0; --t) v[2 * t] = v[t];
    for (std::int32_t t = 1; t < n; t += 2) v[t] = scratch[(t - 1) / 2];
}

// The same result through a copy of the whole row (copy holds at least n values): the
// two halves are zipped into the row with no dependence between the steps.
inline void interleave_row_copied(std::int32_t* __restrict v, std::int32_t n,
                                  std::int32_t* __restrict copy) {
    if (n <= 2) return;
    const std::int32_t h = half_up(n);
    std::memcpy(copy, v, sizeof(std::int32_t) * static_cast<std::size_t>(n));
    const std::int32_t* upper = copy + h;
    for (std::int32_t t = 0; t < n / 2; ++t) {
        v[2 * t] = copy[t];
        v[2 * t + 1] = upper[t];
    }
    if (n & 1) v[n - 1] = copy[h - 1];
}

// The interleave of every column t < m of the n-row region at array, done on strips of
// up to `width` columns so that memory is walked row by row; columns from first_column on. The first h rows go to the
// even rows, the others to the odd rows, each group in its order. scratch holds at least
// (n / 2) * width values.
void interleave_columns(std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols,
                        std::int32_t* scratch, std::int32_t width, std::int32_t first_column = 0) {
    if (n <= 2) return;
    const std::ptrdiff_t h = half_up(n);
    const std::ptrdiff_t lower = n - h;
    for (std::int32_t c0 = first_column; c0 < m; c0 += width) {
        const std::ptrdiff_t w = std::min(width, m - c0);
        std::int32_t* base = array + c0;
        for (std::ptrdiff_t r = 0; r < lower; ++r) copy_segment(base + (h + r) * ncols, scratch + r * w, w);
        for (std::ptrdiff_t r = h - 1; r > 0; --r) copy_segment(base + r * ncols, base + 2 * r * ncols, w);
        for (std::ptrdiff_t r = 0; r < lower; ++r) copy_segment(scratch + r * w, base + (2 * r + 1) * ncols, w);
    }
}

// Reconstructs the blocks of one interleaved n x m level. Shift is 2 at level 0 and 1
// above; X is rounded only above level 0.
// Only the row pairs first_pair to end_pair - 1 (rows 2p and 2p + 1, or the last odd row
// alone) are done, so that bands of pairs can go to different threads.
template <int Shift, bool RoundCross>
void reconstruct_level(std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols,
                       const Level& lv, std::ptrdiff_t first_pair, std::ptrdiff_t end_pair) {
    const std::int32_t full_cols = m & ~1;
    const std::ptrdiff_t full_rows = std::min<std::ptrdiff_t>(n & ~1, 2 * end_pair);
    for (std::ptrdiff_t i = 2 * first_pair; i < full_rows; i += 2) {
        std::int32_t* row0 = array + i * ncols;
        std::int32_t* row1 = row0 + ncols;
        for (std::int32_t j = 0; j < full_cols; j += 2) {
            std::int32_t s = row0[j];
            std::int32_t c = lv.round1(row0[j + 1]);
            std::int32_t r = lv.round1(row1[j]);
            std::int32_t x = row1[j + 1];
            if constexpr (RoundCross) x = lv.round0(x);
            const std::uint32_t e0 = u32(x) & lv.q0;
            r = toward_zero(r, e0);
            c = toward_zero(c, e0);
            const std::uint32_t e1 = (u32(x) ^ u32(r) ^ u32(c)) & lv.q1;
            // S gains e0 - e1, except a negative S with e0 = 0, which gains e1.
            s = add_u32(s, (s < 0 && e0 == 0) ? e1 : e0 - e1);
            const std::uint32_t us = u32(s), ur = u32(r), uc = u32(c), ux = u32(x);
            row0[j] = s32(us - ur - uc + ux) >> Shift;
            row0[j + 1] = s32(us - ur + uc - ux) >> Shift;
            row1[j] = s32(us + ur - uc - ux) >> Shift;
            row1[j + 1] = s32(us + ur + uc + ux) >> Shift;
        }
        if (full_cols < m) {
            std::int32_t s = row0[full_cols];
            const std::int32_t r = lv.round1(row1[full_cols]);
            const std::uint32_t e1 = u32(r) & lv.q1;
            s = toward_zero(s, e1);
            row1[full_cols] = add_u32(s, u32(r)) >> Shift;
            row0[full_cols] = sub_u32(s, u32(r)) >> Shift;
        }
    }
    if ((n & 1) != 0 && 2 * end_pair >= n) {
        std::int32_t* row0 = array + static_cast<std::ptrdiff_t>(n - 1) * ncols;
        for (std::int32_t j = 0; j < full_cols; j += 2) {
            std::int32_t s = row0[j];
            const std::int32_t c = lv.round1(row0[j + 1]);
            const std::uint32_t e1 = u32(c) & lv.q1;
            s = toward_zero(s, e1);
            row0[j + 1] = add_u32(s, u32(c)) >> Shift;
            row0[j] = sub_u32(s, u32(c)) >> Shift;
        }
        if (full_cols < m) row0[full_cols] >>= Shift;
    }
}

// Columns per strip of the column interleave when `threads` threads each hold a strip's
// scratch: all of them together hold about nrows * ncols / 64 values (1/16 of a byte per
// pixel), each strip 8, 16 or strip_columns columns wide.
std::int32_t parallel_strip_width(std::int32_t nrows, std::int32_t ncols, int threads) {
    const auto per_column = static_cast<std::size_t>(std::max(1, nrows / 2)) * static_cast<std::size_t>(threads);
    const std::size_t budget = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols) / 64;
    const auto width = static_cast<std::int32_t>(std::min<std::size_t>(strips::strip_columns, budget / per_column));
    return width >= strips::strip_columns ? strips::strip_columns : width >= 16 ? 16 : 8;
}

}  // namespace

void rescale_coefficients(std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                          std::int32_t scale) {
    if (scale <= 1) return;
    const std::size_t count = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    const std::uint32_t factor = u32(scale);
    for (std::size_t i = 0; i < count; ++i) array[i] = s32(u32(array[i]) * factor);
}

void rescale_coefficients(std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                          std::int32_t scale, ThreadPool& pool) {
    if (scale <= 1) return;
    const std::size_t count = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    const std::uint32_t factor = u32(scale);
    pool.parallel_bands(count, 16, std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) array[i] = s32(u32(array[i]) * factor);
    });
}

void hinv_interleave(std::int32_t* first, std::int32_t n, std::ptrdiff_t stride,
                     std::int32_t* scratch) {
    if (stride == 1) {
        interleave_row(first, n, scratch);
        return;
    }
    if (n <= 2) return;
    const std::int32_t h = half_up(n);
    for (std::int32_t t = h; t < n; ++t) scratch[t - h] = first[t * stride];
    for (std::int32_t t = h - 1; t > 0; --t) first[2 * t * stride] = first[t * stride];
    for (std::int32_t t = 1; t < n; t += 2) first[t * stride] = scratch[(t - 1) / 2];
}

void hinv(std::int32_t* array, std::int32_t nrows, std::int32_t ncols, bool smooth,
          std::int32_t scale) {
    ThreadPool pool(1);
    hinv(array, nrows, ncols, smooth, scale, pool);
}

void hinv(std::int32_t* array, std::int32_t nrows, std::int32_t ncols, bool smooth,
          std::int32_t scale, ThreadPool& pool) {
    const std::int32_t nmax = std::max(nrows, ncols);
    const int levels = level_count(nmax);

    // One scratch per thread; when that much cannot be had, one thread does it all in the
    // scratch a single-threaded run has.
    const int threads = pool.threads();
    strips::Scratch scratch_buffer;
    std::size_t per_thread = 0;
    std::int32_t width = strips::strip_columns;
    if (threads > 1) {
        width = parallel_strip_width(nrows, ncols, threads);
        per_thread = std::max({strips::scratch_sizes(nrows, ncols).minimal, static_cast<std::size_t>(ncols),
                               static_cast<std::size_t>(nrows / 2) * static_cast<std::size_t>(width)});
        scratch_buffer.values.reset(new (std::nothrow) std::int32_t[per_thread * static_cast<std::size_t>(threads)]);
        scratch_buffer.rows_copied = true;
    }
    ThreadPool single(1);
    ThreadPool& workers = scratch_buffer.values ? pool : single;
    if (!scratch_buffer.values) {
        scratch_buffer = strips::allocate_scratch(nrows, ncols, "hinv: insufficient memory\n");
        width = scratch_buffer.width;
    }
    std::int32_t* const scratch = scratch_buffer.values.get();
    const bool rows_copied = scratch_buffer.rows_copied;
    const auto scratch_of = [&](std::size_t part) { return scratch + part * per_thread; };

    if (levels == 0) return;
    array[0] = Rounding(levels + 1)(array[0]);

    const std::ptrdiff_t stride = ncols;
    // A band gets at least this many values of work, so that small levels stay on one thread.
    constexpr std::size_t band_work = 1 << 15;
    for (int k = levels - 1; k >= 0; --k) {
        const std::int32_t n = level_size(nrows, k);
        const std::int32_t m = level_size(ncols, k);
        const auto rows = static_cast<std::size_t>(n), cols = static_cast<std::size_t>(m);
        const std::size_t pairs = static_cast<std::size_t>(half_up(n));
        workers.parallel_bands(rows, 1, band_work / cols + 1, [&](std::size_t begin, std::size_t end, std::size_t part) {
            std::int32_t* own = scratch_of(part);
            for (auto r = static_cast<std::ptrdiff_t>(begin); r < static_cast<std::ptrdiff_t>(end); ++r) {
                if (rows_copied) {
                    interleave_row_copied(array + r * stride, m, own);
                } else {
                    interleave_row(array + r * stride, m, own);
                }
            }
        });
        workers.parallel_bands(cols, static_cast<std::size_t>(width), band_work / rows + 1,
                               [&](std::size_t begin, std::size_t end, std::size_t part) {
            interleave_columns(array, n, static_cast<std::int32_t>(end), stride, scratch_of(part), width,
                               static_cast<std::int32_t>(begin));
        });
        if (smooth && (scale >> 1) > 0) {
            workers.parallel_bands(pairs, 1, band_work / cols + 1, [&](std::size_t begin, std::size_t end) {
                hinv_smooth_pairs(array, n, m, stride, scale, static_cast<std::ptrdiff_t>(begin),
                                  static_cast<std::ptrdiff_t>(end));
            });
        }
        const Level lv(k);
        workers.parallel_bands(pairs, 1, band_work / cols + 1, [&](std::size_t begin, std::size_t end) {
            const auto first = static_cast<std::ptrdiff_t>(begin), last = static_cast<std::ptrdiff_t>(end);
            if (k == 0) {
                reconstruct_level<2, false>(array, n, m, stride, lv, first, last);
            } else {
                reconstruct_level<1, true>(array, n, m, stride, lv, first, last);
            }
        });
    }
}

}  // namespace kovrant
