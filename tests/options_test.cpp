// The option scanner and the command-line handling of the decompressor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/common/options.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

using test::TempDir;

// An argument vector that owns its strings.
struct Args {
    explicit Args(std::vector<std::string> a) : strings(std::move(a)) {
        for (auto& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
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
    for (int c; (c = next_option(scan, log, args.argc(), args.argv(), "?uvso:d:i:n:")) != end_of_options;) {
        seen += static_cast<char>(c);
        if (scan.option_argument != nullptr) seen += std::string("(") + scan.option_argument + ")";
    }
    *final_index = scan.option_index;
    return seen;
}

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
    EXPECT_EQ(test::read_text(dir / "log"),
              "prog: unknown option, -x\n"
              "prog: argument missing for -o\n");
}

// parse_arguments run in a scratch directory with a log, returning the error flag.
struct Parsed {
    int error;
    RunSettings settings;
    std::string log;
};

Parsed parse_in(const TempDir& dir, std::vector<std::string> words) {
    std::vector<std::string> full = {"kovrant", "-d", (dir / "log").string()};
    full.insert(full.end(), words.begin(), words.end());
    Args args(full);
    Parsed p{};
    p.error = parse_arguments(p.settings, args.argc(), args.argv());
    close_named_streams(p.settings);
    std::error_code ec;
    p.log = std::filesystem::exists(dir / "log") ? test::read_text(dir / "log") : "";
    std::filesystem::remove(dir / "log", ec);
    return p;
}

TEST(parse_arguments, derives_the_output_name_at_the_first_dot_of_the_file_name) {
    TempDir dir;
    std::filesystem::create_directory(dir / "run.2024");
    struct Case {
        std::string input, output;
    } cases[] = {
        {"img.H", "img.fit"},
        {"img", "img.fit"},
        {"a.b.c", "a.fit"},
        {"run.2024/m51.H", "run.2024/m51.fit"},  // a dot in a folder name is kept
        {"run.2024/m51", "run.2024/m51.fit"},
    };
    for (const auto& c : cases) {
        test::write_file(dir / c.input, std::string("x"));
        Parsed p = parse_in(dir, {(dir / c.input).string()});
        EXPECT_EQ(p.error, 0) << p.log;
        EXPECT_EQ(p.settings.output_name, (dir / c.output).string()) << c.input;
        // Opened as a temporary file in the output's folder, given up with the streams:
        // nothing of it stays, and no file of the final name was made.
        EXPECT_FALSE(std::filesystem::exists(dir / c.output)) << c.output;
    }
    for (const auto& folder : {dir.path, dir / "run.2024"})
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_NE(entry.path().filename().string().rfind(".kovrant-", 0), 0u) << entry.path();
    // Relative names keep their folder too: ./img.H gives ./img.fit.
    test::write_file(dir / "img.H", std::string("x"));
    Args args({"kovrant", "./img.H"});
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    RunSettings s;
    EXPECT_EQ(parse_arguments(s, args.argc(), args.argv()), 0);
    close_named_streams(s);
    std::filesystem::current_path(old);
    EXPECT_EQ(s.output_name, "./img.fit");
    EXPECT_EQ(derived_output_name("../a.b/.c.d", ".H"), "../a.b/.H");
}

TEST(parse_arguments, reports_option_errors_with_the_usage_line) {
    TempDir dir;
    test::write_file(dir / "img.H", std::string("x"));
    const std::string img = (dir / "img.H").string();
    const std::string usage = "Usage: kovrant [-v] [-s] [-o raw|net|fits|hhh]\n";
    struct Case {
        std::vector<std::string> args;
        std::string log;
    } cases[] = {
        {{"-o", "FITS"}, "Illegal input format FITS\n" + usage},
        {{"-x"}, "kovrant: unknown option, -x\n" + usage},
        {{"-o"}, "kovrant: argument missing for -o\n" + usage},
        {{"-?"}, usage},
        {{"-i", (dir / "missing.H").string()}, "Couldn't open input file '" + (dir / "missing.H").string() + "'\n" + usage},
        {{(dir / "missing.H").string()}, "Couldn't open input file '" + (dir / "missing.H").string() + "'\n" + usage},
        {{"-n", (dir / "no/such/out").string()}, "Couldn't open output file '" + (dir / "no/such/out").string() + "'\n" + usage},
        {{img, "-v"}, "Too many parameters: -v ...\n" + usage},
        {{"-u", img, "extra"}, "Set to unlink file\nToo many parameters: extra ...\n" + usage},
    };
    for (const auto& c : cases) {
        Parsed p = parse_in(dir, c.args);
        EXPECT_EQ(p.error, 1) << c.args[0];
        EXPECT_EQ(p.log, c.log) << c.args[0];
    }
}

TEST(parse_arguments, sets_flags_and_later_options_replace_earlier_ones) {
    TempDir dir;
    test::write_file(dir / "a.H", std::string("a"));
    test::write_file(dir / "b.H", std::string("b"));
    Parsed p = parse_in(dir, {"-vsu", "-o", "net", "-o", "raw", "-i", (dir / "a.H").string(), (dir / "b.H").string()});
    EXPECT_EQ(p.error, 0) << p.log;
    EXPECT_TRUE(p.settings.verbose_flag && p.settings.smooth_flag && p.settings.unlink_input);
    EXPECT_EQ(p.settings.output_format, "raw");
    // The positional name wins over -i, and derives the output name.
    EXPECT_EQ(p.settings.input_name, (dir / "b.H").string());
    EXPECT_EQ(p.settings.output_name, (dir / "b.fit").string());
    EXPECT_EQ(p.log, "Set to unlink file\n");

    // -i alone derives nothing: the output stays standard output.
    p = parse_in(dir, {"-i", (dir / "a.H").string()});
    EXPECT_EQ(p.error, 0);
    EXPECT_EQ(p.settings.output_name, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.fit"));
}

TEST(parse_arguments, refuses_an_output_that_is_the_input_by_any_path) {
    TempDir dir;
    const std::string content = "compressed bytes";
    test::write_file(dir / "img.fit", content);
    std::filesystem::create_hard_link(dir / "img.fit", dir / "link.H");
    const std::string usage = "Usage: kovrant [-v] [-s] [-o raw|net|fits|hhh]\n";
    struct Case {
        std::vector<std::string> args;
        std::string named;
    } cases[] = {
        {{(dir / "img.fit").string()}, (dir / "img.fit").string()},  // derived name is the input
        {{"-n", (dir / "img.fit").string(), (dir / "img.fit").string()}, (dir / "img.fit").string()},
        {{"-n", (dir / "link.H").string(), "-i", (dir / "img.fit").string()}, (dir / "link.H").string()},
    };
    for (const auto& c : cases) {
        Parsed p = parse_in(dir, c.args);
        EXPECT_EQ(p.error, 1);
        EXPECT_EQ(p.log, "Output file '" + c.named + "' is the input file; it is left unchanged\n" + usage);
        EXPECT_EQ(test::read_text(dir / "img.fit"), content);
    }
}

}  // namespace
}  // namespace kovrant
