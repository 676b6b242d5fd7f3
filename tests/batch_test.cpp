// Many files in one kovrant command, through the real executable: each file to its derived
// name (-O, -r), failures reported once with their names while the rest are converted,
// -j giving the same files and log as one at a time, -u, -t and -l.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace kovrant {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::RunResult;

const std::string usage = "Usage: kovrant [-v] [-s] [-o raw|net|fits|hhh]\n";

Bytes sample(const std::string& name) { return test::read_file(test::data_dir() / "samples" / name); }

// The names of the regular files under dir, relative to it, sorted.
std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

struct BatchTest : ::testing::Test {
    RunResult run(std::vector<std::string> args, const Bytes& input = {}) {
        args.insert(args.begin(), "kovrant");
        return test::run_program(test::kovrant_exe(), args, dir.path, input);
    }
    void put(const std::string& name, const Bytes& bytes) {
        fs::create_directories((dir / name).parent_path());
        test::write_file(dir / name, bytes);
    }
    // What a run of kovrant on that one file writes to standard output, its COMMENT card's
    // time made the recorded one.
    Bytes single(const std::string& sample_name, std::vector<std::string> options = {}) {
        test::TempDir other;
        options.insert(options.begin(), "kovrant");
        RunResult r = test::run_program(test::kovrant_exe(), options, other.path, sample(sample_name));
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(test::normalize_comment_time(r.out));
        return r.out;
    }
    // A FITS output written by a run, its COMMENT card's time made the recorded one.
    Bytes written(const std::string& name) {
        Bytes b = test::read_file(dir / name);
        EXPECT_TRUE(test::normalize_comment_time(b)) << name;
        return b;
    }
    std::string log() const { return fs::exists(dir / "log") ? test::read_text(dir / "log") : ""; }
    test::TempDir dir;
};

TEST_F(BatchTest, good_files_are_converted_and_each_bad_one_reported_once_with_its_name) {
    put("run.2024/a.H", sample("kpno_m51_256x256.s25.plain.H"));
    Bytes cut = sample("hst_stis_128x128.s1.none.H");
    cut.resize(cut.size() / 2);
    put("run.2024/cut.H", cut);
    Bytes corrupt = sample("tiny_2x2.s1.none.H");
    corrupt[1] = 0x98;
    put("run.2024/corrupt.H", corrupt);
    fs::create_directory(dir / "run.2024/folder.H");
    put("run.2024/b.H", sample("odd_3x5.s2.compact.H"));
    put("run.2024/cut.fit", Bytes{'o', 'l', 'd'});  // an existing output a failure must keep

    // A file without read permission stops only a process that permissions bind.
    const bool permissions_bind = ::geteuid() != 0;
    put("locked.H", sample("tiny_2x2.s1.none.H"));
    fs::permissions(dir / "locked.H", fs::perms::none);
    std::vector<std::string> args = {"-d", "log", "-u", "run.2024/a.H", "run.2024/missing.H", "run.2024/folder.H",
                                     "run.2024/cut.H", "run.2024/corrupt.H", "run.2024/b.H"};
    if (permissions_bind) args.push_back("locked.H");
    RunResult r = run(args);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err,
              "kovrant: run.2024/missing.H: Couldn't open input file 'run.2024/missing.H': No such file or directory\n"
              "kovrant: run.2024/folder.H: Couldn't open input file 'run.2024/folder.H': Is a directory\n"
              "kovrant: run.2024/cut.H: input_nbits: unexpected end-of-file\n"
              "kovrant: run.2024/corrupt.H: bad file format\n" +
                  std::string(permissions_bind ? "kovrant: locked.H: Couldn't open input file 'locked.H': Permission denied\n" : ""));
    fs::permissions(dir / "locked.H", fs::perms::owner_all);
    fs::remove(dir / "locked.H");
    EXPECT_TRUE(r.out.empty());
    // The good ones byte for byte as single runs write them, inputs deleted; the bad ones kept,
    // with no partial output and the old file under the failing name left as it was.
    EXPECT_EQ(written("run.2024/a.fit"), single("kpno_m51_256x256.s25.plain.H"));
    EXPECT_EQ(written("run.2024/b.fit"), single("odd_3x5.s2.compact.H"));
    EXPECT_EQ(test::read_text(dir / "run.2024/cut.fit"), "old");
    EXPECT_EQ(files_under(dir.path), (std::vector<std::string>{"log", "run.2024/a.fit", "run.2024/b.fit",
                                                               "run.2024/corrupt.H", "run.2024/cut.H", "run.2024/cut.fit"}));
    // The log: each file's start line and result, in input order.
    const std::string start = "KOVRANT started:  'kovrant' '-d' 'log' '-u' ";
    EXPECT_EQ(log(), "Set to unlink file\n" +
                         start + "'run.2024/a.H' rval 0\nUnlinking 'run.2024/a.H'\n" +
                         "Couldn't open input file 'run.2024/missing.H'\n" + usage + start + "'run.2024/missing.H' rval -1\n" +
                         "Couldn't open input file 'run.2024/folder.H'\n" + usage + start + "'run.2024/folder.H' rval -1\n" +
                         start + "'run.2024/cut.H'input_nbits: unexpected end-of-file\n" +
                         start + "'run.2024/corrupt.H'bad file format\n" +
                         start + "'run.2024/b.H' rval 0\nUnlinking 'run.2024/b.H'\n" +
                         (permissions_bind ? "Couldn't open input file 'locked.H'\n" + usage + start + "'locked.H' rval -1\n" : ""));
}

TEST_F(BatchTest, several_jobs_write_the_same_files_and_the_same_log_as_one) {
    const std::vector<std::string> names = {"kpno_m51_256x256.s1.compact.H", "hst_stis_128x128.s16.none.H",
                                            "dss_ukst_177x177.s4.plain.H",   "column_17x1.s5.none.H",
                                            "odd_3x5.s1.none.H",             "gmosn_ngc1068_132x288.s2.plain.H"};
    std::vector<std::string> args = {"-d", "log", "-v", "-o", "net"};
    for (const std::string& n : names) {
        put("in/" + n, sample(n));
        args.push_back("in/" + n);
    }
    args.push_back("in/none.H");  // a failure among them keeps its place in the log
    std::vector<std::string> parallel = args;
    parallel.insert(parallel.begin(), {"-j", "4"});
    args.insert(args.begin(), {"-O", "one"});
    parallel.insert(parallel.begin(), {"-O", "four"});
    fs::create_directory(dir / "one");
    fs::create_directory(dir / "four");

    RunResult r1 = run(args);
    const std::string log1 = log();
    fs::remove(dir / "log");
    RunResult r4 = run(parallel);
    EXPECT_EQ(r1.exit_status, 255);
    EXPECT_EQ(r4.exit_status, 255);
    EXPECT_EQ(r1.err, r4.err);
    ASSERT_EQ(files_under(dir / "one").size(), names.size());
    EXPECT_EQ(files_under(dir / "one"), files_under(dir / "four"));
    for (const std::string& f : files_under(dir / "one")) EXPECT_EQ(test::read_file(dir / "one" / f), test::read_file(dir / "four" / f)) << f;
    EXPECT_EQ(test::read_file(dir / "one/kpno_m51_256x256.fit"), single("kpno_m51_256x256.s1.compact.H", {"-o", "net"}));
    // The same lines; only the command line differs.
    std::string expected = log1;
    for (std::size_t at; (at = expected.find("'-O' 'one'")) != std::string::npos;)
        expected.replace(at, 10, "'-O' 'four' '-j' '4'");
    EXPECT_EQ(log(), expected);
}

TEST_F(BatchTest, folders_with_r_and_outputs_that_would_collide) {
    put("a/m51.H", sample("kpno_m51_256x256.s25.compact.H"));
    put("a/deep/er/x.H", sample("tiny_2x2.s1.none.H"));
    put("a/notes.txt", Bytes{'n'});
    put("b/m51.H", sample("kpno_m51_256x256.s1.plain.H"));
    fs::create_directory(dir / "out");

    // -r: every .H under the folders, in name order; -O puts them in one folder, so the
    // second m51.H is reported and skipped; so is a file named twice.
    RunResult r = run({"-r", "-O", "out", "a", "b", "a/deep/er/x.H"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err,
              "kovrant: b/m51.H: skipped: its output 'out/m51.fit' is that of 'a/m51.H'\n"
              "kovrant: a/deep/er/x.H: skipped: its output 'out/x.fit' is that of 'a/deep/er/x.H'\n");
    EXPECT_EQ(files_under(dir / "out"), (std::vector<std::string>{"m51.fit", "x.fit"}));
    EXPECT_EQ(written("out/m51.fit"), single("kpno_m51_256x256.s25.compact.H"));

    // Without -r a folder is a file that cannot be opened.
    r = run({"-q", "-t", "a"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, "kovrant: a: Couldn't open input file 'a': Is a directory\n");

    // -n names one output only; -O must be a folder.
    r = run({"-n", "x.fit", "a/m51.H", "b/m51.H"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, "kovrant: -n names one output: give one input only\nTry 'kovrant --help'.\n");
    r = run({"-O", "a/m51.H", "b/m51.H"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, "kovrant: Couldn't use output folder 'a/m51.H': Not a directory\nTry 'kovrant --help'.\n");
}

TEST_F(BatchTest, dotted_folders_keep_every_file) {
    // Each file of run.2024 gets its own output beside it; none is lost under -u.
    const std::vector<std::string> names = {"m51.H", "m82.H", "ngc.1068.H"};
    for (const std::string& n : names) put("run.2024/" + n, sample("tiny_2x2.s1.none.H"));
    put("m.H", sample("tiny_2x2.s1.none.H"));
    for (const std::string& n : names) ASSERT_EQ(run({"-u", "run.2024/" + n}).exit_status, 0);
    ASSERT_EQ(run({"./m.H"}).exit_status, 0);
    EXPECT_EQ(files_under(dir.path),
              (std::vector<std::string>{"m.H", "m.fit", "run.2024/m51.fit", "run.2024/m82.fit", "run.2024/ngc.fit"}));
}

TEST_F(BatchTest, test_mode_decodes_completely_and_writes_nothing) {
    put("good.H", sample("dss_ukst_177x177.s4.plain.H"));
    Bytes cut = sample("dss_ukst_177x177.s4.plain.H");
    cut.resize(cut.size() - 40);  // the header and most of the body are sound
    put("cut.H", cut);
    put("corrupt.H", test::hex("DD99 00000001 00000001 00000001 00000000 000000 10"));
    put("other.H", sample("odd_3x5.s1.compact.H"));

    RunResult r = run({"-t", "good.H", "cut.H", "corrupt.H", "other.H"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "good.H: OK\nother.H: OK\n");
    EXPECT_EQ(r.err,
              "kovrant: cut.H: input_bit: unexpected end-of-file\n"
              "kovrant: corrupt.H: dodecode: bad bit plane values\n");
    EXPECT_EQ(files_under(dir.path), (std::vector<std::string>{"corrupt.H", "cut.H", "good.H", "other.H"}));

    r = run({"-q", "-t", "good.H", "other.H"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, "");
    r = run({"-t"}, sample("tiny_2x2.s1.none.H"));
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "(stdin): OK\n");
}

TEST_F(BatchTest, list_shows_the_figures_of_each_file_and_their_totals) {
    put("m51.H", sample("kpno_m51_256x256.s1.compact.H"));
    put("tiny.H", sample("tiny_2x2.s1.none.H"));
    put("m51b.H", sample("kpno_m51_256x256.s25.plain.H"));
    RunResult r = run({"-l", "-v", "m51.H", "tiny.H", "m51b.H"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string title = "header    rows x columns   scale   compressed       output   ratio  bits/px  name\n";
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()),
              title +
                  "compact        256 x 256       1        39939       141120    3.53    4.875  m51.H\n"
                  "         OBJECT  = 'm51  B  600s'       / Name of the object observed\n"
                  "         DATE-OBS= '05/04/87'            /  DATE DD/MM/YY\n"
                  "none               2 x 2       1           74            8    0.11  148.000  tiny.H\n"
                  "FITS           256 x 256      25        16596       141120    8.50    2.026  m51b.H\n"
                  "         OBJECT  = 'm51  B  600s'       / Name of the object observed\n"
                  "         DATE-OBS= '05/04/87'            /  DATE DD/MM/YY\n"
                  "total                                   56609       282248    4.99    3.455  3 files\n");
    // The output sizes are those of the files a conversion writes, in any format.
    for (const char* format : {"fits", "net", "raw"}) {
        RunResult listed = run({"-l", "-o", format, "tiny.H"});
        RunResult converted = run({"-o", format}, sample("tiny_2x2.s1.none.H"));
        std::istringstream row(std::string(listed.out.begin() + static_cast<std::ptrdiff_t>(title.size()), listed.out.end()));
        std::string kind, rows, x, cols, scale, compressed, output;
        row >> kind >> rows >> x >> cols >> scale >> compressed >> output;
        EXPECT_EQ(output, std::to_string(converted.out.size())) << format;
    }
    // From standard input the compressed size is unknown; nothing is decoded or written.
    r = run({"-l"}, sample("kpno_m51_256x256.s25.plain.H"));
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()),
              title + "FITS           256 x 256      25            -       141120       -        -  (stdin)\n");
    EXPECT_EQ(files_under(dir.path), (std::vector<std::string>{"m51.H", "m51b.H", "tiny.H"}));
}

}  // namespace
}  // namespace kovrant
