// Pass-through of a leading FITS header: plain 80-character cards or compact "CP" lines,
// written to the output as they are read; the tail this system adds is held in HeaderState.
#include "fits/header.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/error.hpp"

namespace kovrant {

namespace {

constexpr std::size_t card_size = card_length;
// A compact line: 80 escaped characters (160 bytes) and the newline.
constexpr std::size_t compact_line_max = 161;
const std::string blank_card(card_size, ' ');

// The malformed-card report with the length given separately from the text shown, so that a
// compact line expanding past a card can report its whole length with the card's 80
// characters. The text's bytes are kept as they are (an embedded NUL does not cut it).
[[noreturn]] void fail_card_report(long long position, std::size_t length, std::string_view text) {
    std::string report = "Error in FITS header: found embedded newline\n";
    char line[64];
    std::snprintf(line, sizeof line, "Line %lld: length %zu\n", position, length);
    report += line;
    report.append(text);
    report += '\n';
    throw Error(report);
}

// Expands a compact line into card (which starts empty), keeping at most `keep` characters,
// and returns the number of characters the whole expansion has.
std::size_t expand_compact(std::string_view line, std::string& card, std::size_t keep) {
    std::size_t length = 0;
    auto put = [&](char c, std::size_t count) {
        for (std::size_t k = 0; k < count && card.size() < keep; ++k) card += c;
        length += count;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte == 0xFF) {
            // Escape: the next byte literally; an escape as the last byte gives nothing.
            if (++i < line.size()) put(line[i], 1);
        } else if (byte == '\n') {
            break;
        } else if (byte >= 0x80 && byte <= 0xE3) {
            const int n = byte - 0x80;
            put(static_cast<char>('0' + n / 10), 1);
            put(static_cast<char>('0' + n % 10), 1);
        } else if (byte >= 0xE4 && byte <= 0xFE) {
            put(' ', static_cast<std::size_t>(byte - 0xE4));
        } else {
            put(static_cast<char>(byte), 1);
        }
    }
    return length;
}

bool is_end_card(std::string_view card) { return card.size() >= 4 && card.substr(0, 4) == "END "; }

// Keeps `card` in `kept` when nothing is kept yet and its value parses.
void keep_first_number_card(std::string& kept, std::string_view card) {
    if (kept.empty() && card_number(card)) kept.assign(card);
}

}  // namespace

void fail_card_length(int position, std::string_view text) { fail_card_report(position, text.size(), text); }

std::string expand_compact_card(std::string_view line) {
    // One character beyond a card is kept, so that a line expanding to more than a card
    // shows it without the expansion growing with the line.
    std::string card;
    (void)expand_compact(line, card, card_size + 1);
    return card;
}

std::string comment_card(std::time_t now) {
    std::string card = "COMMENT Decompressed w/KOVRANT at ";
    std::tm local{};
    char text[64];
    if (localtime_r(&now, &local) == nullptr ||
        std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) == 0)
        std::strcpy(text, "??? ??? ?? ??:??:?? ????");
    card += text;
    // 22 blanks behind the 24-character text; a year past 9999 would lengthen the text, and
    // the card is still cut to its 80 characters.
    card.resize(card_size, ' ');
    return card;
}

std::optional<double> card_number(std::string_view card) {
    if (card.size() <= 10) return std::nullopt;
    std::string_view field = card.substr(10);
    field = field.substr(0, field.find('/'));
    const auto first = field.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    field = field.substr(first, field.find_last_not_of(' ') - first + 1);

    std::string text;
    std::size_t i = 0;
    if (field[i] == '+' || field[i] == '-') {
        if (field[i] == '-') text += '-';
        ++i;
    }
    int digits = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i, ++digits) text += field[i];
    if (i < field.size() && field[i] == '.') {
        text += field[i++];
        for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i, ++digits) text += field[i];
    }
    if (digits == 0) return std::nullopt;
    if (i < field.size() && (field[i] == 'E' || field[i] == 'D' || field[i] == 'e' || field[i] == 'd')) {
        text += 'e';
        ++i;
        if (i < field.size() && (field[i] == '+' || field[i] == '-')) text += field[i++];
        int exponent_digits = 0;
        for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i, ++exponent_digits) text += field[i];
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != field.size()) return std::nullopt;

    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

void copy_fits_header(InputStream& in, HeaderMode mode, OutputStream* out, HeaderState& header,
                      std::time_t now) {
    const bool compact = mode == HeaderMode::copy_compact || mode == HeaderMode::skip_compact;
    const bool copy = (mode == HeaderMode::copy || mode == HeaderMode::copy_compact) && out != nullptr;

    // Position of the card being handled, counted from 0; the caller handled a plain card 0.
    long long counter = compact ? 0 : 1;
    char line[compact_line_max];
    std::string expanded;
    for (bool end_reached = false; !end_reached; ++counter) {
        if (counter >= max_header_cards) fail("FITS header has no END statement within %lld cards\n", max_header_cards);
        const std::size_t got = read_line(in, line, compact ? compact_line_max : card_size);
        if (got == 0) fail("FITS header has no END statement\n");

        std::string_view card(line, got);
        if (compact) {
            expanded.clear();
            const std::size_t length = expand_compact(card, expanded, card_size);
            // A line expanding past a card reports its whole length and the card's first
            // 80 characters.
            if (length != card_size) fail_card_report(counter, length, expanded);
            card = expanded;
        } else if (got != card_size || line[card_size - 1] == '\n') {
            fail_card_report(counter, got, card);
        }

        if (!is_end_card(card)) {
            // The header's bytes are not checked here: a failing output shows in the
            // pixel writes.
            if (copy) (void)write_bytes(*out, card.data(), card.size());
            const std::string_view key = card.substr(0, 10);
            if (key == "BZERO   = ")
                keep_first_number_card(header.bzero_card, card);
            else if (key == "BSCALE  = ")
                keep_first_number_card(header.bscale_card, card);
            continue;
        }
        // END: the COMMENT card, the reserved cards and END itself start the held tail.
        if (copy) {
            header.tail_position = counter;
            header.pending = comment_card(now);
            for (int k = 0; k < header.reserved_cards; ++k) header.pending += blank_card;
            header.pending.append(card);
        }
        counter += header.reserved_cards;
        end_reached = true;
    }
    // counter has counted every card through END and the reserved ones, but not the COMMENT
    // card; it is also the number of cards of the header so far minus one.
    header.header_card_count = static_cast<int>(counter + 1);
    if (!copy) return;

    const long long padding = cards_per_record - 1 - counter % cards_per_record;
    for (long long k = 0; k < padding; ++k) header.pending += blank_card;
}

void write_pending_header(OutputStream& out, HeaderState& header) {
    // The header's bytes are not checked here: a failing output shows in the pixel writes.
    if (!header.pending.empty()) (void)write_bytes(out, header.pending.data(), header.pending.size());
    std::string().swap(header.pending);
}

}  // namespace kovrant
