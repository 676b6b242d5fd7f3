// FITS header handling: pass-through of a leading header (plain cards or compact lines),
// the minimal header of a headerless stream, and the statistics cards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/input.hpp"
#include "base/output_stream.hpp"
#include "base/packed_pixels.hpp"
#include "base/value_range.hpp"

namespace kovrant {

class ThreadPool;

constexpr int card_length = 80;
constexpr int record_length = 2880;
constexpr int cards_per_record = 36;
// The most cards a header may have before its END (80 MB of cards; real headers have at
// most thousands): a header without END, from a pipe that never ends, is refused there.
constexpr long long max_header_cards = 1000000;

enum class HeaderMode { skip, copy, copy_compact, skip_compact };

// What stands in front of the coded stream.
enum class HeaderKind { none, fits, compact };

// Header state of one run. A copied header goes to the output card by card as it is read,
// up to the card in front of END; only its tail, the COMMENT card, the reserved cards, END
// and the record padding (at most 13 + 36 cards), is held in `pending` until the statistics
// cards are filled in, then written ahead of the pixels. On a fatal error whatever it holds
// is written too, so the output is the same on a pipe as on a file.
struct HeaderState {
    int reserved_cards = 12;      // blank cards reserved in front of END for the statistics
    int header_card_count = 0;    // cards of the copied header through END, padding excluded
    long long tail_position = 0;  // position of the COMMENT card, the first card held in pending
    std::string pending;          // header bytes not yet written to the output
    std::string bzero_card;       // first BZERO card in front of END whose value parses, or empty
    std::string bscale_card;      // the same for BSCALE
};

// The leading header's kind and the two bytes read behind it (the stream's magic bytes
// when the file is sound).
struct LeadingHeader {
    HeaderKind kind = HeaderKind::none;
    std::uint8_t next[2] = {};
};

// Reads the leading header of a compressed file, if it has one: plain cards (the file
// begins with "SI") or compact lines ("CP"). With output_format "fits" and out present it
// is copied as copy_fits_header copies it, else skipped. An empty output_format becomes
// the default of the kind: "fits" with a leading header, "raw" without. With copy_always
// the header is copied to out whatever the format. Throws "bad file format\n" for a first
// card that does not begin "SIMPLE  =", and the header's reports.
[[nodiscard]] LeadingHeader read_leading_header(InputStream& in, OutputStream* out,
                                                std::string& output_format, HeaderState& header,
                                                std::time_t now, bool copy_always = false);

// Throws the malformed-card report: "Error in FITS header: found embedded newline\n",
// "Line %d: length %d\n" with position and text length, then the text and a newline.
[[noreturn]] void fail_card_length(int position, std::string_view text);

// Reads the rest of a leading header through its END card (or END line). In the copy modes
// writes each card in front of END to `out` as it is read (the results are not examined)
// and holds the COMMENT card
// stamped with `now`, the reserved cards, END and the padding to a whole record in
// header.pending, setting header.tail_position. `out` is used only in the copy modes; a copy
// mode without an output reads like the matching skip mode. In every mode keeps the first
// BZERO and BSCALE cards whose values parse and sets header.header_card_count. Throws the "no END statement" and malformed-card reports; the cards written
// before a failure stay written.
void copy_fits_header(InputStream& in, HeaderMode mode, OutputStream* out, HeaderState& header,
                      std::time_t now);

// The numeric value of a card's value field (columns 11 to 80, up to a '/' comment), for the
// FITS number forms: sign, digits with an optional decimal point, an optional exponent with
// E or D. Anything else, a card shorter than 11 characters, and a value out of the double
// range give nothing.
[[nodiscard]] std::optional<double> card_number(std::string_view card);

// The card text of one compact line (bytes up to its newline, or all of them).
[[nodiscard]] std::string expand_compact_card(std::string_view line);

// "COMMENT Decompressed w/KOVRANT at " + 24-character local time text + 22 blanks.
[[nodiscard]] std::string comment_card(std::time_t now);

// One record: SIMPLE, BITPIX, NAXIS, NAXIS1 (ncols), NAXIS2 (nrows), DATATYPE, END, blanks.
void write_minimal_header(OutputStream& out, std::int32_t nrows, std::int32_t ncols,
                          int bits_per_pixel, std::string_view type_name);

// Fills the reserved cards of a copied header, held in header.pending behind its COMMENT
// card, with DATAMIN, DATAMAX and CONTRAS0 to CONTRAS9 of the pixels; DATAMIN and DATAMAX
// are the physical values when header.bzero_card or header.bscale_card scales them. Does
// nothing when no header was copied. Returns 0 when the cards were written, -1 when there
// are no pixels or memory ran out (the cards stay blank).
int write_header_statistics(HeaderState& header, std::span<const std::int32_t> pixels);
// The same on the threads of `pool`; `extremes`, when given, are the smallest and largest
// of the pixels, found already.
int write_header_statistics(HeaderState& header, std::span<const std::int32_t> pixels, ThreadPool& pool,
                            const ValueRange* extremes = nullptr);
// The same for the n pixels packed at packed_pixels as `packed` tells, whose extremes are
// given (and span less than 65536, as a packed image's do). The counters are taken from
// `spare` where it holds them (bytes of no further use, such as the image array's behind the
// packed pixels; they are overwritten), else allocated.
int write_header_statistics(HeaderState& header, const void* packed_pixels, std::size_t n, const PackedPixels& packed,
                            ThreadPool& pool, const ValueRange& extremes, std::span<std::byte> spare = {});

// Writes header.pending to the output and empties it.
void write_pending_header(OutputStream& out, HeaderState& header);

}  // namespace kovrant
