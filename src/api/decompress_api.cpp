// The public decompression entry points, over the run sequence's two stages.
#include "kovrant/decompress.hpp"

#include "api/decompression.hpp"
#include "transform/transform.hpp"

namespace kovrant {

std::vector<std::uint8_t> decompress_to_bytes(ByteView file, DecompressOptions& options) {
    std::vector<std::uint8_t> bytes;
    InputStream in = memory_input({file.data(), file.size()});
    OutputStream out = memory_output(bytes);
    Decompression d;
    d.output_format = options.output_format;
    d.smooth = options.smooth;
    d.now = options.now;
    d.max_pixels = options.max_pixels;
    d.threads = options.threads;
    decompress(in, out, d);
    options.output_format = d.output_format;
    return bytes;
}

DecodedImage decompress_image(ByteView file, bool smooth, std::size_t max_pixels, int threads) {
    // Decoded as for FITS output, so that a leading header is copied rather than skipped: its
    // own cards are the first ones written, in front of the held COMMENT card; the cards this
    // system adds (COMMENT, the reserved cards, padding) are not the file's own.
    std::vector<std::uint8_t> written;
    InputStream in = memory_input({file.data(), file.size()});
    OutputStream out = memory_output(written);
    Decompression d;
    d.output_format = "fits";
    d.max_pixels = max_pixels;
    d.threads = threads;
    decode_stage(in, out, d);

    DecodedImage result;
    // The cards in front of the COMMENT card; a headerless stream has none (its minimal
    // header is this system's own).
    const auto own_cards = static_cast<std::size_t>(d.header.tail_position);
    for (std::size_t i = 0; i < own_cards && (i + 1) * card_length <= written.size(); ++i) {
        const auto card = written.begin() + static_cast<std::ptrdiff_t>(i * card_length);
        result.header_cards.emplace_back(card, card + card_length);
    }

    Image& im = d.image;
    (void)reconstruct_pixels(im.pixels.get(), im.nrows, im.ncols, smooth, im.scale_factor, d.pool, &d.signs);
    result.image = std::move(im);
    return result;
}

}  // namespace kovrant
