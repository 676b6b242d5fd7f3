// The pixel writer: 16-bit values in host or big-endian order, and the
// zero padding of FITS data to whole records.
#include "pixels/output.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/error.hpp"
#include "base/int16_pack.hpp"
#include "base/thread_pool.hpp"


namespace kovrant {

namespace {

constexpr std::size_t fits_record_values = 1440;  // 2880 bytes of 16-bit values
constexpr std::size_t chunk_bytes = 1 << 16;

// A pixel buffer of at least `bytes` bytes; allocation failure is the "insufficient memory" report.
std::vector<std::uint8_t> output_buffer(std::size_t bytes) {
    try {
        return std::vector<std::uint8_t>(bytes);
    } catch (const std::bad_alloc&) {
        fail("insufficient memory\n");
    }
}

void write_or_fail(OutputStream& out, const std::uint8_t* bytes, std::size_t count) {
    errno = 0;
    if (write_bytes(out, bytes, count) != count) fail_system("put_data", errno);
}

// Packs the image's values first .. first + count - 1, counted in image order, at `to`:
// each row's from where `rows` says it lies.
void pack_image_values(const std::int32_t* array, std::size_t ncols, const RowOrder& rows, std::size_t first,
                       std::size_t count, std::uint8_t* to, bool high_first) {
    if (!rows.split()) {
        pack_int16(array + first, count, to, high_first);
        return;
    }
    while (count > 0) {
        const std::size_t y = first / ncols, x = first % ncols;
        const std::size_t n = std::min(count, ncols - x);
        pack_int16(array + rows.stored(y) * ncols + x, n, to, high_first);
        first += n;
        count -= n;
        to += 2 * n;
    }
}

// Packs the count values at `from` to the bytes at `to`, which begin no later than from's:
// a block at a time, each read whole before it is stored, so that no value is overwritten
// before it is read.
void pack_in_place(const std::int32_t* from, std::size_t count, std::uint8_t* to, bool high_first) {
    constexpr std::size_t block = 4096;
    std::uint8_t packed[2 * block];
    for (std::size_t first = 0; first < count; first += block) {
        const std::size_t n = std::min(block, count - first);
        pack_int16(from + first, n, packed, high_first);
        std::memcpy(to, packed, 2 * n);
        to += 2 * n;
    }
}

// The zero values that fill the last FITS record behind `values` 16-bit values.
void write_fits_padding(OutputStream& out, std::size_t values) {
    const std::size_t padding = fits_record_values - 1 - (values - 1) % fits_record_values;
    if (padding > 0) {
        std::vector<std::uint8_t> zeros = output_buffer(2 * padding);
        write_or_fail(out, zeros.data(), zeros.size());
    }
}

}  // namespace

bool stores_high_first(std::string_view format) {
    const bool swap = format == "net" || format == "fits";
    if (!swap && format != "raw" && format != "hhh") fail("put_data: unknown format %s\n", std::string(format).c_str());
    return swap || std::endian::native != std::endian::little;
}

void put_packed_data(OutputStream& out, const void* pixels, std::int32_t nrows, std::int32_t ncols,
                     std::string_view format) {
    const std::size_t n = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    (void)stores_high_first(format);
    write_or_fail(out, static_cast<const std::uint8_t*>(pixels), 2 * n);
    if (format == "fits") write_fits_padding(out, n);
}

void swap_byte_pairs(std::uint8_t* buffer, std::size_t count) {
    for (std::size_t i = 0; i + 1 < count; i += 2) std::swap(buffer[i], buffer[i + 1]);
}

void write_int16_rows(OutputStream& out, const std::int32_t* array, std::int32_t nrows,
                      std::int32_t ncols, bool swap, const RowOrder& order) {
    // Rows are gathered into blocks of about 64 KiB (at least one row) and written with one
    // write each; the byte order is decided once, not per value. Big-endian bytes are wanted
    // for a swap request, and host order is big-endian on a big-endian host.
    const bool store_high_first = swap || std::endian::native != std::endian::little;
    const std::size_t row_bytes = 2 * static_cast<std::size_t>(ncols);
    const std::size_t rows_per_block = std::max<std::size_t>(1, chunk_bytes / std::max<std::size_t>(row_bytes, 1));
    std::vector<std::uint8_t> buffer = output_buffer(row_bytes * std::min<std::size_t>(rows_per_block, static_cast<std::size_t>(nrows)));
    std::size_t row = 0;
    const std::size_t total_rows = static_cast<std::size_t>(nrows);
    while (row < total_rows) {
        const std::size_t rows = std::min(rows_per_block, total_rows - row);
        const std::size_t count = rows * static_cast<std::size_t>(ncols);
        pack_image_values(array, static_cast<std::size_t>(ncols), order, row * static_cast<std::size_t>(ncols), count,
                          buffer.data(), store_high_first);
        write_or_fail(out, buffer.data(), 2 * count);
        row += rows;
    }
}

void write_fits_pixels(OutputStream& out, const std::int32_t* array, std::int32_t nrows,
                       std::int32_t ncols, const RowOrder& order) {
    write_int16_rows(out, array, nrows, ncols, true, order);
    write_fits_padding(out, static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols));
}

void put_data_in_place(OutputStream& out, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                       std::string_view format, ThreadPool& pool, const RowOrder& order) {
    const bool store_high_first = stores_high_first(format);
    const std::size_t n = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    auto* const bytes = reinterpret_cast<std::uint8_t*>(array);
    std::vector<std::array<std::size_t, 2>> bands(static_cast<std::size_t>(pool.threads()), {0, 0});
    if (order.split()) {
        // Image rows 2p and 2p + 1 lie at rows p and half + p: packed, they take exactly the
        // bytes of row p, the first from its start, the second once the first has read it
        // all. Rows from half on are only read.
        const auto cols = static_cast<std::size_t>(ncols);
        const auto half = static_cast<std::size_t>(order.half);
        pool.parallel_bands(half, 1, std::max<std::size_t>(1, (std::size_t{1} << 16) / cols),
                            [&](std::size_t begin, std::size_t end, std::size_t part) {
            for (std::size_t p = begin; p < end; ++p) {
                std::uint8_t* const to = bytes + 4 * p * cols;
                pack_in_place(array + p * cols, cols, to, store_high_first);
                if (2 * p + 1 < static_cast<std::size_t>(nrows))
                    pack_int16(array + (half + p) * cols, cols, to + 2 * cols, store_high_first);
            }
            const std::size_t last_row = std::min(2 * end, static_cast<std::size_t>(nrows));
            bands[part] = {4 * begin * cols, 2 * (last_row - 2 * begin) * cols};
        });
    } else {
        // Each band packs its values at its own start: a value's two bytes never land
        // behind a value of the band not yet read.
        pool.parallel_bands(n, 1024, std::size_t{1} << 16, [&](std::size_t begin, std::size_t end, std::size_t part) {
            pack_in_place(array + begin, end - begin, bytes + 4 * begin, store_high_first);
            bands[part] = {4 * begin, 2 * (end - begin)};
        });
    }
    for (const auto& band : bands)
        if (band[1] > 0) write_or_fail(out, bytes + band[0], band[1]);
    if (format == "fits") write_fits_padding(out, n);
}

void put_data(OutputStream& out, const std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
              std::string_view format, ThreadPool& pool, const RowOrder& order) {
    if (pool.threads() == 1) {
        put_data(out, array, nrows, ncols, format, order);
        return;
    }
    const bool store_high_first = stores_high_first(format);
    const std::size_t n = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    // Rounds of one 64 KiB block per thread, converted at once and written in order.
    constexpr std::size_t block = chunk_bytes / 2;
    const std::size_t round = block * static_cast<std::size_t>(pool.threads());
    std::vector<std::uint8_t> buffer = output_buffer(2 * std::min(round, n));
    for (std::size_t first = 0; first < n; first += round) {
        const std::size_t count = std::min(round, n - first);
        pool.parallel_for(count, block, [&](std::size_t begin, std::size_t end) {
            pack_image_values(array, static_cast<std::size_t>(ncols), order, first + begin, end - begin,
                              buffer.data() + 2 * begin, store_high_first);
        });
        write_or_fail(out, buffer.data(), 2 * count);
    }
    if (format == "fits") write_fits_padding(out, n);
}

void put_data(OutputStream& out, const std::int32_t* array, std::int32_t nrows,
              std::int32_t ncols, std::string_view format, const RowOrder& order) {
    if (format == "raw" || format == "hhh") {
        write_int16_rows(out, array, nrows, ncols, false, order);
    } else if (format == "net") {
        write_int16_rows(out, array, nrows, ncols, true, order);
    } else if (format == "fits") {
        write_fits_pixels(out, array, nrows, ncols, order);
    } else {
        fail("put_data: unknown format %s\n", std::string(format).c_str());
    }
}

}  // namespace kovrant
