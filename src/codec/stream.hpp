// The layout of a coded stream, shared by its reader and its writer: the two magic bytes,
// then nrows, ncols and the scale factor as big-endian 32-bit values, the DC value, the
// three plane counts and the coded body.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/input.hpp"
#include "base/pending_signs.hpp"
#include "kovrant/image.hpp"

namespace kovrant {

class ThreadPool;

constexpr std::uint8_t stream_magic[2] = {0xDD, 0x99};

// Checks the two bytes in front of the stream header (read by the caller, which may have
// read a leading header before them) against the magic bytes ("bad file format\n"), then
// reads rows, columns and scale factor into an Image without pixels. Throws the
// "decode: bad image dimensions", "cannot be addressed" and (with a nonzero max_pixels)
// "exceeds the limit" reports.
[[nodiscard]] Image read_stream_header(InputStream& in, const std::uint8_t lead[2],
                                       std::size_t max_pixels);

// Gives image the zeroed pixel array of its size ("decode: insufficient memory\n").
void allocate_image(Image& image);

// Reads the DC value, the plane counts and the coded body into the zeroed pixels of image:
// the coefficient array with the DC value in place; on the pool's threads when one is given.
// With `pending`, some signs may be left there (see decode_coefficients).
void decode_body(InputStream& in, Image& image, ThreadPool* pool = nullptr, PendingSigns* pending = nullptr);

}  // namespace kovrant
