// The header of its own that a headerless stream gets on FITS output: the mandatory cards
// and the data type in one 2880-byte record.
#include "fits/header.hpp"

#include <cstdio>
#include <string>

namespace kovrant {

namespace {

// A card text padded with blanks to 80 characters (cut at 80 if longer).
void add_card(std::string& record, std::string text) {
    text.resize(card_length, ' ');
    record += text;
}

// "KEYWORD =" template with the value right-aligned in columns 11 to 30, column 31 blank
// and the slash in column 32.
std::string number_card(const char* keyword, std::int32_t value) {
    char text[48];
    std::snprintf(text, sizeof text, "%-8.8s=%21d /", keyword, static_cast<int>(value));
    return text;
}

}  // namespace

void write_minimal_header(OutputStream& out, std::int32_t nrows, std::int32_t ncols,
                          int bits_per_pixel, std::string_view type_name) {
    // The quoted type name runs from column 11; names past 18 characters are cut there so
    // that the slash in column 32 stays.
    const std::string_view name = type_name.substr(0, 18);
    std::string datatype = "DATATYPE= '";
    datatype.append(name);
    datatype += '\'';
    datatype.resize(31, ' ');
    datatype += '/';

    std::string record;
    record.reserve(record_length);
    add_card(record, "SIMPLE  =                    T /Standard FITS format");
    add_card(record, number_card("BITPIX", bits_per_pixel));
    add_card(record, "NAXIS   =                    2 /Number of axes");
    add_card(record, number_card("NAXIS1", ncols));
    add_card(record, number_card("NAXIS2", nrows));
    add_card(record, datatype);
    add_card(record, "END");
    record.resize(record_length, ' ');
    // Not checked here: a failing output shows in the pixel writes.
    (void)write_bytes(out, record.data(), record.size());
}

}  // namespace kovrant
