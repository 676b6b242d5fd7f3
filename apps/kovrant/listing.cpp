// kovrant -l.
#include "apps/kovrant/listing.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "api/decompression.hpp"
#include "codec/stream.hpp"
#include "fits/header.hpp"

namespace kovrant {

namespace {

__attribute__((format(printf, 1, 2))) std::string printed(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[256];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

std::string count_or_dash(long long value) { return value < 0 ? "-" : std::to_string(value); }

// Output bytes per compressed byte, and coded bits per pixel.
std::string ratio(long long compressed, long long output) {
    return compressed <= 0 || output < 0 ? "-" : printed("%.2f", static_cast<double>(output) / compressed);
}
std::string bits_per_pixel(long long compressed, double pixels) {
    return compressed < 0 || pixels <= 0 ? "-" : printed("%.3f", 8.0 * compressed / pixels);
}

long long whole_records(long long bytes) { return (bytes + record_length - 1) / record_length * record_length; }

}  // namespace

ListedFile list_stream(std::FILE* file, const std::string& output_format) {
    ListedFile listed;
    InputStream in = file_input(file);
    // The header is copied into memory, as a FITS output would hold it, to learn its size
    // and cards; nothing of the body is read.
    std::vector<std::uint8_t> copied;
    OutputStream out = memory_output(copied);
    std::string format = output_format.empty() || output_format == "fits" ? std::string() : output_format;
    std::string header_format = "fits";
    HeaderState header;
    header.reserved_cards = 12;
    const LeadingHeader lead = read_leading_header(in, &out, header_format, header, 0);
    const Image image = read_stream_header(in, lead.next, 0);
    listed.kind = lead.kind == HeaderKind::fits ? "FITS" : lead.kind == HeaderKind::compact ? "compact" : "none";
    listed.nrows = image.nrows;
    listed.ncols = image.ncols;
    listed.scale = image.scale_factor;
    if (format.empty()) format = output_format.empty() && lead.kind == HeaderKind::none ? "raw" : "fits";

    const long long pixel_bytes = 2LL * static_cast<long long>(image.size());
    if (format == "fits") {
        long long header_bytes = static_cast<long long>(copied.size() + header.pending.size());
        if (lead.kind == HeaderKind::none) {
            std::vector<std::uint8_t> minimal;
            OutputStream m = memory_output(minimal);
            write_minimal_header(m, image.nrows, image.ncols, 16, "INTEGER*2");
            header_bytes = static_cast<long long>(minimal.size());
        }
        listed.output = header_bytes + whole_records(pixel_bytes);
    } else if (format != "png") {
        listed.output = pixel_bytes;
    }
    for (std::size_t at = 0; at + card_length <= copied.size(); at += card_length) {
        const std::string card(copied.begin() + static_cast<std::ptrdiff_t>(at),
                               copied.begin() + static_cast<std::ptrdiff_t>(at + card_length));
        for (const char* key : {"OBJECT  =", "DATE-OBS=", "TELESCOP="})
            if (card.compare(0, std::strlen(key), key) == 0) listed.cards.push_back(card.substr(0, card.find_last_not_of(' ') + 1));
    }
    return listed;
}

std::string listing_title() {
    return printed("%-8s %15s %7s %12s %12s %7s %8s  %s\n", "header", "rows x columns", "scale", "compressed", "output",
                   "ratio", "bits/px", "name");
}

std::string listing_row(const ListedFile& f, const std::string& name, bool verbose) {
    std::string row = printed("%-8s %15s %7d %12s %12s %7s %8s  %s\n", f.kind.c_str(),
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
        compressed = compressed < 0 || f.compressed < 0 ? -1 : compressed + f.compressed;
        output = output < 0 || f.output < 0 ? -1 : output + f.output;
        pixels += static_cast<double>(f.nrows) * f.ncols;
    }
    return printed("%-8s %15s %7s %12s %12s %7s %8s  %s\n", "total", "", "", count_or_dash(compressed).c_str(),
                   count_or_dash(output).c_str(), ratio(compressed, output).c_str(),
                   bits_per_pixel(compressed, pixels).c_str(), (std::to_string(files.size()) + " files").c_str());
}

}  // namespace kovrant
