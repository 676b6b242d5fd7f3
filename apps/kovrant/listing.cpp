// kovrant -l.
#include "apps/kovrant/listing.hpp"

#include "apps/common/log.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "kovrant/decoder.hpp"

namespace kovrant {

namespace {

// Turns the headers of a compressed stream into a ListedFile and formats such records as table
// text. list_stream fills everything except the compressed size, which it leaves at -1 for its
// caller to set. A negative size means unknown in all the functions here and prints as a dash, as
// does any figure derived from it. The title, row and totals share the same column widths, so a
// change to one must be made in all three.
std::string count_or_dash(long long value) { return value < 0 ? "-" : std::to_string(value); }

// Output bytes per compressed byte, and coded bits per pixel.
std::string ratio(long long compressed, long long output) {
    // A compressed size of 0 also gives a dash, which avoids the division by zero; 1000 bytes
    // expanding to 8000 give "8.00".
    return compressed <= 0 || output < 0 ? "-" : formatted("%.2f", static_cast<double>(output) / static_cast<double>(compressed));
}
std::string bits_per_pixel(long long compressed, double pixels) {
    return compressed < 0 || pixels <= 0 ? "-" : formatted("%.3f", 8.0 * static_cast<double>(compressed) / pixels);
}

}  // namespace

ListedFile list_stream(kovrant_read_fn read, void* user, kovrant_format output_format) {
    // The headers alone: without a sink nothing is written, and the body is never read.
    Decoder decoder;
    decoder.set_source(read, user);
    decoder.set_output_format(output_format);
    const kovrant_header header = decoder.read_header();
    ListedFile listed;
    listed.kind = header.kind == KOVRANT_HEADER_FITS ? "FITS" : header.kind == KOVRANT_HEADER_COMPACT ? "compact" : "none";
    listed.nrows = header.rows;
    listed.ncols = header.cols;
    listed.scale = header.scale;
    if (header.format != KOVRANT_FORMAT_PNG) listed.output = static_cast<long long>(decoder.output_size());
    // The cards keep their header order. Each key is matched with its "=" in column 9, and
    // trailing blanks are cut.
    for (const std::string& card : decoder.cards())
        for (const char* key : {"OBJECT  =", "DATE-OBS=", "TELESCOP="})
            if (card.compare(0, std::strlen(key), key) == 0) listed.cards.push_back(card.substr(0, card.find_last_not_of(' ') + 1));
    return listed;
}

std::string listing_title() {
    return formatted("%-8s %15s %7s %12s %12s %7s %8s  %s\n", "header", "rows x columns", "scale", "compressed", "output",
                   "ratio", "bits/px", "name");
}

std::string listing_row(const ListedFile& f, const std::string& name, bool verbose) {
    std::string row = formatted("%-8s %15s %7d %12s %12s %7s %8s  %s\n", f.kind.c_str(),
                              (std::to_string(f.nrows) + " x " + std::to_string(f.ncols)).c_str(), f.scale,
                              count_or_dash(f.compressed).c_str(), count_or_dash(f.output).c_str(),
                              ratio(f.compressed, f.output).c_str(),
                              bits_per_pixel(f.compressed, static_cast<double>(f.nrows) * f.ncols).c_str(), name.c_str());
    if (verbose)
        for (const std::string& card : f.cards) row += "         " + card + "\n";
    return row;
}

std::string listing_totals(const std::vector<ListedFile>& files) {
    long long compressed = 0, output = 0;
    double pixels = 0;
    for (const ListedFile& f : files) {
        // One unknown size makes the whole sum unknown, and -1 then sticks: sizes 100, -1, 50 run
        // 100, -1, -1 and print a dash.
        compressed = compressed < 0 || f.compressed < 0 ? -1 : compressed + f.compressed;
        output = output < 0 || f.output < 0 ? -1 : output + f.output;
        // Multiplied as double, since the product of two 32-bit sizes can overflow an int.
        pixels += static_cast<double>(f.nrows) * f.ncols;
    }
    return formatted("%-8s %15s %7s %12s %12s %7s %8s  %s\n", "total", "", "", count_or_dash(compressed).c_str(),
                   count_or_dash(output).c_str(), ratio(compressed, output).c_str(),
                   bits_per_pixel(compressed, pixels).c_str(), (std::to_string(files.size()) + " files").c_str());
}

}  // namespace kovrant
