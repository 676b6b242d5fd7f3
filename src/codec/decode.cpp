// The coded stream from the reader's side: the stream header, the allocation of the image
// array and the decoding of the body.
#include "codec/decode.hpp"

#include "base/pixel_buffer.hpp"
#include "base/thread_pool.hpp"
#include "codec/stream.hpp"
#include "base/error.hpp"

namespace kovrant {

// The caller has already taken the two lead bytes from `in`, so reading resumes at nrows; pixels
// stay unallocated until allocate_image.
Image read_stream_header(InputStream& in, const std::uint8_t lead[2], std::size_t max_pixels) {
    if (lead[0] != stream_magic[0] || lead[1] != stream_magic[1]) fail("bad file format\n");
    Image image;
    image.nrows = read_be32(in);
    image.ncols = read_be32(in);
    image.scale_factor = read_be32(in);
    if (image.nrows < 1 || image.ncols < 1)
        fail("decode: bad image dimensions %d x %d\n", image.nrows, image.ncols);
    // With a 64-bit ptrdiff_t the bound is 2^61 - 1 values; two dimensions near 2^31 give about
    // 2^62 and are refused.
    if (image.size() > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(std::int32_t))
        fail("decode: image of %d x %d pixels cannot be addressed\n", image.nrows, image.ncols);
    // A max_pixels of 0 means no limit; an image of exactly max_pixels passes.
    if (max_pixels != 0 && image.size() > max_pixels)
        fail("decode: image of %d x %d = %zu pixels exceeds the limit of %zu pixels\n", image.nrows, image.ncols,
             image.size(), max_pixels);
    return image;
}

void allocate_image(Image& image) {
    // The array must start zeroed, because decoding ORs bit planes into it.
    image.pixels = allocate_pixels(image.size());
    if (!image.pixels) fail("decode: insufficient memory\n");
}

void decode_body(InputStream& in, Image& image, ThreadPool* pool, PendingSigns* pending) {
    const std::int32_t dc_value = read_be32(in);
    std::uint8_t plane_counts[3];
    read_exact(in, plane_counts, 3);
    if (pool != nullptr)
        decode_coefficients(in, image.pixels.get(), image.nrows, image.ncols, plane_counts, *pool, pending);
    else
        decode_coefficients(in, image.pixels.get(), image.nrows, image.ncols, plane_counts);
    // Stored last: the encoder codes this cell as zero, without a sign bit, so a nonzero value
    // here earlier would shift every later sign.
    image.pixels[0] = dc_value;
}

}  // namespace kovrant
