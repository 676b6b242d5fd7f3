// The pixel writer: appends the image in one of the four output formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/output_stream.hpp"
#include "base/row_order.hpp"

namespace kovrant {

class ThreadPool;

// Appends the nrows x ncols values as 16-bit pixels in the named format ("raw", "hhh",
// "net", "fits"), each row taken from where `rows` says it lies. Throws "put_data: unknown
// format %s\n" for any other name and the "put_data" system report when a write falls short.
void put_data(OutputStream& out, const std::int32_t* array, std::int32_t nrows,
              std::int32_t ncols, std::string_view format, const RowOrder& rows = {});

// The same with the conversion on the threads of `pool`, one 64 KiB block per thread at a
// time, written in order.
void put_data(OutputStream& out, const std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
              std::string_view format, ThreadPool& pool, const RowOrder& rows = {});

// The same, with the array's own memory as the conversion buffer: its values are gone
// afterwards. The conversion runs on the threads of `pool`, the writes in order.
void put_data_in_place(OutputStream& out, std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
                       std::string_view format, ThreadPool& pool, const RowOrder& rows = {});

// The rows as 16-bit values (low 16 bits of each element), big-endian when swap is set on
// a little-endian host, host order otherwise.
void write_int16_rows(OutputStream& out, const std::int32_t* array, std::int32_t nrows,
                      std::int32_t ncols, bool swap, const RowOrder& rows = {});

// The rows big-endian, then zero values up to a whole 2880-byte record.
void write_fits_pixels(OutputStream& out, const std::int32_t* array, std::int32_t nrows,
                       std::int32_t ncols, const RowOrder& rows = {});

// Whether the named format stores the high byte of each value first: big-endian for "net"
// and "fits", host order for "raw" and "hhh"; "put_data: unknown format %s\n" for any other.
bool stores_high_first(std::string_view format);

// Appends the nrows x ncols pixels packed at `pixels` in the byte order of the named format
// (stores_high_first), and for "fits" the padding.
void put_packed_data(OutputStream& out, const void* pixels, std::int32_t nrows, std::int32_t ncols,
                     std::string_view format);

// Exchanges the bytes of each full pair; an odd last byte stays.
void swap_byte_pairs(std::uint8_t* buffer, std::size_t count);

}  // namespace kovrant
