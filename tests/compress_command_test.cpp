// The kovrant-compress command: its command line in-process, and the real executable on
// sample images: outputs, derived names, the compact form, failures that leave no file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/kovrant-compress/compress_command.hpp"
#include "fits/header.hpp"
#include "base/error.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// An option error ends with the usage line and the pointer to --help.
const std::string usage = "Usage: kovrant-compress [-v] [-c] [-s scale] [-d log] [-n output] [input]\n"
                          "Try 'kovrant-compress --help'.\n";

// Tests pass this both as the program to start and as argv[0], so an expected message that begins
// with the program name is built from it as well.
std::string compress_exe() { return KOVRANT_COMPRESS_EXE; }

// Inputs to compress come from "encode"; the recorded streams they are compared with come from
// "samples".
fs::path encode_data(const std::string& name) { return test::data_dir() / "encode" / name; }
fs::path sample(const std::string& name) { return test::data_dir() / "samples" / name; }

// The names in a directory, sorted.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so without the sort the comparisons with literal
    // lists could fail at random.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(compress_command, option_errors_name_the_problem_then_the_usage_line) {
    struct Case {
        std::vector<std::string> args;
        // The part in front of the usage text. It is empty for -?, which asks for the usage alone.
        std::string message;
    };
    // The numeric rows sit at the edges: 2147483648 and 1025 are one above their limits, -1 is one
    // below. "-s4x" and "-Tx" carry the value in the same word. In the -n row, "-v" follows the
    // first input and so counts as a second input, which is what breaks the rule of one input.
    const Case cases[] = {
        {{"-x"}, "kovrant-compress: unknown option, -x\n"},
        {{"-vz", "in.fits"}, "kovrant-compress: unknown option, -z\n"},
        {{"-v", "-s"}, "kovrant-compress: argument missing for -s\n"},
        {{"-n"}, "kovrant-compress: argument missing for -n\n"},
        {{"-s", "-1"}, "Bad scale '-1': the scale is a whole number from 0 to 2147483647\n"},
        {{"-s4x"}, "Bad scale '4x': the scale is a whole number from 0 to 2147483647\n"},
        {{"-s", ""}, "Bad scale '': the scale is a whole number from 0 to 2147483647\n"},
        {{"-s", "2147483648"}, "Bad scale '2147483648': the scale is a whole number from 0 to 2147483647\n"},
        {{"-s", "+3"}, "Bad scale '+3': the scale is a whole number from 0 to 2147483647\n"},
        {{"-T", "-1"}, "Bad thread count '-1': -T takes a whole number from 0 to 1024\n"},
        {{"-Tx"}, "Bad thread count 'x': -T takes a whole number from 0 to 1024\n"},
        {{"-T", ""}, "Bad thread count '': -T takes a whole number from 0 to 1024\n"},
        {{"-T", "1025"}, "Bad thread count '1025': -T takes a whole number from 0 to 1024\n"},
        {{"-T", "99999999999"}, "Bad thread count '99999999999': -T takes a whole number from 0 to 1024\n"},
        {{"-?"}, ""},
        {{"-n", "o.H", "a.fits", "-v"}, "-n names one output: give one input only\n"},
        {{"-j", "0", "a.fits"}, "Bad value '0' for -j: a whole number from 1 to 1024\n"},
        {{"-j", "x"}, "Bad value 'x' for -j: a whole number from 1 to 1024\n"},
        {{"-O", "no/such", "a.fits"}, "Couldn't use output folder 'no/such': No such file or directory\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {"kovrant-compress"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        // argv points into the strings of words, so words must be complete before this and stay
        // unchanged during the call. The closing null follows the convention of main and is not
        // counted in the argument count.
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        Log log;
        try {
            run_compress_command(static_cast<int>(words.size()), argv.data(), log);
            // Returning normally is the failure here, since an option error has to arrive as an
            // Error.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message + usage);
        }
    }
}

TEST(compress_command, many_files_each_to_its_name_failures_named_and_skipped) {
    test::TempDir dir;
    fs::create_directories(dir / "a/deep");
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "out1");
    fs::create_directories(dir / "out4");
    fs::copy_file(encode_data("hst_stis_raw_62x44.fits"), dir / "a/hst.fits");
    fs::copy_file(encode_data("odd_3x5.fits"), dir / "a/deep/odd.fts");
    fs::copy_file(encode_data("tiny_2x2.fits"), dir / "a/notes.txt");      // not taken by -r
    fs::copy_file(encode_data("tiny_1x1.fits"), dir / "b/hst.fit");        // same output name as a/hst.fits
    // These 12 characters are less than one 80-character card, which gives the "12 of 80" in the
    // expected message.
    test::write_file(dir / "b/cut.fits", std::string("SIMPLE  =  T"));
    // One job and four jobs write to separate folders, so neither round finds the other's files
    // and the results can be compared at the end.
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        const std::string out = std::string("out") + jobs;
        const auto r = test::run_program(compress_exe(), {"kovrant-compress", "-j", jobs, "-s", "8", "-r", "-O", out, "-v",
                                                          "a", "b", "missing.fits"}, dir.path);
        EXPECT_EQ(r.exit_status, 255);
        // The reports must come in the same order for both job counts, whichever file finishes
        // first. The rates follow from the sizes: 50 stream bytes for the 15 pixels of odd.fts are
        // 400 / 15 = 26.667 bits, and 16 / 26.667 gives the factor 0.6.
        EXPECT_EQ(r.err,
                  "a/deep/odd.fts: 26.667 bits/pixel, compression factor   0.6\n"
                  "a/hst.fits:  1.279 bits/pixel, compression factor  12.5\n"
                  "kovrant-compress: b/cut.fits: FITS header ends inside card 0 (12 of 80 characters)\n"
                  "kovrant-compress: b/hst.fit: skipped: its output '" + out + "/hst.H' is that of 'a/hst.fits'\n"
                  "kovrant-compress: missing.fits: Couldn't open input file 'missing.fits': No such file or directory\n");
        // The cut file leaves nothing behind, and the good files are written although others
        // failed and the exit status is 255.
        EXPECT_EQ(listing(dir / out), (std::vector<std::string>{"hst.H", "odd.H"}));
        // b/hst.fit maps to the same name, so this comparison also shows that the first claimant's
        // output was not overwritten.
        EXPECT_TRUE(test::read_file(dir / out / "hst.H") == test::read_file(sample("hst_stis_raw_62x44.s8.plain.H")));
    }
    EXPECT_TRUE(test::read_file(dir / "out1/odd.H") == test::read_file(dir / "out4/odd.H"));
}

TEST(compress_command, named_output_holds_the_plain_header_and_the_sample_stream) {
    test::TempDir dir;
    fs::copy_file(encode_data("hst_stis_raw_62x44.fits"), dir / "in.fits");
    const auto r = test::run_program(compress_exe(), {compress_exe(), "-s", "8", "-n", "out.H", "in.fits"}, dir.path);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(test::read_file(dir / "out.H") == test::read_file(sample("hst_stis_raw_62x44.s8.plain.H")));
    EXPECT_EQ(listing(dir.path), (std::vector<std::string>{"in.fits", "out.H"}));  // no temporary left
}

TEST(compress_command, every_thread_count_writes_the_sample_file) {
    test::TempDir dir;
    fs::copy_file(encode_data("dss_ukst_177x177.fits"), dir / "in.fits");
    const Bytes fits = test::read_file(dir / "in.fits");
    // The thread count may affect speed but not bytes: all four values are held to the same
    // recorded files, both for a named output and for standard output.
    for (const char* threads : {"1", "2", "7", "0"}) {
        SCOPED_TRACE(std::string("-T ") + threads);
        // out.H exists from the second round on, so this also relies on an earlier output being
        // replaced and not refused.
        auto r = test::run_program(compress_exe(), {compress_exe(), "-T", threads, "-n", "out.H", "in.fits"}, dir.path);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(test::read_file(dir / "out.H") == test::read_file(sample("dss_ukst_177x177.s1.plain.H")));
        r = test::run_program(compress_exe(), {compress_exe(), "-s4", "-T", threads}, dir.path, fits);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(r.out == test::read_file(sample("dss_ukst_177x177.s4.plain.H")));
    }
}

TEST(compress_command, standard_input_goes_to_standard_output) {
    test::TempDir dir;
    const auto r = test::run_program(compress_exe(), {compress_exe(), "-s37"}, dir.path,
                                     test::read_file(encode_data("apogee_alta_100x50.fits")));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == test::read_file(sample("apogee_alta_100x50.s37.plain.H")));
    EXPECT_TRUE(listing(dir.path).empty());
}

TEST(compress_command, derived_name_cuts_at_the_first_dot_and_verbose_line_goes_to_stderr_and_log) {
    test::TempDir dir;
    fs::copy_file(encode_data("tiny_1x1.fits"), dir / "img.v2.fits");
    // "-vs1" is two options in one word: -v, then -s with the value 1 attached. The name derived
    // from img.v2.fits is img.H, not img.v2.H.
    const auto r = test::run_program(compress_exe(), {compress_exe(), "-d", "run.log", "-vs1", "img.v2.fits"}, dir.path);
    EXPECT_EQ(r.exit_status, 0);
    // 22 stream bytes for one pixel.
    const std::string line = "176.000 bits/pixel, compression factor   0.1\n";
    // 22 bytes are 176 bits for the single pixel, and 16 / 176 = 0.09 rounds to 0.1. With one
    // input the line has no file name in front, unlike the run over many files.
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(test::read_text(dir / "run.log"), line);
    EXPECT_TRUE(test::read_file(dir / "img.H") == test::read_file(sample("tiny_1x1.s1.plain.H")));
}

TEST(compress_command, compact_header_lines_expand_to_the_input_cards) {
    test::TempDir dir;
    fs::copy_file(encode_data("odd_3x5.fits"), dir / "-odd.fits");
    // "--" ends the options, so the input may begin with '-'.
    const auto r = test::run_program(compress_exe(), {compress_exe(), "-cs", "2", "--", "-odd.fits"}, dir.path);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    const Bytes out = test::read_file(dir / "-odd.H");
    const Bytes fits = test::read_file(encode_data("odd_3x5.fits"));
    // Has to stop the test here, because the next check reads two bytes without looking at the
    // size.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 2), "CP");
    // Scanning starts behind the two-byte "CP" mark; from then on, at is the start of the current
    // header line.
    std::size_t at = 2;
    std::size_t card = 0;
    for (;; ++card) {
        // The search for the newline steps over 0xFF together with the byte behind it, so a
        // newline value in that second place does not end the line. A 0xFF as the last byte can
        // push end past the size, which the assertion catches before anything is read.
        std::size_t end = at;
        while (end < out.size() && out[end] != '\n') end += out[end] == 0xFF ? 2 : 1;
        ASSERT_LT(end, out.size());
        // The range runs to end + 1, so the card is handed over with its newline.
        const std::string expanded = expand_compact_card(
            std::string(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(end + 1)));
        EXPECT_EQ(expanded, std::string(fits.begin() + static_cast<std::ptrdiff_t>(80 * card),
                                        fits.begin() + static_cast<std::ptrdiff_t>(80 * card + 80)));
        // Must come before the break: after the END line, at has to point to the first byte of the
        // compressed stream for the comparison below.
        at = end + 1;
        if (expanded.starts_with("END ")) break;
    }
    // The break skips the increment, so card is the index of END: five cards come before it.
    EXPECT_EQ(card, 5u);
    // Behind the compact header the stream must equal the sample recorded without any header.
    EXPECT_TRUE(Bytes(out.begin() + static_cast<std::ptrdiff_t>(at), out.end()) ==
                test::read_file(sample("odd_3x5.s2.none.H")));
}

// A copy of a fixture FITS file with the bytes at `offset` overwritten by `text`, or cut
// to `size` bytes.
Bytes patched(const std::string& name, std::size_t offset, const std::string& text) {
    Bytes b = test::read_file(encode_data(name));
    // The text replaces bytes in place and never lengthens the file, so offset plus its length
    // must stay within the fixture. A text shorter than a card leaves the card's remaining
    // characters as they were.
    std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
    return b;
}
Bytes cut(const std::string& name, std::size_t size) {
    Bytes b = test::read_file(encode_data(name));
    b.resize(size);
    return b;
}

TEST(compress_command, bad_inputs_exit_255_with_one_message_and_leave_no_output) {
    struct Case {
        const char* name;
        // Offsets follow from 80-byte cards: 80 is card 1 (BITPIX) and 160 is card 2 (NAXIS). A
        // cut at 430 leaves 5 * 80 + 30, so card 5 has 30 characters; a cut at 400 ends exactly
        // before END; 2887 leaves 7 of the 8 data bytes.
        Bytes input;
        std::vector<std::string> options;
        std::string err;
    };
    // tiny_2x2.fits: cards SIMPLE, BITPIX, NAXIS, NAXIS1, NAXIS2, END; 8 data bytes at 2880.
    const Case cases[] = {
        {"a compressed stream", test::read_file(sample("tiny_2x2.s1.none.H")), {},
         "Input is not a FITS file (it does not begin with SIMPLE  =)\n"},
        {"BITPIX 8", patched("tiny_2x2.fits", 80, "BITPIX  =                    8"), {},
         "BITPIX is 8: only 16-bit images can be compressed\n"},
        {"NAXIS 3", patched("tiny_2x2.fits", 160, "NAXIS   =                    3"), {},
         "NAXIS is 3: only two-dimensional images can be compressed\n"},
        {"data cut short", cut("tiny_2x2.fits", 2887), {}, "FITS data part too short: 7 bytes of 8\n"},
        {"header cut inside a card", cut("tiny_2x2.fits", 430), {},
         "FITS header ends inside card 5 (30 of 80 characters)\n"},
        {"header without END", cut("tiny_2x2.fits", 400), {}, "FITS header has no END statement\n"},
        {"unknown option", test::read_file(encode_data("tiny_2x2.fits")), {"-z"},
         compress_exe() + ": unknown option, -z\n" + usage},
        {"bad scale", test::read_file(encode_data("tiny_2x2.fits")), {"-s", "1.5"},
         "Bad scale '1.5': the scale is a whole number from 0 to 2147483647\n" + usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::write_file(dir / "in.fits", c.input);
        // Runs with the derived name in.H and then with a named output, since either could leave a
        // partial file behind.
        for (const bool named_output : {false, true}) {
            std::vector<std::string> args = {compress_exe()};
            // Options have to stand before in.fits, because words after the first input are taken
            // as inputs.
            args.insert(args.end(), c.options.begin(), c.options.end());
            if (named_output) args.insert(args.end(), {"-n", "out.H"});
            args.push_back("in.fits");
            const auto r = test::run_program(compress_exe(), args, dir.path);
            EXPECT_EQ(r.exit_status, 255);
            EXPECT_EQ(r.err, c.err);
            EXPECT_TRUE(r.out.empty());
            // The listing covers the output under both names and also any temporary file.
            EXPECT_EQ(listing(dir.path), std::vector<std::string>{"in.fits"});
        }
    }
}

TEST(compress_command, refuses_to_replace_its_input_by_any_name) {
    test::TempDir dir;
    const Bytes fits = test::read_file(encode_data("tiny_2x2.fits"));
    // A FITS image that already bears the .H ending, so the derived output name is the input's own
    // name.
    test::write_file(dir / "img.H", fits);
    auto r = test::run_program(compress_exe(), {compress_exe(), "img.H"}, dir.path);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, "Output file 'img.H' is the input file; name another output with -n\n");

    // A second name for the same file. The output and input names now differ entirely, and only
    // the identity of the file can reveal the clash.
    fs::create_hard_link(dir / "img.H", dir / "link.fits");
    r = test::run_program(compress_exe(), {compress_exe(), "-n", "./img.H", "link.fits"}, dir.path);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, "Output file './img.H' is the input file; name another output with -n\n");
    EXPECT_TRUE(test::read_file(dir / "img.H") == fits);
    EXPECT_EQ(listing(dir.path), (std::vector<std::string>{"img.H", "link.fits"}));
}

TEST(compress_command, missing_input_and_unwritable_output_are_reported) {
    test::TempDir dir;
    auto r = test::run_program(compress_exe(), {compress_exe(), "nothing.fits"}, dir.path);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, "Couldn't open input file 'nothing.fits': No such file or directory\n");

    fs::copy_file(encode_data("tiny_2x2.fits"), dir / "in.fits");
    // The folder "no" does not exist, so the output can't be created although the input is good.
    r = test::run_program(compress_exe(), {compress_exe(), "-n", "no/out.H", "in.fits"}, dir.path);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, "Couldn't open output file 'no/out.H': No such file or directory\n");
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"in.fits"});
}

TEST(compress_command, failure_report_is_appended_to_the_log_too) {
    test::TempDir dir;
    test::write_file(dir / "log", std::string("earlier\n"));
    // No input is named, so the cut header arrives on standard input; "-dlog" has its value
    // attached. The log's earlier line has to survive, which rules out truncating it on opening.
    const auto r = test::run_program(compress_exe(), {compress_exe(), "-dlog", "-n", "out.H"}, dir.path,
                                     cut("tiny_2x2.fits", 400));
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, "FITS header has no END statement\n");
    EXPECT_EQ(test::read_text(dir / "log"), "earlier\nFITS header has no END statement\n");
}

// Header cards of a FITS file through END, and the offset of its data unit.
std::vector<std::string> cards_of(const Bytes& fits, std::size_t* data_start) {
    std::vector<std::string> cards;
    // The bound keeps a trailing piece shorter than a card from being read.
    for (std::size_t at = 0; at + 80 <= fits.size(); at += 80) {
        cards.emplace_back(fits.begin() + static_cast<long>(at), fits.begin() + static_cast<long>(at + 80));
        // The keyword field is eight characters wide, so the padding blanks keep longer keywords
        // that begin with END from matching. Data starts at the next 2880-byte boundary: END at
        // 400 gives 2880, END at 2880 gives 5760.
        if (cards.back().rfind("END     ", 0) == 0) {
            *data_start = (at / 2880 + 1) * 2880;
            return cards;
        }
    }
    // Without END the result is empty and *data_start is not written, so callers initialize it.
    return {};
}

TEST(compress_command, every_image_round_trips_losslessly_through_both_commands) {
    // The folder is read at run time, so a .fits fixture added there is tested without a change
    // here.
    for (const auto& entry : fs::directory_iterator(test::data_dir() / "encode")) {
        if (entry.path().extension() != ".fits") continue;
        const std::string image = entry.path().filename().string();
        SCOPED_TRACE(image);
        // "-v" stands for the plain header form, as it only adds a report line; "-c" selects the
        // compact one. No -s is given, because the comparison of pixels needs the default scale,
        // which loses nothing.
        for (const char* form : {"-v", "-c"}) {
            test::TempDir dir;
            auto r = test::run_program(compress_exe(), {compress_exe(), form, "-n", "img.H", entry.path().string()}, dir.path);
            ASSERT_EQ(r.exit_status, 0) << r.err;
            r = test::run_program(test::kovrant_exe(), {test::kovrant_exe(), "-n", "back.fits", "img.H"}, dir.path);
            ASSERT_EQ(r.exit_status, 0) << r.err;

            const Bytes original = test::read_file(entry.path());
            const Bytes back = test::read_file(dir / "back.fits");
            std::size_t original_data = 0, back_data = 0;
            const auto original_cards = cards_of(original, &original_data);
            const auto back_cards = cards_of(back, &back_data);
            // The image's own cards come first, in order; the decompressor adds its COMMENT
            // card and the statistics cards in front of END.
            ASSERT_GE(back_cards.size(), original_cards.size() + 13);
            // END is left out of the range because added cards now stand in front of it; it is
            // compared separately as the last card. The size assertion above guarantees enough
            // cards in the second range.
            EXPECT_TRUE(std::equal(original_cards.begin(), original_cards.end() - 1, back_cards.begin()));
            EXPECT_EQ(back_cards.back(), original_cards.back());
            // The data units are the same to the byte, padding included.
            ASSERT_EQ(original.size() - original_data, back.size() - back_data);
            // This form of std::equal gets no end for the second range, so the equal lengths
            // asserted just before are what keep it in bounds.
            EXPECT_TRUE(std::equal(original.begin() + static_cast<long>(original_data), original.end(),
                                   back.begin() + static_cast<long>(back_data)));
        }
    }
}

TEST(compress_command, decompressed_file_compresses_to_the_same_file_again) {
    for (const char* image : {"stars_33x47", "dss_ukst_177x177", "row_1x17"}) {
        SCOPED_TRACE(image);
        test::TempDir dir;
        fs::copy_file(encode_data(std::string(image) + ".fits"), dir / "img.fits");
        auto r = test::run_program(compress_exe(), {compress_exe(), "img.fits"}, dir.path);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        r = test::run_program(test::kovrant_exe(), {test::kovrant_exe(), "-n", "back.fits", "img.H"}, dir.path);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // back.fits carries the cards added by decompression, while img.H was made without them.
        // The files can match only if the compressor leaves those cards out again.
        r = test::run_program(compress_exe(), {compress_exe(), "-n", "again.H", "back.fits"}, dir.path);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_TRUE(test::read_file(dir / "again.H") == test::read_file(dir / "img.H"));
        // And the compact form too.
        r = test::run_program(compress_exe(), {compress_exe(), "-c", "-n", "c.H", "img.fits"}, dir.path);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        r = test::run_program(test::kovrant_exe(), {test::kovrant_exe(), "-n", "c.fits", "c.H"}, dir.path);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // Compressed without -c this time, so the comparison is with the plain img.H. It holds
        // only if the compact header brought back the original cards in full.
        r = test::run_program(compress_exe(), {compress_exe(), "-n", "c-again.H", "c.fits"}, dir.path);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_TRUE(test::read_file(dir / "c-again.H") == test::read_file(dir / "img.H"));
    }
}

}  // namespace
}  // namespace kovrant
