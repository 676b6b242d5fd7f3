// Inverse H-transform: rescaling of the decoded coefficients and the level-by-level
// reconstruction of pixel values from the coefficient pyramid, in place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "base/cpu_features.hpp"
#include "base/error.hpp"
#include "base/int16_pack.hpp"
#include "base/packed_pixels.hpp"
#include "base/thread_pool.hpp"
#include "base/level_count.hpp"
#include "base/pending_signs.hpp"
#include "base/value_range.hpp"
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

// The column interleave as a permutation of whole rows: row i takes row i / 2 (i even) or
// h + i / 2 (i odd), h = ceil(n / 2). Each cycle of it is followed once, a row at a time,
// through a copy of its first row, so that every row is read and written once, front to
// back. The starts of the cycles longer than one row are found once for a level.
struct RowCycles {
    std::unique_ptr<std::uint8_t[]> seen;    // nrows flags
    std::unique_ptr<std::int32_t[]> starts;  // up to nrows cycle starts
    std::int32_t count = 0;

    // False when the memory cannot be had.
    bool reserve(std::int32_t nrows) {
        seen.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(nrows)]);
        starts.reset(new (std::nothrow) std::int32_t[static_cast<std::size_t>(nrows)]);
        return seen && starts;
    }

    static std::int32_t source(std::int32_t i, std::int32_t h) { return (i & 1) != 0 ? h + (i >> 1) : i >> 1; }

    void find(std::int32_t n) {
        const std::int32_t h = half_up(n);
        std::fill(seen.get(), seen.get() + n, std::uint8_t{0});
        count = 0;
        for (std::int32_t first = 0; first < n; ++first) {
            if (seen[static_cast<std::size_t>(first)] != 0) continue;
            seen[static_cast<std::size_t>(first)] = 1;
            std::int32_t i = source(first, h);
            if (i == first) continue;
            starts[static_cast<std::size_t>(count++)] = first;
            for (; i != first; i = source(i, h)) seen[static_cast<std::size_t>(i)] = 1;
        }
    }

    // Moves the columns [c0, c0 + w) of the n rows; copy holds w values.
    void apply(std::int32_t* array, std::int32_t n, std::ptrdiff_t ncols, std::int32_t* copy, std::ptrdiff_t c0,
               std::ptrdiff_t w) const {
        const std::int32_t h = half_up(n);
        const auto bytes = sizeof(std::int32_t) * static_cast<std::size_t>(w);
        for (std::int32_t k = 0; k < count; ++k) {
            const std::int32_t first = starts[static_cast<std::size_t>(k)];
            std::memcpy(copy, array + first * ncols + c0, bytes);
            std::int32_t i = first;
            for (std::int32_t j = source(i, h); j != first; i = j, j = source(j, h))
                std::memcpy(array + i * ncols + c0, array + j * ncols + c0, bytes);
            std::memcpy(array + i * ncols + c0, copy, bytes);
        }
    }
};

#define KOVRANT_ALWAYS_INLINE inline __attribute__((always_inline))

// The four values of one block, row by row, from its sum s and its differences c, r and x
// as stored (rounded here; x only when RoundCross, above level 0).
struct Block {
    std::int32_t v00, v01, v10, v11;
};
template <int Shift, bool RoundCross>
KOVRANT_ALWAYS_INLINE Block make_block(std::int32_t s, std::int32_t c, std::int32_t r, std::int32_t x, const Level& lv) {
    c = lv.round1(c);
    r = lv.round1(r);
    if constexpr (RoundCross) x = lv.round0(x);
    const std::uint32_t e0 = u32(x) & lv.q0;
    r = toward_zero(r, e0);
    c = toward_zero(c, e0);
    const std::uint32_t e1 = (u32(x) ^ u32(r) ^ u32(c)) & lv.q1;
    // S gains e0 - e1, except a negative S with e0 = 0, which gains e1.
    s = add_u32(s, (s < 0 && e0 == 0) ? e1 : e0 - e1);
    const std::uint32_t us = u32(s), ur = u32(r), uc = u32(c), ux = u32(x);
    return {s32(us - ur - uc + ux) >> Shift, s32(us - ur + uc - ux) >> Shift, s32(us + ur - uc - ux) >> Shift,
            s32(us + ur + uc + ux) >> Shift};
}

// The two values of a block of the lone last row or column, from its sum s and its one
// difference d as stored: first the one at the lower index.
struct Pair {
    std::int32_t low, high;
};
template <int Shift>
KOVRANT_ALWAYS_INLINE Pair make_pair_block(std::int32_t s, std::int32_t d, const Level& lv) {
    d = lv.round1(d);
    s = toward_zero(s, u32(d) & lv.q1);
    return {sub_u32(s, u32(d)) >> Shift, add_u32(s, u32(d)) >> Shift};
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
            const Block b = make_block<Shift, RoundCross>(row0[j], row0[j + 1], row1[j], row1[j + 1], lv);
            row0[j] = b.v00;
            row0[j + 1] = b.v01;
            row1[j] = b.v10;
            row1[j + 1] = b.v11;
        }
        if (full_cols < m) {
            const Pair v = make_pair_block<Shift>(row0[full_cols], row1[full_cols], lv);
            row0[full_cols] = v.low;
            row1[full_cols] = v.high;
        }
    }
    if ((n & 1) != 0 && 2 * end_pair >= n) {
        std::int32_t* row0 = array + static_cast<std::ptrdiff_t>(n - 1) * ncols;
        for (std::int32_t j = 0; j < full_cols; j += 2) {
            const Pair v = make_pair_block<Shift>(row0[j], row0[j + 1], lv);
            row0[j] = v.low;
            row0[j + 1] = v.high;
        }
        if (full_cols < m) row0[full_cols] >>= Shift;
    }
}

// ---- The row interleave and the blocks of a level in one pass --------------------------
//
// Without smoothing, a level's row interleave and the reconstruction of its blocks go
// together, one row pair at a time once the columns are interleaved (the two interleaves
// commute): both rows are copied, and each block is made from the copies' halves (its s
// and c from the even row's first and second half, r and x from the odd row's) straight
// into its place. The coefficients may be multiplied by the stream's scale as they are
// read (the rescaling), and level 0 may note its extremes.

// The blocks of one row pair: s, c, r and x from s_of[t], c_of[t], r_of[t] and x_of[t],
// into row0 and row1; `pairs` full blocks, then the lone last column when `lone_col`
// (s and r only). c, r and x are multiplied by factor when Scaled (s is a value of the
// level above, multiplied already).
template <int Shift, bool RoundCross, bool Scaled, bool Track>
KOVRANT_ALWAYS_INLINE void pair_blocks(const std::int32_t* __restrict s_of, const std::int32_t* __restrict c_of,
                                       const std::int32_t* __restrict r_of, const std::int32_t* __restrict x_of,
                                       std::int32_t* __restrict row0, std::int32_t* __restrict row1, std::int32_t pairs,
                                       bool lone_col, const Level& level, std::uint32_t factor, ValueRange& range) {
    const Level lv = level;
    std::int32_t lo = range.min, hi = range.max;
    for (std::int32_t t = 0; t < pairs; ++t) {
        const std::int32_t s = s_of[t];
        std::int32_t c = c_of[t];
        std::int32_t r = r_of[t];
        std::int32_t x = x_of[t];
        if constexpr (Scaled) {
            c = s32(u32(c) * factor);
            r = s32(u32(r) * factor);
            x = s32(u32(x) * factor);
        }
        const auto [v00, v01, v10, v11] = make_block<Shift, RoundCross>(s, c, r, x, lv);
        row0[2 * t] = v00;
        row0[2 * t + 1] = v01;
        row1[2 * t] = v10;
        row1[2 * t + 1] = v11;
        if constexpr (Track) {
            lo = std::min(lo, std::min(std::min(v00, v01), std::min(v10, v11)));
            hi = std::max(hi, std::max(std::max(v00, v01), std::max(v10, v11)));
        }
    }
    if (lone_col) {
        std::int32_t r = r_of[pairs];
        if constexpr (Scaled) r = s32(u32(r) * factor);
        const auto [v0, v1] = make_pair_block<Shift>(s_of[pairs], r, lv);
        row0[2 * pairs] = v0;
        row1[2 * pairs] = v1;
        if constexpr (Track) {
            lo = std::min(lo, std::min(v0, v1));
            hi = std::max(hi, std::max(v0, v1));
        }
    }
    range = {lo, hi};
}

// The lone last row of a level of odd height: s and c from s_of[t] and c_of[t] into row0.
template <int Shift, bool Scaled, bool Track>
KOVRANT_ALWAYS_INLINE void lone_row_blocks(const std::int32_t* __restrict s_of, const std::int32_t* __restrict c_of,
                                           std::int32_t* __restrict row0, std::int32_t pairs, bool lone_col,
                                           const Level& lv, std::uint32_t factor, ValueRange& range) {
    std::int32_t lo = range.min, hi = range.max;
    for (std::int32_t t = 0; t < pairs; ++t) {
        std::int32_t c = c_of[t];
        if constexpr (Scaled) c = s32(u32(c) * factor);
        const auto [v0, v1] = make_pair_block<Shift>(s_of[t], c, lv);
        row0[2 * t] = v0;
        row0[2 * t + 1] = v1;
        if constexpr (Track) {
            lo = std::min(lo, std::min(v0, v1));
            hi = std::max(hi, std::max(v0, v1));
        }
    }
    if (lone_col) {
        const std::int32_t v = s_of[pairs] >> Shift;
        row0[2 * pairs] = v;
        if constexpr (Track) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    range = {lo, hi};
}

// A band of the last level's row pairs packed to 16 bits as they are made (see
// level_rows_body).
struct PackBand {
    std::int32_t* pixels = nullptr;  // 2 * m values: a pair's pixels before they are packed
    bool high_first = false;
    std::ptrdiff_t first_pair = 0, end_pair = 0;
    bool packed = true;  // every pair of the band packed
    ValueRange range;    // of the band's pixels
};

// Whether the values of a range span less than 65536, so that their low 16 bits and the
// smallest of them tell each one.
bool fits_16_bits(const ValueRange& r) { return std::int64_t{r.max} - std::int64_t{r.min} < 65536; }

// Pairs first_pair to end_pair - 1 of the last level, packed, put back as 32-bit values in
// the split order: their values span less than 65536 from base. pixels holds 2 * m values.
void unpack_pairs(std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols, std::int32_t split_half,
                  std::ptrdiff_t first_pair, std::ptrdiff_t end_pair, std::int32_t base, bool high_first,
                  std::int32_t* pixels) {
    PackedPixels packed;
    packed.high_first = high_first;
    packed.base = base;
    const auto bytes = sizeof(std::int32_t) * static_cast<std::size_t>(m);
    for (std::ptrdiff_t p = first_pair; p < end_pair; ++p) {
        std::int32_t* const row0 = array + p * ncols;
        const bool two = 2 * p + 1 < n;
        const std::size_t count = (two ? 2 : 1) * static_cast<std::size_t>(m);
        for (std::size_t i = 0; i < count; ++i) pixels[i] = packed.value(packed.stored(row0, i));
        std::memcpy(row0, pixels, bytes);
        if (two) std::memcpy(row0 + split_half * ncols, pixels + m, bytes);
    }
}

// The row pairs first_pair to end_pair - 1 of the column-interleaved n x m level: their
// row interleave and their blocks. copy holds 2 * m values. With a nonzero split_half the
// columns are not interleaved: pair p is made from rows p and split_half + p, and its two
// rows are left there (the split order of RowOrder).
// With signs (only with a split_half), the signs the decoder left are applied to each
// row's copy before its blocks are made.
// With Pack (the last level, split, tracked), each pair's pixels are made in pack->pixels
// and packed to 16 bits into row p, image row 2p first, then 2p + 1: row p of the array is
// then rows 2p and 2p + 1 of the packed image. Once a pair would make the band's values
// span 65536 or more, the pairs packed before it are put back and the band goes on as
// without.
template <int Shift, bool RoundCross, bool Scaled, bool Track, bool Pack>
KOVRANT_ALWAYS_INLINE void level_rows_body(std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols,
                                           std::int32_t* copy, std::ptrdiff_t first_pair, std::ptrdiff_t end_pair,
                                           const Level& lv, std::uint32_t factor, ValueRange* range,
                                           std::int32_t split_half, const PendingSigns* signs, PackBand* pack) {
    static_assert(!Pack || Track);
    const std::int32_t h = half_up(m);
    const std::int32_t pairs = m / 2;
    const bool lone_col = (m & 1) != 0;
    const auto bytes = sizeof(std::int32_t) * static_cast<std::size_t>(m);
    std::int32_t* const even = copy;
    std::int32_t* const odd = copy + m;
    const std::ptrdiff_t step = split_half != 0 ? 1 : 2;
    const std::ptrdiff_t gap = (split_half != 0 ? split_half : 1) * ncols;
    ValueRange seen;
    bool packing = Pack;
    for (std::ptrdiff_t p = first_pair; p < end_pair; ++p) {
        std::int32_t* const row0 = array + step * p * ncols;
        std::int32_t* const row1 = row0 + gap;
        const bool two = 2 * p + 1 < n;
        // Packing, the pair's pixels go to scratch and its rows are read where they lie
        // (signed there): row p is written only once they are made, row split_half + p never.
        const bool in_place = Pack && packing;
        std::int32_t* const from0 = in_place ? row0 : even;
        std::int32_t* const from1 = in_place ? row1 : odd;
        if (!in_place) std::memcpy(even, row0, bytes);
        const auto sign = [&](std::int64_t row, std::int32_t* cells) {
            const std::int32_t from = signs->first_col(row);
            if (from < m) signs->sign_row(*signs, row, cells + from, static_cast<std::size_t>(m - from));
        };
        if (signs != nullptr) sign(p, from0);
        std::int32_t* const out0 = packing ? pack->pixels : row0;
        std::int32_t* const out1 = packing ? pack->pixels + m : row1;
        ValueRange after = seen;
        if (two) {
            if (!in_place) std::memcpy(odd, row1, bytes);
            if (signs != nullptr) sign(split_half + p, from1);
            pair_blocks<Shift, RoundCross, Scaled, Track>(from0, from0 + h, from1, from1 + h, out0, out1, pairs,
                                                          lone_col, lv, factor, after);
        } else {
            lone_row_blocks<Shift, Scaled, Track>(from0, from0 + h, out0, pairs, lone_col, lv, factor, after);
        }
        if constexpr (Pack) {
            if (packing && fits_16_bits(after)) {
                auto* const to = reinterpret_cast<std::uint8_t*>(row0);
                pack_int16(out0, static_cast<std::size_t>(m), to, pack->high_first);
                if (two) pack_int16(out1, static_cast<std::size_t>(m), to + 2 * static_cast<std::size_t>(m), pack->high_first);
            } else if (packing) {
                unpack_pairs(array, n, m, ncols, split_half, first_pair, p, seen.min, pack->high_first, out0);
                // unpack_pairs used the pixels' buffer: the pair is made again, from copies of
                // its rows (signed already), into them.
                std::memcpy(even, row0, bytes);
                if (two) {
                    std::memcpy(odd, row1, bytes);
                    pair_blocks<Shift, RoundCross, Scaled, Track>(even, even + h, odd, odd + h, row0, row1, pairs,
                                                                  lone_col, lv, factor, after);
                } else {
                    lone_row_blocks<Shift, Scaled, Track>(even, even + h, row0, pairs, lone_col, lv, factor, after);
                }
                packing = false;
            }
        }
        seen = after;
    }
    if constexpr (Pack) {
        pack->first_pair = first_pair;
        pack->end_pair = end_pair;
        pack->packed = packing;
        pack->range = seen;
    }
    if constexpr (Track) range->add(seen);
}

using LevelRows = void (*)(std::int32_t*, std::int32_t, std::int32_t, std::ptrdiff_t, std::int32_t*, std::ptrdiff_t,
                           std::ptrdiff_t, const Level&, std::uint32_t, ValueRange*, std::int32_t, const PendingSigns*,
                           PackBand*);

template <int Shift, bool RoundCross, bool Scaled, bool Track, bool Pack>
void level_rows(std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols, std::int32_t* copy,
                std::ptrdiff_t first_pair, std::ptrdiff_t end_pair, const Level& lv, std::uint32_t factor,
                ValueRange* range, std::int32_t split_half, const PendingSigns* signs, PackBand* pack) {
    level_rows_body<Shift, RoundCross, Scaled, Track, Pack>(array, n, m, ncols, copy, first_pair, end_pair, lv, factor,
                                                            range, split_half, signs, pack);
}

#if defined(__x86_64__) && !defined(KOVRANT_NO_SIMD)
// The same compiled for AVX2 (eight values a vector), chosen at run time.
template <int Shift, bool RoundCross, bool Scaled, bool Track, bool Pack>
__attribute__((target("avx2"))) void level_rows_avx2(std::int32_t* array, std::int32_t n, std::int32_t m,
                                                     std::ptrdiff_t ncols, std::int32_t* copy, std::ptrdiff_t first_pair,
                                                     std::ptrdiff_t end_pair, const Level& lv, std::uint32_t factor,
                                                     ValueRange* range, std::int32_t split_half,
                                                     const PendingSigns* signs, PackBand* pack) {
    level_rows_body<Shift, RoundCross, Scaled, Track, Pack>(array, n, m, ncols, copy, first_pair, end_pair, lv, factor,
                                                            range, split_half, signs, pack);
}

// And for AVX-512 (sixteen values a vector): about a tenth less time for the levels on one
// thread than with AVX2.
template <int Shift, bool RoundCross, bool Scaled, bool Track, bool Pack>
__attribute__((target("avx2,avx512f,avx512vl,avx512bw,avx512dq"))) void level_rows_avx512(
    std::int32_t* array, std::int32_t n, std::int32_t m, std::ptrdiff_t ncols, std::int32_t* copy,
    std::ptrdiff_t first_pair, std::ptrdiff_t end_pair, const Level& lv, std::uint32_t factor, ValueRange* range,
    std::int32_t split_half, const PendingSigns* signs, PackBand* pack) {
    level_rows_body<Shift, RoundCross, Scaled, Track, Pack>(array, n, m, ncols, copy, first_pair, end_pair, lv, factor,
                                                            range, split_half, signs, pack);
}

const bool has_avx2 = cpu_has_avx2();
const bool has_avx512 = has_avx2 && cpu_has_avx512();
#endif

template <int Shift, bool RoundCross, bool Scaled, bool Track, bool Pack = false>
LevelRows pick_level_rows(RowPath path) {
#if defined(__x86_64__) && !defined(KOVRANT_NO_SIMD)
    if (path >= RowPath::avx512 && has_avx512) return &level_rows_avx512<Shift, RoundCross, Scaled, Track, Pack>;
    if (path >= RowPath::avx2 && has_avx2) return &level_rows_avx2<Shift, RoundCross, Scaled, Track, Pack>;
#else
    (void)path;
#endif
    return &level_rows<Shift, RoundCross, Scaled, Track, Pack>;
}

// The row pass of level k (0: the last, whose extremes are noted when track is set, and
// whose pixels are packed when pack is set too).
LevelRows level_rows_function(int k, bool scaled, bool track, bool pack, RowPath path) {
    if (k > 0)
        return scaled ? pick_level_rows<1, true, true, false>(path) : pick_level_rows<1, true, false, false>(path);
    if (track && pack)
        return scaled ? pick_level_rows<2, false, true, true, true>(path)
                      : pick_level_rows<2, false, false, true, true>(path);
    if (track) return scaled ? pick_level_rows<2, false, true, true>(path) : pick_level_rows<2, false, false, true>(path);
    return scaled ? pick_level_rows<2, false, true, false>(path) : pick_level_rows<2, false, false, false>(path);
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

// The signs the decoder left, applied in a pass of their own, row by row.
void apply_pending_signs(std::int32_t* array, std::int32_t nrows, std::int32_t ncols, const PendingSigns& signs,
                         ThreadPool& pool) {
    pool.parallel_bands(static_cast<std::size_t>(nrows), 1, 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const auto row = static_cast<std::int64_t>(r);
            const std::int32_t from = signs.first_col(row);
            if (from < ncols)
                signs.sign_row(signs, row, array + r * static_cast<std::size_t>(ncols) + static_cast<std::size_t>(from),
                               static_cast<std::size_t>(ncols - from));
        }
    });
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

namespace {

// hinv on coefficients not yet multiplied by factor (1: multiplied already; smoothing needs
// them multiplied); with track, the extremes of the pixels when they were found on the way.
// With rows, the last level may leave its rows split (rows tells); else they are in order.
// With signs (not empty), the signs the decoder left: applied by the last level as it
// reads each row when it leaves its rows split, else first, in a pass of their own.
// With packed (wanted), the last level may pack the pixels when it leaves its rows split
// and tracks their extremes (packed tells).
std::optional<ValueRange> inverse_transform(std::int32_t* array, std::int32_t nrows, std::int32_t ncols, bool smooth,
                                            std::int32_t scale, std::uint32_t factor, bool track, ThreadPool& pool,
                                            RowOrder* rows = nullptr, const PendingSigns* signs = nullptr,
                                            PackedPixels* packed = nullptr, RowPath path = RowPath::widest) {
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
        scratch_buffer.size = per_thread;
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

    const bool smoothing = smooth && (scale >> 1) > 0;
    // The one-pass rows copy a row pair: two rows of scratch a thread.
    const auto two_rows = 2 * static_cast<std::size_t>(ncols);
    std::unique_ptr<std::int32_t[]> pair_copy;
    if (!smoothing && scratch_buffer.size < two_rows && workers.threads() == 1)
        pair_copy.reset(new (std::nothrow) std::int32_t[two_rows]);
    RowCycles cycles;
    const bool have_cycles = cycles.reserve(nrows);
    const bool one_pass = !smoothing && (scratch_buffer.size >= two_rows || pair_copy) && have_cycles;
    const bool signs_in_last_level = signs != nullptr && one_pass && rows != nullptr && nrows > 2 && levels > 0;
    if (signs != nullptr && !signs_in_last_level) apply_pending_signs(array, nrows, ncols, *signs, workers);
    const auto copy_of = [&](std::size_t part) { return pair_copy ? pair_copy.get() : scratch_of(part); };
    if (!one_pass && factor != 1) {
        rescale_coefficients(array, nrows, ncols, s32(factor), workers);
        factor = 1;
    }
    array[0] = s32(u32(array[0]) * factor);
    if (levels == 0) return track ? std::optional<ValueRange>(ValueRange{array[0], array[0]}) : std::nullopt;
    array[0] = Rounding(levels + 1)(array[0]);
    std::vector<ValueRange> ranges(one_pass && track ? static_cast<std::size_t>(threads) : 0);

    const std::ptrdiff_t stride = ncols;
    // A band gets at least this many values of work, so that small levels stay on one thread.
    constexpr std::size_t band_work = 1 << 15;
    for (int k = levels - 1; k >= 0; --k) {
        const std::int32_t n = level_size(nrows, k);
        const std::int32_t m = level_size(ncols, k);
        const auto rows_count = static_cast<std::size_t>(n), cols = static_cast<std::size_t>(m);
        const std::size_t pairs = static_cast<std::size_t>(half_up(n));
        const Level lv(k);
        if (one_pass) {
            // The last level's rows may stay where its pairs are made, for the readers of
            // the pixels to take from there (one pass over the array fewer).
            const std::int32_t split_half = k == 0 && rows != nullptr && n > 2 ? half_up(n) : 0;
            if (split_half == 0) {
                cycles.find(n);
                workers.parallel_bands(cols, 16, band_work / rows_count + 1, [&](std::size_t begin, std::size_t end, std::size_t part) {
                    cycles.apply(array, n, stride, copy_of(part), static_cast<std::ptrdiff_t>(begin),
                                 static_cast<std::ptrdiff_t>(end - begin));
                });
            }
            // Packing needs a pair's pixels in scratch of their own, 2 * m values a thread.
            std::vector<PackBand> bands;
            std::unique_ptr<std::int32_t[]> pair_pixels;
            if (split_half != 0 && !ranges.empty() && packed != nullptr && packed->wanted) {
                const auto per_band = 2 * cols;
                pair_pixels.reset(new (std::nothrow) std::int32_t[per_band * static_cast<std::size_t>(workers.threads())]);
                if (pair_pixels) {
                    bands.resize(static_cast<std::size_t>(workers.threads()));
                    for (std::size_t b = 0; b < bands.size(); ++b) {
                        bands[b].pixels = pair_pixels.get() + b * per_band;
                        bands[b].high_first = packed->high_first;
                    }
                }
            }
            const LevelRows level_pass = level_rows_function(k, factor != 1, k == 0 && track, !bands.empty(), path);
            workers.parallel_bands(pairs, 1, band_work / cols + 1, [&](std::size_t begin, std::size_t end, std::size_t part) {
                level_pass(array, n, m, stride, copy_of(part), static_cast<std::ptrdiff_t>(begin),
                           static_cast<std::ptrdiff_t>(end), lv, factor, ranges.empty() ? nullptr : &ranges[part],
                           split_half, split_half != 0 && signs_in_last_level ? signs : nullptr,
                           bands.empty() ? nullptr : &bands[part]);
            });
            if (split_half != 0) rows->half = split_half;
            if (!bands.empty()) {
                // Packed as a whole when every band is and all of their values span less
                // than 65536; else the bands still packed are put back.
                bool all = true;
                ValueRange whole;
                for (const PackBand& b : bands) {
                    all = all && b.packed;
                    whole.add(b.range);
                }
                if (all && fits_16_bits(whole)) {
                    packed->packed = true;
                    packed->base = whole.min;
                } else {
                    workers.parallel_bands(bands.size(), 1, 1, [&](std::size_t begin, std::size_t end) {
                        for (std::size_t b = begin; b < end; ++b)
                            if (bands[b].packed)
                                unpack_pairs(array, n, m, stride, split_half, bands[b].first_pair, bands[b].end_pair,
                                             bands[b].range.min, bands[b].high_first, bands[b].pixels);
                    });
                }
            }
            continue;
        }
        workers.parallel_bands(rows_count, 1, band_work / cols + 1, [&](std::size_t begin, std::size_t end, std::size_t part) {
            std::int32_t* own = scratch_of(part);
            for (auto r = static_cast<std::ptrdiff_t>(begin); r < static_cast<std::ptrdiff_t>(end); ++r) {
                if (rows_copied) {
                    interleave_row_copied(array + r * stride, m, own);
                } else {
                    interleave_row(array + r * stride, m, own);
                }
            }
        });
        if (have_cycles && rows_copied) {
            cycles.find(n);
            workers.parallel_bands(cols, 16, band_work / rows_count + 1, [&](std::size_t begin, std::size_t end, std::size_t part) {
                cycles.apply(array, n, stride, scratch_of(part), static_cast<std::ptrdiff_t>(begin),
                             static_cast<std::ptrdiff_t>(end - begin));
            });
        } else {
            workers.parallel_bands(cols, static_cast<std::size_t>(width), band_work / rows_count + 1,
                                   [&](std::size_t begin, std::size_t end, std::size_t part) {
                interleave_columns(array, n, static_cast<std::int32_t>(end), stride, scratch_of(part), width,
                                   static_cast<std::int32_t>(begin));
            });
        }
        if (smoothing) {
            workers.parallel_bands(pairs, 1, band_work / cols + 1, [&](std::size_t begin, std::size_t end) {
                hinv_smooth_pairs(array, n, m, stride, scale, static_cast<std::ptrdiff_t>(begin),
                                  static_cast<std::ptrdiff_t>(end));
            });
        }
        workers.parallel_bands(pairs, 1, band_work / cols + 1, [&](std::size_t begin, std::size_t end) {
            const auto first = static_cast<std::ptrdiff_t>(begin), last = static_cast<std::ptrdiff_t>(end);
            if (k == 0) {
                reconstruct_level<2, false>(array, n, m, stride, lv, first, last);
            } else {
                reconstruct_level<1, true>(array, n, m, stride, lv, first, last);
            }
        });
    }
    if (ranges.empty()) return std::nullopt;
    ValueRange all;
    for (const ValueRange& r : ranges) all.add(r);
    return all;
}

}  // namespace

void hinv(std::int32_t* array, std::int32_t nrows, std::int32_t ncols, bool smooth,
          std::int32_t scale, ThreadPool& pool) {
    (void)inverse_transform(array, nrows, ncols, smooth, scale, 1, false, pool);
}

std::optional<ValueRange> reconstruct_pixels(std::int32_t* array, std::int32_t nrows, std::int32_t ncols, bool smooth,
                                             std::int32_t scale, ThreadPool& pool, const PendingSigns* signs) {
    if (signs != nullptr && signs->empty()) signs = nullptr;
    if (smooth && (scale >> 1) > 0) {
        if (signs != nullptr) apply_pending_signs(array, nrows, ncols, *signs, pool);
        // Smoothing reads the differences multiplied already.
        rescale_coefficients(array, nrows, ncols, scale, pool);
        hinv(array, nrows, ncols, smooth, scale, pool);
        return std::nullopt;
    }
    return inverse_transform(array, nrows, ncols, smooth, scale, scale > 1 ? u32(scale) : 1, true, pool, nullptr, signs);
}

std::optional<ValueRange> reconstruct_pixels(std::int32_t* array, std::int32_t nrows, std::int32_t ncols, bool smooth,
                                             std::int32_t scale, ThreadPool& pool, RowOrder& rows,
                                             const PendingSigns* signs, PackedPixels* packed, RowPath path) {
    rows = RowOrder{};
    if (packed != nullptr) packed->packed = false;
    if (signs != nullptr && signs->empty()) signs = nullptr;
    if (smooth && (scale >> 1) > 0) return reconstruct_pixels(array, nrows, ncols, smooth, scale, pool, signs);
    return inverse_transform(array, nrows, ncols, smooth, scale, scale > 1 ? u32(scale) : 1, true, pool, &rows, signs,
                             packed, path);
}

}  // namespace kovrant
