// The compressed file layout from the reader's side: header kinds, the magic number, the
// stream header fields and their checks.
#include <gtest/gtest.h>

#include <string>

#include "api/decompression.hpp"
#include "codec/decode.hpp"
#include "base/error.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

using test::Bytes;
using test::hex;

// A 2 x 2 stream, scale 1, dc_value 16: plane counts 0, 0, 1; quadrant 4 holds -1.
const std::string two_by_two = "DD99 00000002 00000002 00000001 00000010 000001 F60080";

// Gathers what decode hands back in three ways: the returned image, the format and header state it
// fills by reference, and the bytes it writes to the output stream.
struct Decoded {
    Image image;
    std::string format;
    Bytes output;
    HeaderState header;
};

// An empty format lets decode choose one and store it in d.format, so a test can check the choice.
// Passing with_output as false hands decode a null stream, the case where there is nowhere to copy
// a header to. The output stream is local and refers to d.output, so all writing ends before d is
// returned.
Decoded decode_bytes(const Bytes& file, std::string format = "", bool with_output = true) {
    Decoded d;
    d.format = std::move(format);
    InputStream in = memory_input(file);
    OutputStream out = memory_output(d.output);
    d.image = decode(in, with_output ? &out : nullptr, d.format, d.header, 0);
    return d;
}

// Returns the message instead of letting the exception out, so a table of cases can compare plain
// strings. Input that decodes without an error yields "no error", which then shows up as a
// mismatch.
std::string error_of(const Bytes& file, std::string format = "") {
    try {
        (void)decode_bytes(file, std::move(format));
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

Bytes concat(const std::string& text, const Bytes& tail) {
    Bytes b(text.begin(), text.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// Pads to the 80 characters of a FITS card. The text must not be longer than 80, since the
// unsigned subtraction would wrap round to a huge length.
std::string card(const std::string& text) { return text + std::string(80 - text.size(), ' '); }

TEST(decode, headerless_stream_gives_raw_and_the_coefficients) {
    Decoded d = decode_bytes(hex(two_by_two));
    EXPECT_EQ(d.format, "raw");
    EXPECT_EQ(d.image.nrows, 2);
    EXPECT_EQ(d.image.ncols, 2);
    EXPECT_EQ(d.image.scale_factor, 1);
    const auto v = d.image.values();
    // Values are in row order: 16 comes from the stream's dc_value field, and the last is
    // magnitude 1 from the single plane, made negative by the top bit of the final byte 80.
    EXPECT_EQ(std::vector<std::int32_t>(v.begin(), v.end()), (std::vector<std::int32_t>{16, 0, 0, -1}));
    EXPECT_TRUE(d.output.empty());
    EXPECT_TRUE(d.header.pending.empty());
}

TEST(decode, headerless_stream_bound_for_fits_gets_the_minimal_header) {
    Decoded d = decode_bytes(hex(two_by_two), "fits");
    // 2880 bytes is one FITS record, 36 cards of 80. The card count below stays 0 because the file
    // itself brought no header.
    ASSERT_EQ(d.output.size(), 2880u);
    EXPECT_EQ(std::string(d.output.begin(), d.output.begin() + 80), card("SIMPLE  =                    T /Standard FITS format"));
    EXPECT_EQ(d.header.header_card_count, 0);
}

TEST(decode, plain_header_is_copied_for_fits_and_skipped_otherwise) {
    const std::string header = card("SIMPLE  =                    T") + card("BITPIX  =                   16") +
                               card("NAXIS   =                    2") + card("END");
    const Bytes file = concat(header, hex(two_by_two));

    Decoded fits = decode_bytes(file);
    EXPECT_EQ(fits.format, "fits");
    // The four cards of the file plus thirteen that the decoder adds in front of END.
    EXPECT_EQ(fits.header.header_card_count, 4 + 13);
    // The cards in front of END, the first included, are written; the tail from the COMMENT
    // card on is held until the statistics are in.
    EXPECT_EQ(std::string(fits.output.begin(), fits.output.end()), header.substr(0, 240));
    // 240 bytes are written and 2640 held back, which is 33 cards: the thirteen added ones, END
    // and 19 blank cards that fill the record.
    EXPECT_EQ(fits.output.size() + fits.header.pending.size(), 2880u);
    EXPECT_EQ(fits.header.pending.substr(0, 34), "COMMENT Decompressed w/KOVRANT at ");
    EXPECT_EQ(fits.header.pending.substr(13 * 80, 80), card("END"));

    Decoded net = decode_bytes(file, "net");
    EXPECT_EQ(net.format, "net");
    EXPECT_TRUE(net.output.empty());
    EXPECT_TRUE(net.header.pending.empty());
    // The last coefficient is right only if the skipped header ended exactly where the stream
    // begins.
    EXPECT_EQ(net.image.values()[3], -1);

    Decoded absent = decode_bytes(file, "", false);  // no output stream: skipped
    EXPECT_EQ(absent.format, "fits");
    EXPECT_TRUE(absent.header.pending.empty());
}

// The newline behind the END card closes a compact header, with no padding to a full record, so
// the stream's magic number follows at once.
TEST(decode, compact_header_is_read_through_its_end_line) {
    // "SIMPLE  =", 20 blanks, "T", 50 blanks; then "END" and 77 blanks.
    const Bytes file = concat("CPSIMPLE  =\xF8T\xFE\xFC\nEND\xFE\xFE\xFD\n", hex(two_by_two));
    Decoded raw = decode_bytes(file, "raw");
    EXPECT_EQ(raw.format, "raw");
    EXPECT_EQ(raw.image.values()[0], 16);
    EXPECT_TRUE(raw.output.empty());
    Decoded fits = decode_bytes(file);
    EXPECT_EQ(fits.format, "fits");
    // Just the one card in front of END is written, expanded to its 80 characters; the rest of the
    // record waits in pending, as with a plain header.
    EXPECT_EQ(std::string(fits.output.begin(), fits.output.end()), card("SIMPLE  =                    T"));
    EXPECT_EQ(fits.output.size() + fits.header.pending.size(), 2880u);
}

TEST(decode, rejects_bad_leading_bytes_and_fields) {
    // A lone DD is a cut magic number and reports the end of the file, while SI is a bad format.
    // In the newline case the 30 characters of the card and its newline give length 31, and the
    // report adds a newline of its own behind the card's.
    struct Case {
        Bytes file;
        std::string message;
    } cases[] = {
        {{}, "qread: unexpected end of file\n"},
        {hex("DD"), "qread: unexpected end of file\n"},
        {hex("DD98 00000002 00000002"), "bad file format\n"},
        {concat("SIMPLEX = T", {}), "bad file format\n"},
        {concat("SI", {}), "bad file format\n"},
        {concat("SIMPLE  =                    T\n", hex(two_by_two)),
         "Error in FITS header: found embedded newline\nLine 0: length 31\n"
         "SIMPLE  =                    T\n\n"},
        {hex("DD99 00000002 0000"), "qread: unexpected end of file\n"},
        {hex("DD99 00000000 00000002 00000001 00000000 000000 00"), "decode: bad image dimensions 0 x 2\n"},
        {hex("DD99 00000002 FFFFFFFF 00000001 00000000 000000 00"), "decode: bad image dimensions 2 x -1\n"},
        {hex("DD99 00000002 00000002 00000001 00000010 0000"), "qread: unexpected end of file\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.file), c.message);
}

TEST(decode, first_card_with_a_newline_is_malformed_whatever_its_length) {
    // 9 + 70 + 1 characters: the card has the right length, so the newline alone must make it
    // fail.
    const std::string first = std::string("SIMPLE  =") + std::string(70, ' ') + "\n";  // 80 with the newline
    EXPECT_EQ(error_of(concat(first, hex(two_by_two))),
              "Error in FITS header: found embedded newline\nLine 0: length 80\n" + first + "\n");

    // The report keeps the card's bytes, an embedded NUL included.
    const std::string with_nul = std::string("SIMPLE  = ") + '\0' + "T\n";
    try {
        (void)decode_bytes(concat(with_nul, hex(two_by_two)));
        FAIL();
    } catch (const Error& e) {
        // Compares text() as a std::string, because a C string would end at the NUL. The length is
        // 10 + 1 + 2 = 13.
        EXPECT_EQ(e.text(), "Error in FITS header: found embedded newline\nLine 0: length 13\n" + with_nul + "\n");
    }
}

TEST(decode, ignores_bytes_behind_the_body) {
    // Four extra bytes follow the sign byte; decoding must neither fail on them nor take them for
    // part of the image.
    Bytes file = hex(two_by_two + " 12345678");
    EXPECT_EQ(decode_bytes(file).image.values()[3], -1);
}

}  // namespace
}  // namespace kovrant
