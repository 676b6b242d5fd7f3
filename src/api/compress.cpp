// Compression into a compressed file: leading header, forward transform, quantization and
// the stream writer, for arrays in memory and for FITS files (through the encoder object).
#include <new>
#include <vector>

#include "api/compress.hpp"
#include "api/encoder.hpp"
#include "base/error.hpp"
#include "base/thread_pool.hpp"
#include "codec/encode.hpp"
#include "fits/compact_header.hpp"
#include "kovrant/compress.hpp"
#include "transform/transform.hpp"

namespace kovrant {

// Compresses images from pixel arrays or from FITS bytes into one compressed file. Arrays pass
// through compress_pixels, which checks their shape and makes a 32-bit working copy for
// write_compressed_file. That function transforms and quantizes the copy in place, then writes the
// header ahead of the coded stream. FITS bytes go through a local EncoderCore instead, whose
// output is handed back.
EncodeStatistics write_compressed_file(OutputStream& out, std::int32_t* array, std::int32_t nrows,
                                       std::int32_t ncols, const CompressSettings& settings,
                                       std::span<const std::string> cards) {
    if (settings.scale < 0) fail("compress: bad scale %d\n", settings.scale);
    // Built before the transform, so a card that fails its checks stops the call with the array
    // unchanged and nothing written.
    const std::string header = leading_header(cards, settings.header_form);
    // Widened before multiplying: 50000 x 50000 is 2500000000, too large for a 32-bit int.
    const std::size_t pixels = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    ThreadPool pool(thread_count_for(settings.threads, pixels));
    htrans(array, nrows, ncols, pool);
    quantize_coefficients(array, nrows, ncols, settings.scale, pool);
    write_exact(out, header.data(), header.size());
    return encode(out, array, nrows, ncols, settings.scale, pool);
}

namespace {

template <typename Pixel>
std::vector<std::uint8_t> compress_pixels(View<Pixel> pixels, std::int32_t nrows,
                                          std::int32_t ncols, const CompressSettings& settings,
                                          View<std::string> cards) {
    // Dividing avoids a product that could overflow, and the tests for values below 1 come first
    // to rule out division by zero. For 2 x 3, 7 pixels pass the quotient test (7 / 2 = 3) but
    // fail on the remainder 1.
    if (nrows < 1 || ncols < 1 ||
        pixels.size() / static_cast<std::size_t>(nrows) != static_cast<std::size_t>(ncols) ||
        pixels.size() % static_cast<std::size_t>(nrows) != 0)
        fail("compress: %zu pixels given for a %d x %d image\n", pixels.size(), nrows, ncols);
    std::vector<std::int32_t> array;
    std::vector<std::uint8_t> bytes;
    try {
        // The copy widens 16-bit pixels and keeps the caller's data intact, since the transform
        // overwrites its array.
        array.assign(pixels.begin(), pixels.end());
    } catch (const std::bad_alloc&) {
        fail("compress: insufficient memory\n");
    }
    // The stream writes into bytes, which must therefore outlive it.
    OutputStream out = memory_output(bytes);
    (void)write_compressed_file(out, array.data(), nrows, ncols, settings, {cards.data(), cards.size()});
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> compress_image(View<std::int32_t> pixels, std::int32_t nrows,
                                         std::int32_t ncols, const CompressSettings& settings,
                                         View<std::string> header_cards) {
    return compress_pixels(pixels, nrows, ncols, settings, header_cards);
}

std::vector<std::uint8_t> compress_image(View<std::int16_t> pixels, std::int32_t nrows,
                                         std::int32_t ncols, const CompressSettings& settings,
                                         View<std::string> header_cards) {
    return compress_pixels(pixels, nrows, ncols, settings, header_cards);
}

std::vector<std::uint8_t> compress_fits(ByteView fits_file, const CompressSettings& settings) {
    EncoderCore encoder;
    encoder.set_source_memory(fits_file.data(), fits_file.size());
    encoder.set_settings(settings);
    // No run_on stands in between here, so errors reach the C++ caller as exceptions.
    encoder.compress();
    return encoder.take_output();
}

}  // namespace kovrant
