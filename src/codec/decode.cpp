// The compressed file layout from the reader's side: the leading header kind, the stream
// header, the allocation of the image array and the decoding of the body.
#include "codec/decode.hpp"

#include <cstring>

#include "kovrant/error.hpp"

namespace kovrant {

namespace {

constexpr std::uint8_t magic[2] = {0xDD, 0x99};
constexpr char first_card_start[] = "SIMPLE  =";

}  // namespace

Image decode(InputStream& in, OutputStream* out, std::string& output_format, HeaderState& header,
             std::time_t now, std::size_t max_pixels) {
    std::uint8_t lead[2];
    qread(in, lead, 2);
    bool minimal_header = false;
    if (lead[0] == 'C' && lead[1] == 'P') {
        if (output_format.empty()) output_format = "fits";
        const bool copy = output_format == "fits" && out != nullptr;
        copy_fits_header(in, copy ? HeaderMode::copy_compact : HeaderMode::skip_compact, out, header, now);
        qread(in, lead, 2);
    } else if (lead[0] == 'S' && lead[1] == 'I') {
        // The first card: "SI" and one line read of at most 78 more characters.
        char card[card_length];
        card[0] = 'S';
        card[1] = 'I';
        const std::size_t got = read_line(in, card + 2, card_length - 2);
        const std::size_t start_length = sizeof first_card_start - 1;
        if (got == 0 || 2 + got < start_length || std::memcmp(card, first_card_start, start_length) != 0)
            fail("bad file format\n");
        const std::string_view first(card, 2 + got);
        // A first card cut short would put every later card at the wrong offset.
        if (first.size() != card_length || first.back() == '\n') fail_card_length(0, first);
        if (output_format.empty()) output_format = "fits";
        const bool copy = output_format == "fits" && out != nullptr;
        // The first card goes out at once, like every later card in front of END; the
        // write's result is not examined (a failing output shows in the pixel writes).
        if (copy) (void)write_bytes(*out, first.data(), first.size());
        copy_fits_header(in, copy ? HeaderMode::copy : HeaderMode::skip, out, header, now);
        qread(in, lead, 2);
    } else {
        if (output_format.empty()) output_format = "raw";
        minimal_header = output_format == "fits";
    }
    if (lead[0] != magic[0] || lead[1] != magic[1]) fail("bad file format\n");

    Image image;
    image.nrows = read_be32(in);
    image.ncols = read_be32(in);
    image.scale_factor = read_be32(in);
    if (image.nrows < 1 || image.ncols < 1)
        fail("decode: bad image dimensions %d x %d\n", image.nrows, image.ncols);
    if (image.size() > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(std::int32_t))
        fail("decode: image of %d x %d pixels cannot be addressed\n", image.nrows, image.ncols);
    if (max_pixels != 0 && image.size() > max_pixels)
        fail("decode: image of %d x %d pixels exceeds the limit of %zu\n", image.nrows, image.ncols, max_pixels);
    if (minimal_header && out != nullptr)
        write_minimal_header(*out, image.nrows, image.ncols, 16, "INTEGER*2");

    image.pixels = allocate_pixels(image.size());
    if (!image.pixels) fail("decode: insufficient memory\n");

    const std::int32_t dc_value = read_be32(in);
    std::uint8_t plane_counts[3];
    qread(in, plane_counts, 3);
    dodecode(in, image.pixels.get(), image.nrows, image.ncols, plane_counts);
    image.pixels[0] = dc_value;
    return image;
}

}  // namespace kovrant
