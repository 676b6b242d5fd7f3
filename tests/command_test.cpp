// The kovrant executable end to end: exit status, the exact log, standard error, the files
// it creates and deletes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kovrant/version.h"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::RunResult;
using test::TempDir;

// Starts the real executable in a scratch directory and compares exit status, output streams, log
// text and leftover files with fixed expectations. The fixture places img.H before a test body
// begins, run() starts the program with relative names resolved in that directory, and log() reads
// back what -d log has collected. Runs inside one test share the directory, so a later run sees an
// appended log and files made or removed earlier. Failures appear as 255, the low byte of the -1
// that the log shows as rval.
const std::string usage = "Usage: kovrant [-v] [-s] [-o raw|net|fits|hhh]\n";

// A scratch directory holding img.H, a copy of a sample stream.
struct CommandTest : ::testing::Test {
    // GoogleTest builds a new fixture object for each test, so a deleted or damaged img.H never
    // reaches another test. This 2x2 sample yields four 2-byte pixels, hence the 8-byte raw
    // outputs expected below.
    void SetUp() override { use_sample("tiny_2x2.s1.none.H"); }
    void use_sample(const std::string& name) {
        test::write_file(dir / "img.H", test::read_file(test::data_dir() / "samples" / name));
    }
    // The vector is the program's whole argv, so the short name goes in front; that name then
    // turns up in messages and in the log's start line. Taking args by value keeps the insertion
    // away from the caller's copy.
    RunResult run(std::vector<std::string> args, const Bytes& input = {}) {
        args.insert(args.begin(), "kovrant");
        return test::run_program(test::kovrant_exe(), args, dir.path, input);
    }
    // A log that was not created and an empty one both read as "". The text covers the runs since
    // the test began, not just the last one.
    std::string log() const { return fs::exists(dir / "log") ? test::read_text(dir / "log") : ""; }
    TempDir dir;
};

TEST_F(CommandTest, successful_run_logs_its_lines_and_deletes_the_input) {
    RunResult r = run({"-d", "log", "-v", "-u", "img.H"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The order matters: the -u notice is logged during option parsing, before the start line,
    // while "Unlinking" comes last because the input may go only after the output has succeeded.
    EXPECT_EQ(log(),
              "Set to unlink file\n"
              "KOVRANT started:  'kovrant' '-d' 'log' '-v' '-u' 'img.H' rval 0\n"
              "Image size (2,2)  Scale factor 1  Output in raw format\n"
              "Unlinking 'img.H'\n");
    EXPECT_FALSE(fs::exists(dir / "img.H"));
    EXPECT_EQ(test::read_file(dir / "img.fit").size(), 8u);
}

TEST_F(CommandTest, smoothing_shows_in_the_summary_and_logs_append) {
    ASSERT_EQ(run({"-d", "log", "-vs", "-o", "fits", "img.H"}).exit_status, 0);
    ASSERT_EQ(run({"-d", "log", "-n", "x.raw", "img.H"}).exit_status, 0);
    // The second run adds a start line but no summary, since it was given no -v.
    EXPECT_EQ(log(),
              "KOVRANT started:  'kovrant' '-d' 'log' '-vs' '-o' 'fits' 'img.H' rval 0\n"
              "Image size (2,2)  Scale factor 1  Smoothed  Output in fits format\n"
              "KOVRANT started:  'kovrant' '-d' 'log' '-n' 'x.raw' 'img.H' rval 0\n");
    // Two FITS blocks of 2880 bytes: one for the header and one for the 8 data bytes with their
    // padding.
    EXPECT_EQ(test::read_file(dir / "img.fit").size(), 5760u);
    EXPECT_FALSE(fs::exists(dir / "img.fit.raw"));
    EXPECT_EQ(test::read_file(dir / "x.raw").size(), 8u);
}

TEST_F(CommandTest, without_a_log_nothing_is_reported_and_output_goes_to_stdout) {
    RunResult r = run({}, test::read_file(dir / "img.H"));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.size(), 8u);
    EXPECT_EQ(fs::directory_iterator(dir.path)->path().filename(), "img.H");
}

TEST_F(CommandTest, help_and_version_go_to_standard_output_for_both_commands) {
    // Both executables are expected to print this same text, with "kovrant" even for
    // kovrant-compress.
    const std::string version = std::string("kovrant ") + KOVRANT_VERSION_STRING + "\n";
    struct Case {
        std::string exe;
        std::vector<std::string> args;
        std::string starts;
    } cases[] = {
        {test::kovrant_exe(), {"--help"}, "Usage: kovrant [OPTION]..."},
        {test::kovrant_exe(), {"-v", "-h", "-x"}, "Usage: kovrant [OPTION]..."},  // shown at once
        {test::kovrant_exe(), {"--version"}, version},
        {KOVRANT_COMPRESS_EXE, {"-h"}, "Usage: kovrant-compress [OPTION]..."},
        {KOVRANT_COMPRESS_EXE, {"--version"}, version},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), c.exe);
        RunResult r = test::run_program(c.exe, args, dir.path);
        const std::string out(r.out.begin(), r.out.end());
        EXPECT_EQ(r.exit_status, 0) << c.args[0];
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can match only at the very start, so this is a prefix test that
        // does not scan the rest of the help.
        EXPECT_EQ(out.rfind(c.starts, 0), 0u) << out;
        // A prefix would let extra text through after the version, so those rows compare the whole
        // output.
        if (c.starts == version) {
            EXPECT_EQ(out, version);
        }
    }
    // One line for each option.
    RunResult r = run({"--help"});
    const std::string help(r.out.begin(), r.out.end());
    // The leading newline and two spaces tie an option to the start of its own help line; a
    // mention inside another option's description does not count.
    for (const char* option : {"\n  -o FORMAT", "\n  -n OUTPUT", "\n  -i INPUT", "\n  -s ", "\n  -u ", "\n  -v ",
                               "\n  -d LOG", "\n  -? ", "\n  -h, --help", "\n  --version"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    EXPECT_EQ(r.err, "");
}

// Two shapes of report are fixed here: command line errors end with the pointer to --help, while a
// file that can't be opened is reported with its input name and the system's reason, without the
// pointer.
TEST_F(CommandTest, refused_command_lines_are_reported_on_standard_error) {
    const std::string try_help = "Try 'kovrant --help'.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-x"}, "kovrant: unknown option, -x\n" + try_help},
        {{"--verbose"}, "kovrant: unknown option, --verbose\n" + try_help},
        {{"-o"}, "kovrant: argument missing for -o\n" + try_help},
        {{"-o", "FITS"}, "kovrant: Illegal input format FITS\n" + try_help},
        {{"-?"}, usage + try_help},
        {{"missing.H"}, "kovrant: missing.H: Couldn't open input file 'missing.H': No such file or directory\n"},
        {{"-n", "no/out", "img.H"}, "kovrant: img.H: Couldn't open output file 'no/out': No such file or directory\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(r.out.empty());
    }
    // A program run by another name reports under its base name.
    RunResult r = test::run_program(test::kovrant_exe(), {"/opt/bin/kvr", "-x"}, dir.path);
    // Only argv[0] differs here; the executable started is still kovrant_exe(). The directory part
    // is dropped both in the prefix and in the --help pointer.
    EXPECT_EQ(r.err, "kvr: unknown option, -x\nTry 'kvr --help'.\n");
    // The log's usage line keeps the name as run.
    r = test::run_program(test::kovrant_exe(), {"/opt/bin/kvr", "-d", "log", "missing.H"}, dir.path);
    EXPECT_EQ(r.err, "kvr: missing.H: Couldn't open input file 'missing.H': No such file or directory\n");
    // The log leaves out the system's reason that standard error gives, and has the usage line
    // instead.
    EXPECT_EQ(log(), "Couldn't open input file 'missing.H'\nUsage: /opt/bin/kvr [-v] [-s] [-o raw|net|fits|hhh]\n"
                     "KOVRANT started:  '/opt/bin/kvr' '-d' 'log' 'missing.H' rval -1\n");
}

TEST_F(CommandTest, option_errors_end_with_rval_minus_one_and_keep_the_input) {
    RunResult r = run({"-d", "log", "-u", "-j", "0", "img.H"});
    EXPECT_EQ(r.exit_status, 255);
    // -u was parsed before the bad -j, so its notice is logged although nothing gets deleted. The
    // value 0 lies just below the accepted range.
    EXPECT_EQ(log(),
              "Set to unlink file\n"
              "Bad value '0' for -j: a whole number from 1 to 1024\n" + usage +
              "KOVRANT started:  'kovrant' '-d' 'log' '-u' '-j' '0' 'img.H' rval -1\n");
    EXPECT_EQ(r.err, "kovrant: Bad value '0' for -j: a whole number from 1 to 1024\nTry 'kovrant --help'.\n");
    EXPECT_TRUE(fs::exists(dir / "img.H"));
    EXPECT_FALSE(fs::exists(dir / "img.fit"));  // nothing is opened before the command line is accepted
}

TEST_F(CommandTest, every_word_behind_the_first_file_is_a_file) {
    RunResult r = run({"-d", "log", "-u", "img.H", "-v"});
    EXPECT_EQ(r.exit_status, 255);
    // A start line repeats the options and the one file being handled, so the second shows '-v'
    // where the first had 'img.H'. The first file is finished, deletion included, before the
    // second is tried, and its success does not rescue the exit status.
    EXPECT_EQ(log(),
              "Set to unlink file\n"
              "KOVRANT started:  'kovrant' '-d' 'log' '-u' 'img.H' rval 0\n"
              "Unlinking 'img.H'\n"
              "Couldn't open input file '-v'\n" + usage +
              "KOVRANT started:  'kovrant' '-d' 'log' '-u' '-v' rval -1\n");
    EXPECT_EQ(r.err, "kovrant: -v: Couldn't open input file '-v': No such file or directory\n");
    EXPECT_FALSE(fs::exists(dir / "img.H"));
    EXPECT_EQ(fs::file_size(dir / "img.fit"), 8u);
}

TEST_F(CommandTest, refuses_to_overwrite_its_input) {
    const Bytes original = test::read_file(dir / "img.H");
    fs::create_hard_link(dir / "img.H", dir / "img.fit");  // the derived name is the input
    RunResult r = run({"-d", "log", "-u", "img.fit"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(log(),
              "Set to unlink file\n"
              "Output file 'img.fit' is the input file; it is left unchanged\n" + usage +
              "KOVRANT started:  'kovrant' '-d' 'log' '-u' 'img.fit' rval -1\n");
    // Both names share one file, so opening either for writing with truncation would have emptied
    // img.H. Equal bytes show that the refusal came first.
    EXPECT_EQ(test::read_file(dir / "img.H"), original);

    // The two spellings differ as text but lead to the same file, so comparing the names alone
    // would not catch this.
    r = run({"-n", "./img.H", "img.H"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(test::read_file(dir / "img.H"), original);

    // -n naming another hard link of the -i input.
    r = run({"-n", "img.fit", "-i", "img.H"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, "kovrant: img.H: Output file 'img.fit' is the input file; it is left unchanged\n");
    EXPECT_EQ(test::read_file(dir / "img.H"), original);
}

TEST_F(CommandTest, fatal_decoding_error_follows_the_start_line_and_keeps_the_input) {
    Bytes stream = test::read_file(dir / "img.H");
    stream.pop_back();  // cut the sign byte
    test::write_file(dir / "img.H", stream);
    RunResult r = run({"-d", "log", "-u", "img.H"});
    EXPECT_EQ(r.exit_status, 255);
    // The start line is written before decoding and its rval would follow afterwards. A fatal
    // error comes in between, so its text continues the unfinished line.
    EXPECT_EQ(log(),
              "Set to unlink file\n"
              "KOVRANT started:  'kovrant' '-d' 'log' '-u' 'img.H'input_bit: unexpected end-of-file\n");
    EXPECT_TRUE(fs::exists(dir / "img.H"));
}

TEST_F(CommandTest, short_read_is_reported_on_standard_error) {
    RunResult r = run({"-d", "log"}, test::hex("DD99 0000"));
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, "kovrant: (stdin): qread: unexpected end of file\n");
    // The line stays open here too, without rval or newline, but this error's text goes to
    // standard error and not into the log.
    EXPECT_EQ(log(), "KOVRANT started:  'kovrant' '-d' 'log'");
}

TEST_F(CommandTest, header_read_before_a_fatal_error_stays_in_the_output) {
    use_sample("tiny_1x1.s1.plain.H");
    Bytes stream = test::read_file(dir / "img.H");
    // The missing byte is at the very end of the stream, so the header has been read by the time
    // decoding fails.
    stream.pop_back();
    RunResult r = run({}, stream);
    EXPECT_EQ(r.exit_status, 255);
    // FITS headers are padded to 2880-byte blocks, so a remainder would mean a torn header. With
    // the size check below, this must stop the test before nine bytes are read from the output.
    ASSERT_EQ(r.out.size() % 2880, 0u);
    ASSERT_GT(r.out.size(), 0u);
    EXPECT_EQ(std::string(r.out.begin(), r.out.begin() + 9), "SIMPLE  =");
}

TEST_F(CommandTest, failed_output_is_reported_and_the_input_is_not_deleted) {
    // On Linux, /dev/full opens normally and fails writes with "No space left on device", so the
    // error arises after the output was opened. Deleting the input has to wait until writing is
    // known to have worked.
    RunResult r = run({"-u", "-n", "/dev/full", "img.H"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "img.H"));
}

TEST_F(CommandTest, option_behind_the_input_name_is_no_option) {
    // Without "--" this word would be refused as unknown option -x. The file does not exist yet,
    // so the failure to open it proves that it was taken as a name.
    RunResult r = run({"-d", "log", "--", "-x.H"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(log(), "Couldn't open input file '-x.H'\n" + usage +
                         "KOVRANT started:  'kovrant' '-d' 'log' '--' '-x.H' rval -1\n");
    fs::copy_file(dir / "img.H", dir / "-x.H");
    r = run({"--", "-x.H"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(fs::exists(dir / "-x.fit"));
}

}  // namespace
}  // namespace kovrant
