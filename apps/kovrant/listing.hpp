// kovrant -l: what a compressed file holds, read from its headers alone (the body is not
// decoded), as one row of a table, and the totals row of several files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "kovrant/kovrant.h"

namespace kovrant {

struct ListedFile {
    std::string kind;               // "FITS", "compact" or "none"
    std::int32_t nrows = 0;
    std::int32_t ncols = 0;
    std::int32_t scale = 0;
    long long compressed = -1;      // bytes of the file; -1 unknown (standard input)
    long long output = -1;          // bytes of the output in the format in effect; -1 unknown (png)
    std::vector<std::string> cards; // the header's OBJECT, DATE-OBS and TELESCOP cards
};

// Reads the leading header and the stream header through the read callback; output_format
// is the -o format (KOVRANT_FORMAT_DEFAULT for the file's own). Throws kovrant::Error with
// the decoder's reports.
[[nodiscard]] ListedFile list_stream(kovrant_read_fn read, void* user, kovrant_format output_format);

// The column titles, one row, and the totals row, each with its line end.
[[nodiscard]] std::string listing_title();
[[nodiscard]] std::string listing_row(const ListedFile& file, const std::string& name, bool verbose);
[[nodiscard]] std::string listing_totals(const std::vector<ListedFile>& files);

}  // namespace kovrant
