// Every way a compressed file can be wrong, run through the real executable: the exit
// status, the exact report (in the log, and on standard error behind the program and file
// name) and the input left in place under -u.
// docs/failures.md lists the same rows for users.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace kovrant {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::hex;

// Bytes above 0x7F, such as the \xF8 in the compact header rows, come through with their value
// unchanged.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The left operand is taken by value, so it can be extended and returned while the caller's bytes
// stay as they were.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Pads to the 80 columns of a FITS card, so "END" gets 77 blanks. The text must not exceed 80
// characters: the unsigned subtraction would wrap and the string constructor would throw.
std::string card(const std::string& s) { return s + std::string(80 - s.size(), ' '); }

// A valid 2 x 2 headerless stream: plane counts 0, 0, 1 and one sign byte.
const std::string stream_2x2 = "DD99 00000002 00000002 00000001 00000010 000001 F60080";
// The stream header of a 1 x 1 image with plane counts p0 0 0, without its body.
std::string header_1x1(const std::string& plane_counts) {
    // The plane counts decide what the decoder reads next. With 010000 the body opens with a
    // format code, so a byte 70 is reported as code 7; with 000000 it goes straight to the end
    // marker, so 10 is a nonzero one.
    return "DD99 00000001 00000001 00000001 00000000 " + plane_counts;
}
const std::string plain_start = card("SIMPLE  =                    T") + card("BITPIX  =                   16");

// At most one of log and err is filled in a row, and both are empty on success. The loop relies on
// this when it joins them into one expected standard error text.
struct Row {
    const char* what;
    Bytes file;
    std::string log;  // what follows the start line in the log
    std::string err;  // a report on standard error only (a failed read)
    int status;
};

TEST(failure_table, each_malformed_input_gets_its_one_report) {
    // The newline is the 40th character and counts towards the reported length. The report prints
    // the card with its own newline and then adds another.
    const std::string newline_card = std::string(39, 'X') + "\n";
    // Each row should hold a single fault, so that no earlier check hides the one meant. In the
    // compact header without END, the bytes F8, FE and FC stand for 20, 26 and 24 blanks: 9 + 20 +
    // 1 + 26 + 24 = 80 columns, a whole card, which leaves the absent END as the only error. Size
    // fields are signed, so FFFFFFFB is reported as -5.
    const Row rows[] = {
        {"empty file", {}, "", "qread: unexpected end of file\n", 255},
        {"a single byte", hex("DD"), "", "qread: unexpected end of file\n", 255},
        {"\"SI\" and nothing else", text("SI"), "bad file format\n", "", 255},
        {"\"SI\" not starting SIMPLE  =", text("SIMPLEX = T") + hex(stream_2x2), "bad file format\n", "", 255},
        {"first card cut short by a newline", text("SIMPLE  = T\n") + hex(stream_2x2),
         "Error in FITS header: found embedded newline\nLine 0: length 12\nSIMPLE  = T\n\n", "", 255},
        {"plain header without END", text(plain_start), "FITS header has no END statement\n", "", 255},
        {"plain header cut inside a card", text(plain_start + "NAXIS   =    2"),
         "Error in FITS header: found embedded newline\nLine 2: length 14\nNAXIS   =    2\n", "", 255},
        {"newline in column 40 of the third card", text(plain_start + newline_card + card("END")),
         "Error in FITS header: found embedded newline\nLine 2: length 40\n" + newline_card + "\n", "", 255},
        {"compact header without END line", text("CPSIMPLE  =\xF8T\xFE\xFC\n"), "FITS header has no END statement\n", "", 255},
        {"compact line of the wrong length", text("CPSIMPLE\n"),
         "Error in FITS header: found embedded newline\nLine 0: length 6\nSIMPLE\n", "", 255},
        {"bad magic, headerless", hex("DD98 00000002 00000002"), "bad file format\n", "", 255},
        {"bad magic behind a plain header", text(plain_start + card("END")) + hex("9DD9 00000002"), "bad file format\n", "", 255},
        {"cut in nrows", hex("DD99 0000"), "", "qread: unexpected end of file\n", 255},
        {"cut in scale_factor", hex("DD99 00000002 00000002 00"), "", "qread: unexpected end of file\n", 255},
        {"cut in dc_value", hex("DD99 00000002 00000002 00000001 0000"), "", "qread: unexpected end of file\n", 255},
        {"cut in the plane counts", hex("DD99 00000002 00000002 00000001 00000010 00"), "", "qread: unexpected end of file\n", 255},
        {"no rows", hex("DD99 00000000 00000002 00000001 00000010 000001 F60080"),
         "decode: bad image dimensions 0 x 2\n", "", 255},
        {"negative columns", hex("DD99 00000002 FFFFFFFB 00000001 00000010 000001 F60080"),
         "decode: bad image dimensions 2 x -5\n", "", 255},
        {"absurd dimensions", hex("DD99 7FFFFFFF 7FFFFFFF 00000001 00000010 000001 F60080"),
         "decode: image of 2147483647 x 2147483647 pixels cannot be addressed\n", "", 255},
        {"plane count above 32", hex(header_1x1("210000") + " 00"), "dodecode: bad plane count 33\n", "", 255},
        {"format code 7", hex(header_1x1("010000") + " 70"), "qtree_decode: bad format code 7\n", "", 255},
        {"format code 10", hex(header_1x1("010000") + " A0"), "qtree_decode: bad format code a\n", "", 255},
        {"body missing", hex(header_1x1("010000")), "input_nbits: unexpected end-of-file\n", "", 255},
        {"body cut inside a value code", hex(header_1x1("010000") + " FF"),
         "input_bit: unexpected end-of-file\n", "", 255},
        {"nonzero end marker", hex(header_1x1("000000") + " 10"), "dodecode: bad bit plane values\n", "", 255},
        {"end marker missing", hex(header_1x1("000000")), "input_nbits: unexpected end-of-file\n", "", 255},
        {"sign bits missing", hex("DD99 00000002 00000002 00000001 00000010 000001 F600"),
         "input_bit: unexpected end-of-file\n", "", 255},
        {"trailing garbage is ignored", hex(stream_2x2 + " 0123456789"), "", "", 0},
    };
    for (const Row& row : rows) {
        // A fresh folder for each row keeps an earlier log or a surviving img.H from affecting the
        // next result.
        test::TempDir dir;
        test::write_file(dir / "img.H", row.file);
        auto r = test::run_program(test::kovrant_exe(), {"kovrant", "-d", "log", "-u", "img.H"}, dir.path);
        // No newline at the end: on success " rval 0" continues this line, a decoding report
        // follows it directly, and after a failed read the log simply stops here.
        const std::string start = "KOVRANT started:  'kovrant' '-d' 'log' '-u' 'img.H'";
        // The unlink message comes before the start line, so the order of the two is part of what
        // is checked.
        const std::string expected_log = "Set to unlink file\n" + start +
                                         (row.status == 0 ? " rval 0\nUnlinking 'img.H'\n" : row.log);
        EXPECT_EQ(r.exit_status, row.status) << row.what;
        EXPECT_EQ(test::read_text(dir / "log"), expected_log) << row.what;
        // Every failure reaches standard error, naming the program and the file.
        const std::string expected_err = row.status == 0 ? "" : "kovrant: img.H: " + row.err + row.log;
        EXPECT_EQ(r.err, expected_err) << row.what;
        // Despite -u, the input may disappear only when the run succeeds; a failed run must leave
        // it for the user.
        EXPECT_EQ(fs::exists(dir / "img.H"), row.status != 0) << row.what;
    }
}

}  // namespace
}  // namespace kovrant
