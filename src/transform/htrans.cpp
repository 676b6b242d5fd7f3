// Forward H-transform: pixel values to the coefficient pyramid, level by level from the
// finest, and the quantization of the coefficients by the scale factor, in place.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "base/error.hpp"
#include "base/thread_pool.hpp"
#include "base/level_count.hpp"
#include "transform/strips.hpp"
#include "transform/transform.hpp"

namespace kovrant {

namespace {

using strips::copy_segment;
using strips::s32;
using strips::strip_columns;
using strips::u32;

// The rounding constants of level k.
struct Level {
    std::uint32_t bit_k;   // 2^k
    std::uint32_t bit_k1;  // 2^(k+1)
    std::uint32_t mask1;   // -2^(k+1): R and C end as multiples of 2^(k+1)
    std::uint32_t mask2;   // -2^(k+2): S ends as a multiple of 2^(k+2)

    explicit Level(int k)
        : bit_k(std::uint32_t{1} << k), bit_k1(std::uint32_t{1} << (k + 1)),
          mask1(static_cast<std::uint32_t>(-(std::uint64_t{1} << (k + 1)))),
          mask2(static_cast<std::uint32_t>(-(std::uint64_t{1} << (k + 2)))) {}

    // R and C: a value with bit k set moves away from zero by 2^k.
    [[nodiscard]] std::int32_t difference(std::uint32_t v) const {
        return s32((static_cast<std::int32_t>(v) >= 0 ? v + bit_k : v) & mask1);
    }
    // S: the nearest multiple of 2^(k+2), halves away from zero.
    [[nodiscard]] std::int32_t sum(std::uint32_t v) const {
        return s32((v + bit_k1 - (static_cast<std::int32_t>(v) < 0 ? 1u : 0u)) & mask2);
    }
};

// The deinterleave of one contiguous row, in place, as the three steps of
// htrans_deinterleave; scratch holds at least n / 2 values.
inline void deinterleave_row(std::int32_t* v, std::int32_t n, std::int32_t* scratch) {
    if (n <= 2) return;
    const std::int32_t h = half_up(n);
    for (std::int32_t t = 1; t < n; t += 2) scratch[t / 2] = v[t];
    for (std::ptrdiff_t t = 2; t < n; t += 2) v[t / 2] = v[t];
    std::copy(scratch, scratch + (n - h), v + h);
}

// The same result through a copy of the whole row (copy holds at least n values), with no
// dependence between the steps.
inline void deinterleave_row_copied(std::int32_t* __restrict v, std::int32_t n,
                                    std::int32_t* __restrict copy) {
    if (n <= 2) return;
    const std::int32_t h = half_up(n);
    std::memcpy(copy, v, sizeof(std::int32_t) * static_cast<std::size_t>(n));
    std::int32_t* upper = v + h;
    for (std::int32_t t = 0; t < n / 2; ++t) {
        v[t] = copy[2 * t];
        upper[t] = copy[2 * t + 1];
    }
    if (n & 1) v[h - 1] = copy[n - 1];
}

// The deinterleave of every column t < m of the n-row region at array, done on strips of
// up to `width` columns so that memory is walked row by row: the even rows move to the
// front, the odd rows behind them. scratch holds at least (n / 2) * width values.
void deinterleave_columns(std::int32_t* array, std::int32_t n, std::int32_t m,
                          std::ptrdiff_t ncols, std::int32_t* scratch, std::int32_t width) {
    if (n <= 2) return;
    const std::ptrdiff_t h = half_up(n);
    const std::ptrdiff_t lower = n - h;
    for (std::int32_t c0 = 0; c0 < m; c0 += width) {
        const std::ptrdiff_t w = std::min(width, m - c0);
        std::int32_t* base = array + c0;
        for (std::ptrdiff_t r = 0; r < lower; ++r) copy_segment(base + (2 * r + 1) * ncols, scratch + r * w, w);
        for (std::ptrdiff_t r = 1; r < h; ++r) copy_segment(base + 2 * r * ncols, base + r * ncols, w);
        for (std::ptrdiff_t r = 0; r < lower; ++r) copy_segment(scratch + r * w, base + (h + r) * ncols, w);
    }
}

// Forms the block coefficients of one n x m level in place, still interleaved: S at
// (2i, 2j), R at (2i+1, 2j), C at (2i, 2j+1), X at (2i+1, 2j+1). Shift is 0 at level 0
// (sums taken whole) and 1 above (sums halved, exact there). Only rows first to last - 1
// are formed: first is even, last is even or n.
template <int Shift>
void transform_level(std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols,
                     const Level& lv, std::int32_t first, std::int32_t last) {
    const std::int32_t full_cols = m & ~1;
    const std::int32_t full_rows = n & ~1;
    for (std::int32_t i = first; i < std::min(full_rows, last); i += 2) {
        std::int32_t* row0 = array + static_cast<std::ptrdiff_t>(i) * ncols;
        std::int32_t* row1 = row0 + ncols;
        for (std::int32_t j = 0; j < full_cols; j += 2) {
            const std::uint32_t p00 = u32(row0[j]), p01 = u32(row0[j + 1]);
            const std::uint32_t p10 = u32(row1[j]), p11 = u32(row1[j + 1]);
            const std::uint32_t s = s32(p00 + p01 + p10 + p11) >> Shift;
            const std::uint32_t r = s32(p10 + p11 - p00 - p01) >> Shift;
            const std::uint32_t c = s32(p01 + p11 - p00 - p10) >> Shift;
            const std::int32_t x = s32(p00 + p11 - p01 - p10) >> Shift;
            row1[j + 1] = x;
            row1[j] = lv.difference(r);
            row0[j + 1] = lv.difference(c);
            row0[j] = lv.sum(s);
        }
        if (full_cols < m) {
            const std::uint32_t p00 = u32(row0[full_cols]), p10 = u32(row1[full_cols]);
            row1[full_cols] = lv.difference((p10 - p00) << (1 - Shift));
            row0[full_cols] = lv.sum((p00 + p10) << (1 - Shift));
        }
    }
    if (full_rows < last) {
        std::int32_t* row0 = array + static_cast<std::ptrdiff_t>(full_rows) * ncols;
        for (std::int32_t j = 0; j < full_cols; j += 2) {
            const std::uint32_t p00 = u32(row0[j]), p01 = u32(row0[j + 1]);
            row0[j + 1] = lv.difference((p01 - p00) << (1 - Shift));
            row0[j] = lv.sum((p00 + p01) << (1 - Shift));
        }
        if (full_cols < m) row0[full_cols] = lv.sum(u32(row0[full_cols]) << (2 - Shift));
    }
}

}  // namespace

void htrans_deinterleave(std::int32_t* first, std::int32_t n, std::ptrdiff_t stride,
                         std::int32_t* scratch) {
    if (stride == 1) {
        deinterleave_row(first, n, scratch);
        return;
    }
    if (n <= 2) return;
    const std::int32_t h = half_up(n);
    for (std::int32_t t = 1; t < n; t += 2) scratch[t / 2] = first[t * stride];
    for (std::ptrdiff_t t = 2; t < n; t += 2) first[t / 2 * stride] = first[t * stride];
    for (std::int32_t t = h; t < n; ++t) first[t * stride] = scratch[t - h];
}

void htrans(std::int32_t* array, std::int32_t nrows, std::int32_t ncols) {
    ThreadPool pool(1);
    htrans(array, nrows, ncols, pool);
}

void htrans(std::int32_t* array, std::int32_t nrows, std::int32_t ncols, ThreadPool& pool) {
    const std::int32_t nmax = std::max(nrows, ncols);
    const int levels = level_count(nmax);

    // One scratch per thread; threads beyond those whose full-size scratch can be had
    // stay idle.
    std::vector<strips::Scratch> scratch;
    scratch.push_back(strips::allocate_scratch(nrows, ncols, "htrans: insufficient memory\n"));
    const bool rows_copied = scratch[0].rows_copied;
    const std::int32_t width = scratch[0].width;
    const std::size_t preferred = strips::scratch_sizes(nrows, ncols).preferred;
    if (rows_copied && width == strips::strip_width(nrows, preferred)) {
        while (scratch.size() < static_cast<std::size_t>(pool.threads())) {
            strips::Scratch more;
            more.values.reset(new (std::nothrow) std::int32_t[preferred]);
            if (!more.values) break;
            scratch.push_back(std::move(more));
        }
    }
    // Small levels are not worth splitting. Larger ones go out in a few chunks per thread,
    // taken in turn, so that a thread held up elsewhere delays little.
    constexpr std::size_t split_values = std::size_t{1} << 16;
    constexpr std::size_t chunks_per_thread = 4;
    auto share = [&pool](int workers, std::size_t chunks, auto&& body) {
        std::atomic<std::size_t> next{0};
        pool.run_together(workers, [&](int t) {
            for (std::size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) body(t, c);
        });
    };

    const std::ptrdiff_t stride = ncols;
    std::int32_t n = nrows;
    std::int32_t m = ncols;
    for (int k = 0; k < levels; ++k) {
        const Level lv(k);
        const bool split = static_cast<std::size_t>(n) * static_cast<std::size_t>(m) >= split_values;
        const int workers = split ? static_cast<int>(scratch.size()) : 1;
        const std::size_t parts = split ? scratch.size() * chunks_per_thread : 1;
        // Rows in chunks of whole row pairs: the block coefficients, then each row's deinterleave.
        const std::size_t pairs = static_cast<std::size_t>(half_up(n));
        const std::size_t chunk_rows = 2 * ((pairs - 1) / parts + 1);
        const std::size_t row_chunks = (static_cast<std::size_t>(n) - 1) / chunk_rows + 1;
        share(workers, row_chunks, [&](int t, std::size_t c) {
            const auto first = static_cast<std::int32_t>(c * chunk_rows);
            const auto last = static_cast<std::int32_t>(std::min(static_cast<std::size_t>(n), (c + 1) * chunk_rows));
            if (k == 0) {
                transform_level<0>(array, n, m, stride, lv, first, last);
            } else {
                transform_level<1>(array, n, m, stride, lv, first, last);
            }
            std::int32_t* const row_scratch = scratch[static_cast<std::size_t>(t)].values.get();
            for (std::int32_t r = first; r < last; ++r) {
                if (rows_copied) {
                    deinterleave_row_copied(array + r * stride, m, row_scratch);
                } else {
                    deinterleave_row(array + r * stride, m, row_scratch);
                }
            }
        });
        // Columns in chunks of whole strips.
        const std::size_t strips_count = static_cast<std::size_t>((m - 1) / width + 1);
        const std::size_t chunk_strips = (strips_count - 1) / parts + 1;
        const std::size_t column_chunks = (strips_count - 1) / chunk_strips + 1;
        share(workers, column_chunks, [&](int t, std::size_t c) {
            const auto c0 = static_cast<std::int32_t>(c * chunk_strips) * width;
            const std::int32_t c1 = std::min(m, static_cast<std::int32_t>((c + 1) * chunk_strips) * width);
            deinterleave_columns(array + c0, n, c1 - c0, stride, scratch[static_cast<std::size_t>(t)].values.get(),
                                 width);
        });
        n = half_up(n);
        m = half_up(m);
    }
}

void quantize_coefficients(std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                           std::int32_t scale) {
    ThreadPool pool(1);
    quantize_coefficients(array, nrows, ncols, scale, pool);
}

void quantize_coefficients(std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                           std::int32_t scale, ThreadPool& pool) {
    if (scale <= 1) return;
    // In 64 bits, so that values within d of the 32-bit limits round like all others.
    const std::int64_t d = (std::int64_t{scale} + 1) / 2 - 1;
    const std::size_t count = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    const std::size_t band = (count - 1) / static_cast<std::size_t>(pool.threads()) + 1;
    pool.parallel_for(count, band, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t v = array[i];
            array[i] = static_cast<std::int32_t>((v > 0 ? v + d : v - d) / scale);
        }
    });
}

}  // namespace kovrant
