// FITS header handling: pass-through of a leading header (plain cards or compact lines),
// the minimal header of a headerless stream, and the statistics cards.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "codec/input.hpp"
#include "output/output.hpp"

namespace kovrant {

constexpr int card_length = 80;
constexpr int record_length = 2880;
constexpr int cards_per_record = 36;

enum class HeaderMode { skip, copy, copy_compact, skip_compact };

// Header state of one run. The copied header is held in `pending` (its first card on)
// until the statistics cards are filled in, then written ahead of the pixels; on a fatal
// error whatever it holds is written too, so the output is the same on a pipe as on a file.
struct HeaderState {
    int reserved_cards = 12;    // blank cards reserved in front of END for the statistics
    int header_card_count = 0;  // cards of the copied header through END, padding excluded
    std::string pending;        // header bytes not yet written to the output
};

// Throws the malformed-card report: "Error in FITS header: found embedded newline\n",
// "Line %d: length %d\n" with position and text length, then the text and a newline.
[[noreturn]] void fail_card_length(int position, std::string_view text);

// Reads the rest of a leading header through its END card (or END line); in the copy modes
// appends the cards, the COMMENT card stamped with `now` and the reserved cards to
// header.pending, padded to whole records. Sets header.header_card_count in every mode.
void copy_fits_header(InputStream& in, HeaderMode mode, HeaderState& header, std::time_t now);

// The card text of one compact line (bytes up to its newline, or all of them).
[[nodiscard]] std::string expand_compact_card(std::string_view line);

// "COMMENT Decompressed w/KOVRANT at " + 24-character local time text + 22 blanks.
[[nodiscard]] std::string comment_card(std::time_t now);

// One record: SIMPLE, BITPIX, NAXIS, NAXIS1 (ncols), NAXIS2 (nrows), DATATYPE, END, blanks.
void write_minimal_header(OutputStream& out, std::int32_t nrows, std::int32_t ncols,
                          int bits_per_pixel, std::string_view type_name);

// Fills the reserved cards of a copied header held in header.pending with DATAMIN, DATAMAX
// and CONTRAS0 to CONTRAS9 of the pixels. Does nothing when no header was copied.
// Returns 0 when the cards were written, -1 when memory ran out (the cards stay blank).
int write_header_statistics(HeaderState& header, std::span<const std::int32_t> pixels);

// Writes header.pending to the output and empties it.
void write_pending_header(OutputStream& out, HeaderState& header);

}  // namespace kovrant
