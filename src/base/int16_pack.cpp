// 16-bit packing of 32-bit values, the low 16 bits of each in the byte order asked for.
#include "base/int16_pack.hpp"

#include "base/cpu_features.hpp"

#if defined(__x86_64__) && !defined(KOVRANT_NO_SIMD)
#define KOVRANT_PACK_AVX2 1
#include <immintrin.h>  // AVX2, used only behind a run-time check
#endif

namespace kovrant {

namespace {

// Stores count values as 16-bit byte pairs, the high byte first or second (the low 16 bits
// of each value, so wider values wrap); the order is chosen once per call, not per value.
void pack_int16_portable(const std::int32_t* from, std::size_t count, std::uint8_t* to, bool high_first) {
    if (high_first) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto v = static_cast<std::uint32_t>(from[i]);
            to[2 * i] = static_cast<std::uint8_t>(v >> 8);
            to[2 * i + 1] = static_cast<std::uint8_t>(v);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const auto v = static_cast<std::uint32_t>(from[i]);
            to[2 * i] = static_cast<std::uint8_t>(v);
            to[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
}

#ifdef KOVRANT_PACK_AVX2
// The same 16 values a step, for processors with AVX2: a byte shuffle picks the two low
// bytes of each value in the order asked for, and the two halves of each vector are joined.
__attribute__((target("avx2"))) void pack_int16_avx2(const std::int32_t* from, std::size_t count, std::uint8_t* to,
                                                     bool high_first) {
    const __m256i pick = high_first ? _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0,
                                                       5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1)
                                    : _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1,
                                                       4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)), pick);
        const __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 8)), pick);
        // Each 128-bit lane holds 4 values' bytes in its low half: a0 a1 b0 b1 in order.
        const __m256i joined = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 2 * i), joined);
    }
    pack_int16_portable(from + i, count - i, to + 2 * i, high_first);
}

const bool has_avx2 = cpu_has_avx2();
#endif

}  // namespace

void pack_int16(const std::int32_t* from, std::size_t count, std::uint8_t* to, bool high_first) {
#ifdef KOVRANT_PACK_AVX2
    if (has_avx2) {
        pack_int16_avx2(from, count, to, high_first);
        return;
    }
#endif
    pack_int16_portable(from, count, to, high_first);
}

}  // namespace kovrant
