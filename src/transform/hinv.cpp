// Inverse H-transform: rescaling of the decoded coefficients and the level-by-level
// reconstruction of pixel values from the coefficient pyramid, in place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/error.hpp"
#include "base/level_count.hpp"
#include "transform/strips.hpp"
#include "transform/transform.hpp"

namespace kovrant {

namespace {

using strips::copy_segment;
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
// up to `width` columns so that memory is walked row by row. The first h rows go to the
// even rows, the others to the odd rows, each group in its order. scratch holds at least
// (n / 2) * width values.
void interleave_columns(std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols,
                        std::int32_t* scratch, std::int32_t width) {
    if (n <= 2) return;
    const std::ptrdiff_t h = half_up(n);
    const std::ptrdiff_t lower = n - h;
    for (std::int32_t c0 = 0; c0 < m; c0 += width) {
        const std::ptrdiff_t w = std::min(width, m - c0);
        std::int32_t* base = array + c0;
        for (std::ptrdiff_t r = 0; r < lower; ++r) copy_segment(base + (h + r) * ncols, scratch + r * w, w);
        for (std::ptrdiff_t r = h - 1; r > 0; --r) copy_segment(base + r * ncols, base + 2 * r * ncols, w);
        for (std::ptrdiff_t r = 0; r < lower; ++r) copy_segment(scratch + r * w, base + (2 * r + 1) * ncols, w);
    }
}

// Reconstructs the blocks of one interleaved n x m level. Shift is 2 at level 0 and 1
// above; X is rounded only above level 0.
template <int Shift, bool RoundCross>
void reconstruct_level(std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols,
                       const Level& lv) {
    const std::int32_t full_cols = m & ~1;
    const std::int32_t full_rows = n & ~1;
    for (std::int32_t i = 0; i < full_rows; i += 2) {
        std::int32_t* row0 = array + static_cast<std::ptrdiff_t>(i) * ncols;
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
    if (full_rows < n) {
        std::int32_t* row0 = array + static_cast<std::ptrdiff_t>(full_rows) * ncols;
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

}  // namespace

void rescale_coefficients(std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                          std::int32_t scale) {
    if (scale <= 1) return;
    const std::size_t count = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    const std::uint32_t factor = u32(scale);
    for (std::size_t i = 0; i < count; ++i) array[i] = s32(u32(array[i]) * factor);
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
    const std::int32_t nmax = std::max(nrows, ncols);
    const int levels = level_count(nmax);

    strips::Scratch scratch_buffer = strips::allocate_scratch(nrows, ncols, "hinv: insufficient memory\n");
    std::int32_t* const scratch = scratch_buffer.values.get();
    const bool rows_copied = scratch_buffer.rows_copied;
    const std::int32_t width = scratch_buffer.width;

    if (levels == 0) return;
    array[0] = Rounding(levels + 1)(array[0]);

    const std::ptrdiff_t stride = ncols;
    for (int k = levels - 1; k >= 0; --k) {
        const std::int32_t n = level_size(nrows, k);
        const std::int32_t m = level_size(ncols, k);
        for (std::int32_t r = 0; r < n; ++r) {
            if (rows_copied) {
                interleave_row_copied(array + r * stride, m, scratch);
            } else {
                interleave_row(array + r * stride, m, scratch);
            }
        }
        interleave_columns(array, n, m, stride, scratch, width);
        if (smooth) hinv_smooth(array, n, m, stride, scale);
        const Level lv(k);
        if (k == 0) {
            reconstruct_level<2, false>(array, n, m, stride, lv);
        } else {
            reconstruct_level<1, true>(array, n, m, stride, lv);
        }
    }
}

}  // namespace kovrant
