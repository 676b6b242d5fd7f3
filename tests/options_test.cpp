// The option scanner and the command-line handling of the decompressor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/common/options.hpp"
#include "apps/kovrant/command.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

using test::TempDir;

// An argument vector that owns its strings.
struct Args {
    // The pointers lead into the member strings, so they are taken only after the argument has
    // been moved in, and neither vector may grow afterwards. The closing null mirrors the argv of
    // main. Use the object in place: a copy's pointers would still lead into the original's
    // strings.
    explicit Args(std::vector<std::string> a) : strings(std::move(a)) {
        for (auto& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    // Counts the words without the closing null pointer.
    int argc() const { return static_cast<int>(strings.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

// Scans the whole vector; returns the letters (with their arguments) and the final index.
std::string scan_all(std::vector<std::string> words, int* final_index, const Log& log = {}) {
    Args args(std::move(words));
    OptionScanner scan;
    std::string seen;
    // In the option string a colon marks a letter that takes an argument, so o, d, i and n do and
    // u, v and s don't. '?' is listed as a letter of its own and is also what the scanner returns
    // for an error.
    for (int c; (c = next_option(scan, log, args.argc(), args.argv(), "?uvso:d:i:n:")) != end_of_options;) {
        seen += static_cast<char>(c);
        // The argument has to be null again for a letter without one: "-d log -u" must give
        // "d(log)u", with nothing carried over from d.
        if (scan.option_argument != nullptr) seen += std::string("(") + scan.option_argument + ")";
    }
    *final_index = scan.option_index;
    return seen;
}

// The index is that of the first word the scanner left alone. "--" is consumed (index 2), while a
// lone "-" and a plain word stop the scan where they stand (index 1). A bad letter inside a
// cluster doesn't end it: "-vxs" gives "v?s".
TEST(next_option, scans_the_documented_forms) {
    struct Case {
        std::vector<std::string> args;
        std::string letters;
        int index;
    } cases[] = {
        {{"kovrant"}, "", 1},
        {{"kovrant", "-vs"}, "vs", 2},
        {{"kovrant", "-vsofits", "img.H"}, "vso(fits)", 2},
        {{"kovrant", "-o", "fits", "img.H"}, "o(fits)", 3},
        {{"kovrant", "-ofits"}, "o(fits)", 2},
        {{"kovrant", "--", "-x.H"}, "", 2},
        {{"kovrant", "-", "-v"}, "", 1},
        {{"kovrant", "img.H", "-v"}, "", 1},
        {{"kovrant", "-?"}, "?", 2},
        {{"kovrant", "-x"}, "?", 2},
        {{"kovrant", "-vxs"}, "v?s", 2},
        {{"kovrant", "-:"}, "?", 2},
        {{"kovrant", "-o"}, "?", 2},
        {{"kovrant", "-d", "log", "-u"}, "d(log)u", 4},
    };
    for (const auto& c : cases) {
        int index = 0;
        EXPECT_EQ(scan_all(c.args, &index), c.letters) << c.args.back();
        EXPECT_EQ(index, c.index) << c.args.back();
    }
}

TEST(next_option, logs_unknown_letter_and_missing_argument) {
    TempDir dir;
    Log log{(dir / "log").string()};
    int index = 0;
    (void)scan_all({"prog", "-x"}, &index, log);
    (void)scan_all({"prog", "-o"}, &index, log);
    (void)scan_all({"prog", "-?"}, &index, log);  // '?' is an option letter: no message
    // The three scans share one log file. Comparing its whole text shows that messages are
    // appended and that "-?" added none.
    EXPECT_EQ(test::read_text(dir / "log"),
              "prog: unknown option, -x\n"
              "prog: argument missing for -o\n");
}

// parse_arguments with a log in a scratch directory, returning the error flag.
struct Parsed {
    int error;
    RunSettings settings;
    std::string log;
};

// Puts "-d <folder>/log" in front of the words so that messages land in a file that can be read
// back. These three leading words shift each index in the settings: the first word of the caller
// is argument 3.
Parsed parse_in(const TempDir& dir, std::vector<std::string> words) {
    std::vector<std::string> full = {"kovrant", "-d", (dir / "log").string()};
    full.insert(full.end(), words.begin(), words.end());
    Args args(full);
    // Value-initialised, so the error flag starts at 0 before the parser's result replaces it.
    Parsed p{};
    p.error = parse_arguments(p.settings, args.argc(), args.argv());
    std::error_code ec;
    // A missing log counts as an empty one.
    p.log = std::filesystem::exists(dir / "log") ? test::read_text(dir / "log") : "";
    // The log is deleted so that a later call with the same folder doesn't see these messages. The
    // error code overload keeps a failed removal from throwing.
    std::filesystem::remove(dir / "log", ec);
    return p;
}

// Dots in folder names must not be taken for the start of a suffix. A name that itself begins with
// a dot loses all its text: "../a.b/.c.d" becomes "../a.b/.H".
TEST(derived_output_name, cuts_at_the_first_dot_of_the_file_name_and_keeps_the_folder) {
    struct Case {
        std::string input, suffix, output;
    } cases[] = {
        {"img.H", ".fit", "img.fit"},
        {"img", ".fit", "img.fit"},
        {"a.b.c", ".fit", "a.fit"},
        {"./img.H", ".fit", "./img.fit"},
        {"run.2024/m51.H", ".fit", "run.2024/m51.fit"},
        {"run.2024/m51", ".fit", "run.2024/m51.fit"},
        {"/data/run.2024/m51.fits", ".H", "/data/run.2024/m51.H"},
        {"../a.b/.c.d", ".H", "../a.b/.H"},
    };
    for (const auto& c : cases) EXPECT_EQ(derived_output_name(c.input, c.suffix.c_str()), c.output) << c.input;
    // Only the file name moves to the new folder; "run.2024" is dropped. The next two checks show
    // that a closing slash isn't doubled and that an empty folder leaves the path as it was.
    EXPECT_EQ(output_in_folder("out", "run.2024/m51.fit"), "out/m51.fit");
    EXPECT_EQ(output_in_folder("out/", "m51.fit"), "out/m51.fit");
    EXPECT_EQ(output_in_folder("", "run.2024/m51.fit"), "run.2024/m51.fit");
}

TEST(parse_arguments, reports_option_errors_with_the_usage_line) {
    TempDir dir;
    // The input has to exist for the cases that name it, and as a regular file it also serves as
    // the output folder that -O must refuse.
    test::write_file(dir / "img.H", std::string("x"));
    const std::string img = (dir / "img.H").string();
    const std::string usage = "Usage: kovrant [-v] [-s] [-o raw|net|fits|hhh]\n";
    struct Case {
        std::vector<std::string> args;
        std::string log;
    } cases[] = {
        {{"-o", "FITS"}, "Illegal input format FITS\n" + usage},
        {{"-x"}, "kovrant: unknown option, -x\n" + usage},
        {{"--x"}, "kovrant: unknown option, --x\n" + usage},
        {{"-o"}, "kovrant: argument missing for -o\n" + usage},
        {{"-?"}, usage},
        {{"-u", "-j", "0"}, "Set to unlink file\nBad value '0' for -j: a whole number from 1 to 1024\n" + usage},
        {{"-j", "two"}, "Bad value 'two' for -j: a whole number from 1 to 1024\n" + usage},
        {{"-j", "-1"}, "Bad value '-1' for -j: a whole number from 1 to 1024\n" + usage},
        {{"-j", ""}, "Bad value '' for -j: a whole number from 1 to 1024\n" + usage},
        {{"-T", "+2"}, "Bad thread count '+2': -T takes a whole number from 0 to 1024\n" + usage},
        {{"-j"}, "kovrant: argument missing for -j\n" + usage},
        {{"-n", "out", img, img}, "-n names one output: give one input only\n" + usage},
        {{"-O", (dir / "img.H").string(), img}, "Couldn't use output folder '" + img + "'\n" + usage},
        {{"-t", "-l", img}, "-t and -l exclude each other\n" + usage},
    };
    for (const auto& c : cases) {
        Parsed p = parse_in(dir, c.args);
        EXPECT_EQ(p.error, 1) << c.args[0];
        // The exact text also fixes the order: with "-u -j 0" the notice of -u comes before the
        // complaint about -j, and the usage line is last. "-?" sets the error flag too, but logs
        // the usage line alone.
        EXPECT_EQ(p.log, c.log) << c.args[0];
    }
}

TEST(parse_arguments, sets_flags_and_every_word_behind_the_options_is_a_file) {
    TempDir dir;
    Parsed p = parse_in(dir, {"-vsuqrt", "-o", "net", "-o", "raw", "-j4", "-T", "2", "-i", "a.H", "b.H", "-v", "--", "-"});
    EXPECT_EQ(p.error, 0) << p.log;
    const RunSettings& s = p.settings;
    EXPECT_TRUE(s.verbose_flag && s.smooth_flag && s.unlink_input && s.quiet && s.recursive && s.test);
    // The last -o wins over the earlier "net".
    EXPECT_EQ(s.output_format, "raw");
    EXPECT_EQ(s.jobs, 4);
    EXPECT_EQ(s.threads, 2);
    EXPECT_EQ(s.input_name, "a.H");
    // The first plain word, b.H, ends option scanning, so "-v", "--" and "-" behind it are kept as
    // file names.
    EXPECT_EQ(s.files, (std::vector<std::string>{"b.H", "-v", "--", "-"}));
    // Counted in the full vector: the program name and "-d log" fill 0 to 2, the options and their
    // arguments fill 3 to 12, and b.H is 13.
    EXPECT_EQ(s.first_file, 13);
    EXPECT_EQ(p.log, "Set to unlink file\n");

    p = parse_in(dir, {"--help", "-x"});
    // The unknown -x behind --help doesn't turn the request into an error.
    EXPECT_EQ(p.error, 0);
    EXPECT_EQ(p.settings.show, Show::help);
    p = parse_in(dir, {"--version"});
    EXPECT_EQ(p.settings.show, Show::version);
}

}  // namespace
}  // namespace kovrant
