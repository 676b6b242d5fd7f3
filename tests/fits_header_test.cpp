// Header pass-through: plain and compact headers written to the output card by card, with
// the COMMENT card, the reserved cards, END and the record padding held in HeaderState::pending;
// the skip modes; the compact coding; the malformed-header reports and what they leave in the
// output; a header too large to be held; the minimal header of a headerless stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fits/header.hpp"
#include "base/error.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

using test::Bytes;

std::string card(const std::string& text) { return text + std::string(80 - text.size(), ' '); }
const std::string blank(80, ' ');
const std::string first_card = card("SIMPLE  =                    T / conforms");
const std::string end_card = card("END");
const std::string stream_start = "\xDD\x99";

// A plain header of h cards (first and END included), the middle ones numbered.
std::vector<std::string> header_cards(int h) {
    std::vector<std::string> cards{first_card};
    for (int i = 1; i < h - 1; ++i) cards.push_back(card("HISTORY card " + std::to_string(i)));
    cards.push_back(end_card);
    return cards;
}

std::string joined(const std::vector<std::string>& cards) {
    std::string s;
    for (const auto& c : cards) s += c;
    return s;
}

// A compact line of one card: blank runs of 2 to 26 as 0xE4 + count, digit pairs as
// 0x80 + n, bytes from 0x80 and the newline escaped, everything else as itself.
std::string compact_line(const std::string& c) {
    std::string line;
    for (std::size_t i = 0; i < c.size();) {
        std::size_t run = 0;
        while (i + run < c.size() && c[i + run] == ' ' && run < 26) ++run;
        if (run >= 2) {
            line += static_cast<char>(0xE4 + run);
            i += run;
        } else if (i + 1 < c.size() && std::isdigit(static_cast<unsigned char>(c[i])) &&
                   std::isdigit(static_cast<unsigned char>(c[i + 1]))) {
            line += static_cast<char>(0x80 + (c[i] - '0') * 10 + (c[i + 1] - '0'));
            i += 2;
        } else {
            const auto b = static_cast<unsigned char>(c[i]);
            if (b >= 0x80 || b == '\n') line += '\xFF';
            line += c[i++];
        }
    }
    return line + '\n';
}

// The most a copied header holds: COMMENT, 12 reserved cards, END and 35 padding cards.
constexpr std::size_t held_tail_max = 49 * 80;

struct Copied {
    HeaderState header;
    std::string written;  // the output: the cards in front of END
    std::string rest;     // the input behind what copy_fits_header consumed
    std::string error;    // the report of a failed copy, or empty
    // The whole header as it reaches the output once the held tail is written.
    [[nodiscard]] std::string whole() const { return written + header.pending; }
};

// Runs copy_fits_header over input as decode would: the plain first card is already read
// (and written when copying), the compact marker already consumed. A failure is kept in
// Copied::error with what was written before it.
Copied copy_header(const std::string& input, HeaderMode mode, std::time_t now = test::fixed_time_utc) {
    Copied c;
    std::string body = input;
    Bytes output;
    if (mode == HeaderMode::copy || mode == HeaderMode::skip) {
        if (mode == HeaderMode::copy) output.assign(input.begin(), input.begin() + 80);
        body = input.substr(80);
    }
    const Bytes bytes(body.begin(), body.end());
    InputStream in = memory_input(bytes);
    OutputStream out = memory_output(output);
    try {
        copy_fits_header(in, mode, &out, c.header, now);
    } catch (const Error& e) {
        c.error = e.what();
    }
    c.written.assign(output.begin(), output.end());
    c.rest.assign(reinterpret_cast<const char*>(in.next), reinterpret_cast<const char*>(in.end));
    return c;
}

std::string error_of(const std::string& input, HeaderMode mode) {
    const Copied c = copy_header(input, mode);
    return c.error.empty() ? "no error" : c.error;
}

std::string compact_input(const std::vector<std::string>& cards) {
    std::string s;
    for (const auto& c : cards) s += compact_line(c);
    return s;
}

class fits_header : public ::testing::Test {
protected:
    void SetUp() override { test::use_utc(); }
};

TEST_F(fits_header, comment_card_holds_the_time_text_in_columns_35_to_58) {
    const std::string c = comment_card(test::fixed_time_utc);
    EXPECT_EQ(c, "COMMENT Decompressed w/KOVRANT at Thu Dec 21 11:05:00 1995" + std::string(22, ' '));
    ASSERT_EQ(c.size(), 80u);
    EXPECT_EQ(c.substr(34, 24), test::fixed_time_text);
    // A day of month below 10 is padded with a blank: 1996-01-05 00:00:00 UTC.
    EXPECT_EQ(comment_card(820800000).substr(34, 24), "Fri Jan  5 00:00:00 1996");
}

TEST_F(fits_header, copied_header_gets_comment_reserved_cards_end_and_padding_to_a_record) {
    struct Case {
        int h;                // input cards, first and END included
        std::size_t records;  // records the held header fills
    };
    for (const Case k : {Case{23, 1}, Case{24, 2}, Case{2, 1}, Case{59, 2}, Case{60, 3}}) {
        SCOPED_TRACE("h = " + std::to_string(k.h));
        const auto cards = header_cards(k.h);
        const Copied c = copy_header(joined(cards) + stream_start, HeaderMode::copy);
        ASSERT_EQ(c.error, "");
        EXPECT_EQ(c.header.header_card_count, k.h + 13);
        EXPECT_EQ(c.rest, stream_start);
        const std::string p = c.whole();
        ASSERT_EQ(p.size(), k.records * 2880);

        std::vector<std::string> expected(cards.begin(), cards.end() - 1);
        expected.push_back(comment_card(test::fixed_time_utc));
        for (int i = 0; i < 12; ++i) expected.push_back(blank);
        expected.push_back(end_card);
        while (expected.size() % 36 != 0) expected.push_back(blank);
        EXPECT_EQ(p, joined(expected));
        // The input's cards in front of END are written; the tail from COMMENT on is held.
        EXPECT_EQ(c.written, joined(std::vector<std::string>(cards.begin(), cards.end() - 1)));
        EXPECT_EQ(c.header.pending.substr(0, 80), comment_card(test::fixed_time_utc));
        EXPECT_EQ(c.header.tail_position, k.h - 1);
        EXPECT_LE(c.header.pending.size(), held_tail_max);
    }
}

TEST_F(fits_header, compact_header_is_held_exactly_as_the_same_plain_header) {
    auto cards = header_cards(24);
    cards[1] = card("NAXIS1  =                 1024 / 0123456789 with  two   blank runs");
    cards[2] = card("OBJECT  = 'caf\xE9 \xE4\xFF'  / bytes from 0x80 pass through");
    const Copied plain = copy_header(joined(cards) + stream_start, HeaderMode::copy);
    const Copied compact = copy_header(compact_input(cards) + stream_start, HeaderMode::copy_compact);
    EXPECT_EQ(compact.written, plain.written);
    EXPECT_EQ(compact.header.pending, plain.header.pending);
    EXPECT_EQ(compact.header.header_card_count, plain.header.header_card_count);
    EXPECT_EQ(compact.header.tail_position, plain.header.tail_position);
    EXPECT_EQ(compact.rest, stream_start);
    EXPECT_EQ(plain.written.substr(160, 80), cards[2]);
}

TEST(copy_fits_header, skip_modes_write_and_hold_nothing_and_leave_the_input_behind_end) {
    const auto cards = header_cards(24);
    const Copied plain = copy_header(joined(cards) + stream_start + "tail", HeaderMode::skip);
    const Copied compact = copy_header(compact_input(cards) + stream_start + "tail", HeaderMode::skip_compact);
    for (const Copied* c : {&plain, &compact}) {
        EXPECT_EQ(c->written, "");
        EXPECT_TRUE(c->header.pending.empty());
        EXPECT_EQ(c->header.header_card_count, 24 + 13);
        EXPECT_EQ(c->rest, stream_start + "tail");
    }
}

TEST(copy_fits_header, only_end_followed_by_a_blank_ends_the_header) {
    // "ENDX" and "END=" are ordinary cards; "END" and 77 blanks ends the header.
    std::vector<std::string> cards{first_card, card("ENDX"), card("END=   1"), end_card};
    const Copied c = copy_header(joined(cards) + stream_start, HeaderMode::copy);
    EXPECT_EQ(c.header.header_card_count, 4 + 13);
    EXPECT_EQ(c.written.substr(80, 160), card("ENDX") + card("END=   1"));
    EXPECT_EQ(c.rest, stream_start);
    // Without a true END card the header never ends.
    EXPECT_STREQ(error_of(first_card + card("ENDX"), HeaderMode::copy).c_str(), "FITS header has no END statement\n");
}

TEST(copy_fits_header, newline_in_column_40_of_the_third_card_reports_position_2_length_40) {
    const std::string short_card = std::string("COMMENT this card breaks in column forty").substr(0, 39) + "\n";
    ASSERT_EQ(short_card.size(), 40u);
    const std::string input = first_card + card("BITPIX  =                   16") + short_card + std::string(40, ' ') + end_card;
    const std::string expected =
        "Error in FITS header: found embedded newline\nLine 2: length 40\n" + short_card + "\n";
    EXPECT_EQ(error_of(input, HeaderMode::copy), expected);
    EXPECT_EQ(error_of(input, HeaderMode::skip), expected);
    // A newline in column 80 is caught too, with the length 80.
    const std::string newline_last = card("COMMENT").substr(0, 79) + "\n";
    EXPECT_EQ(error_of(first_card + newline_last + end_card, HeaderMode::copy),
              "Error in FITS header: found embedded newline\nLine 1: length 80\n" + newline_last + "\n");
}

TEST(copy_fits_header, truncated_headers_fail_with_the_no_end_or_the_length_report) {
    EXPECT_STREQ(error_of(first_card, HeaderMode::copy).c_str(), "FITS header has no END statement\n");
    // The cards read before the failure are in the output, and nothing is held.
    for (const HeaderMode mode : {HeaderMode::copy, HeaderMode::copy_compact}) {
        const auto cards = header_cards(6);
        const std::string all = joined(cards);
        // Cut 25 characters into card 3, or 5 bytes into its compact line.
        const std::string input =
            mode == HeaderMode::copy
                ? all.substr(0, 3 * 80 + 25)
                : compact_input({cards[0], cards[1], cards[2]}) + compact_line(cards[3]).substr(0, 5);
        const Copied c = copy_header(input, mode);
        EXPECT_NE(c.error, "");
        EXPECT_EQ(c.written, all.substr(0, 3 * 80));
        EXPECT_TRUE(c.header.pending.empty());
    }
    EXPECT_STREQ(error_of(joined(header_cards(5)).substr(0, 4 * 80), HeaderMode::skip).c_str(),
                 "FITS header has no END statement\n");
    EXPECT_STREQ(error_of("", HeaderMode::copy_compact).c_str(), "FITS header has no END statement\n");
    // Cut in the middle of card 3 (counted from 0), 25 characters in.
    const std::string cut = joined(header_cards(6)).substr(0, 3 * 80 + 25);
    EXPECT_EQ(error_of(cut, HeaderMode::copy),
              "Error in FITS header: found embedded newline\nLine 3: length 25\n" + cut.substr(240) + "\n");
    // A compact line cut before its newline expands to what its bytes give.
    const std::string compact_cut = compact_line(first_card) + "END\xE8";
    EXPECT_EQ(error_of(compact_cut, HeaderMode::skip_compact),
              "Error in FITS header: found embedded newline\nLine 1: length 7\nEND    \n");
}

TEST(copy_fits_header, compact_line_of_the_wrong_expanded_length_is_reported) {
    // Too short: 79 characters.
    const std::string short_line = compact_line(card("HISTORY x").substr(0, 79));
    EXPECT_EQ(error_of(compact_line(first_card) + short_line, HeaderMode::copy_compact),
              "Error in FITS header: found embedded newline\nLine 1: length 79\nHISTORY x" + std::string(70, ' ') + "\n");
    // Too long: the whole length of the expansion, the text cut at 80 characters.
    const std::string long_line = "ABC\xFE\xFE\xFE\xFE\n";  // 3 + 4 x 26 = 107 characters
    EXPECT_EQ(error_of(long_line, HeaderMode::copy_compact),
              "Error in FITS header: found embedded newline\nLine 0: length 107\nABC" + std::string(77, ' ') + "\n");
}

TEST(copy_fits_header, report_keeps_bytes_outside_printable_ascii) {
    const std::string odd = "BAD\x01\x7F\xE9\xFF\n";
    EXPECT_EQ(error_of(first_card + odd, HeaderMode::copy),
              "Error in FITS header: found embedded newline\nLine 1: length 8\n" + odd + "\n");
    try {
        fail_card_length(0, "SIMPLE\t=");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Error in FITS header: found embedded newline\nLine 0: length 8\nSIMPLE\t=\n");
    }
}

TEST(copy_fits_header, header_of_200000_compact_lines_is_written_and_never_held) {
    // Each line expands about sixteen-fold; holding the header would take 16 MB.
    constexpr int lines = 200000;
    std::string input;
    std::string expected;
    for (int i = 0; i < lines; ++i) {
        const std::string c = card("HISTORY " + std::to_string(i));
        input += compact_line(c);
        expected += c;
    }
    ASSERT_LT(input.size(), expected.size() / 4);

    // Without END: the report, the cards all written, nothing ever held.
    const Copied endless = copy_header(input, HeaderMode::copy_compact);
    EXPECT_EQ(endless.error, "FITS header has no END statement\n");
    EXPECT_TRUE(endless.written == expected);
    EXPECT_LE(endless.header.pending.capacity(), held_tail_max);

    // With END far away: the same cards written, only the tail held, the counts exact.
    const Copied ended = copy_header(input + compact_line(end_card) + stream_start, HeaderMode::copy_compact);
    ASSERT_EQ(ended.error, "");
    EXPECT_TRUE(ended.written == expected);
    EXPECT_EQ(ended.header.tail_position, lines);
    EXPECT_EQ(ended.header.header_card_count, lines + 1 + 13);
    EXPECT_LE(ended.header.pending.size(), held_tail_max);
    EXPECT_EQ(ended.header.pending.substr(13 * 80, 80), end_card);
    EXPECT_EQ((ended.written.size() + ended.header.pending.size()) % 2880, 0u);
    EXPECT_EQ(ended.rest, stream_start);
}

TEST(expand_compact_card, coding_table) {
    struct Case {
        std::string line;
        std::string card;
    };
    const Case cases[] = {
        {"\x80", "00"},
        {"\x89", "09"},
        {"\xE3", "99"},
        {"\xE4", ""},
        {"\xE5", " "},
        {"\xFE", std::string(26, ' ')},
        {"\xFF" "A", "A"},
        {"\xFF\xE4", "\xE4"},
        {"\xFF\n", "\n"},            // an escaped newline is a character of the card
        {"\xFF\xFF", "\xFF"},
        {"AB\xFF", "AB"},            // an escape as the last byte gives nothing
        {"AB\nCD", "AB"},            // the newline ends the walk
        {std::string("A\0B", 3), std::string("A\0B", 3)},
        {"X=\xE4\x81\xE6Y\x7F\n", "X=01  Y\x7F"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(expand_compact_card(cases[i].line), cases[i].card) << "case " << i;
    // A line expanding past a card keeps one character beyond it, however long it is.
    const std::string long_line(161, '\xFE');
    EXPECT_EQ(expand_compact_card(long_line), std::string(81, ' '));
}

TEST(write_pending_header, writes_the_held_bytes_and_empties_them) {
    Bytes out;
    OutputStream o = memory_output(out);
    HeaderState header;
    header.pending = std::string("held\0bytes", 10);
    write_pending_header(o, header);
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string("held\0bytes", 10));
    EXPECT_TRUE(header.pending.empty());
    write_pending_header(o, header);
    EXPECT_EQ(out.size(), 10u);
}

TEST(write_minimal_header, stream_of_256_rows_and_512_columns) {
    Bytes out;
    OutputStream o = memory_output(out);
    write_minimal_header(o, 256, 512, 16, "INTEGER*2");
    ASSERT_EQ(out.size(), 2880u);
    const std::string h(out.begin(), out.end());
    const std::vector<std::string> expected = {
        card("SIMPLE  =                    T /Standard FITS format"),
        card("BITPIX  =                   16 /"),
        card("NAXIS   =                    2 /Number of axes"),
        card("NAXIS1  =                  512 /"),
        card("NAXIS2  =                  256 /"),
        card("DATATYPE= 'INTEGER*2'          /"),
        card("END"),
    };
    for (std::size_t i = 0; i < 36; ++i)
        EXPECT_EQ(h.substr(i * 80, 80), i < expected.size() ? expected[i] : blank) << "card " << i;
}

TEST(write_minimal_header, extreme_dimensions_stay_right_aligned_to_column_30) {
    Bytes out;
    OutputStream o = memory_output(out);
    write_minimal_header(o, -2147483647 - 1, 2147483647, 16, "A_TYPE_NAME_LONGER_THAN_18");
    const std::string h(out.begin(), out.end());
    ASSERT_EQ(h.size(), 2880u);
    EXPECT_EQ(h.substr(3 * 80, 80), card("NAXIS1  =           2147483647 /"));
    EXPECT_EQ(h.substr(4 * 80, 80), card("NAXIS2  =          -2147483648 /"));
    // A type name past 18 characters is cut, so the slash in column 32 stays.
    EXPECT_EQ(h.substr(5 * 80, 80), card("DATATYPE= 'A_TYPE_NAME_LONGER' /"));
}

}  // namespace
}  // namespace kovrant
