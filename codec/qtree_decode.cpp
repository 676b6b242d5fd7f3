// Decoding of the coded body: the bit planes of the four quadrants (quadtree or direct
// form), the end marker and the sign bits.
//
// Speed notes. Every bit of the body passes through the loops below, so they work on a
// local copy of the bit reader (kept in registers; stores to the byte scratch could
// otherwise alias it), read value codes through one 6-bit table look-up, grow each level
// of a quadtree straight from its parents without spreading them first, and OR the level-0
// values into the quadrant while they are read, touching only cells whose group is set.
// The named helpers (qtree_grow_level, qtree_spread_nybbles, qtree_merge_plane,
// qtree_read_direct) keep their stand-alone contracts for other callers and the tests.
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "codec/decode.hpp"
#include "kovrant/error.hpp"

#define KOVRANT_ALWAYS_INLINE inline __attribute__((always_inline))

namespace kovrant {

namespace {

// Planes 0 to 31 fit a 32-bit magnitude.
constexpr int max_plane_count = 32;

// ceil(n / 2) for n >= 0, without overflow.
[[nodiscard]] constexpr int half_up(int n) { return n / 2 + n % 2; }

// ceil(n / 2^k) for n >= 1.
[[nodiscard]] constexpr int size_at_scale(int n, int k) { return ((n - 1) >> k) + 1; }

// ---- Value code ---------------------------------------------------------------------

// The value code read bit by bit: 3 bits first; 000 to 011 are the single-member values.
// Longer codes extend 100 to 111 by one bit at a time.
constexpr std::uint8_t four_bit_values[5] = {3, 5, 10, 12, 15};  // patterns 8 to 12
constexpr std::uint8_t five_bit_values[5] = {6, 7, 9, 11, 13};   // patterns 26 to 30
constexpr std::uint8_t six_bit_values[2] = {0, 14};              // patterns 62 and 63

// For every 6-bit window: the value of the code at its start (low 4 bits) and the code's
// length (high 4 bits). Built from the same rules as the bit-by-bit reader.
constexpr std::array<std::uint8_t, 64> make_code_table() {
    std::array<std::uint8_t, 64> table{};
    for (unsigned window = 0; window < 64; ++window) {
        unsigned value, length;
        if ((window >> 3) < 4) {
            value = 1u << (window >> 3);
            length = 3;
        } else if ((window >> 2) <= 12) {
            value = four_bit_values[(window >> 2) - 8];
            length = 4;
        } else if ((window >> 1) <= 30) {
            value = five_bit_values[(window >> 1) - 26];
            length = 5;
        } else {
            value = six_bit_values[window - 62];
            length = 6;
        }
        table[window] = static_cast<std::uint8_t>(value | (length << 4));
    }
    return table;
}
constexpr std::array<std::uint8_t, 64> code_table = make_code_table();

// One code read bit by bit, for the last few bits of the input: the end-of-file report is
// then the one of the read that ran out (input_nbits for the 3-bit start, input_bit after).
[[gnu::noinline]] unsigned read_code_exactly(BitReader& r) {
    const unsigned x = input_nbits(r, 3);
    if (x < 4) return 1u << x;
    const unsigned four = 2 * x + static_cast<unsigned>(input_bit(r));
    if (four <= 12) return four_bit_values[four - 8];
    const unsigned five = 2 * four + static_cast<unsigned>(input_bit(r));
    if (five <= 30) return five_bit_values[five - 26];
    const unsigned six = 2 * five + static_cast<unsigned>(input_bit(r));
    return six_bit_values[six - 62];
}

// The next value code, 0 to 15.
KOVRANT_ALWAYS_INLINE unsigned next_code(BitReader& b) {
    if (b.count < 6) {
        fill_bits(b);
        if (b.count < 6) {
            BitReader copy = b;  // keeps b's address from escaping the hot loop
            const unsigned value = read_code_exactly(copy);
            b = copy;
            return value;
        }
    }
    const unsigned entry = code_table[(b.buffer >> (b.count - 6)) & 63u];
    b.count -= static_cast<int>(entry >> 4);
    return entry & 15u;
}

// ---- Merging level-0 values into the quadrant ---------------------------------------

// Two neighbouring 32-bit cells as one 64-bit word in memory order: `first` is the cell at
// the lower address.
constexpr std::uint64_t cell_pair(unsigned first, unsigned second) {
    if constexpr (std::endian::native == std::endian::little)
        return std::uint64_t{first} | (std::uint64_t{second} << 32);
    else
        return (std::uint64_t{first} << 32) | std::uint64_t{second};
}

// Per block value: the bits of its upper members (cells (2i, 2j), (2i, 2j+1)) and of its
// lower members (cells (2i+1, 2j), (2i+1, 2j+1)), each as 0 or 1 in its cell's lane.
struct PairTables {
    std::uint64_t upper[16];
    std::uint64_t lower[16];
};
constexpr PairTables make_pair_tables() {
    PairTables t{};
    for (unsigned v = 0; v < 16; ++v) {
        t.upper[v] = cell_pair((v >> 3) & 1u, (v >> 2) & 1u);
        t.lower[v] = cell_pair((v >> 1) & 1u, v & 1u);
    }
    return t;
}
constexpr PairTables pair_tables = make_pair_tables();

KOVRANT_ALWAYS_INLINE void or_pair(std::int32_t* cell, std::uint64_t bits) {
    std::uint64_t word;
    std::memcpy(&word, cell, sizeof word);
    word |= bits;
    std::memcpy(cell, &word, sizeof word);
}

KOVRANT_ALWAYS_INLINE void or_cell(std::int32_t* cell, std::uint32_t bits) {
    *cell = static_cast<std::int32_t>(static_cast<std::uint32_t>(*cell) | bits);
}

// ORs bit `plane` (0 to 31) of the members of block value v into the group whose upper-left
// cell is upper[col]; lower is the next quadrant row (used when two_rows). A group in the
// last column of an odd width has no right-hand members (full false).
template <bool two_rows, bool full>
KOVRANT_ALWAYS_INLINE void merge_group(std::int32_t* upper, std::int32_t* lower, std::ptrdiff_t col,
                                       unsigned v, int plane) {
    if constexpr (full) {
        or_pair(upper + col, pair_tables.upper[v] << plane);
        if constexpr (two_rows) or_pair(lower + col, pair_tables.lower[v] << plane);
    } else {
        or_cell(upper + col, ((v >> 3) & 1u) << plane);
        if constexpr (two_rows) or_cell(lower + col, ((v >> 1) & 1u) << plane);
    }
}

template <bool two_rows>
KOVRANT_ALWAYS_INLINE void merge_group_at(std::int32_t* upper, std::int32_t* lower, std::ptrdiff_t col,
                                          bool full, unsigned v, int plane) {
    if (full)
        merge_group<two_rows, true>(upper, lower, col, v, plane);
    else
        merge_group<two_rows, false>(upper, lower, col, v, plane);
}

// One block row of level-0 values into quadrant rows upper (and lower).
template <bool two_rows>
KOVRANT_ALWAYS_INLINE void merge_block_row(const std::uint8_t* values, int cols, std::int32_t* upper,
                                           std::int32_t* lower, int plane) {
    const std::ptrdiff_t full_groups = cols / 2;
    for (std::ptrdiff_t j = 0; j < full_groups; ++j)
        merge_group<two_rows, true>(upper, lower, 2 * j, values[j], plane);
    if (cols & 1) merge_group<two_rows, false>(upper, lower, 2 * full_groups, values[full_groups], plane);
}

// ---- Direct form --------------------------------------------------------------------

template <bool two_rows>
KOVRANT_ALWAYS_INLINE void read_direct_block_row(BitReader& b, int cols, std::int32_t* upper,
                                                 std::int32_t* lower, int plane) {
    const std::ptrdiff_t full_groups = cols / 2;
    for (std::ptrdiff_t j = 0; j < full_groups; ++j)
        merge_group<two_rows, true>(upper, lower, 2 * j, input_nbits(b, 4), plane);
    if (cols & 1) merge_group<two_rows, false>(upper, lower, 2 * full_groups, input_nbits(b, 4), plane);
}

// A direct plane: every level-0 value in 4 bits, row-major, ORed into the quadrant as read.
void read_direct_plane(BitReader& r, std::int32_t* quadrant, std::ptrdiff_t row_stride, int rows,
                       int cols, int plane) {
    BitReader b = r;
    const int block_rows = half_up(rows);
    for (int i = 0; i < block_rows; ++i) {
        std::int32_t* upper = quadrant + static_cast<std::ptrdiff_t>(2 * i) * row_stride;
        if (2 * i + 1 < rows)
            read_direct_block_row<true>(b, cols, upper, upper + row_stride, plane);
        else
            read_direct_block_row<false>(b, cols, upper, nullptr, plane);
    }
    r = b;
}

// ---- Quadtree form ------------------------------------------------------------------

// Fills one row of a finer level from one row of its parents, last position first: the
// position at column c has parent parents[c / 2] and, in that parent, odd_bit when c is
// odd and even_bit when c is even. A code is read only where that bit is set.
KOVRANT_ALWAYS_INLINE void grow_row(BitReader& b, const std::uint8_t* parents, int cols,
                                    std::uint8_t* out, unsigned odd_bit, unsigned even_bit) {
    std::ptrdiff_t k = half_up(cols) - 1;
    if (cols & 1) {  // the last parent has no odd member
        out[2 * k] = static_cast<std::uint8_t>((parents[k] & even_bit) ? next_code(b) : 0u);
        --k;
    }
    for (; k >= 0; --k) {
        const unsigned v = parents[k];
        out[2 * k + 1] = static_cast<std::uint8_t>((v & odd_bit) ? next_code(b) : 0u);
        out[2 * k] = static_cast<std::uint8_t>((v & even_bit) ? next_code(b) : 0u);
    }
}

// Expands the half_up(rows) x half_up(cols) values at `values` into the rows x cols values
// of the finer level at `result`, in the stream's descending order. In place is safe
// (result == values): going backwards, a position is written only after every parent at
// or above its index has been read for the last time.
void grow_level(BitReader& r, const std::uint8_t* values, int rows, int cols, std::uint8_t* result) {
    BitReader b = r;
    const int parent_cols = half_up(cols);
    for (std::ptrdiff_t i = half_up(rows) - 1; i >= 0; --i) {
        const std::uint8_t* parents = values + i * parent_cols;
        if (2 * i + 1 < rows) grow_row(b, parents, cols, result + (2 * i + 1) * cols, 1u, 2u);
        grow_row(b, parents, cols, result + 2 * i * cols, 4u, 8u);
    }
    r = b;
}

// Like grow_row for level 0 (cols values wide), but each value read is ORed into the
// quadrant at once (quadrant width `width`) instead of being stored.
template <bool two_rows>
KOVRANT_ALWAYS_INLINE void grow_merge_row(BitReader& b, const std::uint8_t* parents, int cols, int width,
                                          std::int32_t* upper, std::int32_t* lower, unsigned odd_bit,
                                          unsigned even_bit, int plane) {
    std::ptrdiff_t k = half_up(cols) - 1;
    {
        // The last parent: its odd member may be missing, and the last level-0 column
        // covers a single cell column when the quadrant width is odd.
        const unsigned v = parents[k];
        const std::ptrdiff_t last = cols - 1;
        if (2 * k + 1 <= last && (v & odd_bit))
            merge_group_at<two_rows>(upper, lower, 2 * (2 * k + 1),
                                     2 * (2 * k + 1) + 1 < width, next_code(b), plane);
        if (v & even_bit)
            merge_group_at<two_rows>(upper, lower, 4 * k, 4 * k + 1 < width, next_code(b), plane);
        --k;
    }
    for (; k >= 0; --k) {
        const unsigned v = parents[k];
        if (v & odd_bit) merge_group<two_rows, true>(upper, lower, 4 * k + 2, next_code(b), plane);
        if (v & even_bit) merge_group<two_rows, true>(upper, lower, 4 * k, next_code(b), plane);
    }
}

// The last expansion of a quadtree plane: from the level-1 values at `parents` to level 0,
// merged straight into the rows x cols quadrant.
void grow_merge_level0(BitReader& r, const std::uint8_t* parents, int rows, int cols,
                       std::int32_t* quadrant, std::ptrdiff_t row_stride, int plane) {
    BitReader b = r;
    const int rows0 = half_up(rows), cols0 = half_up(cols);
    const int parent_cols = half_up(cols0);
    auto block_row = [&](std::ptrdiff_t i, const std::uint8_t* row_parents, unsigned odd_bit,
                         unsigned even_bit) {
        std::int32_t* upper = quadrant + 2 * i * row_stride;
        if (2 * i + 1 < rows)
            grow_merge_row<true>(b, row_parents, cols0, cols, upper, upper + row_stride, odd_bit,
                                 even_bit, plane);
        else
            grow_merge_row<false>(b, row_parents, cols0, cols, upper, nullptr, odd_bit, even_bit,
                                  plane);
    };
    for (std::ptrdiff_t i = half_up(rows0) - 1; i >= 0; --i) {
        const std::uint8_t* row_parents = parents + i * parent_cols;
        if (2 * i + 1 < rows0) block_row(2 * i + 1, row_parents, 1u, 2u);
        block_row(2 * i, row_parents, 4u, 8u);
    }
    r = b;
}

// One plane in the quadtree form, after its format code. levels is the level count L of
// the quadrant; scratch holds at least size_at_scale(rows, 2) * size_at_scale(cols, 2)
// bytes (the size of level 1).
void read_quadtree_plane(BitReader& r, std::uint8_t* scratch, int levels, std::int32_t* quadrant,
                         std::ptrdiff_t row_stride, int rows, int cols, int plane) {
    const unsigned top = next_code(r);
    if (levels <= 1) {
        // At most 2 x 2 cells: the top value is the one level-0 value.
        std::int32_t* lower = quadrant + row_stride;
        if (rows == 2)
            merge_group_at<true>(quadrant, lower, 0, cols == 2, top, plane);
        else
            merge_group_at<false>(quadrant, nullptr, 0, cols == 2, top, plane);
        return;
    }
    scratch[0] = static_cast<std::uint8_t>(top);  // level L - 1, 1 x 1
    for (int t = levels - 2; t >= 1; --t)
        grow_level(r, scratch, size_at_scale(rows, t + 1), size_at_scale(cols, t + 1), scratch);
    grow_merge_level0(r, scratch, rows, cols, quadrant, row_stride, plane);
}

}  // namespace

// ---- Named helpers ------------------------------------------------------------------

int read_nybble_code(BitReader& r) { return static_cast<int>(next_code(r)); }

void qtree_grow_level(BitReader& r, std::uint8_t* values, int rows, int cols, std::uint8_t* result) {
    if (rows <= 0 || cols <= 0) return;
    grow_level(r, values, rows, cols, result);
}

void qtree_spread_nybbles(std::uint8_t* values, int rows, int cols, std::uint8_t* cells, int stride) {
    if (rows <= 0 || cols <= 0) return;
    const std::ptrdiff_t block_rows = half_up(rows), block_cols = half_up(cols);
    const std::ptrdiff_t s = stride;
    // Backwards, so that values sharing the buffer are moved before they are overwritten.
    for (std::ptrdiff_t i = block_rows - 1; i >= 0; --i)
        for (std::ptrdiff_t j = block_cols - 1; j >= 0; --j)
            cells[2 * i * s + 2 * j] = values[i * block_cols + j];
    // Forwards: the members other than (2i, 2j) are never the place of a moved value.
    for (std::ptrdiff_t i = 0; i < block_rows; ++i) {
        for (std::ptrdiff_t j = 0; j < block_cols; ++j) {
            std::uint8_t* cell = cells + 2 * i * s + 2 * j;
            const unsigned v = *cell;
            const bool right = 2 * j + 1 < cols, below = 2 * i + 1 < rows;
            if (right && below) cell[s + 1] = v & 1u;
            if (below) cell[s] = (v >> 1) & 1u;
            if (right) cell[1] = (v >> 2) & 1u;
            cell[0] = (v >> 3) & 1u;
        }
    }
}

void qtree_merge_plane(const std::uint8_t* values, int rows, int cols, std::int32_t* quadrant,
                       std::ptrdiff_t row_stride, int plane) {
    if (rows <= 0 || cols <= 0) return;
    const int block_rows = half_up(rows), block_cols = half_up(cols);
    for (int i = 0; i < block_rows; ++i) {
        const std::uint8_t* row_values = values + static_cast<std::ptrdiff_t>(i) * block_cols;
        std::int32_t* upper = quadrant + static_cast<std::ptrdiff_t>(2 * i) * row_stride;
        if (2 * i + 1 < rows)
            merge_block_row<true>(row_values, cols, upper, upper + row_stride, plane);
        else
            merge_block_row<false>(row_values, cols, upper, nullptr, plane);
    }
}

void qtree_read_direct(BitReader& r, std::int32_t* quadrant, std::ptrdiff_t row_stride, int rows,
                       int cols, std::uint8_t* scratch, int plane) {
    if (rows <= 0 || cols <= 0) return;
    const std::size_t count = static_cast<std::size_t>(half_up(rows)) * static_cast<std::size_t>(half_up(cols));
    BitReader b = r;
    for (std::size_t k = 0; k < count; ++k) scratch[k] = static_cast<std::uint8_t>(input_nbits(b, 4));
    r = b;
    qtree_merge_plane(scratch, rows, cols, quadrant, row_stride, plane);
}

// ---- One quadrant -------------------------------------------------------------------

void qtree_decode(BitReader& r, std::int32_t* quadrant, std::ptrdiff_t row_stride, int rows, int cols,
                  int plane_count) {
    if (plane_count > max_plane_count) fail("qtree_decode: bad plane count %d\n", plane_count);
    // An empty quadrant carries no bits, whatever its plane count.
    if (rows <= 0 || cols <= 0 || plane_count <= 0) return;
    const int levels = level_count(rows > cols ? rows : cols);
    // Level 1 is the largest level kept; level 0 goes straight into the quadrant. The
    // scratch is not cleared: untouched pages of a huge quadrant cost nothing.
    std::unique_ptr<std::uint8_t[]> scratch;
    try {
        scratch = std::make_unique_for_overwrite<std::uint8_t[]>(
            static_cast<std::size_t>(size_at_scale(rows, 2)) * static_cast<std::size_t>(size_at_scale(cols, 2)));
    } catch (const std::bad_alloc&) {
        fail("qtree_decode: insufficient memory\n");
    }
    for (int plane = plane_count - 1; plane >= 0; --plane) {
        const unsigned format = input_nbits(r, 4);
        if (format == 0)
            read_direct_plane(r, quadrant, row_stride, rows, cols, plane);
        else if (format == 15)
            read_quadtree_plane(r, scratch.get(), levels, quadrant, row_stride, rows, cols, plane);
        else
            fail("qtree_decode: bad format code %x\n", format);
    }
}

// ---- The body -----------------------------------------------------------------------

void dodecode(InputStream& in, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
              const std::uint8_t plane_counts[3]) {
    for (int c = 0; c < 3; ++c)
        if (plane_counts[c] > max_plane_count) fail("dodecode: bad plane count %d\n", plane_counts[c]);
    BitReader r{&in};
    reset_bit_input(r);
    if (nrows <= 0 || ncols <= 0) return;

    // The array arrives zeroed (precondition); the planes are ORed into it.
    const int top_rows = half_up(nrows), left_cols = half_up(ncols);
    const int bottom_rows = nrows / 2, right_cols = ncols / 2;
    const std::ptrdiff_t stride = ncols;
    std::int32_t* const bottom = array + top_rows * stride;
    qtree_decode(r, array, stride, top_rows, left_cols, plane_counts[0]);
    if (right_cols > 0) qtree_decode(r, array + left_cols, stride, top_rows, right_cols, plane_counts[1]);
    if (bottom_rows > 0) qtree_decode(r, bottom, stride, bottom_rows, left_cols, plane_counts[1]);
    if (bottom_rows > 0 && right_cols > 0)
        qtree_decode(r, bottom + left_cols, stride, bottom_rows, right_cols, plane_counts[2]);

    if (input_nbits(r, 4) != 0) fail("dodecode: bad bit plane values\n");
    reset_bit_input(r);

    // One sign bit per nonzero coefficient, 1 for negative. Branch-free on the value, so
    // that a mix of zero and nonzero coefficients costs no mispredictions.
    BitReader b = r;
    const std::size_t n = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t c = static_cast<std::uint32_t>(array[k]);
        const int nonzero = c != 0;
        if (b.count == 0 && nonzero) {
            fill_bits(b);
            if (b.count == 0) bit_input_exhausted("input_bit");
        }
        b.count -= nonzero;
        const std::uint32_t negative = 0u - (static_cast<std::uint32_t>(b.buffer >> b.count) & static_cast<std::uint32_t>(nonzero));
        array[k] = static_cast<std::int32_t>((c ^ negative) + (negative & 1u));
    }
    return_unread_bytes(b);
    r = b;
}

}  // namespace kovrant
