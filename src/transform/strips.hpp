// Pieces shared by the forward and inverse transforms: 32-bit wrap-around arithmetic, the
// strip width of the column passes, and the scratch buffer they work in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "base/error.hpp"
#include "base/level_count.hpp"

namespace kovrant::strips {

// 32-bit two's-complement arithmetic: wraps on overflow, never undefined.
inline std::uint32_t u32(std::int32_t v) { return static_cast<std::uint32_t>(v); }
inline std::int32_t s32(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// Columns handled together by the column passes: each row is touched as one contiguous
// segment of this many values instead of one value per row and column.
constexpr std::int32_t strip_columns = 32;

// Copies a row segment of w values; at the full strip width the size is a constant and
// the copy is a few vector moves.
inline void copy_segment(const std::int32_t* from, std::int32_t* to, std::ptrdiff_t w) {
    if (w == strip_columns) {
        std::memcpy(to, from, sizeof(std::int32_t) * strip_columns);
    } else {
        std::copy(from, from + w, to);
    }
}

// The scratch of one transform call. Preferred: a whole row (ncols values) for the row
// passes and nrows / 2 values per column of a strip for the column passes. When that cannot
// be had, the minimal (max(nrows, ncols) + 1) / 2 values still do: rows in place, one
// column at a time.
struct Scratch {
    std::unique_ptr<std::int32_t[]> values;
    bool rows_copied = false;  // a whole row fits
    std::int32_t width = 1;    // columns per strip
    std::size_t size = 0;      // values of each thread's part
};

// The two sizes, in values, of the scratch of an nrows x ncols transform (any sides the
// stream header admits): what the preferred layout needs, and the minimal buffer.
struct ScratchSizes {
    std::size_t preferred;
    std::size_t minimal;
};

[[nodiscard]] inline ScratchSizes scratch_sizes(std::int32_t nrows, std::int32_t ncols) {
    const auto minimal = static_cast<std::size_t>(half_up(std::max(nrows, ncols)));
    const auto per_column = static_cast<std::size_t>(nrows / 2);
    const auto strip = static_cast<std::size_t>(std::min(strip_columns, ncols));
    return {std::max({minimal, static_cast<std::size_t>(ncols), per_column * strip}), minimal};
}

// Columns per strip that a scratch of `size` values allows (1 to strip_columns).
[[nodiscard]] inline std::int32_t strip_width(std::int32_t nrows, std::size_t size) {
    const auto per_column = static_cast<std::size_t>(nrows / 2);
    return per_column == 0 ? strip_columns
                           : static_cast<std::int32_t>(std::min<std::size_t>(strip_columns, size / per_column));
}

// Allocates the scratch; throws `failure` (the caller's insufficient-memory message) when
// even the minimal buffer cannot be had.
inline Scratch allocate_scratch(std::int32_t nrows, std::int32_t ncols, const char* failure) {
    const ScratchSizes sizes = scratch_sizes(nrows, ncols);
    std::size_t size = sizes.preferred;
    Scratch s;
    s.values.reset(new (std::nothrow) std::int32_t[size]);
    if (!s.values) {
        size = sizes.minimal;
        s.values.reset(new (std::nothrow) std::int32_t[size]);
    }
    if (!s.values) throw Error(failure);
    s.size = size;
    s.rows_copied = size >= static_cast<std::size_t>(ncols);
    s.width = strip_width(nrows, size);
    return s;
}

}  // namespace kovrant::strips
