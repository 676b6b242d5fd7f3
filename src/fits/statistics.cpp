// The statistics cards of a copied header: DATAMIN, DATAMAX and one hundred percentile
// levels (CONTRAS0 to CONTRAS9), written into the twelve blank cards reserved in front of END.
#include "fits/header.hpp"

#include "base/cpu_features.hpp"
#include "base/thread_pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && !defined(KOVRANT_NO_SIMD)
#include <immintrin.h>  // AVX2, used only behind a run-time check
#endif

namespace kovrant {

namespace {

constexpr int level_count = 100;
constexpr int statistics_cards = 12;
using Levels = std::array<std::int32_t, level_count>;

// Rank of level p among n sorted values: floor(n * p / 100), without overflow.
std::uint64_t level_rank(std::uint64_t n, int p) {
    const auto q = static_cast<std::uint64_t>(p);
    return n / 100 * q + n % 100 * q / 100;
}

// The smallest and largest of count values (at least one). The baseline x86-64 instruction
// set has no 32-bit minimum, so the loop is built for AVX2 too and chosen at run time.
inline __attribute__((always_inline)) ValueRange extremes_body(const std::int32_t* values, std::size_t count) {
    std::int32_t lo = values[0], hi = values[0];
    for (std::size_t i = 0; i < count; ++i) {
        // Not std::min and std::max: through their references the loop is not vectorised.
        const std::int32_t value = values[i];
        lo = value < lo ? value : lo;
        hi = value > hi ? value : hi;
    }
    return {lo, hi};
}

ValueRange extremes_portable(const std::int32_t* values, std::size_t count) { return extremes_body(values, count); }

#if defined(__x86_64__) && !defined(KOVRANT_NO_SIMD)
__attribute__((target("avx2"))) ValueRange extremes_avx2(const std::int32_t* values, std::size_t count) {
    return extremes_body(values, count);
}

const auto extremes_of = cpu_has_avx2() ? &extremes_avx2 : &extremes_portable;
#else
const auto extremes_of = &extremes_portable;
#endif

// Levels from the counts of the values min .. min + bins - 1.
template <typename Counter>
void levels_from_counts(const Counter* counts, std::uint64_t n, std::int32_t min, std::size_t bins, Levels& levels) {
    std::uint64_t running = 0;
    int p = 0;
    std::uint64_t rank = level_rank(n, 0);
    for (std::size_t i = 0; i < bins && p < level_count; ++i) {
        running += counts[i];
        while (running > rank) {
            levels[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(min + static_cast<std::int64_t>(i));
            if (++p == level_count) break;
            rank = level_rank(n, p);
        }
    }
}

// The pixels the levels are counted from, each by its offset from the smallest value:
// 32-bit values (WideKeys), or the 16-bit ones of a packed image (PackedKeys, see
// PackedPixels), whose offsets are their stored bits' from the smallest's, modulo 65536.
struct WideKeys {
    const std::int32_t* values;
    std::uint32_t base;  // the smallest value
    [[nodiscard]] std::uint32_t key(std::size_t i) const { return static_cast<std::uint32_t>(values[i]) - base; }
    // Four offsets from i on, read as two 64-bit words (about a tenth less time on the frame
    // than four 32-bit reads; which value of a word is which does not matter to a count).
    inline __attribute__((always_inline)) void four(std::size_t i, std::uint32_t k[4]) const {
        std::uint64_t x, y;
        std::memcpy(&x, values + i, sizeof x);
        std::memcpy(&y, values + i + 2, sizeof y);
        k[0] = static_cast<std::uint32_t>(x) - base;
        k[1] = static_cast<std::uint32_t>(x >> 32) - base;
        k[2] = static_cast<std::uint32_t>(y) - base;
        k[3] = static_cast<std::uint32_t>(y >> 32) - base;
    }
};

// Offsets already taken, 16 bits each (PackedKeys gives them a block at a time).
struct ShortKeys {
    const std::uint16_t* offsets;
    [[nodiscard]] std::uint32_t key(std::size_t i) const { return offsets[i]; }
    // Four from i on, read as one 64-bit word.
    inline __attribute__((always_inline)) void four(std::size_t i, std::uint32_t k[4]) const {
        std::uint64_t x;
        std::memcpy(&x, offsets + i, sizeof x);
        for (int j = 0; j < 4; ++j) k[j] = static_cast<std::uint32_t>(x >> (16 * j)) & 0xFFFFu;
    }
};

// The offsets of count packed values from `bytes` on, into `to`.
void packed_offsets_portable(const std::uint8_t* bytes, std::size_t count, bool high_first, std::uint16_t base,
                             std::uint16_t* to) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = bytes + 2 * i;
        const auto stored = static_cast<std::uint16_t>(high_first ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
        to[i] = static_cast<std::uint16_t>(stored - base);
    }
}

#if defined(__x86_64__) && !defined(KOVRANT_NO_SIMD)
// The same 16 values a step.
__attribute__((target("avx2"))) void packed_offsets_avx2(const std::uint8_t* bytes, std::size_t count, bool high_first,
                                                         std::uint16_t base, std::uint16_t* to) {
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6,
                                          9, 8, 11, 10, 13, 12, 15, 14);
    const __m256i b = _mm256_set1_epi16(static_cast<short>(base));
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 2 * i));
        if (high_first) v = _mm256_shuffle_epi8(v, swap);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), _mm256_sub_epi16(v, b));
    }
    packed_offsets_portable(bytes + 2 * i, count - i, high_first, base, to + i);
}
#endif

void packed_offsets(const std::uint8_t* bytes, std::size_t count, bool high_first, std::uint16_t base,
                    std::uint16_t* to) {
#if defined(__x86_64__) && !defined(KOVRANT_NO_SIMD)
    static const bool avx2 = cpu_has_avx2();
    if (avx2) {
        packed_offsets_avx2(bytes, count, high_first, base, to);
        return;
    }
#endif
    packed_offsets_portable(bytes, count, high_first, base, to);
}

struct PackedKeys {
    const std::uint8_t* bytes;
    bool high_first;
    std::uint16_t base;  // the smallest value's low 16 bits
    [[nodiscard]] std::uint32_t key(std::size_t i) const {
        std::uint16_t k;
        packed_offsets_portable(bytes + 2 * i, 1, high_first, base, &k);
        return k;
    }
    // The offsets of pixels begin .. end - 1, a block at a time: visit(the block's, its count).
    template <typename Visit>
    void blocks(std::size_t begin, std::size_t end, Visit&& visit) const {
        constexpr std::size_t block = 2048;
        std::uint16_t offsets[block];
        for (std::size_t first = begin; first < end; first += block) {
            const std::size_t count = std::min(block, end - first);
            packed_offsets(bytes + 2 * first, count, high_first, base, offsets);
            // The next block asked for from memory while this one is counted (on one thread
            // on the frame 5.0 to 5.7 ms without, 4.5 to 4.8 ms with, in-process).
            if (first + block < end)
                for (std::size_t b = 0; b < 2 * std::min(block, end - first - block); b += 64)
                    __builtin_prefetch(bytes + 2 * (first + block) + b);
            visit(ShortKeys{offsets}, count);
        }
    }
};

// Adds the counts of pixels begin .. end - 1 (each offset less than 2^32) into the
// histogram whose first counter is the smallest value's. The offsets are taken in locals
// the counters' stores cannot touch, so that nothing is reloaded between two counts; four
// a step.
template <typename Counter, typename Keys>
void count_values(const Keys& keys, std::size_t begin, std::size_t end, Counter* counts) {
    if constexpr (std::is_same_v<Keys, PackedKeys>) {
        keys.blocks(begin, end, [&](const ShortKeys& block, std::size_t count) { count_values(block, 0, count, counts); });
    } else {
        std::size_t i = begin;
        for (; i + 4 <= end; i += 4) {
            std::uint32_t k[4];
            keys.four(i, k);
            ++counts[k[0]];
            ++counts[k[1]];
            ++counts[k[2]];
            ++counts[k[3]];
        }
        for (; i < end; ++i) ++counts[keys.key(i)];
    }
}

// Adds count values into 65536 counters, each at the index of its low 16 bits.
void count_low_bits(const std::int32_t* values, std::size_t count, std::uint32_t* counts) {
    const auto index = [](std::int32_t value) { return static_cast<std::uint32_t>(value) & 0xFFFFu; };
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const std::uint32_t a = index(values[i]), b = index(values[i + 1]);
        const std::uint32_t c = index(values[i + 2]), d = index(values[i + 3]);
        ++counts[a];
        ++counts[b];
        ++counts[c];
        ++counts[d];
    }
    for (; i < count; ++i) ++counts[index(values[i])];
}

// Memory for counters: taken from the front of the caller's spare bytes while they hold
// them, whose pages are in memory already (fresh counters cost the frame's statistics about
// 0.3 ms of page faults on every core), else allocated into `owned`. Not cleared.
template <typename Counter>
Counter* take_counters(std::span<std::byte>& spare, std::size_t count, std::unique_ptr<Counter[]>& owned) {
    constexpr std::size_t line = 64;
    const auto at = reinterpret_cast<std::uintptr_t>(spare.data());
    const std::size_t skip = (line - at % line) % line;
    if (count <= (std::numeric_limits<std::size_t>::max() - skip) / sizeof(Counter) &&
        skip + count * sizeof(Counter) <= spare.size()) {
        auto* counters = reinterpret_cast<Counter*>(spare.data() + skip);
        spare = spare.subspan(skip + count * sizeof(Counter));
        return counters;
    }
    owned.reset(new Counter[count]);
    return owned.get();
}

// Levels from a histogram of the n values min .. min + bins - 1. Counter is wide enough for
// the pixel count.
template <typename Counter, typename Keys>
void levels_from_histogram(const Keys& keys, std::size_t n, std::int32_t min, std::size_t bins, Levels& levels,
                           std::span<std::byte> spare = {}) {
    std::unique_ptr<Counter[]> owned;
    Counter* const counts = take_counters(spare, bins, owned);
    std::fill(counts, counts + bins, Counter{0});
    count_values(keys, 0, n, counts);
    levels_from_counts(counts, n, min, bins, levels);
}

// The bins every thread counts in a histogram of its own, when all of them cannot have a
// whole one: `width` consecutive bins from `first`, chosen on a sample of the pixels.
struct Window {
    std::size_t first = 0;
    std::size_t width = 0;
};

// The window of `width` bins (fewer than bins) that holds the most of 4096 pixels taken
// at equal steps (or of all), found on a coarse histogram of them; nothing (width 0) when it
// holds less than 99 % of them, since each pixel outside it costs an atomic count.
template <typename Keys>
Window sample_window(const Keys& keys, std::size_t n, std::size_t bins, std::size_t width) {
    constexpr std::size_t coarse_bins = 1024;
    int shift = 0;
    while (((bins - 1) >> shift) >= coarse_bins) ++shift;
    // Whole coarse bins that fit in the window, slid over the coarse histogram.
    const std::size_t span = width >> shift;
    if (span == 0) return {};
    std::array<std::uint32_t, coarse_bins> coarse{};
    // 512 runs of 8 neighbours at equal steps (few cache lines to fetch), or every pixel.
    constexpr std::size_t runs = 512, run = 8;
    const auto put = [&](std::size_t i) { ++coarse[keys.key(i) >> shift]; };
    if (n < runs * run) {
        for (std::size_t i = 0; i < n; ++i) put(i);
    } else {
        for (std::size_t k = 0; k < runs; ++k)
            for (std::size_t i = k * (n / runs); i < k * (n / runs) + run; ++i) put(i);
    }
    const std::uint64_t samples = std::min(n, runs * run);
    std::uint64_t inside = 0, best = 0;
    std::size_t best_first = 0;
    for (std::size_t c = 0; c < coarse_bins; ++c) {
        inside += coarse[c];
        if (c >= span) inside -= coarse[c - span];
        if (inside > best) {
            best = inside;
            best_first = c + 1 >= span ? c + 1 - span : 0;
        }
    }
    if (best * 100 < samples * 99) return {};
    return {std::min(best_first << shift, bins - width), width};
}

// Counts values as count_values does, those in the window into `own` (its first counter
// the window's first bin), the others into the shared histogram of every bin, atomically;
// four a step, as count_values (a third less time than one a step).
template <typename Keys>
void count_in_window(const Keys& keys, std::size_t begin, std::size_t end, const Window& window, std::uint32_t* own,
                     std::uint32_t* shared) {
    if constexpr (std::is_same_v<Keys, PackedKeys>) {
        keys.blocks(begin, end, [&](const ShortKeys& block, std::size_t count) {
            count_in_window(block, 0, count, window, own, shared);
        });
    } else {
        const auto first = static_cast<std::uint32_t>(window.first);
        const auto width = static_cast<std::uint32_t>(window.width);
        const auto put = [&](std::uint32_t key) {
            const std::uint32_t k = key - first;
            if (k < width)
                ++own[k];
            else
                std::atomic_ref<std::uint32_t>(shared[k + first]).fetch_add(1, std::memory_order_relaxed);
        };
        std::size_t i = begin;
        for (; i + 4 <= end; i += 4) {
            std::uint32_t k[4];
            keys.four(i, k);
            put(k[0]);
            put(k[1]);
            put(k[2]);
            put(k[3]);
        }
        for (; i < end; ++i) put(keys.key(i));
    }
}

// The same on several threads, each counting a band of the pixels. The histograms of the
// threads together take about as much memory as an eighth of a byte per pixel, or one
// histogram when that is more. When every thread cannot have a whole histogram within that,
// each counts the window of bins that holds most of the pixels in its own, the few others in
// one shared histogram; when the pixels are spread too wide for that, fewer threads count,
// each in a whole histogram. Fewer than 2^32 pixels.
template <typename Keys>
void levels_from_histograms(const Keys& keys, std::size_t n, std::int32_t min, std::size_t bins, Levels& levels,
                            ThreadPool& pool, std::span<std::byte> spare = {}) {
    const std::size_t budget = std::max(bins, n / 32);
    const auto threads = static_cast<std::size_t>(pool.threads());
    Window window;
    // Windows and the shared histogram take no more than the whole histograms would.
    const std::size_t whole = budget / bins;
    if (threads > whole) window = sample_window(keys, n, bins, (whole - 1) * bins / threads);
    const bool windowed = window.width > 0;
    const std::size_t parts = windowed ? threads : std::clamp<std::size_t>(whole, 1, threads);
    const std::size_t own_bins = windowed ? window.width : bins;

    // The histogram of every bin; with windows it starts at zero, for the counts outside them.
    std::unique_ptr<std::uint32_t[]> all_owned, counts_owned;
    std::uint32_t* const all = windowed ? take_counters(spare, bins, all_owned) : nullptr;
    if (windowed) std::fill(all, all + bins, 0u);
    // Each thread clears its own histogram, so that their pages are first touched at once.
    std::uint32_t* const counts = take_counters(spare, parts * own_bins, counts_owned);
    std::vector<char> counted(parts, 0);
    // Bands of at least n / parts pixels (rounded down, so that an odd count still makes
    // `parts` of them): at most `parts` of them.
    pool.parallel_bands(n, 64, n / parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
        std::uint32_t* own = counts + part * own_bins;
        std::fill(own, own + own_bins, 0u);
        if (windowed)
            count_in_window(keys, begin, end, window, own, all);
        else
            count_values(keys, begin, end, own);
        counted[part] = 1;
    });
    // The histograms added up, by slices of bins on the threads.
    std::uint32_t* const sum = windowed ? all + window.first : counts;
    const std::size_t from = windowed ? 0 : 1;
    pool.parallel_bands(own_bins, 16, std::size_t{1} << 12, [&](std::size_t begin, std::size_t end) {
        for (std::size_t part = from; part < parts; ++part) {
            if (counted[part] == 0) continue;
            const std::uint32_t* other = counts + part * own_bins;
            for (std::size_t i = begin; i < end; ++i) sum[i] += other[i];
        }
    });
    levels_from_counts(windowed ? all : counts, n, min, bins, levels);
}

// Images of this many pixels or more, their extremes unknown, are counted on one thread by
// levels_by_low_bits: its 65536 counters take at most a byte per pixel.
constexpr std::size_t low_bits_pixels = std::size_t{1} << 18;

// One pass over the pixels (fewer than 2^32) that finds their extremes and counts each value
// by its low 16 bits, which tell the values apart when max - min < 65536; then the levels,
// from the counts turned round to begin at min's. Returns false, the levels untouched, when
// the range is wider.
bool levels_by_low_bits(std::span<const std::int32_t> pixels, ValueRange& found, Levels& levels) {
    std::vector<std::uint32_t> counts(65536, 0);
    // By blocks that stay in the first-level cache between their two loops.
    constexpr std::size_t block = 2048;
    ValueRange range;
    for (std::size_t begin = 0; begin < pixels.size(); begin += block) {
        const std::size_t count = std::min(block, pixels.size() - begin);
        range.add(extremes_of(pixels.data() + begin, count));
        count_low_bits(pixels.data() + begin, count, counts.data());
    }
    const std::int32_t lo = range.min, hi = range.max;
    found = range;
    if (std::int64_t{hi} - std::int64_t{lo} >= 65536) return false;
    std::rotate(counts.begin(), counts.begin() + (static_cast<std::uint32_t>(lo) & 0xFFFFu), counts.end());
    levels_from_counts(counts.data(), pixels.size(), lo, static_cast<std::size_t>(hi - lo) + 1, levels);
    return true;
}

// The same levels by selection on a copy, for ranges too wide for a histogram: after
// nth_element at rank r, every value behind r is at least the value there, so each
// following rank is selected from the part behind the previous one.
void levels_by_selection(std::span<const std::int32_t> pixels, Levels& levels) {
    std::vector<std::int32_t> values(pixels.begin(), pixels.end());
    const std::uint64_t n = values.size();
    std::uint64_t start = 0;
    std::uint64_t previous = 0;
    bool have_previous = false;
    for (int p = 0; p < level_count; ++p) {
        const std::uint64_t rank = level_rank(n, p);
        if (!have_previous || rank != previous) {
            const auto first = values.begin() + static_cast<std::ptrdiff_t>(start);
            const auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank);
            std::nth_element(first, nth, values.end());
            start = rank + 1;
            previous = rank;
            have_previous = true;
        }
        levels[static_cast<std::size_t>(p)] = values[static_cast<std::size_t>(rank)];
    }
}

// BZERO and BSCALE of the copied header: the first card of each keyword in front of END
// whose value parses counts, as copy_fits_header kept it.
struct Scaling {
    double zero = 0;
    double scale = 1;
    bool present = false;
};

Scaling header_scaling(const HeaderState& header) {
    Scaling s;
    if (const auto zero = card_number(header.bzero_card)) {
        s.zero = *zero;
        s.present = true;
    }
    if (const auto scale = card_number(header.bscale_card)) {
        s.scale = *scale;
        s.present = true;
    }
    return s;
}

// Writes value right-aligned so that it ends in column 30 of the card at `card`: at least
// 13 characters wide (columns 18 to 30), and up to 20 (columns 11 to 30) for values that
// need more. Every text formed here has at most 20 characters.
void put_value_field(std::string& pending, std::size_t card, std::string_view value) {
    const std::size_t width = std::max<std::size_t>(value.size(), 13);
    std::string field(width - value.size(), ' ');
    field.append(value);
    pending.replace(card + 30 - width, width, field);
}

// Shortest "%.*G" text that reads back as the same double, with a decimal point in its
// mantissa so that it reads as a real value; cut to the precision that fits 20 characters.
std::string real_text(double value) {
    std::string best;
    for (int precision = 1; precision <= 17; ++precision) {
        char text[40];
        std::snprintf(text, sizeof text, "%.*G", precision, value);
        const std::string_view t = text;
        std::string shown;
        const auto e = t.find('E');
        const std::string_view mantissa = t.substr(0, e);
        shown.append(mantissa);
        if (std::isfinite(value) && mantissa.find('.') == std::string_view::npos) shown += '.';
        if (e != std::string_view::npos) shown.append(t.substr(e));
        if (shown.size() > 20) break;
        best = shown;
        if (std::strtod(text, nullptr) == value) break;
    }
    return best;
}

// DATAMIN and DATAMAX texts: the stored extremes, or the physical ones (BZERO + BSCALE x
// stored) when the header scales its values. Integral scaling within exact 64-bit range
// gives integers, any other a real value; a physical extreme that overflows the double range
// has no FITS text, so the stored extremes are shown then.
std::array<std::string, 2> extreme_texts(std::int32_t min, std::int32_t max, const Scaling& s) {
    char text[40];
    const auto integer_texts = [&](long long a, long long b) {
        std::array<std::string, 2> out;
        std::snprintf(text, sizeof text, "%lld", a);
        out[0] = text;
        std::snprintf(text, sizeof text, "%lld", b);
        out[1] = text;
        return out;
    };
    if (!s.present) return integer_texts(min, max);
    const bool integral = s.zero == std::trunc(s.zero) && s.scale == std::trunc(s.scale) &&
                          std::fabs(s.zero) <= 0x1p53 && std::fabs(s.scale) <= 0x1p31;
    if (integral) {
        // |scale x stored| < 2^62 and |zero| <= 2^53: exact in 64 bits.
        const auto zero = static_cast<long long>(s.zero);
        const auto scale = static_cast<long long>(s.scale);
        long long a = zero + scale * min;
        long long b = zero + scale * max;
        if (a > b) std::swap(a, b);  // a negative BSCALE turns the extremes round
        return integer_texts(a, b);
    }
    double a = s.zero + s.scale * static_cast<double>(min);
    double b = s.zero + s.scale * static_cast<double>(max);
    if (!std::isfinite(a) || !std::isfinite(b)) return integer_texts(min, max);
    if (a > b) std::swap(a, b);
    return {real_text(a), real_text(b)};
}

// One level in its 7-character CONTRAS field; a level that needs more characters (below
// -999999 or above 9999999) shows as "*******", so that the card keeps its 80 characters.
void put_level(std::string& pending, std::size_t at, std::int32_t level) {
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%7d", static_cast<int>(level));
    pending.replace(at, 7, length == 7 ? std::string_view(text, 7) : std::string_view("*******"));
}

}  // namespace

// Fills the reserved cards only where header.pending holds the tail of a copied header (its
// cards from header.tail_position, the COMMENT card, through END at header_card_count - 1)
// with at least 12 reserved cards behind the COMMENT card; for a headerless stream (no cards
// counted) and a header that was read past (nothing held) nothing is written and the result
// is 0, since nothing was to be done. Returns -1, writing nothing, when there are no pixels
// or when memory for the histogram or the selection copy runs out.
int write_header_statistics(HeaderState& header, std::span<const std::int32_t> pixels) {
    ThreadPool pool(1);
    return write_header_statistics(header, pixels, pool);
}

namespace {

// Whether the header has the blank cards the statistics go into.
bool has_statistics_cards(const HeaderState& header) {
    const long long cards = header.header_card_count;
    const long long tail = header.tail_position;
    return !(cards < statistics_cards + 3 || header.reserved_cards < statistics_cards || tail < 0 ||
             tail > cards - statistics_cards - 2 ||
             header.pending.size() < static_cast<std::size_t>(cards - tail) * card_length);
}

// Writes DATAMIN, DATAMAX and the levels into the blank cards.
void put_statistics_cards(HeaderState& header, std::int32_t min, std::int32_t max, const Levels& levels) {
    const long long cards = header.header_card_count;
    const long long tail = header.tail_position;
    // Byte offset in pending of the card at `position` from the start of the header.
    std::string& pending = header.pending;
    const auto card_at = [&](long long position) { return static_cast<std::size_t>(position - tail) * card_length; };

    const auto extreme_text = extreme_texts(min, max, header_scaling(header));
    const char* const extreme_cards[2][2] = {{"DATAMIN =", " /Minimum data value"},
                                             {"DATAMAX =", " /Maximum data value"}};
    for (int k = 0; k < 2; ++k) {
        const std::size_t at = card_at(cards - 13 + k);
        pending.replace(at, 9, extreme_cards[k][0]);
        pending.replace(at + 9, 8, 8, ' ');
        put_value_field(pending, at, extreme_text[static_cast<std::size_t>(k)]);
        pending.replace(at + 30, 20, extreme_cards[k][1]);
    }
    for (int j = 0; j < 10; ++j) {
        const std::size_t at = card_at(cards - 11 + j);
        char keyword[16];
        std::snprintf(keyword, sizeof keyword, "CONTRAS%d=", j);
        pending.replace(at, 9, keyword);
        for (int i = 0; i < 10; ++i)
            put_level(pending, at + 9 + 7 * static_cast<std::size_t>(i), levels[static_cast<std::size_t>(10 * j + i)]);
    }
}

}  // namespace

int write_header_statistics(HeaderState& header, std::span<const std::int32_t> pixels, ThreadPool& pool,
                            const ValueRange* extremes) {
    if (!has_statistics_cards(header)) return 0;
    if (pixels.empty()) return -1;

    // Without the extremes, one thread counts a large image's values by their low 16 bits
    // and finds the extremes in the same pass; the levels follow when the range is that narrow.
    ValueRange found;
    Levels levels{};
    bool counted = false;
    if (extremes != nullptr) {
        found = *extremes;
    } else if (pool.threads() == 1 && pixels.size() >= low_bits_pixels &&
               pixels.size() <= std::numeric_limits<std::uint32_t>::max()) {
        try {
            counted = levels_by_low_bits(pixels, found, levels);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    } else {
        std::vector<ValueRange> extremes_by_part(static_cast<std::size_t>(pool.threads()));
        pool.parallel_bands(pixels.size(), 64, std::size_t{1} << 16, [&](std::size_t begin, std::size_t end, std::size_t part) {
            extremes_by_part[part] = extremes_of(pixels.data() + begin, end - begin);
        });
        for (const ValueRange& e : extremes_by_part) found.add(e);
    }
    const std::int32_t min = found.min;
    const std::int32_t max = found.max;

    try {
        const auto range = static_cast<std::uint64_t>(std::int64_t{max} - std::int64_t{min});
        const std::uint64_t n = pixels.size();
        const WideKeys keys{pixels.data(), static_cast<std::uint32_t>(min)};
        // A histogram much larger than the image costs more than sorting a copy would.
        const bool wide = range > 65536 && (range - 65536) / 4 > n;
        if (counted) {
            // levels_by_low_bits gave them
        } else if (wide) {
            levels_by_selection(pixels, levels);
        } else if (n <= std::numeric_limits<std::uint32_t>::max() && pool.threads() > 1) {
            levels_from_histograms(keys, n, min, static_cast<std::size_t>(range) + 1, levels, pool);
        } else if (n <= std::numeric_limits<std::uint32_t>::max()) {
            levels_from_histogram<std::uint32_t>(keys, n, min, static_cast<std::size_t>(range) + 1, levels);
        } else {
            levels_from_histogram<std::uint64_t>(keys, n, min, static_cast<std::size_t>(range) + 1, levels);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }

    put_statistics_cards(header, min, max, levels);
    return 0;
}

int write_header_statistics(HeaderState& header, const void* packed_pixels, std::size_t n, const PackedPixels& packed,
                            ThreadPool& pool, const ValueRange& extremes, std::span<std::byte> spare) {
    if (!has_statistics_cards(header)) return 0;
    if (n == 0) return -1;
    const std::int32_t min = extremes.min, max = extremes.max;
    const PackedKeys keys{static_cast<const std::uint8_t*>(packed_pixels), packed.high_first,
                          static_cast<std::uint16_t>(min)};
    const auto bins = static_cast<std::size_t>(std::int64_t{max} - std::int64_t{min}) + 1;  // at most 65536
    Levels levels{};
    try {
        if (n <= std::numeric_limits<std::uint32_t>::max() && pool.threads() > 1)
            levels_from_histograms(keys, n, min, bins, levels, pool, spare);
        else if (n <= std::numeric_limits<std::uint32_t>::max())
            levels_from_histogram<std::uint32_t>(keys, n, min, bins, levels, spare);
        else
            levels_from_histogram<std::uint64_t>(keys, n, min, bins, levels, spare);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    put_statistics_cards(header, min, max, levels);
    return 0;
}

}  // namespace kovrant
