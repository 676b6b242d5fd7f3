// The leading header in front of a coded stream: none, FITS cards, or compact lines.
#include <cstring>

#include "fits/header.hpp"
#include "base/error.hpp"

namespace kovrant {

namespace {

constexpr char first_card_start[] = "SIMPLE  =";

}  // namespace

LeadingHeader read_leading_header(InputStream& in, OutputStream* out, std::string& output_format,
                                  HeaderState& header, std::time_t now, bool copy_always) {
    LeadingHeader result;
    std::uint8_t* lead = result.next;
    read_exact(in, lead, 2);
    if (lead[0] == 'C' && lead[1] == 'P') {
        result.kind = HeaderKind::compact;
        if (output_format.empty()) output_format = "fits";
        const bool copy = (copy_always || output_format == "fits") && out != nullptr;
        copy_fits_header(in, copy ? HeaderMode::copy_compact : HeaderMode::skip_compact, out, header, now);
        read_exact(in, lead, 2);
    } else if (lead[0] == 'S' && lead[1] == 'I') {
        result.kind = HeaderKind::fits;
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
        const bool copy = (copy_always || output_format == "fits") && out != nullptr;
        // The first card goes out at once, like every later card in front of END; the
        // write's result is not examined (a failing output shows in the pixel writes).
        if (copy) (void)write_bytes(*out, first.data(), first.size());
        copy_fits_header(in, copy ? HeaderMode::copy : HeaderMode::skip, out, header, now);
        read_exact(in, lead, 2);
    } else {
        if (output_format.empty()) output_format = "raw";
    }
    return result;
}

}  // namespace kovrant
