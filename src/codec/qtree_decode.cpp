// Decoding of the coded body: the bit planes of the four quadrants (quadtree or direct
// form), the end marker and the sign bits.
//
// How it is made fast. Every bit of the body passes through here:
// - the loops work on a local copy of the bit reader, which then lives in registers (stores
//   to byte buffers could alias it otherwise); the cold paths get it by value;
// - a quadtree level is expanded one parent row at a time by counting its parents' bits
//   (a byte shuffle per 16 parents with SSSE3, checked at run time), reading that many
//   codes in one loop (up to four codes per 12-bit table look-up, from a window whose top
//   bit is the next one) and then placing them without a branch on the parent bits: one
//   byte shuffle per four parents, their masks made 16 parents at a time, where the
//   processor has SSSE3, else one parent at a time; runs of empty parents are skipped at
//   once; the nonzero values of a placed row are the codes it took, unless one was 0;
// - level 0 is placed one row at a time and merged into its two quadrant rows by a routine
//   that handles 16 block values (32 cells per row) per step with AVX2, 8 with SSE2 (the
//   processor's, checked at run time) and skips all-zero steps; it serves the direct form
//   and qtree_merge_plane as well;
// - on one thread, the dense low planes of the first three quadrants are held in the part
//   of the array decoded later and merged up to 8 at once, a byte of bits per cell gathered
//   over them (32 values a step with AVX2), in one pass over the cells (PlaneStore);
// - direct planes take 32 values per 16 bytes straight from the input block with SSE2,
//   else 14 per refill of the bit buffer, counting the nonzero ones as they go;
// - the sign pass handles 8 coefficients per step, in one vector with AVX2 (checked at run
//   time; each coefficient shifts its own sign bit out of the bits taken), in two with SSE2.
// KOVRANT_NO_SIMD selects the portable code everywhere (to test it on any machine).
// The named helpers (qtree_grow_level, qtree_spread_nybbles, qtree_merge_plane,
// qtree_read_direct) keep their stand-alone contracts for other callers and the tests.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__) && !defined(KOVRANT_NO_SIMD)
#include <emmintrin.h>
#include <immintrin.h>  // SSSE3 and AVX2, used only behind run-time checks
#include <tmmintrin.h>
#define KOVRANT_SSE2 1
#endif

#include "base/cpu_features.hpp"
#include "base/huge_pages.hpp"
#include "base/pending_signs.hpp"
#include "base/thread_pool.hpp"
#include "codec/decode.hpp"
#include "codec/qtree_steps.hpp"
#include "base/error.hpp"

#define KOVRANT_ALWAYS_INLINE inline __attribute__((always_inline))

namespace kovrant {

namespace {

// Planes 0 to 31 fit a 32-bit magnitude.
constexpr int max_plane_count = 32;

#ifdef KOVRANT_SSE2
#ifdef __SSSE3__
constexpr bool has_ssse3 = true;
#else
const bool has_ssse3 = cpu_has_ssse3();
#endif
#ifdef __AVX2__
constexpr bool has_avx2 = true;
#else
const bool has_avx2 = cpu_has_avx2();
#endif
// AVX-512 with its byte permutes and expansion (see cpu_has_avx512).
const bool has_avx512 = has_avx2 && cpu_has_avx512();
#define KOVRANT_AVX512 "avx2,bmi2,popcnt,avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vbmi2"
// The sign pass's widest path: AVX2 with a quick bit deposit.
const bool has_fast_bit_deposit = has_avx2 && cpu_has_fast_bit_deposit();
#endif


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

// Runs of whole codes in a 12-bit window, for reading many codes in a row: up to four
// values (one byte each, in stream order at increasing addresses), how many there are
// (2 to 4: two codes never take more than 12 bits), how many bits they take and whether
// one of them is 0 (the rare 6-bit code 111110).
struct CodeRuns {
    std::uint32_t values[4096];  // bytes in memory order
    std::uint8_t info[4096];     // total length | count << 4 | has_zero_code
};
constexpr unsigned has_zero_code = 0x80;
constexpr CodeRuns make_code_runs() {
    CodeRuns runs{};
    for (unsigned window = 0; window < 4096; ++window) {
        unsigned used = 0, count = 0;
        std::uint8_t values[4] = {};
        while (count < 4) {
            // The code at `used`, with the bits past the window taken as 0: it is a code of
            // the window only when it ends inside it.
            const unsigned entry = code_table[((window << used) & 4095u) >> 6];
            const unsigned length = entry >> 4;
            if (used + length > 12) break;
            values[count++] = static_cast<std::uint8_t>(entry & 15u);
            used += length;
        }
        std::uint32_t word = 0;
        for (int k = 0; k < 4; ++k) {
            const int byte = std::endian::native == std::endian::little ? k : 3 - k;
            word |= std::uint32_t{values[k]} << (8 * byte);
        }
        bool zero = false;
        for (unsigned k = 0; k < count; ++k) zero = zero || values[k] == 0;
        runs.values[window] = word;
        runs.info[window] = static_cast<std::uint8_t>(used | (count << 4) | (zero ? has_zero_code : 0u));
    }
    return runs;
}
constexpr CodeRuns code_runs = make_code_runs();

// Reads the next n codes into out[0] to out[n - 1]; true when one of them is 0, so that
// where none is, the nonzero values of a placed row are the codes it took. A parent row's
// codes are all read before any is placed: their number is known from the parents, and
// reading them in one loop decodes up to four per table look-up instead of one per
// dependent look-up.
bool read_codes(BitReader& r, std::size_t n, std::uint8_t* out) {
    BitReader b = r;
    unsigned zero = 0;
    if (n >= 4) {
        // The unread bits at the top of `window`, `held` of them: a look-up then waits on
        // one shift of the window, not on the count. Bits below the held ones are either 0
        // or the stream's next bits, so a refill can OR the same bits over them.
        std::uint64_t window = b.count > 0 ? b.buffer << (64 - b.count) : 0;
        int held = b.count;
        const std::uint8_t* next = b.in->next;
        const std::uint8_t* const end = b.in->end;
        while (n >= 4) {
            if (held < 12) {
                if (end - next < 8) break;  // near the end of the block: as below
                std::uint64_t word;
                std::memcpy(&word, next, sizeof word);
                if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
                window |= word >> held;
                const int take = (63 - held) >> 3;  // whole bytes, as fill_bits takes them
                next += take;
                held += 8 * take;
            }
            const unsigned info = code_runs.info[window >> 52];
            std::memcpy(out, &code_runs.values[window >> 52], 4);  // n >= 4: room for all four
            window <<= info & 15u;
            held -= static_cast<int>(info & 15u);
            out += (info >> 4) & 7u;
            n -= (info >> 4) & 7u;
            zero |= info;
        }
        b.in->next = next;
        b.buffer = held > 0 ? window >> (64 - held) : 0;
        b.count = held;
    }
    while (n >= 4) {
        if (b.count < 12) {
            fill_bits(b);
            if (b.count < 12) {
                // At the end of an input block or of the input: one code, exactly.
                const unsigned value = next_code(b);
                zero |= value == 0 ? has_zero_code : 0u;
                *out++ = static_cast<std::uint8_t>(value);
                --n;
                continue;
            }
        }
        const unsigned window = static_cast<unsigned>(b.buffer >> (b.count - 12)) & 4095u;
        const unsigned info = code_runs.info[window];
        std::memcpy(out, &code_runs.values[window], 4);  // n >= 4: room for all four
        out += (info >> 4) & 7u;
        n -= (info >> 4) & 7u;
        b.count -= static_cast<int>(info & 15u);
        zero |= info;
    }
    for (; n > 0; --n) {
        const unsigned value = next_code(b);
        zero |= value == 0 ? has_zero_code : 0u;
        *out++ = static_cast<std::uint8_t>(value);
    }
    r = b;
    return (zero & has_zero_code) != 0;
}

// ---- Merging level-0 values into the quadrant ---------------------------------------

KOVRANT_ALWAYS_INLINE void or_cell(std::int32_t* cell, std::uint32_t bits) {
    *cell = static_cast<std::int32_t>(static_cast<std::uint32_t>(*cell) | bits);
}

// ORs bit `plane` (0 to 31) of the members of block value v into the group whose upper-left
// cell is upper[col]: bit 3 there, bit 2 to its right (when `right`), bits 1 and 0 below
// them in `lower` (when not null).
KOVRANT_ALWAYS_INLINE void merge_group(std::int32_t* upper, std::int32_t* lower, std::ptrdiff_t col, bool right,
                                       unsigned v, int plane) {
    or_cell(upper + col, ((v >> 3) & 1u) << plane);
    if (right) or_cell(upper + col + 1, ((v >> 2) & 1u) << plane);
    if (lower) {
        or_cell(lower + col, ((v >> 1) & 1u) << plane);
        if (right) or_cell(lower + col + 1, (v & 1u) << plane);
    }
}

#ifdef KOVRANT_SSE2
// ORs (mask byte != 0) << plane into the first 4 * quarters (4 or 2) of the 16 cells at
// `cells`; mask bytes are 0 or 0xFF.
template <int quarters = 4>
KOVRANT_ALWAYS_INLINE void or_masked_cells(std::int32_t* cells, __m128i mask, __m128i plane_bit) {
    const __m128i low = _mm_unpacklo_epi8(mask, mask), high = _mm_unpackhi_epi8(mask, mask);
    const __m128i lanes[4] = {_mm_unpacklo_epi16(low, low), _mm_unpackhi_epi16(low, low),
                              _mm_unpacklo_epi16(high, high), _mm_unpackhi_epi16(high, high)};
    for (int q = 0; q < quarters; ++q) {
        __m128i* at = reinterpret_cast<__m128i*>(cells + 4 * q);
        _mm_storeu_si128(at, _mm_or_si128(_mm_loadu_si128(at), _mm_and_si128(lanes[q], plane_bit)));
    }
}
#endif

// ORs bit `plane` of one row of level-0 values (half_up(width) of them) into the quadrant
// rows upper and lower (null when the quadrant's last row is odd), width cells wide. Steps
// of 8 values that are all 0 cost one test, and cells of zero values are never written, so
// that the image array's pages are touched only where the body has data.
// The first access to a page of the array must be a write: read first, a fresh page is
// mapped to the shared zero page and the write after it faults again, and with several
// threads that second fault sends every other processor a TLB flush. So before the cells
// from `first` to `last` are read, the page of each that differs from the one last seen
// (`page`) gets a write that changes nothing: an atomic OR of 0, into a cell the caller
// owns.
KOVRANT_ALWAYS_INLINE void write_first(std::int32_t* first, std::int32_t* last, std::uintptr_t& page) {
    for (std::int32_t* cell : {first, last}) {
        const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(cell) >> 12;
        if (p == page) continue;
        page = p;
        __atomic_fetch_or(cell, 0, __ATOMIC_RELAXED);
    }
}

void merge_row_sse2(const std::uint8_t* values, int width, std::int32_t* upper, std::int32_t* lower, int plane) {
    const std::ptrdiff_t count = half_up(width);
    std::ptrdiff_t j = 0;
    std::uintptr_t upper_page = 0, lower_page = 0;
#ifdef KOVRANT_SSE2
    const __m128i plane_bit = _mm_set1_epi32(static_cast<int>(1u << plane));
    // Each value twice, one byte per cell: the upper row takes bits 3 and 2, the lower row
    // bits 1 and 0.
    const __m128i upper_bits = _mm_set1_epi16(0x0408), lower_bits = _mm_set1_epi16(0x0102);
#endif
    for (; 2 * j + 16 <= width; j += 8) {
        std::uint64_t word;
        std::memcpy(&word, values + j, sizeof word);
        if (word == 0) continue;
        write_first(upper + 2 * j, upper + 2 * j + 15, upper_page);
        if (lower) write_first(lower + 2 * j, lower + 2 * j + 15, lower_page);
#ifdef KOVRANT_SSE2
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(values + j));
        const __m128i cells = _mm_unpacklo_epi8(v, v);
        or_masked_cells(upper + 2 * j, _mm_cmpeq_epi8(_mm_and_si128(cells, upper_bits), upper_bits), plane_bit);
        if (lower)
            or_masked_cells(lower + 2 * j, _mm_cmpeq_epi8(_mm_and_si128(cells, lower_bits), lower_bits), plane_bit);
#else
        for (std::ptrdiff_t k = j; k < j + 8; ++k)
            if (values[k] != 0) merge_group(upper, lower, 2 * k, true, values[k], plane);
#endif
    }
#ifdef KOVRANT_SSE2
    if (2 * j + 8 <= width) {  // 4 more values, 8 cells per row
        std::uint32_t word;
        std::memcpy(&word, values + j, sizeof word);
        const __m128i v = _mm_cvtsi32_si128(static_cast<int>(word));
        const __m128i cells = _mm_unpacklo_epi8(v, v);
        if (word != 0) {
            write_first(upper + 2 * j, upper + 2 * j + 7, upper_page);
            or_masked_cells<2>(upper + 2 * j, _mm_cmpeq_epi8(_mm_and_si128(cells, upper_bits), upper_bits), plane_bit);
            if (lower) {
                write_first(lower + 2 * j, lower + 2 * j + 7, lower_page);
                or_masked_cells<2>(lower + 2 * j, _mm_cmpeq_epi8(_mm_and_si128(cells, lower_bits), lower_bits), plane_bit);
            }
        }
        j += 4;
    }
#endif
    for (; j < count; ++j) {
        if (values[j] == 0) continue;
        // The cells of value j: 2j, and 2j + 1 when within the row.
        std::int32_t* const last = upper + (2 * j + 1 < width ? 2 * j + 1 : 2 * j);
        write_first(upper + 2 * j, last, upper_page);
        if (lower) write_first(lower + 2 * j, lower + (last - upper), lower_page);
        merge_group(upper, lower, 2 * j, 2 * j + 1 < width, values[j], plane);
    }
}

#ifdef KOVRANT_SSE2
// ORs (mask byte != 0) << plane into the 32 cells at `cells`, for processors with AVX2.
__attribute__((target("avx2"))) KOVRANT_ALWAYS_INLINE void or_masked_cells_avx2(std::int32_t* cells, __m128i low,
                                                                              __m128i high, __m256i plane_bit) {
    const __m128i bytes[4] = {low, _mm_srli_si128(low, 8), high, _mm_srli_si128(high, 8)};
    for (int q = 0; q < 4; ++q) {
        __m256i* at = reinterpret_cast<__m256i*>(cells + 8 * q);
        const __m256i lanes = _mm256_and_si256(_mm256_cvtepi8_epi32(bytes[q]), plane_bit);
        _mm256_storeu_si256(at, _mm256_or_si256(_mm256_loadu_si256(at), lanes));
    }
}

// 16 values at `values` into the 32 cells from upper (and lower, when not null).
__attribute__((target("avx2"))) KOVRANT_ALWAYS_INLINE void merge_step_avx2(const std::uint8_t* values,
                                                                         std::int32_t* upper, std::int32_t* lower,
                                                                         __m256i plane_bit, std::uintptr_t& upper_page,
                                                                         std::uintptr_t& lower_page) {
    const __m128i upper_bits = _mm_set1_epi16(0x0408), lower_bits = _mm_set1_epi16(0x0102);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
    if (_mm_testz_si128(v, v)) return;
    const __m128i low = _mm_unpacklo_epi8(v, v), high = _mm_unpackhi_epi8(v, v);
    write_first(upper, upper + 31, upper_page);
    or_masked_cells_avx2(upper, _mm_cmpeq_epi8(_mm_and_si128(low, upper_bits), upper_bits),
                         _mm_cmpeq_epi8(_mm_and_si128(high, upper_bits), upper_bits), plane_bit);
    if (lower) {
        write_first(lower, lower + 31, lower_page);
        or_masked_cells_avx2(lower, _mm_cmpeq_epi8(_mm_and_si128(low, lower_bits), lower_bits),
                             _mm_cmpeq_epi8(_mm_and_si128(high, lower_bits), lower_bits), plane_bit);
    }
}

// merge_row_sse2 with steps of 16 values (32 cells per row), for processors with AVX2. A row
// of 32 cells or more ends with one more step over its last 32 cells whole (ORing a bit
// again into a cell changes nothing), then the lone last value of an odd width; shorter
// rows go to merge_row_sse2.
__attribute__((target("avx2"))) void merge_row_avx2(const std::uint8_t* values, int width, std::int32_t* upper,
                                                    std::int32_t* lower, int plane) {
    std::ptrdiff_t j = 0;
    std::uintptr_t upper_page = 0, lower_page = 0;
    const __m256i plane_bit = _mm256_set1_epi32(static_cast<int>(1u << plane));
    for (; 2 * j + 32 <= width; j += 16)
        merge_step_avx2(values + j, upper + 2 * j, lower ? lower + 2 * j : nullptr, plane_bit, upper_page, lower_page);
    if (j > 0 && 2 * j < width) {
        const std::ptrdiff_t last = (width - 32) / 2;
        merge_step_avx2(values + last, upper + 2 * last, lower ? lower + 2 * last : nullptr, plane_bit, upper_page,
                        lower_page);
        j = last + 16;
        if (2 * j < width && values[j] != 0) {  // the lone last value of an odd width: one cell a row
            write_first(upper + 2 * j, upper + 2 * j, upper_page);
            if (lower) write_first(lower + 2 * j, lower + 2 * j, lower_page);
            merge_group(upper, lower, 2 * j, false, values[j], plane);
        }
        return;
    }
    if (2 * j < width)
        merge_row_sse2(values + j, width - static_cast<int>(2 * j), upper + 2 * j, lower ? lower + 2 * j : nullptr, plane);
}
#endif

#ifdef KOVRANT_SSE2
// The cells of 64 values in one row (128 of them) that take the plane's bit: each value twice,
// tested against `select` (set1_epi16 of the byte pair the row's two bits make), so that
// mask bit i of each 128-bit lane L of lo is cell 32L + i, of hi cell 32L + 16 + i; the
// bit ORed into the cells selected, 16 at a time, the others left as they are.
__attribute__((target(KOVRANT_AVX512))) KOVRANT_ALWAYS_INLINE void or_selected_cells_avx512(std::int32_t* cells,
                                                                                          __m512i lo, __m512i hi,
                                                                                          __m512i select,
                                                                                          __m512i plane_bit) {
    const std::uint64_t low_cells = _mm512_test_epi8_mask(lo, select), high_cells = _mm512_test_epi8_mask(hi, select);
    for (int lane = 0; lane < 4; ++lane) {
        std::int32_t* const at = cells + 32 * lane;
        const auto first = static_cast<__mmask16>(low_cells >> (16 * lane));
        const auto second = static_cast<__mmask16>(high_cells >> (16 * lane));
        _mm512_mask_storeu_epi32(at, first, _mm512_or_si512(_mm512_loadu_si512(at), plane_bit));
        _mm512_mask_storeu_epi32(at + 16, second, _mm512_or_si512(_mm512_loadu_si512(at + 16), plane_bit));
    }
}

// merge_row_sse2 with steps of 64 values (128 cells per row) for processors with AVX-512;
// the rest of the row as with AVX2.
__attribute__((target(KOVRANT_AVX512))) void merge_row_avx512(const std::uint8_t* values, int width,
                                                              std::int32_t* upper, std::int32_t* lower, int plane) {
    std::ptrdiff_t j = 0;
    std::uintptr_t upper_page = 0, lower_page = 0;
    const __m512i plane_bit = _mm512_set1_epi32(static_cast<int>(1u << plane));
    const __m512i upper_bits = _mm512_set1_epi16(0x0408), lower_bits = _mm512_set1_epi16(0x0102);
    for (; 2 * j + 128 <= width; j += 64) {
        const __m512i v = _mm512_loadu_si512(values + j);
        if (_mm512_test_epi8_mask(v, v) == 0) continue;
        const __m512i lo = _mm512_unpacklo_epi8(v, v), hi = _mm512_unpackhi_epi8(v, v);
        write_first(upper + 2 * j, upper + 2 * j + 127, upper_page);
        or_selected_cells_avx512(upper + 2 * j, lo, hi, upper_bits, plane_bit);
        if (lower) {
            write_first(lower + 2 * j, lower + 2 * j + 127, lower_page);
            or_selected_cells_avx512(lower + 2 * j, lo, hi, lower_bits, plane_bit);
        }
    }
    if (2 * j < width)
        merge_row_avx2(values + j, width - static_cast<int>(2 * j), upper + 2 * j, lower ? lower + 2 * j : nullptr,
                       plane);
}
#endif

// ORs bit `plane` of one row of level-0 values into its two quadrant rows: merge_row_sse2,
// 16 values at a time where the processor has AVX2, 64 with AVX-512.
KOVRANT_ALWAYS_INLINE void merge_row(const std::uint8_t* values, int width, std::int32_t* upper, std::int32_t* lower,
                                     int plane) {
#ifdef KOVRANT_SSE2
    if (has_avx512) {
        merge_row_avx512(values, width, upper, lower, plane);
        return;
    }
    if (has_avx2) {
        merge_row_avx2(values, width, upper, lower, plane);
        return;
    }
#endif
    merge_row_sse2(values, width, upper, lower, plane);
}

// ---- Merging several planes in one pass -------------------------------------------

// One level-0 row of up to 8 planes, to be merged together: rows[k] holds the values of
// plane low + bits[k].
struct HeldRows {
    const std::uint8_t* rows[8];
    unsigned bits[8];
    int count = 0;
    int low = 0;
};

// The bits of the four cells of held value j gathered over the planes, bit bits[k] from
// plane k: b3 for the upper left cell, b2 the upper right, b1 and b0 below them.
struct GroupBits {
    std::uint32_t b3 = 0, b2 = 0, b1 = 0, b0 = 0;
};
KOVRANT_ALWAYS_INLINE GroupBits gather_held(const HeldRows& h, std::ptrdiff_t j) {
    GroupBits g;
    for (int k = 0; k < h.count; ++k) {
        const std::uint32_t v = h.rows[k][j];
        const unsigned bit = h.bits[k];
        g.b3 |= ((v >> 3) & 1u) << bit;
        g.b2 |= ((v >> 2) & 1u) << bit;
        g.b1 |= ((v >> 1) & 1u) << bit;
        g.b0 |= (v & 1u) << bit;
    }
    return g;
}

// The values from `first` on of a held row (half_up(width) values), one at a time: the
// bits of each of its four cells gathered over the planes, then ORed in.
void merge_held_values(const HeldRows& h, std::ptrdiff_t first, int width, std::int32_t* upper, std::int32_t* lower,
                       std::uintptr_t& upper_page, std::uintptr_t& lower_page) {
    const std::ptrdiff_t count = half_up(width);
    for (std::ptrdiff_t j = first; j < count; ++j) {
        const auto [b3, b2, b1, b0] = gather_held(h, j);
        if ((b3 | b2 | b1 | b0) == 0) continue;
        const bool right = 2 * j + 1 < width;
        const std::ptrdiff_t last = right ? 2 * j + 1 : 2 * j;
        write_first(upper + 2 * j, upper + last, upper_page);
        or_cell(upper + 2 * j, b3 << h.low);
        if (right) or_cell(upper + 2 * j + 1, b2 << h.low);
        if (lower == nullptr) continue;
        write_first(lower + 2 * j, lower + last, lower_page);
        or_cell(lower + 2 * j, b1 << h.low);
        if (right) or_cell(lower + 2 * j + 1, b0 << h.low);
    }
}

void merge_held_row_portable(const HeldRows& h, int width, std::int32_t* upper, std::int32_t* lower) {
    std::uintptr_t upper_page = 0, lower_page = 0;
    merge_held_values(h, 0, width, upper, lower, upper_page, lower_page);
}

#ifdef KOVRANT_SSE2
// ORs 16 bytes, each widened to a cell and shifted left by `low`, into the 16 cells at
// `cells`.
__attribute__((target("avx2"))) KOVRANT_ALWAYS_INLINE void or_byte_cells_avx2(std::int32_t* cells, __m128i bytes,
                                                                            __m128i low) {
    const __m256i first = _mm256_sll_epi32(_mm256_cvtepu8_epi32(bytes), low);
    const __m256i second = _mm256_sll_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8)), low);
    __m256i* const at = reinterpret_cast<__m256i*>(cells);
    _mm256_storeu_si256(at, _mm256_or_si256(_mm256_loadu_si256(at), first));
    _mm256_storeu_si256(at + 1, _mm256_or_si256(_mm256_loadu_si256(at + 1), second));
}

// The 64 cells of a row from the bits of its even cells (`even`, 32 bytes) and odd ones,
// interleaved within each 128-bit lane: the low unpack holds values 0-7 and 16-23, the high
// one values 8-15 and 24-31.
__attribute__((target("avx2"))) KOVRANT_ALWAYS_INLINE void or_held_cells_avx2(std::int32_t* cells, __m256i even,
                                                                            __m256i odd, __m128i low,
                                                                            std::uintptr_t& page) {
    const __m256i lo = _mm256_unpacklo_epi8(even, odd), hi = _mm256_unpackhi_epi8(even, odd);
    write_first(cells, cells + 63, page);
    or_byte_cells_avx2(cells, _mm256_castsi256_si128(lo), low);
    or_byte_cells_avx2(cells + 16, _mm256_castsi256_si128(hi), low);
    or_byte_cells_avx2(cells + 32, _mm256_extracti128_si256(lo, 1), low);
    or_byte_cells_avx2(cells + 48, _mm256_extracti128_si256(hi, 1), low);
}

// The bits of the cells of the 32 held values from j on, gathered over the planes a byte
// per cell (bit bits[k] from plane k): a3 and a2 for the even and odd cells of the upper
// row (value bits 3 and 2), a1 and a0 for those of the lower (bits 1 and 0).
struct GroupBytes {
    __m256i a3, a2, a1, a0;
};
__attribute__((target("avx2"))) KOVRANT_ALWAYS_INLINE GroupBytes gather_held_avx2(const HeldRows& h,
                                                                                std::ptrdiff_t j) {
    const __m256i c8 = _mm256_set1_epi8(8), c4 = _mm256_set1_epi8(4), c2 = _mm256_set1_epi8(2),
                  c1 = _mm256_set1_epi8(1);
    __m256i a3 = _mm256_setzero_si256(), a2 = a3, a1 = a3, a0 = a3;
    for (int k = 0; k < h.count; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h.rows[k] + j));
        const __m256i bit = _mm256_set1_epi8(static_cast<char>(1u << h.bits[k]));
        a3 = _mm256_or_si256(a3, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v, c8), c8), bit));
        a2 = _mm256_or_si256(a2, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v, c4), c4), bit));
        a1 = _mm256_or_si256(a1, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v, c2), c2), bit));
        a0 = _mm256_or_si256(a0, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v, c1), c1), bit));
    }
    return {a3, a2, a1, a0};
}

// The 64 cells a row of the 32 held values from j on: their gathered bytes interleaved,
// widened and ORed in.
__attribute__((target("avx2"))) KOVRANT_ALWAYS_INLINE void merge_held_step_avx2(
    const HeldRows& h, std::ptrdiff_t j, std::int32_t* upper, std::int32_t* lower, __m128i low,
    std::uintptr_t& upper_page, std::uintptr_t& lower_page) {
    const auto [a3, a2, a1, a0] = gather_held_avx2(h, j);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(a3, a2), _mm256_or_si256(a1, a0));
    if (_mm256_testz_si256(any, any)) return;
    or_held_cells_avx2(upper + 2 * j, a3, a2, low, upper_page);
    if (lower != nullptr) or_held_cells_avx2(lower + 2 * j, a1, a0, low, lower_page);
}

// The held values from j on, 32 a step; a row of 64 cells or more ends with one more step
// over its last 64 cells whole (ORing bits again changes nothing), then the lone last value
// of an odd width.
__attribute__((target("avx2"))) KOVRANT_ALWAYS_INLINE void merge_held_from_avx2(const HeldRows& h, std::ptrdiff_t j,
                                                                              int width, std::int32_t* upper,
                                                                              std::int32_t* lower,
                                                                              std::uintptr_t& upper_page,
                                                                              std::uintptr_t& lower_page) {
    const __m128i low = _mm_cvtsi32_si128(h.low);
    for (; 2 * j + 64 <= width; j += 32) merge_held_step_avx2(h, j, upper, lower, low, upper_page, lower_page);
    if (j > 0 && 2 * j < width) {
        const std::ptrdiff_t last = (width - 64) / 2;
        merge_held_step_avx2(h, last, upper, lower, low, upper_page, lower_page);
        j = last + 32;
    }
    merge_held_values(h, j, width, upper, lower, upper_page, lower_page);
}

__attribute__((target("avx2"))) void merge_held_row_avx2(const HeldRows& h, int width, std::int32_t* upper,
                                                         std::int32_t* lower) {
    std::uintptr_t upper_page = 0, lower_page = 0;
    merge_held_from_avx2(h, 0, width, upper, lower, upper_page, lower_page);
}

// The same with AVX-512: 64 values a step, their bits gathered through byte masks (one
// test and one masked add per plane and bit), 16 cells widened at a time; the rest of the
// row as with AVX2. The widening and the lane extracts are written in their zero-masking
// forms with every lane kept: GCC 12's headers start the plain forms from an undefined
// vector, which its uninitialised-value warning then reports.
__attribute__((target(KOVRANT_AVX512))) KOVRANT_ALWAYS_INLINE void or_byte_cells_avx512(std::int32_t* cells,
                                                                                      __m128i bytes, __m128i low) {
    const __m512i bits = _mm512_maskz_sll_epi32(~__mmask16{0}, _mm512_maskz_cvtepu8_epi32(~__mmask16{0}, bytes), low);
    _mm512_storeu_si512(cells, _mm512_or_si512(_mm512_loadu_si512(cells), bits));
}

__attribute__((target(KOVRANT_AVX512))) KOVRANT_ALWAYS_INLINE void or_held_cells_avx512(std::int32_t* cells,
                                                                                      __m512i even, __m512i odd,
                                                                                      __m128i low,
                                                                                      std::uintptr_t& page) {
    // Within each 128-bit lane L, lo holds the cells 32L to 32L + 15 and hi the 16 after.
    const __m512i lo = _mm512_unpacklo_epi8(even, odd), hi = _mm512_unpackhi_epi8(even, odd);
    write_first(cells, cells + 127, page);
    or_byte_cells_avx512(cells, _mm512_maskz_extracti32x4_epi32(~__mmask8{0}, lo, 0), low);
    or_byte_cells_avx512(cells + 16, _mm512_maskz_extracti32x4_epi32(~__mmask8{0}, hi, 0), low);
    or_byte_cells_avx512(cells + 32, _mm512_maskz_extracti32x4_epi32(~__mmask8{0}, lo, 1), low);
    or_byte_cells_avx512(cells + 48, _mm512_maskz_extracti32x4_epi32(~__mmask8{0}, hi, 1), low);
    or_byte_cells_avx512(cells + 64, _mm512_maskz_extracti32x4_epi32(~__mmask8{0}, lo, 2), low);
    or_byte_cells_avx512(cells + 80, _mm512_maskz_extracti32x4_epi32(~__mmask8{0}, hi, 2), low);
    or_byte_cells_avx512(cells + 96, _mm512_maskz_extracti32x4_epi32(~__mmask8{0}, lo, 3), low);
    or_byte_cells_avx512(cells + 112, _mm512_maskz_extracti32x4_epi32(~__mmask8{0}, hi, 3), low);
}

__attribute__((target(KOVRANT_AVX512))) void merge_held_row_avx512(const HeldRows& h, int width, std::int32_t* upper,
                                                                  std::int32_t* lower) {
    std::uintptr_t upper_page = 0, lower_page = 0;
    const __m128i low = _mm_cvtsi32_si128(h.low);
    const __m512i c8 = _mm512_set1_epi8(8), c4 = _mm512_set1_epi8(4), c2 = _mm512_set1_epi8(2),
                  c1 = _mm512_set1_epi8(1);
    std::ptrdiff_t j = 0;
    for (; 2 * j + 128 <= width; j += 64) {
        __m512i a3 = _mm512_setzero_si512(), a2 = a3, a1 = a3, a0 = a3;
        for (int k = 0; k < h.count; ++k) {
            const __m512i v = _mm512_loadu_si512(h.rows[k] + j);
            const __m512i bit = _mm512_set1_epi8(static_cast<char>(1u << h.bits[k]));
            a3 = _mm512_mask_add_epi8(a3, _mm512_test_epi8_mask(v, c8), a3, bit);
            a2 = _mm512_mask_add_epi8(a2, _mm512_test_epi8_mask(v, c4), a2, bit);
            a1 = _mm512_mask_add_epi8(a1, _mm512_test_epi8_mask(v, c2), a1, bit);
            a0 = _mm512_mask_add_epi8(a0, _mm512_test_epi8_mask(v, c1), a0, bit);
        }
        const __m512i any = _mm512_or_si512(_mm512_or_si512(a3, a2), _mm512_or_si512(a1, a0));
        if (_mm512_test_epi8_mask(any, any) == 0) continue;
        or_held_cells_avx512(upper + 2 * j, a3, a2, low, upper_page);
        if (lower != nullptr) or_held_cells_avx512(lower + 2 * j, a1, a0, low, lower_page);
    }
    merge_held_from_avx2(h, j, width, upper, lower, upper_page, lower_page);
}
#endif

// ORs the held planes of one level-0 row into its two quadrant rows (lower null when the
// quadrant's last row is odd), width cells wide.
KOVRANT_ALWAYS_INLINE void merge_held_row(const HeldRows& h, int width, std::int32_t* upper, std::int32_t* lower) {
#ifdef KOVRANT_SSE2
    if (has_avx512) {
        merge_held_row_avx512(h, width, upper, lower);
        return;
    }
    if (has_avx2) {
        merge_held_row_avx2(h, width, upper, lower);
        return;
    }
#endif
    merge_held_row_portable(h, width, upper, lower);
}

// ---- Held planes into 16-bit cells ---------------------------------------------------
//
// The cells of a quadrant whose magnitudes fit 16 bits, kept two bytes each while it is
// decoded (see NarrowQuadrant). The type may alias the 32-bit cells whose place it takes.
using NarrowCell = std::uint16_t __attribute__((may_alias));

// The values from `first` on of a held row into a pair of 16-bit rows, upper and lower (null
// when the quadrant's last row is odd), width cells each: ORed in place or, when `widen`,
// each cell with its bits written as a 32-bit cell at out_upper or out_lower.
template <bool widen>
void narrow_values(const HeldRows& h, std::ptrdiff_t first, int width, NarrowCell* upper, NarrowCell* lower,
                   std::int32_t* out_upper, std::int32_t* out_lower) {
    const auto put = [&](NarrowCell* cells, std::int32_t* out, std::ptrdiff_t c, std::uint32_t bits) {
        const std::uint32_t v = cells[c] | bits << h.low;
        if constexpr (widen)
            out[c] = static_cast<std::int32_t>(v);
        else
            cells[c] = static_cast<std::uint16_t>(v);
    };
    const std::ptrdiff_t count = half_up(width);
    for (std::ptrdiff_t j = first; j < count; ++j) {
        const auto [b3, b2, b1, b0] = gather_held(h, j);
        if (!widen && (b3 | b2 | b1 | b0) == 0) continue;
        const bool right = 2 * j + 1 < width;
        put(upper, out_upper, 2 * j, b3);
        if (right) put(upper, out_upper, 2 * j + 1, b2);
        if (lower == nullptr) continue;
        put(lower, out_lower, 2 * j, b1);
        if (right) put(lower, out_lower, 2 * j + 1, b0);
    }
}

#ifdef KOVRANT_SSE2
// 64 cells of a 16-bit row from their gathered bytes (the even cells' and the odd ones', as
// for or_held_cells_avx2): ORed in, or with `widen` written as 32-bit cells to `out`.
template <bool widen>
__attribute__((target("avx2"))) KOVRANT_ALWAYS_INLINE void narrow_cells_avx2(NarrowCell* cells, std::int32_t* out,
                                                                           __m256i even, __m256i odd, __m128i low) {
    const __m256i lo = _mm256_unpacklo_epi8(even, odd), hi = _mm256_unpackhi_epi8(even, odd);
    const __m128i bytes[4] = {_mm256_castsi256_si128(lo), _mm256_castsi256_si128(hi), _mm256_extracti128_si256(lo, 1),
                              _mm256_extracti128_si256(hi, 1)};
    for (int g = 0; g < 4; ++g) {
        NarrowCell* const from = cells + 16 * g;
        if constexpr (widen) {
            const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 8));
            __m256i* const to = reinterpret_cast<__m256i*>(out + 16 * g);
            _mm256_storeu_si256(to, _mm256_or_si256(_mm256_cvtepu16_epi32(first),
                                                    _mm256_sll_epi32(_mm256_cvtepu8_epi32(bytes[g]), low)));
            _mm256_storeu_si256(to + 1, _mm256_or_si256(_mm256_cvtepu16_epi32(second),
                                                        _mm256_sll_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes[g], 8)), low)));
        } else {
            __m256i* const at = reinterpret_cast<__m256i*>(from);
            _mm256_storeu_si256(at, _mm256_or_si256(_mm256_loadu_si256(at), _mm256_sll_epi16(_mm256_cvtepu8_epi16(bytes[g]), low)));
        }
    }
}

// The 32 held values from j on into their 64 cells a row.
template <bool widen>
__attribute__((target("avx2"))) KOVRANT_ALWAYS_INLINE void narrow_step_avx2(const HeldRows& h, std::ptrdiff_t j,
                                                                          NarrowCell* upper, NarrowCell* lower,
                                                                          std::int32_t* out_upper,
                                                                          std::int32_t* out_lower, __m128i low) {
    const auto [a3, a2, a1, a0] = gather_held_avx2(h, j);
    if constexpr (!widen) {
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a3, a2), _mm256_or_si256(a1, a0));
        if (_mm256_testz_si256(any, any)) return;
    }
    narrow_cells_avx2<widen>(upper + 2 * j, widen ? out_upper + 2 * j : nullptr, a3, a2, low);
    if (lower != nullptr) narrow_cells_avx2<widen>(lower + 2 * j, widen ? out_lower + 2 * j : nullptr, a1, a0, low);
}

// narrow_values 32 values a step; as merge_held_row_avx2, a row of 64 cells or more ends
// with one more step over its last 64 cells whole (the same bits ORed into the same cells).
template <bool widen>
__attribute__((target("avx2"))) void narrow_row_avx2(const HeldRows& h, int width, NarrowCell* upper,
                                                     NarrowCell* lower, std::int32_t* out_upper,
                                                     std::int32_t* out_lower) {
    const __m128i low = _mm_cvtsi32_si128(h.low);
    std::ptrdiff_t j = 0;
    for (; 2 * j + 64 <= width; j += 32) narrow_step_avx2<widen>(h, j, upper, lower, out_upper, out_lower, low);
    if (j > 0 && 2 * j < width) {
        const std::ptrdiff_t last = (width - 64) / 2;
        narrow_step_avx2<widen>(h, last, upper, lower, out_upper, out_lower, low);
        j = last + 32;
    }
    narrow_values<widen>(h, j, width, upper, lower, out_upper, out_lower);
}
#endif

template <bool widen>
KOVRANT_ALWAYS_INLINE void narrow_row(const HeldRows& h, int width, NarrowCell* upper, NarrowCell* lower,
                                      std::int32_t* out_upper, std::int32_t* out_lower) {
#ifdef KOVRANT_SSE2
    if (has_avx2) {
        narrow_row_avx2<widen>(h, width, upper, lower, out_upper, out_lower);
        return;
    }
#endif
    narrow_values<widen>(h, 0, width, upper, lower, out_upper, out_lower);
}

// The quadrant rows of block row i: upper, and lower or null.
struct RowPair {
    std::int32_t* upper;
    std::int32_t* lower;
};
KOVRANT_ALWAYS_INLINE RowPair row_pair(std::int32_t* quadrant, std::ptrdiff_t row_stride, int rows, std::ptrdiff_t i) {
    std::int32_t* upper = quadrant + 2 * i * row_stride;
    return {upper, 2 * i + 1 < rows ? upper + row_stride : nullptr};
}

// ---- Direct form --------------------------------------------------------------------

#ifdef KOVRANT_SSE2
// The nonzero bytes among 16 values of 0 to 15, as two 64-bit sums.
KOVRANT_ALWAYS_INLINE __m128i nonzero_sums(__m128i values) {
    return _mm_sad_epu8(_mm_min_epu8(values, _mm_set1_epi8(1)), _mm_setzero_si128());
}
// The two 64-bit sums added; each is below 2^32 (a sum over one row).
KOVRANT_ALWAYS_INLINE std::size_t sum_of(__m128i sums) {
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums)) +
           std::size_t{static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)))};
}

// 32 values per 16 bytes taken straight from the input block, for read_nybbles: `partial`
// and `held` (0 to 7) are the unread low bits of the byte in front of in.next, where the
// values start. Takes whole steps while count allows and the block holds 16 bytes more;
// returns the values written and adds their nonzero ones to `nonzero`.
std::ptrdiff_t read_nybbles_from_block(InputStream& in, unsigned& partial, int held, std::ptrdiff_t count,
                                       std::uint8_t* out, std::size_t& nonzero) {
    const std::ptrdiff_t steps = std::min<std::ptrdiff_t>(count / 32, (in.end - in.next) / 16);
    if (steps <= 0) return 0;
    // The next byte of the stream, k, is the low `held` bits of byte k - 1 followed by the
    // high 8 - held bits of byte k: shifted within 16-bit lanes, then each byte masked to
    // its own bits.
    const __m128i up = _mm_cvtsi32_si128(8 - held), down = _mm_cvtsi32_si128(held);
    const __m128i up_mask = _mm_set1_epi8(static_cast<char>((0xFFu << (8 - held)) & 0xFFu));
    const __m128i down_mask = _mm_set1_epi8(static_cast<char>(0xFFu >> held));
    const __m128i low = _mm_set1_epi8(0x0F);
    __m128i before = _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(partial & 0xFFu)), 15);
    __m128i sums = _mm_setzero_si128();
    const std::uint8_t* from = in.next;
    for (std::ptrdiff_t k = 0; k < steps; ++k) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * k));
        const __m128i previous = _mm_or_si128(_mm_slli_si128(bytes, 1), _mm_srli_si128(before, 15));
        before = bytes;
        const __m128i aligned = _mm_or_si128(_mm_and_si128(_mm_sll_epi16(previous, up), up_mask),
                                             _mm_and_si128(_mm_srl_epi16(bytes, down), down_mask));
        // Each byte holds two values, the first in its high half.
        const __m128i first = _mm_and_si128(_mm_srli_epi16(aligned, 4), low), second = _mm_and_si128(aligned, low);
        const __m128i a = _mm_unpacklo_epi8(first, second), b = _mm_unpackhi_epi8(first, second);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * k), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * k + 16), b);
        sums = _mm_add_epi64(sums, _mm_add_epi64(nonzero_sums(a), nonzero_sums(b)));
    }
    in.next = from + 16 * steps;
    partial = from[16 * steps - 1];
    nonzero += sum_of(sums);
    return 32 * steps;
}
#endif

// The next count 4-bit values into out[0] to out[count - 1]; returns how many are
// nonzero. With plenty of input, 32 values are taken from the input block at once (with
// SSE2) or 14 from the bit buffer; out needs 2 bytes of slack for the latter.
std::size_t read_nybbles(BitReader& r, std::ptrdiff_t count, std::uint8_t* out) {
    BitReader b = r;
    std::ptrdiff_t j = 0;
    std::size_t nonzero = 0;
#ifdef KOVRANT_SSE2
    if (count >= 32) {
        return_unread_bytes(b);  // at most 7 bits held, of the byte in front of in.next
        unsigned partial = static_cast<unsigned>(b.buffer);
        j = read_nybbles_from_block(*b.in, partial, b.count, count, out, nonzero);
        b.buffer = partial;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (count - j >= 14) {
            if (b.count < 56) {
                fill_bits(b);
                if (b.count < 56) {
                    // At the end of an input block or of the input: one value, exactly.
                    out[j] = static_cast<std::uint8_t>(input_nbits(b, 4));
                    nonzero += out[j++] != 0;
                    continue;
                }
            }
            // The next 56 bits at the top of a word, bytes then in stream order in memory:
            // each byte holds two values, the first in its high half.
            const std::uint64_t pairs = __builtin_bswap64(b.buffer << (64 - b.count));
            b.count -= 56;
            const std::uint64_t high = (pairs >> 4) & 0x0F0F0F0F0F0F0F0Full, low = pairs & 0x0F0F0F0F0F0F0F0Full;
#ifdef KOVRANT_SSE2
            const __m128i values = _mm_unpacklo_epi8(_mm_set_epi64x(0, static_cast<long long>(high)),
                                                     _mm_set_epi64x(0, static_cast<long long>(low)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), values);
#else
            for (int k = 0; k < 7; ++k) {
                out[j + 2 * k] = static_cast<std::uint8_t>(high >> (8 * k));
                out[j + 2 * k + 1] = static_cast<std::uint8_t>(low >> (8 * k));
            }
#endif
            // One bit per nonzero value (the top byte of `pairs` is unused), summed.
            const std::uint64_t any_high = (high | (high >> 1) | (high >> 2) | (high >> 3)) & 0x0001010101010101ull;
            const std::uint64_t any_low = (low | (low >> 1) | (low >> 2) | (low >> 3)) & 0x0001010101010101ull;
            nonzero += static_cast<std::size_t>(((any_high + any_low) * 0x0101010101010101ull) >> 56);
            j += 14;
        }
    }
    for (; j < count; ++j) {
        out[j] = static_cast<std::uint8_t>(input_nbits(b, 4));
        nonzero += out[j] != 0;
    }
    r = b;
    return nonzero;
}

// Huge pages for the image array where the body fills it, when one thread decodes the
// body. The array's pages are touched only where a plane writes nonzero values, so memory
// grows with the data decoded. Huge pages cut the page faults, which cost more than
// decoding on one thread, but one value written commits a whole 2 MiB region. So a region
// gets huge pages only at its first write, and only while the nonzero level-0 values
// decoded so far number 1024 for every huge region given: no more than 2 KiB per value,
// where small pages take up to 4096 bytes for an isolated one (with 8192 per region, more
// of the frame's first planes went through the lists: 1024 decoded it 1.5 ms sooner on one
// thread, medians of 31 interleaved runs, and the mosaic as fast). A region first
// written before the count allows it is deferred: its cells are not written then, each
// nonzero bit bound for it is kept in a list (4 bytes a bit) and ORed in when the region
// gets huge pages at a later write, or by write_deferred() after the last plane (turning
// small pages into a huge page later costs 0.5 to 3 ms a region, about 11 ms on the
// frame). The lists have pages of their own, mapped as they grow and unmapped once
// written, so that they leave nothing behind in the heap for the peak.
// With several threads the array stays in small pages: their faults are spread over the
// merging threads, while the reader's madvise of a region waited for the faults in flight
// there (up to 4 ms a call); without them the frame decoded 2 ms sooner (medians of 81
// interleaved runs: 30.7 -> 28.7 ms) and the mosaic as fast.
class HugePages {
public:
    HugePages(std::int32_t* array, std::size_t cells, std::chrono::nanoseconds slow) : timer_(slow) {
#ifdef MADV_HUGEPAGE
        const auto begin = reinterpret_cast<std::uintptr_t>(array);
        const std::uintptr_t end = begin + cells * sizeof(std::int32_t);
        first_ = (begin + region - 1) & ~(region - 1);
        const std::size_t regions = end > first_ ? (end - first_) / region : 0;
        state_.assign(regions, unwritten);
#else
        (void)array;
        (void)cells;
#endif
    }
    HugePages(const HugePages&) = delete;
    HugePages& operator=(const HugePages&) = delete;
    ~HugePages() {
        for (BitList& list : deferred_) release(list);
    }

    // `values` nonzero level-0 values are about to be written into the quadrant rows from
    // `upper` (and `lower`, when not null), each `width` cells long. True when a region
    // they write is deferred: the row's cells must then go through or_cell() one by one.
    bool before_write(const std::int32_t* upper, const std::int32_t* lower, std::ptrdiff_t width, std::size_t values) {
        if (state_.empty()) return false;
        decoded_ += values;
        if (known(upper, lower, width)) return false;
        bool deferred = note(upper);
        deferred |= note(upper + width - 1);
        if (lower != nullptr) {
            deferred |= note(lower);
            deferred |= note(lower + width - 1);
        }
        if (!deferred) learn(upper, lower, width);
        return deferred;
    }

    // ORs bit `plane` into `cell`, or keeps it for later when the cell's region is deferred;
    // `page` as for write_first.
    void or_cell(std::int32_t* cell, int plane, std::uintptr_t& page) {
        if (note(cell)) {
            const std::size_t r = region_of(cell);
            const auto at = static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(cell) - first_) % region / sizeof *cell);
            if (push(deferred_[r], at << 5 | static_cast<std::uint32_t>(plane))) return;
            // No memory for the list: the region's bits go to small pages.
            state_[r] = small_pages;
            write_list(r);
        }
        or_bit(cell, 1u << plane, page);
    }

    // Nonzero level-0 values decoded and merged later (planes held back, see PlaneStore).
    void note_decoded(std::size_t values) { decoded_ += values; }

    // Before memory in [begin, end) of the array is written as scratch: true when each of
    // its regions has its pages decided, or gets huge pages now by the count of values
    // decoded; false when one of them cannot have them yet (it is deferred then, as a first
    // write into it would be), and nothing may be written there.
    bool claim(const void* begin, const void* end) {
        const auto first = reinterpret_cast<std::uintptr_t>(begin), last = reinterpret_cast<std::uintptr_t>(end);
        for (std::uintptr_t a = first; a < last; a = (a | (region - 1)) + 1)
            if (note(reinterpret_cast<const std::int32_t*>(a))) return false;
        return true;
    }

    // Writes the bits of every region still deferred, in small pages.
    void write_deferred() {
        for (std::size_t r = 0; r < deferred_.size(); ++r)
            if (state_[r] == deferred) {
                state_[r] = small_pages;
                write_list(r);
            }
    }

private:
    static constexpr std::uintptr_t region = std::uintptr_t{2} << 20;
    static constexpr std::size_t values_per_region = 1024;
    static constexpr std::size_t outside = ~std::size_t{0};
    enum : std::uint8_t { unwritten, deferred, small_pages, huge_pages };

    // The bits of a deferred region: cell index in the region << 5 | plane.
    struct BitList {
        std::uint32_t* data = nullptr;
        std::size_t size = 0, capacity = 0;
    };
    static bool push(BitList& list, std::uint32_t entry) {
        if (list.size == list.capacity) {
#ifdef MADV_HUGEPAGE
            const std::size_t bytes = list.capacity == 0 ? std::size_t{1} << 16 : 2 * list.capacity * sizeof entry;
            void* const p = list.data == nullptr
                                ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                : ::mremap(list.data, list.capacity * sizeof entry, bytes, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) return false;
            list.data = static_cast<std::uint32_t*>(p);
            list.capacity = bytes / sizeof entry;
#else
            return false;
#endif
        }
        list.data[list.size++] = entry;
        return true;
    }
    static void release(BitList& list) {
#ifdef MADV_HUGEPAGE
        if (list.data != nullptr) (void)::munmap(list.data, list.capacity * sizeof *list.data);
#endif
        list = BitList{};
    }

    std::size_t region_of(const std::int32_t* cell) const {
        const auto a = reinterpret_cast<std::uintptr_t>(cell);
        if (a < first_ || (a - first_) / region >= state_.size()) return outside;
        return (a - first_) / region;
    }

    // Rows written are checked against one run of addresses known decided, which grows as
    // the rows go, so that most rows cost two comparisons in place of four look-ups: a
    // region, once decided, stays so.
    bool known(const std::int32_t* upper, const std::int32_t* lower, std::ptrdiff_t width) const {
        const auto begin = reinterpret_cast<std::uintptr_t>(upper);
        const auto end = reinterpret_cast<std::uintptr_t>((lower != nullptr ? lower : upper) + width);
        return begin >= known_begin_ && end <= known_end_;
    }
    // After the rows from `upper` (and `lower`) are decided: the run takes in their regions
    // (whatever lies before the first region or after the last is decided too).
    void learn(const std::int32_t* upper, const std::int32_t* lower, std::ptrdiff_t width) {
        const auto bounds = [&](std::uintptr_t a, bool up) -> std::uintptr_t {
            const std::uintptr_t last = first_ + state_.size() * region;
            if (a < first_) return up ? first_ : 0;
            if (a >= last) return up ? ~std::uintptr_t{0} : last;
            const std::uintptr_t start = first_ + (a - first_) / region * region;
            return up ? start + region : start;
        };
        const std::uintptr_t begin = bounds(reinterpret_cast<std::uintptr_t>(upper), false);
        const std::uintptr_t end =
            bounds(reinterpret_cast<std::uintptr_t>((lower != nullptr ? lower : upper) + width - 1), true);
        if (begin <= known_end_ && end >= known_begin_) {
            known_begin_ = std::min(known_begin_, begin);
            known_end_ = std::max(known_end_, end);
        } else {
            known_begin_ = begin;
            known_end_ = end;
        }
    }

    // Before a write into `cell`: true when its region is deferred (and stays so).
    bool note(const std::int32_t* cell) {
        const std::size_t r = region_of(cell);
        if (r == outside) return false;
        std::uint8_t& s = state_[r];
        if (s == huge_pages || s == small_pages) return false;
        if (timer_.given_up()) {
            const bool was_deferred = s == deferred;
            s = small_pages;
            if (was_deferred) write_list(r);
            return false;
        }
        if ((huge_ + 1) * values_per_region > decoded_) {
            if (s == unwritten) {
                s = deferred;
                if (deferred_.size() <= r) deferred_.resize(r + 1);
            }
            return true;
        }
        ++huge_;
#ifdef MADV_HUGEPAGE
        (void)::madvise(reinterpret_cast<void*>(first_ + r * region), region, MADV_HUGEPAGE);
#endif
        write_timed(r);
        const bool was_deferred = s == deferred;
        s = huge_pages;
        if (was_deferred) write_list(r);
        return false;
    }

    // The region's first write, which commits its huge page here in place of the caller's
    // write after it, timed: where fresh memory comes slowly, huge pages stop (see
    // HugePageTimer).
    void write_timed(std::size_t r) {
        auto* const cell = reinterpret_cast<std::int32_t*>(first_ + r * region);
        timer_.first_write(1, [cell] { __atomic_fetch_or(cell, 0, __ATOMIC_RELAXED); });
    }

    void write_list(std::size_t r) {
        BitList& list = deferred_[r];
        std::int32_t* const cells = reinterpret_cast<std::int32_t*>(first_ + r * region);
        std::uintptr_t page = 0;
        for (std::size_t k = 0; k < list.size; ++k) or_bit(cells + (list.data[k] >> 5), 1u << (list.data[k] & 31), page);
        release(list);
    }

    // The first access to a page of the array must be a write (see write_first): an atomic
    // OR where the page differs from the one last seen.
    static void or_bit(std::int32_t* cell, std::uint32_t bit, std::uintptr_t& page) {
        const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(cell) >> 12;
        if (p != page) {
            page = p;
            __atomic_fetch_or(cell, static_cast<std::int32_t>(bit), __ATOMIC_RELAXED);
        } else {
            *cell = static_cast<std::int32_t>(static_cast<std::uint32_t>(*cell) | bit);
        }
    }

    HugePageTimer timer_;
    std::uintptr_t first_ = 0;
    std::vector<std::uint8_t> state_;  // per region
    std::vector<BitList> deferred_;    // per region, up to the last one deferred
    std::size_t decoded_ = 0;          // nonzero level-0 values so far
    std::size_t huge_ = 0;             // regions given huge pages
    std::uintptr_t known_begin_ = 0, known_end_ = 0;  // see known()
};

// The nonzero values among the n at `values`.
std::size_t nonzero_count(const std::uint8_t* values, std::ptrdiff_t n) {
    std::size_t count = 0;
    std::ptrdiff_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, values + k, sizeof word);
        if (word == 0) continue;
        // One bit per nonzero byte, then their sum in the top byte.
        word |= word >> 4;
        word |= word >> 2;
        word |= word >> 1;
        count += static_cast<std::size_t>(((word & 0x0101010101010101ull) * 0x0101010101010101ull) >> 56);
    }
    for (; k < n; ++k) count += values[k] != 0;
    return count;
}

// Bit `plane` of one row of level-0 values into the quadrant rows p, cell by cell through
// `pages`, for rows that write into a deferred region (rows of the first, sparse planes).
void or_row_cells(HugePages& pages, const RowPair& p, const std::uint8_t* values, int cols, int plane) {
    const std::ptrdiff_t count = half_up(cols);
    std::uintptr_t upper_page = 0, lower_page = 0;
    for (std::ptrdiff_t j = 0; j < count; ++j) {
        if ((j & 7) == 0 && j + 8 <= count) {
            std::uint64_t word;
            std::memcpy(&word, values + j, sizeof word);
            if (word == 0) {
                j += 7;
                continue;
            }
        }
        const unsigned v = values[j];
        if (v == 0) continue;
        const bool right = 2 * j + 1 < cols;
        if ((v & 8u) != 0) pages.or_cell(p.upper + 2 * j, plane, upper_page);
        if ((v & 4u) != 0 && right) pages.or_cell(p.upper + 2 * j + 1, plane, upper_page);
        if (p.lower == nullptr) continue;
        if ((v & 2u) != 0) pages.or_cell(p.lower + 2 * j, plane, lower_page);
        if ((v & 1u) != 0 && right) pages.or_cell(p.lower + 2 * j + 1, plane, lower_page);
    }
}

// Where the level-0 rows of one plane go: a row is placed at sink.buffer(i, scratch row),
// then sink.row(i, values, nonzero) takes block row i (0 to half_up(rows) - 1) with its
// half_up(cols) values, `nonzero` of them not 0; each row of a plane arrives once. A sink
// may also have begin(values), told before the first row about how many of the plane's
// level-0 values are nonzero (the members of set parent bits).

// Merges each row into its two quadrant rows at once.
struct MergeSink {
    std::int32_t* quadrant;
    std::ptrdiff_t row_stride;
    int rows, cols, plane;
    HugePages* pages = nullptr;

    // Where row i is placed before row(i, ...) takes it: the plane's one row of scratch.
    std::uint8_t* buffer(std::ptrdiff_t, std::uint8_t* scratch_row) const { return scratch_row; }

    void row(std::ptrdiff_t i, const std::uint8_t* values, std::size_t nonzero) const {
        if (nonzero == 0) return;
        const RowPair p = row_pair(quadrant, row_stride, rows, i);
        if (pages != nullptr && pages->before_write(p.upper, p.lower, cols, nonzero)) {
            or_row_cells(*pages, p, values, cols, plane);
            return;
        }
        merge_row(values, cols, p.upper, p.lower, plane);
    }
};

// A direct plane: every level-0 value in 4 bits, row-major, each row to the sink as read.
// `row` holds half_up(cols) bytes and the slack of read_nybbles.
template <typename Sink>
void read_direct_plane(BitReader& r, int rows, int cols, std::uint8_t* row, Sink& sink) {
    if constexpr (requires { Sink::takes_packed; }) {
        if (sink.packed(r, row)) return;
    }
    if constexpr (requires { sink.begin(std::size_t{}); })
        sink.begin(static_cast<std::size_t>(half_up(rows)) * static_cast<std::size_t>(half_up(cols)));
    for (std::ptrdiff_t i = 0; i < half_up(rows); ++i) {
        std::uint8_t* const to = sink.buffer(i, row);
        const std::size_t nonzero = read_nybbles(r, half_up(cols), to);
        sink.row(i, to, nonzero);
    }
}

// ---- Quadtree form ------------------------------------------------------------------
//
// A level is expanded in three steps: count the parent bits that have a member, read that
// many codes in one go, then place them: each member whose parent bit is set takes the
// next code, the others 0, in the stream's order (positions in descending row-major order).

constexpr std::uint8_t nybble_bits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// The set bits of a word in a few shifts and one multiply: std::popcount is a library
// call where the build does not assume the processor's popcount instruction.
[[nodiscard]] constexpr std::size_t bit_count(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<std::size_t>((x * 0x0101010101010101ull) >> 56);
}
static_assert(bit_count(0xFFFFFFFFFFFFFFFFull) == 64 && bit_count(0x0F01000000000080ull) == 6);

// The set bits of the n values (0 to 15) at `values`.
std::size_t value_bits_portable(const std::uint8_t* values, std::size_t n) {
    std::size_t count = 0, k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, values + k, sizeof word);
        count += bit_count(word);
    }
    for (; k < n; ++k) count += nybble_bits[values[k]];
    return count;
}

#ifdef KOVRANT_SSE2
// value_bits_portable with one byte shuffle per 16 values (each value's bit count looked up
// in a register), for processors with SSSE3.
__attribute__((target("ssse3"))) std::size_t value_bits_ssse3(const std::uint8_t* values, std::size_t n) {
    const __m128i table = _mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    __m128i sums = _mm_setzero_si128();
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + k));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_shuffle_epi8(table, v), _mm_setzero_si128()));
    }
    std::size_t count = sum_of(sums);
    for (; k < n; ++k) count += nybble_bits[values[k]];
    return count;
}

// The same with 32 values a step, for processors with AVX2; the count of every parent row
// of every level goes through here before its codes are read.
__attribute__((target("avx2"))) std::size_t value_bits_avx2(const std::uint8_t* values, std::size_t n) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                           0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    __m256i sums = _mm256_setzero_si256();
    std::size_t k = 0;
    for (; k + 32 <= n; k += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + k));
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(_mm256_shuffle_epi8(table, v), _mm256_setzero_si256()));
    }
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return sum_of(half) + value_bits_ssse3(values + k, n - k);
}

// The same with 64 values a step and the last few through a masked load, for processors
// with AVX-512.
__attribute__((target(KOVRANT_AVX512))) std::size_t value_bits_avx512(const std::uint8_t* values, std::size_t n) {
    const __m512i table = _mm512_set4_epi32(0x04030302, 0x03020201, 0x03020201, 0x02010100);
    __m512i sums = _mm512_setzero_si512();
    std::size_t k = 0;
    for (; k + 64 <= n; k += 64) {
        const __m512i v = _mm512_loadu_si512(values + k);
        sums = _mm512_add_epi64(sums, _mm512_sad_epu8(_mm512_shuffle_epi8(table, v), _mm512_setzero_si512()));
    }
    if (k < n) {
        const __m512i v = _mm512_maskz_loadu_epi8(_bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n - k)), values + k);
        sums = _mm512_add_epi64(sums, _mm512_sad_epu8(_mm512_shuffle_epi8(table, v), _mm512_setzero_si512()));
    }
    // (the extracts' zero-masking forms, as in merge_held_row_avx512)
    const __m256i quarter = _mm256_add_epi64(_mm512_maskz_extracti64x4_epi64(0xFF, sums, 0),
                                             _mm512_maskz_extracti64x4_epi64(0xFF, sums, 1));
    return sum_of(_mm_add_epi64(_mm256_castsi256_si128(quarter), _mm256_extracti128_si256(quarter, 1)));
}
#endif

std::size_t value_bits(const std::uint8_t* values, std::size_t n) {
#ifdef KOVRANT_SSE2
    if (has_avx512) return value_bits_avx512(values, n);
    if (has_avx2) return value_bits_avx2(values, n);
    if (has_ssse3) return value_bits_ssse3(values, n);
#endif
    return value_bits_portable(values, n);
}

// The number of codes that expanding the half_up(rows) x half_up(cols) parents at `values`
// into rows x cols positions reads: their set bits, except those of members beyond the
// last row or column, which are ignored. Values are 0 to 15.
std::size_t count_member_bits(const std::uint8_t* values, int rows, int cols) {
    const std::ptrdiff_t parent_rows = half_up(rows), parent_cols = half_up(cols);
    std::size_t count = value_bits(values, static_cast<std::size_t>(parent_rows * parent_cols));
    const std::uint8_t* last_row = values + (parent_rows - 1) * parent_cols;
    if (cols & 1)  // no odd column: bits 2 and 0 have no member
        for (std::ptrdiff_t i = 0; i < parent_rows; ++i) count -= nybble_bits[values[i * parent_cols + parent_cols - 1] & 5u];
    if (rows & 1)  // no odd row: bits 1 and 0 have no member
        for (std::ptrdiff_t j = 0; j < parent_cols; ++j) count -= nybble_bits[last_row[j] & 3u];
    if ((rows & 1) && (cols & 1)) count += last_row[parent_cols - 1] & 1u;  // bit 0 taken twice
    return count;
}

// The set bits of the n values at `values` within `mask` (a nybble mask) alone.
std::size_t masked_value_bits(const std::uint8_t* values, std::size_t n, unsigned mask) {
    const std::uint64_t word_mask = 0x0101010101010101ull * mask;
    std::size_t count = 0, k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, values + k, sizeof word);
        count += bit_count(word & word_mask);
    }
    for (; k < n; ++k) count += nybble_bits[values[k] & mask];
    return count;
}

// The codes that expanding level-1 row `row` into level 0 (rows0 x cols0 positions) reads,
// as count_member_bits counts them over the row, from the row's own codes: the `count` codes
// at `codes` in stream order, the row's positions descending, so that the first is the last
// position's when its parent bit `last_bit` (of the last parent, `last_parent`) is set.
std::size_t level_zero_codes(const std::uint8_t* codes, std::size_t count, std::ptrdiff_t row, int rows0, int cols0,
                             unsigned last_parent, unsigned last_bit) {
    if (count == 0) return 0;
    std::size_t bits = value_bits(codes, count);
    const unsigned last = (last_parent >> last_bit) & 1u ? codes[0] : 0u;
    const bool odd_column = (cols0 & 1) != 0, one_row = 2 * row + 1 >= rows0;
    if (odd_column) bits -= nybble_bits[last & 5u];  // its odd members lie beyond the last column
    if (one_row) bits -= masked_value_bits(codes, count, 3u);  // its lower members beyond the last row
    if (odd_column && one_row) bits += last & 1u;  // bit 0 taken twice
    return bits;
}

// The next code for a member whose parent bit is `set` (0 or 1), else 0; the codes move
// on only for a set bit. Branch-free, since parent bits follow the image and defeat
// prediction. Reading codes[0] for a clear bit past the last code needs the buffer's slack.
KOVRANT_ALWAYS_INLINE unsigned take_code(const std::uint8_t*& codes, unsigned set) {
    const unsigned value = codes[0] & (0u - set);
    codes += set;
    return value;
}

// The parents' bits of one row pass: the row of odd positions uses bits 0 (odd column) and
// 1 (even column) of each parent, the row of even positions bits 2 and 3; `shift` is 0 or
// 2, and (parent >> shift) & 1 is the odd-column bit, & 2 the even-column bit.

// Places the members of parents[k] (columns 2k + 1 and 2k, in this order), k from `k` down
// to `last`, one parent at a time.
KOVRANT_ALWAYS_INLINE void place_parents(const std::uint8_t*& codes, const std::uint8_t* parents, std::ptrdiff_t k,
                                         std::ptrdiff_t last, std::uint8_t* out, int shift) {
    for (; k >= last; --k) {
        const unsigned v = static_cast<unsigned>(parents[k]) >> shift;
        const unsigned odd = take_code(codes, v & 1u);
        const unsigned even = take_code(codes, (v >> 1) & 1u);
        out[2 * k + 1] = static_cast<std::uint8_t>(odd);
        out[2 * k] = static_cast<std::uint8_t>(even);
    }
}

// One row of a finer level (cols positions) from one row of its parents, last position
// first: the position at column c has parent parents[c / 2]. In place (out within the
// parents' buffer) is safe as the level loop uses it: every store lands at or above the
// parents it comes from, which have been read by then.
void place_row_portable(const std::uint8_t*& codes_in, const std::uint8_t* parents, int cols, std::uint8_t* out,
                        int shift) {
    const std::uint8_t* codes = codes_in;
    std::ptrdiff_t k = half_up(cols) - 1;
    if (cols & 1) {  // the last parent has no odd member
        out[2 * k] = static_cast<std::uint8_t>(take_code(codes, (parents[k] >> (shift + 1)) & 1u));
        --k;
    }
    const std::uint64_t both = 0x0303030303030303ull << shift;
    for (; k >= 7; k -= 8) {
        std::uint64_t word;
        std::memcpy(&word, parents + k - 7, sizeof word);
        if ((word & both) == 0)  // eight empty parents: sparse planes skip most of a level
            std::memset(out + 2 * (k - 7), 0, 16);
        else
            place_parents(codes, parents, k, k - 7, out, shift);
    }
    place_parents(codes, parents, k, 0, out, shift);
    codes_in = codes;
}

#ifdef KOVRANT_SSE2
// For 4 parents: an 8-bit mask of their members with a code, in stream order (bit 0 the
// odd member of the last parent), and per mask the byte shuffle that spreads the codes
// over the members in memory order, 0 where there is no code.
struct SpreadTables {
    std::uint8_t shuffle[256][8];
    std::uint8_t count[256];
};
constexpr SpreadTables make_spread_tables() {
    SpreadTables t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned rank = 0;
        for (int i = 0; i < 8; ++i) {  // stream position i is memory byte 7 - i
            t.shuffle[mask][7 - i] = (mask >> i) & 1u ? static_cast<std::uint8_t>(rank++) : 0x80;
        }
        t.count[mask] = static_cast<std::uint8_t>(rank);
    }
    return t;
}
constexpr SpreadTables spread_tables = make_spread_tables();

// The members of parents[k] down to parents[0] (k + 1 parents, two members each), one
// byte shuffle per 4 parents, for processors with SSSE3.
__attribute__((target("ssse3"))) KOVRANT_ALWAYS_INLINE void place_pairs_ssse3(const std::uint8_t*& codes_in,
                                                                             const std::uint8_t* parents,
                                                                             std::ptrdiff_t k, std::uint8_t* out,
                                                                             int shift) {
    const std::uint8_t* codes = codes_in;
    // 16 parents at a time: their four masks at once (each parent's two bits, weighted by
    // its place in the stream and summed over pairs, then over pairs of pairs).
    const __m128i shift_count = _mm_cvtsi32_si128(shift), two_bits = _mm_set1_epi8(3);
    const __m128i pair_weights = _mm_set1_epi16(0x0104), quad_weights = _mm_set1_epi32(0x00010010);
    for (; k >= 15; k -= 16) {
        const __m128i bits = _mm_and_si128(
            _mm_srl_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(parents + k - 15)), shift_count), two_bits);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(bits, _mm_setzero_si128())) == 0xFFFF) {
            // 16 empty parents: sparse planes skip most of a row
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * (k - 15)), _mm_setzero_si128());
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * (k - 15) + 16), _mm_setzero_si128());
            continue;
        }
        // 32-bit lane g: the mask of parents k - 15 + 4g to k - 12 + 4g.
        alignas(16) std::uint32_t masks[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(masks),
                        _mm_madd_epi16(_mm_maddubs_epi16(bits, pair_weights), quad_weights));
        for (int g = 3; g >= 0; --g) {
            const unsigned mask = masks[g];
            const __m128i spread = _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes)),
                                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(spread_tables.shuffle[mask])));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * (k - 15 + 4 * g)), spread);
            codes += spread_tables.count[mask];
        }
    }
    for (; k >= 3; k -= 4) {
        std::uint32_t word;
        std::memcpy(&word, parents + k - 3, sizeof word);
        // Byte m of `bits` holds the two member bits of parents[k - m].
        const std::uint32_t bits = __builtin_bswap32((word >> shift) & 0x03030303u);
        const unsigned mask = (bits | (bits >> 6) | (bits >> 12) | (bits >> 18)) & 0xFFu;
        const __m128i spread = _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes)),
                                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(spread_tables.shuffle[mask])));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * (k - 3)), spread);
        codes += spread_tables.count[mask];
    }
    place_parents(codes, parents, k, 0, out, shift);
    codes_in = codes;
}

// place_row_portable through place_pairs_ssse3.
__attribute__((target("ssse3"))) void place_row_ssse3(const std::uint8_t*& codes, const std::uint8_t* parents,
                                                      int cols, std::uint8_t* out, int shift) {
    std::ptrdiff_t k = half_up(cols) - 1;
    if (cols & 1) {
        out[2 * k] = static_cast<std::uint8_t>(take_code(codes, (parents[k] >> (shift + 1)) & 1u));
        --k;
    }
    place_pairs_ssse3(codes, parents, k, out, shift);
}

// The same with 32 parents a step, for processors with AVX-512 and its byte expansion: the
// 64 members' bits make a mask in memory order (bit 2q the even member of parent q, bit
// 2q + 1 its odd one), the n codes they take are loaded as the top bytes of a vector (a
// masked load: nothing outside them is read), reversed, since the stream takes the members
// from the last one down, and expanded into the members whose bit is set.
__attribute__((target(KOVRANT_AVX512))) void place_row_avx512(
    const std::uint8_t*& codes_in, const std::uint8_t* parents, int cols, std::uint8_t* out, int shift) {
    const std::uint8_t* codes = codes_in;
    std::ptrdiff_t k = half_up(cols) - 1;
    if (cols & 1) {
        out[2 * k] = static_cast<std::uint8_t>(take_code(codes, (parents[k] >> (shift + 1)) & 1u));
        --k;
    }
    const __m512i select = _mm512_set1_epi16(static_cast<short>((2u << shift) | (1u << shift) << 8));
    const __m512i reverse = _mm512_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                            21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39,
                                            40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58,
                                            59, 60, 61, 62, 63);
    for (; k >= 31; k -= 32) {
        const __m512i wide =
            _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(parents + k - 31)));
        const __mmask64 members = _mm512_test_epi8_mask(_mm512_or_si512(wide, _mm512_slli_epi16(wide, 8)), select);
        const auto n = static_cast<unsigned>(_mm_popcnt_u64(members));
        const __mmask64 top = ~_bzhi_u64(~std::uint64_t{0}, 64 - n);
        const auto from = reinterpret_cast<std::uintptr_t>(codes) + n - 64;
        const __m512i taken = _mm512_maskz_loadu_epi8(top, reinterpret_cast<const void*>(from));
        // (the permute's zero-masking form with every lane kept, as in merge_held_row_avx512)
        const __m512i placed =
            _mm512_maskz_expand_epi8(members, _mm512_maskz_permutexvar_epi8(~__mmask64{0}, reverse, taken));
        _mm512_storeu_si512(out + 2 * (k - 31), placed);
        codes += n;
    }
    place_pairs_ssse3(codes, parents, k, out, shift);
    codes_in = codes;
}

#endif

KOVRANT_ALWAYS_INLINE void place_row(const std::uint8_t*& codes, const std::uint8_t* parents, int cols,
                                     std::uint8_t* out, int shift) {
#ifdef KOVRANT_SSE2
    if (has_avx512) {
        place_row_avx512(codes, parents, cols, out, shift);
        return;
    }
    if (has_ssse3) {
        place_row_ssse3(codes, parents, cols, out, shift);
        return;
    }
#endif
    place_row_portable(codes, parents, cols, out, shift);
}

// Scratch of one quadrant: the levels above 0 (level 1 is the largest; each grows in
// place), the codes of one parent row, and one row of level 0, each with slack behind it.
// Level 0 is never held whole and every level's codes are read and placed one parent row
// at a time, so the scratch stays near 1/64 of a byte per cell.
struct QuadrantScratch {
    std::unique_ptr<std::uint8_t[], FreeDeleter> memory;
    std::uint8_t* values = nullptr;
    std::uint8_t* codes = nullptr;
    std::uint8_t* row = nullptr;
};
constexpr std::size_t slack = 16;

// calloc: every byte defined, and untouched pages of a huge quadrant cost nothing.
QuadrantScratch allocate_quadrant_scratch(int rows, int cols) {
    const std::size_t level1 = static_cast<std::size_t>(level_size(rows, 2)) * static_cast<std::size_t>(level_size(cols, 2));
    const std::size_t row0 = static_cast<std::size_t>(half_up(cols));
    const std::size_t codes = 2 * row0;  // the codes of one parent row
    QuadrantScratch scratch;
    scratch.memory.reset(static_cast<std::uint8_t*>(std::calloc(level1 + slack + codes + slack + row0 + slack, 1)));
    if (!scratch.memory) fail("qtree_decode: insufficient memory\n");
    scratch.values = scratch.memory.get();
    scratch.codes = scratch.values + level1 + slack;
    scratch.row = scratch.codes + codes + slack;
    return scratch;
}

// One plane in the quadtree form, after its format code, its level-0 rows to the sink.
// levels is the level count L of the quadrant.
template <typename Sink>
void read_quadtree_plane(BitReader& r, const QuadrantScratch& scratch, int levels, int rows, int cols, Sink& sink) {
    const unsigned top = next_code(r);
    if (levels <= 1) {
        // At most 2 x 2 cells: the top value is the one level-0 value.
        std::uint8_t* const only = sink.buffer(0, scratch.row);
        only[0] = static_cast<std::uint8_t>(top);
        sink.row(0, only, top != 0);
        return;
    }
    std::uint8_t* values = scratch.values;
    values[0] = static_cast<std::uint8_t>(top);  // level L - 1, 1 x 1
    const int rows0 = half_up(rows), cols0 = half_up(cols);
    for (int t = levels - 2; t >= 1; --t) {
        // Level t has level_size(n, t + 1) positions along a side of n cells. Its codes are
        // read one parent row at a time, so that no level's codes are ever held whole.
        const int level_rows = level_size(rows, t + 1), level_cols = level_size(cols, t + 1);
        const std::ptrdiff_t parent_cols = half_up(level_cols);
        for (std::ptrdiff_t i = half_up(level_rows) - 1; i >= 0; --i) {
            const std::uint8_t* parents = values + i * parent_cols;
            const bool two_rows = 2 * i + 1 < level_rows;
            if constexpr (requires { Sink::takes_level_one; }) {
                if (t == 1) {
                    // Level 1 goes to the sink as its codes, unplaced (see below).
                    const std::size_t count = count_member_bits(parents, two_rows ? 2 : 1, level_cols);
                    (void)read_codes(r, count, sink.level_one_buffer());
                    sink.level_one(i, parents, count);
                    continue;
                }
            }
            read_codes(r, count_member_bits(parents, two_rows ? 2 : 1, level_cols), scratch.codes);
            const std::uint8_t* codes = scratch.codes;
            // In place: going backwards, a position is written only after every parent at or
            // above its index has been read for the last time.
            if (two_rows) place_row(codes, parents, level_cols, values + (2 * i + 1) * level_cols, 0);
            place_row(codes, parents, level_cols, values + 2 * i * level_cols, 2);
        }
    }
    // Level 0 from the level-1 values, one parent row (two rows of level 0) at a time, in
    // the stream's order: the last parent row first, its lower row before its upper one.
    const std::ptrdiff_t parent_cols = half_up(cols0);
    if constexpr (requires { sink.begin(std::size_t{}); }) sink.begin(count_member_bits(values, rows0, cols0));
    // When level 1 went to the sink unplaced, the codes each of its rows takes come from
    // its own codes, kept by the sink, and from level 2, still in place: the codes of a level-2
    // row are its lower level-1 row's (bits 1 and 0 of the level-2 values) followed by its upper
    // row's (bits 3 and 2); where level 1 has an odd width, the last level-2 value has no odd
    // member and its even one is the last position.
    bool level_one_codes = false;
    if constexpr (requires { Sink::takes_level_one; }) level_one_codes = levels > 2;
    const int level_one_rows = half_up(rows0);
    const std::ptrdiff_t grand_cols = half_up(parent_cols);
    const unsigned odd_width = static_cast<unsigned>(parent_cols & 1);
    const std::uint8_t* one_codes = nullptr;  // the codes of the level-2 row at hand, or null
    std::size_t lower_count = 0, upper_count = 0;
    unsigned last_grand = 0;
    // The level-0 codes of level-1 row i, the rows taken in the stream's order.
    const auto count_from_level_one = [&](std::ptrdiff_t i) -> std::size_t {
        if constexpr (requires { Sink::takes_level_one; }) {
            const std::ptrdiff_t k = i / 2;
            const bool lower = i % 2 == 1, pair = 2 * k + 1 < level_one_rows;
            if (lower || !pair) {  // the first of level-2 row k's rows in this order
                const std::uint8_t* const grands = values + k * grand_cols;
                const std::size_t all = count_member_bits(grands, pair ? 2 : 1, static_cast<int>(parent_cols));
                upper_count = pair ? masked_value_bits(grands, static_cast<std::size_t>(grand_cols), 12u) -
                                         (odd_width ? (grands[grand_cols - 1] >> 2) & 1u : 0u)
                                   : all;
                lower_count = all - upper_count;
                last_grand = grands[grand_cols - 1];
                one_codes = all != 0 ? sink.level_one_codes(k) : nullptr;
            }
            if (one_codes == nullptr) return 0;
            return lower ? level_zero_codes(one_codes, lower_count, i, rows0, cols0, last_grand, odd_width)
                         : level_zero_codes(one_codes + lower_count, upper_count, i, rows0, cols0, last_grand,
                                            2 + odd_width);
        } else {
            (void)i;
            return 0;
        }
    };
    for (std::ptrdiff_t i = half_up(rows0) - 1; i >= 0; --i) {
        const std::uint8_t* row_parents = values + i * parent_cols;
        const bool two_rows = 2 * i + 1 < rows0;
        const std::size_t count =
            level_one_codes ? count_from_level_one(i) : count_member_bits(row_parents, two_rows ? 2 : 1, cols0);
        if (count == 0) continue;  // both rows all zero: nothing to place or merge
        if constexpr (requires { Sink::takes_codes; }) {
            // The sink places the two rows itself, from their parents and codes.
            const bool zero_code = read_codes(r, count, sink.code_buffer());
            sink.codes(i, row_parents, count, zero_code);
            continue;
        }
        // A row's nonzero values are the codes it takes, unless a code is 0.
        const bool zero_code = read_codes(r, count, scratch.codes);
        const std::uint8_t* codes = scratch.codes;
        const auto nonzero = [&](const std::uint8_t* row, const std::uint8_t* first_code) {
            return zero_code ? nonzero_count(row, cols0) : static_cast<std::size_t>(codes - first_code);
        };
        if (two_rows) {
            std::uint8_t* const lower = sink.buffer(2 * i + 1, scratch.row);
            const std::uint8_t* const first = codes;
            place_row(codes, row_parents, cols0, lower, 0);
            sink.row(2 * i + 1, lower, nonzero(lower, first));
        }
        std::uint8_t* const upper = sink.buffer(2 * i, scratch.row);
        const std::uint8_t* const first = codes;
        place_row(codes, row_parents, cols0, upper, 2);
        sink.row(2 * i, upper, nonzero(upper, first));
    }
}

// The planes of one quadrant, plane_count - 1 down to 0, each with its format code; the
// sink is made for each plane by make_sink(plane). `scratch` is for a quadrant of at least
// rows x cols cells.
template <typename MakeSink>
void decode_planes(BitReader& r, const QuadrantScratch& scratch, int rows, int cols, int plane_count,
                   MakeSink&& make_sink) {
    const int levels = level_count(rows > cols ? rows : cols);
    for (int plane = plane_count - 1; plane >= 0; --plane) {
        const unsigned format = input_nbits(r, 4);
        if (format != 0 && format != 15) fail("qtree_decode: bad format code %x\n", format);
        auto&& sink = make_sink(plane);
        if (format == 0)
            read_direct_plane(r, rows, cols, scratch.row, sink);
        else
            read_quadtree_plane(r, scratch, levels, rows, cols, sink);
    }
}

// ---- Sign bits ----------------------------------------------------------------------

// For a mask of up to 4 positions and as many sign bits, the first bit read the most
// significant: the bits spread over the positions, the first bit to the lowest position.
constexpr std::array<std::array<std::uint8_t, 16>, 16> make_deposit_first() {
    std::array<std::array<std::uint8_t, 16>, 16> table{};
    for (unsigned mask = 0; mask < 16; ++mask) {
        const unsigned n = nybble_bits[mask];
        for (unsigned bits = 0; bits < (1u << n); ++bits) {
            unsigned result = 0, taken = 0;
            for (unsigned position = 0; position < 4; ++position) {
                if (((mask >> position) & 1u) == 0) continue;
                if ((bits >> (n - 1 - taken)) & 1u) result |= 1u << position;
                ++taken;
            }
            table[mask][bits] = static_cast<std::uint8_t>(result);
        }
    }
    return table;
}
constexpr auto deposit_first = make_deposit_first();

// Takes one sign bit per nonzero coefficient of 8 (coefficient k nonzero when bit k of
// `nonzero` is set, the sign bits in coefficient order) and returns which are negative,
// bit k for coefficient k.
KOVRANT_ALWAYS_INLINE unsigned take_eight_signs(BitReader& b, unsigned nonzero) {
    const unsigned low = nonzero & 15u, high = nonzero >> 4;
    const unsigned low_bits = nybble_bits[low], needed = low_bits + nybble_bits[high];
    if (b.count < static_cast<int>(needed)) {
        fill_bits(b);
        if (b.count < static_cast<int>(needed)) bit_input_exhausted("input_bit");
    }
    b.count -= static_cast<int>(needed);
    const unsigned bits = static_cast<unsigned>(b.buffer >> b.count) & ((1u << needed) - 1u);
    const unsigned high_bits = needed - low_bits;
    return deposit_first[low][bits >> high_bits] | (deposit_first[high][bits & ((1u << high_bits) - 1u)] << 4);
}

#ifdef KOVRANT_SSE2
// Negates the coefficients of values[0..4) whose bit in `negative` is set (bit k for k).
KOVRANT_ALWAYS_INLINE void negate_four(std::int32_t* values, unsigned negative) {
    const __m128i lanes = _mm_setr_epi32(1, 2, 4, 8);
    const __m128i flip = _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(static_cast<int>(negative)), lanes), lanes);
    __m128i* at = reinterpret_cast<__m128i*>(values);
    _mm_storeu_si128(at, _mm_sub_epi32(_mm_xor_si128(_mm_loadu_si128(at), flip), flip));
}

// Bit k set for each nonzero values[k], k = 0 to 3.
KOVRANT_ALWAYS_INLINE unsigned nonzero_four(const std::int32_t* values) {
    const __m128i zero = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)), _mm_setzero_si128());
    return ~static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(zero))) & 15u;
}
#endif

// One sign bit per nonzero coefficient, in array order, 1 for negative, 8 coefficients per
// step; `tail` takes the last fewer than 8 one at a time.
void apply_signs_portable(BitReader& r, std::int32_t* array, std::size_t n) {
    BitReader b = r;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::int32_t* const values = array + k;
        unsigned nonzero = 0;
        for (int j = 0; j < 8; ++j) nonzero |= static_cast<unsigned>(values[j] != 0) << j;
        if (nonzero == 0) continue;
        const unsigned negative = take_eight_signs(b, nonzero);
        for (int j = 0; j < 8; ++j) {
            const std::uint32_t flip = 0u - ((negative >> j) & 1u);
            values[j] = static_cast<std::int32_t>((static_cast<std::uint32_t>(values[j]) ^ flip) - flip);
        }
    }
    for (; k < n; ++k) {
        const std::uint32_t c = static_cast<std::uint32_t>(array[k]);
        if (c != 0 && input_bit(b) != 0) array[k] = static_cast<std::int32_t>(0u - c);
    }
    r = b;
}

#ifdef KOVRANT_SSE2
// apply_signs_portable with 4 coefficients per vector; the last fewer than 8 go to it.
void apply_signs_sse2(BitReader& r, std::int32_t* array, std::size_t n) {
    BitReader b = r;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::int32_t* const values = array + k;
        const unsigned nonzero = nonzero_four(values) | (nonzero_four(values + 4) << 4);
        if (nonzero == 0) continue;
        const unsigned negative = take_eight_signs(b, nonzero);
        negate_four(values, negative);
        negate_four(values + 4, negative >> 4);
    }
    r = b;
    if (k < n) apply_signs_portable(r, array + k, n - k);
}
#endif

#ifdef KOVRANT_SSE2
// For 8 coefficients, nonzero where bit k of the index is set: the place of coefficient k's
// sign among the bits taken for them (first bit read most significant), counted from the
// last; 32 for a zero coefficient, whose shift then gives 0.
struct SignPlaces {
    std::uint8_t place[256][8];
    std::uint8_t count[256];
};
constexpr SignPlaces make_sign_places() {
    SignPlaces t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned n = 0;
        for (unsigned k = 0; k < 8; ++k) n += (mask >> k) & 1u;
        unsigned rank = 0;
        for (unsigned k = 0; k < 8; ++k) t.place[mask][k] = (mask >> k) & 1u ? static_cast<std::uint8_t>(n - 1 - rank++) : 32;
        t.count[mask] = static_cast<std::uint8_t>(n);
    }
    return t;
}
constexpr SignPlaces sign_places = make_sign_places();

// apply_signs_portable with 8 coefficients per vector, for processors with AVX2: each
// coefficient shifts its own sign bit down from the bits taken; the last fewer than 8 go to
// apply_signs_portable.
__attribute__((target("avx2"))) void apply_signs_avx2(BitReader& r, std::int32_t* array, std::size_t n) {
    BitReader b = r;
    const __m256i one = _mm256_set1_epi32(1);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        __m256i* const at = reinterpret_cast<__m256i*>(array + k);
        const __m256i v = _mm256_loadu_si256(at);
        const unsigned zero = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, _mm256_setzero_si256()))));
        const unsigned nonzero = ~zero & 0xFFu;
        if (nonzero == 0) continue;
        const int needed = sign_places.count[nonzero];
        if (b.count < needed) {
            fill_bits(b);
            if (b.count < needed) bit_input_exhausted("input_bit");
        }
        b.count -= needed;
        const __m256i bits = _mm256_set1_epi32(static_cast<int>(static_cast<unsigned>(b.buffer >> b.count) & 0xFFu));
        const __m256i places =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sign_places.place[nonzero])));
        const __m256i flip = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_and_si256(_mm256_srlv_epi32(bits, places), one));
        _mm256_storeu_si256(at, _mm256_sub_epi32(_mm256_xor_si256(v, flip), flip));
    }
    r = b;
    if (k < n) apply_signs_portable(r, array + k, n - k);
}

// apply_signs_avx2 with 32 coefficients a step, for processors whose BMI2 bit deposit is
// quick: the step takes as many bits as it has nonzero coefficients, at once, and deposits
// them on the nonzero ones (the nonzero mask reversed, so that the first bit read, the most
// significant, goes to the first coefficient). A step the bits held cannot serve after a
// refill (the end of an input block, or of the input) is left to apply_signs_avx2, so that
// the cells signed and the report at the end of the input are its own; so are the last
// fewer than 32.
__attribute__((target("avx2,bmi2"))) void apply_signs_bmi2(BitReader& r, std::int32_t* array, std::size_t n) {
    BitReader b = r;
    const __m256i zero = _mm256_setzero_si256();
    // packs leave cells 0-3, 8-11, 16-19, 24-27 in the low lane and 4-7, 12-15, ... in the
    // high one; these put the cells' bytes in reverse order, cell 0 in the top byte.
    const __m256i dwords = _mm256_setr_epi32(7, 3, 6, 2, 5, 1, 4, 0);
    const __m256i bytes = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                           11, 10, 9, 8, 15, 14, 13, 12);
    // Cell c's bit of the reversed mask shifted to the top of its lane.
    const __m256i to_top[4] = {_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15),
                               _mm256_setr_epi32(16, 17, 18, 19, 20, 21, 22, 23),
                               _mm256_setr_epi32(24, 25, 26, 27, 28, 29, 30, 31)};
    std::size_t k = 0;
    for (; k + 32 <= n; k += 32) {
        __m256i* const at = reinterpret_cast<__m256i*>(array + k);
        __m256i v[4];
        for (int i = 0; i < 4; ++i) v[i] = _mm256_loadu_si256(at + i);
        const __m256i zeros = _mm256_packs_epi16(_mm256_packs_epi32(_mm256_cmpeq_epi32(v[0], zero), _mm256_cmpeq_epi32(v[1], zero)),
                                                 _mm256_packs_epi32(_mm256_cmpeq_epi32(v[2], zero), _mm256_cmpeq_epi32(v[3], zero)));
        const auto nonzero = ~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(zeros, dwords), bytes)));
        if (nonzero == 0) continue;
        const int needed = __builtin_popcount(nonzero);
        if (b.count < needed) {
            fill_bits(b);
            if (b.count < needed) {
                apply_signs_avx2(b, array + k, 32);
                continue;
            }
        }
        b.count -= needed;
        const auto bits = static_cast<std::uint32_t>((b.buffer >> b.count) & ((std::uint64_t{1} << needed) - 1));
        const __m256i negative = _mm256_set1_epi32(static_cast<int>(_pdep_u32(bits, nonzero)));
        for (int i = 0; i < 4; ++i) {
            const __m256i flip = _mm256_srai_epi32(_mm256_sllv_epi32(negative, to_top[i]), 31);
            _mm256_storeu_si256(at + i, _mm256_sub_epi32(_mm256_xor_si256(v[i], flip), flip));
        }
    }
    r = b;
    if (k < n) apply_signs_avx2(r, array + k, n - k);
}
#endif

// The sign pass by the widest code path the processor has.
void apply_signs(BitReader& r, std::int32_t* array, std::size_t n) {
#ifdef KOVRANT_SSE2
    if (has_fast_bit_deposit)
        apply_signs_bmi2(r, array, n);
    else if (has_avx2)
        apply_signs_avx2(r, array, n);
    else
        apply_signs_sse2(r, array, n);
#else
    apply_signs_portable(r, array, n);
#endif
}

}  // namespace

// ---- Named helpers ------------------------------------------------------------------

int read_nybble_code(BitReader& r) { return static_cast<int>(next_code(r)); }

void qtree_grow_level(BitReader& r, std::uint8_t* values, int rows, int cols, std::uint8_t* result) {
    if (rows <= 0 || cols <= 0) return;
    // Step by step, as the format describes it (qtree_decode takes a faster way).
    qtree_spread_nybbles(values, rows, cols, result, cols);
    BitReader b = r;
    for (std::ptrdiff_t k = static_cast<std::ptrdiff_t>(rows) * cols - 1; k >= 0; --k)
        if (result[k] != 0) result[k] = static_cast<std::uint8_t>(next_code(b));
    r = b;
}

void qtree_spread_nybbles(std::uint8_t* values, int rows, int cols, std::uint8_t* cells, int stride) {
    if (rows <= 0 || cols <= 0) return;
    const std::ptrdiff_t block_rows = half_up(rows), block_cols = half_up(cols);
    const std::ptrdiff_t s = stride;
    // Backwards, so that values sharing the buffer are moved before they are overwritten.
    for (std::ptrdiff_t i = block_rows - 1; i >= 0; --i)
        for (std::ptrdiff_t j = block_cols - 1; j >= 0; --j) cells[2 * i * s + 2 * j] = values[i * block_cols + j];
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
    const std::ptrdiff_t block_cols = half_up(cols);
    for (std::ptrdiff_t i = 0; i < half_up(rows); ++i) {
        const RowPair p = row_pair(quadrant, row_stride, rows, i);
        merge_row(values + i * block_cols, cols, p.upper, p.lower, plane);
    }
}

void qtree_read_direct(BitReader& r, std::int32_t* quadrant, std::ptrdiff_t row_stride, int rows, int cols,
                       std::uint8_t* scratch, int plane) {
    if (rows <= 0 || cols <= 0) return;
    const std::size_t count = static_cast<std::size_t>(half_up(rows)) * static_cast<std::size_t>(half_up(cols));
    BitReader b = r;
    for (std::size_t k = 0; k < count; ++k) scratch[k] = static_cast<std::uint8_t>(input_nbits(b, 4));
    r = b;
    qtree_merge_plane(scratch, rows, cols, quadrant, row_stride, plane);
}

bool qtree_apply_signs(BitReader& r, std::int32_t* array, std::size_t n, SimdPath path) {
    switch (path) {
        case SimdPath::portable:
            apply_signs_portable(r, array, n);
            return true;
#ifdef KOVRANT_SSE2
        case SimdPath::sse2:
            apply_signs_sse2(r, array, n);
            return true;
        case SimdPath::avx2:
            if (!has_avx2) return false;
            apply_signs_avx2(r, array, n);
            return true;
        case SimdPath::bmi2:
            if (!has_avx2 || !cpu_has_bmi2()) return false;
            apply_signs_bmi2(r, array, n);
            return true;
#endif
        default:
            return false;
    }
}

bool qtree_value_bits(const std::uint8_t* values, std::size_t n, std::size_t& count, SimdPath path) {
    switch (path) {
        case SimdPath::portable:
            count = value_bits_portable(values, n);
            return true;
#ifdef KOVRANT_SSE2
        case SimdPath::sse2:
            if (!has_ssse3) return false;
            count = value_bits_ssse3(values, n);
            return true;
        case SimdPath::avx2:
            if (!has_avx2) return false;
            count = value_bits_avx2(values, n);
            return true;
        case SimdPath::avx512:
            if (!has_avx512) return false;
            count = value_bits_avx512(values, n);
            return true;
#endif
        default:
            return false;
    }
}

bool qtree_place_row(const std::uint8_t*& codes, const std::uint8_t* parents, int cols, std::uint8_t* out, int shift,
                     SimdPath path) {
    switch (path) {
        case SimdPath::portable:
            place_row_portable(codes, parents, cols, out, shift);
            return true;
#ifdef KOVRANT_SSE2
        case SimdPath::sse2:
            if (!has_ssse3) return false;
            place_row_ssse3(codes, parents, cols, out, shift);
            return true;
        case SimdPath::avx512:
            if (!has_avx512) return false;
            place_row_avx512(codes, parents, cols, out, shift);
            return true;
#endif
        default:
            return false;
    }
}

bool qtree_merge_row(const std::uint8_t* values, int width, std::int32_t* upper, std::int32_t* lower, int plane,
                     SimdPath path) {
    switch (path) {
        case SimdPath::portable:
            merge_row_sse2(values, width, upper, lower, plane);
            return true;
#ifdef KOVRANT_SSE2
        case SimdPath::avx2:
            if (!has_avx2) return false;
            merge_row_avx2(values, width, upper, lower, plane);
            return true;
        case SimdPath::avx512:
            if (!has_avx512) return false;
            merge_row_avx512(values, width, upper, lower, plane);
            return true;
#endif
        default:
            return false;
    }
}

bool qtree_merge_held_row(const std::uint8_t* const* rows, const unsigned* bits, int count, int low, int width,
                          std::int32_t* upper, std::int32_t* lower, SimdPath path) {
    HeldRows h;
    h.count = count;
    h.low = low;
    for (int k = 0; k < count; ++k) {
        h.rows[k] = rows[k];
        h.bits[k] = bits[k];
    }
    switch (path) {
        case SimdPath::portable:
            merge_held_row_portable(h, width, upper, lower);
            return true;
#ifdef KOVRANT_SSE2
        case SimdPath::avx2:
            if (!has_avx2) return false;
            merge_held_row_avx2(h, width, upper, lower);
            return true;
        case SimdPath::avx512:
            if (!has_avx512) return false;
            merge_held_row_avx512(h, width, upper, lower);
            return true;
#endif
        default:
            return false;
    }
}

// ---- One quadrant -------------------------------------------------------------------

void qtree_decode(BitReader& r, std::int32_t* quadrant, std::ptrdiff_t row_stride, int rows, int cols,
                  int plane_count) {
    if (plane_count > max_plane_count) fail("qtree_decode: bad plane count %d\n", plane_count);
    // An empty quadrant carries no bits, whatever its plane count.
    if (rows <= 0 || cols <= 0 || plane_count <= 0) return;
    decode_planes(r, allocate_quadrant_scratch(rows, cols), rows, cols, plane_count,
                  [&](int plane) { return MergeSink{quadrant, row_stride, rows, cols, plane}; });
}

// ---- The body on several threads ----------------------------------------------------
//
// Reading the codes is serial; placing levels 1 and 0 and merging a finished plane into the
// cells is not. One thread reads the planes, quadrant after quadrant, and hands each plane
// (a job) over in one of a few slots: a quadtree plane as the codes of its levels 1 and 0
// with the level-2 rows, a direct plane as its bits, read into the slot and skipped. A few
// other threads place or unpack the level-1 and level-0 rows and merge them, a chunk of
// parent rows at a time. Chunk c is held by one thread at a time, which merges it for every
// job handed over and not yet merged there, in job order, so no two threads ever write the
// same cells and the array needs no lock.

namespace {

// Four slots, about 1/13 byte per pixel each: the planes whose merge first writes many
// pages (zeroing them) take longer to merge than to read, and with fewer slots the reader
// waited for them (with three, 1.5 ms longer on the frame, medians of 41 interleaved runs;
// the mosaic as fast). The slots' memory, at its fullest when the last quadrant's planes
// are read, is part of the peak: a fourth raised it by about 0.05 byte a pixel (it once
// took it past 4.25, before the array was left in small pages on several threads).
constexpr std::uint32_t slot_count = 4;

// One job in a slot: its quadrant, plane and what the reader has filled, in one of four
// forms, so that the reading thread reads on while the merging threads do the rest:
// - rows: level-0 rows as values (the lone value of a quadrant of at most 2 x 2 cells, or
//   a direct plane of a few values), each row i at values + i * half_up(cols);
// - codes: a quadtree plane of two levels as the codes of level 0 with their parents: for
//   each parent row i, its codes from values + offsets[i] and a copy of the parent row at
//   parents + i * half_up(half_up(cols)); the merging threads place the two level-0 rows;
// - level_one: a quadtree plane of more levels as the codes of levels 1 and 0, with the
//   rows of level 2: for each level-2 row k, its level-1 codes from
//   parents + level_one_offsets[k] and a copy of the row at grandparents + k * (its width);
//   for each level-1 row i, its level-0 codes as in the codes form. The merging threads
//   place both levels; the reader only counts the level-0 codes of each level-1 row;
// - packed: a direct plane as its bits, read into place from the input: values[0] holds
//   its first bits from bit first_bit (0 the byte's top bit) on; the merging threads take
//   the values of their rows out of them.
// A row (or parent row) of the first two forms holds data of job j only when its stamp is
// j + 1; all-zero rows are not copied, so the slots' pages, like the array's, are touched
// only where the body has data (a packed plane's bytes are all the body's).
// Aligned so that what the reader writes into the slot it fills shares no cache line with
// the slots the merging threads read.
enum class SlotForm : std::uint8_t { rows, codes, level_one, packed };
struct alignas(64) Slot {
    std::int32_t* quadrant = nullptr;
    std::ptrdiff_t row_stride = 0;
    int rows = 0, cols = 0, plane = 0;
    SlotForm form = SlotForm::rows;
    std::uint8_t first_bit = 0;        // packed form
    std::uint8_t* values = nullptr;    // half_up(cols) bytes per level-0 row, the codes or the bits
    std::uint8_t* parents = nullptr;   // half_up(half_up(cols)) bytes per parent row, or level-1 codes
    std::uint8_t* grandparents = nullptr;    // level_one form: the level-2 rows
    std::size_t* offsets = nullptr;          // per parent row
    std::size_t* level_one_offsets = nullptr;  // level_one form: per level-2 row
    std::uint32_t* stamps = nullptr;   // per level-0 row, or per parent row
    std::size_t code_end = 0;          // codes so far; the bytes of a packed plane
    std::size_t level_one_end = 0;     // level_one form: level-1 codes so far
    std::atomic<std::uint32_t> chunks_left{0};  // chunks of the job not yet merged
};

// The values of level-0 row k of a packed plane (half_up(slot.cols) of them) into `out`
// (with read_nybbles' slack); returns how many are nonzero.
std::size_t unpack_row(const Slot& slot, std::ptrdiff_t k, std::uint8_t* out) {
    const std::ptrdiff_t cols0 = half_up(slot.cols);
    const std::size_t bit = slot.first_bit + 4 * static_cast<std::size_t>(k) * static_cast<std::size_t>(cols0);
    const std::uint8_t* const byte = slot.values + bit / 8;
    const int skip = static_cast<int>(bit % 8);
    InputStream in = memory_input({byte + (skip != 0), slot.values + slot.code_end});
    BitReader b{&in};
    if (skip != 0) {
        b.buffer = *byte;
        b.count = 8 - skip;
    }
    return read_nybbles(b, cols0, out);
}

struct SlotSink {
    Slot* slot;
    std::uint32_t stamp;

    // Rows are placed straight into the slot (a direct row's 2 bytes of slack land in the
    // next row, placed after it, or in the slack behind the last). All-zero rows of a
    // quadtree plane are never placed, so the slot is written only where the body has bits.
    std::uint8_t* buffer(std::ptrdiff_t i, std::uint8_t*) const { return slot->values + i * half_up(slot->cols); }

    void row(std::ptrdiff_t i, const std::uint8_t*, std::size_t nonzero) const {
        slot->form = SlotForm::rows;
        if (nonzero == 0) return;
        slot->stamps[i] = stamp;
    }

    // Level 0 of a quadtree plane as codes: parent row i (values 0 to 15, half_up of the
    // level-0 width of them) and the `count` codes read for its two rows at code_buffer().
    static constexpr bool takes_codes = true;
    std::uint8_t* code_buffer() const { return slot->values + slot->code_end; }
    void codes(std::ptrdiff_t i, const std::uint8_t* parents, std::size_t count, bool zero_code) const {
        Slot& s = *slot;
        const std::uint8_t* const codes = s.values + s.code_end;
        s.offsets[i] = s.code_end;
        s.code_end += count;
        const std::size_t nonzero = zero_code ? nonzero_count(codes, static_cast<std::ptrdiff_t>(count)) : count;
        if (s.form != SlotForm::level_one) {
            s.form = SlotForm::codes;
            if (nonzero == 0) return;
            const std::ptrdiff_t parent_cols = half_up(half_up(s.cols));
            std::memcpy(s.parents + i * parent_cols, parents, static_cast<std::size_t>(parent_cols));
        }
        if (nonzero != 0) s.stamps[i] = stamp;
    }

    // Level 1 of a quadtree plane of three levels or more as codes: level-2 row k (values 0
    // to 15, half_up of the level-1 width of them) and the `count` codes read for its two
    // level-1 rows at level_one_buffer(); the parents of level 0 are never placed here.
    static constexpr bool takes_level_one = true;
    std::uint8_t* level_one_buffer() const { return slot->parents + slot->level_one_end; }
    const std::uint8_t* level_one_codes(std::ptrdiff_t k) const { return slot->parents + slot->level_one_offsets[k]; }
    void level_one(std::ptrdiff_t k, const std::uint8_t* grandparents, std::size_t count) const {
        Slot& s = *slot;
        s.form = SlotForm::level_one;
        // A row without codes has no level-0 codes under it either, so it is never placed.
        if (count == 0) return;
        s.level_one_offsets[k] = s.level_one_end;
        s.level_one_end += count;
        const std::ptrdiff_t grand_cols = half_up(half_up(half_up(s.cols)));
        std::memcpy(s.grandparents + k * grand_cols, grandparents, static_cast<std::size_t>(grand_cols));
    }

    // A direct plane packed: its bits read straight into the slot, the reader moved past
    // them. False, with nothing read, for a plane of a few values. When the input ends
    // within the plane, the reader goes through the bits there are as one thread would,
    // into `row` (half_up(cols) bytes and read_nybbles' slack), up to the same report.
    static constexpr bool takes_packed = true;
    bool packed(BitReader& r, std::uint8_t* row) const {
        Slot& s = *slot;
        const std::ptrdiff_t rows0 = half_up(s.rows), cols0 = half_up(s.cols);
        const std::size_t bits = 4 * static_cast<std::size_t>(rows0) * static_cast<std::size_t>(cols0);
        if (bits < 64) return false;
        return_unread_bytes(r);  // at most 7 bits held, the low bits of the byte before in.next
        const int held = r.count;
        s.values[0] = static_cast<std::uint8_t>(r.buffer);
        s.first_bit = static_cast<std::uint8_t>(8 - held);
        const std::size_t need = (bits - static_cast<std::size_t>(held) + 7) / 8;
        const std::size_t got = read_bytes(*r.in, s.values + 1, need);
        if (got < need) {
            // Short: the values there are, as one thread reads them, up to the report.
            InputStream rest = memory_input({s.values + 1, got});
            BitReader b{&rest, r.buffer, held};
            for (std::ptrdiff_t i = 0; i < rows0; ++i) (void)read_nybbles(b, cols0, row);
            bit_input_exhausted("input_nbits");  // not reached: the bits run out first
        }
        s.form = SlotForm::packed;
        s.code_end = 1 + need;
        r.buffer = s.values[need];
        r.count = static_cast<int>(8 * need - (bits - static_cast<std::size_t>(held)));
        return true;
    }
};

// Chunk c of every job, the same parent rows of each, is merged by one thread at a time,
// in job order: whoever takes the chunk (busy) merges it for every published job from
// `done` on, so no two threads ever write the same cells and a row of cells that several
// planes waiting in the slots fill is read and written once for all of them.
struct alignas(64) ChunkProgress {
    std::atomic<std::uint32_t> done{0};  // jobs whose chunk of this number is merged
    std::atomic<std::uint32_t> busy{0};  // 1 while a thread merges this chunk
};

constexpr std::uint32_t closed_bit = 0x80000000u;

struct Pipeline {
    Slot slots[slot_count];
    std::unique_ptr<std::uint8_t[], FreeDeleter> memory;
    std::size_t row_scratch = 0;               // bytes of two placed level-0 rows, with slack
    std::size_t level_one_rows = 0;            // bytes of two placed level-1 rows, with slack
    // A merging thread's scratch: two level-0 rows, then two level-1 rows for each slot.
    [[nodiscard]] std::size_t merge_scratch() const { return row_scratch + slot_count * level_one_rows; }
    std::unique_ptr<std::uint8_t[]> reader_rows;  // the reading thread's, for finish_job
    std::atomic<std::uint32_t> published{0};  // jobs handed over, | closed_bit once no more come
    std::uint32_t chunks = 1;                 // chunks per job
    std::unique_ptr<ChunkProgress[]> progress;
    // The nonzero cells of each array row's left and right halves (2 * row + half), counted
    // as a chunk merges a quadrant's last plane, while its rows are in the cache, so that
    // the sign pass needs no pass of its own to count them; null when not wanted. Until
    // then a counter is 1 once a plane has written its row: rows never written are all
    // zero and are neither read nor counted, so that counting, like merging, touches memory
    // only where the body has data.
    std::int32_t* array = nullptr;
    std::ptrdiff_t ncols = 0;
    std::uint32_t* row_nonzero = nullptr;
};

// The nonzero cells among the n at `cells`.
std::uint32_t nonzero_cells(const std::int32_t* cells, std::ptrdiff_t n) {
    std::uint32_t count = 0;
    for (std::ptrdiff_t k = 0; k < n; ++k) count += cells[k] != 0;
    return count;
}

// The quadrants of an nrows x ncols array in stream order, with their plane counts.
struct QuadrantPlan {
    std::int32_t* at;
    int rows, cols, planes;
};
std::array<QuadrantPlan, 4> quadrants_of(std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                                         const std::uint8_t plane_counts[3]) {
    const int top_rows = half_up(nrows), left_cols = half_up(ncols);
    const int bottom_rows = nrows / 2, right_cols = ncols / 2;
    std::int32_t* const bottom = array + static_cast<std::ptrdiff_t>(top_rows) * ncols;
    return {{{array, top_rows, left_cols, plane_counts[0]},
             {array + left_cols, top_rows, right_cols, plane_counts[1]},
             {bottom, bottom_rows, left_cols, plane_counts[1]},
             {bottom + left_cols, bottom_rows, right_cols, plane_counts[2]}}};
}

// Slot memory for the largest quadrant (the first); false when it cannot be had.
bool allocate_slots(Pipeline& p, std::int32_t nrows, std::int32_t ncols) {
    const auto rows0 = static_cast<std::size_t>(half_up(half_up(nrows)));
    const auto cols0 = static_cast<std::size_t>(half_up(half_up(ncols)));
    const std::size_t parent_rows = (rows0 + 1) / 2, parent_cols = (cols0 + 1) / 2;
    const std::size_t grand_rows = (parent_rows + 1) / 2, grand_cols = (parent_cols + 1) / 2;
    // Sizes in multiples of 8 bytes, so that every part keeps calloc's alignment.
    const auto round8 = [](std::size_t bytes) { return (bytes + 7) & ~std::size_t{7}; };
    const std::size_t stamps = round8(rows0 * sizeof(std::uint32_t)), offsets = round8(parent_rows * sizeof(std::size_t));
    const std::size_t level_one_offsets = round8(grand_rows * sizeof(std::size_t));
    const std::size_t values = round8(rows0 * cols0 + slack), parents = round8(parent_rows * parent_cols + slack);
    const std::size_t grandparents = round8(grand_rows * grand_cols + slack);
    const std::size_t each = stamps + offsets + level_one_offsets + values + parents + grandparents;
    p.memory.reset(static_cast<std::uint8_t*>(std::calloc(slot_count, each)));
    if (!p.memory) return false;
    for (std::uint32_t k = 0; k < slot_count; ++k) {
        std::uint8_t* base = p.memory.get() + k * each;
        Slot& slot = p.slots[k];
        slot.stamps = reinterpret_cast<std::uint32_t*>(base);
        slot.offsets = reinterpret_cast<std::size_t*>(base + stamps);
        slot.level_one_offsets = reinterpret_cast<std::size_t*>(base + stamps + offsets);
        slot.values = base + stamps + offsets + level_one_offsets;
        slot.parents = slot.values + values;
        slot.grandparents = slot.parents + parents;
    }
    p.row_scratch = 2 * (cols0 + slack);
    p.level_one_rows = 2 * (parent_cols + slack);
    p.reader_rows.reset(new (std::nothrow) std::uint8_t[p.merge_scratch()]());
    return p.reader_rows != nullptr;
}

// Merges chunk c of jobs first to end - 1 (published, of one quadrant, held in their
// slots), each pair of level-0 rows for all of them at once. A chunk is a range of parent
// rows, the same for every form, beginning at an even one (level-1 rows come in pairs from
// a level-2 row); `rows` holds p.merge_scratch() bytes for placing rows.
void merge_chunk(Pipeline& p, std::uint32_t c, std::uint32_t first, std::uint32_t end, std::uint8_t* rows) {
    const Slot& lead = p.slots[first % slot_count];
    const std::ptrdiff_t rows0 = half_up(lead.rows), cols0 = half_up(lead.cols);
    const std::int64_t parent_rows = half_up(rows0), pairs = half_up(parent_rows);
    const std::ptrdiff_t parent_cols = half_up(cols0), grand_cols = half_up(parent_cols);
    const auto begin = static_cast<std::ptrdiff_t>(2 * (pairs * c / p.chunks));
    const auto finish = static_cast<std::ptrdiff_t>(std::min(parent_rows, 2 * (pairs * (c + 1) / p.chunks)));
    std::uint8_t* const upper_values = rows;
    std::uint8_t* const lower_values = rows + p.row_scratch / 2;
    // Two level-1 rows for each slot of the level_one form: the upper, then the lower.
    std::uint8_t* const level_one_rows = rows + p.row_scratch;
    // The counters of this quadrant's rows: its first array row's, then one per row.
    const bool last_plane = p.slots[(end - 1) % slot_count].plane == 0;
    std::uint32_t* counters = nullptr;
    if (p.row_nonzero != nullptr) {
        const std::ptrdiff_t at = lead.quadrant - p.array;
        counters = p.row_nonzero + 2 * (at / p.ncols) + (at % p.ncols != 0);
    }
    for (std::ptrdiff_t i = begin; i < finish; ++i) {
        const bool two_rows = 2 * i + 1 < rows0;
        const RowPair upper = row_pair(lead.quadrant, lead.row_stride, lead.rows, 2 * i);
        const RowPair lower = two_rows ? row_pair(lead.quadrant, lead.row_stride, lead.rows, 2 * i + 1) : RowPair{};
        unsigned written = 0;  // bit 0: level-0 row 2i merged, bit 1: row 2i + 1
        for (std::uint32_t job = first; job < end; ++job) {
            const Slot& slot = p.slots[job % slot_count];
            if (slot.form == SlotForm::packed) {
                if (two_rows && unpack_row(slot, 2 * i + 1, lower_values) != 0) {
                    merge_row(lower_values, slot.cols, lower.upper, lower.lower, slot.plane);
                    written |= 2u;
                }
                if (unpack_row(slot, 2 * i, upper_values) != 0) {
                    merge_row(upper_values, slot.cols, upper.upper, upper.lower, slot.plane);
                    written |= 1u;
                }
                continue;
            }
            if (slot.form == SlotForm::rows) {
                if (slot.stamps[2 * i] == job + 1) {
                    merge_row(slot.values + 2 * i * cols0, slot.cols, upper.upper, upper.lower, slot.plane);
                    written |= 1u;
                }
                if (two_rows && slot.stamps[2 * i + 1] == job + 1) {
                    merge_row(slot.values + (2 * i + 1) * cols0, slot.cols, lower.upper, lower.lower, slot.plane);
                    written |= 2u;
                }
                continue;
            }
            const std::uint8_t* parents = slot.parents + i * parent_cols;
            if (slot.form == SlotForm::level_one) {
                // The two level-1 rows of level-2 row i / 2, placed at its first (even) row
                // when either has level-0 codes.
                std::uint8_t* const pair = level_one_rows + (job % slot_count) * p.level_one_rows;
                const std::ptrdiff_t k = i / 2;
                const bool two = 2 * k + 1 < parent_rows;
                if (i % 2 == 0 && (slot.stamps[i] == job + 1 || (two && slot.stamps[i + 1] == job + 1))) {
                    const std::uint8_t* codes = slot.parents + slot.level_one_offsets[k];
                    const std::uint8_t* const grandparents = slot.grandparents + k * grand_cols;
                    if (two) place_row(codes, grandparents, static_cast<int>(parent_cols), pair + p.level_one_rows / 2, 0);
                    place_row(codes, grandparents, static_cast<int>(parent_cols), pair, 2);
                }
                parents = pair + (i % 2) * (p.level_one_rows / 2);
            }
            if (slot.stamps[i] != job + 1) continue;
            // The lower row takes the parent row's first codes, as it was read.
            const std::uint8_t* codes = slot.values + slot.offsets[i];
            if (two_rows) place_row(codes, parents, static_cast<int>(cols0), lower_values, 0);
            place_row(codes, parents, static_cast<int>(cols0), upper_values, 2);
            if (two_rows) merge_row(lower_values, slot.cols, lower.upper, lower.lower, slot.plane);
            merge_row(upper_values, slot.cols, upper.upper, upper.lower, slot.plane);
            written |= two_rows ? 3u : 1u;
        }
        if (counters == nullptr || (written == 0 && !last_plane)) continue;
        std::int32_t* const cells[4] = {upper.upper, upper.lower, lower.upper, lower.lower};
        for (int k = 0; k < 4; ++k) {
            if (cells[k] == nullptr) continue;
            std::uint32_t& counter = counters[2 * (4 * i + k)];
            if (((written >> (k / 2)) & 1u) == 0 && counter == 0) continue;  // never written
            counter = last_plane ? nonzero_cells(cells[k], lead.cols) : 1;    // final, or written
        }
    }
}

// The end of the run of published jobs from `first` on that share its quadrant.
std::uint32_t run_end(const Pipeline& p, std::uint32_t first, std::uint32_t published) {
    const std::int32_t* quadrant = p.slots[first % slot_count].quadrant;
    std::uint32_t end = first + 1;
    while (end < published && p.slots[end % slot_count].quadrant == quadrant) ++end;
    return end;
}

// Takes chunk c, if free and behind the published jobs, and merges it up to them; false
// when there was nothing to do there.
bool merge_chunk_if_behind(Pipeline& p, std::uint32_t c, std::uint32_t published, std::uint8_t* rows) {
    ChunkProgress& chunk = p.progress[c];
    if (chunk.done.load(std::memory_order_acquire) >= published) return false;
    if (chunk.busy.load(std::memory_order_relaxed) != 0 || chunk.busy.exchange(1, std::memory_order_acquire) != 0)
        return false;
    // Only the thread holding the chunk moves `done`.
    const std::uint32_t first = chunk.done.load(std::memory_order_relaxed);
    if (first >= published) {
        chunk.busy.store(0, std::memory_order_release);
        return false;
    }
    const std::uint32_t end = run_end(p, first, published);
    merge_chunk(p, c, first, end, rows);
    chunk.done.store(end, std::memory_order_release);
    chunk.busy.store(0, std::memory_order_release);
    for (std::uint32_t job = first; job < end; ++job) {
        std::atomic<std::uint32_t>& left = p.slots[job % slot_count].chunks_left;
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) left.notify_all();
    }
    return true;
}

// A merging thread (one of `mergers`, number `index`): chunks behind the published jobs,
// from a place of its own round the chunks, until no more jobs come and none is behind. A
// thread that merged something looks again, so a job published while a chunk was held is
// never left to a thread that saw the chunk busy and stopped.
void merge_planes(Pipeline& p, int index, int mergers) {
    const std::uint32_t start = static_cast<std::uint32_t>(static_cast<std::uint64_t>(p.chunks) * index / mergers);
    // Where this thread places two level-0 rows; without it, the others merge.
    const std::unique_ptr<std::uint8_t[]> rows(new (std::nothrow) std::uint8_t[p.merge_scratch()]());
    if (!rows) return;
    for (;;) {
        const std::uint32_t state = p.published.load(std::memory_order_acquire);
        const std::uint32_t published = state & ~closed_bit;
        bool merged = false;
        for (std::uint32_t k = 0; k < p.chunks; ++k) {
            std::uint32_t c = start + k;
            if (c >= p.chunks) c -= p.chunks;
            merged |= merge_chunk_if_behind(p, c, published, rows.get());
        }
        if (merged) continue;
        if (state & closed_bit) return;
        p.published.wait(state, std::memory_order_acquire);
        // Woken: the next sleeping thread is woken from here, not by the reader.
        p.published.notify_one();
    }
}

// Waits until every chunk of `job` (published) is merged. The reading thread merges chunks
// only here, where it would wait anyway, and only up to `job`: the first writes into the
// array are where its pages are zeroed, which would hold up the reading that everything
// else waits for. On two threads the one merging thread falls behind, and the reader then
// takes a share of the chunks.
void finish_job(Pipeline& p, std::uint32_t job) {
    std::atomic<std::uint32_t>& left = p.slots[job % slot_count].chunks_left;
    for (std::uint32_t n = left.load(std::memory_order_acquire); n != 0; n = left.load(std::memory_order_acquire)) {
        bool merged = false;
        for (std::uint32_t c = 0; c < p.chunks; ++c) merged |= merge_chunk_if_behind(p, c, job + 1, p.reader_rows.get());
        if (!merged) left.wait(n, std::memory_order_acquire);
    }
}

// The reading thread: every plane of every quadrant into the slots, in stream order.
void read_planes(Pipeline& p, BitReader& r, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                 const std::uint8_t plane_counts[3]) {
    std::uint32_t job = 0;
    // A job wakes one merging thread, which wakes the next: waking them all at once cost
    // the reader a tenth of its time (every wake-up is an interrupt sent to another
    // processor). The last one wakes them all, so that none is left waiting.
    const auto publish = [&](std::uint32_t jobs) {
        p.published.store(jobs, std::memory_order_release);
        if (jobs & closed_bit)
            p.published.notify_all();
        else
            p.published.notify_one();
    };
    // One scratch for the four quadrants, the first the largest.
    const QuadrantScratch scratch = allocate_quadrant_scratch(half_up(nrows), half_up(ncols));
    for (const QuadrantPlan& q : quadrants_of(array, nrows, ncols, plane_counts)) {
        if (q.rows <= 0 || q.cols <= 0 || q.planes <= 0) continue;
        decode_planes(r, scratch, q.rows, q.cols, q.planes, [&](int plane) {
            if (job > 0) publish(job);  // the plane read before
            // The slot is free once its previous job is merged.
            Slot& slot = p.slots[job % slot_count];
            if (job >= slot_count) finish_job(p, job - slot_count);
            slot.form = SlotForm::rows;  // until a plane's first row or codes say otherwise
            slot.quadrant = q.at;
            slot.row_stride = ncols;
            slot.rows = q.rows;
            slot.cols = q.cols;
            slot.plane = plane;
            slot.code_end = 0;
            slot.level_one_end = 0;
            slot.chunks_left.store(p.chunks, std::memory_order_relaxed);
            ++job;
            return SlotSink{&slot, job};
        });
    }
    publish(job | closed_bit);
    for (std::uint32_t j = job > slot_count ? job - slot_count : 0; j < job; ++j) finish_job(p, j);
}

// Gives [begin, end) its pages, as writing it would, without changing a byte, so that
// another thread may be writing there at the same time; nothing where the system cannot.
void populate_for_write(std::uint8_t* begin, std::uint8_t* end) {
#ifdef MADV_POPULATE_WRITE
    if (end <= begin) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(begin) / page * page;
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)begin;
    (void)end;
#endif
}

// Signs the count cells at `cells` from bit first_bit[row] of the pending signs on.
void sign_pending_row(const PendingSigns& signs, std::int64_t row, std::int32_t* cells, std::size_t count) {
    const std::uint64_t bit = signs.first_bit[static_cast<std::size_t>(row)];
    const std::size_t byte = static_cast<std::size_t>(bit / 8);
    InputStream own = memory_input({signs.bytes.get() + byte, signs.size - byte});
    BitReader b{&own};
    if (bit % 8 != 0) (void)input_nbits(b, static_cast<int>(bit % 8));
    apply_signs(b, cells, count);
}

// apply_signs on the pool's threads. The sign bits of a band start where the nonzero
// coefficients in front of it end, so once the bands are counted each is signed on its own
// from the bytes of the signs, as soon as they are read: the caller's thread reads them and
// then signs the last band, every other thread waits for the bytes of its band. When the
// input ends early, the bands whose bytes are all there are signed, and the single-threaded
// pass over the rest reports it exactly. The waiting threads first give the bytes' buffer
// its pages, a share each, so that the reading thread takes no page fault there (a few
// thousand on a large image). Precondition: r is at a byte boundary.
// With `pending`, no band is signed as its bytes come; once every sign byte has come, the
// first quadrant's cells are signed (the inverse transform's upper levels read them) and the
// others' signs are left in *pending, with the first bit of each row from the rows' counts.
// When the input ends early, it goes on as without.
void apply_signs_in_parallel(BitReader& r, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                             const std::uint32_t* row_nonzero, ThreadPool& pool, PendingSigns* pending) {
    const std::size_t n = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    struct Band {
        std::size_t begin = 0, end = 0, nonzero = 0;
        std::size_t last_byte = 0;               // the end of the band's sign bytes
        std::atomic<std::uint32_t> arrived{0};  // 1 once they are read, 2 when they never come
        bool done = false;  // signed
    };
    std::vector<Band> bands(static_cast<std::size_t>(pool.threads()));
    // The bands' nonzero cells: the rows' counts for their whole rows, the cells themselves
    // in the rows they share. (Bands begin at multiples of 8 cells, as the steps of the
    // single-threaded pass do, so that a body cut short leaves the same cells signed.)
    const auto width = static_cast<std::size_t>(ncols);
    const auto cells_in = [&](std::size_t from, std::size_t to) {
        std::size_t count = 0;
        for (std::size_t k = from; k < to; ++k) count += array[k] != 0;
        return count;
    };
    pool.parallel_bands(n, 64, std::size_t{1} << 16, [&](std::size_t begin, std::size_t end, std::size_t part) {
        const std::size_t first_row = (begin + width - 1) / width, end_row = end / width;  // whole rows
        std::size_t count = 0;
        if (first_row >= end_row) {
            count = cells_in(begin, end);
        } else {
            count = cells_in(begin, first_row * width) + cells_in(end_row * width, end);
            for (std::size_t i = first_row; i < end_row; ++i) count += std::size_t{row_nonzero[2 * i]} + row_nonzero[2 * i + 1];
        }
        bands[part].begin = begin;
        bands[part].end = end;
        bands[part].nonzero = count;
    });
    std::size_t total = 0;
    for (Band& b : bands) {
        const std::size_t count = b.nonzero;
        b.nonzero = total;  // now the band's first sign bit
        total += count;
        b.last_byte = (total + 7) / 8;
    }
    return_unread_bytes(r);  // the input stands at the first sign byte, nothing held
    const std::size_t need = (total + 7) / 8;
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(need);
    const auto sign_band = [&](Band& band) {
        InputStream own = memory_input({bytes.get() + band.nonzero / 8, band.last_byte - band.nonzero / 8});
        BitReader b{&own};
        if (band.nonzero % 8 != 0) (void)input_nbits(b, static_cast<int>(band.nonzero % 8));
        apply_signs(b, array + band.begin, band.end - band.begin);
        band.done = true;
    };
    std::size_t got = 0;
    const int tasks = static_cast<int>(bands.size());
    pool.run_together(tasks, [&](int task) {
        if (task > 0) {
            const std::size_t helpers = static_cast<std::size_t>(tasks - 1), share = static_cast<std::size_t>(task - 1);
            populate_for_write(bytes.get() + need * share / helpers, bytes.get() + need * (share + 1) / helpers);
            Band& band = bands[static_cast<std::size_t>(task - 1)];
            band.arrived.wait(0, std::memory_order_acquire);
            if (pending == nullptr && band.arrived.load(std::memory_order_acquire) == 1 && band.end != band.begin)
                sign_band(band);
            return;
        }
        // Read in pieces; each waiting thread is woken once, when its band's bytes are in.
        std::size_t next_band = 0;
        const auto hand_over = [&](std::uint32_t state) {
            bands[next_band].arrived.store(state, std::memory_order_release);
            bands[next_band].arrived.notify_one();
            ++next_band;
        };
        while (got < need) {
            // What the input holds first, then blocks read straight into place.
            const std::size_t held = got == 0 ? static_cast<std::size_t>(r.in->end - r.in->next) : 0;
            const std::size_t piece = std::min<std::size_t>(need - got, held != 0 ? held : std::size_t{1} << 16);
            const std::size_t taken = read_bytes(*r.in, bytes.get() + got, piece);
            got += taken;
            while (next_band + 1 < bands.size() && bands[next_band].last_byte <= got) hand_over(1);
            if (taken < piece) break;
        }
        while (next_band + 1 < bands.size()) hand_over(bands[next_band].last_byte <= got ? 1 : 2);
        Band& last = bands.back();
        if (pending == nullptr && last.end != last.begin && got >= last.last_byte) sign_band(last);
    });
    if (pending != nullptr && got >= need) {
        const auto rows = static_cast<std::size_t>(nrows);
        const std::int32_t top_rows = half_up(nrows), left_cols = half_up(ncols);
        std::vector<std::uint64_t> first_bit(rows);
        std::vector<std::uint64_t> row_start(rows);
        std::uint64_t bit = 0;
        for (std::size_t i = 0; i < rows; ++i) {
            row_start[i] = bit;
            first_bit[i] = bit + (i < static_cast<std::size_t>(top_rows) ? row_nonzero[2 * i] : 0u);
            bit += std::uint64_t{row_nonzero[2 * i]} + row_nonzero[2 * i + 1];
        }
        if (bit == total) {
            pool.parallel_bands(static_cast<std::size_t>(top_rows), 1, 64, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    if (row_nonzero[2 * i] == 0) continue;
                    const std::size_t byte = static_cast<std::size_t>(row_start[i] / 8);
                    InputStream own = memory_input({bytes.get() + byte, need - byte});
                    BitReader b{&own};
                    if (row_start[i] % 8 != 0) (void)input_nbits(b, static_cast<int>(row_start[i] % 8));
                    apply_signs(b, array + i * width, static_cast<std::size_t>(left_cols));
                }
            });
            pending->bytes = std::move(bytes);
            pending->size = need;
            pending->first_bit = std::move(first_bit);
            pending->top_rows = top_rows;
            pending->left_cols = left_cols;
            pending->sign_row = &sign_pending_row;
            return;
        }
        // Counts that do not add up (they always do): the bands signed here after all.
        for (Band& b : bands)
            if (b.end != b.begin) sign_band(b);
        return;
    }
    if (got < need) {
        // The first band not signed, and the rest after it, as one thread signs them.
        std::size_t k = 0;
        while (k < bands.size() && (bands[k].done || bands[k].end == bands[k].begin)) ++k;
        const Band& from = k < bands.size() ? bands[k] : bands.back();
        InputStream rest = memory_input({bytes.get() + from.nonzero / 8, got - from.nonzero / 8});
        BitReader b{&rest};
        if (from.nonzero % 8 != 0) (void)input_nbits(b, static_cast<int>(from.nonzero % 8));
        apply_signs(b, array + from.begin, n - from.begin);  // throws at the first missing bit
    }
}

// How many threads place and merge planes beside the reader, of `threads` in all. Eight
// keep up with the reader on the mosaic (the median on every core: 247 ms with four, 235
// with six, 230 with eight, 237 with ten); on the frame eight and twelve are alike (30.7
// and 30.8 ms, medians of 41 interleaved runs), three and five slower (41.2, 34.0). More only
// slow the reader down: their page faults and their bursts of traffic through the caches,
// all at once after each plane is handed over, are what it competes with.
constexpr int most_merging_threads = 8;
int merging_threads(int threads) { return std::clamp(threads - 1, 1, most_merging_threads); }

// decode_coefficients' planes on the pool's threads; false (nothing read) when the slots cannot be had.
// row_nonzero: 2 * nrows counters, zeroed, that take the counts of Pipeline::row_nonzero.
bool decode_planes_in_parallel(BitReader& r, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                               const std::uint8_t plane_counts[3], ThreadPool& pool, std::uint32_t* row_nonzero) {
    Pipeline p;
    if (!allocate_slots(p, nrows, ncols)) return false;
    p.array = array;
    p.ncols = ncols;
    p.row_nonzero = row_nonzero;
    // A few chunks per thread: small enough to share out, large enough to be worth taking.
    p.chunks = static_cast<std::uint32_t>(std::clamp(4 * pool.threads(), 1, half_up(half_up(half_up(nrows)))));
    p.progress = std::make_unique<ChunkProgress[]>(p.chunks);
    const int mergers = merging_threads(pool.threads());
    pool.run_together(1 + mergers, [&](int task) {
        if (task > 0) {
            if (task == 1) {
                // The pool's other threads, for the stages after this one: started here,
                // while the planes are read, their start costs those stages nothing. When
                // a thread cannot be had, the stage that needs it reports it.
                try {
                    pool.start_all_workers();
                } catch (...) {
                }
            }
            merge_planes(p, task - 1, mergers);
            return;
        }
        try {
            read_planes(p, r, array, nrows, ncols, plane_counts);
        } catch (...) {
            // The merging threads stop; the failure goes on to the caller as it is.
            p.published.fetch_or(closed_bit, std::memory_order_release);
            p.published.notify_all();
            throw;
        }
    });
    return true;
}

}  // namespace

void read_coefficient_planes(InputStream& in, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                             const std::uint8_t plane_counts[3]) {
    BitReader r{&in};
    reset_bit_input(r);
    if (nrows <= 0 || ncols <= 0) return;
    Pipeline p;
    if (!allocate_slots(p, nrows, ncols)) fail("qtree_decode: insufficient memory\n");
    p.chunks = 0;  // no chunk to merge: a slot is free as soon as it is handed over
    read_planes(p, r, array, nrows, ncols, plane_counts);
}

// ---- Planes held back, to be merged together ----------------------------------------
//
// Merged one at a time, each of a quadrant's dense low planes costs a read and a write of
// all its cells, the larger part of decoding on one thread. While the first three quadrants
// are decoded, part of the array that the body fills later is unused: the bottom half while
// the top quadrants are decoded, the fourth quadrant while the third is. There the level-0
// rows of up to 8 planes are placed as they are decoded, and merged into the quadrant
// together, in one pass; each held row is set back to zero as it is merged, so that the
// array is zero there again before its own planes come. A plane is held only when at least
// one of its values in 64 is nonzero, as its parents tell before its level-0 rows are read
// (memory touched for it grows with the values decoded), and only where its rows' pages are
// decided (see HugePages::claim).

namespace {

class PlaneStore {
public:
    PlaneStore() = default;
    // An area of area_rows rows of `usable` bytes each, `stride` bytes apart, for the planes
    // of a quadrant of rows x cols cells.
    PlaneStore(std::uint8_t* area, std::ptrdiff_t area_rows, std::ptrdiff_t usable, std::ptrdiff_t stride, int rows,
               int cols)
        : area_(area), stride_(stride), rows0_(half_up(rows)), slot_bytes_(half_up(cols) + static_cast<std::ptrdiff_t>(slack)) {
        if (area == nullptr || area_rows <= 0 || rows <= 0 || cols <= 0) return;
        per_row_ = usable / slot_bytes_;
        capacity_ = static_cast<int>(std::min<std::ptrdiff_t>(max_held, per_row_ * area_rows / rows0_));
        if (capacity_ < 2) capacity_ = 0;
        else touched_.assign(static_cast<std::size_t>(capacity_) * static_cast<std::size_t>(rows0_), 0);
    }

    // Takes `plane` into the next slot when there is one, within reach of the planes held
    // (less than 8 planes below the first), and its rows' pages are decided: its slot, or -1.
    int hold(int plane, HugePages& pages) {
        if (!fits(plane)) return -1;
        if (!pages.claim(slot(held_, 0), slot(held_, rows0_ - 1) + slot_bytes_)) return -1;
        planes_[static_cast<std::size_t>(held_)] = plane;
        return held_++;
    }

    [[nodiscard]] bool holds_any() const { return held_ > 0; }

    // Whether `plane` has a slot free within reach of the planes held.
    [[nodiscard]] bool fits(int plane) const {
        return held_ < capacity_ && (held_ == 0 || planes_[0] - plane < max_held);
    }

    // Where row i of the plane in slot k is placed.
    std::uint8_t* place(int k, std::ptrdiff_t i) {
        touched_[static_cast<std::size_t>(k * rows0_ + i)] = 1;
        return slot(k, i);
    }

    // Merges the planes held into the quadrant of rows x cols cells at `quadrant` and sets
    // their rows back to zero.
    void merge(std::int32_t* quadrant, std::ptrdiff_t row_stride, int rows, int cols, HugePages& pages) {
        const int low = planes_[static_cast<std::size_t>(held_ - 1)];
        for (std::ptrdiff_t i = 0; i < rows0_; ++i) {
            HeldRows h;
            h.low = low;
            int ks[max_held];
            for (int k = 0; k < held_; ++k) {
                if (touched_[static_cast<std::size_t>(k * rows0_ + i)] == 0) continue;
                ks[h.count] = k;
                h.rows[h.count] = slot(k, i);
                h.bits[h.count++] = static_cast<unsigned>(planes_[static_cast<std::size_t>(k)] - low);
            }
            if (h.count == 0) continue;
            const RowPair p = row_pair(quadrant, row_stride, rows, i);
            if (pages.before_write(p.upper, p.lower, cols, 0)) {
                for (int n = 0; n < h.count; ++n)
                    or_row_cells(pages, p, h.rows[n], cols, planes_[static_cast<std::size_t>(ks[n])]);
            } else {
                merge_held_row(h, cols, p.upper, p.lower);
            }
            for (int n = 0; n < h.count; ++n) {
                std::memset(slot(ks[n], i), 0, static_cast<std::size_t>(slot_bytes_));
                touched_[static_cast<std::size_t>(ks[n] * rows0_ + i)] = 0;
            }
        }
        held_ = 0;
    }

private:
    static constexpr int max_held = 8;

    // The rows of slot k, one after another, per_row_ of them in an area row.
    std::uint8_t* slot(int k, std::ptrdiff_t i) const {
        const std::ptrdiff_t index = k * rows0_ + i;
        return area_ + index / per_row_ * stride_ + index % per_row_ * slot_bytes_;
    }

    std::uint8_t* area_ = nullptr;
    std::ptrdiff_t stride_ = 0, rows0_ = 0, slot_bytes_ = 0, per_row_ = 0;
    int capacity_ = 0, held_ = 0;
    std::array<int, max_held> planes_{};  // descending
    std::vector<std::uint8_t> touched_;   // per slot and row: placed since the last merge
};

// The sink of a plane that may be held: told how many of its values are nonzero, it takes a
// slot of the store from hold(plane, nonzero) (-1: none) and its rows go there, else they
// are merged as they come.
template <typename Hold>
struct HoldingSink {
    MergeSink merge;
    PlaneStore* store;
    const Hold* hold;
    int slot = -1;

    void begin(std::size_t nonzero) { slot = (*hold)(merge.plane, nonzero); }
    std::uint8_t* buffer(std::ptrdiff_t i, std::uint8_t* scratch_row) const {
        return slot >= 0 ? store->place(slot, i) : scratch_row;
    }
    void row(std::ptrdiff_t i, const std::uint8_t* values, std::size_t count) const {
        if (slot < 0) {
            merge.row(i, values, count);
        } else {
            merge.pages->note_decoded(count);
        }
    }
};

// ---- The fourth quadrant in 16-bit cells ---------------------------------------------
//
// On one thread the fourth quadrant is decoded when the rest of the array is full, so that
// its planes have nowhere to be held. With 16 planes or fewer its magnitudes fit 16 bits:
// the cells of each pair of its rows are then kept as 16-bit values where the upper row's
// cells lie, and where the lower row's lie the planes are held, as many as fit (the last
// row of an odd count keeps its planes in a small buffer). The planes are merged in batches
// that end with plane 0: the batches above it into the 16-bit cells, the last one as the
// cells are widened back into their two rows, in one pass over the quadrant. The quadrant
// is decoded so only when the pages of its rows are decided (HugePages::claim).

class NarrowQuadrant {
public:
    static constexpr int max_planes = 16;

    // The planes a quadrant cols cells wide holds at once.
    static int capacity(int cols) {
        const std::ptrdiff_t per_row = 4 * static_cast<std::ptrdiff_t>(cols) / slot_bytes(cols);
        return static_cast<int>(std::min<std::ptrdiff_t>(per_row, max_held));
    }

    NarrowQuadrant(std::int32_t* quadrant, std::ptrdiff_t row_stride, int rows, int cols)
        : quadrant_(quadrant), stride_(row_stride), rows_(rows), cols_(cols), rows0_(half_up(rows)),
          slot_bytes_(slot_bytes(cols)), capacity_(capacity(cols)),
          touched_(static_cast<std::size_t>(capacity_) * static_cast<std::size_t>(rows0_), 0),
          tail_(rows % 2 != 0 ? static_cast<std::size_t>(capacity_ * slot_bytes_) : 0),
          held_copy_(static_cast<std::size_t>(capacity_ * slot_bytes_)),
          cells_copy_(2 * static_cast<std::size_t>(cols)) {}

    // Before `plane` is decoded: the batch before it merged when it begins a new one; the
    // plane's slot.
    int take(int plane) {
        if (held_ > 0 && plane % capacity_ == capacity_ - 1) merge_batch();
        planes_[static_cast<std::size_t>(held_)] = plane;
        return held_++;
    }

    // Where row i of the plane in slot k is placed.
    std::uint8_t* place(int k, std::ptrdiff_t i) {
        touched_[static_cast<std::size_t>(k * rows0_ + i)] = 1;
        return slot(k, i);
    }

    // After the last plane: the last batch merged as the cells are widened.
    void finish() {
        const std::ptrdiff_t cols0 = half_up(cols_);
        for (std::ptrdiff_t i = 0; i < rows0_; ++i) {
            const RowPair p = row_pair(quadrant_, stride_, rows_, i);
            HeldRows h = held_rows(i);
            // The lower row is written over the planes held there, so they are read first.
            if (p.lower != nullptr)
                for (int n = 0; n < h.count; ++n) {
                    std::uint8_t* const copy = held_copy_.data() + n * slot_bytes_;
                    std::memcpy(copy, h.rows[n], static_cast<std::size_t>(cols0));
                    h.rows[n] = copy;
                }
            write_first_pages(p.upper, cols_);
            if (p.lower != nullptr) write_first_pages(p.lower, cols_);
            const std::size_t cells = (p.lower != nullptr ? 2 : 1) * static_cast<std::size_t>(cols_);
            std::memcpy(cells_copy_.data(), p.upper, cells * sizeof(NarrowCell));
            NarrowCell* const upper = cells_copy_.data();
            narrow_row<true>(h, cols_, upper, p.lower != nullptr ? upper + cols_ : nullptr, p.upper, p.lower);
        }
        held_ = 0;
    }

private:
    static constexpr int max_held = 8;

    static std::ptrdiff_t slot_bytes(int cols) { return half_up(cols) + static_cast<std::ptrdiff_t>(slack); }

    // Slot k of block row i: in the lower row of its pair, or in the tail.
    std::uint8_t* slot(int k, std::ptrdiff_t i) {
        if (2 * i + 1 >= rows_) return tail_.data() + k * slot_bytes_;
        return reinterpret_cast<std::uint8_t*>(quadrant_ + (2 * i + 1) * stride_) + k * slot_bytes_;
    }

    // The planes of block row i placed since the last merge, taken off the slots' record.
    HeldRows held_rows(std::ptrdiff_t i) {
        HeldRows h;
        if (held_ == 0) return h;
        h.low = planes_[static_cast<std::size_t>(held_ - 1)];
        for (int k = 0; k < held_; ++k) {
            std::uint8_t& t = touched_[static_cast<std::size_t>(k * rows0_ + i)];
            if (t == 0) continue;
            t = 0;
            h.rows[h.count] = slot(k, i);
            h.bits[h.count++] = static_cast<unsigned>(planes_[static_cast<std::size_t>(k)] - h.low);
        }
        return h;
    }

    // The batch held merged into the 16-bit cells.
    void merge_batch() {
        for (std::ptrdiff_t i = 0; i < rows0_; ++i) {
            const HeldRows h = held_rows(i);
            if (h.count == 0) continue;
            const RowPair p = row_pair(quadrant_, stride_, rows_, i);
            write_first_pages(p.upper, cols_);
            auto* const upper = reinterpret_cast<NarrowCell*>(p.upper);
            narrow_row<false>(h, cols_, upper, p.lower != nullptr ? upper + cols_ : nullptr, nullptr, nullptr);
        }
        held_ = 0;
    }

    // A write that changes nothing into each page of the n cells from `cells`, before they
    // are read (see write_first).
    static void write_first_pages(std::int32_t* cells, std::ptrdiff_t n) {
        std::uintptr_t page = 0;
        for (std::ptrdiff_t c = 0; c < n; c += 1024) write_first(cells + c, cells + c, page);
        write_first(cells + n - 1, cells + n - 1, page);
    }

    std::int32_t* quadrant_;
    std::ptrdiff_t stride_;
    int rows_, cols_;
    std::ptrdiff_t rows0_, slot_bytes_;
    int capacity_, held_ = 0;
    std::array<int, max_held> planes_{};  // descending
    std::vector<std::uint8_t> touched_;   // per slot and block row: placed since the last merge
    std::vector<std::uint8_t> tail_, held_copy_;
    std::vector<std::uint16_t> cells_copy_;
};

// The sink of a plane of a NarrowQuadrant: every row to its slot.
struct NarrowSink {
    NarrowQuadrant* quadrant;
    int slot;

    std::uint8_t* buffer(std::ptrdiff_t i, std::uint8_t*) const { return quadrant->place(slot, i); }
    void row(std::ptrdiff_t, const std::uint8_t*, std::size_t) const {}
};

}  // namespace

// ---- The body -----------------------------------------------------------------------

void decode_coefficients(InputStream& in, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                         const std::uint8_t plane_counts[3]) {
    ThreadPool pool(1);
    decode_coefficients(in, array, nrows, ncols, plane_counts, pool);
}

namespace {

void decode_body(InputStream& in, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                 const std::uint8_t plane_counts[3], ThreadPool& pool, PendingSigns* pending,
                 std::chrono::nanoseconds slow_first_write) {
    for (int c = 0; c < 3; ++c)
        if (plane_counts[c] > max_plane_count) fail("dodecode: bad plane count %d\n", plane_counts[c]);
    BitReader r{&in};
    reset_bit_input(r);
    if (nrows <= 0 || ncols <= 0) return;

    // The array arrives zeroed (precondition); the planes are ORed into it. On two threads
    // the body is decoded as on one: a reader with one merging thread beside it was slower.
    if (pool.threads() > 2) {
        // calloc: the counters' pages are touched only where rows are counted.
        const std::unique_ptr<std::uint32_t[], FreeDeleter> row_nonzero(
            static_cast<std::uint32_t*>(std::calloc(2 * static_cast<std::size_t>(nrows), sizeof(std::uint32_t))));
        if (row_nonzero && decode_planes_in_parallel(r, array, nrows, ncols, plane_counts, pool, row_nonzero.get())) {
            if (input_nbits(r, 4) != 0) fail("dodecode: bad bit plane values\n");
            reset_bit_input(r);
            apply_signs_in_parallel(r, array, nrows, ncols, row_nonzero.get(), pool, pending);
            return;
        }
    }
    const int top_rows = half_up(nrows), left_cols = half_up(ncols);
    const int bottom_rows = nrows / 2, right_cols = ncols / 2;
    const std::ptrdiff_t stride = ncols;
    std::int32_t* const bottom = array + top_rows * stride;
    // One scratch for the four quadrants, the first the largest: allocated and freed once,
    // it is not left behind in the heap for the statistics' peak.
    const QuadrantScratch scratch = allocate_quadrant_scratch(top_rows, left_cols);
    HugePages pages(array, static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols), slow_first_write);
    const auto quadrant = [&](std::int32_t* at, int rows, int cols, int planes, PlaneStore store) {
        // An empty quadrant carries no bits, whatever its plane count.
        if (rows <= 0 || cols <= 0 || planes <= 0) return;
        const std::size_t values = static_cast<std::size_t>(half_up(rows)) * static_cast<std::size_t>(half_up(cols));
        const auto hold = [&](int plane, std::size_t nonzero) {
            if (nonzero == 0 || nonzero < values / 64) return -1;
            // A full batch, or one too far above this plane, is merged first.
            if (store.holds_any() && !store.fits(plane)) store.merge(at, stride, rows, cols, pages);
            return store.hold(plane, pages);
        };
        decode_planes(r, scratch, rows, cols, planes, [&](int plane) {
            return HoldingSink<decltype(hold)>{{at, stride, rows, cols, plane, &pages}, &store, &hold};
        });
        if (store.holds_any()) store.merge(at, stride, rows, cols, pages);
    };
    // The planes of the top quadrants may be held in the bottom half, those of the third
    // quadrant in the fourth.
    auto* const bottom_bytes = reinterpret_cast<std::uint8_t*>(bottom);
    const std::ptrdiff_t row_bytes = stride * static_cast<std::ptrdiff_t>(sizeof(std::int32_t));
    const auto in_bottom = [&](int rows, int cols) {
        return PlaneStore(bottom_rows > 0 ? bottom_bytes : nullptr, 1, bottom_rows * row_bytes, 0, rows, cols);
    };
    quadrant(array, top_rows, left_cols, plane_counts[0], in_bottom(top_rows, left_cols));
    if (right_cols > 0) quadrant(array + left_cols, top_rows, right_cols, plane_counts[1], in_bottom(top_rows, right_cols));
    if (bottom_rows > 0)
        quadrant(bottom, bottom_rows, left_cols, plane_counts[1],
                 PlaneStore(right_cols > 0 ? bottom_bytes + left_cols * sizeof(std::int32_t) : nullptr, bottom_rows,
                            right_cols * static_cast<std::ptrdiff_t>(sizeof(std::int32_t)), row_bytes, bottom_rows,
                            left_cols));
    if (bottom_rows > 0 && right_cols > 0) {
        std::int32_t* const fourth = bottom + left_cols;
        if (plane_counts[2] > 0 && plane_counts[2] <= NarrowQuadrant::max_planes &&
            NarrowQuadrant::capacity(right_cols) >= 2 &&
            pages.claim(fourth, array + static_cast<std::ptrdiff_t>(nrows) * stride)) {
            NarrowQuadrant narrow(fourth, stride, bottom_rows, right_cols);
            // On a failure too the cells are widened: the array holds what was decoded.
            try {
                decode_planes(r, scratch, bottom_rows, right_cols, plane_counts[2],
                              [&](int plane) { return NarrowSink{&narrow, narrow.take(plane)}; });
            } catch (...) {
                narrow.finish();
                throw;
            }
            narrow.finish();
        } else {
            quadrant(fourth, bottom_rows, right_cols, plane_counts[2], PlaneStore());
        }
    }

    pages.write_deferred();

    if (input_nbits(r, 4) != 0) fail("dodecode: bad bit plane values\n");
    reset_bit_input(r);
    apply_signs(r, array, static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols));
    return_unread_bytes(r);
}

}  // namespace

void decode_coefficients(InputStream& in, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                         const std::uint8_t plane_counts[3], ThreadPool& pool, PendingSigns* pending) {
    decode_body(in, array, nrows, ncols, plane_counts, pool, pending, HugePageTimer::slow_write);
}

void decode_coefficients_on_slow_memory(InputStream& in, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                                        const std::uint8_t plane_counts[3]) {
    ThreadPool pool(1);
    decode_body(in, array, nrows, ncols, plane_counts, pool, nullptr, std::chrono::nanoseconds{-1});
}

}  // namespace kovrant
