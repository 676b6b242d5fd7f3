// The stream writer: stream header, plane counts, the four coded quadrants with their end
// marker, and the sign bytes, in the layout that decode reads.
#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "base/huge_pages.hpp"
#include "base/level_count.hpp"
#include "codec/encode.hpp"
#include "codec/stream.hpp"
#include "base/error.hpp"

namespace kovrant {

void write_exact(OutputStream& out, const void* buffer, std::size_t count) {
    errno = 0;
    if (write_bytes(out, buffer, count) != count) fail_system("qwrite", errno);
}

void write_be32(OutputStream& out, std::int32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(value >> shift);
        write_exact(out, &byte, 1);
    }
}

int plane_count_for(std::uint32_t maximum) { return std::bit_width(maximum); }

std::int64_t code_quadrants(const std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                            const std::uint8_t plane_counts[3], ThreadPool& pool, BitString& stream,
                            HugePageFill* fill) {
    // The first halves take the odd row and column.
    const int top_rows = nrows - nrows / 2;
    const int left_cols = ncols - ncols / 2;
    const std::ptrdiff_t stride = ncols;
    const std::int32_t* lower = array + static_cast<std::ptrdiff_t>(top_rows) * stride;
    struct Quadrant {
        const std::int32_t* first;
        int rows, cols, planes;
    };
    const Quadrant quadrants[4] = {{array, top_rows, left_cols, plane_counts[0]},
                                   {array + left_cols, top_rows, ncols / 2, plane_counts[1]},
                                   {lower, nrows / 2, left_cols, plane_counts[1]},
                                   {lower + left_cols, nrows / 2, ncols / 2, plane_counts[2]}};
    // One piece per plane of a quadrant that has cells, in stream order: quadrant by
    // quadrant, each from its highest plane down.
    struct Piece {
        const Quadrant* quadrant;
        int plane;
        BitString bits;
        bool done = false;  // under `joining`
        std::exception_ptr error;
    };
    std::vector<Piece> pieces;
    for (const Quadrant& q : quadrants) {
        if (q.rows <= 0 || q.cols <= 0) continue;
        for (int p = q.planes - 1; p >= 0; --p) pieces.push_back({&q, p, {}, false, nullptr});
    }
    // Pieces are joined into the stream in order as soon as they and all before them are
    // done, by the thread that finishes the last of them: the join overlaps the coding.
    std::mutex joining;
    std::size_t joined = 0;  // under `joining`
    std::int64_t plane_bits = 0;
    std::atomic<std::size_t> next{0};
    const int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(pool.threads()), pieces.size()));
    pool.run_together(workers, [&](int) {
        QtreeScratch scratch;
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces.size();) {
            Piece& piece = pieces[k];
            const Quadrant& q = *piece.quadrant;
            try {
                reserve_qtree_scratch(scratch, q.rows, q.cols);
                // Room for the direct form, the largest a plane can take, so the piece never moves.
                const std::size_t n0 = static_cast<std::size_t>(half_up(q.rows)) * static_cast<std::size_t>(half_up(q.cols));
                piece.bits.bytes.reserve(n0 / 2 + 2);
                OutputStream piece_out = memory_output(piece.bits.bytes);
                BitWriter w;
                w.out = &piece_out;
                reset_bit_output(w);
                qtree_encode_plane(w, q.first, stride, q.rows, q.cols, piece.plane, scratch);
                piece.bits.bits = w.bits_written;
                flush_bit_output(w);
            } catch (const std::bad_alloc&) {
                piece.error = std::make_exception_ptr(Error("qtree_encode: insufficient memory\n"));
            } catch (...) {
                piece.error = std::current_exception();
            }
            const std::lock_guard lock(joining);
            piece.done = true;
            while (joined < pieces.size() && pieces[joined].done && !pieces[joined].error) {
                BitString& ready = pieces[joined].bits;
                try {
                    const auto append = [&] { append_bits(stream, ready.bytes.data(), ready.bits); };
                    if (fill != nullptr) fill->write(static_cast<std::size_t>((stream.bits + ready.bits + 7) / 8), append);
                    else append();
                } catch (const std::bad_alloc&) {
                    pieces[joined].error = std::make_exception_ptr(Error("encode: insufficient memory\n"));
                    break;
                }
                plane_bits += ready.bits;
                std::vector<std::uint8_t>().swap(ready.bytes);
                ++joined;
            }
        }
    });
    // A failure is the first one in stream order, as one thread coding in order finds it.
    for (const Piece& piece : pieces)
        if (piece.error) std::rethrow_exception(piece.error);
    return plane_bits;
}

namespace {

// Sign bits packed most significant first, gathered in a 64-bit accumulator.
struct SignPacker {
    std::uint8_t* next;
    std::uint64_t pending = 0;  // the newest bits in the lowest positions
    int bits = 0;               // bits in pending, 0 to 56 between values
    std::int64_t count = 0;     // bits added

    void flush_bytes() {
        while (bits >= 8) {
            bits -= 8;
            *next++ = static_cast<std::uint8_t>(pending >> bits);
        }
    }
    void finish() {
        flush_bytes();
        if (bits > 0) *next++ = static_cast<std::uint8_t>(pending << (8 - bits));
    }
};

// For four values, (nonzero flags << 4 | negative flags), first value highest: their sign
// bits, the negative flags of the nonzero ones packed in order, and how many there are.
struct SignGroup {
    std::uint8_t bits[256];
    std::uint8_t count[16];
};
constexpr SignGroup make_sign_group() {
    SignGroup g{};
    for (unsigned nonzero = 0; nonzero < 16; ++nonzero) {
        unsigned n = 0;
        for (int k = 3; k >= 0; --k) n += (nonzero >> k) & 1u;
        g.count[nonzero] = static_cast<std::uint8_t>(n);
        for (unsigned negative = 0; negative < 16; ++negative) {
            unsigned packed = 0;
            for (int k = 3; k >= 0; --k)
                if ((nonzero >> k) & 1u) packed = (packed << 1) | ((negative >> k) & 1u);
            g.bits[nonzero << 4 | negative] = static_cast<std::uint8_t>(packed);
        }
    }
    return g;
}
constexpr SignGroup sign_group = make_sign_group();

// Replaces the values of one row segment by their magnitudes, appends the sign bits of
// the nonzero ones and returns the largest magnitude. The magnitude of -2^31 is 2^31, held
// as its bit pattern. The signs go four values at a time through a table, the magnitudes
// in a loop of their own, neither with a branch on the values.
std::uint32_t take_signs(std::int32_t* values, std::int32_t count, SignPacker& signs) {
    std::uint64_t pending = signs.pending;
    int bits = signs.bits;
    std::int64_t added = 0;
    auto flag = [values](std::int32_t j, int shift) {
        const auto v = static_cast<std::uint32_t>(values[j]);
        return ((v != 0 ? 1u : 0u) << (4 + shift)) | ((v >> 31) << shift);
    };
    std::int32_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const unsigned key = flag(j, 3) | flag(j + 1, 2) | flag(j + 2, 1) | flag(j + 3, 0);
        const int n = sign_group.count[key >> 4];
        pending = (pending << n) | sign_group.bits[key];
        bits += n;
        added += n;
        if (bits >= 56) {
            signs.pending = pending;
            signs.bits = bits;
            signs.flush_bytes();
            bits = signs.bits;
        }
    }
    for (; j < count; ++j) {
        const auto v = static_cast<std::uint32_t>(values[j]);
        const int n = v != 0 ? 1 : 0;
        pending = (pending << n) | (v >> 31);
        bits += n;
        added += n;
    }
    signs.pending = pending;
    signs.bits = bits;
    signs.flush_bytes();
    signs.count += added;

    std::uint32_t maximum = 0;
    for (j = 0; j < count; ++j) {
        const auto v = static_cast<std::uint32_t>(values[j]);
        const std::uint32_t magnitude = (v >> 31) != 0 ? 0u - v : v;
        values[j] = static_cast<std::int32_t>(magnitude);
        maximum = std::max(maximum, magnitude);
    }
    return maximum;
}

}  // namespace

EncodeStatistics encode(OutputStream& out, std::int32_t* array, std::int32_t nrows,
                        std::int32_t ncols, std::int32_t scale_factor) {
    ThreadPool pool(1);
    return encode(out, array, nrows, ncols, scale_factor, pool);
}

EncodeStatistics encode(OutputStream& out, std::int32_t* array, std::int32_t nrows,
                        std::int32_t ncols, std::int32_t scale_factor, ThreadPool& pool) {
    write_exact(out, stream_magic, 2);
    write_be32(out, nrows);
    write_be32(out, ncols);
    write_be32(out, scale_factor);
    write_be32(out, array[0]);
    array[0] = 0;  // dc_value travels in the header; coded as zero it has no sign bit

    // One walk in array order gives the sign bits and, per class, the largest magnitude:
    // done in bands of rows, each with its own sign bits, joined in order.
    const int top_rows = nrows - nrows / 2;
    const int left_cols = ncols - ncols / 2;
    const auto rows = static_cast<std::size_t>(nrows);
    // A few bands per thread, taken in turn, so that a thread held up elsewhere delays little.
    const std::size_t band_rows = (rows - 1) / (4 * static_cast<std::size_t>(pool.threads())) + 1;
    const std::size_t bands = (rows - 1) / band_rows + 1;
    struct Band {
        std::unique_ptr<std::uint8_t[]> signs;
        std::int64_t bits = 0;
        std::uint32_t maximum[3] = {0, 0, 0};
    };
    std::vector<Band> band(bands);
    for (std::size_t b = 0; b < bands; ++b) {
        const std::size_t values = std::min(band_rows, rows - b * band_rows) * static_cast<std::size_t>(ncols);
        band[b].signs.reset(new (std::nothrow) std::uint8_t[values / 8 + 1]);
        if (!band[b].signs) fail("encode: insufficient memory\n");
    }
    pool.parallel_for(rows, band_rows, [&](std::size_t begin, std::size_t end) {
        Band& b = band[begin / band_rows];
        SignPacker packer{b.signs.get()};
        for (std::size_t i = begin; i < end; ++i) {
            std::int32_t* row = array + static_cast<std::ptrdiff_t>(i) * ncols;
            const int first_class = i < static_cast<std::size_t>(top_rows) ? 0 : 1;
            b.maximum[first_class] = std::max(b.maximum[first_class], take_signs(row, left_cols, packer));
            b.maximum[first_class + 1] =
                std::max(b.maximum[first_class + 1], take_signs(row + left_cols, ncols - left_cols, packer));
        }
        packer.finish();
        b.bits = packer.count;
    });
    std::uint32_t maximum[3] = {0, 0, 0};
    std::int64_t sign_bits = 0;
    for (const Band& b : band) {
        for (int c = 0; c < 3; ++c) maximum[c] = std::max(maximum[c], b.maximum[c]);
        sign_bits += b.bits;
    }
    EncodeStatistics stats;
    for (int c = 0; c < 3; ++c) stats.plane_counts[c] = static_cast<std::uint8_t>(plane_count_for(maximum[c]));

    // The rest of the stream is put together in memory, behind what memory output already
    // holds (else by itself, then written), in a buffer reserved for the largest it can be
    // (every plane in the direct form), so that it never moves; only what is written of it
    // is touched.
    const std::size_t held = out.memory != nullptr ? out.memory->size() : 0;
    std::size_t bound = held + 3 + 1 + static_cast<std::size_t>((sign_bits + 7) / 8);
    {
        const std::size_t sides[4][2] = {{static_cast<std::size_t>(top_rows), static_cast<std::size_t>(left_cols)},
                                         {static_cast<std::size_t>(top_rows), static_cast<std::size_t>(ncols / 2)},
                                         {static_cast<std::size_t>(nrows / 2), static_cast<std::size_t>(left_cols)},
                                         {static_cast<std::size_t>(nrows / 2), static_cast<std::size_t>(ncols / 2)}};
        const int planes[4] = {stats.plane_counts[0], stats.plane_counts[1], stats.plane_counts[1], stats.plane_counts[2]};
        for (int q = 0; q < 4; ++q)
            bound += static_cast<std::size_t>(planes[q]) * (((sides[q][0] + 1) / 2) * ((sides[q][1] + 1) / 2) / 2 + 2);
    }
    BitString stream;
    try {
        stream.bytes.reserve(bound);
    } catch (const std::bad_alloc&) {
        fail("encode: insufficient memory\n");
    }
    // Written from its start on, the reserve never moves: its huge pages are given as the
    // bytes reach them.
    HugePageFill fill(stream.bytes.data(), bound);
    if (out.memory != nullptr) {
        fill.write(held, [&] { stream.bytes.assign(out.memory->begin(), out.memory->end()); });
        std::vector<std::uint8_t>().swap(*out.memory);
    }
    stream.bits = 8 * static_cast<std::int64_t>(held);
    append_bits(stream, stats.plane_counts, 24);
    const std::int64_t plane_bits = code_quadrants(array, nrows, ncols, stats.plane_counts, pool, stream, &fill) + 4;
    stats.plane_bits = (plane_bits + 7) / 8 * 8;  // the end marker and the fill included
    stats.sign_bytes = (sign_bits + 7) / 8;
    const std::uint8_t end_marker = 0;  // four zero bits end the plane data
    append_bits(stream, &end_marker, 4);
    stream.bits = 8 * static_cast<std::int64_t>(stream.bytes.size());  // zero fill to the byte
    for (Band& b : band) {
        fill.write(static_cast<std::size_t>((stream.bits + b.bits + 7) / 8),
                   [&] { append_bits(stream, b.signs.get(), b.bits); });
        b.signs.reset();
    }
    if (out.memory != nullptr) {
        *out.memory = std::move(stream.bytes);
    } else {
        write_exact(out, stream.bytes.data(), stream.bytes.size());
    }
    return stats;
}

std::string compression_summary(const EncodeStatistics& stats, std::size_t pixels) {
    const double total_bits = 168.0 + static_cast<double>(stats.plane_bits) + 8.0 * static_cast<double>(stats.sign_bytes);
    const double count = static_cast<double>(pixels);
    char line[96];
    std::snprintf(line, sizeof line, "%6.3f bits/pixel, compression factor %5.1f\n", total_bits / count,
                  16.0 * count / total_bits);
    return line;
}

}  // namespace kovrant
