// Compresses an arbitrary small image at an arbitrary scale and decompresses it again. At
// scale 0 and 1 the pixels and header cards must come back exactly; at every scale the
// stream must decode to an image of the same size, and compressing on several threads must
// give the same file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kovrant/compress.hpp"
#include "kovrant/decompress.hpp"

namespace {

std::string card(const char* keyword, long value) {
    char text[81];
    std::snprintf(text, sizeof text, "%-8s= %20ld", keyword, value);
    std::string c = text;
    c.resize(80, ' ');
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::int32_t nrows = 1 + data[0] % 48;
    const std::int32_t ncols = 1 + data[1] % 48;
    // Mostly small scales, sometimes large ones.
    const std::int32_t scale = (data[2] & 0x80) ? (data[2] & 0x7F) * 37 : data[2] % 8;
    kovrant::CompressSettings settings;
    settings.scale = scale;
    settings.header_form = (data[3] & 1) ? kovrant::HeaderForm::compact : kovrant::HeaderForm::plain;
    const bool with_header = (data[3] & 2) != 0;

    std::vector<std::int16_t> pixels(static_cast<std::size_t>(nrows) * ncols);
    const std::size_t have = (size - 4) / 2;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (have == 0) break;
        const std::size_t k = 4 + 2 * (i % have);
        pixels[i] = static_cast<std::int16_t>((data[k] << 8) | data[k + 1]);
    }
    std::vector<std::string> cards;
    if (with_header) {
        std::string simple = "SIMPLE  =                    T";
        simple.resize(80, ' ');
        cards = {simple, card("BITPIX", 16), card("NAXIS", 2), card("NAXIS1", ncols), card("NAXIS2", nrows),
                 std::string("END") + std::string(77, ' ')};
    }

    const auto file = kovrant::compress_image(pixels, nrows, ncols, settings, cards);
    settings.threads = 2 + (data[3] >> 2) % 6;
    if (kovrant::compress_image(pixels, nrows, ncols, settings, cards) != file) std::abort();
    const auto decoded = kovrant::decompress_image(file);
    const kovrant::Image& image = decoded.image;
    if (image.nrows != nrows || image.ncols != ncols || image.scale_factor != scale) std::abort();
    if (scale <= 1) {
        for (std::size_t i = 0; i < pixels.size(); ++i)
            if (image.pixels[i] != pixels[i]) std::abort();
        if (with_header) {
            cards.pop_back();  // END is not among the cards handed back
            if (decoded.header_cards != cards) std::abort();
        }
    }
    return 0;
}
